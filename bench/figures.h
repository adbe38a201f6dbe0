#pragma once
// What a Google Benchmark program of ours collects while its cases run and prints in its summary after them:
// each case's own timings, recorded under a name, become a median and percentiles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace benchfigures {

struct Figures {
    double seconds = 0;    // median
    double p99Seconds = 0; // 99th percentile
    double p999Seconds = 0;
    std::size_t samples = 0;
    std::size_t over2ms = 0;
};

inline std::map<std::string, Figures>& figures() {
    static std::map<std::string, Figures> all;
    return all;
}

inline double toSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

inline void record(const std::string& name, std::vector<double> samples) {
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    Figures f;
    f.seconds = samples[samples.size() / 2];
    f.p99Seconds = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    f.p999Seconds = samples[std::min(samples.size() - 1, samples.size() * 999 / 1000)];
    f.samples = samples.size();
    f.over2ms = static_cast<std::size_t>(
        std::count_if(samples.begin(), samples.end(), [](double s) { return s > 2e-3; }));
    figures()[name] = f;
}

// "21 us", "4.7 ms", "1.250 s"; microseconds with as many decimals as given.
inline std::string duration(double seconds, int microsecondDecimals = 0) {
    char text[64];
    if (seconds < 1e-3)
        std::snprintf(text, sizeof text, "%.*f us", microsecondDecimals, seconds * 1e6);
    else if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

enum class Pick { Median, P99, P999 };

// A recorded figure as text, "-" when that case did not run.
inline std::string show(const char* name, Pick pick = Pick::Median, int microsecondDecimals = 0) {
    auto it = figures().find(name);
    if (it == figures().end())
        return "-";
    const Figures& f = it->second;
    return duration(pick == Pick::P999  ? f.p999Seconds
                    : pick == Pick::P99 ? f.p99Seconds
                                        : f.seconds,
                    microsecondDecimals);
}

// main(): runs the cases Google Benchmark is asked for, then the program's summary.
inline int runThenSummarize(int argc, char** argv, void (*summary)()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    summary();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchfigures
