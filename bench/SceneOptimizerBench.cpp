// A scene run of the optimizer: 64 closed spheres of 1,000 to 12,000
// triangles (sizes drawn from a fixed seed) reduced to 10 % of their faces at
// 1, 2 and 4 threads. Only Optimize is timed; the conversion and preparation
// of the objects happen before. Counter same_output is 1 when every object's
// reduced geometry equals the one of the 1-thread run.
// BM_SmallObjectBytes: what the optimizer keeps per small object, 20,000
// cubes of 8 points and 6 quads each (the C library's bytes in use, per
// cube, beyond the plain scene): prepared_B after the conversion, reduced_B
// after a run to half the faces; with argument 1 the run records every
// contraction, and multires_B is taken once the multiresolution scene is built.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include "BenchRusage.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

namespace {

using namespace kelvane;

// A closed sphere of rings x segments with one point per pole.
C3DObject* ClosedSphere(int rings, int segments, float dx) {
    int const pointCount = 2 + (rings - 1) * segments;
    int const faceCount = 2 * segments * (rings - 1);
    C3DObject* object = new C3DObject;
    object->Init(pointCount, faceCount, 3, false, 0, 0);
    C3DPointList& points = *object->GetPointList();
    double const pi = 3.14159265358979323846;
    points[0] = C3DTPoint<float>(dx, 0.0f, 1.0f);
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            double const theta = pi * r / rings, phi = 2.0 * pi * s / segments;
            points[1 + (r - 1) * segments + s] = C3DTPoint<float>(
                float(dx + std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)), float(std::cos(theta)));
        }
    int const south = pointCount - 1;
    points[south] = C3DTPoint<float>(dx, 0.0f, -1.0f);
    auto ring = [&](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    C3DFaceList& faces = *object->GetFaceList();
    unsigned int f = 0;
    auto add = [&](int a, int b, int c) {
        int const corners[3] = {a, b, c};
        faces.SetFaceIndexes(f++, corners, 3);
    };
    for (int s = 0; s < segments; ++s) {
        add(0, ring(1, s), ring(1, s + 1));
        add(south, ring(rings - 1, s + 1), ring(rings - 1, s));
    }
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            int const a = ring(r, s), b = ring(r, s + 1), c = ring(r + 1, s), d = ring(r + 1, s + 1);
            add(a, c, d);
            add(a, d, b);
        }
    return object;
}

C3DScene* MakeScene() {
    std::mt19937 random(64);
    std::uniform_int_distribution<int> faces(1000, 12000);
    C3DScene* scene = C3DScene::Create();
    for (int i = 0; i < 64; ++i) {
        int const target = faces(random);
        int const rings = std::max(3, int(std::lround(std::sqrt(target / 4.0))));
        int const segments = std::max(3, target / (2 * (rings - 1)));
        scene->AddNode(nullptr, new C3DSceneNode(ClosedSphere(rings, segments, float(i) * 3)), true);
    }
    return scene;
}

uint64_t Checksum(CSceneOptimizer const& optimizer) {
    uint64_t hash = 1469598103934665603ull;
    COptimizableObjectArray objects;
    for (int i = 0, n = optimizer.GetSrcExtObjects(objects, false); i < n; ++i) {
        C3DExtObject const& ext = *objects[i].m_ext;
        C3DPointList const& points = *ext.GetWorkingPointList();
        ext.GetWorkingFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
            for (unsigned int j = 0; j < count; ++j) {
                C3DTPoint<float> const& p = points[indexes[j]];
                unsigned char const* bytes = reinterpret_cast<unsigned char const*>(&p.x);
                for (size_t k = 0; k < 3 * sizeof(float); ++k)
                    hash = (hash ^ bytes[k]) * 1099511628211ull;
                hash = (hash ^ uint64_t(indexes[j])) * 1099511628211ull;
            }
        });
    }
    return hash;
}

std::map<int, uint64_t>& Results() {
    static std::map<int, uint64_t> results;
    return results;
}

void BM_SceneTo10Percent(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    int const saved = CSceneOptimizer::GetMaxThreadCount();
    CSceneOptimizer::SetMaxThreadCount(static_cast<unsigned int>(threads));
    int removed = 0;
    uint64_t checksum = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        CSceneOptimizer optimizer;
        optimizer.SetScene(*MakeScene(), true);
        optimizer.ModifyScene(kModifyConvert);
        probe.Resume();
        state.ResumeTiming();
        bool cancelled = false;
        removed = optimizer.Optimize(0.1, cancelled, 0x1);
        state.PauseTiming();
        probe.Pause();
        checksum = Checksum(optimizer);
        probe.Resume();
        state.ResumeTiming();
    }
    CSceneOptimizer::SetMaxThreadCount(static_cast<unsigned int>(saved));
    Results()[threads] = checksum;
    state.counters["removed_faces"] = removed;
    state.counters["same_output"] = Results().count(1) && Results()[1] == checksum ? 1 : 0;
}
BENCHMARK(BM_SceneTo10Percent)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Bytes the C library has handed out and not had back, over all threads' arenas.
double HeapInUse() {
    struct mallinfo2 const info = mallinfo2();
    return double(info.uordblks) + double(info.hblkhd);
}

void BM_SmallObjectBytes(benchmark::State& state) {
    bool const record = state.range(0) != 0;
    int const cubes = 20000;
    double prepared = 0.0, reduced = 0.0, multires = 0.0;
    for (auto _ : state) {
        C3DScene* const scene = C3DScene::Create();
        for (int i = 0; i < cubes; ++i)
            scene->AddNode(nullptr,
                           CreateCube(C3DTPoint<float>(float(i % 100) * 2, float(i / 100) * 2, 0), 1, 1, 1, false, 1, 0),
                           true);
        malloc_trim(0);
        double const plain = HeapInUse();
        {
            CSceneOptimizer optimizer;
            optimizer.SetScene(*scene, true);
            optimizer.SetFlag(kOptimizerRecord, record);
            optimizer.ModifyScene(kModifyConvert);
            prepared = (HeapInUse() - plain) / cubes;
            bool cancelled = false;
            benchmark::DoNotOptimize(optimizer.Optimize(record ? 0.0 : 0.5, cancelled, record ? 0x11 : 0x1));
            reduced = (HeapInUse() - plain) / cubes;
            if (record) {
                benchmark::DoNotOptimize(optimizer.GetScene(0x10));
                multires = (HeapInUse() - plain) / cubes;
            }
        }
    }
    state.counters["prepared_B"] = prepared;
    state.counters["reduced_B"] = reduced;
    if (record)
        state.counters["multires_B"] = multires;
}
BENCHMARK(BM_SmallObjectBytes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
