// Key curves: how the application that produced a key shaped the animation
// curve through it. Keys carry the curve for format readers and writers; the
// scene model itself interpolates linearly (rotations by slerp) and never
// reads it. The one curve kind is the TCB curve.
//
// Records (little-endian, no padding):
//   C3DKeyCurve    u32 curve class
//   C3DTCBCurve    f32 tension, f32 continuity, f32 bias, f32 ease-to,
//                  f32 ease-from (20 bytes; the key writes the class in front)
#pragma once

#include <cstdint>

#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CXArchive;

// Curve classes; 0 is no particular class.
enum _KEY_CURVE_CLASS : uint32_t {
    kKeyCurveNone = 0,
    kKeyCurveTCB = xFourCC("TCB "),
};

class KELVANE_API C3DKeyCurve {
public:
    KELVANE_DECLARE_XALLOC

    C3DKeyCurve() = default;
    virtual ~C3DKeyCurve() = default;
    C3DKeyCurve(C3DKeyCurve const&) = default;

    // The u32 curve class.
    virtual void Serialize(CXArchive& archive);
    // Equal curve classes; the values are not compared.
    virtual bool operator==(C3DKeyCurve const& other) const;
    bool operator!=(C3DKeyCurve const& other) const { return !(*this == other); }
    // Whether the curve classes are equal; copies nothing.
    virtual bool operator=(C3DKeyCurve const& other);

    // A new curve of the class with its creation values, or null for a class
    // other than 'TCB '.
    static C3DKeyCurve* CreateCurve(uint32_t curveClass);

    uint32_t GetClassID() const { return m_classID; }
    // The class of a curve that may be absent: 0 for no curve.
    static uint32_t GetClassID(C3DKeyCurve const* curve) { return curve ? curve->m_classID : 0; }

    // A new TCB curve assigned from this one, or null when this curve is not
    // a TCB curve.
    C3DKeyCurve* Copy() const;
    // The same for a curve that may be absent (null gives null).
    static C3DKeyCurve* Copy(C3DKeyCurve const* curve) { return curve ? curve->Copy() : nullptr; }

protected:
    explicit C3DKeyCurve(uint32_t curveClass) : m_classID(curveClass) {}

    uint32_t m_classID = kKeyCurveNone;
};

// Tension, continuity and bias at the key, with ease into and out of it.
class KELVANE_API C3DTCBCurve : public C3DKeyCurve {
public:
    // Class 'TCB ', (0, 0, 0, 25, 25).
    C3DTCBCurve() : C3DKeyCurve(kKeyCurveTCB) {}
    C3DTCBCurve(C3DTCBCurve const&) = default;

    // The five values.
    void Serialize(CXArchive& archive) override;
    // With equal curve classes copies the five values and answers true;
    // otherwise false and nothing changes.
    bool operator=(C3DKeyCurve const& other) override;
    bool operator=(C3DTCBCurve const& other) { return *this = static_cast<C3DKeyCurve const&>(other); }

    float tension = 0.0f;
    float continuity = 0.0f;
    float bias = 0.0f;
    float easeTo = 25.0f;
    float easeFrom = 25.0f;
};

}  // namespace kelvane
