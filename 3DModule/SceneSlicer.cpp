// Scene slicer: bisection of a mesh's points into slices of at most the
// vertex limit, assignment of every face to one slice, and the piece nodes
// that replace the sliced node (and the nodes sharing its object).
#include "3DModule/SceneSlicer.h"

#include <cmath>
#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/PointGridMap.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "CommonClass/StackAr.h"

namespace kelvane {

namespace {


template <class KEY>
bool contains(CHashTable<KEY, CHashMethods<KEY> > const& set, KEY const& key) {
    return set.IsEntryAt(set.FindPos(key));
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

// The points of every slice, by slice ID, in index order.
using SlicePoints = std::vector<std::vector<int> >;

// Splits a slice in two along the longest side of its points' box, with a
// slicer map of two cells along that axis: each occupied cell, in the map's
// order, gets a new slice ID from the counter. Returns the new IDs with their
// point counts; a single one when the points cannot be told apart.
// The box and the map are taken over a copy of the slice's own points rather
// than over the whole list with the slice marked: the same cells in the same
// order, without a pass over every point of the mesh for every split.
std::vector<std::pair<unsigned int, int> > bisect(SlicerInfo& info, SlicePoints& slices, unsigned int slice,
                                                  unsigned int& counter, C3DPointList& scratch) {
    C3DPointList const& points = *info.object->GetPointList();
    std::vector<int> members;
    members.swap(slices[slice]);
    std::vector<std::pair<unsigned int, int> > halves;
    if (members.empty())
        return halves;
    int const count = static_cast<int>(members.size());
    scratch.SetSize(count, false, -1);
    for (int k = 0; k < count; ++k)
        scratch[k] = points[members[static_cast<size_t>(k)]];
    C3DTBBox<float> box;
    scratch.GetBoundingBox(box, 0, false);
    int const axis = cutAxis(box);
    C3DPointGridMap* const map =
        scratch.InitSlicerMap(true, axis == 0 ? 2 : 1, axis == 1 ? 2 : 1, axis == 2 ? 2 : 1, 0, false);
    if (!map)
        return halves;
    auto const& cells = map->GetKeys();
    for (unsigned int pos = cells.GetFirstPos(); pos != kHashNoPosition;) {
        C3DTPoint<int> cell;
        unsigned int entry = 0;
        cells.GetNext(pos, cell, entry);
        int inCell = 0;
        int const* const local = map->GetValues().GetEntry(entry, inCell);
        unsigned int const id = ++counter;
        slices.resize(id + 1);
        std::vector<int>& half = slices[id];
        half.resize(static_cast<size_t>(inCell));
        for (int k = 0; k < inCell; ++k) {
            half[static_cast<size_t>(k)] = members[static_cast<size_t>(local[k])];
            info.sliceOfPoint[half[static_cast<size_t>(k)]] = id;
        }
        halves.emplace_back(id, inCell);
    }
    delete map;
    return halves;
}

// Slices the mesh of info.node: bisection, face assignment, piece nodes.
void sliceNode(SlicerInfo& info) {
    info.pieces.RemoveAll();
    info.removed.RemoveAll();
    C3DFaceList& faces = *info.object->GetFaceList();
    int const pointCount = info.object->GetPointList()->GetCount();
    info.sliceOfPoint.SetSize(pointCount, -1);
    SlicePoints slices(1);
    slices[0].resize(static_cast<size_t>(pointCount));
    for (int i = 0; i < pointCount; ++i) {
        info.sliceOfPoint[i] = 0;
        slices[0][static_cast<size_t>(i)] = i;
    }
    C3DPointList scratch;

    // A slice that cannot be split is not split again, or the bisection
    // would never end: one whose points cannot be told apart (coincident
    // points), and one of whose points the grid places none (a coordinate
    // that is not a number, or an infinite box, leaves every cell unknown),
    // as is the ID left to the points a split could not place.
    CHashTable<unsigned int, CHashMethods<unsigned int> > undividable;
    CStack<unsigned int> stack;
    stack.Push(0);
    unsigned int counter = 0;
    std::vector<std::vector<int> > facesOfPiece;
    for (;;) {
        while (!stack.IsEmpty()) {
            unsigned int slice = 0;
            stack.Pop(slice);
            auto const halves = bisect(info, slices, slice, counter, scratch);
            if (halves.size() < 2) {
                undividable.Insert(halves.empty() ? slice : halves[0].first);
                continue;
            }
            for (auto const& half : halves)
                if (static_cast<unsigned int>(half.second) > info.vertexLimit)
                    stack.Push(half.first);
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

// The colour grid's cell along one axis, from a point's offset from the box
// minimum. A coordinate that is not a number or is infinite has no cell and
// takes the first, so that every corner names a colour of the table (the
// integer conversion of such a value is undefined and gave negative indexes).
int colourCell(double offset, double size, unsigned int cells) {
    double const cell = offset / size;
    if (!(cell >= 0.0) || !std::isfinite(cell))
        return 0;
    return cell >= double(cells - 1) ? int(cells - 1) : int(cell);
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
                int const cx = colourCell(double(p.x - box.minimum.x), size[0], nx);
                int const cy = colourCell(double(p.y - box.minimum.y), size[1], ny);
                int const cz = colourCell(double(p.z - box.minimum.z), size[2], nz);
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
    C3DObject* const part = info->object->SubObject(faces, count);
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
