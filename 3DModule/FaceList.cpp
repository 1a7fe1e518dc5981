// Face lists: storage, sizing, copies, flags, cleaning, reordering, checksum
// and archive form. The connectivity graphs are in FaceGraph.cpp.
#include "3DModule/FaceList.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/Face.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/PointList.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/DelayLine.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// An index map kept per thread between cleanings, so that cleaning a large
// mesh again finds its memory mapped instead of faulting in fresh pages.
// A cleaning nested in another (through the channels) takes the next one.
class CKeptIndexMap {
public:
    CKeptIndexMap() : m_depth(Depth()++) {
        std::vector<std::unique_ptr<Map>>& maps = Maps();
        while (maps.size() <= m_depth) maps.push_back(std::make_unique<Map>());
        m_map = maps[m_depth].get();
        m_map->RemoveAll(true);
    }
    ~CKeptIndexMap() {
        // Maps beyond 64 MB are not kept: one huge mesh should not pin its
        // memory for the rest of the thread.
        m_map->SetSize(0, m_map->GetCapacity() > (16 << 20) ? 0 : -1);
        --Depth();
    }
    CKeptIndexMap(CKeptIndexMap const&) = delete;
    CKeptIndexMap& operator=(CKeptIndexMap const&) = delete;

    CXArray<unsigned int, unsigned int>& get() { return *m_map; }

private:
    using Map = CXArray<unsigned int, unsigned int>;
    static size_t& Depth() {
        thread_local size_t depth = 0;
        return depth;
    }
    static std::vector<std::unique_ptr<Map>>& Maps() {
        thread_local std::vector<std::unique_ptr<Map>> maps;
        return maps;
    }
    size_t m_depth;
    Map* m_map;
};

// Pool flags of the sizing modes: new entries empty, the buffer grown only by
// the added entries; mode 1 without spare room, mode 2 keeping entries past a
// lower count.
constexpr unsigned int kPoolFlagsOfMode[3] = {
    CFaceIndexPool::kEntriesEmpty | CFaceIndexPool::kEntriesGrowAdded,
    CFaceIndexPool::kEntriesEmpty | CFaceIndexPool::kEntriesGrowAdded | CFaceIndexPool::kEntriesNoSpare,
    CFaceIndexPool::kEntriesEmpty | CFaceIndexPool::kEntriesGrowAdded | CFaceIndexPool::kEntriesKeep,
};

// Chunk flags of the list's own chunks: the main chunk, and the others.
constexpr unsigned int kMainChunkFlags = kChunkTravels | kChunkMain | kChunkReplace;  // 0x103
constexpr unsigned int kOtherChunkFlags = kChunkTravels | kChunkReplace;              // 0x101

constexpr unsigned int kNoIndex = 0xFFFFFFFF;

bool hasAllBits(unsigned int flags, unsigned int bits) { return (flags & bits) == bits; }

void reverseIndexes(int* indexes, int n) {
    if (indexes && n > 1)
        std::reverse(indexes, indexes + n);
}

// Brings the context's source channels in step with removed faces and
// points; whether any channel changed.
bool cleanSourceChannels(CGeomInfo const* context, CXArray<unsigned int, unsigned int>& faceMap,
                         CXArray<unsigned int, unsigned int>& pointMap) {
    CDependentChannels* channels = context ? context->GetSrcChannels() : nullptr;
    return channels && channels->CleanChannels(context, &faceMap, &pointMap) > 0;
}

// The most values a channel of the context's source set holds.
unsigned int largestChannelValueCount(CGeomInfo const* context) {
    CDependentChannels const* channels = context ? context->GetSrcChannels() : nullptr;
    unsigned int most = 0;
    for (int c = 0; channels && c < channels->GetSize(); ++c)
        if (CPointList const* values = (*channels)[c]->GetPointList())
            most = std::max(most, static_cast<unsigned int>(values->GetCount()));
    return most;
}

// UpdateIndex through a map read as mapped(old) (kNoIndex: the index
// stays), whose entry for old is asked for with ask(old).
template <class MAPPED, class ASK>
bool renumberIndexes(CFaceList const& faces, unsigned int size, bool skipInactive, MAPPED mapped, ASK ask) {
    unsigned int changed = 0;
    auto renumber = [&](int& index) {
        unsigned int const old = static_cast<unsigned int>(index);
        if (old >= size)
            return;
        unsigned int const entry = mapped(old);
        unsigned int const now = entry == kNoIndex ? old : entry;
        changed |= now ^ old;
        index = static_cast<int>(now);
    };
    struct Corners {
        int* idx;
        unsigned int n;
    };
    auto renumberFace = [&](Corners const& face) {
        if (face.n == 3) {  // the common case, unrolled
            renumber(face.idx[0]), renumber(face.idx[1]), renumber(face.idx[2]);
            return true;
        }
        for (unsigned int k = 0; k < face.n; ++k) renumber(face.idx[k]);
        return true;
    };
    // The map entries of a large mesh's faces lie anywhere in a map larger
    // than the caches: each face is renumbered some faces after its entries
    // were asked for.
    CDelayLine<Corners, 32> line;
    faces.ForEachFace(skipInactive, [&](unsigned int, int* idx, unsigned int n) {
        for (unsigned int k = 0; k < n; ++k)
            if (static_cast<unsigned int>(idx[k]) < size)
                ask(static_cast<unsigned int>(idx[k]));
        line.Push(Corners{idx, n}, renumberFace);
    });
    line.Drain(renumberFace);
    return changed != 0;
}

