// CTandrel: the per-item record of the live sync bridge. Every node and
// material that takes part in an exchange carries one in its property bag, and
// every message of the sync protocol is one record. The record is a property
// bag of its own (the persistent block: what describes the item and survives
// in a document) with a second bag beside it (the runtime block: what only
// matters during one exchange).
//
// Save form (Save / Load, Serialize): the persistent block in the 'CUS5'
// archive form of CustomData.h, then the runtime block in the same form.
// In another bag the record sits under 'YSNC' (persistent) and 'YRTS'
// (runtime), both nested bags ('CDA2').
//
// GUID-action array (runtime 'GUID', kind ' BIN'), little-endian:
//   u32 element count n, then n times { record (Save form), u32 action }
//   n is at most kMaxGuidActions.
#pragma once

#include <cstdint>

#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

class C3DBaseObject;
class CGuidActionArrayBase;
enum _UNIT_MODE : unsigned int;

// Most elements a GUID-action array may hold. A read element costs about 250
// bytes of memory however few bytes it took in the array (20 at least), so a
// longer array is refused before anything is allocated for it.
constexpr uint32_t kMaxGuidActions = uint32_t(1) << 20;

// Set of GUIDs.
using CGuidHashSet = CHashTable<unsigned long long, CHashMethods<unsigned long long> >;

class KELVANE_API CTandrel : public CCustomData {
public:
    KELVANE_DECLARE_XALLOC

    // What a record describes.
    enum DataType : unsigned int {
        DataTypeNone = 0,
        DataTypeNode = 1,
        DataTypeMaterial = 2,
        DataTypeBeginExchange = 3,
        DataTypeGroupQuery = 4,
        DataTypeGuidActionQuery = 5,
        DataTypeCollapsedNode = 6,  // merged from several source nodes ('CPID')
    };
    enum NodeType : unsigned int {
        NodeTypeNone = 0,
        NodeTypeOrdinary = 1,
        NodeTypeView = 3,  // holds the user's view: its branch is sent first
    };
    enum SoftwareID : unsigned int {
        SoftwareNone = 0,
        SoftwareDesign1 = 1,  // scenes prepared by SenderCallbacks::PrepareScene
        SoftwareDesign2 = 2,
        SoftwareDesign3 = 3,
        SoftwareDesign4 = 4,
        SoftwareHost = 100,
    };
    enum CollapseMode : unsigned int {
        CollapseNone = 0,
        CollapseNoSubType = 2,
        CollapseTakeHost = 3,
    };
    enum SyncMode : unsigned int {
        SyncNone = 0,         // no exchange (a refusal)
        SyncEverything = 1,   // send everything, no GUID query
        SyncGuidQuery = 2,    // GUID queries; the host returns document data
        SyncGroupQuery = 3,   // as 2, and group queries when the host collapses
    };
    enum QueryResult : unsigned int {
        QueryFailed = 0,
        QueryAccepted = 1,
        QueryRefused = 2,
    };
    enum ExchangeError : unsigned int {
        ExchangeErrorNone = 0,
        ExchangeErrorCancelled = 1,
        ExchangeErrorRefused = 2,  // the host's version is too old
    };
    enum ExchangeStatus : unsigned int {
        ExchangeStatusReady = 1,
    };
    enum OptimizationMethod : unsigned int {
        OptimizationNone = 0,
        OptimizationTarget1 = 1,
        OptimizationTarget2 = 2,
        OptimizationRatio = 3,
    };
    enum SubstitutionType : unsigned int {
        SubstitutionNone = 0,
        SubstitutionMaterials = 1,
        SubstitutionVegetations = 2,
        SubstitutionCharacters = 3,
        SubstitutionVehicles = 4,
    };

    // One layer of the layers message; owns its GUID list.
    class KELVANE_API Layers {
    public:
        Layers() = default;
        Layers(const CXTString<char>& name, bool flag) : m_name(name), m_flag(flag) {}
        Layers(const Layers& other);
        Layers& operator=(const Layers& other);
        ~Layers();

