// Sync requests as a sender's connection delivers them: the input picks a
// request code and supplies its bag bytes, and the receiver socket decodes
// and handles the message against a stand-in host that holds a few nodes,
// materials and collapsed nodes, inside an exchange opened first. Every
// input must be handled or ignored without a crash, a leak or a huge
// allocation (records, GUID actions, GUID lists, layers).
//
// Input: u8 code index (into the request codes; the index after them sends
// the rest as a scene message, which the merge takes through reduction and
// collapse; others as an unknown code), u8 options (bits 0-1: synchro mode
// accepted by the host, bit 2: the host collapses, bit 3: material
// propagation prevented), then the bag block or the scene archive.
#include <cstddef>
#include <cstdint>

#include "Brivenna/StandInHost.h"
#include "Pallisk/SceneReceiver.h"
#include "ToolsModule/CustomData.h"

using namespace kelvane;

namespace {

constexpr uint32_t kRequestCodes[] = {
    kSyncCheckHost,        kSyncBeginExchange, kSyncEndExchange,     kSyncGuidActionQuery,
    kSyncQueryGuids,       kSyncQueryGroups,   kSyncDeleteNode,      kSyncDeleteNodes,
    kSyncDeleteMaterial,   kSyncDeleteMaterials, kSyncLayers,
};
constexpr size_t kCodeCount = sizeof kRequestCodes / sizeof kRequestCodes[0];

CXSocket::DataBlockInfo blockOf(const void* data, size_t size) {
    return CXSocket::DataBlockInfo{static_cast<const uint8_t*>(data), size};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const bool sceneMessage = data[0] == kCodeCount;
    const uint32_t code = data[0] < kCodeCount ? kRequestCodes[data[0]] : 0x5A5A5A5Au;
    const uint8_t options = data[1];
    data += 2;
    size -= 2;

    StandInHost host;
    host.SetAcceptMode(1 + (options & 3) % 3);
    host.SetCollapseMode(options & 4 ? 2 : 0, 0);
    host.AddNode(1, 0);
    host.AddNode(2, 1, 1);
    host.AddNode(3, 2);
    host.AddMaterial(20);
    host.AddCollapsed(100, {2, 3});
    host.AddCollapsed(101, {3, 4});
    CBVSceneReceiver receiver(&host);
    // Unconnected: answers fail to send, which the handlers ignore.
    CXSocket from;

    CTandrel begin;
    begin.SetDataType(CTandrel::DataTypeBeginExchange);
    begin.SetCompatibleVersion();
    begin.SetSynchroMode(CTandrel::SyncGroupQuery);
    begin.SetCollapseMode(options & 4 ? CTandrel::CollapseNoSubType : CTandrel::CollapseNone, 0);
    begin.PreventMaterialPropagation(options & 8);
    CCustomData beginBag;
    begin.SetTandrel(beginBag);
    receiver.ReceiveMessageData(from, kSyncBeginExchange, nullptr, 0, &beginBag);

    // The message as the listener hands it over: block 0 the code, block 1 the bag.
    CXSocket::DataBlockArray blocks;
    if (sceneMessage) {
        blocks.Add(blockOf(data, size));
        receiver.ReceiveData(from, kDynMessageScene, nullptr, 0, blocks);
        return 0;
    }
    blocks.Add(blockOf(&code, sizeof code));
    blocks.Add(blockOf(data, size));
    receiver.ReceiveData(from, kDynMessageData, nullptr, 0, blocks);
    return 0;
}
