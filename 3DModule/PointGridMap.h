// Point grids and the maps built on them: C3DPointGridMap (integer cell ->
// the point or face indexes in it), WeldProximityMap (a grid plus the reused
// neighbour array of the weld's 27-cell queries) and C3DPointSymetryMap
// (point -> its mirror point). The point list builds them (3DPointList.h);
// the point classification flags and the point-material graphs live there too.
#pragma once

#include <cstdint>

#include "3DModule/3DEdge.h"
#include "3DModule/3DPoint.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DTools.h"  // _AXIS_INFO: the mirror axis (1 y, 2 z, else x)
#include "3DModule/SimpleCollection.h"
#include "CommonClass/IntMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CFaceList;
template <class T>
class CScratchBlock;

// Uniform grid over a point set. A cell index is, per axis, the truncation
// toward zero of (p - origin) / cell: the cell around the origin is twice as
// wide as the others (callers size cells to half the distance they want).
class KELVANE_API C3DPointGridMap : public CAssociationMap<C3DTPoint<int>, int, unsigned int> {
public:
    KELVANE_DECLARE_XALLOC

    using Base = CAssociationMap<C3DTPoint<int>, int, unsigned int>;
    using Base::Lookup;

    // Origin 0, cells of 1.
    C3DPointGridMap() = default;
    // Each cell measures half the given size; a y or z size of 0 takes the x
    // cell, and a cell that still ends up 0 becomes 1.
    C3DPointGridMap(C3DTPoint<float> const& origin, double sizeX, double sizeY, double sizeZ);
    virtual ~C3DPointGridMap() = default;

    // The cell of a point; false (cell untouched) when a coordinate is not a
    // number or the cell index does not fit an int: such a point has no cell.
    bool GetCell(C3DTPoint<float> const& point, C3DTPoint<int>& cell) const;
    // The indexes in the point's cell; null and 0 when the cell is empty or
    // the point has no cell.
    int* Lookup(C3DTPoint<float> const& point, int& count) const;

    // The smallest box extent above 1e-6 times the ratio, at least 1e-6.
    static double GetAbsoluteDistance(double ratio, C3DTBBox<float> const& box);
    // GetAbsoluteDistance times the diagonal factor 2 * sqrt(3).
    static double GetMaxDistance(double ratio, C3DTBBox<float> const& box);
    // The cell size of an axis (0, 1, 2) times 2 * sqrt(3).
    double GetMaxDistance(unsigned char axis) const;

    C3DTPoint<float> const& GetOrigin() const { return m_origin; }
    double GetCellSize(unsigned char axis) const { return m_cell[axis < 3 ? axis : 0]; }

protected:
    C3DTPoint<float> m_origin;
    double m_cell[3] = {1.0, 1.0, 1.0};
};

// The cells of a weld map as flat arrays: every point's cell, each cell's
// points in increasing index order, and each cell's non-empty neighbour
// cells (of the 26 around it) in increasing (x, y, z) order. The weld walks
// these lists instead of looking its 27 cells up in a table for every seed.
// Built by C3DPointList::InitWeldMap; a point without a cell (a coordinate
// not a number, or a cell index of 2^62 or more either way) is in no list.
// The indexes are 64-bit, unlike the grid map's keys: with the origin at the
// box centre, one point far from the rest would otherwise push every cell
// beyond the int range.
struct KELVANE_API WeldCellIndex {
    KELVANE_DECLARE_XALLOC

    struct Cell {
        int64_t x, y, z;
    };
    // Cells of 32 bits a coordinate, for a box that keeps every index well
    // inside the int range (the common case): half the size, which the
    // numbering of millions of points feels.
    struct NarrowCell {
        int32_t x, y, z;
    };

    WeldCellIndex() = default;
    ~WeldCellIndex();
    WeldCellIndex(WeldCellIndex const&) = delete;
    WeldCellIndex& operator=(WeldCellIndex const&) = delete;