        CXArray<unsigned long long>* m_guids = nullptr;
        CXTString<char> m_name;
        bool m_flag = false;
    };

    // One BIM attribute; entries are equal (and hash) by key.
    class KELVANE_API BimInfo {
    public:
        BimInfo() = default;
        BimInfo(const CXTString<char>& key, const CXTString<char>& value) : m_key(key), m_value(value) {}
        bool operator==(const BimInfo& other) const { return m_key == other.m_key; }

        CXTString<char> m_key;
        CXTString<char> m_value;
    };

    // An item to delete in depth order.
    struct GuidSortInfo {
        GuidSortInfo() = default;
        GuidSortInfo(unsigned long long guid, DataType type) : m_guid(guid), m_type(type) {}
        unsigned long long m_guid = 0;
        DataType m_type = DataTypeNone;
        unsigned int m_depth = 0;
    };

    // Stored and copied as its raw 24 bytes under 'TRGT'.
    struct OptimisationInfo {
        unsigned long long m_pointChecksum = 0;
        unsigned long long m_faceChecksum = 0;
        unsigned int m_target = 0;
        unsigned int m_reserved = 0;
    };
    static_assert(sizeof(OptimisationInfo) == 24, "'TRGT' holds exactly the raw 24 bytes");

    using BimSet = CHashTable<BimInfo, CHashMethods<BimInfo> >;
    using BimTopicMap = CHashMap<CXTString<char>, const CXTString<char>&, BimSet*>;

    CTandrel();
    CTandrel(const CTandrel& other);
    ~CTandrel() override;
    virtual CTandrel& operator=(const CTandrel& other);
    // Frees the merged-node set and the BIM map and empties both blocks.
    virtual void RemoveAll();

    CCustomData& GetRuntime() { return m_runtime; }
    const CCustomData& GetRuntime() const { return m_runtime; }

    // ---- storage and transport ----
    // Reads 'YRTS' and 'YSNC' of the bag; whether 'YSNC' was found.
    bool GetTandrel(const CCustomData& bag);
    // Stores the blocks as 'YSNC' and 'YRTS' (an empty block leaves no key);
    // false when the bag refused the memory of a block, which is left out.
    bool SetTandrel(CCustomData& bag) const;
    void Serialize(CXArchive& archive) override;
    // The save form in a block the caller frees with CCustomData::Free.
    bool Save(void*& data, unsigned int& size) const;
    // True only when the bytes read and carry 'VERS' 1.
    bool Load(const void* data, unsigned int size);

