// Scene concatenation: C3DScene::Concatenate merges the geometry of a part of
// the tree into one new polymesh node, ConcatenateByMaterials makes one such
// node per front/back material pair. The caller's C3DConcatenateFilter picks
// nodes and faces and hears about each step; the per-object merge itself is
// C3DGeomObject::Concatenate. Placement flags decide where the result goes
// and which source nodes are deleted.
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/Concatenate.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource text naming a material a table lacks.
constexpr unsigned int kUnknownMaterialText = 369;

C3DObject* newEmptyPolymesh() {
    return new C3DObject(C3DPointList::Create(nullptr), C3DFaceList::Create(nullptr), nullptr);
}

bool isEmptyResult(C3DGeomObject const* object) {
    return !object || object->GetPointNbr() == 0 || object->GetFaceNbr() == 0;
}

// "<name>" of the material, or the unknown-material text and the pair's index.
CXTString<char> materialNameOrIndex(CMaterials const& materials, unsigned int id, int index) {
    if (C3DMaterial const* const material = materials.FindByID(id))
        return material->GetName();
    CXTString<char> name = LoadResourceString(kUnknownMaterialText);
    name += FormatString(" %d", index);
    return name;
}

}  // namespace

void C3DScene::IntoParentSpace(C3DSceneNode const* parent, C3DSceneNode* node) const {
    C3DSceneNode const* const space = parent ? parent : GetRoot();
    C4x4TMatrix<float> global, inverse;
    space->GetNodeTM(0, global, true);
    if (global.IsIdentity() || !global.Inverse(inverse))
        return;
    if (C3DBaseObject* const object = node->GetBaseObject())
        object->MatrixTransform(inverse);
}

C3DSceneNode* C3DScene::Concatenate(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter) {
    C3DSceneNode* const top = start ? start : GetRoot();

    C3DSceneNode* const result = filter ? filter->OnConcatenateBegin() : new C3DSceneNode(nullptr);
    if (!result->GetGeomObject())
        result->SetObject(newEmptyPolymesh(), true);
    C3DGeomObject* target = result->GetGeomObject();
    auto dropResult = [this, result]() {
        if (result->GetScene() == this)
            RemoveNode(result, true);
        else
            delete result;
    };
    if (!target->GetPointList() || !target->GetFaceList()) {
        dropResult();
        return nullptr;
    }

    // A result node that already holds geometry keeps it: the merge appends.
    C3DSceneNodeArray taken;
    if (!isEmptyResult(target))
        taken.Add(result);
    int sources = 0;
    bool faceModeTwo = false;
    bool ownAngleFound = false;
    float smoothAngle = 0.0f;
    unsigned int const walk = kWalkInsideStart | kWalkNodesWithoutObject | (flags & kConcatenateWithStart ? kWalkFromStart : 0u);
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, walk, top, nullptr);
    cursor.SetFilter(filter);
    while (C3DSceneNode* const node = GetNextNode(cursor)) {
        if (node == result || node->IsFlagSet(kNodeHidden))
            continue;
        if (filter)
            filter->OnConcatenate(result, node);
        C3DBaseObject* const object = node->GetBaseObject();
        if (!object)
            continue;
        if (filter)
            filter->OnConcatenate(target, object);
        if (!object->IsGeomObject() || object->IsFlagSet(kObjectEmpty))
            continue;
        C3DGeomObject* const geometry = static_cast<C3DGeomObject*>(object);
        taken.Add(node);
        ++sources;
        faceModeTwo = faceModeTwo || geometry->GetFaceMode() == C3DGeomObject::kFaceModeSameBothSides;
        if (!ownAngleFound) {
            bool fromScene = true;
            smoothAngle = geometry->GetSmoothAngle(&fromScene);
            ownAngleFound = !fromScene;
        }
    }

    // A lone source is shared rather than copied, but only when it sits
    // where the result will: its own transform is not carried over.
    C3DSceneNode* const lone = sources == 1 ? taken[taken.GetSize() - 1] : nullptr;
    C4x4TMatrix<float> loneGlobal;
    if (lone)
        lone->GetNodeTM(m_currentTime, loneGlobal, true);
    if (!filter && lone && taken.GetSize() == 1 && (flags & (kConcatenatePlacement | kConcatenateSortFaces)) &&
        loneGlobal.IsIdentity()) {
        result->SetObject(lone->GetBaseObject()->Copy(kCopyInstance, nullptr), true);
        target = result->GetGeomObject();
    } else {
        if (sources > 0) {
            if (faceModeTwo)
                target->SetFaceMode(C3DGeomObject::kFaceModeSameBothSides);
            if (ownAngleFound)
                target->SetSmoothAngle(smoothAngle);
            target->Concatenate(this, taken, filter);
        }
        if (isEmptyResult(target)) {
            if (filter)
                filter->OnConcatenateEnd(result, false);
            dropResult();
            return nullptr;
        }
    }

    if (flags & kConcatenateSortFaces)
        target->SortFaces(kSortByMaterialToo);
    if (filter)
        filter->OnConcatenateEnd(result, true);

    // A result node the filter took from this scene moves with the placement.
    if ((flags & kConcatenatePlacement) && result->GetScene() == this)
        RemoveNode(result, false);
    if (flags & kConcatenateUnderRoot) {
        RemoveNode(top, true);
        AddNode(nullptr, result, false);
    } else if (flags & kConcatenateUnderStart) {
        while (C3DSceneNode* const child = GetChildNode(top))
            RemoveNode(child, true);
        IntoParentSpace(top, result);
        AddNode(top, result, false);
    } else if (flags & kConcatenateReplaceStart) {
        C3DSceneNode* const parent = IsSceneRoot(top) ? nullptr : GetParent(top);
        RemoveNode(top, true);
        IntoParentSpace(parent, result);
        AddNode(parent, result, false);
    }
    return result;
}

