// StandInHost: the item store and log behind the stand-in host.
#include "Brivenna/StandInHost.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"

namespace kelvane {

namespace {

// The kind is the first half of every store key, so one GUID can sit in the store once as a node,
// once as a material and once as a collapsed node without clashing.
constexpr uint32_t kNodeKind = 1;
constexpr uint32_t kMaterialKind = 2;
constexpr uint32_t kCollapsedKind = 6;

// The items of collapsed nodes, the only ones with members: the store is
// ordered by kind first, so they lie together and a lookup over them does
// not walk every node of a large scene.
template <class Items>
auto collapsedItems(Items& items) {
    using Key = typename Items::key_type;
    // The half-open range runs from {6, 0} up to but not including {7, 0}, which takes in every
    // 64-bit GUID of the kind. Taking the map by deduced type gives const iterators to the index
    // builder and writable ones to DetachCollapsedNode.
    return std::make_pair(items.lower_bound(Key{kCollapsedKind, 0}), items.lower_bound(Key{kCollapsedKind + 1, 0}));
}

std::string guidText(unsigned long long guid) {
    return std::to_string(guid);
}

// The set's GUIDs in ascending order, as "[a,b,c]".
std::string setText(const GuidSet* set) {
    // A null set leaves the array empty and yields "[]", so an event without sets still logs a
    // well-formed line.
    CXArray<unsigned long long> guids;
    if (set)
        set->CopyTo(guids);
    std::vector<unsigned long long> sorted(guids.GetData(), guids.GetData() + guids.GetSize());
    // The order is numeric, not textual: a set of 30 and 4 gives "[4,30]". With a fixed order, a
    // whole log line can be compared for equality, as IndexOf does.
    std::sort(sorted.begin(), sorted.end());
    std::string text = "[";
    for (size_t i = 0; i < sorted.size(); ++i)
        text += (i ? "," : "") + guidText(sorted[i]);
    return text + "]";
}

CTandrel itemRecord(uint32_t type, unsigned long long guid, unsigned long long parent, uint32_t guidFlags) {
    CTandrel record;
    record.SetDataType(CTandrel::DataType(type));
    record.SetObjectGuid(guid);
    record.SetParentGuid(parent, false);
    // Flags of 0 leave the record's own flags as its constructor set them.
    if (guidFlags)
        record.SetGuidFlags(guidFlags);
    return record;
}

}  // namespace

// ------------------------------------------------------------------ store and log

void StandInHost::AddNode(unsigned long long guid, unsigned long long parent, uint32_t guidFlags) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // An item already stored under the key is reused: its record and parent are replaced, while
    // its geometry count, name and other noted fields stay.
    Item& item = m_items[{kNodeKind, guid}];
    item.record = itemRecord(kNodeKind, guid, parent, guidFlags);
    // The parent is kept beside the record because the child index and GetItemGuids read it from
    // the item, not from the record.
    item.parent = parent;
    NodesChangedLocked();
}

// Neither index is dropped here: the child index takes in only nodes and the group index only
// collapsed nodes.
void StandInHost::AddMaterial(unsigned long long guid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items[{kMaterialKind, guid}].record = itemRecord(kMaterialKind, guid, 0, 0);
}

void StandInHost::AddCollapsed(unsigned long long guid, std::vector<unsigned long long> members) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Item& item = m_items[{kCollapsedKind, guid}];
    item.record = itemRecord(kCollapsedKind, guid, 0, 0);
    item.members = std::move(members);
    // Only the group index depends on collapsed nodes and their members, so the child index and
    // the known depths can stay.
    GroupsChangedLocked();
}

bool StandInHost::HasItem(CTandrel::DataType type, unsigned long long guid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.count({uint32_t(type), guid}) != 0;
}

// An unknown GUID and a collapsed node without members both give an empty list; HasItem tells them
// apart.
std::vector<unsigned long long> StandInHost::CollapsedMembers(unsigned long long guid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find({kCollapsedKind, guid});
    return found == m_items.end() ? std::vector<unsigned long long>() : found->second.members;
}

