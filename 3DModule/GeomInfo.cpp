// Geometry context: set-up on an object, ownership and the typed getters.
#include "3DModule/GeomInfo.h"

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/PointList.h"
#include "3DModule/FaceList.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/ChannelFaceList.h"

namespace kelvane {

CGeomInfo::~CGeomInfo() {
    if (m_ownership & kOwnSrcPoints)
        DeleteMe(m_srcPoints);
    if (m_ownership & kOwnDstPoints)
        DeleteMe(m_dstPoints);
    if (m_ownership & kOwnSrcFaces)
        DeleteMe(m_srcFaces);
    if (m_ownership & kOwnDstFaces)
        DeleteMe(m_dstFaces);
    if (m_ownership & kOwnSrcChannels)
        DeleteMe(m_srcChannels);
    if (m_ownership & kOwnDstChannels)
        DeleteMe(m_dstChannels);
}

void CGeomInfo::Init(C3DSceneNode* node, C3DBaseObject* object) {
    m_ownership = 0;
    m_scene = nullptr;
    m_node = node;
    m_object = object;
    m_srcPoints = m_dstPoints = nullptr;
    m_srcFaces = m_dstFaces = nullptr;
    m_srcChannels = m_dstChannels = nullptr;
    if (!object)
        return;
    m_scene = object->GetScene();
    if (C3DGeomObject* geometry = GetGeomObject()) {
        m_srcPoints = geometry->GetPointList();
        m_srcFaces = geometry->GetFaceList();
        m_srcChannels = geometry->GetChannels();
    }
}

void CGeomInfo::SetPointList(CPointList* source, CPointList* destination, unsigned int ownership) {
    m_srcPoints = source;
    m_dstPoints = destination;
    if (ownership & kOwnSource)
        m_ownership |= kOwnSrcPoints;
    if (ownership & kOwnDestination)
        m_ownership |= kOwnDstPoints;
}

void CGeomInfo::SetFaceList(CFaceList* source, CFaceList* destination, unsigned int ownership) {
    m_srcFaces = source;
    m_dstFaces = destination;
    if (ownership & kOwnSource)
        m_ownership |= kOwnSrcFaces;
    if (ownership & kOwnDestination)
        m_ownership |= kOwnDstFaces;
}

void CGeomInfo::SetChannels(CDependentChannels* source, CDependentChannels* destination, unsigned int ownership) {
    m_srcChannels = source;
    m_dstChannels = destination;
    if (ownership & kOwnSource)
        m_ownership |= kOwnSrcChannels;
    if (ownership & kOwnDestination)
        m_ownership |= kOwnDstChannels;
}

// The typed getters serve the algorithms that know which kind of list the
// context holds (a channel's lists are the sources of channel algorithms).
C3DPointList* CGeomInfo::GetSrc3DPointList(bool detach) const {
    return static_cast<C3DPointList*>(Take(m_srcPoints, detach));
}
CVCPointList* CGeomInfo::GetSrcVCPointList(bool detach) const {
    return static_cast<CVCPointList*>(Take(m_srcPoints, detach));
}
CUVWPointList* CGeomInfo::GetSrcUVWPointList(bool detach) const {
    return static_cast<CUVWPointList*>(Take(m_srcPoints, detach));
}
CWeightPointList* CGeomInfo::GetSrcWeightPointList(bool detach) const {
    return static_cast<CWeightPointList*>(Take(m_srcPoints, detach));
}
C3DVectorList* CGeomInfo::GetSrcNormalPointList(bool detach) const {
    return static_cast<C3DVectorList*>(Take(m_srcPoints, detach));
}
C3DPointList* CGeomInfo::GetDst3DPointList(bool detach) const {
    return static_cast<C3DPointList*>(Take(m_dstPoints, detach));
}
C3DFaceList* CGeomInfo::GetSrc3DFaceList(bool detach) const {
    return static_cast<C3DFaceList*>(Take(m_srcFaces, detach));
}
C3DFaceList* CGeomInfo::GetDst3DFaceList(bool detach) const {
    return static_cast<C3DFaceList*>(Take(m_dstFaces, detach));
}
CVCFaceList* CGeomInfo::GetSrcVCFaceList(bool detach) const {
    return static_cast<CVCFaceList*>(Take(m_srcFaces, detach));
}
CUVWFaceList* CGeomInfo::GetSrcUVWFaceList(bool detach) const {
    return static_cast<CUVWFaceList*>(Take(m_srcFaces, detach));
}
CWeightFaceList* CGeomInfo::GetSrcWeightFaceList(bool detach) const {
    return static_cast<CWeightFaceList*>(Take(m_srcFaces, detach));
}
CNormalFaceList* CGeomInfo::GetSrcNormalFaceList(bool detach) const {
    return static_cast<CNormalFaceList*>(Take(m_srcFaces, detach));
}

C3DGeomObject* CGeomInfo::GetGeomObject() const {
    return m_object && m_object->IsGeomObject() ? static_cast<C3DGeomObject*>(m_object) : nullptr;
}

int CGeomInfo::GetChannelSize() const { return m_srcChannels ? m_srcChannels->GetSize() : 0; }

namespace {

CChannel* channelAt(CDependentChannels const* channels, int index) {
    return channels ? channels->GetChannelByIndex(index, 0, false) : nullptr;
}

}  // namespace

void CGeomInfo::GetChannelFaceList(int index, CFaceList*& source, CFaceList*& destination) const {
    CChannel const* from = channelAt(m_srcChannels, index);
    CChannel const* to = channelAt(m_dstChannels, index);
    source = from ? from->GetFaceList() : nullptr;
    destination = to ? to->GetFaceList() : nullptr;
}

void CGeomInfo::GetChannelPointList(int index, CPointList*& source, CPointList*& destination) const {
    CChannel const* from = channelAt(m_srcChannels, index);
    CChannel const* to = channelAt(m_dstChannels, index);
    source = from ? from->GetPointList() : nullptr;
    destination = to ? to->GetPointList() : nullptr;
}

}  // namespace kelvane
