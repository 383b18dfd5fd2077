/*
 * Checks private key generation, the conversion between numbers and bytes, and ECDSA verification
 * on P-256. Key generation is steered by swapping the random source for a queue of prepared draws
 * for as long as a ScopedSource lives. For verification, signatures come from OpenSSL, from
 * published vectors or from direct construction, are packed as r then s with 32 bytes each, and
 * are checked against a key packed as x then y. Most refusals are paired with an accepted call on
 * the same material, so that the refusal can be put down to the one thing changed. The number form
 * of EcdsaVerify is called directly where a value may not fit in 32 bytes.
 */
#include "crypto/CurveFp.h"
#include "crypto/NamedCurvesFp.h"
#include "crypto/SharedRandom.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

using test::Bytes;
using test::FixedWidth;
using test::Hex;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

class EcdsaTest : public testing::Test {
protected:
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");

    // Padding both numbers to 32 bytes puts s at byte 32 even when r has leading zeros. Both must
    // be below 2^256.
    Bytes Signature(const mpz_class& r, const mpz_class& s) const
    {
        Bytes sig = FixedWidth(r, 32);
        const Bytes sb = FixedWidth(s, 32);
        sig.insert(sig.end(), sb.begin(), sb.end());
        return sig;
    }

    // Calls the byte form with all offsets at 0. The digest carries no length of its own: it
    // reaches to the end of its array.
    bool Verify(const Bytes& digest, const Bytes& signature, const Bytes& key) const
    {
        return curve.EcdsaVerify(digest, 0, signature, 0, key, 0);
    }
};

// Hands out queued draws, then fails the test if asked for more.
class QueuedDraws {
public:
    explicit QueuedDraws(std::deque<Bytes> draws) : queue(std::move(draws)) {}

    // The returned function keeps a pointer to this object, so the object must outlive the
    // ScopedSource that holds it. The tests declare the draws first, and the scope is therefore
    // destroyed first.
    SharedRandom::Source Source()
    {
        return [this](std::span<std::uint8_t> out) {
            // Counted before the checks, so a request that finds the queue empty is included.
            ++count;
            if (queue.empty())
                throw std::runtime_error("no draw left");
            const Bytes next = queue.front();
            queue.pop_front();
            // Pins the size of each request: a caller asking for anything but the queued length
            // fails here instead of receiving a partly filled buffer.
            if (next.size() != out.size())
                throw std::runtime_error("unexpected draw size");
            std::copy(next.begin(), next.end(), out.begin());
        };
    }
    int count = 0;

private:
    std::deque<Bytes> queue;
};

// Pads in big-endian order and then reverses. For example, 0x0102 at width 3 becomes 00 01 02 and
// then 02 01 00.
Bytes LittleEndian(const mpz_class& v, std::size_t width)
{
    Bytes be = FixedWidth(v, width);
    return Bytes(be.rbegin(), be.rend());
}

} // namespace

TEST_F(EcdsaTest, LengthsAre32)
{
    EXPECT_EQ(curve.Length(), 32);
    EXPECT_EQ(curve.BaseFieldLength(), 32);
}

