// SenderCallbacks and its connection: the sending end of a sync exchange.
#include "Pallisk/SenderCallbacks.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "Pallisk/MacUtility.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

namespace {

// The process's one connection.
CBVMessageSender* sender = nullptr;
// Set while a status check runs.
std::atomic<bool> alreadyIn{false};

constexpr unsigned int kRepeatLastPercent = 0xFFFFFFFF;
constexpr unsigned int kVerdictSkip = CGuidActionBase::ActionNothing;
// Nodes per batch and worker thread of the core.
constexpr int kBatchNodesPerThread = 300;
// Without a progress callback a launched host gets this many waits of 100 ms.
constexpr unsigned int kLaunchWaits = 301;
constexpr unsigned int kLaunchWaitMs = 100;
// The host's software whose releases up to 2019 are too old.
constexpr uint32_t kOldestRefusedHostMajor = 2019;

// What one node send has handled so far.
struct NodeSendState {
    unsigned int count = 0;
    unsigned int total = 0;
    CHashTable<C3DSceneNode*> handled;
    // Object ids of shared objects already sent with their geometry.
    CHashTable<unsigned int> sentObjects;
};

// Status check's way out: the flag as it was, so a forced check inside
// another leaves the outer one marked.
struct AlreadyInMark {
    bool previous = alreadyIn.exchange(true);
    ~AlreadyInMark() { alreadyIn.store(previous); }
};

C3DSceneNode* nodeOrNull(C3DScene const& scene, C3DSceneNode* node) {
    return scene.IsSceneRoot(node) ? nullptr : node;
}

template <class KEY>
bool contains(CHashTable<KEY> const& table, KEY const& key) {
    return table.IsEntryAt(table.FindPos(key));
}

bool isGroupNode(C3DSceneNode const* node) {
    C3DBaseObject const* object = node ? node->GetBaseObject() : nullptr;
    return object && object->GetKindOf() == kObjectGroup;
}

// Sends the nodes [first, first + count) of the batch as one node list with
// their without-object bits. A list that could not go while the connection
// stands (as a rule a frame larger than any peer accepts, refused before any
// byte went out) goes as two lists of half the nodes each, split again as
// needed: a batch of many mid-sized meshes is not refused as a whole. A
// broken connection fails the first half again and ends it.
bool sendBatch(CBVMessageSender& socket, const CXArray<C3DSceneNode*>& batch, const CBitArray& withoutObject,
               int first, int count, bool splittable) {
    CXArray<C3DSceneNode*> part;
    CBitArray partBits;
    const bool whole = first == 0 && count == batch.GetSize();
    if (!whole) {
        part.SetSize(count);
        partBits.SetSize(unsigned(count), false);
        for (int i = 0; i < count; ++i) {
            part[i] = batch[first + i];
            if (withoutObject.IsBitSet(unsigned(first + i)))
                partBits.SetBit(unsigned(i));
        }
    }
    if (socket.SendNodes(nullptr, whole ? batch : part, whole ? &withoutObject : &partBits, nullptr))
        return true;
    if (!splittable || count < 2 || socket.GetLastError() != kSocketSendFailed || socket.GetHandle() < 0)
        return false;
    const int half = count / 2;
    return sendBatch(socket, batch, withoutObject, first, half, true) &&
           sendBatch(socket, batch, withoutObject, first + half, count - half, true);
}

}  // namespace

// ------------------------------------------------------------------ the connection

CBVMessageSender::CBVMessageSender(const SenderCallbacks* callbacks) : m_callbacks(callbacks) {}

bool CBVMessageSender::SendTandrel(unsigned int code, const CTandrel& record) {
    CCustomData bag;
    // A record sent in part reads as another one (a GUID-action query
    // without its array as "the sender holds nothing"): it is not sent.
    if (!record.SetTandrel(bag))
        return false;
    return SendMessageData(code, nullptr, 0, &bag);
}

