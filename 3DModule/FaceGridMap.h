// The face grid of the closest-face search: a uniform 3D grid over the
// triangles of a C3DFaceList, each cell listing the faces that pass through
// it (among the cells of the face's bounding box; a crowded cell also has
// finer sub-cells of its own), with a per-triangle record of precomputed
// geometry (plane, corners, scaled edges, dominant axis), made when a search
// first reaches the triangle. GetClosestFace
// scans the grid in growing shells of cells around a point, filtering faces
// by their plane distance, their bounding sphere and the capsule around
// their longest edge before the exact triangle distance, and shrinks the
// range to scan with every closer face it finds; a long list of faces
// around one shared corner is read through an index of the directions they
// span from it, and the faces of a corner that more than a thousand faces
// share are kept in such an index alone, out of the cells (the slivers of a
// polygon's fan would each be listed in cells by the dozen). A search
// starts from the
// distance to the face the previous one found (samples often come in runs
// of nearby points), walks out from the point's own cell, and skips cells
// farther from the point than the best distance. The filters only ever drop
// faces that cannot be closer, so the distance found is the smallest over
// all faces whatever their order.
//
// A grid is a snapshot of the list and its points: nothing updates it. The
// list caches one (GetFaceGridMap), keyed by the face list, the point list
// and their change stamps; a search that must not share state with another
// thread builds a grid of its own (Build), whose records and face marks are
// its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CGeomInfo;

// The per-triangle record of the search. Corners are floats (they come
// from the point list) and the edges keep only the two in-plane components
// the distance reads, so that a record is a little over half a 'GFCH' slot.
struct GridFaceCache {
    float plane[4];       // unit normal and offset: n . p + w = 0
    // The centroid and the distance from it to the farthest corner: a
    // second lower bound, |p - centre| - radius, that rejects faces beside
    // the point which its plane distance alone lets through.
    double centre[3];
    double radius;
    // (p1 - p0), (p2 - p1), (p0 - p2), each divided by the signed normal
    // component of the dominant axis, so that inner sides count positive
    // whatever way the triangle turns; of each, the two components of the
    // plane that leaves out the dominant axis (y z, z x or x y).
    double edges[3][2];
    double area;           // half the length of (p1 - p0) x (p2 - p0)
    // The longest edge (its two corners) and the third corner's distance
    // from it: the triangle lies within that distance of the edge's line, a
    // third lower bound, the one that sorts out coplanar slivers (a fan
    // around one point) that the plane and the sphere let by.
    float capsule[7];
    float corners[3][3];  // p0, p1, p2
    // 1 x, 2 y, 3 z: the axis the normal leans on most; 0 for a degenerate
    // triangle, whose distance is that of its nearest edge.
    int32_t axis;
};

// Process-wide search counters (approximate diagnostics, reset by
// GeomCompare): faces taken from cells, exact triangle distances, point to
// segment distances. Each grid counts by itself and adds its counts here
// every 1,024 searches and when it goes, so that parallel searches do not
// fight over one cache line.
extern KELVANE_API std::atomic<uint32_t> getClosestFaceCellInspected;
extern KELVANE_API std::atomic<uint32_t> getClosestFaceDistanceCount;
extern KELVANE_API std::atomic<uint32_t> getPSDist;

class KELVANE_API C3DFaceGridMap : public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC

    static constexpr int kMaxCellsPerAxis = 100;

    // Sizes the grid from the context's source point list and face list
    // (the int is not used); Build fills it.
    C3DFaceGridMap(CGeomInfo const* context, int unused);
    ~C3DFaceGridMap() override;
    C3DFaceGridMap(C3DFaceGridMap const&) = delete;
    C3DFaceGridMap& operator=(C3DFaceGridMap const&) = delete;

    // Sizes the grid again and rebuilds it (a cached grid whose lists
    // changed keeps its identity and its references).
    void Rebuild(CGeomInfo const* context);
    // Fills the records and the cells from the context's source face list
    // (all triangles) and point list; faces flagged 0x1, and faces whose
    // corners are not three valid point indexes, stay out of the grid.
    // Throws a memory exception when the cells would list more than 2^31
    // faces.
    void Build(CGeomInfo const* context);

    // Whether the grid was built on these lists in their present state.
    bool IsBuiltOn(C3DFaceList const* faces, C3DPointList const* points) const;

    C3DTPoint<float> const& GetOrigin() const { return m_origin; }
    double GetCellSize(int axis) const { return m_cellSize[axis]; }
    C3DTBBox<float> const& GetBox() const { return m_box; }
    C3DTPoint<int> const& GetCellCounts() const { return m_counts; }
    // The whole cell range (0 to count - 1 on each axis).
    C3DTBBox<int> GetAllCells() const;
    // The faces listed in a cell, in face order; null and 0 for an empty
    // cell or one outside the grid. Faces around a corner shared by more
    // than a thousand faces are held in an index of their own, not in cells. The first call makes these lists (the
    // search reads slots): like a search, not from two threads at once.
    int const* GetCellFaces(int x, int y, int z, int& count) const;
    // A held face's record (made on first use, like a search: not from two
    // threads at once).
    GridFaceCache const& GetRecord(int face) const { return Record(m_slotOf[face]); }
    int GetFaceCount() const { return m_faceCount; }

    // Adds this grid's search counts to the process-wide counters.
    void FlushCounters();

    // A search may use a grid that the list caches only while no other
    // search does: true when the caller now has it to itself, until it calls
    // EndSearch.
    bool TakeForSearch() { return !m_searching.exchange(true, std::memory_order_acquire); }
    void EndSearch() { m_searching.store(false, std::memory_order_release); }

