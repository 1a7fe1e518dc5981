// Ear clipping of one face and triangulation of a face list.
//
// The ear search keeps two structures beside the ring of work points so that
// large polygons stay fast without changing which ear is cut:
// - a minimum tree over the corner positions holding the angle of every
//   uncut convex corner. The ring is the original corner order with cut
//   corners left out, so "the first convex corner of smallest angle in ring
//   order after the candidate" is the minimum over positions (c, n) and then
//   [0, c), the lowest position winning a tie;
// - the set of reflex corners, the only ones that can make a candidate
//   triangle fail. Whether any lies inside does not depend on the order in
//   which they are tested, so a face with many reflex corners also files
//   them in a grid over their 2D box and tests only those in the cells a
//   candidate's box covers (a star of 65,000 corners tested its 32,500
//   reflex corners for every ear).
#include "3DModule/Triangulate.h"

#include <cmath>
#include <limits>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/FourCC.h"

namespace kelvane {

namespace {

// The largest angle at which the candidate is cut without looking for a
// sharper corner elsewhere (just above a right angle).
constexpr double kDirectEarAngle = 1.58;
constexpr double kNoCorner = std::numeric_limits<double>::infinity();
// How far outside a side of a candidate ear, relative to the size of its
// coordinates, a reflex corner still counts as on that side (about eight
// float steps).
constexpr double kSideSlack = 1e-6;
// Faces with fewer reflex corners test their reflex list as it is.
constexpr int kGridMinReflex = 128;

}  // namespace

unsigned int C2DPointExtMethods::GetType() const { return xFourCC("2DEX"); }

C2DPointExtList::C2DPointExtList() : C2DPointList(new C2DPointExtMethods, nullptr) {}

struct CTriangulateFaceHelper::Scratch {
    KELVANE_DECLARE_XALLOC

    // Minimum tree: leaves from `leaves` on, each node the (angle, position)
    // of the smallest angle below it, the lower position on a tie.
    CXArray<double, double> key;
    CXArray<int, int> position;
    int leaves = 0;
    // Cut corners.
    CXArray<unsigned char, unsigned char> removed;
    // Reflex corners: a dense list and each corner's place in it (-1: none).
    CXArray<int, int> reflex;
    CXArray<int, int> reflexSlot;
    int reflexCount = 0;

    void Reset(int n) {
        leaves = 1;
        while (leaves < n)
            leaves <<= 1;
        key.SetSize(2 * leaves);
        position.SetSize(2 * leaves);
        for (int i = 0; i < 2 * leaves; ++i) {
            key[i] = kNoCorner;
            position[i] = -1;
        }
        removed.SetSize(n);
        reflex.SetSize(n);
        reflexSlot.SetSize(n);
        for (int i = 0; i < n; ++i) {
            removed[i] = 0;
            reflexSlot[i] = -1;
        }
        reflexCount = 0;
        gridSide = 0;
    }

    // The grid of reflex corners: gridSide cells a side over the box of
    // their finite coordinates (0: no grid), the corners of cell c at
    // cellCorners[cellStart[c] .. cellStart[c + 1]). It holds the corners
    // reflex when it was built; a corner leaves the reflex set but not its
    // cell. Corners that turn reflex later wait in `later`. The cell of a
    // coordinate never decreases as the coordinate grows, so every filed
    // corner inside a candidate's box is in the cells between those of its
    // box's corners.
    int gridSide = 0;
    double gridX = 0.0, gridY = 0.0, gridScaleX = 0.0, gridScaleY = 0.0;
    CXArray<int, int> cellStart;
    CXArray<int, int> cellCorners;
    CXArray<int, int> cellOf;
    CXArray<unsigned char, unsigned char> filed;
    CXArray<int, int> later;
    int laterCount = 0;
    // Per row of a candidate's box: its first and last column.
    CXArray<int, int> spans;

    int Cell(double value, double origin, double scale) const {
        double const at = std::floor((value - origin) * scale);
        if (!(at >= 0.0))
            return 0;
        return at >= gridSide - 1 ? gridSide - 1 : static_cast<int>(at);
    }

