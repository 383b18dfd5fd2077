#pragma once

#include "token/HsmFileType.h"

#include <cstdint>
#include <span>

// One decoded page header: the access code (low nibble of byte 0: 0xF free,
// 0xC public, anything else private), the object type (high nibble), the
// first-page link and the number of data bytes in the page.
struct HsmPageInfo {
    bool IsFree = false;
    bool IsPublic = false;
    HsmFileType Type = HsmFileType{0};
    std::uint8_t FirstPage = 0;
    std::uint16_t Length = 0;

    // Decodes the 4-byte header at offset; std::out_of_range when it does not fit.
    static HsmPageInfo FromHeader(std::span<const std::uint8_t> bytes, std::int32_t offset);
};
