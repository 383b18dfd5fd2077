/*
 * Checks P-256 point arithmetic against three independent references: OpenSSL's multiplication,
 * published multiples of G, and a plain double-and-add built on the public addition and doubling.
 * Inputs are often put into a Jacobian form with Z other than 1 by Rescaled, and results go back
 * through Affine, because one point has many Jacobian forms and just one affine form. Where a test
 * compares without Affine, the exact representative, Z included, is part of what is checked. A
 * point with Y = 0 stands for infinity throughout, and (0, 0, 1) is the form in which results
 * report it.
 */
#include "crypto/CurveFp.h"
#include "crypto/NamedCurvesFp.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using test::Bytes;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

class CurveFpTest : public testing::Test {
protected:
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");

    EcPointFp Affine(const EcPointFp& p) const { return curve.FromJacobian(p); }

    // Works for any Z, since the affine y is Y / Z^3 and changes sign with Y. Y must not be 0: P -
    // 0 would give P, which is not a reduced coordinate.
    EcPointFp Negated(const EcPointFp& p) const { return EcPointFp(p.X, curve.P - p.Y, p.Z); }

    // Any Jacobian representative of an affine point: (X z^2, Y z^3, z).
    EcPointFp Rescaled(const EcPointFp& p, const mpz_class& z) const
    {
        // The incoming Z is ignored, so p must be affine, and z must not be a multiple of P. With
        // z = 7 the result is (49 X, 343 Y, 7), reduced modulo P.
        const mpz_class z2 = z * z % curve.P;
        return EcPointFp(p.X * z2 % curve.P, p.Y * z2 * z % curve.P, z);
    }

    // Double-and-add from the top bit with the public addition and
    // doubling, as an independent reference for the windowed product.
    EcPointFp DoubleAndAdd(const EcPointFp& p, const mpz_class& n) const
    {
        // Y = 0 marks infinity, the neutral start value. For n = 6, binary 110, the loop goes P,
        // then 2P and 3P, then 6P. For n = 0 mpz_sizeinbase gives 1, so the single clear bit
        // leaves infinity.
        EcPointFp acc(0, 0, 1);
        for (long bit = static_cast<long>(mpz_sizeinbase(n.get_mpz_t(), 2)) - 1; bit >= 0; --bit) {
            // JacobianDouble throws on Y = 0, so doubling has to wait until the first set bit has
            // put p into acc.
            if (acc.Y != 0)
                acc = curve.JacobianDouble(acc);
            if (mpz_tstbit(n.get_mpz_t(), static_cast<mp_bitcnt_t>(bit)))
                acc = curve.JacobianAdd(acc, p);
        }
        return acc;
    }

    // Returns a scalar in 2..N-1. The values 0 and 1 are lifted to 2, which leaves infinity and
    // the unchanged point to the edge-scalar test.
    mpz_class RandomScalar(test::RandomBytes& rng) const
    {
        mpz_class k = test::ToMpz(rng.Next(32)) % curve.N;
        return k < 2 ? mpz_class(2) : k;
    }
};

// Compares raw coordinates, so two Jacobian forms of one point count as different unless both went
// through Affine first.
void ExpectSame(const EcPointFp& a, const EcPointFp& b)
{
    EXPECT_EQ(a.X, b.X) << a.X.get_str(16) << " vs " << b.X.get_str(16);
    EXPECT_EQ(a.Y, b.Y) << a.Y.get_str(16) << " vs " << b.Y.get_str(16);
    EXPECT_EQ(a.Z, b.Z);
}

} // namespace

