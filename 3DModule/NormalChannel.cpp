// Normal channels: construction, the vector forwarding of axis swaps and
// transforms, the specified-normal weld comparison, the face weighting, the
// smoothed point normals, the recomputation and filling of specified
// normals, and the normal break tests and flags.
#include "3DModule/NormalChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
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

// Smooth filling makes one normal per filled corner, more than the one per
// emptied face the list was sized for: the list grows by its grow factor.
void reserveNormal(C3DVectorList& normals, int index) {
    if (index >= normals.GetCount())
        normals.SetSize(index + 1, false, -1);
}

// Smoothing over flat arrays for the weightings that need no corner edges
// (area and unweighted): the active faces around each point in a table
// built by counting, the face weights computed once, the distinct normals
// found by open addressing. The faces, their order around each point and the
// sums are those of the general path, so the normals are the same bits.
// False, with nothing changed, where the general path must run instead.
bool smoothFlat(CGeomInfo const* context, C3DFaceList& geometry, C3DPointList& points,
                C3DVectorList const* faceNormals, _NormalSmoothMode mode, float threshold, CFaceList& faces,
                CScratchBlock<NormalKey>& distinct, int& distinctCount) {
    int const faceCount = geometry.GetSize();
    int const pointCount = points.GetCount();
    constexpr int kMaxCorners = 64;
    if (mode == kNormalSmoothEdge || mode == kNormalSmoothAngle || !faceNormals ||
        faceNormals->GetCount() < faceCount)
        return false;
    bool const area = mode != kNormalSmoothUnweighted;
    geometry.UpdateList(context);
    // The corners of the active faces, face after face (none for the others).
    CScratchBlock<unsigned int> starts(size_t(faceCount) + 1);
    size_t cornerCapacity = 3 * size_t(faceCount) + 16;
    CScratchBlock<int> corners(cornerCapacity);
    starts[0] = 0;
    CFaceIndexPool const& geometryPool = geometry.GetIndexPool();
    for (int f = 0; f < faceCount; ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        int n = 0;
        int const* idx = geometryPool.GetEntry(face, n);
        if (n > kMaxCorners)
            return false;
        if (!geometry.IsFaceActive(face))
            n = 0;
        size_t const at = starts[size_t(f)];
        if (at + size_t(n) > cornerCapacity) {
            corners.Grow(2 * cornerCapacity, at);
            cornerCapacity *= 2;
        }
        std::copy(idx, idx + n, corners.get() + at);
        starts[size_t(f) + 1] = static_cast<unsigned int>(at + size_t(n));
    }
    size_t const cornerCount = starts[size_t(faceCount)];
    // Faces around each point, ascending, each face once.
    CScratchBlock<unsigned int> offsets(size_t(pointCount) + 1);
    std::fill(offsets.get(), offsets.get() + pointCount + 1, 0u);
    auto firstAt = [](int const* idx, int k) {
        for (int i = 0; i < k; ++i)
            if (idx[i] == idx[k])
                return false;
        return true;
    };
    auto eachPoint = [&](int f, auto&& use) {
        int const* idx = corners.get() + starts[size_t(f)];
        int const n = static_cast<int>(starts[size_t(f) + 1] - starts[size_t(f)]);
        for (int k = 0; k < n; ++k)
            if (static_cast<unsigned int>(idx[k]) < static_cast<unsigned int>(pointCount) && firstAt(idx, k))
                use(idx[k]);
    };
    for (int f = 0; f < faceCount; ++f) eachPoint(f, [&](int p) { ++offsets[size_t(p) + 1]; });
    for (int p = 0; p < pointCount; ++p) {
        if (offsets[size_t(p) + 1] > CFaceIndexPool::kMaxItems)
            return false;  // the graph caps its entries; the general path keeps that
        offsets[size_t(p) + 1] += offsets[size_t(p)];
    }
    size_t const total = offsets[size_t(pointCount)];
    CScratchBlock<int> fans(total);
    CScratchBlock<unsigned int> cursor{size_t(pointCount)};
    std::copy(offsets.get(), offsets.get() + pointCount, cursor.get());
    for (int f = 0; f < faceCount; ++f) eachPoint(f, [&](int p) { fans[cursor[size_t(p)]++] = f; });
    // Face weights (unnormalised normals for area, unit normals otherwise),
    // unit normals with their squared lengths for the angle test.
    CScratchBlock<float> weights(3 * size_t(faceCount));
    CScratchBlock<float> units(4 * size_t(faceCount));
    C3DFace view;
    // Newell's sum as the face computes it, read straight from the points
    // when they are the ones the face would read.
    bool const direct = dynamic_cast<C3DPointList const*>(context->GetSrcPointList(false)) == &points;
    auto newell = [&](int f, float* w) {
        int const* idx = corners.get() + starts[size_t(f)];
        int const n = static_cast<int>(starts[size_t(f) + 1] - starts[size_t(f)]);
        w[0] = 1.0f, w[1] = 0.0f, w[2] = 0.0f;
        if (n < 3)
            return;
        for (int k = 0; k < n; ++k)
            if (idx[k] < 0 || idx[k] >= pointCount)
                return;
        float nx = 0.0f, ny = 0.0f, nz = 0.0f;
        for (int i = 0; i < n; ++i) {
            C3DTPoint<float> const& a = points[idx[i]];
            C3DTPoint<float> const& b = points[idx[(i + 1) % n]];
            nx += (a.z + b.z) * (a.y - b.y);
            ny += (a.x + b.x) * (a.z - b.z);
            nz += (a.y + b.y) * (a.x - b.x);
        }
        C3DTVector<float> const sum(nx, ny, nz);
        if (sum.IsNull() || !std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(nz))
            return;
        w[0] = nx, w[1] = ny, w[2] = nz;
    };
    for (int f = 0; f < faceCount; ++f) {
        if (starts[size_t(f)] == starts[size_t(f) + 1])
            continue;  // inactive or empty: around no point
        auto const& unit = (*faceNormals)[f];
        float* const u = units.get() + 4 * size_t(f);
        u[0] = unit.x, u[1] = unit.y, u[2] = unit.z;
        float* const w = weights.get() + 3 * size_t(f);
        if (area && direct) {
            newell(f, w);
        } else if (area) {
            C3DTVector<float> normal;
            if (geometry.GetFace(static_cast<unsigned int>(f), view))
                view.GetNormal(context, normal, false);
            w[0] = normal.x, w[1] = normal.y, w[2] = normal.z;
        } else {
            w[0] = u[0], w[1] = u[1], w[2] = u[2];
        }
    }
    CScratchBlock<double> unitLengths{size_t(faceCount)};
    for (int f = 0; f < faceCount; ++f) {
        float const* u = units.get() + 4 * size_t(f);
        if (starts[size_t(f)] != starts[size_t(f) + 1])
            unitLengths[size_t(f)] = double(u[0]) * u[0] + double(u[1]) * u[1] + double(u[2]) * u[2];
    }
    auto cosine = [&](int a, int b) {
        double const root = std::sqrt(unitLengths[size_t(a)] * unitLengths[size_t(b)]);
        if (root < 1e-15)
            return 0.0;
        float const* ua = units.get() + 4 * size_t(a);
        float const* ub = units.get() + 4 * size_t(b);
        double const dot = double(ua[0]) * ub[0] + double(ua[1]) * ub[1] + double(ua[2]) * ub[2];
        return std::clamp(dot / root, -1.0, 1.0);
    };

    // One normal per group of faces around a point, in order; each corner
    // holds its group until the groups are matched by value.
    CScratchBlock<NormalKey> groups(total);
    CScratchBlock<int> cornerGroups(cornerCount);
    std::fill(cornerGroups.get(), cornerGroups.get() + cornerCount, 0);
    int groupCount = 0;
    std::vector<unsigned char> states;  // grows to the largest fan
    for (int v = 0; v < pointCount; ++v) {
        int const* fan = fans.get() + offsets[size_t(v)];
        int const around = static_cast<int>(offsets[size_t(v) + 1] - offsets[size_t(v)]);
        if (size_t(around) > states.size())
            states.resize(size_t(around));
        std::fill(states.begin(), states.begin() + around, static_cast<unsigned char>(kFanOpen));
        for (int seed = 0; seed < around; ++seed) {
            if (states[size_t(seed)] != kFanOpen)
                continue;
            C3DTVector<float> sum(0.0f, 0.0f, 0.0f);
            int const seedFace = fan[seed];
            for (int e = seed; e < around; ++e) {
                if (states[size_t(e)] == kFanDone)
                    continue;
                int const f = fan[e];
                if (e != seed && !(cosine(f, seedFace) >= threshold)) {
                    points.GetPt(v).m_flags |= kPointSmoothingBreak;
                    continue;
                }
                states[size_t(e)] = kFanTaken;
                float const* w = weights.get() + 3 * size_t(f);
                sum.x += w[0];
                sum.y += w[1];
                sum.z += w[2];
            }
            sum.Normalize();
            int const group = groupCount++;
            groups[size_t(group)] = NormalKey{sum.x, sum.y, sum.z};
            for (int e = seed; e < around; ++e) {
                if (states[size_t(e)] != kFanTaken)
                    continue;
                states[size_t(e)] = kFanDone;
                size_t const f = size_t(fan[e]);
                for (size_t c = starts[f]; c < starts[f + 1]; ++c)
                    if (corners[c] == v)
                        cornerGroups[c] = group;
            }
        }
    }

    // Groups with equal normals share the first one's index: the groups
    // split by the top bits of their hash (stable, so in group order within a
    // part), then each part matched through a small table that stays in cache.
    size_t const count = size_t(groupCount);
    CScratchBlock<uint64_t> order(count);
    CScratchBlock<uint64_t> parts(count);
    constexpr int kPartBits = 11;
    constexpr size_t kParts = size_t(1) << kPartBits;
    size_t bounds[kParts + 1] = {};
    for (size_t g = 0; g < count; ++g) {
        order[g] = uint64_t(NormalKeyMethods::HashValue(groups[g])) << 32 | g;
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
    while (tableSize < 2 * largest) tableSize *= 2;
    CScratchBlock<int> table(tableSize);
    CScratchBlock<int> first(count);  // the first group with the same normal
    for (size_t k = 0; k < kParts; ++k) {
        size_t const lo = bounds[k], hi = bounds[k + 1];
        if (lo == hi)
            continue;
        size_t size = 16;
        while (size < 2 * (hi - lo)) size *= 2;
        size_t const mask = size - 1;
        std::fill(table.get(), table.get() + size, -1);
        for (size_t i = lo; i < hi; ++i) {
            uint32_t const hash = uint32_t(parts[i] >> 32);
            size_t const g = parts[i] & 0xFFFFFFFFu;
            first[g] = int(g);
            for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
                int const at = table[slot];
                if (at < 0) {
                    table[slot] = int(i);
                    break;
                }
                size_t const earlier = parts[size_t(at)] & 0xFFFFFFFFu;
                if (uint32_t(parts[size_t(at)] >> 32) == hash &&
                    NormalKeyMethods::IsEqual(groups[earlier], groups[g])) {
                    first[g] = int(earlier);
                    break;
                }
            }
        }
    }
    // Indexes in group order; `first` then maps groups to indexes.
    distinct.Allocate(count);
    distinctCount = 0;
    for (size_t g = 0; g < count; ++g) {
        if (first[g] == int(g)) {
            distinct[size_t(distinctCount)] = groups[g];
            first[g] = distinctCount++;
        } else {
            first[g] = first[size_t(first[g])];
        }
    }
    if (count == 0)
        return true;
    CFaceIndexPool const& channelPool = faces.GetIndexPool();
    int const channelCount = std::min(faceCount, faces.GetSize());
    for (int f = 0; f < channelCount; ++f) {
        int cn = 0;
        int* values = channelPool.GetEntry(static_cast<unsigned int>(f), cn);
        size_t const start = starts[size_t(f)];
        int const n = static_cast<int>(starts[size_t(f) + 1] - start);
        for (int j = 0; j < cn && j < n; ++j) values[j] = first[size_t(cornerGroups[start + size_t(j)])];
    }
    return true;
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

void CFaceNormalContributionInfo::InitUnormalizedNormal() {
    delete m_unnormalized;
    m_unnormalized = nullptr;
    if (m_mode == kNormalSmoothUnweighted || m_mode == kNormalSmoothAngle || !m_faces)
        return;
    m_unnormalized = new C3DVectorList;
    m_unnormalized->SetSize(m_faces->GetSize(), false, -1);
    C3DFace view;
    for (int f = 0; f < m_faces->GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (!m_faces->IsFaceActive(face) || !m_faces->GetFace(face, view))
            continue;
        C3DTVector<float> normal;
        view.GetNormal(m_context, normal, false);
        setVector((*m_unnormalized)[f], normal);
    }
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
    return GetNormalVectorList()->MatrixTransform(matrix, bits, with, first, count);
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
        if (normals[i].IsNull()) {
            normals[i].m_flags |= kNormalNull;
            anyNull = true;
        } else {
            normals[i].Normalize();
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
    for (int i = 0; i < normals.GetCount(); ++i)
        if (normals[i].m_flags & kNormalComputed)
            normals[i].Normalize();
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
            for (int o = 0; o < around; ++o) {
                if (others[o] == f || !geometry->IsFaceActive(static_cast<unsigned int>(others[o])))
                    continue;
                C3DTVector<float> const otherUnit = unitNormalOf(context, faceNormals, *geometry, others[o]);
                if (faceCosine(otherUnit, unit) < cosine) {
                    shareable = false;
                    continue;
                }
                info.SetFace(others[o], otherUnit);
                info.AddContribution(sum);
            }
            sum.Normalize();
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

    // The channel faces, parallel to the geometry, all corners at 0.
    int const faceCount = geometry->GetSize();
    CFaceList& faces = *m_faceList;
    {
        CScratchBlock<unsigned int> sizes{size_t(faceCount)};
        for (int f = 0; f < faceCount; ++f) {
            int n = 0;
            geometry->GetFaceIndexes(static_cast<unsigned int>(f), n);
            sizes[f] = (geometry->GetFaceFlags(static_cast<unsigned int>(f)) & kFaceDegenerate) ? 0u : unsigned(n);
        }
        faces.SetSize(faceCount, sizes.get(), 0, -1);
        for (int f = 0; f < faceCount; ++f) {
            unsigned int const face = static_cast<unsigned int>(f);
            unsigned int* flags = faces.GetFaceProperties(face);
            if (sizes[f] == 0 && (geometry->GetFaceFlags(face) & kFaceDegenerate)) {
                faces.GetIndexPool().InitElementsSize(face, 0, CFaceIndexPool::kSetCount);
                *flags |= kFaceDegenerate | kFaceLostGeometry;
                continue;
            }
            int* values = faces.GetIndexPool().InitElementsSize(face, sizes[f], CFaceIndexPool::kSetCount);
            std::fill(values, values + sizes[f], 0);
            if (sizes[f] < 3)
                *flags |= kFaceDegenerate;
            else
                *flags &= ~static_cast<unsigned int>(kFaceDegenerate);
        }
    }

    float const threshold = std::cos(angle);
    C3DVectorList& normals = *GetNormalVectorList();
    CScratchBlock<NormalKey> flat;
    int flatCount = 0;
    if (smoothFlat(context, *geometry, *points, faceNormals, smoothModeOf(context), threshold, faces, flat,
                   flatCount)) {
        normals.SetSize(flatCount, false, -1);
        for (int i = 0; i < flatCount; ++i) {
            normals[i].x = flat[size_t(i)].x;
            normals[i].y = flat[size_t(i)].y;
            normals[i].z = flat[size_t(i)].z;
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
            for (int e = seed; e < around; ++e) {
                if (states[e] == kFanDone)
                    continue;
                int const f = fan[e];
                if (!geometry->IsFaceActive(static_cast<unsigned int>(f))) {
                    states[e] = kFanDone;
                    continue;
                }
                C3DTVector<float> const unit = unitNormalOf(context, faceNormals, *geometry, f);
                if (!seedTaken) {
                    seedNormal = unit;
                    seedTaken = true;
                } else if (!(faceCosine(unit, seedNormal) >= threshold)) {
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
            sum.Normalize();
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
                for (int j = 0; j < n && j < cn; ++j)
                    if (corners[j] == v)
                        values[j] = index;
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
