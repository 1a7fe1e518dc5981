// Shared by the receiver's socket tests: a sender's side over a real
// loopback connection (coded requests out, answer records back), the begin
// request a sender makes, and a fixture running the stand-in host's
// receiver on a free port with helpers to read its log.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Brivenna/StandInHost.h"
#include "Pallisk/SceneReceiver.h"
#include "RawSocketPeer.h"
#include "ToolsModule/CustomData.h"

namespace kelvane {
namespace receiver_testing {

using namespace socket_testing;

constexpr uint32_t kCKHX = kSyncCheckHost;
constexpr uint32_t kCKHA = kSyncCheckHostAnswer;
constexpr uint32_t kEXCB = kSyncBeginExchange;
constexpr uint32_t kEXBA = kSyncBeginExchangeAnswer;
constexpr uint32_t kEXCE = kSyncEndExchange;
constexpr uint32_t kEXCQ = kSyncGuidActionQuery;
constexpr uint32_t kEXQA = kSyncGuidActionAnswer;
constexpr uint32_t kQGID = kSyncQueryGuids;
constexpr uint32_t kQGIA = kSyncQueryGuidsAnswer;
constexpr uint32_t kQYGP = kSyncQueryGroups;
constexpr uint32_t kQYGA = kSyncQueryGroupsAnswer;
constexpr uint32_t kNDDL = kSyncDeleteNode;
constexpr uint32_t kNSDL = kSyncDeleteNodes;

constexpr CTandrel::DataType kNode = CTandrel::DataType(1);
constexpr CTandrel::DataType kMaterial = CTandrel::DataType(2);

// A port nothing listens on right now.
inline uint16_t freePort() {
    uint16_t port = 0;
    const int descriptor = rawListener(port);
    close(descriptor);
    return port;
}

// A sender's side: coded requests out, answer records back.
struct Sender {
    CDynClientSocket socket;

    explicit Sender(uint16_t port) { EXPECT_TRUE(socket.CreateClient(port, false, "127.0.0.1")); }

    void Send(uint32_t code, const CTandrel& record) {
        CCustomData bag;
        record.SetTandrel(bag);
        EXPECT_TRUE(socket.SendMessageData(code, nullptr, 0, bag.GetIDCount() ? &bag : nullptr));
    }
    // Sends the request and reads until the expected answer (about 5 s at most).
    bool Ask(uint32_t code, const CTandrel& request, uint32_t answerCode, CTandrel& answer) {
        Send(code, request);
        for (int i = 0; i < 150; ++i) {
            uint32_t id = 0;
            CCustomData bag;
            if (!socket.ReadCustomData(id, bag, CXSocket::kReadIfAvailable)) {
                if (socket.GetLastError() == kSocketNoData)
                    continue;
                return false;
            }
            if (id == answerCode) {
                answer.GetTandrel(bag);
                return true;
            }
        }
        return false;
    }
    // The status round trip: once it is back, every earlier message of this
    // connection has been handled.
    bool Sync() {
        CTandrel answer;
        return Ask(kCKHX, CTandrel(), kCKHA, answer);
    }
};

inline CTandrel beginRequest(uint32_t syncMode, uint32_t collapseMode = 0, bool compatible = true) {
    CTandrel request;
    request.SetDataType(CTandrel::DataType(3));
    if (compatible)
        request.SetCompatibleVersion();
    request.SetSoftware(CTandrel::SoftwareID(2), 5, 3);
    if (collapseMode)
        request.SetCollapseMode(CTandrel::CollapseMode(collapseMode), 0);
    if (syncMode)
        request.SetSynchroMode(CTandrel::SyncMode(syncMode));
    request.SetDocumentGuid(777);
    return request;
}

// The synchro mode of the 'EXBA' answer; -1 when none came.
inline int64_t begin(Sender& sender, const CTandrel& request) {
    CTandrel answer;
    if (!sender.Ask(kEXCB, request, kEXBA, answer))
        return -1;
    return int64_t(uint32_t(answer.GetSynchroMode()));
}

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
        ASSERT_TRUE(host.InitReceiver(port));
    }
    void TearDown() override { host.CloseReceiver(); }

    // Whether the first line comes before the second in the host's log (both present).
    bool Before(const std::string& first, const std::string& second) const {
        const int a = host.IndexOf(first);
        const int b = host.IndexOf(second);
        return a >= 0 && b >= 0 && a < b;
    }
    int Count(const std::string& prefix) const {
        int count = 0;
        for (const std::string& line : host.Log())
            count += line.compare(0, prefix.size(), prefix) == 0;
        return count;
    }

    StandInHost host;
    uint16_t port = 0;
};

}  // namespace receiver_testing
}  // namespace kelvane
