// The scene: the node tree with its walk cursor and node filter, lookups,
// selection and counts, the settings kept in the scene's property bag and
// the kept document of the format the scene was read from.
#include "3DModule/3DScene.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPatch.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/MaterialMap.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// The last node of the node's subtree in walk order (the node itself for a leaf).
C3DSceneNode* lastInSubtree(C3DSceneNode* node) {
    // Each round steps to the first child and then right to its last sibling, so the answer is the
    // last child of the last child. For A with children B and C, and D under C, the steps are A,
    // C, D, and D is returned.
    for (;;) {
        CTreeNode* child = CTree::GetChild(node);
        if (!child)
            return node;
        while (CTree::GetRight(child))
            child = CTree::GetRight(child);
        node = static_cast<C3DSceneNode*>(child);
    }
}

// Whether the node is the ancestor itself or lies below it.
bool isInSubtree(C3DSceneNode const* node, C3DSceneNode const* ancestor) {
    // The climb starts at the node itself, so a node counts as inside its own subtree. A null node
    // or a null ancestor gives false.
    for (CTreeNode const* at = node; at; at = CTree::GetConstParent(at))
        if (at == ancestor)
            return true;
    return false;
}

// The frame a node gives its children: its own keys in front of its
// ancestors' up to the root, the root left out. A child's placement takes
// its parents' keys alone, so a parent's pivot, which only moves the
// parent's own geometry, is no part of it; and the root's matrix stays
// above whatever moves inside the scene. A node taken out of the scene
// gives its own keys and its ancestors' there.
C4x4TMatrix<float> frameForChildren(C3DSceneNode const* node, C3DSceneNode const* root, int time) {
    // A null node and the root both get this untouched matrix, so callers can multiply by the
    // result without a test of their own.
    C4x4TMatrix<float> frame;
    if (!node || node == root)
        return frame;
    node->GetObjectLocalTM(time, frame);
    C4x4TMatrix<float> above;
    // The climb goes upwards and each ancestor's matrix goes in front of what is gathered so far.
    // For root > A > B > node the result is A * B * node. For a node outside the scene the loop
    // ends at the null parent instead of at the root.
    for (CTreeNode const* at = CTree::GetConstParent(node); at && at != root; at = CTree::GetConstParent(at)) {
        static_cast<C3DSceneNode const*>(at)->GetObjectLocalTM(time, above);
        frame = above * frame;
    }
    return frame;
}

// Centimetres per unit, indexed by _UNIT_MODE.
constexpr double kUnitFactors[] = {
    1.0,        // undefined
    1e-7,       // nanometre
    0.0001,     // micrometre
    0.1,        // millimetre
    1.0,        // centimetre
    100.0,      // metre
    100000.0,   // kilometre
    2.54,       // inch
    30.48,      // foot
    91.44,      // yard
    160934.4,   // mile
};

// The single-precision upper bound of a smoothing angle in degrees.
constexpr double kMaxSmoothDegrees = double(180.01f);

}  // namespace

// ---- filter -----------------------------------------------------------------------------

bool C3DFilter::ProcessNode(C3DSceneNode const* node) const { return ProcessNode(m_filterFlags, node); }

// The filter's flags speak about nodes alone, so here each face passes whatever they are.
bool C3DFilter::ProcessFace(C3DBaseObject const*, C3DFace const&) const { return true; }

bool C3DFilter::ProcessPoint(C3DBaseObject const*, C3DTPoint<float> const&) const { return true; }

// Each flag can only refuse, and a node that no set flag refuses passes. With flags of 0 the node
// is not even looked at.
bool C3DFilter::ProcessNode(unsigned int flags, C3DSceneNode const* node) {
    // An object marked empty is refused just like a missing one, so code behind this flag may use
    // the object without testing for null.
    if (flags & kFilterNeedsObject) {
        C3DBaseObject const* const object = node->GetBaseObject();
        if (!object || object->IsFlagSet(kObjectEmpty))
            return false;
    }
    if ((flags & kFilterSkipHidden) && node->IsFlagSet(kNodeHidden))
        return false;
    if ((flags & kFilterNeedsSelected) && !node->IsFlagSet(kNodeSelected))
        return false;
    return true;
}

// ---- cursor -----------------------------------------------------------------------------

C3DNodePos::C3DNodePos(C3DNodePos const& other)
    : m_scene(other.m_scene),
      m_filter(other.m_filter),
      m_kindMask(other.m_kindMask),
      m_mode(other.m_mode),
      m_node(other.m_node),
      m_limit(other.m_limit),
      m_visited(other.m_visited) {
    // Copies of a cursor share one set of visited object IDs. An object met through one copy is
    // therefore skipped by the others too, and each copy holds its own reference to the set.
    if (m_visited)
        m_visited->AddRef();
}

C3DNodePos& C3DNodePos::operator=(C3DNodePos const& other) {
    if (this == &other)
        return *this;
    // The new reference is taken before the old one is given back. Both cursors may share the same
    // set, and releasing first could destroy it while it is still needed.
    if (other.m_visited)
        other.m_visited->AddRef();
    DeleteMe(m_visited);
    m_scene = other.m_scene;
    m_filter = other.m_filter;
    m_kindMask = other.m_kindMask;
    m_mode = other.m_mode;
    m_node = other.m_node;
    m_limit = other.m_limit;
    m_visited = other.m_visited;
    return *this;
}

// Gives back this cursor's reference to the visited set, matching the AddRef of the copy
// constructor and of assignment.
C3DNodePos::~C3DNodePos() { DeleteMe(m_visited); }

// A node without object has kind 0, which no mask can match, so such nodes are left out unless the
// walk asked for them. When it did, any mask but 0 takes them. Callers that walk without that mode
// rely on this and use the object without a null test.
bool C3DNodePos::MatchesKind(C3DSceneNode const* node) const {
    C3DBaseObject const* const object = node->GetBaseObject();
    unsigned int const kind = object ? unsigned(object->GetKindOf()) : 0u;
    if (kind == 0 && (m_mode & kModeNodesWithoutObject))
        return m_kindMask != 0;
    return (m_kindMask & kind) != 0;
}

// The order of the tests matters: the visited test comes last because it also records the object's
// ID. A sharer refused by its kind or by the filter must not use up the ID, or a later sharer that
// fits would be skipped. For the same reason a second call for the same shared object gives false.
bool C3DNodePos::Accepts(C3DSceneNode* node) {
    if (!MatchesKind(node))
        return false;
    if (m_filter && !m_filter->ProcessNode(node))
        return false;
    if (m_visited) {
        C3DBaseObject const* const object = node->GetBaseObject();
        // A node without object counts as unshared: it is always returned.
        if (object && object->GetInstanceCount() != 1 && !m_visited->Insert(object->GetObjectID()))
            return false;
    }
    return true;
}

