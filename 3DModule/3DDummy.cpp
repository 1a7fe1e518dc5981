// Dummy objects.
#include "3DModule/3DDummy.h"

namespace kelvane {

C3DDummy::C3DDummy() { m_kind = kObjectDummy; }

void C3DDummy::SetType(DummyType type) { m_customData.SetUInt(kDummyTypeKey, type); }

DummyType C3DDummy::GetType() const {
    unsigned int type = kDummyVoid;
    m_customData.GetUInt(kDummyTypeKey, type, kDummyVoid);
    return DummyType(type);
}

unsigned int C3DDummy::GetChecksum(unsigned int flags) const {
    return C3DBaseObject::GetChecksum(flags) + GetType();
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DDummy, C3DBaseObject, 1)

}  // namespace kelvane
