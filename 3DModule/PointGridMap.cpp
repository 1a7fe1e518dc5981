// Point grids, weld and symmetry maps, and the point classification flags of
// the 3D point list (borders, corners, flat areas, material seams).
#include "3DModule/PointGridMap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "CommonClass/Hash.h"

namespace kelvane {

namespace {

constexpr double kTwoSqrt3 = 2.0 * 1.7320508075688772;
constexpr double kMinExtent = 1e-6;
constexpr unsigned int kNoMaterial = 0xFFFFFFFFu;

// A cell index from one axis' offset; false for a non-number or an index
// that does not fit an int (converting those would be undefined).
bool CellIndex(float offset, double cell, int& index) {
    double const q = double(offset) / cell;
    if (!(std::fabs(q) < 2147483647.0))
        return false;
    index = static_cast<int>(q);
    return true;
}

// Box of every point; false when the list has no point or the box is not
// ordered on some axis (the box is then reset to zeros).
bool OrderedBox(C3DPointList const& points, C3DTBBox<float>& box) {
    box.Reset();
    if (points.GetCount() == 0)
        return false;
    points.GetBoundingBox(box, 0, true);
    if (!box.IsValid() || !(box.minimum.x <= box.maximum.x) || !(box.minimum.y <= box.maximum.y) ||
        !(box.minimum.z <= box.maximum.z)) {
        box.Reset();
        return false;
    }
    return true;
}

float Coordinate(C3DTPoint<float> const& p, unsigned int axis) { return axis == 1 ? p.y : axis == 2 ? p.z : p.x; }
void SetCoordinate(C3DTPoint<float>& p, unsigned int axis, float v) { (axis == 1 ? p.y : axis == 2 ? p.z : p.x) = v; }

// Whether a point is selected by a bit filter: every point for no bits, else
// those holding some of the bits (with) or none of them.
bool IsSelected(uint32_t flags, unsigned int bits, bool with) {
    return bits == 0 || ((flags & bits) != 0) == with;
}

// Unit normal of face f (the Newell normal through a face view).
C3DTVector<float> FaceNormal(CFaceList& faces, CFace& view, CGeomInfo const* context, int f) {
    C3DTVector<float> n;
    faces.GetFace(static_cast<unsigned int>(f), view);
    static_cast<C3DFace&>(view).GetNormal(context, n, true);
    return n;
}

double Dot(C3DTVector<float> const& a, C3DTVector<float> const& b) {
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}

}  // namespace

// ---- WeldCellIndex ------------------------------------------------------------------

// Cell -> its points, as flat arrays: cell c holds items[starts[c]] up to
// items[starts[c + 1]], in increasing point index. Cells are found through
// an open-addressing table (linear probing, power-of-two size, at most half
// full) whose entries carry the cell's coordinates, so that a lookup reads
// one cache line.
struct WeldCellIndex {
    KELVANE_DECLARE_XALLOC

    struct Entry {
        int x, y, z;
        int cell;  // -1: empty
    };

    CXArray<Entry, Entry const&> table;
    CXArray<int, int> starts;          // cell count + 1 entries
    CXArray<int, int> items;
    CXArray<uint64_t, uint64_t> used;  // one bit per hash value
    CXArray<int, int> cellOf;          // every point's cell, -1 for none
    unsigned int mask = 0;
    unsigned int usedMask = 0;
    int cellCount = 0;

