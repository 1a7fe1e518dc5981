// Keys: creation from a key ID, interpolation, comparison, copies, axis swaps
// and the key records.
#include "3DModule/3DKeyframe.h"

#include <memory>
#include <type_traits>

#include "3DModule/3DKeyCurve.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

template <class KEY>
C3DKeyframe* makeKey(uint64_t classID) {
    return new KEY(classID);
}

// The key class of each class code.
struct KeyClassRow {
    uint32_t classCode;
    C3DKeyframe* (*make)(uint64_t classID);
};

constexpr KeyClassRow kKeyClasses[] = {
    {kKeyClassMatrix, makeKey<C3DMatrixKey>},
    {kKeyClassVector, makeKey<C3DVectorKey>},
    {kKeyClassScale, makeKey<C3DScaleKey>},
    {kKeyClassTranslate, makeKey<C3DTranslateKey>},
    {kKeyClassRotate, makeKey<C3DRotateKey>},
    {kKeyClassFloat, makeKey<C3DTypeKey<float>>},
    {kKeyClassDouble, makeKey<C3DTypeKey<double>>},
    {kKeyClassInt, makeKey<C3DTypeKey<int>>},
    {kKeyClassUInt, makeKey<C3DTypeKey<unsigned int>>},
    {kKeyClassColor, makeKey<C3DTypeKey<CRGBColor>>},
};

// The interpolation parameter of the time in the range, in single precision;
// the length is taken as unsigned and a range of one time has length 1.
float interpolationParameter(int time, CTimeRange const& range) {
    float const length = range.end == range.start ? 1.0f : float(uint32_t(range.end) - uint32_t(range.start));
    return float(int64_t(time) - range.start) / length;
}

// Negates the x column of the 3x3 part: the matrix then mirrors x first.
void flipFirstColumn(C4x4TMatrix<float>& matrix) {
    for (int row = 0; row < 3; ++row)
        matrix.m[row][0] = -matrix.m[row][0];
}

// The exchange of two axes a rotation axis (a pseudo-vector) undergoes:
// source component of each result component, all three negated.
struct AxisExchangeRow {
    uint32_t code;
    int from[3];
};

constexpr AxisExchangeRow kRotationAxisExchanges[] = {
    {1, {1, 0, 2}},  // x and y: (-y, -x, -z)
    {2, {2, 1, 0}},  // x and z: (-z, -y, -x)
    {4, {0, 2, 1}},  // y and z: (-x, -z, -y)
};

// The mirror of one axis negates the other two components of a rotation axis.
struct AxisMirrorRow {
    uint32_t code;
    int keep;
};

constexpr AxisMirrorRow kRotationAxisMirrors[] = {
    {0x10, 0},  // mirror x: y and z negated
    {0x20, 1},  // mirror y: x and z negated
    {0x40, 2},  // mirror z: x and y negated
};

// The quaternion of a rotation key's angle and axis. A null axis turns
// nothing (its matrix is the identity) but would give a quaternion shorter
// than one, which the slerp would take for a turn of its own: the identity
// stands for it.
CQuaternion turnOf(C3DRotateKey const& key) {
    double angle = 0.0;
    C3DTVector<float> const axis = key.GetRotation(angle);
    CQuaternion turn;
    if (!axis.IsNull())
        turn.SetAxisAngle(axis, angle);
    return turn;
}

}  // namespace

// ---- time range ---------------------------------------------------------------

int CTimeRange::GetLength() const {
    // Unsigned difference: extreme ranges wrap instead of overflowing.
    return end == start ? 1 : int(uint32_t(end) - uint32_t(start));
}

CTimeRange& CTimeRange::operator|=(CTimeRange const& other) {
    if (other.start < start)
        start = other.start;
    if (other.end > end)
        end = other.end;
    return *this;
}

