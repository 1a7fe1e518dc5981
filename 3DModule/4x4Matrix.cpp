// Transform matrix: products, rotations, affine inverse, scale handling, the
// axis-convention conversions and the polar decomposition.
//
// The inverse is the affine inversion of K. Wu, "Fast Matrix Inversion",
// Graphics Gems II (1991): the determinant is summed from its positive and
// negative terms apart so that cancellation can be detected.
// The decomposition is K. Shoemake, "Polar Matrix Decomposition", Graphics
// Gems IV (1994), after K. Shoemake and T. Duff, "Matrix Animation and Polar
// Decomposition", Graphics Interface 1992: M = T F R U K U^t, carried out in
// double on the standard (column-vector) form of our transposed rotations.
#include "3DModule/4x4Matrix.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace kelvane {

namespace {

// ---- Polar decomposition (double precision throughout) ----------------------

using HMatrix = double[4][4];

struct Quat {
    double x, y, z, w;
};

enum { X = 0, Y = 1, Z = 2, W = 3 };

constexpr double kSqrtHalf = 0.7071067811865475244;
constexpr double kPolarTolerance = 1.0e-6;
constexpr int kJacobiSweeps = 20;

// How far an element may sit from the identity's and the matrix still count
// as the identity: a few float steps at 1, the rounding left by composing
// float keys that cancel. Anything larger is a real move: a 3 mm shift in a
// model in metres, a 0.2 degree turn or a scale of 1.004 must place the
// points, not be skipped as "no transform".
constexpr double kIdentityTolerance = 1.0e-6;

void matIdentity(HMatrix a) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) a[i][j] = i == j ? 1.0 : 0.0;
}

void matPad(HMatrix a) {
    a[W][X] = a[X][W] = a[W][Y] = a[Y][W] = a[W][Z] = a[Z][W] = 0.0;
    a[W][W] = 1.0;
}

void matTranspose3(HMatrix out, HMatrix const in) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = in[j][i];
}

