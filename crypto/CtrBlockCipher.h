#pragma once

#include "crypto/IBlockCipher.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Counter mode over a 16-byte block cipher. The counter is one big-endian
// number over the whole block; one keystream runs on across calls, and a
// keystream block is made only when its first byte is needed. Encrypting
// and decrypting are the same operation.
class CtrBlockCipher final : public IBlockCipher {
public:
    // Raises "Invalid iv" / "Initialisation vector too small" as SetIV does.
    CtrBlockCipher(std::shared_ptr<IBlockCipher> cipher, std::span<const std::uint8_t> iv, std::int32_t ivOff);
    // Wipes the counter and the keystream block.
    ~CtrBlockCipher() override;

    // Reloads the counter from iv at ivOff and restarts the keystream.
    void SetIV(std::span<const std::uint8_t> iv, std::int32_t ivOff);

    std::int32_t GetBlockSize() const override { return 1; }

    // XORs the next length keystream bytes over input into output; in place allowed.
    void Encrypt(std::span<const std::uint8_t> input, std::int32_t inOff,
                 std::span<std::uint8_t> output, std::int32_t outOff,
                 std::int32_t length) override;

private:
    void NextKeystreamBlock();

    std::shared_ptr<IBlockCipher> Cipher;
    std::vector<std::uint8_t> KeystreamBlock;
    std::vector<std::uint8_t> Counter;
    std::int32_t BlockSize;
    std::int32_t Position = 0;
};