// Moves the cursor to the next acceptable node after the given one in walk order, or ends it. The
// given node itself is not tested again, so callers may pass one that has just been refused.
void C3DNodePos::AdvanceFrom(C3DSceneNode* from) {
    if (m_mode & kModeSingleNode) {
        End();
        return;
    }
    CTree const* const tree = m_scene;
    for (CTreeNode* at = tree->GetNextNode(from, m_limit); at; at = tree->GetNextNode(at, m_limit)) {
        C3DSceneNode* const candidate = static_cast<C3DSceneNode*>(at);
        if (Accepts(candidate)) {
            m_node = candidate;
            return;
        }
    }
    End();
}

// The cursor keeps the bare pointer and asks the filter at each later step, so the filter must
// outlive the walk. Set it before the first GetNextNode, since nodes handed out earlier were not
// put to it.
void C3DNodePos::SetFilter(C3DFilter* filter) {
    m_filter = filter;
    // The waiting node was chosen before this filter was known, so it is tested now and stepped
    // over when refused.
    if (filter && m_node && !filter->ProcessNode(m_node))
        AdvanceFrom(m_node);
}

// A walk that was not started with kWalkSharedOnce keeps no set, and the answer is then false for
// any ID.
bool C3DNodePos::CheckObjectID(unsigned int id) const {
    return m_visited && m_visited->IsEntryAt(m_visited->FindPos(id));
}

// Marks an object as already seen, so that its other sharers are passed over. Without a visited
// set the call does nothing.
void C3DNodePos::AddObjectID(unsigned int id) {
    if (!m_visited)
        return;
    m_visited->Insert(id);
    // The waiting node was accepted before the ID was added. If it holds that very object, the
    // cursor has to move on, or the next call would still hand it out.
    C3DBaseObject const* const object = m_node ? m_node->GetBaseObject() : nullptr;
    if (object && object->GetObjectID() == id)
        AdvanceFrom(m_node);
}

// ---- construction -----------------------------------------------------------------------

C3DScene::C3DScene() {
    // The group, then the root, are held here until the tree holds the root:
    // memory refused for the node or its name must not leave either behind.
    C3DObjectCreator creator;
    PartHolder<C3DBaseObject> group(creator.GetNewGroupObject());
    PartHolder<C3DSceneNode> root(new C3DSceneNode(group.get()));
    group.release();
    root->SetName("Scene");
    root->SetScene(this);
    SetRoot(root.release());
}

// The tree base deletes the nodes (the root last) after the members went.
C3DScene::~C3DScene() { ReleaseParserInfo(); }

C3DScene* C3DScene::Create() { return new C3DScene; }

// ---- node tree --------------------------------------------------------------------------

C3DSceneNode* C3DScene::GetParent(C3DSceneNode* node) {
    return static_cast<C3DSceneNode*>(CTree::GetParent(node));
}

// A null node stands for the root, so the top-level nodes can be listed without fetching the root
// first.
C3DSceneNode* C3DScene::GetChildNode(C3DSceneNode* node) const {
    return static_cast<C3DSceneNode*>(CTree::GetChild(node ? node : GetRoot()));
}

C3DSceneNode* C3DScene::GetRightNode(C3DSceneNode* node) { return static_cast<C3DSceneNode*>(CTree::GetRight(node)); }

unsigned int C3DScene::GetDirectChildCount(C3DSceneNode* node, unsigned int) const {
    return GetChildNbr(node ? node : GetRoot(), true);
}

// Counts what lies strictly below the node, as the walk is bounded by it but does not begin with
// it. A null node counts the whole scene below the root. Nodes without object are left out, and
// each sharer of an object counts.
unsigned int C3DScene::GetChildCount(C3DSceneNode* node, unsigned int kindMask) const {
    C3DNodePos cursor = GetFirstNode(kindMask, kWalkInsideStart, node, nullptr);
    unsigned int count = 0;
    while (GetNextNode(cursor))
        ++count;
    return count;
}

int C3DScene::GetChildDepth(C3DSceneNode const* node) {
    if (!node)
        return -1;
    return int(CTree::GetDepth(node)) - 1;
}

// The nodes' tree comparison accepts any node, so a search through it would
// find every candidate; the links are followed instead.
bool C3DScene::IsChildNode(C3DSceneNode* node, C3DSceneNode const* candidate) {
    if (!candidate)
        return false;
    if (candidate == GetRoot())
        return true;
    C3DSceneNode const* const start = node ? node : GetRoot();
    // A node without children holds no other: the candidate's parents are
    // not walked (deep in a chain, they are many).
    if (!CTree::GetConstChild(start))
        return false;
    // A node is not its own child, so the start is ruled out before the climb, which would accept
    // it.
    return candidate != start && isInSubtree(candidate, start);
}

void C3DScene::AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool last) {
    if (!node)
        return;
    // Read before the node is linked, because linking may move the generation on. The value tells
    // below whether the index of held IDs was up to date at that moment.
    uint64_t const before = SceneObjectsGeneration();
    AddChild(parent ? parent : GetRoot(), node, last);
    // The hooks run once the node hangs in the tree, so that OnParentingChanged finds the new
    // parent in place. An index that was already stale is left so, and HoldsObjectID rebuilds it
    // when next asked.
    UpdateParenting(this, node);
    // The index of held IDs takes in what came, so that copies made one
    // node at a time into a large scene do not index it again each time.
    if (m_heldObjectIDsGeneration != before)
        return;
    // The added node may bring a whole subtree with it, so the loop covers the node and all below
    // it, bounded by the node itself.
    for (CTreeNode* added = node; added; added = CTree::GetNextNode(added, node))
        if (C3DBaseObject const* const object = static_cast<C3DSceneNode*>(added)->GetBaseObject())
            m_heldObjectIDs.insert(object->GetObjectID());
    // The index now holds the old IDs and the new ones, so it is stamped with the generation
    // reached after linking. Without the stamp the next HoldsObjectID would build it again.
    m_heldObjectIDsGeneration = SceneObjectsGeneration();
}

void C3DScene::UpdateParenting(C3DScene* scene, C3DSceneNode* node) {
    if (!node)
        return;
    // The root keeps its scene and gets no notice, even when it is the node passed in, while the
    // nodes below it are still told.
    if (node != GetRoot()) {
        node->SetScene(scene);
        node->OnParentingChanged();
    }
    // The scene is set before each notice, so a node's hook already sees the scene it now belongs
    // to, or null when it was taken out.
    for (CTreeNode* below = CTree::GetNextNode(node, node); below; below = CTree::GetNextNode(below, node)) {
        static_cast<C3DSceneNode*>(below)->SetScene(scene);
        static_cast<C3DSceneNode*>(below)->OnParentingChanged();
    }
}

