#pragma once

// Points of P-256 on the field of P256Field.h: affine and Jacobian
// (X / Z^2, Y / Z^3) coordinates, the doubling and additions for a = -3, and
// the scalar multiplication.

#include "crypto/P256Field.h"

namespace p256 {

struct Affine {
    Fe x, y;
};

struct Jacobian {
    Fe x, y, z;
};

// b and the order n of FIPS 186-4 D.1.2.3, plain.
inline constexpr Limbs CurveB = {0x3BCE3C3E27D2604BULL, 0x651D06B0CC53B0F6ULL, 0xB3EBBD55769886BCULL,
                                 0x5AC635D8AA3A93E7ULL};
inline constexpr Limbs Order = {0xF3B9CAC2FC632551ULL, 0xBCE6FAADA7179E84ULL, 0xFFFFFFFFFFFFFFFFULL,
                                0xFFFFFFFF00000000ULL};

// Set when y^2 = x^3 - 3x + b.
Mask OnCurve(const Affine& p);

Jacobian ToJacobian(const Affine& p);

// The point arithmetic built on one form of the field (P256Field.h); the
// functions below run it on the form that suits the CPU.
template <class F>
struct Points {
    static Affine ToAffine(const Jacobian& p);
    static void Double(Jacobian& r, const Jacobian& p);
    static void Add(Jacobian& r, const Jacobian& p, const Jacobian& q);
    static void AddMixed(Jacobian& r, const Jacobian& p, const Affine& q);
    static Mask Multiply(Jacobian& r, const Affine& p, const Limbs& k);
};

extern template struct Points<Field>;
#if defined(P256_FIELD_X64)
extern template struct Points<FieldAdx>;
#endif

// (X / Z^2, Y / Z^3) with the fixed chain of InvertWith; for Z != 0.
Affine ToAffine(const Jacobian& p);

// 2p, for p with y != 0 (r may be p).
void Double(Jacobian& r, const Jacobian& p);

// p + q for finite points with p != q and p != -q; r may be p.
void Add(Jacobian& r, const Jacobian& p, const Jacobian& q);
void AddMixed(Jacobian& r, const Jacobian& p, const Affine& q);

// k * p for a point p on the curve and k below the order n, in constant
// time: signed windows of five bits over all 256 bits, each table entry
// chosen by a masked scan of the whole table and a zero window costing what
// any other does. No branch and no memory index depends on k. The result is
// the point at infinity only for k = 0, and then the returned mask is set
// and r holds no point.
Mask Multiply(Jacobian& r, const Affine& p, const Limbs& k);

} // namespace p256
