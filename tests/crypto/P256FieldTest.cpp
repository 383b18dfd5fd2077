// The P-256 field under CurveFp against GMP: every operation on the values
// where carries and reductions turn, in both forms where both are built.

#include "crypto/P256Field.h"

#include "P256TestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace test::p256v;

// Residues where limbs carry, wrap or sit next to p.
std::vector<mpz_class> Operands()
{
    // These are plain residues. The tests pass them through Mont first, so the limbs an operation
    // sees are those of a * R mod p. R - Prime is R mod p, the Montgomery form of 1, because R is
    // less than twice p.
    std::vector<mpz_class> v = {0, 1, 2, 3, Prime - 1, Prime - 2, (Prime - 1) / 2, (Prime + 1) / 2,
                                mpz_class(1) << 64, (mpz_class(1) << 64) - 1, mpz_class(1) << 192,
                                (mpz_class(1) << 224) - 1, mpz_class(1) << 255, Prime - (mpz_class(1) << 96),
                                R - Prime, R - Prime - 1};
    // The fixed seed gives the same forty residues on every call, so a failing operand comes back
    // on the next run.
    test::RandomBytes rng(256);
    for (int i = 0; i < 40; ++i)
        v.push_back(test::ToMpz(rng.Next(32)) % Prime);
    return v;
}

// One operation paired with its model: op works on Montgomery forms, expected on plain residues,
// and the test converts between the two.
struct Binary {
    const char* name;
    std::function<void(p256::Fe&, const p256::Fe&, const p256::Fe&)> op;
    std::function<mpz_class(const mpz_class&, const mpz_class&)> expected;
};

// Floor division keeps the remainder in 0..p-1. For 1 - 2 it gives p - 1, where the % operator of
// mpz_class would leave -1 and never match a field element.
mpz_class Mod(const mpz_class& v)
{
    mpz_class r;
    mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), Prime.get_mpz_t());
    return r;
}

std::vector<Binary> BinaryOperations()
{
    // Adapts a function on bare limbs to the Fe signature. The inner lambda copies the pointer f,
    // so it stays valid once this helper has returned.
    auto limbwise = [](void (*f)(p256::Limbs&, const p256::Limbs&, const p256::Limbs&)) {
        return [f](p256::Fe& r, const p256::Fe& a, const p256::Fe& b) { f(r.v, a.v, b.v); };
    };
    auto product = [](const mpz_class& a, const mpz_class& b) { return Mod(a * b); };
    auto sum = [](const mpz_class& a, const mpz_class& b) { return Mod(a + b); };
    auto difference = [](const mpz_class& a, const mpz_class& b) { return Mod(a - b); };
    std::vector<Binary> ops = {
        {"Mul", [](auto& r, auto& a, auto& b) { p256::Mul(r, a, b); }, product},
        {"Add", [](auto& r, auto& a, auto& b) { p256::Add(r, a, b); }, sum},
        {"Sub", [](auto& r, auto& a, auto& b) { p256::Sub(r, a, b); }, difference},
        {"MulPortable", limbwise(p256::detail::MulPortable), product},
        {"AddPortable", limbwise(p256::detail::AddPortable), sum},
        {"SubPortable", limbwise(p256::detail::SubPortable), difference},
    };
#if defined(P256_FIELD_X64)
    ops.push_back({"MulX64", limbwise(p256::detail::MulX64), product});
    ops.push_back({"AddX64", limbwise(p256::detail::AddX64), sum});
    ops.push_back({"SubX64", limbwise(p256::detail::SubX64), difference});
    // The ADX form joins the list only when the CPU reports the extension; on other machines the
    // remaining forms are still tested.
    if (p256::HasAdx())
        ops.push_back({"MulAdx", limbwise(p256::detail::MulAdx), product});
#endif
    return ops;
}

} // namespace

TEST(P256Field, BinaryOperationsMatchGmp)
{
    // 16 chosen values and 40 random ones make 56 operands, so each operation runs on 3136 ordered
    // pairs.
    const auto operands = Operands();
    for (const auto& op : BinaryOperations()) {
        SCOPED_TRACE(op.name);
        for (const auto& a : operands) {
            for (const auto& b : operands) {
                p256::Fe r;
                op.op(r, Mont(a), Mont(b));
                ASSERT_EQ(Plain(r), op.expected(a, b)) << a.get_str(16) << ", " << b.get_str(16);
                // Plain reduces modulo p and would hide a result left at value + p; this looks at
                // the raw limbs and requires the fully reduced form.
                ASSERT_EQ(Value(r.v) < Prime, true) << "not reduced";
            }
        }
    }
}

