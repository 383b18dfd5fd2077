// Each primitive timed beside OpenSSL doing the same work, in one run; a
// summary of the ratios (ours / OpenSSL) follows Google Benchmark's table.
//
//   orvanta_bench [--benchmark_repetitions=N] [--benchmark_filter=REGEX] [...]
//
// AES, CTR and the CBC-MAC are one-table AES: their peer is OpenSSL's table
// AES, which runs in a child of this program started with OpenSSL's AES
// instructions and SSSE3 masked (PeerProcess.h). Its vector AES (in another
// child) and its AES instructions (here) are shown beside them. Everything
// else runs here, unmasked. Exit status: 0 when every target is met, 2 when
// one is missed, 1 when a benchmark failed.

#include "crypto/AesSw.h"
#include "crypto/CbcMac.h"
#include "crypto/CtrBlockCipher.h"
#include "crypto/NamedCurvesFp.h"
#include "crypto/Sha512.h"

#include "BenchSupport.h"
#include "PairingReporter.h"
#include "PeerProcess.h"

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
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

// --- OpenSSL's AES, the same work wherever it runs ---------------------------

// One block, in place.
class OpenSslAesBlock final : public bench::PeerWork {
public:
    OpenSslAesBlock()
    {
        Check(EVP_EncryptInit_ex(ctx.p, ecb.p, nullptr, Key.data(), nullptr) == 1, "EVP_EncryptInit_ex");
        EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    }
    void Once() override
    {
        int n = 0;
        EVP_EncryptUpdate(ctx.p, block.data(), &n, block.data(), 16);
        benchmark::DoNotOptimize(block.data());
    }

private:
    Cipher ecb{"AES-128-ECB"};
    CipherCtx ctx;
    Bytes block = RandomBytes(16);
};

// A kilobyte in place, the keystream running on from call to call as ours does.
class OpenSslCtr final : public bench::PeerWork {
public:
    OpenSslCtr()
    {
        Check(EVP_EncryptInit_ex(ctx.p, ctrMode.p, nullptr, Key.data(), RandomBytes(16).data()) == 1,
              "EVP_EncryptInit_ex");
    }
    void Once() override
    {
        int n = 0;
        EVP_EncryptUpdate(ctx.p, data.data(), &n, data.data(), 1024);
        benchmark::DoNotOptimize(data.data());
    }

private:
    Cipher ctrMode{"AES-128-CTR"};
    CipherCtx ctx;
    Bytes data = RandomBytes(1024);
};

// The CBC-MAC of a 2 KiB frame: AES-CBC from a zero IV over the same 128
// blocks, chained as ours are; the MAC is the head of the last block.
class OpenSslCbcMac final : public bench::PeerWork {
public:
    OpenSslCbcMac()
    {
        Check(EVP_EncryptInit_ex(ctx.p, cbc.p, nullptr, Key.data(), zeroIv.data()) == 1, "EVP_EncryptInit_ex");
        EVP_CIPHER_CTX_set_padding(ctx.p, 0);
    }
    void Once() override
    {
        int n = 0;
        EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, nullptr, zeroIv.data());
        EVP_EncryptUpdate(ctx.p, cipherText.data(), &n, frame.data(), 2048);
        std::copy_n(cipherText.begin() + 2048 - 16, 6, out.begin());
        benchmark::DoNotOptimize(out.data());
    }

private:
    Cipher cbc{"AES-128-CBC"};
    CipherCtx ctx;
    const Bytes zeroIv = Bytes(16, 0);
    const Bytes frame = RandomBytes(2048);
    Bytes cipherText = Bytes(2048);
    Bytes out = Bytes(6);
};

template <class Work>
std::unique_ptr<bench::PeerWork> Make()
{
    return std::make_unique<Work>();
}

// The pairs whose peer is OpenSSL's AES, with the bytes of one run.
struct AesPair {
    const char* name;
    std::int64_t bytes;
    std::unique_ptr<bench::PeerWork> (*make)();
};
const AesPair AesPairs[] = {
    {"AES128_Block", 16, Make<OpenSslAesBlock>},
    {"CTR_1KiB", 1024, Make<OpenSslCtr>},
    {"CBCMAC48_2KiB", 2048, Make<OpenSslCbcMac>},
};

bench::PeerWorks AesWorks()
{
    bench::PeerWorks works;
    for (const auto& p : AesPairs)
        works[p.name] = p.make;
    return works;
}