CTimeRange& CTimeRange::operator&=(CTimeRange const& other) {
    if (other.start > start)
        start = other.start;
    if (other.end < end)
        end = other.end;
    return *this;
}

// ---- base key -------------------------------------------------------------------

C3DKeyframe::C3DKeyframe(uint64_t classID) : m_classID(classID) {}

C3DKeyframe::~C3DKeyframe() { delete m_keyCurve; }

C3DKeyframe* C3DKeyframe::CreateKey(uint64_t classID, uint32_t curveClass) {
    uint32_t const classCode = uint32_t(classID >> 32);
    for (KeyClassRow const& row : kKeyClasses) {
        if (row.classCode != classCode)
            continue;
        std::unique_ptr<C3DKeyframe> key(row.make(classID));
        if (curveClass != 0)
            key->m_keyCurve = C3DKeyCurve::CreateCurve(curveClass);
        return key.release();
    }
    return nullptr;
}

C3DKeyframe* C3DKeyframe::Copy() const {
    std::unique_ptr<C3DKeyframe> copy(CreateKey(m_classID, 0));
    if (copy)
        *copy = *this;
    return copy.release();
}

void C3DKeyframe::SetKeyCurve(C3DKeyCurve* curve) {
    if (curve != m_keyCurve)
        delete m_keyCurve;
    m_keyCurve = curve;
}

C3DKeyCurve* C3DKeyframe::SetKeyCurve(C3DKeyCurve const& curve) {
    C3DKeyCurve* copy = curve.Copy();
    delete m_keyCurve;
    m_keyCurve = copy;
    return copy;
}

C3DKeyCurve* C3DKeyframe::CreateCurve(uint32_t curveClass) {
    delete m_keyCurve;
    m_keyCurve = C3DKeyCurve::CreateCurve(curveClass);
    return m_keyCurve;
}

void C3DKeyframe::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << m_classID;
        m_customData.Serialize(archive);
        uint32_t const curveClass = C3DKeyCurve::GetClassID(m_keyCurve);
        archive << curveClass;
        if (curveClass != 0)
            m_keyCurve->Serialize(archive);
        return;
    }
    uint64_t classID = 0;
    archive >> classID;
    // The key's class was chosen from the ID the list wrote: a record naming
    // another ID would make this key stand for a value of another kind.
    if (classID != m_classID)
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    m_customData.Serialize(archive);
    uint32_t curveClass = 0;
    archive >> curveClass;
    // The length of an unknown curve's record is unknown: every byte after it
    // would be misread.
    if (curveClass != 0 && curveClass != kKeyCurveTCB)
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    if (CreateCurve(curveClass))
        m_keyCurve->Serialize(archive);
}

bool C3DKeyframe::CanInterpolate(C3DKeyframe const& a, C3DKeyframe const& b, int time,
                                 CTimeRange const& range) const {
    return range.IsInInterval(time) && a.m_classID == m_classID && b.m_classID == m_classID;
}

bool C3DKeyframe::Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) {
    return CanInterpolate(a, b, time, range);
}

bool C3DKeyframe::operator==(C3DKeyframe const& other) const { return m_classID == other.m_classID; }

C3DKeyframe& C3DKeyframe::operator=(C3DKeyframe const& other) {
    if (&other == this || other.m_classID != m_classID)
        return *this;
    SetKeyCurve(C3DKeyCurve::Copy(other.m_keyCurve));
    return *this;
}

// ---- matrix key -----------------------------------------------------------------

C3DMatrixKey::C3DMatrixKey(uint64_t classID) : C3DKeyframe(classID) {}

C3DMatrixKey::C3DMatrixKey(C4x4TMatrix<float> const& matrix) : C3DKeyframe(kKeyMatrix), m_matrix(matrix) {}

void C3DMatrixKey::Serialize(CXArchive& archive) {
    C3DKeyframe::Serialize(archive);
    m_matrix.Serialize(archive);
}

