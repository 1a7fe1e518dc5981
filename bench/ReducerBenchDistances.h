// What the reducer benchmarks report of a reduced mesh against its original:
// the largest and the mean surface distance in % of the original's box
// diagonal (both directions, the larger), edges of more than two faces and
// triangles left; shared so that every reducer is measured the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomCompare.h"

namespace reducer_bench {

// Vertices (only those of active faces: the corpus bunny has stray points), edges, faces by subdivision.
constexpr unsigned int kSamplingFlags = 0x2000F;

inline int EdgesOnMoreThanTwoFaces(kelvane::C3DGeomObject const& object) {
    std::map<std::pair<int, int>, int> edges;
    object.GetFaceList()->ForEachFace(true, [&](unsigned int, int* c, unsigned int n) {
        for (unsigned int j = 0; j < n; ++j)
            ++edges[std::minmax(c[j], c[(j + 1) % n])];
    });
    int many = 0;
    for (auto const& e : edges)
        many += e.second > 2;
    return many;
}

inline int ActiveFaces(kelvane::C3DGeomObject const& object) {
    return object.GetFaceList()->GetNumberOfFaces(0x3u, false);
}

inline double BoxDiagonal(kelvane::C3DGeomObject* object) {
    kelvane::C3DTBBox<float> box;
    object->GetPointList()->GetBoundingBox(box, 0, true);
    return std::sqrt(box.minimum.SquaredDistance(box.maximum));
}

// Largest and mean distance between the surfaces in % of the original's box diagonal.
inline void Distances(kelvane::C3DGeomObject* reduced, kelvane::C3DGeomObject* original, benchmark::State& state,
                      char const* prefix) {
    using namespace kelvane;
    double const diagonal = BoxDiagonal(original);
    CHausdorff forward(reduced, original, kSamplingFlags, 1e30), backward(original, reduced, kSamplingFlags, 1e30);
    forward.SetRandomSeed(1);
    backward.SetRandomSeed(1);
    forward.Compute();
    backward.Compute();
    std::string const p(prefix);
    state.counters[p + "max%"] = 100.0 * std::max(forward.GetLargest(), backward.GetLargest()) / diagonal;
    state.counters[p + "mean%"] = 100.0 * std::max(forward.GetMean(), backward.GetMean()) / diagonal;
    state.counters[p + "edges>2"] = EdgesOnMoreThanTwoFaces(*reduced);
    state.counters[p + "faces"] = ActiveFaces(*reduced);
}

}  // namespace reducer_bench
