// Normal channels: construction, the vector forwarding of axis swaps and
// transforms, the specified-normal weld comparison, the face weighting, the
// smoothed point normals, the recomputation and filling of specified
// normals, and the normal break tests and flags.
#include "3DModule/NormalChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/Face.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NewellNormal.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Channel flags each kind starts with.
constexpr unsigned int kSpecNormalFlags = kChannelRecomputable | kChannelStale | kChannelSkipNullNormals;
constexpr unsigned int kPointNormalFlags = kChannelRecomputable | kChannelStale | kChannelGenerated;
constexpr unsigned int kFaceNormalFlags = kChannelRecomputable | kChannelStale | kChannelGenerated;

// Two normal records differ when they are different records and exactly one
// is unknown, or neither is and they are further apart than the angle whose
// cosine is given (the normals taken as unit).
bool normalsDiffer(CPt const* a, CPt const* b, double cosine) {
    if (a == b)
        return false;
    if (!a || !b)
        return true;
    C3DTVector<float> const& na = *static_cast<C3DTVector<float> const*>(a);
    C3DTVector<float> const& nb = *static_cast<C3DTVector<float> const*>(b);
    bool const nullA = (na.m_flags & kNormalNull) != 0;
    bool const nullB = (nb.m_flags & kNormalNull) != 0;
    if (nullA || nullB)
        return nullA != nullB;
    return na.Dot(nb) < cosine;
}

// Cosine of the angle between two face normals: 0 when either is null,
// clamped against rounding.
double faceCosine(float const* a, float const* b) {
    double const la = double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2];
    double const lb = double(b[0]) * b[0] + double(b[1]) * b[1] + double(b[2]) * b[2];
    double const root = std::sqrt(la * lb);
    if (root < 1e-15)
        return 0.0;
    double const dot = double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
    return std::clamp(dot / root, -1.0, 1.0);
}

double faceCosine(C3DTVector<float> const& a, C3DTVector<float> const& b) {
    float const fa[3] = {a.x, a.y, a.z};
    float const fb[3] = {b.x, b.y, b.z};
    return faceCosine(fa, fb);
}

// The smoothing mode a computation follows: the geometry object's, else the
// scene's.
_NormalSmoothMode smoothModeOf(CGeomInfo const* context) {
    if (C3DGeomObject* object = context ? context->GetGeomObject() : nullptr)
        return object->GetSmoothMode();
    return C3DScene::SmoothModeOf(context ? context->GetScene() : nullptr);
}

// The face normals of the context's channel set, created when missing and
// brought up to date; null without a channel set.
C3DVectorList const* refreshFaceNormals(CGeomInfo const* context) {
    CDependentChannels* channels = context ? context->GetSrcChannels() : nullptr;
    CFaceNormalChannel* faceNormals = channels ? channels->GetFaceNormalChannel() : nullptr;
    if (!faceNormals)
        return nullptr;
    faceNormals->InitNormals(context);
    return faceNormals->GetNormalVectorList();
}

// The unit normal of a face: from the face-normal list when it covers the
// face, else computed from the view.
C3DTVector<float> unitNormalOf(CGeomInfo const* context, C3DVectorList const* faceNormals, C3DFaceList& faces,
                               int face) {
    if (faceNormals && face < faceNormals->GetCount())
        return C3DTVector<float>((*faceNormals)[face].x, (*faceNormals)[face].y, (*faceNormals)[face].z);
    C3DFace view;
    C3DTVector<float> normal;
    if (faces.GetFace(static_cast<unsigned int>(face), view))
        view.GetNormal(context, normal, true);
    return normal;
}

// A normal vector as a hash key: equal exactly in x, y and z (a negative
// zero counts as zero).
struct NormalKey {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

class NormalKeyMethods {
public:
    static uint32_t HashValue(NormalKey const& key) {
        uint32_t bits[3];
        float const values[3] = {key.x + 0.0f, key.y + 0.0f, key.z + 0.0f};
        std::memcpy(bits, values, sizeof bits);
        return HashW32u(bits[0] ^ HashW32u(bits[1] ^ HashW32u(bits[2])));
    }
    static bool IsEqual(NormalKey const& a, NormalKey const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

// A cheaper hash for matching many keys at once: a few multiplications,
// whose high half depends on every bit (the matches do not depend on it).
uint32_t quickNormalHash(NormalKey const& key) {
    uint32_t bits[3];
    float const values[3] = {key.x + 0.0f, key.y + 0.0f, key.z + 0.0f};
    std::memcpy(bits, values, sizeof bits);
    uint64_t const h = bits[0] * 0x9E3779B97F4A7C15ull + bits[1] * 0xC2B2AE3D27D4EB4Full + bits[2] * 0x165667B19E3779F9ull;
    return uint32_t(h >> 32);
}

using CNormalIndexMap = CHashMap<NormalKey, NormalKey const&, int, NormalKeyMethods>;
using CPointIndexMap = CHashMap<int, int, int>;

// States of the faces around a point during smoothing.
enum FanState : unsigned char {
    kFanOpen = 0,
    kFanTaken = 1,
    kFanDone = 2,
};

void setVector(C3DTVector<float>& target, C3DTVector<float> const& value) {
    target.x = value.x;
    target.y = value.y;
    target.z = value.z;
}

// The normal of a group of faces from its summed weights. Faces without a
// direction weigh nothing, so a group made of such faces only sums to
// nothing: it keeps the normal its seed face has (theirs, all alike).
void normalizeGroup(C3DTVector<float>& sum, C3DTVector<float> const& seed) {
    if (sum.x == 0.0f && sum.y == 0.0f && sum.z == 0.0f)
        setVector(sum, seed);
    else
        sum.Normalize();
}

// Smooth filling makes one normal per filled corner, more than the one per
// emptied face the list was sized for: the list grows by its grow factor.
void reserveNormal(C3DVectorList& normals, int index) {
    if (index >= normals.GetCount())
        normals.SetSize(index + 1, false, -1);
}

// The records of a point or vector list as a hot loop reads them: block and
// stride held in locals, which no store through another type can change.
template <class T>
class RecordView {
public:
    RecordView() = default;
    explicit RecordView(CElementArray const& list) : m_data(list.GetData()), m_stride(list.GetSizeOfElement()) {}
    T const& operator[](int i) const { return *reinterpret_cast<T const*>(m_data + uint64_t(i) * m_stride); }

private:
    unsigned char const* m_data = nullptr;
    uint64_t m_stride = 0;
};

// Newell's sum as the face computes it, read straight from the points; false
// with a null weight where the face has no direction: fewer than three
// corners, a corner out of range, a null or a non-finite sum. kCorners, when
// not 0, is the corner count known at compile time (the loops then unroll).
template <int kCorners = 0>
inline bool newellSum(RecordView<C3DTPoint<float> > points, int pointCount, int const* idx, int count, float* w) {
    int const n = kCorners ? kCorners : count;
    w[0] = 0.0f, w[1] = 0.0f, w[2] = 0.0f;
    if (n < 3)
        return false;
#pragma GCC unroll 4
    for (int k = 0; k < n; ++k)
        if (idx[k] < 0 || idx[k] >= pointCount)
            return false;
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i)
        AddNewellTerm(points[idx[i]], points[idx[i + 1 < n ? i + 1 : 0]], points[idx[0]], nx, ny, nz);
    C3DTVector<float> const sum(nx, ny, nz);
    if (sum.IsNull() || !std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz))
        return false;
    w[0] = nx, w[1] = ny, w[2] = nz;
    return true;
}

// Smoothing over flat arrays for the weightings that need no corner edges
// (area and unweighted), in one pass over the faces: each point sums, in
// face order, the weights of the faces that pass the angle test against its
// first face, which is the general path's first group at the point. The few
// faces that fail are listed; the general path's later groups are made from
// them afterwards, the same way. The faces, their order around each point
// and the sums are those of the general path, so the normals are the same
// bits.
class FlatSmoothing {
public:
    // False, with nothing changed, where the general path must run instead.
    bool Run(CGeomInfo const* context, C3DFaceList& geometry, C3DPointList& points, C3DVectorList const* faceNormals,
             _NormalSmoothMode mode, float threshold);
    // The corners of a channel face given its geometry face's corners (none
    // when inactive): their normal indexes, 0 where no group holds one.
    void WriteFace(unsigned int face, int const* idx, int n, int* values, int cn) const;
    // The value of the face's corner at a point.
    int ValueAt(unsigned int face, int p) const;
    NormalKey const* GetNormals() const { return m_distinct.get(); }
    int GetNormalCount() const { return m_distinctCount; }

private:
    // A point's first group in the pass over the faces.
    struct PointSum {
        float x, y, z;  // the weights of its faces so far
        int seed;       // its first face as a seed code; kNoSeed before it has one
    };
    // A seed code: the face, or -2 - face when its normal is not of unit
    // length within kUnitSlack, where the float test below may not decide.
    static constexpr int kNoSeed = -1;
    static constexpr double kUnitSlack = 1e-6;
    static bool isUnit(double length) { return std::fabs(length - 1.0) <= kUnitSlack; }
    static int seedCode(int face, bool unit) { return unit ? face : -2 - face; }
    static int seedFace(int code) { return code >= 0 ? code : -2 - code; }
    // A face that failed the test against the first face of its point.
    struct LeftFace {
        int point;
        int face;
        float w[3];  // its weight
        int group;   // its group, then its normal index
    };
    // A point whose faces fall into more than one group.
    struct SplitPoint {
        int point;
        unsigned int first;  // its left faces in m_left, ascending
        unsigned int count;
        int firstGroup;  // its first group, then that group's normal index
    };

