// The channel kinds that come from source files: texture coordinates
// (CUVWChannel), vertex colours (CVCChannel) and weights (CWeightChannel).
// Over the channel base they add the value comparison of the channel weld,
// the seam tests that keep the coplanar merge from joining faces across an
// attribute discontinuity, and the seam flags on points that the reduction
// engine keeps in place; the weight channel also converts its values to one
// weight per geometry point and normalises them.
#pragma once

#include "3DModule/3DEdge.h"
#include "3DModule/Channel.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/PointList.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CGeomInfo;

// One group of equal UVW values around a point.
struct UVWGroupInfo {
    CPt* value;
    int32_t valueIndex;
    int32_t faceIndex;
};

class KELVANE_API CUVWChannel : public CChannel {
    KELVANE_DECLARE_RUNTIME_CREATE(CUVWChannel)
public:
    explicit CUVWChannel(unsigned int id = kNewChannelID);

    CUVWPointList* GetUVWPointList() const { return static_cast<CUVWPointList*>(m_pointList); }
    CUVWFaceList* GetUVWFaceList() const { return static_cast<CUVWFaceList*>(m_faceList); }

    CChannel* Duplicate(bool inherit) const override;
    // Tolerance 0: u, v and w exactly equal; otherwise the squared distance
    // is at most tolerance squared.
    bool Compare(CPt const* a, CPt const* b, double tolerance) const override;
    // Another UVW channel with exactly the same values and faces.
    bool Compare(CChannel const* other) const override;
    using CChannel::Compare;

    // Whether the edge between faces f1 and f2 is a UV seam.
    bool IsUVFrontier(CGeomInfo const* context, float tolerance, C3DEdge const& edge, int f1, int f2) const;
    // Flags UV seam points (0x1000, and 0x10000 where more than two UV groups
    // meet) and the UVW values used there (0x1000).
    void InitShareUVFlag(CGeomInfo const* context, float tolerance, bool clearGeometry);
};

class KELVANE_API CVCChannel : public CChannel {
    KELVANE_DECLARE_RUNTIME_CREATE(CVCChannel)
public:
    explicit CVCChannel(unsigned int id = kNewChannelID);

    CVCPointList* GetVCPointList() const { return static_cast<CVCPointList*>(m_pointList); }
    CVCFaceList* GetVCFaceList() const { return static_cast<CVCFaceList*>(m_faceList); }

    CChannel* Duplicate(bool inherit) const override;
    // t = tolerance x 255 truncated; t = 0: all four bytes equal; otherwise
    // red, green and blue each within t.
    bool Compare(CPt const* a, CPt const* b, double tolerance) const override;
    using CChannel::Compare;

    bool IsVCFrontier(CGeomInfo const* context, int tolerance, C3DEdge const& edge, int f1, int f2) const;
    // Flags colour seam points and the colour values used there (0x2000).
    void InitVCFrontierFlag(CGeomInfo const* context, int tolerance, bool clearGeometry);

private:
    // Different records whose red, green or blue differ by more than the tolerance.
    static bool ColorsDiffer(CPt const* a, CPt const* b, int tolerance);
};

class KELVANE_API CWeightChannel : public CChannel {
    KELVANE_DECLARE_RUNTIME_CREATE(CWeightChannel)
public:
    // Per point: one weight per geometry point, no face list.
    explicit CWeightChannel(unsigned int id = kNewChannelID, bool perPoint = true);

    CWeightPointList* GetWeightPointList() const { return static_cast<CWeightPointList*>(m_pointList); }
    CWeightFaceList* GetWeightFaceList() const { return static_cast<CWeightFaceList*>(m_faceList); }

    CChannel* Duplicate(bool inherit) const override;
    // |a - b| at most the tolerance.
    bool Compare(CPt const* a, CPt const* b, double tolerance) const override;
    using CChannel::Compare;

    // Both 0 without values.
    void GetLimits(float& minimum, float& maximum) const;
    // Maps the weights onto [0, 1] (reversed with invert).
    void Normalize(bool invert);
    // One weight per geometry point, owned by the caller: this channel's own
    // list (one more reference) when it has no face list, otherwise the
    // average of the weights the faces use at each point.
    CWeightPointList* GetWeightPointOnlyList(CGeomInfo* context);

protected:
    CFaceList* CreateFaceListForLoad() const override;
};

}  // namespace kelvane
