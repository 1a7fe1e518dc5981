// Point grids, weld and symmetry maps, and the point classification flags of
// the 3D point list (borders, corners, flat areas, material seams).
#include "3DModule/PointGridMap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/NewellNormal.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/ScratchBlock.h"

namespace kelvane {

namespace {

constexpr double kTwoSqrt3 = 2.0 * 1.7320508075688772;
constexpr double kMinExtent = 1e-6;
constexpr unsigned int kNoMaterial = 0xFFFFFFFFu;

// A cell index from one axis' offset; false for a non-number or an index
// beyond the type's reach: the int range for 32-bit cells, 2^62 either way
// for 64-bit ones (past it, cell ranges and neighbour steps would no longer
// fit 64 bits). The weld keeps 64-bit cells so that one point far from the
// rest (the origin is the box centre) does not push every cell beyond the
// int range and switch the weld off.
template <class INT>
bool CellIndex(float offset, double cell, INT& index) {
    constexpr double kReach = sizeof(INT) == 4 ? 2147483647.0 : 4611686018427387904.0;
    double const q = double(offset) / cell;
    if (!(std::fabs(q) < kReach))
        return false;
    index = static_cast<INT>(q);
    return true;
}

// Box of every point; false when the list has no point or the box is not
// ordered on some axis (the box is then reset to zeros).
bool OrderedBox(C3DPointList const& points, C3DTBBox<float>& box) {
    if (points.GetCount() > 0) {
        points.GetBoundingBox(box, 0, false);
        if (box.minimum.x <= box.maximum.x && box.minimum.y <= box.maximum.y && box.minimum.z <= box.maximum.z)
            return true;
    }
    box.Reset();
    return false;
}

float Coordinate(C3DTPoint<float> const& p, unsigned int axis) { return axis == 1 ? p.y : axis == 2 ? p.z : p.x; }
void SetCoordinate(C3DTPoint<float>& p, unsigned int axis, float v) { (axis == 1 ? p.y : axis == 2 ? p.z : p.x) = v; }

// Whether a point is selected by a bit filter: every point for no bits, else
// those holding some of the bits (with) or none of them.
bool IsSelected(uint32_t flags, unsigned int bits, bool with) {
    return bits == 0 || ((flags & bits) != 0) == with;
}

double Dot(C3DTVector<float> const& a, C3DTVector<float> const& b) {
    return double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
}

}  // namespace

// ---- WeldCellIndex ------------------------------------------------------------------

namespace {

using Cell = WeldCellIndex::Cell;

using NarrowCell = WeldCellIndex::NarrowCell;

template <class CELL>
bool SameCell(CELL const& a, CELL const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
// Lexicographic (x, y, z) order: x slowest, z fastest, the order in which
// the 27 cells around a cell are listed.
template <class CELL>
bool CellBefore(CELL const& a, CELL const& b) {
    return a.x != b.x ? a.x < b.x : a.y != b.y ? a.y < b.y : a.z < b.z;
}
template <class CELL>
bool CellBefore(CELL const& a, int64_t x, int64_t y, int64_t z) {
    return a.x != x ? a.x < x : a.y != y ? a.y < y : a.z < z;
}

// The cell of a point as C3DPointGridMap::GetCell works it out.
template <class CELL>
bool CellOfPoint(C3DTPoint<float> const& p, C3DTPoint<float> const& origin, double const cell[3], CELL& out) {
    return CellIndex(p.x - origin.x, cell[0], out.x) && CellIndex(p.y - origin.y, cell[1], out.y) &&
           CellIndex(p.z - origin.z, cell[2], out.z);
}

// The cells of many points of one grid.
class CCellFinder {
public:
    explicit CCellFinder(C3DPointGridMap const& grid) : m_origin(grid.GetOrigin()) {
        for (unsigned char k = 0; k < 3; ++k) m_cell[k] = grid.GetCellSize(k);
    }
    template <class CELL>
    bool Find(C3DTPoint<float> const& p, CELL& out) const { return CellOfPoint(p, m_origin, m_cell, out); }
    // Whether the cells of every point of the box (the one the grid is
    // centred on) lie within +-2^30 on each axis: then 32-bit cells serve.
    bool FitsNarrowCells(C3DTBBox<float> const& box) const {
        double const corners[2][3] = {{box.minimum.x, box.minimum.y, box.minimum.z},
                                      {box.maximum.x, box.maximum.y, box.maximum.z}};
        double const origin[3] = {m_origin.x, m_origin.y, m_origin.z};
        for (int k = 0; k < 3; ++k)
            for (auto const& corner : corners)
                if (!(std::fabs(corner[k] - origin[k]) / m_cell[k] < 1073741824.0))
                    return false;
        return true;
    }

private:
    C3DTPoint<float> m_origin;
    double m_cell[3];
};

// The lowest and the highest cell index on each axis.
template <class CELL>
struct CellRangeOf {
    CELL low, high;

    void Add(CELL const& c) {
        low = CELL{std::min(low.x, c.x), std::min(low.y, c.y), std::min(low.z, c.z)};
        high = CELL{std::max(high.x, c.x), std::max(high.y, c.y), std::max(high.z, c.z)};
    }
};

// Numbers the distinct cells of the points in order of first appearance,
// counts the points of each and keeps the range of the cells. The cells are
// found through an open-addressing table (linear probing, power-of-two size,
// at most half full) of 4-byte slots, each a cell's number + 1 (0: empty)
// under the high bits of its hash, those the slot's position does not give.
// The table is far larger than the processor's caches, so the caller fetches
// each point's slot well ahead of its use; small slots keep the table's
// pages few enough for the address translation caches.
template <class CELL>
class CCellNumbering {
public:
    explicit CCellNumbering(int pointCount) {
        // A soup of a closed triangle mesh holds each point about six times:
        // the table starts large enough for a third of the points.
        size_t size = 64;
        while (size < size_t(pointCount) / 3 && size < (size_t(1) << 31)) size *= 2;
        Resize(size);
        m_capacity = std::max<size_t>(size / 2, 64);
        m_cells.Allocate(m_capacity);
        m_counts.Allocate(m_capacity + 1);
    }

    int GetCount() const { return m_count; }
    CellRangeOf<CELL> const& GetRange() const { return m_range; }
    CScratchBlock<CELL>& Cells() { return m_cells; }
    CScratchBlock<int>& Counts() { return m_counts; }
    void FreeTable() { m_table.Free(); }

    // The table slot where the search for the cell starts, for the caller to
    // prefetch. (A function doing nothing but prefetch counts as free of
    // effects, and the compiler drops its calls.)
    void const* SlotOf(CELL const& c) const { return m_table.get() + (Hash(c) & m_mask); }

    // The number of the cell, new ones numbered in turn; counts the point.
    int Add(CELL const& c) {
        uint32_t* table = m_table.get();
        uint32_t const hash = Hash(c);
        uint32_t const mask = uint32_t(m_mask);
        uint32_t const tag = hash & ~mask;
        size_t i = hash & mask;
        for (;; i = (i + 1) & m_mask) {
            uint32_t const slot = table[i];
            if (slot == 0)
                break;
            if ((slot & ~mask) == tag) {
                int const number = int(slot & mask) - 1;
                if (SameCell(m_cells[size_t(number)], c)) {
                    ++m_counts[size_t(number)];
                    return number;
                }
            }
        }
        if (size_t(m_count) == m_capacity) {
            size_t const capacity = m_capacity * 2;
            m_cells.Grow(capacity, size_t(m_count));
            m_counts.Grow(capacity + 1, size_t(m_count));
            m_capacity = capacity;
        }
        int const number = m_count++;
        table[i] = tag | uint32_t(number + 1);
        m_cells[size_t(number)] = c;
        m_counts[size_t(number)] = 1;
        if (number == 0)
            m_range = CellRangeOf<CELL>{c, c};
        m_range.Add(c);
        if (size_t(m_count) * 2 > m_mask)
            Resize((m_mask + 1) * 2);
        return number;
    }

private:
    // Each index as 32 bits: a 64-bit one folded.
    static uint32_t Fold(int32_t v) { return uint32_t(v); }
    static uint32_t Fold(int64_t v) { return uint32_t(uint64_t(v)) ^ (uint32_t(uint64_t(v) >> 32) * 0x9E3779B9u); }
    static uint32_t Hash(CELL const& c) {
        uint32_t h = Fold(c.x) * 0x9E3779B1u ^ Fold(c.y) * 0x85EBCA77u ^ Fold(c.z) * 0xC2B2AE3Du;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        return h;
    }

    // The slots are rebuilt from the cells: their hash bits depend on the
    // table's size.
    void Resize(size_t size) {
        m_table.Allocate(size);
        std::fill(m_table.get(), m_table.get() + size, 0u);
        m_mask = size - 1;
        uint32_t const mask = uint32_t(m_mask);
        for (int number = 0; number < m_count; ++number) {
            uint32_t const hash = Hash(m_cells[size_t(number)]);
            size_t i = hash & mask;
            while (m_table[i] != 0) i = (i + 1) & m_mask;
            m_table[i] = (hash & ~mask) | uint32_t(number + 1);
        }
    }

    CScratchBlock<uint32_t> m_table;
    CScratchBlock<CELL> m_cells;
    CScratchBlock<int> m_counts;
    CellRangeOf<CELL> m_range{};
    size_t m_mask = 0;
    size_t m_capacity = 0;
    int m_count = 0;
};

// Cell sorts spread the keys into runs by this many top bits first (4,096
// runs, whose cursors stay in the second-level cache); more only when a
// key's low bits and a point index must fit 64 bits together.
constexpr int kTopBits = 12;
constexpr int kMostTopBits = 16;

// One pass of a least-significant-digit sort, 8 bits a digit: counts the
// digits of `count` items, then hands each item, in order, its place among
// those of its digit: move(i, place). Returns false, nothing moved, when all
// the items have the same digit.
template <class DIGIT, class MOVE>
bool RadixPass(int count, DIGIT digit, MOVE move) {
    uint32_t start[256] = {};
    for (int i = 0; i < count; ++i) ++start[digit(i)];
    if (start[digit(0)] == uint32_t(count))
        return false;
    uint32_t sum = 0;
    for (uint32_t& c : start) {
        uint32_t const n = c;
        c = sum;
        sum += n;
    }
    for (int i = 0; i < count; ++i) move(i, start[digit(i)]++);
    return true;
}

// Sorts a run of keys by their low `bits` bits, carrying the numbers along
// (equal keys keep their order); `keyTemp` and `numberTemp` are scratch of
// the same length. Short runs by insertion, longer ones 8 bits a pass, least
// significant first (a pass whose digit is the same for the whole run is
// skipped).
void SortRun(uint64_t* keys, int* numbers, uint64_t* keyTemp, int* numberTemp, int count, int bits) {
    if (count < 2)
        return;
    // Cells are numbered in the order of their first points, which for many
    // meshes already follows a run's order: then there is nothing to do.
    int ordered = 1;
    while (ordered < count && keys[ordered - 1] < keys[ordered]) ++ordered;
    if (ordered == count)
        return;
    if (count <= 24) {
        for (int i = 1; i < count; ++i) {
            uint64_t const key = keys[i];
            int const number = numbers[i];
            int j = i;
            for (; j > 0 && keys[j - 1] > key; --j) {
                keys[j] = keys[j - 1];
                numbers[j] = numbers[j - 1];
            }
            keys[j] = key;
            numbers[j] = number;
        }
        return;
    }
    uint64_t* keyIn = keys;
    int* numberIn = numbers;
    uint64_t* keyOut = keyTemp;
    int* numberOut = numberTemp;
    for (int shift = 0; shift < bits; shift += 8) {
        auto const digit = [keyIn, shift](int i) { return uint32_t(keyIn[i] >> shift) & 0xFF; };
        if (!RadixPass(count, digit, [&](int i, uint32_t at) {
                keyOut[at] = keyIn[i];
                numberOut[at] = numberIn[i];
            }))
            continue;
        std::swap(keyIn, keyOut);
        std::swap(numberIn, numberOut);
    }
    if (keyIn != keys) {
        std::memcpy(keys, keyIn, size_t(count) * sizeof(uint64_t));
        std::memcpy(numbers, numberIn, size_t(count) * sizeof(int));
    }
}

// Sorts keys of `bits` significant bits, carrying the numbers along (equal
// keys keep their order). One pass spreads the keys into runs by their top
// bits; each run, mostly small enough for the first-level cache, is then
// sorted by its low bits, so that only the first pass goes at large through
// memory.
void SortByKey(CScratchBlock<uint64_t>& keys, CScratchBlock<int>& numbers, int count, int bits) {
    if (count < 2 || bits == 0)
        return;
    int const topBits = std::min(bits, kTopBits);
    int const lowBits = bits - topBits;
    size_t const runs = size_t(1) << topBits;
    CScratchBlock<uint32_t> start{runs + 1};
    std::fill(start.get(), start.get() + runs + 1, 0u);
    for (int i = 0; i < count; ++i) ++start[size_t(keys[size_t(i)] >> lowBits) + 1];
    for (size_t r = 0; r < runs; ++r) start[r + 1] += start[r];
    CScratchBlock<uint64_t> keyTemp{size_t(count)};
    CScratchBlock<int> numberTemp{size_t(count)};
    {
        // Each run's cursor ends at the next run's start; the starts are
        // recovered by stepping back over the counts below.
        uint32_t* cursor = start.get();
        for (int i = 0; i < count; ++i) {
            uint32_t const at = cursor[keys[size_t(i)] >> lowBits]++;
            keyTemp[at] = keys[size_t(i)];
            numberTemp[at] = numbers[size_t(i)];
        }
    }
    keys.Swap(keyTemp);
    numbers.Swap(numberTemp);
    uint32_t begin = 0;
    for (size_t r = 0; r < runs; ++r) {
        uint32_t const end = start[r];
        SortRun(keys.get() + begin, numbers.get() + begin, keyTemp.get() + begin, numberTemp.get() + begin,
                int(end - begin), lowBits);
        begin = end;
    }
}

// Sorts distinct packed values by their bits from `from` to `from + bits`,
// carrying the bits below along (values whose sorted bits are equal keep
// their order); `temp` is scratch of the same length. Short runs by
// insertion on the whole value, which for values whose lower bits increase
// in input order is the same; longer ones 8 bits a pass, least significant
// first (a pass whose digit is the same for the whole run is skipped).
void SortPackedRun(uint64_t* values, uint64_t* temp, int count, int from, int bits) {
    if (count < 2)
        return;
    int ordered = 1;
    while (ordered < count && values[ordered - 1] < values[ordered]) ++ordered;
    if (ordered == count)
        return;
    if (count <= 24) {
        for (int i = 1; i < count; ++i) {
            uint64_t const value = values[i];
            int j = i;
            for (; j > 0 && values[j - 1] > value; --j) values[j] = values[j - 1];
            values[j] = value;
        }
        return;
    }
    uint64_t* in = values;
    uint64_t* out = temp;
    for (int shift = from; shift < from + bits; shift += 8) {
        auto const digit = [in, shift](int i) { return uint32_t(in[i] >> shift) & 0xFF; };
        if (!RadixPass(count, digit, [in, out](int i, uint32_t at) { out[at] = in[i]; }))
            continue;
        std::swap(in, out);
    }
    if (in != values)
        std::memcpy(values, in, size_t(count) * sizeof(uint64_t));
}

// The neighbours of a cell that come after it in (x, y, z) order lie in five
// runs of that order: (x, y, z + 1), then the columns (x, y + 1),
// (x + 1, y - 1), (x + 1, y), (x + 1, y + 1), each from z - 1 to z + 1.
constexpr int kForwardColumns = 4;
constexpr int kColumnStep[kForwardColumns][2] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}};

// Calls pair(s, t) for every two neighbouring cells (at most one step apart
// on every axis) at sorted positions s < t, by increasing s and, for one s,
// increasing t. One cursor per column only moves forward as s does. KEYS
// tells the order apart: packed 64-bit keys or cells compared as triples.
template <class KEYS, class PAIR>
void ForEachNeighbourPair(KEYS const& keys, int count, PAIR&& pair) {
    int cursor[kForwardColumns] = {0, 0, 0, 0};
    for (int s = 0; s < count; ++s) {
        if (s + 1 < count && keys.IsNextInColumn(s, s + 1))
            pair(s, s + 1);
        for (int k = 0; k < kForwardColumns; ++k) {
            // Mostly the cell at the cursor already lies past the run: then
            // there is nothing to pair and the cursor stays.
            int t = cursor[k];
            if (t == count || (!keys.IsBeforeColumn(t, s, k) && !keys.IsInColumn(t, s, k)))
                continue;
            while (t < count && keys.IsBeforeColumn(t, s, k)) ++t;
            cursor[k] = t;
            for (; t < count && keys.IsInColumn(t, s, k); ++t) pair(s, t);
        }
    }
}

// Cells packed into one 64-bit key each, x in the high bits: every axis
// keeps one spare value on either side, so a neighbour's key is the cell's
// key plus a constant and key order is (x, y, z) order.
struct PackedCellKeys {
    uint64_t const* key;
    uint64_t column[kForwardColumns];  // key offset of (x + dx, y + dy, z), all positive

