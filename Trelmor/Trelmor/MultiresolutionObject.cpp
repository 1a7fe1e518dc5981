/*
 * Moves a polygon mesh between levels of detail by replaying recorded edge collapses in either
 * direction, without rebuilding the mesh. PrepareGeometry gathers the texture channel lists and
 * sets the counts and the record's position; SetObjectRatio then turns a ratio or count into a
 * target and calls ReplayCollapse step by step until the face or point count reaches it.
 * ReplayCollapse swaps live values with those held in the record, so one record serves both
 * directions, but collapses have to be undone in the reverse of the order they were applied. The
 * record's current contraction and m_direction together tell which collapses are applied, so both
 * are updated after each step. FreezeObject ends this by giving up the record and cleaning the
 * hidden elements away.
 */
#include "Trelmor/Trelmor/MultiresolutionObject.h"

#include <algorithm>
#include <utility>

#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/PointList.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "Trelmor/Trelmor/TrackInfo.h"

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CLASS(CMultiresolutionObject, C3DObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CMultiresolutionObject1, CMultiresolutionObject, 1)

namespace {

// Faces taken out by a collapse are only marked with this bit and keep their slot, so the face
// indexes in the record stay valid in both directions.
constexpr unsigned int kFaceHidden = 0x1;
constexpr unsigned int kPointReducible = 0x1000000;
constexpr unsigned int kChannelPointNormals = 16;
constexpr unsigned int kChannelFaceNormals = 32;

// Corner j of a face for corner codes 2-4; -1 when the face has no such corner.
int CornerOfCode(unsigned int code, int count) {
    // Code 2 is corner 0, 3 is corner 1 and 4 is corner 2. For a face with 3 corners code 4 gives
    // 2, while code 5 gives -1 and callers then leave the face alone.
    if (code < 2 || code > 4)
        return -1;
    int const j = static_cast<int>(code) - 2;
    return j < count ? j : -1;
}

// Whether the cell holds a texture-coordinate or normal value to exchange.
bool isValueCell(CTrackInfo const& cell) {
    return cell.GetKind() == kTrackUVContraction || cell.GetKind() == kTrackNormalContraction;
}

// Exchanges a channel face's index at the coded corner with the stored one.
void SwapCornerIndex(CFaceList& faces, unsigned int face, unsigned int code, uint32_t& stored) {
    // Swapping instead of assigning keeps the displaced index in the record, so a second call with
    // the same arguments restores the face. An unusable corner code leaves both sides unchanged.
    int n = 0;
    int* values = faces.GetFaceIndexes(face, n);
    int const j = CornerOfCode(code, n);
    if (j < 0 || !values)
        return;
    int const held = values[j];
    values[j] = static_cast<int>(stored);
    stored = static_cast<uint32_t>(held);
}

}  // namespace

CMultiresolutionObject::CMultiresolutionObject() = default;

CMultiresolutionObject::~CMultiresolutionObject() = default;

void CMultiresolutionObject::Init() {
    m_srcNode = nullptr;
    m_extObject = nullptr;
    m_optimizer = nullptr;
    m_uvFaceLists.clear();
    m_uvPointLists.clear();
    m_ratioUnknown = true;
    m_lastKnownRatio = 1.0;
}

void CMultiresolutionObject::FreezeObject() {
    // Swapping with an empty temporary also frees the capacity, which clear() would keep.
    std::vector<CFaceList*>().swap(m_uvFaceLists);
    std::vector<CPointList*>().swap(m_uvPointLists);
}

double CMultiresolutionObject::GetLastKnownRatio(bool& unknown) const {
    unknown = m_ratioUnknown;
    return m_lastKnownRatio;
}

// The base class does the copying, and its failure is passed on before target is looked at. The
// cleaning applies only to a target that is not itself multiresolution, since such a target has no
// record through which a hidden face could come back.
bool CMultiresolutionObject::InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const {
    if (!C3DObject::InternalCopy(target, copyFlags, creator))
        return false;
    // A plain copy must not keep the hidden faces and the points only they use.
    if (target && !dynamic_cast<CMultiresolutionObject*>(target))
        if (auto* geom = dynamic_cast<C3DGeomObject*>(target))
            geom->Clean();
    return true;
}

