// A second open quadric reducer as a witness for ReducerBench: CGAL's edge
// collapse simplification of the corpus bunny to 10, 20 and 25 % of its
// triangles (meshoptimizer's target count), measured by our GeomCompare
// exactly as ReducerBench measures ours. Policies: Lindstrom-Turk cost and
// placement, the same with the hole borders kept (border edges constrained,
// their points fixed), and Lindstrom-Turk with a polyhedral envelope filter of 0.25 % of the box diagonal (no
// collapse may leave that distance around the original: the face count it
// reaches is how far a bounded one-way error lets an edge collapse go).
// Built only where CMake finds CGAL; never part of the tests.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_mesh_processing/orient_polygon_soup.h>
#include <CGAL/Polygon_mesh_processing/polygon_soup_to_polygon_mesh.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Constrained_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/LindstromTurk_cost.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/LindstromTurk_placement.h>
#include <CGAL/Surface_mesh_simplification/Policies/Edge_collapse/Polyhedral_envelope_filter.h>
#include <CGAL/Surface_mesh_simplification/edge_collapse.h>

#include <array>
#include <cstddef>
#include <vector>

#include "HausdorffBenchMeshes.h"
#include "ReducerBenchDistances.h"
#include "ReductionBenchObjects.h"

namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using SurfaceMesh = CGAL::Surface_mesh<Kernel::Point_3>;
namespace PMP = CGAL::Polygon_mesh_processing;
namespace SMS = CGAL::Surface_mesh_simplification;
using hausdorff_bench::Bunny;
using hausdorff_bench::MakePlain;
using hausdorff_bench::Mesh;

enum Policy { kLindstromTurk, kLindstromTurkBorderKept, kLindstromTurkEnvelope };

// The triangle soup as a surface mesh. The bunny has edges of more than two
// faces, which a surface mesh cannot hold: orienting the soup duplicates the
// points there, so every triangle is kept (same positions).
SurfaceMesh ToSurfaceMesh(Mesh const& mesh) {
    std::vector<Kernel::Point_3> points;
    points.reserve(mesh.points.size());
    for (auto const& p : mesh.points)
        points.emplace_back(p[0], p[1], p[2]);
    std::vector<std::array<std::size_t, 3> > triangles;
    triangles.reserve(mesh.triangles.size());
    for (auto const& t : mesh.triangles)
        triangles.push_back({std::size_t(t[0]), std::size_t(t[1]), std::size_t(t[2])});
    PMP::orient_polygon_soup(points, triangles);
    SurfaceMesh out;
    PMP::polygon_soup_to_polygon_mesh(points, triangles, out);
    return out;
}

Mesh FromSurfaceMesh(SurfaceMesh const& mesh) {
    Mesh out;
    std::vector<int> index(mesh.number_of_vertices() + mesh.number_of_removed_vertices(), -1);
    for (auto v : mesh.vertices()) {
        Kernel::Point_3 const& p = mesh.point(v);
        index[std::size_t(v)] = int(out.points.size());
        out.points.push_back({float(p.x()), float(p.y()), float(p.z())});
    }
    for (auto f : mesh.faces()) {
        std::array<int, 3> t{};
        int k = 0;
        for (auto v : vertices_around_face(mesh.halfedge(f), mesh))
            if (k < 3)
                t[std::size_t(k++)] = index[std::size_t(v)];
        out.triangles.push_back(t);
    }
    return out;
}

// Stops once the mesh has no more than the target count of faces (CGAL's
// own count predicates count edges).
struct FaceCountStop {
    std::size_t target;
    template <typename F, typename Profile>
    bool operator()(F const&, Profile const& profile, std::size_t, std::size_t) const {
        return profile.surface_mesh().number_of_faces() <= target;
    }
};

void Simplify(SurfaceMesh& mesh, Policy policy, std::size_t target, double diagonal) {
    FaceCountStop const stop{target};
    switch (policy) {
        case kLindstromTurk:
            SMS::edge_collapse(mesh, stop);
            break;
        case kLindstromTurkBorderKept: {
            auto constrained = get(CGAL::dynamic_edge_property_t<bool>(), mesh);
            for (auto e : mesh.edges())
                put(constrained, e, mesh.is_border(e));
            SMS::Constrained_placement<SMS::LindstromTurk_placement<SurfaceMesh>, decltype(constrained)> placement(
                constrained);
            SMS::edge_collapse(mesh, stop,
                               CGAL::parameters::edge_is_constrained_map(constrained).get_placement(placement));
            break;
        }
        case kLindstromTurkEnvelope:
            SMS::edge_collapse(mesh, stop,
                               CGAL::parameters::filter(SMS::Polyhedral_envelope_filter<Kernel>(0.0025 * diagonal)));
            break;
    }
    mesh.collect_garbage();
}

// Arguments: the policy, then the % of the faces to keep.
void BM_CgalBunny(benchmark::State& state) {
    Mesh const& bunny = Bunny();
    if (bunny.triangles.empty()) {
        state.SkipWithError("mesh not available");
        return;
    }
    SurfaceMesh const input = ToSurfaceMesh(bunny);
    std::size_t const target = std::size_t(double(bunny.triangles.size()) * double(state.range(1)) / 100.0);
    kelvane::C3DObject* original = MakePlain(bunny);
    double const diagonal = reducer_bench::BoxDiagonal(original);
    SurfaceMesh reduced;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        reduced = input;
        probe.Resume();
        state.ResumeTiming();
        Simplify(reduced, Policy(state.range(0)), target, diagonal);
    }
    probe.Pause();  // the distances below are not part of the figures
    kelvane::C3DObject* result = MakePlain(FromSurfaceMesh(reduced));
    reducer_bench::Distances(result, original, state, "");
    state.counters["input faces"] = double(input.number_of_faces());
    kelvane::DeleteMe(result);
    kelvane::DeleteMe(original);
}

BENCHMARK(BM_CgalBunny)
    ->ArgsProduct({{kLindstromTurk, kLindstromTurkBorderKept, kLindstromTurkEnvelope}, {10, 20, 25}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
