// Face lists: CFaceList is the base of every list of faces of the mesh model
// (the geometry's own faces and the faces of the per-corner channels). A face
// is an ordered list of point indexes of any length; the indexes of all faces
// live in one packed index pool, and every face owns one record in each of
// the list's per-face data chunks, of which the main chunk 'FCPR' starts with
// the face's flag word. The list also builds, on request, the point-to-face
// and edge-to-face graphs that the mesh algorithms ask their neighbourhood
// questions through, and walks groups of connected faces (TagFaces).
//
// Archive form (little-endian):
//   u32 face count
//   u32 list flags AND 0x100000
//   the index pool, compacted (CSimpleCollection form): per face u16 index
//     count, u16 capacity (equal to the count), then the i32 point indexes
//   the data chunk set (CDataChunk form); the face grid cache chunk 'FGCH'
//     is never written: its records point into memory.
#pragma once

#include <cstdint>
#include <cstring>

#include "3DModule/3DEdge.h"
#include "3DModule/DataChunk.h"
#include "3DModule/SimpleCollection.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CBitArray;
class CFace;
class CFaceList;
class CGeomInfo;
struct CKeptRanks;
class CPointList;

// A weld's map to its seeds' ranks among the seeds, for faces renumbered
// straight to them (CFaceList::UpdateIndexToSeedRanks): entry p of `ranks`
// is the rank of point p's seed, with kNotSeed set when p is no seed itself;
// `size` points, `count` seeds; bit p of `seeds` is set for each seed p.
struct CSeedRanks {
    static constexpr unsigned int kNotSeed = 0x80000000u;
    unsigned int const* ranks = nullptr;
    unsigned int size = 0;
    unsigned int count = 0;
    CBitArray seeds;
};

// Face-list flags.
enum _FACELIST_PROPERTIES : unsigned int {
    kFaceListFacesChanged = 0x400000,  // faces added, removed, resized, reordered or replaced
    kFaceList3DReserved = 0x200000,    // owned by the 3D face list
    kFaceListKept = 0x100000,          // the one bit the archive keeps; for the callers
};

// Face flags: the first word of a face's 'FCPR' record.
enum _FACE_PROPERTIES : unsigned int {
    kFaceDegenerate = 0x1,          // fewer than 3 usable indexes
    kFaceLostGeometry = 0x2,        // with 0x1: a channel face whose geometry face went
    kFaceInactive = 0x3,            // either of the two above: skipped everywhere
    kFaceBorder = 0x1000,           // a face with an edge that no other face uses
};

// Sizing modes of CFaceList::SetSize.
enum SetSizeMode : int {
    kSetSizeDefault = 0,  // spare room kept
    kSetSizeTight = 1,    // no spare room
    kSetSizeKeep = 2,     // a shrink keeps the pool entries and the chunk memory
};

// How two face sets (or point sets) combine.
enum _ConnectionInfoType : int {
    kConnectionUnion = 1,
    kConnectionIntersection = 2,  // for points around a point: the edge neighbours
    kConnectionAMinusB = 3,       // for points around a point: all other corners
    kConnectionBMinusA = 4,
    kConnectionSymmetric = 5,
};

constexpr uint32_t kChunkFaceProperties = 0x46435052;  // 'FCPR'
constexpr uint32_t kChunkFaceOriginalIndex = 0x46414F49;  // 'FAOI'
constexpr uint32_t kChunkBackMaterial = 0x424B4D54;  // 'BKMT'
constexpr uint32_t kChunkFaceGridCache = 0x46474348;  // 'FGCH'

using CFaceIndexPool = CSimpleCollection<int, unsigned short>;
using CEdgeFaceMap = CAssociationMap<C3DEdge, int, unsigned short>;
using CIntHashSet = CHashTable<int, CHashMethods<int> >;

// 4-byte face flag records ('FACE').
class KELVANE_API CFacePropertyMethods : public CPlainRecordMethods<4, 0> {
    KELVANE_DECLARE_RUNTIME_CREATE(CFacePropertyMethods)
public:
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
};

// A detached copy of one face: its indexes and its record in every chunk of
// the list it was made for.
class KELVANE_API CSingleFace {
public:
    KELVANE_DECLARE_XALLOC

    explicit CSingleFace(CFaceList const& list);
    CSingleFace(CSingleFace const&) = delete;
    CSingleFace& operator=(CSingleFace const&) = delete;

    // Re-initialises the face for the chunk layout of another list.
    void SetList(CFaceList const& list);

