// Point weld of an unwelded triangle soup with a UV channel: 1M triangles
// (3M points, 3M UV values) over a 708 x 708 grid, welded to about 0.5M
// points. When meshoptimizer is installed its vertex remap of the same soup
// (position and UV as one 20-byte vertex) is timed beside it. The weld's
// grid (InitWeldMap) is also timed on its own, and the smoothed normals of
// the welded soup.
#include <benchmark/benchmark.h>

#include <vector>

#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointGridMap.h"
#include "WeldBenchSoup.h"

#ifdef TRELMOR_HAVE_MESHOPTIMIZER
#include <meshoptimizer.h>
#endif

namespace {

using namespace kelvane;
using weld_bench::GetSoup;
using weld_bench::MakeObject;
using weld_bench::Soup;

void BM_Weld3DPoints(benchmark::State& state) {
    Soup const& soup = GetSoup();
    int points = 0;
    for (auto _ : state) {
        state.PauseTiming();
        C3DObject* object = MakeObject(soup);
        state.ResumeTiming();
        object->Weld3DPoints(1e-4, true, kChannelUVW, 0);
        state.PauseTiming();
        points = object->GetPointNbr();
        DeleteMe(object);
        state.ResumeTiming();
    }
    state.counters["points_after"] = points;
}
BENCHMARK(BM_Weld3DPoints)->Unit(benchmark::kMillisecond)->Iterations(3);

// The weld's grid alone: the cell of every point, the points of every cell
// and the neighbour cells of every cell, on the soup's 3M points.
void BM_WeldCellIndex(benchmark::State& state) {
    Soup const& soup = GetSoup();
    C3DObject* object = MakeObject(soup);
    C3DPointList const& points = *object->GetPointList();
    int cells = 0;
    for (auto _ : state) {
        WeldProximityMap* map = points.InitWeldMap(1e-4, true);
        cells = map->cellIndex->GetCellCount();
        points.DeleteWeldMap(map);
    }
    state.counters["cells"] = cells;
    DeleteMe(object);
}
BENCHMARK(BM_WeldCellIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

// Smoothed point normals (60 degrees) of the welded soup: what an import
// computes right after the weld.
void BM_SmoothNormalsOfWeldedSoup(benchmark::State& state) {
    C3DObject* object = MakeObject(GetSoup());
    object->Weld3DPoints(1e-4, true, kChannelUVW, 0);
    CGeomInfo context(object);
    CPointNormalChannel* channel = object->GetChannels()->GetPointNormalChannel();
    float const angle = float(60.0 * 3.14159265358979323846 / 180.0);
    for (auto _ : state) {
        channel->SetFlag(kChannelStale, true);
        channel->InitNormals(&context, angle);
        benchmark::DoNotOptimize(channel->GetNormalVectorList()->GetCount());
    }
    state.counters["points"] = object->GetPointNbr();
    state.counters["normals"] = channel->GetNormalVectorList()->GetCount();
    DeleteMe(object);
}
BENCHMARK(BM_SmoothNormalsOfWeldedSoup)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef TRELMOR_HAVE_MESHOPTIMIZER
void BM_MeshoptVertexRemap(benchmark::State& state) {
    Soup const& soup = GetSoup();
    size_t const corners = size_t(soup.triangles) * 3;
    std::vector<unsigned int> remap(corners);
    size_t unique = 0;
    for (auto _ : state) {
        unique = meshopt_generateVertexRemap(remap.data(), nullptr, corners, soup.vertices.data(), corners,
                                             5 * sizeof(float));
        benchmark::DoNotOptimize(remap.data());
    }
    state.counters["points_after"] = double(unique);
}
BENCHMARK(BM_MeshoptVertexRemap)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace
