// Channel base: the ID counter, lists and flags, the archive form, copying,
// the connection graph from geometry points to channel values, cleaning in
// step with the geometry and the value weld.
#include "3DModule/Channel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Face.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/DelayLine.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr unsigned int kNoIndex = 0xFFFFFFFF;

// The ID counter and the live-channel count in one word (count in the high
// half, next ID in the low half), so that channels made and dropped inside
// parallel loops never see one half moved without the other: the restart at
// the first ID when the last channel goes must not race a new channel.
std::atomic<uint64_t> channelCounter{kFirstChannelID};

uint32_t liveOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint32_t nextOf(uint64_t state) { return static_cast<uint32_t>(state); }
uint64_t packCounter(uint32_t live, uint32_t next) { return (uint64_t(live) << 32) | next; }

// Applies the change atomically; returns the state it replaced.
template <class CHANGE>
uint64_t updateCounter(CHANGE change) {
    uint64_t old = channelCounter.load(std::memory_order_relaxed);
    while (!channelCounter.compare_exchange_weak(old, change(old), std::memory_order_acq_rel)) {
    }
    return old;
}

// Resource ids and default texts of the type names.
struct TypeName {
    _Channel3DType type;
    unsigned int resource;
    char const* text;
};
constexpr TypeName kTypeNames[] = {
    {kChannelUVW, 349, "UV"},
    {kChannelVC, 350, "VC"},
    {kChannelWeight, 351, "Weight"},
    {kChannelPointNormal, 347, "Points"},
    {kChannelFaceNormal, 346, "Faces"},
    {kChannelSpecNormal, 348, "Normals"},
};

[[noreturn]] void throwMalformed(ArchiveExceptionType cause) { XThrow<CXArchiveException>(cause, ""); }

// The u32 presence word of a list: 0 or 1, nothing else.
bool readPresence(CXArchive& archive) {
    uint32_t word = 0;
    archive >> word;
    if (word > 1)
        throwMalformed(kArchiveGeneric);
    return word == 1;
}

// The faces of a face list read in place, without a call per face: flags
// through the list's flag reader, indexes from the face's pool entry. A null
// list has no faces.
class FaceReader {
public:
    explicit FaceReader(CFaceList const* faces) {
        if (!faces)
            return;
        m_pool = &faces->GetIndexPool();
        m_size = faces->GetSize();
        m_flags = CFaceList::FlagReader(*faces);
    }
    int GetSize() const { return m_size; }
    // Both for faces below the size only.
    unsigned int Flags(int face) const { return m_flags[static_cast<unsigned int>(face)]; }
    int const* Indexes(int face, int& count) const { return m_pool->GetEntry(static_cast<unsigned int>(face), count); }

private:
    CFaceIndexPool const* m_pool = nullptr;
    int m_size = 0;
    CFaceList::FlagReader m_flags;
};

// Adds to counts[p] every corner at p of a geometry face without the
// degenerate flag (indexes outside the points are passed over); returns
// whether any face has the flag.
bool countActiveCorners(FaceReader const& geometry, int pointCount, unsigned int* counts) {
    bool degenerate = false;
    for (int f = 0; f < geometry.GetSize() && pointCount > 0; ++f) {
        if (geometry.Flags(f) & kFaceDegenerate) {
            degenerate = true;
            continue;
        }
        int n = 0;
        int const* indexes = geometry.Indexes(f, n);
        for (int k = 0; k < n; ++k)
            if (indexes[k] >= 0 && indexes[k] < pointCount)
                ++counts[indexes[k]];
    }
    return degenerate;
}

// Calls visit(point, value, face) for every corner that the connection
// graph lists, in the graph's order (face order, then corner order): the
// corners of a face that is neither degenerate in the geometry nor inactive
// in the channel, below both faces' index counts, at a geometry point below
// pointCount. Stops, returning false, when visit returns false.
template <class VISIT>
bool forEachGraphCorner(FaceReader const& geometry, FaceReader const& channel, int pointCount, VISIT visit) {
    int const faceCount = std::min(geometry.GetSize(), channel.GetSize());
    for (int f = 0; f < faceCount; ++f) {
        if ((geometry.Flags(f) & kFaceDegenerate) || (channel.Flags(f) & kFaceInactive))
            continue;
        int n = 0;
        int const* points = geometry.Indexes(f, n);
        int nc = 0;
        int const* values = channel.Indexes(f, nc);
        for (int k = 0; k < n && k < nc; ++k)
            if (points[k] >= 0 && points[k] < pointCount && !visit(points[k], values[k], f))
                return false;
    }
    return true;
}

// Calls visit(point, value) for every corner of an active channel face (in
// face order, then corner order), value a reference into the face's
// indexes; point is the corner's geometry point when the connection graph
// lists the corner (see forEachGraphCorner: the graph's corners come in the
// same order), -1 otherwise.
template <class VISIT>
void forEachChannelCorner(FaceReader const& geometry, CFaceList const& channelFaces, int pointCount, VISIT visit) {
    CFaceIndexPool const& pool = channelFaces.GetIndexPool();
    CFaceList::FlagReader const flags(channelFaces);
    unsigned int const pooled =
        std::min(static_cast<unsigned int>(channelFaces.GetSize()), pool.GetEntryCount());
    int const geometryCount = geometry.GetSize();
    for (unsigned int face = 0; face < pooled; ++face) {
        if (flags[face] & kFaceInactive)
            continue;
        int nc = 0;
        int* const values = pool.GetEntry(face, nc);
        int const f = static_cast<int>(face);
        int n = 0;
        int const* points = nullptr;
        if (nc > 0 && f < geometryCount && !(geometry.Flags(f) & kFaceDegenerate))
            points = geometry.Indexes(f, n);
        for (int k = 0; k < nc; ++k) {
            int const p = k < n ? points[k] : -1;
            visit(p >= 0 && p < pointCount ? p : -1, values[k]);
        }
    }
}

// forEachChannelCorner without the geometry: visit(value) for every corner
// of an active channel face, in the same order.
template <class VISIT>
void forEachActiveChannelCorner(CFaceList const& channelFaces, VISIT visit) {
    CFaceIndexPool const& pool = channelFaces.GetIndexPool();
    CFaceList::FlagReader const flags(channelFaces);
    unsigned int const pooled =
        std::min(static_cast<unsigned int>(channelFaces.GetSize()), pool.GetEntryCount());
    pool.ForEachEntry(0, pooled, [&](unsigned int face, int* values, unsigned int nc) {
        if (!(flags[face] & kFaceInactive))
            for (unsigned int k = 0; k < nc; ++k) visit(values[k]);
    });
}

// Unsigned 32-bit popcount without a call (the build targets no popcount
// instruction).
unsigned int bitsSet(uint32_t x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    return (((x + (x >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// What the grouped single-use merge leaves for the clean that follows it
// when every corner naming a value is one the merge saw (see
// mergeSingleUseValues and renumberAfterGroupedMerge): each merged corner's
// value after the merge, in the merge's order (corners grouped by point
// ranges), where each range's corners start, and the values that no active
// corner names after the merge.
struct GroupedMerge {
    static constexpr int kGroupShift = 12;
    static constexpr uint16_t kNotMerged = 0xFFFF;
    bool taken = false;
    // Each active channel corner's group in walk order, kNotMerged for a
    // corner the merge does not see: the renumbering reads these instead
    // of the geometry's faces.
    CScratchBlock<uint16_t> groupOf;
    CScratchBlock<int> values;
    CScratchBlock<uint64_t> starts;
    uint64_t total = 0;  // merged corners
    CBitArray unused;
};

// Specified normals compared exactly (the weld at tolerance 0), with a key
// that equal normals share and unequal ones do not, so that a crowded
// point's merge can group its values by key instead of comparing each pair.
struct ExactNormalEqual {
    using Key = std::array<uint32_t, 3>;
    bool operator()(CPt const* a, CPt const* b) const {
        C3DTVector<float> const& na = *static_cast<C3DTVector<float> const*>(a);
        C3DTVector<float> const& nb = *static_cast<C3DTVector<float> const*>(b);
        return na.x == nb.x && na.y == nb.y && na.z == nb.z;
    }
    // False for a normal equal to none, NaN in a component; -0 keys as 0.
    static bool KeyOf(CPt const* value, Key& key) {
        C3DTVector<float> const& n = *static_cast<C3DTVector<float> const*>(value);
        float const components[3] = {n.x, n.y, n.z};
        for (int i = 0; i < 3; ++i) {
            float const c = components[i] == 0.0f ? 0.0f : components[i];
            if (c != c)
                return false;
            std::memcpy(&key[static_cast<size_t>(i)], &c, sizeof c);
        }
        return true;
    }
};

template <class EQUAL, class = void>
struct HasExactKey : std::false_type {};
template <class EQUAL>
struct HasExactKey<EQUAL, std::void_t<typename EQUAL::Key> > : std::true_type {};
template <class EQUAL, class = void>
struct KeyOfEqual {
    using Type = char;
};
template <class EQUAL>
struct KeyOfEqual<EQUAL, std::void_t<typename EQUAL::Key> > {
    using Type = typename EQUAL::Key;
};
template <class EQUAL>
using KeyOrNone = typename KeyOfEqual<EQUAL>::Type;

// The weld's merge, one geometry point at a time (points in order): the
// distinct usable values of the point's corners in corner order (indexes
// outside the values, values flagged without face or null are not usable),
// each still open one absorbing the later open ones equal to it:
// map[absorbed] = absorber, and the absorbed value is closed for good.
template <class EQUAL>
class ValueMerger {
public:
    ValueMerger(CPointList const& list, unsigned int* map, EQUAL equal)
        : m_records(list.GetData()), m_stride(list.GetSizeOfElement()), m_values(list.GetCount()), m_map(map),
          m_equal(equal) {}

    // The corners of one point: count elements, valueOf(element) their value index.
    template <class ELEMENT, class VALUE_OF>
    void MergeAt(ELEMENT const* elements, int count, VALUE_OF valueOf) {
        if (m_room.GetSize() < count)
            m_room.SetSize(count);
        int* const candidates = m_room.GetData();
        int distinct = 0;
        // A point of many corners (the apex of a fan, a stack of repeated
        // facets) finds its repeated values by a mark per value instead of
        // searching the candidates, which costs its corners squared.
        bool const marked = count > kSearchedCorners;
        if (marked && !m_seenAt.get()) {
            m_seenAt.Allocate(static_cast<size_t>(m_values));
            std::memset(m_seenAt.get(), 0, sizeof(unsigned int) * static_cast<size_t>(m_values));
        }
        unsigned int const mark = marked ? ++m_marks : 0;
        for (int e = 0; e < count; ++e) {
            int const value = valueOf(elements[e]);
            if (value < 0 || value >= m_values || (Record(value)->m_flags & (kPointNoFace | kNormalNull)))
                continue;
            if (marked) {
                unsigned int& seen = m_seenAt.get()[value];
                if (seen != mark) {
                    seen = mark;
                    candidates[distinct++] = value;
                }
                continue;
            }
            int c = 0;
            while (c < distinct && candidates[c] != value) ++c;
            if (c == distinct)
                candidates[distinct++] = value;
        }
        if constexpr (HasExactKey<EQUAL>::value) {
            if (distinct > kSearchedCorners) {
                MergeByKey(candidates, distinct);
                return;
            }
        }
        for (int i = 0; i < distinct; ++i) {
            int const a = candidates[i];
            if (m_map[a] != kNoIndex)
                continue;
            for (int j = i + 1; j < distinct; ++j) {
                int const b = candidates[j];
                if (m_map[b] == kNoIndex && m_equal(Record(a), Record(b))) {
                    m_map[b] = static_cast<unsigned int>(a);
                    ++m_merged;
                }
            }
        }
    }
    uint64_t GetMerged() const { return m_merged; }

private:
    // The pairwise merge's outcome where equality is sameness of keys: each
    // open candidate is absorbed by the first open candidate of its key.
    void MergeByKey(int const* candidates, int distinct) {
        m_keyed.clear();
        for (int i = 0; i < distinct; ++i) {
            typename EQUAL::Key key;
            if (m_map[candidates[i]] == kNoIndex && EQUAL::KeyOf(Record(candidates[i]), key))
                m_keyed.emplace_back(key, i);
        }
        // By key, then by place among the candidates.
        std::sort(m_keyed.begin(), m_keyed.end());
        for (size_t first = 0, k = 1; k <= m_keyed.size(); ++k) {
            if (k < m_keyed.size() && m_keyed[k].first == m_keyed[first].first) {
                m_map[candidates[m_keyed[k].second]] = static_cast<unsigned int>(candidates[m_keyed[first].second]);
                ++m_merged;
            } else {
                first = k;
            }
        }
    }

    CPt const* Record(int value) const {
        return reinterpret_cast<CPt const*>(m_records + static_cast<uint64_t>(value) * m_stride);
    }

    unsigned char const* m_records;
    uint64_t m_stride;
    int m_values;
    unsigned int* m_map;
    // Up to this many corners a point's candidates are searched.
    static constexpr int kSearchedCorners = 64;

    EQUAL m_equal;
    CXArray<int, int> m_room;  // the candidates of one point
    // Per value, the mark of the last many-cornered point that named it.
    CScratchBlock<unsigned int> m_seenAt;
    unsigned int m_marks = 0;
    // A crowded point's keyed candidates (see MergeByKey).
    std::vector<std::pair<KeyOrNone<EQUAL>, int> > m_keyed;
    uint64_t m_merged = 0;
};

// The value index at every corner of an active geometry face, grouped by
// geometry point, in face order within a point: the connection graph's
// content without its headers and face numbers, for a weld that would build
// the graph for itself alone. A corner the graph leaves out (inactive or
// short channel face, null normal skipped) holds -1, which the merge passes
// over as it passes over every index outside the values.
class CornerValuesByPoint {
public:
    // False, nothing built, when the corners outnumber 32-bit positions.
    bool Build(CGeomInfo const* context, CFaceList const* channelFaces, CPointList const& values, bool skipNull) {
        FaceReader const geometryFaces(context->GetSrc3DFaceList());
        CPointList const* points = context->GetSrcPointList();
        int const pointCount = points && geometryFaces.GetSize() > 0 ? points->GetCount() : 0;
        int const faceCount = geometryFaces.GetSize();
        m_pointCount = pointCount;
        m_end.Allocate(static_cast<uint64_t>(pointCount));
        unsigned int* const end = m_end.get();
        std::memset(end, 0, sizeof(unsigned int) * static_cast<size_t>(pointCount));
        // Without degenerate faces the fill need not read the geometry's flags again.
        bool const degenerate = countActiveCorners(geometryFaces, pointCount, end);
        // end[p] becomes where p's run starts; the fill moves it to where it ends.
        uint64_t total = 0;
        for (int p = 0; p < pointCount; ++p) {
            unsigned int const corners = end[p];
            end[p] = static_cast<unsigned int>(total);
            total += corners;
            if (total > 0xFFFFFFFFu)
                return false;
        }
        m_values.Allocate(total);
        int* const runs = m_values.get();
        FaceReader const channel(channelFaces);
        int const valueCount = values.GetCount();
        for (int f = 0; f < faceCount && pointCount > 0; ++f) {
            if (degenerate && (geometryFaces.Flags(f) & kFaceDegenerate))
                continue;
            int n = 0;
            int const* indexes = geometryFaces.Indexes(f, n);
            int nc = 0;
            int const* channelIndexes = nullptr;
            if (f < channel.GetSize() && !(channel.Flags(f) & kFaceInactive))
                channelIndexes = channel.Indexes(f, nc);
            for (int k = 0; k < n; ++k) {
                int const p = indexes[k];
                if (p < 0 || p >= pointCount)
                    continue;
                int value = k < nc ? channelIndexes[k] : -1;
                if (skipNull && value >= 0 && value < valueCount && (values.GetPt(value).m_flags & kNormalNull))
                    value = -1;
                runs[end[p]++] = value;
            }
        }
        return true;
    }

    int GetPointCount() const { return m_pointCount; }
    // The corner values of a point and their count.
    int const* GetValues(int point, int& count) const {
        unsigned int const* end = m_end.get();
        unsigned int const begin = point > 0 ? end[point - 1] : 0;
        count = static_cast<int>(end[point] - begin);
        return m_values.get() + begin;
    }

private:
    int m_pointCount = 0;
    CScratchBlock<unsigned int> m_end;  // per point, the end of its run
    CScratchBlock<int> m_values;
};

// The face flags of a channel clean that removes no face (as the base
// clean does after a weld): a face marked degenerate keeps only "geometry
// lost" (it stays inactive), the others are left as they are.
void retireDegenerateFaces(CFaceList& channelFaces) {
    if (CElementArray* const flagRecords = channelFaces.GetDataChunks().GetMainChunk()) {
        int const recordCount = std::min(flagRecords->GetCount(), channelFaces.GetSize());
        for (int f = 0; f < recordCount; ++f) {
            auto* const flags = reinterpret_cast<unsigned int*>(flagRecords->GetElement(f));
            if (*flags & kFaceDegenerate)
                *flags = (*flags | kFaceLostGeometry) & ~static_cast<unsigned int>(kFaceDegenerate);
        }
    }
}

// The weld in one pass over the faces, for a channel none of whose usable
// values is used at two corners (an unwelded channel: every corner its own
// value). Every point's candidates are then its own, so the points need
// neither grouping nor their order: each corner's value, as it comes in
// face order (the order of the point's graph entry), is absorbed by the
// first of the point's open values equal to it, or becomes one. That is
// the merge's outcome: a later candidate is tested against the earlier open
// ones in order until one absorbs it. Returns false as soon as a usable
// value turns up at a second corner, the map then partly written; the map
// comes from mapOf() (a cleared one), asked for only when it is written.
//
// With fused (a channel that cleans as the base does, welded alone), where
// the corners are grouped and every active corner naming a value is one
// the merge sees, the map is not written: the outcome goes to fused (taken
// set) for renumberAfterGroupedMerge, and a corner naming a value flagged
// without face returns false too (the clean would leave that corner's index
// as it is, naming a value that went). With fused, a grouped merge reads
// byte copies of the records (fused is only asked for of kinds whose
// records allow that).
template <class EQUAL, class MAP_OF>
bool mergeSingleUseValues(CGeomInfo const* context, CFaceList const& channelFaces, CPointList const& values,
                          MAP_OF mapOf, EQUAL equal, uint64_t& merged, GroupedMerge* fused) {
    FaceReader const geometryFaces(context->GetSrc3DFaceList());
    CPointList const* points = context->GetSrcPointList();
    int const pointCount = points && geometryFaces.GetSize() > 0 ? points->GetCount() : 0;
    int const valueCount = values.GetCount();
    unsigned char const* const records = values.GetData();
    uint64_t const stride = values.GetSizeOfElement();
    auto record = [records, stride](int value) {
        return reinterpret_cast<CPt const*>(records + static_cast<uint64_t>(value) * stride);
    };
    // A large grouped merge reads its records from copies set aside in
    // slots (see below) rather than from the list: an open value is then
    // held by its slot, otherwise by its value index.
    unsigned char const* setAside = nullptr;
    auto recordAt = [&](int held) {
        return setAside ? reinterpret_cast<CPt const*>(setAside + static_cast<uint64_t>(held) * stride) : record(held);
    };
    // Per point its first open value and the chain of the others (in
    // arrival order), each with where it is held; -1 for none.
    struct OpenValues {
        int first;
        int firstHeld;
        int more;
    };
    struct Link {
        int value;
        int held;
        int next;
    };
    CScratchBlock<OpenValues> open(static_cast<uint64_t>(pointCount));
    std::memset(open.get(), 0xFF, sizeof(OpenValues) * static_cast<size_t>(pointCount));
    CXArray<Link, Link const&> links;
    CScratchBlock<uint64_t> used((static_cast<uint64_t>(valueCount) + 63) / 64);
    std::memset(used.get(), 0, sizeof(uint64_t) * ((static_cast<size_t>(valueCount) + 63) / 64));
    merged = 0;
    // Where the outcome goes: the map, or (fused) the merged value of each
    // corner by its place in the merge's order and the values kept.
    unsigned int* map = nullptr;
    int* mergedValues = nullptr;
    unsigned int* unusedBits = nullptr;
    auto keep = [&unusedBits](int value) {
        if (unusedBits)
            unusedBits[static_cast<unsigned int>(value) / 32] &= ~(1u << (static_cast<unsigned int>(value) % 32));
    };
    // A usable value named at a second corner ends the merge (false).
    auto firstUse = [&used](int value) {
        uint64_t& word = used.get()[static_cast<unsigned int>(value) / 64];
        uint64_t const bit = uint64_t(1) << (static_cast<unsigned int>(value) % 64);
        if (word & bit)
            return false;
        word |= bit;
        return true;
    };
    struct Corner {
        int point;
        int value;
        unsigned int place;  // in the merge's order (fused only)
        int held;            // where its record is read (see recordAt)
    };
    auto mergeCorner = [&](Corner const& corner) {
        int const p = corner.point, value = corner.value;
        if (value < 0 || value >= valueCount)
            return true;
        CPt const* const b = recordAt(corner.held);
        if (b->m_flags & (kPointNoFace | kNormalNull)) {
            if (!unusedBits)
                return true;
            if (b->m_flags & kPointNoFace)
                return false;
            keep(value);
            return true;
        }
        // Records set aside had their values' uses checked on the way.
        if (!setAside && !firstUse(value))
            return false;
        OpenValues& at = open.get()[p];
        if (at.first < 0) {
            at.first = value;
            at.firstHeld = corner.held;
            keep(value);
            return true;
        }
        int absorber = equal(recordAt(at.firstHeld), b) ? at.first : -1;
        int last = -1;
        for (int link = at.more; absorber < 0 && link >= 0; link = links[link].next) {
            last = link;
            if (equal(recordAt(links[link].held), b))
                absorber = links[link].value;
        }
        if (absorber >= 0) {
            if (mergedValues)
                mergedValues[corner.place] = absorber;
            else
                map[value] = static_cast<unsigned int>(absorber);
            ++merged;
            return true;
        }
        int const added = links.Add(Link{value, corner.held, -1});
        if (last < 0)
            at.more = added;
        else
            links[last].next = added;
        keep(value);
        return true;
    };
    // A large unwelded channel's values and its points' open values lie
    // anywhere in blocks larger than the caches: each corner is merged some
    // corners after its records were asked for, and halfway there the
    // record of its point's first open value.
    constexpr int kDelay = 32;
    CDelayLine<Corner, kDelay> line;
    auto push = [&](Corner const& corner) {
        __builtin_prefetch(open.get() + corner.point);
        if (corner.value >= 0 && corner.value < valueCount) {
            __builtin_prefetch(recordAt(corner.held));
            if (!setAside)
                __builtin_prefetch(used.get() + static_cast<unsigned int>(corner.value) / 64);
            if (unusedBits)
                __builtin_prefetch(unusedBits + static_cast<unsigned int>(corner.value) / 32);
        }
        if (Corner const* half = line.Back(kDelay / 2)) {
            OpenValues const& first = open.get()[half->point];
            if (first.first >= 0)
                __builtin_prefetch(recordAt(first.firstHeld));
        }
        return line.Push(corner, mergeCorner);
    };
    FaceReader const channel(&channelFaces);
    if (pointCount < CChannel::WeldGroupingFrom()) {
        map = mapOf();
        return forEachGraphCorner(geometryFaces, channel, pointCount,
                                  [&](int p, int value, int) { return push(Corner{p, value, 0, value}); }) &&
               line.Drain(mergeCorner);
    }
    // Each point's merge sees only its own corners, in their order: grouped
    // by point ranges (stable), the corners merge the same, while the open
    // values of one range stay in the caches.
    constexpr int kGroupShift = GroupedMerge::kGroupShift;
    // 16,384 values a range: 384 KB of texture coordinates.
    constexpr int kRangeShift = 14;
    // 65,536 corners a window: 1.5 MB of texture coordinates in slots.
    constexpr uint64_t kWindowCorners = uint64_t(1) << 16;
    size_t const groups = (static_cast<size_t>(pointCount) >> kGroupShift) + 1;
    CScratchBlock<uint64_t> ends(groups + 1);
    std::memset(ends.get(), 0, sizeof(uint64_t) * (groups + 1));
    // The fused outcome needs every corner that names a value among the merged ones.
    bool covered = fused != nullptr && groups < GroupedMerge::kNotMerged;
    uint16_t* groupOf = nullptr;
    uint64_t room = 0;
    if (covered) {
        // No more corners than the pool holds indexes.
        room = channelFaces.GetIndexPool().GetUsedBytes() / sizeof(int) + 1;
        fused->groupOf.Allocate(room);
        groupOf = fused->groupOf.get();
    }
    uint64_t walked = 0;
    forEachChannelCorner(geometryFaces, channelFaces, pointCount, [&](int p, int value) {
        size_t const group = p >= 0 ? static_cast<size_t>(p) >> kGroupShift : GroupedMerge::kNotMerged;
        if (p >= 0)
            ++ends[group + 1];
        else if (value >= 0 && value < valueCount)
            covered = false;
        if (walked < room)
            groupOf[walked] = static_cast<uint16_t>(group);
        ++walked;
    });
    covered = covered && walked <= room;
    for (size_t g = 0; g < groups; ++g) ends[g + 1] += ends[g];
    uint64_t const total = ends[groups];
    covered = covered && total <= 0xFFFFFFFFu;
    // Points and values apart: blocks of 4 bytes a corner, like the weld's
    // other per-point blocks, are found again among the thread's parked ones.
    CScratchBlock<int> groupedPoints(total), ownValues;
    CScratchBlock<int>& groupedValues = covered ? fused->values : ownValues;
    groupedValues.Allocate(total);
    if (covered) {
        fused->starts.Allocate(groups);
        std::memcpy(fused->starts.get(), ends.get(), sizeof(uint64_t) * groups);
        fused->total = total;
        fused->unused.SetSize(static_cast<unsigned int>(valueCount), true);
        unsigned int words = 0;
        unusedBits = fused->unused.GetBuffer(words);
        mergedValues = groupedValues.get();
    } else {
        map = mapOf();
    }
    // Each group's cursor ends at the next group's start. A large channel's
    // groups are written a few hundred corners apart: each group's next
    // line is asked for as the group is written.
    forEachGraphCorner(geometryFaces, channel, pointCount, [&](int p, int value, int) {
        uint64_t const at = ends[static_cast<size_t>(p) >> kGroupShift]++;
        if (at + 16 < total) {
            __builtin_prefetch(groupedPoints.get() + at + 16, 1);
            __builtin_prefetch(groupedValues.get() + at + 16, 1);
        }
        groupedPoints[at] = p;
        groupedValues[at] = value;
        return true;
    });
    // The grouped corners name the values in no order, and a large list's
    // records lie far beyond the caches: read one by one as the merge meets
    // them, each is a miss on a page of its own. So the merge goes through
    // windows of whole groups. In each, the corners' values are first sorted
    // out by ranges of values (each range's values in the merge's order) and
    // their records copied range by range to slots, which the merge then
    // reads: the copy reads each range's records close together, and checks
    // the values' uses, whose bits lie together too. The slots of a window
    // stay in the caches until the merge reads them.
    //
    // The groups from g on that make a window: at least one, and more while
    // the window stays within kWindowCorners. (ends[g] is where group g ends.)
    auto windowStart = [&ends](size_t g) { return g > 0 ? ends[g - 1] : uint64_t(0); };
    auto windowEnd = [&](size_t g) {
        size_t h = g + 1;
        while (h < groups && ends[h] - windowStart(g) <= kWindowCorners) ++h;
        return h;
    };
    uint64_t window = 1;
    for (size_t g = 0; fused && g < groups;) {
        size_t const h = windowEnd(g);
        window = std::max(window, ends[h - 1] - windowStart(g));
        g = h;
    }
    // Without fused the records are read in place (only the kinds that may
    // be fused are known to be byte copies), and so they are when a window
    // would hold more slots than an int counts.
    if (!fused || window > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
        for (uint64_t c = 0; c < total; ++c) {
            int const value = groupedValues[c];
            if (!push(Corner{groupedPoints[c], value, static_cast<unsigned int>(c), value}))
                return false;
        }
        if (!line.Drain(mergeCorner))
            return false;
        if (fused)
            fused->taken = covered;
        return true;
    }
    size_t const ranges = (static_cast<size_t>(valueCount) >> kRangeShift) + 1;
    CScratchBlock<uint64_t> cursors(ranges + 1);
    uint64_t* const cursor = cursors.get();
    CScratchBlock<int> heldBlock(window);
    CScratchBlock<unsigned char> slotBlock(window * stride);
    int* const held = heldBlock.get();
    unsigned char* const slots = slotBlock.get();
    setAside = slots;
    auto rangeOf = [](int value) { return static_cast<size_t>(value) >> kRangeShift; };
    for (size_t g = 0; g < groups;) {
        size_t const h = windowEnd(g);
        uint64_t const begin = windowStart(g), end = ends[h - 1];
        g = h;
        // Each range's start, then its cursor through the sort.
        std::memset(cursor, 0, sizeof(uint64_t) * (ranges + 1));
        for (uint64_t c = begin; c < end; ++c) {
            int const value = groupedValues[c];
            if (value >= 0 && value < valueCount)
                ++cursor[rangeOf(value) + 1];
        }
        for (size_t r = 0; r < ranges; ++r) cursor[r + 1] += cursor[r];
        for (uint64_t c = begin; c < end; ++c) {
            int const value = groupedValues[c];
            if (value >= 0 && value < valueCount)
                held[cursor[rangeOf(value)]++] = value;
        }
        uint64_t const count = cursor[ranges];
        // The copy waits on its records: a call to memcpy per record of a
        // size known only at run time holds back how many are on their
        // way. Texture coordinates, the common kind, are copied at their
        // fixed size.
        auto copyToSlots = [&](auto size) {
            constexpr uint64_t kAhead = 16;  // slots between a record's prefetch and its copy
            for (uint64_t s = 0; s < count; ++s) {
                if (s + kAhead < count)
                    __builtin_prefetch(record(held[s + kAhead]));
                int const value = held[s];
                CPt const* const b = record(value);
                if (!(b->m_flags & (kPointNoFace | kNormalNull)) && !firstUse(value))
                    return false;
                std::memcpy(slots + s * size, static_cast<void const*>(b), size);
            }
            return true;
        };
        constexpr uint64_t kUvRecord = sizeof(CUVWPoint);
        if (!(stride == kUvRecord ? copyToSlots(std::integral_constant<uint64_t, kUvRecord>()) : copyToSlots(stride)))
            return false;
        // Each range's cursor back at its start (the sort ended it at the next one's).
        std::memmove(cursor + 1, cursor, sizeof(uint64_t) * ranges);
        cursor[0] = 0;
        for (uint64_t c = begin; c < end; ++c) {
            int const value = groupedValues[c];
            int const slot = value >= 0 && value < valueCount ? static_cast<int>(cursor[rangeOf(value)]++) : -1;
            if (!push(Corner{groupedPoints[c], value, static_cast<unsigned int>(c), slot}))
                return false;
        }
        // The next window's slots take this one's place.
        if (!line.Drain(mergeCorner))
            return false;
    }
    fused->taken = covered;
    return true;
}

// The renumbering and the clean after a fused grouped merge that merged
// something (see mergeSingleUseValues), as UpdateIndex with the merge's map
// and the clean after it would leave the corners: each merged corner gets
// the place its merged value has among the values that stay (valueCount:
// the values before the clean). Only merged corners name values.
void renumberAfterGroupedMerge(CFaceList& channelFaces, int valueCount, GroupedMerge& merge) {
    unsigned int words = 0;
    unsigned int const* const unused = merge.unused.GetBuffer(words);
    // Per word of 32 values, the values that go below it and which of its
    // own go, side by side: one line read per corner.
    struct WordRank {
        unsigned int goneBefore;
        unsigned int gone;
    };
    CScratchBlock<WordRank> ranks(words);
    unsigned int goneSoFar = 0;
    for (unsigned int w = 0; w < words; ++w) {
        ranks[w] = WordRank{goneSoFar, unused[w]};
        goneSoFar += bitsSet(unused[w]);
    }
    // The merged values become places first, in the merge's order (a tight
    // loop, its ranks asked for some places ahead), then the faces take them
    // group by group.
    int* const merged = merge.values.get();
    uint64_t const total = merge.total;
    // Places between a rank's prefetch and its read. A place takes a few
    // nanoseconds; past some 4M values the ranks (8 bytes per 32 values)
    // outgrow L2 and come from the last-level cache or from memory, further
    // off than a lead of a few dozen places covers.
    constexpr uint64_t kRanksAhead = 128;
    for (uint64_t c = 0; c < total; ++c) {
        if (c + kRanksAhead < total) {
            int const later = merged[c + kRanksAhead];
            if (later >= 0 && later < valueCount)
                __builtin_prefetch(ranks.get() + static_cast<unsigned int>(later) / 32);
        }
        int const now = merged[c];
        if (now < 0 || now >= valueCount)
            continue;
        unsigned int const v = static_cast<unsigned int>(now);
        WordRank const rank = ranks[v / 32];
        merged[c] = static_cast<int>(v - rank.goneBefore - bitsSet(rank.gone & ((1u << (v % 32)) - 1u)));
    }
    uint64_t* const cursor = merge.starts.get();
    uint16_t const* const groupOf = merge.groupOf.get();
    uint64_t walked = 0;
    forEachActiveChannelCorner(channelFaces, [&](int& value) {
        uint16_t const group = groupOf[walked++];
        if (group == GroupedMerge::kNotMerged)
            return;
        uint64_t const at = cursor[group]++;
        // Each group's places are read in order, a few hundred corners
        // apart: the group's next line is asked for now.
        if (at + 16 < total)
            __builtin_prefetch(merged + at + 16);
        value = merged[at];
    });
}

// How far ahead of the in-order weld's walk the value records are fetched
// (the walk's stalls are mostly on them).
constexpr int kRecordsAhead = 64;

// The weld and the clean that follows it in one go, for a channel whose
// active faces name every value at most once and in increasing order, none
// of them flagged without face (an unwelded channel as readers and
// generators make it: each corner its own value, numbered in face order).
// Indexes outside the values may stand anywhere: the weld and the clean
// leave those corners as they are.
//
// In that order everything the clean would find is known at each corner as
// the faces are walked: a value absorbed by an open value of its point
// disappears (no other active corner names it), every other value an
// active corner names stays, so the values that stay get their places
// after the clean in the order they turn up. The walk renumbers each corner
// straight to that place and gathers the records that stay aside; when
// something merged, they replace the list's records and the clean's face
// flags are applied, which leaves faces, values and flags as the weld's
// renumbering and the clean would. The face list's own clean has nothing
// to do after a weld (the clean's first step leaves no face marked
// degenerate) for the kinds whose channel face lists keep repeated indexes.
//
// Returns false, nothing changed, when an index breaks the order or names a
// value flagged without face: the corners renumbered so far are put back.
// Otherwise true, with welded set when values merged (the clean's outcome
// is then "values changed").
template <class EQUAL>
bool weldAndCleanInOrder(CGeomInfo const* context, CFaceList& channelFaces, CPointList& values, EQUAL equal,
                         bool& welded) {
    welded = false;
    FaceReader const geometryFaces(context->GetSrc3DFaceList());
    CPointList const* points = context->GetSrcPointList();
    int const pointCount = points && geometryFaces.GetSize() > 0 ? points->GetCount() : 0;
    FaceReader const channel(&channelFaces);
    int const valueCount = values.GetCount();
    unsigned char* const records = values.GetData();
    uint64_t const stride = values.GetSizeOfElement();
    auto record = [records, stride](int value) {
        return reinterpret_cast<CPt const*>(records + static_cast<uint64_t>(value) * stride);
    };
    // Per point the place after the clean of its first open value and the
    // chain of the others (in arrival order); -1 for none. Open values are
    // compared through their records set aside, which are byte copies of
    // theirs and lie close behind (the originals lie a row of faces back).
    struct OpenValues {
        int place;
        int more;
    };
    struct Link {
        int place;
        int next;
    };
    CScratchBlock<OpenValues> open(static_cast<uint64_t>(pointCount));
    std::memset(open.get(), 0xFF, sizeof(OpenValues) * static_cast<size_t>(pointCount));
    CXArray<Link, Link const&> links;
    // The records that stay, in their places; the list's own records are
    // left alone until the walk is through. (Records are relocatable: the
    // list moves them as bytes when it grows or shrinks.)
    CScratchBlock<unsigned char> staying(static_cast<uint64_t>(valueCount) * stride);
    auto setAside = [&staying, stride](int place) {
        return reinterpret_cast<CPt const*>(staying.get() + static_cast<uint64_t>(place) * stride);
    };
    // The values renumbered so far, one bit each: in increasing order they
    // are the indexes the renumbered corners had, in face order.
    uint64_t const words = (static_cast<uint64_t>(valueCount) + 63) / 64;
    CScratchBlock<uint64_t> renumbered(words);
    std::memset(renumbered.get(), 0, sizeof(uint64_t) * words);
    uint64_t* const seen = renumbered.get();

    int const geometryCount = geometryFaces.GetSize();
    CFaceIndexPool& pool = channelFaces.GetIndexPool();
    // Faces past the pool's entries have no index.
    unsigned int const pooled =
        std::min(static_cast<unsigned int>(channel.GetSize()), pool.GetEntryCount());
    // Puts back the corners renumbered before corner k of face end.
    auto putBack = [&](unsigned int end, int endCorner) {
        uint64_t word = 0;
        uint64_t bits = seen[0];
        for (unsigned int face = 0; face <= end && face < pooled; ++face) {
            if (channel.Flags(static_cast<int>(face)) & kFaceInactive)
                continue;
            int nc = 0;
            int* const indexes = pool.GetEntry(face, nc);
            int const corners = face == end ? std::min(nc, endCorner) : nc;
            for (int k = 0; k < corners; ++k) {
                if (indexes[k] < 0 || indexes[k] >= valueCount)
                    continue;
                while (bits == 0) bits = seen[++word];
                indexes[k] = static_cast<int>(word * 64 + static_cast<uint64_t>(__builtin_ctzll(bits)));
                bits &= bits - 1;
            }
        }
    };
    int last = -1;
    unsigned int kept = 0;
    unsigned int face = 0;
    int k = 0;
    try {
        for (; face < pooled; ++face) {
            int const f = static_cast<int>(face);
            if (channel.Flags(f) & kFaceInactive)
                continue;
            int nc = 0;
            int* const indexes = pool.GetEntry(face, nc);
            // The corners the connection graph lists: those of a geometry face
            // that is not degenerate, below its index count, at one of its points.
            int n = 0;
            int const* at = nullptr;
            if (nc > 0 && f < geometryCount && !(geometryFaces.Flags(f) & kFaceDegenerate))
                at = geometryFaces.Indexes(f, n);
            for (k = 0; k < nc; ++k) {
                int const value = indexes[k];
                if (value < 0 || value >= valueCount)
                    continue;
                CPt const* const b = record(value);
                // The values come in increasing order, mostly close together.
                if (value + kRecordsAhead < valueCount)
                    __builtin_prefetch(record(value + kRecordsAhead));
                if (value <= last || (b->m_flags & kPointNoFace)) {
                    putBack(face, k);
                    return false;
                }
                last = value;
                seen[static_cast<unsigned int>(value) / 64] |= uint64_t(1) << (static_cast<unsigned int>(value) % 64);
                unsigned int place = kNoIndex;
                int const p = k < n ? at[k] : -1;
                if (p >= 0 && p < pointCount && !(b->m_flags & kNormalNull)) {
                    OpenValues& here = open.get()[p];
                    if (here.place >= 0) {
                        int previous = -1;
                        if (equal(setAside(here.place), b)) {
                            place = static_cast<unsigned int>(here.place);
                        } else {
                            for (int link = here.more; link >= 0; link = links[link].next) {
                                previous = link;
                                if (equal(setAside(links[link].place), b)) {
                                    place = static_cast<unsigned int>(links[link].place);
                                    break;
                                }
                            }
                        }
                        if (place == kNoIndex) {
                            int const added = links.Add(Link{static_cast<int>(kept), -1});
                            if (previous < 0)
                                here.more = added;
                            else
                                links[previous].next = added;
                        }
                    } else {
                        here.place = static_cast<int>(kept);
                    }
                }
                if (place == kNoIndex) {
                    place = kept++;
                    // Whole records, vtable pointer included: every record is of the channel's one class.
                    std::memcpy(staying.get() + place * stride, static_cast<void const*>(b), stride);
                } else {
                    welded = true;
                }
                indexes[k] = static_cast<int>(place);
            }
        }
    } catch (...) {
        putBack(face, k);
        throw;
    }
    if (!welded) {
        // Places differ from the indexes unless the values ran from 0 on.
        if (static_cast<unsigned int>(last + 1) != kept)
            putBack(pooled, 0);
        return true;
    }
    retireDegenerateFaces(channelFaces);
    std::memcpy(records, staying.get(), kept * stride);
    values.SetFlag(kPointListChanged, true);
    values.SetSize(static_cast<int>(kept), false, CElementArray::kGrowKeep);
    values.FreeExtra();
    return true;
}

// The kinds whose Clean and CleanRemoveDuplicateIndex are the base ones
// (the weld's clean may then be done by weldAndCleanInOrder, which moves
// their records as bytes: none has padding that an assignment would leave
// as it was).
static_assert(sizeof(CUVWPoint) == sizeof(void*) + sizeof(uint32_t) + 3 * sizeof(float), "padded UVW record");
static_assert(sizeof(CVCPoint) == sizeof(void*) + sizeof(uint32_t) + sizeof(CRGBColor), "padded colour record");
static_assert(sizeof(CWeightPoint) == sizeof(void*) + sizeof(uint32_t) + sizeof(float), "padded weight record");
static_assert(sizeof(C3DTVector<float>) == sizeof(void*) + sizeof(uint32_t) + 3 * sizeof(float),
              "padded normal record");
bool cleansAsBase(CChannel const& channel) {
    std::type_info const& kind = typeid(channel);
    return kind == typeid(CUVWChannel) || kind == typeid(CVCChannel) || kind == typeid(CWeightChannel) ||
           kind == typeid(CSpecNormalChannel);
}

// The channel flags a clean sets when it removed values and no face: the
// channel is unusable once it no longer fits the geometry's faces or has no
// value left, stale otherwise when it can be recomputed.
void concludeValuesCleaned(CChannel& channel, CGeomInfo const* context) {
    C3DFaceList const* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    CFaceList const* faces = channel.GetFaceList();
    CPointList const* values = channel.GetPointList();
    if ((geometry && faces && faces->GetSize() != geometry->GetSize()) || !values || values->GetCount() == 0)
        channel.SetFlag(kChannelUnusable, true);
    else if (channel.IsFlagSet(kChannelRecomputable))
        channel.SetFlag(kChannelStale, true);
}

}  // namespace

KELVANE_IMPLEMENT_RUNTIME_CLASS(CChannel, CXObject, 1)

// ---- lifetime and IDs ---------------------------------------------------------------------

CChannel::CChannel(unsigned int id) {
    if (id == kNewChannelID) {
        uint64_t const old = updateCounter([](uint64_t s) { return packCounter(liveOf(s) + 1, nextOf(s) + 1); });
        m_channelID = nextOf(old);
    } else {
        updateCounter([](uint64_t s) { return packCounter(liveOf(s) + 1, nextOf(s)); });
        m_channelID = id;
    }
}

CChannel::~CChannel() {
    updateCounter([](uint64_t s) {
        uint32_t const live = liveOf(s) - 1;
        return packCounter(live, live == 0 ? kFirstChannelID : nextOf(s));
    });
    DeleteMe(m_pointList);
    DeleteMe(m_faceList);
    delete m_graph;
}

unsigned int CChannel::CreateID() {
    return nextOf(updateCounter([](uint64_t s) { return packCounter(liveOf(s), nextOf(s) + 1); }));
}

void CChannel::RaiseChannelID(unsigned int id) {
    // IDs in the upper half leave the counter: one near the top would carry
    // it onto the ID that asks for a new one and round to live IDs.
    if (id >= kIDCounterCeiling)
        return;
    updateCounter([id](uint64_t s) { return packCounter(liveOf(s), nextOf(s) > id ? nextOf(s) : id + 1); });
}

unsigned int CChannel::GetLiveChannelCount() { return liveOf(channelCounter.load(std::memory_order_acquire)); }

CChannel* CChannel::Create(_Channel3DType type, unsigned int id) {
    switch (type) {
        case kChannelUVW:
            return new CUVWChannel(id);
        case kChannelVC:
            return new CVCChannel(id);
        case kChannelWeight:
            return new CWeightChannel(id, true);
        case kChannelPointNormal:
            return new CPointNormalChannel(id);
        case kChannelFaceNormal:
            return new CFaceNormalChannel(id);
        case kChannelSpecNormal:
            return new CSpecNormalChannel(id);
        default:
            return nullptr;
    }
}

// ---- base behaviour of the kinds' operations ----------------------------------------------------

bool CChannel::SwapCoordinates(unsigned int code) {
    (void)code;
    return false;
}

bool CChannel::MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                               int count) {
    (void)matrix, (void)bits, (void)with, (void)first, (void)count;
    return false;
}

bool CChannel::CleanRemoveDuplicateIndex() { return false; }

bool CChannel::Compare(CChannel const* other) const {
    (void)other;
    return false;
}

bool CChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    (void)a, (void)b, (void)tolerance;
    return false;
}

bool CChannel::CanBeRecomputed() const { return false; }

// ---- accessors --------------------------------------------------------------------------------

void CChannel::SetPointList(_Channel3DType type, CPointList* list, bool release) {
    (void)type;
    if (list == m_pointList)
        return;
    if (release)
        DeleteMe(m_pointList);
    m_pointList = list;
}

void CChannel::SetFaceList(_Channel3DType type, CFaceList* list, bool release) {
    (void)type;
    if (list == m_faceList)
        return;
    if (release)
        DeleteMe(m_faceList);
    m_faceList = list;
}

void CChannel::SetFlag(unsigned int bits, bool on) {
    if (on)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

CXTString<char> CChannel::GetTypeString() const {
    for (TypeName const& name : kTypeNames)
        if (name.type == m_type)
            return LoadResourceString(name.resource, name.text);
    return CXTString<char>();
}

void CChannel::FreeExtra() {
    if (m_pointList)
        m_pointList->FreeExtra();
    if (m_faceList)
        m_faceList->FreeExtra();
}

void CChannel::Inherit(CChannel const& other) {
    m_flags = other.m_flags;
    if (m_faceList && other.m_faceList)
        m_faceList->Inherit(*other.m_faceList);
    if (m_pointList && other.m_pointList)
        m_pointList->Inherit(*other.m_pointList);
}

CChannel* CChannel::Copy(unsigned int copyFlags) const {
    CChannel* copy = Duplicate(true);
    if (!copy)
        return nullptr;
    try {
        copy->m_properties = m_properties;
        if (copyFlags & kChannelCopyKeepID)
            copy->m_channelID = m_channelID;
        if ((copyFlags & kChannelCopyNoValues) || (m_flags & kChannelUnusable)) {
            if (m_flags & kChannelRecomputable)
                copy->m_flags |= kChannelStale;
            return copy;
        }
        if (m_faceList && copy->m_faceList)
            *copy->m_faceList = *m_faceList;
        if (m_pointList && copy->m_pointList)
            *copy->m_pointList = *m_pointList;
    } catch (...) {
        DeleteMe(copy);
        throw;
    }
    return copy;
}

// ---- archive ------------------------------------------------------------------------------------

void CChannel::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(m_type) << static_cast<uint32_t>(m_flags)
                << static_cast<uint32_t>(m_channelID);
        archive << static_cast<uint32_t>(m_faceList ? 1 : 0);
        if (m_faceList)
            m_faceList->Serialize(archive);
        archive << static_cast<uint32_t>(m_pointList ? 1 : 0);
        if (m_pointList)
            m_pointList->Serialize(archive);
        m_properties.Serialize(archive);
        return;
    }
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t id = 0;
    archive >> type >> flags >> id;
    // The class record fixed the kind; a type word of another kind would
    // make the set hand this channel out as that kind.
    if (type != static_cast<uint32_t>(m_type))
        throwMalformed(kArchiveBadClass);
    m_flags = flags;
    if (id != kNewChannelID) {
        m_channelID = id;
        RaiseChannelID(id);
    }
    // The lists about to be read replace what the graph was built on.
    delete m_graph;
    m_graph = nullptr;
    if (readPresence(archive)) {
        if (!m_faceList)
            m_faceList = CreateFaceListForLoad();
        if (!m_faceList)
            throwMalformed(kArchiveGeneric);
        m_faceList->Serialize(archive);
    } else if (m_faceList) {
        throwMalformed(kArchiveGeneric);
    }
    if (readPresence(archive)) {
        if (!m_pointList)
            throwMalformed(kArchiveGeneric);
        m_pointList->Serialize(archive);
    } else if (m_pointList) {
        throwMalformed(kArchiveGeneric);
    }
    m_properties.SerializeInObject(archive);
    if (m_flags & kChannelRecomputable)
        m_flags |= kChannelStale;
    // Every active corner must name a value of the list.
    if (m_faceList && !m_faceList->IndexesBelowAsLoaded(m_pointList ? m_pointList->GetCount() : 0, true))
        throwMalformed(kArchiveBadIndex);
}

// ---- connection graph --------------------------------------------------------------------------

unsigned int CChannel::InitGraph(CGeomInfo const* context) {
    C3DFaceList const* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    if (geometry && m_faceList && m_graph &&
        (geometry->GetChangedStamp() != m_geometryStamp || m_faceList->GetChangedStamp() != m_channelStamp)) {
        delete m_graph;
        m_graph = nullptr;
    }
    if (m_graphUses == 0 || !m_graph)
        CreateGraph(context);
    return ++m_graphUses;
}

unsigned int CChannel::DeleteGraph() {
    if (m_graphUses == 0)
        return 0;
    if (--m_graphUses == 0) {
        delete m_graph;
        m_graph = nullptr;
    }
    return m_graphUses;
}

void CChannel::CreateGraph(CGeomInfo const* context) {
    if (!m_graph)
        m_graph = new CChannelGraph(3);
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    CPointList* points = context ? context->GetSrcPointList() : nullptr;
    if (!geometry || !points || geometry->GetSize() == 0)
        return;
    int const pointCount = points->GetCount();
    FaceReader const geometryFaces(geometry);
    // sizes[p]: the header plus every corner of an active geometry face at p,
    // 0 for a point without such a corner (its entry stays empty).
    CXArray<unsigned int, unsigned int> sizes;
    sizes.SetSize(pointCount);
    unsigned int* const size = sizes.GetData();
    countActiveCorners(geometryFaces, pointCount, size);
    uint64_t corners = 0;
    for (int p = 0; p < pointCount; ++p)
        if (size[p]) {
            corners += size[p];
            ++size[p];
        }
    // Every entry gets its room at once and is filled in place: the header
    // first, then the elements in face order.
    m_graph->SetPackedEntries(static_cast<unsigned int>(pointCount), size);
    CXArray<_ChannelConnectionInfo*, _ChannelConnectionInfo*> nextOf;
    nextOf.SetSize(pointCount);
    _ChannelConnectionInfo** const next = nextOf.GetData();
    for (int p = 0; p < pointCount; ++p) {
        int n = 0;
        _ChannelConnectionInfo* items = m_graph->GetEntry(static_cast<unsigned int>(p), n);
        if (!items)
            continue;
        items[0] = _ChannelConnectionInfo{-1, n - 1};
        next[p] = items + 1;
    }
    bool const skipNull = (m_flags & kChannelSkipNullNormals) != 0;
    int const values = m_pointList ? m_pointList->GetCount() : 0;
    uint64_t added = 0;
    forEachGraphCorner(geometryFaces, FaceReader(m_faceList), pointCount, [&](int p, int value, int f) {
        if (!(skipNull && value >= 0 && value < values && (m_pointList->GetPt(value).m_flags & kNormalNull))) {
            *next[p]++ = _ChannelConnectionInfo{value, f};
            ++added;
        }
        return true;
    });
    // Corners left out (inactive or short channel faces, null normals) leave
    // room behind: entries shrink to what they got, an entry that got no
    // element becomes empty, and the buffer is packed again.
    if (added != corners) {
        for (int p = 0; p < pointCount; ++p) {
            int n = 0;
            _ChannelConnectionInfo* items = m_graph->GetEntry(static_cast<unsigned int>(p), n);
            if (!items)
                continue;
            auto const got = static_cast<unsigned int>(next[p] - items);
            if (got < static_cast<unsigned int>(n))
                m_graph->InitElementsSize(static_cast<unsigned int>(p), got == 1 ? 0 : got, 0);
        }
        m_graph->FreeExtra(false);
    }
    m_geometryStamp = geometry->GetChangedStamp();
    m_channelStamp = m_faceList ? m_faceList->GetChangedStamp() : 0;
}

_ChannelConnectionInfo const* CChannel::GetChannelPointsConnectedToPoint(int point, int& count) const {
    int corners = 0;
    return GetChannelPointsConnectedToPoint(point, count, corners);
}

_ChannelConnectionInfo const* CChannel::GetChannelPointsConnectedToPoint(int point, int& count, int& corners) const {
    if (!m_graph)
        return nullptr;
    int n = 0;
    _ChannelConnectionInfo const* items =
        (point >= 0) ? m_graph->GetEntry(static_cast<unsigned int>(point), n) : nullptr;
    if (!items || n == 0) {
        count = 0;
        corners = 0;
        return nullptr;
    }
    count = n - 1;
    corners = items[0].face;
    return items + 1;
}

CPt* CChannel::GetChannelPointIndex(int face, int point) const {
    if (!m_graph || point < 0)
        return nullptr;
    int n = 0;
    _ChannelConnectionInfo const* items = m_graph->GetEntry(static_cast<unsigned int>(point), n);
    if (!items || n < 2)
        return nullptr;
    for (int e = 1; e < n; ++e) {
        if (items[e].face != face)
            continue;
        int const value = items[e].value;
        if (!m_pointList || value < 0 || value >= m_pointList->GetCount())
            return nullptr;
        return &m_pointList->GetPt(value);
    }
    return nullptr;
}

// ---- cleaning and welding -------------------------------------------------------------------------

bool CChannel::Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) {
    bool facesChanged = false;
    bool valuesChanged = false;
    if (m_faceList) {
        bool const useMap = faceMap && faceMap->GetSize() == m_faceList->GetSize();
        // The face records in place (GetFaceProperties without a call per face).
        CElementArray* records = m_faceList->GetDataChunks().GetMainChunk();
        int const recordCount = records ? std::min(records->GetCount(), m_faceList->GetSize()) : 0;
        bool removed = false;
        for (int f = 0; f < recordCount; ++f) {
            auto* flags = reinterpret_cast<unsigned int*>(records->GetElement(f));
            // A face that was degenerate stays out as "geometry lost"; the
            // degenerate mark now means "removed with the geometry face".
            if (*flags & kFaceDegenerate)
                *flags |= kFaceLostGeometry;
            if (useMap && (*faceMap)[f] == kNoIndex) {
                *flags |= kFaceDegenerate;
                removed = true;
            } else {
                *flags &= ~static_cast<unsigned int>(kFaceDegenerate);
            }
        }
        // Faces without a record carry no mark: when no record has one
        // either and no corner is to be cleaned, the face clean would
        // remove nothing.
        bool const cleanIndexes = CleanRemoveDuplicateIndex();
        if (removed || cleanIndexes)
            facesChanged = m_faceList->Clean(context, cleanIndexes, nullptr);
    }
    if (m_pointList && m_faceList) {
        valuesChanged = m_pointList->CleanAndRenumber(*m_faceList);
    } else if (m_pointList) {
        if (pointMap && pointMap->GetSize() > 0 && pointMap->GetSize() == m_pointList->GetCount())
            for (int i = 0; i < pointMap->GetSize(); ++i)
                if ((*pointMap)[i] == kNoIndex)
                    m_pointList->GetPt(i).m_flags |= kPointNoFace;
        valuesChanged = m_pointList->Clean(nullptr, nullptr);
    }
    C3DFaceList const* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    if ((geometry && m_faceList && m_faceList->GetSize() != geometry->GetSize()) || !m_pointList ||
        m_pointList->GetCount() == 0) {
        m_flags |= kChannelUnusable;
        return true;
    }
    if (facesChanged || valuesChanged) {
        if (m_flags & kChannelRecomputable)
            m_flags |= kChannelStale;
        return true;
    }
    return false;
}