    CFaceIndexPool m_pool;
    CDataChunk m_chunks;
};

// Scratch of the neighbourhood queries that hand back arrays: a set and an
// output buffer that grows only when a larger result comes.
class KELVANE_API CFaceGraphHelper {
public:
    KELVANE_DECLARE_XALLOC

    CFaceGraphHelper();
    virtual ~CFaceGraphHelper();
    CFaceGraphHelper(CFaceGraphHelper const&) = delete;
    CFaceGraphHelper& operator=(CFaceGraphHelper const&) = delete;

    // A buffer of at least n entries (reallocated to exactly n when smaller).
    unsigned int* GetArray(unsigned int n);
    // The set's keys in slot order, in the buffer; null when the set is empty.
    unsigned int* CopySetToArray(int& count);

    CIntHashSet m_set;
    unsigned int* m_buffer = nullptr;
    unsigned int m_capacity = 0;
};

// Callbacks of TagFaces, which hands every group of connected faces over.
class KELVANE_API CFaceTagger {
public:
    KELVANE_DECLARE_XALLOC

    virtual ~CFaceTagger() = default;
    virtual bool InitProcess(CGeomInfo* context);
    virtual void EndProcess(unsigned int groupCount);
    virtual void BeginNewGroup(unsigned int group, unsigned int seedFace);
    // The candidates are the faces around that are not queued yet, each
    // offered until it is; writable: -1 keeps a face out of the group
    // (another face may still bring it in).
    virtual bool BelongToGroup(unsigned int face, C3DEdge& sharedEdge, int* candidates, unsigned int count);
    virtual bool BelongToGroup(unsigned int face, unsigned int sharedPoint, int* candidates, unsigned int count);
    virtual void ProcessGroup(int const* faces, unsigned int count) = 0;

    CGeomInfo* m_context = nullptr;
    CPointList* m_pointList = nullptr;
    CFaceList* m_faceList = nullptr;
};

