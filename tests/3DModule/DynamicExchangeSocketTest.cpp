// Exchange sockets over real loopback connections: a server with its
// listener thread and clients in this process. Coded messages, scenes, nodes
// and node lists arrive as sent; the frames a client writes are checked byte
// by byte; and raw peers send malformed messages, each of which is dropped
// while the connection and the other clients go on.
#include "3DModule/DynamicExchangeSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "3DModule/3DDummy.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "AllocationWatch.h"
#include "ArchiveTestTools.h"
#include "RawSocketPeer.h"
#include "RoundTripScene.h"
#include "SceneCompare.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/CustomData.h"
#include "WaitUntil.h"

namespace kelvane {

// An object that counts its destructions, so that a test can see what the
// receiving side deleted.
class CCountedExchangeDummy : public C3DDummy {
    KELVANE_DECLARE_RUNTIME_CREATE(CCountedExchangeDummy)
    ~CCountedExchangeDummy() override { destroyed.fetch_add(1); }
    // The socket deletes refused objects on its listener thread while the test reads the counter
    // on its own, hence the atomic. It is shared by all objects of the class, so tests must
    // compare differences and not totals.
    static inline std::atomic<int> destroyed{0};
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CCountedExchangeDummy, C3DDummy, 1)

namespace {

using namespace socket_testing;
using scene_testing::MakeRoundTripScene;
using scene_testing::SameBag;
using scene_testing::SameNode;
using scene_testing::SameScene;
using testing_archive::StoreBytes;

constexpr uint32_t kTestKey = xFourCC("TSTK");

// What one receiver call handed over. Scenes and nodes a receiver accepted
// belong to the recorder, which deletes them at the end.
struct Delivery {
    // Type 0 belongs to none of the messages tested here, so a default Delivery, returned when
    // nothing arrived in time, fails the type checks.
    uint32_t type = 0;
    unsigned int code = 0;
    // Kept apart from the bytes because a null payload and an empty one would both leave the
    // vector empty.
    bool payloadNull = true;
    Bytes payload;
    std::shared_ptr<CCustomData> bag;  // null: the receiver got no bag
    C3DScene* scene = nullptr;
    C3DSceneNode* node = nullptr;
    std::vector<C3DSceneNode*> nodes;
};

// An exchange socket whose receivers record every call and answer `accept`.
// Listen() makes it a server on a free loopback port.
class Recorder : public CDynServerSocket {
public:
    ~Recorder() override {
        // Listening has to stop before anything else is torn down: the listener thread calls the
        // receivers below, which append to m_deliveries, and the loop reads that list without the
        // lock.
        StopListening(true);
        for (Delivery& delivery : m_deliveries) {
            if (delivery.scene)
                static_cast<CInstanciatedObject*>(delivery.scene)->Delete();
            if (delivery.node)
                delivery.node->Delete();
            for (C3DSceneNode* node : delivery.nodes)
                if (node)
                    node->Delete();
        }
    }

    bool Listen() {
        if (!CreateServer(0, 4, true))
            return false;
        // Port 0 leaves the choice to the system, so the port actually bound has to be read back
        // from the socket before a client can connect.
        port = localPort(GetHandle());
        return port != 0;
    }

    size_t Count() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries.size();
    }
    // The index-th delivery, once it has arrived (a default one after ~10 s).
    Delivery At(size_t index) const {
        // The lock is not held while waiting: Count() takes and releases it on each poll. Holding
        // it here would block Keep() on the listener thread, and the delivery waited for could not
        // arrive.
        waitUntil([&] { return Count() > index; });
        std::lock_guard<std::mutex> guard(m_lock);
        return index < m_deliveries.size() ? m_deliveries[index] : Delivery();
    }

