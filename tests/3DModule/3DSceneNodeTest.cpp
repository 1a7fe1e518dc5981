// Scene nodes: keyed matrices through the tree and their cache, the pivot,
// boxes and centres over a subtree, copies, axis swaps and the conversion
// to global coordinates. Most cases run on one shared scene:
//
//   root            'TRAN' (100, 0, 0)
//   +- moved        'TRAN' (1, 2, 3)
//   |  +- inner     'TRAN' (10, 20, 30)
//   +- plain        no keys
//   +- pivoted      pivot (1, 0, 0)
//   +- scaled       'TRAN' (1, 0, 0), 'SCAL' (2, 2, 2)
#include "3DModule/3DSceneNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "LiveBlockCount.h"

namespace kelvane {
namespace {

constexpr double kPi = 3.14159265358979323846;

C3DKeyframe* Translation(float x, float y, float z) {
    C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
    key->SetVector(C3DTVector<float>(x, y, z));
    return key;
}

C3DKeyframe* Scale(float x, float y, float z) {
    C3DScaleKey* const key = new C3DScaleKey(kKeyScale);
    key->SetVector(C3DTVector<float>(x, y, z));
    return key;
}

C3DKeyframe* Pivot(float x, float y, float z) {
    C3DVectorKey* const key = new C3DVectorKey(kKeyPivot);
    key->SetVector(C3DTVector<float>(x, y, z));
    return key;
}

// The point through the matrix.
C3DTPoint<float> Apply(C4x4TMatrix<float> const& matrix, C3DTPoint<float> point) {
    point *= matrix;
    return point;
}

void ExpectPoint(C3DTPoint<float> const& point, float x, float y, float z, std::string const& what) {
    EXPECT_NEAR(point.x, x, 1e-4) << what;
    EXPECT_NEAR(point.y, y, 1e-4) << what;
    EXPECT_NEAR(point.z, z, 1e-4) << what;
}

// Changes a translation key behind the node's back: no notification, and
// the key's evaluation cache is dropped so that only the node's own matrix
// cache can still answer with the old value.
void ChangeQuietly(C3DSceneNode* node, float x) {
    static_cast<C3DTranslateKey*>(node->GetConstKeyByIndex(0, nullptr, kKeyTranslate))
        ->SetVector(C3DTVector<float>(x, 0, 0));
    node->InvalidateCache(kKeyTranslate);
}

struct NodeScene {
    NodeScene() {
        root = scene.GetRoot();
        root->AddKey(0, Translation(100, 0, 0));
        moved = Add(root, "moved");
        moved->AddKey(0, Translation(1, 2, 3));
        inner = Add(moved, "inner");
        inner->AddKey(0, Translation(10, 20, 30));
        plain = Add(root, "plain");
        pivoted = Add(root, "pivoted");
        pivoted->AddKey(0, Pivot(1, 0, 0));
        scaled = Add(root, "scaled");
        scaled->AddKey(0, Translation(1, 0, 0));
        scaled->AddKey(0, Scale(2, 2, 2));
    }
    C3DSceneNode* Add(C3DSceneNode* parent, char const* name, C3DBaseObject* object = nullptr) {
        C3DSceneNode* const node = new C3DSceneNode(object);
        node->SetName(name);
        scene.AddNode(parent, node, true);
        return node;
    }
    C3DScene scene;
    C3DSceneNode* root = nullptr;
    C3DSceneNode* moved = nullptr;
    C3DSceneNode* inner = nullptr;
    C3DSceneNode* plain = nullptr;
    C3DSceneNode* pivoted = nullptr;
    C3DSceneNode* scaled = nullptr;
};

TEST(SceneNodeMatrixTest, MatricesFromKeysThroughTheTree) {
    NodeScene fixture;
    enum Query { kLocal, kGlobal, kGlobalThroughRoot, kRelative };
    struct Row {
        C3DSceneNode* NodeScene::*node;
        Query query;
        C3DTPoint<float> in;
        C3DTPoint<float> out;
    } const rows[] = {
        {&NodeScene::plain, kLocal, {1, 1, 1}, {1, 1, 1}},              // no keys: the identity
        {&NodeScene::plain, kGlobal, {1, 1, 1}, {1, 1, 1}},
        {&NodeScene::plain, kGlobalThroughRoot, {1, 1, 1}, {101, 1, 1}},
        {&NodeScene::moved, kGlobal, {0, 0, 0}, {1, 2, 3}},             // translation only
        {&NodeScene::moved, kGlobalThroughRoot, {0, 0, 0}, {101, 2, 3}},
        {&NodeScene::inner, kLocal, {0, 0, 0}, {10, 20, 30}},
        {&NodeScene::inner, kGlobal, {0, 0, 0}, {11, 22, 33}},
        {&NodeScene::inner, kGlobalThroughRoot, {0, 0, 0}, {111, 22, 33}},
        {&NodeScene::inner, kRelative, {0, 0, 0}, {10, 20, 30}},
        {&NodeScene::moved, kRelative, {0, 0, 0}, {101, 2, 3}},         // under the root: the global matrix
        {&NodeScene::root, kRelative, {0, 0, 0}, {100, 0, 0}},
        {&NodeScene::root, kGlobal, {0, 0, 0}, {100, 0, 0}},            // the root: its own keys alone
        {&NodeScene::pivoted, kGlobal, {0, 0, 0}, {1, 0, 0}},           // the pivot point moves
        {&NodeScene::pivoted, kGlobalThroughRoot, {0, 0, 0}, {101, 0, 0}},
        {&NodeScene::pivoted, kLocal, {0, 0, 0}, {0, 0, 0}},            // not part of the own matrix
        {&NodeScene::scaled, kLocal, {1, 1, 1}, {3, 2, 2}},             // scale first, then translation
    };
    for (Row const& row : rows) {
        C3DSceneNode const* const node = fixture.*row.node;
        C4x4TMatrix<float> matrix;
        switch (row.query) {
            case kLocal: node->GetObjectLocalTM(0, matrix); break;
            case kGlobal: node->GetNodeTM(0, matrix, false); break;
            case kGlobalThroughRoot: node->GetNodeTM(0, matrix, true); break;
            case kRelative: node->GetNodeLocalTM(0, matrix); break;
        }
        ExpectPoint(Apply(matrix, row.in), row.out.x, row.out.y, row.out.z,
                    node->GetName().GetString() + std::string(" query ") + std::to_string(row.query));
    }
}

TEST(SceneNodeMatrixTest, QueriesWithAndWithoutTheRootAnswerAlikeInEitherOrder) {
    for (bool rootFirst : {true, false}) {
        NodeScene fixture;
        C4x4TMatrix<float> first, second;
        fixture.moved->GetNodeTM(0, first, rootFirst);
        fixture.moved->GetNodeTM(0, second, !rootFirst);
        C4x4TMatrix<float> const& withRoot = rootFirst ? first : second;
        C4x4TMatrix<float> const& withoutRoot = rootFirst ? second : first;
        EXPECT_FLOAT_EQ(withRoot.m[0][3], 101) << rootFirst;
        EXPECT_FLOAT_EQ(withoutRoot.m[0][3], 1) << rootFirst;
    }
}

TEST(SceneNodeMatrixTest, CacheHoldsOneTimeUntilAKeyChanges) {
    NodeScene fixture;
    C3DSceneNode* const node = fixture.moved;
    C4x4TMatrix<float> matrix;
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 101);

