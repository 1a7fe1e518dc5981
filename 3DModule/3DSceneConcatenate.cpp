// Scene concatenation: C3DScene::Concatenate merges the geometry of a part of
// the tree into one new polymesh node, ConcatenateByMaterials makes one such
// node per front/back material pair. The caller's C3DConcatenateFilter picks
// nodes and faces and hears about each step; the per-object merge itself is
// C3DGeomObject::Concatenate. Placement flags decide where the result goes
// and which source nodes are deleted.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/Concatenate.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource text naming a material a table lacks.
constexpr unsigned int kUnknownMaterialText = 369;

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

// The walk of Concatenate over the start's subtree.
unsigned int concatenationWalk(unsigned int flags) {
    return kWalkInsideStart | kWalkNodesWithoutObject | (flags & kConcatenateWithStart ? kWalkFromStart : 0u);
}

// Calls visit with every front/back material pair the object's faces use.
template <class VISIT>
void forEachFBMaterial(C3DGeomObject& object, VISIT&& visit) {
    CFBMaterialHashMap const* const pairs = object.GetFBMaterialsHashMap();
    if (!pairs)
        return;
    for (unsigned int pos = pairs->GetFirstPos(); pos != kHashNoPosition;) {
        FBMaterialID pair;
        unsigned int faces = 0;
        pairs->GetNext(pos, pair, faces);
        visit(pair);
    }
}

// Nodes given to Concatenate in place of a walk, each with the faces of its
// mesh that take part when they are known (null: the filter picks them).
struct Candidates {
    std::vector<C3DSceneNode*> nodes;
    std::vector<std::vector<unsigned int> const*> faces;
};

// The nodes and faces Concatenate would take with the plain filter set to
// each pair, in walk order: the nodes not hidden whose faces use the pair,
// and those faces. One walk and one pass over each mesh for all pairs, where
// a walk per pair made the whole quadratic in the number of nodes and
// materials, and a pass per pair in the number of faces and materials.
struct PairCandidates {
    std::unordered_map<uint64_t, Candidates> byPair;
    std::unordered_map<C3DGeomObject const*, FacesByFBMaterial> facesByObject;
};

void findPairCandidates(C3DScene const& scene, C3DSceneNode* top, unsigned int flags, PairCandidates& found) {
    static std::vector<unsigned int> const noFaces;
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, concatenationWalk(flags), top, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor)) {
        C3DGeomObject* const object = node->GetGeomObject();
        if (node->IsFlagSet(kNodeHidden) || !object || !object->GetFaceList())
            continue;
        // A mesh of one pair is left to the filter, which takes its faces as
        // cheaply as a list of them would.
        CFBMaterialHashMap const* const pairs = object->GetFBMaterialsHashMap();
        FacesByFBMaterial* groups = nullptr;
        if (pairs && pairs->GetCount() > 1) {
            auto const grouped = found.facesByObject.emplace(object, FacesByFBMaterial());
            groups = &grouped.first->second;
            if (grouped.second)
                GroupFacesByFBMaterial(*object, *groups);
        }
        forEachFBMaterial(*object, [&](FBMaterialID const& pair) {
            Candidates& candidates = found.byPair[FBMaterialKey(pair)];
            candidates.nodes.push_back(node);
            if (!groups) {
                candidates.faces.push_back(nullptr);
                return;
            }
            auto const faces = groups->find(FBMaterialKey(pair));
            candidates.faces.push_back(faces != groups->end() ? &faces->second : &noFaces);
        });
    }
}

// The inverse of the parent's global transform at time 0 (the root's for
// no parent), when that space moves and can be left.
bool inverseOfSpace(C3DScene const& scene, C3DSceneNode const* parent, C4x4TMatrix<float>& inverse) {
    C3DSceneNode const* const space = parent ? parent : scene.GetRoot();
    C4x4TMatrix<float> global;
    space->GetNodeTM(0, global, true);
    return !global.IsIdentity() && global.Inverse(inverse);
}

// Whether the node's object, shared, stays shared once the placement has
// deleted the start's subtree (the start itself only when `startGoes`, and
// never the scene's root): each deleted node holding it gives up one
// instance.
bool heldOutside(C3DScene const& scene, C3DSceneNode const& node, C3DSceneNode* top, bool startGoes) {
    C3DBaseObject const* const object = node.GetBaseObject();
    if (!object || !object->IsInstanciated())
        return false;
    int instances = object->GetInstanceCount();
    CTree const& tree = scene;
    if (startGoes && !scene.IsSceneRoot(top) && top->GetBaseObject() == object)
        --instances;
    for (CTreeNode* at = tree.GetNextNode(top, top); at; at = tree.GetNextNode(at, top))
        if (static_cast<C3DSceneNode*>(at)->GetBaseObject() == object)
            --instances;
    return instances > 1;
}

