// Test helpers for sockets: a raw peer on the loopback interface (plain
// listening and connected descriptors, exact writes and reads) and builders
// of the framed messages' bytes, so that a test can send what no CXSocket
// would and see exactly what one sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace kelvane {
namespace socket_testing {

using Bytes = std::vector<uint8_t>;

inline uint16_t localPort(int descriptor) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A plain listening socket on 127.0.0.1 and a free port, for the raw peers.
inline int rawListener(uint16_t& port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(descriptor, 8) != 0) {
        close(descriptor);
        return -1;
    }
    port = localPort(descriptor);
    return descriptor;
}

inline int rawConnect(uint16_t port) {
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

inline void rawWrite(int descriptor, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(sent, 0);
        done += size_t(sent);
    }
}

// Reads until the peer closes or nothing arrives for 5 s; at most limit bytes.
inline Bytes rawReadAll(int descriptor, size_t limit = 1 << 20) {
    Bytes bytes;
    uint8_t buffer[4096];
    while (bytes.size() < limit) {
        pollfd entry{descriptor, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0)
            break;
        const ssize_t got = recv(descriptor, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Whether the peer closed the connection within about 5 s.
inline bool rawSeesClose(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    uint8_t byte;
    return poll(&entry, 1, 5000) == 1 && recv(descriptor, &byte, 1, 0) <= 0;
}

inline void put64(Bytes& bytes, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}
inline void put32(Bytes& bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(value >> (8 * i)));
}
inline Bytes header(uint64_t payloadSize, uint32_t id, uint32_t blockCount) {
    Bytes bytes;
    put64(bytes, payloadSize);
    put32(bytes, id);
    put32(bytes, blockCount);
    return bytes;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}
inline Bytes lengthField(uint64_t length) {
    Bytes bytes;
    put64(bytes, length);
    return bytes;
}
inline Bytes blockOf(const Bytes& data) {
    return lengthField(data.size()) + data;
}
// One whole message: the header, then each block with its length.
inline Bytes frame(uint32_t id, std::initializer_list<Bytes> blocks) {
    Bytes payload;
    for (const Bytes& block : blocks)
        payload = payload + blockOf(block);
    return header(payload.size(), id, uint32_t(blocks.size())) + payload;
}

// The bytes of every message one client call writes, as a raw server reads
// them: the call runs on a client (a CXSocket kind) connected to a plain
// listener, which then closes.
template <class Client, class Send>
Bytes SentBytes(const Send& send) {
    uint16_t port = 0;
    const int listener = rawListener(port);
    Client client;
    EXPECT_TRUE(client.CreateClient(port, false, "127.0.0.1"));
    const int accepted = accept(listener, nullptr, nullptr);
    EXPECT_TRUE(send(client));
    client.CloseSocket();
    const Bytes bytes = rawReadAll(accepted);
    close(accepted);
    close(listener);
    return bytes;
}

}  // namespace socket_testing
}  // namespace kelvane