    // Blocks of 4 x 4 x 4 cells hash to runs of 64 slots, each cell to its
    // place in the run: a point's 27 neighbour cells then fall in a few
    // cache lines instead of 27 scattered ones.
    static uint32_t Hash(int x, int y, int z) {
        uint32_t h = uint32_t(x >> 2) * 0x9E3779B1u ^ uint32_t(y >> 2) * 0x85EBCA77u ^ uint32_t(z >> 2) * 0xC2B2AE3Du;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return (h << 6) | uint32_t((x & 3) << 4 | (y & 3) << 2 | (z & 3));
    }
    // The slot holding the cell, or the empty slot where it would go.
    unsigned int Probe(int x, int y, int z) const {
        Entry const* entry = table.GetData();
        for (unsigned int i = Hash(x, y, z) & mask;; i = (i + 1) & mask) {
            Entry const& e = entry[i];
            if (e.cell < 0 || (e.x == x && e.y == y && e.z == z))
                return i;
        }
    }
    // Most of a weld's lookups ask for empty cells: a bit per hash value,
    // small enough to stay in cache, answers those without touching the
    // table (a block's 64 cells share one word).
    int Find(int x, int y, int z) const {
        uint32_t const h = Hash(x, y, z) & usedMask;
        if (!(used.GetData()[h >> 6] >> (h & 63) & 1))
            return -1;
        return table.GetData()[Probe(x, y, z)].cell;
    }
    void MarkUsed(int x, int y, int z) {
        uint32_t const h = Hash(x, y, z) & usedMask;
        used.GetData()[h >> 6] |= uint64_t(1) << (h & 63);
    }
    void Resize(unsigned int size) {
        CXArray<Entry, Entry const&> old;
        old.Copy(table);
        table.SetSize(static_cast<int>(size), -1);
        std::fill(table.GetData(), table.GetData() + size, Entry{0, 0, 0, -1});
        // 16 bits per table slot: few false positives on empty cells.
        uint64_t const bits = std::min<uint64_t>(uint64_t(size) * 16, uint64_t(1) << 32);
        used.SetSize(static_cast<int>(bits / 64), -1);
        std::fill(used.GetData(), used.GetData() + bits / 64, 0);
        mask = size - 1;
        usedMask = static_cast<unsigned int>(bits - 1);
        for (int k = 0; k < old.GetSize(); ++k) {
            Entry const& e = old[k];
            if (e.cell >= 0) {
                table.GetData()[Probe(e.x, e.y, e.z)] = e;
                MarkUsed(e.x, e.y, e.z);
            }
        }
    }
    // The cell's number, added when new.
    int Insert(int x, int y, int z) {
        unsigned int const i = Probe(x, y, z);
        Entry& e = table.GetData()[i];
        if (e.cell >= 0)
            return e.cell;
        e = Entry{x, y, z, cellCount++};
        MarkUsed(x, y, z);
        if (unsigned(cellCount) * 2 > mask)
            Resize((mask + 1) * 2);
        return cellCount - 1;
    }

