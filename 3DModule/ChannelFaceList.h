// Face lists of the per-corner channels: one per channel kind, each with as
// many faces as the geometry's face list. Face i parallels geometry face i,
// and corner j holds the index of the channel value (UVW coordinate, colour,
// normal, weight) used at corner j of the geometry face. Their archive form is
// that of CFaceList.
#pragma once

#include "3DModule/Face.h"
#include "3DModule/FaceList.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class KELVANE_API CUVWFaceList : public CFaceList {
    KELVANE_DECLARE_RUNTIME_CREATE(CUVWFaceList)
public:
    explicit CUVWFaceList(CUVWFaceList* model = nullptr) : CFaceList(model) {}
    CFace* CreateFace() const override;
    using CFaceList::operator=;
};

class KELVANE_API CVCFaceList : public CFaceList {
    KELVANE_DECLARE_RUNTIME_CREATE(CVCFaceList)
public:
    explicit CVCFaceList(CVCFaceList* model = nullptr) : CFaceList(model) {}
    CFace* CreateFace() const override;
    using CFaceList::operator=;
};

class KELVANE_API CNormalFaceList : public CFaceList {
    KELVANE_DECLARE_RUNTIME_CREATE(CNormalFaceList)
public:
    explicit CNormalFaceList(CNormalFaceList* model = nullptr) : CFaceList(model) {}
    CFace* CreateFace() const override;
    using CFaceList::operator=;
};

class KELVANE_API CWeightFaceList : public CFaceList {
    KELVANE_DECLARE_RUNTIME_CREATE(CWeightFaceList)
public:
    explicit CWeightFaceList(CWeightFaceList* model = nullptr) : CFaceList(model) {}
    // A CWeightFace.
    CFace* CreateFace() const override;
    using CFaceList::operator=;
};

}  // namespace kelvane
