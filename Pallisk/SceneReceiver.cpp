// CBVSceneReceiver: the dispatch of the sync requests and the handlers that
// open, end and check an exchange, delete nodes and materials and apply
// layers. The three queries are in ReceiverQueries.cpp, the scene merge in
// its own file.
#include "Pallisk/SceneReceiver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "Pallisk/DataExchanger.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// Set on the listener thread while one of its handlers runs.
thread_local bool t_inHandler = false;

// What tells one connection from another: its socket's inode. A descriptor
// number alone may be handed to a new connection once the one holding the
// exchange has gone, and a peer address is gone with a connection the peer
// reset, whose last messages are still to be read.
unsigned long long connectionOf(int64_t socket) {
    struct stat status {};
    if (socket < 0 || fstat(int(socket), &status) != 0)
        return 0;
    return static_cast<unsigned long long>(status.st_ino);
}

// Asked on the listener thread while a message is read. The host's progress
// callback runs there as it does inside a handler, so a CloseReceiver it makes
// is refused instead of waiting for its own thread.
bool checkReceiverCancel(void* data) {
    const bool outer = t_inHandler;
    t_inHandler = true;
    const bool cancel = static_cast<ReceiverCallbacks*>(data)->UserCancel();
    t_inHandler = outer;
    return cancel;
}

}  // namespace

CBVSceneReceiver::CBVSceneReceiver(ReceiverCallbacks* callbacks) : m_callbacks(callbacks) {
    SetCallbackData(callbacks);
    SetUserCancelCallback(checkReceiverCancel);
}

CBVSceneReceiver::~CBVSceneReceiver() {
    // The listener reads these sets: it must be gone before they are.
    StopListening(true);
}

bool CBVSceneReceiver::IsHandlerThread() {
    return t_inHandler;
}

bool CBVSceneReceiver::ReceiveData(CXSocket& from, uint32_t type, const void* data, uint64_t size,
                                   const DataBlockArray& blocks) {
    struct HandlerMark {
        HandlerMark(CBVSceneReceiver& self, const CXSocket& from) : m_self(self) {
            t_inHandler = true;
            m_self.m_messageSocket = from.GetHandle();
        }
        ~HandlerMark() {
            t_inHandler = false;
            m_self.m_messageSocket = -1;
        }
        CBVSceneReceiver& m_self;
    } mark(*this, from);
    if (m_callbacks && m_callbacks->HasReceiveTrace())
        TraceMessage(type, blocks);
    // Scenes and nodes only the exchange holder may merge are not even built
    // for anyone else: a node list costs some 25 times its bytes once read.
    const bool sceneOrNodes = type == kDynMessageScene || type == kDynMessageNode || type == kDynMessageNodes;
    if (sceneOrNodes && (!m_callbacks || m_callbacks->m_syncMode == 0 || !MessageFromExchangeHolder()))
        return true;
    return CDynServerSocket::ReceiveData(from, type, data, size, blocks);
}

bool CBVSceneReceiver::SendMessageData(const CXSocket& socket, uint32_t code, const CTandrel& record) const {
    CCustomData bag;
    record.SetTandrel(bag);
    // Answers go out on the connection the request came from.
    return const_cast<CXSocket&>(socket).SendCustomData(code, bag);
}

bool CBVSceneReceiver::SendMessageData(const CXSocket& socket, uint32_t code, CTandrel&& record) const {
    CCustomData bag;
    const bool whole = record.SetTandrel(bag);
    record.RemoveAll();
    return whole && const_cast<CXSocket&>(socket).SendCustomData(code, bag);
}

bool CBVSceneReceiver::IsExchangeConnection(int64_t socket) const {
    return m_callbacks->m_exchangeSocket == socket && m_exchangeConnection == connectionOf(socket);
}

bool CBVSceneReceiver::HoldsExchange(int64_t socket) const {
    return m_callbacks && m_callbacks->m_exchangeOpen && !m_callbacks->m_cancelled && IsExchangeConnection(socket);
}

// ------------------------------------------------------------------ dispatch

