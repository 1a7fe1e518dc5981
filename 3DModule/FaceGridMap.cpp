// The face grid and the closest-face search (see FaceGridMap.h).
#include "3DModule/FaceGridMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "3DModule/GeomInfo.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

std::atomic<uint32_t> getClosestFaceCellInspected{0};
std::atomic<uint32_t> getClosestFaceDistanceCount{0};
std::atomic<uint32_t> getPSDist{0};

static_assert(sizeof(GridFaceCache) <= CGridFaceCacheMethods::kRecordSize, "records live in 'GFCH' slots");

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr unsigned int kFlushEvery = 1024;
// Cell coordinates are held to this range before conversion, so that far
// points, huge radii and NaN convert to an int at all.
constexpr double kCellLimit = 1 << 30;
// Floats per face in the plane filter: normal, offset, corner slack.
constexpr uint64_t kPlaneStride = 5;
// The relative and absolute widening of the filters' lower bounds: the
// float plane is not of unit length to the last bit, and the exact distance
// rounds in its own way. Wide enough that a filter never rejects a face the
// exact distance would have taken, so that the distance found does not
// depend on the order in which faces are seen.
constexpr double kPlaneLengthSlack = 1e-6;
// A cell listing more faces than this gets kSubCells x kSubCells x kSubCells
// sub-cells (1 along an axis the grid does not divide). Chosen on a fan of
// 20k slivers: lower bounds cost more in clipping at build than they save.
constexpr uint32_t kCrowdedCell = 1024;
constexpr int kSubCells = 8;
constexpr double kRoundingSlack = 1e-14;
// Lists of at least this many faces get an index when a search reads them
// (IndexOf); shorter ones are read whole.
constexpr uint32_t kIndexedList = 48;
// A point shared by more faces than this has its faces held apart, in an
// index around it (BuildCornerSets), rather than in the cells.
constexpr uint32_t kCornerFaces = 1024;
// States of a long list's index.
constexpr uint32_t kIndexUnmade = 0;
constexpr uint32_t kIndexNone = 1;
constexpr uint32_t kIndexFirst = 2;

// A cell range, inclusive on every axis.
struct CellRange {
    int lo[3];
    int hi[3];

    bool operator==(CellRange const& o) const {
        return std::equal(lo, lo + 3, o.lo) && std::equal(hi, hi + 3, o.hi);
    }
    bool Contains(CellRange const& o) const {
        for (int a = 0; a < 3; ++a)
            if (o.lo[a] < lo[a] || o.hi[a] > hi[a])
                return false;
        return true;
    }
};

// Truncation towards zero of a cell coordinate held to a convertible range
// (NaN goes to the low end).
int toCell(double v) {
    if (!(v > -kCellLimit))
        return -static_cast<int>(kCellLimit);
    if (v > kCellLimit)
        return static_cast<int>(kCellLimit);
    return static_cast<int>(v);
}

// Intersection with the clamp range; an empty intersection on an axis
// leaves the single cell of the minimum, held inside the clamp range.
void clampRange(CellRange& r, CellRange const& clamp) {
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = std::max(r.lo[a], clamp.lo[a]);
        r.hi[a] = std::min(r.hi[a], clamp.hi[a]);
        if (r.lo[a] > r.hi[a]) {
            r.lo[a] = std::min(r.lo[a], clamp.hi[a]);
            r.hi[a] = r.lo[a];
        }
    }
}

CellRange rangeOf(C3DFaceGridMap const& grid, double const (&lo)[3], double const (&hi)[3]) {
    CellRange r;
    C3DTPoint<float> const& origin = grid.GetOrigin();
    for (int a = 0; a < 3; ++a) {
        r.lo[a] = toCell((lo[a] - origin[a]) / grid.GetCellSize(a));
        r.hi[a] = toCell((hi[a] - origin[a]) / grid.GetCellSize(a));
    }
    return r;
}

CellRange cubeRange(C3DFaceGridMap const& grid, double const (&centre)[3], double radius, CellRange const& clamp) {
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = centre[a] - radius;
        hi[a] = centre[a] + radius;
    }
    CellRange r = rangeOf(grid, lo, hi);
    clampRange(r, clamp);
    return r;
}

CellRange toRange(C3DTBBox<int> const& box) {
    return {{box.minimum.x, box.minimum.y, box.minimum.z}, {box.maximum.x, box.maximum.y, box.maximum.z}};
}

void fromRange(C3DTBBox<int>& box, CellRange const& r) {
    box.valid = true;
    box.minimum.Set(r.lo[0], r.lo[1], r.lo[2]);
    box.maximum.Set(r.hi[0], r.hi[1], r.hi[2]);
}

// Count of cells along an axis: truncated and held to [1, 100].
int cellCount(double v) {
    if (!(v >= 1.0))
        return 1;
    return v >= C3DFaceGridMap::kMaxCellsPerAxis ? C3DFaceGridMap::kMaxCellsPerAxis : static_cast<int>(v);
}

double squaredDistanceToSegment(double const (&p)[3], double const (&a)[3], double const (&b)[3]) {
    double e[3], d[3];
    for (int i = 0; i < 3; ++i) {
        e[i] = b[i] - a[i];
        d[i] = p[i] - a[i];
    }
    double t = (d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) / (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    if (!(t == t))
        t = 0.0;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    double s = 0.0;
    for (int i = 0; i < 3; ++i) {
        double const c = p[i] - (a[i] + t * e[i]);
        s += c * c;
    }
    return s;
}

// The exact distance to a cached triangle; segments counts the point to
// segment distances taken.
// The corners of a record in double.
void loadCorners(GridFaceCache const& r, double (&c)[3][3]) {
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) c[i][a] = double(r.corners[i][a]);
}

double distanceToRecord(GridFaceCache const& r, double const (&p)[3], uint64_t& segments) {
    double c[3][3];
    loadCorners(r, c);
    // Corners of the edges in test order: p1 to p2, p2 to p0, p0 to p1.
    static constexpr int kEdgeOrder[3] = {1, 2, 0};
    if (r.axis == 0) {
        segments += 3;
        double best = kInfinity;
        for (int i = 0; i < 3; ++i) best = std::min(best, squaredDistanceToSegment(p, c[i], c[(i + 1) % 3]));
        return std::sqrt(best);
    }
    // Signed plane distance, from the first corner in double.
    double const s = double(r.plane[0]) * (p[0] - c[0][0]) + double(r.plane[1]) * (p[1] - c[0][1]) +
                     double(r.plane[2]) * (p[2] - c[0][2]);
    double q[3];
    for (int i = 0; i < 3; ++i) q[i] = p[i] - s * double(r.plane[i]);
    // The in-plane pair of coordinates that leaves out the dominant axis.
    static constexpr int kPairA[4] = {0, 1, 2, 0};
    static constexpr int kPairB[4] = {0, 2, 0, 1};
    int const ia = kPairA[r.axis], ib = kPairB[r.axis];
    double f[3];
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
        int const i = kEdgeOrder[k];
        f[k] = (q[ib] - c[i][ib]) * r.edges[i][0] - (q[ia] - c[i][ia]) * r.edges[i][1];
        inside = inside && f[k] > 0.0;
    }
    if (inside) {
        int smallest = 0;
        for (int k = 1; k < 3; ++k)
            if (f[k] < f[smallest])
                smallest = k;
        if (1e-6 * r.area <= f[smallest])
            return std::fabs(s);
        int const i = kEdgeOrder[smallest];
        ++segments;
        return std::sqrt(squaredDistanceToSegment(p, c[i], c[(i + 1) % 3]));
    }
    // Outside: the closest point lies on an edge whose line the point is
    // beyond; with two such edges either may hold it, so both are measured.
    double best = kInfinity;
    for (int k = 0; k < 3; ++k) {
        if (f[k] > 0.0)
            continue;
        int const i = kEdgeOrder[k];
        ++segments;
        best = std::min(best, squaredDistanceToSegment(p, c[i], c[(i + 1) % 3]));
    }
    return std::sqrt(best);
}

// Fills a record from three float corners.
void fillRecord(GridFaceCache& r, float const (&corners)[3][3]) {
    std::memcpy(r.corners, corners, sizeof r.corners);
    double c[3][3];
    loadCorners(r, c);
    C3DTPoint<float> const p0(corners[0][0], corners[0][1], corners[0][2]);
    C3DTPoint<float> const p1(corners[1][0], corners[1][1], corners[1][2]);
    C3DTPoint<float> const p2(corners[2][0], corners[2][1], corners[2][2]);
    C4DTVector<float> plane;
    bool const planar = plane.InitPlane(p0, p1, p2, true);
    double const u[3] = {c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    double const v[3] = {c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    double const n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    r.area = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    double radius2 = 0.0;
    for (int a = 0; a < 3; ++a) r.centre[a] = (c[0][a] + c[1][a] + c[2][a]) / 3.0;
    for (int i = 0; i < 3; ++i) {
        double d2 = 0.0;
        for (int a = 0; a < 3; ++a) d2 += (c[i][a] - r.centre[a]) * (c[i][a] - r.centre[a]);
        radius2 = std::max(radius2, d2);
    }
    r.radius = std::sqrt(radius2) * (1.0 + 1e-12);
    if (!planar) {
        // No plane: a zero plane keeps the plane-distance filter a lower
        // bound (0), and the edges decide.
        std::memset(r.plane, 0, sizeof r.plane);
        std::memset(r.edges, 0, sizeof r.edges);
        r.axis = 0;
        return;
    }
    r.plane[0] = plane.x;
    r.plane[1] = plane.y;
    r.plane[2] = plane.z;
    r.plane[3] = plane.w;
    float const ax = std::fabs(plane.x), ay = std::fabs(plane.y), az = std::fabs(plane.z);
    r.axis = (ax > ay && ax > az) ? 1 : (ay > az ? 2 : 3);
    double const dominant = double(r.plane[r.axis - 1]);
    // The in-plane pair, as the distance reads it.
    int const pair[2] = {r.axis % 3, (r.axis + 1) % 3};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 2; ++k) r.edges[i][k] = (c[(i + 1) % 3][pair[k]] - c[i][pair[k]]) / dominant;
}

// A double rounded up to a float.
float roundedUp(double v) {
    float rounded = float(v);
    if (double(rounded) < v)
        rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    return rounded;
}

// The plane filter of a face: its plane and the largest distance of a
// corner from it, widened by the rounding of the filter itself; every point
// of the triangle is within that slack of the float plane, so |n . P + w|
// less the slack bounds the distance from P to any point of the triangle.
void fillPlaneFilter(float* filter, GridFaceCache const& r) {
    std::memcpy(filter, r.plane, 4 * sizeof(float));
    double slack = 0.0, scale = 0.0;
    double corners[3][3];
    loadCorners(r, corners);
    for (auto const& c : corners) {
        double const v = double(r.plane[0]) * c[0] + double(r.plane[1]) * c[1] + double(r.plane[2]) * c[2] +
                         double(r.plane[3]);
        slack = std::max(slack, std::fabs(v));
        scale = std::max(scale, std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]));
    }
    slack += kRoundingSlack * (scale + std::fabs(double(r.plane[3])));
    filter[4] = roundedUp(slack);
}