// The points no active face uses, in `points` (one bit a point), from the
// seeds' ranks no active face uses (bit r of `ranks`, one a seed) when the
// faces hold their seeds' ranks: a point that is no seed is used by no face,
// and a seed is used when its rank is.
void unusedPointsOfSeeds(CSeedRanks const& ranked, CBitArray const& ranks, CBitArray& points) {
    points.SetSize(ranked.size, true);
    unsigned int rankWords = 0, seedWords = 0, pointWords = 0;
    unsigned int const* const rankBits = ranks.GetBuffer(rankWords);
    unsigned int const* const seedBits = ranked.seeds.GetBuffer(seedWords);
    unsigned int* const pointBits = points.GetBuffer(pointWords);
    // Most often every seed is in use: no rank bit is set. (The seeds and the
    // points have as many bits, so as many words.)
    if (!ranks.IsOneSet(true)) {
        for (unsigned int w = 0; w < pointWords; ++w) pointBits[w] = ~seedBits[w];
        return;
    }
    for (unsigned int base = 0; base < ranked.size; base += 32) {
        unsigned int const end = std::min(base + 32, ranked.size);
        unsigned int word = 0;
        for (unsigned int p = base; p < end; ++p) {
            unsigned int const entry = ranked.ranks[p];
            unsigned int gone = entry >> 31;
            if (!gone)
                gone = (rankBits[entry >> 5] >> (entry & 31)) & 1u;
            word |= gone << (p - base);
        }
        pointBits[base >> 5] = word;
    }
}

// The first point that is no seed (the point count when every point is one).
unsigned int firstNonSeed(CSeedRanks const& ranked) {
    unsigned int p = 0;
    while (p < ranked.size && !(ranked.ranks[p] & CSeedRanks::kNotSeed)) ++p;
    return p;
}

// The kept faces' array that the face removals of a full clean's channels
// use (see CleanWithRanks); null outside one.
thread_local CXArray<unsigned int, unsigned int>* t_reservedKeptFaces = nullptr;

class CReservedKeptFaces {
public:
    explicit CReservedKeptFaces(CXArray<unsigned int, unsigned int>* kept)
        : m_previous(std::exchange(t_reservedKeptFaces, kept)) {}
    ~CReservedKeptFaces() { t_reservedKeptFaces = m_previous; }
    CReservedKeptFaces(CReservedKeptFaces const&) = delete;
    CReservedKeptFaces& operator=(CReservedKeptFaces const&) = delete;

private:
    CXArray<unsigned int, unsigned int>* m_previous;
};

[[noreturn]] void throwForgedFaceList() { XThrow<CXArchiveException>(kArchiveBadIndex, ""); }

}  // namespace

// ---- record methods -----------------------------------------------------------------------

unsigned int CFacePropertyMethods::GetType() const { return xFourCC("FACE"); }
unsigned int CFacePropertyMethods::GetBaseType() const { return xFourCC("FACE"); }
KELVANE_IMPLEMENT_RUNTIME_CREATE(CFacePropertyMethods, CElementMethods, 1)

// ---- CSingleFace -----------------------------------------------------------------------------

CSingleFace::CSingleFace(CFaceList const& list) : m_pool(3) { SetList(list); }

void CSingleFace::SetList(CFaceList const& list) {
    m_pool.Free();
    m_pool.AddEntry(false, 10);
    m_chunks.InitDataChunks(list.GetDataChunks(), 1);
}

// ---- CFaceList: construction ---------------------------------------------------------------

KELVANE_IMPLEMENT_RUNTIME_CLASS(CFaceList, CXObject, 1)

CFaceList::CFaceList(CFaceList* model) : m_pool(3) {
    if (model)
        m_chunks.InitDataChunks(model->m_chunks, 0);
    else
        m_chunks.AddDataChunk(kChunkFaceProperties, new CFacePropertyMethods, kMainChunkFlags);
}

CFaceList::~CFaceList() {
    CFaceList::RemoveAll();
    FreeScratch();
    FreeGraphs();
}

void CFaceList::RemoveAll() { ResetFaces(true); }

void CFaceList::ResetFaces(bool freePool) {
    FreeScratch();
    FreeGraphs();
    m_pointGraphUses = 0;
    m_edgeGraphUses = 0;
    m_flags = 0;
    m_faceCount = 0;
    if (freePool)
        m_pool.Free();
    m_chunks.RemoveAll();
    MarkChanged();
}

void CFaceList::FreeGraphs() {
    delete m_pointGraph;
    m_pointGraph = nullptr;
    delete m_edgeGraph;
    m_edgeGraph = nullptr;
}

void CFaceList::FreeScratch() {
    delete m_scratch;
    m_scratch = nullptr;
}

CIntHashSet& CFaceList::Scratch() const {
    if (!m_scratch)
        m_scratch = new CIntHashSet;
    return *m_scratch;
}

void CFaceList::FreeExtra() {
    m_pool.FreeExtra(false);
    m_chunks.FreeExtra();
}

void CFaceList::PreAllocate(int faces, int indexes, bool constructed) {
    RemoveAll();
    if (faces < 0 || indexes < 0)
        XThrow<CXInvalidArgException>();
    m_pool.PreAllocate(static_cast<unsigned int>(faces), static_cast<uint64_t>(indexes));
    m_chunks.PreAllocate(faces, constructed);
}

// ---- access --------------------------------------------------------------------------------

CFaceList::FlagReader::FlagReader(CFaceList const& list) {
    if (CElementArray const* main = list.m_chunks.GetMainChunk()) {
        m_data = main->GetData();
        m_stride = main->GetSizeOfElement();
        m_count = static_cast<unsigned int>(std::min(main->GetCount(), list.m_faceCount));
    }
}

