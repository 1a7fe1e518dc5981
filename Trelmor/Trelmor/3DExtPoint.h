// The reducer's points: C3DExtPoint is a 3D point record followed by its
// error quadric, C3DExPointMethods its element methods ('3DEP', of the 3D
// point family) and CExtPointList the point list holding such records.
#pragma once

#include "3DModule/3DPoint.h"
#include "3DModule/3DPointList.h"
#include "Trelmor/Trelmor/SymMatrix.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API C3DExtPoint : public C3DTPoint<float> {
public:
    // Flags 0; the quadric stays undefined until the reducer computes it.
    C3DExtPoint() = default;
    C3DExtPoint(float px, float py, float pz) : C3DTPoint<float>(px, py, pz) {}
    C3DExtPoint(C3DExtPoint const&) = default;
    C3DExtPoint& operator=(C3DExtPoint const&) = default;
    // The other record must itself be a C3DExtPoint: flags, coordinates and quadric.
    CPt& operator=(CPt const& other) override { return *this = pointdetail::SameType(other, *this); }
    using C3DTPoint<float>::operator=;

    CSymMatrix m_quadric;
};

class KELVANE_API C3DExPointMethods : public CPointMethodsOf<C3DExtPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DExPointMethods)
public:
    unsigned int GetType() const override;
    // Plain 3D point records belong to the family, so lists of either kind copy into each other.
    bool IsKindOf(const CElementMethods* other) const override;
    // Flags and coordinates of any 3D point record; never the quadric.
    void CopyElement(void* destination, const void* source) override;
    void CopyElement(void* destination, const CElementMethods* destinationMethods, const void* source,
                     const CElementMethods* sourceMethods) override;
};

class KELVANE_API CExtPointList : public C3DPointList {
    KELVANE_DECLARE_RUNTIME_CREATE(CExtPointList)
public:
    explicit CExtPointList(CPointList* model = nullptr);
    KELVANE_POINTLIST_ASSIGN(CExtPointList)

    C3DExtPoint& Ext(int index) { return *reinterpret_cast<C3DExtPoint*>(GetElement(index)); }
    C3DExtPoint const& Ext(int index) const { return *reinterpret_cast<C3DExtPoint const*>(GetElement(index)); }
    // Starts loading a whole record: with its quadric it spans two or three cache lines.
    void Prefetch(int index) const {
        char const* record = reinterpret_cast<char const*>(GetElement(index));
        __builtin_prefetch(record);
        __builtin_prefetch(record + 64);
        __builtin_prefetch(record + sizeof(C3DExtPoint) - 1);
    }
};

}  // namespace kelvane
