#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Bytes as hexadecimal text (two upper-case digits per byte, high nibble
// first) and back. Every position outside an array and every character that
// is no digit raises IndexError.
class Hex final {
public:
    Hex() = delete;

    // The count bytes from offset on; a negative count is an argument error.
    static std::string ByteArrayToHexString(std::span<const std::uint8_t> data, std::int32_t offset,
                                            std::int32_t count);
    // A new array of (length of the text) / 2 bytes.
    static std::vector<std::uint8_t> HexStringToByteArray(std::string_view text);
    // Writes the byte of pair k at destination[offset + k]. The destination's
    // length is not checked beforehand: a failure leaves the bytes of the
    // earlier pairs written.
    static void HexStringToByteArray(std::string_view text, std::span<std::uint8_t> destination,
                                     std::int32_t offset);
};
