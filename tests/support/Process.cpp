#include "tests/support/Process.h"

#include "device/sim/SimFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testenv {

// On Linux a raw status of 256 gives exited with code 1, and a raw status of 9 gives signal 9.
ExitStatus ExitStatus::FromWait(int status)
{
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

std::string ExitStatus::ToString() const
{
    if (exited)
        return "exit code " + std::to_string(code);
    return std::string("signal ") + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
}

// An inherited entry is dropped when its name is in either list, and the set entries are appended
// last. A name never appears both inherited and set, and a name in both lists ends up set: with
// TERM=linux inherited, setting TERM=xterm leaves only the latter.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes)
{
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = nameOf(entry);
        bool drop = false;
        for (const auto& u : changes.unset)
            drop = drop || u == name;
        for (const auto& s : changes.set)
            drop = drop || nameOf(s) == name;
        if (!drop)
            env.push_back(std::move(entry));
    }
    for (const auto& s : changes.set)
        env.push_back(s);
    return env;
}

ExecPlan::ExecPlan(std::vector<std::string> args, std::vector<std::string> environment)
    : argv(std::move(args)), env(std::move(environment))
{
    if (argv.empty())
        throw std::invalid_argument("no program to run");
    // The pointers refer to the plan's own strings, so argv and env must not change from here on;
    // a copied plan would point into the original. execve needs the null pointer at the end of
    // each array.
    for (auto& a : argv)
        argvPtrs.push_back(a.data());
    argvPtrs.push_back(nullptr);
    for (auto& e : env)
        envPtrs.push_back(e.data());
    envPtrs.push_back(nullptr);
}

void ExecChild(const ExecPlan& plan, pid_t parent) noexcept
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come. The child then has
    // another parent, which this comparison detects.
    if (::getppid() != parent)
        ::_exit(127);
    // The signal mask and ignored signals survive exec, so the program would otherwise inherit
    // whatever the test process had set.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse a new action; those failures are harmless and not looked at.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(plan.argvPtrs[0], plan.argvPtrs.data(), plan.envPtrs.data());
    // Reached only when execve failed. Descriptor 2 is already redirected, so the text lands in
    // the caller's log, pipe or terminal.
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(2, msg, sizeof(msg) - 1);
    (void)ignored;
    ::_exit(127);
}

ChildProcess::ChildProcess(const Options& options)
{
    ExecPlan plan(options.argv, BuildEnvironment(options.env));
    std::string log = options.logFile.empty() ? "/dev/null" : options.logFile;
    sim::UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out)
        throw std::runtime_error("cannot open " + log + ": " + std::strerror(errno));
    sim::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in.Get(), 0);
        ::dup2(out.Get(), 1);
        ::dup2(out.Get(), 2);
        ExecChild(plan, parent);
    }
    int err = errno;
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(err));
    pid_ = pid;
}

ChildProcess::~ChildProcess()
{
    Stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), status_(other.status_)
{
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        Stop();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

bool ChildProcess::Running() noexcept
{
    if (pid_ < 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so how it ended is unknown; the
    // default ExitStatus then does not count as success.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        status_ = r == pid_ ? ExitStatus::FromWait(status) : ExitStatus{};
        pid_ = -1;
        return false;
    }
    return true;
}

// Polls every 5 ms. The process is checked before the deadline, so a timeout of zero still notices
// one that has already ended.
std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) noexcept
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return status_;
}

void ChildProcess::Signal(int sig) noexcept
{
    if (pid_ > 0)
        ::kill(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::Stop(std::chrono::milliseconds grace) noexcept
{
    if (pid_ < 0)
        return status_;
    ::kill(pid_, SIGTERM);
    // No value means the child outlasted the grace period. SIGKILL cannot be caught, so the wait
    // below may block.
    if (!Wait(grace)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = ExitStatus::FromWait(status);
        pid_ = -1;
    }
    return status_;
}

RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, const EnvChanges& env)
{
    ExecPlan plan(argv, BuildEnvironment(env));
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    sim::UniqueFd outR(outPipe[0]), outW(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    sim::UniqueFd errR(errPipe[0]), errW(errPipe[1]);
    sim::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in.Get(), 0);
        ::dup2(outW.Get(), 1);
        ::dup2(errW.Get(), 2);
        ExecChild(plan, parent);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    outW.Reset();
    errW.Reset();

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd fds[2] = {{outOpen ? outR.Get() : -1, POLLIN, 0}, {errOpen ? errR.Get() : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
            if (r > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    if (result.timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = ExitStatus::FromWait(status);
    return result;
}

std::string Describe(const std::vector<std::string>& argv)
{
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty())
            s += ' ';
        bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+") == std::string::npos;
        if (plain) {
            s += a;
        } else {
            s += '\'';
            // A single quote closes the quoting, adds an escaped quote and opens it again: it's
            // becomes 'it'\''s'. An empty argument becomes ''.
            for (char c : a)
                s += c == '\'' ? std::string("'\\''") : std::string(1, c);
            s += '\'';
        }
    }
    return s;
}

}  // namespace testenv
