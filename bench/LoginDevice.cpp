/*
 * Computes the key's half of a login ahead of time. The constructor fixes what belongs to the
 * device: its key pair, its certificate and the two keys cut from the password digest. Prepare()
 * then draws fresh random values and derives from them one login whose request data and answer
 * frames fit together, so parts of two prepared logins must not be mixed. It changes no member,
 * and one device can therefore supply many logins. OpenSSL results are tested through Check.
 */
#include "LoginDevice.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>

namespace bench {

using tt::EcKey;
using tt::Sha256Of;

namespace {

struct CipherCtx {
    CipherCtx() : p(EVP_CIPHER_CTX_new()) { Check(p != nullptr, "EVP_CIPHER_CTX_new"); }
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* p;
};

// The free function is part of the type, so the wrapper holds nothing but the pointer. Copying is
// deleted because two owners would free the same object twice.
template <class T, void (*Free)(T*)>
struct Owned {
    explicit Owned(T* value) : p(value) {}
    ~Owned() { Free(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* p;
};
using Num = Owned<BIGNUM, BN_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;

// AES-128-ECB over whole blocks, either way.
Bytes Ecb(const Bytes& key, const Bytes& in, bool encrypt)
{
    CipherCtx ctx;
    Bytes out(in.size());
    int n = 0;
    // Padding is off so that the update call alone yields every block: with it on, decrypting 32
    // bytes would hold back the last 16. The length test rejects a partial block, as 20 bytes in
    // would give only 16 out.
    Check(EVP_CipherInit_ex(ctx.p, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.p, 0) == 1 &&
              EVP_CipherUpdate(ctx.p, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              n == static_cast<int>(in.size()),
          "AES-128-ECB");
    return out;
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

} // namespace

Bytes PasswordDigest(std::string_view password)
{
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    Bytes digest(64);
    unsigned int n = 0;
    Check(ctx.p != nullptr && EVP_DigestInit_ex(ctx.p, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.p, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.p, digest.data(), &n) == 1,
          "SHA-512");
    // Starts at 1 because the password's own hash is the first round: 1 + 9,999 = 10,000. The
    // digest can be input and output at once, since the update has consumed it before the final
    // call overwrites it.
    for (int i = 1; i < 10'000; ++i)
        Check(EVP_DigestInit_ex(ctx.p, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.p, digest.data(), 64) == 1 &&
                  EVP_DigestFinal_ex(ctx.p, digest.data(), &n) == 1,
              "SHA-512");
    return digest;
}

// Reads 64 bytes from rs without looking at its size, so the caller must pass at least that many.
Bytes DerSignature(std::span<const std::uint8_t> rs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    Check(sig != nullptr, "ECDSA_SIG_new");
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    // On success sig owns r and s, and freeing sig frees them too. On failure they still belong to
    // this function and are freed one by one.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        Check(false, "ECDSA_SIG_set0");
    }
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    Check(n > 0, "i2d_ECDSA_SIG");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

LoginDevice::LoginDevice(const std::string& issuerPem, std::uint32_t serial, std::string_view password)
    : serial_(serial), deviceKey_(EcKey::Generate())
{
    const EcKey issuer = EcKey::FromPemFile(issuerPem);
    issuerXY_ = issuer.PublicXY();

    // serial, type (1: the electronic key), issuer 1, device key; the issuer's signature.
    certificate_ = tt::Certificate(serial, 1, 1, deviceKey_.PublicXY(), &issuer);
    defaultKey_ = tt::DefaultKeyBytes();

    // Of the 64 digest bytes, 0 to 15 become K1 and 32 to 47 become K2; the others are not used.
    const Bytes digest = PasswordDigest(password);
    k1_ = Slice(digest, 0, 16);
    k2_ = Slice(digest, 32, 16);
}

PreparedLogin LoginDevice::Prepare() const
{
    PreparedLogin p;

    // The host's scalar: 32 bytes read little-endian (a 33rd, zero, on top),
    // drawn until 1 < d < n as the host requires.
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Check(group.p != nullptr, "EC_GROUP_new_by_curve_name");
    Bytes scalar;
    Num d(BN_new());
    for (;;) {
        scalar = RandomBytes(32);
        Check(BN_lebin2bn(scalar.data(), 32, d.p) != nullptr, "BN_lebin2bn");
        if (BN_cmp(d.p, BN_value_one()) > 0 && BN_cmp(d.p, EC_GROUP_get0_order(group.p)) < 0)
            break;
    }
    const Bytes challenge = RandomBytes(16);
    // Only the accepted draw is recorded, so the scalar in Random is already in range.
    p.Random = scalar;
    p.Random.push_back(0);
    p.Random.insert(p.Random.end(), challenge.begin(), challenge.end());

    Point q(EC_POINT_new(group.p));
    Num x(BN_new()), y(BN_new());
    Check(EC_POINT_mul(group.p, q.p, d.p, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group.p, q.p, x.p, y.p, nullptr) == 1,
          "EC_POINT_mul");
    // Each coordinate is padded to 32 bytes, so a short x keeps its leading zeros and y still
    // begins at offset 32.
    Bytes hostXY(64);
    Check(BN_bn2binpad(x.p, hostXY.data(), 32) == 32 && BN_bn2binpad(y.p, hostXY.data() + 32, 32) == 32,
          "BN_bn2binpad");
    p.AuthRequest = challenge;
    p.AuthRequest.insert(p.AuthRequest.end(), hostXY.begin(), hostXY.end());

    // The key's answer to 240: its ephemeral point, its signature over
    // challenge and point, its certificate.
    const EcKey ephemeral = EcKey::Generate();
    const Bytes point = ephemeral.PublicXY();
    const Bytes signature = deviceKey_.SignDigest(Sha256Of(challenge, point));
    p.AuthAnswer = point;
    p.AuthAnswer.insert(p.AuthAnswer.end(), signature.begin(), signature.end());
    p.AuthAnswer.insert(p.AuthAnswer.end(), certificate_.begin(), certificate_.end());

    // The session key: SHA-256 of the shared x in its minimal form at the
    // front of 32 zero bytes.
    const Bytes shared = ephemeral.SharedX(EcKey::FromPublicXY(hostXY));
    // If the shared x is 00 00 A1 and 29 more bytes, lead is 2: the 30 bytes from A1 move to the
    // front and two zeros end the block. All 32 bytes are hashed.
    std::size_t lead = 0;
    while (lead < shared.size() && shared[lead] == 0)
        ++lead;
    Bytes minimal(32, 0);
    std::copy(shared.begin() + static_cast<std::ptrdiff_t>(lead), shared.end(), minimal.begin());
    const Bytes sessionKey = Slice(Sha256Of(minimal), 0, 16);

    // The login: K1 under K2 goes in; M decrypted under K1 comes back, and M
    // gives the keys of the logged-in session.
    p.LoginBlock = Ecb(k2_, k1_, true);
    // M is drawn first and the answer derived from it, so encrypting the answer under K1 gives M
    // back.
    const Bytes m = RandomBytes(32);
    const Bytes material = Ecb(k1_, m, false);
    const Bytes loginKey = Slice(m, 0, 16);

    // The MAC key follows the login's progress. The login's own answer still uses the session key,
    // because the next key can only be derived from that answer's data.
    p.Answers[OpenSession] = tt::Answer(defaultKey_, {0x34, 0x12}, 0);
    p.Answers[AuthDevice] = tt::Answer(defaultKey_, p.AuthAnswer, 0);
    p.Answers[SetOpTime] = tt::Answer(sessionKey, {}, 0);
    p.Answers[UserLogin] = tt::Answer(sessionKey, material, 0);
    p.Answers[CloseSession] = tt::Answer(loginKey, {}, 0);
    return p;
}

Bytes LoginDevice::InfoAnswer() const
{
    tt::InfoRecord info;
    info.Serial = serial_;
    info.Model = 2000;
    return tt::Answer(defaultKey_, info.Encode(), 0);
}

} // namespace bench
