// TCP endpoints and the framed messages that everything crossing a socket
// uses: CXSocket is either a client connected to one server or a server whose
// listener thread (CServerListenThread) accepts clients and hands each
// received message to the virtual ReceiveData on that thread.
//
// One message on the wire (little-endian, no padding):
//   offset 0   u64  payload size: bytes after the header = sum of (8 + block length)
//   offset 8   u32  message id; 0 is a connection probe, never dispatched
//   offset 12  u32  block count
//   offset 16  the blocks, each: u64 length, then that many bytes
// A message without blocks is the 16-byte header alone. A connection carries
// one message after another; there is no magic, version or checksum.
//
// Sockets never throw: every operation reports through its result and the
// last-error code (SocketError).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

class CCustomData;

// Last-error codes of a socket.
enum SocketError : uint32_t {
    kSocketSuccess = 0,
    kSocketHostNotResolved = 2,  // host name or port text not resolved
    kSocketCreateFailed = 4,     // socket() failed
    kSocketCloseFailed = 5,      // close() failed
    kSocketConnectFailed = 6,
    kSocketListenFailed = 7,     // listen() failed, or the listener thread did not start
    kSocketBindFailed = 8,       // the port could not be bound (in use, as a rule)
    kSocketSendFailed = 9,       // send failed, or no socket to send on
    kSocketWaitFailed = 10,      // waiting for data failed, or no socket to wait on
    kSocketCancelled = 11,       // the user-cancel callback said stop
    kSocketNoData = 12,          // nothing arrived within the wait
    kSocketPeerClosed = 13,
    kSocketReceiveFailed = 14,   // receive failed, ended mid-message, or the frame is malformed
};

// State flags of a socket.
enum SocketState : uint32_t {
    kSocketClient = 0x1,        // connected as a client
    kSocketServer = 0x2,        // listening as a server
    kSocketBorrowed = 0x10000,  // the descriptor belongs to someone else: never closed here
};

// Largest payload a message may carry, sent or received. A received header
// that announces more is a malformed frame; nothing is allocated for it.
constexpr uint64_t kMaxMessagePayload = uint64_t(1) << 30;
// A received payload's buffer starts at most this large and doubles as the
// bytes arrive.
constexpr uint64_t kFirstPayloadBlock = 65536;
// Sends go out in pieces of at most this many bytes, so that the user-cancel
// callback is asked regularly during large transfers.
constexpr uint64_t kSendPieceSize = 102400;
// The short wait of HasDataAvailable (false) and of read mode 1.
constexpr long kDataWaitMicroseconds = 33333;
// Default time a server's client may stay silent in the middle of a message
// (or leave an answer unread) before it is dropped.
constexpr unsigned int kDefaultStalledPeerTimeoutMs = 10000;