    // The payload is copied because the test looks at it later, from another thread, after this
    // call has returned.
    bool ReceiveMessageData(const CXSocket&, unsigned int code, const unsigned char* payload,
                            unsigned long long payloadSize, const CCustomData* bag) override {
        Delivery delivery = Received(kDynMessageData, bag);
        delivery.code = code;
        delivery.payloadNull = payload == nullptr;
        if (payload)
            delivery.payload.assign(payload, payload + payloadSize);
        return Keep(delivery);
    }
    bool ReceiveScene(C3DScene* scene, const CCustomData* bag) const override {
        Delivery delivery = Received(kDynMessageScene, bag);
        delivery.scene = scene;
        return Keep(delivery);
    }
    bool ReceiveNode(C3DSceneNode* node, const CCustomData* bag) const override {
        Delivery delivery = Received(kDynMessageNode, bag);
        delivery.node = node;
        return Keep(delivery);
    }
    // The pointers are copied out of the list; the answer of Keep() then decides whether the
    // recorder or the socket has to delete the nodes.
    bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData* bag) const override {
        Delivery delivery = Received(kDynMessageNodes, bag);
        for (int i = 0; i < nodes.GetSize(); ++i)
            delivery.nodes.push_back(nodes[i]);
        return Keep(delivery);
    }

