// Smoothed point normals of a 1M-triangle mesh (a sphere of 500 rings of
// 999 segments, 2 x 500 x 1000 triangles) in each weighting mode at a 60
// degree smoothing angle, and the unification of its face orientation; and
// the unification of a triangulated 20,000-gon, whose points are shared by
// thousands of triangles.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cmath>
#include <memory>
#include <vector>

#include "3DModule/3DGeomObject.h"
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

// Arguments: weighting mode, smoothing angle in degrees.
void BM_SmoothNormals(benchmark::State& state) {
    C3DGeomObject& mesh = *sphere()->GetGeomObject();
    mesh.SetSmoothMode(static_cast<_NormalSmoothMode>(state.range(0)));
    CGeomInfo context(&mesh);
    CPointNormalChannel* channel = mesh.GetChannels()->GetPointNormalChannel();
    float const angle = float(state.range(1) * 3.14159265358979323846 / 180.0);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        channel->SetFlag(kChannelStale, true);
        channel->InitNormals(&context, angle);
        benchmark::DoNotOptimize(channel->GetNormalVectorList()->GetCount());
    }
    state.counters["triangles"] = mesh.GetFaceNbr();
    state.counters["normals"] = channel->GetNormalVectorList()->GetCount();
    state.SetItemsProcessed(int64_t(state.iterations()) * mesh.GetFaceNbr());
}
BENCHMARK(BM_SmoothNormals)
    ->ArgsProduct({{1, 2, 3, 4}, {60}})
    ->Unit(benchmark::kMillisecond);

void BM_UnifyNormals(benchmark::State& state) {
    C3DGeomObject& mesh = *sphere()->GetGeomObject();
    CGeomInfo context(&mesh);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CBitArray flipped;
        mesh.GetFaceList()->UnifyNormals(&context, flipped);
        benchmark::DoNotOptimize(flipped.IsOneSet(true));
    }
    state.counters["triangles"] = mesh.GetFaceNbr();
}
BENCHMARK(BM_UnifyNormals)->Unit(benchmark::kMillisecond);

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
    CGeomInfo context(&mesh);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CBitArray flipped;
        mesh.GetFaceList()->UnifyNormals(&context, flipped);
        benchmark::DoNotOptimize(flipped.IsOneSet(true));
    }
    state.counters["triangles"] = mesh.GetFaceNbr();
}
BENCHMARK(BM_UnifyNormalsOfATriangulatedPolygon)->Unit(benchmark::kMillisecond);

}  // namespace
