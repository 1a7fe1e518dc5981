// The sender reading the host's answers while its own thread is refused
// memory. A raw peer on loopback plays the host: its answers are written
// whole into the connection before the sender asks, so every block the
// sender's thread asks for while sending, waiting and reading can be refused
// in turn, and what the sender then reports is held against what the host
// said.
#include "Pallisk/SenderCallbacks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "RawSocketPeer.h"
#include "SenderThreadRefusal.h"

namespace kelvane {
namespace {

using namespace socket_testing;

// One answer as the host sends it: the record's bag as the only block of a
// message whose id is the answer code.
Bytes answerFrame(uint32_t code, const CTandrel& record) {
    CCustomData bag;
    EXPECT_TRUE(record.SetTandrel(bag));
    unsigned long long size = 0;
    void* data = bag.SerializeToData(size);
    const Bytes bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    CCustomData::Free(data);
    return frame(code, {bytes});
}

CTandrel readyStatus() {
    CTandrel ready;
    ready.SetExchangeStatus(CTandrel::ExchangeStatusReady);
    return ready;
}

// The host opens the exchange in the synchro mode; it collapses (mode 2)
// and hands back document data and a texture path.
CTandrel openingAnswer(CTandrel::SyncMode mode) {
    CTandrel answer;
    answer.SetSynchroMode(mode);
    answer.SetSoftware(CTandrel::SoftwareHost, 2024, 1);
    answer.SetCollapseMode(CTandrel::CollapseNoSubType, 0);
    CCustomData documentData;
    documentData.SetUInt(7, 3);
    answer.SetDocumentSpecificData(documentData);
    answer.SetTexturePath("maps/wood");
    return answer;
}

CTandrel beginRecord() {
    CTandrel record;
    record.SetSoftware(CTandrel::SoftwareDesign2, 5, 1);
    record.SetCollapseMode(CTandrel::CollapseTakeHost, 0);
    return record;
}

CXArray<unsigned long long> guidList(std::initializer_list<unsigned long long> guids) {
    CXArray<unsigned long long> list;
    for (unsigned long long guid : guids)
        list.Add(guid);
    return list;
}

// The host's answers to a status check and a begin on the sender's connection.
Bytes openingFrames(CTandrel::SyncMode mode) {
    return answerFrame(kSyncCheckHostAnswer, readyStatus()) + answerFrame(kSyncBeginExchangeAnswer, openingAnswer(mode));
}

// A sender connected to a raw host that has accepted it and stopped
// listening: a connection the sender closes cannot be made again.
struct RawHostedSender {
    SenderCallbacks sender;
    int host = -1;

