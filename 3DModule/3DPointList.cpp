// The 3D point lists: checksums, axis swaps, matrix transforms, boxes,
// triangle normals and the point-material graphs' lifetime.
#include "3DModule/3DPointList.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "3DModule/SimpleCollection.h"

namespace kelvane {

namespace {

// Exchanges two coordinates as raw words and negates one by its sign bit,
// in every point of the list; false when the code does not decode.
template <class LIST>
bool SwapListCoordinates(LIST& list, unsigned int code) {
    int first = -1, second = -1, negated = -1;
    if (!GetXYZSwap(code, first, second, negated))
        return false;
    for (int i = 0; i < list.GetCount(); ++i) {
        auto& point = list[i];
        float* const xyz[3] = {&point.x, &point.y, &point.z};
        if (first >= 0 && second >= 0) {
            uint32_t a, b;
            std::memcpy(&a, xyz[first], sizeof a);
            std::memcpy(&b, xyz[second], sizeof b);
            std::memcpy(xyz[first], &b, sizeof b);
            std::memcpy(xyz[second], &a, sizeof a);
        }
        if (negated >= 0) {
            uint32_t bits;
            std::memcpy(&bits, xyz[negated], sizeof bits);
            bits ^= 0x80000000u;
            std::memcpy(xyz[negated], &bits, sizeof bits);
        }
    }
    return true;
}

// The run [first, end) of a transform: count -1 (or any negative count)
// means the rest, and a run past the end is cut. False when first is not a
// point index.
bool GetTransformRun(int pointCount, int first, int count, int& end) {
    if (first < 0 || first >= pointCount)
        return false;
    int64_t const last = count < 0 ? pointCount : int64_t(first) + count;
    end = static_cast<int>(std::min<int64_t>(last, pointCount));
    return true;
}

// Every point when bits is 0, else those holding all the bits (with) or not all.
bool IsSelectedForTransform(uint32_t flags, unsigned int bits, bool with) {
    return bits == 0 || ((flags & bits) == bits) == with;
}

uint32_t XYZChecksumBits(C3DTPoint<float> const& p) {
    return CPointList::GetChecksumBits(p.x) + CPointList::GetChecksumBits(p.y) + CPointList::GetChecksumBits(p.z);
}

}  // namespace

// ---- C3DPointList ---------------------------------------------------------------

C3DPointList::C3DPointList(CPointList* model) : CPointListOf(new C3DPointMethods, model) {}

C3DPointList::~C3DPointList() { FreeMaterialGraphs(); }

C3DPointList* C3DPointList::Create(C3DPointList* model) { return new C3DPointList(model); }

void C3DPointList::FreeMaterialGraphs() {
    delete m_frontMaterials;
    delete m_backMaterials;
    m_frontMaterials = nullptr;
    m_backMaterials = nullptr;
    m_materialGraphUses = 0;
}

void C3DPointList::RemoveAll() {
    FreeMaterialGraphs();
    CPointList::RemoveAll();
}

unsigned int C3DPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, XYZChecksumBits);
}

CPointList& C3DPointList::operator=(CPointList const& other) {
    CPointList::operator=(other);
    FreeMaterialGraphs();
    return *this;
}

bool C3DPointList::UpdateList(CGeomInfo const* info) {
    if (!CPointList::UpdateList(info))
        return false;
    FreeMaterialGraphs();
    return true;
}

bool C3DPointList::SwapCoordinates(unsigned int code) { return SwapListCoordinates(*this, code); }

bool C3DPointList::MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                                   int count) {
    int end = 0;
    if (matrix.IsIdentity() || !GetTransformRun(m_count, first, count, end))
        return false;
    for (int i = first; i < end; ++i) {
        C3DTPoint<float>& point = (*this)[i];
        if (IsSelectedForTransform(point.m_flags, bits, with))
            point *= matrix;
    }
    return true;
}

bool C3DPointList::GetBoundingBox(C3DTBBox<float>& box, unsigned int bits, bool with,
                                  C4x4TMatrix<float> const* matrix) const {
    box.Reset();
    if (bits == 0 && !matrix) {
        // Every point as it is: one pass with the corners in registers, the
        // same box as the general loop below (a NaN first coordinate stays,
        // as no later one compares below or above it). Grids over millions
        // of points start with this box.
        if (m_count > 0) {
            C3DTPoint<float> const& first = (*this)[0];
            float loX = first.x, loY = first.y, loZ = first.z, hiX = first.x, hiY = first.y, hiZ = first.z;
            for (int i = 1; i < m_count; ++i) {
                C3DTPoint<float> const& p = (*this)[i];
                loX = p.x < loX ? p.x : loX;
                loY = p.y < loY ? p.y : loY;
                loZ = p.z < loZ ? p.z : loZ;
                hiX = p.x > hiX ? p.x : hiX;
                hiY = p.y > hiY ? p.y : hiY;
                hiZ = p.z > hiZ ? p.z : hiZ;
            }
            box.minimum = first;
            box.maximum = first;
            box.minimum.x = loX, box.minimum.y = loY, box.minimum.z = loZ;
            box.maximum.x = hiX, box.maximum.y = hiY, box.maximum.z = hiZ;
        }
        box.valid = true;
        return !box.IsPoint();
    }
    for (int i = 0; i < m_count; ++i) {
        C3DTPoint<float> point = (*this)[i];
        if (bits != 0 && ((point.m_flags & bits) != 0) != with)
            continue;
        if (matrix)
            point *= *matrix;
        box.Extend(point);
    }
    box.valid = true;
    return !box.IsPoint();
}