    ChangeQuietly(node, 7);
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 101);  // from the cache
    node->GetNodeTM(6, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 107);  // another time recomputes
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 107);

    ChangeQuietly(node, 8);
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 107);
    node->KeyframesChanged(kKeyTranslate);  // the key change notification
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 108);

    // Adding a key notifies by itself.
    node->AddKey(5, Translation(9, 0, 0));
    node->GetNodeTM(5, matrix, true);
    EXPECT_FLOAT_EQ(matrix.m[0][3], 109);
}

// A node's global matrix is built on its ancestors' matrices: a change to
// any ancestor's keys must not leave the node's cached matrix answering.
// Each row caches the global matrix of a leaf below inner at time 5, changes
// one ancestor, and asks again; the answer must be the product of the own
// matrices of the leaf and of every node above it.
TEST(SceneNodeMatrixTest, AncestorKeyChangesReachTheCachedGlobalMatrix) {
    struct Row {
        char const* what;
        C3DSceneNode* NodeScene::*ancestor;
        void (*change)(C3DSceneNode*);
    } const rows[] = {
        {"key added to the parent", &NodeScene::inner, [](C3DSceneNode* n) { n->AddKey(10, Translation(30, 20, 30)); }},
        {"key added two levels up", &NodeScene::moved, [](C3DSceneNode* n) { n->AddKey(10, Translation(3, 2, 3)); }},
        {"key added to the root", &NodeScene::root, [](C3DSceneNode* n) { n->AddKey(10, Translation(200, 0, 0)); }},
        {"rotation key made two levels up", &NodeScene::moved,
         [](C3DSceneNode* n) { n->AddKey(5, new C3DRotateKey(float(kPi / 2), C3DTVector<float>(0, 0, 1))); }},
        {"key changed through GetKeyByIndex", &NodeScene::moved,
         [](C3DSceneNode* n) {
             static_cast<C3DVectorKey*>(n->GetKeyByIndex(0, nullptr, kKeyTranslate))
                 ->SetVector(C3DTVector<float>(-4, 0, 0));
         }},
        {"track removed two levels up", &NodeScene::moved, [](C3DSceneNode* n) { n->DeleteAllKeys(); }},
        {"quiet change announced", &NodeScene::moved,
         [](C3DSceneNode* n) {
             ChangeQuietly(n, 7);
             n->KeyframesChanged(kKeyTranslate);
         }},
        {"scene scaled (its top nodes' keys)", &NodeScene::moved,
         [](C3DSceneNode* n) { n->GetScene()->Scale(C3DTVector<float>(100, 100, 100)); }},
        {"quiet change, then Invalidate", &NodeScene::moved,
         [](C3DSceneNode* n) {
             ChangeQuietly(n, 7);
             n->Invalidate(0, true);
         }},
    };
    for (Row const& row : rows) {
        NodeScene fixture;
        C3DSceneNode* const leaf = fixture.Add(fixture.inner, "leaf");
        leaf->AddKey(0, Translation(0, 0, 1));
        C4x4TMatrix<float> matrix;
        leaf->GetNodeTM(5, matrix, true);
        row.change(fixture.*row.ancestor);

        C4x4TMatrix<float> expected;
        leaf->GetObjectLocalTM(5, expected);
        for (C3DSceneNode const* node : {fixture.inner, fixture.moved, fixture.root}) {
            C4x4TMatrix<float> local;
            node->GetObjectLocalTM(5, local);
            expected = local * expected;
        }
        leaf->GetNodeTM(5, matrix, true);
        C3DTPoint<float> const want = Apply(expected, C3DTPoint<float>(1, 0, 0));
        ExpectPoint(Apply(matrix, C3DTPoint<float>(1, 0, 0)), want.x, want.y, want.z, row.what);
    }
}

