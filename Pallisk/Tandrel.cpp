// CTandrel and its companion types: the sync record of the live sync bridge.
// See Tandrel.h for the stored forms.
#include "Pallisk/Tandrel.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "Pallisk/DataExchanger.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/posix/XPairLock.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

namespace {

// Persistent block.
constexpr uint32_t kKeyVersion = xFourCC("VERS");
constexpr uint32_t kKeySoftware = xFourCC("SOFT");
constexpr uint32_t kKeySoftwareVersion = xFourCC("SFVR");
constexpr uint32_t kKeySoftwareSubVersion = xFourCC("SBVR");
constexpr uint32_t kKeyFullUV = xFourCC("FUUV");
constexpr uint32_t kKeyDocumentGuid = xFourCC("DCID");
constexpr uint32_t kKeyDocumentTime = xFourCC("DCTM");
constexpr uint32_t kKeyDocumentUnit = xFourCC("DCUT");
constexpr uint32_t kKeyDocumentScale = xFourCC("DCSC");
constexpr uint32_t kKeyPreventPropagation = xFourCC("PRGT");
constexpr uint32_t kKeyDocumentData = xFourCC("DCDT");
constexpr uint32_t kKeyQueryResult = xFourCC("GIDR");
constexpr uint32_t kKeyDataType = xFourCC("DTTY");
constexpr uint32_t kKeyNodeType = xFourCC("NDTY");
constexpr uint32_t kKeyGuid = xFourCC("GUID");  // also the runtime GUID list
constexpr uint32_t kKeyInstanceGuid = xFourCC("ISID");
constexpr uint32_t kKeyParentGuid = xFourCC("PRID");
constexpr uint32_t kKeyParentIsRoot = xFourCC("PRRO");
constexpr uint32_t kKeyModifiedTime = xFourCC("TMST");
constexpr uint32_t kKeyGuidFlags = xFourCC("GFGS");  // in both blocks
constexpr uint32_t kKeyCollapseMode = xFourCC("CPMD");
constexpr uint32_t kKeyCollapseSubType = xFourCC("CPSB");
constexpr uint32_t kKeyOptimization = xFourCC("OPTM");
constexpr uint32_t kKeyRatio = xFourCC("RATI");
constexpr uint32_t kKeyTarget = xFourCC("TRGT");
constexpr uint32_t kKeyPreprocess = xFourCC("PREP");
constexpr uint32_t kKeySyncVersion = xFourCC("SYVR");
constexpr uint32_t kKeyChecksum = xFourCC("CHKS");
constexpr uint32_t kKeyMergedNodes = xFourCC("CPID");
// The layers message uses plain small numbers as keys: 0 holds the count, and the three key
// functions below start at 1, so no layer can overwrite it.
constexpr uint32_t kKeyLayerCount = 0;
// Runtime block.
constexpr uint32_t kKeyExchangeError = xFourCC("EXRO");
constexpr uint32_t kKeySyncTime = xFourCC("SYTM");
constexpr uint32_t kKeySyncMode = xFourCC("SYMD");
constexpr uint32_t kKeyDeleted = xFourCC("DLAR");
constexpr uint32_t kKeyCollapsedKeys = xFourCC("CLKY");
constexpr uint32_t kKeySubstitutionKey = xFourCC("YSBK");
constexpr uint32_t kKeySubstitutionType = xFourCC("YSBT");
constexpr uint32_t kKeyBim = xFourCC("BIMT");
constexpr uint32_t kKeyTexturePath = xFourCC("TXPH");
constexpr uint32_t kKeyCollapseKeyName = xFourCC("CPKY");
constexpr uint32_t kKeyCollapseKeyGuid = xFourCC("CPKG");
constexpr uint32_t kKeyExchangeStatus = xFourCC("EXST");

// Save writes this number under 'VERS' and Load accepts a block only when the two are equal, so
// raising it makes blocks stored with the old number fail to load.
constexpr uint32_t kRecordVersion = 1;
constexpr uint32_t kSyncProtocolVersion = 1;
// Has to stay nonzero: GetSoftware takes a zero sub-version as one of the signs of the decimal
// version form.
constexpr uint32_t kSoftwareSubVersion = 71;
// Starting bucket count for the working sets and maps; LoadNodeGuids goes higher when the stored
// list is longer.
constexpr unsigned int kSetBuckets = 23;
// Smallest stored GUID action: two empty bags ('CUS5' and a zero size each)
// and the action word; bounds a stored element count before allocating.
constexpr uint64_t kMinStoredAction = 2 * 8 + 4;

// Layer i of the layers message sits under these keys.
constexpr uint32_t layerGuidsKey(uint32_t i) { return 3 * i + 1; }
// Layer 0 takes keys 1, 2 and 3, layer 2 takes 7, 8 and 9. The GUID list goes to the runtime block
// under its key, the flag and the name to the persistent one.
constexpr uint32_t layerFlagKey(uint32_t i) { return 3 * i + 2; }
constexpr uint32_t layerNameKey(uint32_t i) { return 3 * i + 3; }

// An absent record gives the default, so a caller that must tell "absent" from "stored with the
// default value" has to ask HasData instead.
unsigned int getUInt(const CCustomData& bag, uint32_t key, unsigned int defaultValue) {
    unsigned int value = defaultValue;
    bag.GetUInt(key, value, defaultValue);
    return value;
}

unsigned long long getULongInt(const CCustomData& bag, uint32_t key) {
    unsigned long long value = 0;
    bag.GetULongInt(key, value, 0);
    return value;
}

// Reads a GUID array record; the record's own size bounds the count.
unsigned int readGuids(const CCustomData& bag, uint32_t key, CXArray<unsigned long long>& guids) {
    // Declared ahead of the pointer and alive until the function returns, so whatever GetArray
    // takes through it is still held while memcpy reads the elements.
    CXSingleLock lock;
    uint32_t count = 0;
    const void* elements = bag.GetArray(key, count, sizeof(unsigned long long), &lock);
    // CXArray counts in int, so a larger count cannot be represented. The output is emptied here
    // as well, so the caller does not go on with GUIDs from an earlier read.
    if (!elements || count > static_cast<uint32_t>(INT32_MAX)) {
        guids.RemoveAll();
        return 0;
    }
    guids.SetSize(static_cast<int>(count));
    std::memcpy(guids.GetData(), elements, size_t(count) * sizeof(unsigned long long));
    return count;
}

// Calls f for every member of the set, in table order.
template <class F>
void forEachGuid(const CGuidHashSet& set, F f) {
    // GetNext hands out the member and moves pos on; the walk ends at kHashNoPosition. The
    // callback must not change the set it is called for, because pos refers to that table.
    for (unsigned int pos = set.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned long long guid = 0;
        set.GetNext(pos, guid);
        f(guid);
    }
}

// An empty list removes the record instead of storing zero elements, so a list set earlier under
// the same key does not survive.
void writeGuids(CCustomData& bag, uint32_t key, const CXArray<unsigned long long>& guids) {
    if (guids.GetSize() > 0)
        bag.SetArray(key, guids.GetData(), static_cast<uint32_t>(guids.GetSize()), sizeof(unsigned long long));
    else
        bag.RemoveCustom(key);
}

}  // namespace

