// The collapse step, end to end over loopback: a sender opens an exchange
// with a collapse mode and sends a scene; the stand-in host records the
// collapsed nodes it receives (GUID, members, name, parent, placement) and
// the nodes it creates. Bad hierarchies and GUIDs lose no node.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DLight.h"
#include "CollapseExchange.h"
#include "Pallisk/SenderCallbacks.h"
#include "ReceiverTestTools.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using namespace receiver_testing;
using Guids = std::vector<unsigned long long>;

class NodeCollapseTest : public MergeFixture {
protected:
    // The GUIDs of the host's operation lines "<operation> <guid>", sorted.
    Guids GuidsOf(const std::string& operation) const {
        Guids guids;
        const std::string prefix = operation + " ";
        for (const std::string& line : host.Log())
            if (line.compare(0, prefix.size(), prefix) == 0)
                guids.push_back(std::stoull(line.substr(prefix.size())));
        std::sort(guids.begin(), guids.end());
        return guids;
    }
    Guids Members(unsigned long long collapsed) const {
        Guids members = host.CollapsedMembers(collapsed);
        std::sort(members.begin(), members.end());
        return members;
    }
    // Restarts the receiver with a substitution file of the text, named for
    // the test sender's application and the vegetations section.
    void RestartWithSubstitutions(const std::string& path, const std::string& text) {
        writeBytes(path, text);
        host.CloseReceiver();
        host.SetSubstitutionFile(2, 2, path);
        port = freePort();
        ASSERT_TRUE(host.InitReceiver(port));
    }
};

CTandrel keyedRecord(unsigned long long guid, unsigned long long parent, const char* key, unsigned long long keyGuid) {
    CTandrel record = nodeRecord(guid, parent);
    record.SetCollapseKey(CXTString<char>(key), keyGuid);
    return record;
}

// The 64-bit to 32-bit integer hash peers use for a material pair's GUID,
// written out step by step.
unsigned long long wangHash(unsigned long long x) {
    unsigned long long y = (x << 18) + ~x;
    y ^= y >> 31;
    y *= 21;
    y ^= y >> 11;
    y *= 65;
    return static_cast<uint32_t>((y >> 22) ^ y);
}

TEST_F(NodeCollapseTest, ModeOneMergesTheNodesOfEachKey) {
    Sender sender(port);
    Open(sender, 1);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr);
    for (unsigned long long guid : {101ull, 102ull, 103ull})
        addNode(*scene, root, keyedRecord(guid, 100, "Chairs", 7000), cubeObject(float(guid - 100)));
    addNode(*scene, root, keyedRecord(104, 100, "Tables", 7001), cubeObject(5));
    addNode(*scene, root, keyedRecord(105, 100, "Tables", 7001), nullptr);  // nothing to merge: gone
    SendScene(sender, scene);

    EXPECT_EQ(GuidsOf("ReceiveCollapsedNode"), (Guids{7000, 7001}));
    EXPECT_EQ(Members(7000), (Guids{101, 102, 103}));
    EXPECT_EQ(Members(7001), (Guids{104}));
    const StandInHost::Item chairs = host.GetItem(CTandrel::DataTypeCollapsedNode, 7000);
    EXPECT_EQ(chairs.name, "Chairs");
    EXPECT_EQ(chairs.record.GetParentGuid(), 100u);
    EXPECT_EQ(GuidsOf("CreateNode"), (Guids{100}));
}

TEST_F(NodeCollapseTest, ModeTwoNamesAFrontBackPairAfterBothMaterials) {
    Sender sender(port);
    Open(sender, 2);
    C3DScene* scene = C3DScene::Create();
    addMaterial(*scene, 1, "Brick", 501);
    addMaterial(*scene, 2, "Glass", 502);
    C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr);
    addNode(*scene, root, keyedRecord(101, 100, "wall", 7000), cubeObject(0, 1, 2));
    addNode(*scene, root, keyedRecord(102, 100, "wall", 7000), cubeObject(2, 1));
    SendScene(sender, scene);

    const unsigned long long pair = wangHash(502 + wangHash(501));
    Guids expected{501, pair};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(GuidsOf("ReceiveCollapsedNode"), expected);
    EXPECT_EQ(host.GetItem(CTandrel::DataTypeCollapsedNode, pair).name, "Brick-Glass");
    EXPECT_EQ(Members(pair), (Guids{101}));
    EXPECT_EQ(host.GetItem(CTandrel::DataTypeCollapsedNode, 501).name, "Brick");
    EXPECT_EQ(Members(501), (Guids{102}));
}