// The capsule of a record (see GridFaceCache), widened by a hair of
// rounding.
void fillCapsule(GridFaceCache& r) {
    double corners[3][3];
    loadCorners(r, corners);
    double scale = 0.0;
    for (auto const& c : corners) scale = std::max(scale, std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]));
    int longest = 0;
    double length = -1.0;
    for (int i = 0; i < 3; ++i) {
        double const* a = corners[i];
        double const* b = corners[(i + 1) % 3];
        double const l = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]);
        if (l > length) {
            length = l;
            longest = i;
        }
    }
    // The corners came from floats: the edge is kept exactly.
    for (int a = 0; a < 3; ++a) {
        r.capsule[a] = r.corners[longest][a];
        r.capsule[3 + a] = r.corners[(longest + 1) % 3][a];
    }
    double const width = std::sqrt(squaredDistanceToSegment(corners[(longest + 2) % 3], corners[longest],
                                                            corners[(longest + 1) % 3]));
    r.capsule[6] = roundedUp(width * (1.0 + 1e-12) + kRoundingSlack * scale);
}

// A convex polygon of at most 9 corners: a triangle clipped by two slabs.
struct ClipPolygon {
    double corner[9][3];
    int count = 0;
};

// The part of the polygon with lo <= v[axis] <= hi (Sutherland-Hodgman, one
// side after the other).
void clipToSlab(ClipPolygon const& in, int axis, double lo, double hi, ClipPolygon& out) {
    ClipPolygon half;
    for (int side = 0; side < 2; ++side) {
        ClipPolygon const& from = side == 0 ? in : half;
        ClipPolygon& to = side == 0 ? half : out;
        double const bound = side == 0 ? lo : hi;
        double const sign = side == 0 ? 1.0 : -1.0;
        to.count = 0;
        for (int i = 0; i < from.count; ++i) {
            double const* a = from.corner[i];
            double const* b = from.corner[(i + 1) % from.count];
            double const da = sign * (a[axis] - bound), db = sign * (b[axis] - bound);
            if (da >= 0.0)
                std::copy(a, a + 3, to.corner[to.count++]);
            if ((da >= 0.0) != (db >= 0.0) && to.count < 9) {
                double const t = da / (da - db);
                double* c = to.corner[to.count++];
                for (int k = 0; k < 3; ++k) c[k] = a[k] + t * (b[k] - a[k]);
                c[axis] = bound;
            }
        }
    }
}

// Where cells lie: the grid's own, or the sub-cells of one crowded cell.
struct CellFrame {
    double origin[3];
    double size[3];
};

CellFrame frameOf(C3DFaceGridMap const& grid) {
    CellFrame frame;
    for (int a = 0; a < 3; ++a) {
        frame.origin[a] = grid.GetOrigin()[a];
        frame.size[a] = grid.GetCellSize(a);
    }
    return frame;
}

// The cell range, along one axis, of a polygon's extent widened by margin,
// held to [lo, hi].
void polygonCells(CellFrame const& grid, ClipPolygon const& poly, int axis, double margin, int lo, int hi,
                  int& first, int& last) {
    double mn = kInfinity, mx = -kInfinity;
    for (int i = 0; i < poly.count; ++i) {
        mn = std::min(mn, poly.corner[i][axis]);
        mx = std::max(mx, poly.corner[i][axis]);
    }
    double const origin = grid.origin[axis], size = grid.size[axis];
    first = std::max(lo, toCell((mn - margin - origin) / size));
    last = std::min(hi, toCell((mx + margin - origin) / size));
}

// Visits (x, y, z) for every cell of the range (the face's box) that the
// triangle passes through: the triangle is clipped to each x slab of cells,
// the piece to each y slab it reaches, and the z cells of the last piece are
// taken. Slabs are widened by a hair, so that rounding never leaves out a
// cell the triangle touches; a long thin triangle so lists a few cells per
// slab rather than its whole box, which for a fan of slivers around one
// point is the difference between thousands of faces a cell and tens.
template <typename Visit>
void forEachTriangleCell(CellFrame const& grid, float const (&corners)[3][3], CellRange const& range,
                         Visit&& visit) {
    // A small box is taken whole: clipping would save little.
    int const extent[3] = {range.hi[0] - range.lo[0] + 1, range.hi[1] - range.lo[1] + 1,
                           range.hi[2] - range.lo[2] + 1};
    if (extent[0] * extent[1] * extent[2] <= 4 || (extent[0] == 1 && extent[1] == 1)) {
        for (int x = range.lo[0]; x <= range.hi[0]; ++x)
            for (int y = range.lo[1]; y <= range.hi[1]; ++y)
                for (int z = range.lo[2]; z <= range.hi[2]; ++z) visit(x, y, z);
        return;
    }
    ClipPolygon triangle;
    triangle.count = 3;
    double scale = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int a = 0; a < 3; ++a) {
            triangle.corner[i][a] = corners[i][a];
            scale = std::max(scale, std::fabs(double(corners[i][a])));
        }
    double margin[3];
    for (int a = 0; a < 3; ++a)
        margin[a] = 1e-7 * grid.size[a] + 1e-12 * (scale + std::fabs(grid.origin[a]));
    auto slab = [&](int axis, int i, double& lo, double& hi) {
        double const origin = grid.origin[axis], size = grid.size[axis];
        lo = origin + i * size - margin[axis];
        hi = origin + (i + 1) * size + margin[axis];
    };
    ClipPolygon inX, inXY;
    for (int x = range.lo[0]; x <= range.hi[0]; ++x) {
        double lo, hi;
        slab(0, x, lo, hi);
        clipToSlab(triangle, 0, lo, hi, inX);
        if (inX.count == 0)
            continue;
        int y0, y1;
        polygonCells(grid, inX, 1, margin[1], range.lo[1], range.hi[1], y0, y1);
        // One layer of cells: every cell of the piece's y range is crossed.
        if (range.lo[2] == range.hi[2]) {
            for (int y = y0; y <= y1; ++y) visit(x, y, range.lo[2]);
            continue;
        }
        for (int y = y0; y <= y1; ++y) {
            slab(1, y, lo, hi);
            clipToSlab(inX, 1, lo, hi, inXY);
            if (inXY.count == 0)
                continue;
            int z0, z1;
            polygonCells(grid, inXY, 2, margin[2], range.lo[2], range.hi[2], z0, z1);
            for (int z = z0; z <= z1; ++z) visit(x, y, z);
        }
    }
}

// A stand-in for the angle of (x, y), not (0, 0): in (-2, 2] for (-pi,
// pi], growing with the angle, never faster (so a slack in angle is one in
// it too), and cheaper than atan2.
double pseudoAngle(double x, double y) {
    double const t = y / (std::fabs(x) + std::fabs(y));
    if (x >= 0.0)
        return t;
    return y >= 0.0 ? 2.0 - t : -2.0 - t;
}

// Which corner of a face (9 floats) is the point c, -1 for none.
int cornerAt(float const* f, float const* c) {
    auto same = [](float const* a, float const* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
    return same(f, c) ? 0 : (same(f + 3, c) ? 1 : (same(f + 6, c) ? 2 : -1));
}

// The bucket of a value in a list index: growing with the value (the same
// function for entries and searches, so that overlapping ranges share a
// bucket), held to [0, buckets - 1].
uint32_t bucketAt(double v, double low, double scale, uint32_t buckets) {
    double const t = (v - low) * scale;
    if (!(t > 0.0))
        return 0;
    return t >= buckets ? buckets - 1 : static_cast<uint32_t>(t);
}

}  // namespace

bool GetGridTriangle(C3DFaceList const& list, unsigned int face, int pointCount, int const*& corners) {
    if (list.GetFaceFlags(face) & kFaceDegenerate)
        return false;
    int count = 0;
    corners = list.GetFaceIndexes(face, count);
    if (count != 3)
        return false;
    for (int i = 0; i < 3; ++i)
        if (corners[i] < 0 || corners[i] >= pointCount)
            return false;
    return true;
}

// ---- C3DFaceGridMap ---------------------------------------------------------------------------

C3DFaceGridMap::C3DFaceGridMap(CGeomInfo const* context, int unused)  {
    (void)unused;
    Size(context);
}

