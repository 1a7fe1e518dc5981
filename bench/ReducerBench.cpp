// Time and quality of the reducer (preparation and collapses of one
// reduction object) on the 1.31M-triangle bumpy sphere to 10 % and 50 % and
// on the corpus bunny to 10, 20 and 25 %, of flat caps of 1,000 to 8,000
// corners (one point holding every face) to 10 %, beside meshoptimizer's
// meshopt_simplify at the same triangle count (the bunny also with its border
// locked; ReducerCgalBench has CGAL's edge collapse on the same bunny). Counters: the
// largest and the mean surface distance in % of the box diagonal (both
// directions, the larger), edges of more than two faces, triangles left.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <meshoptimizer.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomCompare.h"
#include "HausdorffBenchMeshes.h"
#include "ReducerBenchDistances.h"
#include "ReductionBenchObjects.h"
#include "Trelmor/Trelmor/3DExtObject.h"

namespace {

using namespace kelvane;
using hausdorff_bench::Bunny;
using hausdorff_bench::MakePlain;
using hausdorff_bench::Mesh;
using reducer_bench::Distances;

Mesh const& BigBumpySphere() {
    static Mesh const sphere = hausdorff_bench::BumpySphere(8);
    return sphere;
}

// A reduction object on the plain object's lists, which it frees.
C3DExtObject* ReducibleFrom(C3DObject* plain, uint64_t mode) {
    plain->GetPointList()->AddRef();
    plain->GetFaceList()->AddRef();
    auto* object = new C3DExtObject(plain->GetPointList(), plain->GetFaceList(), nullptr);
    DeleteMe(plain);
    object->SetOptimizeMode(mode, true);
    return object;
}

C3DExtObject* MakeReducible(Mesh const& mesh, uint64_t mode) { return ReducibleFrom(MakePlain(mesh), mode); }

// The mesh's points as one polygon in their order, its triangles left out:
// the reducer cuts the polygon into triangles itself.
C3DExtObject* MakeReduciblePolygon(Mesh const& mesh, uint64_t mode) {
    int const n = int(mesh.points.size());
    auto* plain = new C3DObject;
    plain->Init(n, 1, n, 0, 0, 0);
    std::vector<int> corners(size_t(n), 0);
    for (int i = 0; i < n; ++i) {
        (*plain->GetPointList())[i] = C3DTPoint<float>(mesh.points[size_t(i)][0], mesh.points[size_t(i)][1],
                                                        mesh.points[size_t(i)][2]);
        corners[size_t(i)] = i;
    }
    plain->GetFaceList()->SetFaceIndexes(0, corners.data(), unsigned(n));
    return ReducibleFrom(plain, mode);
}

// meshopt_simplify of the mesh to the count, as a plain object.
C3DObject* MeshoptReduced(Mesh const& mesh, size_t triangles, unsigned int options) {
    std::vector<unsigned int> indices;
    indices.reserve(mesh.triangles.size() * 3);
    for (auto const& t : mesh.triangles)
        for (int c : t)
            indices.push_back(unsigned(c));
    std::vector<unsigned int> out(indices.size());
    out.resize(meshopt_simplify(out.data(), indices.data(), indices.size(), mesh.points[0].data(), mesh.points.size(),
                                sizeof(mesh.points[0]), triangles * 3, 1.0f, options, nullptr));
    Mesh reduced;
    reduced.points = mesh.points;
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        reduced.triangles.push_back({int(out[i]), int(out[i + 1]), int(out[i + 2])});
    return MakePlain(reduced);
}

// asPolygon: the object is one polygon of the mesh's points (MakeReduciblePolygon).
void RunReducer(benchmark::State& state, Mesh const& mesh, uint64_t mode, double ratio, bool asPolygon = false) {
    if (mesh.triangles.empty()) {
        state.SkipWithError("mesh not available");
        return;
    }
    C3DExtObject* object = nullptr;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        DeleteMe(object);
        object = asPolygon ? MakeReduciblePolygon(mesh, mode) : MakeReducible(mesh, mode);
        probe.Resume();
        state.ResumeTiming();
        bool cancelled = false;
        object->InitOptimization(false);
        benchmark::DoNotOptimize(object->Optimize(ratio, cancelled, kOptimizeByRatio));
    }
    probe.Pause();  // the distances below are not part of the figures
    C3DObject* original = MakePlain(mesh);
    Distances(object, original, state, "");
    DeleteMe(object);
    DeleteMe(original);
}

void RunMeshopt(benchmark::State& state, Mesh const& mesh, double ratio, unsigned int options) {
    if (mesh.triangles.empty()) {
        state.SkipWithError("mesh not available");
        return;
    }
    size_t const target = size_t(double(mesh.triangles.size()) * ratio);
    C3DObject* reduced = nullptr;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        DeleteMe(reduced);
        reduced = MeshoptReduced(mesh, target, options);
    }
    probe.Pause();  // the distances below are not part of the figures
    C3DObject* original = MakePlain(mesh);
    Distances(reduced, original, state, "");
    DeleteMe(reduced);
    DeleteMe(original);
}

