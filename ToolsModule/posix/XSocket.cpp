// TCP sockets over POSIX: connecting, serving, the framed message stream and
// the server's listener thread. The frame layout is described in XSocket.h.
//
// Every wait on a descriptor goes through poll in short slices, so that a
// peer that stops sending or reading in the middle of a message can neither
// hold a server's listener forever nor keep StopListening waiting. Sends use
// MSG_NOSIGNAL: a broken connection is error 9, never SIGPIPE.
#include "ToolsModule/posix/XSocket.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ToolsModule/XException.h"
#include "ToolsModule/XString.h"

namespace kelvane {

static_assert(sizeof(CXSocket::DataHeader) == 16, "the header is 16 bytes on the wire");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "frames are little-endian and copied to and from memory as they are");

namespace {

constexpr uint64_t kBlockLengthSize = 8;       // the u64 in front of every block
constexpr int kIoSliceMs = 50;                 // one poll slice while a transfer waits
constexpr long kIdleListenMicroseconds = 200000;  // listener wait with no client
constexpr long kBusyListenMicroseconds = 33333;   // listener wait with clients
constexpr unsigned int kStopPollMs = 1;        // StopListening's look at the listener
constexpr size_t kSkipPieceSize = 4096;        // bytes of a dropped payload read at once

timespec microsecondsToTimespec(long microseconds) {
    return timespec{microseconds / 1000000, (microseconds % 1000000) * 1000};
}

// Walks the blocks of a payload: each length is checked against the bytes
// that remain before it is used, and the lengths must fill the payload
// exactly. With an output array, records each block. False for a malformed
// payload.
bool walkDataBlocks(const CXSocket::DataHeader& header, const void* payload,
                    CXSocket::DataBlockArray* blocks) {
    if (header.payloadSize == 0)
        return header.blockCount == 0;
    if (!payload || header.payloadSize > kMaxMessagePayload ||
        header.blockCount > header.payloadSize / kBlockLengthSize)
        return false;
    if (blocks)
        blocks->SetSize(static_cast<int>(header.blockCount));
    const uint8_t* place = static_cast<const uint8_t*>(payload);
    uint64_t remaining = header.payloadSize;
    for (uint32_t i = 0; i < header.blockCount; ++i) {
        if (remaining < kBlockLengthSize)
            return false;
        uint64_t length;
        std::memcpy(&length, place, sizeof length);
        remaining -= kBlockLengthSize;
        if (length > remaining)
            return false;
        if (blocks)
            (*blocks)[static_cast<int>(i)] = {place + kBlockLengthSize, length};
        place += kBlockLengthSize + length;
        remaining -= length;
    }
    return remaining == 0;
}

bool isDecimal(const CXTString<char>& text) {
    if (text.IsEmpty())
        return false;
    for (int i = 0; i < text.GetLength(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// A port written in decimal; false for anything else or a value beyond 16 bits.
bool parsePort(const CXTString<char>& text, uint16_t& port) {
    if (!isDecimal(text) || text.GetLength() > 5)
        return false;
    unsigned long value = std::strtoul(text, nullptr, 10);
    if (value > 0xFFFF)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The host and port a client connects to, from the caller's host text.
bool resolveHostText(const char* hostText, CXTString<char>& host, uint16_t& port) {
    host = hostText ? hostText : "";
    host.MakeLower();
    const int colon = host.Find(':');
    if (colon >= 0) {
        if (!parsePort(host.Mid(colon + 1), port))
            return false;
        host = host.Left(colon);
    }
    if (host.IsEmpty()) {
        host = "localhost";
    } else if (isDecimal(host)) {
        // A bare number is a port on this machine.
        if (!parsePort(host, port))
            return false;
        host = "localhost";
    }
    return true;
}

int openStreamSocket() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A frame goes out as a header, then a length and the bytes of each
    // block, each piece its own send. With Nagle's algorithm a piece waits
    // for the peer to acknowledge the one before, and the peer delays that
    // acknowledgement (40 ms on Linux): every short request or answer would
    // cost one or two such waits. Pieces go at once instead. Accepted
    // connections take the option from their listener.
    if (descriptor >= 0) {
        const int on = 1;
        ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return descriptor;
}

// A blocking connect. A signal that interrupts it does not stop the
// connection it started: the kernel goes on with it, and its outcome is
// waited for here as the connect would have waited for it.
bool connectWaiting(int descriptor, const sockaddr_in& address) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd entry{descriptor, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t errorSize = sizeof error;
    return ready > 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 && error == 0;
}

bool listenerCancelRequested(void* listener) {
    return static_cast<CXThread*>(listener)->ShouldCancel();
}

// While a client's message is read, the server's own cancel hook is asked as
// well: its owner can stop a large message in transit, which then costs the
// connection like any other broken read.
struct ReadCancelSources {
    CXThread* listener;
    CXSocket* server;
};

bool readCancelRequested(void* data) {
    const ReadCancelSources& sources = *static_cast<const ReadCancelSources*>(data);
    return sources.listener->ShouldCancel() || sources.server->UserCancel();
}

}  // namespace

// ------------------------------------------------------------------ CXSocket

KELVANE_IMPLEMENT_RUNTIME_CLASS(CXSocket, CXObject, kSchemaNotSerializable)

CXSocket::CXSocket() = default;

CXSocket::~CXSocket() {
    // A listener left running would go on using this object.
    if (listener_)
        StopListening(true);
    xfree(clientTable_);
    clientTable_ = nullptr;
    CloseSocket();
}

bool CXSocket::CloseSocket() {
    bool closed = true;
    const int descriptor = descriptor_.exchange(-1, std::memory_order_acq_rel);
    if (descriptor >= 0 && (stateFlags_ & kSocketBorrowed) == 0)
        closed = ::close(descriptor) == 0;
    SetLastError(closed ? kSocketSuccess : kSocketCloseFailed);
    stateFlags_ = 0;
    clientCapacity_ = 0;
    return closed;
}

bool CXSocket::Attach(int descriptor, bool client, bool owned) {
    if (GetHandle() >= 0)
        return false;
    descriptor_.store(descriptor, std::memory_order_release);
    stateFlags_ = uint32_t(client ? kSocketClient : kSocketServer) | uint32_t(owned ? 0u : uint32_t(kSocketBorrowed));
    return true;
}

int32_t* CXSocket::GetClients(unsigned int& count) const {
    count = clientCount_.load(std::memory_order_acquire);
    return clientTable_;
}

bool CXSocket::UserCancel() {
    return userCancelCallback_ ? userCancelCallback_(callbackData_) : false;
}

bool CXSocket::ReceiveData(CXSocket& client, uint32_t id, const void* payload, uint64_t payloadSize,
                           const DataBlockArray& blocks) {
    if (!receiveDataCallback_)
        return false;
    return receiveDataCallback_(client, id, payload, payloadSize, blocks, callbackData_);
}

// ------------------------------------------------------------------ waiting

uint32_t CXSocket::AwaitDescriptor(short events, uint32_t failCode) {
    unsigned int idleMs = 0;
    for (;;) {
        const int descriptor = GetHandle();
        if (descriptor < 0)
            return failCode;
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, kIoSliceMs);
        // Errors and hang-ups count as ready: the send or receive that
        // follows reports them.
        if (ready > 0)
            return kSocketSuccess;
        if (ready < 0 && errno != EINTR)
            return failCode;
        if (ready == 0) {
            idleMs += kIoSliceMs;
            if (stallLimitMs_ > 0 && idleMs >= stallLimitMs_)
                return failCode;
        }
        // Only a transfer that has to wait is asked here; a flowing one is
        // asked once per piece by its own loop.
        if (UserCancel())
            return kSocketCancelled;
    }
}

uint32_t CXSocket::HasDataAvailable(bool wait) {
    const int descriptor = GetHandle();
    uint32_t result = kSocketWaitFailed;
    if (descriptor >= 0) {
        pollfd entry{descriptor, POLLIN, 0};
        const timespec shortWait = microsecondsToTimespec(kDataWaitMicroseconds);
        int ready;
        do {
            ready = ::ppoll(&entry, 1, wait ? nullptr : &shortWait, nullptr);
        } while (ready < 0 && errno == EINTR);
        result = ready > 0 ? kSocketSuccess : ready == 0 ? kSocketNoData : kSocketWaitFailed;
    }
    SetLastError(result);
    return result;
}

// ------------------------------------------------------------------ sending

bool CXSocket::SendData(const void* data, uint64_t size) {
    if (GetHandle() < 0) {
        SetLastError(kSocketSendFailed);
        return false;
    }
    const uint8_t* place = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const uint32_t waited = AwaitDescriptor(POLLOUT, kSocketSendFailed);
        if (waited != kSocketSuccess) {
            sendBroken_ = true;
            SetLastError(waited);
            return false;
        }
        const size_t piece = static_cast<size_t>(size < kSendPieceSize ? size : kSendPieceSize);
        const ssize_t sent = ::send(GetHandle(), place, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            sendBroken_ = true;
            SetLastError(kSocketSendFailed);
            return false;
        }
        sentBytes_ += static_cast<uint64_t>(sent);
        if (UserCancel()) {
            sendBroken_ = true;
            SetLastError(kSocketCancelled);
            return false;
        }
        place += sent;
        size -= static_cast<uint64_t>(sent);
    }
    SetLastError(kSocketSuccess);
    return true;
}

bool CXSocket::SendBlocks(uint32_t id, const DataBlockRef* blocks, uint32_t count) {
    DataHeader header{0, id, count};
    for (uint32_t i = 0; i < count; ++i) {
        // A frame no peer would accept is not started.
        if (kMaxMessagePayload - header.payloadSize < kBlockLengthSize ||
            blocks[i].size > kMaxMessagePayload - header.payloadSize - kBlockLengthSize) {
            SetLastError(kSocketSendFailed);
            return false;
        }
        header.payloadSize += kBlockLengthSize + blocks[i].size;
    }
    const uint64_t sentBefore = sentBytes_;
    bool sent = SendData(&header, sizeof header);
    for (uint32_t i = 0; sent && i < count; ++i) {
        const uint64_t length = blocks[i].size;
        sent = SendData(&length, sizeof length) && SendData(blocks[i].data, length);
    }
    // A frame cut part-way (a cancel between pieces, as a rule) leaves the
    // peer reading what follows as the rest of it: the connection is closed,
    // so that the peer sees its end at once and this side connects afresh
    // instead of sending into a stream nobody can read any more.
    const uint64_t went = sentBytes_ - sentBefore;
    if (!sent && went > 0 && went < sizeof header + header.payloadSize) {
        const uint32_t error = GetLastError();
        CloseSocket();
        SetLastError(error);
    }
    return sent;
}

// ------------------------------------------------------------------ receiving

uint32_t CXSocket::ReceiveExactly(void* buffer, uint64_t size, bool header, uint64_t& received) {
    uint8_t* place = static_cast<uint8_t*>(buffer);
    received = 0;
    while (received < size) {
        if (!header && UserCancel())
            return kSocketCancelled;
        const uint32_t waited = AwaitDescriptor(POLLIN, kSocketReceiveFailed);
        if (waited != kSocketSuccess)
            return waited;
        const ssize_t got = ::recv(GetHandle(), place + received, static_cast<size_t>(size - received),
                                   MSG_DONTWAIT);
        if (got == 0) {
            // The peer closed: cleanly between messages, or in the middle of a header.
            return header && received > 0 ? kSocketReceiveFailed : kSocketPeerClosed;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return kSocketReceiveFailed;
        }
        received += static_cast<uint64_t>(got);
    }
    return kSocketSuccess;
}

uint32_t CXSocket::ReceivePayload(uint64_t size, void*& payload, bool& whole) {
    whole = false;
    // The buffer doubles as the bytes arrive: a header alone, which costs a
    // peer 16 bytes, never reserves the payload it announces.
    uint64_t capacity = std::min(size, kFirstPayloadBlock);
    uint64_t received = 0;
    payload = xmalloc(static_cast<size_t>(capacity));
    while (payload) {
        uint64_t piece = 0;
        const uint32_t result =
            ReceiveExactly(static_cast<uint8_t*>(payload) + received, capacity - received, false, piece);
        if (result != kSocketSuccess)
            return result;
        received = capacity;
        if (capacity == size) {
            whole = true;
            return kSocketSuccess;
        }
        capacity = std::min(size, capacity * 2);
        void* grown = xresize(payload, static_cast<size_t>(capacity), static_cast<size_t>(received));
        if (!grown)
            break;
        payload = grown;
    }
    // Refused memory for the payload: the rest of it is read and dropped, so
    // that the stream stays at the next message's header.
    const uint32_t skipped = SkipBytes(size - received);
    whole = skipped == kSocketSuccess;
    return whole ? kSocketReceiveFailed : skipped;
}

uint32_t CXSocket::SkipBytes(uint64_t size) {
    uint8_t sink[kSkipPieceSize];
    while (size > 0) {
        const uint64_t piece = std::min<uint64_t>(size, sizeof sink);
        uint64_t got = 0;
        const uint32_t result = ReceiveExactly(sink, piece, false, got);
        if (result != kSocketSuccess)
            return result;
        size -= piece;
    }
    return kSocketSuccess;
}

bool CXSocket::ReadDataStream(DataHeader& header, void*& payload, ReadDataMode mode) {
    header = DataHeader{0, 0, 0};
    payload = nullptr;
    if (GetHandle() < 0) {
        SetLastError(kSocketReceiveFailed);
        return false;
    }
    if (mode == kReadIfAvailable || mode == kReadWhenAvailable) {
        const uint32_t available = HasDataAvailable(mode == kReadWhenAvailable);
        if (available != kSocketSuccess)
            return false;
    }
    uint64_t headerBytes = 0;
    uint32_t result = ReceiveExactly(&header, sizeof header, true, headerBytes);
    // Whether bytes of this message are left in the stream.
    bool cut = result != kSocketSuccess && headerBytes > 0;
    // Checked before anything is allocated: each block needs its length field.
    if (result == kSocketSuccess &&
        (header.payloadSize > kMaxMessagePayload ||
         header.blockCount > header.payloadSize / kBlockLengthSize ||
         (header.payloadSize > 0 && header.blockCount == 0))) {
        result = kSocketReceiveFailed;
        cut = header.payloadSize > 0;
    }
    if (result == kSocketSuccess && header.payloadSize > 0) {
        bool whole = false;
        result = ReceivePayload(header.payloadSize, payload, whole);
        cut = !whole;
        if (result == kSocketSuccess && !walkDataBlocks(header, payload, nullptr))
            result = kSocketReceiveFailed;
    }
    if (result != kSocketSuccess) {
        Free(payload);
        payload = nullptr;
        header = DataHeader{0, 0, 0};
        // The rest of a message read in part would be taken for the next
        // header: the connection is closed instead, so that later reads fail
        // as on a lost one and a client connects afresh.
        if (cut)
            CloseSocket();
        SetLastError(result);
        return false;
    }
    SetLastError(kSocketSuccess);
    return true;
}

uint32_t CXSocket::GetDataBlocks(const DataHeader& header, const void* payload, DataBlockArray& blocks) {
    if (!payload || !walkDataBlocks(header, payload, &blocks)) {
        blocks.RemoveAll(true);
        return 0;
    }
    return header.blockCount;
}

void* CXSocket::ReadDatas(uint32_t& id, uint64_t& payloadSize, DataBlockArray& blocks, ReadDataMode mode) {
    blocks.RemoveAll(true);
    DataHeader header;
    void* payload = nullptr;
    const bool read = ReadDataStream(header, payload, mode);
    id = header.messageID;
    payloadSize = header.payloadSize;
    if (read) {
        // The payload is the caller's only once it is handed back: a list
        // of blocks refused its memory frees it.
        try {
            GetDataBlocks(header, payload, blocks);
        } catch (...) {
            Free(payload);
            throw;
        }
    }
    return payload;
}

void CXSocket::Free(void* payload) {
    xfree(payload);
}

// ------------------------------------------------------------------ client

bool CXSocket::ConnectNonBlocking(int descriptor, const void* address, unsigned int addressSize) {
    const int flags = ::fcntl(descriptor, F_GETFL, 0);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    const bool started = ::connect(descriptor, static_cast<const sockaddr*>(address), addressSize) == 0 ||
                         errno == EINPROGRESS;
    if (::fcntl(descriptor, F_SETFL, flags) < 0 || !started)
        return false;
    // The caller asked not to be kept waiting: a connection that is not
    // writable at once counts as failed. A refused one is writable too, so
    // the socket's own error decides.
    pollfd entry{descriptor, POLLOUT, 0};
    const timespec instant = microsecondsToTimespec(1);
    if (::ppoll(&entry, 1, &instant, nullptr) <= 0)
        return false;
    int error = 0;
    socklen_t errorSize = sizeof error;
    return ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &errorSize) == 0 && error == 0;
}

uint16_t CXSocket::GetConnectPort(uint16_t port, const char* hostText) {
    CXTString<char> host;
    uint16_t named = port;
    return resolveHostText(hostText, host, named) ? named : port;
}

bool CXSocket::CreateClient(uint16_t port, bool nonBlocking, const char* hostText) {
    if (GetHandle() >= 0) {
        // Keep a connection on which a probe can still be sent.
        if (SendDatas(0, nullptr, 0) || GetLastError() != kSocketSendFailed)
            return true;
        CloseSocket();
    }
    const int descriptor = openStreamSocket();
    if (descriptor < 0) {
        SetLastError(kSocketCreateFailed);
        return false;
    }
    CXTString<char> host;
    addrinfo* addresses = nullptr;
    bool resolved = resolveHostText(hostText, host, port);
    if (resolved) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        resolved = ::getaddrinfo(host, nullptr, &hints, &addresses) == 0 && addresses;
    }
    if (!resolved) {
        if (addresses)
            ::freeaddrinfo(addresses);
        ::close(descriptor);
        SetLastError(kSocketHostNotResolved);
        return false;
    }
    sockaddr_in address;
    std::memcpy(&address, addresses->ai_addr, sizeof address);
    ::freeaddrinfo(addresses);
    address.sin_port = htons(port);
    const bool connected = nonBlocking ? ConnectNonBlocking(descriptor, &address, sizeof address)
                                       : connectWaiting(descriptor, address);
    if (!connected) {
        ::close(descriptor);
        SetLastError(kSocketConnectFailed);
        return false;
    }
    descriptor_.store(descriptor, std::memory_order_release);
    stateFlags_ = kSocketClient;
    SetLastError(kSocketSuccess);
    return true;
}

