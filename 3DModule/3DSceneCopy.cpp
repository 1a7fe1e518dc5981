// Scene copies, merges and conversions: whole or partial copies of a scene
// through an object creator (which keeps shared objects shared when copying
// into another scene), adding and merging scenes, and converting objects
// with a creator.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

namespace {

// Kind bits of the scene copy flags: a node whose object is of that kind is
// left out.
struct KindExclusion {
    unsigned int flag;
    unsigned int kind;
};
constexpr KindExclusion kKindExclusions[] = {
    {kSceneCopySkipMeshes, kObjectPolygon},
    {kSceneCopySkipPatches, kObjectPatch},
    {kSceneCopySkipCurves, kObjectCurve},
    {kSceneCopySkipGroups, kObjectGroup},
};

bool LeftOut(C3DSceneNode const* node, C3DBaseObject const* object, unsigned int flags) {
    if ((flags & kSceneCopySkipHidden) && node->IsFlagSet(kNodeHidden))
        return true;
    if (!object)
        return false;
    for (KindExclusion const& row : kKindExclusions)
        if ((flags & row.flag) && object->GetKindOf() == row.kind)
            return true;
    return false;
}

// Objects a scene holds and the IDs they hold, taken before other objects
// come in (Merge). Files read in one process number their objects
// alike, and an ID held by two objects of one scene makes copies, walks and
// the scene archive take one object for the other (a cube merged beside a
// sphere of the same ID came back as the sphere): an object that comes in
// with an ID the scene already holds takes a new one.
class ObjectIDsInUse {
public:
    explicit ObjectIDsInUse(C3DScene const& scene) { Take(scene, false); }
    // Every object of the scene not met before keeps its ID when it is free,
    // else takes a new one; a shared object is met once. Returns those
    // objects, in walk order.
    std::vector<C3DBaseObject*> GiveNewObjectsFreeIDs(C3DScene const& scene) { return Take(scene, true); }

private:
    std::vector<C3DBaseObject*> Take(C3DScene const& scene, bool renumber) {
        std::vector<C3DBaseObject*> met;
        C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (scene.GetNextNode(object, cursor)) {
            if (!m_objects.insert(object).second)
                continue;
            met.push_back(object);
            if (renumber && m_ids.count(object->GetObjectID()))
                object->TakeNewObjectID();
            m_ids.insert(object->GetObjectID());
        }
        return met;
    }

    std::unordered_set<C3DBaseObject const*> m_objects;
    std::unordered_set<unsigned int> m_ids;
};

// What a copy into another scene has brought in so far, taken back when
// the copy is refused part way: the materials come in at its end, so its
// first nodes' faces would name materials the target lacks or holds under
// another content. Each copy goes in first under its parent, and that
// parent is another copy, the target parent or the target's root (where an
// unselected node's children go): the copies are the nodes ahead of those
// held before under the target parent and under the root. The materials are
// those of the other scene's IDs the target lacked and those made for IDs
// that clash. All it needs is taken before the first node is copied:
// putting back asks no memory.
class CopyTakeBack {
public:
    CopyTakeBack(C3DScene& target, C3DSceneNode* parent, CMaterials const& theirs)
        : m_target(target),
          m_parent(parent ? parent : target.GetRoot()),
          m_firstHeld(CTree::GetChild(m_parent)),
          m_firstHeldUnderRoot(CTree::GetChild(target.GetRoot())) {
        m_lacked.reserve(theirs.GetCount());
        for (unsigned int pos = theirs.GetFirstMaterial(); pos != kHashNoPosition;) {
            unsigned int const id = theirs.GetNextMaterial(pos)->GetMaterialID();
            if (!target.GetMaterials().Holds(id))
                m_lacked.push_back(id);
        }
        // At most one per material of the other scene.
        m_made.reserve(theirs.GetCount());
    }
    // The materials made for IDs that clash.
    std::vector<unsigned int>& Made() { return m_made; }
    void PutBack() {
        removeAhead(m_parent, m_firstHeld);
        removeAhead(m_target.GetRoot(), m_firstHeldUnderRoot);
        for (unsigned int const id : m_made)
            m_target.GetMaterials().RemoveMaterial(id);
        for (unsigned int const id : m_lacked)
            m_target.GetMaterials().RemoveMaterial(id);
    }
    CopyTakeBack(CopyTakeBack const&) = delete;
    CopyTakeBack& operator=(CopyTakeBack const&) = delete;

private:
    void removeAhead(C3DSceneNode* parent, CTreeNode* firstHeld) {
        for (CTreeNode* copy = CTree::GetChild(parent); copy && copy != firstHeld; copy = CTree::GetChild(parent))
            m_target.RemoveNode(static_cast<C3DSceneNode*>(copy), true);
    }