// The three pointers are stored without taking ownership; the destructor releases nothing but the
// record. The object has no record until SetTrackInfo and does not convert global ratios until
// PrepareGeometry has run.
CMultiresolutionObject1::CMultiresolutionObject1(CSceneOptimizer* optimizer, C3DExtObject* object, C3DSceneNode* node) {
    m_optimizer = optimizer;
    m_extObject = object;
    m_srcNode = node;
}

CMultiresolutionObject1::~CMultiresolutionObject1() {
    if (m_track)
        DeleteMe(m_track);
}

void CMultiresolutionObject1::Init() {
    CMultiresolutionObject::Init();
    m_track = nullptr;
    m_progressiveThreshold = 1.0;
    m_properties = 0;
    m_maxFaces = m_minFaces = m_currentFaces = 0;
    m_maxPoints = m_minPoints = m_currentPoints = 0;
    m_notPrepared = true;
    m_reentered = false;
    m_direction = true;
}

// The comparison keeps a record that is passed in again from being released while it is still
// stored. Counts and position are not touched here, so PrepareGeometry has to follow.
void CMultiresolutionObject1::SetTrackInfo(CTrackContractions* track) {
    if (m_track && m_track != track)
        DeleteMe(m_track);
    m_track = track;
}

// Expects the record and the minimum and maximum sizes to be set already. With full, the mesh is
// taken to be at full detail and no collapse is applied. Otherwise the mesh is taken to be at its
// coarsest, with every collapse applied, and is then replayed up towards m_maxFaces.
bool CMultiresolutionObject1::PrepareGeometry(bool full) {
    m_uvFaceLists.clear();
    m_uvPointLists.clear();
    if (CDependentChannels* channels = GetChannels()) {
        // The channel count is not asked for; the loop ends at the first index GetChannelByIndex
        // refuses. Both lists grow together, so one index reaches the faces and the points of the
        // same channel, and the record's m_channel is used as that index.
        for (int c = 0;; ++c) {
            CFaceList* faces = nullptr;
            CPointList* points = nullptr;
            if (!channels->GetChannelByIndex(c, faces, points, kChannelUVW))
                break;
            m_uvFaceLists.push_back(faces);
            m_uvPointLists.push_back(points);
        }
    }
    int const collapses = m_track ? static_cast<int>(m_track->GetContractionsNbr()) : 0;
    m_direction = true;
    if (full) {
        m_currentFaces = m_maxFaces;
        m_currentPoints = m_maxPoints;
        if (m_track)
            m_track->SetCurrentContraction(0);
    } else {
        m_currentFaces = m_minFaces;
        m_currentPoints = m_minPoints;
        // One past the last collapse, with m_direction true, means that all are applied: with 10
        // collapses the position is 10 and the first one undone is 9.
        if (m_track)
            m_track->SetCurrentContraction(collapses);
        InvalidateChannels(kChannelPointNormals | kChannelFaceNormals);
        // m_notPrepared is still true during this call, so the ratio 1.0 is used without
        // conversion and minimum counts left at zero can be learned on the way up.
        SetObjectRatio(1.0, 0, kMRModeFacesByRatio);
    }
    m_properties |= kMRGeometryPrepared | kMRComplete;
    m_notPrepared = false;
    return true;
}

void CMultiresolutionObject1::SetMinSize(int faces, int points) {
    m_minFaces = faces;
    m_minPoints = points;
}

void CMultiresolutionObject1::SetMaxSize(int faces, int points) {
    m_maxFaces = faces;
    m_maxPoints = points;
}

void CMultiresolutionObject1::GetMinSize(int& faces, int& points) const {
    faces = m_minFaces;
    points = m_minPoints;
}

void CMultiresolutionObject1::GetMaxSize(int& faces, int& points) const {
    faces = m_maxFaces;
    points = m_maxPoints;
}

void CMultiresolutionObject1::GetCurrentSize(int& faces, int& points) const {
    faces = m_currentFaces;
    points = m_currentPoints;
}

