// Primitive generators: a cube, a sphere, a cone, a cylinder, a plane and a
// capsule, each returned as a new scene node (owned by the caller) holding a
// new polygon mesh, plus a polygon mesh built from raw coordinate and index
// arrays, and the per-point view of a UVW channel.
//
// Parameters that would divide by zero, loop without end or size a list
// beyond what it can index (zero segment counts, a zero plane normal, plane
// segment counts of 65535 or more, point or corner counts past the int
// range) give null.
#pragma once

#include "3DModule/3DPoint.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DGeomObject;
class C3DObject;
class C3DSceneNode;

// Axis of a capsule: 1 Y, 2 Z, any other value X.
enum _AXIS_INFO : unsigned int {
    kAxisX = 0,
    kAxisY = 1,
    kAxisZ = 2,
};

// 8 points, 6 quads; with UVW 4 values (the unit square's corners).
KELVANE_API C3DSceneNode* CreateCube(C3DTPoint<float> const& centre, double sizeX, double sizeY, double sizeZ,
                                     bool withUVW, unsigned int materialID, unsigned int uvwChannelID);
// (rings + 1)(segments + 1) points, 2 rings (segments + 1) triangles.
KELVANE_API C3DSceneNode* CreateSphere(C3DTPoint<float> const& centre, double radius, int rings, int segments,
                                       bool withUVW, unsigned int materialID, unsigned int uvwChannelID);
// Base at the centre, apex height above it.
KELVANE_API C3DSceneNode* CreateCone(C3DTPoint<float> const& centre, double radius, double height,
                                     unsigned int around, unsigned int along, bool withUVW, unsigned int materialID,
                                     unsigned int uvwChannelID);
// Centred on the centre, along Y.
KELVANE_API C3DSceneNode* CreateCylinder(C3DTPoint<float> const& centre, double radius, double height,
                                         unsigned int around, unsigned int along, bool caps, bool withUVW,
                                         unsigned int materialID, unsigned int uvwChannelID);
// Spanned by U = N x X (or N x Y when N is close to X) and V = N x U, which
// are not normalised.
KELVANE_API C3DSceneNode* CreatePlane(C3DTPoint<float> const& centre, C3DTVector<float> const& normal, double width,
                                      double height, unsigned int segmentsWidth, unsigned int segmentsHeight,
                                      bool withUVW, unsigned int materialID, unsigned int uvwChannelID);
// Null for a height of exactly 0. No UVW channel: the eighth and tenth
// arguments are not used. The node's pivot is the centre of the capsule's box.
KELVANE_API C3DSceneNode* CreateCapsule(C3DTPoint<float> const& centre, float radius, float height,
                                        unsigned int around, unsigned int ringsPerHemisphere, unsigned int along,
                                        _AXIS_INFO axis, unsigned int unused1, unsigned int materialID,
                                        unsigned int unused2);
// Points from xyz triples, then faces from index triples and quadruples
// (sizes in bytes, divided down); no material set.
KELVANE_API C3DObject* CreateObjectFromArrays(float const* coordinates, unsigned int coordinateBytes,
                                              int const* triangles, unsigned int triangleBytes, int const* quads,
                                              unsigned int quadBytes);
// For each geometry point, the UVW value index a face uses there
// (0xFFFFFFFF where none does). Null with count 0 when the channel is absent
// or no face is usable; the caller frees the array with xfree. Throws the
// memory exception when the array is refused.
KELVANE_API unsigned int* GetUVVertexFromUVFace(C3DGeomObject* object, unsigned int uvwChannelID, int& count);

}  // namespace kelvane
