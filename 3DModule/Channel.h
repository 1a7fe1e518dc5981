// Channels: one kind of per-corner (or per-point, or per-face) attribute of
// a mesh carried beside its geometry - texture coordinates, vertex colours,
// weights, normals. CChannel is their common base: a point list of values,
// for per-corner kinds a face list parallel to the geometry's (face i of the
// channel describes geometry face i, corner j gives the value used there),
// an ID unique among the live channels, a type, a flag word, a property bag
// and, on request, a connection graph from geometry points to the values
// used around them. The kinds are in UVWChannel.h and NormalChannel.h; the
// set of an object's channels in DependentChannels.h.
//
// Archive form (little-endian, embedded in the geometry archive):
//   u32 type, u32 flags, u32 channel ID
//   u32 1 + the face list's form (FaceList.h), or u32 0 without face list
//   u32 1 + the point list's form (PointList.h), or u32 0 without point list
//   the property bag (CustomData.h)
#pragma once

#include <cstdint>

#include "3DModule/3DEdge.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/PointList.h"
#include "3DModule/SimpleCollection.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CFaceList;
class CGeomInfo;
class CPt;

// Channel kinds; type masks combine them (kChannelAllTypes selects all).
enum _Channel3DType : unsigned int {
    kChannelUVW = 1,
    kChannelVC = 4,
    kChannelWeight = 8,
    kChannelPointNormal = 16,
    kChannelFaceNormal = 32,
    kChannelSpecNormal = 64,
    kChannelAllTypes = 0xFFFF,
};

// Channel flags.
enum _CHANNEL_PROPERTIES : unsigned int {
    kChannelUnusable = 0x1,      // no longer fits the geometry
    kChannelRecomputable = 0x2,  // derived from the geometry
    kChannelStale = 0x4,         // must be recomputed
    kChannelGenerated = 0x8,     // rebuilt rather than kept in step with face edits
    kChannelSkipNullNormals = 0x10,  // corners whose value has point flag 0x4 stay out of the graph
};

// Copy flags of CChannel::Copy and CDependentChannels::CopyChannels.
enum _CHANNEL_COPY : unsigned int {
    kChannelCopyKeepID = 0x1,
    kChannelCopySkipUnusable = 0x2,
    kChannelCopyAppend = 0x4,
    kChannelCopyNoValues = 0x8,
    kChannelCopySkipGenerated = 0x10,
    kChannelCopyShare = 0x20,
};

// The ID that asks for a new one (and, as a global channel ID, means none).
constexpr unsigned int kNewChannelID = 0xFFFFFFFF;
// The first ID handed out, and the one the counter restarts from.
constexpr unsigned int kFirstChannelID = 10000;

// One element of the connection graph: a channel value used at a corner of
// a face. The first element of a point's entry is the header
// {-1, corners of the point}.
struct _ChannelConnectionInfo {
    int32_t value;
    int32_t face;
};

using CChannelGraph = CSimpleCollection<_ChannelConnectionInfo, unsigned short>;
using CIndexMap = CXArray<unsigned int, unsigned int>;

class KELVANE_API CChannel : public CXObject, public CInstanciatedObject {
    // Not creatable: the archives name the kinds, and the channel set
    // accepts only classes that derive from this one.
    KELVANE_DECLARE_RUNTIME_CLASS(CChannel)
public:
    using CXObject::IsKindOf;

    // kNewChannelID takes a new ID; any other value is taken as given.
    explicit CChannel(unsigned int id = kNewChannelID);
    ~CChannel() override;
    CChannel(CChannel const&) = delete;
    CChannel& operator=(CChannel const&) = delete;

    // A new channel of the kind of that type (a weight channel without face
    // list), null for any other value.
    static CChannel* Create(_Channel3DType type, unsigned int id);
    // Hands out a new ID without creating a channel.
    static unsigned int CreateID();