TEST_F(CurveFpTest, Contains)
{
    const mpz_class& gx = curve.G.X;
    const mpz_class& gy = curve.G.Y;
    struct Case {
        const char* name;
        EcPointFp point;
        bool expected;
    };
    // The Z values 7 and 0 show that only X and Y are looked at. The entries shifted by P up or
    // down from G keep G's residues and would satisfy the curve equation, so it is the range
    // 0..P-1 that refuses them.
    const Case cases[] = {
        {"G", curve.G, true},
        {"G carrying Z = 7", EcPointFp(gx, gy, 7), true},
        {"G carrying Z = 0", EcPointFp(gx, gy, 0), true},
        {"-G", EcPointFp(gx, curve.P - gy), true},
        {"X = P", EcPointFp(curve.P, gy), false},
        {"X = Gx + P", EcPointFp(gx + curve.P, gy), false},
        {"Y = Gy + P", EcPointFp(gx, gy + curve.P), false},
        {"negative X", EcPointFp(gx - curve.P, gy), false},
        {"negative Y", EcPointFp(gx, gy - curve.P), false},
        {"(Gx, Gy + 1)", EcPointFp(gx, gy + 1), false},
        {"(0, 0)", EcPointFp(0, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(curve.Contains(c.point), c.expected);
    }
}

TEST_F(CurveFpTest, InvMod)
{
    // Zero has no inverse and yields 0 instead of an error. N - 1 is its own inverse, because
    // (-1)(-1) = 1.
    EXPECT_EQ(curve.InvMod(0, curve.N), 0);
    EXPECT_EQ(curve.InvMod(1, curve.N), 1);
    EXPECT_EQ(curve.InvMod(curve.N - 1, curve.N), curve.N - 1);
    test::RandomBytes rng(11);
    for (int i = 0; i < 100; ++i) {
        const mpz_class& m = i % 2 ? curve.N : curve.P;
        mpz_class a = test::ToMpz(rng.Next(32)) % m;
        if (a == 0)
            a = 1;
        const mpz_class inv = curve.InvMod(a, m);
        // The range needs its own check: inv + m would pass the product check below just as well.
        EXPECT_GE(inv, 1);
        EXPECT_LT(inv, m);
        EXPECT_EQ(a * inv % m, 1) << a.get_str(16);
    }
}

TEST_F(CurveFpTest, ToAndFromJacobian)
{
    // The incoming Z of 9 is replaced by 1, and (5, 6) is converted although it is not on the
    // curve.
    const EcPointFp j = curve.ToJacobian(EcPointFp(5, 6, 9));
    ExpectSame(j, EcPointFp(5, 6, 1));

    ExpectSame(Affine(EcPointFp(0, 0, 1)), EcPointFp(0, 0, 1));
    // Z = 0 also converts to infinity, even though Y is not 0 here.
    ExpectSame(Affine(EcPointFp(curve.G.X, curve.G.Y, 0)), EcPointFp(0, 0, 1));
    ExpectSame(Affine(Rescaled(curve.G, 123456789)), curve.G);
}

TEST_F(CurveFpTest, AdditionWithInfinityReturnsTheOtherOperand)
{
    // Z is 31337 so that a result normalised on the way would be noticed: the other operand must
    // come back with the same three coordinates.
    const EcPointFp jacobian = Rescaled(curve.G, 31337);
    ExpectSame(curve.JacobianAdd(EcPointFp(0, 0, 1), jacobian), jacobian);
    ExpectSame(curve.JacobianAdd(EcPointFp(17, 0, 5), jacobian), jacobian);
    ExpectSame(curve.JacobianAdd(jacobian, EcPointFp(3, 0, 1)), jacobian);
}

TEST_F(CurveFpTest, AdditionOfEqualAndOppositePoints)
{
    ExpectSame(curve.JacobianAdd(curve.G, curve.G), curve.JacobianDouble(curve.G));
    // Equal as points but in different Jacobian forms: the first operand is doubled.
    const EcPointFp g7 = Rescaled(curve.G, 7);
    // Doubling G instead of g7 would give the same point with another Z, and this raw comparison
    // would fail.
    ExpectSame(curve.JacobianAdd(g7, curve.G), curve.JacobianDouble(g7));

    EXPECT_THAT([&] { curve.JacobianAdd(curve.G, EcPointFp(curve.G.X, curve.P - curve.G.Y, 1)); },
                ThrowsMessage<std::invalid_argument>(StrEq("Point at infinity (Add)")));
    // The X values differ here because the forms differ, so opposite points must be recognised
    // after scaling to a common denominator.
    EXPECT_THAT([&] { curve.JacobianAdd(g7, Negated(curve.G)); },
                ThrowsMessage<std::invalid_argument>(StrEq("Point at infinity (Add)")));
}

// Infinity is refused by its Y alone, whatever X and Z hold. DoubleAndAdd guards its doubling for
// this reason.
TEST_F(CurveFpTest, DoublingRefusesYZero)
{
    for (const auto& p : {EcPointFp(0, 0, 1), EcPointFp(curve.G.X, 0, 1), EcPointFp(5, 0, 9)}) {
        EXPECT_THAT([&] { curve.JacobianDouble(p); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Point at infinity (Double)")));
    }
}

TEST_F(CurveFpTest, AdditionAndDoublingMatchOpenSsl)
{
    test::RandomBytes rng(21);
    for (int i = 0; i < 20; ++i) {
        const mpz_class a = RandomScalar(rng), b = RandomScalar(rng);
        const auto [ax, ay] = test::OpenSslMultiply(a, curve.G.X, curve.G.Y);
        const auto [bx, by] = test::OpenSslMultiply(b, curve.G.X, curve.G.Y);
        // G has order N, so aG + bG equals ((a + b) mod N) G, and the doubled scalar can be
        // reduced likewise.
        const auto [sx, sy] = test::OpenSslMultiply((a + b) % curve.N, curve.G.X, curve.G.Y);
        const auto [dx, dy] = test::OpenSslMultiply(2 * a % curve.N, curve.G.X, curve.G.Y);
        // Z runs over 2..21 for pa and 1000..1019 for pb, so the two never match and neither is 1.
        const EcPointFp pa = Rescaled(EcPointFp(ax, ay), 2 + i), pb = Rescaled(EcPointFp(bx, by), 1000 + i);
        ExpectSame(Affine(curve.JacobianAdd(pa, pb)), EcPointFp(sx, sy));
        ExpectSame(Affine(curve.JacobianDouble(pa)), EcPointFp(dx, dy));
    }
}

// Scalars act modulo N. Those that reduce to 0 give exactly (0, 0, 1), and those that reduce to 1
// return the input with its Z kept, so these are compared raw. The other products are compared
// through Affine, as their Z depends on the route taken.
TEST_F(CurveFpTest, MultiplicationEdgeScalars)
{
    const EcPointFp g5 = Rescaled(curve.G, 5);
    ExpectSame(curve.JacobianMultiply(curve.G, 0), EcPointFp(0, 0, 1));
    // Multiplying infinity gives infinity and raises no error, unlike doubling it.
    ExpectSame(curve.JacobianMultiply(EcPointFp(curve.G.X, 0, 1), 12345), EcPointFp(0, 0, 1));
    ExpectSame(curve.JacobianMultiply(g5, 1), g5); // Z unchanged
    ExpectSame(Affine(curve.JacobianMultiply(g5, 2)), Affine(curve.JacobianDouble(g5)));
    ExpectSame(Affine(curve.JacobianMultiply(curve.G, curve.N - 1)), EcPointFp(curve.G.X, curve.P - curve.G.Y, 1));
    ExpectSame(curve.JacobianMultiply(curve.G, curve.N), EcPointFp(0, 0, 1));
    ExpectSame(curve.JacobianMultiply(g5, curve.N + 1), g5);
    ExpectSame(Affine(curve.JacobianMultiply(curve.G, curve.N + 2)), Affine(curve.JacobianDouble(curve.G)));
    ExpectSame(Affine(curve.JacobianMultiply(curve.G, 2 * curve.N + 3)), Affine(curve.JacobianMultiply(curve.G, 3)));
    // A negative scalar counts modulo N.
    ExpectSame(Affine(curve.JacobianMultiply(curve.G, -1)), EcPointFp(curve.G.X, curve.P - curve.G.Y, 1));
    ExpectSame(curve.JacobianMultiply(curve.G, -curve.N), EcPointFp(0, 0, 1));
}

TEST_F(CurveFpTest, PublishedMultiplesOfG)
{
    struct Vector {
        std::string name;
        mpz_class k, x, y;
    };
    std::vector<Vector> vectors;
    for (const auto& r : test::ReadVecFile("nisttv-p256.vec"))
        vectors.push_back({"nisttv " + r.name, mpz_class(r["K"], 10), test::MpzHex(r["X"]), test::MpzHex(r["Y"])});
    for (const auto& r : test::ReadVecFile("rfc6979-a2.5-p256.vec"))
        if (r.Has("D"))
            vectors.push_back({"RFC 6979 A.2.5", test::MpzHex(r["D"]), test::MpzHex(r["Ux"]), test::MpzHex(r["Uy"])});
    // Stops a short or empty vector file from passing as a loop with little or nothing to check.
    ASSERT_EQ(vectors.size(), 5u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.name);
        ExpectSame(Affine(curve.JacobianMultiply(curve.G, v.k)), EcPointFp(v.x, v.y, 1));
    }
}

TEST_F(CurveFpTest, MultiplicationMatchesOpenSsl)
{
    test::RandomBytes rng(0xEC);
    // Base points: G, and random multiples of it (affine and Jacobian forms).
    std::vector<EcPointFp> bases = {curve.G};
    for (int i = 0; i < 4; ++i) {
        const auto [x, y] = test::OpenSslMultiply(RandomScalar(rng), curve.G.X, curve.G.Y);
        bases.emplace_back(x, y, 1);
    }
    for (int i = 0; i < 300; ++i) {
        // Five bases against six scalar cases meet in every combination within 30 rounds, so 300
        // rounds cover each pair ten times.
        const EcPointFp& base = bases[static_cast<std::size_t>(i) % bases.size()];
        mpz_class k;
        switch (i % 6) {
        case 0: k = test::ToMpz(rng.Next(1 + rng.Below(4))) + 2; break; // small
        // Two random bytes put k between N - 65536 and N - 1.
        case 1: k = curve.N - 1 - test::ToMpz(rng.Next(2)); break;       // near N
        default: k = RandomScalar(rng); break;
        }
        SCOPED_TRACE(k.get_str(16));
        const auto [x, y] = test::OpenSslMultiply(k, base.X, base.Y);
        // Parity follows i % 6, so small scalars meet affine input and those near N meet Jacobian
        // input. OpenSSL gets the affine base in both cases.
        const EcPointFp input = i % 2 ? Rescaled(base, 3 + i) : base;
        ExpectSame(Affine(curve.JacobianMultiply(input, k)), EcPointFp(x, y, 1));
    }
}

TEST_F(CurveFpTest, MultiplicationAgreesWithPlainDoubleAndAdd)
{
    test::RandomBytes rng(0xDA);
    for (int i = 0; i < 20; ++i) {
        const mpz_class k = RandomScalar(rng);
        const EcPointFp p = Rescaled(curve.G, 2 + i);
        // The two routes end with different Z values, hence Affine on both sides.
        ExpectSame(Affine(curve.JacobianMultiply(p, k)), Affine(DoubleAndAdd(p, k)));
    }
}