class KELVANE_API CFaceList : public CXObject, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CFaceList)
public:
    using CXObject::IsKindOf;

    explicit CFaceList(CFaceList* model = nullptr);
    ~CFaceList() override;
    CFaceList(CFaceList const&) = delete;

    void Serialize(CXArchive& archive) override;
    // A new, all-zero face view of the list's kind.
    virtual CFace* CreateFace() const = 0;
    virtual unsigned int GetChecksum(unsigned int flags) const;
    virtual void Inherit(CFaceList const& other);
    virtual CFaceList& operator=(CFaceList const& other);
    virtual bool UpdateList(CGeomInfo const* context);
    virtual void RemoveAll();

    // ---- storage ------------------------------------------------------------------
    int GetSize() const { return m_faceCount; }
    CFaceIndexPool& GetIndexPool() { return m_pool; }
    CFaceIndexPool const& GetIndexPool() const { return m_pool; }
    CDataChunk& GetDataChunks() { return m_chunks; }
    CDataChunk const& GetDataChunks() const { return m_chunks; }
    // The face's indexes and their count; null and 0 out of range or empty.
    // Inline: neighbourhood loops call it for every face around a point.
    int* GetFaceIndexes(unsigned int face, int& count) const {
        count = 0;
        if (face >= static_cast<unsigned int>(m_faceCount))
            return nullptr;
        return m_pool.GetEntry(face, count);
    }
    // The face's 'FCPR' record (its flags first); null out of range.
    // Inline, as GetFaceIndexes: the collapse loop reads the flags of the
    // faces around both ends of every pair it takes.
    unsigned int* GetFaceProperties(unsigned int face) const {
        CElementArray const* main = m_chunks.GetMainChunk();
        if (!main || face >= static_cast<unsigned int>(m_faceCount) || face >= static_cast<unsigned int>(main->GetCount()))
            return nullptr;
        return reinterpret_cast<unsigned int*>(main->GetElement(static_cast<int>(face)));
    }
    unsigned int GetFaceFlags(unsigned int face) const {
        unsigned int const* properties = GetFaceProperties(face);
        return properties ? *properties : 0;
    }
    bool IsFaceActive(unsigned int face) const { return (GetFaceFlags(face) & kFaceInactive) == 0; }

    // Reads of the face flags for loops over many faces: what GetFaceFlags
    // gives, without its range checks and chunk lookup per face. Valid while
    // the list is not resized.
    class FlagReader {
    public:
        FlagReader() = default;  // no face has a record
        explicit FlagReader(CFaceList const& list);
        // Whether the face has an 'FCPR' record.
        bool Has(unsigned int face) const { return face < m_count; }
        unsigned int operator[](unsigned int face) const {
            if (face >= m_count)
                return 0;
            unsigned int flags;
            std::memcpy(&flags, m_data + face * m_stride, sizeof flags);
            return flags;
        }

    private:
        unsigned char const* m_data = nullptr;
        uint64_t m_stride = 0;
        unsigned int m_count = 0;  // faces with a record
    };

    // Calls f(face, indexes, count) for every face in index order (with
    // activeOnly, for those without 0x1 and 0x2 only), as GetFaceIndexes
    // would give them; a face without a pool entry comes with count 0. f may
    // change the indexes of its face and lower their count, nothing else.
    template <class F>
    void ForEachFace(bool activeOnly, F f) const {
        FlagReader const flags(*this);
        unsigned int const faces = static_cast<unsigned int>(m_faceCount);
        unsigned int const pooled = faces < m_pool.GetEntryCount() ? faces : m_pool.GetEntryCount();
        m_pool.ForEachEntry(0, pooled, [&](unsigned int face, int* indexes, unsigned int count) {
            if (!activeOnly || !(flags[face] & kFaceInactive))
                f(face, indexes, count);
        });
        for (unsigned int face = pooled; face < faces; ++face)
            if (!activeOnly || !(flags[face] & kFaceInactive))
                f(face, static_cast<int*>(nullptr), 0u);
    }
    // Whether every index of every face (with activeOnly, of the faces
    // without 0x1 and 0x2 only) names one of the first valueCount values.
    bool IndexesBelow(int valueCount, bool activeOnly) const {
        unsigned int const limit = valueCount < 0 ? 0u : static_cast<unsigned int>(valueCount);
        bool inside = true;
        // No early exit: a branch-free pass over tight entries is faster.
        ForEachFace(activeOnly, [&](unsigned int, int const* indexes, unsigned int count) {
            bool below = true;
            for (unsigned int k = 0; k < count; ++k) below &= static_cast<unsigned int>(indexes[k]) < limit;
            inside &= below;
        });
        return inside;
    }
    // IndexesBelow for a list its Serialize has just loaded, before any
    // change: answered from the highest index the load saw (over every pool
    // entry) where that is below valueCount, walked otherwise.
    bool IndexesBelowAsLoaded(int valueCount, bool activeOnly) const {
        return (valueCount > 0 && m_highestLoadedIndex < static_cast<unsigned int>(valueCount)) ||
               IndexesBelow(valueCount, activeOnly);
    }
    // Replaces the indexes of a face (more than 65,535 are refused).
    void SetFaceIndexes(unsigned int face, int const* indexes, unsigned int count);
    // Points a view at the face; false, view untouched, out of range.
    bool GetFace(unsigned int face, CFace& view);

    void FreeExtra();
    void PreAllocate(int faces, int indexes, bool constructed);

    // ---- data chunks ----------------------------------------------------------------
    unsigned int AddDataChunk(unsigned int id, CElementMethods* methods);
    bool RemoveDataChunk(unsigned int id);
    void AppendDataChunks(CFaceList const* other, bool emptyOnly);
    unsigned int GetDataChunkNbr() const { return m_chunks.GetChunksNbr(); }

    // ---- sizing -----------------------------------------------------------------------
    void SetSize(int count, int capacity, SetSizeMode mode, int grow);
    void SetSize(int count, SetSizeMode mode = kSetSizeDefault, int capacity = 0) {
        SetSize(count, capacity, mode, -1);
    }
    void SetSize(int count, unsigned int const* capacities, int capacity, int grow);
    // For a list whose every item is about to be written: when its count
    // faces have packed entries (IsPacked), starts the list afresh as SetSize
    // (count, <their sizes>, 0, grow) would, keeping the entries and their
    // old items; false, with nothing changed, otherwise. For lists that keep
    // no state beyond this class's, such as channel face lists.
    bool ResetKeepingIndexes(int count, int grow);
    int SetSize(CFaceList const& other, int grow);
    int ExpandSize(CFaceList const& other);
    void SetSizeAndFlags(int count, unsigned int bits);
    void SetSizeAndFlags(CFaceList const& other, unsigned int bits);
    void ExpandSizeAndFlags(CFaceList const& other, unsigned int bits);
    void SetFacesSize(unsigned int n);

    // ---- flags ------------------------------------------------------------------------
    void SetFlag(_FACELIST_PROPERTIES bits, bool on);
    bool IsFlagSet(_FACELIST_PROPERTIES bits) const { return (m_flags & bits) == bits; }
    unsigned int GetFlags() const { return m_flags; }
    unsigned int GetChangedStamp() const { return m_changeStamp; }
    // Sets 0x400000 and moves the change stamp on.
    void MarkChanged();
    void SetFacesFlags(unsigned int first, unsigned int last, unsigned int bits, bool on);
    void SetFacesFlags(unsigned int bits, bool on);
    bool InheritFlags(CFaceList& source, _FACE_PROPERTIES testBits, _FACE_PROPERTIES newBits, bool keep);
    // Faces for which "has all the bits" equals state.
    int GetNumberOfFaces(_FACE_PROPERTIES bits, bool state) const;
    // Faces for which "has a bit of the mask" equals state.
    int GetNumberOfFaces(unsigned int mask, bool state) const;
    bool IsTriangular(_FACE_PROPERTIES bits, bool state) const;

    // ---- copies -----------------------------------------------------------------------
    void CopyTo(int face, CSingleFace& single) const;
    void CopyFrom(int face, CSingleFace const& single);

    // ---- orientation, cleaning, renumbering ----------------------------------------------
    void FlipNormals(_FACE_PROPERTIES bits, bool state);
    void CleanPointsIndex(CGeomInfo const* context);
    // The same, keeping the given channel face lists in step (face i of each
    // parallels face i here).
    void CleanPointsIndex(CFaceList* const* channelLists, unsigned int channelCount);
    bool Clean(CGeomInfo const* context, bool cleanIndexes, CXArray<unsigned int, unsigned int>* faceMap);
    bool Clean(CGeomInfo const* context);
    bool UpdateIndex(unsigned int const* map, unsigned int size, bool skipInactive);
    bool UpdateIndex(CXArray<unsigned int, unsigned int> const* map, bool skipInactive);
    // A weld's renumbering of the active faces straight to the numbering its
    // clean gives when it keeps every seed. Returns what UpdateIndex through
    // the seeds themselves would: whether an active face uses a point that is
    // no seed.
    bool UpdateIndexToSeedRanks(CSeedRanks const& ranked);
    // Back from the seeds' ranks to the seeds, as UpdateIndex through the
    // seeds would have left the faces.
    void UpdateIndexFromSeedRanks(CSeedRanks const& ranked);
    // Clean (context) of faces that hold their seeds' ranks: the faces, the
    // points and the channels end as Clean (context) leaves them after the
    // renumbering to the seeds. The faces are taken back to the seeds first
    // when the clean does not keep every seed.
    bool CleanRankedBySeeds(CGeomInfo const* context, CSeedRanks const& ranked);
    // From this many points Clean (context) renumbers the faces through the
    // clean's map in its narrow form (CKeptRanks): past the last-level cache
    // its half as many lines cost less than the form's writing. Tests lower
    // it to try the way on small lists.
    static int& KeptRanksFrom();
    // False, unchanged, unless the table is a permutation of 0..n-1 with n
    // the face count.
    bool ReorderFaces(unsigned int const* order, unsigned int n, bool inverse);
    void SaveFacesIndex();

    // ---- connectivity graphs ----------------------------------------------------------
    unsigned int InitPointToFaceGraph(CGeomInfo const* context);
    unsigned int DeletePointToFaceGraph();
    void UpdatePointToFaceGraph(CGeomInfo const* context);
    void CreatePointToFaceGraph(CGeomInfo const* context);
    bool HasPointToFaceGraph() const { return m_pointGraphUses > 0; }
    unsigned int GetPointGraphUses() const { return m_pointGraphUses; }
    CFaceIndexPool const* GetPointGraph() const { return m_pointGraph; }
    // Drops a use of the point graph; when it was the last, the graph leaves
    // the list and goes to the caller (for AdoptPointToFaceGraph on an exact
    // copy of the list), else null.
    CFaceIndexPool* DetachPointToFaceGraph();
    // InitPointToFaceGraph taking the given graph, built (or detached) on an
    // exact copy of this list over as many points, instead of building one;
    // it is deleted instead when this list has a graph in use or when its
    // point count is not the context's. The graph may be null.
    unsigned int AdoptPointToFaceGraph(CFaceIndexPool* graph, CGeomInfo const* context);

    unsigned int InitEdgeToFaceGraph(CGeomInfo const* context);
    unsigned int DeleteEdgeToFaceGraph();
    bool UpdateEdgeToFaceGraph(CGeomInfo const* context);
    void CreateEdgeToFaceGraph(CGeomInfo const* context);
    CEdgeFaceMap* GetEdgeGraph() const { return m_edgeGraph; }
    unsigned int GetEdgeGraphUses() const { return m_edgeGraphUses; }

    // The faces around the point and their count; null and 0 without a graph
    // in use or out of range. Inline: the reducer's walks call it several
    // times per collapse.
    int* GetFacesConnectedToPoint(int point, int& count) const {
        count = 0;
        if (!m_pointGraph || m_pointGraphUses == 0 || point < 0)
            return nullptr;
        return m_pointGraph->GetEntry(static_cast<unsigned int>(point), count);
    }
    int* GetFacesConnectedToEdge(C3DEdge const& edge, int& count) const;
    bool DoesEdgeExists(C3DEdge const& edge, int face) const;
    bool IsIsolatedFace(int face) const;

    unsigned int GetConnectionSet(CIntHashSet& output, int const* a, int const* b, int countA, int countB,
                                  _ConnectionInfoType type) const;
    unsigned int GetFacesConnectedToPoints(CIntHashSet& output, int a, int b, _ConnectionInfoType type,
                                           bool clear) const;
    unsigned int* GetFacesConnectedToPoints(CFaceGraphHelper& helper, int a, int b, _ConnectionInfoType type,
                                            int& count) const;
    unsigned int GetFacesNeighbourg(CIntHashSet& output, int face, _ConnectionInfoType type, bool clear) const;
    unsigned int* GetFacesNeighbourg(CFaceGraphHelper& helper, int face, _ConnectionInfoType type,
                                     int& count) const;
    unsigned int* GetPointsNeighbourg(CFaceGraphHelper& helper, int point, int& count,
                                      _ConnectionInfoType type) const;
    bool IsPointNeighbourg(CFaceGraphHelper& helper, int a, int b) const;
    unsigned int GetPointsConnectedToPoints(CIntHashSet& output, int a, int b, _ConnectionInfoType type) const;
    unsigned int* GetPointsConnectedToPoints(CFaceGraphHelper& helper, int a, int b, _ConnectionInfoType type,
                                             int& count) const;
    unsigned int* GetPointsConnectedToEdge(CFaceGraphHelper& helper, int a, int b, int& count,
                                           bool excludeEnds) const;

    unsigned int GraphRemoveFaceReference(CGeomInfo* context, int face, bool mark);
    bool GraphDisconnectFace(int point, int face);
    bool GraphConnectFace(int point, int face);
    unsigned int GraphMergePointConnectivity(int a, int b);

    void SetBorderFacesStatus();
    void GetEdgesOnBorder(CEdgeFaceMap& output, CIntHashSet const& faces) const;
    bool AreFacesConnected(CGeomInfo const* context, CIntHashSet const& faces);
    unsigned int GetFacesByOppositeEdges(CFaceGraphHelper& helper, int a, int b, _ConnectionInfoType flags,
                                         CEdgeFaceMap& output) const;
    unsigned int TagFaces(CGeomInfo* context, CFaceTagger& tagger, bool byEdges);

    // ---- checksum ---------------------------------------------------------------------
    static constexpr unsigned int kChecksumIndexes = 0x4;
    static constexpr unsigned int kChecksumRecords = 0x8;