    // The test thread changes this while the listener thread may be reading it.
    std::atomic<bool> accept{true};
    uint16_t port = 0;

private:
    static Delivery Received(uint32_t type, const CCustomData* bag) {
        Delivery delivery;
        delivery.type = type;
        // The bag is copied for the delivery. Copies of a Delivery, such as those At() returns,
        // then share that one bag.
        if (bag)
            delivery.bag = std::make_shared<CCustomData>(*bag);
        return delivery;
    }
    // Records the call; what is refused stays the socket's, so only the
    // kinds of objects are kept.
    bool Keep(Delivery delivery) const {
        // The flag is read once, so that what is recorded and what the socket is told agree even
        // if a test changes it meanwhile. If they differed, an object would be deleted twice or
        // not at all.
        const bool accepted = accept.load();
        if (!accepted) {
            delivery.scene = nullptr;
            delivery.node = nullptr;
            // The list keeps its length with null entries, so a test can still see how many nodes
            // were offered and the destructor skips them.
            delivery.nodes.assign(delivery.nodes.size(), nullptr);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_deliveries.push_back(delivery);
        return accepted;
    }

    // Three of the receivers are const in the socket's interface but still have to record, so the
    // lock and the list are mutable.
    mutable std::mutex m_lock;
    mutable std::vector<Delivery> m_deliveries;
};

// A listening recorder and a client connected to it.
struct Connection {
    Connection() {
        listening = recorder.Listen() && client.CreateClient(recorder.port, false, "localhost");
        // A client can be connected before the server has entered it in its list. Waiting for the
        // entry makes the tests start from a known state; they must check the flag, since a
        // constructor cannot return a failure.
        listening = listening && waitUntil([&] { return Clients() == 1; });
    }
    unsigned int Clients() const {
        unsigned int count = 0;
        recorder.GetClients(count);
        return count;
    }
    // Members are destroyed in reverse order, so the client goes before the server it is connected
    // to.
    Recorder recorder;
    CDynClientSocket client;
    bool listening = false;
};

// The bag's archive form, as a bag block carries it.
Bytes BagBlock(const CCustomData& bag) {
    unsigned long long size = 0;
    // The block returned belongs to the caller and has to go back through CCustomData::Free, so
    // the bytes are copied out first.
    void* data = bag.SerializeToData(size);
    const Bytes bytes(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    CCustomData::Free(data);
    return bytes;
}

std::unique_ptr<CCustomData> BagWith(int value) {
    std::unique_ptr<CCustomData> bag(new CCustomData);
    bag->SetInt(kTestKey, value);
    bag->SetString(xFourCC("TEXT"), "exchange");
    return bag;
}

// The bytes of every message one client call writes, as a raw server reads them.
Bytes SentBytes(const std::function<bool(CDynExchangeSocket&)>& send) {
    // The qualified name with its template argument reaches the shared helper; this wrapper fixes
    // the socket class to the client under test.
    return socket_testing::SentBytes<CDynClientSocket>(send);
}

// The key is created for the caller, who hands it on to a node with AddKey.
C3DKeyframe* Translation(float x, float y, float z) {
    C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
    key->SetVector(C3DTVector<float>(x, y, z));
    return key;
}

// Besides its cube the node gets a name, a key and a custom data record, so that a comparison
// after the transfer covers more than the geometry. The caller has to delete it.
C3DSceneNode* MakeCubeNode(const char* name) {
    C3DSceneNode* const node = CreateCube(C3DTPoint<float>(1, 2, 3), 2, 2, 2, true, 0, 1);
    node->SetName(name);
    node->AddKey(0, Translation(4, 5, 6));
    node->GetCustomData().SetInt(kTestKey, 7);
    return node;
}

struct SceneDeleter {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

struct NodeDeleter {
    void operator()(C3DSceneNode* node) const { node->Delete(); }
};
using NodePtr = std::unique_ptr<C3DSceneNode, NodeDeleter>;

Bytes SceneArchive(C3DScene& scene) {
    return StoreBytes([&](CXArchive& archive) { scene.Serialize(archive); });
}

// Each call uses an archive of its own, so class tags start anew in each record. Records made here
// are therefore not the same bytes as those of one list archive.
Bytes NodeRecord(C3DSceneNode& node) {
    return StoreBytes([&](CXArchive& archive) { node.Serialize(archive); });
}

// ---- coded messages ----

TEST(DynExchangeSocket, CodedMessagesArriveAsSent) {
    const unsigned char payload[5] = {9, 8, 7, 6, 5};
    const std::unique_ptr<CCustomData> bag = BagWith(11);
    const CCustomData emptyBag;
    struct Row {
        const char* what;
        const unsigned char* payload;
        unsigned long long payloadSize;
        const CCustomData* bag;
        bool bagArrives;
    } rows[] = {
        {"code alone", nullptr, 0, nullptr, false},
        {"a bag without records is not sent", nullptr, 0, &emptyBag, false},
        {"code and bag", nullptr, 0, bag.get(), true},
        {"code, payload and bag", payload, sizeof payload, bag.get(), true},
        {"code and payload", payload, sizeof payload, nullptr, false},
        {"code, payload and an empty bag", payload, sizeof payload, &emptyBag, false},
    };
    // All rows use one connection, and each waits for its own delivery before the next is sent, so
    // row i is delivery i.
    Connection connection;
    ASSERT_TRUE(connection.listening);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // Each row has its own code, so a delivery left from another row cannot pass for this one.
        const unsigned int code = 0xC0DE0000u + unsigned(i);
        ASSERT_TRUE(connection.client.SendMessageData(code, row.payload, row.payloadSize, row.bag));
        const Delivery delivery = connection.recorder.At(i);
        EXPECT_EQ(delivery.type, uint32_t(kDynMessageData));
        EXPECT_EQ(delivery.code, code);
        EXPECT_EQ(delivery.payloadNull, row.payload == nullptr);
        EXPECT_EQ(delivery.payload, row.payload ? Bytes(row.payload, row.payload + row.payloadSize) : Bytes());
        ASSERT_EQ(delivery.bag != nullptr, row.bagArrives);
        if (row.bagArrives) {
            EXPECT_TRUE(SameBag(*delivery.bag, *row.bag));
        }
    }
}

TEST(DynExchangeSocket, CodedMessageFramesHaveTheirBlocks) {
    const unsigned char payload[3] = {'a', 'b', 'c'};
    const std::unique_ptr<CCustomData> bag = BagWith(3);
    const Bytes bagBytes = BagBlock(*bag);
    const Bytes code{0x04, 0x03, 0x02, 0x01};  // u32 0x01020304, little-endian
    // Blocks are told apart by position: code, bag, payload. A payload without a bag therefore
    // needs an empty second block, as in the last row, or the receiver would take the payload for
    // the bag. Missing blocks at the end are simply left out.
    struct Row {
        const char* what;
        const unsigned char* payload;
        const CCustomData* bag;
        Bytes expected;
    } rows[] = {
        {"[code]", nullptr, nullptr, frame(1, {code})},
        {"[code][bag]", nullptr, bag.get(), frame(1, {code, bagBytes})},
        {"[code][bag][payload]", payload, bag.get(), frame(1, {code, bagBytes, text("abc")})},
        {"[code][empty block][payload]", payload, nullptr, frame(1, {code, Bytes(), text("abc")})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(SentBytes([&](CDynExchangeSocket& socket) {
                      return socket.SendMessageData(0x01020304, row.payload, row.payload ? 3 : 0, row.bag);
                  }),
                  row.expected);
    }
}

// ---- scenes ----

TEST(DynExchangeSocket, SceneArrivesEqualWithItsBag) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    const ScenePtr scene(MakeRoundTripScene());
    const std::unique_ptr<CCustomData> bag = BagWith(5);
    // With false the scene stays the sender's, which the test needs: it compares the scene with
    // the one received and then sends it a second time.
    ASSERT_TRUE(connection.client.SendScene(scene.get(), false, bag.get()));
    const Delivery delivery = connection.recorder.At(0);
    EXPECT_EQ(delivery.type, uint32_t(kDynMessageScene));
    ASSERT_NE(delivery.scene, nullptr);
    EXPECT_TRUE(SameScene(*delivery.scene, *scene));
    ASSERT_NE(delivery.bag, nullptr);
    EXPECT_TRUE(SameBag(*delivery.bag, *bag));

    // Without a bag, through the overload that names the message type.
    ASSERT_TRUE(connection.client.SendScene(kDynMessageScene, scene.get(), false, nullptr));
    const Delivery second = connection.recorder.At(1);
    ASSERT_NE(second.scene, nullptr);
    EXPECT_EQ(second.bag, nullptr);
}

TEST(DynExchangeSocket, SceneFrameHoldsTheSceneArchive) {
    const ScenePtr scene(MakeRoundTripScene());
    const Bytes archive = SceneArchive(*scene);
    // The scene archive is the whole payload. With no bag there is no second block, not even an
    // empty one.
    EXPECT_EQ(SentBytes([&](CDynExchangeSocket& socket) { return socket.SendScene(scene.get(), false, nullptr); }),
              frame(kDynMessageScene, {archive}));
}

// Counts its own deletion.
class CountedScene : public C3DScene {
public:
    explicit CountedScene(int& deleted) : m_deleted(deleted) {}
    ~CountedScene() override { ++m_deleted; }

private:
    // A reference to the test's counter, which therefore has to outlive the scene.
    int& m_deleted;
};

TEST(DynExchangeSocket, SendSceneDeletesTheSceneWhenAskedEvenIfSendingFails) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    // This socket is never connected, so sending through it fails and the failure path has to
    // delete the scene too.
    CDynClientSocket unconnected;
    struct Row {
        const char* what;
        CDynExchangeSocket* socket;
        bool sent;
    } rows[] = {
        {"sent", &connection.client, true},
        {"no connection", &unconnected, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        int deleted = 0;
        EXPECT_EQ(row.socket->SendScene(new CountedScene(deleted), true, nullptr), row.sent);
        // The deletion is counted directly after the call, without waiting, so the scene has to be
        // gone by the time SendScene returns.
        EXPECT_EQ(deleted, 1);
    }
    // Without deleteScene the scene stays the caller's, sent or not.
    int deleted = 0;
    CountedScene* const kept = new CountedScene(deleted);
    EXPECT_FALSE(unconnected.SendScene(kept, false, nullptr));
    EXPECT_EQ(deleted, 0);
    static_cast<CInstanciatedObject*>(kept)->Delete();
    EXPECT_FALSE(connection.client.SendScene(nullptr, true, nullptr));
}

// ---- nodes ----

TEST(DynExchangeSocket, NodeArrivesWithOrWithoutItsObject) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    const NodePtr node(MakeCubeNode("cube"));
    // Sending without the object takes it off the node for the time of the write. The pointer is
    // remembered to check that the very same object is put back and not a copy.
    C3DBaseObject* const object = node->GetBaseObject();
    const std::unique_ptr<CCustomData> bag = BagWith(8);
    ASSERT_TRUE(connection.client.SendNode(node.get(), false, bag.get()));
    ASSERT_TRUE(connection.client.SendNode(node.get(), true, nullptr));

    const Delivery with = connection.recorder.At(0);
    EXPECT_EQ(with.type, uint32_t(kDynMessageNode));
    ASSERT_NE(with.node, nullptr);
    EXPECT_TRUE(SameNode(*with.node, *node));
    ASSERT_NE(with.bag, nullptr);
    EXPECT_TRUE(SameBag(*with.bag, *bag));

    const Delivery without = connection.recorder.At(1);
    ASSERT_NE(without.node, nullptr);
    EXPECT_EQ(without.node->GetBaseObject(), nullptr);
    EXPECT_STREQ(without.node->GetName().GetString(), "cube");
    EXPECT_EQ(without.bag, nullptr);
    // The sender's node has its object back.
    EXPECT_EQ(node->GetBaseObject(), object);
    EXPECT_FALSE(connection.client.SendNode(nullptr, false, nullptr));
}

// Three cubes; the second and third share the first's object when shared.
std::vector<NodePtr> MakeNodes(bool shared) {
    std::vector<NodePtr> nodes;
    nodes.emplace_back(MakeCubeNode("first"));
    for (const char* name : {"second", "third"}) {
        // CreateInstance makes a node on the first one's object, while MakeCubeNode gives each
        // node an object of its own. The name is set afterwards, since an instance is made without
        // being given one.
        nodes.emplace_back(shared ? C3DScene::CreateInstance(nodes[0].get()) : MakeCubeNode(name));
        nodes.back()->SetName(name);
    }
    return nodes;
}

// The list holds plain pointers. The nodes still belong to the vector, which has to outlive the
// list.
CXArray<C3DSceneNode*> ListOf(const std::vector<NodePtr>& nodes) {
    CXArray<C3DSceneNode*> list;
    for (const NodePtr& node : nodes)
        list.Add(node.get());
    return list;
}

TEST(DynExchangeSocket, NodeListHonoursItsBitArray) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    const std::vector<NodePtr> nodes = MakeNodes(false);
    const CXArray<C3DSceneNode*> list = ListOf(nodes);
    // A set bit means that the node travels without its object: bit 1 alone strips the second
    // node, which gives {true, false, true}.
    CBitArray middle;
    middle.SetSize(3, false);
    middle.SetBit(1);
    // Both bits are set for a list of three. If they were applied, the first two nodes would
    // arrive without objects; all three arrive with them, so an array that is too short is ignored
    // as a whole and not used for the nodes it covers.
    CBitArray shortBits;
    shortBits.SetSize(2, true);
    struct Row {
        const char* what;
        const CBitArray* bits;
        std::vector<bool> withObject;
    } rows[] = {
        {"no bit array", nullptr, {true, true, true}},
        {"the middle node without object", &middle, {true, false, true}},
        {"a bit array shorter than the list", &shortBits, {true, true, true}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(connection.client.SendNodes(nullptr, list, row.bits, nullptr));
        const Delivery delivery = connection.recorder.At(i);
        EXPECT_EQ(delivery.type, uint32_t(kDynMessageNodes));
        EXPECT_EQ(delivery.bag, nullptr);
        ASSERT_EQ(delivery.nodes.size(), 3u);
        for (size_t n = 0; n < 3; ++n) {
            ASSERT_NE(delivery.nodes[n], nullptr);
            EXPECT_STREQ(delivery.nodes[n]->GetName().GetString(), nodes[n]->GetName().GetString());
            EXPECT_EQ(delivery.nodes[n]->GetBaseObject() != nullptr, bool(row.withObject[n])) << n;
            if (row.withObject[n]) {
                EXPECT_TRUE(SameNode(*delivery.nodes[n], *nodes[n]));
            }
        }
    }
    for (const NodePtr& node : nodes)
        EXPECT_NE(node->GetBaseObject(), nullptr) << "objects are put back after the write";
    // An empty list is refused by the sender, although the receiving side accepts a message with a
    // count of 0.
    EXPECT_FALSE(connection.client.SendNodes(nullptr, CXArray<C3DSceneNode*>(), nullptr, nullptr));
}

TEST(DynExchangeSocket, NodeListFrameHoldsCountAndRecords) {
    const std::vector<NodePtr> nodes = MakeNodes(false);
    // One archive: u32 count, then the records (class tags numbered across them).
    const Bytes archive = StoreBytes([&](CXArchive& stored) {
        stored << uint32_t(3);
        for (const NodePtr& node : nodes)
            node->Serialize(stored);
    });
    // The count takes the first four bytes, lowest byte first; the records follow with no padding
    // between.
    ASSERT_EQ(Bytes(archive.begin(), archive.begin() + 4), (Bytes{3, 0, 0, 0}));
    const std::unique_ptr<CCustomData> bag = BagWith(1);
    EXPECT_EQ(SentBytes([&](CDynExchangeSocket& socket) {
                  return socket.SendNodes(nullptr, ListOf(nodes), nullptr, bag.get());
              }),
              frame(kDynMessageNodes, {archive, BagBlock(*bag)}));
}

TEST(DynExchangeSocket, NodesSharingAnObjectArriveSharingOne) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    ScenePtr scene(C3DScene::Create());
    const std::vector<NodePtr> nodes = MakeNodes(true);
    // The sharing is confirmed on the sender's side first, so that a failure further down points
    // to the transfer and not to the preparation.
    ASSERT_EQ(nodes[0]->GetBaseObject()->GetInstanceCount(), 3);
    ASSERT_TRUE(connection.client.SendNodes(scene.get(), ListOf(nodes), nullptr, nullptr));
    const Delivery delivery = connection.recorder.At(0);
    ASSERT_EQ(delivery.nodes.size(), 3u);
    C3DBaseObject* const shared = delivery.nodes[0]->GetBaseObject();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(delivery.nodes[1]->GetBaseObject(), shared);
    EXPECT_EQ(delivery.nodes[2]->GetBaseObject(), shared);
    // Exactly three references: the nodes share one object, and loading has left no extra
    // reference that would keep it alive after them.
    EXPECT_EQ(shared->GetInstanceCount(), 3);
    EXPECT_TRUE(SameNode(*delivery.nodes[0], *nodes[0]));
}

TEST(DynExchangeSocket, RefusedDeliveriesAreDeleted) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    // Refusal is switched on before the first message goes out, since a delivery may be handled at
    // any moment after that.
    connection.recorder.accept = false;
    std::vector<NodePtr> nodes;
    for (const char* name : {"a", "b", "c"}) {
        nodes.emplace_back(new C3DSceneNode(new CCountedExchangeDummy));
        nodes.back()->SetName(name);
    }
    ScenePtr scene(C3DScene::Create());
    scene->AddNode(nullptr, new C3DSceneNode(new CCountedExchangeDummy), true);

    // The sender's own nodes and scene stay alive until the end of the test, so every object
    // destroyed after this point belongs to the receiving side.
    const int before = CCountedExchangeDummy::destroyed.load();
    ASSERT_TRUE(connection.client.SendNodes(nullptr, ListOf(nodes), nullptr, nullptr));
    ASSERT_TRUE(connection.client.SendNode(nodes[0].get(), false, nullptr));
    ASSERT_TRUE(connection.client.SendScene(scene.get(), false, nullptr));
    // Waiting for the third delivery is not enough for the count below: the socket can delete an
    // object only after the receiver has returned its refusal, so the count is waited for
    // separately.
    EXPECT_EQ(connection.recorder.At(2).type, uint32_t(kDynMessageScene));
    // Three objects of the list, one of the node, one of the scene.
    EXPECT_TRUE(waitUntil([&] { return CCountedExchangeDummy::destroyed.load() - before == 5; }))
        << CCountedExchangeDummy::destroyed.load() - before;
    EXPECT_EQ(connection.recorder.At(0).nodes.size(), 3u);
}

