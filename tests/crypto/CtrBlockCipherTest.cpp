/*
 * Checks counter mode against published vectors, OpenSSL and hand-built keystreams. Encrypting
 * zeros returns the bare keystream, which many tests compare with the ECB encryption of the
 * expected counter blocks. The cipher object carries its position from call to call, so splitting
 * a text over calls must give the same bytes as one call, and only SetIV moves it back to a block
 * start. Further tests cover the counter's carry, late creation of keystream blocks, refused
 * arguments and overlapping buffers.
 */
#include "crypto/CtrBlockCipher.h"

#include "crypto/AesSw.h"

#include "CountingCipher.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using test::Aes;
using test::Bytes;
using test::Hex;
using test::ToHex;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

const Bytes Key = Hex("2b7e151628aed2a6abf7158809cf4f3c");

// Each call continues the keystream where the last one on the same object stopped.
Bytes Apply(CtrBlockCipher& ctr, const Bytes& in)
{
    Bytes out(in.size());
    ctr.Encrypt(in, 0, out, 0, static_cast<std::int32_t>(in.size()));
    return out;
}

// For a counter block this is the keystream block that belongs to it.
Bytes Ecb(const Bytes& key, const Bytes& block) { return test::OpenSslEncrypt("ECB", key, {}, block); }

} // namespace

TEST(CtrBlockCipher, Sp800_38aVectors)
{
    const auto records = test::ReadVecFile("sp800-38a-ctr.vec");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const Bytes counter = Hex(r["Counter"]);
        const Bytes input = Hex(r["Input"]);
        CtrBlockCipher whole(Aes(Hex(r["Key"])), counter, 0);
        EXPECT_EQ(ToHex(Apply(whole, input)), r["Output"]);

        // The same keystream consumed in uneven pieces, in place.
        CtrBlockCipher pieces(Aes(Hex(r["Key"])), counter, 0);
        Bytes buffer = input;
        std::int32_t at = 0;
        // The pieces add up to 64 bytes. 5 + 11 ends on a block boundary, 16 takes a whole block,
        // 1 + 0 + 15 has an empty call inside a block, and 3 + 13 completes the last one.
        for (std::int32_t piece : {5, 11, 16, 1, 0, 15, 3, 13}) {
            pieces.Encrypt(buffer, at, buffer, at, piece);
            at += piece;
        }
        ASSERT_EQ(at, 64);
        EXPECT_EQ(ToHex(buffer), r["Output"]);
    }
}

TEST(CtrBlockCipher, CounterIncrementsAsOneBigEndianNumber)
{
    // A counter block and the one that must follow it.
    struct Case {
        const char* counter;
        const char* next;
    };
    // From the second case on: the whole counter wraps to zero, a carry moves up one byte, and a
    // carry runs through six bytes.
    const Case cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000001"},
        {"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
        {"000000000000000000000000000000ff", "00000000000000000000000000000100"},
        {"00000000000000000000ffffffffffff", "00000000000000000001000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        CtrBlockCipher ctr(Aes(Key), Hex(c.counter), 0);
        // Two blocks of zeros expose the keystream for the counter and for its successor.
        const Bytes stream = Apply(ctr, Bytes(32, 0));
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 16), Ecb(Key, Hex(c.counter)));
        EXPECT_EQ(Bytes(stream.begin() + 16, stream.end()), Ecb(Key, Hex(c.next)));
    }
}

