// The orvanta-sim program itself: its command line, the state file it
// writes, and its socket as the reader driver uses it (device/SimWire.h).
#include "TestHost.h"
#include "TestKeys.h"

#include "device/SimWire.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sim::Bytes;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the program, its stdout and stderr into a file.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& log)
    {
        args.insert(args.begin(), ORVANTA_SIM_BIN);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot open " + log);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execv(argv[0], argv.data());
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
    void Signal(int sig) { ::kill(pid_, sig); }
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
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return std::nullopt;
            }
            if (std::chrono::steady_clock::now() > end)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    pid_t pid_ = -1;
};

struct RunResult {
    int code = -1;
    std::string output;
};

RunResult RunSim(const std::vector<std::string>& args, const testkeys::TempDir& dir)
{
    std::string log = dir / "run.log";
    std::filesystem::remove(log);
    Child c(args, log);
    auto code = c.Wait(60s);
    return {code ? *code : -1, ReadText(log)};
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
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
                return;
            ::close(fd_);
            fd_ = -1;
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("no simulator listening on " + path);
            std::this_thread::sleep_for(5ms);
        }
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // False when the other end is gone.
    bool Send(SimWire::Kind kind, const Bytes& payload)
    {
        Bytes req = {static_cast<std::uint8_t>(kind)};
        std::uint32_t n = static_cast<std::uint32_t>(payload.size());
        for (int i = 3; i >= 0; --i)
            req.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        req.insert(req.end(), payload.begin(), payload.end());
        return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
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
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0)
                return false;
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_ = -1;
};

Bytes InfoFrame()
{
    return testhost::BuildFrame(16, 0, {}, 32, testhost::DefaultKeyBytes(), nullptr);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(SimProcess, ProvisionServeAndStop)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    RunResult p = RunSim({"provision", "--state", state, "--serial", "7654321", "--model", "1999", "--fw-minor", "0",
                    "--pages", "8", "--page", "2:public:8:2:4:DEADBEEF", "--user-password", "user-secret-1",
                    "--so-password", "officer-secret-2"},
                   dir);
    ASSERT_EQ(p.code, 0) << p.output;
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ReadText(state);
    for (const char* secret : {"user-secret-1", "officer-secret-2"}) {
        EXPECT_EQ(text.find(secret), std::string::npos);
        EXPECT_EQ(p.output.find(secret), std::string::npos);
    }
    EXPECT_NE(text.find(sim::ToHex(sim::HashPassword("user-secret-1").k1)), std::string::npos);

    std::string sock = dir / "key.sock";
    std::string log = dir / "serve.log";
    Child serve({"serve", "--state", state, "--socket", sock}, log);
    {
        Client c(sock);
        ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto atr = c.Request(SimWire::PowerUp);
        ASSERT_TRUE(atr);
        EXPECT_EQ(*atr, sim::MakeAtr(8, 0, 7654321));
        auto info = c.Request(SimWire::Transmit, InfoFrame());
        ASSERT_TRUE(info);
        ASSERT_EQ(info->size(), 40u);
        EXPECT_EQ(info->back(), 0);
        EXPECT_EQ(sim::Le32(info->data() + 6), 7654321u);
        EXPECT_EQ(sim::Le32(info->data() + 10), 1999u);
        auto map = c.Request(SimWire::Transmit,
                             testhost::BuildFrame(18, 0, {}, 256, testhost::DefaultKeyBytes(), nullptr));
        ASSERT_TRUE(map);
        ASSERT_EQ(map->size(), 8u + 32u);
        EXPECT_EQ(sim::ToHex(Bytes(map->begin() + 14, map->begin() + 18)), "8C020400");
    }
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
    EXPECT_FALSE(Exists(sock));
    std::string out = ReadText(log);
    EXPECT_NE(out.find("listening on"), std::string::npos) << out;
    EXPECT_NE(out.find("op 16"), std::string::npos) << out;
}

TEST(SimProcess, VanishPullsTheCard)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    ASSERT_EQ(RunSim({"provision", "--state", state, "--serial", "1"}, dir).code, 0);
    for (unsigned after : {0u, 2u}) {
        std::string sock = dir / "key.sock";
        Child serve({"serve", "--state", state, "--socket", sock, "--vanish-after", std::to_string(after)},
                    dir / "serve.log");
        Client c(sock);
        ASSERT_TRUE(c.Request(SimWire::PowerUp));
        for (unsigned i = 0; i < after; ++i)
            ASSERT_TRUE(c.Request(SimWire::Transmit, InfoFrame())) << i;
        EXPECT_FALSE(c.Request(SimWire::Transmit, InfoFrame()));
        EXPECT_EQ(serve.Wait(), 0);
        EXPECT_FALSE(Exists(sock));
    }
}

