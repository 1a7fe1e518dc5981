// The edge-collapse loop of a reduction object: pair costs and placements
// from the summed error quadrics (Garland and Heckbert, "Surface
// Simplification Using Quadric Error Metrics", 1997) weighed by how
// constrained each end is, the quality check that postpones collapses
// spoiling or turning over triangles, the mirrored collapse that keeps
// symmetric halves in step, and the face and seam update of each collapse,
// optionally recorded for replay.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointGridMap.h"
#include "3DModule/UVWChannel.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/3DExtPoint.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "Trelmor/Trelmor/TrackInfo.h"
#include "Trelmor/Trelmor/TurnOver.h"

namespace kelvane {

namespace {

constexpr unsigned int kPointReducible = 0x1000000;
constexpr unsigned int kPointPinned = 0x80;  // never moved, whatever the mode
constexpr unsigned int kPointRemoved = kPointNoFace;
constexpr double kLargestCost = 3.40282e38;
constexpr unsigned int kAnyCorner = kPoint3DCorner | kPoint2DCorner;
// Channel values nearer than this match across a collapse when their indexes differ.
constexpr double kSameValueDistance = 0.005;

// Candidate positions of a pair.
enum CandidateSet : unsigned int {
    kCandidateOptimal = 2,
    kCandidateSegment = 4,
    kCandidateFirst = 8,
    kCandidateSecond = 16,
};

// Pair flags: order class 1 with a placement kind.
constexpr uint8_t pairFlags(unsigned int placement) { return static_cast<uint8_t>(1u | (placement << 2)); }

// What the quality check measures of a triangle, from one cross product of
// its edges: GetCompacityFactor bit for bit (the products unrounded), and the
// cross product rounded to float, which TurnsOver compares.
struct TriangleShape {
    double compacity;
    float cross[3];
};

TriangleShape triangleShape(C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c) {
    float const abx = b.x - a.x, aby = b.y - a.y, abz = b.z - a.z;
    float const acx = c.x - a.x, acy = c.y - a.y, acz = c.z - a.z;
    float const bcx = c.x - b.x, bcy = c.y - b.y, bcz = c.z - b.z;
    double const cx = double(aby) * acz - double(abz) * acy;
    double const cy = double(abz) * acx - double(abx) * acz;
    double const cz = double(abx) * acy - double(aby) * acx;
    double const sides = (double(abx) * abx + double(aby) * aby + double(abz) * abz) +
                         (double(acx) * acx + double(acy) * acy + double(acz) * acz) +
                         (double(bcx) * bcx + double(bcy) * bcy + double(bcz) * bcz);
    constexpr double kFourRootThree = 6.928203230275509;
    TriangleShape shape;
    shape.compacity = sides == 0.0 ? 0.0 : 0.5 * std::sqrt(cx * cx + cy * cy + cz * cz) * kFourRootThree / sides;
    shape.cross[0] = static_cast<float>(cx);
    shape.cross[1] = static_cast<float>(cy);
    shape.cross[2] = static_cast<float>(cz);
    return shape;
}

// The corner of a face holding the point; 2 when none does.
int cornerOf(int const* indexes, int count, int point) {
    for (int j = 0; j < count; ++j)
        if (indexes[j] == point)
            return j;
    return 2;
}

// Whether a channel corner names one of the channel's values. A corner past
// the values (left so by a clean that took a value still marked unused)
// yields no record and matches none by distance: its value is neither read
// nor moved, and the corner keeps its index.
bool namesValue(int value, int valueCount) { return value >= 0 && value < valueCount; }

bool contains(int const* indexes, int count, int point) {
    for (int j = 0; j < count; ++j)
        if (indexes[j] == point)
            return true;
    return false;
}

// onBorder for a fan of many faces: each neighbour's count of the faces
// holding it, in an open-addressed table of at least four slots a face, so
// that the fan is read once (a sort of the neighbours cost a border test of
// the centre of an 8,000-face cap more than the rest of its collapse). The
// table is kept per thread, so that it grows only to the largest fan.
bool largeFanOnBorder(C3DFaceList const& faces, int point, int const* list, int around) {
    struct Held {
        int point;
        int faces;  // 0: a free slot
    };
    thread_local std::vector<Held> table;
    unsigned int bits = 6;
    while ((size_t(1) << bits) < 4 * static_cast<size_t>(around))
        ++bits;
    size_t const mask = (size_t(1) << bits) - 1;
    table.assign(mask + 1, Held{0, 0});
    int heldOnce = 0;  // neighbours held by one face so far
    for (int f = 0; f < around; ++f) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(list[f]), n);
        if (n != 3)
            return false;
        for (int j = 0; j < 3; ++j) {
            int const b = corners[j];
            if (b == point || contains(corners, j, b))
                continue;
            // Fibonacci hashing: the high bits of the product spread runs and strides of indexes alike.
            size_t slot = static_cast<size_t>((uint64_t(static_cast<uint32_t>(b)) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
            while (table[slot].faces != 0 && table[slot].point != b)
                slot = (slot + 1) & mask;
            int const held = ++table[slot].faces;
            table[slot].point = b;
            heldOnce += held == 1 ? 1 : held == 2 ? -1 : 0;
        }
    }
    return heldOnce > 0;
}

// Whether a point lies on a border: one of its edges is held by one face of
// its fan only. False for fans of other faces.
bool onBorder(C3DFaceList const& faces, int point) {
    constexpr int kLookedAt = 64;
    int around = 0;
    int const* list = faces.GetFacesConnectedToPoint(point, around);
    if (around == 0)
        return false;
    // Past this many faces the search below would be quadratic. Such fans
    // are still looked at: a border point there with an edge held by
    // hundreds of faces would let one collapse take all of them.
    if (around > kLookedAt)
        return largeFanOnBorder(faces, point, list, around);
    int neighbours[2 * kLookedAt];
    int holding[2 * kLookedAt];
    int count = 0;
    for (int f = 0; f < around; ++f) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(list[f]), n);
        if (n != 3)
            return false;
        for (int j = 0; j < 3; ++j) {
            if (corners[j] == point || contains(corners, j, corners[j]))
                continue;
            int at = 0;
            while (at < count && neighbours[at] != corners[j])
                ++at;
            if (at == count) {
                neighbours[count] = corners[j];
                holding[count++] = 0;
            }
            ++holding[at];
        }
    }
    for (int at = 0; at < count; ++at)
        if (holding[at] == 1)
            return true;
    return false;
}

// forEachNeighbour meets each neighbour once around up to this many faces:
// each neighbour comes through two faces, and the second visit would only
// repeat an index probe. Past a few dozen faces the search costs more.
constexpr int kDedupeFaces = 64;

// A bit per point index modulo 64: a small set of points keeps the union of
// its members' bits, so that a point whose bit is clear is known absent
// without a search.
uint64_t pointBit(int point) { return uint64_t(1) << (static_cast<unsigned int>(point) & 63u); }

// One texture-coordinate (or normal) index pair taken from a removed face:
// side 0 the removed point's corner, side 1 the kept point's.
struct UVChannelReplaceInfo {
    bool used = false;
    unsigned int chosen = 1;
    int index[2] = {0, 0};
    CUVWPoint value;
    int channel = 0;
};

struct NormalChannelReplaceInfo {
    bool used = false;
    unsigned int chosen = 1;
    int index[2] = {0, 0};
    bool isBreak = false;
    C3DTVector<float> value;
};

double uvDistance(CUVWPoint const& a, CUVWPoint const& b) {
    double const du = double(a.u) - b.u, dv = double(a.v) - b.v, dw = double(a.w) - b.w;
    return std::sqrt(du * du + dv * dv + dw * dw);
}

// Starts loading, for the third corners of the faces holding both points
// (the faces a collapse removes), their face lists: the face removal edits
// those lists.
void prefetchWingLists(C3DFaceList const& faces, int kept, int removed) {
    CFaceIndexPool const* graph = faces.GetPointGraph();
    if (!graph || faces.GetPointGraphUses() == 0)
        return;
    int around = 0;
    int const* removedFaces = faces.GetFacesConnectedToPoint(removed, around);
    for (int i = 0; i < around; ++i) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(removedFaces[i]), n);
        if (!contains(corners, n, kept))
            continue;
        for (int j = 0; j < n; ++j) {
            unsigned int const wing = static_cast<unsigned int>(corners[j]);
            if (corners[j] == kept || corners[j] == removed)
                continue;
            graph->PrefetchEntry(wing);
        }
    }
}

}  // namespace

// ---- pair cost -------------------------------------------------------------------------------

