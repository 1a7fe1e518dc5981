// LxoLoader: the LXO reader that collects a whole file for import. A small
// state machine over the reader's callbacks: an 'ITEM' chunk selects the
// current item and its kind, whose sub-chunks fill the record of that kind; a
// 'LAYR' chunk selects the current layer geometry, which the geometry chunks
// after it fill. It builds no scene; the import reads its tables afterwards.
#pragma once

#include <cstdint>

#include "3DModule/IO/Lxo/LxoGeomData.h"
#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// Rotation orders as the loader numbers them; -1 when none is given.
enum LxoRotationOrder : int32_t { kLxoOrderNone = -1, kLxoXYZ, kLxoXZY, kLxoYXZ, kLxoYZX, kLxoZXY, kLxoZYX };

// One item that can carry a node: mesh, triangle surface, mesh instance, group or locator.
struct LXtObjectData {
    KELVANE_DECLARE_XALLOC
    explicit LXtObjectData(uint32_t id) : itemId(id) {}
    uint32_t itemId;
    int32_t sourceItemId = -2;  // for an instance: the mesh item it repeats
    int32_t geometryId = -2;    // key of the layer geometry it shows; -2 for groups and locators
    CXTString<char> name;
    int32_t parentId = -2;
    float pivot[3] = {0, 0, 0};
    float position[3] = {0, 0, 0};
    float rotation[3] = {0, 0, 0};
    int32_t rotationOrder = kLxoOrderNone;
    float scale[3] = {1, 1, 1};
    uint32_t visibility = 0;  // 0 visible, 1 "off", 2 "allOff"
};

struct LXtMaterialData {
    KELVANE_DECLARE_XALLOC
    float luminous[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    float diffuse[4] = {0.8f, 0.8f, 0.8f, 1.0f};
    float specular[4] = {0, 0, 0, 1.0f};
    float roughness = 0;
    float opacity = 0;
    float transparencyAmount = 0;
    float diffuseAmount = 0;
    float specularAmount = 0;
    CXTString<char> imageFileName;
    CXTString<char> name;
    uint16_t projectionType = 0;
    uint16_t projectionAxis = 0;
    float wrapU = 1.0f;
    float wrapV = 1.0f;
    CXTString<char> uvMapName;
    float textureTranslation[3] = {0, 0, 0};
    float textureRotation[3] = {0, 0, 0};
    int32_t textureRotationOrder = kLxoOrderNone;
    float textureScale[3] = {1, 1, 1};
    int32_t tagIndex = -2;
    // A "Part" mask under a material's mask holds that material's image for
    // the polygons of one UV map: its record points at the material, whose
    // texture the image becomes, and the material lists the part's UV map.
    LXtMaterialData* partOf = nullptr;  // not owned
    CXArray<CXTString<char>> partUvMapNames;
};

struct LXtTextureLocator {
    KELVANE_DECLARE_XALLOC
    uint16_t projectionType = 0;  // 1 uv, 2 planar, 3 cylindrical, 4 spherical, 5 cubic, 6 front
    uint16_t projectionAxis = 0;
    float wrapU = 1.0f;
    float wrapV = 1.0f;
    CXTString<char> uvMapName;
    LXtMaterialData* material = nullptr;  // the material whose image map uses it; not owned
    float translation[3] = {0, 0, 0};
    float rotation[3] = {0, 0, 0};
    int32_t rotationOrder = kLxoOrderNone;
    float scale[3] = {1, 1, 1};
};

struct LXtVideoStillData {
    KELVANE_DECLARE_XALLOC
    CXTString<char> fileName;
};

// The record a loader table files under an id; null for ids outside U4
// (such as -2, "none") and for ids without a record.
template <class T>
T* LxoLookup(const CHashMap<uint32_t, uint32_t, T*>& table, int64_t id) {
    T* found = nullptr;
    if (id >= 0 && id <= int64_t(UINT32_MAX))
        table.Find(uint32_t(id), found);
    return found;
}

class LxoLoader : public LxoReader {
public:
    KELVANE_DECLARE_XALLOC

    template <class T>
    using IdTable = CHashMap<uint32_t, uint32_t, T*>;
    using TagTable = CHashMap<CXTString<char>, CXTString<char> const&, uint32_t>;

    // The second path and the flag have no effect.
    LxoLoader(const char* path, const char* secondPath = nullptr, uint32_t flag = 0);
    ~LxoLoader() override;

    const CXTString<char>& GetPath() const { return m_path; }

