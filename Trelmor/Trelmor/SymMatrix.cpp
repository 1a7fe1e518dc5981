// The error quadric: plane products, sums and the products with a vector.
#include "Trelmor/Trelmor/SymMatrix.h"

namespace kelvane {

// A default-constructed quadric holds undefined values, so it must pass through here or
// ComputeErrorQuadric before += or -= reads it.
void CSymMatrix::Init() {
    for (double& q : m_q)
        q = 0.0;
}

// Overwrites all ten values. The plane is not normalised here, so scaling it by s scales the error
// by s * s. Plane (0, 0, 1, -2) gives q7 = 1, q8 = -2, q9 = 4, so a point at z = 5 costs 25 - 20 +
// 4 = 9, its squared distance.
void CSymMatrix::ComputeErrorQuadric(C4DTVector<double> const& plane) {
    double const a = plane.x;
    double const b = plane.y;
    double const c = plane.z;
    double const d = plane.w;
    m_q[0] = a * a;
    m_q[1] = a * b;
    m_q[2] = a * c;
    m_q[3] = a * d;
    m_q[4] = b * b;
    m_q[5] = b * c;
    m_q[6] = b * d;
    m_q[7] = c * c;
    m_q[8] = c * d;
    m_q[9] = d * d;
}

CSymMatrix& CSymMatrix::operator-=(CSymMatrix const& other) {
    for (int i = 0; i < 10; ++i)
        m_q[i] -= other.m_q[i];
    return *this;
}

CSymMatrix& CSymMatrix::operator*=(double factor) {
    if (factor == 1.0)
        return *this;
    for (double& q : m_q)
        q *= factor;
    return *this;
}

// Exact comparison without tolerance; 0.0 and -0.0 count as equal.
bool CSymMatrix::operator==(CSymMatrix const& other) const {
    for (int i = 0; i < 10; ++i) {
        if (!(m_q[i] == other.m_q[i]))
            return false;
    }
    return true;
}

void CSymMatrix::Mult(C3DTVector<double>& out, C3DTVector<double> const& v) const {
    // Copied before any write, so out and v may be the same vector.
    double const x = v.x;
    double const y = v.y;
    double const z = v.z;
    out.x = m_q[0] * x + m_q[1] * y + m_q[2] * z;
    out.y = m_q[1] * x + m_q[4] * y + m_q[5] * z;
    out.z = m_q[2] * x + m_q[5] * y + m_q[7] * z;
}

void CSymMatrix::OldMult(C3DTVector<float>& out, C3DTVector<float> const& v) const {
    float x = v.x;
    float y = v.y;
    float z = v.z;
    // Taken from the undivided v; a zero, negative or NaN h skips the divide.
    double const h = m_q[3] * x + m_q[6] * y + m_q[8] * z + m_q[9];
    if (h > 1e-15) {
        // The homogeneous divide happens in float, as the interface always did.
        float const hf = static_cast<float>(h);
        x /= hf;
        y /= hf;
        z /= hf;
    }
    // Summed in double and narrowed once, at the end.
    out.x = static_cast<float>(m_q[0] * x + m_q[1] * y + m_q[2] * z + m_q[3]);
    out.y = static_cast<float>(m_q[1] * x + m_q[4] * y + m_q[5] * z + m_q[6]);
    out.z = static_cast<float>(m_q[2] * x + m_q[5] * y + m_q[7] * z + m_q[8]);
}

}  // namespace kelvane
