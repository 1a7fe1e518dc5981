// The soup of the weld benchmarks: an unwelded 1M-triangle mesh with a UV
// channel (3M points, 3M UV values) over a 708 x 708 grid, which welds to
// about 0.5M points; every corner is its own point and its own UV value.
#pragma once

#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"

namespace weld_bench {

constexpr int kGrid = 708;  // points per side: 2 * 707^2 = 999,698 triangles

struct Soup {
    std::vector<float> vertices;  // x, y, z, u, v per corner
    int triangles = 0;
};

inline Soup const& GetSoup() {
    static Soup const soup = [] {
        Soup s;
        float const step = 1.0f / float(kGrid - 1);
        auto corner = [&](int i, int j) {
            float const u = float(i) * step, v = float(j) * step;
            s.vertices.insert(s.vertices.end(), {u * 10.0f, v * 10.0f, 0.5f * u * v, u, v});
        };
        for (int j = 0; j + 1 < kGrid; ++j)
            for (int i = 0; i + 1 < kGrid; ++i) {
                corner(i, j), corner(i + 1, j), corner(i + 1, j + 1);
                corner(i, j), corner(i + 1, j + 1), corner(i, j + 1);
                s.triangles += 2;
            }
        return s;
    }();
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
    for (int t = 0; t < soup.triangles; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        uv->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    return object;
}

}  // namespace weld_bench
