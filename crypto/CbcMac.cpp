/*
 * Computes a CBC-MAC incrementally: input bytes are XORed into one chaining block, which is
 * encrypted in place whenever it fills. BufferOffset carries the position inside that block from
 * one Update to the next, so a message may be split anywhere without changing the result. Final
 * encrypts a leftover partial block, copies out the leading bytes and returns the object to its
 * starting state.
 */
#include "crypto/CbcMac.h"

#include "crypto/AesSw.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <stdexcept>

CbcMac::CbcMac(std::shared_ptr<IBlockCipher> cipher, std::int32_t macSizeInBits)
{
    if (!cipher)
        throw std::invalid_argument("cipher is null");
    if (macSizeInBits % 8 != 0)
        throw std::invalid_argument("MAC size must be multiple of 8");
    if (macSizeInBits > 8 * cipher->GetBlockSize())
        throw std::invalid_argument("MAC size too large");
    // A size of -8 passes both tests above, being a multiple of 8 and below the limit, and is
    // stopped here.
    if (macSizeInBits < 0)
        throw std::invalid_argument("MAC size must not be negative");
    Cipher = std::move(cipher);
    // Borrowed from the object Cipher owns, so it is valid for as long as Cipher holds on to it.
    Aes = dynamic_cast<const AesSw*>(Cipher.get());
    MacSize = macSizeInBits / 8;
    BlockSize = Cipher->GetBlockSize();
    ChainBlock.assign(static_cast<std::size_t>(BlockSize), 0);
    Reset();
}

CbcMac::~CbcMac()
{
    Reset();
}

void CbcMac::Update(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length)
{
    if (length <= 0)
        return;
    // Counts the bytes that really lie in data. They are absorbed before the exception at the end,
    // so a call that throws has still advanced the chain.
    std::int64_t fit = 0;
    if (offset >= 0 && static_cast<std::size_t>(offset) <= data.size())
        fit = std::min<std::int64_t>(length, static_cast<std::int64_t>(data.size() - static_cast<std::size_t>(offset)));
    const std::uint8_t* p = data.data() + (fit > 0 ? offset : 0);
    std::uint8_t* chain = ChainBlock.data();
    std::int64_t done = 0;
    // Byte by byte up to n bytes in all, each block encrypted as soon as its
    // last byte arrives, the last one of a message too.
    auto absorb = [&](std::int64_t n) {
        for (; done < n; ++done) {
            chain[BufferOffset++] ^= p[done];
            if (BufferOffset == BlockSize) {
                Cipher->Encrypt(ChainBlock, 0, ChainBlock, 0, BlockSize);
                BufferOffset = 0;
            }
        }
    };
    if (Aes != nullptr) {
        // The word loop must start on a block boundary. With BufferOffset 5 and 40 bytes, 11 fill
        // the block, 16 go through the words and the last absorb takes 13.
        if (BufferOffset > 0)
            absorb(std::min<std::int64_t>(BlockSize - BufferOffset, fit));
        if (BufferOffset == 0 && fit - done >= 16) {
            std::array<std::uint32_t, 4> s;
            for (int j = 0; j < 4; ++j)
                s[static_cast<std::size_t>(j)] = AesSw::LoadWord(chain + 4 * j);
            for (; fit - done >= 16; done += 16) {
                for (int j = 0; j < 4; ++j)
                    s[static_cast<std::size_t>(j)] ^= AesSw::LoadWord(p + done + 4 * j);
                Aes->EncryptWords(s);
            }
            for (int j = 0; j < 4; ++j)
                AesSw::StoreWord(s[static_cast<std::size_t>(j)], chain + 4 * j);
        }
    }
    absorb(fit);
    if (fit < length)
        throw std::out_of_range("input buffer too short");
}

void CbcMac::Final(std::span<std::uint8_t> output, std::int32_t offset)
{
    if (static_cast<std::int64_t>(output.size()) - offset < MacSize)
        throw std::invalid_argument("Output buffer too short");
    // A negative offset only enlarges the difference tested above, so it needs its own check
    // before the chain is touched.
    if (offset < 0)
        throw std::out_of_range("output offset is negative");
    // The rest of a partial block stays as chained, which is zero padding.
    if (BufferOffset > 0)
        Cipher->Encrypt(ChainBlock, 0, ChainBlock, 0, BlockSize);
    std::copy_n(ChainBlock.begin(), MacSize, output.begin() + offset);
    Reset();
}

void CbcMac::Reset()
{
    // The destructor runs this too, where a plain fill could be dropped as a
    // dead store.
    OPENSSL_cleanse(ChainBlock.data(), ChainBlock.size());
    BufferOffset = 0;
}