// With remove set the subtree is deleted, and a null node or the root means the whole tree and
// gives null. Otherwise the subtree is only unlinked, stays in memory and is told that it has no
// scene.
C3DSceneNode* C3DScene::RemoveNode(C3DSceneNode* node, bool remove) {
    if (remove) {
        if (!node || node == GetRoot()) {
            DeleteAll();
            return nullptr;
        }
        return static_cast<C3DSceneNode*>(DeleteNode(node));
    }
    C3DSceneNode* const unlinked = node ? node : GetRoot();
    C3DSceneNode* const result = static_cast<C3DSceneNode*>(CTree::RemoveNode(unlinked));
    // The notice goes to the node that was unlinked, not to the tree's result, which is another
    // matter and may be null.
    UpdateParenting(nullptr, unlinked);
    return result;
}

bool C3DScene::RemoveNode(C3DSceneNode* node, C3DNodePos& cursor, bool remove) {
    // The node after the removed subtree is found before the subtree goes;
    // whether the cursor takes it is asked afterwards, when the removed
    // sharers no longer count.
    C3DSceneNode* const limit = cursor.m_limit;
    // When the removed subtree holds the walk's limit, the limit itself included, nothing is left
    // to walk. The limit is also not to be used after the removal, as it may be deleted.
    bool const limitGoes = !node || node == GetRoot() || (limit && isInSubtree(limit, node));
    C3DSceneNode* next = nullptr;
    // The search starts from the last node of the subtree, so that it lands outside it. With top
    // nodes A and C, and B under A, removing A starts at B and finds C.
    if (!limitGoes)
        next = static_cast<C3DSceneNode*>(CTree::GetNextNode(lastInSubtree(node), limit));
    C3DSceneNode* const result = RemoveNode(node, remove);
    // The cursor ends when the removal gave no node back, when it took the limit along, when it
    // left the limit without children, or when the walk was for a single node.
    if (!result || limitGoes || (result == limit && !CTree::GetChild(limit)) ||
        (cursor.m_mode & C3DNodePos::kModeSingleNode)) {
        cursor.End();
        return true;
    }
    // A walk that had already run out stays ended; it is not started again at the node after the
    // removed ones.
    if (!cursor.IsInProgress())
        return true;
    // The cursor may stand inside the subtree that has just gone, because GetNextNode moves it
    // ahead before handing a node out. It is therefore placed anew from the node found beforehand.
    if (!next)
        cursor.End();
    else if (cursor.Accepts(next))
        cursor.m_node = next;
    else
        cursor.AdvanceFrom(next);
    return true;
}

bool C3DScene::ReplaceNode(C3DSceneNode* newNode, C3DSceneNode* oldNode, bool remove) {
    if (!newNode || !oldNode)
        return false;
    // If the tree refuses the exchange, no node has been told anything and the scene is as it was.
    if (!CTree::ReplaceNode(newNode, oldNode, remove))
        return false;
    // The old node is told that it left only when it was kept. With remove set it no longer exists
    // and must not be touched.
    if (!remove)
        UpdateParenting(nullptr, oldNode);
    UpdateParenting(this, newNode);
    return true;
}

// Folds the parent's own movement into the node's matrix keys, so that the node keeps its
// placement once it no longer hangs under that parent. Both nodes need keys at the same times
// first, so the parent is given extra matrix keys as well.
bool C3DScene::MergeMatrixKeyframes(C3DSceneNode* parent, C3DSceneNode* node) {
    if (!parent || !node)
        return false;
    // Matrix keys at every key time of one node on the other.
    auto spreadKeyTimes = [](C3DSceneNode* from, C3DSceneNode* to) {
        // Keys of several kinds can stand at one time, so a time equal to the one before is
        // skipped: times 0, 0, 10 make keys at 0 and 10. The first key is let through by its
        // index, because the start value 0 may be its real time. Equal times have to be neighbours
        // for this to work.
        uint32_t const count = from->GetKeyNbr(0);
        int previous = 0;
        for (uint32_t i = 0; i < count; ++i) {
            int time = 0;
            from->GetConstKeyByIndex(i, &time, 0);
            if (i == 0 || time != previous)
                to->CreateKey(time, kKeyMatrix, 0);
            previous = time;
        }
    };
    // After both calls each node has a key at the times of either. With the parent at 0 and 10 and
    // the node at 5, both end up with 0, 5 and 10, so the loop below can go by the parent's keys
    // alone.
    spreadKeyTimes(parent, node);
    spreadKeyTimes(node, parent);
    uint32_t const count = parent->GetKeyNbr(0);
    int previous = 0;
    for (uint32_t i = 0; i < count; ++i) {
        int time = 0;
        parent->GetConstKeyByIndex(i, &time, 0);
        if (i != 0 && time == previous)
            continue;
        previous = time;
        // The parent's keys alone, as its children see it (its local matrix
        // would bring in its pivot, and for a child of the root the root's
        // matrix, which stays above the node anyway).
        C4x4TMatrix<float> local;
        // Under the root the matrix stays as constructed, so the node's keys keep their values and
        // merely gain the root's key times.
        if (!IsSceneRoot(parent))
            parent->GetObjectLocalTM(time, local);
        // The node already has a key at this time from the spreading above, and the flag keeps
        // this call from evaluating one while the keys are half rewritten. The parent's matrix
        // then goes in front: new key = parent * own.
        C3DMatrixKey* const key = static_cast<C3DMatrixKey*>(node->CreateKey(time, kKeyMatrix, kCreateKeyNoEvaluate));
        if (key)
            key->SetMatrix(local * key->ToMatrix());
    }
    // One notice after the loop covers all the matrices set in it, so nothing is worked out from a
    // half merged set of keys.
    node->KeyframesChanged(kKeyMatrix);
    return true;
}

