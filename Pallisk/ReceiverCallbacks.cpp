// ReceiverCallbacks: start and stop of the receiver, the event relay that
// keeps the exchange state in step, progress and cancel, and the material
// name and binding tables the merge and the collapse step share.
#include "Pallisk/ReceiverCallbacks.h"

#include <algorithm>

#include "3DModule/3DScene.h"
#include "Pallisk/SceneReceiver.h"
#include "ToolsModule/KelvaneApplication.h"

namespace kelvane {

namespace {

// The process's one receiver, null when none runs.
CBVSceneReceiver* receiver = nullptr;
// Whether InitReceiver started the core library (and CloseReceiver must stop
// it). A host that started the library itself keeps it running: its own
// readers, writers and format plug-ins outlive the receiver.
bool receiverStartedCore = false;

constexpr int kMaxReceiverClients = 4;

}  // namespace

ReceiverCallbacks::ReceiverCallbacks() : m_touchedParents(new GuidSet()) {}

ReceiverCallbacks::~ReceiverCallbacks() {
    FreeSubstitutions();
    delete m_touchedParents;
}

void ReceiverCallbacks::SkipNode(const CTandrel&, C3DSceneNode*) {}

void ReceiverCallbacks::DeleteScene(C3DScene* scene) {
    if (scene)
        static_cast<CInstanciatedObject*>(scene)->Delete();
}

// ------------------------------------------------------------------ start and stop

bool ReceiverCallbacks::InitReceiver(unsigned short port) {
    if (receiver)
        return true;
    receiverStartedCore = !KelvaneApplicationStarted();
    InitKelvaneApplication(nullptr, kAppAll, nullptr);
    receiver = new CBVSceneReceiver(this);
    receiver->SetListenOnAllInterfaces(m_listenOnAllInterfaces);
    // The tables and the substitution files are ready before the port opens:
    // a sender waiting for the host connects at once, and the listener's
    // handlers read them from their own thread.
    m_materialBindings = new CHashMap<unsigned int, unsigned int, unsigned long long>();
    m_materialNames = new CHashMap<unsigned long long, unsigned long long, CXTString<char>>();
    m_substitutions = new SubstitutionMap();
    InitSubstitutionFiles();
    if (!receiver->CreateServer(port, kMaxReceiverClients, true)) {
        CloseReceiver();
        return false;
    }
    return true;
}

bool ReceiverCallbacks::CloseReceiver() {
    if (!receiver)
        return true;
    // A handler calling this would wait for its own thread.
    if (CBVSceneReceiver::IsHandlerThread())
        return true;
    receiver->StopListening(true);
    delete receiver;
    receiver = nullptr;
    FreeSubstitutions();
    delete m_materialBindings;
    m_materialBindings = nullptr;
    delete m_materialNames;
    m_materialNames = nullptr;
    m_exchangeOpen = false;
    m_exchangeSocket = -1;
    if (receiverStartedCore) {
        receiverStartedCore = false;
        // The runtime classes are declared once per process: releasing them
        // would leave a receiver started again unable to read any scene.
        CloseKelvaneApplication(kAppAll & ~kAppRelease);
    }
    return true;
}

// ------------------------------------------------------------------ events, progress

void ReceiverCallbacks::SendSyncEvent(SyncEvent event, void* data) {
    switch (event) {
    case kSyncBeginRequest:
        m_syncMode = 0;
        m_collapseMode = 0;
        m_senderSoftware = 0;
        m_senderMajor = 0;
        m_senderMinor = 0;
        if (m_materialNames)
            m_materialNames->Free();
        if (m_materialBindings)
            m_materialBindings->Free();
        m_touchedParents->Clear();
        break;
    case kSyncRefused:
        m_syncMode = *static_cast<const uint32_t*>(data);
        break;
    case kSyncOpened: {
        const ExchangeInfo& info = *static_cast<const ExchangeInfo*>(data);
        m_senderSoftware = info.software;
        m_senderMajor = info.major;
        m_senderMinor = info.minor;
        m_senderSubVersion = info.subVersion;
        m_syncMode = info.syncMode;
        m_collapseMode = info.collapseMode;
        data = nullptr;
        break;
    }
    case kSyncScene:
        m_currentScene = static_cast<C3DScene*>(data);
        data = nullptr;
        break;
    case kSyncReplaceScene:
    case kSyncSceneDone:
        OnSyncEvent(kSyncSceneDone, nullptr);
        DeleteScene(m_currentScene);
        m_currentScene = event == kSyncReplaceScene ? static_cast<C3DScene*>(data) : nullptr;
        return;
    case kSyncExchangeEnd:
        OnSyncEvent(kSyncExchangeEnd, data);
        m_syncMode = 0;
        m_senderSoftware = 0;
        return;
    default:
        break;
    }
    OnSyncEvent(event, data);
}

void ReceiverCallbacks::SetProgressCallback(ProgressCallback callback, void* userData) {
    m_progressCallback = callback;
    m_progressData = userData;
}

bool ReceiverCallbacks::AskProgress(ProgressEvent event, unsigned int value) {
    if (!m_progressCallback || m_cancelled)
        return false;
    m_cancelled = m_progressCallback(event, value, m_progressData);
    return m_cancelled;
}

bool ReceiverCallbacks::UserCancel() {
    return AskProgress(kProgressCancelTest, 0);
}

bool ReceiverCallbacks::UpdateProgress(ProgressEvent event, unsigned int value) {
    // The receiver's steps on a scale of 7, as a percentage.
    const unsigned int step = std::min<unsigned int>(event, 7);
    const unsigned int percent = std::min<unsigned int>(100, (step * 100 + std::min(value, 100u)) / 7);
    return AskProgress(event, percent);
}

unsigned int ReceiverCallbacks::GetError(unsigned int& socketError) const {
    if (m_cancelled)
        return 1;
    // No receiver: nothing went wrong on a socket.
    socketError = receiver ? receiver->GetLastError() : 0;
    if (socketError == kSocketSuccess)
        return 0;
    return socketError == kSocketCancelled ? 1 : 2;
}

// ------------------------------------------------------------------ material tables

void ReceiverCallbacks::SetMaterialName(unsigned long long guid, const CXTString<char>& name) {
    if (m_materialNames)
        m_materialNames->Insert(guid, name);
}

CXTString<char> ReceiverCallbacks::GetMaterialName(unsigned long long guid) const {
    if (guid == 1)
        return CXTString<char>("Undefined material");
    CXTString<char> name;
    if (m_materialNames)
        m_materialNames->Find(guid, name);
    return name;
}

void ReceiverCallbacks::SetMaterialBinding(unsigned int materialId, unsigned long long guid) {
    if (m_materialBindings)
        m_materialBindings->Insert(materialId, guid);
}

unsigned long long ReceiverCallbacks::GetMaterialBinding(unsigned int materialId) const {
    // Material id 0 is the undefined material.
    if (materialId == 0)
        return 1;
    unsigned long long guid = 0;
    if (m_materialBindings)
        m_materialBindings->Find(materialId, guid);
    return guid;
}

// ------------------------------------------------------------------ depth order

void ReceiverCallbacks::SortByChildDepth(CXArray<CTandrel::GuidSortInfo>& items) {
    for (int i = 0; i < items.GetSize(); ++i) {
        CTandrel::GuidSortInfo& item = items[i];
        CTandrel stored;
        if (!GetItemTandrel(item.m_type, item.m_guid, &stored))
            item.m_depth = -1;
        else if (item.m_type == CTandrel::DataTypeMaterial)
            item.m_depth = 1;
        else
            item.m_depth = GetNodeChildDepth(item.m_guid, 0);
    }
    // Unknown items first, then the shallowest subtrees: children go before parents.
    std::stable_sort(items.GetData(), items.GetData() + items.GetSize(),
                     [](const CTandrel::GuidSortInfo& a, const CTandrel::GuidSortInfo& b) {
                         return int32_t(a.m_depth) < int32_t(b.m_depth);
                     });
}

}  // namespace kelvane