SenderError CBVMessageSender::WaitPalliskAnswer(unsigned int code, CTandrel& answer,
                                                SenderCallbacks::ProgressEvent event, unsigned int value) {
    const SenderCallbacks& callbacks = *m_callbacks;
    // With a callback, reads wait briefly so it can be asked in between.
    const ReadDataMode mode = callbacks.m_progressCallback ? kReadIfAvailable : kReadAtOnce;
    for (;;) {
        uint32_t id = 0;
        CCustomData bag;
        bool read = false;
        bool answered = false;
        // An answer refused memory for a block of it is no answer: it
        // fails as a broken connection does.
        const bool refused = RanOutOfMemory(
            [&] {
                read = ReadCustomData(id, bag, mode);
                answered = read && id == code;
                if (answered)
                    answer.GetTandrel(bag);
            },
            [] {});
        if (answered && !refused)
            return kSenderOk;
        if (refused || (!read && GetLastError() != kSocketNoData)) {
            answer.RemoveAll();
            return kSenderNoConnection;
        }
        bool stop = false;
        if (event != SenderCallbacks::kProgressCancelPoll)
            stop = callbacks.UpdateProgress(event, value);
        else if (callbacks.m_progressCallback)
            stop = callbacks.m_progressCallback(SenderCallbacks::kProgressCancelPoll, kRepeatLastPercent,
                                                callbacks.m_userData);
        if (stop) {
            answer.RemoveAll();
            return kSenderCancelled;
        }
    }
}

bool CheckSenderCancel(void* callbacks) {
    return callbacks && static_cast<SenderCallbacks*>(callbacks)->UserCancel();
}

// ------------------------------------------------------------------ set-up

SenderCallbacks::SenderCallbacks() : m_host("localhost") {}

SenderCallbacks::~SenderCallbacks() {
    CloseSender();
    DeleteActionMap();
}

bool SenderCallbacks::InitSender() {
    if (!sender) {
        sender = new CBVMessageSender(this);
        sender->SetCallbackData(this);
        sender->SetUserCancelCallback(&CheckSenderCancel);
    }
    return true;
}

bool SenderCallbacks::CloseSender() {
    if (sender) {
        sender->CloseSocket();
        static_cast<CInstanciatedObject*>(sender)->Delete();
        sender = nullptr;
    }
    return true;
}

bool SenderCallbacks::SetServerConfig(unsigned short port, const char* host) {
    const bool sameHost = host ? strcasecmp(host, m_host.GetString()) == 0 : m_host.IsEmpty();
    if (sender && port == m_port && sameHost)
        return false;
    m_port = port;
    m_host = host ? host : "";
    if (!sender)
        return true;
    sender->CloseSocket();
    return InitConnection(false);
}

bool SenderCallbacks::InitConnection(bool launch) {
    if (!sender)
        return false;
    if (sender->GetHandle() >= 0)
        return true;
    m_lastError = kSenderOk;
    if (sender->CreateClient(m_port, false, m_host.GetString()))
        return true;
    if (!launch)
        return false;
    m_lastError = LaunchReceiver();
    return m_lastError == kSenderOk;
}

SenderError SenderCallbacks::CheckExchangeStatus(bool launch, bool force, CBVMessageSender* connection) const {
    if (alreadyIn.load() && !force)
        return kSenderCheckRunning;
    AlreadyInMark mark;
    CBVMessageSender temporary(this);
    temporary.SetCallbackData(const_cast<SenderCallbacks*>(this));
    temporary.SetUserCancelCallback(&CheckSenderCancel);
    CBVMessageSender* link = connection ? connection : &temporary;
    bool launched = false;
    if (!connection && !temporary.CreateClient(m_port, false, m_host.GetString())) {
        if (!launch)
            return kSenderNoConnection;
        const SenderError started = LaunchReceiver();
        if (started != kSenderOk)
            return started;
        launched = true;
        // The host answered ready to the launch's own check.
        if (!temporary.CreateClient(m_port, false, m_host.GetString()))
            return kSenderOk;
    }
    if (!link->SendTandrel(kSyncCheckHost, CTandrel()))
        return launched ? kSenderOk : kSenderNoConnection;
    CTandrel answer;
    const SenderError waited = link->WaitPalliskAnswer(kSyncCheckHostAnswer, answer, kProgressCancelPoll,
                                                       kRepeatLastPercent);
    if (waited != kSenderOk)
        return waited;
    switch (uint32_t(answer.GetExchangeStatus())) {
    case 1: return kSenderOk;
    case 3: return kSenderHostBusy;
    default: return kSenderHostNotReady;
    }
}

