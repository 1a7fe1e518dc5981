// Rotation quaternion: x, y, z (vector part) and w (scalar part), identity
// (0, 0, 0, 1). Conversions to and from matrices follow the matrix class's
// convention (a rotation matrix is the transpose of the usual column-vector
// one), so the two convert back and forth exactly. Angles in radians.
#pragma once

#include "3DModule/3DPoint.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

template <class T>
class C4x4TMatrix;

class KELVANE_API CQuaternion {
public:
    CQuaternion() : x(0.0f), y(0.0f), z(0.0f), w(1.0f) {}
    explicit CQuaternion(float const* values) : x(values[0]), y(values[1]), z(values[2]), w(values[3]) {}
    CQuaternion(float qx, float qy, float qz, float qw) : x(qx), y(qy), z(qz), w(qw) {}
    // Rotation by angle about axis (normalised first).
    CQuaternion(C3DTVector<float> const& axis, double angle) { SetAxisAngle(axis, angle); }
    // Heading, pitch and bank: Qz(bank) * Qx(pitch) * Qy(heading).
    CQuaternion(double heading, double pitch, double bank);

    CQuaternion(CQuaternion const&) = default;
    CQuaternion& operator=(CQuaternion const&) = default;
    // The pure quaternion (v.x, v.y, v.z, 0).
    CQuaternion& operator=(C3DTVector<float> const& v);
    // The rotation part of the matrix (translation and scale removed first).
    CQuaternion& operator=(C4x4TMatrix<float> const& m);

    void SetAxisAngle(C3DTVector<float> const& axis, double angle);

    // Hamilton product this * other.
    CQuaternion operator*(CQuaternion const& other) const;
    CQuaternion& operator*=(CQuaternion const& other) { return *this = *this * other; }
    // this = r * this.
    void Rotate(CQuaternion const& r) { *this = r * *this; }
    void Rotate(C3DTVector<float> const& axis, double angle) { Rotate(CQuaternion(axis, angle)); }

    CQuaternion operator*(double s) const;
    // Division by zero leaves the value as it is.
    CQuaternion operator/(double s) const;
    CQuaternion operator+(CQuaternion const& o) const { return CQuaternion(x + o.x, y + o.y, z + o.z, w + o.w); }

    float& operator[](int i);
    float operator[](int i) const;

    double MagnitudeSquared() const { return double(x * x + y * y + z * z + w * w); }
    double Magnitude() const;
    // Unit length; the zero quaternion stays as it is.
    void Normalize();

    // Equal when every component differs by at most 1e-6.
    bool operator==(CQuaternion const& o) const;
    bool operator!=(CQuaternion const& o) const { return !(*this == o); }

    // Unit axis and angle; false with (1, 0, 0) and 0 when the rotation has no
    // defined axis (identity, zero quaternion).
    bool GetAxisAngle(C3DTVector<float>& axis, double& angle) const;
    bool IsValid() const;
    void GetHPBAngles(double& heading, double& pitch, double& bank) const;

    // Spherical interpolation along the shorter arc; not renormalised.
    static CQuaternion Slerp(CQuaternion const& q1, CQuaternion const& q2, float t);

    float x, y, z, w;
};

}  // namespace kelvane
