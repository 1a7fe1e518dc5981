// The receiver over real loopback connections: a stand-in host runs the
// receiver, and client sockets in this process speak the sync requests to
// it. Status, begin and end of an exchange, the three queries, deletions
// and a second connection's interruption are checked against the host's
// log; raw peers send what no sender would, and each bad message is dropped
// or ignored while the exchange and the other clients go on.
#include "Pallisk/SceneReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "3DModule/3DTools.h"
#include "3DModule/Io3dmgr.h"
#include "Brivenna/StandInHost.h"
#include "RawSocketPeer.h"
#include "ReceiverTestTools.h"
#include "ScratchFolder.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/KelvaneApplication.h"
#include "ToolsModule/XObject.h"

namespace kelvane {
namespace {

using namespace socket_testing;
using namespace receiver_testing;

CTandrel guidRecord(uint64_t guid) {
    CTandrel record;
    record.SetObjectGuid(guid);
    return record;
}

std::vector<uint64_t> sortedGuids(const CTandrel& record) {
    CXArray<unsigned long long> array;
    record.GetGuids(array);
    std::vector<uint64_t> guids(array.GetData(), array.GetData() + array.GetSize());
    std::sort(guids.begin(), guids.end());
    return guids;
}

// ------------------------------------------------------------------ status, begin, end

TEST_F(ReceiverTest, StatusIsAnsweredInEveryState) {
    Sender holder(port);
    Sender other(port);
    host.SetStatus(3);
    auto status = [](Sender& sender) {
        CTandrel answer;
        return sender.Ask(kCKHX, CTandrel(), kCKHA, answer) ? int(answer.GetExchangeStatus()) : -1;
    };
    EXPECT_EQ(status(holder), 3) << "idle";
    ASSERT_EQ(begin(holder, beginRequest(2)), 2);
    EXPECT_EQ(status(holder), 3) << "holder during the exchange";
    EXPECT_EQ(status(other), 3) << "other connection during the exchange";
    host.SetAcceptMode(0);
    EXPECT_EQ(begin(other, beginRequest(2)), 0);
    EXPECT_EQ(status(other), 3) << "after a refusal";
}

TEST_F(ReceiverTest, BeginExchangeAgreesOnTheMode) {
    struct Row {
        const char* name;
        uint32_t hostWord;
        uint32_t requested;
        bool compatible;
        uint32_t expectedMode;
        const char* expectedEvent;
    };
    const Row rows[] = {
        {"requested 0 takes the host's mode", 3, 0, true, 3, "OnSyncEvent 3"},
        {"3 against 2 gives 2", 2, 3, true, 2, "OnSyncEvent 3"},
        {"1 against 3 gives 1", 3, 1, true, 1, "OnSyncEvent 3"},
        {"incompatible sender", 2, 2, false, 0x10000, "OnSyncEvent 1 65536"},
        {"host refusal returns its word", 0x50000, 2, true, 0x50000, "OnSyncEvent 1 327680"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host.SetAcceptMode(row.hostWord);
        host.ClearLog();
        Sender sender(port);
        CTandrel answer;
        ASSERT_TRUE(sender.Ask(kEXCB, beginRequest(row.requested, 0, row.compatible), kEXBA, answer));
        EXPECT_EQ(uint32_t(answer.GetSynchroMode()), row.expectedMode);
        uint32_t major = 0, minor = 0, sub = 0;
        EXPECT_EQ(uint32_t(answer.GetSoftware(major, minor, sub)), 100u);
        EXPECT_EQ(major, 2024u);
        EXPECT_EQ(minor, 1u);
        EXPECT_GE(host.IndexOf(row.expectedEvent), 0);
        const bool opened = row.expectedMode < 0x10000;
        EXPECT_EQ(host.IsExchangeOpen(), opened);
        EXPECT_EQ(host.IndexOf("SetItemTandrel 3 777") >= 0, opened);
        if (opened) {
            EXPECT_EQ(host.GetSynchroMode(), row.expectedMode);
        }
        sender.Send(kEXCE, CTandrel());
        ASSERT_TRUE(sender.Sync());
    }
}

TEST_F(ReceiverTest, SecondConnectionEndsTheFirstExchange) {
    host.AddNode(10, 0);
    host.AddNode(11, 0);
    host.SetAcceptMode(3);
    Sender first(port);
    Sender second(port);
    ASSERT_EQ(begin(first, beginRequest(3)), 3);
    host.ClearLog();
    EXPECT_EQ(begin(second, beginRequest(3)), 2) << "the interrupting exchange runs at mode 2 at most";
    // The begin has already reset the synchro mode, so the ended exchange sends no event 19.
    EXPECT_EQ(Count("OnSyncEvent 19"), 0);
    EXPECT_TRUE(Before("OnSyncEvent 0", "OnSyncEvent 2"));
    EXPECT_TRUE(Before("OnSyncEvent 2", "OnSyncEvent 3"));

    // Only the new holder may change the host now.
    first.Send(kNDDL, guidRecord(10));
    first.Send(kEXCE, CTandrel());
    ASSERT_TRUE(first.Sync());
    EXPECT_TRUE(host.HasItem(kNode, 10));
    EXPECT_TRUE(host.IsExchangeOpen()) << "'EXCE' of a connection that holds nothing";
    second.Send(kNDDL, guidRecord(11));
    ASSERT_TRUE(second.Sync());
    EXPECT_FALSE(host.HasItem(kNode, 11));
}

TEST_F(ReceiverTest, SameConnectionReopensWithoutInterruption) {
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    host.ClearLog();
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    EXPECT_EQ(host.IndexOf("OnSyncEvent 2"), -1);
}

TEST_F(ReceiverTest, EndExchangeSendsBothSetsAndCleansTouchedParents) {
    host.AddNode(1, 0);
    host.AddNode(2, 1);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    sender.Send(kNDDL, guidRecord(2));
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(sender.Sync());
    // The parent lost its last child node, so it goes as well.
    EXPECT_TRUE(Before("DestroyNode 2", "DestroyNode 1"));
    EXPECT_TRUE(Before("DestroyNode 1", "OnSyncEvent 19 received=[] changed=[]"));
    EXPECT_FALSE(host.IsExchangeOpen());
    EXPECT_EQ(host.GetSynchroMode(), 0u);

    // Without a synchro mode the end sends no event.
    host.ClearLog();
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(sender.Sync());
    EXPECT_EQ(Count("OnSyncEvent 19"), 0);
}

// ------------------------------------------------------------------ queries

TEST_F(ReceiverTest, GuidQueryInModeOneIsRefusedAndChangesNothing) {
    host.AddNode(10, 0);
    host.SetAcceptMode(1);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(1)), 1);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kEXCQ, guidActionQuery({}), kEXQA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 2u);
    EXPECT_TRUE(host.HasItem(kNode, 10));
}