    RawHostedSender() {
        uint16_t port = 0;
        const int listener = rawListener(port);
        sender.InitSender();
        EXPECT_TRUE(sender.SetServerConfig(port, "127.0.0.1"));
        host = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~RawHostedSender() {
        SenderCallbacks::CloseSender();
        close(host);
    }
    // The host's answers, in the connection before the sender asks.
    void Answers(const Bytes& bytes) { rawWrite(host, bytes); }
    bool Opens(CTandrel::SyncMode mode) {
        Answers(openingFrames(mode));
        CTandrel record = beginRecord();
        return sender.BeginExchange(record, false);
    }
    // What the sender has sent so far, and whether it has closed its end.
    Bytes Sent(bool& closed) const {
        Bytes bytes;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t got = recv(host, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                // A sender that closes with the rest of an answer unread resets the connection.
                closed = got == 0 || errno == ECONNRESET;
                return bytes;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }
    // Whether a request with the code reached the host: its code block.
    static bool Holds(const Bytes& sent, uint32_t code) {
        Bytes block;
        put32(block, code);
        return std::search(sent.begin(), sent.end(), block.begin(), block.end()) != sent.end();
    }
    SenderError Error() const {
        unsigned int socketError = 0;
        return sender.GetError(socketError);
    }
};

// A begin whose answer could not be read whole on the sender's side (a
// block refused while reading it) failed, with "no connection" or the memory
// error, but kept the connection: the host had opened the exchange when it
// answered and held it for a sender that never took it, until another begin
// or the connection's end (31 of the 67 refusals). Two more opened the
// exchange with the host's document data or texture path missing from the
// caller's record, which had dropped it for want of room. The connection
// now goes with an answer not read or taken whole. No refusal reads as the
// host's own refusal.
TEST(SenderAnswerRefusal, BeginAnswerReadInPartLeavesNoExchangeOpenOnTheHost) {
    const Bytes answers = openingFrames(CTandrel::SyncGuidQuery);
    std::string leftOpen;
    for (uint64_t refused = 1;; ++refused) {
        SCOPED_TRACE("block " + std::to_string(refused));
        RawHostedSender test;
        test.Answers(answers);
        CTandrel record = beginRecord();
        bool opened = false;
        const uint64_t asked = runRefusingBlock(refused, [&] { opened = test.sender.BeginExchange(record, false); });
        bool closed = false;
        const Bytes sent = test.Sent(closed);
        if (opened) {
            EXPECT_EQ(test.sender.GetSynchroMode(), uint32_t(CTandrel::SyncGuidQuery));
            EXPECT_EQ(test.Error(), kSenderOk);
            CCustomData documentData;
            EXPECT_TRUE(record.GetDocumentSpecificData(documentData));
            unsigned int units = 0;
            documentData.GetUInt(7, units, 0);
            EXPECT_EQ(units, 3u);
            EXPECT_STREQ(record.GetTexturePath().GetString(), "maps/wood");
        } else {
            EXPECT_NE(test.Error(), kSenderRefused);
            EXPECT_EQ(test.sender.GetStateFlags() & SenderCallbacks::kStateCancelled, 0u);
            if (RawHostedSender::Holds(sent, kSyncBeginExchange) && !closed)
                leftOpen += " " + std::to_string(refused);
        }
        if (asked < refused) {
            EXPECT_TRUE(opened);
            break;
        }
    }
    EXPECT_EQ(leftOpen, "") << "refusals that left the host's exchange open";
}

// The two GUID-list queries, each refusal: the host's whole list, or a failed
// query that leaves the caller's list as it was; never a list dropped on this
// side taken for an empty answer. A list the host answers empty still reads
// as empty.
TEST(SenderAnswerRefusal, GuidListAnswersAreTakenWholeOrNotAtAll) {
    const struct {
        const char* what;
        CTandrel::SyncMode mode;
        uint32_t answerCode;
        bool (*query)(SenderCallbacks&, CXArray<unsigned long long>&);
    } rows[] = {
        {"existing GUIDs", CTandrel::SyncGuidQuery, kSyncQueryGuidsAnswer,
         [](SenderCallbacks& sender, CXArray<unsigned long long>& guids) {
             return sender.QueryExistingGuids(guids, CTandrel::DataTypeNode);
         }},
        {"groups", CTandrel::SyncGroupQuery, kSyncQueryGroupsAnswer,
         [](SenderCallbacks& sender, CXArray<unsigned long long>& guids) {
             return sender.QueryGroups(guids, CXArray<unsigned long long>(), CGuidHashSet());
         }},
    };
    CTandrel accepted;
    accepted.SetQueryResult(CTandrel::QueryAccepted);
    CTandrel listed = accepted;
    listed.SetGuids(guidList({7, 8, 9}));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            RawHostedSender test;
            ASSERT_TRUE(test.Opens(row.mode));
            test.Answers(answerFrame(row.answerCode, accepted));
            CXArray<unsigned long long> guids = guidList({1, 2});
            EXPECT_TRUE(row.query(test.sender, guids));
            EXPECT_EQ(guids.GetSize(), 0);
        }
        const Bytes answer = answerFrame(row.answerCode, listed);
        for (uint64_t refused = 1;; ++refused) {
            SCOPED_TRACE("block " + std::to_string(refused));
            RawHostedSender test;
            ASSERT_TRUE(test.Opens(row.mode));
            test.Answers(answer);
            CXArray<unsigned long long> guids = guidList({1, 2});
            bool queried = false;
            const uint64_t asked = runRefusingBlock(refused, [&] { queried = row.query(test.sender, guids); });
            const CXArray<unsigned long long> expected = queried ? guidList({7, 8, 9}) : guidList({1, 2});
            ASSERT_EQ(guids.GetSize(), expected.GetSize());
            for (int i = 0; i < guids.GetSize(); ++i)
                EXPECT_EQ(guids[i], expected[i]);
            if (asked < refused) {
                EXPECT_TRUE(queried);
                break;
            }
        }
    }
}

CGuidActionArrayBase itemsAsked() {
    CGuidActionArrayBase actions;
    for (unsigned long long guid : {42ull, 43ull}) {
        CTandrel item;
        item.SetDataType(CTandrel::DataTypeNode);
        item.SetObjectGuid(guid);
        actions.Add(CGuidActionBase(item));
    }
    return actions;
}

// The verdict flag was set before the map was built: a block refused while
// building it left the flag on a map missing verdicts (15 of the 73
// refusals: 8 with none, 7 with one of the two). The flag now follows the
// whole map; without it every item reads "send as new".
TEST(SenderAnswerRefusal, VerdictsCountOnlyOnceAllAreHeld) {
    CGuidActionArrayBase held = itemsAsked();
    for (int i = 0; i < held.GetSize(); ++i)
        held[i].m_action = CGuidActionBase::ActionNothing;
    CTandrel verdicts;
    verdicts.SetQueryResult(CTandrel::QueryAccepted);
    verdicts.SetQueryGuids(held);
    const Bytes answer = answerFrame(kSyncGuidActionAnswer, verdicts);
    std::string partial;
    for (uint64_t refused = 1;; ++refused) {
        SCOPED_TRACE("block " + std::to_string(refused));
        RawHostedSender test;
        ASSERT_TRUE(test.Opens(CTandrel::SyncGuidQuery));
        test.Answers(answer);
        CGuidActionArrayBase actions = itemsAsked();
        bool queried = false;
        const uint64_t asked = runRefusingBlock(refused, [&] { queried = test.sender.QueryGuids(actions); });
        const bool flagged = test.sender.GetStateFlags() & SenderCallbacks::kStateVerdicts;
        EXPECT_EQ(flagged, queried);
        const unsigned int expected = queried ? CGuidActionBase::ActionNothing : CGuidActionBase::ActionSendNew;
        for (unsigned long long guid : {42ull, 43ull})
            EXPECT_EQ(test.sender.GetGuidCheckMode(CTandrel::DataTypeNode, guid, false, nullptr), expected) << guid;
        if (flagged && !queried)
            partial += " " + std::to_string(refused);
        if (asked < refused) {
            EXPECT_TRUE(queried);
            break;
        }
    }
    EXPECT_EQ(partial, "") << "refusals that left the flag on a part-built map";
}

}  // namespace
}  // namespace kelvane