TEST(CtrBlockCipher, KeystreamBlockMadeOnlyWhenItsFirstByteIsNeeded)
{
    auto spy = std::make_shared<CountingCipher>(Key);
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    CtrBlockCipher ctr(spy, iv, 0);
    Bytes buffer(40, 0);

    // An empty call must not make a block ahead of need.
    ctr.Encrypt(buffer, 0, buffer, 0, 0);
    EXPECT_TRUE(spy->inputs.empty());

    ctr.Encrypt(buffer, 0, buffer, 0, 5);
    ctr.Encrypt(buffer, 5, buffer, 5, 11);
    ASSERT_EQ(spy->inputs.size(), 1u); // ends on the boundary: next block not made yet
    EXPECT_EQ(spy->inputs[0], iv);

    // The 17th byte is the first to need a second block, made from the counter plus one.
    ctr.Encrypt(buffer, 16, buffer, 16, 1);
    ASSERT_EQ(spy->inputs.size(), 2u);
    EXPECT_EQ(ToHex(spy->inputs[1]), "000102030405060708090a0b0c0d0e10");

    // 5 + 11 + 1 bytes equal one call of 17.
    CtrBlockCipher fresh(Aes(Key), iv, 0);
    // The buffer began as zeros and was encrypted in place, so its first 17 bytes are the
    // keystream itself.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 17), Apply(fresh, Bytes(17, 0)));
}

TEST(CtrBlockCipher, DecryptsWithSecondObjectOfSameKeyAndIv)
{
    test::RandomBytes rng(7);
    const Bytes iv = rng.Next(16);
    const Bytes text = rng.Next(100);
    // Two objects are needed because each advances its own position. Encrypting again from the
    // same start applies the same XOR and so restores the text.
    CtrBlockCipher a(Aes(Key), iv, 0), b(Aes(Key), iv, 0);
    const Bytes cipher = Apply(a, text);
    EXPECT_NE(cipher, text);
    EXPECT_EQ(Apply(b, cipher), text);
}