    bool IsNextInColumn(int s, int t) const { return key[t] == key[s] + 1; }
    bool IsBeforeColumn(int t, int s, int k) const { return key[t] < key[s] + column[k] - 1; }
    bool IsInColumn(int t, int s, int k) const { return key[t] <= key[s] + column[k] + 1; }
};

template <class CELL>
struct CellTriples {
    CELL const* cell;

    bool IsNextInColumn(int s, int t) const {
        return cell[t].x == cell[s].x && cell[t].y == cell[s].y && int64_t(cell[t].z) == int64_t(cell[s].z) + 1;
    }
    bool IsBeforeColumn(int t, int s, int k) const {
        return CellBefore(cell[t], int64_t(cell[s].x) + kColumnStep[k][0], int64_t(cell[s].y) + kColumnStep[k][1],
                          int64_t(cell[s].z) - 1);
    }
    bool IsInColumn(int t, int s, int k) const {
        return int64_t(cell[t].x) == int64_t(cell[s].x) + kColumnStep[k][0] &&
               int64_t(cell[t].y) == int64_t(cell[s].y) + kColumnStep[k][1] &&
               int64_t(cell[t].z) <= int64_t(cell[s].z) + 1;
    }
};

// Pairs of cell numbers (first, second) in a growing block, two ints each.
class CPairList {
public:
    explicit CPairList(CScratchBlock<int>& pairs) : m_pairs(pairs) { m_pairs.Allocate(m_capacity * 2); }