bool C3DScene::ChangeNodeParent(C3DSceneNode* parent, C3DSceneNode* node) {
    if (!node)
        return false;
    // The tree cannot move the root, nor a node under itself or one of its
    // descendants: say so before any key is rewritten for a move that will
    // not happen.
    if (node == GetRoot() || isInSubtree(parent ? parent : GetRoot(), node))
        return false;
    // The inverse of the frame the new parent gives its children (its pivot
    // and the root's matrix are no part of it).
    C4x4TMatrix<float> toParent;
    // A null parent means the root, whose frame is left out, so the matrix stays as constructed.
    // It also stays so when the parent's frame cannot be inverted, for instance with a scale of 0.
    if (parent) {
        C4x4TMatrix<float> inverse;
        if (frameForChildren(parent, GetRoot(), 0).Inverse(inverse))
            toParent = inverse;
    }
    // The merge below brings in the old parent's own keys; the frame of
    // that parent's parent comes in front of them, or a node moved out of a
    // deeper branch would lose every ancestor's turn and move but its
    // parent's.
    C3DSceneNode* const oldParent = GetParent(node);
    // For root > G > P > node, P is the old parent and G the one above it. The merge turns each
    // key into P * key, and the lambda puts inverse(new parent) * G in front. For a node directly
    // below the root, or one level deeper, nothing is left above.
    C3DSceneNode* const oldGrandparent = oldParent ? GetParent(oldParent) : nullptr;
    C3DSceneNode* const above = oldGrandparent && !IsSceneRoot(oldGrandparent) ? oldGrandparent : nullptr;
    // The frame above is taken at each key's own time, since those ancestors may be moving too.
    auto const towardsNewParent = [&](int time) {
        if (!above)
            return toParent;
        return toParent * frameForChildren(above, GetRoot(), time);
    };
    // This has to run before the keys are counted, because it adds keys to the node at the old
    // parent's times.
    if (oldParent)
        MergeMatrixKeyframes(oldParent, node);
    uint32_t const count = node->GetKeyNbr(kKeyMatrix);
    // A node without matrix keys has no placement of its own to carry over, so a single key at
    // time 0 holds the change of frame alone.
    if (count == 0) {
        node->AddKey(0, new C3DMatrixKey(towardsNewParent(0)));
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            int time = 0;
            C3DMatrixKey* const key = static_cast<C3DMatrixKey*>(node->GetKeyByIndex(i, &time, kKeyMatrix));
            // The new parent's inverse goes in front (column vectors), so
            // the world placement stays.
            if (key)
                key->SetMatrix(towardsNewParent(time) * key->ToMatrix());
        }
        node->KeyframesChanged(kKeyMatrix);
    }
    // The link is changed last: the old parent and the one above it were found through the tree
    // and were needed until here. The scene stays the same, but the moved subtree still has to
    // hear of its new parent.
    MoveNode(node, parent ? parent : GetRoot());
    UpdateParenting(this, node);
    return true;
}

void C3DScene::RemoveAllNodes() { DeleteAll(); }

// The file name, unit, scale, smoothing settings and texture folders all live in the property bag,
// so they go as well and the scene falls back on its defaults and the user's preferences.
void C3DScene::RemoveAll() {
    RemoveAllNodes();
    m_materials.RemoveAll();
    m_customData.RemoveAll();
    ReleaseParserInfo();
}

// Deletes the nodes the filter accepts, beginning with the start node itself; with no filter that
// is each node the walk meets. A deleted node takes its whole subtree along, including nodes the
// filter would have kept. A null start means the whole scene below the root.
bool C3DScene::DeleteNodes(C3DSceneNode* node, C3DFilter* filter) {
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkFromStart | kWalkInsideStart, node, nullptr);
    // Set before the first node is fetched, so that the waiting first node is put to the filter
    // too.
    cursor.SetFilter(filter);
    while (C3DSceneNode* const found = GetNextNode(cursor)) {
        // Compared before the removal, while the found node still exists.
        bool const isStart = found == node;
        RemoveNode(found, cursor, true);
        // The start node took its whole subtree with it.
        if (isStart)
            break;
    }
    return true;
}

// ---- traversal --------------------------------------------------------------------------

C3DNodePos C3DScene::GetFirstNode(unsigned int kindMask, unsigned int flags, C3DSceneNode* start,
                                  C3DSceneNode* limit) const {
    // Sets up a walk and places the cursor on its first node without handing it out; GetNextNode
    // does that. A walk without a match gives a cursor with no node, so the usual loop simply does
    // not run.
    C3DNodePos cursor;
    cursor.m_scene = this;
    cursor.m_kindMask = kindMask;
    cursor.m_limit = limit;
    if (flags & kWalkSharedOnce)
        cursor.m_visited = new C3DInstanceID;
    if (flags & kWalkNodesWithoutObject)
        cursor.m_mode |= C3DNodePos::kModeNodesWithoutObject;
    // The start then takes the place of any limit passed in. With a null start the limit becomes
    // null, and the walk covers the whole scene.
    if (flags & kWalkInsideStart)
        cursor.m_limit = start;
    // The root is not a node to be returned: asked to begin at it, or at null, the walk begins at
    // its first child instead. Callers that also mean the root have to handle it themselves.
    if ((flags & kWalkFromStart) && start && start != GetRoot()) {
        cursor.m_node = start;
        // A leaf that is its own limit has nothing after it. The mode ends the walk after this one
        // node without asking the tree for a next one.
        if (start == cursor.m_limit && !CTree::GetChild(start))
            cursor.m_mode |= C3DNodePos::kModeSingleNode;
    } else {
        cursor.m_node = static_cast<C3DSceneNode*>(CTree::GetChild(start ? start : GetRoot()));
    }
    // No filter can be set yet, so the kind is all there is to test on the first node. The nodes
    // after it go through Accepts.
    if (cursor.m_node && !cursor.MatchesKind(cursor.m_node))
        cursor.AdvanceFrom(cursor.m_node);
    // The first node may have been taken without Accepts, so its object's ID is recorded here.
    // Otherwise a later sharer would be returned as if the object were new.
    if (cursor.m_visited && cursor.m_node && cursor.m_node->GetBaseObject())
        cursor.m_visited->Insert(cursor.m_node->GetBaseObject()->GetObjectID());
    return cursor;
}

// Hands out the waiting node and moves the cursor on before returning, so the caller may change
// the returned node. The cursor already points at a following node, so nodes deleted during a walk
// have to go through the RemoveNode that takes the cursor.
C3DSceneNode* C3DScene::GetNextNode(C3DNodePos& cursor) const {
    if (cursor.m_node && cursor.m_node == GetRoot())
        cursor.m_node = static_cast<C3DSceneNode*>(CTree::GetChild(GetRoot()));
    C3DSceneNode* const node = cursor.m_node;
    if (node)
        cursor.AdvanceFrom(node);
    return node;
}

// The object is null at the end of the walk. During it, the object can be null only in a walk that
// asked for nodes without object.
C3DSceneNode* C3DScene::GetNextNode(C3DBaseObject*& object, C3DNodePos& cursor) const {
    C3DSceneNode* const node = GetNextNode(cursor);
    object = node ? node->GetBaseObject() : nullptr;
    return node;
}

C3DSceneNode* C3DScene::GetNextNode(C3DGeomObject*& object, C3DNodePos& cursor) const {
    C3DSceneNode* const node = GetNextNode(cursor);
    object = node ? node->GetGeomObject() : nullptr;
    return node;
}

// ---- lookups ----------------------------------------------------------------------------

C3DBaseObject* C3DScene::GetObjectByID(unsigned int id) const {
    if (id == kNoObjectID)
        return nullptr;
    // This walk leaves out nodes without object, so the object can be used in the loop without a
    // null test.
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (GetNextNode(object, cursor))
        if (object->GetObjectID() == id)
            return object;
    return nullptr;
}

// Answers from an index of the IDs in the tree, which is rebuilt by one walk whenever the
// generation has moved since it was made. Though const, the method rewrites that index, so calls
// from several threads on one scene need a lock around them.
bool C3DScene::HoldsObjectID(unsigned int id) const {
    uint64_t const now = SceneObjectsGeneration();
    if (m_heldObjectIDsGeneration != now) {
        m_heldObjectIDs.clear();
        C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (GetNextNode(object, cursor))
            m_heldObjectIDs.insert(object->GetObjectID());
        m_heldObjectIDsGeneration = now;
    }
    return m_heldObjectIDs.count(id) != 0;
}

