// Face connectivity: the point-to-face and edge-to-face graphs of a face list,
// the neighbourhood queries the mesh algorithms ask through them, the graph
// edits of the collapse and weld code, and the connected-group walk TagFaces.
// Only active faces (neither 0x1 nor 0x2) enter a graph; indexes outside the
// context's point list are skipped.
#include <algorithm>

#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/PointList.h"
#include "CommonClass/QueueAr.h"
#include "CommonClass/StackAr.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// FindPos answers with the key's own slot or with the slot an insertion would take, so the state
// of that slot tells whether the key is present.
bool isMember(CIntHashSet const& set, int key) { return set.IsEntryAt(set.FindPos(key)); }

void addAll(CIntHashSet& set, int const* items, int count) {
    for (int i = 0; i < count; ++i) set.Insert(items[i]);
}

// The slots a CIntHashSet of a given table size would give a few keys, replayed
// without a table to clear and walk: the same home slots, quadratic probes and
// deletion marks, so the keys come out in the set's own slot order (callers
// check, remove and record faces in that order). It gives up where the set
// would rebuild itself; the caller then runs the set.
class CSlotReplay {
public:
    // Bounds the arrays below, which are members and so need no allocation. The constructor does
    // not check the size it gets: callers compare it with this limit first.
    static constexpr unsigned int kMaxSize = 512;

    // Only the words a table of that size uses are cleared and walked: the
    // sets of the collapse loop have a few dozen slots.
    explicit CSlotReplay(unsigned int size) : m_size(size), m_words((size + 63) / 64) {
        // m_keys is left uninitialised. A key is read only where its entry bit is set, and Insert
        // writes the bit and the key together.
        for (unsigned int w = 0; w < m_words; ++w) {
            m_entry[w] = 0;
            m_deleted[w] = 0;
        }
    }

    // False when the set would rebuild here (half of its slots used).
    bool Insert(int key) {
        // The position is the key's own slot if it is present, else the first deleted slot on its
        // probe path, else the empty slot that ended the path.
        unsigned int const pos = findPos(key);
        if (isEntry(pos))
            return true;
        // m_used counts slots that were ever filled, so reusing a deleted slot does not raise it.
        // With 23 slots the limit is 23 / 2 = 11: the tenth fresh slot still returns true, the
        // eleventh returns false, with its key already recorded.
        if (!isDeleted(pos))
            ++m_used;
        m_deleted[pos >> 6] &= ~bit(pos);
        m_entry[pos >> 6] |= bit(pos);
        m_keys[pos] = key;
        ++m_count;
        return m_used < m_size / 2;
    }
    // The slot becomes deleted and not empty, because keys inserted later may have probed past it,
    // and an empty slot would end their search too early. m_used stays as it is for the same
    // reason: the slot still lengthens probe paths.
    void Remove(int key) {
        unsigned int const pos = findPos(key);
        if (!isEntry(pos))
            return;
        m_entry[pos >> 6] &= ~bit(pos);
        m_deleted[pos >> 6] |= bit(pos);
        --m_count;
    }
    unsigned int GetCount() const { return m_count; }
    // The keys in slot order.
    template <class OUT>
    void CopyKeys(OUT* out) const {
        // Words go upwards and each word gives its lowest set bit first, with bits &= bits - 1
        // clearing it, so slots come out in ascending order. The output needs room for GetCount()
        // keys.
        for (unsigned int w = 0; w < m_words; ++w)
            for (uint64_t bits = m_entry[w]; bits; bits &= bits - 1)
                *out++ = static_cast<OUT>(m_keys[w * 64 + static_cast<unsigned int>(__builtin_ctzll(bits))]);
    }

private:
    static constexpr unsigned int kWords = kMaxSize / 64;
    static uint64_t bit(unsigned int pos) { return uint64_t(1) << (pos & 63); }
    bool isEntry(unsigned int pos) const { return (m_entry[pos >> 6] & bit(pos)) != 0; }
    bool isDeleted(unsigned int pos) const { return (m_deleted[pos >> 6] & bit(pos)) != 0; }
    // CHashTable's FindPos over the replayed states.
    unsigned int findPos(int key) const {
        // The steps 1, 3, 5 put the probes at squares from the home slot h: h, h + 1, h + 4, h +
        // 9, taken modulo the table size. A size of zero is not allowed, as it is the divisor
        // here.
        unsigned int index = CHashMethods<int>::HashValue(key) % m_size;
        unsigned int step = 1;
        unsigned int firstDeleted = kHashNoPosition;
        for (;;) {
            if (isEntry(index)) {
                if (m_keys[index] == key)
                    return index;
            } else if (!isDeleted(index)) {
                // An empty slot proves the key absent. A deleted slot met on the way is preferred,
                // but only now: the key itself could still have stood further along the path.
                return firstDeleted != kHashNoPosition ? firstDeleted : index;
            } else if (firstDeleted == kHashNoPosition) {
                firstDeleted = index;
            }
            index += step;
            // One subtraction is enough while step does not exceed the size. With a prime size the
            // first (size + 1) / 2 probes hit different slots, and with fewer than half of the
            // slots used one of those is empty, so the loop ends before step grows that far.
            if (index >= m_size)
                index -= m_size;
            step += 2;
        }
    }

    unsigned int m_size;
    unsigned int m_words;  // of m_entry and m_deleted in use
    // Entries plus deleted slots; this decides when the replay gives up.
    unsigned int m_used = 0;
    // Present entries only; this is the length of the answer.
    unsigned int m_count = 0;
    uint64_t m_entry[kWords];
    uint64_t m_deleted[kWords];
    int m_keys[kMaxSize];
};

// CSlotReplay for a table grown past kMaxSize (by one query around a point
// of many faces), for the few keys a query around ordinary points inserts:
// the slots the keys touch are listed, every other slot is empty, so that a
// query costs its keys and not the table (clearing and walking a table of
// 100,000 slots for each collapse of a mesh with one 50,000-face fan made
// the whole reduction quadratic).
class CSparseSlotReplay {
public:
    // At most one slot is touched per insertion, and the callers insert at
    // most this many keys.
    static constexpr unsigned int kMaxKeys = 64;

    explicit CSparseSlotReplay(unsigned int size) : m_size(size) {}

