// Rotation quaternion: products, axis-angle and heading/pitch/bank forms, the
// rotation of a matrix and spherical interpolation.
#include "3DModule/Quaternion.h"

#include <cassert>
#include <cmath>

#include "3DModule/4x4Matrix.h"

namespace kelvane {

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// The slerp's "nearly equal" threshold is the single-precision value of 1e-6.
constexpr float kSlerpLinearLimit = 1e-6f;

}  // namespace

// Read as q * v * conjugate(q), the rightmost factor acts first: heading about y, then pitch about
// x, then bank about z. GetHPBAngles inverts exactly this order, so the two must change together.
CQuaternion::CQuaternion(double heading, double pitch, double bank) {
    CQuaternion const qz(C3DTVector<float>(0.0f, 0.0f, 1.0f), bank);
    CQuaternion const qx(C3DTVector<float>(1.0f, 0.0f, 0.0f), pitch);
    CQuaternion const qy(C3DTVector<float>(0.0f, 1.0f, 0.0f), heading);
    *this = qz * qx * qy;
}

CQuaternion& CQuaternion::operator=(C3DTVector<float> const& v) {
    x = v.x;
    y = v.y;
    z = v.z;
    w = 0.0f;
    return *this;
}

CQuaternion& CQuaternion::operator=(C4x4TMatrix<float> const& matrix) {
    // The formulas below hold only for a pure rotation, so translation and scale are stripped from
    // a copy and the caller's matrix stays unchanged.
    C4x4TMatrix<float> rot(matrix);
    rot.SetTranslation(0.0f, 0.0f, 0.0f);
    rot.m[3][3] = 1.0f;
    rot.NoScale();
    float const (&m)[4][4] = rot.m;
    double const trace = double(m[0][0]) + m[1][1] + m[2][2];
    // For a unit quaternion the trace is 4w² - 1, so this branch means |w| > 0.5 and r = 2|w| is a
    // sound divisor. A quarter turn about z has m[0][1] = 1, m[1][0] = -1 and trace 1: r = 1.414,
    // and z and w both come to 0.707.
    if (trace > 0.0) {
        double const r = std::sqrt(trace + 1.0);
        w = float(r / 2.0);
        x = float((double(m[1][2]) - m[2][1]) * 0.5 / r);
        y = float((double(m[2][0]) - m[0][2]) * 0.5 / r);
        z = float((double(m[0][1]) - m[1][0]) * 0.5 / r);
        return *this;
    }
    static constexpr int next[3] = {1, 2, 0};
    // With w small, the largest diagonal element marks the largest of x, y and z, which keeps the
    // divisor r away from zero. A half turn about y has diagonal (-1, 1, -1): i = 1, r = 2, f =
    // 0.25, giving y = 1 and w = 0.
    int i = 0;
    if (m[1][1] > m[0][0]) i = 1;
    if (m[2][2] > m[i][i]) i = 2;
    int const j = next[i];
    int const k = next[j];
    // Rounding can take the radicand just below zero; r = 0 then gives f = 0.
    float const r = std::sqrt(std::fmax(0.0f, m[i][i] - (m[j][j] + m[k][k]) + 1.0f));
    float const f = r != 0.0f ? 0.5f / r : 0.0f;
    float q[3];
    q[i] = r / 2.0f;
    q[j] = (m[i][j] + m[j][i]) * f;
    q[k] = (m[i][k] + m[k][i]) * f;
    x = q[0];
    y = q[1];
    z = q[2];
    // The sign relies on i, j, k being in cyclic order, which the next table ensures.
    w = (m[j][k] - m[k][j]) * f;
    return *this;
}

void CQuaternion::SetAxisAngle(C3DTVector<float> const& axis, double angle) {
    C3DTVector<float> unit(axis);
    unit.Normalize();
    double const s = std::sin(angle / 2.0);
    x = float(unit.x * s);
    y = float(unit.y * s);
    z = float(unit.z * s);
    w = float(std::cos(angle / 2.0));
}

CQuaternion CQuaternion::operator*(CQuaternion const& o) const {
    // Eight multiplications: the Hamilton product regrouped.
    double const x1 = x, y1 = y, z1 = z, w1 = w;
    double const x2 = o.x, y2 = o.y, z2 = o.z, w2 = o.w;
    double const a = (w1 + x1) * (w2 + x2);
    double const b = (z1 - y1) * (y2 - z2);
    double const c = (w1 - x1) * (y2 + z2);
    double const d = (y1 + z1) * (w2 - x2);
    double const e = (x2 + y2) * (x1 + z1);
    double const f = (x2 - y2) * (z1 - x1);
    double const g = (w2 - z2) * (w1 + y1);
    double const h = (w2 + z2) * (w1 - y1);
    // For i * j, c = -1, e = f = 1 and the other terms are 0, giving (0, 0, 1, 0), which is k.
    // Swapping the operands gives -k, so order matters.
    return CQuaternion(float(a - (e - f + g + h) * 0.5), float(c + (e + f + g - h) * 0.5),
                       float(d + (e + f - g + h) * 0.5), float(b + (-e + f + g + h) * 0.5));
}

