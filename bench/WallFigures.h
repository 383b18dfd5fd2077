// The benchmarks' side of a wall-time program: the --wall option, and the
// program run with its figures read back.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace bench {

struct Figures {
    double minMs = 0, medianMs = 0, maxMs = 0;
    int count = 0;
};

// Runs the wall-time program with its arguments, passing its output
// through; its lines "NAME MIN MEDIAN MAX COUNT" for the names given are
// taken as figures. None when it fails or gives no figures of the first name.
inline std::optional<std::map<std::string, Figures>> RunWall(const std::string& program, const std::string& arguments,
                                                             std::initializer_list<const char*> names)
{
    std::fflush(stdout);
    FILE* out = popen(("'" + program + "' " + arguments).c_str(), "r");
    if (out == nullptr) {
        std::perror("popen");
        return std::nullopt;
    }
    std::map<std::string, Figures> figures;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        char name[32];
        Figures f;
        const bool parsed =
            std::sscanf(line, "%31s %lf %lf %lf %d", name, &f.minMs, &f.medianMs, &f.maxMs, &f.count) == 5;
        if (parsed && std::any_of(names.begin(), names.end(), [&](const char* n) { return std::strcmp(n, name) == 0; }))
            figures[name] = f;
        else
            std::fputs(line, stdout);
    }
    if (pclose(out) != 0 || figures[*names.begin()].count == 0)
        return std::nullopt;
    return figures;
}

// Takes --wall (fallback runs) or --wall=N (1 to max) out of the arguments;
// 0 when not given.
inline int TakeWallOption(int& argc, char** argv, int fallback, int max)
{
    int runs = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wall")
            runs = fallback;
        else if (arg.starts_with("--wall="))
            runs = std::max(1, std::min(max, std::atoi(arg.c_str() + 7)));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return runs;
}

// The wall time and the utility's CPU time of the runs ("logins", "listings").
inline void PrintWallAndCpu(const Figures& wall, const Figures& cpu, const char* runs)
{
    std::printf("wall:            min %6.2f ms, median %6.2f ms, max %6.2f ms over %d %s\n", wall.minMs,
                wall.medianMs, wall.maxMs, wall.count, runs);
    std::printf("utility's CPU:   min %6.2f ms, median %6.2f ms, max %6.2f ms\n", cpu.minMs, cpu.medianMs, cpu.maxMs);
}

} // namespace bench