TEST_F(NodeCollapseTest, CollapsedGeometryKeepsItsPlaceUnderAMovedAndScaledGroupRoot) {
    // Mode 1 makes the key's node, mode 2 that of material 0 (GUID 1).
    for (const auto& [mode, collapsed] : {std::pair<uint32_t, unsigned long long>{1, 7000}, {2, 1}}) {
        Sender sender(port);
        Open(sender, mode);
        C3DScene* scene = C3DScene::Create();
        C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr);
        C4x4TMatrix<float> matrix;
        matrix.PostScale(2, 2, 2);
        matrix.SetTranslation(10, 0, 0);
        static_cast<C3DMatrixKey*>(root->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        root->KeyframesChanged(kKeyMatrix);
        // Unit cubes at x 1..2 and 3..4 in the root's space: 12..14 and 16..18 in the world.
        addNode(*scene, root, keyedRecord(101, 100, "Boxes", 7000), cubeObject(), 1);
        addNode(*scene, root, keyedRecord(102, 100, "Boxes", 7000), cubeObject(3));
        SendScene(sender, scene);

        const StandInHost::Item item = host.GetItem(CTandrel::DataTypeCollapsedNode, collapsed);
        ASSERT_TRUE(item.worldBox.IsValid()) << mode;
        const float expectedMin[3] = {12, 0, 0}, expectedMax[3] = {18, 2, 2};
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR((&item.worldBox.minimum.x)[axis], expectedMin[axis], 1e-4f) << mode << " axis " << axis;
            EXPECT_NEAR((&item.worldBox.maximum.x)[axis], expectedMax[axis], 1e-4f) << mode << " axis " << axis;
        }
    }
}

TEST_F(NodeCollapseTest, SubstitutedNodeKeepsItsPlaceUnderItsNearestUnkeyedAncestor) {
    ScratchFolder folder;
    ASSERT_NO_FATAL_FAILURE(RestartWithSubstitutions(folder / "trees.txt", "[VEGETATIONS]\nTree <=> Oak\n"));

    Sender sender(port);
    Open(sender, 1);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr, 10);
    C3DSceneNode* keyed = addNode(*scene, root, keyedRecord(101, 100, "Trees", 7000), cubeObject(), 1);
    CTandrel tree = keyedRecord(102, 101, "Trees", 7000);
    tree.SetRuntimeSubstitutionKey(CXTString<char>("Tree"), CTandrel::SubstitutionVegetations);
    addNode(*scene, keyed, tree, cubeObject(), 2);
    SendScene(sender, scene);

    const StandInHost::Item substituted = host.GetItem(kNode, 102);
    EXPECT_EQ(substituted.record.GetParentGuid(), 100u);
    EXPECT_NEAR(substituted.world[0], 13.0f, 1e-4f);
    unsigned long long key = 0;
    EXPECT_FALSE(substituted.record.GetCollapseKeyGuid(key));
    EXPECT_EQ(Members(7000), (Guids{101}));
}

// A camera or a light carrying a collapse key cannot be merged into a mesh:
// it reaches the host as a node of its own, under its nearest un-keyed
// ancestor at its world place, and is no member of the collapsed node.
TEST_F(NodeCollapseTest, KeyedCamerasAndLightsStayNodesOfTheirOwn) {
    // Per mode: the collapsed node of the boxes (key 7000, material 0 of GUID 1).
    for (const auto& [mode, collapsed] : {std::pair<uint32_t, unsigned long long>{1, 7000}, {2, 1}}) {
        SCOPED_TRACE(mode);
        const unsigned long long g = 1000 * mode;
        Sender sender(port);
        Open(sender, mode);
        C3DScene* scene = C3DScene::Create();
        C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(g), nullptr, 10);
        C3DSceneNode* box = addNode(*scene, root, keyedRecord(g + 1, g, "Boxes", 7000), cubeObject(), 1);
        addNode(*scene, root, keyedRecord(g + 2, g, "Boxes", 7000), new C3DCamera, 3);
        addNode(*scene, box, keyedRecord(g + 3, g + 1, "Boxes", 7000), new C3DLight, 4);
        SendScene(sender, scene);

        EXPECT_EQ(Members(collapsed), (Guids{g + 1}));
        EXPECT_EQ(GuidsOf("CreateNode"), (Guids{g, g + 2, g + 3}));
        // {GUID, world x}: the light hung below the merged box.
        for (const auto& [guid, x] : {std::pair<unsigned long long, float>{g + 2, 13}, {g + 3, 15}}) {
            const StandInHost::Item item = host.GetItem(kNode, guid);
            EXPECT_EQ(item.record.GetParentGuid(), g) << guid;
            EXPECT_NEAR(item.world[0], x, 1e-4f) << guid;
        }
    }
}