    C3DScene& m_target;
    C3DSceneNode* const m_parent;
    CTreeNode* const m_firstHeld;
    CTreeNode* const m_firstHeldUnderRoot;
    std::vector<unsigned int> m_lacked;
    std::vector<unsigned int> m_made;
};

// One copy of nodes from a scene into a target (CopyChilds, CopyNode) with
// one creator: the object made so far under each ID. A node sharing an
// object copied before takes that object; finding it by a walk over the
// target made copies quadratic in the number of shared objects (8,000
// meshes placed 5 times each: 16 s). Any other CopySingleNode, or an ID
// this copy did not make, still looks in the target.
//
// The objects a copy into another scene makes are kept for the material
// pass at its end.
struct CopyInProgress {
    C3DScene const* source;
    C3DScene const* target;
    C3DObjectCreator const* creator;
    std::unordered_map<unsigned int, C3DBaseObject*> madeByID;
    CopyInProgress* outer;
    std::vector<C3DBaseObject*> made;
};
thread_local CopyInProgress* t_copyInProgress = nullptr;

class CopyScope {
public:
    CopyScope(C3DScene const* source, C3DScene* target, C3DSceneNode* targetParent, C3DObjectCreator const* creator)
        : m_copy{source, target, creator, {}, t_copyInProgress, {}},
          m_targetHeldMaterials(target && target->GetMaterialNumber() != 0) {
        if (target && target != source)
            m_takeBack.emplace(*target, targetParent, source->GetMaterials());
        t_copyInProgress = &m_copy;
    }
    CopyInProgress& InProgress() { return m_copy; }
    // Runs the copy; into another scene, one refused part way brings in
    // nothing.
    template <class COPY>
    void AllOrNothing(COPY const& copy) {
        try {
            copy();
        } catch (...) {
            if (m_takeBack)
                m_takeBack->PutBack();
            throw;
        }
    }
    // The materials KeepOwnMaterials makes, for the take-back.
    std::vector<unsigned int>& MadeMaterials() { return m_takeBack->Made(); }
    // The objects made, when their materials may clash with the target's:
    // a target that held no material before gets only equal ones.
    std::vector<C3DBaseObject*> const& MadeBesideMaterials() const {
        static std::vector<C3DBaseObject*> const none;
        return m_targetHeldMaterials ? m_copy.made : none;
    }
    ~CopyScope() { t_copyInProgress = m_copy.outer; }
    CopyScope(CopyScope const&) = delete;
    CopyScope& operator=(CopyScope const&) = delete;

private:
    CopyInProgress m_copy;
    bool m_targetHeldMaterials;
    std::optional<CopyTakeBack> m_takeBack;
};

// The copy in progress that a CopySingleNode call belongs to, or null.
CopyInProgress* copyInProgress(C3DScene const* source, C3DScene const* target, C3DObjectCreator const* creator) {
    CopyInProgress* const copy = t_copyInProgress;
    return copy && copy->source == source && copy->target == target && copy->creator == creator ? copy : nullptr;
}

// The shape of a subtree, taken before any copy is linked: a copy placed
// inside the subtree it comes from must not be copied again. The nodes are
// listed in preorder, each with the index of its parent's entry (kTop for
// the subtree's top level) and the index just past its own subtree. The
// list and the copy over it use no recursion, so that a chain of any depth
// fits on the stack.
constexpr size_t kTop = ~size_t(0);

struct Branch {
    C3DSceneNode* node;
    size_t parent;
    size_t end;
};

std::vector<Branch> SubtreeOf(C3DSceneNode* parent) {
    std::vector<Branch> list;
    std::vector<size_t> open;  // entries whose children are being listed
    CTreeNode* next = CTree::GetChild(parent);
    while (next) {
        size_t const index = list.size();
        list.push_back(Branch{static_cast<C3DSceneNode*>(next), open.empty() ? kTop : open.back(), 0});
        if (CTreeNode* const child = CTree::GetChild(next)) {
            open.push_back(index);
            next = child;
            continue;
        }
        list[index].end = list.size();
        next = CTree::GetRight(next);
        while (!next && !open.empty()) {
            size_t const up = open.back();
            open.pop_back();
            list[up].end = list.size();
            next = CTree::GetRight(list[up].node);
        }
    }
    return list;
}

// CopyChilds over a subtree taken beforehand: each node is copied under the
// place its parent's copy gave its children, in preorder, as a copy of each
// child followed by the copy of its own children would go.
void CopyBranches(C3DScene const& source, C3DScene* target, C3DSceneNode* targetParent,
                  std::vector<Branch> const& branches, unsigned int flags, bool selectionOnly,
                  C3DObjectCreator* creator) {
    // Where the children of each entry go, and with which flags.
    struct Place {
        C3DSceneNode* parent;
        unsigned int flags;
    };
    std::vector<Place> childPlaces(branches.size(), Place{nullptr, 0});
    size_t i = 0;
    while (i < branches.size()) {
        Branch const& branch = branches[i];
        Place const place = branch.parent == kTop ? Place{targetParent, flags} : childPlaces[branch.parent];
        C3DSceneNode* copy = nullptr;
        if (!selectionOnly || branch.node->IsFlagSet(kNodeSelected))
            copy = source.CopySingleNode(target, place.parent, branch.node, place.flags | kSceneCopyRecursion,
                                         creator);
        if (branch.end == i + 1) {
            ++i;
            continue;
        }
        if (place.flags & kSceneCopyChildrenOnly) {
            i = branch.end;
            continue;
        }
        if (place.flags & kSceneCopyFlatten)
            childPlaces[i] = Place{place.parent, place.flags | kSceneCopyRecursion | kSceneCopySkipGroups};
        else if (copy || selectionOnly)
            // An unselected parent's children go under the target's root.
            childPlaces[i] = Place{copy, place.flags | kSceneCopyRecursion};
        else {
            i = branch.end;  // the subtree of a node left out goes with it
            continue;
        }
        ++i;
    }
}

// ReplaceMaterials replaces one ID after the other, so IDs that swap would
// end up merged; going through IDs no face uses moves every face once.
void RemapMaterialsOnce(C3DGeomObject* object, CMaterialCountMap const& map) {
    CMaterialCountMap used;
    if (object->GetMaterialsHashMap(used, true, true) == 0)
        return;
    unsigned int next = 0;
    auto raise = [&next](unsigned int id) {
        if (id != 0xFFFFFFFFu)
            next = std::max(next, id + 1);
    };
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0, count = 0;
        used.GetNext(pos, id, count);
        raise(id);
    }
    for (unsigned int pos = map.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int from = 0, to = 0;
        map.GetNext(pos, from, to);
        raise(to);
    }
    CMaterialCountMap toTemporary, toFinal;
    for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int id = 0, count = 0, mapped = 0;
        used.GetNext(pos, id, count);
        if (!map.Find(id, mapped) || mapped == id)
            continue;
        toTemporary.Insert(id, next);
        toFinal.Insert(next, mapped);
        ++next;
    }
    object->ReplaceMaterials(toTemporary);
    object->ReplaceMaterials(toFinal);
}