    void BuildGrid(C2DPointExtList& points, int n) {
        gridSide = 0;
        double minX = std::numeric_limits<double>::infinity(), minY = minX;
        double maxX = -minX, maxY = -minX;
        for (int s = 0; s < reflexCount; ++s) {
            C2DPointExt const& p = points.Ext(reflex[s]);
            if (std::isfinite(p.x)) {
                minX = std::fmin(minX, p.x);
                maxX = std::fmax(maxX, p.x);
            }
            if (std::isfinite(p.y)) {
                minY = std::fmin(minY, p.y);
                maxY = std::fmax(maxY, p.y);
            }
        }
        if (!(minX <= maxX && minY <= maxY))
            return;
        int side = 1;
        while (side * side * 2 < reflexCount)
            ++side;
        gridSide = side;
        gridX = minX;
        gridY = minY;
        // An extent of 0 (or too large for a double) puts every corner in
        // one column or row.
        double const sx = side / (maxX - minX), sy = side / (maxY - minY);
        gridScaleX = std::isfinite(sx) ? sx : 0.0;
        gridScaleY = std::isfinite(sy) ? sy : 0.0;
        int const cells = side * side;
        cellStart.SetSize(cells + 1);
        cellCorners.SetSize(reflexCount);
        cellOf.SetSize(reflexCount);
        filed.SetSize(n);
        later.SetSize(n);
        laterCount = 0;
        for (int i = 0; i < n; ++i)
            filed[i] = 0;
        for (int c = 0; c <= cells; ++c)
            cellStart[c] = 0;
        for (int s = 0; s < reflexCount; ++s) {
            C2DPointExt const& p = points.Ext(reflex[s]);
            cellOf[s] = Cell(p.y, gridY, gridScaleY) * side + Cell(p.x, gridX, gridScaleX);
            ++cellStart[cellOf[s] + 1];
            filed[reflex[s]] = 1;
        }
        for (int c = 0; c < cells; ++c)
            cellStart[c + 1] += cellStart[c];
        for (int s = 0; s < reflexCount; ++s)
            cellCorners[cellStart[cellOf[s]]++] = reflex[s];
        for (int c = cells; c > 0; --c)
            cellStart[c] = cellStart[c - 1];
        cellStart[0] = 0;
    }

    static bool Better(double ka, int pa, double kb, int pb) {
        // a precedes b in position order when both are present.
        if (pb < 0)
            return pa >= 0;
        if (pa < 0)
            return false;
        return ka < kb || (ka == kb && pa < pb);
    }

    void SetLeaf(int i, double value) {
        int node = leaves + i;
        key[node] = value;
        position[node] = value == kNoCorner ? -1 : i;
        for (node >>= 1; node >= 1; node >>= 1) {
            int const l = 2 * node, r = l + 1;
            if (Better(key[r], position[r], key[l], position[l])) {
                key[node] = key[r];
                position[node] = position[r];
            } else {
                key[node] = key[l];
                position[node] = position[l];
            }
        }
    }

    // The smallest angle over positions [lo, hi), -1 when none.
    int Query(int lo, int hi) const {
        double bestKey = kNoCorner;
        int best = -1;
        for (lo += leaves, hi += leaves; lo < hi; lo >>= 1, hi >>= 1) {
            if (lo & 1) {
                if (Better(key[lo], position[lo], bestKey, best)) {
                    bestKey = key[lo];
                    best = position[lo];
                }
                ++lo;
            }
            if (hi & 1) {
                --hi;
                if (Better(key[hi], position[hi], bestKey, best)) {
                    bestKey = key[hi];
                    best = position[hi];
                }
            }
        }
        return best;
    }

