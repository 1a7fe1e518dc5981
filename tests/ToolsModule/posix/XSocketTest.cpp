/*
 * Checks message framing, connection handling and a threaded server over real sockets, with one
 * side often played by a bare descriptor so that exact bytes can be sent or inspected. A message
 * is a 16-byte header holding payload size, id and block count, followed by blocks that each carry
 * an eight-byte length. Tests that involve the server share a recorder filled by the listener
 * thread, and poll its counts instead of assuming when a connection or message was taken. Tests of
 * failing reads and sends also check whether the connection is still usable afterwards, since a
 * half-transferred message would shift everything after it.
 */
#include "ToolsModule/posix/XSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "AllocationWatch.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "LiveBlockCount.h"
#include "RawSocketPeer.h"
#include "WaitUntil.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {

namespace {

using namespace socket_testing;

// What a server received, for the test thread to read back.
struct Received {
    uint32_t id;
    std::vector<Bytes> blocks;
};

// A server on a free loopback port that records every dispatched message and,
// for ids below 100, answers on the same connection with id + 100 and the
// blocks in reverse order.
class RecordingServer {
public:
    explicit RecordingServer(unsigned int maxClients = 4,
                             unsigned int stalledPeerMs = kDefaultStalledPeerTimeoutMs) {
        // The timeout, callback and callback data are set before CreateServer, because the
        // listener may take a connection and dispatch a message as soon as it runs.
        server.SetStalledPeerTimeout(stalledPeerMs);
        server.SetReceiveDataCallback(&RecordingServer::receive);
        server.SetCallbackData(this);
        created = server.CreateServer(0, maxClients, true);
        port = localPort(server.GetHandle());
    }
    // The stop belongs in the destructor body, which runs before any member is destroyed. The lock
    // and the list of messages are declared after the server and so are destroyed before it, while
    // the listener's callback uses both.
    ~RecordingServer() { server.StopListening(true); }

    // A client's connect can complete before the listener has accepted it, so tests poll this
    // count to learn when the server really holds or has dropped a connection.
    unsigned int clients() const {
        unsigned int count = 0;
        server.GetClients(count);
        return count;
    }
    // Returns a copy made under the lock, so a test can examine it while the listener goes on
    // appending.
    std::vector<Received> messages() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }
    size_t messageCount() { return messages().size(); }

    CXSocket server;
    bool created = false;
    uint16_t port = 0;
    // The handler reads this without taking the lock, so a test changes it only between requests.
    Bytes bigAnswer;  // when set, every answer carries it as its only block
    // A message of this id keeps the listener in its handler until released.
    static constexpr uint32_t kHoldingID = 150;
    // The handler sets the first flag to show that the listener is inside it, and the test sets
    // the second to let it go on. Both are atomic because they pass between threads.
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};

private:
    static bool receive(CXSocket& client, uint32_t id, const void* payload, uint64_t payloadSize,
                        const CXSocket::DataBlockArray& blocks, void* data) {
        RecordingServer* self = static_cast<RecordingServer*>(data);
        // The blocks are copied into the record, since their data pointers lead into a payload
        // that belongs to the socket code and not to the recorder.
        Received message{id, {}};
        for (int i = 0; i < blocks.GetSize(); ++i)
            message.blocks.emplace_back(blocks[i].data, blocks[i].data + blocks[i].size);
        {
            // The guard covers the append alone. Tests call messageCount() while the handler is
            // held below or stuck in a send, and would block if the lock were still taken. The
            // append also precedes the answer, so a client that has its answer finds its request
            // recorded.
            std::lock_guard<std::mutex> guard(self->lock);
            self->received.push_back(message);
        }
        if (id == kHoldingID) {
            self->holding = true;
            while (!self->released)
                xThreadSleepCurrentThread(1);
        }
        if (id >= 100)
            return true;
        if (!self->bigAnswer.empty())
            return client.SendDatas(id + 100, self->bigAnswer.data(), self->bigAnswer.size(), nullptr);
        if (message.blocks.size() == 2)
            return client.SendDatas(id + 100, message.blocks[1].data(), message.blocks[1].size(),
                                    message.blocks[0].data(), message.blocks[0].size(), nullptr);
        // A request with any number of blocks other than two gets an empty message. For ids 0 to
        // 99 the answer's id is at least 100, so it cannot be mistaken for the all-zero probe.
        return client.SendDatas(id + 100, nullptr, 0);
    }

    std::mutex lock;
    std::vector<Received> received;
};

// A client connected to a raw peer accepted on a fresh loopback listener.
struct RawPeerPair {
    RawPeerPair() {
        uint16_t port = 0;
        listener = rawListener(port);
        // The kernel completes the connection from the listener's queue, so the connect can
        // succeed before accept is called and one thread can do both steps.
        connected = client.CreateClient(port, false, "localhost");
        peer = accept(listener, nullptr, nullptr);
    }
    ~RawPeerPair() {
        close(peer);
        close(listener);
    }
    int listener = -1;
    int peer = -1;
    bool connected = false;
    CXSocket client;
};

// Reads one message within about 10 s; null with the socket's error otherwise.
void* readWithin(CXSocket& client, uint32_t& id, CXSocket::DataBlockArray& blocks) {
    uint64_t payloadSize = 0;
    // Only "no data yet" is tried again. An empty message also gives a null payload, but with
    // kSocketSuccess as the error, so it ends the loop like a failure does; callers that need to
    // tell the two apart look at GetLastError().
    for (int i = 0; i < 300; ++i) {
        void* payload = client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadIfAvailable);
        if (payload || client.GetLastError() != kSocketNoData)
            return payload;
    }
    return nullptr;
}

// Copies the block out of the payload it points into, so this must be called before the payload is
// freed.
Bytes blockBytes(const CXSocket::DataBlockArray& blocks, int index) {
    return Bytes(blocks[index].data, blocks[index].data + blocks[index].size);
}