void CFaceList::SetFaceIndexes(unsigned int face, int const* indexes, unsigned int count) {
    if (face >= static_cast<unsigned int>(m_faceCount))
        XThrow<CXInvalidArgException>();
    m_pool.SetEntry(face, indexes, count);
    // Writes through the index pointers are not seen: IndexesBelowAsLoaded
    // is for the checks of a load only.
    m_highestLoadedIndex = 0xFFFFFFFFu;
}

bool CFaceList::GetFace(unsigned int face, CFace& view) {
    if (face >= static_cast<unsigned int>(m_faceCount))
        return false;
    view.m_pool = &m_pool;
    view.m_index = face;
    view.m_indexes = m_pool.GetEntry(face, view.m_count);
    view.m_list = this;
    view.m_properties = GetFaceProperties(face);
    return true;
}

// ---- data chunks ---------------------------------------------------------------------------

unsigned int CFaceList::AddDataChunk(unsigned int id, CElementMethods* methods) {
    return m_chunks.AddDataChunk(id, methods, id == kChunkFaceProperties ? kMainChunkFlags : kOtherChunkFlags);
}

bool CFaceList::RemoveDataChunk(unsigned int id) { return m_chunks.RemoveDataChunk(id); }

void CFaceList::AppendDataChunks(CFaceList const* other, bool emptyOnly) {
    if (other)
        m_chunks.AppendDataChunks(other->m_chunks, emptyOnly);
}

// ---- sizing --------------------------------------------------------------------------------

void CFaceList::MarkChanged() {
    m_flags |= kFaceListFacesChanged;
    ++m_changeStamp;
    m_highestLoadedIndex = 0xFFFFFFFFu;
}

void CFaceList::TrimPoolToFaces() {
    if (m_pool.GetEntryCount() > static_cast<unsigned int>(m_faceCount))
        m_pool.SetEntriesSize(static_cast<unsigned int>(m_faceCount), 0, kPoolFlagsOfMode[kSetSizeDefault],
                              nullptr);
}

void CFaceList::SetSize(int count, int capacity, SetSizeMode mode, int grow) {
    if (count < 0 || capacity < 0)
        XThrow<CXInvalidArgException>();
    if (count != m_faceCount)
        MarkChanged();
    unsigned int const poolFlags = kPoolFlagsOfMode[(mode == kSetSizeTight || mode == kSetSizeKeep) ? mode : 0];
    m_pool.SetEntriesSize(static_cast<unsigned int>(count), static_cast<unsigned int>(capacity), poolFlags, nullptr);
    m_chunks.SetDataSize(static_cast<unsigned int>(count), mode == kSetSizeKeep, grow);
    m_faceCount = count;
}

void CFaceList::SetSize(int count, unsigned int const* capacities, int capacity, int grow) {
    RemoveAll();
    if (count < 0 || capacity < 0)
        XThrow<CXInvalidArgException>();
    if (count > 0) {
        m_pool.SetEntriesSize(static_cast<unsigned int>(count), static_cast<unsigned int>(capacity),
                              kPoolFlagsOfMode[kSetSizeDefault], capacities);
        m_chunks.SetDataSize(static_cast<unsigned int>(count), false, grow);
        m_faceCount = count;
    } else if (capacity > 0) {
        m_pool.SetEntriesSize(0, static_cast<unsigned int>(capacity), 0, nullptr);
    }
    MarkChanged();
}

bool CFaceList::ResetKeepingIndexes(int count, int grow) {
    if (count <= 0 || count != m_faceCount || m_pool.GetEntryCount() != static_cast<unsigned int>(count) ||
        !m_pool.IsPacked())
        return false;
    // What RemoveAll and SetSize do, the index pool aside.
    ResetFaces(false);
    m_chunks.SetDataSize(static_cast<unsigned int>(count), false, grow);
    m_faceCount = count;
    MarkChanged();
    return true;
}

int CFaceList::SetSize(CFaceList const& other, int grow) {
    CXArray<unsigned int, unsigned int> capacities;
    capacities.SetSize(other.m_faceCount);
    for (int i = 0; i < other.m_faceCount; ++i)
        capacities[i] = other.m_pool.GetEntryCapacity(static_cast<unsigned int>(i));
    SetSize(capacities.GetSize(), capacities.GetData(), 0, grow);
    return m_faceCount;
}

int CFaceList::ExpandSize(CFaceList const& other) {
    int const added = other.m_faceCount;
    if (added == 0)
        return 0;
    if (static_cast<int64_t>(m_faceCount) + added > INT_MAX)
        XThrow<CXInvalidArgException>();
    CXArray<unsigned int, unsigned int> capacities;
    capacities.SetSize(added);
    for (int i = 0; i < added; ++i)
        capacities[i] = other.m_pool.GetEntryCapacity(static_cast<unsigned int>(i));
    TrimPoolToFaces();
    for (int i = 0; i < added; ++i)
        m_pool.AddEntry(false, capacities[i]);
    m_chunks.ExpandDataSize(static_cast<unsigned int>(added));
    m_faceCount += added;
    MarkChanged();
    return added;
}

void CFaceList::SetSizeAndFlags(int count, unsigned int bits) {
    int const old = m_faceCount;
    SetSize(count, 4, kSetSizeDefault, -1);
    if (count > old)
        SetFacesFlags(static_cast<unsigned int>(old), static_cast<unsigned int>(count), bits, true);
}

void CFaceList::SetSizeAndFlags(CFaceList const& other, unsigned int bits) {
    SetSize(other, -1);
    SetFacesFlags(bits, true);
}

void CFaceList::ExpandSizeAndFlags(CFaceList const& other, unsigned int bits) {
    unsigned int const old = static_cast<unsigned int>(m_faceCount);
    ExpandSize(other);
    SetFacesFlags(old, static_cast<unsigned int>(m_faceCount), bits, true);
}

