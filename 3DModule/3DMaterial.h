// Materials: C3DMaterial, a surface description faces refer to by a 32-bit
// material ID, whose colours and factors are keys (so they can be
// animated), with a name, flags, a property bag, up to five texture maps
// and a vertex-colour channel; and CMaterials, the scene's table of them,
// which finds a material by ID, by name and by diffuse colour and keeps the
// two secondary indexes current as its materials change.
//
// Keyed parameters (absent key: the value on the right; setters clamp):
//   'COLO'|'MTAR' ambient colour    (30, 30, 30, 255)
//   'COLO'|'MTDR' diffuse colour    (192, 192, 192, 255)
//   'COLO'|'MTSR' specular colour   (192, 192, 192, 255)
//   'FLOA'|'MTAF' ambient factor    1     0..1
//   'FLOA'|'MTDF' diffuse factor    1     0..1
//   'FLOA'|'MTSF' specular factor   0.6   0..1
//   'FLOA'|'MTTY' transparency      0     0..1
//   'FLOA'|'MTBM' bump factor       1     0..1
//   'FLOA'|'MTRF' reflection        0     0..1
//   'FLOA'|'MTRR' refraction        1     1..10
//   'FLOA'|'MTSM' smoothing angle   the preference angle; -1 kept, else 0..pi
//   'FLOA'|'MTVC' vertex colour     1     0..1
//
// Record of a material (little-endian, no padding):
//   key list (see 3DAnimatable.h)
//   u32     flags (as they were before the store)
//   string  name
//   for the map types 2, 1, 3, 4, 5 in this order:
//     u32 has map (1 or 0; any non-zero value reads as 1)
//     the map's record (see MaterialMap.h), only with has map
//   u32     vertex-colour channel ID
//   u32     material ID
//   property bag (CCustomData archive form)
// Record of the table: the material count (archive count), then each
// material as an object reference of class "C3DMaterial", in the order of
// the table's ID map.
#pragma once

#include <cstdint>

#include "3DModule/3DAnimatable.h"
#include "3DModule/MaterialMap.h"
#include "BitmapModule/Color.h"
#include "CommonClass/HashAssocMap.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CGeomInfo;
class CMaterials;
class C3DScene;

// Material flags.
enum _MATERIAL_FLAGS : unsigned int {
    kMaterialReaderMark = 0x2,      // set by readers; stored and copied only
    kMaterialBackUVWChannel = 0x4,  // its maps may use a back-face UVW channel
    kMaterialTransientMarks = 0xff00,  // cleared on assignment and on store
};

