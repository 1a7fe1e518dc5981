// The tree of nodes: links, pre-order walks, copy, move and delete, the
// traversal modes, sibling sorting and the node stream (layout in Tree.h).
#include "ToolsModule/Tree.h"

#include <algorithm>
#include <atomic>
#include <functional>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CREATE(CTreeNode, CXObject, 0x20000002)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTree, CXObject, 0x20000002)

namespace {

// Unlinks so far, over every tree: a relaxed counter, read and written by
// any thread.
std::atomic<uint64_t> unlinkCount{0};

// Tokens of the node stream.
enum NodeToken : uint32_t {
    kTokenEndOfChain = 0,
    kTokenChildren = 1,    // the children of the node just written follow
    kTokenNoChildren = 2,
    kTokenNode = 3,        // class tag and data follow
    kTokenRoot = 4,        // the existing root
};

constexpr uint32_t kTreeSchema = 2;
constexpr uint32_t kNodeVersion = 2;

[[noreturn]] void throwStream(CXArchive& archive, ArchiveExceptionType cause) {
    CXTString<char> path;
    if (CXFile* file = archive.GetFile())
        path = file->GetFilePath();
    XThrow<CXArchiveException>(cause, path.GetString());
}

}  // namespace

// ---- CTreeNode ----

void CTreeNode::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << kNodeVersion << m_flags;
        m_bag.SerializeInObject(archive);
        return;
    }
    const unsigned int schema = archive.GetObjectSchema();
    if (schema != 0xFFFFFFFF && schema > 1) {
        uint32_t version = 0;
        archive >> version >> m_flags;
        m_bag.SerializeInObject(archive);
    } else {
        archive >> m_flags;
    }
}

bool CTreeNode::DeleteNode() {
    delete this;
    return true;
}

CXTString<char> CTreeNode::GetDisplayName() const { return CXTString<char>(); }

CTreeNode* CTreeNode::CopyFrom(unsigned int) const { return nullptr; }

bool CTreeNode::operator==(const CTreeNode&) const { return true; }

bool TreeSearchCallback::NodeInformation(CTreeNode* node, TreeTraversalInfo) {
    if (!m_target || !(*m_target == *node))
        return true;
    m_found = node;
    return false;
}

// ---- links ----

CTree::~CTree() {
    if (!m_root)
        return;
    DeleteAll();
    m_root->DeleteNode();
    m_root = nullptr;
}

unsigned int CTree::GetDepth(const CTreeNode* node) {
    unsigned int depth = 0;
    for (const CTreeNode* up = node ? node->m_parent : nullptr; up; up = up->m_parent)
        ++depth;
    return depth;
}

bool CTree::IsInSubtree(const CTreeNode* node, const CTreeNode* candidate) {
    for (const CTreeNode* up = node; up; up = up->m_parent)
        if (up == candidate)
            return true;
    return false;
}

uint64_t CTree::GetUnlinkCount() { return unlinkCount.load(std::memory_order_relaxed); }

void CTree::Unlink(CTreeNode* node) {
    unlinkCount.fetch_add(1, std::memory_order_relaxed);
    if (node->m_parent && node->m_parent->m_lastChild == node)
        node->m_parent->m_lastChild = node->m_right ? nullptr : node->m_left;
    if (node->m_left)
        node->m_left->m_right = node->m_right;
    else if (node->m_parent)
        node->m_parent->m_child = node->m_right;
    if (node->m_right)
        node->m_right->m_left = node->m_left;
    node->m_parent = node->m_left = node->m_right = nullptr;
}

CTreeNode* CTree::GetFirstNode(CTreeNode* node) const {
    CTreeNode* from = node ? node : m_root;
    return from ? from->m_child : nullptr;
}

CTreeNode* CTree::GetNextNode(CTreeNode* node, CTreeNode* stop) const {
    if (!node)
        return nullptr;
    if (node->m_child)
        return node->m_child == stop ? nullptr : node->m_child;
    for (CTreeNode* at = node;;) {
        if (stop && at == stop)
            return nullptr;
        if (at->m_right)
            return at->m_right == stop ? nullptr : at->m_right;
        at = at->m_parent;
        if (!at || at == m_root)
            return nullptr;
        if (stop && (at == stop || at == stop->m_parent))
            return nullptr;
    }
}