C3DSceneNode* C3DScene::GetNodeByID(unsigned int id) const {
    if (id == kNoObjectID)
        return nullptr;
    // Neither the root nor a node without object is met by this walk, so their IDs are not found
    // here.
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        if (node->GetNodeID() == id)
            return node;
    return nullptr;
}

// The start node itself is not searched, only what lies below it. Without clear, the returned
// number includes the entries the list already had.
int C3DScene::GetInstancesByID(C3DSceneNode* start, unsigned int objectID, C3DSceneNodeArray& nodes,
                               bool clear) const {
    if (clear)
        nodes.RemoveAll();
    if (objectID == kNoObjectID)
        return nodes.GetSize();
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkInsideStart, start, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = GetNextNode(object, cursor))
        if (object->GetObjectID() == objectID)
            nodes.Add(node);
    return nodes.GetSize();
}

int C3DScene::GetInstancesByID(C3DSceneNode* start, C3DSceneNode* node, C3DSceneNodeArray& nodes,
                               bool clear) const {
    if (clear)
        nodes.RemoveAll();
    if (!node)
        return 0;
    C3DBaseObject const* const object = node->GetBaseObject();
    // The list has been cleared above if that was asked for, so the inner call is told to keep
    // what is there. An object used once needs no search: the node is its only instance.
    if (object && object->IsInstanciated())
        return GetInstancesByID(start, object->GetObjectID(), nodes, false);
    nodes.Add(node);
    return 1;
}

int C3DScene::GetNodesByType(C3DSceneNode* node, unsigned int kindMask, C3DSceneNodeArray& nodes, bool sharedOnce,
                             bool clear) const {
    if (clear)
        nodes.RemoveAll();
    // Here the start node takes part as well. With sharedOnce, each shared object is represented
    // by the first of its nodes that the walk meets.
    unsigned int const flags = kWalkFromStart | kWalkInsideStart | (sharedOnce ? kWalkSharedOnce : 0u);
    C3DNodePos cursor = GetFirstNode(kindMask, flags, node, nullptr);
    while (C3DSceneNode* const found = GetNextNode(cursor))
        nodes.Add(found);
    return nodes.GetSize();
}

int C3DScene::GetNodesByMaterial(C3DSceneNode* node, unsigned int materialID, C3DSceneNodeArray& nodes,
                                 bool clear) const {
    if (clear)
        nodes.RemoveAll();
    if (materialID == kNoObjectID)
        return nodes.GetSize();
    // Only what lies below the node is searched, whereas GetMaterials counts the node itself too.
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, kWalkInsideStart, node, nullptr);
    C3DGeomObject* object = nullptr;
    CMaterialCountMap used;
    while (C3DSceneNode* const found = GetNextNode(object, cursor)) {
        object->GetMaterialsHashMap(used, true, true);
        if (used.IsFound(materialID))
            nodes.Add(found);
    }
    return nodes.GetSize();
}

int C3DScene::GetMaterials(C3DSceneNode* node, CMaterialUseMap& uses, bool clear) const {
    if (clear) {
        // Sizing alone keeps the entries when the size does not change.
        uses.Free();
        uses.InitHashTable(m_materials.GetCount());
    }
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, kWalkFromStart | kWalkInsideStart, node, nullptr);
    C3DGeomObject* object = nullptr;
    CMaterialCountMap used;
    while (GetNextNode(object, cursor)) {
        object->GetMaterialsHashMap(used, true, true);
        // The map ends up with the number of nodes using each material, and the face count read
        // along the way is dropped. A material on 10 faces of each of 3 nodes counts 3, not 30.
        // Nodes sharing one object count one by one.
        for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
            unsigned int id = 0;
            unsigned int faces = 0;
            used.GetNext(pos, id, faces);
            unsigned int nodes = 0;
            uses.Find(id, nodes);
            uses.Insert(id, nodes + 1);
        }
    }
    return int(uses.GetCount());
}

// The map is not cleared, so the curves' counts are added to what it already holds, for instance
// the result of GetMaterials.
int C3DScene::GetCurveMaterials(C3DSceneNode* node, CMaterialUseMap& uses) const {
    C3DNodePos cursor = GetFirstNode(kObjectCurve, kWalkFromStart | kWalkInsideStart, node, nullptr);
    C3DBaseObject* object = nullptr;
    while (GetNextNode(object, cursor)) {
        // The cast rests on the walk's mask, which lets through objects of the curve kind and
        // nothing else.
        unsigned int const id = static_cast<C3DCurve*>(object)->GetMaterialID();
        unsigned int nodes = 0;
        uses.Find(id, nodes);
        uses.Insert(id, nodes + 1);
    }
    return int(uses.GetCount());
}

void C3DScene::SortNodesByDepth(C3DSceneNodeArray& nodes) {
    int const count = nodes.GetSize();
    if (count < 2)
        return;
    // Each node's depth is taken once, and each ancestor's on the way is
    // kept for the nodes below it: a depth asked for at every comparison
    // climbed the whole chain each time (32,000 nodes of one chain took
    // 103 s to sort).
    std::unordered_map<CTreeNode const*, int> ancestors;  // node -> number of its ancestors
    std::vector<CTreeNode const*> climbed;
    auto depthOf = [&](C3DSceneNode const* node) {
        if (!node)
            return -1;
        climbed.clear();
        int above = 0;  // ancestors of the last node climbed
        // The climb stops at the first ancestor whose count is known and collects the nodes passed
        // on the way. With the root known as 0 and D under C under the root, C and D are collected
        // and C's count starts at 1.
        for (CTreeNode const* at = node; at; at = CTree::GetConstParent(at)) {
            auto const known = ancestors.find(at);
            if (known != ancestors.end()) {
                above = known->second + 1;
                break;
            }
            climbed.push_back(at);
        }
        // Read back from the top down, the collected nodes get rising counts: in the example C
        // gets 1 and D gets 2. They serve the later nodes of the list as well.
        for (auto at = climbed.rbegin(); at != climbed.rend(); ++at)
            ancestors[*at] = above++;
        // One is taken off, so a direct child of the root has depth 0, and the root has -1 like a
        // null entry. Both come first in the sorted list.
        return ancestors[node] - 1;
    };
    std::vector<std::pair<int, C3DSceneNode*>> byDepth;
    byDepth.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        byDepth.emplace_back(depthOf(nodes[i]), nodes[i]);
    // Nodes of equal depth keep the order they had in the list, and parents come before their
    // children.
    std::stable_sort(byDepth.begin(), byDepth.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    for (int i = 0; i < count; ++i)
        nodes[i] = byDepth[size_t(i)].second;
}

// ---- selection --------------------------------------------------------------------------

void C3DScene::Select(bool select) {
    // The walk passes over the root and nodes without object, so their selection flags stay as
    // they are.
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        node->SetFlag(kNodeSelected, select);
}

void C3DScene::Select(C3DSceneNode* node, unsigned int flags) {
    if (!node)
        return;
    // The old selection has to go before the node is marked, as clearing afterwards would take the
    // new mark away too.
    if (!(flags & kSelectKeep))
        Select(false);
    node->SetFlag(kNodeSelected, true);
    // Holds the object IDs of what is selected, so that one walk at the end can find all their
    // sharers. The hash table keeps each ID once, however many nodes share it.
    CHashTable<unsigned int> objects;
    // The start node may have no object, hence the test. The nodes met by the walk below it need
    // none, because that walk returns nodes with an object.
    if ((flags & kSelectInstances) && node->GetBaseObject())
        objects.Insert(node->GetObjectID());
    if (flags & kSelectSubtree) {
        C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkInsideStart, node, nullptr);
        while (C3DSceneNode* const below = GetNextNode(cursor)) {
            below->SetFlag(kNodeSelected, true);
            if (flags & kSelectInstances)
                objects.Insert(below->GetObjectID());
        }
    }
    // Without the flag, or when no selected node has an object, there are no sharers to look for.
    if (!(flags & kSelectInstances) || objects.GetCount() == 0)
        return;
    // One walk for all the objects: a walk per object cost the subtree's
    // objects times the scene (a node with 32,000 children: 22 s).
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const sharer = GetNextNode(object, cursor))
        if (objects.IsEntryAt(objects.FindPos(object->GetObjectID())))
            sharer->SetFlag(kNodeSelected, true);
}

