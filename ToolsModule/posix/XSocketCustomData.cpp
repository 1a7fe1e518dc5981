// Property-bag messages of CXSocket: a bag travels as the only block of a
// message, in the bag's archive form ('CUS5'). A request is a bag sent with
// SendCustomData; the server's handler answers on the same connection, and
// the client reads the answer with ReadCustomData.
#include "ToolsModule/CustomData.h"
#include "ToolsModule/posix/XSocket.h"

namespace kelvane {

bool CXSocket::SendCustomData(uint32_t id, const CCustomData& bag) {
    unsigned long long size = 0;
    void* data = bag.SerializeToData(size);
    // An empty bag, or one that could not be written, sends nothing.
    if (!data)
        return false;
    const bool sent = SendDatas(id, data, size, nullptr);
    CCustomData::Free(data);
    return sent;
}

bool CXSocket::ReadCustomData(uint32_t& id, CCustomData& bag, ReadDataMode mode) {
    uint64_t payloadSize = 0;
    DataBlockArray blocks;
    void* payload = ReadDatas(id, payloadSize, blocks, mode);
    if (!payload || blocks.GetSize() == 0) {
        Free(payload);
        return false;
    }
    // Further blocks are not part of the bag. A bag refused its memory
    // frees the payload before the exception leaves.
    bool loaded = false;
    try {
        loaded = bag.SerializeFromData(blocks[0].data, blocks[0].size);
    } catch (...) {
        Free(payload);
        throw;
    }
    Free(payload);
    // A block that holds no readable bag is a malformed message, not an answer.
    if (!loaded)
        SetLastError(kSocketReceiveFailed);
    return loaded;
}

}  // namespace kelvane
