// The collapse step: the received nodes are put back under their parents
// (the reduction left them flat), nodes without a collapse key are group
// roots and stay nodes of their own, the keyed nodes under each group root
// are merged into collapsed nodes, and substituted nodes stay out of every
// group, under their nearest un-keyed ancestor with their world placement.
#include "Pallisk/NodeCollapse.h"

#include <algorithm>
#include <vector>

#include "3DModule/3DSceneNode.h"
#include "CommonClass/Hash.h"

namespace kelvane {

namespace {

constexpr uint32_t kCollapseByKey = 1;
constexpr uint32_t kCollapseByMaterial = 2;

// A collapsed node is a new ordinary node.
constexpr uint32_t kCollapsedEventCode = 1;

constexpr unsigned int kSubtreeWithoutObjects = kWalkInsideStart | kWalkNodesWithoutObject;

// A node that survives the step and the parent it goes back under.
struct AddNodeInfo {
    C3DSceneNode* node;
    C3DSceneNode* parent;
    // A collapsed node: its geometry was merged in world space.
    bool merged = false;
};

bool isDone(const CollapseDoneSet& done, const C3DSceneNode* node) {
    return done.IsEntryAt(done.FindPos(node));
}

// The nearest ancestor (the root left out) the test accepts, or null.
template <class Accept>
C3DSceneNode* nearestAncestor(const C3DScene& scene, C3DSceneNode* node, Accept accept) {
    for (C3DSceneNode* parent = C3DScene::GetParent(node); parent && !scene.IsSceneRoot(parent);
         parent = C3DScene::GetParent(parent)) {
        if (accept(parent))
            return parent;
    }
    return nullptr;
}

// Moves the node from under its parent (not the root) to under its
// grandparent, the parent's matrix merged into the node's keys, so that it
// keeps its place.
void liftOneLevel(C3DScene& scene, C3DSceneNode* node) {
    C3DSceneNode* parent = C3DScene::GetParent(node);
    C3DSceneNode* grandparent = C3DScene::GetParent(parent);
    scene.MergeMatrixKeyframes(parent, node);
    scene.RemoveNode(node, false);
    scene.AddNode(scene.IsSceneRoot(grandparent) ? nullptr : grandparent, node, false);
}

// Moves the node up to the root, level by level, so that the key times of
// every ancestor, not only of its parent, become keys of the node.
void liftToRoot(C3DScene& scene, C3DSceneNode* node) {
    for (C3DSceneNode* parent = C3DScene::GetParent(node); parent && !scene.IsSceneRoot(parent);
         parent = C3DScene::GetParent(node))
        liftOneLevel(scene, node);
}

}  // namespace

// ------------------------------------------------------------------ filters

C3DCollapseFilter::C3DCollapseFilter(ReceiverCallbacks* callbacks, CBVSceneReceiver::EventMap* events,
                                     CollapseDoneSet* done)
    : m_done(done), m_events(events), m_callbacks(callbacks) {
    m_collapsed.SetDataType(CTandrel::DataTypeCollapsedNode);
    m_collapsed.SetNodeType(CTandrel::NodeType(1));
    m_collapsed.UpdateModifiedTime();
}

CBVSceneReceiver::SyncEvent* C3DCollapseFilter::CanProcessNode(const C3DSceneNode* node) const {
    if (!C3DConcatenateFilter::ProcessNode(node) || isDone(*m_done, node))
        return nullptr;
    return CBVSceneReceiver::FindEvent(*m_events, node);
}

bool C3DCollapseFilter::ProcessNode(const C3DSceneNode* node) const {
    return CanProcessNode(node) != nullptr;
}

C3DSceneNode* C3DCollapseFilter::OnConcatenateBegin() {
    m_collapsed.ResetGuids();
    return C3DConcatenateFilter::OnConcatenateBegin();
}

void C3DCollapseFilter::OnConcatenate(C3DSceneNode*, const C3DSceneNode* source) {
    const CBVSceneReceiver::SyncEvent* event = CBVSceneReceiver::FindEvent(*m_events, source);
    if (event && source->IsGeomObject())
        m_collapsed.AddNodeGuid(event->m_record.GetObjectGuid());
}

void C3DCollapseFilter::OnConcatenateEnd(C3DSceneNode* result, bool success) {
    if (!success)
        return;
    CBVSceneReceiver::ReleaseEvent(*m_events, result);
    m_events->Insert(result, new CBVSceneReceiver::SyncEvent(kCollapsedEventCode, m_collapsed));
}

C3DCollapseByKeyFilter::C3DCollapseByKeyFilter(ReceiverCallbacks* callbacks, CBVSceneReceiver::EventMap* events,
                                               CollapseDoneSet* done, unsigned long long collapsedGuid,
                                               unsigned long long keyGuid)
    : C3DCollapseFilter(callbacks, events, done), m_keyGuid(keyGuid), m_collapsedGuid(collapsedGuid) {}

bool C3DCollapseByKeyFilter::ProcessNode(const C3DSceneNode* node) const {
    const CBVSceneReceiver::SyncEvent* event = CanProcessNode(node);
    unsigned long long key = 0;
    if (!event || !event->m_record.GetCollapseKeyGuid(key) || key != m_keyGuid || !node->GetBaseObject())
        return false;
    m_done->Insert(node);
    if (m_keyName.IsEmpty())
        event->m_record.GetCollapseKeyName(m_keyName);
    return true;
}

void C3DCollapseByKeyFilter::OnConcatenateEnd(C3DSceneNode* result, bool success) {
    if (success) {
        result->SetName(m_keyName);
        m_collapsed.SetObjectGuid(m_collapsedGuid);
    }
    C3DCollapseFilter::OnConcatenateEnd(result, success);
}

C3DCollapseByMaterialFilter::C3DCollapseByMaterialFilter(ReceiverCallbacks* callbacks,
                                                         CBVSceneReceiver::EventMap* events, CollapseDoneSet* done,
                                                         const GuidSet* keptGroups)
    : C3DCollapseFilter(callbacks, events, done), m_keptGroups(keptGroups) {}

bool C3DCollapseByMaterialFilter::ProcessNode(const C3DSceneNode* node) const {
    if (!CanProcessNode(node))
        return false;
    if (!m_keptGroups)
        return true;
    // A pair whose both materials belong to groups the host keeps is left as it is.
    const FBMaterialID pair = GetFBMaterialID();
    const unsigned long long front = m_callbacks->GetMaterialBinding(pair.front);
    const unsigned long long back = m_callbacks->GetMaterialBinding(pair.back);
    return !(m_keptGroups->IsEntryAt(m_keptGroups->FindPos(front)) &&
             m_keptGroups->IsEntryAt(m_keptGroups->FindPos(back)));
}

void C3DCollapseByMaterialFilter::OnConcatenateEnd(C3DSceneNode* result, bool success) {
    if (success) {
        const FBMaterialID pair = GetFBMaterialID();
        const unsigned long long front = m_callbacks->GetMaterialBinding(pair.front);
        CXTString<char> name = m_callbacks->GetMaterialName(front);
        unsigned long long guid = front;
        if (pair.back != pair.front && pair.back != CFBMaterialHashMap::kNoMaterial) {
            const unsigned long long back = m_callbacks->GetMaterialBinding(pair.back);
            name += "-";
            name += m_callbacks->GetMaterialName(back);
            // Peers compute the pair's GUID the same way.
            guid = HashW64(back + HashW64(front));
        }
        m_collapsed.SetObjectGuid(guid);
        result->SetName(name);
    }
    C3DCollapseFilter::OnConcatenateEnd(result, success);
}

// ------------------------------------------------------------------ the step

bool CBVSceneReceiver::DoCollapse(C3DScene* scene, EventMap& events) {
    if (!m_callbacks || !scene)
        return false;
    ReceiverCallbacks& host = *m_callbacks;
    const uint32_t mode = host.m_collapseMode;
    // Mode 3 reaches here when the host has no collapse mode of its own: no
    // group can be made, and the keyed nodes must not be lost.
    if (mode != kCollapseByKey && mode != kCollapseByMaterial)
        return false;
    if (CancelTest(ReceiverCallbacks::kProgressCollapse, 3))
        return false;
    host.SendSyncEvent(ReceiverCallbacks::kSyncCollapseBegin, nullptr);

    // Instances and the GUID -> node map.
    CHashMap<unsigned long long, unsigned long long, C3DSceneNode*> nodeMap;
    CHashMap<unsigned long long, unsigned long long, C3DBaseObject*> instanceObjects;
    C3DSceneNodeArray received;
    C3DNodePos cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        const SyncEvent* event = FindEvent(events, node);
        if (!event)
            continue;
        const unsigned long long instance = event->m_record.GetInstanceGuid();
        if (instance != 0) {
            C3DBaseObject* shared = nullptr;
            if (node->IsGeomObject())
                instanceObjects.Insert(instance, node->GetBaseObject());
            else if (instanceObjects.Find(instance, shared))
                node->SetObject(C3DScene::CreateObjectInstance(shared), true);
        }
        nodeMap.Insert(event->m_record.GetObjectGuid(), node);
        received.Add(node);
    }

