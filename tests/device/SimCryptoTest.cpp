// The key's secure-messaging pieces against the test host's independent
// computations, and its password digests against values computed elsewhere.
#include "TestHost.h"

#include "device/sim/SimCrypto.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using sim::Bytes;
using sim::ByteView;

// Takes the low byte of each draw and advances the caller's engine, so successive calls differ
// while a fixed seed repeats the whole run.
Bytes Random(std::size_t n, std::mt19937& rng)
{
    Bytes b(n);
    for (auto& v : b)
        v = static_cast<std::uint8_t>(rng());
    return b;
}

TEST(SimCrypto, CbcMacMatchesCbcModeForEveryLength)
{
    std::mt19937 rng(7);
    Bytes key = Random(16, rng);
    sim::Aes128 aes(key);
    // The lengths sit just below, at and just above one and two 16-byte blocks. The last, 2056, is
    // 128 blocks and a half.
    for (std::size_t n : {0u, 1u, 2u, 6u, 15u, 16u, 17u, 31u, 32u, 33u, 255u, 2049u + 7u}) {
        Bytes msg = Random(n, rng);
        sim::Mac mac = sim::CbcMac(aes, msg);
        EXPECT_EQ(Bytes(mac.begin(), mac.end()), testhost::Mac6(key, msg)) << "length " << n;
    }
}

TEST(SimCrypto, CbcMacPadsWithZerosAndEmptyIsZero)
{
    Bytes key(16, 0x42);
    sim::Aes128 aes(key);
    sim::Mac empty = sim::CbcMac(aes, {});
    // An empty message is not padded to a block of zeros and encrypted; the MAC is six zero bytes.
    EXPECT_EQ(Bytes(empty.begin(), empty.end()), Bytes(6, 0));
    Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Bytes sixteen = ten;
    sixteen.resize(16, 0);
    // The padding leaves no trace of the length: ten bytes and the same ten with six zeros after
    // them give one MAC.
    EXPECT_EQ(sim::CbcMac(aes, ten), sim::CbcMac(aes, sixteen));
}

struct CtrCase {
    const char* counter;
    // Sizes of successive Apply calls on one stream, not separate messages.
    std::vector<std::size_t> chunks;
};

class SimCtr : public ::testing::TestWithParam<CtrCase> {};

// Any split of the data over calls gives the keystream of one call, and the
// counter carries over every byte (FF..FF wraps to zero).
TEST_P(SimCtr, MatchesByteWiseCounterMode)
{
    std::mt19937 rng(11);
    Bytes key = Random(16, rng);
    Bytes counter = testenv::Hex(GetParam().counter);
    // Both streams are made once, outside the loop, because the place inside a half-used block
    // must carry over from chunk to chunk.
    sim::CtrStream ctr(key, counter);
    testhost::Keystream ref(key, counter);
    for (std::size_t n : GetParam().chunks) {
        Bytes data = Random(n, rng);
        Bytes a = data, b = data;
        ctr.Apply(a.data(), a.size());
        ref.Apply(b.data(), b.size());
        ASSERT_EQ(a, b) << "chunk of " << n;
    }
}

// In the second case 5 + 11 bytes use up the block at ..FF, and the next 16 need ..0100. In the
// third, 3 + 40 bytes leave 5 of the third block; the empty chunk must keep them for the 7 that
// follow. The fourth carries past the low 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Counters, SimCtr,
    ::testing::Values(CtrCase{"00000000000000000000000000000000", {16, 16}},
                      CtrCase{"000000000000000000000000000000FF", {5, 11, 16, 1}},
                      CtrCase{"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", {3, 40, 0, 7}},
                      CtrCase{"00000000000000000000000FFFFFFFFF", {4, 2049, 4, 32}},
                      CtrCase{"0123456789ABCDEF0123456789ABCDEF", {1, 1, 1, 13, 100}}));

// Computed with Python's hashlib: 10,000 chained SHA-512 digests of the
// UTF-8 password; K1 = bytes 0-15, K2 = bytes 32-47 of the last.
TEST(SimCrypto, HashPasswordKnownAnswers)
{
    struct {
        const char* password;
        const char* k1;
        const char* k2;
    } cases[] = {
        {"", "11BE7C4D5D4996410891F551D9FE0009", "5CB4D7D51CF03FBF687266BD7E29E794"},
        {"12345678", "09CE59AE6534D3B0BD5446DD3299CCD7", "FBB71509335E70DEE61C4E0CFCA44C39"},
        {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", "15B5012655716498CEF292F48FB033AE",
         "7CB19277D84E3AE7340D49FD84030AB7"},
    };
    for (const auto& c : cases) {
        sim::PasswordKeys k = sim::HashPassword(c.password);
        EXPECT_EQ(sim::ToHex(k.k1), c.k1) << c.password;
        EXPECT_EQ(sim::ToHex(k.k2), c.k2) << c.password;
    }
}

TEST(SimCrypto, EcdhAgreesAndSignaturesVerify)
{
    sim::EcKey a = sim::EcKey::Generate();
    // Rebuilt from the scalar alone, so the agreement below also shows that FromPrivate derives
    // the matching public point.
    sim::EcKey b = sim::EcKey::FromPrivate(sim::EcKey::Generate().PrivateScalar());
    auto ab = a.SharedX(b.PublicXY());
    auto ba = b.SharedX(a.PublicXY());
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);

    auto digest = sim::Sha256(Bytes{1, 2, 3});
    Bytes sig = a.SignDigest(digest);
    EXPECT_TRUE(sim::VerifyDigest(a.PublicXY(), digest, sig));
    EXPECT_FALSE(sim::VerifyDigest(b.PublicXY(), digest, sig));
    // Changed only after both checks above, so b's key was refused on an intact signature.
    sig[10] ^= 1;
    EXPECT_FALSE(sim::VerifyDigest(a.PublicXY(), digest, sig));
}

TEST(SimCrypto, PointsOffTheCurveAreRefused)
{
    sim::EcKey a = sim::EcKey::Generate();
    Bytes good = sim::EcKey::Generate().PublicXY();
    ASSERT_TRUE(sim::OnCurve(good));
    Bytes p = sim::CurvePrime();
    Bytes offCurve = good;
    // One x has at most two y values, y and p - y, so a flipped bit practically never lands on the
    // curve again.
    offCurve[63] ^= 1;
    Bytes xIsP = good;
    // Coordinates run from 0 to p - 1, which makes p the smallest value out of range.
    std::copy(p.begin(), p.end(), xIsP.begin());
    Bytes yIsP = good;
    std::copy(p.begin(), p.end(), yIsP.begin() + 32);
    Bytes zero(64, 0);
    for (const Bytes& bad : {offCurve, xIsP, yIsP, zero}) {
        EXPECT_FALSE(sim::OnCurve(bad));
        // SharedX has to refuse the point itself, with an empty result instead of a secret.
        EXPECT_FALSE(a.SharedX(bad));
    }
}

}  // namespace
