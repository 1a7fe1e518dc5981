// ExchangerCallbacks: the root of both ends of a sync exchange. It holds the
// TCP port, reads and writes sync records in the property bags of nodes and
// materials, and decides per item what an update has to carry.
//
// The sync protocol travels over the exchange sockets (DynamicExchangeSocket.h):
//   request (sender to receiver): a type-1 message, block 0 the u32 code,
//     block 1 a bag holding the request record under 'YSNC' / 'YRTS';
//   answer (receiver to sender): a frame whose message id is the answer code,
//     one block: the bag holding the answer record (CXSocket::SendCustomData).
// Codes are four letters, the first in the high byte.
#pragma once

#include <cstdint>

#include "Pallisk/Tandrel.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DMaterial;
class C3DSceneNode;

// Message codes of the sync protocol.
enum SyncMessageCode : uint32_t {
    kSyncCheckHost = xFourCC("CKHX"),            // sender: status query, any time
    kSyncCheckHostAnswer = xFourCC("CKHA"),      // 'EXST' = the host's status
    kSyncBeginExchange = xFourCC("EXCB"),        // sender: begin record
    kSyncBeginExchangeAnswer = xFourCC("EXBA"),  // 'SYMD' agreed (0 refuses), host software
    kSyncGuidActionQuery = xFourCC("EXCQ"),      // sender: GUID-action array
    kSyncGuidActionAnswer = xFourCC("EXQA"),     // 'GIDR', verdicts
    kSyncQueryGuids = xFourCC("QGID"),           // sender: 'DTTY' 1 nodes, 2 materials
    kSyncQueryGuidsAnswer = xFourCC("QGIA"),     // 'GIDR', the host's GUIDs
    kSyncQueryGroups = xFourCC("QYGP"),          // sender: GUIDs, 'DLAR', 'CLKY'
    kSyncQueryGroupsAnswer = xFourCC("QYGA"),    // 'GIDR', the GUIDs to use
    kSyncDeleteNode = xFourCC("NDDL"),           // one-way: persistent 'GUID'
    kSyncDeleteNodes = xFourCC("NSDL"),          // one-way: runtime 'GUID' list
    kSyncDeleteMaterial = xFourCC("MTDL"),       // one-way: persistent 'GUID'
    kSyncDeleteMaterials = xFourCC("MSDL"),      // one-way: runtime 'GUID' list
    kSyncLayers = xFourCC("LYRS"),               // one-way: layer records
    kSyncEndExchange = xFourCC("EXCE"),          // one-way: 'EXRO' when not 0
};

// Keys under which a record lives in another bag.
constexpr uint32_t kTandrelPersistentKey = xFourCC("YSNC");
constexpr uint32_t kTandrelRuntimeKey = xFourCC("YRTS");

class KELVANE_API ExchangerCallbacks {
public:
    static constexpr unsigned short kDefaultPort = 4768;

    ExchangerCallbacks() = default;
    virtual ~ExchangerCallbacks() = default;

    // What an update of the item has to carry (CGuidActionBase actions 2, 4,
    // 12 or 16). With inherit, incoming first takes the target block of the
    // existing record. guid is not read here; hosts may override.
    virtual unsigned int GetUpdateMode(CTandrel::DataType type, unsigned long long guid, CTandrel& incoming,
                                       const CTandrel& existing, bool inherit) const;

    // Type 1: item is a C3DSceneNode; type 2: a C3DMaterial. False for a
    // null item or another type; true otherwise, also without a record.
    static bool GetTandrel(const void* item, CTandrel::DataType type, CTandrel& record);
    static bool SetTandrel(void* item, CTandrel::DataType type, const CTandrel& record);
    static bool GetTandrel(const C3DSceneNode* node, CTandrel& record);
    static bool GetTandrel(const C3DMaterial* material, CTandrel& record);
    // These set the record's DataType (1 or 2) first, also for a null item.
    static bool SetTandrel(C3DSceneNode* node, const CTandrel& record);
    static bool SetTandrel(C3DMaterial* material, const CTandrel& record);

    unsigned short GetPort() const { return m_port; }
    void SetPort(unsigned short port) { m_port = port; }

protected:
    unsigned short m_port = kDefaultPort;
};

}  // namespace kelvane