void matMult3(HMatrix const a, HMatrix const b, HMatrix ab) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ab[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

double vdot(double const* a, double const* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

void vcross(double const* a, double const* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Transpose of the inverse times the determinant.
void adjointTranspose(HMatrix const m, HMatrix madjT) {
    vcross(m[1], m[2], madjT[0]);
    vcross(m[2], m[0], madjT[1]);
    vcross(m[0], m[1], madjT[2]);
}

Quat qMul(Quat const& l, Quat const& r) {
    return Quat{l.w * r.x + l.x * r.w + l.y * r.z - l.z * r.y, l.w * r.y + l.y * r.w + l.z * r.x - l.x * r.z,
                l.w * r.z + l.z * r.w + l.x * r.y - l.y * r.x, l.w * r.w - l.x * r.x - l.y * r.y - l.z * r.z};
}

Quat qConj(Quat const& q) { return Quat{-q.x, -q.y, -q.z, q.w}; }

// Unit quaternion of a rotation matrix applied to column vectors.
Quat quatFromMatrix(HMatrix const mat) {
    Quat q{};
    double const tr = mat[X][X] + mat[Y][Y] + mat[Z][Z];
    if (tr >= 0.0) {
        double s = std::sqrt(tr + mat[W][W]);
        q.w = s * 0.5;
        s = 0.5 / s;
        q.x = (mat[Z][Y] - mat[Y][Z]) * s;
        q.y = (mat[X][Z] - mat[Z][X]) * s;
        q.z = (mat[Y][X] - mat[X][Y]) * s;
    } else {
        int h = X;
        if (mat[Y][Y] > mat[X][X]) h = Y;
        if (mat[Z][Z] > mat[h][h]) h = Z;
        int const i = h, j = (h + 1) % 3, k = (h + 2) % 3;
        double qa[3];
        double s = std::sqrt((mat[i][i] - (mat[j][j] + mat[k][k])) + mat[W][W]);
        qa[i] = s * 0.5;
        s = 0.5 / s;
        qa[j] = (mat[i][j] + mat[j][i]) * s;
        qa[k] = (mat[k][i] + mat[i][k]) * s;
        q.w = (mat[k][j] - mat[j][k]) * s;
        q.x = qa[X];
        q.y = qa[Y];
        q.z = qa[Z];
    }
    return q;
}

// The 1-norm (tpose) or infinity-norm of the 3x3 part.
double matNorm(HMatrix const m, bool tpose) {
    double best = 0.0;
    for (int i = 0; i < 3; ++i) {
        double const sum = tpose ? std::fabs(m[0][i]) + std::fabs(m[1][i]) + std::fabs(m[2][i])
                                 : std::fabs(m[i][0]) + std::fabs(m[i][1]) + std::fabs(m[i][2]);
        if (best < sum) best = sum;
    }
    return best;
}
double normInf(HMatrix const m) { return matNorm(m, false); }
double normOne(HMatrix const m) { return matNorm(m, true); }

// Column holding the largest magnitude, or -1 for the zero matrix.
int findMaxCol(HMatrix const m) {
    double best = 0.0;
    int col = -1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double const a = std::fabs(m[i][j]);
            if (a > best) {
                best = a;
                col = j;
            }
        }
    return col;
}

// Householder vector u that zeroes all components of v but the last.
void makeReflector(double const* v, double* u) {
    double s = std::sqrt(vdot(v, v));
    u[0] = v[0];
    u[1] = v[1];
    u[2] = v[2] + ((v[2] < 0.0) ? -s : s);
    s = std::sqrt(2.0 / vdot(u, u));
    u[0] *= s;
    u[1] *= s;
    u[2] *= s;
}

void reflectCols(HMatrix m, double const* u) {
    for (int i = 0; i < 3; ++i) {
        double const s = u[0] * m[0][i] + u[1] * m[1][i] + u[2] * m[2][i];
        for (int j = 0; j < 3; ++j) m[j][i] -= u[j] * s;
    }
}

void reflectRows(HMatrix m, double const* u) {
    for (int i = 0; i < 3; ++i) {
        double const s = vdot(u, m[i]);
        for (int j = 0; j < 3; ++j) m[i][j] -= u[j] * s;
    }
}

// Orthogonal factor of a matrix of rank 1 or 0.
void doRank1(HMatrix m, HMatrix q) {
    matIdentity(q);
    int const col = findMaxCol(m);
    if (col < 0) return;  // rank 0
    double v1[3] = {m[0][col], m[1][col], m[2][col]};
    makeReflector(v1, v1);
    reflectCols(m, v1);
    double v2[3] = {m[2][0], m[2][1], m[2][2]};
    makeReflector(v2, v2);
    reflectRows(m, v2);
    // The two free axes take a second sign flip, so that the factor stays a
    // rotation (a reflection here has no quaternion).
    if (m[2][2] < 0.0) q[0][0] = q[2][2] = -1.0;
    reflectCols(q, v1);
    reflectRows(q, v2);
}

// Orthogonal factor of a matrix of rank 2 or less, through its adjoint.
void doRank2(HMatrix m, HMatrix const madjT, HMatrix q) {
    int const col = findMaxCol(madjT);
    if (col < 0) {
        doRank1(m, q);
        return;
    }
    double v1[3] = {madjT[0][col], madjT[1][col], madjT[2][col]};
    makeReflector(v1, v1);
    reflectCols(m, v1);
    double v2[3];
    vcross(m[0], m[1], v2);
    makeReflector(v2, v2);
    reflectRows(m, v2);
    double const w = m[0][0], x = m[0][1], y = m[1][0], z = m[1][1];
    double c, s, d;
    if (w * z > x * y) {
        c = z + w;
        s = y - x;
        d = std::sqrt(c * c + s * s);
        c /= d;
        s /= d;
        q[0][0] = q[1][1] = c;
        q[1][0] = s;
        q[0][1] = -s;
    } else {
        c = z - w;
        s = y + x;
        d = std::sqrt(c * c + s * s);
        c /= d;
        s /= d;
        q[1][1] = c;
        q[0][0] = -c;
        q[0][1] = q[1][0] = s;
    }
    q[0][2] = q[2][0] = q[1][2] = q[2][1] = 0.0;
    // A reflection in the plane is turned into a rotation through the free
    // (null) axis: the matrix's sign is +1 for a singular matrix.
    q[2][2] = w * z > x * y ? 1.0 : -1.0;
    reflectCols(q, v1);
    reflectRows(q, v2);
}

// M = Q S with Q orthogonal and S symmetric positive semi-definite (Higham's
// scaled Newton iteration). Returns the determinant of the last iterate.
double polarDecomp(HMatrix const m, HMatrix q, HMatrix s) {
    HMatrix mk, madjTk, ek;
    double det = 0.0;
    matTranspose3(mk, m);
    double mOne = normOne(mk), mInf = normInf(mk);
    double eOne;
    do {
        adjointTranspose(mk, madjTk);
        det = vdot(mk[0], madjTk[0]);
        if (det == 0.0) {
            // The factor replaces the iterate; the rank-1 fallback still reads
            // the iterate after it has started writing the factor, so it works
            // on a copy (in place, every matrix of rank 1 came out wrong).
            HMatrix rankDeficient;
            std::memcpy(rankDeficient, mk, sizeof(HMatrix));
            doRank2(rankDeficient, madjTk, mk);
            break;
        }
        double const madjTOne = normOne(madjTk), madjTInf = normInf(madjTk);
        double const gamma = std::sqrt(std::sqrt((madjTOne * madjTInf) / (mOne * mInf)) / std::fabs(det));
        double const g1 = gamma * 0.5;
        double const g2 = 0.5 / (gamma * det);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                ek[i][j] = mk[i][j];
                mk[i][j] = g1 * mk[i][j] + g2 * madjTk[i][j];
                ek[i][j] -= mk[i][j];
            }
        eOne = normOne(ek);
        mOne = normOne(mk);
        mInf = normInf(mk);
    } while (eOne > mOne * kPolarTolerance);
    matTranspose3(q, mk);
    matPad(q);
    matMult3(mk, m, s);
    matPad(s);
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) s[i][j] = s[j][i] = 0.5 * (s[i][j] + s[j][i]);
    return det;
}

