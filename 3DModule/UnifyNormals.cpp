// Normal unification: consistent, outward orientation of the connected
// pieces of a face list. The walk keeps the orientation of each start face
// and reverses its neighbours to match across edges of exactly two faces;
// faces joined only through a point (or only through non-manifold edges)
// take the orientation of a nearly coplanar neighbour that has an edge
// along the same line there (an edge split without a shared middle point).
#include "3DModule/UnifyNormals.h"

#include <cmath>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"
#include "CommonClass/QueueAr.h"
#include "ToolsModule/BitArray.h"

namespace kelvane {

namespace {

// Both thresholds are single-precision constants compared in double.
constexpr double kAlignedNormals = double(0.9f);  // |n1 . n2| for faces taken as coplanar
constexpr double kSameLine = 0.995;               // |u . v| for edges along one line

// Box sides in the order the orientation step tries them.
constexpr float kDirections[6][3] = {
    {-1, 0, 0}, {0, -1, 0}, {0, 0, -1},  // -x, -y, -z
    {1, 0, 0},  {0, 1, 0},  {0, 0, 1},   // +x, +y, +z
};

// Unit vectors from corner k of a face to its previous and next corners;
// false when either edge is null.
bool cornerDirections(C3DPointList const& points, CFace const& face, int k, C3DTVector<float>& toPrevious,
                      C3DTVector<float>& toNext) {
    int const n = face.m_count;
    C3DTPoint<float> const& at = points[face.m_indexes[k]];
    toPrevious = points[face.m_indexes[(k + n - 1) % n]] - at;
    toNext = points[face.m_indexes[(k + 1) % n]] - at;
    return toPrevious.Normalize() && toNext.Normalize();
}

// Faces of more corners than this answer "is {a, b} one of your edges?"
// from a set of their edges, made on first asking: a scan per question made
// a walk along a 65,000-corner cylinder cap cost corners squared.
constexpr int kLongFace = 32;

// The edges of long faces, as (smaller << 32 | larger) of the two ends.
using LongFaceEdges = std::unordered_map<int, std::unordered_set<uint64_t> >;

uint64_t edgeKey(C3DEdge const& edge) {
    return static_cast<uint64_t>(static_cast<uint32_t>(edge.first)) << 32 | static_cast<uint32_t>(edge.second);
}

// The faces with a corner edge {a, b}, each once, read from the point-to-face
// graph: no edge graph is built for the walk, as it would cost far more than
// the walk. Counts up to 3, keeps the first two in out. False when the point
// graph cannot answer for sure (no graph, or both ends' lists at their cap).
bool facesOnEdge(CFaceList const& list, int a, int b, int& around, int out[2], LongFaceEdges& longFaces) {
    around = 0;
    CFaceIndexPool const* graph = list.HasPointToFaceGraph() ? list.GetPointGraph() : nullptr;
    if (!graph)
        return false;
    unsigned int const points = graph->GetEntryCount();
    if (a < 0 || b < 0 || static_cast<unsigned int>(a) >= points || static_cast<unsigned int>(b) >= points)
        return true;
    int countA = 0;
    int countB = 0;
    int const* atA = graph->GetEntry(static_cast<unsigned int>(a), countA);
    int const* atB = graph->GetEntry(static_cast<unsigned int>(b), countB);
    int const* scan = countA <= countB ? atA : atB;
    int const count = countA <= countB ? countA : countB;
    if (static_cast<unsigned int>(count) >= CFaceIndexPool::kMaxItems)
        return false;
    C3DEdge const edge(a, b);
    for (int i = 0; i < count && around < 3; ++i) {
        int n = 0;
        int const* idx = list.GetFaceIndexes(static_cast<unsigned int>(scan[i]), n);
        bool onIt = false;
        if (n == 3) {
            // In a triangle any two distinct corners make an edge.
            onIt = (idx[0] == a || idx[1] == a || idx[2] == a) && (idx[0] == b || idx[1] == b || idx[2] == b);
        } else if (n > kLongFace) {
            auto found = longFaces.find(scan[i]);
            if (found == longFaces.end()) {
                found = longFaces.emplace(scan[i], std::unordered_set<uint64_t>()).first;
                found->second.reserve(static_cast<size_t>(n));
                for (int j = 0; j < n; ++j) found->second.insert(edgeKey(C3DEdge(idx[j], idx[j + 1 < n ? j + 1 : 0])));
            }
            onIt = found->second.count(edgeKey(edge)) != 0;
        } else {
            for (int j = 0; j < n && !onIt; ++j)
                onIt = C3DEdge(idx[j], idx[j + 1 < n ? j + 1 : 0]) == edge;
        }
        if (onIt) {
            if (around < 2)
                out[around] = scan[i];
            ++around;
        }
    }
    return true;
}

bool indexesInside(CFace const& face, int pointCount) {
    for (int k = 0; k < face.m_count; ++k)
        if (face.m_indexes[k] < 0 || face.m_indexes[k] >= pointCount)
            return false;
    return true;
}

}  // namespace

bool C3DFaceList::UnifyNormals(CGeomInfo* context, CBitArray& flipped) {
    flipped.SetSize(static_cast<unsigned int>(GetSize()), false);
    if (GetSize() > 0) {
        CUnifyTagger tagger(&flipped);
        TagFaces(context, tagger, false);
    }
    return true;
}

bool CUnifyTagger::InitProcess(CGeomInfo* context) {
    if (!m_faceList)
        return false;
    // The edge walk reads the point-to-face graph TagFaces builds; the edge
    // graph is built only if that cannot answer (see facesOnEdge).
    (void)context;
    m_edgeGraphBuilt = false;
    m_inProcess = true;
    m_boxReady = false;
    m_visited.SetSize(static_cast<unsigned int>(m_faceList->GetSize()), false);
    m_touched.clear();
    return true;
}

void CUnifyTagger::EndProcess(unsigned int groupCount) {
    (void)groupCount;
    if (m_faceList && m_edgeGraphBuilt)
        m_faceList->DeleteEdgeToFaceGraph();
    m_edgeGraphBuilt = false;
    m_inProcess = false;
    m_boxReady = false;
    m_visited.SetSize(0, false);
    m_touched = std::vector<unsigned int>();
    m_position = std::vector<int>();
}

void CUnifyTagger::ProcessGroup(int const* faces, unsigned int count) {
    CFaceList& list = *m_faceList;
    C3DPointList const* points = m_context ? m_context->GetSrc3DPointList() : nullptr;
    if (!points)
        return;
    int const pointCount = points->GetCount();
    unsigned int const faceCount = static_cast<unsigned int>(list.GetSize());
    // One bit array for every group of the call: only the bits a group set
    // are cleared after it, as a mesh may hold as many groups as faces.
    CBitArray& visited = m_visited;
    if (visited.GetSize() != faceCount) {
        visited.SetSize(faceCount, false);
        m_touched.clear();
    }
    // The place of every face in the group's order, -1 for faces outside it
    // (reset below for the faces set here).
    if (m_position.size() != faceCount)
        m_position.assign(faceCount, -1);
    // The attachment passes look only at faces that may attach (below); a
    // group they cannot answer for exactly (a face listed twice or out of
    // range) takes every face in every pass.
    bool everyFace = false;
    unsigned int placed = 0;
    for (; placed < count; ++placed) {
        unsigned int const index = static_cast<unsigned int>(faces[placed]);
        if (index >= faceCount || m_position[index] >= 0) {
            everyFace = true;
            break;
        }
        m_position[index] = static_cast<int>(placed);
    }
    unsigned int visitedInGroup = 0;
    auto visit = [&](unsigned int index) {
        visited.SetBit(index);
        m_touched.push_back(index);
        if (index < faceCount && m_position[index] >= 0)
            ++visitedInGroup;
    };
    C3DFace f, g, h, marking;
    auto reverse = [&](C3DFace& face, unsigned int index) {
        face.Flip();
        m_flipped->SetBit(index);
    };
    // Point attachment of one face the walk did not reach: true when it
    // took the orientation of a visited face.
    auto attach = [&](unsigned int hi) {
        if (visited.IsBitSet(hi) || !list.GetFace(hi, h) || !indexesInside(h, pointCount))
            return false;
        bool haveNormal = false;
        C3DTVector<float> nh;
        for (int k = 0; k < h.m_count; ++k) {
            C3DTVector<float> u, v;
            if (!cornerDirections(*points, h, k, u, v))
                continue;
            int n = 0;
            int const* atPoint = list.GetFacesConnectedToPoint(h.m_indexes[k], n);
            for (int e = 0; e < n; ++e) {
                unsigned int const gi = static_cast<unsigned int>(atPoint[e]);
                if (!visited.IsBitSet(gi) || !list.GetFace(gi, g) || !indexesInside(g, pointCount))
                    continue;
                // A face without area (three points on a line) points
                // nowhere: its (1, 0, 0) says nothing of how it or a face
                // beside it is turned. Such a face takes no part here.
                if (!haveNormal) {
                    if (!h.GetNormal(m_context, nh, true))
                        return false;
                    haveNormal = true;
                }
                C3DTVector<float> ng;
                if (!g.GetNormal(m_context, ng, true))
                    continue;
                double const alignment = nh.Dot(ng);
                if (!(std::fabs(alignment) >= kAlignedNormals))
                    continue;
                int const kg = g.IsFacePoint(h.m_indexes[k]);
                C3DTVector<float> p, q;
                if (kg < 0 || !cornerDirections(*points, g, kg, p, q))
                    continue;
                if (std::fabs(u.Dot(p)) > kSameLine || std::fabs(u.Dot(q)) > kSameLine ||
                    std::fabs(v.Dot(p)) > kSameLine || std::fabs(v.Dot(q)) > kSameLine) {
                    visit(hi);
                    if (alignment < 0.0)
                        reverse(h, hi);
                    return true;
                }
            }
        }
        return false;
    };
    // Whether a face attaches depends only on which of the faces sharing a
    // point with it are visited. A face that failed is therefore looked at
    // again only once a face around one of its points has been visited since:
    // in the same pass when it comes later in the group's order, else in the
    // next one. The outcome is that of looking at every unvisited face in
    // every pass, without a pass over the whole group per start face (a
    // mesh tessellated patch by patch, its patches meeting at single points,
    // took minutes). The marks come from the point-to-face graph, whose
    // entries hold every face of a point unless at their cap; a group with a
    // point at the cap takes every face in every pass.
    std::priority_queue<unsigned int, std::vector<unsigned int>, std::greater<unsigned int> > due;
    std::vector<unsigned int> nextPass;
    // Per place in the group: queued for this pass, for the next one. Made
    // when a pass is first needed (a group the walk covers needs none).
    constexpr unsigned char kDue = 1;
    constexpr unsigned char kNextPass = 2;
    std::vector<unsigned char> queued;
    size_t marked = m_touched.size();
    auto markAround = [&](unsigned int gi, long long current) {
        if (everyFace || !list.GetFace(gi, marking) || !indexesInside(marking, pointCount))
            return;
        for (int k = 0; k < marking.m_count; ++k) {
            int n = 0;
            int const* atPoint = list.GetFacesConnectedToPoint(marking.m_indexes[k], n);
            if (static_cast<unsigned int>(n) >= CFaceIndexPool::kMaxItems) {
                everyFace = true;
                return;
            }
            for (int e = 0; e < n; ++e) {
                unsigned int const other = static_cast<unsigned int>(atPoint[e]);
                if (other >= faceCount || visited.IsBitSet(other) || m_position[other] < 0)
                    continue;
                unsigned int const at = static_cast<unsigned int>(m_position[other]);
                if (static_cast<long long>(at) > current) {
                    if (!(queued[at] & kDue)) {
                        queued[at] |= kDue;
                        due.push(at);
                    }
                } else if (!(queued[at] & kNextPass)) {
                    queued[at] |= kNextPass;
                    nextPass.push_back(at);
                }
            }
        }
    };
    // Edge walk from a visited face: a neighbour that runs along a shared
    // edge in the same direction faces the other way. Turning a face over
    // keeps its edges, so the sets of long faces' edges stay true.
    LongFaceEdges longFaces;
    auto walk = [&](unsigned int start) {
        CQueue<int> queue;
        queue.Enqueue(static_cast<int>(start));
        while (!queue.IsEmpty()) {
            unsigned int const current = static_cast<unsigned int>(queue.GetFront());
            queue.Dequeue();
            if (!list.GetFace(current, f))
                continue;
            for (int j = 0; j < f.m_count; ++j) {
                int const a = f.m_indexes[j];
                int const b = f.m_indexes[(j + 1) % f.m_count];
                if (a == b)
                    continue;
                int around = 0;
                int pair[2] = {-1, -1};
                int const* onEdge = pair;
                if (!facesOnEdge(list, a, b, around, pair, longFaces)) {
                    if (!m_edgeGraphBuilt) {
                        list.InitEdgeToFaceGraph(m_context);
                        m_edgeGraphBuilt = true;
                    }
                    onEdge = list.GetFacesConnectedToEdge(C3DEdge(a, b), around);
                }
                // Across a non-manifold edge "the other face" is ambiguous and
                // one wrong turn would spread: such faces are reached through
                // their other edges or by point attachment.
                if (around != 2)
                    continue;
                for (int e = 0; e < around; ++e) {
                    unsigned int const other = static_cast<unsigned int>(onEdge[e]);
                    if (visited.IsBitSet(other) || !list.GetFace(other, g))
                        continue;
                    // f runs from a to b (its corners j and j + 1).
                    if (g.IsFaceEdge(a, b, true) != -1)
                        reverse(g, other);
                    visit(other);
                    queue.Enqueue(onEdge[e]);
                }
            }
        }
    };
    for (unsigned int s = 0; s < count; ++s) {
        unsigned int const start = static_cast<unsigned int>(faces[s]);
        if (visited.IsBitSet(start))
            continue;
        visit(start);
        walk(start);
        // Point attachment of the faces the walk did not reach. An attached
        // face leads a walk of its own, so that the faces sharing its edges
        // follow it; left unwalked, they waited to be start faces and kept
        // their own way, a piece's faces ending up turned both ways.
        if (!everyFace && visitedInGroup == count)
            continue;
        if (queued.empty())
            queued.assign(count, 0);
        for (unsigned int at : nextPass) {
            queued[at] = static_cast<unsigned char>(queued[at] & ~kNextPass);
            if (!(queued[at] & kDue)) {
                queued[at] |= kDue;
                due.push(at);
            }
        }
        nextPass.clear();
        for (; marked < m_touched.size(); ++marked) markAround(m_touched[marked], -1);
        long long last = -1;
        while (!everyFace && !due.empty()) {
            unsigned int const at = due.top();
            due.pop();
            queued[at] = static_cast<unsigned char>(queued[at] & ~kDue);
            last = at;
            if (attach(static_cast<unsigned int>(faces[at]))) {
                walk(static_cast<unsigned int>(faces[at]));
                for (; marked < m_touched.size(); ++marked) markAround(m_touched[marked], at);
            }
        }
        if (everyFace) {
            // From the place the marks stopped answering for (or the start).
            for (unsigned int i = static_cast<unsigned int>(last + 1); i < count; ++i)
                if (attach(static_cast<unsigned int>(faces[i])))
                    walk(static_cast<unsigned int>(faces[i]));
            due = decltype(due)();
            nextPass.clear();
        }
    }
    for (unsigned int index : m_touched) visited.ClearBit(index);
    m_touched.clear();
    for (unsigned int i = 0; i < placed; ++i) m_position[static_cast<unsigned int>(faces[i])] = -1;
    DefineGroupOrientation(faces, count);
}

void CUnifyTagger::DefineGroupOrientation(int const* faces, unsigned int count) {
    C3DPointList const* points = m_context ? m_context->GetSrc3DPointList() : nullptr;
    if (!points || count == 0)
        return;
    // The points do not move while the groups of one call are processed.
    C3DTBBox<float> box;
    if (m_boxReady) {
        box = m_box;
    } else {
        points->GetBoundingBox(box, 0, false);
        if (m_inProcess) {
            m_box = box;
            m_boxReady = true;
        }
    }
    double const diagonal = (box.maximum - box.minimum).Length();
    double best[6];
    int bestFace[6];
    for (int d = 0; d < 6; ++d) {
        best[d] = diagonal;
        bestFace[d] = -1;
    }
    CFaceList& list = *m_faceList;
    C3DFace face;
    for (unsigned int i = 0; i < count; ++i) {
        if (!list.GetFace(static_cast<unsigned int>(faces[i]), face) || !indexesInside(face, points->GetCount()))
            continue;
        C3DTPoint<float> c;
        face.GetCenter(m_context, c);
        double const distance[6] = {double(c.x) - box.minimum.x, double(c.y) - box.minimum.y,
                                    double(c.z) - box.minimum.z, double(box.maximum.x) - c.x,
                                    double(box.maximum.y) - c.y, double(box.maximum.z) - c.z};
        bool haveNormal = false;
        bool direction = false;
        C3DTVector<float> normal;
        for (int d = 0; d < 6; ++d) {
            if (!(distance[d] < best[d]))
                continue;
            if (!haveNormal) {
                direction = face.GetNormal(m_context, normal, true);
                haveNormal = true;
            }
            // A face without area (a sliver along an edge, often the
            // outermost face) points nowhere: its (1, 0, 0) would turn a
            // well-turned group inside out.
            if (!direction)
                break;
            C3DTVector<float> const direction(kDirections[d][0], kDirections[d][1], kDirections[d][2]);
            if (std::fabs(normal.Dot(direction)) > kAlignedNormals) {
                best[d] = distance[d];
                bestFace[d] = faces[i];
            }
        }
    }
    int chosen = 0;
    for (int d = 1; d < 6; ++d)
        if (best[d] < best[chosen] && bestFace[d] >= 0)
            chosen = d;
    if (bestFace[chosen] < 0 || !list.GetFace(static_cast<unsigned int>(bestFace[chosen]), face))
        return;
    C3DTVector<float> normal;
    face.GetNormal(m_context, normal, true);
    C3DTVector<float> const direction(kDirections[chosen][0], kDirections[chosen][1], kDirections[chosen][2]);
    if (!(normal.Dot(direction) < 0.0))
        return;
    // The outermost face points into the box: the whole group is inside out.
    for (unsigned int i = 0; i < count; ++i) {
        unsigned int const index = static_cast<unsigned int>(faces[i]);
        if (!list.GetFace(index, face))
            continue;
        face.Flip();
        if (m_flipped->IsBitSet(index))
            m_flipped->ClearBit(index);
        else
            m_flipped->SetBit(index);
    }
}

}  // namespace kelvane
