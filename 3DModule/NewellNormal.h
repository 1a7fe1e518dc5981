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
// The sum is taken in T: float, or double where float overflows.
template <class T>
inline void AddNewellTerm(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& o, T& nx,
                          T& ny, T& nz) {
    nx += ((T(a.z) - o.z) + (T(b.z) - o.z)) * (T(a.y) - b.y);
    ny += ((T(a.x) - o.x) + (T(b.x) - o.x)) * (T(a.z) - b.z);
    nz += ((T(a.y) - o.y) + (T(b.y) - o.y)) * (T(a.x) - b.x);
}

// The unit Newell normal summed in double: corners beyond the square root of
// the float range (1.8e19) overflow the float products while the face still
// has a direction. False, normal untouched, when the sum is null or not
// finite.
template <class POINTS>
bool DoubleNewellNormal(POINTS const& points, int const* indexes, int count, C3DTVector<float>& normal) {
    double n[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < count; ++i)
        AddNewellTerm(points[indexes[i]], points[indexes[i + 1 == count ? 0 : i + 1]], points[indexes[0]], n[0], n[1],
                      n[2]);
    double const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!std::isfinite(length) || !(length > 0.0))
        return false;
    normal = C3DTVector<float>(float(n[0] / length), float(n[1] / length), float(n[2] / length));
    return true;
}

// Newell's sum over every edge of the corners (the last joined to the
// first), normalised on request, into normal; false, normal untouched, when
// the sum is null or not finite (a corner that is not a finite number gives
// no direction); a sum that overflows the float range is normalised in
// double. POINTS maps an index to a C3DTPoint<float>.
template <class POINTS>
bool NewellNormal(POINTS const& points, int const* indexes, int count, C3DTVector<float>& normal, bool normalize) {
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    for (int i = 0; i < count; ++i) {
        // The corner after the last is the first: a test, not a division per corner.
        AddNewellTerm(points[indexes[i]], points[indexes[i + 1 == count ? 0 : i + 1]], points[indexes[0]], nx, ny,
                      nz);
    }
    C3DTVector<float> const sum(nx, ny, nz);
    if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz))
        return normalize && DoubleNewellNormal(points, indexes, count, normal);
    if (sum.IsNull())
        return false;
    normal = sum;
    if (normalize)
        normal.Normalize();
    return true;
}

}  // namespace kelvane
