// The collapse step: the received nodes are put back under their parents
// (the reduction left them flat), nodes without a collapse key are group
// roots and stay nodes of their own, the keyed nodes under each group root
// are merged into collapsed nodes, and substituted nodes (and keyed cameras
// and lights, which no mesh can hold) stay out of every group, under their
// nearest un-keyed ancestor with their world placement.
#include "Pallisk/NodeCollapse.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr uint32_t kCollapseByKey = 1;
constexpr uint32_t kCollapseByMaterial = 2;

// A collapsed node is a new ordinary node.
constexpr uint32_t kCollapsedEventCode = 1;

// Resource text naming a material the scene's table lacks.
constexpr unsigned int kUnknownMaterialText = 369;

// A node that survives the step and the parent it goes back under.
struct AddNodeInfo {
    C3DSceneNode* node;
    C3DSceneNode* parent;
    // A collapsed node: its geometry was merged in world space.
    bool merged = false;
};

bool holdsCameraOrLight(const C3DSceneNode* node) {
    const C3DBaseObject* object = node->GetBaseObject();
    return object && (object->GetKindOf() & (kObjectCamera | kObjectLight)) != 0;
}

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

// The name the scene's merge by materials gives a merged node its filter
// left unnamed: the front material's name in the scene's table, or the
// unknown-material text and the pair's place among the subtree's pairs, and
// the back material's the same way after a dash.
CXTString<char> pairName(const C3DScene& scene, const FBMaterialID& pair, int index) {
    auto nameOf = [&scene, index](unsigned int id) {
        if (const C3DMaterial* material = scene.GetMaterials().FindByID(id))
            return material->GetName();
        CXTString<char> name = LoadResourceString(kUnknownMaterialText);
        name += FormatString(" %d", index);
        return name;
    };
    CXTString<char> name = nameOf(pair.front);
    if (pair.back != pair.front && pair.back != CFBMaterialHashMap::kNoMaterial) {
        name += "-";
        name += nameOf(pair.back);
    }
    return name;
}

// Where each node of the tree sits for the collapse, from one walk: its
// depth, its owner (the nearest group root above it, the scene root when
// none) and its place in the walk; the keyed nodes of each owner and the
// walk places of each key's nodes.
class TreeOwners {
public:
    // With regions, the nodes each owner holds too (NodesOf, PairsOf).
    void Walk(const C3DScene& scene, CBVSceneReceiver::EventMap& events,
              const CHashMap<C3DSceneNode*, C3DSceneNode*, unsigned long long>& groupRootGuids, bool regions) {
        C3DSceneNode* const sceneRoot = scene.GetRoot();
        m_root = sceneRoot;
        m_places[sceneRoot] = Place{C3DScene::GetChildDepth(sceneRoot), nullptr, 0, false};
        size_t order = 0;
        C3DNodePos cursor = scene.GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
        while (C3DSceneNode* node = scene.GetNextNode(cursor)) {
            C3DSceneNode* const parent = C3DScene::GetParent(node);
            const auto above = m_places.find(parent);
            if (above == m_places.end())
                continue;  // not below the root: the walks above never met it either
            C3DSceneNode* const owner =
                parent == sceneRoot || groupRootGuids.IsFound(parent) ? parent : above->second.owner;
            const bool groupRoot = groupRootGuids.IsFound(node);
            m_places[node] = Place{above->second.depth + 1, owner, ++order, groupRoot};
            if (regions)
                m_region[owner].push_back(node);
            const CBVSceneReceiver::SyncEvent* event = CBVSceneReceiver::FindEvent(events, node);
            unsigned long long key = 0;
            if (!event || !event->m_record.GetCollapseKeyGuid(key))
                continue;
            m_owned[owner].push_back(Keyed{node, key});
            m_keyPlaces[key].push_back(order);
        }
    }

    int Depth(const C3DSceneNode* node) const {
        const auto found = m_places.find(node);
        return found != m_places.end() ? found->second.depth : C3DScene::GetChildDepth(node);
    }

    // The nearest group root above the node, the scene root left out.
    C3DSceneNode* GroupParent(const C3DSceneNode* node) const {
        const auto found = m_places.find(node);
        C3DSceneNode* const owner = found != m_places.end() ? found->second.owner : nullptr;
        return owner != m_root ? owner : nullptr;
    }

