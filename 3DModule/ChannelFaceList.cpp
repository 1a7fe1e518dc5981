// Face lists of the per-corner channels.
#include "3DModule/ChannelFaceList.h"

namespace kelvane {

// The list keeps no pointer to the new face, so it passes to the caller; corners that hold only a
// value index need no more than a plain CFace.
CFace* CUVWFaceList::CreateFace() const { return new CFace; }
CFace* CVCFaceList::CreateFace() const { return new CFace; }
CFace* CNormalFaceList::CreateFace() const { return new CFace; }
// Weight lists alone make their own face class, returned through the base pointer.
CFace* CWeightFaceList::CreateFace() const { return new CWeightFace; }

KELVANE_IMPLEMENT_RUNTIME_CREATE(CUVWFaceList, CFaceList, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CVCFaceList, CFaceList, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CNormalFaceList, CFaceList, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CWeightFaceList, CFaceList, 1)

}  // namespace kelvane
