// The test's own pcscd, with readers the test declares and simulated keys in
// them, in a private mount namespace (see PrivateMounts.h): everything the
// test process starts (orvanta, pcsc_scan) talks to this pcscd only.
//
//   testenv::PcscdEnv env;                       // throws EnvUnavailable: skip
//   auto k1 = env.AddKey("BRELLIXOMANTICS ORVANTA token 1", {.serial = 1234567, .provision = {"--model", "2000"}});
//   auto empty = env.AddReader(testenv::PcscdEnv::Prefixed("empty"));
//   env.Start();                                 // keys provisioned, simulators and pcscd running, readers seen
//   env.StopSim(k1);                             // card removed, and seen so by pcscd
//   env.Apdus();                                 // what pcscd logged of the exchanges
//
// Everything started is stopped and everything mounted or written is undone
// by the destructor.
#pragma once

#include "tests/support/Bytes.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/Process.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// A simulated key: its provisioning and the test switches it is served with.
struct SimKey {
    std::uint32_t serial = 1234567;
    // Further options of "orvanta-sim provision", e.g. {"--model", "2000", "--fw-minor", "3"}.
    std::vector<std::string> provision;
    // Test switches of "orvanta-sim serve".
    std::vector<std::string> serve;
};

// One exchange as pcscd's APDU log shows it.
struct LoggedApdu {
    Bytes command;
    Bytes answer;        // empty when the exchange failed
    bool answered = false;
};

class PcscdEnv {
public:
    // kReaderPrefix + " " + suffix.
    static std::string Prefixed(const std::string& suffix);

    PcscdEnv();
    ~PcscdEnv();
    PcscdEnv(const PcscdEnv&) = delete;
    PcscdEnv& operator=(const PcscdEnv&) = delete;

    // Readers, in the order pcscd lists them. Declared before Start, or while
    // pcscd is stopped (they count from its next start). Each returns the
    // reader's index.
    //
    // A reader without a card. A test may put its own card in it with a
    // WirePeer on SocketPath(index).
    std::size_t AddReader(const std::string& name);
    // A reader with a simulated key (orvanta-sim).
    std::size_t AddKey(const std::string& name, SimKey key);

    // Provisions the keys not yet provisioned, starts their simulators and
    // pcscd, and waits until pcscd lists every reader in its card state.
    void Start();

    void StartPcscd();
    void StopPcscd();
    // Whether pcscd logs every exchange (Apdus reads that log); on unless
    // turned off, and counted from pcscd's next start. The log adds to
    // the cost of every exchange, which a timing may want left out.
    void SetApduLog(bool on) { apduLog_ = on; }
    void RestartPcscd();
    bool PcscdRunning();

    // Provisions (again, from nothing) reader index's key.
    void Provision(std::size_t index);
    void Provision(std::size_t index, SimKey key);
    // Starts the simulator, with other switches if given; waits until it
    // listens and, while pcscd runs, until pcscd sees the card.
    void StartSim(std::size_t index, std::optional<std::vector<std::string>> serve = std::nullopt);
    // Stops the simulator (card removed); waits until pcscd sees the reader
    // empty unless waitRemoved is false.
    void StopSim(std::size_t index, bool waitRemoved = true);
    // Kills the simulator with SIGKILL, by the PID this environment holds, as
    // a key that dies in the middle of whatever it does; its socket stays
    // behind as such a key leaves it. Waits until pcscd sees the reader
    // empty unless waitRemoved is false.
    void KillSim(std::size_t index, bool waitRemoved = true);
    bool SimRunning(std::size_t index);
    // What the simulator wrote to stdout and stderr so far.
    std::string SimLog(std::size_t index) const;

    // The reader's name as pcscd lists it (the declared name with pcscd's
    // " NN 00" after it); known once pcscd has started.
    std::string ReaderName(std::size_t index) const;
    const std::string& DeclaredName(std::size_t index) const;
    // The reader's DEVICENAME (a folder) and the socket in it.
    std::string ReaderDir(std::size_t index) const;
    std::string SocketPath(std::size_t index) const;
    std::string StateFile(std::size_t index) const;
    std::size_t ReaderCount() const { return readers_.size(); }

    // Waits until pcscd shows a card in the reader (present) or none.
    bool WaitCard(std::size_t index, bool present, std::chrono::milliseconds timeout = 10s);

    // pcscd's output (debug log with APDUs), across restarts.
    std::string PcscdLog() const;
    // The log's present length, to read only what comes after.
    std::size_t LogMark() const;
    // The exchanges in the log from the mark on, whole (an extended frame of
    // 2064 bytes included).
    std::vector<LoggedApdu> Apdus(std::size_t fromMark = 0) const;

    const std::string& Dir() const { return dir_.Path(); }

private:
    struct Reader;

    void WriteConfig() const;
    void WaitReady(std::chrono::milliseconds timeout);
    bool Listening(const std::string& socketPath) const;
    Reader& At(std::size_t index);
    const Reader& At(std::size_t index) const;

    // Entered before anything is created or mounted.
    struct Namespace {
        Namespace() { EnterPrivateMounts(); }
    } namespace_;
    TempDir dir_;
    std::string runDir_;
    std::unique_ptr<BindMount> runMount_;
    std::vector<std::unique_ptr<Reader>> readers_;
    ChildProcess pcscd_;
    bool apduLog_ = true;
};

// Parses pcscd's log text into exchanges.
std::vector<LoggedApdu> ParseApduLog(const std::string& log);

}  // namespace testenv
