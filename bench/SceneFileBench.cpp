// Native scene file throughput: a scene of 50,000 nodes sharing 100 small
// meshes (each node with a translation key) plus one node holding a mesh of
// 1M triangles, saved and loaded through a memory file and through the
// ".3dif" parser on disk. Throughput shows as bytes_per_second (file bytes).
// Nodes are put first under the root, so that building the scene is linear.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/Io3dmgr.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

using namespace kelvane;

namespace {

// Counts the nodes that carry the shared meshes too: 100 mesh nodes plus 49,900 instances. The
// node with the large mesh comes on top of these.
constexpr int kNodes = 50000;
constexpr int kSharedMeshes = 100;
// 2 x 500 x 1000 triangles.
constexpr int kBigRings = 500;
constexpr int kBigSegments = 999;

// Lets a unique_ptr release a loaded scene through the base class's Delete instead of a delete
// expression.
struct SceneDeleter {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};

// Built on the first call and then handed to every benchmark, so callers must neither change nor
// free it. Each caller fetches it before its timed loop, which keeps the build out of the figures.
C3DScene* BenchScene() {
    static C3DScene* scene = [] {
        C3DScene* const made = C3DScene::Create();
        C3DSceneNode* meshes[kSharedMeshes];
        for (int i = 0; i < kSharedMeshes; ++i) {
            meshes[i] = CreateSphere(C3DTPoint<float>(0, 0, 0), 1 + i * 0.01, 8, 16, true, 1, 20000);
            meshes[i]->SetName("mesh");
            made->AddNode(nullptr, meshes[i], false);
        }
        // Starts after the mesh nodes, so each mesh gets 499 instances. Node 12345, for example,
        // instances mesh 45 and moves to x = 45, y = 123; instances of one mesh share their x and
        // differ in y.
        for (int i = kSharedMeshes; i < kNodes; ++i) {
            C3DSceneNode* const node = C3DScene::CreateInstance(meshes[i % kSharedMeshes]);
            node->SetName("instance");
            C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
            key->SetVector(C3DTVector<float>(float(i % 100), float(i / 100), 0));
            node->AddKey(0, key);
            made->AddNode(nullptr, node, false);
        }
        C3DSceneNode* const big =
            CreateSphere(C3DTPoint<float>(0, 0, 0), 10, kBigRings, kBigSegments, true, 1, 20000);
        big->SetName("big");
        made->AddNode(nullptr, big, false);
        made->CreateNewMaterial(1)->SetName("material");
        return made;
    }();
    return scene;
}

// An unset or empty TMPDIR falls back to /tmp.
std::string DiskPath(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/" + name;
}

// The caller owns the returned file. The archive is closed first, so the buffer and length are
// read only once storing has ended.
CCustomMemFile* StoredScene() {
    auto* file = new CCustomMemFile(kMemGrowProportional, 1024);
    CXArchive archive(file, CXArchive::store);
    BenchScene()->Serialize(archive);
    archive.Close();
    return file;
}

// The io must have been made for kFileClass3DIF, as the cast result is dereferenced directly.
// InitParser runs on every call, so the disk loops time it as well.
C3DIFIo& NativeParser(C3DIo& io) { return *dynamic_cast<C3DIFIo*>(io.InitParser()); }

void BM_SaveSceneMemory(benchmark::State& state) {
    C3DScene* const scene = BenchScene();
    int64_t bytes = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // A new file per iteration makes its growth from empty, and its release, part of the timed
        // work.
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        scene->Serialize(archive);
        archive.Close();
        // Taken after Close. The last iteration's length stands for all, since the same scene is
        // stored each time.
        bytes = int64_t(file.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_SaveSceneMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadSceneMemory(benchmark::State& state) {
    CCustomMemFile* const stored = StoredScene();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // Reads straight from the stored file's buffer, so that file must outlive the loop.
        CXMemFile file(stored->GetBuffer(), stored->GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        std::unique_ptr<C3DScene, SceneDeleter> scene(C3DScene::Create());
        scene->Serialize(archive);
        benchmark::DoNotOptimize(scene->GetRoot());
        state.PauseTiming();
        probe.Pause();
        // Freed here while the timer is paused; left to the end of the scope, the destruction of
        // some 50,000 nodes would count as loading.
        scene.reset();
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(stored->GetLength()));
    delete stored;
}
BENCHMARK(BM_LoadSceneMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveSceneDisk(benchmark::State& state) {
    const std::string path = DiskPath("scene_bench.3dif");
    C3DScene* const scene = BenchScene();
    C3DIo io(kFileClass3DIF, 0);
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(NativeParser(io).SaveFile(path.c_str(), scene));
    FILE* const file = std::fopen(path.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const int64_t bytes = std::ftell(file);
    std::fclose(file);
    state.SetBytesProcessed(state.iterations() * bytes);
    std::remove(path.c_str());
}
BENCHMARK(BM_SaveSceneDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadSceneDisk(benchmark::State& state) {
    const std::string path = DiskPath("scene_bench_load.3dif");
    {
        C3DIo io(kFileClass3DIF, 0);
        NativeParser(io).SaveFile(path.c_str(), BenchScene());
    }
    C3DIo io(kFileClass3DIF, kFileParserLoading);
    // Stays 0 if the file cannot be opened, and the reported throughput is then 0 too.
    int64_t bytes = 0;
    if (FILE* const file = std::fopen(path.c_str(), "rb")) {
        std::fseek(file, 0, SEEK_END);
        bytes = std::ftell(file);
        std::fclose(file);
    }
    // The file was written just before, so the system may serve it from its cache; the time then
    // shows parsing more than disk access.
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        std::unique_ptr<C3DScene, SceneDeleter> scene(NativeParser(io).ReadFile(path.c_str()));
        benchmark::DoNotOptimize(scene.get());
        state.PauseTiming();
        probe.Pause();
        scene.reset();
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadSceneDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
