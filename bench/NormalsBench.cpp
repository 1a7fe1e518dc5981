// Smoothed point normals of a 1M-triangle mesh (a sphere of 500 rings of
// 999 segments, 2 x 500 x 1000 triangles) in each weighting mode at a 60
// degree smoothing angle, and the unification of its face orientation; and
// the unification of a triangulated 20,000-gon, whose points are shared by
// thousands of triangles, and of a cylinder with 65,000-corner caps. Beside them, the floors: a plain area-weighted
// accumulation over flat arrays, and a plain breadth-first walk over the
// sphere's faces.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "ToolsModule/BitArray.h"

namespace {

using namespace kelvane;

std::unique_ptr<C3DSceneNode> const& sphere() {
    static std::unique_ptr<C3DSceneNode> node(
        CreateSphere(C3DTPoint<float>(0, 0, 0), 1.0, 500, 999, false, 0, 0xFFFFFFFF));
    return node;
}

struct PlainComparison {
    double largestDegrees = 0.0;  // over the corners where no split applies
    int over = 0;                 // of those, corners more than 0.05 degrees apart
    int split = 0;                // corners at points the smoothing angle splits, left out
    int splitOver = 0;            // of those, corners more than 0.05 degrees apart
};
PlainComparison compareToPlainNormals(C3DGeomObject& mesh, CPointNormalChannel const& channel);

// Arguments: weighting mode, smoothing angle in degrees.
void BM_SmoothNormals(benchmark::State& state) {
    C3DGeomObject& mesh = *sphere()->GetGeomObject();
    mesh.SetSmoothMode(static_cast<_NormalSmoothMode>(state.range(0)));
    CGeomInfo context(&mesh);
    CPointNormalChannel* channel = mesh.GetChannels()->GetPointNormalChannel();
    float const angle = float(state.range(1) * 3.14159265358979323846 / 180.0);
    {
        // Scoped, so that the comparison below stays out of the faults and system time.
        bench_rusage::Probe probe(state);
        for (auto _ : state) {
            channel->SetFlag(kChannelStale, true);
            channel->InitNormals(&context, angle);
            benchmark::DoNotOptimize(channel->GetNormalVectorList()->GetCount());
        }
    }
    state.counters["triangles"] = mesh.GetFaceNbr();
    state.counters["normals"] = channel->GetNormalVectorList()->GetCount();
    state.SetItemsProcessed(int64_t(state.iterations()) * mesh.GetFaceNbr());
    if (state.range(0) == kNormalSmoothArea) {
        PlainComparison const compared = compareToPlainNormals(mesh, *channel);
        state.counters["max_deg_off_plain"] = compared.largestDegrees;
        state.counters["corners_off_plain"] = compared.over;
        state.counters["split_corners"] = compared.split;
        state.counters["split_corners_off_plain"] = compared.splitOver;
    }
}
BENCHMARK(BM_SmoothNormals)
    ->ArgsProduct({{1, 2, 3, 4}, {60}})
    ->Unit(benchmark::kMillisecond);

// The floor for smoothed normals: the sphere's triangles and points copied
// to flat arrays, and one area-weighted accumulation pass (the cross product
// of each triangle added to its three points, then normalised).
struct FlatMesh {
    std::vector<float> xyz;
    std::vector<int> corners;  // three per triangle
};

FlatMesh const& flatSphere() {
    static FlatMesh const mesh = [] {
        FlatMesh m;
        C3DGeomObject& object = *sphere()->GetGeomObject();
        C3DPointList const& points = *object.GetPointList();
        for (int p = 0; p < points.GetCount(); ++p)
            m.xyz.insert(m.xyz.end(), {points[p].x, points[p].y, points[p].z});
        C3DFaceList const& faces = *object.GetFaceList();
        for (int f = 0; f < faces.GetSize(); ++f) {
            int n = 0;
            int const* idx = faces.GetFaceIndexes(unsigned(f), n);
            if (n == 3)
                m.corners.insert(m.corners.end(), {idx[0], idx[1], idx[2]});
        }
        return m;
    }();
    return mesh;
}

void BM_PlainAreaWeightedNormals(benchmark::State& state) {
    FlatMesh const& mesh = flatSphere();
    std::vector<float> normals(mesh.xyz.size());
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        std::fill(normals.begin(), normals.end(), 0.0f);
        float const* p = mesh.xyz.data();
        for (size_t t = 0; t + 2 < mesh.corners.size(); t += 3) {
            int const a = mesh.corners[t], b = mesh.corners[t + 1], c = mesh.corners[t + 2];
            float const ux = p[3 * b] - p[3 * a], uy = p[3 * b + 1] - p[3 * a + 1], uz = p[3 * b + 2] - p[3 * a + 2];
            float const vx = p[3 * c] - p[3 * a], vy = p[3 * c + 1] - p[3 * a + 1], vz = p[3 * c + 2] - p[3 * a + 2];
            float const nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
            for (int k : {a, b, c}) {
                normals[3 * size_t(k)] += nx;
                normals[3 * size_t(k) + 1] += ny;
                normals[3 * size_t(k) + 2] += nz;
            }
        }
        for (size_t k = 0; k < normals.size(); k += 3) {
            float const len = std::sqrt(normals[k] * normals[k] + normals[k + 1] * normals[k + 1] +
                                        normals[k + 2] * normals[k + 2]);
            if (len > 0.0f)
                normals[k] /= len, normals[k + 1] /= len, normals[k + 2] /= len;
        }
        benchmark::DoNotOptimize(normals.data());
    }
    state.counters["triangles"] = double(mesh.corners.size() / 3);
}
BENCHMARK(BM_PlainAreaWeightedNormals)->Unit(benchmark::kMillisecond);

