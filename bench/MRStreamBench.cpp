// Multiresolution streams on the 1.31M-triangle bumpy sphere (textured, one
// texture coordinate per point), reduced to 1 % with its collapses recorded:
// writing its stream (one atom per collapse, a key atom every 64, then
// renumbered and compressed to the narrowest width), and applying it to a
// streamed object from empty to full detail as it arrives in 4096-byte
// chunks, following the download with Update. Counters: data MB/s and atoms/s.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <algorithm>

#include "HausdorffBenchMeshes.h"
#include "Trelmor/Trelmor/MultiresolutionObject2.h"
#include "tests/Trelmor/Trelmor/MRStreamFixtures.h"

namespace {

using namespace kelvane;

constexpr unsigned int kKeyEvery = 64;

mesh_testing::RecordedMesh& Recorded() {
    static mesh_testing::RecordedMesh recorded;
    if (!recorded.object) {
        hausdorff_bench::Mesh const sphere = hausdorff_bench::BumpySphere(8);
        mesh_testing::Mesh mesh;
        mesh.points.reserve(sphere.points.size());
        for (auto const& p : sphere.points)
            mesh.points.emplace_back(p[0], p[1], p[2]);
        mesh.faces.reserve(sphere.triangles.size());
        for (auto const& t : sphere.triangles)
            mesh.faces.push_back({t[0], t[1], t[2]});
        mesh_testing::RecordMesh(mesh, 0.01, recorded);
    }
    return recorded;
}

mesh_testing::StreamBytes& Stream() {
    static mesh_testing::StreamBytes stream;
    if (stream.data.empty()) {
        CMRContractionsCreator writer;
        if (Recorded().object && WriteMultiresolutionStream(*Recorded().object, kKeyEvery, writer))
            mesh_testing::TakeStream(writer, stream);
    }
    return stream;
}

void SetRates(benchmark::State& state, uint64_t bytes, uint64_t atoms) {
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["atoms/s"] = benchmark::Counter(double(atoms), benchmark::Counter::kIsRate);
}

void BM_WriteStream(benchmark::State& state) {
    if (!Recorded().object) {
        state.SkipWithError("no multiresolution object");
        return;
    }
    uint64_t bytes = 0;
    uint64_t atoms = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CMRContractionsCreator writer;
        if (!WriteMultiresolutionStream(*Recorded().object, kKeyEvery, writer)) {
            state.SkipWithError("the producer failed");
            return;
        }
        bytes += writer.GetMRDataSize();
        atoms += writer.GetAtomCount();
        state.counters["width"] = writer.GetIndexFormat();
        state.counters["stream MB"] = double(writer.GetMRDataSize()) / 1e6;
    }
    SetRates(state, bytes, atoms);
}
BENCHMARK(BM_WriteStream)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyStreamInChunks(benchmark::State& state) {
    mesh_testing::StreamBytes const& stream = Stream();
    if (stream.data.empty()) {
        state.SkipWithError("no stream");
        return;
    }
    uint64_t bytes = 0;
    uint64_t atoms = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CMultiresolutionObject2 object;
        object.SetMRHeader(stream.header.data(), stream.header.size());
        object.SetAutoUpdate(true);
        for (size_t at = 0; at < stream.data.size(); at += 4096) {
            object.AddMRData(stream.data.data() + at, std::min<size_t>(4096, stream.data.size() - at));
            object.CMRBaseObject::Update();
        }
        int faces = 0, points = 0;
        object.GetCurrentSize(faces, points);
        state.counters["faces"] = faces;
        bytes += stream.data.size();
        atoms += object.GetAppliedAtomCount();
    }
    SetRates(state, bytes, atoms);
}
BENCHMARK(BM_ApplyStreamInChunks)->Unit(benchmark::kMillisecond)->Iterations(3);

// A stream whose first atom is one 800 x 800 grid (21 MB), taken by the
// reader in chunks of the argument's size (0 = whole): the cost of indexing
// a long atom that arrives in many pieces.
void BM_ReadLongAtomInChunks(benchmark::State& state) {
    static mesh_testing::StreamBytes stream;
    if (stream.data.empty() && !mesh_testing::GridStream(800, 100, stream)) {
        state.SkipWithError("no stream");
        return;
    }
    size_t const chunk = state.range(0) ? size_t(state.range(0)) : stream.data.size();
    uint64_t bytes = 0;
    uint64_t atoms = 0;
    for (auto _ : state) {
        CMRContractions reader;
        reader.SetHeaderData(stream.header.data(), stream.header.size());
        for (size_t at = 0; at < stream.data.size(); at += chunk)
            reader.AddMRData(stream.data.data() + at, std::min(chunk, stream.data.size() - at));
        bytes += stream.data.size();
        atoms += reader.GetValidAtomCount();
    }
    SetRates(state, bytes, atoms);
}
BENCHMARK(BM_ReadLongAtomInChunks)->Arg(0)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
