#include "crypto/P256Point.h"

#include <array>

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
// Every entry is read.
void Lookup(Jacobian& entry, const std::array<Jacobian, TableSize>& table, std::uint64_t magnitude,
            Mask negative)
{
    entry = Jacobian{};
    for (std::uint64_t i = 0; i < TableSize; ++i) {
        const Mask hit = 0 - detail::IsZeroBit(magnitude ^ (i + 1));
        SelectPoint(entry, hit, table[i], entry);
    }
    Fe minusY;
    Neg(minusY, entry.y);
    Select(entry.y, negative, minusY, entry.y);
}

// The tail of both additions: X3 = R^2 - J - 2V, Y3 = R (V - X3) - 2W, with
// W = S1 J (or Y1 J); W is spent.
void FinishAddition(Jacobian& r, const Fe& rr, const Fe& j, const Fe& v, Fe& w)
{
    Fe t;
    Sqr(t, rr);
    Sub(t, t, j);
    Sub(t, t, v);
    Sub(r.x, t, v);
    Sub(t, v, r.x);
    Mul(t, rr, t);
    Add(w, w, w);
    Sub(r.y, t, w);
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

Affine ToAffine(const Jacobian& p)
{
    Fe zi, z2, z3;
    Invert(zi, p.z);
    Sqr(z2, zi);
    Mul(z3, z2, zi);
    Affine r;
    Mul(r.x, p.x, z2);
    Mul(r.y, p.y, z3);
    return r;
}

void Double(Jacobian& r, const Jacobian& p)
{
    // a = -3: alpha = 3 (X - Z^2)(X + Z^2).
    Fe delta, gamma, beta, alpha, t, u;
    Sqr(delta, p.z);
    Sqr(gamma, p.y);
    Mul(beta, p.x, gamma);
    Sub(t, p.x, delta);
    Add(u, p.x, delta);
    Mul(t, t, u);
    Add(alpha, t, t);
    Add(alpha, alpha, t);
    // Z3 = (Y + Z)^2 - gamma - delta, before r overwrites p.
    Add(t, p.y, p.z);
    Sqr(t, t);
    Sub(t, t, gamma);
    Sub(r.z, t, delta);
    // X3 = alpha^2 - 8 beta.
    Add(beta, beta, beta);
    Add(beta, beta, beta); // 4 beta
    Sqr(t, alpha);
    Add(u, beta, beta);
    Sub(r.x, t, u);
    // Y3 = alpha (4 beta - X3) - 8 gamma^2.
    Sub(t, beta, r.x);
    Mul(t, alpha, t);
    Sqr(gamma, gamma);
    Add(gamma, gamma, gamma);
    Add(gamma, gamma, gamma);
    Add(gamma, gamma, gamma);
    Sub(r.y, t, gamma);
}

void Add(Jacobian& r, const Jacobian& p, const Jacobian& q)
{
    Fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    Sqr(z1z1, p.z);
    Sqr(z2z2, q.z);
    Mul(u1, p.x, z2z2);
    Mul(u2, q.x, z1z1);
    Mul(s1, p.y, q.z);
    Mul(s1, s1, z2z2);
    Mul(s2, q.y, p.z);
    Mul(s2, s2, z1z1);
    Sub(h, u2, u1);
    Add(i, h, h);
    Sqr(i, i);
    Mul(j, h, i);
    Sub(rr, s2, s1);
    Add(rr, rr, rr);
    Mul(v, u1, i);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H, before r overwrites p.
    Add(t, p.z, q.z);
    Sqr(t, t);
    Sub(t, t, z1z1);
    Sub(t, t, z2z2);
    Mul(r.z, t, h);
    Mul(s1, s1, j);
    FinishAddition(r, rr, j, v, s1);
}

void AddMixed(Jacobian& r, const Jacobian& p, const Affine& q)
{
    Fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    Sqr(z1z1, p.z);
    Mul(u2, q.x, z1z1);
    Mul(s2, q.y, p.z);
    Mul(s2, s2, z1z1);
    Sub(h, u2, p.x);
    Sqr(hh, h);
    Add(i, hh, hh);
    Add(i, i, i);
    Mul(j, h, i);
    Sub(rr, s2, p.y);
    Add(rr, rr, rr);
    Mul(v, p.x, i);
    // Y1 J and Z3 = (Z1 + H)^2 - Z1Z1 - HH, before r overwrites p.
    Fe y1j;
    Mul(y1j, p.y, j);
    Add(t, p.z, h);
    Sqr(t, t);
    Sub(t, t, z1z1);
    Sub(r.z, t, hh);
    FinishAddition(r, rr, j, v, y1j);
}

Mask Multiply(Jacobian& r, const Affine& p, const Limbs& k)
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
        Lookup(entry, table, magnitude, negative);
        Add(sum, acc, entry);
        SelectPoint(sum, infinity, entry, sum);
        SelectPoint(acc, zero, acc, sum);
        infinity &= zero;
    }
    r = acc;
    return infinity;
}

} // namespace p256
