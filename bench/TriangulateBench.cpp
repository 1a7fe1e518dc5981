// Triangulation and coplanar merge at scale: a list of 500k quads cut into
// triangles, polygons of 10k corners (a star, a comb) and of 65k corners (a
// cylinder cap, a star) cut by ear clipping, and a flat grid of 1M triangles
// merged back into one face.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cmath>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"

namespace {

using namespace kelvane;

// A flat n x n grid of unit squares: its points, and its faces as quads or
// as two triangles each.
void MakeGrid(int n, bool triangles, C3DPointList& points, C3DFaceList& faces) {
    points.SetSize((n + 1) * (n + 1), false, -1);
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) points[y * (n + 1) + x] = C3DTPoint<float>(float(x), float(y), 0.0f);
    faces.SetSize(n * n * (triangles ? 2 : 1), kSetSizeDefault, triangles ? 3 : 4);
    unsigned int f = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int const a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            if (triangles) {
                int const t1[3] = {a, b, c}, t2[3] = {a, c, d};
                faces.SetFaceIndexes(f++, t1, 3);
                faces.SetFaceIndexes(f++, t2, 3);
            } else {
                int const q[4] = {a, b, c, d};
                faces.SetFaceIndexes(f++, q, 4);
            }
        }
}

void BM_Triangulate500kQuads(benchmark::State& state) {
    C3DPointList points;
    C3DFaceList quads;
    MakeGrid(708, false, points, quads);  // 501,264 quads
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CGeomInfo context(&quads, &points);
        int const faces = quads.Triangulate(&context, 0xFFFF, static_cast<_FACE_PROPERTIES>(0), true);
        benchmark::DoNotOptimize(faces);
    }
    state.counters["quads"] = quads.GetSize();
}
BENCHMARK(BM_Triangulate500kQuads)->Unit(benchmark::kMillisecond);

// A star of 10,000 corners whose radius alternates: every other corner is
// reflex.
void MakeStar(int n, C3DPointList& points) {
    points.SetSize(n, false, -1);
    for (int i = 0; i < n; ++i) {
        double const a = 2.0 * M_PI * i / n;
        double const r = (i % 2) ? 6.0 : 10.0 + 2.0 * std::sin(7.0 * a);
        points[i] = C3DTPoint<float>(float(r * std::cos(a)), float(r * std::sin(a)), 0.0f);
    }
}

// A comb of 10,000 corners: 2,499 narrow teeth standing on a bar, each tooth
// two reflex corners at its foot.
void MakeComb(int n, C3DPointList& points) {
    int const teeth = (n - 4) / 4;
    points.SetSize(4 * teeth + 4, false, -1);
    int k = 0;
    points[k++] = C3DTPoint<float>(0.0f, 0.0f, 0.0f);
    points[k++] = C3DTPoint<float>(float(teeth), 0.0f, 0.0f);
    points[k++] = C3DTPoint<float>(float(teeth), 1.0f, 0.0f);
    for (int t = teeth - 1; t >= 0; --t) {
        points[k++] = C3DTPoint<float>(t + 0.9f, 1.0f, 0.0f);
        points[k++] = C3DTPoint<float>(t + 0.9f, 50.0f, 0.0f);
        points[k++] = C3DTPoint<float>(t + 0.1f, 50.0f, 0.0f);
        points[k++] = C3DTPoint<float>(t + 0.1f, 1.0f, 0.0f);
    }
    points[k++] = C3DTPoint<float>(0.0f, 1.0f, 0.0f);
}

// A cylinder cap: n corners on a unit circle, so close that rounding makes
// many of them reflex.
void MakeCircle(int n, C3DPointList& points) {
    points.SetSize(n, false, -1);
    for (int i = 0; i < n; ++i) {
        double const a = 2.0 * M_PI * i / n;
        points[i] = C3DTPoint<float>(float(std::cos(a)), float(std::sin(a)), 0.0f);
    }
}

// Arguments: 0 the star, 1 the comb, 2 a cap of 65,000 corners, 3 a star
// of 65,000 corners.
void BM_EarClip10kConcavePolygon(benchmark::State& state) {
    C3DPointList points;
    if (state.range(0) == 0)
        MakeStar(10000, points);
    else if (state.range(0) == 1)
        MakeComb(10000, points);
    else if (state.range(0) == 2)
        MakeCircle(65000, points);
    else
        MakeStar(65000, points);
    int const n = points.GetCount();
    std::vector<int> indexes(n);
    for (int i = 0; i < n; ++i) indexes[i] = i;
    C3DFaceList polygon;
    polygon.SetSize(1, kSetSizeDefault, n);
    polygon.SetFaceIndexes(0, indexes.data(), n);
    C3DFaceList triangles;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CGeomInfo context(&polygon, &points);
        context.SetFaceList(&polygon, &triangles, 0);
        C3DFace face;
        benchmark::DoNotOptimize(face.Triangulate(&context, 0, -1));
    }
    state.counters["triangles"] = triangles.GetSize();
    char const* const labels[] = {"star", "comb", "65k cap", "65k star"};
    state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_EarClip10kConcavePolygon)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_Merge1MTriangleFlatGrid(benchmark::State& state) {
    int faces = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // The merge cleans the point list in place: a fresh grid each time.
        state.PauseTiming();
        probe.Pause();
        C3DPointList points;
        C3DFaceList grid;
        MakeGrid(707, true, points, grid);  // 999,698 triangles
        C3DFaceList merged;
        CGeomInfo context(&grid, &points);
        context.SetFaceList(&grid, &merged, 0);
        probe.Resume();
        state.ResumeTiming();
        faces = grid.MergeCoplanarFaces(&context, 0.0);
        benchmark::DoNotOptimize(faces);
    }
    state.counters["faces out"] = faces;
}
BENCHMARK(BM_Merge1MTriangleFlatGrid)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
