// The tree of nodes: links and pre-order walks, traversal modes, moves,
// copies, deletes and sorting, and the node stream with its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "ArchiveTestTools.h"
#include "LiveBlockCount.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XArchive.h"

namespace kelvane {
namespace {

using namespace testing_archive;

// Raised by both constructors of CNamedNode and lowered by its destructor, so a test can tell a
// leaked node from a deleted one. Plain CTreeNode objects are not counted.
int liveNodes = 0;

// A node with a name, copyable and compared by name.
class CNamedNode : public CTreeNode {
    KELVANE_DECLARE_RUNTIME_CREATE(CNamedNode)
    CNamedNode() { ++liveNodes; }
    explicit CNamedNode(const char* name) : name(name) { ++liveNodes; }
    ~CNamedNode() override { --liveNodes; }
    // The base part comes first in both directions and the name after it; loading must read in the
    // order in which storing wrote.
    void Serialize(CXArchive& archive) override {
        CTreeNode::Serialize(archive);
        if (archive.IsStoring())
            archive << name;
        else
            archive >> name;
    }
    // The added ' lets Shape tell copies from originals: A'' is a copy of a copy. Only the name is
    // carried over; children, flags and the custom data are not copied here.
    CTreeNode* CopyFrom(unsigned int) const override { return new CNamedNode((name + "'").GetString()); }
    // Equality is by name alone, so a node on the stack can serve as the pattern for a search. A
    // node of another class fails the cast and is never equal.
    bool operator==(const CTreeNode& other) const override {
        const CNamedNode* named = dynamic_cast<const CNamedNode*>(&other);
        return named && named->name == name;
    }
    CXTString<char> name;
};
// Derived nodes keep the base schema 2: it tells the base to read its bag.
KELVANE_IMPLEMENT_RUNTIME_CREATE(CNamedNode, CTreeNode, 0x20000002)

std::string NameOf(const CTreeNode* node) {
    // The cast gives null for a null pointer as well as for a plain CTreeNode, so both come out as
    // "?".
    const CNamedNode* named = dynamic_cast<const CNamedNode*>(node);
    return named ? named->name.GetString() : "?";
}

// root -> A (-> A1), B
struct SmallTree {
    // Deletes the nodes linked into it when it is destroyed. The pointers below only give the
    // tests a way to name the nodes, and dangle once a test has deleted one.
    CTree tree;
    CNamedNode* root = new CNamedNode("root");
    CNamedNode* a = new CNamedNode("A");
    CNamedNode* a1 = new CNamedNode("A1");
    CNamedNode* b = new CNamedNode("B");
    SmallTree() {
        // The root has to be set first, because a null parent in AddChild stands for the root. The
        // final true appends, so A comes before B.
        tree.SetRoot(root);
        tree.AddChild(nullptr, a, true);
        tree.AddChild(a, a1, true);
        tree.AddChild(nullptr, b, true);
    }
};

// Names in pre-order, children in brackets: "root[A[A1]B]".
std::string Shape(const CTreeNode* node) {
    // Goes one call deeper for each level, so it suits only shallow trees; the tests with very
    // deep chains count nodes or step down in a loop instead.
    std::string text = NameOf(node);
    if (const CTreeNode* child = CTree::GetConstChild(node)) {
        text += "[";
        for (; child; child = CTree::GetConstRight(child))
            text += Shape(child);
        text += "]";
    }
    return text;
}

// Records what a traversal reports: "A3 A11 A2 B1".
class Recorder : public TreeTraversalCallback {
public:
    // The number is the enum's value. In the expected texts 3 comes before a node's children, 2
    // after them, and 1 marks a node without children, so "A11" reads as node A1 with value 1.
    bool NodeInformation(CTreeNode* node, TreeTraversalInfo info) override {
        if (!text.empty())
            text += " ";
        text += NameOf(node) + std::to_string(int(info));
        return true;
    }
    std::string text;
};

Bytes Stored(CTree& tree) {
    return StoreBytes([&](CXArchive& archive) { tree.Serialize(archive); });
}

// Loads the bytes into a tree with a fresh root; the cause of a refusal.
ArchiveExceptionType LoadInto(CTree& tree, const Bytes& bytes) {
    // The stream has only a token for the root and no record of it, so a root must exist before
    // the load. One that is already there is kept.
    if (!tree.GetRoot())
        tree.SetRoot(new CNamedNode("root"));
    return ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& archive) { tree.Serialize(archive); }); });
}