    void Add(int first, int second) {
        if (m_count == m_capacity) {
            m_pairs.Grow(m_capacity * 4, m_capacity * 2);
            m_capacity *= 2;
        }
        m_pairs[2 * m_count] = first;
        m_pairs[2 * m_count + 1] = second;
        ++m_count;
    }
    size_t GetCount() const { return m_count; }

private:
    CScratchBlock<int>& m_pairs;
    size_t m_capacity = 1024;
    size_t m_count = 0;
};

// How cells of a range pack into one 64-bit key: field values run from 0
// (one below the lowest) to range + 2, z in the low bits.
struct CellKeyLayout {
    int64_t low[3];
    int shiftX = 0, shiftY = 0, bits = 0;

    CellKeyLayout(int64_t const lo[3], int64_t const hi[3]) {
        int width[3];
        for (int k = 0; k < 3; ++k) {
            low[k] = lo[k];
            width[k] = 64 - __builtin_clzll(uint64_t(hi[k] - lo[k]) + 2);
        }
        bits = width[0] + width[1] + width[2];
        shiftY = width[2];
        shiftX = width[1] + width[2];
    }
    bool Fits() const { return bits <= 64; }
    uint64_t Key(int64_t x, int64_t y, int64_t z) const {
        return (uint64_t(x - low[0] + 1) << shiftX) | (uint64_t(y - low[1] + 1) << shiftY) | uint64_t(z - low[2] + 1);
    }
};

// Calls pair(s, t) for every two neighbouring cells among sorted keys of a
// layout, at positions s < t (see ForEachNeighbourPair).
template <class PAIR>
void ForEachNeighbourPairOfKeys(uint64_t const* keys, int count, CellKeyLayout const& layout, PAIR&& pair) {
    PackedCellKeys packed{keys, {}};
    for (int k = 0; k < kForwardColumns; ++k)
        packed.column[k] = uint64_t(kColumnStep[k][0]) * (uint64_t(1) << layout.shiftX) +
                           uint64_t(int64_t(kColumnStep[k][1])) * (uint64_t(1) << layout.shiftY);  // modulo 2^64
    ForEachNeighbourPair(packed, count, pair);
}

// Every pair of neighbouring cells as cell numbers (first, second) with the
// first before the second in (x, y, z) order, ordered by first then second.
// The cells are sorted on packed keys (radix sort) when their ranges fit in
// 64 bits, otherwise compared as triples.
template <class CELL>
void FindNeighbourPairs(CELL const* cells, int count, CellRangeOf<CELL> const& range, CPairList& pairs) {
    if (count < 2)
        return;
    CScratchBlock<int> numbers{size_t(count)};
    auto add = [&](int s, int t) { pairs.Add(numbers[size_t(s)], numbers[size_t(t)]); };

    int64_t const lo[3] = {range.low.x, range.low.y, range.low.z};
    int64_t const hi[3] = {range.high.x, range.high.y, range.high.z};
    CellKeyLayout const layout(lo, hi);
    if (!layout.Fits()) {
        for (int c = 0; c < count; ++c) numbers[size_t(c)] = c;
        std::stable_sort(numbers.get(), numbers.get() + count,
                         [cells](int a, int b) { return CellBefore(cells[a], cells[b]); });
        CScratchBlock<CELL> sorted{size_t(count)};
        for (int s = 0; s < count; ++s) sorted[size_t(s)] = cells[numbers[size_t(s)]];
        ForEachNeighbourPair(CellTriples<CELL>{sorted.get()}, count, add);
        return;
    }
    CScratchBlock<uint64_t> keys{size_t(count)};
    for (int c = 0; c < count; ++c) {
        keys[size_t(c)] = layout.Key(cells[c].x, cells[c].y, cells[c].z);
        numbers[size_t(c)] = c;
    }
    SortByKey(keys, numbers, count, layout.bits);
    ForEachNeighbourPairOfKeys(keys.get(), count, layout, add);
}

// Whether the points' cells come back soon in list order, judged on a
// window of the list's middle: few distinct cells among its points (a
// mesh's own order, each point's corners close together) keep the hash
// table's cell records in the caches; scattered points (a shuffled soup)
// meet a new cell at almost every point.
bool CellsComeBackSoon(C3DPointList const& points, CCellFinder const& finder) {
    constexpr int kWindow = 4096;
    int const n = points.GetCount();
    int const begin = n > kWindow ? (n - kWindow) / 2 : 0;
    int const end = std::min(n, begin + kWindow);
    std::vector<std::array<int64_t, 3> > cells;
    cells.reserve(size_t(end - begin));
    for (int i = begin; i < end; ++i) {
        Cell c;
        if (finder.Find(points[i], c))
            cells.push_back({c.x, c.y, c.z});
    }
    std::sort(cells.begin(), cells.end());
    size_t const distinct = size_t(std::unique(cells.begin(), cells.end()) - cells.begin());
    return distinct * 2 <= cells.size();
}

}  // namespace