// The copies brought in from another scene use its material IDs. Where
// this table gives such an ID to a different material (scenes read from
// files share their numbering), the copied material was left out and the
// faces took this table's: they get their own material under another ID
// instead, an equal one this table holds or else a new copy.
// The materials it makes are listed in `made`, whose room is kept.
void KeepOwnMaterials(CMaterials& table, CMaterials const& theirs, std::vector<C3DBaseObject*> const& added,
                      std::vector<unsigned int>& made) {
    CMaterialCountMap moved;
    // Material 0 is each scene's default material: it stays.
    auto clashes = [&](unsigned int id) {
        if (id == 0)
            return false;
        C3DMaterial const* const mine = table.FindByID(id);
        C3DMaterial const* const their = theirs.FindByID(id);
        return mine && their && !(*mine == *their);
    };
    auto moveTo = [&](unsigned int id) {
        unsigned int to = id;
        if (moved.Find(id, to) || !clashes(id))
            return to;
        C3DMaterial const* const their = theirs.FindByID(id);
        C3DMaterial* copy = table.Find(*their, true);
        if (!copy) {
            copy = table.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
            made.push_back(copy->GetMaterialID());
            *copy = *their;
        }
        moved.Insert(id, copy->GetMaterialID());
        return copy->GetMaterialID();
    };
    for (C3DBaseObject* const object : added) {
        if (!object->IsGeomObject())
            continue;
        C3DGeomObject* const geometry = static_cast<C3DGeomObject*>(object);
        CMaterialCountMap used;
        geometry->GetMaterialsHashMap(used, true, true);
        bool any = false;
        for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
            unsigned int id = 0, count = 0;
            used.GetNext(pos, id, count);
            any = moveTo(id) != id || any;
        }
        if (any)
            RemapMaterialsOnce(geometry, moved);
        if (object->GetKindOf() == kObjectCurve) {
            C3DCurve* const curve = static_cast<C3DCurve*>(object);
            curve->SetMaterialID(moveTo(curve->GetMaterialID()));
        }
    }
}