unsigned int CTree::GetChildNbr(CTreeNode* node, bool directOnly) const {
    CTreeNode* from = node ? node : m_root;
    if (!from)
        return 0;
    unsigned int count = 0;
    if (directOnly) {
        for (CTreeNode* child = from->m_child; child; child = child->m_right)
            ++count;
        return count;
    }
    for (CTreeNode* at = GetNextNode(from, from); at; at = GetNextNode(at, from))
        ++count;
    return count;
}

CTreeNode* CTree::GetCommonParent(CTreeNode* a, CTreeNode* b) const {
    if (!a || !b)
        return nullptr;
    CTreeNode* parent = a->m_parent;
    return parent && IsInSubtree(b, parent) ? parent : nullptr;
}

void CTree::AddChild(CTreeNode* parent, CTreeNode* node, bool last) {
    CTreeNode* to = parent ? parent : m_root;
    // A node can only hold its new parent in its subtree when it has children.
    if (!to || !node || to == node || (node->m_child && IsInSubtree(to, node)))
        return;
    Unlink(node);
    node->m_parent = to;
    if (last && to->m_child) {
        CTreeNode* tail = to->m_lastChild;
        if (!tail || tail->m_parent != to || tail->m_right)
            tail = to->m_child;
        while (tail->m_right)
            tail = tail->m_right;
        tail->m_right = node;
        node->m_left = tail;
        to->m_lastChild = node;
        return;
    }
    if (!to->m_child)
        to->m_lastChild = node;
    node->m_right = to->m_child;
    if (to->m_child)
        to->m_child->m_left = node;
    to->m_child = node;
}

void CTree::MoveNode(CTreeNode* node, CTreeNode* newParent) {
    // A node moved into its own subtree would cut that subtree off the tree.
    if (!node || !newParent || IsInSubtree(newParent, node))
        return;
    Unlink(node);
    AddChild(newParent, node, false);
}

void CTree::MoveRight(CTreeNode* anchor, CTreeNode* node) {
    CTreeNode* after = anchor ? anchor : (m_root ? m_root->m_child : nullptr);
    if (!node || after == node || (after && IsInSubtree(after, node)))
        return;
    if (!after) {
        AddChild(nullptr, node, false);
        return;
    }
    Unlink(node);
    node->m_parent = after->m_parent;
    if (after->m_parent && after->m_parent->m_lastChild == after)
        after->m_parent->m_lastChild = node;
    node->m_left = after;
    node->m_right = after->m_right;
    if (after->m_right)
        after->m_right->m_left = node;
    after->m_right = node;
}

CTreeNode* CTree::RemoveNode(CTreeNode* node) {
    if (!node)
        return nullptr;
    CTreeNode* result = node->m_left ? node->m_left : node->m_parent;
    Unlink(node);
    return result;
}

CTreeNode* CTree::DeleteNode(CTreeNode* node) {
    if (!node || node == m_root)
        return nullptr;
    CTreeNode* result = RemoveNode(node);
    DeleteChilds(node->m_child);
    node->DeleteNode();
    return result;
}

void CTree::DeleteChilds(CTreeNode* first) {
    if (!first)
        return;
    CTreeNode* const top = first->m_parent;
    // The chain runs to the last child, which the parent may hold as a hint.
    if (top)
        top->m_lastChild = first->m_left;
    // The chain leaves its parent (or its left neighbour) first.
    if (first->m_left)
        first->m_left->m_right = nullptr;
    else if (top && top->m_child == first)
        top->m_child = nullptr;
    // Each node after its children, without recursion: deep trees must not
    // exhaust the stack.
    CTreeNode* at = first;
    while (at) {
        while (at->m_child)
            at = at->m_child;
        CTreeNode* const right = at->m_right;
        CTreeNode* const parent = at->m_parent;
        const bool inChain = parent == top;
        at->DeleteNode();
        if (right) {
            if (!inChain)
                parent->m_child = right;
            at = right;
        } else if (!inChain) {
            parent->m_child = nullptr;
            at = parent;
        } else {
            at = nullptr;
        }
    }
}