// S = U K U^t for symmetric S (Jacobi sweeps); returns the diagonal K.
C3DTVector<double> spectDecomp(HMatrix const s, HMatrix u) {
    static constexpr int next[3] = {Y, Z, X};
    double diag[3] = {s[X][X], s[Y][Y], s[Z][Z]};
    double offD[3] = {s[Y][Z], s[Z][X], s[X][Y]};  // off-diagonal by the omitted index
    matIdentity(u);
    for (int sweep = kJacobiSweeps; sweep > 0; --sweep) {
        double const sm = std::fabs(offD[X]) + std::fabs(offD[Y]) + std::fabs(offD[Z]);
        if (sm == 0.0) break;
        for (int i = Z; i >= X; --i) {
            int const p = next[i];
            int const q = next[p];
            double const fabsOffDi = std::fabs(offD[i]);
            double const g = 100.0 * fabsOffDi;
            if (fabsOffDi > 0.0) {
                double t;
                double const h = diag[q] - diag[p];
                double const fabsh = std::fabs(h);
                if (fabsh + g == fabsh) {
                    t = offD[i] / h;
                } else {
                    double const theta = 0.5 * h / offD[i];
                    t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0.0) t = -t;
                }
                double const c = 1.0 / std::sqrt(t * t + 1.0);
                double const sn = t * c;
                double const tau = sn / (c + 1.0);
                double const ta = t * offD[i];
                offD[i] = 0.0;
                diag[p] -= ta;
                diag[q] += ta;
                double const offDq = offD[q];
                offD[q] -= sn * (offD[p] + tau * offD[q]);
                offD[p] += sn * (offDq - tau * offD[p]);
                for (int j = Z; j >= X; --j) {
                    double const a = u[j][p];
                    double const b = u[j][q];
                    u[j][p] -= sn * (b + tau * a);
                    u[j][q] += sn * (a - tau * b);
                }
            }
        }
    }
    return C3DTVector<double>(diag[X], diag[Y], diag[Z]);
}

void swapEntries(double* a, int i, int j) {
    double const t = a[i];
    a[i] = a[j];
    a[j] = t;
}

// Rotates the first three entries: forward (a0 <- a1 <- a2 <- a0) or back.
void cycleEntries(double* a, bool forward) {
    if (forward) {
        double const t = a[0];
        a[0] = a[1];
        a[1] = a[2];
        a[2] = t;
    } else {
        double const t = a[2];
        a[2] = a[1];
        a[1] = a[0];
        a[0] = t;
    }
}

