#pragma once

// The device side of authentication, with OpenSSL: P-256 key pairs, raw
// ECDSA signatures, ECDH, and device certificates. The token tests, the
// end-to-end tests and the benchmarks use it.

#include "tests/support/Bytes.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tt {

using testenv::Bytes;

// SHA-256 of first, then second.
Bytes Sha256Of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {});

class EcKey {
public:
    static EcKey Generate();
    // Throws std::runtime_error when the file cannot be read or holds no private key.
    static EcKey FromPemFile(const std::string& path);
    // A public key from x then y (32 bytes each); OpenSSL checks the point.
    static EcKey FromPublicXY(std::span<const std::uint8_t> xy);
    EcKey(EcKey&& other) noexcept;
    EcKey& operator=(EcKey&& other) noexcept;
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;
    ~EcKey();

    EVP_PKEY* Get() const { return key_; }
    // x then y, 32 bytes each.
    Bytes PublicXY() const;
    // r then s over the digest bytes as they stand (no hashing; any length).
    Bytes SignDigest(const Bytes& digest) const;
    // The x coordinate (32 bytes) of this key times the peer's point.
    Bytes SharedX(const EcKey& peer) const;
    Bytes SharedX(const Bytes& peerXY) const;

private:
    explicit EcKey(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_ = nullptr;
};

// 140 bytes; signed by issuer, or with a signature of zeros when none is given.
Bytes Certificate(std::uint32_t serial, std::uint32_t type, std::uint32_t issuer, const Bytes& devicePublic,
                  const EcKey* issuerKey);

// The simulation issuer key of the build tree, when it is the one the library trusts.
const EcKey* TrustedIssuer();

} // namespace tt
