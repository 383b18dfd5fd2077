// Each primitive timed beside OpenSSL doing the same work, in one run; a
// summary of the ratios (ours / OpenSSL) follows Google Benchmark's table.
//
//   orvanta_bench [--benchmark_repetitions=N] [--benchmark_filter=REGEX] [...]

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "crypto/NamedCurvesFp.h"
#include "crypto/Sha512.h"

#include "BenchSupport.h"
#include "PairingReporter.h"

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::Bytes;
using bench::Check;
using bench::RandomBytes;

// Owns one cipher context and frees it at scope end, also when a Check throws. The copy
// constructor is still the default one, so pass these wrappers by reference: a copy would free the
// same pointer twice.
struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};
struct MdCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};
// The digest is fetched once and handed to each EVP_DigestInit_ex, so the timed loops do not pay
// for looking up the algorithm.
struct Md {
    EVP_MD* p = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    ~Md() { EVP_MD_free(p); }
};
// Throws from the constructor, with the cipher's name in the message, when OpenSSL has no such
// cipher.
struct Cipher {
    explicit Cipher(const char* name) : p(EVP_CIPHER_fetch(nullptr, name, nullptr)) { Check(p != nullptr, name); }
    ~Cipher() { EVP_CIPHER_free(p); }
    EVP_CIPHER* p;
};

// Both sides of the AES, CTR and CBC-MAC pairs use this one key, drawn once per process.
const Bytes Key = RandomBytes(16);

// The CTR and CBC-MAC objects take their block cipher through a shared pointer, so the key is set
// here, ahead of the timed loops.
std::shared_ptr<AesSw> KeyedAes()
{
    auto aes = std::make_shared<AesSw>();
    aes->SetKey(Key, 0, 16);
    return aes;
}

// --- AES-128, one block ----------------------------------------------------

void AES128_Block_orvanta(benchmark::State& state)
{
    AesSw aes;
    aes.SetKey(Key, 0, 16);
    Bytes block = RandomBytes(16);
    for (auto _ : state) {
        // Encrypts in place: each pass takes the previous output as its input, so no pass can be
        // dropped or reused.
        aes.Encrypt(block, 0, block, 0, 16);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * 16);
}

