/*
 * Does the arithmetic of a curve y^2 = x^3 + Ax + B over a prime field, and ECDSA verification on
 * top of it. Points travel in Jacobian form, x = X/Z^2 and y = Y/Z^3, and the public operations
 * take Y = 0 as the mark of infinity. Scalar multiplication has two routes: the dedicated P-256
 * code when the curve constants match and the point lies on that curve, otherwise a windowed loop
 * on Montgomery residues. Verification splits the same way, while the public addition and doubling
 * work on plain GMP integers.
 */
#include "crypto/CurveFp.h"

#include "crypto/P256Point.h"
#include "crypto/SharedRandom.h"
#include "crypto/WipedNumber.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

// Field arithmetic for the multiplication: Montgomery form on fixed-size
// limb arrays, so the hot loop neither allocates nor divides.
constexpr int MaxLimbs = 9; // up to 576-bit primes

using Limbs = std::array<mp_limb_t, MaxLimbs>;

// The reduction needs an inverse of p modulo 2^64, which exists only for odd p, and the fixed
// arrays hold at most nine limbs.
bool FitsMontgomery(const mpz_class& p)
{
    return p > 2 && mpz_odd_p(p.get_mpz_t()) && mpz_size(p.get_mpz_t()) <= static_cast<std::size_t>(MaxLimbs);
}

// Holds a residue a as aR mod p with R = 2^(64n). Operands must be below p, and each operation
// returns a value below p, so every residue has one representation and can be compared limb by
// limb.
class MontField {
public:
    explicit MontField(const mpz_class& p)
        : n(static_cast<int>(mpz_size(p.get_mpz_t())))
    {
        for (int i = 0; i < n; ++i)
            mod[static_cast<std::size_t>(i)] = mpz_getlimbn(p.get_mpz_t(), i);
        // -p^-1 mod 2^64 by Newton's iteration; p0 is its own inverse mod 8.
        mp_limb_t inv = mod[0];
        // Each round doubles the number of correct low bits: 3, 6, 12, 24, 48, 96. Five rounds
        // therefore cover the 64-bit limb and the sixth leaves the value as it is.
        for (int i = 0; i < 6; ++i)
            inv *= 2 - mod[0] * inv;
        pinv = -inv;
        // R^2 mod p, the factor that brings a value into Montgomery form: Mul(a, R^2) gives a R^2
        // / R = aR. For a 256-bit prime n is 4 and the shift is 512.
        mpz_class r2 = 1;
        r2 <<= 2 * GMP_NUMB_BITS * n;
        r2 %= p;
        Export(r2, rr.data());
    }

    int Size() const { return n; }

    void Mul(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b) const
    {
        // The double-width product is built in a separate buffer, so r may be the same array as a
        // or b.
        std::array<mp_limb_t, 2 * MaxLimbs> t;
        if (a == b)
            mpn_sqr(t.data(), a, n);
        else
            mpn_mul_n(t.data(), a, b, n);
        Redc(r, t.data());
    }

    void Add(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b) const
    {
        const mp_limb_t carry = mpn_add_n(r, a, b, n);
        // The sum is below 2p, so one subtraction is enough. When p fills its top limb the sum can
        // overflow n limbs; the carry shows this, and the borrow of the subtraction cancels it.
        if (carry != 0 || mpn_cmp(r, mod.data(), n) >= 0)
            mpn_sub_n(r, r, mod.data(), n);
    }

    void Sub(mp_limb_t* r, const mp_limb_t* a, const mp_limb_t* b) const
    {
        // A borrow means the difference wrapped below zero, and adding p wraps it back: modulo 7,
        // 3 - 5 becomes 5.
        if (mpn_sub_n(r, a, b, n) != 0)
            mpn_add_n(r, r, mod.data(), n);
    }

    bool IsZero(const mp_limb_t* a) const
    {
        return std::all_of(a, a + n, [](mp_limb_t l) { return l == 0; });
    }

    bool Equal(const mp_limb_t* a, const mp_limb_t* b) const { return mpn_cmp(a, b, n) == 0; }

