#pragma once

#include "token/HsmFileType.h"
#include "token/HsmKeyFlags.h"
#include "token/HsmMechanism.h"

#include <cstdint>
#include <string>
#include <vector>

// The host's record of one object on the key: a key (read with its key
// record) or a file (read from the object header in its first page).
struct HsmFileInfo {
    // UTF-8, at most 32 bytes on the key; malformed bytes read as U+FFFD.
    std::string Label;
    std::string Application;
    // Upper-case hexadecimal; empty when the object has no identifier.
    std::string Id;
    // Files: the link of the first page's header; keys: 0xFF.
    std::uint8_t FirstPage = 0xFF;
    // Files: the data length; keys: the key size in bytes, or the modulus
    // length in bits for RSA.
    std::uint32_t Size = 0;
    HsmFileType Type = HsmFileType{0};
    HsmMechanism Mechanism = HsmMechanism{0};
    HsmKeyFlags Flags;
    // Keys: curve code or modulus length in bits.
    std::uint16_t Parameter = 0;
    // From the memory map; set by the listing only.
    bool IsPublic = false;
    // The object's pages, its first page first.
    std::vector<std::uint8_t> Pages;

    bool operator==(const HsmFileInfo&) const = default;
};
