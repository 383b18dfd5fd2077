/*
 * Converts P-256 field elements between bytes, plain limbs and Montgomery form, and holds the
 * inversion and the CPU test. Reading bytes does not reduce them, so BelowPrime must hold before
 * ToMont takes the limbs; FromMont and then LimbsToBytes lead back.
 */
#include "crypto/P256Field.h"

#if defined(P256_FIELD_X64)
#include <cpuid.h>
#endif

namespace p256 {

namespace {

// R^2 mod p and R mod p.
constexpr Fe RR{{0x0000000000000003ULL, 0xFFFFFFFBFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL, 0x00000004FFFFFFFDULL}};
constexpr Fe R{{0x0000000000000001ULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFEULL}};

} // namespace

// Mul brings a factor R^-1, so x * R^2 * R^-1 leaves x * R.
void ToMont(Fe& r, const Limbs& plain) { Mul(r, Fe{plain}, RR); }

Limbs FromMont(const Fe& a)
{
    Fe r;
    // The other factor is a plain 1, not One(): x * R * 1 * R^-1 gives x.
    Mul(r, a, Fe{{1, 0, 0, 0}});
    return r.v;
}

Fe One() { return R; }

void Invert(Fe& r, const Fe& a) { InvertWith<Field>(r, a); }

bool HasAdx()
{
#if defined(P256_FIELD_X64)
    static const bool has = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        // Leaf 7: EBX bit 8 is BMI2 (mulx), bit 19 ADX.
        return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx >> 8 & 1) != 0 && (ebx >> 19 & 1) != 0;
    }();
    return has;
#else
    return false;
#endif
}

Limbs LimbsFromBytes(std::span<const std::uint8_t, 32> bytes)
{
    Limbs r{};
    // Byte 0 ends up on top of limb 3, byte 31 at the bottom of limb 0.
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
    // The highest limb that differs decides, so the running time depends on the value.
    for (int i = 3; i >= 0; --i) {
        if (plain[static_cast<std::size_t>(i)] != detail::Prime[static_cast<std::size_t>(i)])
            return plain[static_cast<std::size_t>(i)] < detail::Prime[static_cast<std::size_t>(i)];
    }
    // All limbs equal means p itself, which is not reduced.
    return false;
}

} // namespace p256