double CMultiresolutionObject1::GetCurrentRatio() const {
    // With nothing removable the object counts as being at full detail, which also avoids a
    // division by zero.
    if (m_maxFaces == m_minFaces)
        return 1.0;
    return static_cast<double>(m_currentFaces - m_minFaces) / static_cast<double>(m_maxFaces - m_minFaces);
}

// An optimizer converts with its own settings; without one the static version is used and is given
// this object's progressive bit instead.
double CMultiresolutionObject1::ToObjectRatio(double ratio, bool& full) const {
    if (m_optimizer)
        return m_optimizer->GetObjectRatioFromGlobalRatio(ratio, m_progressiveThreshold, 0, full);
    return CSceneOptimizer::GetObjectRatioFromGlobalRatio((m_properties & kMRProgressive) != 0, ratio,
                                                          m_progressiveThreshold, 0, full);
}

// Computes the count a ratio stands for without moving the mesh. The product is truncated: with
// 100 to 1000 faces, ratio 0.333 gives 100 + 299 = 399. Bit 0x10 in flags selects faces, otherwise
// points are counted.
int CMultiresolutionObject1::GetTargetCount(double ratio, unsigned int flags, bool& full) const {
    full = false;
    if (!(flags & kMRObjectRatio) && m_optimizer)
        ratio = ToObjectRatio(ratio, full);
    if (m_maxPoints == m_minPoints)
        full = false;
    if (flags & 0x10)
        return m_minFaces + static_cast<int>(ratio * (m_maxFaces - m_minFaces));
    return m_minPoints + static_cast<int>(ratio * (m_maxPoints - m_minPoints));
}

void CMultiresolutionObject1::SetMultiResFlag(unsigned int bits, bool on) {
    if (on)
        m_properties |= bits;
    else
        m_properties &= ~bits;
}

// Only an exact zero and values above 1 are altered: 0.0 becomes about 0.0001, 1.5 becomes 1.0 and
// 0.25 is kept.
void CMultiresolutionObject1::SetProgressiveThreshold(double threshold) {
    if (threshold == 0.0)
        threshold = static_cast<double>(0.0001f);
    else if (threshold > 1.0)
        threshold = 1.0;
    m_progressiveThreshold = threshold;
}

// The kelvane:: prefix is needed because this member hides the free function of the same name.
// Without a reduction object there are no excluded materials to pass, so nothing is done.
void CMultiresolutionObject1::ShowSelectedFaces(bool show) {
    if (m_extObject)
        kelvane::ShowSelectedFaces(show, GetFaceList(), m_extObject->GetExcludedMaterials());
}