// Sends a request with two blocks and checks the server's answer.
void expectAnswered(CXSocket& client, uint32_t id, const char* first, const char* second) {
    // A failing ASSERT leaves only this helper, and the calling test goes on. With id 1 and blocks
    // "ab" and "cde", the expected answer has id 101 and the blocks "cde" and "ab".
    ASSERT_TRUE(client.SendDatas(id, first, std::strlen(first), second, std::strlen(second), nullptr));
    uint32_t answerID = 0;
    CXSocket::DataBlockArray blocks;
    void* payload = readWithin(client, answerID, blocks);
    ASSERT_NE(payload, nullptr) << "error " << client.GetLastError();
    EXPECT_EQ(answerID, id + 100);
    ASSERT_EQ(blocks.GetSize(), 2);
    EXPECT_EQ(blockBytes(blocks, 0), text(second));
    EXPECT_EQ(blockBytes(blocks, 1), text(first));
    CXSocket::Free(payload);
}

}  // namespace

TEST(XSocket, SendDatasWritesHeaderAndBlocksExactly) {
    const uint8_t five[5] = {1, 2, 3, 4, 5};
    const uint8_t three[3] = {7, 8, 9};
    // The payload size counts the eight-byte length in front of each block: 8 + 5 = 13 in the
    // first row and 8 + 3 + 8 + 0 = 19 in the second. An empty block thus still takes eight bytes
    // on the wire. The probe has id 0 and no blocks, which leaves a header of 16 zero bytes.
    struct Row {
        const char* name;
        std::function<bool(CXSocket&)> send;
        Bytes expected;
    } rows[] = {
        {"one block of 5 bytes", [&](CXSocket& s) { return s.SendDatas(7, five, 5, nullptr); },
         header(13, 7, 1) + blockOf(Bytes(five, five + 5))},
        {"blocks of 3 and 0 bytes",
         [&](CXSocket& s) { return s.SendDatas(9, three, 3, five, 0, nullptr); },
         header(19, 9, 2) + blockOf(Bytes(three, three + 3)) + blockOf(Bytes())},
        {"probe", [&](CXSocket& s) { return s.SendDatas(0, nullptr, 0); }, Bytes(16, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t port = 0;
        const int listener = rawListener(port);
        ASSERT_GE(listener, 0);
        CXSocket client;
        ASSERT_TRUE(client.CreateClient(port, false, "127.0.0.1"));
        const int peer = accept(listener, nullptr, nullptr);
        ASSERT_TRUE(row.send(client));
        EXPECT_EQ(client.GetLastError(), kSocketSuccess);
        // The close comes before the peer reads, so that the peer finds the end of the stream
        // right after the frame and any extra byte would show in the comparison.
        client.CloseSocket();
        EXPECT_EQ(rawReadAll(peer), row.expected);
        close(peer);
        close(listener);
    }
}

TEST(XSocket, ReadDatasLocatesBlocksOfAFrameSentInPieces) {
    uint16_t port = 0;
    const int listener = rawListener(port);
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(port, false, "localhost"));
    const int peer = accept(listener, nullptr, nullptr);
    // The payload is 30 bytes. Block data starts at offsets 8, 20 and 28, with the empty middle
    // block taking up only its length at offsets 12 to 19.
    const Bytes frame = header(8 + 4 + 8 + 0 + 8 + 2, 42, 3) + blockOf(text("abcd")) + blockOf(Bytes()) +
                        blockOf(text("xy"));
    // Byte by byte: the reader must not depend on how the stream is split.
    std::thread writer([&] {
        for (uint8_t byte : frame) {
            rawWrite(peer, Bytes{byte});
            std::this_thread::yield();
        }
    });
    uint32_t id = 0;
    uint64_t payloadSize = 0;
    CXSocket::DataBlockArray blocks;
    void* payload = client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
    // The join stands before the first ASSERT, because returning early with a joinable std::thread
    // would terminate the whole program.
    writer.join();
    ASSERT_NE(payload, nullptr) << "error " << client.GetLastError();
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(payloadSize, frame.size() - 16);
    ASSERT_EQ(blocks.GetSize(), 3);
    EXPECT_EQ(blockBytes(blocks, 0), text("abcd"));
    EXPECT_EQ(blocks[1].size, 0u);
    EXPECT_EQ(blockBytes(blocks, 2), text("xy"));
    EXPECT_EQ(blocks[0].data, static_cast<uint8_t*>(payload) + 8) << "blocks are located in place";
    // The payload is the caller's to free, and the block entries point into it, so they are dead
    // after this call.
    CXSocket::Free(payload);
    close(peer);
    close(listener);
}

// A read whose list of blocks was refused its memory lost the payload it
// had read (the whole message, up to the payload limit), and so did a bag
// read whose bag was refused its lock. Each refusal now keeps nothing.
TEST(XSocket, ReadRefusedItsMemoryKeepsNothing) {
    Bytes bagBytes;
    {
        // The bag is built and destroyed in a scope of its own, ahead of the counted runs, so that
        // only the reading side meets refused memory.
        CCustomData bag;
        bag.SetUInt(xFourCC("SIZE"), 7);
        unsigned long long size = 0;
        void* const data = bag.SerializeToData(size);
        ASSERT_NE(data, nullptr);
        bagBytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        CCustomData::Free(data);
    }
    // Both reads drop whatever they obtained before returning: the first frees the payload and
    // lets its block list go, the second destroys its bag. A block still live after the run was
    // therefore kept by the read itself.
    const struct {
        const char* what;
        Bytes frame;
        std::function<bool(CXSocket&)> read;
    } rows[] = {
        {"blocks", frame(42, {text("abcd"), text("xy")}),
         [](CXSocket& client) {
             uint32_t id = 0;
             uint64_t payloadSize = 0;
             CXSocket::DataBlockArray blocks;
             void* const payload = client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
             CXSocket::Free(payload);
             return payload && blocks.GetSize() == 2;
         }},
        {"bag", frame(43, {bagBytes}),
         [](CXSocket& client) {
             uint32_t id = 0;
             CCustomData bag;
             return client.ReadCustomData(id, bag, CXSocket::kReadAtOnce) && bag.HasData(xFourCC("SIZE"));
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        RefuseEachBlock([&](uint64_t refused) {
            // Every refusal gets a new connection, since a failed read may have closed the
            // previous one.
            RawPeerPair pair;
            ASSERT_TRUE(pair.connected);
            rawWrite(pair.peer, row.frame);
            // Called ahead of the counted run, so that nothing it allocates is counted or refused
            // there.
            MakeThreadExceptionRegistry();
            bool read = false;
            const RefusalRun run = CountedMemoryRefusal::Run(refused, [&] { read = row.read(pair.client); });
            EXPECT_EQ(CountedMemoryRefusal::live, 0);
            // Fewer blocks than the refused number means that the refusal was never reached.
            // Nothing went wrong in that run, so the read has to succeed.
            if (run.blocks < refused) {
                EXPECT_TRUE(read);
            }
        });
    }
}

TEST(XSocket, MalformedFramesFailTheReadWithTheirErrorCode) {
    // The rows differ in where the byte count breaks. "abc" with its length takes 11 bytes, so a
    // length of 4 overruns a payload of 11, and a payload of 12 leaves one byte over. Eight
    // payload bytes hold a single length, so a count of two cannot fit. The wrapping length is
    // 2^64 - 4: added to the eight bytes before it, it overflows to 4, which a plain sum would
    // accept as lying within the payload of 16.
    struct Row {
        const char* name;
        Bytes sent;  // then the peer closes
        uint32_t error;
    } rows[] = {
        {"peer closed before a message", Bytes(), kSocketPeerClosed},
        {"header cut short", Bytes(10, 0), kSocketReceiveFailed},
        {"payload cut short", header(20, 1, 1) + blockOf(text("abc")), kSocketPeerClosed},
        {"block longer than the payload", header(11, 1, 1) + lengthField(4) + text("abc"),
         kSocketReceiveFailed},
        {"blocks shorter than the payload", header(12, 1, 1) + blockOf(text("abc")) + text("z"),
         kSocketReceiveFailed},
        {"payload without blocks", header(8, 1, 0) + Bytes(8, 0), kSocketReceiveFailed},
        {"more blocks than the payload can hold", header(8, 1, 2) + Bytes(8, 0), kSocketReceiveFailed},
        {"blocks without a payload", header(0, 1, 1), kSocketReceiveFailed},
        {"payload beyond the cap", header(kMaxMessagePayload + 1, 1, 1), kSocketReceiveFailed},
        {"block length that wraps around", header(16, 1, 1) + lengthField(~uint64_t(0) - 3) + Bytes(8, 0),
         kSocketReceiveFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint16_t port = 0;
        const int listener = rawListener(port);
        CXSocket client;
        ASSERT_TRUE(client.CreateClient(port, false, ""));
        const int peer = accept(listener, nullptr, nullptr);
        rawWrite(peer, row.sent);
        // Ending only the sending side lets the client run into the end of the stream after the
        // row's bytes. Without it, the reads that want more bytes would wait.
        shutdown(peer, SHUT_WR);
        uint32_t id = 99;
        uint64_t payloadSize = 99;
        CXSocket::DataBlockArray blocks;
        EXPECT_EQ(client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce), nullptr);
        EXPECT_EQ(client.GetLastError(), row.error);
        // No entry may survive a failed read, as it would point into a payload the caller never
        // received.
        EXPECT_EQ(blocks.GetSize(), 0);
        close(peer);
        close(listener);
    }
}

// A read that failed after taking the header (its payload refused memory,
// its header beyond bounds, a cancel) or part of it left the rest of the
// message in the stream: the next read took payload bytes for a header and
// here parsed message 66, which the peer never sent, out of message 7's
// blocks. A payload refused its memory is now read to its end and dropped;
// any other read stopped inside a message closes the connection, as a frame
// cut part-way on the sending side does. A malformed payload read to its
// end leaves the stream in step and the connection open.
TEST(XSocket, ReadStoppedInsideAMessageLeavesNoHalfReadStream) {
    // Message 7's payload holds, from its start, the header of a message 66
    // with one empty block, then that block.
    const Bytes forgedHead{66, 0, 0, 0, 1, 0, 0, 0};
    // The payload is 24 bytes. Taken as a header, its first 16 give the block length 8 as payload
    // size, then id 66 and a count of one; the last eight are a zero length. A reader out of step
    // would thus find a well-formed message here and report no error.
    const Bytes payload = blockOf(forgedHead) + blockOf(Bytes());
    const Bytes message = header(payload.size(), 7, 2) + payload;
    const Bytes next = frame(8, {text("next")});
    // A refusedBlock of 0 refuses nothing, 1 refuses the first allocation of the read and 2 the
    // second, which the growth row reaches because its block is half as large again as the first
    // buffer. In the row with nine blocks, the lengths alone would need 72 bytes, while the
    // payload has 24.
    struct Row {
        const char* what;
        Bytes before;  // sent before the failing read
        Bytes after;   // sent after it
        uint64_t refusedBlock;
        bool cancel;
        uint32_t error;
        bool closed;
    } rows[] = {
        {"payload refused its memory", message, Bytes(), 1, false, kSocketReceiveFailed, false},
        {"payload refused its growth", frame(7, {Bytes(3 * kFirstPayloadBlock / 2, 0x5A)}), Bytes(), 2, false,
         kSocketReceiveFailed, false},
        {"header beyond its bounds", header(payload.size(), 7, 9) + payload, Bytes(), 0, false,
         kSocketReceiveFailed, true},
        {"cancelled before the payload", message, Bytes(), 0, true, kSocketCancelled, true},
        {"cancelled inside the header", Bytes(message.begin(), message.begin() + 10),
         Bytes(message.begin() + 10, message.end()), 0, true, kSocketCancelled, true},
        {"blocks not filling the payload", header(12, 7, 1) + blockOf(text("abc")) + text("z"), Bytes(), 0,
         false, kSocketReceiveFailed, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawPeerPair pair;
        ASSERT_TRUE(pair.connected);
        rawWrite(pair.peer, row.before);
        if (row.cancel)
            pair.client.SetUserCancelCallback([](void*) { return true; });
        uint32_t id = 0;
        uint64_t payloadSize = 0;
        CXSocket::DataBlockArray blocks;
        void* read = nullptr;
        const RefusalRun run = CountedMemoryRefusal::Run(row.refusedBlock, [&] {
            read = pair.client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
        });
        ASSERT_FALSE(run.threw);
        // Makes sure the allocation to be refused was really attempted; otherwise the row would
        // pass without testing its case.
        ASSERT_GE(run.blocks, row.refusedBlock);
        EXPECT_EQ(read, nullptr);
        EXPECT_EQ(pair.client.GetLastError(), row.error);
        EXPECT_EQ(pair.client.GetHandle() < 0, row.closed);
        // The cancel applies to the first read only. Left in place, it would end the second one as
        // well and hide whether the stream is in step.
        pair.client.SetUserCancelCallback(nullptr);
        // The peer may already see the end: what it sends now may not go.
        const Bytes rest = row.after + next;
        // MSG_NOSIGNAL matters in the rows where the client has closed: writing to a closed
        // connection would otherwise raise SIGPIPE and end the test program. The result is ignored
        // for the same rows.
        send(pair.peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        // This second read decides the case: on a connection left open it must find message 8 at
        // exactly the right place, and on a closed one it must fail rather than deliver anything.
        read = pair.client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
        if (row.closed) {
            EXPECT_EQ(read, nullptr) << "read message " << id << " of " << payloadSize << " bytes";
            EXPECT_EQ(pair.client.GetLastError(), kSocketReceiveFailed);
            EXPECT_TRUE(rawSeesClose(pair.peer));
        } else {
            ASSERT_NE(read, nullptr) << "error " << pair.client.GetLastError();
            EXPECT_EQ(id, 8u);
            ASSERT_EQ(blocks.GetSize(), 1);
            EXPECT_EQ(blockBytes(blocks, 0), text("next"));
        }
        CXSocket::Free(read);
    }
}

// A client connected to a raw peer on the loopback interface.
struct RawPeerLink {
    // The port has to be declared before the listener, because members are initialized in order of
    // declaration and rawListener() writes the port it chose into this one.
    uint16_t port = 0;
    int listener = rawListener(port);
    CXSocket client;
    int peer = -1;
    RawPeerLink() {
        // The accept depends on a successful connect, since without a connection in the queue it
        // would block. A peer of -1 tells the test that the link failed.
        if (client.CreateClient(port, false, ""))
            peer = accept(listener, nullptr, nullptr);
    }
    ~RawPeerLink() {
        close(peer);
        close(listener);
    }
};

TEST(XSocket, PayloadBufferGrowsWithTheBytesThatArrive) {
    // A header announcing the largest payload, then a few bytes and the end:
    // the buffer never nears the announced size.
    {
        RawPeerLink link;
        ASSERT_GE(link.peer, 0);
        // Of the announced payload only 108 bytes arrive: the length field and 100 bytes of data.
        rawWrite(link.peer, header(kMaxMessagePayload, 1, 1) + lengthField(kMaxMessagePayload - 8) + Bytes(100, 7));
        shutdown(link.peer, SHUT_WR);
        uint32_t id = 0;
        uint64_t payloadSize = 0;
        CXSocket::DataBlockArray blocks;
        {
            // The watch lives just for the read, so that allocations made while connecting and
            // building the frame do not count.
            AllocationWatch watch;
            EXPECT_EQ(link.client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce), nullptr);
            EXPECT_LE(AllocationWatch::largest, kFirstPayloadBlock);
        }
        EXPECT_EQ(link.client.GetLastError(), kSocketPeerClosed);
    }
    // A payload across several doublings arrives whole.
    for (uint64_t blockSize : {kFirstPayloadBlock - 8, kFirstPayloadBlock, 5 * kFirstPayloadBlock + 3}) {
        // With its eight-byte length, the first size fills the initial buffer exactly, the second
        // passes it by eight bytes, and the third needs more than five times as much. This covers
        // no growth, the smallest need for growth, and repeated growth.
        RawPeerLink link;
        ASSERT_GE(link.peer, 0);
        Bytes content(blockSize);
        // The i / 251 term keeps the pattern from repeating every 256 bytes, so a piece copied to
        // a place 256 bytes off would not compare equal.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = uint8_t(i * 7 + i / 251);
        const Bytes frame = header(8 + blockSize, 5, 1) + blockOf(content);
        // A large frame may not fit into the socket buffers. Written from the reading thread, it
        // would block before the read that drains it could start.
        std::thread writer([&] { rawWrite(link.peer, frame); });
        uint32_t id = 0;
        uint64_t payloadSize = 0;
        CXSocket::DataBlockArray blocks;
        void* payload = link.client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
        writer.join();
        ASSERT_NE(payload, nullptr) << "error " << link.client.GetLastError();
        ASSERT_EQ(blocks.GetSize(), 1);
        EXPECT_EQ(blockBytes(blocks, 0), content) << blockSize;
        CXSocket::Free(payload);
    }
}

TEST(XSocket, MessageBeyondTheCapIsNotSent) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    CXSocket sender, receiver;
    sender.Attach(ends[0], true, true);
    receiver.Attach(ends[1], true, true);
    // The sizes are refused before any byte is read from the blocks.
    const char byte = 0;
    // A block of exactly the cap is already too large, because its eight-byte length counts
    // towards the payload.
    EXPECT_FALSE(sender.SendDatas(1, &byte, kMaxMessagePayload, nullptr));
    EXPECT_EQ(sender.GetLastError(), kSocketSendFailed);
    // Either half would fit by itself. Together with their two lengths they pass the cap, so the
    // limit is on the whole message and not on a single block.
    EXPECT_FALSE(sender.SendDatas(1, &byte, kMaxMessagePayload / 2, &byte, kMaxMessagePayload / 2, nullptr));
    EXPECT_EQ(receiver.HasDataAvailable(false), kSocketNoData) << "nothing left";
    // The socket stays usable.
    EXPECT_TRUE(sender.SendDatas(1, &byte, 1, nullptr));
    EXPECT_EQ(receiver.HasDataAvailable(false), kSocketSuccess);
}

TEST(XSocket, GetDataBlocksRejectsLengthsThatDoNotFillThePayload) {
    // Header values are payload size, id and block count. With a count of two over 11 bytes, the
    // first block uses them all and leaves no length for the second; "ab" uses 10 of 11 and leaves
    // one byte over. A block that was located before the mismatch showed is dropped again, so the
    // list ends up empty.
    struct Row {
        const char* name;
        CXSocket::DataHeader header;
        Bytes payload;
        uint32_t expected;
    } rows[] = {
        {"two blocks", {19, 1, 2}, blockOf(text("abc")) + blockOf(Bytes()), 2},
        {"exact fit", {11, 1, 1}, blockOf(text("abc")), 1},
        {"length past the end", {11, 1, 1}, lengthField(4) + text("abc"), 0},
        {"count too high", {11, 1, 2}, blockOf(text("abc")), 0},
        {"bytes left over", {11, 1, 1}, blockOf(text("ab")) + text("c"), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CXSocket::DataBlockArray blocks;
        EXPECT_EQ(CXSocket::GetDataBlocks(row.header, row.payload.data(), blocks), row.expected);
        EXPECT_EQ(uint32_t(blocks.GetSize()), row.expected);
    }
    CXSocket::DataBlockArray blocks;
    // A message without blocks also gives 0, with a null payload allowed. The result alone
    // therefore does not tell an empty message from a malformed one; the header's count does.
    EXPECT_EQ(CXSocket::GetDataBlocks({0, 1, 0}, nullptr, blocks), 0u);
}

TEST(XSocket, TwoMessagesReachTheServerAndTheProbeReachesNoHandler) {
    RecordingServer recorder;
    ASSERT_TRUE(recorder.created);
    EXPECT_EQ(recorder.server.GetStateFlags(), uint32_t(kSocketServer));
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(recorder.port, false, "127.0.0.1"));
    const char large[] = "first message";
    // Ids from 100 up are recorded without an answer, so nothing comes back that this client would
    // have to read.
    ASSERT_TRUE(client.SendDatas(200, large, sizeof large - 1, "", 0, nullptr));
    ASSERT_TRUE(client.SendDatas(0, nullptr, 0));
    ASSERT_TRUE(client.SendDatas(201, "z", 1, nullptr));
    ASSERT_TRUE(waitUntil([&] { return recorder.messageCount() >= 2; }));
    // The probe came between the two and would have been dispatched by now.
    const std::vector<Received> messages = recorder.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, 200u);
    ASSERT_EQ(messages[0].blocks.size(), 2u);
    EXPECT_EQ(messages[0].blocks[0], text("first message"));
    EXPECT_TRUE(messages[0].blocks[1].empty());
    EXPECT_EQ(messages[1].id, 201u);
    ASSERT_EQ(messages[1].blocks.size(), 1u);
    EXPECT_EQ(messages[1].blocks[0], text("z"));
}

TEST(XSocket, RequestIsAnsweredOnTheSameConnection) {
    RecordingServer recorder;
    ASSERT_TRUE(recorder.created);
    // Requests alternate between two open connections, so an answer sent to the wrong one would
    // leave its requester without a message or show up there under the wrong id.
    CXSocket first, second;
    ASSERT_TRUE(first.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(second.CreateClient(recorder.port, false, "localhost"));
    expectAnswered(first, 1, "ab", "cde");
    expectAnswered(second, 2, "second", "client");
    expectAnswered(first, 3, "again", "x");
}

TEST(XSocket, DisconnectedClientIsDroppedAndTheOthersAreServed) {
    RecordingServer recorder;
    ASSERT_TRUE(recorder.created);
    CXSocket leaving, staying;
    ASSERT_TRUE(leaving.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
    ASSERT_TRUE(staying.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 2; }));
    leaving.CloseSocket();
    EXPECT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
    expectAnswered(staying, 5, "still", "here");
}

TEST(XSocket, ClientBeyondCapacityIsRefused) {
    // A limit of 0 still leaves room for one client, as the second row shows.
    struct Row {
        unsigned int maxClients;
        unsigned int room;
    } rows[] = {{4, 4}, {0, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.maxClients);
        RecordingServer recorder(row.maxClients);
        ASSERT_TRUE(recorder.created);
        std::vector<std::unique_ptr<CXSocket>> clients;
        for (unsigned int i = 0; i < row.room; ++i) {
            clients.emplace_back(new CXSocket);
            ASSERT_TRUE(clients.back()->CreateClient(recorder.port, false, "localhost"));
            // Each client must be in the server's table before the next connects, so that the
            // table is certain to be full when the extra one arrives.
            ASSERT_TRUE(waitUntil([&] { return recorder.clients() == i + 1; }));
        }
        // The kernel completes the connection; the server then closes it.
        CXSocket refused;
        ASSERT_TRUE(refused.CreateClient(recorder.port, false, "localhost"));
        uint32_t id = 0;
        CXSocket::DataBlockArray blocks;
        // The refusal reaches the client as an ordinary end of stream, since its connect had
        // already succeeded.
        EXPECT_EQ(readWithin(refused, id, blocks), nullptr);
        EXPECT_EQ(refused.GetLastError(), kSocketPeerClosed);
        EXPECT_EQ(recorder.clients(), row.room);
        for (unsigned int i = 0; i < row.room; ++i)
            expectAnswered(*clients[i], i + 1, "served", "anyway");
    }
}

// Clients that left while the listener was busy still fill the table when
// it comes back; a newcomer waiting then is served once their ends are read.
TEST(XSocket, PeersThatLeftMakeRoomForAWaitingClient) {
    RecordingServer recorder(2);
    ASSERT_TRUE(recorder.created);
    CXSocket first, second;
    ASSERT_TRUE(first.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(second.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 2; }));
    // The holding id is above 99, so the handler will not try to answer this client, which is gone
    // by the time the handler returns.
    ASSERT_TRUE(first.SendDatas(RecordingServer::kHoldingID, "busy", 4, nullptr));
    ASSERT_TRUE(waitUntil([&] { return recorder.holding.load(); }));
    // With the listener still in its handler, neither close can be noticed, and both places in the
    // table of two stay taken.
    first.CloseSocket();
    second.CloseSocket();
    CXSocket newcomer;
    const bool connected = newcomer.CreateClient(recorder.port, false, "localhost");
    // Released before the connect is checked: a failing ASSERT would otherwise return with the
    // handler still looping, and the recorder's destructor would have to stop a listener that
    // cannot move.
    recorder.released = true;
    ASSERT_TRUE(connected);
    expectAnswered(newcomer, 4, "room", "made");
    EXPECT_EQ(recorder.clients(), 1u);
}

TEST(XSocket, PeerSendingABadFrameIsDroppedAndTheOthersAreServed) {
    struct Row {
        const char* name;
        Bytes sent;
    } rows[] = {
        {"oversized", header(kMaxMessagePayload + 1, 1, 1)},
        {"lengths not filling the payload", header(12, 1, 1) + blockOf(text("abc")) + text("z")},
        {"payload without blocks", header(8, 1, 0) + Bytes(8, 0)},
    };
    RecordingServer recorder;
    ASSERT_TRUE(recorder.created);
    CXSocket good;
    ASSERT_TRUE(good.CreateClient(recorder.port, false, "localhost"));
    ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int bad = rawConnect(recorder.port);
        // Waiting for two clients first gives the later wait for one its meaning. Without it, that
        // wait could be met before the server had even accepted the bad peer.
        ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 2; }));
        rawWrite(bad, row.sent);
        EXPECT_TRUE(rawSeesClose(bad));
        EXPECT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
        close(bad);
        expectAnswered(good, 7, "good", "peer");
    }
    // The three messages are the good client's requests, one for each row.
    EXPECT_EQ(recorder.messageCount(), 3u) << "no bad frame was dispatched";
}