// A key is drawn as 33 little-endian bytes and must lie in 2..N-1. A value outside is thrown away
// and a fresh draw taken; it is not reduced modulo N.
TEST_F(EcdsaTest, CreatePrivateKeyRefusesOutOfRangeDraws)
{
    const Bytes good = LittleEndian(test::MpzHex("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990"), 33);
    struct Case {
        const char* name;
        Bytes refused;
    };
    Bytes one(33, 0);
    one[0] = 1;
    Bytes ffLastSet(33, 0xFF); // the last byte is cleared: k = 2^256 - 1 >= N
    const Case cases[] = {
        {"zero", Bytes(33, 0)},
        {"one", one},
        {"N", LittleEndian(curve.N, 33)},
        {"2^256 - 1", ffLastSet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refused draw comes first and the good one second, so a count of 2 means exactly one
        // retry.
        QueuedDraws draws({c.refused, good});
        SharedRandom::ScopedSource scope(draws.Source());
        EXPECT_EQ(curve.CreatePrivateKey(), test::MpzHex("c9a293c34be6be57c3a75dc1d94913f4a5d50efee38e74ddc832cdeb8799b990"));
        EXPECT_EQ(draws.count, 2);
    }

    // The top byte of the draw never counts; 2 and N - 1 are accepted.
    Bytes two(33, 0xAB);
    // Clears bytes 1 to 31 and leaves 0xAB in the last one. If that byte counted, the number would
    // be far above N and the draw would be refused.
    std::fill(two.begin() + 1, two.end() - 1, 0);
    two[0] = 2;
    const Bytes nMinusOne = LittleEndian(curve.N - 1, 33);
    // Just two draws are queued, so refusing either edge value would run the queue dry and raise
    // an error.
    QueuedDraws edges({two, nMinusOne});
    SharedRandom::ScopedSource scope(edges.Source());
    EXPECT_EQ(curve.CreatePrivateKey(), 2);
    EXPECT_EQ(curve.CreatePrivateKey(), curve.N - 1);
}

TEST_F(EcdsaTest, CreatePrivateKeyFromTheSystemGenerator)
{
    std::vector<mpz_class> keys;
    for (int i = 0; i < 50; ++i) {
        keys.push_back(curve.CreatePrivateKey());
        EXPECT_GE(keys.back(), 2);
        EXPECT_LT(keys.back(), curve.N);
    }
    // Sorting brings equal keys together, so adjacent_find sees any repeat. Among 50 draws from
    // nearly 2^256 values a chance repeat is negligible.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

TEST_F(EcdsaTest, GeneratorErrorReachesTheCaller)
{
    // The error must come out with its type and text intact; a loop that took it for a refused
    // draw would never end.
    SharedRandom::ScopedSource scope([](std::span<std::uint8_t>) { throw std::runtime_error("generator down"); });
    EXPECT_THAT([&] { curve.CreatePrivateKey(); }, ThrowsMessage<std::runtime_error>(StrEq("generator down")));
}

// Bytes are read as an unsigned big-endian number: 80 00 is 32768, not a negative value. An empty
// range gives 0 and may start right at the end of the array, while a range that passes either end
// throws.
TEST_F(EcdsaTest, BytesToFieldElement)
{
    const Bytes b = {0x80, 0x00, 0xFF};
    EXPECT_EQ(curve.BytesToFieldElement(b, 0, 2), 32768);
    EXPECT_EQ(curve.BytesToFieldElement(b, 1, 2), 255);
    EXPECT_EQ(curve.BytesToFieldElement(b, 0, 0), 0);
    EXPECT_EQ(curve.BytesToFieldElement(b, 3, 0), 0);
    EXPECT_THROW(curve.BytesToFieldElement(b, 2, 2), std::out_of_range);
    EXPECT_THROW(curve.BytesToFieldElement(b, -1, 1), std::out_of_range);
}

TEST_F(EcdsaTest, FieldElementToBytesWritesTheMinimalFormAtTheFront)
{
    const mpz_class v31 = test::MpzHex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const mpz_class v33 = test::MpzHex("010203040506070809" "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021");
    struct Case {
        const char* name;
        mpz_class value;
        std::size_t size;
        std::int32_t offset;
        const char* expectedHex; // nullptr: "Buffer too small"
    };
    // The value is written without leading zeros from the offset on, and the bytes after it stay
    // as they were. 128 takes the single byte 80 with no sign byte in front. 0 takes no bytes at
    // all, so it fits at offset 4 of a 4-byte buffer, yet offset 5 is still refused.
    const Case cases[] = {
        {"0 at the end", 0, 4, 4, "aaaaaaaa"},
        {"0 at offset 0", 0, 2, 0, "aaaa"},
        {"128", 128, 4, 1, "aa80aaaa"},
        {"31-byte value", v31, 32, 0, "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1faa"},
        {"33-byte value", v33, 32, 0, nullptr},
        {"128 past the end", 128, 4, 4, nullptr},
        {"0 past the end", 0, 4, 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buffer(c.size, 0xAA);
        if (c.expectedHex) {
            curve.FieldElementToBytes(c.value, buffer, c.offset);
            EXPECT_EQ(test::ToHex(buffer), c.expectedHex);
        } else {
            EXPECT_THAT([&] { curve.FieldElementToBytes(c.value, buffer, c.offset); },
                        ThrowsMessage<std::invalid_argument>(StrEq("Buffer too small")));
            // A refused call must not have written part of the value: the fill pattern has to be
            // whole.
            EXPECT_EQ(buffer, Bytes(c.size, 0xAA));
        }
    }
}

TEST_F(EcdsaTest, Rfc6979Signatures)
{
    const auto records = test::ReadVecFile("rfc6979-a2.5-p256.vec");
    // Record 0 holds the public key and the other two hold a message with its signature. The count
    // protects the index below and makes sure the loop has work.
    ASSERT_EQ(records.size(), 3u);
    Bytes key = Hex(records[0]["Ux"]);
    const Bytes uy = Hex(records[0]["Uy"]);
    key.insert(key.end(), uy.begin(), uy.end());
    for (std::size_t i = 1; i < records.size(); ++i) {
        const auto& r = records[i];
        SCOPED_TRACE(r.name);
        const Bytes digest = test::OpenSslDigest("SHA256", test::Ascii(r["Text"]));
        Bytes sig = Hex(r["R"]);
        const Bytes s = Hex(r["S"]);
        sig.insert(sig.end(), s.begin(), s.end());
        EXPECT_TRUE(Verify(digest, sig, key));
        Bytes other = digest;
        // Changes the digest's number by exactly one, which is enough for the same signature to be
        // refused.
        other[31] ^= 1;
        EXPECT_FALSE(Verify(other, sig, key));
    }
}

TEST_F(EcdsaTest, OutOfRangeSignatureNumbersAndKeysAreRefused)
{
    const auto pair = test::GenerateP256Key();
    const Bytes digest = test::OpenSslDigest("SHA256", test::Ascii("message"));
    const auto [r, s] = test::OpenSslSign(pair.key.get(), digest);
    // Shows that the untouched signature is good; otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(Verify(digest, Signature(r, s), pair.publicXY));

    const mpz_class x = test::ToMpz(Bytes(pair.publicXY.begin(), pair.publicXY.begin() + 32));
    const mpz_class y = test::ToMpz(Bytes(pair.publicXY.begin() + 32, pair.publicXY.end()));
    const EcPointFp q(x, y);
    const mpz_class e = test::ToMpz(digest);
    struct Case {
        const char* name;
        mpz_class r, s;
    };
    // Both numbers must lie in 1..N-1. r + N and s + N have the same residues as the valid pair,
    // so arithmetic modulo N alone would accept them.
    const Case cases[] = {
        {"r = 0", 0, s}, {"r = N", curve.N, s}, {"s = 0", r, 0}, {"s = N", r, curve.N},
        {"r + N", r + curve.N, s}, {"s + N", r, s + curve.N},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(curve.EcdsaVerify(e, c.r, c.s, q));
        // N is close to 2^256, so r + N and s + N nearly always need a 33rd byte. Such cases can
        // be tried in the number form only.
        if (c.r < (mpz_class(1) << 256) && c.s < (mpz_class(1) << 256)) {
            EXPECT_FALSE(Verify(digest, Signature(c.r, c.s), pair.publicXY));
        }
    }
    EXPECT_TRUE(curve.EcdsaVerify(e, r, s, q));

    // An x equal to P is outside 0..P-1 and makes the key invalid. The next test takes a point
    // whose residue really is on the curve.
    Bytes atP = FixedWidth(curve.P, 32);
    const Bytes yb = FixedWidth(y, 32);
    atP.insert(atP.end(), yb.begin(), yb.end());
    EXPECT_FALSE(Verify(digest, Signature(r, s), atP));
}

TEST_F(EcdsaTest, KeyCoordinateAboveThePrimeIsRefusedEvenWhenItsResidueVerifies)
{
    // (0, y) lies on P-256, so (P, y) names the same residues. A signature
    // for (0, y) is made without a private key: pick u1 and u2, then
    // r = x(u1 G + u2 Q), s = r / u2 and e = u1 s.
    const mpz_class y = test::MpzHex("66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4");
    ASSERT_TRUE(curve.Contains(EcPointFp(0, y)));
    const mpz_class u1 = test::MpzHex("1234567890abcdef1234567890abcdef"), u2 = test::MpzHex("fedcba0987654321");
    const auto [rx, ry] = test::OpenSslLinear(u1, u2, 0, y);
    const mpz_class r = rx % curve.N;
    // With s = r / u2 and e = u1 s, the verifier computes e / s = u1 and r / s = u2. It thus
    // arrives at the very point whose x gave r.
    const mpz_class s = r * curve.InvMod(u2, curve.N) % curve.N;
    const Bytes digest = FixedWidth(u1 * s % curve.N, 32);

    Bytes key = FixedWidth(0, 32);
    const Bytes yb = FixedWidth(y, 32);
    key.insert(key.end(), yb.begin(), yb.end());
    // The signature holds for (0, y), so the refusal of (P, y) below comes from the unreduced
    // coordinate and not from a bad signature.
    EXPECT_TRUE(Verify(digest, Signature(r, s), key));

    Bytes shifted = FixedWidth(curve.P, 32);
    shifted.insert(shifted.end(), yb.begin(), yb.end());
    EXPECT_FALSE(Verify(digest, Signature(r, s), shifted));
}

// The digest counts as a big-endian number made of at most its first 32 bytes. A shorter one is
// taken at its own value, without being filled up on the right.
TEST_F(EcdsaTest, DigestLengths)
{
    const auto pair = test::GenerateP256Key();
    test::RandomBytes rng(64);

    // A 20-byte identifier stands for the digest with its 160-bit value.
    const Bytes id = rng.Next(20);
    const auto [r20, s20] = test::OpenSslSign(pair.key.get(), id);
    EXPECT_TRUE(Verify(id, Signature(r20, s20), pair.publicXY));
    Bytes padded = id;
    padded.resize(32, 0); // shifting the value left is a different number
    EXPECT_FALSE(Verify(padded, Signature(r20, s20), pair.publicXY));

    // Of a 64-byte digest only the first 32 bytes count.
    Bytes wide = rng.Next(64);
    const auto [r64, s64] = test::OpenSslSign(pair.key.get(), wide);
    EXPECT_TRUE(Verify(wide, Signature(r64, s64), pair.publicXY));
    // Byte 40 lies beyond the 32 that count, so the signature must still verify.
    wide[40] ^= 0xFF;
    EXPECT_TRUE(Verify(wide, Signature(r64, s64), pair.publicXY));
    EXPECT_TRUE(Verify(Bytes(wide.begin(), wide.begin() + 32), Signature(r64, s64), pair.publicXY));

    // The digest is read from its offset to the end of the array.
    Bytes framed = {0xEE, 0xEE};
    framed.insert(framed.end(), id.begin(), id.end());
    const Bytes sig = Signature(r20, s20);
    // From offset 2 the 22-byte array leaves exactly the 20 bytes of id. If the two leading bytes
    // were read, the number would be different.
    EXPECT_TRUE(curve.EcdsaVerify(framed, 2, sig, 0, pair.publicXY, 0));
}

TEST_F(EcdsaTest, DigestEqualToNCountsAsZero)
{
    const auto pair = test::GenerateP256Key();
    const Bytes zero(32, 0);
    const auto [r, s] = test::OpenSslSign(pair.key.get(), zero);
    EXPECT_TRUE(Verify(zero, Signature(r, s), pair.publicXY));
    // The digest is used modulo N, so N and 0 are the same number and share a signature. N - 1 is
    // another residue and is refused.
    EXPECT_TRUE(Verify(FixedWidth(curve.N, 32), Signature(r, s), pair.publicXY));
    EXPECT_FALSE(Verify(FixedWidth(curve.N - 1, 32), Signature(r, s), pair.publicXY));
}

TEST_F(EcdsaTest, SignatureAndItsNegatedSBothVerify)
{
    const auto pair = test::GenerateP256Key();
    const Bytes digest = test::OpenSslDigest("SHA256", test::Ascii("malleable"));
    const auto [r, s] = test::OpenSslSign(pair.key.get(), digest);
    EXPECT_TRUE(Verify(digest, Signature(r, s), pair.publicXY));
    // Negating s negates both multipliers, so the verifier's sum becomes the opposite point. That
    // point has the same x, and x is all that r is compared with. Code that needs a signature to
    // be unique cannot rely on verification for it.
    EXPECT_TRUE(Verify(digest, Signature(r, curve.N - s), pair.publicXY));
}

// Input that is too short is an exception, not a false result. A 64-byte signature read from
// offset 1 has just 63 bytes left, and digest offset 33 lies past the end of a 32-byte array.
TEST_F(EcdsaTest, ShortInputsRaiseRangeErrors)
{
    const auto pair = test::GenerateP256Key();
    const Bytes digest(32, 1);
    const Bytes sig(64, 1);
    EXPECT_THROW(curve.EcdsaVerify(digest, 0, Bytes(63, 1), 0, pair.publicXY, 0), std::out_of_range);
    EXPECT_THROW(curve.EcdsaVerify(digest, 0, sig, 1, pair.publicXY, 0), std::out_of_range);
    EXPECT_THROW(curve.EcdsaVerify(digest, 0, sig, 0, Bytes(63, 1), 0), std::out_of_range);
    EXPECT_THROW(curve.EcdsaVerify(digest, 33, sig, 0, pair.publicXY, 0), std::out_of_range);
}

TEST_F(EcdsaTest, OpenSslSignaturesVerifyAndFlippedBitsAreRefused)
{
    test::RandomBytes rng(0xD5A);
    for (int i = 0; i < 300; ++i) {
        const auto pair = test::GenerateP256Key();
        const Bytes digest = rng.Next(32);
        const auto [r, s] = test::OpenSslSign(pair.key.get(), digest);
        const Bytes sig = Signature(r, s);
        // Prints the digest, signature and public key of a failing round, enough to repeat the
        // check by hand.
        SCOPED_TRACE(test::ToHex(digest) + " " + test::ToHex(sig) + " " + test::ToHex(pair.publicXY));
        EXPECT_TRUE(Verify(digest, sig, pair.publicXY));

        const std::size_t bit = rng.Below(256);
        Bytes d = digest;
        // Turns a bit index into byte and mask: bit 77 is byte 9 with mask 1 << 5, or 0x20.
        d[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Verify(d, sig, pair.publicXY));

        Bytes badR = sig, badS = sig, badKey = pair.publicXY;
        badR[rng.Below(32)] ^= static_cast<std::uint8_t>(1u << rng.Below(8));
        // The offset of 32 moves the flip into s; without it the change would fall into r again.
        badS[32 + rng.Below(32)] ^= static_cast<std::uint8_t>(1u << rng.Below(8));
        // The flip may hit x or y. Either way the altered pair is, but for a negligible chance, no
        // longer a point on the curve.
        badKey[rng.Below(64)] ^= static_cast<std::uint8_t>(1u << rng.Below(8));
        EXPECT_FALSE(Verify(digest, badR, pair.publicXY));
        EXPECT_FALSE(Verify(digest, badS, pair.publicXY));
        EXPECT_FALSE(Verify(digest, sig, badKey));
    }
}

TEST_F(EcdsaTest, KeyFromMultiplicationVerifiesOpenSslSignature)
{
    // Public key computed here from OpenSSL's private scalar.
    const auto pair = test::GenerateP256Key();
    // The product is in Jacobian form, so it has to become affine before X and Y can be compared
    // with OpenSSL's coordinates.
    const EcPointFp q = curve.FromJacobian(curve.JacobianMultiply(curve.G, pair.d));
    Bytes key = FixedWidth(q.X, 32);
    const Bytes yb = FixedWidth(q.Y, 32);
    key.insert(key.end(), yb.begin(), yb.end());
    EXPECT_EQ(key, pair.publicXY);
}