protected:
    // Smallest 'FCPR' record a loaded list must have.
    virtual unsigned int GetMinPropertySize() const { return 4; }
    // A new methods object of this kind's 'FCPR' records.
    virtual CElementMethods* CreatePropertyMethods() const;
    // The face lists of the context's source channels, in container order;
    // generated channels (which are rebuilt, not edited) only when asked.
    static void CollectChannelFaceLists(CGeomInfo const* context, CXArray<CFaceList*, CFaceList*>& lists,
                                        bool withGenerated);
    // CleanPointsIndex over the given channel face lists; returns the number
    // of faces without 0x1 afterwards (GetNumberOfFaces (0x1, false)). With
    // unused (one bit per point), the bits of the points that the faces left
    // active use are cleared on the way.
    int CleanPointsIndexAndCount(CFaceList* const* channelLists, unsigned int channelCount,
                                 CBitArray* unused = nullptr);
    // Clean (context, true, face map), also clearing in unused the bits of
    // the points that the remaining active faces use.
    bool CleanFaces(CGeomInfo const* context, bool cleanIndexes, CXArray<unsigned int, unsigned int>* faceMap,
                    CBitArray* unused);
    // CleanFaces in two steps. The first marks and counts the faces, and
    // when some go (the answer is then true) fills the map and `kept` (the
    // old indexes of the faces that stay, in order) and takes every block
    // the second will ask for; it removes nothing. The second, KeepFaces,
    // keeps those faces and asks for no block.
    bool PrepareFaceRemoval(CGeomInfo const* context, bool cleanIndexes, CXArray<unsigned int, unsigned int>* faceMap,
                            CBitArray* unused, CXArray<unsigned int, unsigned int>& kept);
    void KeepFaces(CXArray<unsigned int, unsigned int> const& kept);
    // Takes ahead the blocks of the face removals that the context's channels
    // of faceCount faces make in a full clean: room for their kept faces in
    // `kept`, and their pools laid out for the moves.
    static void PrepareChannelFaceRemovals(CGeomInfo const* context, int faceCount,
                                           CXArray<unsigned int, unsigned int>& kept);
    // UpdateIndexFromSeedRanks through the caller's block of ranked.count entries.
    void UpdateIndexFromSeedRanks(CSeedRanks const& ranked, unsigned int* seedOf);
    // UpdateIndex through the narrow form of a clean's map.
    bool UpdateIndex(CKeptRanks const& ranks, bool skipInactive);
    // Clean (context), of faces on their seeds' ranks when ranked is given.
    bool CleanWithRanks(CGeomInfo const* context, CSeedRanks const* ranked);
    // Moves face `from` (records, then indexes) to position `to`.
    void MoveFace(unsigned int from, unsigned int to);
    // Drops pool entries kept past the face count by a mode-2 shrink, so that
    // appended faces follow the last face.
    void TrimPoolToFaces();
    void FreeGraphs();
    void FreeScratch();
    // RemoveAll's reset of the list's state, with or without the index pool.
    void ResetFaces(bool freePool);
    CIntHashSet& Scratch() const;
    unsigned int GraphPointCount(CGeomInfo const* context) const;
    // The edge of the corner pair (j, j + 1 mod n).
    static C3DEdge CornerEdge(int const* indexes, int n, int j);

    int m_faceCount = 0;
    CFaceIndexPool m_pool;
    CDataChunk m_chunks;
    CFaceIndexPool* m_pointGraph = nullptr;
    unsigned int m_pointGraphUses = 0;
    CEdgeFaceMap* m_edgeGraph = nullptr;
    unsigned int m_edgeGraphUses = 0;
    mutable CIntHashSet* m_scratch = nullptr;
    unsigned int m_changeStamp = 0;
    unsigned int m_flags = 0;
    // The highest index of the pool as the last load read it (as unsigned:
    // a negative one is above them all); the highest possible once changed.
    unsigned int m_highestLoadedIndex = 0xFFFFFFFFu;

    friend class CFaceReorder;
};

