// The scene: smoothing settings with the preference fallback.
#include "3DModule/3DScene.h"

namespace kelvane {

float C3DScene::SmoothAngleOf(C3DScene const* scene) {
    float angle = kDefaultSmoothAngle;
    if (scene)
        scene->m_customData.GetFloat(kSceneSmoothAngleKey, angle, kDefaultSmoothAngle);
    return angle;
}

_NormalSmoothMode C3DScene::SmoothModeOf(C3DScene const* scene) {
    unsigned int mode = kDefaultSmoothMode;
    if (scene)
        scene->m_customData.GetUInt(kSceneSmoothModeKey, mode, kDefaultSmoothMode);
    return _NormalSmoothMode(mode);
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DScene, CXObject, 1)

}  // namespace kelvane
