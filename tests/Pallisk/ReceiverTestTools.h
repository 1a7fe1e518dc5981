// Shared by the receiver's socket tests: a sender's side over a real
// loopback connection (coded requests out, answer records back), the begin
// request a sender makes, and a fixture running the stand-in host's
// receiver on a free port with helpers to read its log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/MeshFixtures.h"
#include "Brivenna/StandInHost.h"
#include "Pallisk/SceneReceiver.h"
#include "RawSocketPeer.h"
#include "ToolsModule/CustomData.h"

namespace kelvane {
namespace receiver_testing {

using namespace socket_testing;

constexpr uint32_t kCKHX = kSyncCheckHost;
constexpr uint32_t kCKHA = kSyncCheckHostAnswer;
constexpr uint32_t kEXCB = kSyncBeginExchange;
constexpr uint32_t kEXBA = kSyncBeginExchangeAnswer;
constexpr uint32_t kEXCE = kSyncEndExchange;
constexpr uint32_t kEXCQ = kSyncGuidActionQuery;
constexpr uint32_t kEXQA = kSyncGuidActionAnswer;
constexpr uint32_t kQGID = kSyncQueryGuids;
constexpr uint32_t kQGIA = kSyncQueryGuidsAnswer;
constexpr uint32_t kQYGP = kSyncQueryGroups;
constexpr uint32_t kQYGA = kSyncQueryGroupsAnswer;
constexpr uint32_t kNDDL = kSyncDeleteNode;
constexpr uint32_t kNSDL = kSyncDeleteNodes;

constexpr CTandrel::DataType kNode = CTandrel::DataType(1);
constexpr CTandrel::DataType kMaterial = CTandrel::DataType(2);

// A port nothing listens on right now.
inline uint16_t freePort() {
    // A port below the kernel's ephemeral range: one the kernel handed out
    // for a probe could be handed again to another test's outgoing
    // connection before the receiver binds it, and the bind then fails.
    static std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = uint16_t(20000 + pick() % 12000);
        const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(descriptor);
        if (free)
            return port;
    }
    uint16_t port = 0;
    close(rawListener(port));
    return port;
}

// A sender's side: coded requests out, answer records back.
struct Sender {
    CDynClientSocket socket;

    explicit Sender(uint16_t port) { EXPECT_TRUE(socket.CreateClient(port, false, "127.0.0.1")); }

    void Send(uint32_t code, const CTandrel& record) {
        CCustomData bag;
        record.SetTandrel(bag);
        EXPECT_TRUE(socket.SendMessageData(code, nullptr, 0, bag.GetIDCount() ? &bag : nullptr));
    }
    // Sends the request and reads until the expected answer (about 5 s at most).
    bool Ask(uint32_t code, const CTandrel& request, uint32_t answerCode, CTandrel& answer) {
        Send(code, request);
        for (int i = 0; i < 150; ++i) {
            uint32_t id = 0;
            CCustomData bag;
            if (!socket.ReadCustomData(id, bag, CXSocket::kReadIfAvailable)) {
                if (socket.GetLastError() == kSocketNoData)
                    continue;
                return false;
            }
            if (id == answerCode) {
                answer.GetTandrel(bag);
                return true;
            }
        }
        return false;
    }
    // The status round trip: once it is back, every earlier message of this
    // connection has been handled.
    bool Sync() {
        CTandrel answer;
        return Ask(kCKHX, CTandrel(), kCKHA, answer);
    }
};

inline CTandrel beginRequest(uint32_t syncMode, uint32_t collapseMode = 0, bool compatible = true) {
    CTandrel request;
    request.SetDataType(CTandrel::DataType(3));
    if (compatible)
        request.SetCompatibleVersion();
    request.SetSoftware(CTandrel::SoftwareID(2), 5, 3);
    if (collapseMode)
        request.SetCollapseMode(CTandrel::CollapseMode(collapseMode), 0);
    if (syncMode)
        request.SetSynchroMode(CTandrel::SyncMode(syncMode));
    request.SetDocumentGuid(777);
    return request;
}

// The synchro mode of the 'EXBA' answer; -1 when none came.
inline int64_t begin(Sender& sender, const CTandrel& request) {
    CTandrel answer;
    if (!sender.Ask(kEXCB, request, kEXBA, answer))
        return -1;
    return int64_t(uint32_t(answer.GetSynchroMode()));
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
        ASSERT_TRUE(host.InitReceiver(port));
    }
    void TearDown() override { host.CloseReceiver(); }

    // Whether the first line comes before the second in the host's log (both present).
    bool Before(const std::string& first, const std::string& second) const {
        const int a = host.IndexOf(first);
        const int b = host.IndexOf(second);
        return a >= 0 && b >= 0 && a < b;
    }
    int Count(const std::string& prefix) const {
        int count = 0;
        for (const std::string& line : host.Log())
            count += line.compare(0, prefix.size(), prefix) == 0;
        return count;
    }

    StandInHost host;
    uint16_t port = 0;
};

// ---- what a sender sends ----

// A node record as a sender makes it: GUID, parent GUID and a modification time.
inline CTandrel nodeRecord(unsigned long long guid, unsigned long long parent = 0) {
    CTandrel record;
    record.SetObjectGuid(guid);
    record.SetParentGuid(parent, parent == 0);
    record.SetModifiedTime(1000);
    return record;
}