// What a merge has changed so far in the merged scene's objects and in
// this scene's table. A merge refused part way puts it all back: the caller
// still holds the merged scene, whose faces would otherwise name materials
// of this table, and this table would keep materials no face uses.
class MergeUndo {
public:
    MergeUndo(CMaterials& table, unsigned int materials) : m_table(table) { m_made.reserve(materials); }
    // Room for every material of the merged scene is kept beforehand: a
    // material made is always listed.
    void Made(C3DMaterial const& material) { m_made.push_back(material.GetMaterialID()); }
    // The object's materials, before they change.
    void Save(C3DGeomObject* object) {
        size_t const from = m_words.size();
        if (C3DFaceList const* const faces = object->GetFaceList())
            faces->SaveMaterials(m_words);
        unsigned int const curveMaterial =
            object->GetKindOf() == kObjectCurve ? static_cast<C3DCurve*>(object)->GetMaterialID() : 0;
        m_objects.push_back(Saved{object, from, curveMaterial});
    }
    // Asks no memory.
    void PutBack() {
        for (auto saved = m_objects.rbegin(); saved != m_objects.rend(); ++saved) {
            if (C3DFaceList* const faces = saved->object->GetFaceList())
                faces->PutBackMaterials(m_words, saved->from);
            if (saved->object->GetKindOf() == kObjectCurve)
                static_cast<C3DCurve*>(saved->object)->SetMaterialID(saved->curveMaterial);
        }
        for (auto id = m_made.rbegin(); id != m_made.rend(); ++id)
            m_table.RemoveMaterial(*id);
    }

private:
    struct Saved {
        C3DGeomObject* object;
        size_t from;  // its first word in m_words
        unsigned int curveMaterial;
    };
    CMaterials& m_table;
    std::vector<unsigned int> m_made;
    std::vector<Saved> m_objects;
    std::vector<unsigned int> m_words;
};

}  // namespace