void C3DScene::Unselect(C3DSceneNode* node) {
    if (node)
        node->SetFlag(kNodeSelected, false);
}

// The list is emptied whatever it held, and a mask of 0 finds nothing.
int C3DScene::GetSelectedNodes(C3DSceneNodeArray& nodes, unsigned int kindMask) const {
    nodes.RemoveAll();
    C3DNodePos cursor = GetFirstNode(kindMask, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        if (node->IsFlagSet(kNodeSelected))
            nodes.Add(node);
    return nodes.GetSize();
}

bool C3DScene::IsNodeSelected(unsigned int kindMask) const {
    C3DNodePos cursor = GetFirstNode(kindMask, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        if (node->IsFlagSet(kNodeSelected))
            return true;
    return false;
}

// ---- counts and instances ---------------------------------------------------------------

int C3DScene::SumOverGeometry(int (C3DGeomObject::*count)() const) const {
    int total = 0;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor)) {
        // The count comes from the final object, which may be missing or not geometric even where
        // the node's own object is, so it is tested rather than the walk's kind. An object shared
        // by three nodes counts three times.
        C3DBaseObject* const final = node->GetFinalObject();
        if (final && final->IsGeomObject())
            total += (static_cast<C3DGeomObject*>(final)->*count)();
    }
    return total;
}

int C3DScene::GetPointNbr() const { return SumOverGeometry(&C3DGeomObject::GetPointNbr); }

int C3DScene::GetFaceNbr() const { return SumOverGeometry(&C3DGeomObject::GetFaceNbr); }

// Works on the nodes below the given one, not on that node itself, and returns how many stopped
// sharing their object. The sharing test is asked afresh at each node, so the last user of an
// object may no longer count as sharing by the time it is reached.
int C3DScene::DeleteInstanciation(C3DSceneNode* node) {
    int made = 0;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, kWalkInsideStart, node, nullptr);
    while (C3DSceneNode* const found = GetNextNode(cursor))
        if (found->IsObjectIntanciated(false) && found->DeleteObjectInstanciation())
            ++made;
    return made;
}

// No copy is made: the same object comes back with one more instance on its count, which the
// caller has to put to use. Null passes through.
C3DBaseObject* C3DScene::CreateObjectInstance(C3DBaseObject* object) {
    if (object)
        object->AddInstance();
    return object;
}

bool C3DScene::MakeGroupForChilds(C3DSceneNode* start) {
    // The nodes are gathered first: the moves below edit the tree the walk
    // would run over. A moved child stays a node of the subtree, so its own
    // children are handled from the same list.
    C3DSceneNodeArray nodes;
    GetNodesByType(start, kObjectGeometric, nodes, false, true);
    C3DObjectCreator creator;
    bool made = false;
    for (int i = 0; i < nodes.GetSize(); ++i) {
        C3DSceneNode* const geometric = nodes[i];
        // Each round takes the first child away, so the loop ends when none is left. A node with
        // children a and b gets two new siblings, groups named a and b, each holding the child of
        // its name.
        while (CTreeNode* child = CTree::GetChild(geometric)) {
            // Ours until linked: its name and keys may be refused memory.
            PartHolder<C3DBaseObject> object(creator.GetNewGroupObject());
            PartHolder<C3DSceneNode> group(new C3DSceneNode(object.get()));
            object.release();
            // The child was placed relative to the geometric node, so the group takes over from
            // that node before the child is hung under it.
            group->Inherit(*geometric, 0);
            group->SetName(static_cast<C3DSceneNode*>(child)->GetName());
            C3DSceneNode* const linked = group.release();
            // The group must be in the tree before the child can be moved under it. The geometric
            // node has a parent, because the walk that gathered it does not return the root.
            AddNode(GetParent(geometric), linked, false);
            MoveNode(child, linked);
            made = true;
        }
    }
    return made;
}

// ---- file -------------------------------------------------------------------------------

CFileNameSpec C3DScene::GetFilename() const {
    // A scene without a stored name gives an empty name and class 0, as the defaults fill in for
    // absent keys.
    CXTString<char> name;
    m_customData.GetString(kSceneFileNameKey, name, CXTString<char>());
    unsigned int fileClass = 0;
    m_customData.GetUInt(kSceneFileClassKey, fileClass, 0);
    return CFileNameSpec(name, fileClass);
}

CXTString<char> C3DScene::GetFilepath() const {
    CXTString<char> name;
    if (!m_customData.GetString(kSceneFileNameKey, name, CXTString<char>()) || name.IsEmpty())
        return CXTString<char>();
    CFileInfo info;
    info.Init(CFileNameSpec(name));
    return info.GetPath();
}

void C3DScene::SetFilename(CFileNameSpec const& name) {
    CXTString<char> current;
    bool const hadName = m_customData.GetString(kSceneFileNameKey, current, CXTString<char>()) && !current.IsEmpty();
    // Naming the same file again changes nothing, neither the material paths nor the stored class.
    if (hadName && !name.GetFileName().IsEmpty() && fileIsSameFile(current, name.GetFileName()))
        return;
    // AdjustPaths hands this scene to the materials. For a scene that already had a name it runs
    // while the old name is still stored, so the order against the lines below matters. For a
    // first name it runs after the new one is stored.
    if (hadName)
        AdjustPaths(name.GetFileName(), true);
    if (!name.GetFileName().IsEmpty()) {
        m_customData.SetString(kSceneFileNameKey, name.GetFileName());
        m_customData.SetUInt(kSceneFileClassKey, name.GetClass());
    } else {
        // Both keys are removed together, so an unnamed scene does not keep the class of its
        // former file.
        m_customData.RemoveCustom(kSceneFileNameKey);
        m_customData.RemoveCustom(kSceneFileClassKey);
    }
    if (!hadName)
        AdjustPaths(name.GetFileName(), true);
}

