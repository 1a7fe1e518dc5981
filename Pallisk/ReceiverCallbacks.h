// The host side of the live sync bridge. The host application derives from
// ReceiverCallbacks, implements the host operations (the pure virtuals, in
// the order the receiver's callers rely on) and calls InitReceiver with a
// TCP port; the receiver socket then answers the sender's messages on its
// listener thread and hands every result to the host through these
// operations and OnSyncEvent. A process runs at most one receiver.
#pragma once

#include <cstdint>

#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "Pallisk/DataExchanger.h"
#include "Pallisk/Tandrel.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class C3DBaseObject;
class C3DMaterial;
class C3DScene;
class C3DSceneNode;
class CBVSceneReceiver;

using GuidSet = CGuidHashSet;
using GuidKindMap = CHashMap<unsigned long long, unsigned long long, CTandrel::DataType>;

class KELVANE_API ReceiverCallbacks : public ExchangerCallbacks {
public:
    // A substitution file entry's source: the name (lower case), the sending
    // application the file belongs to, and the section it came from.
    struct SubstitutionKey {
        SubstitutionKey() = default;
        SubstitutionKey(const CXTString<char>& name, CTandrel::SubstitutionType type, CTandrel::SoftwareID software)
            : m_name(name), m_software(software), m_type(type) {}
        CXTString<char> m_name;
        uint32_t m_software = 0;
        uint32_t m_type = 0;
    };

    // The host asset an entry names (lower case) and its alternative names
    // in file order (null when none; owned by the map entry).
    struct SubstitutionTarget {
        SubstitutionTarget() = default;
        SubstitutionTarget(const CXTString<char>& name, CXArray<CXTString<char> >* alternatives)
            : m_name(name), m_alternatives(alternatives) {}
        CXTString<char> m_name;
        CXArray<CXTString<char> >* m_alternatives = nullptr;
    };

    // Keys hash by name, software and section; names compare byte for byte.
    // Every entry of one file shares its software and section, so the name
    // has to spread them: without it they all start at one slot and each
    // insertion and look-up walks the entries before it.
    struct SubstitutionKeyMethods {
        static uint32_t HashValue(const SubstitutionKey& key) {
            return CHashMethods<CXTString<char> >::HashValue(key.m_name) ^ (key.m_software * 256u + key.m_type);
        }
        static bool IsEqual(const SubstitutionKey& a, const SubstitutionKey& b) {
            return a.m_software == b.m_software && a.m_type == b.m_type && a.m_name == b.m_name;
        }
    };
    using SubstitutionMap =
        CHashMap<SubstitutionKey, const SubstitutionKey&, SubstitutionTarget, SubstitutionKeyMethods>;

    // First argument of the progress callback.
    enum ProgressEvent : uint32_t {
        kProgressCancelTest = 0,
        kProgressQuery = 1,
        kProgressMaterials = 2,
        kProgressNodes = 3,
        kProgressReduction = 4,
        kProgressCollapse = 5,
    };

    // First argument of OnSyncEvent.
    enum SyncEvent : uint32_t {
        kSyncBeginRequest = 0,      // a begin-exchange arrived
        kSyncRefused = 1,           // data: the u32 refusal word
        kSyncInterrupted = 2,       // another exchange was ended, or a cancel was pending
        kSyncOpened = 3,            // the exchange description is in the receiver
        kSyncScene = 4,             // a scene became the current scene
        kSyncMaterialsBegin = 5,
        kSyncMaterialsEnd = 6,
        kSyncNodesBegin = 7,
        kSyncNodesEnd = 8,
        kSyncGeometryBegin = 9,
        kSyncReductionBegin = 10,
        kSyncReplaceScene = 11,     // request to SendSyncEvent only, never forwarded
        kSyncWelded = 12,           // data: i32 points removed
        kSyncCollapseBegin = 13,
        kSyncCollapseEnd = 14,
        kSyncGeometryEnd = 15,
        kSyncOptimizerBegin = 16,
        kSyncReductionEnd = 17,     // data: two i32
        kSyncSceneDone = 18,
        kSyncExchangeEnd = 19,      // data: ExchangeSets
    };

    // What SendSyncEvent reads for event 3.
    struct ExchangeInfo {
        uint32_t software;
        uint32_t major;
        uint32_t minor;
        uint32_t subVersion;
        uint32_t syncMode;
        uint32_t collapseMode;
    };

    // Data of event 19.
    struct ExchangeSets {
        const GuidSet* received;
        const GuidSet* changed;
    };

