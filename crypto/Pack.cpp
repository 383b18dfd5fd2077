/*
 * Builds 16- and 32-bit integers from bytes by shifting, once the range is checked, so host byte
 * order and alignment play no part.
 */
#include "crypto/Pack.h"

#include <stdexcept>

namespace {

std::span<const std::uint8_t> Window(std::span<const std::uint8_t> bs, std::int32_t off, std::size_t n)
{
    // An offset equal to the size passes here with an empty rest; the length test below then
    // refuses it.
    if (off < 0 || static_cast<std::size_t>(off) > bs.size())
        throw std::out_of_range("offset outside the buffer");
    auto rest = bs.subspan(static_cast<std::size_t>(off));
    if (rest.size() < n)
        throw std::out_of_range("read past the end of the buffer");
    return rest;
}

} // namespace

std::uint16_t Pack::LE_To_UInt16(std::span<const std::uint8_t> bs, std::int32_t off)
{
    auto p = Window(bs, off, 2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Pack::LE_To_UInt32(std::span<const std::uint8_t> bs, std::int32_t off)
{
    auto p = Window(bs, off, 4);
    // Widened before shifting, since p[3] << 24 could reach an int's sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
