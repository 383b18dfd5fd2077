#pragma once

#include "crypto/IBlockCipher.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace aes_tables {

constexpr std::uint8_t XTime(std::uint8_t v)
{
    return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1B : 0x00));
}

// The multiplicative inverse in GF(2^8) through logarithms to the base 3, a
// generator of the field's 255 non-zero elements; 0 for 0. One pass over the
// powers of 3 builds both tables, so every compiler evaluates it well within
// its constant-evaluation limits.
constexpr std::array<std::uint8_t, 256> MakeInverses()
{
    std::array<std::uint8_t, 255> power{};
    std::array<std::uint8_t, 256> log{};
    std::uint8_t p = 1;
    for (int i = 0; i < 255; ++i) {
        power[static_cast<std::size_t>(i)] = p;
        log[p] = static_cast<std::uint8_t>(i);
        p = static_cast<std::uint8_t>(p ^ XTime(p));  // times 3
    }
    std::array<std::uint8_t, 256> inv{};
    for (int v = 1; v < 256; ++v)
        inv[static_cast<std::size_t>(v)] = power[static_cast<std::size_t>((255 - log[static_cast<std::size_t>(v)]) % 255)];
    return inv;
}

constexpr std::array<std::uint8_t, 256> MakeSBox()
{
    const std::array<std::uint8_t, 256> inverse = MakeInverses();
    std::array<std::uint8_t, 256> s{};
    for (std::size_t v = 0; v < 256; ++v) {
        // The affine map of the inverse.
        std::uint8_t x = inverse[v];
        std::uint8_t out = 0x63;
        for (int k = 0; k < 5; ++k) {
            out ^= x;
            x = static_cast<std::uint8_t>((x << 1) | (x >> 7));
        }
        s[v] = out;
    }
    return s;
}

constexpr std::array<std::uint8_t, 30> MakeRcon()
{
    std::array<std::uint8_t, 30> r{};
    std::uint8_t c = 0x01;
    for (auto& e : r) {
        e = c;
        c = XTime(c);
    }
    return r;
}

constexpr std::array<std::uint32_t, 256> MakeT0(const std::array<std::uint8_t, 256>& sbox)
{
    std::array<std::uint32_t, 256> t{};
    for (std::size_t v = 0; v < 256; ++v) {
        const std::uint8_t s = sbox[v];
        const std::uint8_t s2 = XTime(s);
        const std::uint8_t s3 = static_cast<std::uint8_t>(s2 ^ s);
        t[v] = static_cast<std::uint32_t>(s2) | (static_cast<std::uint32_t>(s) << 8) |
               (static_cast<std::uint32_t>(s) << 16) | (static_cast<std::uint32_t>(s3) << 24);
    }
    return t;
}

} // namespace aes_tables

// AES (FIPS-197) encryption with 128-, 192- and 256-bit keys; one T-table
// used with rotations. Words hold state columns little-endian (row 0 in the
// low byte). No decryption: nothing in the system needs it.
class AesSw final : public IBlockCipher {
public:
    static constexpr std::array<std::uint8_t, 256> SBox = aes_tables::MakeSBox();
    static constexpr std::array<std::uint8_t, 30> Rcon = aes_tables::MakeRcon();
    static constexpr std::array<std::uint32_t, 256> T0 = aes_tables::MakeT0(SBox);

    AesSw() = default;
    // Wipes the round keys.
    ~AesSw() override;

    // Expands the key; a failing call leaves the object as it was.
    void SetKey(std::span<const std::uint8_t> key, std::int32_t offset, std::int32_t length);

    std::int32_t GetBlockSize() const override { return 16; }

    // ECB encryption of length / 16 blocks; in place allowed.
    void Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff,
                 std::span<std::uint8_t> output, std::int32_t outOff,
                 std::int32_t length) override;

    static constexpr std::uint32_t Shift(std::uint32_t r, int n)
    {
        n &= 31;
        return n == 0 ? r : (r >> n) | (r << (32 - n));
    }

    static constexpr std::uint32_t SubWord(std::uint32_t x)
    {
        return static_cast<std::uint32_t>(SBox[x & 0xFF]) |
               (static_cast<std::uint32_t>(SBox[(x >> 8) & 0xFF]) << 8) |
               (static_cast<std::uint32_t>(SBox[(x >> 16) & 0xFF]) << 16) |
               (static_cast<std::uint32_t>(SBox[(x >> 24) & 0xFF]) << 24);
    }

private:
    void EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

    // A column word from four bytes and back, least significant first.
    static std::uint32_t LoadWord(const std::uint8_t* p)
    {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap32(v);
        return v;
    }
    static void StoreWord(std::uint32_t v, std::uint8_t* p)
    {
        if constexpr (std::endian::native == std::endian::big)
            v = __builtin_bswap32(v);
        std::memcpy(p, &v, 4);
    }

    static std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
    // New column j from the old columns j, j+1, j+2, j+3 (ShiftRows), and
    // the round key's word: the table term and the key first, then the
    // rotated ones in pairs, so the four loads meet in two levels of XOR.
    // The columns come in 64-bit registers, which spares a widening move
    // per table index.
    static std::uint32_t Column(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint32_t k)
    {
        const std::uint32_t x = T0[a & 0xFF] ^ k;
        const std::uint32_t y = Rotl(T0[(b >> 8) & 0xFF], 8);
        const std::uint32_t z = Rotl(T0[(c >> 16) & 0xFF], 16);
        const std::uint32_t w = Rotl(T0[(d >> 24) & 0xFF], 24);
        return (x ^ y) ^ (z ^ w);
    }
    static std::uint32_t LastColumn(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint32_t k)
    {
        return (static_cast<std::uint32_t>(SBox[a & 0xFF]) | (static_cast<std::uint32_t>(SBox[(b >> 8) & 0xFF]) << 8) |
                (static_cast<std::uint32_t>(SBox[(c >> 16) & 0xFF]) << 16) |
                (static_cast<std::uint32_t>(SBox[(d >> 24) & 0xFF]) << 24)) ^
               k;
    }

    // Room for the longest schedule (14 rounds); Rounds says how much is used.
    std::array<std::array<std::uint32_t, 4>, 15> RoundKeys{};
    std::int32_t Rounds = 0;
};