    // true asks to cancel.
    using ProgressCallback = bool (*)(ProgressEvent event, unsigned int value, void* userData);

    ReceiverCallbacks();
    ~ReceiverCallbacks() override;
    ReceiverCallbacks(const ReceiverCallbacks&) = delete;
    ReceiverCallbacks& operator=(const ReceiverCallbacks&) = delete;

    // ---- host operations ----------------------------------------------------------------
    virtual bool GetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel* out) = 0;
    virtual bool HasInstance(unsigned long long instanceGuid) = 0;
    // Kept for its slot; the receiver never calls it.
    virtual bool Reserved() = 0;
    virtual int GetInstanceNodeGuids(unsigned long long instanceGuid, CXArray<unsigned long long>* nodeGuids) = 0;
    virtual int GetNodeChildDepth(unsigned long long guid, int unused) = 0;
    virtual bool IsCollapsedMember(unsigned long long guid) = 0;
    virtual bool GetCollapsedGuids(unsigned long long guid, GuidSet* out, int mode, int unused) = 0;
    virtual void SetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel& record) = 0;
    // Low 16 bits: the accepted synchro mode (0 refuses); high 16 bits: a reason.
    virtual uint32_t OnBeginExchange(CTandrel& request, CTandrel& reply) = 0;
    virtual void GetItemGuids(GuidKindMap* out, CTandrel::DataType kind, unsigned long long parentGuid) = 0;
    virtual void OnSyncEvent(SyncEvent event, void* data) = 0;
    virtual bool CreateNode(const CTandrel& record, C3DSceneNode* node, bool* done) = 0;
    virtual bool CreateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode* node) = 0;
    virtual bool UpdateNode(const CTandrel& record, C3DSceneNode* node, bool* done) = 0;
    virtual bool UpdateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode* node) = 0;
    virtual void ReceiveCollapsedNode(const CTandrel& record, C3DSceneNode* node, C3DBaseObject* object) = 0;
    virtual bool SetNodeGeometry(unsigned long long guid, C3DBaseObject* object) = 0;
    virtual bool SetInstanceGeometry(unsigned long long instanceGuid, const CXArray<unsigned long long>& nodeGuids,
                                     C3DBaseObject* object) = 0;
    virtual void DeleteFoldedGroup(unsigned long long guid) = 0;
    virtual bool DestroyNode(unsigned long long guid) = 0;
    virtual void DetachCollapsedNode(unsigned long long guid) = 0;
    virtual void SkipNode(const CTandrel& record, C3DSceneNode* node);
    virtual bool CreateMaterial(const CTandrel& record, C3DMaterial* material) = 0;
    virtual bool UpdateMaterial(const CTandrel& record, C3DMaterial* material) = 0;
    virtual bool DestroyMaterial(unsigned long long guid) = 0;
    virtual void ReuseMaterial(const CTandrel& record, C3DMaterial* material) = 0;
    virtual CXTString<char> GetSubstitutionFile(CTandrel::SoftwareID software, CTandrel::SubstitutionType type) = 0;
    virtual bool SetLayers(const CXArray<CTandrel::Layers>& layers) = 0;
    // Releases one reference of the scene; null does nothing.
    virtual void DeleteScene(C3DScene* scene);
    virtual CTandrel::ExchangeStatus QueryExchangeStatus() = 0;
    virtual CTandrel::SoftwareID GetHostSoftware(unsigned& major, unsigned& minor) = 0;

    // ---- start and stop -----------------------------------------------------------------
    // Starts the core and the receiver's server on the port (loopback alone
    // unless SetListenOnAllInterfaces); true when it runs. A running receiver
    // is kept as it is.
    bool InitReceiver(unsigned short port);
    // Stops the receiver and what InitReceiver started; always true. Called
    // from a message handler it does nothing (the listener cannot wait for
    // itself).
    bool CloseReceiver();
    // Lets the next InitReceiver listen on every interface.
    void SetListenOnAllInterfaces(bool all) { m_listenOnAllInterfaces = all; }

    // ---- traffic trace (for a host that logs what arrives) ------------------------------
    // Called on the listener thread: every request code (type 1, no scene),
    // every scene of materials (type 2) and every accepted node message
    // (types 3 and 4, as the scene handed to the merge), before the merge.
    using ReceiveTrace = void (*)(uint32_t type, uint32_t code, const C3DScene* scene, void* data);
    void SetReceiveTrace(ReceiveTrace trace, void* data) {
        m_receiveTrace = trace;
        m_receiveTraceData = data;
    }
    bool HasReceiveTrace() const { return m_receiveTrace != nullptr; }
    void TraceReceived(uint32_t type, uint32_t code, const C3DScene* scene) const {
        if (m_receiveTrace)
            m_receiveTrace(type, code, scene, m_receiveTraceData);
    }

    // ---- events, progress and cancel ----------------------------------------------------
    void SendSyncEvent(SyncEvent event, void* data);
    void SetProgressCallback(ProgressCallback callback, void* userData);
    bool UserCancel();
    bool UpdateProgress(ProgressEvent event, unsigned int value);
    // 0 no error, 1 cancelled, 2 socket error; socketError gets the socket's code.
    unsigned int GetError(unsigned int& socketError) const;

    // ---- scene, records and materials ---------------------------------------------------
    C3DScene* GetCurrentScene() const { return m_currentScene; }
    void UpdateTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel& record) {
        SetItemTandrel(type, guid, record);
    }
    void SetMaterialName(unsigned long long guid, const CXTString<char>& name);
    CXTString<char> GetMaterialName(unsigned long long guid) const;
    void SetMaterialBinding(unsigned int materialId, unsigned long long guid);
    unsigned long long GetMaterialBinding(unsigned int materialId) const;
    bool IsFrontBackMaterialEnabled() const { return m_senderSoftware == 3 || m_senderSoftware == 4; }

    // ---- substitution files ---------------------------------------------------------------
    // Reads one file into the substitution map; a file that cannot be opened adds nothing.
    void ParseSubstitutionFile(const CXTString<char>& path, CTandrel::SoftwareID software,
                               CTandrel::SubstitutionType type);
    // Every file the host names, each path once per sending application.
    void InitSubstitutionFiles();
    // The record's substitution key looked up for the current sender: its
    // 'YSBT' on a match (target and alternatives set), else 0.
    int IsSubstituted(const CTandrel& record, CXTString<char>& target,
                      const CXArray<CXTString<char> >*& alternatives) const;

    // Orders items so that children come before their parents.
    void SortByChildDepth(CXArray<CTandrel::GuidSortInfo>& items);

    // ---- exchange description (read by the host) ----------------------------------------
    uint32_t GetSynchroMode() const { return m_syncMode; }
    uint32_t GetExchangeCollapseMode() const { return m_collapseMode; }
    uint32_t GetHostCollapseMode() const { return m_hostCollapseMode; }
    uint32_t GetSenderSoftware() const { return m_senderSoftware; }
    uint32_t GetSenderMajor() const { return m_senderMajor; }
    uint32_t GetSenderMinor() const { return m_senderMinor; }
    uint32_t GetSenderSubVersion() const { return m_senderSubVersion; }
    bool IsExchangeOpen() const { return m_exchangeOpen; }
    bool IsCancelled() const { return m_cancelled; }

