// Coplanar face merge: neighbouring faces of one material whose normals agree
// within an angle are gathered by a breadth-first walk over shared edges
// (stopping at channel seams), and each group is rebuilt as one polygon from
// its border loop, dropping the corners where the border runs straight on.
// A group whose border is not one simple loop is copied face by face.
// Channel faces follow: a merged face takes, corner by corner, the channel
// value its corner had in a face of the group.
#include <cmath>
#include <memory>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "CommonClass/HashAssocMap.h"
#include "CommonClass/HashMap.h"
#include "CommonClass/QueueAr.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/XProgress.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource texts of the progress record.
constexpr unsigned int kMergeTitleText = 326;
constexpr unsigned int kMergeStatusText = 324;
// Slack of the coplanarity test: cos(angle) - 1e-6.
constexpr double kCoplanarSlack = 1e-6;
// Specified normals that turn by more than this across an edge part faces.
constexpr double kNormalBreakAngle = 0.17453292519943295;  // 10 degrees

// A channel carried through the merge: the destination channel and the
// source channel of the same ID and type, with their face lists.
struct MergeChannel {
    CChannel* source = nullptr;
    CFaceList* sourceFaces = nullptr;
    CFaceList* destinationFaces = nullptr;
};

// The channels of the context to carry along, in destination order. Prepares
// each destination channel: its values become a copy of its source channel's
// and its faces a copy of the source channel's faces.
void CollectMergeChannels(CGeomInfo const* context, CXArray<MergeChannel, MergeChannel const&>& out) {
    out.RemoveAll();
    CDependentChannels const* sources = context ? context->GetSrcChannels() : nullptr;
    CDependentChannels const* destinations = context ? context->GetDstChannels() : nullptr;
    if (!sources || !destinations)
        return;
    for (int i = 0; i < destinations->GetSize(); ++i) {
        CChannel* destination = (*destinations)[i];
        CChannel* source =
            destination ? sources->GetChannelByID(destination->GetChannelID(), destination->GetType()) : nullptr;
        if (!source || source == destination)
            continue;
        if (source->GetPointList() && destination->GetPointList())
            *destination->GetPointList() = *source->GetPointList();
        MergeChannel channel;
        channel.source = source;
        if (source->GetFaceList() && destination->GetFaceList()) {
            *destination->GetFaceList() = *source->GetFaceList();
            channel.sourceFaces = source->GetFaceList();
            channel.destinationFaces = destination->GetFaceList();
        }
        out.Add(channel);
    }
}

// Whether a channel has a seam along the edge between two faces: UV and
// colour values must match exactly, specified normals may turn by up to 10
// degrees. Other kinds do not part faces here.
bool IsChannelFrontier(CGeomInfo const* context, MergeChannel const& channel, C3DEdge const& edge, int f1, int f2) {
    if (!channel.sourceFaces)
        return false;
    switch (channel.source->GetType()) {
        case kChannelUVW:
            return static_cast<CUVWChannel const*>(channel.source)->IsUVFrontier(context, 0.0f, edge, f1, f2);
        case kChannelVC:
            return static_cast<CVCChannel const*>(channel.source)->IsVCFrontier(context, 0, edge, f1, f2);
        case kChannelSpecNormal:
            return static_cast<CSpecNormalChannel const*>(channel.source)
                ->IsNormalFrontier(context, kNormalBreakAngle, edge, f1, f2);
        default:
            return false;
    }
}

// Unit normal of every face (the face-normal channel's values).
void GetFaceNormals(CGeomInfo const* context, C3DFaceList& faces, CXArray<C3DTVector<float>, C3DTVector<float> const&>& normals) {
    int const n = faces.GetSize();
    normals.SetSize(n);
    C3DFace face;
    for (int i = 0; i < n; ++i) {
        faces.GetFace(static_cast<unsigned int>(i), face);
        face.GetNormal(context, normals[i], true);
    }
}

