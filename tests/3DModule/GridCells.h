// The cell of a point in a point grid worked out plainly, in 64 bits: per
// axis the truncation toward zero of (p - origin) / cell, the difference in
// float and the quotient in double; no cell for a non-number or an index of
// 2^62 or more either way. The reference the weld's cell index is held to.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "3DModule/PointGridMap.h"

namespace kelvane {
namespace grid_testing {

using Cell64 = std::array<int64_t, 3>;

inline bool ReferenceCell(C3DPointGridMap const& grid, C3DTPoint<float> const& p, Cell64& cell) {
    float const offsets[3] = {p.x - grid.GetOrigin().x, p.y - grid.GetOrigin().y, p.z - grid.GetOrigin().z};
    for (unsigned char k = 0; k < 3; ++k) {
        double const q = double(offsets[k]) / grid.GetCellSize(k);
        if (!(std::fabs(q) < 4611686018427387904.0))
            return false;
        cell[k] = int64_t(q);
    }
    return true;
}

}  // namespace grid_testing
}  // namespace kelvane
