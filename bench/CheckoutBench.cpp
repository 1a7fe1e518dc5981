// Import checkout of a large scene with weld and triangulation (flags 0x3):
// 4,000 polygon meshes, each 1,000 unwelded quads (4,000 points) on a
// 40 x 25 grid with a UV channel of its own 4,000 values, at 1, 2, 4 and 8
// threads of the parallel per-object loop. Building the scene is not timed.
// The counter process_cpu_ms is the CPU time of every thread of the process
// during the checkouts: on a machine busy with other work the wall time
// cannot show the speed-up, but a process CPU time that stays flat from 1 to
// N threads shows the loop does no extra work when it runs in parallel.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <sys/resource.h>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/ThreadRegistry.h"

namespace {

using namespace kelvane;

constexpr int kObjects = 4000;
constexpr int kColumns = 40;
constexpr int kRows = 25;  // 1,000 quads
constexpr unsigned int kUVChannel = 300;

// One mesh of unwelded quads: every quad has its own four points and UVs.
C3DObject* unweldedQuads() {
    int const quads = kColumns * kRows;
    C3DObject* const object = new C3DObject;
    object->Init(4 * quads, quads, 4, 1, 4 * quads, kUVChannel);
    C3DPointList& points = *object->GetPointList();
    C3DFaceList& faces = *object->GetFaceList();
    CChannel* const uv = object->GetChannelByID(kUVChannel, kChannelUVW);
    CFaceList& uvFaces = *uv->GetFaceList();
    CPointList& uvValues = *uv->GetPointList();
    int const corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int q = 0; q < quads; ++q) {
        int const x = q % kColumns, y = q / kColumns;
        int indexes[4];
        for (int k = 0; k < 4; ++k) {
            int const i = 4 * q + k;
            indexes[k] = i;
            points[i] = C3DTPoint<float>(float(x + corners[k][0]), float(y + corners[k][1]), 0.0f);
            *reinterpret_cast<CUVWPoint*>(uvValues.GetElement(i)) =
                CUVWPoint(float(x + corners[k][0]) / kColumns, float(y + corners[k][1]) / kRows, 0.0f);
        }
        faces.SetFaceIndexes(unsigned(q), indexes, 4);
        uvFaces.SetFaceIndexes(unsigned(q), indexes, 4);
    }
    return object;
}

// User and system CPU time of the whole process, in milliseconds.
double processCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](timeval const& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

C3DScene* sceneOfQuadMeshes() {
    C3DScene* const scene = C3DScene::Create();
    scene->CreateNewMaterial(0);
    for (int i = 0; i < kObjects; ++i)
        scene->AddNode(nullptr, new C3DSceneNode(unweldedQuads()), true);
    return scene;
}

void BM_CheckoutWeldAndTriangulate(benchmark::State& state) {
    int32_t const before = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(uint32_t(state.range(0)));
    int faces = 0;
    double cpu = 0.0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DScene* scene = sceneOfQuadMeshes();
        CSceneImportOptions options(0x3);
        double const cpuBefore = processCpuMs();
        probe.Resume();
        state.ResumeTiming();
        scene->CheckoutImport(options);
        state.PauseTiming();
        probe.Pause();
        cpu += processCpuMs() - cpuBefore;
        faces = scene->GetFaceNbr();
        DeleteMe(scene);
        probe.Resume();
        state.ResumeTiming();
    }
    OMPSetMaxThreadCount(uint32_t(before));
    state.counters["threads"] = double(state.range(0));
    state.counters["faces_after"] = faces;
    state.counters["process_cpu_ms"] = cpu / double(state.iterations());
}
BENCHMARK(BM_CheckoutWeldAndTriangulate)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
