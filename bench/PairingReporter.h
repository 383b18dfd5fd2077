// Google Benchmark's console table, plus each benchmark's median time over
// its repetitions for the summaries that pair our figures with OpenSSL's;
// and the run's settings that make those pairs fair.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The median of the repetitions: other load on the machine (other builds)
// slows some of them, and both sides of a pair alike.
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
            auto& v = samples[run.run_name.function_name];
            v.push_back(ns);
            times[run.run_name.function_name] = MedianOf(v);
        }
    }

    // Median nanoseconds of the benchmark's repetitions; 0 when it did not run.
    double Median(const std::string& name) const
    {
        const auto it = times.find(name);
        return it == times.end() ? 0 : it->second;
    }

    // Nanoseconds of each repetition by benchmark name, and their median.
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, double> times;
    // Benchmarks that stopped with an error, and why.
    std::vector<std::string> errors;

private:
    static double MedianOf(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

// A summary line's verdict: "met (<= 2x, < 1 ms)", "MISSED (...)", or "-"
// when there is no target; met turns false when a target is missed.
inline std::string Verdict(double ratio, double maxRatio, double ours, double maxOurs, const std::string& maxOursText,
                           bool& met)
{
    std::string bounds;
    bool here = true;
    if (maxRatio > 0) {
        here = here && ratio <= maxRatio;
        char text[32];
        std::snprintf(text, sizeof text, "<= %.3gx", maxRatio);
        bounds += text;
    }
    if (maxOurs > 0) {
        here = here && ours < maxOurs;
        bounds += (bounds.empty() ? "< " : ", < ") + maxOursText;
    }
    met = met && here;
    return bounds.empty() ? "-" : std::string(here ? "met" : "MISSED") + " (" + bounds + ")";
}

// The arguments with the settings of a paired run put in front, so that
// the command line can still change them: five repetitions, run in a random
// order of all benchmarks, so that ours and OpenSSL's are interleaved.
inline std::vector<char*> PairedRunArguments(int argc, char** argv)
{
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaving[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args = {argv[0], repetitions, interleaving};
    args.insert(args.end(), argv + 1, argv + argc);
    args.push_back(nullptr);
    return args;
}

// Google Benchmark set up from the command line (after the settings of a
// paired run), then the preparation (its failure printed after what), then
// every benchmark through the reporter, and the errors they stopped with.
// False when nothing could run.
template <class Prepare>
bool RunBenchmarks(int argc, char** argv, PairingReporter& reporter, const char* what, Prepare&& prepare)
{
    std::vector<char*> args = PairedRunArguments(argc, argv);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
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
