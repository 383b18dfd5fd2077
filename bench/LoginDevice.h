// The key's side of a login, computed with OpenSSL before anything is timed:
// for each prepared login the random bytes the host will draw, what its
// frames must carry and the key's answers, MACed as the key MACs them. The
// keys, signatures, ECDH and the certificate are the token tests' (tt::).
#pragma once

#include "BenchSupport.h"
#include "DeviceCrypto.h"
#include "FakeKey.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace bench {

// The 10,000-round SHA-512 chain of a password: the text once, then the digest.
Bytes PasswordDigest(std::string_view password);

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
    tt::EcKey deviceKey_;
    Bytes issuerXY_;
    Bytes certificate_;
    Bytes defaultKey_;
    Bytes k1_, k2_;
};

} // namespace bench
