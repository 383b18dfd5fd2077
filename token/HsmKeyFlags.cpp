/*
 * Converts between a key's attribute byte and separate booleans; the way back is not an exact
 * inverse.
 */
#include "token/HsmKeyFlags.h"

HsmKeyFlags::HsmKeyFlags(std::uint8_t flags)
    : Flag0((flags & 0x01) != 0),
      KeyAgreement((flags & 0x04) != 0),
      Exportable((flags & 0x10) != 0),
      ButtonToSign((flags & 0x20) != 0),
      ButtonEachSign((flags & 0x40) != 0),
      Flag7((flags & 0x80) != 0)
{
}

// For example, 0xE0 read by the constructor comes back as 0x40.
std::uint8_t HsmKeyFlags::Flags() const
{
    std::uint8_t flags = 0;
    if (Flag0)
        flags |= 0x01;
    if (KeyAgreement)
        flags |= 0x04;
    if (Exportable)
        flags |= 0x10;
    // The button for every signature implies the button for signing.
    if (ButtonEachSign)
        flags |= 0x40;
    else if (ButtonToSign)
        flags |= 0x20;
    return flags;
}
