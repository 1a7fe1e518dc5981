// The transform of the system: a row-major 4x4 matrix applied to column
// vectors (p' = M p), translation in the last column, last row (0, 0, 0, 1).
// A product A * B applies B first. Rotation matrices built here are the
// transpose of the usual column-vector rotation: a positive angle about Z
// sends X to -Y. Also the axis-convention conversions and the polar
// decomposition used for keyframes.
#pragma once

#include "3DModule/3DPoint.h"
#include "3DModule/Quaternion.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

template <class T>
class KELVANE_API C4x4TMatrix {
public:
    KELVANE_DECLARE_XALLOC

    // Identity.
    C4x4TMatrix() { SetIdentity(); }
    // Sixteen values, row by row.
    explicit C4x4TMatrix(T const* values);
    C4x4TMatrix(C4x4TMatrix const& other) = default;
    virtual ~C4x4TMatrix() = default;
    // Archive form: the sixteen elements row by row, raw, no count or header.
    virtual void Serialize(CXArchive& archive);
    virtual C4x4TMatrix& operator=(C4x4TMatrix const& other);
    // The rotation of the quaternion; translation 0. The zero quaternion
    // leaves the matrix as it is.
    C4x4TMatrix& operator=(CQuaternion const& q);

    void SetIdentity();
    void SetTranslation(T tx, T ty, T tz);
    C3DTVector<T> GetTranslation() const { return C3DTVector<T>(m[0][3], m[1][3], m[2][3]); }

    // Element i of the row-by-row storage (row i / 4, column i % 4).
    T& operator[](int i);
    T operator[](int i) const;

    C4x4TMatrix operator*(C4x4TMatrix const& other) const;
    C4x4TMatrix& operator*=(C4x4TMatrix const& other) { return *this = *this * other; }

    // Rotation by angle (radians) about the axis; identity for a zero angle
    // or axis.
    void InitRotation(double angle, double ax, double ay, double az);

    // Inverse of the affine transform; false, with out untouched, when the
    // matrix is singular.
    bool Inverse(C4x4TMatrix& out) const;
    double GetDeterminant() const;
    bool IsIdentity() const;

    // Lengths of the three columns of the 3x3 part.
    void GetScale(C3DTVector<T>& out) const;
    // Heading, pitch and bank (radians) of the rotation left after the scale
    // is taken out; pitch is asin(m[1][2]), and near +-pi/2 the bank folds
    // into the heading. Computed in single precision.
    void GetHPBAngles(double& heading, double& pitch, double& bank) const;
    // Brings the columns of the 3x3 part to unit length; a zero column stays.
    void NoScale();
    // this = this * diag(sx, sy, sz, 1).
    void PostScale(double sx, double sy, double sz);
    void PostScale(C3DTVector<T> const& s) { PostScale(s.x, s.y, s.z); }
    // this = diag(sx, sy, sz, 1) * this.
    void PreScale(double sx, double sy, double sz);

    T m[4][4];
};

// Polar decomposition of a transform: M = T * U^-1 * K * U * Q * F with the
// matrix convention above.
struct _MatrixDecomposition {
    C3DTVector<float> translation;
    C3DTVector<float> stretch;           // scale along the stretch axes
    CQuaternion rotation;
    CQuaternion stretchRotation;         // orientation of the stretch axes
    double sign = 1.0;                   // -1 when the matrix mirrors
};

// Transforms the point with the translation.
KELVANE_API C3DTPoint<float>& operator*=(C3DTPoint<float>& p, C4x4TMatrix<float> const& m);
// Applies the 3x3 part only.
KELVANE_API C3DTVector<float>& operator*=(C3DTVector<float>& v, C4x4TMatrix<float> const& m);
KELVANE_API C3DTVector<float> operator*(C3DTVector<float> const& v, C4x4TMatrix<float> const& m);

// Axis codes: low three bits one exchange (1 X/Y, 2 X/Z, 4 Y/Z), bits 0x70
// one mirror (0x10 X, 0x20 Y, 0x40 Z); the exchange comes first.
// SwapMatrix exchanges or negates the columns of the 3x3 part and the
// translation with them (multiplication from the right).
KELVANE_API C4x4TMatrix<float> SwapMatrix(unsigned int code, C4x4TMatrix<float> const& m);
// AdjustMatrix is the full change of basis P M P (D M D for a mirror).
KELVANE_API C4x4TMatrix<float> AdjustMatrix(unsigned int code, C4x4TMatrix<float> const& m);

KELVANE_API void Decompose(C4x4TMatrix<float> const& m, _MatrixDecomposition& parts);
// Identity when the stretch rotation cannot be inverted.
KELVANE_API C4x4TMatrix<float> Recompose(_MatrixDecomposition& parts);

extern template class C4x4TMatrix<float>;

}  // namespace kelvane
