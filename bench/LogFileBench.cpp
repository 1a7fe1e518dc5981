// Cost of the log calls that code everywhere makes while no log is open: the
// enabled test every timing line starts with, and a write made without it.
//   LogFileBench
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include "ToolsModule/LogFile.h"

namespace {

void IsLogFileEnabledWhileOff(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(kelvane::IsLogFileEnabled());
}
BENCHMARK(IsLogFileEnabledWhileOff)->Threads(1);
BENCHMARK(IsLogFileEnabledWhileOff)->Threads(8)->UseRealTime();

void WriteToLogFileWhileOff(benchmark::State& state) {
    int n = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        kelvane::WriteToLogFile("Read scene file %s in %d ms\n", "model.obj", ++n);
}
BENCHMARK(WriteToLogFileWhileOff)->Threads(1);
BENCHMARK(WriteToLogFileWhileOff)->Threads(8)->UseRealTime();

}  // namespace
