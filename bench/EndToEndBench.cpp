// The main job end to end: the 1.31M-triangle OBJ of the OBJ benchmarks
// (ObjBenchSphere.h) reduced to 10 % of its faces and written again.
//
// BM_EndToEnd_Brivenna runs "brivenna reduce IN OUT --ratio 0.1" as its own
// process; BM_EndToEnd_Peer runs a plain pipeline in a forked process:
// tinyobjloader's reader, meshopt_simplify on the positions (no attribute
// seams, no materials kept) and an OBJ written with one snprintf per value.
// Both report wall time and the child's peak resident memory (peak_MB, from
// wait4). BM_EndToEnd_Phases does brivenna's steps in this process and
// reports where the time goes: read_ms (the OBJ parser), checkout_ms (the
// I/O object's import checkout after it), convert_ms (meshes made into
// reduction objects), reduce_ms, write_ms (through the I/O object).
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <fcntl.h>
#include <meshoptimizer.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiny_obj_loader.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "3DModule/3DScene.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ObjBenchSphere.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/XObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"

extern char** environ;

namespace {

using namespace kelvane;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct ChildRun {
    double seconds = 0;
    double peakMB = 0;
    bench_rusage::Sample usage;  // the child's faults and system time
    bool ok = false;
};

// Waits for the child and takes its peak resident memory, its minor page
// faults and its system time.
ChildRun WaitChild(pid_t child, Clock::time_point start) {
    ChildRun run;
    int status = 0;
    rusage usage{};
    if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
        run.seconds = SecondsSince(start);
        run.peakMB = double(usage.ru_maxrss) / 1024.0;
        run.usage = bench_rusage::SampleOf(usage);
        run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return run;
}

ChildRun RunBrivenna(std::string const& in, std::string const& out) {
    std::vector<std::string> arguments = {BRIVENNA_PROGRAM, "reduce", in, out, "--ratio", "0.1"};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Clock::time_point const start = Clock::now();
    pid_t child = 0;
    int const spawned = posix_spawn(&child, BRIVENNA_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? WaitChild(child, start) : ChildRun();
}

// The peer pipeline; true when it wrote the file.
bool PeerPipeline(std::string const& in, std::string const& out) {
    tinyobj::ObjReader reader;
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    if (!reader.ParseFromFile(in, config))
        return false;
    tinyobj::attrib_t const& attrib = reader.GetAttrib();
    std::vector<unsigned int> indices;
    for (tinyobj::shape_t const& shape : reader.GetShapes())
        for (tinyobj::index_t const& index : shape.mesh.indices)
            indices.push_back(unsigned(index.vertex_index));
    size_t const vertices = attrib.vertices.size() / 3;
    std::vector<unsigned int> reduced(indices.size());
    size_t const target = indices.size() / 30 * 3;
    reduced.resize(meshopt_simplify(reduced.data(), indices.data(), indices.size(), attrib.vertices.data(), vertices,
                                    3 * sizeof(float), target, 1.0f, 0, nullptr));
    FILE* const file = std::fopen(out.c_str(), "wb");
    if (!file)
        return false;
    char line[96];
    for (size_t v = 0; v < vertices; ++v) {
        int const n = std::snprintf(line, sizeof line, "v %f %f %f\n", double(attrib.vertices[v * 3]),
                                    double(attrib.vertices[v * 3 + 1]), double(attrib.vertices[v * 3 + 2]));
        std::fwrite(line, 1, size_t(n), file);
    }
    for (size_t i = 0; i + 2 < reduced.size(); i += 3) {
        int const n = std::snprintf(line, sizeof line, "f %u %u %u\n", reduced[i] + 1, reduced[i + 1] + 1,
                                    reduced[i + 2] + 1);
        std::fwrite(line, 1, size_t(n), file);
    }
    return std::fclose(file) == 0;
}

ChildRun RunPeer(std::string const& in, std::string const& out) {
    Clock::time_point const start = Clock::now();
    pid_t const child = ::fork();
    if (child == 0)
        ::_exit(PeerPipeline(in, out) ? 0 : 1);
    return WaitChild(child, start);
}

void ReportChild(benchmark::State& state, ChildRun (*run)(std::string const&, std::string const&)) {
    std::string const& in = obj_bench::SphereFile();
    std::string const out = std::string(obj_bench::g_folder) + "/reduced.obj";
    double peak = 0, faults = 0, systemMs = 0;
    // The work is the child's: its own faults and system time, not this process's.
    for (auto _ : state) {
        ChildRun const result = run(in, out);
        if (!result.ok) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        state.SetIterationTime(result.seconds);
        peak = std::max(peak, result.peakMB);
        faults += double(result.usage.minorFaults);
        systemMs += result.usage.systemSeconds * 1e3;
    }
    state.counters["peak_MB"] = peak;
    state.counters["minflt"] = benchmark::Counter(faults, benchmark::Counter::kAvgIterations);
    state.counters["sys_ms"] = benchmark::Counter(systemMs, benchmark::Counter::kAvgIterations);
}

void BM_EndToEnd_Brivenna(benchmark::State& state) { ReportChild(state, &RunBrivenna); }
BENCHMARK(BM_EndToEnd_Brivenna)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_EndToEnd_Peer(benchmark::State& state) { ReportChild(state, &RunPeer); }
BENCHMARK(BM_EndToEnd_Peer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_EndToEnd_Phases(benchmark::State& state) {
    std::string const& in = obj_bench::SphereFile();
    std::string const out = std::string(obj_bench::g_folder) + "/phases.obj";
    double read = 0, checkout = 0, convert = 0, reduce = 0, write = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        {
            C3DIo io(CFileNameSpec(in.c_str()), kFileParserLoading | kFileParserSilent);
            CWavefrontIo parser(io);
            CSceneImportOptions options;
            Clock::time_point const start = Clock::now();
            C3DScene* const scene = parser.Read(in.c_str(), options);
            read += SecondsSince(start);
            if (scene)
                DeleteMe(static_cast<CInstanciatedObject*>(scene));
        }
        C3DIo io(CFileNameSpec(in.c_str()), kFileParserLoading | kFileParserSilent);
        Clock::time_point start = Clock::now();
        C3DScene* const scene = io.Read(nullptr);
        checkout += SecondsSince(start);
        if (!scene) {
            state.SkipWithError("cannot read the file");
            return;
        }
        CSceneOptimizer optimizer;
        optimizer.SetScene(*scene, false);
        start = Clock::now();
        optimizer.ModifyScene(kModifyConvert);
        convert += SecondsSince(start);
        bool cancelled = false;
        start = Clock::now();
        optimizer.Optimize(0.1, cancelled, 0x1);
        reduce += SecondsSince(start);
        C3DScene* const reduced = optimizer.GetScene(0);
        optimizer.DetachScene();
        C3DIo writer(CFileNameSpec(out.c_str()), kFileParserSilent);
        start = Clock::now();
        writer.Save(reduced, nullptr);
        write += SecondsSince(start);
        DeleteMe(static_cast<CInstanciatedObject*>(reduced));
    }
    double const n = double(state.iterations());
    state.counters["read_ms"] = read * 1e3 / n;
    state.counters["checkout_ms"] = (checkout - read) * 1e3 / n;
    state.counters["convert_ms"] = convert * 1e3 / n;
    state.counters["reduce_ms"] = reduce * 1e3 / n;
    state.counters["write_ms"] = write * 1e3 / n;
}
BENCHMARK(BM_EndToEnd_Phases)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