TEST_F(ReceiverTest, GuidQueryInModeTwoAnswersThenDeletesUnlistedChildrenFirst) {
    host.AddNode(10, 0);
    host.AddNode(11, 10);
    host.AddNode(12, 0);
    host.AddMaterial(20);
    host.AddMaterial(21);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kEXCQ, guidActionQuery({{0, kNode}, {99, kNode}, {12, kNode}, {21, kMaterial}}), kEXQA,
                           answer));
    ASSERT_EQ(uint32_t(answer.GetQueryResult()), 1u);
    CGuidActionArrayBase actions;
    answer.GetQueryGuids(actions);
    ASSERT_EQ(actions.GetSize(), 4);
    EXPECT_EQ(actions[0].m_action, 16u) << "no GUID";
    EXPECT_EQ(actions[1].m_action, 1u) << "unknown to the host";
    EXPECT_EQ(actions[2].m_action, 16u) << "held and not newer";
    EXPECT_EQ(actions[3].m_action, 16u);
    ASSERT_TRUE(sender.Sync());
    EXPECT_TRUE(Before("DestroyNode 11", "DestroyNode 10"));
    EXPECT_GE(host.IndexOf("DestroyMaterial 20"), 0);
    EXPECT_TRUE(host.HasItem(kNode, 12));
    EXPECT_TRUE(host.HasItem(kMaterial, 21));
    EXPECT_EQ(Count("DestroyNode 12"), 0);
}

// The query's array as the receiver reads it: a record whose runtime 'GUID'
// holds these bytes under this kind.
CTandrel rawGuidActionQuery(const std::vector<unsigned char>& bytes, uint32_t kind) {
    CTandrel request;
    request.SetDataType(CTandrel::DataType(5));
    request.GetRuntime().SetCustom(xFourCC("GUID"), bytes.data(), uint32_t(bytes.size()), kind);
    return request;
}

// count elements of an empty record and action 0, the least an element takes.
std::vector<unsigned char> emptyGuidActions(uint32_t count, uint32_t elements) {
    CGuidActionArrayBase one;
    one.SetSize(1);
    CTandrel sample;
    sample.SetQueryGuids(one);
    uint32_t size = 0;
    const auto* stored = static_cast<const unsigned char*>(sample.GetRuntime().GetCustomPtr(xFourCC("GUID"), size));
    const std::vector<unsigned char> element(stored + 4, stored + size);
    std::vector<unsigned char> bytes(4 + size_t(elements) * element.size());
    std::memcpy(bytes.data(), &count, 4);
    for (uint32_t i = 0; i < elements; ++i)
        std::memcpy(bytes.data() + 4 + size_t(i) * element.size(), element.data(), element.size());
    return bytes;
}

TEST_F(ReceiverTest, GuidQueryWithAnUnreadableArrayFailsAndKeepsTheHostItems) {
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        uint32_t kind;
    } rows[] = {
        {"count beyond its bytes", emptyGuidActions(3, 2), kCustomBinary},
        // Every element complete: only the count limit refuses it.
        {"one element too many", emptyGuidActions(kMaxGuidActions + 1, kMaxGuidActions + 1), kCustomBinary},
        {"GUID list, not an action array", emptyGuidActions(1, 1), kCustomArray},
        // What a request that lost its array on the way reads as.
        {"no array", {}, kCustomBinary},
    };
    for (const auto& row : rows) {
        host.AddNode(10, 0);
        host.AddMaterial(20);
        Sender sender(port);
        ASSERT_EQ(begin(sender, beginRequest(2)), 2) << row.name;
        CTandrel answer;
        ASSERT_TRUE(sender.Ask(kEXCQ, rawGuidActionQuery(row.bytes, row.kind), kEXQA, answer)) << row.name;
        EXPECT_EQ(uint32_t(answer.GetQueryResult()), 0u) << row.name;
        ASSERT_TRUE(sender.Sync());
        EXPECT_TRUE(host.HasItem(kNode, 10)) << row.name;
        EXPECT_TRUE(host.HasItem(kMaterial, 20)) << row.name;
        sender.Send(kEXCE, CTandrel());
        ASSERT_TRUE(sender.Sync());
    }
}

TEST_F(ReceiverTest, GuidQueryDestroysAMovedNodeAndCleansItsOldParentAtTheEnd) {
    host.AddNode(1, 0);
    host.AddNode(2, 1);
    host.AddNode(3, 0);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    CGuidActionArrayBase actions;
    for (auto item : {std::pair<unsigned long long, unsigned long long>{1, 0}, {2, 3}, {3, 0}}) {
        CTandrel record;
        record.SetDataType(kNode);
        record.SetObjectGuid(item.first);
        record.SetParentGuid(item.second, false);
        actions.Add(CGuidActionBase(record));
    }
    CTandrel request;
    request.SetDataType(CTandrel::DataType(5));
    request.SetQueryGuids(actions);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kEXCQ, request, kEXQA, answer));
    CGuidActionArrayBase verdicts;
    answer.GetQueryGuids(verdicts);
    ASSERT_EQ(verdicts.GetSize(), 3);
    EXPECT_EQ(verdicts[1].m_action, 1u) << "destroyed, so sent again as new";
    EXPECT_FALSE(host.HasItem(kNode, 2));
    EXPECT_TRUE(host.HasItem(kNode, 1)) << "the old parent waits for the end of the exchange";
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(sender.Sync());
    EXPECT_FALSE(host.HasItem(kNode, 1));
    EXPECT_TRUE(host.HasItem(kNode, 3));
}