bool SenderCallbacks::CheckExchangeStatusMainSocket() {
    if (!sender || sender->GetHandle() < 0 || (m_stateFlags & kStateExchangeOpen))
        return false;
    return CheckExchangeStatus(false, false, sender) == kSenderOk;
}

SenderError SenderCallbacks::LaunchReceiver() const {
    CXTString<char> path;
    if (!IsReceiverSetup(path))
        return kSenderNotInstalled;
    if (!CMacUtility::IsBvLaunched(path)) {
        if (sender)
            sender->CloseSocket();
        // The host listens where the sender will connect: a port named in
        // the host text wins over the configured one, as when connecting.
        if (!CMacUtility::RunBv(path, CXSocket::GetConnectPort(m_port, m_host.GetString())))
            return kSenderLaunchFailed;
    }
    for (unsigned int waits = 0;; ++waits) {
        if (CheckExchangeStatus(false, true, nullptr) == kSenderOk)
            return sender && sender->CreateClient(m_port, false, m_host.GetString()) ? kSenderOk
                                                                                      : kSenderNoConnection;
        if (!m_progressCallback) {
            if (waits == kLaunchWaits)
                return kSenderLaunchTimeOut;
        } else if (m_progressCallback(kProgressLaunchWait, m_lastPercent, m_userData)) {
            m_stateFlags |= kStateCancelled;
            return kSenderLaunchTimeOut;
        }
        CXThread::SleepCurrentThread(kLaunchWaitMs);
    }
}

bool SenderCallbacks::IsReceiverSetup(CXTString<char>& path) {
    if (CMacUtility::GetBvDir(path))
        return true;
    if (GetBvPathFromLauncherSetupData(CMacUtility::GetCorvastLauncherFolder(), path))
        return true;
    path.Empty();
    return false;
}

bool SenderCallbacks::IsReceiverRunning(const CXTString<char>& path) {
    return CMacUtility::IsBvLaunched(path);
}

// ------------------------------------------------------------------ progress, cancel, errors

void SenderCallbacks::SetProgressCallback(ProgressCallback callback, void* userData) {
    m_progressCallback = callback;
    m_userData = userData;
}

bool SenderCallbacks::UpdateProgress(ProgressEvent event, unsigned int value) const {
    if (!m_progressCallback)
        return false;
    if (value != kRepeatLastPercent)
        m_lastPercent = unsigned(float(event) / 5.0f * 100.0f + float(value) / 5.0f);
    const bool cancel = m_progressCallback(event, m_lastPercent, m_userData);
    if (cancel)
        m_stateFlags |= kStateCancelled;
    return cancel;
}

bool SenderCallbacks::ReportFixed(ProgressEvent event, unsigned int percent) {
    m_lastPercent = percent;
    if (!m_progressCallback || !m_progressCallback(event, percent, m_userData))
        return false;
    m_stateFlags |= kStateCancelled;
    return true;
}

bool SenderCallbacks::UserCancel() {
    if (!m_progressCallback)
        return false;
    const bool cancel = m_progressCallback(kProgressCancelPoll, m_lastPercent, m_userData);
    if (cancel)
        m_stateFlags |= kStateCancelled;
    return cancel;
}

SenderError SenderCallbacks::GetError(unsigned int& socketError) const {
    if (m_stateFlags & kStateCancelled)
        return kSenderCancelled;
    if (!sender) {
        socketError = 3;
        return kSenderNoConnection;
    }
    socketError = 0;
    if (m_lastError != kSenderOk)
        return SenderError(m_lastError);
    socketError = sender->GetLastError();
    if (socketError == kSocketSuccess)
        return kSenderOk;
    return socketError == kSocketCancelled ? kSenderCancelled : kSenderNoConnection;
}

CTandrel::SoftwareID SenderCallbacks::GetReceiverSoftware(unsigned int& major, unsigned int& minor,
                                                          unsigned int& sub) const {
    major = m_hostMajor;
    minor = m_hostMinor;
    sub = m_hostSub;
    return CTandrel::SoftwareID(m_hostSoftware);
}

