// The P-256 point layer under CurveFp against OpenSSL: the additions, and
// the multiplication on the scalars where its signed windows turn.

#include "crypto/P256Point.h"

#include "P256TestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace test::p256v;

p256::Affine AffineOf(const mpz_class& x, const mpz_class& y) { return {Mont(x), Mont(y)}; }

// The affine coordinates of a Jacobian point, by GMP.
std::pair<mpz_class, mpz_class> Affine(const p256::Jacobian& p)
{
    // Jacobian (X, Y, Z) stands for (X / Z^2, Y / Z^3), so one inverse of Z serves both
    // coordinates. Infinity has Z = 0 and no inverse; the helper is for finite points only.
    mpz_class zi;
    mpz_invert(zi.get_mpz_t(), Plain(p.z).get_mpz_t(), Prime.get_mpz_t());
    return {Plain(p.x) * zi * zi % Prime, Plain(p.y) * zi * zi * zi % Prime};
}

// The point arithmetic on each form of the field that this build and CPU have.
struct Form {
    // Plain function pointers let one test body run over several instantiations of the same
    // template, with the name going into the failure trace.
    std::string name;
    void (*add)(p256::Jacobian&, const p256::Jacobian&, const p256::Jacobian&);
    void (*addMixed)(p256::Jacobian&, const p256::Jacobian&, const p256::Affine&);
    void (*twice)(p256::Jacobian&, const p256::Jacobian&);
    // The mask is zero when the product is a finite point and all ones when it is infinity.
    p256::Mask (*multiply)(p256::Jacobian&, const p256::Affine&, const p256::Limbs&);
    p256::Affine (*toAffine)(const p256::Jacobian&);
};

template <class F>
Form FormOf(std::string name)
{
    using P = p256::Points<F>;
    // The order must follow the members of Form, as this is aggregate initialisation.
    return {std::move(name), P::Add, P::AddMixed, P::Double, P::Multiply, P::ToAffine};
}

std::vector<Form> Forms()
{
    std::vector<Form> forms = {FormOf<p256::Field>("baseline")};
#if defined(P256_FIELD_X64)
    if (p256::HasAdx())
        forms.push_back(FormOf<p256::FieldAdx>("adx"));
#endif
    return forms;
}

const mpz_class Gx = test::MpzHex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
const mpz_class Gy = test::MpzHex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

} // namespace

TEST(P256Point, CurveConstants)
{
    // Value does no conversion, so this also pins CurveB as a plain number and not a Montgomery
    // form.
    EXPECT_EQ(Value(p256::CurveB), test::MpzHex("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"));
    EXPECT_EQ(Value(p256::Order), Order);
}

TEST(P256Point, OnCurve)
{
    EXPECT_NE(p256::OnCurve(AffineOf(Gx, Gy)), 0u);
    // The negative of a point, (x, p - y), satisfies the same equation, while y + 1 does not. (0,
    // 0) fails because b is not zero.
    EXPECT_NE(p256::OnCurve(AffineOf(Gx, Prime - Gy)), 0u);
    EXPECT_EQ(p256::OnCurve(AffineOf(Gx, Gy + 1)), 0u);
    EXPECT_EQ(p256::OnCurve(AffineOf(0, 0)), 0u);
}

TEST(P256Point, AdditionsAndDoublingMatchOpenSsl)
{
    test::RandomBytes rng(2561);
    for (int i = 0; i < 20; ++i) {
        // With random scalars, equal points, opposite points and infinity do not turn up in
        // practice, so the sums here are those of two unrelated points.
        const mpz_class a = test::ToMpz(rng.Next(32)) % Order, b = test::ToMpz(rng.Next(32)) % Order;
        const auto [ax, ay] = test::OpenSslMultiply(a, Gx, Gy);
        const auto [bx, by] = test::OpenSslMultiply(b, Gx, Gy);
        const auto sum = test::OpenSslMultiply((a + b) % Order, Gx, Gy);
        const auto twice = test::OpenSslMultiply(2 * a % Order, Gx, Gy);
        // p in Jacobian form with Z = 3.
        const p256::Jacobian p{Mont(ax * 9 % Prime), Mont(ay * 27 % Prime), Mont(3)};
        const p256::Affine q = AffineOf(bx, by);
        for (const auto& form : Forms()) {
            SCOPED_TRACE(form.name);
            p256::Jacobian r;
            form.add(r, p, p256::ToJacobian(q));
            EXPECT_EQ(Affine(r), sum);
            form.addMixed(r, p, q);
            EXPECT_EQ(Affine(r), sum);
            form.twice(r, p);
            EXPECT_EQ(Affine(r), twice);
            // Doubling once more with the input as the result, as a run of doublings on one
            // accumulator would do.
            r = p;
            form.twice(r, r);
            EXPECT_EQ(Affine(r), twice);
            const p256::Affine affine = form.toAffine(p);
            EXPECT_EQ(std::pair(Plain(affine.x), Plain(affine.y)), std::pair(ax, ay));
        }
    }
}

TEST(P256Point, MultiplicationOnTheScalarsWhereTheWindowsTurn)
{
    // Scalars picked for windows of five bits with signed digits. A window above 16 is taken as a
    // negative digit and a carry into the next one: 17 = 32 - 15 and 31 = 32 - 1. Values close to
    // n end near the negative of the input point: n - 1 gives (x, p - y).
    std::vector<std::pair<std::string, mpz_class>> scalars = {
        {"1", 1},
        {"2", 2},
        {"16, the largest digit", 16},
        {"17, the first carry", 17},
        {"31, -1 with a carry", 31},
        {"32", 32},
        {"33", 33},
        {"2^255", mpz_class(1) << 255},
        {"2^255 + 2^254, the top window at 2", (mpz_class(1) << 255) + (mpz_class(1) << 254)},
        {"2^254", mpz_class(1) << 254},
        {"2^255 - 2^224 - 1, long runs of ones", (mpz_class(1) << 255) - (mpz_class(1) << 224) - 1},
        {"a one in every fifth bit", test::MpzHex("8421084210842108421084210842108421084210842108421084210842108421")},
        {"four ones in every five bits", test::MpzHex("7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bdef7bd")},
        {"n - 1", Order - 1},
        {"n - 2", Order - 2},
        {"n - 30", Order - 30},
        {"n - 32", Order - 32},
        {"n - 33", Order - 33},
    };
    test::RandomBytes rng(2562);
    for (int i = 0; i < 30; ++i)
        scalars.push_back({"random", test::ToMpz(rng.Next(32)) % Order});
    // A second input point, unrelated to the base point, so that nothing in the multiplication can
    // depend on G.
    const auto [qx, qy] = test::OpenSslMultiply(test::ToMpz(rng.Next(32)) % Order, Gx, Gy);
    for (const auto& form : Forms()) {
        SCOPED_TRACE(form.name);
        for (const auto& [x, y] : {std::pair(Gx, Gy), std::pair(qx, qy)}) {
            for (const auto& [name, k] : scalars) {
                SCOPED_TRACE(name + " = " + k.get_str(16));
                p256::Jacobian r;
                // No scalar in the list is a multiple of n, so none of the products may be
                // reported as infinity.
                EXPECT_EQ(form.multiply(r, AffineOf(x, y), Limbs(k)), 0u);
                EXPECT_EQ(Affine(r), test::OpenSslMultiply(k, x, y));
            }
        }
        p256::Jacobian r;
        // Zero gives infinity, which has no affine coordinates; only the mask is checked and r is
        // not read.
        EXPECT_EQ(form.multiply(r, AffineOf(Gx, Gy), Limbs(0)), ~p256::Mask{0});
    }
}