TEST(XSocket, StalledPeerIsDroppedAndTheOthersAreServed) {
    RecordingServer recorder(4, 200);
    ASSERT_TRUE(recorder.created);
    CXSocket good;
    ASSERT_TRUE(good.CreateClient(recorder.port, false, "localhost"));

    // Stops in the middle of a header.
    const int midHeader = rawConnect(recorder.port);
    rawWrite(midHeader, Bytes(5, 0));
    // The good client is idle during this wait and still gets served afterwards, so the 200 ms
    // limit applies to a peer that stops inside a message and not to one that is merely quiet.
    EXPECT_TRUE(rawSeesClose(midHeader));
    close(midHeader);
    expectAnswered(good, 1, "after", "header stall");

    // Never reads a large answer to its request.
    recorder.bigAnswer.assign(32 << 20, 0x5A);
    // The 32 MiB answer is far more than socket buffers normally hold, so the server's send gets
    // stuck on a peer that never reads.
    const int deaf = rawConnect(recorder.port);
    rawWrite(deaf, header(9, 3, 1) + blockOf(text("a")));
    // The earlier request was the first message and this one is the second. It is recorded before
    // the answer is sent, so the count rises even though the send cannot finish.
    ASSERT_TRUE(waitUntil([&] { return recorder.messageCount() == 2; }));
    EXPECT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
    close(deaf);
    // The small answer is put in place only after the deaf peer was dropped, when the handler is
    // no longer sending from the old buffer.
    recorder.bigAnswer.assign(3, 0x5A);
    ASSERT_TRUE(good.SendDatas(2, "x", 1, nullptr));
    uint32_t id = 0;
    CXSocket::DataBlockArray blocks;
    void* payload = readWithin(good, id, blocks);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(id, 102u);
    CXSocket::Free(payload);
}