    // v mod p (non-negative) into Montgomery form.
    void To(mp_limb_t* r, const mpz_class& v, const mpz_class& p) const
    {
        mpz_class red;
        // Floor division gives a result in 0 .. p-1 for negative v too, which Export relies on
        // because it reads limbs without looking at the sign.
        mpz_fdiv_r(red.get_mpz_t(), v.get_mpz_t(), p.get_mpz_t());
        Limbs plain{};
        Export(red, plain.data());
        Mul(r, plain.data(), rr.data());
    }

    mpz_class From(const mp_limb_t* a) const
    {
        // Reducing the residue with n zero limbs above it divides by R once, which takes it out of
        // Montgomery form. The copy is needed because Redc overwrites its input.
        std::array<mp_limb_t, 2 * MaxLimbs> t{};
        std::copy(a, a + n, t.begin());
        Limbs plain{};
        Redc(plain.data(), t.data());
        mpz_class v;
        mpz_import(v.get_mpz_t(), static_cast<std::size_t>(n), -1, sizeof(mp_limb_t), 0, 0, plain.data());
        return v;
    }

private:
    void Export(const mpz_class& v, mp_limb_t* out) const
    {
        // mpz_getlimbn returns 0 beyond the number's last limb, so short values are padded with
        // zeros.
        for (int i = 0; i < n; ++i)
            out[i] = mpz_getlimbn(v.get_mpz_t(), i);
    }

    // t (2n limbs) * R^-1 mod p; t is consumed.
    void Redc(mp_limb_t* r, mp_limb_t* t) const
    {
        mp_limb_t top = 0;
        for (int i = 0; i < n; ++i) {
            // m is chosen so that adding m * p clears limb i, and after n rounds the upper half is
            // the quotient by R. The same step in decimal with R = 10, p = 7, pinv = 7 and t = 12:
            // m = 4, 12 + 28 = 40, result 4.
            const mp_limb_t m = t[i] * pinv;
            const mp_limb_t c = mpn_addmul_1(t + i, mod.data(), n, m);
            // The carry is passed on through all remaining upper limbs, and what leaves the last
            // one is kept in top.
            top += mpn_add_1(t + i + n, t + i + n, n - i, c);
        }
        // For t below pR the quotient is below 2p, so a single conditional subtraction completes
        // the reduction.
        if (top != 0 || mpn_cmp(t + n, mod.data(), n) >= 0)
            mpn_sub_n(r, t + n, mod.data(), n);
        else
            std::copy(t + n, t + 2 * n, r);
    }

    int n;
    Limbs mod{};
    Limbs rr{};
    mp_limb_t pinv = 0;
};

// Jacobian coordinates in Montgomery form; only the first n limbs of each array carry the value.
struct MontPoint {
    Limbs X{}, Y{}, Z{};
};

// The same formulas as the public addition and doubling, on Montgomery
// residues; the results are the same residues.
class MontCurve {
public:
    explicit MontCurve(const CurveFp& curve)
        : F(curve.P)
    {
        F.To(A.data(), curve.A, curve.P);
        mpz_class minus3 = curve.P - 3;
        // A curve that stores A as a negative -3 does not match, since % keeps the sign; it takes
        // the general branch of Double, with the same result.
        AIsMinus3 = (curve.A % curve.P) == minus3;
    }

    const MontField F;