TEST(P256Field, OperandsMayBeTheResult)
{
    // The sum passes p: (p - 5) + (2^255 + 77) reduces to 2^255 + 72, so the aliased additions go
    // through the reduction too.
    const mpz_class a = Prime - 5, b = (mpz_class(1) << 255) + 77;
    for (const auto& op : BinaryOperations()) {
        SCOPED_TRACE(op.name);
        p256::Fe x = Mont(a), y = Mont(b);
        op.op(x, x, y);
        EXPECT_EQ(Plain(x), op.expected(a, b));
        // The call before overwrote x, so the operand is rebuilt before y takes its turn as the
        // result.
        x = Mont(a);
        op.op(y, x, y);
        EXPECT_EQ(Plain(y), op.expected(a, b));
        x = Mont(a);
        // All three arguments are one object here, so an operation that wrote a result limb before
        // its last read of the inputs would show up.
        op.op(x, x, x);
        EXPECT_EQ(Plain(x), op.expected(a, a));
    }
}

TEST(P256Field, SquareNegationHalfAndInverseMatchGmp)
{
    struct Unary {
        const char* name;
        std::function<void(p256::Fe&, const p256::Fe&)> op;
        std::function<mpz_class(const mpz_class&)> expected;
    };
    auto square = [](const mpz_class& a) { return Mod(a * a); };
    auto inverse = [](const mpz_class& a) {
        // Zero has no inverse and mpz_invert would leave its result undefined, so the model fixes
        // 0 as the answer the field code must give for 0.
        mpz_class inv = 0;
        if (a != 0)
            mpz_invert(inv.get_mpz_t(), a.get_mpz_t(), Prime.get_mpz_t());
        return inv;
    };
    // Half is modelled as a product with (p + 1) / 2, the inverse of 2: twice that is p + 1, which
    // is 1 modulo p.
    std::vector<Unary> ops = {
        {"Sqr", [](auto& r, auto& a) { p256::Sqr(r, a); }, square},
        {"SqrPortable", [](auto& r, auto& a) { p256::detail::SqrPortable(r.v, a.v); }, square},
        {"Neg", [](auto& r, auto& a) { p256::Neg(r, a); }, [](const mpz_class& a) { return Mod(-a); }},
        {"Half", [](auto& r, auto& a) { p256::Half(r, a); },
         [](const mpz_class& a) { return Mod(a * ((Prime + 1) / 2)); }},
        {"Invert", [](auto& r, auto& a) { p256::Invert(r, a); }, inverse},
    };
#if defined(P256_FIELD_X64)
    ops.push_back({"SqrX64", [](auto& r, auto& a) { p256::detail::SqrX64(r.v, a.v); }, square});
    if (p256::HasAdx()) {
        ops.push_back({"SqrAdx", [](auto& r, auto& a) { p256::detail::SqrAdx(r.v, a.v); }, square});
        ops.push_back({"InvertAdx", [](auto& r, auto& a) { p256::InvertWith<p256::FieldAdx>(r, a); }, inverse});
    }
#endif
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        for (const auto& a : Operands()) {
            p256::Fe r = Mont(a);
            // Input and result are the same object, so each unary operation is checked for
            // aliasing along with its value.
            op.op(r, r);
            EXPECT_EQ(Plain(r), op.expected(a)) << a.get_str(16);
        }
    }
}

TEST(P256Field, MontgomeryFormAndBytes)
{
    for (const auto& a : Operands()) {
        p256::Fe f;
        p256::ToMont(f, Limbs(a));
        // Compares the raw limbs with a * R mod p worked out by GMP, so a wrong factor in ToMont
        // cannot be cancelled by the same error in FromMont.
        EXPECT_EQ(Value(f.v), a * R % Prime);
        EXPECT_EQ(Value(p256::FromMont(f)), a);

        // The byte form is big-endian and padded to 32 bytes: the residue 1 is 31 zero bytes
        // followed by 01.
        const test::Bytes bytes = test::FixedWidth(a, 32);
        EXPECT_EQ(Value(p256::LimbsFromBytes(std::span<const std::uint8_t, 32>(bytes.data(), 32))), a);
        test::Bytes back(32);
        p256::LimbsToBytes(Limbs(a), std::span<std::uint8_t, 32>(back.data(), 32));
        EXPECT_EQ(back, bytes);
    }
    EXPECT_EQ(Plain(p256::One()), 1);
    // The bound is strict: p - 1 passes and p itself does not. R - 1 has every bit of every limb
    // set, the largest input there is.
    EXPECT_TRUE(p256::BelowPrime(Limbs(Prime - 1)));
    EXPECT_FALSE(p256::BelowPrime(Limbs(Prime)));
    EXPECT_FALSE(p256::BelowPrime(Limbs(Prime + 1)));
    EXPECT_FALSE(p256::BelowPrime(Limbs(R - 1)));
}
