// The key's side of a login, computed with OpenSSL before anything is timed:
// for each prepared login the random bytes the host will draw, what its
// frames must carry and the key's answers, MACed as the key MACs them.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

// Throws std::runtime_error naming the call when ok is false.
void Check(bool ok, const char* what);
Bytes RandomBytes(std::size_t n);
Bytes Sha256Of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second = {});
// The 10,000-round SHA-512 chain of a password: the text once, then the digest.
Bytes PasswordDigest(std::string_view password);
// CBC-MAC from a zero value over the zero-padded message, 6 bytes.
Bytes Mac6(const Bytes& key, std::span<const std::uint8_t> message);

// A P-256 key of OpenSSL's.
class EcKey {
public:
    static EcKey Generate();
    static EcKey FromPemFile(const std::string& path);
    // A public key from x then y (32 bytes each); the point is checked.
    static EcKey FromPublicXY(std::span<const std::uint8_t> xy);
    EcKey(EcKey&& other) noexcept;
    EcKey& operator=(EcKey&& other) noexcept;
    EcKey(const EcKey&) = delete;
    EcKey& operator=(const EcKey&) = delete;
    ~EcKey();

    EVP_PKEY* Get() const { return key_; }
    Bytes PublicXY() const;
    // r then s over a 32-byte digest.
    Bytes SignDigest(const Bytes& digest) const;
    // The x coordinate (32 bytes) of this key times the peer's point.
    Bytes SharedX(const EcKey& peer) const;

private:
    explicit EcKey(EVP_PKEY* key) : key_(key) {}
    EVP_PKEY* key_ = nullptr;
};

// A raw r | s signature in the DER form OpenSSL verifies.
Bytes DerSignature(std::span<const std::uint8_t> rs);

struct PreparedLogin {
    // What the host draws: 33 bytes for its scalar, then the 16-byte challenge.
    Bytes Random;
    // The data of command 240 (challenge, host point) and of the login
    // (K1 under K2), as the host must send them.
    Bytes AuthRequest;
    Bytes LoginBlock;
    // The key's whole answer frames, by opcode: 32, 240, 160, the login, 36.
    std::map<std::uint8_t, Bytes> Answers;
    // The key's answer to 240 alone: point, signature, certificate.
    Bytes AuthAnswer;
};

class LoginDevice {
public:
    static constexpr std::uint8_t OpenSession = 32;
    static constexpr std::uint8_t CloseSession = 36;
    static constexpr std::uint8_t UserLogin = 38;
    static constexpr std::uint8_t SetOpTime = 160;
    static constexpr std::uint8_t AuthDevice = 240;
    static constexpr std::uint8_t GetInfo = 16;

    // The issuer's private key signs the device certificate; it must be the
    // one whose public half the token library trusts.
    LoginDevice(const std::string& issuerPem, std::uint32_t serial, std::string_view password);

    // One login on a fresh device session.
    PreparedLogin Prepare() const;
    // The answer to the information request under the default key.
    Bytes InfoAnswer() const;
    const Bytes& IssuerPublicXY() const { return issuerXY_; }

private:
    std::uint32_t serial_;
    EcKey deviceKey_;
    Bytes issuerXY_;
    Bytes certificate_;
    Bytes defaultKey_;
    Bytes k1_, k2_;
};

} // namespace bench