    void Double(MontPoint& r, const MontPoint& p) const
    {
        // These formulas have no representation for infinity, which is what doubling a point with
        // Y = 0 would give.
        if (F.IsZero(p.Y.data()))
            throw std::invalid_argument("Point at infinity (Double)");
        Limbs ys, s, m, t, t2;
        F.Mul(ys.data(), p.Y.data(), p.Y.data());
        // s becomes 4XY^2 by two additions, and m below becomes the tangent numerator 3X^2 + AZ^4.
        F.Mul(s.data(), p.X.data(), ys.data());
        F.Add(s.data(), s.data(), s.data());
        F.Add(s.data(), s.data(), s.data());
        F.Mul(t.data(), p.Z.data(), p.Z.data());
        if (AIsMinus3) {
            // 3X^2 - 3Z^4 = 3 (X - Z^2)(X + Z^2)
            F.Sub(t2.data(), p.X.data(), t.data());
            F.Add(t.data(), p.X.data(), t.data());
            F.Mul(m.data(), t.data(), t2.data());
            F.Add(t.data(), m.data(), m.data());
            F.Add(m.data(), t.data(), m.data());
        } else {
            F.Mul(t.data(), t.data(), t.data());
            F.Mul(t.data(), A.data(), t.data());
            F.Mul(m.data(), p.X.data(), p.X.data());
            F.Add(t2.data(), m.data(), m.data());
            F.Add(m.data(), t2.data(), m.data());
            F.Add(m.data(), m.data(), t.data());
        }
        // Z3 first: r may be p.
        F.Mul(r.Z.data(), p.Y.data(), p.Z.data());
        F.Add(r.Z.data(), r.Z.data(), r.Z.data());
        // X3 = m^2 - 2s and Y3 = m(s - X3) - 8Y^4. From here on only locals and r are read, so
        // overwriting p does no harm.
        F.Mul(t.data(), m.data(), m.data());
        F.Sub(t.data(), t.data(), s.data());
        F.Sub(r.X.data(), t.data(), s.data());
        F.Sub(t.data(), s.data(), r.X.data());
        F.Mul(t.data(), m.data(), t.data());
        F.Mul(ys.data(), ys.data(), ys.data());
        F.Add(ys.data(), ys.data(), ys.data());
        F.Add(ys.data(), ys.data(), ys.data());
        F.Add(ys.data(), ys.data(), ys.data());
        F.Sub(r.Y.data(), t.data(), ys.data());
    }

    // r = p + q for finite p and q; r may be p.
    void Add(MontPoint& r, const MontPoint& p, const MontPoint& q) const
    {
        // Each point is scaled by the other's Z powers, so u1, u2 compare the x coordinates and
        // s1, s2 the y coordinates without an inversion.
        Limbs z1s, z1c, z2s, z2c, u1, u2, s1, s2;
        F.Mul(z1s.data(), p.Z.data(), p.Z.data());
        F.Mul(z1c.data(), p.Z.data(), z1s.data());
        F.Mul(z2s.data(), q.Z.data(), q.Z.data());
        F.Mul(z2c.data(), q.Z.data(), z2s.data());
        F.Mul(u1.data(), p.X.data(), z2s.data());
        F.Mul(u2.data(), q.X.data(), z1s.data());
        F.Mul(s1.data(), p.Y.data(), z2c.data());
        F.Mul(s2.data(), q.Y.data(), z1c.data());
        // With equal x the general formula would give h = 0 and so Z = 0. Equal y means the same
        // point, which is doubled; different y means opposite points, whose sum is infinity.
        if (F.Equal(u1.data(), u2.data())) {
            if (!F.Equal(s1.data(), s2.data()))
                throw std::invalid_argument("Point at infinity (Add)");
            Double(r, p);
            return;
        }
        Limbs h, rr, h2, h3, v, t;
        F.Sub(h.data(), u2.data(), u1.data());
        F.Sub(rr.data(), s2.data(), s1.data());
        F.Mul(h2.data(), h.data(), h.data());
        F.Mul(h3.data(), h.data(), h2.data());
        F.Mul(v.data(), u1.data(), h2.data());
        // r.Z is written while q.Z is still needed, so r may be p but must not be q.
        F.Mul(r.Z.data(), h.data(), p.Z.data());
        F.Mul(r.Z.data(), r.Z.data(), q.Z.data());
        F.Mul(t.data(), rr.data(), rr.data());
        F.Sub(t.data(), t.data(), h3.data());
        F.Sub(t.data(), t.data(), v.data());
        F.Sub(r.X.data(), t.data(), v.data());
        F.Sub(t.data(), v.data(), r.X.data());
        F.Mul(t.data(), rr.data(), t.data());
        F.Mul(s1.data(), s1.data(), h3.data());
        F.Sub(r.Y.data(), t.data(), s1.data());
    }

private:
    Limbs A{};
    bool AIsMinus3 = false;
};