C3DFaceGridMap::~C3DFaceGridMap() {
    FlushCounters();
    xfree(m_cellStart);
    xfree(m_cellFaces);
    xfree(m_cellSlots);
    xfree(m_planes);
    xfree(m_nextZ);
    xfree(m_slotOf);
    xfree(m_faceOf);
    xfree(m_subOf);
    xfree(m_subStart);
    xfree(m_subSlots);
    xfree(m_corners);
    xfree(m_records);
    xfree(m_ready);
}

void C3DFaceGridMap::Size(CGeomInfo const* context) {
    C3DPointList const* points = context ? context->GetSrc3DPointList() : nullptr;
    CFaceList const* faces = context ? context->GetSrcFaceList() : nullptr;
    C3DTBBox<float> box;
    if (points && points->GetCount() > 0)
        points->GetBoundingBox(box, 0, false);
    bool const valid = box.valid && box.minimum.x <= box.maximum.x && box.minimum.y <= box.maximum.y &&
                       box.minimum.z <= box.maximum.z;
    double const diagonal = valid ? box.minimum.Distance(box.maximum) : 0.0;
    float const margin = valid ? float(0.02 * diagonal) : 0.0f;
    m_box = box;
    m_box.valid = valid;
    for (int a = 0; a < 3; ++a) {
        m_box.minimum[a] = box.minimum[a] - margin;
        m_box.maximum[a] = box.maximum[a] + margin;
    }
    m_origin = m_box.minimum;
    float const n = float(faces ? faces->GetSize() : 0);
    float const cell = (valid && n > 0.0f) ? float(m_box.minimum.Distance(m_box.maximum) / n) : 0.0f;
    float extent[3] = {0.0f, 0.0f, 0.0f};
    if (valid)
        for (int a = 0; a < 3; ++a) extent[a] = (m_box.maximum[a] + cell) - (m_box.minimum[a] - cell);
    bool flat[3];
    int flatCount = 0;
    for (int a = 0; a < 3; ++a) {
        flat[a] = !(extent[a] > 0.005f);
        flatCount += flat[a];
    }
    int counts[3] = {1, 1, 1};
    if (flatCount == 0) {
        // The volume in float overflows for a box beyond the cube root of the
        // float range (about 7e12 a side), which would put every face in one
        // cell and make each search scan them all: it is then taken in double.
        float const volume = extent[0] * extent[1] * extent[2];
        double const k = std::cbrt(double(n) / (std::isfinite(volume) ? double(volume)
                                                                      : double(extent[0]) * extent[1] * extent[2]));
        for (int a = 0; a < 3; ++a) counts[a] = cellCount(k * extent[a]);
    } else if (flatCount == 1) {
        int const f = flat[0] ? 0 : (flat[1] ? 1 : 2);
        int const a = (f + 1) % 3, b = (f + 2) % 3;
        counts[a] = cellCount(std::sqrt(double(n) * extent[a] / extent[b]));
        counts[b] = cellCount(std::sqrt(double(n) * extent[b] / extent[a]));
    } else if (flatCount == 2) {
        int const a = !flat[0] ? 0 : (!flat[1] ? 1 : 2);
        counts[a] = cellCount(n);
    }
    m_counts.Set(counts[0], counts[1], counts[2]);
    for (int a = 0; a < 3; ++a) {
        double const size = (double(m_box.maximum[a]) - double(m_box.minimum[a])) / counts[a];
        // A zero cell (a box of one point) would divide by zero.
        m_cellSize[a] = (size > 0.0 && std::isfinite(size)) ? size : 1.0;
    }
}

C3DTBBox<int> C3DFaceGridMap::GetAllCells() const {
    C3DTBBox<int> all;
    all.valid = true;
    all.maximum.Set(m_counts.x - 1, m_counts.y - 1, m_counts.z - 1);
    return all;
}

int const* C3DFaceGridMap::GetCellFaces(int x, int y, int z, int& count) const {
    count = 0;
    if (!m_cellStart || x < 0 || y < 0 || z < 0 || x >= m_counts.x || y >= m_counts.y || z >= m_counts.z)
        return nullptr;
    // The lists as faces are made on first use: searches read slots only.
    if (!m_cellFaces) {
        uint64_t const cells = uint64_t(m_counts.x) * uint64_t(m_counts.y) * uint64_t(m_counts.z);
        uint64_t const total = m_cellStart[cells];
        m_cellFaces = static_cast<int*>(xmalloc(std::max<uint64_t>(total, 1) * sizeof(int)));
        if (!m_cellFaces)
            xThrowMemoryException();
        for (uint64_t i = 0; i < total; ++i) m_cellFaces[i] = m_faceOf[m_cellSlots[i]];
        for (uint64_t c = 0; c < cells; ++c) std::sort(m_cellFaces + m_cellStart[c], m_cellFaces + m_cellStart[c + 1]);
    }
    uint64_t const cell = CellIndex(x, y, z);
    count = static_cast<int>(m_cellStart[cell + 1] - m_cellStart[cell]);
    return count ? m_cellFaces + m_cellStart[cell] : nullptr;
}

bool C3DFaceGridMap::IsBuiltOn(C3DFaceList const* faces, C3DPointList const* points) const {
    return faces && points && faces == m_builtFaces && points == m_builtPoints &&
           faces->GetChangedStamp() == m_builtFaceStamp && points->GetChangedStamp() == m_builtPointStamp &&
           faces->GetSize() == m_faceCount && points->GetCount() == m_builtPointCount;
}

void C3DFaceGridMap::Rebuild(CGeomInfo const* context) {
    Size(context);
    Build(context);
}

