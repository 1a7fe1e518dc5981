// Cost of the cancel query that every reader and the reduction engine poll
// from their inner loops.
//   ThreadRegistryBench --benchmark_filter=NothingCancelled
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include "ToolsModule/ThreadRegistry.h"

namespace {

// Nothing is cancelled anywhere: the common case, 8 threads x 10M calls.
void ShouldCancelThreadNothingCancelled(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(ShouldCancelThread(0));
}
BENCHMARK(ShouldCancelThreadNothingCancelled)->Threads(8)->Iterations(10000000)->UseRealTime();
BENCHMARK(ShouldCancelThreadNothingCancelled)->Threads(1)->Iterations(10000000);

// Some other thread is marked: every query takes the lock and looks itself
// and its (absent) parent up.
void ShouldCancelThreadOtherThreadCancelled(benchmark::State& state) {
    if (state.thread_index() == 0)
        SetCancelThread(true, uint64_t(1) << 40);
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(ShouldCancelThread(0));
    if (state.thread_index() == 0)
        SetCancelThread(false, uint64_t(1) << 40);
}
BENCHMARK(ShouldCancelThreadOtherThreadCancelled)->Threads(8)->Iterations(1000000)->UseRealTime();
BENCHMARK(ShouldCancelThreadOtherThreadCancelled)->Threads(1)->Iterations(1000000);

}  // namespace
