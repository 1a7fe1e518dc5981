// C3DExtObject, the reduction object: a polygon mesh that also holds what the
// edge-collapse reducer works on (initial and working geometry, pair heap,
// symmetry maps, contraction record), its OPTIMIZE_MODE word, tolerances and
// the ready bits that tell which preparation steps are still valid.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "3DModule/3DGeomObject.h"
#include "3DModule/FaceList.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "Trelmor/Trelmor/CustomHeap.h"
#include "Trelmor/Trelmor/SymMatrix.h"

namespace kelvane {

class C3DExtPoint;
class CGeomInfo;
class C3DPointSymetryMap;
class C3DSceneNode;
class CExtPointList;
class CSceneOptimizer;
class CTrackContractions;
class CMultiresolutionObject1;

// The reduction mode word. Values of one group exclude each other and are set
// through SetOptimizeMode as a group.
enum OPTIMIZE_MODE : uint64_t {
    kOptimizeKeepSelected = 0x1,        // points with point flag 0x1 are not reduced
    kOptimizeOnlySelected = 0x2,        // only points with point flag 0x1 are reduced
    kOptimizeSelectionGroup = 0x3,
    kOptimizeBorderSoft = 0x10,         // border points kept in place against interior ones
    kOptimizeBorderPlanes = 0x20,       // as 0x10 plus constraint planes along border edges
    kOptimizeBorderKeep = 0x40,         // border points never removed
    kOptimizeBorderGroup = 0x70,
    kOptimizeMaterial = 0x80,           // material frontier points kept in place
    kOptimizeMaterialPlanes = 0x100,    // with 0x80: constraint planes along the frontier
    kOptimizeMaterialKeep = 0x200,      // with 0x80: frontier points never removed
    kOptimizeMaterialGroup = 0x300,
    kOptimizeUVW = 0x400,               // texture-coordinate seams kept
    kOptimizeUVWPlanes = 0x800,         // with 0x400: constraint planes along seams
    kOptimizeUVWKeep = 0x1000,          // with 0x400: seam points never removed
    kOptimizeUVWGroup = 0x1800,
    kOptimizeVC = 0x2000,               // vertex-colour seams kept
    kOptimizeVCPlanes = 0x4000,
    kOptimizeVCKeep = 0x8000,
    kOptimizeVCGroup = 0xC000,
    kOptimizeNormals = 0x10000,         // normal breaks kept
    kOptimizeNormalPlanes = 0x20000,
    kOptimizeNormalKeep = 0x40000,
    kOptimizeNormalGroup = 0x60000,
    kOptimizeSymmetryZ = 0x80000,       // mirror across the middle plane perpendicular to z
    kOptimizeSymmetryY = 0x100000,
    kOptimizeSymmetryX = 0x200000,
    kOptimizeSymmetryGroup = 0x380000,
    kOptimizeShapeCheck = 0x400000,
    kOptimizeFlipCheck = 0x800000,
    kOptimizeStrict = 0x1000000,        // stop when only degraded or forbidden pairs remain
    kOptimizeFixedEnds = 0x2000000,     // the planned position is one end of the pair
    kOptimizeCornerSoft = 0x4000000,
    kOptimizeCornerPlanes = 0x8000000,
    kOptimizeCornerKeep = 0x10000000,
    kOptimizeCornerGroup = 0x1C000000,
    kOptimizeTriangulateAll = 0x400000000,
    // Border constrained, shape check, flip check.
    kOptimizeDefaultSceneMode = 0xC00020,
};

// The pair index: the live pairs of each point, as (other end, record)
// entries in 64-byte blocks, the point's own block first and overflow blocks
// chained after it. The pairs around a point are then one or two cache lines
// to read instead of one hash probe each. Within a chain every block before
// the last holding entries is full.
class KELVANE_API CPairIndex {
public:
    CPairIndex() = default;
    CPairIndex(CPairIndex const&) = delete;
    CPairIndex& operator=(CPairIndex const&) = delete;
    ~CPairIndex() { Free(); }

