/*
 * Compares CbcMac with results that OpenSSL computes independently: chained ECB blocks for the
 * smallest cases, and the last block of AES-CBC for the rest. Mac feeds a whole message through
 * Update and Final, and Reference builds the expected value for the same bytes. Other tests cut a
 * message into pieces, reuse one object for several messages, or make a call fail and then go on,
 * so the state kept between calls is tested too.
 */
#include "crypto/CbcMac.h"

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

const Bytes Key = Hex("000102030405060708090a0b0c0d0e0f");

// Takes the output size from the object itself. As Final leaves the MAC empty, tests may call this
// repeatedly on one object.
Bytes Mac(CbcMac& mac, const Bytes& message)
{
    mac.Update(message, 0, static_cast<std::int32_t>(message.size()));
    Bytes out(static_cast<std::size_t>(mac.GetMacSize()));
    mac.Final(out, 0);
    return out;
}

// AES-CBC with a zero IV over the zero-padded message; the last block, cut.
Bytes Reference(const Bytes& key, Bytes message, std::size_t macBytes)
{
    // Without this branch the padded message would stay empty and cbc.end() - 16 would point
    // before the buffer.
    if (message.empty())
        return Bytes(macBytes, 0);
    // Rounds up to whole blocks: 18 bytes become 32, while 16 stay 16 and gain no extra block.
    message.resize((message.size() + 15) / 16 * 16, 0);
    const Bytes cbc = test::OpenSslEncrypt("CBC", key, Bytes(16, 0), message);
    return Bytes(cbc.end() - 16, cbc.end() - 16 + static_cast<std::ptrdiff_t>(macBytes));
}

} // namespace

TEST(CbcMac, EmptyMessageIsZeroWithoutEncryption)
{
    auto spy = std::make_shared<CountingCipher>(Key);
    CbcMac mac(spy, 48);
    EXPECT_EQ(Mac(mac, {}), Bytes(6, 0));
    EXPECT_TRUE(spy->inputs.empty());
}

TEST(CbcMac, OneBlockAndOneBlockPlusAByte)
{
    const Bytes block = Hex("00112233445566778899aabbccddeeff");
    const Bytes e = test::OpenSslEncrypt("ECB", Key, {}, block);

    auto spy = std::make_shared<CountingCipher>(Key);
    CbcMac mac(spy, 48);
    EXPECT_EQ(Mac(mac, block), Bytes(e.begin(), e.begin() + 6));
    EXPECT_EQ(spy->inputs.size(), 1u); // a whole last block gets no further block

    // The second block is 0x5A followed by zeros, so XORing it into the first ciphertext block
    // changes byte 0 alone.
    Bytes chained = e;
    chained[0] ^= 0x5A;
    const Bytes e2 = test::OpenSslEncrypt("ECB", Key, {}, chained);
    Bytes plusOne = block;
    plusOne.push_back(0x5A);
    EXPECT_EQ(Mac(mac, plusOne), Bytes(e2.begin(), e2.begin() + 6));
}

TEST(CbcMac, ZeroPaddingIsImplicit)
{
    CbcMac mac(Aes(Key), 48);
    const Bytes ten = Hex("0102030405060708090a");
    Bytes padded = ten;
    padded.resize(16, 0);
    EXPECT_EQ(Mac(mac, ten), Mac(mac, padded));
}

TEST(CbcMac, FinalIntoTooSmallBufferKeepsTheMessage)
{
    const Bytes message = Hex("000102030405060708090a0b0c0d0e0f1011");
    CbcMac mac(Aes(Key), 48);
    mac.Update(message, 0, 10);

    Bytes small(6, 0xEE);
    // Offset 1 leaves 5 bytes for a 6-byte MAC.
    EXPECT_THAT([&] { mac.Final(small, 1); }, ThrowsMessage<std::invalid_argument>(StrEq("Output buffer too short")));
    EXPECT_EQ(small, Bytes(6, 0xEE));

    // These 8 bytes complete the 18-byte message across the block boundary at 16, which matches
    // the reference only if the failed Final kept the first 10.
    mac.Update(message, 10, 8);
    Bytes room(8, 0xEE);
    mac.Final(room, 2);
    EXPECT_EQ(Bytes(room.begin() + 2, room.end()), Reference(Key, message, 6));
    EXPECT_EQ(room[0], 0xEE);
    EXPECT_EQ(room[1], 0xEE);
}