// The children of a substituted node stay in the received tree: its keyed
// children join the collapsed nodes of the group root above it, a group root
// below it goes under that group root, all at their world place; a
// substituted child stays under it.
TEST_F(NodeCollapseTest, SubstitutedNodesChildrenAreGroupedAtTheirPlace) {
    ScratchFolder folder;
    ASSERT_NO_FATAL_FAILURE(
        RestartWithSubstitutions(folder / "subst.txt", "[VEGETATIONS]\nTree <=> Oak\n[CHARACTERS]\nBird <=> Robin\n"));

    // Per mode: the collapsed node of key K (material 1) and of key L (material 2).
    using ModeRow = std::tuple<uint32_t, unsigned long long, unsigned long long>;
    for (const auto& [mode, nodeK, nodeL] : {ModeRow{1, 7000, 7001}, ModeRow{2, 501, 502}}) {
        SCOPED_TRACE(mode);
        const unsigned long long g = 1000 * mode;  // fresh node GUIDs for each exchange
        Sender sender(port);
        Open(sender, mode);
        C3DScene* scene = C3DScene::Create();
        addMaterial(*scene, 1, "Brick", 501);
        addMaterial(*scene, 2, "Glass", 502);
        C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(g), nullptr, 10);
        CTandrel treeRecord = nodeRecord(g + 1, g);
        treeRecord.SetRuntimeSubstitutionKey(CXTString<char>("Tree"), CTandrel::SubstitutionVegetations);
        C3DSceneNode* tree = addNode(*scene, root, treeRecord, cubeObject(), 1);
        addNode(*scene, tree, keyedRecord(g + 2, g + 1, "K", 7000), cubeObject(0, 1), 2);
        C3DSceneNode* inner = addNode(*scene, tree, nodeRecord(g + 3, g + 1), nullptr, 3);
        addNode(*scene, inner, keyedRecord(g + 4, g + 3, "L", 7001), cubeObject(0, 2), 4);
        CTandrel birdRecord = nodeRecord(g + 5, g + 1);
        birdRecord.SetRuntimeSubstitutionKey(CXTString<char>("Bird"), CTandrel::SubstitutionCharacters);
        C3DSceneNode* bird = addNode(*scene, tree, birdRecord, cubeObject(), 5);
        addNode(*scene, bird, keyedRecord(g + 6, g + 5, "K", 7000), cubeObject(0, 1), 6);
        SendScene(sender, scene);

        // {GUID, parent GUID, world x}
        for (const auto& [guid, parent, x] : {std::tuple<unsigned long long, unsigned long long, float>{g + 1, g, 11},
                                              {g + 3, g, 14},
                                              {g + 5, g + 1, 16}}) {
            const StandInHost::Item item = host.GetItem(kNode, guid);
            EXPECT_EQ(item.record.GetParentGuid(), parent) << guid;
            EXPECT_NEAR(item.world[0], x, 1e-4f) << guid;
        }
        // {collapsed node, members, parent GUID, world box along X}
        for (const auto& [collapsed, members, parent, minX, maxX] :
             {std::tuple<unsigned long long, Guids, unsigned long long, float, float>{nodeK, {g + 2, g + 6}, g, 13, 23},
              {nodeL, {g + 4}, g + 3, 18, 19}}) {
            EXPECT_EQ(Members(collapsed), members) << collapsed;
            const StandInHost::Item item = host.GetItem(CTandrel::DataTypeCollapsedNode, collapsed);
            EXPECT_EQ(item.record.GetParentGuid(), parent) << collapsed;
            ASSERT_TRUE(item.worldBox.IsValid()) << collapsed;
            EXPECT_NEAR(item.worldBox.minimum.x, minX, 1e-4f) << collapsed;
            EXPECT_NEAR(item.worldBox.maximum.x, maxX, 1e-4f) << collapsed;
        }
    }
}