    // Groups the points that have a cell by cell.
    void Build(C3DPointList const& points, C3DPointGridMap const& grid) {
        int const n = points.GetCount();
        unsigned int size = 64;
        while (size < unsigned(n / 2) && size < 0x40000000u) size *= 2;
        Resize(size);
        cellOf.SetSize(n, -1);
        // The table is far larger than the cache and a point's slot is
        // random: the cells of the next points are worked out ahead and
        // their slots prefetched, so the misses overlap.
        constexpr int kAhead = 16;
        struct Pending {
            C3DTPoint<int> cell;
            bool valid;
        } ring[kAhead];
        for (int i = 0; i < n + kAhead; ++i) {
            // Insert the point due first: its ring slot takes point i next.
            if (i >= kAhead) {
                Pending const& due = ring[(i - kAhead) % kAhead];
                cellOf[i - kAhead] = due.valid ? Insert(due.cell.x, due.cell.y, due.cell.z) : -1;
            }
            if (i < n) {
                Pending& next = ring[i % kAhead];
                next.valid = grid.GetCell(points[i], next.cell);
                if (next.valid) {
                    uint32_t const h = Hash(next.cell.x, next.cell.y, next.cell.z);
                    __builtin_prefetch(table.GetData() + (h & mask));
                    __builtin_prefetch(used.GetData() + ((h & usedMask) >> 6));
                }
            }
        }
        starts.SetSize(cellCount + 1, -1);
        int* start = starts.GetData();
        std::fill(start, start + cellCount + 1, 0);
        for (int i = 0; i < n; ++i)
            if (cellOf[i] >= 0)
                ++start[cellOf[i] + 1];
        for (int c = 0; c < cellCount; ++c) start[c + 1] += start[c];
        items.SetSize(start[cellCount], -1);
        // Filling in point order keeps each cell's points sorted.
        CXArray<int, int> cursor;
        cursor.SetSize(cellCount, -1);
        std::copy(start, start + cellCount, cursor.GetData());
        for (int i = 0; i < n; ++i)
            if (cellOf[i] >= 0)
                items[cursor[cellOf[i]]++] = i;
    }
};

// ---- C3DPointGridMap ----------------------------------------------------------------

C3DPointGridMap::C3DPointGridMap(C3DTPoint<float> const& origin, double sizeX, double sizeY, double sizeZ)
    : m_origin(origin) {
    m_cell[0] = sizeX * 0.5;
    m_cell[1] = sizeY == 0.0 ? m_cell[0] : sizeY * 0.5;
    m_cell[2] = sizeZ == 0.0 ? m_cell[0] : sizeZ * 0.5;
    for (double& c : m_cell)
        if (c == 0.0)
            c = 1.0;
}

bool C3DPointGridMap::GetCell(C3DTPoint<float> const& point, C3DTPoint<int>& cell) const {
    int x, y, z;
    if (!CellIndex(point.x - m_origin.x, m_cell[0], x) || !CellIndex(point.y - m_origin.y, m_cell[1], y) ||
        !CellIndex(point.z - m_origin.z, m_cell[2], z))
        return false;
    cell.x = x;
    cell.y = y;
    cell.z = z;
    return true;
}

int* C3DPointGridMap::Lookup(C3DTPoint<float> const& point, int& count) const {
    count = 0;
    C3DTPoint<int> cell;
    return GetCell(point, cell) ? Base::Lookup(cell, count) : nullptr;
}

double C3DPointGridMap::GetAbsoluteDistance(double ratio, C3DTBBox<float> const& box) {
    float dx = box.maximum.x - box.minimum.x;
    float dy = box.maximum.y - box.minimum.y;
    float dz = box.maximum.z - box.minimum.z;
    if (dx < 0 || dy < 0 || dz < 0)
        dx = dy = dz = 0;
    double d = dx;
    if (dy > kMinExtent)
        d = std::min(d, double(dy));
    if (dz > kMinExtent)
        d = std::min(d, double(dz));
    return std::max(d * ratio, kMinExtent);
}

double C3DPointGridMap::GetMaxDistance(double ratio, C3DTBBox<float> const& box) {
    return GetAbsoluteDistance(ratio, box) * kTwoSqrt3;
}

double C3DPointGridMap::GetMaxDistance(unsigned char axis) const { return GetCellSize(axis) * kTwoSqrt3; }

// ---- WeldProximityMap ---------------------------------------------------------------

WeldProximityMap::~WeldProximityMap() {
    delete grid;
    delete secondGrid;
    delete cellIndex;
}

// ---- C3DPointSymetryMap -------------------------------------------------------------

int C3DPointSymetryMap::GetSymetricEdge(CFaceList const* faces, C3DEdge const& edge, C3DEdge& mirror,
                                        bool ordered) const {
    int a = 0, b = 0;
    if (!Find(edge.first, a) || !Find(edge.second, b))
        return 0;
    C3DEdge const sorted(a, b);
    if (!faces || !faces->DoesEdgeExists(sorted, -1))
        return 0;
    if (sorted == edge)
        return 2;
    mirror = sorted;
    if (ordered) {
        mirror.first = a;
        mirror.second = b;
    }
    return 1;
}

// ---- grids of the point list --------------------------------------------------------

namespace {

// The empty grid GetGridCoordMap fills: origin at the box centre (moved by a
// quarter of the distance with shift), cells of half the distance.
C3DPointGridMap* NewPointGrid(C3DPointList const& points, double distance, bool absolute, bool shift) {
    C3DTBBox<float> box;
    bool const ordered = OrderedBox(points, box);
    C3DTPoint<float> origin = ordered ? box.GetCenter() : C3DTPoint<float>();
    if (distance != 0.0) {
        if (!absolute)
            distance = C3DPointGridMap::GetAbsoluteDistance(distance, box);
    } else if (ordered) {
        double const dx = double(box.maximum.x - box.minimum.x), dy = double(box.maximum.y - box.minimum.y),
                     dz = double(box.maximum.z - box.minimum.z);
        distance = std::sqrt(dx * dx + dy * dy + dz * dz) * 1.5 / 2147483647.0;
    }
    if (shift) {
        float const q = float(distance * 0.25);
        origin.x += q;
        origin.y += q;
        origin.z += q;
    }
    return new C3DPointGridMap(origin, distance, 0.0, 0.0);
}

}  // namespace

C3DPointGridMap* C3DPointList::GetGridCoordMap(double distance, bool absolute, bool shift) const {
    int const n = GetCount();
    if (n == 0)
        return nullptr;
    C3DPointGridMap* grid = NewPointGrid(*this, distance, absolute, shift);
    CAssociationCollector<C3DTPoint<int>, int, unsigned int> collector(n, -2);
    C3DTPoint<int> cell;
    for (int i = 0; i < n; ++i)
        if (grid->GetCell((*this)[i], cell))
            collector.Add(cell, i);
    grid->Convert(collector);
    return grid;
}

C3DPointGridMap* C3DPointList::InitGridCoordMap(double distance, bool absolute) const {
    return GetGridCoordMap(distance, absolute, false);
}

WeldProximityMap* C3DPointList::InitWeldMap(double distance, bool absolute) const {
    if (GetCount() == 0)
        return nullptr;
    auto* map = new WeldProximityMap;
    map->grid = NewPointGrid(*this, distance, absolute, false);
    map->cellIndex = new WeldCellIndex;
    map->cellIndex->Build(*this, *map->grid);
    return map;
}

void C3DPointList::DeleteWeldMap(WeldProximityMap* map) const { delete map; }

int* C3DPointList::Get3DProximityPoints(int point, WeldProximityMap* map, int& count) const {
    count = 0;
    if (!map || !map->grid)
        return nullptr;
    C3DPointGridMap const& grid = *map->grid;
    CXArray<int, int>& out = map->neighbours;
    if (out.GetSize() < 512)
        out.SetSize(512, -1);
    C3DTPoint<int> centre;
    if (!grid.GetCell((*this)[point], centre))
        return nullptr;
    int* data = out.GetData();
    int capacity = out.GetSize();
    C3DTPoint<int> cell;
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dz = -1; dz <= 1; ++dz) {
                int64_t const x = int64_t(centre.x) + dx, y = int64_t(centre.y) + dy, z = int64_t(centre.z) + dz;
                if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX || z < INT32_MIN ||
                    z > INT32_MAX)
                    continue;  // beyond the grid's index range: no such cell
                cell.x = int(x);
                cell.y = int(y);
                cell.z = int(z);
                int inCell = 0;
                int const* items = nullptr;
                if (WeldCellIndex const* index = map->cellIndex) {
                    // The point's own cell is known without a lookup.
                    int const c = (dx | dy | dz) == 0 ? index->cellOf[point] : index->Find(cell.x, cell.y, cell.z);
                    if (c < 0)
                        continue;
                    int const* start = index->starts.GetData() + c;
                    items = index->items.GetData() + start[0];
                    inCell = start[1] - start[0];
                } else {
                    items = grid.Base::Lookup(cell, inCell);
                }
                for (int k = 0; k < inCell; ++k) {
                    if (items[k] == point)
                        continue;
                    if (count == capacity) {
                        capacity *= 2;
                        out.SetSize(capacity, -1);
                        data = out.GetData();
                    }
                    data[count++] = items[k];
                }
            }
        }
    }
    return count ? data : nullptr;
}

