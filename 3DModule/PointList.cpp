// Point lists: sizing that keeps the chunks at the point count, copies,
// cleaning, border marks, checksums and the archive form.
#include "3DModule/PointList.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "3DModule/DataChunk.h"
#include "3DModule/3DEdge.h"
#include "3DModule/FaceList.h"
#include "3DModule/SimpleCollection.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

constexpr unsigned int kOriginalPointIndexChunk = xFourCC("POOI");

// How far ahead of the compaction the records of the kept points are
// fetched (a multiple of 32: whole words of the bit array).
constexpr unsigned int kPrefetchPoints = 256;

// Whether the flags select a point: all the bits (with) or not all of them.
bool HasAllBits(uint32_t flags, unsigned int bits, bool with) { return ((flags & bits) == bits) == with; }

// Whether the flags select a point: any of the bits (with) or none of them.
bool HasAnyBit(uint32_t flags, unsigned int bits, bool with) { return ((flags & bits) != 0) == with; }

// Sets bit i when no active face uses point i: one bit per point, cleared
// for every index of an active face (indexes past the point count, and
// negative ones as huge unsigned values, are ignored).
void FindPointsWithoutFace(CFaceList const& faces, unsigned int count, CBitArray& unused) {
    unused.SetSize(count, true);
    unsigned int words = 0;
    unsigned int* const bits = unused.GetBuffer(words);
    faces.ForEachFace(true, [&](unsigned int, int const* indexes, unsigned int corners) {
        for (unsigned int c = 0; c < corners; ++c) {
            unsigned int const point = static_cast<unsigned int>(indexes[c]);
            if (point < count)
                bits[point >> 5] &= ~(1u << (point & 31));
        }
    });
}

// Marks kPointNoFace on the points no active face uses and returns how many
// points are left without it.
int MarkPointsWithoutFace(CPointList& points, CFaceList& faces) {
    int const count = points.GetCount();
    CBitArray unused;
    FindPointsWithoutFace(faces, static_cast<unsigned int>(count), unused);
    int survivors = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t& flags = points.GetPt(i).m_flags;
        if (unused.IsBitSet(static_cast<unsigned int>(i)))
            flags |= kPointNoFace;
        survivors += (flags & kPointNoFace) == 0;
    }
    return survivors;
}

}  // namespace

// ---- construction -------------------------------------------------------------

CPointList::CPointList(CPointList* model) : CPointList(nullptr, model) {}

CPointList::CPointList(CElementMethods* methods, CPointList* model) : CElementArray(methods) {
    if (model)
        m_chunks.InitDataChunks(model->m_chunks, CDataChunk::kNoChunk);
}

CPointList::~CPointList() = default;

void CPointList::MarkChanged() {
    m_listFlags |= kPointListChanged;
    ++m_changeStamp;
}

// ---- chunks -------------------------------------------------------------------

unsigned int CPointList::AddDataChunk(unsigned int id, CElementMethods* methods) {
    return m_chunks.AddDataChunk(id, methods, kChunkTravels | kChunkReplace);
}

bool CPointList::RemoveDataChunk(unsigned int id) { return m_chunks.RemoveDataChunk(id); }

void CPointList::AppendDataChunks(CPointList* other, bool emptyOnly) {
    if (other)
        m_chunks.AppendDataChunks(other->m_chunks, emptyOnly);
}

// ---- size ---------------------------------------------------------------------

void CPointList::SetSize(int count, bool keepMemory, int growFactor) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    if (count != m_count)
        MarkChanged();
    m_chunks.SetDataSize(static_cast<unsigned int>(count), keepMemory, growFactor);
    CElementArray::SetSize(count, keepMemory, growFactor);
}

void CPointList::RemoveAll() {
    ++m_changeStamp;
    m_listFlags = 0;
    m_chunks.RemoveAll();
    CElementArray::SetSize(0, false, kGrowKeep);
}

void CPointList::PreAllocate(int count, bool constructed) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    RemoveAll();
    m_chunks.PreAllocate(count, constructed);
    CElementArray::PreAllocate(count);
    if (constructed)
        ConstructMode(true);
}

void CPointList::FreeExtra() {
    m_chunks.FreeExtra();
    CElementArray::FreeExtra();
}

int CPointList::SetGrowFactor(int growFactor) {
    m_chunks.SetGrowFactor(growFactor);
    return CElementArray::SetGrowFactor(growFactor);
}