void AES128_Block_openssl(benchmark::State& state)
{
    Cipher ecb("AES-128-ECB");
    CipherCtx ctx;
    Check(EVP_EncryptInit_ex(ctx.p, ecb.p, nullptr, Key.data(), nullptr) == 1, "EVP_EncryptInit_ex");
    EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    Bytes block = RandomBytes(16);
    int n = 0;
    for (auto _ : state) {
        // No final call is needed: 16 bytes are a whole block, and encryption writes it out at
        // once, in place. The key schedule was made by the init above and is not timed.
        EVP_EncryptUpdate(ctx.p, block.data(), &n, block.data(), 16);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetBytesProcessed(state.iterations() * 16);
}

// --- CTR, 1 KiB -------------------------------------------------------------

void CTR_1KiB_orvanta(benchmark::State& state)
{
    CtrBlockCipher ctr(KeyedAes(), RandomBytes(16), 0);
    Bytes data = RandomBytes(1024);
    for (auto _ : state) {
        // The same object runs through all passes, so setting the key and the starting counter
        // stays outside the figure.
        ctr.Encrypt(data, 0, data, 0, 1024);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

void CTR_1KiB_openssl(benchmark::State& state)
{
    Cipher ctrMode("AES-128-CTR");
    CipherCtx ctx;
    const Bytes iv = RandomBytes(16);
    Check(EVP_EncryptInit_ex(ctx.p, ctrMode.p, nullptr, Key.data(), iv.data()) == 1, "EVP_EncryptInit_ex");
    Bytes data = RandomBytes(1024);
    int n = 0;
    for (auto _ : state) {
        // The context is not set up again between passes, so the counter runs on: 1024 bytes are
        // 64 blocks, and it moves by 64 each time.
        EVP_EncryptUpdate(ctx.p, data.data(), &n, data.data(), 1024);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * 1024);
}

// --- CBC-MAC (48 bits) of a 2 KiB frame ---------------------------------------

void CBCMAC48_2KiB_orvanta(benchmark::State& state)
{
    CbcMac mac(KeyedAes(), 48);
    const Bytes frame = RandomBytes(2048);
    // 48 bits of MAC are 6 bytes.
    Bytes out(6);
    for (auto _ : state) {
        mac.Update(frame, 0, 2048);
        mac.Final(out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}

void CBCMAC48_2KiB_openssl(benchmark::State& state)
{
    // AES-CBC from a zero IV; the MAC is the head of the last block.
    Cipher cbc("AES-128-CBC");
    CipherCtx ctx;
    const Bytes zeroIv(16, 0);
    Check(EVP_EncryptInit_ex(ctx.p, cbc.p, nullptr, Key.data(), zeroIv.data()) == 1, "EVP_EncryptInit_ex");
    EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    const Bytes frame = RandomBytes(2048);
    // One block more than the frame, the room OpenSSL asks for beyond the input length of an
    // update.
    Bytes cipherText(2048 + 16);
    Bytes out(6);
    int n = 0;
    for (auto _ : state) {
        // With cipher and key null, only the IV is set again: the key schedule stays, and the
        // chaining starts from zero for each frame. Without this the second frame would chain on
        // from the first one's last block.
        EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, nullptr, zeroIv.data());
        EVP_EncryptUpdate(ctx.p, cipherText.data(), &n, frame.data(), 2048);
        // 2048 bytes are 128 blocks; the last starts at 2032, so the MAC is bytes 2032 to 2037.
        std::copy_n(cipherText.begin() + 2048 - 16, 6, out.begin());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * 2048);
}

// --- SHA-512 ------------------------------------------------------------------

void SHA512_64B_orvanta(benchmark::State& state)
{
    Sha512 sha;
    Bytes buffer = RandomBytes(64);
    for (auto _ : state) {
        // The digest is as long as the message, 64 bytes, and overwrites it, so each pass hashes
        // the result of the one before. With SHA-512's padding (at least 17 bytes) the message
        // fits one 128-byte block, so a pass costs a single compression.
        sha.Update(buffer, 0, 64);
        sha.Final(buffer, 0);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void SHA512_64B_openssl(benchmark::State& state)
{
    Md md;
    MdCtx ctx;
    Bytes buffer = RandomBytes(64);
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx.p, md.p, nullptr);
        EVP_DigestUpdate(ctx.p, buffer.data(), 64);
        EVP_DigestFinal_ex(ctx.p, buffer.data(), &n);
        benchmark::DoNotOptimize(buffer.data());
    }
}

// The password hashing: the text once, then 9999 passes over the digest.
void SHA512_PasswordChain10000_orvanta(benchmark::State& state)
{
    const Bytes password = RandomBytes(12);
    Bytes buffer(64);
    for (auto _ : state) {
        // Made inside the loop, as the OpenSSL side makes its context there, so both figures
        // include setting up the hash object.
        Sha512 sha;
        sha.Update(password, 0, static_cast<std::int32_t>(password.size()));
        sha.Final(buffer, 0);
        for (int i = 1; i < 10000; ++i) {
            // There is no reset call between passes; the chain counts on Final leaving the object
            // ready for a new message.
            sha.Update(buffer, 0, 64);
            sha.Final(buffer, 0);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

void SHA512_PasswordChain10000_openssl(benchmark::State& state)
{
    Md md;
    const Bytes password = RandomBytes(12);
    Bytes buffer(64);
    unsigned int n = 0;
    for (auto _ : state) {
        // A new context for each chain, then set up again with the fetched digest before each of
        // the 10000 hashes.
        MdCtx ctx;
        EVP_DigestInit_ex(ctx.p, md.p, nullptr);
        EVP_DigestUpdate(ctx.p, password.data(), password.size());
        EVP_DigestFinal_ex(ctx.p, buffer.data(), &n);
        for (int i = 1; i < 10000; ++i) {
            EVP_DigestInit_ex(ctx.p, md.p, nullptr);
            EVP_DigestUpdate(ctx.p, buffer.data(), 64);
            EVP_DigestFinal_ex(ctx.p, buffer.data(), &n);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

// --- P-256 ----------------------------------------------------------------------

struct Group {
    EC_GROUP* p = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    ~Group() { EC_GROUP_free(p); }
};
struct Point {
    explicit Point(const EC_GROUP* g) : p(EC_POINT_new(g)) {}
    ~Point() { EC_POINT_free(p); }
    EC_POINT* p;
};
struct Num {
    BIGNUM* p = BN_new();
    ~Num() { BN_free(p); }
};
struct Ctx {
    BN_CTX* p = BN_CTX_new();
    ~Ctx() { BN_CTX_free(p); }
};
// Starts null, as EVP_PKEY_keygen needs in order to allocate a new key; freeing null does nothing.
struct Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};
struct PkeyCtx {
    EVP_PKEY_CTX* p = nullptr;
    ~PkeyCtx() { EVP_PKEY_CTX_free(p); }
};

// Reads the bytes as one unsigned number, most significant first: {1, 2} gives 258.
mpz_class ToMpz(const Bytes& b)
{
    mpz_class v;
    mpz_import(v.get_mpz_t(), b.size(), 1, 1, 1, 0, b.data());
    return v;
}

// A random point of the curve (not G) and a random scalar.
struct MulInput {
    // Big-endian, 32 bytes each, a form that both libraries can read.
    Bytes x, y, k;
};

// The point is k0 times the generator, which puts it on the curve without solving for y. Both
// numbers come from 0 up to, but not including, the group order. Should k0 be 0, the product is
// the point at infinity, which has no affine coordinates, and the Check on them throws.
MulInput MakeMulInput()
{
    Group g;
    Ctx ctx;
    Num k0, x, y, k;
    Point q(g.p);
    Check(BN_rand_range(k0.p, EC_GROUP_get0_order(g.p)) == 1, "BN_rand_range");
    Check(EC_POINT_mul(g.p, q.p, k0.p, nullptr, nullptr, ctx.p) == 1, "EC_POINT_mul");
    Check(EC_POINT_get_affine_coordinates(g.p, q.p, x.p, y.p, ctx.p) == 1, "EC_POINT_get_affine_coordinates");
    Check(BN_rand_range(k.p, EC_GROUP_get0_order(g.p)) == 1, "BN_rand_range");
    MulInput in{Bytes(32), Bytes(32), Bytes(32)};
    // Pads with leading zeros to the full width; a value of 31 bytes would otherwise start one
    // byte too early.
    BN_bn2binpad(x.p, in.x.data(), 32);
    BN_bn2binpad(y.p, in.y.data(), 32);
    BN_bn2binpad(k.p, in.k.data(), 32);
    return in;
}

void P256_ScalarMultiply_orvanta(benchmark::State& state)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    const MulInput in = MakeMulInput();
    const EcPointFp q(ToMpz(in.x), ToMpz(in.y));
    const mpz_class k = ToMpz(in.k);
    for (auto _ : state) {
        // Going to Jacobian coordinates and back is timed too, since the OpenSSL side also reads
        // its result out as affine x and y.
        EcPointFp r = curve.FromJacobian(curve.JacobianMultiply(curve.ToJacobian(q), k));
        benchmark::DoNotOptimize(r);
    }
}

void P256_ScalarMultiply_openssl(benchmark::State& state)
{
    Group g;
    Ctx ctx;
    const MulInput in = MakeMulInput();
    Num x, y, k, rx, ry;
    BN_bin2bn(in.x.data(), 32, x.p);
    BN_bin2bn(in.y.data(), 32, y.p);
    BN_bin2bn(in.k.data(), 32, k.p);
    Point q(g.p), r(g.p);
    Check(EC_POINT_set_affine_coordinates(g.p, q.p, x.p, y.p, ctx.p) == 1, "EC_POINT_set_affine_coordinates");
    for (auto _ : state) {
        // The generator's scalar is null, so the result is k times q alone; in MakeMulInput it is
        // the point that is null.
        EC_POINT_mul(g.p, r.p, nullptr, q.p, k.p, ctx.p);
        EC_POINT_get_affine_coordinates(g.p, r.p, rx.p, ry.p, ctx.p);
        benchmark::DoNotOptimize(rx.p);
    }
}

// Key generation: a private scalar and its public point, affine.
void P256_KeyGeneration_orvanta(benchmark::State& state)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    for (auto _ : state) {
        const mpz_class d = curve.CreatePrivateKey();
        // The generator goes in as the curve holds it, with no ToJacobian step as for a point
        // given by x and y.
        EcPointFp q = curve.FromJacobian(curve.JacobianMultiply(curve.G, d));
        benchmark::DoNotOptimize(q);
    }
}

void P256_KeyGeneration_openssl(benchmark::State& state)
{
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Check(ctx.p != nullptr && EVP_PKEY_keygen_init(ctx.p) == 1, "EVP_PKEY_keygen_init");
    Check(EVP_PKEY_CTX_set_group_name(ctx.p, "P-256") == 1, "EVP_PKEY_CTX_set_group_name");
    for (auto _ : state) {
        // Declared inside the loop so that each pass starts from a null key; freeing the key is
        // therefore part of the time.
        Pkey key;
        EVP_PKEY_keygen(ctx.p, &key.p);
        benchmark::DoNotOptimize(key.p);
    }
}

// One signature in two forms: DER for OpenSSL, and r then s at fixed width for EcdsaVerify, with
// the public key as x then y.
struct SignedDigest {
    Pkey key;
    Bytes publicXY, digest, der, rs;
};

// Signs a random 32-byte digest with a new key, all with OpenSSL, so the library under test has no
// part in making its own input.
std::unique_ptr<SignedDigest> MakeSignature()
{
    auto s = std::make_unique<SignedDigest>();
    s->key.p = EVP_EC_gen("P-256");
    Check(s->key.p != nullptr, "EVP_EC_gen");
    Bytes encoded(65);
    std::size_t length = 0;
    Check(EVP_PKEY_get_octet_string_param(s->key.p, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), 65, &length) == 1,
          "EVP_PKEY_get_octet_string_param");
    // The encoded point is a format byte, then x and y; dropping the first of the 65 bytes leaves
    // 64.
    s->publicXY.assign(encoded.begin() + 1, encoded.end());
    s->digest = RandomBytes(32);
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new(s->key.p, nullptr);
    Check(EVP_PKEY_sign_init(ctx.p) == 1, "EVP_PKEY_sign_init");
    // With no output buffer this only asks for the largest possible length. The real signature can
    // be shorter, as DER integers vary in size, hence the second resize after signing.
    Check(EVP_PKEY_sign(ctx.p, nullptr, &length, s->digest.data(), 32) == 1, "EVP_PKEY_sign");
    s->der.resize(length);
    Check(EVP_PKEY_sign(ctx.p, s->der.data(), &length, s->digest.data(), 32) == 1, "EVP_PKEY_sign");
    s->der.resize(length);
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* p = s->der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
    Check(sig != nullptr, "d2i_ECDSA_SIG");
    s->rs.resize(64);
    // r and s still belong to sig and must be copied out before it is freed. Each is padded to 32
    // bytes, so s starts at offset 32 whatever the length of r.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), s->rs.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), s->rs.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return s;
}

void P256_EcdsaVerify_orvanta(benchmark::State& state)
{
    const CurveFp curve = NamedCurvesFp::GetByName("P-256");
    const auto s = MakeSignature();
    for (auto _ : state) {
        const bool ok = curve.EcdsaVerify(s->digest, 0, s->rs, 0, s->publicXY, 0);
        // A refusal marks the run as failed, so the time of a rejected signature does not pass for
        // a result.
        if (!ok)
            state.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
}

void P256_EcdsaVerify_openssl(benchmark::State& state)
{
    const auto s = MakeSignature();
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new(s->key.p, nullptr);
    for (auto _ : state) {
        EVP_PKEY_verify_init(ctx.p);
        const int ok = EVP_PKEY_verify(ctx.p, s->der.data(), s->der.size(), s->digest.data(), 32);
        // Only 1 means a valid signature: 0 is a mismatch and a negative value an error, so
        // testing for nonzero would accept errors.
        if (ok != 1)
            state.SkipWithError("signature refused");
        benchmark::DoNotOptimize(ok);
    }
}

// The part of each name before _orvanta or _openssl must match a row of the targets in main, which
// looks both halves up by that name.
BENCHMARK(AES128_Block_orvanta);
BENCHMARK(AES128_Block_openssl);
BENCHMARK(CTR_1KiB_orvanta);
BENCHMARK(CTR_1KiB_openssl);
BENCHMARK(CBCMAC48_2KiB_orvanta);
BENCHMARK(CBCMAC48_2KiB_openssl);
BENCHMARK(SHA512_64B_orvanta);
BENCHMARK(SHA512_64B_openssl);
BENCHMARK(SHA512_PasswordChain10000_orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(SHA512_PasswordChain10000_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(P256_ScalarMultiply_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_ScalarMultiply_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_KeyGeneration_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_KeyGeneration_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_EcdsaVerify_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_EcdsaVerify_openssl)->Unit(benchmark::kMicrosecond);

// Limits for one pair, on the ratio to OpenSSL and on our own time; a pair can have either, both
// or neither.
struct Target {
    const char* name;
    double maxRatio;        // 0: none
    double maxMicroseconds; // 0: none
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<char*> args = bench::PairedRunArguments(argc, argv);
    // The last element of args is not counted as an argument.
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    bench::PairingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const Target targets[] = {
        {"AES128_Block", 0, 0},
        {"CTR_1KiB", 8, 0},
        {"CBCMAC48_2KiB", 3, 0},
        {"SHA512_64B", 1.2, 0},
        {"SHA512_PasswordChain10000", 1.2, 0},
        {"P256_ScalarMultiply", 2, 1000},
        {"P256_KeyGeneration", 4, 0},
        {"P256_EcdsaVerify", 3, 1000},
    };
    std::printf("\nMedians of the repetitions:\n%-28s %14s %14s %8s  %s\n", "pair", "orvanta", "OpenSSL", "ratio",
                "target");
    bool allMet = true;
    for (const auto& t : targets) {
        const double ours = reporter.Median(std::string(t.name) + "_orvanta");
        const double theirs = reporter.Median(std::string(t.name) + "_openssl");
        // A pair without both medians is passed over, which also keeps the division below from a
        // zero divisor.
        if (ours == 0 || theirs == 0)
            continue;
        const double ratio = ours / theirs;
        // Medians are in nanoseconds, so a limit of 1000 microseconds is passed as 1000000 and
        // labelled "1 ms". The label drops fractions: 1500 would also read "1 ms".
        const std::string verdict = bench::Verdict(ratio, t.maxRatio, ours, t.maxMicroseconds * 1000,
                                                   std::to_string(static_cast<int>(t.maxMicroseconds / 1000)) + " ms", allMet);
        std::printf("%-28s %11.3f us %11.3f us %7.2fx  %s\n", t.name, ours / 1000, theirs / 1000, ratio,
                    verdict.c_str());
    }
    for (const auto& error : reporter.errors)
        std::printf("ERROR %s\n", error.c_str());
    // Errors come before targets: a failed benchmark gives 1 even when a target was missed as
    // well, and 2 means a missed target only.
    if (!reporter.errors.empty())
        return 1;
    return allMet ? 0 : 2;
}
