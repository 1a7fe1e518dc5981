// Multiresolution levels and the similarity search. On the 1.31M-triangle
// bumpy sphere: the reduction recorded and turned into a multiresolution
// scene, then levels swept 1 -> 0.1 -> 1 (counter: levels per second). The
// search at 0.002 of the box diagonal on that sphere and on the corpus bunny,
// beside meshopt_simplify with the matching target_error (meshoptimizer
// measures relative to the largest box extent, so its target is scaled to
// the same absolute distance). Counters: faces reached, the distance to the
// original as the search measures it (relative to the diagonal). The search
// alone on the 327,680-triangle sphere at three distances.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <meshoptimizer.h>

#include <cmath>
#include <memory>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/GeomCompare.h"
#include "HausdorffBenchMeshes.h"
#include "ReductionBenchObjects.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace {

using namespace kelvane;
using hausdorff_bench::MakePlain;
using hausdorff_bench::Mesh;

constexpr double kSimilarity = 0.002;
// Vertex, edge and face sampling, six samples per element, as the search compares; only
// points of faces are sampled (the corpus bunny has stray points, which no reduction keeps).
constexpr unsigned int kCompareFlags = 0x2000F;

Mesh const& BigBumpySphere() {
    static Mesh const sphere = hausdorff_bench::BumpySphere(8);
    return sphere;
}

// An optimizer recording contractions on a scene of the one mesh.
std::unique_ptr<CSceneOptimizer> RecordingOptimizer(Mesh const& mesh) {
    auto optimizer = std::make_unique<CSceneOptimizer>();
    C3DScene* scene = C3DScene::Create();
    scene->AddNode(nullptr, new C3DSceneNode(MakePlain(mesh)), true);
    optimizer->SetScene(*scene, true);
    optimizer->SetFlag(kOptimizerRecord, true);
    optimizer->ModifyScene(kModifyConvert);
    return optimizer;
}

CMultiresolutionObject* FirstLevel(C3DScene* scene) {
    C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (scene->GetNextNode(object, cursor))
        if (auto* level = dynamic_cast<CMultiresolutionObject*>(object))
            return level;
    return nullptr;
}

int ShownFaces(C3DGeomObject const& object) { return object.GetFaceList()->GetNumberOfFaces(0x3u, false); }

void BM_RecordSphere(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        std::unique_ptr<CSceneOptimizer> optimizer = RecordingOptimizer(BigBumpySphere());
        probe.Resume();
        state.ResumeTiming();
        bool cancelled = false;
        optimizer->Optimize(0.0, cancelled, 0x11);
        benchmark::DoNotOptimize(optimizer->GetScene(0x10));
    }
}

void BM_SweepSphere(benchmark::State& state) {
    std::unique_ptr<CSceneOptimizer> optimizer = RecordingOptimizer(BigBumpySphere());
    bool cancelled = false;
    optimizer->Optimize(0.0, cancelled, 0x11);
    CMultiresolutionObject* level = FirstLevel(optimizer->GetScene(0x10));
    if (!level) {
        state.SkipWithError("no multiresolution object");
        return;
    }
    // 1 -> 0.1 -> 1 in steps of 0.05.
    std::vector<double> ratios;
    for (int i = 20; i >= 2; --i)
        ratios.push_back(i / 20.0);
    for (int i = 3; i <= 20; ++i)
        ratios.push_back(i / 20.0);
    int64_t levels = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        for (double ratio : ratios) {
            benchmark::DoNotOptimize(level->SetObjectRatio(ratio, 0, kMRModeFacesByRatio));
            ++levels;
        }
    state.counters["levels/s"] = benchmark::Counter(double(levels), benchmark::Counter::kIsRate);
    state.counters["faces"] = ShownFaces(*level);
}