TEST_F(ReceiverTest, ExistingGuidQueryAnswersOnlyTheHolder) {
    host.AddMaterial(20);
    host.AddMaterial(21);
    host.AddNode(10, 0);
    host.AddCollapsed(50, {5, 6});
    Sender sender(port);
    CTandrel materials;
    materials.SetDataType(kMaterial);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kQGID, materials, kQGIA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 0u) << "outside an exchange";
    EXPECT_TRUE(sortedGuids(answer).empty());

    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    ASSERT_TRUE(sender.Ask(kQGID, materials, kQGIA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 1u);
    EXPECT_EQ(sortedGuids(answer), (std::vector<uint64_t>{20, 21}));
    CTandrel nodes;
    nodes.SetDataType(kNode);
    ASSERT_TRUE(sender.Ask(kQGID, nodes, kQGIA, answer));
    EXPECT_EQ(sortedGuids(answer), (std::vector<uint64_t>{5, 6, 10}));

    Sender other(port);
    ASSERT_TRUE(other.Ask(kQGID, materials, kQGIA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 0u) << "another connection";
}

TEST_F(ReceiverTest, GroupQueryClosureEndsOnAChainedHost) {
    // Each collapsed node shares one source node with the next, and the last
    // with the first: the closure must reach all of them and stop.
    host.AddCollapsed(100, {1, 2});
    host.AddCollapsed(101, {2, 3});
    host.AddCollapsed(102, {3, 4});
    host.AddCollapsed(103, {4, 1});
    host.SetCollapseMode(2, 0);
    host.SetAcceptMode(3);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(3, 2)), 3);
    CTandrel query = guidListRecord({1});
    query.SetDataType(CTandrel::DataType(4));
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kQYGP, query, kQYGA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 1u);
    EXPECT_EQ(sortedGuids(answer), (std::vector<uint64_t>{1, 2, 3, 4}));
}

// A collapsed node of the host: its GUID and its source nodes in order.
struct Group {
    unsigned long long guid;
    std::vector<unsigned long long> members;
};

// The host's answer to a groups question (mode 2), read from the groups
// rather than asked: every group that is the GUID or holds it, in ascending
// order of their GUIDs, adds its source nodes in their order.
bool plainGroups(const std::vector<Group>& groups, unsigned long long guid, GuidSet& set) {
    bool found = false;
    for (const Group& group : groups) {
        if (group.guid != guid && std::count(group.members.begin(), group.members.end(), guid) == 0)
            continue;
        found = true;
        for (unsigned long long member : group.members)
            set.Insert(member);
    }
    return found;
}

// A group query's answer, in order, as the plain scan gives it: the set made
// from the deleted and the listed GUIDs, then closed by scanning the table
// from its start, again whenever a GUID's groups grew it.
std::vector<uint64_t> plainGroupAnswer(const std::vector<Group>& groups, const std::vector<uint64_t>& list,
                                       const std::vector<uint64_t>& deleted) {
    GuidSet set;
    for (uint64_t guid : deleted)
        plainGroups(groups, guid, set);
    for (uint64_t guid : deleted)
        set.Remove(guid);
    for (uint64_t guid : list)
        if (!plainGroups(groups, guid, set))
            set.Insert(guid);
    GuidSet done;
    for (bool grown = true; grown;) {
        grown = false;
        CXArray<unsigned long long> members;
        set.CopyTo(members);
        for (int i = 0; i < members.GetSize() && !grown; ++i) {
            if (!done.Insert(members[i]))
                continue;
            const unsigned int before = set.GetCount();
            plainGroups(groups, members[i], set);
            grown = set.GetCount() > before;
        }
    }
    CXArray<unsigned long long> answer;
    set.CopyTo(answer);
    return std::vector<uint64_t>(answer.GetData(), answer.GetData() + answer.GetSize());
}