// The angles, in degrees, between the corners' smoothed normals and the
// plain loop's normal at each corner's point. Only where the smoothing angle
// splits no faces apart should the two agree: the sphere generator closes
// each ring with a sliver triangle on the seam (two corners at one place,
// different points) and fans each pole with triangles of no area, whose
// normals point anywhere; at their points the split gives them groups of
// their own, which the plain loop has no notion of. Those corners are
// counted apart.
PlainComparison compareToPlainNormals(C3DGeomObject& mesh, CPointNormalChannel const& channel) {
    FlatMesh const& flat = flatSphere();
    std::vector<double> plain(flat.xyz.size(), 0.0);
    float const* p = flat.xyz.data();
    for (size_t t = 0; t + 2 < flat.corners.size(); t += 3) {
        int const a = flat.corners[t], b = flat.corners[t + 1], c = flat.corners[t + 2];
        double const ux = p[3 * b] - p[3 * a], uy = p[3 * b + 1] - p[3 * a + 1], uz = p[3 * b + 2] - p[3 * a + 2];
        double const vx = p[3 * c] - p[3 * a], vy = p[3 * c + 1] - p[3 * a + 1], vz = p[3 * c + 2] - p[3 * a + 2];
        double const n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
        for (int k : {a, b, c})
            for (int i = 0; i < 3; ++i) plain[3 * size_t(k) + size_t(i)] += n[i];
    }
    C3DFaceList const& faces = *mesh.GetFaceList();
    C3DPointList const& points = *mesh.GetPointList();
    CFaceList const& values = *channel.GetNormalFaceList();
    C3DVectorList const& normals = *channel.GetNormalVectorList();
    std::vector<std::pair<double, bool> > angles;  // per corner: radians before the sign, split or not
    for (int f = 0; f < faces.GetSize() && f < values.GetSize(); ++f) {
        int n = 0, vn = 0;
        int const* idx = faces.GetFaceIndexes(unsigned(f), n);
        int const* val = values.GetFaceIndexes(unsigned(f), vn);
        for (int k = 0; k < n && k < vn; ++k) {
            double const* q = &plain[3 * size_t(idx[k])];
            C3DTVector<float> const& m = normals[val[k]];
            double const len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]) * m.Length();
            if (len > 0.0)
                angles.emplace_back(std::acos(std::clamp((q[0] * m.x + q[1] * m.y + q[2] * m.z) / len, -1.0, 1.0)),
                                    (points[idx[k]].m_flags & kPointSmoothingBreak) != 0);
        }
    }
    // The floor's cross product may wind the other way: one orientation for
    // the whole mesh, the one most corners agree with.
    double const half = 3.14159265358979323846 / 2;
    bool const flipped = std::count_if(angles.begin(), angles.end(), [&](auto const& a) { return a.first > half; }) >
                         std::ptrdiff_t(angles.size() / 2);
    PlainComparison result;
    for (auto const& [angle, split] : angles) {
        double const degrees = (flipped ? 2 * half - angle : angle) * 180.0 / (2 * half);
        if (split) {
            ++result.split;
            result.splitOver += degrees > 0.05 ? 1 : 0;
            continue;
        }
        result.largestDegrees = std::max(result.largestDegrees, degrees);
        result.over += degrees > 0.05 ? 1 : 0;
    }
    return result;
}