// Needs a record and a b within its range; callers check both. Gathering the cells is the step
// that may run out of memory, and it comes before the first change. Cells are then handled in
// recorded order in both directions, except the value cells, which are undone backwards.
void CMultiresolutionObject1::ReplayCollapse(int b, bool adding, std::vector<void*>& cells) {
    C3DPointList& points = *GetPointList();
    C3DFaceList& faces = *GetFaceList();
    CTrackEdgeContraction* edge = m_track->GetEdgeContraction(static_cast<unsigned int>(b));
    // The cells are gathered before anything moves: the list may grow, and
    // memory refused to it must leave the collapse whole, not half replayed.
    cells.clear();
    for (CTrackInfo* cell = m_track->GetFirstCell(edge); cell; cell = m_track->GetNextCell(cell))
        cells.push_back(cell);

    int const removed = static_cast<int>(edge->m_removedPoint);
    int const kept = static_cast<int>(edge->m_keptPoint);
    int const pointCount = points.GetCount();
    // The kept point trades its position with the one stored in the edge, so applying the collapse
    // moves it and undoing moves it back. The removed point keeps its slot and its coordinates,
    // which is why undoing only has to hand face corners back to it.
    if (kept >= 0 && kept < pointCount) {
        C3DTPoint<float>& p = points[kept];
        std::swap(p.x, edge->m_x);
        std::swap(p.y, edge->m_y);
        std::swap(p.z, edge->m_z);
    }
    m_currentPoints += adding ? 1 : -1;

    CDependentChannels* channels = GetChannels();
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    if (channels)
        channels->GetSpecNormalChannel(normalFaces, normals);
    // Exchanges the texture-coordinate or normal value a value cell names
    // with the one it holds.
    auto exchangeValue = [&](CTrackInfo* cell) {
        // Say a value is 0.2 and two cells hold 0.5 and 0.7. Applying them in order leaves the
        // value at 0.7 and the cells holding 0.2 and 0.5. Undoing the second first gives 0.5 and
        // then 0.2; undoing the first one first would end at 0.5.
        if (cell->GetKind() == kTrackUVContraction) {
            auto* uv = static_cast<CTrackUVContraction*>(cell);
            if (uv->m_channel >= m_uvPointLists.size())
                return;
            // The cast relies on PrepareGeometry having asked for kChannelUVW lists only.
            auto* list = static_cast<CUVWPointList*>(m_uvPointLists[uv->m_channel]);
            if (!list || static_cast<int>(uv->m_uvPoint) >= list->GetCount())
                return;
            CUVWPoint& value = (*list)[static_cast<int>(uv->m_uvPoint)];
            std::swap(value.u, uv->m_u);
            std::swap(value.v, uv->m_v);
            std::swap(value.w, uv->m_w);
            return;
        }
        auto* n = static_cast<CTrackNormalContraction*>(cell);
        if (!normals || static_cast<int>(n->m_normal) >= normals->GetCount())
            return;
        C3DTVector<float>& value = (*normals)[static_cast<int>(n->m_normal)];
        std::swap(value.x, n->m_x);
        std::swap(value.y, n->m_y);
        std::swap(value.z, n->m_z);
    };
    // A collapse may move one value twice (two removed faces interpolate
    // into the same kept index from either side of a seam at the removed
    // point). Exchanges only cancel in the reverse of the order they were
    // made in, so detail is added with the value cells taken last to first.
    if (adding)
        for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell)
            if (isValueCell(*static_cast<CTrackInfo*>(*cell)))
                exchangeValue(static_cast<CTrackInfo*>(*cell));
    int const faceCount = faces.GetSize();
    // The face named by the latest face cell. The channel and normal cells that follow carry only
    // a corner code and apply to this face, so their order in the record matters; -1 makes them be
    // skipped.
    int face = -1;
    for (void* raw : cells) {
        auto* cell = static_cast<CTrackInfo*>(raw);
        if (isValueCell(*cell)) {
            // When detail is being added, the value cells were already exchanged in the reverse
            // pass above, and a second exchange would cancel it.
            if (!adding)
                exchangeValue(cell);
            continue;
        }
        switch (cell->GetKind()) {
        case kTrackInvalidFace: {
            auto* f = static_cast<CTrackInvalidFace*>(cell);
            face = static_cast<int>(f->m_index) < faceCount ? static_cast<int>(f->m_index) : -1;
            // For this kind of cell the state is a number of points that leave or return together
            // with the face, on top of the one point counted for the collapse itself. With a state
            // of 1, applying the collapse lowers the point count by 2 in all.
            int const count = static_cast<int>(cell->GetState());
            if (face < 0)
                break;
            unsigned int* props = faces.GetFaceProperties(static_cast<unsigned int>(face));
            if (adding) {
                if (props)
                    *props &= ~kFaceHidden;
                ++m_currentFaces;
                m_currentPoints += count;
            } else {
                --m_currentFaces;
                if (props)
                    *props |= kFaceHidden;
                m_currentPoints -= count;
            }
            break;
        }
        case kTrackFace: {
            auto* f = static_cast<CTrackFace*>(cell);
            face = static_cast<int>(f->m_index) < faceCount ? static_cast<int>(f->m_index) : -1;
            if (face < 0)
                break;
            int n = 0;
            int* corners = faces.GetFaceIndexes(static_cast<unsigned int>(face), n);
            int const j = CornerOfCode(cell->GetState(), n);
            if (j >= 0 && corners)
                corners[j] = adding ? removed : kept;
            break;
        }
        case kTrackChannelFace: {
            auto* f = static_cast<CTrackChannelFace*>(cell);
            if (face < 0 || f->m_channel >= m_uvFaceLists.size() || !m_uvFaceLists[f->m_channel])
                break;
            SwapCornerIndex(*m_uvFaceLists[f->m_channel], static_cast<unsigned int>(face), cell->GetState(), f->m_uvIndex);
            break;
        }
        case kTrackNormalFace: {
            auto* f = static_cast<CTrackNormalFace*>(cell);
            if (face < 0 || !normalFaces)
                break;
            SwapCornerIndex(*normalFaces, static_cast<unsigned int>(face), cell->GetState(), f->m_normalIndex);
            break;
        }
        case kTrackDuplicatedPoint: {
            auto* d = static_cast<CTrackMoveDuplicatedPoint*>(cell);
            // Duplicates copy the position of the point they follow. This works because the kept
            // point has already been exchanged above; when undoing, state 2 marks a duplicate that
            // goes back to the removed point.
            int const source = adding && cell->GetState() == 2 ? removed : kept;
            int const target = static_cast<int>(d->m_index);
            if (source >= 0 && source < pointCount && d->m_index < static_cast<uint32_t>(pointCount)) {
                points[target].m_flags = points[source].m_flags;
                points[target].x = points[source].x;
                points[target].y = points[source].y;
                points[target].z = points[source].z;
            }
            break;
        }
        default:
            break;
        }
    }
}