// ---- links and walks ----

TEST(TreeTest, NextNodeStaysInsideTheStopNode) {
    SmallTree t;
    // The second argument bounds the walk. A1 is the last node inside A, so with A as the stop
    // node there is no next one, while with null the walk climbs out and reaches B.
    EXPECT_EQ(t.tree.GetNextNode(t.a1, t.a), nullptr);
    EXPECT_EQ(t.tree.GetNextNode(t.a1, nullptr), t.b);
    EXPECT_EQ(t.tree.GetNextNode(t.b, nullptr), nullptr);
    EXPECT_EQ(t.tree.GetNextNode(t.root, nullptr), t.a);
    EXPECT_EQ(t.tree.GetNextNode(t.a, t.a), t.a1);
    EXPECT_EQ(t.tree.GetFirstNode(nullptr), t.a);
}

TEST(TreeTest, CountsDepthsAndCommonParents) {
    SmallTree t;
    EXPECT_EQ(t.tree.GetChildNbr(t.a, false), 1u);
    // Null counts below the root, and the root itself is left out: A, A1 and B make 3. With true
    // only the direct children A and B count.
    EXPECT_EQ(t.tree.GetChildNbr(nullptr, false), 3u);
    EXPECT_EQ(t.tree.GetChildNbr(nullptr, true), 2u);
    EXPECT_EQ(CTree::GetDepth(t.a1), 2u);
    EXPECT_EQ(CTree::GetDepth(t.root), 0u);
    EXPECT_EQ(CTree::GetDepth(nullptr), 0u);
    // The order of the arguments matters. B's parent is the root, which lies above A1, so the root
    // is the answer; A1's parent is A, which does not contain B, and the swapped call gives null.
    EXPECT_EQ(t.tree.GetCommonParent(t.b, t.a1), t.root);
    EXPECT_EQ(t.tree.GetCommonParent(t.a1, t.b), nullptr);
    EXPECT_EQ(t.tree.GetCommonParent(t.a1, t.a), t.a);
    EXPECT_EQ(CTree::GetParent(nullptr), nullptr);
    EXPECT_EQ(CTree::GetLeft(t.b), t.a);
    EXPECT_FALSE(t.tree.IsEmpty());
}