TEST(CbcMac, FinalEmptiesTheMac)
{
    test::RandomBytes rng(3);
    const Bytes m1 = rng.Next(37), m2 = rng.Next(16);
    CbcMac reused(Aes(Key), 48);
    const Bytes r1 = Mac(reused, m1);
    const Bytes r2 = Mac(reused, m2);
    CbcMac fresh1(Aes(Key), 48), fresh2(Aes(Key), 48);
    EXPECT_EQ(r1, Mac(fresh1, m1));
    EXPECT_EQ(r2, Mac(fresh2, m2));

    // Reset drops a message in progress.
    reused.Update(m1, 0, 5);
    // Without the reset, the 5 pending bytes would run in front of m2 and change its MAC.
    reused.Reset();
    EXPECT_EQ(Mac(reused, m2), r2);
}

TEST(CbcMac, MacSizes)
{
    struct Case {
        std::int32_t bits;
        const char* error;
    };
    // 129 is both too large and not a multiple of 8; the expected text fixes that the multiple is
    // checked first.
    const Case cases[] = {
        {0, nullptr}, {8, nullptr}, {48, nullptr}, {128, nullptr},
        {136, "MAC size too large"}, {44, "MAC size must be multiple of 8"}, {129, "MAC size must be multiple of 8"},
    };
    // 17 bytes, so every accepted size is cut from the second, zero-padded block.
    const Bytes message = Hex("6bc1bee22e409f96e93d7e117393172aae");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        if (c.error) {
            EXPECT_THAT([&] { CbcMac(Aes(Key), c.bits); }, ThrowsMessage<std::invalid_argument>(StrEq(c.error)));
            continue;
        }
        CbcMac mac(Aes(Key), c.bits);
        EXPECT_EQ(mac.GetMacSize(), c.bits / 8);
        EXPECT_EQ(Mac(mac, message), Reference(Key, message, static_cast<std::size_t>(c.bits / 8)));
    }
}

TEST(CbcMac, ShortInputRaisesRangeError)
{
    CbcMac mac(Aes(Key), 48);
    const Bytes data(10, 1);
    EXPECT_THROW(mac.Update(data, 4, 7), std::out_of_range);
    EXPECT_THROW(mac.Update(data, -1, 2), std::out_of_range);
}

TEST(CbcMac, MatchesOpenSslCbcOverZeroPaddedMessages)
{
    test::RandomBytes rng(0x3AC);
    for (int i = 0; i < 300; ++i) {
        const Bytes key = rng.Next(16 + 8 * rng.Below(3));
        const Bytes message = rng.Next(rng.Below(2100));
        const std::size_t macBytes = i % 5 == 0 ? 16 : 6;
        SCOPED_TRACE(ToHex(key) + " / " + std::to_string(message.size()));
        CbcMac mac(Aes(key), static_cast<std::int32_t>(macBytes * 8));
        std::size_t at = 0;
        while (at < message.size()) {
            // Pieces run from 0 to 69 bytes, so empty updates and pieces spanning several blocks
            // both occur.
            const std::size_t piece = std::min(message.size() - at, rng.Below(70));
            mac.Update(message, static_cast<std::int32_t>(at), static_cast<std::int32_t>(piece));
            at += piece;
        }
        Bytes out(macBytes);
        mac.Final(out, 0);
        EXPECT_EQ(out, Reference(key, message, macBytes));
    }
}