TEST(SceneNodeMatrixTest, SelectionKeepsTheCacheAndHidingEmptiesIt) {
    struct Row {
        char const* what;
        void (*change)(C3DSceneNode*);
        bool recomputed;
    } const rows[] = {
        {"select", [](C3DSceneNode* n) { n->SetFlag(kNodeSelected, true); }, false},
        {"invalidate without set", [](C3DSceneNode* n) { n->Invalidate(0xFFFFFFFF, false); }, false},
        {"hide", [](C3DSceneNode* n) { n->SetFlag(kNodeHidden, true); }, true},
        {"invalidate", [](C3DSceneNode* n) { n->Invalidate(0, true); }, true},
        {"re-parenting", [](C3DSceneNode* n) { n->OnParentingChanged(); }, true},
    };
    for (Row const& row : rows) {
        NodeScene fixture;
        C4x4TMatrix<float> matrix;
        fixture.moved->GetNodeTM(0, matrix, true);
        ChangeQuietly(fixture.moved, 7);
        row.change(fixture.moved);
        fixture.moved->GetNodeTM(0, matrix, true);
        EXPECT_FLOAT_EQ(matrix.m[0][3], row.recomputed ? 107 : 101) << row.what;
    }
}

// The global matrix of a chain is the plain product of the nodes' own
// matrices, nearest parent first, bit for bit: parents whose matrix is the
// identity are passed over only where multiplying by them changes nothing
// (not for a running product holding an infinity or a negative zero, which
// a mirror can leave: -1 x +0 + 0 x -1 + ... is -0).
TEST(SceneNodeMatrixTest, GlobalMatrixIsThePlainProductBitForBit) {
    C4x4TMatrix<float> identity;
    identity.SetIdentity();
    C4x4TMatrix<float> turned;
    turned.InitRotation(kPi / 2, 0, 0, 1);  // cos(pi/2) is not quite 0
    C4x4TMatrix<float> infinite = identity;
    infinite.m[1][3] = std::numeric_limits<float>::infinity();
    C4x4TMatrix<float> moved;
    moved.SetTranslation(0.1f, -3.0f, 1e-30f);
    C4x4TMatrix<float> mirrored = identity;  // x to -5 - x
    mirrored.m[0][0] = -1.0f;
    mirrored.m[0][3] = -5.0f;
    C4x4TMatrix<float> sheared = identity;  // y column (0, -1, -1, 0)
    sheared.m[1][1] = -1.0f;
    sheared.m[2][1] = -1.0f;
    struct Row {
        char const* what;
        std::vector<C4x4TMatrix<float>> chain;  // from the node below the root down to the queried node
    } const rows[] = {
        {"identities only", {identity, identity, identity}},
        {"moves under identities", {identity, moved, identity, identity, moved}},
        {"infinity below identities", {identity, identity, infinite}},
        {"negative zero below identities", {identity, identity, mirrored, sheared}},
        {"turns under identities", {identity, turned, identity, identity, turned}},
    };
    for (Row const& row : rows) {
        for (int pass = 0; pass < 4; ++pass) {
            bool const throughRoot = pass & 1;
            bool const rootMoved = pass & 2;
            C3DScene scene;
            if (rootMoved)
                scene.GetRoot()->AddKey(0, new C3DMatrixKey(moved));
            std::vector<C3DSceneNode*> nodes{scene.GetRoot()};
            for (C4x4TMatrix<float> const& local : row.chain) {
                C3DSceneNode* const child = new C3DSceneNode;
                if (std::memcmp(&local, &identity, sizeof local) != 0)
                    child->AddKey(0, new C3DMatrixKey(local));
                scene.AddNode(nodes.back(), child, true);
                nodes.push_back(child);
            }
            C4x4TMatrix<float> expected;
            nodes.back()->GetObjectLocalTM(0, expected);
            for (size_t i = nodes.size() - 1; i-- > (throughRoot ? 0 : 1);) {
                C4x4TMatrix<float> local;
                nodes[i]->GetObjectLocalTM(0, local);
                expected = local * expected;
            }
            C4x4TMatrix<float> matrix;
            nodes.back()->GetNodeTM(0, matrix, throughRoot);
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(std::memcmp(&matrix.m[r][c], &expected.m[r][c], sizeof(float)), 0)
                        << row.what << (throughRoot ? " through the root" : "")
                        << (rootMoved ? " (root moved)" : "") << ": entry " << r << c << " is "
                        << matrix.m[r][c] << ", not " << expected.m[r][c];
        }
    }
}

// Every node of the chain asks for its matrix at the time, so learning
// about the chain above it.
void Learn(std::vector<C3DSceneNode*> const& chain, int time) {
    C4x4TMatrix<float> matrix;
    for (C3DSceneNode* node : chain)
        node->GetNodeTM(time, matrix, false);
}

// A new node under the parent, moved by 6 along x.
C3DSceneNode* AddMoved(C3DScene& scene, C3DSceneNode* parent) {
    C3DSceneNode* const moved = new C3DSceneNode;
    moved->AddKey(0, Translation(6, 0, 0));
    scene.AddNode(parent, moved, true);
    return moved;
}

