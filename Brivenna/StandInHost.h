// The project's own stand-in for the host application of the live sync
// bridge: a ReceiverCallbacks with an in-memory item store (records,
// parents, geometry counts, members of collapsed nodes), settable answers
// (accepted synchro mode, collapse mode, status, version) and a log line
// for every host operation and event, readable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/3DPointList.h"
#include "Pallisk/ReceiverCallbacks.h"

namespace kelvane {

class StandInHost : public ReceiverCallbacks {
public:
    struct Item {
        CTandrel record;
        unsigned long long parent = 0;
        int geometryCount = 0;
        // For a collapsed node: the source nodes held inside it.
        std::vector<unsigned long long> members;
        // What the last create, update or collapsed node carried: the node's
        // name, its world position, and the faces of the geometry handed over.
        std::string name;
        float world[3] = {0, 0, 0};
        unsigned int flags = 0;
        int depth = -1;
        int faceCount = -1;
        int pointCount = -1;
        // For a collapsed node: the world box of the geometry handed over
        // (the node's transform applied); invalid when it had no face.
        C3DTBBox<float> worldBox;
    };

    // ---- what the host answers ----
    // The word OnBeginExchange returns (low 16 bits: accepted mode, 0 refuses).
    void SetAcceptMode(uint32_t word) { Locked([&] { m_acceptWord = word; }); }
    void SetCollapseMode(uint32_t mode, uint32_t subType) {
        Locked([&] { m_collapseMode = mode, m_collapseSubType = subType; });
    }
    void SetStatus(uint32_t status) { Locked([&] { m_status = status; }); }
    void SetVersion(uint32_t software, unsigned major, unsigned minor) {
        Locked([&] { m_software = software, m_major = major, m_minor = minor; });
    }

    // CreateNode of this GUID reports the node as done.
    void SetCreateDone(unsigned long long guid) { Locked([&] { m_createDone.push_back(guid); }); }
    // The instance is known to the host, and GetInstanceNodeGuids fills these
    // GUIDs and answers the count (which may claim more than it filled).
    // Without this, GetInstanceNodeGuids answers the stored nodes whose
    // records name the instance. An instance whose geometry the host was
    // handed (SetInstanceGeometry) is known as well, and a node created or
    // updated on it shows that geometry's faces and points.
    void SetInstance(unsigned long long instance, std::vector<unsigned long long> nodes, int answered) {
        Locked([&] { m_instances[instance] = {std::move(nodes), answered}; });
    }
    void SetSubstitutionFile(uint32_t software, uint32_t type, std::string path) {
        Locked([&] { m_substitutionFiles[{software, type}] = std::move(path); });
    }

    // ---- the item store ----
    void AddNode(unsigned long long guid, unsigned long long parent, uint32_t guidFlags = 0);
    void AddMaterial(unsigned long long guid);
    void AddCollapsed(unsigned long long guid, std::vector<unsigned long long> members);
    bool HasItem(CTandrel::DataType type, unsigned long long guid) const;
    std::vector<unsigned long long> CollapsedMembers(unsigned long long guid) const;
    int GeometryCount(unsigned long long guid) const;
    // A copy of the stored item (empty when absent).
    Item GetItem(CTandrel::DataType type, unsigned long long guid) const;

    // ---- the log ----
    // With a sink, every log line goes to it (called under the log's lock)
    // and is not kept: Log, WaitForLine and IndexOf then see none.
    using LineSink = void (*)(const std::string& line, void* data);
    void SetLineSink(LineSink sink, void* data) { Locked([&] { m_lineSink = sink, m_lineSinkData = data; }); }
    std::vector<std::string> Log() const;
    void ClearLog();
    // Waits up to 5 s for a line starting with the prefix; whether it came.
    bool WaitForLine(const std::string& prefix) const;
    // Index of the first line equal to the text, -1 when none.
    int IndexOf(const std::string& line) const;

