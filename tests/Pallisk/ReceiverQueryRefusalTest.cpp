// The receiver's three query answers with memory refused inside the handler:
// each refusal must end in one answer that is either whole or failed
// (QueryResult 0), never an accepted answer that lost its list, and a host
// that mirrors the sender (synchro mode 2) must destroy nothing when its
// answer failed. The refusal falls on the listener thread only, so that the
// test's own sender is served throughout.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Brivenna/StandInHost.h"
#include "HandlerBlockRefusal.h"
#include "ReceiverTestTools.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

using namespace receiver_testing;

constexpr CTandrel::DataType kCollapsed = CTandrel::DataType(6);

// What an answer tells the sender: its result, and its list as (action,
// GUID) per entry of a GUID-action answer or (0, GUID) per listed GUID.
struct Answer {
    uint32_t result = 0;
    std::vector<std::pair<uint32_t, uint64_t>> list;
    bool operator==(const Answer& other) const { return result == other.result && list == other.list; }
};

Answer readAnswer(uint32_t answerCode, const CTandrel& record) {
    Answer answer;
    answer.result = uint32_t(record.GetQueryResult());
    if (answerCode == kEXQA) {
        CGuidActionArrayBase actions;
        record.GetQueryGuids(actions);
        for (int i = 0; i < actions.GetSize(); ++i)
            answer.list.emplace_back(actions[i].m_action, actions[i].m_record.GetObjectGuid());
    } else {
        CXArray<unsigned long long> guids;
        record.GetGuids(guids);
        for (int i = 0; i < guids.GetSize(); ++i)
            answer.list.emplace_back(0u, guids[i]);
    }
    return answer;
}

// The items of the fixtures the host still holds.
std::string heldItems(const StandInHost& host) {
    const std::pair<CTandrel::DataType, uint64_t> items[] = {
        {kNode, 10}, {kNode, 11}, {kNode, 12}, {kMaterial, 20}, {kMaterial, 21}, {kCollapsed, 50}, {kCollapsed, 51},
    };
    std::string held;
    for (const auto& item : items)
        if (host.HasItem(item.first, item.second))
            held += std::to_string(uint32_t(item.first)) + ":" + std::to_string(item.second) + " ";
    return held;
}

struct QueryCase {
    const char* name;
    // Puts the host's items (back) and its answers in place.
    void (*fill)(StandInHost&);
    uint32_t syncMode;
    uint32_t collapseMode;
    uint32_t code;
    uint32_t answerCode;
    CTandrel (*query)();
};

// Nodes 10 (with child 11) and 12, materials 20 and 21.
void mirroredHost(StandInHost& host) {
    host.AddNode(10, 0);
    host.AddNode(11, 10);
    host.AddNode(12, 0);
    host.AddMaterial(20);
    host.AddMaterial(21);
}

// Collapsed nodes 50 {1, 2} and 51 {2, 3}, plain node 10, collapsing with mode 2.
void collapsingHost(StandInHost& host) {
    host.AddCollapsed(50, {1, 2});
    host.AddCollapsed(51, {2, 3});
    host.AddNode(10, 0);
    host.SetCollapseMode(2, 0);
    host.SetAcceptMode(3);
}

CTandrel listedItems() { return guidActionQuery({{10, kNode}, {12, kNode}, {99, kNode}, {21, kMaterial}}); }

CTandrel heldNodes() {
    CTandrel request;
    request.SetDataType(kNode);
    return request;
}

CTandrel groupsOfOne() {
    CTandrel request = guidListRecord({1});
    request.SetDataType(CTandrel::DataType(4));
    return request;
}

const QueryCase kQueries[] = {
    {"GUID-action query, mirroring host", mirroredHost, 2, 0, kEXCQ, kEXQA, listedItems},
    {"existing-GUID query for nodes", collapsingHost, 2, 0, kQGID, kQGIA, heldNodes},
    {"group query, closed over the groups", collapsingHost, 3, 2, kQYGP, kQYGA, groupsOfOne},
};

// Opens an exchange, asks the query with the handler's block of that number
// refused (0: none) and ends the exchange; the answer (none when it did not
// come), what the host held after the query, and the handler's blocks.
struct QueryRun {
    bool answered = false;
    Answer answer;
    std::string held;
    uint64_t blocks = 0;
};

QueryRun askRefused(StandInHost& host, uint16_t port, const QueryCase& query, uint64_t refused) {
    QueryRun run;
    query.fill(host);
    Sender sender(port);
    EXPECT_EQ(begin(sender, beginRequest(query.syncMode, query.collapseMode)), int64_t(query.syncMode));
    host.ClearLog();
    HandlerRefusal::Arm(refused);
    CTandrel answer;
    run.answered = sender.Ask(query.code, query.query(), query.answerCode, answer);
    // The status round trip ends the count: the query's handler is over.
    EXPECT_TRUE(sender.Sync());
    HandlerRefusal::armed = false;
    XDeleteThreadException();
    run.blocks = HandlerRefusal::count;
    run.answer = readAnswer(query.answerCode, answer);
    run.held = heldItems(host);
    sender.Send(kEXCE, CTandrel());
    EXPECT_TRUE(sender.Sync());
    return run;
}

// A query answer whose list was refused its memory went out as accepted
// without the list: the sender took it for "the host holds nothing" or
// "nothing to send again", and a mirroring host destroyed what the sender
// did not list although the sender got no verdicts; a request refused while
// read was taken for an empty list, and everything went. A refusal that
// ended the handler with an exception sent no answer at all.
TEST_F(ReceiverTest, RefusedQueryAnswerIsWholeOrFailed) {
    const InstalledHandlerRefusal installed;
    for (const QueryCase& query : kQueries) {
        SCOPED_TRACE(query.name);
        query.fill(host);
        const std::string before = heldItems(host);
        const QueryRun whole = askRefused(host, port, query, 0);
        ASSERT_TRUE(whole.answered);
        ASSERT_EQ(whole.answer.result, 1u);
        ASSERT_FALSE(whole.answer.list.empty());
        for (uint64_t refused = 1; refused <= whole.blocks; ++refused) {
            SCOPED_TRACE("block " + std::to_string(refused) + " of " + std::to_string(whole.blocks));
            const QueryRun run = askRefused(host, port, query, refused);
            ASSERT_TRUE(run.answered) << "no answer";
            if (run.answer.result == 0) {
                EXPECT_TRUE(run.answer.list.empty());
                EXPECT_EQ(run.held, before) << "a failed answer changes nothing";
            } else {
                EXPECT_EQ(run.answer, whole.answer);
                EXPECT_EQ(run.held, whole.held);
            }
        }
    }
}

}  // namespace
}  // namespace kelvane