    // ---- item description ----
    void SetDataType(DataType type);
    DataType GetDataType() const;
    bool IsCollapsedNode() const { return GetDataType() == DataTypeCollapsedNode; }
    void SetNodeType(NodeType type);
    NodeType GetNodeType() const;
    void SetObjectGuid(unsigned long long guid);
    unsigned long long GetObjectGuid() const;
    void SetInstanceGuid(unsigned long long guid);
    unsigned long long GetInstanceGuid() const;
    void SetParentGuid(unsigned long long guid, bool parentIsRoot);
    unsigned long long GetParentGuid() const;
    bool IsParentRoot() const;
    void SetModifiedTime(unsigned long long time);
    unsigned long long GetModifiedTime() const;
    void UpdateModifiedTime();
    static unsigned long long GetCurrentTimeStamp();
    static unsigned long long GetTimeStamp(const CXTime& time);
    void SetGuidFlags(unsigned int flags);
    unsigned int GetGuidFlags() const;
    void SetRuntimeGuidFlags(unsigned int flags);
    unsigned int GetRuntimeGuidFlags() const;
    void SetFullUV(bool fullUV);
    bool GetFullUV() const;
    void SetDocumentGuid(unsigned long long guid);
    unsigned long long GetDocumentGuid() const;
    void SetDocumentTime(unsigned long long time);
    unsigned long long GetDocumentTime() const;
    void SetDocumentUnitAndScale(_UNIT_MODE unit, double scale);
    _UNIT_MODE GetDocumentUnitAndScale(double& scale) const;
    void PreventMaterialPropagation(bool prevent);
    bool GetPreventMaterialPropagation() const;
    void SetDocumentSpecificData(const CCustomData& data);
    bool GetDocumentSpecificData(CCustomData& data) const;
    void SetQueryResult(QueryResult result);
    QueryResult GetQueryResult() const;
    void SetCollapseMode(CollapseMode mode, unsigned int subType);
    CollapseMode GetCollapseMode() const;
    unsigned int GetCollapseSubType() const;
    void SetPreprocessFlags(unsigned int flags);
    unsigned int GetPreprocessFlags() const;
    void SetCompatibleVersion();
    bool IsCompatibleVersion(const CTandrel& other) const;
    bool HasChecksum() const;
    unsigned int GetChecksum() const;
    void SetExchangeError(ExchangeError error);
    ExchangeError GetExchangeError() const;
    void SetExchangeStatus(ExchangeStatus status);
    ExchangeStatus GetExchangeStatus() const;
    void SetSynchroMode(SyncMode mode);
    SyncMode GetSynchroMode() const;
    void SetFullSynchroTime(unsigned long long time);
    unsigned long long GetFullSynchroTime() const;
    void SetTexturePath(const CXTString<char>& path);
    CXTString<char> GetTexturePath() const;
    bool HasOptimizationMethodSet() const;

    // ---- software identity ----
    void SetSoftware(SoftwareID id, unsigned int major, unsigned int minor);
    SoftwareID GetSoftware(unsigned int& major, unsigned int& minor, unsigned int& sub) const;

    // ---- optimisation settings ----
    void SetOptimisationMethod(OptimizationMethod method, double ratio);
    OptimizationMethod GetOptimisationMethod(double& ratio, OptimisationInfo* info) const;
    bool UpdateOptimisationInfo(const OptimisationInfo& info);
    bool CompareOptimizationMethod(const CTandrel& other) const;
    bool InheritFromReceiverData(const CTandrel& receiverRecord);
    bool ComparePreprocess(const CTandrel& other) const;

    // ---- comparisons ----
    int CompareModifiedTime(const CTandrel& other) const;
    bool CompareChecksum(const CTandrel& other) const;

    // ---- GUID lists (runtime block) ----
    void SetGuids(unsigned int key, const CXArray<unsigned long long>& guids);
    unsigned int GetGuids(unsigned int key, CXArray<unsigned long long>& guids) const;
    void SetGuids(const CXArray<unsigned long long>& guids);
    unsigned int GetGuids(CXArray<unsigned long long>& guids) const;
    void SetDeletedGuids(const CXArray<unsigned long long>& guids);
    unsigned int GetDeletedGuids(CXArray<unsigned long long>& guids) const;
    void SetQueryGroupsCollapsedGuidsKeys(const CGuidHashSet& keys);
    unsigned int GetQueryGroupsCollapsedKeys(CXArray<unsigned long long>& keys) const;
    static unsigned int ConvertQueryGroupsCollapsedKeys(const CHashTable<CXTString<char> >& names,
                                                        CGuidHashSet& guids);
    // djb2 over the bytes taken as signed chars, as the peers compute it.
    static unsigned long long CreateGuid(const char* name);

    // ---- merged nodes of a collapsed node ----
    void AddNodeGuid(unsigned long long guid);
    unsigned int GetNodeGuids(CXArray<unsigned long long>& out, bool withOwn) const;
    unsigned int GetNodeGuids(CGuidHashSet& out, bool withOwn, bool clearFirst) const;
    bool HasGuid(unsigned long long guid) const;
    void ResetGuids();
    void LoadNodeGuids() const;
    void SaveNodeGuids() const;
    void ReleaseNodes() const;

