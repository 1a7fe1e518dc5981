// Whole-object operations of the geometry object: cleaning, channel
// cleaning, point welding, matrix transform, sub-objects and isolated parts,
// and the merge of the per-material UVW channels into one global channel.
// Each wraps the face-list, point-list or channel algorithm and takes care of
// what the object adds: adopting results, invalidation, progress and timing.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/PointGridMap.h"
#include "CommonClass/HashAssocMap.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XProgress.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr unsigned int kUnclaimed = 0xFFFFFFFFu;
constexpr unsigned int kAllChannels = 0xFFFFFFFFu;

// Weld filter modes of a (point-flag mask, mode) pair.
enum WeldFilterMode : int {
    kSkipNeighbourWith = 0x1,     // candidates sharing a bit with the mask are left alone
    kSkipNeighbourWithout = 0x2,  // candidates sharing none are left alone
    kSkipSeedWith = 0x4,          // seeds sharing a bit gather nothing
    kSkipSeedWithout = 0x8,       // seeds sharing none gather nothing
};

struct WeldFilterPair {
    uint32_t mask;
    int mode;
};

// Whether any pair rejects a point: modes `with` against points sharing a
// bit with the pair's mask, `without` against points sharing none.
bool FilterRejects(CXArray<WeldFilterPair, WeldFilterPair const&> const& pairs, uint32_t flags, int with,
                   int without) {
    for (int k = 0; k < pairs.GetSize(); ++k) {
        bool const shares = (flags & pairs[k].mask) != 0;
        if (((pairs[k].mode & with) && shares) || ((pairs[k].mode & without) && !shares))
            return true;
    }
    return false;
}

// The points without a cell in a zero-distance weld's cells (beyond their
// reach, far out of the bulk the cells are sized on, or not a number), in
// increasing order, each with the first point exactly at its place (itself
// when none: a point that is not a number is at no place).
struct CellessTwins {
    std::vector<int> points;
    std::vector<unsigned int> twins;
    size_t next = 0;

    void Find(C3DPointList const& list, WeldCellIndex const& cells) {
        int const n = list.GetCount();
        for (int i = 0; i < n; ++i)
            if (cells.CellOf(i) < 0)
                points.push_back(i);
        twins.assign(points.begin(), points.end());
        std::vector<size_t> placed;  // positions in `points`
        for (size_t k = 0; k < points.size(); ++k) {
            C3DTPoint<float> const& p = list[points[k]];
            if (!std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z))
                placed.push_back(k);
        }
        auto before = [&](size_t a, size_t b) {
            C3DTPoint<float> const &p = list[points[a]], &q = list[points[b]];
            return p.x != q.x ? p.x < q.x : p.y != q.y ? p.y < q.y : p.z < q.z;
        };
        // Equal points stay in list order: a run's first is its lowest.
        std::stable_sort(placed.begin(), placed.end(), before);
        for (size_t k = 1; k < placed.size(); ++k)
            if (!before(placed[k - 1], placed[k]))
                twins[placed[k]] = twins[placed[k - 1]];
    }
    // The twin of a point, for the caller walking the list in order.
    unsigned int TwinOf(int point) {
        if (next < points.size() && points[next] == point)
            return twins[next++];
        return static_cast<unsigned int>(point);
    }
};

