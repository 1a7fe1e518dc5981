// Materials of a scene: C3DMaterial, a surface description faces refer to
// by a 32-bit material ID, with at most one texture map (CMaterialMap) per
// map type; and CMaterials, the scene's table of them keyed by that ID.
// This first cut holds what the mesh geometry asks of them: IDs, flags, the
// vertex-colour channel, the texture maps with their UVW channels and
// projections, and lookup by ID. Colours, names, keyed parameters and the
// archive form come with the scene model's materials.
#pragma once

#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/DependentChannels.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CGeomInfo;

// Channel renaming: {old ID, type} -> {new ID, type}.
using CChannelInfoMap = CHashMap<CChannelInfo, CChannelInfo const&, CChannelInfo, CHashMethods<CChannelInfo> >;

// How a texture map gets its UVW coordinates. Values above kMapUVW are
// generated from the object's points (C3DGeomObject::CreateUVWChannel).
enum MapProjection : unsigned int {
    kMapProjectionNone = 0,
    kMapUVW = 1,  // the object's own UVW channel
    kMapPlanar = 2,
    kMapCylindrical = 3,
    kMapSpherical = 4,
    kMapBox = 5,          // one plane per face, chosen by the face normal
    kMapMirroredBox = 6,  // as kMapBox, mirrored by the sign of the normal
};

enum MapAxis : unsigned int { kMapAxisX = 0, kMapAxisY = 1, kMapAxisZ = 2 };

// The map slots of a material; kMapAnyType asks for every map.
enum MapType : unsigned int {
    kMapAnyType = 0,
    kMapDiffuse = 1,
    kMapAmbient = 2,
    kMapSpecular = 3,
    kMapTransparency = 4,
    kMapBump = 5,
};
constexpr unsigned int kMapTypeCount = 5;

// Material flags.
enum _MATERIAL_FLAGS : unsigned int {
    kMaterialReaderMark = 0x2,      // set by readers; stored and copied only
    kMaterialBackUVWChannel = 0x4,  // its maps may use a back-face UVW channel
};

// A texture map: bitmap file, map type, how its UVW coordinates are found
// (its front and back-face UVW channels, or a projection about an axis) and
// its placement (tiling, texture transform, axis-swap matrix).
//
// The placement is animatable in the full scene model (keyed by time).
// Until keyframes exist the values are held plain: the time arguments of
// the getters are accepted and every time answers the same value, so
// callers already ask in the keyed form.
class KELVANE_API CMaterialMap : public CXObject {
public:
    CMaterialMap() = default;
    CMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type, MapProjection projection);
    ~CMaterialMap() override = default;
    CMaterialMap(CMaterialMap const&) = default;
    CMaterialMap& operator=(CMaterialMap const&) = default;

    CXTString<char> const& GetFileName() const { return m_fileName; }
    void SetFileName(CXTString<char> const& name) { m_fileName = name; }
    MapType GetType() const { return m_type; }
    void SetType(MapType type) { m_type = type; }
    MapProjection GetProjection() const { return m_projection; }
    void SetProjection(MapProjection projection) { m_projection = projection; }
    MapAxis GetAxis() const { return m_axis; }
    void SetAxis(MapAxis axis) { m_axis = axis; }

    // The front (true) or back-face (false) UVW channel; kNewChannelID when none.
    unsigned int GetChannelID(bool front) const { return front ? m_channelID : m_backChannelID; }
    void SetChannelID(unsigned int id, bool front) { (front ? m_channelID : m_backChannelID) = id; }
    // Renames both channel IDs through {ID, UVW} keys of the map.
    void ChangeChannelID(CChannelInfoMap const& map);

    // Tiling (u, v, w); (1, 1, 1) when the map has none.
    void GetTile(unsigned int time, C3DTVector<float>& tile) const;
    void SetTile(C3DTVector<float> const& tile);
    // The texture transform; identity when the map has none.
    void GetMatrix(unsigned int time, C4x4TMatrix<float>& matrix) const;
    void SetMatrix(C4x4TMatrix<float> const& matrix);
    // The axis-swap matrix the box projections turn face normals by;
    // identity when the map has none.
    void GetSwapMatrix(int time, C4x4TMatrix<float>& matrix) const;
    void SetSwapMatrix(C4x4TMatrix<float> const& matrix);

