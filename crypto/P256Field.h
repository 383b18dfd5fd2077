#pragma once

// Arithmetic modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 on
// four 64-bit limbs (least significant first), in Montgomery form with
// R = 2^256. Every operation runs the same instructions and touches the same
// memory whatever the values: no branch and no index depends on them, so the
// same code serves the secret scalar's multiplication and the public ones.
// Inputs and outputs are fully reduced (below p); outputs may alias inputs.

#include <array>
#include <cstdint>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC keeps the limbs and carries in registers only when the small helpers
// are inlined into the products for certain.
#define P256_INLINE inline __attribute__((always_inline))

namespace p256 {

using Limbs = std::array<std::uint64_t, 4>;

// A field element in Montgomery form: v holds x * R mod p.
struct Fe {
    Limbs v;
};

// All ones when the condition holds, else zero.
using Mask = std::uint64_t;

namespace detail {

using u128 = unsigned __int128;

inline constexpr Limbs Prime = {0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL, 0, 0xFFFFFFFF00000001ULL};

// Carry and borrow chains; GCC keeps these in flags far better than it
// does 128-bit sums.
P256_INLINE std::uint8_t AddCarry(std::uint8_t c, std::uint64_t a, std::uint64_t b, std::uint64_t& out)
{
#if defined(__x86_64__)
    unsigned long long o;
    c = _addcarry_u64(c, a, b, &o);
    out = o;
    return c;
#else
    const u128 s = static_cast<u128>(a) + b + c;
    out = static_cast<std::uint64_t>(s);
    return static_cast<std::uint8_t>(s >> 64);
#endif
}

P256_INLINE std::uint8_t SubBorrow(std::uint8_t b, std::uint64_t x, std::uint64_t y, std::uint64_t& out)
{
#if defined(__x86_64__)
    unsigned long long o;
    b = _subborrow_u64(b, x, y, &o);
    out = o;
    return b;
#else
    const u128 d = static_cast<u128>(x) - y - b;
    out = static_cast<std::uint64_t>(d);
    return static_cast<std::uint8_t>((d >> 64) & 1);
#endif
}

// Low half of a * b; the high half into hi.
P256_INLINE std::uint64_t MulWide(std::uint64_t a, std::uint64_t b, std::uint64_t& hi)
{
    const u128 x = static_cast<u128>(a) * b;
    hi = static_cast<std::uint64_t>(x >> 64);
    return static_cast<std::uint64_t>(x);
}

// 1 when x is 0, else 0, by arithmetic alone.
P256_INLINE std::uint64_t IsZeroBit(std::uint64_t x) { return (~x & (x - 1)) >> 63; }

// r = a - p unless that borrows while carry (a's 257th bit) is clear.
P256_INLINE void ReduceOnce(Limbs& r, std::uint64_t a0, std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                       std::uint64_t carry)
{
    std::uint64_t d0, d1, d2, d3;
    std::uint8_t b = SubBorrow(0, a0, Prime[0], d0);
    b = SubBorrow(b, a1, Prime[1], d1);
    b = SubBorrow(b, a2, Prime[2], d2);
    b = SubBorrow(b, a3, Prime[3], d3);
    const Mask keep = 0 - (b & (carry ^ 1));
    r[0] = (a0 & keep) | (d0 & ~keep);
    r[1] = (a1 & keep) | (d1 & ~keep);
    r[2] = (a2 & keep) | (d2 & ~keep);
    r[3] = (a3 & keep) | (d3 & ~keep);
}

// One Montgomery round on the window t0..t5: -p^-1 is 1 modulo 2^64, so the
// multiplier is t0 itself; p0 = 2^64 - 1 makes t0 + m p0 = m 2^64, and
// m p1 = m 2^32 - m, whose -m meets that carried m. What is left to add is
// m 2^32 at t1, nothing at t2 (p2 = 0) and m p3 at t3. t0 is then spent.
P256_INLINE void ReduceStep(std::uint64_t m, std::uint64_t& t1, std::uint64_t& t2, std::uint64_t& t3,
                       std::uint64_t& t4, std::uint64_t& carry)
{
    std::uint64_t hi;
    const std::uint64_t lo = MulWide(m, Prime[3], hi);
    std::uint8_t c = AddCarry(0, t1, m << 32, t1);
    c = AddCarry(c, t2, m >> 32, t2);
    c = AddCarry(c, t3, lo, t3);
    c = AddCarry(c, t4, hi, t4);
    carry = c;
}

// t0..t5 += a * b (b's four limbs), t5 taking what passes t4.
P256_INLINE void MulRow(std::uint64_t a, const Limbs& b, std::uint64_t& t0, std::uint64_t& t1, std::uint64_t& t2,
                   std::uint64_t& t3, std::uint64_t& t4, std::uint64_t& t5)
{
    std::uint64_t h0, h1, h2, h3;
    const std::uint64_t l0 = MulWide(a, b[0], h0);
    const std::uint64_t l1 = MulWide(a, b[1], h1);
    const std::uint64_t l2 = MulWide(a, b[2], h2);
    const std::uint64_t l3 = MulWide(a, b[3], h3);
    std::uint8_t c = AddCarry(0, t0, l0, t0);
    c = AddCarry(c, t1, l1, t1);
    c = AddCarry(c, t2, l2, t2);
    c = AddCarry(c, t3, l3, t3);
    c = AddCarry(c, t4, 0, t4);
    t5 = c;
    c = AddCarry(0, t1, h0, t1);
    c = AddCarry(c, t2, h1, t2);
    c = AddCarry(c, t3, h2, t3);
    c = AddCarry(c, t4, h3, t4);
    t5 += c;
}

// The portable forms of the four operations; on x86-64 the tests check them
// against the assembly ones.

// r = a * b * R^-1 mod p: one row of the product, then one round of the
// reduction, four times.
P256_INLINE void MulPortable(Limbs& r, const Limbs& a, const Limbs& b)
{
    std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, c = 0;
    MulRow(a[0], b, t0, t1, t2, t3, t4, t5);
    ReduceStep(t0, t1, t2, t3, t4, c);
    t5 += c;
    MulRow(a[1], b, t1, t2, t3, t4, t5, t0);
    ReduceStep(t1, t2, t3, t4, t5, c);
    t0 += c;
    MulRow(a[2], b, t2, t3, t4, t5, t0, t1);
    ReduceStep(t2, t3, t4, t5, t0, c);
    t1 += c;
    MulRow(a[3], b, t3, t4, t5, t0, t1, t2);
    ReduceStep(t3, t4, t5, t0, t1, c);
    t2 += c;
    ReduceOnce(r, t4, t5, t0, t1, t2);
}

// r = a^2 * R^-1 mod p: the six cross products once, doubled, the squares
// added, then four reduction rounds whose carries are added at the end.
P256_INLINE void SqrPortable(Limbs& r, const Limbs& a)
{
    const std::uint64_t x0 = a[0], x1 = a[1], x2 = a[2], x3 = a[3];
    std::uint64_t h01, h02, h03, h12, h13, h23;
    const std::uint64_t l01 = MulWide(x0, x1, h01);
    const std::uint64_t l02 = MulWide(x0, x2, h02);
    const std::uint64_t l03 = MulWide(x0, x3, h03);
    const std::uint64_t l12 = MulWide(x1, x2, h12);
    const std::uint64_t l13 = MulWide(x1, x3, h13);
    const std::uint64_t l23 = MulWide(x2, x3, h23);
    std::uint64_t t0, t1 = l01, t2, t3, t4, t5, t6, t7;
    std::uint8_t c = AddCarry(0, h01, l02, t2);
    c = AddCarry(c, h02, l03, t3);
    c = AddCarry(c, h03, l13, t4);
    c = AddCarry(c, h13, l23, t5);
    t6 = h23 + c;
    c = AddCarry(0, t3, l12, t3);
    c = AddCarry(c, t4, h12, t4);
    c = AddCarry(c, t5, 0, t5);
    t6 += c;

    c = AddCarry(0, t1, t1, t1);
    c = AddCarry(c, t2, t2, t2);
    c = AddCarry(c, t3, t3, t3);
    c = AddCarry(c, t4, t4, t4);
    c = AddCarry(c, t5, t5, t5);
    c = AddCarry(c, t6, t6, t6);
    t7 = c;

    std::uint64_t s0, s1, s2, s3;
    t0 = MulWide(x0, x0, s0);
    const std::uint64_t q1 = MulWide(x1, x1, s1);
    const std::uint64_t q2 = MulWide(x2, x2, s2);
    const std::uint64_t q3 = MulWide(x3, x3, s3);
    c = AddCarry(0, t1, s0, t1);
    c = AddCarry(c, t2, q1, t2);
    c = AddCarry(c, t3, s1, t3);
    c = AddCarry(c, t4, q2, t4);
    c = AddCarry(c, t5, s2, t5);
    c = AddCarry(c, t6, q3, t6);
    c = AddCarry(c, t7, s3, t7);

    std::uint64_t d0, d1, d2, d3;
    ReduceStep(t0, t1, t2, t3, t4, d0);
    ReduceStep(t1, t2, t3, t4, t5, d1);
    ReduceStep(t2, t3, t4, t5, t6, d2);
    ReduceStep(t3, t4, t5, t6, t7, d3);
    c = AddCarry(0, t5, d0, t5);
    c = AddCarry(c, t6, d1, t6);
    c = AddCarry(c, t7, d2, t7);
    ReduceOnce(r, t4, t5, t6, t7, d3 + c);
}

P256_INLINE void AddPortable(Limbs& r, const Limbs& a, const Limbs& b)
{
    std::uint64_t s0, s1, s2, s3;
    std::uint8_t c = AddCarry(0, a[0], b[0], s0);
    c = AddCarry(c, a[1], b[1], s1);
    c = AddCarry(c, a[2], b[2], s2);
    c = AddCarry(c, a[3], b[3], s3);
    ReduceOnce(r, s0, s1, s2, s3, c);
}

P256_INLINE void SubPortable(Limbs& r, const Limbs& a, const Limbs& b)
{
    std::uint64_t d0, d1, d2, d3;
    std::uint8_t bw = SubBorrow(0, a[0], b[0], d0);
    bw = SubBorrow(bw, a[1], b[1], d1);
    bw = SubBorrow(bw, a[2], b[2], d2);
    bw = SubBorrow(bw, a[3], b[3], d3);
    // p back in when it borrowed.
    const Mask m = 0 - static_cast<std::uint64_t>(bw);
    std::uint8_t c = AddCarry(0, d0, Prime[0] & m, r[0]);
    c = AddCarry(c, d1, Prime[1] & m, r[1]);
    c = AddCarry(c, d2, Prime[2] & m, r[2]);
    AddCarry(c, d3, Prime[3] & m, r[3]);
}

// r = a / 2: a + p when a is odd, so that the sum is even, then shifted down
// with its carry.
P256_INLINE void HalfPortable(Limbs& r, const Limbs& a)
{
    const Mask m = 0 - (a[0] & 1);
    std::uint64_t s0, s1, s2, s3;
    std::uint8_t c = AddCarry(0, a[0], Prime[0] & m, s0);
    c = AddCarry(c, a[1], Prime[1] & m, s1);
    c = AddCarry(c, a[2], Prime[2] & m, s2);
    c = AddCarry(c, a[3], Prime[3] & m, s3);
    r[0] = (s0 >> 1) | (s1 << 63);
    r[1] = (s1 >> 1) | (s2 << 63);
    r[2] = (s2 >> 1) | (s3 << 63);
    r[3] = (s3 >> 1) | (static_cast<std::uint64_t>(c) << 63);
}

} // namespace detail

} // namespace p256