TEST_F(ReceiverTest, GroupQueryClosureMatchesThePlainScanInOrder) {
    // Scenes whose groups chain into each other: the closure grows the set
    // many times, by one GUID and by several, through table rebuilds, and
    // into the marks the removal of the deleted GUIDs left. The answer's
    // order is the table's, so it pins where each GUID landed. Then the
    // host's groups change, twice, and the same query is asked again.
    struct Scene {
        std::vector<Group> groups;
        std::vector<uint64_t> list;
        std::vector<uint64_t> deleted;
    };
    // Eight deleted GUIDs leave eight marks in the first table of 23 slots,
    // which the closure then rebuilds at that same size, with GUIDs still
    // to ask.
    std::vector<Scene> scenes{{{{500, {100}}, {501, {101}}, {502, {102}}, {503, {103}}, {504, {104}},
                                {505, {105}}, {506, {106}}, {507, {107}}, {600, {3, 9, 6, 1}}, {601, {5, 1}},
                                {602, {8, 11, 3, 3, 7}}, {603, {8, 8, 7}}, {604, {10, 6, 6, 9}}},
                               {5},
                               {100, 101, 102, 103, 104, 105, 106, 107}}};
    // Random scenes, each in a GUID range of its own: 60 groups of up to 16
    // of 150 source nodes, with up to 21 of them deleted.
    std::mt19937 random(83);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int i = 0; i < 16; ++i) {
        const unsigned long long base = 10000 * (i + 1);
        const auto source = [&] { return base + unsigned(pick(1, 150)); };
        Scene scene;
        for (int k = 0; k < 60; ++k) {
            Group group{base + 5000 + unsigned(k), {}};
            for (int count = pick(1, 16); count > 0; --count)
                group.members.push_back(source());
            scene.groups.push_back(group);
        }
        scene.list = {source(), base + 151};
        for (int count = i * 21 / 15; count > 0; --count)
            scene.deleted.push_back(source());
        scenes.push_back(scene);
    }

    host.SetCollapseMode(2, 0);
    host.SetAcceptMode(3);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(3, 2)), 3);
    const auto ask = [&](const Scene& scene) {
        CTandrel query = guidListRecord(scene.list);
        query.SetDataType(CTandrel::DataType(4));
        CXArray<unsigned long long> deleted;
        for (uint64_t guid : scene.deleted)
            deleted.Add(guid);
        query.SetDeletedGuids(deleted);
        CTandrel answer;
        ASSERT_TRUE(sender.Ask(kQYGP, query, kQYGA, answer));
        CXArray<unsigned long long> guids;
        answer.GetGuids(guids);
        EXPECT_EQ(std::vector<uint64_t>(guids.GetData(), guids.GetData() + guids.GetSize()),
                  plainGroupAnswer(scene.groups, scene.list, scene.deleted));
        // The host's membership answers follow the same changes.
        std::vector<uint64_t> probes = scene.list;
        for (const Group& group : scene.groups) {
            probes.push_back(group.guid);
            probes.insert(probes.end(), group.members.begin(), group.members.end());
        }
        for (uint64_t guid : probes) {
            const bool member = std::any_of(scene.groups.begin(), scene.groups.end(), [guid](const Group& group) {
                return std::count(group.members.begin(), group.members.end(), guid) != 0;
            });
            EXPECT_EQ(host.IsCollapsedMember(guid), member) << guid;
        }
    };
    for (Scene& scene : scenes) {
        const unsigned long long first = scene.groups[0].guid;
        SCOPED_TRACE(first);
        for (const Group& group : scene.groups)
            host.AddCollapsed(group.guid, group.members);
        ask(scene);

        // One group goes and one GUID leaves every group, and both are
        // asked for, as GUIDs of no group; then a group arrives with a sync
        // record. The host's answers follow each change.
        const unsigned long long gone = scene.groups.back().guid;
        host.DetachCollapsedNode(gone);
        scene.groups.pop_back();
        const unsigned long long leaving = scene.groups.back().members[0];
        host.DetachCollapsedNode(leaving);
        for (Group& group : scene.groups)
            group.members.erase(std::remove(group.members.begin(), group.members.end(), leaving),
                                group.members.end());
        scene.list.push_back(gone);
        scene.list.push_back(leaving);
        ask(scene);
        CTandrel record;
        record.SetObjectGuid(first + 9000);
        for (unsigned long long member :
             std::vector<unsigned long long>{scene.list[0], scene.list.back() + 1, scene.groups[1].members[0]})
            record.AddNodeGuid(member);
        host.ReceiveCollapsedNode(record, nullptr, nullptr);
        scene.groups.push_back({first + 9000, host.CollapsedMembers(first + 9000)});
        ASSERT_EQ(scene.groups.back().members.size(), 3u);
        ask(scene);
    }
}

TEST_F(ReceiverTest, GroupQueryLeavesOutDeletedGuids) {
    host.AddCollapsed(100, {1, 2, 3});
    host.SetCollapseMode(2, 0);
    host.SetAcceptMode(3);
    Sender sender(port);
    // With propagation prevented the group is not closed again over its members.
    CTandrel beginning = beginRequest(3, 2);
    beginning.PreventMaterialPropagation(true);
    ASSERT_EQ(begin(sender, beginning), 3);
    CXArray<unsigned long long> deleted;
    deleted.Add(1);
    CTandrel query;
    query.SetDataType(CTandrel::DataType(4));
    query.SetDeletedGuids(deleted);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kQYGP, query, kQYGA, answer));
    EXPECT_EQ(sortedGuids(answer), (std::vector<uint64_t>{2, 3})) << "the others of its group, not itself";
}

TEST_F(ReceiverTest, GroupQueryWithoutHostCollapseIsRefused) {
    Sender sender(port);
    host.SetAcceptMode(3);
    ASSERT_EQ(begin(sender, beginRequest(3)), 3);
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kQYGP, guidListRecord({1}), kQYGA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 2u);
}

// ------------------------------------------------------------------ deletions

TEST_F(ReceiverTest, NodeListDeletesChildrenFirst) {
    host.AddNode(10, 0);
    host.AddNode(11, 10);
    host.AddNode(12, 11, 1);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    sender.Send(kNSDL, guidListRecord({10, 12, 11}));
    ASSERT_TRUE(sender.Sync());
    EXPECT_TRUE(Before("DestroyNode 12", "DestroyNode 11"));
    EXPECT_TRUE(Before("DestroyNode 11", "DestroyNode 10"));
    EXPECT_TRUE(Before("DeleteFoldedGroup 12", "DestroyNode 12")) << "a folded group goes with its node";
}

TEST_F(ReceiverTest, DeepChainDeletesEveryChildBeforeItsParent) {
    // A chain 100 nodes deep, named top first; and two nodes that name each
    // other as parent, whose depth the host must still answer.
    std::vector<uint64_t> chain;
    for (unsigned long long guid = 100; guid < 200; ++guid) {
        host.AddNode(guid, guid == 100 ? 0 : guid - 1);
        chain.push_back(guid);
    }
    for (uint64_t guid : {300, 301}) {
        host.AddNode(guid, guid ^ 1);
        chain.push_back(guid);
    }
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    sender.Send(kNSDL, guidListRecord(chain));
    ASSERT_TRUE(sender.Sync());
    for (unsigned long long guid = 101; guid < 200; ++guid)
        EXPECT_TRUE(Before("DestroyNode " + std::to_string(guid), "DestroyNode " + std::to_string(guid - 1))) << guid;
    EXPECT_FALSE(host.HasItem(kNode, 300));
    EXPECT_FALSE(host.HasItem(kNode, 301));
}