// ---- flags and queries ----------------------------------------------------------

void CPointList::SetFlag(_POINTLIST_PROPERTIES bits, bool on) {
    if (!on) {
        m_listFlags &= ~static_cast<unsigned int>(bits);
        return;
    }
    m_listFlags |= bits;
    if (bits & kPointListChanged)
        ++m_changeStamp;
}

bool CPointList::UpdateList(CGeomInfo const* info) {
    (void)info;
    if (!(m_listFlags & kPointListChanged))
        return false;
    m_listFlags &= ~static_cast<unsigned int>(kPointListChanged);
    return true;
}

void CPointList::SetPointsFlags(unsigned int bits, bool on) {
    for (int i = 0; i < m_count; ++i) {
        uint32_t& flags = GetPt(i).m_flags;
        flags = on ? (flags | bits) : (flags & ~bits);
    }
}

int CPointList::GetNumberOfPoints(_POINT_PROPERTIES bits, bool with) const {
    int number = 0;
    for (int i = 0; i < m_count; ++i)
        number += HasAllBits(GetPt(i).m_flags, bits, with);
    return number;
}

int CPointList::GetNumberOfPoints(unsigned int bits, bool with) const {
    int number = 0;
    for (int i = 0; i < m_count; ++i)
        number += HasAnyBit(GetPt(i).m_flags, bits, with);
    return number;
}

// ---- copying ------------------------------------------------------------------

bool CPointList::CopyPoint(int destination, int source) {
    if (destination == source)
        return true;
    if (destination < 0 || source < 0 || destination >= m_count || source >= m_count)
        return false;
    CopyRecord(GetElement(destination), GetElement(source));
    m_chunks.CopyData(static_cast<unsigned int>(destination), static_cast<unsigned int>(source), m_chunks);
    return true;
}

bool CPointList::CopyPoint(int destination, int source, CPointList const& other) {
    if (&other == this)
        return CopyPoint(destination, source);
    if (destination < 0 || source < 0 || destination >= m_count || source >= other.m_count)
        return false;
    if (!CElementArray::Copy(destination, source, other))
        return false;
    m_chunks.CopyData(static_cast<unsigned int>(destination), static_cast<unsigned int>(source), other.m_chunks);
    return true;
}

void CPointList::Inherit(CPointList const& other) {
    if (&other == this)
        return;
    m_listFlags = other.m_listFlags;
    // The new chunks start at this list's point count, not empty: every
    // chunk keeps one record per point.
    m_chunks.InitDataChunks(other.m_chunks, static_cast<unsigned int>(m_count));
}

CPointList& CPointList::operator=(CPointList const& other) {
    // Self-assignment would re-initialise the chunks it copies from.
    if (&other == this)
        return *this;
    // Records of another kind cannot be copied: refused before anything
    // changes, so that chunks and points keep one count.
    if (GetTypeOfElement() != other.GetTypeOfElement() && !CanCopyElement(other.GetMethods()))
        XThrow<CXInvalidArgException>();
    Inherit(other);
    m_chunks.CopyData(other.m_chunks);
    CElementArray::Copy(other, false);
    MarkChanged();
    return *this;
}

bool CPointList::Reorder(unsigned int const* table, unsigned int tableSize, bool inverse) {
    if (tableSize != static_cast<unsigned int>(m_count))
        return false;
    // Every block taken before a record moves, so that chunks and points
    // move together or not at all.
    CRecordReorder reorder(table, tableSize, inverse);
    m_chunks.PrepareReorder(reorder);
    bool const accepted = reorder.Prepare(*this);
    reorder.Apply();
    return accepted;
}

// ---- maintenance ----------------------------------------------------------------

bool CPointList::Clean(CFaceList* faces, CXArray<unsigned int, unsigned int>* map) {
    CBitArray unused;
    if (faces)
        FindPointsWithoutFace(*faces, static_cast<unsigned int>(m_count), unused);
    return CleanUnused(faces ? &unused : nullptr, map);
}