    // False when the keys are more than the list holds; a table past
    // kMaxSize never rebuilds for so few.
    bool Insert(int key) {
        // The same slot choice as in CSlotReplay, but the state of a slot is found by searching
        // the list of touched positions instead of indexing a bit array.
        unsigned int const pos = findPos(key);
        int const at = touched(pos);
        if (at >= 0) {
            // findPos returns an occupied slot only when it holds this very key, so a touched slot
            // that is not deleted means a duplicate. A deleted one is taken over in place and uses
            // no new list element.
            if (!m_deleted[at])
                return true;
            m_deleted[at] = false;
            m_keys[at] = key;
            ++m_count;
            return true;
        }
        // Tested before anything is written, so a refused key leaves the replay unchanged.
        // Duplicates and reused slots have already returned above and are accepted even when the
        // list is full.
        if (m_touched == kMaxKeys)
            return false;
        m_positions[m_touched] = pos;
        m_keys[m_touched] = key;
        m_deleted[m_touched] = false;
        m_filter |= bit(pos);
        ++m_touched;
        ++m_count;
        return true;
    }
    void Remove(int key) {
        int const at = touched(findPos(key));
        if (at < 0 || m_deleted[at])
            return;
        // The position stays in the list, and its filter bit stays set, so that probes still see a
        // deleted slot there and go on past it.
        m_deleted[at] = true;
        --m_count;
    }
    unsigned int GetCount() const { return m_count; }
    // The keys in slot order.
    template <class OUT>
    void CopyKeys(OUT* out) const {
        // An insertion sort of list indexes by slot position, leaving deleted slots out. Positions
        // 40, 7, 19 give the order 1, 2, 0, so the key of slot 7 comes first. The list has at most
        // 64 elements, which keeps the quadratic sort cheap.
        unsigned int order[kMaxKeys];
        unsigned int entries = 0;
        for (unsigned int i = 0; i < m_touched; ++i) {
            if (m_deleted[i])
                continue;
            unsigned int at = entries++;
            for (; at > 0 && m_positions[order[at - 1]] > m_positions[i]; --at)
                order[at] = order[at - 1];
            order[at] = i;
        }
        for (unsigned int i = 0; i < entries; ++i)
            out[i] = static_cast<OUT>(m_keys[order[i]]);
    }

private:
    static uint64_t bit(unsigned int pos) { return uint64_t(1) << (pos & 63); }
    // The place of a touched slot in the list, -1 for an empty slot.
    int touched(unsigned int pos) const {
        // A clear bit proves that the slot was not touched. A set bit proves nothing, since
        // positions 6 and 70 share bit 6, so the list is searched then.
        if (!(m_filter & bit(pos)))
            return -1;
        for (unsigned int i = 0; i < m_touched; ++i)
            if (m_positions[i] == pos)
                return static_cast<int>(i);
        return -1;
    }
    // CHashTable's FindPos over the listed slots.
    unsigned int findPos(int key) const {
        // Index and step are 64 bits wide so that index + step cannot wrap before it is compared
        // with a very large table size.
        uint64_t const size = m_size;
        uint64_t index = CHashMethods<int>::HashValue(key) % m_size;
        uint64_t step = 1;
        unsigned int firstDeleted = kHashNoPosition;
        for (;;) {
            int const at = touched(static_cast<unsigned int>(index));
            // A slot that is not in the list is empty and ends the probe path, just as in
            // CSlotReplay::findPos.
            if (at < 0)
                return firstDeleted != kHashNoPosition ? firstDeleted : static_cast<unsigned int>(index);
            if (!m_deleted[at]) {
                if (m_keys[at] == key)
                    return static_cast<unsigned int>(index);
            } else if (firstDeleted == kHashNoPosition) {
                firstDeleted = static_cast<unsigned int>(index);
            }
            index += step;
            if (index >= size)
                index -= size;
            step += 2;
        }
    }

    unsigned int m_size;
    unsigned int m_touched = 0;
    unsigned int m_count = 0;
    // Bits are not cleared by Remove, since deleted slots remain touched.
    uint64_t m_filter = 0;  // bit of each touched position
    // The three arrays run in parallel; only their first m_touched elements are initialised.
    unsigned int m_positions[kMaxKeys];
    int m_keys[kMaxKeys];
    bool m_deleted[kMaxKeys];
};

// Membership in a short face list (the faces around one point) for queries
// that test every face of another list: a bit per face index modulo 64 rules
// most absent faces out without a search.
class CFaceListMembers {
public:
    // The list is referenced, not copied, so it must stay in place and unchanged while this object
    // is used. A count of zero gives an object that answers false for every face.
    CFaceListMembers(int const* faces, int count) : m_faces(faces), m_count(count) {
        for (int i = 0; i < count; ++i) m_bits |= bit(faces[i]);
    }
    // For the list 3, 10 the face 5 is rejected by its clear bit alone, while 67 shares bit 3 with
    // face 3, passes the filter and is rejected by the search.
    bool Has(int face) const {
        if (!(m_bits & bit(face)))
            return false;
        for (int i = 0; i < m_count; ++i)
            if (m_faces[i] == face)
                return true;
        return false;
    }

private:
    static uint64_t bit(int face) { return uint64_t(1) << (static_cast<unsigned int>(face) & 63u); }
    int const* m_faces;
    int m_count;
    uint64_t m_bits = 0;
};

// The source point list of a context, or null.
CPointList* sourcePoints(CGeomInfo const* context) { return context ? context->GetSrcPointList(false) : nullptr; }

}  // namespace

// ---- CFaceGraphHelper ------------------------------------------------------------------------

CFaceGraphHelper::CFaceGraphHelper() { m_set.InitHashTable(23); }

// The arrays that the helper queries return lie in this buffer. They end with the helper, and a
// later query through the same helper overwrites or frees them, so two results needed at once take
// two helpers.
CFaceGraphHelper::~CFaceGraphHelper() { xfree(m_buffer); }

// Returns room for at least n elements. The previous contents are not carried over when the buffer
// grows.
unsigned int* CFaceGraphHelper::GetArray(unsigned int n) {
    // Reused while it is large enough, so that query loops do not allocate.
    if (m_buffer && m_capacity >= n)
        return m_buffer;
    xfree(m_buffer);
    m_buffer = nullptr;
    // Pointer and capacity are reset before the allocation, so that an exception thrown below
    // leaves a helper whose destructor does not free the old block a second time.
    m_capacity = 0;
    // A request for zero elements still allocates one, so that a null result means failure only.
    m_buffer = static_cast<unsigned int*>(xmalloc(sizeof(unsigned int) * (n ? n : 1)));
    if (!m_buffer)
        xThrowMemoryException();
    m_capacity = n;
    return m_buffer;
}

// An empty set gives null and a count of 0, so callers can test the pointer alone. The order of
// the array is the set's slot order.
unsigned int* CFaceGraphHelper::CopySetToArray(int& count) {
    count = static_cast<int>(m_set.GetCount());
    if (count == 0)
        return nullptr;
    unsigned int* out = GetArray(static_cast<unsigned int>(count));
    m_set.CopyKeys(out);
    return out;
}

// ---- CFaceTagger defaults ----------------------------------------------------------------------

