// Group objects.
#include "3DModule/3DGroup.h"

namespace kelvane {

C3DGroup::C3DGroup() { m_kind = kObjectGroup; }

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DGroup, C3DBaseObject, 1)

}  // namespace kelvane