double SquaredDistance(C3DTPoint<float> const& a, C3DTPoint<float> const& b) {
    double const dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

bool IsChannelUsable(CChannel const* channel) {
    return channel && !channel->IsOneFlagSet(kChannelUnusable | kChannelGenerated);
}

// Copies face `from` of a face list into face `to` of another: its data
// records, its corners renumbered through `map` (new numbers handed out from
// `next` in order of first use; `used` records old index per new index) and
// the degenerate flag from the corner count.
// A source-to-new index map kept per thread (one for points, one for channel
// values) and handed back with every entry unclaimed, so that taking many
// small pieces of one large mesh costs what the pieces use instead of the
// mesh's size for every piece. Indexes at or past the source list's size are
// never claimed, however large the scratch map has grown.
class CScratchIndexMap {
public:
    CScratchIndexMap(CXArray<unsigned int, unsigned int>& map, int sourceSize) : m_map(map), m_limit(sourceSize) {
        int const old = m_map.GetSize();
        if (sourceSize > old) {
            m_map.SetSize(sourceSize, -1);
            std::fill(m_map.GetData() + old, m_map.GetData() + sourceSize, kUnclaimed);
        }
    }
    // Unclaims exactly the entries taken, even when the copy threw.
    ~CScratchIndexMap() {
        for (int i = 0; i < m_used.GetSize(); ++i)
            m_map[m_used[i]] = kUnclaimed;
    }
    CScratchIndexMap(CScratchIndexMap const&) = delete;
    CScratchIndexMap& operator=(CScratchIndexMap const&) = delete;

    CXArray<unsigned int, unsigned int>& map() { return m_map; }
    CXArray<int, int>& used() { return m_used; }
    int limit() const { return m_limit; }

    static CXArray<unsigned int, unsigned int>& pointScratch() {
        thread_local CXArray<unsigned int, unsigned int> scratch;
        return scratch;
    }
    static CXArray<unsigned int, unsigned int>& valueScratch() {
        thread_local CXArray<unsigned int, unsigned int> scratch;
        return scratch;
    }

private:
    CXArray<unsigned int, unsigned int>& m_map;
    CXArray<int, int> m_used;
    int m_limit;
};

void CopyRenumberedFace(CFaceList const& source, unsigned int from, CFaceList& target, unsigned int to,
                        CScratchIndexMap& scratch, bool setDegenerate) {
    CXArray<unsigned int, unsigned int>& map = scratch.map();
    CXArray<int, int>& used = scratch.used();
    target.GetDataChunks().CopyData(to, from, source.GetDataChunks());
    int count = 0;
    int const* corners = source.GetFaceIndexes(from, count);
    CXArray<int, int> renamed;
    renamed.SetSize(count, -1);
    for (int k = 0; k < count; ++k) {
        unsigned int const old = static_cast<unsigned int>(corners[k]);
        if (old >= static_cast<unsigned int>(scratch.limit())) {
            renamed[k] = corners[k];  // an index outside the list stays as it is
            continue;
        }
        // Listed first: a claim the list was refused room for would outlive
        // the piece in the thread's map, and number the next piece's faces.
        if (map[static_cast<int>(old)] == kUnclaimed) {
            used.Add(static_cast<int>(old));
            map[static_cast<int>(old)] = static_cast<unsigned int>(used.GetSize() - 1);
        }
        renamed[k] = static_cast<int>(map[static_cast<int>(old)]);
    }
    target.SetFaceIndexes(to, renamed.GetData(), static_cast<unsigned int>(count));
    if (setDegenerate)
        target.SetFacesFlags(to, to + 1, kFaceDegenerate, count < 3);
}

// Hands every connected group of faces to SubObject, except a group that
// holds every face (an object in one piece is not exploded).
class CIsolateFaceTagger : public CFaceTagger {
public:
    CIsolateFaceTagger(C3DGeomObject& object, CXArray<C3DGeomObject*, C3DGeomObject*>& parts)
        : m_object(object), m_parts(parts) {}

    void BeginNewGroup(unsigned int group, unsigned int seedFace) override { (void)group, (void)seedFace; }
    void ProcessGroup(int const* faces, unsigned int count) override {
        C3DFaceList* list = m_object.GetFaceList();
        if (!list || static_cast<int>(count) == list->GetNumberOfFaces(kFaceInactive, false))
            return;
        if (C3DObject* part = m_object.SubObject(faces, count))
            m_parts.Add(part);
    }

private:
    C3DGeomObject& m_object;
    CXArray<C3DGeomObject*, C3DGeomObject*>& m_parts;
};

}  // namespace

// ---- cleaning -------------------------------------------------------------------------

