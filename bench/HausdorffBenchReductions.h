// Reductions of the Hausdorff benchmark meshes by meshoptimizer's
// meshopt_simplify (Debian libmeshoptimizer-dev, benchmark only), made once
// per process and shared by the benchmarks that compare them.
#pragma once

#include <meshoptimizer.h>

#include <map>
#include <utility>
#include <vector>

#include "HausdorffBenchMeshes.h"

namespace hausdorff_bench {

// The mesh reduced to about percent % of its triangles, its unused points
// dropped and the others kept in their order; triangles in the order the
// reducer writes them.
inline Mesh Reduced(Mesh const& mesh, int percent) {
    std::vector<unsigned int> indices;
    indices.reserve(mesh.triangles.size() * 3);
    for (auto const& t : mesh.triangles)
        for (int c : t) indices.push_back(static_cast<unsigned int>(c));
    size_t const target = (mesh.triangles.size() * size_t(percent) / 100) * 3;
    std::vector<unsigned int> out(indices.size());
    out.resize(meshopt_simplify(out.data(), indices.data(), indices.size(), mesh.points[0].data(),
                                mesh.points.size(), sizeof(mesh.points[0]), target, 1.0f, 0, nullptr));
    std::vector<int> remap(mesh.points.size(), -1);
    for (unsigned int i : out) remap[i] = 0;
    Mesh reduced;
    for (size_t i = 0; i < remap.size(); ++i)
        if (remap[i] == 0) {
            remap[i] = static_cast<int>(reduced.points.size());
            reduced.points.push_back(mesh.points[i]);
        }
    for (size_t i = 0; i + 2 < out.size(); i += 3)
        reduced.triangles.push_back({remap[out[i]], remap[out[i + 1]], remap[out[i + 2]]});
    return reduced;
}

// The bumpy sphere of `levels` subdivisions and its reduction to percent %
// (100: the sphere itself), each made on first use.
inline Mesh const& BumpySphereAt(int levels, int percent) {
    static std::map<std::pair<int, int>, Mesh> made;
    auto const key = std::make_pair(levels, percent);
    auto found = made.find(key);
    if (found == made.end()) {
        Mesh mesh = percent == 100 ? BumpySphere(levels) : Reduced(BumpySphereAt(levels, 100), percent);
        found = made.emplace(key, std::move(mesh)).first;
    }
    return found->second;
}

}  // namespace hausdorff_bench
