// Turning a recorded reduction into a multiresolution object.
#include <climits>
#include <cstdint>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "ToolsModule/CustomData.h"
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

}  // namespace

CMultiresolutionObject1* C3DExtObject::GetMultiresolutionObject(bool& cancelled) {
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
    if (m_optimizer && collapses)
        m_optimizer->AddProgressRange(3 * collapses);
    for (unsigned int i = collapses; i-- > 0;) {
        if (m_optimizer && i % kCancelStep == 0) {
            m_optimizer->AddProgressPos(kCancelStep);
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

    // Copies of the working geometry, renumbered.
    auto* points = new C3DPointList;
    *points = *m_workingPoints;
    auto* newFaces = new C3DFaceList;
    *newFaces = faces;
    auto* channels = new CDependentChannels;
    unsigned int mask = 0;
    if (m_mode & kOptimizeUVW)
        mask |= kChannelUVW;
    if (m_mode & kOptimizeVC)
        mask |= kChannelVC;
    if (m_mode & kOptimizeNormals)
        mask |= kChannelSpecNormal;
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
    auto* object = new CMultiresolutionObject1(m_optimizer, keepInitial ? this : nullptr, m_node);
    object->SetPointList(points, true);
    object->SetFaceList(newFaces, true);
    object->SetChannels(channels, true);
    CTrackContractions* track = m_track;
    if (track) {
        track->AddRef();
        track->UpdateIndex(ToArray(faceMap), ToArray(pointMap));
    } else {
        track = new CTrackContractions;
    }
    if (m_optimizer && collapses)
        m_optimizer->AddProgressPos(2 * collapses);
    if (m_extMode & 0x1) {
        GetCustomData().SetBinary(kPointOrderKey, pointMap.data(), pointCount * 4u);
        GetCustomData().SetBinary(kFaceOrderKey, faceMap.data(), faceCount * 4u);
    }
    if (HasSeparateWorkingSet())
        InvalidateOptimization();
    else
        CleanObject();
    object->SetTrackInfo(track);
    object->SetMinSize(minFaces, minPoints);
    object->SetMaxSize(static_cast<int>(faceCount), static_cast<int>(pointCount));
    object->PrepareGeometry(false);
    return object;
}

}  // namespace kelvane