namespace {

// 1 (free) to 8 (not reducible), from the point's flags, the mode and
// whether the point lies on the symmetry plane.
inline int moveFactor(unsigned int flags, uint64_t mode, bool ownMirror, bool& seam) {
    if (!(flags & kPointReducible))
        return 8;
    if (flags & kPointPinned)
        return 7;
    if (ownMirror)
        return 6;
    if ((mode & (kOptimizeBorderSoft | kOptimizeBorderPlanes)) && (flags & kPointBorder)) {
        if (mode & (kOptimizeCornerSoft | kOptimizeCornerPlanes))
            seam = (flags & kAnyCorner) != 0;
        return (flags & kPointInnerEdge) ? 4 : 5;
    }
    if ((mode & kOptimizeUVW) && (flags & kPointUVSeam)) {
        seam = true;
        return 4;
    }
    if ((mode & kOptimizeNormals) && (flags & kPointNormalBreak)) {
        seam = true;
        return 2;
    }
    if ((mode & kOptimizeVC) && (flags & kPointVCSeam))
        return 4;
    if ((mode & kOptimizeMaterial) && (flags & kPointSeveralMaterials))
        return 3;
    if ((mode & (kOptimizeCornerSoft | kOptimizeCornerPlanes)) && (flags & kAnyCorner)) {
        seam = true;
        return 2;
    }
    return 1;
}

// The error v^T A v + 2 b^T v + c of the quadric at the point.
inline double quadricError(double const* q, C3DTPoint<float> const& point) {
    double const x = point.x, y = point.y, z = point.z;
    return x * (q[0] * x + 2.0 * (q[1] * y + q[2] * z + q[3])) + y * (q[4] * y + 2.0 * (q[5] * z + q[6])) +
           z * (q[7] * z + 2.0 * q[8]) + q[9];
}

// The minimum -A^-1 b of the quadric into out, A^-1's upper triangle into
// inv; false when A is singular or too near it.
inline bool quadricMinimum(double const* q, double* inv, C3DTPoint<float>& out) {
    double pos = 0.0, neg = 0.0;
    auto const add = [&](double v) { (v >= 0.0 ? pos : neg) += v; };
    add(q[0] * q[4] * q[7]);
    add(q[1] * q[5] * q[2]);
    add(q[1] * q[2] * q[5]);
    add(-(q[4] * q[2] * q[2]));
    add(-(q[1] * q[1] * q[7]));
    add(-(q[0] * q[5] * q[5]));
    double const det = pos + neg;
    if (det == 0.0 || !(std::fabs(det / (pos - neg)) >= 1e-12))
        return false;
    inv[0] = (q[4] * q[7] - q[5] * q[5]) / det;
    inv[1] = -(q[1] * q[7] - q[5] * q[2]) / det;
    inv[2] = (q[1] * q[5] - q[4] * q[2]) / det;
    inv[3] = (q[0] * q[7] - q[2] * q[2]) / det;
    inv[4] = -(q[0] * q[5] - q[1] * q[2]) / det;
    inv[5] = (q[0] * q[4] - q[1] * q[1]) / det;
    double const bx = q[3], by = q[6], bz = q[8];
    out.x = static_cast<float>(-(inv[0] * bx + inv[1] * by + inv[2] * bz));
    out.y = static_cast<float>(-(inv[1] * bx + inv[3] * by + inv[4] * bz));
    out.z = static_cast<float>(-(inv[2] * bx + inv[4] * by + inv[5] * bz));
    return true;
}

}  // namespace

int C3DExtObject::GetPointMoveFactor(C3DTPoint<float> const* point, int index, bool& seam) const {
    return moveFactor(point->m_flags, m_mode, IsOwnMirror(index), seam);
}

bool C3DExtObject::IsOwnMirror(int index) const {
    int mirror = -1;
    return SymmetryAxis() && m_workingSymmetry && m_workingSymmetry->Find(index, mirror) && mirror == index;
}

double C3DExtObject::ComputePointCost(CSymMatrix const& quadric, C3DTPoint<float> const& point) {
    return quadricError(quadric.m_q, point);
}

bool C3DExtObject::InverseExist(CSymMatrix const& quadric, C3DTPoint<float>& out) {
    return quadricMinimum(quadric.m_q, m_inverse, out);
}

bool C3DExtObject::FindBestPosOnLine(CSymMatrix const& quadric, C3DExtPoint const& p1, C3DExtPoint const& p2,
                                     CInitialCost* pair) {
    C3DTVector<double> const d(double(p1.x - p2.x), double(p1.y - p2.y), double(p1.z - p2.z));
    C3DTVector<double> const base(p2.x, p2.y, p2.z);
    C3DTVector<double> ad, ab;
    quadric.Mult(ad, d);
    quadric.Mult(ab, base);
    double const dad = d.Dot(ad);
    if (2.0 * dad < 1e-15)
        return false;
    double const* q = quadric.m_q;
    double const bd = q[3] * d.x + q[6] * d.y + q[8] * d.z;
    double t = -(d.Dot(ab) + base.Dot(ad) + 2.0 * bd) / (2.0 * dad);
    if (!(t > 0.0)) {
        pair->m_flags = pairFlags(kPlaceSecond);
        t = 0.0;
    } else if (t >= 1.0) {
        pair->m_flags = pairFlags(kPlaceFirst);
        t = 1.0;
    } else {
        pair->m_flags = pairFlags(kPlaceOnEdge);
    }
    pair->SetParameter(t);
    return true;
}

void C3DExtObject::ComputePairCost(CExtPointList& points, C3DFaceList*, CInitialCost* pair) {
    // Called for every pair at the start and for each new pair of a collapse:
    // the sum, the solve and the errors run on locals, through helpers the
    // compiler can inline.
    C3DExtPoint const& p1 = points.Ext(pair->m_first);
    C3DExtPoint const& p2 = points.Ext(pair->m_second);
    CSymMatrix sum = p1.m_quadric;
    sum += p2.m_quadric;
    double const* const q = sum.m_q;
    bool seam = false;
    uint64_t const mode = m_mode;
    bool const symmetry = SymmetryAxis() && m_workingSymmetry;
    int const d1 = moveFactor(p1.m_flags, mode, symmetry && IsOwnMirror(pair->m_first), seam);
    int const d2 = moveFactor(p2.m_flags, mode, symmetry && IsOwnMirror(pair->m_second), seam);
    unsigned int set;
    if (d1 > d2)
        set = kCandidateFirst;
    else if (d2 > d1)
        set = kCandidateSecond;
    else
        set = (d1 >= 2 && seam) ? 28u : 30u;
    if (mode & kOptimizeFixedEnds)
        set &= kCandidateFirst | kCandidateSecond;
    else if (mode & (kOptimizeNormals | kOptimizeUVW))
        set &= kCandidateSegment | kCandidateFirst | kCandidateSecond;

    C3DTPoint<float> candidate;
    double inverse[6];
    if ((set & kCandidateOptimal) && quadricMinimum(q, inverse, candidate)) {
        pair->m_flags = pairFlags(kPlaceOptimal);
        pair->m_cost = static_cast<float>(quadricError(q, candidate));
        pair->SetPosition(candidate.x, candidate.y, candidate.z);
        return;
    }
    if ((set & kCandidateSegment) && FindBestPosOnLine(sum, p1, p2, pair)) {
        pair->GetPos(&candidate, &points);
        pair->m_cost = static_cast<float>(quadricError(q, candidate));
        return;
    }
    double const e1 = (set & kCandidateFirst) ? quadricError(q, p1) : kLargestCost;
    double const e2 = (set & kCandidateSecond) ? quadricError(q, p2) : kLargestCost;
    double em = kLargestCost;
    if ((set & kCandidateSegment) || (e1 == kLargestCost && e2 == kLargestCost)) {
        C3DTPoint<float> const middle(static_cast<float>((p1.x + p2.x) * 0.5f), static_cast<float>((p1.y + p2.y) * 0.5f),
                                      static_cast<float>((p1.z + p2.z) * 0.5f));
        em = quadricError(q, middle);
    }
    if (e1 < e2 && e1 < em) {
        pair->m_flags = pairFlags(kPlaceFirst);
        pair->SetParameter(1.0);
        pair->m_cost = static_cast<float>(e1);
    } else if (e2 < em) {
        pair->m_flags = pairFlags(kPlaceSecond);
        pair->SetParameter(0.0);
        pair->m_cost = static_cast<float>(e2);
    } else {
        pair->m_flags = pairFlags(kPlaceOnEdge);
        pair->SetParameter(0.5);
        pair->m_cost = static_cast<float>(em);
    }
}

// ---- live pairs ------------------------------------------------------------------------------

void CPairRecords::SetSizeForOverwrite(int count) {
    size_t const records = count > 0 ? static_cast<size_t>(count) : 0;
    if (m_block && static_cast<size_t>(m_size) == records)
        return;
    Free();
    if (records == 0)
        return;
    void* const block = xmalloc(records * sizeof(CContractionCost) + kLine);
    if (!block)
        xThrowMemoryException();
    uintptr_t const address = reinterpret_cast<uintptr_t>(block);
    m_block = block;
    m_records = reinterpret_cast<CContractionCost*>((address + kLine - 1) & ~uintptr_t(kLine - 1));
    m_size = static_cast<int>(records);
}

void CPairRecords::Free() {
    xfree(m_block);
    m_block = nullptr;
    m_records = nullptr;
    m_size = 0;
}

void CPairIndex::Init(int pointCount, CContractionCost* records, void* reuse) {
    m_records = records;
    size_t const points = pointCount > 0 ? static_cast<size_t>(pointCount) : 0;
    m_used = 0;
    // Room for the overflow blocks of the points whose neighbourhood grows,
    // so that the array is seldom moved; a small mesh has next to none, and
    // the array grows when one is short.
    Reserve(points + points / 8 + 1, reuse);
    std::memset(static_cast<void*>(m_blocks), 0, points * sizeof(Block));
    m_used = points;
    m_spare = 0;
    m_lastPoint = -1;
}

void CPairIndex::Free() {
    xfree(m_memory);
    m_memory = nullptr;
    m_blocks = nullptr;
    m_used = m_capacity = 0;
    m_spare = 0;
    m_records = nullptr;
    m_lastPoint = -1;
}

void CPairIndex::Clear() {
    for (size_t i = 0; i < m_used; ++i)
        m_blocks[i].count = 0;
    m_lastPoint = -1;
}

int CPairIndex::LastHolding(int point, int block) const {
    if (point == m_lastPoint)
        return m_lastBlock;
    for (int next = m_blocks[static_cast<size_t>(block)].next;
         next != 0 && m_blocks[static_cast<size_t>(next)].count > 0; next = m_blocks[static_cast<size_t>(next)].next)
        block = next;
    return block;
}

void CPairIndex::NoteLast(int point, int block, int walked) {
    // Past a few blocks the walk costs more than the hint's upkeep.
    constexpr int kLongWalk = 2;
    if (point == m_lastPoint || walked >= kLongWalk) {
        m_lastPoint = point;
        m_lastBlock = block;
    }
}

