// Key curves: creation by curve class, copies and the curve records.
#include "3DModule/3DKeyCurve.h"

#include "ToolsModule/XArchive.h"

namespace kelvane {

void C3DKeyCurve::Serialize(CXArchive& archive) {
    if (archive.IsStoring())
        archive << m_classID;
    else
        archive >> m_classID;
}

bool C3DKeyCurve::operator==(C3DKeyCurve const& other) const { return m_classID == other.m_classID; }

bool C3DKeyCurve::operator=(C3DKeyCurve const& other) { return m_classID == other.m_classID; }

C3DKeyCurve* C3DKeyCurve::CreateCurve(uint32_t curveClass) {
    return curveClass == kKeyCurveTCB ? new C3DTCBCurve : nullptr;
}

C3DKeyCurve* C3DKeyCurve::Copy() const {
    if (m_classID != kKeyCurveTCB)
        return nullptr;
    C3DTCBCurve* copy = new C3DTCBCurve;
    *copy = *this;
    return copy;
}

void C3DTCBCurve::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << tension << continuity << bias << easeTo << easeFrom;
    } else {
        archive >> tension >> continuity >> bias >> easeTo >> easeFrom;
    }
}

bool C3DTCBCurve::operator=(C3DKeyCurve const& other) {
    // A plain curve can read the class 'TCB ' from an archive without holding
    // the values: it is not taken for a TCB curve.
    C3DTCBCurve const* source = dynamic_cast<C3DTCBCurve const*>(&other);
    if (other.GetClassID() != m_classID || !source)
        return false;
    tension = source->tension;
    continuity = source->continuity;
    bias = source->bias;
    easeTo = source->easeTo;
    easeFrom = source->easeFrom;
    return true;
}

}  // namespace kelvane