    // ---- layers ----
    bool SetLayers(const CXArray<Layers>& layers);
    unsigned int GetLayers(CXArray<Layers>& layers) const;

    // ---- collapse key and substitution key ----
    void SetCollapseKey(const CXTString<char>& name, unsigned long long guid);
    bool GetCollapseKeyGuid(unsigned long long& guid) const;
    bool GetCollapseKeyName(CXTString<char>& name) const;
    bool SetRuntimeSubstitutionKey(const CXTString<char>& name, SubstitutionType type);
    SubstitutionType GetRuntimeSubstitutionKey(CXTString<char>& name) const;

    // ---- GUID-action queries ----
    void SetQueryGuids(const CGuidActionArrayBase& actions);
    // The element count; 0 and an empty array also when the array is absent,
    // cannot be read or holds more than kMaxGuidActions elements, in which two
    // cases refused (when given) is set.
    unsigned int GetQueryGuids(CGuidActionArrayBase& actions, bool* refused = nullptr) const;
    // Whether the runtime holds a GUID list or GUID-action array: storing
    // one leaves it out without a word when its memory is refused (as an
    // empty GUID list is left out).
    bool HoldsGuidList() const;

    // ---- BIM attributes (runtime) ----
    void SetRuntimeBim(const char* topic, const char* key, const char* value);
    void SetRuntimeBim(const CXTString<char>& topic, const BimInfo& info);
    unsigned int GetRuntimeBimTopics(CXArray<CXTString<char> >& topics) const;
    unsigned int GetRuntimeBimKeyByTopic(const CXTString<char>& topic, CXArray<BimInfo>& entries) const;
    void SaveBimMap() const;
    void LoadBimMap() const;
    void PrepareBim() const { LoadBimMap(); }
    void FlushBim();
    void ReleaseBim() const;
    void CopyBim(const CTandrel& other, bool onlyIfNone);

    // ---- checksum ----
    void SetChecksum(C3DBaseObject* object);

private:
    // Adds to the BIM map (const: the map is a working form beside the blocks).
    void AddBim(const CXTString<char>& topic, const BimInfo& info) const;
    void FreeBimMap() const;
    void FreeNodeSet() const;

    CCustomData m_runtime;
    mutable BimTopicMap* m_bimMap = nullptr;
    mutable CGuidHashSet* m_nodeSet = nullptr;
};

template <>
class CHashMethods<CTandrel::BimInfo> {
public:
    static uint32_t HashValue(CTandrel::BimInfo const& p_key) {
        return CHashMethods<CXTString<char> >::HashValue(p_key.m_key);
    }
    static bool IsEqual(CTandrel::BimInfo const& p_a, CTandrel::BimInfo const& p_b) { return p_a == p_b; }
};

// The verdict for one GUID: an update mode (ExchangerCallbacks::GetUpdateMode)
// and the record it concerns.
class KELVANE_API CGuidActionBase {
public:
    KELVANE_DECLARE_XALLOC

    // Action values.
    enum : unsigned int {
        ActionNone = 0,
        ActionSendNew = 1,
        ActionUpdateMaterial = 2,
        ActionUpdateNode = 4,
        ActionUpdateNodeAndGeometry = 12,
        ActionNothing = 16,
    };

    CGuidActionBase() = default;
    explicit CGuidActionBase(const CTandrel& record) : m_record(record) {}
    CGuidActionBase(const CGuidActionBase& other) : m_action(other.m_action), m_record(other.m_record) {}
    CGuidActionBase& operator=(const CGuidActionBase& other);
    virtual ~CGuidActionBase() = default;

    unsigned int m_action = ActionNone;
    CTandrel m_record;
};

class KELVANE_API CGuidActionArrayBase : public CXArray<CGuidActionBase> {
public:
    // Elements own bags and locks: they are never moved as raw bytes.
    CGuidActionArrayBase() : CXArray<CGuidActionBase>(false) {}
};

}  // namespace kelvane