C3DSceneNode* C3DScene::CopySingleNode(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* node,
                                       unsigned int flags, C3DObjectCreator* creator) const {
    if (!node || !target)
        return nullptr;
    C3DObjectCreator localCreator;
    C3DObjectCreator& maker = creator ? *creator : localCreator;
    C3DBaseObject* const object = node->GetBaseObject();
    if (!maker.CanProcess(node, object) || LeftOut(node, object, flags))
        return nullptr;

    bool const otherScene = target != this;
    int nodeFlags = otherScene ? kCopyIdentity : 0;
    unsigned int sharedID = kNoObjectID;
    bool shareCopied = false;
    if (otherScene && object && object->IsInstanciated() && maker.GetIDMap().Find(object->GetObjectID(), sharedID)) {
        nodeFlags = kCopyNoObject | kCopyIdentity;
        shareCopied = true;
    }
    C3DSceneNode* const copy = node->Copy(nodeFlags, &maker);
    if (!copy)
        return nullptr;
    // A node copied on its own is a copy of its own.
    std::optional<CopyScope> alone;
    // Until the target holds the copy, it is ours to free.
    try {
        CopyInProgress* inProgress = copyInProgress(this, target, &maker);
        if (!inProgress)
            inProgress = &alone.emplace(this, target, targetParent, &maker).InProgress();
        if (shareCopied) {
            auto const made = inProgress->madeByID.find(sharedID);
            C3DBaseObject* held = made != inProgress->madeByID.end() ? made->second : nullptr;
            if (!held)
                held = target->GetObjectByID(sharedID);
            C3DBaseObject* const shared = held ? held->Copy(kCopyInstance, &maker) : nullptr;
            if (!shared) {
                copy->Delete();
                return nullptr;
            }
            copy->SetObject(shared, false);
        } else if (object && copy->GetBaseObject()) {
            C3DBaseObject* const made = copy->GetBaseObject();
            if (otherScene) {
                // The copy came with the source's ID. Where an object of the
                // target holds it already (an earlier copy of the same node, a
                // file read twice), two objects would answer to one ID and be
                // taken for each other by look-ups, by walks meeting each shared
                // object once and by the archive: the copy takes a new one.
                if (target->HoldsObjectID(made->GetObjectID()))
                    made->TakeNewObjectID();
                inProgress->made.push_back(made);
            }
            maker.GetIDMap().Insert(object->GetObjectID(), made->GetObjectID());
            inProgress->madeByID.emplace(made->GetObjectID(), made);
        }
    } catch (...) {
        copy->Delete();
        throw;
    }
    // From here the target holds the copy; a copy in progress takes it back
    // itself when refused.
    auto linkAndTakeMaterials = [&] {
        target->AddNode(targetParent, copy, false);
        // The source is named by its node ID: an address would mean nothing
        // outside this process and must not go into a bag.
        if (flags & kSceneCopySourceID)
            copy->GetCustomData().SetULongInt(kNodeSourceIDKey, node->GetNodeID());
        if (!(flags & kSceneCopyRecursion) && object && object->IsGeomObject()) {
            CMaterialCountMap used;
            static_cast<C3DGeomObject*>(object)->GetMaterialsHashMap(used, true, true);
            if (object->GetKindOf() == kObjectCurve)
                used.Insert(static_cast<C3DCurve*>(object)->GetMaterialID(), 1);
            target->m_materials.CopyMaterials(m_materials, kCopyMaterialsSkipPresent | kCopyMaterialsListed, &used);
        }
        if (alone && otherScene)
            KeepOwnMaterials(target->m_materials, m_materials, alone->MadeBesideMaterials(), alone->MadeMaterials());
    };
    if (alone)
        alone->AllOrNothing(linkAndTakeMaterials);
    else
        linkAndTakeMaterials();
    return copy;
}

void C3DScene::CopyChilds(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* sourceParent,
                          unsigned int flags, C3DObjectCreator* creator) const {
    if (!target)
        return;
    // One creator for the whole copy: its ID map keeps shared objects shared.
    C3DObjectCreator localCreator;
    C3DObjectCreator* const maker = creator ? creator : &localCreator;
    C3DSceneNode* const parent = sourceParent ? sourceParent : GetRoot();
    bool const selectionOnly = (flags & kSceneCopySelection) && IsNodeSelected(0xFFFFFFFF);
    CopyScope scope(this, target, targetParent, maker);
    scope.AllOrNothing([&] {
        CopyBranches(*this, target, targetParent, SubtreeOf(parent), flags, selectionOnly, maker);
        InheritNode(target, parent, flags);
        if (target != this)
            KeepOwnMaterials(target->m_materials, m_materials, scope.MadeBesideMaterials(), scope.MadeMaterials());
    });
}

C3DSceneNode* C3DScene::CopyNode(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* node,
                                 unsigned int flags, C3DObjectCreator* creator) const {
    C3DObjectCreator localCreator;
    C3DObjectCreator* const maker = creator ? creator : &localCreator;
    if (!node)
        return nullptr;
    std::vector<Branch> const children = SubtreeOf(node);
    CopyScope scope(this, target, targetParent, maker);
    C3DSceneNode* copy = nullptr;
    scope.AllOrNothing([&] {
        copy = CopySingleNode(target, targetParent, node, flags | kSceneCopyRecursion, maker);
        if (copy) {
            bool const selectionOnly = (flags & kSceneCopySelection) && IsNodeSelected(0xFFFFFFFF);
            CopyBranches(*this, target, copy, children, flags | kSceneCopyRecursion, selectionOnly, maker);
        }
        InheritNode(target, node, flags);
        if (target && target != this)
            KeepOwnMaterials(target->m_materials, m_materials, scope.MadeBesideMaterials(), scope.MadeMaterials());
    });
    return copy;
}

void C3DScene::InheritNode(C3DScene* target, C3DSceneNode* node, unsigned int flags) const {
    if (!target || (flags & kSceneCopyRecursion))
        return;
    CMaterialUseMap used;
    GetMaterials(node, used, true);
    GetCurveMaterials(node, used);
    target->m_materials.CopyMaterials(m_materials, kCopyMaterialsSkipPresent | kCopyMaterialsListed, &used);
}