// ---- what a peer may send ----

// The decoder's answer to one frame, called directly.
bool Decode(CDynExchangeSocket& decoder, const Bytes& bytes) {
    CXSocket::DataHeader header;
    // The header is copied out because a byte buffer gives no guarantee of its alignment. The
    // caller has to pass at least a whole header.
    std::memcpy(&header, bytes.data(), sizeof header);
    // A frame that ends with its header is passed on with a null payload, not with a pointer past
    // the end.
    const uint8_t* payload = bytes.size() > sizeof header ? bytes.data() + sizeof header : nullptr;
    CXSocket::DataBlockArray blocks;
    CXSocket::GetDataBlocks(header, payload, blocks);
    CXSocket from;
    return decoder.ReceiveData(from, header.messageID, payload, header.payloadSize, blocks);
}

struct BadFrame {
    const char* what;
    Bytes bytes;
    // True means that the message was read as one of its type, not that something was delivered.
    // Scenes, nodes and lists with broken contents answer true and are dropped, while a misshapen
    // coded message or an unknown type answers false.
    bool decoded;  // ReceiveData's answer
};

std::vector<BadFrame> BadFrames() {
    const ScenePtr scene(MakeRoundTripScene());
    const Bytes sceneArchive = SceneArchive(*scene);
    const NodePtr cube(MakeCubeNode("cube"));
    const Bytes nodeRecord = NodeRecord(*cube);
    // A count of 3 and three whole records; cutting five bytes off the end leaves two complete
    // nodes that have been read when the third fails, and these must not be delivered either.
    Bytes list{3, 0, 0, 0};
    for (int i = 0; i < 3; ++i)
        list = list + nodeRecord;
    const Bytes code{1, 0, 0, 0};

    // A node record whose object position holds the node's own class.
    C3DSceneNode empty;
    Bytes nodeAtObject = NodeRecord(empty);
    // The object position is at the end of an empty node's record, so cutting the last four bytes
    // removes it and the lines below write another one in its place.
    nodeAtObject.resize(nodeAtObject.size() - 4);
    nodeAtObject = nodeAtObject + StoreBytes([](CXArchive& archive) {
                       archive << uint32_t(1) << uint32_t(0);
                       archive.WriteClass(C3DSceneNode::GetThisRuntimeClassDescriptor());
                   });
    // A scene whose tree holds a group where a node belongs: the empty
    // scene's tree (23 bytes) replaced.
    C3DScene emptyScene;
    Bytes groupAtNode = SceneArchive(emptyScene);
    // The tree is the last thing in a scene's archive. The length cut off is that of an empty
    // tree, so it has to follow any change to how an empty scene is stored.
    groupAtNode.resize(groupAtNode.size() - 23);
    groupAtNode = groupAtNode + Bytes{0xFF, 0xFF, 2, 0, 5, 0, 'C', 'T', 'r', 'e', 'e', 4, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0} +
                  StoreBytes([](CXArchive& archive) { archive.WriteClass(C3DGroup::GetThisRuntimeClassDescriptor()); });

    // The two huge counts are the largest unsigned and the largest signed 32-bit value, so that a
    // reader using either type is tested. The count of 4 with one record looks harmless and shows
    // up when the second record is missing.
    return {
        {"type 1, block 0 of 3 bytes", frame(1, {Bytes{1, 2, 3}}), false},
        {"type 1 without blocks", frame(1, {}), false},
        {"type 1 with 4 blocks", frame(1, {code, Bytes(), code, code}), false},
        {"scene archive cut short", frame(2, {Bytes(sceneArchive.begin(), sceneArchive.begin() + sceneArchive.size() / 2)}),
         true},
        {"node record cut short", frame(3, {Bytes(nodeRecord.begin(), nodeRecord.end() - 5)}), true},
        {"node list cut in its last node", frame(4, {Bytes(list.begin(), list.end() - 5)}), true},
        {"node list counting 0xFFFFFFFF", frame(4, {Bytes{0xFF, 0xFF, 0xFF, 0xFF} + nodeRecord}), true},
        {"node list counting 0x7FFFFFFF", frame(4, {Bytes{0xFF, 0xFF, 0xFF, 0x7F} + nodeRecord}), true},
        {"node list counting more nodes than it holds", frame(4, {Bytes{4, 0, 0, 0} + nodeRecord}), true},
        {"node class at an object position", frame(3, {nodeAtObject}), true},
        {"group class at a node position", frame(2, {groupAtNode}), true},
        {"type 2, 3 and 4 without blocks", frame(2, {}) + frame(3, {}) + frame(4, {}), true},
        {"type 99", frame(99, {code}), false},
    };
}

