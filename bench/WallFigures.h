// The benchmarks' side of a wall-time program: "--wall[=N]" taken from the
// arguments, and the program run with its figures read back.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace bench {

struct Figures {
    double minMs = 0, medianMs = 0, maxMs = 0;
    int count = 0;
};

struct WallFigures {
    Figures wall, cpu;
};

// Runs the command, passing its output through; its lines
// "wall_ms MIN MEDIAN MAX COUNT" and "cpu_ms ..." give the figures.
inline std::optional<WallFigures> RunWall(const std::string& command)
{
    std::fflush(stdout);
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        std::perror("popen");
        return std::nullopt;
    }
    WallFigures figures;
    char line[512];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        char name[16];
        Figures f;
        if (std::sscanf(line, "%15s %lf %lf %lf %d", name, &f.minMs, &f.medianMs, &f.maxMs, &f.count) == 5 &&
            (std::strcmp(name, "wall_ms") == 0 || std::strcmp(name, "cpu_ms") == 0))
            (name[0] == 'w' ? figures.wall : figures.cpu) = f;
        else
            std::fputs(line, stdout);
    }
    if (pclose(out) != 0 || figures.wall.count == 0)
        return std::nullopt;
    return figures;
}

// Takes --wall (fallback runs) or --wall=N (1 to high) out of the
// arguments; 0 when not given.
inline int TakeWallOption(int& argc, char** argv, int fallback, int high)
{
    int runs = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wall")
            runs = fallback;
        else if (arg.starts_with("--wall="))
            runs = std::max(1, std::min(high, std::atoi(arg.c_str() + 7)));
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return runs;
}

} // namespace bench
