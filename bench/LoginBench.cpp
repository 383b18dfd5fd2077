// The host's side of one login on a fresh device session (device session,
// device authentication, password hashing, the login exchange), beside
// OpenSSL doing the same cryptography, in one run.
//
//   orvanta_login_bench [--wall[=N]] [--benchmark_repetitions=N] [...]
//
// The key object runs on the scripted SCard* functions of the token tests;
// the key's answers are computed with OpenSSL before the timed region, so
// no time of the key's own is counted. --wall also times N (default 10)
// "login" commands of the real utility against a simulated key and prints
// the host's share of that wall time.

#include "LoginDevice.h"
#include "PairingReporter.h"
#include "WallFigures.h"

#include "ScriptedPcsc.h"

#include "crypto/SharedRandom.h"
#include "token/IssuerKey.h"
#include "token/OrvantaToken.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bench::Bytes;
using bench::LoginDevice;
using bench::PreparedLogin;

constexpr std::uint32_t Serial = 1234567;
constexpr const char* Password = "12345678";
constexpr const char* Prefix = "BRELLIXOMANTICS ORVANTA token";
// Prepared logins, used in turn.
constexpr std::size_t PoolSize = 32;

// The command data of a frame (short or extended lengths, MAC after the data).
std::optional<Bytes> FrameData(const Bytes& frame)
{
    if (frame.size() < 12)
        return std::nullopt;
    const bool extended = frame[4] == 0;
    const std::size_t header = extended ? 7 : 5;
    const std::size_t lc = extended ? static_cast<std::size_t>(frame[5] << 8 | frame[6]) : frame[4];
    if (lc < 6 || frame.size() < header + lc)
        return std::nullopt;
    return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(header),
                 frame.begin() + static_cast<std::ptrdiff_t>(header + lc - 6));
}

// Answers the key object's frames from a prepared login: a look-up and a
// copy, nothing computed. The command data the host must send is compared
// and the first difference kept in Fault.
class Replay {
public:
    scripted::Reply Respond(const Bytes& frame)
    {
        if (frame.size() < 2) {
            Fail("a frame of " + std::to_string(frame.size()) + " bytes");
            return {{}, SCARD_F_INTERNAL_ERROR};
        }
        const std::uint8_t opcode = frame[1];
        if (opcode == LoginDevice::GetInfo)
            return {Info};
        if (Current == nullptr)
            return {{}, SCARD_F_INTERNAL_ERROR};
        const auto answer = Current->Answers.find(opcode);
        if (answer == Current->Answers.end()) {
            Fail("unexpected command " + std::to_string(opcode));
            return {{}, SCARD_F_INTERNAL_ERROR};
        }
        if (opcode == LoginDevice::AuthDevice && FrameData(frame) != Current->AuthRequest)
            Fail("command 240 does not carry the challenge and the host's point");
        if (opcode == LoginDevice::UserLogin && FrameData(frame) != Current->LoginBlock)
            Fail("the login does not carry K1 under K2");
        return {answer->second};
    }

    // The host's draws for its scalar and its challenge.
    void Draw(std::span<std::uint8_t> out)
    {
        if (Current == nullptr || Drawn + out.size() > Current->Random.size()) {
            Fail("more random bytes drawn than a login draws");
            std::fill(out.begin(), out.end(), 0);
            return;
        }
        std::memcpy(out.data(), Current->Random.data() + Drawn, out.size());
        Drawn += out.size();
    }

    void Start(const PreparedLogin& login)
    {
        Current = &login;
        Drawn = 0;
    }

    void Fail(const std::string& what)
    {
        if (Fault.empty())
            Fault = what;
    }

    Bytes Info;
    std::string Fault;

private:
    const PreparedLogin* Current = nullptr;
    std::size_t Drawn = 0;
};

// The key object, opened once on the scripted reader, and the prepared logins.
class Rig {
public:
    static Rig& Get()
    {
        static Rig rig;
        return rig;
    }