TEST_F(NodeCollapseTest, GroupRootBelowAKeyedNodeKeepsItsPlace) {
    Sender sender(port);
    Open(sender, 1);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* outer = addNode(*scene, nullptr, nodeRecord(100), nullptr, 10);
    C3DSceneNode* wall = addNode(*scene, outer, keyedRecord(101, 100, "Walls", 7000), cubeObject(), 5);
    // A group root under a keyed node, and a keyed node of its own below it.
    C3DSceneNode* inner = addNode(*scene, wall, nodeRecord(102, 101), nullptr, 1);
    addNode(*scene, inner, keyedRecord(103, 102, "Chairs", 7001), cubeObject(), 0.5f);
    SendScene(sender, scene);

    // The inner root goes under the outer one at its world place, 10 + 5 + 1.
    const StandInHost::Item moved = host.GetItem(kNode, 102);
    EXPECT_EQ(moved.record.GetParentGuid(), 100u);
    EXPECT_NEAR(moved.world[0], 16.0f, 1e-4f);
    for (const auto& [collapsed, x] : {std::pair<unsigned long long, float>{7000, 15}, {7001, 16.5f}}) {
        const StandInHost::Item item = host.GetItem(CTandrel::DataTypeCollapsedNode, collapsed);
        ASSERT_TRUE(item.worldBox.IsValid()) << collapsed;
        EXPECT_NEAR(item.worldBox.minimum.x, x, 1e-4f) << collapsed;
        EXPECT_NEAR(item.worldBox.maximum.x, x + 1, 1e-4f) << collapsed;
    }
}

// The sender sends the user's view branch first; in a collapsing exchange it
// stays in the one node list, so that the group root at its top still holds
// its keyed nodes.
TEST_F(NodeCollapseTest, ViewBranchStaysWithItsGroupsKeyedNodes) {
    host.SetCollapseMode(1, 0);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr, 10);
    addNode(*scene, root, keyedRecord(101, 100, "Walls", 7000), cubeObject(), 5);
    CTandrel view = nodeRecord(102, 100);
    view.SetDataType(CTandrel::DataTypeNode);
    view.SetNodeType(CTandrel::NodeTypeView);
    addNode(*scene, root, view, new C3DCamera);
    {
        SenderCallbacks plugin;
        plugin.InitSender();
        plugin.SetServerConfig(port, "127.0.0.1");
        CTandrel begin;
        begin.SetSoftware(CTandrel::SoftwareDesign2, 5, 1);
        begin.SetCollapseMode(CTandrel::CollapseTakeHost, 0);
        ASSERT_TRUE(plugin.BeginExchange(begin, false));
        EXPECT_TRUE(plugin.SendScene(scene));
        EXPECT_TRUE(plugin.EndExchange());
        ASSERT_TRUE(host.WaitForLine("OnSyncEvent 19"));
    }
    static_cast<CInstanciatedObject*>(scene)->Delete();

    const StandInHost::Item walls = host.GetItem(CTandrel::DataTypeCollapsedNode, 7000);
    EXPECT_EQ(walls.parent, 100u);
    ASSERT_TRUE(walls.worldBox.IsValid());
    EXPECT_NEAR(walls.worldBox.minimum.x, 15.0f, 1e-4f);
    EXPECT_EQ(host.GetItem(kNode, 102).parent, 100u);
}

TEST_F(NodeCollapseTest, NestedGroupRootsKeepTheirOwnMembers) {
    Sender sender(port);
    Open(sender, 1);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* outer = addNode(*scene, nullptr, nodeRecord(100), nullptr);
    addNode(*scene, outer, keyedRecord(101, 100, "Chairs", 7000), cubeObject());
    C3DSceneNode* inner = addNode(*scene, outer, nodeRecord(110, 100), nullptr);
    addNode(*scene, inner, keyedRecord(111, 110, "Chairs", 7000), cubeObject(2));
    addNode(*scene, inner, keyedRecord(112, 110, "Chairs", 7000), cubeObject(4));
    SendScene(sender, scene);

    EXPECT_EQ(Count("ReceiveCollapsedNode 7000 [111,112]"), 1);
    EXPECT_EQ(Count("ReceiveCollapsedNode 7000 [101]"), 1);
    EXPECT_EQ(GuidsOf("CreateNode"), (Guids{100, 110}));
    EXPECT_EQ(host.GetItem(kNode, 110).record.GetParentGuid(), 100u);
}

