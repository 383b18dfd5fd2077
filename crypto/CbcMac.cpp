#include "crypto/CbcMac.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <stdexcept>

CbcMac::CbcMac(std::shared_ptr<IBlockCipher> cipher, std::int32_t macSizeInBits)
{
    if (!cipher)
        throw std::invalid_argument("cipher is null");
    if (macSizeInBits % 8 != 0)
        throw std::invalid_argument("MAC size must be multiple of 8");
    if (macSizeInBits > 8 * cipher->GetBlockSize())
        throw std::invalid_argument("MAC size too large");
    if (macSizeInBits < 0)
        throw std::invalid_argument("MAC size must not be negative");
    Cipher = std::move(cipher);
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
    std::int64_t fit = 0;
    if (offset >= 0 && static_cast<std::size_t>(offset) <= data.size())
        fit = std::min<std::int64_t>(length, static_cast<std::int64_t>(data.size() - static_cast<std::size_t>(offset)));
    const std::uint8_t* p = data.data() + (fit > 0 ? offset : 0);
    // Byte by byte, each block encrypted as soon as its last byte arrives,
    // the last one of a message too.
    for (std::int64_t i = 0; i < fit; ++i) {
        ChainBlock[static_cast<std::size_t>(BufferOffset++)] ^= p[i];
        if (BufferOffset == BlockSize) {
            Cipher->Encrypt(ChainBlock, 0, ChainBlock, 0, BlockSize);
            BufferOffset = 0;
        }
    }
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
