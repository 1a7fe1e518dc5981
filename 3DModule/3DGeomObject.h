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

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class CChannel;
class CDependentChannels;
class CFaceNormalChannel;
class CPointNormalChannel;
class C3DSceneNode;

// Sources of GetBoundingBox.
enum _BBOX_SOURCE : unsigned int {
    kBoxFromFaces = 0x1,     // points the faces use
    kBoxFromPoints = 0x2,    // every point
    kBoxWithNodeTM = 0x100,  // through the node's transform at time 0, never cached
};

// Checksum flag: the usable channels' lists count too.
constexpr unsigned int kChecksumWithChannels = 0x10;

class KELVANE_API C3DGeomObject : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DGeomObject)
public:
    // Stored and archived, not interpreted here.
    enum _faceModeEnum : unsigned int { kFaceModeDefault = 0 };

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

    // ---- boxes ----------------------------------------------------------------------
    // See the source for the cache rules. True when the box has extent.
    bool GetBoundingBox(C3DTBBox<float>& box, unsigned int source, unsigned int pointMask, bool invert,
                        C3DSceneNode const* node);
    bool GetBoundingBox(C3DTPoint<float>& minimum, C3DTPoint<float>& maximum, unsigned int source,
                        unsigned int pointMask, bool invert, C3DSceneNode const* node);
    // Centre of the point list's box; false without a point list.
    bool GetCG(C3DTPoint<float>& centre) const;

    // ---- update ---------------------------------------------------------------------
    bool Update(C3DScene* scene, unsigned int flags) override;
    void Invalidate(unsigned int flags, bool mark) override;
    bool InvalidateChannels(unsigned int typeMask) override;

    // ---- copies ---------------------------------------------------------------------
    // The source must be a geometry object.
    void InheritFlags(C3DBaseObject const& source, int copyFlags) override;
    void Inherit(C3DGeomObject const& source, unsigned int channelMask, unsigned int channelCopyFlags);
    bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) override;

    // Points plus faces; with kChecksumWithChannels the usable channels'
    // lists too.
    virtual unsigned int GetChecksum(unsigned int flags) const;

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
};

// The polygon-mesh object of the scene model (kind kObjectPolygon).
class KELVANE_API C3DObject : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DObject)
public:
    // An empty polygon mesh: no lists, a new empty channel set.
    C3DObject();

    // New lists: faces faces with room for cornersPerFace corners each, and
    // points points; with UVW (and uvwPoints not 0), a new UVW channel of
    // that ID with uvwPoints values and faces faces. Then invalidates the
    // object with points, faces and copied-into. Lists held before are not
    // released (the caller may still hold them through earlier pointers).
    void Init(int points, int faces, int cornersPerFace, bool withUVW, int uvwPoints, unsigned int uvwChannelID);
};

}  // namespace kelvane
