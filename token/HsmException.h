#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Failure of the key or of the protocol: a Ukrainian message and a one-byte
// code, either the key's status byte passed through or one of the library's
// own codes (0, 1, 4, 5, 8, 42, 53, 54, 99, 110, 191).
class HsmException : public std::runtime_error {
public:
    HsmException(const std::string& message, std::uint8_t code);

    std::uint8_t Code;
};