// ---- companion types ----

CTandrel::Layers::Layers(const Layers& other) : m_name(other.m_name), m_flag(other.m_flag) {
    // The list is duplicated, not shared: each Layers deletes its own m_guids, and a shared
    // pointer would be deleted twice.
    if (other.m_guids)
        m_guids = new CXArray<unsigned long long>(*other.m_guids);
}

CTandrel::Layers& CTandrel::Layers::operator=(const Layers& other) {
    if (this == &other)
        return *this;
    // The new list is built before the old one is deleted, so if the allocation throws, this layer
    // still has its former content.
    CXArray<unsigned long long>* guids = other.m_guids ? new CXArray<unsigned long long>(*other.m_guids) : nullptr;
    delete m_guids;
    m_guids = guids;
    m_name = other.m_name;
    m_flag = other.m_flag;
    return *this;
}

CTandrel::Layers::~Layers() { delete m_guids; }

// Copying the record goes through CTandrel's assignment, which locks both records and duplicates
// the merged-node set.
CGuidActionBase& CGuidActionBase::operator=(const CGuidActionBase& other) {
    if (this != &other) {
        m_action = other.m_action;
        m_record = other.m_record;
    }
    return *this;
}

// ---- construction and copying ----

CTandrel::CTandrel() = default;

// Starts from an empty base and leaves the work to the assignment, so the rules on what is copied
// stay in one place.
CTandrel::CTandrel(const CTandrel& other) : CCustomData() { *this = other; }

// BIM entries still in the working map are dropped here, not saved; FlushBim has to run before if
// they are to reach the runtime block.
CTandrel::~CTandrel() {
    FreeBimMap();
    FreeNodeSet();
}

CTandrel& CTandrel::operator=(const CTandrel& other) {
    if (this == &other)
        return *this;
    // Both records stay locked for the whole copy, so the two blocks and the node set come from
    // one state of the other record. The self-assignment test above also keeps the pair from being
    // the same lock twice.
    CXPairLock lock(GetLock(), other.GetLock());
    m_runtime = other.m_runtime;
    FreeNodeSet();
    if (other.m_nodeSet) {
        // The set is owned through a raw pointer and deleted by FreeNodeSet, so the copy needs a
        // set of its own, filled member by member.
        m_nodeSet = new CGuidHashSet;
        m_nodeSet->InitHashTable(other.m_nodeSet->GetCount());
        forEachGuid(*other.m_nodeSet, [this](unsigned long long guid) { m_nodeSet->Insert(guid); });
    }
    // The other's working BIM map is not copied: its saved form is in the runtime block.
    FreeBimMap();
    CCustomData::operator=(other);
    return *this;
}

// Clears both blocks and both working structures. Load calls this while it already holds the same
// lock, so the lock must allow one thread to take it again.
void CTandrel::RemoveAll() {
    CXSingleLock lock(&GetLock(), true);
    FreeNodeSet();
    FreeBimMap();
    CCustomData::RemoveAll();
    m_runtime.RemoveAll();
}

// Works on a const record because the set is only a working form of 'CPID'. Setting the pointer to
// null lets the method be called again without harm and tells the other methods that no set is
// loaded.
void CTandrel::FreeNodeSet() const {
    delete m_nodeSet;
    m_nodeSet = nullptr;
}

// ---- storage and transport ----

bool CTandrel::GetTandrel(const CCustomData& bag) {
    CXSingleLock lock(&GetLock(), true);
    // Emptied first, so a bag without a runtime block does not leave this record with the runtime
    // values of its previous content.
    m_runtime.RemoveAll();
    bag.GetCustomData(kTandrelRuntimeKey, m_runtime);
    CCustomData::RemoveAll();
    bool const found = bag.GetCustomData(kTandrelPersistentKey, *this);
    // Has to follow the persistent block: it reads the data type and 'CPID' from there.
    LoadNodeGuids();
    // The result speaks for the persistent block alone; with only a runtime block in the bag it is
    // false although m_runtime has been filled.
    return found;
}

bool CTandrel::SetTandrel(CCustomData& bag) const {
    CXSingleLock lock(&GetLock(), true);
    // Brings 'CPID' in line with the working set before the block is copied into the bag. The BIM
    // working map has no such step: its entries travel only after FlushBim has saved them.
    SaveNodeGuids();
    // A block the bag refuses memory for is left out without a word; a
    // record stored in part reads as another one, so it is reported.
    bool whole = true;
    if (HasData()) {
        bag.SetCustomData(kTandrelPersistentKey, *this);
        whole = bag.HasData(kTandrelPersistentKey);
    } else {
        // An empty block is taken out of the bag, otherwise the one stored there by an earlier
        // record would be read back as part of this one.
        bag.RemoveCustom(kTandrelPersistentKey);
    }
    if (m_runtime.HasData()) {
        bag.SetCustomData(kTandrelRuntimeKey, m_runtime);
        whole = whole && bag.HasData(kTandrelRuntimeKey);
    } else {
        bag.RemoveCustom(kTandrelRuntimeKey);
    }
    return whole;
}

// The stored form is the persistent block followed by the runtime block, in both directions. The
// node set is saved before the first block goes out and loaded after both have come in, because
// the data type that decides about it is in the persistent block.
void CTandrel::Serialize(CXArchive& archive) {
    if (archive.IsStoring())
        SaveNodeGuids();
    CCustomData::Serialize(archive);
    m_runtime.Serialize(archive);
    if (archive.IsLoading())
        LoadNodeGuids();
}

bool CTandrel::Save(void*& data, unsigned int& size) const {
    data = nullptr;
    size = 0;
    CXSingleLock lock(&GetLock(), true);
    // Saving rewrites 'CPID' and 'VERS', as storing always does.
    CTandrel& self = const_cast<CTandrel&>(*this);
    // Load checks this number, and SetTandrel and a plain Serialize do not write it, so it has to
    // be set here before the blocks go out.
    self.SetUInt(kKeyVersion, kRecordVersion);
    try {
        CXMemFile file(2048);
        CXArchive archive(&file, CXArchive::store, 4096);
        self.Serialize(archive);
        // The archive collects output in a 4096-byte buffer of its own; it is closed before the
        // length is taken so that its last bytes are counted.
        archive.Close();
        if (file.GetLength() > 0 && uint64_t(file.GetLength()) <= UINT32_MAX) {
            size = static_cast<unsigned int>(file.GetLength());
            // Detach takes the buffer away from the memory file, which would otherwise release it
            // at the end of this scope; from here on it belongs to the caller.
            data = file.Detach();
        }
    } catch (...) {
        // A failed save leaves the caller with null and 0, and the size of 0 is what makes the
        // result false.
        data = nullptr;
        size = 0;
    }
    XDeleteThreadException();
    return size != 0;
}