// Concatenate, over the given nodes of the start's subtree (in walk order,
// each one the filter takes) instead of a walk of the subtree when they are
// given.
C3DSceneNode* concatenateInto(C3DScene& scene, C3DSceneNode* result, C3DSceneNode* start, unsigned int flags,
                              C3DConcatenateFilter* filter, Candidates const* candidates) {
    C3DSceneNode* const top = start ? start : scene.GetRoot();
    if (!result->GetGeomObject())
        result->SetObject(NewEmptyPolymesh(), true);
    C3DGeomObject* target = result->GetGeomObject();
    auto dropResult = [&scene, result]() {
        if (result->GetScene() == &scene)
            scene.RemoveNode(result, true);
        else
            delete result;
    };
    if (!target->GetPointList() || !target->GetFaceList()) {
        dropResult();
        return nullptr;
    }

    // A result node that already holds geometry keeps it: the merge appends.
    C3DSceneNodeArray taken;
    std::vector<std::vector<unsigned int> const*> takenFaces;
    if (!isEmptyResult(target)) {
        taken.Add(result);
        takenFaces.push_back(nullptr);
    }
    int sources = 0;
    bool faceModeTwo = false;
    bool ownAngleFound = false;
    float smoothAngle = 0.0f;
    C3DNodePos cursor;
    if (!candidates) {
        cursor = scene.GetFirstNode(0xFFFFFFFF, concatenationWalk(flags), top, nullptr);
        cursor.SetFilter(filter);
    }
    // Given nodes are offered to the filter as walked ones are, once the
    // filter has made the result node.
    size_t next = 0;
    std::vector<unsigned int> const* faces = nullptr;
    auto const nextCandidate = [&]() -> C3DSceneNode* {
        while (next < candidates->nodes.size()) {
            faces = next < candidates->faces.size() ? candidates->faces[next] : nullptr;
            C3DSceneNode* const node = candidates->nodes[next++];
            if (node && (!filter || filter->ProcessNode(node)))
                return node;
        }
        return nullptr;
    };
    while (C3DSceneNode* const node = candidates ? nextCandidate() : scene.GetNextNode(cursor)) {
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
        takenFaces.push_back(faces);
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
        lone->GetNodeTM(scene.GetCurrentTime(), loneGlobal, true);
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
            target->Concatenate(&scene, taken, filter, takenFaces);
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

    if (!(flags & kConcatenatePlacement))
        return result;
    // A result node the filter took from this scene moves with the placement.
    if (result->GetScene() == &scene)
        scene.RemoveNode(result, false);
    // Under the root, under the start (its children go), or in the start's
    // place (it goes): the first bit set wins.
    bool const startGoes = (flags & kConcatenateUnderRoot) || !(flags & kConcatenateUnderStart);
    C3DSceneNode* parent = nullptr;
    if (!startGoes)
        parent = top;
    else if (!(flags & kConcatenateUnderRoot) && !scene.IsSceneRoot(top))
        parent = C3DScene::GetParent(top);
    // The copy the result needs of a lone object that nodes staying behind
    // still hold is made while the sources are in place: refused, it leaves
    // them there. It is the copy the move would make once they are gone.
    C4x4TMatrix<float> inverse;
    if (inverseOfSpace(scene, parent, inverse) && heldOutside(scene, *result, top, startGoes))
        result->DeleteObjectInstanciation();
    if (startGoes) {
        scene.RemoveNode(top, true);
    } else {
        while (C3DSceneNode* const child = scene.GetChildNode(top))
            scene.RemoveNode(child, true);
    }
    // Merged geometry is in world space, the root's own transform included:
    // below a moved root it would take that transform twice. An object the
    // sources alone shared with the result is now the result's: it moves in
    // place, which asks no memory.
    scene.IntoParentSpace(parent, result);
    scene.AddNode(parent, result, false);
    return result;
}

C3DSceneNode* concatenateNodes(C3DScene& scene, C3DSceneNode* start, unsigned int flags,
                               C3DConcatenateFilter* filter, Candidates const* candidates) {
    C3DSceneNode* const result = filter ? filter->OnConcatenateBegin() : new C3DSceneNode(nullptr);
    try {
        return concatenateInto(scene, result, start, flags, filter, candidates);
    } catch (...) {
        // Refused part-way: a result the scene does not hold is no one's.
        if (result->GetScene() != &scene)
            delete result;
        throw;
    }
}

}  // namespace