bool C3DMatrixKey::Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) {
    C3DMatrixKey const* from = dynamic_cast<C3DMatrixKey const*>(&a);
    C3DMatrixKey const* to = dynamic_cast<C3DMatrixKey const*>(&b);
    if (!from || !to || !CanInterpolate(a, b, time, range))
        return false;
    // The parts below hold no mirror: the scales are column lengths and a
    // quaternion stands for a turn, so a mirror left in would be lost, and
    // the turn with it, between and at the keys. Two mirrored keys are taken
    // with their x axes turned back and the mirror is put on the result
    // again. Between a mirrored key and one that is not, nothing turns one
    // into the other smoothly: those are interpolated as they are.
    bool const mirrored = from->ToMatrix().GetDeterminant() < 0.0 && to->ToMatrix().GetDeterminant() < 0.0;
    C4x4TMatrix<float> ma = from->ToMatrix();
    C4x4TMatrix<float> mb = to->ToMatrix();
    if (mirrored) {
        flipFirstColumn(ma);
        flipFirstColumn(mb);
    }

    // Each part of the two matrices is interpolated by the key class made for it.
    C3DTranslateKey translateA(kKeyTranslate), translateB(kKeyTranslate), translate(kKeyTranslate);
    translateA.SetVector(C3DTVector<float>(ma[3], ma[7], ma[11]));
    translateB.SetVector(C3DTVector<float>(mb[3], mb[7], mb[11]));
    translate.Evaluate(translateA, translateB, time, range);

    C3DScaleKey scaleA(kKeyScale), scaleB(kKeyScale), scale(kKeyScale);
    C3DTVector<float> scaleOf;
    ma.GetScale(scaleOf);
    scaleA.SetVector(scaleOf);
    mb.GetScale(scaleOf);
    scaleB.SetVector(scaleOf);
    scale.Evaluate(scaleA, scaleB, time, range);

    C3DRotateKey rotateA(kKeyRotate), rotateB(kKeyRotate), rotate(kKeyRotate);
    CQuaternion quaternion;
    quaternion = ma;
    rotateA.SetQuaternion(quaternion);
    quaternion = mb;
    rotateB.SetQuaternion(quaternion);
    rotate.Evaluate(rotateA, rotateB, time, range);

    C3DTVector<float> const t = translate.GetVector();
    scale.ToMatrix().GetScale(scaleOf);
    m_matrix.SetIdentity();
    m_matrix.SetTranslation(t.x, t.y, t.z);
    m_matrix *= rotate.ToMatrix();
    m_matrix.PostScale(scaleOf);
    if (mirrored)
        flipFirstColumn(m_matrix);
    return true;
}

bool C3DMatrixKey::operator==(C3DKeyframe const& other) const {
    C3DMatrixKey const* key = dynamic_cast<C3DMatrixKey const*>(&other);
    if (!key || !C3DKeyframe::operator==(other))
        return false;
    C4x4TMatrix<float> const& mine = ToMatrix();
    C4x4TMatrix<float> const& theirs = key->ToMatrix();
    for (int i = 0; i < 16; ++i)
        if (!(mine[i] == theirs[i]))
            return false;
    return true;
}

C3DKeyframe& C3DMatrixKey::operator=(C3DKeyframe const& other) {
    C3DMatrixKey const* key = dynamic_cast<C3DMatrixKey const*>(&other);
    if (&other == this || !key || other.GetClassID() != m_classID)
        return *this;
    C3DKeyframe::operator=(other);
    m_matrix = key->m_matrix;
    return *this;
}

void C3DMatrixKey::SwapCoordinates(uint32_t mask, bool adjust) {
    m_matrix = adjust ? AdjustMatrix(mask, m_matrix) : SwapMatrix(mask, m_matrix);
}

// ---- vector keys ----------------------------------------------------------------

C3DVectorKey::C3DVectorKey(uint64_t classID) : C3DMatrixKey(classID) {}