// True needs both a read without an exception and the matching version number. On false the record
// is not necessarily empty: what was read before a failure, or a block of another version, stays
// in it, so the result has to be checked.
bool CTandrel::Load(const void* data, unsigned int size) {
    CXSingleLock lock(&GetLock(), true);
    RemoveAll();
    if (!data || size == 0)
        return false;
    bool read = false;
    try {
        CXMemFile file(static_cast<const unsigned char*>(data), size, false);
        CXArchive archive(&file, CXArchive::load, 4096);
        Serialize(archive);
        archive.Close();
        read = true;
    } catch (...) {
        read = false;
    }
    XDeleteThreadException();
    // When Serialize throws, its own call of this is skipped. Repeating it makes the node set
    // agree with whatever part of the persistent block was read.
    LoadNodeGuids();
    return read && getUInt(*this, kKeyVersion, 0) == kRecordVersion;
}

// ---- item description ----

void CTandrel::SetDataType(DataType type) { SetUInt(kKeyDataType, type); }

CTandrel::DataType CTandrel::GetDataType() const {
    return static_cast<DataType>(getUInt(*this, kKeyDataType, DataTypeNone));
}

namespace {
// A node type has a meaning only for these two data types; the setter and the getter share this
// test so that they agree.
bool keepsNodeType(CTandrel::DataType type) {
    return type == CTandrel::DataTypeNode || type == CTandrel::DataTypeCollapsedNode;
}
}  // namespace

// Does nothing, without a report, unless the data type is already one of the node types, so
// SetDataType has to be called first.
void CTandrel::SetNodeType(NodeType type) {
    if (keepsNodeType(GetDataType()))
        SetUInt(kKeyNodeType, type);
}

CTandrel::NodeType CTandrel::GetNodeType() const {
    // Two different defaults: an item that is no node has NodeTypeNone, while a node without a
    // stored type counts as NodeTypeOrdinary.
    if (!keepsNodeType(GetDataType()))
        return NodeTypeNone;
    return static_cast<NodeType>(getUInt(*this, kKeyNodeType, NodeTypeOrdinary));
}

void CTandrel::SetObjectGuid(unsigned long long guid) { SetULongInt(kKeyGuid, guid); }
unsigned long long CTandrel::GetObjectGuid() const { return getULongInt(*this, kKeyGuid); }
void CTandrel::SetInstanceGuid(unsigned long long guid) { SetULongInt(kKeyInstanceGuid, guid); }
unsigned long long CTandrel::GetInstanceGuid() const { return getULongInt(*this, kKeyInstanceGuid); }

void CTandrel::SetParentGuid(unsigned long long guid, bool parentIsRoot) {
    SetULongInt(kKeyParentGuid, guid);
    // A false flag leaves an earlier one in place, as the peers expect.
    if (parentIsRoot)
        SetUInt(kKeyParentIsRoot, 1);
}

unsigned long long CTandrel::GetParentGuid() const { return getULongInt(*this, kKeyParentGuid); }
bool CTandrel::IsParentRoot() const { return getUInt(*this, kKeyParentIsRoot, 0) != 0; }
void CTandrel::SetModifiedTime(unsigned long long time) { SetULongInt(kKeyModifiedTime, time); }
unsigned long long CTandrel::GetModifiedTime() const { return getULongInt(*this, kKeyModifiedTime); }
void CTandrel::UpdateModifiedTime() { SetModifiedTime(GetCurrentTimeStamp()); }

// Whole seconds, so two changes within one second get equal stamps and CompareModifiedTime returns
// 0 for them.
unsigned long long CTandrel::GetCurrentTimeStamp() {
    return static_cast<unsigned long long>(std::time(nullptr));
}

unsigned long long CTandrel::GetTimeStamp(const CXTime& time) {
    return static_cast<unsigned long long>(time.GetTime());
}

void CTandrel::SetGuidFlags(unsigned int flags) { SetUInt(kKeyGuidFlags, flags); }
unsigned int CTandrel::GetGuidFlags() const { return getUInt(*this, kKeyGuidFlags, 0); }
// Uses the same key as SetGuidFlags but in the other block, so the two flag words are independent
// and setting one does not change the other.
void CTandrel::SetRuntimeGuidFlags(unsigned int flags) { m_runtime.SetUInt(kKeyGuidFlags, flags); }
unsigned int CTandrel::GetRuntimeGuidFlags() const { return getUInt(m_runtime, kKeyGuidFlags, 0); }
void CTandrel::SetFullUV(bool fullUV) { SetUInt(kKeyFullUV, fullUV ? 1 : 0); }
bool CTandrel::GetFullUV() const { return getUInt(*this, kKeyFullUV, 0) != 0; }
void CTandrel::SetDocumentGuid(unsigned long long guid) { SetULongInt(kKeyDocumentGuid, guid); }
unsigned long long CTandrel::GetDocumentGuid() const { return getULongInt(*this, kKeyDocumentGuid); }
void CTandrel::SetDocumentTime(unsigned long long time) { SetULongInt(kKeyDocumentTime, time); }
unsigned long long CTandrel::GetDocumentTime() const { return getULongInt(*this, kKeyDocumentTime); }

void CTandrel::SetDocumentUnitAndScale(_UNIT_MODE unit, double scale) {
    SetUInt(kKeyDocumentUnit, unit);
    SetDouble(kKeyDocumentScale, scale);
}

_UNIT_MODE CTandrel::GetDocumentUnitAndScale(double& scale) const {
    GetDouble(kKeyDocumentScale, scale, 1.0);
    return static_cast<_UNIT_MODE>(getUInt(*this, kKeyDocumentUnit, 4));
}

void CTandrel::PreventMaterialPropagation(bool prevent) { SetUInt(kKeyPreventPropagation, prevent ? 1 : 0); }
bool CTandrel::GetPreventMaterialPropagation() const { return getUInt(*this, kKeyPreventPropagation, 0) != 0; }

// Empty data is stored as no record, which also removes what an earlier call left.
void CTandrel::SetDocumentSpecificData(const CCustomData& data) {
    if (data.HasData())
        SetCustomData(kKeyDocumentData, data);
    else
        RemoveCustom(kKeyDocumentData);
}

bool CTandrel::GetDocumentSpecificData(CCustomData& data) const { return GetCustomData(kKeyDocumentData, data); }

void CTandrel::SetQueryResult(QueryResult result) { SetUInt(kKeyQueryResult, result); }
// An answer that carries no result is read as a failed query, so a missing record cannot pass for
// a success.
CTandrel::QueryResult CTandrel::GetQueryResult() const {
    return static_cast<QueryResult>(getUInt(*this, kKeyQueryResult, QueryFailed));
}

void CTandrel::SetCollapseMode(CollapseMode mode, unsigned int subType) {
    SetUInt(kKeyCollapseMode, mode);
    // With CollapseNoSubType the caller's sub-type is ignored and 0 is stored, so a sub-type from
    // an earlier mode does not linger.
    SetUInt(kKeyCollapseSubType, mode == CollapseNoSubType ? 0 : subType);
}