// --- P-256 on its own field ----------------------------------------------

static_assert(GMP_NUMB_BITS == 64, "P-256 limbs are GMP limbs");

// v (0 <= v < 2^256) as four limbs.
p256::Limbs ToLimbs(const mpz_class& v)
{
    // Least significant limb first; missing upper limbs read as zero. The sign is not looked at,
    // so callers must pass a non-negative number.
    p256::Limbs l{};
    for (std::size_t i = 0; i < l.size(); ++i)
        l[i] = mpz_getlimbn(v.get_mpz_t(), static_cast<mp_size_t>(i));
    return l;
}

mpz_class FromLimbs(const p256::Limbs& l)
{
    mpz_class v;
    mpz_import(v.get_mpz_t(), l.size(), -1, sizeof(l[0]), 0, 0, l.data());
    return v;
}

p256::Fe ToField(const mpz_class& residue)
{
    p256::Fe f;
    p256::ToMont(f, ToLimbs(residue));
    return f;
}

mpz_class FromField(const p256::Fe& f) { return FromLimbs(p256::FromMont(f)); }

// Remainder in 0 .. m-1 for positive m, where % on mpz_class follows the sign of the dividend: -1
// modulo 7 gives 6 here.
mpz_class Residue(const mpz_class& v, const mpz_class& m)
{
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), m.get_mpz_t());
    return r;
}

// The affine form of p when it is a point of P-256; nothing for any other
// point (Z = 0 included), which the general arithmetic then handles.
std::optional<p256::Affine> OnP256(const EcPointFp& p, const mpz_class& prime)
{
    mpz_class x = p.X, y = p.Y;
    // Z = 1 is the usual case and skips the inversion; otherwise x is X/Z^2 and y is Y/Z^3.
    if (p.Z != 1) {
        const mpz_class z = Residue(p.Z, prime);
        mpz_class zi;
        if (z == 0 || mpz_invert(zi.get_mpz_t(), z.get_mpz_t(), prime.get_mpz_t()) == 0)
            return std::nullopt;
        const mpz_class z2 = zi * zi % prime;
        x = x * z2;
        y = y * (z2 * zi % prime);
    }
    const p256::Affine a{ToField(Residue(x, prime)), ToField(Residue(y, prime))};
    if (!p256::OnCurve(a))
        return std::nullopt;
    return a;
}

// u1 G + u2 Q as the verification adds them (equal points doubled, opposite
// ones refused), compared with r modulo N without an inversion: the sum's
// x is X / Z^2, below P < 2N, so it is r or r + N.
bool VerifyP256(const mpz_class& u1, const mpz_class& u2, const p256::Affine& g, const p256::Affine& q,
                const mpz_class& r, const mpz_class& n, const mpz_class& prime)
{
    using namespace p256;
    Jacobian p1, p2, sum;
    // u1 is 0 when the digest value is a multiple of N, and the sum is then p2 alone. u2 cannot be
    // 0, as r and the inverse of s are both non-zero modulo the prime N, so its result is not
    // checked.
    const bool p1Infinite = Multiply(p1, g, ToLimbs(u1)) != 0;
    Multiply(p2, q, ToLimbs(u2));
    if (p1Infinite) {
        sum = p2;
    } else {
        Fe z1z1, z2z2, x1, x2;
        Sqr(z1z1, p1.z);
        Sqr(z2z2, p2.z);
        Mul(x1, p1.x, z2z2);
        Mul(x2, p2.x, z1z1);
        // Equal x needs its own branch: y1 Z2^3 against y2 Z1^3 tells the same point from its
        // opposite.
        if (Equal(x1, x2) != 0) {
            Fe y1, y2;
            Mul(y1, p1.y, p2.z);
            Mul(y1, y1, z2z2);
            Mul(y2, p2.y, p1.z);
            Mul(y2, y2, z1z1);
            if (Equal(y1, y2) == 0)
                throw std::invalid_argument("Point at infinity (Add)");
            Double(sum, p1);
        } else {
            Add(sum, p1, p2);
        }
    }
    // Tests r * Z^2 = X instead of dividing. With small numbers P = 23 and N = 19, x = 21 belongs
    // to r = 2: the first test fails and r + N = 21 matches. For r = 5 the second candidate 24 is
    // no field element.
    Fe zz, t;
    Sqr(zz, sum.z);
    Mul(t, ToField(r), zz);
    if (Equal(t, sum.x) != 0)
        return true;
    const mpz_class rn = r + n;
    if (rn >= prime)
        return false;
    Mul(t, ToField(rn), zz);
    return Equal(t, sum.x) != 0;
}