    void SetReflex(int i, bool on) {
        if (on == (reflexSlot[i] >= 0))
            return;
        if (on) {
            reflexSlot[i] = reflexCount;
            reflex[reflexCount++] = i;
            if (gridSide && !filed[i]) {
                filed[i] = 1;
                later[laterCount++] = i;
            }
        } else {
            int const slot = reflexSlot[i];
            int const last = reflex[--reflexCount];
            reflex[slot] = last;
            reflexSlot[last] = slot;
            reflexSlot[i] = -1;
        }
    }
};

void SetAngle(C2DPointExt& point) {
    C2DPointExt const& next = *point.m_next;
    C2DPointExt const& previous = *point.m_previous;
    double const ax = next.x - point.x, ay = next.y - point.y;
    double const bx = previous.x - point.x, by = previous.y - point.y;
    point.m_angle = std::atan2(ax * by - ay * bx, ax * bx + ay * by);
    point.m_convex = point.m_angle >= 0.0;
}

CTriangulateFaceHelper::CTriangulateFaceHelper(CGeomInfo const* context) : m_context(context) {
    CollectChannels(context, m_channels);
}

CTriangulateFaceHelper::~CTriangulateFaceHelper() { delete m_scratch; }

void CTriangulateFaceHelper::CollectChannels(CGeomInfo const* context,
                                             CXArray<CTriangulateChannelLists, CTriangulateChannelLists const&>& out) {
    out.RemoveAll();
    CDependentChannels const* sources = context ? context->GetSrcChannels() : nullptr;
    CDependentChannels const* destinations = context ? context->GetDstChannels() : nullptr;
    if (!sources || !destinations)
        return;
    for (int i = 0; i < destinations->GetSize(); ++i) {
        CChannel const* destination = (*destinations)[i];
        if (!destination || !destination->GetFaceList())
            continue;
        CChannel const* source = sources->GetChannelByID(destination->GetChannelID(), destination->GetType());
        if (!source || !source->GetFaceList() || source->GetFaceList() == destination->GetFaceList())
            continue;
        out.Add(CTriangulateChannelLists{source->GetFaceList(), destination->GetFaceList()});
    }
}

CTriangulateFaceHelper* C3DFace::InitTriangulation(CGeomInfo const* context) {
    return new CTriangulateFaceHelper(context);
}

void C3DFace::ReleaseTriangulation(CTriangulateFaceHelper* helper) { delete helper; }

int C3DFace::Triangulate(CGeomInfo const* context, int source, int first) {
    CTriangulateFaceHelper helper(context);
    return Triangulate(helper, source, first);
}

int C3DFace::Triangulate(CTriangulateFaceHelper& helper, int source, int first) {
    CGeomInfo const* context = helper.m_context;
    C3DFaceList* src = context ? context->GetSrc3DFaceList() : nullptr;
    C3DFaceList* dst = context ? context->GetDst3DFaceList() : nullptr;
    // Writing into the list being read would move the faces under the cut.
    if (!src || !dst || src == dst || source < 0 || source >= src->GetSize())
        return 0;
    src->GetFace(static_cast<unsigned int>(source), *this);
    int const n = m_count;
    auto& channels = helper.m_channels;
    int const channelCount = channels.GetSize();
    // The channel face of source face s, null when its list stops short.
    auto channelSource = [&](int c) -> CFaceList* {
        CFaceList* list = channels[c].source;
        return list && source < list->GetSize() ? list : nullptr;
    };

    bool const sizeHere = first == -1;
    if (sizeHere) {
        // A face of fewer than 3 corners is still copied to one face.
        int const count = n > 3 ? n - 2 : 1;
        dst->SetSize(count, kSetSizeDefault, 3);
        for (int c = 0; c < channelCount; ++c)
            if (channelSource(c) && channels[c].destination)
                channels[c].destination->SetSize(count, kSetSizeDefault, 3);
        first = 0;
    }
    int written = 0;

    if (n <= 3) {
        dst->GetDataChunks().CopyData(static_cast<unsigned int>(first), static_cast<unsigned int>(source),
                                      src->GetDataChunks());
        dst->SetFaceIndexes(static_cast<unsigned int>(first), m_indexes, static_cast<unsigned int>(n));
        for (int c = 0; c < channelCount; ++c) {
            CFaceList* from = channelSource(c);
            CFaceList* to = channels[c].destination;
            if (!from || !to || first >= to->GetSize())
                continue;
            to->GetDataChunks().CopyData(static_cast<unsigned int>(first), static_cast<unsigned int>(source),
                                         from->GetDataChunks());
            int cn = 0;
            int const* ci = from->GetFaceIndexes(static_cast<unsigned int>(source), cn);
            if (ci && cn > 0)
                to->SetFaceIndexes(static_cast<unsigned int>(first), ci, static_cast<unsigned int>(cn));
        }
        written = 1;
    } else {
        written = CutEars(helper, source, first);
    }

    if (sizeHere && written != dst->GetSize()) {
        dst->SetSize(written, kSetSizeDefault, 0);
        for (int c = 0; c < channelCount; ++c)
            if (channelSource(c) && channels[c].destination)
                channels[c].destination->SetSize(written, kSetSizeDefault, 0);
    }
    return written;
}

int C3DFace::CutEars(CTriangulateFaceHelper& helper, int source, int first) {
    CGeomInfo const* context = helper.m_context;
    C3DFaceList* src = context->GetSrc3DFaceList();
    C3DFaceList* dst = context->GetDst3DFaceList();
    int const n = m_count;
    auto& channels = helper.m_channels;
    int const channelCount = channels.GetSize();

    // Work points: every corner starts at the origin, so that a face whose
    // projection fails (degenerate normal, bad indexes) is cut as a fan and
    // never reads coordinates an earlier face left behind.
    C2DPointExtList& points = helper.m_points;
    points.SetSize(n, true, -1);
    for (int i = 0; i < n; ++i) {
        points[i].x = 0.0f;
        points[i].y = 0.0f;
    }
    Get2DCoordinates(context, points);
    for (int i = 0; i < n; ++i) {
        C2DPointExt& p = points.Ext(i);
        p.m_pointIndex = static_cast<unsigned int>(m_indexes[i]);
        p.m_corner = static_cast<unsigned int>(i);
        p.m_previous = &points.Ext((i + n - 1) % n);
        p.m_next = &points.Ext((i + 1) % n);
    }
    if (!helper.m_scratch)
        helper.m_scratch = new CTriangulateFaceHelper::Scratch;
    CTriangulateFaceHelper::Scratch& scratch = *helper.m_scratch;
    scratch.Reset(n);
    auto place = [&](C2DPointExt const& p) { return static_cast<int>(p.m_corner); };
    // Brings the search structures in line with a corner's state.
    auto refresh = [&](int i) {
        C2DPointExt const& p = points.Ext(i);
        bool const alive = !scratch.removed[i];
        scratch.SetLeaf(i, alive && p.m_convex ? p.m_angle : kNoCorner);
        scratch.SetReflex(i, alive && p.m_angle < 0.0);
    };
    for (int i = 0; i < n; ++i) {
        SetAngle(points.Ext(i));
        refresh(i);
    }
    if (scratch.reflexCount >= kGridMinReflex)
        scratch.BuildGrid(points, n);

    // Channel faces of the source face, read once.
    struct ChannelFace {
        CFaceList* from;
        CFaceList* to;
        int const* indexes;
        int count;
        unsigned int flags;
    };
    CXArray<ChannelFace, ChannelFace const&> channelFaces;
    for (int c = 0; c < channelCount; ++c) {
        CFaceList* from = channels[c].source;
        CFaceList* to = channels[c].destination;
        if (!from || !to || source >= from->GetSize())
            continue;
        ChannelFace face{from, to, nullptr, 0, from->GetFaceFlags(static_cast<unsigned int>(source))};
        face.indexes = from->GetFaceIndexes(static_cast<unsigned int>(source), face.count);
        channelFaces.Add(face);
    }

    auto writeTriangle = [&](C2DPointExt const& e, C2DPointExt const& next, C2DPointExt const& previous, int k) {
        unsigned int const face = static_cast<unsigned int>(k);
        dst->GetDataChunks().CopyData(face, static_cast<unsigned int>(source), src->GetDataChunks());
        if (unsigned int* properties = dst->GetFaceProperties(face))
            *properties &= ~static_cast<unsigned int>(kFaceDegenerate);
        int const triangle[3] = {static_cast<int>(e.m_pointIndex), static_cast<int>(next.m_pointIndex),
                                 static_cast<int>(previous.m_pointIndex)};
        dst->SetFaceIndexes(face, triangle, 3);
        for (int c = 0; c < channelFaces.GetSize(); ++c) {
            ChannelFace const& cf = channelFaces[c];
            if (k >= cf.to->GetSize())
                continue;
            cf.to->GetDataChunks().CopyData(face, static_cast<unsigned int>(source), cf.from->GetDataChunks());
            unsigned int* properties = cf.to->GetFaceProperties(face);
            if (cf.count != n) {
                if (properties)
                    *properties |= kFaceLostGeometry;
            } else if (!(cf.flags & kFaceInactive) && cf.indexes) {
                if (properties)
                    *properties &= ~static_cast<unsigned int>(kFaceDegenerate);
                int const values[3] = {cf.indexes[e.m_corner], cf.indexes[next.m_corner],
                                       cf.indexes[previous.m_corner]};
                cf.to->SetFaceIndexes(face, values, 3);
            }
        }
    };

    // First candidate: the sharpest convex corner after corner 0.
    int candidate = scratch.Query(1, n);
    int remaining = n;
    int written = 0;
    int k = first;
    auto nextCandidate = [&](C2DPointExt const& previous, C2DPointExt const& next) {
        return next.m_convex && next.m_angle < previous.m_angle ? place(next) : place(previous);
    };
    while (candidate >= 0 && remaining > 2) {
        C2DPointExt const& c = points.Ext(candidate);
        int ear = candidate;
        if (!(c.m_convex && c.m_angle <= kDirectEarAngle)) {
            // The sharpest convex corner elsewhere in the ring.
            int const after = scratch.Query(candidate + 1, n);
            int const before = scratch.Query(0, candidate);
            ear = after;
            if (before >= 0 && (after < 0 || points.Ext(before).m_angle < points.Ext(after).m_angle))
                ear = before;
            if (ear < 0 || !(points.Ext(ear).m_angle > 0.0))
                break;
        }
        C2DPointExt& e = points.Ext(ear);
        C2DPointExt& previous = *e.m_previous;
        C2DPointExt& next = *e.m_next;

        // Does a reflex corner lie inside the triangle (E, N, P) or on its
        // sides? One on a side blocks too: cutting past it would let the
        // triangle reach outside the polygon (a notch whose foot lies on a
        // straight run). A reflex corner at the very place of E, N or P
        // (a polygon touching itself there) does not block.
        // The 2D corners are rounded to float, so a reflex corner on a side
        // (three corners on one line in a plane turned off the axes) can land
        // a rounding error outside it: a few float steps of the coordinates'
        // size still count as on the side.
        double const slack = kSideSlack * std::fmax(std::fmax(std::fabs(e.x), std::fabs(e.y)),
                                                    std::fmax(std::fmax(std::fabs(next.x), std::fabs(next.y)),
                                                              std::fmax(std::fabs(previous.x), std::fabs(previous.y))));
        double const minX = std::fmin(e.x, std::fmin(next.x, previous.x)) - slack;
        double const maxX = std::fmax(e.x, std::fmax(next.x, previous.x)) + slack;
        double const minY = std::fmin(e.y, std::fmin(next.y, previous.y)) - slack;
        double const maxY = std::fmax(e.y, std::fmax(next.y, previous.y)) + slack;
        auto notRightOf = [slack](C2DPointExt const& a, C2DPointExt const& b, C2DPointExt const& r) {
            double const ux = b.x - a.x, uy = b.y - a.y;
            double const vx = r.x - a.x, vy = r.y - a.y;
            return ux * vy - uy * vx >= -slack * std::sqrt(ux * ux + uy * uy);
        };
        auto samePlace = [](C2DPointExt const& a, C2DPointExt const& b) { return a.x == b.x && a.y == b.y; };
        auto blocks = [&](C2DPointExt const& r) {
            if (&r == &e || &r == &next || &r == &previous)
                return false;
            if (!(r.x >= minX && r.x <= maxX && r.y >= minY && r.y <= maxY))
                return false;
            if (samePlace(r, e) || samePlace(r, next) || samePlace(r, previous))
                return false;
            return notRightOf(e, next, r) && notRightOf(next, previous, r) && notRightOf(previous, e, r);
        };
        bool blocked = false;
        int const side = scratch.gridSide;
        if (side) {
            // Per row of cells, the columns where the candidate (its sides
            // moved out by the slack) can be, a cell wider each way for
            // rounding; each side a -> b keeps the points r with
            // cross(b - a, r - a) >= -slack |b - a|, the loosest bound on x
            // over the row's band of y.
            int const x0 = scratch.Cell(minX, scratch.gridX, scratch.gridScaleX);
            int const x1 = scratch.Cell(maxX, scratch.gridX, scratch.gridScaleX);
            int const y0 = scratch.Cell(minY, scratch.gridY, scratch.gridScaleY);
            int const y1 = scratch.Cell(maxY, scratch.gridY, scratch.gridScaleY);
            C2DPointExt const* const from[3] = {&e, &next, &previous};
            C2DPointExt const* const to[3] = {&next, &previous, &e};
            int cells = 0;
            auto& spans = scratch.spans;
            spans.SetSize(2 * (y1 - y0 + 1));
            for (int y = y0; y <= y1; ++y) {
                double low = -std::numeric_limits<double>::infinity();
                double high = std::numeric_limits<double>::infinity();
                if (scratch.gridScaleY > 0.0) {
                    low = std::fmax(minY, scratch.gridY + (y - 1) / scratch.gridScaleY);
                    high = std::fmin(maxY, scratch.gridY + (y + 2) / scratch.gridScaleY);
                }
                double left = minX, right = maxX;
                bool empty = false;
                for (int k = 0; k < 3 && !empty; ++k) {
                    C2DPointExt const& a = *from[k];
                    C2DPointExt const& b = *to[k];
                    double const ux = b.x - a.x, uy = b.y - a.y;
                    double const most = (ux > 0.0 ? ux * (high - a.y) : ux < 0.0 ? ux * (low - a.y) : 0.0) +
                                        slack * std::sqrt(ux * ux + uy * uy);
                    if (uy > 0.0)
                        right = std::fmin(right, a.x + most / uy);
                    else if (uy < 0.0)
                        left = std::fmax(left, a.x + most / uy);
                    else
                        empty = most < 0.0;
                }
                int first = 0, last = -1;
                if (!empty && !(left > right + (maxX - minX))) {
                    first = std::max(x0, scratch.Cell(left, scratch.gridX, scratch.gridScaleX) - 1);
                    last = std::min(x1, scratch.Cell(right, scratch.gridX, scratch.gridScaleX) + 1);
                }
                spans[2 * (y - y0)] = first;
                spans[2 * (y - y0) + 1] = last;
                cells += last >= first ? last - first + 1 : 0;
            }
            // A candidate over as many cells as there are reflex corners
            // tests the reflex list instead.
            if (2 * cells < scratch.reflexCount) {
                for (int y = y0; y <= y1 && !blocked; ++y) {
                    for (int x = spans[2 * (y - y0)]; x <= spans[2 * (y - y0) + 1] && !blocked; ++x) {
                        int const cell = y * side + x;
                        for (int j = scratch.cellStart[cell]; j < scratch.cellStart[cell + 1] && !blocked; ++j) {
                            int const corner = scratch.cellCorners[j];
                            if (scratch.reflexSlot[corner] >= 0)
                                blocked = blocks(points.Ext(corner));
                        }
                    }
                }
                for (int j = 0; j < scratch.laterCount && !blocked; ++j)
                    if (scratch.reflexSlot[scratch.later[j]] >= 0)
                        blocked = blocks(points.Ext(scratch.later[j]));
            } else {
                for (int s = 0; s < scratch.reflexCount && !blocked; ++s)
                    blocked = blocks(points.Ext(scratch.reflex[s]));
            }
        } else {
            for (int s = 0; s < scratch.reflexCount && !blocked; ++s)
                blocked = blocks(points.Ext(scratch.reflex[s]));
        }
        if (blocked) {
            // Not an ear until its neighbourhood changes.
            e.m_convex = false;
            refresh(ear);
            candidate = nextCandidate(previous, next);
            continue;
        }

        if (e.m_pointIndex != next.m_pointIndex && e.m_pointIndex != previous.m_pointIndex &&
            next.m_pointIndex != previous.m_pointIndex) {
            writeTriangle(e, next, previous, k);
            ++k;
            ++written;
        }
        scratch.removed[ear] = 1;
        refresh(ear);
        previous.m_next = &next;
        next.m_previous = &previous;
        SetAngle(previous);
        SetAngle(next);
        refresh(place(previous));
        refresh(place(next));
        --remaining;
        candidate = nextCandidate(previous, next);
    }
    if (remaining <= 2)
        return written;
    // The ears stop where no corner left is convex. In a face whose
    // projection crosses itself (a quad twisted out of its plane) the corners
    // left then turn the other way round: they still bound part of the face,
    // and leaving them out would open a hole in the mesh. They are cut as a
    // fan. Corners left on one line cover nothing and stay out: their area is
    // rounding, at most a float step of the square of the ring's extent. It
    // is also at most a float step of each corner's coordinates times the
    // span of its neighbours, which stays small beside a corner far out
    // (a quad 0.4 across with a corner at 1e8: 2e-6 of the square of the
    // extent, which refused the fan and lost both triangles).
    int start = 0;
    while (start < n && scratch.removed[start])
        ++start;
    C2DPointExt const& origin = points.Ext(start);
    double area = 0.0;
    double extent = 0.0;
    double rounding = 0.0;
    C2DPointExt const* corner = &origin;
    do {
        C2DPointExt const* const after = corner->m_next;
        C2DPointExt const* const before = corner->m_previous;
        area += double(corner->x) * after->y - double(after->x) * corner->y;
        extent = std::fmax(extent, std::fmax(std::fabs(corner->x - origin.x), std::fabs(corner->y - origin.y)));
        rounding += std::fmax(std::fabs(corner->x), std::fabs(corner->y)) *
                    std::fmax(std::fabs(double(after->x) - before->x), std::fabs(double(after->y) - before->y));
        corner = after;
    } while (corner != &origin);
    if (!(std::fabs(area) > kSideSlack * std::fmin(extent * extent, rounding)))
        return written;
    for (C2DPointExt const* c = origin.m_next; c->m_next != &origin; c = c->m_next) {
        C2DPointExt const& after = *c->m_next;
        if (c->m_pointIndex == after.m_pointIndex || c->m_pointIndex == origin.m_pointIndex ||
            after.m_pointIndex == origin.m_pointIndex)
            continue;
        writeTriangle(*c, after, origin, k);
        ++k;
        ++written;
    }
    return written;
}

// ---- face lists -----------------------------------------------------------------------------

namespace {

// Whether a face is selected by the caller's filter.
bool PassesFilter(unsigned int flags, unsigned int mask, bool state) { return ((flags & mask) == mask) == state; }

}  // namespace

int GetTargetTriangularCount(CFaceList const* faces, _TriangularInfo* info, _FACE_PROPERTIES mask, bool state) {
    int target = 0;
    int split = 0;
    int const n = faces ? faces->GetSize() : 0;
    for (int i = 0; i < n; ++i) {
        int count = 0;
        faces->GetFaceIndexes(static_cast<unsigned int>(i), count);
        if (count > 3 && PassesFilter(faces->GetFaceFlags(static_cast<unsigned int>(i)), mask, state)) {
            target += count - 2;
            ++split;
        } else {
            ++target;
        }
    }
    if (info)
        *info = split == 0 && n > 0 ? kTriangularNone : (split == n ? kTriangularAll : kTriangularSome);
    return target;
}

int C3DFaceList::Triangulate(CGeomInfo* context, unsigned int channelMask, _FACE_PROPERTIES mask, bool state) {
    if (!context)
        return 0;
    _TriangularInfo info = kTriangularNone;
    int const target = GetTargetTriangularCount(this, &info, mask, state);
    if (CPointList* points = context->GetSrcPointList()) {
        points->AddRef();
        context->SetPointList(points, points, kOwnDestination);
    }
    if (info == kTriangularNone) {
        AddRef();
        context->SetFaceList(context->GetSrcFaceList(), this, kOwnDestination);
        if (CDependentChannels* channels = context->GetSrcChannels()) {
            channels->AddRef();
            context->SetChannels(channels, channels, kOwnDestination);
        }
        return GetSize();
    }
    C3DFaceList* destination = context->GetDst3DFaceList();
    if (destination && destination != this) {
        destination->Inherit(*this);
    } else {
        destination = new C3DFaceList(this);
        context->SetFaceList(context->GetSrcFaceList(), destination, kOwnDestination);
    }
    // Channels: the source set becomes a set sharing the channels of the mask
    // (generated ones left out); the destination gets empty channels of the
    // same IDs, whose face lists the cut fills.
    CDependentChannels* sources = context->GetSrcChannels();
    if (sources) {
        // The sets made here are ours until the context holds them: their
        // copies may be refused memory.
        PartHolder<CDependentChannels> shared(CDependentChannels::Create());
        shared->CopyChannels(*sources, channelMask,
                             kChannelCopyAppend | kChannelCopySkipGenerated | kChannelCopyShare, nullptr);
        CDependentChannels* targets = context->GetDstChannels();
        PartHolder<CDependentChannels> made;
        if (!targets) {
            made.reset(CDependentChannels::Create());
            targets = made.get();
        }
        targets->CopyChannels(*shared, channelMask, kChannelCopyKeepID | kChannelCopyAppend | kChannelCopyNoValues,
                              nullptr);
        context->SetChannels(shared.get(), targets, kOwnSource | (made ? kOwnDestination : 0u));
        made.release();
        sources = shared.release();
    }
    int const written = DoTriangulation(context, target, info, mask, state);
    // Values are unchanged: the new channels share their sources' values.
    CDependentChannels* targets = context->GetDstChannels();
    if (written > 0 && sources && targets) {
        for (int i = 0; i < targets->GetSize(); ++i) {
            CChannel* channel = (*targets)[i];
            CChannel* source = channel ? sources->GetChannelByID(channel->GetChannelID(), channel->GetType()) : nullptr;
            if (!source || !source->GetPointList() || source->GetPointList() == channel->GetPointList())
                continue;
            source->GetPointList()->AddRef();
            channel->SetPointList(channel->GetType(), source->GetPointList(), true);
        }
    }
    return written;
}

int C3DFaceList::DoTriangulation(CGeomInfo* context, int target, int info, _FACE_PROPERTIES mask,
                                 bool state) {
    C3DFaceList* destination = context ? context->GetDst3DFaceList() : nullptr;
    if (!destination || destination == this)
        return 0;
    CTriangulateFaceHelper helper(context);
    auto& channels = helper.m_channels;
    int const channelCount = channels.GetSize();
    int const n = GetSize();

    // Sizing: room for every face written, 3 indexes per triangle.
    CXArray<unsigned int, unsigned int> capacities;
    if (info == kTriangularAll) {
        destination->RemoveAll();
        destination->SetSize(target, kSetSizeDefault, 3);
    } else {
        capacities.SetSize(target);
        int w = 0;
        for (int i = 0; i < n; ++i) {
            int count = 0;
            GetFaceIndexes(static_cast<unsigned int>(i), count);
            if (count > 3 && PassesFilter(GetFaceFlags(static_cast<unsigned int>(i)), mask, state)) {
                for (int t = 0; t < count - 2; ++t)
                    capacities[w++] = 3;
            } else {
                capacities[w++] = static_cast<unsigned int>(count);
            }
        }
        destination->SetSize(target, capacities.GetData(), 0, -1);
    }
    for (int c = 0; c < channelCount; ++c) {
        CFaceList* to = channels[c].destination;
        if (!channels[c].source || !to)
            continue;
        if (info == kTriangularAll) {
            to->RemoveAll();
            to->SetSize(target, kSetSizeDefault, 3);
        } else {
            to->SetSize(target, capacities.GetData(), 0, -1);
        }
    }

    C3DFace face;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (!PassesFilter(GetFaceFlags(static_cast<unsigned int>(i)), mask, state)) {
            destination->GetDataChunks().CopyData(static_cast<unsigned int>(k), static_cast<unsigned int>(i),
                                                  m_chunks);
            int count = 0;
            int const* indexes = GetFaceIndexes(static_cast<unsigned int>(i), count);
            destination->SetFaceIndexes(static_cast<unsigned int>(k), indexes, static_cast<unsigned int>(count));
            for (int c = 0; c < channelCount; ++c) {
                CFaceList* from = channels[c].source;
                CFaceList* to = channels[c].destination;
                if (!from || !to || i >= from->GetSize() || k >= to->GetSize())
                    continue;
                to->GetDataChunks().CopyData(static_cast<unsigned int>(k), static_cast<unsigned int>(i),
                                             from->GetDataChunks());
                int cn = 0;
                int const* ci = from->GetFaceIndexes(static_cast<unsigned int>(i), cn);
                to->SetFaceIndexes(static_cast<unsigned int>(k), ci, static_cast<unsigned int>(cn));
            }
            ++k;
        } else {
            k += face.Triangulate(helper, i, k);
        }
    }

    destination->SetSize(k, kSetSizeDefault, 0);
    destination->MarkChanged();
    for (int c = 0; c < channelCount; ++c) {
        if (!channels[c].source || !channels[c].destination)
            continue;
        channels[c].destination->SetSize(k, kSetSizeDefault, 0);
        channels[c].destination->MarkChanged();
    }
    return k;
}

}  // namespace kelvane
