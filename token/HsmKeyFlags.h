#pragma once

#include <cstdint>

// The attribute flags of a key, kept in one byte on the key. Bits 0x02 and
// 0x08 have no field.
struct HsmKeyFlags {
    bool Flag0 = false;           // 0x01
    bool KeyAgreement = false;    // 0x04
    bool Exportable = false;      // 0x10
    bool ButtonToSign = false;    // 0x20
    bool ButtonEachSign = false;  // 0x40
    bool Flag7 = false;           // 0x80, never written back

    HsmKeyFlags() = default;
    // Every bit on its own: 0x60 sets both button flags.
    explicit HsmKeyFlags(std::uint8_t flags);

    // The byte to write: 0x20 is left out when 0x40 is set, and 0x80 is
    // never set.
    std::uint8_t Flags() const;

    bool operator==(const HsmKeyFlags&) const = default;
};
