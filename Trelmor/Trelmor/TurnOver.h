// Whether a triangle turns over in a collapse, from the cross products of its
// edges before and after, rounded to float: the check has always compared
// the unit normals (a null cross product standing for (1, 0, 0)) and called
// a dot product of at most 0 a turn. The normalisation costs a square root
// and three divisions per triangle, and only near a right angle can its
// rounding change the sign of the product, so the sign is read from the
// cross products themselves wherever that is certain.
#pragma once

#include <cmath>

#include "3DModule/3DPoint.h"

namespace kelvane {

// The check as it has always been written: the unit normals of the two
// cross products ((1, 0, 0) for a null one, a product too short to normalise
// left as it is) make a dot product of at most 0.
inline bool TurnsOverByUnitNormals(float const* before, float const* after) {
    auto const unit = [](float const* cross) {
        C3DTVector<float> normal(cross[0], cross[1], cross[2]);
        if (normal.IsNull())
            normal.Set(1.0f, 0.0f, 0.0f);
        else
            normal.Normalize();
        return normal;
    };
    return unit(before).Dot(unit(after)) <= 0.0;
}

// True when the unit normals of the two cross products make a dot product of
// at most 0. Each rounded unit component is off by at most 2^-24 of its
// size (plus 2^-150 below float's normal range), so the dot product of the
// unit normals is within 2^-22.9 of the cosine: where the cosine, taken from
// the cross products in double (off by about 2^-52), is larger than 2^-20 in
// size, its sign is the answer. Lengths far from 1 (a null or a non-finite
// product among them) and angles near a right one take the unit normals.
inline bool TurnsOver(float const* before, float const* after) {
    double const bb = double(before[0]) * before[0] + double(before[1]) * before[1] + double(before[2]) * before[2];
    double const aa = double(after[0]) * after[0] + double(after[1]) * after[1] + double(after[2]) * after[2];
    double const ba = double(before[0]) * after[0] + double(before[1]) * after[1] + double(before[2]) * after[2];
    // Above 1e-28 a squared length leaves a component over 1e-15: the
    // normal is the normalised product, never (1, 0, 0) nor left as it is.
    constexpr double kLeast = 1e-28, kMost = 1e200;
    if (bb > kLeast && bb < kMost && aa > kLeast && aa < kMost && ba * ba > 0x1p-40 * bb * aa)
        return ba < 0.0;
    return TurnsOverByUnitNormals(before, after);
}

}  // namespace kelvane
