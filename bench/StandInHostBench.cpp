// The stand-in host's answers to the receiver's deletion order: a store of
// N nodes (20 top nodes, the rest spread under them) whose every node the
// receiver sorts children first, as it does for a node-list deletion or for
// the nodes a mode-2 exchange no longer lists. One iteration is one sort,
// a depth query per node. The end of an exchange is timed too: N parents
// that each lost their only child, each asked for its children and then
// destroyed, as the receiver cleans them up.
#include <benchmark/benchmark.h>

#include "Brivenna/StandInHost.h"

using namespace kelvane;

namespace {

void BM_SortByChildDepth(benchmark::State& state) {
    const int count = int(state.range(0));
    StandInHost host;
    for (int i = 0; i < count; ++i)
        host.AddNode(100 + unsigned(i), i < 20 ? 0 : 100 + unsigned(i % 20));
    for (auto _ : state) {
        CXArray<CTandrel::GuidSortInfo> items;
        for (int i = 0; i < count; ++i)
            items.Add(CTandrel::GuidSortInfo(100 + unsigned(i), CTandrel::DataType(1)));
        host.SortByChildDepth(items);
        benchmark::DoNotOptimize(items.GetData());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SortByChildDepth)->Arg(1000)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CleanTouchedParents(benchmark::State& state) {
    const int count = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        StandInHost host;
        for (int i = 0; i < count; ++i) {
            host.AddNode(100000 + unsigned(i), 0);
            host.AddNode(200000 + unsigned(i), 100000 + unsigned(i));
        }
        for (int i = 0; i < count; ++i)
            host.DestroyNode(200000 + unsigned(i));
        host.SetLineSink([](const std::string&, void*) {}, nullptr);
        state.ResumeTiming();
        for (int i = 0; i < count; ++i) {
            GuidKindMap children;
            host.GetItemGuids(&children, CTandrel::DataType(1), 100000 + unsigned(i));
            if (children.GetCount() == 0)
                host.DestroyNode(100000 + unsigned(i));
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CleanTouchedParents)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