// A record whose runtime GUID list holds these GUIDs.
inline CTandrel guidListRecord(const std::vector<uint64_t>& guids) {
    CXArray<unsigned long long> array;
    for (uint64_t guid : guids)
        array.Add(guid);
    CTandrel record;
    record.SetGuids(array);
    return record;
}

// A GUID-action query listing these items, each with its GUID and kind.
inline CTandrel guidActionQuery(const std::vector<std::pair<uint64_t, CTandrel::DataType>>& items) {
    CGuidActionArrayBase actions;
    for (const auto& item : items) {
        CTandrel record;
        record.SetObjectGuid(item.first);
        record.SetDataType(item.second);
        actions.Add(CGuidActionBase(record));
    }
    CTandrel request;
    request.SetDataType(CTandrel::DataType(5));
    request.SetQueryGuids(actions);
    return request;
}

// A unit cube whose faces use the material (front) and the back material
// (none when -1), moved by dx.
inline C3DObject* cubeObject(float dx = 0, unsigned int material = 0, unsigned int back = 0xFFFFFFFF) {
    C3DObject* object = mesh_testing::MakeObject(mesh_testing::Cube(dx));
    for (int f = 0; f < object->GetFaceList()->GetSize(); ++f) {
        object->GetFaceList()->GetFaceProperties(unsigned(f))[1] = material;
        if (back != 0xFFFFFFFF)
            object->GetFaceList()->SetBackFaceMaterial(unsigned(f), back);
    }
    return object;
}

// A node holding the object (none: a group node) with the record, linked
// under the parent (null: the root) and placed at x along X.
inline C3DSceneNode* addNode(C3DScene& scene, C3DSceneNode* parent, const CTandrel& record,
                             C3DBaseObject* object, float x = 0) {
    C3DSceneNode* node = new C3DSceneNode(object);
    ExchangerCallbacks::SetTandrel(node, record);
    if (x != 0) {
        C4x4TMatrix<float> matrix;
        matrix.SetTranslation(x, 0, 0);
        static_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0))->SetMatrix(matrix);
        node->KeyframesChanged(kKeyMatrix);
    }
    scene.AddNode(parent, node, true);
    return node;
}

inline C3DMaterial* addMaterial(C3DScene& scene, unsigned int id, const char* name, unsigned long long guid) {
    C3DMaterial* material = scene.CreateNewMaterial(id);
    material->SetName(name);
    CTandrel record;
    record.SetObjectGuid(guid);
    record.SetModifiedTime(1000);
    ExchangerCallbacks::SetTandrel(material, record);
    return material;
}

// The merge phases in the host's log: events as their number, host
// operations as their name (the sync bookkeeping left out), and the
// operations of one run between two events sorted, since their order follows
// the scene's sibling order.
using Phases = std::vector<std::string>;

inline Phases mergePhases(const std::vector<std::string>& log) {
    std::vector<std::string> phases;
    size_t runStart = 0;
    auto closeRun = [&]() { std::sort(phases.begin() + long(runStart), phases.end()); };
    for (const std::string& line : log) {
        const std::string name = line.substr(0, line.find(' '));
        if (name == "SetItemTandrel" || name == "QueryExchangeStatus" || name == "OnBeginExchange")
            continue;
        if (name == "OnSyncEvent") {
            closeRun();
            const std::string rest = line.substr(12);
            phases.push_back(rest.substr(0, rest.find(' ')));
            runStart = phases.size();
        } else {
            phases.push_back(name);
        }
    }
    closeRun();
    return phases;
}

// Sends every node of the scene as one node list (a list carries no
// hierarchy: the parent GUIDs do) and releases the scene; whether it went.
inline bool sendNodeList(CDynClientSocket& socket, C3DScene* scene) {
    CXArray<C3DSceneNode*> nodes;
    C3DNodePos cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor))
        nodes.Add(node);
    const bool sent = socket.SendNodes(scene, nodes, nullptr, nullptr);
    static_cast<CInstanciatedObject*>(scene)->Delete();
    return sent;
}
inline void sendNodeList(Sender& sender, C3DScene* scene) {
    EXPECT_TRUE(sendNodeList(sender.socket, scene));
}

// The receiver fixture with a sender that opens an exchange and sends scenes.
class MergeFixture : public ReceiverTest {
protected:
    // Opens an exchange (synchro mode 2, the collapse mode asked) and empties the log.
    void Open(Sender& sender, uint32_t collapseMode = 0) {
        ASSERT_EQ(begin(sender, beginRequest(2, collapseMode)), 2);
        host.ClearLog();
    }
    // Sends the scene as one message and waits until it is handled.
    void SendScene(Sender& sender, C3DScene* scene) {
        ASSERT_TRUE(sender.socket.SendScene(scene, true, nullptr));
        ASSERT_TRUE(sender.Sync());
    }
    // Sends the scene's nodes as one node list and waits until it is handled.
    void SendNodes(Sender& sender, C3DScene* scene) {
        sendNodeList(sender, scene);
        ASSERT_TRUE(sender.Sync());
    }
    Phases PhasesNow() const { return mergePhases(host.Log()); }
};

}  // namespace receiver_testing
}  // namespace kelvane