void CPairIndex::Reserve(size_t count, void* reuse) {
    if (count <= m_capacity || m_used) {
        xfree(reuse);
        reuse = nullptr;
    }
    if (count <= m_capacity)
        return;
    // Through xmalloc, so that a large array gets huge pages.
    size_t const bytes = count * sizeof(Block) + alignof(Block);
    void* memory = reuse ? xresize(reuse, bytes, 0) : xmalloc(bytes);
    if (!memory) {
        xfree(reuse);  // a failed resize leaves it ours
        xThrowMemoryException();
    }
    uintptr_t const address = reinterpret_cast<uintptr_t>(memory);
    Block* blocks = reinterpret_cast<Block*>((address + alignof(Block) - 1) & ~uintptr_t(alignof(Block) - 1));
    if (m_used)
        std::memcpy(static_cast<void*>(blocks), m_blocks, m_used * sizeof(Block));
    xfree(m_memory);
    m_memory = memory;
    m_blocks = blocks;
    m_capacity = count;
}

int CPairIndex::NewBlock() {
    if (m_spare != 0) {
        int const block = m_spare;
        m_spare = m_blocks[static_cast<size_t>(block)].next;
        std::memset(static_cast<void*>(&m_blocks[static_cast<size_t>(block)]), 0, sizeof(Block));
        return block;
    }
    if (m_used == m_capacity)
        Reserve(m_capacity + m_capacity / 2 + 16);
    std::memset(static_cast<void*>(&m_blocks[m_used]), 0, sizeof(Block));
    return static_cast<int>(m_used++);
}

void CPairIndex::Insert(CContractionCost* pair) {
    uint32_t const record = static_cast<uint32_t>(pair - m_records);
    Add(pair->m_first, pair->m_second, record);
    Add(pair->m_second, pair->m_first, record);
}

bool CPairIndex::Remove(int point, int other) {
    if (!Take(point, other))
        return false;
    Take(other, point);
    return true;
}

void CPairIndex::Add(int point, int other, uint32_t record) {
    // Every block before the last holding one is full: the entry goes there
    // or into the block after it.
    int block = point == m_lastPoint ? m_lastBlock : point;
    int walked = 0;
    while (m_blocks[static_cast<size_t>(block)].count == kBlockEntries) {
        ++walked;
        int const next = m_blocks[static_cast<size_t>(block)].next;
        if (next == 0) {
            int const added = NewBlock();
            m_blocks[static_cast<size_t>(block)].next = added;
            block = added;
            break;
        }
        block = next;
    }
    Block& b = m_blocks[static_cast<size_t>(block)];
    b.other[b.count] = other;
    b.record[b.count] = record;
    ++b.count;
    NoteLast(point, block, walked);
}

bool CPairIndex::Take(int point, int other) {
    int block = point;
    int const slot = Locate(other, block);
    if (slot < 0)
        return false;
    // The chain's last entry fills the hole, so that the chain stays packed.
    int const last = LastHolding(point, block);
    Block& from = m_blocks[static_cast<size_t>(last)];
    Block& to = m_blocks[static_cast<size_t>(block)];
    --from.count;
    to.other[slot] = from.other[from.count];
    to.record[slot] = from.record[from.count];
    if (from.count == 0 && last != point) {
        // The block before the emptied one is not known without a walk.
        if (point == m_lastPoint)
            m_lastPoint = -1;
    } else {
        NoteLast(point, last, 0);
    }
    return true;
}

void CPairIndex::PrefetchPairsOf(int point) const {
    Block const& b = m_blocks[static_cast<size_t>(point)];
    for (int i = 0; i < b.count; ++i) {
        CContractionCost const* record = m_records + b.record[i];
        __builtin_prefetch(record, 1);
        __builtin_prefetch(&record->m_heapSlot, 1);
        Prefetch(b.other[i]);
    }
}

void CPairIndex::DropClaimed(int point) {
    // The entries left are written back from the first block on, so that the
    // chain stays packed (the write never passes the read); a list's order
    // does not matter, its pairs are distinct.
    int to = point;
    int filled = 0;
    int block = point;
    do {
        Block const& b = m_blocks[static_cast<size_t>(block)];
        int const count = b.count;
        for (int i = 0; i < count; ++i) {
            if (b.other[i] == kClaimed)
                continue;
            if (filled == kBlockEntries) {
                m_blocks[static_cast<size_t>(to)].count = kBlockEntries;
                to = m_blocks[static_cast<size_t>(to)].next;
                filled = 0;
            }
            Block& t = m_blocks[static_cast<size_t>(to)];
            t.other[filled] = b.other[i];
            t.record[filled] = b.record[i];
            ++filled;
        }
        block = b.next;
    } while (block != 0);
    m_blocks[static_cast<size_t>(to)].count = filled;
    for (int rest = m_blocks[static_cast<size_t>(to)].next; rest != 0; rest = m_blocks[static_cast<size_t>(rest)].next)
        m_blocks[static_cast<size_t>(rest)].count = 0;
    NoteLast(point, to, 0);
}

void CPairIndex::ReleaseEmpty(int point) {
    Block& own = m_blocks[static_cast<size_t>(point)];
    // The chain is packed: an empty own block means an empty list.
    if (own.count != 0 || own.next == 0)
        return;
    int last = own.next;
    while (m_blocks[static_cast<size_t>(last)].next != 0)
        last = m_blocks[static_cast<size_t>(last)].next;
    m_blocks[static_cast<size_t>(last)].next = m_spare;
    m_spare = own.next;
    own.next = 0;
    NoteLast(point, point, 0);
}

void C3DExtObject::InsertCost(CContractionCost* pair, int generation) {
    pair->m_flags = static_cast<uint8_t>((unsigned(generation) << 5) | (pair->m_flags & 0x1Fu));
    pair->m_heapSlot = m_heap.Insert(pair);
    m_pairIndex.Insert(pair);
}

namespace {

// Calls f(b) once for each other corner b of the triangles around the
// point, in graph order; faces of more than three corners are skipped.
template <class F>
void forEachNeighbour(C3DFaceList const& faces, int point, F f) {
    int around = 0;
    int const* aroundFaces = faces.GetFacesConnectedToPoint(point, around);
    bool const dedupe = around <= kDedupeFaces;
    int seen[2 * kDedupeFaces];
    int seenCount = 0;
    uint64_t maybeSeen = 0;  // pointBit of each seen neighbour
    // The first neighbour seen with each pointBit: a repeat is nearly always
    // found there, and the list is searched only when two share the bit.
    int firstWithBit[64];
    for (int i = 0; i < around; ++i) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(aroundFaces[i]), n);
        if (n > 3)
            continue;
        for (int j = 0; j < n; ++j) {
            int const b = corners[j];
            if (b == point)
                continue;
            if (dedupe) {
                uint64_t const bit = pointBit(b);
                int& first = firstWithBit[static_cast<unsigned int>(b) & 63u];
                if (maybeSeen & bit) {
                    bool met = first == b;
                    for (int k = 0; k < seenCount && !met; ++k)
                        met = seen[k] == b;
                    if (met)
                        continue;
                } else {
                    first = b;
                }
                maybeSeen |= bit;
                seen[seenCount++] = b;
            }
            f(b);
        }
    }
}

}  // namespace

void C3DExtObject::CollectPairsAround(int point) {
    m_scratchPairs.clear();
    forEachNeighbour(*m_workingFaces, point, [&](int b) {
        m_scratchPairs.push_back(point < b ? point : b);
        m_scratchPairs.push_back(point < b ? b : point);
    });
}

void C3DExtObject::PrefetchAround(int kept, int removed, bool chained) {
    C3DFaceList const& faces = *m_workingFaces;
    CFaceIndexPool const* graph = faces.GetPointGraph();
    if (!graph || faces.GetPointGraphUses() == 0)
        return;
    int aroundKept = 0, aroundRemoved = 0;
    int const* keptFaces = faces.GetFacesConnectedToPoint(kept, aroundKept);
    int const* removedFaces = faces.GetFacesConnectedToPoint(removed, aroundRemoved);
    // A pair PrefetchNextPair expected has had its ends' lists and faces
    // requested along its chain already.
    if (!chained) {
        graph->PrefetchOffset(static_cast<unsigned int>(kept));
        graph->PrefetchOffset(static_cast<unsigned int>(removed));
        graph->PrefetchEntry(static_cast<unsigned int>(kept));
        graph->PrefetchEntry(static_cast<unsigned int>(removed));
        // The pair lists of both ends: the collapse takes the pair out of them
        // first, then every pair around each end.
        m_pairIndex.Prefetch(kept);
        m_pairIndex.Prefetch(removed);
        CFaceIndexPool const& pool = faces.GetIndexPool();
        for (int i = 0; i < aroundKept; ++i)
            pool.PrefetchOffset(static_cast<unsigned int>(keptFaces[i]));
        for (int i = 0; i < aroundRemoved; ++i)
            pool.PrefetchOffset(static_cast<unsigned int>(removedFaces[i]));
        for (int i = 0; i < aroundKept; ++i)
            pool.PrefetchEntry(static_cast<unsigned int>(keptFaces[i]));
        for (int i = 0; i < aroundRemoved; ++i)
            pool.PrefetchEntry(static_cast<unsigned int>(removedFaces[i]));
    }
    // The faces the collapse takes away are among the removed point's: their
    // flags are written then.
    for (int i = 0; i < aroundRemoved; ++i)
        if (unsigned int const* flags = faces.GetFaceProperties(static_cast<unsigned int>(removedFaces[i])))
            __builtin_prefetch(flags);
    C3DPointList const& points = *m_workingPoints;
    int const pointCount = points.GetCount();
    auto const corners = [&](int const* around, int count) {
        for (int i = 0; i < count; ++i) {
            int n = 0;
            int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(around[i]), n);
            for (int j = 0; j < n; ++j)
                if (indexes[j] >= 0 && indexes[j] < pointCount)
                    __builtin_prefetch(&points[indexes[j]]);
        }
    };
    corners(keptFaces, aroundKept);
    corners(removedFaces, aroundRemoved);
}