int StandInHost::GeometryCount(unsigned long long guid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find({kNodeKind, guid});
    return found == m_items.end() ? 0 : found->second.geometryCount;
}

StandInHost::Item StandInHost::GetItem(CTandrel::DataType type, unsigned long long guid) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find({uint32_t(type), guid});
    return found == m_items.end() ? Item() : found->second;
}

// Takes the mutex itself, so a caller must not hold it. A null node changes nothing and creates no
// item.
void StandInHost::NoteNode(CTandrel::DataType type, unsigned long long guid, const C3DSceneNode* node) {
    if (!node)
        return;
    // The scene is read for the transform before the lock is taken; the lock is needed only for
    // the store.
    C4x4TMatrix<float> world;
    node->GetNodeTM(0, world, false);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lookup below may add a new item to the store, which an index built earlier would lack.
    NodesChangedLocked();
    Item& item = m_items[{uint32_t(type), guid}];
    item.name = node->GetName().GetString();
    item.flags = node->GetFlags();
    item.depth = C3DScene::GetChildDepth(node);
    // The translation sits in the fourth column of the first three rows of the matrix.
    for (int i = 0; i < 3; ++i)
        item.world[i] = world.m[i][3];
}

// Takes the mutex, which is not recursive. Host operations therefore call this before they lock;
// calling it with the lock held would hang the thread. For the same reason a sink, which runs
// under the lock, must not call back into a method of the host that locks.
void StandInHost::Note(std::string line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A sink takes the line instead of the log: a host that runs for days
    // (brivenna serve) would otherwise keep every line it ever wrote.
    if (m_lineSink) {
        m_lineSink(line, m_lineSinkData);
        return;
    }
    m_log.push_back(std::move(line));
}

std::vector<std::string> StandInHost::Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void StandInHost::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