bool CBVSceneReceiver::ReceiveMessageData(const CXSocket& from, unsigned int code, const unsigned char*,
                                          unsigned long long, const CCustomData* bag) {
    if (!m_callbacks)
        return false;
    CTandrel request;
    if (bag) {
        try {
            request.GetTandrel(*bag);
        } catch (...) {
            // A query read in part is answered as one that carries nothing: it fails.
            if (code != kSyncGuidActionQuery && code != kSyncQueryGuids && code != kSyncQueryGroups)
                throw;
            request.RemoveAll();
        }
        XDeleteThreadException();
    }
    const bool holder = HoldsExchange(from.GetHandle());
    switch (code) {
    case kSyncCheckHost:
        CheckStatus(from, request);
        return true;
    case kSyncBeginExchange:
        BeginExchange(from, request);
        return true;
    case kSyncEndExchange:
        // Another connection may not end the exchange it does not hold.
        if (m_callbacks->m_exchangeSocket == -1 || IsExchangeConnection(from.GetHandle()))
            EndExchange();
        return true;
    case kSyncGuidActionQuery:
        AnswerGuidActions(from, request);
        return true;
    case kSyncQueryGuids:
        AnswerExistingGuids(from, request);
        return true;
    case kSyncQueryGroups:
        AnswerGroups(from, request);
        return true;
    case kSyncDeleteNode:
        if (holder) {
            const unsigned long long guid = request.GetObjectGuid();
            if (m_callbacks->m_collapseMode == 0)
                DeleteNode(guid);
            else
                m_callbacks->DetachCollapsedNode(guid);
        }
        return true;
    case kSyncDeleteNodes:
        if (holder)
            DeleteNodes(request);
        return true;
    case kSyncDeleteMaterial:
        if (holder)
            DeleteMaterial(request.GetObjectGuid());
        return true;
    case kSyncDeleteMaterials:
        if (holder) {
            CXArray<unsigned long long> guids;
            request.GetGuids(guids);
            for (int i = 0; i < guids.GetSize(); ++i)
                DeleteMaterial(guids[i]);
        }
        return true;
    case kSyncLayers:
        if (holder) {
            CXArray<CTandrel::Layers> layers;
            if (request.GetLayers(layers))
                ReceiveLayers(layers);
        }
        return true;
    default:
        return false;
    }
}

void CBVSceneReceiver::CheckStatus(const CXSocket& from, CTandrel& request) {
    const CTandrel::ExchangeStatus status = m_callbacks->QueryExchangeStatus();
    request.RemoveAll();
    request.SetExchangeStatus(status);
    SendMessageData(from, kSyncCheckHostAnswer, request);
}

// ------------------------------------------------------------------ begin and end