CQuaternion CQuaternion::operator*(double s) const {
    return CQuaternion(float(x * s), float(y * s), float(z * s), float(w * s));
}

CQuaternion CQuaternion::operator/(double s) const {
    if (s == 0.0) return *this;
    return CQuaternion(float(x / s), float(y / s), float(z / s), float(w / s));
}

float& CQuaternion::operator[](int i) {
    assert(i >= 0 && i < 4);
    return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
}

float CQuaternion::operator[](int i) const {
    assert(i >= 0 && i < 4);
    return i == 0 ? x : (i == 1 ? y : (i == 2 ? z : w));
}

double CQuaternion::Magnitude() const { return std::sqrt(MagnitudeSquared()); }

void CQuaternion::Normalize() {
    double const n = Magnitude();
    if (n == 0.0) return;
    x = float(x / n);
    y = float(y / n);
    z = float(z / n);
    w = float(w / n);
}

// The comparison is by component, so q and -q differ here although they describe the same
// rotation.
bool CQuaternion::operator==(CQuaternion const& o) const {
    return std::fabs(x - o.x) <= 1e-6f && std::fabs(y - o.y) <= 1e-6f && std::fabs(z - o.z) <= 1e-6f &&
           std::fabs(w - o.w) <= 1e-6f;
}

bool CQuaternion::GetAxisAngle(C3DTVector<float>& axis, double& angle) const {
    double const n = Magnitude();
    if (n > 0.0) {
        axis = C3DTVector<float>(float(x / n), float(y / n), float(z / n));
        if (!axis.IsNull()) {
            // Rounding can carry w / n just past 1.
            double const c = std::fmax(-1.0, std::fmin(1.0, w / n));
            // This is the sine of the half angle, which equals the length of the normalised vector
            // part, so dividing by it makes the axis unit length.
            float const s = std::sqrt(float(1.0 - c * c));
            if (!(s < 1e-6f)) {
                // A negative w gives an angle above pi; the result is not folded to the shorter
                // turn.
                angle = 2.0 * std::acos(c);
                axis /= s;
                return true;
            }
        }
    }
    axis = C3DTVector<float>(1.0f, 0.0f, 0.0f);
    angle = 0.0;
    return false;
}

// The identity is reported as not valid too, since it has no defined axis.
bool CQuaternion::IsValid() const {
    C3DTVector<float> axis;
    double angle;
    return GetAxisAngle(axis, angle);
}

void CQuaternion::GetHPBAngles(double& heading, double& pitch, double& bank) const {
    double const dx = x, dy = y, dz = z, dw = w;
    double const u = dx * dx + dy * dy + dz * dz + dw * dw;
    if (u == 0.0) {  // no rotation to describe
        heading = pitch = bank = 0.0;
        return;
    }
    // c equals u * sin(pitch) / 2, and comparing it with multiples of u lets quaternions of other
    // than unit length through unchanged.
    double const c = dx * dw + dy * dz;
    // Beyond a sine of 0.998, about 86.4 degrees, heading and bank turn about nearly the same
    // axis. Pitch snaps to the pole, bank becomes 0 and heading takes the combined turn.
    if (c > 0.499 * u) {
        heading = 2.0 * std::atan2(dz, dw);
        pitch = kHalfPi;
        bank = 0.0;
    } else if (c < -0.499 * u) {
        heading = -2.0 * std::atan2(dz, dw);
        pitch = -kHalfPi;
        bank = 0.0;
    } else {
        heading = std::atan2(2.0 * dy * dw - 2.0 * dz * dx, dz * dz - dy * dy - dx * dx + dw * dw);
        pitch = std::asin(2.0 * c / u);
        bank = std::atan2(2.0 * dz * dw - 2.0 * dy * dx, dy * dy - dz * dz - dx * dx + dw * dw);
    }
}

CQuaternion CQuaternion::Slerp(CQuaternion const& q1, CQuaternion const& q2, float t) {
    float const d = q1.x * q2.x + q1.y * q2.y + q1.z * q2.z + q1.w * q2.w;
    float const a = std::fabs(d);
    double w1, w2;
    // Inputs are expected to be of unit length. Near-parallel ones would divide by a sine close to
    // zero, so they blend linearly; a dot product rounded above 1 also goes there and never
    // reaches acos.
    if (1.0f - a > kSlerpLinearLimit) {
        double const theta = std::acos(double(a));
        double const sinTheta = std::sin(theta);
        w1 = std::sin((1.0 - t) * theta) / sinTheta;
        w2 = std::sin(t * theta) / sinTheta;
    } else {
        w1 = 1.0 - t;
        w2 = t;
    }
    // Negating one input keeps its rotation but takes the shorter arc, so at t = 1 the result can
    // be -q2.
    if (d < 0.0f) w2 = -w2;
    return CQuaternion(float(w1 * q1.x + w2 * q2.x), float(w1 * q1.y + w2 * q2.y), float(w1 * q1.z + w2 * q2.z),
                       float(w1 * q1.w + w2 * q2.w));
}

}  // namespace kelvane
