// Cameras: C3DCamera, the scene object of kind kObjectCamera. It holds no
// geometry: every parameter is a record of the object's property bag, so it
// travels with the base archive form and copies, and readers may add records
// the class does not know. Getters answer the table's default when a record
// of the parameter's kind is absent. The final object is a display mesh (a
// camera body with its view frustum), made once and kept.
#pragma once

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

enum _CAMERA_PROJECTION_TYPE : int {
    kCameraPerspective = 0,
    kCameraOrthographic = 1,
};

// Property-bag keys of the camera parameters.
constexpr uint32_t kCameraProjectionKey = xFourCC("capj");  // int, default 0
constexpr uint32_t kCameraTargetKey = xFourCC("catg");      // int node ID, default -1
constexpr uint32_t kCameraFovKey = xFourCC("cafo");         // double radians, default pi/4
constexpr uint32_t kCameraAspectKey = xFourCC("caar");      // double, default 1
constexpr uint32_t kCameraZoomKey = xFourCC("cazm");        // double, default 1
constexpr uint32_t kCameraNearClipKey = xFourCC("canc");    // double, default -1
constexpr uint32_t kCameraFarClipKey = xFourCC("cafc");     // double, default -1
constexpr uint32_t kCameraFocusKey = xFourCC("cafd");       // double, default 0
constexpr uint32_t kCameraApertureKey = xFourCC("caap");    // double, default 8

class KELVANE_API C3DCamera : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DCamera)
public:
    // Kind kObjectCamera, property bit kObjectCameraOrLight, no display mesh.
    C3DCamera();
    // Releases the display mesh.
    ~C3DCamera() override;

    int GetProjection() const;
    void SetProjection(int projection);
    // The target node's ID; -1 without one.
    int GetTarget() const;
    void SetTarget(int nodeID);
    bool HasTarget() const { return IsDefined(kCameraTargetKey); }
    double GetFov() const;
    void SetFov(double radians);
    double GetAspectRatio() const;
    void SetAspectRatio(double ratio);
    double GetZoom() const;
    void SetZoom(double zoom);
    double GetNearClip() const;
    void SetNearClip(double distance);
    double GetFarClip() const;
    void SetFarClip(double distance);
    void SetNearFarClip(double nearClip, double farClip);
    double GetFocusDistance() const;
    void SetFocusDistance(double distance);
    double GetAperture() const;
    void SetAperture(double aperture);

    // Whether the bag holds a record of that key.
    bool IsDefined(uint32_t key) const { return m_customData.HasData(key); }

    // The sum (32-bit wrap) of the low words of aperture, focus distance,
    // field of view, aspect ratio and zoom as IEEE doubles (0 for 0.0), plus
    // projection * 16. The argument is not read.
    unsigned int GetChecksum(unsigned int flags) const override;

    bool IsFinalObject() const override { return false; }
    // The display mesh, made on the first call and kept by the camera (no
    // reference for the caller). The argument is not read.
    C3DBaseObject* GetFinalObject(bool detach) override;
    // Builds the display mesh from the current field of view and aspect
    // ratio; called only while there is none.
    void GenerateDisplayable();

    // The view matrix of a camera at eye looking at target; always true.
    static bool LookAt(C4x4TMatrix<float>& m, C3DTPoint<float> const& eye, C3DTPoint<float> const& target,
                       C3DTVector<float> const& up);
    // The inverse of the LookAt matrix (the camera's placement); the
    // inversion's answer.
    static bool PositionMatrix(C4x4TMatrix<float>& m, C3DTPoint<float> const& eye, C3DTPoint<float> const& target,
                               C3DTVector<float> const& up);

private:
    C3DObject* m_displayable = nullptr;
};

}  // namespace kelvane