// ReorderFaces in two steps, for lists that must stay face for face (a mesh
// and the face lists of its channels): Prepare takes, list by list, every
// block the moves will ask for and moves nothing; Apply then moves the faces
// of every prepared list and asks for none. Memory refused while preparing
// leaves every list as it was.
class KELVANE_API CFaceReorder {
public:
    // The table as ReorderFaces takes it, held (not copied) until Apply.
    CFaceReorder(unsigned int const* order, unsigned int n, bool inverse);
    ~CFaceReorder();
    CFaceReorder(CFaceReorder const&) = delete;
    CFaceReorder& operator=(CFaceReorder const&) = delete;

    // False, with the list left out, when ReorderFaces would refuse the
    // table or the list's size.
    bool Prepare(CFaceList& list);
    // Reorders every prepared list, once.
    void Apply();

private:
    struct PreparedList {
        CFaceList* list;
        CSingleFace* saved;  // owned: the face a cycle of moves starts from
    };

    // The gather table afresh: entry i, the old index of the face that ends
    // at position i (each walk of the moves uses it up).
    unsigned int* Gather();

    unsigned int const* m_order;
    unsigned int m_count;
    bool m_inverse;
    bool m_permutation = false;
    CXArray<unsigned int, unsigned int> m_gather;
    CXArray<PreparedList, PreparedList> m_lists;
};

}  // namespace kelvane
