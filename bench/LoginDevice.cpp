#include "LoginDevice.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace bench {
namespace {

struct PkeyCtx {
    explicit PkeyCtx(EVP_PKEY_CTX* ctx) : p(ctx) { Check(ctx != nullptr, "EVP_PKEY_CTX_new"); }
    ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
    PkeyCtx(const PkeyCtx&) = delete;
    PkeyCtx& operator=(const PkeyCtx&) = delete;
    EVP_PKEY_CTX* p;
};

struct CipherCtx {
    CipherCtx() : p(EVP_CIPHER_CTX_new()) { Check(p != nullptr, "EVP_CIPHER_CTX_new"); }
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    EVP_CIPHER_CTX* p;
};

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
    Check(EVP_CipherInit_ex(ctx.p, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.p, 0) == 1 &&
              EVP_CipherUpdate(ctx.p, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
              n == static_cast<int>(in.size()),
          "AES-128-ECB");
    return out;
}

// MAC | data | 0x90 | status, the MAC over data, trailer and status.
Bytes AnswerFrame(const Bytes& macKey, const Bytes& data, std::uint8_t status)
{
    Bytes body = data;
    body.push_back(0x90);
    body.push_back(status);
    Bytes frame = Mac6(macKey, body);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void PutLE32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n)
{
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

} // namespace

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL call failed: ") + what);
}

Bytes RandomBytes(std::size_t n)
{
    Bytes b(n);
    Check(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "RAND_bytes");
    return b;
}

Bytes Sha256Of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    Bytes digest(32);
    unsigned int n = 0;
    Check(ctx.p != nullptr && EVP_DigestInit_ex(ctx.p, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.p, first.data(), first.size()) == 1 &&
              EVP_DigestUpdate(ctx.p, second.data(), second.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.p, digest.data(), &n) == 1,
          "SHA-256");
    return digest;
}

Bytes PasswordDigest(std::string_view password)
{
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    Bytes digest(64);
    unsigned int n = 0;
    Check(ctx.p != nullptr && EVP_DigestInit_ex(ctx.p, EVP_sha512(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.p, password.data(), password.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.p, digest.data(), &n) == 1,
          "SHA-512");
    for (int i = 1; i < 10'000; ++i)
        Check(EVP_DigestInit_ex(ctx.p, EVP_sha512(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.p, digest.data(), 64) == 1 &&
                  EVP_DigestFinal_ex(ctx.p, digest.data(), &n) == 1,
              "SHA-512");
    return digest;
}

Bytes Mac6(const Bytes& key, std::span<const std::uint8_t> message)
{
    Bytes chain(16, 0);
    for (std::size_t at = 0; at < message.size(); at += 16) {
        for (std::size_t i = 0; i < 16 && at + i < message.size(); ++i)
            chain[i] ^= message[at + i];
        chain = Ecb(key, chain, true);
    }
    chain.resize(6);
    return chain;
}

EcKey EcKey::Generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Check(key != nullptr, "EVP_PKEY_Q_keygen");
    return EcKey(key);
}

EcKey EcKey::FromPemFile(const std::string& path)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio)
        throw std::runtime_error("cannot read " + path);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr)
        throw std::runtime_error(path + " holds no private key");
    return EcKey(key);
}

EcKey EcKey::FromPublicXY(std::span<const std::uint8_t> xy)
{
    std::uint8_t encoded[65];
    encoded[0] = 0x04;
    std::copy(xy.begin(), xy.begin() + 64, encoded + 1);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_fromdata_init(ctx.p) == 1 && EVP_PKEY_fromdata(ctx.p, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
          "EVP_PKEY_fromdata");
    return EcKey(key);
}

EcKey::EcKey(EcKey&& other) noexcept : key_(other.key_)
{
    other.key_ = nullptr;
}

EcKey& EcKey::operator=(EcKey&& other) noexcept
{
    std::swap(key_, other.key_);
    return *this;
}

EcKey::~EcKey()
{
    EVP_PKEY_free(key_);
}

Bytes EcKey::PublicXY() const
{
    Bytes encoded(65);
    std::size_t length = 0;
    Check(EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length) ==
                  1 &&
              length == 65 && encoded[0] == 0x04,
          "EVP_PKEY_get_octet_string_param");
    return Bytes(encoded.begin() + 1, encoded.end());
}

