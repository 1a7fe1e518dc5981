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

#include <benchmark/benchmark.h>

namespace bench_rusage {

struct Sample {
    long minorFaults = 0;
    double systemSeconds = 0.0;
};

inline Sample Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Sample s;
    s.minorFaults = usage.ru_minflt;
    s.systemSeconds = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
    return s;
}

// Takes a sample when built (right before the timed loop) and another when
// destroyed (after it), and sets the counters "minflt" (faults per
// iteration) and "sys_ms" (system milliseconds per iteration).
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

}  // namespace bench_rusage
