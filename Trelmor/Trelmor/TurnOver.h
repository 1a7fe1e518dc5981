// Whether a triangle turns over in a collapse, from the cross products of its
// edges before and after, rounded to float: the check has always compared
// the unit normals (a null cross product standing for (1, 0, 0)) and called
// a dot product of at most 0 a turn. The normalisation costs a square root
// and three divisions per triangle, and only near a right angle can its
// rounding change the sign of the product, so the sign is read from the
// cross products themselves wherever that is certain.
#pragma once

#include <cmath>

namespace kelvane {

// The normal the check takes from a rounded cross product.
inline void TurnCheckNormal(float const* cross, float* normal) {
    double const x = cross[0], y = cross[1], z = cross[2];
    if (std::fabs(x) < 1e-15 && std::fabs(y) < 1e-15 && std::fabs(z) < 1e-15) {
        normal[0] = 1.0f;
        normal[1] = normal[2] = 0.0f;
        return;
    }
    double const length = std::sqrt(x * x + y * y + z * z);
    if (!(length > 1e-15)) {
        normal[0] = cross[0];
        normal[1] = cross[1];
        normal[2] = cross[2];
        return;
    }
    normal[0] = static_cast<float>(x / length);
    normal[1] = static_cast<float>(y / length);
    normal[2] = static_cast<float>(z / length);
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
    float n[3], m[3];
    TurnCheckNormal(before, n);
    TurnCheckNormal(after, m);
    return double(n[0]) * m[0] + double(n[1]) * m[1] + double(n[2]) * m[2] <= 0.0;
}

}  // namespace kelvane