CTandrel::CollapseMode CTandrel::GetCollapseMode() const {
    return static_cast<CollapseMode>(getUInt(*this, kKeyCollapseMode, CollapseNone));
}
unsigned int CTandrel::GetCollapseSubType() const { return getUInt(*this, kKeyCollapseSubType, 0); }

// Zero is kept as an absent record, which GetPreprocessFlags reads as 0 again; ComparePreprocess
// therefore treats "cleared" and "not set" alike.
void CTandrel::SetPreprocessFlags(unsigned int flags) {
    if (flags)
        SetUInt(kKeyPreprocess, flags);
    else
        RemoveCustom(kKeyPreprocess);
}

unsigned int CTandrel::GetPreprocessFlags() const { return getUInt(*this, kKeyPreprocess, 0); }
void CTandrel::SetCompatibleVersion() { SetUInt(kKeySyncVersion, kSyncProtocolVersion); }

// The argument is not looked at; the test is on this record's own sync version. A record on which
// SetCompatibleVersion was not called reads as 0 and is refused.
bool CTandrel::IsCompatibleVersion(const CTandrel&) const {
    return getUInt(*this, kKeySyncVersion, 0) == kSyncProtocolVersion;
}

// Tells a stored checksum of 0 from none at all; GetChecksum gives 0 in both cases.
bool CTandrel::HasChecksum() const { return HasData(kKeyChecksum); }
unsigned int CTandrel::GetChecksum() const { return getUInt(*this, kKeyChecksum, 0); }
void CTandrel::SetExchangeError(ExchangeError error) { m_runtime.SetUInt(kKeyExchangeError, error); }
CTandrel::ExchangeError CTandrel::GetExchangeError() const {
    return static_cast<ExchangeError>(getUInt(m_runtime, kKeyExchangeError, ExchangeErrorNone));
}
void CTandrel::SetExchangeStatus(ExchangeStatus status) { m_runtime.SetUInt(kKeyExchangeStatus, status); }
// A record without a status reads as ready, so a host that is not ready has to say so explicitly.
CTandrel::ExchangeStatus CTandrel::GetExchangeStatus() const {
    return static_cast<ExchangeStatus>(getUInt(m_runtime, kKeyExchangeStatus, ExchangeStatusReady));
}
void CTandrel::SetSynchroMode(SyncMode mode) { m_runtime.SetUInt(kKeySyncMode, mode); }
CTandrel::SyncMode CTandrel::GetSynchroMode() const {
    return static_cast<SyncMode>(getUInt(m_runtime, kKeySyncMode, SyncNone));
}
void CTandrel::SetFullSynchroTime(unsigned long long time) { m_runtime.SetULongInt(kKeySyncTime, time); }
unsigned long long CTandrel::GetFullSynchroTime() const { return getULongInt(m_runtime, kKeySyncTime); }
void CTandrel::SetTexturePath(const CXTString<char>& path) { m_runtime.SetString(kKeyTexturePath, path); }

CXTString<char> CTandrel::GetTexturePath() const {
    CXTString<char> path;
    m_runtime.GetString(kKeyTexturePath, path, CXTString<char>());
    return path;
}

bool CTandrel::HasOptimizationMethodSet() const { return HasData(kKeyOptimization); }

// ---- software identity ----

void CTandrel::SetSoftware(SoftwareID id, unsigned int major, unsigned int minor) {
    SetUInt(kKeySoftware, id);
    // Major goes to the upper 16 bits, minor to the lower: 2021 and 3 are stored as 2021 * 65536 +
    // 3 = 132448259. The mask keeps a minor above 65535 from spilling into the major.
    SetUInt(kKeySoftwareVersion, (major << 16) | (minor & 0xFFFF));
    SetUInt(kKeySoftwareSubVersion, kSoftwareSubVersion);
}

CTandrel::SoftwareID CTandrel::GetSoftware(unsigned int& major, unsigned int& minor, unsigned int& sub) const {
    unsigned int const id = getUInt(*this, kKeySoftware, 0);
    unsigned int const version = getUInt(*this, kKeySoftwareVersion, 0);
    sub = getUInt(*this, kKeySoftwareSubVersion, 0);
    // Older hosts wrote their version in decimal (year * 10000 + n) and no sub-version.
    if (sub == 0 && version >= 20190000 && version <= 20200000) {
        // 20190002 gives major 2019 and minor 2, and the stored software id is not consulted.
        // Records written by SetSoftware do not come here, because their sub-version is 71.
        major = version / 10000;
        minor = version % 10000;
        return SoftwareHost;
    }
    major = version >> 16;
    minor = version & 0xFFFF;
    return static_cast<SoftwareID>(id);
}

// ---- optimisation settings ----

void CTandrel::SetOptimisationMethod(OptimizationMethod method, double ratio) {
    // Each method keeps only the parameter that belongs to it, so the record does not carry a
    // setting left over from the previous method. The ratio argument counts for OptimizationRatio
    // alone.
    SetUInt(kKeyOptimization, method);
    if (method == OptimizationRatio) {
        SetDouble(kKeyRatio, ratio);
        RemoveCustom(kKeyTarget);
    } else if (method == OptimizationTarget1 || method == OptimizationTarget2) {
        // An existing target record is kept, so changing between the two target methods does not
        // lose it; a new one is filled in by UpdateOptimisationInfo afterwards.
        RemoveCustom(kKeyRatio);
    } else {
        RemoveCustom(kKeyRatio);
        RemoveCustom(kKeyTarget);
    }
}

CTandrel::OptimizationMethod CTandrel::GetOptimisationMethod(double& ratio, OptimisationInfo* info) const {
    // Both outputs get their defaults first, so they are defined on each way out, including for an
    // unknown method.
    ratio = 1.0;
    if (info)
        *info = OptimisationInfo();
    // The stored number may come from a peer. Values above OptimizationRatio are read as no
    // optimisation, so a method added with a higher value would need that bound raised.
    unsigned int const method = getUInt(*this, kKeyOptimization, OptimizationNone);
    if (method > OptimizationRatio)
        return OptimizationNone;
    if (method == OptimizationRatio)
        GetDouble(kKeyRatio, ratio, 1.0);
    else if (method != OptimizationNone && info && !GetBinary(kKeyTarget, info, sizeof *info))
        *info = OptimisationInfo();
    return static_cast<OptimizationMethod>(method);
}

// Works only after SetOptimisationMethod has chosen one of the target methods; otherwise nothing
// is stored and the result is false.
bool CTandrel::UpdateOptimisationInfo(const OptimisationInfo& info) {
    unsigned int const method = getUInt(*this, kKeyOptimization, OptimizationNone);
    if (method != OptimizationTarget1 && method != OptimizationTarget2)
        return false;
    // The structure is stored as its raw bytes, so its layout has to be the same for the writer
    // and the reader of the record.
    SetBinary(kKeyTarget, &info, sizeof info);
    return true;
}