bool C3DPointList::GetBoundingBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int bits,
                                  bool with, C4x4TMatrix<float> const* matrix) const {
    C3DTBBox<float> box;
    bool const result = GetBoundingBox(box, bits, with, matrix);
    minimum = box.minimum;
    maximum = box.maximum;
    return result;
}

C3DTPoint<float> C3DPointList::GetCenterOfBoundingBox() const {
    C3DTBBox<float> box;
    GetBoundingBox(box, 0, false);
    return box.GetCenter();
}

double C3DPointList::GetCompacityFactor(int const* indexes) const {
    if (!indexes)
        return 0.0;
    return kelvane::GetCompacityFactor((*this)[indexes[0]], (*this)[indexes[1]], (*this)[indexes[2]]);
}

bool C3DPointList::GetNormal(int const* indexes, C3DTVector<float>& normal) const {
    if (!indexes)
        return false;
    C3DTPoint<float> const& a = (*this)[indexes[0]];
    C3DTVector<float> const ab = (*this)[indexes[1]] - a;
    C3DTVector<float> const ac = (*this)[indexes[2]] - a;
    normal = C3DTVector<float>(float(double(ab.y) * ac.z - double(ab.z) * ac.y),
                               float(double(ab.z) * ac.x - double(ab.x) * ac.z),
                               float(double(ab.x) * ac.y - double(ab.y) * ac.x));
    if (normal.IsNull())
        normal.Set(1.0f, 0.0f, 0.0f);
    else
        normal.Normalize();
    return true;
}

void C3DPointList::NoisyWaveFunc(C3DTPoint<float> const& origin, C3DTVector<float> const& wave, double amplitude,
                                 double frequency, double phase, _POINT_PROPERTIES bits, bool with) {
    for (int i = 0; i < m_count; ++i) {
        C3DTPoint<float>& point = (*this)[i];
        if (((point.m_flags & bits) == bits) == with)
            point = kelvane::NoisyWaveFunc(point, origin, wave, amplitude, frequency, phase);
    }
}

// ---- C3DVectorList ----------------------------------------------------------------

C3DVectorList::C3DVectorList(CPointList* model) : CPointListOf(new C3DVectorMethods, model) {}

C3DVectorList* C3DVectorList::Create(C3DVectorList* model) { return new C3DVectorList(model); }

unsigned int C3DVectorList::GetChecksum(unsigned int selector) const {
    if (!(selector & (kChecksumValues | kChecksumFlags)))
        return 0;
    return GetValueChecksum(XYZChecksumBits);
}

bool C3DVectorList::SwapCoordinates(unsigned int code) { return SwapListCoordinates(*this, code); }

bool C3DVectorList::MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                                    int count) {
    // Directions take the rotation alone.
    C4x4TMatrix<float> rotation(matrix);
    rotation.NoScale();
    rotation.m[0][3] = rotation.m[1][3] = rotation.m[2][3] = 0.0f;
    rotation.m[3][3] = 1.0f;
    int end = 0;
    if (rotation.IsIdentity() || !GetTransformRun(m_count, first, count, end))
        return false;
    auto const& m = rotation.m;
    for (int i = first; i < end; ++i) {
        C3DTVector<float>& v = (*this)[i];
        if (!IsSelectedForTransform(v.m_flags, bits, with))
            continue;
        double const x = v.x, y = v.y, z = v.z;
        v.x = float(m[0][0] * x + m[0][1] * y + m[0][2] * z);
        v.y = float(m[1][0] * x + m[1][1] * y + m[1][2] * z);
        v.z = float(m[2][0] * x + m[2][1] * y + m[2][2] * z);
    }
    return true;
}

bool C3DVectorList::NormalTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                                    int count) {
    // The columns a, b, c of the linear part; its inverse transpose has the
    // columns (b x c, c x a, a x b) / det.
    auto const& m = matrix.m;
    C3DTVector<double> const a(m[0][0], m[1][0], m[2][0]);
    C3DTVector<double> const b(m[0][1], m[1][1], m[2][1]);
    C3DTVector<double> const c(m[0][2], m[1][2], m[2][2]);
    double const la = a.SquaredLength(), lb = b.SquaredLength(), lc = c.SquaredLength();
    double const largest = std::max(la, std::max(lb, lc));
    double const tolerance = 1e-5 * largest;
    bool const similar = std::fabs(a.Dot(b)) <= tolerance && std::fabs(b.Dot(c)) <= tolerance &&
                         std::fabs(c.Dot(a)) <= tolerance && largest - std::min(la, std::min(lb, lc)) <= tolerance;
    if (similar)
        return MatrixTransform(matrix, bits, with, first, count);
    int end = 0;
    if (!GetTransformRun(m_count, first, count, end))
        return false;
    C3DTVector<double> const bc = b.Cross(c), ca = c.Cross(a), ab = a.Cross(b);
    // Only the sign of the determinant counts: every vector keeps its length.
    double const sign = a.Dot(bc) < 0.0 ? -1.0 : 1.0;
    for (int i = first; i < end; ++i) {
        C3DTVector<float>& v = (*this)[i];
        if (!IsSelectedForTransform(v.m_flags, bits, with))
            continue;
        double const x = v.x, y = v.y, z = v.z;
        C3DTVector<double> turned(bc.x * x + ca.x * y + ab.x * z, bc.y * x + ca.y * y + ab.y * z,
                                  bc.z * x + ca.z * y + ab.z * z);
        double const length = turned.Length();
        double const scale = length > 0.0 ? sign * std::sqrt(x * x + y * y + z * z) / length : 0.0;
        v.x = float(turned.x * scale);
        v.y = float(turned.y * scale);
        v.z = float(turned.z * scale);
    }
    return true;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DPointList, CElementArray, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DVectorList, CElementArray, 1)

}  // namespace kelvane
