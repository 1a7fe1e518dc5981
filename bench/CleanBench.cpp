// The cleaning steps of a point weld, each on its own: the same unwelded
// soup as WeldBench (1M triangles, 3M points and 3M UV values over a 708 x
// 708 grid), with every corner sent to the first corner at its place, as the
// weld's seed loop does.
//   BM_FaceListUpdateIndex  renumbering the faces to their targets
//   BM_GeomObjectClean      C3DGeomObject::Clean after that renumbering
//                           (3M points -> 0.5M, the UV channel kept in step)
//   BM_PointListClean       CPointList::Clean of 3M UV values of which the
//                           renumbered UV faces use 0.5M
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <vector>

#include "WeldBenchSoup.h"

namespace {

using namespace kelvane;
using weld_bench::GetSoup;
using weld_bench::MakeObject;
using weld_bench::UvChannel;

// The seed loop's targets on the soup: every corner goes to the first corner
// at its grid place.
std::vector<unsigned int> const& GetTargets() {
    static std::vector<unsigned int> const targets = [] {
        weld_bench::Soup const& soup = GetSoup();
        int const n = weld_bench::kGrid;
        std::vector<unsigned int> first(size_t(n) * n, 0xFFFFFFFFu);
        std::vector<unsigned int> t;
        for (size_t c = 0; c < soup.vertices.size() / 5; ++c) {
            // u and v are i / (n - 1) and j / (n - 1).
            size_t const i = size_t(soup.vertices[c * 5 + 3] * float(n - 1) + 0.5f);
            size_t const j = size_t(soup.vertices[c * 5 + 4] * float(n - 1) + 0.5f);
            unsigned int& seen = first[j * size_t(n) + i];
            if (seen == 0xFFFFFFFFu)
                seen = unsigned(c);
            t.push_back(seen);
        }
        return t;
    }();
    return targets;
}

void BM_FaceListUpdateIndex(benchmark::State& state) {
    weld_bench::Soup const& soup = GetSoup();
    std::vector<unsigned int> const& targets = GetTargets();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DObject* object = MakeObject(soup);
        probe.Resume();
        state.ResumeTiming();
        object->GetFaceList()->UpdateIndex(targets.data(), unsigned(targets.size()), true);
        state.PauseTiming();
        probe.Pause();
        DeleteMe(object);
        probe.Resume();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FaceListUpdateIndex)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GeomObjectClean(benchmark::State& state) {
    weld_bench::Soup const& soup = GetSoup();
    std::vector<unsigned int> const& targets = GetTargets();
    int points = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DObject* object = MakeObject(soup);
        object->GetFaceList()->UpdateIndex(targets.data(), unsigned(targets.size()), true);
        probe.Resume();
        state.ResumeTiming();
        object->Clean();
        state.PauseTiming();
        probe.Pause();
        points = object->GetPointNbr();
        DeleteMe(object);
        probe.Resume();
        state.ResumeTiming();
    }
    state.counters["points_after"] = points;
}
BENCHMARK(BM_GeomObjectClean)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PointListClean(benchmark::State& state) {
    weld_bench::Soup const& soup = GetSoup();
    std::vector<unsigned int> const& targets = GetTargets();
    int values = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        C3DObject* object = MakeObject(soup);
        CUVWChannel* uv = UvChannel(object);
        uv->GetFaceList()->UpdateIndex(targets.data(), unsigned(targets.size()), true);
        CXArray<unsigned int, unsigned int> map;
        probe.Resume();
        state.ResumeTiming();
        uv->GetUVWPointList()->Clean(uv->GetFaceList(), &map);
        state.PauseTiming();
        probe.Pause();
        values = uv->GetUVWPointList()->GetCount();
        DeleteMe(object);
        probe.Resume();
        state.ResumeTiming();
    }
    state.counters["values_after"] = values;
}
BENCHMARK(BM_PointListClean)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
