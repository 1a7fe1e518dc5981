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

void C3DCurve::InheritFlags(C3DBaseObject const& source, int copyFlags) {
    // A copied curve keeps its material; it is not part of the geometry.
    if (C3DCurve const* const curve = dynamic_cast<C3DCurve const*>(&source))
        m_materialID = curve->m_materialID;
    C3DGeomObject::InheritFlags(source, copyFlags);
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DCurve, C3DGeomObject, 1)

}  // namespace kelvane
