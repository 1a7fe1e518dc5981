// Test helpers for face lists: lists built from index tables, their faces
// read back as vectors, and a 3D point list with a context over both.
#pragma once

#include <initializer_list>
#include <vector>

#include "3DModule/3DPointList.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"

namespace kelvane {
namespace facelist_testing {

using Faces = std::vector<std::vector<int> >;

// Replaces the list's faces by the table (flags 0).
inline void Fill(CFaceList& list, Faces const& faces) {
    list.SetSize(static_cast<int>(faces.size()), kSetSizeDefault, 0);
    for (size_t i = 0; i < faces.size(); ++i)
        list.SetFaceIndexes(static_cast<unsigned int>(i), faces[i].data(), static_cast<unsigned int>(faces[i].size()));
}

inline std::vector<int> FaceOf(CFaceList const& list, unsigned int face) {
    int n = 0;
    int const* idx = list.GetFaceIndexes(face, n);
    return std::vector<int>(idx, idx + n);
}

inline Faces AllFaces(CFaceList const& list) {
    Faces faces;
    for (int i = 0; i < list.GetSize(); ++i) faces.push_back(FaceOf(list, static_cast<unsigned int>(i)));
    return faces;
}

inline std::vector<unsigned int> Flags(CFaceList const& list) {
    std::vector<unsigned int> flags;
    for (int i = 0; i < list.GetSize(); ++i) flags.push_back(list.GetFaceFlags(static_cast<unsigned int>(i)));
    return flags;
}

// Sorted copy of a query result.
template <class T>
std::vector<int> Sorted(T const* items, int count) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) values.push_back(static_cast<int>(items[i]));
    std::sort(values.begin(), values.end());
    return values;
}

inline void SetPoints(C3DPointList& points, std::initializer_list<C3DTPoint<float> > values) {
    points.SetSize(static_cast<int>(values.size()), false, -1);
    int i = 0;
    for (C3DTPoint<float> const& p : values) points[i++] = p;
}

inline void SetPointCount(C3DPointList& points, int count) { points.SetSize(count, false, -1); }

}  // namespace facelist_testing
}  // namespace kelvane
