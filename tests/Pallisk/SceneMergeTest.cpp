// The merge of received scenes, end to end: a sender's client socket opens
// an exchange over loopback and sends scenes (type 2) and node lists
// (type 4); the stand-in host logs every operation and event, and the tests
// read the fixed order of the phases, the instance and done rules and what
// a cancel leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReceiverTestTools.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

class SceneMergeTest : public MergeFixture {};

CTandrel ratioRecord(unsigned long long guid, double ratio, unsigned long long parent = 0) {
    CTandrel record = nodeRecord(guid, parent);
    record.SetOptimisationMethod(CTandrel::OptimizationRatio, ratio);
    return record;
}

C3DObject* sphereObject() {
    return mesh_testing::MakeObject(mesh_testing::Sphere(12, 16, 0.0, 1));
}

TEST_F(SceneMergeTest, MaterialsOnlySceneGivesTheMaterialOrder) {
    Sender sender(port);
    Open(sender);
    host.AddMaterial(502);  // held with an older record: updated
    C3DScene* scene = C3DScene::Create();
    addMaterial(*scene, 1, "Red", 501);
    addMaterial(*scene, 2, "Blue", 502);
    addMaterial(*scene, 3, "Plain", 0);
    SendScene(sender, scene);

    EXPECT_EQ(PhasesNow(), (Phases{"4", "5", "CreateMaterial", "ReuseMaterial", "UpdateMaterial", "6", "18"}));
    EXPECT_EQ(host.GetCurrentScene(), nullptr);
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(host.WaitForLine("OnSyncEvent 19"));
    EXPECT_GE(host.IndexOf("OnSyncEvent 19 received=[501,502] changed=[501,502]"), 0);
}

TEST_F(SceneMergeTest, FullNodeListRunsThroughEveryPhase) {
    Sender sender(port);
    Open(sender, 1);
    host.AddNode(13, 0);  // held with an older record: updated with its geometry
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* reduced = addNode(*scene, nullptr, ratioRecord(11, 0.5), sphereObject());
    addNode(*scene, reduced, nodeRecord(12, 11), cubeObject(2));
    addNode(*scene, nullptr, nodeRecord(13), cubeObject(4));
    addNode(*scene, nullptr, CTandrel(), cubeObject(6));  // no GUID: skipped
    SendNodes(sender, scene);

    EXPECT_EQ(PhasesNow(), (Phases{"4", "7", "SkipNode", "10", "12", "16", "18", "17", "13", "14", "CreateNode",
                                   "CreateNode", "UpdateNode", "8", "9", "SetNodeGeometry", "SetNodeGeometry",
                                   "SetNodeGeometry", "15", "18"}));
    EXPECT_EQ(host.GeometryCount(11), 1);
    EXPECT_EQ(host.GetItem(kNode, 12).record.GetParentGuid(), 11u);
}

TEST_F(SceneMergeTest, InstancesGetTheirGeometryOnceAndDoneNodesNone) {
    Sender sender(port);
    Open(sender);
    host.SetCreateDone(23);
    // The host knows instance 901 and answers far more GUIDs than it filled.
    host.SetInstance(901, {24, 77, 78}, 1000);
    C3DScene* scene = C3DScene::Create();
    for (unsigned long long guid : {21ull, 22ull}) {
        CTandrel record = nodeRecord(guid);
        record.SetInstanceGuid(900);
        addNode(*scene, nullptr, record, cubeObject(float(guid)));
    }
    addNode(*scene, nullptr, nodeRecord(23), cubeObject(3));
    CTandrel known = nodeRecord(24);
    known.SetInstanceGuid(901);
    addNode(*scene, nullptr, known, cubeObject(5));
    SendScene(sender, scene);

    EXPECT_EQ(Count("SetInstanceGeometry 900"), 1);
    EXPECT_EQ(Count("SetInstanceGeometry 901"), 1);
    EXPECT_EQ(Count("CreateInstanceNode 901 24"), 1);
    EXPECT_EQ(Count("CreateNode 23"), 1);
    EXPECT_EQ(Count("SetNodeGeometry"), 0);
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(host.WaitForLine("OnSyncEvent 19"));
    // The filled GUIDs reach the changed set, and nothing beyond them.
    EXPECT_GE(host.IndexOf("OnSyncEvent 19 received=[21,22,23,24] changed=[21,22,23,24,77,78]"), 0);
}

