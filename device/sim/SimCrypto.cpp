/*
 * Turns OpenSSL calls into plain byte-array operations: AES-128 blocks and counter mode, a short
 * MAC, SHA digests, password hashing and P-256 keys. OpenSSL objects sit in unique_ptr owners, so
 * an exception halfway through a function releases what was already made. Library failures become
 * CryptoError and keys or counters of the wrong length std::invalid_argument, while a bad peer
 * point or signature comes back as an empty or false result. Raw points pass through PublicFromXY,
 * and so OnCurve, before SharedX or VerifyDigest uses them. BnFrom and BnTo convert between
 * numbers and fixed 32-byte big-endian fields. A CtrStream advances with each Apply, so calls must
 * follow the order of the bytes in the stream.
 */
#include "device/sim/SimCrypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Clears the number's memory before freeing it, because the same owner type also holds private
// scalars.
struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const noexcept { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const noexcept { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const noexcept { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileClose {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using Params = std::unique_ptr<OSSL_PARAM, ParamFree>;
using Sig = std::unique_ptr<ECDSA_SIG, SigFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The curve's name for parameter lists and key generation. P256() picks the same curve by its
// numeric identifier, so the two must change together.
constexpr char kCurve[] = "P-256";

// Passes a non-null pointer straight through, so a call can be checked and handed to its owner in
// one expression.
template <class T>
T Check(T v, const char* what)
{
    if (!v)
        throw CryptoError(std::string("OpenSSL: ") + what);
    return v;
}

// Only 1 counts as success: many OpenSSL calls report failure as 0 and some as a negative value,
// and both throw here.
void CheckOk(int rc, const char* what)
{
    if (rc != 1)
        throw CryptoError(std::string("OpenSSL: ") + what);
}

Group P256()
{
    return Group(Check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "P-256 group"));
}

Bn BnFrom(ByteView b)
{
    return Bn(Check(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr), "BN_bin2bn"));
}

// Writes exactly 32 bytes, padding with zeros in front: the number 1 becomes 31 zero bytes and
// then 01. A number that needs more than 32 bytes throws.
void BnTo(const BIGNUM* b, std::uint8_t* out32)
{
    if (BN_bn2binpad(b, out32, 32) != 32)
        throw CryptoError("OpenSSL: number too large");
}

CipherCtx NewCipher(const EVP_CIPHER* type, ByteView key, const std::uint8_t* iv, bool encrypt)
{
    // OpenSSL gets only a pointer to the key and reads 16 bytes from it, so the length has to be
    // checked here.
    if (key.size() != 16)
        throw std::invalid_argument("AES-128 key of " + std::to_string(key.size()) + " bytes");
    CipherCtx ctx(Check(EVP_CIPHER_CTX_new(), "EVP_CIPHER_CTX_new"));
    CheckOk(EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv, encrypt ? 1 : 0), "cipher init");
    // With padding on, decryption would hold back the last full block until a final call, so Block
    // would see a length of 0 and throw. No final call is made on these contexts.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// Handles one 16-byte block. in and out may be the same buffer, which CbcMac relies on.
void Block(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::uint8_t* out)
{
    int len = 0;
    CheckOk(EVP_CipherUpdate(ctx, out, &len, in, 16), "AES block");
    if (len != 16)
        throw CryptoError("OpenSSL: AES block length");
}

// The uncompressed encoding 04 | x | y of a point given as x then y.
Bytes Uncompressed(ByteView xy)
{
    Bytes p(65);
    p[0] = 0x04;
    std::memcpy(p.data() + 1, xy.data(), 64);
    return p;
}

// Builds an OpenSSL public key from x then y. Returns null when the point is refused, and throws
// only when the library fails at a step that does not depend on the point.
Pkey PublicFromXY(ByteView xy)
{
    // This must come before Uncompressed, which copies 64 bytes without looking at the length.
    if (xy.size() != 64 || !OnCurve(xy))
        return nullptr;
    Bytes pub = Uncompressed(xy);
    ParamBld bld(Check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    CheckOk(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0), "group param");
    // The builder keeps a pointer to these bytes and copies them only in OSSL_PARAM_BLD_to_param,
    // so pub must stay alive until then.
    CheckOk(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
            "public key param");
    Params params(Check(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param"));
    PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    CheckOk(EVP_PKEY_fromdata_init(ctx.get()), "fromdata init");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    Pkey key(raw);
    PkeyCtx check(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "check context"));
    if (EVP_PKEY_public_check(check.get()) != 1)
        return nullptr;
    return key;
}

}  // namespace

// Keeps one context per direction so that neither is keyed again between blocks. ECB carries
// nothing from one block to the next, so calls to Encrypt and Decrypt can be mixed freely.
Aes128::Aes128(ByteView key)
    : enc_(NewCipher(EVP_aes_128_ecb(), key, nullptr, true)), dec_(NewCipher(EVP_aes_128_ecb(), key, nullptr, false))
{
}

void Aes128::Encrypt(const std::uint8_t* in, std::uint8_t* out)
{
    Block(enc_.get(), in, out);
}

void Aes128::Decrypt(const std::uint8_t* in, std::uint8_t* out)
{
    Block(dec_.get(), in, out);
}

// XORs the message into the chain block byte by byte and encrypts the block in place each time 16
// bytes have gone in. For 20 bytes that is one encryption after byte 16 and a second after the
// last 4.
Mac CbcMac(Aes128& aes, ByteView message)
{
    std::array<std::uint8_t, 16> chain{};
    std::size_t used = 0;
    for (std::uint8_t b : message) {
        chain[used++] ^= b;
        if (used == 16) {
            aes.Encrypt(chain.data(), chain.data());
            used = 0;
        }
    }
    // The untouched chain bytes of a partial block stand for XOR with zero padding. A message that
    // ends on a block boundary has used at 0 and gets no extra block, and an empty one is never
    // encrypted.
    if (used > 0)
        aes.Encrypt(chain.data(), chain.data());
    Mac mac;
    std::memcpy(mac.data(), chain.data(), kMacSize);
    return mac;
}

CtrStream::CtrStream(ByteView key, ByteView counter)
{
    // The counter is passed on as a bare pointer too, and 16 bytes are read from it.
    if (counter.size() != 16)
        throw std::invalid_argument("CTR counter of " + std::to_string(counter.size()) + " bytes");
    ctx_ = NewCipher(EVP_aes_128_ctr(), key, counter.data(), true);
}

// XORs the keystream into data in place, so the same call encrypts and decrypts.
void CtrStream::Apply(std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        // The cipher call takes its length as an int, so long input goes in pieces: 10,000 bytes
        // become 4096, 4096 and 1808. The context keeps its position, so the split does not change
        // the result.
        int chunk = n > 4096 ? 4096 : static_cast<int>(n);
        int len = 0;
        CheckOk(EVP_CipherUpdate(ctx_.get(), data, &len, data, chunk), "CTR");
        if (len != chunk)
            throw CryptoError("OpenSSL: CTR length");
        data += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

std::array<std::uint8_t, 20> Sha1(ByteView data)
{
    std::array<std::uint8_t, 20> d{};
    unsigned int len = 0;
    CheckOk(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha1(), nullptr), "SHA-1");
    return d;
}

std::array<std::uint8_t, 32> Sha256(ByteView data)
{
    std::array<std::uint8_t, 32> d{};
    unsigned int len = 0;
    CheckOk(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr), "SHA-256");
    return d;
}

std::array<std::uint8_t, 64> Sha512(ByteView data)
{
    std::array<std::uint8_t, 64> d{};
    unsigned int len = 0;
    CheckOk(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha512(), nullptr), "SHA-512");
    return d;
}

