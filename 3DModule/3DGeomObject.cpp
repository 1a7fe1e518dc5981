// Geometry objects: list lifetime and the polygon-mesh object's Init.
#include "3DModule/3DGeomObject.h"

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"

namespace kelvane {

C3DGeomObject::C3DGeomObject() : m_channels(CDependentChannels::Create()) {}

C3DGeomObject::C3DGeomObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels)
    : m_faceList(faces), m_pointList(points), m_channels(channels ? channels : CDependentChannels::Create()) {}

C3DGeomObject::~C3DGeomObject() {
    DeleteMe(m_pointList);
    DeleteMe(m_faceList);
    DeleteMe(m_channels);
}

int C3DGeomObject::GetFaceNbr() const { return m_faceList ? m_faceList->GetSize() : 0; }

int C3DGeomObject::GetPointNbr() const { return m_pointList ? m_pointList->GetCount() : 0; }

C3DObject::C3DObject() { m_kind = kObjectPolygon; }

void C3DObject::Init(int points, int faces, int cornersPerFace, bool withUVW, int uvwPoints,
                     unsigned int uvwChannelID) {
    C3DFaceList* const faceList = new C3DFaceList;
    C3DPointList* const pointList = new C3DPointList;
    try {
        faceList->SetSize(faces, cornersPerFace, kSetSizeDefault, -1);
        pointList->SetSize(points, false, -1);
    } catch (...) {
        DeleteMe(faceList);
        DeleteMe(pointList);
        throw;
    }
    m_faceList = faceList;
    m_pointList = pointList;
    if (withUVW && uvwPoints != 0) {
        // The channel's faces parallel the geometry's, corner room alike.
        CUVWChannel* const channel = new CUVWChannel(uvwChannelID);
        try {
            channel->GetUVWFaceList()->SetSize(faces, cornersPerFace, kSetSizeDefault, -1);
            channel->GetUVWPointList()->SetSize(uvwPoints, false, -1);
        } catch (...) {
            DeleteMe(channel);
            throw;
        }
        m_channels->AddChannel(channel);
    }
    Invalidate(kUpdatePoints | kUpdateFaces | kUpdateCopiedInto, true);
}


KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DGeomObject, C3DBaseObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DObject, C3DGeomObject, 1)

}  // namespace kelvane