WeldCellIndex::~WeldCellIndex() { Release(); }

int& WeldCellIndex::NumberByRunsFrom() {
    static int from = 1 << 22;
    return from;
}

void WeldCellIndex::Release() {
    ScratchCache::Give(m_cellOf, m_capacity[0]);
    ScratchCache::Give(m_cells ? static_cast<void*>(m_cells) : static_cast<void*>(m_narrowCells), m_capacity[1]);
    ScratchCache::Give(m_starts, m_capacity[2]);
    ScratchCache::Give(m_items, m_capacity[3]);
    ScratchCache::Give(m_neighbourStarts, m_capacity[4]);
    ScratchCache::Give(m_neighbours, m_capacity[5]);
    m_cellOf = nullptr;
    m_cells = nullptr;
    m_narrowCells = nullptr;
    m_starts = nullptr;
    m_items = nullptr;
    m_neighbourStarts = nullptr;
    m_neighbours = nullptr;
    std::fill(m_capacity, m_capacity + 6, size_t(0));
    m_pointCount = m_cellCount = 0;
}

void WeldCellIndex::Build(C3DPointList const& points, C3DPointGridMap const& grid, C3DTBBox<float> const* box,
                          Numbering numbering) {
    Release();
    CCellFinder const finder(grid);
    // Below this many points the hash table stays in the caches whatever the
    // order, and judging the order would cost as much as the build itself.
    constexpr int kSortFrom = 1 << 16;
    bool const sort = box && (numbering == Numbering::kBySort ||
                              (numbering == Numbering::kChosen && points.GetCount() >= kSortFrom &&
                               !CellsComeBackSoon(points, finder)));
    if (box && finder.FitsNarrowCells(*box)) {
        if (!sort || !BuildSorted<NarrowCell>(points, grid, *box))
            BuildWith<NarrowCell>(points, grid);
    } else if (!sort || !BuildSorted<Cell>(points, grid, *box)) {
        BuildWith<Cell>(points, grid);
    }
}