// Only undoes collapses, from higher numbers to lower, and stops before undoing number itself.
// From position 4 with collapse 4 applied, number 1 undoes 4, 3 and 2 and leaves the position at
// 2.
int CMultiresolutionObject1::GoToCollapse(int number) {
    int const c = m_track->GetCurrentContraction();
    if (number == c)
        return c;
    int const collapses = static_cast<int>(m_track->GetContractionsNbr());
    int b = number >= c ? c - 1 : c;
    if (b < 0 || b >= collapses)
        return m_currentFaces;  // cannot start: the current count, faces as the mode has no 0x20
    std::vector<void*> cells;
    // Each replayed collapse is recorded at once: memory refused to the next
    // one leaves the object at a whole collapse.
    try {
        while (b >= 0 && b != number) {
            ReplayCollapse(b, true, cells);
            m_direction = true;
            m_track->SetCurrentContraction(b);
            --b;
        }
    } catch (...) {
        Invalidate(0x803, true);
        throw;
    }
    Invalidate(0x803, true);
    return m_track->GetCurrentContraction();
}

// Picks a target count from the flags, then replays collapses until the count reaches it. Returns
// the resulting face or point count, except in collapse mode, which returns what GoToCollapse
// gives.
int CMultiresolutionObject1::SetObjectRatio(double ratio, int count, unsigned int flags) {
    bool const pointsMode = (flags & 0x20) != 0;
    auto current = [&](bool points) { return points ? m_currentPoints : m_currentFaces; };
    if (!(flags & kMRIgnoreLock) && IsRatioLocked())
        return current(pointsMode);
    unsigned int mode = flags & 0xFF;
    // A NaN comes out as 0.0, because the comparison inside std::max is false and its first
    // argument is returned.
    ratio = std::min(1.0, std::max(0.0, ratio));  // NaN stays NaN: std::max(0.0, NaN) is 0.0
    bool convert = true;
    if (mode == kMRModeGlobalPoints || flags == kMRPredictive) {
        if (flags == kMRPredictive)
            ratio = CSceneOptimizer::DefaultPredictiveRatio(this);
        mode = kMRModePointsByRatio;
        m_ratioUnknown = false;
        m_lastKnownRatio = ratio;
    } else if (flags & kMRRealRatio) {
        // Bit 0x1 is part of both by-ratio modes, 0x11 and 0x21, so they record the ratio here.
        // The count modes 0x12 and 0x22 lack it, and the last known ratio is then marked unknown.
        m_ratioUnknown = false;
        m_lastKnownRatio = ratio;
    } else {
        m_ratioUnknown = true;
        convert = false;
    }
    if (convert && !(flags & kMRObjectRatio) && !m_notPrepared) {
        bool full = false;
        ratio = ToObjectRatio(ratio, full);
    }
    if (!m_track)
        return current((mode & 0x10) == 0);
    if (mode == kMRModeCollapse)
        return GoToCollapse(static_cast<int>(ratio));

    bool const faces = mode == kMRModeFacesByRatio || mode == kMRModeFacesByCount;
    int target = 0;
    switch (mode) {
    case kMRModeFacesByRatio:
        target = m_minFaces + static_cast<int>(ratio * (m_maxFaces - m_minFaces));
        break;
    case kMRModeFacesByCount:
    case kMRModePointsByCount:
        target = count;
        break;
    default:
        target = m_minPoints + static_cast<int>(ratio * (m_maxPoints - m_minPoints));
        break;
    }
    bool const pointsCount = !faces;
    // A reference to the live member, so the loop sees each change ReplayCollapse makes to the
    // count.
    int& counted = pointsCount ? m_currentPoints : m_currentFaces;
    if (target == counted)
        return counted;
    int const collapses = static_cast<int>(m_track->GetContractionsNbr());
    int const c = m_track->GetCurrentContraction();
    int const d = m_direction ? 1 : 0;
    bool const adding = target > counted;
    // With m_direction true, collapse c is the first one not applied; with it false, c is the last
    // one applied. At c = 4 and true, adding undoes 3 and removing applies 4; at c = 4 and false,
    // adding undoes 4 and removing applies 5. An index outside the record means that end is
    // already reached.
    int b = adding ? c - d : c + 1 - d;
    if (b < 0 || b >= collapses)
        return counted;
    // For a mesh that starts with no faces or points, a minimum still at zero is taken from the
    // first non-zero count reached while adding.
    bool const learnMinimum = m_notPrepared && adding && (m_currentPoints == 0 || m_currentFaces == 0);
    // A mode with neither 0x10 nor 0x20 does not stop at the target and runs to the end of the
    // record.
    bool const stops = (mode & 0x30) != 0;
    int before = counted;
    std::vector<void*> cells;
    // Each replayed collapse is recorded at once, as in GoToCollapse.
    try {
        for (;;) {
            before = counted;
            ReplayCollapse(b, adding, cells);
            m_direction = adding;
            m_track->SetCurrentContraction(b);
            if (learnMinimum) {
                if (m_minFaces == 0)
                    m_minFaces = m_currentFaces;
                if (m_minPoints == 0)
                    m_minPoints = m_currentPoints;
            }
            if (stops && (adding ? counted >= target : counted <= target))
                break;
            b += adding ? -1 : 1;
            if (b < 0 || b >= collapses)
                break;
        }
    } catch (...) {
        Invalidate(0x803, true);
        throw;
    }
    // The count modes do not end above the target. From 100 faces with 2 per step and a target of
    // 103, the loop stops at 104 with before at 102, and the nested call applies the last collapse
    // again to return to 102.
    if (adding && (mode & 0x2) && !(flags & kMRKeepOvershoot) && !m_reentered && counted > target) {
        m_reentered = true;
        int const result = SetObjectRatio(0.0, before, pointsCount ? kMRModePointsByCount : kMRModeFacesByCount);
        m_reentered = false;
        return result;
    }
    Invalidate(0x803, true);
    return counted;
}

void CMultiresolutionObject1::FreezeObject() {
    CMultiresolutionObject::FreezeObject();
    // Equal minimum, maximum and current counts leave nothing removable, and GetCurrentRatio then
    // gives 1.0.
    m_minFaces = m_maxFaces = m_currentFaces;
    m_minPoints = m_maxPoints = m_currentPoints;
    if (C3DPointList* points = GetPointList())
        for (int i = 0; i < points->GetCount(); ++i)
            (*points)[i].m_flags &= ~kPointReducible;
    // The record has to be gone before Clean is called, since Clean returns at once while m_track
    // is set and the hidden faces would stay.
    if (m_track) {
        DeleteMe(m_track);
        m_track = nullptr;
    }
    m_direction = true;
    Clean();
}

void CMultiresolutionObject1::Clean() {
    if (m_track)
        return;  // the hidden elements are still needed by the replay
    C3DObject::Clean();
}

}  // namespace kelvane