void CBVSceneReceiver::BeginExchange(const CXSocket& from, CTandrel& request) {
    ReceiverCallbacks& host = *m_callbacks;
    const int64_t socket = from.GetHandle();
    host.m_exchangeOpen = false;
    host.SendSyncEvent(ReceiverCallbacks::kSyncBeginRequest, nullptr);

    uint32_t requested = request.GetSynchroMode();
    CTandrel reply;
    const uint32_t answer = host.OnBeginExchange(request, reply);
    host.m_preventMaterialPropagation = request.GetPreventMaterialPropagation();
    host.m_hostCollapseMode = reply.GetCollapseMode();
    host.m_hostCollapseSubType = reply.GetCollapseSubType();

    // Peers expect a new begin to take over from another connection's exchange.
    if (host.m_exchangeSocket != -1 && !IsExchangeConnection(socket)) {
        EndExchange();
        host.OnSyncEvent(ReceiverCallbacks::kSyncInterrupted, nullptr);
        requested = 2;
    } else if (host.m_cancelled) {
        host.OnSyncEvent(ReceiverCallbacks::kSyncInterrupted, nullptr);
        requested = 2;
    }

    m_workingScene.RemoveAll();
    m_instanceSet.Clear();
    m_changedSet.Clear();
    m_receivedSet.Clear();
    m_keptGroupSet.Clear();

    // Whatever fails from here on, the sender must not be left with an
    // answer that reads as another one: without its runtime block an 'EXBA'
    // reads as a refusal, without its persistent one as another host. The
    // exchange this opened then ends, and the sender is told the begin was
    // refused (synchro mode 0), or nothing when even that cannot go out.
    uint32_t mode = 0;
    bool sent = false;
    COutOfMemoryGuard().Run([&] {
        if (!request.IsCompatibleVersion(request)) {
            mode = 0x10000;
            host.SendSyncEvent(ReceiverCallbacks::kSyncRefused, &mode);
        } else if ((answer & 0xFFFF) == 0) {
            mode = answer & 0xFFFF0000u;
            host.SendSyncEvent(ReceiverCallbacks::kSyncRefused, &mode);
        } else {
            host.m_exchangeOpen = true;
            host.m_exchangeSocket = socket;
            m_exchangeConnection = connectionOf(socket);
            host.m_cancelled = false;
            host.SetItemTandrel(CTandrel::DataType(3), request.GetDocumentGuid(), request);
            ReceiverCallbacks::ExchangeInfo info{};
            info.software = request.GetSoftware(info.major, info.minor, info.subVersion);
            uint32_t collapseMode = request.GetCollapseMode();
            uint32_t collapseSubType = request.GetCollapseSubType();
            mode = requested == 0 ? answer : std::min(requested, answer);
            // A sender asking for 3 takes the host's collapse settings.
            if (host.m_hostCollapseMode != 0 && collapseMode == 3) {
                collapseMode = host.m_hostCollapseMode;
                collapseSubType = host.m_hostCollapseSubType;
            }
            if (mode == 3 && (collapseMode != host.m_hostCollapseMode || collapseSubType != host.m_hostCollapseSubType))
                mode = 2;
            info.syncMode = mode;
            info.collapseMode = collapseMode;
            host.SendSyncEvent(ReceiverCallbacks::kSyncOpened, &info);
        }

        unsigned major = 0;
        unsigned minor = 0;
        const CTandrel::SoftwareID software = host.GetHostSoftware(major, minor);
        const CXTString<char> texturePath = request.GetTexturePath();
        CTandrel answerRecord;
        answerRecord.SetSynchroMode(CTandrel::SyncMode(mode));
        answerRecord.SetSoftware(software, major, minor);
        answerRecord.SetCollapseMode(CTandrel::CollapseMode(host.m_hostCollapseMode), host.m_hostCollapseSubType);
        answerRecord.SetTexturePath(texturePath);
        CCustomData documentData;
        const bool withDocument = mode == 2 && reply.GetDocumentSpecificData(documentData);
        if (withDocument)
            answerRecord.SetDocumentSpecificData(documentData);
        // A value the record could not take is left out without a word.
        unsigned keptMajor = 0;
        unsigned keptMinor = 0;
        unsigned keptSub = 0;
        CCustomData keptDocument;
        sent = answerRecord.GetSynchroMode() == CTandrel::SyncMode(mode) &&
               answerRecord.GetSoftware(keptMajor, keptMinor, keptSub) == software && keptMajor == major &&
               keptMinor == minor && uint32_t(answerRecord.GetCollapseMode()) == host.m_hostCollapseMode &&
               answerRecord.GetCollapseSubType() == host.m_hostCollapseSubType &&
               answerRecord.GetTexturePath() == texturePath &&
               (!withDocument || answerRecord.GetDocumentSpecificData(keptDocument)) &&
               SendMessageData(from, kSyncBeginExchangeAnswer, std::move(answerRecord));
    });
    if (sent)
        return;
    if (host.m_exchangeOpen && IsExchangeConnection(socket))
        EndExchange();
    COutOfMemoryGuard().Run([&] {
        CTandrel refusal;
        refusal.SetSynchroMode(CTandrel::SyncNone);
        SendMessageData(from, kSyncBeginExchangeAnswer, std::move(refusal));
    });
}

void CBVSceneReceiver::EndExchange() {
    ReceiverCallbacks& host = *m_callbacks;
    // The sender has ended its exchange however the clean-up below ends:
    // left open, the exchange would hold the receiver for a connection that
    // is done with it.
    struct ExchangeClose {
        ReceiverCallbacks& host;
        ~ExchangeClose() {
            host.m_exchangeOpen = false;
            host.m_exchangeSocket = -1;
        }
    } close{host};
    CXArray<CTandrel::GuidSortInfo> parents;
    CXArray<unsigned long long> touched;
    host.m_touchedParents->CopyTo(touched);
    for (int i = 0; i < touched.GetSize(); ++i)
        parents.Add(CTandrel::GuidSortInfo(touched[i], CTandrel::DataType(1)));
    host.SortByChildDepth(parents);
    // A parent left without child nodes goes with its last child, unless the
    // sender sent it in this exchange: then it still holds it, empty.
    for (int i = 0; i < parents.GetSize(); ++i) {
        const unsigned long long guid = parents[i].m_guid;
        if (m_receivedSet.IsEntryAt(m_receivedSet.FindPos(guid)) ||
            !host.GetItemTandrel(CTandrel::DataType(1), guid, nullptr))
            continue;
        GuidKindMap children;
        host.GetItemGuids(&children, CTandrel::DataType(1), guid);
        if (children.GetCount() == 0)
            host.DestroyNode(guid);
    }
    if (host.m_syncMode != 0) {
        ReceiverCallbacks::ExchangeSets sets{&m_receivedSet, &m_changedSet};
        host.SendSyncEvent(ReceiverCallbacks::kSyncExchangeEnd, &sets);
    }
}

