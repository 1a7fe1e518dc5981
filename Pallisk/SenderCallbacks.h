// The sending end of the live sync bridge. A design application's plug-in
// creates one SenderCallbacks, connects (starting the host when allowed),
// opens an exchange with a begin record, asks what the host already holds,
// sends its materials and nodes, deletions and layers, and ends the
// exchange. One process-wide connection, CBVMessageSender, carries the
// requests and their answers; every failure leaves a SenderError behind.
#pragma once

#include <cstdint>

#include "3DModule/DynamicExchangeSocket.h"
#include "CommonClass/HashMap.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/Tandrel.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class C3DScene;
class C3DSceneNode;
class CBVMessageSender;

// The sender's error and status codes.
enum SenderError : uint32_t {
    kSenderOk = 0,                 // for a status check: the host is ready
    kSenderCancelled = 1,          // through the progress callback
    kSenderHostBusy = 2,           // the host's status is 3
    kSenderHostNotReady = 3,       // the host's status is neither 1 nor 3
    kSenderNoConnection = 4,       // no connection, or it failed
    kSenderNotInstalled = 5,
    kSenderLaunchFailed = 6,
    kSenderLaunchTimeOut = 7,      // the started host never became ready, or the wait was cancelled
    kSenderCheckRunning = 8,       // a status check is already running
    kSenderHostTooOld = 9,
    kSenderRefused = 10,
};

class KELVANE_API SenderCallbacks : public ExchangerCallbacks {
public:
    // First argument of the progress callback.
    enum ProgressEvent : uint32_t {
        kProgressCancelPoll = 0,
        kProgressBegin = 1,
        kProgressQuery = 2,
        kProgressMaterials = 3,
        kProgressNodes = 4,
        kProgressLaunchWait = 6,
    };

    // State flags.
    enum : uint32_t {
        kStateExchangeOpen = 0x1,
        kStateVerdicts = 0x2,       // the verdict map holds a GUID-action answer
        kStateCancelled = 0x1000,
    };

    // true asks to cancel.
    using ProgressCallback = bool (*)(ProgressEvent event, unsigned int percent, void* userData);
    using VerdictMap = CHashMap<unsigned long long, unsigned long long, CGuidActionBase*>;

    SenderCallbacks();
    // Closes and releases the process's connection.
    ~SenderCallbacks() override;
    SenderCallbacks(const SenderCallbacks&) = delete;
    SenderCallbacks& operator=(const SenderCallbacks&) = delete;

    // ---- the process's connection ----------------------------------------------------
    // Creates the connection, bound to this object, when there is none; true.
    bool InitSender();
    // Closes and releases the connection; true.
    static bool CloseSender();
    // Keeps the settings (false) when the port and the host (letter case
    // aside) are unchanged; otherwise stores them and reconnects an existing
    // connection (InitConnection's result), true without one.
    bool SetServerConfig(unsigned short port, const char* host);
    // Connects the connection; with launch, starts the host when nobody listens.
    bool InitConnection(bool launch);
    // The host's readiness on a connection (a temporary one when null).
    SenderError CheckExchangeStatus(bool launch, bool force, CBVMessageSender* connection) const;
    // Whether the host is ready, asked on the process's connection outside an exchange.
    bool CheckExchangeStatusMainSocket();
    // Finds and starts the host, then waits until it answers ready.
    SenderError LaunchReceiver() const;
    static bool IsReceiverSetup(CXTString<char>& path);
    static bool IsReceiverRunning(const CXTString<char>& path);

    // ---- progress, cancel and errors -------------------------------------------------
    void SetProgressCallback(ProgressCallback callback, void* userData);
    bool UpdateProgress(ProgressEvent event, unsigned int value) const;
    bool UserCancel();
    SenderError GetError(unsigned int& socketError) const;
    CTandrel::SoftwareID GetReceiverSoftware(unsigned int& major, unsigned int& minor, unsigned int& sub) const;

