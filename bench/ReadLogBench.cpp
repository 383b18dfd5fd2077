// The host's side of reading an event log of 10,000 entries (10,001
// exchanges) with a role logged in, beside OpenSSL doing the same
// cryptography, in one run.
//
//   orvanta_readlog_bench [--wall[=N]] [--benchmark_repetitions=N] [...]
//
// The key object runs on the scripted SCard* functions of the token tests;
// every answer (the entry encrypted in step with the host's keystream and
// MACed under the session key) is computed with OpenSSL before the timed
// region, so no time of the key's own is counted. --wall also times N
// (default 3) "readlog" commands of the real utility against a simulated key
// with such a log, and prints the exchanges per second and the host's share.

#include "PairingReporter.h"
#include "FakeKey.h"
#include "WallFigures.h"

#include "ScriptedPcsc.h"
#include "ScriptedToken.h"

#include "token/OrvantaToken.h"

#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tt::Bytes;

constexpr std::uint32_t Serial = 1234567;
constexpr std::size_t Entries = 10000;
constexpr std::size_t Exchanges = Entries + 1;

const Bytes SessionKey = tt::Hex("000102030405060708090A0B0C0D0E0F");
const Bytes Counter = tt::Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");

// Entry i: a login at a second apart, numbered from 1.
Bytes Entry(std::size_t i)
{
    Bytes e(16, 0);
    const auto number = static_cast<std::uint32_t>(i + 1);
    const auto time = static_cast<std::uint32_t>(94694400 + i);
    for (int b = 0; b < 4; ++b) {
        e[b] = static_cast<std::uint8_t>(number >> (8 * b));
        e[4 + b] = static_cast<std::uint8_t>(time >> (8 * b));
        e[12 + b] = 0xFF;
    }
    e[8] = 38;
    e[9] = 0xFF;
    e[11] = 0xFF;
    return e;
}

// The key's answers, in order: each entry, then status 97. The keystream
// runs over each request's 4 bytes of index and each answer's 16 bytes.
std::vector<Bytes> PrepareAnswers()
{
    tt::Keystream stream(SessionKey, Counter);
    std::vector<Bytes> answers;
    answers.reserve(Exchanges);
    for (std::size_t i = 0; i < Exchanges; ++i) {
        stream.Next(4);
        const bool end = i == Entries;
        Bytes data = end ? Bytes{} : Entry(i);
        const std::uint8_t status = end ? 97 : 0;
        Bytes plain = data;
        plain.push_back(0x90);
        plain.push_back(status);
        const Bytes mac = tt::Mac6(SessionKey, plain);
        stream.Apply(data);
        answers.push_back(tt::Concat({mac, data, Bytes{0x90, status}}));
    }
    return answers;
}

// Answers the key object's frames from the prepared list: a look-up and a copy.
class Replay {
public:
    scripted::Reply Respond(const Bytes& frame)
    {
        // Opcode 162, 4 bytes of data and a 6-byte MAC, 22 bytes expected.
        if (frame.size() >= 2 && frame[1] == 16)
            return {Info};
        if (frame.size() != 16 || frame[1] != 162 || frame[4] != 10 || frame[15] != 22 || next >= Answers.size()) {
            if (Fault.empty())
                Fault = "an unexpected frame of " + std::to_string(frame.size()) + " bytes";
            return {{}, SCARD_F_INTERNAL_ERROR};
        }
        return {Answers[next++]};
    }

    Bytes Info;
    std::vector<Bytes> Answers;
    std::size_t next = 0;
    std::string Fault;
};

// The key object, opened once on the scripted reader, and the answers.
class Rig {
public:
    static Rig& Get()
    {
        static Rig rig;
        return rig;
    }

    // A logged-in state from the keys the answers were made under, the
    // keystream from its start.
    void Start()
    {
        tt::PutSessionKeys(*Token, SessionKey, Counter);
        Token->SessionState = SessionState::User;
        Key.next = 0;
    }

    Replay Key;
    std::unique_ptr<OrvantaToken> Token;

private:
    Rig()
    {
        tt::InfoRecord info;
        info.Serial = Serial;
        info.Model = 2000;
        Key.Info = tt::Answer(tt::DefaultKeyBytes(), info.Encode(), 0);
        Key.Answers = PrepareAnswers();

        Token = bench::OpenScriptedToken(Serial, [this](const Bytes& frame) { return Key.Respond(frame); });
    }
};

void ReadLog_orvanta(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        rig.Start();
        std::vector<LogRecord> records;
        try {
            const auto t0 = Clock::now();
            records = rig.Token->ReadLog();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        } catch (const std::exception& e) {
            state.SkipWithError(rig.Key.Fault.empty() ? e.what() : rig.Key.Fault.c_str());
            break;
        }
        if (records.size() != Entries || records.back().Number != Entries || records.back().Operation != "LOGIN  ") {
            state.SkipWithError("the log read is not the log answered");
            break;
        }
    }
    state.counters["exchanges"] = Exchanges;
}