Bytes EcKey::SignDigest(const Bytes& digest) const
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
    std::size_t length = 0;
    Check(EVP_PKEY_sign_init(ctx.p) == 1 && EVP_PKEY_sign(ctx.p, nullptr, &length, digest.data(), digest.size()) == 1,
          "EVP_PKEY_sign");
    Bytes der(length);
    Check(EVP_PKEY_sign(ctx.p, der.data(), &length, digest.data(), digest.size()) == 1, "EVP_PKEY_sign");
    const unsigned char* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    Check(sig != nullptr, "d2i_ECDSA_SIG");
    Bytes rs(64);
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32) == 32;
    ECDSA_SIG_free(sig);
    Check(ok, "BN_bn2binpad");
    return rs;
}

Bytes EcKey::SharedX(const EcKey& peer) const
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
    Bytes x(32);
    std::size_t length = x.size();
    Check(EVP_PKEY_derive_init(ctx.p) == 1 && EVP_PKEY_derive_set_peer(ctx.p, peer.key_) == 1 &&
              EVP_PKEY_derive(ctx.p, x.data(), &length) == 1 && length == 32,
          "EVP_PKEY_derive");
    return x;
}

Bytes DerSignature(std::span<const std::uint8_t> rs)
{
    ECDSA_SIG* sig = ECDSA_SIG_new();
    Check(sig != nullptr, "ECDSA_SIG_new");
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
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
    Bytes cert;
    PutLE32(cert, serial);
    PutLE32(cert, 1);
    PutLE32(cert, 1);
    const Bytes devicePublic = deviceKey_.PublicXY();
    cert.insert(cert.end(), devicePublic.begin(), devicePublic.end());
    const Bytes signature = issuer.SignDigest(Sha256Of(cert));
    cert.insert(cert.end(), signature.begin(), signature.end());
    certificate_ = cert;

    long length = 0;
    unsigned char* key = OPENSSL_hexstr2buf(ORVANTA_DEFAULT_KEY_HEX, &length);
    Check(key != nullptr && length == 16, "OPENSSL_hexstr2buf");
    defaultKey_.assign(key, key + length);
    OPENSSL_free(key);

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
    p.Random = scalar;
    p.Random.push_back(0);
    p.Random.insert(p.Random.end(), challenge.begin(), challenge.end());

    Point q(EC_POINT_new(group.p));
    Num x(BN_new()), y(BN_new());
    Check(EC_POINT_mul(group.p, q.p, d.p, nullptr, nullptr, nullptr) == 1 &&
              EC_POINT_get_affine_coordinates(group.p, q.p, x.p, y.p, nullptr) == 1,
          "EC_POINT_mul");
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
    std::size_t lead = 0;
    while (lead < shared.size() && shared[lead] == 0)
        ++lead;
    Bytes minimal(32, 0);
    std::copy(shared.begin() + static_cast<std::ptrdiff_t>(lead), shared.end(), minimal.begin());
    const Bytes sessionKey = Slice(Sha256Of(minimal), 0, 16);

    // The login: K1 under K2 goes in; M decrypted under K1 comes back, and M
    // gives the keys of the logged-in session.
    p.LoginBlock = Ecb(k2_, k1_, true);
    const Bytes m = RandomBytes(32);
    const Bytes material = Ecb(k1_, m, false);
    const Bytes loginKey = Slice(m, 0, 16);

    p.Answers[OpenSession] = AnswerFrame(defaultKey_, {0x34, 0x12}, 0);
    p.Answers[AuthDevice] = AnswerFrame(defaultKey_, p.AuthAnswer, 0);
    p.Answers[SetOpTime] = AnswerFrame(sessionKey, {}, 0);
    p.Answers[UserLogin] = AnswerFrame(sessionKey, material, 0);
    p.Answers[CloseSession] = AnswerFrame(loginKey, {}, 0);
    return p;
}

Bytes LoginDevice::InfoAnswer() const
{
    Bytes info;
    PutLE32(info, serial_);
    PutLE32(info, 2000);
    info.resize(32, 0);
    info[8] = 8;   // firmware major
    info[9] = 64;  // memory size
    info[10] = 10; // wrong logins allowed
    info[12] = 4;  // device sessions
    return AnswerFrame(defaultKey_, info, 0);
}

} // namespace bench