C3DScene* C3DScene::Copy(C3DSceneNode* node, unsigned int flags, C3DObjectCreator* creator) const {
    uint64_t const start = timeGetTick();
    LogFileAddTab(true);
    C3DScene* copy = new C3DScene;
    C3DObjectCreator localCreator;
    // A copy refused memory part way reaches no caller: it goes here, and the
    // log's indent is taken back.
    try {
        CopyChilds(copy, nullptr, node, flags, creator ? creator : &localCreator);
        if (copy->GetChildCount(nullptr, 0xFFFFFFFF) > 0)
            copy->Inherit(this, flags);
    } catch (...) {
        DeleteMe(copy);
        LogFileAddTab(false);
        throw;
    }
    if (copy->GetChildCount(nullptr, 0xFFFFFFFF) == 0) {
        DeleteMe(copy);
        copy = nullptr;
    }
    LogFileAddTab(false);
    WriteToLogFile("C3DScene::Copy time %d ms\n", int(timeGetTick() - start));
    return copy;
}

bool C3DScene::AddScene(C3DScene const* other, unsigned int flags, C3DObjectCreator* creator) {
    if (!other)
        return false;
    // A refused addition takes back what it brought, else its first copies
    // would show this scene's materials under their IDs, or none: the nodes
    // placed under the root (each copy goes in first, before the nodes held
    // before) and the materials of IDs this table did not hold.
    CTreeNode* const firstHeld = CTree::GetChild(GetRoot());
    std::unordered_set<unsigned int> heldMaterials;
    for (unsigned int pos = m_materials.GetFirstMaterial(); pos != kHashNoPosition;)
        heldMaterials.insert(m_materials.GetNextMaterial(pos)->GetMaterialID());
    try {
        // The copy keeps the materials apart, and objects that come in under
        // an ID this scene holds take new ones.
        other->CopyChilds(this, nullptr, nullptr, flags, creator);
        Inherit(other, flags);
    } catch (...) {
        for (CTreeNode* added = CTree::GetChild(GetRoot()); added && added != firstHeld;
             added = CTree::GetChild(GetRoot()))
            RemoveNode(static_cast<C3DSceneNode*>(added), true);
        // One at a time, from the start: a table is not changed while walked.
        auto firstAdded = [&] {
            for (unsigned int pos = m_materials.GetFirstMaterial(); pos != kHashNoPosition;) {
                unsigned int const id = m_materials.GetNextMaterial(pos)->GetMaterialID();
                if (!heldMaterials.count(id))
                    return id;
            }
            return C3DMaterial::kAnyMaterialID;
        };
        for (unsigned int id = firstAdded(); id != C3DMaterial::kAnyMaterialID; id = firstAdded())
            m_materials.RemoveMaterial(id);
        throw;
    }
    return true;
}

void C3DScene::Inherit(C3DScene const* other, unsigned int flags) {
    if (!other || other == this)
        return;
    if (!(flags & kSceneCopyKeepBag))
        m_customData = other->m_customData;
    ReleaseParserInfo();
    ShareParserInfo(*other);
}

bool C3DScene::Merge(C3DScene* other, C3DSceneNode* parent) {
    if (!other)
        return false;
    CMaterials const& theirs = other->m_materials;
    MergeUndo undo(m_materials, theirs.GetCount());
    // Whatever asks for memory comes before the first node moves.
    ObjectIDsInUse inUse(*this);
    std::vector<C3DSceneNode*> moved;
    try {
        // The other's material IDs -> equal materials of this table, new
        // ones made where none is equal.
        CMaterialCountMap ids;
        for (unsigned int pos = theirs.GetFirstMaterial(); pos != kHashNoPosition;) {
            C3DMaterial const* const material = theirs.GetNextMaterial(pos);
            C3DMaterial* match = m_materials.Find(*material, false);
            if (!match) {
                match = m_materials.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
                undo.Made(*match);
                *match = *material;
            }
            ids.Insert(material->GetMaterialID(), match->GetMaterialID());
        }
        // Once per object: a shared mesh must not be remapped twice.
        C3DNodePos cursor = other->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        C3DGeomObject* object = nullptr;
        while (other->GetNextNode(object, cursor)) {
            if (!object || !ids.GetCount())
                continue;
            undo.Save(object);
            RemapMaterialsOnce(object, ids);
            // A curve names its material itself, not through faces.
            if (object->GetKindOf() == kObjectCurve) {
                C3DCurve* const curve = static_cast<C3DCurve*>(object);
                unsigned int mapped = 0;
                if (ids.Find(curve->GetMaterialID(), mapped))
                    curve->SetMaterialID(mapped);
            }
        }
        for (CTreeNode* child = CTree::GetChild(other->GetRoot()); child; child = CTree::GetRight(child))
            moved.push_back(static_cast<C3DSceneNode*>(child));
    } catch (...) {
        undo.PutBack();
        throw;
    }
    for (C3DSceneNode* const child : moved) {
        other->CTree::RemoveNode(child);
        other->UpdateParenting(nullptr, child);
        AddNode(parent, child, false);
    }
    inUse.GiveNewObjectsFreeIDs(*this);
    DeleteMe(other);
    return true;
}

