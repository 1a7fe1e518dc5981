// The reduction object creator.
#include "Trelmor/Trelmor/TrelmorInterface.h"

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/DependentChannels.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/3DExtPoint.h"

namespace kelvane {

namespace {

// Both kinds take the same path in ConvertToType and GetNewObjectFrom, so a patch source also
// yields a polygonal object and never reaches GetNewPatchObject, which returns null.
bool isMeshKind(unsigned int kind) { return kind == kObjectPolygon || kind == kObjectPatch; }

}  // namespace

C3DBaseObject* C3DTrelmorObjectCreator::ConvertToType(C3DSceneNode* node, C3DBaseObject* object) {
    (void)node;
    // The caller may get its own pointer back, so it must compare the result with the argument
    // before it treats it as a new object.
    if (!object || !isMeshKind(object->GetKindOf()) || m_flags == kTrelmorPlainObjects ||
        dynamic_cast<C3DExtObject*>(object))
        return object;
    C3DGeomObject* const source = dynamic_cast<C3DGeomObject*>(object);
    if (!source)
        return object;
    C3DFaceList* const faces = source->GetFaceList();
    CDependentChannels* const channels = source->GetChannels();
    C3DPointList* points = source->GetPointList();
    if (m_flags == kTrelmorOwnPoints) {
        // A source without points still gets an empty list here, whereas the sharing branch passes
        // its null on.
        CExtPointList* const copy = new CExtPointList;
        if (points)
            copy->Copy(*points, false);
        points = copy;
    } else if (points) {
        // A shared list gains a reference for the new object, as do the faces and channels below;
        // the fresh copy above gets none.
        points->AddRef();
    }
    if (faces)
        faces->AddRef();
    if (channels)
        channels->AddRef();
    C3DExtObject* const converted = new C3DExtObject(points, faces, channels);
    converted->InheritFlags(*object, 0);
    return converted;
}

C3DBaseObject* C3DTrelmorObjectCreator::GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists) {
    // Set first, so that the mesh path returns true; the base class gets the same variable by
    // reference.
    copyLists = true;
    if (source && isMeshKind(source->GetKindOf()))
        return GetNewPolygonalObject();
    return C3DObjectCreator::GetNewObjectFrom(source, copyLists);
}

C3DFaceList* C3DTrelmorObjectCreator::GetNewFaceList() { return new C3DFaceList; }

C3DPointList* C3DTrelmorObjectCreator::GetNewPointList() {
    if (m_flags == kTrelmorOwnPoints)
        return new CExtPointList;
    return new C3DPointList;
}

C3DBaseObject* C3DTrelmorObjectCreator::GetNewPolygonalObject() {
    if (m_flags == kTrelmorPlainObjects)
        return C3DObjectCreator::GetNewPolygonalObject();
    return new C3DExtObject(GetNewPointList(), GetNewFaceList(), nullptr);
}

C3DBaseObject* C3DTrelmorObjectCreator::GetNewPatchObject() { return nullptr; }

}  // namespace kelvane
