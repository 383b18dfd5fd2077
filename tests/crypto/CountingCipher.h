/*
 * Passes encryption on to an AesSw and keeps a copy of each input, so that mode tests can see
 * which blocks were encrypted and when.
 */
#pragma once

#include "crypto/AesSw.h"
#include "crypto/IBlockCipher.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// An AES cipher that records the blocks the modes hand it.
class CountingCipher final : public IBlockCipher {
public:
    explicit CountingCipher(std::span<const std::uint8_t> key) { aes.SetKey(key, 0, static_cast<std::int32_t>(key.size())); }

    std::int32_t GetBlockSize() const override { return aes.GetBlockSize(); }

    void Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff, std::span<std::uint8_t> output,
                 std::int32_t outOff, std::int32_t length) override
    {
        // Copied first, because encrypting in place would overwrite it. One call adds one entry
        // whatever its length, and the window must lie inside input.
        inputs.emplace_back(input.begin() + inOff, input.begin() + inOff + length);
        aes.Encrypt(input, inOff, output, outOff, length);
    }

    std::vector<std::vector<std::uint8_t>> inputs;

private:
    AesSw aes;
};
