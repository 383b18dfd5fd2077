#include "token/Hex.h"

#include "token/IndexError.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr char Digits[] = "0123456789ABCDEF";

// Nibble values of the codes 0x30 to 0x46; the seven characters from ':' to
// '@' between the digits and the letters read as 0.
constexpr std::array<std::uint8_t, 23> Nibbles = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0,
                                                  0, 0, 0, 0, 0, 10, 11, 12, 13, 14, 15};

// Upper-casing works on single bytes: only a to f change, and no character
// outside ASCII maps into the table, so each byte of a longer UTF-8 sequence
// fails the lookup just as the whole character would.
std::uint8_t Nibble(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z')
        u = static_cast<unsigned char>(u - 'a' + 'A');
    const int index = u - 0x30;
    if (index < 0 || index >= static_cast<int>(Nibbles.size()))
        throw IndexError();
    return Nibbles[static_cast<std::size_t>(index)];
}

// One pair after another, each stored before the next is read.
template <class Store>
void ConvertPairs(std::string_view text, Store&& store)
{
    for (std::size_t j = 0, k = 0; j < text.size(); j += 2, ++k) {
        const std::uint8_t high = Nibble(text[j]);
        if (j + 1 >= text.size())
            throw IndexError();
        const std::uint8_t low = Nibble(text[j + 1]);
        store(k, static_cast<std::uint8_t>(high * 16 + low));
    }
}

} // namespace

std::string Hex::ByteArrayToHexString(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t count)
{
    if (count < 0)
        throw std::invalid_argument("count is negative");
    std::string text;
    // Never more than the data holds: a count beyond it fails at its end.
    text.reserve(2 * std::min(static_cast<std::size_t>(count), data.size()));
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t at = static_cast<std::int64_t>(offset) + i;
        if (at < 0 || at >= static_cast<std::int64_t>(data.size()))
            throw IndexError();
        const std::uint8_t b = data[static_cast<std::size_t>(at)];
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 0x0F]);
    }
    return text;
}

std::vector<std::uint8_t> Hex::HexStringToByteArray(std::string_view text)
{
    std::vector<std::uint8_t> bytes(text.size() / 2);
    ConvertPairs(text, [&](std::size_t k, std::uint8_t b) { bytes[k] = b; });
    return bytes;
}

void Hex::HexStringToByteArray(std::string_view text, std::span<std::uint8_t> destination, std::int32_t offset)
{
    ConvertPairs(text, [&](std::size_t k, std::uint8_t b) {
        const std::int64_t at = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(k);
        if (at < 0 || at >= static_cast<std::int64_t>(destination.size()))
            throw IndexError();
        destination[static_cast<std::size_t>(at)] = b;
    });
}