template <class CELL>
bool WeldCellIndex::BuildSorted(C3DPointList const& points, C3DPointGridMap const& grid, C3DTBBox<float> const& box) {
    int const n = points.GetCount();
    CCellFinder const finder(grid);
    // Truncation is monotonic: the box's corners bound every cell inside it.
    CELL low, high;
    if (!finder.Find(box.minimum, low) || !finder.Find(box.maximum, high))
        return false;
    int64_t const lo[3] = {low.x, low.y, low.z};
    int64_t const hi[3] = {high.x, high.y, high.z};
    if (lo[0] > hi[0] || lo[1] > hi[1] || lo[2] > hi[2])
        return false;
    CellKeyLayout const layout(lo, hi);
    if (!layout.Fits())
        return false;

    // The sort runs on 4-byte blocks only, like the weld's other per-point
    // arrays, so that a repeated weld finds them among the thread's parked
    // blocks instead of faulting in fresh pages: a key lives split in two
    // halves, and after the spread by its top bits each point is its low
    // key bits and its index packed in 64 bits, again in two halves.
    int const indexBits = n > 1 ? 64 - __builtin_clzll(uint64_t(n - 1)) : 1;
    int const topBits = std::max(std::min(layout.bits, kTopBits), layout.bits + indexBits - 64);
    if (layout.bits > 63 || topBits > kMostTopBits)
        return false;
    int const lowBits = layout.bits - topBits;
    uint64_t const lowMask = (uint64_t(1) << lowBits) - 1;
    uint64_t const indexMask = (uint64_t(1) << indexBits) - 1;
    size_t const runs = size_t(1) << topBits;

    // 1. The key of every point with a cell: its high half in cellOf (-1 for
    // no cell), its low half aside; the points counted per run of top bits.
    CScratchBlock<int> cellOf{size_t(n)};
    CScratchBlock<int> lowHalf{size_t(n)};
    CScratchBlock<uint32_t> start{runs + 1};
    std::fill(start.get(), start.get() + runs + 1, 0u);
    int items = 0;
    for (int i = 0; i < n; ++i) {
        CELL c;
        if (!finder.Find(points[i], c)) {
            cellOf[size_t(i)] = -1;
            continue;
        }
        if (c.x < lo[0] || c.x > hi[0] || c.y < lo[1] || c.y > hi[1] || c.z < lo[2] || c.z > hi[2])
            return false;
        uint64_t const key = layout.Key(c.x, c.y, c.z);
        cellOf[size_t(i)] = int(key >> 32);
        lowHalf[size_t(i)] = int(uint32_t(key));
        ++start[size_t(key >> lowBits) + 1];
        ++items;
    }
    for (size_t r = 0; r < runs; ++r) start[r + 1] += start[r];

    // 2. Spread into runs by the top bits, in point order. Each run's cursor
    // ends at the next run's start. A run's points thus come in increasing
    // order.
    bool const byRuns = n >= NumberByRunsFrom();
    // Numbering by runs reads each point's run back from cellOf (step 4):
    // it is there in the key's high half when the low bits reach past that
    // half, and put there here otherwise.
    int const runShift = lowBits >= 32 ? lowBits - 32 : 0;
    CScratchBlock<uint32_t> upper{size_t(items)};
    CScratchBlock<int> lower{size_t(items)};
    for (int i = 0; i < n; ++i) {
        if (cellOf[size_t(i)] < 0)
            continue;
        uint64_t const key = (uint64_t(uint32_t(cellOf[size_t(i)])) << 32) | uint32_t(lowHalf[size_t(i)]);
        size_t const run = size_t(key >> lowBits);
        uint32_t const at = start[run]++;
        uint64_t const packed = ((key & lowMask) << indexBits) | uint64_t(i);
        upper[at] = uint32_t(packed >> 32);
        lower[at] = int(uint32_t(packed));
        if (byRuns && lowBits < 32)
            cellOf[size_t(i)] = int(run);
    }
    // The points of each cell in turn go to lower, or by runs to lowHalf:
    // lower then keeps each run's points as they came, and in the end each
    // one's cell number.
    CScratchBlock<int>& cellPoints = byRuns ? lowHalf : lower;
    CScratchBlock<int>& runOrder = byRuns ? lower : lowHalf;
    if (!byRuns)
        lowHalf.Free();
    auto runBegin = [&](size_t r) { return r > 0 ? start[r - 1] : 0u; };

    // 3. Each run sorted on its packed values, by key, then by point (the
    // points of a cell stay in increasing index order), and numbered while
    // it sits in the caches: each run of one key is a cell, numbered in
    // (x, y, z) order. The sorted runs are never written back, which for a
    // large list saves two passes through memory. By runs, the packed
    // values carry the points' ranks in their run instead of the points,
    // which sort the same, and a point's cell number goes to its rank's
    // place in lower, in its run's stretch. Otherwise it goes to cellOf,
    // where the points come in no order: the cell number of the point some
    // places ahead is asked for early, and for that the next run is sorted
    // before this one is numbered.
    constexpr uint32_t kAhead = 32;
    uint32_t longest = 0;
    for (size_t r = 0; r < runs; ++r) longest = std::max(longest, start[r] - runBegin(r));
    // The cells' count is known only at the end: their starts and their
    // keys (for the pairing below) grow.
    size_t capacity = std::max<size_t>(size_t(items) / 4, 64);
    CScratchBlock<int> starts{capacity + 1};
    CScratchBlock<uint64_t> keys{capacity};
    int cellCount = 0;
    {
        CScratchBlock<uint64_t> runA{size_t(longest)}, runB{size_t(longest)}, runTemp{size_t(longest)};
        uint64_t* const sorted[2] = {runA.get(), runB.get()};
        auto sortRun = [&](size_t r) {
            uint64_t* const run = sorted[r & 1];
            uint32_t const begin = runBegin(r);
            uint32_t const count = start[r] - begin;
            for (uint32_t k = 0; k < count; ++k) {
                uint64_t const packed = (uint64_t(upper[begin + k]) << 32) | uint32_t(lower[begin + k]);
                run[k] = byRuns ? (packed & ~indexMask) | k : packed;
            }
            SortPackedRun(run, runTemp.get(), int(count), indexBits, lowBits);
        };
        uint64_t lastKey = 0;
        auto numberRun = [&](auto byRunsHere, size_t r, uint32_t nextCount) {
            uint64_t const* const run = sorted[r & 1];
            uint64_t const* const next = sorted[(r + 1) & 1];
            uint32_t const begin = runBegin(r);
            uint32_t const count = start[r] - begin;
            for (uint32_t k = 0; k < count; ++k) {
                if (!byRunsHere) {
                    uint32_t const ahead = k + kAhead;
                    if (ahead < count + nextCount)
                        __builtin_prefetch(
                            cellOf.get() + ((ahead < count ? run[ahead] : next[ahead - count]) & indexMask), 1);
                }
                uint64_t const packed = run[k];
                uint64_t const key = (uint64_t(r) << lowBits) | (packed >> indexBits);
                if (k == 0 || key != lastKey) {
                    if (size_t(cellCount) == capacity) {
                        starts.Grow(2 * capacity + 1, capacity);
                        keys.Grow(2 * capacity, capacity);
                        capacity *= 2;
                    }
                    starts[size_t(cellCount)] = int(begin + k);
                    keys[size_t(cellCount)] = key;
                    lastKey = key;
                    ++cellCount;
                }
                int point = int(packed & indexMask);
                if (byRunsHere) {
                    int& ranked = runOrder[begin + uint32_t(point)];
                    point = int(uint32_t(ranked) & indexMask);
                    ranked = cellCount - 1;
                } else {
                    cellOf[size_t(point)] = cellCount - 1;
                }
                cellPoints[begin + k] = point;
            }
        };
        sortRun(0);
        for (size_t r = 0; r < runs; ++r) {
            uint32_t const nextCount = r + 1 < runs ? start[r + 1] - start[r] : 0;
            if (nextCount > 0)
                sortRun(r + 1);
            if (byRuns)
                numberRun(std::true_type(), r, nextCount);
            else
                numberRun(std::false_type(), r, nextCount);
        }
    }
    starts[size_t(cellCount)] = items;
    upper.Free();

    // 4. By runs, each point's cell number in point order: the points of a
    // run meet their numbers in the order they were spread, and each run's
    // next line is asked for as the run is read.
    if (byRuns) {
        for (size_t r = runs; r > 0; --r) start[r] = start[r - 1];
        start[0] = 0;
        for (int i = 0; i < n; ++i) {
            if (cellOf[size_t(i)] < 0)
                continue;
            uint32_t const at = start[size_t(uint32_t(cellOf[size_t(i)]) >> runShift)]++;
            if (at + 16 < uint32_t(items))
                __builtin_prefetch(runOrder.get() + at + 16);
            cellOf[size_t(i)] = runOrder[at];
        }
        runOrder.Free();
    }
    start.Free();
    CScratchBlock<CELL> cells{size_t(cellCount)};
    uint64_t const zMask = (uint64_t(1) << layout.shiftY) - 1;
    uint64_t const yMask = (uint64_t(1) << (layout.shiftX - layout.shiftY)) - 1;
    for (int c = 0; c < cellCount; ++c) {
        uint64_t const key = keys[size_t(c)];
        CELL& cell = cells[size_t(c)];
        cell.x = static_cast<decltype(cell.x)>(int64_t(key >> layout.shiftX) - 1 + lo[0]);
        cell.y = static_cast<decltype(cell.y)>(int64_t((key >> layout.shiftY) & yMask) - 1 + lo[1]);
        cell.z = static_cast<decltype(cell.z)>(int64_t(key & zMask) - 1 + lo[2]);
    }

    // 5. The neighbour pairs straight from the sorted keys: cell numbers are
    // sorted positions.
    CScratchBlock<int> pairs;
    CPairList pairList(pairs);
    ForEachNeighbourPairOfKeys(keys.get(), cellCount, layout, [&](int s, int t) { pairList.Add(s, t); });
    keys.Free();
    Store(n, cellCount, cellOf, cells, starts, cellPoints, pairs, pairList.GetCount());
    return true;
}

