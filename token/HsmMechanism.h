#pragma once

#include <cstdint>

// Algorithm of a key, byte 0 of its record. Codes 4, 5 and 6 are further
// curve families of the ДСТУ 4145 kind and have no member; any byte value
// can come from the key.
enum class HsmMechanism : std::int32_t {
    Ecdsa = 1,
    Dstu4145 = 3,
    Rsa = 7,
    RsaCrt = 8,
    Aes = 11,
    Kalyna128 = 12,
    Kalyna256 = 13,
    Kalyna512 = 14,
    Gost28147 = 15,
};
