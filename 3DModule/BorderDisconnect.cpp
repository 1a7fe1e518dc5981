// Border disconnection of a geometry object. For every point carrying a
// break flag of the channels asked for (UV seam, colour border, normal
// break), the faces around it are grouped by the value each channel gives
// them there; every group after the first gets its own copy of the point.
// Afterwards every channel examined is rewritten so that channel value i
// belongs to geometry point i, with faces indexed like the geometry's.
#include "3DModule/BorderDisconnect.h"

#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Face.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/BitArray.h"

namespace kelvane {

namespace {

constexpr unsigned int kUndecided = 0xFFFFFFFF;
constexpr unsigned int kBreakFlags = kPointUVSeam | kPointVCSeam | kPointNormalBreak;
// Specified normals further apart than this (10 degrees) at a point split it.
constexpr double kSpecNormalBreakAngle = 0.17453292519943295;

// The break flag by which each channel kind marks the points it splits;
// other kinds take part at every flagged point.
struct BreakRule {
    unsigned int type;
    unsigned int flag;
};
constexpr BreakRule kBreakRules[] = {
    {kChannelUVW, kPointUVSeam},
    {kChannelVC, kPointVCSeam},
    {kChannelSpecNormal, kPointNormalBreak},
    {kChannelPointNormal, kPointSmoothingBreak},
};

// The break flag of a kind, or 0 for a kind without one.
unsigned int breakFlagOf(unsigned int type) {
    for (BreakRule const& rule : kBreakRules)
        if (rule.type == type)
            return rule.flag;
    return 0;
}

using ValueMap = CHashMap<C4DPoint, C4DPoint const&, int, CHashMethods<C4DPoint> >;

// The value channel face f gives at the (first) corner where geometry face
// f uses point p; the empty value for an inactive channel face.
C4DPoint cornerValue(CChannel const& channel, CFaceList const& geometry, unsigned int f, int p,
                     CCornersOfPoint& cornersOf) {
    C4DPoint value(4);
    CFaceList const* const faces = channel.GetFaceList();
    CPointList const* const values = channel.GetPointList();
    if (!faces || !values || static_cast<int>(f) >= faces->GetSize() || !faces->IsFaceActive(f))
        return value;
    int count = 0;
    int const* const corners = geometry.GetFaceIndexes(f, count);
    int position = -1;
    cornersOf.ForEach(f, corners, count, p, [&position](int k) {
        if (position < 0)
            position = k;
    });
    int channelCount = 0;
    int const* const channelCorners = faces->GetFaceIndexes(f, channelCount);
    if (position < 0 || position >= channelCount)
        return value;
    int const index = channelCorners[position];
    if (index < 0 || index >= values->GetCount())
        return value;
    values->GetPt(index).To4DPoint(value);
    return value;
}

// Rewrites a channel one value per geometry point: value of corner k of
// every active channel face goes to the geometry point at that corner, and
// the channel face takes the geometry face's indexes.
void rewriteChannel(CChannel& channel, CFaceList const& geometry, int pointCount) {
    CPointList* const values = channel.GetPointList();
    CFaceList* const faces = channel.GetFaceList();
    if (!values || !faces)
        return;
    CXRuntimeClass const* const kind = values->GetRuntimeClassDescriptor();
    CPointList* const rewritten = kind ? dynamic_cast<CPointList*>(kind->CreateObject()) : nullptr;
    if (!rewritten)
        return;
    rewritten->Inherit(*values);
    rewritten->SetSize(pointCount, false, -1);
    int const faceCount = faces->GetSize() < geometry.GetSize() ? faces->GetSize() : geometry.GetSize();
    for (int l = 0; l < faceCount; ++l) {
        if (!faces->IsFaceActive(static_cast<unsigned int>(l)))
            continue;
        int count = 0;
        int channelCount = 0;
        int const* const corners = geometry.GetFaceIndexes(static_cast<unsigned int>(l), count);
        int const* const channelCorners = faces->GetFaceIndexes(static_cast<unsigned int>(l), channelCount);
        for (int k = 0; k < count && k < channelCount; ++k)
            if (corners[k] >= 0 && corners[k] < pointCount)
                rewritten->CopyPoint(corners[k], channelCorners[k], *values);
        std::vector<int> const copy(corners, corners + count);
        faces->SetFaceIndexes(static_cast<unsigned int>(l), copy.data(), static_cast<unsigned int>(count));
    }
    channel.SetPointList(channel.GetType(), rewritten, true);
}

}  // namespace

bool C3DGeomObject::DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits,
                                          CGroupMap<int, unsigned short>* groups, bool dryRun,
                                          C3DFaceList* priorFaces) {
    if (!m_pointList || !m_faceList || IsFlagSet(kObjectEmpty))
        return false;
    CGeomInfo context(this);
    m_faceList->InitPointToFaceGraph(&context);
    m_pointList->SetPointsFlags(kBreakFlags, false);

    if ((channelMask & kChannelSpecNormal) && m_channels && m_channels->GetSpecNormalChannel())
        channelMask &= ~static_cast<unsigned int>(kChannelPointNormal);
    // The smoothed normals are brought up to the smoothing angle first: their
    // corners then differ exactly across the hard edges, which leave
    // kPointSmoothingBreak on the points there. Only an existing channel is
    // computed; an object without smoothed normals gets none here.
    if (channelMask & kChannelPointNormal)
        if (auto* normals = static_cast<CPointNormalChannel*>(GetChannelByIndex(0, kChannelPointNormal, false)))
            normals->InitNormals(&context, GetSmoothAngle());

    // Break flags.
    unsigned int flagMask = 0;
    int const channelCount = m_channels ? m_channels->GetSize() : 0;
    for (int c = 0; c < channelCount; ++c) {
        CChannel* const channel = (*m_channels)[c];
        if (!channel || channel->IsFlagSet(kChannelUnusable))
            continue;
        unsigned int const type = channel->GetType();
        if ((channelMask & kChannelVC) && type == kChannelVC) {
            static_cast<CVCChannel*>(channel)->InitVCFrontierFlag(&context, 0, false);
            flagMask |= kPointVCSeam;
        } else if ((channelMask & kChannelUVW) && type == kChannelUVW) {
            static_cast<CUVWChannel*>(channel)->InitShareUVFlag(&context, 0.0f, false);
            flagMask |= kPointUVSeam;
        } else if ((channelMask & kChannelSpecNormal) && type == kChannelSpecNormal) {
            static_cast<CSpecNormalChannel*>(channel)->InitNormalBreakFlag(&context, kSpecNormalBreakAngle, false,
                                                                          kNormalSmoothArea);
            flagMask |= kPointNormalBreak;
        } else if ((channelMask & kChannelPointNormal) && type == kChannelPointNormal) {
            flagMask |= kPointSmoothingBreak;
        }
    }

    int const pointCount = m_pointList->GetCount();
    uint64_t extra = 0;
    if (flagMask != 0) {
        for (int p = 0; p < pointCount; ++p) {
            if (!(m_pointList->GetPt(p).m_flags & flagMask))
                continue;
            int around = 0;
            m_faceList->GetFacesConnectedToPoint(p, around);
            if (around > 1)
                extra += static_cast<uint64_t>(around - 1);
        }
    }
    if (extra == 0 || extra > 0x7FFFFFFF - static_cast<uint64_t>(pointCount)) {
        m_faceList->DeletePointToFaceGraph();
        return false;
    }

    // Preparation.
    if (!dryRun) {
        // Room for every copy up front; the list keeps it when cut back.
        m_pointList->SetSize(pointCount + static_cast<int>(extra), true, -1);
        m_pointList->SetSize(pointCount, true, -1);
    }
    if (priorFaces) {
        priorFaces->SetSize(0, kSetSizeDefault);
        priorFaces->AppendDataChunks(m_faceList, true);
        priorFaces->SetSizeAndFlags(m_faceList->GetSize(), kFaceDegenerate);
    }
    if (groups)
        groups->Reset(static_cast<unsigned int>(pointCount));

    CHashTable<CChannel*, CHashMethods<CChannel*> > examined;
    ValueMap values;
    std::vector<int> around;
    std::vector<unsigned int> decided;
    CBitArray fixed;
    // Split points get indexes from pointCount on, so the corners of the
    // points still to come stay where the lists first saw them.
    CCornersOfPoint cornersOf;
    int next = pointCount;
    bool result = false;
    for (int p = 0; p < pointCount; ++p) {
        unsigned int const flags = m_pointList->GetPt(p).m_flags;
        if (!(flags & flagMask))
            continue;
        int n = 0;
        int const* const faces = m_faceList->GetFacesConnectedToPoint(p, n);
        if (n < 2)
            continue;
        result = true;
        around.assign(faces, faces + n);
        decided.assign(static_cast<size_t>(n), kUndecided);
        decided[0] = static_cast<unsigned int>(p);
        fixed.RemoveAll();
        fixed.SetSize(static_cast<unsigned int>(n), false);
        fixed.SetBit(0);
        unsigned int group = 0;
        if (groups) {
            group = groups->AddGroup();
            groups->AddElementInGroup(group, p);
        }
        m_pointList->GetPt(p).m_flags |= pointBits;
        m_faceList->SetFacesFlags(static_cast<unsigned int>(around[0]), static_cast<unsigned int>(around[0]) + 1,
                                  faceBits, true);

        int distinct = 1;
        for (int c = 0; c < channelCount && distinct < n; ++c) {
            CChannel* const channel = (*m_channels)[c];
            if (!channel || !channel->GetFaceList() || channel->IsFlagSet(kChannelUnusable) ||
                !(channel->GetType() & channelMask))
                continue;
            unsigned int const breakFlag = breakFlagOf(channel->GetType());
            if (breakFlag && (!(breakFlag & flagMask) || !(flags & breakFlag)))
                continue;
            examined.Insert(channel);
            values.Free();
            for (int i = 0; i < n; ++i) {
                unsigned int const f = static_cast<unsigned int>(around[static_cast<size_t>(i)]);
                C4DPoint const value = cornerValue(*channel, *m_faceList, f, p, cornersOf);
                int known = -1;
                bool const found = values.Find(value, known);
                if (fixed.IsBitSet(static_cast<unsigned int>(i))) {
                    values.Insert(value, static_cast<int>(decided[static_cast<size_t>(i)]));
                    continue;
                }
                if (found && (decided[static_cast<size_t>(i)] == kUndecided ||
                              decided[static_cast<size_t>(i)] == static_cast<unsigned int>(known))) {
                    decided[static_cast<size_t>(i)] = static_cast<unsigned int>(known);
                    continue;
                }
                fixed.SetBit(static_cast<unsigned int>(i));
                m_faceList->SetFacesFlags(f, f + 1, faceBits, true);
                values.Insert(value, next);
                if (!dryRun) {
                    m_pointList->SetSize(next + 1, true, -1);
                    m_pointList->CopyPoint(next, p);
                    m_pointList->GetPt(next).m_flags |= pointBits;
                }
                if (groups)
                    groups->AddElementInGroup(group, next);
                decided[static_cast<size_t>(i)] = static_cast<unsigned int>(next);
                ++next;
                ++distinct;
            }
        }

        if (dryRun)
            continue;
        CFace view;
        for (int i = 0; i < n; ++i) {
            unsigned int const target = decided[static_cast<size_t>(i)];
            if (target == kUndecided)
                continue;
            unsigned int const f = static_cast<unsigned int>(around[static_cast<size_t>(i)]);
            if (priorFaces && (priorFaces->GetFaceFlags(f) & kFaceDegenerate)) {
                CSingleFace copy(*m_faceList);
                m_faceList->CopyTo(static_cast<int>(f), copy);
                priorFaces->CopyFrom(static_cast<int>(f), copy);
                priorFaces->SetFacesFlags(f, f + 1, kFaceDegenerate, false);
            }
            if (target != static_cast<unsigned int>(p) && m_faceList->GetFace(f, view))
                cornersOf.ForEach(f, view.m_indexes, view.m_count, p,
                                  [&view, target](int k) { view.m_indexes[k] = static_cast<int>(target); });
        }
    }
    m_faceList->DeletePointToFaceGraph();

    if (!dryRun) {
        m_faceList->MarkChanged();
        for (unsigned int pos = examined.GetFirstPos(); pos != kHashNoPosition;) {
            CChannel* channel = nullptr;
            examined.GetNext(pos, channel);
            if (!channel->IsFlagSet(kChannelUnusable))
                rewriteChannel(*channel, *m_faceList, next);
        }
        m_pointList->SetSize(next, false, -1);
        m_pointList->FreeExtra();
        Invalidate(kUpdatePoints | kUpdateFaces, true);
    }
    if (groups)
        groups->FreeExtra();
    if (priorFaces)
        priorFaces->FreeExtra();
    return result;
}

}  // namespace kelvane
