// The reference for GeomCompareBench: CGAL's approximate symmetric Hausdorff
// distance on the same mesh pairs, 6M random face samples a direction (plus
// CGAL's own vertex and edge samples), the two directions on two threads as
// GeomCompare runs them. Built only where CMake finds CGAL; never part of
// the tests. Counter: the distance found in mesh units.
#include <benchmark/benchmark.h>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/distance.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "HausdorffBenchMeshes.h"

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

double oneWay(SurfaceMesh const& a, SurfaceMesh const& b, unsigned int seed) {
    return PMP::approximate_Hausdorff_distance<CGAL::Sequential_tag>(
        a, b, CGAL::parameters::number_of_points_on_faces(kFaceSamples).random_seed(seed));
}

void runPair(benchmark::State& state, hausdorff_bench::Mesh const& a, hausdorff_bench::Mesh const& b) {
    SurfaceMesh const ma = toSurfaceMesh(a);
    SurfaceMesh const mb = toSurfaceMesh(b);
    double result = 0;
    for (auto _ : state) {
        double ab = 0, ba = 0;
        std::thread other([&] { ba = oneWay(mb, ma, 2); });
        ab = oneWay(ma, mb, 1);
        other.join();
        result = std::max(ab, ba);
        benchmark::DoNotOptimize(result);
    }
    char label[64];
    std::snprintf(label, sizeof label, "distance %.9f", result);
    state.SetLabel(label);
    state.counters["faces"] = double(ma.number_of_faces());
}

void BM_CgalHausdorffNoisySphere(benchmark::State& state) {
    runPair(state, hausdorff_bench::BigSphere(0.0, 1), hausdorff_bench::BigSphere(0.002, 2));
}

void BM_CgalHausdorffMovedCube(benchmark::State& state) {
    runPair(state, hausdorff_bench::BigCube(0.0f), hausdorff_bench::BigCube(0.1f));
}

BENCHMARK(BM_CgalHausdorffNoisySphere)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CgalHausdorffMovedCube)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