C3DPointGridMap* C3DPointList::InitSlicerMap(bool fill, unsigned int cellsX, unsigned int cellsY,
                                             unsigned int cellsZ, unsigned int bits, bool with) const {
    int const n = GetCount();
    if (n == 0)
        return nullptr;
    C3DTBBox<float> box;
    GetBoundingBox(box, bits, with);
    // A count of 0 cells would divide by zero: it means one cell.
    auto size = [](float extent, unsigned int cells) { return double(extent) * 2.01 / double(cells ? cells : 1); };
    auto* grid = new C3DPointGridMap(box.minimum, size(box.maximum.x - box.minimum.x, cellsX),
                                     size(box.maximum.y - box.minimum.y, cellsY),
                                     size(box.maximum.z - box.minimum.z, cellsZ));
    if (fill) {
        CAssociationCollector<C3DTPoint<int>, int, unsigned int> collector(n, -2);
        C3DTPoint<int> cell;
        for (int i = 0; i < n; ++i) {
            C3DTPoint<float> const& p = (*this)[i];
            if (IsSelected(p.m_flags, bits, with) && grid->GetCell(p, cell))
                collector.Add(cell, i);
        }
        grid->Convert(collector);
    }
    return grid;
}

C3DPointSymetryMap* C3DPointList::InitSymetryMap(_AXIS_INFO axisInfo, double tolerance) const {
    int const n = GetCount();
    if (n == 0)
        return nullptr;
    unsigned int const axis = (axisInfo == kAxisY || axisInfo == kAxisZ) ? axisInfo : 0u;
    C3DTBBox<float> box;
    OrderedBox(*this, box);
    C3DTPoint<float> const c = box.GetCenter();
    auto* map = new C3DPointSymetryMap;
    float const extent = Coordinate(box.maximum, axis) - Coordinate(box.minimum, axis);
    if (!(extent >= 1e-15))
        return map;
    double const g = double(extent / 20.0f);
    C3DPointGridMap* grid = GetGridCoordMap(g, true, false);
    double const cellSize = grid->GetCellSize(static_cast<unsigned char>(axis));
    int midCell = 0;
    CellIndex(Coordinate(c, axis) - Coordinate(grid->GetOrigin(), axis), cellSize, midCell);
    map->InitHashTable(static_cast<unsigned int>(n / 6));
    double const radius = g * tolerance;
    float const cAxis = Coordinate(c, axis);
    C3DTPoint<int> cell;
    for (int i = 0; i < n; ++i) {
        if (map->IsFound(i))
            continue;
        C3DTPoint<float> const& p = (*this)[i];
        C3DTPoint<float> m = p;
        SetCoordinate(m, axis, 2.0f * cAxis - Coordinate(p, axis));
        if (!grid->GetCell(m, cell))
            continue;
        int count = 0;
        int const* candidates = grid->Base::Lookup(cell, count);
        bool const onMidCell = (axis == 1 ? cell.y : axis == 2 ? cell.z : cell.x) == midCell;
        float const side = cAxis - Coordinate(p, axis);
        int best = -1;
        double bestDistance = 0.0;
        for (int k = 0; k < count; ++k) {
            C3DTPoint<float> const& q = (*this)[candidates[k]];
            if (onMidCell && (cAxis - Coordinate(q, axis)) * side > 1e-6f)
                continue;  // same side of the plane as p
            double const dx = m.x - q.x, dy = m.y - q.y, dz = m.z - q.z;
            double const d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d <= radius && (best < 0 || d < bestDistance)) {
                best = candidates[k];
                bestDistance = d;
                if (d == 0.0)
                    break;
            }
        }
        if (best >= 0 && !map->IsFound(best)) {
            map->Insert(i, best);
            map->Insert(best, i);
        }
    }
    delete grid;
    return map;
}

