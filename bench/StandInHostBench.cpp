// The stand-in host's answers to the receiver's deletion order: a store of
// N nodes (20 top nodes, the rest spread under them) whose every node the
// receiver sorts children first, as it does for a node-list deletion or for
// the nodes a mode-2 exchange no longer lists. One iteration is one sort,
// a depth query per node. The end of an exchange is timed too: N parents
// that each lost their only child, each asked for its children and then
// destroyed, as the receiver cleans them up. And a group query answered by
// the receiver in this process: N source nodes in one chain of collapsed
// nodes, each holding two neighbours, so that the closure from the first
// grows the set N - 1 times by one GUID; one iteration is one query.
#include <benchmark/benchmark.h>

#include "Brivenna/StandInHost.h"
#include "Pallisk/SceneReceiver.h"
#include "ToolsModule/CustomData.h"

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

void BM_GroupQueryOverAChain(benchmark::State& state) {
    const int count = int(state.range(0));
    StandInHost host;
    host.SetLineSink([](const std::string&, void*) {}, nullptr);
    host.SetAcceptMode(CTandrel::SyncGroupQuery);
    host.SetCollapseMode(CTandrel::CollapseNoSubType, 0);
    for (int i = 1; i < count; ++i)
        host.AddCollapsed(1000000 + unsigned(i), {unsigned(i), unsigned(i) + 1});
    CBVSceneReceiver receiver(&host);
    // Unconnected: the answers fail to send, which the handlers ignore.
    CXSocket from;
    const auto deliver = [&](uint32_t code, const CTandrel& record) {
        CCustomData bag;
        record.SetTandrel(bag);
        receiver.ReceiveMessageData(from, code, nullptr, 0, &bag);
    };
    CTandrel begin;
    begin.SetDataType(CTandrel::DataTypeBeginExchange);
    begin.SetCompatibleVersion();
    begin.SetSynchroMode(CTandrel::SyncGroupQuery);
    begin.SetCollapseMode(CTandrel::CollapseNoSubType, 0);
    deliver(kSyncBeginExchange, begin);
    CXArray<unsigned long long> first;
    first.Add(1);
    CTandrel query;
    query.SetDataType(CTandrel::DataType(4));
    query.SetGuids(first);
    for (auto _ : state)
        deliver(kSyncQueryGroups, query);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GroupQueryOverAChain)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