TEST_F(NodeCollapseTest, ChainOfNestedGroupRootsKeepsEachLevelsMembers) {
    // Four group roots, each inside the one before, each holding a node of
    // the keys "Chairs" and "Lamps" (a lamp first from the second level on):
    // every level merges its own two nodes and no deeper one.
    Sender sender(port);
    Open(sender, 1);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* parent = nullptr;
    for (unsigned long long level = 0; level < 4; ++level) {
        const unsigned long long guid = 100 + 10 * level;
        C3DSceneNode* root = addNode(*scene, parent, nodeRecord(guid, parent ? guid - 10 : 0), nullptr);
        if (level > 0)
            addNode(*scene, root, keyedRecord(guid + 2, guid, "Lamps", 7001), cubeObject(2));
        addNode(*scene, root, keyedRecord(guid + 1, guid, "Chairs", 7000), cubeObject());
        if (level == 0)
            addNode(*scene, root, keyedRecord(guid + 2, guid, "Lamps", 7001), cubeObject(2));
        parent = root;
    }
    SendScene(sender, scene);

    for (unsigned long long level = 0; level < 4; ++level) {
        const std::string guid = std::to_string(100 + 10 * level);
        SCOPED_TRACE(guid);
        EXPECT_EQ(Count("ReceiveCollapsedNode 7000 [" + std::to_string(101 + 10 * level) + "]"), 1);
        EXPECT_EQ(Count("ReceiveCollapsedNode 7001 [" + std::to_string(102 + 10 * level) + "]"), 1);
        if (level > 0) {
            EXPECT_EQ(host.GetItem(kNode, 100 + 10 * level).record.GetParentGuid(), 90 + 10 * level);
        }
    }
    EXPECT_EQ(GuidsOf("CreateNode"), (Guids{100, 110, 120, 130}));
    // The host meets the tree top down, each group root before its
    // collapsed nodes, in their order under it.
    std::vector<std::string> arrivals;
    for (const std::string& line : host.Log())
        if (line.rfind("CreateNode ", 0) == 0 || line.rfind("ReceiveCollapsedNode ", 0) == 0)
            arrivals.push_back(line);
    std::vector<std::string> expected;
    for (unsigned long long level = 0; level < 4; ++level) {
        const unsigned long long guid = 100 + 10 * level;
        expected.push_back("CreateNode " + std::to_string(guid));
        expected.push_back("ReceiveCollapsedNode 7001 [" + std::to_string(guid + 2) + "]");
        expected.push_back("ReceiveCollapsedNode 7000 [" + std::to_string(guid + 1) + "]");
    }
    EXPECT_EQ(arrivals, expected);
}

TEST_F(NodeCollapseTest, ChainSentDeepestFirstIsRebuiltFromItsParentGuids) {
    // Five group roots, each inside the one before and holding a keyed cube,
    // sent as a node list from the deepest node up: the parent GUIDs alone
    // rebuild the chain, in both modes, and the host meets it top down.
    for (const uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        Sender sender(port);
        Open(sender, mode);
        C3DScene* scene = C3DScene::Create();
        for (unsigned long long level = 0; level < 5; ++level) {
            const unsigned long long guid = 1000 * mode + 10 * level;
            // Each node becomes the root's first child: the list runs deepest first.
            addNode(*scene, nullptr, nodeRecord(guid, level ? guid - 10 : 0), nullptr);
            addNode(*scene, nullptr, keyedRecord(guid + 1, guid, "Chairs", 7000), cubeObject(float(level)));
        }
        CXArray<C3DSceneNode*> nodes;
        for (C3DSceneNode* node = scene->GetChildNode(scene->GetRoot()); node; node = C3DScene::GetRightNode(node))
            nodes.Add(node);
        ASSERT_EQ(nodes.GetSize(), 10);
        std::vector<C3DSceneNode*> reversed(nodes.GetData(), nodes.GetData() + nodes.GetSize());
        std::reverse(reversed.begin(), reversed.end());
        nodes.RemoveAll();
        for (C3DSceneNode* node : reversed)
            nodes.Add(node);
        EXPECT_TRUE(sender.socket.SendNodes(scene, nodes, nullptr, nullptr));
        static_cast<CInstanciatedObject*>(scene)->Delete();
        ASSERT_TRUE(sender.Sync());

        std::vector<std::string> arrivals;
        for (const std::string& line : host.Log())
            if (line.rfind("CreateNode ", 0) == 0)
                arrivals.push_back(line);
        std::vector<std::string> expected;
        for (unsigned long long level = 0; level < 5; ++level) {
            const unsigned long long guid = 1000 * mode + 10 * level;
            expected.push_back("CreateNode " + std::to_string(guid));
            EXPECT_EQ(host.GetItem(kNode, guid).record.GetParentGuid(), level ? guid - 10 : 0) << guid;
        }
        EXPECT_EQ(arrivals, expected);
        if (mode == 1) {
            for (unsigned long long level = 0; level < 5; ++level)
                EXPECT_EQ(Count("ReceiveCollapsedNode 7000 [" + std::to_string(1001 + 10 * level) + "]"), 1);
        }
        sender.Send(kEXCE, CTandrel());
        ASSERT_TRUE(sender.Sync());
    }
}

