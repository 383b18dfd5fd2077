#include "crypto/P256Point.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace p256 {

namespace {

constexpr int WindowBits = 5;
constexpr int TableSize = 1 << (WindowBits - 1); // entries 1p .. 16p
// Window j covers bits 5j - 1 .. 5j + 4; the top one, j = 51, holds bits 254
// and 255 alone.
constexpr int Windows = 256 / WindowBits + 1;

// Bits pos .. pos + 5 of k (pos may be -1; bits outside k are 0). pos is
// public, so the branches here are too.
std::uint64_t WindowAt(const Limbs& k, int pos)
{
    if (pos < 0)
        return (k[0] << 1) & 0x3F;
    const auto limb = static_cast<std::size_t>(pos / 64);
    const int off = pos % 64;
    std::uint64_t w = k[limb] >> off;
    if (off > 64 - (WindowBits + 1) && limb + 1 < k.size())
        w |= k[limb + 1] << (64 - off);
    return w & 0x3F;
}

void SelectPoint(Jacobian& r, Mask m, const Jacobian& a, const Jacobian& b)
{
    Select(r.x, m, a.x, b.x);
    Select(r.y, m, a.y, b.y);
    Select(r.z, m, a.z, b.z);
}

// entry = table[magnitude - 1], negated when negative; zeros for magnitude 0.
// Every word of every entry is read, two at a time where the CPU has SSE2.
template <class F>
void Lookup(Jacobian& entry, const std::array<Jacobian, TableSize>& table, std::uint64_t magnitude,
            Mask negative)
{
    static_assert(sizeof(Jacobian) == 12 * sizeof(std::uint64_t));
#if defined(__SSE2__)
    __m128i acc[6] = {};
    for (std::uint64_t i = 0; i < TableSize; ++i) {
        const __m128i hit = _mm_set1_epi64x(static_cast<long long>(0 - detail::IsZeroBit(magnitude ^ (i + 1))));
        const auto* words = reinterpret_cast<const __m128i*>(&table[i]);
        for (int w = 0; w < 6; ++w)
            acc[w] = _mm_or_si128(acc[w], _mm_and_si128(hit, _mm_loadu_si128(words + w)));
    }
    auto* out = reinterpret_cast<__m128i*>(&entry);
    for (int w = 0; w < 6; ++w)
        _mm_storeu_si128(out + w, acc[w]);
#else
    entry = Jacobian{};
    for (std::uint64_t i = 0; i < TableSize; ++i) {
        const Mask hit = 0 - detail::IsZeroBit(magnitude ^ (i + 1));
        SelectPoint(entry, hit, table[i], entry);
    }
#endif
    Fe minusY;
    F::Sub(minusY, Fe{}, entry.y);
    Select(entry.y, negative, minusY, entry.y);
}

// The tail of both additions: X3 = R^2 - J - 2V, Y3 = R (V - X3) - 2W, with
// W = S1 J (or Y1 J); W is spent.
template <class F>
void FinishAddition(Jacobian& r, const Fe& rr, const Fe& j, const Fe& v, Fe& w)
{
    Fe t;
    F::Sqr(t, rr);
    F::Sub(t, t, j);
    F::Sub(t, t, v);
    F::Sub(r.x, t, v);
    F::Sub(t, v, r.x);
    F::Mul(t, rr, t);
    F::Add(w, w, w);
    F::Sub(r.y, t, w);
}

} // namespace

Mask OnCurve(const Affine& p)
{
    Fe lhs, rhs, t, b;
    ToMont(b, CurveB);
    Sqr(lhs, p.y);
    Sqr(rhs, p.x);
    Mul(rhs, rhs, p.x);
    Add(t, p.x, p.x);
    Add(t, t, p.x);
    Sub(rhs, rhs, t);
    Add(rhs, rhs, b);
    return Equal(lhs, rhs);
}

Jacobian ToJacobian(const Affine& p) { return Jacobian{p.x, p.y, One()}; }

template <class F>
Affine Points<F>::ToAffine(const Jacobian& p)
{
    Fe zi, z2, z3;
    InvertWith<F>(zi, p.z);
    F::Sqr(z2, zi);
    F::Mul(z3, z2, zi);
    Affine r;
    F::Mul(r.x, p.x, z2);
    F::Mul(r.y, p.y, z3);
    return r;
}

template <class F>
void Points<F>::Double(Jacobian& r, const Jacobian& p)
{
    // a = -3: M = 3 (X - Z^2)(X + Z^2), S = 4 X Y^2; X3 = M^2 - 2 S,
    // Y3 = M (S - X3) - 8 Y^4, Z3 = 2 Y Z. 8 Y^4 is (4 Y^2)^2 / 2, which
    // spares the additions of doubling it three times.
    Fe s, zz, m, t, y4;
    F::Add(s, p.y, p.y);
    F::Sqr(zz, p.z);
    F::Add(m, p.x, zz);
    F::Sub(zz, p.x, zz);
    F::Sqr(s, s); // 4 Y^2
    // Y Z before r overwrites p.
    F::Mul(t, p.z, p.y);
    F::Mul(m, m, zz);
    F::Add(zz, m, m);
    F::Add(m, zz, m);
    F::Sqr(y4, s);
    Half(y4, y4); // 8 Y^4
    F::Mul(s, s, p.x); // S
    F::Add(r.z, t, t);
    F::Add(t, s, s);
    F::Sqr(r.x, m);
    F::Sub(r.x, r.x, t);
    F::Sub(s, s, r.x);
    F::Mul(s, s, m);
    F::Sub(r.y, s, y4);
}