TEST(TreeTest, TraversalsReportInTheirModes) {
    SmallTree t;
    // From A1, kTreeAllAfter first leaves A (A2), goes on to B, then wraps round to the front and
    // ends on A1 itself. From null it reports the same as a walk over all descendants. B has no
    // descendants, so the last row stays empty.
    struct Row {
        TreeTraversalMode mode;
        CTreeNode* start;
        const char* expected;
    } rows[] = {
        {kTreeDescendants, nullptr, "A3 A11 A2 B1"},
        {kTreeChildren, nullptr, "A3 B1"},
        {kTreeNodeAndDescendants, t.a, "A3 A11"},
        {kTreeAllAfter, t.a1, "A2 B1 A3 A11"},
        {kTreeAllAfter, nullptr, "A3 A11 A2 B1"},
        {kTreeDescendants, t.b, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        Recorder recorder;
        t.tree.DoTraversal(row.start, row.mode, recorder);
        EXPECT_EQ(recorder.text, row.expected);
    }
}

TEST(TreeTest, NodeExistFindsByIdentity) {
    SmallTree t;
    // These nodes are never linked into the tree, so a match can come only from operator==, that
    // is, from the name.
    CNamedNode wantB("B"), wantRoot("root"), wantNone("Z");
    EXPECT_EQ(t.tree.NodeExist(kTreeDescendants, nullptr, &wantB), t.b);
    // A search from null also considers the root itself, although a traversal in the same mode
    // does not report it.
    EXPECT_EQ(t.tree.NodeExist(kTreeDescendants, nullptr, &wantRoot), t.root);
    EXPECT_EQ(t.tree.NodeExist(kTreeAllAfter, t.b, &wantNone), nullptr);
    CNamedNode wantA1("A1");
    EXPECT_EQ(t.tree.NodeExist(kTreeAllAfter, t.a1, &wantA1), t.a1) << "mode 4 ends on the start node";
}

// ---- changing links ----

TEST(TreeTest, RemoveNodeReturnsTheNodeBefore) {
    SmallTree t;
    // The result is the left sibling A, not A1, although A1 comes just before B in pre-order. A
    // first child has no left sibling and gives its parent, as the removal of A shows further
    // down.
    EXPECT_EQ(t.tree.RemoveNode(t.b), t.a);
    EXPECT_EQ(CTree::GetParent(t.b), nullptr);
    t.tree.AddChild(nullptr, t.b, true);
    EXPECT_EQ(t.tree.RemoveNode(t.a), t.root);
    EXPECT_EQ(t.tree.GetFirstNode(nullptr), t.b);
    EXPECT_EQ(CTree::GetChild(t.a), t.a1) << "the children stay with the node";
    t.tree.DeleteNode(t.a);  // detached: deletes it, subtree included
    EXPECT_EQ(Shape(t.root), "root[B]");
}

TEST(TreeTest, AddChildPutsTheNodeFirstOrLast) {
    SmallTree t;
    t.tree.AddChild(nullptr, new CNamedNode("C"), true);
    EXPECT_EQ(Shape(t.root), "root[A[A1]BC]");
    t.tree.AddChild(nullptr, new CNamedNode("D"), false);
    EXPECT_EQ(Shape(t.root), "root[DA[A1]BC]");
}

TEST(TreeTest, AppendsFollowTheLastChildThroughEveryRelink) {
    // Each step changes which node is last, or deletes it; appending then
    // must link after the true last child (and never touch a deleted node).
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, so each change can
        // reach only the tree passed to it.
        void (*change)(SmallTree& t);
        const char* shape;  // after appending E under the root and F under A when it lives
    };
    const Case cases[] = {
        {"last removed and deleted",
         [](SmallTree& t) {
             // RemoveNode only unlinks, so the caller has to delete the node.
             t.tree.RemoveNode(t.b);
             delete t.b;
         },
         "root[A[A1F]E]"},
        {"last deleted", [](SmallTree& t) { t.tree.DeleteNode(t.b); }, "root[A[A1F]E]"},
        {"chain deleted from the first", [](SmallTree& t) { t.tree.DeleteChilds(t.a); }, "root[E]"},
        {"every node deleted", [](SmallTree& t) { t.tree.DeleteAll(); }, "root[E]"},
        {"last replaced", [](SmallTree& t) { t.tree.ReplaceNode(new CNamedNode("C"), t.b, true); },
         "root[A[A1F]CE]"},
        {"parent replaced", [](SmallTree& t) { t.tree.ReplaceNode(new CNamedNode("C"), t.a, true); },
         "root[C[A1]BE]"},
        {"last moved to another parent and deleted there",
         [](SmallTree& t) {
             // Two parents are involved: A must become the last child of the root again, and A1
             // must be without children again once B is gone.
             t.tree.MoveNode(t.b, t.a1);
             t.tree.DeleteNode(t.b);
         },
         "root[A[A1F]E]"},
        {"node put after the last", [](SmallTree& t) { t.tree.MoveRight(t.b, new CNamedNode("C")); },
         "root[A[A1F]BCE]"},
        {"first added to an empty parent", [](SmallTree& t) { t.tree.AddChild(t.b, new CNamedNode("C"), false); },
         "root[A[A1F]B[C]E]"},
        {"siblings sorted",
         [](SmallTree& t) {
             // The comparison gets pointers to the array's elements, which are node pointers
             // themselves. The minus sign reverses strcmp, so B comes before A and the appended E
             // has to follow A.
             t.tree.Sort(nullptr, [](const void* x, const void* y) {
                 return -std::strcmp(NameOf(*static_cast<CTreeNode* const*>(x)).c_str(),
                                     NameOf(*static_cast<CTreeNode* const*>(y)).c_str());
             });
         },
         "root[BA[A1F]E]"},
    };
    for (const Case& c : cases) {
        {
            // The inner block destroys the tree before liveNodes is checked.
            SmallTree t;
            c.change(t);
            t.tree.AddChild(nullptr, new CNamedNode("E"), true);
            // "A[" in the expected shape means that A is still in the tree. In the other cases t.a
            // has been deleted, and using it as a parent would touch freed memory.
            if (std::strstr(c.shape, "A["))
                t.tree.AddChild(t.a, new CNamedNode("F"), true);
            EXPECT_EQ(Shape(t.tree.GetRoot()), c.shape) << c.what;
        }
        EXPECT_EQ(liveNodes, 0) << c.what;
    }
}