void CTree::DeleteAll() {
    if (m_root)
        DeleteChilds(m_root->m_child);
}

bool CTree::ReplaceNode(CTreeNode* newNode, CTreeNode* oldNode, bool deleteOld) {
    if (!newNode || !oldNode || newNode == oldNode || IsInSubtree(newNode, oldNode) || newNode->m_child)
        return false;
    Unlink(newNode);
    newNode->m_parent = oldNode->m_parent;
    newNode->m_left = oldNode->m_left;
    newNode->m_right = oldNode->m_right;
    newNode->m_child = oldNode->m_child;
    if (newNode->m_left)
        newNode->m_left->m_right = newNode;
    else if (newNode->m_parent)
        newNode->m_parent->m_child = newNode;
    if (newNode->m_right)
        newNode->m_right->m_left = newNode;
    for (CTreeNode* child = newNode->m_child; child; child = child->m_right)
        child->m_parent = newNode;
    newNode->m_lastChild = oldNode->m_lastChild;
    if (newNode->m_parent && newNode->m_parent->m_lastChild == oldNode)
        newNode->m_parent->m_lastChild = newNode;
    if (m_root == oldNode)
        m_root = newNode;
    oldNode->m_parent = oldNode->m_left = oldNode->m_right = oldNode->m_child = oldNode->m_lastChild = nullptr;
    if (deleteOld)
        oldNode->DeleteNode();
    return true;
}

// ---- copies ----

CTreeNode* CTree::CopySubtree(const CTreeNode* node, bool withChildren, unsigned int flags) {
    CTreeNode* copy = node->CopyFrom(flags);
    if (!copy || !withChildren)
        return copy;
    // Built detached, so that copying a node under its own subtree sees the
    // subtree as it was. Pre-order along the links rather than a call per
    // level: deep trees must not exhaust the stack.
    const CTreeNode* at = node->m_child;
    CTreeNode* under = copy;  // the copy of at's parent
    try {
        while (at) {
            CTreeNode* const atCopy = at->CopyFrom(flags);
            if (atCopy) {
                AddChild(under, atCopy, true);
                if (at->m_child) {
                    under = atCopy;
                    at = at->m_child;
                    continue;
                }
            }
            // A node that gives no copy leaves its subtree out.
            while (!at->m_right) {
                at = at->m_parent;
                if (at == node)
                    return copy;
                under = under->m_parent;
            }
            at = at->m_right;
        }
    } catch (...) {
        // A node refused its copy: the detached copy made so far is no one's.
        DeleteNode(copy);
        throw;
    }
    return copy;
}

CTreeNode* CTree::CopyNode(CTreeNode* node, CTreeNode* parent, bool withChildren, unsigned int flags) {
    if (!node || !(parent ? parent : m_root))
        return nullptr;
    CTreeNode* copy = CopySubtree(node, withChildren, flags);
    if (copy)
        AddChild(parent, copy, true);
    return copy;
}

void CTree::CopyChilds(CTreeNode* first, CTreeNode* parent, unsigned int flags) {
    // The copies are made before any is linked: the parent may lie in the
    // chain. Their list has its room first, and a copy refused part-way
    // takes back the copies made before it.
    int count = 0;
    for (CTreeNode* at = first; at; at = at->m_right)
        ++count;
    CXArray<CTreeNode*, CTreeNode*> copies;
    copies.SetSize(count);
    int made = 0;
    try {
        for (CTreeNode* at = first; at; at = at->m_right)
            if (CTreeNode* copy = CopySubtree(at, true, flags))
                copies[made++] = copy;
    } catch (...) {
        for (int i = 0; i < made; ++i)
            DeleteNode(copies[i]);
        throw;
    }
    for (int i = 0; i < made; ++i)
        AddChild(parent, copies[i], true);
}