// Rebuilds a group of two or more faces as output face d from its border
// loop. False when the border is not one loop of 3 or more points whose
// consecutive points are joined by edges (the group is then copied face by
// face).
bool RebuildGroup(C3DFaceList& list, C3DFaceList& destination, CGeomInfo const* context, CIntHashSet const& group,
                  int seed, C3DTVector<float> const& seedNormal, MergeChannel const* channels, int channelCount,
                  int d, CFaceGraphHelper& helper) {
    // Border points, each joined to its border neighbours and to a group face
    // it is a corner of.
    CEdgeFaceMap border;
    list.GetEdgesOnBorder(border, group);
    CHashAssocMap<int, int const&, int> adjacency;
    CHashMap<int, int, int> faceOfPoint;
    auto const& edges = border.GetKeys();
    for (unsigned int pos = edges.GetFirstPos(); pos != kHashNoPosition;) {
        C3DEdge edge;
        unsigned int entry = 0;
        edges.GetNext(pos, edge, entry);
        int count = 0;
        int const* faces = border.Lookup(edge, count);
        if (!faces || count == 0)
            continue;
        adjacency.AddAssociation(edge.first, edge.second);
        adjacency.AddAssociation(edge.second, edge.first);
        faceOfPoint.Insert(edge.first, faces[0]);
        faceOfPoint.Insert(edge.second, faces[0]);
    }

    // Loops of the border.
    CXArray<int, int> loop;
    int loops = 0;
    while (adjacency.GetCount() > 0) {
        unsigned int pos = adjacency.GetFirstPos();
        int start = 0;
        CHashTable<int, CHashMethods<int> >* unused = nullptr;
        adjacency.GetNext(pos, start, unused);
        ++loops;
        if (loops == 1)
            loop.Add(start);
        int current = start;
        int next = 0;
        while (adjacency.GetFirstAssociationValue(current, next)) {
            adjacency.RemoveAssociation(current, next);
            adjacency.RemoveAssociation(next, current);
            if (next == start)
                break;
            if (loops == 1)
                loop.Add(next);
            current = next;
        }
    }
    // A group without border (faces closing on themselves, such as a face
    // and its duplicate) has no outline to rebuild: it is copied rather than
    // turned into an empty face that the cleaning would drop.
    int const loopSize = loop.GetSize();
    if (loops != 1 || loopSize < 3)
        return false;
    // A border that passes a point twice (the group touches itself there, as
    // around a hole that meets a notch at one corner) is no simple loop: the
    // trace may cross over at that point, and the polygon built from it
    // covers the hole (17 unit cells came out as 19).
    if (static_cast<int>(faceOfPoint.GetCount()) != loopSize)
        return false;
    for (int l = 0; l < loopSize; ++l)
        if (!list.IsPointNeighbourg(helper, loop[l], loop[(l + 1) % loopSize]))
            return false;

    // The corners: the loop without the points where it runs straight on.
    C3DPointList const* points = context ? context->GetSrc3DPointList() : nullptr;
    auto pointAt = [&](int index) -> C3DTPoint<float> const* {
        return points && index >= 0 && index < points->GetCount() ? &(*points)[index] : nullptr;
    };
    CXArray<int, int> corners;
    for (int l = 0; l < loopSize; ++l) {
        C3DTPoint<float> const* before = pointAt(loop[(l + loopSize - 1) % loopSize]);
        C3DTPoint<float> const* here = pointAt(loop[l]);
        C3DTPoint<float> const* after = pointAt(loop[(l + 1) % loopSize]);
        if (before && here && after) {
            C3DTVector<float> across = *after - *before;
            C3DTVector<float> ahead = *after - *here;
            across.Normalize();
            ahead.Normalize();
            if (across.Dot(ahead) == 1.0)
                continue;
        }
        corners.Add(loop[l]);
    }

    unsigned int const to = static_cast<unsigned int>(d);
    int const cornerCount = corners.GetSize();
    destination.GetDataChunks().CopyData(to, static_cast<unsigned int>(seed), list.GetDataChunks());
    destination.SetFaceIndexes(to, corners.GetData(), static_cast<unsigned int>(cornerCount));
    C3DFace merged;
    destination.GetFace(to, merged);
    merged.SetFlags(kFaceDegenerate, cornerCount < 3);
    C3DTVector<float> normal;
    if (merged.GetNormal(context, normal, true) && normal.Dot(seedNormal) < 0.0)
        merged.Flip();

    // Channel faces: corner by corner, the value the corner had in a group
    // face that holds it on the border.
    int count = 0;
    int const* indexes = destination.GetFaceIndexes(to, count);
    CXArray<int, int> values;
    C3DFace groupFace;
    for (int c = 0; c < channelCount; ++c) {
        CFaceList* source = channels[c].sourceFaces;
        CFaceList* target = channels[c].destinationFaces;
        if (!source || !target || d >= target->GetSize())
            continue;
        if (seed < source->GetSize())
            target->GetDataChunks().CopyData(to, static_cast<unsigned int>(seed), source->GetDataChunks());
        unsigned int* flags = target->GetFaceProperties(to);
        if (flags)
            *flags = (*flags & ~static_cast<unsigned int>(kFaceInactive)) | (count < 3 ? kFaceDegenerate : 0u);
        values.SetSize(count);
        int existing = 0;
        int const* old = target->GetFaceIndexes(to, existing);
        for (int k = 0; k < count; ++k) values[k] = k < existing ? old[k] : 0;
        for (int k = 0; k < count; ++k) {
            int g = -1;
            int corner = -1;
            if (faceOfPoint.Find(indexes[k], g) && g < source->GetSize() &&
                !(source->GetFaceFlags(static_cast<unsigned int>(g)) & kFaceLostGeometry)) {
                list.GetFace(static_cast<unsigned int>(g), groupFace);
                corner = groupFace.IsFacePoint(indexes[k]);
            }
            int channelCount2 = 0;
            int const* channelIndexes = corner >= 0 ? source->GetFaceIndexes(static_cast<unsigned int>(g), channelCount2) : nullptr;
            if (!channelIndexes || corner >= channelCount2) {
                if (flags)
                    *flags |= kFaceLostGeometry;
                break;
            }
            values[k] = channelIndexes[corner];
        }
        target->SetFaceIndexes(to, values.GetData(), static_cast<unsigned int>(count));
    }
    return true;
}

}  // namespace

