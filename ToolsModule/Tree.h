// CTree and CTreeNode: a first-child / next-sibling tree under one root node,
// the shape of the scene graph. Each node carries a property bag and a flag
// word; the tree owns its nodes (deleting a node deletes its subtree).
//
// Node stream (all tokens u32), for each node of a sibling chain in order:
//   the root: 4 (its own class and data are not stored)
//   another node: 3, its class tag, its Serialize output
//   then 1 and the stream of its children, or 2 when it has none
// and 0 after the chain's last node. CTree::Serialize writes the class tag of
// "CTree" (schema 2), then the root's chain. CTreeNode stores u32 2, u32
// flags, then its bag's archive form.
#pragma once

#include <cstdint>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CTree;

// Flag bits of a node; their meaning belongs to the derived classes.
enum TreeNodeFlag : uint32_t {
    kTreeNodeNoFlag = 0,
};

class KELVANE_API CTreeNode : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTreeNode)

    CTreeNode() = default;
    ~CTreeNode() override = default;
    CTreeNode(const CTreeNode&) = delete;
    CTreeNode& operator=(const CTreeNode&) = delete;

    void Serialize(CXArchive& archive) override;
    // Destroys the node itself (not its children); true.
    virtual bool DeleteNode();
    virtual CXTString<char> GetDisplayName() const;
    // A new, unlinked copy made according to the flags; null here, so only
    // derived nodes can be copied.
    virtual CTreeNode* CopyFrom(unsigned int flags) const;
    // Identity test of NodeExist; derived nodes compare their identity.
    virtual bool operator==(const CTreeNode& other) const;

    void SetFlag(uint32_t bits, bool set) { m_flags = set ? (m_flags | bits) : (m_flags & ~bits); }
    uint32_t GetFlags() const { return m_flags; }
    CCustomData& GetCustomData() { return m_bag; }
    const CCustomData& GetCustomData() const { return m_bag; }

private:
    friend class CTree;

    CCustomData m_bag;
    CTreeNode* m_child = nullptr;
    CTreeNode* m_parent = nullptr;
    CTreeNode* m_left = nullptr;
    CTreeNode* m_right = nullptr;
    uint32_t m_flags = 0;
    // The child appended last, so that appending many children stays linear.
    // Only a hint: used while it is still a child without a next sibling;
    // cleared when it leaves this node, so it never outlives it.
    CTreeNode* m_lastChild = nullptr;
};

// What a traversal reports about a node.
enum TreeTraversalInfo : int {
    kTreeEnterLeaf = 1,     // entering a node without children
    kTreeClimbBack = 2,     // climbing back through a node whose subtree is done
    kTreeEnterParent = 3,   // entering a node with children
};

// Which nodes a traversal visits.
enum TreeTraversalMode : int {
    kTreeDescendants = 1,       // below the start node
    kTreeNodeAndDescendants = 2,// the start node and below it
    kTreeChildren = 3,          // the start node's children only
    kTreeAllAfter = 4,          // every node after the start, wrapping, ending on the start
};

class KELVANE_API TreeTraversalCallback {
public:
    virtual ~TreeTraversalCallback() = default;
    // False ends the traversal.
    virtual bool NodeInformation(CTreeNode* node, TreeTraversalInfo info) = 0;
};

// Finds the first reported node that the target accepts (operator==).
class KELVANE_API TreeSearchCallback : public TreeTraversalCallback {
public:
    TreeSearchCallback(CTree* tree, const CTreeNode* target) : m_target(target) {}
    bool NodeInformation(CTreeNode* node, TreeTraversalInfo info) override;
    CTreeNode* GetFoundNode() const { return m_found; }

private:
    CTreeNode* m_found = nullptr;
    const CTreeNode* m_target;
};