class KELVANE_API C3DMaterial : public CXObject, public C3DKeyframable {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DMaterial)
public:
    // 0xFFFFFFFF is never a material ID: it means "any ID". Neither it nor
    // 0xFFFFFFFE moves the ID counter, which would carry it onto "any ID";
    // 0xFFFFFFFE is a material ID when asked for (faces may use it).
    static constexpr unsigned int kAnyMaterialID = 0xFFFFFFFF;
    static constexpr unsigned int kFirstInvalidMaterialID = 0xFFFFFFFE;

    // A new material takes the next ID of the process-wide counter.
    C3DMaterial();
    // Deletes its maps.
    ~C3DMaterial() override;
    C3DMaterial(C3DMaterial const&) = delete;

    // The record at the top of this file. Storing clears the transient
    // flag marks; loading moves the ID counter past the ID read.
    void Serialize(CXArchive& archive) override;

    // Keys, name, flags (without the transient marks), bag, copies of the
    // maps and the vertex-colour channel; the ID and the owner stay. An
    // owned material moves in its table's indexes.
    C3DMaterial& operator=(C3DMaterial const& other);
    // Equal keys, vertex-colour channel and maps (names, flags and bags
    // are not compared).
    bool HasSameParameters(C3DMaterial const& other) const;
    // Equal names and HasSameParameters.
    bool operator==(C3DMaterial const& other) const;
    bool operator!=(C3DMaterial const& other) const { return !(*this == other); }

    // Takes the next counter value as the ID; returns it.
    unsigned int InitMaterialId();
    unsigned int GetMaterialID() const { return m_materialID; }
    // The ID the next new material takes.
    static unsigned int GetNextMaterialID();
    CMaterials* GetOwner() const { return m_owner; }

    CXTString<char> GetName() const { return m_name; }
    // An owned material moves in its table's name index.
    void SetName(CXTString<char> const& name);
    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

    unsigned int GetFlags() const { return m_flags; }
    void SetFlags(unsigned int bits, bool on);
    void SetFlag(unsigned int bits, bool on) { SetFlags(bits, on); }
    bool IsFlagSet(unsigned int bits) const { return (m_flags & bits) == bits; }
    bool IsOneFlagSet(unsigned int bits) const { return (m_flags & bits) != 0; }

    // ---- keyed parameters: setters make or reuse the key at the time ----------------
    void SetAmbientColor(unsigned int time, CRGBColor const& color);
    // An owned material moves in its table's colour index.
    void SetDiffuseColor(unsigned int time, CRGBColor const& color);
    void SetSpecularColor(unsigned int time, CRGBColor const& color);
    void SetAmbientFactor(unsigned int time, float factor);
    void SetDiffuseFactor(unsigned int time, float factor);
    void SetSpecularFactor(unsigned int time, float factor);
    void SetTransparencyFactor(unsigned int time, float factor);
    void SetBumpFactor(unsigned int time, float factor);
    void SetReflectionFactor(unsigned int time, float factor);
    void SetRefractionFactor(unsigned int time, float factor);
    // Radians; -1 means the preference angle.
    void SetSmoothAngle(unsigned int time, float angle);
    // The factor into 'MTVC', the channel into the vertex-colour channel ID.
    void SetVertexColor(unsigned int time, unsigned int channelID, float factor);

    // Scaled: red, green and blue times the factor, the diffuse alpha times
    // (1 - transparency).
    CRGBColor GetAmbientColor(unsigned int time, bool scaled) const;
    CRGBColor GetDiffuseColor(unsigned int time, bool scaled) const;
    CRGBColor GetSpecularColor(unsigned int time) const;
    float GetAmbientFactor(unsigned int time) const;
    float GetDiffuseFactor(unsigned int time) const;
    float GetSpecularFactor(unsigned int time) const;
    float GetTransparencyFactor(unsigned int time) const;
    float GetBumpFactor(unsigned int time) const;
    float GetReflectionFactor(unsigned int time) const;
    float GetRefractionFactor(unsigned int time) const;
    // The preference angle when the material has none or holds -1.
    float GetSmoothAngle(unsigned int time) const;
    // Channels / 255, scaled like the scaled colours.
    void FloatGetAmbientColor(unsigned int time, float& red, float& green, float& blue, float& alpha) const;
    void FloatGetDiffuseColor(unsigned int time, float& red, float& green, float& blue, float& alpha) const;
    void FloatGetSpecularColor(unsigned int time, float& red, float& green, float& blue, float& alpha) const;
    // A transparency above 0, or else a diffuse alpha below 255.
    bool IsTransparent(unsigned int time) const;

    // The vertex-colour channel ID, with the 'MTVC' factor (1 without).
    unsigned int GetVertexColor(unsigned int time, float& factor) const;
    // The context object's global vertex-colour channel (and its factor)
    // when it has one, else GetVertexColor.
    unsigned int GetVCChannelID(CGeomInfo const* context, unsigned int time, float& factor) const;
    // The UVW channel the map of that type uses on the context's object:
    // the object's global UVW channel for the diffuse map when it has one;
    // kNewChannelID without such a map; the back-face channel for a back
    // request, falling back on the front one when the material has
    // kMaterialBackUVWChannel and the object has neither back-face
    // materials nor a channel of that back-face ID.
    unsigned int GetUVWChannelID(CGeomInfo const* context, MapType type, bool front) const;

    // ---- texture maps -----------------------------------------------------------------
    // The map of that type, made when absent (an existing one is returned
    // unchanged); null for an empty file name or a type outside 1 to 5.
    CMaterialMap* AddMaterialMap(CXTString<char> const& fileName, unsigned int channelID, MapType type,
                                 MapProjection projection);
    CMaterialMap* GetMaterialMap(MapType type) const;
    CMaterialMap* GetDiffuseMaps() const { return GetMaterialMap(kMapDiffuse); }
    CMaterialMap* GetAmbientMaps() const { return GetMaterialMap(kMapAmbient); }
    CMaterialMap* GetSpecularMaps() const { return GetMaterialMap(kMapSpecular); }
    CMaterialMap* GetTransparencyMaps() const { return GetMaterialMap(kMapTransparency); }
    CMaterialMap* GetBumpMaps() const { return GetMaterialMap(kMapBump); }
    // Iteration over the maps: the first position (-1 when none), then the
    // map at a position with its type, the position moving on (-1 after
    // the last).
    int GetFirstMap() const;
    CMaterialMap* GetNextMap(int& position, MapType& type) const;
    void DeleteMaps();

    // Whether its map of that type (any map for kMapAnyType) has a generated
    // projection.
    bool IsGenerateUVWNeeded(MapType type) const;
    // With kMaterialBackUVWChannel, on an object without back-face
    // materials: each map considered (the type's map first, then every map)
    // whose back-face channel is missing while its front channel exists
    // gets a copy of the front channel under the back-face ID, with the
    // properties (a map without a back-face ID gets none). Returns the
    // number of channels made.
    unsigned int CreateMissingUVWBackChannels(CGeomInfo const* context, MapType type, unsigned int properties) const;
    // Renames the vertex-colour channel through {its ID, vertex colour} and
    // the maps' UVW channels; nothing for an empty map.
    void ChangeChannelID(CChannelInfoMap const& map);
    // CMaterialMap::AdjustPaths on every map.
    void AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative);
    void AdjustPaths(CBitmapFolders const& folders, CXTString<char> const& base, bool makeRelative);