// The timed loop of the UnifyNormals benchmarks.
template <class OBJECT>
void unifyLoop(benchmark::State& state, OBJECT& mesh) {
    CGeomInfo context(&mesh);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CBitArray flipped;
        mesh.GetFaceList()->UnifyNormals(&context, flipped);
        benchmark::DoNotOptimize(flipped.IsOneSet(true));
    }
    state.counters["triangles"] = mesh.GetFaceNbr();
}

void BM_UnifyNormals(benchmark::State& state) {
    C3DGeomObject& mesh = *sphere()->GetGeomObject();
    unifyLoop(state, mesh);
}
BENCHMARK(BM_UnifyNormals)->Unit(benchmark::kMillisecond);

// The floor for UnifyNormals: a plain breadth-first walk over the same
// triangles, with its edge-to-face pairing done by sorting the edges, that
// flips every face met against its neighbour's orientation.
void BM_PlainBreadthFirstWalk(benchmark::State& state) {
    FlatMesh const& mesh = flatSphere();
    size_t const faces = mesh.corners.size() / 3;
    std::vector<std::pair<uint64_t, int>> edges(mesh.corners.size());
    std::vector<int> neighbour(mesh.corners.size());
    std::vector<uint8_t> flipped(faces), seen(faces);
    std::vector<int> queue(faces);
    size_t flips = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        for (size_t c = 0; c < mesh.corners.size(); ++c) {
            uint32_t const a = uint32_t(mesh.corners[c]), b = uint32_t(mesh.corners[c - c % 3 + (c % 3 + 1) % 3]);
            edges[c] = {uint64_t(std::min(a, b)) << 32 | std::max(a, b), int(c)};
        }
        std::sort(edges.begin(), edges.end());
        std::fill(neighbour.begin(), neighbour.end(), -1);
        for (size_t k = 0; k + 1 < edges.size(); ++k)
            if (edges[k].first == edges[k + 1].first) {
                neighbour[size_t(edges[k].second)] = edges[k + 1].second;
                neighbour[size_t(edges[k + 1].second)] = edges[k].second;
            }
        std::fill(flipped.begin(), flipped.end(), 0);
        std::fill(seen.begin(), seen.end(), 0);
        flips = 0;
        for (size_t start = 0; start < faces; ++start) {
            if (seen[start])
                continue;
            seen[start] = 1;
            size_t head = 0, tail = 0;
            queue[tail++] = int(start);
            while (head < tail) {
                int const f = queue[head++];
                for (int k = 0; k < 3; ++k) {
                    int const other = neighbour[size_t(3 * f + k)];
                    if (other < 0 || seen[size_t(other / 3)])
                        continue;
                    int const g = other / 3;
                    // The same edge walked the same way in both: g is the other way round.
                    bool const same = mesh.corners[size_t(3 * f + k)] == mesh.corners[size_t(other)];
                    flipped[size_t(g)] = uint8_t(flipped[size_t(f)] ^ (same ? 1 : 0));
                    flips += flipped[size_t(g)];
                    seen[size_t(g)] = 1;
                    queue[tail++] = g;
                }
            }
        }
        benchmark::DoNotOptimize(flips);
    }
    state.counters["flipped"] = double(flips);
}
BENCHMARK(BM_PlainBreadthFirstWalk)->Unit(benchmark::kMillisecond);

// A regular polygon of 20,000 corners triangulated by the project: its
// triangles meet at few points, each shared by thousands of them.
std::unique_ptr<C3DObject> const& triangulatedPolygon() {
    static std::unique_ptr<C3DObject> object = [] {
        constexpr int kCorners = 20000;
        auto polygon = std::make_unique<C3DObject>();
        polygon->Init(kCorners, 1, kCorners, false, 0, 0xFFFFFFFF);
        std::vector<int> corners(kCorners);
        for (int i = 0; i < kCorners; ++i) {
            double const angle = 2.0 * 3.14159265358979323846 * i / kCorners;
            (*polygon->GetPointList())[i] = C3DTPoint<float>(float(std::cos(angle)), float(std::sin(angle)), 0.0f);
            corners[size_t(i)] = i;
        }
        polygon->GetFaceList()->SetFaceIndexes(0, corners.data(), kCorners);
        polygon->Invalidate(kUpdatePoints | kUpdateFaces, true);
        polygon->Triangulate(0, static_cast<_FACE_PROPERTIES>(0), true);
        return polygon;
    }();
    return object;
}