int C3DFaceList::MergeCoplanarFaces(CGeomInfo* context, double angle) {
    C3DFaceList* destination = context ? context->GetDst3DFaceList() : nullptr;
    CPointList* points = context ? context->GetSrcPointList() : nullptr;
    if (!destination || destination == this)
        return 0;
    int const n = m_faceCount;
    destination->SetSize(*this, -1);

    ProcessProgressInfo progress;
    progress.title = LoadResourceString(kMergeTitleText);
    progress.text = LoadResourceString(kMergeStatusText);
    progress.rangeStart = 0;
    progress.rangeEnd = 100;
    progress.position = 0;
    progressCallCallback(kProgressTitle | kProgressPosition | kProgressRange | kProgressText, progress);

    InitPointToFaceGraph(context);
    InitEdgeToFaceGraph(context);
    if (points && m_edgeGraph)
        points->SetBorderPointsStatus(*m_edgeGraph, false);

    CXArray<MergeChannel, MergeChannel const&> channels;
    CollectMergeChannels(context, channels);
    int const channelCount = channels.GetSize();

    CXArray<C3DTVector<float>, C3DTVector<float> const&> normals;
    GetFaceNormals(context, *this, normals);
    double const threshold = std::cos(angle) - kCoplanarSlack;

    CBitArray processed;
    processed.SetSize(static_cast<unsigned int>(n), false);
    CQueue<int> queue;
    // The group of a seed: a fresh 23-slot set each time (copies follow its
    // slot order), reused while it has not grown. Held, so that a refusal
    // part way frees it.
    std::unique_ptr<CIntHashSet> group(new CIntHashSet);
    CFaceGraphHelper neighbours;
    C3DFace seedFace, other;
    int d = 0;
    // Whether the output differs from a face-by-face copy.
    bool reshaped = false;
    unsigned int reported = 0;

    // Copies source face g (and its channel faces) to output face d.
    auto copyFace = [&](int g) {
        unsigned int const to = static_cast<unsigned int>(d), from = static_cast<unsigned int>(g);
        destination->GetDataChunks().CopyData(to, from, m_chunks);
        int count = 0;
        int const* indexes = GetFaceIndexes(from, count);
        destination->SetFaceIndexes(to, indexes, static_cast<unsigned int>(count));
        for (int c = 0; c < channelCount; ++c) {
            CFaceList* source = channels[c].sourceFaces;
            CFaceList* target = channels[c].destinationFaces;
            if (!source || !target || g >= source->GetSize() || d >= target->GetSize())
                continue;
            target->GetDataChunks().CopyData(to, from, source->GetDataChunks());
            int cn = 0;
            int const* ci = source->GetFaceIndexes(from, cn);
            target->SetFaceIndexes(to, ci, static_cast<unsigned int>(cn));
        }
        ++d;
    };

    for (int e = 0; e < n; ++e) {
        unsigned int const percent = static_cast<unsigned int>((static_cast<uint64_t>(e) * 100) / static_cast<uint64_t>(n));
        if (e == 0 || percent != reported) {
            reported = percent;
            progress.position = percent;
            progressCallCallback(kProgressPosition, progress);
            if (progressCallCallback(kProgressPosition | kProgressCancelQuery, progress)) {
                group.reset();
                destination->RemoveAll();
                DeletePointToFaceGraph();
                DeleteEdgeToFaceGraph();
                return -1;
            }
        }
        if (GetFaceFlags(static_cast<unsigned int>(e)) & kFaceDegenerate) {
            processed.SetBit(static_cast<unsigned int>(e));
            reshaped = true;
            continue;
        }
        if (processed.IsBitSet(static_cast<unsigned int>(e)))
            continue;

        // Breadth-first walk from the seed over coplanar neighbours.
        GetFace(static_cast<unsigned int>(e), seedFace);
        if (group->GetTableSize() != kHashInitialSlots) {
            group.reset();
            group.reset(new CIntHashSet);
        } else {
            group->Clear();
        }
        group->Insert(e);
        queue.MakeEmpty();
        queue.Enqueue(e);
        while (!queue.IsEmpty()) {
            int const f = queue.GetFront();
            queue.Dequeue();
            if (processed.IsBitSet(static_cast<unsigned int>(f)))
                continue;
            unsigned int const material = GetFrontMaterial(static_cast<unsigned int>(f));
            int count = 0;
            int const* indexes = GetFaceIndexes(static_cast<unsigned int>(f), count);
            for (int j = 0; j < count; ++j) {
                C3DEdge const edge = CornerEdge(indexes, count, j);
                int edgeCount = 0;
                int* onEdge = GetFacesConnectedToEdge(edge, edgeCount);
                if (!onEdge || edgeCount < 2)
                    continue;
                int first = onEdge[0], second = onEdge[1];
                if (edgeCount > 2) {
                    // Duplicates of the seed on a shared edge go; the edge is
                    // followed only when two faces remain.
                    int counted = 0;
                    int last = -1;
                    for (int k = edgeCount - 1; k >= 0; --k) {
                        GetFace(static_cast<unsigned int>(onEdge[k]), other);
                        if (other.CompareIndexes(seedFace, true)) {
                            processed.SetBit(static_cast<unsigned int>(onEdge[k]));
                            continue;
                        }
                        ++counted;
                        last = onEdge[k];
                    }
                    if (counted != 2)
                        continue;
                    first = e;
                    second = last;
                }
                int const o = first == f ? second : first;
                if (processed.IsBitSet(static_cast<unsigned int>(o)) ||
                    GetFrontMaterial(static_cast<unsigned int>(o)) != material)
                    continue;
                if (normals[f].Dot(normals[o]) < threshold)
                    continue;
                bool frontier = false;
                for (int c = 0; c < channelCount && !frontier; ++c)
                    frontier = IsChannelFrontier(context, channels[c], edge, first, second);
                if (frontier)
                    continue;
                queue.Enqueue(o);
                group->Insert(o);
            }
            processed.SetBit(static_cast<unsigned int>(f));
        }

        if (group->GetCount() < 2 || !RebuildGroup(*this, *destination, context, *group, e, normals[e],
                                                   channels.GetData(), channelCount, d, neighbours)) {
            for (unsigned int pos = group->GetFirstPos(); pos != kHashNoPosition;) {
                int g = 0;
                group->GetNext(pos, g);
                copyFace(g);
            }
        } else {
            reshaped = true;
            ++d;
        }
    }

    group.reset();
    destination->SetSize(d, kSetSizeDefault, 0);
    destination->FreeExtra();
    for (int c = 0; c < channelCount; ++c) {
        if (CFaceList* target = channels[c].destinationFaces) {
            target->SetSize(d, kSetSizeDefault, 0);
            target->FreeExtra();
        }
    }
    DeletePointToFaceGraph();
    DeleteEdgeToFaceGraph();

    // Cleaning drops degenerate faces and, when the faces changed, the
    // points no face uses any more. When nothing merged the
    // caller keeps its own faces, which must still fit the point list: the
    // points are then left alone.
    CGeomInfo cleaner;
    cleaner.SetPointList(reshaped ? points : nullptr, nullptr, 0);
    cleaner.SetFaceList(destination, nullptr, 0);
    cleaner.SetChannels(context->GetDstChannels(), nullptr, 0);
    destination->Clean(&cleaner);
    return destination->GetSize();
}

}  // namespace kelvane
