// Mesh operations of the geometry object that wrap a face-list algorithm:
// face order, triangulation and coplanar merge. Each works through a context
// on the object, adopts the result and invalidates the object; triangulation
// and merge log their time.
#include "3DModule/3DGeomObject.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

namespace {

int ElapsedMilliseconds(uint64_t start) { return static_cast<int>(timeGetTick() - start); }

}  // namespace

bool C3DGeomObject::SortFaces(_FACE_SORT_MODE mode) {
    if (!m_faceList || IsFlagSet(kObjectEmpty))
        return false;
    CGeomInfo context(this);
    if (!m_faceList->Sort(&context, mode))
        return false;
    // Face indexes moved: the face normals (one per face index) and the
    // face graphs no longer match them.
    Invalidate(kUpdateFaces, true);
    return true;
}

bool C3DGeomObject::IsTriangular(_FACE_PROPERTIES filter, bool state) const {
    if (!(m_kind & (kObjectPolygon | kObjectPatch)) || IsFlagSet(kObjectEmpty) || !m_faceList)
        return false;
    return m_faceList->IsTriangular(filter, state);
}

bool C3DGeomObject::Triangulate(unsigned int channelMask, _FACE_PROPERTIES filter, bool state) {
    if (!(m_kind & (kObjectPolygon | kObjectPatch)) || IsFlagSet(kObjectEmpty) || !m_faceList)
        return false;
    uint64_t const start = timeGetTick();
    CGeomInfo context(this);
    m_faceList->Triangulate(&context, channelMask, filter, state);
    // Nothing to split: the destination is the object's own list.
    if (context.GetDst3DFaceList() == m_faceList)
        return false;
    C3DFaceList* faces = context.GetDst3DFaceList(true);
    CDependentChannels* channels = context.GetDstChannels(true);
    SetFaceList(faces, true);
    if (channels)
        SetChannels(channels, true);
    CleanChannels(0xFFFFFFFFu, true);
    if (IsLogFileEnabled())
        WriteToLogFile("C3DGeomObject::Triangulate time %d ms\n", ElapsedMilliseconds(start));
    return true;
}

bool C3DGeomObject::MergeCoplanarFaces(double angle, unsigned int channelMask) {
    if (!m_faceList)
        return false;
    uint64_t const start = timeGetTick();
    CGeomInfo context(this);
    // The working lists are ours whatever is refused.
    PartHolder<C3DFaceList> const working(C3DFaceList::Create(m_faceList));
    context.SetFaceList(m_faceList, working.get(), 0);
    PartHolder<CDependentChannels> const sources(CDependentChannels::Create());
    PartHolder<CDependentChannels> destinations;
    if (channelMask != 0 && m_channels) {
        sources->CopyChannels(*m_channels, channelMask, kChannelCopySkipGenerated | kChannelCopyShare, nullptr);
        destinations.reset(CDependentChannels::Create());
        destinations->CopyChannels(*m_channels, channelMask,
                                   kChannelCopyKeepID | kChannelCopySkipUnusable | kChannelCopyNoValues |
                                       kChannelCopySkipGenerated,
                                   nullptr);
    }
    context.SetChannels(sources.get(), destinations.get(), 0);

    int const result = m_faceList->MergeCoplanarFaces(&context, angle);
    bool const merged = result != -1 && working->GetSize() != m_faceList->GetSize();
    if (!merged)
        return false;
    // The merged channels are taken in without asking memory: a copy of
    // them refused part way left merged faces with none of the object's
    // channels.
    *m_faceList = *working;
    if (destinations)
        m_channels->Swap(*destinations);
    else if (m_channels)
        m_channels->RemoveChannelsByType(~channelMask & 0xFFFF);
    Invalidate(kUpdateFaces, true);
    if (IsLogFileEnabled())
        WriteToLogFile("C3DGeomObject::MergeCoplanarFaces time %d ms\n", ElapsedMilliseconds(start));
    return true;
}

}  // namespace kelvane