private:
    friend class CMaterials;
    using MapTable = CHashMap<MapType, MapType, CMaterialMap*>;

    // The float value of the key, or the fallback without one.
    float FloatValue(unsigned int time, uint64_t keyID, float fallback) const;
    CRGBColor ColorValue(unsigned int time, uint64_t keyID, CRGBColor const& fallback) const;
    // Clamps into low..high (NaN passes) and keys it at the time.
    void SetClampedFactor(unsigned int time, uint64_t keyID, float value, float low, float high);
    // Runs a change after which the material has that name and that diffuse
    // colour at time 0. An owned material keeps its place in the table's ID
    // map and moves in the name and colour indexes: see the definition.
    template <class CHANGE>
    void ChangeIndexed(CXTString<char> const& name, CRGBColor const& color, CRGBColor const* partway,
                       CHANGE const& change);

    unsigned int m_flags = 0;
    CXTString<char> m_name;
    CCustomData m_customData;
    CMaterials* m_owner = nullptr;
    MapTable m_maps;
    unsigned int m_materialID;
    unsigned int m_vcChannelID = 0xFFFFFFFF;
};

// The set of material IDs CopyMaterials may copy.
using CMaterialIDSet = CHashMap<unsigned int, unsigned int, unsigned int>;

// Flags of CMaterials::CopyMaterials.
enum _COPY_MATERIALS_FLAGS : unsigned int {
    kCopyMaterialsSkipPresent = 0x1,  // IDs the table has already are not copied
    kCopyMaterialsForgetFirst = 0x2,  // the table forgets its materials first (not deleted)
    kCopyMaterialsListed = 0x4,       // only the IDs of the set are copied
};

