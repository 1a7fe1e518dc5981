// Curve objects: C3DCurve, the geometric object of kind kObjectCurve: a
// point list (and optionally a face list of polylines) drawn as lines,
// with one material.
//
// Archive form: the geometry record (C3DGeomObject::Serialize), then
//   u32 material ID
#pragma once

#include "3DModule/3DGeomObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API C3DCurve : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DCurve)
public:
    // No lists, material 0.
    C3DCurve();

    void Serialize(CXArchive& archive) override;
    // The geometry's flags and, from another curve, its material.
    void InheritFlags(C3DBaseObject const& source, int copyFlags) override;

    unsigned int GetMaterialID() const { return m_materialID; }
    void SetMaterialID(unsigned int id) { m_materialID = id; }

private:
    unsigned int m_materialID = 0;
};

}  // namespace kelvane
