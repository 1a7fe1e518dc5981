// Materials of a scene: C3DMaterial, a surface description faces refer to
// by a 32-bit material ID, and CMaterials, the scene's table of them keyed
// by that ID. This first cut holds what the mesh geometry asks of them: the
// ID, the vertex-colour channel ID and lookup by ID; colours, texture maps,
// names and the archive form come with the scene model's materials.
#pragma once

#include "3DModule/DependentChannels.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

// Channel renaming: {old ID, type} -> {new ID, type}.
using CChannelInfoMap = CHashMap<CChannelInfo, CChannelInfo const&, CChannelInfo, CHashMethods<CChannelInfo> >;

class KELVANE_API C3DMaterial : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DMaterial)
public:
    // A new material takes the next ID of the process-wide counter.
    C3DMaterial();
    ~C3DMaterial() override = default;
    C3DMaterial(C3DMaterial const&) = delete;
    C3DMaterial& operator=(C3DMaterial const&) = delete;

    unsigned int GetMaterialID() const { return m_materialID; }
    // Also raises the process-wide counter past the ID, so that later
    // materials never collide with it.
    void SetMaterialID(unsigned int id);
    unsigned int GetVCChannelID() const { return m_vcChannelID; }
    void SetVCChannelID(unsigned int id) { m_vcChannelID = id; }
    // Renames the material's vertex-colour channel when the map holds {its
    // ID, vertex colour}; nothing for an empty map.
    void ChangeChannelID(CChannelInfoMap const& map);

    // The ID the next new material takes.
    static unsigned int GetNextMaterialID();

private:
    unsigned int m_materialID;
    unsigned int m_vcChannelID = 0xFFFFFFFF;
};

// The scene's material table: owns its materials, finds them by ID.
class KELVANE_API CMaterials : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CMaterials)
public:
    CMaterials() = default;
    ~CMaterials() override;
    CMaterials(CMaterials const&) = delete;
    CMaterials& operator=(CMaterials const&) = delete;

    // Takes ownership. A material of an ID already present replaces (and
    // destroys) the one held; false for a null material.
    bool AddMaterial(C3DMaterial* material);
    // Null when no material has the ID; no side effect.
    C3DMaterial* GetMaterialByID(unsigned int id) const;
    unsigned int GetCount() const { return m_materials.GetCount(); }
    // Destroys every material.
    void RemoveAll();

private:
    CHashMap<unsigned int, unsigned int, C3DMaterial*, CHashMethods<unsigned int> > m_materials;
};

}  // namespace kelvane