// The CPU features OpenSSL is kept from, for one child (OPENSSL_ia32cap: the
// first word ANDed with the complement of the mask, the second left alone).
struct Mask {
    const char* suffix;  // of the benchmark's name
    const char* label;   // in the summary
    const char* setting; // OPENSSL_ia32cap
};
// AES instructions (bit 57), PCLMULQDQ (33) and SSSE3 (41) masked: the table AES.
const Mask TableAes{"openssl", "OpenSSL's table AES", "~0x200020200000000:~0"};
// AES instructions and PCLMULQDQ masked, SSSE3 left: the vector-permute AES.
const Mask VectorAes{"openssl_vpaes", "OpenSSL's vector AES", "~0x200000200000000:~0"};

// The peer children, each started at its first use and checked then: its AES
// block must take at least twice as long as this process's, which has the
// AES instructions; otherwise the mask did not take effect.
class Peers {
public:
    bench::PeerProcess& For(const Mask& mask)
    {
        auto& child = children[mask.setting];
        if (!child) {
            auto started = std::make_unique<bench::PeerProcess>("OPENSSL_ia32cap", mask.setting);
            Check(*started, mask);
            child = std::move(started);
        }
        return *child;
    }

    // What the checks measured, for the summary.
    std::vector<std::string> checks;

private:
    void Check(bench::PeerProcess& child, const Mask& mask)
    {
        constexpr std::int64_t Blocks = 100'000;
        OpenSslAesBlock here;
        std::vector<double> there, unmasked;
        for (int i = 0; i < 5; ++i) {
            there.push_back(child.Run("AES128_Block", Blocks) / Blocks);
            const auto start = std::chrono::steady_clock::now();
            for (std::int64_t b = 0; b < Blocks; ++b)
                here.Once();
            const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
            unmasked.push_back(spent.count() / Blocks);
        }
        std::sort(there.begin(), there.end());
        std::sort(unmasked.begin(), unmasked.end());
        const double masked = there[2], own = unmasked[2];
        char line[256];
        std::snprintf(line, sizeof line, "%s: an AES block %.1f ns with %s, %.1f ns unmasked (%.1fx; 2x at least)",
                      mask.label, masked, child.Setting().c_str(), own, masked / own);
        checks.push_back(line);
        if (masked < 2 * own)
            throw std::runtime_error(std::string(line) + ": the mask did not take effect");
    }

    std::map<std::string, std::unique_ptr<bench::PeerProcess>> children;
};

