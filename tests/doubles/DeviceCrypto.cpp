#include "DeviceCrypto.h"

#include "token/IssuerKey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

namespace tt {
namespace {

void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL: ") + what);
}

struct PkeyCtx {
    EVP_PKEY_CTX* Ctx;
    explicit PkeyCtx(EVP_PKEY_CTX* ctx) : Ctx(ctx) { Check(ctx != nullptr, "EVP_PKEY_CTX_new"); }
    ~PkeyCtx() { EVP_PKEY_CTX_free(Ctx); }
};

} // namespace

Bytes Sha256Of(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes digest(32);
    unsigned int length = 0;
    Check(ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
              EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
              EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1,
          "SHA-256");
    return digest;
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
    Bytes encoded{0x04};
    encoded.insert(encoded.end(), xy.begin(), xy.end());
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    Check(EVP_PKEY_fromdata_init(ctx.Ctx) == 1 && EVP_PKEY_fromdata(ctx.Ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1,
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
    Check(EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length) == 1 &&
              length == 65 && encoded[0] == 0x04,
          "public key");
    return Bytes(encoded.begin() + 1, encoded.end());
}

Bytes EcKey::SignDigest(const Bytes& digest) const
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_, nullptr));
    std::size_t length = 0;
    Check(EVP_PKEY_sign_init(ctx.Ctx) == 1 &&
              EVP_PKEY_sign(ctx.Ctx, nullptr, &length, digest.data(), digest.size()) == 1,
          "EVP_PKEY_sign");
    Bytes der(length);
    Check(EVP_PKEY_sign(ctx.Ctx, der.data(), &length, digest.data(), digest.size()) == 1, "EVP_PKEY_sign");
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
    Check(EVP_PKEY_derive_init(ctx.Ctx) == 1 && EVP_PKEY_derive_set_peer(ctx.Ctx, peer.key_) == 1 &&
              EVP_PKEY_derive(ctx.Ctx, x.data(), &length) == 1 && length == 32,
          "EVP_PKEY_derive");
    return x;
}

Bytes EcKey::SharedX(const Bytes& peerXY) const
{
    return SharedX(FromPublicXY(peerXY));
}

Bytes Certificate(std::uint32_t serial, std::uint32_t type, std::uint32_t issuer, const Bytes& devicePublic,
                  const EcKey* issuerKey)
{
    Bytes cert;
    for (std::uint32_t v : {serial, type, issuer})
        for (int i = 0; i < 4; ++i)
            cert.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    cert.insert(cert.end(), devicePublic.begin(), devicePublic.end());
    const Bytes signature = issuerKey ? issuerKey->SignDigest(Sha256Of(cert)) : Bytes(64, 0);
    cert.insert(cert.end(), signature.begin(), signature.end());
    return cert;
}

const EcKey* TrustedIssuer()
{
    static const std::unique_ptr<EcKey> issuer = []() -> std::unique_ptr<EcKey> {
        const std::string path = ORVANTA_TEST_ISSUER_PEM;
        if (path.empty())
            return nullptr;
        try {
            auto key = std::make_unique<EcKey>(EcKey::FromPemFile(path));
            const auto& trusted = IssuerKey();
            if (key->PublicXY() != Bytes(trusted.begin(), trusted.end()))
                return nullptr;
            return key;
        } catch (const std::exception&) {
            return nullptr;
        }
    }();
    return issuer.get();
}

} // namespace tt
