// Archive throughput: 100 MB of mixed scalars and a 10M-float array, stored
// to and loaded from a memory file (growing in proportion, as the exchange
// socket's does) and a disk file. Throughput shows as bytes_per_second.
// The 1M-triangle soup object of the weld benchmark is stored and loaded the
// same ways, beside memcpy, fwrite and fread of its archive's bytes.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/XTemplate.h"
#include "WeldBenchSoup.h"

using namespace kelvane;

namespace {

constexpr uint64_t kScalarBytes = 100ull << 20;
// One group: u8, u16, u32, u64, float, double.
constexpr uint64_t kGroupBytes = 1 + 2 + 4 + 8 + 4 + 8;
// The division rounds down: 104,857,600 / 27 gives 3,883,614 groups, or 104,857,578 bytes. The
// throughput figures multiply the groups back, so the 22 bytes lost are not counted.
constexpr uint64_t kGroups = kScalarBytes / kGroupBytes;
constexpr int kFloats = 10000000;

// The order and widths of the six values are the format that LoadScalars reads back, so change
// both together. The narrow casts wrap: group 300 stores 44 as its u8 and 300 as its u16.
void StoreScalars(CXArchive& archive) {
    for (uint64_t i = 0; i < kGroups; ++i)
        archive << static_cast<uint8_t>(i) << static_cast<uint16_t>(i) << static_cast<uint32_t>(i) << i
                << static_cast<float>(i) << static_cast<double>(i);
}

// Reads what StoreScalars wrote, in the same order. The integers are summed and returned so that
// the caller can hand the result to DoNotOptimize; the sum is not compared with an expected value.
// The float and double are read but left out of it.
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
        // The first three are added in 32 bits before d widens the sum. That cannot overflow here,
        // since c stays below 3.9 million.
        sum += a + b + c + d;
    }
    return sum;
}

// Built on the first call and then shared by the float benchmarks. The array is never deleted, so
// the reference holds until the process ends.
CXArray<float, float>& Floats() {
    static CXArray<float, float>* floats = [] {
        auto* array = new CXArray<float, float>(true);
        // Sized once up front, so the loop below fills elements in place and never grows the
        // array.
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
    // The caller owns the returned file. The scalar and float loads delete it after their loop,
    // while StoredObject keeps its one for the whole run.
    auto* file = new CCustomMemFile(kMemGrowProportional, 1024);
    CXArchive archive(file, CXArchive::store);
    store(archive);
    // Closed before the return, so the caller gets a finished archive whose length and buffer can
    // be used at once.
    archive.Close();
    return file;
}

// An unset and an empty TMPDIR both fall back to /tmp. With TMPDIR=/var/tmp the name a.bin gives
// /var/tmp/a.bin.
std::string DiskPath(const char* name) {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder && *folder ? folder : "/tmp") + "/" + name;
}

