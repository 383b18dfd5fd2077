/*
 * Looks up P-256 through NamedCurvesFp and compares every field element, the order and the base
 * point with the values OpenSSL holds for the same curve. The two remaining tests cover refusal of
 * any name not written exactly so, and the hex reader, whose results must be non-negative whatever
 * the top bit.
 */
#include "crypto/NamedCurvesFp.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::StrEq;
using testing::ThrowsMessage;

TEST(NamedCurvesFp, EveryCallBuildsANewCurveWithTheP256Parameters)
{
    const CurveFp a = NamedCurvesFp::GetByName("P-256");
    const CurveFp b = NamedCurvesFp::GetByName(std::string("P-256"));
    EXPECT_EQ(a.P, b.P);
    EXPECT_EQ(a.G.Y, b.G.Y);
    EXPECT_EQ(a.Name, "P-256");
    EXPECT_EQ(a.Oid, (std::array<std::int32_t, 7>{1, 2, 840, 10045, 3, 1, 7}));

    // The parameters OpenSSL holds for prime256v1.
    test::EcGroup group = test::P256Group();
    test::Bn p(BN_new()), ca(BN_new()), cb(BN_new()), gx(BN_new()), gy(BN_new());
    test::BnCtx ctx(BN_CTX_new());
    // ASSERT rather than EXPECT, since the comparisons below would otherwise read numbers that
    // were never filled in.
    ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), ca.get(), cb.get(), ctx.get()), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                              ctx.get()),
              1);
    EXPECT_EQ(a.P, test::FromBn(p.get()));
    EXPECT_EQ(a.A, test::FromBn(ca.get()));
    EXPECT_EQ(a.A, a.P - 3);
    EXPECT_EQ(a.B, test::FromBn(cb.get()));
    EXPECT_EQ(a.N, test::FromBn(EC_GROUP_get0_order(group.get())));
    EXPECT_EQ(a.G.X, test::FromBn(gx.get()));
    EXPECT_EQ(a.G.Y, test::FromBn(gy.get()));
    // With Z = 1, X and Y are the affine coordinates as they stand, which is why they could be
    // compared directly with OpenSSL's.
    EXPECT_EQ(a.G.Z, 1);
}

TEST(NamedCurvesFp, OtherNamesAreRefused)
{
    // Near misses: the match takes no account of case, blanks or aliases, so even OpenSSL-style
    // names for the same curve throw.
    for (const char* name : {"p-256", "P256", "P-256 ", " P-256", "", "secp256r1", "P-384"}) {
        SCOPED_TRACE(name);
        EXPECT_THAT([&] { NamedCurvesFp::GetByName(name); },
                    ThrowsMessage<std::invalid_argument>(StrEq(std::string("unknown curve ") + name)));
    }
    EXPECT_THAT([] { NamedCurvesFp::GetByName(std::nullopt); },
                ThrowsMessage<std::invalid_argument>(StrEq("unknown curve ")));
}

TEST(NamedCurvesFp, HexTextIsReadUnsigned)
{
    struct Case {
        const char* text;
        unsigned long value;
    };
    // "ff" and "80" have the top bit set, where a signed reading would give -1 and -128; "f" and
    // "8" have an odd number of digits.
    for (const Case& c : {Case{"ff", 255}, Case{"f", 15}, Case{"0f", 15}, Case{"80", 128}, Case{"8", 8},
                          Case{"00", 0}, Case{"FFFF", 65535}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NamedCurvesFp::BigIntegerFromHex(c.text), c.value);
    }
    // 128 bits do not fit an unsigned long, so this case is compared as a GMP number.
    EXPECT_EQ(NamedCurvesFp::BigIntegerFromHex("ffffffffffffffffffffffffffffffff"),
              test::MpzHex("ffffffffffffffffffffffffffffffff"));
    EXPECT_THROW(NamedCurvesFp::BigIntegerFromHex(""), std::invalid_argument);
    EXPECT_THROW(NamedCurvesFp::BigIntegerFromHex("-1"), std::invalid_argument);
}
