// Export preparation of a deep scene with the OBJ defaults (flatten the
// hierarchy after converting to global coordinates): a tree of 20,000
// nodes, every fifth a group, the others small meshes, each translated.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/Io3dmgrConfig.h"

namespace {

using namespace kelvane;

constexpr uint32_t kFlatten = 0x1;
constexpr uint32_t kGlobalCoordinates = 0x80000;
constexpr uint32_t kInPlace = 0x40000000;

// Node i hangs under node (i - 1) / 4: a tree four wide and about seven deep.
C3DScene* BuildTree(int count) {
    C3DScene* const scene = new C3DScene;
    C3DObjectCreator creator;
    CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
    for (int i = 0; i < count; ++i) {
        C3DSceneNode* node = nullptr;
        if (i % 5 == 4)
            node = new C3DSceneNode(creator.GetNewGroupObject());
        else
            node = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, true, 1, kNewChannelID);
        C4x4TMatrix<float> matrix;
        matrix.SetTranslation(float(i % 7), float(i % 3), 1.0f);
        static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        node->KeyframesChanged(kKeyMatrix);
        scene->AddNode(i == 0 ? nullptr : nodes[(i - 1) / 4], node, true);
        nodes.Add(node);
    }
    return scene;
}

void BM_ExportObjDefaults(benchmark::State& state) {
    int const count = int(state.range(0));
    bool const inPlace = state.range(1) != 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DScene* const scene = BuildTree(count);
        CSceneExportOptions options(kFlatten | kGlobalCoordinates | (inPlace ? kInPlace : 0));
        probe.Resume();
        state.ResumeTiming();
        benchmark::DoNotOptimize(scene->InitExport(options));
        state.PauseTiming();  // freeing the scenes is not measured
        probe.Pause();
        scene->ReleaseExport(options);
        DeleteMe(scene);
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
// {nodes, prepared in place (1) or on a copy (0)}
BENCHMARK(BM_ExportObjDefaults)
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Args({20000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