// Once a pair is taken, the heap's top is all but always the pair taken
// next (new pairs around the kept point cost more). Its quality check starts
// with a chain of dependent misses (record, ends, their face lists, the faces,
// their corners); the chain is walked one link per step of the current
// collapse, so that every link has loaded when the next step reads it. A
// record the collapse takes out and reuses meanwhile only wastes the loads.
void C3DExtObject::PrefetchNextPair(int step) {
    C3DFaceList const& faces = *m_workingFaces;
    CFaceIndexPool const* graph = faces.GetPointGraph();
    if (!graph || faces.GetPointGraphUses() == 0)
        return;
    if (step == 0) {
        m_nextPair = m_heap.GetSize() > 0 ? m_heap.GetAt(1) : nullptr;
        if (m_nextPair)
            __builtin_prefetch(m_nextPair);
        return;
    }
    if (!m_nextPair)
        return;
    CFaceIndexPool const& pool = faces.GetIndexPool();
    for (int e = 0; e < 2; ++e) {
        int& end = m_nextEnds[e];
        switch (step) {
        case 1: {
            int const point = e == 0 ? m_nextPair->m_first : m_nextPair->m_second;
            end = point >= 0 && point < m_workingPoints->GetCount() ? point : -1;
            if (end < 0)
                continue;
            WorkingPoints().Prefetch(end);
            graph->PrefetchOffset(static_cast<unsigned int>(end));
            m_pairIndex.Prefetch(end);
            break;
        }
        case 2:
            if (end >= 0)
                graph->PrefetchEntry(static_cast<unsigned int>(end));
            break;
        default: {
            int around = 0;
            int const* aroundFaces = faces.GetFacesConnectedToPoint(end, around);
            for (int i = 0; i < around; ++i) {
                unsigned int const face = static_cast<unsigned int>(aroundFaces[i]);
                if (step == 3)
                    pool.PrefetchOffset(face);
                else
                    pool.PrefetchEntry(face);
            }
            break;
        }
        }
    }
}

void C3DExtObject::RemoveCost(int removed, int kept, CPairReuseList& reuse, unsigned int& count) {
    // The records, the other ends' lists and the heap lines form a chain of
    // loads far apart in memory: each link is started for the pairs of both
    // ends before the first one is waited for. The records are not read
    // again here: the other end comes from the neighbourhood.
    CExtPointList const& points = WorkingPoints();
    C3DFaceList const& faces = *m_workingFaces;
    // Room for every corner the walks can meet (three per face), so
    // that the claims are written without a capacity test each.
    int aroundRemoved = 0, aroundKept = 0;
    faces.GetFacesConnectedToPoint(removed, aroundRemoved);
    faces.GetFacesConnectedToPoint(kept, aroundKept);
    size_t const room = 3 * static_cast<size_t>(aroundRemoved + aroundKept);
    if (m_scratchLive.size() < room) {
        m_scratchLive.resize(room);
        m_scratchOthers.resize(room);
    }
    int found = 0;
    size_t const pointCount = static_cast<size_t>(points.GetCount());
    auto const claimAround = [&](int point, int skipped) {
        int const before = found;
        int around = 0;
        faces.GetFacesConnectedToPoint(point, around);
        // Around a large fan each neighbour's place in the list is noted in
        // one read of the list (and cleared after), instead of a search of
        // the whole list per neighbour.
        bool const marked = around > kDedupeFaces;
        if (marked) {
            if (m_scratchMarks.size() < pointCount)
                m_scratchMarks.resize(pointCount, 0);
            m_pairIndex.ForEachEntry(point, [&](int other, int64_t place) {
                if (static_cast<size_t>(other) < pointCount)
                    m_scratchMarks[static_cast<size_t>(other)] = place + 1;
            });
        }
        auto const claim = [&](int other) -> CContractionCost* {
            if (other == skipped)
                return nullptr;
            if (!marked || static_cast<size_t>(other) >= pointCount)
                return m_pairIndex.Claim(point, other);
            int64_t& place = m_scratchMarks[static_cast<size_t>(other)];
            if (place == 0)
                return nullptr;
            CContractionCost* const live = m_pairIndex.ClaimAt(place - 1);
            place = 0;
            return live;
        };
        forEachNeighbour(faces, point, [&](int other) {
            // A neighbour met twice (no dedupe around large fans) is claimed once.
            CContractionCost* const live = claim(other);
            if (!live)
                return;
            // The slot field is read here and the record rewritten when UpdateCost reuses it.
            __builtin_prefetch(live, 1);
            __builtin_prefetch(&live->m_heapSlot, 1);
            m_pairIndex.Prefetch(other);
            // The other end's record and quadric are read when UpdateCost
            // costs the kept point's new pairs, after the face update.
            points.Prefetch(other);
            m_scratchLive[static_cast<size_t>(found)] = live;
            m_scratchOthers[static_cast<size_t>(found)] = other;
            ++found;
        });
        if (marked)
            m_pairIndex.ForEachEntry(point, [&](int other, int64_t) {
                if (static_cast<size_t>(other) < pointCount)
                    m_scratchMarks[static_cast<size_t>(other)] = 0;
            });
        if (found > before)
            m_pairIndex.DropClaimed(point);
        return found - before;
    };
    int const fromRemoved = claimAround(removed, -1);
    // The pair of both ends, still live in a mirrored collapse, is the
    // removed point's: its entry in the kept point's list goes below.
    claimAround(kept, removed);
    // The records have loaded meanwhile: the heap lines of every removal are
    // requested before the first one waits.
    for (int i = 0; i < found; ++i)
        m_heap.PrefetchRemoval(m_scratchLive[i]->m_heapSlot);
    m_heap.PrefetchLast(static_cast<unsigned int>(found));
    prefetchWingLists(faces, kept, removed);
    for (int i = 0; i < found; ++i) {
        CContractionCost* const live = m_scratchLive[i];
        m_pairIndex.RemoveEntry(m_scratchOthers[i], i < fromRemoved ? removed : kept);
        if (count < static_cast<unsigned int>(reuse.GetSize()))
            reuse[static_cast<int>(count)] = live;
        else
            reuse.Add(live);
        ++count;
        if (i + 1 < found)
            m_heap.PrefetchSiftBelow(m_scratchLive[i + 1]->m_heapSlot);
        m_heap.RemoveAt(live->m_heapSlot);
    }
}

void C3DExtObject::UpdateCost(int point, CPairReuseList& reuse, int generation) {
    CExtPointList& points = WorkingPoints();
    // After RemoveCost the point has no live pair: the pairs made here are
    // then the only ones its list can hold, and a neighbourhood walked with
    // each neighbour once (up to kDedupeFaces faces) makes no pair twice, so
    // the index need not be asked.
    int around = 0;
    m_workingFaces->GetFacesConnectedToPoint(point, around);
    bool const fresh = m_pairIndex.IsEmpty(point) && around <= kDedupeFaces;
    // Around a larger fan an empty list holds only the pairs made here: a
    // neighbour's pair is there when it was marked as made.
    bool const marked = m_pairIndex.IsEmpty(point) && around > kDedupeFaces;
    size_t const pointCount = static_cast<size_t>(points.GetCount());
    if (marked && m_scratchMarks.size() < pointCount)
        m_scratchMarks.resize(pointCount, 0);
    CollectPairsAround(point);
    int const pairs = static_cast<int>(m_scratchPairs.size());
    for (int i = 0; i < pairs; i += 2) {
        int const other = m_scratchPairs[i] == point ? m_scratchPairs[i + 1] : m_scratchPairs[i];
        m_pairIndex.Prefetch(other);
        points.Prefetch(other);
    }
    int taken = 0;
    // The marks go when the loop ends, also when an index block is refused
    // its memory: a later run reads the array as all clear.
    struct MarksCleared {
        std::vector<int64_t>& marks;
        CPairReuseList& made;
        int const& count;
        int point;
        bool on;
        ~MarksCleared() {
            for (int i = 0; on && i < count; ++i) {
                size_t const other = static_cast<size_t>(made[i]->m_first == point ? made[i]->m_second : made[i]->m_first);
                if (other < marks.size())
                    marks[other] = 0;
            }
        }
    };
    MarksCleared const cleared{m_scratchMarks, reuse, taken, point, marked};
    for (int i = 0; i < pairs; i += 2) {
        int const first = m_scratchPairs[i], second = m_scratchPairs[i + 1];
        if (!(points[first].m_flags & kPointReducible) && !(points[second].m_flags & kPointReducible))
            continue;
        int const other = first == point ? second : first;
        bool const markable = marked && static_cast<size_t>(other) < pointCount;
        if (markable ? m_scratchMarks[static_cast<size_t>(other)] != 0
                     : !fresh && m_pairIndex.Find(point, other))
            continue;
        // Pairs that were dropped earlier can make the collapse ask for more
        // records than it freed: the extra pair is left out.
        if (taken >= reuse.GetSize())
            return;
        CContractionCost* pair = reuse[taken++];
        pair->m_first = first;
        pair->m_second = second;
        ComputePairCost(points, nullptr, pair);
        InsertCost(pair, generation + 1);
        if (markable)
            m_scratchMarks[static_cast<size_t>(other)] = 1;
    }
}

// ---- quality -------------------------------------------------------------------------------------

void C3DExtObject::CopyFaces(unsigned int const* faces, int count, CXArray<int, int>& out) {
    out.SetSize(count);
    for (int i = 0; i < count; ++i)
        out[i] = static_cast<int>(faces[i]);
}