bool CFaceTagger::InitProcess(CGeomInfo* context) {
    (void)context;
    // Returning false from an override makes TagFaces return 0 before it builds a graph or starts
    // a group.
    return true;
}
void CFaceTagger::EndProcess(unsigned int groupCount) { (void)groupCount; }
void CFaceTagger::BeginNewGroup(unsigned int group, unsigned int seedFace) { (void)group, (void)seedFace; }
bool CFaceTagger::BelongToGroup(unsigned int face, C3DEdge& sharedEdge, int* candidates, unsigned int count) {
    (void)face, (void)sharedEdge, (void)candidates, (void)count;
    // True with the candidates left as they are accepts each one, so without an override the
    // groups are the parts of the mesh connected over edges.
    return true;
}
bool CFaceTagger::BelongToGroup(unsigned int face, unsigned int sharedPoint, int* candidates, unsigned int count) {
    (void)face, (void)sharedPoint, (void)candidates, (void)count;
    // As above for the walk by points: faces that touch in a single corner then end up in one
    // group.
    return true;
}

// ---- graph lifetime --------------------------------------------------------------------------

C3DEdge CFaceList::CornerEdge(int const* indexes, int n, int j) { return C3DEdge(indexes[j], indexes[(j + 1) % n]); }

// Without a context or a source point list the count is 0, which makes the point graph empty. The
// edge graph treats that case differently and accepts all indexes that are not negative.
unsigned int CFaceList::GraphPointCount(CGeomInfo const* context) const {
    CPointList const* points = sourcePoints(context);
    return points ? static_cast<unsigned int>(points->GetCount()) : 0;
}

// The graph is shared and counted: each call is to be paired with one DeletePointToFaceGraph. Only
// the first user causes it to be built here; a later call just raises the count and returns the
// new number of uses.
unsigned int CFaceList::InitPointToFaceGraph(CGeomInfo const* context) {
    UpdateList(context);
    if (m_pointGraphUses == 0 || !m_pointGraph)
        CreatePointToFaceGraph(context);
    return ++m_pointGraphUses;
}

// Frees the graph with its last use and returns the uses that remain. A call without a matching
// use is harmless and returns 0.
unsigned int CFaceList::DeletePointToFaceGraph() {
    if (m_pointGraphUses == 0)
        return 0;
    if (--m_pointGraphUses == 0) {
        delete m_pointGraph;
        m_pointGraph = nullptr;
    }
    return m_pointGraphUses;
}

// Gives up the caller's use in every case, but passes the graph itself on only when nobody else
// uses it and the faces are not flagged as changed. The receiver owns the result and can give it
// back through AdoptPointToFaceGraph. Null means that there is nothing to hand back.
CFaceIndexPool* CFaceList::DetachPointToFaceGraph() {
    if (m_pointGraphUses != 1 || !m_pointGraph || (m_flags & kFaceListFacesChanged)) {
        DeletePointToFaceGraph();
        return nullptr;
    }
    CFaceIndexPool* const graph = m_pointGraph;
    m_pointGraph = nullptr;
    m_pointGraphUses = 0;
    return graph;
}

// Takes ownership of the graph whatever happens, so the caller must not touch the pointer
// afterwards. The result is one more use, exactly as after InitPointToFaceGraph.
unsigned int CFaceList::AdoptPointToFaceGraph(CFaceIndexPool* graph, CGeomInfo const* context) {
    UpdateList(context);
    // Only the number of entries is compared with the number of points, not the faces listed in
    // them. The caller has to make sure that the graph describes the current faces.
    if (graph && m_pointGraphUses == 0 && m_faceCount > 0 && graph->GetEntryCount() == GraphPointCount(context)) {
        delete m_pointGraph;
        m_pointGraph = graph;
        return ++m_pointGraphUses;
    }
    // A graph that does not fit, or comes while another is in use, is dropped, and the normal way
    // of building or sharing takes over. A null graph also ends up here.
    delete graph;
    return InitPointToFaceGraph(context);
}

// Rebuilds the contents for the present users without changing their number; does nothing when the
// graph is not in use.
void CFaceList::UpdatePointToFaceGraph(CGeomInfo const* context) {
    if (m_pointGraphUses != 0)
        CreatePointToFaceGraph(context);
}

// Works in two passes: the first counts the corners at each point so that all entries can be sized
// at once, the second writes the faces into them. An existing pool object is refilled and not
// replaced.
void CFaceList::CreatePointToFaceGraph(CGeomInfo const* context) {
    if (!m_pointGraph)
        m_pointGraph = new CFaceIndexPool(3);
    if (m_faceCount == 0) {
        m_pointGraph->Free();
        return;
    }
    unsigned int const points = GraphPointCount(context);
    // Corners per point (a point repeated in a face counts each time); an entry
    // holds at most 65,535 faces, which AddElementInEntry enforces.
    CXArray<unsigned int, unsigned int> counts;
    counts.SetSize(static_cast<int>(points));
    std::fill(counts.GetData(), counts.GetData() + points, 0u);
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        if (!IsFaceActive(i))
            continue;
        int n = 0;
        int const* idx = m_pool.GetEntry(i, n);
        // The cast turns a negative index into a very large one, so a single comparison rejects
        // both ends of the range. The second pass applies the same test, so both passes agree on
        // which corners exist.
        for (int k = 0; k < n; ++k)
            if (static_cast<unsigned int>(idx[k]) < points)
                counts[idx[k]] = std::min(counts[idx[k]] + 1, CFaceIndexPool::kMaxItems);
    }
    m_pointGraph->Free();
    if (points == 0)
        return;
    // The counts are upper bounds: a face with the corners 4, 4, 7 reserves two places at point 4
    // but is listed there once.
    m_pointGraph->SetEntriesSize(points, 0, CFaceIndexPool::kEntriesEmpty, counts.GetData());
    // A face lists each of its points once in the graph. Small faces look
    // back over their own corners: a set to clear per face cost more than
    // the graph's own work.
    constexpr int kLookBackCorners = 16;
    CIntHashSet seen;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        if (!IsFaceActive(i))
            continue;
        int n = 0;
        int const* idx = m_pool.GetEntry(i, n);
        bool const small = n <= kLookBackCorners;
        if (!small)
            seen.Clear();
        for (int k = 0; k < n; ++k) {
            int const p = idx[k];
            if (static_cast<unsigned int>(p) >= points)
                continue;
            // True for the first occurrence of p in the face. With the corners 5, 9, 5 the search
            // at k = 2 stops at position 0 and not at 2, so the second 5 adds nothing.
            // GraphRemoveFaceReference and GraphConnectFace rely on a face being listed once per
            // point.
            bool const first = small ? std::find(idx, idx + k, p) == idx + k : seen.Insert(p);
            if (first)
                m_pointGraph->AddElementInEntry(static_cast<unsigned int>(p), static_cast<int>(i), 1, false);
        }
    }
    m_pointGraph->FreeExtra(false);
}

// Use counting works as for the point graph, with a counter of its own, so the two graphs can be
// held and released independently.
unsigned int CFaceList::InitEdgeToFaceGraph(CGeomInfo const* context) {
    UpdateList(context);
    if (m_edgeGraphUses == 0 || !m_edgeGraph)
        CreateEdgeToFaceGraph(context);
    return ++m_edgeGraphUses;
}

