// The stand-in host's answers to the receiver's deletion order: a store of
// N nodes (20 top nodes, the rest spread under them) whose every node the
// receiver sorts children first, as it does for a node-list deletion or for
// the nodes a mode-2 exchange no longer lists. One iteration is one sort,
// a depth query per node.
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

}  // namespace