void BM_ReducerBumpySphere(benchmark::State& state) {
    RunReducer(state, BigBumpySphere(), kOptimizeDefaultSceneMode, double(state.range(0)) / 100.0);
}
void BM_MeshoptBumpySphere(benchmark::State& state) {
    RunMeshopt(state, BigBumpySphere(), double(state.range(0)) / 100.0, 0);
}
// Arguments: hole borders kept (frozen border points, meshoptimizer's locked
// border), then the % of the faces to keep.
void BM_ReducerBunny(benchmark::State& state) {
    RunReducer(state, Bunny(), state.range(0) ? uint64_t(0xC00040) : uint64_t(kOptimizeDefaultSceneMode),
               double(state.range(1)) / 100.0);
}
void BM_MeshoptBunny(benchmark::State& state) {
    RunMeshopt(state, Bunny(), double(state.range(1)) / 100.0,
               state.range(0) ? unsigned(meshopt_SimplifyLockBorder) : 0u);
}

// Closed pieces of 48 triangles (a sphere of 5 rings by 6 segments, one point
// at each pole), each of its own size, bumps and place, in one mesh: at 2 %
// every piece ends at its last four faces, where the pairs left would put a
// third face on an edge and the collapse loop goes round the heap for each.
// As copies, every piece is the first one moved by a multiple of 0.5 along x
// and y: their pairs tie in cost and the heap's rounds rotate through ties.
Mesh MakeManyPieces(bool copies) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double const pi = 3.14159265358979323846;
    int const rings = 5, segments = 6;
    Mesh mesh;
    double firstRadius = 0.0, firstBump = 0.0, firstZ = 0.0;
    for (int piece = 0; piece < 3000; ++piece) {
        int const base = int(mesh.points.size());
        double radius = 0.1 * (1.0 + 0.3 * unit(rng)), bump = 0.1 * unit(rng);
        double x = 0.3 * (piece % 50), y = 0.3 * (piece / 50), z = 0.1 * unit(rng);
        if (piece == 0) {
            firstRadius = radius;
            firstBump = bump;
            firstZ = z;
        }
        if (copies) {
            radius = firstRadius;
            bump = firstBump;
            x = 0.5 * (piece % 50);
            y = 0.5 * (piece / 50);
            z = firstZ;
        }
        auto add = [&](double theta, double phi) {
            double const r = radius * (1.0 + bump * std::sin(5 * theta) * std::cos(3 * phi));
            mesh.points.push_back({float(x + r * std::sin(theta) * std::cos(phi)),
                                   float(y + r * std::sin(theta) * std::sin(phi)), float(z + r * std::cos(theta))});
        };
        add(0.0, 0.0);
        for (int ring = 1; ring < rings; ++ring)
            for (int s = 0; s < segments; ++s)
                add(pi * ring / rings, 2.0 * pi * s / segments);
        add(pi, 0.0);
        int const south = base + 1 + (rings - 1) * segments;
        auto at = [&](int ring, int s) { return base + 1 + (ring - 1) * segments + s % segments; };
        for (int s = 0; s < segments; ++s) {
            mesh.triangles.push_back({base, at(1, s), at(1, s + 1)});
            mesh.triangles.push_back({south, at(rings - 1, s + 1), at(rings - 1, s)});
            for (int ring = 1; ring + 1 < rings; ++ring) {
                mesh.triangles.push_back({at(ring, s), at(ring + 1, s), at(ring + 1, s + 1)});
                mesh.triangles.push_back({at(ring, s), at(ring + 1, s + 1), at(ring, s + 1)});
            }
        }
    }
    return mesh;
}
// Arguments: the ratio in percent, then 1 for copies of one piece.
void BM_ReducerManyPieces(benchmark::State& state) {
    static Mesh const pieces = MakeManyPieces(false);
    static Mesh const copies = MakeManyPieces(true);
    RunReducer(state, state.range(1) ? copies : pieces, kOptimizeDefaultSceneMode, double(state.range(0)) / 100.0);
}

// A flat cap of n corners on the unit circle, as modelers write a
// cylinder's lid: shape 0 one polygon of n corners, 1 its fan of n - 2
// triangles around the first corner, 2 n triangles around a centre point.
// Every collapse beside the point holding the fan reads its whole fan.
Mesh Cap(int n, int shape) {
    Mesh mesh = hausdorff_bench::PolygonFan(n);
    if (shape == 2) {
        mesh.triangles.clear();
        mesh.points.push_back({0.0f, 0.0f, 0.0f});
        for (int i = 0; i < n; ++i)
            mesh.triangles.push_back({n, i, (i + 1) % n});
    }
    return mesh;
}
// Arguments: the corner count, then the shape.
void BM_ReducerCap(benchmark::State& state) {
    int const shape = int(state.range(1));
    RunReducer(state, Cap(int(state.range(0)), shape), kOptimizeDefaultSceneMode, 0.1, shape == 0);
}

BENCHMARK(BM_ReducerCap)
    ->ArgsProduct({{1000, 2000, 4000, 8000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ReducerManyPieces)
    ->ArgsProduct({{10, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ReducerBumpySphere)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MeshoptBumpySphere)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ReducerBunny)
    ->ArgsProduct({{0, 1}, {10, 20, 25}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_MeshoptBunny)
    ->ArgsProduct({{0, 1}, {10, 20, 25}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
