// Turning a recorded reduction into a multiresolution object.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/PartHolder.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/SceneOptimizer.h"
#include "Trelmor/Trelmor/TrackInfo.h"

namespace kelvane {

namespace {

constexpr unsigned int kFaceRemoved = 0x1;
constexpr unsigned int kPointRemovedFlag = 0x2;
constexpr uint32_t kPointOrderKey = 0x504F5244;  // 'PORD'
constexpr uint32_t kFaceOrderKey = 0x464F5244;   // 'FORD'
constexpr unsigned int kCancelStep = 3000;
constexpr unsigned int kUnmapped = UINT_MAX;
constexpr uint32_t kHeaderKey = 0x48454144;  // 'HEAD'
constexpr uint32_t kTrackKey = 0x5452434B;   // 'TRCK'
constexpr uint32_t kCutFacesKey = 0x54524441;  // 'TRDA'
constexpr uint32_t kHeaderSize = 24;
constexpr unsigned int kFaceToCut = 0x1000000;
constexpr uint32_t kDataVersion = 1;

// 'HEAD': version, reserved, reduction mode, minimum face and point counts.
struct CachedHeader {
    uint32_t version = kDataVersion;
    uint64_t mode = 0;
    int32_t minFaces = 0;
    int32_t minPoints = 0;
};

void PutLE(unsigned char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLE(unsigned char const* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

void WriteHeader(CachedHeader const& header, unsigned char (&out)[kHeaderSize]) {
    std::memset(out, 0, sizeof out);
    PutLE(out, header.version, 4);
    PutLE(out + 8, header.mode, 8);
    PutLE(out + 16, static_cast<uint32_t>(header.minFaces), 4);
    PutLE(out + 20, static_cast<uint32_t>(header.minPoints), 4);
}

bool ReadHeader(CCustomData const& bag, CachedHeader& header) {
    uint32_t size = 0;
    auto const* in = static_cast<unsigned char const*>(bag.GetCustomPtr(kHeaderKey, size));
    if (!in || size != kHeaderSize)
        return false;
    header.version = static_cast<uint32_t>(GetLE(in, 4));
    header.mode = GetLE(in + 8, 8);
    header.minFaces = static_cast<int32_t>(GetLE(in + 16, 4));
    header.minPoints = static_cast<int32_t>(GetLE(in + 20, 4));
    return header.version == kDataVersion;
}

// A stored order table: exactly one u32 per element, and a permutation.
bool ReadPermutation(CCustomData const& bag, uint32_t key, unsigned int count, std::vector<unsigned int>& out) {
    uint32_t size = 0;
    void const* in = bag.GetCustomPtr(key, size);
    if (!in || size != 4ull * count)
        return false;
    out.resize(count);
    if (count)
        std::memcpy(out.data(), in, 4ull * count);
    std::vector<bool> seen(count, false);
    for (unsigned int to : out) {
        if (to >= count || seen[to])
            return false;
        seen[to] = true;
    }
    return true;
}

// Gives every index still unmapped the next free number, in index order.
void CompleteMap(std::vector<unsigned int>& map, unsigned int& next) {
    for (unsigned int& entry : map)
        if (entry == kUnmapped)
            entry = next++;
}

CXArray<unsigned int> ToArray(std::vector<unsigned int> const& map) {
    CXArray<unsigned int> out;
    out.SetSize(static_cast<int>(map.size()));
    for (size_t i = 0; i < map.size(); ++i)
        out[static_cast<int>(i)] = map[i];
    return out;
}

// Replays the record's corner changes from full detail down on a copy of the
// face corners: each face a collapse removes must hold both points of its
// edge, and each corner it moves must hold the removed point. Cached data of
// another mesh of the same size fails here, where its replay would tie the
// faces to the wrong points and leave them so at full detail. The record's
// indexes must already be known to be in range.
bool CornersFollowRecord(C3DFaceList const& faces, CTrackContractions& track) {
    unsigned int const faceCount = static_cast<unsigned int>(faces.GetSize());
    std::vector<size_t> start(faceCount + 1u, 0);
    std::vector<int> corners;
    faces.ForEachFace(false, [&](unsigned int f, int const* indexes, unsigned int n) {
        start[f] = corners.size();
        if (indexes)
            corners.insert(corners.end(), indexes, indexes + n);
        start[f + 1u] = corners.size();
    });
    unsigned int const collapses = track.GetContractionsNbr();
    for (unsigned int i = 0; i < collapses; ++i) {
        CTrackEdgeContraction* edge = track.GetEdgeContraction(i);
        int const removed = static_cast<int>(edge->m_removedPoint);
        int const kept = static_cast<int>(edge->m_keptPoint);
        for (CTrackInfo* cell = track.GetFirstCell(edge); cell; cell = track.GetNextCell(cell)) {
            unsigned int const kind = cell->GetKind();
            if (kind != kTrackInvalidFace && kind != kTrackFace)
                continue;
            unsigned int const f = static_cast<CTrackIndexCell*>(cell)->m_index;
            int* const first = corners.data() + start[f];
            int* const last = corners.data() + start[f + 1u];
            if (kind == kTrackInvalidFace) {
                if (std::find(first, last, removed) == last || std::find(first, last, kept) == last)
                    return false;
                continue;
            }
            // Corner codes 2 to 4 move corners 0 to 2; the replay passes over any other.
            unsigned int const code = cell->GetState();
            if (code < 2 || code > 4 || code - 2 >= static_cast<unsigned int>(last - first))
                continue;
            int& corner = first[code - 2];
            if (corner != removed)
                return false;
            corner = kept;
        }
    }
    return true;
}

}  // namespace

CMultiresolutionObject1* C3DExtObject::GetMultiresolutionObject(bool& cancelled) {
    return MakeMultiresolutionObject(cancelled, true);
}

CMultiresolutionObject1* C3DExtObject::MakeMultiresolutionObject(bool& cancelled, bool giveAway) {
    cancelled = false;
    if (m_optimizer && !m_optimizer->CanOptimizeNode(m_node)) {
        InvalidateOptimization();
        return nullptr;
    }
    bool const recording = m_recordContractions || (m_optimizer && m_optimizer->IsFlagSet(kOptimizerRecord));
    if (!recording || !m_workingPoints || !m_workingFaces || !IsExtFlagSet(kExtWorkingCopyReady))
        return nullptr;

    C3DFaceList& faces = *m_workingFaces;
    unsigned int const faceCount = static_cast<unsigned int>(faces.GetSize());
    unsigned int const pointCount = static_cast<unsigned int>(m_workingPoints->GetCount());
    std::vector<unsigned int> faceMap(faceCount, kUnmapped), pointMap(pointCount, kUnmapped);
    unsigned int q = 0, p = 0;

    // The reduced mesh first: its faces, then the points they use, in index order.
    std::vector<bool> used(pointCount, false);
    faces.ForEachFace(false, [&](unsigned int f, int* corners, unsigned int n) {
        if (faces.GetFaceFlags(f) & kFaceRemoved)
            return;
        faceMap[f] = q++;
        for (unsigned int j = 0; j < n; ++j)
            if (corners[j] >= 0 && static_cast<unsigned int>(corners[j]) < pointCount)
                used[static_cast<size_t>(corners[j])] = true;
    });
    for (unsigned int i = 0; i < pointCount; ++i)
        if (used[i])
            pointMap[i] = p++;
    int const minFaces = static_cast<int>(q), minPoints = static_cast<int>(p);

    // Then what each collapse removed, last collapse first.
    unsigned int const collapses = m_track ? m_track->GetContractionsNbr() : 0;
    // A third of the range for this loop, two for the renumbering below.
    unsigned int progressed = 0;
    if (m_optimizer && collapses)
        m_optimizer->AddProgressRange(3 * collapses);
    for (unsigned int i = collapses; i-- > 0;) {
        if (m_optimizer && i % kCancelStep == 0) {
            // The last step covers the collapses left, not a whole step: a
            // record of fewer collapses than a step went past its range.
            unsigned int const step = std::min(kCancelStep, collapses - progressed);
            progressed += step;
            m_optimizer->AddProgressPos(step);
            if (m_optimizer->CheckCancelButton()) {
                cancelled = true;
                return nullptr;
            }
        }
        CTrackEdgeContraction* edge = m_track->GetEdgeContraction(i);
        if (edge->m_removedPoint < pointCount && pointMap[edge->m_removedPoint] == kUnmapped)
            pointMap[edge->m_removedPoint] = p++;
        for (CTrackInfo* cell = m_track->GetLastCell(edge); cell; cell = m_track->GetPrevCell(cell)) {
            if (cell->GetKind() != kTrackInvalidFace)
                continue;
            unsigned int const f = static_cast<CTrackInvalidFace*>(cell)->m_index;
            if (f >= faceCount || faceMap[f] != kUnmapped)
                continue;
            faceMap[f] = q++;
            unsigned int appended = 0;
            int n = 0;
            int const* corners = faces.GetFaceIndexes(f, n);
            for (int j = 0; corners && j < n; ++j) {
                unsigned int const point = static_cast<unsigned int>(corners[j]);
                if (point < pointCount && pointMap[point] == kUnmapped) {
                    pointMap[point] = p++;
                    ++appended;
                }
            }
            // The replay adds these points back with the face.
            cell->m_kindState = static_cast<uint8_t>((kTrackInvalidFace << 4) | (appended & 0x0Fu));
        }
    }
    // Elements no level uses go last, so both maps are permutations.
    CompleteMap(faceMap, q);
    CompleteMap(pointMap, p);

    // Copies of the working geometry, renumbered; each held until the new
    // object takes it, so that memory refused on the way keeps none.
    PartHolder<C3DPointList> points(new C3DPointList);
    *points = *m_workingPoints;
    PartHolder<C3DFaceList> newFaces(new C3DFaceList);
    *newFaces = faces;
    PartHolder<CDependentChannels> channels(new CDependentChannels);
    unsigned int const mask = KeptChannelKinds();
    if (m_workingChannels)
        channels->CopyChannels(*m_workingChannels, mask, kChannelCopyKeepID, nullptr);
    points->Reorder(pointMap.data(), pointCount, true);
    newFaces->ReorderFaces(faceMap.data(), faceCount, true);
    newFaces->UpdateIndex(pointMap.data(), pointCount, false);
    for (int c = 0; c < channels->GetSize(); ++c) {
        CChannel* channel = (*channels)[c];
        CFaceList* channelFaces = channel ? channel->GetFaceList() : nullptr;
        if (!channelFaces || static_cast<unsigned int>(channelFaces->GetSize()) != faceCount)
            continue;
        channelFaces->ReorderFaces(faceMap.data(), faceCount, true);
        for (unsigned int f = 0; f < faceCount; ++f)
            if (unsigned int* props = channelFaces->GetFaceProperties(f))
                *props &= ~kFaceRemoved;
        // Texture coordinates and normal vectors of removed corners come back with their faces.
        unsigned int const type = channel->GetType();
        if ((type == kChannelUVW || type == kChannelSpecNormal) && channel->GetPointList())
            channel->GetPointList()->SetPointsFlags(kPointRemovedFlag, false);
    }
    for (unsigned int f = 0; f < faceCount; ++f)
        if (unsigned int* props = newFaces->GetFaceProperties(f)) {
            if (f < static_cast<unsigned int>(minFaces))
                *props &= ~kFaceRemoved;
            else
                *props |= kFaceRemoved;
        }
    for (unsigned int i = 0; i < pointCount; ++i)
        (*points)[static_cast<int>(i)].m_flags &= ~kPointRemovedFlag;

    bool const keepInitial = !m_optimizer || m_optimizer->IsFlagSet(kOptimizerKeepInitial);
    PartHolder<CMultiresolutionObject1> object(
        new CMultiresolutionObject1(m_optimizer, keepInitial ? this : nullptr, m_node));
    object->SetPointList(points.release(), true);
    object->SetFaceList(newFaces.release(), true);
    object->SetChannels(channels.release(), true);
    // The record is renumbered for the new object: in place when this object
    // lets go of it now, else in a copy, so that this object's own record
    // still fits its working geometry.
    PartHolder<CTrackContractions> track;
    if (m_track && !giveAway) {
        unsigned long bytes = 0;
        unsigned char const* data = m_track->GetData(bytes);
        track.reset(new CTrackContractions);
        track->InitFromData(data, bytes);
    } else if (m_track) {
        m_track->AddRef();
        track.reset(m_track);
    } else {
        track.reset(new CTrackContractions);
    }
    CXArray<unsigned int> const faceArray = ToArray(faceMap), pointArray = ToArray(pointMap);
    if (m_optimizer && collapses)
        m_optimizer->AddProgressPos(2 * collapses);
    // Before the orders are stored: they belong to the cached data, not to the levels.
    object->InheritFlags(*this, 0);
    if (m_extMode & 0x1) {
        GetCustomData().SetBinary(kPointOrderKey, pointMap.data(), pointCount * 4u);
        GetCustomData().SetBinary(kFaceOrderKey, faceMap.data(), faceCount * 4u);
    }
    // Renumbered once nothing on the way can be refused: a record given
    // away is still this object's own until the hand-over below.
    if (m_track)
        track->UpdateIndex(faceArray, pointArray);
    if (giveAway)
        GiveAwayMultiresolutionGeometry();
    object->SetTrackInfo(track.release());
    object->SetMinSize(minFaces, minPoints);
    object->SetMaxSize(static_cast<int>(faceCount), static_cast<int>(pointCount));
    object->PrepareGeometry(false);
    return object.release();
}

void C3DExtObject::GiveAwayMultiresolutionGeometry() {
    // The reduction's point-to-face graph is of no use to the levels; it is
    // kept until now so that a conversion that does not go through (a
    // cancel) leaves the reduction able to go on.
    if (m_workingFaces)
        m_workingFaces->DeletePointToFaceGraph();
    if (HasSeparateWorkingSet())
        InvalidateOptimization();
    else
        CleanObject();
}

bool C3DExtObject::GetMultiresolutionData(void*& data, unsigned long& size) {
    data = nullptr;
    size = 0;
    // The conversion gives this object's geometry away, so a record that
    // cannot be stored is refused before it: the conversion renumbers the
    // record in place and keeps its size.
    if (!m_track || m_track->GetDataSize() == 0 || m_track->GetDataSize() >= (1ull << 32))
        return false;
    CachedHeader header;
    header.mode = m_mode;
    bool cancelled = false;
    CMultiresolutionObject1* object = GetMultiresolutionObject(cancelled);
    if (!object)
        return false;
    unsigned long bytes = 0;
    unsigned char const* record = object->GetTrackInfo()->GetData(bytes);
    object->GetMinSize(header.minFaces, header.minPoints);
    unsigned char head[kHeaderSize];
    WriteHeader(header, head);
    CCustomData bag;
    bag.SetBinary(kHeaderKey, head, kHeaderSize);
    bag.SetBinary(kTrackKey, record, static_cast<uint32_t>(bytes));
    bag.CopyID(&GetCustomData(), kPointOrderKey, kFaceOrderKey, kCutFacesKey, 0u);
    GetCustomData().RemoveCustom(kPointOrderKey);
    GetCustomData().RemoveCustom(kFaceOrderKey);
    GetCustomData().RemoveCustom(kCutFacesKey);
    uint32_t detached = 0;
    data = bag.Detach(detached);
    size = detached;
    DeleteMe(object);
    return data != nullptr;
}

void* C3DExtObject::AllocMultiresolutionData(unsigned long size) { return CCustomData::Alloc(size); }

void C3DExtObject::FreeMultiresolutionData(void* data) { CCustomData::Free(data); }

CMultiresolutionObject1* C3DExtObject::SetMultiresolutionData(C3DObject* object, void const* data, unsigned long size,
                                                              unsigned int modeMask) {
    if (!object || !data || size == 0 || size >= (1ull << 32) || !object->GetFaceList() || !object->GetPointList())
        return nullptr;
    // The buffer stays the caller's: the bag reads a copy of it.
    CCustomData bag;
    if (!bag.SetData(data, static_cast<uint32_t>(size)))
        return nullptr;
    CachedHeader header;
    if (!ReadHeader(bag, header))
        return nullptr;
    uint32_t recordSize = 0;
    void const* recordBytes = bag.GetCustomPtr(kTrackKey, recordSize);
    if (!recordBytes || recordSize == 0)
        return nullptr;
    // Held until the new object takes it: memory refused on the way keeps no record.
    PartHolder<CTrackContractions> track(new CTrackContractions);
    if (!track->InitFromData(recordBytes, recordSize))
        return nullptr;
    uint64_t const mode = modeMask ? header.mode & modeMask : header.mode;
    unsigned int channelMask = 0;
    if (CDependentChannels* channels = object->GetChannels()) {
        if ((mode & kOptimizeUVW) && channels->GetChannelByIndex(0, kChannelUVW, false))
            channelMask |= kChannelUVW;
        if ((mode & kOptimizeVC) && channels->GetChannelByIndex(0, kChannelVC, false))
            channelMask |= kChannelVC;
        if ((mode & kOptimizeNormals) && channels->GetSpecNormalChannel())
            channelMask |= kChannelSpecNormal;
        // Only the channels the reduction carried along stay, as when it was prepared.
        channels->RemoveChannelsByType(~channelMask & kChannelAllTypes);
        channels->RemoveChannelsByFlag(kChannelUnusable, kChannelAllTypes, true);
        channels->RemoveChannelsByFlag(kChannelGenerated, kChannelAllTypes, true);
    }
    object->Clean();
    // The reduction dropped the faces it could build no quadric on before it
    // recorded anything; the orders and the record count without them.
    if (MarkUnusableFaces(*object->GetFaceList(), *object->GetPointList(), nullptr))
        object->Clean();

    // Faces the export cut into triangles are cut again the same way.
    uint32_t cutSize = 0;
    if (auto const* cut = static_cast<unsigned char const*>(bag.GetCustomPtr(kCutFacesKey, cutSize))) {
        unsigned int const count = static_cast<unsigned int>(object->GetFaceList()->GetSize());
        if (cutSize != (count + 31) / 32 * 4)
            return nullptr;
        bool any = false;
        for (unsigned int f = 0; f < count; ++f)
            if (cut[f / 32 * 4 + (f % 32) / 8] & (1u << (f % 8)))
                if (unsigned int* props = object->GetFaceList()->GetFaceProperties(f)) {
                    *props |= kFaceToCut;
                    any = true;
                }
        if (any) {
            C3DFaceList* faces = object->GetFaceList();
            CGeomInfo context(faces, object->GetPointList());
            context.SetChannels(object->GetChannels(), nullptr, 0);
            faces->Triangulate(&context, channelMask, static_cast<_FACE_PROPERTIES>(kFaceToCut), true);
            C3DFaceList* triangles = context.GetDst3DFaceList();
            if (triangles && triangles != faces) {
                triangles = context.GetDst3DFaceList(true);
                CDependentChannels* channels = context.GetDstChannels(true);
                object->SetFaceList(triangles, true);
                if (channels)
                    object->SetChannels(channels, true);
            }
        }
    }

    for (int pass = 0; pass < 2 && MarkFacesWithoutPlane(*object->GetFaceList(), *object->GetPointList()); ++pass)
        object->Clean();

    C3DPointList& points = *object->GetPointList();
    C3DFaceList& faces = *object->GetFaceList();
    unsigned int const pointCount = static_cast<unsigned int>(points.GetCount());
    unsigned int const faceCount = static_cast<unsigned int>(faces.GetSize());
    std::vector<unsigned int> pointOrder, faceOrder;
    if (bag.HasData(kPointOrderKey)) {
        if (!ReadPermutation(bag, kPointOrderKey, pointCount, pointOrder))
            return nullptr;
        points.Reorder(pointOrder.data(), pointCount, true);
        faces.UpdateIndex(pointOrder.data(), pointCount, false);
    }
    if (bag.HasData(kFaceOrderKey)) {
        if (!ReadPermutation(bag, kFaceOrderKey, faceCount, faceOrder))
            return nullptr;
        // Every list is made ready before any face moves: memory refused
        // leaves each channel face on the caller's face it belongs to.
        CFaceReorder reorder(faceOrder.data(), faceCount, true);
        reorder.Prepare(faces);
        if (CDependentChannels* channels = object->GetChannels())
            for (int c = 0; c < channels->GetSize(); ++c) {
                CChannel* channel = (*channels)[c];
                unsigned int const type = channel ? channel->GetType() : 0u;
                if ((type == kChannelUVW || type == kChannelVC || type == kChannelSpecNormal) && channel->GetFaceList())
                    reorder.Prepare(*channel->GetFaceList());
            }
        reorder.Apply();
    }
    // The check may hand back a filtered record in place of the one given
    // (it then deletes that one itself).
    CTrackContractions* checked = track.get();
    if (!CheckMultiresolutionData(object, checked))
        return nullptr;
    if (checked != track.get()) {
        (void)track.release();
        track.reset(checked);
    }
    // Minimum counts beyond the geometry would let the replay count past it.
    if (header.minFaces < 0 || header.minPoints < 0 || static_cast<unsigned int>(header.minFaces) > faceCount ||
        static_cast<unsigned int>(header.minPoints) > pointCount)
        return nullptr;
    PartHolder<CMultiresolutionObject1> result(new CMultiresolutionObject1(nullptr, nullptr, nullptr));
    track->SetCurrentContraction(0);
    result->SetTrackInfo(track.release());
    faces.AddRef();
    points.AddRef();
    result->SetFaceList(&faces, true);
    result->SetPointList(&points, true);
    if (CDependentChannels* channels = object->GetChannels()) {
        channels->AddRef();
        result->SetChannels(channels, true);
    }
    result->SetMinSize(header.minFaces, header.minPoints);
    result->SetMaxSize(static_cast<int>(faceCount), static_cast<int>(pointCount));
    result->PrepareGeometry(true);
    result->SetObjectRatio(1.0, 0, kMRModeFacesByRatio);
    return result.release();
}

bool C3DExtObject::CheckMultiresolutionData(C3DObject* object, CTrackContractions*& track) {
    if (!object || !track || !object->GetPointList() || !object->GetFaceList())
        return false;
    unsigned int const P = static_cast<unsigned int>(object->GetPointList()->GetCount());
    unsigned int const F = static_cast<unsigned int>(object->GetFaceList()->GetSize());
    CDependentChannels* channels = object->GetChannels();
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    if (channels)
        channels->GetSpecNormalChannel(normalFaces, normals);
    auto uvPointCount = [&](unsigned int channel) -> int {
        CFaceList* f = nullptr;
        CPointList* p = nullptr;
        if (!channels || !channels->GetChannelByIndex(static_cast<int>(channel), f, p, kChannelUVW) || !p)
            return -1;
        return p->GetCount();
    };
    std::vector<bool> drop(256, false);
    bool anyDrop = false, dropNormals = false;
    unsigned int const collapses = track->GetContractionsNbr();
    for (unsigned int i = 0; i < collapses; ++i) {
        CTrackEdgeContraction* edge = track->GetEdgeContraction(i);
        if (edge->m_removedPoint >= P || edge->m_keptPoint >= P)
            return false;
        for (CTrackInfo* cell = track->GetFirstCell(edge); cell; cell = track->GetNextCell(cell)) {
            switch (cell->GetKind()) {
            case kTrackInvalidFace:
            case kTrackFace:
                if (static_cast<CTrackIndexCell*>(cell)->m_index >= F)
                    return false;
                break;
            case kTrackDuplicatedPoint:
                if (static_cast<CTrackIndexCell*>(cell)->m_index >= P)
                    return false;
                break;
            case kTrackUVContraction: {
                auto* uv = static_cast<CTrackUVContraction*>(cell);
                int const count = uvPointCount(uv->m_channel);
                if (!drop[uv->m_channel] && (count < 0 || uv->m_uvPoint >= static_cast<unsigned int>(count)))
                    drop[uv->m_channel] = anyDrop = true;
                break;
            }
            case kTrackChannelFace: {
                // The index goes into a face corner: one past the channel's values would be read there.
                auto* face = static_cast<CTrackChannelFace*>(cell);
                int const count = uvPointCount(face->m_channel);
                if (count < 0 || face->m_uvIndex >= static_cast<unsigned int>(count))
                    drop[face->m_channel] = anyDrop = true;
                break;
            }
            case kTrackNormalContraction:
                if (!normals || static_cast<CTrackNormalContraction*>(cell)->m_normal >= static_cast<unsigned int>(normals->GetCount()))
                    dropNormals = true;
                break;
            case kTrackNormalFace:
                if (!normals ||
                    static_cast<CTrackNormalFace*>(cell)->m_normalIndex >= static_cast<unsigned int>(normals->GetCount()))
                    dropNormals = true;
                break;
            default:
                break;
            }
        }
    }
    if (!CornersFollowRecord(*object->GetFaceList(), *track))
        return false;
    if (!anyDrop && !dropNormals)
        return true;
    PartHolder<CTrackContractions> filtered(new CTrackContractions);
    filtered->InitSizeFrom(track);
    for (unsigned int i = 0; i < collapses; ++i) {
        CTrackEdgeContraction* edge = track->GetEdgeContraction(i);
        bool kept = filtered->AddCell(edge);
        for (CTrackInfo* cell = track->GetFirstCell(edge); kept && cell; cell = track->GetNextCell(cell)) {
            unsigned int const kind = cell->GetKind();
            if ((kind == kTrackUVContraction && drop[static_cast<CTrackUVContraction*>(cell)->m_channel]) ||
                (kind == kTrackChannelFace && drop[static_cast<CTrackChannelFace*>(cell)->m_channel]) ||
                (dropNormals && (kind == kTrackNormalContraction || kind == kTrackNormalFace)))
                continue;
            kept = filtered->AddCell(cell);
        }
        if (!kept)
            return false;
    }
    filtered->FreeExtra();
    DeleteMe(track);
    track = filtered.release();
    return true;
}

}  // namespace kelvane
