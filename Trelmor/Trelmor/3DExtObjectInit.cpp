// Preparation of a reduction object: cleaning and classification of the
// initial mesh (borders, corners, seams, material frontiers, symmetry), the
// selection of the reducible points, the triangulated working copy, the
// point quadrics with the constraint planes of feature edges, and the heap of
// candidate pairs. Each step runs once until a setter makes it stale.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DTools.h"
#include "3DModule/Channel.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointGridMap.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/CustomData.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/3DExtPoint.h"
#include "Trelmor/Trelmor/PairOrderEdges.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "Trelmor/Trelmor/TrackInfo.h"

namespace kelvane {

namespace {

constexpr unsigned int kPointReducible = 0x1000000;
constexpr unsigned int kPointSoftFeature = 0x4000000;
constexpr unsigned int kPointHardFeature = 0x7000000;
constexpr unsigned int kFaceSomeReducible = 0x1000000;
constexpr unsigned int kFaceAllReducible = 0x2000000;
constexpr unsigned int kFaceShownNotReduced = 0x4;
constexpr double kCornerAngle = 1.3089969389957472;       // 75 degrees
constexpr double kDefaultNormalBreak = 0.17453292519943295;  // 10 degrees
constexpr unsigned int kSelectedPoint = 0x1;
constexpr unsigned int kAnyCorner = kPoint3DCorner | kPoint2DCorner;
constexpr uint32_t kCutFacesKey = 0x54524441;  // 'TRDA'

bool has(uint64_t mode, uint64_t bits) { return (mode & bits) == bits; }

// A point stays out of the reduction when one of these holds: mode bits
// (all required) and point bits (any), or, for the selection rule 0x2, the
// point lacking the bit.
struct FreezeRule {
    uint64_t mode;
    unsigned int point;
    bool pointAbsent;
};
constexpr FreezeRule kFreezeRules[] = {
    {kOptimizeBorderKeep, kPointBorder, false},
    {kOptimizeMaterialKeep | kOptimizeMaterial, kPointSeveralMaterials, false},
    {kOptimizeUVWKeep | kOptimizeUVW, kPointUVSeam | kPointSeveralUVGroups, false},
    {kOptimizeUVWPlanes | kOptimizeUVW, kPointSeveralUVGroups, false},
    {kOptimizeVCKeep | kOptimizeVC, kPointVCSeam, false},
    {kOptimizeNormalKeep | kOptimizeNormals, kPointNormalBreak, false},
    {kOptimizeKeepSelected, kSelectedPoint, false},
    {kOptimizeOnlySelected, kSelectedPoint, true},
    {kOptimizeCornerKeep, kAnyCorner, false},
};

// Feature marks of a reducible point: mode bits (all required), point bits (any).
struct MarkRule {
    uint64_t mode;
    unsigned int point;
};
constexpr MarkRule kHardMarkRules[] = {
    {kOptimizeBorderPlanes, kPointBorder},
    {kOptimizeCornerPlanes, kAnyCorner},
    {kOptimizeMaterial | kOptimizeMaterialPlanes, kPointSeveralMaterials},
    {kOptimizeUVW | kOptimizeUVWPlanes, kPointUVSeam},
    {kOptimizeVC | kOptimizeVCPlanes, kPointVCSeam},
    {kOptimizeNormals | kOptimizeNormalPlanes, kPointNormalBreak},
};
constexpr MarkRule kSoftMarkRules[] = {
    {kOptimizeBorderSoft, kPointBorder},
    {kOptimizeCornerSoft, kAnyCorner},
    {kOptimizeMaterial, kPointSeveralMaterials},
    {kOptimizeUVW, kPointUVSeam},
    {kOptimizeVC, kPointVCSeam},
    {kOptimizeNormals, kPointNormalBreak},
};

// One end of a feature edge gets a constraint plane: the pair of ends, their
// weights and one face of the edge.
struct CEdgeConstraintInfo {
    int a = 0;
    int b = 0;
    float weightA = 0.0f;
    float weightB = 0.0f;
    int face = 0;
};

class CEdgeConstraintMethods {
public:
    static uint32_t HashValue(CEdgeConstraintInfo const& entry) {
        return HashW32s(entry.a) + static_cast<uint32_t>(entry.b);
    }
    static bool IsEqual(CEdgeConstraintInfo const& x, CEdgeConstraintInfo const& y) {
        return x.face == y.face && ((x.a == y.a && x.b == y.b) || (x.a == y.b && x.b == y.a));
    }
};

// The border marks of a mesh whose every edge has two faces or more, read
// from the point-to-face graph: they are those the edge graph gives (inner
// edge on both ends of each edge), without building that graph. False as soon
// as an edge has a single face or a point's face list may be cut short: the
// caller then builds the edge graph (it clears these marks again first).
bool markInnerEdgesOnly(C3DFaceList const& faces, C3DPointList& points) {
    int const count = points.GetCount();
    points.SetPointsFlags(kPointBorder | kPointInnerEdge | kPointNearBorder, false);
    // The marks go to a byte per point first, and to the point records in
    // one pass at the end: the other ends' records are scattered.
    std::vector<unsigned char> inner(static_cast<std::size_t>(count));
    std::vector<int> ends;
    // The faces around a point lie apart in the face pool: the offsets of
    // those of a point two steps on, and the corners of those of the next
    // one, are requested while this point is read.
    CFaceIndexPool const* const graph = faces.GetPointGraph();
    CFaceIndexPool const& pool = faces.GetIndexPool();
    constexpr int kAhead = 4;
    auto const facesAhead = [&](int point, auto request) {
        if (!graph || point >= count)
            return;
        int n = 0;
        int const* const ahead = graph->GetEntry(static_cast<unsigned int>(point), n);
        for (int i = 0; i < n; ++i)
            request(static_cast<unsigned int>(ahead[i]));
    };
    for (int p = 0; p < count; ++p) {
        facesAhead(p + 2 * kAhead, [&](unsigned int face) { pool.PrefetchOffset(face); });
        facesAhead(p + kAhead, [&](unsigned int face) { pool.PrefetchEntry(face); });
        int around = 0;
        int const* aroundFaces = faces.GetFacesConnectedToPoint(p, around);
        if (static_cast<unsigned int>(around) >= CFaceIndexPool::kMaxItems)
            return false;
        // The other end of each edge whose smaller end is p, once per face.
        ends.clear();
        for (int i = 0; i < around; ++i) {
            int n = 0;
            int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(aroundFaces[i]), n);
            std::size_t const faceStart = ends.size();
            for (int j = 0; j < n; ++j) {
                // The corner after the last is the first: a test, not a
                // division per corner.
                C3DEdge const edge(indexes[j], indexes[j + 1 == n ? 0 : j + 1]);
                if (edge.first == p && edge.second < count &&
                    std::find(ends.begin() + static_cast<std::ptrdiff_t>(faceStart), ends.end(), edge.second) == ends.end())
                    ends.push_back(edge.second);
            }
        }
        if (ends.empty())
            continue;
        std::sort(ends.begin(), ends.end());
        for (std::size_t i = 0; i < ends.size();) {
            std::size_t next = i + 1;
            while (next < ends.size() && ends[next] == ends[i])
                ++next;
            if (next - i == 1)
                return false;
            inner[static_cast<std::size_t>(ends[i])] = 1;
            i = next;
        }
        inner[static_cast<std::size_t>(p)] = 1;
    }
    for (int p = 0; p < count; ++p)
        if (inner[static_cast<std::size_t>(p)])
            points[p].m_flags |= kPointInnerEdge;
    return true;
}

bool isFinite(C3DTPoint<float> const& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

C3DTPoint<double> widen(C3DTPoint<float> const& p) { return C3DTPoint<double>(p.x, p.y, p.z); }

// Drops every use of the point-to-face graph, then builds it once, or
// takes the one given (built on an exact copy of the faces).
void rebuildPointGraph(C3DFaceList& faces, CGeomInfo const* context, CFaceIndexPool* built = nullptr) {
    while (faces.GetPointGraphUses() > 0)
        faces.DeletePointToFaceGraph();
    if (built)
        faces.AdoptPointToFaceGraph(built, context);
    else
        faces.InitPointToFaceGraph(context);
}

template <class LIST>
void release(LIST*& list) {
    if (list)
        DeleteMe(list);
    list = nullptr;
}

}  // namespace

CExtPointList& C3DExtObject::WorkingPoints() const { return *static_cast<CExtPointList*>(m_workingPoints); }

bool C3DExtObject::InitOptimization(bool prepareOnly) {
    if (!m_workingPoints)
        SetOptimizer(nullptr, nullptr);
    CleanAndPrepareObject();
    // The preparation's point graph and normals block are for this call only.
    struct DropPrepared {
        C3DExtObject& object;
        ~DropPrepared() {
            object.m_preparedGraph.reset();
            object.m_normalBlock.reset();
        }
    } const dropPrepared{*this};
    if (!m_initialPoints || !m_initialFaces || m_initialPoints->GetCount() == 0 || m_initialFaces->GetSize() == 0 ||
        (m_optimizer && !m_optimizer->CanOptimizeNode(m_node))) {
        InvalidateOptimization();
        return true;
    }
    auto const cancelRequested = [this] { return m_optimizer && m_optimizer->CheckCancelButton(); };
    if (cancelRequested())
        return false;
    m_initialPoints->GetBoundingBox(m_pointBox, 0, true);
    for (int axis = 0; axis < 3; ++axis) {
        float const size = m_pointBox.maximum[axis] - m_pointBox.minimum[axis];
        m_expandedBox.minimum[axis] = m_pointBox.minimum[axis] - 0.05f * size;
        m_expandedBox.maximum[axis] = m_pointBox.maximum[axis] + 0.05f * size;
    }
    m_expandedBox.valid = true;
    InitUVWFlags();
    InitVCFlags();
    InitNormalFlags();
    InitSymetryMap();
    if (cancelRequested())
        return false;
    InitSelectionMode(*m_initialFaces, *m_initialPoints);
    if (InitOptimizedFacesAndPoints())
        CountRemovable();
    m_preparedGraph.reset();
    if (prepareOnly)
        return true;
    if (cancelRequested())
        return false;
    if (IsExtFlagSet(kExtCostsReady))
        return true;
    bool const renumbered = InitPointsQuadric(m_workingFaces);
    if (cancelRequested())
        return false;
    if (m_mode & kOptimizeSymmetryGroup) {
        release(m_workingSymmetry);
        if (m_initialSymmetry && renumbered) {
            // The initial map's indexes no longer name the same working
            // points: mirror pairs are found again among the points left.
            // Done in place, the initial map is stale as well.
            m_workingSymmetry = m_workingPoints->InitSymetryMap(SymmetryAxisInfo(), m_symmetryTolerance);
            if (m_workingPoints == m_initialPoints)
                SetExtFlags(kExtSymmetryReady, false);
        } else if (m_initialSymmetry) {
            // The working copy keeps the point numbering of the initial one.
            m_workingSymmetry = new C3DPointSymetryMap;
            m_workingSymmetry->InitHashTable(m_initialSymmetry->GetCount());
            unsigned int pos = m_initialSymmetry->GetFirstPos();
            while (pos != kHashNoPosition) {
                int point = 0, mirror = 0;
                m_initialSymmetry->GetNext(pos, point, mirror);
                m_workingSymmetry->Insert(point, mirror);
            }
        }
    }
    InitConstraints(m_workingFaces);
    InitOrderedCostList();
    m_recordFailed = false;
    if (m_recordContractions) {
        if (!m_track)
            m_track = new CTrackContractions;
        int const uvChannels = m_workingChannels ? m_workingChannels->GetChannelsNumber(kChannelUVW, false) : 0;
        if (!m_track->InitSize(m_heap.GetSize(), static_cast<unsigned int>(uvChannels)))
            m_recordFailed = true;
    }
    SetExtFlags(kExtCostsReady, true);
    return true;
}

void C3DExtObject::ResetOptimization() {
    SetExtFlags(kExtPrepared, false);
    InitOptimization(true);
}

void C3DExtObject::CountRemovable() {
    m_removablePoints = m_workingPoints->GetNumberOfPoints(kPointReducible, true);
    m_removableFaces = m_workingFaces->GetNumberOfFaces(kFaceSomeReducible, true);
    m_removedPoints = m_removedFaces = 0;
    m_lastRatio = 1.0;
}

bool C3DExtObject::CleanAndPrepareObject() {
    if (IsExtFlagSet(kExtPrepared))
        return false;
    InvalidateOptimization();
    m_extFlags &= 0xFFFFu;
    if (KeepsInitialGeometry())
        ShowSet(m_initialPoints, m_initialFaces, m_initialChannels);
    Clean();
    if (!m_initialFaces || !m_initialPoints) {
        SetExtFlags(kExtPrepared, true);
        return true;
    }
    C3DFaceList& faces = *m_initialFaces;
    C3DPointList& points = *m_initialPoints;
    bool trianglesOnly = true;
    bool const degenerate = MarkUnusableFaces(faces, points, &trianglesOnly);
    SetExtFlags(kExtTrianglesOnly, trianglesOnly);
    SetExtFlags(kExtCallerReserved, false);
    if (degenerate)
        Clean();

    if (KeepsInitialGeometry()) {
        if (!m_initialChannels || m_initialChannels->GetChannelsNumber(kChannelUVW, false) == 0)
            m_mode &= ~uint64_t(kOptimizeUVW);
        if (!m_initialChannels || m_initialChannels->GetChannelsNumber(kChannelVC, false) == 0)
            m_mode &= ~uint64_t(kOptimizeVC);
        if (!m_initialChannels || !m_initialChannels->GetSpecNormalChannel())
            m_mode &= ~uint64_t(kOptimizeNormals);
    }

    CGeomInfo context(this);
    faces.InitPointToFaceGraph(&context);
    points.InitPointMaterialGraph(&context);
    m_severalMaterials = points.InitShareSeveralMaterialsFlag();
    points.DeletePointMaterialGraph();
    m_selectedPoints = points.GetNumberOfPoints(kSelectedPoint, true) > 0;
    // A closed mesh has no border and no border corner: its marks come
    // without the edge graph, the largest structure of the preparation.
    CPointList const* graphPoints = context.GetSrcPointList(false);
    bool const closed = faces.GetEdgeGraphUses() == 0 && graphPoints && graphPoints->GetCount() == points.GetCount() &&
                        markInnerEdgesOnly(faces, points);
    // The corner and the coplanar marks compare the same face normals, in a
    // block the pair-order edge set reuses later (its pages mapped already).
    int const faceCount = faces.GetSize();
    m_normalBlock.reset(xmalloc(size_t(faceCount > 0 ? faceCount : 1) * sizeof(C3DTVector<float>)));
    if (!m_normalBlock)
        xThrowMemoryException();
    auto* const normals = static_cast<C3DTVector<float>*>(m_normalBlock.get());
    ComputeFaceNormals(faces, points, normals);
    if (closed) {
        Mark3DCornerPoints(points, faces, kCornerAngle, normals, faceCount);
        points.SetPointsFlags(kPoint2DCorner, false);
    } else {
        faces.InitEdgeToFaceGraph(&context);
        if (CEdgeFaceMap* edges = faces.GetEdgeGraph()) {
            points.SetBorderPointsStatus(*edges, true);
            Mark3DCornerPoints(points, faces, kCornerAngle, normals, faceCount);
            points.Set2DCornerPointsStatus(*edges, kCornerAngle);
        }
    }
    if (context.GetSrcFaceList() == &faces)
        MarkCoplanarAroundPoints(points, faces, 0.0, normals, faceCount);
    else
        points.InitShareCoplanarFacesFlag(&context, 0.0);
    if (!closed)
        faces.DeleteEdgeToFaceGraph();
    m_preparedGraph.reset(faces.DetachPointToFaceGraph());
    PrepareDisplayedObject(true);
    SetExtFlags(kExtPrepared, true);
    return true;
}

// ---- seam marks ------------------------------------------------------------------------

bool C3DExtObject::RunSeamMarks(unsigned int readyFlag, uint64_t modeBit, unsigned int pointBits,
                                void (*mark)(C3DExtObject& object, CGeomInfo const& context)) {
    // Marks made while the mode was off are no marks at all (the flags were
    // only cleared): a mode turned on since makes them, ready bit or not.
    bool const upToDate = IsExtFlagSet(readyFlag) && (!(m_mode & modeBit) || (m_marksWithMode & readyFlag));
    if (upToDate || !m_initialPoints)
        return false;
    SetExtFlags(readyFlag, true);
    SetExtFlags(kExtSelectionReady, false);
    m_marksWithMode = (m_mode & modeBit) ? (m_marksWithMode | readyFlag) : (m_marksWithMode & ~readyFlag);
    bool const wasWorking = PrepareDisplayedObject(false);
    if (!(m_mode & modeBit) || !m_initialChannels) {
        m_initialPoints->SetPointsFlags(pointBits, false);
    } else {
        CGeomInfo context(this);
        mark(*this, context);
    }
    PrepareDisplayedObject(wasWorking);
    return true;
}

bool C3DExtObject::InitUVWFlags() {
    return RunSeamMarks(kExtUVWMarksReady, kOptimizeUVW, kPointUVSeam | kPointSeveralUVGroups,
                        [](C3DExtObject& object, CGeomInfo const& context) {
                            if (object.m_uvwTolerance == -1.0f)
                                object.m_uvwTolerance = 0.0f;
                            for (int n = 0;; ++n) {
                                auto* channel = static_cast<CUVWChannel*>(
                                    object.m_initialChannels->GetChannelByIndex(n, kChannelUVW, false));
                                if (!channel)
                                    break;
                                channel->InitShareUVFlag(&context, object.m_uvwTolerance, n == 0);
                            }
                        });
}

bool C3DExtObject::InitVCFlags() {
    return RunSeamMarks(kExtVCMarksReady, kOptimizeVC, kPointVCSeam, [](C3DExtObject& object, CGeomInfo const& context) {
        if (object.m_vcTolerance == -1)
            object.m_vcTolerance = 30;
        for (int n = 0;; ++n) {
            auto* channel = static_cast<CVCChannel*>(object.m_initialChannels->GetChannelByIndex(n, kChannelVC, false));
            if (!channel)
                break;
            channel->InitVCFrontierFlag(&context, object.m_vcTolerance, n == 0);
        }
    });
}

bool C3DExtObject::InitNormalFlags() {
    return RunSeamMarks(kExtNormalMarksReady, kOptimizeNormals, kPointNormalBreak,
                        [](C3DExtObject& object, CGeomInfo const& context) {
                            if (object.m_normalThreshold == -1.0)
                                object.m_normalThreshold = kDefaultNormalBreak;
                            if (CSpecNormalChannel* channel = object.m_initialChannels->GetSpecNormalChannel())
                                channel->InitNormalBreakFlag(&context, object.m_normalThreshold, true, kNormalSmoothArea);
                        });
}

_AXIS_INFO C3DExtObject::SymmetryAxisInfo() const {
    uint64_t const axisBits = m_mode & kOptimizeSymmetryGroup;
    return (axisBits & kOptimizeSymmetryZ) ? kAxisZ : (axisBits & kOptimizeSymmetryY) ? kAxisY : kAxisX;
}

bool C3DExtObject::InitSymetryMap() {
    if (IsExtFlagSet(kExtSymmetryReady) || !m_initialPoints)
        return false;
    SetExtFlags(kExtSymmetryReady, true);
    SetExtFlags(kExtSelectionReady, false);
    release(m_initialSymmetry);
    m_symmetryUsable = false;
    uint64_t const axisBits = m_mode & kOptimizeSymmetryGroup;
    if (axisBits) {
        if (m_symmetryTolerance == -1.0f)
            m_symmetryTolerance = 0.0f;
        m_initialSymmetry = m_initialPoints->InitSymetryMap(SymmetryAxisInfo(), m_symmetryTolerance);
        // A mesh flat along the axis has no mirror pairs: reduced as if without symmetry.
        m_symmetryUsable = m_initialSymmetry && m_initialSymmetry->GetCount() > 0;
    }
    return true;
}

// ---- selection ---------------------------------------------------------------------------

void C3DExtObject::InitSelectionMode(C3DFaceList& faces, C3DPointList& points) {
    if (IsExtFlagSet(kExtSelectionReady))
        return;
    SetSelectedPoints(points, faces);
    SetSelectedFaces(points, faces);
    SetExtFlags(kExtWorkingCopyReady, false);
    SetExtFlags(kExtSelectionReady, true);
}

void C3DExtObject::SetSelectedPoints(C3DPointList& points, C3DFaceList& faces) {
    uint64_t const mode = m_mode;
    bool const symmetry = SymmetryAxis() != 0 && m_initialSymmetry;
    // The rules the mode turns on, as point bits: a point then tests its
    // flags against a few masks.
    unsigned int freezeIfAny = 0;
    unsigned int freezeIfNone[std::size(kFreezeRules)];
    std::size_t absentRules = 0;
    for (FreezeRule const& rule : kFreezeRules) {
        if (!has(mode, rule.mode))
            continue;
        if (rule.pointAbsent)
            freezeIfNone[absentRules++] = rule.point;
        else
            freezeIfAny |= rule.point;
    }
    auto const markBits = [mode](auto const& rules) {
        unsigned int bits = 0;
        for (MarkRule const& rule : rules)
            if (has(mode, rule.mode))
                bits |= rule.point;
        return bits;
    };
    unsigned int const hardBits = markBits(kHardMarkRules);
    unsigned int const softBits = markBits(kSoftMarkRules);
    int const n = points.GetCount();
    for (int i = 0; i < n; ++i) {
        unsigned int& flags = points[i].m_flags;
        flags &= ~kPointHardFeature;
        bool frozen = (flags & freezeIfAny) != 0;
        for (std::size_t r = 0; r < absentRules; ++r)
            frozen = frozen || (flags & freezeIfNone[r]) == 0;
        if (frozen)
            continue;
        flags |= kPointReducible;
        if (flags & hardBits) {
            flags |= kPointHardFeature;
            continue;
        }
        bool soft = (flags & softBits) != 0;
        int mirror = -1;
        if (!soft && symmetry && m_initialSymmetry->Find(i, mirror) && mirror == i)
            soft = true;
        if (soft)
            flags |= kPointSoftFeature;
    }
    if (!m_excludedMaterials || m_excludedMaterials->GetCount() == 0)
        return;
    faces.ForEachFace(false, [&](unsigned int face, int* indexes, unsigned int count) {
        if (!IsMaterialExcluded(faces.GetFrontMaterial(face)))
            return;
        for (unsigned int j = 0; j < count; ++j)
            if (indexes[j] >= 0 && indexes[j] < n)
                points[indexes[j]].m_flags &= ~kPointReducible;
    });
}

void C3DExtObject::SetSelectedFaces(C3DPointList& points, C3DFaceList& faces) {
    int const n = points.GetCount();
    faces.ForEachFace(false, [&](unsigned int face, int* indexes, unsigned int count) {
        unsigned int* record = faces.GetFaceProperties(face);
        if (!record)
            return;
        unsigned int flags = (*record | kFaceAllReducible) & ~(kFaceSomeReducible | kFaceShownNotReduced);
        for (unsigned int j = 0; j < count; ++j) {
            bool const reducible = indexes[j] >= 0 && indexes[j] < n && (points[indexes[j]].m_flags & kPointReducible);
            flags = reducible ? (flags | kFaceSomeReducible) : (flags & ~kFaceAllReducible);
        }
        *record = flags;
    });
}

// ---- working copy ------------------------------------------------------------------------

unsigned int C3DExtObject::KeptChannelKinds() const {
    unsigned int mask = 0;
    if (m_mode & kOptimizeUVW)
        mask |= kChannelUVW;
    if (m_mode & kOptimizeVC)
        mask |= kChannelVC;
    if (m_mode & kOptimizeNormals)
        mask |= kChannelSpecNormal;
    return mask;
}

bool C3DExtObject::InitOptimizedFacesAndPoints() {
    if (IsExtFlagSet(kExtWorkingCopyReady) || !m_workingPoints)
        return false;
    SetExtFlags(kExtCostsReady, false);
    unsigned int const mask = KeptChannelKinds();
    bool const wasWorking = m_pointList == m_workingPoints;

    *m_workingPoints = *m_initialPoints;
    SetExtFlags(kExtWorkingPointsStale, false);
    *m_workingFaces = *m_initialFaces;
    m_workingChannels->RemoveAll();
    if (m_initialChannels) {
        m_workingChannels->CopyChannels(*m_initialChannels, mask, kChannelCopyKeepID | kChannelCopySkipGenerated,
                                        nullptr);
        if (IsExtFlagSet(kExtTrianglesOnly))
            m_workingChannels->CopyChannels(*m_initialChannels, kChannelPointNormal | kChannelFaceNormal,
                                            kChannelCopyAppend, nullptr);
    }
    if (!IsExtFlagSet(kExtTrianglesOnly)) {
        // The copies are cut into triangles; they own their values, which
        // the cut channels then share.
        unsigned int const filter = (m_mode & kOptimizeTriangulateAll) ? 0u : kFaceSomeReducible;
        if (m_extMode & 0x1) {
            // Which initial faces the working copy cuts, one bit per face.
            CBitArray cut;
            unsigned int const count = static_cast<unsigned int>(m_initialFaces->GetSize());
            cut.SetSize(count, false);
            CFaceList::FlagReader const flags(*m_initialFaces);
            for (unsigned int f = 0; f < count; ++f)
                if ((m_mode & kOptimizeTriangulateAll) || (flags[f] & filter) == filter)
                    cut.SetBit(f);
            unsigned int words = 0;
            unsigned int const* bits = cut.GetBuffer(words);
            GetCustomData().SetBinary(kCutFacesKey, bits, words * 4u);
        }
        CGeomInfo context(m_workingFaces, m_workingPoints);
        context.SetChannels(m_workingChannels, nullptr, 0);
        m_workingFaces->Triangulate(&context, mask, static_cast<_FACE_PROPERTIES>(filter), true);
        C3DFaceList* cut = context.GetDst3DFaceList();
        if (cut && cut != m_workingFaces) {
            cut = context.GetDst3DFaceList(true);
            CDependentChannels* channels = context.GetDstChannels(true);
            release(m_workingFaces);
            m_workingFaces = cut;
            if (channels) {
                release(m_workingChannels);
                m_workingChannels = channels;
            } else {
                m_workingChannels->RemoveAll();
            }
        }
    }
    if (wasWorking)
        ShowSet(m_workingPoints, m_workingFaces, m_workingChannels);
    CGeomInfo context(m_workingFaces, m_workingPoints);
    // Faces copied as they are (no cut) have the graph the preparation built
    // on the initial ones, unless these changed since.
    bool const copied = IsExtFlagSet(kExtTrianglesOnly) && !m_initialFaces->IsFlagSet(kFaceListFacesChanged);
    rebuildPointGraph(*m_workingFaces, &context, copied ? m_preparedGraph.release() : nullptr);
    SetExtFlags(kExtWorkingCopyReady, true);
    return true;
}

// ---- quadrics and constraints --------------------------------------------------------------

bool C3DExtObject::MarkUnusableFaces(C3DFaceList& faces, C3DPointList const& points, bool* trianglesOnly) {
    bool marked = false;
    int const pointCount = points.GetCount();
    faces.ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        if (count > 3 && trianglesOnly)
            *trianglesOnly = false;
        bool bad = false;
        // A corner that is not a number would make every quadric it touches NaN.
        for (unsigned int j = 0; j < count && !bad; ++j)
            bad = indexes[j] < 0 || indexes[j] >= pointCount || !isFinite(points[indexes[j]]);
        if (!bad && count == 3 && points[indexes[1]].SquaredDistance(points[indexes[2]]) < 1e-15)
            bad = true;
        if (bad) {
            *faces.GetFaceProperties(face) |= kFaceDegenerate;
            marked = true;
        }
    });
    return marked;
}

