#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// Times single calls of a benchmark's loop and reports their median and 99th percentile in
// microseconds (counters p50_us and p99_us) when the benchmark ends. Each call's time is also
// given as the iteration's time, which counts for benchmarks registered with UseManualTime().
class PerCall {
public:
    explicit PerCall(benchmark::State& state)
        : m_state(state)
    {
        m_samples.reserve(1 << 16);
    }

    template <typename F> void time(F call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto end = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        m_state.SetIterationTime(seconds);
        m_samples.push_back(seconds * 1e6);
    }

    ~PerCall()
    {
        if (m_samples.empty())
            return;
        std::sort(m_samples.begin(), m_samples.end());
        m_state.counters["p50_us"] = m_samples[m_samples.size() / 2];
        m_state.counters["p99_us"] = m_samples[std::min(m_samples.size() - 1, m_samples.size() * 99 / 100)];
    }

    PerCall(const PerCall&) = delete;
    PerCall& operator=(const PerCall&) = delete;

private:
    benchmark::State& m_state;
    std::vector<double> m_samples;
};
