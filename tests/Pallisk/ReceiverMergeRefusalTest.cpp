// The host's side of the sync with memory refused: one block asked inside
// the receiver's handlers is refused at a time while the host takes a
// material, a node with its mesh and material, a scene of several nodes, a
// deletion and the end of an exchange. However each run ends, the host has
// taken every item whole or not at all, and nothing is kept once it is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "HandlerBlockRefusal.h"
#include "LiveBlockCount.h"
#include "ToolsModule/AppPaths.h"
#include "ReceiverTestTools.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

// The stand-in host, whose own code is never refused memory. It ends the
// refusal at the status query that follows each item, and notes whether the
// faces of the geometry it takes name materials of the scene they came in.
class RefusalHost : public StandInHost {
public:
    CTandrel::ExchangeStatus QueryExchangeStatus() override {
        HandlerRefusal::armed = false;
        return StandInHost::QueryExchangeStatus();
    }
    bool GetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel* out) override {
        return Unrefused([&] { return StandInHost::GetItemTandrel(type, guid, out); });
    }
    void SetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel& record) override {
        Unrefused([&] { StandInHost::SetItemTandrel(type, guid, record); });
    }
    void GetItemGuids(GuidKindMap* out, CTandrel::DataType kind, unsigned long long parentGuid) override {
        Unrefused([&] { StandInHost::GetItemGuids(out, kind, parentGuid); });
    }
    bool CreateMaterial(const CTandrel& record, C3DMaterial* material) override {
        return Unrefused([&] { return StandInHost::CreateMaterial(record, material); });
    }
    bool CreateNode(const CTandrel& record, C3DSceneNode* node, bool* done) override {
        return Unrefused([&] { return StandInHost::CreateNode(record, node, done); });
    }
    bool SetNodeGeometry(unsigned long long guid, C3DBaseObject* object) override {
        const C3DScene* scene = GetCurrentScene();
        if (object && object->IsGeomObject() && scene) {
            C3DFaceList* faces = static_cast<C3DGeomObject*>(object)->GetFaceList();
            for (int f = 0; faces && f < faces->GetSize(); ++f) {
                const unsigned int material = faces->GetFaceProperties(unsigned(f))[1];
                if (material != 0 && !scene->GetMaterialByID(material))
                    facesWithoutMaterial.push_back(guid);
            }
        }
        return Unrefused([&] { return StandInHost::SetNodeGeometry(guid, object); });
    }
    std::vector<unsigned long long> facesWithoutMaterial;
};

// What the host holds of one item: "absent", or its record's time, whether
// it was told to keep that record, its name, place and geometry.
std::string itemState(const RefusalHost& host, CTandrel::DataType type, unsigned long long guid) {
    if (!host.HasItem(type, guid))
        return "absent";
    const StandInHost::Item item = host.GetItem(type, guid);
    const std::string kept = "SetItemTandrel " + std::to_string(uint32_t(type)) + " " + std::to_string(guid);
    return "time " + std::to_string(item.record.GetModifiedTime()) + (host.IndexOf(kept) >= 0 ? " kept" : "") +
           " name '" + item.name + "' x " + std::to_string(item.world[0]) + " geometry " +
           std::to_string(item.geometryCount) + " faces " + std::to_string(item.faceCount) + " points " +
           std::to_string(item.pointCount);
}

struct Item {
    CTandrel::DataType type;
    unsigned long long guid;
};

struct RefusalCase {
    const char* name;
    // The items the host holds before the exchange opens.
    std::function<void(RefusalHost&)> prepare;
    // Sends what the host is to take, on an open exchange.
    std::function<void(Sender&)> send;
    // The items whose state is checked.
    std::vector<Item> items;
};

void sendMaterials(Sender& sender) {
    C3DScene* scene = C3DScene::Create();
    addMaterial(*scene, 1, "Brick", 501);
    addMaterial(*scene, 2, "Glass", 502);
    EXPECT_TRUE(sender.socket.SendScene(scene, true, nullptr));
}

void sendNodeWithMaterial(Sender& sender) {
    C3DScene* scene = C3DScene::Create();
    addMaterial(*scene, 1, "Brick", 501);
    C3DSceneNode* node = addNode(*scene, nullptr, nodeRecord(101), cubeObject(0, 1), 5);
    node->SetName("wall");
    EXPECT_TRUE(sender.socket.SendScene(scene, true, nullptr));
}

// A mesh sent on its own, as a node message.
void sendOneNode(Sender& sender) {
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* node = addNode(*scene, nullptr, nodeRecord(101), cubeObject(0, 0), 4);
    EXPECT_TRUE(sender.socket.SendNode(node, false, nullptr));
    static_cast<CInstanciatedObject*>(scene)->Delete();
}

// A parent group with two meshes under it, sent as one node list.
void sendNodes(Sender& sender) {
    C3DScene* scene = C3DScene::Create();
    C3DSceneNode* parent = addNode(*scene, nullptr, nodeRecord(100), nullptr, 1);
    addNode(*scene, parent, nodeRecord(101, 100), cubeObject(0, 0), 2);
    addNode(*scene, parent, nodeRecord(102, 100), cubeObject(3, 0), 3);
    sendNodeList(sender, scene);
}

