/*
 * Hashes a byte stream with SHA-512, holding input back until a 128-byte block is full. Update
 * passes each full block through Buffer to SHATransform, which folds it into State; Final pads
 * what is left, writes State out as the digest and resets the object for the next message.
 * ByteCount serves both as the message length and, modulo the block size, as the fill position in
 * Buffer, so the two cannot drift apart.
 */
#include "crypto/Sha512.h"

#include "crypto/Sha512Transform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::array<std::uint64_t, 8> InitialHash = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

} // namespace

Sha512::Sha512() { InitializeState(); }

Sha512::~Sha512()
{
    // Buffer can hold message bytes, Schedule the words of the last block and State the running
    // hash, so all of them are wiped. A plain fill here could be dropped, as nothing reads the
    // members afterwards.
    OPENSSL_cleanse(Buffer.data(), sizeof(Buffer));
    OPENSSL_cleanse(State.data(), sizeof(State));
    OPENSSL_cleanse(Schedule.data(), sizeof(Schedule));
    OPENSSL_cleanse(&ByteCount, sizeof(ByteCount));
}

void Sha512::InitializeState()
{
    // Buffer needs no clearing for a correct hash: bytes past the fill position are overwritten by
    // Update or zeroed by Final before a transform reads them.
    ByteCount = 0;
    State = InitialHash;
}

void Sha512::Reset()
{
    InitializeState();
    // Plain fills: the object lives on, so they are not dropped as dead
    // stores (the destructor cleanses for itself). Final runs this for every
    // message of the password chain.
    Buffer.fill(0);
    Schedule.fill(0);
}

// Tops up a partly filled block, then takes whole blocks, then stores the tail. With 100 bytes
// waiting and 200 arriving, 28 complete the first block, 128 make the second and 44 stay in
// Buffer.
void Sha512::Update(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length)
{
    // Unsigned, so that a count spoiled by a refused call still indexes
    // inside the buffer.
    auto r = static_cast<std::size_t>(static_cast<std::uint64_t>(ByteCount) % BlockBytes);
    ByteCount += length;
    // The offset is tested before the subtraction, which therefore cannot wrap; adding offset and
    // length instead could overflow.
    if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) > data.size() ||
        data.size() - static_cast<std::size_t>(offset) < static_cast<std::size_t>(length))
        throw std::invalid_argument("input range outside the buffer");

    const std::uint8_t* p = data.data() + offset;
    auto n = static_cast<std::size_t>(length);
    // Input too short to complete the block skips both this step and the loop, and is appended at
    // r below.
    if (r > 0 && r + n >= BlockBytes) {
        const std::size_t fill = BlockBytes - r;
        std::memcpy(Buffer.data() + r, p, fill);
        SHATransform(Schedule, State, Buffer);
        p += fill;
        n -= fill;
        r = 0;
    }
    while (n >= BlockBytes) {
        std::memcpy(Buffer.data(), p, BlockBytes);
        SHATransform(Schedule, State, Buffer);
        p += BlockBytes;
        n -= BlockBytes;
    }
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (n > 0)
        std::memcpy(Buffer.data() + r, p, n);
}

