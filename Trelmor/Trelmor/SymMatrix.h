// The error quadric of the reducer: the symmetric 4 x 4 matrix (a, b, c, d)^T
// (a, b, c, d) of a plane a*x + b*y + c*z + d = 0, kept as its upper triangle
// row by row in ten doubles q0..q9 = aa, ab, ac, ad, bb, bc, bd, cc, cd, dd.
// A is the 3 x 3 block (q0 q1 q2 / q1 q4 q5 / q2 q5 q7), b the column
// (q3, q6, q8) and c = q9, so the error of v is v^T A v + 2 b^T v + c.
// No header and no virtual call, so quadrics sit inside point records and are
// summed in place.
#pragma once

#include "3DModule/3DFace.h"
#include "3DModule/3DPoint.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API CSymMatrix {
public:
    // The values are left undefined: point records are filled by Init or a sum.
    CSymMatrix() {}  // NOLINT: deliberately leaves m_q uninitialised
    explicit CSymMatrix(bool zero) {
        if (zero)
            Init();
    }

    void Init();
    // The quadric of the plane (x, y, z, w) = (a, b, c, d).
    void ComputeErrorQuadric(C4DTVector<double> const& plane);

    // Inline: the preparation sums a face's quadric into each of its
    // corners, and each pair's cost starts from the sum of its two ends.
    CSymMatrix& operator+=(CSymMatrix const& other) {
        for (int i = 0; i < 10; ++i)
            m_q[i] += other.m_q[i];
        return *this;
    }
    CSymMatrix& operator-=(CSymMatrix const& other);
    // A factor of exactly 1.0 touches nothing, so NaN values stay bit for bit.
    CSymMatrix& operator*=(double factor);
    // All ten values equal (a NaN anywhere makes it false).
    bool operator==(CSymMatrix const& other) const;

    // out = A v (the 3 x 3 block alone).
    void Mult(C3DTVector<double>& out, C3DTVector<double> const& v) const;
    // out = A v' + b, with v' = v / h when h = b.v + c exceeds 1e-15.
    void OldMult(C3DTVector<float>& out, C3DTVector<float> const& v) const;

    double m_q[10];
};

}  // namespace kelvane