    // A face's weight through its view; false, with a null weight, for a
    // face without a direction.
    bool weightThroughFace(int face, float* w) const;
    // The general path's angle test between a face and its group's seed.
    bool sameGroup(float ax, float ay, float az, double la, C3DTVector<float> const& b) const;
    // The same test between a face whose normal is of unit length within
    // kUnitSlack and the seed of a point.
    bool sameGroupAsSeed(C3DTVector<float> const& a, double la, bool unit, int seed) const;
    bool sameGroup(int face, int seed) const {
        C3DTVector<float> const& a = (*m_faceNormals)[face];
        return sameGroup(a.x, a.y, a.z, unitLength(a), (*m_faceNormals)[seed]);
    }
    static double unitLength(C3DTVector<float> const& u) {
        return double(u.x) * u.x + double(u.y) * u.y + double(u.z) * u.z;
    }
    void groupLeftFaces(C3DPointList& points);
    void matchEqualNormals(size_t count);

    CGeomInfo const* m_context = nullptr;
    C3DFaceList* m_geometry = nullptr;
    C3DVectorList const* m_faceNormals = nullptr;
    RecordView<C3DTVector<float> > m_units;  // the face normals
    bool m_area = false;
    double m_threshold = 0.0;
    bool m_floatTest = false;  // whether the float test may decide at this threshold
    double m_floatAbove = 0.0, m_floatBelow = 0.0;
    int m_pointCount = 0;
    CScratchBlock<PointSum> m_sums;
    std::vector<bool> m_blindSeed;   // by point: its seed has no direction
    std::vector<LeftFace> m_left;    // by point, then by face
    std::vector<SplitPoint> m_splits;  // by point
    std::vector<NormalKey> m_leftGroups;  // the later groups of the split points, in order
    CScratchBlock<NormalKey> m_groups;
    CScratchBlock<int> m_first;       // per group: the normal index
    CScratchBlock<int> m_pointIndex;  // per point: its normal index, or -1 - its split record
    CScratchBlock<NormalKey> m_distinct;
    int m_distinctCount = 0;
    mutable C3DFace m_view;
};

constexpr int kMaxFlatCorners = 64;

// Whether the k-th corner is the first with its point in the face.
bool firstAt(int const* idx, int k) {
    for (int i = 0; i < k; ++i)
        if (idx[i] == idx[k])
            return false;
    return true;
}

bool FlatSmoothing::weightThroughFace(int face, float* w) const {
    C3DTVector<float> normal;
    bool const direction = m_geometry->GetFace(static_cast<unsigned int>(face), m_view) &&
                           m_view.GetNormal(m_context, normal, false);
    if (!direction)
        normal = C3DTVector<float>(0.0f, 0.0f, 0.0f);
    w[0] = normal.x, w[1] = normal.y, w[2] = normal.z;
    return direction;
}

// The cosine as faceCosine computes it against the threshold. Far from the
// threshold the squares decide, without the root and the division: the two
// forms differ by a few roundings (1e-15 relative), far inside the margin
// of 1e-9. Near it, and for null, non-finite or obtuse cases, the exact
// form decides.
inline bool FlatSmoothing::sameGroup(float ax, float ay, float az, double la, C3DTVector<float> const& b) const {
    double const product = la * unitLength(b);
    double const dot = double(ax) * b.x + double(ay) * b.y + double(az) * b.z;
    if (m_threshold > 0.0 && product > 1e-29 && product < 1e300) {
        if (dot <= 0.0)
            return false;
        double const squared = dot * dot;
        double const limit = m_threshold * m_threshold * product;
        if (squared > limit * (1.0 + 1e-9))
            return true;
        if (squared < limit * (1.0 - 1e-9))
            return false;
    }
    double const root = std::sqrt(product);
    double const cosine = root < 1e-15 ? 0.0 : std::clamp(dot / root, -1.0, 1.0);
    return cosine >= m_threshold;
}

// Between normals of unit length within kUnitSlack the float dot product is
// the exact form's cosine within 1.3e-6 (3 roundings of 2^-24 on |a||b|,
// plus the slack of the lengths): beyond a margin of 1e-5 around the
// threshold it decides as the exact form does; inside it, the exact form
// decides.
inline bool FlatSmoothing::sameGroupAsSeed(C3DTVector<float> const& a, double la, bool unit, int seed) const {
    C3DTVector<float> const& b = m_units[seedFace(seed)];
    if (unit && seed >= 0 && m_floatTest) {
        float const dot = a.x * b.x + a.y * b.y + a.z * b.z;
        if (double(dot) >= m_floatAbove)
            return true;
        if (double(dot) < m_floatBelow)
            return false;
    }
    return sameGroup(a.x, a.y, a.z, la, b);
}

bool FlatSmoothing::Run(CGeomInfo const* context, C3DFaceList& geometry, C3DPointList& points,
                        C3DVectorList const* faceNormals, _NormalSmoothMode mode, float threshold) {
    int const faceCount = geometry.GetSize();
    int const pointCount = points.GetCount();
    if (mode == kNormalSmoothEdge || mode == kNormalSmoothAngle || !faceNormals ||
        faceNormals->GetCount() < faceCount)
        return false;
    m_context = context;
    m_geometry = &geometry;
    m_faceNormals = faceNormals;
    m_units = RecordView<C3DTVector<float> >(*faceNormals);
    m_area = mode != kNormalSmoothUnweighted;
    m_threshold = threshold;
    // The clamp of the exact form to [-1, 1] could decide otherwise outside (-1, 1].
    m_floatTest = threshold > -1.0f && threshold <= 1.0f;
    m_floatAbove = m_threshold + 1e-5;
    m_floatBelow = m_threshold - 1e-5;
    m_pointCount = pointCount;
    geometry.UpdateList(context);

    // The pass over the faces.
    m_sums.Allocate(size_t(pointCount));
    PointSum* const sums = m_sums.get();
    std::fill(sums, sums + pointCount, PointSum{0.0f, 0.0f, 0.0f, kNoSeed});
    CScratchBlock<unsigned int> counts{size_t(pointCount)};  // faces around each point
    std::fill(counts.get(), counts.get() + pointCount, 0u);
    m_blindSeed.assign(size_t(pointCount), false);
    m_left.clear();
    CFaceIndexPool const& pool = geometry.GetIndexPool();
    CFaceList::FlagReader const flags(geometry);
    RecordView<C3DTPoint<float> > const corners(points);
    bool const newell = dynamic_cast<C3DPointList const*>(context->GetSrcPointList(false)) == &points;
    bool tooLarge = false;
    size_t seeded = 0;  // points with a first group
    unsigned int const entries = std::min(unsigned(faceCount), pool.GetEntryCount());
    // One face's weight added at its points; kCorners as in newellSum.
    auto addFace = [&](auto cornerCount, int f, int const* idx, int count) {
        constexpr int kCorners = decltype(cornerCount)::value;
        int const n = kCorners ? kCorners : count;
        float w[3];
        bool const direction = newell ? newellSum<kCorners>(corners, pointCount, idx, n, w) : weightThroughFace(f, w);
        C3DTVector<float> const& unit = m_units[f];
        if (!m_area && direction)
            w[0] = unit.x, w[1] = unit.y, w[2] = unit.z;
        double const length = unitLength(unit);
        bool const unitLong = isUnit(length);
#pragma GCC unroll 4
        for (int k = 0; k < n; ++k) {
            int const p = idx[k];
            if (static_cast<unsigned int>(p) >= static_cast<unsigned int>(pointCount) || !firstAt(idx, k))
                continue;
            ++counts[size_t(p)];
            PointSum& at = sums[p];
            if (!direction) {
                // Joins the point's first group, weighing nothing; it holds
                // the seed only until a face with a direction comes.
                if (at.seed == kNoSeed) {
                    at.seed = seedCode(f, unitLong);
                    ++seeded;
                    m_blindSeed[size_t(p)] = true;
                }
                continue;
            }
            if (at.seed == kNoSeed || m_blindSeed[size_t(p)]) {
                seeded += at.seed == kNoSeed ? 1 : 0;
                at.seed = seedCode(f, unitLong);
                m_blindSeed[size_t(p)] = false;
            } else if (!sameGroupAsSeed(unit, length, unitLong, at.seed)) {
                m_left.push_back(LeftFace{p, f, {w[0], w[1], w[2]}, 0});
                continue;
            }
            at.x += w[0];
            at.y += w[1];
            at.z += w[2];
        }
    };
    pool.ForEachEntry(0, entries, [&](unsigned int face, int const* idx, unsigned int count) {
        int const n = int(count);
        if (n > kMaxFlatCorners)
            tooLarge = true;
        if (tooLarge || n == 0 || (flags[face] & kFaceInactive))
            return;
        if (n == 3)
            addFace(std::integral_constant<int, 3>(), int(face), idx, n);
        else
            addFace(std::integral_constant<int, 0>(), int(face), idx, n);
    });
    if (tooLarge)
        return false;
    for (int p = 0; p < pointCount; ++p)
        if (counts[size_t(p)] > CFaceIndexPool::kMaxItems)
            return false;  // the graph caps its entries; the general path keeps that

    // The later groups of the split points.
    std::stable_sort(m_left.begin(), m_left.end(),
                     [](LeftFace const& a, LeftFace const& b) { return a.point < b.point; });
    m_splits.clear();
    for (size_t e = 0; e < m_left.size(); ++e)
        if (e == 0 || m_left[e].point != m_left[e - 1].point)
            m_splits.push_back(SplitPoint{m_left[e].point, unsigned(e), 0u, 0});
    for (SplitPoint& split : m_splits) {
        while (split.first + split.count < m_left.size() && m_left[split.first + split.count].point == split.point)
            ++split.count;
    }
    groupLeftFaces(points);

    // The groups in point order, each point's in the order the general path
    // makes them; points and left faces hold their group for now.
    size_t const groupCount = seeded + m_leftGroups.size();
    m_groups.Allocate(groupCount);
    m_pointIndex.Allocate(size_t(pointCount));
    size_t g = 0, nextLeftGroup = 0;
    auto split = m_splits.begin();
    for (int p = 0; p < pointCount; ++p) {
        PointSum const& at = sums[p];
        if (at.seed == kNoSeed) {
            m_pointIndex[size_t(p)] = 0;
            continue;
        }
        C3DTVector<float> sum(at.x, at.y, at.z);
        normalizeGroup(sum, m_units[seedFace(at.seed)]);
        m_groups[g] = NormalKey{sum.x, sum.y, sum.z};
        if (split == m_splits.end() || split->point != p) {
            m_pointIndex[size_t(p)] = int(g++);
            continue;
        }
        m_pointIndex[size_t(p)] = -1 - int(split - m_splits.begin());
        split->firstGroup = int(g++);
        int groups = 0;
        for (unsigned int e = split->first; e < split->first + split->count; ++e) {
            groups = std::max(groups, m_left[e].group);
            m_left[e].group += split->firstGroup;
        }
        std::copy(m_leftGroups.begin() + std::ptrdiff_t(nextLeftGroup),
                  m_leftGroups.begin() + std::ptrdiff_t(nextLeftGroup) + groups, m_groups.get() + g);
        nextLeftGroup += size_t(groups);
        g += size_t(groups);
        ++split;
    }
    matchEqualNormals(groupCount);
    // Group 0 repeats no earlier group, so its index is 0: the points
    // without a group (0 too) keep theirs.
    if (groupCount != 0)
        for (int p = 0; p < pointCount; ++p)
            if (m_pointIndex[size_t(p)] >= 0)
                m_pointIndex[size_t(p)] = m_first[size_t(m_pointIndex[size_t(p)])];
    for (SplitPoint& at : m_splits) at.firstGroup = m_first[size_t(at.firstGroup)];
    for (LeftFace& face : m_left) face.group = m_first[size_t(face.group)];
    return true;
}

// The later groups of each split point as the general path makes them from
// the faces its first group left: seeds in face order, each group the open
// faces that pass the test against its seed. Leaves in each left face its
// group within its point (1 for the second).
void FlatSmoothing::groupLeftFaces(C3DPointList& points) {
    m_leftGroups.clear();
    std::vector<unsigned char> states;
    for (SplitPoint const& split : m_splits) {
        points.GetPt(split.point).m_flags |= kPointSmoothingBreak;  // a face failed against the first group
        LeftFace* const left = m_left.data() + split.first;
        int const around = int(split.count);
        states.assign(size_t(around), static_cast<unsigned char>(kFanOpen));
        int groups = 0;
        for (int seed = 0; seed < around; ++seed) {
            if (states[size_t(seed)] != kFanOpen)
                continue;
            C3DTVector<float> sum(0.0f, 0.0f, 0.0f);
            for (int e = seed; e < around; ++e) {
                if (states[size_t(e)] == kFanDone)
                    continue;
                if (e != seed && !sameGroup(left[e].face, left[seed].face)) {
                    points.GetPt(split.point).m_flags |= kPointSmoothingBreak;
                    continue;
                }
                states[size_t(e)] = kFanTaken;
                sum.x += left[e].w[0];
                sum.y += left[e].w[1];
                sum.z += left[e].w[2];
            }
            normalizeGroup(sum, m_units[left[seed].face]);
            m_leftGroups.push_back(NormalKey{sum.x, sum.y, sum.z});
            ++groups;
            for (int e = seed; e < around; ++e) {
                if (states[size_t(e)] != kFanTaken)
                    continue;
                states[size_t(e)] = kFanDone;
                left[e].group = groups;
            }
        }
    }
}

// Groups with equal normals share the first one's index, and the indexes go
// in group order: the groups split by the top bits of their hash (stable,
// so in group order within a part), then each part matched through a small
// table that stays in cache (one table over all groups is slower: every
// probe a cache and TLB miss). 512 parts keep the split's write streams
// few; a table at most an eighth full keeps the probes short.
void FlatSmoothing::matchEqualNormals(size_t count) {
    CScratchBlock<uint64_t> order(count);
    CScratchBlock<uint64_t> parts(count);
    constexpr int kPartBits = 9;
    constexpr size_t kParts = size_t(1) << kPartBits;
    size_t bounds[kParts + 1] = {};
    for (size_t g = 0; g < count; ++g) {
        order[g] = uint64_t(quickNormalHash(m_groups[g])) << 32 | g;
        ++bounds[(order[g] >> (64 - kPartBits)) + 1];
    }
    size_t largest = 0;
    for (size_t k = 0; k < kParts; ++k) {
        largest = std::max(largest, bounds[k + 1]);
        bounds[k + 1] += bounds[k];
    }
    {
        size_t next[kParts];
        std::copy(bounds, bounds + kParts, next);
        for (size_t g = 0; g < count; ++g) parts[next[order[g] >> (64 - kPartBits)]++] = order[g];
    }
    size_t tableSize = 16;
    while (tableSize < 8 * largest) tableSize *= 2;
    // Entries hold a place in parts plus one; those of earlier parts count as
    // empty, so the table is cleared once, not per part.
    CScratchBlock<uint32_t> table(tableSize);
    std::fill(table.get(), table.get() + tableSize, 0u);
    // The groups equal to an earlier one, with that one: few, so listed
    // rather than written at random into an array over all groups.
    std::vector<std::pair<uint32_t, uint32_t> > repeats;
    for (size_t k = 0; k < kParts; ++k) {
        size_t const lo = bounds[k], hi = bounds[k + 1];
        if (lo == hi)
            continue;
        size_t size = 16;
        while (size < 8 * (hi - lo)) size *= 2;
        size_t const mask = size - 1;
        for (size_t i = lo; i < hi; ++i) {
            uint32_t const hash = uint32_t(parts[i] >> 32);
            size_t const g = parts[i] & 0xFFFFFFFFu;
            for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
                uint32_t const entry = table[slot];
                if (entry <= lo) {  // empty, or of an earlier part
                    table[slot] = uint32_t(i + 1);
                    break;
                }
                size_t const at = entry - 1;
                size_t const earlier = parts[size_t(at)] & 0xFFFFFFFFu;
                if (uint32_t(parts[size_t(at)] >> 32) == hash &&
                    NormalKeyMethods::IsEqual(m_groups[earlier], m_groups[g])) {
                    repeats.emplace_back(uint32_t(g), uint32_t(earlier));
                    break;
                }
            }
        }
    }
    std::sort(repeats.begin(), repeats.end());
    // Indexes in group order; a repeat takes its earlier group's.
    m_first.Allocate(count);
    m_distinct.Allocate(count);
    m_distinctCount = 0;
    auto repeat = repeats.begin();
    for (size_t g = 0; g < count; ++g) {
        if (repeat != repeats.end() && repeat->first == g) {
            m_first[g] = m_first[repeat->second];
            ++repeat;
        } else {
            m_distinct[size_t(m_distinctCount)] = m_groups[g];
            m_first[g] = m_distinctCount++;
        }
    }
}