void CFaceList::SetFacesSize(unsigned int n) {
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        m_pool.InitElementsSize(i, n, CFaceIndexPool::kSetCount);
        if (unsigned int* properties = GetFaceProperties(i)) {
            if (n < 3)
                *properties |= kFaceDegenerate;
            else
                *properties &= ~static_cast<unsigned int>(kFaceDegenerate);
        }
    }
}

// ---- flags ---------------------------------------------------------------------------------

void CFaceList::SetFlag(_FACELIST_PROPERTIES bits, bool on) {
    if (on) {
        m_flags |= bits;
        if (bits & kFaceListFacesChanged)
            ++m_changeStamp;
    } else {
        m_flags &= ~static_cast<unsigned int>(bits);
    }
}

void CFaceList::SetFacesFlags(unsigned int first, unsigned int last, unsigned int bits, bool on) {
    unsigned int const end = std::min(last, static_cast<unsigned int>(m_faceCount));
    for (unsigned int i = first; i < end; ++i) {
        unsigned int* properties = GetFaceProperties(i);
        if (!properties)
            return;
        *properties = on ? (*properties | bits) : (*properties & ~bits);
    }
}

void CFaceList::SetFacesFlags(unsigned int bits, bool on) {
    SetFacesFlags(0, static_cast<unsigned int>(m_faceCount), bits, on);
}

bool CFaceList::InheritFlags(CFaceList& source, _FACE_PROPERTIES testBits, _FACE_PROPERTIES newBits, bool keep) {
    if (source.m_faceCount != m_faceCount)
        return false;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int* properties = GetFaceProperties(i);
        if (!properties)
            break;
        if (hasAllBits(source.GetFaceFlags(i), testBits))
            *properties |= newBits;
        else if (!keep)
            *properties &= ~static_cast<unsigned int>(newBits);
    }
    return true;
}

int CFaceList::GetNumberOfFaces(_FACE_PROPERTIES bits, bool state) const {
    FlagReader const flags(*this);
    int count = 0;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i)
        count += hasAllBits(flags[i], bits) == state;
    return count;
}

int CFaceList::GetNumberOfFaces(unsigned int mask, bool state) const {
    FlagReader const flags(*this);
    int count = 0;
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i)
        count += ((flags[i] & mask) != 0) == state;
    return count;
}

bool CFaceList::IsTriangular(_FACE_PROPERTIES bits, bool state) const {
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int const flags = GetFaceFlags(i);
        if ((flags & kFaceDegenerate) || hasAllBits(flags, bits) != state)
            continue;
        int n = 0;
        GetFaceIndexes(i, n);
        if (n > 3)
            return false;
    }
    return true;
}

// ---- copies --------------------------------------------------------------------------------

void CFaceList::CopyTo(int face, CSingleFace& single) const {
    if (single.m_pool.GetEntryCount() == 0)
        single.m_pool.AddEntry(false, 10);
    if (face < 0 || face >= m_faceCount) {
        single.m_pool.InitElementsSize(0, 0, CFaceIndexPool::kSetCount);
        single.m_chunks.SetDataSize(0, false, -1);
        return;
    }
    int n = 0;
    int const* indexes = m_pool.GetEntry(static_cast<unsigned int>(face), n);
    single.m_pool.SetEntry(0, indexes, static_cast<unsigned int>(n));
    single.m_chunks.SetDataSize(1, true, -1);
    single.m_chunks.CopyData(0, static_cast<unsigned int>(face), m_chunks);
}

void CFaceList::CopyFrom(int face, CSingleFace const& single) {
    if (face < 0 || face >= m_faceCount)
        return;
    m_chunks.CopyData(static_cast<unsigned int>(face), 0, single.m_chunks);
    int n = 0;
    int const* indexes = single.m_pool.GetEntry(0, n);
    m_pool.SetEntry(static_cast<unsigned int>(face), indexes, static_cast<unsigned int>(n));
}

void CFaceList::MoveFace(unsigned int from, unsigned int to) {
    m_chunks.CopyData(to, from, m_chunks);
    m_pool.SetEntry(to, from);
}

CFaceList& CFaceList::operator=(CFaceList const& other) {
    if (&other == this)
        return *this;
    // The indexes and the records are copied apart and taken in whole: a
    // block refused part way leaves this list as it was, never a face count
    // over another list's records or the old indexes under the new records.
    CFaceIndexPool pool;
    pool.Copy(other.m_pool, false, true);
    m_chunks.AssignData(other.m_chunks, static_cast<unsigned int>(other.m_faceCount));
    m_pool.Swap(pool);
    m_faceCount = other.m_faceCount;
    m_flags = 0;
    FreeScratch();
    FreeGraphs();
    m_pointGraphUses = 0;
    m_edgeGraphUses = 0;
    MarkChanged();
    return *this;
}

void CFaceList::Inherit(CFaceList const& other) {
    m_flags = 0;
    m_chunks.InitDataChunks(other.m_chunks, static_cast<unsigned int>(m_faceCount));
}

// ---- update and orientation ----------------------------------------------------------------

bool CFaceList::UpdateList(CGeomInfo const* context) {
    (void)context;
    if (!(m_flags & kFaceListFacesChanged))
        return false;
    // The use counts stay: the next request rebuilds the graphs.
    FreeGraphs();
    m_flags &= ~static_cast<unsigned int>(kFaceListFacesChanged);
    return true;
}

void CFaceList::FlipNormals(_FACE_PROPERTIES bits, bool state) {
    for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
        unsigned int const flags = GetFaceFlags(i);
        if (flags & kFaceInactive)
            continue;
        if (bits != 0 && hasAllBits(flags, bits) != state)
            continue;
        int n = 0;
        int* indexes = GetFaceIndexes(i, n);
        reverseIndexes(indexes, n);
    }
}

