// What the wall-time programs share: their options, the CPU time of the
// utility's process, a command typed at its prompt, and the figures they
// print for the benchmark that runs them ("NAME MIN MEDIAN MAX COUNT").
#pragma once

#include "tests/support/Pty.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (auto ok = pty.WaitFor(until, mark, std::chrono::seconds(10)); !ok)
        throw std::runtime_error("\"" + line + "\": " + ok.message());
}

// "NAME MIN MEDIAN MAX COUNT"
inline void PrintFigures(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("%s %.3f %.3f %.3f %zu\n", name, values.front(), median, values.back(), n);
}

} // namespace bench
