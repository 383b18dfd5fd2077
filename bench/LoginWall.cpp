// The wall time of "login" as an operator sees it: the real utility under a
// PTY, a private pcscd with the reader driver, and a simulated key. Each
// login is on a fresh device session ("close" and "open" between them); the
// time runs from the Enter after "login" until the prompt shows the user
// logged in, the password typed as soon as it is asked for.
//
//   orvanta_login_wall [--logins=N] [--seconds=S]
//
// N logins (default 10, at most 100), stopping early after S seconds
// (default 60). Beside the wall time, the CPU time the utility's process
// spent in the same interval (its threads' run time from /proc), a check on
// the host's share from inside the real run. pcscd runs without its APDU
// log, which adds to the cost of every exchange. The last two lines are
// "wall_ms MIN MEDIAN MAX COUNT" and "cpu_ms MIN MEDIAN MAX COUNT".

#include "WallRun.h"

#include "tests/support/Paths.h"
#include "tests/support/PcscdEnv.h"
#include "tests/support/Pty.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

using namespace testenv;
using bench::CpuNs;
using bench::Option;
using bench::PrintFigures;
using bench::Run;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t Serial = 1234567;
constexpr const char* Password = "12345678";

struct Sample {
    double wallMs;
    double cpuMs;
};

Sample LoginOnce(PtyProcess& pty, const std::string& keyPrompt)
{
    // A fresh device session for every login.
    Run(pty, "close", "\n> ");
    Run(pty, "open", keyPrompt);

    const auto mark = pty.Mark();
    pty.Type("login");
    const std::uint64_t cpuStart = CpuNs(pty.Pid());
    const auto start = Clock::now();
    pty.Press(Key::Enter);
    if (const auto waited = pty.WaitFor("Користувача: ", mark, 10s); !waited.shown)
        throw std::runtime_error(std::string("\"login\": ") + waited.message);
    pty.Type(Password);
    pty.Press(Key::Enter);
    if (const auto waited = pty.WaitFor("[K]> ", mark, 10s); !waited.shown)
        throw std::runtime_error(std::string("the password: ") + waited.message);
    const auto end = Clock::now();
    const std::uint64_t cpuEnd = CpuNs(pty.Pid());
    return {std::chrono::duration<double, std::milli>(end - start).count(), (cpuEnd - cpuStart) / 1e6};
}

} // namespace

int main(int argc, char** argv)
{
    const int logins = Option(argc, argv, "logins", 10, 1, 100);
    const auto budget = std::chrono::seconds(Option(argc, argv, "seconds", 60, 1, 600));
    return bench::WallMain([&](std::vector<double>& wall, std::vector<double>& cpu) {
        PcscdEnv env;
        // Without a line per frame on the simulator's log, nor in pcscd's.
        env.AddKey(PcscdEnv::Prefixed("1"), SimKey{Serial, {}, {"--quiet"}});
        env.SetApduLog(false);
        env.Start();
        const auto pty = bench::OpenUtility(Serial);
        const std::string keyPrompt = std::to_string(Serial) + "[ ]> ";

        const auto deadline = Clock::now() + budget;
        while (static_cast<int>(wall.size()) < logins && Clock::now() < deadline) {
            const Sample s = LoginOnce(*pty, keyPrompt);
            wall.push_back(s.wallMs);
            cpu.push_back(s.cpuMs);
            std::printf("login %zu: %.2f ms, the utility's CPU %.2f ms\n", wall.size(), s.wallMs, s.cpuMs);
        }
        Run(*pty, "close", "\n> ");
    });
}