TEST(TreeTest, MovesIntoTheOwnSubtreeAreRefused) {
    SmallTree t;
    // All three calls would hang A below itself and cut the pair off from the root, so they must
    // change nothing.
    t.tree.MoveNode(t.a, t.a1);
    t.tree.MoveNode(t.a, t.a);
    t.tree.MoveRight(t.a1, t.a);
    EXPECT_EQ(Shape(t.root), "root[A[A1]B]");
    // MoveNode puts the node in front of the new parent's children, so B lands before A1.
    t.tree.MoveNode(t.b, t.a);
    EXPECT_EQ(Shape(t.root), "root[A[BA1]]");
    t.tree.MoveRight(t.a, t.a1);
    EXPECT_EQ(Shape(t.root), "root[A[B]A1]");
    EXPECT_EQ(Shape(t.a), "A[B]");
    // Without a left neighbour, B goes behind the root's first child, which is A, and not to the
    // very front or the end.
    t.tree.MoveRight(nullptr, t.b);
    EXPECT_EQ(Shape(t.root), "root[ABA1]");
}

TEST(TreeTest, ReplaceNodeTakesOverLinksAndChildren) {
    SmallTree t;
    CNamedNode* c = new CNamedNode("C");
    EXPECT_FALSE(t.tree.ReplaceNode(t.a, t.a1, true)) << "the old node's ancestor";
    EXPECT_FALSE(t.tree.ReplaceNode(t.a1, t.a, true)) << "inside the old node's subtree";
    EXPECT_TRUE(t.tree.ReplaceNode(c, t.a, true));
    EXPECT_EQ(Shape(t.root), "root[C[A1]B]");
    EXPECT_EQ(CTree::GetParent(t.a1), c);
    // C was added and the old A deleted, because the last argument was true, so the count is back
    // at four.
    EXPECT_EQ(liveNodes, 4);
    CNamedNode* newRoot = new CNamedNode("top");
    EXPECT_TRUE(t.tree.ReplaceNode(newRoot, t.root, false));
    EXPECT_EQ(t.tree.GetRoot(), newRoot);
    EXPECT_EQ(Shape(newRoot), "top[C[A1]B]");
    // The false above left the old root alive and outside the tree, so nobody else deletes it.
    delete t.root;
}

TEST(TreeTest, DeletingRemovesWholeSubtrees) {
    {
        SmallTree t;
        EXPECT_EQ(t.tree.DeleteNode(t.a), t.root);
        // A took A1 with it, which leaves the root and B. DeleteAll then removes B but keeps the
        // root, and an empty tree is one with nothing below its root.
        EXPECT_EQ(liveNodes, 2);
        EXPECT_EQ(t.tree.DeleteNode(t.root), nullptr) << "the root stays";
        t.tree.DeleteAll();
        EXPECT_TRUE(t.tree.IsEmpty());
        EXPECT_EQ(liveNodes, 1);
    }
    EXPECT_EQ(liveNodes, 0);
    {
        // A deep chain is deleted without recursion.
        CTree tree;
        tree.SetRoot(new CNamedNode("root"));
        // Null stands for the root in the first round; after that each node becomes the parent of
        // the next.
        CTreeNode* at = nullptr;
        for (int i = 0; i < 200000; ++i) {
            CNamedNode* node = new CNamedNode;
            tree.AddChild(at, node, true);
            at = node;
        }
    }
    EXPECT_EQ(liveNodes, 0);
}

// ---- copies and sorting ----