// The host keeps what it learnt of its tree from one deletion to the next,
// and must learn again when its nodes change: nodes created and a node
// moved after a first deletion are still deleted children first, and a
// parent that lost a child but gained another is kept at the end.
TEST_F(MergeFixture, DeletionOrderFollowsTheTreeAsItChanges) {
    host.AddNode(10, 0);
    host.AddNode(11, 10);
    host.AddNode(30, 0);
    host.AddNode(31, 0);
    host.AddNode(40, 0);
    host.AddNode(41, 40);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    sender.Send(kNSDL, guidListRecord({10, 11, 41}));
    ASSERT_TRUE(sender.Sync());
    ASSERT_TRUE(Before("DestroyNode 11", "DestroyNode 10"));

    // 20 and 21 below it are new, 42 is new below 40; 30 moves below 31 (a newer record).
    C3DScene* scene = C3DScene::Create();
    addNode(*scene, nullptr, nodeRecord(20), nullptr);
    addNode(*scene, nullptr, nodeRecord(21, 20), nullptr);
    addNode(*scene, nullptr, nodeRecord(42, 40), nullptr);
    CTandrel moved = nodeRecord(30, 31);
    moved.SetModifiedTime(2000);
    addNode(*scene, nullptr, moved, nullptr);
    SendNodes(sender, scene);
    ASSERT_EQ(host.GetItem(kNode, 30).parent, 31u);

    host.ClearLog();
    sender.Send(kNSDL, guidListRecord({20, 31, 21, 30}));
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(sender.Sync());
    EXPECT_TRUE(Before("DestroyNode 21", "DestroyNode 20"));
    EXPECT_TRUE(Before("DestroyNode 30", "DestroyNode 31"));
    EXPECT_TRUE(host.HasItem(kNode, 40)) << "40 holds 42";
    EXPECT_EQ(host.IndexOf("DestroyNode 40"), -1);
}

// A parent the sender sent in this exchange is one it still holds: it stays
// on the host when its last child node is deleted; a parent it did not send
// is cleaned up at the end as before.
TEST_F(MergeFixture, EmptiedParentTheSenderSentIsKept) {
    host.AddNode(1, 0);
    host.AddNode(2, 1);
    host.AddNode(5, 0);
    host.AddNode(6, 5);
    Sender sender(port);
    Open(sender);
    C3DScene* scene = C3DScene::Create();
    addNode(*scene, nullptr, nodeRecord(1), nullptr);
    SendScene(sender, scene);
    ASSERT_GE(host.IndexOf("UpdateNode 1"), 0);
    sender.Send(kNSDL, guidListRecord({2, 6}));
    sender.Send(kEXCE, CTandrel());
    ASSERT_TRUE(sender.Sync());
    EXPECT_TRUE(host.HasItem(kNode, 1));
    EXPECT_EQ(host.IndexOf("DestroyNode 1"), -1);
    EXPECT_FALSE(host.HasItem(kNode, 5));
    EXPECT_TRUE(Before("DestroyNode 6", "DestroyNode 5"));
}

// ------------------------------------------------------------------ bad input

TEST_F(ReceiverTest, BadInputIsDroppedWhileTheExchangeGoesOn) {
    host.AddNode(10, 0);
    host.AddNode(11, 0);
    Sender holder(port);
    ASSERT_EQ(begin(holder, beginRequest(2)), 2);
    host.ClearLog();

    // The bag of a delete request for node 10, as raw bytes.
    const Bytes deleteBag = [] {
        CCustomData bag;
        guidRecord(10).SetTandrel(bag);
        unsigned long long size = 0;
        void* bytes = bag.SerializeToData(size);
        Bytes copy(static_cast<uint8_t*>(bytes), static_cast<uint8_t*>(bytes) + size);
        CCustomData::Free(bytes);
        return copy;
    }();
    const Bytes code = [] {
        Bytes bytes;
        put32(bytes, kNDDL);
        return bytes;
    }();
    const Bytes unknownCode = [] {
        Bytes bytes;
        put32(bytes, xFourCC("ZZZZ"));
        return bytes;
    }();
    struct Row {
        const char* name;
        Bytes bytes;
        bool dropped;
    };
    const Row rows[] = {
        {"peer gone mid-frame", header(64, 1, 2) + lengthField(4), true},
        {"2^62-byte header", header(uint64_t(1) << 62, 1, 1), true},
        {"blocks past the payload", header(12, 1, 1) + lengthField(400) + code, true},
        {"bag length larger than its bytes", frame(1, {code, lengthField(uint64_t(1) << 40) + text("CUS5")}), false},
        {"unknown code", frame(1, {unknownCode}), false},
        {"delete from another socket", frame(1, {code, deleteBag}), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int peer = rawConnect(port);
        ASSERT_GE(peer, 0);
        rawWrite(peer, row.bytes);
        if (row.dropped) {
            if (row.bytes.size() < 40)
                shutdown(peer, SHUT_WR);
            EXPECT_TRUE(rawSeesClose(peer));
        } else {
            // Still served: a status request on the same connection is answered.
            rawWrite(peer, frame(1, {[] {
                                         Bytes bytes;
                                         put32(bytes, kCKHX);
                                         return bytes;
                                     }()}));
            const Bytes answer = rawReadAll(peer, 16);
            ASSERT_GE(answer.size(), 16u);
            EXPECT_EQ(answer[8] | answer[9] << 8 | answer[10] << 16 | uint32_t(answer[11]) << 24, kCKHA);
        }
        close(peer);
    }
    // The holder's own request with a bag that cannot be read deletes nothing.
    const Bytes nodesCode = [] {
        Bytes bytes;
        put32(bytes, kNSDL);
        return bytes;
    }();
    const Bytes garbled = frame(1, {nodesCode, lengthField(uint64_t(1) << 40) + text("ARRA")});
    ASSERT_TRUE(holder.socket.SendData(garbled.data(), garbled.size()));
    ASSERT_TRUE(holder.Sync());
    EXPECT_EQ(Count("Destroy"), 0) << "the host is not called for any of them";
    EXPECT_TRUE(host.IsExchangeOpen());
    holder.Send(kNDDL, guidRecord(11));
    ASSERT_TRUE(holder.Sync());
    EXPECT_FALSE(host.HasItem(kNode, 11)) << "the holder goes on";
}

// Counts the allocations made on any thread but the test's own (the
// receiver's listener, that is) while it is installed.
class ListenerAllocationCount {
public:
    ListenerAllocationCount() {
        s_testThread = std::this_thread::get_id();
        s_count = 0;
        memoryCallbackNotify = MemoryCallbacks{Allocate, nullptr, Release};
    }
    ~ListenerAllocationCount() { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
    ListenerAllocationCount(const ListenerAllocationCount&) = delete;
    ListenerAllocationCount& operator=(const ListenerAllocationCount&) = delete;
    uint64_t Count() const { return s_count; }

private:
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (std::this_thread::get_id() != s_testThread)
            ++s_count;
        return kind == kMemCalloc ? std::calloc(1, size_t(size)) : std::malloc(size_t(size));
    }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }

    static inline std::thread::id s_testThread;
    static inline std::atomic<uint64_t> s_count{0};
};