TEST(DynExchangeSocket, MalformedMessagesAreDropped) {
    // This recorder does not listen. The frames are given to its decoder on the test's own thread,
    // so each answer can be checked at once without waiting.
    Recorder decoder;
    // The frames are built before the watch exists, so the memory for the test scene is kept apart
    // from that of the decoder.
    const std::vector<BadFrame> frames = BadFrames();
    // Nothing is sized from a count before the bytes are there to back it.
    AllocationWatch watch;
    for (const BadFrame& bad : frames) {
        SCOPED_TRACE(bad.what);
        // The three messages of one row go one by one.
        Bytes rest = bad.bytes;
        while (!rest.empty()) {
            CXSocket::DataHeader header;
            std::memcpy(&header, rest.data(), sizeof header);
            // The header states its payload's size, so header plus payload is one frame; the next
            // round starts at the byte after it, until nothing is left.
            const size_t length = sizeof header + header.payloadSize;
            EXPECT_EQ(Decode(decoder, Bytes(rest.begin(), rest.begin() + length)), bad.decoded);
            rest.erase(rest.begin(), rest.begin() + length);
        }
        EXPECT_EQ(decoder.Count(), 0u);
    }
    // A count of 0 calls no receiver and is a message read.
    EXPECT_TRUE(Decode(decoder, frame(4, {Bytes{0, 0, 0, 0}})));
    EXPECT_EQ(decoder.Count(), 0u);
    // The limit is 1 MiB. A list sized from the count 0x7FFFFFFF would need about 16 GiB for its
    // 8-byte pointers alone, so trusting a count even once would show here.
    EXPECT_LT(AllocationWatch::largest, uint64_t(1) << 20);
}

