#pragma once

// The device side of authentication, with OpenSSL: P-256 key pairs, raw
// ECDSA signatures, ECDH, and device certificates.

#include "TokenTestSupport.h"

#include <openssl/evp.h>

#include <string>

namespace tt {

Bytes Sha256Of(const Bytes& data);

class EcKey {
public:
    static EcKey Generate();
    static EcKey FromPemFile(const std::string& path);
    EcKey(EcKey&& other) noexcept;
    EcKey& operator=(EcKey&& other) noexcept;
    ~EcKey();

    // x then y, 32 bytes each.
    Bytes PublicXY() const;
    // r then s over a 32-byte digest.
    Bytes SignDigest(const Bytes& digest) const;
    // The x coordinate (32 bytes) of this key times the peer's point.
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
