#include "crypto/AesSw.h"

#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using test::Bytes;
using test::Hex;
using test::ToHex;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// The output has the input's size, so the input must be a multiple of 16 bytes or the cipher
// throws.
Bytes Encrypt(AesSw& aes, const Bytes& in)
{
    Bytes out(in.size());
    aes.Encrypt(in, 0, out, 0, static_cast<std::int32_t>(in.size()));
    return out;
}

AesSw Keyed(const Bytes& key)
{
    AesSw aes;
    aes.SetKey(key, 0, static_cast<std::int32_t>(key.size()));
    return aes;
}

} // namespace

TEST(AesSw, Fips197AppendixC)
{
    const auto records = test::ReadVecFile("fips197-appendix-c.vec");
    // Without the count, an empty vector file would pass with nothing checked.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        AesSw aes = Keyed(Hex(r["Key"]));
        EXPECT_EQ(ToHex(Encrypt(aes, Hex(r["Plaintext"]))), r["Ciphertext"]);
    }
}

TEST(AesSw, KeyInsideLongerArrayReadsOnlyItsWindow)
{
    // Bytes around the window differ between the two arrays; only the
    // window may count.
    const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes block = Hex("00112233445566778899aabbccddeeff");
    for (std::int32_t length : {16, 24, 32}) {
        SCOPED_TRACE(length);
        // Each array is 7 filler bytes, the key, then 9 filler bytes; for a 16-byte key that makes
        // 32. A read one byte too early or too late would meet 00 in one array and FF in the
        // other.
        Bytes a(7, 0x00), b(7, 0xFF);
        a.insert(a.end(), key.begin(), key.begin() + length);
        b.insert(b.end(), key.begin(), key.begin() + length);
        a.insert(a.end(), 9, 0x00);
        b.insert(b.end(), 9, 0xFF);
        AesSw wa, wb;
        wa.SetKey(a, 7, length);
        wb.SetKey(b, 7, length);
        // The reference key fills its array exactly, so it has no surroundings to pick up.
        AesSw alone = Keyed(Bytes(key.begin(), key.begin() + length));
        EXPECT_EQ(Encrypt(wa, block), Encrypt(alone, block));
        EXPECT_EQ(Encrypt(wb, block), Encrypt(alone, block));
    }
}

TEST(AesSw, BlockSizeIs16WithAndWithoutKey)
{
    // The size can be asked for before a key is set and does not change with one.
    AesSw aes;
    EXPECT_EQ(aes.GetBlockSize(), 16);
    aes.SetKey(Bytes(16, 1), 0, 16);
    EXPECT_EQ(aes.GetBlockSize(), 16);
}

TEST(AesSw, LengthsAndLayout)
{
    AesSw aes = Keyed(Hex("2b7e151628aed2a6abf7158809cf4f3c"));
    const Bytes b1 = Hex("6bc1bee22e409f96e93d7e117393172a");
    const Bytes b2 = Hex("ae2d8a571e03ac9c9eb76fac45af8e51");
    // The two blocks are encrypted separately, so any chaining between blocks in the cipher under
    // test would show up as a difference.
    const Bytes e1 = test::OpenSslEncrypt("ECB", Hex("2b7e151628aed2a6abf7158809cf4f3c"), {}, b1);
    const Bytes e2 = test::OpenSslEncrypt("ECB", Hex("2b7e151628aed2a6abf7158809cf4f3c"), {}, b2);

    // Length 0 writes nothing.
    Bytes untouched(16, 0xA5);
    aes.Encrypt(b1, 0, untouched, 0, 0);
    EXPECT_EQ(untouched, Bytes(16, 0xA5));

    // 32 bytes are two independent blocks; equal halves stay equal.
    Bytes two = b1;
    two.insert(two.end(), b2.begin(), b2.end());
    Bytes expected = e1;
    expected.insert(expected.end(), e2.begin(), e2.end());
    EXPECT_EQ(Encrypt(aes, two), expected);
    Bytes same = b1;
    same.insert(same.end(), b1.begin(), b1.end());
    Bytes sameOut = Encrypt(aes, same);
    EXPECT_EQ(Bytes(sameOut.begin(), sameOut.begin() + 16), Bytes(sameOut.begin() + 16, sameOut.end()));

    // In place, also at a non-zero offset, equals a separate output.
    Bytes buffer(3, 0x77);
    buffer.insert(buffer.end(), b1.begin(), b1.end());
    // Offset 3 puts the block off any 16-byte boundary of the array, and the filler in front must
    // survive.
    aes.Encrypt(buffer, 3, buffer, 3, 16);
    EXPECT_EQ(Bytes(buffer.begin() + 3, buffer.end()), e1);
    EXPECT_EQ(buffer[0], 0x77);
}