TEST(DynExchangeSocket, MalformedFramesFromAPeerLeaveTheServerServing) {
    Connection connection;
    ASSERT_TRUE(connection.listening);
    std::vector<BadFrame> frames = BadFrames();
    // This frame is well formed but calls no receiver, so it fits the loop: like the others, it
    // must add nothing to the deliveries.
    frames.push_back({"node list counting 0", frame(4, {Bytes{0, 0, 0, 0}}), true});
    const int peer = rawConnect(connection.recorder.port);
    ASSERT_GE(peer, 0);
    // The number of deliveries expected so far. Each round adds two, one from the raw peer and one
    // from the client.
    size_t delivered = 0;
    for (const BadFrame& bad : frames) {
        SCOPED_TRACE(bad.what);
        rawWrite(peer, bad.bytes);
        // The next valid message, from the same peer and from another client.
        rawWrite(peer, frame(1, {Bytes{0x11, 0, 0, 0}}));
        // The client sends its message after this one has arrived, which fixes the order of the
        // two although they come over different connections.
        Delivery next = connection.recorder.At(delivered++);
        EXPECT_EQ(next.type, uint32_t(kDynMessageData));
        EXPECT_EQ(next.code, 0x11u);
        ASSERT_TRUE(connection.client.SendMessageData(0x22, nullptr, 0, nullptr));
        next = connection.recorder.At(delivered++);
        EXPECT_EQ(next.code, 0x22u);
        // Checked after both valid messages are in: by then the bad frame, sent before them, has
        // been handled, and a delivery made from it would raise the count.
        EXPECT_EQ(connection.recorder.Count(), delivered);
    }
    // The raw peer and the regular client are both still listed, so none of the bad frames made
    // the server drop the connection it came from.
    EXPECT_EQ(connection.Clients(), 2u);
    close(peer);
}

}  // namespace
}  // namespace kelvane
