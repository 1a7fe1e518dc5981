// The soup of the weld benchmarks: an unwelded 1M-triangle mesh with a UV
// channel (3M points, 3M UV values) over a 708 x 708 grid, which welds to
// about 0.5M points; every corner is its own point and its own UV value.
// The same soup shuffled, and a shuffled 4M-triangle one, show how the weld
// scales when neighbours in space are far apart in memory.
#pragma once

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"

namespace weld_bench {

constexpr int kGrid = 708;       // points per side: 2 * 707^2 = 999,698 triangles
constexpr int kLargeGrid = 1415;  // 2 * 1414^2 = 3,998,792 triangles

struct Soup {
    std::vector<float> vertices;  // x, y, z, u, v per corner
    std::vector<int> order;       // corner c of the mesh is vertex order[c]; empty: c
    int triangles = 0;
};

// The soup of a grid of `side` points per side; shuffled, its corners are
// stored in a random order (fixed seed), so that neighbours in space are far
// apart in memory.
inline Soup MakeSoup(int side, bool shuffled) {
    Soup s;
    size_t const corners = size_t(side - 1) * size_t(side - 1) * 6;
    s.vertices.reserve(corners * 5);
    float const step = 1.0f / float(side - 1);
    auto corner = [&](int i, int j) {
        float const u = float(i) * step, v = float(j) * step;
        s.vertices.insert(s.vertices.end(), {u * 10.0f, v * 10.0f, 0.5f * u * v, u, v});
    };
    for (int j = 0; j + 1 < side; ++j)
        for (int i = 0; i + 1 < side; ++i) {
            corner(i, j), corner(i + 1, j), corner(i + 1, j + 1);
            corner(i, j), corner(i + 1, j + 1), corner(i, j + 1);
            s.triangles += 2;
        }
    if (shuffled) {
        std::vector<int> slot(corners);
        std::iota(slot.begin(), slot.end(), 0);
        std::shuffle(slot.begin(), slot.end(), std::mt19937(12345));
        std::vector<float> moved(s.vertices.size());
        s.order.resize(corners);
        for (size_t c = 0; c < corners; ++c) {
            std::copy_n(&s.vertices[c * 5], 5, &moved[size_t(slot[c]) * 5]);
            s.order[c] = slot[c];
        }
        s.vertices.swap(moved);
    }
    return s;
}

inline Soup const& GetSoup() {
    static Soup const soup = MakeSoup(kGrid, false);
    return soup;
}
inline Soup const& GetShuffledSoup() {
    static Soup const soup = MakeSoup(kGrid, true);
    return soup;
}
inline Soup const& GetLargeShuffledSoup() {
    static Soup const soup = MakeSoup(kLargeGrid, true);
    return soup;
}

inline kelvane::CUVWChannel* UvChannel(kelvane::C3DObject* object) {
    return static_cast<kelvane::CUVWChannel*>(object->GetChannelByIndex(0, kelvane::kChannelUVW, true));
}

// A polygon mesh of the soup: every corner its own point and its own UV value.
inline kelvane::C3DObject* MakeObject(Soup const& soup) {
    using namespace kelvane;
    int const corners = soup.triangles * 3;
    auto* object = new C3DObject;
    object->Init(corners, soup.triangles, 3, true, corners, kNewChannelID);
    C3DPointList& points = *object->GetPointList();
    CUVWChannel* uv = UvChannel(object);
    CUVWPointList& uvs = *uv->GetUVWPointList();
    for (int c = 0; c < corners; ++c) {
        float const* v = &soup.vertices[size_t(c) * 5];
        points[c] = C3DTPoint<float>(v[0], v[1], v[2]);
        uvs[c] = CUVWPoint(v[3], v[4], 0.0f);
    }
    auto at = [&](int c) { return soup.order.empty() ? c : soup.order[size_t(c)]; };
    for (int t = 0; t < soup.triangles; ++t) {
        int const idx[3] = {at(3 * t), at(3 * t + 1), at(3 * t + 2)};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        uv->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    return object;
}

}  // namespace weld_bench