    LoginDevice Device{ORVANTA_BENCH_ISSUER_PEM, Serial, Password};
    Replay Key;
    std::vector<PreparedLogin> Pool;
    std::unique_ptr<OrvantaToken> Token;

private:
    Rig()
    {
        const auto& trusted = IssuerKey();
        if (Device.IssuerPublicXY() != Bytes(trusted.begin(), trusted.end()))
            throw std::runtime_error(std::string(ORVANTA_BENCH_ISSUER_PEM) +
                                     " is not the issuer key this build's token library trusts");
        Key.Info = Device.InfoAnswer();
        for (std::size_t i = 0; i < PoolSize; ++i)
            Pool.push_back(Device.Prepare());

        scripted::Script::Reset();
        scripted::Reader reader;
        reader.Name = std::string(Prefix) + " 0";
        reader.Atr = {0x3B, 0x8F, 0x11, 0x81, 0x00, 'Z', 'U', 'T', 'A', '8', '.', '3',
                      '1',  '2',  '3',  '4',  '5',  '6', '7', 0x00};
        reader.Respond = [this](const Bytes& frame) { return Key.Respond(frame); };
        scripted::Script::AddReader(std::move(reader));
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
            throw std::runtime_error("no scripted PC/SC context");
        Token = std::make_unique<OrvantaToken>(context_, Prefix, Serial);
    }

    SCARDCONTEXT context_ = 0;
};

enum class Timed { Whole, Authentication, Password };

// One login after another, each on a fresh device session; only the part
// asked for is timed. The device session is closed untimed after each, and
// the close must verify under the login's new keys.
void HostLogin(benchmark::State& state, Timed timed)
{
    Rig& rig = Rig::Get();
    Replay& key = rig.Key;
    OrvantaToken& token = *rig.Token;
    SharedRandom::ScopedSource random([&key](std::span<std::uint8_t> out) { key.Draw(out); });
    using Clock = std::chrono::steady_clock;

    std::size_t next = 0;
    for (auto _ : state) {
        key.Start(rig.Pool[next++ % rig.Pool.size()]);
        try {
            const auto t0 = Clock::now();
            token.OpenSession(true, false);
            const auto t1 = Clock::now();
            token.Login(Password);
            const auto t2 = Clock::now();
            const auto spent = timed == Timed::Whole ? t2 - t0 : timed == Timed::Authentication ? t1 - t0 : t2 - t1;
            state.SetIterationTime(std::chrono::duration<double>(spent).count());
        } catch (const std::exception& e) {
            // A refused frame surfaces as a PC/SC error; the replay knows why.
            state.SkipWithError(key.Fault.empty() ? e.what() : key.Fault.c_str());
            token.CloseSession();
            break;
        }
        if (token.SessionState != SessionState::User)
            key.Fail("no user logged in after the login");
        token.CloseSession();
        if (token.SessionId != 0)
            key.Fail("the device session did not close under the login's keys");
        if (!key.Fault.empty()) {
            state.SkipWithError(key.Fault.c_str());
            break;
        }
    }
}

void LoginFresh_orvanta(benchmark::State& state) { HostLogin(state, Timed::Whole); }
void DeviceAuth_orvanta(benchmark::State& state) { HostLogin(state, Timed::Authentication); }
void PasswordLogin_orvanta(benchmark::State& state) { HostLogin(state, Timed::Password); }

// --- OpenSSL doing the same work --------------------------------------------

struct Md {
    EVP_MD* p = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    ~Md() { EVP_MD_free(p); }
};
struct MdCtx {
    EVP_MD_CTX* p = EVP_MD_CTX_new();
    ~MdCtx() { EVP_MD_CTX_free(p); }
};

// The password chain: the text once, then 9999 passes over the digest.
void OpenSslPasswordChain(const Md& md, Bytes& digest)
{
    MdCtx ctx;
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx.p, md.p, nullptr);
    EVP_DigestUpdate(ctx.p, Password, std::strlen(Password));
    EVP_DigestFinal_ex(ctx.p, digest.data(), &n);
    for (int i = 1; i < 10'000; ++i) {
        EVP_DigestInit_ex(ctx.p, md.p, nullptr);
        EVP_DigestUpdate(ctx.p, digest.data(), 64);
        EVP_DigestFinal_ex(ctx.p, digest.data(), &n);
    }
}

