// Patch objects: C3DPatch, the geometric object of kind kObjectPatch: a
// polygon control mesh shown as a smooth surface. Here it is the bare
// geometric kind: its lists are those of C3DGeomObject and its archive
// form is the geometry record; the subdivided mesh comes later.
#pragma once

#include "3DModule/3DGeomObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API C3DPatch : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DPatch)
public:
    // An empty patch: no lists, a new empty channel set.
    C3DPatch();
};

}  // namespace kelvane
