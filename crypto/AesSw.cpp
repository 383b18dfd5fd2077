#include "crypto/AesSw.h"

#include "crypto/Pack.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace {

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
    // block may be encrypted in place. Whole words out: a byte-built block
    // read back as words would wait on each store.
    const auto& k0 = RoundKeys[0];
    std::uint64_t c0 = LoadWord(in) ^ k0[0], c1 = LoadWord(in + 4) ^ k0[1], c2 = LoadWord(in + 8) ^ k0[2],
                  c3 = LoadWord(in + 12) ^ k0[3];
    // All four new columns come from the old ones before any is replaced.
    for (int r = 1; r < Rounds; ++r) {
        const auto& k = RoundKeys[static_cast<std::size_t>(r)];
        const std::uint64_t n0 = Column(c0, c1, c2, c3, k[0]);
        const std::uint64_t n1 = Column(c1, c2, c3, c0, k[1]);
        const std::uint64_t n2 = Column(c2, c3, c0, c1, k[2]);
        const std::uint64_t n3 = Column(c3, c0, c1, c2, k[3]);
        c0 = n0;
        c1 = n1;
        c2 = n2;
        c3 = n3;
    }
    const auto& kl = RoundKeys[static_cast<std::size_t>(Rounds)];
    StoreWord(LastColumn(c0, c1, c2, c3, kl[0]), out);
    StoreWord(LastColumn(c1, c2, c3, c0, kl[1]), out + 4);
    StoreWord(LastColumn(c2, c3, c0, c1, kl[2]), out + 8);
    StoreWord(LastColumn(c3, c0, c1, c2, kl[3]), out + 12);
}
