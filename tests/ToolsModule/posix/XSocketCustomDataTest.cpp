/*
 * Sends bags of keyed values between connected sockets and checks what arrives and what stays
 * behind in the stream. One test goes through a listening server whose handler answers on the
 * requesting connection; the others use a local socket pair with both ends held by the test
 * thread. With the pair, a message is already queued when the read or poll starts, so those tests
 * need no second thread and no waiting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/posix/XSocket.h"

namespace kelvane {

namespace {

constexpr uint32_t kValueID = 0x56414C55;  // 'VALU'

// Answers a bag request on the same connection with a bag holding twice the
// request's value, under the request's id + 1.
class DoublingServer : public CXSocket {
public:
    bool ReceiveData(CXSocket& client, uint32_t id, const void*, uint64_t,
                     const DataBlockArray& blocks) override {
        CCustomData request;
        int value = 0;
        // The size test comes first, because blocks[0] may be touched only when the message has a
        // block.
        if (blocks.GetSize() == 0 || !request.SerializeFromData(blocks[0].data, blocks[0].size) ||
            !request.GetInt(kValueID, value, 0))
            return false;
        CCustomData answer;
        answer.SetInt(kValueID, value * 2);
        return client.SendCustomData(id + 1, answer);
    }
};

CCustomData bagWith(int value) {
    CCustomData bag;
    bag.SetInt(kValueID, value);
    return bag;
}

// Two connected sockets over a local socket pair, each owning its end.
struct SocketPair {
    SocketPair() {
        int ends[2] = {-1, -1};
        socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
        sender.Attach(ends[0], true, true);
        receiver.Attach(ends[1], true, true);
    }
    CXSocket sender, receiver;
};

}  // namespace

TEST(XSocketCustomData, BagRequestIsAnsweredOnTheSameConnection) {
    DoublingServer server;
    // Port 0 lets the system pick a free port, so the real one is read back below before the
    // client can connect.
    ASSERT_TRUE(server.CreateServer(0, 4, true));
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(server.GetHandle(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(ntohs(address.sin_port), false, "localhost"));
    // Two rounds share one connection: 21 comes back as 42 and -4 as -8, both under id 11.
    for (int value : {21, -4}) {
        ASSERT_TRUE(client.SendCustomData(10, bagWith(value)));
        uint32_t id = 0;
        CCustomData answer;
        ASSERT_TRUE(client.ReadCustomData(id, answer, CXSocket::kReadWhenAvailable));
        EXPECT_EQ(id, 11u);
        int doubled = 0;
        EXPECT_TRUE(answer.GetInt(kValueID, doubled, 0));
        EXPECT_EQ(doubled, value * 2);
    }
    server.StopListening(true);
}

TEST(XSocketCustomData, ReadCustomDataLoadsTheBagFromTheFirstBlockOnly) {
    SocketPair pair;
    unsigned long long size = 0;
    void* data = bagWith(5).SerializeToData(size);
    ASSERT_NE(data, nullptr);
    // The null pointer ends the list of block and size pairs; the second block is seven bytes
    // without a terminator.
    ASSERT_TRUE(pair.sender.SendDatas(3, data, size, "garbage", 7, nullptr));
    CCustomData::Free(data);
    uint32_t id = 0;
    CCustomData bag;
    ASSERT_TRUE(pair.receiver.ReadCustomData(id, bag, CXSocket::kReadAtOnce));
    EXPECT_EQ(id, 3u);
    int value = 0;
    EXPECT_TRUE(bag.GetInt(kValueID, value, 0));
    EXPECT_EQ(value, 5);
}

TEST(XSocketCustomData, MessagesWithoutABagAreNotRead) {
    struct Row {
        const char* name;
        const void* block;  // null: a message without blocks
        uint64_t size;
    } rows[] = {
        {"no block", nullptr, 0},
        {"garbage block", "garbage", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketPair pair;
        // In the first row the null block pointer itself ends the list, so the size after it is
        // not used.
        ASSERT_TRUE(pair.sender.SendDatas(4, row.block, row.size, nullptr));
        uint32_t id = 0;
        CCustomData bag = bagWith(1);
        EXPECT_FALSE(pair.receiver.ReadCustomData(id, bag, CXSocket::kReadAtOnce));
        // The id is filled in from the header even though the read fails.
        EXPECT_EQ(id, 4u);
        EXPECT_EQ(pair.receiver.HasDataAvailable(false), kSocketNoData) << "the message was consumed";
    }
}

TEST(XSocketCustomData, EmptyBagIsNotSent) {
    SocketPair pair;
    EXPECT_FALSE(pair.sender.SendCustomData(1, CCustomData()));
    // Not even a header went out, so the receiver's stream stays in step.
    EXPECT_EQ(pair.receiver.HasDataAvailable(false), kSocketNoData);
}

}  // namespace kelvane
