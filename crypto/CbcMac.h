#pragma once

#include "crypto/IBlockCipher.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Interface of the MAC family.
class IMac {
public:
    virtual ~IMac() = default;
    virtual void Update(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length) = 0;
    virtual void Final(std::span<std::uint8_t> output, std::int32_t offset) = 0;
    virtual void Reset() = 0;
};

// CBC-MAC with an all-zero initial value and implicit zero padding of the
// last block, truncated to macSizeInBits / 8 bytes.
class CbcMac final : public IMac {
public:
    CbcMac(std::shared_ptr<IBlockCipher> cipher, std::int32_t macSizeInBits);
    // Wipes the chaining value.
    ~CbcMac() override;

    void Update(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length) override;

    // Writes the MAC at offset and empties the object; a too-short output
    // raises "Output buffer too short" and leaves the message in progress.
    void Final(std::span<std::uint8_t> output, std::int32_t offset) override;

    void Reset() override;

    std::int32_t GetMacSize() const { return MacSize; }

private:
    std::vector<std::uint8_t> ChainBlock;
    std::shared_ptr<IBlockCipher> Cipher;
    std::int32_t BufferOffset = 0;
    std::int32_t BlockSize = 0;
    std::int32_t MacSize = 0;
};