class KELVANE_API CXSocket : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXSocket)

    // The 16-byte header of a message, in wire order.
    struct DataHeader {
        uint64_t payloadSize;
        uint32_t messageID;
        uint32_t blockCount;
    };

    // One received block: its first byte inside the payload buffer, its length.
    struct DataBlockInfo {
        const uint8_t* data;
        uint64_t size;
    };
    using DataBlockArray = CXArray<DataBlockInfo>;

    enum ReadDataMode : uint32_t {
        kReadAtOnce = 0,          // block until the header arrives
        kReadIfAvailable = 1,     // fail with 12 unless data arrives within 33,333 us
        kReadWhenAvailable = 2,   // wait without time-out for data, then read
    };

    using ReceiveDataCallback = bool (*)(CXSocket& client, uint32_t id, const void* payload,
                                         uint64_t payloadSize, const DataBlockArray& blocks,
                                         void* callbackData);
    using UserCancelCallback = bool (*)(void* callbackData);

    CXSocket();
    // Stops a listener that is still running (waiting for it), releases the
    // client table and closes the socket.
    ~CXSocket() override;

    CXSocket(const CXSocket&) = delete;
    CXSocket& operator=(const CXSocket&) = delete;

    // Nothing to set up or tear down on this platform.
    static bool InitService() { return true; }
    static void CloseService() {}

    // Connects to a server. The host text is lower-cased and may be
    // "host:port", a bare port number (meaning localhost), empty (localhost)
    // or a host name or dotted address. An open connection is kept when a
    // probe message can still be sent on it.
    bool CreateClient(uint16_t port, bool nonBlocking, const char* host);
    // The port CreateClient connects to with this port and host text: the
    // one the text names, else the given one.
    static uint16_t GetConnectPort(uint16_t port, const char* host);
    // Binds the port (0 picks a free one) on the loopback interface, or on
    // all interfaces after SetListenOnAllInterfaces (true), and listens with
    // room for maxClients (0 counts as 1); with listen, starts the listener.
    bool CreateServer(uint16_t port, unsigned int maxClients, bool listen);
    bool StartListening();
    // Asks the listener to stop; with wait, waits until it has ended and
    // deletes it. Then closes the socket. Always true.
    bool StopListening(bool wait);
    bool CloseSocket();
    // Takes over a descriptor when none is held; with owned false it is
    // borrowed and never closed here. True when the descriptor was taken.
    bool Attach(int descriptor, bool client, bool owned);
    int GetHandle() const { return descriptor_.load(std::memory_order_acquire); }
    // The client table and how many clients the listener holds in it.
    int32_t* GetClients(unsigned int& count) const;

    uint32_t GetLastError() const { return lastError_.load(std::memory_order_relaxed); }
    uint32_t GetStateFlags() const { return stateFlags_; }

    // Servers created after this listen on every interface instead of the
    // loopback interface alone. Off by default.
    void SetListenOnAllInterfaces(bool all) { listenOnAllInterfaces_ = all; }
    bool GetListenOnAllInterfaces() const { return listenOnAllInterfaces_; }
    // How long a server's client may stall mid-message, or leave an answer
    // unread, before the listener drops it. 0 means never.
    void SetStalledPeerTimeout(unsigned int ms) { stalledPeerTimeoutMs_ = ms; }

    void SetReceiveDataCallback(ReceiveDataCallback callback) { receiveDataCallback_ = callback; }
    void SetUserCancelCallback(UserCancelCallback callback) { userCancelCallback_ = callback; }
    void SetCallbackData(void* data) { callbackData_ = data; }

    // The user-cancel callback's answer; false without one.
    virtual bool UserCancel();
    // Called on the listener thread for every message with a non-zero id. The
    // client socket answers on the same connection and is valid during the
    // call only. The default hands the message to the receive-data callback.
    virtual bool ReceiveData(CXSocket& client, uint32_t id, const void* payload, uint64_t payloadSize,
                             const DataBlockArray& blocks);

    // Sends raw bytes in pieces of at most kSendPieceSize.
    bool SendData(const void* data, uint64_t size);
    // Sends one message: SendDatas (id, data1, size1, data2, size2, ..., nullptr).
    // The (pointer, size) pairs are the blocks, ended by a null pointer; a
    // null data1 sends a message without blocks. A message that stops after
    // part of it went out closes the connection (the error stays).
    template <class... More>
    bool SendDatas(uint32_t id, const void* data, uint64_t size, More... more) {
        DataBlockRef blocks[1 + sizeof...(More) / 2] = {};
        uint32_t count = 0;
        CollectBlocks(blocks, count, data, size, more...);
        return SendBlocks(id, blocks, count);
    }
    // Sends the bag's archive form as the only block of a message.
    bool SendCustomData(uint32_t id, const CCustomData& bag);

    // Waits until the descriptor is readable: with wait without time-out,
    // else for kDataWaitMicroseconds. 0, 12 (nothing came) or 10.
    uint32_t HasDataAvailable(bool wait);
    // Reads one message: its header, and its payload into a buffer the caller
    // releases with Free (null for an empty payload). A header beyond
    // kMaxMessagePayload, or blocks that do not fill the payload exactly, fail
    // with 14, and so does a payload refused its memory, which is read to its
    // end and dropped. A read that fails with part of a message left in the
    // stream (a header beyond bounds, a cancel, a stall) closes the
    // connection (the error stays).
    bool ReadDataStream(DataHeader& header, void*& payload, ReadDataMode mode);
    // Locates the blocks inside a received payload; returns their count. A
    // payload whose block lengths do not add up to its size gives 0 and an
    // empty array.
    static uint32_t GetDataBlocks(const DataHeader& header, const void* payload, DataBlockArray& blocks);
    // Reads one message and locates its blocks; the payload buffer (release
    // with Free), or null on failure or for an empty payload.
    void* ReadDatas(uint32_t& id, uint64_t& payloadSize, DataBlockArray& blocks, ReadDataMode mode);
    // Reads one message and loads the bag from its first block.
    bool ReadCustomData(uint32_t& id, CCustomData& bag, ReadDataMode mode);
    static void Free(void* payload);

