// OpenSSL's side of a pair run in a child process of this same program, with
// an environment of its own. libcrypto reads OPENSSL_ia32cap once, when it
// loads, so the CPU features it uses cannot be changed for a part of a
// running process: a peer that must run without some of them runs in a
// child started with the variable set.
//
// The child serves requests on its standard input, one a line, "NAME COUNT":
// it runs that work COUNT times and answers "ns N", the nanoseconds the runs
// took, or "error TEXT". Each work is set up once, at its first request, and
// kept, so that only the runs themselves are timed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace bench {

// One piece of work, set up by its constructor and then run any number of times.
class PeerWork {
public:
    virtual ~PeerWork() = default;
    virtual void Once() = 0;
};

using PeerWorks = std::map<std::string, std::function<std::unique_ptr<PeerWork>()>>;

// The first argument that makes this program a peer child.
inline constexpr const char* PeerArgument = "--serve-peer";

// The child's side: serves requests until its input ends; the exit status.
int ServePeer(const PeerWorks& works);

// A child serving requests, started from this program's own file with
// variable=value added to its environment.
class PeerProcess {
public:
    PeerProcess(const std::string& variable, const std::string& value);
    // Ends the child's input and waits for it, by its PID.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The nanoseconds that count runs of the work took in the child; throws
    // std::runtime_error when the child refuses or is gone.
    double Run(const std::string& work, std::int64_t count);

    // variable=value, for messages.
    const std::string& Setting() const { return setting_; }

private:
    std::string setting_;
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

} // namespace bench