// The search at the similarity; with recorded, the reduction is recorded and
// the multiresolution scene built before the clock runs, so that only the
// search is timed.
void RunSearch(benchmark::State& state, Mesh const& mesh, double similarity = kSimilarity, bool recorded = false) {
    if (mesh.triangles.empty()) {
        state.SkipWithError("mesh not available");
        return;
    }
    std::unique_ptr<CSceneOptimizer> optimizer;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        optimizer = RecordingOptimizer(mesh);
        if (recorded) {
            bool cancelled = false;
            optimizer->Optimize(0.0, cancelled, 0x11);
            benchmark::DoNotOptimize(optimizer->GetScene(0x10));
        }
        probe.Resume();
        state.ResumeTiming();
        benchmark::DoNotOptimize(optimizer->MagicQuennerOptimization(0, similarity, kApplyToAll, false));
    }
    probe.Pause();  // the distances below are not part of the figures
    CMultiresolutionObject* level = FirstLevel(optimizer->GetMultiresolutionScene());
    C3DBaseObject* reached = level ? level->Copy(0, nullptr) : nullptr;
    C3DObject* original = MakePlain(mesh);
    if (reached) {
        state.counters["faces"] = ShownFaces(*static_cast<C3DGeomObject*>(reached));
        state.counters["distance"] =
            GeomCompare(original, static_cast<C3DGeomObject*>(reached), kMeshCompareHausdorff, 1.0, kCompareFlags);
    }
    DeleteMe(reached);
    DeleteMe(original);
}

void RunMeshopt(benchmark::State& state, Mesh const& mesh) {
    if (mesh.triangles.empty()) {
        state.SkipWithError("mesh not available");
        return;
    }
    std::vector<unsigned int> indices;
    for (auto const& t : mesh.triangles)
        for (int c : t)
            indices.push_back(unsigned(c));
    // The same absolute distance: 0.002 of the diagonal over meshoptimizer's scale (largest extent).
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (auto const& p : mesh.points)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    double const diagonal = std::sqrt(double(hi[0] - lo[0]) * (hi[0] - lo[0]) + double(hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                      double(hi[2] - lo[2]) * (hi[2] - lo[2]));
    float const scale = meshopt_simplifyScale(mesh.points[0].data(), mesh.points.size(), sizeof(mesh.points[0]));
    float const target = float(kSimilarity * diagonal / scale);
    std::vector<unsigned int> out;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        out.assign(indices.size(), 0);
        out.resize(meshopt_simplify(out.data(), indices.data(), indices.size(), mesh.points[0].data(),
                                    mesh.points.size(), sizeof(mesh.points[0]), 0, target, 0, nullptr));
    }
    probe.Pause();  // the distances below are not part of the figures
    Mesh reduced;
    reduced.points = mesh.points;
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        reduced.triangles.push_back({int(out[i]), int(out[i + 1]), int(out[i + 2])});
    C3DObject* original = MakePlain(mesh);
    C3DObject* simplified = MakePlain(reduced);
    simplified->Clean();
    state.counters["faces"] = double(reduced.triangles.size());
    state.counters["distance"] = GeomCompare(original, simplified, kMeshCompareHausdorff, 1.0, kCompareFlags);
    DeleteMe(original);
    DeleteMe(simplified);
}

// The search alone on the 327,680-triangle bumpy sphere at the distance, in
// ten-thousandths of the diagonal, the argument gives.
void BM_SearchMidSphere(benchmark::State& state) {
    static Mesh const sphere = hausdorff_bench::BumpySphere(7);
    RunSearch(state, sphere, double(state.range(0)) / 10000.0, true);
}
void BM_SearchSphere(benchmark::State& state) { RunSearch(state, BigBumpySphere()); }
void BM_MeshoptErrorSphere(benchmark::State& state) { RunMeshopt(state, BigBumpySphere()); }
void BM_SearchBunny(benchmark::State& state) { RunSearch(state, hausdorff_bench::Bunny()); }
void BM_MeshoptErrorBunny(benchmark::State& state) { RunMeshopt(state, hausdorff_bench::Bunny()); }

BENCHMARK(BM_RecordSphere)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SweepSphere)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SearchMidSphere)->Arg(2)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SearchSphere)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MeshoptErrorSphere)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SearchBunny)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MeshoptErrorBunny)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