template <class Store>
void StoreToDisk(const std::string& path, Store store) {
    CXFile file(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
    CXArchive archive(&file, CXArchive::store);
    store(archive);
    // The archive writes through the file, so it must be closed first. Both closes are part of the
    // time in the benchmarks that call this inside their loop.
    archive.Close();
    file.Close();
}

void BM_StoreScalarsMemory(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // A new file in each iteration makes every store pay for growing from the start; its
        // release at the end of the body is timed too.
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        StoreScalars(archive);
        archive.Close();
        benchmark::DoNotOptimize(file.GetLength());
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
}
// The fixed count replaces the library's own choice of iterations, which keeps a run over 100 MB
// each time short and equal between runs.
BENCHMARK(BM_StoreScalarsMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with a memory file growing by its fixed default step.
void BM_StoreScalarsMemoryFixedStep(benchmark::State& state) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // The only difference from BM_StoreScalarsMemory is this file type, so the gap between the
        // two results is the cost of the growth policy.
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
    // Stored before the loop, so only loading is timed.
    CCustomMemFile* stored = StoredMemory(StoreScalars);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // Every iteration wraps the same stored buffer, which is freed once by the delete after
        // the loop. The wrapper must therefore leave the buffer alone, and the delete must stay
        // behind the last use.
        CXMemFile file(stored->GetBuffer(), stored->GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        benchmark::DoNotOptimize(LoadScalars(archive));
    }
    state.SetBytesProcessed(state.iterations() * kGroups * kGroupBytes);
    delete stored;
}
BENCHMARK(BM_LoadScalarsMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StoreFloatArrayMemory(benchmark::State& state) {
    // Fetched before the loop, so that filling ten million floats is not part of the first
    // iteration.
    CXArray<float, float>& floats = Floats();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        // The same Serialize call stores here and loads in BM_LoadFloatArrayMemory; the archive's
        // mode sets the direction.
        floats.Serialize(archive);
        archive.Close();
        benchmark::DoNotOptimize(file.GetLength());
    }
    // Counts the float data alone: 40,000,000 bytes per iteration, 200,000,000 over the five.
    // Whatever else the archive holds is left out.
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
}
BENCHMARK(BM_StoreFloatArrayMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadFloatArrayMemory(benchmark::State& state) {
    CCustomMemFile* stored = StoredMemory([](CXArchive& a) { Floats().Serialize(a); });
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXMemFile file(stored->GetBuffer(), stored->GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        // Starts empty each time, so the load includes getting memory for all the floats, and the
        // release at the end of the body is timed as well.
        CXArray<float, float> back(true);
        back.Serialize(archive);
        benchmark::DoNotOptimize(back.GetData());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kFloats) * 4);
    delete stored;
}
BENCHMARK(BM_LoadFloatArrayMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoreScalarsDisk(benchmark::State& state) {
    // BM_LoadScalarsDisk uses the same name. That works because the benchmarks run one after
    // another and each removes the file when done; two processes sharing a temporary folder would
    // clash.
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
    // The load needs its own file, since the store benchmark has removed its copy or may not have
    // run. Having just been written, the data will likely be read from the system's file cache
    // rather than from the device.
    StoreToDisk(path, StoreScalars);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        // Opened inside the loop, so opening and closing count. The archive is declared after the
        // file and is therefore destroyed before it.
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
    // Also builds the shared array if no earlier benchmark has, ahead of the timed loop.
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

// ---- the 1M-triangle object (the weld benchmark's soup: every corner its own
// point and UV value), beside memcpy into memory in use and fwrite/fread of
// the same bytes. The time shown is the mean of five iterations, the first
// included; first_ms, first_minflt and first_sys_ms show the first one alone
// (the process's first call when the benchmark is run by itself).

C3DObject& SoupObject() {
    // Made once and never deleted: building the soup is costly, and all the object benchmarks must
    // work on the same data to be comparable.
    static C3DObject* object = weld_bench::MakeObject(weld_bench::GetSoup());
    return *object;
}

CCustomMemFile& StoredObject() {
    // The archive's bytes serve three purposes: input for the memory load, raw material for
    // memcpy, fwrite and fread, and the byte count for the disk results. Callers must not delete
    // or change the file.
    static CCustomMemFile* file = StoredMemory([](CXArchive& a) { SoupObject().Serialize(a); });
    return *file;
}

void BM_StoreObjectMemory(benchmark::State& state) {
    // Called before the probes, so that building the object on first use stays out of their
    // figures.
    C3DObject& object = SoupObject();
    uint64_t bytes = 0;
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        CCustomMemFile file(kMemGrowProportional, 1024);
        CXArchive archive(&file, CXArchive::store);
        object.Serialize(archive);
        archive.Close();
        // Each iteration stores the same object, so the last length stands for all when it is
        // multiplied by the iteration count below.
        bytes = file.GetLength();
        // Called while the file and archive are still alive, so their release comes after this
        // mark, though still within the loop's time.
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}
BENCHMARK(BM_StoreObjectMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadObjectMemory(benchmark::State& state) {
    CCustomMemFile& stored = StoredObject();
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        CXMemFile file(stored.GetBuffer(), stored.GetLength(), false);
        CXArchive archive(&file, CXArchive::load);
        // A fresh object per iteration makes each load build its lists anew; its destruction falls
        // within the loop's time but after first.Done().
        C3DObject back;
        back.Serialize(archive);
        benchmark::DoNotOptimize(back.GetPointNbr());
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stored.GetLength()));
}
BENCHMARK(BM_LoadObjectMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor in memory: the archive's bytes copied into a block in use.
void BM_MemcpyObjectBytes(benchmark::State& state) {
    CCustomMemFile& stored = StoredObject();
    std::vector<unsigned char> target(stored.GetLength());
    // Writing every byte beforehand has the pages mapped, so the loop measures copying and not the
    // page faults of fresh memory.
    std::memset(target.data(), 1, target.size());
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        std::memcpy(target.data(), stored.GetBuffer(), target.size());
        benchmark::DoNotOptimize(target.data());
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stored.GetLength()));
}
BENCHMARK(BM_MemcpyObjectBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StoreObjectDisk(benchmark::State& state) {
    C3DObject& object = SoupObject();
    const std::string path = DiskPath("archive_bench_object.bin");
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        // Unlike in the memory version, the file is closed by the time this returns, so
        // first.Done() below comes after the whole store.
        StoreToDisk(path, [&](CXArchive& a) { object.Serialize(a); });
        first.Done();
    }
    // The length is taken from the memory archive of the same object. If that does not exist yet
    // it is built here, after the timed loop has ended.
    state.SetBytesProcessed(int64_t(state.iterations() * StoredObject().GetLength()));
    std::remove(path.c_str());
}
BENCHMARK(BM_StoreObjectDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadObjectDisk(benchmark::State& state) {
    const std::string path = DiskPath("archive_bench_object.bin");
    // Writes through the same archive code as the store benchmark, once and before the probes
    // start.
    StoreToDisk(path, [](CXArchive& a) { SoupObject().Serialize(a); });
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        CXFile file(path.c_str(), CXFile::modeRead);
        CXArchive archive(&file, CXArchive::load);
        C3DObject back;
        back.Serialize(archive);
        benchmark::DoNotOptimize(back.GetPointNbr());
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * StoredObject().GetLength()));
    std::remove(path.c_str());
}
BENCHMARK(BM_LoadObjectDisk)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floors on disk: the archive's bytes with fwrite and fread.
void BM_FwriteObjectBytes(benchmark::State& state) {
    CCustomMemFile& stored = StoredObject();
    const std::string path = DiskPath("archive_bench_object_raw.bin");
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        // Mode "wb" empties the file, so every iteration writes the full length again instead of
        // appending.
        FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(stored.GetBuffer(), 1, stored.GetLength(), out);
        // Closing flushes the C library's buffer to the system, so it belongs in the measured
        // time; it does not force the data onto the device.
        std::fclose(out);
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stored.GetLength()));
    std::remove(path.c_str());
}
BENCHMARK(BM_FwriteObjectBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FreadObjectBytes(benchmark::State& state) {
    CCustomMemFile& stored = StoredObject();
    const std::string path = DiskPath("archive_bench_object_raw.bin");
    // Writes the input once, untimed; the loop below only reads it.
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(stored.GetBuffer(), 1, stored.GetLength(), out);
    std::fclose(out);
    std::vector<unsigned char> target(stored.GetLength());
    // The target is touched before timing, as for memcpy, and reused by all iterations, so fread
    // is not charged for new memory.
    std::memset(target.data(), 1, target.size());
    bench_rusage::Probe probe(state);
    bench_rusage::FirstIteration first(state);
    for (auto _ : state) {
        FILE* in = std::fopen(path.c_str(), "rb");
        // The file is reopened each time, so every read starts at offset 0 and asks for the whole
        // length.
        benchmark::DoNotOptimize(std::fread(target.data(), 1, target.size(), in));
        std::fclose(in);
        first.Done();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * stored.GetLength()));
    std::remove(path.c_str());
}
BENCHMARK(BM_FreadObjectBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