TEST(XSocket, StoppingTheListenerDoesNotWaitForAStalledPeer) {
    // No stall limit: only the stop request can free the listener.
    RecordingServer recorder(4, 0);
    ASSERT_TRUE(recorder.created);
    const int stalled = rawConnect(recorder.port);
    // The header promises 100 payload bytes and 20 follow, which leaves the listener waiting for
    // the other 80.
    rawWrite(stalled, header(100, 1, 1) + Bytes(20, 0));
    ASSERT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
    xThreadSleepCurrentThread(100);  // let the listener start on the message
    EXPECT_TRUE(recorder.server.StopListening(true));
    EXPECT_EQ(recorder.server.GetHandle(), -1);
    EXPECT_TRUE(rawSeesClose(stalled)) << "the listener closes its clients when it ends";
    close(stalled);
}

TEST(XSocket, DestroyingARunningServerStopsItsListener) {
    int client = -1;
    {
        CXSocket server;
        ASSERT_TRUE(server.CreateServer(0, 2, true));
        client = rawConnect(localPort(server.GetHandle()));
        ASSERT_GE(client, 0);
    }
    // No stop was requested here. Leaving the scope destroyed the server, and that alone has to
    // end the listener and close the client it had accepted.
    EXPECT_TRUE(rawSeesClose(client));
    close(client);
}