// ---- cleaning --------------------------------------------------------------------------------

void CFaceList::CollectChannelFaceLists(CGeomInfo const* context, CXArray<CFaceList*, CFaceList*>& lists,
                                        bool withGenerated) {
    lists.RemoveAll();
    CDependentChannels const* channels = context ? context->GetSrcChannels() : nullptr;
    for (int i = 0; channels && i < channels->GetSize(); ++i) {
        CChannel const* channel = (*channels)[i];
        if (channel->GetFaceList() && (withGenerated || !channel->IsFlagSet(kChannelGenerated)))
            lists.Add(channel->GetFaceList());
    }
}

void CFaceList::CleanPointsIndex(CGeomInfo const* context) {
    CXArray<CFaceList*, CFaceList*> lists;
    CollectChannelFaceLists(context, lists, false);
    CleanPointsIndex(lists.GetData(), static_cast<unsigned int>(lists.GetSize()));
}

void CFaceList::CleanPointsIndex(CFaceList* const* channelLists, unsigned int channelCount) {
    CleanPointsIndexAndCount(channelLists, channelCount);
}

int CFaceList::CleanPointsIndexAndCount(CFaceList* const* channelLists, unsigned int channelCount,
                                        CBitArray* unused) {
    // A channel face that parallels face i, when its list has one.
    auto channelFace = [&](unsigned int c, unsigned int i) -> CFaceList* {
        CFaceList* list = channelLists[c];
        return (list && i < static_cast<unsigned int>(list->m_faceCount) && i < list->m_pool.GetEntryCount())
                   ? list
                   : nullptr;
    };
    auto markDegenerate = [&](unsigned int i) {
        *GetFaceProperties(i) |= kFaceDegenerate;
        for (unsigned int c = 0; c < channelCount; ++c)
            if (CFaceList* list = channelFace(c, i))
                if (unsigned int* properties = list->GetFaceProperties(i))
                    *properties |= kFaceDegenerate | kFaceLostGeometry;
    };
    FlagReader const flags(*this);
    unsigned int words = 0;
    unsigned int* const bits = unused ? unused->GetBuffer(words) : nullptr;
    unsigned int const points = unused ? unused->GetSize() : 0;
    int kept = 0;
    // Counts the face once it is done with; its points are used when it is
    // still active (indexes past the points are ignored).
    auto finish = [&](unsigned int i, int const* idx, int n) {
        unsigned int const faceFlags = flags[i];
        kept += (faceFlags & kFaceDegenerate) == 0;
        if (!bits || (faceFlags & kFaceInactive))
            return;
        for (int k = 0; k < n; ++k) {
            unsigned int const point = static_cast<unsigned int>(idx[k]);
            if (point < points)
                bits[point >> 5] &= ~(1u << (point & 31));
        }
    };
    ForEachFace(false, [&](unsigned int i, int* idx, unsigned int corners) {
        int n = static_cast<int>(corners);
        // Inactive faces and faces without a flag record are left as they are.
        if (!flags.Has(i) || (flags[i] & kFaceInactive)) {
            finish(i, idx, n);
            return;
        }
        if (n == 3) {
            if (idx[0] == idx[1] || idx[1] == idx[2] || idx[0] == idx[2])
                markDegenerate(i);
            finish(i, idx, n);
            return;
        }
        if (n >= 4) {
            // A corner repeated one or two places further on goes: (a, b, a, c)
            // becomes (b, a, c).
            int j = 0;
            while (j < n) {
                if (idx[j] == idx[(j + 1) % n] || idx[j] == idx[(j + 2) % n]) {
                    m_pool.RemoveElementInEntry(i, static_cast<unsigned int>(j));
                    for (unsigned int c = 0; c < channelCount; ++c) {
                        CFaceList* list = channelFace(c, i);
                        if (!list || (list->GetFaceFlags(i) & kFaceInactive))
                            continue;
                        int channelCorners = 0;
                        list->m_pool.GetEntry(i, channelCorners);
                        if (channelCorners > j)
                            list->m_pool.RemoveElementInEntry(i, static_cast<unsigned int>(j));
                    }
                    --n;
                    idx = m_pool.GetEntry(i, n);
                } else {
                    ++j;
                }
            }
        }
        if (n < 3)
            markDegenerate(i);
        finish(i, idx, n);
    });
    return kept;
}

bool CFaceList::Clean(CGeomInfo const* context, bool cleanIndexes, CXArray<unsigned int, unsigned int>* faceMap) {
    return CleanFaces(context, cleanIndexes, faceMap, nullptr);
}

bool CFaceList::CleanFaces(CGeomInfo const* context, bool cleanIndexes, CXArray<unsigned int, unsigned int>* faceMap,
                           CBitArray* unused) {
    // Inside a full clean the kept faces' array is the one it has sized.
    CXArray<unsigned int, unsigned int> own;
    CXArray<unsigned int, unsigned int>& kept = t_reservedKeptFaces ? *t_reservedKeptFaces : own;
    if (!PrepareFaceRemoval(context, cleanIndexes, faceMap, unused, kept))
        return false;
    KeepFaces(kept);
    return true;
}

void CFaceList::PrepareChannelFaceRemovals(CGeomInfo const* context, int faceCount,
                                           CXArray<unsigned int, unsigned int>& kept) {
    // Sized once and emptied: each removal sizes it again without a block.
    kept.SetSize(faceCount, -1);
    kept.SetSize(0, -1);
    CDependentChannels const* channels = context ? context->GetSrcChannels() : nullptr;
    for (int c = 0; channels && c < channels->GetSize(); ++c) {
        CFaceList* const list = (*channels)[c]->GetFaceList();
        if (list && list->GetSize() == faceCount)
            list->m_pool.PrepareKeep();
    }
}