// The whole log is searched on each of the 500 passes, 10 ms apart, so a line written before the
// call counts too. To wait for a fresh one, call ClearLog before starting what should write it.
bool StandInHost::WaitForLine(const std::string& prefix) const {
    for (int i = 0; i < 500; ++i) {
        {
            // The inner block releases the lock before the sleep; otherwise Note could hardly get
            // in to add the awaited line.
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const std::string& line : m_log)
                if (line.compare(0, prefix.size(), prefix) == 0)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int StandInHost::IndexOf(const std::string& line) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find(m_log.begin(), m_log.end(), line);
    return found == m_log.end() ? -1 : int(found - m_log.begin());
}

// Stores or replaces the record under the record's own GUID and takes the parent from it. Geometry
// count, name and the other noted fields of an existing item survive. Takes the mutex itself, so
// the caller must not hold it.
void StandInHost::StoreRecord(CTandrel::DataType type, const CTandrel& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Item& item = m_items[{uint32_t(type), record.GetObjectGuid()}];
    item.record = record;
    item.parent = record.GetParentGuid();
    NodesChangedLocked();
}

// The caller holds the mutex. Building adds to m_children without clearing it, which relies on
// NodesChangedLocked emptying the map whenever it clears the valid flag.
void StandInHost::BuildChildIndexLocked() const {
    if (m_childrenValid)
        return;
    // A node that is its own parent is left out, so a walk down never meets it as its own child;
    // GetItemGuids adds it back by hand. A parent need not be stored itself to have an entry.
    for (const auto& entry : m_items)
        if (entry.first.first == kNodeKind && entry.second.parent != entry.first.second)
            m_children[entry.second.parent].insert(entry.first.second);
    m_childrenValid = true;
}

void StandInHost::BuildGroupIndexLocked() const {
    if (m_groupsValid)
        return;
    // Collapsed nodes in ascending order, so each list is too, and a node
    // that holds a GUID twice (or holds itself) is listed once.
    const auto range = collapsedItems(m_items);
    for (auto entry = range.first; entry != range.second; ++entry) {
        const unsigned long long group = entry->first.second;
        // The collapsed node is entered under its own GUID as well, so a query can start from the
        // node or from a member. With 10 holding {5, 5} and 20 holding {5}, the lists become 10:
        // [10], 20: [20] and 5: [10, 20].
        m_groupsOf[group].push_back(group);
        for (unsigned long long member : entry->second.members) {
            std::vector<unsigned long long>& groups = m_groupsOf[member];
            // Looking at the last entry is enough to spot a duplicate: groups are handled one at a
            // time, so if this group is in the list already, it was the last one added.
            if (groups.empty() || groups.back() != group)
                groups.push_back(group);
        }
    }
    m_groupsValid = true;
}

int StandInHost::DepthLocked(unsigned long long guid) const {
    // Must come first: the walk keeps references and iterators into m_children, which stay valid
    // because nothing changes the index until the walk ends.
    BuildChildIndexLocked();
    const auto known = m_depths.find(guid);
    if (known != m_depths.end())
        return known->second;
    // The longest way down, walked with a stack of its own so that a deep
    // chain cannot exhaust the thread's; a parent loop in the store is cut
    // where the walk meets a node it is still inside.
    using Children = std::set<unsigned long long>;
    // A node without children gets this shared empty set, so its begin and end belong to the same
    // container and can be compared.
    static const Children none;
    std::map<unsigned long long, int>& depths = m_depths;
    const auto childrenOf = [&](unsigned long long node) -> const Children& {
        const auto found = m_children.find(node);
        return found == m_children.end() ? none : found->second;
    };
    // Holds the nodes on the current path only. A child found here closes a parent loop and is not
    // entered again.
    std::set<unsigned long long> open{guid};
    // Each node on the way down with the next of its children to visit.
    std::vector<std::pair<unsigned long long, Children::const_iterator> > path{{guid, childrenOf(guid).begin()}};
    while (!path.empty()) {
        const unsigned long long node = path.back().first;
        const Children& below = childrenOf(node);
        if (path.back().second != below.end()) {
            // The iterator is advanced before the child is pushed, since growing the path may move
            // its elements.
            const unsigned long long child = *path.back().second++;
            // A child with a known depth needs no second walk, so each node is entered at most
            // once however many queries follow while the store is unchanged.
            if (!depths.count(child) && open.insert(child).second)
                path.emplace_back(child, childrenOf(child).begin());
            continue;
        }
        // Reached when all children have been visited, so each has a known depth except one that
        // closes a loop, which adds nothing. In a chain 1, 2, 3 the depths are set from the
        // bottom: 3 gets 0, 2 gets 1, 1 gets 2. If 1 and 2 are each other's parent, a query for 1
        // gives 2 the depth 0 and 1 the depth 1.
        int depth = 0;
        for (unsigned long long child : below) {
            const auto done = depths.find(child);
            if (done != depths.end())
                depth = std::max(depth, 1 + done->second);
        }
        depths[node] = depth;
        open.erase(node);
        path.pop_back();
    }
    // The starting node is the last to leave the path, so its depth is always set by now; a GUID
    // that is not stored and has no children gets 0.
    return depths[guid];
}

// ------------------------------------------------------------------ host operations

bool StandInHost::GetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find({uint32_t(type), guid});
    if (found == m_items.end())
        return false;
    // A null out turns the call into a plain test for presence.
    if (out)
        *out = found->second.record;
    return true;
}

// Stored nodes whose records name the instance do not make it known here, although
// GetInstanceNodeGuids finds them.
bool StandInHost::HasInstance(unsigned long long instanceGuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_instances.count(instanceGuid) != 0 || m_heldInstances.count(instanceGuid) != 0;
}

