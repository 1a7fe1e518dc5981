// LXtGeomData: the geometry of one LXO mesh layer as the LXO loader, import,
// export and update share it: points, polygons and curves with their material
// tags, and named vertex-map layers of texture coordinates, normals and
// vertex colours. Plain data with find-or-create and release operations;
// all of its memory comes from the core allocator.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <tuple>

#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// Standard-container allocator over the core allocator.
template <class T>
struct LxoCoreAllocator {
    typedef T value_type;
    LxoCoreAllocator() = default;
    template <class U>
    LxoCoreAllocator(const LxoCoreAllocator<U>&) {}
    T* allocate(size_t n) {
        void* block = n > SIZE_MAX / sizeof(T) ? nullptr : xmalloc(n * sizeof(T));
        if (!block)
            xThrowMemoryException();
        return static_cast<T*>(block);
    }
    void deallocate(T* pointer, size_t) { xfree(pointer); }
    template <class U>
    bool operator==(const LxoCoreAllocator<U>&) const { return true; }
    template <class U>
    bool operator!=(const LxoCoreAllocator<U>&) const { return false; }
};

// A map ordered by its U4 key, on the core allocator.
template <class V>
using LxoIndexMap = std::map<uint32_t, V, std::less<uint32_t>, LxoCoreAllocator<std::pair<const uint32_t, V>>>;

// One vertex-map value of N floats.
template <int N>
struct VectData_t {
    float value[N];
};

// One named vertex-map layer: a value per vertex ('VMAP'), and values of a
// vertex as seen from one polygon ('VMAD') that override it there.
template <int N>
class LXtLayerData_t {
public:
    KELVANE_DECLARE_XALLOC

    // Keeps the value already recorded for the pair; a new one is dropped.
    // A mesh's corners come polygon by polygon: the last polygon of the map,
    // or a place after it, is tried before a search.
    void AddVMAD(uint32_t polygon, uint32_t vertex, const VectData_t<N>& value) {
        auto found = discontinuous.end();
        if (discontinuous.empty() || std::prev(found)->first < polygon) {
            found = discontinuous.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(polygon),
                                               std::forward_as_tuple());
        } else if (std::prev(found)->first == polygon) {
            --found;
        } else {
            found = discontinuous.lower_bound(polygon);
            if (found->first != polygon)
                found = discontinuous.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(polygon),
                                                   std::forward_as_tuple());
        }
        found->second.emplace(vertex, value);
    }

    // The value at one polygon corner: the polygon's own value for the vertex
    // first, else the vertex's continuous value; null when neither exists.
    const VectData_t<N>* getVectData(uint32_t polygon, uint32_t vertex) const {
        auto inner = discontinuous.find(polygon);
        if (inner != discontinuous.end()) {
            auto found = inner->second.find(vertex);
            if (found != inner->second.end())
                return &found->second;
        }
        auto found = continuous.find(vertex);
        return found != continuous.end() ? &found->second : nullptr;
    }

    CXTString<char> name;
    LxoIndexMap<VectData_t<N>> continuous;                   // vertex -> value
    LxoIndexMap<LxoIndexMap<VectData_t<N>>> discontinuous;  // polygon -> vertex -> value
};

// One polygon or curve; the index array is owned and freed by LXtGeomData::Release.
struct LXtPolyData {
    uint32_t* indices = nullptr;
    uint16_t count = 0;
    int32_t tag = -2;  // material tag index, -2 for none
};

class LXtGeomData {
public:
    KELVANE_DECLARE_XALLOC

    explicit LXtGeomData(uint32_t itemReferenceId = 0) : itemReferenceId(itemReferenceId) {}
    ~LXtGeomData();
    LXtGeomData(const LXtGeomData&) = delete;
    LXtGeomData& operator=(const LXtGeomData&) = delete;

    // The layer of that name (null is the empty name), created at the end of
    // its list when there is none.
    LXtLayerData_t<2>* AddNewUVLayer(const char* name);
    LXtLayerData_t<3>* AddNewNormalLayer(const char* name);
    LXtLayerData_t<4>* AddNewVCLayer(const char* name);

    // Frees points, layers and polygons so the record can be filled again;
    // kind, item reference id and pivot stay.
    void Release();
    // Frees every polygon's indices and the polygon array (count and room 0).
    void ReleasePolygons();

    uint32_t kind = 0;  // 0 none yet, 1 faces, 2 curves (of the last polygon added)
    uint32_t itemReferenceId;
    float pivot[3] = {0.0f, 0.0f, 0.0f};
    float (*points)[3] = nullptr;  // from xmalloc
    uint32_t pointCount = 0;
    CXArray<LXtLayerData_t<2>*> uvLayers;
    CXArray<LXtLayerData_t<3>*> normalLayers;
    CXArray<LXtLayerData_t<4>*> colorLayers;
    LXtPolyData* polygons = nullptr;  // from xmalloc, every entry constructed
    uint32_t polygonCapacity = 0;     // constructed entries of polygons
    uint32_t polygonCount = 0;        // used entries
    int32_t materialTag = -2;
};

}  // namespace kelvane
