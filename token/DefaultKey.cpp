/*
 * Turns the hexadecimal build setting into the key bytes at compile time.
 */
#include "token/DefaultKey.h"

#include "token/HexConstant.h"

#include <array>

SecureBytes DefaultKey()
{
    static constexpr std::array<std::uint8_t, 16> Value = hex_constant::Parse<16>(ORVANTA_DEFAULT_KEY_HEX);
    return SecureBytes(Value);
}