void C3DGeomObject::Clean() {
    if (!m_pointList || IsFlagSet(kObjectEmpty))
        return;
    if (m_faceList && m_faceList->GetSize() > 0) {
        CGeomInfo context(this);
        CSeedRanks const* ranked = std::exchange(m_rankedSeeds, nullptr);
        bool const cleaned = ranked ? m_faceList->CleanRankedBySeeds(&context, *ranked) : m_faceList->Clean(&context);
        if (cleaned && m_faceList->GetSize() == 0 && m_pointList->GetCount() == 0)
            SetFlag(kObjectEmpty, true);
        Invalidate(kUpdatePoints | kUpdateFaces, true);
    } else {
        if (m_pointList->GetCount() == 0)
            return;
        m_pointList->Clean(nullptr, nullptr);
    }
    FreeExtra();
}

void C3DGeomObject::FreeExtra() {
    if (m_pointList)
        m_pointList->FreeExtra();
    if (m_faceList)
        m_faceList->FreeExtra();
    if (m_channels)
        for (int c = 0; c < m_channels->GetSize(); ++c)
            if (CChannel* channel = (*m_channels)[c])
                channel->FreeExtra();
}

void C3DGeomObject::CleanChannels(unsigned int typeMask, bool keepMask) {
    if (m_channels) {
        CHashTable<CChannel*, CHashMethods<CChannel*> > doomed;
        int const faceCount = m_faceList ? m_faceList->GetSize() : 0;
        for (int c = 0; c < m_channels->GetSize(); ++c) {
            CChannel* channel = (*m_channels)[c];
            bool remove = !channel || channel->IsFlagSet(kChannelUnusable);
            if (!remove && typeMask != kAllChannels) {
                bool const inMask = (channel->GetType() & typeMask) != 0;
                remove = keepMask ? !inMask : inMask;
            }
            if (!remove) {
                CFaceList const* faces = channel->GetFaceList();
                if (!faces && !channel->GetPointList())
                    remove = true;
                else if (faces)
                    remove = !m_faceList || faces->GetSize() != faceCount ||
                             faces->GetNumberOfFaces(kFaceInactive, true) == faces->GetSize();
            }
            if (remove)
                doomed.Insert(channel);
        }
        unsigned int pos = doomed.GetFirstPos();
        while (pos != kHashNoPosition) {
            CChannel* channel = nullptr;
            doomed.GetNext(pos, channel);
            if (channel)
                m_channels->RemoveChannel(channel);
            else
                for (int c = m_channels->GetSize() - 1; c >= 0; --c)
                    if (!(*m_channels)[c])
                        m_channels->RemoveAt(c);
        }
    }
    Invalidate(kUpdateChannels, true);
}

// ---- welding --------------------------------------------------------------------------

