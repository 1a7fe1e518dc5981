// OBJ reading: an icosphere subdivided 8 times (655,362 vertices, 1,310,720
// triangles) with spherical UVs (seam vertices duplicated in the UVs) and
// normals, in 4 groups with 4 materials of an MTL file (about 136 MB of
// text), generated once per run into a temporary folder, then read with our
// parser's Read and with tinyobjloader's LoadObj, and through the I/O object
// with its default flags (read and import checkout); the scene read is also
// written again (BM_ObjWrite_*).
//
// Counters: peak_MB is the process's peak resident memory during one read
// (the peak is reset through /proc/self/clear_refs before the read, VmHWM
// taken after it), base_MB what it held when the peak was reset; mesh_MB, for our read, is the bytes of the point, face
// and channel lists the read leaves in the scene.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tiny_obj_loader.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/FileInfo.h"
#include "ObjBenchSphere.h"

namespace {

using namespace kelvane;
using namespace obj_bench;

// Resets the peak resident memory to the current one and returns that: what
// an earlier read freed goes back to the system first, so that it does not
// count in the next read's peak.
double ResetPeakMemory() {
    ::malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return StatusMB("VmRSS:");
}

// The peak since the reset.
double PeakMemoryMB() { return StatusMB("VmHWM:"); }

size_t FaceListBytes(CFaceList const& faces) {
    CFaceIndexPool const& pool = faces.GetIndexPool();
    size_t bytes = pool.GetBufferSize() + size_t(pool.GetOffsets().GetCapacity()) * sizeof(uint32_t);
    if (CElementArray const* records = faces.GetDataChunks().GetMainChunk())
        bytes += size_t(records->GetCapacity()) * records->GetSizeOfElement();
    return bytes;
}

size_t PointListBytes(CElementArray const& points) { return size_t(points.GetCapacity()) * points.GetSizeOfElement(); }

size_t MeshBytes(C3DScene const& scene) {
    size_t bytes = 0;
    for (CTreeNode* n = CTree::GetChild(scene.GetRoot()); n; n = CTree::GetRight(n)) {
        C3DGeomObject const& object = *static_cast<C3DSceneNode*>(n)->GetGeomObject();
        bytes += FaceListBytes(*object.GetFaceList()) + PointListBytes(*object.GetPointList());
        CDependentChannels const& channels = *object.GetChannels();
        for (int i = 0; i < channels.GetSize(); ++i) {
            CChannel const* channel = channels[i];
            if (channel->GetFaceList())
                bytes += FaceListBytes(*channel->GetFaceList());
            if (channel->GetPointList())
                bytes += PointListBytes(*channel->GetPointList());
        }
    }
    return bytes;
}

// Times read() (a new scene or null), with the peak memory of the read and
// the size of the lists it leaves in the scene; the scene is freed untimed.
template <class Read>
void TimeSceneRead(benchmark::State& state, Read&& read) {
    double peak = 0, mesh = 0, resident = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        double const base = ResetPeakMemory();
        C3DScene* scene = read();
        state.PauseTiming();
        probe.Pause();
        peak = PeakMemoryMB();
        resident = base;
        if (!scene) {
            state.SkipWithError("read failed");
            break;
        }
        mesh = double(MeshBytes(*scene)) / (1024.0 * 1024.0);
        static_cast<CInstanciatedObject*>(scene)->Delete();
        probe.Resume();
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = peak;
    state.counters["base_MB"] = resident;
    state.counters["mesh_MB"] = mesh;
}

void BM_ObjRead_Ours(benchmark::State& state) {
    std::string const& path = SphereFile();
    TimeSceneRead(state, [&path] {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
        CWavefrontIo parser(io);
        CSceneImportOptions options;
        return parser.Read(path.c_str(), options);
    });
}
BENCHMARK(BM_ObjRead_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ObjRead_Tinyobjloader(benchmark::State& state) {
    std::string const& path = SphereFile();
    std::string const folder = path.substr(0, path.rfind('/') + 1);
    double peak = 0, resident = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        double const base = ResetPeakMemory();
        struct Result {
            tinyobj::attrib_t attrib;
            std::vector<tinyobj::shape_t> shapes;
            std::vector<tinyobj::material_t> materials;
            std::string warn, err;
        };
        auto result = std::make_unique<Result>();
        bool const ok = tinyobj::LoadObj(&result->attrib, &result->shapes, &result->materials, &result->warn,
                                         &result->err, path.c_str(), folder.c_str(), false);
        state.PauseTiming();
        probe.Pause();
        peak = PeakMemoryMB();
        resident = base;
        if (!ok) {
            state.SkipWithError(("tinyobjloader failed: " + result->err).c_str());
            break;
        }
        result.reset();  // freeing is left out of the time, as for our scene
        probe.Resume();
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = peak;
    state.counters["base_MB"] = resident;
}
BENCHMARK(BM_ObjRead_Tinyobjloader)->Unit(benchmark::kMillisecond)->Iterations(3);

// Through the I/O object with the default flags: the parser's read, then the
// import checkout of the scene.
void BM_ObjRead_IoObject(benchmark::State& state) {
    std::string const& path = SphereFile();
    TimeSceneRead(state, [&path] {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        return io.Read(nullptr);
    });
}
BENCHMARK(BM_ObjRead_IoObject)->Unit(benchmark::kMillisecond)->Iterations(3);

// Writing the same scene: read once with our parser, then written to a file
// beside the input, by the parser alone and through the I/O object (with the
// format's export preparation, which copies the scene first).
C3DScene* SphereScene() {
    static C3DScene* const scene = [] {
        std::string const& path = SphereFile();
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
        CWavefrontIo parser(io);
        CSceneImportOptions options;
        return parser.Read(path.c_str(), options);
    }();
    return scene;
}

void BM_ObjWrite_Ours(benchmark::State& state) {
    C3DScene* const scene = SphereScene();
    std::string const path = SphereFile().substr(0, SphereFile().rfind('/') + 1) + "written.obj";
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        C3DIo io(CFileNameSpec(path.c_str()), 0);
        CWavefrontIo parser(io);
        CSceneExportOptions options;
        if (!scene || !parser.Save(path.c_str(), scene, options)) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_ObjWrite_Ours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ObjWrite_IoObject(benchmark::State& state) {
    C3DScene* const scene = SphereScene();
    std::string const path = SphereFile().substr(0, SphereFile().rfind('/') + 1) + "written.obj";
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
        if (!scene || !io.Save(scene, nullptr)) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_ObjWrite_IoObject)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