TEST_F(NodeCollapseTest, KeptGroupsKeepTheirMaterialPairWhenPropagationIsPrevented) {
    host.SetAcceptMode(3);
    host.SetCollapseMode(2, 0);
    host.AddCollapsed(501, {101});
    host.AddCollapsed(502, {102});
    Sender sender(port);
    CTandrel request = beginRequest(3, 2);
    request.PreventMaterialPropagation(true);
    ASSERT_EQ(begin(sender, request), 3);
    // The group query of the collapsed nodes 501 and 502 keeps both groups.
    CGuidHashSet keys;
    keys.Insert(501);
    keys.Insert(502);
    CTandrel query;
    query.SetQueryGroupsCollapsedGuidsKeys(keys);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kQYGP, query, kQYGA, answer));
    host.ClearLog();

    C3DScene* scene = C3DScene::Create();
    addMaterial(*scene, 1, "Brick", 501);
    addMaterial(*scene, 2, "Glass", 502);
    C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr);
    addNode(*scene, root, keyedRecord(101, 100, "wall", 7000), cubeObject(0, 1, 2));
    addNode(*scene, root, keyedRecord(102, 100, "wall", 7000), cubeObject(2, 1));
    addMaterial(*scene, 3, "Stone", 503);
    addNode(*scene, root, keyedRecord(103, 100, "wall", 7000), cubeObject(4, 3));
    SendScene(sender, scene);
    // Pairs whose materials both belong to kept groups (a one-sided face pairs
    // its material with itself) are left to the host's groups.
    EXPECT_EQ(GuidsOf("ReceiveCollapsedNode"), (Guids{503}));
    EXPECT_EQ(Members(503), (Guids{103}));
}

// Hierarchies and GUIDs no sender should send: every node with a GUID still
// reaches the host once, and nothing crashes or leaks.
struct BadSceneCase {
    const char* name;
    uint32_t collapseMode;
    uint32_t hostCollapseMode;
    std::function<void(C3DScene&)> build;
    Guids created;
};

const std::vector<BadSceneCase> kBadScenes = {
    {"ParentLoop", 1, 0,
     [](C3DScene& scene) {
         addNode(scene, nullptr, nodeRecord(201, 202), cubeObject());
         addNode(scene, nullptr, nodeRecord(202, 201), cubeObject(2));
     },
     {201, 202}},
    {"OwnParent", 1, 0,
     [](C3DScene& scene) { addNode(scene, nullptr, nodeRecord(203, 203), cubeObject()); },
     {203}},
    {"ParentIsADescendant", 1, 0,
     [](C3DScene& scene) {
         C3DSceneNode* top = addNode(scene, nullptr, nodeRecord(204, 205), cubeObject());
         addNode(scene, top, nodeRecord(205, 204), cubeObject(2));
     },
     {204, 205}},
    {"UnknownParent", 1, 0,
     [](C3DScene& scene) { addNode(scene, nullptr, nodeRecord(206, 999), cubeObject()); },
     {206}},
    {"DuplicateGuids", 1, 0,
     [](C3DScene& scene) {
         addNode(scene, nullptr, nodeRecord(207), cubeObject());
         addNode(scene, nullptr, nodeRecord(207), cubeObject(2));
     },
     {207, 207}},
    {"MissingGuidUnderAGroup", 1, 0,
     [](C3DScene& scene) {
         C3DSceneNode* top = addNode(scene, nullptr, nodeRecord(208), nullptr);
         addNode(scene, top, CTandrel(), cubeObject());
     },
     {208}},
    {"ParentLoopWithoutCollapse", 0, 0,
     [](C3DScene& scene) {
         addNode(scene, nullptr, nodeRecord(209, 210), cubeObject());
         addNode(scene, nullptr, nodeRecord(210, 209), cubeObject(2));
     },
     {209, 210}},
    // The sender asks for the host's mode and the host has none: nothing is
    // collapsed, and the keyed nodes reach the host as they are.
    {"HostModeForAHostWithoutCollapse", 3, 0,
     [](C3DScene& scene) {
         C3DSceneNode* top = addNode(scene, nullptr, nodeRecord(211), nullptr);
         addNode(scene, top, keyedRecord(212, 211, "Chairs", 7000), cubeObject());
         addNode(scene, top, keyedRecord(213, 211, "Chairs", 7000), cubeObject(2));
     },
     {211, 212, 213}},
};

