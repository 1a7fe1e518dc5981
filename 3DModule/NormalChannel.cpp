// Normal channels: construction, the vector forwarding of axis swaps and
// transforms, the specified-normal weld comparison and the face normals.
#include "3DModule/NormalChannel.h"

#include <cmath>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/GeomInfo.h"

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

}  // namespace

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