    // How the cells are numbered: through a hash table (in order of first
    // point) or by sorting the points on packed cell keys (in (x, y, z)
    // order). The table is faster while the points' cells come back soon in
    // list order (a mesh's own order); sorting scales with the point count
    // when they are scattered and the table outgrows the caches.
    enum class Numbering { kChosen, kByHash, kBySort };

    // Groups the points of the list under their cells of the grid. `box`,
    // when given, holds every point with a cell (the box the grid is
    // centred on): when it keeps every index well inside the int range the
    // cells are numbered in 32 bits, which is faster. Sorting needs the box
    // and cells of the box that pack into 64 bits; otherwise, or when a
    // point's cell lies outside the box's, the table serves. `numbering`
    // other than kChosen is for tests comparing the two ways.
    void Build(C3DPointList const& points, C3DPointGridMap const& grid, C3DTBBox<float> const* box = nullptr,
               Numbering numbering = Numbering::kChosen);

    // From this many points a sorted build hands the points their cell
    // numbers by runs of the sort (in the caches) rather than one by one
    // across the list: past the last-level cache that costs less than the
    // extra pass it takes. Tests lower it to try the way on small lists.
    static int& NumberByRunsFrom();

    int GetPointCount() const { return m_pointCount; }
    int GetCellCount() const { return m_cellCount; }
    // How many points have a cell.
    int GetPointsInCells() const { return m_starts ? m_starts[m_cellCount] : 0; }
    // The cell number of a point; -1 when it has none (or is not a point of
    // the indexed list).
    int CellOf(int point) const {
        return point >= 0 && point < m_pointCount ? m_cellOf[point] : -1;
    }
    Cell GetCell(int cell) const {
        if (!m_narrowCells)
            return m_cells[cell];
        NarrowCell const& c = m_narrowCells[cell];
        return Cell{c.x, c.y, c.z};
    }
    int const* GetPoints(int cell, int& count) const {
        count = m_starts[cell + 1] - m_starts[cell];
        return m_items + m_starts[cell];
    }
    int const* GetNeighbourCells(int cell, int& count) const {
        count = static_cast<int>(m_neighbourStarts[cell + 1] - m_neighbourStarts[cell]);
        return m_neighbours + m_neighbourStarts[cell];
    }
    // Calls visit(q) for every point q of the 27 cells around the point's
    // cell except the point itself: its own cell first, then the others.
    template <class VISIT>
    void ForEachNeighbour(int point, VISIT&& visit) const {
        int const cell = CellOf(point);
        if (cell < 0)
            return;
        int count = 0;
        int const* items = GetPoints(cell, count);
        for (int k = 0; k < count; ++k)
            if (items[k] != point)
                visit(items[k]);
        int cellCount = 0;
        int const* around = GetNeighbourCells(cell, cellCount);
        for (int j = 0; j < cellCount; ++j) {
            items = GetPoints(around[j], count);
            for (int k = 0; k < count; ++k) visit(items[k]);
        }
    }

private:
    void Release();
    // Build in cells of one width; the cells end in the member of theirs.
    template <class CELL>
    void BuildWith(C3DPointList const& points, C3DPointGridMap const& grid);
    // The same by sorting the points on packed cell keys; false (nothing
    // built) when the box's cells do not pack into 63 bits, a key's low bits
    // and a point index do not pack into 64 beside at most 16 top bits, or a
    // point's cell lies outside the box's.
    template <class CELL>
    bool BuildSorted(C3DPointList const& points, C3DPointGridMap const& grid, C3DTBBox<float> const& box);
    // The neighbour lists of the pairs (first, second, ordered by first then
    // second), then every block stored.
    template <class CELL>
    void Store(int pointCount, int cellCount, CScratchBlock<int>& cellOf, CScratchBlock<CELL>& cells,
               CScratchBlock<int>& starts, CScratchBlock<int>& items, CScratchBlock<int> const& pairs,
               size_t pairCount);
    void StoreCells(Cell* cells) { m_cells = cells; }
    void StoreCells(NarrowCell* cells) { m_narrowCells = cells; }

