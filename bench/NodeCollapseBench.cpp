// The receiver's collapse step over a chain of nested group roots: N group
// roots, each under the one before, each holding one keyed cube. The nodes
// come flat, as the merge hands them over, and the step first puts them back
// under their parents from the parent GUIDs. Arg 0 is N, arg 1 the collapse
// mode (1 by key, 2 by material), arg 2 the order the nodes come in (0
// parents first, 1 children first). One iteration is one step on a fresh
// scene.
#include <benchmark/benchmark.h>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "Brivenna/StandInHost.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/SceneReceiver.h"
#include "ToolsModule/CustomData.h"
#include "tests/3DModule/MeshFixtures.h"
#include "tests/Pallisk/CollapseExchange.h"

using namespace kelvane;

namespace {

// The chain, flat under the root, with one event per node as the merge makes them.
C3DScene* nestedChain(int levels, bool childrenFirst, CBVSceneReceiver::EventMap& events) {
    C3DScene* scene = C3DScene::Create();
    for (int level = 0; level < levels; ++level) {
        const unsigned long long guid = 1000 + 10 * unsigned(level);
        const unsigned long long parent = level > 0 ? guid - 10 : 0;
        CTandrel root;
        root.SetObjectGuid(guid);
        root.SetParentGuid(parent, parent == 0);
        CTandrel keyed;
        keyed.SetObjectGuid(guid + 1);
        keyed.SetParentGuid(guid, false);
        keyed.SetCollapseKey(CXTString<char>("Chairs"), 7000);
        C3DSceneNode* group = new C3DSceneNode(nullptr);
        C3DSceneNode* cube = new C3DSceneNode(mesh_testing::MakeObject(mesh_testing::Cube(float(level))));
        scene->AddNode(nullptr, group, !childrenFirst);
        scene->AddNode(nullptr, cube, !childrenFirst);
        events.Insert(group, new CBVSceneReceiver::SyncEvent(1, root));
        events.Insert(cube, new CBVSceneReceiver::SyncEvent(1, keyed));
    }
    return scene;
}

void BM_CollapseNestedChain(benchmark::State& state) {
    const int levels = int(state.range(0));
    const uint32_t mode = uint32_t(state.range(1));
    const bool childrenFirst = state.range(2) != 0;
    StandInHost host;
    host.SetLineSink([](const std::string&, void*) {}, nullptr);
    host.SetCollapseMode(mode, 0);
    CBVSceneReceiver receiver(&host);
    openCollapseExchange(receiver, mode);
    for (auto _ : state) {
        state.PauseTiming();
        CBVSceneReceiver::EventMap events;
        C3DScene* scene = nestedChain(levels, childrenFirst, events);
        state.ResumeTiming();
        benchmark::DoNotOptimize(receiver.DoCollapse(scene, events));
        state.PauseTiming();
        CBVSceneReceiver::ReleaseAllEvents(events);
        static_cast<CInstanciatedObject*>(scene)->Delete();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * levels);
}
BENCHMARK(BM_CollapseNestedChain)
    ->Args({1000, 1, 0})
    ->Args({4000, 1, 0})
    ->Args({4000, 1, 1})
    ->Args({1000, 2, 0})
    ->Args({4000, 2, 0})
    ->Args({4000, 2, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