// The target settings are not compared, only the method and the ratio. Methods without a ratio
// report 1.0 on both sides, so the ratio decides only between two ratio records, where 0.5 and
// 0.25 differ; the comparison is exact.
bool CTandrel::CompareOptimizationMethod(const CTandrel& other) const {
    double ratio = 1.0, otherRatio = 1.0;
    return GetOptimisationMethod(ratio, nullptr) == other.GetOptimisationMethod(otherRatio, nullptr) &&
           ratio == otherRatio;
}

// Copies the receiver's target settings, never its method. Both records must use a target method,
// though not the same one: the receiver's is tested here, this record's in UpdateOptimisationInfo.
bool CTandrel::InheritFromReceiverData(const CTandrel& receiverRecord) {
    double ratio = 1.0;
    OptimisationInfo info;
    OptimizationMethod const method = receiverRecord.GetOptimisationMethod(ratio, &info);
    if (method != OptimizationTarget1 && method != OptimizationTarget2)
        return false;
    return UpdateOptimisationInfo(info);
}

bool CTandrel::ComparePreprocess(const CTandrel& other) const {
    return GetPreprocessFlags() == other.GetPreprocessFlags();
}

// ---- comparisons ----

int CTandrel::CompareModifiedTime(const CTandrel& other) const {
    // The stamps are unsigned, so subtracting them directly would wrap for a negative difference.
    // Stamps 100 and 160 give -60 and the result -1. A record without a time reads as 0 and counts
    // as older than a stamped one.
    double const difference = std::difftime(static_cast<time_t>(GetModifiedTime()),
                                            static_cast<time_t>(other.GetModifiedTime()));
    return difference > 0 ? 1 : (difference < 0 ? -1 : 0);
}

// A missing checksum never matches, not even another missing one, so an item of unknown content is
// not taken for unchanged.
bool CTandrel::CompareChecksum(const CTandrel& other) const {
    return HasChecksum() && other.HasChecksum() && GetChecksum() == other.GetChecksum();
}

// ---- GUID lists ----

void CTandrel::SetGuids(unsigned int key, const CXArray<unsigned long long>& guids) { writeGuids(m_runtime, key, guids); }
// The count returned is 0 both for an absent list and for a record that readGuids turns down.
unsigned int CTandrel::GetGuids(unsigned int key, CXArray<unsigned long long>& guids) const {
    return readGuids(m_runtime, key, guids);
}
// The slot is shared with SetQueryGuids: the runtime 'GUID' record holds either a plain GUID array
// or a stored action list, and the later call replaces the other's content.
void CTandrel::SetGuids(const CXArray<unsigned long long>& guids) { SetGuids(kKeyGuid, guids); }
unsigned int CTandrel::GetGuids(CXArray<unsigned long long>& guids) const { return GetGuids(kKeyGuid, guids); }
void CTandrel::SetDeletedGuids(const CXArray<unsigned long long>& guids) { SetGuids(kKeyDeleted, guids); }
unsigned int CTandrel::GetDeletedGuids(CXArray<unsigned long long>& guids) const { return GetGuids(kKeyDeleted, guids); }

void CTandrel::SetQueryGroupsCollapsedGuidsKeys(const CGuidHashSet& keys) {
    CXArray<unsigned long long> guids;
    keys.CopyTo(guids);
    SetGuids(kKeyCollapsedKeys, guids);
}

unsigned int CTandrel::GetQueryGroupsCollapsedKeys(CXArray<unsigned long long>& keys) const {
    return GetGuids(kKeyCollapsedKeys, keys);
}

unsigned int CTandrel::ConvertQueryGroupsCollapsedKeys(const CHashTable<CXTString<char> >& names, CGuidHashSet& guids) {
    // The result replaces the former content of the set. The count returned is that of distinct
    // GUIDs, so it can be lower than the number of names.
    guids.Clear();
    for (unsigned int pos = names.GetFirstPos(); pos != kHashNoPosition;) {
        CXTString<char> name;
        names.GetNext(pos, name);
        // An empty name would hash to the start value 5381 and pass for a real key.
        if (!name.IsEmpty())
            guids.Insert(CreateGuid(name.GetString()));
    }
    return guids.GetCount();
}

unsigned long long CTandrel::CreateGuid(const char* name) {
    if (!name)
        return 0;
    // Each byte multiplies the hash by 33 and is then added: "A" gives 5381 * 33 + 65 = 177638,
    // the single byte 0xFF gives 177573 - 1 = 177572. Overflow wraps modulo 2^64. Letter case
    // counts. Both sides derive keys this way, so a change here would make their GUIDs differ.
    unsigned long long hash = 5381;
    // Bytes are signed chars here, as on every peer: 0x80 to 0xFF add negative values.
    for (const char* at = name; *at; ++at)
        hash = hash * 33 + static_cast<unsigned long long>(static_cast<long long>(static_cast<signed char>(*at)));
    return hash;
}

// ---- merged nodes of a collapsed node ----

void CTandrel::AddNodeGuid(unsigned long long guid) {
    // The node's own GUID is not kept in the set, because the readers add it themselves.
    // SetObjectGuid therefore has to come first; otherwise the own GUID can enter the set and be
    // listed twice.
    if (guid == 0 || guid == GetObjectGuid())
        return;
    CXSingleLock lock(&GetLock(), true);
    // The set is created at the first merged node, so a null pointer means that none has been
    // added or loaded.
    if (!m_nodeSet) {
        m_nodeSet = new CGuidHashSet;
        m_nodeSet->InitHashTable(kSetBuckets);
    }
    m_nodeSet->Insert(guid);
}

unsigned int CTandrel::GetNodeGuids(CXArray<unsigned long long>& out, bool withOwn) const {
    CXSingleLock lock(&GetLock(), true);
    out.RemoveAll();
    // Without a set the own GUID is returned even when withOwn is false. The overload that fills a
    // hash set differs: it then adds nothing and returns 0.
    if (!m_nodeSet) {
        out.Add(GetObjectGuid());
        return 1;
    }
    if (withOwn)
        out.Add(GetObjectGuid());
    forEachGuid(*m_nodeSet, [&out](unsigned long long guid) { out.Add(guid); });
    return static_cast<unsigned int>(out.GetSize());
}

unsigned int CTandrel::GetNodeGuids(CGuidHashSet& out, bool withOwn, bool clearFirst) const {
    if (clearFirst)
        out.Clear();
    CXSingleLock lock(&GetLock(), true);
    // Here 0 means that this record has no set, even if out still holds members from before.
    // Otherwise the result is the full size of out, earlier members included when clearFirst is
    // false.
    if (!m_nodeSet)
        return 0;
    if (withOwn)
        out.Insert(GetObjectGuid());
    forEachGuid(*m_nodeSet, [&out](unsigned long long guid) { out.Insert(guid); });
    return out.GetCount();
}

bool CTandrel::HasGuid(unsigned long long guid) const {
    if (guid == GetObjectGuid())
        return true;
    CXSingleLock lock(&GetLock(), true);
    // FindPos gives a position for a GUID that is not there too; IsEntryAt tells whether it is a
    // real entry.
    return m_nodeSet && m_nodeSet->IsEntryAt(m_nodeSet->FindPos(guid));
}

