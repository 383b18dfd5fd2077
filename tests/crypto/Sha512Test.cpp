/*
 * Compares the incremental Sha512 object with the published examples and with OpenSSL. Digest
 * sends a message through one Update and one Final, and Reference has OpenSSL hash the same bytes.
 * Other tests drive Update themselves to split a message, use an offset or absorb an array that
 * Final then overwrites. Several keep one object for many messages, which works because Final
 * returns it to the initial state.
 */
#include "crypto/Sha512.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using test::Bytes;
using test::Hex;
using test::ToHex;

namespace {

// The object is passed in and not reset, so the result is the digest of message alone only if sha
// is new, has been reset or has just finished another digest.
Bytes Digest(Sha512& sha, const Bytes& message)
{
    sha.Update(message, 0, static_cast<std::int32_t>(message.size()));
    Bytes out(64);
    sha.Final(out, 0);
    return out;
}

Bytes Reference(const Bytes& message) { return test::OpenSslDigest("SHA512", message); }

} // namespace

TEST(Sha512, Fips180_4Examples)
{
    const auto records = test::ReadVecFile("fips180-4-sha512.vec");
    // Without the count, a file with no records would let the test pass with nothing checked.
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const Bytes message = r.Has("Text") ? test::Ascii(r["Text"]) : Hex(r["Message"]);
        Sha512 sha;
        EXPECT_EQ(ToHex(Digest(sha, message)), r["Digest"]);
    }
}

TEST(Sha512, MessagesAroundThePaddingBoundaries)
{
    // 111 bytes pad within the block, 112 spill into a second one, 128 are
    // compressed in Update and finished by a block of padding alone.
    test::RandomBytes rng(512);
    // 239 and 240 are the 111 and 112 boundary one block later: 128 + 111 and 128 + 112.
    for (std::size_t length : {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 256}) {
        SCOPED_TRACE(length);
        const Bytes message = rng.Next(length);
        Sha512 sha;
        EXPECT_EQ(Digest(sha, message), Reference(message));
    }
}

TEST(Sha512, SplittingDoesNotChangeTheDigest)
{
    // Each order adds up to the 385 bytes of the message. Among them are empty pieces, pieces that
    // end exactly on a block (127 then 1) and pieces that cross one (1 then 129).
    const std::vector<std::vector<std::int32_t>> orders = {
        {0, 1, 127, 128, 129},
        {129, 128, 127, 1, 0},
        {1, 129, 0, 127, 128},
        {128, 0, 0, 129, 1, 127},
        {127, 1, 128, 129},
    };
    test::RandomBytes rng(99);
    const Bytes message = rng.Next(0 + 1 + 127 + 128 + 129);
    const Bytes expected = Reference(message);
    for (const auto& order : orders) {
        Sha512 sha;
        std::int32_t at = 0;
        for (std::int32_t piece : order) {
            sha.Update(message, at, piece);
            at += piece;
        }
        // Guards the table: an order that did not cover the whole message would otherwise look
        // like a wrong digest.
        ASSERT_EQ(at, static_cast<std::int32_t>(message.size()));
        Bytes out(64);
        sha.Final(out, 0);
        EXPECT_EQ(out, expected);
    }
}

TEST(Sha512, FinalLeavesTheObjectReady)
{
    Sha512 sha;
    const Bytes first = Digest(sha, test::Ascii("abc"));
    EXPECT_EQ(ToHex(first).substr(0, 16), "ddaf35a193617aba");
    Bytes second(64);
    // No Update since the last Final, so the digest must be that of the empty message.
    sha.Final(second, 0);
    EXPECT_EQ(second, Reference({}));

    sha.Update(test::Ascii("abc"), 0, 2);
    // Drops the two bytes already absorbed; without it the next digest would be that of "ababc".
    sha.Reset();
    EXPECT_EQ(Digest(sha, test::Ascii("abc")), first);
}

TEST(Sha512, FinalAtOffsetWritesOnlyTheDigestBytes)
{
    Sha512 sha;
    const Bytes message = test::Ascii("abc");
    sha.Update(message, 0, 3);
    Bytes out(80, 0xCC);
    // The digest takes bytes 10 to 73, and the 0xCC filler on both sides shows a write outside
    // that range.
    sha.Final(out, 10);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), Bytes(10, 0xCC));
    EXPECT_EQ(Bytes(out.begin() + 10, out.begin() + 74), Reference(message));
    EXPECT_EQ(Bytes(out.begin() + 74, out.end()), Bytes(6, 0xCC));
}