bool CFaceList::PrepareFaceRemoval(CGeomInfo const* context, bool cleanIndexes,
                                   CXArray<unsigned int, unsigned int>* faceMap, CBitArray* unused,
                                   CXArray<unsigned int, unsigned int>& kept) {
    assert(cleanIndexes || !unused);
    int const n = m_faceCount;
    int keptCount;
    if (cleanIndexes) {
        CXArray<CFaceList*, CFaceList*> lists;
        CollectChannelFaceLists(context, lists, false);
        keptCount = CleanPointsIndexAndCount(lists.GetData(), static_cast<unsigned int>(lists.GetSize()), unused);
    } else {
        keptCount = GetNumberOfFaces(kFaceDegenerate, false);
    }
    if (keptCount == n) {
        if (faceMap)
            faceMap->SetSize(0, -1);
        return false;
    }
    unsigned int* map = nullptr;
    if (faceMap) {
        faceMap->SetSize(n, -1);
        map = faceMap->GetData();
    }
    if (keptCount == 0) {
        if (map)
            std::fill(map, map + n, kNoIndex);
        kept.SetSize(0, -1);
        return true;
    }
    // The kept faces in order; records and pool entries then move in one
    // pass each, rather than face by face through every chunk. (Every face
    // has its pool entry: the sizing keeps the two in step.)
    assert(m_pool.GetEntryCount() >= static_cast<unsigned int>(n));
    FlagReader const flags(*this);
    kept.SetSize(keptCount, -1);
    unsigned int* sources = kept.GetData();
    unsigned int w = 0;
    for (unsigned int i = 0; i < static_cast<unsigned int>(n); ++i) {
        bool const drop = (flags[i] & kFaceDegenerate) != 0;
        if (map)
            map[i] = drop ? kNoIndex : w;
        if (!drop)
            sources[w++] = i;
    }
    m_pool.PrepareKeep();
    return true;
}

void CFaceList::KeepFaces(CXArray<unsigned int, unsigned int> const& kept) {
    MarkChanged();
    if (kept.GetSize() == 0) {
        RemoveAll();
        return;
    }
    unsigned int const w = static_cast<unsigned int>(kept.GetSize());
    m_chunks.KeepData(kept.GetData(), w);
    m_pool.KeepEntries(kept.GetData(), w);
    SetSize(static_cast<int>(w), 4, kSetSizeDefault, -1);
    FreeExtra();
}

bool CFaceList::Clean(CGeomInfo const* context) { return CleanWithRanks(context, nullptr); }

bool CFaceList::CleanRankedBySeeds(CGeomInfo const* context, CSeedRanks const& ranked) {
    return CleanWithRanks(context, &ranked);
}

bool CFaceList::CleanWithRanks(CGeomInfo const* context, CSeedRanks const* ranked) {
    CKeptIndexMap keptFaceMap, keptPointMap, keptFaces;
    CXArray<unsigned int, unsigned int>& faceMap = keptFaceMap.get();
    CXArray<unsigned int, unsigned int>& pointMap = keptPointMap.get();
    CXArray<unsigned int, unsigned int>& kept = keptFaces.get();
    CPointList* points = context ? context->GetSrcPointList(false) : nullptr;
    unsigned int const pointCount = points ? static_cast<unsigned int>(points->GetCount()) : 0;
    if (ranked && (!points || ranked->size != pointCount)) {
        UpdateIndexFromSeedRanks(*ranked);
        ranked = nullptr;
    }
    // The clean removes faces, points and channel faces and values all or
    // none: every block it asks for is taken before the first list loses
    // anything (the marks of CleanPointsIndex excepted), so that a refused
    // one leaves the lists in step. The points go before the faces, as
    // their clean asks for its maps; the channels' cleans, which follow the
    // faces, find theirs taken here.
    //
    // The points that no active face uses are found on the walk that cleans
    // the faces: the faces it leaves active are those that stay. On faces
    // that hold seed ranks the walk finds the ranks in use, the same test
    // on the same corners (the ranks number the seeds one to one), with one
    // bit a seed: the corners past the seeds' ranks are past the points.
    CBitArray unused, unusedPoints;
    if (points)
        unused.SetSize(ranked ? ranked->count : pointCount, true);
    bool const facesGo = PrepareFaceRemoval(context, true, &faceMap, points ? &unused : nullptr, kept);
    bool changed = facesGo;
    CKeptIndexMap keptChannelFaces;
    CReservedKeptFaces const reserved(facesGo ? &keptChannelFaces.get() : nullptr);
    if (facesGo)
        PrepareChannelFaceRemovals(context, faceMap.GetSize(), keptChannelFaces.get());
    std::optional<CValueCleanReserve> values;
    if (unsigned int const most = largestChannelValueCount(context))
        values.emplace(most);
    CScratchBlock<unsigned int> seedOf(ranked ? ranked->count : 0);
    if (ranked)
        unusedPointsOfSeeds(*ranked, unused, unusedPoints);
    bool pointsChanged = false;
    // A large list's faces are renumbered through the narrow form of the
    // map, whose entries they read at random.
    CKeptRanks ranks;
    bool const narrow = !ranked && points && points->GetCount() >= KeptRanksFrom();
    if (points && points->CleanUnused(ranked ? &unusedPoints : &unused, &pointMap, nullptr, narrow ? &ranks : nullptr)) {
        if (ranked && static_cast<unsigned int>(points->GetCount()) == ranked->count) {
            // Every seed stayed: the faces hold the clean's numbering already.
            // A point kept keeps its index up to the first that went and
            // moves down after it; the renumbering would have told so, as
            // every point kept is used by a face left active.
            changed = firstNonSeed(*ranked) < ranked->count;
        } else {
            if (ranked)
                UpdateIndexFromSeedRanks(*ranked, seedOf.get());
            changed = narrow ? UpdateIndex(ranks, true) : UpdateIndex(&pointMap, true);
        }
        points->SetFlag(kPointListChanged, true);
        pointsChanged = true;
    } else if (ranked && pointCount != ranked->count) {
        UpdateIndexFromSeedRanks(*ranked, seedOf.get());
    }
    if (facesGo)
        KeepFaces(kept);
    if (changed)
        MarkChanged();
    bool const channelsChanged = cleanSourceChannels(context, faceMap, pointMap);
    return changed || channelsChanged || pointsChanged;
}