    LxResult ProcessHeader() override;
    LxResult ProcessLayer(const LXtLayerChunk& layer) override;
    LxResult ProcessGroupInfo(const LXtGroupInfo&) override;
    LxResult ProcessSurfaceInfo(const LXtSufaceInfo&) override { return kLxoOk; }
    LxResult ProcessPoints(uint32_t count, const float (*points)[3]) override;
    LxResult ProcessTriangles(uint32_t count, const LXtVertIndex* triangles) override;
    LxResult ProcessPolygon(LXtID4 type, uint16_t count, const uint32_t* indices, uint32_t flags) override;
    LxResult ProcessPolyTags(LXtID4 type, uint32_t count, const LXtPolyTag* tags) override;
    LxResult ProcessTextTag(uint32_t type, const char* text) override;
    LxResult ProcessVertexMap(LXtID4 type, const char* name, uint32_t count, uint32_t dimension) override;
    LxResult ProcessVertexMapEntry(uint32_t dimension, uint32_t vertex, const float* values) override;
    LxResult ProcessVertexDMapEntry(uint32_t dimension, uint32_t vertex, uint32_t polygon,
                                    const float* values) override;
    LxResult ProcessVectors(LXtID4 type, const char* name, uint32_t count, uint32_t dimension,
                            const float* values) override;
    LxResult ProcessItem(const char* type, const char* name, uint32_t id) override;
    LxResult ProcessItemLink(const char* name, uint32_t id, uint32_t index) override;
    LxResult ProcessItemChannelGeneral(uint32_t channel, uint16_t type, uint32_t envelope, int32_t integer,
                                       float real, const char* string) override;
    LxResult ProcessItemChannelVector(const char* name, uint16_t type, uint16_t count) override;
    LxResult ProcessItemChannelVectorValue(const char* name, uint16_t type, int32_t integer, float real,
                                           const char* string) override;
    LxResult ProcessItemChannelString(const char* name, const char* value) override;

    // The loader's number of a tag name: names get 0, 1, 2, ... on first sight.
    uint32_t TagNumber(const char* name);

    // Tables; the owning ones free their records with the loader.
    IdTable<LXtMaterialData> m_materials;
    IdTable<LXtMaterialData> m_materialsByTag;  // not owning
    IdTable<LXtVideoStillData> m_videoStills;
    IdTable<LXtTextureLocator> m_textureLocators;
    IdTable<LXtGeomData> m_geometries;
    IdTable<LXtObjectData> m_objects;
    IdTable<LXtObjectData> m_pivotTranslations;  // these four not owning
    IdTable<LXtObjectData> m_rotations;
    IdTable<LXtObjectData> m_scales;
    IdTable<LXtObjectData> m_translations;
    TagTable m_tagTable;

private:
    enum class MapKind { None, Normal, UV, RGB, RGBA };
    enum class ColorVector { None, Luminous, Diffuse, Specular };
    enum class ItemKind {
        None,
        Mask,
        AdvancedMaterial,
        ImageMap,
        TextureLocator,
        VideoStill,
        Mesh,
        Translation,
        Rotation,
        Scale,
        Replicator,
        MeshInstance,
        Locator,
    };
    enum class TransformType { Core, Pivot };

    void GrowPolygons();
    void StoreMapEntry(uint32_t dimension, uint32_t vertex, int64_t polygon, const float* values);
    LXtMaterialData* MaterialFor(uint32_t id);
    void LinkTransform(uint32_t id);
    void StoreTransformComponent(float value);
    void TakeImageMap(LXtMaterialData& material);
    float* CurrentColor();

    CXTString<char> m_path;
    LXtGeomData* m_geometry = nullptr;
    LXtObjectData* m_object = nullptr;
    LXtMaterialData* m_material = nullptr;
    LXtMaterialData* m_maskParent = nullptr;  // the material of the mask a mask item hangs from
    LXtLayerData_t<2>* m_uvLayer = nullptr;
    LXtLayerData_t<3>* m_normalLayer = nullptr;
    LXtLayerData_t<4>* m_colorLayer = nullptr;
    LXtVideoStillData* m_videoStill = nullptr;
    LXtTextureLocator* m_textureLocator = nullptr;
    int64_t m_videoStillId = -2;
    int64_t m_textureLocatorId = -2;
    MapKind m_mapKind = MapKind::None;
    ColorVector m_colorVector = ColorVector::None;
    ItemKind m_itemKind = ItemKind::None;
    TransformType m_transformType = TransformType::Core;
    uint32_t m_itemId = 0;
    int64_t m_linkSourceId = -2;
    uint32_t m_polygonBase = 0;
    uint32_t m_component = 0;
};

}  // namespace kelvane
