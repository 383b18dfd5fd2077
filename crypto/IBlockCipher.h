#pragma once

#include <cstdint>
#include <span>

// Interface of the block ciphers and of the modes that look like one.
// Byte buffers are passed as a span plus an offset; a default-constructed
// span stands for an absent array.
class IBlockCipher {
public:
    virtual ~IBlockCipher() = default;

    virtual std::int32_t GetBlockSize() const = 0;

    // Input and output may be the same buffer at the same offset.
    virtual void Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff,
                         std::span<std::uint8_t> output, std::int32_t outOff,
                         std::int32_t length) = 0;
};
