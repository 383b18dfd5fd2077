// The host's side of "ls" on a key whose 64 pages are all in use (the
// object listing with the user logged in: the map, then one record per
// object, every frame MACed and encrypted), beside OpenSSL doing the same
// cryptography, in one run.
//
//   orvanta_ls_bench [--wall[=N]] [--benchmark_repetitions=N] [...]
//
// The key object runs on the scripted SCard* functions of the token tests.
// The key's answers to one listing are made once, before anything is timed,
// by the token tests' fake key (OpenSSL); every timed listing is answered
// from that record, a look-up and a copy. --wall also times N (default 20)
// "ls" commands of the real utility against a simulated key with the same
// pages and prints the host's share of that wall time.

#include "FakeKey.h"
#include "FullMap.h"
#include "ObjectPages.h"
#include "PairingReporter.h"
#include "WallFigures.h"

#include "ScriptedPcsc.h"

#include "token/OrvantaToken.h"

#include <benchmark/benchmark.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tt::Bytes;

constexpr std::uint32_t Serial = 1234567;
constexpr const char* Prefix = "BRELLIXOMANTICS ORVANTA token";
const Bytes SessionKey = tt::Hex("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes Counter = tt::Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");

// One exchange of the recorded listing, as the host's side sees it.
struct Exchange {
    Bytes Request;     // the frame on the wire
    Bytes MacInput;    // header and plaintext data, as the MAC covers them
    std::size_t RequestData = 0;
    Bytes Answer;      // the frame on the wire: MAC, encrypted data, trailer
    Bytes PlainBody;   // plaintext data and trailer, as the MAC covers them
};

// Answers the key object's frames: through the fake key while recording,
// from the record afterwards, where a frame other than the recorded one is
// a fault.
class Replay {
public:
    scripted::Reply Respond(const Bytes& frame)
    {
        if (Recording) {
            const scripted::Reply reply = Key->Respond(frame);
            const tt::Frame& f = Key->Received.back();
            Log.push_back({frame, f.MacInput, f.Data.size(), reply.Answer, {}});
            return reply;
        }
        if (Key->Stream == nullptr) // opening: the information request
            return Key->Respond(frame);
        if (Next >= Log.size() || frame != Log[Next].Request) {
            if (Fault.empty())
                Fault = "frame " + std::to_string(Next) + " differs from the recorded listing";
            return {{}, SCARD_F_INTERNAL_ERROR};
        }
        return {Log[Next++].Answer};
    }

    std::shared_ptr<tt::FakeKey> Key = std::make_shared<tt::FakeKey>();
    std::vector<Exchange> Log;
    bool Recording = false;
    std::size_t Next = 0;
    std::string Fault;
};

class Rig {
public:
    static Rig& Get()
    {
        static Rig rig;
        return rig;
    }

    // The login's keys put in force afresh, so that every listing runs the
    // same keystream as the recorded one.
    void PutKeys()
    {
        tt::PutSessionKeys(*Token, SessionKey, Counter);
        Key.Next = 0;
    }

    Replay Key;
    std::unique_ptr<OrvantaToken> Token;

private:
    Rig()
    {
        tt::FakeMemory memory;
        for (const bench::MapPage& m : bench::FullMap())
            memory.Pages[static_cast<std::uint8_t>(m.Index)] = {m.Page.Header()[0], m.Page.link, m.Page.data};
        memory.Install(*Key.Key);
        tt::InfoRecord info;
        info.Serial = Serial;
        Key.Key->On[16] = [info](const tt::Frame&) { return tt::FakeKey::Result{0, info.Encode()}; };

        scripted::Script::Reset();
        scripted::Reader reader;
        reader.Name = std::string(Prefix) + " 0";
        reader.Atr = tt::KeyAtr('3');
        reader.Respond = [this](const Bytes& frame) { return Key.Respond(frame); };
        scripted::Script::AddReader(std::move(reader));
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS)
            throw std::runtime_error("no scripted PC/SC context");
        Token = std::make_unique<OrvantaToken>(context_, Prefix, Serial);

        // The user logged in on both sides, as after "login".
        Token->SessionState = SessionState::User;
        PutKeys();
        Key.Key->MacKey = SessionKey;
        Key.Key->Stream = std::make_unique<tt::Keystream>(SessionKey, Counter);
        Key.Recording = true;
        const std::size_t listed = Token->ListFiles().size();
        Key.Recording = false;
        if (listed != bench::FullMapObjects || Key.Log.size() != 1 + listed || Key.Key->BadMacs != 0)
            throw std::runtime_error("the recorded listing is not the full map's");

        // The answers' plaintext, from the one keystream that runs over
        // requests and answers in turn.
        tt::Keystream stream(SessionKey, Counter);
        for (Exchange& e : Key.Log) {
            stream.Next(e.RequestData);
            e.PlainBody.assign(e.Answer.begin() + 6, e.Answer.end());
            stream.Apply(std::span(e.PlainBody).first(e.PlainBody.size() - 2));
        }
    }

    SCARDCONTEXT context_ = 0;
};

void ListFiles_orvanta(benchmark::State& state)
{
    Rig& rig = Rig::Get();
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        rig.PutKeys();
        try {
            const auto t0 = Clock::now();
            const std::vector<HsmFileInfo> list = rig.Token->ListFiles();
            const auto t1 = Clock::now();
            state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
            if (list.size() != bench::FullMapObjects)
                rig.Key.Fault = "a listing of " + std::to_string(list.size()) + " objects";
        } catch (const std::exception& e) {
            state.SkipWithError(rig.Key.Fault.empty() ? e.what() : rig.Key.Fault.c_str());
            break;
        }
        if (!rig.Key.Fault.empty()) {
            state.SkipWithError(rig.Key.Fault.c_str());
            break;
        }
    }
}

