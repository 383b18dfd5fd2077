#include "crypto/P256Field.h"

namespace p256 {

namespace {

// R^2 mod p and R mod p.
constexpr Fe RR{{0x0000000000000003ULL, 0xFFFFFFFBFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL, 0x00000004FFFFFFFDULL}};
constexpr Fe R{{0x0000000000000001ULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFEULL}};

void SqrTimes(Fe& r, const Fe& a, int n)
{
    Sqr(r, a);
    for (int i = 1; i < n; ++i)
        Sqr(r, r);
}

} // namespace

void ToMont(Fe& r, const Limbs& plain) { Mul(r, Fe{plain}, RR); }

Limbs FromMont(const Fe& a)
{
    Fe r;
    Mul(r, a, Fe{{1, 0, 0, 0}});
    return r.v;
}

Fe One() { return R; }

void Invert(Fe& r, const Fe& a)
{
    // p - 2 is, from the top: 32 ones, 31 zeros and a one, 96 zeros, 64
    // ones, 30 ones, a zero and a one. xN below is a^(2^N - 1).
    Fe x2, x3, x6, x12, x15, x30, x32, t;
    Sqr(x2, a);
    Mul(x2, x2, a);
    Sqr(x3, x2);
    Mul(x3, x3, a);
    SqrTimes(x6, x3, 3);
    Mul(x6, x6, x3);
    SqrTimes(x12, x6, 6);
    Mul(x12, x12, x6);
    SqrTimes(x15, x12, 3);
    Mul(x15, x15, x3);
    SqrTimes(x30, x15, 15);
    Mul(x30, x30, x15);
    SqrTimes(x32, x30, 2);
    Mul(x32, x32, x2);

    SqrTimes(t, x32, 32);
    Mul(t, t, a);
    SqrTimes(t, t, 96);
    SqrTimes(t, t, 32);
    Mul(t, t, x32);
    SqrTimes(t, t, 32);
    Mul(t, t, x32);
    SqrTimes(t, t, 30);
    Mul(t, t, x30);
    SqrTimes(t, t, 2);
    Mul(r, t, a);
}

Limbs LimbsFromBytes(std::span<const std::uint8_t, 32> bytes)
{
    Limbs r{};
    for (int i = 0; i < 32; ++i)
        r[static_cast<std::size_t>(3 - i / 8)] = (r[static_cast<std::size_t>(3 - i / 8)] << 8) | bytes[static_cast<std::size_t>(i)];
    return r;
}

void LimbsToBytes(const Limbs& limbs, std::span<std::uint8_t, 32> bytes)
{
    for (int i = 0; i < 32; ++i)
        bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(limbs[static_cast<std::size_t>(3 - i / 8)] >> (8 * (7 - i % 8)));
}

bool BelowPrime(const Limbs& plain)
{
    for (int i = 3; i >= 0; --i) {
        if (plain[static_cast<std::size_t>(i)] != detail::Prime[static_cast<std::size_t>(i)])
            return plain[static_cast<std::size_t>(i)] < detail::Prime[static_cast<std::size_t>(i)];
    }
    return false;
}

} // namespace p256