int C3DScene::ConcatenateByMaterials(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter,
                                     C3DSceneNodeArray* nodes) {
    C3DSceneNodeArray local;
    C3DSceneNodeArray& made = nodes ? *nodes : local;
    made.RemoveAll();
    C3DConcatenateFilter defaultFilter;
    C3DConcatenateFilter* const used = filter ? filter : &defaultFilter;

    CFBMaterialHashMap pairs;
    GetFBMaterials(start, pairs, false);
    int index = 0;
    for (unsigned int pos = pairs.GetFirstPos(); pos != kHashNoPosition; ++index) {
        FBMaterialID pair;
        unsigned int faces = 0;
        pairs.GetNext(pos, pair, faces);
        used->SetFBMaterial(pair, true);
        C3DSceneNode* const node = Concatenate(start, flags & ~(kConcatenatePlacement | kConcatenateSortFaces), used);
        if (!node)
            continue;
        if (node->GetName().IsEmpty()) {
            CXTString<char> name = materialNameOrIndex(m_materials, pair.front, index);
            if (pair.back != pair.front && pair.back != CFBMaterialHashMap::kNoMaterial) {
                name += "-";
                name += materialNameOrIndex(m_materials, pair.back, index);
            }
            node->SetName(name);
        }
        made.Add(node);
    }
    if (made.GetSize() == 0 || !(flags & kConcatenatePlacement))
        return made.GetSize();

    C3DSceneNode* parent = nullptr;
    if (flags & kConcatenateUnderRoot) {
        RemoveNode(start, true);
    } else if (flags & kConcatenateUnderStart) {
        parent = start;
        while (C3DSceneNode* const child = GetChildNode(start))
            RemoveNode(child, true);
    } else {
        parent = start && !IsSceneRoot(start) ? GetParent(start) : nullptr;
        if (IsSceneRoot(parent))
            parent = nullptr;
        RemoveNode(start, true);
    }
    for (int i = 0; i < made.GetSize(); ++i) {
        if (parent)
            IntoParentSpace(parent, made[i]);
        AddNode(parent, made[i], false);
    }
    return made.GetSize();
}

int C3DScene::GetFBMaterials(C3DSceneNode* start, CFBMaterialHashMap& map, bool clear) const {
    if (clear) {
        map.Clear();
        map.InitHashTable(GetMaterialNumber());
    }
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, kWalkFromStart | kWalkInsideStart, start, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor)) {
        CFBMaterialHashMap const* const pairs = object->GetFBMaterialsHashMap();
        if (!pairs)
            continue;
        for (unsigned int pos = pairs->GetFirstPos(); pos != kHashNoPosition;) {
            FBMaterialID pair;
            unsigned int faces = 0;
            pairs->GetNext(pos, pair, faces);
            map.AddCount(pair, 1);
        }
    }
    return static_cast<int>(map.GetCount());
}

}  // namespace kelvane