unsigned int CFaceList::DeleteEdgeToFaceGraph() {
    if (m_edgeGraphUses == 0)
        return 0;
    if (--m_edgeGraphUses == 0) {
        delete m_edgeGraph;
        m_edgeGraph = nullptr;
    }
    return m_edgeGraphUses;
}

// False tells the caller that no edge graph is in use and that nothing was rebuilt.
bool CFaceList::UpdateEdgeToFaceGraph(CGeomInfo const* context) {
    if (m_edgeGraphUses == 0)
        return false;
    CreateEdgeToFaceGraph(context);
    return true;
}

void CFaceList::CreateEdgeToFaceGraph(CGeomInfo const* context) {
    if (!m_edgeGraph)
        m_edgeGraph = new CEdgeFaceMap;
    if (m_faceCount == 0) {
        // Converting an empty collector leaves a valid map without edges, so lookups need no
        // special case for a list without faces.
        CSingleAssociationCollector<C3DEdge, int, unsigned short> none;
        m_edgeGraph->Convert(none);
        return;
    }
    // Without a point list only negative indexes are out of range.
    CPointList const* pointList = sourcePoints(context);
    // With the bound 2^31 any int that is not negative passes the test below.
    uint64_t const points = pointList ? static_cast<uint64_t>(pointList->GetCount()) : uint64_t(1) << 31;
    CSingleAssociationCollector<C3DEdge, int, unsigned short> collector(2 * m_faceCount);
    SingleCollectorEntry<C3DEdge, int> entry;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        if (!IsFaceActive(i))
            continue;
        int n = 0;
        int const* idx = m_pool.GetEntry(i, n);
        entry.value = static_cast<int>(i);
        for (int j = 0; j < n; ++j) {
            entry.key = CornerEdge(idx, n, j);
            // The first end is tested only against zero and the second only against the point
            // count, which relies on C3DEdge keeping the smaller index first.
            if (entry.key.first < 0 || static_cast<uint64_t>(entry.key.second) >= points)
                continue;
            collector.Add(entry);
        }
    }
    m_edgeGraph->Convert(collector);
}

// ---- lookups --------------------------------------------------------------------------------

int* CFaceList::GetFacesConnectedToEdge(C3DEdge const& edge, int& count) const {
    count = 0;
    if (!m_edgeGraph)
        return nullptr;
    return m_edgeGraph->Lookup(edge, count);
}

// Works on the point graph, not the edge graph. A face that has the edge also has its first point,
// so looking through the faces around that one end is enough. A face of -1 accepts any face;
// another value limits the search to that face.
bool CFaceList::DoesEdgeExists(C3DEdge const& edge, int face) const {
    int count = 0;
    int const* faces = GetFacesConnectedToPoint(edge.first, count);
    for (int f = 0; f < count; ++f) {
        if (face != -1 && faces[f] != face)
            continue;
        int n = 0;
        int const* idx = GetFaceIndexes(static_cast<unsigned int>(faces[f]), n);
        for (int j = 0; j < n; ++j)
            if (CornerEdge(idx, n, j) == edge)
                return true;
    }
    return false;
}

// True when no corner is shared with a second face, so touching in one point is enough to make a
// face not isolated. Without a point graph in use the answer is false.
bool CFaceList::IsIsolatedFace(int face) const {
    if (!m_pointGraph || m_pointGraphUses == 0)
        return false;
    int n = 0;
    int const* idx = GetFaceIndexes(static_cast<unsigned int>(face), n);
    for (int k = 0; k < n; ++k) {
        int count = 0;
        GetFacesConnectedToPoint(idx[k], count);
        if (count > 1)
            return false;
    }
    return true;
}

// ---- set queries --------------------------------------------------------------------------

unsigned int CFaceList::GetConnectionSet(CIntHashSet& output, int const* a, int const* b, int countA, int countB,
                                         _ConnectionInfoType type) const {
    // The range test relies on the enumerators lying without foreign values between union and
    // symmetric difference.
    if (type < kConnectionUnion || type > kConnectionSymmetric)
        return 0;
    // Results are added to what output already holds, and the value returned is the size of the
    // whole set, not the number of keys added. GetFacesNeighbourg uses this to gather over several
    // calls.
    if (type == kConnectionUnion) {
        addAll(output, a, countA);
        addAll(output, b, countB);
        return output.GetCount();
    }
    // The scratch set holds the list that is searched. It is shared by the calls on this list, so
    // output must be a different set.
    CIntHashSet& scratch = Scratch();
    scratch.Clear();
    switch (type) {
        case kConnectionIntersection:
            addAll(scratch, b, countB);
            for (int i = 0; i < countA; ++i)
                if (isMember(scratch, a[i]))
                    output.Insert(a[i]);
            break;
        case kConnectionAMinusB:
            addAll(scratch, b, countB);
            for (int i = 0; i < countA; ++i)
                if (!isMember(scratch, a[i]))
                    output.Insert(a[i]);
            break;
        case kConnectionBMinusA:
            addAll(scratch, a, countA);
            for (int i = 0; i < countB; ++i)
                if (!isMember(scratch, b[i]))
                    output.Insert(b[i]);
            break;
        // For a = 1, 2 and b = 2, 3 the output starts as 2, 3, then gains 1 and loses 2, leaving
        // 1, 3. Membership is tested in scratch and not in output, because output changes during
        // the loop: a repeated common key would otherwise be put back.
        default:  // symmetric difference
            addAll(scratch, b, countB);
            addAll(output, b, countB);
            for (int i = 0; i < countA; ++i) {
                if (!isMember(scratch, a[i]))
                    output.Insert(a[i]);
                else
                    output.Remove(a[i], false);
            }
            break;
    }
    return output.GetCount();
}

unsigned int CFaceList::GetFacesConnectedToPoints(CIntHashSet& output, int a, int b, _ConnectionInfoType type,
                                                  bool clear) const {
    // Clearing comes before the graph test, so that a caller who asked for it gets an empty set
    // even when no graph is in use.
    if (clear)
        output.Clear();
    if (!m_pointGraph || m_pointGraphUses == 0)
        return 0;
    int countA = 0;
    int countB = 0;
    int const* facesA = GetFacesConnectedToPoint(a, countA);
    int const* facesB = GetFacesConnectedToPoint(b, countB);
    return GetConnectionSet(output, facesA, facesB, countA, countB, type);
}