int StandInHost::GetInstanceNodeGuids(unsigned long long instanceGuid, CXArray<unsigned long long>* nodeGuids) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The array is emptied first, so it holds only this answer, and none when nothing matches. A
    // null array asks for the count alone.
    if (nodeGuids)
        nodeGuids->RemoveAll();
    const auto found = m_instances.find(instanceGuid);
    // An answer set by SetInstance wins over the store, even when its list is empty.
    if (found != m_instances.end()) {
        if (nodeGuids)
            for (unsigned long long guid : found->second.first)
                nodeGuids->Add(guid);
        return found->second.second;
    }
    // Otherwise the stored nodes whose records name the instance.
    int count = 0;
    // Instance 0 matches no node, whatever the records hold.
    for (const auto& entry : m_items)
        if (entry.first.first == kNodeKind && instanceGuid != 0 &&
            entry.second.record.GetInstanceGuid() == instanceGuid) {
            if (nodeGuids)
                nodeGuids->Add(entry.first.second);
            ++count;
        }
    return count;
}

int StandInHost::GetNodeChildDepth(unsigned long long guid, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return DepthLocked(guid);
}

// Being a collapsed node is not the same as being a member of one: with 10 holding {5}, the answer
// is true for 5 and false for 10.
bool StandInHost::IsCollapsedMember(unsigned long long guid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    BuildGroupIndexLocked();
    const auto groups = m_groupsOf.find(guid);
    if (groups == m_groupsOf.end())
        return false;
    // The GUID's entry lists the collapsed nodes holding it and, when it is
    // one, itself: that one counts only when it holds itself.
    for (unsigned long long group : groups->second) {
        if (group != guid)
            return true;
        // The lookup cannot miss, since the index lists only collapsed nodes in the store and
        // DetachCollapsedNode removes a node from both.
        const std::vector<unsigned long long>& members = m_items.at({kCollapsedKind, group}).members;
        if (std::count(members.begin(), members.end(), guid))
            return true;
    }
    return false;
}

// Mode 1 gives the collapsed nodes, any other mode their members. With 10 holding {4, 5}, a query
// for 5 inserts 10 in mode 1 and otherwise 4 and 5. A GUID without an index entry answers false
// and leaves out as it was; out must not be null when there is one.
bool StandInHost::GetCollapsedGuids(unsigned long long guid, GuidSet* out, int mode, int) {
    std::lock_guard<std::mutex> lock(m_mutex);
    BuildGroupIndexLocked();
    const auto groups = m_groupsOf.find(guid);
    if (groups == m_groupsOf.end())
        return false;
    for (unsigned long long group : groups->second) {
        if (mode == 1) {
            out->Insert(group);
            continue;
        }
        for (unsigned long long member : m_items.at({kCollapsedKind, group}).members)
            out->Insert(member);
    }
    return true;
}

void StandInHost::SetItemTandrel(CTandrel::DataType type, unsigned long long guid, CTandrel& record) {
    // Logged before the lock is taken, as Note locks the same mutex.
    Note("SetItemTandrel " + std::to_string(uint32_t(type)) + " " + guidText(guid));
    std::lock_guard<std::mutex> lock(m_mutex);
    NodesChangedLocked();
    // The assignment below may create the collapsed node, which must then be listed under its own
    // GUID.
    if (uint32_t(type) == kCollapsedKind)
        GroupsChangedLocked();
    m_items[{uint32_t(type), guid}].record = record;
}

uint32_t StandInHost::OnBeginExchange(CTandrel& request, CTandrel& reply) {
    Note("OnBeginExchange " + std::to_string(uint32_t(request.GetSynchroMode())));
    std::lock_guard<std::mutex> lock(m_mutex);
    reply.SetCollapseMode(CTandrel::CollapseMode(m_collapseMode), m_collapseSubType);
    return m_acceptWord;
}

