// UVW, vertex-colour and weight channels: value comparisons, seam tests and
// seam flags, and the weight conversions.
#include "3DModule/UVWChannel.h"

#include <cmath>
#include <cstdlib>

#include "3DModule/3DFaceList.h"
#include "3DModule/GeomInfo.h"

namespace kelvane {

namespace {

// Squared distance of two texture points, in double from float differences.
double squaredDistance(CUVWPoint const& a, CUVWPoint const& b) {
    double const du = a.u - b.u;
    double const dv = a.v - b.v;
    double const dw = a.w - b.w;
    return du * du + dv * dv + dw * dw;
}

bool sameUVW(CUVWPoint const& a, CUVWPoint const& b) { return a.u == b.u && a.v == b.v && a.w == b.w; }

// Sets the flag on every value among a point's graph elements.
void flagElementValues(CPointList& values, _ChannelConnectionInfo const* elements, int count, unsigned int bits) {
    for (int e = 0; e < count; ++e)
        if (elements[e].value >= 0 && elements[e].value < values.GetCount())
            values.GetPt(elements[e].value).m_flags |= bits;
}

}  // namespace

// ---- CUVWChannel ------------------------------------------------------------------------------------

CUVWChannel::CUVWChannel(unsigned int id) : CChannel(id) {
    SetType(kChannelUVW);
    m_pointList = new CUVWPointList;
    m_faceList = new CUVWFaceList;
}

CChannel* CUVWChannel::Duplicate(bool inherit) const { return Inherited(new CUVWChannel(kNewChannelID), inherit); }

bool CUVWChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    CUVWPoint const& pa = *static_cast<CUVWPoint const*>(a);
    CUVWPoint const& pb = *static_cast<CUVWPoint const*>(b);
    if (tolerance == 0.0)
        return sameUVW(pa, pb);
    return squaredDistance(pa, pb) <= tolerance * tolerance;
}

bool CUVWChannel::Compare(CChannel const* other) const {
    CUVWChannel const* uvw = dynamic_cast<CUVWChannel const*>(other);
    if (!uvw || uvw->GetType() != kChannelUVW)
        return false;
    CUVWPointList const& mine = *GetUVWPointList();
    CUVWPointList const& theirs = *uvw->GetUVWPointList();
    CFaceList const& myFaces = *m_faceList;
    CFaceList const& theirFaces = *uvw->m_faceList;
    if (myFaces.GetSize() != theirFaces.GetSize() || mine.GetCount() != theirs.GetCount())
        return false;
    for (int i = 0; i < mine.GetCount(); ++i)
        if (!sameUVW(mine[i], theirs[i]))
            return false;
    for (int f = 0; f < myFaces.GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if (myFaces.GetFaceFlags(face) != theirFaces.GetFaceFlags(face))
            return false;
        int n = 0;
        int m = 0;
        int const* a = myFaces.GetFaceIndexes(face, n);
        int const* b = theirFaces.GetFaceIndexes(face, m);
        if (n != m)
            return false;
        for (int k = 0; k < n; ++k)
            if (a[k] != b[k])
                return false;
    }
    return true;
}

bool CUVWChannel::IsUVFrontier(CGeomInfo const* context, float tolerance, C3DEdge const& edge, int f1,
                               int f2) const {
    int pa1 = -1, pb1 = -1, pa2 = -1, pb2 = -1;
    int const decided = SeamFaceActivity(context, edge, f1, f2, pa1, pb1, pa2, pb2);
    if (decided >= 0)
        return decided == 1;
    int const ends[2][2] = {{pa1, pa2}, {pb1, pb2}};
    for (auto const& end : ends) {
        CPt const* a = ValueAt(static_cast<unsigned int>(f1), end[0]);
        CPt const* b = ValueAt(static_cast<unsigned int>(f2), end[1]);
        if (a == b)
            continue;
        if (!a || !b)
            return true;
        CUVWPoint const& ua = *static_cast<CUVWPoint const*>(a);
        CUVWPoint const& ub = *static_cast<CUVWPoint const*>(b);
        bool const seam = tolerance == 0.0f ? !sameUVW(ua, ub) : std::sqrt(squaredDistance(ua, ub)) > tolerance;
        if (seam)
            return true;
    }
    return false;
}