    int m_pointCount = 0;
    int m_cellCount = 0;
    int* m_cellOf = nullptr;               // per point
    Cell* m_cells = nullptr;               // per cell; by (x, y, z) when sorted, else by first point
    NarrowCell* m_narrowCells = nullptr;   // the same in 32 bits, when built so (m_cells then null)
    int* m_starts = nullptr;               // cell count + 1 entries into m_items
    int* m_items = nullptr;                // the points of each cell in turn
    int64_t* m_neighbourStarts = nullptr;  // cell count + 1 entries into m_neighbours
    int* m_neighbours = nullptr;           // the neighbour cells of each cell in turn
    // The sizes of the blocks above, in that order (cells of either width in
    // one): they go back to the thread's scratch cache.
    size_t m_capacity[6] = {};
};

// A weld handle: the grid of a point list and the neighbour array that every
// Get3DProximityPoints query on it reuses. Made by C3DPointList::InitWeldMap,
// destroyed by C3DPointList::DeleteWeldMap. The grid made by InitWeldMap
// carries the origin and cell sizes only; its cells are held in the flat
// cell index, in the same order (points of a cell by increasing index).
struct KELVANE_API WeldProximityMap {
    KELVANE_DECLARE_XALLOC

    WeldProximityMap() = default;
    ~WeldProximityMap();
    WeldProximityMap(WeldProximityMap const&) = delete;
    WeldProximityMap& operator=(WeldProximityMap const&) = delete;

    CXArray<int, int> neighbours;
    C3DPointGridMap* grid = nullptr;
    C3DPointGridMap* secondGrid = nullptr;  // unused here; freed with the map when set
    WeldCellIndex* cellIndex = nullptr;     // null: the cells are the grid's
};

// Point index -> index of its mirror point, both directions of every pair
// stored; a point on the mirror plane may map to itself. Reference counted.
class KELVANE_API C3DPointSymetryMap : public CIntMap, public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC

    // 0 when an end has no mirror or the mirrored edge is not an edge of the
    // list; 2 when the mirror is the edge itself; else 1 with the mirror
    // sorted (smaller end first), or, with ordered, as (mirror of first,
    // mirror of second).
    int GetSymetricEdge(CFaceList const* faces, C3DEdge const& edge, C3DEdge& mirror, bool ordered) const;
};

// The unit normal of every face, by face index, for the point marks that
// compare the faces around each point. C3DPointList::Set3DCornerPointsStatus
// and InitShareCoplanarFacesFlag compute their own; a caller making both
// marks on the same faces and points computes them once and passes them here.
using CFaceNormalArray = CXArray<C3DTVector<float>, C3DTVector<float> const&>;
KELVANE_API void ComputeFaceNormals(CFaceList& faces, C3DPointList& points, CFaceNormalArray& normals);
// The same into a caller's block of faces.GetSize() vectors (raw memory will do).
KELVANE_API void ComputeFaceNormals(CFaceList& faces, C3DPointList& points, C3DTVector<float>* normals);
// As points.Set3DCornerPointsStatus(&faces, angle), with the faces' normals
// (normalCount of them; another count than the faces' has them recomputed).
KELVANE_API int Mark3DCornerPoints(C3DPointList& points, CFaceList& faces, double angle,
                                   C3DTVector<float> const* normals, int normalCount);
inline int Mark3DCornerPoints(C3DPointList& points, CFaceList& faces, double angle, CFaceNormalArray const& normals) {
    return Mark3DCornerPoints(points, faces, angle, normals.GetData(), normals.GetSize());
}
// As points.InitShareCoplanarFacesFlag over the faces, with the faces' normals (as above).
KELVANE_API void MarkCoplanarAroundPoints(C3DPointList& points, CFaceList& faces, double angle,
                                          C3DTVector<float> const* normals, int normalCount);
inline void MarkCoplanarAroundPoints(C3DPointList& points, CFaceList& faces, double angle,
                                     CFaceNormalArray const& normals) {
    MarkCoplanarAroundPoints(points, faces, angle, normals.GetData(), normals.GetSize());
}

}  // namespace kelvane