// ------------------------------------------------------------------ opening and queries

bool SenderCallbacks::ExchangeUsable() const {
    return (m_stateFlags & kStateExchangeOpen) && !(m_stateFlags & kStateCancelled);
}

bool SenderCallbacks::SendRecord(uint32_t code, const CTandrel& record) const {
    return sender && sender->SendTandrel(code, record);
}

bool SenderCallbacks::BeginExchange(CTandrel& record, bool launch) {
    if (m_stateFlags & kStateExchangeOpen)
        return false;
    m_stateFlags = 0;
    if (!sender)
        return false;
    record.SetDataType(CTandrel::DataTypeBeginExchange);
    record.SetCompatibleVersion();
    unsigned int major = 0, minor = 0, sub = 0;
    m_ownSoftware = record.GetSoftware(major, minor, sub);
    m_ownCollapseMode = record.GetCollapseMode();

    bool fresh = false;
    if (sender->GetHandle() < 0) {
        if (!InitConnection(launch))
            return false;
        fresh = true;
    }
    for (;;) {
        if (ReportFixed(kProgressBegin, 20))
            return false;
        bool broken = !fresh && !CheckExchangeStatusMainSocket();
        if (!broken && !sender->SendTandrel(kSyncBeginExchange, record)) {
            if (fresh)
                return false;
            broken = true;
        }
        if (!broken)
            break;
        // A broken connection is re-opened once; a failure on the fresh one ends the call.
        sender->CloseSocket();
        if (!InitConnection(launch))
            return false;
        fresh = true;
    }

    CTandrel answer;
    m_lastError = sender->WaitPalliskAnswer(kSyncBeginExchangeAnswer, answer, kProgressBegin, 50);
    if (m_lastError != kSenderOk) {
        // The host opens the exchange as it answers: an answer this side
        // could not read would leave it open there until the connection's
        // end, so the connection ends now.
        if (m_lastError == kSenderNoConnection)
            sender->CloseSocket();
        return false;
    }
    m_hostSoftware = answer.GetSoftware(m_hostMajor, m_hostMinor, m_hostSub);
    if (m_hostSoftware == CTandrel::SoftwareHost && m_hostMajor <= kOldestRefusedHostMajor) {
        // Left open so that EndExchange tells the host why ('EXRO' 2).
        m_stateFlags = kStateExchangeOpen;
        m_lastError = kSenderHostTooOld;
        return false;
    }
    switch (uint32_t(answer.GetExchangeError())) {
    case 0: break;
    case 1: m_stateFlags |= kStateCancelled; return false;
    case 2: m_lastError = kSenderRefused; return false;
    default: return false;
    }
    m_hostCollapseMode = answer.GetCollapseMode();
    if (m_ownCollapseMode == CTandrel::CollapseTakeHost)
        m_ownCollapseMode = m_hostCollapseMode;
    m_syncMode = answer.GetSynchroMode();
    // The host refuses with 0x10000 or its reason << 16: no mode in the low half.
    if ((m_syncMode & 0xFFFF) == 0) {
        m_syncMode = CTandrel::SyncNone;
        m_lastError = kSenderRefused;
        return false;
    }
    // The host's document data and texture path go into the caller's
    // record, which drops a key it is refused room for without a word. An
    // answer not taken whole ends the connection as one not read whole
    // does: the host is not left holding an exchange this side did not open.
    bool taken = true;
    const bool refused = RanOutOfMemory(
        [&] {
            CCustomData documentData;
            if (answer.GetDocumentSpecificData(documentData)) {
                record.SetDocumentSpecificData(documentData);
                CCustomData kept;
                taken = !documentData.HasData() || record.GetDocumentSpecificData(kept);
            }
            const CXTString<char> texturePath = answer.GetTexturePath();
            if (!texturePath.IsEmpty()) {
                record.SetTexturePath(texturePath);
                taken = taken && record.GetTexturePath() == texturePath;
            }
        },
        [] {});
    if (refused || !taken) {
        sender->CloseSocket();
        m_syncMode = CTandrel::SyncNone;
        m_lastError = kSenderNoConnection;
        return false;
    }
    m_stateFlags = kStateExchangeOpen;
    return true;
}

