// A reduction object made from a plain polygon object, for tests and seeds.
#pragma once

#include "3DModule/3DGeomObject.h"
#include "Trelmor/Trelmor/3DExtObject.h"

namespace kelvane {
namespace mesh_testing {

// Takes the plain object's lists and channels and releases the plain object.
inline C3DExtObject* MakeExtObject(C3DObject* plain) {
    plain->GetPointList()->AddRef();
    plain->GetFaceList()->AddRef();
    plain->GetChannels()->AddRef();
    auto* ext = new C3DExtObject(plain->GetPointList(), plain->GetFaceList(), plain->GetChannels());
    DeleteMe(plain);
    return ext;
}

}  // namespace mesh_testing
}  // namespace kelvane