CTreeNode* CTree::CopyBranch(CTreeNode* node, CTreeNode* parent, bool, unsigned int flags) {
    if (!node || !(parent ? parent : m_root))
        return nullptr;
    // The node and its ancestors, the node first.
    CXArray<CTreeNode*, CTreeNode*> branch;
    for (CTreeNode* up = node; up; up = up->m_parent)
        branch.Add(up);
    CTreeNode* top = nullptr;
    CTreeNode* copy = nullptr;
    try {
        for (int i = branch.GetSize() - 1; i >= 0; --i) {
            CTreeNode* const under = copy;
            // Only the node itself comes with its subtree.
            copy = CopySubtree(branch[i], i == 0, flags);
            if (!copy) {
                if (top)
                    DeleteNode(top);
                return nullptr;
            }
            if (under)
                AddChild(under, copy, true);
            else
                top = copy;
        }
    } catch (...) {
        // Refused part-way: the branch copied so far is linked nowhere yet.
        if (top)
            DeleteNode(top);
        throw;
    }
    AddChild(parent, top, true);
    return copy;
}

// ---- traversal ----

void CTree::DoTraversal(CTreeNode* start, TreeTraversalMode mode, TreeTraversalCallback& callback) {
    CTreeNode* const from = start ? start : m_root;
    if (!from)
        return;
    const bool wraps = mode == kTreeAllAfter;
    int depth = 0;
    CTreeNode* at = from;
    if (mode == kTreeDescendants || mode == kTreeChildren) {
        at = from->m_child;
        depth = 1;
    }
    bool beginning = true;
    bool wrapped = false;
    while (at) {
        // Entering a node.
        if (!wraps) {
            if (!callback.NodeInformation(at, at->m_child ? kTreeEnterParent : kTreeEnterLeaf))
                return;
        } else if (!(beginning && at == from) && at != m_root) {
            if (!callback.NodeInformation(at, at->m_child ? kTreeEnterParent : kTreeEnterLeaf) || at == from)
                return;
        } else if (!beginning && at == from) {
            return;  // the walk came round to a start node that is never reported
        }
        beginning = false;
        // Moving on.
        if (mode != kTreeChildren && at->m_child) {
            at = at->m_child;
            ++depth;
            continue;
        }
        if (depth == 0 && !wraps)
            return;
        CTreeNode* next = at->m_right;
        while (!next) {
            at = at->m_parent;
            --depth;
            if (!at || at == m_root) {
                // Mode 4 wraps through the root once; a start node outside
                // the tree is never met again, so a second wrap ends the walk.
                if (!wraps || !m_root || wrapped)
                    return;
                wrapped = true;
                next = m_root;
                break;
            }
            if (!wraps && depth == 0)
                return;
            // A false answer here ends the walk too: re-entering the node,
            // as older callers expected, loops for ever under a callback that
            // keeps answering false when climbing.
            if (!callback.NodeInformation(at, kTreeClimbBack))
                return;
            next = at->m_right;
        }
        at = next;
    }
}

CTreeNode* CTree::NodeExist(TreeTraversalMode mode, CTreeNode* start, const CTreeNode* target) {
    if (!target)
        return nullptr;
    if (m_root && *target == *m_root)
        return m_root;
    TreeSearchCallback search(this, target);
    DoTraversal(start, mode, search);
    return search.GetFoundNode();
}

void CTree::Sort(CTreeNode* node, CompareFunction compare) {
    CTreeNode* const from = node ? node : m_root;
    if (!from || !compare)
        return;
    CXArray<CTreeNode*, CTreeNode*> group;
    // Each parent is visited before its children, so every group is sorted once.
    for (CTreeNode* parent = from; parent; parent = GetNextNode(parent, from)) {
        if (!parent->m_child || !parent->m_child->m_right)
            continue;
        group.RemoveAll(true);
        for (CTreeNode* child = parent->m_child; child; child = child->m_right)
            group.Add(child);
        CTreeNode** first = &group[0];
        std::stable_sort(first, first + group.GetSize(),
                         [compare](CTreeNode* const& a, CTreeNode* const& b) { return compare(&a, &b) < 0; });
        parent->m_child = group[0];
        for (int i = 0; i < group.GetSize(); ++i) {
            group[i]->m_left = i > 0 ? group[i - 1] : nullptr;
            group[i]->m_right = i + 1 < group.GetSize() ? group[i + 1] : nullptr;
        }
    }
}