double signed_(bool negative, double v) { return negative ? -v : v; }

// Finds the unit quaternion p that permutes the stretch axes (and turns freely
// where stretch factors repeat) so that q p is the smallest rotation; permutes
// k to go with q p.
Quat snuggle(Quat q, C3DTVector<double>& k) {
    double ka[4] = {k.x, k.y, k.z, 0.0};
    int turn = -1;
    if (ka[X] == ka[Y]) {
        turn = ka[X] == ka[Z] ? W : Z;
    } else if (ka[X] == ka[Z]) {
        turn = Y;
    } else if (ka[Y] == ka[Z]) {
        turn = X;
    }
    Quat p{};
    if (turn >= 0) {
        static constexpr Quat qxtoz = {0.0, kSqrtHalf, 0.0, kSqrtHalf};
        static constexpr Quat qytoz = {kSqrtHalf, 0.0, 0.0, kSqrtHalf};
        static constexpr Quat qppmm = {0.5, 0.5, -0.5, -0.5};
        static constexpr Quat qpppp = {0.5, 0.5, 0.5, 0.5};
        static constexpr Quat qmpmm = {-0.5, 0.5, -0.5, -0.5};
        static constexpr Quat qpppm = {0.5, 0.5, 0.5, -0.5};
        static constexpr Quat q0001 = {0.0, 0.0, 0.0, 1.0};
        static constexpr Quat q1000 = {1.0, 0.0, 0.0, 0.0};
        Quat qtoz;
        switch (turn) {
            case X:
                qtoz = qxtoz;
                q = qMul(q, qtoz);
                swapEntries(ka, X, Z);
                break;
            case Y:
                qtoz = qytoz;
                q = qMul(q, qtoz);
                swapEntries(ka, Y, Z);
                break;
            case Z:
                qtoz = q0001;
                break;
            default:  // all three equal: any rotation of the axes will do
                return qConj(q);
        }
        q = qConj(q);
        double mag[3] = {q.z * q.z + q.w * q.w - 0.5, q.x * q.z - q.y * q.w, q.y * q.z + q.x * q.w};
        bool neg[3];
        for (int i = 0; i < 3; ++i) {
            neg[i] = mag[i] < 0.0;
            if (neg[i]) mag[i] = -mag[i];
        }
        int win;
        if (mag[0] > mag[1]) {
            win = mag[0] > mag[2] ? 0 : 2;
        } else {
            win = mag[1] > mag[2] ? 1 : 2;
        }
        switch (win) {
            case 0:
                p = neg[0] ? q1000 : q0001;
                break;
            case 1:
                p = neg[1] ? qppmm : qpppp;
                cycleEntries(ka, false);
                break;
            default:
                p = neg[2] ? qmpmm : qpppm;
                cycleEntries(ka, true);
                break;
        }
        Quat const qp = qMul(q, p);
        double const t = std::sqrt(mag[win] + 0.5);
        p = qMul(p, Quat{0.0, 0.0, -qp.z / t, qp.w / t});
        p = qMul(qtoz, qConj(p));
    } else {
        double qa[4] = {q.x, q.y, q.z, q.w};
        double pa[4] = {0.0, 0.0, 0.0, 0.0};
        bool neg[4];
        bool par = false;
        for (int i = 0; i < 4; ++i) {
            neg[i] = qa[i] < 0.0;
            if (neg[i]) qa[i] = -qa[i];
            par ^= neg[i];
        }
        // The two largest components, indexes hi and lo.
        int lo = qa[0] > qa[1] ? 0 : 1;
        int hi = qa[2] > qa[3] ? 2 : 3;
        if (qa[lo] > qa[hi]) {
            if (qa[lo ^ 1] > qa[hi]) {
                hi = lo;
                lo ^= 1;
            } else {
                int const t = hi;
                hi = lo;
                lo = t;
            }
        } else if (qa[hi ^ 1] > qa[lo]) {
            lo = hi ^ 1;
        }
        double const all = (qa[0] + qa[1] + qa[2] + qa[3]) * 0.5;
        double const two = (qa[hi] + qa[lo]) * kSqrtHalf;
        double const big = qa[hi];
        if (all > two) {
            if (all > big) {
                for (int i = 0; i < 4; ++i) pa[i] = signed_(neg[i], 0.5);
                cycleEntries(ka, par);
            } else {
                pa[hi] = signed_(neg[hi], 1.0);
            }
        } else if (two > big) {
            pa[hi] = signed_(neg[hi], kSqrtHalf);
            pa[lo] = signed_(neg[lo], kSqrtHalf);
            if (lo > hi) {
                int const t = hi;
                hi = lo;
                lo = t;
            }
            if (hi == W) {
                static constexpr int kOther[3] = {1, 2, 0};
                hi = kOther[lo];
                lo = 3 - hi - lo;
            }
            swapEntries(ka, hi, lo);
        } else {
            pa[hi] = signed_(neg[hi], 1.0);
        }
        p = Quat{-pa[0], -pa[1], -pa[2], pa[3]};
    }
    k = C3DTVector<double>(ka[X], ka[Y], ka[Z]);
    return p;
}

