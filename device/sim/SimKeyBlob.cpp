/*
 * Seals key material for transport and opens it again with AES-256-GCM, under a key derived from
 * the issuer's private scalar. Devices given the same issuer key derive the same transport key, so
 * one can open what another sealed. A blob is a version byte, a nonce, the encrypted five-byte
 * header with the material, and the tag. A blob that does not fit or verify yields nullopt, while
 * a failing OpenSSL call throws CryptoError.
 */
#include "device/sim/SimKeyBlob.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// These deleters free the OpenSSL objects also when CheckOk throws midway.
struct KdfFree {
    void operator()(EVP_KDF* k) const noexcept { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const noexcept { EVP_KDF_CTX_free(c); }
};

// Both strings enter the derivation, without their final zero byte; changing either gives another
// key, and existing blobs no longer open.
constexpr char kSalt[] = "orvanta-sim";
constexpr char kInfo[] = "key transport";

// OpenSSL reports success as 1; zero and negative results both count as failure.
void CheckOk(int rc, const char* what)
{
    if (rc != 1)
        throw CryptoError(std::string("OpenSSL: ") + what);
}

int Len(std::size_t n)
{
    return static_cast<int>(n);
}

}  // namespace

Secret DeriveTransportKey(const EcKey& issuer)
{
    // Must live until EVP_KDF_derive, as the parameter list only points to these bytes.
    Secret ikm = issuer.PrivateScalar();
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        throw CryptoError("OpenSSL: HKDF");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx)
        throw CryptoError("OpenSSL: HKDF context");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt), sizeof kSalt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    Secret key(32);
    CheckOk(EVP_KDF_derive(ctx.get(), key.data(), key.size(), params), "HKDF");
    return key;
}

Bytes SealKeyBlob(const Secret& transportKey, const KeyBlobContent& content)
{
    if (content.material.size() > kMaxKeyMaterial)
        throw std::invalid_argument("key material of " + std::to_string(content.material.size()) +
                                    " bytes does not fit a key blob");
    // With 32 bytes of material, plain is 5 + 32 = 37 bytes; a parameter of 0x0102 is stored as 02
    // 01.
    Secret plain = {content.access, content.mechanism, 0, 0, content.size};
    PutLe16(&plain[2], content.parameter);
    plain.insert(plain.end(), content.material.begin(), content.material.end());

    Bytes blob(1 + kKeyBlobNonceSize + plain.size() + kKeyBlobTagSize);
    blob[0] = kKeyBlobVersion;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* sealed = nonce + kKeyBlobNonceSize;
    // GCM needs a new nonce for each blob under one key, and the key here is always the same for
    // an issuer.
    RandomBytes(nonce, kKeyBlobNonceSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx)
        throw CryptoError("OpenSSL: cipher context");
    // No nonce length is set, so OpenSSL reads its GCM default of 12 bytes.
    CheckOk(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, transportKey.data(), nonce), "GCM key");
    // A null output makes the version byte additional data: sent in clear, but covered by the tag.
    CheckOk(EVP_EncryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1), "GCM version");
    CheckOk(EVP_EncryptUpdate(ctx.get(), sealed, &len, plain.data(), Len(plain.size())), "GCM seal");
    CheckOk(EVP_EncryptFinal_ex(ctx.get(), sealed + len, &len), "GCM final");
    CheckOk(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, Len(kKeyBlobTagSize), sealed + plain.size()),
            "GCM tag");
    return blob;
}

std::optional<KeyBlobContent> OpenKeyBlob(const Secret& transportKey, ByteView blob)
{
    // kKeyBlobOverhead must cover version, nonce, tag and the five header bytes, because the
    // subtraction below and the reads up to plain[4] rely on it.
    if (blob.size() < kKeyBlobOverhead || blob.size() > kMaxKeyBlob || blob[0] != kKeyBlobVersion)
        return std::nullopt;
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* sealed = nonce + kKeyBlobNonceSize;
    const std::size_t sealedSize = blob.size() - 1 - kKeyBlobNonceSize - kKeyBlobTagSize;
    // Copied because the ctrl call takes a non-const pointer.
    Bytes tag(sealed + sealedSize, sealed + sealedSize + kKeyBlobTagSize);
    Secret plain(sealedSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx)
        throw CryptoError("OpenSSL: cipher context");
    CheckOk(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, transportKey.data(), nonce), "GCM key");
    CheckOk(EVP_DecryptUpdate(ctx.get(), nullptr, &len, blob.data(), 1), "GCM version");
    // The output is unverified until the final call succeeds, so no field is read before then.
    CheckOk(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed, Len(sealedSize)), "GCM open");
    CheckOk(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, Len(kKeyBlobTagSize), tag.data()), "GCM tag");
    // A tag that does not verify: the blob is someone else's or was changed.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) != 1)
        return std::nullopt;
    KeyBlobContent c;
    c.access = plain[0];
    c.mechanism = plain[1];
    c.parameter = Le16(&plain[2]);
    c.size = plain[4];
    // Everything after the header is material; it may be empty.
    c.material.assign(plain.begin() + 5, plain.end());
    return c;
}

}  // namespace sim