void CUVWChannel::InitShareUVFlag(CGeomInfo const* context, float tolerance, bool clearGeometry) {
    CPointList* geometry = context ? context->GetSrcPointList() : nullptr;
    CUVWPointList& values = *GetUVWPointList();
    values.SetPointsFlags(kPointUVSeam, false);
    if (clearGeometry && geometry)
        geometry->SetPointsFlags(kPointUVSeam | kPointSeveralUVGroups, false);
    if (!geometry)
        return;
    InitGraph(context);
    double const radius = tolerance > 0.0f ? double(tolerance) * tolerance : double(tolerance);
    auto equal = [&](CUVWPoint const& a, CUVWPoint const& b) {
        return tolerance == 0.0f ? sameUVW(a, b) : squaredDistance(a, b) < radius;
    };
    for (int p = 0; p < geometry->GetCount(); ++p) {
        int count = 0;
        int corners = 0;
        _ChannelConnectionInfo const* elements = GetChannelPointsConnectedToPoint(p, count, corners);
        if (!elements)
            continue;
        // Group representatives; the scan stops at the third group.
        CUVWPoint const* groups[3] = {nullptr, nullptr, nullptr};
        int groupCount = 0;
        if (count >= 2) {
            for (int e = 0; e < count && groupCount < 3; ++e) {
                int const value = elements[e].value;
                if (value < 0 || value >= values.GetCount())
                    continue;
                CUVWPoint const& uv = values[value];
                bool joined = false;
                for (int g = 0; g < groupCount && !joined; ++g) joined = equal(*groups[g], uv);
                if (!joined)
                    groups[groupCount++] = &uv;
            }
        }
        int const g = groupCount + (count != corners ? 1 : 0);
        if (g < 2)
            continue;
        geometry->GetPt(p).m_flags |= kPointUVSeam | (g != 2 ? kPointSeveralUVGroups : 0u);
        flagElementValues(values, elements, count, kPointUVSeam);
    }
    DeleteGraph();
}

// ---- CVCChannel ---------------------------------------------------------------------------------------

CVCChannel::CVCChannel(unsigned int id) : CChannel(id) {
    SetType(kChannelVC);
    m_pointList = new CVCPointList;
    m_faceList = new CVCFaceList;
}

CChannel* CVCChannel::Duplicate(bool inherit) const { return Inherited(new CVCChannel(kNewChannelID), inherit); }

bool CVCChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    CRGBColor const& ca = static_cast<CVCPoint const*>(a)->color;
    CRGBColor const& cb = static_cast<CVCPoint const*>(b)->color;
    int const t = static_cast<int>(tolerance * 255.0);
    if (t == 0)
        return ca.red == cb.red && ca.green == cb.green && ca.blue == cb.blue && ca.alpha == cb.alpha;
    if (a == b)
        return true;
    return std::abs(ca.red - cb.red) <= t && std::abs(ca.green - cb.green) <= t && std::abs(ca.blue - cb.blue) <= t;
}

bool CVCChannel::ColorsDiffer(CPt const* a, CPt const* b, int tolerance) {
    if (a == b)
        return false;
    if (!a || !b)
        return true;
    CRGBColor const& ca = static_cast<CVCPoint const*>(a)->color;
    CRGBColor const& cb = static_cast<CVCPoint const*>(b)->color;
    return std::abs(ca.red - cb.red) > tolerance || std::abs(ca.green - cb.green) > tolerance ||
           std::abs(ca.blue - cb.blue) > tolerance;
}

bool CVCChannel::IsVCFrontier(CGeomInfo const* context, int tolerance, C3DEdge const& edge, int f1, int f2) const {
    int pa1 = -1, pb1 = -1, pa2 = -1, pb2 = -1;
    int const decided = SeamFaceActivity(context, edge, f1, f2, pa1, pb1, pa2, pb2);
    if (decided >= 0)
        return decided == 1;
    return ValuesChangeAcrossEdge(static_cast<unsigned int>(f1), static_cast<unsigned int>(f2), pa1, pb1, pa2, pb2,
                                  [tolerance](CPt const* a, CPt const* b) { return ColorsDiffer(a, b, tolerance); });
}

