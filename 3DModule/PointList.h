// Point lists: the points of a mesh or of a channel (3D positions, texture
// coordinates, vertex colours, weights, normal vectors, 2D work points).
// CPointList is an element array of point records with a data-chunk set of
// optional per-point data (kept at the point count), a list flags word and a
// change stamp; the concrete lists fix the record type by installing their
// methods object. Lists are reference counted and shared between geometry
// objects and channels. The 3D lists live in 3DPointList.h.
//
// Archive form: the chunk set (see DataChunk.h), then the record array (see
// ElementArray.h), whose class record recreates the methods object. List
// flags and the change stamp are not archived.
#pragma once

#include <cstdint>

#include "3DModule/3DPoint.h"
#include "3DModule/DataChunk.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CBitArray;
class CFaceList;
class CGeomInfo;
class C3DEdge;
template <class K, class V, class CountT>
class CAssociationMap;

// Blocks of the value cleans of a full clean's channels, taken by the full
// clean before any of its lists changes (CFaceList::CleanWithRanks), so that
// once its faces and points have gone the channels follow without asking
// for a block. While one stands on a thread, the cleans of lists of at most
// its capacity take their blocks from it; those cleans run one at a time.
class CValueCleanReserve {
public:
    explicit CValueCleanReserve(unsigned int capacity);
    ~CValueCleanReserve();
    CValueCleanReserve(CValueCleanReserve const&) = delete;
    CValueCleanReserve& operator=(CValueCleanReserve const&) = delete;

    // The reserve standing on the thread when it holds `count` values.
    static CValueCleanReserve* For(unsigned int count);

    unsigned int* unusedWords() const { return m_unused.get(); }
    unsigned int* map() const { return m_map.get(); }
    unsigned int* sources() const { return m_sources.get(); }

private:
    static CValueCleanReserve*& Current();

    unsigned int m_capacity;
    CScratchBlock<unsigned int> m_unused;  // one bit a value
    CScratchBlock<unsigned int> m_map;
    CScratchBlock<unsigned int> m_sources;
    CValueCleanReserve* m_previous;
};

// The map of a clean that keeps its points in order, in two bytes a point
// rather than four: a kept point's new index is base[old >> kBlockShift] +
// rank[old], the points kept before its block plus those kept before it in
// the block; kGone marks a point that went (the full map's 0xFFFFFFFF). A
// large list's renumbering then reads half the lines of memory.
struct CKeptRanks {
    static constexpr unsigned int kBlockShift = 15;
    static constexpr uint16_t kGone = 0xFFFF;
    CScratchBlock<uint16_t> rank;
    CScratchBlock<unsigned int> base;
    unsigned int size = 0;  // the points before the clean
};

// List flags.
enum _POINTLIST_PROPERTIES : unsigned int {
    kPointListChanged = 0x1,  // changed since the owner last updated from the list
};

// Point flags (the flags word of each point record).
enum _POINT_PROPERTIES : unsigned int {
    kPointNoFace = 0x2,                // no valid face refers to the point
    kPointBorder = 0x10,               // end of an edge with exactly one face
    kPointInnerEdge = 0x20,            // end of an edge whose face count is not one
    kPointNearBorder = 0x40,           // joined by an edge to a border point
    kPoint3DCorner = 0x100,
    kPoint2DCorner = 0x200,
    kPointUVSeam = 0x1000,
    kPointVCSeam = 0x2000,
    kPointNormalBreak = 0x4000,
    kPointSmoothingBreak = 0x8000,
    kPointSeveralUVGroups = 0x10000,   // more than two UV groups meet here
    kPointCoplanarAround = 0x20000,    // every face around is coplanar with the first
    kPointSeveralMaterials = 0x40000,  // shared by faces of several materials
};

// Checksum selector bits.
enum : unsigned int {
    kChecksumValues = 0x1,
    kChecksumFlags = 0x2,
};

class KELVANE_API CPointList : public CElementArray, public CInstanciatedObject {
public:
    // Empty, without methods; with a model, the model's travelling chunks
    // (empty).
    explicit CPointList(CPointList* model = nullptr);
    ~CPointList() override;
    CPointList(CPointList const&) = delete;