TEST(TreeTest, CopiesFollowTheirShapes) {
    SmallTree t;
    EXPECT_EQ(NameOf(t.tree.CopyNode(t.a, t.b, true, 0)), "A'");
    EXPECT_EQ(Shape(t.root), "root[A[A1]B[A'[A1']]]");
    // Under its own subtree the copy sees the subtree as it was.
    t.tree.CopyNode(t.a, t.a1, true, 0);
    EXPECT_EQ(Shape(t.a), "A[A1[A'[A1']]]");
    // Copies A and its right sibling B, each with its subtree, behind what B already holds. B is
    // copied as it was before the call: B[A'[A1']] becomes B'[A''[A1'']], without the copy of A
    // that has just been made from the same list.
    t.tree.CopyChilds(t.a, t.b, 0);
    EXPECT_EQ(Shape(t.b), "B[A'[A1']A'[A1'[A''[A1'']]]B'[A''[A1'']]]");

    SmallTree branch;
    // A branch is the node with its ancestors up to the root; siblings on the way, such as B, are
    // left out. The result is the copy of the start node, at the bottom of the new branch, not its
    // top.
    CTreeNode* copy = branch.tree.CopyBranch(branch.a1, branch.b, false, 0);
    EXPECT_EQ(NameOf(copy), "A1'");
    EXPECT_EQ(Shape(branch.b), "B[root'[A'[A1']]]");

    CTree plain;
    plain.SetRoot(new CTreeNode);
    CTreeNode* node = new CTreeNode;
    plain.AddChild(nullptr, node, true);
    EXPECT_EQ(plain.CopyNode(node, nullptr, true, 0), nullptr) << "a plain node gives no copy";
    EXPECT_EQ(plain.GetChildNbr(nullptr, true), 1u);
}