bool SenderCallbacks::QueryGroups(CXArray<unsigned long long>& guids, const CXArray<unsigned long long>& deleted,
                                  const CGuidHashSet& collapseKeys) {
    if (!ExchangeUsable() || m_syncMode == CTandrel::SyncNone)
        return false;
    if (m_syncMode != CTandrel::SyncGroupQuery || m_hostCollapseMode == 0 ||
        (guids.GetSize() == 0 && deleted.GetSize() == 0))
        return true;
    if (ReportFixed(kProgressQuery, 40))
        return false;
    CTandrel request;
    request.SetDataType(CTandrel::DataTypeGroupQuery);
    request.SetGuids(guids);
    request.SetDeletedGuids(deleted);
    request.SetQueryGroupsCollapsedGuidsKeys(collapseKeys);
    if (!SendRecord(kSyncQueryGroups, request))
        return false;
    CTandrel answer;
    m_lastError = sender->WaitPalliskAnswer(kSyncQueryGroupsAnswer, answer, kProgressQuery, 75);
    if (m_lastError != kSenderOk)
        return false;
    switch (uint32_t(answer.GetQueryResult())) {
    case CTandrel::QueryFailed: return false;
    case CTandrel::QueryRefused: return true;
    default: answer.GetGuids(guids); return true;
    }
}

bool SenderCallbacks::QueryGuids(CGuidActionArrayBase& actions) {
    if (!ExchangeUsable() || m_syncMode == CTandrel::SyncNone)
        return false;
    if (m_syncMode == CTandrel::SyncEverything || actions.GetSize() == 0)
        return true;
    if (ReportFixed(kProgressQuery, 50))
        return false;
    CTandrel request;
    request.SetDataType(CTandrel::DataTypeGuidActionQuery);
    request.SetQueryGuids(actions);
    // The array is left out of the record when its memory is refused: sent
    // so, the query would tell the host that the sender holds nothing, and a
    // host that mirrors the sender would destroy every item it has.
    if (!request.HoldsGuidList())
        return false;
    if (!SendRecord(kSyncGuidActionQuery, request))
        return false;
    CTandrel answer;
    m_lastError = sender->WaitPalliskAnswer(kSyncGuidActionAnswer, answer, kProgressQuery, 75);
    if (m_lastError != kSenderOk)
        return false;
    switch (uint32_t(answer.GetQueryResult())) {
    case CTandrel::QueryFailed: return false;
    case CTandrel::QueryRefused: return true;
    default: break;
    }
    // An accepted answer carries the host's verdicts: one without them, or
    // whose verdicts cannot be read, would have every item sent as new.
    if (!answer.HoldsGuidList())
        return false;
    bool unreadable = false;
    answer.GetQueryGuids(actions, &unreadable);
    if (unreadable)
        return false;
    // The map counts as the host's verdicts only once it holds all of
    // them: one left part-built by a refused block answers "send as new".
    m_stateFlags &= ~kStateVerdicts;
    DeleteActionMap();
    m_verdicts.InitHashTable(unsigned(actions.GetSize()));
    for (int i = 0; i < actions.GetSize(); ++i) {
        // Held here until the map owns it: a map refused room for it throws.
        std::unique_ptr<CGuidActionBase> verdict(new CGuidActionBase(actions[i].m_record));
        verdict->m_action = actions[i].m_action;
        const unsigned long long guid = actions[i].m_record.GetObjectGuid();
        CGuidActionBase* earlier = nullptr;
        // A GUID listed twice keeps its last verdict; replacing it takes no room.
        const bool listedBefore = m_verdicts.Find(guid, earlier);
        m_verdicts.Insert(guid, verdict.get());
        verdict.release();
        if (listedBefore)
            delete earlier;
    }
    m_stateFlags |= kStateVerdicts;
    return true;
}