bool C3DExtObject::MarkFacesWithoutPlane(C3DFaceList& faces, C3DPointList const& points) {
    bool marked = false;
    faces.ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        C4DTVector<double> plane;
        if (count >= 3 &&
            !plane.InitPlane(widen(points[indexes[0]]), widen(points[indexes[1]]), widen(points[indexes[2]]), true)) {
            *faces.GetFaceProperties(face) |= kFaceDegenerate;
            marked = true;
        }
    });
    return marked;
}

bool C3DExtObject::InitPointsQuadric(C3DFaceList* faces) {
    CExtPointList& points = WorkingPoints();
    // Faces without a plane are marked and cleaned away, as
    // MarkFacesWithoutPlane does, in the pass that builds the quadrics: the
    // quadrics are built again after a cleaning, which renumbers the points.
    // A third pass only skips such faces.
    int const before = points.GetCount();
    for (int pass = 0;; ++pass) {
        int const n = points.GetCount();
        for (int i = 0; i < n; ++i)
            points.Ext(i).m_quadric.Init();
        bool marked = false;
        faces->ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
            if (count < 3)
                return;
            C4DTVector<double> plane;
            if (!plane.InitPlane(widen(points[indexes[0]]), widen(points[indexes[1]]), widen(points[indexes[2]]),
                                 true)) {
                if (pass < 2) {
                    *faces->GetFaceProperties(face) |= kFaceDegenerate;
                    marked = true;
                }
                return;
            }
            CSymMatrix quadric;
            quadric.ComputeErrorQuadric(plane);
            for (unsigned int j = 0; j < count; ++j)
                points.Ext(indexes[j]).m_quadric += quadric;
        });
        if (!marked)
            return WorkingPoints().GetCount() != before;
        Clean();
        faces = m_workingFaces;
        CGeomInfo context(m_workingFaces, m_workingPoints);
        rebuildPointGraph(*m_workingFaces, &context);
        CountRemovable();
    }
}