// ------------------------------------------------------------------ server

bool CXSocket::CreateServer(uint16_t port, unsigned int maxClients, bool listen) {
    // A server made again over an old one replaces it.
    if (listener_)
        StopListening(true);
    if (GetHandle() >= 0)
        CloseSocket();
    const int descriptor = openStreamSocket();
    if (descriptor < 0) {
        SetLastError(kSocketCreateFailed);
        return false;
    }
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(listenOnAllInterfaces_ ? INADDR_ANY : INADDR_LOOPBACK);
    const unsigned int capacity = maxClients ? maxClients : 1;
    uint32_t failure = kSocketSuccess;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        failure = kSocketBindFailed;
    // Room for the clients to queue: with no backlog, clients that connect
    // together wait a second for the kernel to retry their connection.
    else if (::listen(descriptor, int(capacity < SOMAXCONN ? capacity : SOMAXCONN)) != 0)
        failure = kSocketListenFailed;
    int32_t* table = nullptr;
    if (failure == kSocketSuccess) {
        table = static_cast<int32_t*>(xcalloc(capacity, sizeof(int32_t)));
        if (!table)
            failure = kSocketListenFailed;
    }
    if (failure != kSocketSuccess) {
        ::close(descriptor);
        SetLastError(failure);
        return false;
    }
    xfree(clientTable_);
    clientTable_ = table;
    clientCapacity_ = capacity;
    clientCount_.store(0, std::memory_order_release);
    descriptor_.store(descriptor, std::memory_order_release);
    stateFlags_ = kSocketServer;
    SetLastError(kSocketSuccess);
    if (listen && !StartListening()) {
        CloseSocket();
        SetLastError(kSocketListenFailed);
        return false;
    }
    return true;
}