namespace {

// The answer of a query around two points in the slot order a set of the
// replay's size gives it, into the helper's array (out null when empty);
// false, with nothing written, when the replay cannot take the faces.
template <class REPLAY>
bool replayConnection(unsigned int size, CFaceGraphHelper& helper, int const* facesA, int countA, int const* facesB,
                      int countB, _ConnectionInfoType type, unsigned int*& out, int& count) {
    REPLAY replay(size);
    bool fits = true;
    // Only the list the query searches gets its bits.
    bool const searchA = type == kConnectionBMinusA;
    // Intersection, A minus B and symmetric difference look faces up in B; only B minus A looks
    // them up in A, and the union needs no lookup. The list that is not searched gets a count of 0
    // below.
    bool const searchB = type != kConnectionUnion && !searchA;
    CFaceListMembers const inA(facesA, searchA ? countA : 0);
    CFaceListMembers const inB(facesB, searchB ? countB : 0);
    switch (type) {
        case kConnectionUnion:
            for (int i = 0; fits && i < countA; ++i) fits = replay.Insert(facesA[i]);
            for (int i = 0; fits && i < countB; ++i) fits = replay.Insert(facesB[i]);
            break;
        case kConnectionIntersection:
            for (int i = 0; fits && i < countA; ++i)
                if (inB.Has(facesA[i]))
                    fits = replay.Insert(facesA[i]);
            break;
        case kConnectionAMinusB:
            for (int i = 0; fits && i < countA; ++i)
                if (!inB.Has(facesA[i]))
                    fits = replay.Insert(facesA[i]);
            break;
        case kConnectionBMinusA:
            for (int i = 0; fits && i < countB; ++i)
                if (!inA.Has(facesB[i]))
                    fits = replay.Insert(facesB[i]);
            break;
        default:  // symmetric difference
            // B goes in before A, as in GetConnectionSet. When keys collide, the slot of each
            // depends on what was inserted earlier, so a different order here would give the same
            // faces in a different sequence.
            for (int i = 0; fits && i < countB; ++i) fits = replay.Insert(facesB[i]);
            for (int i = 0; fits && i < countA; ++i) {
                if (!inB.Has(facesA[i]))
                    fits = replay.Insert(facesA[i]);
                else
                    replay.Remove(facesA[i]);
            }
            break;
    }
    if (!fits)
        return false;
    count = static_cast<int>(replay.GetCount());
    // Only the helper's array is written. Its m_set keeps whatever it held before, so callers must
    // read the returned array and not the set.
    out = count ? helper.GetArray(static_cast<unsigned int>(count)) : nullptr;
    if (out)
        replay.CopyKeys(out);
    return true;
}

}  // namespace

unsigned int* CFaceList::GetFacesConnectedToPoints(CFaceGraphHelper& helper, int a, int b, _ConnectionInfoType type,
                                                   int& count) const {
    count = 0;
    // An unknown type must not reach the replay, whose default case would treat it as a symmetric
    // difference. It goes to the set version instead, which returns 0.
    if (m_pointGraph && m_pointGraphUses != 0 && type >= kConnectionUnion && type <= kConnectionSymmetric) {
        // The collapse loop asks this for every pair: replay the helper's set
        // (same size, same slot order) unless the set would have to grow.
        int countA = 0;
        int countB = 0;
        int const* facesA = GetFacesConnectedToPoint(a, countA);
        int const* facesB = GetFacesConnectedToPoint(b, countB);
        // The present table size is used, which earlier queries may have enlarged, because slot
        // order depends on it.
        unsigned int const size = helper.m_set.GetTableSize();
        unsigned int* out = nullptr;
        // The limit equals CSparseSlotReplay::kMaxKeys, so its list cannot run full here. In a
        // small table the replay can still refuse: with 23 slots the eleventh different face makes
        // it return false, and the set below answers.
        if (countA + countB <= 64 &&
            (size <= CSlotReplay::kMaxSize
                 ? replayConnection<CSlotReplay>(size, helper, facesA, countA, facesB, countB, type, out, count)
                 : replayConnection<CSparseSlotReplay>(size, helper, facesA, countA, facesB, countB, type, out,
                                                        count)))
            return out;
    }
    if (GetFacesConnectedToPoints(helper.m_set, a, b, type, true) == 0)
        return nullptr;
    return helper.CopySetToArray(count);
}

unsigned int CFaceList::GetFacesNeighbourg(CIntHashSet& output, int face, _ConnectionInfoType type,
                                           bool clear) const {
    if (clear)
        output.Clear();
    // The two difference types are refused because results are gathered edge by edge, and a
    // difference taken at each edge has no meaning for the face as a whole.
    if (type != kConnectionUnion && type != kConnectionIntersection)
        return 0;
    int n = 0;
    int const* idx = GetFaceIndexes(static_cast<unsigned int>(face), n);
    // For a triangle 1, 2, 3 the pairs are 1-2, 2-3 and 3-1, the last one through the modulo.
    // Intersection gathers faces that contain both points of a pair, union those that contain
    // either. Clearing is off so that the pairs add up. The face itself is in the result when it
    // is in the graph.
    for (int j = 0; j < n; ++j)
        GetFacesConnectedToPoints(output, idx[j], idx[(j + 1) % n], type, false);
    return output.GetCount();
}

unsigned int* CFaceList::GetFacesNeighbourg(CFaceGraphHelper& helper, int face, _ConnectionInfoType type,
                                            int& count) const {
    count = 0;
    if (GetFacesNeighbourg(helper.m_set, face, type, true) == 0)
        return nullptr;
    return helper.CopySetToArray(count);
}

unsigned int* CFaceList::GetPointsNeighbourg(CFaceGraphHelper& helper, int point, int& count,
                                             _ConnectionInfoType type) const {
    count = 0;
    if (!m_pointGraph || m_pointGraphUses == 0)
        return nullptr;
    // The type selects which corners of the surrounding faces count: A minus B takes all except
    // the point, intersection those next to it along a face boundary, and any other value the
    // remaining ones.
    helper.m_set.Clear();
    int faceCount = 0;
    int const* faces = GetFacesConnectedToPoint(point, faceCount);
    for (int f = 0; f < faceCount; ++f) {
        int n = 0;
        int const* idx = GetFaceIndexes(static_cast<unsigned int>(faces[f]), n);
        if (type == kConnectionAMinusB) {
            addAll(helper.m_set, idx, n);
        } else if (type == kConnectionIntersection) {
            for (int j = 0; j < n; ++j) {
                if (idx[j] != point)
                    continue;
                // Adding n before subtracting 1 keeps the modulo away from a negative operand. In
                // the face 5, 8, 2, 9 the point 8 gives 5 and 2.
                helper.m_set.Insert(idx[(j + n - 1) % n]);
                helper.m_set.Insert(idx[(j + 1) % n]);
            }
        } else {
            // The corners not next to the point.
            int const j = static_cast<int>(std::find(idx, idx + n, point) - idx);
            if (j == n)
                continue;
            // Leaves out the point and its two neighbours, so n - 3 corners remain. In the face 5,
            // 8, 2, 9 with the point 8, j is 1 and the only step inserts idx[3], which is 9. A
            // triangle gives none.
            for (int k = 0; k + 4 <= n; ++k)
                helper.m_set.Insert(idx[(j + 2 + k) % n]);
        }
    }
    // Each face around the point brought the point in again, so it is removed once after the loop.
    if (type == kConnectionAMinusB)
        helper.m_set.Remove(point, false);
    return helper.CopySetToArray(count);
}

