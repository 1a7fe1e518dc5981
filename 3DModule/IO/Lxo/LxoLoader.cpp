// LxoLoader: the callbacks that file an LXO file's layers, items, materials
// and texture records into the loader's tables.
#include "3DModule/IO/Lxo/LxoLoader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ToolsModule/OutOfMemoryGuard.h"

namespace kelvane {
namespace {

constexpr uint32_t kFirstPolygonRoom = 1000;
// Used by ProcessPolyTags for a tag index outside m_tags. It passes through TagNumber like a real
// name, so all such polygons share one number.
const char kUndefinedTag[] = "***Undefined***";

// Item types and the kind they start; any other type is ignored whole.
enum class KindRow { Mask, AdvancedMaterial, ImageMap, VideoStill, TextureLocator, Mesh, Replicator, Locator,
                     MeshInstance, Translation, Rotation, Scale };
struct ItemTypeRow {
    const char* type;
    KindRow kind;
};
// ProcessItem searches this table with strcmp, so case matters: "Mesh" would not match "mesh".
// Several names may share a kind, as "mesh" and "triSurf" do; each name should stand once, since
// the first match wins.
constexpr ItemTypeRow kItemTypes[] = {
    {"mask", KindRow::Mask},
    {"advancedMaterial", KindRow::AdvancedMaterial},
    {"imageMap", KindRow::ImageMap},
    {"videoStill", KindRow::VideoStill},
    {"txtrLocator", KindRow::TextureLocator},
    {"mesh", KindRow::Mesh},
    {"triSurf", KindRow::Mesh},
    {"replicator", KindRow::Replicator},
    {"group", KindRow::Locator},
    {"groupLocator", KindRow::Locator},
    {"locator", KindRow::Locator},
    {"meshInst", KindRow::MeshInstance},
    {"translation", KindRow::Translation},
    {"rotation", KindRow::Rotation},
    {"scale", KindRow::Scale},
};

// Rotation-order names (compared without case), in code order 0 to 5.
constexpr const char* kRotationOrders[] = {"xyz", "xzy", "yxz", "yzx", "zxy", "zyx"};

// Projection names of texture locators (exact), codes 1 to 6; others 0.
constexpr const char* kProjections[] = {"uv", "planar", "cylindrical", "spherical", "cubic", "front"};


// Files a new record under the id; a table that cannot take it (want of
// memory) frees it.
template <class T>
T* File(CHashMap<uint32_t, uint32_t, T*>& table, uint32_t id, T* record) {
    // The record stays owned here until Insert has returned. Releasing it earlier would leak it if
    // Insert threw.
    std::unique_ptr<T> held(record);
    table.Insert(id, record);
    return held.release();
}

// A fresh record filed under the id. A record already there is renewed in
// place rather than freed, so that the loader's other pointers to it (the
// current records, the transform tables) never dangle.
template <class T, class... Args>
T* Renew(CHashMap<uint32_t, uint32_t, T*>& table, uint32_t id, Args... args) {
    T* record = LxoLookup(table, id);
    // Assigning a freshly built T puts each field back to its default, including links it does not
    // own: a renewed texture locator loses its material until an image map takes it again.
    if (record) {
        *record = T(args...);
        return record;
    }
    return File(table, id, new T(args...));
}

template <class T>
void DeleteAll(CHashMap<uint32_t, uint32_t, T*>& table) {
    // GetNext fills in id and record and moves pos on, so the record can be deleted while the walk
    // goes on. The table keeps its now stale pointers, so this suits the destructor and not a
    // table that will be read again.
    for (unsigned int pos = table.GetFirstPos(); pos != kHashNoPosition;) {
        uint32_t id;
        T* record;
        table.GetNext(pos, id, record);
        delete record;
    }
}

// A map value of N floats from an entry of dimension d: missing values are 0.
template <int N>
VectData_t<N> MapValue(const float* values, uint32_t dimension, uint32_t take) {
    // Three limits apply: N, the entry's own dimension and take. A 2-float normal becomes (x, y,
    // 0). An RGB colour uses N = 4 with take = 3, so a fourth float in the entry is not read and
    // that slot is 0 until StoreMapEntry sets it.
    VectData_t<N> value;
    for (uint32_t i = 0; i < uint32_t(N); ++i)
        value.value[i] = i < take && i < dimension ? values[i] : 0.0f;
    return value;
}

void Copy3(float* to, const float* from) { std::copy(from, from + 3, to); }

}  // namespace

// A null path gives an empty m_path, while the base reader gets the pointer unchanged.
LxoLoader::LxoLoader(const char* path, const char*, uint32_t) : LxoReader(path), m_path(path ? path : "") {}

// These five tables own their records. m_materialsByTag and the four transform tables point at the
// same material and object records, so deleting through them as well would free those twice.
LxoLoader::~LxoLoader() {
    DeleteAll(m_geometries);
    DeleteAll(m_objects);
    DeleteAll(m_videoStills);
    DeleteAll(m_textureLocators);
    DeleteAll(m_materials);
}

// Gives equal names equal numbers: on an empty table "A" gets 0, "B" gets 1, and "A" again gets 0.
// The new number is the count before the insert, so entries must not be removed from m_tagTable,
// or a number could be given out twice. A null name counts as the empty name.
uint32_t LxoLoader::TagNumber(const char* name) {
    const CXTString<char> key(name ? name : "");
    uint32_t number = 0;
    if (!m_tagTable.Find(key, number)) {
        number = m_tagTable.GetCount();
        m_tagTable.Insert(key, number);
    }
    return number;
}

// ---- layer geometry ----------------------------------------------------------------------

LxResult LxoLoader::ProcessHeader() {
    // 'PTAG' and 'VMAD' polygon indices count from the start of the last 'POLS' chunk.
    if (m_chunkId == xFourCC("POLS"))
        m_polygonBase = m_geometry ? m_geometry->polygonCount : 0;
    return kLxoOk;
}

LxResult LxoLoader::ProcessLayer(const LXtLayerChunk& layer) {
    // A layer that repeats an item id goes on filling the geometry already filed under it; its
    // pivot is then ignored, as the pivot is copied just when the record is made.
    m_geometry = LxoLookup(m_geometries, layer.itemReferenceId);
    if (!m_geometry) {
        m_geometry = File(m_geometries, layer.itemReferenceId, new LXtGeomData(layer.itemReferenceId));
        Copy3(m_geometry->pivot, layer.pivot);
    }
    return kLxoOk;
}

LxResult LxoLoader::ProcessGroupInfo(const LXtGroupInfo&) {
    // With no current geometry the handlers for points, polygons, tags and maps do nothing, so
    // what follows does not land in the layer read before. ProcessLayer or a mesh item selects a
    // geometry again.
    m_geometry = nullptr;
    return kLxoOk;
}

LxResult LxoLoader::ProcessPoints(uint32_t count, const float (*points)[3]) {
    if (!m_geometry)
        return kLxoOk;
    // Pointer and count are cleared before the new allocation. An empty list or a failed xmalloc
    // therefore leaves a geometry with no points, not one whose count belongs to freed memory.
    xfree(m_geometry->points);
    m_geometry->points = nullptr;
    m_geometry->pointCount = 0;
    if (count == 0)
        return kLxoOk;
    void* block = xmalloc(size_t(count) * sizeof(float[3]));
    if (!block)
        return kLxoOutOfMemory;
    std::memcpy(block, points, size_t(count) * sizeof(float[3]));
    m_geometry->points = static_cast<float(*)[3]>(block);
    m_geometry->pointCount = count;
    return kLxoOk;
}

LxResult LxoLoader::ProcessTriangles(uint32_t count, const LXtVertIndex* triangles) {
    if (!m_geometry)
        return kLxoOk;
    // Only the polygons go: points and maps stay.
    LXtGeomData& geometry = *m_geometry;
    geometry.ReleasePolygons();
    if (count == 0)
        return kLxoOk;
    auto* polygons = static_cast<LXtPolyData*>(xmalloc(size_t(count) * sizeof(LXtPolyData)));
    if (!polygons)
        return kLxoOutOfMemory;
    // The entries are constructed before any index array is allocated, so that each of them is a
    // valid object even if the loop below stops early.
    geometry.polygons = xTConstructArray(polygons, count);
    geometry.polygonCapacity = count;
    for (uint32_t i = 0; i < count; ++i) {
        auto* indices = static_cast<uint32_t*>(xmalloc(3 * sizeof(uint32_t)));
        if (!indices)
            return kLxoOutOfMemory;
        std::copy(triangles[i].index, triangles[i].index + 3, indices);
        polygons[i].indices = indices;
        polygons[i].count = 3;
        // The count rises with each finished triangle instead of being set once at the end. If the
        // third index array cannot be allocated, the count is 2 and covers just the entries that
        // have their indices.
        geometry.polygonCount = i + 1;
    }
    return kLxoOk;
}

// Room for capacity + capacity / 2 entries, and at least one more; the
// entries move over as they are. A first array has room for 1000 entries, or
// for as many polygons as the chunk can still hold when that is fewer: a file
// of many one-polygon layers must not take 1000 entries for each.
void LxoLoader::GrowPolygons() {
    LXtGeomData& geometry = *m_geometry;
    // Worked in 64 bits so that growth cannot wrap. Capacity 1000 grows to 1500, and capacity 1
    // grows to 2, where half of it would add nothing. For a first array with 6 bytes left in the
    // chunk the room is min(1000, 1 + 3) = 4; the extra 1 is for the polygon now being stored.
    const uint64_t capacity = geometry.polygonCapacity;
    // Every polygon still to come takes at least its 2-byte count word.
    const uint64_t room = geometry.polygons ? capacity + std::max<uint64_t>(capacity / 2, 1)
                                            : std::min<uint64_t>(kFirstPolygonRoom, 1 + m_chunkRemaining / 2);
    // polygonCapacity holds 32 bits, so a larger room could not be recorded. The throw is turned
    // into a result code by the guard in ProcessPolygon.
    if (room > UINT32_MAX)
        xThrowMemoryException();
    void* block = xmalloc(size_t(room) * sizeof(LXtPolyData));
    if (!block)
        xThrowMemoryException();
    // The new array is complete before the old one is touched, so a failed allocation leaves the
    // geometry as it was.
    auto* polygons = xTConstructArray(static_cast<LXtPolyData*>(block), static_cast<unsigned long>(room));
    std::copy(geometry.polygons, geometry.polygons + geometry.polygonCount, polygons);
    // Destroys by capacity, not by count, because each slot of the old array was constructed,
    // including those not yet filled. The copy above must come first.
    xTDestroyArray(geometry.polygons, geometry.polygonCapacity);
    xfree(geometry.polygons);
    geometry.polygons = polygons;
    geometry.polygonCapacity = uint32_t(room);
}

// Appends one polygon to the current geometry. The kind is a single value for the whole geometry,
// so the last accepted polygon decides it: 1 for faces, 2 for curves. A type in neither list adds
// no polygon and leaves the kind alone.
LxResult LxoLoader::ProcessPolygon(LXtID4 type, uint16_t count, const uint32_t* indices, uint32_t) {
    if (!m_geometry)
        return kLxoOk;
    static constexpr LXtID4 kFaces[] = {xFourCC("FACE"), xFourCC("PSUB"), xFourCC("SUBD")};
    static constexpr LXtID4 kCurves[] = {xFourCC("BCRV"), xFourCC("BEZR"), xFourCC("CURV"), xFourCC("HCRV"),
                                         xFourCC("LINE")};
    if (std::find(std::begin(kFaces), std::end(kFaces), type) != std::end(kFaces))
        m_geometry->kind = 1;
    else if (std::find(std::begin(kCurves), std::end(kCurves), type) != std::end(kCurves))
        m_geometry->kind = 2;
    else
        return kLxoOk;
    // A refused growth frees the exception it registered with the thread.
    if (!m_geometry->polygons || m_geometry->polygonCount >= m_geometry->polygonCapacity) {
        // GrowPolygons reports want of memory by throwing, while the callbacks answer with a
        // result code; the guard's Run gives false in that case.
        COutOfMemoryGuard guard;
        if (!guard.Run([this] { GrowPolygons(); }))
            return kLxoOutOfMemory;
    }
    // The slot is filled before polygonCount is raised, so a failed index allocation leaves it
    // outside the count. The reference must be taken after the growth step, which may have moved
    // the array.
    LXtPolyData& polygon = m_geometry->polygons[m_geometry->polygonCount];
    // A polygon without vertices still takes a slot, with no index array, so that the polygon
    // numbers used by later tags and maps stay in step.
    if (count) {
        polygon.indices = static_cast<uint32_t*>(xmalloc(size_t(count) * sizeof(uint32_t)));
        if (!polygon.indices)
            return kLxoOutOfMemory;
        std::copy(indices, indices + count, polygon.indices);
    }
    polygon.count = count;
    ++m_geometry->polygonCount;
    return kLxoOk;
}

LxResult LxoLoader::ProcessPolyTags(LXtID4 type, uint32_t count, const LXtPolyTag* tags) {
    // The chunk is dropped whole when it lists more tags than there are polygons from the base on:
    // with base 10, 5 tags and 12 polygons, 15 > 12 and no tag is stored. The sum is taken in 64
    // bits so that it cannot wrap past the test.
    if (type != xFourCC("MATR") || !m_geometry || !m_geometry->polygons || count == 0 ||
        uint64_t(m_polygonBase) + count > m_geometry->polygonCount)
        return kLxoOk;
    for (uint32_t i = 0; i < count; ++i) {
        const char* name = tags[i].tag < m_tags.size() ? m_tags[tags[i].tag].c_str() : kUndefinedTag;
        const int32_t tag = int32_t(TagNumber(name));
        // -2 means no tag yet. The first polygon tag also becomes the tag of the whole geometry,
        // unless ProcessTextTag or an earlier chunk has set one.
        if (m_geometry->materialTag == -2)
            m_geometry->materialTag = tag;
        // The count test above does not bound the single indices, so each is checked again before
        // use. With base 10, index 3 means polygon 13.
        const uint64_t polygon = uint64_t(m_polygonBase) + tags[i].polygon;
        // The first tag a polygon receives stays.
        if (polygon < m_geometry->polygonCount && m_geometry->polygons[polygon].tag == -2)
            m_geometry->polygons[polygon].tag = tag;
    }
    return kLxoOk;
}

LxResult LxoLoader::ProcessTextTag(uint32_t type, const char* text) {
    // Unlike a polygon tag, this name replaces a geometry tag that is already set.
    if (type == xFourCC("MATR") && m_geometry)
        m_geometry->materialTag = int32_t(TagNumber(text));
    return kLxoOk;
}

LxResult LxoLoader::ProcessVertexMap(LXtID4 type, const char* name, uint32_t, uint32_t) {
    // Cleared first, so that the entries of a map type not handled below are dropped by
    // StoreMapEntry instead of going into the layer of the map before.
    m_mapKind = MapKind::None;
    if (!m_geometry)
        return kLxoOk;
    if (type == xFourCC("NORM")) {
        // AddNewNormalLayer and its two siblings return the layer that the following entries fill;
        // m_mapKind tells StoreMapEntry which of the three layer pointers is current. The two must
        // be set together.
        m_normalLayer = m_geometry->AddNewNormalLayer(name);
        m_mapKind = MapKind::Normal;
    } else if (type == xFourCC("TXUV")) {
        m_uvLayer = m_geometry->AddNewUVLayer(name);
        m_mapKind = MapKind::UV;
    } else if (type == xFourCC("RGB ") || type == xFourCC("RGBA")) {
        m_colorLayer = m_geometry->AddNewVCLayer(name);
        m_mapKind = type == xFourCC("RGBA") ? MapKind::RGBA : MapKind::RGB;
    }
    return kLxoOk;
}

// One map entry into the current layer of the map's kind: a 'VMAP' value
// (polygon -1) as the vertex's continuous value, where a value already
// recorded stays; a 'VMAD' value as the vertex's value in that polygon.
void LxoLoader::StoreMapEntry(uint32_t dimension, uint32_t vertex, int64_t polygon, const float* values) {
    // Generic because the three layer types differ in their number of floats. emplace does nothing
    // when the vertex already has a value, which is what keeps the first one.
    auto store = [&](auto* layer, const auto& value) {
        if (polygon < 0)
            layer->continuous.emplace(vertex, value);
        else
            layer->AddVMAD(uint32_t(polygon), vertex, value);
    };
    switch (m_mapKind) {
    case MapKind::Normal:
        store(m_normalLayer, MapValue<3>(values, dimension, 3));
        break;
    case MapKind::UV:
        store(m_uvLayer, MapValue<2>(values, dimension, 2));
        break;
    case MapKind::RGB:
    case MapKind::RGBA: {
        // An RGB map reads at most three floats and gets alpha 1, so that it shares the four-float
        // layer type with RGBA. An RGBA entry that is short of floats keeps 0 for the missing
        // ones, alpha included.
        VectData_t<4> value = MapValue<4>(values, dimension, m_mapKind == MapKind::RGB ? 3 : 4);
        if (m_mapKind == MapKind::RGB)
            value.value[3] = 1.0f;
        store(m_colorLayer, value);
        break;
    }
    case MapKind::None:
        break;
    }
}

LxResult LxoLoader::ProcessVertexMapEntry(uint32_t dimension, uint32_t vertex, const float* values) {
    if (m_geometry)
        StoreMapEntry(dimension, vertex, -1, values);
    return kLxoOk;
}

LxResult LxoLoader::ProcessVertexDMapEntry(uint32_t dimension, uint32_t vertex, uint32_t polygon,
                                           const float* values) {
    // The base turns the chunk's polygon number into one of the whole geometry: base 10 and
    // polygon 3 give 13. Added in 64 bits, so a sum past the 32-bit range is dropped instead of
    // wrapping to a low polygon.
    const int64_t index = int64_t(m_polygonBase) + polygon;
    if (m_geometry && index <= int64_t(UINT32_MAX))
        StoreMapEntry(dimension, vertex, index, values);
    return kLxoOk;
}

LxResult LxoLoader::ProcessVectors(LXtID4 type, const char* name, uint32_t, uint32_t, const float*) {
    // No layer becomes current here, so map entries that might follow are not stored into an
    // earlier one.
    m_mapKind = MapKind::None;
    if (!m_geometry)
        return kLxoOk;
    // The layer is named only; its vectors are not stored.
    if (type == xFourCC("NORM"))
        m_geometry->AddNewNormalLayer(name);
    else if (type == xFourCC("RGB ") || type == xFourCC("RGBA"))
        m_geometry->AddNewVCLayer(name);
    else if (type == xFourCC("TXUV"))
        m_geometry->AddNewUVLayer(name);
    return kLxoOk;
}

// ---- items -------------------------------------------------------------------------------

LXtMaterialData* LxoLoader::MaterialFor(uint32_t id) {
    // Makes the record on first mention. Materials are filed under the id of their mask item, so a
    // child item whose parent link is read before that mask gets a record, and the mask finds the
    // same one later.
    LXtMaterialData* material = LxoLookup(m_materials, id);
    if (!material) {
        material = File(m_materials, id, new LXtMaterialData);
    }
    return material;
}

LxResult LxoLoader::ProcessItem(const char* type, const char* name, uint32_t id) {
    // State of the previous item is dropped first. An unknown type then leaves kind None, so its
    // links and channels fall through the switches, and a "source" link of an earlier item cannot
    // affect this one.
    m_itemKind = ItemKind::None;
    m_itemId = id;
    m_linkSourceId = -2;
    const ItemTypeRow* row = std::find_if(std::begin(kItemTypes), std::end(kItemTypes),
                                          [type](const ItemTypeRow& r) { return std::strcmp(r.type, type) == 0; });
    if (row == std::end(kItemTypes))
        return kLxoOk;
    switch (row->kind) {
    case KindRow::Mask:
        m_itemKind = ItemKind::Mask;
        m_maskParent = nullptr;
        // A mask read again keeps its record and name. A new one starts with the item name, which
        // a "ptag" string may replace later.
        m_material = LxoLookup(m_materials, id);
        if (!m_material) {
            m_material = MaterialFor(id);
            m_material->name = name;
        }
        break;
    case KindRow::AdvancedMaterial:
        m_itemKind = ItemKind::AdvancedMaterial;
        // An advanced material has no record of its own. Its channels go to the material of the
        // mask named by its "parent" link, so they are ignored until that link has been read.
        m_material = nullptr;
        break;
    case KindRow::ImageMap:
        m_itemKind = ItemKind::ImageMap;
        m_component = 0;
        // Both are found through "shadeLoc" links. Clearing them keeps the still or locator of an
        // earlier image map out of this one's material.
        m_videoStill = nullptr;
        m_textureLocator = nullptr;
        break;
    case KindRow::VideoStill:
        m_itemKind = ItemKind::VideoStill;
        m_videoStillId = id;
        Renew(m_videoStills, id);
        break;
    case KindRow::TextureLocator:
        m_itemKind = ItemKind::TextureLocator;
        m_textureLocatorId = id;
        Renew(m_textureLocators, id);
        break;
    case KindRow::Mesh: {
        m_itemKind = ItemKind::Mesh;
        // The first id is the table key, the second the constructor argument. Renewing also clears
        // whatever an earlier item or link stored under this id.
        m_object = Renew(m_objects, id, id);
        m_object->geometryId = int32_t(id);
        m_object->name = name;
        // Layers are filed under the item id they refer to, so this finds the mesh's geometry if
        // its layer has been read, else null. "meshInst" links need it.
        m_geometry = LxoLookup(m_geometries, id);
        break;
    }
    case KindRow::Replicator:
        m_itemKind = ItemKind::Replicator;
        break;
    case KindRow::Locator:
        m_itemKind = ItemKind::Locator;
        // An existing record is kept with its values, not renewed as for a mesh; the name is set
        // just for a new one.
        m_object = LxoLookup(m_objects, id);
        if (!m_object) {
            m_object = File(m_objects, id, new LXtObjectData(id));
            m_object->name = name;
        }
        break;
    case KindRow::MeshInstance:
        m_object = LxoLookup(m_objects, id);
        // Only instances that a mesh announced with a "meshInst" link are kept.
        if (!m_object)
            break;
        m_itemKind = ItemKind::MeshInstance;
        if (name && *name)
            m_object->name = name;
        // geometryId was set by the "meshInst" link to the source mesh's geometry, so an instance
        // shares that geometry and has none of its own.
        m_geometry = LxoLookup(m_geometries, m_object->geometryId);
        break;
    case KindRow::Translation:
    case KindRow::Rotation:
    case KindRow::Scale:
        m_itemKind = row->kind == KindRow::Translation ? ItemKind::Translation
                     : row->kind == KindRow::Rotation  ? ItemKind::Rotation
                                                       : ItemKind::Scale;
        // The item to move is not known yet: LinkTransform sets it from the "xfrmcore" link, which
        // must therefore come before the component values. The type starts as Core, and a "type"
        // channel can change it for translations.
        m_component = 0;
        m_transformType = TransformType::Core;
        break;
    }
    return kLxoOk;
}

// An "xfrmcore" link of a transform item: the object (or texture locator) it moves.
void LxoLoader::LinkTransform(uint32_t id) {
    m_component = 0;
    // Objects are tried first, then texture locators. StoreTransformComponent tests m_object first
    // as well, so a locator is reached just when m_object is null.
    m_object = LxoLookup(m_objects, id);
    if (!m_object) {
        m_material = nullptr;
        m_textureLocator = LxoLookup(m_textureLocators, id);
        return;
    }
    // A transform item that repeats another one (its "source") starts from its values.
    if (m_itemKind == ItemKind::Scale) {
        // A "source" link has to precede "xfrmcore" for this to find anything; without one the id
        // is -2 and the lookup gives null. Filing this item's id too lets a further item name it
        // as its own source, so chains of repeats work.
        if (LXtObjectData* source = LxoLookup(m_scales, m_linkSourceId)) {
            Copy3(m_object->scale, source->scale);
            m_scales.Insert(m_itemId, m_object);
        }
    } else if (m_itemKind == ItemKind::Rotation) {
        if (LXtObjectData* source = LxoLookup(m_rotations, m_linkSourceId)) {
            Copy3(m_object->rotation, source->rotation);
            m_object->rotationOrder = source->rotationOrder;
            m_rotations.Insert(m_itemId, m_object);
        }
    } else if (LXtObjectData* source = LxoLookup(m_translations, m_linkSourceId)) {
        Copy3(m_object->position, source->position);
        m_translations.Insert(m_itemId, m_object);
    } else if (LXtObjectData* pivot = LxoLookup(m_pivotTranslations, m_linkSourceId)) {
        Copy3(m_object->pivot, pivot->pivot);
        m_pivotTranslations.Insert(m_itemId, m_object);
    }
}

LxResult LxoLoader::ProcessItemLink(const char* name, uint32_t id, uint32_t) {
    // Recorded for each item kind before the switch, since both the transforms and the naming of
    // instances and locators use it.
    if (strcasecmp(name, "source") == 0)
        m_linkSourceId = id;
    const bool parent = std::strcmp(name, "parent") == 0;
    switch (m_itemKind) {
    case ItemKind::Mask:
        // Kept for the "ptyp" string, which may turn this mask into a part of the parent. A parent
        // without a material record gives null, and the mask then stays a material of its own.
        if (parent)
            m_maskParent = LxoLookup(m_materials, id);
        break;
    case ItemKind::AdvancedMaterial:
        if (parent)
            m_material = MaterialFor(id);
        break;
    case ItemKind::ImageMap:
        if (parent) {
            // Cleared first, so that if MaterialFor throws, the material of an earlier item does
            // not stay current.
            m_material = nullptr;
            m_material = MaterialFor(id);
        } else if (std::strcmp(name, "shadeLoc") == 0 && m_material) {
            // One link name serves both uses: the id is looked up as a still and as a locator, and
            // a miss leaves the earlier find in place.
            if (LXtVideoStillData* still = LxoLookup(m_videoStills, id))
                m_videoStill = still;
            if (LXtTextureLocator* locator = LxoLookup(m_textureLocators, id))
                m_textureLocator = locator;
        }
        break;
    case ItemKind::Mesh:
        if (parent && m_object) {
            m_object->parentId = int32_t(id);
        } else if (std::strcmp(name, "meshInst") == 0 && m_geometry && m_object && id != m_object->itemId) {
            // An instance link naming the mesh itself would overwrite the mesh's own record.
            LXtObjectData* instance = Renew(m_objects, id, id);
            instance->sourceItemId = int32_t(m_object->itemId);
            instance->geometryId = int32_t(m_geometry->itemReferenceId);
            instance->name = m_object->name;
        }
        break;
    case ItemKind::MeshInstance:
    case ItemKind::Locator:
        if (!m_object)
            break;
        if (parent)
            m_object->parentId = int32_t(id);
        // An unnamed object takes the name of its source. m_linkSourceId is set above, so this
        // already works on the "source" link itself; a name once found is not replaced.
        if (m_object->name.IsEmpty())
            if (LXtObjectData* source = LxoLookup(m_objects, m_linkSourceId))
                m_object->name = source->name;
        break;
    case ItemKind::Translation:
    case ItemKind::Rotation:
    case ItemKind::Scale:
        // 0xFFFFFFFF is excluded because it fits the 32-bit id range and would otherwise be looked
        // up as a real id.
        if (strcasecmp(name, "xfrmcore") == 0 && id != 0xFFFFFFFFu)
            LinkTransform(id);
        break;
    default:
        break;
    }
    return kLxoOk;
}

// ---- channels ----------------------------------------------------------------------------

LxResult LxoLoader::ProcessItemChannelGeneral(uint32_t channel, uint16_t, uint32_t, int32_t integer, float real,
                                              const char* string) {
    const char* name = GetChannelName(channel);
    switch (m_itemKind) {
    case ItemKind::AdvancedMaterial: {
        if (!m_material)
            break;
        // A plain channel ends the colour vector before it; CurrentColor then gives null and stray
        // components are not written.
        m_colorVector = ColorVector::None;
        const struct {
            const char* channel;
            float LXtMaterialData::*field;
        } amounts[] = {{"opacity", &LXtMaterialData::opacity},
                       {"tranAmt", &LXtMaterialData::transparencyAmount},
                       {"diffAmt", &LXtMaterialData::diffuseAmount},
                       {"specAmt", &LXtMaterialData::specularAmount},
                       {"rough", &LXtMaterialData::roughness}};
        for (const auto& amount : amounts)
            if (std::strcmp(name, amount.channel) == 0)
                m_material->*amount.field = real;
        break;
    }
    case ItemKind::TextureLocator: {
        LXtTextureLocator* locator = LxoLookup(m_textureLocators, m_textureLocatorId);
        if (!locator)
            break;
        if (std::strcmp(name, "projType") == 0) {
            // Reset before the search so that an unknown name gives 0 and not the previous code.
            // "planar" stands at index 1 and gives 2.
            locator->projectionType = 0;
            for (uint16_t i = 0; i < 6; ++i)
                if (std::strcmp(string, kProjections[i]) == 0)
                    locator->projectionType = uint16_t(i + 1);
        } else if (std::strcmp(name, "projAxis") == 0) {
            locator->projectionAxis = uint16_t(integer);
        } else if (std::strcmp(name, "wrapU") == 0) {
            locator->wrapU = real;
        } else if (std::strcmp(name, "wrapV") == 0) {
            locator->wrapV = real;
        }
        break;
    }
    case ItemKind::Mesh:
    case ItemKind::MeshInstance:
    case ItemKind::Locator:
        if (m_object && std::strcmp(name, "visible") == 0)
            m_object->visibility = strcasecmp(string, "off") == 0 ? 1 : strcasecmp(string, "allOff") == 0 ? 2 : 0;
        break;
    case ItemKind::Translation:
    case ItemKind::Rotation:
    case ItemKind::Scale:
        m_component = 0;
        if (m_itemKind == ItemKind::Translation && std::strcmp(name, "type") == 0) {
            if (std::strcmp(string, "core") == 0)
                m_transformType = TransformType::Core;
            else if (std::strcmp(string, "piv") == 0)
                m_transformType = TransformType::Pivot;
            else
                m_itemKind = ItemKind::None;  // the item's other sub-chunks are ignored
        } else if (m_itemKind == ItemKind::Rotation && std::strcmp(name, "order") == 0) {
            // The index is the code: "yzx" at index 3 gives kLxoYZX. An unknown name leaves the
            // order unchanged.
            for (int32_t order = 0; order < 6; ++order) {
                if (strcasecmp(string, kRotationOrders[order]) != 0)
                    continue;
                if (m_object) {
                    m_object->rotationOrder = order;
                } else if (m_textureLocator) {
                    m_textureLocator->rotationOrder = order;
                    // An image map may already have copied this locator into its material, so the
                    // order is passed on to that copy as well.
                    if (m_textureLocator->material)
                        m_textureLocator->material->textureRotationOrder = order;
                }
            }
        }
        break;
    default:
        break;
    }
    return kLxoOk;
}

LxResult LxoLoader::ProcessItemChannelVector(const char* name, uint16_t, uint16_t) {
    if (m_itemKind != ItemKind::AdvancedMaterial || !m_material)
        return kLxoOk;
    // Components are counted from 0 for each vector. Alpha is set to 1 in advance because a colour
    // may come with three components; a fourth one overwrites it.
    m_component = 0;
    m_colorVector = std::strcmp(name, "lumiCol") == 0   ? ColorVector::Luminous
                    : std::strcmp(name, "diffCol") == 0 ? ColorVector::Diffuse
                    : std::strcmp(name, "specCol") == 0 ? ColorVector::Specular
                                                        : ColorVector::None;
    if (float* color = CurrentColor())
        color[3] = 1.0f;
    return kLxoOk;
}

// Callers must have checked m_material, as it is read here without a test. The result points into
// that material and is null when no known colour is current.
float* LxoLoader::CurrentColor() {
    switch (m_colorVector) {
    case ColorVector::Luminous:
        return m_material->luminous;
    case ColorVector::Diffuse:
        return m_material->diffuse;
    case ColorVector::Specular:
        return m_material->specular;
    case ColorVector::None:
        break;
    }
    return nullptr;
}

// One component of a translation, rotation or scale into the object or the
// texture locator the transform item moves. Components past the third are dropped.
void LxoLoader::StoreTransformComponent(float value) {
    const uint32_t i = m_component;
    if (i >= 3)
        return;
    if (m_object) {
        if (m_itemKind == ItemKind::Translation) {
            // A translation is a pivot by its own type or because its source is filed as one.
            // Pivots have a table of their own, so that LinkTransform can tell which of the two
            // vectors a repeating item should start from.
            if (m_transformType == TransformType::Pivot || LxoLookup(m_pivotTranslations, m_linkSourceId)) {
                m_object->pivot[i] = value;
                m_pivotTranslations.Insert(m_itemId, m_object);
            } else {
                m_object->position[i] = value;
                m_translations.Insert(m_itemId, m_object);
            }
        } else if (m_transformType == TransformType::Core) {
            const bool rotation = m_itemKind == ItemKind::Rotation;
            (rotation ? m_object->rotation : m_object->scale)[i] = value;
            (rotation ? m_rotations : m_scales).Insert(m_itemId, m_object);
        }
        return;
    }
    if (!m_textureLocator || m_transformType != TransformType::Core)
        return;
    LXtTextureLocator& locator = *m_textureLocator;
    // Set once an image map has taken the locator. Values read before that are copied by
    // TakeImageMap, later ones are written to both records here, so the order of the items does
    // not matter for the transform.
    LXtMaterialData* material = locator.material;
    if (m_itemKind == ItemKind::Translation) {
        locator.translation[i] = value;
        if (material)
            material->textureTranslation[i] = value;
    } else if (m_itemKind == ItemKind::Rotation) {
        locator.rotation[i] = value;
        if (material)
            material->textureRotation[i] = value;
    } else {
        locator.scale[i] = value;
        if (material)
            material->textureScale[i] = value;
    }
}

LxResult LxoLoader::ProcessItemChannelVectorValue(const char*, uint16_t, int32_t, float real, const char*) {
    switch (m_itemKind) {
    case ItemKind::AdvancedMaterial:
        if (!m_material)
            break;
        if (float* color = CurrentColor())
            if (m_component < 4)
                color[m_component] = real;
        // Counts dropped components too, so that those after them keep their places.
        ++m_component;
        break;
    case ItemKind::Translation:
    case ItemKind::Rotation:
    case ItemKind::Scale:
        StoreTransformComponent(real);
        ++m_component;
        break;
    default:
        break;
    }
    return kLxoOk;
}

// The current image map's still and locator become the material's texture.
void LxoLoader::TakeImageMap(LXtMaterialData& material) {
    // A missing still or locator leaves the material's earlier values. The file name is copied, so
    // the still's "filename" must have been read before the image map's "effect".
    if (m_videoStill)
        material.imageFileName = m_videoStill->fileName;
    if (m_textureLocator) {
        LXtTextureLocator& locator = *m_textureLocator;
        material.projectionType = locator.projectionType;
        material.projectionAxis = locator.projectionAxis;
        material.wrapU = locator.wrapU;
        material.wrapV = locator.wrapV;
        material.uvMapName = locator.uvMapName;
        // The link back lets later rotation orders and transform components reach the material.
        // The UV map name and the projection and wrap values are not passed on that way; they must
        // be in the locator by now.
        locator.material = &material;
        Copy3(material.textureTranslation, locator.translation);
        Copy3(material.textureRotation, locator.rotation);
        material.textureRotationOrder = locator.rotationOrder;
        Copy3(material.textureScale, locator.scale);
    }
}

LxResult LxoLoader::ProcessItemChannelString(const char* name, const char* value) {
    switch (m_itemKind) {
    case ItemKind::Mask: {
        if (!m_material)
            break;
        // A part of the material it hangs from, not a material of its own:
        // the polygons it selects carry that material's tag.
        if (std::strcmp(name, "ptyp") == 0) {
            // If the parent is itself a part, its own material is used, so a part of a part points
            // straight at the material that holds the texture.
            LXtMaterialData* const whole = m_maskParent && m_maskParent->partOf ? m_maskParent->partOf : m_maskParent;
            if (std::strcmp(value, "Part") != 0 || !whole || whole == m_material)
                break;
            // A "ptag" read before "ptyp" has filed this record under its tag. The entry is
            // removed just when it still holds this record, since another mask with the same tag
            // may have replaced it. With the partOf test below, either order of the two strings
            // ends with an untagged part.
            LXtMaterialData* filed = nullptr;
            if (m_material->tagIndex != -2 && m_materialsByTag.Find(uint32_t(m_material->tagIndex), filed) &&
                filed == m_material)
                m_materialsByTag.Remove(uint32_t(m_material->tagIndex));
            m_material->tagIndex = -2;
            m_material->partOf = whole;
            break;
        }
        if (std::strcmp(name, "ptag") != 0 || m_material->partOf)
            break;
        // An empty tag falls back to the material's name; if that is empty too, the material stays
        // unfiled. The tag is numbered by TagNumber as the polygon tags are, so the two numbers
        // can be matched.
        const CXTString<char> tag = *value ? CXTString<char>(value) : m_material->name;
        if (tag.IsEmpty())
            break;
        m_material->name = tag;
        m_material->tagIndex = int32_t(TagNumber(tag.GetString()));
        m_materialsByTag.Insert(uint32_t(m_material->tagIndex), m_material);
        break;
    }
    case ItemKind::ImageMap:
        if (std::strcmp(name, "effect") != 0 || !m_material ||
            (std::strcmp(value, "diffColor") != 0 && std::strcmp(value, "lumiColor") != 0))
            break;
        // This is where the image map is applied: its "parent" and "shadeLoc" links must have been
        // read before the "effect" string. Effects other than diffuse and luminous colour do not
        // touch the texture.
        if (LXtMaterialData* whole = m_material->partOf) {
            // A part showing another image than its material's stays out:
            // the material keeps its own texture.
            if (m_videoStill && !whole->imageFileName.IsEmpty() && whole->imageFileName != m_videoStill->fileName)
                break;
            TakeImageMap(*whole);
            // The material has room for one uvMapName, which TakeImageMap has just replaced with
            // this part's; the list keeps the names of all parts taken.
            if (m_textureLocator && !m_textureLocator->uvMapName.IsEmpty())
                whole->partUvMapNames.Add(m_textureLocator->uvMapName);
            break;
        }
        TakeImageMap(*m_material);
        break;
    case ItemKind::TextureLocator:
        if (std::strcmp(name, "uvMap") == 0)
            if (LXtTextureLocator* locator = LxoLookup(m_textureLocators, m_textureLocatorId))
                locator->uvMapName = value;
        break;
    case ItemKind::VideoStill:
        if (std::strcmp(name, "filename") == 0)
            if (LXtVideoStillData* still = LxoLookup(m_videoStills, m_videoStillId))
                still->fileName = value;
        break;
    default:
        break;
    }
    return kLxoOk;
}

}  // namespace kelvane