PasswordKeys HashPassword(std::string_view utf8)
{
    MdCtx ctx(Check(EVP_MD_CTX_new(), "EVP_MD_CTX_new"));
    Secret d(64);
    unsigned int len = 0;
    CheckOk(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr), "SHA-512 init");
    CheckOk(EVP_DigestUpdate(ctx.get(), utf8.data(), utf8.size()), "SHA-512 update");
    CheckOk(EVP_DigestFinal_ex(ctx.get(), d.data(), &len), "SHA-512 final");
    // The digest of the password itself is the first, so starting at 1 leaves 9,999 more rounds.
    // Each round reads d completely in the update before the final call overwrites it.
    for (int i = 1; i < 10000; ++i) {
        CheckOk(EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr), "SHA-512 init");
        CheckOk(EVP_DigestUpdate(ctx.get(), d.data(), d.size()), "SHA-512 update");
        CheckOk(EVP_DigestFinal_ex(ctx.get(), d.data(), &len), "SHA-512 final");
    }
    return PasswordKeys{Secret(d.begin(), d.begin() + 16), Secret(d.begin() + 32, d.begin() + 48)};
}

void RandomBytes(std::uint8_t* out, std::size_t n)
{
    // A zero-length request returns without touching out. A generator failure throws, so the
    // caller never goes on with an unfilled buffer.
    if (n > 0)
        CheckOk(RAND_bytes(out, static_cast<int>(n)), "RAND_bytes");
}