    // ---- host operations ----
    bool GetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel* out) override;
    bool HasInstance(unsigned long long instanceGuid) override;
    bool Reserved() override { return false; }
    int GetInstanceNodeGuids(unsigned long long instanceGuid, CXArray<unsigned long long>* nodeGuids) override;
    int GetNodeChildDepth(unsigned long long guid, int unused) override;
    bool IsCollapsedMember(unsigned long long guid) override;
    bool GetCollapsedGuids(unsigned long long guid, GuidSet* out, int mode, int unused) override;
    void SetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel& record) override;
    uint32_t OnBeginExchange(CTandrel& request, CTandrel& reply) override;
    void GetItemGuids(GuidKindMap* out, CTandrel::DataType kind, unsigned long long parentGuid) override;
    void OnSyncEvent(SyncEvent event, void* data) override;
    bool CreateNode(const CTandrel& record, C3DSceneNode* node, bool* done) override;
    bool CreateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode* node) override;
    bool UpdateNode(const CTandrel& record, C3DSceneNode* node, bool* done) override;
    bool UpdateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode* node) override;
    void ReceiveCollapsedNode(const CTandrel& record, C3DSceneNode* node, C3DBaseObject* object) override;
    bool SetNodeGeometry(unsigned long long guid, C3DBaseObject* object) override;
    bool SetInstanceGeometry(unsigned long long instanceGuid, const CXArray<unsigned long long>& nodeGuids,
                             C3DBaseObject* object) override;
    void DeleteFoldedGroup(unsigned long long guid) override;
    bool DestroyNode(unsigned long long guid) override;
    void DetachCollapsedNode(unsigned long long guid) override;
    void SkipNode(const CTandrel& record, C3DSceneNode* node) override;
    bool CreateMaterial(const CTandrel& record, C3DMaterial* material) override;
    bool UpdateMaterial(const CTandrel& record, C3DMaterial* material) override;
    bool DestroyMaterial(unsigned long long guid) override;
    void ReuseMaterial(const CTandrel& record, C3DMaterial* material) override;
    CXTString<char> GetSubstitutionFile(CTandrel::SoftwareID software, CTandrel::SubstitutionType type) override;
    bool SetLayers(const CXArray<CTandrel::Layers>& layers) override;
    CTandrel::ExchangeStatus QueryExchangeStatus() override;
    CTandrel::SoftwareID GetHostSoftware(unsigned& major, unsigned& minor) override;

private:
    using Key = std::pair<uint32_t, unsigned long long>;

    template <class F>
    void Locked(F&& f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f();
    }
    void Note(std::string line);
    // Stores a node record received from the sender.
    void StoreRecord(CTandrel::DataType type, const CTandrel& record);
    // Depth of the node's subtree in the store (0 without children).
    int DepthLocked(unsigned long long guid) const;
    // Builds the child index when a change dropped it.
    void BuildChildIndexLocked() const;
    // The store's nodes changed: the child index and the depths go.
    void NodesChangedLocked() { m_children.clear(), m_depths.clear(), m_childrenValid = false; }
    // Builds the index of collapsed nodes when a change dropped it.
    void BuildGroupIndexLocked() const;
    // A collapsed node was stored or changed: the index of them goes.
    void GroupsChangedLocked() { m_groupsOf.clear(), m_groupsValid = false; }
    // Counts a hand-over of geometry to the node, with its faces and points.
    void NoteGeometry(unsigned long long guid, const C3DBaseObject* object);
    // A node created or updated on a held instance shows the instance's geometry.
    void NoteInstanceUse(unsigned long long instanceGuid, unsigned long long guid);
    // Name and world position of the node into the stored item.
    void NoteNode(CTandrel::DataType type, unsigned long long guid, const C3DSceneNode* node);

    mutable std::mutex m_mutex;
    std::map<Key, Item> m_items;
    // The child nodes of each parent and the subtree depths found so far,
    // kept from one depth query to the next while no node changes: the
    // receiver asks the depth of every node it deletes in one go.
    mutable std::map<unsigned long long, std::set<unsigned long long> > m_children;
    mutable std::map<unsigned long long, int> m_depths;
    mutable bool m_childrenValid = false;
    // For each GUID, the collapsed nodes that are it or hold it, ascending,
    // kept from one query to the next while none changes: a group query
    // asks the groups of every GUID it reaches, and a GUID-action query
    // whether each node is a member of one.
    mutable std::unordered_map<unsigned long long, std::vector<unsigned long long> > m_groupsOf;
    mutable bool m_groupsValid = false;
    std::vector<std::string> m_log;
    LineSink m_lineSink = nullptr;
    void* m_lineSinkData = nullptr;
    std::vector<unsigned long long> m_createDone;
    std::map<unsigned long long, std::pair<std::vector<unsigned long long>, int> > m_instances;
    // Instances whose geometry the host holds: the faces and points of the
    // geometry it was handed last (-1 for an object without faces).
    std::map<unsigned long long, std::pair<int, int> > m_heldInstances;
    std::map<std::pair<uint32_t, uint32_t>, std::string> m_substitutionFiles;
    uint32_t m_acceptWord = 2;
    uint32_t m_collapseMode = 0;
    uint32_t m_collapseSubType = 0;
    uint32_t m_status = 1;
    uint32_t m_software = 100;
    unsigned m_major = 2024;
    unsigned m_minor = 1;
};

}  // namespace kelvane