// ------------------------------------------------------------------ deletions, layers

bool CBVSceneReceiver::DeleteNode(unsigned long long guid) {
    if (guid == 0)
        return false;
    CTandrel stored;
    if (!m_callbacks->GetItemTandrel(CTandrel::DataType(1), guid, &stored))
        return false;
    m_callbacks->m_touchedParents->Insert(stored.GetParentGuid());
    // The sender folded a group into this node.
    if (stored.GetGuidFlags() & 1)
        m_callbacks->DeleteFoldedGroup(guid);
    return m_callbacks->DestroyNode(guid);
}

bool CBVSceneReceiver::DeleteMaterial(unsigned long long guid) {
    return guid != 0 && m_callbacks->DestroyMaterial(guid);
}

bool CBVSceneReceiver::ReceiveLayers(const CXArray<CTandrel::Layers>& layers) {
    return layers.GetSize() == 0 || m_callbacks->SetLayers(layers);
}

void CBVSceneReceiver::DeleteNodes(const CTandrel& request) {
    CXArray<unsigned long long> guids;
    request.GetGuids(guids);
    if (m_callbacks->m_hostCollapseMode != 0) {
        for (int i = 0; i < guids.GetSize(); ++i)
            m_callbacks->DetachCollapsedNode(guids[i]);
        return;
    }
    CXArray<CTandrel::GuidSortInfo> items;
    for (int i = 0; i < guids.GetSize(); ++i)
        items.Add(CTandrel::GuidSortInfo(guids[i], CTandrel::DataType(1)));
    m_callbacks->SortByChildDepth(items);
    for (int i = 0; i < items.GetSize(); ++i)
        DeleteNode(items[i].m_guid);
}

// ------------------------------------------------------------------ scenes and nodes

bool CBVSceneReceiver::ReceiveNode(C3DSceneNode* node, const CCustomData* bag) const {
    if (!m_callbacks || !MessageFromExchangeHolder() || m_callbacks->m_syncMode == 0)
        return false;
    C3DScene* scene = nullptr;
    try {
        scene = C3DScene::Create();
    } catch (...) {
        // The socket deletes the node when we answer false, not when we throw.
        node->Delete();
        throw;
    }
    scene->AddNode(nullptr, node, false);
    m_callbacks->TraceReceived(kDynMessageNode, 0, scene);
    if (!ReceiveScene(scene, bag))
        static_cast<CInstanciatedObject*>(scene)->Delete();
    return true;
}

bool CBVSceneReceiver::ReceiveNodes(CXArray<C3DSceneNode*>& nodes, const CCustomData* bag) const {
    if (!m_callbacks || !MessageFromExchangeHolder() || m_callbacks->m_syncMode == 0 || nodes.GetSize() == 0)
        return false;
    // Refused, the list still holds the nodes: the socket deletes them.
    C3DScene* scene = C3DScene::Create();
    // Each one becomes the root's first child: from the last, they end in array order.
    for (int i = nodes.GetSize() - 1; i >= 0; --i)
        scene->AddNode(nullptr, nodes[i], false);
    nodes.RemoveAll();
    m_callbacks->TraceReceived(kDynMessageNodes, 0, scene);
    if (!ReceiveScene(scene, bag))
        static_cast<CInstanciatedObject*>(scene)->Delete();
    return true;
}

void CBVSceneReceiver::TraceMessage(uint32_t type, const DataBlockArray& blocks) {
    if (type == kDynMessageData && blocks.GetSize() > 0 && blocks[0].size >= sizeof(uint32_t)) {
        uint32_t code = 0;
        std::memcpy(&code, blocks[0].data, sizeof code);
        m_callbacks->TraceReceived(type, code, nullptr);
    } else if (type == kDynMessageScene && MessageFromExchangeHolder()) {
        // A second reading of the scene, only for the trace.
        CCustomData bag;
        if (C3DScene* scene = ReceiveScene(blocks, bag)) {
            m_callbacks->TraceReceived(type, 0, scene);
            static_cast<CInstanciatedObject*>(scene)->Delete();
        }
    }
}

}  // namespace kelvane
