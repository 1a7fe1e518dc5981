// The reference for GeomCompareBench: CGAL's approximate symmetric Hausdorff
// distance on the same mesh pairs, 6M random face samples a direction (plus
// CGAL's own vertex and edge samples; for the reduced spheres, the fan and
// the grid, 6 a face of the larger mesh, as GeomCompare takes), the two
// directions on two threads as GeomCompare runs them. Built only where CMake
// finds CGAL; never part of the tests. Counter: the distance found in mesh
// units.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "HausdorffBenchMeshes.h"
#ifdef TRELMOR_HAVE_MESHOPTIMIZER
#include "HausdorffBenchReductions.h"
#endif

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;

constexpr std::size_t kFaceSamples = 6000000;

SurfaceMesh toSurfaceMesh(hausdorff_bench::Mesh const& mesh) {
    SurfaceMesh out;
    std::vector<SurfaceMesh::Vertex_index> vertices;
    vertices.reserve(mesh.points.size());
    for (auto const& p : mesh.points) vertices.push_back(out.add_vertex(Kernel::Point_3(p[0], p[1], p[2])));
    for (auto const& t : mesh.triangles) out.add_face(vertices[t[0]], vertices[t[1]], vertices[t[2]]);
    return out;
}

double oneWay(SurfaceMesh const& a, SurfaceMesh const& b, unsigned int seed, std::size_t samples) {
    return PMP::approximate_Hausdorff_distance<CGAL::Sequential_tag>(
        a, b, CGAL::parameters::number_of_points_on_faces(samples).random_seed(seed));
}

void runPair(benchmark::State& state, hausdorff_bench::Mesh const& a, hausdorff_bench::Mesh const& b,
             std::size_t samples = kFaceSamples) {
    SurfaceMesh const ma = toSurfaceMesh(a);
    SurfaceMesh const mb = toSurfaceMesh(b);
    double result = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        double ab = 0, ba = 0;
        std::thread other([&] { ba = oneWay(mb, ma, 2, samples); });
        ab = oneWay(ma, mb, 1, samples);
        other.join();
        result = std::max(ab, ba);
        benchmark::DoNotOptimize(result);
    }
    char label[64];
    std::snprintf(label, sizeof label, "distance %.9f", result);
    state.SetLabel(label);
    // Faces the surface meshes took: a face that would make the mesh
    // non-manifold is refused, and the distance then measures the hole.
    state.counters["faces"] = double(ma.number_of_faces());
    state.counters["faces2"] = double(mb.number_of_faces());
}

void BM_CgalHausdorffNoisySphere(benchmark::State& state) {
    runPair(state, hausdorff_bench::BigSphere(0.0, 1), hausdorff_bench::BigSphere(0.002, 2));
}

void BM_CgalHausdorffMovedCube(benchmark::State& state) {
    runPair(state, hausdorff_bench::BigCube(0.0f), hausdorff_bench::BigCube(0.1f));
}

// 6 samples a face of the larger mesh, as GeomCompare's target.
std::size_t samplesFor(hausdorff_bench::Mesh const& a, hausdorff_bench::Mesh const& b) {
    return 6 * std::max(a.triangles.size(), b.triangles.size());
}

#ifdef TRELMOR_HAVE_MESHOPTIMIZER
void BM_CgalHausdorffBumpySphereReduced(benchmark::State& state) {
    int const levels = static_cast<int>(state.range(0));
    hausdorff_bench::Mesh const& sphere = hausdorff_bench::BumpySphereAt(levels, 100);
    hausdorff_bench::Mesh const reduced =
        hausdorff_bench::Reordered(hausdorff_bench::BumpySphereAt(levels, static_cast<int>(state.range(1))),
                                   static_cast<int>(state.range(2)));
    runPair(state, sphere, reduced, samplesFor(sphere, reduced));
}
BENCHMARK(BM_CgalHausdorffBumpySphereReduced)
    ->ArgNames({"levels", "percent", "order"})
    ->ArgsProduct({{8, 7}, {50, 10}, {0, 1, 2}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

void BM_CgalHausdorffFanItself(benchmark::State& state) {
    hausdorff_bench::Mesh const fan = hausdorff_bench::PolygonFan(20000);
    runPair(state, fan, fan, samplesFor(fan, fan));
}

void BM_CgalHausdorffGridItself(benchmark::State& state) {
    hausdorff_bench::Mesh const grid = hausdorff_bench::FlatGrid(101, 99);
    runPair(state, grid, grid, samplesFor(grid, grid));
}

BENCHMARK(BM_CgalHausdorffFanItself)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CgalHausdorffGridItself)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CgalHausdorffNoisySphere)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CgalHausdorffMovedCube)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