private:
    friend class CBVSceneReceiver;

    // The progress callback's answer to (event, value), kept as the cancel
    // flag; false without a callback or once cancelled.
    bool AskProgress(ProgressEvent event, unsigned int value);
    // Deletes every entry's alternatives, then the map.
    void FreeSubstitutions();

    uint32_t m_syncMode = 0;
    uint32_t m_collapseMode = 0;
    uint32_t m_hostCollapseMode = 0;
    bool m_preventMaterialPropagation = false;
    uint32_t m_hostCollapseSubType = 0;
    uint32_t m_senderSoftware = 0;
    uint32_t m_senderMajor = 0;
    uint32_t m_senderMinor = 0;
    uint32_t m_senderSubVersion = 0;
    C3DScene* m_currentScene = nullptr;
    SubstitutionMap* m_substitutions = nullptr;
    GuidSet* m_touchedParents = nullptr;
    CHashMap<unsigned int, unsigned int, unsigned long long>* m_materialBindings = nullptr;
    CHashMap<unsigned long long, unsigned long long, CXTString<char>>* m_materialNames = nullptr;
    bool m_cancelled = false;
    bool m_exchangeOpen = false;
    int64_t m_exchangeSocket = -1;
    ProgressCallback m_progressCallback = nullptr;
    void* m_progressData = nullptr;
    bool m_listenOnAllInterfaces = false;
    // Whether this object's InitReceiver started the core library.
    bool m_startedCore = false;
    ReceiveTrace m_receiveTrace = nullptr;
    void* m_receiveTraceData = nullptr;
};

}  // namespace kelvane