TEST(AesSw, WithoutAKeyNothingIsEncrypted)
{
    AesSw aes;
    Bytes block(16, 0x5A);
    EXPECT_THROW(aes.Encrypt(block, 0, block, 0, 16), std::logic_error);
    EXPECT_EQ(block, Bytes(16, 0x5A));
    aes.Encrypt(block, 0, block, 0, 0);
}

TEST(AesSw, LengthNotMultipleOf16IsRefusedBeforeArraysAreLookedAt)
{
    AesSw aes = Keyed(Bytes(16, 0));
    for (std::int32_t length : {15, 17, 1, -1}) {
        SCOPED_TRACE(length);
        // Both spans are empty, so a bounds check made first would raise another exception. The
        // exact message proves that the length is judged before the arrays.
        EXPECT_THAT([&] { aes.Encrypt({}, 0, {}, 0, length); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Length not multiple to block size")));
    }
}

TEST(AesSw, SetKeyErrors)
{
    // One refused SetKey call: an array of arrayLength bytes, or a null span when absent is set,
    // with the window to read from it.
    struct Case {
        const char* name;
        std::size_t arrayLength;
        bool absent;
        std::int32_t offset;
        std::int32_t length;
        const char* message;
    };
    // The window is checked before the key length. 24 bytes from 20 do not fit and give "Invalid
    // key", though 24 is a valid key size; 20 bytes from 20 fit and fail on the size instead. The
    // last case fits exactly, as 8 + 8 = 16.
    const Case cases[] = {
        {"absent array", 0, true, 0, 16, "Invalid key"},
        {"16 bytes at offset 1 of 16", 16, false, 1, 16, "Invalid key"},
        {"24 bytes from a 20-byte array", 20, false, 0, 24, "Invalid key"},
        {"20-byte key", 20, false, 0, 20, "Unsupported key length: only 128/192/256 are allowed"},
        {"empty key", 16, false, 0, 0, "Unsupported key length: only 128/192/256 are allowed"},
        {"8-byte key", 16, false, 8, 8, "Unsupported key length: only 128/192/256 are allowed"},
    };
    // The 128-bit key and plaintext of FIPS-197 appendix C, whose ciphertext is the constant
    // expected below.
    const Bytes goodKey = Hex("000102030405060708090a0b0c0d0e0f");
    const Bytes block = Hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A newly keyed cipher for each case, so that a schedule damaged by one refusal cannot
        // affect the next.
        AesSw aes = Keyed(goodKey);
        Bytes array(c.arrayLength, 0x42);
        std::span<const std::uint8_t> key = c.absent ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(array);
        EXPECT_THAT([&] { aes.SetKey(key, c.offset, c.length); },
                    ThrowsMessage<std::invalid_argument>(StrEq(c.message)));
        // The schedule in force is kept.
        EXPECT_EQ(ToHex(Encrypt(aes, block)), "69c4e0d86a7b0430d8cdb78070b4c55a");
    }
}

TEST(AesSw, ShortBuffersRaiseRangeErrorAfterEarlierBlocks)
{
    AesSw aes = Keyed(Bytes(16, 9));
    const Bytes in(48, 1);
    Bytes out(40, 0);
    // Blocks one and two fill 32 of the 40 output bytes. The third would need 48, so the call
    // throws there and the last 8 bytes stay zero.
    EXPECT_THROW(aes.Encrypt(in, 0, out, 0, 48), std::out_of_range);
    // The three input blocks are alike, so one reference block serves for both written ones.
    const Bytes first = test::OpenSslEncrypt("ECB", Bytes(16, 9), {}, Bytes(16, 1));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), first);
    EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 32), first);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0));

    Bytes room(16);
    // From offset 40 only 8 input bytes are left of the 16 needed.
    EXPECT_THROW(aes.Encrypt(in, 40, room, 0, 16), std::out_of_range);
    EXPECT_THROW(aes.Encrypt(in, -1, room, 0, 16), std::out_of_range);
}

