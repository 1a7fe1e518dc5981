// Cameras: parameters with their defaults, the checksum over them, the
// look-at matrices and the display mesh.
#include "3DModule/3DCamera.h"

#include <cmath>
#include <cstring>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DTools.h"

namespace kelvane {

namespace {

constexpr int kDefaultProjection = kCameraPerspective;
constexpr int kDefaultTarget = -1;
constexpr double kDefaultFov = 0.7853981633974483;  // pi / 4
constexpr double kDefaultAspect = 1.0;
constexpr double kDefaultZoom = 1.0;
constexpr double kDefaultNearClip = -1.0;
constexpr double kDefaultFarClip = -1.0;
constexpr double kDefaultFocus = 0.0;
constexpr double kDefaultAperture = 8.0;

// The display mesh in camera space (the camera looks along -z, +y is up).
// Only points 20 to 24 depend on the camera; the rest is a fixed shape.
constexpr float kCameraPoints[][3] = {
    // 0-7: lens box, front face at z = -0.2
    {-0.3f, -0.3f, -0.2f}, {0.3f, -0.3f, -0.2f}, {0.3f, 0.3f, -0.2f}, {-0.3f, 0.3f, -0.2f},
    {-0.3f, -0.3f, 0.0f}, {0.3f, -0.3f, 0.0f}, {-0.3f, 0.3f, 0.0f}, {0.3f, 0.3f, 0.0f},
    // 8-15: body box, z from 0 to 2
    {-0.5f, -0.5f, 0.0f}, {0.5f, -0.5f, 0.0f}, {0.5f, 0.5f, 0.0f}, {-0.5f, 0.5f, 0.0f},
    {-0.5f, -0.5f, 2.0f}, {0.5f, -0.5f, 2.0f}, {0.5f, 0.5f, 2.0f}, {-0.5f, 0.5f, 2.0f},
    // 16-19: the lens's back corners on the body's front face
    {-0.3f, -0.3f, 0.0f}, {0.3f, -0.3f, 0.0f}, {0.3f, 0.3f, 0.0f}, {-0.3f, 0.3f, 0.0f},
    // 20-24: frustum base corners and apex, set from the field of view
    {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 0.0f},
    // 25-44: reel of radius 0.5 (y 0.9, z 1.5), side x = 0.1 then x = -0.1
    {0.1f, 0.5f, 1.2f}, {0.1f, 0.7182f, 1.0342f}, {0.1f, 0.991f, 1.0083f}, {0.1f, 1.2364f, 1.1301f},
    {0.1f, 1.3809f, 1.363f}, {0.1f, 1.3809f, 1.637f}, {0.1f, 1.2364f, 1.8699f}, {0.1f, 0.991f, 1.9917f},
    {0.1f, 0.7182f, 1.9658f}, {0.1f, 0.5f, 1.8f}, {-0.1f, 0.5f, 1.2f}, {-0.1f, 0.7182f, 1.0342f},
    {-0.1f, 0.991f, 1.0083f}, {-0.1f, 1.2364f, 1.1301f}, {-0.1f, 1.3809f, 1.363f}, {-0.1f, 1.3809f, 1.637f},
    {-0.1f, 1.2364f, 1.8699f}, {-0.1f, 0.991f, 1.9917f}, {-0.1f, 0.7182f, 1.9658f}, {-0.1f, 0.5f, 1.8f},
    // 45-66: reel of radius 0.6 (y 1.0, z 0.6), side x = 0.1 then x = -0.1
    {0.1f, 0.5f, 0.2683f}, {0.1f, 0.7262f, 0.0661f}, {0.1f, 1.0223f, 0.0004f}, {0.1f, 1.3128f, 0.088f},
    {0.1f, 1.5233f, 0.3065f}, {0.1f, 1.6f, 0.6f}, {0.1f, 1.5233f, 0.8935f}, {0.1f, 1.3128f, 1.112f},
    {0.1f, 1.0223f, 1.1996f}, {0.1f, 0.7262f, 1.1339f}, {0.1f, 0.5f, 0.9317f}, {-0.1f, 0.5f, 0.2683f},
    {-0.1f, 0.7262f, 0.0661f}, {-0.1f, 1.0223f, 0.0004f}, {-0.1f, 1.3128f, 0.088f}, {-0.1f, 1.5233f, 0.3065f},
    {-0.1f, 1.6f, 0.6f}, {-0.1f, 1.5233f, 0.8935f}, {-0.1f, 1.3128f, 1.112f}, {-0.1f, 1.0223f, 1.1996f},
    {-0.1f, 0.7262f, 1.1339f}, {-0.1f, 0.5f, 0.9317f},
};
constexpr int kFrustumFirstPoint = 20;
constexpr int kFrustumApex = 24;
// The frustum's four sides.
constexpr int kCameraTriangles[][3] = {{22, 21, 24}, {21, 20, 24}, {20, 23, 24}, {23, 22, 24}};
constexpr int kCameraQuads[][4] = {
    // frustum base
    {20, 21, 22, 23},
    // lens box
    {0, 1, 2, 3}, {4, 5, 1, 0}, {6, 7, 5, 4}, {3, 2, 7, 6}, {1, 5, 7, 2}, {4, 0, 3, 6},
    // body box: four sides and the back
    {9, 10, 14, 13}, {12, 13, 14, 15}, {8, 12, 15, 11}, {8, 9, 13, 12}, {11, 15, 14, 10},
    // body front face, a frame around the lens
    {8, 16, 17, 9}, {9, 17, 18, 10}, {10, 18, 19, 11}, {11, 19, 16, 8},
    // reel bands, the last quad of each on the body's top face
    {25, 35, 36, 26}, {26, 36, 37, 27}, {27, 37, 38, 28}, {28, 38, 39, 29}, {29, 39, 40, 30},
    {30, 40, 41, 31}, {31, 41, 42, 32}, {32, 42, 43, 33}, {33, 43, 44, 34}, {34, 44, 35, 25},
    {45, 56, 57, 46}, {46, 57, 58, 47}, {47, 58, 59, 48}, {48, 59, 60, 49}, {49, 60, 61, 50},
    {50, 61, 62, 51}, {51, 62, 63, 52}, {52, 63, 64, 53}, {53, 64, 65, 54}, {54, 65, 66, 55},
    {55, 66, 56, 45},
};
static_assert(sizeof kCameraPoints / sizeof kCameraPoints[0] == 67, "camera icon points");
static_assert(sizeof kCameraQuads / sizeof kCameraQuads[0] == 37, "camera icon quads");

// The stored double, or the default when no double record of the key exists.
double BagDouble(CCustomData const& bag, uint32_t key, double defaultValue) {
    double value = 0;
    bag.GetDouble(key, value, defaultValue);
    return value;
}

// The low word of the value's bit pattern; 0 for 0.0 (also -0.0).
uint32_t LowWord(double value) {
    if (value == 0.0)
        return 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return uint32_t(bits);
}

}  // namespace

C3DCamera::C3DCamera() {
    m_kind = kObjectCamera;
    m_properties |= kObjectCameraOrLight;
}

C3DCamera::~C3DCamera() { DeleteMe(m_displayable); }

// ---- parameters -------------------------------------------------------------------

int C3DCamera::GetProjection() const {
    int value = 0;
    m_customData.GetInt(kCameraProjectionKey, value, kDefaultProjection);
    return value;
}
void C3DCamera::SetProjection(int projection) { m_customData.SetInt(kCameraProjectionKey, projection); }

int C3DCamera::GetTarget() const {
    int value = 0;
    m_customData.GetInt(kCameraTargetKey, value, kDefaultTarget);
    return value;
}
void C3DCamera::SetTarget(int nodeID) { m_customData.SetInt(kCameraTargetKey, nodeID); }

double C3DCamera::GetFov() const { return BagDouble(m_customData, kCameraFovKey, kDefaultFov); }
void C3DCamera::SetFov(double radians) { m_customData.SetDouble(kCameraFovKey, radians); }
double C3DCamera::GetAspectRatio() const { return BagDouble(m_customData, kCameraAspectKey, kDefaultAspect); }
void C3DCamera::SetAspectRatio(double ratio) { m_customData.SetDouble(kCameraAspectKey, ratio); }
double C3DCamera::GetZoom() const { return BagDouble(m_customData, kCameraZoomKey, kDefaultZoom); }
void C3DCamera::SetZoom(double zoom) { m_customData.SetDouble(kCameraZoomKey, zoom); }
double C3DCamera::GetNearClip() const { return BagDouble(m_customData, kCameraNearClipKey, kDefaultNearClip); }
void C3DCamera::SetNearClip(double distance) { m_customData.SetDouble(kCameraNearClipKey, distance); }
double C3DCamera::GetFarClip() const { return BagDouble(m_customData, kCameraFarClipKey, kDefaultFarClip); }
void C3DCamera::SetFarClip(double distance) { m_customData.SetDouble(kCameraFarClipKey, distance); }
void C3DCamera::SetNearFarClip(double nearClip, double farClip) {
    SetNearClip(nearClip);
    SetFarClip(farClip);
}
double C3DCamera::GetFocusDistance() const { return BagDouble(m_customData, kCameraFocusKey, kDefaultFocus); }
void C3DCamera::SetFocusDistance(double distance) { m_customData.SetDouble(kCameraFocusKey, distance); }
double C3DCamera::GetAperture() const { return BagDouble(m_customData, kCameraApertureKey, kDefaultAperture); }
void C3DCamera::SetAperture(double aperture) { m_customData.SetDouble(kCameraApertureKey, aperture); }

unsigned int C3DCamera::GetChecksum(unsigned int flags) const {
    (void)flags;
    uint32_t sum = 0;
    for (double value : {GetAperture(), GetFocusDistance(), GetFov(), GetAspectRatio(), GetZoom()})
        sum += LowWord(value);
    return sum + uint32_t(GetProjection()) * 16u;
}

// ---- display mesh -----------------------------------------------------------------

C3DBaseObject* C3DCamera::GetFinalObject(bool detach) {
    (void)detach;
    if (!m_displayable)
        GenerateDisplayable();
    return m_displayable;
}

void C3DCamera::GenerateDisplayable() {
    float points[67][3];
    std::memcpy(points, kCameraPoints, sizeof points);
    // Twice the tangent of half the field of view: the base's width at z = -1.
    float const w = float(std::tan(GetFov() * 0.5) * 100.0) / 50.0f;
    float const h = float(w / GetAspectRatio());
    float const corners[4][2] = {{-w / 2, -h / 2}, {w / 2, -h / 2}, {w / 2, h / 2}, {-w / 2, h / 2}};
    for (int i = 0; i < 4; ++i) {
        points[kFrustumFirstPoint + i][0] = corners[i][0];
        points[kFrustumFirstPoint + i][1] = corners[i][1];
        points[kFrustumFirstPoint + i][2] = -1.0f;
    }
    points[kFrustumApex][0] = points[kFrustumApex][1] = points[kFrustumApex][2] = 0.0f;
    m_displayable = CreateObjectFromArrays(&points[0][0], sizeof points, &kCameraTriangles[0][0],
                                           sizeof kCameraTriangles, &kCameraQuads[0][0], sizeof kCameraQuads);
}

// ---- look-at matrices -------------------------------------------------------------

bool C3DCamera::LookAt(C4x4TMatrix<float>& m, C3DTPoint<float> const& eye, C3DTPoint<float> const& target,
                       C3DTVector<float> const& up) {
    C3DTVector<float> z = eye - target;
    z.Normalize();
    C3DTVector<float> x = up.Cross(z);
    C3DTVector<float> y = z.Cross(x);
    x.Normalize();
    y.Normalize();
    C3DTVector<float> const* const rows[3] = {&x, &y, &z};
    for (int r = 0; r < 3; ++r) {
        m.m[r][0] = rows[r]->x;
        m.m[r][1] = rows[r]->y;
        m.m[r][2] = rows[r]->z;
        m.m[r][3] = float(-rows[r]->Dot(eye));
    }
    m.m[3][0] = m.m[3][1] = m.m[3][2] = 0.0f;
    m.m[3][3] = 1.0f;
    return true;
}

bool C3DCamera::PositionMatrix(C4x4TMatrix<float>& m, C3DTPoint<float> const& eye, C3DTPoint<float> const& target,
                               C3DTVector<float> const& up) {
    C4x4TMatrix<float> view;
    LookAt(view, eye, target, up);
    return view.Inverse(m);
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DCamera, C3DBaseObject, 1)

}  // namespace kelvane