// The assembly takes nearly every register: it needs the optimiser's
// allocation, and the sanitizers' instrumentation leaves too few. Such
// builds take the portable forms (and so the sanitizers check those).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define P256_FIELD_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && defined(__OPTIMIZE__) && !defined(__SANITIZE_ADDRESS__) && !defined(P256_FIELD_SANITIZED)
#define P256_FIELD_X64 1
#include "crypto/P256FieldX64.h"
#endif

namespace p256 {

#if defined(P256_FIELD_X64)
#define P256_FIELD(name) detail::name##X64
#else
#define P256_FIELD(name) detail::name##Portable
#endif

// r = a * b * R^-1 mod p.
P256_INLINE void Mul(Fe& r, const Fe& a, const Fe& b) { P256_FIELD(Mul)(r.v, a.v, b.v); }
// r = a^2 * R^-1 mod p.
P256_INLINE void Sqr(Fe& r, const Fe& a) { P256_FIELD(Sqr)(r.v, a.v); }
P256_INLINE void Add(Fe& r, const Fe& a, const Fe& b) { P256_FIELD(Add)(r.v, a.v, b.v); }
P256_INLINE void Sub(Fe& r, const Fe& a, const Fe& b) { P256_FIELD(Sub)(r.v, a.v, b.v); }
// Halving does not depend on R, so a / 2 in Montgomery form is the form of a / 2.
P256_INLINE void Half(Fe& r, const Fe& a) { detail::HalfPortable(r.v, a.v); }

#undef P256_FIELD

// The field's operations as a type, so that the point arithmetic can be
// built on either form: Field is the one every build has (the baseline
// assembly or the portable form), FieldAdx takes mulx and adcx/adox for the
// products, on CPUs that have them (HasAdx).
struct Field {
    static P256_INLINE void Mul(Fe& r, const Fe& a, const Fe& b) { p256::Mul(r, a, b); }
    static P256_INLINE void Sqr(Fe& r, const Fe& a) { p256::Sqr(r, a); }
    static P256_INLINE void Add(Fe& r, const Fe& a, const Fe& b) { p256::Add(r, a, b); }
    static P256_INLINE void Sub(Fe& r, const Fe& a, const Fe& b) { p256::Sub(r, a, b); }
};

#if defined(P256_FIELD_X64)
struct FieldAdx {
    static P256_INLINE void Mul(Fe& r, const Fe& a, const Fe& b) { detail::MulAdx(r.v, a.v, b.v); }
    static P256_INLINE void Sqr(Fe& r, const Fe& a) { detail::SqrAdx(r.v, a.v); }
    static P256_INLINE void Add(Fe& r, const Fe& a, const Fe& b) { detail::AddX64(r.v, a.v, b.v); }
    static P256_INLINE void Sub(Fe& r, const Fe& a, const Fe& b) { detail::SubX64(r.v, a.v, b.v); }
};
#endif

// True when this build has FieldAdx and the CPU has BMI2 and ADX; asked of
// the CPU once.
bool HasAdx();

P256_INLINE Mask IsZero(const Fe& a) { return 0 - detail::IsZeroBit(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

P256_INLINE Mask Equal(const Fe& a, const Fe& b)
{
    return 0 - detail::IsZeroBit((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]));
}

// r = p - a, and 0 for 0.
P256_INLINE void Neg(Fe& r, const Fe& a)
{
    const Fe zero{};
    Sub(r, zero, a);
}

// r = a where the mask is set, else b.
P256_INLINE void Select(Fe& r, Mask m, const Fe& a, const Fe& b)
{
    for (int i = 0; i < 4; ++i)
        r.v[i] = (a.v[i] & m) | (b.v[i] & ~m);
}

// Plain residues (below p) in and out of Montgomery form.
void ToMont(Fe& r, const Limbs& plain);
Limbs FromMont(const Fe& a);

// 1 in Montgomery form (R mod p).
Fe One();

// r = a^-1 (a^(p-2)); 0 for 0. A fixed chain of squarings and products:
// p - 2 is, from the top, 32 ones, 31 zeros and a one, 96 zeros, 64 ones,
// 30 ones, a zero and a one. xN below is a^(2^N - 1).
template <class F>
void InvertWith(Fe& r, const Fe& a)
{
    const auto squareTimes = [](Fe& out, const Fe& in, int n) {
        F::Sqr(out, in);
        for (int i = 1; i < n; ++i)
            F::Sqr(out, out);
    };
    Fe x2, x3, x6, x12, x15, x30, x32, t;
    F::Sqr(x2, a);
    F::Mul(x2, x2, a);
    F::Sqr(x3, x2);
    F::Mul(x3, x3, a);
    squareTimes(x6, x3, 3);
    F::Mul(x6, x6, x3);
    squareTimes(x12, x6, 6);
    F::Mul(x12, x12, x6);
    squareTimes(x15, x12, 3);
    F::Mul(x15, x15, x3);
    squareTimes(x30, x15, 15);
    F::Mul(x30, x30, x15);
    squareTimes(x32, x30, 2);
    F::Mul(x32, x32, x2);

    squareTimes(t, x32, 32);
    F::Mul(t, t, a);
    squareTimes(t, t, 96);
    squareTimes(t, t, 32);
    F::Mul(t, t, x32);
    squareTimes(t, t, 32);
    F::Mul(t, t, x32);
    squareTimes(t, t, 30);
    F::Mul(t, t, x30);
    squareTimes(t, t, 2);
    F::Mul(r, t, a);
}

void Invert(Fe& r, const Fe& a);

// Big-endian 32 bytes to limbs and back; no reduction.
Limbs LimbsFromBytes(std::span<const std::uint8_t, 32> bytes);
void LimbsToBytes(const Limbs& limbs, std::span<std::uint8_t, 32> bytes);

// True when the limbs are below p.
bool BelowPrime(const Limbs& plain);

} // namespace p256

#undef P256_INLINE
