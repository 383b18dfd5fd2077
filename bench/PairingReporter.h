// Google Benchmark's console table, plus each benchmark's best time over its
// repetitions for the summaries that pair our figures with OpenSSL's.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The best run is the least disturbed by other load on the machine.
class PairingReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal, so that a saved run reads as plain text.
    PairingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred)
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.function_name;
            const auto it = times.find(name);
            if (it == times.end() || ns < it->second)
                times[name] = ns;
        }
    }

    // Nanoseconds by benchmark name.
    std::map<std::string, double> times;
    // Benchmarks that stopped with an error, and why.
    std::vector<std::string> errors;
};

// Google Benchmark set up from the command line, then the preparation (its
// failure printed after what), then every benchmark through the reporter,
// and the errors they stopped with. False when nothing could run.
template <class Prepare>
bool RunBenchmarks(int& argc, char** argv, PairingReporter& reporter, const char* what, Prepare&& prepare)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    try {
        prepare();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", what, e.what());
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& error : reporter.errors)
        std::printf("ERROR %s\n", error.c_str());
    return true;
}

} // namespace bench
