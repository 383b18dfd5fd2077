// The orvanta-sim program itself: its command line, the state file it
// writes, and its socket as the reader driver uses it (device/SimWire.h).
#include "SimProcess.h"

#include "device/sim/SimProtocol.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace simproc;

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
    std::string text = FileText(state);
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
    std::string out = FileText(log);
    EXPECT_NE(out.find("listening on"), std::string::npos) << out;
    EXPECT_NE(out.find("op 16"), std::string::npos) << out;
}

// Once the new state file is renamed into place it is the key's state, even
// when its directory then cannot be flushed: a password change is answered
// as done, holds at once, and the next write builds on it.
TEST(SimProcess, AWriteWhoseDirectoryIsNotFlushedStands)
{
    testkeys::TempDir dir;
    const std::string state = dir / "key.json";
    const RunResult p = RunSim({"provision", "--state", state, "--serial", "4242", "--pages", "8"}, dir);
    ASSERT_EQ(p.code, 0) << p.output;
    const std::string sock = dir / "key.sock";
    const std::string log = dir / "serve.log";
    const sim::PasswordKeys changed = sim::HashPassword("new secret");
    Bytes password(changed.k1.begin(), changed.k1.end());
    password.insert(password.end(), changed.k2.begin(), changed.k2.end());
    // Page 3, public data of two bytes.
    const Bytes page = {3, 0x8C, 3, 2, 0, 0xAB, 0xCD};

    // Write 1 is the login's log entry, write 2 the password; the program
    // brings its own sanitizer runtime, so the shim may come first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    Child serve({"serve", "--state", state, "--socket", sock}, log,
                {"LD_PRELOAD=" ORVANTA_DIR_FLUSH_FAILS, "DIR_FLUSH_FAILS=2",
                 "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0"});
    {
        Client c(sock);
        ASSERT_TRUE(c.Request(SimWire::PowerUp));
        testhost::Host h(Through(c));
        ASSERT_NO_FATAL_FAILURE(h.LogIn("12345678"));
        EXPECT_EQ(h.Transact(64, password).status, 0);
        ASSERT_EQ(h.Logout().status, 0);
        EXPECT_EQ(h.Login("12345678").status, sim::Status::WrongPassword);
        ASSERT_EQ(h.Login("new secret").status, 0);
        EXPECT_EQ(h.Transact(74, page).status, 0);
    }
    serve.Signal(SIGTERM);
    ASSERT_EQ(serve.Wait(), 0);
    const std::string out = FileText(log);
    EXPECT_NE(out.find("orvanta-sim: " + state + ": cannot flush the directory of the state file (Input/output error)"),
              std::string::npos)
        << out;

    const sim::KeyState kept = sim::LoadState(state);
    EXPECT_EQ(kept.user.k1, changed.k1);
    EXPECT_EQ(kept.user.k2, changed.k2);
    EXPECT_EQ(kept.pages[3].data, (Bytes{0xAB, 0xCD}));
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
        {"provision", "--state", state, "--serial", "1", "--log-entry", "256:0"},
        {"provision", "--state", state, "--serial", "1", "--log-entry", "38"},
        {"provision", "--state", state, "--serial", "1", "--log-entries", "100001"},
        {"provision", "--state", state, "--serial", "1", "--log-entries", "60000", "--log-entries", "40001"},
        {"provision", "--state", state, "--serial", "1", "--key", "0:11,id=sha1"},
        {"provision", "--state", state, "--serial", "1", "--pages", "4", "--key", "4:1"},
        {"serve", "--state", state},
        {"serve", "--state", state, "--socket", sock, "--fail", "16"},
        {"serve", "--state", state, "--socket", sock, "--auth-point", "elsewhere"},
        {"serve", "--state", state, "--socket", sock, "--first-session", "0"},
        {"serve", "--state", state, "--socket", sock, "--quiet=1"},
        {"serve", "--state", state, "--socket", sock, "--hold-in-write", "0:part"},
        {"serve", "--state", state, "--socket", sock, "--hold-in-write", "1:half"},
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

TEST(SimProcess, ProvisionedLogInTheOrderGiven)
{
    testkeys::TempDir dir;
    std::string state = dir / "key.json";
    ASSERT_EQ(RunSim({"provision", "--state", state, "--serial", "1", "--log-entries", "2", "--log-entry",
                      "70:5:none:none:0x1F", "--log-entries=1"},
                     dir)
                  .code,
              0);
    const auto log = sim::LoadState(state).log;
    ASSERT_EQ(log.size(), 4u);
    const std::uint8_t opcodes[] = {2, 38, 70, 40};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].number, i + 1);
        EXPECT_EQ(log[i].opcode, opcodes[i]) << i;
    }
    EXPECT_EQ(log[2].time, 5u);
    EXPECT_EQ(log[2].keyId, 0x1Fu);
}

}  // namespace