int& CChannel::WeldGroupingFrom() {
    static int from = 1 << 16;
    return from;
}

bool CChannel::Weld(CGeomInfo const* context, double tolerance) {
    CPointList const* geometryPoints = context ? context->GetSrcPointList() : nullptr;
    if (!geometryPoints || !m_pointList || (m_flags & (kChannelUnusable | kChannelGenerated)))
        return false;
    // A graph nobody else holds would be built for this weld alone and freed
    // at its end: the weld then reads the faces itself.
    bool const ownGraph = m_graphUses == 0;
    if (ownGraph) {
        delete m_graph;
        m_graph = nullptr;
    } else {
        InitGraph(context);
    }
    int const values = m_pointList->GetCount();
    bool changed = false;
    // Without channel faces no corner names a value: nothing merges.
    if (values > 0 && m_faceList) {
        if (tolerance < 0.0 || tolerance > 1.0)
            tolerance = 0.0;
        CScratchBlock<unsigned int> map;
        auto clearMap = [&] { std::memset(map.get(), 0xFF, sizeof(unsigned int) * static_cast<size_t>(values)); };
        bool const skipNull = (m_flags & kChannelSkipNullNormals) != 0;
        // A cleared map, made when first asked for.
        auto mapOf = [&] {
            if (!map.get())
                map.Allocate(static_cast<uint64_t>(values));
            clearMap();
            return map.get();
        };
        auto merge = [&](auto equal, GroupedMerge* fused) -> uint64_t {
            if (ownGraph) {
                uint64_t merged = 0;
                if (mergeSingleUseValues(context, *m_faceList, *m_pointList, mapOf, equal, merged, fused))
                    return merged;
            }
            ValueMerger<decltype(equal)> merger(*m_pointList, mapOf(), equal);
            if (ownGraph) {
                // Values used at several corners: the corners grouped by
                // point (without the graph's headers and face numbers).
                CornerValuesByPoint corners;
                if (corners.Build(context, m_faceList, *m_pointList, skipNull)) {
                    int const points = std::min(geometryPoints->GetCount(), corners.GetPointCount());
                    for (int p = 0; p < points; ++p) {
                        int n = 0;
                        int const* run = corners.GetValues(p, n);
                        merger.MergeAt(run, n, [](int value) { return value; });
                    }
                    return merger.GetMerged();
                }
                InitGraph(context);  // too many corners for the grouping: the graph after all
            }
            int const points = std::min(geometryPoints->GetCount(), static_cast<int>(m_graph->GetEntryCount()));
            for (int p = 0; p < points; ++p) {
                int n = 0;
                _ChannelConnectionInfo const* items = m_graph->GetEntry(static_cast<unsigned int>(p), n);
                if (n > 1)
                    merger.MergeAt(items + 1, n - 1, [](_ChannelConnectionInfo const& e) { return e.value; });
            }
            if (ownGraph)
                DeleteGraph();
            return merger.GetMerged();
        };
        // The weld and its clean in one go where the faces allow it (see
        // weldAndCleanInOrder): for a channel welded alone, of a kind that
        // cleans as the base does, whose values carry no chunk data.
        bool const inOrderFits = ownGraph && cleansAsBase(*this) && m_pointList->GetDataChunkNbr() == 0;
        auto weld = [&](auto equal) {
            GroupedMerge fused;
            if (inOrderFits) {
                bool welded = false;
                if (weldAndCleanInOrder(context, *m_faceList, *m_pointList, equal, welded)) {
                    if (welded)
                        concludeValuesCleaned(*this, context);
                    return welded;
                }
            }
            uint64_t const merged = merge(equal, inOrderFits ? &fused : nullptr);
            if (fused.taken) {
                if (merged == 0)
                    return false;
                // The clean as it would follow the merge's renumbering:
                // its face flags, the values no corner names any more
                // removed, the corners renumbered to the values that stay.
                retireDegenerateFaces(*m_faceList);
                m_pointList->CleanWithUnused(fused.unused);
                renumberAfterGroupedMerge(*m_faceList, values, fused);
                concludeValuesCleaned(*this, context);
                return true;
            }
            // Without a merge the map changes no index.
            if (merged > 0 && m_faceList->UpdateIndex(map.get(), static_cast<unsigned int>(values), true)) {
                Clean(context, nullptr, nullptr);
                return true;
            }
            return false;
        };
        // Exact texture coordinates are compared in place of the virtual
        // test (which a kind derived from the UVW channel may replace), with
        // the same float comparisons: -0 equals 0, NaN equals nothing.
        if (tolerance == 0.0 && typeid(*this) == typeid(CUVWChannel)) {
            changed = weld([](CPt const* a, CPt const* b) {
                return *static_cast<CUVWPoint const*>(a) == *static_cast<CUVWPoint const*>(b);
            });
        } else if (tolerance == 0.0 && typeid(*this) == typeid(CSpecNormalChannel)) {
            changed = weld(ExactNormalEqual{});
        } else {
            changed = weld([this, tolerance](CPt const* a, CPt const* b) { return Compare(a, b, tolerance); });
        }
    }
    if (!ownGraph)
        DeleteGraph();
    return changed;
}

