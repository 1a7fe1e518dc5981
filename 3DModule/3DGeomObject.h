// Geometry objects: C3DGeomObject, the mesh a scene node holds (a 3D point
// list, a 3D face list and the set of per-corner channels, one reference
// held on each) with its smoothing settings, face mode, global UVW and
// vertex-colour channel IDs and two cached bounding boxes; and C3DObject,
// the scene model's polygon-mesh object built on it.
//
// Geometry archive (Serialize), little-endian u32 words:
//   base object part (C3DBaseObject::Serialize)
//   u32 has face list (1/0); when 1: class record "C3DFaceList", the list
//   u32 has point list (1/0); when 1: class record "C3DPointList", the list
//   channel set (CDependentChannels::Serialize), always present
//   smoothing angle (float bits), face mode, smoothing mode,
//   global UVW channel ID, global VC channel ID, VC value (float bits)
// Loading checks that every face index is below the point count, that every
// channel face list has one face per geometry face and indexes below its
// value count, and that the classes read are 3D face and point lists; a
// refused archive leaves the object empty (no lists, an empty channel set).
#pragma once

#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/Channel.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DConcatenateFilter;
template <class ELEMENT, class GROUP>
class CGroupMap;
class CChannel;
class CDependentChannels;
class CFaceNormalChannel;
class CPointNormalChannel;
struct CSeedRanks;
class C3DSceneNode;
class C3DObject;

// Sources of GetBoundingBox.
enum _BBOX_SOURCE : unsigned int {
    kBoxFromFaces = 0x1,     // points the faces use
    kBoxFromPoints = 0x2,    // every point
    kBoxWithNodeTM = 0x100,  // through the node's transform at time 0, never cached
};

// {channel ID, material ID} as one 64-bit key: the per-material UVW channels
// that GlobalizeChannels merges.
struct CMapChannelID {
    unsigned int channelID = 0;
    unsigned int materialID = 0;
    bool operator==(CMapChannelID const& other) const {
        return channelID == other.channelID && materialID == other.materialID;
    }
};

// MakeGlobalChannel walks this table in slot order, so the hash decides which
// entry of a material is met first: keep it as it is.
template <>
class CHashMethods<CMapChannelID> {
public:
    static uint32_t HashValue(CMapChannelID const& key) { return HashW32u(key.channelID) + key.materialID; }
    static bool IsEqual(CMapChannelID const& a, CMapChannelID const& b) { return a == b; }
};

using CMapChannelTable = CHashTable<CMapChannelID, CHashMethods<CMapChannelID> >;

// {channel ID, channel point index}: the key under which MakeGlobalChannel
// finds the merged channel's point for a source channel's point.
struct ChannelPt {
    unsigned int channelID = 0;
    unsigned int point = 0;
    bool operator==(ChannelPt const& other) const { return channelID == other.channelID && point == other.point; }
};

template <>
class CHashMethods<ChannelPt> {
public:
    static uint32_t HashValue(ChannelPt const& key) {
        return HashW32s(static_cast<int32_t>(key.point)) + key.channelID;
    }
    static bool IsEqual(ChannelPt const& a, ChannelPt const& b) { return a == b; }
};

// Face selections of SubObject(n, mode).
enum _SUBOBJECT_MODE : unsigned int {
    kSubObjectCorners = 1,      // usable faces with exactly n corners
    kSubObjectMoreCorners = 3,  // usable faces with more than n corners
};

// Checksum flag: the usable channels' lists count too.
constexpr unsigned int kChecksumWithChannels = 0x10;

