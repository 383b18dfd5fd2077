/*
 * Supplies the crypto tests with inputs and with expected results computed apart from the code
 * under test. Inputs come from .vec records or from a seeded generator, and numbers cross between
 * byte strings, GMP and OpenSSL through small converters that treat bytes as big-endian. The
 * OpenSSL functions hold their handles in unique_ptr types and pass each result that matters
 * through Check, so a failed call throws and the handles already made are still released. A broken
 * reference thus stops a test instead of giving it a wrong value to compare with.
 */
#pragma once

// Helpers shared by the crypto tests: the .vec data files, a seeded byte
// source and thin RAII wrappers around the OpenSSL calls that serve as the
// reference.

#include "crypto/AesSw.h"
#include "tests/support/Bytes.h"
#include "tests/support/Hex.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gmpxx.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test {

using testenv::Bytes;
using testenv::Hex;

// Gives lowercase digits without separators, high nibble first: 0xA5 becomes "a5". Comparisons
// with hex text therefore need lowercase on the other side.
inline std::string ToHex(std::span<const std::uint8_t> bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline Bytes Ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An AesSw keyed with the whole of key, shared as the modes hold it.
inline std::shared_ptr<AesSw> Aes(const Bytes& key)
{
    auto aes = std::make_shared<AesSw>();
    aes->SetKey(key, 0, static_cast<std::int32_t>(key.size()));
    return aes;
}

// ORVANTA_TEST_DATA must be defined as the directory's path when a test including this header is
// compiled.
inline std::string DataPath(const std::string& name) { return std::string(ORVANTA_TEST_DATA) + "/" + name; }

// One "[name]" section of a .vec file: "Field = value" lines.
struct VecRecord {
    std::string name;
    std::map<std::string, std::string> fields;

    // Throws for a missing field, where the map's own operator[] would insert an empty string and
    // let a misspelt name pass as an empty value. The record's name in the message tells which
    // section to look at.
    const std::string& operator[](const std::string& key) const
    {
        auto it = fields.find(key);
        if (it == fields.end())
            throw std::out_of_range("field " + key + " missing in [" + name + "]");
        return it->second;
    }
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

// Returns the sections in file order. Sections with the same name stay separate records, while a
// field repeated inside one section keeps its last value.
inline std::vector<VecRecord> ReadVecFile(const std::string& name)
{
    std::ifstream in(DataPath(name));
    if (!in)
        throw std::runtime_error("cannot open " + DataPath(name));
    // Strips the carriage return too, so files with Windows line ends read the same. A blank
    // string has no first character to find and comes back empty.
    auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    std::vector<VecRecord> records;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // A # starts a comment only at the beginning of a line; later in a line it belongs to the
        // value.
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            records.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        // Splits at the first equals sign, so a value may contain further ones.
        const auto eq = line.find('=');
        // A field before the first section has no record to go into, and back() on an empty vector
        // would be undefined.
        if (eq == std::string::npos || records.empty())
            throw std::runtime_error("malformed line in " + name + ": " + line);
        records.back().fields[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return records;
}

// Reproducible random inputs for the differential tests.
class RandomBytes {
public:
    // Equal seeds repeat the same engine output, so a failing case can be run again. The order of
    // calls matters as well: an added draw shifts everything after it.
    explicit RandomBytes(std::uint32_t seed) : engine(seed) {}

    Bytes Next(std::size_t n)
    {
        Bytes b(n);
        // Each byte uses up one engine output and keeps its low 8 bits.
        for (auto& v : b)
            v = static_cast<std::uint8_t>(engine());
        return b;
    }
    // Gives 0 to bound - 1. bound must be at least 1, since 0 - 1 wraps round to the largest
    // size_t.
    std::size_t Below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(engine); }

private:
    std::mt19937 engine;
};

// The first byte is the most significant: 01 00 gives 256. Empty input gives 0.
inline mpz_class ToMpz(std::span<const std::uint8_t> bigEndian)
{
    mpz_class v;
    if (!bigEndian.empty())
        mpz_import(v.get_mpz_t(), bigEndian.size(), 1, 1, 1, 0, bigEndian.data());
    return v;
}

// Takes digits without a 0x prefix; GMP throws std::invalid_argument for text that is not a base
// 16 number.
inline mpz_class MpzHex(const std::string& hex) { return mpz_class(hex, 16); }

// --- OpenSSL reference -------------------------------------------------

struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const noexcept { EVP_CIPHER_CTX_free(p); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const noexcept { BN_free(p); }
};
struct BnCtxFree {
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
struct EcGroupFree {
    void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
};
struct EcPointFree {
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};

using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointFree>;
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;

inline void Check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL call failed: ") + what);
}

inline const EVP_CIPHER* AesCipher(std::size_t keyLength, const char* mode)
{
    // keyLength is in bytes: 16 with "CBC" gives "AES-128-CBC". A length that is no AES key size
    // finds no cipher, and Check throws.
    const std::string name = "AES-" + std::to_string(keyLength * 8) + "-" + mode;
    const EVP_CIPHER* c = EVP_get_cipherbyname(name.c_str());
    Check(c != nullptr, "EVP_get_cipherbyname");
    return c;
}

// Encrypts with padding off; ECB, CBC or CTR by name.
inline Bytes OpenSslEncrypt(const char* mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                            std::span<const std::uint8_t> data)
{
    EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
    Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
    Check(EVP_EncryptInit_ex(ctx.get(), AesCipher(key.size(), mode), nullptr, key.data(),
                             iv.empty() ? nullptr : iv.data()) == 1,
          "EVP_EncryptInit_ex");
    // With padding off, ECB and CBC accept whole blocks only: other lengths fail in
    // EVP_EncryptFinal_ex and throw. CTR takes any length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    Check(EVP_EncryptUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) == 1,
          "EVP_EncryptUpdate");
    Check(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) == 1, "EVP_EncryptFinal_ex");
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}

