// Key lists: adding N keys in time order (three key IDs per time, as a node's
// translation, rotation and scale tracks come from a reader), loading such a
// list from its archive, and evaluating a key ID again at the same time (the
// cache hit of every transform and material query) or at a new time each
// call (interpolation into the cached key).
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cstdint>
#include <vector>

#include "3DModule/3DAnimatable.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

namespace {

using namespace kelvane;

constexpr uint64_t kTracks[3] = {kKeyTranslate, kKeyRotate, kKeyScale};

void fillSorted(C3DKeyframable& object, int times) {
    for (int t = 0; t < times; ++t)
        for (uint64_t id : kTracks)
            object.AddKey(t, C3DKeyframe::CreateKey(id, 0));
}

// AddKey alone: the keys are made before and the list destroyed after the
// timed part.
void BM_AddSortedKeys(benchmark::State& state) {
    int const times = int(state.range(0));
    std::vector<C3DKeyframe*> keys(size_t(times) * 3);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = C3DKeyframe::CreateKey(kTracks[i % 3], 0);
        auto* object = new C3DKeyframable;
        probe.Resume();
        state.ResumeTiming();
        for (size_t i = 0; i < keys.size(); ++i)
            object->AddKey(int(i / 3), keys[i]);
        benchmark::DoNotOptimize(object->GetKeyNbr());
        state.PauseTiming();
        probe.Pause();
        delete object;
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetComplexityN(times);
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_AddSortedKeys)->RangeMultiplier(4)->Range(256, 65536)->Complexity(benchmark::oN);

// The key objects alone, for the share of AddKey in the figures above.
void BM_CreateKeysOnly(benchmark::State& state) {
    int const times = int(state.range(0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        for (int t = 0; t < times; ++t)
            for (uint64_t id : kTracks)
                delete C3DKeyframe::CreateKey(id, 0);
    }
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_CreateKeysOnly)->Arg(4096);

// Loads the stored list into a new object at each iteration.
void loadEachIteration(benchmark::State& state, CCustomMemFile& file) {
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        CXMemFile input(file.GetBuffer(), file.GetLength(), false);
        CXArchive archive(&input, CXArchive::load);
        C3DKeyframable loaded;
        loaded.Serialize(archive);
        benchmark::DoNotOptimize(loaded.GetKeyNbr());
    }
}

void BM_LoadKeyList(benchmark::State& state) {
    int const times = int(state.range(0));
    C3DKeyframable source;
    fillSorted(source, times);
    CCustomMemFile file(kMemGrowProportional, 1 << 20);
    {
        CXArchive archive(&file, CXArchive::store);
        source.Serialize(archive);
        archive.Close();
    }
    loadEachIteration(state, file);
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_LoadKeyList)->Arg(4096)->Arg(65536);

// A stored list whose records run backwards in time (any writer other than
// ours may order them so): each loaded key belongs before all the others.
void BM_LoadBackwardKeyList(benchmark::State& state) {
    int const times = int(state.range(0));
    CCustomMemFile file(kMemGrowProportional, 1 << 20);
    {
        CXArchive archive(&file, CXArchive::store);
        archive << uint32_t(times);
        for (int t = times - 1; t >= 0; --t) {
            C3DKeyframe* const key = C3DKeyframe::CreateKey(kKeyDiffuseFactor, 0);
            archive << int32_t(t) << key->GetClassID();
            key->Serialize(archive);
            delete key;
        }
        archive.Close();
    }
    loadEachIteration(state, file);
    state.SetComplexityN(times);
    state.SetItemsProcessed(state.iterations() * times);
}
BENCHMARK(BM_LoadBackwardKeyList)->RangeMultiplier(4)->Range(4096, 65536)->Complexity();

void BM_EvaluateCacheHit(benchmark::State& state) {
    C3DKeyframable object;
    fillSorted(object, 100);
    object.Evaluate(50, kKeyRotate);
    bench_rusage::Probe probe(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(object.Evaluate(50, kKeyRotate));
}
BENCHMARK(BM_EvaluateCacheHit);

void BM_EvaluateNewTime(benchmark::State& state) {
    C3DKeyframable object;
    object.AddKey(0, C3DKeyframe::CreateKey(kKeyDiffuseFactor, 0));
    object.AddKey(1000, C3DKeyframe::CreateKey(kKeyDiffuseFactor, 0));
    int time = 0;
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        time = time == 999 ? 1 : time + 1;
        benchmark::DoNotOptimize(object.Evaluate(time, kKeyDiffuseFactor));
    }
}
BENCHMARK(BM_EvaluateNewTime);

// Three tracks of N keys added one track after the other, as a reader adds
// the tracks of a file that stores them so (each track in time order).
void BM_AddTracksOneAfterAnother(benchmark::State& state) {
    int const times = int(state.range(0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        C3DKeyframable object;
        for (uint64_t id : kTracks)
            for (int t = 0; t < times; ++t)
                object.AddKey(t, C3DKeyframe::CreateKey(id, 0));
        benchmark::DoNotOptimize(object.GetKeyNbr());
    }
    state.SetComplexityN(times);
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_AddTracksOneAfterAnother)->RangeMultiplier(4)->Range(1024, 16384)->Complexity();

// The same tracks, each gathered in a list of its own and joined to the
// others in one pass, as the 3D Studio reader adds a node's tracks.
void BM_TakeTracksOneAfterAnother(benchmark::State& state) {
    int const times = int(state.range(0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        C3DKeyframable object;
        for (uint64_t id : kTracks) {
            C3DKeyframable track;
            for (int t = 0; t < times; ++t)
                track.AddKey(t, C3DKeyframe::CreateKey(id, 0));
            object.TakeKeys(track);
        }
        benchmark::DoNotOptimize(object.GetKeyNbr());
    }
    state.SetComplexityN(times);
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_TakeTracksOneAfterAnother)->RangeMultiplier(4)->Range(1024, 65536)->Complexity();

// A long translation track beside one rotation key and no scale, each
// time evaluated once for the three tracks, as a node's matrix asks for
// them when an animation is played or sampled frame by frame.
void BM_EvaluateSparseTracks(benchmark::State& state) {
    int const times = int(state.range(0));
    C3DKeyframable object;
    object.AddKey(0, C3DKeyframe::CreateKey(kKeyRotate, 0));
    for (int t = 0; t < times; ++t)
        object.AddKey(t, C3DKeyframe::CreateKey(kKeyTranslate, 0));
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        for (int t = 0; t < times; ++t)
            for (uint64_t id : kTracks)
                benchmark::DoNotOptimize(object.Evaluate(t, id));
    }
    state.SetComplexityN(times);
    state.SetItemsProcessed(state.iterations() * times * 3);
}
BENCHMARK(BM_EvaluateSparseTracks)->RangeMultiplier(4)->Range(1024, 16384)->Complexity();

}  // namespace
