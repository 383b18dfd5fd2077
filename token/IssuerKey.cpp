/*
 * Supplies the issuer's public key, parsed at compile time when the setting is defined.
 */
#include "token/IssuerKey.h"

#include "token/HexConstant.h"

const std::array<std::uint8_t, 64>& IssuerKey()
{
#ifdef ORVANTA_ISSUER_KEY_HEX
    static constexpr std::array<std::uint8_t, 64> Value = hex_constant::Parse<64>(ORVANTA_ISSUER_KEY_HEX);
#else
    static constexpr std::array<std::uint8_t, 64> Value{};
#endif
    return Value;
}