inline Bytes OpenSslDigest(const char* name, std::span<const std::uint8_t> data)
{
    // Sized for the longest digest OpenSSL has, then cut to the length it reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    Check(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr) == 1,
          "EVP_Digest");
    out.resize(n);
    return out;
}

inline Bn ToBn(const mpz_class& v)
{
    const std::string hex = v.get_str(16);
    // Starts null so that BN_hex2bn allocates the number; the returned Bn then owns it.
    BIGNUM* bn = nullptr;
    Check(BN_hex2bn(&bn, hex.c_str()) != 0, "BN_hex2bn");
    return Bn(bn);
}

inline mpz_class FromBn(const BIGNUM* bn)
{
    // Zero has a length of 0 bytes, which ToMpz turns back into 0.
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return ToMpz(b);
}

inline EcGroup P256Group()
{
    EcGroup g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    Check(g != nullptr, "EC_GROUP_new_by_curve_name");
    return g;
}

// Bytes left-padded to a fixed width.
inline Bytes FixedWidth(const mpz_class& v, std::size_t width)
{
    Bytes out(width, 0);
    std::size_t count = 0;
    // mpz_export writes no leading zeros and sets count to the bytes used. With width 4, 0x1234
    // gives count 2 and ends as 00 00 12 34; zero gives count 0 and leaves out all zeros.
    Bytes tmp((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8 + 1);
    mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
    if (count > width)
        throw std::invalid_argument("value wider than the field");
    std::copy(tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(count), out.end() - static_cast<std::ptrdiff_t>(count));
    return out;
}

// k * (x, y) on P-256 by OpenSSL, affine.
inline std::pair<mpz_class, mpz_class> OpenSslMultiply(const mpz_class& k, const mpz_class& x, const mpz_class& y)
{
    EcGroup group = P256Group();
    BnCtx ctx(BN_CTX_new());
    EcPoint point(EC_POINT_new(group.get()));
    EcPoint result(EC_POINT_new(group.get()));
    Bn bx = ToBn(x), by = ToBn(y), bk = ToBn(k), rx(BN_new()), ry(BN_new());
    // OpenSSL refuses coordinates that are not on the curve, so such a point throws here.
    Check(EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), ctx.get()) == 1,
          "EC_POINT_set_affine_coordinates");
    // The null argument is the generator's scalar, leaving only k times the given point.
    Check(EC_POINT_mul(group.get(), result.get(), nullptr, point.get(), bk.get(), ctx.get()) == 1, "EC_POINT_mul");
    // Infinity has no affine coordinates to read, so it is reported as (0, 0), which is not a
    // point of the curve.
    if (EC_POINT_is_at_infinity(group.get(), result.get()))
        return {0, 0};
    Check(EC_POINT_get_affine_coordinates(group.get(), result.get(), rx.get(), ry.get(), ctx.get()) == 1,
          "EC_POINT_get_affine_coordinates");
    return {FromBn(rx.get()), FromBn(ry.get())};
}