bool C3DGeomObject::Weld3DPoints(double distance, bool absolute, unsigned int channelMask, unsigned int pairCount,
                                 ...) {
    if (!m_pointList)
        return false;
    uint64_t const start = timeGetTick();

    CXArray<WeldFilterPair, WeldFilterPair const&> pairs;
    bool seedFilter = false, neighbourFilter = false;
    if (pairCount) {
        va_list args;
        va_start(args, pairCount);
        bool counted = false;
        for (unsigned int k = 0; k < pairCount; ++k) {
            WeldFilterPair pair;
            pair.mask = static_cast<uint32_t>(va_arg(args, int));
            pair.mode = va_arg(args, int);
            pairs.Add(pair);
            if (pair.mask && pair.mode) {
                counted = true;
                seedFilter |= (pair.mode & (kSkipSeedWith | kSkipSeedWithout)) != 0;
                neighbourFilter |= (pair.mode & (kSkipNeighbourWith | kSkipNeighbourWithout)) != 0;
            }
        }
        va_end(args);
        if (distance == 0.0 || !counted) {
            seedFilter = neighbourFilter = false;
            pairs.RemoveAll();
        }
    }

    ProcessProgressInfo progress;
    progress.title = LoadResourceString(326);
    progress.text = LoadResourceString(325);
    progressCallCallback(kProgressTitle | kProgressText, progress);

    WeldProximityMap* map = m_pointList->InitWeldMap(distance, absolute);
    C3DPointList const& points = *m_pointList;
    int const n = points.GetCount();
    // Filled right below: a raw block saves the zero fill of an array.
    CScratchBlock<unsigned int> targets(static_cast<size_t>(n));
    unsigned int* target = targets.get();

    progress.rangeStart = 0;
    progress.rangeEnd = static_cast<uint32_t>(n);
    progress.position = 0;
    progressCallCallback(kProgressRange, progress);
    // Nobody listens while the stack is empty: the per-point reports are
    // skipped then (each takes the stack's lock).
    void* user = nullptr;
    bool const reporting = progressGetCallback(&user) != nullptr;

    // The 27 cells around every seed come from the map's cell index
    // (C3DPointList::Get3DProximityPoints lists the same points).
    WeldCellIndex const* cells = map ? map->cellIndex : nullptr;
    CSeedRanks ranked;
    bool rankedSeeds = false;
    if (cells && !seedFilter && !neighbourFilter) {
        // Only a zero distance leaves points that are numbers without a
        // cell: they merge with the points at their very same place alone.
        CellessTwins celless;
        if (distance == 0.0 && cells->GetPointsInCells() < n)
            celless.Find(points, *cells);
        // Without filters a cell with no neighbour cell welds on its own: its
        // first point is a seed (no seed before it reaches the cell) and
        // claims every other point of the cell, all still unclaimed then.
        // The loop below skips the points settled here. Each point reads its
        // cell's seed in list order rather than each cell writing its
        // points' targets: the cells' seeds are far fewer than the targets,
        // and a large list's targets, written in cell order, miss the caches.
        int const cellCount = cells->GetCellCount();
        CScratchBlock<unsigned int> loneSeeds(static_cast<size_t>(cellCount));
        unsigned int* lone = loneSeeds.get();
        int alone = 0;
        for (int c = 0; c < cellCount; ++c) {
            int around = 0, count = 0;
            cells->GetNeighbourCells(c, around);
            lone[c] = around == 0 ? static_cast<unsigned int>(cells->GetPoints(c, count)[0]) : kUnclaimed;
            alone += around == 0;
        }
        // When every cell welds on its own, every seed is known here: the
        // first point of each cell, and each point without a cell. Each point
        // then gets its seed's rank among the seeds instead of the seed, and
        // the faces are renumbered once, straight to what the clean gives
        // them when it keeps every seed (the clean checks, and takes them
        // back to the seeds otherwise). A cell's seed comes first in list
        // order, so a cell hands out its rank from its seed on.
        rankedSeeds = alone == cellCount && m_faceList && m_faceList->GetSize() > 0;
        constexpr int kAhead = 32;  // points between a seed's prefetch and its read
        auto fetchAhead = [&](int i) {
            if (i + kAhead < n) {
                int const later = cells->CellOf(i + kAhead);
                if (later >= 0)
                    __builtin_prefetch(lone + later);
            }
        };
        if (!rankedSeeds) {
            for (int i = 0; i < n; ++i) {
                fetchAhead(i);
                int const cell = cells->CellOf(i);
                if (cell >= 0) {
                    target[i] = lone[cell];
                } else {
                    unsigned int const twin = celless.TwinOf(i);
                    target[i] = twin != static_cast<unsigned int>(i) ? twin : kUnclaimed;
                }
            }
        } else {
            ranked.seeds.SetSize(static_cast<unsigned int>(n), false);
            unsigned int words = 0;
            unsigned int* const seedBits = ranked.seeds.GetBuffer(words);
            unsigned int seeds = 0, seedWord = 0;
            // Without a branch on which points are seeds, about one in six
            // here: a cell's entry is written again with what it holds, and
            // the seed bits of 32 points are gathered before they are stored.
            for (int i = 0; i < n; ++i) {
                fetchAhead(i);
                int const cell = cells->CellOf(i);
                unsigned int const from = cell >= 0 ? lone[cell] : celless.TwinOf(i);
                unsigned int const seed = from == static_cast<unsigned int>(i);  // a rank is below every later point
                // A twin without a cell is a point of its own: its rank is its target.
                unsigned int const rank = seed ? seeds : cell >= 0 ? from : target[from];
                seeds += seed;
                if (cell >= 0)
                    lone[cell] = rank;
                target[i] = rank | (seed ? 0u : CSeedRanks::kNotSeed);
                seedWord |= seed << (i & 31);
                if ((i & 31) == 31 || i + 1 == n) {
                    seedBits[i >> 5] = seedWord;
                    seedWord = 0;
                }
            }
            ranked.ranks = target;
            ranked.size = static_cast<unsigned int>(n);
            ranked.count = seeds;
        }
    } else {
        std::fill(target, target + n, kUnclaimed);
    }
    bool cancelled = false;
    // With the seeds ranked every point is settled: the loop is left for the
    // progress reports alone.
    for (int i = rankedSeeds && !reporting ? n : 0; i < n; ++i) {
        if (reporting && i % 100 != 0) {
            progress.position = static_cast<uint32_t>(i);
            progressCallCallback(kProgressPosition, progress);
            if (progressCallCallback(kProgressPosition | kProgressCancelQuery, progress)) {
                cancelled = true;
                break;
            }
        }
        if (target[i] != kUnclaimed)
            continue;
        target[i] = static_cast<unsigned int>(i);
        C3DTPoint<float> const& seed = points[i];
        if (seedFilter && FilterRejects(pairs, seed.m_flags, kSkipSeedWith, kSkipSeedWithout))
            continue;
        // Each candidate is weighed against its own current target only, so
        // the order in which the cells are walked does not matter.
        cells->ForEachNeighbour(i, [&](int f) {
            if (neighbourFilter &&
                FilterRejects(pairs, points[f].m_flags, kSkipNeighbourWith, kSkipNeighbourWithout))
                return;
            unsigned int const g = target[f];
            if (g == kUnclaimed ||
                SquaredDistance(points[f], seed) < SquaredDistance(points[static_cast<int>(g)], seed))
                target[f] = static_cast<unsigned int>(i);
        });
    }
    m_pointList->DeleteWeldMap(map);
    if (cancelled)
        return false;

    bool claimed = rankedSeeds && ranked.count != static_cast<unsigned int>(n);
    for (int i = 0; i < n && !claimed && !rankedSeeds; ++i)
        claimed = target[i] != static_cast<unsigned int>(i);
    bool facesChanged = false;
    if (claimed) {
        // An empty face list counts as none: the merged points are marked.
        if (rankedSeeds) {
            facesChanged = m_faceList->UpdateIndexToSeedRanks(ranked);
            if (facesChanged) {
                m_rankedSeeds = &ranked;
                try {
                    Clean();
                } catch (...) {
                    m_rankedSeeds = nullptr;
                    throw;
                }
            }
            if (!facesChanged || m_rankedSeeds) {
                m_rankedSeeds = nullptr;
                m_faceList->UpdateIndexFromSeedRanks(ranked);
            }
        } else if (m_faceList && m_faceList->GetSize() > 0) {
            facesChanged = m_faceList->UpdateIndex(target, static_cast<unsigned int>(n), true);
            if (facesChanged)
                Clean();
        } else {
            bool marked = false;
            for (int i = 0; i < n; ++i)
                if (target[i] != static_cast<unsigned int>(i)) {
                    (*m_pointList)[i].m_flags |= kPointNoFace;
                    marked = true;
                }
            if (marked)
                Clean();
        }
    }
    targets.Free();

    bool channelsChanged = false;
    if (m_channels) {
        CGeomInfo context(this);
        channelsChanged = m_channels->Weld(&context, 0.0, channelMask);
    }
    CleanChannels(kAllChannels, true);

    bool const changed = facesChanged || channelsChanged;
    if (changed)
        Invalidate(kUpdatePoints | kUpdateFaces, true);
    if (IsLogFileEnabled())
        WriteToLogFile("C3DGeomObject::Weld3DPoints time %d ms\n", static_cast<int>(timeGetTick() - start));
    return changed;
}

