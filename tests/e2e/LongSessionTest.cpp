// One run of the utility through 10,000 commands against a simulated key:
// its resident memory and open descriptors at the start and at the end.
#include <gtest/gtest.h>

#include "tests/e2e/OrvantaSession.h"
#include "tests/support/PcscdTest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

using namespace testenv;

namespace {

struct Usage {
    long rssKiB = 0;
    long fds = 0;
};

Usage UsageOf(pid_t pid)
{
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            u.rssKiB = std::stol(line.substr(6));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++u.fds;
    }
    return u;
}

class LongSession : public PcscdTest {};

TEST_F(LongSession, TenThousandCommandsDoNotGrowTheProcess)
{
    Env().AddKey(PcscdEnv::Prefixed("1"),
                 SimKey{1234567, {"--key", "0:1,label=Підпис", "--log-entries", "3"}, {}});
    Env().Start();
    // Under AddressSanitizer freed memory waits in a quarantine (256 MiB)
    // before it is reused, which would read as growth: none here.
    PtyProcess::Options options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env.set.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : std::string()) +
                              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    PtyProcess pty(OrvantaBinary(), {}, options);
    ASSERT_TRUE(Shown(pty.WaitFor("> ", 0, 10s)));
    std::size_t commands = 0;
    const auto run = [&](const std::string& line, const std::string& until) {
        const std::size_t mark = pty.Mark();
        pty.Type(line);
        pty.Press(Key::Enter);
        return Shown(pty.WaitFor(until, mark, 20s));
    };
    const auto command = [&](const std::string& line, const std::string& prompt) {
        ++commands;
        return run(line, "\n" + prompt);
    };
    ASSERT_TRUE(command("open", "1234567[ ]> "));

    // Every 50 commands: a login and a logout (each adds to the key's log,
    // which so stays short), one readlog, and info and ls in turn.
    const auto cycle = [&] {
        if (!command("login", "") || !run("12345678", "1234567[K]> "))
            return false;
        for (int i = 0; i < 23; ++i)
            if (!command("info", "1234567[K]> ") || !command("ls", "1234567[K]> "))
                return false;
        return command("readlog", "1234567[K]> ") && command("logout", "1234567[ ]> ");
    };
    // The first cycle warms up (device session, caches of the libraries).
    ASSERT_TRUE(cycle()) << PtyProcess::Printable(pty.Since());
    const Usage start = UsageOf(pty.Pid());
    while (commands < 10000)
        ASSERT_TRUE(cycle()) << "after " << commands << " commands: " << PtyProcess::Printable(pty.Since());
    const Usage end = UsageOf(pty.Pid());

    std::cout << "commands " << commands << ", resident memory " << start.rssKiB << " KiB -> " << end.rssKiB
              << " KiB, open descriptors " << start.fds << " -> " << end.fds << "\n";
    RecordProperty("rss_start_kib", std::to_string(start.rssKiB));
    RecordProperty("rss_end_kib", std::to_string(end.rssKiB));
    RecordProperty("fds_start", std::to_string(start.fds));
    RecordProperty("fds_end", std::to_string(end.fds));
    EXPECT_LE(end.fds, start.fds);
    // Generous: allocator noise, never growth per command.
    EXPECT_LE(end.rssKiB, start.rssKiB + 16 * 1024);
    EXPECT_EQ(pty.Output().find("\x1b[91m"), std::string::npos) << "a command failed";
    ASSERT_TRUE(run("exit", ""));
    const auto status = pty.WaitExit(10s);
    ASSERT_TRUE(status.has_value());
}

}  // namespace
