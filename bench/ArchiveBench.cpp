// Archive throughput: 100 MB of mixed scalars and a 10M-float array, stored
// to and loaded from a memory file (growing in proportion, as the exchange
// socket's does) and a disk file. Throughput shows as bytes_per_second.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/XTemplate.h"

using namespace kelvane;

namespace {

constexpr uint64_t kScalarBytes = 100ull << 20;
// One group: u8, u16, u32, u64, float, double.
constexpr uint64_t kGroupBytes = 1 + 2 + 4 + 8 + 4 + 8;
constexpr uint64_t kGroups = kScalarBytes / kGroupBytes;
constexpr int kFloats = 10000000;

void StoreScalars(CXArchive& archive) {
    for (uint64_t i = 0; i < kGroups; ++i)
        archive << static_cast<uint8_t>(i) << static_cast<uint16_t>(i) << static_cast<uint32_t>(i) << i
                << static_cast<float>(i) << static_cast<double>(i);
}

uint64_t LoadScalars(CXArchive& archive) {
    uint64_t sum = 0;
    uint8_t a;
    uint16_t b;
    uint32_t c;
    uint64_t d;
    float e;
    double f;
    for (uint64_t i = 0; i < kGroups; ++i) {
        archive >> a >> b >> c >> d >> e >> f;
        sum += a + b + c + d;
    }
    return sum;
}

CXArray<float, float>& Floats() {
    static CXArray<float, float>* floats = [] {
        auto* array = new CXArray<float, float>(true);
        array->SetSize(kFloats, -1);
        for (int i = 0; i < kFloats; ++i)
            (*array)[i] = static_cast<float>(i) * 0.5f;
        return array;
    }();
    return *floats;
}

// The bytes of one archive written by `store` into a memory file.
template <class Store>
CCustomMemFile* StoredMemory(Store store) {
    auto* file = new CCustomMemFile(kMemGrowProportional, 1024);
    CXArchive archive(file, CXArchive::store);
    store(archive);
    archive.Close();
    return file;
}

std::string DiskPath(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/" + name;
}

template <class Store>
void StoreToDisk(const std::string& path, Store store) {
    CXFile file(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
    CXArchive archive(&file, CXArchive::store);
    store(archive);
    archive.Close();
    file.Close();
}

void BM_StoreScalarsMemory(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        StoreScalars(archive);
        archive.Close();
        benchmark::DoNotOptimize(file.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
}
BENCHMARK(BM_StoreScalarsMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with a memory file growing by its fixed default step.
void BM_StoreScalarsMemoryFixedStep(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXMemFile file;
        CXArchive archive(&file, CXArchive::store);
        StoreScalars(archive);
        archive.Close();
        benchmark::DoNotOptimize(file.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
}
BENCHMARK(BM_StoreScalarsMemoryFixedStep)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadScalarsMemory(benchmark::State& state) {
    CCustomMemFile* stored = StoredMemory(StoreScalars);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXMemFile file(stored->GetBuffer(), stored->GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        benchmark::DoNotOptimize(LoadScalars(archive));
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
    delete stored;
}
BENCHMARK(BM_LoadScalarsMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreFloatArrayMemory(benchmark::State& state) {
    CXArray<float, float>& floats = Floats();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        floats.Serialize(archive);
        archive.Close();
        benchmark::DoNotOptimize(file.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
}
BENCHMARK(BM_StoreFloatArrayMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadFloatArrayMemory(benchmark::State& state) {
    CCustomMemFile* stored = StoredMemory([](CXArchive& a) { Floats().Serialize(a); });
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXMemFile file(stored->GetBuffer(), stored->GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        CXArray<float, float> back(true);
        back.Serialize(archive);
        benchmark::DoNotOptimize(back.GetData());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
    delete stored;
}
BENCHMARK(BM_LoadFloatArrayMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoreScalarsDisk(benchmark::State& state) {
    const std::string path = DiskPath("archive_bench_scalars.bin");
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        StoreToDisk(path, StoreScalars);
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
    std::remove(path.c_str());
}
BENCHMARK(BM_StoreScalarsDisk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadScalarsDisk(benchmark::State& state) {
    const std::string path = DiskPath("archive_bench_scalars.bin");
    StoreToDisk(path, StoreScalars);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXFile file(path.c_str(), CXFile::modeRead);
        CXArchive archive(&file, CXArchive::load);
        benchmark::DoNotOptimize(LoadScalars(archive));
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadScalarsDisk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreFloatArrayDisk(benchmark::State& state) {
    const std::string path = DiskPath("archive_bench_floats.bin");
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        StoreToDisk(path, [](CXArchive& a) { Floats().Serialize(a); });
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
    std::remove(path.c_str());
}
BENCHMARK(BM_StoreFloatArrayDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadFloatArrayDisk(benchmark::State& state) {
    const std::string path = DiskPath("archive_bench_floats.bin");
    StoreToDisk(path, [](CXArchive& a) { Floats().Serialize(a); });
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXFile file(path.c_str(), CXFile::modeRead);
        CXArchive archive(&file, CXArchive::load);
        CXArray<float, float> back(true);
        back.Serialize(archive);
        benchmark::DoNotOptimize(back.GetData());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadFloatArrayDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