// ---- point-material graphs -----------------------------------------------------------

namespace {

// Point -> the distinct materials of the faces around it, for the points
// touching at least two. Front materials come from the property record,
// back ones from the 'BKMT' chunk; a missing record counts as no material.
void CreatePointMaterialGraph(CFaceList const& faces, int pointCount, bool back,
                              C3DPointList::MaterialGraph& graph) {
    if (faces.GetSize() == 0)
        return;
    CElementArray const* backRecords = back ? faces.GetDataChunks().GetData(kChunkBackMaterial) : nullptr;
    auto materialOf = [&](int f) -> unsigned int {
        if (back) {
            if (!backRecords || f >= backRecords->GetCount())
                return kNoMaterial;
            return *reinterpret_cast<unsigned int const*>(backRecords->GetElement(f));
        }
        CElementArray const* main = faces.GetDataChunks().GetMainChunk();
        if (!main || main->GetSizeOfElement() < 8)
            return kNoMaterial;
        return faces.GetFaceProperties(static_cast<unsigned int>(f))[1];
    };
    CAssociationCollector<int, unsigned int, unsigned short> collector;
    CHashTable<unsigned int> seen;
    for (int p = 0; p < pointCount; ++p) {
        int count = 0;
        int const* around = faces.GetFacesConnectedToPoint(p, count);
        unsigned int first = kNoMaterial;
        bool mixed = false;
        for (int k = 0; k < count; ++k) {
            if (!faces.IsFaceActive(static_cast<unsigned int>(around[k])))
                continue;
            unsigned int const m = materialOf(around[k]);
            if (mixed) {
                seen.Insert(m);
            } else if (first == kNoMaterial) {
                first = m;
            } else if (m != first) {
                seen.Insert(first);
                seen.Insert(m);
                mixed = true;
            }
        }
        if (seen.GetCount() == 0)
            continue;
        unsigned int pos = seen.GetFirstPos();
        unsigned int m = 0;
        while (pos != kHashNoPosition) {
            seen.GetNext(pos, m);
            collector.Add(p, m);
        }
        seen.Clear();
    }
    graph.Convert(collector);
}

}  // namespace