inline int FlatSmoothing::ValueAt(unsigned int face, int p) const {
    if (static_cast<unsigned int>(p) >= static_cast<unsigned int>(m_pointCount))
        return 0;  // a corner no group holds
    int const index = m_pointIndex[size_t(p)];
    if (index >= 0)
        return index;
    // Its first group's, unless its face was left out of that group.
    SplitPoint const& split = m_splits[size_t(-1 - index)];
    LeftFace const* first = m_left.data() + split.first;
    LeftFace const* last = first + split.count;
    LeftFace const* at =
        std::lower_bound(first, last, int(face), [](LeftFace const& left, int f) { return left.face < f; });
    return at != last && at->face == int(face) ? at->group : split.firstGroup;
}

inline void FlatSmoothing::WriteFace(unsigned int face, int const* idx, int n, int* values, int cn) const {
    if (n == 3 && cn == 3) {  // most faces: the loop unrolled
        values[0] = ValueAt(face, idx[0]);
        values[1] = ValueAt(face, idx[1]);
        values[2] = ValueAt(face, idx[2]);
        return;
    }
    int j = 0;
    for (; j < cn && j < n; ++j) values[j] = ValueAt(face, idx[j]);
    std::fill(values + j, values + cn, 0);
}

// Every channel face in one pass: its flags from its geometry face, and its
// values from the flat smoothing (0 without it). With checkSizes, false as
// soon as an entry's size is not the one its face needs.
bool writeChannelFaces(C3DFaceList const& geometry, CFaceList& faces, FlatSmoothing const* flat, bool checkSizes) {
    unsigned int const faceCount = unsigned(std::min(geometry.GetSize(), faces.GetSize()));
    CFaceList::FlagReader const geometryFlags(geometry);
    CFaceIndexPool const& geometryPool = geometry.GetIndexPool();
    // The face records, as GetFaceProperties reaches them (none: no flags to set).
    CElementArray* records = faces.GetDataChunks().GetMainChunk();
    unsigned int const recordCount = records ? unsigned(records->GetCount()) : 0u;
    unsigned char* const recordData = records ? records->GetData() : nullptr;
    uint64_t const stride = records ? records->GetSizeOfElement() : 0;
    bool fits = true;
    faces.GetIndexPool().ForEachEntry(0, faceCount, [&](unsigned int face, int* values, unsigned int cn) {
        if (!fits)
            return;
        int n = 0;
        int const* idx = geometryPool.GetEntry(face, n);
        unsigned int const geometryFlag = geometryFlags[face];
        bool const degenerate = (geometryFlag & kFaceDegenerate) != 0;
        if (checkSizes && cn != (degenerate ? 0u : unsigned(n))) {
            fits = false;
            return;
        }
        if (face < recordCount) {
            unsigned int flags;
            std::memcpy(&flags, recordData + face * stride, sizeof flags);
            if (cn == 0 && degenerate)
                flags |= kFaceDegenerate | kFaceLostGeometry;
            else if (cn < 3)
                flags |= kFaceDegenerate;
            else
                flags &= ~static_cast<unsigned int>(kFaceDegenerate);
            std::memcpy(recordData + face * stride, &flags, sizeof flags);
        }
        if (flat)
            flat->WriteFace(face, idx, (geometryFlag & kFaceInactive) ? 0 : n, values, int(cn));
        else
            std::fill(values, values + cn, 0);
    });
    return fits;
}

}  // namespace

