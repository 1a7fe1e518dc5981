// LXtGeomData: find-or-create of vertex-map layers and release of a layer's geometry.
#include "3DModule/IO/Lxo/LxoGeomData.h"

#include <cstring>

namespace kelvane {
namespace {

// First layer of the list with that exact name, else a new one appended.
template <int N>
LXtLayerData_t<N>* FindOrAddLayer(CXArray<LXtLayerData_t<N>*>& list, const char* name) {
    // A null name is treated as empty on both sides of the comparison, so null and "" find the
    // same layer.
    const char* wanted = name ? name : "";
    for (int i = 0; i < list.GetSize(); ++i)
        if (std::strcmp(list[i]->name.GetString() ? list[i]->name.GetString() : "", wanted) == 0)
            return list[i];
    // The unique_ptr owns the layer until the list holds it, so an exception from the assignment
    // or from Add does not leak it.
    std::unique_ptr<LXtLayerData_t<N>> layer(new LXtLayerData_t<N>);
    layer->name = wanted;
    list.Add(layer.get());
    return layer.release();
}

template <int N>
void DeleteLayers(CXArray<LXtLayerData_t<N>*>& list) {
    // The list stores plain pointers, so the layers are deleted before the entries are dropped.
    for (int i = 0; i < list.GetSize(); ++i)
        delete list[i];
    list.RemoveAll(true);
}

}  // namespace

LXtGeomData::~LXtGeomData() {
    Release();
    uvLayers.RemoveAll(false);
    normalLayers.RemoveAll(false);
    colorLayers.RemoveAll(false);
}

LXtLayerData_t<2>* LXtGeomData::AddNewUVLayer(const char* name) { return FindOrAddLayer(uvLayers, name); }
LXtLayerData_t<3>* LXtGeomData::AddNewNormalLayer(const char* name) { return FindOrAddLayer(normalLayers, name); }
LXtLayerData_t<4>* LXtGeomData::AddNewVCLayer(const char* name) { return FindOrAddLayer(colorLayers, name); }

// Also run by the destructor, so it puts pointers, counts and tag back to their initial values.
void LXtGeomData::Release() {
    xfree(points);
    points = nullptr;
    pointCount = 0;
    DeleteLayers(uvLayers);
    DeleteLayers(normalLayers);
    DeleteLayers(colorLayers);
    ReleasePolygons();
    materialTag = -2;
}

void LXtGeomData::ReleasePolygons() {
    // Goes up to polygonCapacity, not polygonCount, because entries beyond the used ones are
    // constructed too.
    for (uint32_t i = 0; i < polygonCapacity; ++i) {
        xfree(polygons[i].indices);
        polygons[i] = LXtPolyData();
    }
    // The array is raw xmalloc memory, so its entries are destroyed explicitly before the block is
    // freed.
    xTDestroyArray(polygons, polygonCapacity);
    xfree(polygons);
    polygons = nullptr;
    polygonCapacity = 0;
    polygonCount = 0;
}

}  // namespace kelvane