int C3DPointList::InitPointMaterialGraph(CGeomInfo const* context) {
    UpdateList(context);
    CFaceList* faces = context ? context->GetSrcFaceList() : nullptr;
    if ((m_materialGraphUses == 0 || !m_frontMaterials) && faces) {
        faces->InitPointToFaceGraph(context);
        if (!m_frontMaterials)
            m_frontMaterials = new MaterialGraph;
        CreatePointMaterialGraph(*faces, GetCount(), false, *m_frontMaterials);
        if (faces->GetDataChunks().HasDataChunk(kChunkBackMaterial)) {
            if (!m_backMaterials)
                m_backMaterials = new MaterialGraph;
            CreatePointMaterialGraph(*faces, GetCount(), true, *m_backMaterials);
        }
        faces->DeletePointToFaceGraph();
    }
    return ++m_materialGraphUses;
}

void C3DPointList::DeletePointMaterialGraph() {
    if (m_materialGraphUses == 0)
        return;
    if (--m_materialGraphUses == 0)
        FreeMaterialGraphs();
}

int C3DPointList::GetNumberOfMaterialsConnectedToPoint(int point) const {
    if (!m_frontMaterials)
        return 0;
    int count = 0;
    return m_frontMaterials->Lookup(point, count) ? count : 1;
}

unsigned int* C3DPointList::GetMaterialsConnectedToPoint(int point, int& count) const {
    count = 0;
    return m_frontMaterials ? m_frontMaterials->Lookup(point, count) : nullptr;
}

// ---- classification flags ------------------------------------------------------------

bool C3DPointList::InitShareSeveralMaterialsFlag() {
    if (!m_frontMaterials)
        return false;
    bool any = false;
    int const n = GetCount();
    for (int i = 0; i < n; ++i) {
        uint32_t& flags = (*this)[i].m_flags;
        if (m_frontMaterials->GetKeys().IsFound(i)) {
            flags |= kPointSeveralMaterials;
            any = true;
        } else {
            flags &= ~uint32_t(kPointSeveralMaterials);
        }
    }
    if (m_backMaterials) {
        for (int i = 0; i < n; ++i) {
            if (m_backMaterials->GetKeys().IsFound(i)) {
                (*this)[i].m_flags |= kPointSeveralMaterials;
                any = true;
            }
        }
    }
    return any;
}

void C3DPointList::InitShareCoplanarFacesFlag(CGeomInfo const* context, double angle) {
    CFaceList* faces = context ? context->GetSrcFaceList() : nullptr;
    if (!faces)
        return;
    CGeomInfo local(faces, this);
    faces->InitPointToFaceGraph(&local);
    int const faceCount = faces->GetSize();
    // One unit normal per face, computed once.
    CXArray<C3DTVector<float>, C3DTVector<float> const&> normals;
    normals.SetSize(faceCount, -1);
    CFace* view = faces->CreateFace();
    for (int f = 0; f < faceCount; ++f)
        normals[f] = FaceNormal(*faces, *view, &local, f);
    delete view;
    double const threshold = std::cos(angle == 0.0 ? 1.7453292519943294e-6 : angle);
    int const n = GetCount();
    for (int i = 0; i < n; ++i) {
        uint32_t& flags = (*this)[i].m_flags;
        flags |= kPointCoplanarAround;
        int count = 0;
        int const* around = faces->GetFacesConnectedToPoint(i, count);
        if (count <= 1) {
            flags &= ~uint32_t(kPointCoplanarAround);
            continue;
        }
        C3DTVector<float> const& first = normals[around[0]];
        for (int k = 1; k < count; ++k) {
            C3DTVector<float> const& v = normals[around[k]];
            double const root = std::sqrt(Dot(v, v) * Dot(first, first));
            double const m = root < 1e-15 ? 0.0 : std::clamp(Dot(v, first) / root, -1.0, 1.0);
            if (m < threshold) {
                flags &= ~uint32_t(kPointCoplanarAround);
                break;
            }
        }
    }
    faces->DeletePointToFaceGraph();
}