TEST(XSocket, PortInUseGivesTheBindError) {
    CXSocket first, second;
    // The first socket only has to occupy the port for the second one's bind to collide with.
    ASSERT_TRUE(first.CreateServer(0, 1, false));
    const uint16_t port = localPort(first.GetHandle());
    EXPECT_FALSE(second.CreateServer(port, 1, true));
    EXPECT_EQ(second.GetLastError(), kSocketBindFailed);
    EXPECT_EQ(second.GetHandle(), -1);
}

TEST(XSocket, ServerListensOnLoopbackUnlessToldOtherwise) {
    struct Row {
        bool allInterfaces;
        uint32_t address;
    } rows[] = {{false, INADDR_LOOPBACK}, {true, INADDR_ANY}};
    for (const Row& row : rows) {
        CXSocket server;
        // Must come before CreateServer, which binds the address; the choice is then read back
        // from the bound socket.
        server.SetListenOnAllInterfaces(row.allInterfaces);
        ASSERT_TRUE(server.CreateServer(0, 1, false));
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ASSERT_EQ(getsockname(server.GetHandle(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        // The bound address is in network byte order while the INADDR constants are in host order,
        // hence the conversion.
        EXPECT_EQ(ntohl(address.sin_addr.s_addr), row.address);
    }
}

TEST(XSocket, CreateClientReadsHostAndPortFromTheHostText) {
    RecordingServer recorder;
    ASSERT_TRUE(recorder.created);
    const std::string port = std::to_string(recorder.port);
    // A port in the host text wins over the argument: the first two rows pass 1 as argument and
    // still reach the recorder. Digits alone are a port on this machine, and an empty text is this
    // machine with the port from the argument. 70000 and 99999 are beyond the largest port, 65535,
    // and a service name such as "http" is not accepted as a port.
    struct Row {
        std::string host;
        uint16_t portArgument;
        uint32_t error;
        bool nonBlocking;
    } rows[] = {
        {"LocalHost:" + port, 1, kSocketSuccess, false},
        {port, 1, kSocketSuccess, false},
        {"", recorder.port, kSocketSuccess, false},
        {"LOCALHOST", recorder.port, kSocketSuccess, false},
        {"127.0.0.1", recorder.port, kSocketSuccess, false},
        {"localhost", recorder.port, kSocketSuccess, true},  // loopback connects at once
        {"localhost:70000", recorder.port, kSocketHostNotResolved, false},
        {"localhost:http", recorder.port, kSocketHostNotResolved, false},
        {"99999", recorder.port, kSocketHostNotResolved, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        CXSocket client;
        EXPECT_EQ(client.CreateClient(row.portArgument, row.nonBlocking, row.host.c_str()),
                  row.error == kSocketSuccess);
        EXPECT_EQ(client.GetLastError(), row.error);
        if (row.error == kSocketSuccess) {
            EXPECT_EQ(client.GetStateFlags(), uint32_t(kSocketClient));
            EXPECT_TRUE(waitUntil([&] { return recorder.clients() == 1; }));
            client.CloseSocket();
            // Waiting for the table to empty keeps the count of one in the next row from being met
            // by this row's client.
            EXPECT_TRUE(waitUntil([&] { return recorder.clients() == 0; }));
        } else {
            EXPECT_EQ(client.GetHandle(), -1);
        }
    }
}

TEST(XSocket, ConnectingToAClosedPortFails) {
    // A bound socket that does not listen keeps the port free of listeners.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port field was left at zero, so the system picks a free port, which stays reserved as
    // long as the holder is open.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const uint16_t port = localPort(holder);
    // The refused connection is reported by CreateClient itself in both modes, and no descriptor
    // is left behind.
    for (bool nonBlocking : {false, true}) {
        CXSocket client;
        EXPECT_FALSE(client.CreateClient(port, nonBlocking, "localhost"));
        EXPECT_EQ(client.GetLastError(), kSocketConnectFailed);
        EXPECT_EQ(client.GetHandle(), -1);
    }
    close(holder);
}

// A signal that lands while a blocking connect waits (a full backlog holds it
// until the peer's next retry) does not end the connection it started: the
// connect goes on and the client is connected once the server takes it.
TEST(XSocket, ConnectInterruptedByASignalStillConnects) {
    struct sigaction quiet = {};
    // An empty handler is needed: by default SIGUSR1 ends the process, and an ignored signal would
    // not interrupt the connect.
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no SA_RESTART: the connect sees EINTR
    struct sigaction before = {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &before), 0);

    // A listener that takes no connection until told: with a backlog of 0
    // the first connection fills its queue and the next connect has to wait.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    const uint16_t port = localPort(listener);
    const int queued = rawConnect(port);
    ASSERT_GE(queued, 0);

    // Taken before the helper thread starts, so that the signal goes to the thread that will sit
    // in the connect. A signal sent to the process as a whole could land in the helper instead.
    const pthread_t connecting = pthread_self();
    std::thread server([&] {
        // Gives the main thread time to get into the connect before the signal is sent.
        xThreadSleepCurrentThread(150);
        pthread_kill(connecting, SIGUSR1);
        xThreadSleepCurrentThread(100);
        // Both connections are taken; the interrupted one arrives with its next SYN.
        for (int taken = 0; taken < 2; ++taken) {
            pollfd entry{listener, POLLIN, 0};
            // The limit of 10 seconds for each connection makes the helper end, and the join below
            // return, even if the second connection never arrives.
            if (poll(&entry, 1, 10000) != 1)
                break;
            close(accept(listener, nullptr, nullptr));
        }
    });
    CXSocket client;
    const bool connected = client.CreateClient(port, false, "localhost");
    const uint32_t error = client.GetLastError();
    server.join();
    EXPECT_TRUE(connected) << "error " << error;
    EXPECT_GE(client.GetHandle(), 0);
    client.CloseSocket();
    close(queued);
    close(listener);
    // Signal actions belong to the whole process, so the previous one is put back for the tests
    // that run later.
    sigaction(SIGUSR1, &before, nullptr);
}

TEST(XSocket, CreateClientKeepsALiveConnectionAndReplacesABrokenOne) {
    RecordingServer first;
    ASSERT_TRUE(first.created);
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(first.port, false, "localhost"));
    const int handle = client.GetHandle();
    // On a socket that is already connected, CreateClient sends the empty probe. If it goes out,
    // the connection and its descriptor are kept; the server takes the probe without calling its
    // handler, which is why no message is counted.
    ASSERT_TRUE(client.CreateClient(first.port, false, "localhost"));
    EXPECT_EQ(client.GetHandle(), handle) << "the probe went through";
    EXPECT_EQ(first.messageCount(), 0u);
    // The first server has to let go of the port before the replacement can listen on the same
    // one.
    first.server.StopListening(true);

    // The first probe on a dead connection may still leave; a later one fails
    // and a new connection is made.
    CXSocket replacement;
    replacement.SetReceiveDataCallback([](CXSocket&, uint32_t, const void*, uint64_t,
                                          const CXSocket::DataBlockArray&, void*) { return true; });
    ASSERT_TRUE(replacement.CreateServer(first.port, 1, true));
    auto replacementClients = [&] {
        unsigned int count = 0;
        replacement.GetClients(count);
        return count;
    };
    bool replaced = false;
    // Each round calls CreateClient again, which probes anew, then watches the replacement for up
    // to 20 times 10 ms. All 20 rounds together wait about four seconds at most.
    for (int i = 0; i < 20 && !replaced; ++i) {
        ASSERT_TRUE(client.CreateClient(first.port, false, "localhost"));
        for (int wait = 0; wait < 20 && !replaced; ++wait) {
            replaced = replacementClients() == 1;
            xThreadSleepCurrentThread(10);
        }
    }
    EXPECT_TRUE(replaced);
    replacement.StopListening(true);
}

TEST(XSocket, BrokenConnectionGivesTheSendErrorNotASignal) {
    uint16_t port = 0;
    const int listener = rawListener(port);
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(port, false, "localhost"));
    close(accept(listener, nullptr, nullptr));
    const Bytes block(1 << 16, 1);
    bool sent = true;
    // The kernel may still accept data for a connection whose other end has closed, until the
    // reset comes back. The loop therefore sends repeatedly, with short pauses for the reset to
    // arrive. An unhandled SIGPIPE would end the program, so reaching the checks below is part of
    // the result.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = client.SendDatas(1, block.data(), block.size(), nullptr);
        if (sent)
            xThreadSleepCurrentThread(5);
    }
    EXPECT_FALSE(sent);
    EXPECT_EQ(client.GetLastError(), kSocketSendFailed);
    close(listener);
}