// The most bytes held at once in blocks that threads other than the test's
// (the receiver's listener, that is) allocated, while it is installed.
class ListenerPeakBytes {
public:
    ListenerPeakBytes() {
        s_testThread = std::this_thread::get_id();
        s_live = s_peak = 0;
        s_blocks.clear();
        memoryCallbackNotify = MemoryCallbacks{Allocate, Reallocate, Release};
    }
    ~ListenerPeakBytes() { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
    ListenerPeakBytes(const ListenerPeakBytes&) = delete;
    ListenerPeakBytes& operator=(const ListenerPeakBytes&) = delete;
    uint64_t Peak() const { return s_peak; }

private:
    static void Track(void* block, uint64_t size) {
        if (!block || std::this_thread::get_id() == s_testThread)
            return;
        std::lock_guard<std::mutex> lock(s_mutex);
        s_blocks[block] = size;
        s_live += size;
        s_peak = std::max(s_peak, s_live);
    }
    static void Untrack(void* block) {
        std::lock_guard<std::mutex> lock(s_mutex);
        const auto found = s_blocks.find(block);
        if (found == s_blocks.end())
            return;
        s_live -= found->second;
        s_blocks.erase(found);
    }
    static void* Allocate(uint64_t size, uint64_t kind) {
        void* block = kind == kMemCalloc ? std::calloc(1, size_t(size)) : std::malloc(size_t(size));
        Track(block, size);
        return block;
    }
    static void* Reallocate(void* pointer, uint64_t size) {
        Untrack(pointer);
        void* block = std::realloc(pointer, size_t(size));
        Track(block, size);
        return block;
    }
    static void Release(void* pointer, uint64_t) {
        Untrack(pointer);
        std::free(pointer);
    }

    static inline std::thread::id s_testThread;
    static inline std::mutex s_mutex;
    static inline std::unordered_map<void*, uint64_t> s_blocks;
    static inline uint64_t s_live = 0;
    static inline uint64_t s_peak = 0;
};

TEST_F(ReceiverTest, GuidQueryHoldsALargeElementFewTimesAndAnswersItWhole) {
    // One node the host does not hold, its record carrying 16 MB: the answer
    // sends it back as it came, and the receiver holds the message, its bag
    // and the verdicts but no further copies of it at once.
    constexpr uint32_t kBlob = xFourCC("BLOB");
    std::vector<unsigned char> blob(16u << 20);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    CGuidActionArrayBase actions;
    actions.SetSize(1);
    CTandrel& element = actions[0].m_record;
    element.SetDataType(kNode);
    element.SetObjectGuid(99);
    element.SetCustom(kBlob, blob.data(), uint32_t(blob.size()), kCustomBinary);
    CTandrel query;
    query.SetDataType(CTandrel::DataType(5));
    query.SetQueryGuids(actions);
    actions.RemoveAll();

    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 2);
    CTandrel answer;
    uint64_t peak = 0;
    {
        ListenerPeakBytes watch;
        ASSERT_TRUE(sender.Ask(kEXCQ, query, kEXQA, answer));
        peak = watch.Peak();
    }
    ASSERT_EQ(uint32_t(answer.GetQueryResult()), 1u);
    answer.GetQueryGuids(actions);
    ASSERT_EQ(actions.GetSize(), 1);
    EXPECT_EQ(actions[0].m_action, 1u);
    uint32_t size = 0;
    const void* back = actions[0].m_record.GetCustomPtr(kBlob, size);
    ASSERT_EQ(size, blob.size());
    EXPECT_EQ(std::memcmp(back, blob.data(), size), 0);
    EXPECT_LT(peak, uint64_t(6) * blob.size()) << peak / double(blob.size()) << " times the element";
}

TEST_F(ReceiverTest, NodeListsNobodyMayMergeAreNotBuilt) {
    constexpr int kNodes = 20000;
    C3DScene* scene = C3DScene::Create();
    CXArray<C3DSceneNode*> nodes;
    for (int i = 0; i < kNodes; ++i)
        nodes.Add(addNode(*scene, nullptr, nodeRecord(uint64_t(i) + 1), nullptr));
    for (const bool otherHolds : {false, true}) {
        Sender holder(port);
        if (otherHolds) {
            ASSERT_EQ(begin(holder, beginRequest(2)), 2);
        }
        Sender peer(port);
        ASSERT_TRUE(peer.Sync());
        uint64_t allocations = 0;
        {
            ListenerAllocationCount count;
            ASSERT_TRUE(peer.socket.SendNodes(nullptr, nodes, nullptr, nullptr));
            ASSERT_TRUE(peer.Sync());
            allocations = count.Count();
        }
        EXPECT_LT(allocations, uint64_t(kNodes / 10)) << (otherHolds ? "another connection holds" : "no exchange");
        EXPECT_EQ(Count("CreateNode"), 0);
        if (otherHolds) {
            holder.Send(kEXCE, CTandrel());
            ASSERT_TRUE(holder.Sync());
        }
    }
    static_cast<CInstanciatedObject*>(scene)->Delete();
}

