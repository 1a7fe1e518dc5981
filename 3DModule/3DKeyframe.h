// Keys: one value of one kind at one time, named by a 64-bit key ID whose
// high half (class code) selects the key class and whose low half (content
// code) names the quantity, as in 'TRAN'|'TRAN'. Also the time range, the
// creation of a key from its ID and the interpolation between two keys that
// keyframable objects ask for.
//
// Record of a key (little-endian, no padding). Common part:
//   u64 key ID
//   property bag (CCustomData archive form)
//   u32 curve class ('TCB ' or 0)
//   the curve's record, only when the curve class is not 0
// then by class:
//   matrix key         16 x f32, the matrix in storage order
//   vector keys        u32 flag word, f32 x, y, z (the matrix is rebuilt)
//   rotation key       f64 angle, u32 flag word, f32 x, y, z of the axis
//   float, double      f32, f64
//   int, unsigned int  i32, u32
//   colour             u8 red, green, blue, alpha
// The record has no length: the enclosing list writes the key ID in front.
#pragma once

#include <cstdint>

#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/Quaternion.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CXArchive;
class C3DKeyCurve;

// Two inclusive times; (0, 0) by default.
struct KELVANE_API CTimeRange {
    CTimeRange() = default;
    CTimeRange(int rangeStart, int rangeEnd) : start(rangeStart), end(rangeEnd) {}

    bool IsInInterval(int time) const { return start <= time && time <= end; }
    // The time clamped into the range.
    int AdjustTime(int time) const { return time < start ? start : (time > end ? end : time); }
    // end - start, or 1 for a range of one time.
    int GetLength() const;
    // Union.
    CTimeRange& operator|=(CTimeRange const& other);
    // Intersection; an empty one is not detected (start may pass end).
    CTimeRange& operator&=(CTimeRange const& other);
    bool operator==(CTimeRange const& other) const { return start == other.start && end == other.end; }
    bool operator!=(CTimeRange const& other) const { return !(*this == other); }

    int start = 0;
    int end = 0;
};

// A key ID from its class code and content code.
constexpr uint64_t xKeyID(uint32_t classCode, uint32_t contentCode) {
    return (uint64_t(classCode) << 32) | contentCode;
}

// Class codes (the high half of a key ID) and the key class each selects.
enum _KEY_CLASS_CODE : uint32_t {
    kKeyClassMatrix = xFourCC("MATR"),     // C3DMatrixKey
    kKeyClassVector = xFourCC("VECT"),     // C3DVectorKey
    kKeyClassScale = xFourCC("SCAL"),      // C3DScaleKey
    kKeyClassTranslate = xFourCC("TRAN"),  // C3DTranslateKey
    kKeyClassRotate = xFourCC("ROTA"),     // C3DRotateKey
    kKeyClassFloat = xFourCC("FLOA"),      // C3DTypeKey<float>
    kKeyClassDouble = xFourCC("DOUB"),     // C3DTypeKey<double>
    kKeyClassInt = xFourCC(" INT"),        // C3DTypeKey<int>
    kKeyClassUInt = xFourCC("UINT"),       // C3DTypeKey<unsigned int>
    kKeyClassColor = xFourCC("COLO"),      // C3DTypeKey<CRGBColor>
};

// The key IDs the scene model uses.
enum _KEY_ID : uint64_t {
    kKeyMatrix = xKeyID(kKeyClassMatrix, 0),                               // node, texture map matrix
    kKeyTranslate = xKeyID(kKeyClassTranslate, xFourCC("TRAN")),           // node, map translation
    kKeyRotate = xKeyID(kKeyClassRotate, 0),                               // node, map rotation
    kKeyScale = xKeyID(kKeyClassScale, 0),                                 // node, map scale
    kKeyPivot = xKeyID(kKeyClassVector, xFourCC("PIVO")),                  // node pivot
    kKeyMapSwap = xKeyID(kKeyClassMatrix, xFourCC("MPSW")),                // map axis-swap matrix
    kKeyMapTiling = xKeyID(kKeyClassVector, xFourCC("MPTL")),              // map tiling
    kKeyAmbientColor = xKeyID(kKeyClassColor, xFourCC("MTAR")),            // material colours
    kKeyDiffuseColor = xKeyID(kKeyClassColor, xFourCC("MTDR")),
    kKeySpecularColor = xKeyID(kKeyClassColor, xFourCC("MTSR")),
    kKeyAmbientFactor = xKeyID(kKeyClassFloat, xFourCC("MTAF")),           // material factors
    kKeyDiffuseFactor = xKeyID(kKeyClassFloat, xFourCC("MTDF")),
    kKeySpecularFactor = xKeyID(kKeyClassFloat, xFourCC("MTSF")),
    kKeyTransparency = xKeyID(kKeyClassFloat, xFourCC("MTTY")),
    kKeyBumpFactor = xKeyID(kKeyClassFloat, xFourCC("MTBM")),
    kKeyReflectionFactor = xKeyID(kKeyClassFloat, xFourCC("MTRF")),
    kKeyRefractionFactor = xKeyID(kKeyClassFloat, xFourCC("MTRR")),
    kKeySmoothAngle = xKeyID(kKeyClassFloat, xFourCC("MTSM")),
    kKeyVertexColorFactor = xKeyID(kKeyClassFloat, xFourCC("MTVC")),
};