TEST_F(NodeCollapseTest, BadScenesLoseNoNode) {
    for (const BadSceneCase& row : kBadScenes) {
        SCOPED_TRACE(row.name);
        host.SetCollapseMode(row.hostCollapseMode, 0);
        Sender sender(port);
        Open(sender, row.collapseMode);
        C3DScene* scene = C3DScene::Create();
        row.build(*scene);
        SendScene(sender, scene);
        EXPECT_EQ(GuidsOf("CreateNode"), row.created);
        EXPECT_EQ(GuidsOf("ReceiveCollapsedNode"), Guids());
        EXPECT_EQ(Count("OnSyncEvent 18"), 1);
    }
}

// ---- the step's whole result over nested and side-by-side group roots ----

// Chains of group roots side by side, each root under the one before, as
// the merge hands them over: flat under the scene root, one event per node.
// Each root is placed by its own key (some turned and scaled), every third
// holds a mesh of its own, and holds two keyed cubes with front materials and
// front/back pairs drawn from a few: bound to host materials, in the scene's
// table only, in neither, or met only at one depth. Every fifth member is
// hidden; at every fourth depth the next root hangs under a keyed group node
// with a cube of its own instead of under the root.
C3DScene* collapseScene(int chains, int depth, bool childrenFirst, CBVSceneReceiver::EventMap& events) {
    C3DScene* scene = C3DScene::Create();
    for (unsigned int id : {1u, 2u, 3u})
        scene->CreateNewMaterial(id)->SetName(id == 3 ? "Tile" : id == 2 ? "Glass" : "Brick");
    std::vector<std::pair<C3DSceneNode*, CTandrel> > nodes;
    auto add = [&nodes](const CTandrel& record, C3DBaseObject* object, const C4x4TMatrix<float>* matrix) {
        C3DSceneNode* node = new C3DSceneNode(object);
        if (matrix) {
            static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0))->SetMatrix(*matrix);
            node->KeyframesChanged(kKeyMatrix);
        }
        nodes.emplace_back(node, record);
        return node;
    };
    const unsigned int fronts[] = {1, 2, 3, 7, 0};
    for (int chain = 0; chain < chains; ++chain) {
        unsigned long long parent = 0;
        for (int level = 0; level < depth; ++level) {
            const unsigned long long guid = 100000ull * unsigned(chain + 1) + 10ull * unsigned(level);
            C4x4TMatrix<float> matrix;
            if (level % 4 == 2)
                matrix.InitRotation(0.3, 0, 0, 1);
            if (level % 3 == 1)
                matrix.PostScale(1.5, 1.0, 0.5);
            matrix.SetTranslation(float(level % 5), float(chain), 0.25f * float(level % 2));
            const unsigned int own = fronts[unsigned(level + chain) % 5];
            add(nodeRecord(guid, parent), level % 3 == 0 ? cubeObject(0.5f, own) : nullptr, &matrix);
            for (unsigned int member = 1; member <= 2; ++member) {
                unsigned int front = fronts[unsigned(level * 2 + int(member) + chain) % 5];
                if (level % 7 == 3 && member == 2)
                    front = 100 + unsigned(level);  // met at this depth only
                const unsigned int back = (level + int(member)) % 3 == 0 ? fronts[unsigned(level) % 3] : 0xFFFFFFFF;
                C3DSceneNode* node = add(keyedRecord(guid + member, guid, member == 1 ? "Chairs" : "Tables",
                                                     7000 + member),
                                         cubeObject(float(member), front, back), nullptr);
                if ((level + int(member)) % 5 == 0)
                    node->SetFlag(kNodeHidden, true);
            }
            parent = guid;
            if (level % 4 == 3) {
                C4x4TMatrix<float> shift;
                shift.SetTranslation(0, 0, 2);
                add(keyedRecord(guid + 3, guid, "Chairs", 7001), nullptr, &shift);
                add(keyedRecord(guid + 4, guid + 3, "Chairs", 7001), cubeObject(3, fronts[unsigned(level) % 5]), nullptr);
                parent = guid + 3;
            }
        }
    }
    if (childrenFirst)
        std::reverse(nodes.begin(), nodes.end());
    for (auto& [node, record] : nodes) {
        scene->AddNode(nullptr, node, false);
        events.Insert(node, new CBVSceneReceiver::SyncEvent(1, record));
    }
    scene->UpdateParenting(scene, scene->GetRoot());
    return scene;
}