void C3DExtObject::InitConstraints(C3DFaceList* faces) {
    uint64_t const mode = m_mode;
    if (!((mode & kOptimizeBorderPlanes) || has(mode, 0x180) || has(mode, 0xC00) || has(mode, 0x6000) ||
          has(mode, 0x30000)))
        return;
    CExtPointList& points = WorkingPoints();
    // Every feature edge has an end carrying one of these marks: without
    // any, the table stays empty and the edge graph is not worth building.
    unsigned int features = 0;
    if (mode & kOptimizeBorderPlanes)
        features |= kPointBorder;
    if (has(mode, 0x180))
        features |= kPointSeveralMaterials;
    if (has(mode, 0xC00))
        features |= kPointUVSeam | kPointSeveralUVGroups;
    if (has(mode, 0x6000))
        features |= kPointVCSeam;
    if (has(mode, 0x30000))
        features |= kPointNormalBreak;
    if (mode & kOptimizeCornerPlanes)
        features |= kAnyCorner;
    if (points.GetNumberOfPoints(features, true) == 0)
        return;
    CGeomInfo context(faces, m_workingPoints);
    faces->InitEdgeToFaceGraph(&context);
    CEdgeFaceMap* graph = faces->GetEdgeGraph();
    CHashTable<CEdgeConstraintInfo, CEdgeConstraintMethods> table;
    table.InitHashTable(static_cast<unsigned int>(faces->GetSize() / 4));
    auto const flagsOf = [&](int p) { return points[p].m_flags; };
    auto const both = [&](int a, int b, unsigned int bits) { return (flagsOf(a) & bits) && (flagsOf(b) & bits); };
    if (graph) {
        auto const& keys = graph->GetKeys();
        for (unsigned int pos = keys.GetFirstPos(); pos != kHashNoPosition;) {
            C3DEdge edge;
            unsigned int entry = 0;
            keys.GetNext(pos, edge, entry);
            int count = 0;
            int const* edgeFaces = graph->GetValues().GetEntry(entry, count);
            int const a = edge.first, b = edge.second;
            if (count < 1 || a < 0 || b < 0 || a >= points.GetCount() || b >= points.GetCount())
                continue;
            bool const reducibleA = flagsOf(a) & kPointReducible;
            bool const reducibleB = flagsOf(b) & kPointReducible;
            if (!reducibleA && !reducibleB)
                continue;
            float weightA = 0.0f, weightB = 0.0f;
            bool const feature = (count == 1 && (mode & kOptimizeBorderPlanes)) ||
                                 (has(mode, 0x180) && both(a, b, kPointSeveralMaterials)) ||
                                 (has(mode, 0xC00) && both(a, b, kPointUVSeam | kPointSeveralUVGroups)) ||
                                 (has(mode, 0x6000) && both(a, b, kPointVCSeam)) ||
                                 (has(mode, 0x30000) && both(a, b, kPointNormalBreak));
            if (feature) {
                weightA = weightB = 1.0f;
            } else if (mode & kOptimizeCornerPlanes) {
                weightA = (flagsOf(a) & kAnyCorner) ? 0.2f : 0.0f;
                weightB = (flagsOf(b) & kAnyCorner) ? 0.2f : 0.0f;
            } else {
                continue;
            }
            if (!reducibleA)
                weightA = 0.0f;
            if (!reducibleB)
                weightB = 0.0f;
            if (weightA == 0.0f && weightB == 0.0f)
                continue;
            CEdgeConstraintInfo info{a, b, weightA, weightB, edgeFaces[0]};
            table.Insert(info);
            if (count >= 2) {
                info.face = edgeFaces[1];
                table.Insert(info);
            }
        }
    }
    faces->DeleteEdgeToFaceGraph();
    for (unsigned int pos = table.GetFirstPos(); pos != kHashNoPosition;) {
        CEdgeConstraintInfo info;
        table.GetNext(pos, info);
        int count = 0;
        int const* corners = faces->GetFaceIndexes(static_cast<unsigned int>(info.face), count);
        if (count < 3)
            continue;
        C4DTVector<double> facePlane;
        facePlane.InitPlane(widen(points[corners[0]]), widen(points[corners[1]]), widen(points[corners[2]]), true);
        points[info.a].m_flags &= ~kPointCoplanarAround;
        points[info.b].m_flags &= ~kPointCoplanarAround;
        C3DTPoint<double> const pa = widen(points[info.a]);
        C3DTPoint<double> const above(pa.x + facePlane.x, pa.y + facePlane.y, pa.z + facePlane.z);
        C4DTVector<double> plane;
        plane.InitPlane(pa, widen(points[info.b]), above, true);
        CSymMatrix constraint;
        constraint.ComputeErrorQuadric(plane);
        if (info.weightA > 0.005f) {
            CSymMatrix weighted = constraint;
            weighted *= info.weightA;
            points.Ext(info.a).m_quadric += weighted;
        }
        if (info.weightB > 0.005f) {
            CSymMatrix weighted = constraint;
            weighted *= info.weightB;
            points.Ext(info.b).m_quadric += weighted;
        }
    }
}

