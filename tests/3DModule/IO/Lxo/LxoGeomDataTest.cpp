/*
 * Exercises the LXtGeomData record and its named UV, normal and colour layers: what a new one
 * holds, how layers and per-corner values are looked up, and what Release clears. Fill puts
 * something in each kind of storage, so the release and allocator tests cover points, polygon
 * records, index arrays and layers at once. Memory handed to the record comes from xmalloc, since
 * the record takes it over and frees it, either in Release or in its destructor.
 */
#include "3DModule/IO/Lxo/LxoGeomData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

// Fills every kind of storage the record owns.
void Fill(LXtGeomData& geometry) {
    geometry.pointCount = 3;
    geometry.points = static_cast<float(*)[3]>(xmalloc(3 * sizeof(float[3])));
    std::memset(geometry.points, 0, 3 * sizeof(float[3]));
    geometry.polygonCapacity = 4;
    // xmalloc returns raw memory, so the four records are constructed in place before one is
    // assigned. Just the first is in use: polygonCapacity is 4 while polygonCount is 1.
    geometry.polygons = xTConstructArray(static_cast<LXtPolyData*>(xmalloc(4 * sizeof(LXtPolyData))), 4);
    geometry.polygonCount = 1;
    geometry.polygons[0].count = 3;
    geometry.polygons[0].tag = 0;
    geometry.polygons[0].indices = static_cast<uint32_t*>(xmalloc(3 * sizeof(uint32_t)));
    geometry.materialTag = 1;
    geometry.AddNewUVLayer("Texture")->continuous.emplace(0, VectData_t<2>{{0.5f, 0.5f}});
    geometry.AddNewNormalLayer("Normals")->AddVMAD(0, 1, VectData_t<3>{{0, 0, 1}});
    geometry.AddNewVCLayer("Color")->continuous.emplace(2, VectData_t<4>{{1, 0, 0, 1}});
}

TEST(LxoGeomDataTest, NewRecordIsEmpty) {
    LXtGeomData geometry(0x4001);
    EXPECT_EQ(geometry.kind, 0u);
    EXPECT_EQ(geometry.itemReferenceId, 0x4001u);
    EXPECT_EQ(geometry.pointCount, 0u);
    EXPECT_EQ(geometry.polygons, nullptr);
    EXPECT_EQ(geometry.polygonCount, 0u);
    EXPECT_EQ(geometry.materialTag, -2);
    EXPECT_EQ(geometry.uvLayers.GetSize() + geometry.normalLayers.GetSize() + geometry.colorLayers.GetSize(), 0);
    LXtPolyData polygon;
    EXPECT_EQ(polygon.indices, nullptr);
    EXPECT_EQ(polygon.count, 0);
    EXPECT_EQ(polygon.tag, -2);
}

TEST(LxoGeomDataTest, LayersAreFoundByExactName) {
    LXtGeomData geometry;
    LXtLayerData_t<2>* texture = geometry.AddNewUVLayer("Texture");
    // Adding a name that exists hands back the layer already there, so callers can use this call
    // as find-or-create. Case counts: "texture" gets a second layer.
    EXPECT_EQ(geometry.AddNewUVLayer("Texture"), texture);
    LXtLayerData_t<2>* lower = geometry.AddNewUVLayer("texture");
    EXPECT_NE(lower, texture);
    ASSERT_EQ(geometry.uvLayers.GetSize(), 2);
    EXPECT_EQ(geometry.uvLayers[1], lower);
    EXPECT_STREQ(lower->name.GetString(), "texture");
    // A null name is the empty name.
    EXPECT_EQ(geometry.AddNewVCLayer(nullptr), geometry.AddNewVCLayer(""));
    EXPECT_EQ(geometry.colorLayers.GetSize(), 1);
    EXPECT_EQ(geometry.normalLayers.GetSize(), 0);
}