// Under a chain of nodes whose matrices are all the identity, or all but
// the top one's, a node's matrix takes in whatever later changes above it:
// keys added to or taken from an ancestor, another time, a move under a
// moved node through the scene or through the bare tree, and the root's own
// key. The nodes queried first keep what they learnt about the chain above
// them (the nearest node that moves); none of it may stand after such a
// change.
TEST(SceneNodeMatrixTest, DeepIdentityChainSeesEveryChangeAbove) {
    struct Row {
        char const* what;
        void (*change)(C3DScene&, std::vector<C3DSceneNode*> const&);
        float x;  // the deepest node's x without the root, then through it
        float xThroughRoot;
        int time;
        bool topKeepsKey = true;  // when the top node was moved along y
    } const rows[] = {
        {"no change", [](C3DScene&, std::vector<C3DSceneNode*> const&) {}, 0, 0, 0},
        {"key on an ancestor",
         [](C3DScene&, std::vector<C3DSceneNode*> const& chain) { chain[20]->AddKey(0, Translation(3, 0, 0)); }, 3,
         3, 0},
        {"key taken off again",
         [](C3DScene&, std::vector<C3DSceneNode*> const& chain) {
             chain[20]->AddKey(0, Translation(3, 0, 0));
             C4x4TMatrix<float> matrix;
             chain.back()->GetNodeTM(0, matrix, false);
             chain[20]->DeleteAllKeys();
         },
         0, 0, 0},
        {"another time",
         [](C3DScene&, std::vector<C3DSceneNode*> const& chain) {
             // The identity at time 0, where the chain is learnt again.
             chain[20]->AddKey(0, Translation(0, 0, 0));
             chain[20]->AddKey(10, Translation(4, 0, 0));
             Learn(chain, 0);
         },
         2, 2, 5},
        {"moved under a moved node through the scene",
         [](C3DScene& scene, std::vector<C3DSceneNode*> const& chain) {
             scene.AddNode(AddMoved(scene, chain[10]), chain[30], true);
         },
         6, 6, 0},
        {"moved under a moved node through the bare tree",
         [](C3DScene& scene, std::vector<C3DSceneNode*> const& chain) {
             C3DSceneNode* const moved = AddMoved(scene, chain[10]);
             // Learnt again after the new node, so that only the move tells.
             Learn(chain, 0);
             scene.GetTree().MoveNode(chain[30], moved);
         },
         6, 6, 0},
        {"key on the deepest node, a leaf", [](C3DScene&, std::vector<C3DSceneNode*> const& chain) {
             chain.back()->AddKey(0, Translation(5, 0, 0));
         },
         5, 0, 0},
        {"a leaf keyed after the chain was learnt, then the chain's end moved under it",
         [](C3DScene& scene, std::vector<C3DSceneNode*> const& chain) {
             C3DSceneNode* const leaf = new C3DSceneNode;
             scene.AddNode(chain[10], leaf, true);
             Learn(chain, 0);
             leaf->AddKey(0, Translation(6, 0, 0));
             scene.GetTree().MoveNode(chain[30], leaf);
         },
         6, 6, 0},
        {"key on the root", [](C3DScene& scene, std::vector<C3DSceneNode*> const&) {
             scene.GetRoot()->AddKey(0, Translation(100, 0, 0));
         },
         0, 100, 0},
        {"keys taken off the top",
         [](C3DScene&, std::vector<C3DSceneNode*> const& chain) { chain[0]->DeleteAllKeys(); }, 0, 0, 0, false},
        {"key on the top",
         [](C3DScene&, std::vector<C3DSceneNode*> const& chain) { chain[0]->AddKey(0, Translation(7, 0, 0)); }, 7,
         7, 0, false},
    };
    for (Row const& row : rows) {
        for (bool const topMoved : {false, true}) {
            C3DScene scene;
            std::vector<C3DSceneNode*> chain;
            for (int i = 0; i < 50; ++i) {
                chain.push_back(new C3DSceneNode);
                scene.AddNode(i ? chain[size_t(i) - 1] : nullptr, chain.back(), true);
            }
            if (topMoved)
                chain[0]->AddKey(0, Translation(0, 9, 0));
            Learn(chain, row.time);
            row.change(scene, chain);
            float const y = topMoved && row.topKeepsKey ? 9 : 0;
            char const* const top = topMoved ? " (top moved)" : "";
            C4x4TMatrix<float> matrix;
            chain.back()->GetNodeTM(row.time, matrix, false);
            EXPECT_FLOAT_EQ(matrix.m[0][3], row.x) << row.what << top;
            EXPECT_FLOAT_EQ(matrix.m[1][3], y) << row.what << top;
            chain[45]->GetNodeTM(row.time, matrix, true);
            EXPECT_FLOAT_EQ(matrix.m[0][3], row.xThroughRoot) << row.what << top << " through the root";
            EXPECT_FLOAT_EQ(matrix.m[1][3], y) << row.what << top << " through the root";
        }
    }
}

// ---- geometry -------------------------------------------------------------------------

// A new cube node of the given size around the centre.
C3DSceneNode* Cube(float cx, float cy, float cz, float size) {
    return CreateCube(C3DTPoint<float>(cx, cy, cz), size, size, size, false, 1, kNewChannelID);
}

// A group holding two unit cubes, the second moved to x = 2.
struct GroupScene {
    GroupScene() {
        group = new C3DSceneNode(new C3DGroup);
        scene.AddNode(nullptr, group, true);
        first = Cube(0, 0, 0, 1);
        second = Cube(0, 0, 0, 1);
        second->AddKey(0, Translation(2, 0, 0));
        scene.AddNode(group, first, true);
        scene.AddNode(group, second, true);
    }
    C3DScene scene;
    C3DSceneNode* group = nullptr;
    C3DSceneNode* first = nullptr;
    C3DSceneNode* second = nullptr;
};