template <class CELL>
void WeldCellIndex::BuildWith(C3DPointList const& points, C3DPointGridMap const& grid) {
    int const n = points.GetCount();
    CCellFinder const finder(grid);

    // 1. Number the cells in order of first point and count their points.
    // The cells of the next points are worked out ahead, so that their table
    // slots are on their way when needed.
    CScratchBlock<int> cellOf{size_t(n)};
    CCellNumbering<CELL> numbering(n);

    constexpr int kAhead = 64;
    struct Pending {
        CELL cell;
        bool valid;
    } ring[kAhead];
    int items = 0;
    for (int i = 0; i < n + kAhead; ++i) {
        if (i >= kAhead) {
            Pending const& due = ring[(i - kAhead) % kAhead];
            int number = -1;
            if (due.valid) {
                number = numbering.Add(due.cell);
                ++items;
            }
            cellOf[size_t(i - kAhead)] = number;
        }
        if (i < n) {
            // The points stream by once: fetched past the second-level
            // cache, they leave the table slots there.
            if (i + 64 < n)
                __builtin_prefetch(&points[i + 64], 0, 0);
            Pending& next = ring[i % kAhead];
            next.valid = finder.Find(points[i], next.cell);
            if (next.valid)
                __builtin_prefetch(numbering.SlotOf(next.cell));
        }
    }
    numbering.FreeTable();
    int const cellCount = numbering.GetCount();

    // 2. Each cell's points in increasing index order: the counts become the
    // ends of the cells' runs, and filling backwards leaves the starts.
    CScratchBlock<int>& starts = numbering.Counts();
    {
        int sum = 0;
        for (int c = 0; c < cellCount; ++c) {
            sum += starts[size_t(c)];
            starts[size_t(c)] = sum;
        }
        starts[size_t(cellCount)] = sum;
    }
    CScratchBlock<int> list{size_t(items)};
    for (int i = n - 1; i >= 0; --i)
        if (cellOf[size_t(i)] >= 0)
            list[size_t(--starts[size_t(cellOf[size_t(i)])])] = i;

    // 3. Each cell's non-empty neighbour cells, in (x, y, z) order: the pairs
    // come by increasing first cell, so appending each pair to both cells'
    // lists keeps every list sorted.
    CScratchBlock<int> pairs;
    CPairList pairList(pairs);
    FindNeighbourPairs(numbering.Cells().get(), cellCount, numbering.GetRange(), pairList);
    Store(n, cellCount, cellOf, numbering.Cells(), starts, list, pairs, pairList.GetCount());
}