int& CFaceList::KeptRanksFrom() {
    static int from = 1 << 22;
    return from;
}

bool CFaceList::UpdateIndex(unsigned int const* map, unsigned int size, bool skipInactive) {
    if (!map || size == 0)
        return false;
    return renumberIndexes(
        *this, size, skipInactive, [map](unsigned int old) { return map[old]; },
        [map](unsigned int old) { __builtin_prefetch(map + old); });
}

bool CFaceList::UpdateIndex(CKeptRanks const& ranks, bool skipInactive) {
    uint16_t const* const rank = ranks.rank.get();
    unsigned int const* const base = ranks.base.get();
    if (!rank || ranks.size == 0)
        return false;
    return renumberIndexes(
        *this, ranks.size, skipInactive,
        [rank, base](unsigned int old) {
            unsigned int const r = rank[old];
            return r == CKeptRanks::kGone ? kNoIndex : base[old >> CKeptRanks::kBlockShift] + r;
        },
        [rank](unsigned int old) { __builtin_prefetch(rank + old); });
}

bool CFaceList::UpdateIndexToSeedRanks(CSeedRanks const& ranked) {
    unsigned int const* const ranks = ranked.ranks;
    if (!ranks || ranked.size == 0)
        return false;
    unsigned int seen = 0;  // kNotSeed once an active face uses a point that is no seed
    renumberIndexes(
        *this, ranked.size, true,
        [ranks, &seen](unsigned int old) {
            unsigned int const entry = ranks[old];
            seen |= entry;
            return entry & ~CSeedRanks::kNotSeed;
        },
        [ranks](unsigned int old) { __builtin_prefetch(ranks + old); });
    return (seen & CSeedRanks::kNotSeed) != 0;
}

void CFaceList::UpdateIndexFromSeedRanks(CSeedRanks const& ranked) {
    CScratchBlock<unsigned int> seedOf(ranked.count);
    UpdateIndexFromSeedRanks(ranked, seedOf.get());
}

void CFaceList::UpdateIndexFromSeedRanks(CSeedRanks const& ranked, unsigned int* seedOf) {
    for (unsigned int p = 0; p < ranked.size; ++p)
        if (!(ranked.ranks[p] & CSeedRanks::kNotSeed))
            seedOf[ranked.ranks[p]] = p;
    UpdateIndex(seedOf, ranked.count, true);
}

bool CFaceList::UpdateIndex(CXArray<unsigned int, unsigned int> const* map, bool skipInactive) {
    if (!map)
        return false;
    return UpdateIndex(map->GetData(), static_cast<unsigned int>(map->GetSize()), skipInactive);
}

namespace {

// Walks the moves of a reorder by the gather table g (g[b]: the old index
// of the face that ends at position b), one cycle at a time from its lowest
// position i: save(i), then move(c, b) along the cycle, then restore(c) at
// its end. Each position is written once, while it still holds its own face
// (saved, or not yet moved): what a write asks depends only on the faces as
// they were. g is used up.
template <class SAVE, class MOVE, class RESTORE>
void walkReorderMoves(unsigned int* g, unsigned int n, SAVE save, MOVE move, RESTORE restore) {
    for (unsigned int i = 0; i < n; ++i) {
        if (g[i] == kNoIndex || g[i] == i)
            continue;
        save(i);
        unsigned int b = i;
        unsigned int c = g[i];
        for (;;) {
            g[b] = kNoIndex;
            if (c != b)
                move(c, b);
            unsigned int const d = g[c];
            if (d == i)
                break;
            b = c;
            c = d;
        }
        restore(c);
        g[c] = kNoIndex;
    }
}

unsigned int faceSize(CFaceList const& list, unsigned int face) {
    int n = 0;
    list.GetFaceIndexes(face, n);
    return static_cast<unsigned int>(n);
}

}  // namespace

bool CFaceList::ReorderFaces(unsigned int const* order, unsigned int n, bool inverse) {
    CFaceReorder reorder(order, n, inverse);
    if (!reorder.Prepare(*this))
        return false;
    reorder.Apply();
    return true;
}

CFaceReorder::CFaceReorder(unsigned int const* order, unsigned int n, bool inverse)
    : m_order(order), m_count(n), m_inverse(inverse) {
    if (!order || n == 0)
        return;
    // A table that is not a permutation would lose some faces and copy others.
    CBitArray seen;
    seen.SetSize(n, false);
    for (unsigned int i = 0; i < n; ++i) {
        if (order[i] >= n || seen.IsBitSet(order[i]))
            return;
        seen.SetBit(order[i]);
    }
    m_gather.SetSize(static_cast<int>(n));
    m_permutation = true;
}

CFaceReorder::~CFaceReorder() {
    for (int k = 0; k < m_lists.GetSize(); ++k) delete m_lists[k].saved;
}

unsigned int* CFaceReorder::Gather() {
    unsigned int* g = m_gather.GetData();
    for (unsigned int i = 0; i < m_count; ++i) {
        if (m_inverse)
            g[m_order[i]] = i;
        else
            g[i] = m_order[i];
    }
    return g;
}

