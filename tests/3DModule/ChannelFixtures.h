// Test helpers for channels: a small polygon mesh with a context over it, a
// cylinder whose caps are long faces, and channels filled from value and
// face tables.
#pragma once

#include <cmath>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace channel_testing {

using facelist_testing::Faces;
using facelist_testing::Fill;

// A polygon mesh; its context sees the object's lists and channel set.
struct Mesh {
    Mesh(std::vector<C3DTPoint<float> > const& points, Faces const& faces) {
        object.Init(static_cast<int>(points.size()), static_cast<int>(faces.size()), 3, false, 0, kNewChannelID);
        int i = 0;
        for (C3DTPoint<float> const& p : points) (*object.GetPointList())[i++] = p;
        Fill(*object.GetFaceList(), faces);
        context.Init(nullptr, &object);
    }
    CDependentChannels& Channels() { return *object.GetChannels(); }

    C3DObject object;
    CGeomInfo context;
};

// Two triangles sharing the edge (0, 2) of a unit square.
inline Faces SquareFaces() { return {{0, 1, 2}, {0, 2, 3}}; }
inline std::vector<C3DTPoint<float> > SquarePoints() {
    return {C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(1, 1, 0),
            C3DTPoint<float>(0, 1, 0)};
}

// A cylinder about the z axis, z from -1 to 1, of n sides and n-corner caps
// (the top one cut in two halves along a chord when asked), outwards.
inline Mesh Cylinder(int n, bool splitTop) {
    std::vector<C3DTPoint<float> > points;
    for (int i = 0; i < n; ++i) {
        double const a = 2.0 * M_PI * i / n;
        points.emplace_back(float(std::cos(a)), float(std::sin(a)), -1.0f);
        points.emplace_back(float(std::cos(a)), float(std::sin(a)), 1.0f);
    }
    Faces faces;
    for (int i = 0; i < n; ++i) faces.push_back({2 * i, 2 * ((i + 1) % n), 2 * ((i + 1) % n) + 1, 2 * i + 1});
    std::vector<int> bottom, top;
    for (int i = n - 1; i >= 0; --i) bottom.push_back(2 * i);
    for (int i = 0; i < n; ++i) top.push_back(2 * i + 1);
    faces.push_back(bottom);
    if (splitTop) {
        std::vector<int> second(top.begin() + n / 2, top.end());
        second.push_back(top[0]);
        top.resize(static_cast<size_t>(n / 2 + 1));
        faces.push_back(second);
    }
    faces.push_back(top);
    return Mesh(points, faces);
}

// A channel of the kind with the values and per-face value indexes given
// (flags of the kind's construction; a kind without face list takes none).
template <class CHANNEL, class VALUE>
CHANNEL* NewChannel(std::vector<VALUE> const& values, Faces const& faces,
                    unsigned int id = kNewChannelID) {
    CHANNEL* channel = new CHANNEL(id);
    CPointList& list = *channel->GetPointList();
    list.SetSize(static_cast<int>(values.size()), false, -1);
    for (size_t i = 0; i < values.size(); ++i)
        *reinterpret_cast<VALUE*>(list.GetElement(static_cast<int>(i))) = values[i];
    if (channel->GetFaceList())
        Fill(*channel->GetFaceList(), faces);
    return channel;
}

template <class VALUE>
VALUE const& ValueOf(CChannel const& channel, int i) {
    return *reinterpret_cast<VALUE const*>(channel.GetPointList()->GetElement(i));
}

}  // namespace channel_testing
}  // namespace kelvane