bool CPointList::CleanAndRenumber(CFaceList& faces) {
    unsigned int const count = static_cast<unsigned int>(m_count);
    if (count == 0)
        return false;
    // Inside a full clean the blocks are those it took ahead.
    CValueCleanReserve* const reserve = CValueCleanReserve::For(count);
    CBitArray unused;
    if (reserve)
        unused.SetBuffer(reserve->unusedWords(), count, CBitArray::WordsFor(count));
    struct Lent {  // the reserve's words go back to it, not to the allocator
        CBitArray& bits;
        bool lent;
        ~Lent() {
            unsigned int words = 0;
            if (lent)
                bits.DetachBuffer(words);
        }
    } const lent{unused, reserve != nullptr};
    FindPointsWithoutFace(faces, count, unused);
    // The map is a scratch block: every entry of it is written by the clean
    // (an array would first be zero-filled, a pass over 4 bytes per point).
    CScratchBlock<unsigned int> own;
    if (!reserve)
        own.Allocate(count);
    unsigned int* const map = reserve ? reserve->map() : own.get();
    if (!CleanUnused(&unused, nullptr, map))
        return false;
    faces.UpdateIndex(map, count, true);
    return true;
}

CValueCleanReserve::CValueCleanReserve(unsigned int capacity)
    : m_capacity(capacity),
      m_unused(CBitArray::WordsFor(capacity)),
      m_map(capacity),
      m_sources(capacity),
      m_previous(std::exchange(Current(), this)) {}

CValueCleanReserve::~CValueCleanReserve() { Current() = m_previous; }

CValueCleanReserve*& CValueCleanReserve::Current() {
    thread_local CValueCleanReserve* current = nullptr;
    return current;
}

CValueCleanReserve* CValueCleanReserve::For(unsigned int count) {
    CValueCleanReserve* const reserve = Current();
    return reserve && count <= reserve->m_capacity ? reserve : nullptr;
}

