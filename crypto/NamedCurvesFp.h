#pragma once

#include "crypto/CurveFp.h"

#include <gmpxx.h>

#include <optional>
#include <string_view>

// Builds curves by name; a new object on every call.
class NamedCurvesFp final {
public:
    NamedCurvesFp() = delete;

    // Only "P-256", compared exactly; anything else (an absent name too)
    // raises std::invalid_argument "unknown curve " + name.
    static CurveFp GetByName(std::optional<std::string_view> name);

    static CurveFp P_256();

    // Hexadecimal digits read as an unsigned number.
    static mpz_class BigIntegerFromHex(std::string_view hex);
};
