#pragma once

#include <cstdint>
#include <span>

// Little-endian reads out of byte buffers. Offsets outside the buffer and
// reads past its end raise std::out_of_range.
class Pack final {
public:
    Pack() = delete;

    static std::uint16_t LE_To_UInt16(std::span<const std::uint8_t> bs, std::int32_t off);
    static std::uint32_t LE_To_UInt32(std::span<const std::uint8_t> bs, std::int32_t off);
};