// Every node of the collapsed scene in walk order, with its depth, name,
// event record, matrix keys and geometry to the bit.
std::string collapseResult(const C3DScene& scene, CBVSceneReceiver::EventMap& events) {
    std::string out;
    auto bits = [&out](float value) {
        uint32_t word = 0;
        std::memcpy(&word, &value, sizeof word);
        out += ' ' + std::to_string(word);
    };
    C3DNodePos cursor = scene.GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene.GetNextNode(cursor)) {
        out += std::to_string(C3DScene::GetChildDepth(node)) + " '" + node->GetName().GetString() + "'";
        out += node->IsFlagSet(kNodeHidden) ? " hidden" : "";
        if (const CBVSceneReceiver::SyncEvent* event = CBVSceneReceiver::FindEvent(events, node)) {
            const CTandrel& record = event->m_record;
            out += " type " + std::to_string(int(record.GetDataType())) + " guid " +
                   std::to_string(record.GetObjectGuid()) + " parent " + std::to_string(record.GetParentGuid());
            CXArray<unsigned long long> members;
            record.GetNodeGuids(members, false);
            out += " members";
            for (int i = 0; i < members.GetSize(); ++i)
                out += ' ' + std::to_string(members[i]);
        }
        for (uint32_t k = 0; k < node->GetKeyNbr(kKeyMatrix); ++k) {
            int time = 0;
            const C3DKeyframe* key = node->GetKeyByIndex(k, &time, kKeyMatrix);
            out += " key " + std::to_string(time);
            for (int e = 0; key && e < 16; ++e)
                bits(static_cast<const C3DMatrixKey*>(key)->ToMatrix()[e]);
        }
        if (C3DGeomObject* object = node->GetGeomObject()) {
            out += " mode " + std::to_string(int(object->GetFaceMode())) + " points";
            for (int p = 0; object->GetPointList() && p < object->GetPointNbr(); ++p) {
                const C3DTPoint<float>& point = (*object->GetPointList())[p];
                bits(point.x), bits(point.y), bits(point.z);
            }
            out += " faces";
            C3DFaceList* faces = object->GetFaceList();
            for (int f = 0; faces && f < faces->GetSize(); ++f) {
                int count = 0;
                const int* indexes = faces->GetFaceIndexes(unsigned(f), count);
                out += " (";
                for (int c = 0; c < count; ++c)
                    out += ' ' + std::to_string(indexes[c]);
                out += " m " + std::to_string(faces->GetFaceProperties(unsigned(f))[1]) + " b " +
                       std::to_string(faces->GetBackMaterial(unsigned(f))) + ")";
            }
        }
        out += '\n';
    }
    return out;
}

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : text)
        hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

TEST_F(NodeCollapseTest, NestedAndSideBySideGroupRootsCollapseAsRecorded) {
    // Host materials for material IDs 1 and 2: pairs of them take the host's
    // names, the others the scene's (ID 3), or the unknown-material text and
    // their place among the pairs (IDs 7 and 100 on).
    host.SetMaterialBinding(1, 501);
    host.SetMaterialName(501, CXTString<char>("Brick"));
    host.SetMaterialBinding(2, 502);
    host.SetMaterialName(502, CXTString<char>("Glass"));
    // The results the step gave when each group root's merge walked its
    // whole subtree, recorded as a hash of collapseResult.
    struct Row {
        int chains, depth;
        uint32_t mode;
        bool childrenFirst;
        uint64_t expected;
    };
    const Row rows[] = {
        {1, 9, 2, false, 0x64e8db02960f21fbull},  {1, 9, 2, true, 0xf42eb3a33eabc203ull},
        {1, 9, 1, false, 0x4082d003e734e0c8ull},  {3, 40, 2, false, 0x5bb439d204eed19bull},
        {3, 40, 2, true, 0x6cf566b15634b411ull},  {3, 40, 1, true, 0xa7e01bcdb8d0fbaaull},
        {60, 2, 2, false, 0x287b0776edb46ebbull}, {60, 2, 1, false, 0x8b84d6bc34ab0361ull},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.chains) + "x" + std::to_string(row.depth) + " mode " +
                     std::to_string(row.mode) + (row.childrenFirst ? " children first" : ""));
        host.SetCollapseMode(row.mode, 0);
        CBVSceneReceiver receiver(&host);
        openCollapseExchange(receiver, row.mode);
        CBVSceneReceiver::EventMap events;
        C3DScene* scene = collapseScene(row.chains, row.depth, row.childrenFirst, events);
        ASSERT_TRUE(receiver.DoCollapse(scene, events));
        const std::string result = collapseResult(*scene, events);
        EXPECT_EQ(fnv1a(result), row.expected);
        CBVSceneReceiver::ReleaseAllEvents(events);
        static_cast<CInstanciatedObject*>(scene)->Delete();
    }
}

}  // namespace
}  // namespace kelvane