template <class CELL>
void WeldCellIndex::Store(int pointCount, int cellCount, CScratchBlock<int>& cellOf, CScratchBlock<CELL>& cells,
                          CScratchBlock<int>& starts, CScratchBlock<int>& items, CScratchBlock<int> const& pairs,
                          size_t pairCount) {
    CScratchBlock<int64_t> around{size_t(cellCount) + 1};
    std::fill(around.get(), around.get() + cellCount + 1, int64_t(0));
    for (size_t k = 0; k < 2 * pairCount; ++k) ++around[size_t(pairs[k]) + 1];
    for (int c = 0; c < cellCount; ++c) around[size_t(c) + 1] += around[size_t(c)];
    CScratchBlock<int> neighbours{2 * pairCount};
    // Filling moves each start to the next cell's; they are moved back after.
    for (size_t k = 0; k < pairCount; ++k) {
        int const a = pairs[2 * k], b = pairs[2 * k + 1];
        neighbours[size_t(around[size_t(a)]++)] = b;
        neighbours[size_t(around[size_t(b)]++)] = a;
    }
    for (int c = cellCount; c > 0; --c) around[size_t(c)] = around[size_t(c - 1)];
    around[0] = 0;
    m_pointCount = pointCount;
    m_cellCount = cellCount;
    m_cellOf = cellOf.Release(&m_capacity[0]);
    StoreCells(cells.Release(&m_capacity[1]));
    m_starts = starts.Release(&m_capacity[2]);
    m_items = items.Release(&m_capacity[3]);
    m_neighbourStarts = around.Release(&m_capacity[4]);
    m_neighbours = neighbours.Release(&m_capacity[5]);
}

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
    Cell c;
    if (!CellOfPoint(point, m_origin, m_cell, c))
        return false;
    auto outside = [](int64_t v) { return v < INT32_MIN || v > INT32_MAX; };
    if (outside(c.x) || outside(c.y) || outside(c.z))
        return false;
    cell.x = c.x;
    cell.y = c.y;
    cell.z = c.z;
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
    // x is a candidate only above 1e-6 like y and z: a mesh flat in x would
    // otherwise weld with the smallest distance whatever the ratio.
    double d = 0.0;
    for (float const extent : {dx, dy, dz})
        if (extent > kMinExtent && (d == 0.0 || extent < d))
            d = extent;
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

// The box of the points that are numbers; false when none is.
bool NumbersBox(C3DPointList const& points, C3DTBBox<float>& box) {
    box.Reset();
    for (int i = 0; i < points.GetCount(); ++i) {
        C3DTPoint<float> const& p = points[i];
        if (!std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z))
            box.Extend(p);
    }
    return box.IsValid();
}

// The cell edge of a zero distance over a box: cell indexes across the box
// then fit the int range.
double ZeroDistanceOver(C3DTBBox<float> const& box) {
    double const dx = double(box.maximum.x - box.minimum.x), dy = double(box.maximum.y - box.minimum.y),
                 dz = double(box.maximum.z - box.minimum.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz) * 1.5 / 2147483647.0;
}

// The box a zero-distance weld centres and sizes its cells on, when it is
// not the box of every point: a few points far out of the bulk (a stray
// vertex at 1e10 beside a unit mesh) would make the cells so large that
// distinct points of the bulk share them, and the weld merges whole cells.
// The bulk is told by fences far outside the quartiles of each axis (64
// times the widest interquartile range, from up to 4,096 points spread over
// the list): false when the whole box lies within them, as it does for any
// ordinary mesh; else true with the box of the points within the fences.
// Also false when the quartiles leave no spread to fence with.
bool BulkBox(C3DPointList const& points, C3DTBBox<float> const& whole, C3DTBBox<float>& bulk) {
    constexpr int kSample = 4096;
    constexpr double kFence = 64.0;
    int const n = points.GetCount();
    int const step = n > kSample ? n / kSample : 1;
    std::vector<float> axis[3];
    for (auto& values : axis) values.reserve(size_t(std::min(n, kSample) + 1));
    for (int i = 0; i < n; i += step) {
        C3DTPoint<float> const& p = points[i];
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
            continue;
        axis[0].push_back(p.x);
        axis[1].push_back(p.y);
        axis[2].push_back(p.z);
    }
    size_t const m = axis[0].size();
    if (m < 4)
        return false;
    double low[3], high[3], spread = 0.0;
    for (int k = 0; k < 3; ++k) {
        std::vector<float>& v = axis[k];
        auto const q3 = v.begin() + std::ptrdiff_t(3 * (m - 1) / 4), q1 = v.begin() + std::ptrdiff_t((m - 1) / 4);
        std::nth_element(v.begin(), q3, v.end());
        std::nth_element(v.begin(), q1, q3);
        low[k] = *q1;
        high[k] = *q3;
        spread = std::max(spread, high[k] - low[k]);
    }
    if (!(spread > 0.0) || !std::isfinite(spread))
        return false;
    for (int k = 0; k < 3; ++k) {
        low[k] -= kFence * spread;
        high[k] += kFence * spread;
    }
    auto inside = [&](C3DTPoint<float> const& p) {
        return p.x >= low[0] && p.x <= high[0] && p.y >= low[1] && p.y <= high[1] && p.z >= low[2] &&
               p.z <= high[2];
    };
    if (inside(whole.minimum) && inside(whole.maximum))
        return false;
    bulk.Reset();
    for (int i = 0; i < n; ++i)
        if (inside(points[i]))
            bulk.Extend(points[i]);
    return bulk.IsValid() && !bulk.IsPoint();
}