bool CPointList::CleanUnused(CBitArray const* unused, CXArray<unsigned int, unsigned int>* map, unsigned int* rawMap,
                             CKeptRanks* ranks) {
    int const oldCount = m_count;
    // A point goes when it carries kPointNoFace or, with faces, when no
    // active face uses it. The unused points are not marked on the way:
    // every one of them goes, so the mark would never be seen.
    unsigned int const* unusedBits = nullptr;
    if (unused) {
        assert(unused->GetSize() == static_cast<unsigned int>(oldCount));
        unsigned int words = 0;
        unusedBits = unused->GetBuffer(words);
    }
    auto goes = [&](int i) {
        unsigned int const u = static_cast<unsigned int>(i);
        return (unusedBits && ((unusedBits[u >> 5] >> (u & 31)) & 1u)) || (GetPt(i).m_flags & kPointNoFace) != 0;
    };
    // The first point that goes. Whole words of points first: most often no
    // point goes at all, and the flags of 32 records are then read without a
    // branch on each.
    int first = 0;
    for (int const words = oldCount / 32; first / 32 < words; first += 32) {
        if (unusedBits && unusedBits[first / 32])
            break;
        uint32_t marks = 0;
        unsigned char const* record = GetElement(first);
        for (int k = 0; k < 32; ++k, record += m_elementSize)
            marks |= reinterpret_cast<CPt const*>(record)->m_flags;
        if (marks & kPointNoFace)
            break;
    }
    while (first < oldCount && !goes(first))
        ++first;
    if (first == oldCount) {
        if (map)
            map->RemoveAll();
        return false;
    }
    unsigned int* mapData = rawMap;
    if (map && !rawMap) {
        map->SetSize(oldCount);
        mapData = map->GetData();
    }
    for (int i = 0; mapData && i < first; ++i)
        mapData[i] = static_cast<unsigned int>(i);
    // The narrow map: every point before the first that goes is kept, so
    // each block up to the first's has kept all the points before it.
    constexpr unsigned int kBlockShift = CKeptRanks::kBlockShift;
    constexpr unsigned int kBlockMask = (1u << kBlockShift) - 1;
    uint16_t* rank = nullptr;
    unsigned int* rankBase = nullptr;
    unsigned int blockBase = static_cast<unsigned int>(first) & ~kBlockMask;
    if (ranks) {
        ranks->size = static_cast<unsigned int>(oldCount);
        ranks->rank.Allocate(static_cast<size_t>(oldCount));
        ranks->base.Allocate((static_cast<size_t>(oldCount) >> kBlockShift) + 1);
        rank = ranks->rank.get();
        rankBase = ranks->base.get();
        for (unsigned int b = 0; b <= static_cast<unsigned int>(first) >> kBlockShift; ++b)
            rankBase[b] = b << kBlockShift;
        for (int i = 0; i < first; ++i)
            rank[i] = static_cast<uint16_t>(static_cast<unsigned int>(i) & kBlockMask);
    }
    MarkChanged();
    // The chunks follow in one pass each, from the kept points' old indexes.
    bool const chunks = m_chunks.GetChunksNbr() != 0;
    CValueCleanReserve* const reserve = chunks ? CValueCleanReserve::For(static_cast<unsigned int>(oldCount)) : nullptr;
    CScratchBlock<unsigned int> ownSources;
    if (chunks && !reserve)
        ownSources.Allocate(static_cast<size_t>(oldCount));
    unsigned int* const sources = reserve ? reserve->sources() : ownSources.get();
    for (int i = 0; chunks && i < first; ++i)
        sources[i] = static_cast<unsigned int>(i);
    bool const objects = m_methods && m_methods->IsObject();
    unsigned int const count = static_cast<unsigned int>(oldCount);
    unsigned int next = static_cast<unsigned int>(first);
    // 32 points at a time: the points no face uses are known from their bit
    // and their records are not read; the others go when they are marked.
    for (unsigned int base = static_cast<unsigned int>(first) & ~31u; base < count; base += 32) {
        unsigned int const end = std::min(base + 32, count);
        uint32_t candidates = ~(unusedBits ? unusedBits[base >> 5] : 0u);
        if (end - base < 32)
            candidates &= (1u << (end - base)) - 1u;
        unsigned int from = std::max(base, static_cast<unsigned int>(first));
        if (from > base)
            candidates &= ~((1u << (from - base)) - 1u);
        if (mapData)
            std::fill(mapData + from, mapData + end, 0xFFFFFFFFu);
        if (rank) {
            if ((base & kBlockMask) == 0 && base >= static_cast<unsigned int>(first))
                rankBase[base >> kBlockShift] = blockBase = next;
            std::fill(rank + from, rank + end, CKeptRanks::kGone);
        }
        // The records read next lie far apart: ask for those of a word
        // further on while this one is worked through.
        unsigned int const ahead = base + kPrefetchPoints;
        if (ahead < count) {
            uint32_t later = ~(unusedBits ? unusedBits[ahead >> 5] : 0u);
            if (count - ahead < 32)
                later &= (1u << (count - ahead)) - 1u;
            for (; later; later &= later - 1)
                __builtin_prefetch(GetElement(static_cast<int>(ahead + static_cast<unsigned int>(__builtin_ctz(later)))));
        }
        while (candidates) {
            unsigned int const old = base + static_cast<unsigned int>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            unsigned char const* record = GetElement(static_cast<int>(old));
            if (reinterpret_cast<CPt const*>(record)->m_flags & kPointNoFace)
                continue;
            if (mapData)
                mapData[old] = next;
            if (rank)
                rank[old] = static_cast<uint16_t>(next - blockBase);
            if (chunks)
                sources[next] = old;
            if (objects)
                m_methods->CopyElement(GetElement(static_cast<int>(next)), record);
            else
                std::memcpy(GetElement(static_cast<int>(next)), record, m_elementSize);
            ++next;
        }
    }
    if (next == 0) {
        RemoveAll();
        return true;
    }
    if (chunks)
        m_chunks.KeepData(sources, next);
    SetSize(static_cast<int>(next), false, kGrowKeep);
    FreeExtra();
    return true;
}

void CPointList::SetInvalidPoints(CFaceList& faces, bool keep) {
    if (!keep)
        SetPointsFlags(kPointNoFace, false);
    MarkPointsWithoutFace(*this, faces);
}

