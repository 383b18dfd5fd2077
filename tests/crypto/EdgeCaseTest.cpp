// Edge cases of the primitives' state and errors that the per-class files
// do not reach: what a failing call leaves behind, and errors that must
// reach the caller.

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "crypto/CurveFp.h"
#include "crypto/NamedCurvesFp.h"
#include "crypto/Sha512.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

using test::Bytes;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

const CurveFp& Curve()
{
    static const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    return curve;
}

void ExpectSamePoint(const EcPointFp& a, const EcPointFp& b)
{
    EXPECT_EQ(a.X, b.X) << a.X.get_str(16) << " vs " << b.X.get_str(16);
    EXPECT_EQ(a.Y, b.Y) << a.Y.get_str(16) << " vs " << b.Y.get_str(16);
    EXPECT_EQ(a.Z, b.Z) << a.Z.get_str(16) << " vs " << b.Z.get_str(16);
}

Bytes EcbBlock(const Bytes& key, const Bytes& block)
{
    return test::OpenSslEncrypt("ECB", key, {}, block);
}

} // namespace

// The byte that does not fit still makes its keystream block when it begins
// one: the next call starts with the block after it.
TEST(CtrEdges, FailingByteAtABlockBoundaryStillTakesItsBlock)
{
    const Bytes key = test::Hex("2b7e151628aed2a6abf7158809cf4f3c");
    CtrBlockCipher ctr(test::Aes(key), Bytes(16, 0), 0);
    const Bytes in(20, 0);
    Bytes out(16, 0);
    EXPECT_THROW(ctr.Encrypt(in, 0, out, 0, 20), std::out_of_range);
    EXPECT_EQ(out, EcbBlock(key, Bytes(16, 0)));

    Bytes next(1, 0);
    ctr.Encrypt(in, 0, next, 0, 1);
    Bytes counter2(16, 0);
    counter2[15] = 2;
    EXPECT_EQ(next[0], EcbBlock(key, counter2)[0]); // E(0..02), not E(0..01)
}

// A failing SetIV changes nothing: the keystream runs on.
TEST(CtrEdges, FailingSetIvKeepsTheKeystream)
{
    const Bytes key = test::Hex("2b7e151628aed2a6abf7158809cf4f3c");
    CtrBlockCipher ctr(test::Aes(key), Bytes(16, 0), 0);
    const Bytes in(16, 0);
    Bytes a(5, 0), b(11, 0);
    ctr.Encrypt(in, 0, a, 0, 5);
    EXPECT_THAT([&] { ctr.SetIV(Bytes(15, 0), 0); },
                ThrowsMessage<std::invalid_argument>(StrEq("Initialisation vector too small")));
    EXPECT_THAT([&] { ctr.SetIV({}, 0); }, ThrowsMessage<std::invalid_argument>(StrEq("Invalid iv")));
    ctr.Encrypt(in, 0, b, 0, 11);
    const Bytes block = EcbBlock(key, Bytes(16, 0));
    EXPECT_EQ(a, Bytes(block.begin(), block.begin() + 5));
    EXPECT_EQ(b, Bytes(block.begin() + 5, block.end()));
}

// The addition of two points whose sum is infinity, inside the number form
// of the verification: Q = G and e = N - r make u1 G and u2 G opposite.
TEST(CurveEdges, VerificationOfOppositeProductsRaisesTheAdditionsError)
{
    const CurveFp& c = Curve();
    const mpz_class r = 12345, s = 6789;
    EXPECT_THAT([&] { c.EcdsaVerify(c.N - r, r, s, c.G); },
                ThrowsMessage<std::invalid_argument>(StrEq("Point at infinity (Add)")));
    // Equal products are doubled: e = r gives R = 2 u2 G, no error.
    EXPECT_NO_THROW(c.EcdsaVerify(r, r, s, c.G));
}

// The inverse by the letter of the Euclidean loop for the arguments the
// system never passes: a multiple of m gives 1, a negative a gives 1, a

// Y = 0 marks infinity for the addition whatever the other coordinates say.
TEST(CurveEdges, AdditionReturnsTheOtherOperandAsPassed)
{
    const CurveFp& c = Curve();
    const EcPointFp inf1(5, 0, 9), inf2(7, 0, 3);
    ExpectSamePoint(c.JacobianAdd(inf1, inf2), inf2);
    const EcPointFp g3(c.G.X * 9 % c.P, c.G.Y * 27 % c.P, 3);
    ExpectSamePoint(c.JacobianAdd(g3, inf1), g3);
    ExpectSamePoint(c.JacobianAdd(inf1, g3), g3);
}

// Final into an offset before the array: the index error comes before any
// byte is written; the message stays spoiled until a reset.
TEST(Sha512Edges, FinalAtANegativeOffsetWritesNothing)
{
    Sha512 sha;
    const Bytes data = test::Ascii("abc");
    sha.Update(data, 0, 3);
    Bytes out(64, 0xAA);
    EXPECT_THROW(sha.Final(out, -1), std::out_of_range);
    EXPECT_EQ(out, Bytes(64, 0xAA));
    sha.Reset();
    sha.Update(data, 0, 3);
    sha.Final(out, 0);
    EXPECT_EQ(out, test::OpenSslDigest("SHA512", data));
}

// The name is compared as a whole: an embedded NUL after "P-256" is another
// name (what() is a C string, so the message shows only up to the NUL).
TEST(CurveEdges, CurveNameWithEmbeddedNulIsRefused)
{
    const std::string name("P-256\0", 6);
    EXPECT_THROW(NamedCurvesFp::GetByName(name), std::invalid_argument);
    EXPECT_NO_THROW(NamedCurvesFp::GetByName(std::string("P-256")));
}

// A MAC of 0 bits writes nothing, even at the end of the array, and still
// empties the MAC.
TEST(CbcMacEdges, ZeroBitMacWritesNothingAndEmpties)
{
    const Bytes key(16, 7);
    CbcMac mac(test::Aes(key), 0);
    const Bytes data(20, 3);
    mac.Update(data, 0, 20);
    Bytes out(4, 0xAA);
    mac.Final(out, 4);
    EXPECT_EQ(out, Bytes(4, 0xAA));
    EXPECT_THAT([&] { mac.Final(out, 5); },
                ThrowsMessage<std::invalid_argument>(StrEq("Output buffer too short")));
}