// ---- transform ------------------------------------------------------------------------

bool C3DGeomObject::MatrixTransform(C4x4TMatrix<float> const& matrix) {
    if (matrix.IsIdentity())
        return false;
    if (m_pointList)
        m_pointList->MatrixTransform(matrix, static_cast<_POINT_PROPERTIES>(0), true, 0, -1);
    if (m_channels)
        m_channels->MatrixTransform(matrix, kChannelAllTypes, static_cast<_POINT_PROPERTIES>(0), true);
    // A mirroring matrix turns every face inside out: reverse them back.
    if (matrix.GetDeterminant() < 0.0)
        FlipNormals(static_cast<_FACE_PROPERTIES>(0), true);
    // The points moved: boxes cached from them are stale, and so are the
    // face and smoothed normals (a scale that is not uniform turns normals
    // otherwise than the matrix turns vectors).
    m_pointBox.Reset();
    m_faceBox.Reset();
    InvalidateChannels(kChannelFaceNormal | kChannelPointNormal);
    return true;
}

// ---- extraction -----------------------------------------------------------------------

C3DObject* C3DGeomObject::SubObject(int const* faceIndexes, unsigned int count) {
    if (!faceIndexes || count == 0 || !m_faceList || m_faceList->GetSize() == 0 || !m_pointList)
        return nullptr;
    int const faceCount = m_faceList->GetSize();
    auto usable = [&](int f) { return f >= 0 && f < faceCount && m_faceList->IsFaceActive(static_cast<unsigned>(f)); };

    int taken = 0, widest = 0;
    for (unsigned int k = 0; k < count; ++k) {
        if (!usable(faceIndexes[k]))
            continue;
        ++taken;
        int corners = 0;
        m_faceList->GetFaceIndexes(static_cast<unsigned int>(faceIndexes[k]), corners);
        widest = std::max(widest, corners);
    }
    if (taken == 0)
        return nullptr;

    // The piece's parts are ours until the piece holds them, and the piece
    // until it is returned: each step below may be refused memory.
    PartHolder<C3DFaceList> faces(C3DFaceList::Create(m_faceList));
    faces->SetSize(taken, widest, kSetSizeDefault, -1);
    CScratchIndexMap pointMap(CScratchIndexMap::pointScratch(), m_pointList->GetCount());
    CXArray<int, int>& usedPoints = pointMap.used();
    unsigned int next = 0;
    for (unsigned int k = 0; k < count; ++k)
        if (usable(faceIndexes[k]))
            CopyRenumberedFace(*m_faceList, static_cast<unsigned int>(faceIndexes[k]), *faces, next++, pointMap, true);

    PartHolder<C3DPointList> points(C3DPointList::Create(m_pointList));
    points->SetSize(usedPoints.GetSize(), false, -1);
    for (int p = 0; p < usedPoints.GetSize(); ++p)
        points->CopyPoint(p, usedPoints[p], *m_pointList);
    points->FreeExtra();

    PartHolder<C3DObject> object(new C3DObject);
    object->InheritFlags(*this, 0);
    object->SetPointList(points.release(), true);
    object->SetFaceList(faces.release(), true);

    if (m_channels) {
        for (int c = 0; c < m_channels->GetSize(); ++c) {
            CChannel const* source = (*m_channels)[c];
            if (!IsChannelUsable(source))
                continue;
            PartHolder<CChannel> copy(source->Copy(kChannelCopyKeepID | kChannelCopyNoValues));
            if (!copy)
                continue;
            CFaceList const* sourceFaces = source->GetFaceList();
            CPointList const* sourceValues = source->GetPointList();
            CFaceList* copyFaces = copy->GetFaceList();
            CPointList* copyValues = copy->GetPointList();
            if (sourceFaces && copyFaces && sourceValues && copyValues) {
                copyFaces->SetSize(taken, widest, kSetSizeDefault, -1);
                CScratchIndexMap valueMap(CScratchIndexMap::valueScratch(), sourceValues->GetCount());
                CXArray<int, int>& usedValues = valueMap.used();
                unsigned int face = 0;
                for (unsigned int k = 0; k < count; ++k) {
                    int const f = faceIndexes[k];
                    if (!usable(f))
                        continue;
                    unsigned int const from = static_cast<unsigned int>(f);
                    if (from >= static_cast<unsigned int>(sourceFaces->GetSize())) {
                        ++face;
                        continue;
                    }
                    if (!sourceFaces->IsFaceActive(from)) {
                        // An inactive channel face keeps its corners as they are.
                        copyFaces->GetDataChunks().CopyData(face, from, sourceFaces->GetDataChunks());
                        int corners = 0;
                        int const* indexes = sourceFaces->GetFaceIndexes(from, corners);
                        copyFaces->SetFaceIndexes(face, indexes, static_cast<unsigned int>(corners));
                    } else {
                        CopyRenumberedFace(*sourceFaces, from, *copyFaces, face, valueMap, true);
                    }
                    ++face;
                }
                copyValues->SetSize(usedValues.GetSize(), false, -1);
                for (int v = 0; v < usedValues.GetSize(); ++v)
                    copyValues->CopyPoint(v, usedValues[v], *sourceValues);
                if (usedValues.GetSize() == 0)
                    continue;
                copy->FreeExtra();
                if (object->AddChannel(copy.get()) >= 0)
                    copy.release();
            } else if (!sourceFaces && sourceValues && copyValues) {
                copyValues->SetSize(usedPoints.GetSize(), false, -1);
                for (int p = 0; p < usedPoints.GetSize(); ++p)
                    if (usedPoints[p] < sourceValues->GetCount())
                        copyValues->CopyPoint(p, usedPoints[p], *sourceValues);
                if (object->AddChannel(copy.get()) >= 0)
                    copy.release();
            }
        }
    }
    return object.release();
}