// ---- face weighting ------------------------------------------------------------------------------------

CFaceNormalContributionInfo::CFaceNormalContributionInfo(CGeomInfo const* context) : m_context(context) {
    if (context) {
        m_faces = context->GetSrc3DFaceList();
        m_points = context->GetSrc3DPointList();
    }
    m_mode = smoothModeOf(context);
    InitNormalCallback();
    InitUnormalizedNormal();
}

CFaceNormalContributionInfo::~CFaceNormalContributionInfo() { delete m_unnormalized; }

void CFaceNormalContributionInfo::InitNormalCallback() {
    switch (m_mode) {
        case kNormalSmoothUnweighted:
            m_operation = NormalUnweight;
            break;
        case kNormalSmoothEdge:
            m_operation = NormalEdgeWeight;
            break;
        case kNormalSmoothAngle:
            m_operation = NormalAngleWeight;
            break;
        default:  // area, and any value outside the table
            m_operation = NormalAreaWeight;
            break;
    }
}

// A face without area has no direction: the (1, 0, 0) its normal falls back
// to is no direction either, and weighed in it would bend the normals of
// every face around it (all of them, at a millimetre scale, where the
// faces' own weights are a millionth of it). Such a face weighs nothing.
void CFaceNormalContributionInfo::InitUnormalizedNormal() {
    delete m_unnormalized;
    m_unnormalized = nullptr;
    m_directionless.clear();
    if (!m_faces)
        return;
    bool const unitWeights = m_mode == kNormalSmoothUnweighted || m_mode == kNormalSmoothAngle;
    m_directionless.assign(size_t(m_faces->GetSize()), false);
    if (!unitWeights) {
        m_unnormalized = new C3DVectorList;
        m_unnormalized->SetSize(m_faces->GetSize(), false, -1);
    }
    C3DFace view;
    for (int f = 0; f < m_faces->GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (!m_faces->IsFaceActive(face) || !m_faces->GetFace(face, view))
            continue;
        C3DTVector<float> normal;
        bool const direction = view.GetNormal(m_context, normal, false);
        m_directionless[size_t(f)] = !direction;
        if (!unitWeights)
            setVector((*m_unnormalized)[f], direction ? normal : C3DTVector<float>(0.0f, 0.0f, 0.0f));
    }
}