TEST(SimProcess, OneConnectionAtATime)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    ASSERT_EQ(RunSim({"provision", "--state", state, "--serial", "1"}, dir).code, 0);
    std::string sock = dir / "key.sock";
    Child serve({"serve", "--state", state, "--socket", sock}, dir / "serve.log");
    auto first = std::make_unique<Client>(sock);
    ASSERT_TRUE(first->Request(SimWire::PowerUp));
    Client second(sock);
    ASSERT_TRUE(second.Send(SimWire::PowerUp, {}));
    EXPECT_FALSE(second.Receive(300ms));
    first.reset();
    EXPECT_TRUE(second.Receive());
    serve.Signal(SIGINT);
    EXPECT_EQ(serve.Wait(), 0);
}

TEST(SimProcess, StaleSocketIsTakenOverABusyOneIsNot)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    ASSERT_EQ(RunSim({"provision", "--state", state, "--serial", "1"}, dir).code, 0);
    std::string sock = dir / "key.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);
    }
    Child serve({"serve", "--state", state, "--socket", sock}, dir / "serve.log");
    {
        Client c(sock);
        ASSERT_TRUE(c.Request(SimWire::PowerUp));
    }
    RunResult second = RunSim({"serve", "--state", state, "--socket", sock}, dir);
    EXPECT_EQ(second.code, 1);
    EXPECT_NE(second.output.find("in use"), std::string::npos) << second.output;
    serve.Signal(SIGTERM);
    EXPECT_EQ(serve.Wait(), 0);
}

TEST(SimProcess, CommandLineErrors)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    std::string sock = dir / "key.sock";
    const std::vector<std::string> usage[] = {
        {},
        {"bogus"},
        {"provision", "--state", state},
        {"provision", "--serial", "1"},
        {"provision", "--state", state, "--serial", "4294967296"},
        {"provision", "--state", state, "--serial", "1", "--pages", "256"},
        {"provision", "--state", state, "--serial", "1", "--pages", "4", "--page", "4:public"},
        {"provision", "--state", state, "--serial", "1", "--unknown", "1"},
        {"provision", "--state", state, "--serial", "1", "--info-kept", "16:1"},
        {"provision", "--state", state, "--serial", "1", "--atr", "3B0"},
        {"provision", "--state", state, "--serial", "1", "--key", "0:11,id=sha1"},
        {"provision", "--state", state, "--serial", "1", "--pages", "4", "--key", "4:1"},
        {"serve", "--state", state},
        {"serve", "--state", state, "--socket", sock, "--fail", "16"},
        {"serve", "--state", state, "--socket", sock, "--auth-point", "elsewhere"},
        {"serve", "--state", state, "--socket", sock, "--first-session", "0"},
        {"serve", "--state", state, "--socket", sock, "--quiet=1"},
    };
    for (const auto& args : usage) {
        RunResult r = RunSim(args, dir);
        EXPECT_EQ(r.code, 2) << (args.empty() ? "" : args[0]) << " " << r.output;
        EXPECT_FALSE(Exists(state));
    }
    RunResult help = RunSim({"--help"}, dir);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.output.find("--vanish-after"), std::string::npos);

    EXPECT_EQ(RunSim({"serve", "--state", state, "--socket", sock}, dir).code, 1);
    ASSERT_EQ(RunSim({"provision", "--state", state, "--serial", "1"}, dir).code, 0);
    EXPECT_EQ(RunSim({"provision", "--state", state, "--serial", "2"}, dir).code, 2);
    EXPECT_EQ(sim::LoadState(state).serial, 1u);
    EXPECT_EQ(RunSim({"provision", "--state", state, "--serial", "2", "--force"}, dir).code, 0);
    EXPECT_EQ(sim::LoadState(state).serial, 2u);
    RunResult noIssuer = RunSim({"serve", "--state", state, "--socket", sock, "--cert-serial", "5", "--issuer-key",
                           dir / "missing.pem"},
                          dir);
    EXPECT_EQ(noIssuer.code, 1);
    EXPECT_NE(noIssuer.output.find("missing.pem"), std::string::npos) << noIssuer.output;
    EXPECT_FALSE(Exists(sock));
}

}  // namespace
