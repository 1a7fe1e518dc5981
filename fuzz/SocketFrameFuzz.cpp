// Framed messages as a peer sends them: the input is the byte stream that
// arrives on a connection. It is written into one end of a socket pair that is
// then closed, and messages are read from the other end until the stream
// fails or ends, as the server's listener reads them; a message's first block
// is loaded as a property bag, as the receivers of bags do.
#include <sys/socket.h>
#include <unistd.h>

#include "FuzzTools.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/posix/XSocket.h"

using namespace kelvane;

namespace {

// Writes all the bytes; the fuzzer's inputs fit the socket buffer.
bool SendAll(int descriptor, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(descriptor, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    const bool sent = SendAll(ends[1], data, size);
    ::close(ends[1]);
    CXSocket connection;
    connection.Attach(ends[0], true, true);
    if (!sent)
        return 0;
    for (;;) {
        uint32_t id = 0;
        uint64_t payloadSize = 0;
        CXSocket::DataBlockArray blocks;
        void* payload = connection.ReadDatas(id, payloadSize, blocks, CXSocket::kReadAtOnce);
        const bool read = connection.GetLastError() == kSocketSuccess;
        if (read && blocks.GetSize() > 0) {
            CCustomData bag;
            CCustomData::SerializeFromData(bag, blocks[0].data, blocks[0].size);
        }
        CXSocket::Free(payload);
        if (!read)
            break;
    }
    return 0;
}
