// The 3D face view: one face of a C3DFaceList read through its corner indexes
// and its property record (flags, material ID), with the geometry derived from
// the corner points of the context's source point list: centre, Newell
// normal, area, plane, convexity and the projection into the face's plane.
// Coordinates are floats; products and lengths are taken in double.
#pragma once

#include <cmath>
#include <cstdint>

#include "3DModule/3DPoint.h"
#include "3DModule/Face.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C2DPointList;
class C3DPointList;
class CTriangulateFaceHelper;

// A 4-vector; as a plane, the normal x, y, z and the offset w of
// x*nx + y*ny + z*nz + w = 0.
template <class T>
class C4DTVector {
public:
    C4DTVector() = default;
    C4DTVector(T px, T py, T pz, T pw) : x(px), y(py), z(pz), w(pw) {}

    // The plane through three points, with the normal (p1 - p0) x (p2 - p0).
    // A degenerate normal asked to be normalised gives the plane (1, 0, 0, 1)
    // and false.
    bool InitPlane(C3DTPoint<T> const& p0, C3DTPoint<T> const& p1, C3DTPoint<T> const& p2, bool normalize) {
        C3DTVector<T> const n = (p1 - p0).Cross(p2 - p0);
        x = n.x;
        y = n.y;
        z = n.z;
        if (normalize) {
            double nx = x, ny = y, nz = z;
            // Corners beyond the square root of T's range (1.8e19 for float)
            // overflow the products in T while the direction is still sound:
            // the normal is then taken in double and only its unit rounded.
            if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz)) {
                auto const wide = [](C3DTPoint<T> const& p) { return C3DTPoint<double>(p.x, p.y, p.z); };
                C3DTVector<double> const d = (wide(p1) - wide(p0)).Cross(wide(p2) - wide(p0));
                nx = d.x;
                ny = d.y;
                nz = d.z;
            }
            double const length = std::sqrt(nx * nx + ny * ny + nz * nz);
            if (length < 1e-15) {
                x = T(1);
                y = T(0);
                z = T(0);
                w = T(1);
                return false;
            }
            x = T(nx / length);
            y = T(ny / length);
            z = T(nz / length);
        }
        w = -(p0.x * x) - p0.y * y - p0.z * z;
        return true;
    }

    T x = 0;
    T y = 0;
    T z = 0;
    T w = 0;
};

class KELVANE_API C3DFace : public CFace {
public:
    using CFace::GetCenter;

    // Mean of the corner points (summed in double); flags 0.
    void GetCenter(CGeomInfo const* context, C3DTPoint<float>& output) const;
    // The Newell normal; (1, 0, 0) and false for fewer than 3 corners or a
    // null normal.
    bool GetNormal(CGeomInfo const* context, C3DTVector<float>& normal, bool normalize) const;
    // Triangle quality of the first three corners.
    double GetCompacityFactor(CGeomInfo const* context) const;
    // Area of the triangle of the first three corners (a polygon's further
    // corners are not used).
    double Area(CGeomInfo const* context) const;
    bool IsPlane(CGeomInfo const* context) const;
    // The normalised plane through the first three corners.
    void GetPlane(CGeomInfo const* context, C4DTVector<float>& plane) const;
    bool IsConvex(CGeomInfo const* context) const;
    // Corner i projected into the face's plane, in the axes of the first edge
    // and normal x first edge, corner 0 at the origin.
    void Get2DCoordinates(CGeomInfo const* context, C2DPointList& output) const;

    // A work context for cutting several faces of the context in turn.
    static CTriangulateFaceHelper* InitTriangulation(CGeomInfo const* context);
    static void ReleaseTriangulation(CTriangulateFaceHelper* helper);
    // Ear clipping of face `source` of the context's source face list into
    // triangles written from face `first` of the destination face list on
    // (-1: the destination is sized to the triangles first and cut to those
    // written). Faces of 3 or fewer corners are copied. Returns the number of
    // faces written; the view is left on the source face.
    int Triangulate(CGeomInfo const* context, int source, int first);
    int Triangulate(CTriangulateFaceHelper& helper, int source, int first);

    void SetMaterialID(unsigned int material);
    unsigned int GetMaterialID() const;

private:
    // The context's 3D points when every corner index lies inside them.
    C3DPointList const* Corners(CGeomInfo const* context) const;
    bool HasMaterialWord() const;
    // The ear clipping proper of a face of more than 3 corners.
    int CutEars(CTriangulateFaceHelper& helper, int source, int first);
};

}  // namespace kelvane