// Adds to the map without clearing it. Parent 0 means no filter: all items of the kind are given,
// not just those at the top.
void StandInHost::GetItemGuids(GuidKindMap* out, CTandrel::DataType kind, unsigned long long parentGuid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (kind == CTandrel::DataType(kNodeKind) && parentGuid != 0) {
        // The child nodes from the index: the receiver asks this for every
        // parent it cleans up at the end of an exchange.
        BuildChildIndexLocked();
        const auto children = m_children.find(parentGuid);
        if (children != m_children.end())
            for (unsigned long long child : children->second)
                out->Insert(child, kind);
        // The child index leaves out a node that is its own parent, so it is added here to match
        // what the full scan below would find.
        const auto self = m_items.find({kNodeKind, parentGuid});
        if (self != m_items.end() && self->second.parent == parentGuid)
            out->Insert(parentGuid, kind);
        return;
    }
    for (const auto& entry : m_items)
        if (entry.first.first == uint32_t(kind) && (parentGuid == 0 || entry.second.parent == parentGuid))
            out->Insert(entry.first.second, kind);
}

// What data points to depends on the event, so each cast is tied to its event; with null data only
// the event number is logged. An exchange end with 3 and 7 received and nothing changed adds "
// received=[3,7] changed=[]".
void StandInHost::OnSyncEvent(SyncEvent event, void* data) {
    std::string line = "OnSyncEvent " + std::to_string(uint32_t(event));
    if (event == kSyncRefused && data)
        line += " " + std::to_string(*static_cast<const uint32_t*>(data));
    if (event == kSyncWelded && data)
        line += " " + std::to_string(*static_cast<const int32_t*>(data));
    if (event == kSyncReductionEnd && data) {
        // This event carries two 32-bit integers in a row.
        const int32_t* counts = static_cast<const int32_t*>(data);
        line += " " + std::to_string(counts[0]) + " " + std::to_string(counts[1]);
    }
    if (event == kSyncExchangeEnd && data) {
        const ExchangeSets& sets = *static_cast<const ExchangeSets*>(data);
        line += " received=" + setText(sets.received) + " changed=" + setText(sets.changed);
    }
    Note(line);
}

// Note, StoreRecord and NoteNode each lock and release, so the method takes the lock only after
// them. Another thread may thus see the log line before the item is stored.
bool StandInHost::CreateNode(const CTandrel& record, C3DSceneNode* node, bool* done) {
    Note("CreateNode " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kNodeKind), record);
    NoteNode(CTandrel::DataType(kNodeKind), record.GetObjectGuid(), node);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (done)
        *done = std::count(m_createDone.begin(), m_createDone.end(), record.GetObjectGuid()) != 0;
    return true;
}

// The scene node is not read, so name, position and depth are not filled in; face and point counts
// come from the instance if the host holds its geometry.
bool StandInHost::CreateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode*) {
    Note("CreateInstanceNode " + guidText(instanceGuid) + " " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kNodeKind), record);
    NoteInstanceUse(instanceGuid, record.GetObjectGuid());
    return true;
}

// An update for a GUID that is not stored yet creates the item, just as CreateNode would. The done
// flag is left untouched.
bool StandInHost::UpdateNode(const CTandrel& record, C3DSceneNode* node, bool*) {
    Note("UpdateNode " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kNodeKind), record);
    NoteNode(CTandrel::DataType(kNodeKind), record.GetObjectGuid(), node);
    return true;
}

bool StandInHost::UpdateInstanceNode(unsigned long long instanceGuid, const CTandrel& record, C3DSceneNode*) {
    Note("UpdateInstanceNode " + guidText(instanceGuid) + " " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kNodeKind), record);
    NoteInstanceUse(instanceGuid, record.GetObjectGuid());
    return true;
}