TEST(AesSw, MatchesOpenSslOnRandomKeysAndBlocks)
{
    test::RandomBytes rng(0xAE5);
    for (int i = 0; i < 300; ++i) {
        // Draws of 0, 1 and 2 give keys of 16, 24 and 32 bytes. The data is drawn in whole blocks,
        // at least one.
        const std::size_t keyLength = 16 + 8 * rng.Below(3);
        const Bytes key = rng.Next(keyLength);
        const Bytes data = rng.Next(16 * (1 + rng.Below(4)));
        SCOPED_TRACE(ToHex(key) + " / " + ToHex(data));
        AesSw aes = Keyed(key);
        EXPECT_EQ(Encrypt(aes, data), test::OpenSslEncrypt("ECB", key, {}, data));
    }
}

namespace {

// GF(2^8) product by shift and add, with the AES polynomial.
unsigned SlowMul(unsigned a, unsigned b)
{
    unsigned r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1)
            r ^= a;
        // Doubles a in the field. When bit 7 is set the shift overflows a byte and 0x11B brings it
        // back: 0x80 becomes 0x100, then 0x1B. For example, 0x57 times 0x13 adds 0x57, 0xAE and
        // 0x07 to give 0xFE.
        a = (a << 1) ^ ((a & 0x80) ? 0x11B : 0);
    }
    return r;
}

} // namespace

TEST(AesSw, TablesAgreeWithTheFieldArithmetic)
{
    // Every entry against an inverse found by search at run time, the way the
    // tables are defined, not the way they are built.
    for (unsigned v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        // Zero has no inverse and keeps 0, which is what the S-box definition asks for. Every
        // other v has exactly one match.
        unsigned inv = 0;
        for (unsigned c = 1; c < 256 && v != 0; ++c)
            if (SlowMul(v, c) == 1)
                inv = c;
        unsigned s = 0x63;
        // Adds the inverse and its four left rotations to 0x63. For v = 0x53 the inverse is 0xCA,
        // the rotations are 0x95, 0x2B, 0x56 and 0xAC, and the sum is 0xED.
        for (unsigned x = inv, k = 0; k < 5; ++k, x = ((x << 1) | (x >> 7)) & 0xFF)
            s ^= x;
        ASSERT_EQ(AesSw::SBox[v], s);
        // One MixColumns column with the doubled value in the lowest byte. For s = 0x63 the
        // doubled value is 0xC6 and the tripled one 0xA5, so the word is 0xA56363C6.
        const std::uint32_t t = SlowMul(s, 2) | s << 8 | s << 16 | SlowMul(s, 3) << 24;
        ASSERT_EQ(AesSw::T0[v], t);
    }
    // Round constants are successive doublings in the field: after 0x80 comes 0x1B, not 0x100.
    unsigned rc = 1;
    for (std::size_t i = 0; i < AesSw::Rcon.size(); ++i, rc = SlowMul(rc, 2))
        ASSERT_EQ(AesSw::Rcon[i], rc) << i;
    // FIPS-197's own examples of the S-box.
    EXPECT_EQ(AesSw::SBox[0x00], 0x63);
    EXPECT_EQ(AesSw::SBox[0x53], 0xED);
}