void C3DVectorKey::Serialize(CXArchive& archive) {
    C3DKeyframe::Serialize(archive);
    m_vector.Serialize(archive);
    if (archive.IsLoading())
        UpdateMatrix();
}

bool C3DVectorKey::Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) {
    C3DVectorKey const* from = dynamic_cast<C3DVectorKey const*>(&a);
    C3DVectorKey const* to = dynamic_cast<C3DVectorKey const*>(&b);
    if (!from || !to || !CanInterpolate(a, b, time, range))
        return false;
    float const t = interpolationParameter(time, range);
    float const s = 1.0f - t;
    m_vector.m_flags = 0;
    m_vector.x = t * to->m_vector.x + s * from->m_vector.x;
    m_vector.y = t * to->m_vector.y + s * from->m_vector.y;
    m_vector.z = t * to->m_vector.z + s * from->m_vector.z;
    UpdateMatrix();
    return true;
}

C3DKeyframe& C3DVectorKey::operator=(C3DKeyframe const& other) {
    C3DVectorKey const* key = dynamic_cast<C3DVectorKey const*>(&other);
    if (&other == this || !key || other.GetClassID() != m_classID)
        return *this;
    C3DKeyframe::operator=(other);
    m_vector = key->m_vector;
    UpdateMatrix();
    return *this;
}

void C3DVectorKey::UpdateMatrix() {
    m_matrix[3] = m_vector.x;
    m_matrix[7] = m_vector.y;
    m_matrix[11] = m_vector.z;
    m_matrix[15] = 1.0f;
}

void C3DVectorKey::SetVector(C3DTVector<float> const& vector) {
    m_vector = vector;
    UpdateMatrix();
}

void C3DVectorKey::SwapCoordinates(uint32_t mask) {
    m_vector.Swap(mask);
    // The matrix stands for the vector: left as it was, ToMatrix would still
    // give the unswapped value.
    UpdateMatrix();
}

C3DScaleKey::C3DScaleKey(uint64_t classID) : C3DVectorKey(classID) { m_vector.Set(1.0f, 1.0f, 1.0f); }

void C3DScaleKey::UpdateMatrix() {
    m_matrix[0] = m_vector.x;
    m_matrix[5] = m_vector.y;
    m_matrix[10] = m_vector.z;
}

void C3DTranslateKey::UpdateMatrix() { C3DVectorKey::UpdateMatrix(); }

// ---- rotation key ---------------------------------------------------------------

C3DRotateKey::C3DRotateKey(uint64_t classID) : C3DMatrixKey(classID), m_axis(1.0f, 0.0f, 0.0f) {}

C3DRotateKey::C3DRotateKey(float angle, C3DTVector<float> const& axis) : C3DMatrixKey(kKeyRotate) {
    SetRotation(angle, axis);
}

void C3DRotateKey::Serialize(CXArchive& archive) {
    C3DKeyframe::Serialize(archive);
    if (archive.IsStoring())
        archive << m_angle;
    else
        archive >> m_angle;
    m_axis.Serialize(archive);
    if (archive.IsLoading())
        m_matrix.InitRotation(m_angle, m_axis.x, m_axis.y, m_axis.z);
}

bool C3DRotateKey::Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) {
    C3DRotateKey const* from = dynamic_cast<C3DRotateKey const*>(&a);
    C3DRotateKey const* to = dynamic_cast<C3DRotateKey const*>(&b);
    if (!from || !to || !CanInterpolate(a, b, time, range))
        return false;
    CQuaternion const qa = turnOf(*from), qb = turnOf(*to);
    SetQuaternion(CQuaternion::Slerp(qa, qb, interpolationParameter(time, range)));
    return true;
}

