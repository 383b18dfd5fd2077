// Google Benchmark's console table, plus each benchmark's median time over
// its repetitions for the summaries that pair our figures with OpenSSL's;
// and the run's settings that make those pairs fair.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
            samples[run.run_name.function_name].push_back(ns);
        }
    }

    // Median nanoseconds of the benchmark's repetitions; 0 when it did not run.
    double Median(const std::string& name) const
    {
        const auto it = samples.find(name);
        if (it == samples.end() || it->second.empty())
            return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }

    // Nanoseconds of each repetition by benchmark name.
    std::map<std::string, std::vector<double>> samples;
    // Benchmarks that stopped with an error, and why.
    std::vector<std::string> errors;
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

} // namespace bench