// offset and count as wide numbers so that their sum cannot overflow.
mpz_class ReadUnsigned(std::span<const std::uint8_t> data, std::int64_t offset, std::int64_t count)
{
    // Comparing count with the space left avoids adding it to offset. A negative count, which
    // arises when a caller's offset lies behind its buffer, is refused as well.
    if (offset < 0 || count < 0 || offset > static_cast<std::int64_t>(data.size()) ||
        count > static_cast<std::int64_t>(data.size()) - offset)
        throw std::out_of_range("read past the end of the buffer");
    mpz_class v;
    if (count > 0)
        mpz_import(v.get_mpz_t(), static_cast<std::size_t>(count), 1, 1, 1, 0,
                   data.data() + offset);
    return v;
}

std::int32_t MinimalLength(const mpz_class& v)
{
    // mpz_sizeinbase reports 1 for zero, so zero needs its own case. Otherwise bits round up to
    // bytes: 255 takes 1, 256 has 9 bits and takes 2.
    if (v == 0)
        return 0;
    return static_cast<std::int32_t>((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8);
}

// Narrows a sum made in 64 bits. Only the upper limit is tested here, as ReadUnsigned refuses
// negative offsets.
std::int32_t CheckedOffset(std::int64_t v)
{
    if (v > std::numeric_limits<std::int32_t>::max())
        throw std::out_of_range("offset out of range");
    return static_cast<std::int32_t>(v);
}

} // namespace

CurveFp::CurveFp(std::array<std::int32_t, 7> oid, std::string name, mpz_class a, mpz_class b, mpz_class p,
                 mpz_class n, EcPointFp g)
    : Oid(oid), Name(std::move(name)), A(std::move(a)), B(std::move(b)), P(std::move(p)), N(std::move(n)),
      G(std::move(g))
{
    if (!FitsMontgomery(P))
        throw std::invalid_argument("Curve prime must be odd and at most 576 bits");
    // The P-256 route is chosen by the constants, not by Name. A must be stored as P - 3 exactly;
    // G is not compared, and its curve membership is tested when it is used.
    IsP256 = P == FromLimbs(p256::detail::Prime) && A == P - 3 && B == FromLimbs(p256::CurveB) &&
             N == FromLimbs(p256::Order);
}

bool CurveFp::Contains(const EcPointFp& point) const
{
    // Works on affine coordinates and does not read Z. Values of P or more are refused, so a
    // coordinate has only one accepted form.
    if (point.X < 0 || point.X > P - 1 || point.Y < 0 || point.Y > P - 1)
        return false;
    const mpz_class v = ((point.X * point.X + A) % P) * point.X % P;
    mpz_class e = (point.Y * point.Y - v - B) % P;
    if (e < 0)
        e += P;
    return e == 0;
}

// Sets Z to 1 whatever the argument holds, so the point must already be affine.
EcPointFp CurveFp::ToJacobian(const EcPointFp& point)
{
    return EcPointFp(point.X, point.Y, 1);
}

EcPointFp CurveFp::FromJacobian(const EcPointFp& point) const
{
    // InvMod returns 0 for Z = 0, which turns such a point into (0, 0, 1), the form JacobianAdd
    // takes as infinity.
    const mpz_class z = InvMod(point.Z, P);
    const mpz_class z2 = z * z % P;
    const mpz_class z3 = z2 * z % P;
    return EcPointFp(point.X * z2 % P, point.Y * z3 % P, 1);
}

