// The 3D point lists: C3DPointList, the positions of a geometry object (with
// the point-material graphs the material queries build on demand), and
// C3DVectorList, the normal vectors of a channel; with the bounding box
// value C3DTBBox. Axis swaps, matrix transforms, boxes and normals work on
// whole lists here; welding, grids and symmetry maps come with the point
// grids.
#pragma once

#include <algorithm>

#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/PointList.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DPointGridMap;
class C3DPointSymetryMap;
class CFaceList;
class CGeomInfo;
struct WeldProximityMap;
enum _AXIS_INFO : unsigned int;

// An axis-aligned box: valid flag, minimum and maximum corners (flags and
// coordinates). A reset box is invalid with zero corners.
template <class T>
class C3DTBBox {
public:
    void Reset() {
        valid = false;
        minimum = C3DTPoint<T>();
        maximum = C3DTPoint<T>();
    }
    bool IsValid() const { return valid; }
    // Whether the minimum equals the maximum on all three axes.
    bool IsPoint() const {
        return minimum.x == maximum.x && minimum.y == maximum.y && minimum.z == maximum.z;
    }
    // Grows the box to hold the point; the first point of a reset box gives
    // both corners (flags included).
    void Extend(C3DTPoint<T> const& point) {
        if (!valid) {
            minimum = maximum = point;
            valid = true;
            return;
        }
        Include(minimum, maximum, point);
    }
    // Grows the box [low, high] to take in the point.
    static void Include(C3DTPoint<T>& low, C3DTPoint<T>& high, C3DTPoint<T> const& point) {
        low.x = std::min(low.x, point.x);
        low.y = std::min(low.y, point.y);
        low.z = std::min(low.z, point.z);
        high.x = std::max(high.x, point.x);
        high.y = std::max(high.y, point.y);
        high.z = std::max(high.z, point.z);
    }
    C3DTPoint<T> GetCenter() const {
        return C3DTPoint<T>(T((minimum.x + maximum.x) * 0.5), T((minimum.y + maximum.y) * 0.5),
                            T((minimum.z + maximum.z) * 0.5));
    }

    bool valid = false;
    C3DTPoint<T> minimum;
    C3DTPoint<T> maximum;
};