// As a sender sends an instance: its first node with the shared object, the
// second without, in the same node list or in a later one (a sender's lists
// hold a few thousand nodes each). The host takes the geometry once, for
// every node it holds that names the instance; a node of a later list is
// created on the geometry the host already holds.
TEST_F(SceneMergeTest, InstanceGeometryReachesEveryNodeThatUsesIt) {
    for (const bool laterList : {false, true}) {
        SCOPED_TRACE(laterList ? "second node in a later list" : "both nodes in one list");
        Sender sender(port);
        Open(sender);
        C3DScene* scene = C3DScene::Create();
        CTandrel first = nodeRecord(laterList ? 31 : 21);
        first.SetInstanceGuid(laterList ? 901 : 900);
        C3DSceneNode* shared = addNode(*scene, nullptr, first, cubeObject());
        C3DSceneNode* second = C3DScene::CreateInstance(shared);
        CTandrel secondRecord = nodeRecord(first.GetObjectGuid() + 1);
        secondRecord.SetInstanceGuid(first.GetInstanceGuid());
        ExchangerCallbacks::SetTandrel(second, secondRecord);
        scene->AddNode(nullptr, second, true);
        // The second node goes without the object, the last in its list.
        CXArray<C3DSceneNode*> list;
        list.Add(shared);
        if (laterList) {
            EXPECT_TRUE(sender.socket.SendNodes(scene, list, nullptr, nullptr));
            list.RemoveAll();
        }
        list.Add(second);
        CBitArray withoutObject;
        withoutObject.SetSize(unsigned(list.GetSize()), false);
        withoutObject.SetBit(unsigned(list.GetSize() - 1));
        EXPECT_TRUE(sender.socket.SendNodes(scene, list, &withoutObject, nullptr));
        static_cast<CInstanciatedObject*>(scene)->Delete();
        ASSERT_TRUE(sender.Sync());

        const std::string instance = std::to_string(first.GetInstanceGuid());
        EXPECT_EQ(Count("SetInstanceGeometry " + instance), 1);
        EXPECT_EQ(Count("CreateInstanceNode " + instance), laterList ? 1 : 0);
        for (const unsigned long long guid : {first.GetObjectGuid(), secondRecord.GetObjectGuid()})
            EXPECT_EQ(host.GetItem(kNode, guid).faceCount, 12) << guid;
        // A node of a later list is handed nothing of its own.
        EXPECT_EQ(host.GeometryCount(first.GetObjectGuid()), 1);
        EXPECT_EQ(host.GeometryCount(secondRecord.GetObjectGuid()), laterList ? 0 : 1);
        sender.Send(kEXCE, CTandrel());
        ASSERT_TRUE(sender.Sync());
    }
}

TEST_F(SceneMergeTest, UpdateWithoutGeometryBitHandsNoGeometry) {
    Sender sender(port);
    Open(sender);
    for (unsigned long long time : {1000ull, 2000ull}) {
        C3DScene* scene = C3DScene::Create();
        C3DObject* cube = cubeObject();
        // The same checksum both times: only the node changed, not its geometry.
        CTandrel record = nodeRecord(41);
        record.SetChecksum(cube);
        record.SetModifiedTime(time);
        addNode(*scene, nullptr, record, cube);
        SendScene(sender, scene);
    }
    EXPECT_EQ(Count("CreateNode 41"), 1);
    EXPECT_EQ(Count("UpdateNode 41"), 1);
    EXPECT_EQ(Count("SetNodeGeometry 41"), 1);
}

TEST_F(SceneMergeTest, NewNodeWithoutObjectGetsAGroupBeforeCreation) {
    Sender sender(port);
    Open(sender);
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* group = addNode(*scene, nullptr, nodeRecord(51), nullptr);
    addNode(*scene, group, nodeRecord(52, 51), cubeObject());
    SendScene(sender, scene);
    EXPECT_EQ(PhasesNow(), (Phases{"4", "7", "10", "12", "CreateNode", "CreateNode", "8", "9", "SetNodeGeometry",
                                   "SetNodeGeometry", "15", "18"}));
    // The group object the merge gave it goes to the host as its geometry.
    EXPECT_EQ(host.GeometryCount(51), 1);
}

// The host records, for each collapsed node, the materials of the scene it
// comes in: "<id>:<name> " in the order of the table.
struct MaterialsHost : StandInHost {
    std::vector<std::string> seen;
    void ReceiveCollapsedNode(const CTandrel& record, C3DSceneNode* node, C3DBaseObject* object) override {
        std::string line;
        const C3DScene* scene = GetCurrentScene();
        for (unsigned int pos = scene ? scene->GetFirstMaterial() : kHashNoPosition; pos != kHashNoPosition;) {
            const C3DMaterial* material = scene->GetNextMaterial(pos);
            line += std::to_string(material->GetMaterialID()) + ":" + material->GetName().GetString() + " ";
        }
        seen.push_back(line);
        StandInHost::ReceiveCollapsedNode(record, node, object);
    }
};