bool SenderCallbacks::QueryExistingGuids(CXArray<unsigned long long>& guids, CTandrel::DataType type) {
    if (!ExchangeUsable() || (type != CTandrel::DataTypeNode && type != CTandrel::DataTypeMaterial))
        return false;
    CTandrel request;
    request.SetDataType(type);
    if (!SendRecord(kSyncQueryGuids, request))
        return false;
    CTandrel answer;
    m_lastError = sender->WaitPalliskAnswer(kSyncQueryGuidsAnswer, answer, kProgressCancelPoll, kRepeatLastPercent);
    if (m_lastError != kSenderOk || answer.GetQueryResult() != CTandrel::QueryAccepted)
        return false;
    answer.GetGuids(guids);
    return true;
}

unsigned int SenderCallbacks::GetGuidCheckMode(CTandrel::DataType type, unsigned long long guid, bool evaluate,
                                               CTandrel* record) const {
    if (!ExchangeUsable())
        return CGuidActionBase::ActionNone;
    CGuidActionBase* verdict = nullptr;
    if (!(m_stateFlags & kStateVerdicts) || !m_verdicts.Find(guid, verdict) || !verdict)
        return CGuidActionBase::ActionSendNew;
    if (evaluate && record && verdict->m_action != CGuidActionBase::ActionSendNew)
        verdict->m_action = GetUpdateMode(type, guid, *record, verdict->m_record, false);
    return verdict->m_action;
}

void SenderCallbacks::DeleteActionMap() {
    for (unsigned int pos = m_verdicts.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned long long guid = 0;
        CGuidActionBase* verdict = nullptr;
        m_verdicts.GetNext(pos, guid, verdict);
        delete verdict;
    }
    m_verdicts.Free();
}

// ------------------------------------------------------------------ scene preparation

unsigned int SenderCallbacks::PrepareScene(C3DScene* scene) {
    if (!scene || m_ownSoftware != CTandrel::SoftwareDesign1)
        return 0;
    CXArray<C3DSceneNode*> candidates;
    CHashTable<C3DSceneNode*> listed;
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor)) {
        if (scene->GetChildNode(node))
            continue;
        C3DSceneNode* candidate = nullptr;
        if (isGroupNode(node)) {
            candidate = node;
        } else {
            C3DSceneNode* parent = nodeOrNull(*scene, C3DScene::GetParent(node));
            if (parent && isGroupNode(parent) && scene->GetChildCount(parent, 0xFFFFFFFF) <= 1)
                candidate = parent;
        }
        // Several leaves may name one parent: it is folded once.
        if (candidate && listed.Insert(candidate))
            candidates.Add(candidate);
    }

    unsigned int folded = 0;
    for (int i = 0; i < candidates.GetSize(); ++i) {
        C3DSceneNode* group = candidates[i];
        // An earlier fold may have deleted it with its subtree.
        if (!scene->IsNodeInScene(group))
            continue;
        CTandrel groupRecord;
        ExchangerCallbacks::GetTandrel(group, groupRecord);
        if (!(groupRecord.GetGuidFlags() & 1))
            continue;
        C3DSceneNode* child = scene->GetChildNode(group);
        if (child) {
            CTandrel childRecord;
            ExchangerCallbacks::GetTandrel(child, childRecord);
            childRecord.SetObjectGuid(groupRecord.GetObjectGuid());
            childRecord.SetParentGuid(groupRecord.GetParentGuid(), false);
            childRecord.CopyBim(groupRecord, true);
            ExchangerCallbacks::SetTandrel(child, childRecord);

            C4x4TMatrix<float> matrix;
            C4x4TMatrix<float> childMatrix;
            group->GetObjectLocalTM(0, matrix);
            child->GetObjectLocalTM(0, childMatrix);
            matrix *= childMatrix;
            child->DeleteAllKeys();
            if (auto* key = static_cast<C3DMatrixKey*>(child->CreateKey(0, kKeyMatrix, 0))) {
                key->SetMatrix(matrix);
                child->KeyframesChanged(kKeyMatrix);
            }
            child->SetName(group->GetName());
            C3DSceneNode* parent = nodeOrNull(*scene, C3DScene::GetParent(group));
            scene->RemoveNode(child, false);
            scene->RemoveNode(group, true);
            scene->AddNode(parent, child, false);
        } else {
            scene->RemoveNode(group, true);
        }
        ++folded;
    }
    return folded;
}