mpz_class CurveFp::InvMod(const mpz_class& a, const mpz_class& m) const
{
    if (a == 0)
        return 0;
    // Where an inverse exists GMP's is the one the Euclidean loop below
    // ends with; the loop keeps its results for the other arguments.
    if (a > 0 && m > 1) {
        mpz_class r;
        if (mpz_invert(r.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t()) != 0)
            return r;
    }
    mpz_class lm = 1, hm = 0;
    mpz_class low = a % m, high = m;
    // Each step keeps lm * a congruent to low modulo m. For a = 3, m = 7 one step gives low = 1
    // and lm = -2, returned as 5. Without an inverse low ends at 0 and the coefficient reached is
    // returned, with no exception.
    while (low > 1) {
        const mpz_class r = high / low;
        mpz_class nm = hm - lm * r;
        mpz_class nw = high - low * r;
        hm = std::move(lm);
        high = std::move(low);
        lm = std::move(nm);
        low = std::move(nw);
    }
    mpz_class res = lm % m;
    if (res < 0)
        res += m;
    return res;
}

EcPointFp CurveFp::JacobianAdd(const EcPointFp& p, const EcPointFp& q) const
{
    // Infinity is neutral here, unlike in MontCurve::Add, which needs two finite points.
    if (p.Y == 0)
        return q;
    if (q.Y == 0)
        return p;
    const mpz_class z1s = p.Z * p.Z % P;
    const mpz_class z1c = p.Z * z1s % P;
    const mpz_class z2s = q.Z * q.Z % P;
    const mpz_class z2c = q.Z * z2s % P;
    const mpz_class u1 = p.X * z2s % P;
    const mpz_class u2 = q.X * z1s % P;
    const mpz_class s1 = p.Y * z2c % P;
    const mpz_class s2 = q.Y * z1c % P;
    if (u1 == u2) {
        if (s1 != s2)
            throw std::invalid_argument("Point at infinity (Add)");
        return JacobianDouble(p);
    }
    mpz_class h = u2 - u1;
    // % truncates towards zero, so a negative difference has to be lifted back into 0 .. P-1, or
    // the equality tests on later results would miss.
    if (h < 0)
        h += P;
    mpz_class r = s2 - s1;
    if (r < 0)
        r += P;
    const mpz_class h2 = h * h % P;
    const mpz_class h3 = h * h2 % P;
    const mpz_class v = u1 * h2 % P;
    mpz_class x3 = (r * r - h3 - 2 * v) % P;
    if (x3 < 0)
        x3 += P;
    mpz_class y3 = (r * (v - x3) - s1 * h3) % P;
    if (y3 < 0)
        y3 += P;
    mpz_class z3 = h * p.Z * q.Z % P;
    if (z3 < 0)
        z3 += P;
    return EcPointFp(std::move(x3), std::move(y3), std::move(z3));
}

EcPointFp CurveFp::JacobianDouble(const EcPointFp& p) const
{
    if (p.Y == 0)
        throw std::invalid_argument("Point at infinity (Double)");
    const mpz_class ys = p.Y * p.Y % P;
    const mpz_class s = 4 * p.X * ys % P;
    const mpz_class zs = p.Z * p.Z % P;
    const mpz_class z4 = zs * zs % P;
    const mpz_class az4 = A * z4 % P;
    const mpz_class m = (3 * p.X * p.X + az4) % P;
    mpz_class x3 = (m * m - s - s) % P;
    if (x3 < 0)
        x3 += P;
    mpz_class y3 = (m * (s - x3) - ys * ys * 8) % P;
    if (y3 < 0)
        y3 += P;
    mpz_class z3 = p.Y * p.Z * 2 % P;
    return EcPointFp(std::move(x3), std::move(y3), std::move(z3));
}