private:
    friend class CServerListenThread;

    struct DataBlockRef {
        const void* data;
        uint64_t size;
    };

    static void CollectBlocks(DataBlockRef*, uint32_t&) {}
    static void CollectBlocks(DataBlockRef*, uint32_t&, std::nullptr_t) {}
    template <class... More>
    static void CollectBlocks(DataBlockRef* blocks, uint32_t& count, const void* data, uint64_t size,
                              More... more) {
        if (!data)
            return;
        blocks[count++] = {data, size};
        CollectBlocks(blocks, count, more...);
    }

    bool SendBlocks(uint32_t id, const DataBlockRef* blocks, uint32_t count);
    bool ConnectNonBlocking(int descriptor, const void* address, unsigned int addressSize);
    // Waits until the descriptor is ready for events; 0 when it is, else the
    // error code (11, or failCode on a failed wait or a stall).
    uint32_t AwaitDescriptor(short events, uint32_t failCode);
    // Receives exactly size bytes, counting them in received; 0 or the error code.
    uint32_t ReceiveExactly(void* buffer, uint64_t size, bool header, uint64_t& received);
    // Receives a payload of size bytes into a new buffer (payload, which the
    // caller frees also on failure); 0 or the error code. whole tells whether
    // all of it was taken from the stream: a payload refused its memory is
    // read to its end and dropped (14).
    uint32_t ReceivePayload(uint64_t size, void*& payload, bool& whole);
    // Reads and drops the next size bytes; 0 or the error code.
    uint32_t SkipBytes(uint64_t size);
    void SetLastError(uint32_t code) { lastError_.store(code, std::memory_order_relaxed); }

    // Written by the owner and by the listener thread.
    std::atomic<uint32_t> lastError_{kSocketSuccess};
    uint32_t stateFlags_ = 0;
    uint32_t clientCapacity_ = 0;
    std::atomic<uint32_t> clientCount_{0};
    int32_t* clientTable_ = nullptr;
    // Re-read by the listener on every pass: -1 tells it to end.
    std::atomic<int> descriptor_{-1};
    CXThread* listener_ = nullptr;
    void* callbackData_ = nullptr;
    ReceiveDataCallback receiveDataCallback_ = nullptr;
    UserCancelCallback userCancelCallback_ = nullptr;
    bool listenOnAllInterfaces_ = false;
    unsigned int stalledPeerTimeoutMs_ = kDefaultStalledPeerTimeoutMs;
    // 0: waits in the middle of a message last as long as they must. The
    // listener's client sockets get the server's stalled-peer time-out.
    unsigned int stallLimitMs_ = 0;
    // A send failed part-way: the peer can no longer find the next frame.
    bool sendBroken_ = false;
    // Bytes handed to the connection so far, to tell a frame cut part-way.
    uint64_t sentBytes_ = 0;
};

// The listener of a server socket (its user data): accepts clients up to the
// server's capacity (a newcomer beyond it is refused once no client has
// anything left to read), reads one message at a time from each readable
// client and dispatches it to the server's ReceiveData on this thread.
// The server's UserCancel is asked while a message is read: a true answer
// stops the read (error 11) and drops that client.
class KELVANE_API CServerListenThread : public CXThread {
    KELVANE_DECLARE_RUNTIME_CREATE(CServerListenThread)

    CServerListenThread() : CXThread(true) {}
    bool Run() override;
};

}  // namespace kelvane
