// The Newell normal of a polygon given by point indexes, shared by the face
// view and the loops that compute the normals of a whole list at once.
#pragma once

#include <cmath>

#include "3DModule/3DPoint.h"

namespace kelvane {

// One edge's term of Newell's sum, with the coordinates taken relative to
// the first corner `o`: the sum does not change with a shift, but over
// absolute coordinates far from the origin (1e6 and more, as surveyed models
// are) each term is large and the float sum loses the small face's normal
// (a unit triangle at 1e6 came out 4 to 11 degrees off).
inline void AddNewellTerm(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& o, float& nx,
                          float& ny, float& nz) {
    nx += ((a.z - o.z) + (b.z - o.z)) * (a.y - b.y);
    ny += ((a.x - o.x) + (b.x - o.x)) * (a.z - b.z);
    nz += ((a.y - o.y) + (b.y - o.y)) * (a.x - b.x);
}

// Newell's sum over every edge of the corners (the last joined to the
// first), normalised on request, into normal; false, normal untouched, when
// the sum is null or not finite (a corner that is not a finite number gives
// no direction). POINTS maps an index to a C3DTPoint<float>.
template <class POINTS>
bool NewellNormal(POINTS const& points, int const* indexes, int count, C3DTVector<float>& normal, bool normalize) {
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    for (int i = 0; i < count; ++i) {
        // The corner after the last is the first: a test, not a division per corner.
        AddNewellTerm(points[indexes[i]], points[indexes[i + 1 == count ? 0 : i + 1]], points[indexes[0]], nx, ny,
                      nz);
    }
    C3DTVector<float> const sum(nx, ny, nz);
    if (sum.IsNull() || !std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz))
        return false;
    normal = sum;
    if (normalize)
        normal.Normalize();
    return true;
}

}  // namespace kelvane