C3DKeyframe& C3DRotateKey::operator=(C3DKeyframe const& other) {
    C3DRotateKey const* key = dynamic_cast<C3DRotateKey const*>(&other);
    if (&other == this || !key || other.GetClassID() != m_classID)
        return *this;
    C3DKeyframe::operator=(other);
    m_angle = key->m_angle;
    m_axis = key->m_axis;
    m_matrix = key->m_matrix;
    return *this;
}

void C3DRotateKey::SetRotation(double angle, C3DTVector<float> const& axis) {
    m_angle = angle;
    m_axis = axis;
    m_matrix.InitRotation(angle, axis.x, axis.y, axis.z);
}

C3DTVector<float> C3DRotateKey::GetRotation(double& angle) const {
    angle = m_angle;
    return C3DTVector<float>(m_axis.x, m_axis.y, m_axis.z);
}

void C3DRotateKey::SetQuaternion(CQuaternion const& quaternion) {
    quaternion.GetAxisAngle(m_axis, m_angle);
    m_matrix = quaternion;
}

void C3DRotateKey::SwapCoordinates(uint32_t mask) {
    for (AxisExchangeRow const& row : kRotationAxisExchanges) {
        if (row.code != (mask & 7u))
            continue;
        C3DTVector<float> const axis(m_axis);
        m_axis.Set(-axis[row.from[0]], -axis[row.from[1]], -axis[row.from[2]]);
        m_axis.m_flags = 0;
    }
    for (AxisMirrorRow const& row : kRotationAxisMirrors) {
        if (row.code != (mask & 0x70u))
            continue;
        for (int i = 0; i < 3; ++i)
            if (i != row.keep)
                m_axis[i] = -m_axis[i];
    }
    m_matrix.InitRotation(m_angle, m_axis.x, m_axis.y, m_axis.z);
}

// ---- value keys -----------------------------------------------------------------

template <class T>
void C3DTypeKey<T>::Serialize(CXArchive& archive) {
    C3DKeyframe::Serialize(archive);
    if constexpr (std::is_arithmetic<T>::value)
        pointdetail::SerializeFields(archive, value);
    else
        value.Serialize(archive);
}

template <class T>
bool C3DTypeKey<T>::Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) {
    // Value keys test neither the range nor the key IDs; keys of another
    // class hold no value of this type.
    C3DTypeKey const* from = dynamic_cast<C3DTypeKey const*>(&a);
    C3DTypeKey const* to = dynamic_cast<C3DTypeKey const*>(&b);
    if (!from || !to)
        return false;
    float const t = interpolationParameter(time, range);
    if constexpr (std::is_same<T, float>::value) {
        value = t * to->value + (1.0f - t) * from->value;
    } else if constexpr (std::is_same<T, double>::value) {
        value = double(t) * to->value + double(1.0f - t) * from->value;
    } else if constexpr (std::is_integral<T>::value) {
        // In single precision, truncated toward zero (held to the type's range).
        float const mixed = t * float(to->value) + (1.0f - t) * float(from->value);
        value = pointdetail::TruncateClamped<T>(mixed);
    } else {
        value = from->value * (1.0f - t) + to->value * t;
    }
    return true;
}

template <class T>
bool C3DTypeKey<T>::operator==(C3DKeyframe const& other) const {
    C3DTypeKey const* key = dynamic_cast<C3DTypeKey const*>(&other);
    return key && C3DKeyframe::operator==(other) && value == key->value;
}

template <class T>
C3DKeyframe& C3DTypeKey<T>::operator=(C3DKeyframe const& other) {
    C3DTypeKey const* key = dynamic_cast<C3DTypeKey const*>(&other);
    if (&other == this || !key || other.GetClassID() != m_classID)
        return *this;
    C3DKeyframe::operator=(other);
    value = key->value;
    return *this;
}

template class C3DTypeKey<float>;
template class C3DTypeKey<double>;
template class C3DTypeKey<int>;
template class C3DTypeKey<unsigned int>;
template class C3DTypeKey<CRGBColor>;

}  // namespace kelvane