// The set serves only the log line, which lists the members in ascending order; the item keeps
// them in the order of the record.
void StandInHost::ReceiveCollapsedNode(const CTandrel& record, C3DSceneNode* node, C3DBaseObject* object) {
    CXArray<unsigned long long> members;
    record.GetNodeGuids(members, false);
    GuidSet memberSet;
    for (int i = 0; i < members.GetSize(); ++i)
        memberSet.Insert(members[i]);
    Note("ReceiveCollapsedNode " + guidText(record.GetObjectGuid()) + " " + setText(&memberSet));
    // Has to run before the lock below, because NoteNode locks too.
    NoteNode(CTandrel::DataType(kCollapsedKind), record.GetObjectGuid(), node);
    std::lock_guard<std::mutex> lock(m_mutex);
    Item& item = m_items[{kCollapsedKind, record.GetObjectGuid()}];
    item.record = record;
    item.parent = record.GetParentGuid();
    item.members.assign(members.GetData(), members.GetData() + members.GetSize());
    GroupsChangedLocked();
    // Without the reset, the box of an earlier hand-over would remain when this one brings no node
    // or no geometry.
    item.worldBox.Reset();
    if (node && object && object->IsGeomObject())
        static_cast<C3DGeomObject*>(object)->GetBoundingBox(item.worldBox, kBoxFromFaces | kBoxWithNodeTM, 0, false,
                                                            node);
}

// Unlike NoteNode and NoteInstanceUse, this takes no lock: the caller must hold the mutex. The
// hand-over is counted even for a null object or one that is no geometry, and the face and point
// counts then keep their previous values.
void StandInHost::NoteGeometry(unsigned long long guid, const C3DBaseObject* object) {
    NodesChangedLocked();
    Item& item = m_items[{kNodeKind, guid}];
    ++item.geometryCount;
    if (object && object->IsGeomObject()) {
        item.faceCount = static_cast<const C3DGeomObject*>(object)->GetFaceNbr();
        item.pointCount = static_cast<const C3DGeomObject*>(object)->GetPointNbr();
    }
}

// Locks the mutex itself. An instance known only through SetInstance has no held geometry, so the
// node's counts stay as they are.
void StandInHost::NoteInstanceUse(unsigned long long instanceGuid, unsigned long long guid) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto held = m_heldInstances.find(instanceGuid);
    if (held == m_heldInstances.end())
        return;
    // Nothing is handed over: the count of hand-overs stays as it is.
    NodesChangedLocked();
    Item& item = m_items[{kNodeKind, guid}];
    item.faceCount = held->second.first;
    item.pointCount = held->second.second;
}

bool StandInHost::SetNodeGeometry(unsigned long long guid, C3DBaseObject* object) {
    Note("SetNodeGeometry " + guidText(guid));
    std::lock_guard<std::mutex> lock(m_mutex);
    NoteGeometry(guid, object);
    return true;
}

bool StandInHost::SetInstanceGeometry(unsigned long long instanceGuid, const CXArray<unsigned long long>& nodeGuids,
                                      C3DBaseObject* object) {
    Note("SetInstanceGeometry " + guidText(instanceGuid));
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pair stays at -1 for a null object or one that is no geometry; the instance still counts
    // as held.
    std::pair<int, int> size(-1, -1);
    if (object && object->IsGeomObject()) {
        const C3DGeomObject* geometry = static_cast<const C3DGeomObject*>(object);
        size = {geometry->GetFaceNbr(), geometry->GetPointNbr()};
    }
    // Remembered apart from the nodes listed in this call, so that nodes created or updated on the
    // instance later can take over its counts.
    m_heldInstances[instanceGuid] = size;
    for (int i = 0; i < nodeGuids.GetSize(); ++i)
        NoteGeometry(nodeGuids[i], object);
    return true;
}

// Only logs the call; the store is unchanged.
void StandInHost::DeleteFoldedGroup(unsigned long long guid) {
    Note("DeleteFoldedGroup " + guidText(guid));
}

bool StandInHost::DestroyNode(unsigned long long guid) {
    Note("DestroyNode " + guidText(guid));
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_items.find({kNodeKind, guid});
    if (found == m_items.end())
        return false;
    // The node leaves its parent's children; the index stays, since the
    // receiver destroys one node after another between its queries.
    if (m_childrenValid && found->second.parent != guid) {
        const auto siblings = m_children.find(found->second.parent);
        if (siblings != m_children.end())
            siblings->second.erase(guid);
    }
    // The depth of any ancestor may have shrunk, so all known depths go, while the child index
    // remains usable.
    m_depths.clear();
    m_items.erase(found);
    return true;
}

