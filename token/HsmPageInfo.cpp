/*
 * Decodes a 4-byte page header after checking that it fits the buffer.
 */
#include "token/HsmPageInfo.h"

#include "crypto/Pack.h"

#include <stdexcept>

HsmPageInfo HsmPageInfo::FromHeader(std::span<const std::uint8_t> bytes, std::int32_t offset)
{
    if (offset < 0 || bytes.size() < static_cast<std::size_t>(offset) + 4)
        throw std::out_of_range("page header outside the buffer");
    // The first byte holds two codes: 0x8C is a public page (0xC) of type 8, Data.
    const std::uint8_t access = bytes[offset] & 0x0F;
    HsmPageInfo info;
    info.IsFree = access == 0x0F;
    info.IsPublic = access == 0x0C;
    info.Type = static_cast<HsmFileType>(bytes[offset] >> 4);
    info.FirstPage = bytes[offset + 1];
    info.Length = Pack::LE_To_UInt16(bytes, offset + 2);
    return info;
}
