// The wall time of "readlog" as an operator sees it: the real utility under
// a PTY, a private pcscd with the reader driver, and a simulated key whose
// log holds 10,000 entries (9,999 given at provisioning and the login's),
// read in 10,001 exchanges. The time runs from the Enter after "readlog"
// until the prompt follows the last row.
//
//   orvanta_readlog_wall [--runs=N]
//
// N readings (default 3, at most 20) in one logged-in session. Beside the
// wall time, the CPU time the utility's process spent in the same interval
// (its threads' run time from /proc). pcscd runs without its APDU log,
// which adds to the cost of every exchange. The last two lines are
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
using bench::Run;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t Serial = 1234567;
constexpr const char* Password = "12345678";
constexpr std::size_t Entries = 10000;

std::size_t Lines(const std::string& text)
{
    std::size_t n = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
        ++n;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = Option(argc, argv, "runs", 3, 1, 20);
    return bench::WallMain([&](std::vector<double>& wall, std::vector<double>& cpu) {
        PcscdEnv env;
        env.AddKey(PcscdEnv::Prefixed("1"),
                   SimKey{Serial, {"--log-entries", std::to_string(Entries - 1)}, {"--quiet"}});
        env.SetApduLog(false);
        env.Start();
        const auto pty = bench::OpenUtility(Serial);
        Run(*pty, "login", "Користувача: ");
        Run(*pty, Password, "[K]> ");

        for (int i = 0; i < runs; ++i) {
            const auto mark = pty->Mark();
            pty->Type("readlog");
            const std::uint64_t cpuStart = CpuNs(pty->Pid());
            const auto start = Clock::now();
            pty->Press(Key::Enter);
            const std::string prompt = "\r\n\r\n" + std::to_string(Serial) + "[K]> ";
            if (const auto waited = pty->WaitFor(prompt, mark, 300s); !waited.shown)
                throw std::runtime_error(std::string("\"readlog\": ") + waited.message.substr(0, 400));
            const auto end = Clock::now();
            const std::uint64_t cpuEnd = CpuNs(pty->Pid());
            // The command line, the header, the rows and the empty line.
            const std::size_t lines = Lines(pty->Since(mark));
            if (lines != Entries + 3)
                throw std::runtime_error("\"readlog\" printed " + std::to_string(lines) + " lines, not " +
                                         std::to_string(Entries + 3));
            wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            cpu.push_back((cpuEnd - cpuStart) / 1e6);
            std::printf("readlog %d: %.1f ms, the utility's CPU %.1f ms\n", i + 1, wall.back(), cpu.back());
        }
        Run(*pty, "close", "\n> ");
    });
}