void StandInHost::DetachCollapsedNode(unsigned long long guid) {
    Note("DetachCollapsedNode " + guidText(guid));
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto detached = m_items.find({kCollapsedKind, guid});
    // The GUID is in no collapsed node any more, and its own leaves the
    // lists of its members; the index stays, since the receiver detaches
    // one node after another between its queries.
    if (m_groupsValid) {
        if (detached != m_items.end())
            for (unsigned long long member : detached->second.members) {
                const auto groups = m_groupsOf.find(member);
                if (groups != m_groupsOf.end())
                    groups->second.erase(std::remove(groups->second.begin(), groups->second.end(), guid),
                                         groups->second.end());
            }
        m_groupsOf.erase(guid);
    }
    if (detached != m_items.end())
        m_items.erase(detached);
    // Other collapsed nodes may hold the GUID as a member and lose it too. With 10 holding {5} and
    // 20 holding {10, 6}, detaching 10 leaves 20 with {6} and no list naming 10.
    const auto range = collapsedItems(m_items);
    for (auto entry = range.first; entry != range.second; ++entry) {
        std::vector<unsigned long long>& members = entry->second.members;
        members.erase(std::remove(members.begin(), members.end(), guid), members.end());
    }
}

void StandInHost::SkipNode(const CTandrel& record, C3DSceneNode*) {
    Note("SkipNode " + guidText(record.GetObjectGuid()));
}

// The material object is not read; only the record is stored, and an update of an unknown GUID
// adds it.
bool StandInHost::CreateMaterial(const CTandrel& record, C3DMaterial*) {
    Note("CreateMaterial " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kMaterialKind), record);
    return true;
}

bool StandInHost::UpdateMaterial(const CTandrel& record, C3DMaterial*) {
    Note("UpdateMaterial " + guidText(record.GetObjectGuid()));
    StoreRecord(CTandrel::DataType(kMaterialKind), record);
    return true;
}

bool StandInHost::DestroyMaterial(unsigned long long guid) {
    Note("DestroyMaterial " + guidText(guid));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Neither index contains materials, so none has to be dropped. The answer tells whether the
    // material was stored.
    return m_items.erase({kMaterialKind, guid}) != 0;
}

void StandInHost::ReuseMaterial(const CTandrel& record, C3DMaterial*) {
    Note("ReuseMaterial " + guidText(record.GetObjectGuid()));
}

CXTString<char> StandInHost::GetSubstitutionFile(CTandrel::SoftwareID software, CTandrel::SubstitutionType type) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A pair of software and type for which no file was set gives an empty string.
    const auto found = m_substitutionFiles.find({uint32_t(software), uint32_t(type)});
    return CXTString<char>(found == m_substitutionFiles.end() ? "" : found->second.c_str());
}

// Only the number of layers is logged; the layers themselves are not kept.
bool StandInHost::SetLayers(const CXArray<CTandrel::Layers>& layers) {
    Note("SetLayers " + std::to_string(layers.GetSize()));
    return true;
}

CTandrel::ExchangeStatus StandInHost::QueryExchangeStatus() {
    Note("QueryExchangeStatus");
    std::lock_guard<std::mutex> lock(m_mutex);
    return CTandrel::ExchangeStatus(m_status);
}

CTandrel::SoftwareID StandInHost::GetHostSoftware(unsigned& major, unsigned& minor) {
    // All three values are read under one lock, so a SetVersion from another thread cannot give a
    // mix of old and new. This query writes no log line.
    std::lock_guard<std::mutex> lock(m_mutex);
    major = m_major;
    minor = m_minor;
    return CTandrel::SoftwareID(m_software);
}

}  // namespace kelvane