template <class F>
void Points<F>::Add(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    F::Sqr(z1z1, p.z);
    F::Sqr(z2z2, q.z);
    F::Mul(u1, p.x, z2z2);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s1, p.y, q.z);
    F::Mul(s1, s1, z2z2);
    F::Mul(s2, q.y, p.z);
    F::Mul(s2, s2, z1z1);
    F::Sub(h, u2, u1);
    F::Add(i, h, h);
    F::Sqr(i, i);
    F::Mul(j, h, i);
    F::Sub(rr, s2, s1);
    F::Add(rr, rr, rr);
    F::Mul(v, u1, i);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, before r overwrites p.
    F::Add(t, p.z, q.z);
    F::Sqr(t, t);
    F::Sub(t, t, z1z1);
    F::Sub(t, t, z2z2);
    F::Mul(r.z, t, h);
    F::Mul(s1, s1, j);
    FinishAddition<F>(r, rr, j, v, s1);
}

template <class F>
void Points<F>::AddMixed(Jacobian& r, const Jacobian& p, const Affine& q)
{
    Fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    F::Sqr(z1z1, p.z);
    F::Mul(u2, q.x, z1z1);
    F::Mul(s2, q.y, p.z);
    F::Mul(s2, s2, z1z1);
    F::Sub(h, u2, p.x);
    F::Sqr(hh, h);
    F::Add(i, hh, hh);
    F::Add(i, i, i);
    F::Mul(j, h, i);
    F::Sub(rr, s2, p.y);
    F::Add(rr, rr, rr);
    F::Mul(v, p.x, i);
    // Y1 J and Z3 = (Z1 + H)^2 - Z1Z1 - HH, before r overwrites p.
    Fe y1j;
    F::Mul(y1j, p.y, j);
    F::Add(t, p.z, h);
    F::Sqr(t, t);
    F::Sub(t, t, z1z1);
    F::Sub(r.z, t, hh);
    FinishAddition<F>(r, rr, j, v, y1j);
}

template <class F>
Mask Points<F>::Multiply(Jacobian& r, const Affine& p, const Limbs& k)
{
    // 1p .. 16p: the even ones by doubling, the odd ones by adding p.
    std::array<Jacobian, TableSize> table;
    table[0] = ToJacobian(p);
    for (int m = 2; m <= TableSize; ++m) {
        if (m % 2 == 0)
            Double(table[static_cast<std::size_t>(m - 1)], table[static_cast<std::size_t>(m / 2 - 1)]);
        else
            AddMixed(table[static_cast<std::size_t>(m - 1)], table[static_cast<std::size_t>(m - 2)], p);
    }

    // Signed digits d_j = b(5j-1) + b(5j) + 2 b(5j+1) + 4 b(5j+2) + 8 b(5j+3)
    // - 16 b(5j+4) in -16..16, with sum d_j 2^(5j) = k. Before digit j is
    // added, acc = 32 v(j+1) p, where v(j) = floor(k / 2^(5j)) + b(5j-1) >= 0.
    // The addition would need the doubling or give infinity only if
    // 32 v(j+1) = +-d_j mod n. Below j = 0, 32 v(j+1) < n - 16, so only
    // v(j+1) = 0 can do that: acc at infinity, which the mask covers. At
    // j = 0, 32 v(1) = n + d_j with k = n + 2 d_j < n asks a negative d_j
    // with d_j = -n = 15 mod 32: there is none. So for every k < n the sum
    // formula holds wherever its result is kept.
    Mask infinity = ~Mask{0};
    Jacobian acc = table[0];
    Jacobian entry, sum;
    for (int j = Windows - 1; j >= 0; --j) {
        if (j != Windows - 1)
            for (int i = 0; i < WindowBits; ++i)
                Double(acc, acc);
        const std::uint64_t w = WindowAt(k, WindowBits * j - 1);
        const std::uint64_t u = (w + 1) >> 1;
        const Mask negative = 0 - (w >> WindowBits);
        const std::uint64_t magnitude = ((32 - u) & negative) | (u & ~negative);
        const Mask zero = 0 - detail::IsZeroBit(magnitude);
        Lookup<F>(entry, table, magnitude, negative);
        Add(sum, acc, entry);
        SelectPoint(sum, infinity, entry, sum);
        SelectPoint(acc, zero, acc, sum);
        infinity &= zero;
    }
    r = acc;
    return infinity;
}

template struct Points<Field>;
#if defined(P256_FIELD_X64)
template struct Points<FieldAdx>;
#endif

// The form this CPU runs, chosen once.
#if defined(P256_FIELD_X64)
#define P256_ON_BEST_FORM(call) (HasAdx() ? Points<FieldAdx>::call : Points<Field>::call)
#else
#define P256_ON_BEST_FORM(call) (Points<Field>::call)
#endif

Affine ToAffine(const Jacobian& p) { return P256_ON_BEST_FORM(ToAffine(p)); }
void Double(Jacobian& r, const Jacobian& p) { P256_ON_BEST_FORM(Double(r, p)); }
void Add(Jacobian& r, const Jacobian& p, const Jacobian& q) { P256_ON_BEST_FORM(Add(r, p, q)); }
void AddMixed(Jacobian& r, const Jacobian& p, const Affine& q) { P256_ON_BEST_FORM(AddMixed(r, p, q)); }
Mask Multiply(Jacobian& r, const Affine& p, const Limbs& k) { return P256_ON_BEST_FORM(Multiply(r, p, k)); }

#undef P256_ON_BEST_FORM

} // namespace p256
