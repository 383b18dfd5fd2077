// The wall time of "ls" as an operator sees it: the real utility under a
// PTY, a private pcscd with the reader driver, and a simulated key whose 64
// pages are all in use (FullMap.h), the user logged in so that every object
// is listed. The time runs from the Enter after "ls" until the prompt is
// back after the table. A first listing, untimed, counts its exchanges in
// pcscd's APDU log; pcscd then starts again without the log, which adds to
// the cost of every exchange, for the timed ones.
//
//   orvanta_ls_wall [--listings=N] [--seconds=S]
//
// N listings (default 20, at most 200), stopping early after S seconds
// (default 60). The last lines are "wall_ms MIN MEDIAN MAX COUNT",
// "cpu_ms ..." (the utility's CPU time in the same interval, from /proc) and
// "exchanges ..." (of the first listing).

#include "FullMap.h"
#include "WallRun.h"

#include "tests/support/Paths.h"
#include "tests/support/PcscdEnv.h"
#include "tests/support/Pty.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testenv;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t Serial = 1234567;
constexpr const char* UserPrompt = "1234567[K]> ";

struct Sample {
    double wallMs;
    double cpuMs;
};

void LogIn(PtyProcess& pty)
{
    bench::Run(pty, "login", "Користувача: ");
    bench::Run(pty, "12345678", UserPrompt);
}

Sample ListOnce(PtyProcess& pty)
{
    const auto mark = pty.Mark();
    pty.Type("ls");
    const std::uint64_t cpuStart = bench::CpuNs(pty.Pid());
    const auto start = Clock::now();
    pty.Press(Key::Enter);
    if (const auto waited = pty.WaitFor(UserPrompt, mark, 10s); !waited.shown)
        throw std::runtime_error(std::string("\"ls\": ") + waited.message);
    const auto end = Clock::now();
    const std::uint64_t cpuEnd = bench::CpuNs(pty.Pid());
    // The last row: the key on page 0, below every file and every other key.
    const std::string last = std::to_string(bench::FullMapObjects) + ": ключ 01 ";
    if (pty.Since(mark).find(last) == std::string::npos)
        throw std::runtime_error("the table has no row \"" + last + "\": " + PtyProcess::Printable(pty.Since(mark)));
    return {std::chrono::duration<double, std::milli>(end - start).count(), (cpuEnd - cpuStart) / 1e6};
}

// The exchanges of one listing, as pcscd's APDU log shows them.
std::size_t CountedListing(PcscdEnv& env, PtyProcess& pty)
{
    const std::size_t logMark = env.LogMark();
    ListOnce(pty);
    // pcscd may write its last lines a moment after the answer.
    std::size_t exchanges = env.Apdus(logMark).size();
    for (int i = 0; i < 20 && exchanges < 1 + bench::FullMapObjects; ++i) {
        std::this_thread::sleep_for(10ms);
        exchanges = env.Apdus(logMark).size();
    }
    return exchanges;
}

} // namespace

int main(int argc, char** argv)
{
    const int listings = bench::Option(argc, argv, "listings", 20, 1, 200);
    const auto budget = std::chrono::seconds(bench::Option(argc, argv, "seconds", 60, 1, 600));
    std::vector<double> exchanges;
    const int status = bench::WallMain([&](std::vector<double>& wall, std::vector<double>& cpu) {
        PcscdEnv env;
        env.AddKey(PcscdEnv::Prefixed("1"), SimKey{Serial, bench::ProvisionArgs(bench::FullMap()), {"--quiet"}});
        env.Start();
        const auto pty = bench::OpenUtility(Serial);
        LogIn(*pty);
        exchanges.push_back(static_cast<double>(CountedListing(env, *pty)));
        std::printf("ls with pcscd's APDU log: %.0f exchanges\n", exchanges.back());

        bench::Run(*pty, "close", "\n> ");
        env.StopPcscd();
        env.SetApduLog(false);
        env.StartPcscd();
        bench::Run(*pty, "open", std::to_string(Serial) + "[ ]> ");
        LogIn(*pty);
        const auto deadline = Clock::now() + budget;
        while (static_cast<int>(wall.size()) < listings && Clock::now() < deadline) {
            const Sample s = ListOnce(*pty);
            wall.push_back(s.wallMs);
            cpu.push_back(s.cpuMs);
            std::printf("ls %zu: %.2f ms, the utility's CPU %.2f ms\n", wall.size(), s.wallMs, s.cpuMs);
        }
        bench::Run(*pty, "close", "\n> ");
    });
    if (status == 0)
        bench::PrintFigures("exchanges", exchanges);
    return status;
}