int C3DScene::ConvertToType(C3DSceneNode* node, C3DObjectCreator* creator) {
    if (!creator)
        return 0;
    // The nodes of the subtree holding each object ID, each with its place
    // in walk order, listed once: a walk of the subtree for each shared
    // object converted cost the objects times the nodes (8,000 meshes
    // placed 5 times each: 36 s). A node that takes a replacement joins the
    // list of its new ID; one that no longer holds an ID is passed over.
    std::unordered_map<C3DSceneNode const*, size_t> walkOrder;
    std::unordered_map<unsigned int, std::vector<C3DSceneNode*>> holders;
    {
        C3DNodePos all = GetFirstNode(0xFFFFFFFF, kWalkInsideStart, node, nullptr);
        C3DBaseObject* held = nullptr;
        while (C3DSceneNode* const at = GetNextNode(held, all)) {
            walkOrder.emplace(at, walkOrder.size());
            holders[held->GetObjectID()].push_back(at);
        }
    }
    // The nodes below the start sharing the current node's object, in walk
    // order (the node alone when its object is not shared).
    auto sharersOf = [&](C3DSceneNode* current, C3DBaseObject const* object, std::vector<C3DSceneNode*>& sharers) {
        sharers.clear();
        if (!object->IsInstanciated()) {
            sharers.push_back(current);
            return;
        }
        unsigned int const id = object->GetObjectID();
        auto const found = holders.find(id);
        if (found == holders.end())
            return;
        std::vector<C3DSceneNode*>& list = found->second;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [id](C3DSceneNode const* at) {
                                      return !at->GetBaseObject() || at->GetBaseObject()->GetObjectID() != id;
                                  }),
                   list.end());
        std::sort(list.begin(), list.end(),
                  [&](C3DSceneNode const* a, C3DSceneNode const* b) { return walkOrder[a] < walkOrder[b]; });
        list.erase(std::unique(list.begin(), list.end()), list.end());
        sharers = list;
    };

    int converted = 0;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkSharedOnce | kWalkInsideStart, node, nullptr);
    C3DBaseObject* object = nullptr;
    std::vector<C3DSceneNode*> sharers;
    while (C3DSceneNode* const current = GetNextNode(object, cursor)) {
        if (!object || !creator->CanProcess(current, object))
            continue;
        C3DBaseObject* const replacement = creator->ConvertToType(current, object);
        if (!replacement || replacement == object)
            continue;
        sharersOf(current, object, sharers);
        unsigned int const newID = replacement->GetObjectID();
        for (size_t i = 0; i < sharers.size(); ++i) {
            C3DBaseObject* const held = i == 0 ? replacement : replacement->Copy(kCopyInstance, creator);
            sharers[i]->SetObject(held, true);
            holders[newID].push_back(sharers[i]);
        }
        converted += int(sharers.size());
        cursor.AddObjectID(newID);
    }
    return converted;
}

void C3DScene::CopyMaterials(C3DScene const* other, unsigned int flags, CMaterialIDSet const* ids) {
    if (other)
        m_materials.CopyMaterials(other->m_materials, flags, ids);
}

C3DSceneNode* C3DScene::CreateInstance(C3DSceneNode* node) {
    if (!node)
        return nullptr;
    C3DSceneNode* const copy = node->CopyBranch(nullptr, kCopyInstance, nullptr);
    if (copy)
        copy->DeleteAllKeys();
    return copy;
}

}  // namespace kelvane