void C3DExtObject::InitOrderedCostList() {
    CExtPointList& points = WorkingPoints();
    C3DFaceList& faces = *m_workingFaces;
    CPairOrderEdges edges(static_cast<unsigned int>(faces.GetSize()), m_normalBlock.release());
    CFaceList::FlagReader const faceFlags(faces);
    // One byte per point, read in one pass: the faces reach the point
    // records (two or three lines each) in no useful order.
    std::vector<unsigned char> reducible(static_cast<size_t>(points.GetCount()));
    for (int i = 0; i < points.GetCount(); ++i)
        reducible[static_cast<size_t>(i)] = (points[i].m_flags & kPointReducible) != 0;
    faces.ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        if (count != 3 || !(faceFlags[face] & kFaceSomeReducible))
            return;
        for (unsigned int j = 0; j < 3; ++j) {
            int const a = indexes[j], b = indexes[(j + 1) % 3];
            if (a == b)
                continue;
            if (reducible[static_cast<size_t>(a)] || reducible[static_cast<size_t>(b)])
                edges.Add(a, b);
        }
    });
    edges.Finish();
    // Every record is written whole below, before it is costed.
    m_pairs.SetSizeForOverwrite(static_cast<int>(edges.GetCount()));
    int const pairCount = m_pairs.GetSize();
    CContractionCost* const pairs = m_pairs.GetData();
    int next = 0;
    edges.ForEach([&](int first, int second) {
        CContractionCost& pair = pairs[next++];
        pair = CContractionCost{};
        pair.m_first = first;
        pair.m_second = second;
    });
    m_heap.MakeEmpty();
    CContractionCost sentinel{};
    sentinel.m_cost = -3.4028235e38f;
    sentinel.m_flags = 0;
    m_heap.UseRecords(pairs, static_cast<size_t>(pairCount));
    // The edge tables' pages are mapped already: the heap and the pair
    // index take them instead of fresh memory, which the kernel must clear.
    // The heap shrinks the table in place; pages a resize moves to a new
    // address cost almost as much on their next touch, so the smaller
    // block goes to the index.
    m_heap.InitHeap(&sentinel, static_cast<unsigned int>(pairCount), this, edges.TakeTable());
    m_pairIndex.Init(points.GetCount(), m_pairs.GetData(), edges.TakeRetired());
    // One pass costs each pair and files it in the heap and the index. The
    // pairs come in hash order, so both ends' records and pair lists are far
    // apart: those of a pair some steps ahead are loaded while this one is
    // costed.
    constexpr int kAhead = 8;
    for (int i = 0; i < pairCount; ++i) {
        if (i + kAhead < pairCount) {
            CContractionCost const& ahead = pairs[i + kAhead];
            points.Prefetch(ahead.m_first);
            points.Prefetch(ahead.m_second);
            m_pairIndex.Prefetch(ahead.m_first);
            m_pairIndex.Prefetch(ahead.m_second);
        }
        CContractionCost* pair = &pairs[i];
        ComputePairCost(points, nullptr, pair);
        pair->m_flags &= 0x1F;
        pair->m_heapSlot = m_heap.Insert(pair);
        m_pairIndex.Insert(pair);
    }
}

int C3DExtObject::GetSymetricPairsNumber() {
    if (!(m_mode & kOptimizeSymmetryGroup) || !m_initialFaces || !m_initialPoints)
        return 0;
    InitSymetryMap();
    if (!m_initialSymmetry)
        return 0;
    CGeomInfo context(m_initialFaces, m_initialPoints);
    m_initialFaces->InitPointToFaceGraph(&context);
    CHashTable<C3DEdge> mirrors;
    mirrors.InitHashTable(static_cast<unsigned int>(m_initialFaces->GetSize() / 2));
    m_initialFaces->ForEachFace(false, [&](unsigned int, int* indexes, unsigned int count) {
        for (unsigned int j = 0; j < count; ++j) {
            C3DEdge mirror;
            int const found = m_initialSymmetry->GetSymetricEdge(m_initialFaces, C3DEdge(indexes[j], indexes[(j + 1) % count]),
                                                                 mirror, false);
            if (found == 2)
                mirrors.Insert(C3DEdge(indexes[j], indexes[(j + 1) % count]));
            else if (found == 1)
                mirrors.Insert(mirror);
        }
    });
    m_initialFaces->DeletePointToFaceGraph();
    return static_cast<int>(mirrors.GetCount());
}

}  // namespace kelvane
