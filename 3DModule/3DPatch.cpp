// Patch objects.
#include "3DModule/3DPatch.h"

namespace kelvane {

C3DPatch::C3DPatch() { m_kind = kObjectPatch; }

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DPatch, C3DGeomObject, 1)

}  // namespace kelvane