struct AffineParts {
    C3DTVector<double> t;
    Quat q;
    Quat u;
    C3DTVector<double> k;
    double f;
};

// A = T F R U K U^t for an affine matrix applied to column vectors.
void decompAffine(HMatrix const a, AffineParts& parts) {
    HMatrix q, s, u;
    parts.t = C3DTVector<double>(a[X][W], a[Y][W], a[Z][W]);
    double const det = polarDecomp(a, q, s);
    if (det < 0.0) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) q[i][j] = -q[i][j];
        parts.f = -1.0;
    } else {
        parts.f = 1.0;
    }
    parts.q = quatFromMatrix(q);
    parts.k = spectDecomp(s, u);
    parts.u = quatFromMatrix(u);
    Quat const p = snuggle(parts.u, parts.k);
    parts.u = qMul(parts.u, p);
}

CQuaternion toQuaternion(Quat const& q) { return CQuaternion(float(q.x), float(q.y), float(q.z), float(q.w)); }

// ---- Axis codes --------------------------------------------------------------

// The two axes of an exchange code (low three bits), or false.
bool exchangedAxes(unsigned int code, int& a, int& b) {
    switch (code & 7u) {
        case 1: a = 0; b = 1; return true;
        case 2: a = 0; b = 2; return true;
        case 4: a = 1; b = 2; return true;
        default: return false;
    }
}

// The axis of a mirror code (bits 0x70), or -1.
int mirroredAxis(unsigned int code) {
    switch (code & 0x70u) {
        case 0x10: return 0;
        case 0x20: return 1;
        case 0x40: return 2;
        default: return -1;
    }
}

}  // namespace

// ---- C4x4TMatrix -------------------------------------------------------------

template <class T>
C4x4TMatrix<T>::C4x4TMatrix(T const* values) {
    std::memcpy(m, values, sizeof(m));
}

template <class T>
void C4x4TMatrix<T>::Serialize(CXArchive& archive) {
    for (auto& row : m)
        for (T& value : row) pointdetail::SerializeFields(archive, value);
}

template <class T>
C4x4TMatrix<T>& C4x4TMatrix<T>::operator=(C4x4TMatrix const& other) {
    std::memcpy(m, other.m, sizeof(m));
    return *this;
}

template <class T>
C4x4TMatrix<T>& C4x4TMatrix<T>::operator=(CQuaternion const& q) {
    // Squares in single precision, sums in double.
    double const xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z, ww = q.w * q.w;
    double const sum = xx + yy + zz + ww;
    if (sum == 0.0) return *this;  // no rotation to take
    double const n = 1.0 / sum;
    double const x = q.x, y = q.y, z = q.z, w = q.w;
    SetIdentity();
    m[0][0] = T((xx - yy - zz + ww) * n);
    m[0][1] = T(2.0 * (x * y + z * w) * n);
    m[0][2] = T(2.0 * (x * z - y * w) * n);
    m[1][0] = T(2.0 * (x * y - z * w) * n);
    m[1][1] = T((yy - xx - zz + ww) * n);
    m[1][2] = T(2.0 * (y * z + x * w) * n);
    m[2][0] = T(2.0 * (x * z + y * w) * n);
    m[2][1] = T(2.0 * (y * z - x * w) * n);
    m[2][2] = T((zz - xx - yy + ww) * n);
    return *this;
}

