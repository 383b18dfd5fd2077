// Child processes for the end-to-end tests: started with fork/exec, killed
// and reaped by their owner whatever happens to the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Timeouts in the tests are written 5s, 300ms.
using namespace std::chrono_literals;

namespace testenv {

// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise killed by signal
    int code = 0;         // exit code when exited
    int signal = 0;       // signal number when killed

    static ExitStatus FromWait(int status);
    bool Success() const { return exited && code == 0; }
    std::string ToString() const;
};

// The environment a child gets: this process's environment with some names
// set ("NAME=VALUE") and some removed.
struct EnvChanges {
    std::vector<std::string> set;
    std::vector<std::string> unset;
};
std::vector<std::string> BuildEnvironment(const EnvChanges& changes);

// Everything the child needs prepared before fork, so that between fork and
// exec only async-signal-safe calls are made.
struct ExecPlan {
    std::vector<std::string> argv;  // argv[0] is the path of the binary
    std::vector<std::string> env;   // complete environment
    std::vector<char*> argvPtrs;
    std::vector<char*> envPtrs;
    ExecPlan(std::vector<std::string> args, std::vector<std::string> environment);
    ExecPlan(const ExecPlan&) = delete;
    ExecPlan& operator=(const ExecPlan&) = delete;
};

// In the child after fork: ask for SIGKILL when the parent ends (so nothing
// outlives a crashed test), reset signals, close every descriptor above 2
// and exec. Never returns.
[[noreturn]] void ExecChild(const ExecPlan& plan, pid_t parent) noexcept;

// A process running in the background. Not copyable; movable. Destruction
// stops it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;  // argv[0]: path of the binary
        EnvChanges env;
        // stdout and stderr appended to this file; empty: /dev/null.
        std::string logFile;
    };

    ChildProcess() = default;
    explicit ChildProcess(const Options& options);  // throws std::runtime_error when it cannot start
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const noexcept { return pid_; }
    // Still running (reaps it when it has ended).
    bool Running() noexcept;
    // The exit status once it has ended and was reaped.
    const std::optional<ExitStatus>& Status() const noexcept { return status_; }
    // Waits up to timeout for it to end by itself.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout) noexcept;
    // SIGTERM, up to grace for it to end, then SIGKILL. Returns how it ended.
    std::optional<ExitStatus> Stop(std::chrono::milliseconds grace = 5s) noexcept;
    // Sends a signal while it runs.
    void Signal(int sig) noexcept;

private:
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// A finished run of a binary with stdin from /dev/null and its output captured.
struct RunResult {
    ExitStatus status;
    bool timedOut = false;  // killed after the timeout
    std::string out;
    std::string err;
};

// Runs argv to its end, bounded by timeout (then killed).
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s,
              const EnvChanges& env = {});

// Shell-style quoting of an argument list, for messages.
std::string Describe(const std::vector<std::string>& argv);

}  // namespace testenv