    // ---- the kinds' operations ---------------------------------------------------------
    void Serialize(CXArchive& archive) override;
    virtual bool SwapCoordinates(unsigned int code);
    virtual bool MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                                 int count);
    // Whether the channel face list's Clean also drops repeated indexes.
    virtual bool CleanRemoveDuplicateIndex();
    // Follows the geometry's removed faces (face map: old face -> new face
    // or 0xFFFFFFFF) and drops unused values. True when something changed or
    // the channel became unusable.
    virtual bool Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap);
    // Merges equal values used at the same geometry point.
    virtual bool Weld(CGeomInfo const* context, double tolerance);
    // The geometry point count from which the weld of an unwelded channel
    // first groups its corners by point, so that each group's open values
    // stay in the caches (tests lower it to compare the two ways).
    static int& WeldGroupingFrom();
    virtual bool Compare(CChannel const* other) const;
    // Whether two value records count as equal (the weld test); the base
    // finds no two values equal.
    virtual bool Compare(CPt const* a, CPt const* b, double tolerance) const;
    virtual bool CanBeRecomputed() const;
    // A new channel of the same kind with a new ID; with inherit it takes
    // this channel's flags and list layouts.
    virtual CChannel* Duplicate(bool inherit) const = 0;

    // ---- accessors -----------------------------------------------------------------------
    unsigned int GetChannelID() const { return m_channelID; }
    void SetChannelID(unsigned int id) { m_channelID = id; }
    _Channel3DType GetType() const { return m_type; }
    unsigned int GetFlags() const { return m_flags; }
    CPointList* GetPointList() const { return m_pointList; }
    CFaceList* GetFaceList() const { return m_faceList; }
    CCustomData& GetCustomData() { return m_properties; }
    CCustomData const& GetCustomData() const { return m_properties; }
    // When the list differs from the held one: releases the held one when
    // asked, then stores the new one without taking a reference. The type is
    // not used.
    void SetPointList(_Channel3DType type, CPointList* list, bool release);
    void SetFaceList(_Channel3DType type, CFaceList* list, bool release);

    void SetFlag(unsigned int bits, bool on);
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }
    bool IsOneFlagSet(unsigned int bits) const { return (m_flags & bits) != 0; }

    // "UV", "VC", "Weight", "Points", "Faces" or "Normals"; empty for another type.
    CXTString<char> GetTypeString() const;
    void FreeExtra();
    // Takes the other's flags and, where both have them, its list layouts.
    void Inherit(CChannel const& other);
    // A copy of the same kind with a new ID (kChannelCopyKeepID: this ID),
    // the property bag copied, the values copied unless kChannelCopyNoValues
    // is asked or this channel is unusable.
    CChannel* Copy(unsigned int copyFlags) const;

    // ---- connection graph --------------------------------------------------------------
    // Takes a use of the graph, (re)building it when absent or when either
    // face list changed since it was built; returns the new use count.
    unsigned int InitGraph(CGeomInfo const* context);
    // Releases a use; the graph goes with the last one. Returns the uses left.
    unsigned int DeleteGraph();
    void CreateGraph(CGeomInfo const* context);
    CChannelGraph const* GetGraph() const { return m_graph; }
    unsigned int GetGraphUses() const { return m_graphUses; }
    // The elements of a point's entry after its header, count = elements - 1;
    // null for an empty entry, and null with count untouched without graph.
    _ChannelConnectionInfo const* GetChannelPointsConnectedToPoint(int point, int& count) const;
    // The same, with the header's corner count (0 for an empty entry).
    _ChannelConnectionInfo const* GetChannelPointsConnectedToPoint(int point, int& count, int& corners) const;
    // The value record a face uses at a geometry point, or null.
    CPt* GetChannelPointIndex(int face, int point) const;

    // Number of live channels (for diagnostics).
    static unsigned int GetLiveChannelCount();