bool CXSocket::StartListening() {
    if (GetHandle() < 0) {
        SetLastError(kSocketListenFailed);
        return false;
    }
    if (listener_)
        return true;
    // An attached server descriptor has no table yet.
    if (!clientTable_) {
        clientCapacity_ = clientCapacity_ ? clientCapacity_ : 1;
        clientTable_ = static_cast<int32_t*>(xcalloc(clientCapacity_, sizeof(int32_t)));
        if (!clientTable_) {
            SetLastError(kSocketListenFailed);
            return false;
        }
    }
    listener_ = CXThread::BeginThread(CServerListenThread::GetThisRuntimeClassDescriptor(), this,
                                      kThreadPriorityNormal, kThreadKeepObject);
    if (!listener_) {
        SetLastError(kSocketListenFailed);
        return false;
    }
    return true;
}

bool CXSocket::StopListening(bool wait) {
    if (!listener_)
        return true;
    listener_->SetCancel();
    if (wait) {
        // The listener notices within one of its waits: a client in the middle
        // of a message is abandoned, not waited for.
        while (!listener_->IsTerminated())
            xThreadSleepCurrentThread(kStopPollMs);
        delete listener_;
        listener_ = nullptr;
    }
    CloseSocket();
    return true;
}

// ------------------------------------------------------------------ listener

