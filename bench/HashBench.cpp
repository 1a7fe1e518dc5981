// 1M inserts, finds and removes of 32-bit, pointer and 3D integer-point keys:
// CHashMap beside std::unordered_map. Keys are sequential ints, scattered
// ints, the addresses of a 1M-element array (what the registries and graph
// code use) and the cells of a 100 x 100 x 100 grid (what the weld and face
// grids use), in scan order and scattered.
#include <benchmark/benchmark.h>

#include "BenchRusage.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/3DPoint.h"
#include "CommonClass/HashMap.h"

namespace {

using namespace kelvane;

constexpr int kCount = 1000000;

std::vector<int> sequentialInts() {
    std::vector<int> keys(kCount);
    for (int i = 0; i < kCount; ++i)
        keys[i] = i;
    return keys;
}

std::vector<int> scatteredInts() {
    std::vector<int> keys(kCount);
    uint32_t state = 0x9E3779B9u;
    for (int i = 0; i < kCount; ++i) {
        state ^= state << 13;  // xorshift32: distinct values over one period
        state ^= state >> 17;
        state ^= state << 5;
        keys[i] = static_cast<int>(state);
    }
    return keys;
}

std::vector<void const*> pointerKeys() {
    static std::vector<uint64_t> objects(kCount);
    std::vector<void const*> keys(kCount);
    for (int i = 0; i < kCount; ++i)
        keys[i] = &objects[i];
    return keys;
}

// Grid cells of a 100^3 grid in scan order.
std::vector<C3DTPoint<int> > gridCells() {
    std::vector<C3DTPoint<int> > keys;
    keys.reserve(kCount);
    for (int i = 0; i < kCount; ++i)
        keys.emplace_back(i % 100, (i / 100) % 100, i / 10000);
    return keys;
}

// The same cells in a scattered order (each once), as points arrive in a mesh.
std::vector<C3DTPoint<int> > scatteredGridCells() {
    std::vector<C3DTPoint<int> > keys = gridCells();
    uint32_t state = 0x9E3779B9u;
    for (int i = kCount - 1; i > 0; --i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::swap(keys[i], keys[state % uint32_t(i + 1)]);
    }
    return keys;
}

// A usual combination of the three coordinates for the standard map.
struct StandardCellHash {
    size_t operator()(C3DTPoint<int> const& p) const {
        size_t h = std::hash<int>()(p.x);
        h ^= std::hash<int>()(p.y) + 0x9E3779B9u + (h << 6) + (h >> 2);
        h ^= std::hash<int>()(p.z) + 0x9E3779B9u + (h << 6) + (h >> 2);
        return h;
    }
};

template <class Key>
struct StandardHash {
    using type = std::hash<Key>;
};
template <>
struct StandardHash<C3DTPoint<int> > {
    using type = StandardCellHash;
};

// The two maps behind one small interface.
template <class Key>
struct Kelvane {
    CHashMap<Key, Key, int> map;
    void insert(Key key, int value) { map.Insert(key, value); }
    bool find(Key key, int& value) const { return map.Find(key, value); }
    void remove(Key key) { map.Remove(key, false); }
};

template <class Key>
struct Standard {
    std::unordered_map<Key, int, typename StandardHash<Key>::type> map;
    void insert(Key key, int value) { map[key] = value; }
    bool find(Key key, int& value) const {
        auto it = map.find(key);
        if (it == map.end())
            return false;
        value = it->second;
        return true;
    }
    void remove(Key key) { map.erase(key); }
};

template <class Map, class Key>
void fillMap(Map& map, std::vector<Key> const& keys) {
    for (int i = 0; i < kCount; ++i)
        map.insert(keys[i], i);
}

template <class Map, class Key>
void BM_Insert(benchmark::State& state, std::vector<Key> (*makeKeys)()) {
    auto const keys = makeKeys();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        Map map;
        fillMap(map, keys);
        benchmark::DoNotOptimize(&map);
        state.PauseTiming();  // not the destruction
        probe.Pause();
        { Map gone(std::move(map)); }
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Map, class Key>
void BM_Find(benchmark::State& state, std::vector<Key> (*makeKeys)()) {
    auto const keys = makeKeys();
    Map map;
    fillMap(map, keys);
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        int sum = 0;
        for (int i = 0; i < kCount; ++i) {
            int value = 0;
            map.find(keys[i], value);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

template <class Map, class Key>
void BM_Remove(benchmark::State& state, std::vector<Key> (*makeKeys)()) {
    auto const keys = makeKeys();
    bench_rusage::Probe probe(state);
    for (auto _ : state) {
        state.PauseTiming();
        probe.Pause();
        auto* map = new Map;
        fillMap(*map, keys);
        probe.Resume();
        state.ResumeTiming();
        for (int i = 0; i < kCount; ++i)
            map->remove(keys[i]);
        benchmark::DoNotOptimize(map);
        state.PauseTiming();
        probe.Pause();
        delete map;
        probe.Resume();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

// Registers insert, find and remove for both maps over one key set.
template <class Key>
void registerKeySet(char const* name, std::vector<Key> (*makeKeys)()) {
    struct Op {
        char const* name;
        void (*kelvane)(benchmark::State&, std::vector<Key> (*)());
        void (*standard)(benchmark::State&, std::vector<Key> (*)());
    } const ops[] = {
        {"Insert", BM_Insert<Kelvane<Key>, Key>, BM_Insert<Standard<Key>, Key>},
        {"Find", BM_Find<Kelvane<Key>, Key>, BM_Find<Standard<Key>, Key>},
        {"Remove", BM_Remove<Kelvane<Key>, Key>, BM_Remove<Standard<Key>, Key>},
    };
    for (auto const& op : ops) {
        std::string const base = std::string(op.name) + "/" + name;
        benchmark::RegisterBenchmark((base + "/CHashMap").c_str(), op.kelvane, makeKeys)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((base + "/unordered_map").c_str(), op.standard, makeKeys)
            ->Unit(benchmark::kMillisecond);
    }
}

int const registered = [] {
    registerKeySet<int>("int_sequential", sequentialInts);
    registerKeySet<int>("int_scattered", scatteredInts);
    registerKeySet<void const*>("pointer", pointerKeys);
    registerKeySet<C3DTPoint<int> >("grid_cell", gridCells);
    registerKeySet<C3DTPoint<int> >("grid_cell_scattered", scatteredGridCells);
    return 0;
}();

}  // namespace