EcPointFp CurveFp::JacobianMultiply(const EcPointFp& p, const mpz_class& n) const
{
    if (p.Y == 0 || n == 0)
        return EcPointFp(0, 0, 1);
    // The point comes back with its own Z, so the result is not affine in general.
    if (n == 1)
        return p;
    // The scalar may be a private key: its copy is wiped on the way out.
    mpz_class k = n;
    const WipedNumber wipeK(k);
    // Reducing modulo N leaves the product unchanged only for points whose order divides N: N + 1
    // becomes 1 and -1 becomes N - 1.
    if (k >= N || k < 0) {
        mpz_fdiv_r(k.get_mpz_t(), n.get_mpz_t(), N.get_mpz_t());
        if (k == 0)
            return EcPointFp(0, 0, 1);
        if (k == 1)
            return p;
    }

    if (IsP256) {
        if (const auto affine = OnP256(p, P)) {
            p256::Limbs scalar = ToLimbs(k);
            p256::Jacobian r;
            const p256::Mask infinity = p256::Multiply(r, *affine, scalar);
            // The limbs are a second copy of the scalar, which wipeK does not cover.
            OPENSSL_cleanse(scalar.data(), sizeof(scalar));
            // Unreachable for 2 <= k < N and a point of order N.
            if (infinity != 0)
                return EcPointFp(0, 0, 1);
            const p256::Affine product = p256::ToAffine(r);
            return EcPointFp(FromField(product.x), FromField(product.y), 1);
        }
    }

    // Fixed 4-bit windows from the most significant end over a table of
    // 1p .. 15p. For a point of order N and 2 <= k < N no partial sum meets
    // a table entry's opposite, so the addition never sees infinity.
    const MontCurve c(*this);
    std::array<MontPoint, 16> table;
    c.F.To(table[1].X.data(), p.X, P);
    c.F.To(table[1].Y.data(), p.Y, P);
    c.F.To(table[1].Z.data(), p.Z, P);
    // Catches a Y that is a non-zero multiple of P, which passes the check at the top but would
    // make Double throw.
    if (c.F.IsZero(table[1].Y.data()))
        return EcPointFp(0, 0, 1);
    c.Double(table[2], table[1]);
    for (std::size_t i = 3; i < table.size(); ++i)
        c.Add(table[i], table[i - 1], table[1]);

    // Rounds up to whole digits. k = 300 has 9 bits, so 3 windows with digits 1, 2, 12: p, then
    // 16p + 2p = 18p, then 288p + 12p = 300p.
    const auto windows = static_cast<long>((mpz_sizeinbase(k.get_mpz_t(), 2) + 3) / 4);
    MontPoint acc;
    bool started = false;
    for (long w = windows - 1; w >= 0; --w) {
        // acc holds no point before the first non-zero digit, and Double would throw on its zero
        // Y.
        if (started)
            for (int i = 0; i < 4; ++i)
                c.Double(acc, acc);
        const auto bit = static_cast<unsigned long>(w) * 4;
        // 64 is a multiple of 4, so a window never crosses a limb boundary: window 16 is the low
        // digit of limb 1.
        const mp_limb_t limb = mpz_getlimbn(k.get_mpz_t(), static_cast<mp_size_t>(bit / GMP_NUMB_BITS));
        const auto digit = static_cast<std::size_t>((limb >> (bit % GMP_NUMB_BITS)) & 15);
        if (digit == 0)
            continue;
        if (started) {
            c.Add(acc, acc, table[digit]);
        } else {
            acc = table[digit];
            started = true;
        }
    }
    if (!started || c.F.IsZero(acc.Y.data()))
        return EcPointFp(0, 0, 1);
    return EcPointFp(c.F.From(acc.X.data()), c.F.From(acc.Y.data()), c.F.From(acc.Z.data()));
}

mpz_class CurveFp::CreatePrivateKey() const
{
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(Length()) + 1);
    mpz_class k;
    for (;;) {
        SharedRandom::Instance().NextBytes(buffer);
        // Import is least significant byte first, so this clears the top byte and leaves a
        // candidate of at most Length() bytes.
        buffer.back() = 0;
        mpz_import(k.get_mpz_t(), buffer.size(), -1, 1, 1, 0, buffer.data());
        // Draws again until k lies in 2 .. N-1; reducing modulo N instead would favour some
        // values.
        if (k > 1 && k < N)
            break;
    }
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return k;
}