C3DObject* C3DGeomObject::SubObject(int corners, _SUBOBJECT_MODE mode) {
    if (!m_faceList || m_faceList->GetSize() == 0 || (mode != kSubObjectCorners && mode != kSubObjectMoreCorners))
        return nullptr;
    CXArray<int, int> selected;
    for (int f = 0; f < m_faceList->GetSize(); ++f) {
        if (!m_faceList->IsFaceActive(static_cast<unsigned int>(f)))
            continue;
        int count = 0;
        m_faceList->GetFaceIndexes(static_cast<unsigned int>(f), count);
        if (mode == kSubObjectCorners ? count == corners : count > corners)
            selected.Add(f);
    }
    if (selected.GetSize() == 0)
        return nullptr;
    return SubObject(selected.GetData(), static_cast<unsigned int>(selected.GetSize()));
}

unsigned int C3DGeomObject::ExplodeIntoIsolatedParts(CXArray<C3DGeomObject*, C3DGeomObject*>& parts) {
    parts.RemoveAll(true);
    if (!m_faceList)
        return 0;
    CGeomInfo context(this);
    CIsolateFaceTagger tagger(*this, parts);
    m_faceList->TagFaces(&context, tagger, true);
    return static_cast<unsigned int>(parts.GetSize());
}

// ---- global UVW channel ---------------------------------------------------------------