void C3DScene::IntoParentSpace(C3DSceneNode const* parent, C3DSceneNode* node) const {
    C4x4TMatrix<float> inverse;
    if (!inverseOfSpace(*this, parent, inverse))
        return;
    // A lone source's object is shared, not merged: when nodes outside the
    // concatenation still hold it, the result moves its own copy.
    node->DeleteObjectInstanciation();
    if (C3DBaseObject* const object = node->GetBaseObject())
        object->MatrixTransform(inverse);
}

C3DSceneNode* C3DScene::Concatenate(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter) {
    return concatenateNodes(*this, start, flags, filter, nullptr);
}

C3DSceneNode* C3DScene::ConcatenateNodes(C3DSceneNodeArray const& candidates, C3DConcatenateFilter* filter) {
    Candidates nodes;
    nodes.nodes.assign(candidates.GetData(), candidates.GetData() + candidates.GetSize());
    return concatenateNodes(*this, nullptr, 0, filter, &nodes);
}

int C3DScene::ConcatenateByMaterials(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter,
                                     C3DSceneNodeArray* nodes) {
    C3DSceneNodeArray local;
    C3DSceneNodeArray& made = nodes ? *nodes : local;
    made.RemoveAll();
    // Refused part-way: the nodes made so far and not yet placed are no
    // one's, and the caller gets none.
    try {
        C3DConcatenateFilter defaultFilter;
        C3DConcatenateFilter* const used = filter ? filter : &defaultFilter;

        CFBMaterialHashMap pairs;
        GetFBMaterials(start, pairs, false);
        unsigned int const pairFlags = flags & ~(kConcatenatePlacement | kConcatenateSortFaces);
        // The plain filter takes a node exactly when its faces use the pair, so
        // the nodes and faces of every pair are found in one walk; a caller's
        // filter may decide otherwise and is asked node by node and face by face.
        PairCandidates byPair;
        if (!filter)
            findPairCandidates(*this, start ? start : GetRoot(), pairFlags, byPair);
        Candidates const none;
        int index = 0;
        for (unsigned int pos = pairs.GetFirstPos(); pos != kHashNoPosition; ++index) {
            FBMaterialID pair;
            unsigned int faces = 0;
            pairs.GetNext(pos, pair, faces);
            used->SetFBMaterial(pair, true);
            Candidates const* candidates = nullptr;
            if (!filter) {
                auto const found = byPair.byPair.find(FBMaterialKey(pair));
                candidates = found != byPair.byPair.end() ? &found->second : &none;
            }
            C3DSceneNode* const node = concatenateNodes(*this, start, pairFlags, used, candidates);
            if (!node)
                continue;
            // Ours until the list holds it: its name may be refused memory.
            PartHolder<C3DSceneNode> held(node->GetScene() == this ? nullptr : node);
            if (node->GetName().IsEmpty()) {
                CXTString<char> name = materialNameOrIndex(m_materials, pair.front, index);
                if (pair.back != pair.front && pair.back != CFBMaterialHashMap::kNoMaterial) {
                    name += "-";
                    name += materialNameOrIndex(m_materials, pair.back, index);
                }
                node->SetName(name);
            }
            made.Add(node);
            held.release();
        }
        if (made.GetSize() == 0 || !(flags & kConcatenatePlacement)) {
            int const count = made.GetSize();
            // Unplaced nodes go to the caller through the array; with none
            // given and no filter of the caller's that could have kept them,
            // they would be no one's: only their count is asked for.
            if (!nodes && !filter)
                for (int i = 0; i < count; ++i)
                    if (made[i]->GetScene() != this)
                        made[i]->DeleteNode();
            return count;
        }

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
        // Below the root too: the nodes hold world space, the root's transform
        // included.
        for (int i = 0; i < made.GetSize(); ++i) {
            IntoParentSpace(parent, made[i]);
            AddNode(parent, made[i], false);
        }
        return made.GetSize();
    } catch (...) {
        for (int i = 0; i < made.GetSize(); ++i)
            if (made[i]->GetScene() != this)
                made[i]->DeleteNode();
        made.RemoveAll();
        throw;
    }
}

int C3DScene::GetFBMaterials(C3DSceneNode* start, CFBMaterialHashMap& map, bool clear) const {
    if (clear) {
        map.Clear();
        map.InitHashTable(GetMaterialNumber());
    }
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, kWalkFromStart | kWalkInsideStart, start, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor))
        forEachFBMaterial(*object, [&map](FBMaterialID const& pair) { map.AddCount(pair, 1); });
    return static_cast<int>(map.GetCount());
}

}  // namespace kelvane
