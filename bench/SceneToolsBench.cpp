// Scene-level mesh tools at scale: slicing a 1M-point plane under two
// vertex limits, concatenating 64 spheres, and disconnecting the UV seams
// of a large sphere.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include "3DModule/3DGeomObject.h"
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

}  // namespace
