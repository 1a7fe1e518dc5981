// Patch objects: the level and its cached subdivided mesh, and the two
// subdivision schemes.
//
// Loop subdivision of triangles (C. Loop, "Smooth Subdivision Surfaces Based
// on Triangles", 1987) and Catmull-Clark subdivision of quadrangles
// (E. Catmull, J. Clark, "Recursively generated B-spline surfaces on
// arbitrary topological meshes", 1978). Both run the same pass: every old
// point, every edge and (for quadrangles) every face gets exactly one new
// point, appended in the order the faces first need it; each face becomes
// four faces written in its place in the order; border points keep their
// positions. Channels are split on the same pattern, linearly (midpoints and
// face centres).
#include "3DModule/3DPatch.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/LogFile.h"

namespace kelvane {

namespace {

// What a subdivision may make at most, in faces.
std::atomic<unsigned int> faceBudget{C3DPatch::kDefaultFaceBudget};

// Channel copy flags of one pass: keep IDs, no values, skip generated ones.
constexpr unsigned int kPassChannelCopy = kChannelCopyKeepID | kChannelCopyNoValues | kChannelCopySkipGenerated;
// Channel copy flags of the cached mesh's empty channels: the same, and
// unusable channels left out.
constexpr unsigned int kMeshChannelCopy = kPassChannelCopy | kChannelCopySkipUnusable;

// An edge as one key, lower index first.
uint64_t edgeKey(int a, int b) {
    if (a > b)
        std::swap(a, b);
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

// The four faces of a split triangle, as positions in {v0, v1, v2, e0, e1,
// e2} (corners, then the edge points of (c0, c1), (c1, c2), (c2, c0)).
constexpr int kTriangleSplit[4][3] = {{0, 3, 5}, {1, 4, 3}, {2, 5, 4}, {3, 4, 5}};
// The four faces of a split quadrangle, as positions in {v0..v3, e0..e3, f}.
constexpr int kQuadSplit[4][4] = {{0, 4, 8, 7}, {1, 5, 8, 4}, {2, 6, 8, 5}, {3, 7, 8, 6}};

// A running sum of positions in double.
struct Sum {
    double x = 0.0, y = 0.0, z = 0.0;
    void Add(C3DTPoint<float> const& p, double weight = 1.0) {
        x += weight * p.x;
        y += weight * p.y;
        z += weight * p.z;
    }
};

// The sum of the listed points.
Sum sumOf(C3DPointList const& points, unsigned int const* indexes, int count) {
    Sum sum;
    for (int i = 0; i < count; ++i)
        sum.Add(points[static_cast<int>(indexes[i])]);
    return sum;
}

// One pass over one object. The old lists are read through the object; the
// new ones are filled here and handed to the object at the end.
class CSubdivisionPass {
public:
    CSubdivisionPass(C3DGeomObject& object, int corners)
        : m_object(object),
          m_corners(corners),
          m_faces(*object.GetFaceList()),
          m_points(*object.GetPointList()),
          m_context(&object) {}

    ~CSubdivisionPass() {
        ReleaseGraphs();
        DeleteMe(m_newPoints);
        DeleteMe(m_newFaces);
        DeleteMe(m_newChannels);
    }

    CSubdivisionPass(CSubdivisionPass const&) = delete;
    CSubdivisionPass& operator=(CSubdivisionPass const&) = delete;

    // False, the object unchanged, when the result would not fit the lists.
    bool Run() {
        m_faceCount = m_faces.GetSize();
        m_faces.InitPointToFaceGraph(&m_context);
        m_faces.InitEdgeToFaceGraph(&m_context);
        m_graphsHeld = true;
        CEdgeFaceMap* const edges = m_faces.GetEdgeGraph();
        if (!edges)
            return false;
        m_points.SetBorderPointsStatus(*edges, false);

        uint64_t const newFaces = 4 * static_cast<uint64_t>(m_faceCount);
        uint64_t const newPoints = static_cast<uint64_t>(m_points.GetCount()) + edges->GetKeyCount() +
                                   (m_corners == 4 ? static_cast<uint64_t>(m_faceCount) : 0);
        if (newFaces > INT_MAX || newPoints > INT_MAX)
            return false;

        m_newPoints = C3DPointList::Create(&m_points);
        m_newPoints->SetSize(static_cast<int>(newPoints), false, -1);
        m_newFaces = C3DFaceList::Create(&m_faces);
        m_newFaces->SetSize(static_cast<int>(newFaces), m_corners, kSetSizeDefault, -1);
        m_vertexPoint.assign(static_cast<size_t>(m_points.GetCount()), -1);
        m_facePoint.assign(static_cast<size_t>(m_faceCount), -1);
        m_edgePoint.reserve(edges->GetKeyCount());
        m_faceValid.assign(static_cast<size_t>(m_faceCount), 0);

        for (int f = 0; f < m_faceCount; ++f)
            SplitFace(f);
        m_newPoints->SetSize(m_next, false, -1);
        m_newPoints->FreeExtra();
        m_newFaces->FreeExtra();

        SplitChannels();

        // Before the old face list goes with the object's new lists.
        ReleaseGraphs();
        // The object releases its old lists as it takes the new ones.
        m_object.SetChannels(m_newChannels, true);
        m_object.SetFaceList(m_newFaces, true);
        m_object.SetPointList(m_newPoints, true);
        m_newChannels = nullptr;
        m_newFaces = nullptr;
        m_newPoints = nullptr;
        return true;
    }

private:
    void ReleaseGraphs() {
        if (!m_graphsHeld)
            return;
        m_faces.DeleteEdgeToFaceGraph();
        m_faces.DeletePointToFaceGraph();
        m_graphsHeld = false;
    }

    // A new point at the position; a copy of the old point's record (flags
    // and chunk data) when it stands for one.
    int AddPoint(Sum const& at, int oldPoint) {
        int const index = m_next++;
        if (oldPoint >= 0)
            m_newPoints->CopyPoint(index, oldPoint, m_points);
        C3DTPoint<float>& point = (*m_newPoints)[index];
        point.x = static_cast<float>(at.x);
        point.y = static_cast<float>(at.y);
        point.z = static_cast<float>(at.z);
        return index;
    }

    int VertexPoint(int p) {
        int& slot = m_vertexPoint[static_cast<size_t>(p)];
        if (slot >= 0)
            return slot;
        C3DTPoint<float> const& old = m_points[p];
        Sum at;
        at.Add(old);
        if (!(old.m_flags & kPointBorder))
            at = m_corners == 3 ? LoopVertex(p, old) : CatmullClarkVertex(p, old);
        slot = AddPoint(at, p);
        return slot;
    }

    Sum LoopVertex(int p, C3DTPoint<float> const& old) {
        int n = 0;
        unsigned int const* around = m_faces.GetPointsNeighbourg(m_helper, p, n, kConnectionIntersection);
        Sum at;
        if (!around || n == 0) {
            at.Add(old);
            return at;
        }
        float const beta = n == 3 ? 3.0f / 16.0f : 0.375f / static_cast<float>(n);
        Sum const ring = sumOf(m_points, around, n);
        at.Add(old, 1.0 - n * static_cast<double>(beta));
        at.x += beta * ring.x;
        at.y += beta * ring.y;
        at.z += beta * ring.z;
        return at;
    }

    Sum CatmullClarkVertex(int p, C3DTPoint<float> const& old) {
        int n = 0;
        unsigned int const* edgeNeighbours = m_faces.GetPointsNeighbourg(m_helper, p, n, kConnectionIntersection);
        // Read before the helper's buffer is reused.
        Sum const e = edgeNeighbours ? sumOf(m_points, edgeNeighbours, n) : Sum();
        int m = 0;
        unsigned int const* diagonals = m_faces.GetPointsNeighbourg(m_helper, p, m, kConnectionBMinusA);
        Sum at;
        // A point where the faces around do not close up in quadrangles
        // keeps its place.
        if (n == 0 || n != m || !diagonals) {
            at.Add(old);
            return at;
        }
        Sum const d = sumOf(m_points, diagonals, m);
        double const dn = n;
        double const edgeWeight = 1.5 / (dn * dn);
        double const diagonalWeight = 0.25 / (dn * dn);
        at.Add(old, 1.0 - 1.5 / dn - 0.25 / dn);
        at.x += edgeWeight * e.x + diagonalWeight * d.x;
        at.y += edgeWeight * e.y + diagonalWeight * d.y;
        at.z += edgeWeight * e.z + diagonalWeight * d.z;
        return at;
    }

    int FacePoint(int f) {
        int& slot = m_facePoint[static_cast<size_t>(f)];
        if (slot >= 0)
            return slot;
        C3DFace view;
        C3DTPoint<float> centre;
        if (m_faces.GetFace(static_cast<unsigned int>(f), view))
            view.GetCenter(&m_context, centre);
        Sum at;
        at.Add(centre);
        slot = AddPoint(at, -1);
        return slot;
    }

    int EdgePoint(int a, int b) {
        uint64_t const key = edgeKey(a, b);
        auto const found = m_edgePoint.find(key);
        if (found != m_edgePoint.end())
            return found->second;
        Sum at;
        at.Add(m_points[a], 0.5);
        at.Add(m_points[b], 0.5);
        if (m_corners == 3) {
            int count = 0;
            unsigned int const* opposite = m_faces.GetPointsConnectedToEdge(m_helper, a, b, count, true);
            if (opposite && count == 2) {
                at = Sum();
                at.Add(m_points[a], 0.375);
                at.Add(m_points[b], 0.375);
                at.Add(m_points[static_cast<int>(opposite[0])], 0.125);
                at.Add(m_points[static_cast<int>(opposite[1])], 0.125);
            }
        } else {
            int count = 0;
            unsigned int const* shared =
                m_faces.GetFacesConnectedToPoints(m_helper, a, b, kConnectionIntersection, count);
            if (shared && count == 2) {
                int const f1 = static_cast<int>(std::min(shared[0], shared[1]));
                int const f2 = static_cast<int>(std::max(shared[0], shared[1]));
                int const p1 = FacePoint(f1);
                int const p2 = FacePoint(f2);
                at = Sum();
                at.Add(m_points[a], 0.25);
                at.Add(m_points[b], 0.25);
                at.Add((*m_newPoints)[p1], 0.25);
                at.Add((*m_newPoints)[p2], 0.25);
            }
        }
        int const index = AddPoint(at, -1);
        m_edgePoint.emplace(key, index);
        return index;
    }

    void SplitFace(int f) {
        unsigned int const first = 4 * static_cast<unsigned int>(f);
        for (unsigned int q = 0; q < 4; ++q)
            m_newFaces->GetDataChunks().CopyData(first + q, static_cast<unsigned int>(f), m_faces.GetDataChunks());
        int count = 0;
        int const* corners = m_faces.GetFaceIndexes(static_cast<unsigned int>(f), count);
        if (!corners || count != m_corners || !m_faces.IsFaceActive(static_cast<unsigned int>(f))) {
            // Not of the pass's kind: four empty faces keep the order in step.
            WriteEmptySplit(*m_newFaces, first, kFaceDegenerate);
            return;
        }
        m_faceValid[static_cast<size_t>(f)] = 1;
        WriteSplit(
            *m_newFaces, first, corners, [&](int p) { return VertexPoint(p); },
            [&](int a, int b) { return EdgePoint(a, b); }, [&] { return FacePoint(f); });
        m_newFaces->SetFacesFlags(first, first + 4, kFaceDegenerate, false);
    }

    // Four faces without corners, flagged.
    static void WriteEmptySplit(CFaceList& list, unsigned int first, unsigned int bits) {
        for (unsigned int q = 0; q < 4; ++q)
            list.SetFaceIndexes(first + q, nullptr, 0);
        list.SetFacesFlags(first, first + 4, bits, true);
    }

    // The four faces of one split face from the new items of its corners,
    // its edges (in corner order) and, for a quadrangle, its centre.
    template <class VERTEX, class EDGE, class CENTRE>
    void WriteSplit(CFaceList& list, unsigned int first, int const* corners, VERTEX vertex, EDGE edge,
                    CENTRE centre) const {
        int made[9];
        for (int j = 0; j < m_corners; ++j)
            made[j] = vertex(corners[j]);
        for (int j = 0; j < m_corners; ++j)
            made[m_corners + j] = edge(corners[j], corners[(j + 1) % m_corners]);
        if (m_corners == 4)
            made[8] = centre();
        int indexes[4];
        for (unsigned int q = 0; q < 4; ++q) {
            for (int k = 0; k < m_corners; ++k)
                indexes[k] = made[m_corners == 3 ? kTriangleSplit[q][k] : kQuadSplit[q][k]];
            list.SetFaceIndexes(first + q, indexes, static_cast<unsigned int>(m_corners));
        }
    }

    void SplitChannels() {
        m_newChannels = CDependentChannels::Create();
        CDependentChannels* const source = m_object.GetChannels();
        if (!source)
            return;
        CIndexMap positions;
        m_newChannels->CopyChannels(*source, kChannelAllTypes, kPassChannelCopy, &positions);
        m_context.SetChannels(source, m_newChannels, 0);
        // Channels that cannot follow (unusable, or without per-corner
        // values) are left out of the result.
        for (int c = m_newChannels->GetSize() - 1; c >= 0; --c) {
            CChannel* const target = (*m_newChannels)[c];
            CChannel const* const from = (*source)[static_cast<int>(positions[c])];
            if (from->IsOneFlagSet(kChannelUnusable) || !SplitChannel(*from, *target))
                m_newChannels->RemoveChannel(target);
        }
    }

    bool SplitChannel(CChannel const& from, CChannel& to) {
        CFaceList const* const faces = from.GetFaceList();
        CPointList const* const values = from.GetPointList();
        CFaceList* const newFaces = to.GetFaceList();
        CPointList* const newValues = to.GetPointList();
        if (!faces || !values || !newFaces || !newValues)
            return false;
        uint64_t const bound = static_cast<uint64_t>(values->GetCount()) +
                               static_cast<uint64_t>(m_faceCount) * static_cast<uint64_t>(m_corners + 1);
        if (bound > INT_MAX)
            return false;
        newFaces->SetSize(4 * m_faceCount, m_corners, kSetSizeDefault, -1);
        newValues->SetSize(static_cast<int>(bound), false, -1);
        std::vector<int> valueOf(static_cast<size_t>(values->GetCount()), -1);
        std::unordered_map<uint64_t, int> edgeOf;
        int next = 0;
        C4DPoint a, b;
        auto copyValue = [&](int v) {
            int& slot = valueOf[static_cast<size_t>(v)];
            if (slot < 0) {
                slot = next++;
                newValues->CopyPoint(slot, v, *values);
            }
            return slot;
        };
        auto midValue = [&](int v, int w) {
            auto const inserted = edgeOf.emplace(edgeKey(v, w), next);
            if (!inserted.second)
                return inserted.first->second;
            values->GetPt(v).To4DPoint(a);
            values->GetPt(w).To4DPoint(b);
            for (int i = 0; i < a.GetCount(); ++i)
                a[i] = (a[i] + b[i]) * 0.5;
            newValues->GetPt(next) = a;
            return next++;
        };
        auto centreValue = [&](int const* indexes, int count) {
            values->GetPt(indexes[0]).To4DPoint(a);
            for (int k = 1; k < count; ++k) {
                values->GetPt(indexes[k]).To4DPoint(b);
                for (int i = 0; i < a.GetCount(); ++i)
                    a[i] += b[i];
            }
            for (int i = 0; i < a.GetCount(); ++i)
                a[i] /= count;
            newValues->GetPt(next) = a;
            return next++;
        };

        int const valueCount = values->GetCount();
        for (int f = 0; f < m_faceCount; ++f) {
            unsigned int const first = 4 * static_cast<unsigned int>(f);
            bool const inside = f < faces->GetSize();
            if (inside)
                for (unsigned int q = 0; q < 4; ++q)
                    newFaces->GetDataChunks().CopyData(first + q, static_cast<unsigned int>(f),
                                                       faces->GetDataChunks());
            int count = 0;
            int const* indexes = inside ? faces->GetFaceIndexes(static_cast<unsigned int>(f), count) : nullptr;
            bool usable = inside && m_faceValid[static_cast<size_t>(f)] && indexes && count == m_corners &&
                          faces->IsFaceActive(static_cast<unsigned int>(f));
            for (int k = 0; usable && k < count; ++k)
                usable = indexes[k] >= 0 && indexes[k] < valueCount;
            if (!usable) {
                // Only the face's data follows: its four faces hold no value.
                WriteEmptySplit(*newFaces, first, kFaceInactive);
                continue;
            }
            WriteSplit(*newFaces, first, indexes, copyValue, midValue, [&] { return centreValue(indexes, count); });
        }
        newValues->SetSize(next, false, -1);
        to.FreeExtra();
        return true;
    }

    C3DGeomObject& m_object;
    int const m_corners;
    C3DFaceList& m_faces;
    C3DPointList& m_points;
    CGeomInfo m_context;
    CFaceGraphHelper m_helper;
    bool m_graphsHeld = false;
    int m_faceCount = 0;
    int m_next = 0;
    C3DPointList* m_newPoints = nullptr;
    C3DFaceList* m_newFaces = nullptr;
    CDependentChannels* m_newChannels = nullptr;
    std::vector<int> m_vertexPoint;
    std::vector<int> m_facePoint;
    std::vector<char> m_faceValid;
    std::unordered_map<uint64_t, int> m_edgePoint;
};

// Releases the held objects when it goes.
struct PartHolder {
    ~PartHolder() {
        for (C3DObject* part : parts)
            DeleteMe(part);
    }
    C3DObject* parts[3] = {nullptr, nullptr, nullptr};
};

}  // namespace

// ---- C3DMeshObjectCreator ------------------------------------------------------------

C3DBaseObject* C3DMeshObjectCreator::GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists) {
    (void)source;
    copyLists = true;
    return GetNewPolygonalObject();
}

// ---- C3DPatch ----------------------------------------------------------------------------

C3DPatch::C3DPatch() { m_kind = kObjectPatch; }

C3DPatch::~C3DPatch() { DeleteMe(m_subdivided); }

void C3DPatch::SetFaceBudget(unsigned int faces) {
    faceBudget.store(faces == 0 ? kDefaultFaceBudget : faces, std::memory_order_relaxed);
}

int C3DPatch::LevelOf(unsigned int stored) { return stored > INT_MAX ? -1 : static_cast<int>(stored); }

unsigned int C3DPatch::GetFaceBudget() { return faceBudget.load(std::memory_order_relaxed); }

unsigned int C3DPatch::EstimateLevel(C3DGeomObject const* object, unsigned int n) {
    C3DFaceList const* const faces = object ? object->GetFaceList() : nullptr;
    if (!faces)
        return 0;
    if (n == 0)
        return static_cast<unsigned int>(faces->GetSize());
    double const perFace = std::pow(4.0, static_cast<double>(n));
    double total = 0.0;
    faces->ForEachFace(true, [&](unsigned int, int const*, unsigned int count) {
        if (count == 3 || count == 4)
            total += perFace;
    });
    // Held rather than wrapped: a wrapped count would pass any budget.
    return total >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<unsigned int>(total);
}

int C3DPatch::LevelWithinBudget(int n) const {
    unsigned int const budget = GetFaceBudget();
    int level = n;
    while (level > 0 && EstimateLevel(this, static_cast<unsigned int>(level)) > budget)
        --level;
    if (level != n && IsLogFileEnabled())
        WriteToLogFile("Patch %u: level %d would pass the budget of %u faces; level %d is used\n", m_objectID, n,
                       budget, level);
    return level;
}

void C3DPatch::SetLevel(int n) {
    // A negative level would subdivide nothing and only copy the patch.
    if (n < 0)
        return;
    int const level = LevelWithinBudget(std::min(n, kMaxLevel));
    // A level without its mesh (handed over by GetFinalObject) is rebuilt.
    if (level == m_level && (m_subdivided || level == 0))
        return;
    ReleasePatch();
    m_level = level;
    if (level != 0) {
        Subdivide(level);
        Invalidate(kUpdateCopiedInto | kUpdateChannels, true);
        // The subdivision just made is current.
        SetUpdateFlags(kUpdateRequest2, false);
    }
}

bool C3DPatch::ReleasePatch() {
    m_level = -1;
    if (!m_subdivided)
        return false;
    DeleteMe(m_subdivided);
    m_subdivided = nullptr;
    return true;
}

C3DObject* C3DPatch::Subdivide(int n) {
    if (n == 0) {
        DeleteMe(m_subdivided);
        m_subdivided = GetSourceObject();
        return m_subdivided;
    }
    PartHolder held;
    held.parts[0] = SubObject(3, kSubObjectCorners);
    held.parts[1] = SubObject(4, kSubObjectCorners);
    held.parts[2] = SubObject(4, kSubObjectMoreCorners);
    Subdivide3(held.parts[0]);
    Subdivide4(held.parts[1]);

    C3DObject* const mesh = new C3DObject;
    try {
        mesh->InheritFlags(*this, 0);
        mesh->Init(0, 0, 4, 0, 0, kNewChannelID);
        mesh->Inherit(*this, kChannelAllTypes, kMeshChannelCopy);
        CXArray<C3DGeomObject*, C3DGeomObject*> parts;
        for (C3DObject* part : held.parts)
            if (part)
                parts.Add(part);
        // Seams between the triangle and quadrangle regions stay unmerged.
        mesh->Concatenate(m_scene, parts, nullptr);
    } catch (...) {
        DeleteMe(mesh);
        throw;
    }
    DeleteMe(m_subdivided);
    m_subdivided = mesh;
    return nullptr;
}

void C3DPatch::Subdivide3(C3DObject* triangles) {
    for (int pass = 0; triangles && pass < m_level; ++pass)
        if (!triangles->GetFaceList() || !triangles->GetPointList() || !CSubdivisionPass(*triangles, 3).Run())
            break;
}

void C3DPatch::Subdivide4(C3DObject* quads) {
    for (int pass = 0; quads && pass < m_level; ++pass)
        if (!quads->GetFaceList() || !quads->GetPointList() || !CSubdivisionPass(*quads, 4).Run())
            break;
}

// Through Copy, which frees a mesh refused its memory part-way as it frees
// one whose copy failed.
C3DObject* C3DPatch::GetSourceObject() const {
    C3DMeshObjectCreator creator;
    return ObjectCast<C3DObject>(Copy(0, &creator));
}

C3DBaseObject* C3DPatch::GetFinalObject(bool detach) {
    int const level = m_level == -1 ? LevelOf(C3DPreferences::Get3DPreferences()->GetPatchLevel()) : m_level;
    if (level > 0 && !m_subdivided)
        SetLevel(level);
    if (m_subdivided) {
        C3DObject* const mesh = m_subdivided;
        mesh->SetScene(m_scene);
        if (detach)
            m_subdivided = nullptr;
        return mesh;
    }
    if (detach) {
        C3DMeshObjectCreator creator;
        return Copy(0, &creator);
    }
    return this;
}

void C3DPatch::Invalidate(unsigned int flags, bool mark) {
    if (flags & (kUpdatePoints | kUpdateFaces | kUpdateMaterials | kUpdateCopiedInto))
        SetUpdateFlags(kUpdateRequest2, true);
    C3DGeomObject::Invalidate(flags, mark);
}

bool C3DPatch::Update(C3DScene* scene, unsigned int flags) {
    bool released = false;
    if ((flags & kUpdateRequest2) && IsInvalidate(kUpdateRequest2))
        released = ReleasePatch();
    bool const updated = C3DGeomObject::Update(scene, flags);
    return updated || released;
}

bool C3DPatch::InvalidateChannels(unsigned int typeMask) {
    return m_subdivided ? m_subdivided->InvalidateChannels(typeMask) : false;
}

bool C3DPatch::InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const {
    if (!C3DGeomObject::InternalCopy(target, copyFlags, creator))
        return false;
    C3DPatch* const patch = ObjectCast<C3DPatch>(target);
    if (patch && patch != this) {
        patch->ReleasePatch();
        patch->m_level = m_level;
        if (m_subdivided)
            patch->m_subdivided = ObjectCast<C3DObject>(m_subdivided->Copy(0, nullptr));
    }
    return true;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DPatch, C3DGeomObject, 1)

}  // namespace kelvane