// ---- seam helpers -----------------------------------------------------------------------------------

int CChannel::ValueIndexAt(CFaceList const& faces, unsigned int face, int position) {
    int n = 0;
    int const* indexes = faces.GetFaceIndexes(face, n);
    if (!indexes || n == 0)
        return -1;
    if (position < 0 || position >= n)
        position = 0;
    return indexes[position];
}

int CChannel::CornerCount(unsigned int face) const {
    int n = 0;
    if (m_faceList)
        m_faceList->GetFaceIndexes(face, n);
    return n;
}

CPt* CChannel::ValueAt(unsigned int face, int position) const {
    if (!m_faceList || !m_pointList)
        return nullptr;
    int const value = ValueIndexAt(*m_faceList, face, position);
    if (value < 0 || value >= m_pointList->GetCount())
        return nullptr;
    return &m_pointList->GetPt(value);
}

int CChannel::SeamFaceActivity(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                               int& pa2, int& pb2) const {
    auto affected = [this](int f) {
        return !m_faceList || f < 0 || f >= m_faceList->GetSize() ||
               !m_faceList->IsFaceActive(static_cast<unsigned int>(f));
    };
    bool const affected1 = affected(f1);
    bool const affected2 = affected(f2);
    if (affected1 || affected2)
        return affected1 != affected2 ? 1 : 0;
    return EdgePositions(context, edge, f1, f2, pa1, pb1, pa2, pb2) ? -1 : 1;
}

bool CChannel::EdgePositions(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                             int& pa2, int& pb2) {
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    CFace view1;
    CFace view2;
    if (!geometry || f1 < 0 || f2 < 0 || !geometry->GetFace(static_cast<unsigned int>(f1), view1) ||
        !geometry->GetFace(static_cast<unsigned int>(f2), view2))
        return false;
    pa1 = view1.IsFacePoint(edge.first);
    pb1 = view1.IsFacePoint(edge.second);
    pa2 = view2.IsFacePoint(edge.first);
    pb2 = view2.IsFacePoint(edge.second);
    return pa1 >= 0 && pb1 >= 0 && pa2 >= 0 && pb2 >= 0;
}

}  // namespace kelvane