TEST_F(ReceiverTest, NewConnectionDoesNotInheritAGoneHoldersExchange) {
    host.AddNode(10, 0);
    {
        Sender holder(port);
        ASSERT_EQ(begin(holder, beginRequest(2)), 2);
    }
    // The listener drops the closed connection; a new one may get its descriptor.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Sender next(port);
    next.Send(kNDDL, guidRecord(10));
    ASSERT_TRUE(next.Sync());
    EXPECT_TRUE(host.HasItem(kNode, 10));
}

// The host's cancel reaches a message still arriving: the read stops, the
// connection goes, nothing of the message reaches the host, and the next
// sender's exchange starts afresh. A stalled frame used to hold the listener
// until the stall limit with the cancel never asked.
TEST_F(ReceiverTest, CancelStopsAMessageInTransit) {
    const auto nodeList = [] {
        C3DScene* scene = C3DScene::Create();
        addNode(*scene, nullptr, nodeRecord(40), cubeObject());
        CXArray<C3DSceneNode*> nodes;
        C3DNodePos cursor = scene->GetFirstNode(nullptr, kWalkNodesWithoutObject, nullptr);
        while (C3DSceneNode* node = scene->GetNextNode(cursor))
            nodes.Add(node);
        const Bytes bytes = SentBytes<CDynClientSocket>(
            [&](CDynClientSocket& client) { return client.SendNodes(scene, nodes, nullptr, nullptr); });
        static_cast<CInstanciatedObject*>(scene)->Delete();
        return bytes;
    }();
    struct Row {
        const char* name;
        Bytes bytes;
    };
    const Row rows[] = {
        {"node list stalled after its first bytes", Bytes(nodeList.begin(), nodeList.begin() + 40)},
        {"whole node list", nodeList},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> cancel{false};
        host.SetProgressCallback(
            [](ReceiverCallbacks::ProgressEvent, unsigned int, void* data) {
                return static_cast<std::atomic<bool>*>(data)->load();
            },
            &cancel);
        Sender holder(port);
        ASSERT_EQ(begin(holder, beginRequest(2)), 2);
        host.ClearLog();
        cancel = true;
        ASSERT_TRUE(holder.socket.SendData(row.bytes.data(), row.bytes.size()));
        EXPECT_TRUE(rawSeesClose(holder.socket.GetHandle()));
        EXPECT_TRUE(host.IsCancelled());
        unsigned int socketError = 0;
        EXPECT_EQ(host.GetError(socketError), 1u);
        EXPECT_EQ(Count("OnSyncEvent 4"), 0) << "no scene reached the host";
        EXPECT_FALSE(host.HasItem(kNode, 40));

        cancel = false;
        Sender next(port);
        ASSERT_EQ(begin(next, beginRequest(2)), 2);
        EXPECT_EQ(Count("OnSyncEvent 2"), 1) << "the cancelled exchange is ended";
        EXPECT_FALSE(host.IsCancelled());
        next.Send(kEXCE, CTandrel());
        ASSERT_TRUE(next.Sync());
        host.SetProgressCallback(nullptr, nullptr);
    }
}

TEST_F(ReceiverTest, RefusedBeginOpensNothing) {
    host.AddNode(10, 0);
    host.SetAcceptMode(0);
    Sender sender(port);
    ASSERT_EQ(begin(sender, beginRequest(2)), 0);
    sender.Send(kNDDL, guidRecord(10));
    sender.Send(kNSDL, guidListRecord({10}));
    CTandrel answer;
    ASSERT_TRUE(sender.Ask(kEXCQ, guidActionQuery({{10, kNode}}), kEXQA, answer));
    EXPECT_EQ(uint32_t(answer.GetQueryResult()), 0u);
    EXPECT_TRUE(host.HasItem(kNode, 10));
    EXPECT_EQ(Count("Destroy"), 0);
}

// ------------------------------------------------------------------ start and stop

TEST(ReceiverLifecycle, InitTwiceStartsOneServerAndCloseWithoutReceiverDoesNothing) {
    StandInHost host;
    EXPECT_TRUE(host.CloseReceiver());
    const uint16_t port = freePort();
    ASSERT_TRUE(host.InitReceiver(port));
    EXPECT_TRUE(host.InitReceiver(freePort())) << "kept as it is";
    Sender sender(port);
    EXPECT_TRUE(sender.Sync());
    EXPECT_TRUE(host.CloseReceiver());
    EXPECT_TRUE(host.CloseReceiver());
    EXPECT_LT(rawConnect(port), 0) << "nothing listens any more";
}

TEST(ReceiverLifecycle, TakenPortFailsAndLeavesNothingRunning) {
    StandInHost host;
    uint16_t port = 0;
    const int taken = rawListener(port);
    ASSERT_GE(taken, 0);
    EXPECT_FALSE(host.InitReceiver(port));
    close(taken);
    // The failed start left no receiver behind: a new one starts.
    const uint16_t next = freePort();
    ASSERT_TRUE(host.InitReceiver(next));
    Sender sender(next);
    EXPECT_TRUE(sender.Sync());
    host.CloseReceiver();
}

// The faces of the scene in the file; -1 when it cannot be read.
int facesInFile(const std::string& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    C3DScene* scene = io.Read(nullptr);
    if (!scene)
        return -1;
    const int faces = scene->GetFaceNbr();
    DeleteMe(static_cast<CInstanciatedObject*>(scene));
    return faces;
}

