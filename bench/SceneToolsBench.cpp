// Scene-level mesh tools at scale: slicing a 1M-point plane under two
// vertex limits, concatenating 64 spheres, one merge per group of a large
// flat tree, disconnecting the UV seams of a large sphere, and the group
// clean-up of a deep chain of nested groups.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/Concatenate.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/SceneSlicer.h"

namespace {

using namespace kelvane;

void BM_SliceScene(benchmark::State& state) {
    CCustomData settings;
    settings.SetUInt(kSlicerVertexKey, static_cast<unsigned int>(state.range(0)));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DScene* const scene = new C3DScene;
        scene->AddNode(nullptr,
                      CreatePlane(C3DTPoint<float>(0, 0, 0), C3DTVector<float>(0, 0, 1), 100, 100, 999, 999, true, 1,
                                  kNewChannelID),
                      true);
        probe.Resume();
        state.ResumeTiming();
        benchmark::DoNotOptimize(SliceScene(settings, scene));
        state.PauseTiming();  // the scene's destruction is not measured
        probe.Pause();
        delete scene;
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_SliceScene)->Arg(65535)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ConcatenateSpheres(benchmark::State& state) {
    C3DScene scene;
    CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
    for (int i = 0; i < 64; ++i) {
        C3DSceneNode* const node = CreateSphere(C3DTPoint<float>(float(i), 0, 0), 1, 64, 64, true, 1, 7);
        scene.AddNode(nullptr, node, true);
        nodes.Add(node);
    }
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        C3DObject target;
        benchmark::DoNotOptimize(target.Concatenate(&scene, nodes, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ConcatenateSpheres)->Unit(benchmark::kMillisecond);

// One merge per group of a flat tree of cubes, as the receiver's collapse
// makes one node per collapse key: each group's cubes use their own
// material. Arg 0 walks the whole tree per group; arg 1 hands each merge its
// own nodes. The walk's cost grows with groups x nodes.
void BM_ConcatenatePerGroup(benchmark::State& state) {
    const bool given = state.range(0) != 0;
    const int groups = int(state.range(1));
    const int count = 4 * groups;
    C3DScene scene;
    std::vector<C3DSceneNodeArray> members(static_cast<size_t>(groups));
    for (int i = 0; i < count; ++i) {
        C3DSceneNode* const node =
            CreateCube(C3DTPoint<float>(float(i), 0, 0), 1, 1, 1, false, unsigned(i % groups), kNewChannelID);
        scene.AddNode(nullptr, node, true);
        members[static_cast<size_t>(i % groups)].Add(node);
    }
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        for (int g = 0; g < groups; ++g) {
            C3DConcatenateFilter filter;
            filter.SetMaterial(unsigned(g), true);
            C3DSceneNode* const result = given ? scene.ConcatenateNodes(members[static_cast<size_t>(g)], &filter)
                                               : scene.Concatenate(nullptr, 0, &filter);
            delete result;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ConcatenatePerGroup)->ArgsProduct({{0, 1}, {250, 2500}})->Unit(benchmark::kMillisecond);

void BM_DisconnectBorderFaces(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DSceneNode* const node = CreateSphere(C3DTPoint<float>(0, 0, 0), 1, 512, 512, true, 1, 7);
        probe.Resume();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            node->GetGeomObject()->DisconnectBorderFaces(0xFFFF, 0x90, 0x5000, nullptr, false, nullptr));
        state.PauseTiming();
        probe.Pause();
        delete node;
        probe.Resume();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DisconnectBorderFaces)->Unit(benchmark::kMillisecond);

// A mesh at the bottom of a chain of nested groups beside a chain of empty
// groups: the clean-up lifts the mesh one level and drops one empty group per
// pass, so its cost per level shows in the time per item.
void BM_CleanGroupsNestedChains(benchmark::State& state) {
    const int depth = int(state.range(0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DScene* const scene = new C3DScene;
        C3DSceneNode* meshChain = nullptr;
        C3DSceneNode* emptyChain = nullptr;
        auto addGroup = [scene](C3DSceneNode* parent) {
            C3DSceneNode* const group = new C3DSceneNode(C3DBaseObject::Create(kObjectGroup));
            scene->AddNode(parent, group, true);
            return group;
        };
        for (int level = 0; level < depth; ++level) {
            meshChain = addGroup(meshChain);
            emptyChain = addGroup(emptyChain);
        }
        scene->AddNode(meshChain, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 1, kNewChannelID), true);
        probe.Resume();
        state.ResumeTiming();
        scene->CleanGroups(false);
        state.PauseTiming();  // the scene's destruction is not measured
        probe.Pause();
        delete scene;
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 2 * depth);
}
BENCHMARK(BM_CleanGroupsNestedChains)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