// ---- units ------------------------------------------------------------------------------

bool C3DScene::IsUnitDefined() const {
    // What counts is whether a scale factor is stored; the default is a mere placeholder. A scene
    // with a unit but no scale factor answers false.
    double factor = 1.0;
    return m_customData.GetDouble(kSceneScaleKey, factor, 1.0);
}

unsigned int C3DScene::GetUnit() const {
    unsigned int unit = 0;
    m_customData.GetUInt(kSceneUnitKey, unit, 0);
    return unit;
}

void C3DScene::SetUnit(unsigned int unit) { m_customData.SetUInt(kSceneUnitKey, unit); }

double C3DScene::GetScaleFactor() const {
    double factor = 1.0;
    m_customData.GetDouble(kSceneScaleKey, factor, 1.0);
    return factor;
}

void C3DScene::SetScaleFactor(double factor) {
    // Zero is ignored, and the old factor stays: lengths are multiplied by it, so all of them
    // would become 0.
    if (factor != 0.0)
        m_customData.SetDouble(kSceneScaleKey, factor);
}

double C3DScene::GetUnitFactor(unsigned int unit) {
    // A unit beyond the table is treated like an undefined one, which also keeps ConvertToUnit
    // from dividing by anything but a table value or 1.
    return unit < sizeof(kUnitFactors) / sizeof(kUnitFactors[0]) ? kUnitFactors[unit] : 1.0;
}

// The scale factor brings x to centimetres and the division brings it to the scene's unit. With a
// factor of 2.54 and metres as the unit, 1000 becomes 1000 * 2.54 / 100 = 25.4. With neither set,
// x comes back unchanged.
double C3DScene::ConvertToUnit(double x) const { return x * GetScaleFactor() / GetUnitFactor(GetUnit()); }

CXTString<char> C3DScene::GetUnitText(bool second) const { return kelvane::GetUnitText(int(GetUnit()), second); }

// ---- texture folders --------------------------------------------------------------------

bool C3DScene::AddTexturePath(CXTString<char> const& path) {
    // A folder that does not exist at this moment is refused, so the list is not filled with names
    // that never led anywhere.
    if (!fileIsDirectory(path))
        return false;
    CXTString<char> folder = path;
    // The folder is given its closing slash before it is compared and stored, so that entries have
    // one form.
    fileSlashTerminate(folder);
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    for (int i = 0; i < folders.GetSize(); ++i)
        if (fileCompareDirectory(folders[i], folder) == 1)
            return false;
    folders.Add(folder);
    // The bag holds the folders as one value, so the whole list is read, extended and written
    // back.
    m_customData.SetStringArray(kSceneTexturePathsKey, folders);
    return true;
}

bool C3DScene::GetTexturePath(int index, CXTString<char>& path) const {
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    if (index < 0 || index >= folders.GetSize()) {
        // A bad index empties the caller's path, so an old value cannot be mistaken for a result.
        path = CXTString<char>();
        return false;
    }
    path = folders[index];
    return true;
}

// The number returned is the size of the caller's list, which without clear may include folders it
// had before.
int C3DScene::GetTexturePaths(CXStringArray& paths, bool clear) const {
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    CopyStringArray(paths, folders, clear, false);
    return paths.GetSize();
}

// ---- smoothing and patches --------------------------------------------------------------

float C3DScene::SmoothAngleOf(C3DScene const* scene) {
    // An angle stored in the scene wins over the user's preference. A null scene, as for an object
    // outside any scene, gets the preference directly.
    float const preference = C3DPreferences::Get3DPreferences()->GetSmoothAngle();
    float angle = preference;
    if (scene)
        scene->m_customData.GetFloat(kSceneSmoothAngleKey, angle, preference);
    return angle;
}

_NormalSmoothMode C3DScene::SmoothModeOf(C3DScene const* scene) {
    // Resolved in the same way as the angle: the scene's stored mode first, then the user's
    // preference.
    unsigned int const preference = C3DPreferences::Get3DPreferences()->GetSmoothMode();
    unsigned int mode = preference;
    if (scene)
        scene->m_customData.GetUInt(kSceneSmoothModeKey, mode, preference);
    return _NormalSmoothMode(mode);
}

void C3DScene::SetSmoothAngle(float angle, bool toPreferences) {
    C3DPreferences* const preferences = C3DPreferences::Get3DPreferences();
    // Exactly -1 asks for the user's preference. It is handled before the range test, which would
    // refuse it as negative.
    if (angle == -1.0f) {
        angle = preferences->GetSmoothAngle();
    } else {
        // The bound lies a little above 180 because pi in single precision is slightly too large:
        // 3.1415927f comes to about 180.000005 degrees and must still be accepted.
        double const degrees = double(angle) * 180.0 / M_PI;
        // NaN is out of range too.
        if (!(degrees >= 0.0 && degrees <= kMaxSmoothDegrees))
            return;
    }
    if (angle == GetSmoothAngle())
        return;
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor)) {
        // Objects with an angle of their own are not affected by the scene's, so just those that
        // report taking it from the scene are made to work out their channels again.
        bool fromScene = false;
        object->GetSmoothAngle(&fromScene);
        if (fromScene)
            object->InvalidateChannels(0x50);
    }
    m_customData.SetFloat(kSceneSmoothAngleKey, angle);
    if (toPreferences)
        preferences->SetSmoothAngle(angle);
}

void C3DScene::SetSmoothMode(_NormalSmoothMode mode, bool toPreferences) {
    C3DPreferences* const preferences = C3DPreferences::Get3DPreferences();
    // The value that means "as the scene" would point back at itself if stored in the scene, so
    // the preference is put in its place.
    if (mode == kNormalSmoothScene)
        mode = _NormalSmoothMode(preferences->GetSmoothMode());
    if (mode == GetSmoothMode())
        return;
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor)) {
        // As with the angle, objects that have their own smoothing mode keep their channels.
        bool fromScene = false;
        object->GetSmoothMode(&fromScene);
        if (fromScene)
            object->InvalidateChannels(0x50);
    }
    m_customData.SetUInt(kSceneSmoothModeKey, unsigned(mode));
    if (toPreferences)
        preferences->SetSmoothMode(mode);
}

void C3DScene::SetPatchLevel(unsigned int level) {
    // The bag keeps the level as given, while the patches get the value LevelOf makes of it.
    // Geometry that is not a patch is passed over by the cast.
    m_customData.SetUInt(kScenePatchLevelKey, level);
    int const patchLevel = C3DPatch::LevelOf(level);
    C3DNodePos cursor = GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (GetNextNode(object, cursor))
        if (C3DPatch* const patch = ObjectCast<C3DPatch>(object))
            patch->SetLevel(patchLevel);
}