class KELVANE_API CMaterials : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CMaterials)
public:
    CMaterials();
    // Deletes every material.
    ~CMaterials() override;
    CMaterials(CMaterials const&) = delete;
    CMaterials& operator=(CMaterials const&) = delete;

    // The table record (see the top of this file). Loading adds to the
    // table; a material of an ID already held is dropped (the first stays).
    void Serialize(CXArchive& archive) override;

    // A new material owned by the table: the requested ID when it is free
    // (not kAnyMaterialID), else a fresh one; named "Default Material" when
    // ID 0 was requested.
    C3DMaterial* CreateNewMaterial(unsigned int id);
    // The material of the ID or null; asked for ID 0 when the table has
    // none, the default material is made first. Not for parallel loops.
    C3DMaterial* FindByID(unsigned int id) const;
    // Whether the table holds a material of the ID; ID 0 is not made.
    bool Holds(unsigned int id) const { return Lookup(id) != nullptr; }
    // Material 0 becomes a copy of the given one; when the table has none,
    // a copy named "Default Material" is made under ID 0.
    void SetDefaultMaterial(C3DMaterial const& material);
    // One material of the name, or null.
    C3DMaterial* FindByName(CXTString<char> const& name) const;
    // A material of this table with the same parameters among those of the
    // same name (byName) or of the same unscaled diffuse colour at time 0.
    C3DMaterial* Find(C3DMaterial const& material, bool byName) const;
    // Unindexes and deletes the material; false when the ID is absent.
    bool RemoveMaterial(unsigned int id);
    // Deletes every material.
    void RemoveAll();
    // Forgets every material without deleting it.
    void HashFree();
    // Enter or leave the ID map and both indexes; null is ignored.
    void HashInsert(C3DMaterial* material);
    void HashRemove(C3DMaterial* material);

    // Copies the source's materials (see _COPY_MATERIALS_FLAGS) with their
    // IDs. A copy takes the place of a material of its ID already held.
    void CopyMaterials(CMaterials const& source, unsigned int flags, CMaterialIDSet const* ids);

    // For an ID: 1 when that material needs generated UVW for the map type,
    // else 0. For kAnyMaterialID: the number of materials with any map of a
    // generated projection.
    unsigned int IsGenerateUVWNeeded(unsigned int id, MapType type) const;
    // C3DMaterial::CreateMissingUVWBackChannels of one material (0 when the
    // table lacks it), or summed over all for kAnyMaterialID.
    unsigned int CreateMissingUVWBackChannels(CGeomInfo const* context, unsigned int id, MapType type,
                                              unsigned int properties) const;
    // C3DMaterial::AdjustPaths on every material.
    void AdjustPaths(C3DScene const* scene, CXTString<char> const& base, bool makeRelative);

    unsigned int GetCount() const { return m_materials.GetCount(); }
    // Iteration in the order of the ID map: the first position
    // (kHashNoPosition when empty), then the material at a position, the
    // position moving on.
    unsigned int GetFirstMaterial() const { return m_materials.GetFirstPos(); }
    C3DMaterial* GetNextMaterial(unsigned int& position) const;

private:
    using MaterialTable = CHashMap<unsigned int, unsigned int, C3DMaterial*>;
    using ColorIndex = CHashAssocMap<CRGBColor, CRGBColor const&, unsigned int>;
    using NameIndex = CHashAssocMap<CXTString<char>, CXTString<char> const&, unsigned int>;

    // The material of the ID, or null; no side effect.
    C3DMaterial* Lookup(unsigned int id) const;
    // Takes the material out of the ID map and both indexes, the colour
    // being the one it is filed under; asks no memory.
    void unfile(C3DMaterial const& material, CRGBColor const& color);

    // A material moves in the indexes as it changes.
    friend class C3DMaterial;

    MaterialTable m_materials;
    ColorIndex m_colorIndex;
    NameIndex m_nameIndex;
};

}  // namespace kelvane
