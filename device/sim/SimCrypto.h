// The simulated key's own cryptography, all of it OpenSSL's: AES-128 blocks,
// the 48-bit CBC-MAC and the CTR keystream of secure messaging, SHA-256 and
// SHA-512, and P-256 keys with ECDH and ECDSA.
#pragma once

#include "device/sim/SimBytes.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sim {

// Any failure of the library itself (not of the data it was given).
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr std::size_t kMacSize = 6;
using Mac = std::array<std::uint8_t, kMacSize>;

// AES-128 on single blocks, keyed once.
class Aes128 {
public:
    explicit Aes128(ByteView key);
    void Encrypt(const std::uint8_t* in, std::uint8_t* out);
    void Decrypt(const std::uint8_t* in, std::uint8_t* out);

private:
    CipherCtx enc_;
    CipherCtx dec_;
};

// CBC-MAC with a zero initial value over the message padded with zero bytes
// to whole blocks, cut to its first 6 bytes; the empty message gives zeros.
Mac CbcMac(Aes128& aes, ByteView message);

// CTR keystream over the whole 128-bit block as a big-endian counter. One
// object runs on across calls of any length, as the host's does.
class CtrStream {
public:
    CtrStream(ByteView key, ByteView counter);
    void Apply(std::uint8_t* data, std::size_t n);

private:
    CipherCtx ctx_;
};

std::array<std::uint8_t, 20> Sha1(ByteView data);
std::array<std::uint8_t, 32> Sha256(ByteView data);
std::array<std::uint8_t, 64> Sha512(ByteView data);

// K1 and K2 of a password: bytes 0-15 and 32-47 of the last of 10,000
// chained SHA-512 digests of its UTF-8 bytes.
struct PasswordKeys {
    Secret k1;
    Secret k2;
};
PasswordKeys HashPassword(std::string_view utf8);

void RandomBytes(std::uint8_t* out, std::size_t n);

// A P-256 key pair (or a public key alone).
class EcKey {
public:
    static EcKey Generate();
    // From the 32-byte private scalar; the public point is derived.
    static EcKey FromPrivate(ByteView d);
    // From a PEM private key file; throws CryptoError when it cannot be read
    // or is not a P-256 key.
    static EcKey FromPemFile(const std::string& path);

    // x then y, 32 bytes each, big-endian.
    Bytes PublicXY() const;
    Secret PrivateScalar() const;
    // ECDSA over a 32-byte digest: r then s, 32 bytes each.
    Bytes SignDigest(ByteView digest) const;
    // x of the shared point with the peer's point (x then y), 32 bytes with
    // zeros in front; none when the peer's point is not a valid P-256 point.
    std::optional<Secret> SharedX(ByteView peerXY) const;

private:
    explicit EcKey(Pkey k) : key_(std::move(k)) {}
    Pkey key_;
};

// A private scalar of P-256: 32 bytes, big-endian, from 1 to the group's
// order less one.
bool PrivateScalarInRange(ByteView d);

// Both coordinates below p and the curve equation holds (not the point at
// infinity, which has no such encoding).
bool OnCurve(ByteView xy);
// ECDSA P-256 verification of r then s over a 32-byte digest with a public
// key given as x then y.
bool VerifyDigest(ByteView publicXY, ByteView digest, ByteView rs);
// The prime of P-256, big-endian.
Bytes CurvePrime();

}  // namespace sim
