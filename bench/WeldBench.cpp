// Point weld of an unwelded triangle soup with a UV channel: 1M triangles
// (3M points, 3M UV values) over a 708 x 708 grid, welded to about 0.5M
// points. When meshoptimizer is installed its vertex remap of the same soup
// (position and UV as one 20-byte vertex) is timed beside it. The weld's
// grid (InitWeldMap) is also timed on its own, and the smoothed normals of
// the welded soup. Argument 0 picks the soup: ordered, shuffled, or the
// shuffled 4M-triangle one. Run with --benchmark_enable_random_interleaving
// and repetitions to alternate the contenders. The scaling benchmarks weld the
// shuffled 1M and 4M soups in turn (1M, 4M, 4M, 1M, ...) and report the
// median ratio of adjacent calls, which a machine whose speed drifts from one
// minute to the next leaves far less scattered than two separate runs.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <algorithm>
#include <chrono>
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

// The soup of argument 0: 0 ordered, 1 shuffled, 2 the shuffled 4M one.
Soup const& SoupOf(benchmark::State const& state) {
    switch (state.range(0)) {
        case 1: return weld_bench::GetShuffledSoup();
        case 2: return weld_bench::GetLargeShuffledSoup();
        default: return GetSoup();
    }
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Times f(soup) on the shuffled 1M and 4M soups in turn, four calls a round
// (1M, 4M, 4M, 1M), and sets "ratio" to the median of the 4M/1M ratios of
// adjacent calls and "ms_1M" and "ms_4M" to the median times.
template <class F>
void RunScaling(benchmark::State& state, F&& timeOne) {
    Soup const& small = weld_bench::GetShuffledSoup();
    Soup const& large = weld_bench::GetLargeShuffledSoup();
    std::vector<double> ratios, smallMs, largeMs;
    for (auto _ : state) {
        double const a = timeOne(small), b = timeOne(large), c = timeOne(large), d = timeOne(small);
        ratios.insert(ratios.end(), {b / a, c / d});
        smallMs.insert(smallMs.end(), {a, d});
        largeMs.insert(largeMs.end(), {b, c});
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    };
    state.counters["ratio"] = median(ratios);
    state.counters["ms_1M"] = median(smallMs);
    state.counters["ms_4M"] = median(largeMs);
}

// Welds the soup of argument 0 at the distance: "first_ms" is the first call
// of the run (on memory not used before when the benchmark runs first in its
// process), the time the median of every call.
void RunWeld(benchmark::State& state, double distance) {
    Soup const& soup = SoupOf(state);
    int points = 0;
    double first = -1.0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DObject* object = MakeObject(soup);
        probe.Resume();
        state.ResumeTiming();
        auto const start = std::chrono::steady_clock::now();
        object->Weld3DPoints(distance, true, kChannelUVW, 0);
        if (first < 0.0)
            first = MillisecondsSince(start);
        state.PauseTiming();
        probe.Pause();
        points = object->GetPointNbr();
        DeleteMe(object);
        probe.Resume();
        state.ResumeTiming();
    }
    state.counters["points_after"] = points;
    state.counters["first_ms"] = first;
}
void BM_Weld3DPoints(benchmark::State& state) { RunWeld(state, 1e-4); }
BENCHMARK(BM_Weld3DPoints)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// The weld of coincident points alone (a zero distance), as a file import
// runs it on every mesh it reads: the soup's corners repeat their grid
// points bit for bit.
void BM_Weld3DPointsExact(benchmark::State& state) { RunWeld(state, 0.0); }
BENCHMARK(BM_Weld3DPointsExact)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WeldShuffledScaling(benchmark::State& state) {
    RunScaling(state, [](Soup const& soup) {
        C3DObject* object = MakeObject(soup);
        auto const start = std::chrono::steady_clock::now();
        object->Weld3DPoints(1e-4, true, kChannelUVW, 0);
        double const ms = MillisecondsSince(start);
        DeleteMe(object);
        return ms;
    });
}
BENCHMARK(BM_WeldShuffledScaling)->Unit(benchmark::kMillisecond)->Iterations(4);

// The weld's grid alone: the cell of every point, the points of every cell
// and the neighbour cells of every cell, on the soup's 3M points.
void BM_WeldCellIndex(benchmark::State& state) {
    Soup const& soup = GetSoup();
    C3DObject* object = MakeObject(soup);
    C3DPointList const& points = *object->GetPointList();
    int cells = 0;
    bench_rusage::Probe probe(state);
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
    bench_rusage::Probe probe(state);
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
    Soup const& soup = SoupOf(state);
    size_t const corners = size_t(soup.triangles) * 3;
    std::vector<unsigned int> remap(corners);
    size_t unique = 0;
    double first = -1.0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        unique = meshopt_generateVertexRemap(remap.data(), nullptr, corners, soup.vertices.data(), corners,
                                             5 * sizeof(float));
        if (first < 0.0)
            first = MillisecondsSince(start);
        benchmark::DoNotOptimize(remap.data());
    }
    state.counters["points_after"] = double(unique);
    state.counters["first_ms"] = first;
}
BENCHMARK(BM_MeshoptVertexRemap)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MeshoptShuffledScaling(benchmark::State& state) {
    // Sized for the larger soup once, as the weld's scratch is kept between calls.
    std::vector<unsigned int> remap(size_t(weld_bench::GetLargeShuffledSoup().triangles) * 3);
    RunScaling(state, [&](Soup const& soup) {
        size_t const corners = size_t(soup.triangles) * 3;
        auto const start = std::chrono::steady_clock::now();
        meshopt_generateVertexRemap(remap.data(), nullptr, corners, soup.vertices.data(), corners, 5 * sizeof(float));
        benchmark::DoNotOptimize(remap.data());
        return MillisecondsSince(start);
    });
}
BENCHMARK(BM_MeshoptShuffledScaling)->Unit(benchmark::kMillisecond)->Iterations(4);
#endif

}  // namespace