EcKey EcKey::Generate()
{
    return EcKey(Pkey(Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kCurve), "P-256 key generation")));
}

// Any length other than 32 gives false. All zeros and the group order itself are refused, while 1
// and the order less one are accepted.
bool PrivateScalarInRange(ByteView d)
{
    if (d.size() != 32)
        return false;
    Group group = P256();
    Bn priv = BnFrom(d);
    Bn order(Check(BN_new(), "BN_new"));
    CheckOk(EC_GROUP_get_order(group.get(), order.get(), nullptr), "group order");
    return !BN_is_zero(priv.get()) && BN_cmp(priv.get(), order.get()) < 0;
}

EcKey EcKey::FromPrivate(ByteView d)
{
    if (d.size() != 32)
        throw std::invalid_argument("P-256 private key of " + std::to_string(d.size()) + " bytes");
    if (!PrivateScalarInRange(d))
        throw std::invalid_argument("P-256 private key out of range");
    Group group = P256();
    Bn priv = BnFrom(d);
    BnCtx bnctx(Check(BN_CTX_new(), "BN_CTX_new"));
    Point pub(Check(EC_POINT_new(group.get()), "EC_POINT_new"));
    // With the last point and scalar null, this computes priv times the curve's generator, which
    // is the public point.
    CheckOk(EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, bnctx.get()), "EC_POINT_mul");
    Bytes pubOct(65);
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubOct.data(), pubOct.size(),
                           bnctx.get()) != 65)
        throw CryptoError("OpenSSL: point encoding");

    ParamBld bld(Check(OSSL_PARAM_BLD_new(), "OSSL_PARAM_BLD_new"));
    CheckOk(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0), "group param");
    // The builder refers to priv and pubOct until OSSL_PARAM_BLD_to_param has run, so both must
    // outlive that call.
    CheckOk(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()), "private key param");
    CheckOk(OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubOct.data(), pubOct.size()),
            "public key param");
    Params params(Check(OSSL_PARAM_BLD_to_param(bld.get()), "OSSL_PARAM_BLD_to_param"));
    PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    CheckOk(EVP_PKEY_fromdata_init(ctx.get()), "fromdata init");
    EVP_PKEY* raw = nullptr;
    CheckOk(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), "key from private scalar");
    return EcKey(Pkey(raw));
}

EcKey EcKey::FromPemFile(const std::string& path)
{
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path.c_str(), "r"));
    if (!f)
        throw CryptoError("cannot open the issuer key " + path);
    Pkey key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    if (!key)
        throw CryptoError("cannot read the issuer key " + path);
    char group[32] = {};
    std::size_t len = 0;
    // OpenSSL may report this curve under either name, so both are accepted. A key type with no
    // group name, such as RSA, fails the query and is refused by the same test.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) != 1 ||
        (std::string(group) != "prime256v1" && std::string(group) != kCurve))
        throw CryptoError("the issuer key " + path + " is not a P-256 key");
    return EcKey(std::move(key));
}

Bytes EcKey::PublicXY() const
{
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    CheckOk(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), "public x");
    // The query allocates a new number because x starts as null. Taking ownership before y is
    // fetched keeps x from leaking if that second query throws.
    Bn bx(x);
    CheckOk(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y), "public y");
    Bn by(y);
    Bytes xy(64);
    BnTo(bx.get(), xy.data());
    BnTo(by.get(), xy.data() + 32);
    return xy;
}

// Throws CryptoError when the key holds no private part. Leading zeros are kept, so the result is
// 32 bytes even for a small scalar.
Secret EcKey::PrivateScalar() const
{
    BIGNUM* d = nullptr;
    CheckOk(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), "private key");
    Bn bd(d);
    Secret out(32);
    BnTo(bd.get(), out.data());
    return out;
}