bool CFaceNormalContributionInfo::HasDirection() const { return HasDirection(m_face); }

bool CFaceNormalContributionInfo::HasDirection(int face) const {
    return face < 0 || size_t(face) >= m_directionless.size() || !m_directionless[size_t(face)];
}

bool CFaceNormalContributionInfo::SetFace(int face, C3DTVector<float> const& unitNormal) {
    if (!m_faces || face < 0 || !m_faces->GetFace(static_cast<unsigned int>(face), m_view))
        return false;
    m_face = face;
    setVector(m_normal, unitNormal);
    return true;
}

bool CFaceNormalContributionInfo::FindCornerEdges() {
    m_corner = m_view.IsFacePoint(m_point);
    int const n = m_view.m_count;
    if (m_corner < 0 || n < 1 || !m_points)
        return false;
    int const count = m_points->GetCount();
    int const previous = m_view.m_indexes[(m_corner + n - 1) % n];
    int const next = m_view.m_indexes[(m_corner + 1) % n];
    if (m_point < 0 || m_point >= count || previous < 0 || previous >= count || next < 0 || next >= count)
        return false;
    C3DTPoint<float> const& at = (*m_points)[m_point];
    m_toPrevious = (*m_points)[previous] - at;
    m_toNext = (*m_points)[next] - at;
    return true;
}

void CFaceNormalContributionInfo::NormalUnweight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum) {
    info.m_corner = -1;
    if (info.HasDirection())
        sum += info.m_normal;
}

void CFaceNormalContributionInfo::NormalAreaWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum) {
    info.m_corner = -1;
    if (info.m_unnormalized && info.m_face < info.m_unnormalized->GetCount())
        sum += (*info.m_unnormalized)[info.m_face];
}

void CFaceNormalContributionInfo::NormalEdgeWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum) {
    if (!info.m_unnormalized || info.m_face >= info.m_unnormalized->GetCount())
        return;
    C3DTVector<float> const& normal = (*info.m_unnormalized)[info.m_face];
    if (!info.FindCornerEdges()) {
        sum += normal;
        return;
    }
    // Short edges weigh more: the normal of a face whose edges at the point
    // are long is spread over a larger surface.
    double const w = info.m_toPrevious.SquaredLength() * info.m_toNext.SquaredLength();
    info.m_edgeWeight = w;
    if (w > 1e-15) {
        sum.x += float(normal.x / w);
        sum.y += float(normal.y / w);
        sum.z += float(normal.z / w);
    } else {
        sum += normal;
    }
}

void CFaceNormalContributionInfo::NormalAngleWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum) {
    if (!info.HasDirection())
        return;
    double c = 0.0;
    if (info.FindCornerEdges()) {
        double const root = std::sqrt(info.m_toPrevious.SquaredLength() * info.m_toNext.SquaredLength());
        double const cosine = root < 1e-15 ? 0.0 : info.m_toPrevious.Dot(info.m_toNext) / root;
        // Next to a point that is not a finite number the corner has no
        // angle: weighed as a right angle, like a null corner, not as NaN.
        c = std::isnan(cosine) ? 0.0 : std::clamp(cosine, -1.0, 1.0);
    }
    double const angle = std::acos(c);
    sum.x += float(info.m_normal.x * angle);
    sum.y += float(info.m_normal.y * angle);
    sum.z += float(info.m_normal.z * angle);
}

// ---- shared base -------------------------------------------------------------------------------------

CNormalChannelBase::CNormalChannelBase(unsigned int id, _Channel3DType type, unsigned int flags, bool withFaceList)
    : CChannel(id) {
    SetType(type);
    m_flags = flags;
    m_pointList = new C3DVectorList;
    if (withFaceList)
        m_faceList = new CNormalFaceList;
}

bool CNormalChannelBase::SwapCoordinates(unsigned int code) { return GetNormalVectorList()->SwapCoordinates(code); }

bool CNormalChannelBase::MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with,
                                         int first, int count) {
    return GetNormalVectorList()->NormalTransform(matrix, bits, with, first, count);
}

// ---- CSpecNormalChannel ----------------------------------------------------------------------------------

CSpecNormalChannel::CSpecNormalChannel(unsigned int id)
    : CNormalChannelBase(id, kChannelSpecNormal, kSpecNormalFlags, true) {}

CChannel* CSpecNormalChannel::Duplicate(bool inherit) const {
    return Inherited(new CSpecNormalChannel(kNewChannelID), inherit);
}

bool CSpecNormalChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    C3DTVector<float> const& na = *static_cast<C3DTVector<float> const*>(a);
    C3DTVector<float> const& nb = *static_cast<C3DTVector<float> const*>(b);
    if (tolerance == 0.0)
        return na.x == nb.x && na.y == nb.y && na.z == nb.z;
    if (a == b)
        return true;
    bool const nullA = (na.m_flags & kNormalNull) != 0;
    bool const nullB = (nb.m_flags & kNormalNull) != 0;
    if (nullA || nullB)
        return nullA && nullB;
    return na.Dot(nb) >= std::cos(tolerance * kPi);
}

bool CSpecNormalChannel::Normalize() {
    C3DVectorList& normals = *GetNormalVectorList();
    bool anyNull = false;
    for (int i = 0; i < normals.GetCount(); ++i) {
        C3DTVector<float>& normal = normals[i];
        if (!normal.IsNull())
            normal.Normalize();
        // A normal with an infinite or NaN component has no direction: it is
        // cleared and treated as a null one rather than kept as NaN.
        if (!std::isfinite(normal.x) || !std::isfinite(normal.y) || !std::isfinite(normal.z))
            setVector(normal, C3DTVector<float>(0.0f, 0.0f, 0.0f));
        if (normal.IsNull()) {
            normal.m_flags |= kNormalNull;
            anyNull = true;
        }
    }
    if (!anyNull)
        return true;
    CFaceList& faces = *m_faceList;
    bool emptied = false;
    for (int f = 0; f < faces.GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (!faces.IsFaceActive(face))
            continue;
        int n = 0;
        int const* indexes = faces.GetFaceIndexes(face, n);
        bool allNull = n > 0;
        for (int k = 0; k < n && allNull; ++k)
            allNull = indexes[k] >= 0 && indexes[k] < normals.GetCount() && (normals[indexes[k]].m_flags & kNormalNull);
        if (!allNull)
            continue;
        faces.GetIndexPool().InitElementsSize(face, 0, CFaceIndexPool::kSetCount);
        *faces.GetFaceProperties(face) |= kFaceDegenerate | kFaceLostGeometry;
        emptied = true;
    }
    if (!emptied)
        return true;
    faces.MarkChanged();
    faces.FreeExtra();
    if (faces.GetNumberOfFaces(static_cast<unsigned int>(kFaceLostGeometry), true) == faces.GetSize()) {
        m_flags |= kChannelUnusable;
        return false;
    }
    return true;
}