    // CPointList itself has no runtime class; each concrete list has one.
    const CXRuntimeClass* GetRuntimeClassDescriptor() const override { return nullptr; }
    void Serialize(CXArchive& archive) override;
    void SetSize(int count, bool keepMemory, int growFactor) override;
    void RemoveAll() override;
    // Selector bits kChecksumValues / kChecksumFlags. The base counts flags
    // only, and only when asked.
    virtual unsigned int GetChecksum(unsigned int selector) const;
    using CElementArray::GetChecksum;
    // Takes the other's list flags and chunk layout (new records, one per
    // point of this list).
    virtual void Inherit(CPointList const& other);
    // Throws CXInvalidArgException for a list of another record type.
    virtual CPointList& operator=(CPointList const& other);
    // True, clearing the flag, when the list changed since the last update.
    virtual bool UpdateList(CGeomInfo const* info);

    // ---- chunks
    unsigned int AddDataChunk(unsigned int id, CElementMethods* methods);
    bool RemoveDataChunk(unsigned int id);
    void AppendDataChunks(CPointList* other, bool emptyOnly);
    CDataChunk const& GetDataChunks() const { return m_chunks; }
    CDataChunk& GetDataChunks() { return m_chunks; }
    unsigned int GetDataChunkNbr() const { return m_chunks.GetChunksNbr(); }

    // ---- size
    void PreAllocate(int count, bool constructed);
    void FreeExtra();
    // Returns the records' previous grow factor.
    int SetGrowFactor(int growFactor);

    // ---- flags and queries
    void SetFlag(_POINTLIST_PROPERTIES bits, bool on);
    bool IsFlagSet(_POINTLIST_PROPERTIES bits) const { return (m_listFlags & bits) == bits; }
    unsigned int GetChangedStamp() const { return m_changeStamp; }
    unsigned int GetListFlags() const { return m_listFlags; }

    CPt& GetPt(int index) const { return *reinterpret_cast<CPt*>(GetElement(index)); }
    void SetPointsFlags(unsigned int bits, bool on);
    // Points whose flags hold all the bits (with) or not all of them.
    int GetNumberOfPoints(_POINT_PROPERTIES bits, bool with) const;
    // Points whose flags hold any of the bits (with) or none of them.
    int GetNumberOfPoints(unsigned int bits, bool with) const;

    // ---- copying
    // Record and chunk data of one point; false for an index out of range.
    bool CopyPoint(int destination, int source);
    bool CopyPoint(int destination, int source, CPointList const& other);
    // Permutes chunks and records alike (see CElementArray::Reorder).
    bool Reorder(unsigned int const* table, unsigned int tableSize, bool inverse);

    // ---- maintenance
    // Marks kPointNoFace on the points that no active face uses; without
    // keep, earlier marks are cleared first.
    void SetInvalidPoints(CFaceList& faces, bool keep);
    // Removes the points marked kPointNoFace (after marking from the faces
    // when given), moving each survivor's chunk data with it; map[old] = new
    // index or -1. False when nothing was removed. Faces are not renumbered.
    bool Clean(CFaceList* faces, CXArray<unsigned int, unsigned int>* map);
    // Clean with the faces, then the renumbering of their indexes that
    // UpdateIndex(map, true) would do with the map Clean gives, without the
    // map. False when nothing was removed.
    bool CleanAndRenumber(CFaceList& faces);
    // Clean with the points no active face uses already known (bit i of
    // unused set for such a point i, one bit per point): what Clean(faces,
    // nullptr) does once it has found them. Faces are not renumbered.
    bool CleanWithUnused(CBitArray const& unused) { return CleanUnused(&unused, nullptr); }
    // Border bits from the edge-to-faces graph of the face list.
    void SetBorderPointsStatus(CAssociationMap<C3DEdge, int, unsigned short>& edges, bool neighbours);
    // Stores each point's current index in a 'POOI' chunk.
    void SavePointsIndex();

    // Bit pattern of a float for the checksums; 0 for either zero, so that
    // -0.0 and 0.0 agree (a NaN keeps its pattern).
    static uint32_t GetChecksumBits(float value);

protected:
    friend class CFaceList;

