// The reducer's point records and their list.
#include "Trelmor/Trelmor/3DExtPoint.h"

#include "ToolsModule/FourCC.h"

namespace kelvane {

namespace {

// Both record kinds start with the 3D point, so the common part is copied as one.
void copyPointPart(void* destination, const void* source) {
    // The void pointers become CPt first, so the downcast to the 3D point applies whatever base
    // offset the class layout has.
    C3DTPoint<float>& to = *static_cast<C3DTPoint<float>*>(static_cast<CPt*>(destination));
    C3DTPoint<float> const& from = *static_cast<C3DTPoint<float> const*>(static_cast<CPt const*>(source));
    // Copied field by field because the records have virtual functions: a raw byte copy would also
    // overwrite the destination's vtable pointer.
    to.m_flags = from.m_flags;
    to.x = from.x;
    to.y = from.y;
    to.z = from.z;
}

}  // namespace

unsigned int C3DExPointMethods::GetType() const { return xFourCC("3DEP"); }

bool C3DExPointMethods::IsKindOf(const CElementMethods* other) const {
    // A null argument skips this test and is left to the base class.
    if (other && other->GetType() == xFourCC("3DPT"))
        return true;
    return CPointMethodsOf<C3DExtPoint>::IsKindOf(other);
}

void C3DExPointMethods::CopyElement(void* destination, const void* source) { copyPointPart(destination, source); }

// Both method arguments can be ignored, since the copied part lies at the same place in either
// record kind.
void C3DExPointMethods::CopyElement(void* destination, const CElementMethods* destinationMethods,
                                    const void* source, const CElementMethods* sourceMethods) {
    (void)destinationMethods;
    (void)sourceMethods;
    copyPointPart(destination, source);
}

// Ext() casts elements to C3DExtPoint unchecked, so the list must be built with that record's
// methods.
CExtPointList::CExtPointList(CPointList* model) : C3DPointList(new C3DExPointMethods, model) {}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DExPointMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CExtPointList, C3DPointList, 1)

}  // namespace kelvane