// ---- time -------------------------------------------------------------------------------

bool C3DScene::SetCurrentTime(int time) {
    // The time is first fitted to the range of the scene's keys, and it is the fitted time that is
    // compared and stored. A request that comes to the present time returns false and leaves the
    // objects alone.
    int const adjusted = GetTimeRange(0).AdjustTime(time);
    if (adjusted == m_currentTime)
        return false;
    // Stored before the objects are invalidated, so that whatever is worked out again finds the
    // new time.
    m_currentTime = adjusted;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (GetNextNode(object, cursor))
        object->Invalidate(kUpdateNew, true);
    return true;
}

CTimeRange C3DScene::GetTimeRange(uint64_t keyID) const {
    CTimeRange range;
    bool first = true;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor)) {
        CTimeRange const own = node->GetTimeRange(keyID);
        // The first node's range replaces the default one instead of being joined to it, or the
        // default would widen the result. Without any node met, the default range is returned.
        if (first)
            range = own;
        else
            range |= own;
        first = false;
    }
    return range;
}

C3DKeyframe const* C3DScene::GetConstKey(int time, uint32_t flags, uint64_t keyID, int* timeOut) const {
    C3DKeyframe const* chosen = nullptr;
    int chosenTime = 0;
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor)) {
        int keyTime = 0;
        C3DKeyframe const* const key = node->GetConstKey(time, flags, keyID, &keyTime);
        if (!key)
            continue;
        // The first key found is taken whatever its time, so that the comparisons below have
        // something to go by. With no choosing flag set it is also the answer.
        if (!chosen) {
            chosen = key;
            chosenTime = keyTime;
            continue;
        }
        if ((flags & kSceneKeyExact) && keyTime == time) {
            chosen = key;
            chosenTime = keyTime;
            break;
        }
        // Of the keys the nodes offer, the latest or the earliest is kept. For nodes offering
        // times 10, 30 and 20, kSceneKeyLatest gives 30 and kSceneKeyEarliest gives 10. At equal
        // times the earlier node in the walk keeps its place.
        if (((flags & kSceneKeyLatest) && keyTime > chosenTime) || ((flags & kSceneKeyEarliest) && keyTime < chosenTime)) {
            chosen = key;
            chosenTime = keyTime;
        }
    }
    // When no node has a fitting key the caller's time is left untouched, so the returned pointer
    // has to be tested first.
    if (timeOut && chosen)
        *timeOut = chosenTime;
    return chosen;
}

void C3DScene::DeleteAllKeys() {
    // The walk does not return the root, so its keys are deleted separately.
    GetRoot()->DeleteAllKeys();
    C3DNodePos cursor = GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    while (C3DSceneNode* const node = GetNextNode(cursor))
        node->DeleteAllKeys();
}

// ---- kept document ----------------------------------------------------------------------

void C3DScene::SetParserData(bool flag, uint32_t fileClass, void* document) {
    // A null document is ignored and the one kept so far stays. To drop a document, detach it or
    // release it instead.
    if (!document)
        return;
    ReleaseParserInfo();
    m_parserInfo = new CParserSceneInfo(document, fileClass, flag);
}

void* C3DScene::GetParserData(uint32_t& fileClass, bool detach) {
    fileClass = 0;
    if (!m_parserInfo)
        return nullptr;
    bool flag = false;
    void* const document = m_parserInfo->GetParser(fileClass, flag);
    if (detach) {
        // Detaching has to come before the release, or the document about to be returned would be
        // released with its holder. Afterwards it is the caller's to release. Scenes that share
        // the holder lose the document too.
        m_parserInfo->DetachData();
        ReleaseParserInfo();
    }
    return document;
}

void C3DScene::ReleaseParserInfo() {
    // The member is cleared before anything is released, so the scene never points at a holder
    // that is on its way out, and a second call does nothing.
    CParserSceneInfo* const info = m_parserInfo;
    m_parserInfo = nullptr;
    if (!info)
        return;
    uint32_t fileClass = 0;
    bool flag = false;
    // Read out while the holder surely exists, as the Delete below may destroy it. The document is
    // released only when Delete reports true; otherwise other scenes still share it.
    void* const document = info->GetParser(fileClass, flag);
    // Releasing the document makes a parser of its class, which asks for
    // memory. Refused, the document is left unreleased: the exception would
    // leave a destructor, or a share that has taken its new reference.
    if (info->Delete() && document)
        RanOutOfMemory([&] { C3DIo::ReleaseParser(flag, fileClass, document); }, [] {});
}

void C3DScene::ShareParserInfo(C3DScene const& source) {
    // Covers sharing with itself, two scenes that already share a holder, and two that have none.
    if (source.m_parserInfo == m_parserInfo)
        return;
    // From here on both scenes use one holder, and the extra reference keeps the document alive
    // until the last of them lets go.
    if (source.m_parserInfo)
        source.m_parserInfo->AddRef();
    ReleaseParserInfo();
    m_parserInfo = source.m_parserInfo;
}

void C3DScene::AdjustPaths(CXTString<char> const& path, bool relative) {
    // Without a path there is nothing for the materials' files to be relative to, so the request
    // for relative paths is dropped.
    m_materials.AdjustPaths(this, fileStripName(path), relative && !path.IsEmpty());
}

// ---- materials --------------------------------------------------------------------------

unsigned int C3DScene::FindMaterialID(C3DMaterial const& material, bool byName) const {
    // No match gives kNoObjectID, an ID the searches by ID and by material refuse, so the result
    // can be passed on untested.
    C3DMaterial const* const found = m_materials.Find(material, byName);
    return found ? found->GetMaterialID() : kNoObjectID;
}

unsigned int C3DScene::GetMaterialID(CXTString<char> const& name) const {
    C3DMaterial const* const found = m_materials.FindByName(name);
    return found ? found->GetMaterialID() : kNoObjectID;
}

// Lists the bitmap files of the materials' diffuse maps. A file used by several materials is
// listed once for each use, and materials without such a map add nothing.
int C3DScene::GetLinkedFiles(CXStringArray& files, bool) const {
    files.RemoveAll(true);
    for (unsigned int pos = m_materials.GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial const* const material = m_materials.GetNextMaterial(pos);
        CMaterialMap const* const map = material ? material->GetDiffuseMaps() : nullptr;
        if (!map)
            continue;
        // Each map is asked twice, for its colour bitmap and for its alpha bitmap, and an empty
        // path means it has none of that sort.
        for (bool alpha : {false, true}) {
            CXTString<char> const file = map->GetBitmapPath(this, alpha, true);
            if (!file.IsEmpty())
                files.Add(file);
        }
    }
    return files.GetSize();
}

}  // namespace kelvane
