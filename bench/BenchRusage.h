// Minor page faults and system time of a benchmark's timed loop, reported
// beside its wall time: fresh memory costs a page fault per 4 KB page touched
// and shows up as system time, so these tell allocation cost from work.
//   void BM_Foo(benchmark::State& state) {
//       ...set-up...
//       bench_rusage::Probe probe(state);
//       for (auto _ : state) { ... }
//   }
// The figures are per iteration; a loop that pauses its timing for set-up
// calls probe.Pause() and probe.Resume() beside State's to leave it out.
#pragma once

#include <sys/resource.h>

#include <chrono>

#include <benchmark/benchmark.h>

namespace bench_rusage {

struct Sample {
    long minorFaults = 0;
    double systemSeconds = 0.0;
};

// The figures of a usage record (this process's, or a child's from wait4).
inline Sample SampleOf(rusage const& usage) {
    Sample s;
    s.minorFaults = usage.ru_minflt;
    s.systemSeconds = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
    return s;
}

inline Sample Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return SampleOf(usage);
}

// Takes a sample when built (right before the timed loop) and another when
// destroyed (after it), and sets the counters "minflt" (faults per
// iteration) and "sys_ms" (system milliseconds per iteration). A benchmark
// that goes on working after its loop (distances, read-backs) calls Pause()
// right after the loop, so that work stays out of the figures.
class Probe {
public:
    explicit Probe(benchmark::State& state) : m_state(state), m_start(Now()) {}
    ~Probe() {
        Pause();
        m_state.counters["minflt"] = benchmark::Counter(double(m_faults), benchmark::Counter::kAvgIterations);
        m_state.counters["sys_ms"] = benchmark::Counter(m_systemSeconds * 1e3, benchmark::Counter::kAvgIterations);
    }
    void Pause() {
        if (m_paused)
            return;
        Sample const end = Now();
        m_faults += end.minorFaults - m_start.minorFaults;
        m_systemSeconds += end.systemSeconds - m_start.systemSeconds;
        m_paused = true;
    }
    void Resume() {
        m_start = Now();
        m_paused = false;
    }
    Probe(Probe const&) = delete;
    Probe& operator=(Probe const&) = delete;

private:
    benchmark::State& m_state;
    Sample m_start;
    long m_faults = 0;
    double m_systemSeconds = 0.0;
    bool m_paused = false;
};

// The first iteration on its own: it pays for memory that later iterations
// find in use (fresh pages the kernel clears, caches filled), which the mean
// of a few iterations dilutes. Built right before the timed loop (after any
// Probe), Done() at the end of each iteration body; the first call sets
// "first_ms" (wall), "first_minflt" and "first_sys_ms". Run a benchmark
// alone (--benchmark_filter) to see the process's first call.
class FirstIteration {
public:
    explicit FirstIteration(benchmark::State& state)
        : m_state(state), m_start(Now()), m_startTime(std::chrono::steady_clock::now()) {}
    void Done() {
        if (m_done)
            return;
        m_done = true;
        auto const elapsed = std::chrono::steady_clock::now() - m_startTime;
        Sample const end = Now();
        m_state.counters["first_ms"] = std::chrono::duration<double, std::milli>(elapsed).count();
        m_state.counters["first_minflt"] = double(end.minorFaults - m_start.minorFaults);
        m_state.counters["first_sys_ms"] = (end.systemSeconds - m_start.systemSeconds) * 1e3;
    }
    FirstIteration(FirstIteration const&) = delete;
    FirstIteration& operator=(FirstIteration const&) = delete;

private:
    benchmark::State& m_state;
    Sample m_start;
    std::chrono::steady_clock::time_point m_startTime;
    bool m_done = false;
};

}  // namespace bench_rusage