    // ---- the exchange ----------------------------------------------------------------
    bool BeginExchange(CTandrel& record, bool launch);
    bool QueryGroups(CXArray<unsigned long long>& guids, const CXArray<unsigned long long>& deleted,
                     const CGuidHashSet& collapseKeys);
    bool QueryGuids(CGuidActionArrayBase& actions);
    bool QueryExistingGuids(CXArray<unsigned long long>& guids, CTandrel::DataType type);
    unsigned int GetGuidCheckMode(CTandrel::DataType type, unsigned long long guid, bool evaluate,
                                  CTandrel* record) const;
    // Folds flagged groups into their only child; the number folded or removed.
    unsigned int PrepareScene(C3DScene* scene);
    bool SendScene(const C3DScene* scene);
    bool SendSceneMaterials(const C3DScene* scene);
    bool SendSceneNodeByNode(const C3DScene* scene);
    bool SendNodes(const CXArray<C3DSceneNode*>& nodes);
    // visited: the state of one node send (nodes done and sent objects).
    bool SendNodeArray(const CXArray<C3DSceneNode*>& nodes, void* visited);
    // The chain from below the root down to the view camera, top first; its length.
    static unsigned int GetUserViewBranch(const C3DScene* scene, CXArray<C3DSceneNode*>& branch);
    bool DeleteNode(unsigned long long guid);
    bool DeleteNodes(const CXArray<unsigned long long>& guids);
    bool DeleteMaterial(unsigned long long guid);
    bool DeleteMaterials(const CXArray<unsigned long long>& guids);
    bool SendLayers(const CXArray<CTandrel::Layers>& layers);
    bool EndExchange();
    void DeleteActionMap();

    // ---- read-only state -------------------------------------------------------------
    uint32_t GetStateFlags() const { return m_stateFlags; }
    uint32_t GetSynchroMode() const { return m_syncMode; }
    uint32_t GetHostCollapseMode() const { return m_hostCollapseMode; }
    const CXTString<char>& GetHost() const { return m_host; }

private:
    friend class CBVMessageSender;
    friend bool CheckSenderCancel(void* callbacks);

    bool ExchangeUsable() const;
    // Stores the fixed percent and asks the callback; a true answer cancels.
    bool ReportFixed(ProgressEvent event, unsigned int percent);
    bool SendRecord(uint32_t code, const CTandrel& record) const;

    mutable uint32_t m_lastPercent = 0;
    ProgressCallback m_progressCallback = nullptr;
    void* m_userData = nullptr;
    mutable uint32_t m_stateFlags = 0;
    mutable uint32_t m_lastError = 0;
    CXTString<char> m_host;
    uint32_t m_ownSoftware = 0;
    uint32_t m_ownCollapseMode = 0;
    uint32_t m_hostSoftware = 0;
    uint32_t m_hostMajor = 0;
    uint32_t m_hostMinor = 0;
    uint32_t m_hostSub = 0;
    uint32_t m_syncMode = 0;
    uint32_t m_hostCollapseMode = 0;
    VerdictMap m_verdicts;
};

// The sender's connection: requests go out as type-1 messages [code][bag],
// answers come back as frames whose id is the answer code.
class CBVMessageSender : public CDynClientSocket, public CInstanciatedObject {
public:
    explicit CBVMessageSender(const SenderCallbacks* callbacks);
    ~CBVMessageSender() override = default;

    bool SendTandrel(unsigned int code, const CTandrel& record);
    // Reads until the answer with the code arrives (0), the connection fails
    // (4) or the progress callback cancels (1); answer is emptied on failure.
    SenderError WaitPalliskAnswer(unsigned int code, CTandrel& answer, SenderCallbacks::ProgressEvent event,
                                  unsigned int value);

private:
    const SenderCallbacks* m_callbacks;
};

// The connection's user-cancel hook: UserCancel for the SenderCallbacks
// given as callback data.
bool CheckSenderCancel(void* callbacks);

}  // namespace kelvane