TEST(SceneNodeGeometryTest, BoundingBoxesOverTheSubtree) {
    struct Row {
        char const* what;
        unsigned int flags;
        unsigned int filter;
        unsigned int kinds;
        bool found;
        float minX, maxX;
    } const rows[] = {
        {"no source", 0, 0, 0, false, 0, 0},
        {"every descendant", 3, 0, 0, true, -0.5f, 2.5f},
        {"own box only", 3 | kNodeBoxOwnOnly, 0, 0, false, 0, 0},
        {"hidden left out", 3 | kNodeBoxSkipHidden, 0, 0, true, -0.5f, 0.5f},
        {"selected only", 3 | kNodeBoxSelectedOnly, 0, 0, true, 1.5f, 2.5f},
        {"node flags filter", 3 | kNodeBoxFlagFilter, kNodeSelected, 0, true, 1.5f, 2.5f},
        {"kinds", 3 | kNodeBoxKinds, 0, kObjectCurve, false, 0, 0},
        {"other kinds", 3 | kNodeBoxOtherKinds, 0, kObjectCurve, true, -0.5f, 2.5f},
        {"transformed by the geometry", 3 | kNodeBoxUntransformed, 0, 0, true, -0.5f, 2.5f},
    };
    for (Row const& row : rows) {
        GroupScene fixture;
        fixture.second->SetFlag(kNodeHidden | kNodeSelected, true);
        C3DTPoint<float> minimum(9, 9, 9), maximum(9, 9, 9);
        EXPECT_EQ(fixture.group->GetBoundingBox(0, minimum, maximum, row.flags, row.filter, row.kinds), row.found)
            << row.what;
        EXPECT_FLOAT_EQ(minimum.x, row.minX) << row.what;
        EXPECT_FLOAT_EQ(maximum.x, row.maxX) << row.what;
        if (!row.found) {
            ExpectPoint(minimum, 0, 0, 0, row.what);
            ExpectPoint(maximum, 0, 0, 0, row.what);
        }
    }
    // A node without object or descendants.
    C3DSceneNode lonely;
    C3DTPoint<float> minimum(9, 9, 9), maximum(9, 9, 9);
    EXPECT_FALSE(lonely.GetBoundingBox(0, minimum, maximum, 3, 0, 0));
    ExpectPoint(maximum, 0, 0, 0, "lonely");
}