void CSpecNormalChannel::ComputeNormals(CGeomInfo const* context, _NormalSmoothMode mode) {
    (void)mode;  // the weighting follows the geometry object's mode
    if (!(m_flags & (kChannelUnusable | kChannelStale)))
        return;
    m_flags &= ~static_cast<unsigned int>(kChannelStale);
    C3DVectorList& normals = *GetNormalVectorList();
    bool any = false;
    for (int i = 0; i < normals.GetCount(); ++i) {
        if (normals[i].m_flags & kNormalComputed) {
            setVector(normals[i], C3DTVector<float>(0.0f, 0.0f, 0.0f));
            any = true;
        }
    }
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    if (!any || !geometry)
        return;
    CFaceNormalContributionInfo info(context);
    C3DVectorList const* faceNormals = refreshFaceNormals(context);
    int const faceCount = std::min(geometry->GetSize(), m_faceList->GetSize());
    for (int f = 0; f < faceCount; ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if ((geometry->GetFaceFlags(face) & kFaceDegenerate) || !m_faceList->IsFaceActive(face))
            continue;
        int n = 0;
        int const* values = m_faceList->GetFaceIndexes(face, n);
        int gn = 0;
        int const* points = geometry->GetFaceIndexes(face, gn);
        bool faceSet = false;
        for (int j = 0; j < n && j < gn; ++j) {
            int const value = values[j];
            if (value < 0 || value >= normals.GetCount() || !(normals[value].m_flags & kNormalComputed))
                continue;
            if (!faceSet) {
                if (!info.SetFace(f, unitNormalOf(context, faceNormals, *geometry, f)))
                    break;
                faceSet = true;
            }
            info.SetPoint(points[j]);
            info.AddContribution(normals[value]);
        }
    }
    // A normal only faces without a direction use sums to nothing: it keeps
    // the direction those faces fall back to, rather than none.
    for (int i = 0; i < normals.GetCount(); ++i)
        if (normals[i].m_flags & kNormalComputed)
            normalizeGroup(normals[i], C3DTVector<float>(1.0f, 0.0f, 0.0f));
}

void CSpecNormalChannel::GenerateNormals(CGeomInfo const* context, unsigned int flags, double angle,
                                         _NormalSmoothMode mode) {
    (void)mode;  // the weighting follows the geometry object's mode
    ComputeNormals(context);
    if (flags & (kGenerateRefillFaces | kGenerateIfNull))
        FillMissingNormals(context, flags, angle);
    if (GetNormalVectorList()->GetCount() == 0 || m_faceList->GetSize() == 0)
        m_flags |= kChannelUnusable;
}

void CSpecNormalChannel::FillMissingNormals(CGeomInfo const* context, unsigned int flags, double angle) {
    C3DVectorList const* faceNormals = refreshFaceNormals(context);
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    C3DPointList* points = context ? context->GetSrc3DPointList() : nullptr;
    if (!geometry || !points) {
        m_flags |= kChannelUnusable;
        return;
    }
    CFaceList& faces = *m_faceList;
    if (faces.GetSize() != geometry->GetSize())
        faces.SetSizeAndFlags(geometry->GetSize(), kFaceDegenerate);
    C3DVectorList& normals = *GetNormalVectorList();
    int const oldCount = normals.GetCount();
    int nullCount = 0;
    for (int i = 0; i < oldCount; ++i)
        nullCount += (normals[i].m_flags & kNormalNull) ? 1 : 0;
    int emptied = 0;
    for (int f = 0; f < faces.GetSize(); ++f)
        emptied += faces.IsFaceActive(static_cast<unsigned int>(f)) ? 0 : 1;
    if ((nullCount == 0 && emptied == 0) || ((flags & kGenerateIfNull) && nullCount == 0))
        return;
    bool const smooth = (flags & kGenerateSmooth) != 0;
    bool const flat = (flags & kGenerateFlat) != 0;
    CPointIndexMap shared;
    if (smooth) {
        shared.InitHashTable(2 * static_cast<unsigned int>(emptied));
        geometry->InitPointToFaceGraph(context);
    }
    bool const bigGrowth = emptied >= 1024;
    int const oldGrow = bigGrowth ? normals.SetGrowFactor(emptied) : 0;
    normals.SetSize(oldCount + nullCount + emptied, false, -1);
    double const cosine = std::cos(angle);
    CFaceNormalContributionInfo info(context);
    int next = oldCount;
    CXArray<int, int> corners;  // corners of the face to fill
    for (int f = 0; f < faces.GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        unsigned int const geometryFlags = geometry->GetFaceFlags(face);
        unsigned int* channelFlags = faces.GetFaceProperties(face);
        int gn = 0;
        int const* geometryIndexes = geometry->GetFaceIndexes(face, gn);
        corners.RemoveAll(true);
        if (geometryFlags & kFaceDegenerate) {
            faces.GetIndexPool().InitElementsSize(face, 0, CFaceIndexPool::kSetCount);
            *channelFlags |= kFaceDegenerate | kFaceLostGeometry;
            continue;
        }
        if (*channelFlags & kFaceInactive) {
            if (!(flags & kGenerateRefillFaces))
                continue;
            *channelFlags &= ~static_cast<unsigned int>(kFaceInactive);
            if (gn < 3)
                *channelFlags |= kFaceDegenerate;
            int* values =
                faces.GetIndexPool().InitElementsSize(face, static_cast<unsigned int>(gn), CFaceIndexPool::kSetCount);
            for (int j = 0; j < gn; ++j) {
                values[j] = 0;
                corners.Add(j);
            }
        } else {
            int n = 0;
            int const* values = faces.GetFaceIndexes(face, n);
            for (int j = 0; j < n; ++j) {
                if (values[j] < 0 || values[j] >= oldCount || !(normals[values[j]].m_flags & kNormalNull))
                    continue;
                normals[values[j]].m_flags |= kNormalUnused;
                corners.Add(j);
            }
            if (corners.GetSize() == 0)
                continue;
        }
        int n = 0;
        int* values = faces.GetFaceIndexes(face, n);
        C3DTVector<float> const unit = unitNormalOf(context, faceNormals, *geometry, f);
        if (flat) {
            reserveNormal(normals, next);
            setVector(normals[next], unit);
            normals[next].m_flags = 0;
            for (int c = 0; c < corners.GetSize(); ++c) values[corners[c]] = next;
            ++next;
            continue;
        }
        for (int c = 0; c < corners.GetSize(); ++c) {
            int const j = corners[c];
            int const p = j < gn ? geometryIndexes[j] : -1;
            int stored = -1;
            if (p >= 0 && shared.Find(p, stored)) {
                values[j] = stored;
                continue;
            }
            C3DTVector<float> sum(0.0f, 0.0f, 0.0f);
            info.SetFace(f, unit);
            info.SetPoint(p);
            info.AddContribution(sum);
            bool shareable = p >= 0;
            int around = 0;
            int const* others = p >= 0 ? geometry->GetFacesConnectedToPoint(p, around) : nullptr;
            // The angle test is against the face's own normal; a face
            // without a direction leaves it to the first face around the
            // point with one, and is itself taken without it (as smoothing
            // takes it into the point's first group).
            C3DTVector<float> reference = unit;
            if (!info.HasDirection(f))
                for (int o = 0; o < around; ++o)
                    if (others[o] != f && geometry->IsFaceActive(static_cast<unsigned int>(others[o])) &&
                        info.HasDirection(others[o])) {
                        reference = unitNormalOf(context, faceNormals, *geometry, others[o]);
                        break;
                    }
            for (int o = 0; o < around; ++o) {
                if (others[o] == f || !geometry->IsFaceActive(static_cast<unsigned int>(others[o])))
                    continue;
                C3DTVector<float> const otherUnit = unitNormalOf(context, faceNormals, *geometry, others[o]);
                if (info.HasDirection(others[o]) && faceCosine(otherUnit, reference) < cosine) {
                    shareable = false;
                    continue;
                }
                info.SetFace(others[o], otherUnit);
                info.AddContribution(sum);
            }
            normalizeGroup(sum, unit);
            reserveNormal(normals, next);
            setVector(normals[next], sum);
            normals[next].m_flags = 0;
            values[j] = next;
            // Later corners at p reuse the normal unless a face around p
            // fell outside the angle.
            if (shareable)
                shared.Insert(p, next);
            ++next;
        }
    }
    faces.MarkChanged();
    faces.FreeExtra();
    normals.SetSize(next, false, -1);
    if (bigGrowth)
        normals.SetGrowFactor(oldGrow);
    if (smooth)
        geometry->DeletePointToFaceGraph();
    if (nullCount != 0)
        Clean(context, nullptr, nullptr);
}