void C3DFaceGridMap::Build(CGeomInfo const* context) {
    for (void* block : {static_cast<void*>(m_cellStart), static_cast<void*>(m_cellFaces),
                        static_cast<void*>(m_cellSlots), static_cast<void*>(m_planes), static_cast<void*>(m_nextZ),
                        static_cast<void*>(m_slotOf), static_cast<void*>(m_faceOf), static_cast<void*>(m_subOf),
                        static_cast<void*>(m_subStart), static_cast<void*>(m_subSlots),
                        static_cast<void*>(m_corners), static_cast<void*>(m_records), static_cast<void*>(m_ready)})
        xfree(block);
    m_corners = nullptr;
    m_records = nullptr;
    m_ready = nullptr;
    m_heldCount = 0;
    m_subOf = m_subSlots = nullptr;
    m_subStart = nullptr;
    m_cellStart = nullptr;
    m_cellFaces = m_cellSlots = m_slotOf = m_faceOf = nullptr;
    m_planes = nullptr;
    m_nextZ = nullptr;
    m_faceCount = 0;
    m_subCellCount = 0;
    m_cellIndexState.clear();
    m_subIndexState.clear();
    m_listIndexes.clear();
    m_indexPool.clear();
    m_indexPoolSized = false;
    m_cornerSets.clear();
    m_cornerSlots.clear();
    C3DFaceList const* faces = context ? context->GetSrc3DFaceList() : nullptr;
    C3DPointList const* points = context ? context->GetSrc3DPointList() : nullptr;
    m_builtFaces = faces;
    m_builtPoints = points;
    if (!faces || !points)
        return;
    m_builtFaceStamp = faces->GetChangedStamp();
    m_builtPointStamp = points->GetChangedStamp();
    m_builtPointCount = points->GetCount();
    int const n = faces->GetSize();
    m_faceCount = n;
    // Records and filters are made as searches reach them (Prepare).
    uint64_t const runs = (uint64_t(n) + kPreparedRun - 1) / kPreparedRun;
    uint64_t const readyWords = (runs + 31) / 32 + 1;
    m_planes = static_cast<float*>(xmalloc(std::max<uint64_t>(uint64_t(n), 1) * kPlaneStride * sizeof(float)));
    m_records = static_cast<GridFaceCache*>(xmalloc(std::max<uint64_t>(uint64_t(n), 1) * sizeof(GridFaceCache)));
    m_ready = static_cast<uint32_t*>(xmalloc(readyWords * sizeof(uint32_t)));
    if (!m_planes || !m_records || !m_ready)
        xThrowMemoryException();
    std::memset(m_ready, 0, readyWords * sizeof(uint32_t));

    CellRange const all = toRange(GetAllCells());
    uint64_t const cells = uint64_t(m_counts.x) * uint64_t(m_counts.y) * uint64_t(m_counts.z);
    m_cellStart = static_cast<uint32_t*>(xmalloc((cells + 1) * sizeof(uint32_t)));
    if (!m_cellStart)
        xThrowMemoryException();
    std::memset(m_cellStart, 0, (cells + 1) * sizeof(uint32_t));

    // The cells of a face: those of its float bounding box.
    auto faceCells = [&](float const (&corners)[3][3]) {
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            float const v0 = corners[0][a], v1 = corners[1][a], v2 = corners[2][a];
            lo[a] = std::min(v0, std::min(v1, v2));
            hi[a] = std::max(v0, std::max(v1, v2));
        }
        CellRange range = rangeOf(*this, lo, hi);
        clampRange(range, all);
        return range;
    };
    // The cells of its box that a face passes through (see forEachTriangleCell).
    CellFrame const frame = frameOf(*this);
    auto forEachCell = [&](float const (&corners)[3][3], CellRange const& range, auto&& visit) {
        forEachTriangleCell(frame, corners, range, [&](int x, int y, int z) { visit(CellIndex(x, y, z)); });
    };

    // Slots: the held faces ordered by the cell of their centroid (in face
    // order within a cell), then the others. Records, planes, cell lists and
    // marks go by slot, so that the faces a search reads lie together in
    // memory whatever order the list gives them in. m_slotOf first holds the
    // centroid cell, -1 for a face left out; m_cellStart counts the cells.
    m_slotOf = static_cast<int*>(xmalloc(std::max<uint64_t>(uint64_t(n), 1) * sizeof(int)));
    m_faceOf = static_cast<int*>(xmalloc(std::max<uint64_t>(uint64_t(n), 1) * sizeof(int)));
    if (!m_slotOf || !m_faceOf)
        xThrowMemoryException();
    int heldCount = 0;
    // How many held faces share each point (BuildCornerSets).
    std::vector<uint32_t> valence;
    if (uint32_t(n) > kCornerFaces)
        valence.assign(static_cast<size_t>(m_builtPointCount), 0);
    for (int f = 0; f < n; ++f) {
        int const* idx = nullptr;
        m_slotOf[f] = -1;
        if (!GetGridTriangle(*faces, static_cast<unsigned int>(f), m_builtPointCount, idx))
            continue;
        if (!valence.empty())
            for (int i = 0; i < 3; ++i) ++valence[static_cast<size_t>(idx[i])];
        double centre[3];
        for (int a = 0; a < 3; ++a)
            centre[a] = (double((*points)[idx[0]][a]) + (*points)[idx[1]][a] + (*points)[idx[2]][a]) / 3.0;
        CellRange cell = rangeOf(*this, centre, centre);
        clampRange(cell, all);
        uint64_t const key = CellIndex(cell.lo[0], cell.lo[1], cell.lo[2]);
        m_slotOf[f] = static_cast<int>(key);
        ++m_cellStart[key + 1];
        ++heldCount;
    }
    for (uint64_t i = 0; i < cells; ++i) m_cellStart[i + 1] += m_cellStart[i];
    for (int f = 0; f < n; ++f)
        if (m_slotOf[f] >= 0) {
            int const slot = static_cast<int>(m_cellStart[m_slotOf[f]]++);
            m_slotOf[f] = slot;
            m_faceOf[slot] = f;
        }
    for (int f = 0, next = heldCount; f < n; ++f)
        if (m_slotOf[f] < 0) {
            m_slotOf[f] = next;
            m_faceOf[next++] = f;
        }
    std::memset(m_cellStart, 0, (cells + 1) * sizeof(uint32_t));

    // Corners, the number of faces of each cell, and the cells of each slot
    // in slot order: each face is clipped once, and the lists are filled
    // from these.
    m_heldCount = heldCount;
    m_corners = static_cast<float*>(xmalloc(std::max<uint64_t>(uint64_t(heldCount), 1) * 9 * sizeof(float)));
    if (!m_corners)
        xThrowMemoryException();
    // The cells go into blocks rather than one growing array: a fan's
    // slivers cross cells by the million, and each regrowth copied them
    // into fresh memory.
    constexpr unsigned kBlockBits = 14;
    constexpr uint64_t kBlock = uint64_t(1) << kBlockBits;
    std::vector<std::unique_ptr<uint32_t[]>> cellBlocks;
    uint64_t total = 0;
    for (int slot = 0; slot < heldCount; ++slot) {
        int const* idx = nullptr;
        GetGridTriangle(*faces, static_cast<unsigned int>(m_faceOf[slot]), m_builtPointCount, idx);
        float* corners = m_corners + 9 * uint64_t(slot);
        for (int i = 0; i < 3; ++i)
            for (int a = 0; a < 3; ++a) corners[3 * i + a] = (*points)[idx[i]][a];
    }
    std::vector<uint8_t> heldApart;
    BuildCornerSets(*faces, *points, valence, heldApart);
    valence = std::vector<uint32_t>();
    std::vector<uint32_t> slotEnd(static_cast<uint64_t>(heldCount));
    for (int slot = 0; slot < heldCount; ++slot) {
        float const (&corners)[3][3] = *reinterpret_cast<float const (*)[3][3]>(m_corners + 9 * uint64_t(slot));
        if (heldApart.empty() || !heldApart[uint64_t(slot)])
            forEachCell(corners, faceCells(corners), [&](uint64_t cell) {
                ++m_cellStart[cell + 1];
                if ((total & (kBlock - 1)) == 0)
                    cellBlocks.emplace_back(new uint32_t[kBlock]);
                cellBlocks.back()[total & (kBlock - 1)] = static_cast<uint32_t>(cell);
                ++total;
            });
        if (total > 0x7FFFFFFFu)
            xThrowMemoryException();
        slotEnd[uint64_t(slot)] = static_cast<uint32_t>(total);
    }
    for (uint64_t i = 0; i < cells; ++i) m_cellStart[i + 1] += m_cellStart[i];
    m_cellSlots = static_cast<int*>(xmalloc(std::max<uint64_t>(total, 1) * sizeof(int)));
    if (!m_cellSlots)
        xThrowMemoryException();
    // The slots of each cell in slot order; the starts move on as cells fill
    // and are moved back afterwards.
    uint64_t k = 0;
    for (int slot = 0; slot < heldCount; ++slot)
        for (uint64_t const end = slotEnd[uint64_t(slot)]; k < end; ++k)
            m_cellSlots[m_cellStart[cellBlocks[k >> kBlockBits][k & (kBlock - 1)]]++] = slot;
    cellBlocks = std::vector<std::unique_ptr<uint32_t[]>>();
    slotEnd = std::vector<uint32_t>();
    for (uint64_t i = cells; i > 0; --i) m_cellStart[i] = m_cellStart[i - 1];
    m_cellStart[0] = 0;

    BuildSubCells();

    m_nextZ = static_cast<uint8_t*>(xmalloc(cells));
    if (!m_nextZ)
        xThrowMemoryException();
    for (uint64_t column = 0; column < cells; column += uint64_t(m_counts.z)) {
        uint8_t next = static_cast<uint8_t>(m_counts.z);
        for (int z = m_counts.z - 1; z >= 0; --z) {
            if (m_cellStart[column + z + 1] != m_cellStart[column + z])
                next = static_cast<uint8_t>(z);
            m_nextZ[column + z] = next;
        }
    }
    m_marks.SetSize(static_cast<unsigned int>(n), false);
    m_marked.SetSize(100);
    m_lastSlot = -1;
}

void C3DFaceGridMap::BuildCornerSets(C3DFaceList const& faces, C3DPointList const& points,
                                     std::vector<uint32_t> const& valence, std::vector<uint8_t>& heldApart) {
    std::vector<int> crowded;
    for (size_t i = 0; i < valence.size(); ++i)
        if (valence[i] > kCornerFaces)
            crowded.push_back(static_cast<int>(i));
    if (crowded.empty())
        return;
    // Each face goes with its most shared crowded corner (the first of
    // equals), the sets in slot order.
    std::vector<int> setOf(static_cast<size_t>(m_heldCount), -1);
    std::vector<uint32_t> setStart(crowded.size() + 1, 0);
    for (int slot = 0; slot < m_heldCount; ++slot) {
        int const* idx = nullptr;
        GetGridTriangle(faces, static_cast<unsigned int>(m_faceOf[slot]), m_builtPointCount, idx);
        int pick = -1;
        for (int i = 0; i < 3; ++i) {
            uint32_t const v = valence[static_cast<size_t>(idx[i])];
            if (v > kCornerFaces && (pick < 0 || v > valence[static_cast<size_t>(pick)]))
                pick = idx[i];
        }
        if (pick < 0)
            continue;
        int const set = static_cast<int>(std::lower_bound(crowded.begin(), crowded.end(), pick) - crowded.begin());
        setOf[static_cast<size_t>(slot)] = set;
        ++setStart[static_cast<size_t>(set) + 1];
    }
    for (size_t i = 0; i < crowded.size(); ++i) setStart[i + 1] += setStart[i];
    std::vector<int> members(setStart.back());
    std::vector<uint32_t> fill(setStart.begin(), setStart.end() - 1);
    for (int slot = 0; slot < m_heldCount; ++slot)
        if (setOf[static_cast<size_t>(slot)] >= 0)
            members[fill[static_cast<size_t>(setOf[static_cast<size_t>(slot)])]++] = slot;
    heldApart.assign(static_cast<size_t>(m_heldCount), 0);
    for (size_t set = 0; set < crowded.size(); ++set) {
        int* list = members.data() + setStart[set];
        uint32_t const count = setStart[set + 1] - setStart[set];
        C3DTPoint<float> const& point = points[crowded[set]];
        float const centre[3] = {point.x, point.y, point.z};
        ListIndex index;
        if (count < kIndexedList || !MeasureWedges(list, count, centre, index))
            continue;
        // A face without a wedge of its own (degenerate at the corner, or
        // across the half-turn) stays in the cells, where it is read only
        // near where it lies.
        uint32_t kept = 0;
        for (uint32_t k = 0; k < count; ++k)
            if (m_extents[2 * uint64_t(k)] != -kInfinity) {
                list[kept] = list[k];
                m_extents[2 * uint64_t(kept)] = m_extents[2 * uint64_t(k)];
                m_extents[2 * uint64_t(kept) + 1] = m_extents[2 * uint64_t(k) + 1];
                ++kept;
            }
        if (kept < kIndexedList || !BucketWedges(list, kept, index))
            continue;
        m_cornerSets.push_back({index, static_cast<uint32_t>(m_cornerSlots.size()), kept});
        m_cornerSlots.insert(m_cornerSlots.end(), list, list + kept);
        for (uint32_t k = 0; k < kept; ++k) heldApart[static_cast<size_t>(list[k])] = 1;
    }
}