private:
    CXTString<char> m_fileName;
    unsigned int m_channelID = kNewChannelID;
    unsigned int m_backChannelID = kNewChannelID;
    MapType m_type = kMapAnyType;
    MapProjection m_projection = kMapProjectionNone;
    MapAxis m_axis = kMapAxisX;
    C3DTVector<float> m_tile{1.0f, 1.0f, 1.0f};
    C4x4TMatrix<float> m_matrix;
    C4x4TMatrix<float> m_swapMatrix;
};

class KELVANE_API C3DMaterial : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DMaterial)
public:
    // A new material takes the next ID of the process-wide counter.
    C3DMaterial();
    // Deletes its maps.
    ~C3DMaterial() override;
    C3DMaterial(C3DMaterial const&) = delete;
    C3DMaterial& operator=(C3DMaterial const&) = delete;

    unsigned int GetMaterialID() const { return m_materialID; }
    // Also raises the process-wide counter past the ID, so that later
    // materials never collide with it.
    void SetMaterialID(unsigned int id);
    unsigned int GetVCChannelID() const { return m_vcChannelID; }
    void SetVCChannelID(unsigned int id) { m_vcChannelID = id; }
    // Renames the material's vertex-colour channel when the map holds {its
    // ID, vertex colour}, then its texture maps' UVW channels; nothing for
    // an empty map.
    void ChangeChannelID(CChannelInfoMap const& map);

    unsigned int GetFlags() const { return m_flags; }
    void SetFlag(unsigned int bits, bool on);
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }
    bool IsOneFlagSet(unsigned int bits) const { return (m_flags & bits) != 0; }

    // ---- texture maps -----------------------------------------------------------------
    // The map of that type, created when absent (an existing one is returned
    // unchanged); null for an empty file name or a type outside 1 to 5.
    CMaterialMap* AddMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                 MapProjection projection);
    CMaterialMap* GetMaterialMap(MapType type) const;
    CMaterialMap* GetDiffuseMaps() const { return GetMaterialMap(kMapDiffuse); }
    void DeleteMaps();

    // The UVW channel the map of that type uses on the context's object:
    // the object's global UVW channel for the diffuse map when it has one;
    // kNewChannelID without such a map; the back-face channel for a back
    // request, falling back on the front one when the material has
    // kMaterialBackUVWChannel and the object has neither back-face
    // materials nor a channel of that back-face ID.
    unsigned int GetUVWChannelID(CGeomInfo const* context, MapType type, bool front) const;
    // With kMaterialBackUVWChannel, on an object without back-face
    // materials: each map of the type (kMapAnyType: every map) whose
    // back-face channel is missing while its front channel exists gets a
    // copy of the front channel under the back-face ID, with the property
    // (a map without a back-face ID gets none).
    // Returns the number of channels made.
    unsigned int CreateMissingUVWBackChannels(CGeomInfo const* context, MapType type, unsigned int property) const;
    // Whether its map of that type (any map for kMapAnyType) has a generated
    // projection.
    bool IsGenerateUVWNeeded(MapType type) const;

    // The ID the next new material takes.
    static unsigned int GetNextMaterialID();

private:
    unsigned int m_materialID;
    unsigned int m_vcChannelID = 0xFFFFFFFF;
    unsigned int m_flags = 0;
    // Indexed by map type - 1.
    CMaterialMap* m_maps[kMapTypeCount] = {};
};

// The scene's material table: owns its materials, finds them by ID.
class KELVANE_API CMaterials : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CMaterials)
public:
    CMaterials() = default;
    ~CMaterials() override;
    CMaterials(CMaterials const&) = delete;
    CMaterials& operator=(CMaterials const&) = delete;

    // Takes ownership. A material of an ID already present replaces (and
    // destroys) the one held; false for a null material.
    bool AddMaterial(C3DMaterial* material);
    // Null when no material has the ID; no side effect.
    C3DMaterial* GetMaterialByID(unsigned int id) const;
    unsigned int GetCount() const { return m_materials.GetCount(); }
    // Destroys every material.
    void RemoveAll();

    // For one material (kNewChannelID: every material) the channels
    // C3DMaterial::CreateMissingUVWBackChannels makes; returns their sum
    // (0 for an absent material: it makes none).
    unsigned int CreateMissingUVWBackChannels(CGeomInfo const* context, unsigned int id, MapType type,
                                              unsigned int property) const;
    // For an ID, whether that material exists and needs generated UVW for
    // the map type; for kNewChannelID, whether any material has any map with
    // a generated projection.
    bool IsGenerateUVWNeeded(unsigned int id, MapType type) const;

private:
    CHashMap<unsigned int, unsigned int, C3DMaterial*, CHashMethods<unsigned int> > m_materials;
};

}  // namespace kelvane
