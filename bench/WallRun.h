// What the wall-time programs share: their options, the CPU time of the
// utility's process, a command typed at its prompt, and the figures they
// print for the benchmark that runs them ("NAME MIN MEDIAN MAX COUNT").
#pragma once

#include "tests/support/Paths.h"
#include "tests/support/PcscdEnv.h"
#include "tests/support/Pty.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// --NAME=VALUE, clamped to [low, high]; fallback when not given.
inline int Option(int argc, char** argv, const std::string& name, int fallback, int low, int high)
{
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with(prefix))
            return std::clamp(std::atoi(arg.c_str() + prefix.size()), low, high);
    }
    return fallback;
}

// Nanoseconds the process's threads have run on a CPU so far.
inline std::uint64_t CpuNs(pid_t pid)
{
    std::uint64_t total = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t ns = 0;
        if (in >> ns)
            total += ns;
    }
    return total;
}

// Types a line and waits for text after it.
inline void Run(testenv::PtyProcess& pty, const std::string& line, const std::string& until)
{
    const auto mark = pty.Mark();
    pty.Type(line);
    pty.Press(testenv::Key::Enter);
    if (const auto waited = pty.WaitFor(until, mark, std::chrono::seconds(10)); !waited.shown)
        throw std::runtime_error("\"" + line + "\": " + waited.message);
}

// "NAME MIN MEDIAN MAX COUNT"
inline void PrintFigures(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%s %.3f %.3f %.3f %zu\n", name, values.front(), median, values.back(), n);
}

// The utility under a PTY, the key with this serial number opened.
inline std::unique_ptr<testenv::PtyProcess> OpenUtility(std::uint32_t serial)
{
    auto pty = std::make_unique<testenv::PtyProcess>(testenv::OrvantaBinary());
    if (const auto waited = pty->WaitFor("> ", 0, std::chrono::seconds(10)); !waited.shown)
        throw std::runtime_error(std::string("no prompt: ") + waited.message);
    Run(*pty, "open", std::to_string(serial) + "[ ]> ");
    return pty;
}

// A wall-time program's frame: measure() adds its samples (wall and CPU
// milliseconds), then their figures are printed. The exit status: 0; 1 on a
// failure or without a sample; 3 where the machine gives no private pcscd.
inline int WallMain(const std::function<void(std::vector<double>& wall, std::vector<double>& cpu)>& measure)
{
    std::vector<double> wall, cpu;
    try {
        measure(wall, cpu);
    } catch (const testenv::EnvUnavailable& e) {
        std::printf("no private pcscd on this machine: %s\n", e.what());
        return 3;
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    if (wall.empty())
        return 1;
    PrintFigures("wall_ms", wall);
    PrintFigures("cpu_ms", cpu);
    return 0;
}

} // namespace bench