bool C3DExtObject::KeepsEdgesManifold(int kept, int removed) {
    C3DFaceList const& faces = *m_workingFaces;
    int aroundKept = 0, aroundRemoved = 0;
    int const* keptFaces = faces.GetFacesConnectedToPoint(kept, aroundKept);
    int const* removedFaces = faces.GetFacesConnectedToPoint(removed, aroundRemoved);
    // The removed point's faces are read for every corner around k: around
    // ordinary fans they are summed up once, as the distinct corners of r's
    // faces other than k and r (whether one of the faces holding the corner
    // holds k too) and the triangles among them that do not hold k.
    struct RemovedFace {
        int const* corners;
        int count;
        bool holdsKept;
    };
    struct Corner {
        int point;
        bool shared;
        int held;  // faces of r holding the corner
    };
    constexpr int kListedFaces = 64;
    constexpr int kListedCorners = 3 * kListedFaces;
    bool summed = aroundRemoved <= kListedFaces;
    Corner summary[kListedCorners];
    int summaryCount = 0;
    uint64_t summaryBits = 0;  // pointBit of each corner summed up
    // The first corner summed up with each pointBit: a corner met again is
    // nearly always found there, and the summary is searched only when two
    // corners share the bit.
    int firstWithBit[64];
    int const* triangles[kListedFaces];
    int triangleCount = 0;
    // Whether r's faces are all triangles of three distinct corners: then
    // the summary's counts tell whether r lies on a border.
    bool plainFan = true;
    int keptHolders = 0;  // faces of r holding k
    auto const lookUp = [&](int g) {
        RemovedFace face;
        face.count = 0;
        face.corners = faces.GetFaceIndexes(static_cast<unsigned int>(removedFaces[g]), face.count);
        face.holdsKept = contains(face.corners, face.count, kept);
        return face;
    };
    for (int g = 0; summed && g < aroundRemoved; ++g) {
        RemovedFace const face = lookUp(g);
        if (face.count == 3 && !face.holdsKept)
            triangles[triangleCount++] = face.corners;
        keptHolders += face.holdsKept;
        plainFan = plainFan && face.count == 3 && face.corners[0] != face.corners[1] &&
                   face.corners[0] != face.corners[2] && face.corners[1] != face.corners[2];
        for (int j = 0; j < face.count && summed; ++j) {
            int const c = face.corners[j];
            if (c == kept || c == removed)
                continue;
            unsigned int const bit = static_cast<unsigned int>(c) & 63u;
            int at = summaryCount;
            if (summaryBits & pointBit(c)) {
                at = firstWithBit[bit];
                if (summary[at].point != c) {
                    at = 0;
                    while (at < summaryCount && summary[at].point != c)
                        ++at;
                }
            } else {
                firstWithBit[bit] = summaryCount;
            }
            if (at < summaryCount) {
                summary[at].shared = summary[at].shared || face.holdsKept;
                ++summary[at].held;
            } else if (summaryCount < kListedCorners) {
                summary[summaryCount++] = Corner{c, face.holdsKept, 1};
                summaryBits |= pointBit(c);
            } else {
                summed = false;  // many-sided faces: read them as they come
            }
        }
    }
    // Only a corner of r that no face shares with k can make a third face on
    // an edge: those are searched for around k, behind their own bits.
    uint64_t unsharedBits = 0;
    for (int at = 0; summed && at < summaryCount; ++at)
        if (!summary[at].shared)
            unsharedBits |= pointBit(summary[at].point);
    for (int f = 0; f < aroundKept; ++f) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(static_cast<unsigned int>(keptFaces[f]), n);
        for (int j = 0; j < n; ++j) {
            int const b = corners[j];
            if (b == kept || b == removed)
                continue;
            // b is a neighbour of k: when it is one of r as well, a face
            // holding all three must take the two edges away.
            bool neighbourOfRemoved = false;
            bool sharedFace = false;
            if (summed) {
                if (!(unsharedBits & pointBit(b)))
                    continue;
                for (int at = 0; at < summaryCount && !neighbourOfRemoved; ++at)
                    if (summary[at].point == b) {
                        neighbourOfRemoved = true;
                        sharedFace = summary[at].shared;
                    }
            } else {
                for (int g = 0; g < aroundRemoved && !sharedFace; ++g) {
                    RemovedFace const other = lookUp(g);
                    if (!contains(other.corners, other.count, b))
                        continue;
                    neighbourOfRemoved = true;
                    sharedFace = other.holdsKept;
                }
            }
            if (neighbourOfRemoved && !sharedFace)
                return false;
        }
        // A face (k, b, c) beside a face (r, b, c) would become its double.
        if (n != 3 || contains(corners, n, removed))
            continue;
        auto const doubles = [&](int const* others) {
            int matches = 0;
            for (int j = 0; j < 3; ++j)
                matches += corners[j] != kept && contains(others, 3, corners[j]);
            return matches == 2;
        };
        if (summed) {
            // Two corners besides k must be corners of r's faces.
            int candidates = 0;
            for (int j = 0; j < 3; ++j)
                candidates += corners[j] != kept && (summaryBits & pointBit(corners[j])) != 0;
            for (int t = 0; t < triangleCount && candidates >= 2; ++t)
                if (doubles(triangles[t]))
                    return false;
        } else {
            for (int g = 0; g < aroundRemoved; ++g) {
                RemovedFace const other = lookUp(g);
                if (other.count == 3 && !other.holdsKept && doubles(other.corners))
                    return false;
            }
        }
    }
    // An edge inside the surface between two points on its borders: the
    // collapse would pinch the surface at one point, and in a band one
    // triangle wide it cuts the band in two.
    bool removedOnBorder = false;
    if (summed && plainFan) {
        // r's neighbours are k, held by the faces of both, and the summed
        // corners; r is on a border when one of them is held by one face.
        removedOnBorder = keptHolders == 1;
        for (int at = 0; at < summaryCount && !removedOnBorder; ++at)
            removedOnBorder = summary[at].held == 1;
    } else {
        removedOnBorder = onBorder(faces, removed);
    }
    if (removedOnBorder && onBorder(faces, kept)) {
        int shared = 0;
        for (int g = 0; g < aroundRemoved && shared < 2; ++g)
            shared += lookUp(g).holdsKept;
        if (shared >= 2)
            return false;
    }
    return true;
}

bool C3DExtObject::BaresKeptCorner(int kept, int removed) {
    if (!(m_mode & kOptimizeCornerKeep))
        return false;
    CExtPointList const& points = WorkingPoints();
    C3DFaceList const& faces = *m_workingFaces;
    int sharedCount = 0;
    unsigned int const* shared =
        faces.GetFacesConnectedToPoints(FaceHelper(), kept, removed, kConnectionIntersection, sharedCount);
    if (sharedCount == 0 || !shared)
        return false;
    auto const isShared = [&](int face) {
        for (int s = 0; s < sharedCount; ++s)
            if (int(shared[s]) == face)
                return true;
        return false;
    };
    // Only the shared faces go: a point loses its last face when every face
    // around it is one of them.
    auto const allShared = [&](int point) {
        int count = 0;
        int const* around = faces.GetFacesConnectedToPoint(point, count);
        for (int f = 0; f < count; ++f)
            if (!isShared(around[f]))
                return false;
        return true;
    };
    auto const keptCorner = [&](int point) { return (points[point].m_flags & kAnyCorner) != 0; };
    // The kept point takes over the removed point's other faces.
    if (keptCorner(kept) && allShared(kept) && allShared(removed))
        return true;
    for (int s = 0; s < sharedCount; ++s) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(int(shared[s]), n);
        for (int j = 0; j < n; ++j)
            if (corners[j] != kept && corners[j] != removed && keptCorner(corners[j]) && allShared(corners[j]))
                return true;
    }
    return false;
}

int C3DExtObject::VerifyPairQuality(CExtPointList& points, C3DFaceList& faces, CContractionCost*, int kept,
                                    int removed, C3DTPoint<float> const& position) {
    if (!MayCollapse(kept, removed))
        return kPairForbidden;
    int count = 0;
    unsigned int const* around = faces.GetFacesConnectedToPoints(FaceHelper(), kept, removed, kConnectionSymmetric, count);
    if (count == 0 || !around)
        return kPairComputed;
    for (int axis = 0; axis < 3; ++axis)
        if (position[axis] < m_expandedBox.minimum[axis] || position[axis] > m_expandedBox.maximum[axis])
            return kPairForbidden;
    bool const shape = (m_mode & kOptimizeShapeCheck) != 0;
    bool const flip = (m_mode & kOptimizeFlipCheck) != 0;
    if (!shape && !flip)
        return kPairComputed;
    // The helper's array stays as it is until the next query: it is read in place.
    double sumBefore = 0.0, sumAfter = 0.0;
    for (int f = 0; f < count; ++f) {
        int n = 0;
        int const* corners = faces.GetFaceIndexes(around[f], n);
        if (n > 3 || n < 3)
            continue;
        C3DTPoint<float> const* before[3];
        C3DTPoint<float> const* after[3];
        for (int j = 0; j < 3; ++j) {
            before[j] = &points[corners[j]];
            after[j] = (corners[j] == kept || corners[j] == removed) ? &position : before[j];
        }
        TriangleShape const was = triangleShape(*before[0], *before[1], *before[2]);
        TriangleShape const will = triangleShape(*after[0], *after[1], *after[2]);
        double const k = was.compacity;
        if (flip) {
            // A triangle too thin to have a normal of its own is compared
            // with the next one's.
            float const* normalFrom = was.cross;
            TriangleShape next;
            if (k < 1e-6) {
                int m = 0;
                int const* nextCorners = faces.GetFaceIndexes(around[(f + 1) % count], m);
                if (m >= 3) {
                    next = triangleShape(points[nextCorners[0]], points[nextCorners[1]], points[nextCorners[2]]);
                    normalFrom = next.cross;
                }
            }
            if (TurnsOver(normalFrom, will.cross))
                return kPairForbidden;
        }
        if (shape) {
            double const kAfter = will.compacity;
            sumBefore += k;
            sumAfter += kAfter;
            if (k > 1e-6 && kAfter / k < 0.2)
                return kPairDegrading;
        }
    }
    if (shape && sumAfter / sumBefore < 0.5)
        return kPairDegrading;
    return kPairComputed;
}