TEST(LxoGeomDataTest, FirstDiscontinuousValueStays) {
    LXtLayerData_t<2> layer;
    layer.AddVMAD(5, 2, {{1, 1}});
    // The pair of polygon 5 and vertex 2 already has a value, so {9, 9} is dropped. Polygon 5 with
    // vertex 3 is a new pair and is stored.
    layer.AddVMAD(5, 2, {{9, 9}});
    layer.AddVMAD(5, 3, {{2, 2}});
    layer.AddVMAD(1, 7, {{3, 3}});
    // Polygons out of order: one between two others, and more corners of an earlier one.
    layer.AddVMAD(3, 4, {{4, 4}});
    layer.AddVMAD(1, 7, {{8, 8}});
    layer.AddVMAD(1, 6, {{5, 5}});
    ASSERT_EQ(layer.discontinuous.size(), 3u);
    // Ascending polygon order, then ascending vertex order.
    std::vector<uint32_t> polygons;
    for (const auto& polygon : layer.discontinuous)
        polygons.push_back(polygon.first);
    EXPECT_EQ(polygons, (std::vector<uint32_t>{1, 3, 5}));
    const auto& inner = layer.discontinuous.at(5);
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner.at(2).value[0], 1.0f);
    EXPECT_EQ(inner.at(3).value[0], 2.0f);
    const auto& first = layer.discontinuous.at(1);
    ASSERT_EQ(first.size(), 2u);
    // Vertex 6 was added after vertex 7 yet comes first, because the inner map is ordered by key.
    EXPECT_EQ(first.begin()->first, 6u);
    EXPECT_EQ(first.at(7).value[0], 3.0f);
    EXPECT_EQ(layer.discontinuous.at(3).at(4).value[0], 4.0f);
}

TEST(LxoGeomDataTest, ReleaseEmptiesAndAllowsRefill) {
    LXtGeomData empty;
    empty.Release();
    EXPECT_EQ(empty.materialTag, -2);
    EXPECT_EQ(empty.polygonCount, 0u);

    LXtGeomData geometry(7);
    geometry.kind = 1;
    geometry.pivot[1] = 2.0f;
    Fill(geometry);
    // Gets the layer that Fill made, with its one entry, not a new one. The pointer is dead after
    // Release.
    LXtLayerData_t<3>* normals = geometry.AddNewNormalLayer("Normals");
    EXPECT_EQ(normals->discontinuous.size(), 1u);
    geometry.Release();
    EXPECT_EQ(geometry.points, nullptr);
    EXPECT_EQ(geometry.pointCount, 0u);
    EXPECT_EQ(geometry.polygons, nullptr);
    EXPECT_EQ(geometry.polygonCount, 0u);
    EXPECT_EQ(geometry.materialTag, -2);
    EXPECT_EQ(geometry.uvLayers.GetSize() + geometry.normalLayers.GetSize() + geometry.colorLayers.GetSize(), 0);
    // Kind, reference id and pivot stay.
    EXPECT_EQ(geometry.kind, 1u);
    EXPECT_EQ(geometry.itemReferenceId, 7u);
    EXPECT_EQ(geometry.pivot[1], 2.0f);
    // The old layers are gone: a new one starts empty. Refilled, the
    // destructor frees everything again (the sanitizer build checks for leaks).
    EXPECT_TRUE(geometry.AddNewNormalLayer("Normals")->discontinuous.empty());
    Fill(geometry);
}

TEST(LxoGeomDataTest, RecordAndLayersUseTheCoreAllocator) {
    // Static storage lets the lambdas below count without a capture, which a conversion to a plain
    // function pointer needs. The reset keeps repeated runs in one process from adding up.
    static int allocations = 0;
    allocations = 0;
    memoryCallbackNotify = {[](uint64_t size, uint64_t kind) -> void* {
                                ++allocations;
                                return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
                            },
                            [](void* p, uint64_t size) { return std::realloc(p, size); },
                            [](void* p, uint64_t) { std::free(p); }};
    LXtGeomData* geometry = new LXtGeomData(1);
    Fill(*geometry);
    // The delete runs while the hooks are still set, so blocks taken through them are also given
    // back through them before the table is cleared.
    delete geometry;
    memoryCallbackNotify = {nullptr, nullptr, nullptr};
    // The record, points, polygons, indices, three layers, their names and map nodes.
    EXPECT_GE(allocations, 10);
}

}  // namespace
}  // namespace kelvane