// ------------------------------------------------------------------ sending

bool SenderCallbacks::SendScene(const C3DScene* scene) {
    if (!ExchangeUsable() || !scene)
        return false;
    return SendSceneMaterials(scene) && SendSceneNodeByNode(scene);
}

bool SenderCallbacks::SendSceneMaterials(const C3DScene* scene) {
    if (!ExchangeUsable() || !scene)
        return false;
    if (ReportFixed(kProgressMaterials, 60))
        return false;
    C3DScene* materials = C3DScene::Create();
    for (unsigned int position = scene->GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* material = scene->GetNextMaterial(position);
        if (!material)
            continue;
        // The copy carries the material's bag, and with it its sync record.
        if (C3DMaterial* copy = materials->CreateNewMaterial(material->GetMaterialID()))
            *copy = *material;
    }
    if (materials->GetMaterialNumber() == 0) {
        static_cast<CInstanciatedObject*>(materials)->Delete();
        return true;
    }
    return sender && sender->SendScene(materials, true, nullptr);
}

bool SenderCallbacks::SendSceneNodeByNode(const C3DScene* scene) {
    if (!ExchangeUsable() || !scene)
        return false;
    if (ReportFixed(kProgressNodes, 80))
        return false;
    NodeSendState state;
    state.total = scene->GetChildCount(nullptr, 0xFFFFFFFF);
    CXArray<C3DSceneNode*> nodes;
    // The user's view branch goes first. A collapsing exchange keeps it in
    // the one list with the rest: the receiver groups the nodes of a list
    // under the parents that list holds, and a branch sent on its own would
    // take the group roots away from their keyed nodes.
    if (GetUserViewBranch(scene, nodes) && m_ownCollapseMode == CTandrel::CollapseNone) {
        if (!SendNodeArray(nodes, &state))
            return false;
        nodes.RemoveAll();
    }
    C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    while (C3DSceneNode* node = scene->GetNextNode(cursor))
        nodes.Add(node);
    return SendNodeArray(nodes, &state);
}

unsigned int SenderCallbacks::GetUserViewBranch(const C3DScene* scene, CXArray<C3DSceneNode*>& branch) {
    branch.RemoveAll();
    if (!scene)
        return 0;
    C3DNodePos cursor = scene->GetFirstNode(kObjectCamera, 0, nullptr, nullptr);
    while (C3DSceneNode* camera = scene->GetNextNode(cursor)) {
        CTandrel record;
        ExchangerCallbacks::GetTandrel(camera, record);
        if (record.GetNodeType() != CTandrel::NodeTypeView)
            continue;
        for (C3DSceneNode* node = camera; node && !scene->IsSceneRoot(node); node = C3DScene::GetParent(node))
            branch.InsertAt(0, node);
        return unsigned(branch.GetSize());
    }
    return 0;
}

bool SenderCallbacks::SendNodes(const CXArray<C3DSceneNode*>& nodes) {
    if (!ExchangeUsable() || nodes.GetSize() == 0)
        return false;
    NodeSendState state;
    state.total = unsigned(nodes.GetSize());
    return SendNodeArray(nodes, &state);
}