    // Empty lists for points 0..pointCount-1 over the pair array given. A
    // block from xmalloc given as reuse is resized into the lists' memory
    // (its contents are not kept) instead of taking fresh memory.
    void Init(int pointCount, CContractionCost* records, void* reuse = nullptr);
    void Free();
    // Empties every list, keeping the blocks.
    void Clear();
    // The live record of the pair of the two points, or null.
    CContractionCost* Find(int point, int other) const {
        int block = point;
        int const at = Locate(other, block);
        return at < 0 ? nullptr : m_records + m_blocks[static_cast<size_t>(block)].record[at];
    }
    // The pair must not be in the index yet.
    void Insert(CContractionCost* pair);
    // False when the pair was not in the index.
    bool Remove(int point, int other);
    bool Remove(CContractionCost const* pair) { return Remove(pair->m_first, pair->m_second); }
    // A point's pairs leaving together: Claim marks the pair's entry in the
    // point's own list (null when the pair is not there or already claimed),
    // DropClaimed then takes the marked entries out in one pass; the other
    // ends' lists are left to RemoveEntry.
    CContractionCost* Claim(int point, int other) {
        int block = point;
        int const at = Locate(other, block);
        if (at < 0)
            return nullptr;
        Block& b = m_blocks[static_cast<size_t>(block)];
        b.other[at] = kClaimed;
        return m_records + b.record[at];
    }
    void DropClaimed(int point);
    // The entries of a point's list as f(other, place), a place ClaimAt
    // takes until the list next changes: a point of thousands of pairs is
    // read once, where a Claim per pair would search its whole chain.
    template <class F>
    void ForEachEntry(int point, F f) const {
        int block = point;
        do {
            Block const& b = m_blocks[static_cast<size_t>(block)];
            for (int i = 0; i < b.count; ++i)
                f(b.other[i], int64_t(block) * kBlockEntries + i);
            block = b.next;
        } while (block != 0);
    }
    // Claim of the entry at a place from ForEachEntry; null when claimed already.
    CContractionCost* ClaimAt(int64_t place) {
        Block& b = m_blocks[static_cast<size_t>(place / kBlockEntries)];
        int const at = static_cast<int>(place % kBlockEntries);
        if (b.other[at] == kClaimed)
            return nullptr;
        b.other[at] = kClaimed;
        return m_records + b.record[at];
    }
    // Takes the pair out of the point's list only; false when it was not there.
    bool RemoveEntry(int point, int other) { return Take(point, other); }
    // Whether the point's list holds no pair (the chain is packed: its own block tells).
    bool IsEmpty(int point) const { return m_blocks[static_cast<size_t>(point)].count == 0; }
    // Starts loading the first block of the point's list.
    void Prefetch(int point) const { __builtin_prefetch(&m_blocks[static_cast<size_t>(point)]); }
    // Starts loading the records of the pairs in the point's first block and
    // the other ends' first blocks (the point's own block should be in cache).
    void PrefetchPairsOf(int point) const;
    // When the point's list is empty, its overflow blocks are kept aside for
    // the next lists that grow, so that the block array seldom has to move.
    void ReleaseEmpty(int point);
    // Blocks taken from the array so far (own blocks included).
    size_t GetUsedBlocks() const { return m_used; }

private:
    static constexpr int kBlockEntries = 7;
    static constexpr int32_t kClaimed = -1;  // no point's index
    struct alignas(64) Block {
        int32_t other[kBlockEntries];
        uint32_t record[kBlockEntries];
        int32_t count;
        int32_t next;  // 0: none (block 0 is a point's own block, never an overflow one)
    };
    // The place of the first entry of the block for other; -1 when none.
    // Where the entry sits is random, so a branch per entry would mispredict
    // on most searches: the entries are compared four at a time instead.
    static int PlaceIn(Block const& b, int other) {
#if defined(__SSE2__) && defined(__x86_64__)
        __m128i const key = _mm_set1_epi32(other);
        __m128i const* const lanes = reinterpret_cast<__m128i const*>(&b);
        unsigned int const low = static_cast<unsigned int>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes), key))));
        unsigned int const high = static_cast<unsigned int>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_load_si128(lanes + 1), key))));
        // The eighth lane is the first record: only the first count lanes are entries.
        unsigned int const found = (low | high << 4) & ((1u << b.count) - 1u);
        return found ? __builtin_ctz(found) : -1;
#else
        for (int i = 0; i < b.count; ++i)
            if (b.other[i] == other)
                return i;
        return -1;
