// Lights: C3DLight, the scene object of kind kObjectLight. Like the camera
// it holds no geometry: its parameters are records of the object's property
// bag, read with defaults and written by typed accessors. Its final object
// is a fixed icon mesh chosen by the light kind (the spot's cone follows
// its outer angle), made once and kept.
#pragma once

#include "3DModule/3DBaseObject.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

enum _LIGHT_KIND : int {
    kLightDirectional = 0,
    kLightOmni = 1,
    kLightSpot = 2,
};

// Property-bag keys of the light parameters.
constexpr uint32_t kLightKindKey = xFourCC("lknd");         // int, default directional
constexpr uint32_t kLightColorKey = xFourCC("lclr");        // 4 bytes r, g, b, a; default black, alpha 255
constexpr uint32_t kLightIntensityKey = xFourCC("lint");    // double, default 1
constexpr uint32_t kLightInnerRadiusKey = xFourCC("linr");  // double, default 0
constexpr uint32_t kLightOuterRadiusKey = xFourCC("lour");  // double, default 0
constexpr uint32_t kLightInnerAngleKey = xFourCC("lina");   // double radians, default 0
constexpr uint32_t kLightOuterAngleKey = xFourCC("loua");   // double radians, default pi/6

class KELVANE_API C3DLight : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DLight)
public:
    // Kind kObjectLight, property bit kObjectCameraOrLight, no display mesh.
    C3DLight();
    // Releases the display mesh.
    ~C3DLight() override;

    int GetLightKind() const;
    void SetLightKind(int kind);
    // Black with alpha 255 unless a 4-byte colour record exists.
    CRGBColor GetColor() const;
    void SetColor(CRGBColor const& color);
    double GetIntensity() const;
    void SetIntensity(double intensity);
    // The attenuation distances.
    double GetInnerRadius() const;
    void SetInnerRadius(double radius);
    double GetOuterRadius() const;
    void SetOuterRadius(double radius);
    // Removes both radii; the answer of the second removal.
    bool ClearAttenuation();
    double GetInnerAngle() const;
    void SetInnerAngle(double radians);
    // The full opening of the spot cone.
    double GetOuterAngle() const;
    void SetOuterAngle(double radians);

    bool IsFinalObject() const override { return false; }
    // The icon of the light kind, made on the first call and kept by the
    // light (no reference for the caller); null for a kind without icon.
    // The argument is not read.
    C3DBaseObject* GetFinalObject(bool detach) override;
    // Build and store the icon of that kind (replacing one stored before).
    void GenerateDirectionalLight();
    void GenerateOmniLight();
    void GenerateSpotLight();

private:
    void StoreDisplayable(C3DObject* mesh);

    C3DObject* m_displayable = nullptr;
};

}  // namespace kelvane
