// The scene: C3DScene holds the node tree, the material table, the current
// time and the scene's property bag. This first cut is what the mesh
// geometry asks of a scene: its smoothing settings (falling back on the 3D
// preferences' defaults), its materials and its time; the tree operations,
// settings and kept documents come with the scene model.
//
// The smoothing settings are also asked of objects that belong to no scene:
// SmoothAngleOf / SmoothModeOf answer the preference values for null.
#pragma once

#include "3DModule/3DMaterial.h"
#include "3DModule/NormalChannel.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

// A geometry object's smoothing mode that means: the scene's.
constexpr _NormalSmoothMode kNormalSmoothScene = _NormalSmoothMode(0);

// Scene property-bag keys of the smoothing settings.
constexpr uint32_t kSceneSmoothAngleKey = xFourCC("SMAN");  // float radians
constexpr uint32_t kSceneSmoothModeKey = xFourCC("SMMO");   // u32 _NormalSmoothMode

// The 3D preferences' defaults the scene falls back on: 31 degrees, by area.
constexpr float kDefaultSmoothAngle = 0.54105204f;
constexpr _NormalSmoothMode kDefaultSmoothMode = kNormalSmoothArea;

class KELVANE_API C3DScene : public CXObject, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DScene)
public:
    C3DScene() = default;
    ~C3DScene() override = default;
    C3DScene(C3DScene const&) = delete;
    C3DScene& operator=(C3DScene const&) = delete;

    // 'SMAN' when present, else the preference smoothing angle (radians).
    float GetSmoothAngle() const { return SmoothAngleOf(this); }
    // 'SMMO' when present, else the preference smoothing mode.
    _NormalSmoothMode GetSmoothMode() const { return SmoothModeOf(this); }
    // The same, also for a null scene (which answers the preference values).
    static float SmoothAngleOf(C3DScene const* scene);
    static _NormalSmoothMode SmoothModeOf(C3DScene const* scene);

    // The material of that ID, or null; no side effect.
    C3DMaterial* GetMaterialByID(unsigned int id) const { return m_materials.GetMaterialByID(id); }
    CMaterials& GetMaterials() { return m_materials; }
    CMaterials const& GetMaterials() const { return m_materials; }

    int GetCurrentTime() const { return m_currentTime; }

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

private:
    CCustomData m_customData;
    CMaterials m_materials;
    int m_currentTime = 0;
};

}  // namespace kelvane