Bytes EcKey::SignDigest(ByteView digest) const
{
    PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "sign context"));
    CheckOk(EVP_PKEY_sign_init(ctx.get()), "sign init");
    std::size_t len = 0;
    // With no output buffer this call only reports the largest possible size. The second call sets
    // len to the real size, which can be smaller, so the decoding below uses len and not
    // der.size().
    CheckOk(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), "signature size");
    Bytes der(len);
    CheckOk(EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()), "sign");
    const unsigned char* p = der.data();
    Sig sig(Check(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), "signature decoding"));
    Bytes rs(64);
    // DER integers vary in length, so r and s are rewritten as fixed 32-byte fields. Both pointers
    // still belong to sig and must not be freed separately.
    BnTo(ECDSA_SIG_get0_r(sig.get()), rs.data());
    BnTo(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32);
    return rs;
}

// Returns an empty optional when the peer's point is refused, whereas a failure of the derivation
// itself throws.
std::optional<Secret> EcKey::SharedX(ByteView peerXY) const
{
    Pkey peer = PublicFromXY(peerXY);
    if (!peer)
        return std::nullopt;
    PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), "derive context"));
    CheckOk(EVP_PKEY_derive_init(ctx.get()), "derive init");
    // The final 1 asks OpenSSL to validate the peer key as well.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1)
        return std::nullopt;
    std::size_t len = 0;
    CheckOk(EVP_PKEY_derive(ctx.get(), nullptr, &len), "derive size");
    if (len != 32)
        throw CryptoError("OpenSSL: shared secret length");
    Secret x(32);
    CheckOk(EVP_PKEY_derive(ctx.get(), x.data(), &len), "derive");
    return x;
}

bool OnCurve(ByteView xy)
{
    if (xy.size() != 64)
        return false;
    Group group = P256();
    Bn p(Check(BN_new(), "BN_new"));
    CheckOk(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), "curve parameters");
    Bn x = BnFrom(xy.subspan(0, 32));
    Bn y = BnFrom(xy.subspan(32, 32));
    // A coordinate of p or more would stand for the same field element as a smaller one: p itself
    // would act as 0. Refusing it leaves each point a single accepted encoding.
    if (BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0)
        return false;
    Point pt(Check(EC_POINT_new(group.get()), "EC_POINT_new"));
    // OpenSSL also fails this call when the coordinates do not satisfy the curve equation, so
    // failure means a refused point and does not throw.
    if (EC_POINT_set_affine_coordinates(group.get(), pt.get(), x.get(), y.get(), nullptr) != 1)
        return false;
    return EC_POINT_is_on_curve(group.get(), pt.get(), nullptr) == 1;
}

// Rebuilds the DER form that OpenSSL verifies from the raw r and s. A signature of the wrong
// length or a refused public key gives false.
bool VerifyDigest(ByteView publicXY, ByteView digest, ByteView rs)
{
    if (rs.size() != 64)
        return false;
    Pkey key = PublicFromXY(publicXY);
    if (!key)
        return false;
    Sig sig(Check(ECDSA_SIG_new(), "ECDSA_SIG_new"));
    Bn r = BnFrom(rs.subspan(0, 32));
    Bn s = BnFrom(rs.subspan(32, 32));
    CheckOk(ECDSA_SIG_set0(sig.get(), r.get(), s.get()), "ECDSA_SIG_set0");
    // On success ECDSA_SIG_set0 takes over both numbers, so they are released to avoid a double
    // free. Releasing them before the check would leak them if the call failed.
    r.release();
    s.release();
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLen <= 0)
        throw CryptoError("OpenSSL: signature encoding");
    // i2d_ECDSA_SIG allocated this buffer because der was null, so it has to go back through
    // OPENSSL_free.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* q) { OPENSSL_free(q); });
    PkeyCtx ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), "verify context"));
    CheckOk(EVP_PKEY_verify_init(ctx.get()), "verify init");
    // A mismatch gives 0 and an error can give a negative value, so comparing with 1 turns both
    // into false.
    return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLen), digest.data(), digest.size()) == 1;
}

// Reads p from OpenSSL's own curve parameters, the same source OnCurve compares against, so the
// two cannot disagree.
Bytes CurvePrime()
{
    Group group = P256();
    Bn p(Check(BN_new(), "BN_new"));
    CheckOk(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), "curve parameters");
    Bytes out(32);
    BnTo(p.get(), out.data());
    return out;
}

}  // namespace sim