void C3DFaceGridMap::BuildSubCells() {
    CellFrame const frame = frameOf(*this);
    uint64_t const cells = uint64_t(m_counts.x) * uint64_t(m_counts.y) * uint64_t(m_counts.z);
    // Faces around one corner are left to the cell's index (IndexOf): their
    // slivers cross every sub-cell near the corner, so that sub-cells would
    // cost their clipping and spare little.
    std::vector<uint8_t> split(cells, 0);
    uint64_t crowded = 0;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        uint32_t const count = m_cellStart[cell + 1] - m_cellStart[cell];
        if (count > kCrowdedCell && !SharedCorner(m_cellSlots + m_cellStart[cell], count)) {
            split[cell] = 1;
            ++crowded;
        }
    }
    if (crowded == 0)
        return;
    for (int a = 0; a < 3; ++a) m_subDivisions[a] = m_counts[a] > 1 ? kSubCells : 1;
    uint64_t const perCell = uint64_t(m_subDivisions[0]) * m_subDivisions[1] * m_subDivisions[2];
    m_subOf = static_cast<int*>(xmalloc(cells * sizeof(int)));
    m_subStart = static_cast<uint32_t*>(xmalloc((crowded * perCell + 1) * sizeof(uint32_t)));
    if (!m_subOf || !m_subStart)
        xThrowMemoryException();
    std::memset(m_subStart, 0, (crowded * perCell + 1) * sizeof(uint32_t));
    int ordinal = 0;
    for (uint64_t cell = 0; cell < cells; ++cell)
        m_subOf[cell] = split[cell] ? ordinal++ : -1;

    // The sub-cells of a crowded cell that a face of it passes through.
    auto forEachSubCell = [&](uint64_t cell, int slot, auto&& visit) {
        int const at[3] = {int(cell / (uint64_t(m_counts.y) * m_counts.z)), int((cell / m_counts.z) % m_counts.y),
                           int(cell % m_counts.z)};
        CellFrame sub;
        float const (&corners)[3][3] = *reinterpret_cast<float const (*)[3][3]>(m_corners + 9 * uint64_t(slot));
        CellRange range;
        for (int a = 0; a < 3; ++a) {
            sub.size[a] = frame.size[a] / m_subDivisions[a];
            sub.origin[a] = frame.origin[a] + at[a] * frame.size[a];
            double const lo = std::min(corners[0][a], std::min(corners[1][a], corners[2][a]));
            double const hi = std::max(corners[0][a], std::max(corners[1][a], corners[2][a]));
            range.lo[a] = std::min(std::max(toCell((lo - sub.origin[a]) / sub.size[a]), 0), m_subDivisions[a] - 1);
            range.hi[a] = std::min(std::max(toCell((hi - sub.origin[a]) / sub.size[a]), 0), m_subDivisions[a] - 1);
            if (lo < sub.origin[a])
                range.lo[a] = 0;
        }
        forEachTriangleCell(sub, corners, range, [&](int i, int j, int k) {
            visit((uint64_t(i) * m_subDivisions[1] + uint64_t(j)) * m_subDivisions[2] + uint64_t(k));
        });
    };
    // The sub-cells each entry of a crowded cell passes through, in the
    // order of the cells and their entries: each face is clipped once, and
    // the lists are filled from these.
    std::vector<uint16_t> entrySubs;
    std::vector<uint32_t> entryEnd;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        if (m_subOf[cell] < 0)
            continue;
        uint64_t const base = uint64_t(m_subOf[cell]) * perCell;
        for (uint32_t k = m_cellStart[cell]; k < m_cellStart[cell + 1]; ++k) {
            forEachSubCell(cell, m_cellSlots[k], [&](uint64_t s) {
                ++m_subStart[base + s + 1];
                entrySubs.push_back(static_cast<uint16_t>(s));
            });
            if (entrySubs.size() > 0x7FFFFFFFu)
                xThrowMemoryException();
            entryEnd.push_back(static_cast<uint32_t>(entrySubs.size()));
        }
    }
    uint64_t const total = entrySubs.size();
    uint64_t const subCells = crowded * perCell;
    for (uint64_t i = 0; i < subCells; ++i) m_subStart[i + 1] += m_subStart[i];
    m_subSlots = static_cast<int*>(xmalloc(std::max<uint64_t>(total, 1) * sizeof(int)));
    if (!m_subSlots)
        xThrowMemoryException();
    uint64_t entry = 0, at = 0;
    for (uint64_t cell = 0; cell < cells; ++cell) {
        if (m_subOf[cell] < 0)
            continue;
        uint64_t const base = uint64_t(m_subOf[cell]) * perCell;
        for (uint32_t k = m_cellStart[cell]; k < m_cellStart[cell + 1]; ++k, ++entry) {
            int const slot = m_cellSlots[k];
            for (uint64_t const end = entryEnd[entry]; at < end; ++at)
                m_subSlots[m_subStart[base + entrySubs[at]]++] = slot;
        }
    }
    for (uint64_t i = subCells; i > 0; --i) m_subStart[i] = m_subStart[i - 1];
    m_subStart[0] = 0;
    m_subCellCount = subCells;
}

float const* C3DFaceGridMap::SharedCorner(int const* list, uint32_t count) const {
    if (count == 0)
        return nullptr;
    // The corners of three faces of the list are tried.
    float const* best = nullptr;
    uint64_t most = 0;
    for (uint32_t const pick : {0u, count / 2, count - 1}) {
        for (int i = 0; i < 3 && 4 * most < 3 * uint64_t(count); ++i) {
            float const* c = m_corners + 9 * uint64_t(list[pick]) + 3 * i;
            uint64_t k = 0;
            for (uint32_t n = 0; n < count; ++n) k += cornerAt(m_corners + 9 * uint64_t(list[n]), c) >= 0;
            if (k > most) {
                most = k;
                best = c;
            }
        }
    }
    return 4 * most >= 3 * uint64_t(count) ? best : nullptr;
}

// A long list's index, for lists whose faces nearly all share one corner
// (slivers around one point: hundreds of faces a cell, and a point on one
// of them must be shown farther from all the others). Seen along the faces'
// mean normal, a face with that corner lies in the wedge its two edges
// there span, and a point at distance rho from the corner whose direction
// is an angle D outside the wedge (D up to a right angle) is at least
// rho sin D from it. Wedges are kept as ranges of a pseudo-angle, in
// buckets (an entry in every bucket its range overlaps); a search reads the
// buckets of the directions within its best distance. Faces without the
// corner, and wedges across the half-turn, are read by every search.
C3DFaceGridMap::ListIndex const* C3DFaceGridMap::IndexOf(uint32_t& state, int const* list, uint32_t count) {
    if (state >= kIndexFirst)
        return &m_listIndexes[state - kIndexFirst];
    if (state == kIndexNone)
        return nullptr;
    state = kIndexNone;
    float const* centre = SharedCorner(list, count);
    ListIndex index;
    if (!centre || !MeasureWedges(list, count, centre, index))
        return nullptr;
    // Room for every long list's index at most, taken once: growing the
    // pool would copy it.
    if (!m_indexPoolSized) {
        m_indexPoolSized = true;
        uint64_t room = m_indexPool.size();
        uint64_t const cells = uint64_t(m_counts.x) * uint64_t(m_counts.y) * uint64_t(m_counts.z);
        for (uint64_t i = 0; i < cells; ++i)
            if (m_cellStart[i + 1] - m_cellStart[i] >= kIndexedList)
                room += 7 * uint64_t(m_cellStart[i + 1] - m_cellStart[i]) + 2;
        for (uint64_t i = 0; i < m_subCellCount; ++i)
            if (m_subStart[i + 1] - m_subStart[i] >= kIndexedList)
                room += 7 * uint64_t(m_subStart[i + 1] - m_subStart[i]) + 2;
        m_indexPool.reserve(std::min<uint64_t>(room, 0xFFFFFFFFu));
    }
    if (!BucketWedges(list, count, index))
        return nullptr;
    m_listIndexes.push_back(index);
    state = kIndexFirst + static_cast<uint32_t>(m_listIndexes.size() - 1);
    return &m_listIndexes.back();
}

