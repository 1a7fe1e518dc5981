// Copies into a large scene: 1,000 nodes copied one call at a time into a
// scene of 20,000 meshes, from 1,000 different nodes (their IDs free in the
// target) or from one node again and again (each later copy's ID held by
// the first, so it takes a new one).
#include <benchmark/benchmark.h>

#include <vector>

#include "BenchRusage.h"

#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"

namespace {

using namespace kelvane;

constexpr int kCopies = 1000;

C3DSceneNode* SmallMesh(int i) {
    return CreateCube(C3DTPoint<float>(float(i), 0, 0), 1, 1, 1, false, 1, kNewChannelID);
}

void BM_CopyNodesIntoLargeScene(benchmark::State& state) {
    int const targetNodes = int(state.range(0));
    bool const sameSource = state.range(1) != 0;
    C3DScene target;
    for (int i = 0; i < targetNodes; ++i)
        target.AddNode(nullptr, SmallMesh(i), true);
    C3DScene source;
    std::vector<C3DSceneNode*> sources;
    for (int i = 0; i < (sameSource ? 1 : kCopies); ++i) {
        sources.push_back(SmallMesh(i));
        source.AddNode(nullptr, sources.back(), true);
    }
    std::vector<C3DSceneNode*> copies;
    copies.reserve(kCopies);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        for (int i = 0; i < kCopies; ++i)
            copies.push_back(source.CopyNode(&target, nullptr, sources[size_t(i) % sources.size()], 0, nullptr));
        state.PauseTiming();  // the target goes back to its 20,000 meshes
        probe.Pause();
        for (C3DSceneNode* const copy : copies)
            target.RemoveNode(copy, true);
        copies.clear();
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCopies);
}
BENCHMARK(BM_CopyNodesIntoLargeScene)
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->ArgNames({"targetNodes", "sameSource"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