TEST(SceneNodeGeometryTest, RotatedNodeBoxCoversItsEightCorners) {
    C3DScene scene;
    C3DSceneNode* const node = Cube(0, 0, 0, 2);
    node->AddKey(0, new C3DRotateKey(float(kPi / 4), C3DTVector<float>(0, 0, 1)));
    node->AddKey(0, Translation(5, 0, 0));
    scene.AddNode(nullptr, node, true);
    C3DTPoint<float> minimum, maximum;
    ASSERT_TRUE(node->GetBoundingBox(0, minimum, maximum, kNodeBoxPoints, 0, 0));
    C4x4TMatrix<float> matrix;
    node->GetNodeTM(0, matrix, true);
    C3DTPoint<float> low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
    for (int corner = 0; corner < 8; ++corner) {
        C3DTPoint<float> const p = Apply(matrix, C3DTPoint<float>((corner & 1) ? 1 : -1, (corner & 2) ? 1 : -1,
                                                                  (corner & 4) ? 1 : -1));
        low = C3DTPoint<float>(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
        high = C3DTPoint<float>(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    }
    ExpectPoint(minimum, low.x, low.y, low.z, "minimum");
    ExpectPoint(maximum, high.x, high.y, high.z, "maximum");
    EXPECT_NEAR(maximum.x - minimum.x, 2 * std::sqrt(2.0), 1e-4);  // the diagonal, not the side
    EXPECT_NEAR(minimum.x + maximum.x, 10, 1e-4);
}

TEST(SceneNodeGeometryTest, CentreOfAGroupIsTheMeanOfItsMeshes) {
    GroupScene fixture;
    C3DTPoint<float> centre;
    ASSERT_TRUE(fixture.group->GetCG(0, centre));
    ExpectPoint(centre, 1, 0, 0, "group");
    ASSERT_TRUE(fixture.second->GetCG(0, centre));
    ExpectPoint(centre, 2, 0, 0, "second");
    C3DSceneNode lonely;
    centre = C3DTPoint<float>(5, 5, 5);
    EXPECT_FALSE(lonely.GetCG(0, centre));
    ExpectPoint(centre, 0, 0, 0, "lonely");
}

TEST(SceneNodeGeometryTest, CenterPivotOnCGMovesPointsAndEveryPivotKey) {
    C3DScene scene;
    C3DSceneNode* const node = Cube(1, 1, 1, 2);  // (0, 0, 0) to (2, 2, 2)
    node->AddKey(10, Pivot(0, 0, 0));
    scene.AddNode(nullptr, node, true);
    node->CenterPivotOnCG(C3DTVector<float>(0.5f, 0.5f, 0.5f), C3DTVector<float>(0, 0, 0));

    C3DTBBox<float> box;
    node->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    ExpectPoint(box.minimum, -1, -1, -1, "points moved");
    ExpectPoint(box.maximum, 1, 1, 1, "points moved");
    ASSERT_EQ(node->GetKeyNbr(kKeyPivot), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        int time = -1;
        C3DKeyframe const* const key = node->GetConstKeyByIndex(i, &time, kKeyPivot);
        C3DTVector<float> const pivot = static_cast<C3DVectorKey const*>(key)->GetVector();
        ExpectPoint(C3DTPoint<float>(pivot.x, pivot.y, pivot.z), 1, 1, 1, "pivot at " + std::to_string(time));
    }
    // The global matrix puts the points back where they were.
    C3DTPoint<float> minimum, maximum;
    ASSERT_TRUE(node->GetBoundingBox(0, minimum, maximum, kNodeBoxPoints, 0, 0));
    ExpectPoint(minimum, 0, 0, 0, "placed");
    ExpectPoint(maximum, 2, 2, 2, "placed");

    // A box centred on the origin: nothing changes, no pivot key is made.
    std::unique_ptr<C3DSceneNode> centred(Cube(0, 0, 0, 2));
    centred->CenterPivotOnCG(C3DTVector<float>(0.5f, 0.5f, 0.5f), C3DTVector<float>(0, 0, 0));
    EXPECT_EQ(centred->GetKeyNbr(0), 0u);
    centred->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    ExpectPoint(box.maximum, 1, 1, 1, "centred");
    // An offset alone moves it.
    centred->CenterPivotOnCG(C3DTVector<float>(0, 0, 0), C3DTVector<float>(0, 0, 3));
    centred->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    ExpectPoint(box.minimum, 0, 0, -3, "offset");
}

// The pivot key places only the node it is put on: a node sharing the mesh
// stays where it was (it moved by the new pivot, (-1, -1, -1) here).
TEST(SceneNodeGeometryTest, CenterPivotOnCGLeavesNodesSharingTheObjectInPlace) {
    C3DScene scene;
    C3DSceneNode* const node = Cube(1, 1, 1, 2);
    C3DSceneNode* const sharer = new C3DSceneNode(C3DScene::CreateObjectInstance(node->GetBaseObject()));
    sharer->AddKey(0, Translation(0, 10, 0));
    scene.AddNode(nullptr, node, true);
    scene.AddNode(nullptr, sharer, true);

    node->CenterPivotOnCG(C3DTVector<float>(0.5f, 0.5f, 0.5f), C3DTVector<float>(0, 0, 0));
    EXPECT_FALSE(sharer->IsObjectIntanciated(false));
    EXPECT_EQ(sharer->GetKeyNbr(kKeyPivot), 0u);
    for (C3DSceneNode* placed : {node, sharer}) {
        C3DTPoint<float> minimum, maximum;
        ASSERT_TRUE(placed->GetBoundingBox(0, minimum, maximum, kNodeBoxPoints, 0, 0));
        float const up = placed == sharer ? 10.0f : 0.0f;
        ExpectPoint(minimum, 0, up, 0, "placed");
        ExpectPoint(maximum, 2, 2 + up, 2, "placed");
    }
}

// ---- copies ---------------------------------------------------------------------------

// An object of a kind the default creator cannot make.
class Unmade : public C3DBaseObject {
public:
    Unmade() { m_kind = _OBJECT_KINDOF(0x80); }
};

TEST(SceneNodeCopyTest, CopyWithoutObjectSharedOrDuplicated) {
    NodeScene fixture;
    C3DSceneNode* const source = Cube(0, 0, 0, 1);
    source->SetName("source");
    fixture.scene.AddNode(fixture.root, source, true);
    source->SetFlag(kNodeSelected, true);
    source->GetCustomData().SetUInt(xFourCC("TEST"), 3);
    source->AddKey(0, Translation(4, 5, 6));
    C3DBaseObject* const object = source->GetBaseObject();

    struct Row {
        int flags;
        bool hasObject;
        bool sameObject;
    } const rows[] = {{kCopyNoObject, false, false}, {kCopyInstance, true, true}, {0, true, false}};
    for (Row const& row : rows) {
        std::unique_ptr<C3DSceneNode> copy(source->Copy(row.flags, nullptr));
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->GetBaseObject() != nullptr, row.hasObject) << row.flags;
        EXPECT_EQ(copy->GetBaseObject() == object, row.sameObject) << row.flags;
        EXPECT_EQ(object->IsInstanciated(), row.sameObject) << row.flags;
        EXPECT_EQ(copy->GetObjectID() == object->GetObjectID(), row.sameObject) << row.flags;
        EXPECT_NE(copy->GetNodeID(), source->GetNodeID());
        EXPECT_EQ(copy->GetScene(), nullptr);
        EXPECT_EQ(CTree::GetParent(copy.get()), nullptr);
        EXPECT_STREQ(copy->GetName().GetString(), "source");
        EXPECT_EQ(copy->GetFlags(), unsigned(kNodeSelected));
        EXPECT_TRUE(copy->GetCustomData().HasData(xFourCC("TEST")));
        EXPECT_TRUE(static_cast<C3DKeyframable const&>(*copy) == *source);
    }
    EXPECT_FALSE(object->IsInstanciated());  // the shared copy let go of it

    // Inherit with kCopyIdentity takes the node ID too.
    C3DSceneNode twin;
    twin.Inherit(*source, kCopyIdentity);
    EXPECT_EQ(twin.GetNodeID(), source->GetNodeID());

    // An object the creator cannot copy: no node.
    C3DSceneNode holder(new Unmade);
    EXPECT_EQ(holder.Copy(0, nullptr), nullptr);
    std::unique_ptr<C3DSceneNode> bare(holder.Copy(kCopyNoObject, nullptr));
    EXPECT_NE(bare, nullptr);
}

TEST(SceneNodeCopyTest, CopyBranchReversesTheChildren) {
    NodeScene fixture;
    C3DSceneNode* const parent = fixture.Add(fixture.root, "parent", new C3DGroup);
    for (char const* name : {"A", "B", "C"}) {
        C3DSceneNode* const child = fixture.Add(parent, name, new C3DGroup);
        fixture.Add(child, (std::string(name) + "1").c_str(), new C3DGroup);
    }
    C3DSceneNode* const copy = parent->CopyBranch(fixture.root, 0, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CTree::GetChild(fixture.root), copy);  // first child of the new parent
    EXPECT_EQ(copy->GetScene(), &fixture.scene);
    std::string order;
    for (CTreeNode* child = CTree::GetChild(copy); child; child = CTree::GetRight(child)) {
        C3DSceneNode* const node = static_cast<C3DSceneNode*>(child);
        order += node->GetName().GetString();
        C3DSceneNode* const grandchild = static_cast<C3DSceneNode*>(CTree::GetChild(node));
        ASSERT_NE(grandchild, nullptr);
        order += grandchild->GetName().GetString();
        EXPECT_EQ(grandchild->GetScene(), &fixture.scene);
    }
    EXPECT_EQ(order, "CC1BB1AA1");
    EXPECT_NE(copy->GetBaseObject(), parent->GetBaseObject());

    // A branch copied under itself copies what it held before, once.
    C3DSceneNode* const inside = parent->CopyBranch(parent, 0, nullptr);
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(CTree::GetChild(parent), inside);
    EXPECT_EQ(fixture.scene.GetTree().GetChildNbr(inside, false), 6u);

    // Outside any scene and without a new parent the copies still link up.
    std::unique_ptr<C3DSceneNode> top(new C3DSceneNode);
    top->SetName("top");
    C3DSceneNode* const lone = new C3DSceneNode;
    lone->SetName("lone");
    CTree().AddChild(top.get(), lone, false);
    std::unique_ptr<C3DSceneNode> topCopy(top->CopyBranch(nullptr, 0, nullptr));
    C3DSceneNode* const loneCopy = static_cast<C3DSceneNode*>(CTree::GetChild(topCopy.get()));
    ASSERT_NE(loneCopy, nullptr);
    EXPECT_STREQ(loneCopy->GetName().GetString(), "lone");
    // Unique pointers delete the node alone: unlink the children first.
    delete loneCopy;
    delete lone;
}

// Without a new parent the branch copied so far is held by nothing but the
// copy: a node refused its copy part-way lost it, top, children and their
// objects. Each refusal now takes the branch back.
TEST(SceneNodeCopyTest, BranchRefusedItsMemoryWithoutAParentKeepsNothing) {
    NodeScene fixture;
    C3DSceneNode* const top = fixture.Add(fixture.root, "top", new C3DGroup);
    top->AddKey(0, Translation(1, 2, 3));
    for (char const* name : {"A", "B"})
        fixture.Add(fixture.Add(top, name, new C3DGroup), "leaf", new C3DGroup);
    ExpectEachRefusalKeepsNothing([&] {
        C3DSceneNode* const copy = top->CopyBranch(nullptr, 0, nullptr);
        if (!copy)
            return false;
        CTree().DeleteNode(copy);
        return true;
    });
}

// A chain far deeper than a call per level could go on the stack (a file of
// nested groups gives one in a few megabytes); making an instance copies it.
TEST(SceneNodeCopyTest, CopyBranchOfAHundredThousandLevels) {
    constexpr int kDepth = 100000;
    NodeScene fixture;
    C3DSceneNode* const top = fixture.Add(fixture.root, "top", new C3DGroup);
    C3DSceneNode* parent = top;
    for (int level = 1; level < kDepth; ++level)
        parent = fixture.Add(parent, "link", new C3DGroup);
    fixture.Add(parent, "A", new C3DGroup);
    fixture.Add(parent, "B", new C3DGroup);

    C3DSceneNode* const copy = top->CopyBranch(fixture.root, 0, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(CTree::GetChild(fixture.root), copy);
    int depth = 0;
    CTreeNode* bottom = copy;
    while (CTree::GetChild(bottom) && CTree::GetChild(CTree::GetChild(bottom))) {
        bottom = CTree::GetChild(bottom);
        ++depth;
    }
    EXPECT_EQ(depth + 1, kDepth);
    std::string order;
    for (CTreeNode* child = CTree::GetChild(bottom); child; child = CTree::GetRight(child))
        order += static_cast<C3DSceneNode*>(child)->GetName().GetString();
    EXPECT_EQ(order, "BA");
    EXPECT_EQ(static_cast<C3DSceneNode*>(bottom)->GetScene(), &fixture.scene);
}

// ---- object handling --------------------------------------------------------------------

TEST(SceneNodeObjectTest, ConvertToGlobalCoordinatesUnsharesAndDropsTheKeys) {
    C3DScene scene;
    C3DSceneNode* const moved = Cube(0, 0, 0, 2);
    C3DSceneNode* const twin = new C3DSceneNode(C3DScene::CreateObjectInstance(moved->GetBaseObject()));
    scene.AddNode(nullptr, moved, true);
    scene.AddNode(nullptr, twin, true);
    EXPECT_TRUE(moved->IsObjectIntanciated(false));
    EXPECT_FALSE(moved->ConvertToGlobalCoordinates(0));  // no keys: the identity

    moved->AddKey(0, Translation(5, 0, 0));
    EXPECT_TRUE(moved->ConvertToGlobalCoordinates(0));
    EXPECT_NE(moved->GetBaseObject(), twin->GetBaseObject());
    EXPECT_FALSE(moved->IsObjectIntanciated(false));
    EXPECT_FALSE(twin->IsObjectIntanciated(false));
    EXPECT_EQ(moved->GetKeyNbr(0), 0u);
    C3DTBBox<float> box;
    moved->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    EXPECT_FLOAT_EQ(box.minimum.x, 4);
    twin->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    EXPECT_FLOAT_EQ(box.minimum.x, -1);  // the former sharer keeps its points
    EXPECT_FALSE(moved->DeleteObjectInstanciation());
}

TEST(SceneNodeObjectTest, SwapTransformationsByKeyKind) {
    struct Row {
        unsigned int mask;
        C3DTVector<float> translation;  // also the pivot
        C3DTVector<float> scale;
    } const rows[] = {
        {0x10, {-1, 2, 3}, {1, 2, 3}},  // a mirror alone leaves the scale
        {0x1, {2, 1, 3}, {2, 1, 3}},    // an exchange swaps them all
        {0x11, {-2, 1, 3}, {2, 1, 3}},
    };
    for (Row const& row : rows) {
        std::unique_ptr<C3DSceneNode> node(Cube(0, 0, 0, 1));
        node->AddKey(0, Translation(1, 2, 3));
        node->AddKey(0, Scale(1, 2, 3));
        node->AddKey(0, Pivot(1, 2, 3));
        node->AddKey(0, new C3DRotateKey(1.0f, C3DTVector<float>(0, 0, 1)));
        C4x4TMatrix<float> matrix;
        matrix.SetTranslation(1, 2, 3);
        node->AddKey(0, new C3DMatrixKey(matrix));
        node->GetBaseObject()->Invalidate(0x800, false);
        ASSERT_TRUE(node->SwapTransformations(row.mask));

        auto vector = [&](uint64_t id) {
            return static_cast<C3DVectorKey const*>(node->GetKey(0, kKeyExact, id))->GetVector();
        };
        for (uint64_t id : {uint64_t(kKeyTranslate), uint64_t(kKeyPivot)}) {
            C3DTVector<float> const v = vector(id);
            ExpectPoint(C3DTPoint<float>(v.x, v.y, v.z), row.translation.x, row.translation.y, row.translation.z,
                        "mask " + std::to_string(row.mask));
        }
        C3DTVector<float> const s = vector(kKeyScale);
        ExpectPoint(C3DTPoint<float>(s.x, s.y, s.z), row.scale.x, row.scale.y, row.scale.z,
                    "scale, mask " + std::to_string(row.mask));
        C3DMatrixKey expected(AdjustMatrix(row.mask, matrix));
        EXPECT_TRUE(*node->GetKey(0, kKeyExact, kKeyMatrix) == expected) << row.mask;
        C3DRotateKey rotation(1.0f, C3DTVector<float>(0, 0, 1));
        rotation.SwapCoordinates(row.mask);
        EXPECT_TRUE(*node->GetKey(0, kKeyExact, kKeyRotate) == rotation) << row.mask;
        EXPECT_TRUE(node->GetBaseObject()->IsInvalidate(kUpdateChannels)) << row.mask;
    }
    C3DSceneNode empty;
    EXPECT_FALSE(empty.SwapTransformations(0));
    EXPECT_TRUE(empty.SwapTransformations(0x10));
}

TEST(SceneNodeObjectTest, SwapPointsOfGeometricObjectsOnly) {
    std::unique_ptr<C3DSceneNode> node(Cube(1, 2, 3, 1));
    EXPECT_FALSE(node->SwapPoints(0));
    ASSERT_TRUE(node->SwapPoints(0x1));  // x and y exchanged
    C3DTBBox<float> box;
    node->GetGeomObject()->GetPointList()->GetBoundingBox(box, 0, false);
    ExpectPoint(box.GetCenter(), 2, 1, 3, "swapped");
    C3DSceneNode group(new C3DGroup);
    EXPECT_FALSE(group.SwapPoints(0x1));
}

TEST(SceneNodeObjectTest, IdentityAndObjectSharing) {
    C3DSceneNode first;
    C3DSceneNode second;
    EXPECT_EQ(second.GetNodeID(), first.GetNodeID() + 1);
    EXPECT_EQ(C3DSceneNode::GetNextNodeID(), second.GetNodeID() + 1);
    EXPECT_EQ(first.GetObjectID(), kNoObjectID);
    EXPECT_EQ(first.GetFinalObject(), nullptr);
    EXPECT_FALSE(first.IsGeomObject());
    first.InitNode();
    EXPECT_EQ(first.GetNodeID(), second.GetNodeID() + 1);
    C3DSceneNode* const made = C3DSceneNode::Create();
    EXPECT_EQ(made->GetBaseObject(), nullptr);
    EXPECT_TRUE(made->Delete());

    // Deep sharing looks below the node.
    NodeScene fixture;
    C3DSceneNode* const holder = fixture.Add(fixture.root, "holder", new C3DGroup);
    C3DSceneNode* const below = fixture.Add(holder, "below", new C3DGroup);
    C3DSceneNode* const elsewhere =
        fixture.Add(fixture.root, "elsewhere", C3DScene::CreateObjectInstance(below->GetBaseObject()));
    EXPECT_FALSE(holder->IsObjectIntanciated(false));
    EXPECT_TRUE(holder->IsObjectIntanciated(true));
    EXPECT_TRUE(below->DeleteObjectInstanciation());
    EXPECT_FALSE(elsewhere->IsObjectIntanciated(false));
    EXPECT_FALSE(holder->IsObjectIntanciated(true));
    EXPECT_EQ(below->GetBaseObject()->GetScene(), &fixture.scene);

    // Handing a node the object it holds keeps the object alive.
    C3DBaseObject* const held = below->GetBaseObject();
    below->SetObject(held, true);
    EXPECT_EQ(held->GetRefCount(), 1);
    EXPECT_EQ(below->GetBaseObject(), held);
}

}  // namespace
}  // namespace kelvane