// u1 * G + u2 * (x, y) on P-256 by OpenSSL, affine; (0, 0) for infinity.
inline std::pair<mpz_class, mpz_class> OpenSslLinear(const mpz_class& u1, const mpz_class& u2, const mpz_class& x,
                                                     const mpz_class& y)
{
    EcGroup group = P256Group();
    BnCtx ctx(BN_CTX_new());
    EcPoint point(EC_POINT_new(group.get()));
    EcPoint result(EC_POINT_new(group.get()));
    Bn bx = ToBn(x), by = ToBn(y), b1 = ToBn(u1), b2 = ToBn(u2), rx(BN_new()), ry(BN_new());
    Check(EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), ctx.get()) == 1,
          "EC_POINT_set_affine_coordinates");
    // b1 multiplies the group's generator and b2 the given point; OpenSSL returns the sum.
    Check(EC_POINT_mul(group.get(), result.get(), b1.get(), point.get(), b2.get(), ctx.get()) == 1, "EC_POINT_mul");
    if (EC_POINT_is_at_infinity(group.get(), result.get()))
        return {0, 0};
    Check(EC_POINT_get_affine_coordinates(group.get(), result.get(), rx.get(), ry.get(), ctx.get()) == 1,
          "EC_POINT_get_affine_coordinates");
    return {FromBn(rx.get()), FromBn(ry.get())};
}

// A fresh P-256 key pair made by OpenSSL.
struct OpenSslKeyPair {
    // Held by a unique_ptr, so a pair can be moved but not copied.
    EvpPkey key;
    Bytes publicXY; // X || Y, 64 bytes
    mpz_class d;
};

inline OpenSslKeyPair GenerateP256Key()
{
    OpenSslKeyPair pair{EvpPkey(EVP_EC_gen("P-256")), {}, 0};
    Check(pair.key != nullptr, "EVP_EC_gen");
    Bytes encoded(65);
    std::size_t length = 0;
    // Expects the uncompressed encoding: the marker 0x04, then 32 bytes each of X and Y. The
    // marker is dropped below.
    Check(EVP_PKEY_get_octet_string_param(pair.key.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(),
                                          &length) == 1 &&
              length == 65 && encoded[0] == 0x04,
          "EVP_PKEY_get_octet_string_param");
    pair.publicXY.assign(encoded.begin() + 1, encoded.end());
    BIGNUM* d = nullptr;
    Check(EVP_PKEY_get_bn_param(pair.key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "EVP_PKEY_get_bn_param");
    // OpenSSL allocated d for the caller; owned frees it after FromBn has copied the value.
    Bn owned(d);
    pair.d = FromBn(owned.get());
    return pair;
}

// Signs the bytes as given (no hashing); r and s as numbers.
inline std::pair<mpz_class, mpz_class> OpenSslSign(EVP_PKEY* key, std::span<const std::uint8_t> digest)
{
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    Check(ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1, "EVP_PKEY_sign_init");
    std::size_t length = 0;
    // With a null buffer this only reports the largest possible signature size. The second call
    // sets length to the bytes really written, which may be fewer because DER integers vary in
    // length.
    Check(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) == 1, "EVP_PKEY_sign");
    Bytes der(length);
    Check(EVP_PKEY_sign(ctx.get(), der.data(), &length, digest.data(), digest.size()) == 1, "EVP_PKEY_sign");
    // d2i_ECDSA_SIG moves the pointer it is given past the data it reads, so it gets a separate
    // one.
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)),
                                                         ECDSA_SIG_free);
    Check(sig != nullptr, "d2i_ECDSA_SIG");
    // The get0 calls return numbers still owned by sig; FromBn copies them before sig is freed.
    return {FromBn(ECDSA_SIG_get0_r(sig.get())), FromBn(ECDSA_SIG_get0_s(sig.get()))};
}

} // namespace test