// --- OpenSSL doing the same work --------------------------------------------

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The 48-bit CBC-MAC over the zero-padded message, block by block.
void Mac6(EVP_CIPHER_CTX* ecb, const std::uint8_t* message, std::size_t length, std::uint8_t out[6])
{
    std::uint8_t chain[16] = {};
    int n = 0;
    for (std::size_t at = 0; at < length; at += 16) {
        for (std::size_t i = 0; i < 16 && at + i < length; ++i)
            chain[i] ^= message[at + i];
        EVP_EncryptUpdate(ecb, chain, &n, chain, 16);
    }
    std::memcpy(out, chain, 6);
}

// Per exchange: the request's MAC over header and index, the index
// encrypted; the answer's data decrypted and its MAC checked.
void ReadLog_openssl(benchmark::State& state)
{
    const Rig& rig = Rig::Get();
    CipherCtx ecb, ctr;
    if (EVP_EncryptInit_ex(ecb.p, EVP_aes_128_ecb(), nullptr, SessionKey.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ecb.p, 0) != 1) {
        state.SkipWithError("AES-128-ECB");
        return;
    }
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        if (EVP_EncryptInit_ex(ctr.p, EVP_aes_128_ctr(), nullptr, SessionKey.data(), Counter.data()) != 1) {
            state.SkipWithError("AES-128-CTR");
            return;
        }
        bool ok = true;
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < Exchanges; ++i) {
            std::uint8_t request[9] = {0xFF, 162, 0, 0, 10};
            for (int b = 0; b < 4; ++b)
                request[5 + b] = static_cast<std::uint8_t>(i >> (8 * b));
            std::uint8_t mac[6];
            Mac6(ecb.p, request, sizeof request, mac);
            int n = 0;
            EVP_EncryptUpdate(ctr.p, request + 5, &n, request + 5, 4);
            benchmark::DoNotOptimize(request);

            const Bytes& answer = rig.Key.Answers[i];
            std::uint8_t plain[18];
            const std::size_t data = answer.size() - 8;
            std::memcpy(plain, answer.data() + 6, data + 2);
            if (data > 0)
                EVP_EncryptUpdate(ctr.p, plain, &n, plain, static_cast<int>(data));
            Mac6(ecb.p, plain, data + 2, mac);
            ok = ok && CRYPTO_memcmp(mac, answer.data(), 6) == 0;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!ok) {
            state.SkipWithError("an answer's MAC does not verify");
            return;
        }
    }
}

BENCHMARK(ReadLog_orvanta)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadLog_openssl)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int wallRuns = bench::TakeWallOption(argc, argv, 3, 20);
    bench::PairingReporter reporter;
    if (!bench::RunBenchmarks(argc, argv, reporter, "cannot prepare the log", [] { Rig::Get(); }))
        return 1;
    const auto ours = reporter.times.find("ReadLog_orvanta");
    const auto theirs = reporter.times.find("ReadLog_openssl");
    if (ours != reporter.times.end() && theirs != reporter.times.end())
        std::printf("\n%-16s %12s %12s %8s\n%-16s %9.3f ms %9.3f ms %7.2fx\n", "host side", "orvanta", "OpenSSL",
                    "ratio", "ReadLog", ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second);

    if (wallRuns > 0) {
        std::printf("\nWall time of \"readlog\" of %zu entries (%zu exchanges) against a simulated key (%d runs,\n"
                    "pcscd without its APDU log):\n",
                    Entries, Exchanges, wallRuns);
        const auto figures =
            bench::RunWall(ORVANTA_READLOG_WALL, "--runs=" + std::to_string(wallRuns), {"wall_ms", "cpu_ms"});
        if (!figures) {
            std::printf("no wall-time figures\n");
            return 1;
        }
        const bench::Figures& wall = figures->at("wall_ms");
        const bench::Figures& cpu = figures->at("cpu_ms");
        std::printf("wall:            min %8.1f ms, median %8.1f ms, max %8.1f ms over %d runs\n", wall.minMs,
                    wall.medianMs, wall.maxMs, wall.count);
        std::printf("exchanges:       %.0f per second (median)\n", Exchanges / (wall.medianMs / 1e3));
        std::printf("utility's CPU:   min %8.1f ms, median %8.1f ms, max %8.1f ms\n", cpu.minMs, cpu.medianMs,
                    cpu.maxMs);
        if (ours != reporter.times.end())
            std::printf("host share:      %.1f%% of the median wall time (host side %.2f ms above)\n",
                        100 * ours->second / 1e6 / wall.medianMs, ours->second / 1e6);
        std::printf("utility's share: %.1f%% (its median CPU time over the median wall time)\n",
                    100 * cpu.medianMs / wall.medianMs);
    }
    return reporter.errors.empty() ? 0 : 1;
}