// --- OpenSSL doing the same work --------------------------------------------

struct CipherCtx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// The 48-bit CBC-MAC: AES-128-CBC with a zero IV over the message padded
// with zeros, the first 6 bytes of the last block.
void Mac6(const CipherCtx& cbc, const Bytes& message, Bytes& padded, std::uint8_t* mac)
{
    static const std::uint8_t zeroIv[16] = {};
    padded.assign(message.begin(), message.end());
    padded.resize((message.size() + 15) / 16 * 16, 0);
    int len = 0;
    if (EVP_EncryptInit_ex(cbc.p, nullptr, nullptr, nullptr, zeroIv) != 1 ||
        EVP_EncryptUpdate(cbc.p, padded.data(), &len, padded.data(), static_cast<int>(padded.size())) != 1)
        throw std::runtime_error("AES-128-CBC failed");
    std::memcpy(mac, padded.data() + padded.size() - 16, 6);
}

// Each request's MAC over its header and plaintext data and its data
// encrypted; each answer's data decrypted and its MAC over data and trailer
// checked.
void ListFiles_openssl(benchmark::State& state)
{
    const Rig& rig = Rig::Get();
    CipherCtx cbc, ctr;
    EVP_CIPHER_CTX_set_padding(cbc.p, 0);
    if (EVP_EncryptInit_ex(cbc.p, EVP_aes_128_cbc(), nullptr, SessionKey.data(), nullptr) != 1) {
        state.SkipWithError("AES-128-CBC");
        return;
    }
    Bytes padded, data;
    std::uint8_t mac[6];
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        try {
            const auto t0 = Clock::now();
            int len = 0;
            if (EVP_EncryptInit_ex(ctr.p, EVP_aes_128_ctr(), nullptr, SessionKey.data(), Counter.data()) != 1)
                throw std::runtime_error("AES-128-CTR failed");
            for (const Exchange& e : rig.Key.Log) {
                Mac6(cbc, e.MacInput, padded, mac);
                data.assign(e.MacInput.end() - static_cast<std::ptrdiff_t>(e.RequestData), e.MacInput.end());
                EVP_EncryptUpdate(ctr.p, data.data(), &len, data.data(), static_cast<int>(data.size()));
                data.assign(e.Answer.begin() + 6, e.Answer.end() - 2);
                EVP_EncryptUpdate(ctr.p, data.data(), &len, data.data(), static_cast<int>(data.size()));
                data.push_back(e.Answer[e.Answer.size() - 2]);
                data.push_back(e.Answer.back());
                Mac6(cbc, data, padded, mac);
                if (CRYPTO_memcmp(mac, e.Answer.data(), 6) != 0)
                    throw std::runtime_error("an answer's MAC does not verify");
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

BENCHMARK(ListFiles_orvanta)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ListFiles_openssl)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    const int wallListings = bench::TakeWallOption(argc, argv, 20, 200);
    bench::PairingReporter reporter;
    if (!bench::RunBenchmarks(argc, argv, reporter, "cannot record the listing", [] { Rig::Get(); }))
        return 1;
    const auto ours = reporter.times.find("ListFiles_orvanta");
    const auto theirs = reporter.times.find("ListFiles_openssl");
    std::printf("\n%-16s %12s %12s %8s\n", "host side", "orvanta", "OpenSSL", "ratio");
    if (ours != reporter.times.end() && theirs != reporter.times.end())
        std::printf("%-16s %9.1f us %9.1f us %7.2fx  (%zu exchanges)\n", "ListFiles", ours->second / 1e3,
                    theirs->second / 1e3, ours->second / theirs->second, Rig::Get().Key.Log.size());

    bool met = true;
    if (wallListings > 0) {
        std::printf("\nWall time of \"ls\" against a simulated key with 64 pages in use (%d listings, pcscd\n"
                    "without its APDU log; the exchanges counted in a first listing with it):\n",
                    wallListings);
        const auto figures = bench::RunWall(ORVANTA_LS_WALL, "--listings=" + std::to_string(wallListings),
                                            {"wall_ms", "cpu_ms", "exchanges"});
        if (!figures) {
            std::printf("no wall-time figures\n");
            return 1;
        }
        const bench::Figures& wall = figures->at("wall_ms");
        const bench::Figures& cpu = figures->at("cpu_ms");
        const bench::Figures exchanges = figures->count("exchanges") ? figures->at("exchanges") : bench::Figures{};
        bench::PrintWallAndCpu(wall, cpu, "listings");
        std::printf("exchanges:       %.0f in the listing counted (the map and one per object: %zu)\n",
                    exchanges.maxMs, 1 + bench::FullMapObjects);
        if (exchanges.minMs != exchanges.maxMs || exchanges.maxMs != 1 + bench::FullMapObjects) {
            std::printf("unexpected number of exchanges\n");
            return 1;
        }
        if (ours != reporter.times.end()) {
            const double share = ours->second / 1e6 / wall.medianMs;
            met = share < 0.10;
            std::printf("host share:      %.1f%% of the median wall time (host side %.3f ms above), target < 10%%: %s\n",
                        100 * share, ours->second / 1e6, met ? "met" : "MISSED");
        }
        std::printf("utility's share: %.1f%% (its median CPU time over the median wall time)\n",
                    100 * cpu.medianMs / wall.medianMs);
    }
    if (!reporter.errors.empty())
        return 1;
    return met ? 0 : 2;
}