class KELVANE_API C3DGeomObject : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DGeomObject)
public:
    // Stored and archived, not interpreted here.
    enum _faceModeEnum : unsigned int {
        kFaceModeDefault = 0,
        kFaceModeSameBothSides = 2,  // back faces found to look like the front ones
    };

    // The held angle that means: the scene's.
    static constexpr float kSceneSmoothAngle = -1.0f;

    // No lists, a new empty channel set.
    C3DGeomObject();
    // Adopts the given lists and set without taking further references; a
    // null set is replaced by a new empty one.
    C3DGeomObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels);
    // Releases the point list, the face list and the channel set.
    ~C3DGeomObject() override;

    void Serialize(CXArchive& archive) override;

    // ---- lists ----------------------------------------------------------------------
    C3DFaceList* GetFaceList() const { return m_faceList; }
    C3DPointList* GetPointList() const { return m_pointList; }
    CDependentChannels* GetChannels() const { return m_channels; }
    // 0 without the list.
    int GetFaceNbr() const;
    int GetPointNbr() const;
    // Nothing when the pointer is the one held; otherwise the old one is
    // released (when asked), the new one stored without a further reference
    // and the object invalidated (faces, points, channels).
    virtual void SetFaceList(C3DFaceList* faces, bool releaseOld);
    virtual void SetPointList(C3DPointList* points, bool releaseOld);
    virtual void SetChannels(CDependentChannels* channels, bool releaseOld);

    // ---- settings -------------------------------------------------------------------
    unsigned int GetGlobalUVWChannel() const { return m_globalUVWChannel; }
    void SetGlobalUVWChannel(unsigned int id);
    unsigned int GetGlobalVCChannel(float& value) const {
        value = m_vcValue;
        return m_globalVCChannel;
    }
    void SetGlobalVCChannel(unsigned int id, float value);
    _faceModeEnum GetFaceMode() const { return m_faceMode; }
    void SetFaceMode(_faceModeEnum mode);
    // -1 is kept; other angles are clamped to [0, pi]. A change invalidates
    // the point-normal and specified-normal channels.
    void SetSmoothAngle(float radians);
    // The held angle, or the scene's when it is -1 (fromScene tells which).
    float GetSmoothAngle(bool* fromScene = nullptr) const;
    void SetSmoothMode(_NormalSmoothMode mode);
    _NormalSmoothMode GetSmoothMode(bool* fromScene = nullptr) const;

    // ---- materials ------------------------------------------------------------------
    // Material ID -> face count; 0 without a face list.
    unsigned int GetMaterialsHashMap(CMaterialCountMap& output, bool withBack, bool clear);
    CFBMaterialHashMap* GetFBMaterialsHashMap();
    bool HasBackFaceMaterials() const { return m_faceList && m_faceList->HasBackFaceMaterials(); }
    // Whether a material's back faces use another UVW channel than its front
    // faces for that map type; false without a face list.
    bool HasDifferentFrontAndBackUVChannel(CGeomInfo const* context, MapType type) const;
    bool ReplaceMaterial(unsigned int oldID, unsigned int newID);
    // For each material the faces use that the map holds; false for an empty
    // map or when nothing changed.
    bool ReplaceMaterials(CMaterialCountMap const& map);

    // ---- channels -------------------------------------------------------------------
    // Remaps the global UVW and VC channel IDs, then the scene materials'.
    void ChangeChannelID(C3DScene* scene, CChannelInfoMap const& map);
    void ChangeMaterialsChannelID(C3DScene* scene, CChannelInfoMap const& map);
    CChannel* GetChannelByID(unsigned int id, unsigned int type) const;
    CChannel* GetChannelByIndex(int index, unsigned int type, bool usableOnly) const;
    // Appended without a further reference; the new index, -1 for null.
    int AddChannel(CChannel* channel);
    // The face normals, made when missing and brought up to date; null for
    // curves and groups.
    CFaceNormalChannel* GetFaceNormalChannel();
    // The smoothed normals, made when missing and brought up to date with
    // the smoothing angle; null for curves and groups.
    CPointNormalChannel* GetPointNormalChannel();

    // ---- orientation ----------------------------------------------------------------
    // Reverses the faces whose "has all the bits" equals state, in the
    // geometry and in every channel kept in step; false without faces or for
    // an empty object.
    bool FlipNormals(_FACE_PROPERTIES bits, bool state);
    // Turns every connected piece one consistent way, outwards, and the
    // channels' faces with it; false when nothing was reversed.
    bool UnifyNormals();

    // ---- generated UVW (GenerateUVW.cpp) --------------------------------------------
    // For every front (and back) material of the faces whose diffuse map
    // asks for a projection: its UVW channel is (re)built and gets the
    // property. True when any such channel exists afterwards.
    bool GenerateUVW(C3DScene* scene, unsigned int property);
    // Projects the points through the map into the map's UVW channel for the
    // side (made, with a new ID stored in the map, when missing); values no
    // face uses any more are dropped. The channel's ID, or kNewChannelID
    // when the map, the object kind or the projection gives nothing.
    unsigned int CreateUVWChannel(CMaterialMap* map, unsigned int materialID, bool front);

    // ---- boxes ----------------------------------------------------------------------
    // See the source for the cache rules. True when the box has extent.
    bool GetBoundingBox(C3DTBBox<float>& box, unsigned int source, unsigned int pointMask, bool invert,
                        C3DSceneNode const* node);
    bool GetBoundingBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int source,
                        unsigned int pointMask, bool invert, C3DSceneNode const* node);
    // Centre of the point list's box; false without a point list.
    bool GetCG(C3DTPoint<float>& centre) const;

    // ---- scene-level tools (Concatenate.cpp, BorderDisconnect.cpp) ---------------------
    // Replaces this object's points and faces by those of the nodes'
    // geometric objects, each brought into the common frame by its node's
    // transform, with their chunks and channels; the filter (or null) picks
    // the faces. True when anything was concatenated.
    bool Concatenate(C3DScene* scene, CXArray<C3DSceneNode*, C3DSceneNode*> const& nodes,
                     C3DConcatenateFilter* filter);
    // The same where the caller already knows which faces take part:
    // pickedFaces[i], when given and not null, lists those of nodes[i] in
    // face order, and the filter is not asked about them.
    bool Concatenate(C3DScene* scene, CXArray<C3DSceneNode*, C3DSceneNode*> const& nodes,
                     C3DConcatenateFilter* filter, std::vector<std::vector<unsigned int> const*> const& pickedFaces);
    // The same on bare objects, each in its own coordinates; the objects end
    // without a scene.
    bool Concatenate(C3DScene* scene, CXArray<C3DGeomObject*, C3DGeomObject*> const& objects,
                     C3DConcatenateFilter* filter);
    // Splits the points around which the channels of the mask carry several
    // values, one copy per value, and rewrites those channels one value per
    // point. See BorderDisconnect.h.
    bool DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits,
                               CGroupMap<int, unsigned short>* groups, bool dryRun, C3DFaceList* priorFaces);

    // ---- update ---------------------------------------------------------------------
    bool Update(C3DScene* scene, unsigned int flags) override;
    void Invalidate(unsigned int flags, bool mark) override;
    bool InvalidateChannels(unsigned int typeMask) override;

    // ---- copies ---------------------------------------------------------------------
    // The source must be a geometry object.
    void InheritFlags(C3DBaseObject const& source, int copyFlags) override;
    void Inherit(C3DGeomObject const& source, unsigned int channelMask, unsigned int channelCopyFlags);
    bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const override;

    // Points plus faces; with kChecksumWithChannels the usable channels'
    // lists too.
    unsigned int GetChecksum(unsigned int flags) const override;

    // ---- mesh operations (3DGeomObjectOps.cpp) ------------------------------------------
    // Reorders the faces (and every usable channel's faces) by material as
    // the mode asks; false when the order stays, without faces or for an
    // empty object.
    bool SortFaces(_FACE_SORT_MODE mode);
    // Whether every usable face the filter selects (all the bits == state)
    // has at most 3 corners; false for other kinds than polygon meshes and
    // patches, without faces or for an empty object.
    bool IsTriangular(_FACE_PROPERTIES filter, bool state) const;
    // Splits the faces selected by the filter into triangles, keeping the
    // channels of the mask in step; false when nothing was split.
    bool Triangulate(unsigned int channelMask, _FACE_PROPERTIES filter, bool state);
    // Merges coplanar neighbouring faces of one material (normals within the
    // angle, in radians); the channels of the mask follow, the others go.
    // False when nothing merged or when cancelled.
    bool MergeCoplanarFaces(double angle, unsigned int channelMask);

    // ---- point and channel operations (3DGeomObjectWeld.cpp) ----------------------------
    // Degenerate faces and unused points go; the spare capacity is trimmed.
    virtual void Clean();
    void FreeExtra();
    // Removes unusable channels, channels outside (keep) or inside the type
    // mask (0xFFFFFFFF: every type kept) and channels no longer parallel to
    // the faces; invalidates the channels.
    void CleanChannels(unsigned int typeMask, bool keepMask);
    // Merges points within the weld distance (absolute, or a ratio of the
    // smallest box extent), re-indexing faces and welding the channels of
    // the mask; pairs of (point-flag mask, filter mode) restrict the seeds
    // and the candidates. A distance of 0 merges points closer than a cell
    // sized on the bulk of the points (see InitWeldMap), ignoring the pairs;
    // points far beyond those cells merge only with points at the very same
    // place. False when nothing changed or when cancelled through the
    // progress callback (the object is then unchanged).
    bool Weld3DPoints(double distance, bool absolute, unsigned int channelMask, unsigned int pairCount, ...);
    // Transforms points and channels; a mirroring matrix also reverses every
    // face. False for the identity.
    bool MatrixTransform(C4x4TMatrix<float> const& matrix) override;
    // A new polygon mesh of the usable given faces (points renumbered in
    // order of first use, channels kept in step); null when nothing is taken.
    C3DObject* SubObject(int const* faces, unsigned int count);
    C3DObject* SubObject(int corners, _SUBOBJECT_MODE mode);
    // One new object per connected part; 0 (and an empty array) for an
    // object in one piece.
    unsigned int ExplodeIntoIsolatedParts(CXArray<C3DGeomObject*, C3DGeomObject*>& parts);
    // Merges the per-material UVW channels into one global UVW channel; its
    // ID, or 0xFFFFFFFF.
    unsigned int GlobalizeChannels(C3DScene* scene, bool unused);
    // A new channel of the type merging, face by face, the channels the
    // table names for each face's material; null when nothing is merged.
    CChannel* MakeGlobalChannel(CMapChannelTable*& table, _Channel3DType type);