// A front/back sender (software 3) sends its materials apart from its nodes:
// the node scene takes the materials of the exchange's latest materials
// scene, each earlier one being released as the next comes.
TEST_F(SceneMergeTest, FrontBackNodeSceneTakesTheLatestMaterials) {
    host.CloseReceiver();
    MaterialsHost frontBack;
    port = freePort();
    ASSERT_TRUE(frontBack.InitReceiver(port));
    {
        Sender sender(port);
        CTandrel request = beginRequest(2, 2);
        request.SetSoftware(CTandrel::SoftwareID(3), 5, 3);
        ASSERT_EQ(begin(sender, request), 2);
        for (const char* brick : {"Brick", "Stone"}) {
            C3DScene* materials = C3DScene::Create();
            addMaterial(*materials, 1, brick, 501);
            addMaterial(*materials, 2, "Glass", 502);
            SendScene(sender, materials);
        }
        C3DScene* scene = C3DScene::Create();
        C3DSceneNode* root = addNode(*scene, nullptr, nodeRecord(100), nullptr);
        CTandrel wall = nodeRecord(101, 100);
        wall.SetCollapseKey(CXTString<char>("wall"), 7000);
        addNode(*scene, root, wall, cubeObject(0, 1));
        ASSERT_EQ(scene->GetMaterialNumber(), 0u);
        SendScene(sender, scene);
    }
    frontBack.CloseReceiver();
    EXPECT_EQ(frontBack.seen, (std::vector<std::string>{"2:Glass 1:Stone "}));
    EXPECT_EQ(frontBack.GetItem(CTandrel::DataTypeCollapsedNode, 501).name, "Stone");
}

// Cancels at the progress test the pair names.
struct CancelAt {
    ReceiverCallbacks::ProgressEvent event;
    unsigned int value;
    // Only once the reduction has started (the plain test comes earlier too).
    bool afterReduction;
    bool reductionSeen = false;

    static bool Ask(ReceiverCallbacks::ProgressEvent event, unsigned int value, void* data) {
        CancelAt& self = *static_cast<CancelAt*>(data);
        if (event == ReceiverCallbacks::kProgressReduction)
            self.reductionSeen = true;
        return event == self.event && value == self.value && (!self.afterReduction || self.reductionSeen);
    }
};

struct CancelCase {
    const char* name;
    CancelAt cancel;
    Phases expected;
};

// Before the materials or the nodes the merge ends at once and the host gets
// no event 18; from the reduction on, events 15 and 18 still end the scene.
const std::vector<CancelCase> kCancels = {
    {"BeforeTheMaterials", {ReceiverCallbacks::kProgressMaterials, 0, false}, {"4", "5"}},
    {"BeforeTheNodes", {ReceiverCallbacks::kProgressNodes, 1, false}, {"4", "5", "CreateMaterial", "6"}},
    {"AtTheReduction", {ReceiverCallbacks::kProgressReduction, 2, false},
     {"4", "5", "CreateMaterial", "6", "7", "15", "18"}},
    {"AfterTheReduction", {ReceiverCallbacks::kProgressCancelTest, 0, true},
     {"4", "5", "CreateMaterial", "6", "7", "10", "12", "16", "18", "17", "15", "18"}},
};

TEST_F(SceneMergeTest, CancelsEndTheSceneWhereTheyCome) {
    unsigned long long guid = 600;
    for (const CancelCase& row : kCancels) {
        SCOPED_TRACE(row.name);
        guid += 10;
        Sender sender(port);
        Open(sender);
        CancelAt cancel = row.cancel;
        host.SetProgressCallback(&CancelAt::Ask, &cancel);
        C3DScene* scene = C3DScene::Create();
        addMaterial(*scene, 1, "Red", guid);
        addNode(*scene, nullptr, ratioRecord(guid + 1, 0.5), sphereObject());
        SendScene(sender, scene);
        EXPECT_EQ(PhasesNow(), row.expected);
        EXPECT_EQ(host.GetCurrentScene(), nullptr);
        host.SetProgressCallback(nullptr, nullptr);
    }
}

}  // namespace
}  // namespace kelvane
