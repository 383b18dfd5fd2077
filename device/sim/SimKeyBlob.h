// The exported form of a key: sealed with AES-256-GCM under a transport key
// that every simulated key of one build derives from the build's issuer key,
// so that a key exported by one imports on another and nowhere else.
#pragma once

#include "device/sim/SimBytes.h"
#include "device/sim/SimCrypto.h"

#include <cstdint>
#include <optional>

namespace sim {

// Version byte (in the clear, authenticated), nonce, the sealed content
// (access, mechanism, parameter, size byte: 5 bytes, then the material),
// tag.
constexpr std::uint8_t kKeyBlobVersion = 1;
constexpr std::size_t kKeyBlobNonceSize = 12;
constexpr std::size_t kKeyBlobTagSize = 16;
constexpr std::size_t kKeyBlobOverhead = 1 + kKeyBlobNonceSize + 5 + kKeyBlobTagSize;
// An export answers the key's 104-byte record and the blob in at most 2048
// bytes, and an import request carries 105 bytes before it in at most 2049:
// the blob has at most 1944 bytes, which bounds what a key can hold.
constexpr std::size_t kMaxKeyBlob = 1944;
constexpr std::size_t kMaxKeyMaterial = kMaxKeyBlob - kKeyBlobOverhead;

// HKDF-SHA256 of the issuer's private scalar: 32 bytes.
Secret DeriveTransportKey(const EcKey& issuer);

struct KeyBlobContent {
    std::uint8_t access = 0;
    std::uint8_t mechanism = 0;
    std::uint16_t parameter = 0;
    std::uint8_t size = 0;
    Secret material;
};

// A fresh random nonce for every blob. Throws std::invalid_argument for
// material above kMaxKeyMaterial.
Bytes SealKeyBlob(const Secret& transportKey, const KeyBlobContent& content);
// None for a blob of another version, of a wrong length, or changed in any
// bit.
std::optional<KeyBlobContent> OpenKeyBlob(const Secret& transportKey, ByteView blob);

}  // namespace sim