template <class T>
void C4x4TMatrix<T>::SetIdentity() {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = r == c ? T(1) : T(0);
}

template <class T>
void C4x4TMatrix<T>::SetTranslation(T tx, T ty, T tz) {
    m[0][3] = tx;
    m[1][3] = ty;
    m[2][3] = tz;
}

template <class T>
T& C4x4TMatrix<T>::operator[](int i) {
    assert(i >= 0 && i < 16);
    return m[i >> 2][i & 3];
}

template <class T>
T C4x4TMatrix<T>::operator[](int i) const {
    assert(i >= 0 && i < 16);
    return m[i >> 2][i & 3];
}

template <class T>
C4x4TMatrix<T> C4x4TMatrix<T>::operator*(C4x4TMatrix const& other) const {
    C4x4TMatrix result;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            result.m[r][c] =
                m[r][0] * other.m[0][c] + m[r][1] * other.m[1][c] + m[r][2] * other.m[2][c] + m[r][3] * other.m[3][c];
    return result;
}

template <class T>
void C4x4TMatrix<T>::InitRotation(double angle, double ax, double ay, double az) {
    SetIdentity();
    if (std::fabs(angle) < 1e-15) return;
    if (std::fabs(ax) < 1e-15 && std::fabs(ay) < 1e-15 && std::fabs(az) < 1e-15) return;
    double const len = std::sqrt(ax * ax + ay * ay + az * az);
    double const x = ax / len, y = ay / len, z = az / len;
    double const c = std::cos(angle), s = std::sin(angle), t = 1.0 - c;
    m[0][0] = T(x * x * t + c);
    m[0][1] = T(x * y * t + z * s);
    m[0][2] = T(x * z * t - y * s);
    m[1][0] = T(x * y * t - z * s);
    m[1][1] = T(y * y * t + c);
    m[1][2] = T(y * z * t + x * s);
    m[2][0] = T(x * z * t + y * s);
    m[2][1] = T(y * z * t - x * s);
    m[2][2] = T(z * z * t + c);
}

namespace {

// Determinant of the 3x3 part with its positive and negative terms apart.
template <class T>
void determinantTerms(T const (&m)[4][4], double& positive, double& negative) {
    double const terms[6] = {
        double(m[0][0]) * m[1][1] * m[2][2],  double(m[0][1]) * m[1][2] * m[2][0],
        double(m[0][2]) * m[1][0] * m[2][1],  -double(m[0][2]) * m[1][1] * m[2][0],
        -double(m[0][1]) * m[1][0] * m[2][2], -double(m[0][0]) * m[1][2] * m[2][1],
    };
    positive = negative = 0.0;
    for (double t : terms) (t >= 0.0 ? positive : negative) += t;
}

}  // namespace

template <class T>
double C4x4TMatrix<T>::GetDeterminant() const {
    double positive, negative;
    determinantTerms(m, positive, negative);
    return positive + negative;
}

template <class T>
bool C4x4TMatrix<T>::Inverse(C4x4TMatrix& out) const {
    double positive, negative;
    determinantTerms(m, positive, negative);
    double const det = positive + negative;
    if (det == 0.0 || std::fabs(det / (positive - negative)) < 1e-15) return false;
    double const a00 = m[0][0], a01 = m[0][1], a02 = m[0][2];
    double const a10 = m[1][0], a11 = m[1][1], a12 = m[1][2];
    double const a20 = m[2][0], a21 = m[2][1], a22 = m[2][2];
    double inv[3][3] = {
        {(a11 * a22 - a12 * a21) / det, -(a01 * a22 - a02 * a21) / det, (a01 * a12 - a02 * a11) / det},
        {-(a10 * a22 - a12 * a20) / det, (a00 * a22 - a02 * a20) / det, -(a00 * a12 - a02 * a10) / det},
        {(a10 * a21 - a11 * a20) / det, -(a00 * a21 - a01 * a20) / det, (a00 * a11 - a01 * a10) / det},
    };
    // The output may be this matrix itself: read the translation first.
    double const t[3] = {m[0][3], m[1][3], m[2][3]};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) out.m[r][c] = T(inv[r][c]);
        out.m[r][3] = T(-(inv[r][0] * t[0] + inv[r][1] * t[1] + inv[r][2] * t[2]));
    }
    out.m[3][0] = out.m[3][1] = out.m[3][2] = T(0);
    out.m[3][3] = T(1);
    return true;
}

