#include "crypto/CtrBlockCipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

CtrBlockCipher::CtrBlockCipher(std::shared_ptr<IBlockCipher> cipher, std::span<const std::uint8_t> iv,
                               std::int32_t ivOff)
    : Cipher(std::move(cipher))
{
    if (!Cipher)
        throw std::invalid_argument("cipher is null");
    BlockSize = Cipher->GetBlockSize();
    KeystreamBlock.assign(static_cast<std::size_t>(BlockSize), 0);
    Counter.assign(static_cast<std::size_t>(BlockSize), 0);
    SetIV(iv, ivOff);
}

CtrBlockCipher::~CtrBlockCipher()
{
    OPENSSL_cleanse(KeystreamBlock.data(), KeystreamBlock.size());
    OPENSSL_cleanse(Counter.data(), Counter.size());
    OPENSSL_cleanse(&Position, sizeof(Position));
}

void CtrBlockCipher::SetIV(std::span<const std::uint8_t> iv, std::int32_t ivOff)
{
    if (iv.data() == nullptr)
        throw std::invalid_argument("Invalid iv");
    if (static_cast<std::int64_t>(iv.size()) - ivOff < Cipher->GetBlockSize())
        throw std::invalid_argument("Initialisation vector too small");
    if (ivOff < 0)
        throw std::out_of_range("iv offset is negative");
    std::copy_n(iv.begin() + ivOff, BlockSize, Counter.begin());
    Position = 0;
}

void CtrBlockCipher::NextKeystreamBlock()
{
    Cipher->Encrypt(Counter, 0, KeystreamBlock, 0, BlockSize);
    for (auto i = Counter.size(); i-- > 0;) {
        if (++Counter[i] != 0)
            break;
    }
}

namespace {

// Bytes from off to the end of a buffer of the given size; 0 when off lies outside.
std::int64_t Room(std::size_t size, std::int32_t off)
{
    if (off < 0 || static_cast<std::size_t>(off) > size)
        return 0;
    return static_cast<std::int64_t>(size - static_cast<std::size_t>(off));
}

} // namespace

void CtrBlockCipher::Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff,
                             std::span<std::uint8_t> output, std::int32_t outOff, std::int32_t length)
{
    if (length <= 0)
        return;
    const std::int64_t fit = std::min<std::int64_t>({length, Room(input.size(), inOff), Room(output.size(), outOff)});
    const std::uint8_t* in = input.data() + (fit > 0 ? inOff : 0);
    std::uint8_t* out = output.data() + (fit > 0 ? outOff : 0);
    // Whole blocks go a word at a time unless input and output overlap
    // shifted, where only byte by byte in order gives what the bytes would.
    const auto inAt = reinterpret_cast<std::uintptr_t>(in), outAt = reinterpret_cast<std::uintptr_t>(out);
    const bool wordwise = inAt == outAt || inAt + static_cast<std::uint64_t>(fit) <= outAt ||
                          outAt + static_cast<std::uint64_t>(fit) <= inAt;
    std::int64_t done = 0;
    while (done < fit) {
        if (Position == 0)
            NextKeystreamBlock();
        const std::int64_t run = std::min<std::int64_t>(BlockSize - Position, fit - done);
        const std::uint8_t* ks = KeystreamBlock.data() + Position;
        if (run == 16 && wordwise) {
            for (int i = 0; i < 16; i += 8) {
                std::uint64_t d, k;
                std::memcpy(&d, in + done + i, 8);
                std::memcpy(&k, ks + i, 8);
                d ^= k;
                std::memcpy(out + done + i, &d, 8);
            }
        } else {
            for (std::int64_t i = 0; i < run; ++i)
                out[done + i] = in[done + i] ^ ks[i];
        }
        done += run;
        // Wrapping at the block size keeps the index inside the keystream
        // block whatever cipher is given (16 for AES).
        Position = static_cast<std::int32_t>((Position + run) % BlockSize);
    }
    if (fit < length) {
        // The byte that does not fit still takes its keystream block.
        if (Position == 0)
            NextKeystreamBlock();
        throw std::out_of_range("buffer too short");
    }
}