void CTandrel::ResetGuids() {
    CXSingleLock lock(&GetLock(), true);
    SetObjectGuid(0);
    // The stored list goes together with the working set; if it stayed, the next LoadNodeGuids
    // would bring the merged nodes back.
    RemoveCustom(kKeyMergedNodes);
    FreeNodeSet();
}

// Builds the working set from 'CPID', replacing the present one. For data types other than a
// collapsed node it returns at once and leaves the set as it is.
void CTandrel::LoadNodeGuids() const {
    if (GetDataType() != DataTypeCollapsedNode)
        return;
    CXSingleLock lock(&GetLock(), true);
    CXArray<unsigned long long> guids;
    if (!HasData(kKeyMergedNodes)) {
        FreeNodeSet();
        return;
    }
    // The record's size bounds the count, so the set is sized from checked bytes.
    unsigned int const count = readGuids(*this, kKeyMergedNodes, guids);
    FreeNodeSet();
    m_nodeSet = new CGuidHashSet;
    // At least 23 buckets, and as many as there are GUIDs beyond that: 10 GUIDs give 23 buckets,
    // 500 give 500.
    m_nodeSet->InitHashTable(count > kSetBuckets ? count : kSetBuckets);
    for (unsigned int i = 0; i < count; ++i)
        m_nodeSet->Insert(guids[static_cast<int>(i)]);
}

// The reverse of LoadNodeGuids, run before each store. The working set is the authority: if it is
// absent or empty, a stored 'CPID' is removed.
void CTandrel::SaveNodeGuids() const {
    if (GetDataType() != DataTypeCollapsedNode)
        return;
    CXSingleLock lock(&GetLock(), true);
    // The stored list only mirrors the set, so it is rewritten even from const methods such as
    // SetTandrel.
    CTandrel& self = const_cast<CTandrel&>(*this);
    if (!m_nodeSet) {
        self.RemoveCustom(kKeyMergedNodes);
        return;
    }
    CXArray<unsigned long long> guids;
    m_nodeSet->CopyTo(guids);
    writeGuids(self, kKeyMergedNodes, guids);
}

// Frees the memory of the set and leaves 'CPID' alone. A collapsed node saved after this loses its
// stored list, because SaveNodeGuids finds no set; LoadNodeGuids has to run before the record is
// stored again.
void CTandrel::ReleaseNodes() const {
    CXSingleLock lock(&GetLock(), true);
    FreeNodeSet();
}

// ---- layers ----

bool CTandrel::SetLayers(const CXArray<Layers>& layers) {
    // An empty array is refused and the record left unchanged, so a message with zero layers is
    // never written.
    if (layers.GetSize() == 0)
        return false;
    uint32_t const count = static_cast<uint32_t>(layers.GetSize());
    SetUInt(kKeyLayerCount, count);
    for (uint32_t i = 0; i < count; ++i) {
        const Layers& layer = layers[static_cast<int>(i)];
        if (layer.m_guids)
            SetGuids(layerGuidsKey(i), *layer.m_guids);
        else
            m_runtime.RemoveCustom(layerGuidsKey(i));
        // Written for a false flag too: GetLayers relies on one flag record for each layer when it
        // checks the count.
        SetUInt(layerFlagKey(i), layer.m_flag ? 1 : 0);
        SetString(layerNameKey(i), layer.m_name);
    }
    return true;
}

unsigned int CTandrel::GetLayers(CXArray<Layers>& layers) const {
    layers.RemoveAll();
    unsigned int const count = getUInt(*this, kKeyLayerCount, 0);
    // Every layer brings its flag record, so a count above the record count
    // cannot be genuine: it is refused before anything is allocated.
    if (count == 0 || count > GetIDCount())
        return 0;
    // The check before this also keeps the cast in range. Three genuine layers bring at least four
    // records, the count and three flags, so they pass it.
    layers.SetSize(static_cast<int>(count));
    for (unsigned int i = 0; i < count; ++i) {
        Layers& layer = layers[static_cast<int>(i)];
        delete layer.m_guids;
        // Each returned layer owns a list, empty if none was stored; a layer sent without a list
        // therefore comes back with an empty one, not with null.
        layer.m_guids = new CXArray<unsigned long long>;
        GetGuids(layerGuidsKey(i), *layer.m_guids);
        layer.m_flag = getUInt(*this, layerFlagKey(i), 0) != 0;
        GetString(layerNameKey(i), layer.m_name, CXTString<char>());
    }
    return count;
}

// ---- collapse key and substitution key ----

void CTandrel::SetCollapseKey(const CXTString<char>& name, unsigned long long guid) {
    // An empty name clears the key. Name and GUID are removed together, so GetCollapseKeyGuid
    // cannot report a GUID whose name is gone.
    if (name.IsEmpty()) {
        m_runtime.RemoveCustom(kKeyCollapseKeyName);
        m_runtime.RemoveCustom(kKeyCollapseKeyGuid);
        return;
    }
    m_runtime.SetString(kKeyCollapseKeyName, name);
    // A GUID of 0 asks for one made from the name, with the same hash as in
    // ConvertQueryGroupsCollapsedKeys, so a key given by name and one queried by name meet in the
    // same value.
    m_runtime.SetULongInt(kKeyCollapseKeyGuid, guid ? guid : CreateGuid(name.GetString()));
}

bool CTandrel::GetCollapseKeyGuid(unsigned long long& guid) const {
    guid = getULongInt(m_runtime, kKeyCollapseKeyGuid);
    return guid != 0;
}

bool CTandrel::GetCollapseKeyName(CXTString<char>& name) const {
    m_runtime.GetString(kKeyCollapseKeyName, name, CXTString<char>());
    return !name.IsEmpty();
}

bool CTandrel::SetRuntimeSubstitutionKey(const CXTString<char>& name, SubstitutionType type) {
    if (type == SubstitutionNone || name.IsEmpty())
        return false;
    // The key is stored trimmed and in lower case, so " Oak_Door " and "oak_door" become the same
    // key.
    CXTString<char> key(name);
    key.Trim();
    std::string lower(key.GetString(), static_cast<size_t>(key.GetLength()));
    // The byte goes through unsigned char because tolower is undefined for negative values other
    // than EOF, which bytes from 0x80 up would be as signed chars.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m_runtime.SetString(kKeySubstitutionKey, CXTString<char>(lower.c_str()));
    m_runtime.SetUInt(kKeySubstitutionType, type);
    return true;
}

CTandrel::SubstitutionType CTandrel::GetRuntimeSubstitutionKey(CXTString<char>& name) const {
    m_runtime.GetString(kKeySubstitutionKey, name, CXTString<char>());
    // The type counts only together with a name; without one the result is SubstitutionNone
    // whatever type is stored.
    if (name.IsEmpty())
        return SubstitutionNone;
    return static_cast<SubstitutionType>(getUInt(m_runtime, kKeySubstitutionType, SubstitutionNone));
}

// ---- GUID-action queries ----