bool CSpecNormalChannel::IsNormalFrontier(CGeomInfo const* context, double angle, C3DEdge const& edge, int f1,
                                          int f2) const {
    unsigned int const flags1 = f1 >= 0 ? m_faceList->GetFaceFlags(static_cast<unsigned int>(f1)) : 0;
    unsigned int const flags2 = f2 >= 0 ? m_faceList->GetFaceFlags(static_cast<unsigned int>(f2)) : 0;
    // A degenerate face has no normals to break with; one that lost its
    // geometry breaks with any face that did not.
    if ((flags1 | flags2) & kFaceDegenerate)
        return false;
    if ((flags1 | flags2) & kFaceLostGeometry)
        return ((flags1 & kFaceLostGeometry) != 0) != ((flags2 & kFaceLostGeometry) != 0);
    int pa1 = -1, pb1 = -1, pa2 = -1, pb2 = -1;
    if (!EdgePositions(context, edge, f1, f2, pa1, pb1, pa2, pb2))
        return true;
    double const cosine = std::cos(angle);
    return ValuesChangeAcrossEdge(static_cast<unsigned int>(f1), static_cast<unsigned int>(f2), pa1, pb1, pa2, pb2,
                                  [cosine](CPt const* a, CPt const* b) { return normalsDiffer(a, b, cosine); });
}

void CSpecNormalChannel::InitNormalBreakFlag(CGeomInfo const* context, double angle, bool clearGeometry,
                                             _NormalSmoothMode mode) {
    ComputeNormals(context, mode);
    C3DVectorList& normals = *GetNormalVectorList();
    normals.SetPointsFlags(kPointNormalBreak, false);
    CPointList* geometry = context ? context->GetSrc3DPointList() : nullptr;
    if (!geometry)
        return;
    if (clearGeometry)
        geometry->SetPointsFlags(kPointNormalBreak, false);
    double const cosine = std::cos(angle);
    MarkPointsWhereValuesDiffer(context, *geometry, kPointNormalBreak,
                                [cosine](CPt const* a, CPt const* b) { return normalsDiffer(a, b, cosine); });
    // Normals that change along an edge: the break goes to the end already
    // marked, else to the first end.
    C3DFaceList* faces = context->GetSrc3DFaceList();
    if (!faces)
        return;
    int const pointCount = geometry->GetCount();
    for (int f = 0; f < faces->GetSize() && f < m_faceList->GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if ((faces->GetFaceFlags(face) & kFaceDegenerate) || !m_faceList->IsFaceActive(face))
            continue;
        int d = 0;
        int const* values = m_faceList->GetFaceIndexes(face, d);
        int gn = 0;
        int const* points = faces->GetFaceIndexes(face, gn);
        for (int k = 0; k < d && k < gn; ++k) {
            int const next = (k + 1) % d;
            CPt* a = ValueRecord(values[k]);
            CPt* b = ValueRecord(values[next]);
            if (!normalsDiffer(a, b, cosine) || next >= gn)
                continue;
            int const pa = points[k];
            int const pb = points[next];
            if (pa < 0 || pa >= pointCount || pb < 0 || pb >= pointCount)
                continue;
            if (geometry->GetPt(pb).m_flags & kPointNormalBreak) {
                if (b)
                    b->m_flags |= kPointNormalBreak;
            } else if (geometry->GetPt(pa).m_flags & kPointNormalBreak) {
                if (a)
                    a->m_flags |= kPointNormalBreak;
            } else {
                geometry->GetPt(pa).m_flags |= kPointNormalBreak;
                if (a)
                    a->m_flags |= kPointNormalBreak;
            }
        }
    }
}

// ---- CPointNormalChannel -----------------------------------------------------------------------------------

CPointNormalChannel::CPointNormalChannel(unsigned int id)
    : CNormalChannelBase(id, kChannelPointNormal, kPointNormalFlags, true) {}

CChannel* CPointNormalChannel::Duplicate(bool inherit) const {
    return Inherited(new CPointNormalChannel(kNewChannelID), inherit);
}

bool CPointNormalChannel::Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) {
    (void)context, (void)faceMap, (void)pointMap;
    m_flags |= kChannelStale;
    return false;
}

namespace {
void smoothThroughGraph(CGeomInfo const* context, C3DFaceList& geometryList, C3DPointList& pointList,
                        C3DVectorList const* faceNormals, float threshold, CFaceList& faces, C3DVectorList& normals);
}  // namespace

void CPointNormalChannel::InitNormals(CGeomInfo const* context, float angle) {
    if (angle == m_angle && !(m_flags & (kChannelUnusable | kChannelStale)))
        return;
    m_angle = angle;
    m_flags &= ~static_cast<unsigned int>(kChannelStale);
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    C3DPointList* points = context ? context->GetSrc3DPointList() : nullptr;
    if (!geometry || !points || geometry->GetSize() == 0 || points->GetCount() == 0)
        return;
    uint64_t const start = timeGetTick();
    points->SetPointsFlags(kPointSmoothingBreak, false);
    C3DVectorList const* faceNormals = refreshFaceNormals(context);

    // The flat path first: it changes nothing when it declines.
    float const threshold = std::cos(angle);
    FlatSmoothing flat;
    bool const flatDone = flat.Run(context, *geometry, *points, faceNormals, smoothModeOf(context), threshold);

    // The channel faces, parallel to the geometry, with one value per corner
    // (none on a degenerate face): the last call's entries are kept when
    // their sizes still fit, else the list is rebuilt.
    int const faceCount = geometry->GetSize();
    CFaceList& faces = *m_faceList;
    FlatSmoothing const* values = flatDone ? &flat : nullptr;
    if (!faces.ResetKeepingIndexes(faceCount, -1) || !writeChannelFaces(*geometry, faces, values, true)) {
        CScratchBlock<unsigned int> sizes{size_t(faceCount)};
        CFaceList::FlagReader const geometryFlags(*geometry);
        for (int f = 0; f < faceCount; ++f) {
            int n = 0;
            geometry->GetIndexPool().GetEntry(static_cast<unsigned int>(f), n);
            sizes[f] = (geometryFlags[unsigned(f)] & kFaceDegenerate) ? 0u : unsigned(n);
        }
        faces.SetSize(faceCount, sizes.get(), 0, -1);
        for (int f = 0; f < faceCount; ++f)
            faces.GetIndexPool().InitElementsSize(static_cast<unsigned int>(f), sizes[f], CFaceIndexPool::kSetCount);
        writeChannelFaces(*geometry, faces, values, false);
    }

    C3DVectorList& normals = *GetNormalVectorList();
    if (flatDone) {
        int const count = flat.GetNormalCount();
        NormalKey const* distinct = flat.GetNormals();
        normals.SetSize(count, false, -1);
        for (int i = 0; i < count; ++i) {
            normals[i].x = distinct[i].x;
            normals[i].y = distinct[i].y;
            normals[i].z = distinct[i].z;
            normals[i].m_flags = 0;
        }
        normals.FreeExtra();
        faces.FreeExtra();
    } else {
        smoothThroughGraph(context, *geometry, *points, faceNormals, threshold, faces, normals);
    }
    if (IsLogFileEnabled())
        WriteToLogFile("CPointNormalChannel::InitNormals time %d ms\n", static_cast<int>(timeGetTick() - start));
}

