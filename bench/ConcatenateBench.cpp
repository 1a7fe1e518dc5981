// Concatenation by material at scale: many small nodes with a material each,
// and one large mesh whose faces use many materials.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"

namespace {

using namespace kelvane;

// n cubes, cube i using material i + 1.
C3DScene* ManyNodes(int n) {
    C3DScene* const scene = new C3DScene;
    for (int i = 0; i < n; ++i) {
        scene->CreateNewMaterial(unsigned(i + 1));
        scene->AddNode(nullptr, CreateCube(C3DTPoint<float>(float(i), 0, 0), 1, 1, 1, true, unsigned(i + 1), 7), true);
    }
    return scene;
}

// One side x side plane whose faces use m materials in stripes.
C3DScene* MaterialStripes(int m, int side) {
    C3DScene* const scene = new C3DScene;
    for (int i = 0; i < m; ++i)
        scene->CreateNewMaterial(unsigned(i + 1));
    C3DSceneNode* const node =
        CreatePlane(C3DTPoint<float>(0, 0, 0), C3DTVector<float>(0, 0, 1), 10, 10, side, side, true, 1, 7);
    C3DFaceList* const faces = node->GetGeomObject()->GetFaceList();
    for (int f = 0; f < faces->GetSize(); ++f)
        faces->GetFaceProperties(unsigned(f))[1] = unsigned(1 + f * m / faces->GetSize());
    node->GetGeomObject()->Invalidate(0x3, true);
    scene->AddNode(nullptr, node, true);
    return scene;
}

// One 256 x 256 plane whose faces use m materials in stripes.
C3DScene* ManyMaterials(int m) { return MaterialStripes(m, 256); }

// One 1,024 x 1,024 plane (a million faces) whose faces use m materials.
C3DScene* LargeMeshManyMaterials(int m) { return MaterialStripes(m, 1024); }

template <C3DScene* (*MAKE)(int)>
void BM_ConcatenateByMaterials(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DScene* const scene = MAKE(int(state.range(0)));
        probe.Resume();
        state.ResumeTiming();
        benchmark::DoNotOptimize(scene->ConcatenateByMaterials(nullptr, 0x10, nullptr, nullptr));
        state.PauseTiming();
        probe.Pause();
        delete scene;
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_ConcatenateByMaterials, ManyNodes)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ConcatenateByMaterials, ManyMaterials)->Arg(16)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ConcatenateByMaterials, LargeMeshManyMaterials)
    ->Arg(10)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