// ---- node stream ----

void CTree::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive.SerializeClass(CTree::GetThisRuntimeClassDescriptor());
        WriteNodes(archive);
    } else {
        archive.SerializeClass(CTree::GetThisRuntimeClassDescriptor());
        if (archive.GetObjectSchema() != kTreeSchema)
            throwStream(archive, kArchiveBadIndex);
        if (!m_root || m_root->m_child)
            throwStream(archive, kArchiveGeneric);
        try {
            ReadNodes(archive);
        } catch (...) {
            DeleteAll();
            throw;
        }
    }
    XDeleteThreadException();
}

void CTree::WriteNodes(CXArchive& archive) const {
    if (!m_root) {
        archive << uint32_t(kTokenEndOfChain);
        return;
    }
    // Pre-order without recursion; every chain ends with its own 0. A tree
    // deeper than a reader takes is refused here: written, it would make a
    // file that nothing reads back.
    const CTreeNode* at = m_root;
    unsigned int depth = 0;
    for (;;) {
        if (at == m_root) {
            archive << uint32_t(kTokenRoot);
        } else {
            archive << uint32_t(kTokenNode);
            archive.WriteClass(at->GetRuntimeClassDescriptor());
            const_cast<CTreeNode*>(at)->Serialize(archive);
        }
        if (at->m_child) {
            if (depth >= kMaxStoredDepth)
                throwStream(archive, kArchiveBadIndex);
            archive << uint32_t(kTokenChildren);
            at = at->m_child;
            ++depth;
            continue;
        }
        archive << uint32_t(kTokenNoChildren);
        while (!at->m_right || at == m_root) {
            archive << uint32_t(kTokenEndOfChain);
            if (at == m_root)
                return;
            at = at->m_parent;
            --depth;
        }
        at = at->m_right;
    }
}

void CTree::ReadNodes(CXArchive& archive) {
    // The parent whose chain is being read (null: the root's own chain), the
    // node read last in it, and whether its 1 or 2 is due.
    CTreeNode* parent = nullptr;
    CTreeNode* last = nullptr;
    bool markDue = false;
    unsigned int depth = 0;
    for (;;) {
        uint32_t token = 0;
        archive >> token;
        if (markDue) {
            if (token == kTokenChildren) {
                if (depth >= kMaxStoredDepth)
                    throwStream(archive, kArchiveBadIndex);
                parent = last;
                last = nullptr;
                ++depth;
            } else if (token != kTokenNoChildren) {
                throwStream(archive, kArchiveBadIndex);
            }
            markDue = false;
            continue;
        }
        switch (token) {
        case kTokenEndOfChain:
            if (!parent)
                return;
            last = parent;
            parent = parent == m_root ? nullptr : parent->m_parent;
            --depth;
            break;
        case kTokenRoot:
            // The root stands alone in the top chain, once.
            if (parent || last)
                throwStream(archive, kArchiveBadIndex);
            last = m_root;
            markDue = true;
            break;
        case kTokenNode: {
            if (!parent)
                throwStream(archive, kArchiveBadIndex);
            // A class record or a known class, never an object reference, and
            // only a kind of node.
            const CXRuntimeClass* nodeClass = archive.ReadClass(GetStoredNodeClass());
            CXObject* object = nodeClass->CreateObject();
            CTreeNode* node = object ? static_cast<CTreeNode*>(object) : nullptr;
            if (!node)
                throwStream(archive, kArchiveBadClass);
            try {
                node->Serialize(archive);
            } catch (...) {
                node->DeleteNode();
                throw;
            }
            if (last) {
                // The chain's tail is the node read before: linking after it
                // keeps reading a wide tree linear (AddChild walks the chain).
                node->m_parent = last->m_parent;
                node->m_left = last;
                last->m_right = node;
            } else {
                AddChild(parent, node, true);
            }
            last = node;
            markDue = true;
            break;
        }
        default:
            throwStream(archive, kArchiveBadIndex);
        }
    }
}

}  // namespace kelvane