bool SenderCallbacks::SendNodeArray(const CXArray<C3DSceneNode*>& nodes, void* visited) {
    const int count = nodes.GetSize();
    if (count == 0)
        return true;
    NodeSendState& state = *static_cast<NodeSendState*>(visited);
    int capacity = kBatchNodesPerThread * OMPGetMaxThreadCount();
    if (capacity <= 0)
        capacity = 1;
    // A collapsing exchange sends one node list.
    if (m_ownCollapseMode != CTandrel::CollapseNone)
        capacity = count;
    CXArray<C3DSceneNode*> batch;
    batch.SetSize(capacity);
    CBitArray withoutObject;
    withoutObject.SetSize(unsigned(capacity), false);
    int fill = 0;

    for (int i = 0; i < count; ++i) {
        C3DSceneNode* node = nodes[i];
        if (node && state.handled.Insert(node)) {
            ++state.count;
            CTandrel record;
            ExchangerCallbacks::GetTandrel(node, record);
            if (state.count % 4 != 0) {
                const float share = float(std::min(state.count, state.total)) / float(std::max(state.total, 1u));
                if (UpdateProgress(kProgressNodes, unsigned(share * 100.0f)))
                    return false;
            }
            const unsigned long long guid = record.GetObjectGuid();
            C3DBaseObject* object = node->GetBaseObject();
            if (object) {
                record.SetChecksum(object);
                ExchangerCallbacks::SetTandrel(node, record);
            } else if (record.HasChecksum()) {
                // The checksum of an object the node no longer holds would
                // stay the host's as well, and an equal object put back later
                // would pass for unchanged geometry and never be sent.
                record.SetChecksum(nullptr);
                ExchangerCallbacks::SetTandrel(node, record);
            }
            const unsigned int mode = GetGuidCheckMode(CTandrel::DataTypeNode, guid, object != nullptr, &record);
            if (mode != kVerdictSkip) {
                bool without = false;
                if (object) {
                    // Only the description changed, or the shared object already went.
                    without = (mode & 0xC) == CGuidActionBase::ActionUpdateNode ||
                              (object->IsInstanciated() && contains(state.sentObjects, node->GetObjectID()));
                }
                batch[fill] = node;
                if (without)
                    withoutObject.SetBit(unsigned(fill));
                else
                    withoutObject.ClearBit(unsigned(fill));
                if (object && !without && object->IsInstanciated())
                    state.sentObjects.Insert(node->GetObjectID());
                ++fill;
            }
        }
        const bool last = i == count - 1;
        if (fill == capacity || (last && fill > 0)) {
            if (last)
                batch.SetSize(fill);
            // A collapsing exchange's one list cannot be split: the host
            // collapses what one list brings.
            if (!sender || !sendBatch(*sender, batch, withoutObject, 0, batch.GetSize(),
                                      m_ownCollapseMode == CTandrel::CollapseNone))
                return false;
            fill = 0;
            withoutObject.SetSize(unsigned(capacity), false);
        }
    }
    return true;
}

bool SenderCallbacks::DeleteNode(unsigned long long guid) {
    if (!ExchangeUsable())
        return false;
    CTandrel record;
    record.SetObjectGuid(guid);
    return SendRecord(kSyncDeleteNode, record);
}

bool SenderCallbacks::DeleteMaterial(unsigned long long guid) {
    if (!ExchangeUsable())
        return false;
    CTandrel record;
    record.SetObjectGuid(guid);
    return SendRecord(kSyncDeleteMaterial, record);
}

bool SenderCallbacks::DeleteNodes(const CXArray<unsigned long long>& guids) {
    if (!ExchangeUsable())
        return false;
    if (guids.GetSize() == 0)
        return true;
    CTandrel record;
    record.SetGuids(guids);
    return SendRecord(kSyncDeleteNodes, record);
}

bool SenderCallbacks::DeleteMaterials(const CXArray<unsigned long long>& guids) {
    if (!ExchangeUsable())
        return false;
    if (guids.GetSize() == 0)
        return true;
    CTandrel record;
    record.SetGuids(guids);
    return SendRecord(kSyncDeleteMaterials, record);
}

bool SenderCallbacks::SendLayers(const CXArray<CTandrel::Layers>& layers) {
    if (!ExchangeUsable() || layers.GetSize() == 0)
        return false;
    CTandrel record;
    record.SetLayers(layers);
    return SendRecord(kSyncLayers, record);
}

bool SenderCallbacks::EndExchange() {
    if (!(m_stateFlags & kStateExchangeOpen))
        return true;
    CTandrel record;
    if (m_lastError == kSenderHostTooOld)
        record.SetExchangeError(CTandrel::ExchangeErrorRefused);
    else if (m_lastError == kSenderCancelled)
        record.SetExchangeError(CTandrel::ExchangeErrorCancelled);
    const bool sent = SendRecord(kSyncEndExchange, record);
    m_stateFlags &= ~(kStateExchangeOpen | kStateCancelled | kStateVerdicts);
    m_syncMode = CTandrel::SyncNone;
    DeleteActionMap();
    return sent;
}

}  // namespace kelvane