void CTandrel::SetQueryGuids(const CGuidActionArrayBase& actions) {
    try {
        CXMemFile file(1024);
        CXArchive archive(&file, CXArchive::store, 4096);
        // The stored form is the element count, then for each element its record (both blocks) and
        // its action word. GetQueryGuids reads in exactly this order, so the two have to change
        // together.
        archive << static_cast<uint32_t>(actions.GetSize());
        for (int i = 0; i < actions.GetSize(); ++i) {
            // Storing rewrites the element's 'CPID' from its set; nothing else changes.
            const_cast<CTandrel&>(actions[i].m_record).Serialize(archive);
            archive << static_cast<uint32_t>(actions[i].m_action);
        }
        // Closed before the length and the buffer are used, so that the archive's own buffer has
        // been written out.
        archive.Close();
        // The kind kCustomBinary is what GetQueryGuids later uses to tell an action list from a
        // plain GUID array under the same key. A length beyond 32 bits is not stored.
        if (uint64_t(file.GetLength()) <= UINT32_MAX)
            m_runtime.SetCustom(kKeyGuid, file.GetBuffer(), static_cast<uint32_t>(file.GetLength()), kCustomBinary);
    } catch (...) {
    }
    XDeleteThreadException();
}

// True for both forms the record can have, a plain GUID array and an action list; it does not say
// which.
bool CTandrel::HoldsGuidList() const { return m_runtime.HasData(kKeyGuid); }

// Three outcomes: no stored record gives 0 with refused false; a record of another kind or one
// that cannot be read gives 0 with refused true; otherwise the number of elements. A valid list of
// zero elements also gives 0 with refused false.
unsigned int CTandrel::GetQueryGuids(CGuidActionArrayBase& actions, bool* refused) const {
    CXSingleLock lock(&GetLock(), true);
    // The pointer from GetCustomPtr leads into the runtime block's storage, and the archive reads
    // from it through the whole loop, so that block is locked in addition to the record.
    CXSingleLock runtimeLock(&m_runtime.GetLock(), true);
    actions.RemoveAll();
    if (refused)
        *refused = false;
    uint32_t size = 0;
    const void* bytes = m_runtime.GetCustomPtr(kKeyGuid, size);
    if (!bytes || size == 0)
        return 0;
    if (m_runtime.GetDataKindOf(kKeyGuid) != kCustomBinary) {
        if (refused)
            *refused = true;
        return 0;
    }
    unsigned int count = 0;
    try {
        CXMemFile file(static_cast<const unsigned char*>(bytes), size, false);
        CXArchive archive(&file, CXArchive::load, 4096);
        uint32_t stored = 0;
        // The count is checked against the bytes that follow it. A record of 104 bytes leaves 100,
        // room for 5 elements of at least 20 bytes; a stored count of 6 would need 120 and is
        // refused before the array is sized. The product is formed in 64 bits so that it cannot
        // wrap.
        archive >> stored;
        // Each element takes at least kMinStoredAction bytes.
        if (stored > kMaxGuidActions || uint64_t(stored) * kMinStoredAction > uint64_t(size) - 4)
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
        actions.SetSize(static_cast<int>(stored));
        for (uint32_t i = 0; i < stored; ++i) {
            CGuidActionBase& element = actions[static_cast<int>(i)];
            // Loading an element also rebuilds its merged-node set if it is a collapsed node.
            element.m_record.Serialize(archive);
            uint32_t action = 0;
            archive >> action;
            element.m_action = action;
        }
        count = stored;
    } catch (...) {
        // All or nothing: if one element fails, those already read are dropped too, so the caller
        // never acts on part of a query.
        actions.RemoveAll();
        count = 0;
        if (refused)
            *refused = true;
    }
    XDeleteThreadException();
    return count;
}

// ---- BIM attributes ----

void CTandrel::SetRuntimeBim(const char* topic, const char* key, const char* value) {
    // A null topic or key is ignored, whereas a null value is kept as an empty string.
    if (!topic || !key)
        return;
    SetRuntimeBim(CXTString<char>(topic), BimInfo(CXTString<char>(key), CXTString<char>(value ? value : "")));
}

// The entry goes to the working map only. It becomes part of the runtime block, and so of a stored
// record, when FlushBim is called.
void CTandrel::SetRuntimeBim(const CXTString<char>& topic, const BimInfo& info) { AddBim(topic, info); }

// Const because LoadBimMap, itself const, fills the map through it; the map is a working form of
// the saved 'BIMT' record.
void CTandrel::AddBim(const CXTString<char>& topic, const BimInfo& info) const {
    if (topic.IsEmpty() || info.m_key.IsEmpty())
        return;
    if (!m_bimMap) {
        m_bimMap = new BimTopicMap;
        m_bimMap->InitHashTable(kSetBuckets);
    }
    BimSet* set = nullptr;
    if (!m_bimMap->Find(topic, set)) {
        set = new BimSet;
        set->InitHashTable(kSetBuckets);
        // The map holds plain pointers, so the set created here is released by FreeBimMap and not
        // by the map itself.
        m_bimMap->Insert(topic, set);
    }
    // The first value of a key stays.
    set->Insert(info);
}

// Reads the working map alone; for a record that has just been received, LoadBimMap has to be
// called first, or no topics are found. The order is that of the table, not that of insertion.
unsigned int CTandrel::GetRuntimeBimTopics(CXArray<CXTString<char> >& topics) const {
    topics.RemoveAll();
    if (!m_bimMap)
        return 0;
    for (unsigned int pos = m_bimMap->GetFirstPos(); pos != kHashNoPosition;) {
        CXTString<char> topic;
        BimSet* set = nullptr;
        m_bimMap->GetNext(pos, topic, set);
        topics.Add(topic);
    }
    return static_cast<unsigned int>(topics.GetSize());
}

// Like the topic list, it sees only the working map. An unknown topic gives 0 and an empty array.
unsigned int CTandrel::GetRuntimeBimKeyByTopic(const CXTString<char>& topic, CXArray<BimInfo>& entries) const {
    entries.RemoveAll();
    BimSet* set = nullptr;
    if (!m_bimMap || !m_bimMap->Find(topic, set) || !set)
        return 0;
    for (unsigned int pos = set->GetFirstPos(); pos != kHashNoPosition;) {
        BimInfo entry;
        set->GetNext(pos, entry);
        entries.Add(entry);
    }
    return static_cast<unsigned int>(entries.GetSize());
}