void BM_UnifyNormalsOfATriangulatedPolygon(benchmark::State& state) {
    C3DObject& mesh = *triangulatedPolygon();
    unifyLoop(state, mesh);
}
BENCHMARK(BM_UnifyNormalsOfATriangulatedPolygon)->Unit(benchmark::kMillisecond);

// A cylinder of 65,000 quads closed by two caps of 65,000 corners: the walk
// crosses every edge of each cap.
std::unique_ptr<C3DObject> const& cylinderWithLongCaps() {
    static std::unique_ptr<C3DObject> object = [] {
        constexpr int kSides = 65000;
        auto cylinder = std::make_unique<C3DObject>();
        cylinder->Init(2 * kSides, kSides + 2, 4, false, 0, 0xFFFFFFFF);
        C3DPointList& points = *cylinder->GetPointList();
        C3DFaceList& faces = *cylinder->GetFaceList();
        std::vector<int> bottom, top;
        for (int i = 0; i < kSides; ++i) {
            double const angle = 2.0 * 3.14159265358979323846 * i / kSides;
            points[2 * i] = C3DTPoint<float>(float(std::cos(angle)), float(std::sin(angle)), 0.0f);
            points[2 * i + 1] = C3DTPoint<float>(float(std::cos(angle)), float(std::sin(angle)), 1.0f);
            int const next = (i + 1) % kSides;
            int const quad[4] = {2 * i, 2 * next, 2 * next + 1, 2 * i + 1};
            faces.SetFaceIndexes(unsigned(i), quad, 4);
            bottom.push_back(2 * (kSides - 1 - i));
            top.push_back(2 * i + 1);
        }
        faces.SetFaceIndexes(kSides, bottom.data(), kSides);
        faces.SetFaceIndexes(kSides + 1, top.data(), kSides);
        cylinder->Invalidate(kUpdatePoints | kUpdateFaces, true);
        return cylinder;
    }();
    return object;
}

void BM_UnifyNormalsOf(benchmark::State& state, std::unique_ptr<C3DObject> const& (*fixture)()) {
    unifyLoop(state, *fixture());
}
BENCHMARK_CAPTURE(BM_UnifyNormalsOf, ACylinderWithLongCaps, cylinderWithLongCaps)->Unit(benchmark::kMillisecond);

// Smoothed normals of the same cylinder at 60 degrees: each cap point finds
// its corner in a cap of 65,000.
void BM_SmoothNormalsOfACylinderWithLongCaps(benchmark::State& state) {
    C3DObject& mesh = *cylinderWithLongCaps();
    CGeomInfo context(&mesh);
    CPointNormalChannel channel;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        channel.SetFlag(kChannelStale, true);
        channel.InitNormals(&context, float(60 * 3.14159265358979323846 / 180.0));
        benchmark::DoNotOptimize(channel.GetNormalVectorList()->GetCount());
    }
    state.counters["normals"] = channel.GetNormalVectorList()->GetCount();
}
BENCHMARK(BM_SmoothNormalsOfACylinderWithLongCaps)->Unit(benchmark::kMillisecond);

// 20,000 triangles that share no point: as many groups as faces, so any
// cost per group that grows with the mesh shows as n^2.
std::unique_ptr<C3DObject> const& triangleSoup() {
    static std::unique_ptr<C3DObject> object = [] {
        constexpr int kTriangles = 20000;
        auto soup = std::make_unique<C3DObject>();
        soup->Init(3 * kTriangles, kTriangles, 3, false, 0, 0xFFFFFFFF);
        C3DPointList& points = *soup->GetPointList();
        for (int f = 0; f < kTriangles; ++f) {
            float const x = float(f % 200), y = float(f / 200);
            points[3 * f] = C3DTPoint<float>(x, y, 0.0f);
            points[3 * f + 1] = C3DTPoint<float>(x + 0.5f, y, 0.1f);
            points[3 * f + 2] = C3DTPoint<float>(x, y + 0.5f, 0.2f);
            int const corners[3] = {3 * f, 3 * f + 1, 3 * f + 2};
            soup->GetFaceList()->SetFaceIndexes(unsigned(f), corners, 3);
        }
        soup->Invalidate(kUpdatePoints | kUpdateFaces, true);
        return soup;
    }();
    return object;
}

void BM_UnifyNormalsOfATriangleSoup(benchmark::State& state) {
    C3DObject& mesh = *triangleSoup();
    unifyLoop(state, mesh);
}
BENCHMARK(BM_UnifyNormalsOfATriangleSoup)->Unit(benchmark::kMillisecond);

}  // namespace