TEST(ReceiverLifecycle, CloseLeavesTheLibraryTheHostStartedRunning) {
    // The host started the library (file types and format plug-ins) itself.
    InitKelvaneApplication(nullptr, kAppFileTypes | kAppPlugins, nullptr);
    ScratchFolder scratch;
    const std::string path = scratch / "cube.stl";
    {
        C3DScene* scene = C3DScene::Create();
        scene->AddNode(nullptr, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0), true);
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
        ASSERT_TRUE(io.Save(scene, nullptr)) << "written by the format plug-in";
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
    StandInHost host;
    const uint16_t port = freePort();
    ASSERT_TRUE(host.InitReceiver(port));
    Sender sender(port);
    EXPECT_TRUE(sender.Sync());
    EXPECT_TRUE(host.CloseReceiver());
    EXPECT_TRUE(KelvaneApplicationStarted());
    EXPECT_EQ(facesInFile(path), 12) << "the plug-in formats still read";
}

// A host that tries to close the receiver from inside a handler.
class ClosingHost : public StandInHost {
public:
    CTandrel::ExchangeStatus QueryExchangeStatus() override {
        closed = CloseReceiver();
        return StandInHost::QueryExchangeStatus();
    }
    // A progress callback that closes the receiver; no cancel.
    static bool CloseFromProgress(ReceiverCallbacks::ProgressEvent, unsigned int, void* data) {
        ClosingHost& self = *static_cast<ClosingHost*>(data);
        ++self.progressAsks;
        return !self.CloseReceiver();
    }
    std::atomic<bool> closed{false};
    std::atomic<int> progressAsks{0};
};

TEST(ReceiverLifecycle, CloseFromAHandlerIsRefused) {
    ClosingHost host;
    const uint16_t port = freePort();
    ASSERT_TRUE(host.InitReceiver(port));
    Sender sender(port);
    EXPECT_TRUE(sender.Sync());
    EXPECT_TRUE(host.closed);
    EXPECT_TRUE(sender.Sync()) << "still serving";

    // The progress callback runs on the listener thread too, also while a
    // message is still being read: closing from there used to wait forever
    // for the listener, that is, for itself.
    host.SetProgressCallback(&ClosingHost::CloseFromProgress, &host);
    EXPECT_TRUE(sender.Sync());
    EXPECT_GT(host.progressAsks, 0);
    host.SetProgressCallback(nullptr, nullptr);
    EXPECT_TRUE(sender.Sync()) << "still serving";
    host.CloseReceiver();
}

// ------------------------------------------------------------------ host-side operations

TEST(ReceiverCallbacksState, MaterialTablesAndEventsKeepTheirRules) {
    StandInHost host;
    EXPECT_EQ(host.GetMaterialBinding(0), 1u);
    EXPECT_EQ(host.GetMaterialName(1), CXTString<char>("Undefined material"));
    EXPECT_EQ(host.GetMaterialName(5), CXTString<char>(""));

    C3DScene* first = C3DScene::Create();
    C3DScene* second = C3DScene::Create();
    host.SendSyncEvent(ReceiverCallbacks::kSyncScene, first);
    EXPECT_EQ(host.GetCurrentScene(), first);
    host.SendSyncEvent(ReceiverCallbacks::kSyncReplaceScene, second);
    EXPECT_EQ(host.GetCurrentScene(), second);
    host.SendSyncEvent(ReceiverCallbacks::kSyncSceneDone, nullptr);
    EXPECT_EQ(host.GetCurrentScene(), nullptr);
    EXPECT_EQ(host.Log(), (std::vector<std::string>{"OnSyncEvent 4", "OnSyncEvent 18", "OnSyncEvent 18"}));

    ReceiverCallbacks::ExchangeInfo info{3, 7, 2, 71, 2, 0};
    host.SendSyncEvent(ReceiverCallbacks::kSyncOpened, &info);
    EXPECT_EQ(host.GetSenderSoftware(), 3u);
    EXPECT_EQ(host.GetSynchroMode(), 2u);
    EXPECT_TRUE(host.IsFrontBackMaterialEnabled());
}

TEST(ReceiverCallbacksState, CancelIsStickyAndReportedAsError) {
    StandInHost host;
    int calls = 0;
    host.SetProgressCallback(
        [](ReceiverCallbacks::ProgressEvent, unsigned int, void* data) {
            ++*static_cast<int*>(data);
            return true;
        },
        &calls);
    unsigned int socketError = 99;
    EXPECT_EQ(host.GetError(socketError), 0u);
    EXPECT_TRUE(host.UserCancel());
    EXPECT_FALSE(host.UserCancel()) << "asked once only";
    EXPECT_FALSE(host.UpdateProgress(ReceiverCallbacks::kProgressNodes, 1));
    EXPECT_EQ(calls, 1);
    socketError = 99;
    EXPECT_EQ(host.GetError(socketError), 1u);
    EXPECT_EQ(socketError, 99u);
}

// With a sink (brivenna serve's JSON log) the host's lines go to it alone:
// kept as well, a host serving for days held every line it ever wrote
// (a million node lines, 73 MB).
TEST(StandInHostLog, LinesGoToTheSinkInsteadOfTheLog) {
    StandInHost host;
    std::vector<std::string> written;
    host.SetLineSink(
        [](const std::string& line, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(line); },
        &written);
    for (unsigned long long guid : {1u, 2u}) {
        CTandrel record;
        record.SetObjectGuid(guid);
        host.CreateNode(record, nullptr, nullptr);
    }
    EXPECT_EQ(written, (std::vector<std::string>{"CreateNode 1", "CreateNode 2"}));
    EXPECT_TRUE(host.Log().empty());
    EXPECT_TRUE(host.HasItem(CTandrel::DataTypeNode, 2)) << "the item store is kept";
}

}  // namespace
}  // namespace kelvane