// ---- the collapse loop --------------------------------------------------------------------------

void C3DExtObject::AbandonRecord() {
    InvalidateOptimization();
    m_recordFailed = false;
}

unsigned int C3DExtObject::Optimize(double value, bool& cancelled, unsigned int flags) {
    if (!m_faceList || !m_pointList)
        return 0;
    cancelled = false;
    if (m_optimizer && !m_optimizer->CanOptimizeNode(m_node)) {
        InvalidateOptimization();
        return 0;
    }
    if (!(value >= 0.0))
        return 0;
    // Recording asked for once collapses or costs were made without a record:
    // those collapses would be in no record, and a level could never undo
    // them. The reduction starts again with the record.
    if (m_recordContractions && !m_track && IsExtFlagSet(kExtCostsReady))
        InvalidateOptimization();
    if (!InitOptimization(true)) {
        cancelled = true;
        return 0;
    }
    bool const ratio = flags & kOptimizeByRatio;
    // A global ratio maps through the object's progressive threshold, unless every contraction is recorded.
    if (m_optimizer && ratio && !m_optimizer->IsFlagSet(kOptimizerRecord)) {
        bool saturated = false;
        value = m_optimizer->GetObjectRatioFromGlobalRatio(value, m_progressiveThreshold, flags, saturated);
    }
    bool const countPoints = flags & kOptimizePoints;
    auto const removable = [&] {
        return countPoints ? GetInitialRemovablePointsNumber() : GetInitialRemovableFacesNumber();
    };
    auto const removedSoFar = [&] { return countPoints ? GetRemovedPointsNumber() : GetRemovedFacesNumber(); };
    int64_t const r = removable();
    int64_t const target = ratio ? static_cast<int64_t>(double(r) * value)
                                 : static_cast<int64_t>(std::min(value, 2147483647.0));
    int64_t toRemove = r - removedSoFar() - target;
    if (toRemove < 0) {
        // Below the target already: a ratio run that went at least as far
        // stands (its last collapse may remove one face more than asked).
        // A last ratio of 1 is no such run: nothing was removed since the
        // initialisation, or a count run did the removing.
        if (ratio && m_lastRatio < 1.0 && m_lastRatio >= value)
            return 0;
        InvalidateOptimization();
        toRemove = r - target;
    }
    if (toRemove == 0)
        return 0;
    if (!InitOptimization(false)) {
        cancelled = true;
        return 0;
    }
    // Set once the working copy is rebuilt, whose initialisation starts at 1.
    m_lastRatio = ratio ? value : 1.0;
    if (!m_workingFaces || !IsExtFlagSet(kExtCostsReady))
        return 0;
    if (m_recordFailed) {
        AbandonRecord();
        return 0;
    }
    // Faces too thin to give a plane went with the quadrics and the removable
    // elements were counted again: the target holds for what is left, or the
    // collapses would also take the part of the target those faces made up.
    if (int64_t const counted = removable(); counted != r) {
        int64_t const keep = ratio ? static_cast<int64_t>(double(counted) * value) : target;
        toRemove = counted - removedSoFar() - keep;
        if (toRemove <= 0 && value != 0.0)
            return 0;
    }
    SetExtFlags(kExtReductionStarted, true);
    if (value == 0.0)
        toRemove = m_heap.GetSize();
    if (m_optimizer && toRemove > 0)
        m_optimizer->AddProgressRange(static_cast<unsigned int>(std::min<int64_t>(toRemove, UINT_MAX)));
    int64_t lastReported = toRemove;

    uint64_t const axis = SymmetryAxis();
    int const axisIndex = (axis & kOptimizeSymmetryX) ? 0 : (axis & kOptimizeSymmetryY) ? 1 : 2;
    float const plane = (m_pointBox.minimum[axisIndex] + m_pointBox.maximum[axisIndex]) * 0.5f;
    bool const recording = m_recordContractions && m_track;

    CExtPointList& points = WorkingPoints();
    C3DFaceList& faces = *m_workingFaces;
    int64_t remaining = toRemove;
    bool mirrorPending = false, mirrorNow = false;
    CContractionCost previous{};
    int previousKept = 0;
    C3DTPoint<float> previousPosition;
    C3DEdge mirror;
    m_nextPair = nullptr;
    while (m_heap.GetSize() >= 2) {
        CContractionCost* pair = nullptr;
        CContractionCost const* applied = nullptr;
        int kept = 0, removed = 0;
        C3DTPoint<float> position;
        bool const mirrorStep = mirrorNow;
        if (mirrorStep) {
            mirrorNow = false;
            bool const keptFirst = previousKept == previous.m_first;
            kept = keptFirst ? mirror.first : mirror.second;
            removed = keptFirst ? mirror.second : mirror.first;
            int shared = 0;
            if (kept == removed || (points[kept].m_flags & kPointRemoved) || (points[removed].m_flags & kPointRemoved) ||
                !(points[removed].m_flags & kPointReducible))
                continue;
            faces.GetFacesConnectedToPoints(FaceHelper(), kept, removed, kConnectionIntersection, shared);
            // The mirror collapse is left out when its edge went, it would
            // join more than two faces on an edge or take a kept corner's last face.
            if (shared == 0 || !MayCollapse(kept, removed))
                continue;
            // A point the mode keeps (a border, a corner, a selected point)
            // stays where it is, as every pair it is in plans it: the mirror
            // of the other side's planned position would move it, on a mesh
            // whose marks differ across the plane.
            if (points[kept].m_flags & kPointReducible) {
                position = previousPosition;
                position[axisIndex] = 2.0f * plane - position[axisIndex];
            } else {
                position.Set(points[kept].x, points[kept].y, points[kept].z);
            }
            applied = &previous;
        } else {
            if (value != 0.0 && remaining <= 0)
                break;
            unsigned int const size = m_heap.GetSize();
            bool found = false;
            bool stop = false;
            // Past kWatchAfter takes the slots are watched for a state they
            // held earlier in the round: a take depends only on the slots
            // (the first record, its flags in its key) while nothing moves,
            // so from a repeat on the takes go round a cycle, and whole
            // cycles are skipped. The reference moves ahead at doubling
            // spans, which finds a cycle of length p within about 2p takes
            // of entering it.
            constexpr unsigned int kWatchAfter = 16;
            unsigned int watchedAt = 0, watchSpan = 1;
            for (unsigned int taken = 1; !found && !stop; ++taken) {
                m_heap.DeleteMin(pair);
                pair->GetPos(&position, &points);
                bool const second = pair->GetPlacement() == kPlaceSecond;
                kept = second ? pair->m_second : pair->m_first;
                removed = second ? pair->m_first : pair->m_second;
                if (taken >= size) {
                    if ((m_mode & kOptimizeStrict) && (pair->GetOrderClass() & 2u)) {
                        m_heap.Free();
                        m_pairIndex.Clear();
                        stop = true;
                    } else if (!MayCollapse(kept, removed)) {
                        // Never taken, even as the last resort: the pair
                        // leaves the heap until a neighbour's collapse makes it again.
                        m_pairIndex.Remove(pair);
                        stop = true;
                        pair = nullptr;
                    } else {
                        found = true;
                    }
                    break;
                }
                PrefetchAround(kept, removed,
                               pair == m_nextPair && m_nextEnds[0] == pair->m_first && m_nextEnds[1] == pair->m_second);
                int const quality = VerifyPairQuality(points, faces, pair, kept, removed, position);
                if (quality == kPairComputed) {
                    found = true;
                } else {
                    pair->m_flags = static_cast<uint8_t>((pair->m_flags & 0x1Cu) | unsigned(quality));
                    // Back into the heap only: the pair never left the index.
                    pair->m_heapSlot = m_heap.Insert(pair);
                    // Nothing moves until the next collapse. Back in the
                    // first slot, with a heap that taking it out and in again
                    // leaves as it is, the pair is every later take of the
                    // round, with the same verdict: the round goes straight
                    // to its last take. Pairs the edge test refuses, of many
                    // closed pieces each at its last four faces, cost a whole
                    // round apiece otherwise.
                    if (pair->m_heapSlot == 1 && taken + 1 < size && m_heap.TakingTheFirstBackLeavesTheSlots()) {
                        taken = size - 1;
                    } else if (taken >= kWatchAfter && taken + 1 < size) {
                        if (watchedAt != 0 && m_heap.IsAsWatched()) {
                            // The takes after this one repeat those after
                            // watchedAt: skip whole cycles, short of the
                            // round's last take, and go on one by one.
                            unsigned int const cycle = taken - watchedAt;
                            taken += (size - 1 - taken) / cycle * cycle;
                            m_heap.StopWatching();
                            watchedAt = size;
                        } else if (watchedAt == 0 || (watchedAt < size && taken - watchedAt == watchSpan)) {
                            if (watchedAt != 0)
                                watchSpan *= 2;
                            m_heap.WatchFromHere();
                            watchedAt = taken;
                        }
                    }
                }
            }
            m_heap.StopWatching();
            if (!found) {
                if (pair == nullptr && m_heap.GetSize() > 0)
                    continue;
                break;
            }
            if (m_constraintRatio != -1.0f && pair->m_cost > m_constraintRatio)
                break;
            PrefetchNextPair(0);
            // The pairs RemoveCost takes out of both ends, and the other ends'
            // lists, load while the collapse is set up.
            m_pairIndex.PrefetchPairsOf(removed);
            m_pairIndex.PrefetchPairsOf(kept);
            m_pairIndex.Remove(pair);
            if (axis && m_workingSymmetry) {
                C3DEdge ordered;
                int const found1 = m_workingSymmetry->GetSymetricEdge(&faces, C3DEdge(pair->m_first, pair->m_second),
                                                                      ordered, true);
                mirrorPending = false;
                if (found1 == 1) {
                    mirror = ordered;
                    if (removed == pair->m_first)
                        mirrorPending = mirror.first != pair->m_first && (points[mirror.first].m_flags & kPointReducible);
                    else
                        mirrorPending =
                            mirror.second != pair->m_second && (points[mirror.second].m_flags & kPointReducible);
                }
                int partner = 0;
                if (m_workingSymmetry->Find(removed, partner)) {
                    m_workingSymmetry->Remove(removed);
                    m_workingSymmetry->Remove(partner);
                }
            }
            previous = *pair;
            applied = &previous;
        }

        // Near the limits of float the planned position can overflow (the
        // sum of two ends, the optimum of a quadric, the widened box that
        // should have caught it): the kept point then stays where it is.
        if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z))
            position.Set(points[kept].x, points[kept].y, points[kept].z);
        if (recording) {
            CTrackEdgeContraction* cell = m_track->GetNewEdgeContraction();
            if (!cell) {
                AbandonRecord();
                return 0;
            }
            cell->m_x = points[kept].x;
            cell->m_y = points[kept].y;
            cell->m_z = points[kept].z;
            cell->m_removedPoint = static_cast<uint32_t>(removed);
            cell->m_keptPoint = static_cast<uint32_t>(kept);
        } else if (m_track) {
            // A run without recording goes on from a recorded one: the record
            // misses this collapse and can no longer rebuild the levels. It
            // goes, and the next recorded run starts again.
            DeleteMe(m_track);
            m_track = nullptr;
        }
        C3DExtPoint& keptPoint = points.Ext(kept);
        C3DExtPoint& removedPoint = points.Ext(removed);
        removedPoint.m_flags |= kPointRemoved;
        keptPoint.Set(position.x, position.y, position.z);
        bool const keptCoplanar = keptPoint.m_flags & kPointCoplanarAround;
        bool const removedCoplanar = removedPoint.m_flags & kPointCoplanarAround;
        if (!keptCoplanar && !removedCoplanar) {
            keptPoint.m_quadric += removedPoint.m_quadric;
        } else if (keptCoplanar && !removedCoplanar) {
            keptPoint.m_quadric = removedPoint.m_quadric;
            keptPoint.m_flags &= ~kPointCoplanarAround;
        }
        unsigned int collected = 0;
        PrefetchNextPair(1);
        RemoveCost(removed, kept, m_reuse, collected);
        PrefetchNextPair(2);
        m_pairIndex.ReleaseEmpty(removed);
        m_pairIndex.ReleaseEmpty(kept);
        m_reuse.SetSize(static_cast<int>(collected));
        int const removedPointsBefore = m_removedPoints;
        long const removedFaces = ReplacePointInFaceList(static_cast<unsigned int>(removed),
                                                         static_cast<unsigned int>(kept), applied);
        // Points left without a face by the removed faces go with the removed point.
        int const pointsGone = 1 + (m_removedPoints - removedPointsBefore);
        PrefetchNextPair(3);
        if (m_recordFailed) {
            AbandonRecord();
            return 0;
        }
        if (value == 0.0)
            remaining = m_heap.GetSize();
        else
            remaining -= countPoints ? pointsGone : removedFaces;
        UpdateCost(kept, m_reuse, static_cast<int>(applied->GetGeneration()));
        PrefetchNextPair(4);
        m_heap.ReleaseUnusedTail();
        if (m_optimizer && (remaining <= 0 || lastReported - remaining > 10000)) {
            // The last collapse may remove a face more than the target asks:
            // the position stops at the end of the range added for this call.
            m_optimizer->AddProgressPos(
                static_cast<unsigned int>(std::max<int64_t>(0, lastReported - std::max<int64_t>(0, remaining))));
            if (m_optimizer->CheckCancelButton()) {
                cancelled = true;
                InvalidateOptimization();
                return 0;
            }
            lastReported = remaining;
        }
        ++m_removedPoints;
        if (mirrorStep) {
            mirrorPending = false;
        } else {
            previousKept = kept;
            previousPosition = position;
            mirrorNow = axis && mirrorPending;
        }
    }
    SetExtFlags(kExtReductionFinished, true);
    if (m_track)
        m_track->FreeExtra();
    ReleaseCollapseScratch();
    return static_cast<unsigned int>(removedSoFar());
}