#endif
    }
    // The place of other's entry in the chain that starts at block, which is
    // left at the block holding it; -1 when the chain has none.
    int Locate(int other, int& block) const {
        for (;;) {
            Block const& b = m_blocks[static_cast<size_t>(block)];
            int const at = PlaceIn(b, other);
            if (at >= 0 || b.next == 0)
                return at;
            block = b.next;
        }
    }
    void Add(int point, int other, uint32_t record);
    bool Take(int point, int other);
    // A new empty overflow block; the array may move.
    int NewBlock();
    // Room for count blocks, the used ones kept; reuse as in Init (only
    // when no block is used).
    void Reserve(size_t count, void* reuse = nullptr);

    // The block holding the last entry of point's list (its own block when
    // empty), from the hint when it is that point's, else by walking the
    // chain from block, which holds an entry or is the own block.
    int LastHolding(int point, int block) const;
    // Keeps the hint for point at block, the last holding block, when the
    // hint is that point's or the walk to it was long.
    void NoteLast(int point, int block, int walked);

    Block* m_blocks = nullptr;  // within m_memory, aligned to a cache line
    void* m_memory = nullptr;
    size_t m_used = 0;
    size_t m_capacity = 0;
    int32_t m_spare = 0;  // first released overflow block, chained by next; 0: none
    CContractionCost* m_records = nullptr;
    // The last holding block of one long list (the centre of a fan of
    // thousands of faces gains and loses a pair at nearly every collapse
    // around it), so that adding to or taking from its end does not walk
    // its whole chain; every change of that list keeps it right. -1: none.
    int32_t m_lastPoint = -1;
    int32_t m_lastBlock = 0;
};
using CPairReuseList = CXArray<CContractionCost*, CContractionCost*>;

// The pair records, from a cache-line boundary: two records to a line, so
// that each is read and written as one line (a large block from the C
// library starts 16 bytes into a line, and every other record would span two).
class KELVANE_API CPairRecords {
public:
    CPairRecords() = default;
    CPairRecords(CPairRecords const&) = delete;
    CPairRecords& operator=(CPairRecords const&) = delete;
    ~CPairRecords() { Free(); }

    // count records, left unset for the caller to write each one; the block
    // is kept when it already holds that many.
    void SetSizeForOverwrite(int count);
    void Free();
    int GetSize() const { return m_size; }
    CContractionCost* GetData() { return m_records; }

private:
    static constexpr size_t kLine = 64;
    static_assert(kLine % sizeof(CContractionCost) == 0, "a record never spans two lines");
    void* m_block = nullptr;  // m_records, before its alignment
    CContractionCost* m_records = nullptr;
    int m_size = 0;
};

// Flags of Optimize.
enum OptimizeCallFlags : unsigned int {
    kOptimizeByRatio = 0x1,   // the value is the fraction of the removable elements to keep
    kOptimizePoints = 0x20,   // count points, not faces
};