void CTandrel::SaveBimMap() const {
    CCustomData& runtime = const_cast<CCustomData&>(m_runtime);
    // Removed before the map is looked at, so calling this without a working map erases the saved
    // attributes; FlushBim tests for the map for this reason.
    runtime.RemoveCustom(kKeyBim);
    if (!m_bimMap)
        return;
    CCustomData block;
    CXArray<CXTString<char> > topics;
    GetRuntimeBimTopics(topics);
    for (int n = 0; n < topics.GetSize(); ++n) {
        CCustomData topicBag;
        // In a topic's bag, record 1 is the topic name and entry j takes records 2j + 2 for the
        // key and 2j + 3 for the value: entry 0 uses 2 and 3, entry 1 uses 4 and 5. LoadBimMap
        // depends on this numbering.
        topicBag.SetString(1, topics[n]);
        CXArray<BimInfo> entries;
        GetRuntimeBimKeyByTopic(topics[n], entries);
        for (int j = 0; j < entries.GetSize(); ++j) {
            topicBag.SetString(2 * uint32_t(j) + 2, entries[j].m_key);
            topicBag.SetString(2 * uint32_t(j) + 3, entries[j].m_value);
        }
        // Topics are numbered from 0 without gaps, because LoadBimMap stops at the first number it
        // does not find.
        block.SetCustomData(static_cast<uint32_t>(n), topicBag);
    }
    if (block.HasData())
        runtime.SetCustomData(kKeyBim, block);
    // The attributes now live in the runtime block only; reading them through the topic methods
    // again takes a LoadBimMap.
    FreeBimMap();
}

void CTandrel::LoadBimMap() const {
    // The saved form replaces the working map; entries added since the last FlushBim are lost.
    FreeBimMap();
    CCustomData block;
    if (!m_runtime.GetCustomData(kKeyBim, block) || !block.HasData())
        return;
    // Each topic and entry is a record of the block, so these loops end with its bytes.
    for (uint32_t n = 0;; ++n) {
        CCustomData topicBag;
        if (!block.GetCustomData(n, topicBag))
            break;
        CXTString<char> topic;
        // A bag without a topic name is passed over, and the following topics are still read.
        if (!topicBag.GetString(1, topic, CXTString<char>()))
            continue;
        // The entries end at the first missing key record. The upper bound keeps d + 1 and the
        // next d += 2 from wrapping round to 0, which would start the walk over.
        for (uint32_t d = 2; d < UINT32_MAX - 1 && topicBag.HasData(d); d += 2) {
            CXTString<char> key, value;
            topicBag.GetString(d, key, CXTString<char>());
            topicBag.GetString(d + 1, value, CXTString<char>());
            AddBim(topic, BimInfo(key, value));
        }
    }
}

// Moves the working map into the runtime block and is the step to take before the record is stored
// or copied. Without a working map, an already saved form stays untouched.
void CTandrel::FlushBim() {
    if (m_bimMap)
        SaveBimMap();
    FreeBimMap();
}

// Drops the working map without saving it, which suits a reader that has only looked at loaded
// attributes.
void CTandrel::ReleaseBim() const { FreeBimMap(); }

void CTandrel::FreeBimMap() const {
    if (!m_bimMap)
        return;
    // The sets are deleted one by one before the map, since after that nothing would point to
    // them.
    for (unsigned int pos = m_bimMap->GetFirstPos(); pos != kHashNoPosition;) {
        CXTString<char> topic;
        BimSet* set = nullptr;
        m_bimMap->GetNext(pos, topic, set);
        delete set;
    }
    delete m_bimMap;
    m_bimMap = nullptr;
}

// Copies the saved form only, and onlyIfNone looks at this record's saved form only. Entries still
// in the other's working map are not seen, so the other has to be flushed first.
void CTandrel::CopyBim(const CTandrel& other, bool onlyIfNone) {
    if (onlyIfNone && m_runtime.HasData(kKeyBim))
        return;
    m_runtime.CopyID(&other.m_runtime, kKeyBim, 0u);
}

// ---- checksum ----

void CTandrel::SetChecksum(C3DBaseObject* object) {
    // Without an object the checksum is removed, not set to 0, so CompareChecksum then reports a
    // difference.
    if (!object) {
        RemoveCustom(kKeyChecksum);
        return;
    }
    uint32_t c = object->GetCustomDataChecksum(kTandrelPersistentKey, kTandrelRuntimeKey, 0u) +
                 object->GetChecksum(0x15);
    // For an object that is not geometry, faces stays null and the face loop is skipped; its sum
    // is then the two parts above, plus a material if it is a curve.
    C3DGeomObject* const geometry = object->IsGeomObject() ? dynamic_cast<C3DGeomObject*>(object) : nullptr;
    C3DFaceList* const faces = geometry ? geometry->GetFaceList() : nullptr;
    // Maps a material id to the order of its first appearance. Faces with ids 7, 7, 9 and faces
    // with ids 40, 40, 12 both count as 1, 1, 2, so renumbering the materials does not change the
    // sum, while a different distribution over the faces does.
    CHashMap<unsigned int, unsigned int, unsigned int> numbers;
    numbers.InitHashTable(kSetBuckets);
    C3DScene* const scene = object->GetScene();
    // One use of a material: its first-seen number, and at its first use the
    // GUID of the scene's material of that id.
    auto useMaterial = [&](uint32_t t, unsigned int material) {
        unsigned int number = 0;
        if (numbers.Find(material, number)) {
            // With t = 100 and number 2 this is 102 * 16 + 100 = 1732. Since t contains the sum so
            // far, each step builds on the ones before and the order of the faces matters. The
            // arithmetic is unsigned and wraps at 32 bits.
            c = (t + number) * 16u + t;
            return;
        }
        number = numbers.GetCount() + 1;
        numbers.Insert(material, number);
        c = (t + number) * 16u + t;
        // Without a scene, or if the scene lacks the material, only the number counts. Otherwise
        // the material's GUID is added once, at its first use, so swapping one material for
        // another changes the sum even if the pattern stays the same.
        C3DMaterial* const used = scene ? scene->GetMaterialByID(material) : nullptr;
        if (used) {
            CTandrel record;
            ExchangerCallbacks::GetTandrel(used, record);
            c += HashW64(record.GetObjectGuid());
        }
    };
    if (faces) {
        C3DFace face;
        // A back material other than the front one is part of the faces'
        // material layout, which the host receives with the geometry: a change
        // of it has to count as a change of the object. Faces without one (or
        // with the front one behind) add nothing, so their sums stay as they were.
        bool const backs = faces->HasBackFaceMaterials();
        for (int i = 0; i < faces->GetSize(); ++i) {
            if (!faces->GetFace(static_cast<unsigned int>(i), face))
                continue;
            // Of the face flags only the bits in 0x34 take part, multiplied by 16: flag 0x04 adds
            // 64 to the sum passed in. Other flag changes leave the checksum alone.
            useMaterial(c + (face.GetFlags() & 0x34u) * 16u, face.GetMaterialID());
            // A list without back materials is not asked face by face; the marker kNoMaterial then
            // skips the second use below.
            unsigned int const back = backs ? faces->GetBackMaterial(static_cast<unsigned int>(i))
                                            : C3DFaceList::kNoMaterial;
            if (back != C3DFaceList::kNoMaterial && back != face.GetMaterialID())
                useMaterial(c, back);
        }
    }
    // A curve is drawn with a material of its own, which its faces do not
    // name: a change of it has to reach the peer as a change of the object.
    if (const C3DCurve* const curve = dynamic_cast<const C3DCurve*>(object))
        useMaterial(c, curve->GetMaterialID());
    // Stored last and in the persistent block, so it stays with the item and CompareChecksum can
    // set it against the other side's record.
    SetUInt(kKeyChecksum, c);
}

}  // namespace kelvane