TEST(Sha512, PasswordChainOnOneObjectAndOneArray)
{
    // The password hashing: hash the text, then the 64-byte digest again
    // and again, each digest written over the bytes just absorbed.
    const Bytes password = test::Ascii("correct horse battery staple");
    Sha512 sha;
    Bytes state(64);
    sha.Update(password, 0, static_cast<std::int32_t>(password.size()));
    sha.Final(state, 0);
    // Starts at 1 because the password itself was the first of the 10000 digests.
    for (int i = 1; i < 10000; ++i) {
        sha.Update(state, 0, 64);
        sha.Final(state, 0);
    }

    // The same chain with a new object for every round. If it differs from the first chain, some
    // state has survived a Final; the OpenSSL chain below settles which of them is right.
    Bytes fresh;
    {
        Sha512 first;
        fresh = Digest(first, password);
    }
    for (int i = 1; i < 10000; ++i) {
        Sha512 each;
        fresh = Digest(each, fresh);
    }
    EXPECT_EQ(state, fresh);

    Bytes reference = Reference(password);
    for (int i = 1; i < 10000; ++i)
        reference = Reference(reference);
    EXPECT_EQ(state, reference);
}

TEST(Sha512, CompressionFillsTheScheduleAsTheExpansionDoes)
{
    test::RandomBytes rng(80);
    const Bytes bytes = rng.Next(128);
    std::array<std::uint8_t, 128> block{};
    std::copy(bytes.begin(), bytes.end(), block.begin());

    std::array<std::uint64_t, 80> w{}, expected{};
    // An all-zero chaining value will do here, since the message schedule depends on the block
    // alone.
    std::array<std::uint64_t, 8> h{};
    Sha512::SHATransform(w, h, block);
    // Fills the first 16 of the 80 words from the block; SHA512Expand derives the other 64 from
    // them.
    Sha512::QuadWordFromBigEndian(expected, 16, block);
    Sha512::SHA512Expand(expected);
    EXPECT_EQ(w, expected);

    // From the initial value, one block of a padded message is the digest.
    Sha512 sha;
    const Bytes abc = test::Ascii("abc");
    block.fill(0);
    std::copy(abc.begin(), abc.end(), block.begin());
    // The padding of "abc" done by hand: 0x80 after the text, zeros, and the length in bits, 3 * 8
    // = 24, in the last byte.
    block[3] = 0x80;
    block[127] = 24;
    std::array<std::uint64_t, 8> state = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    // w still holds the schedule of the random block, so the transform has to overwrite it and not
    // build on it.
    Sha512::SHATransform(w, state, block);
    Bytes out(64);
    Sha512::QuadWordToBigEndian(out, 0, state, 8);
    EXPECT_EQ(out, Reference(abc));
}

TEST(Sha512, RangeErrors)
{
    Sha512 sha;
    const Bytes data(10, 1);
    // 5 + 6 ends one byte past the 10 bytes. Offset 11 is refused even with a count of 0.
    EXPECT_THROW(sha.Update(data, 5, 6), std::invalid_argument);
    EXPECT_THROW(sha.Update(data, -1, 1), std::invalid_argument);
    EXPECT_THROW(sha.Update(data, 11, 0), std::invalid_argument);
    sha.Reset();

    // A short output gets the digest bytes that fit before the error.
    sha.Update(data, 0, 10);
    Bytes shortOut(60, 0);
    EXPECT_THROW(sha.Final(shortOut, 0), std::out_of_range);
    const Bytes expected = Reference(data);
    EXPECT_EQ(shortOut, Bytes(expected.begin(), expected.begin() + 60));

    // After a Final that threw, the object is reset by hand before its next use; the test relies
    // on nothing else about its state.
    sha.Reset();
    EXPECT_EQ(Digest(sha, data), expected);
}

TEST(Sha512, MatchesOpenSslOnRandomMessages)
{
    test::RandomBytes rng(0x5A512);
    Sha512 sha; // one object for all: each Final readies it for the next
    for (int i = 0; i < 300; ++i) {
        const Bytes message = rng.Next(rng.Below(1200));
        SCOPED_TRACE(message.size());
        std::size_t at = 0;
        while (at < message.size()) {
            // The draw may be 0, which makes an empty Update and leaves at where it was; the loop
            // goes on until later pieces cover the message.
            const std::size_t piece = std::min(message.size() - at, rng.Below(300));
            sha.Update(message, static_cast<std::int32_t>(at), static_cast<std::int32_t>(piece));
            at += piece;
        }
        Bytes out(64);
        sha.Final(out, 0);
        EXPECT_EQ(out, Reference(message));
    }
}
