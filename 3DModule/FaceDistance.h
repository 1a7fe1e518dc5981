// Exact distances from a 3D point to one face: to a triangle, to a quad (as a
// planar polygon of four corners), and, as members of C3DFaceList, to a face
// of a list or to its plane. Coordinates are floats, arithmetic in double.
#pragma once

#include "3DModule/3DPoint.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

KELVANE_API double DistanceToTriangle(C3DTPoint<float> const& p0, C3DTPoint<float> const& p1,
                                      C3DTPoint<float> const& p2, C3DTPoint<float> const& point);
KELVANE_API double DistanceToQuad(C3DTPoint<float> const& p0, C3DTPoint<float> const& p1,
                                  C3DTPoint<float> const& p2, C3DTPoint<float> const& p3,
                                  C3DTPoint<float> const& point);

}  // namespace kelvane
