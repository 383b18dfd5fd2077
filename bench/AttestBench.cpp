// The verification of a key attestation (the device certificate against the
// issuer key, then the device's signature over the key's identifier) beside
// OpenSSL doing the same two verifications, in one run.
//
//   orvanta_attest_bench [--benchmark_repetitions=N] [...]
//
// The attestation is made before anything is timed, with OpenSSL: a device
// key, its certificate signed with the build tree's simulation issuer key
// (the one the library trusts) and the device's signature over a 20-byte
// identifier.

#include "BenchSupport.h"
#include "PairingReporter.h"

#include "DeviceCrypto.h"

#include "token/BaseHsm.h"
#include "token/IssuerKey.h"

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

namespace {

using bench::Bytes;
using bench::Check;

constexpr std::size_t IdLength = 20;

// A valid attestation of a 20-byte identifier; empty when the build's issuer
// key has no private half here, and then nothing runs.
Bytes MakeAttestation()
{
    const tt::EcKey* issuer = tt::TrustedIssuer();
    if (!issuer)
        return {};
    const tt::EcKey device = tt::EcKey::Generate();
    const Bytes id = bench::RandomBytes(IdLength);
    Bytes a = {1, static_cast<std::uint8_t>(IdLength)};
    a.insert(a.end(), id.begin(), id.end());
    const Bytes signature = device.SignDigest(id);
    a.insert(a.end(), signature.begin(), signature.end());
    const Bytes cert = tt::Certificate(1234567, 1, 1, device.PublicXY(), issuer);
    a.insert(a.end(), cert.begin(), cert.end());
    return a;
}

const Bytes Attestation = MakeAttestation();

// r then s over the digest as it stands, with a public key given as x then y.
bool VerifyRaw(std::span<const std::uint8_t> publicXY, std::span<const std::uint8_t> digest,
               std::span<const std::uint8_t> rs)
{
    const tt::EcKey key = tt::EcKey::FromPublicXY(publicXY);
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    Check(sig && r && s && ECDSA_SIG_set0(sig.get(), r, s) == 1, "ECDSA_SIG_set0");
    unsigned char der[80];
    unsigned char* out = der;
    const int length = i2d_ECDSA_SIG(sig.get(), &out);
    Check(length > 0 && length <= static_cast<int>(sizeof der), "i2d_ECDSA_SIG");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.Get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    Check(ctx && EVP_PKEY_verify_init(ctx.get()) == 1, "EVP_PKEY_verify_init");
    return EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(length), digest.data(), digest.size()) == 1;
}

void KeyAttestVerify_orvanta(benchmark::State& state)
{
    std::vector<std::uint8_t> id;
    for (auto _ : state) {
        const HsmCert cert = BaseHsm::VerifyKeyAttestate(Attestation, id);
        benchmark::DoNotOptimize(cert.Serial);
    }
}

// The same checks in the same order: layout, issuer identifier, the
// certificate's signature over its SHA-256 with the issuer key, the device's
// signature over the identifier with the certificate's key; both keys read
// from their bytes, as the library reads them.
void KeyAttestVerify_openssl(benchmark::State& state)
{
    const std::span<const std::uint8_t> a(Attestation);
    const auto& issuerKey = IssuerKey();
    for (auto _ : state) {
        const std::size_t length = a[1];
        if (a.size() != length + 206 || a[0] != 1) {
            state.SkipWithError("layout refused");
            break;
        }
        const auto cert = a.subspan(2 + length + 64, 140);
        std::uint32_t issuer = 0;
        std::memcpy(&issuer, cert.data() + 8, 4);
        const Bytes digest = tt::Sha256Of(cert.first(76));
        const bool ok = issuer == 1 && VerifyRaw(issuerKey, digest, cert.subspan(76, 64)) &&
                        VerifyRaw(cert.subspan(12, 64), a.subspan(2, length), a.subspan(2 + length, 64));
        if (!ok) {
            state.SkipWithError("attestation refused");
            break;
        }
        benchmark::DoNotOptimize(ok);
    }
}

BENCHMARK(KeyAttestVerify_orvanta)->Unit(benchmark::kMicrosecond);
BENCHMARK(KeyAttestVerify_openssl)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    bench::PairingReporter reporter;
    const bool ran = bench::RunBenchmarks(argc, argv, reporter, "cannot make the attestation", [] {
        if (Attestation.empty())
            throw std::runtime_error("the issuer key of this build has no private half here");
    });
    const auto ours = reporter.times.find("KeyAttestVerify_orvanta");
    const auto theirs = reporter.times.find("KeyAttestVerify_openssl");
    if (!ran || !reporter.errors.empty() || ours == reporter.times.end() || theirs == reporter.times.end())
        return 1;
    const bool met = ours->second < 2e6;
    std::printf("\n%-28s %14s %14s %8s  %s\n", "pair", "orvanta", "OpenSSL", "ratio", "target");
    std::printf("%-28s %11.3f us %11.3f us %7.2fx  %s (< 2 ms)\n", "KeyAttestVerify", ours->second / 1000,
                theirs->second / 1000, ours->second / theirs->second, met ? "met" : "MISSED");
    return met ? 0 : 2;
}