void CPointList::SetBorderPointsStatus(CAssociationMap<C3DEdge, int, unsigned short>& edges, bool neighbours) {
    unsigned int const borderBits = kPointBorder | kPointInnerEdge | kPointNearBorder;
    SetPointsFlags(borderBits, false);
    // Edge ends come from the face list's graph, which skips indexes that
    // are no point of it; an edge with an end past this list is passed over
    // as well.
    auto forEachEdge = [this, &edges](auto visit) {
        auto const& keys = edges.GetKeys();
        unsigned int pos = keys.GetFirstPos();
        while (pos != kHashNoPosition) {
            C3DEdge edge;
            unsigned int entry = 0;
            keys.GetNext(pos, edge, entry);
            if (edge.first < 0 || edge.second < 0 || edge.first >= m_count || edge.second >= m_count)
                continue;
            int faceCount = 0;
            edges.GetValues().GetEntry(entry, faceCount);
            visit(faceCount, GetPt(edge.first), GetPt(edge.second));
        }
    };
    forEachEdge([](int faceCount, CPt& a, CPt& b) {
        unsigned int const bit = faceCount == 1 ? kPointBorder : kPointInnerEdge;
        a.m_flags |= bit;
        b.m_flags |= bit;
    });
    if (!neighbours)
        return;
    forEachEdge([](int, CPt& a, CPt& b) {
        bool const aBorder = (a.m_flags & kPointBorder) != 0;
        bool const bBorder = (b.m_flags & kPointBorder) != 0;
        if (bBorder && !aBorder)
            a.m_flags |= kPointNearBorder;
        else if (aBorder && !bBorder)
            b.m_flags |= kPointNearBorder;
    });
}

void CPointList::SavePointsIndex() {
    m_chunks.AddDataChunk(kOriginalPointIndexChunk, new COriginalIndexMethods, kChunkTravels);
    CElementArray* indexes = m_chunks.GetData(kOriginalPointIndexChunk);
    for (int i = 0; i < indexes->GetCount(); ++i) {
        int32_t const index = i;
        std::memcpy(indexes->GetElement(i), &index, sizeof index);
    }
}

// ---- checksums ------------------------------------------------------------------

unsigned int CPointList::GetFlagsChecksum(unsigned int selector) const {
    if (!(selector & kChecksumFlags))
        return 0;
    uint32_t c = 0;
    for (int i = 0; i < m_count; ++i) {
        uint32_t const flags = GetPt(i).m_flags;
        if (flags & kPointNoFace)
            continue;
        c = (flags << 4) + HashW32u(c + static_cast<uint32_t>(i));
    }
    return c;
}

unsigned int CPointList::GetChecksum(unsigned int selector) const { return GetFlagsChecksum(selector); }

// ---- archive ------------------------------------------------------------------

void CPointList::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        m_chunks.Serialize(archive);
        CElementArray::Serialize(archive);
        return;
    }
    RemoveAll();
    // A concrete list reads only its own record type: its typed accessors
    // rely on the record size.
    CElementMethods* const expected = m_methods;
    if (expected)
        expected->AddRef();
    try {
        m_chunks.Serialize(archive);
        unsigned int const chunkSize = m_chunks.GetDataSize();
        CElementArray::Serialize(archive);
        if (expected && GetTypeOfElement() != expected->GetType())
            XThrow<CXArchiveException>(kArchiveBadClass, "");
        if (m_chunks.GetChunksNbr() != 0 && chunkSize != static_cast<unsigned int>(m_count))
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
    } catch (...) {
        m_chunks.DeleteAll();
        if (expected) {
            SetMethods(expected);  // takes over the reference taken above
        } else {
            CElementArray::SetSize(0, false, kGrowKeep);
        }
        throw;
    }
    DeleteMe(expected);
}

// ---- concrete lists -------------------------------------------------------------

uint32_t CPointList::GetChecksumBits(float value) {
    if (value == 0.0f)
        return 0;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

C2DPointList::C2DPointList(CPointList* model) : CPointListOf(new C2DPointMethods, model) {}

CUVWPointList::CUVWPointList(CPointList* model) : CPointListOf(new CUVWPointMethods, model) {}

unsigned int CUVWPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CUVWPoint const& p) {
        return GetChecksumBits(p.u) + GetChecksumBits(p.v) + GetChecksumBits(p.w);
    });
}

CVCPointList::CVCPointList(CPointList* model) : CPointListOf(new CVCPointMethods, model) {}

unsigned int CVCPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CVCPoint const& p) {
        return (static_cast<uint32_t>(p.color.red) + p.color.green + p.color.blue + p.color.alpha) << 4;
    });
}

CWeightPointList::CWeightPointList(CPointList* model) : CPointListOf(new CWeightPointMethods, model) {}

unsigned int CWeightPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CWeightPoint const& p) { return GetChecksumBits(p.weight); });
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C2DPointList, CElementArray, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CUVWPointList, CElementArray, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CVCPointList, CElementArray, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CWeightPointList, CElementArray, 1)

}  // namespace kelvane