private:
    friend class C3DFaceList;

    void Size(CGeomInfo const* context);
    // The sub-cells of the crowded cells, once the cells are listed.
    void BuildSubCells();
    // The record of a slot, made if no search has made it yet. Records are
    // made kPreparedRun slots at a time, neighbours in space, so that they
    // are written in order rather than one scattered line at a time.
    static constexpr int kPreparedRun = 32;
    GridFaceCache const& Record(int slot) const {
        uint32_t const run = uint32_t(slot) / kPreparedRun;
        if (!(m_ready[run >> 5] & (1u << (run & 31))))
            Prepare(static_cast<int>(run));
        return m_records[slot];
    }
    // Makes the records and the plane filters of a run of slots.
    void Prepare(int run) const;
    // The index of a long list (see m_listIndexes): the shared corner, the
    // frame across the mean normal in which angles are measured, and the
    // buckets of the pseudo-angles of the faces' wedges.
    struct ListIndex {
        double centre[3];
        double across[2][3];  // unit length, at right angles
        double low;           // where bucket 0 starts
        double high;          // where the last bucket ends
        double scale;         // buckets per unit of pseudo-angle
        uint32_t buckets;
        // m_indexPool[first] on: buckets + 2 starts, relative to the end of
        // the starts; bucket b holds the entries from start b to start
        // b + 1 (slots, in list order), and the last range the wide entries,
        // those a search always reads.
        uint32_t first;
    };
    // The corner (its 3 floats) that three quarters of the faces of a list
    // or more have, null if none.
    float const* SharedCorner(int const* list, uint32_t count) const;
    // The frame of an index around centre (the corner's floats) and the
    // wedge of each face of the list in m_extents, as a pseudo-angle range
    // (the whole line for a face without a wedge to keep); false when the
    // faces have no common side to be seen from.
    bool MeasureWedges(int const* list, uint32_t count, float const* centre, ListIndex& index);
    // The buckets of the wedges in m_extents, added to m_indexPool; false
    // (nothing added) when the wedges are too wide for an index to help.
    bool BucketWedges(int const* list, uint32_t count, ListIndex& index);
    // Sets the faces of the held slots that share one corner with more than
    // kCornerFaces others apart in corner indexes (m_cornerSets); heldApart
    // marks them, they are listed in no cell.
    void BuildCornerSets(C3DFaceList const& faces, C3DPointList const& points, std::vector<uint32_t> const& valence,
                         std::vector<uint8_t>& heldApart);
    // The index of a list of at least kIndexedList faces, made when a search
    // first reads it (state 0); the state becomes 1 for a list an index would
    // not help, or 2 + the index's number.
    ListIndex const* IndexOf(uint32_t& state, int const* list, uint32_t count);
    // The cell index of an in-grid cell.
    uint64_t CellIndex(int x, int y, int z) const {
        return (static_cast<uint64_t>(x) * m_counts.y + y) * m_counts.z + z;
    }

    C3DTPoint<float> m_origin;
    double m_cellSize[3] = {1.0, 1.0, 1.0};
    C3DTBBox<float> m_box;
    C3DTPoint<int> m_counts;
    // Face marks of one search, all clear between searches, and the faces
    // marked, to clear them again.
    CBitArray m_marks;
    CXArray<int, int> m_marked;
    // Cells: the faces of cell i are m_cellSlots[m_cellStart[i]] up to
    // m_cellStart[i + 1], by slot, and the same as face indexes in face
    // order in m_cellFaces, made when GetCellFaces first asks. A dense
    // table: at most 10^6 cells.
    uint32_t* m_cellStart = nullptr;
    mutable int* m_cellFaces = nullptr;
    int* m_cellSlots = nullptr;
    // Cells listing more than 1,024 faces (but for those around one shared
    // corner, which their index serves) have sub-cells of their own,
    // m_subDivisions a side: m_subOf gives a cell's ordinal among them (-1
    // for the others), and the slots of sub-cell s of ordinal o are
    // m_subSlots[m_subStart[o * per cell + s]] up to the next start.
    int* m_subOf = nullptr;
    uint32_t* m_subStart = nullptr;
    int* m_subSlots = nullptr;
    int m_subDivisions[3] = {1, 1, 1};
    uint64_t m_subCellCount = 0;  // crowded cells x sub-cells a cell
    // Long lists of faces around one shared corner (a fan of slivers crosses
    // cells by the hundred) are indexed by the direction each face spans
    // from the corner, so that a search reads only the faces that can come
    // within its best distance (IndexOf). The states go by cell and by
    // sub-cell (made with the first long list).
    std::vector<uint32_t> m_cellIndexState;
    std::vector<uint32_t> m_subIndexState;
    std::vector<ListIndex> m_listIndexes;
    std::vector<uint32_t> m_indexPool;
    bool m_indexPoolSized = false;
    // The faces around a corner that more than kCornerFaces faces share (the
    // fan of a polygon's triangulation) are kept out of the cells, where
    // each long sliver would be listed in cells by the dozen, and read only
    // through one index of their wedges around the corner: slots
    // m_cornerSlots[first] to first + count, in slot order.
    struct CornerSet {
        ListIndex index;
        uint32_t first;
        uint32_t count;
    };
    std::vector<CornerSet> m_cornerSets;
    std::vector<int> m_cornerSlots;
    // The wedges of a list while its index is made.
    std::vector<double> m_extents;
    // Faces are held in slots ordered by the cell of their centroid, so
    // that a search reads records lying together whatever the face order:
    // the slot of each face and the face of each slot.
    int* m_slotOf = nullptr;
    int* m_faceOf = nullptr;
    // The corners of each slot (9 floats), copied at build; the records,
    // the plane filters and the marks go by slot too. Records and filters
    // are made when a search first reaches their face, so that a search
    // that stops early touches few of them: m_ready has a bit per run made.
    float* m_corners = nullptr;
    mutable GridFaceCache* m_records = nullptr;
    // The first filter of a search, read alone so that faces it rejects
    // cost no record: per face the record's plane and the largest distance
    // of a corner from it (kPlaneStride floats a face).
    mutable float* m_planes = nullptr;
    mutable uint32_t* m_ready = nullptr;
    int m_heldCount = 0;
    // Per cell, the first cell at or above it in its z column that lists a
    // face (the z count when none): a search skips runs of empty cells in
    // one step. Counts never pass 100, so a byte holds it.
    uint8_t* m_nextZ = nullptr;
    int m_faceCount = 0;
    // What the grid was built on.
    C3DFaceList const* m_builtFaces = nullptr;
    C3DPointList const* m_builtPoints = nullptr;
    unsigned int m_builtFaceStamp = 0;
    unsigned int m_builtPointStamp = 0;
    int m_builtPointCount = 0;
    // Search counts not yet added to the process-wide counters.
    uint64_t m_cellInspected = 0;
    uint64_t m_distanceCount = 0;
    uint64_t m_segmentCount = 0;
    unsigned int m_searchesSinceFlush = 0;
    // The slot of the face the last search found: searches of nearby points
    // start from its distance, which bounds the cells worth looking at.
    int m_lastSlot = -1;
    // Set while a comparison searches this grid (TakeForSearch).
    std::atomic<bool> m_searching{false};
};

// The cell range covering a box, clamped to another range when one is given
// (an empty intersection leaves the single cell of the clamped minimum).
KELVANE_API void MakeBoxI(C3DTBBox<int>& output, C3DFaceGridMap const& grid, C3DTBBox<float> const& box,
                          C3DTBBox<int> const* clamp = nullptr);
// The same for the cube of half-side radius around a point.
KELVANE_API void MakeBoxI(C3DTBBox<int>& output, C3DFaceGridMap const& grid, C3DTPoint<float> const& centre,
                          float radius, C3DTBBox<int> const* clamp);

// The corner indexes of a face the grid holds: not flagged 0x1, three
// corners, each a valid index of the pointCount points.
KELVANE_API bool GetGridTriangle(C3DFaceList const& list, unsigned int face, int pointCount, int const*& corners);

// Distance from a point to the cached triangle. planeDistance (the point's
// distance to the plane, as the search filters with it) is not needed: the
// plane distance is taken again in double from the first corner, which the
// offset's float rounding would blur far from the origin.
KELVANE_API double GetDistanceToTriangle(CGeomInfo const* context, GridFaceCache const& record, int face,
                                         C3DTPoint<double> const& point, double planeDistance);

}  // namespace kelvane
