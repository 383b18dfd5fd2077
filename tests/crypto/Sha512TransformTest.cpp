// Each form of the SHA-512 compression forced in turn: the published
// digests and the padding boundaries through a plain digest built on it, and
// the state and the whole schedule against the other form on random blocks.

#include "crypto/Sha512.h"
#include "crypto/Sha512Transform.h"

#include "TestSupport.h"
#include "tests/support/Skip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test::Bytes;

namespace {

// transform may be called only when available is true; otherwise the CPU could meet instructions
// it does not have.
struct Form {
    std::string name;
    sha512::Transform transform;
    bool available;
};

std::vector<Form> Forms()
{
    std::vector<Form> forms = {{"portable", sha512::Portable, true}};
#if defined(__x86_64__)
    // Listed even when the CPU cannot run it, so that MissingForms can name it in the skip
    // message.
    forms.push_back({"avx2", sha512::Avx2, sha512::Avx2Available()});
#endif
    return forms;
}

// The forms this CPU cannot run, by name: a test over every form runs the
// others, then says which it could not.
std::string MissingForms()
{
    std::string names;
    for (const auto& form : Forms())
        if (!form.available)
            names += (names.empty() ? "" : ", ") + form.name;
    return names;
}

// FIPS 180-4 SHA-512 on the given compression: the message, 0x80, zeros and
// the 128-bit length in bits.
Bytes DigestWith(sha512::Transform transform, const Bytes& message)
{
    Bytes padded = message;
    padded.push_back(0x80);
    // Leaves 16 bytes of the last block for the length. A 111-byte message reaches 112 with the
    // 0x80 alone and fits one block; a 112-byte one stands at 113 and is filled up to 240, giving
    // two blocks.
    while (padded.size() % 128 != 112)
        padded.push_back(0);
    const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
    // The upper half of the 128-bit length is zero because bits holds 64 bits; the loop below
    // appends the lower half, highest byte first.
    padded.insert(padded.end(), 8, 0);
    for (int i = 7; i >= 0; --i)
        padded.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));

    std::array<std::uint64_t, 8> h = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
    };
    // One schedule array serves all blocks, so a form must not depend on finding it zeroed; h
    // carries the chaining value from block to block.
    std::array<std::uint64_t, 80> w{};
    for (std::size_t at = 0; at < padded.size(); at += 128)
        transform(w, h, std::span<const std::uint8_t, 128>(padded.data() + at, 128));
    Bytes out(64);
    Sha512::QuadWordToBigEndian(out, 0, h, 8);
    return out;
}

} // namespace

TEST(Sha512Transform, EachFormGivesThePublishedDigests)
{
    const auto records = test::ReadVecFile("fips180-4-sha512.vec");
    // An empty or shortened file would otherwise let the loop below pass with little or nothing
    // checked.
    ASSERT_EQ(records.size(), 3u);
    test::RandomBytes rng(1804);
    for (const auto& form : Forms()) {
        SCOPED_TRACE(form.name);
        if (!form.available)
            continue;
        for (const auto& r : records) {
            SCOPED_TRACE(r.name);
            // A record gives its message either as plain characters under Text or as hex under
            // Message.
            const Bytes message = r.Has("Text") ? test::Ascii(r["Text"]) : test::Hex(r["Message"]);
            EXPECT_EQ(test::ToHex(DigestWith(form.transform, message)), r["Digest"]);
        }
        // 111 and 112 lie on either side of the point where padding needs another block; 127 to
        // 129 and 255 to 256 surround whole blocks.
        for (std::size_t length : {0, 111, 112, 127, 128, 129, 255, 256, 1000}) {
            SCOPED_TRACE(length);
            const Bytes message = rng.Next(length);
            EXPECT_EQ(DigestWith(form.transform, message), test::OpenSslDigest("SHA512", message));
        }
    }
    if (const std::string missing = MissingForms(); !missing.empty())
        ORVANTA_SKIP("this CPU lacks the instructions of the " + missing + " form");
}

TEST(Sha512Transform, EachFormLeavesTheScheduleOfTheExpansion)
{
    test::RandomBytes rng(80);
    for (const auto& form : Forms()) {
        SCOPED_TRACE(form.name);
        if (!form.available)
            continue;
        for (int i = 0; i < 20; ++i) {
            const Bytes block = rng.Next(128);
            std::array<std::uint64_t, 80> w{}, expanded{};
            // The schedule depends on the block alone, so a zero chaining value is enough here.
            std::array<std::uint64_t, 8> h{};
            form.transform(w, h, std::span<const std::uint8_t, 128>(block.data(), 128));
            // Fills words 0 to 15 from the block; SHA512Expand then derives words 16 to 79, and
            // the comparison covers all 80.
            Sha512::QuadWordFromBigEndian(expanded, 16, block);
            Sha512::SHA512Expand(expanded);
            ASSERT_EQ(w, expanded);
        }
    }
    if (const std::string missing = MissingForms(); !missing.empty())
        ORVANTA_SKIP("this CPU lacks the instructions of the " + missing + " form");
}

#if defined(__x86_64__)
// Any chaining value, not only those of a digest.
TEST(Sha512Transform, VectorFormAgreesWithThePortableOneOnRandomStates)
{
    if (!sha512::Avx2Available())
        ORVANTA_SKIP("this CPU lacks AVX2 or BMI2");
    test::RandomBytes rng(512);
    for (int i = 0; i < 200; ++i) {
        const Bytes block = rng.Next(128);
        const std::span<const std::uint8_t, 128> b(block.data(), 128);
        std::array<std::uint64_t, 8> h{}, expected{};
        Sha512::QuadWordFromBigEndian(h, 8, rng.Next(64));
        // Copied before either call, because each form updates its chaining value in place and
        // both must start from the same one.
        expected = h;
        std::array<std::uint64_t, 80> w{}, portableW{};
        sha512::Avx2(w, h, b);
        sha512::Portable(portableW, expected, b);
        ASSERT_EQ(h, expected);
    }
}
#endif

TEST(Sha512Transform, TheDigestUsesTheVectorFormWhereTheCpuHasIt)
{
#if defined(__x86_64__)
    // Compares function pointers, so it checks which form is chosen and not what that form
    // computes.
    EXPECT_EQ(sha512::Best(), sha512::Avx2Available() ? sha512::Avx2 : sha512::Portable);
#else
    EXPECT_EQ(sha512::Best(), sha512::Portable);
#endif
}