    // The keys of the root's own keyed nodes, in the order a walk of its
    // subtree first meets them (nested group roots' nodes included, which
    // places a key first met in a nested group before the others), each
    // with the root's own nodes of it in walk order.
    void KeysOf(const C3DSceneNode* root, CXArray<unsigned long long>& keys,
                std::vector<C3DSceneNodeArray>& keyNodes) const {
        const auto owned = m_owned.find(root);
        if (owned == m_owned.end())
            return;
        const size_t start = m_places.at(root).order;
        std::unordered_map<unsigned long long, size_t> index;
        std::vector<std::pair<size_t, unsigned long long> > firstMet;
        std::vector<C3DSceneNodeArray> nodes;
        for (const Keyed& keyed : owned->second) {
            auto found = index.find(keyed.key);
            if (found == index.end()) {
                const std::vector<size_t>& places = m_keyPlaces.at(keyed.key);
                firstMet.emplace_back(*std::upper_bound(places.begin(), places.end(), start), keyed.key);
                found = index.emplace(keyed.key, nodes.size()).first;
                nodes.emplace_back();
            }
            nodes[found->second].Add(keyed.node);
        }
        std::sort(firstMet.begin(), firstMet.end());
        for (const auto& first : firstMet) {
            keys.Add(first.second);
            keyNodes.push_back(std::move(nodes[index.at(first.second)]));
        }
    }

    // The nodes a walk of the root's subtree (the root left out) meets, in
    // its order, but for the subtrees of the nested group roots in finished:
    // their merges are over and every node in them is done.
    void NodesOf(const C3DSceneNode* root, const std::unordered_set<const C3DSceneNode*>& finished,
                 C3DSceneNodeArray& nodes) const {
        std::vector<std::pair<const std::vector<C3DSceneNode*>*, size_t> > stack;
        stack.emplace_back(Region(root), 0);
        while (!stack.empty()) {
            auto& [region, next] = stack.back();
            if (!region || next == region->size()) {
                stack.pop_back();
                continue;
            }
            C3DSceneNode* const node = (*region)[next++];
            nodes.Add(node);
            if (m_places.at(node).groupRoot && !finished.count(node))
                stack.emplace_back(Region(node), 0);
        }
    }

    // The front/back pairs of the geometric nodes of the root's subtree (the
    // root included), in the order a walk of it first meets them, each
    // node's in the order of its own pair map. From the root's own nodes and
    // the pairs of its nested group roots, which must have been asked for
    // before (deeper roots first) and are let go here.
    std::vector<FBMaterialID> PairsOf(const C3DSceneNode* root) {
        std::vector<FBMaterialID> pairs;
        std::unordered_set<uint64_t> seen;
        auto add = [&](const FBMaterialID& pair) {
            if (seen.insert(FBMaterialKey(pair)).second)
                pairs.push_back(pair);
        };
        auto addOwn = [&](const C3DSceneNode* node) {
            const C3DBaseObject* object = node->GetBaseObject();
            C3DGeomObject* const geometry =
                object && (object->GetKindOf() & kObjectGeometric) ? node->GetGeomObject() : nullptr;
            const CFBMaterialHashMap* const map = geometry ? geometry->GetFBMaterialsHashMap() : nullptr;
            for (unsigned int pos = map ? map->GetFirstPos() : kHashNoPosition; pos != kHashNoPosition;) {
                FBMaterialID pair;
                unsigned int faces = 0;
                map->GetNext(pos, pair, faces);
                add(pair);
            }
        };
        if (root != m_root)
            addOwn(root);
        if (const std::vector<C3DSceneNode*>* region = Region(root)) {
            for (C3DSceneNode* node : *region) {
                if (!m_places.at(node).groupRoot) {
                    addOwn(node);
                    continue;
                }
                const auto nested = m_pairs.find(node);
                if (nested == m_pairs.end())
                    continue;
                for (const FBMaterialID& pair : nested->second)
                    add(pair);
                m_pairs.erase(nested);
            }
        }
        if (root != m_root)
            m_pairs[root] = pairs;
        return pairs;
    }

private:
    const std::vector<C3DSceneNode*>* Region(const C3DSceneNode* owner) const {
        const auto found = m_region.find(owner);
        return found != m_region.end() ? &found->second : nullptr;
    }

