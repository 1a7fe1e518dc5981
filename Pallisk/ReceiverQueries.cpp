// The receiver's answers to the sender's three queries: the verdict per
// item it is about to send ('EXCQ'), the GUIDs the host holds ('QGID') and
// the GUIDs to send again so that collapsed nodes can be rebuilt ('QYGP').
// Every query gets exactly one answer; only the connection holding the open
// exchange gets more than a result of 0, and only when the answer carries
// its whole list: one refused its memory part way answers 0.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/SceneReceiver.h"

namespace kelvane {

namespace {

constexpr CTandrel::DataType kNodeItem = CTandrel::DataType(1);
constexpr CTandrel::DataType kMaterialItem = CTandrel::DataType(2);
constexpr CTandrel::DataType kCollapsedItem = CTandrel::DataType(6);

// Actions of the GUID-action answer.
constexpr uint32_t kActionSendNew = 1;
constexpr uint32_t kActionNothing = 16;

// The GUIDs of the map, with their kinds, in table order.
void listMap(const GuidKindMap& map, CXArray<unsigned long long>& guids, CXArray<CTandrel::DataType>* kinds) {
    for (unsigned int pos = map.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned long long guid = 0;
        CTandrel::DataType kind{};
        map.GetNext(pos, guid, kind);
        guids.Add(guid);
        if (kinds)
            kinds->Add(kind);
    }
}

// Appends the map's GUIDs of one kind.
void appendKind(const GuidKindMap& map, CTandrel::DataType kind, CXArray<unsigned long long>& guids) {
    CXArray<unsigned long long> all;
    CXArray<CTandrel::DataType> kinds;
    listMap(map, all, &kinds);
    for (int i = 0; i < all.GetSize(); ++i)
        if (kinds[i] == kind)
            guids.Add(all[i]);
}

// Whether the list made it into the answer: writing it leaves it out
// without a word when its memory is refused, as an empty GUID list is.
bool holdsList(const CTandrel& answer, bool emptyList) {
    return emptyList || answer.HoldsGuidList();
}

// Whether the query carries a record at all. Every query a sender makes
// does; one without lost its record on the way in (a bag that could not be
// read), and answered as empty it would tell the sender the host holds nothing.
bool carriesRecord(const CTandrel& request) {
    return request.HasData() || request.GetRuntime().HasData();
}

// Runs a step of an answer; whether it ended well. Memory refused on the
// way (or a host operation that throws) ends it as failed: the query is
// then answered 0, not left without an answer.
template <class STEP>
bool endedWell(STEP step) {
    bool well = false;
    COutOfMemoryGuard().Run([&] { well = step(); });
    return well;
}

// Whether the set holds the GUID.
bool holds(const GuidSet& set, unsigned long long guid) {
    return set.IsEntryAt(set.FindPos(guid));
}

// Closes the set over the host's groups: every GUID in it, and every GUID
// this adds, has its groups (mode 2) asked exactly once, always the one in
// the lowest slot not yet asked: the order of a scan from the table's first
// slot that starts again whenever a call grows the set. That order decides
// where added GUIDs land, and so the order of the answer, which the sender
// hands on as it is. The slots still to ask wait in a heap, so that a
// growth costs no new scan. What a call adds is read from a call into a
// fresh set; when that is two GUIDs or more the host fills the set itself,
// so that they land in the host's own order. Entries keep their slots until
// the table is rebuilt, and only then are the slots read again: the table
// at least doubles each time it grows, so this stays linear.
void closeOverGroups(ReceiverCallbacks& host, GuidSet& set) {
    GuidSet asked;
    std::vector<unsigned int> toAsk;
    const auto lowestFirst = std::greater<unsigned int>();
    const auto readSlotsToAsk = [&] {
        toAsk.clear();
        for (unsigned int pos = set.GetFirstPos(); pos != kHashNoPosition;) {
            const unsigned int slot = pos;
            unsigned long long guid = 0;
            set.GetNext(pos, guid);
            if (!holds(asked, guid))
                toAsk.push_back(slot);
        }
        std::make_heap(toAsk.begin(), toAsk.end(), lowestFirst);
    };
    readSlotsToAsk();
    CXArray<unsigned long long> groups;
    std::vector<unsigned long long> added;
    while (!toAsk.empty()) {
        std::pop_heap(toAsk.begin(), toAsk.end(), lowestFirst);
        unsigned int pos = toAsk.back();
        toAsk.pop_back();
        unsigned long long guid = 0;
        set.GetNext(pos, guid);
        asked.Insert(guid);

        GuidSet fresh;
        host.GetCollapsedGuids(guid, &fresh, 2, 0);
        fresh.CopyTo(groups);
        added.clear();
        for (int i = 0; i < groups.GetSize(); ++i)
            if (!holds(set, groups[i]))
                added.push_back(groups[i]);
        if (added.empty())
            continue;
        const unsigned int tableSize = set.GetTableSize();
        const unsigned int count = set.GetCount();
        const bool deletionMarks = set.GetUsedSlots() != count;
        if (added.size() == 1)
            set.Insert(added[0]);
        else
            host.GetCollapsedGuids(guid, &set, 2, 0);
        // The slots read so far stay valid unless the table was rebuilt (it
        // grew, or it dropped its deletion marks at its size; marks all
        // reused look the same and cost one read too many) or the host's
        // second answer was not its first.
        const bool rebuilt =
            set.GetTableSize() != tableSize || (deletionMarks && set.GetUsedSlots() == set.GetCount());
        if (rebuilt || set.GetCount() != count + added.size()) {
            readSlotsToAsk();
            continue;
        }
        for (unsigned long long newcomer : added) {
            toAsk.push_back(set.FindPos(newcomer));
            std::push_heap(toAsk.begin(), toAsk.end(), lowestFirst);
        }
    }
}

}  // namespace

void CBVSceneReceiver::AnswerResult(const CXSocket& from, uint32_t answerCode, CTandrel::QueryResult result) const {
    CTandrel answer;
    answer.SetQueryResult(result);
    SendMessageData(from, answerCode, answer);
}

bool CBVSceneReceiver::AnswerAccepted(const CXSocket& from, uint32_t answerCode, CTandrel&& answer,
                                      bool listWhole) const {
    const bool sent = listWhole && endedWell([&] {
        answer.SetQueryResult(CTandrel::QueryResult(1));
        return answer.GetQueryResult() == CTandrel::QueryResult(1) &&
               SendMessageData(from, answerCode, std::move(answer));
    });
    if (!sent)
        AnswerResult(from, answerCode, CTandrel::QueryResult(0));
    return sent;
}

bool CBVSceneReceiver::QueryAllowed(const CXSocket& from, uint32_t answerCode, bool holder) {
    ReceiverCallbacks& host = *m_callbacks;
    if (!holder || host.m_syncMode == 0 || host.AskProgress(ReceiverCallbacks::kProgressQuery, 0)) {
        AnswerResult(from, answerCode, CTandrel::QueryResult(0));
        return false;
    }
    return true;
}

void CBVSceneReceiver::AnswerGuidActions(const CXSocket& from, CTandrel& request) {
    ReceiverCallbacks& host = *m_callbacks;
    if (!QueryAllowed(from, kSyncGuidActionAnswer, HoldsExchange(from.GetHandle())))
        return;
    const uint32_t mode = host.m_syncMode;
    if (mode == 1) {
        AnswerResult(from, kSyncGuidActionAnswer, CTandrel::QueryResult(2));
        return;
    }
    // What the sender no longer has, children before parents: made before
    // the answer, so that an answer that fails destroys nothing and one that
    // goes out destroys it all.
    CXArray<CTandrel::GuidSortInfo> left;
    const bool whole = endedWell([&] {
        // An array that is absent, cannot be read, or is too long to read is
        // no list of what the sender holds: it fails, and nothing of the host
        // is touched (mode 2 would otherwise take it for an empty list and
        // destroy every item).
        if (!request.HoldsGuidList())
            return false;
        CGuidActionArrayBase actions;
        bool refused = false;
        request.GetQueryGuids(actions, &refused);
        // The elements are read: the request's copy of the array, which can be
        // as large as the elements' records, is not needed again.
        request.RemoveAll();
        if (refused)
            return false;
        const bool collapsing = host.m_collapseMode != 0 || host.m_hostCollapseMode != 0;
        GuidKindMap hostItems;
        if (mode == 2) {
            host.GetItemGuids(&hostItems, kNodeItem, 0);
            if (collapsing) {
                host.GetItemGuids(&hostItems, kCollapsedItem, 0);
                CXArray<unsigned long long> detached;
                listMap(hostItems, detached, nullptr);
                for (int i = 0; i < detached.GetSize(); ++i)
                    host.DetachCollapsedNode(detached[i]);
                hostItems.Free();
            }
            host.GetItemGuids(&hostItems, kMaterialItem, 0);
        }

        for (int i = 0; i < actions.GetSize(); ++i) {
            const CTandrel& entry = actions[i].m_record;
            const unsigned long long guid = entry.GetObjectGuid();
            if (entry.GetDataType() != kNodeItem || guid == 0)
                continue;
            if (host.IsCollapsedMember(guid)) {
                if (!host.m_preventMaterialPropagation)
                    host.DetachCollapsedNode(guid);
                continue;
            }
            CTandrel stored;
            if (host.m_collapseMode != 0 || !host.GetItemTandrel(kNodeItem, guid, &stored))
                continue;
            if (stored.GetParentGuid() == entry.GetParentGuid()) {
                if (entry.GetGuidFlags() & 1)
                    DeleteNode(guid);
            } else {
                // Moved to another parent: the sender sends it again as new.
                host.DestroyNode(guid);
                host.m_touchedParents->Insert(stored.GetParentGuid());
            }
        }
        for (int i = 0; i < actions.GetSize(); ++i) {
            CGuidActionBase& action = actions[i];
            const unsigned long long guid = action.m_record.GetObjectGuid();
            const CTandrel::DataType type = action.m_record.GetDataType();
            CTandrel stored;
            if (guid == 0 || type == CTandrel::DataType(0)) {
                action.m_action = kActionNothing;
            } else if (!host.GetItemTandrel(type, guid, &stored)) {
                action.m_action = kActionSendNew;
            } else {
                action.m_action = host.GetUpdateMode(type, guid, action.m_record, stored, false);
                action.m_record = stored;
            }
            hostItems.Remove(guid);
        }
        request.SetQueryGuids(actions);
        actions.RemoveAll();
        if (mode == 2) {
            CXArray<unsigned long long> leftGuids;
            CXArray<CTandrel::DataType> leftKinds;
            listMap(hostItems, leftGuids, &leftKinds);
            for (int i = 0; i < leftGuids.GetSize(); ++i)
                left.Add(CTandrel::GuidSortInfo(leftGuids[i], leftKinds[i]));
            host.SortByChildDepth(left);
        }
        return holdsList(request, false);
    });
    if (!AnswerAccepted(from, kSyncGuidActionAnswer, std::move(request), whole) || mode != 2)
        return;
    for (int i = 0; i < left.GetSize(); ++i) {
        const CTandrel::GuidSortInfo& item = left[i];
        if (!host.GetItemTandrel(item.m_type, item.m_guid, nullptr))
            continue;
        if (item.m_type == kMaterialItem)
            host.DestroyMaterial(item.m_guid);
        else if (host.m_collapseMode != 0)
            host.DetachCollapsedNode(item.m_guid);
        else if (item.m_type == kNodeItem)
            host.DestroyNode(item.m_guid);
    }
}

void CBVSceneReceiver::AnswerExistingGuids(const CXSocket& from, const CTandrel& request) {
    ReceiverCallbacks& host = *m_callbacks;
    if (!HoldsExchange(from.GetHandle())) {
        AnswerResult(from, kSyncQueryGuidsAnswer, CTandrel::QueryResult(0));
        return;
    }
    CTandrel answer;
    const bool whole = endedWell([&] {
        if (!carriesRecord(request))
            return false;
        CXArray<unsigned long long> guids;
        GuidKindMap hostItems;
        const CTandrel::DataType type = request.GetDataType();
        if (type == kMaterialItem) {
            host.GetItemGuids(&hostItems, kMaterialItem, 0);
            appendKind(hostItems, kMaterialItem, guids);
        } else if (type == kNodeItem) {
            // Source nodes held inside collapsed nodes, then the plain nodes.
            GuidSet members;
            host.GetItemGuids(&hostItems, kCollapsedItem, 0);
            CXArray<unsigned long long> collapsed;
            appendKind(hostItems, kCollapsedItem, collapsed);
            for (int i = 0; i < collapsed.GetSize(); ++i)
                host.GetCollapsedGuids(collapsed[i], &members, 2, 0);
            members.CopyTo(guids);
            hostItems.Free();
            host.GetItemGuids(&hostItems, kNodeItem, 0);
            appendKind(hostItems, kNodeItem, guids);
        }
        answer.SetGuids(guids);
        return holdsList(answer, guids.GetSize() == 0);
    });
    AnswerAccepted(from, kSyncQueryGuidsAnswer, std::move(answer), whole);
}

void CBVSceneReceiver::AnswerGroups(const CXSocket& from, CTandrel& request) {
    ReceiverCallbacks& host = *m_callbacks;
    if (!QueryAllowed(from, kSyncQueryGroupsAnswer, HoldsExchange(from.GetHandle())))
        return;
    const uint32_t collapseMode = host.m_collapseMode;
    if (!(collapseMode != 0 && host.m_syncMode == 3 && collapseMode == host.m_hostCollapseMode)) {
        AnswerResult(from, kSyncQueryGroupsAnswer, CTandrel::QueryResult(2));
        return;
    }
    const bool whole = endedWell([&] {
        if (!carriesRecord(request))
            return false;
        GuidSet set;
        CXArray<unsigned long long> list;
        CXArray<unsigned long long> deleted;
        CXArray<unsigned long long> keys;
        request.GetGuids(list);
        request.GetDeletedGuids(deleted);
        request.GetQueryGroupsCollapsedKeys(keys);
        const bool prevent = host.m_preventMaterialPropagation;
        for (int i = 0; i < deleted.GetSize(); ++i) {
            host.GetCollapsedGuids(deleted[i], &set, 2, 0);
            if (prevent && collapseMode == 2)
                host.DetachCollapsedNode(deleted[i]);
        }
        for (int i = 0; i < deleted.GetSize(); ++i)
            set.Remove(deleted[i]);
        for (int i = 0; i < list.GetSize(); ++i)
            if (!host.GetCollapsedGuids(list[i], &set, 2, 0))
                set.Insert(list[i]);
        for (int i = 0; i < keys.GetSize(); ++i)
            host.GetCollapsedGuids(keys[i], &set, 2, 0);

        if (collapseMode == 2 && !prevent) {
            closeOverGroups(host, set);
        } else if (collapseMode == 2) {
            CXArray<unsigned long long> members;
            set.CopyTo(members);
            for (int i = 0; i < members.GetSize(); ++i)
                host.GetCollapsedGuids(members[i], &m_keptGroupSet, 1, 0);
            GuidSet other;
            for (int i = 0; i < list.GetSize(); ++i) {
                host.GetCollapsedGuids(list[i], &other, 1, 0);
                host.DetachCollapsedNode(list[i]);
            }
            CXArray<unsigned long long> sent;
            other.CopyTo(sent);
            for (int i = 0; i < sent.GetSize(); ++i)
                m_keptGroupSet.Remove(sent[i]);
        }
        CXArray<unsigned long long> result;
        set.CopyTo(result);
        request.RemoveAll();
        request.SetGuids(result);
        return holdsList(request, result.GetSize() == 0);
    });
    AnswerAccepted(from, kSyncQueryGroupsAnswer, std::move(request), whole);
}

}  // namespace kelvane