// A peer's run in its child: the child times as many runs as Google Benchmark
// asks for, and each iteration is given its share of that time.
void InPeer(benchmark::State& state, Peers& peers, const Mask& mask, const AesPair& pair)
{
    double ns = 0;
    try {
        ns = peers.For(mask).Run(pair.name, state.max_iterations);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double each = ns * 1e-9 / static_cast<double>(state.max_iterations);
    for (auto _ : state)
        state.SetIterationTime(each);
    state.SetBytesProcessed(state.iterations() * pair.bytes);
}

// The same work here, with the AES instructions.
void InProcess(benchmark::State& state, const AesPair& pair)
{
    const auto work = pair.make();
    for (auto _ : state)
        work->Once();
    state.SetBytesProcessed(state.iterations() * pair.bytes);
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

// The same work: a private scalar drawn from the generator, then d G with G
// passed as any point, so that OpenSSL multiplies it as it does any k Q.
void P256_KeyGeneration_openssl(benchmark::State& state)
{
    Group g;
    Ctx ctx;
    Num d, x, y;
    Point generator(g.p), q(g.p);
    Check(EC_POINT_copy(generator.p, EC_GROUP_get0_generator(g.p)) == 1, "EC_POINT_copy");
    for (auto _ : state) {
        BN_rand_range(d.p, EC_GROUP_get0_order(g.p));
        EC_POINT_mul(g.p, q.p, nullptr, generator.p, d.p, ctx.p);
        EC_POINT_get_affine_coordinates(g.p, q.p, x.p, y.p, ctx.p);
        benchmark::DoNotOptimize(x.p);
    }
}

// OpenSSL's own key generation, which multiplies G from its table of
// multiples; beside the pair, for information.
void P256_KeyGeneration_openssl_table(benchmark::State& state)
{
    PkeyCtx ctx;
    ctx.p = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    Check(ctx.p != nullptr && EVP_PKEY_keygen_init(ctx.p) == 1, "EVP_PKEY_keygen_init");
    Check(EVP_PKEY_CTX_set_group_name(ctx.p, "P-256") == 1, "EVP_PKEY_CTX_set_group_name");
    for (auto _ : state) {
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

BENCHMARK(AES128_Block_orvanta);
BENCHMARK(CTR_1KiB_orvanta);
BENCHMARK(CBCMAC48_2KiB_orvanta);
BENCHMARK(SHA512_64B_orvanta);
BENCHMARK(SHA512_64B_openssl);
BENCHMARK(SHA512_PasswordChain10000_orvanta)->Unit(benchmark::kMillisecond);
BENCHMARK(SHA512_PasswordChain10000_openssl)->Unit(benchmark::kMillisecond);
BENCHMARK(P256_ScalarMultiply_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_ScalarMultiply_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_KeyGeneration_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_KeyGeneration_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_KeyGeneration_openssl_table)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_EcdsaVerify_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(P256_EcdsaVerify_openssl)->Unit(benchmark::kMicrosecond);

// Beside a pair, for information: a benchmark and what it runs.
struct Beside {
    const char* suffix;
    const char* label;
};

struct Target {
    const char* name;
    double maxRatio;        // 0: none
    double maxMicroseconds; // 0: none
    std::vector<Beside> beside;
};

const std::vector<Beside> OtherAes = {{"openssl_vpaes", "OpenSSL's vector AES"},
                                      {"openssl_aesni", "OpenSSL's AES instructions"}};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == bench::PeerArgument)
        return bench::ServePeer(AesWorks());
    // Only the peers' children may run with OpenSSL's features masked.
    if (std::getenv("OPENSSL_ia32cap") != nullptr) {
        std::fprintf(stderr, "OPENSSL_ia32cap is set: OpenSSL's figures here would not be its own; unset it\n");
        return 1;
    }
    // A child that is gone answers as an error, not as a signal.
    signal(SIGPIPE, SIG_IGN);

    Peers peers;
    for (const auto& pair : AesPairs) {
        const std::string name = pair.name;
        for (const Mask* mask : {&TableAes, &VectorAes})
            benchmark::RegisterBenchmark((name + "_" + mask->suffix).c_str(),
                                         [&peers, mask, &pair](benchmark::State& state) {
                                             InPeer(state, peers, *mask, pair);
                                         })
                ->UseManualTime();
        benchmark::RegisterBenchmark((name + "_openssl_aesni").c_str(),
                                     [&pair](benchmark::State& state) { InProcess(state, pair); });
    }
    bench::PairingReporter reporter;
    if (!bench::RunBenchmarks(argc, argv, reporter, "orvanta_bench", [] {}))
        return 1;

    const Target targets[] = {
        {"AES128_Block", 1, 0, OtherAes},
        {"CTR_1KiB", 1, 0, OtherAes},
        {"CBCMAC48_2KiB", 1, 0, OtherAes},
        {"SHA512_64B", 1.2, 0, {}},
        {"SHA512_PasswordChain10000", 1.2, 0, {}},
        {"P256_ScalarMultiply", 1.3, 1000, {}},
        {"P256_KeyGeneration", 1.3, 0, {{"openssl_table", "OpenSSL's keygen (table of G)"}}},
        {"P256_EcdsaVerify", 2, 1000, {}},
    };
    std::printf("\nMedians of the repetitions (ratio = orvanta / peer):\n%-32s %12s %12s %8s  %s\n", "pair",
                "orvanta", "peer", "ratio", "target");
    bool allMet = true;
    std::vector<std::string> missed;
    for (const auto& t : targets) {
        const double ours = reporter.Median(std::string(t.name) + "_orvanta");
        const double theirs = reporter.Median(std::string(t.name) + "_openssl");
        if (ours == 0 || theirs == 0)
            continue;
        const double ratio = ours / theirs;
        bool met = true;
        const std::string verdict =
            bench::Verdict(ratio, t.maxRatio, ours, t.maxMicroseconds * 1000,
                           std::to_string(static_cast<int>(t.maxMicroseconds / 1000)) + " ms", met);
        std::printf("%-32s %9.3f us %9.3f us %7.2fx  %s\n", t.name, ours / 1000, theirs / 1000, ratio,
                    verdict.c_str());
        for (const auto& b : t.beside) {
            const double other = reporter.Median(std::string(t.name) + "_" + b.suffix);
            if (other > 0)
                std::printf("  %-30s %12s %9.3f us %7.2fx  (information)\n", b.label, "", other / 1000, ours / other);
        }
        if (!met) {
            char line[128];
            std::snprintf(line, sizeof line, "%s at %.2fx (%s)", t.name, ratio, verdict.c_str());
            missed.push_back(line);
        }
        allMet = allMet && met;
    }
    if (!peers.checks.empty()) {
        std::printf("\nThe masked children, checked:\n");
        for (const auto& c : peers.checks)
            std::printf("  %s\n", c.c_str());
    }
    if (!reporter.errors.empty())
        return 1;
    if (!allMet) {
        for (const auto& m : missed)
            std::printf("target missed: %s\n", m.c_str());
        return 2;
    }
    return 0;
}