    struct Place {
        int depth;
        C3DSceneNode* owner;
        size_t order;  // 0 for the scene root, then 1, 2... in walk order
        bool groupRoot;
    };
    struct Keyed {
        C3DSceneNode* node;
        unsigned long long key;
    };
    std::unordered_map<const C3DSceneNode*, Place> m_places;
    std::unordered_map<const C3DSceneNode*, std::vector<Keyed> > m_owned;
    std::unordered_map<unsigned long long, std::vector<size_t> > m_keyPlaces;
    // The nodes each owner holds in walk order, nested group roots included
    // but not what lies below them.
    std::unordered_map<const C3DSceneNode*, std::vector<C3DSceneNode*> > m_region;
    // The pairs of the subtrees of the group roots not yet taken by their owner.
    std::unordered_map<const C3DSceneNode*, std::vector<FBMaterialID> > m_pairs;
    const C3DSceneNode* m_root = nullptr;
};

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

    // The hierarchy from the parent GUIDs. The nodes are only linked here,
    // and the scene takes them in one walk afterwards: moving each one out
    // of the scene and back walked its whole subtree twice, quadratic along
    // a chain whose children came before their parents.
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
        scene->AddChild(parent, node, false);
    }
    scene->UpdateParenting(scene, scene->GetRoot());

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
        } else if (holdsCameraOrLight(node)) {
            // No mesh can hold a camera or a light: merged, it would reach the
            // host nowhere. It stays a node of its own, as a substituted node does.
            substituted.Add(node);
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

    // One walk of the final tree: every node's depth and owner, and the
    // keyed nodes in walk order. A subtree walk per group root made nested
    // group roots quadratic in their depth.
    TreeOwners owners;
    owners.Walk(*scene, events, groupRootGuids, mode == kCollapseByMaterial);

    // Deeper group roots first, so that their keyed nodes are theirs.
    std::stable_sort(groupRoots.GetData(), groupRoots.GetData() + groupRoots.GetSize(),
                     [&owners](const C3DSceneNode* a, const C3DSceneNode* b) {
                         return owners.Depth(a) > owners.Depth(b);
                     });

    CHashMap<C3DSceneNode*, C3DSceneNode*, C3DSceneNode*> copies;
    // Mode 2: the group roots whose merge is over.
    std::unordered_set<const C3DSceneNode*> finished;
    const GuidSet* keptGroups = host.m_preventMaterialPropagation ? &m_keptGroupSet : nullptr;
    for (int i = 0; i < groupRoots.GetSize(); ++i) {
        C3DSceneNode* root = groupRoots[i];
        const bool sceneRoot = scene->IsSceneRoot(root);
        // Mode 1: the keys of the root's own keyed nodes, each with its
        // nodes, so that each key's merge looks at its own nodes and not at
        // the whole subtree again. The keyed nodes of a nested group root
        // are its own: the merges below the root reject them.
        CXArray<unsigned long long> keys;
        std::vector<C3DSceneNodeArray> keyNodes;
        std::vector<FBMaterialID> pairs;
        if (mode == kCollapseByKey)
            owners.KeysOf(root, keys, keyNodes);
        else
            pairs = owners.PairsOf(root);

        C3DSceneNode* groupParent = owners.GroupParent(root);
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
            // Mode 2: one merge per pair of the subtree, each over the nodes
            // a walk of the subtree would offer the filter but for those of
            // finished nested group roots, which are done and refused; a walk
            // per root and pair made nested group roots quadratic in their
            // depth. The pairs come in the order the scene's merge by
            // materials takes them, and a node is named as it names them.
            C3DSceneNodeArray nodes;
            owners.NodesOf(root, finished, nodes);
            C3DCollapseByMaterialFilter filter(&host, &events, &done, keptGroups);
            CFBMaterialHashMap pairMap;
            for (const FBMaterialID& pair : pairs)
                pairMap.AddCount(pair, 1);
            int index = 0;
            for (unsigned int pos = pairMap.GetFirstPos(); pos != kHashNoPosition; ++index) {
                FBMaterialID pair;
                unsigned int count = 0;
                pairMap.GetNext(pos, pair, count);
                filter.SetFBMaterial(pair, true);
                C3DSceneNode* merged = scene->ConcatenateNodes(nodes, &filter);
                if (!merged)
                    continue;
                if (merged->GetName().IsEmpty())
                    merged->SetName(pairName(*scene, pair, index));
                kept.Add(AddNodeInfo{merged, copy, true});
                FindEvent(events, merged)->m_record.SetParentGuid(memberParent, false);
            }
            for (int n = 0; n < nodes.GetSize(); ++n)
                done.Insert(nodes[n]);
            finished.insert(root);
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

    // The nodes are linked first and join the scene in one walk at the end:
    // deeper group roots come first, so adding each node to the scene in
    // turn walked everything already linked below it again (quadratic in
    // the nesting). The links are made in the same order as before.
    for (int i = 0; i < kept.GetSize(); ++i) {
        C3DSceneNode* parent = kept[i].parent;
        C3DSceneNode* copy = nullptr;
        if (parent && copies.Find(parent, copy))
            parent = copy;
        else if (parent && groupRootGuids.IsFound(parent))
            parent = nullptr;  // a group root whose copy failed is gone
        scene->AddChild(parent ? parent : scene->GetRoot(), kept[i].node, false);
    }
    scene->UpdateParenting(scene, scene->GetRoot());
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
