// Scene slicer: bisection of a mesh's points into slices of at most the
// vertex limit, assignment of every face to one slice, and the piece nodes
// that replace the sliced node (and the nodes sharing its object).
#include "3DModule/SceneSlicer.h"

#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "CommonClass/StackAr.h"

namespace kelvane {

namespace {

constexpr unsigned int kNoIndex = 0xFFFFFFFF;
constexpr unsigned int kUnusableChannel = kChannelUnusable | kChannelGenerated;

template <class KEY>
bool contains(CHashTable<KEY, CHashMethods<KEY> > const& set, KEY const& key) {
    return set.IsEntryAt(set.FindPos(key));
}

// Copies the used faces of a face list into a new list on the same layout,
// renumbering the indexes from 0 in order of first use through `map` (old
// index -> new, kNoIndex when unused); `used` receives the old index of
// every new one. Inactive source faces keep their corners when asked.
void copyFaces(CFaceList const& source, CFaceList& target, std::vector<int> const& faces, bool keepInactive,
               int valueCount, std::vector<unsigned int>& map, std::vector<int>& used) {
    std::vector<int> corners;
    for (size_t k = 0; k < faces.size(); ++k) {
        unsigned int const f = static_cast<unsigned int>(faces[k]);
        int count = 0;
        int const* const indexes = source.GetFaceIndexes(f, count);
        target.GetDataChunks().CopyData(static_cast<unsigned int>(k), f, source.GetDataChunks());
        if (keepInactive && !source.IsFaceActive(f)) {
            target.SetFaceIndexes(static_cast<unsigned int>(k), indexes, static_cast<unsigned int>(count));
            continue;
        }
        corners.resize(static_cast<size_t>(count));
        bool inRange = true;
        for (int j = 0; j < count; ++j)
            inRange = inRange && indexes[j] >= 0 && indexes[j] < valueCount;
        if (!inRange) {
            // A corner naming no value: the face comes over empty and degenerate.
            target.SetFaceIndexes(static_cast<unsigned int>(k), nullptr, 0);
            target.SetFacesFlags(static_cast<unsigned int>(k), static_cast<unsigned int>(k) + 1, kFaceDegenerate,
                                 true);
            continue;
        }
        for (int j = 0; j < count; ++j) {
            unsigned int const old = static_cast<unsigned int>(indexes[j]);
            if (old >= map.size())
                map.resize(old + 1, kNoIndex);
            if (map[old] == kNoIndex) {
                map[old] = static_cast<unsigned int>(used.size());
                used.push_back(indexes[j]);
            }
            corners[static_cast<size_t>(j)] = static_cast<int>(map[old]);
        }
        target.SetFaceIndexes(static_cast<unsigned int>(k), corners.data(), static_cast<unsigned int>(count));
        target.SetFacesFlags(static_cast<unsigned int>(k), static_cast<unsigned int>(k) + 1, kFaceDegenerate,
                             count < 3);
    }
}

// A point list of the source's kind holding the used points in their new
// order.
template <class LIST>
void copyUsedPoints(LIST const& source, LIST& target, std::vector<int> const& used) {
    target.SetSize(static_cast<int>(used.size()), false, -1);
    for (size_t k = 0; k < used.size(); ++k)
        target.CopyPoint(static_cast<int>(k), used[k], source);
    target.FreeExtra();
}

// Back to all kNoIndex, touching only the entries a copy used.
void resetMap(std::vector<unsigned int>& map, std::vector<int> const& used) {
    for (int i : used)
        map[static_cast<size_t>(i)] = kNoIndex;
}

// A new polygon mesh of the given faces of the object (their usable ones),
// points renumbered in order of first use, with copies of its usable
// channels; null when no face is usable. The index map is scratch kept by
// the caller across pieces (all kNoIndex on entry and on return), so that a
// piece costs what its own faces cost, not the whole mesh's point count.
C3DObject* makeSubObject(C3DGeomObject& object, int const* faceIndexes, unsigned int count,
                         std::vector<unsigned int>& map) {
    C3DFaceList* const faces = object.GetFaceList();
    C3DPointList* const points = object.GetPointList();
    if (!faceIndexes || count == 0 || !faces || !points || faces->GetSize() == 0)
        return nullptr;
    std::vector<int> usable;
    unsigned int widest = 0;
    for (unsigned int k = 0; k < count; ++k) {
        unsigned int const f = static_cast<unsigned int>(faceIndexes[k]);
        if (static_cast<int>(f) >= faces->GetSize() || !faces->IsFaceActive(f))
            continue;
        int corners = 0;
        faces->GetFaceIndexes(f, corners);
        usable.push_back(static_cast<int>(f));
        widest = corners > static_cast<int>(widest) ? static_cast<unsigned int>(corners) : widest;
    }
    if (usable.empty())
        return nullptr;

    C3DFaceList* const newFaces = C3DFaceList::Create(faces);
    newFaces->SetSize(static_cast<int>(usable.size()), kSetSizeDefault, static_cast<int>(widest));
    std::vector<int> used;
    copyFaces(*faces, *newFaces, usable, false, points->GetCount(), map, used);
    resetMap(map, used);
    C3DPointList* const newPoints = C3DPointList::Create(points);
    copyUsedPoints<CPointList>(*points, *newPoints, used);

    C3DObject* const result = new C3DObject;
    result->InheritFlags(object, 0);
    result->SetPointList(newPoints, true);
    result->SetFaceList(newFaces, true);

    CDependentChannels* const channels = object.GetChannels();
    for (int c = 0; channels && c < channels->GetSize(); ++c) {
        CChannel const* const channel = (*channels)[c];
        if (!channel || channel->IsOneFlagSet(kUnusableChannel) || !channel->GetPointList())
            continue;
        CChannel* const copy = channel->Copy(kChannelCopyKeepID | kChannelCopyNoValues);
        if (!copy)
            continue;
        CPointList* const values = channel->GetPointList();
        if (CFaceList* const channelFaces = channel->GetFaceList()) {
            if (channelFaces->GetSize() < faces->GetSize() || !copy->GetFaceList()) {
                DeleteMe(copy);
                continue;
            }
            copy->GetFaceList()->SetSize(static_cast<int>(usable.size()), kSetSizeDefault, static_cast<int>(widest));
            std::vector<int> usedValues;
            copyFaces(*channelFaces, *copy->GetFaceList(), usable, true, values->GetCount(), map, usedValues);
            resetMap(map, usedValues);
            if (usedValues.empty()) {
                DeleteMe(copy);
                continue;
            }
            copyUsedPoints<CPointList>(*values, *copy->GetPointList(), usedValues);
        } else {
            copyUsedPoints<CPointList>(*values, *copy->GetPointList(), used);
        }
        copy->FreeExtra();
        result->AddChannel(copy);
    }
    return result;
}

// The axis to cut a box along: the longest side, z on ties with it.
int cutAxis(C3DTBBox<float> const& box) {
    double const dx = double(box.maximum.x) - box.minimum.x;
    double const dy = double(box.maximum.y) - box.minimum.y;
    double const dz = double(box.maximum.z) - box.minimum.z;
    if (dx > dy)
        return dx > dz ? 0 : 2;
    return dy > dz ? 1 : 2;
}

float coordinate(C3DTPoint<float> const& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// The points of every live slice, by slice ID, so that a split reads only
// the points it divides.
using SlicePoints = std::vector<std::vector<int> >;

// Splits a slice in two along the longest side of its points' box: each
// half that holds points gets a new slice ID from the counter (cells of
// 1.005 x extent / 2 from the box minimum, the lower half first). Returns
// the new IDs; a single one when the points cannot be told apart.
std::vector<unsigned int> bisect(SlicerInfo& info, SlicePoints& slices, unsigned int slice, unsigned int& counter) {
    C3DPointList const& points = *info.object->GetPointList();
    std::vector<int> members;
    members.swap(slices[slice]);
    std::vector<unsigned int> halves;
    if (members.empty())
        return halves;
    C3DTBBox<float> box;
    box.minimum = points[members[0]];
    box.maximum = box.minimum;
    for (int i : members) {
        C3DTPoint<float> const& p = points[i];
        box.minimum.x = p.x < box.minimum.x ? p.x : box.minimum.x;
        box.minimum.y = p.y < box.minimum.y ? p.y : box.minimum.y;
        box.minimum.z = p.z < box.minimum.z ? p.z : box.minimum.z;
        box.maximum.x = p.x > box.maximum.x ? p.x : box.maximum.x;
        box.maximum.y = p.y > box.maximum.y ? p.y : box.maximum.y;
        box.maximum.z = p.z > box.maximum.z ? p.z : box.maximum.z;
    }
    int const axis = cutAxis(box);
    float const origin = coordinate(box.minimum, axis);
    double cell = double(coordinate(box.maximum, axis) - origin) * 2.01 / 2.0 / 2.0;
    if (cell == 0.0)
        cell = 1.0;
    std::vector<int> sides[2];
    for (int i : members)
        sides[static_cast<int>(double(coordinate(points[i], axis) - origin) / cell) > 0 ? 1 : 0].push_back(i);
    for (std::vector<int>& side : sides) {
        if (side.empty())
            continue;
        unsigned int const id = ++counter;
        for (int i : side)
            info.sliceOfPoint[i] = id;
        slices.resize(id + 1);
        slices[id].swap(side);
        halves.push_back(id);
    }
    return halves;
}

// Slices the mesh of info.node: bisection, face assignment, piece nodes.
void sliceNode(SlicerInfo& info) {
    info.pieces.RemoveAll();
    info.removed.RemoveAll();
    C3DPointList& points = *info.object->GetPointList();
    C3DFaceList& faces = *info.object->GetFaceList();
    int const pointCount = points.GetCount();
    info.sliceOfPoint.SetSize(pointCount, -1);
    SlicePoints slices(1);
    slices[0].resize(static_cast<size_t>(pointCount));
    for (int i = 0; i < pointCount; ++i) {
        info.sliceOfPoint[i] = 0;
        slices[0][static_cast<size_t>(i)] = i;
    }

    // A slice whose points cannot be told apart (coincident points) is not
    // split again, or the bisection would never end.
    CHashTable<unsigned int, CHashMethods<unsigned int> > undividable;
    CStack<unsigned int> stack;
    stack.Push(0);
    unsigned int counter = 0;
    std::vector<std::vector<int> > facesOfPiece;
    for (;;) {
        while (!stack.IsEmpty()) {
            unsigned int slice = 0;
            stack.Pop(slice);
            std::vector<unsigned int> const halves = bisect(info, slices, slice, counter);
            if (halves.size() < 2) {
                if (!halves.empty())
                    undividable.Insert(halves[0]);
                continue;
            }
            for (unsigned int half : halves)
                if (slices[half].size() > info.vertexLimit)
                    stack.Push(half);
        }
        // Faces to slices; slices numbered in the order faces meet them.
        CHashMap<unsigned int, unsigned int, unsigned int> numbering;
        numbering.InitHashTable(23);
        facesOfPiece.clear();
        for (int f = 0; f < faces.GetSize(); ++f) {
            bool split = false;
            unsigned int const slice = GetSliceID(&info, static_cast<unsigned int>(f), split);
            unsigned int piece = 0;
            if (!numbering.Find(slice, piece)) {
                piece = static_cast<unsigned int>(facesOfPiece.size());
                numbering.Insert(slice, piece);
                facesOfPiece.emplace_back();
            }
            facesOfPiece[piece].push_back(f);
        }
        // A slice whose faces reach beyond it to more points than the limit
        // (a wide fan) is split further, unless it cannot divide.
        bool pushed = false;
        for (unsigned int pos = numbering.GetFirstPos(); pos != kHashNoPosition;) {
            unsigned int slice = 0;
            unsigned int piece = 0;
            numbering.GetNext(pos, slice, piece);
            if (contains(undividable, slice))
                continue;
            std::vector<int> const& pieceFaces = facesOfPiece[piece];
            if (GetSliceCount(&info, pieceFaces.data(), static_cast<unsigned int>(pieceFaces.size())) >
                info.vertexLimit) {
                stack.Push(slice);
                pushed = true;
            }
        }
        if (!pushed)
            break;
    }

    for (unsigned int k = 0; k < facesOfPiece.size(); ++k)
        CreateSliceNode(&info, facesOfPiece[k].data(), static_cast<unsigned int>(facesOfPiece[k].size()), k);
    ReplaceNodeByNewSliceNodes(&info);
}

// Cell counts of the colour grid: at most this many cells in all, so that
// the colour table stays a sane size whatever the settings say.
constexpr uint64_t kMaxGridCells = 1u << 24;

// Mode 1: gives every mesh a vertex-colour channel coloured by the cell of
// an X x Y x Z grid over its points that each corner lies in.
bool colourGrid(CCustomData const& settings, C3DScene& scene) {
    unsigned int cells[3] = {10, 10, 10};
    settings.GetUInt(kSlicerCellsXKey, cells[0], 10);
    settings.GetUInt(kSlicerCellsYKey, cells[1], 10);
    settings.GetUInt(kSlicerCellsZKey, cells[2], 10);
    for (unsigned int& n : cells)
        n = n == 0 ? 1 : n;
    uint64_t const total = uint64_t(cells[0]) * cells[1] * cells[2];
    if (total > kMaxGridCells)
        return false;
    unsigned int const nx = cells[0], ny = cells[1], nz = cells[2];

    CHashTable<unsigned int, CHashMethods<unsigned int> > done;
    C3DNodePos position = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    std::vector<int> corners;
    while (scene.GetNextNode(object, position)) {
        if (!object || !done.Insert(object->GetObjectID()))
            continue;
        C3DPointList* const points = object->GetPointList();
        C3DFaceList* const faces = object->GetFaceList();
        if (!points || !faces)
            continue;
        CVCChannel* const channel = static_cast<CVCChannel*>(CChannel::Create(kChannelVC, kNewChannelID));
        if (!channel)
            continue;
        object->AddChannel(channel);
        object->SetGlobalVCChannel(channel->GetChannelID(), 1.0f);
        CFaceList& colourFaces = *channel->GetFaceList();
        colourFaces.SetSize(*faces, -1);
        CVCPointList& colours = *channel->GetVCPointList();
        colours.SetSize(static_cast<int>(total) + 1, false, -1);
        colours[0] = CVCPoint(CRGBColor(0, 0, 0));
        for (unsigned int x = 0; x < nx; ++x)
            for (unsigned int y = 0; y < ny; ++y)
                for (unsigned int z = 0; z < nz; ++z)
                    colours[static_cast<int>((z * ny + y) * nx + x)] =
                        CVCPoint(CRGBColor(int((127 * x + 127) / nx + 128), int((127 * y + 127) / ny + 128),
                                           int((127 * z + 127) / nz + 128)));

        // The grid starts at the box minimum; a cell measures 1.005 x extent / n.
        C3DTBBox<float> box;
        points->GetBoundingBox(box, 0, false);
        double size[3] = {double(box.maximum.x - box.minimum.x) * 2.01 / nx / 2.0,
                          double(box.maximum.y - box.minimum.y) * 2.01 / ny / 2.0,
                          double(box.maximum.z - box.minimum.z) * 2.01 / nz / 2.0};
        for (double& d : size)
            d = d == 0.0 ? 1.0 : d;
        for (int f = 0; f < faces->GetSize(); ++f) {
            unsigned int const face = static_cast<unsigned int>(f);
            if (faces->GetFaceFlags(face) & kFaceDegenerate) {
                colourFaces.SetFacesFlags(face, face + 1, kFaceDegenerate, true);
                continue;
            }
            int count = 0;
            int const* const indexes = faces->GetFaceIndexes(face, count);
            corners.resize(static_cast<size_t>(count));
            for (int k = 0; k < count; ++k) {
                C3DTPoint<float> const& p = (*points)[indexes[k]];
                int const cx = int(double(p.x - box.minimum.x) / size[0]);
                int const cy = int(double(p.y - box.minimum.y) / size[1]);
                int const cz = int(double(p.z - box.minimum.z) / size[2]);
                corners[static_cast<size_t>(k)] = cx + (cy + cz * int(ny)) * int(nx);
            }
            colourFaces.SetFaceIndexes(face, corners.data(), static_cast<unsigned int>(count));
            colourFaces.SetFacesFlags(face, face + 1, kFaceDegenerate, count < 3);
        }
    }
    return true;
}

}  // namespace

unsigned int GetSliceID(SlicerInfo* info, unsigned int face, bool& split) {
    split = false;
    int count = 0;
    int const* const corners = info->object->GetFaceList()->GetFaceIndexes(face, count);
    if (count == 0)
        return 0;
    auto sliceAt = [&](int k) { return info->sliceOfPoint[corners[k]]; };
    if (count == 3) {
        unsigned int const s0 = sliceAt(0), s1 = sliceAt(1), s2 = sliceAt(2);
        if (s0 == s1 || s0 == s2)
            return s0;
        if (s1 == s2)
            return s1;
        split = true;
        return s0;
    }
    info->counts.Free();
    for (int k = 0; k < count; ++k) {
        unsigned int seen = 0;
        info->counts.Find(sliceAt(k), seen);
        info->counts.Insert(sliceAt(k), seen + 1);
    }
    unsigned int best = 0;
    unsigned int bestCount = 0;
    bool first = true;
    for (unsigned int pos = info->counts.GetFirstPos(); pos != kHashNoPosition;) {
        unsigned int slice = 0;
        unsigned int corners = 0;
        info->counts.GetNext(pos, slice, corners);
        if (first) {
            split = info->counts.GetCount() == static_cast<unsigned int>(count);
            if (split)
                return slice;
        }
        if (first || corners > bestCount) {
            best = slice;
            bestCount = corners;
        }
        first = false;
    }
    return best;
}

unsigned int GetSliceCount(SlicerInfo* info, int const* faces, unsigned int count) {
    CHashTable<int, CHashMethods<int> > used;
    used.InitHashTable(info->vertexLimit < 0x100000 ? info->vertexLimit : 0x100000);
    C3DFaceList const* const list = info->object->GetFaceList();
    for (unsigned int k = 0; k < count; ++k) {
        int n = 0;
        int const* const corners = list->GetFaceIndexes(static_cast<unsigned int>(faces[k]), n);
        for (int j = 0; j < n; ++j)
            used.Insert(corners[j]);
    }
    return used.GetCount();
}

C3DSceneNode* CreateSliceNode(SlicerInfo* info, int const* faces, unsigned int count, unsigned int piece) {
    C3DObject* const part = makeSubObject(*info->object, faces, count, info->indexScratch);
    if (!part)
        return nullptr;
    C3DSceneNode* const node = new C3DSceneNode(nullptr);
    node->SetObject(part, true);
    node->Inherit(*info->node, 0);
    CXTString<char> name;
    name.Format("%s-%d", info->node->GetName().GetString(), static_cast<int>(piece));
    node->SetName(name);
    info->pieces.Add(node);
    info->scene->AddNode(C3DScene::GetParent(info->node), node, false);
    info->handled.Insert(part->GetObjectID());
    return node;
}

void ReplaceNodeByNewSliceNodes(SlicerInfo* info) {
    info->handled.Insert(info->object->GetObjectID());
    info->removed.Add(info->node);
    if (!info->object->IsInstanciated())
        return;
    CXArray<C3DSceneNode*, C3DSceneNode*> sharing;
    info->scene->GetInstancesByID(nullptr, info->node, sharing, true);
    for (int i = 0; i < sharing.GetSize(); ++i) {
        C3DSceneNode* const other = sharing[i];
        if (other == info->node)
            continue;
        for (int k = 0; k < info->pieces.GetSize(); ++k) {
            C3DSceneNode* const piece = info->pieces[k];
            C3DSceneNode* const twin = new C3DSceneNode(nullptr);
            twin->SetObject(C3DScene::CreateObjectInstance(piece->GetBaseObject()), true);
            twin->Inherit(*piece, 0);
            info->scene->AddNode(C3DScene::GetParent(other), twin, false);
        }
        info->removed.Add(other);
    }
}

bool SliceScene(CCustomData const& settings, C3DScene* scene) {
    unsigned int mode = 0;
    settings.GetUInt(kSlicerModeKey, mode, 0);
    if (!scene)
        return false;
    if (mode == 1)
        return colourGrid(settings, *scene);
    if (mode != 0)
        return false;
    SlicerInfo info;
    info.scene = scene;
    settings.GetUInt(kSlicerVertexKey, info.vertexLimit, kSlicerDefaultVertexLimit);

    // The meshes are gathered before any edit: slicing removes nodes the
    // walk would otherwise still stand on.
    CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
    bool any = false;
    {
        C3DNodePos position = scene->GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
        C3DGeomObject* object = nullptr;
        while (C3DSceneNode* node = scene->GetNextNode(object, position)) {
            nodes.Add(node);
            any = any || (object && static_cast<unsigned int>(object->GetPointNbr()) > info.vertexLimit);
        }
    }
    if (!any)
        return false;
    scene->MakeGroupForChilds(nullptr);

    CHashTable<C3DSceneNode*, CHashMethods<C3DSceneNode*> > gone;
    for (int i = 0; i < nodes.GetSize(); ++i) {
        C3DSceneNode* const node = nodes[i];
        if (contains(gone, node))
            continue;
        C3DGeomObject* const object = node->GetGeomObject();
        if (!object || contains(info.handled, object->GetObjectID()))
            continue;
        // An object without faces gives no piece: it is passed over rather
        // than removed.
        if (static_cast<unsigned int>(object->GetPointNbr()) <= info.vertexLimit || object->GetFaceNbr() == 0)
            continue;
        info.node = node;
        info.object = object;
        sliceNode(info);
        for (int r = 0; r < info.removed.GetSize(); ++r) {
            gone.Insert(info.removed[r]);
            scene->RemoveNode(info.removed[r], true);
        }
    }
    return true;
}

}  // namespace kelvane