TEST(CtrBlockCipher, IvWindowAndErrors)
{
    test::RandomBytes rng(8);
    const Bytes value = rng.Next(32);
    // Offset 16 is the last one that leaves a full 16-byte IV in the 32 bytes.
    CtrBlockCipher atSixteen(Aes(Key), value, 16);
    EXPECT_EQ(Apply(atSixteen, Bytes(16, 0)), Ecb(Key, Bytes(value.begin() + 16, value.end())));

    // One byte further leaves only 15; offset 40 below lies past the end altogether and gets the
    // same message.
    EXPECT_THAT([&] { CtrBlockCipher(Aes(Key), value, 17); },
                ThrowsMessage<std::invalid_argument>(StrEq("Initialisation vector too small")));
    EXPECT_THAT([&] { CtrBlockCipher(Aes(Key), value, 40); },
                ThrowsMessage<std::invalid_argument>(StrEq("Initialisation vector too small")));
    EXPECT_THAT([&] { CtrBlockCipher(Aes(Key), {}, 0); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid iv")));

    // A refused SetIV leaves the running keystream alone.
    CtrBlockCipher ctr(Aes(Key), value, 0);
    // Goes through the same calls as ctr except for the refused SetIV, so both stand 7 bytes into
    // the first block.
    CtrBlockCipher reference(Aes(Key), value, 0);
    Apply(ctr, Bytes(7, 0));
    Apply(reference, Bytes(7, 0));
    EXPECT_THROW(ctr.SetIV(Bytes(15, 0), 0), std::invalid_argument);
    // 30 bytes use the 9 left in the first block, one whole block and 5 bytes of a third, so both
    // the pending keystream and the counter are compared.
    EXPECT_EQ(Apply(ctr, Bytes(30, 0)), Apply(reference, Bytes(30, 0)));

    // SetIV restarts mid-block.
    ctr.SetIV(value, 16);
    EXPECT_EQ(Apply(ctr, Bytes(16, 0)), Ecb(Key, Bytes(value.begin() + 16, value.end())));
}

TEST(CtrBlockCipher, BlockSizeIsOne)
{
    // As a stream mode it takes text of any length, although the cipher underneath works on 16
    // bytes.
    CtrBlockCipher ctr(Aes(Key), Bytes(16, 0), 0);
    EXPECT_EQ(ctr.GetBlockSize(), 1);
}

TEST(CtrBlockCipher, ShortOutputRaisesRangeErrorAfterEarlierBytes)
{
    CtrBlockCipher ctr(Aes(Key), Bytes(16, 0), 0);
    const Bytes in(20, 0);
    Bytes out(10, 0);
    // The ten bytes that fit are written before the exception, even though they are only part of a
    // keystream block.
    EXPECT_THROW(ctr.Encrypt(in, 0, out, 0, 20), std::out_of_range);
    const Bytes stream = Ecb(Key, Bytes(16, 0));
    EXPECT_EQ(out, Bytes(stream.begin(), stream.begin() + 10));
}

TEST(CtrBlockCipher, MatchesOpenSslOnRandomStreamsSplitOverRandomCalls)
{
    test::RandomBytes rng(0xC7E);
    for (int i = 0; i < 300; ++i) {
        const Bytes key = rng.Next(16 + 8 * rng.Below(3));
        Bytes iv = rng.Next(16);
        // With a last byte of F8, for instance, eight blocks use up F8 to FF and the ninth starts
        // from an all-zero counter.
        if (i % 10 == 0) // near the wrap of the whole counter
            std::fill(iv.begin(), iv.begin() + 15, 0xFF);
        const Bytes text = rng.Next(rng.Below(300));
        SCOPED_TRACE(ToHex(key) + " / " + ToHex(iv) + " / " + std::to_string(text.size()));

        CtrBlockCipher ctr(Aes(key), iv, 0);
        Bytes out(text.size());
        std::size_t at = 0;
        while (at < text.size()) {
            // Pieces end anywhere in a block. A draw of 0 makes an empty call and does not
            // advance.
            const std::size_t piece = std::min(text.size() - at, rng.Below(40));
            ctr.Encrypt(text, static_cast<std::int32_t>(at), out, static_cast<std::int32_t>(at),
                        static_cast<std::int32_t>(piece));
            at += piece;
        }
        EXPECT_EQ(out, test::OpenSslEncrypt("CTR", key, iv, text));
    }
}

// Input and output in one array at different offsets: each byte is read
// right before its own output byte is written, in order, as a byte loop does.
TEST(CtrBlockCipher, OverlappingInputAndOutputGoByteByByteInOrder)
{
    // When output runs ahead of input, later input bytes are earlier results. With 0 -> 1, byte 1
    // becomes start[0] ^ k[0], and byte 2 then becomes start[0] ^ k[0] ^ k[1].
    const Bytes iv = Hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes keystream = test::OpenSslEncrypt("CTR", Key, iv, Bytes(64, 0));
    test::RandomBytes rng(0x0C7E);
    // 96 bytes hold the widest cases, 48 bytes at offset 48.
    const Bytes start = rng.Next(96);
    struct Case {
        std::int32_t in, out, length;
    };
    // The shifts lie within a block (1, 8, 15), at exactly one block (16), and at 48, where the
    // two ranges just touch without overlapping. Each is tried in both directions except 15.
    for (const Case c : {Case{0, 0, 48}, Case{0, 1, 48}, Case{1, 0, 48}, Case{0, 8, 48}, Case{8, 0, 48},
                         Case{0, 15, 33}, Case{0, 16, 48}, Case{16, 0, 48}, Case{0, 48, 48}, Case{48, 0, 48}}) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        Bytes expected = start;
        // The model is a plain byte loop over one array, so reads see what earlier rounds wrote.
        for (std::int32_t i = 0; i < c.length; ++i)
            expected[static_cast<std::size_t>(c.out + i)] =
                expected[static_cast<std::size_t>(c.in + i)] ^ keystream[static_cast<std::size_t>(i)];
        Bytes buffer = start;
        CtrBlockCipher ctr(Aes(Key), iv, 0);
        ctr.Encrypt(buffer, c.in, buffer, c.out, c.length);
        EXPECT_EQ(buffer, expected);
    }
}