class KELVANE_API C3DExtObject : public C3DObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DExtObject)
public:
    // The low 16 bits survive a new preparation; the high ones are ready bits.
    enum ExtObjectFlags : unsigned int {
        kExtTrianglesOnly = 0x100,        // every initial face has at most three corners
        kExtCallerReserved = 0x200,
        kExtWorkingCopyReady = 0x10000,
        kExtSelectionReady = 0x20000,     // removable counts valid
        kExtPrepared = 0x40000,
        kExtUVWMarksReady = 0x80000,
        kExtVCMarksReady = 0x100000,
        kExtNormalMarksReady = 0x200000,
        kExtSymmetryReady = 0x400000,
        kExtWorkingPointsStale = 0x1000000,
        kExtCostsReady = 0x2000000,
        kExtReductionStarted = 0x4000000,
        kExtReductionFinished = 0x8000000,
    };

    C3DExtObject();
    // The lists (and the channels when not null) go through the object's own
    // setters, taking over the caller's references.
    C3DExtObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels);
    ~C3DExtObject() override;

    // A load drops the working state and binding first: the loaded lists
    // become the initial geometry.
    void Serialize(CXArchive& archive) override;
    // A node letting go of the object no longer holds it: when that is the
    // bound node, the object keeps its optimizer but no node, until the
    // optimizer binds it to a node that still holds it.
    bool DeleteFromNode() override;

    // The base setter, then the list becomes the initial one, trimmed.
    void SetFaceList(C3DFaceList* faces, bool releaseOld) override;
    void SetPointList(C3DPointList* points, bool releaseOld) override;
    void SetChannels(CDependentChannels* channels, bool releaseOld) override;

    // Back to construction values without releasing anything (the initial
    // channels become the displayed ones); pair array, heap and excluded
    // materials stay.
    void InitObject();
    // Forgets the displayed lists, frees pairs and heap, releases the record,
    // the symmetry maps and the initial and working lists.
    void CleanObject();

    // Binds once (no optimizer and no node yet). A null optimizer binds to
    // none: the initial geometry is then kept apart, as an optimizer keeping
    // it asks. An object whose node went takes the node its own optimizer gives.
    void SetOptimizer(CSceneOptimizer* optimizer, C3DSceneNode* node);
    CSceneOptimizer* GetOptimizer() const { return m_optimizer; }
    C3DSceneNode* GetNode() const { return m_node; }
    // The optimizer lets go of the object's scene, which may outlive it.
    void DetachOptimizer() { m_optimizer = nullptr; }

    // ---- geometry switching ---------------------------------------------------------
    // False unless the working set is separate; then whether the working
    // points were displayed, and the working set is shown when asked and not
    // modifying, else the initial one; points without faces and a node the
    // optimizer leaves out always show the initial set, since they are not reduced.
    bool PrepareDisplayedObject(bool working);
    void BeginModifyInitialObject();
    void EndModifyInitialObject(bool reinitialise);
    void LockInitialization() { ++m_lockDepth; }
    // The outermost unlock prepares a bound object with a mode, unless the
    // initial geometry is being modified.
    void UnlockInitialization();
    bool IsInitializationLocked() const { return m_lockDepth > 0; }
    int GetModifyDepth() const { return m_modifyDepth; }
    // Drops everything computed on the working copy.
    void InvalidateOptimization();

    // ---- modes, tolerances, selection -----------------------------------------------
    // One value of a group; true when the mode changed.
    bool SetOptimizeMode(OPTIMIZE_MODE value, bool on);
    // The whole word, group by group; true when any group changed.
    bool SetOptimizeMode(uint64_t mode, bool unused);
    uint64_t GetOptimizeMode() const { return m_mode; }
    // ORs the bits in (never clears); true when something was added.
    bool SetOptimizeExtMode(uint64_t bits, bool unused);
    uint64_t GetOptimizeExtMode() const { return m_extMode; }

    bool SetUVWTolerance(float tolerance);
    float GetUVWTolerance() const;
    bool SetVCTolerance(int tolerance);
    int GetVCTolerance() const;
    bool SetNormalThreshold(double angle);
    double GetNormalThreshold() const;
    bool SetSymetryTolerance(float tolerance);
    float GetSymetryTolerance() const { return m_symmetryTolerance; }
    bool SetConstraintRatio(float ratio);
    float GetConstraintRatio() const { return m_constraintRatio; }
    void SetProgressiveThreshold(double threshold);
    double GetProgressiveThreshold() const { return m_progressiveThreshold; }
    double GetLastRatio() const { return m_lastRatio; }

    bool SelectMaterial(unsigned int materialID, bool select);
    // Marks the working faces shown as selected (defined with the optimizer's face marking).
    void ShowSelectedFaces(bool show);
    bool SelectAllMaterials();
    bool IsMaterialExcluded(unsigned int materialID) const {
        return m_excludedMaterials && m_excludedMaterials->IsFound(materialID);
    }

    bool IsExtFlagSet(unsigned int flags) const { return (m_extFlags & flags) == flags; }
    void SetExtFlag(ExtObjectFlags flag, bool on) { SetExtFlags(flag, on); }
    void SetExtFlags(unsigned int flags, bool on) { m_extFlags = on ? (m_extFlags | flags) : (m_extFlags & ~flags); }
    unsigned int GetExtFlags() const { return m_extFlags; }

    // ---- reduction ------------------------------------------------------------------
    // Prepares (and, unless prepareOnly, builds the pair costs of) the
    // working copy; false only when cancelled.
    bool InitOptimization(bool prepareOnly);
    void ResetOptimization();
    // Reduces to the value (a count, or a ratio with kOptimizeByRatio; 0: as
    // far as possible); the points or faces removed so far, 0 when nothing was done.
    unsigned int Optimize(double value, bool& cancelled, unsigned int flags);
    // Quality class 1 (fine), 2 (spoils triangles) or 3 (must not be done).
    int VerifyPairQuality(CExtPointList& points, C3DFaceList& faces, CContractionCost* unused, int kept, int removed,
                          C3DTPoint<float> const& position);
    int GetSymetricPairsNumber();

    bool CleanAndPrepareObject();
    bool InitUVWFlags();
    bool InitVCFlags();
    bool InitNormalFlags();
    bool InitSymetryMap();
    void InitSelectionMode(C3DFaceList& faces, C3DPointList& points);
    void SetSelectedPoints(C3DPointList& points, C3DFaceList& faces);
    void SetSelectedFaces(C3DPointList& points, C3DFaceList& faces);
    // The channel kinds the mode keeps through a reduction (UVs, colours, normals).
    unsigned int KeptChannelKinds() const;
    bool InitOptimizedFacesAndPoints();
    // True when cleaning away faces without a plane dropped points, which renumbers the rest.
    bool InitPointsQuadric(C3DFaceList* faces);
    void InitConstraints(C3DFaceList* faces);
    void InitOrderedCostList();

    // ---- pair costs -------------------------------------------------------------------
    // 1 (free) to 8 (not reducible): how constrained a point is.
    int GetPointMoveFactor(C3DTPoint<float> const* point, int index, bool& seam) const;
    // Whether the point is its own mirror (it lies on the symmetry plane).
    bool IsOwnMirror(int index) const;
    void ComputePairCost(CExtPointList& points, C3DFaceList* unused, CInitialCost* pair);
    bool InverseExist(CSymMatrix const& quadric, C3DTPoint<float>& out);
    bool FindBestPosOnLine(CSymMatrix const& quadric, C3DExtPoint const& p1, C3DExtPoint const& p2, CInitialCost* pair);
    static double ComputePointCost(CSymMatrix const& quadric, C3DTPoint<float> const& point);
    void InsertCost(CContractionCost* pair, int generation);
    // The pairs of the point with each neighbour into m_scratchPairs, in graph order.
    void CollectPairsAround(int point);
    // Starts loading the faces around both ends of a pair and their corner
    // points, each kind for all of them at once, before the quality check;
    // chained: PrefetchNextPair has walked the pair's chain, and only the
    // face flags and corner points are left to request.
    void PrefetchAround(int kept, int removed, bool chained);
    // One step of loading, during a collapse, what the next one's quality
    // check reads first: step 0 once the pair is taken, steps 1 to 4 as the
    // collapse goes on, each reading what the step before requested.
    void PrefetchNextPair(int step);
    // Takes the live pairs of both ends of a collapse out of the index and
    // the heap, the removed point's first, their records appended to reuse
    // from count on.
    void RemoveCost(int removed, int kept, CPairReuseList& reuse, unsigned int& count);
    void UpdateCost(int point, CPairReuseList& reuse, int generation);
    // Applies one collapse to the working faces and their channels; the
    // number of faces removed.
    long ReplacePointInFaceList(unsigned int removed, unsigned int kept, CContractionCost const* pair);

    CostHeap const& GetHeap() const { return m_heap; }
    CTrackContractions* GetTrackContractions() const { return m_track; }
    // The reduced geometry renumbered into progressive order (the reduced mesh
    // first, then what each collapse removed, last collapse first) with the
    // record remapped; the object gives its working geometry away. Null when
    // refused, not recording, or cancelled (cancelled := true).
    CMultiresolutionObject1* GetMultiresolutionObject(bool& cancelled);
    // The same conversion; without giveAway the object keeps its working
    // geometry and its record (the new object renumbers a copy) until
    // GiveAwayMultiresolutionGeometry, so that a caller converting many
    // objects can still drop the new ones and leave every object as it was.
    CMultiresolutionObject1* MakeMultiresolutionObject(bool& cancelled, bool giveAway);
    // What the conversion does last: with separate working lists the object
    // is invalidated, otherwise its lists and record are released.
    void GiveAwayMultiresolutionGeometry();
    // Cached reduction data: a property-bag buffer with 'HEAD', 'TRCK' and, when
    // kept, 'PORD', 'FORD' and 'TRDA'; the caller frees it with
    // FreeMultiresolutionData. False without a record or a conversion.
    bool GetMultiresolutionData(void*& data, unsigned long& size);
    static void* AllocMultiresolutionData(unsigned long size);
    static void FreeMultiresolutionData(void* data);
    // Rebuilds a multiresolution object from the initial geometry and cached
    // data (outside input: anything malformed gives null). The object's own
    // lists are reordered and shared with the result.
    static CMultiresolutionObject1* SetMultiresolutionData(C3DObject* object, void const* data, unsigned long size,
                                                           unsigned int modeMask);
    // Whether a record fits an object's geometry; channel cells that cannot
    // apply are dropped into a filtered copy that replaces the record.
    static bool CheckMultiresolutionData(C3DObject* object, CTrackContractions*& track);
    // Made on first use, as the first deselection makes it.
    CHashMap<unsigned int, unsigned int, unsigned int>* GetExcludedMaterials();
    C3DPointSymetryMap* GetWorkingSymetryMap() const { return m_workingSymmetry; }
    // Stands in for the optimizer's "record contractions" setting until
    // objects are bound to a scene optimizer.
    void SetRecordContractions(bool on) { m_recordContractions = on; }
    bool IsRecordingContractions() const { return m_recordContractions; }

    // ---- queries --------------------------------------------------------------------
    // 0 until the selection step has run.
    int GetInitialRemovablePointsNumber() const;
    int GetInitialRemovableFacesNumber() const;
    int GetRemovedPointsNumber() const;
    int GetRemovedFacesNumber() const;
    bool ContainSelection() const { return true; }
    bool ContainMaterialFrontier() const { return m_severalMaterials; }
    bool ContainUVWInfo() const;
    bool ContainVCInfo() const;
    bool ContainNormalInfo() const;

    C3DFaceList* GetInitialFaceList() const { return m_initialFaces; }
    C3DPointList* GetInitialPointList() const { return m_initialPoints; }
    CDependentChannels* GetInitialChannels() const { return m_initialChannels; }
    C3DFaceList* GetWorkingFaceList() const { return m_workingFaces; }
    C3DPointList* GetWorkingPointList() const { return m_workingPoints; }
    CDependentChannels* GetWorkingChannels() const { return m_workingChannels; }
    // Whether reduction works on lists of its own rather than on the initial ones.
    // Whether SetOptimizer ran (with an optimizer or none).
    bool IsBound() const { return m_optimizer != nullptr || m_workingPoints != nullptr; }
    bool HasSeparateWorkingSet() const { return m_workingPoints && m_workingPoints != m_initialPoints; }