unsigned int C3DGeomObject::GlobalizeChannels(C3DScene* scene, bool unused) {
    (void)unused;
    CMaterialCountMap materials;
    if (GetMaterialsHashMap(materials, false, true) == 0 || !m_faceList || IsFlagSet(kObjectEmpty))
        return kNewChannelID;
    CChannel const* current = m_channels ? m_channels->GetChannelByID(m_globalUVWChannel, kChannelUVW) : nullptr;
    if (current && !current->IsFlagSet(kChannelUnusable))
        return m_globalUVWChannel;
    // Each material names the UVW channel its maps use: gather {channel,
    // material} pairs per map type, then merge those of the diffuse maps.
    CHashAssocMap<int, int, CMapChannelID> tables;
    for (unsigned int pos = materials.GetFirstPos(); scene && pos != kHashNoPosition;) {
        unsigned int materialID = 0, faces = 0;
        materials.GetNext(pos, materialID, faces);
        C3DMaterial const* material = scene->GetMaterialByID(materialID);
        CMaterialMap const* map = material ? material->GetDiffuseMaps() : nullptr;
        if (!map)
            continue;
        unsigned int const channelID = map->GetChannelID(true);
        if (channelID != kNewChannelID && m_channels && m_channels->GetChannelByID(channelID, kChannelUVW))
            tables.AddAssociation(static_cast<int>(map->GetType()), CMapChannelID{channelID, materialID});
    }
    CMapChannelTable* table = tables.GetAssociations(static_cast<int>(kMapDiffuse));
    CChannel* channel = MakeGlobalChannel(table, kChannelUVW);
    if (!channel)
        return kNewChannelID;
    m_channels->AddChannel(channel);
    m_globalUVWChannel = channel->GetChannelID();
    Invalidate(kUpdateChannels, true);
    return m_globalUVWChannel;
}

