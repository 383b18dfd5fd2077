#pragma once

#include <cstdint>

// Device types, as GetHsmType returns them and device certificates carry them.
enum class HsmType : std::int32_t {
    Token = 1,
    CryptoModuleMini = 2,
    CryptoModule = 3,
};