protected:
    // Clears the ready bits of the steps a change made stale and drops the working state.
    void InvalidateFor(unsigned int staleFlags);
    // The displayed lists point at the given set (no reference taken).
    void ShowSet(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels);
    // Sets or clears one value of a group whose enabling bit needs a channel type.
    bool SetChannelGroupMode(uint64_t value, bool on, uint64_t enable, uint64_t group, unsigned int channelType);
    // The axis of the mode's symmetry bits (x when none is set).
    _AXIS_INFO SymmetryAxisInfo() const;
    // The symmetry bits of the mode, 0 when the map came out empty (flat along the axis).
    uint64_t SymmetryAxis() const { return m_symmetryUsable ? (m_mode & kOptimizeSymmetryGroup) : 0; }
    // Removable points and faces of the working copy, counters reset.
    void CountRemovable();
    // Marks degenerate the faces no quadric can be built on: a corner outside
    // the points or not a finite number, or a triangle whose last two corners
    // coincide; trianglesOnly (when given) tells whether no face has more
    // than three corners. True when a face was marked.
    static bool MarkUnusableFaces(C3DFaceList& faces, C3DPointList const& points, bool* trianglesOnly);
    // Marks degenerate the faces whose first three corners span no plane;
    // true when a face was marked.
    static bool MarkFacesWithoutPlane(C3DFaceList& faces, C3DPointList const& points);
    bool KeepsInitialGeometry() const { return true; }
    CExtPointList& WorkingPoints() const;
    // Whether collapsing r into k keeps every edge to at most two faces and
    // makes no double face: the common neighbours of k and r are the third
    // corners of their shared faces, and no two faces (k, b, c), (r, b, c) exist.
    bool KeepsEdgesManifold(int kept, int removed);
    // Whether collapsing r into k takes the last face of a corner the corner
    // rule (kOptimizeCornerKeep) keeps: the corner would leave the mesh.
    bool BaresKeptCorner(int kept, int removed);
    // Whether the collapse of r into k may be made at all: edges stay
    // manifold and no kept corner loses its last face.
    bool MayCollapse(int kept, int removed) {
        return KeepsEdgesManifold(kept, removed) && !BaresKeptCorner(kept, removed);
    }
    // Appends the faces (unsigned indexes) of a neighbourhood query to a scratch array.
    void CopyFaces(unsigned int const* faces, int count, CXArray<int, int>& out);
    // One seam-marking step: once per ready bit, on the initial geometry;
    // without the mode bit the point bits are cleared instead.
    bool RunSeamMarks(unsigned int readyFlag, uint64_t modeBit, unsigned int pointBits,
                      void (*mark)(C3DExtObject& object, CGeomInfo const& context));
    // Ends the reduction after the record could not grow: invalidated, record released.
    void AbandonRecord();
    // Gives back the buffers of the collapse loop once a run is over: an
    // object keeps its reduction state between runs, and a scene of many
    // small objects would keep a set of buffers for each.
    void ReleaseCollapseScratch();

    C3DPointList* m_workingPoints = nullptr;
    C3DFaceList* m_workingFaces = nullptr;
    CDependentChannels* m_workingChannels = nullptr;
    C3DFaceList* m_initialFaces = nullptr;
    C3DPointList* m_initialPoints = nullptr;
    CDependentChannels* m_initialChannels = nullptr;
    C3DPointSymetryMap* m_initialSymmetry = nullptr;
    C3DPointSymetryMap* m_workingSymmetry = nullptr;
    CTrackContractions* m_track = nullptr;
    CPairRecords m_pairs;
    CostHeap m_heap;
    double m_lastRatio = 1.0;
    double m_secondRatio = 1.0;  // kept for the layout; the reducer does not read it
    double m_progressiveThreshold = 1.0;
    int m_removablePoints = 0;
    int m_removableFaces = 0;
    int m_removedPoints = 0;
    int m_removedFaces = 0;
    uint64_t m_mode = 0;
    uint64_t m_extMode = 0;
    // Made by the first deselection (23 buckets): most objects never have one.
    std::unique_ptr<CHashMap<unsigned int, unsigned int, unsigned int> > m_excludedMaterials;
    CSceneOptimizer* m_optimizer = nullptr;
    C3DSceneNode* m_node = nullptr;
    unsigned int m_extFlags = 0;
    // The marks-ready bits (kExtUVWMarksReady, ...) whose marks were made
    // with their mode on.
    unsigned int m_marksWithMode = 0;
    bool m_severalMaterials = false;
    bool m_selectedPoints = false;
    int m_modifyDepth = 0;
    int m_lockDepth = 0;
    int m_vcTolerance = -1;
    float m_uvwTolerance = -1.0f;
    float m_symmetryTolerance = -1.0f;
    double m_normalThreshold = -1.0;
    float m_constraintRatio = -1.0f;

    // Reduction state and scratch.
    C3DTBBox<float> m_pointBox;
    C3DTBBox<float> m_expandedBox;
    CPairIndex m_pairIndex;
    // Made by the first collapse, and let go after a run while its set is
    // still of the size it was made with (a later one is then the same).
    std::unique_ptr<CFaceGraphHelper> m_faceHelper;
    CFaceGraphHelper& FaceHelper();
    double m_inverse[6] = {};
    CPairReuseList m_reuse;
    CXArray<int, int> m_scratchFaces;
    CXArray<int, int> m_scratchPoints;
    // The pairs around a point, smaller index first, two entries a pair.
    std::vector<int> m_scratchPairs;
    // The live records of the pairs a collapse takes out, and their other ends.
    std::vector<CContractionCost*> m_scratchLive;
    std::vector<int> m_scratchOthers;
    // Per point, around a point of more than kDedupeFaces faces: where its
    // pair with the point lies in the point's list (place + 1), or that the
    // pair was just made; 0 otherwise. Made by the first such fan.
    std::vector<int64_t> m_scratchMarks;
    // The heap's top when the current pair was taken (null when none) and
    // its ends as read then (-1 when out of range), for PrefetchNextPair.
    CContractionCost const* m_nextPair = nullptr;
    int m_nextEnds[2] = {-1, -1};
    // The initial faces' point graph from the preparation, until the working
    // copy takes it (an unchanged copy has the same graph).
    std::unique_ptr<CFaceIndexPool> m_preparedGraph;
    // The preparation's face normals, a block from xmalloc, until the
    // pair-order edge set reuses its pages.
    struct BlockRelease {
        void operator()(void* block) const { xfree(block); }
    };
    std::unique_ptr<void, BlockRelease> m_normalBlock;
    bool m_recordContractions = false;
    bool m_recordFailed = false;
    bool m_symmetryUsable = true;
};

}  // namespace kelvane