// The empty grid GetGridCoordMap fills: origin at the box centre (moved by a
// quarter of the distance with shift), cells of half the distance.
// The box it is centred on goes to `centredOn` when asked, left invalid
// when the box is not ordered (the origin is then 0).
// With bulkOnly a zero distance centres and sizes the cells on the bulk of
// the points (BulkBox) when some lie far out of it; `centredOn` still gets
// the box of every point.
C3DPointGridMap* NewPointGrid(C3DPointList const& points, double distance, bool absolute, bool shift,
                              C3DTBBox<float>* centredOn = nullptr, bool bulkOnly = false) {
    C3DTBBox<float> box;
    bool const ordered = OrderedBox(points, box);
    if (centredOn && ordered)
        *centredOn = box;
    // A first point that is not a number leaves the box unordered: a zero
    // distance then sizes its cells on the points that are numbers, as
    // without that point (cells of the unit size would merge distinct points).
    bool const sized = ordered || (distance == 0.0 && NumbersBox(points, box));
    C3DTPoint<float> origin = sized ? box.GetCenter() : C3DTPoint<float>();
    if (distance != 0.0) {
        if (!absolute)
            distance = C3DPointGridMap::GetAbsoluteDistance(distance, box);
    } else if (sized) {
        C3DTBBox<float> bulk;
        if (bulkOnly && BulkBox(points, box, bulk)) {
            // The points out of the bulk get cells far away or none.
            origin = bulk.GetCenter();
            distance = ZeroDistanceOver(bulk);
        } else {
            distance = ZeroDistanceOver(box);
        }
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
    // Owned here until built: running out of memory while building leaks
    // nothing.
    std::unique_ptr<WeldProximityMap> map(new WeldProximityMap);
    C3DTBBox<float> box;
    map->grid = NewPointGrid(*this, distance, absolute, false, &box, true);
    map->cellIndex = new WeldCellIndex;
    map->cellIndex->Build(*this, *map->grid, box.IsValid() ? &box : nullptr);
    return map.release();
}

void C3DPointList::DeleteWeldMap(WeldProximityMap* map) const { delete map; }

int* C3DPointList::Get3DProximityPoints(int point, WeldProximityMap* map, int& count) const {
    count = 0;
    if (!map || !map->grid)
        return nullptr;
    CXArray<int, int>& out = map->neighbours;
    if (out.GetSize() < 512)
        out.SetSize(512, -1);
    int* data = out.GetData();
    int capacity = out.GetSize();
    auto append = [&](int const* items, int inCell) {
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
    };
    if (WeldCellIndex const* index = map->cellIndex) {
        // The neighbour list is in (x, y, z) order: the point's own cell goes
        // between the cells before it and those after it.
        int const own = index->CellOf(point);
        if (own < 0)
            return nullptr;
        int around = 0, inCell = 0;
        int const* cells = index->GetNeighbourCells(own, around);
        int j = 0;
        for (; j < around && CellBefore(index->GetCell(cells[j]), index->GetCell(own)); ++j) {
            int const* items = index->GetPoints(cells[j], inCell);
            append(items, inCell);
        }
        int const* items = index->GetPoints(own, inCell);
        append(items, inCell);
        for (; j < around; ++j) {
            items = index->GetPoints(cells[j], inCell);
            append(items, inCell);
        }
        return count ? data : nullptr;
    }
    C3DPointGridMap const& grid = *map->grid;
    C3DTPoint<int> centre;
    if (!grid.GetCell((*this)[point], centre))
        return nullptr;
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
                int const* items = grid.Base::Lookup(cell, inCell);
                append(items, inCell);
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
    int64_t midCell = 0;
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
    // One material on every active face (the usual case) leaves no point
    // between two: one pass in face order instead of the faces around each point.
    bool single = true;
    bool any = false;
    unsigned int only = kNoMaterial;
    for (int f = 0; f < faces.GetSize() && single; ++f) {
        if (!faces.IsFaceActive(static_cast<unsigned int>(f)))
            continue;
        unsigned int const m = materialOf(f);
        single = !any || m == only;
        only = m;
        any = true;
    }
    if (single) {
        graph.Convert(collector);
        return;
    }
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

void ComputeFaceNormals(CFaceList& faces, C3DPointList& points, CFaceNormalArray& normals) {
    normals.SetSize(faces.GetSize(), -1);
    ComputeFaceNormals(faces, points, normals.GetData());
}

void ComputeFaceNormals(CFaceList& faces, C3DPointList& points, C3DTVector<float>* normals) {
    // What C3DFace::GetNormal gives over a view of each face, without the
    // view and the point list's look-up per face.
    unsigned int const pointCount = static_cast<unsigned int>(points.GetCount());
    faces.ForEachFace(false, [&](unsigned int face, int* indexes, unsigned int count) {
        C3DTVector<float> normal(1.0f, 0.0f, 0.0f);
        bool inside = count >= 3;
        for (unsigned int k = 0; k < count && inside; ++k)
            inside = static_cast<unsigned int>(indexes[k]) < pointCount;
        if (inside)
            NewellNormal(points, indexes, static_cast<int>(count), normal, true);
        ::new (static_cast<void*>(normals + face)) C3DTVector<float>(normal);
    });
}

void C3DPointList::InitShareCoplanarFacesFlag(CGeomInfo const* context, double angle) {
    CFaceList* faces = context ? context->GetSrcFaceList() : nullptr;
    if (!faces)
        return;
    CFaceNormalArray normals;
    ComputeFaceNormals(*faces, *this, normals);
    MarkCoplanarAroundPoints(*this, *faces, angle, normals);
}

void MarkCoplanarAroundPoints(C3DPointList& points, CFaceList& faces, double angle, C3DTVector<float> const* normals,
                              int normalCount) {
    if (normalCount != faces.GetSize()) {
        CFaceNormalArray own;
        ComputeFaceNormals(faces, points, own);
        MarkCoplanarAroundPoints(points, faces, angle, own);
        return;
    }
    CGeomInfo local(&faces, &points);
    faces.InitPointToFaceGraph(&local);
    double const threshold = std::cos(angle == 0.0 ? 1.7453292519943294e-6 : angle);
    int const n = points.GetCount();
    for (int i = 0; i < n; ++i) {
        uint32_t& flags = points[i].m_flags;
        flags |= kPointCoplanarAround;
        int count = 0;
        int const* around = faces.GetFacesConnectedToPoint(i, count);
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
    faces.DeletePointToFaceGraph();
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
    CFaceNormalArray normals;
    if (faces->GetSize() > 0)
        ComputeFaceNormals(*faces, *this, normals);
    return Mark3DCornerPoints(*this, *faces, angle, normals);
}

int Mark3DCornerPoints(C3DPointList& points, CFaceList& faces, double angle, C3DTVector<float> const* normals,
                       int normalCount) {
    points.SetPointsFlags(kPoint3DCorner, false);
    int const faceCount = faces.GetSize();
    if (faceCount == 0)
        return 0;
    if (normalCount != faceCount) {
        CFaceNormalArray own;
        ComputeFaceNormals(faces, points, own);
        return Mark3DCornerPoints(points, faces, angle, own);
    }
    double const threshold = std::cos(angle);
    CGeomInfo context(&faces, &points);
    faces.InitPointToFaceGraph(&context);
    CXArray<unsigned char, unsigned char> seen;
    seen.SetSize(points.GetCount(), -1);
    std::fill(seen.GetData(), seen.GetData() + seen.GetSize(), 0);
    int corners = 0;
    for (int f = 0; f < faceCount; ++f) {
        int count = 0;
        int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(f), count);
        for (int k = 0; k < count; ++k) {
            int const p = indexes[k];
            if (p < 0 || p >= seen.GetSize() || seen[p])
                continue;
            seen[p] = 1;
            int aroundCount = 0;
            int const* around = faces.GetFacesConnectedToPoint(p, aroundCount);
            for (int j = 0; j < aroundCount; ++j) {
                if (Dot(normals[f], normals[around[j]]) < threshold) {
                    points[p].m_flags |= kPoint3DCorner;
                    ++corners;
                    break;
                }
            }
        }
    }
    faces.DeletePointToFaceGraph();
    return corners;
}

}  // namespace kelvane