TEST(XSocket, UserCancelEndsALargeSendAfterTheCurrentPiece) {
    RawPeerPair pair;
    ASSERT_TRUE(pair.connected);
    CXSocket& client = pair.client;
    std::atomic<size_t> received{0};
    // The reader drains the connection in parallel, since 4 MiB may not fit into the socket
    // buffers and the send would block. Its limit of 64 MiB is far above the data, so only the end
    // of the stream stops it.
    std::thread reader([&] { received = rawReadAll(pair.peer, 64 << 20).size(); });
    std::atomic<int> asked{0};
    client.SetCallbackData(&asked);
    // The callback is asked after each piece and cancels at the third ask. At most three pieces
    // can have left, and a count still at three shows that nothing was asked or sent after the
    // cancel.
    client.SetUserCancelCallback([](void* data) { return ++*static_cast<std::atomic<int>*>(data) == 3; });
    const Bytes data(4 << 20, 2);
    EXPECT_FALSE(client.SendData(data.data(), data.size()));
    EXPECT_EQ(client.GetLastError(), kSocketCancelled);
    EXPECT_EQ(asked.load(), 3);
    // The close ends the stream for the reader; without it the join could wait for ever.
    client.CloseSocket();
    reader.join();
    EXPECT_GT(received.load(), 0u);
    EXPECT_LE(received.load(), 3 * kSendPieceSize);
}