// Base of every key: the key ID, a property bag importers keep source data
// in, and the curve the key came with. Keys are heap objects owned by the
// list or cache that holds them.
class KELVANE_API C3DKeyframe {
public:
    KELVANE_DECLARE_XALLOC

    explicit C3DKeyframe(uint64_t classID);
    virtual ~C3DKeyframe();
    C3DKeyframe(C3DKeyframe const&) = delete;

    // The common part of the record (see the top of this file).
    virtual void Serialize(CXArchive& archive);
    // Sets this key to the value between a (at the range's start) and b (at
    // its end) at the time. Here: whether the time is in the range and the
    // three keys share their ID; nothing changes.
    virtual bool Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range);
    // Equal key IDs (bags and curves are never compared).
    virtual bool operator==(C3DKeyframe const& other) const;
    bool operator!=(C3DKeyframe const& other) const { return !(*this == other); }
    // With equal key IDs: a copy of the other's curve replaces this one's;
    // subclasses then copy their value. Otherwise nothing changes. The key
    // ID and the property bag are never touched.
    virtual C3DKeyframe& operator=(C3DKeyframe const& other);

    // A new key of the class the class code selects, with that key ID and
    // the creation value, and a new curve when the curve class makes one;
    // null for a class code without a key class.
    static C3DKeyframe* CreateKey(uint64_t classID, uint32_t curveClass);

    uint64_t GetClassID() const { return m_classID; }
    uint32_t GetTypeID() const { return uint32_t(m_classID >> 32); }
    uint32_t GetContentID() const { return uint32_t(m_classID); }

    // A new key with this key's ID, value and a copy of its curve (an empty
    // property bag); null when the class code has no key class.
    C3DKeyframe* Copy() const;

    C3DKeyCurve* GetKeyCurve() const { return m_keyCurve; }
    // Takes ownership (null allowed); the previous curve is released.
    void SetKeyCurve(C3DKeyCurve* curve);
    // The curve becomes a copy of the given one (null for a curve class that
    // cannot be copied); returns it.
    C3DKeyCurve* SetKeyCurve(C3DKeyCurve const& curve);
    // Replaces the curve by a new one of the class; null (and no curve) for a
    // class no curve is made of.
    C3DKeyCurve* CreateCurve(uint32_t curveClass);

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

protected:
    // Whether the time is in the range and a, b and this key share their ID.
    bool CanInterpolate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) const;

    uint64_t m_classID;
    CCustomData m_customData;
    C3DKeyCurve* m_keyCurve = nullptr;
};

// A 4x4 float matrix.
class KELVANE_API C3DMatrixKey : public C3DKeyframe {
public:
    // Identity.
    explicit C3DMatrixKey(uint64_t classID);
    // Key ID 'MATR'|0.
    explicit C3DMatrixKey(C4x4TMatrix<float> const& matrix);

    void Serialize(CXArchive& archive) override;
    // Translation, scale and rotation of a and b interpolated apart, then
    // composed again (translation, then rotation, then scale).
    bool Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) override;
    // Equal key IDs and sixteen equal elements (NaN is never equal).
    bool operator==(C3DKeyframe const& other) const override;
    C3DKeyframe& operator=(C3DKeyframe const& other) override;
    C3DMatrixKey& operator=(C3DMatrixKey const& other) {
        *this = static_cast<C3DKeyframe const&>(other);
        return *this;
    }

    virtual C4x4TMatrix<float> const& ToMatrix() const { return m_matrix; }
    void SetMatrix(C4x4TMatrix<float> const& matrix) { m_matrix = matrix; }
    // The matrix converted to another axis convention: AdjustMatrix with
    // adjust, SwapMatrix without.
    void SwapCoordinates(uint32_t mask, bool adjust);

protected:
    C4x4TMatrix<float> m_matrix;
};

// A 3D vector and the translation matrix it stands for.
class KELVANE_API C3DVectorKey : public C3DMatrixKey {
public:
    // (0, 0, 0), identity matrix.
    explicit C3DVectorKey(uint64_t classID);

