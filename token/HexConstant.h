#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Bytes of a hexadecimal build setting, read at compile time; a setting of
// the wrong length or with a bad digit does not compile.
namespace hex_constant {

consteval std::uint8_t Nibble(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    throw "not a hexadecimal digit";
}

template <std::size_t Bytes, std::size_t N>
consteval std::array<std::uint8_t, Bytes> Parse(const char (&text)[N])
{
    static_assert(N == 2 * Bytes + 1, "hexadecimal setting of the wrong length");
    std::array<std::uint8_t, Bytes> out{};
    for (std::size_t i = 0; i < Bytes; ++i)
        out[i] = static_cast<std::uint8_t>(Nibble(text[2 * i]) << 4 | Nibble(text[2 * i + 1]));
    return out;
}

} // namespace hex_constant