void CVCChannel::InitVCFrontierFlag(CGeomInfo const* context, int tolerance, bool clearGeometry) {
    CPointList* geometry = context ? context->GetSrcPointList() : nullptr;
    CVCPointList& values = *GetVCPointList();
    values.SetPointsFlags(kPointVCSeam, false);
    if (clearGeometry && geometry)
        geometry->SetPointsFlags(kPointVCSeam, false);
    if (!geometry)
        return;
    MarkPointsWhereValuesDiffer(context, *geometry, kPointVCSeam,
                                [tolerance](CPt const* a, CPt const* b) { return ColorsDiffer(a, b, tolerance); });
    // Colours that change along an edge mark both its ends.
    C3DFaceList* faces = context->GetSrc3DFaceList();
    if (!faces)
        return;
    int const pointCount = geometry->GetCount();
    for (int f = 0; f < faces->GetSize() && f < m_faceList->GetSize(); ++f) {
        unsigned int const face = static_cast<unsigned int>(f);
        if ((faces->GetFaceFlags(face) & kFaceDegenerate) || (m_faceList->GetFaceFlags(face) & kFaceLostGeometry))
            continue;
        int n = 0;
        int const* channelIndexes = m_faceList->GetFaceIndexes(face, n);
        int gn = 0;
        int const* geometryIndexes = faces->GetFaceIndexes(face, gn);
        if (n != gn)
            continue;
        for (int k = 0; k < n; ++k) {
            int const next = (k + 1) % n;
            CPt const* a = ValueRecord(channelIndexes[k]);
            CPt const* b = ValueRecord(channelIndexes[next]);
            if (!ColorsDiffer(a, b, tolerance))
                continue;
            for (int corner : {k, next}) {
                int const p = geometryIndexes[corner];
                if (p >= 0 && p < pointCount)
                    geometry->GetPt(p).m_flags |= kPointVCSeam;
                if (CPt* value = ValueRecord(channelIndexes[corner]))
                    value->m_flags |= kPointVCSeam;
            }
        }
    }
}

// ---- CWeightChannel -------------------------------------------------------------------------------------

CWeightChannel::CWeightChannel(unsigned int id, bool perPoint) : CChannel(id) {
    SetType(kChannelWeight);
    m_pointList = new CWeightPointList;
    if (!perPoint)
        m_faceList = new CWeightFaceList;
}

CChannel* CWeightChannel::Duplicate(bool inherit) const {
    // A per-corner channel keeps its face list: its values mean nothing
    // without one.
    return Inherited(new CWeightChannel(kNewChannelID, m_faceList == nullptr), inherit);
}

CFaceList* CWeightChannel::CreateFaceListForLoad() const { return new CWeightFaceList; }

bool CWeightChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    float const difference = static_cast<CWeightPoint const*>(a)->weight - static_cast<CWeightPoint const*>(b)->weight;
    return std::fabs(double(difference)) <= tolerance;
}

void CWeightChannel::GetLimits(float& minimum, float& maximum) const {
    CWeightPointList const& weights = *GetWeightPointList();
    minimum = maximum = 0.0f;
    for (int i = 0; i < weights.GetCount(); ++i) {
        float const w = weights[i].weight;
        if (i == 0 || w < minimum)
            minimum = w;
        if (i == 0 || w > maximum)
            maximum = w;
    }
}

void CWeightChannel::Normalize(bool invert) {
    CWeightPointList& weights = *GetWeightPointList();
    if (weights.GetCount() == 0)
        return;
    float minimum = 0.0f;
    float maximum = 0.0f;
    GetLimits(minimum, maximum);
    double range = double(maximum) - minimum;
    if (range < 1e-15)
        range = 1.0;
    for (int i = 0; i < weights.GetCount(); ++i) {
        double const t = (double(weights[i].weight) - minimum) / range;
        weights[i].weight = static_cast<float>(invert ? 1.0 - t : t);
    }
}

CWeightPointList* CWeightChannel::GetWeightPointOnlyList(CGeomInfo* context) {
    if (!m_faceList) {
        m_pointList->AddRef();
        return GetWeightPointList();
    }
    CPointList const* geometry = context ? context->GetSrcPointList() : nullptr;
    if (!geometry)
        return nullptr;
    CWeightPointList const& weights = *GetWeightPointList();
    CWeightPointList* result = new CWeightPointList;
    result->SetSize(geometry->GetCount(), false, -1);
    InitGraph(context);
    for (int p = 0; p < geometry->GetCount(); ++p) {
        int count = 0;
        _ChannelConnectionInfo const* elements = GetChannelPointsConnectedToPoint(p, count);
        double sum = 0.0;
        int used = 0;
        for (int e = 0; e < count; ++e) {
            if (elements[e].value < 0 || elements[e].value >= weights.GetCount())
                continue;
            sum += weights[elements[e].value].weight;
            ++used;
        }
        (*result)[p].weight = used ? static_cast<float>(sum / used) : 0.0f;
    }
    DeleteGraph();
    return result;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(CUVWChannel, CChannel, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CVCChannel, CChannel, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CWeightChannel, CChannel, 1)

}  // namespace kelvane