template <class T>
bool C4x4TMatrix<T>::IsIdentity() const {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double const expected = r == c ? 1.0 : 0.0;
            if (!(std::fabs(double(m[r][c]) - expected) <= kIdentityTolerance)) return false;
        }
    return true;
}

template <class T>
void C4x4TMatrix<T>::GetScale(C3DTVector<T>& out) const {
    for (int c = 0; c < 3; ++c) {
        double const sq = double(m[0][c]) * m[0][c] + double(m[1][c]) * m[1][c] + double(m[2][c]) * m[2][c];
        out[c] = T(std::sqrt(sq));
    }
}

template <class T>
void C4x4TMatrix<T>::GetHPBAngles(double& heading, double& pitch, double& bank) const {
    C3DTVector<T> scale;
    GetScale(scale);
    C4x4TMatrix r(*this);
    // A zero column has no direction to keep; it is left as it is.
    r.PostScale(scale.x != 0 ? 1.0 / scale.x : 1.0, scale.y != 0 ? 1.0 / scale.y : 1.0,
                scale.z != 0 ? 1.0 / scale.z : 1.0);
    const float s = float(r.m[1][2]);
    constexpr float kHalfPi = 1.5707964f;
    // Heading and bank are taken apart only while the pitch leaves them a
    // measurable cosine; at a sine of 1 - 1e-7 the cosine is 5e-4, below
    // which float noise in it outweighs the pitch lost by folding. A wider
    // band (0.998, 86.4 degrees) wrote every turn in it as 90 degrees.
    constexpr float kGimbalSine = 0.9999999f;
    if (s >= kGimbalSine || s <= -kGimbalSine) {
        heading = std::atan2(float(r.m[2][0]), float(r.m[0][0]));
        pitch = s > 0 ? kHalfPi : -kHalfPi;
        bank = 0.0;
        return;
    }
    heading = std::atan2(-float(r.m[0][2]), float(r.m[2][2]));
    bank = std::atan2(-float(r.m[1][0]), float(r.m[1][1]));
    pitch = std::asin(s);
}

template <class T>
void C4x4TMatrix<T>::NoScale() {
    double length[3];
    bool unit = true;
    for (int c = 0; c < 3; ++c) {
        double const sq = double(m[0][c]) * m[0][c] + double(m[1][c]) * m[1][c] + double(m[2][c]) * m[2][c];
        // Only rounding counts as unit: a column of length 1.002 left as it
        // is would lengthen every normal turned by the matrix by as much.
        unit = unit && std::fabs(sq - 1.0) <= kIdentityTolerance;
        length[c] = std::sqrt(sq);
    }
    if (unit) return;
    double scale[3];
    for (int c = 0; c < 3; ++c) scale[c] = length[c] > 0.0 ? 1.0 / length[c] : 1.0;
    PostScale(scale[0], scale[1], scale[2]);
}

template <class T>
void C4x4TMatrix<T>::PostScale(double sx, double sy, double sz) {
    double const s[3] = {sx, sy, sz};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) m[r][c] = T(m[r][c] * s[c]);
}

template <class T>
void C4x4TMatrix<T>::PreScale(double sx, double sy, double sz) {
    double const s[3] = {sx, sy, sz};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) m[r][c] = T(m[r][c] * s[r]);
}

template class C4x4TMatrix<float>;

// ---- Free functions ------------------------------------------------------------

C3DTPoint<float>& operator*=(C3DTPoint<float>& p, C4x4TMatrix<float> const& m) {
    double const x = p.x, y = p.y, z = p.z;
    p.x = float(m.m[0][0] * x + m.m[0][1] * y + m.m[0][2] * z + m.m[0][3]);
    p.y = float(m.m[1][0] * x + m.m[1][1] * y + m.m[1][2] * z + m.m[1][3]);
    p.z = float(m.m[2][0] * x + m.m[2][1] * y + m.m[2][2] * z + m.m[2][3]);
    return p;
}