class KELVANE_API CTree : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTree)

    // Sibling order of Sort: receives pointers to two CTreeNode pointers.
    using CompareFunction = int (*)(const void*, const void*);

    // A tree deeper than this is refused, when it is stored as when it is
    // loaded.
    static constexpr unsigned int kMaxStoredDepth = 4096;

    CTree() = default;
    // Deletes every node, the root last.
    ~CTree() override;
    CTree(const CTree&) = delete;
    CTree& operator=(const CTree&) = delete;

    // Storing: a tree deeper than kMaxStoredDepth throws CXArchiveException.
    // Loading: the root must exist and have no children; a stream that is
    // malformed, too deep or names a class that is not a CTreeNode throws
    // CXArchiveException and leaves the root without children.
    void Serialize(CXArchive& archive) override;
    virtual void Sort(CTreeNode* node, CompareFunction compare);

    // Null for a null node.
    static CTreeNode* GetParent(CTreeNode* node) { return node ? node->m_parent : nullptr; }
    static const CTreeNode* GetConstParent(const CTreeNode* node) { return node ? node->m_parent : nullptr; }
    static CTreeNode* GetChild(CTreeNode* node) { return node ? node->m_child : nullptr; }
    static const CTreeNode* GetConstChild(const CTreeNode* node) { return node ? node->m_child : nullptr; }
    static CTreeNode* GetRight(CTreeNode* node) { return node ? node->m_right : nullptr; }
    static const CTreeNode* GetConstRight(const CTreeNode* node) { return node ? node->m_right : nullptr; }
    static CTreeNode* GetLeft(CTreeNode* node) { return node ? node->m_left : nullptr; }
    static const CTreeNode* GetConstLeft(const CTreeNode* node) { return node ? node->m_left : nullptr; }
    // Number of ancestors (0 for the root and for null).
    static unsigned int GetDepth(const CTreeNode* node);
    // A count that grows whenever a node of any tree leaves its parent or
    // siblings, so that an answer kept along a node's parents can tell it
    // may no longer hold.
    static uint64_t GetUnlinkCount();

    // In the calls below a null node stands for the root where so said.
    void SetRoot(CTreeNode* root) { m_root = root; }
    CTreeNode* GetRoot() const { return m_root; }
    bool IsEmpty() const { return !m_root || !m_root->m_child; }
    // The first child of the node (null: the root).
    CTreeNode* GetFirstNode(CTreeNode* node) const;
    // The next node in pre-order; with a stop node the walk stays inside the
    // stop node's subtree. Never climbs past the root.
    CTreeNode* GetNextNode(CTreeNode* node, CTreeNode* stop) const;
    // Children of the node (null: the root), or with directOnly false every
    // node below it.
    unsigned int GetChildNbr(CTreeNode* node, bool directOnly) const;
    // The parent of a when that parent is b or an ancestor of b, else null.
    CTreeNode* GetCommonParent(CTreeNode* a, CTreeNode* b) const;

    // Links an unlinked node under the parent (null: the root): last, or first.
    void AddChild(CTreeNode* parent, CTreeNode* node, bool last);
    // Makes the node, with its subtree, the first child of the new parent.
    // Nothing for null nodes or a new parent inside the node's own subtree.
    void MoveNode(CTreeNode* node, CTreeNode* newParent);
    // Puts the node right after the anchor (null: the root's first child),
    // under the anchor's parent. Nothing when the anchor lies inside the
    // node's own subtree.
    void MoveRight(CTreeNode* anchor, CTreeNode* node);
    // Unlinks the node with its subtree; returns its previous sibling, else
    // its parent when it was a first child, else null.
    CTreeNode* RemoveNode(CTreeNode* node);
    // RemoveNode, then deletes the node and its subtree. The root is not
    // deleted this way (null).
    CTreeNode* DeleteNode(CTreeNode* node);
    // Deletes the sibling chain starting at the node, with every subtree.
    void DeleteChilds(CTreeNode* first);
    // Deletes every node below the root.
    void DeleteAll();
    // The new node takes the old one's place and children. False for null
    // nodes, for the same node, for a new node that lies inside the old one's
    // subtree or has children of its own.
    bool ReplaceNode(CTreeNode* newNode, CTreeNode* oldNode, bool deleteOld);
    // A copy (CopyFrom) appended as the last child of the parent (null: the
    // root), with copies of its subtree when asked; null when the node gives
    // no copy. Nodes of the subtree that give none are left out.
    CTreeNode* CopyNode(CTreeNode* node, CTreeNode* parent, bool withChildren, unsigned int flags);
    // Copies the sibling chain starting at the node, each with its subtree,
    // as the last children of the parent (null: the root).
    void CopyChilds(CTreeNode* first, CTreeNode* parent, unsigned int flags);
    // Copies the node's ancestors (root first) one under the other as the
    // last child of the parent (null: the root), then the node with its
    // subtree under them; the node's copy, or null when a copy failed.
    CTreeNode* CopyBranch(CTreeNode* node, CTreeNode* parent, bool unused, unsigned int flags);

    // Reports the nodes of the mode to the callback (a null start is the root).
    void DoTraversal(CTreeNode* start, TreeTraversalMode mode, TreeTraversalCallback& callback);
    // The root when the target accepts it, else the first node reported by
    // the traversal that the target accepts; null when none.
    CTreeNode* NodeExist(TreeTraversalMode mode, CTreeNode* start, const CTreeNode* target);

protected:
    // The class every node read by Serialize must derive from.
    virtual const CXRuntimeClass* GetStoredNodeClass() const { return CTreeNode::GetThisRuntimeClassDescriptor(); }

private:
    // Whether the node is candidate itself or lies below it.
    static bool IsInSubtree(const CTreeNode* node, const CTreeNode* candidate);
    // Clears the node's parent and sibling links, mending its neighbours.
    static void Unlink(CTreeNode* node);
    // A detached copy of the node and, when asked, of its subtree.
    CTreeNode* CopySubtree(const CTreeNode* node, bool withChildren, unsigned int flags);
    void WriteNodes(CXArchive& archive) const;
    void ReadNodes(CXArchive& archive);

    CTreeNode* m_root = nullptr;
};

}  // namespace kelvane
