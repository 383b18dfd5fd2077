// The orvanta-sim program run by a test: a child with its output in a file,
// and the reader driver's side of its socket (device/SimWire.h).
#pragma once

#include "TestHost.h"
#include "TestKeys.h"

#include "device/SimWire.h"
#include "device/sim/SimFd.h"
#include "tests/support/FileText.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace simproc {

using namespace std::chrono_literals;
using sim::Bytes;

using testenv::FileText;

// One run of the program, its stdout and stderr into a file; env holds
// NAME=VALUE entries that replace or join the test's own environment.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& log, const std::vector<std::string>& env = {})
    {
        args.insert(args.begin(), ORVANTA_SIM_BIN);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> environment(env);
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const auto sameName = [&](const std::string& given) { return nameOf(given) == nameOf(entry); };
            if (std::none_of(env.begin(), env.end(), sameName))
                environment.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot open " + log);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing outlives a test killed by its timeout: a key held in a
            // write waits for a signal.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fd);
        if (pid_ < 0)
            throw std::runtime_error("fork");
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Only while it has not been reaped: pid -1 would be every process.
    void Signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // The exit code, or none when the process is still running at the end
    // of the wait or was killed by a signal.
    std::optional<int> Wait(std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFSIGNALED(status))
                    signal_ = WTERMSIG(status);
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() > end)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The signal that ended it, once reaped; 0 otherwise.
    int KilledBy() const { return signal_; }

private:
    pid_t pid_ = -1;
    int signal_ = 0;
};

struct RunResult {
    int code = -1;
    std::string output;
};

inline RunResult RunSim(const std::vector<std::string>& args, const testkeys::TempDir& dir)
{
    std::string log = dir / "run.log";
    std::filesystem::remove(log);
    Child c(args, log);
    auto code = c.Wait(60s);
    return {code ? *code : -1, FileText(log)};
}

// The reader driver's side of the link.
class Client {
public:
    explicit Client(const std::string& path, std::chrono::milliseconds limit = 10s)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                return;
            fd_.Reset();
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("no simulator listening on " + path);
            std::this_thread::sleep_for(5ms);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // False when the other end is gone.
    bool Send(SimWire::Kind kind, const Bytes& payload)
    {
        Bytes req = {static_cast<std::uint8_t>(kind)};
        std::uint32_t n = static_cast<std::uint32_t>(payload.size());
        for (int i = 3; i >= 0; --i)
            req.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        req.insert(req.end(), payload.begin(), payload.end());
        return ::send(fd_.Get(), req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    // The reply, or none when the connection ends or nothing comes in time.
    std::optional<Bytes> Receive(std::chrono::milliseconds limit = 10s)
    {
        std::uint8_t head[4];
        if (!ReadAll(head, 4, limit))
            return std::nullopt;
        std::uint32_t n = (std::uint32_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        Bytes body(n);
        if (n > 0 && !ReadAll(body.data(), n, limit))
            return std::nullopt;
        return body;
    }
    std::optional<Bytes> Request(SimWire::Kind kind, const Bytes& payload = {})
    {
        if (!Send(kind, payload))
            return std::nullopt;
        return Receive();
    }

private:
    bool ReadAll(std::uint8_t* p, std::size_t n, std::chrono::milliseconds limit)
    {
        while (n > 0) {
            pollfd pfd{fd_.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0)
                return false;
            ssize_t got = ::recv(fd_.Get(), p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    sim::UniqueFd fd_;
};

// The frame exchange through the simulator's socket; nothing once it is gone.
inline testhost::Host::Transmit Through(Client& c)
{
    return [&c](sim::ByteView frame) {
        auto a = c.Request(SimWire::Transmit, Bytes(frame.begin(), frame.end()));
        return a ? *a : Bytes{};
    };
}

inline Bytes InfoFrame()
{
    return testhost::BuildFrame(16, 0, {}, 32, testhost::DefaultKeyBytes(), nullptr);
}

inline bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace simproc