bool C3DFaceGridMap::MeasureWedges(int const* list, uint32_t count, float const* centre, ListIndex& index) {
    auto cornersOf = [&](int slot) { return m_corners + 9 * uint64_t(slot); };
    double const c[3] = {centre[0], centre[1], centre[2]};
    double const centreScale = std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]);
    // The two edges of a face at the centre.
    auto edgesOf = [&](float const* f, int j, double (&u)[3], double (&v)[3]) {
        for (int k = 0; k < 3; ++k) {
            u[k] = double(f[3 * ((j + 1) % 3) + k]) - c[k];
            v[k] = double(f[3 * ((j + 2) % 3) + k]) - c[k];
        }
    };
    // The mean normal (each turned to agree with the sum so far) and the
    // mean direction of the faces from the centre, over a sample of the
    // faces spread along the list: angles are measured from the latter, so
    // that the half-turn, where wedges cannot be kept, lies behind the faces.
    double normal[3] = {0.0, 0.0, 0.0}, toward[3] = {0.0, 0.0, 0.0};
    uint32_t const step = std::max<uint32_t>(1, count / 32);
    for (uint32_t n = 0; n < count; n += step) {
        float const* f = cornersOf(list[n]);
        int const j = cornerAt(f, centre);
        if (j < 0)
            continue;
        double u[3], v[3];
        edgesOf(f, j, u, v);
        double const m[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        double const ml = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
        double const ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
        double const vl = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        if (!(ml > 0.0) || !std::isfinite(ml))
            continue;
        double const sign = (m[0] * normal[0] + m[1] * normal[1] + m[2] * normal[2]) < 0.0 ? -1.0 : 1.0;
        for (int k = 0; k < 3; ++k) {
            normal[k] += sign * m[k] / ml;
            toward[k] += u[k] / ul + v[k] / vl;
        }
    }
    double const nl = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    double const sampled = double((count + step - 1) / step);
    if (!(nl > 1e-3 * sampled) || !std::isfinite(nl))
        return false;
    for (double& v : normal) v /= nl;
    double const along = toward[0] * normal[0] + toward[1] * normal[1] + toward[2] * normal[2];
    double u1[3];
    for (int k = 0; k < 3; ++k) u1[k] = toward[k] - along * normal[k];
    double u1l = std::sqrt(u1[0] * u1[0] + u1[1] * u1[1] + u1[2] * u1[2]);
    if (!(u1l > 1e-3 * sampled)) {
        // Faces all around: any direction across the normal will do.
        int const k = std::fabs(normal[0]) < std::fabs(normal[1]) ? (std::fabs(normal[0]) < std::fabs(normal[2]) ? 0 : 2)
                                                                 : (std::fabs(normal[1]) < std::fabs(normal[2]) ? 1 : 2);
        double e[3] = {0.0, 0.0, 0.0};
        e[k] = 1.0;
        u1[0] = normal[1] * e[2] - normal[2] * e[1];
        u1[1] = normal[2] * e[0] - normal[0] * e[2];
        u1[2] = normal[0] * e[1] - normal[1] * e[0];
        u1l = std::sqrt(u1[0] * u1[0] + u1[1] * u1[1] + u1[2] * u1[2]);
    }
    for (double& v : u1) v /= u1l;
    double const u2[3] = {normal[1] * u1[2] - normal[2] * u1[1], normal[2] * u1[0] - normal[0] * u1[2],
                          normal[0] * u1[1] - normal[1] * u1[0]};

    // Each entry's wedge as a pseudo-angle range, widened for rounding; the
    // whole line for an entry every search reads.
    m_extents.resize(2 * uint64_t(count));
    double* extent = m_extents.data();
    for (uint32_t n = 0; n < count; ++n) {
        float const* f = cornersOf(list[n]);
        int const j = cornerAt(f, centre);
        double from = -kInfinity, to = kInfinity;
        if (j >= 0) {
            double u[3], v[3];
            edgesOf(f, j, u, v);
            double const xa = u[0] * u1[0] + u[1] * u1[1] + u[2] * u1[2], ya = u[0] * u2[0] + u[1] * u2[1] + u[2] * u2[2];
            double const xb = v[0] * u1[0] + v[1] * u1[1] + v[2] * u1[2], yb = v[0] * u2[0] + v[1] * u2[1] + v[2] * u2[2];
            double const ra = std::fabs(xa) + std::fabs(ya), rb = std::fabs(xb) + std::fabs(yb);
            double const scale = centreScale + std::fabs(u[0]) + std::fabs(u[1]) + std::fabs(u[2]) + std::fabs(v[0]) +
                                 std::fabs(v[1]) + std::fabs(v[2]);
            double const cross = xa * yb - ya * xb;
            double const pa = pseudoAngle(xa, ya), pb = pseudoAngle(xb, yb);
            if (std::min(ra, rb) > 1e-9 * scale && std::isfinite(scale)) {
                // The wedge turns from the first edge to the second when the
                // cross product is positive; a straight angle has no side.
                if (std::fabs(cross) <= 1e-9 * ra * rb) {
                    if (xa * xb + ya * yb > 0.0) {
                        from = std::min(pa, pb);
                        to = std::max(pa, pb);
                    }
                } else {
                    from = cross > 0.0 ? pa : pb;
                    to = cross > 0.0 ? pb : pa;
                }
                double const slack = 1e-9 + 1e-12 * scale / std::min(ra, rb);
                if (from <= to && to - from < 2.0) {
                    from -= slack;
                    to += slack;
                } else {
                    from = -kInfinity;
                    to = kInfinity;
                }
            }
        }
        extent[2 * n] = from;
        extent[2 * n + 1] = to;
    }
    std::copy(c, c + 3, index.centre);
    std::copy(u1, u1 + 3, index.across[0]);
    std::copy(u2, u2 + 3, index.across[1]);
    return true;
}

bool C3DFaceGridMap::BucketWedges(int const* list, uint32_t count, ListIndex& index) {
    double const* extent = m_extents.data();
    double low = kInfinity, high = -kInfinity;
    uint64_t wide = 0;
    for (uint32_t n = 0; n < count; ++n) {
        if (extent[2 * n] == -kInfinity) {
            ++wide;
        } else {
            low = std::min(low, extent[2 * n]);
            high = std::max(high, extent[2 * n + 1]);
        }
    }
    if (!(low <= high) || wide > count / 4)
        return false;

    // About half as many buckets as entries.
    uint32_t const buckets = std::min<uint32_t>(std::max<uint32_t>(count / 2, 1), 1u << 16);
    double const scale = high > low ? buckets / (high - low) : 1.0;
    auto bucketOf = [&](double v) { return bucketAt(v, low, scale, buckets); };
    uint64_t stored = 0;
    for (uint32_t n = 0; n < count; ++n)
        if (extent[2 * n] != -kInfinity)
            stored += bucketOf(extent[2 * n + 1]) - bucketOf(extent[2 * n]) + 1;
    if (stored > 6 * uint64_t(count))
        return false;
    uint64_t const first = m_indexPool.size();
    if (first + buckets + 2 + stored + wide > 0xFFFFFFFFu)
        return false;
    m_indexPool.resize(first + buckets + 2 + stored + wide, 0);
    uint32_t* starts = m_indexPool.data() + first;
    uint32_t* entries = starts + buckets + 2;
    // The wide entries make the last range.
    for (uint32_t n = 0; n < count; ++n) {
        if (extent[2 * n] == -kInfinity)
            ++starts[buckets + 1];
        else
            for (uint32_t b = bucketOf(extent[2 * n]), e = bucketOf(extent[2 * n + 1]); b <= e; ++b) ++starts[b + 1];
    }
    for (uint32_t b = 0; b <= buckets; ++b) starts[b + 1] += starts[b];
    // Filled in list order (the starts move on and are moved back).
    for (uint32_t n = 0; n < count; ++n) {
        uint32_t const slot = uint32_t(list[n]);
        if (extent[2 * n] == -kInfinity)
            entries[starts[buckets]++] = slot;
        else
            for (uint32_t b = bucketOf(extent[2 * n]), e = bucketOf(extent[2 * n + 1]); b <= e; ++b)
                entries[starts[b]++] = slot;
    }
    for (uint32_t b = buckets + 1; b > 0; --b) starts[b] = starts[b - 1];
    starts[0] = 0;

    index.low = low;
    index.high = high;
    index.scale = scale;
    index.buckets = buckets;
    index.first = static_cast<uint32_t>(first);
    return true;
}

void C3DFaceGridMap::Prepare(int run) const {
    int const first = run * kPreparedRun;
    int const end = std::min(m_faceCount, first + kPreparedRun);
    for (int slot = first; slot < end; ++slot) {
        GridFaceCache& r = m_records[slot];
        float* filter = m_planes + kPlaneStride * uint64_t(slot);
        if (slot < m_heldCount) {
            fillRecord(r, *reinterpret_cast<float const (*)[3][3]>(m_corners + 9 * uint64_t(slot)));
            fillCapsule(r);
            fillPlaneFilter(filter, r);
        } else {
            // Faces left out are never listed: their record and filter are
            // only kept defined (the plane (0, 0, 0, 1), all else zero).
            std::memset(&r, 0, sizeof r);
            r.plane[3] = 1.0f;
            std::memset(filter, 0, kPlaneStride * sizeof(float));
        }
    }
    m_ready[uint32_t(run) >> 5] |= 1u << (uint32_t(run) & 31);
}

void C3DFaceGridMap::FlushCounters() {
    getClosestFaceCellInspected.fetch_add(static_cast<uint32_t>(m_cellInspected), std::memory_order_relaxed);
    getClosestFaceDistanceCount.fetch_add(static_cast<uint32_t>(m_distanceCount), std::memory_order_relaxed);
    getPSDist.fetch_add(static_cast<uint32_t>(m_segmentCount), std::memory_order_relaxed);
    m_cellInspected = m_distanceCount = m_segmentCount = 0;
    m_searchesSinceFlush = 0;
}

// ---- cell ranges ------------------------------------------------------------------------------

void MakeBoxI(C3DTBBox<int>& output, C3DFaceGridMap const& grid, C3DTBBox<float> const& box,
              C3DTBBox<int> const* clamp) {
    double const lo[3] = {box.minimum.x, box.minimum.y, box.minimum.z};
    double const hi[3] = {box.maximum.x, box.maximum.y, box.maximum.z};
    CellRange r = rangeOf(grid, lo, hi);
    if (clamp && clamp->valid)
        clampRange(r, toRange(*clamp));
    fromRange(output, r);
}

void MakeBoxI(C3DTBBox<int>& output, C3DFaceGridMap const& grid, C3DTPoint<float> const& centre, float radius,
              C3DTBBox<int> const* clamp) {
    C3DTBBox<float> box;
    box.valid = true;
    box.minimum.Set(centre.x - radius, centre.y - radius, centre.z - radius);
    box.maximum.Set(centre.x + radius, centre.y + radius, centre.z + radius);
    MakeBoxI(output, grid, box, clamp);
}

double GetDistanceToTriangle(CGeomInfo const* context, GridFaceCache const& record, int face,
                             C3DTPoint<double> const& point, double planeDistance) {
    (void)context;
    (void)face;
    (void)planeDistance;
    double const p[3] = {point.x, point.y, point.z};
    uint64_t segments = 0;
    double const d = distanceToRecord(record, p, segments);
    getPSDist.fetch_add(static_cast<uint32_t>(segments), std::memory_order_relaxed);
    return d;
}

// ---- C3DFaceList: the cached grid and the search ------------------------------------------------