CChannel* C3DGeomObject::MakeGlobalChannel(CMapChannelTable*& table, _Channel3DType type) {
    if (!table || table->GetCount() == 0 || !m_channels || !m_faceList || !m_pointList)
        return nullptr;
    {
        CXArray<CMapChannelID, CMapChannelID const&> entries;
        table->CopyTo(entries);
        for (int k = 0; k < entries.GetSize(); ++k)
            if (!m_channels->GetChannelByID(entries[k].channelID, type))
                table->Remove(entries[k]);
        if (table->GetCount() == 0)
            return nullptr;
    }
    CChannel* channel = CChannel::Create(type, kNewChannelID);
    if (!channel)
        return nullptr;
    CFaceList* faces = channel->GetFaceList();
    CPointList* values = channel->GetPointList();
    if (!faces || !values) {
        DeleteMe(channel);
        return nullptr;
    }
    int const faceCount = m_faceList->GetSize();
    faces->SetSizeAndFlags(faceCount, kFaceInactive);
    values->SetSize(0, false, -1);
    values->PreAllocate(m_pointList->GetCount(), true);

    // Each material's entry is the first of its material in slot order,
    // found once here rather than by a walk of the table per face (a mesh of
    // many textured materials made that faces times materials).
    std::unordered_map<unsigned int, CMapChannelID> entryOf;
    entryOf.reserve(table->GetCount());
    for (unsigned int pos = table->GetFirstPos(); pos != kHashNoPosition;) {
        CMapChannelID entry;
        table->GetNext(pos, entry);
        entryOf.emplace(entry.materialID, entry);
    }

    CHashMap<ChannelPt, ChannelPt const&, int, CHashMethods<ChannelPt> > merged;
    int v = 0;
    CXArray<int, int> renamed;
    for (int i = 0; i < faceCount; ++i) {
        unsigned int const material = m_faceList->GetFaceProperties(static_cast<unsigned int>(i))[1];
        auto const found = entryOf.find(material);
        if (found == entryOf.end())
            continue;
        CMapChannelID const& entry = found->second;
        CFaceList* sourceFaces = nullptr;
        CPointList* sourceValues = nullptr;
        m_channels->GetChannelByID(entry.channelID, sourceFaces, sourceValues, type);
        if (!sourceFaces || !sourceValues || i >= sourceFaces->GetSize() ||
            !sourceFaces->IsFaceActive(static_cast<unsigned int>(i)))
            continue;
        int corners = 0;
        int const* indexes = sourceFaces->GetFaceIndexes(static_cast<unsigned int>(i), corners);
        if (v + corners > values->GetCount())
            values->SetSize(v + corners, true, -1);
        renamed.SetSize(corners, -1);
        for (int k = 0; k < corners; ++k) {
            ChannelPt const key{entry.channelID, static_cast<unsigned int>(indexes[k])};
            int index = 0;
            if (!merged.Find(key, index)) {
                index = v++;
                values->CopyPoint(index, indexes[k], *sourceValues);
                merged.Insert(key, index);
            }
            renamed[k] = index;
        }
        faces->SetFaceIndexes(static_cast<unsigned int>(i), renamed.GetData(), static_cast<unsigned int>(corners));
        faces->SetFacesFlags(static_cast<unsigned int>(i), static_cast<unsigned int>(i) + 1, kFaceInactive, false);
    }
    if (v == 0) {
        DeleteMe(channel);
        return nullptr;
    }
    values->SetSize(v, false, -1);
    values->FreeExtra();
    return channel;
}

}  // namespace kelvane