    // The hierarchy from the parent GUIDs.
    for (int i = 0; i < received.GetSize(); ++i) {
        C3DSceneNode* node = received[i];
        const unsigned long long parentGuid = FindEvent(events, node)->m_record.GetParentGuid();
        C3DSceneNode* parent = nullptr;
        if (parentGuid == 0 || !nodeMap.Find(parentGuid, parent))
            continue;
        // A parent naming the node itself or one of its descendants would
        // make a loop or cut the subtree off: the node stays where it is.
        if (parent == node || scene->IsChildNode(node, parent))
            continue;
        scene->RemoveNode(node, false);
        scene->AddNode(parent, node, false);
    }

    // Classification.
    CHashMap<C3DSceneNode*, C3DSceneNode*, unsigned long long> groupRootGuids;
    C3DSceneNodeArray groupRoots;
    C3DSceneNodeArray substituted;
    C3DSceneNodeArray keyed;
    groupRoots.Add(scene->GetRoot());
    cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        const SyncEvent* event = FindEvent(events, node);
        if (!event)
            continue;
        CXTString<char> target;
        const CXArray<CXTString<char> >* alternatives = nullptr;
        unsigned long long key = 0;
        if (host.IsSubstituted(event->m_record, target, alternatives) != 0) {
            substituted.Add(node);
        } else if (!event->m_record.GetCollapseKeyGuid(key)) {
            groupRoots.Add(node);
            groupRootGuids.Insert(node, event->m_record.GetObjectGuid());
        } else {
            keyed.Add(node);
        }
    }

    CollapseDoneSet done;
    for (int i = 0; i < substituted.GetSize(); ++i)
        done.Insert(substituted[i]);
    // A substituted node leaves the tree on its own: its other children go up
    // to its parent at their world place, deepest substituted nodes first, so
    // that they are grouped with the rest of the tree and are not taken away
    // with it. Substituted children stay with it.
    for (int i = substituted.GetSize(); i-- > 0;) {
        C3DSceneNodeArray children;
        for (C3DSceneNode* child = scene->GetChildNode(substituted[i]); child; child = C3DScene::GetRightNode(child))
            if (!isDone(done, child))
                children.Add(child);
        for (int c = 0; c < children.GetSize(); ++c)
            liftOneLevel(*scene, children[c]);
    }

    CXArray<AddNodeInfo> kept;
    for (int i = 0; i < substituted.GetSize(); ++i) {
        C3DSceneNode* node = substituted[i];
        C3DSceneNode* ancestor = nearestAncestor(*scene, node, [&](C3DSceneNode* candidate) {
            unsigned long long key = 0;
            const SyncEvent* event = FindEvent(events, candidate);
            return event && !event->m_record.GetCollapseKeyGuid(key);
        });
        const unsigned long long ancestorGuid = ancestor ? FindEvent(events, ancestor)->m_record.GetObjectGuid() : 0;
        liftToRoot(*scene, node);
        scene->ChangeNodeParent(ancestor, node);
        scene->RemoveNode(node, false);
        CTandrel& record = FindEvent(events, node)->m_record;
        record.SetCollapseKey(CXTString<char>(), 0);
        record.SetParentGuid(ancestorGuid, false);
        kept.Add(AddNodeInfo{node, ancestor});
    }

    // Deeper group roots first, so that their keyed nodes are theirs.
    std::stable_sort(groupRoots.GetData(), groupRoots.GetData() + groupRoots.GetSize(),
                     [](const C3DSceneNode* a, const C3DSceneNode* b) {
                         return C3DScene::GetChildDepth(a) > C3DScene::GetChildDepth(b);
                     });

    CHashMap<C3DSceneNode*, C3DSceneNode*, C3DSceneNode*> copies;
    const GuidSet* keptGroups = host.m_preventMaterialPropagation ? &m_keptGroupSet : nullptr;
    for (int i = 0; i < groupRoots.GetSize(); ++i) {
        C3DSceneNode* root = groupRoots[i];
        const bool sceneRoot = scene->IsSceneRoot(root);
        // Mode 1: the keys met below the root, in walk order, each with its
        // nodes, so that each key's merge looks at its own nodes and not at
        // the whole subtree again.
        CXArray<unsigned long long> keys;
        std::vector<C3DSceneNodeArray> keyNodes;
        if (mode == kCollapseByKey) {
            CHashMap<unsigned long long, unsigned long long, int> keyIndex;
            C3DNodePos inside = scene->GetFirstNode(sceneRoot ? nullptr : root, kSubtreeWithoutObjects, nullptr);
            while (C3DSceneNode* node = scene->GetNextNode(inside)) {
                const SyncEvent* event = FindEvent(events, node);
                unsigned long long key = 0;
                if (!event || !event->m_record.GetCollapseKeyGuid(key))
                    continue;
                int index = 0;
                if (!keyIndex.Find(key, index)) {
                    index = keys.GetSize();
                    keyIndex.Insert(key, index);
                    keys.Add(key);
                    keyNodes.emplace_back();
                }
                keyNodes[size_t(index)].Add(node);
            }
        }

        C3DSceneNode* groupParent = nearestAncestor(*scene, root, [&](C3DSceneNode* candidate) {
            return groupRootGuids.IsFound(candidate);
        });
        unsigned long long groupParentGuid = 0;
        if (groupParent)
            groupRootGuids.Find(groupParent, groupParentGuid);

        C3DSceneNode* copy = nullptr;
        unsigned long long memberParent = 0;
        if (!sceneRoot) {
            copy = root->Copy(0, nullptr);
            if (!copy)
                continue;
            // The copy goes under the group parent: the matrices of the keyed
            // nodes between them join its keys, so that it keeps its place.
            for (C3DSceneNode* above = C3DScene::GetParent(root);
                 above && above != groupParent && !scene->IsSceneRoot(above); above = C3DScene::GetParent(above))
                scene->MergeMatrixKeyframes(above, copy);
            kept.Add(AddNodeInfo{copy, groupParent});
            copies.Insert(root, copy);
            SyncEvent* event = FindEvent(events, root);
            event->m_record.SetParentGuid(groupParentGuid, false);
            memberParent = event->m_record.GetObjectGuid();
            MoveEvent(events, root, copy);
        }

        if (mode == kCollapseByKey) {
            for (int k = 0; k < keys.GetSize(); ++k) {
                C3DCollapseByKeyFilter filter(&host, &events, &done, keys[k], keys[k]);
                C3DSceneNode* merged = scene->ConcatenateNodes(keyNodes[size_t(k)], &filter);
                if (!merged)
                    continue;
                kept.Add(AddNodeInfo{merged, copy, true});
                FindEvent(events, merged)->m_record.SetParentGuid(memberParent, false);
            }
        } else {
            C3DCollapseByMaterialFilter filter(&host, &events, &done, keptGroups);
            C3DSceneNodeArray made;
            if (scene->ConcatenateByMaterials(sceneRoot ? nullptr : root, 0, &filter, &made) > 0) {
                for (int m = 0; m < made.GetSize(); ++m) {
                    kept.Add(AddNodeInfo{made[m], copy, true});
                    FindEvent(events, made[m])->m_record.SetParentGuid(memberParent, false);
                }
            }
            C3DNodePos inside = scene->GetFirstNode(sceneRoot ? nullptr : root, kSubtreeWithoutObjects, nullptr);
            while (C3DSceneNode* node = scene->GetNextNode(inside))
                done.Insert(node);
        }
    }

    // Keyed nodes live on only inside collapsed nodes; their events go
    // before the tree does, so that no event is keyed by a deleted node.
    for (int i = 0; i < keyed.GetSize(); ++i)
        ReleaseEvent(events, keyed[i]);
    // Group roots whose copy could not be made, and anything else left in
    // the tree, go with it.
    for (int i = 0; i < groupRoots.GetSize(); ++i)
        if (!copies.IsFound(groupRoots[i]))
            ReleaseEvent(events, groupRoots[i]);
    scene->RemoveAllNodes();

    for (int i = 0; i < kept.GetSize(); ++i) {
        C3DSceneNode* parent = kept[i].parent;
        C3DSceneNode* copy = nullptr;
        if (parent && copies.Find(parent, copy))
            parent = copy;
        else if (parent && groupRootGuids.IsFound(parent))
            parent = nullptr;  // a group root whose copy failed is gone
        scene->AddNode(parent, kept[i].node, false);
    }
    // Merged geometry is in world space: each collapsed node's object is
    // brought into its parent's space, so that the node keeps the place of
    // its members under a moved or scaled group root.
    for (int i = 0; i < kept.GetSize(); ++i)
        if (kept[i].merged)
            scene->IntoParentSpace(C3DScene::GetParent(kept[i].node), kept[i].node);

    host.SendSyncEvent(ReceiverCallbacks::kSyncCollapseEnd, nullptr);
    return true;
}

}  // namespace kelvane