C3DTVector<float>& operator*=(C3DTVector<float>& v, C4x4TMatrix<float> const& m) {
    double const x = v.x, y = v.y, z = v.z;
    v.x = float(m.m[0][0] * x + m.m[0][1] * y + m.m[0][2] * z);
    v.y = float(m.m[1][0] * x + m.m[1][1] * y + m.m[1][2] * z);
    v.z = float(m.m[2][0] * x + m.m[2][1] * y + m.m[2][2] * z);
    return v;
}

C3DTVector<float> operator*(C3DTVector<float> const& v, C4x4TMatrix<float> const& m) {
    C3DTVector<float> result(v);
    return result *= m;
}

C4x4TMatrix<float> SwapMatrix(unsigned int code, C4x4TMatrix<float> const& m) {
    C4x4TMatrix<float> result(m);
    int a, b;
    if (exchangedAxes(code, a, b)) {
        float const t = result.m[a][3];
        result.m[a][3] = result.m[b][3];
        result.m[b][3] = t;
        C4x4TMatrix<float> permutation;
        permutation.m[a][a] = permutation.m[b][b] = 0.0f;
        permutation.m[a][b] = permutation.m[b][a] = 1.0f;
        result *= permutation;
    } else if ((code & 7u) != 0) {
        return result;  // not an exchange: the code names nothing at all
    }
    int const axis = mirroredAxis(code);
    if (axis >= 0) {
        result.m[axis][3] = -result.m[axis][3];
        C4x4TMatrix<float> mirror;
        mirror.m[axis][axis] = -1.0f;
        result *= mirror;
    }
    return result;
}

C4x4TMatrix<float> AdjustMatrix(unsigned int code, C4x4TMatrix<float> const& m) {
    C4x4TMatrix<float> result(m);
    int a, b;
    if (exchangedAxes(code, a, b)) {
        for (int c = 0; c < 4; ++c) {
            float const t = result.m[a][c];
            result.m[a][c] = result.m[b][c];
            result.m[b][c] = t;
        }
        for (int r = 0; r < 3; ++r) {
            float const t = result.m[r][a];
            result.m[r][a] = result.m[r][b];
            result.m[r][b] = t;
        }
    }
    int const axis = mirroredAxis(code);
    if (axis >= 0) {
        for (int i = 0; i < 4; ++i) {
            if (i == axis) continue;
            result.m[axis][i] = -result.m[axis][i];
            if (i < 3) result.m[i][axis] = -result.m[i][axis];
        }
    }
    return result;
}

void Decompose(C4x4TMatrix<float> const& m, _MatrixDecomposition& parts) {
    // Our rotations are transposed: the standard form takes the transpose of
    // the 3x3 part, with the translation column as it is.
    HMatrix a;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a[r][c] = m.m[c][r];
        a[r][3] = m.m[r][3];
    }
    a[3][0] = a[3][1] = a[3][2] = 0.0;
    a[3][3] = 1.0;
    AffineParts affine;
    decompAffine(a, affine);
    parts.translation = C3DTVector<float>(float(affine.t.x), float(affine.t.y), float(affine.t.z));
    parts.stretch = C3DTVector<float>(float(affine.k.x), float(affine.k.y), float(affine.k.z));
    parts.rotation = toQuaternion(affine.q);
    parts.stretchRotation = toQuaternion(affine.u);
    parts.sign = affine.f;
}

C4x4TMatrix<float> Recompose(_MatrixDecomposition& parts) {
    C4x4TMatrix<float> u;
    u = parts.stretchRotation;
    C4x4TMatrix<float> uInverse;
    if (!u.Inverse(uInverse)) return C4x4TMatrix<float>();
    C4x4TMatrix<float> t;
    t.SetTranslation(parts.translation.x, parts.translation.y, parts.translation.z);
    C4x4TMatrix<float> k;
    k.PostScale(parts.stretch);
    C4x4TMatrix<float> q;
    q = parts.rotation;
    C4x4TMatrix<float> f;
    f.PostScale(parts.sign, parts.sign, parts.sign);
    return t * uInverse * k * u * q * f;
}

}  // namespace kelvane