// Neighbours are joined by a side of some face. In the face 5, 8, 2, 9 the points 5 and 2 are
// opposite and do not count. The helper's earlier result is overwritten.
bool CFaceList::IsPointNeighbourg(CFaceGraphHelper& helper, int a, int b) const {
    int count = 0;
    unsigned int const* points = GetPointsNeighbourg(helper, a, count, kConnectionIntersection);
    return points && std::find(points, points + count, static_cast<unsigned int>(b)) != points + count;
}

unsigned int CFaceList::GetPointsConnectedToPoints(CIntHashSet& output, int a, int b,
                                                   _ConnectionInfoType type) const {
    if (!m_pointGraph || m_pointGraphUses == 0)
        return 0;
    // Both arrays must be valid at the same time for the set operation, hence a helper for each
    // point.
    CFaceGraphHelper aroundA;
    CFaceGraphHelper aroundB;
    int countA = 0;
    int countB = 0;
    unsigned int const* pointsA = GetPointsNeighbourg(aroundA, a, countA, kConnectionIntersection);
    unsigned int const* pointsB = GetPointsNeighbourg(aroundB, b, countB, kConnectionIntersection);
    if (countA == 0 && countB == 0)
        return 0;
    // The ends are not filtered out: if a and b are neighbours, b is in the list of a and a in the
    // list of b, so a union contains both.
    return GetConnectionSet(output, reinterpret_cast<int const*>(pointsA), reinterpret_cast<int const*>(pointsB),
                            countA, countB, type);
}

unsigned int* CFaceList::GetPointsConnectedToPoints(CFaceGraphHelper& helper, int a, int b,
                                                    _ConnectionInfoType type, int& count) const {
    count = 0;
    // The set version adds to its output, so what an earlier query left in the helper has to go
    // first.
    helper.m_set.Clear();
    if (GetPointsConnectedToPoints(helper.m_set, a, b, type) == 0)
        return nullptr;
    return helper.CopySetToArray(count);
}

unsigned int* CFaceList::GetPointsConnectedToEdge(CFaceGraphHelper& helper, int a, int b, int& count,
                                                  bool excludeEnds) const {
    count = 0;
    if (!m_pointGraph || m_pointGraphUses == 0 || a == b)
        return nullptr;
    int faceCount = 0;
    unsigned int const* faces = GetFacesConnectedToPoints(helper, a, b, kConnectionIntersection, faceCount);
    if (!faces)
        return nullptr;
    // The faces are read out of the helper's buffer before the set is reused.
    CXArray<int, int> shared;
    shared.SetSize(faceCount);
    std::copy(faces, faces + faceCount, reinterpret_cast<unsigned int*>(shared.GetData()));
    helper.m_set.Clear();
    for (int f = 0; f < faceCount; ++f) {
        int n = 0;
        int const* idx = GetFaceIndexes(static_cast<unsigned int>(shared[f]), n);
        addAll(helper.m_set, idx, n);
    }
    // Two points can only be a and b, since each face found contains both. There is then nothing
    // beyond the edge to report, even when the ends are wanted.
    if (helper.m_set.GetCount() == 2)
        return nullptr;
    // For the triangles 1, 2, 3 and 1, 4, 2 with the edge 1-2 the set is 1, 2, 3, 4, and without
    // the ends 3, 4 remain.
    if (excludeEnds) {
        helper.m_set.Remove(a, false);
        helper.m_set.Remove(b, false);
    }
    return helper.CopySetToArray(count);
}

// ---- graph edits ---------------------------------------------------------------------------

unsigned int CFaceList::GraphRemoveFaceReference(CGeomInfo* context, int face, bool mark) {
    // The corners are read from the face itself, so this must run while the face still has the
    // indexes under which the graph lists it. The face and its indexes are not changed. The return
    // value counts the points that lost their last face.
    if (!m_pointGraph || m_pointGraphUses == 0 || face < 0 || static_cast<unsigned int>(face) >= m_pool.GetEntryCount())
        return 0;
    CPointList* points = mark ? sourcePoints(context) : nullptr;
    unsigned int freed = 0;
    int n = 0;
    int const* idx = m_pool.GetEntry(static_cast<unsigned int>(face), n);
    for (int k = 0; k < n; ++k) {
        int const p = idx[k];
        int count = 0;
        int const* faces = GetFacesConnectedToPoint(p, count);
        int const* at = std::find(faces, faces + count, face);
        // Also skips a corner repeated within the face: its first occurrence has removed the
        // reference already, so the point is not counted as freed twice.
        if (at == faces + count)
            continue;
        m_pointGraph->RemoveElementInEntry(static_cast<unsigned int>(p), static_cast<unsigned int>(at - faces));
        // The count was read before the removal, so 1 means that the point has no face now.
        if (count == 1) {
            ++freed;
            if (points)
                if (static_cast<unsigned int>(p) < static_cast<unsigned int>(points->GetCount()))
                    points->GetPt(p).m_flags |= kPointNoFace;
        }
    }
    return freed;
}

// Removes the face from the list of one point only; its other corners still refer to it. False
// means that the face was not listed there.
bool CFaceList::GraphDisconnectFace(int point, int face) {
    int count = 0;
    int const* faces = GetFacesConnectedToPoint(point, count);
    int const* at = std::find(faces, faces + count, face);
    if (at == faces + count)
        return false;
    m_pointGraph->RemoveElementInEntry(static_cast<unsigned int>(point), static_cast<unsigned int>(at - faces));
    return true;
}

bool CFaceList::GraphConnectFace(int point, int face) {
    if (!m_pointGraph || m_pointGraphUses == 0 || point < 0 ||
        static_cast<unsigned int>(point) >= m_pointGraph->GetEntryCount())
        return false;
    int count = 0;
    int const* faces = GetFacesConnectedToPoint(point, count);
    // Refuses a duplicate, which keeps the rule that a point lists a face once. The face's own
    // indexes are not looked at: making them agree with the graph is left to the caller.
    if (std::find(faces, faces + count, face) != faces + count)
        return false;
    m_pointGraph->AddElementInEntry(static_cast<unsigned int>(point), face, 1, false);
    return true;
}