std::int32_t CurveFp::Length() const { return MinimalLength(N); }

std::int32_t CurveFp::BaseFieldLength() const { return MinimalLength(P); }

mpz_class CurveFp::BytesToFieldElement(std::span<const std::uint8_t> data, std::int32_t offset,
                                       std::int32_t count) const
{
    // The number is big-endian and is not reduced, so it may be P or larger.
    return ReadUnsigned(data, offset, count);
}

void CurveFp::FieldElementToBytes(const mpz_class& value, std::span<std::uint8_t> buffer,
                                  std::int32_t offset) const
{
    if (value < 0)
        throw std::invalid_argument("Negative field element");
    if (offset < 0)
        throw std::out_of_range("offset is negative");
    // Writes big-endian without leading zeros and does not pad: 255 takes one byte, and zero
    // leaves the buffer untouched.
    const std::int32_t length = MinimalLength(value);
    if (static_cast<std::int64_t>(buffer.size()) < static_cast<std::int64_t>(offset) + length)
        throw std::invalid_argument("Buffer too small");
    if (length > 0)
        mpz_export(buffer.data() + offset, nullptr, 1, 1, 1, 0, value.get_mpz_t());
}

bool CurveFp::EcdsaVerify(std::span<const std::uint8_t> digest, std::int32_t digestOffset,
                          std::span<const std::uint8_t> signature, std::int32_t signatureOffset,
                          std::span<const std::uint8_t> publicKey, std::int32_t publicKeyOffset) const
{
    const std::int64_t fl = BaseFieldLength();
    const std::int64_t nl = Length();
    // A shorter digest is read whole: 20 bytes stay 20 on a 32-byte field. An offset behind the
    // end makes this negative, and ReadUnsigned throws.
    const std::int64_t available = static_cast<std::int64_t>(digest.size()) - digestOffset;
    const mpz_class e = ReadUnsigned(digest, digestOffset, std::min(fl, available));
    const mpz_class r = ReadUnsigned(signature, signatureOffset, nl);
    // The signature is r then s, nl bytes each, and the key x then y, fl bytes each, with no
    // prefix byte. With 32-byte lengths s starts at signatureOffset + 32.
    const mpz_class s = ReadUnsigned(signature, CheckedOffset(signatureOffset + nl), nl);
    mpz_class x = ReadUnsigned(publicKey, publicKeyOffset, fl);
    mpz_class y = ReadUnsigned(publicKey, CheckedOffset(publicKeyOffset + fl), fl);
    const EcPointFp q(std::move(x), std::move(y), 1);
    if (!Contains(q))
        return false;
    return EcdsaVerify(e, r, s, q);
}

bool CurveFp::EcdsaVerify(const mpz_class& e, const mpz_class& r, const mpz_class& s, const EcPointFp& q) const
{
    if (r < 1 || r >= N || s < 1 || s >= N)
        return false;
    const mpz_class w = InvMod(s, N);
    const mpz_class u1 = e * w % N;
    const mpz_class u2 = r * w % N;
    // e may be negative in this overload and % would keep its sign, which ToLimbs drops. Such
    // values go on to JacobianMultiply, which reduces them into range.
    if (IsP256 && u1 >= 0) {
        const auto g = OnP256(G, P);
        const auto key = OnP256(EcPointFp(q.X, q.Y, 1), P);
        if (g && key)
            return VerifyP256(u1, u2, *g, *key, r, N, P);
    }
    // If u1 is 0 the first product is (0, 0, 1), and JacobianAdd then returns the second point.
    // Opposite points raise an exception here, as in VerifyP256, rather than returning false.
    const EcPointFp p1 = FromJacobian(JacobianMultiply(G, u1));
    const EcPointFp p2 = FromJacobian(JacobianMultiply(ToJacobian(q), u2));
    const EcPointFp sum = FromJacobian(JacobianAdd(ToJacobian(p1), ToJacobian(p2)));
    return sum.X % N == r;
}