bool Verify(const tt::EcKey& key, const Bytes& digest, std::span<const std::uint8_t> rs)
{
    const Bytes der = bench::DerSignature(rs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.Get(), nullptr);
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The host's cryptography of device authentication: a key pair, the key's
// point read and checked, the certificate and the key's signature verified,
// the shared x and its digest.
Bytes OpenSslAuthentication(const PreparedLogin& login, const Bytes& issuerXY)
{
    const std::span<const std::uint8_t> answer(login.AuthAnswer);
    const tt::EcKey own = tt::EcKey::Generate();
    const Bytes request = own.PublicXY();
    benchmark::DoNotOptimize(request.data());

    const tt::EcKey point = tt::EcKey::FromPublicXY(answer.first(64));
    const auto cert = answer.subspan(128, 140);
    const tt::EcKey issuer = tt::EcKey::FromPublicXY(issuerXY);
    if (!Verify(issuer, tt::Sha256Of(cert.first(76)), cert.subspan(76, 64)))
        throw std::runtime_error("the certificate does not verify");
    const tt::EcKey device = tt::EcKey::FromPublicXY(cert.subspan(12, 64));
    const auto challenge = std::span(login.Random).subspan(33, 16);
    if (!Verify(device, tt::Sha256Of(challenge, answer.first(64)), answer.subspan(64, 64)))
        throw std::runtime_error("the key's signature does not verify");
    const Bytes x = own.SharedX(point);
    return tt::Sha256Of(x);
}

void OpenSslLogin(benchmark::State& state, Timed timed)
{
    Rig& rig = Rig::Get();
    const Md md;
    Bytes digest(64);
    std::size_t next = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const PreparedLogin& login = rig.Pool[next++ % rig.Pool.size()];
        try {
            const auto t0 = Clock::now();
            if (timed != Timed::Password) {
                const Bytes key = OpenSslAuthentication(login, rig.Device.IssuerPublicXY());
                benchmark::DoNotOptimize(key.data());
            }
            if (timed != Timed::Authentication)
                OpenSslPasswordChain(md, digest);
            benchmark::DoNotOptimize(digest.data());
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

void LoginFresh_openssl(benchmark::State& state) { OpenSslLogin(state, Timed::Whole); }
void DeviceAuth_openssl(benchmark::State& state) { OpenSslLogin(state, Timed::Authentication); }
void PasswordLogin_openssl(benchmark::State& state) { OpenSslLogin(state, Timed::Password); }

BENCHMARK(LoginFresh_orvanta)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(LoginFresh_openssl)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DeviceAuth_orvanta)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DeviceAuth_openssl)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PasswordLogin_orvanta)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PasswordLogin_openssl)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- the wall time against a simulated key ----------------------------------

struct Pair {
    const char* name;
    double maxRatio; // 0: no target
    double maxMs;    // 0: no target
};

} // namespace

int main(int argc, char** argv)
{
    const int wallLogins = bench::TakeWallOption(argc, argv, 10, 100);
    bench::PairingReporter reporter;
    if (!bench::RunBenchmarks(argc, argv, reporter, "cannot prepare the logins", [] { Rig::Get(); }))
        return 1;
    const Pair pairs[] = {{"LoginFresh", 1.25, 20}, {"DeviceAuth", 1.5, 0}, {"PasswordLogin", 0, 0}};
    std::printf("\nMedians of the repetitions:\n%-16s %12s %12s %8s  %s\n", "host side", "orvanta", "OpenSSL",
                "ratio", "target");
    bool allMet = true;
    for (const auto& p : pairs) {
        const double ours = reporter.Median(std::string(p.name) + "_orvanta");
        const double theirs = reporter.Median(std::string(p.name) + "_openssl");
        if (ours == 0 || theirs == 0)
            continue;
        const double ratio = ours / theirs;
        const std::string verdict =
            bench::Verdict(ratio, p.maxRatio, ours, p.maxMs * 1e6, std::to_string(static_cast<int>(p.maxMs)) + " ms", allMet);
        std::printf("%-16s %9.3f ms %9.3f ms %7.2fx  %s\n", p.name, ours / 1e6, theirs / 1e6, ratio, verdict.c_str());
    }

    if (wallLogins > 0) {
        std::printf("\nWall time of \"login\" against a simulated key (%d logins, pcscd without its APDU log):\n",
                    wallLogins);
        const auto figures = bench::RunWall(ORVANTA_LOGIN_WALL, "--logins=" + std::to_string(wallLogins),
                                            {"wall_ms", "cpu_ms"});
        if (!figures) {
            std::printf("no wall-time figures\n");
            return 1;
        }
        const bench::Figures& wall = figures->at("wall_ms");
        const bench::Figures& cpu = figures->at("cpu_ms");
        bench::PrintWallAndCpu(wall, cpu, "logins");
        const auto host = reporter.times.find("LoginFresh_orvanta");
        if (host != reporter.times.end())
            std::printf("host share:      %.0f%% of the median wall time (host side %.2f ms above)\n",
                        100 * host->second / 1e6 / wall.medianMs, host->second / 1e6);
        std::printf("utility's share: %.0f%% (its median CPU time over the median wall time)\n",
                    100 * cpu.medianMs / wall.medianMs);
    }
    if (!reporter.errors.empty())
        return 1;
    return allMet ? 0 : 2;
}