// Point b receives the union of both face lists and a is left with none; the indexes inside the
// faces are not rewritten. The points must differ, because a is emptied after b has been written.
// Returns the number of faces now at b.
unsigned int CFaceList::GraphMergePointConnectivity(int a, int b) {
    if (!m_pointGraph || m_pointGraphUses == 0 || a < 0 || b < 0 ||
        static_cast<unsigned int>(a) >= m_pointGraph->GetEntryCount() ||
        static_cast<unsigned int>(b) >= m_pointGraph->GetEntryCount())
        return 0;
    int countA = 0;
    int countB = 0;
    int const* facesA = GetFacesConnectedToPoint(a, countA);
    int const* facesB = GetFacesConnectedToPoint(b, countB);
    // The union in the slot order of a set sized for it (InitHashTable's size
    // for 2 * (countA + countB) + 2 keys, which never has to grow).
    unsigned int const size = std::max(NextPrime(static_cast<unsigned int>(4 * countA + 4 * countB + 6)), 5u);
    if (size <= CSlotReplay::kMaxSize) {
        CSlotReplay replay(size);
        for (int i = 0; i < countA; ++i) replay.Insert(facesA[i]);
        for (int i = 0; i < countB; ++i) replay.Insert(facesB[i]);
        int faces[CSlotReplay::kMaxSize / 2];
        // The union is complete in a local array before the pool is written. facesA and facesB
        // point into that pool and must not be read after SetEntry.
        replay.CopyKeys(faces);
        unsigned int const count = replay.GetCount();
        m_pointGraph->SetEntry(static_cast<unsigned int>(b), faces, count);
        m_pointGraph->InitElementsSize(static_cast<unsigned int>(a), 0, CFaceIndexPool::kSetCount);
        return count;
    }
    // A helper of its own owns the array until the entry has been written, and leaves the callers'
    // helpers alone.
    CFaceGraphHelper merged;
    merged.m_set.InitHashTable(static_cast<unsigned int>(2 * countA + 2 * countB + 2));
    addAll(merged.m_set, facesA, countA);
    addAll(merged.m_set, facesB, countB);
    int count = 0;
    unsigned int const* faces = merged.CopySetToArray(count);
    m_pointGraph->SetEntry(static_cast<unsigned int>(b), reinterpret_cast<int const*>(faces),
                           static_cast<unsigned int>(count));
    m_pointGraph->InitElementsSize(static_cast<unsigned int>(a), 0, CFaceIndexPool::kSetCount);
    return static_cast<unsigned int>(count);
}

// ---- mesh-level queries ----------------------------------------------------------------------

void CFaceList::SetBorderFacesStatus() {
    // Needs the edge graph, and only ever sets the flag: a border mark from an earlier state stays
    // unless the caller clears it first.
    if (!m_edgeGraph)
        return;
    CFaceIndexPool const& values = m_edgeGraph->GetValues();
    for (unsigned int e = 0; e < values.GetEntryCount(); ++e) {
        int count = 0;
        int const* faces = values.GetEntry(e, count);
        // A single entry means that one active face uses the edge. Edges shared by three or more
        // faces are therefore not borders.
        if (count == 1)
            if (unsigned int* properties = GetFaceProperties(static_cast<unsigned int>(faces[0])))
                *properties |= kFaceBorder;
    }
}

void CFaceList::GetEdgesOnBorder(CEdgeFaceMap& output, CIntHashSet const& faces) const {
    // Edge to its single face, or to -1 once a second face uses it.
    CHashMap<C3DEdge, C3DEdge const&, int> edges;
    edges.InitHashTable(3 * faces.GetCount());
    for (unsigned int pos = faces.GetFirstPos(); pos != kHashNoPosition;) {
        int face = 0;
        faces.GetNext(pos, face);
        int n = 0;
        int const* idx = GetFaceIndexes(static_cast<unsigned int>(face), n);
        for (int j = 0; j < n; ++j) {
            C3DEdge const edge = CornerEdge(idx, n, j);
            // The first use stores the face, and any later use stores -1, which also holds for a
            // third one because the edge is still found. For the triangles 1, 2, 3 and 1, 4, 2 the
            // edge 1-2 ends at -1 and the other four keep their face.
            edges.Insert(edge, edges.IsFound(edge) ? -1 : face);
        }
    }
    CAssociationCollector<C3DEdge, int, unsigned short> collector(static_cast<int>(edges.GetCount()));
    for (unsigned int pos = edges.GetFirstPos(); pos != kHashNoPosition;) {
        C3DEdge edge;
        int face = -1;
        edges.GetNext(pos, edge, face);
        // The border is that of the given set, not of the mesh: an edge whose other face lies
        // outside the set is reported too. No graph is needed for this.
        if (face != -1)
            collector.Add(edge, face);
    }
    output.Convert(collector);
}

bool CFaceList::AreFacesConnected(CGeomInfo const* context, CIntHashSet const& faces) {
    // An empty set has nothing to disconnect.
    if (faces.GetCount() == 0)
        return true;
    InitPointToFaceGraph(context);
    CStack<int> stack;
    CIntHashSet reached;
    unsigned int pos = faces.GetFirstPos();
    int first = 0;
    faces.GetNext(pos, first);
    // The start face is not entered in reached here. The walk finds it around its own corners,
    // enters it then and pushes it once more.
    stack.Push(first);
    while (!stack.IsEmpty()) {
        int f = 0;
        stack.Pop(f);
        int n = 0;
        int const* idx = GetFaceIndexes(static_cast<unsigned int>(f), n);
        for (int k = 0; k < n; ++k) {
            int count = 0;
            int const* around = GetFacesConnectedToPoint(idx[k], count);
            // Only faces of the set are followed, so two parts linked just through a face outside
            // it count as separate. Sharing one point is enough for a link. Since Insert is true
            // only for a new key, the walk ends.
            for (int g = 0; g < count; ++g)
                if (isMember(faces, around[g]) && reached.Insert(around[g]))
                    stack.Push(around[g]);
        }
    }
    // An inactive face is in no point's list and cannot be reached, so a set that holds one is
    // reported as not connected.
    return reached.GetCount() == faces.GetCount();
}