CFaceGraphHelper& C3DExtObject::FaceHelper() {
    if (!m_faceHelper)
        m_faceHelper = std::make_unique<CFaceGraphHelper>();
    return *m_faceHelper;
}

void C3DExtObject::ReleaseCollapseScratch() {
    // The queries' answers follow the order of the helper's set, which
    // keeps the size it grew to: a grown one stays for the next run.
    static unsigned int const madeSize = CFaceGraphHelper().m_set.GetTableSize();
    if (m_faceHelper && m_faceHelper->m_set.GetTableSize() == madeSize)
        m_faceHelper.reset();
    m_reuse.RemoveAll();
    m_scratchFaces.RemoveAll();
    m_scratchPoints.RemoveAll();
    std::vector<int>().swap(m_scratchPairs);
    std::vector<CContractionCost*>().swap(m_scratchLive);
    std::vector<int>().swap(m_scratchOthers);
    std::vector<int64_t>().swap(m_scratchMarks);
}

// ---- faces and seams of one collapse -------------------------------------------------------------

long C3DExtObject::ReplacePointInFaceList(unsigned int removedPoint, unsigned int keptPoint,
                                          CContractionCost const* pair) {
    C3DFaceList& faces = *m_workingFaces;
    CExtPointList& points = WorkingPoints();
    int const r = static_cast<int>(removedPoint);
    int const k = static_cast<int>(keptPoint);
    bool const recording = m_recordContractions && m_track && !m_recordFailed;
    auto const record = [&](auto* cell) {
        if (!cell)
            m_recordFailed = true;
        return cell;
    };
    CDependentChannels* channels = m_channels;
    bool const uvw = (m_mode & kOptimizeUVW) && channels;
    bool const vc = (m_mode & kOptimizeVC) && channels;
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    bool const withNormals =
        (m_mode & kOptimizeNormals) && channels && channels->GetSpecNormalChannel(normalFaces, normals) && normalFaces &&
        normals;

    int shared = 0;
    unsigned int const* both = faces.GetFacesConnectedToPoints(FaceHelper(), r, k, kConnectionIntersection, shared);
    CopyFaces(both, shared, m_scratchFaces);

    // 1-2. Index pairs of the removed faces.
    CXArray<UVChannelReplaceInfo> uvRecords;
    CXArray<NormalChannelReplaceInfo> normalRecords;
    int uvChannelCount = 0;
    if (uvw) {
        for (int c = 0;; ++c) {
            auto* channel = static_cast<CUVWChannel*>(channels->GetChannelByIndex(c, kChannelUVW, false));
            if (!channel)
                break;
            uvChannelCount = c + 1;
            CFaceList* channelFaces = channel->GetFaceList();
            int const valueCount = channel->GetPointList() ? channel->GetPointList()->GetCount() : 0;
            for (int i = 0; i < shared; ++i) {
                unsigned int const f = static_cast<unsigned int>(m_scratchFaces[i]);
                if (!channelFaces || (channelFaces->GetFaceFlags(f) & kFaceLostGeometry))
                    continue;
                int n = 0, m = 0;
                int const* corners = faces.GetFaceIndexes(f, n);
                int const* values = channelFaces->GetFaceIndexes(f, m);
                int const cr = cornerOf(corners, n, r), ck = cornerOf(corners, n, k);
                if (cr >= m || ck >= m || !namesValue(values[cr], valueCount) || !namesValue(values[ck], valueCount))
                    continue;
                UVChannelReplaceInfo info;
                info.index[0] = values[cr];
                info.index[1] = values[ck];
                info.channel = c;
                uvRecords.Add(info);
            }
        }
    }
    if (withNormals) {
        int const normalCount = normals->GetCount();
        for (int i = 0; i < shared; ++i) {
            unsigned int const f = static_cast<unsigned int>(m_scratchFaces[i]);
            if (normalFaces->GetFaceFlags(f) & kFaceLostGeometry)
                continue;
            int n = 0, m = 0;
            int const* corners = faces.GetFaceIndexes(f, n);
            int const* values = normalFaces->GetFaceIndexes(f, m);
            int const cr = cornerOf(corners, n, r), ck = cornerOf(corners, n, k);
            if (cr >= m || ck >= m || !namesValue(values[cr], normalCount) || !namesValue(values[ck], normalCount))
                continue;
            NormalChannelReplaceInfo info;
            info.index[0] = values[cr];
            info.index[1] = values[ck];
            normalRecords.Add(info);
        }
    }

    // 3. The faces holding both points go.
    CGeomInfo context(this);
    unsigned int orphans = 0;
    for (int i = 0; i < shared; ++i) {
        unsigned int const f = static_cast<unsigned int>(m_scratchFaces[i]);
        *faces.GetFaceProperties(f) |= kFaceDegenerate;
        if (channels) {
            for (int c = 0; c < channels->GetSize(); ++c) {
                CChannel* channel = (*channels)[c];
                if (!channel || !channel->GetFaceList())
                    continue;
                unsigned int const type = channel->GetType();
                bool const mark = (vc && type == kChannelVC) || (uvw && type == kChannelUVW) ||
                                  (withNormals && channel->GetFaceList() == normalFaces);
                if (mark)
                    if (unsigned int* props = channel->GetFaceList()->GetFaceProperties(f))
                        *props |= kFaceDegenerate;
            }
        }
        ++m_removedFaces;
        orphans += faces.GraphRemoveFaceReference(&context, static_cast<int>(f), true);
        if (recording)
            if (CTrackInvalidFace* cell = record(m_track->GetNewTrackInvalidFace()))
                cell->m_index = f;
    }
    // Every point the removed faces left without a face is gone. Both points
    // are corners of every removed face, so when faceless now they are among
    // the orphans, and one of them is not an extra loss: the removed point is
    // counted by the collapse, and the kept point, when only it is faceless,
    // takes over the removed point's faces.
    if (shared > 0) {
        auto const faceless = [&faces](unsigned int point) {
            int count = 0;
            faces.GetFacesConnectedToPoint(static_cast<int>(point), count);
            return count == 0;
        };
        m_removedPoints += static_cast<int>(orphans) - int(faceless(r) || faceless(k));
    }

    // 4. Interpolation along the edge, or break flags only.
    // Only normal records compare against it: no cosine per collapse without them.
    double const threshold = withNormals ? std::cos(m_normalThreshold) : 0.0;
    auto const normalsAgree = [&](NormalChannelReplaceInfo const& info) {
        C3DTVector<float> const& n0 = (*normals)[info.index[0]];
        C3DTVector<float> const& n1 = (*normals)[info.index[1]];
        return n0.Dot(n1) > threshold;
    };
    bool const interpolate = pair && pair->GetPlacement() == kPlaceOnEdge && (m_mode & (kOptimizeNormals | kOptimizeUVW));
    int updateCount = 0;
    if (interpolate) {
        float const t = static_cast<float>(pair->GetParameter());
        for (int i = 0; i < uvRecords.GetSize(); ++i) {
            UVChannelReplaceInfo& info = uvRecords[i];
            auto* list = static_cast<CUVWPointList*>(channels->GetChannelByIndex(info.channel, kChannelUVW, false)->GetPointList());
            CUVWPoint const& a = (*list)[info.index[0]];
            CUVWPoint const& b = (*list)[info.index[1]];
            info.value = CUVWPoint(a.u + t * (b.u - a.u), a.v + t * (b.v - a.v), a.w + t * (b.w - a.w));
        }
        for (int i = 0; i < normalRecords.GetSize(); ++i) {
            NormalChannelReplaceInfo& info = normalRecords[i];
            info.isBreak = !normalsAgree(info);
            if (!info.isBreak) {
                C3DTVector<float> const& n0 = (*normals)[info.index[0]];
                C3DTVector<float> const& n1 = (*normals)[info.index[1]];
                info.value = C3DTVector<float>(n0.x + t * (n1.x - n0.x), n0.y + t * (n1.y - n0.y), n0.z + t * (n1.z - n0.z));
                info.value.Normalize();
            }
        }
        unsigned int const* update = faces.GetFacesConnectedToPoints(FaceHelper(), r, k, kConnectionUnion, updateCount);
        CopyFaces(update, updateCount, m_scratchPoints);
    } else {
        for (int i = 0; i < normalRecords.GetSize(); ++i)
            normalRecords[i].isBreak = !normalsAgree(normalRecords[i]);
        int const* update = faces.GetFacesConnectedToPoint(r, updateCount);
        m_scratchPoints.SetSize(updateCount);
        for (int i = 0; i < updateCount; ++i)
            m_scratchPoints[i] = update[i];
    }

    // 5. Re-pointing the faces and merging their channel indexes.
    for (int i = 0; i < updateCount; ++i) {
        unsigned int const f = static_cast<unsigned int>(m_scratchPoints[i]);
        int n = 0;
        int* corners = faces.GetFaceIndexes(f, n);
        for (int j = 0; j < n && j < 3; ++j) {
            int side;
            if (corners[j] == r) {
                corners[j] = k;
                side = 0;
                if (recording)
                    if (CTrackFace* cell = record(m_track->GetNewTrackFace())) {
                        cell->m_kindState = static_cast<uint8_t>((kTrackFace << 4) | (2 + j));
                        cell->m_index = f;
                    }
            } else if (corners[j] == k) {
                side = 1;
                if (recording)
                    if (CTrackFace* cell = record(m_track->GetNewTrackFace())) {
                        cell->m_kindState = static_cast<uint8_t>((kTrackFace << 4) | 1);
                        cell->m_index = f;
                    }
            } else {
                continue;
            }
            for (int c = 0; uvw && c < uvChannelCount; ++c) {
                CChannel* channel = channels->GetChannelByIndex(c, kChannelUVW, false);
                CFaceList* channelFaces = channel->GetFaceList();
                auto* list = static_cast<CUVWPointList*>(channel->GetPointList());
                if (!channelFaces || !list || (channelFaces->GetFaceFlags(f) & kFaceLostGeometry))
                    continue;
                int m = 0;
                int* values = channelFaces->GetFaceIndexes(f, m);
                if (j >= m)
                    continue;
                int const index = values[j];
                UVChannelReplaceInfo* match = nullptr;
                for (int q = 0; q < uvRecords.GetSize() && !match; ++q)
                    if (uvRecords[q].channel == c && uvRecords[q].index[side] == index)
                        match = &uvRecords[q];
                for (int q = 0; q < uvRecords.GetSize() && !match; ++q)
                    if (uvRecords[q].channel == c && namesValue(index, list->GetCount()) &&
                        uvDistance((*list)[uvRecords[q].index[side]], (*list)[index]) < kSameValueDistance)
                        match = &uvRecords[q];
                if (!match)
                    continue;
                match->used = true;
                int const merged = match->index[match->chosen];
                if (merged != index) {
                    values[j] = merged;
                    if (recording)
                        if (CTrackChannelFace* cell =
                                record(m_track->GetNewTrackChannelFace(static_cast<uint8_t>((kTrackChannelFace << 4) | (2 + j))))) {
                            cell->m_uvIndex = static_cast<uint32_t>(index);
                            cell->m_channel = static_cast<uint8_t>(c);
                        }
                }
            }
            if (withNormals && !(normalFaces->GetFaceFlags(f) & kFaceLostGeometry)) {
                int m = 0;
                int* values = normalFaces->GetFaceIndexes(f, m);
                if (j < m) {
                    int const index = values[j];
                    NormalChannelReplaceInfo* match = nullptr;
                    for (int q = 0; q < normalRecords.GetSize() && !match; ++q)
                        if (normalRecords[q].index[side] == index)
                            match = &normalRecords[q];
                    for (int q = 0; q < normalRecords.GetSize() && !match; ++q)
                        if (namesValue(index, normals->GetCount()) &&
                            (*normals)[normalRecords[q].index[side]].Distance((*normals)[index]) < kSameValueDistance)
                            match = &normalRecords[q];
                    if (match && !match->isBreak) {
                        if (points[r].m_flags & kPointNormalBreak)
                            points[k].m_flags |= kPointNormalBreak;
                        match->used = true;
                        int const merged = match->index[match->chosen];
                        if (merged != index) {
                            values[j] = merged;
                            if (recording)
                                if (CTrackNormalFace* cell = record(m_track->GetNewTrackNormalFace())) {
                                    cell->m_kindState = static_cast<uint8_t>((kTrackNormalFace << 4) | (2 + j));
                                    cell->m_normalIndex = static_cast<uint32_t>(index);
                                }
                        }
                    }
                }
            }
            break;
        }
    }

    // 6. Interpolated values.
    if (interpolate) {
        for (int i = 0; i < uvRecords.GetSize(); ++i) {
            UVChannelReplaceInfo const& info = uvRecords[i];
            if (!info.used)
                continue;
            auto* list = static_cast<CUVWPointList*>(channels->GetChannelByIndex(info.channel, kChannelUVW, false)->GetPointList());
            CUVWPoint& target = (*list)[info.index[info.chosen]];
            if (target.u == info.value.u && target.v == info.value.v && target.w == info.value.w)
                continue;
            if (recording)
                if (CTrackUVContraction* cell = record(m_track->GetNewUVContraction())) {
                    cell->m_channel = static_cast<uint8_t>(info.channel);
                    cell->m_u = target.u;
                    cell->m_v = target.v;
                    cell->m_w = target.w;
                    cell->m_uvPoint = static_cast<uint32_t>(info.index[info.chosen]);
                }
            target.m_flags = 0;
            target.u = info.value.u;
            target.v = info.value.v;
            target.w = info.value.w;
        }
        for (int i = 0; i < normalRecords.GetSize(); ++i) {
            NormalChannelReplaceInfo const& info = normalRecords[i];
            if (!info.used || info.isBreak)
                continue;
            C3DTVector<float>& target = (*normals)[info.index[info.chosen]];
            if (target.x == info.value.x && target.y == info.value.y && target.z == info.value.z)
                continue;
            if (recording)
                if (CTrackNormalContraction* cell = record(m_track->GetNewNormalContraction())) {
                    cell->m_x = target.x;
                    cell->m_y = target.y;
                    cell->m_z = target.z;
                    cell->m_normal = static_cast<uint32_t>(info.index[info.chosen]);
                }
            target.m_flags = 0;
            target.Set(info.value.x, info.value.y, info.value.z);
        }
    }

    // 7. The kept point takes over the removed point's faces.
    faces.GraphMergePointConnectivity(r, k);
    int left = 0;
    faces.GetFacesConnectedToPoint(k, left);
    if (left > 0)
        points[k].m_flags &= ~kPointNoFace;
    return shared;
}

}  // namespace kelvane
