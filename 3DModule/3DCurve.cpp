// Curve objects.
#include "3DModule/3DCurve.h"

#include "ToolsModule/XArchive.h"

namespace kelvane {

C3DCurve::C3DCurve() { m_kind = kObjectCurve; }

void C3DCurve::Serialize(CXArchive& archive) {
    C3DGeomObject::Serialize(archive);
    if (archive.IsStoring())
        archive << uint32_t(m_materialID);
    else
        archive >> m_materialID;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DCurve, C3DGeomObject, 1)

}  // namespace kelvane