// A cancelled message that left part of itself on the wire would make the
// peer read the next one as its rest: the connection goes with it. One whose
// last piece went out before the cancel is whole, and the connection stays.
TEST(XSocket, MessageCutByACancelClosesTheConnection) {
    // With a block of 5 bytes, the asks come after the header, the block's length and its data, so
    // the third falls after all 16 + 8 + 5 = 29 bytes. In the last row the fourth ask comes when
    // only the beginning of the 4 MiB block has been sent.
    struct Row {
        const char* what;
        size_t blockSize;
        int cancelAtAsk;  // the callback is asked once per piece sent
        bool whole;
    } rows[] = {
        {"cancel after the last piece", 5, 3, true},
        {"cancel after the header", 5, 1, false},
        {"cancel inside the block", 4 << 20, 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RawPeerPair pair;
        ASSERT_TRUE(pair.connected);
        CXSocket& client = pair.client;
        std::atomic<size_t> received{0};
        std::thread reader([&] { received = rawReadAll(pair.peer, 64 << 20).size(); });
        struct Ask {
            int count = 0;
            int cancelAt = 0;
        } ask{0, row.cancelAtAsk};
        client.SetCallbackData(&ask);
        client.SetUserCancelCallback([](void* data) {
            Ask& ask = *static_cast<Ask*>(data);
            return ++ask.count == ask.cancelAt;
        });
        const Bytes block(row.blockSize, 7);
        // The send reports a cancel even when the whole message got out. Whether the connection
        // can still be used is shown by the handle and not by the result.
        EXPECT_FALSE(client.SendDatas(9, block.data(), block.size(), nullptr));
        EXPECT_EQ(client.GetLastError(), kSocketCancelled);
        EXPECT_EQ(client.GetHandle() >= 0, row.whole);
        client.CloseSocket();
        reader.join();
        const size_t frame = 16 + 8 + row.blockSize;
        if (row.whole)
            EXPECT_EQ(received.load(), frame);
        else
            EXPECT_LT(received.load(), frame);
    }
}

TEST(XSocket, WaitingForDataOnAnIdleConnection) {
    CXSocket unconnected;
    // A socket without a connection fails the wait, which sets it apart from a connected one that
    // merely has no data.
    EXPECT_EQ(unconnected.HasDataAvailable(false), kSocketWaitFailed);
    EXPECT_FALSE(unconnected.SendData("x", 1));
    EXPECT_EQ(unconnected.GetLastError(), kSocketSendFailed);

    uint16_t port = 0;
    const int listener = rawListener(port);
    CXSocket client;
    ASSERT_TRUE(client.CreateClient(port, false, "localhost"));
    const int peer = accept(listener, nullptr, nullptr);
    EXPECT_EQ(client.HasDataAvailable(false), kSocketNoData);
    uint32_t id = 0;
    uint64_t payloadSize = 0;
    CXSocket::DataBlockArray blocks;
    EXPECT_EQ(client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadIfAvailable), nullptr);
    EXPECT_EQ(client.GetLastError(), kSocketNoData);
    // An empty message with id 3 differs from the probe only in its id, and it is delivered to the
    // reader.
    rawWrite(peer, header(0, 3, 0));
    EXPECT_EQ(client.HasDataAvailable(true), kSocketSuccess);
    // An empty message succeeds with a null payload.
    EXPECT_EQ(client.ReadDatas(id, payloadSize, blocks, CXSocket::kReadWhenAvailable), nullptr);
    // A null payload does not by itself mean failure, so a caller has to look at the error to tell
    // an empty message from a failed read.
    EXPECT_EQ(client.GetLastError(), kSocketSuccess);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(blocks.GetSize(), 0);
    close(peer);
    close(listener);
}

TEST(XSocket, AttachTakesADescriptorOnlyWhenNoneIsHeld) {
    for (bool owned : {false, true}) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            CXSocket socket;
            EXPECT_TRUE(socket.Attach(pair[0], true, owned));
            // The refused descriptor is not taken over, whatever the ownership argument says, so
            // the test closes it itself at the end of the loop.
            EXPECT_FALSE(socket.Attach(pair[1], true, owned));
            EXPECT_EQ(socket.GetHandle(), pair[0]);
            EXPECT_EQ(socket.GetStateFlags(), owned ? uint32_t(kSocketClient) : uint32_t(kSocketClient | kSocketBorrowed));
            EXPECT_TRUE(socket.CloseSocket());
            // Closing clears the borrowed flag too, so no trace of the old descriptor's ownership
            // is left for a later Attach.
            EXPECT_EQ(socket.GetStateFlags(), 0u);
        }
        // F_GETFD fails once a descriptor is closed and changes nothing on an open one, which
        // makes it a plain test for whether the socket closed it.
        EXPECT_EQ(fcntl(pair[0], F_GETFD) >= 0, !owned) << "only an owned descriptor is closed";
        if (!owned)
            close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace kelvane
