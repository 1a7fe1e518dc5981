// Group objects: C3DGroup, the object of a scene node that only gathers its
// children under one transform (kind kObjectGroup), and the object of the
// scene's root. It carries no geometry.
#pragma once

#include "3DModule/3DBaseObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API C3DGroup : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DGroup)
public:
    C3DGroup();
};

}  // namespace kelvane