void Sha512::Final(std::span<std::uint8_t> output, std::int32_t offset)
{
    // The padding goes straight into the buffer: 0x80, zeros, and the length
    // in bits big-endian in the last 8 bytes (the 8 before them, the upper
    // half of the length field, zero), over one block or, from 112 waiting
    // bytes on, two.
    const auto r = static_cast<std::size_t>(static_cast<std::uint64_t>(ByteCount) % BlockBytes);
    // Taken before the next line adds the padding to ByteCount, as the length field covers the
    // message alone.
    const std::uint64_t bits = static_cast<std::uint64_t>(ByteCount) << 3;
    // Rounds the count up to whole blocks: r = 3 adds 125, r = 120 adds 8 + 128.
    ByteCount += static_cast<std::int64_t>(BlockBytes - r + (r >= BlockBytes - 16 ? BlockBytes : 0));
    // r is at most 127, so there is room for this byte. For a three-byte message it lands at index
    // 3, and the length, 24 bits, puts 0x18 in the last byte.
    Buffer[r] = 0x80;
    std::fill(Buffer.begin() + static_cast<std::ptrdiff_t>(r) + 1, Buffer.end(), 0);
    // From 112 on, the 0x80 byte already lies in the 16-byte length field, so this block goes out
    // without a length and a zeroed one follows to carry it.
    if (r >= BlockBytes - 16) {
        SHATransform(Schedule, State, Buffer);
        Buffer.fill(0);
    }
    for (std::size_t i = 0; i < 8; ++i)
        Buffer[BlockBytes - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    SHATransform(Schedule, State, Buffer);

    // Throws if the output is too short, and Reset is then not reached.
    QuadWordToBigEndian(output, offset, State, 8);
    Reset();
}

// Loads count words, most significant byte first. The byte size is divided by 8 in the check,
// rather than count multiplied, so that the comparison cannot overflow.
void Sha512::QuadWordFromBigEndian(std::span<std::uint64_t> words, std::int32_t count,
                                   std::span<const std::uint8_t> bytes)
{
    if (count < 0 || words.size() < static_cast<std::size_t>(count) ||
        bytes.size() / 8 < static_cast<std::size_t>(count))
        throw std::out_of_range("word count outside the buffers");
    const std::uint8_t* p = bytes.data();
    for (std::int32_t i = 0; i < count; ++i, p += 8) {
        words[static_cast<std::size_t>(i)] =
            (static_cast<std::uint64_t>(p[0]) << 56) | (static_cast<std::uint64_t>(p[1]) << 48) |
            (static_cast<std::uint64_t>(p[2]) << 40) | (static_cast<std::uint64_t>(p[3]) << 32) |
            (static_cast<std::uint64_t>(p[4]) << 24) | (static_cast<std::uint64_t>(p[5]) << 16) |
            (static_cast<std::uint64_t>(p[6]) << 8) | static_cast<std::uint64_t>(p[7]);
    }
}

void Sha512::QuadWordToBigEndian(std::span<std::uint8_t> output, std::int32_t offset,
                                 std::span<const std::uint64_t> words, std::int32_t count)
{
    if (count < 0 || words.size() < static_cast<std::size_t>(count))
        throw std::out_of_range("word count outside the buffer");
    // Settles the whole range at once, so the usual case needs no check per byte.
    const bool fits = offset >= 0 && static_cast<std::size_t>(offset) <= output.size() &&
                      output.size() - static_cast<std::size_t>(offset) >= 8 * static_cast<std::size_t>(count);
    if (fits) {
        std::uint8_t* p = output.data() + offset;
        for (std::int32_t i = 0; i < count; ++i, p += 8) {
            const std::uint64_t w = words[static_cast<std::size_t>(i)];
            for (int b = 0; b < 8; ++b)
                p[b] = static_cast<std::uint8_t>(w >> (56 - 8 * b));
        }
        return;
    }
    // Byte by byte, so that a short output holds the bytes that fit.
    for (std::int32_t i = 0; i < count; ++i) {
        const std::uint64_t w = words[static_cast<std::size_t>(i)];
        for (int b = 0; b < 8; ++b) {
            // Computed signed, so a negative offset is caught at the first byte with nothing
            // written. With 20 bytes of room from offset 0, two words and half of the third are
            // stored before the throw.
            const std::int64_t at = static_cast<std::int64_t>(offset) + 8 * i + b;
            if (at < 0 || static_cast<std::uint64_t>(at) >= output.size())
                throw std::out_of_range("output buffer too short");
            output[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(w >> (56 - 8 * b));
        }
    }
}

// Needs w[0] to w[15] loaded. The order must ascend, because w[t - 2] is itself an expanded word
// from t = 18 on.
void Sha512::SHA512Expand(std::span<std::uint64_t, 80> w)
{
    for (int t = 16; t < 80; ++t)
        w[t] = sigma_1(w[t - 2]) + w[t - 7] + sigma_0(w[t - 15]) + w[t - 16];
}

void Sha512::SHATransform(std::span<std::uint64_t, 80> w, std::span<std::uint64_t, 8> h,
                          std::span<const std::uint8_t, 128> block)
{
    // Either form Best may return adds the block's result into h and leaves the full schedule in
    // w.
    sha512::Best()(w, h, block);
}