unsigned int CFaceList::GetFacesByOppositeEdges(CFaceGraphHelper& helper, int a, int b, _ConnectionInfoType flags,
                                                CEdgeFaceMap& output) const {
    CAssociationCollector<C3DEdge, int, unsigned short> collector;
    output.Convert(collector);  // empties the output
    int faceCount = 0;
    unsigned int const* found = GetFacesConnectedToPoints(helper, a, b, kConnectionIntersection, faceCount);
    if (!found)
        return 0;
    // The type is read as bits: 0x1 asks for the edges from a, 0x2 for those from b, and 0x4
    // leaves out the faces that contain both a and b.
    unsigned int const wanted = static_cast<unsigned int>(flags);
    CIntHashSet faceSet;
    CHashTable<C3DEdge> firstEdges;
    CHashTable<C3DEdge> secondEdges;
    for (int f = 0; f < faceCount; ++f) {
        int n = 0;
        int const* idx = GetFaceIndexes(found[f], n);
        // Only the first three corners are examined. Faces with fewer, or with a or b outside
        // those three, contribute nothing.
        if (n < 3)
            continue;
        int const* end = idx + 3;
        if (std::find(idx, end, a) == end || std::find(idx, end, b) == end)
            continue;
        // The corner that is neither a nor b. For the corners 7, 3, 5 with a = 3 and b = 5 it is
        // 7, so the edges are 3-7 and 5-7. The sets hold an edge once, even if two faces share the
        // same third corner.
        int const t = idx[0] != a && idx[0] != b ? idx[0] : (idx[1] != a && idx[1] != b ? idx[1] : idx[2]);
        if (wanted & 0x1)
            firstEdges.Insert(C3DEdge(a, t));
        if (wanted & 0x2)
            secondEdges.Insert(C3DEdge(b, t));
        faceSet.Insert(static_cast<int>(found[f]));
    }
    CIntHashSet around;
    // Looks up the faces that contain both ends of each edge and files them under that edge. It
    // uses a set of its own, so the helper is not disturbed.
    auto collect = [&](CHashTable<C3DEdge> const& edges) {
        for (unsigned int pos = edges.GetFirstPos(); pos != kHashNoPosition;) {
            C3DEdge edge;
            edges.GetNext(pos, edge);
            GetFacesConnectedToPoints(around, edge.first, edge.second, kConnectionIntersection, true);
            for (unsigned int q = around.GetFirstPos(); q != kHashNoPosition;) {
                int g = 0;
                around.GetNext(q, g);
                if ((wanted & 0x4) && isMember(faceSet, g))
                    continue;
                collector.Add(edge, g);
            }
        }
    };
    if (wanted & 0x1)
        collect(firstEdges);
    if (wanted & 0x2)
        collect(secondEdges);
    output.Convert(collector);
    return output.GetKeyCount();
}

unsigned int CFaceList::TagFaces(CGeomInfo* context, CFaceTagger& tagger, bool byEdges) {
    if (!context)
        return 0;
    // The tagger gets its context and lists before InitProcess, so that the override can already
    // use them.
    tagger.m_context = context;
    tagger.m_pointList = context->GetSrcPointList(false);
    tagger.m_faceList = context->GetSrcFaceList(false);
    if (!tagger.InitProcess(context))
        return 0;
    if (byEdges)
        InitEdgeToFaceGraph(context);
    else
        InitPointToFaceGraph(context);

    // Taken once after the graph is ready. It sizes the bit array and bounds the seeds, so faces
    // that a tagger appends during the walk do not start groups.
    unsigned int const n = static_cast<unsigned int>(m_faceCount);
    // A face is marked when it is queued, so that it is queued once: marking
    // it only when it is taken out queued it again for every neighbour, which
    // for a point shared by n faces (the fan of a triangulated n-gon) meant
    // n^2 queue entries. The first entry decides the order, so it is the same.
    CBitArray marked;
    marked.SetSize(n, false);
    // By points: a point whose faces have all been queued offers no candidate
    // any more, so it is not scanned again.
    unsigned int const pointCount = !byEdges && m_pointGraph ? m_pointGraph->GetEntryCount() : 0;
    CBitArray pointDone;
    pointDone.SetSize(pointCount, false);
    CXArray<int, int> group;
    group.SetSize(1024);
    CXArray<int, int> candidates;
    candidates.SetSize(10);
    unsigned int groups = 0;
    for (unsigned int seed = 0; seed < n; ++seed) {
        if (marked.IsBitSet(seed))
            continue;
        marked.SetBit(seed);
        // An inactive face starts no group and takes no group number, so the numbers passed to
        // BeginNewGroup run on without gaps.
        if (!IsFaceActive(seed))
            continue;
        CQueue<int> queue;
        queue.Enqueue(static_cast<int>(seed));
        tagger.BeginNewGroup(groups, seed);
        int k = 0;
        while (!queue.IsEmpty()) {
            unsigned int const e = static_cast<unsigned int>(queue.GetFront());
            queue.Dequeue();
            // Checked again because a tagger may have deactivated the face since it was queued; it
            // is then left out of the group.
            if (!IsFaceActive(e))
                continue;
            int corners = 0;
            int const* idx = GetFaceIndexes(e, corners);
            for (int j = 0; j < corners; ++j) {
                int const v = idx[j];
                bool const trackPoint = static_cast<unsigned int>(v) < pointCount;
                if (trackPoint && pointDone.IsBitSet(static_cast<unsigned int>(v)))
                    continue;
                C3DEdge edge = CornerEdge(idx, corners, j);
                int count = 0;
                int const* around = byEdges ? GetFacesConnectedToEdge(edge, count) : GetFacesConnectedToPoint(v, count);
                if (count > candidates.GetSize())
                    candidates.SetSize(count);
                int kept = 0;
                // Faces that are queued or already belong to a group are not offered, so a tagger
                // sees only faces that are still free.
                for (int c = 0; c < count; ++c)
                    if (static_cast<unsigned int>(around[c]) != e && !marked.IsBitSet(static_cast<unsigned int>(around[c])))
                        candidates[kept++] = around[c];
                // Marks are never taken back, so a point without free faces stays that way and can
                // be skipped from now on.
                if (kept == 0) {
                    if (trackPoint)
                        pointDone.SetBit(static_cast<unsigned int>(v));
                    continue;
                }
                // The pointer is taken after the array may have grown. The tagger can write -1
                // over single candidates to refuse them and still return true for the rest.
                int* list = candidates.GetData();
                bool const belongs = byEdges ? tagger.BelongToGroup(e, edge, list, static_cast<unsigned int>(kept))
                                             : tagger.BelongToGroup(e, static_cast<unsigned int>(v), list,
                                                                    static_cast<unsigned int>(kept));
                // A refusal leaves the candidates unmarked: another face may offer them again, or
                // they become seeds of later groups.
                if (!belongs)
                    continue;
                bool allQueued = true;
                for (int c = 0; c < kept; ++c) {
                    if (list[c] == -1) {
                        allQueued = false;
                        continue;
                    }
                    marked.SetBit(static_cast<unsigned int>(list[c]));
                    queue.Enqueue(list[c]);
                }
                // If face 0 offers the faces 1 and 2 around a point and both are taken, the point
                // is finished, and 1 and 2 skip it when their turn comes. A single -1 keeps it
                // open, as that face may still be accepted from elsewhere.
                if (trackPoint && allQueued)
                    pointDone.SetBit(static_cast<unsigned int>(v));
                // The pool may have moved under a tagger that edits faces.
                idx = GetFaceIndexes(e, corners);
            }
            // Faces are recorded when they leave the queue, so the group is in breadth-first order
            // from its seed.
            group.SetAtGrow(k, static_cast<int>(e));
            ++k;
        }
        tagger.ProcessGroup(group.GetData(), static_cast<unsigned int>(k));
        ++groups;
    }
    tagger.EndProcess(groups);
    // Releases the use taken at the start, in the same mode; a graph that the caller holds as well
    // survives.
    if (byEdges)
        DeleteEdgeToFaceGraph();
    else
        DeletePointToFaceGraph();
    return groups;
}

}  // namespace kelvane
