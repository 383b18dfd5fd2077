#include "crypto/AesSw.h"

#include "crypto/Pack.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline std::uint32_t LoadLE(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void StoreLE(std::uint32_t v, std::uint8_t* p)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

bool BlockFits(std::size_t size, std::int32_t off)
{
    return off >= 0 && static_cast<std::size_t>(off) <= size && size - static_cast<std::size_t>(off) >= 16;
}

} // namespace

AesSw::~AesSw()
{
    OPENSSL_cleanse(RoundKeys.data(), sizeof(RoundKeys));
    OPENSSL_cleanse(&Rounds, sizeof(Rounds));
}

void AesSw::SetKey(std::span<const std::uint8_t> key, std::int32_t offset, std::int32_t length)
{
    if (key.data() == nullptr || static_cast<std::int64_t>(offset) + length > static_cast<std::int64_t>(key.size()))
        throw std::invalid_argument("Invalid key");
    if (length != 16 && length != 24 && length != 32)
        throw std::invalid_argument("Unsupported key length: only 128/192/256 are allowed");
    if (offset < 0)
        throw std::out_of_range("key offset is negative");

    const int nk = length / 4;
    const int rounds = length / 4 + 6;
    std::array<std::uint32_t, 60> w{};
    for (int i = 0; i < nk; ++i)
        w[static_cast<std::size_t>(i)] = Pack::LE_To_UInt32(key, offset + 4 * i);

    std::uint8_t rc = 0x01;
    for (int i = nk; i < 4 * (rounds + 1); ++i) {
        std::uint32_t temp = w[static_cast<std::size_t>(i - 1)];
        if (i % nk == 0) {
            // Short keys take the constant from the table; the longer
            // schedules never need one past 0x80, so doubling is exact.
            const std::uint8_t c = nk == 4 ? Rcon[static_cast<std::size_t>(i / nk - 1)] : rc;
            rc = static_cast<std::uint8_t>(rc << 1);
            temp = SubWord(Shift(temp, 8)) ^ c;
        } else if (nk == 8 && i % 8 == 4) {
            temp = SubWord(temp);
        }
        w[static_cast<std::size_t>(i)] = w[static_cast<std::size_t>(i - nk)] ^ temp;
    }

    for (int r = 0; r <= rounds; ++r)
        for (int j = 0; j < 4; ++j)
            RoundKeys[static_cast<std::size_t>(r)][static_cast<std::size_t>(j)] = w[static_cast<std::size_t>(4 * r + j)];
    for (std::size_t r = static_cast<std::size_t>(rounds) + 1; r < RoundKeys.size(); ++r)
        RoundKeys[r] = {};
    Rounds = rounds;
    // The schedule's working copy holds the key itself.
    OPENSSL_cleanse(w.data(), sizeof(w));
}

void AesSw::Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff,
                    std::span<std::uint8_t> output, std::int32_t outOff, std::int32_t length)
{
    if ((length & 15) != 0)
        throw std::invalid_argument("Length not multiple to block size");
    if (length > 0 && Rounds == 0)
        throw std::logic_error("AesSw: no key set");
    while (length > 0) {
        if (!BlockFits(input.size(), inOff))
            throw std::out_of_range("input buffer too short");
        if (!BlockFits(output.size(), outOff))
            throw std::out_of_range("output buffer too short");
        EncryptBlock(input.data() + inOff, output.data() + outOff);
        inOff += 16;
        outOff += 16;
        length -= 16;
    }
}

void AesSw::EncryptBlock(const std::uint8_t* in, std::uint8_t* out) const
{
    // Every input byte is read before any output byte is written, so the
    // block may be encrypted in place.
    const auto& k0 = RoundKeys[0];
    std::uint32_t c0 = LoadLE(in) ^ k0[0];
    std::uint32_t c1 = LoadLE(in + 4) ^ k0[1];
    std::uint32_t c2 = LoadLE(in + 8) ^ k0[2];
    std::uint32_t c3 = LoadLE(in + 12) ^ k0[3];

    for (int r = 1; r < Rounds; ++r) {
        const auto& k = RoundKeys[static_cast<std::size_t>(r)];
        const std::uint32_t r0 = T0[c0 & 0xFF] ^ Rotl(T0[(c1 >> 8) & 0xFF], 8) ^
                                 Rotl(T0[(c2 >> 16) & 0xFF], 16) ^ Rotl(T0[c3 >> 24], 24) ^ k[0];
        const std::uint32_t r1 = T0[c1 & 0xFF] ^ Rotl(T0[(c2 >> 8) & 0xFF], 8) ^
                                 Rotl(T0[(c3 >> 16) & 0xFF], 16) ^ Rotl(T0[c0 >> 24], 24) ^ k[1];
        const std::uint32_t r2 = T0[c2 & 0xFF] ^ Rotl(T0[(c3 >> 8) & 0xFF], 8) ^
                                 Rotl(T0[(c0 >> 16) & 0xFF], 16) ^ Rotl(T0[c1 >> 24], 24) ^ k[2];
        const std::uint32_t r3 = T0[c3 & 0xFF] ^ Rotl(T0[(c0 >> 8) & 0xFF], 8) ^
                                 Rotl(T0[(c1 >> 16) & 0xFF], 16) ^ Rotl(T0[c2 >> 24], 24) ^ k[3];
        c0 = r0;
        c1 = r1;
        c2 = r2;
        c3 = r3;
    }

    const auto& kl = RoundKeys[static_cast<std::size_t>(Rounds)];
    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return static_cast<std::uint32_t>(SBox[a & 0xFF]) |
               (static_cast<std::uint32_t>(SBox[(b >> 8) & 0xFF]) << 8) |
               (static_cast<std::uint32_t>(SBox[(c >> 16) & 0xFF]) << 16) |
               (static_cast<std::uint32_t>(SBox[d >> 24]) << 24);
    };
    const std::uint32_t o0 = last(c0, c1, c2, c3) ^ kl[0];
    const std::uint32_t o1 = last(c1, c2, c3, c0) ^ kl[1];
    const std::uint32_t o2 = last(c2, c3, c0, c1) ^ kl[2];
    const std::uint32_t o3 = last(c3, c0, c1, c2) ^ kl[3];
    StoreLE(o0, out);
    StoreLE(o1, out + 4);
    StoreLE(o2, out + 8);
    StoreLE(o3, out + 12);
}