class KELVANE_API C3DPointList : public CPointListOf<C3DTPoint<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DPointList)
public:
    // Point index -> material IDs.
    using MaterialGraph = CAssociationMap<int, unsigned int, unsigned short>;

    explicit C3DPointList(CPointList* model = nullptr);
    ~C3DPointList() override;
    // A new list on the model's chunk layout.
    static C3DPointList* Create(C3DPointList* model);

    void RemoveAll() override;
    unsigned int GetChecksum(unsigned int selector) const override;
    using CElementArray::GetChecksum;
    CPointList& operator=(CPointList const& other) override;
    KELVANE_POINTLIST_ASSIGN(C3DPointList)
    bool UpdateList(CGeomInfo const* info) override;

    // Axis swap code (see GetXYZSwap); false when it does not decode.
    bool SwapCoordinates(unsigned int code);
    // Each selected point in [first, first + count) (count -1: the rest) is
    // multiplied by the matrix, translation included. Selection: every point
    // when bits is 0, else those holding all the bits (with) or not all.
    // False for the identity or a first index past the end.
    bool MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                         int count);
    // Box of the selected points (every point when bits is 0, else those
    // holding some of the bits (with) or none), each transformed first when
    // a matrix is given. The box ends valid; false when it is a single point
    // (or no point was taken).
    bool GetBoundingBox(C3DTBBox<float>& box, unsigned int bits, bool with,
                        C4x4TMatrix<float> const* matrix = nullptr) const;
    bool GetBoundingBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int bits, bool with,
                        C4x4TMatrix<float> const* matrix = nullptr) const;
    C3DTPoint<float> GetCenterOfBoundingBox() const;
    // Of the triangle of three point indexes; 0 without indexes.
    double GetCompacityFactor(int const* indexes) const;
    // Unit normal of (B - A) x (C - A); (1, 0, 0) for a degenerate triangle.
    // False without indexes. The indexes must be valid.
    bool GetNormal(int const* indexes, C3DTVector<float>& normal) const;
    void NoisyWaveFunc(C3DTPoint<float> const& origin, C3DTVector<float> const& wave, double amplitude,
                       double frequency, double phase, _POINT_PROPERTIES bits, bool with);

    // ---- grids and maps (PointGridMap.cpp; each new map belongs to the caller) ----
    // Every point under its cell; cells of distance / 2 (distance absolute,
    // else a ratio of the smallest box extent; 0: the box diagonal * 1.5 /
    // INT_MAX), origin at the box centre, moved by distance / 4 with shift.
    // Null for an empty list. Points with a non-number coordinate get no cell.
    C3DPointGridMap* GetGridCoordMap(double distance, bool absolute, bool shift) const;
    C3DPointGridMap* InitGridCoordMap(double distance, bool absolute) const;
    // The grid of GetGridCoordMap with its cells flattened for the weld;
    // for distance 0 the cells are centred and sized on the bulk of the
    // points when a few lie far out of it (those get cells far away or none).
    WeldProximityMap* InitWeldMap(double distance, bool absolute) const;
    void DeleteWeldMap(WeldProximityMap* map) const;
    // The points of the 27 cells around the point's cell, the point itself
    // excluded; valid until the next query on the map. Null and 0 when none.
    int* Get3DProximityPoints(int point, WeldProximityMap* map, int& count) const;
    // Grid of n cells per axis (each 1.005 * extent / n) from the minimum of
    // the selected points' box; filled with those points when asked.
    C3DPointGridMap* InitSlicerMap(bool fill, unsigned int cellsX, unsigned int cellsY, unsigned int cellsZ,
                                   unsigned int bits, bool with) const;
    // Mirror pairs about the box's mid-plane of the axis, within tolerance
    // times a twentieth of the extent. One reference held by the caller.
    C3DPointSymetryMap* InitSymetryMap(_AXIS_INFO axis, double tolerance) const;

    // ---- point-material graphs and classification flags -----------------------
    // Builds the graphs from the context's source faces when missing; the
    // new use count.
    int InitPointMaterialGraph(CGeomInfo const* context);
    // Drops one use; the last frees both graphs.
    void DeletePointMaterialGraph();
    int GetNumberOfMaterialsConnectedToPoint(int point) const;
    unsigned int* GetMaterialsConnectedToPoint(int point, int& count) const;
    bool InitShareSeveralMaterialsFlag();
    void InitShareCoplanarFacesFlag(CGeomInfo const* context, double angle);
    int Set2DCornerPointsStatus(CAssociationMap<C3DEdge, int, unsigned short>& edges, double angle);
    int Set3DCornerPointsStatus(CFaceList* faces, double angle);

    // The point-material graphs, null until built.
    MaterialGraph* GetFrontMaterialGraph() const { return m_frontMaterials; }
    MaterialGraph* GetBackMaterialGraph() const { return m_backMaterials; }
    void FreeMaterialGraphs();

protected:
    // For lists of records that extend the 3D point (the reducer's points);
    // takes over the caller's reference to the methods object.
    C3DPointList(CElementMethods* methods, CPointList* model) : CPointListOf(methods, model) {}

    MaterialGraph* m_frontMaterials = nullptr;
    MaterialGraph* m_backMaterials = nullptr;
    int m_materialGraphUses = 0;
};

class KELVANE_API C3DVectorList : public CPointListOf<C3DTVector<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DVectorList)
public:
    explicit C3DVectorList(CPointList* model = nullptr);
    static C3DVectorList* Create(C3DVectorList* model);

    // The value part for either selector bit; flags never count.
    unsigned int GetChecksum(unsigned int selector) const override;
    using CElementArray::GetChecksum;
    KELVANE_POINTLIST_ASSIGN(C3DVectorList)

    bool SwapCoordinates(unsigned int code);
    // Rotates the selected vectors by the matrix without its scale and
    // translation (not renormalised); false when that rotation is the
    // identity or the first index is past the end.
    bool MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                         int count);
    // Turns the selected vectors as normals of faces whose points the matrix
    // moves: by the inverse transpose of its linear part, each keeping its
    // length, so that they stay perpendicular to the moved faces. When that
    // part is a rotation with one scale on every axis (a mirror included)
    // this is MatrixTransform, which then runs. False as MatrixTransform.
    bool NormalTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                         int count);
};

}  // namespace kelvane