bool CFaceReorder::Prepare(CFaceList& list) {
    if (!m_permutation || m_count != static_cast<unsigned int>(list.m_faceCount))
        return false;
    // The saved face takes the largest face once, so that no later copy
    // into it grows it.
    std::unique_ptr<CSingleFace> saved(new CSingleFace(list));
    unsigned int largest = 0;
    for (unsigned int i = 1; i < m_count; ++i)
        if (faceSize(list, i) > faceSize(list, largest))
            largest = i;
    list.CopyTo(static_cast<int>(largest), *saved);
    // A face moving into the place of a smaller one grows the pool.
    CFaceIndexPool::ResizePlan plan(list.m_pool);
    unsigned int savedSize = 0;
    walkReorderMoves(
        Gather(), m_count, [&](unsigned int i) { savedSize = faceSize(list, i); },
        [&](unsigned int from, unsigned int to) { plan.Resize(to, faceSize(list, from)); },
        [&](unsigned int to) { plan.Resize(to, savedSize); });
    list.m_pool.Reserve(plan);
    m_lists.Add(PreparedList{&list, saved.get()});
    saved.release();
    return true;
}

void CFaceReorder::Apply() {
    for (int k = 0; k < m_lists.GetSize(); ++k) {
        CFaceList& list = *m_lists[k].list;
        CSingleFace& saved = *m_lists[k].saved;
        walkReorderMoves(
            Gather(), m_count, [&](unsigned int i) { list.CopyTo(static_cast<int>(i), saved); },
            [&](unsigned int from, unsigned int to) { list.MoveFace(from, to); },
            [&](unsigned int to) { list.CopyFrom(static_cast<int>(to), saved); });
        list.MarkChanged();
    }
}

void CFaceList::SaveFacesIndex() {
    m_chunks.AddDataChunk(kChunkFaceOriginalIndex, new COriginalIndexMethods, kOtherChunkFlags);
    CElementArray* array = m_chunks.GetData(kChunkFaceOriginalIndex);
    for (int i = 0; i < m_faceCount && i < array->GetCount(); ++i) {
        int32_t const value = i;
        std::memcpy(array->GetElement(i), &value, sizeof value);
    }
}

CElementMethods* CFaceList::CreatePropertyMethods() const { return new CFacePropertyMethods; }

// ---- checksum and archive ------------------------------------------------------------------

unsigned int CFaceList::GetChecksum(unsigned int flags) const {
    uint32_t h = 0;
    if (!(flags & (kChecksumIndexes | kChecksumRecords)))
        return 0;
    if (flags & kChecksumIndexes) {
        for (unsigned int i = 0; i < static_cast<unsigned int>(m_faceCount); ++i) {
            if (GetFaceFlags(i) & kFaceInactive)
                continue;
            int n = 0;
            int const* idx = m_pool.GetEntry(i, n);
            for (int k = 0; k < n; ++k)
                h = HashW32u(h + static_cast<uint32_t>(idx[k]));
        }
    }
    if (flags & kChecksumRecords) {
        unsigned int position = m_chunks.GetFirstChunk();
        while (position != CDataChunk::kNoChunk) {
            unsigned int id = 0;
            m_chunks.GetNextChunk(position, id);
            if (CElementArray const* array = m_chunks.GetData(id))
                h += HashW64((static_cast<uint64_t>(id) << 32) | array->GetChecksum());
        }
    }
    return h;
}

void CFaceList::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(m_faceCount) << static_cast<uint32_t>(m_flags & kFaceListKept);
        m_pool.Serialize(archive);
        if (m_chunks.HasDataChunk(kChunkFaceGridCache)) {
            // The grid cache records point into memory: they stay out.
            CDataChunk chunks;
            chunks.CopyData(m_chunks);
            chunks.RemoveDataChunk(kChunkFaceGridCache);
            chunks.Serialize(archive);
        } else {
            m_chunks.Serialize(archive);
        }
        return;
    }
    RemoveAll();
    uint32_t count = 0;
    uint32_t flags = 0;
    archive >> count >> flags;
    // The highest index as unsigned, in the pass that checks the entries:
    // a negative one shows as above INT_MAX.
    unsigned int highest = 0;
    try {
        if (count > static_cast<uint32_t>(INT_MAX))
            throwForgedFaceList();
        m_pool.Serialize(archive, [&highest](int const* idx, unsigned int n) {
            // The face's own highest first: one step per face in the chain
            // through `highest`, not one per index.
            unsigned int face = 0;
            for (unsigned int k = 0; k < n; ++k) face = std::max(face, static_cast<unsigned int>(idx[k]));
            highest = std::max(highest, face);
        });
        m_chunks.Serialize(archive);
        // Every face needs its pool entry and its flag record; point indexes
        // are never negative.
        if (m_pool.GetEntryCount() < count || m_chunks.GetDataSize() != count)
            throwForgedFaceList();
        CElementArray const* main = m_chunks.GetMainChunk();
        if (m_chunks.GetMainChunkID() != kChunkFaceProperties || !main ||
            main->GetSizeOfElement() < GetMinPropertySize())
            throwForgedFaceList();
        if (highest > static_cast<unsigned int>(INT_MAX))
            throwForgedFaceList();
        // Grid cache records from elsewhere are never trusted.
        m_chunks.RemoveDataChunk(kChunkFaceGridCache);
    } catch (...) {
        m_pool.Free();
        m_chunks.DeleteAll();
        m_chunks.AddDataChunk(kChunkFaceProperties, CreatePropertyMethods(), kMainChunkFlags);
        m_flags = 0;
        throw;
    }
    m_faceCount = static_cast<int>(count);
    m_flags = flags;
    m_highestLoadedIndex = highest;
}

}  // namespace kelvane
