// Orientation operations of the geometry object: reversing faces and
// unifying the orientation of connected pieces, with every channel face list
// that is kept in step with the geometry reversed alike.
#include "3DModule/3DGeomObject.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/Face.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/BitArray.h"

namespace kelvane {

namespace {

// The face list of a channel that follows face edits, or null (unusable
// channels and generated ones, which are rebuilt instead).
CFaceList* followingFaceList(CChannel const* channel) {
    if (!channel || channel->IsOneFlagSet(kChannelUnusable | kChannelGenerated))
        return nullptr;
    return channel->GetFaceList();
}

}  // namespace

bool C3DGeomObject::FlipNormals(_FACE_PROPERTIES bits, bool state) {
    if (!m_faceList || IsFlagSet(kObjectEmpty))
        return false;
    m_faceList->FlipNormals(bits, state);
    for (int i = 0; m_channels && i < m_channels->GetSize(); ++i)
        if (CFaceList* faces = followingFaceList((*m_channels)[i]))
            faces->FlipNormals(bits, state);
    Invalidate(kUpdateFaces, true);
    return true;
}

bool C3DGeomObject::UnifyNormals() {
    if (!m_faceList)
        return false;
    CGeomInfo context(this);
    CBitArray flipped;
    m_faceList->UnifyNormals(&context, flipped);
    if (!flipped.IsOneSet(true))
        return false;
    CFace view;
    for (int i = 0; m_channels && i < m_channels->GetSize(); ++i) {
        CFaceList* faces = followingFaceList((*m_channels)[i]);
        for (int f = 0; faces && f < faces->GetSize(); ++f)
            if (flipped.IsBitSet(static_cast<unsigned int>(f)) && faces->GetFace(static_cast<unsigned int>(f), view))
                view.Flip();
    }
    Invalidate(kUpdateFaces, true);
    return true;
}

}  // namespace kelvane
