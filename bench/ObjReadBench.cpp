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

namespace {

using namespace kelvane;

struct Vec {
    double x, y, z;
};

Vec normalized(Vec v) {
    double const n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / n, v.y / n, v.z / n};
}

void appendFloat(std::string& out, double value) {
    char text[32];
    int const n = std::snprintf(text, sizeof text, "%f", value);
    out.append(text, static_cast<size_t>(n));
}

void appendInt(std::string& out, long value) {
    char text[24];
    auto const r = std::to_chars(text, text + sizeof text, value);
    out.append(text, r.ptr);
}

// Writes the OBJ file and its MTL file into the folder.
void WriteSphere(std::string const& folder) {
    std::string const obj = folder + "/sphere.obj";

    // Icosahedron, then 8 subdivisions with shared midpoints.
    double const t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Vec> vertices = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                 {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (Vec& v : vertices)
        v = normalized(v);
    std::vector<std::array<int, 3> > faces = {
        {0, 11, 5}, {0, 5, 1}, {0, 1, 7}, {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8}, {3, 9, 4}, {3, 4, 2}, {3, 2, 6}, {3, 6, 8},
        {3, 8, 9}, {4, 9, 5}, {2, 4, 11}, {6, 2, 10}, {8, 6, 7}, {9, 8, 1}};
    for (int level = 0; level < 8; ++level) {
        std::unordered_map<uint64_t, int> middle;
        auto midpoint = [&](int a, int b) {
            uint64_t const key = a < b ? (uint64_t(a) << 32 | uint32_t(b)) : (uint64_t(b) << 32 | uint32_t(a));
            auto found = middle.find(key);
            if (found != middle.end())
                return found->second;
            Vec const& p = vertices[size_t(a)];
            Vec const& q = vertices[size_t(b)];
            vertices.push_back(normalized({(p.x + q.x) / 2, (p.y + q.y) / 2, (p.z + q.z) / 2}));
            return middle[key] = int(vertices.size() - 1);
        };
        std::vector<std::array<int, 3> > next;
        next.reserve(faces.size() * 4);
        for (auto const& f : faces) {
            int const a = midpoint(f[0], f[1]), b = midpoint(f[1], f[2]), c = midpoint(f[2], f[0]);
            next.push_back({f[0], a, c});
            next.push_back({f[1], b, a});
            next.push_back({f[2], c, b});
            next.push_back({a, b, c});
        }
        faces.swap(next);
    }

    // Spherical UVs; a triangle across the seam takes copies of its
    // low-u corners moved by 1.
    double const pi = 3.14159265358979323846;
    std::vector<std::array<double, 2> > uvs(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i)
        uvs[i] = {std::atan2(vertices[i].z, vertices[i].x) / (2 * pi) + 0.5, std::acos(vertices[i].y) / pi};
    std::map<int, int> seamCopy;
    std::vector<std::array<int, 3> > faceUVs(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        double lo = 2, hi = -1;
        for (int k = 0; k < 3; ++k) {
            lo = std::min(lo, uvs[size_t(faces[f][k])][0]);
            hi = std::max(hi, uvs[size_t(faces[f][k])][0]);
        }
        for (int k = 0; k < 3; ++k) {
            int const v = faces[f][k];
            if (hi - lo > 0.5 && uvs[size_t(v)][0] < 0.5) {
                auto found = seamCopy.find(v);
                if (found == seamCopy.end()) {
                    uvs.push_back({uvs[size_t(v)][0] + 1.0, uvs[size_t(v)][1]});
                    found = seamCopy.emplace(v, int(uvs.size() - 1)).first;
                }
                faceUVs[f][k] = found->second;
            } else {
                faceUVs[f][k] = v;
            }
        }
    }

    std::string text;
    text.reserve(size_t(150) << 20);
    text += "# icosphere, 8 subdivisions\nmtllib sphere.mtl\n";
    for (Vec const& v : vertices) {
        text += "v ";
        appendFloat(text, v.x);
        text += ' ';
        appendFloat(text, v.y);
        text += ' ';
        appendFloat(text, v.z);
        text += '\n';
    }
    for (auto const& uv : uvs) {
        text += "vt ";
        appendFloat(text, uv[0]);
        text += ' ';
        appendFloat(text, uv[1]);
        text += '\n';
    }
    for (Vec const& v : vertices) {
        text += "vn ";
        appendFloat(text, v.x);
        text += ' ';
        appendFloat(text, v.y);
        text += ' ';
        appendFloat(text, v.z);
        text += '\n';
    }
    // Groups by quadrant of the face's first corner.
    for (int g = 0; g < 4; ++g) {
        text += "g quadrant" + std::to_string(g) + "\nusemtl paint" + std::to_string(g) + "\n";
        for (size_t f = 0; f < faces.size(); ++f) {
            Vec const& p = vertices[size_t(faces[f][0])];
            if ((p.x >= 0 ? 1 : 0) + (p.z >= 0 ? 2 : 0) != g)
                continue;
            text += 'f';
            for (int k = 0; k < 3; ++k) {
                text += ' ';
                appendInt(text, faces[f][k] + 1);
                text += '/';
                appendInt(text, faceUVs[f][k] + 1);
                text += '/';
                appendInt(text, faces[f][k] + 1);
            }
            text += '\n';
        }
    }
    std::ofstream(obj, std::ios::binary) << text;
    std::string mtl;
    for (int g = 0; g < 4; ++g)
        mtl += "newmtl paint" + std::to_string(g) + "\nKd 0.8 0." + std::to_string(g) +
               " 0.2\nNs 100\nmap_Kd paint" + std::to_string(g) + ".png\n";
    std::ofstream(folder + "/sphere.mtl", std::ios::binary) << mtl;
}

// The file's path; made on first use, in a child process, so that the
// memory the generator used does not stay in this process's resident set.
// The folder goes at exit, with whatever else was written into it.
char g_folder[] = "/tmp/objbenchXXXXXX";

std::string const& SphereFile() {
    static std::string const path = [] {
        if (!::mkdtemp(g_folder))
            std::abort();
        pid_t const child = ::fork();
        if (child == 0) {
            WriteSphere(g_folder);
            ::_exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_folder, ignored);
        });
        return std::string(g_folder) + "/sphere.obj";
    }();
    return path;
}

double StatusMB(char const* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t const n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::strtod(line.c_str() + n, nullptr) / 1024.0;
    return 0;
}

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
    for (auto _ : state) {
        double const base = ResetPeakMemory();
        C3DScene* scene = read();
        state.PauseTiming();
        peak = PeakMemoryMB();
        resident = base;
        if (!scene) {
            state.SkipWithError("read failed");
            break;
        }
        mesh = double(MeshBytes(*scene)) / (1024.0 * 1024.0);
        static_cast<CInstanciatedObject*>(scene)->Delete();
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
        peak = PeakMemoryMB();
        resident = base;
        if (!ok)
            state.SkipWithError("tinyobjloader failed");
        result.reset();  // freeing is left out of the time, as for our scene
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