protected:
    // The face list a channel of this kind reads when an archive holds one
    // and the channel has none (per-face weights); null refuses it.
    virtual CFaceList* CreateFaceListForLoad() const { return nullptr; }
    // Returns the new channel of the kind, inheriting from this one when asked;
    // a copy that cannot take the settings for want of memory goes.
    CChannel* Inherited(CChannel* copy, bool inherit) const {
        if (inherit) {
            try {
                copy->Inherit(*this);
            } catch (...) {
                DeleteMe(copy);
                throw;
            }
        }
        return copy;
    }
    // The type word the kind must read back.
    void SetType(_Channel3DType type) { m_type = type; }
    // Raises the ID counter past an ID read from an archive; IDs from
    // kIDCounterCeiling on leave it unchanged.
    static void RaiseChannelID(unsigned int id);

    // The value index a channel face uses at a position (the first index
    // when the position lies beyond the face), or -1 for an empty face.
    static int ValueIndexAt(CFaceList const& faces, unsigned int face, int position);
    // The number of corners of a channel face (0 without face list).
    int CornerCount(unsigned int face) const;
    // The record of that value, null when the index lies beyond the list.
    CPt* ValueAt(unsigned int face, int position) const;
    // The record of a value index, null outside the list.
    CPt* ValueRecord(int value) const {
        return (value >= 0 && value < m_pointList->GetCount()) ? &m_pointList->GetPt(value) : nullptr;
    }

    // The part of the seam tests common to the UV and colour kinds. Returns
    // 1 (seam) or 0 (no seam) when decided; -1 with the four positions of
    // the edge's ends in the two geometry faces otherwise.
    int SeamFaceActivity(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                         int& pa2, int& pb2) const;
    // The positions of the edge's ends in geometry faces f1 and f2; false
    // when a face is missing or lacks an end.
    static bool EdgePositions(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                              int& pa2, int& pb2);
    // Whether the values differ across the edge: at either end between the
    // two faces, or inside either face along the edge or one of the two
    // edges next to it (the value at a position beyond a channel face is
    // its first corner's).
    template <class DIFFER>
    bool ValuesChangeAcrossEdge(unsigned int f1, unsigned int f2, int pa1, int pb1, int pa2, int pb2,
                                DIFFER differ) const {
        if (differ(ValueAt(f1, pa1), ValueAt(f2, pa2)) || differ(ValueAt(f1, pb1), ValueAt(f2, pb2)))
            return true;
        auto changesInside = [&](unsigned int face, int pa, int pb) {
            int const c = CornerCount(face);
            for (int k = c - 1; c > 0 && k <= c + 1; ++k)
                if (differ(ValueAt(face, (pa + k) % c), ValueAt(face, (pb + k) % c)))
                    return true;
            return false;
        };
        return changesInside(f1, pa1, pb1) || changesInside(f2, pa2, pb2);
    }

    // Marks the bits on every geometry point where some corner has no value
    // in the graph or the values used differ from the first one, and on the
    // values used there. Takes and releases a use of the connection graph.
    template <class DIFFER>
    void MarkPointsWhereValuesDiffer(CGeomInfo const* context, CPointList& geometry, unsigned int bits,
                                     DIFFER differ) {
        InitGraph(context);
        for (int p = 0; p < geometry.GetCount(); ++p) {
            int count = 0;
            int corners = 0;
            _ChannelConnectionInfo const* elements = GetChannelPointsConnectedToPoint(p, count, corners);
            bool differs = count != corners;
            for (int e = 1; e < count && !differs; ++e)
                differs = elements[e].value != elements[0].value &&
                          differ(ValueRecord(elements[0].value), ValueRecord(elements[e].value));
            if (!differs)
                continue;
            geometry.GetPt(p).m_flags |= bits;
            for (int e = 0; e < count; ++e)
                if (CPt* value = ValueRecord(elements[e].value))
                    value->m_flags |= bits;
        }
        DeleteGraph();
    }

    unsigned int m_channelID = kNewChannelID;
    _Channel3DType m_type = static_cast<_Channel3DType>(0);
    unsigned int m_flags = 0;
    CPointList* m_pointList = nullptr;
    CFaceList* m_faceList = nullptr;
    CCustomData m_properties;
    CChannelGraph* m_graph = nullptr;
    unsigned int m_graphUses = 0;
    unsigned int m_geometryStamp = 0;
    unsigned int m_channelStamp = 0;
};

}  // namespace kelvane