    // Takes over the caller's reference to the methods object.
    CPointList(CElementMethods* methods, CPointList* model);
    // Clean with the points that no active face uses already known: bit i
    // of unused set for such a point i (null: faces not asked). With rawMap
    // (room for every point), the map is written there, in full, instead of
    // into map, and only when points are removed. With ranks, the map is
    // also written there in its narrow form, when points are removed.
    bool CleanUnused(CBitArray const* unused, CXArray<unsigned int, unsigned int>* map,
                     unsigned int* rawMap = nullptr, CKeptRanks* ranks = nullptr);

    // Sets kPointListChanged and bumps the stamp.
    void MarkChanged();
    // The flags part of the checksums (0 unless kChecksumFlags is asked).
    unsigned int GetFlagsChecksum(unsigned int selector) const;

    CDataChunk m_chunks;
    unsigned int m_changeStamp = 0;
    unsigned int m_listFlags = 0;
};

// Typed record access shared by the concrete lists.
template <class VALUE>
class CPointListOf : public CPointList {
public:
    using Value = VALUE;
    using CPointList::CPointList;
    using CPointList::operator=;

    VALUE& operator[](int index) { return *reinterpret_cast<VALUE*>(GetElement(index)); }
    VALUE const& operator[](int index) const { return *reinterpret_cast<VALUE const*>(GetElement(index)); }
    VALUE& GetAt(int index) { return (*this)[index]; }
    VALUE const& GetAt(int index) const { return (*this)[index]; }

protected:
    // The value part of a checksum: c = part(point) + W(c + i) over the
    // points without kPointNoFace.
    template <class PART>
    uint32_t GetValueChecksum(PART part) const {
        uint32_t c = 0;
        for (int i = 0; i < m_count; ++i) {
            VALUE const& point = (*this)[i];
            if (point.m_flags & kPointNoFace)
                continue;
            c = part(point) + HashW32u(c + static_cast<uint32_t>(i));
        }
        return c;
    }
    // 0 without a selector bit; else the value part when asked plus the
    // flags part when asked.
    template <class PART>
    uint32_t GetValueAndFlagsChecksum(unsigned int selector, PART part) const {
        if (!(selector & (kChecksumValues | kChecksumFlags)))
            return 0;
        uint32_t const values = (selector & kChecksumValues) ? GetValueChecksum(part) : 0;
        return values + GetFlagsChecksum(selector);
    }
};

// The copy assignment of a concrete list goes through the virtual one.
#define KELVANE_POINTLIST_ASSIGN(Class)                    \
    using CPointList::operator=;                           \
    Class& operator=(Class const& other) {                 \
        static_cast<CPointList&>(*this) = other;           \
        return *this;                                      \
    }

class KELVANE_API C2DPointList : public CPointListOf<C2DTPoint<float> > {
    KELVANE_DECLARE_RUNTIME_CREATE(C2DPointList)
public:
    explicit C2DPointList(CPointList* model = nullptr);
    KELVANE_POINTLIST_ASSIGN(C2DPointList)

protected:
    // For lists of records that extend the 2D point (the triangulation's work
    // points); takes over the caller's reference to the methods object.
    C2DPointList(CElementMethods* methods, CPointList* model) : CPointListOf(methods, model) {}
};

class KELVANE_API CUVWPointList : public CPointListOf<CUVWPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CUVWPointList)
public:
    explicit CUVWPointList(CPointList* model = nullptr);
    unsigned int GetChecksum(unsigned int selector) const override;
    using CElementArray::GetChecksum;
    KELVANE_POINTLIST_ASSIGN(CUVWPointList)
};

class KELVANE_API CVCPointList : public CPointListOf<CVCPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CVCPointList)
public:
    explicit CVCPointList(CPointList* model = nullptr);
    unsigned int GetChecksum(unsigned int selector) const override;
    using CElementArray::GetChecksum;
    KELVANE_POINTLIST_ASSIGN(CVCPointList)
};

class KELVANE_API CWeightPointList : public CPointListOf<CWeightPoint> {
    KELVANE_DECLARE_RUNTIME_CREATE(CWeightPointList)
public:
    explicit CWeightPointList(CPointList* model = nullptr);
    unsigned int GetChecksum(unsigned int selector) const override;
    using CElementArray::GetChecksum;
    KELVANE_POINTLIST_ASSIGN(CWeightPointList)
};

}  // namespace kelvane
