// Per-exchange timings and the figures printed from them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

using BenchClock = std::chrono::steady_clock;

inline double microsecondsSince(BenchClock::time_point start)
{
    return std::chrono::duration<double, std::micro>(BenchClock::now() - start).count();
}

// The sample at fraction `p` (0 < p <= 1) of the sorted list, nearest rank.
inline double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return NAN;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::max<std::size_t>(rank, 1) - 1];
}

// One "name median p99" line per series, read by runs/bench.py.
inline void printLatency(const char* name, const std::vector<double>& samples)
{
    std::printf("%s_median_us %.3f\n%s_p99_us %.3f\n%s_count %zu\n", name, percentile(samples, 0.5),
                name, percentile(samples, 0.99), name, samples.size());
}