int C3DPointList::Set2DCornerPointsStatus(CAssociationMap<C3DEdge, int, unsigned short>& edges, double angle) {
    SetPointsFlags(kPoint2DCorner, false);
    unsigned int const edgeCount = edges.GetKeyCount();
    if (edgeCount == 0)
        return 0;
    double const threshold = std::cos(angle);
    CIntMap neighbour;
    neighbour.InitHashTable(edgeCount / 100);
    int corners = 0;
    auto visit = [&](int a, int b) {
        int c = 0;
        if (!neighbour.Find(a, c))
            return;
        C3DTVector<float> u((*this)[b].x - (*this)[a].x, (*this)[b].y - (*this)[a].y, (*this)[b].z - (*this)[a].z);
        C3DTVector<float> v((*this)[c].x - (*this)[a].x, (*this)[c].y - (*this)[a].y, (*this)[c].z - (*this)[a].z);
        u.Normalize();
        v.Normalize();
        if (std::fabs(Dot(u, v)) <= threshold) {
            (*this)[a].m_flags |= kPoint2DCorner;
            ++corners;
        }
    };
    auto const& keys = edges.GetKeys();
    unsigned int pos = keys.GetFirstPos();
    while (pos != kHashNoPosition) {
        C3DEdge edge;
        unsigned int entry = 0;
        keys.GetNext(pos, edge, entry);
        int faceCount = 0;
        edges.Lookup(edge, faceCount);
        if (faceCount != 1)
            continue;  // not a border edge
        visit(edge.first, edge.second);
        visit(edge.second, edge.first);
        neighbour.Insert(edge.first, edge.second);
        neighbour.Insert(edge.second, edge.first);
    }
    return corners;
}

int C3DPointList::Set3DCornerPointsStatus(CFaceList* faces, double angle) {
    if (!faces)
        return 0;
    SetPointsFlags(kPoint3DCorner, false);
    int const faceCount = faces->GetSize();
    if (faceCount == 0)
        return 0;
    double const threshold = std::cos(angle);
    CGeomInfo context(faces, this);
    faces->InitPointToFaceGraph(&context);
    CXArray<C3DTVector<float>, C3DTVector<float> const&> normals;
    normals.SetSize(faceCount, -1);
    CFace* view = faces->CreateFace();
    for (int f = 0; f < faceCount; ++f)
        normals[f] = FaceNormal(*faces, *view, &context, f);
    delete view;
    CXArray<unsigned char, unsigned char> seen;
    seen.SetSize(GetCount(), -1);
    std::fill(seen.GetData(), seen.GetData() + seen.GetSize(), 0);
    int corners = 0;
    for (int f = 0; f < faceCount; ++f) {
        int count = 0;
        int const* indexes = faces->GetFaceIndexes(static_cast<unsigned int>(f), count);
        for (int k = 0; k < count; ++k) {
            int const p = indexes[k];
            if (p < 0 || p >= seen.GetSize() || seen[p])
                continue;
            seen[p] = 1;
            int aroundCount = 0;
            int const* around = faces->GetFacesConnectedToPoint(p, aroundCount);
            for (int j = 0; j < aroundCount; ++j) {
                if (Dot(normals[f], normals[around[j]]) < threshold) {
                    (*this)[p].m_flags |= kPoint3DCorner;
                    ++corners;
                    break;
                }
            }
        }
    }
    faces->DeletePointToFaceGraph();
    return corners;
}

}  // namespace kelvane
