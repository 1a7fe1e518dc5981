// Exchange messages as a peer sends them: the input becomes one message's
// type and blocks, and the exchange socket decodes it as its listener would.
// Every input must be decoded or dropped without a crash, a leak or a huge
// allocation; what a receiver accepts must be writable again.
//
// Input: u8 options (bit 0: the receivers accept what they get), u8 type
// (1 to 4 as they are, anything else as an unknown type), then the blocks,
// each u32 length and that many bytes; a length beyond the input takes what
// remains.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DynamicExchangeSocket.h"
#include "FuzzTools.h"

using namespace kelvane;
using namespace kelvane::fuzzing;

namespace {

constexpr int kMaxBlocks = 8;

// Receivers that either refuse everything (the socket deletes it) or take it,
// write it again and release it.
class FuzzedSocket : public CDynExchangeSocket {
public:
    explicit FuzzedSocket(bool accept) : m_accept(accept) {}

    bool ReceiveScene(C3DScene* scene, const CCustomData*) const override {
        if (!m_accept)
            return false;
        StoreAgain(*scene);
        static_cast<CInstanciatedObject*>(scene)->Delete();
        return true;
    }
    bool ReceiveNode(C3DSceneNode* node, const CCustomData*) const override {
        if (!m_accept)
            return false;
        StoreAgain(*node);
        node->Delete();
        return true;
    }
    bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData*) const override {
        if (!m_accept)
            return false;
        for (int i = 0; i < nodes.GetSize(); ++i) {
            StoreAgain(*nodes[i]);
            nodes[i]->Delete();
        }
        return true;
    }

private:
    bool m_accept;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool accept = data[0] & 1;
    const uint32_t type = data[1] >= 1 && data[1] <= 4 ? data[1] : 99;
    data += 2;
    size -= 2;
    CXSocket::DataBlockArray blocks;
    while (size > 0 && blocks.GetSize() < kMaxBlocks) {
        uint32_t length = 0;
        const size_t field = size < sizeof length ? size : sizeof length;
        std::memcpy(&length, data, field);
        data += field;
        size -= field;
        const size_t taken = length < size ? length : size;
        blocks.Add(CXSocket::DataBlockInfo{data, taken});
        data += taken;
        size -= taken;
    }
    FuzzedSocket socket(accept);
    CXSocket from;
    // Decoding never throws: a stray exception stops the fuzzer.
    socket.ReceiveData(from, type, nullptr, 0, blocks);
    return 0;
}
