// 10M appends to CXArray under each grow factor, beside std::vector.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <vector>

#include "ToolsModule/XTemplate.h"

namespace {

constexpr int kCount = 10000000;

// Grow factor from the benchmark argument: 0 automatic, -2 doubling, else a step.
void BM_CXArrayAdd(benchmark::State& state) {
    int const growFactor = static_cast<int>(state.range(0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        kelvane::CXArray<int, int> array(true);
        // The factor is set once, while the array is empty; the -1 given to each Add must leave it
        // in force, or the three runs would not differ.
        array.SetSize(0, growFactor);
        for (int i = 0; i < kCount; ++i)
            array.Add(i, -1);
        benchmark::DoNotOptimize(array.GetData());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
// With a step of 4096, ten million appends need about 2,442 growths; doubling from one element
// needs about 24.
BENCHMARK(BM_CXArrayAdd)->Arg(0)->Arg(-2)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_CXArrayAddPreAllocated(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        kelvane::CXArray<int, int> array(true);
        // Inside the loop, so the single large allocation is timed, but no append has to grow the
        // array.
        array.SetSize(kCount, -1);
        array.SetSize(0, -1);  // keeps the block
        for (int i = 0; i < kCount; ++i)
            array.Add(i, -1);
        benchmark::DoNotOptimize(array.GetData());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_CXArrayAddPreAllocated)->Unit(benchmark::kMillisecond);

void BM_VectorPushBack(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // No reserve call: the vector grows by its library's own policy, which makes it the
        // counterpart of BM_CXArrayAdd, not of the preallocated run.
        std::vector<int> vector;
        for (int i = 0; i < kCount; ++i)
            vector.push_back(i);
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_VectorPushBack)->Unit(benchmark::kMillisecond);

}  // namespace