    void Serialize(CXArchive& archive) override;
    // Per component, then UpdateMatrix; false outside the range or for
    // mismatched key IDs.
    bool Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) override;
    C3DKeyframe& operator=(C3DKeyframe const& other) override;
    C3DVectorKey& operator=(C3DVectorKey const& other) {
        *this = static_cast<C3DKeyframe const&>(other);
        return *this;
    }

    // Rebuilds the matrix from the vector: elements 3, 7, 11 = x, y, z and
    // element 15 = 1.
    virtual void UpdateMatrix();

    // Flag word and x, y, z, then UpdateMatrix.
    void SetVector(C3DTVector<float> const& vector);
    // x, y, z with flag word 0.
    C3DTVector<float> GetVector() const { return C3DTVector<float>(m_vector.x, m_vector.y, m_vector.z); }
    // x, y, z in place; writing through it leaves the matrix as it is.
    float* GetVectorPtr() { return &m_vector.x; }
    // The vector's axis exchange and mirror; the matrix follows.
    void SwapCoordinates(uint32_t mask);

protected:
    C3DTVector<float> m_vector;
};

// A scale vector and its matrix: elements 0, 5, 10 = x, y, z.
class KELVANE_API C3DScaleKey : public C3DVectorKey {
public:
    // (1, 1, 1), identity matrix.
    explicit C3DScaleKey(uint64_t classID);
    void UpdateMatrix() override;
};

// A translation vector and its matrix.
class KELVANE_API C3DTranslateKey : public C3DVectorKey {
public:
    // (0, 0, 0), identity matrix.
    explicit C3DTranslateKey(uint64_t classID) : C3DVectorKey(classID) {}
    void UpdateMatrix() override;
};

// An angle (radians) about an axis, and the rotation matrix they stand for.
class KELVANE_API C3DRotateKey : public C3DMatrixKey {
public:
    // Angle 0, axis (1, 0, 0), identity.
    explicit C3DRotateKey(uint64_t classID);
    // Key ID 'ROTA'|0, then SetRotation.
    C3DRotateKey(float angle, C3DTVector<float> const& axis);

    void Serialize(CXArchive& archive) override;
    // Slerp between the rotations of a and b; false outside the range or for
    // mismatched key IDs.
    bool Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) override;
    C3DKeyframe& operator=(C3DKeyframe const& other) override;
    C3DRotateKey& operator=(C3DRotateKey const& other) {
        *this = static_cast<C3DKeyframe const&>(other);
        return *this;
    }

    // Angle and axis (flag word too); the matrix from InitRotation.
    void SetRotation(double angle, C3DTVector<float> const& axis);
    // The axis with flag word 0; the angle through the argument.
    C3DTVector<float> GetRotation(double& angle) const;
    // Angle and axis of the quaternion, the matrix from the quaternion.
    void SetQuaternion(CQuaternion const& quaternion);
    CQuaternion GetQuaternion() const { return CQuaternion(m_axis, m_angle); }
    // The axis is a pseudo-vector: an exchange also negates it, a mirror
    // negates the two other components. The angle stays.
    void SwapCoordinates(uint32_t mask);

protected:
    double m_angle = 0.0;
    C3DTVector<float> m_axis;
};

// A plain value: float, double, int, unsigned int or colour. Interpolation
// is linear and tests neither the range nor the key IDs.
template <class T>
class KELVANE_API C3DTypeKey : public C3DKeyframe {
public:
    // Value 0 (colour: black, alpha 255).
    explicit C3DTypeKey(uint64_t classID) : C3DKeyframe(classID), value() {}

    void Serialize(CXArchive& archive) override;
    bool Evaluate(C3DKeyframe const& a, C3DKeyframe const& b, int time, CTimeRange const& range) override;
    // Equal key IDs and equal values (NaN never equal).
    bool operator==(C3DKeyframe const& other) const override;
    C3DKeyframe& operator=(C3DKeyframe const& other) override;
    C3DTypeKey& operator=(C3DTypeKey const& other) {
        *this = static_cast<C3DKeyframe const&>(other);
        return *this;
    }

    T value;
};

using C3DFloatKey = C3DTypeKey<float>;
using C3DDoubleKey = C3DTypeKey<double>;
using C3DIntKey = C3DTypeKey<int>;
using C3DUIntKey = C3DTypeKey<unsigned int>;
using C3DColorKey = C3DTypeKey<CRGBColor>;

extern template class C3DTypeKey<float>;
extern template class C3DTypeKey<double>;
extern template class C3DTypeKey<int>;
extern template class C3DTypeKey<unsigned int>;
extern template class C3DTypeKey<CRGBColor>;

}  // namespace kelvane