KELVANE_IMPLEMENT_RUNTIME_CREATE(CServerListenThread, CXThread, kSchemaNotSerializable)

bool CServerListenThread::Run() {
    CXSocket* server = static_cast<CXSocket*>(GetUserThreadData());
    if (!server)
        return false;
    int32_t* const table = server->clientTable_;
    const uint32_t capacity = server->clientCapacity_;
    if (!table || capacity == 0)
        return false;
    // Entry 0 is the server, then one entry per client.
    pollfd* entries = static_cast<pollfd*>(xcalloc(size_t(capacity) + 1, sizeof(pollfd)));
    if (!entries)
        return false;
    uint32_t clients = 0;
    auto dropClient = [&](uint32_t index) {
        ::close(table[index]);
        std::memmove(table + index, table + index + 1, (clients - index - 1) * sizeof(int32_t));
        --clients;
        server->clientCount_.store(clients, std::memory_order_release);
    };

    while (!ShouldCancel()) {
        const int serverDescriptor = server->GetHandle();
        if (serverDescriptor < 0)
            break;
        entries[0] = pollfd{serverDescriptor, POLLIN, 0};
        for (uint32_t i = 0; i < clients; ++i)
            entries[i + 1] = pollfd{table[i], POLLIN, 0};
        const timespec wait =
            microsecondsToTimespec(clients ? kBusyListenMicroseconds : kIdleListenMicroseconds);
        const int ready = ::ppoll(entries, clients + 1, &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            server->SetLastError(kSocketWaitFailed);
            break;
        }
        if (ready == 0)
            continue;
        // A peer that has gone keeps its place until its last messages and
        // its end of stream are read: with the table full, the clients with
        // something to read are served first, and a newcomer waits in the
        // backlog instead of being refused for the room they hold.
        bool draining = false;
        if (clients == capacity)
            for (uint32_t entry = 1; entry <= clients && !draining; ++entry)
                draining = entries[entry].revents != 0;
        if (entries[0].revents && !draining) {
            const int client = ::accept4(serverDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Every place held by a client with nothing to read: the
            // connection is refused, closed at once.
            if (clients == capacity) {
                ::close(client);
                continue;
            }
            table[clients++] = client;
            server->clientCount_.store(clients, std::memory_order_release);
            continue;
        }
        // Entries were polled before any removal; index walks the live table.
        const uint32_t polled = clients;
        uint32_t index = 0;
        for (uint32_t entry = 1; entry <= polled && !ShouldCancel(); ++entry) {
            if (!entries[entry].revents) {
                ++index;
                continue;
            }
            // A borrowed view of the client: never closes the descriptor,
            // gives up when this listener is asked to stop or the peer stalls.
            CXSocket client;
            client.Attach(table[index], true, false);
            client.stallLimitMs_ = server->stalledPeerTimeoutMs_;
            ReadCancelSources readCancel{this, server};
            client.SetUserCancelCallback(readCancelRequested);
            client.SetCallbackData(&readCancel);
            CXSocket::DataHeader header;
            void* payload = nullptr;
            if (!client.ReadDataStream(header, payload, CXSocket::kReadAtOnce)) {
                if (client.GetLastError() != kSocketNoData) {
                    dropClient(index);
                    continue;
                }
                ++index;
                continue;
            }
            // The handler's answers are cut short only when this listener stops.
            client.SetUserCancelCallback(listenerCancelRequested);
            client.SetCallbackData(this);
            if (header.messageID != 0) {
                try {
                    CXSocket::DataBlockArray blocks;
                    CXSocket::GetDataBlocks(header, payload, blocks);
                    server->ReceiveData(client, header.messageID, payload, header.payloadSize, blocks);
                } catch (...) {
                    // A failing handler costs its message, not the listener.
                }
                XDeleteThreadException();
            }
            CXSocket::Free(payload);
            // An answer that stopped half-way leaves the stream unreadable.
            if (client.sendBroken_) {
                dropClient(index);
                continue;
            }
            ++index;
        }
    }

    for (uint32_t i = 0; i < clients; ++i)
        ::close(table[i]);
    server->clientCount_.store(0, std::memory_order_release);
    xfree(entries);
    return true;
}

}  // namespace kelvane