// The general smoothing: any weighting, through the face list's point graph.
namespace {

void smoothThroughGraph(CGeomInfo const* context, C3DFaceList& geometryList, C3DPointList& pointList,
                        C3DVectorList const* faceNormals, float threshold, CFaceList& faces, C3DVectorList& normals) {
    CCornersOfPoint cornersOf;
    C3DFaceList* geometry = &geometryList;
    C3DPointList* points = &pointList;
    geometry->InitPointToFaceGraph(context);
    CNormalIndexMap indexes;
    indexes.InitHashTable(2 * static_cast<unsigned int>(points->GetCount()));
    std::vector<NormalKey> distinct;  // in index order
    distinct.reserve(static_cast<size_t>(points->GetCount()));
    CFaceNormalContributionInfo info(context);
    CXArray<unsigned char, unsigned char> states;  // grows to the largest fan
    for (int v = 0; v < points->GetCount(); ++v) {
        int around = 0;
        int const* fan = geometry->GetFacesConnectedToPoint(v, around);
        if (around > states.GetSize())
            states.SetSize(around);
        std::fill(states.GetData(), states.GetData() + around, static_cast<unsigned char>(kFanOpen));
        for (int seed = 0; seed < around; ++seed) {
            if (states[seed] != kFanOpen)
                continue;
            C3DTVector<float> sum(0.0f, 0.0f, 0.0f);
            C3DTVector<float> seedNormal;
            bool seedTaken = false;
            bool seedDirection = false;  // the seed has a direction
            for (int e = seed; e < around; ++e) {
                if (states[e] == kFanDone)
                    continue;
                int const f = fan[e];
                if (!geometry->IsFaceActive(static_cast<unsigned int>(f))) {
                    states[e] = kFanDone;
                    continue;
                }
                C3DTVector<float> const unit = unitNormalOf(context, faceNormals, *geometry, f);
                // A face without a direction joins the point's first group
                // (the others come later, when all of them are taken) and
                // leaves the angle test to the first face with one.
                bool const direction = info.HasDirection(f);
                if (!seedTaken || (direction && !seedDirection)) {
                    seedNormal = unit;
                    seedTaken = true;
                    seedDirection = direction;
                } else if (direction && !(faceCosine(unit, seedNormal) >= threshold)) {
                    points->GetPt(v).m_flags |= kPointSmoothingBreak;
                    continue;
                }
                states[e] = kFanTaken;
                info.SetFace(f, unit);
                info.SetPoint(v);
                info.AddContribution(sum);
            }
            if (!seedTaken)
                break;
            normalizeGroup(sum, seedNormal);
            NormalKey const key{sum.x, sum.y, sum.z};
            int index = 0;
            if (!indexes.Find(key, index)) {
                index = static_cast<int>(distinct.size());
                indexes.Insert(key, index);
                distinct.push_back(key);
            }
            for (int e = seed; e < around; ++e) {
                if (states[e] != kFanTaken)
                    continue;
                states[e] = kFanDone;
                unsigned int const face = static_cast<unsigned int>(fan[e]);
                int n = 0;
                int const* corners = geometry->GetFaceIndexes(face, n);
                int cn = 0;
                int* values = faces.GetFaceIndexes(face, cn);
                cornersOf.ForEach(face, corners, n, v, [&](int j) {
                    if (j < cn)
                        values[j] = index;
                });
            }
        }
    }

    normals.SetSize(static_cast<int>(distinct.size()), false, -1);
    for (int i = 0; i < normals.GetCount(); ++i) {
        normals[i].x = distinct[i].x;
        normals[i].y = distinct[i].y;
        normals[i].z = distinct[i].z;
        normals[i].m_flags = 0;
    }
    normals.FreeExtra();
    faces.FreeExtra();
    geometry->DeletePointToFaceGraph();
}

}  // namespace

void CPointNormalChannel::PrepareSmoothing(CGeomInfo const* context, CSpecNormalChannel* specified) {
    bool const usable = specified && !specified->IsFlagSet(kChannelUnusable);
    m_specFaces = usable ? specified->GetNormalFaceList() : nullptr;
    m_specVectors = usable ? specified->GetNormalVectorList() : nullptr;
    m_geometryFaces = context ? context->GetSrc3DFaceList() : nullptr;
    if (specified)
        specified->ComputeNormals(context, smoothModeOf(context));
}

C3DTVector<float>* CPointNormalChannel::GetSmoothNormalByCorner(int face, int corner, unsigned int* kind) const {
    if (kind)
        *kind = 0;
    if (face < 0)
        return nullptr;
    unsigned int const f = static_cast<unsigned int>(face);
    if (m_specFaces && m_specVectors && face < m_specFaces->GetSize() && m_specFaces->IsFaceActive(f)) {
        int const value = ValueIndexAt(*m_specFaces, f, corner);
        if (value >= 0 && value < m_specVectors->GetCount() && !((*m_specVectors)[value].m_flags & kNormalNull)) {
            if (kind)
                *kind = ((*m_specVectors)[value].m_flags & kNormalComputed) ? 5u : 2u;
            return &(*m_specVectors)[value];
        }
    }
    C3DVectorList* normals = GetNormalVectorList();
    if (face >= m_faceList->GetSize())
        return nullptr;
    int const value = ValueIndexAt(*m_faceList, f, corner);
    if (value < 0 || value >= normals->GetCount())
        return nullptr;
    if (kind)
        *kind = 9;
    return &(*normals)[value];
}

C3DTVector<float>* CPointNormalChannel::GetSmoothNormalByIndex(int face, int point, unsigned int* kind) const {
    if (kind)
        *kind = 0;
    if (!m_geometryFaces || face < 0)
        return nullptr;
    int n = 0;
    int const* corners = m_geometryFaces->GetFaceIndexes(static_cast<unsigned int>(face), n);
    for (int j = 0; j < n; ++j)
        if (corners[j] == point)
            return GetSmoothNormalByCorner(face, j, kind);
    return nullptr;
}

// ---- CFaceNormalChannel --------------------------------------------------------------------------------------

CFaceNormalChannel::CFaceNormalChannel(unsigned int id)
    : CNormalChannelBase(id, kChannelFaceNormal, kFaceNormalFlags, false) {}

CChannel* CFaceNormalChannel::Duplicate(bool inherit) const {
    return Inherited(new CFaceNormalChannel(kNewChannelID), inherit);
}

bool CFaceNormalChannel::Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) {
    (void)context, (void)faceMap, (void)pointMap;
    m_flags |= kChannelStale;
    return false;
}

void CFaceNormalChannel::InitNormals(CGeomInfo const* context) {
    C3DFaceList* faces = context ? context->GetSrc3DFaceList() : nullptr;
    if (!(m_flags & (kChannelUnusable | kChannelStale)) || !faces || faces->GetSize() == 0)
        return;
    m_flags &= ~static_cast<unsigned int>(kChannelStale);
    C3DVectorList& normals = *GetNormalVectorList();
    normals.SetSize(faces->GetSize(), false, -1);
    C3DFace view;
    for (int f = 0; f < faces->GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (!faces->IsFaceActive(face) || !faces->GetFace(face, view))
            continue;
        C3DTVector<float> normal;
        view.GetNormal(context, normal, true);
        normals[f].x = normal.x;
        normals[f].y = normal.y;
        normals[f].z = normal.z;
    }
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(CSpecNormalChannel, CChannel, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CPointNormalChannel, CChannel, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CFaceNormalChannel, CChannel, 1)

}  // namespace kelvane
