// C3DTrelmorObjectCreator: the object creator that turns a scene's meshes
// into reduction objects (or, with flag 3, into plain meshes).
#pragma once

#include "3DModule/3DBaseObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

enum _TrelmorObjectCreatorFlags : unsigned int {
    kTrelmorOwnPoints = 1,     // reduction objects on their own copy of the points
    kTrelmorSharedPoints = 2,  // reduction objects sharing the source's point list
    kTrelmorPlainObjects = 3,  // plain meshes, no reduction
};

class KELVANE_API C3DTrelmorObjectCreator : public C3DObjectCreator {
public:
    explicit C3DTrelmorObjectCreator(_TrelmorObjectCreatorFlags flags) : m_flags(flags) {}

    // Meshes and patches become reduction objects on the source's faces and
    // channels; anything else, flag 3, or a reduction object comes back as is.
    C3DBaseObject* ConvertToType(C3DSceneNode* node, C3DBaseObject* object) override;
    C3DBaseObject* GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists) override;
    C3DFaceList* GetNewFaceList() override;
    C3DPointList* GetNewPointList() override;
    C3DBaseObject* GetNewPolygonalObject() override;
    // Patches are not made: null.
    C3DBaseObject* GetNewPatchObject() override;

    _TrelmorObjectCreatorFlags GetFlags() const { return m_flags; }

private:
    _TrelmorObjectCreatorFlags m_flags;
};

}  // namespace kelvane
