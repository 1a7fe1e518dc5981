// GeomCompare on two meshes of about 1M triangles (6M samples a direction
// with the engine's flags 0x20007): a sphere against a noisy copy, a cube
// against a moved copy (true distance 0.1), and the early stop when the
// limit is far below the distance. With meshoptimizer, the bumpy sphere
// against its 50% and 10% reductions with the reduced faces in the
// reducer's order, shuffled and reversed (the search must not depend on
// it). A fan of 19,998 slivers sharing one point against itself, beside a
// regular grid of as many triangles. Those report the CPU time of the
// process (both directions), steadier than wall time on a busy machine.
// Counters: the ratio found and the largest distance of the pair in mesh
// units.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/FaceGridMap.h"
#include "3DModule/GeomCompare.h"
#include "HausdorffBenchMeshes.h"
#ifdef TRELMOR_HAVE_MESHOPTIMIZER
#include "HausdorffBenchReductions.h"
#endif

namespace {

using namespace kelvane;
using hausdorff_bench::Mesh;

constexpr unsigned int kEngineFlags = 0x20007;

C3DObject* makeObject(Mesh const& mesh) {
    C3DObject* object = new C3DObject;
    object->Init(static_cast<int>(mesh.points.size()), static_cast<int>(mesh.triangles.size()), 3, false, 0, 0);
    C3DPointList& points = *object->GetPointList();
    for (size_t i = 0; i < mesh.points.size(); ++i)
        points[static_cast<int>(i)] = C3DTPoint<float>(mesh.points[i][0], mesh.points[i][1], mesh.points[i][2]);
    C3DFaceList& faces = *object->GetFaceList();
    for (size_t i = 0; i < mesh.triangles.size(); ++i)
        faces.SetFaceIndexes(static_cast<unsigned int>(i), mesh.triangles[i].data(), 3);
    return object;
}

// The diagonal of the union of the two point boxes.
double unionDiagonal(Mesh const& a, Mesh const& b) {
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (Mesh const* m : {&a, &b})
        for (auto const& p : m->points)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], p[k]);
                hi[k] = std::max(hi[k], p[k]);
            }
    double d = 0;
    for (int k = 0; k < 3; ++k) d += double(hi[k] - lo[k]) * double(hi[k] - lo[k]);
    return std::sqrt(d);
}

void runPair(benchmark::State& state, Mesh const& a, Mesh const& b, double limit) {
    C3DObject* first = makeObject(a);
    C3DObject* second = makeObject(b);
    double result = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        result = GeomCompare(first, second, kMeshCompareHausdorff, limit, kEngineFlags, 1);
        benchmark::DoNotOptimize(result);
    }
    char label[64];
    std::snprintf(label, sizeof label, "distance %.9f", result * unionDiagonal(a, b));
    state.SetLabel(label);
    state.counters["ratio"] = result;
    // Faces looked at and exact distances taken per sample (12M samples
    // unless stopped early).
    state.counters["inspected"] = double(getClosestFaceCellInspected.load());
    state.counters["exact"] = double(getClosestFaceDistanceCount.load());
    state.counters["triangles"] = double(a.triangles.size());
    first->Delete();
    second->Delete();
}

void BM_GeomCompareNoisySphere(benchmark::State& state) {
    Mesh const a = hausdorff_bench::BigSphere(0.0, 1);
    Mesh const b = hausdorff_bench::BigSphere(0.002, 2);
    runPair(state, a, b, std::numeric_limits<double>::infinity());
}

void BM_GeomCompareMovedCube(benchmark::State& state) {
    Mesh const a = hausdorff_bench::BigCube(0.0f);
    Mesh const b = hausdorff_bench::BigCube(0.1f);
    runPair(state, a, b, std::numeric_limits<double>::infinity());
}

// A limit of a tenth of the distance: each direction stops at its first
// sample above it.
void BM_GeomCompareMovedCubeEarlyStop(benchmark::State& state) {
    Mesh const a = hausdorff_bench::BigCube(0.0f);
    Mesh const b = hausdorff_bench::BigCube(0.1f);
    runPair(state, a, b, 0.01 / unionDiagonal(a, b));
}

// The sphere of levels subdivisions (8: 1.31M triangles, 7: 327,680)
// against its reduction to percent %, the reduction's faces in the order
// given (0 the reducer's, 1 shuffled, 2 reversed).
#ifdef TRELMOR_HAVE_MESHOPTIMIZER
void BM_GeomCompareBumpySphereReduced(benchmark::State& state) {
    int const levels = static_cast<int>(state.range(0));
    Mesh const& sphere = hausdorff_bench::BumpySphereAt(levels, 100);
    Mesh const reduced =
        hausdorff_bench::Reordered(hausdorff_bench::BumpySphereAt(levels, static_cast<int>(state.range(1))),
                                   static_cast<int>(state.range(2)));
    runPair(state, sphere, reduced, std::numeric_limits<double>::infinity());
}
BENCHMARK(BM_GeomCompareBumpySphereReduced)
    ->ArgNames({"levels", "percent", "order"})
    ->ArgsProduct({{8, 7}, {50, 10}, {0, 1, 2}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

void BM_GeomCompareFanItself(benchmark::State& state) {
    Mesh const fan = hausdorff_bench::PolygonFan(20000);
    runPair(state, fan, fan, std::numeric_limits<double>::infinity());
}

void BM_GeomCompareGridItself(benchmark::State& state) {
    Mesh const grid = hausdorff_bench::FlatGrid(101, 99);  // 19,998 triangles, as the fan
    runPair(state, grid, grid, std::numeric_limits<double>::infinity());
}

BENCHMARK(BM_GeomCompareFanItself)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GeomCompareGridItself)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GeomCompareNoisySphere)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GeomCompareMovedCube)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GeomCompareMovedCubeEarlyStop)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
