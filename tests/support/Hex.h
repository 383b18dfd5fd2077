// Hexadecimal text of the values a test expects, read strictly: two digits a
// byte, either case, and nothing else. A mistyped expectation (a digit too
// few, a sign, a blank, any other character) raises std::invalid_argument
// rather than passing as other bytes. (A constant known when compiling is
// read by token/HexConstant.h instead, where the same mistakes do not
// compile.)
#pragma once

#include "tests/support/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testenv {

namespace hex {

[[noreturn]] inline void Refuse(const char* what, std::string_view text)
{
    throw std::invalid_argument(std::string(what) + " in the hexadecimal text \"" + std::string(text) + "\"");
}

inline std::uint8_t Digit(char c, std::string_view text)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    Refuse("a character that is no hexadecimal digit", text);
}

}  // namespace hex

inline Bytes Hex(std::string_view text)
{
    if (text.size() % 2 != 0)
        hex::Refuse("an odd number of digits", text);
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex::Digit(text[2 * i], text) << 4 | hex::Digit(text[2 * i + 1], text));
    return out;
}

// Text whose bytes a test groups with blanks for reading ("FF FF 00 00  8C
// 00"): each group is read as Hex reads a whole text, so a group of an odd
// number of digits is refused too.
inline Bytes SpacedHex(std::string_view text)
{
    Bytes out;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = text.find(' ', at);
        if (end == std::string_view::npos)
            end = text.size();
        const Bytes group = Hex(text.substr(at, end - at));
        out.insert(out.end(), group.begin(), group.end());
        at = end;
    }
    return out;
}

// Lower-case hexadecimal with a blank between bytes, as pcscd's log and od
// show them; for messages.
inline std::string HexText(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace testenv
