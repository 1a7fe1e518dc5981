// A receiver's collapse step run straight on a scene, without a sender: the
// exchange is opened from an unconnected socket, so that the receiver takes
// the collapse mode, and its answer fails to send, which the handler ignores.
#pragma once

#include <cstdint>

#include "Pallisk/DataExchanger.h"
#include "Pallisk/SceneReceiver.h"
#include "ToolsModule/CustomData.h"

namespace kelvane {

inline void openCollapseExchange(CBVSceneReceiver& receiver, uint32_t collapseMode) {
    CXSocket from;
    CTandrel begin;
    begin.SetDataType(CTandrel::DataTypeBeginExchange);
    begin.SetCompatibleVersion();
    begin.SetSynchroMode(CTandrel::SyncMode(2));
    begin.SetCollapseMode(CTandrel::CollapseMode(collapseMode), 0);
    CCustomData bag;
    begin.SetTandrel(bag);
    receiver.ReceiveMessageData(from, kSyncBeginExchange, nullptr, 0, &bag);
}

}  // namespace kelvane