// A node refused its copy part-way lost the copies made before it: a
// subtree's copy was built detached, a branch's top linked only at the end,
// siblings' copies listed apart. Each refusal now takes them back and leaves
// the tree as it was.
TEST(TreeTest, CopiesRefusedTheirMemoryKeepNothing) {
    struct Case {
        const char* name;
        // Copies, then deletes what the copy added; false without a copy.
        std::function<bool(SmallTree&)> copyAndDelete;
    };
    const Case cases[] = {
        {"node with its subtree",
         [](SmallTree& t) {
             // On success the copy is deleted again, so the tree has its first shape for another
             // attempt.
             CTreeNode* const copy = t.tree.CopyNode(t.a, t.b, true, 0);
             if (!copy)
                 return false;
             t.tree.DeleteNode(copy);
             return true;
         }},
        {"siblings",
         [](SmallTree& t) {
             // The call's outcome is not looked at. B starts without children, so whatever hangs
             // below it now is a copy and can go.
             t.tree.CopyChilds(t.a, t.b, 0);
             t.tree.DeleteChilds(CTree::GetChild(t.b));
             return true;
         }},
        {"branch without a parent",
         [](SmallTree& t) {
             CTreeNode* const copy = t.tree.CopyBranch(t.a1, nullptr, false, 0);
             if (!copy)
                 return false;
             // The copy is A1', its parent is A' and the next one up is root', the top of what was
             // added. Deleting that removes the whole branch.
             t.tree.DeleteNode(CTree::GetParent(CTree::GetParent(copy)));
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallTree t;
        // Taken once the tree is built, so it covers the four nodes of the tree itself.
        const int before = liveNodes;
        ExpectEachRefusalKeepsNothing([&] {
            const bool done = c.copyAndDelete(t);
            // Both checks hold either way: after a success the case has deleted its copy, and
            // after a refusal the tree must have taken back the part already made.
            EXPECT_EQ(Shape(t.root), "root[A[A1]B]");
            EXPECT_EQ(liveNodes, before);
            return done;
        });
    }
}

// A chain far deeper than a call per level could go on the stack (small
// frames reach a million levels before they exhaust it), with a
// node that gives no copy in the middle: its subtree is left out.
TEST(TreeTest, CopiesOfAMillionLevels) {
    constexpr int kDepth = 1000000;
    {
        SmallTree t;
        CTreeNode* parent = t.b;
        for (int level = 0; level < kDepth; ++level) {
            CTreeNode* const node = new CNamedNode("n");
            t.tree.AddChild(parent, node, true);
            parent = node;
        }
        t.tree.AddChild(parent, new CNamedNode("end"), true);
        // Goes below the first link, to the right of the second, so the copy must also handle a
        // sibling next to a very deep subtree.
        t.tree.AddChild(CTree::GetChild(t.b), new CNamedNode("beside"), true);

        CTreeNode* const copy = t.tree.CopyNode(t.b, t.a1, true, 0);
        ASSERT_NE(copy, nullptr);
        // Below the copy of B lie the million links, "end" and "beside", hence kDepth + 2.
        EXPECT_EQ(t.tree.GetChildNbr(copy, false), unsigned(kDepth + 2));
        CTreeNode* bottom = copy;
        // One step more than there are links: the first kDepth steps reach the last link and the
        // extra one reaches "end'".
        for (int level = 0; level <= kDepth; ++level)
            bottom = CTree::GetChild(bottom);
        EXPECT_EQ(NameOf(bottom), "end'");
        EXPECT_EQ(NameOf(CTree::GetRight(CTree::GetChild(CTree::GetChild(copy)))), "beside'");

        // A plain node halfway down gives no copy: the chain stops above it.
        CTreeNode* half = CTree::GetChild(t.b);
        // The walk begins on the first link, so kDepth / 2 - 1 steps bring it to link number
        // 500000.
        for (int level = 1; level < kDepth / 2; ++level)
            half = CTree::GetChild(half);
        CTreeNode* const plain = new CTreeNode;
        // The plain node takes over the children of the link it replaces, and that link is
        // deleted. The lower half of the chain therefore still exists in the source and is missing
        // only from the copy.
        t.tree.ReplaceNode(plain, half, true);
        // Links 1 to 499999 are copied, and "beside" makes it 500000, which is kDepth / 2.
        CTreeNode* const cut = t.tree.CopyNode(t.b, nullptr, true, 0);
        ASSERT_NE(cut, nullptr);
        // The links above it and "beside".
        EXPECT_EQ(t.tree.GetChildNbr(cut, false), unsigned(kDepth / 2));
    }
    EXPECT_EQ(liveNodes, 0);
}

// Each argument points to an element of the sorted array, and the element is a node pointer.
// Comparing right with left instead of left with right gives the descending order.
int CompareNamesDescending(const void* a, const void* b) {
    const std::string left = NameOf(*static_cast<CTreeNode* const*>(a));
    const std::string right = NameOf(*static_cast<CTreeNode* const*>(b));
    return right.compare(left);
}

TEST(TreeTest, SortOrdersEveryGroupOfSiblings) {
    SmallTree t;
    t.tree.AddChild(t.a, new CNamedNode("A0"), true);
    t.tree.AddChild(t.a, new CNamedNode("A2"), true);
    t.tree.AddChild(nullptr, new CNamedNode("C"), false);
    // One call from the root sorts each group by itself: C, A, B becomes C, B, A, and below A the
    // order A1, A0, A2 becomes A2, A1, A0. Nodes do not change parents.
    t.tree.Sort(nullptr, CompareNamesDescending);
    EXPECT_EQ(Shape(t.root), "root[CBA[A2A1A0]]");
    // The links in both directions have to be rebuilt: A is now last, with B on its left and
    // nothing on its right.
    EXPECT_EQ(CTree::GetLeft(t.a), t.b);
    EXPECT_EQ(CTree::GetRight(t.a), nullptr);
}

// ---- node stream ----

// Walks a stored tree and lists its tokens, with each node's name after 3.
std::string Tokens(const Bytes& bytes) {
    std::string text;
    LoadBytes(bytes, [&](CXArchive& archive) {
        archive.ReadClass(CTree::GetThisRuntimeClassDescriptor());
        // Counts the chains still open. The outermost one, which holds the root, is open from the
        // start; token 1 opens another and token 0 closes one, so the stream ends when the count
        // reaches zero.
        int open = 1;
        while (open > 0) {
            uint32_t token = 0;
            archive >> token;
            text += (text.empty() ? "" : " ") + std::to_string(token);
            if (token == 0)
                --open;
            if (token == 1)
                ++open;
            if (token == 3) {
                // A node's record carries no length that could be skipped, so the node has to be
                // created and read in full to get to the next token.
                CXObject* node = archive.ReadClass(CTreeNode::GetThisRuntimeClassDescriptor())->CreateObject();
                node->Serialize(archive);
                text += NameOf(static_cast<CTreeNode*>(node));
                delete node;
            }
        }
        // The closing 0 of the outermost chain must be the last thing in the stream.
        EXPECT_EQ(archive.GetRemainingBytes(), 0u);
    });
    return text;
}

TEST(TreeTest, StreamTokensFollowTheNodes) {
    SmallTree t;
    const Bytes bytes = Stored(t.tree);
    // Read as: root (4), its children (1), node A (3), A's children (1), node A1 without children
    // (3, 2), end of A's children (0), node B without children (3, 2), end of the root's children
    // (0) and end of the outermost chain (0).
    EXPECT_EQ(Tokens(bytes), "4 1 3A 1 3A1 2 0 3B 2 0 0");
    // The class record is 0xFFFF, the schema 2 and the name's length 5, two bytes each with the
    // low byte first, and then the name itself; the token takes four bytes.
    const Bytes head = {0xFF, 0xFF, 2, 0, 5, 0, 'C', 'T', 'r', 'e', 'e', 4, 0, 0, 0};  // CTree tag, token 4
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);

    CTree back;
    EXPECT_EQ(LoadInto(back, bytes), kArchiveNone);
    EXPECT_EQ(Shape(back.GetRoot()), "root[A[A1]B]");
}

TEST(TreeTest, NodeFlagsAndBagsTravelWithTheStream) {
    SmallTree t;
    // Sets the bits 0x20 and 0x4 together; the next call clears 0x4, so 0x20 has to arrive on the
    // other side.
    t.a1->SetFlag(0x24, true);
    t.a1->SetFlag(0x4, false);
    t.a1->GetCustomData().SetInt(xFourCC("SIZE"), 12);
    CTree back;
    ASSERT_EQ(LoadInto(back, Stored(t.tree)), kArchiveNone);
    // The first node below the root is A, and the next one in pre-order is its child A1.
    CTreeNode* a1 = back.GetNextNode(back.GetFirstNode(nullptr), nullptr);
    EXPECT_EQ(a1->GetFlags(), 0x20u);
    EXPECT_TRUE(a1->GetCustomData().IsEqual(t.a1->GetCustomData()));
}

TEST(TreeTest, MalformedStreamsAreRefusedAndLeaveNoNodes) {
    SmallTree t;
    const Bytes good = Stored(t.tree);
    // The class record alone: 2 bytes of tag, 2 of schema, 2 of name length and the 5 letters of
    // "CTree".
    const Bytes treeTag = Bytes(good.begin(), good.begin() + 11);
    // Builds a stream by hand: a valid class record, then each token as four bytes with the low
    // byte first.
    auto withTokens = [&](std::initializer_list<uint32_t> tokens) {
        Bytes bytes = treeTag;
        for (uint32_t token : tokens)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<unsigned char>(token >> (8 * i)));
        return bytes;
    };
    Bytes otherSchema = good;
    // Byte 2 is the low byte of the schema, so the stream now claims schema 3 and differs in
    // nothing else.
    otherSchema[2] = 3;
    // A class that is no node: "CTree" again, as a new class record.
    Bytes notANode = withTokens({4, 1, 3});
    const Bytes treeRecord = {0xFF, 0xFF, 2, 0, 5, 0, 'C', 'T', 'r', 'e', 'e'};
    notANode.insert(notANode.end(), treeRecord.begin(), treeRecord.end());
    // The last row drops three of the four bytes of the final token, so the data ends in the
    // middle of it. The rows with tokens break one rule each, after a class record that is valid.
    struct Row {
        const char* name;
        Bytes bytes;
        ArchiveExceptionType cause;
    } rows[] = {
        {"other schema", otherSchema, kArchiveBadIndex},
        {"node outside the root", withTokens({3}), kArchiveBadIndex},
        {"root twice", withTokens({4, 2, 4}), kArchiveBadIndex},
        {"unknown token", withTokens({4, 7}), kArchiveBadIndex},
        {"children of nothing", withTokens({1}), kArchiveBadIndex},
        {"class that is no node", notANode, kArchiveBadClass},
        {"cut short", Bytes(good.begin(), good.end() - 3), kArchiveEndOfFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CTree tree;
        EXPECT_EQ(LoadInto(tree, row.bytes), row.cause);
        // Nodes linked before the refusal must be gone again, leaving only the root that LoadInto
        // supplied.
        EXPECT_TRUE(tree.IsEmpty());
    }
    // Four is the tree built at the top; the trees in the loop are destroyed with their roots.
    EXPECT_EQ(liveNodes, 4);
}

// A chain of nodes under the root, the last one `depth` levels down.
void Chain(CTree& tree, unsigned int depth) {
    tree.SetRoot(new CNamedNode("root"));
    CTreeNode* at = nullptr;
    for (unsigned int i = 0; i < depth; ++i) {
        CNamedNode* node = new CNamedNode("n");
        tree.AddChild(at, node, true);
        at = node;
    }
}

// Neither written nor read past the cap: a tree that could be written but
// not read back would make files that nothing opens.
TEST(TreeTest, StoredDepthIsCapped) {
    CTree atCap, belowCap, deep;
    Chain(atCap, CTree::kMaxStoredDepth);
    Chain(belowCap, CTree::kMaxStoredDepth - 1);
    Chain(deep, CTree::kMaxStoredDepth + 1);
    const Bytes bytes = Stored(atCap);
    CTree back;
    EXPECT_EQ(LoadInto(back, bytes), kArchiveNone);
    EXPECT_EQ(back.GetChildNbr(nullptr, false), CTree::kMaxStoredDepth);
    // Storing is refused with the same cause as loading.
    EXPECT_EQ(ArchiveCauseOf([&] { Stored(deep); }), kArchiveBadIndex);

    // The stream one level deeper, forged from the one at the cap: its last
    // node (token 3, class reference, record) gets a child of the same form.
    const size_t ends = 4 * (CTree::kMaxStoredDepth + 1);  // a 0 for each chain
    // With depth D the tokens are 4, then D times a 1 and a node, then a single 2 and D + 1 zeros.
    // Stepping back over the zeros and the 2 gives the end of the last node.
    const size_t lastNodeEnd = bytes.size() - ends - 4;      // before its 2
    // One more level adds a 1, the node and a closing 0. The two tokens take 8 bytes, and the rest
    // of the difference is the node with its own token.
    const size_t nodeSize = bytes.size() - Stored(belowCap).size() - 8;
    Bytes forged(bytes.begin(), bytes.begin() + lastNodeEnd);
    // Takes the place of the 2, so the node that had no children now opens a chain for one.
    forged.insert(forged.end(), {1, 0, 0, 0});
    forged.insert(forged.end(), bytes.begin() + lastNodeEnd - nodeSize, bytes.begin() + lastNodeEnd);
    forged.insert(forged.end(), {2, 0, 0, 0});
    // Four zero bytes more than before, because there is one more chain to close.
    forged.insert(forged.end(), ends + 4, 0);
    CTree refused;
    EXPECT_EQ(LoadInto(refused, forged), kArchiveBadIndex);
    EXPECT_TRUE(refused.IsEmpty());
}

TEST(TreeTest, RandomAndTruncatedStreamsNeverFault) {
    SmallTree t;
    t.a->GetCustomData().SetString(xFourCC("NAME"), "a node");
    const Bytes good = Stored(t.tree);
    const int before = liveNodes;
    // The fixed seed gives the same damaged streams on every run, so a failure can be repeated.
    std::mt19937 random(1212);
    auto attempt = [&](const Bytes& bytes) {
        CTree tree;
        tree.SetRoot(new CNamedNode("root"));
        // A damaged bag inside a node throws the bag's file exception.
        bool refused = false;
        try {
            LoadBytes(bytes, [&](CXArchive& archive) { tree.Serialize(archive); });
        } catch (CXException*) {
            refused = true;
        }
        XDeleteThreadException();
        // Damage can also leave a stream that still loads, for example when only a letter of a
        // name changed, so the tree must be empty only after a refusal.
        if (refused) {
            EXPECT_TRUE(tree.IsEmpty());
        }
    };
    // Tries every proper prefix, from no bytes at all to one byte short of the whole stream.
    for (size_t length = 0; length < good.size(); ++length)
        attempt(Bytes(good.begin(), good.begin() + length));
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = good;
        for (int flips = 1 + round % 6; flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random() % 8 == 0 ? random() : random() % 5);
        attempt(bytes);
    }
    // Each attempt's tree is gone by now, so a higher count would mean that a refused load had
    // left a node behind.
    EXPECT_EQ(liveNodes, before);
}

}  // namespace
}  // namespace kelvane