C3DFaceGridMap* C3DFaceList::GetFaceGridMap(CGeomInfo const* context) {
    C3DPointList* points = context ? context->GetSrc3DPointList() : nullptr;
    C3DFaceGridMap* grid = dynamic_cast<C3DFaceGridMap*>(m_faceGridMap);
    if (grid && grid->IsBuiltOn(this, points)) {
        grid->AddRef();
        return grid;
    }
    if (!context || m_faceCount == 0 || !IsTriangular(kFaceDegenerate, false) || !points)
        return nullptr;
    CGeomInfo own(this, points);
    // A grid built before the lists changed is rebuilt in place rather than
    // replaced: its holders release it through the list.
    if (grid) {
        grid->Rebuild(&own);
        grid->AddRef();
        return grid;
    }
    grid = new C3DFaceGridMap(&own, 0);
    try {
        grid->Build(&own);
    } catch (...) {
        grid->Delete();
        throw;
    }
    m_faceGridMap = grid;
    return grid;
}

int C3DFaceList::GetClosestFace(CGeomInfo const* context, C3DFaceGridMap* grid, C3DTPoint<double> const& point,
                                double& distance, double limit, double enough) const {
    distance = kInfinity;
    if (!grid || !context || !context->GetSrc3DPointList() || !grid->m_cellStart || !grid->m_planes ||
        !grid->m_nextZ || grid->m_faceCount == 0)
        return -1;
    C3DFaceGridMap& g = *grid;
    // Without a distance that is good enough (or with NaN), only a face at
    // distance 0 ends the search early.
    if (!(enough > 0.0))
        enough = 0.0;
    CellRange const all = toRange(g.GetAllCells());
    double const p[3] = {point.x, point.y, point.z};
    C3DTBBox<float> const& box = g.m_box;

    // Start: the point's own cell when it lies inside the grid box, else the
    // cells as near as the box is.
    bool inside = !box.IsPoint();
    double outside = 0.0;
    for (int a = 0; a < 3; ++a) {
        inside = inside && p[a] > box.minimum[a] && p[a] < box.maximum[a];
        double const gap = std::max(double(box.minimum[a]) - p[a], std::max(0.0, p[a] - double(box.maximum[a])));
        outside += gap > 0.0 ? gap * gap : 0.0;
    }
    outside = std::sqrt(outside);
    bool const bounded = limit < kInfinity;
    // Every face lies in the grid box: none is nearer than the box.
    if (!inside && bounded && !(outside < limit))
        return -1;
    // The cells within the limit, or within the best distance once a face
    // is found; made again from limitRadius only when the walk needs them,
    // so that a search ending on its first face makes none.
    double limitRadius = bounded ? limit + 0.005 : kInfinity;
    bool limitMoved = bounded;
    CellRange limitRange = all;
    auto limitCells = [&]() -> CellRange const& {
        if (limitMoved) {
            limitRange = cubeRange(g, p, limitRadius, all);
            limitMoved = false;
        }
        return limitRange;
    };

    double best = kInfinity;
    int bestSlot = -1;
    int marked = 0;
    int* markedFaces = g.m_marked.GetData();
    // Faces farther than the best distance need not be looked at; cells are
    // skipped by their own distance to the point, with a hair of slack for
    // the rounding of the cell a corner falls in.
    double const slack = 1e-9 * std::max(g.m_cellSize[0], std::max(g.m_cellSize[1], g.m_cellSize[2]));
    double reach2 = kInfinity;
    double const pointSlack = kRoundingSlack * (std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]));
    auto mark = [&](int f) {
        g.m_marks.SetBit(static_cast<unsigned int>(f));
        if (marked == g.m_marked.GetSize()) {
            g.m_marked.SetSize(2 * marked + 100);
            markedFaces = g.m_marked.GetData();
        }
        markedFaces[marked++] = f;
    };
    auto inspect = [&](int f) {
        ++g.m_cellInspected;
        GridFaceCache const& r = g.Record(f);
        float const* plane = g.m_planes + kPlaneStride * uint64_t(f);
        double const d0 = std::fabs(double(plane[0]) * p[0] + double(plane[1]) * p[1] + double(plane[2]) * p[2] +
                                    double(plane[3]));
        if (!((d0 - double(plane[4])) * (1.0 - kPlaneLengthSlack) - pointSlack < best))
            return;
        double const cx = p[0] - r.centre[0], cy = p[1] - r.centre[1], cz = p[2] - r.centre[2];
        double const sphere = r.radius + best + pointSlack;
        if (cx * cx + cy * cy + cz * cz > sphere * sphere)
            return;
        // The distance to the edge's line, no nearer than to the edge
        // itself: |AP x AB| / |AB|, compared squared without a division.
        float const* capsule = r.capsule;
        double const ap[3] = {p[0] - capsule[0], p[1] - capsule[1], p[2] - capsule[2]};
        double const ab[3] = {double(capsule[3]) - capsule[0], double(capsule[4]) - capsule[1],
                              double(capsule[5]) - capsule[2]};
        double const c[3] = {ap[1] * ab[2] - ap[2] * ab[1], ap[2] * ab[0] - ap[0] * ab[2],
                             ap[0] * ab[1] - ap[1] * ab[0]};
        double const around = double(capsule[6]) + best + pointSlack;
        if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] > around * around * (ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]))
            return;
        ++g.m_distanceCount;
        double const d = distanceToRecord(r, p, g.m_segmentCount);
        if (d < best) {
            best = d;
            bestSlot = f;
            double const reach = best * (1.0 + 1e-9) + slack;
            reach2 = reach * reach;
            // The range only ever shrinks: a first face beyond the limit
            // must not widen the search past it.
            if (reach < limitRadius) {
                limitRadius = reach;
                limitMoved = true;
            }
        }
    };
    auto consider = [&](int f) {
        mark(f);
        inspect(f);
    };
    // Most searches end in the point's own cell (or sub-cell): a face is
    // listed once per list, so the first list is read without marking its
    // faces, and they are marked only when a second list is reached.
    int const* firstList = nullptr;
    uint32_t firstCount = 0;
    bool listSeen = false;
    // Marks the faces of the first list, read unmarked, once a second list
    // is reached.
    auto markFirstList = [&]() {
        if (firstList) {
            for (uint32_t n = 0; n < firstCount; ++n) mark(firstList[n]);
            firstList = nullptr;
        }
        listSeen = true;
    };
    auto considerAll = [&](auto const* faces, uint32_t count) {
        for (uint32_t n = 0; n < count && best > enough; ++n) {
            int const f = int(faces[n]);
            if (!g.m_marks.IsBitSet(static_cast<unsigned int>(f)))
                consider(f);
        }
    };
    // The point's direction from an index's corner, seen along the faces'
    // normal; false when it cannot be told (the point on the normal through
    // the corner).
    auto directionFrom = [&](C3DFaceGridMap::ListIndex const& index, double& x, double& y, double& rho2) {
        double const q[3] = {p[0] - index.centre[0], p[1] - index.centre[1], p[2] - index.centre[2]};
        double const* u1 = index.across[0];
        double const* u2 = index.across[1];
        x = q[0] * u1[0] + q[1] * u1[1] + q[2] * u1[2];
        y = q[0] * u2[0] + q[1] * u2[1] + q[2] * u2[2];
        rho2 = x * x + y * y;
        return rho2 > 0.0 && std::isfinite(rho2);
    };
    // The faces of one bucket of an index, then its wide faces, those every
    // search reads.
    auto readBucket = [&](C3DFaceGridMap::ListIndex const& index, uint32_t bucket) {
        uint32_t const* starts = g.m_indexPool.data() + index.first;
        uint32_t const* entries = starts + index.buckets + 2;
        if (bucket < index.buckets)
            considerAll(entries + starts[bucket], starts[bucket + 1] - starts[bucket]);
        considerAll(entries + starts[index.buckets], starts[index.buckets + 1] - starts[index.buckets]);
    };
    // The faces of an index whose wedge comes within bound of the point's
    // direction (x, y), but for those of bucket skip, read before; or the
    // whole list when they are too many. A face's whole wedge bounds it, so
    // the faces left out cannot come nearer than bound anywhere.
    auto readWindow = [&](C3DFaceGridMap::ListIndex const& index, int const* list, uint32_t count, double x, double y,
                          double rho2, double bound, uint32_t skip) {
        uint32_t const buckets = index.buckets;
        uint32_t const* starts = g.m_indexPool.data() + index.first;
        uint32_t const* entries = starts + buckets + 2;
        auto bucketOf = [&](double v) { return bucketAt(v, index.low, index.scale, buckets); };
        double const range = bound * (1.0 + 1e-9) + pointSlack +
                             1e-12 * (std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) +
                                      std::fabs(index.centre[0]) + std::fabs(index.centre[1]) +
                                      std::fabs(index.centre[2]));
        // Beyond a twelfth of a turn either side, the whole list.
        if (!(range * range < 0.25 * rho2)) {
            considerAll(list, count);
            return;
        }
        // The directions within the bound: the angle whose sine is
        // range / rho either side, widened for rounding.
        double const sine = range / std::sqrt(rho2) * (1.0 + 1e-6) + 1e-9;
        // Nothing more to read when the window lies in the bucket read
        // first: the pseudo-angle turns no faster than the angle, and the
        // angle whose sine is s is at most s pi / 2.
        if (skip < buckets) {
            double const own = pseudoAngle(x, y);
            double const half = sine * 1.5707963267948966 * (1.0 + 1e-9) + 1e-12;
            if (own - half > -2.0 && own + half <= 2.0 && bucketOf(own - half) == skip && bucketOf(own + half) == skip)
                return;
        }
        double const cosine = std::sqrt(1.0 - sine * sine);
        double const before = pseudoAngle(x * cosine + y * sine, y * cosine - x * sine);
        double const after = pseudoAngle(x * cosine - y * sine, y * cosine + x * sine);
        // One range of buckets, or two across the half-turn.
        uint32_t from[2], to[2];
        int ranges = 0;
        uint64_t total = 0;
        auto add = [&](double a, double b) {
            if (b < index.low || a > index.high)
                return;
            from[ranges] = bucketOf(a);
            to[ranges] = bucketOf(b);
            total += starts[to[ranges] + 1] - starts[from[ranges]];
            ++ranges;
        };
        if (before <= after) {
            add(before, after);
        } else {
            add(before, kInfinity);
            add(-kInfinity, after);
        }
        if (2 * total >= count) {
            considerAll(list, count);
            return;
        }
        for (int r = 0; r < ranges; ++r)
            for (uint32_t k = from[r]; k <= to[r] && best > enough; ++k)
                if (k != skip)
                    considerAll(entries + starts[k], starts[k + 1] - starts[k]);
    };
    // A long list through its index: first the faces whose wedge holds the
    // point's own direction (the nearest, as a rule) and the wide ones, then
    // those within the best distance found. False when the point's
    // direction from the corner cannot be told, before anything is read.
    auto visitIndexed = [&](C3DFaceGridMap::ListIndex const& index, int const* list, uint32_t count) {
        double x, y, rho2;
        if (!directionFrom(index, x, y, rho2))
            return false;
        markFirstList();
        double const own = pseudoAngle(x, y);
        uint32_t const ownBucket = own >= index.low && own <= index.high
                                       ? bucketAt(own, index.low, index.scale, index.buckets)
                                       : index.buckets;
        readBucket(index, ownBucket);
        if (best > enough)
            readWindow(index, list, count, x, y, rho2, best, ownBucket);
        return true;
    };
    auto visitList = [&](int const* list, uint32_t count, uint32_t* state) {
        if (state && best > enough) {
            C3DFaceGridMap::ListIndex const* index = g.IndexOf(*state, list, count);
            if (index && visitIndexed(*index, list, count))
                return;
        }
        if (!listSeen) {
            listSeen = true;
            firstList = list;
            firstCount = count;
            for (uint32_t n = 0; n < count && best > enough; ++n) {
                int const f = list[n];
                if (!g.m_marks.IsBitSet(static_cast<unsigned int>(f)))
                    inspect(f);
            }
            return;
        }
        markFirstList();
        considerAll(list, count);
    };
    // The gap between the point and the slab of cells i along an axis; the
    // outer cells reach to infinity, since points beyond the grid fall in them.
    auto gap = [&](int axis, int i) {
        double const lo = i == 0 ? -kInfinity : double(g.m_origin[axis]) + i * g.m_cellSize[axis];
        double const hi = i == g.m_counts[axis] - 1 ? kInfinity : double(g.m_origin[axis]) + (i + 1) * g.m_cellSize[axis];
        return std::max(0.0, std::max(lo - p[axis], p[axis] - hi));
    };
    auto cellAt = [&](int axis, double v) {
        return std::min(std::max(toCell((v - g.m_origin[axis]) / g.m_cellSize[axis]), 0), g.m_counts[axis] - 1);
    };

    // The sub-cells of a crowded cell within the best distance, each by its
    // own box.
    auto visitSubCells = [&](int x, int y, int z, int ordinal) {
        int const at[3] = {x, y, z};
        int const* divisions = g.m_subDivisions;
        double gaps[3][kSubCells];
        for (int a = 0; a < 3; ++a) {
            double const size = g.m_cellSize[a] / divisions[a];
            double const start = double(g.m_origin[a]) + at[a] * g.m_cellSize[a];
            for (int i = 0; i < divisions[a]; ++i) {
                double const lo = start + i * size, hi = lo + size;
                double const d = std::max(0.0, std::max(lo - p[a], p[a] - hi));
                gaps[a][i] = d * d;
            }
        }
        uint64_t const base = uint64_t(ordinal) * divisions[0] * divisions[1] * divisions[2];
        for (int i = 0; i < divisions[0] && best > enough; ++i) {
            if (gaps[0][i] >= reach2)
                continue;
            for (int j = 0; j < divisions[1] && best > enough; ++j) {
                if (gaps[0][i] + gaps[1][j] >= reach2)
                    continue;
                for (int k = 0; k < divisions[2] && best > enough; ++k) {
                    if (gaps[0][i] + gaps[1][j] + gaps[2][k] >= reach2)
                        continue;
                    uint64_t const sub = base + (uint64_t(i) * divisions[1] + uint64_t(j)) * divisions[2] + uint64_t(k);
                    uint32_t const first = g.m_subStart[sub];
                    uint32_t const count = g.m_subStart[sub + 1] - first;
                    uint32_t* state = nullptr;
                    if (count >= kIndexedList) {
                        if (g.m_subIndexState.empty())
                            g.m_subIndexState.assign(g.m_subCellCount, kIndexUnmade);
                        state = &g.m_subIndexState[sub];
                    }
                    visitList(g.m_subSlots + first, count, state);
                }
            }
        }
    };

    // The face the last search found gives a first bound, good when the
    // samples come in runs of nearby points; the walk still starts from the
    // point's own cell and grows shell by shell, so that a poor bound (the
    // samples of a shuffled mesh jump about) costs no more than none.
    if (g.m_lastSlot >= 0 && g.m_lastSlot < g.m_faceCount)
        consider(g.m_lastSlot);
    // Faces around a crowded corner are in no cell: those whose wedge holds
    // the point's direction (or the nearest wedges, for a direction beyond
    // them all) give a bound before the walk, and the rest of each index is
    // read within the best distance after it.
    for (C3DFaceGridMap::CornerSet const& set : g.m_cornerSets) {
        double x, y, rho2;
        if (best > enough && directionFrom(set.index, x, y, rho2))
            readBucket(set.index, bucketAt(pseudoAngle(x, y), set.index.low, set.index.scale, set.index.buckets));
    }

    // A grid whose faces are all held around corners has no cell to walk.
    uint64_t const cellCount = uint64_t(g.m_counts.x) * uint64_t(g.m_counts.y) * uint64_t(g.m_counts.z);
    bool const walk = g.m_cellStart[cellCount] > 0;
    CellRange current{};
    if (walk && best > enough) {
        if (inside) {
            current = rangeOf(g, p, p);
            clampRange(current, all);
        } else {
            current = cubeRange(g, p, outside, all);
        }
        clampRange(current, limitCells());
    }
    bool havePrevious = false;
    CellRange previous{};
    while (walk && best > enough) {
        // The cells of the range not visited before (the previous range)
        // that lie within the best distance.
        for (int x = current.lo[0]; x <= current.hi[0] && best > enough; ++x) {
            double const dx = gap(0, x);
            if (dx * dx >= reach2)
                continue;
            for (int y = current.lo[1]; y <= current.hi[1] && best > enough; ++y) {
                double const dy = gap(1, y);
                double const room = reach2 - dx * dx - dy * dy;
                if (room <= 0.0)
                    continue;
                int zlo = current.lo[2], zhi = current.hi[2];
                if (room < kInfinity) {
                    double const dz = std::sqrt(room);
                    zlo = std::max(zlo, cellAt(2, p[2] - dz));
                    zhi = std::min(zhi, cellAt(2, p[2] + dz));
                }
                bool const column = havePrevious && x >= previous.lo[0] && x <= previous.hi[0] &&
                                    y >= previous.lo[1] && y <= previous.hi[1];
                uint64_t const base = g.CellIndex(x, y, 0);
                for (int z = zlo; z <= zhi && best > enough; ++z) {
                    z = g.m_nextZ[base + uint64_t(z)];
                    if (z > zhi)
                        break;
                    if (column && z >= previous.lo[2] && z <= previous.hi[2]) {
                        z = previous.hi[2];
                        continue;
                    }
                    uint64_t const cell = base + uint64_t(z);
                    if (g.m_subOf && g.m_subOf[cell] >= 0) {
                        visitSubCells(x, y, z, g.m_subOf[cell]);
                        continue;
                    }
                    uint32_t const first = g.m_cellStart[cell];
                    uint32_t const count = g.m_cellStart[cell + 1] - first;
                    uint32_t* state = nullptr;
                    if (count >= kIndexedList) {
                        if (g.m_cellIndexState.empty())
                            g.m_cellIndexState.assign(uint64_t(g.m_counts.x) * g.m_counts.y * g.m_counts.z, kIndexUnmade);
                        state = &g.m_cellIndexState[cell];
                    }
                    visitList(g.m_cellSlots + first, count, state);
                }
            }
        }
        if (best <= enough || current.Contains(limitCells()))
            break;
        CellRange next = current;
        for (int a = 0; a < 3; ++a) {
            --next.lo[a];
            ++next.hi[a];
        }
        clampRange(next, limitCells());
        if (next == current)
            break;
        previous = current;
        havePrevious = true;
        current = next;
    }
    for (C3DFaceGridMap::CornerSet const& set : g.m_cornerSets) {
        if (!(best > enough))
            break;
        int const* list = g.m_cornerSlots.data() + set.first;
        double x, y, rho2;
        if (directionFrom(set.index, x, y, rho2))
            readWindow(set.index, list, set.count, x, y, rho2, std::min(best, limitRadius),
                       bucketAt(pseudoAngle(x, y), set.index.low, set.index.scale, set.index.buckets));
        else
            considerAll(list, set.count);
    }
    if (bestSlot >= 0)
        g.m_lastSlot = bestSlot;

    // Clear the marks word by word.
    unsigned int words = 0;
    unsigned int* bits = g.m_marks.GetBuffer(words);
    int const* faces = g.m_marked.GetData();
    for (int i = 0; i < marked; ++i) bits[static_cast<unsigned int>(faces[i]) >> 5] = 0;
    if (++g.m_searchesSinceFlush >= kFlushEvery)
        g.FlushCounters();

    distance = best;
    return best < limit && bestSlot >= 0 ? g.m_faceOf[bestSlot] : -1;
}

}  // namespace kelvane
