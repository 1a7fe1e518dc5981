// The channel set of a geometry object: CDependentChannels, an ordered,
// reference-counted array of the object's channels with lookups by
// position, ID and type, copying between objects, removal, the forwarding
// of geometric changes to the channels concerned and the seam flags the
// reduction engine keeps. CChannelInfo names a channel by ID and type.
//
// Archive form: the count (archive count form) of the channels that cannot
// be recomputed, then for each in set order its class record followed by
// the channel's own form (Channel.h). Point-normal and face-normal channels
// are rebuilt from the geometry and never written.
#pragma once

#include <cstdint>

#include "3DModule/Channel.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CGeomInfo;
class CFaceList;
class CPointList;
class CUVWFaceList;
class CUVWPointList;
class CVCFaceList;
class CVCPointList;
class CNormalFaceList;
class C3DVectorList;
class CPointNormalChannel;
class CFaceNormalChannel;
class CSpecNormalChannel;

// How callers name a channel.
class KELVANE_API CChannelInfo {
public:
    KELVANE_DECLARE_XALLOC

    CChannelInfo() = default;
    CChannelInfo(unsigned int id, _Channel3DType type) : m_channelID(id), m_type(type) {}
    // From a channel: its ID and type; from null: kNewChannelID and type 0.
    explicit CChannelInfo(CChannel const* channel)
        : m_channelID(channel ? channel->GetChannelID() : kNewChannelID),
          m_type(channel ? channel->GetType() : static_cast<_Channel3DType>(0)) {}

    bool operator==(CChannelInfo const& other) const {
        return m_channelID == other.m_channelID && m_type == other.m_type;
    }
    bool operator!=(CChannelInfo const& other) const { return !(*this == other); }

    unsigned int m_channelID = kNewChannelID;
    _Channel3DType m_type = static_cast<_Channel3DType>(0);
};

template <>
class CHashMethods<CChannelInfo> {
public:
    static uint32_t HashValue(CChannelInfo const& key) {
        return HashW32u(key.m_channelID) + static_cast<uint32_t>(key.m_type);
    }
    static bool IsEqual(CChannelInfo const& a, CChannelInfo const& b) { return a == b; }
};

class KELVANE_API CDependentChannels : public CXArray<CChannel*, CChannel*>, public CInstanciatedObject {
public:
    CDependentChannels() = default;
    // Releases every channel.
    ~CDependentChannels() override;
    CDependentChannels(CDependentChannels const&) = delete;

    // A new empty set, one reference held by the caller.
    static CDependentChannels* Create() { return new CDependentChannels; }

    // Releases every channel and empties the set.
    void RemoveAll();
    // RemoveAll, then a copy of every channel of the other set with its ID.
    CDependentChannels& operator=(CDependentChannels const& other);
    // Takes over the caller's reference; the new position, or -1 for null.
    int AddChannel(CChannel* channel);

    void Serialize(CXArchive& archive) override;

    // ---- lookups (null, 0 or -1 on a null set) --------------------------------------------
    // Mask 0: the channel at position n. Otherwise the n-th channel whose
    // type is in the mask, passing over unusable ones when asked.
    CChannel* GetChannelByIndex(int n, unsigned int mask, bool skipUnusable) const;
    // The same, skipping unusable channels, with the channel's lists.
    CChannel* GetChannelByIndex(int n, CFaceList*& faces, CPointList*& points, unsigned int mask) const;
    CChannel* GetUVWChannelByIndex(int n, CUVWFaceList*& faces, CUVWPointList*& points) const;
    CChannel* GetVCChannelByIndex(int n, CVCFaceList*& faces, CVCPointList*& points) const;
    // The first channel with the ID and, unless type is 0, exactly the type.
    CChannel* GetChannelByID(unsigned int id, unsigned int type) const;
    CChannel* GetChannelByID(unsigned int id, CFaceList*& faces, CPointList*& points, unsigned int type) const;
    CChannel* GetUVWChannelByID(unsigned int id, CUVWFaceList*& faces, CUVWPointList*& points) const;
    CChannel* GetVCChannelByID(unsigned int id, CVCFaceList*& faces, CVCPointList*& points) const;
    // The first usable specified-normal channel, or null.
    CSpecNormalChannel* GetSpecNormalChannel() const;
    CSpecNormalChannel* GetSpecNormalChannel(CNormalFaceList*& faces, C3DVectorList*& vectors) const;
    // The first usable one; a new one is appended when there is none.
    CPointNormalChannel* GetPointNormalChannel();
    CFaceNormalChannel* GetFaceNormalChannel();
    // The type at a position, 0 outside the set.
    unsigned int GetChannelType(int position) const;
    // How many channels of exactly the type precede the one found by
    // GetChannelByID (passing over unusable ones when asked); -1 when none.
    int GetChannelIndex(unsigned int id, unsigned int type, bool skipUnusable) const;
    int GetChannelsNumber(unsigned int mask, bool skipUnusable) const;
    // The positions of the channels of the mask; their number.
    int GetChannels(unsigned int mask, CIndexMap& positions, bool skipUnusable) const;

    // ---- copying and removal -----------------------------------------------------------
    // Copy flags: see _CHANNEL_COPY. Returns the number of channels added;
    // their source positions go to the array when given.
    int CopyChannels(CDependentChannels const& source, unsigned int mask, unsigned int copyFlags,
                     CIndexMap* positions);
    bool RemoveChannel(CChannel* channel);
    bool RemoveChannelByID(unsigned int id, unsigned int mask);
    bool RemoveChannelByIndex(int n, unsigned int mask);
    bool RemoveChannelsByType(unsigned int mask);
    // Removes the channels of the mask for which IsFlagSet(bits) == state.
    bool RemoveChannelsByFlag(unsigned int bits, unsigned int mask, bool state);
    // Cleans every channel, last to first, dropping those that became
    // unusable; the number of channels whose Clean reported a change.
    int CleanChannels(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap);

    // ---- forwarding (each: whether any channel changed) --------------------------------------
    bool SwapCoordinates(unsigned int code, unsigned int mask);
    bool MatrixTransform(C4x4TMatrix<float> const& matrix, unsigned int mask, _POINT_PROPERTIES bits, bool with);
    bool Weld(CGeomInfo const* context, double tolerance, unsigned int mask);
    // Marks stale every recomputable channel of the mask.
    bool InvalidateChannels(unsigned int mask);
    void SetFlag(unsigned int mask, unsigned int bits, bool on);
    // Seam flags on the geometry points: kinds 0x1 UV, 0x4 colour, 0x40
    // normals. Whether at least one channel was processed.
    bool InitBreakFlags(CGeomInfo const* context, unsigned int kinds, float uvTolerance, int colorTolerance,
                        float normalAngle);

private:
    // Releases the channel at a position and removes it.
    void ReleaseAt(int position);
    // The first usable channel of the type, or a new one appended.
    CChannel* GetOrAddChannel(_Channel3DType type);
};

}  // namespace kelvane
