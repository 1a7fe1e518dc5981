// Point weld of an unwelded triangle soup with a UV channel: 1M triangles
// (3M points, 3M UV values) over a 708 x 708 grid, welded to about 0.5M
// points. When meshoptimizer is installed its vertex remap of the same soup
// (position and UV as one 20-byte vertex) is timed beside it. The weld's
// grid (InitWeldMap) is also timed on its own.
#include <benchmark/benchmark.h>

#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/PointGridMap.h"
#include "3DModule/UVWChannel.h"

#ifdef TRELMOR_HAVE_MESHOPTIMIZER
#include <meshoptimizer.h>
#endif

namespace {

using namespace kelvane;

constexpr int kGrid = 708;  // points per side: 2 * 707^2 = 999,698 triangles

struct Soup {
    std::vector<float> vertices;  // x, y, z, u, v per corner
    int triangles = 0;
};

Soup const& GetSoup() {
    static Soup const soup = [] {
        Soup s;
        float const step = 1.0f / float(kGrid - 1);
        auto corner = [&](int i, int j) {
            float const u = float(i) * step, v = float(j) * step;
            s.vertices.insert(s.vertices.end(), {u * 10.0f, v * 10.0f, 0.5f * u * v, u, v});
        };
        for (int j = 0; j + 1 < kGrid; ++j)
            for (int i = 0; i + 1 < kGrid; ++i) {
                corner(i, j), corner(i + 1, j), corner(i + 1, j + 1);
                corner(i, j), corner(i + 1, j + 1), corner(i, j + 1);
                s.triangles += 2;
            }
        return s;
    }();
    return soup;
}

// A polygon mesh of the soup: every corner its own point and its own UV value.
C3DObject* MakeObject(Soup const& soup) {
    int const corners = soup.triangles * 3;
    auto* object = new C3DObject;
    object->Init(corners, soup.triangles, 3, true, corners, kNewChannelID);
    C3DPointList& points = *object->GetPointList();
    CUVWChannel* uv = static_cast<CUVWChannel*>(object->GetChannelByIndex(0, kChannelUVW, true));
    CUVWPointList& uvs = *uv->GetUVWPointList();
    for (int c = 0; c < corners; ++c) {
        float const* v = &soup.vertices[size_t(c) * 5];
        points[c] = C3DTPoint<float>(v[0], v[1], v[2]);
        uvs[c] = CUVWPoint(v[3], v[4], 0.0f);
    }
    for (int t = 0; t < soup.triangles; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        uv->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    return object;
}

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