CTandrel guidRecord(unsigned long long guid) {
    CTandrel record;
    record.SetObjectGuid(guid);
    return record;
}

void holdFamily(RefusalHost& host) {
    host.AddNode(1, 0);
    host.AddNode(10, 1);
    host.AddNode(11, 1);
}

const std::vector<RefusalCase> kCases = {
    {"Materials", [](RefusalHost&) {}, sendMaterials, {{kMaterial, 501}, {kMaterial, 502}}},
    {"NodeWithItsMeshAndMaterial", [](RefusalHost&) {}, sendNodeWithMaterial, {{kMaterial, 501}, {kNode, 101}}},
    {"OneNode", [](RefusalHost&) {}, sendOneNode, {{kNode, 101}}},
    {"NodesUnderAParent", [](RefusalHost&) {}, sendNodes, {{kNode, 100}, {kNode, 101}, {kNode, 102}}},
    {"Deletion", holdFamily, [](Sender& sender) { sender.Send(kNDDL, guidRecord(10)); },
     {{kNode, 1}, {kNode, 10}, {kNode, 11}}},
    {"EndOfExchange", holdFamily,
     [](Sender& sender) {
         sender.Send(kNSDL, [] {
             CXArray<unsigned long long> guids;
             guids.Add(10);
             guids.Add(11);
             CTandrel record;
             record.SetGuids(guids);
             return record;
         }());
         sender.Send(kEXCE, CTandrel());
     },
     {{kNode, 1}, {kNode, 10}, {kNode, 11}}},
};

// How one run ended: the blocks the handlers asked for, each item's state,
// whether the exchange is still open, the nodes whose faces named a material
// the scene did not hold, and the blocks kept once the host was gone.
struct Outcome {
    uint64_t blocks = 0;
    std::vector<std::string> states;
    bool open = false;
    std::vector<unsigned long long> facesWithoutMaterial;
    size_t kept = 0;
};

Outcome runRefused(const RefusalCase& row, uint64_t refused) {
    Outcome outcome;
    {
        const InstalledHandlerRefusal installed;
        {
            RefusalHost host;
            row.prepare(host);
            const uint16_t port = freePort();
            EXPECT_TRUE(host.InitReceiver(port));
            {
                Sender sender(port);
                EXPECT_EQ(begin(sender, beginRequest(2)), 2);
                host.ClearLog();
                HandlerRefusal::Arm(refused, false);
                row.send(sender);
                // The status query that follows ends the refusal: its answer
                // comes once everything sent before it was handled.
                EXPECT_TRUE(sender.Sync());
                outcome.blocks = HandlerRefusal::count;
                for (const Item& item : row.items)
                    outcome.states.push_back(itemState(host, item.type, item.guid));
                outcome.open = host.IsExchangeOpen();
                outcome.facesWithoutMaterial = host.facesWithoutMaterial;
                EXPECT_EQ(host.GetCurrentScene(), nullptr) << "a scene left current";
            }
            host.CloseReceiver();
        }
        outcome.kept = HandlerRefusal::Kept();
    }
    return outcome;
}

// Names the case in the test's output.
void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

class ReceiverMergeRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal leaves every item as the whole run leaves it or as it was
// before, never in between, ends the exchange when the whole run does, and
// keeps no block once the host is gone.
TEST_P(ReceiverMergeRefusal, EachRefusalTakesItemsWholeOrNotAndKeepsNothing) {
    const RefusalCase& row = GetParam();
    MakeOncePerProcessBlocks();
    // The program's path, kept from the first start of the core on.
    GetApplicationPath();
    const Outcome whole = runRefused(row, 0);
    ASSERT_EQ(whole.kept, 0u);
    ASSERT_GT(whole.blocks, 0u);
    ASSERT_TRUE(whole.facesWithoutMaterial.empty());
    RefusalHost before;
    row.prepare(before);
    for (uint64_t refused = 1;; ++refused) {
        SCOPED_TRACE("block " + std::to_string(refused));
        const Outcome run = runRefused(row, refused);
        EXPECT_EQ(run.kept, 0u);
        EXPECT_TRUE(run.facesWithoutMaterial.empty());
        EXPECT_EQ(run.open, whole.open) << "the exchange's state";
        for (size_t i = 0; i < row.items.size(); ++i) {
            const std::string earlier = itemState(before, row.items[i].type, row.items[i].guid);
            EXPECT_TRUE(run.states[i] == whole.states[i] || run.states[i] == earlier)
                << "item " << row.items[i].guid << ": " << run.states[i] << "\n whole: " << whole.states[i]
                << "\n before: " << earlier;
        }
        if (run.blocks < refused) {
            EXPECT_EQ(run.states, whole.states);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Items, ReceiverMergeRefusal, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kelvane