protected:
    // Drops the three held references (before loading).
    void ReleaseLists();
    // Items 2 to 14 of the archive into the emptied object, then the checks.
    void LoadLists(CXArchive& archive);
    // Whether the lists just read index only values they hold, with one
    // channel face per geometry face.
    bool IsLoadedGeometryConsistent() const;

    C3DTBBox<float> m_pointBox;
    C3DTBBox<float> m_faceBox;
    float m_smoothAngle = kSceneSmoothAngle;
    _NormalSmoothMode m_smoothMode = kNormalSmoothScene;
    _faceModeEnum m_faceMode = kFaceModeDefault;
    C3DFaceList* m_faceList = nullptr;
    C3DPointList* m_pointList = nullptr;
    CDependentChannels* m_channels = nullptr;
    unsigned int m_globalUVWChannel = 0xFFFFFFFF;
    unsigned int m_globalVCChannel = 0xFFFFFFFF;
    float m_vcValue = 1.0f;

private:
    // Set by Weld3DPoints for the Clean it calls, when the faces hold their
    // seeds' ranks; taken by C3DGeomObject::Clean. The weld takes the faces
    // back to the seeds when an override of Clean leaves it unused.
    CSeedRanks const* m_rankedSeeds = nullptr;
};

// Angles of the cylindrical and spherical projections, in [0, 6.2831832):
// xyztoh the angle of (x, y) (z unused); xyztohp the azimuth h of (x, z)
// and the elevation p of y.
KELVANE_API double xyztoh(double x, double y, double z);
KELVANE_API void xyztohp(double x, double y, double z, double& h, double& p);

// The polygon-mesh object of the scene model (kind kObjectPolygon).
class KELVANE_API C3DObject : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DObject)
public:
    // An empty polygon mesh: no lists, a new empty channel set.
    C3DObject();
    // Adopts the lists and the channel set as C3DGeomObject does.
    C3DObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels);

    // New lists (those held before are released): faces faces with room
    // for cornersPerFace corners each, and points points; with the UVW
    // switch and uvwPoints not 0, a new UVW channel of that ID with
    // uvwPoints values and faces faces. Then invalidates the object with
    // points, faces and copied-into. True.
    bool Init(int points, int faces, int cornersPerFace, unsigned int withUVW, int uvwPoints, unsigned int uvwChannelID);
};

}  // namespace kelvane
