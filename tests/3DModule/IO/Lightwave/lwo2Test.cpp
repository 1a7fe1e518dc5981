#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "AllocationWatch.h"
#include "LightwaveBytes.h"
#include "ScratchFolder.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XThread.h"

namespace {

using namespace lwtest;
using kelvane::xFourCC;

std::string corpus(char const* name) { return std::string(TRELMOR_CORPUS_DIR) + "/" + name; }

template <class T>
int listLength(T* list) {
    int n = 0;
    for (; list; list = list->next)
        ++n;
    return n;
}

// An object loaded from a file; null when the load failed.
struct Loaded {
    st_lwObject* object = nullptr;
    unsigned int failureId = 0xDEADBEEF;
    int failurePosition = -7;
    explicit Loaded(std::string const& path) { object = lwGetFile(path.c_str(), &failureId, &failurePosition); }
    ~Loaded() { lwFreeObject(object); }
    st_lwObject* operator->() const { return object; }
    st_lwLayer* layer(int i) const {
        st_lwLayer* l = object->layers;
        while (i-- > 0 && l)
            l = l->next;
        return l;
    }
};

// ---- corpus ------------------------------------------------------------------------------

class LightwaveCorpusObject : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(corpus("lwo")))
            GTEST_SKIP() << "no corpus";
    }
};

TEST_F(LightwaveCorpusObject, HierarchyHasFourLayers) {
    Loaded loaded(corpus("lwo/hierarchy.lwo"));
    ASSERT_NE(loaded.object, nullptr);
    EXPECT_EQ(loaded->layerCount, 4);
    struct Expect {
        int number, parent, points, polygons;
    } const expected[] = {{3, 4, 8, 6}, {4, -1, 266, 288}, {2, 3, 8, 6}, {1, 4, 8, 6}};
    int wghtMaps = 0;
    for (int i = 0; i < 4; ++i) {
        st_lwLayer* layer = loaded.layer(i);
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->number, expected[i].number) << i;
        EXPECT_EQ(layer->parentNumber, expected[i].parent) << i;
        EXPECT_EQ(layer->points.count, expected[i].points) << i;
        EXPECT_EQ(layer->polygons.count, expected[i].polygons) << i;
        for (st_lwVMap* vmap = layer->vmaps; vmap; vmap = vmap->next)
            wghtMaps += vmap->type == xFourCC("WGHT");
        // Every polygon has its surface after loading.
        for (int p = 0; p < layer->polygons.count; ++p)
            EXPECT_NE(layer->polygons.polygons[p].surface, nullptr);
    }
    EXPECT_EQ(loaded.layer(4), nullptr);
    EXPECT_EQ(loaded->surfaceCount, 3);
    EXPECT_EQ(listLength(loaded->surfaces), 3);
    EXPECT_EQ(wghtMaps, 2);
}

TEST_F(LightwaveCorpusObject, UvTestHasOneLayerOfQuads) {
    Loaded loaded(corpus("lwo/uvtest.lwo"));
    ASSERT_NE(loaded.object, nullptr);
    st_lwLayer* layer = loaded.layer(0);
    EXPECT_EQ(loaded->layerCount, 1);
    EXPECT_EQ(layer->points.count, 64);
    ASSERT_EQ(layer->polygons.count, 16);
    for (int p = 0; p < 16; ++p)
        EXPECT_EQ(layer->polygons.polygons[p].vertexCount, 4);
    ASSERT_EQ(layer->vmapCount, 1);
    EXPECT_EQ(layer->vmaps->type, xFourCC("TXUV"));
    EXPECT_STREQ(layer->vmaps->name, "uvtest");
    EXPECT_EQ(loaded->clipCount, 1);
    EXPECT_EQ(loaded->surfaceCount, 16);
    // Every point carries its UV value.
    for (int i = 0; i < layer->points.count; ++i)
        EXPECT_EQ(layer->points.points[i].vmapCount, 1) << i;
}

TEST_F(LightwaveCorpusObject, UglyVertexColorsHasPointAndPolygonMaps) {
    Loaded loaded(corpus("lwo/UglyVertexColors.lwo"));
    ASSERT_NE(loaded.object, nullptr);
    st_lwLayer* layer = loaded.layer(0);
    EXPECT_EQ(layer->points.count, 1628);
    EXPECT_EQ(layer->polygons.count, 1735);
    bool colourPerPoint = false, colourPerPolygon = false, texture = false;
    for (st_lwVMap* vmap = layer->vmaps; vmap; vmap = vmap->next) {
        std::string const name = vmap->name ? vmap->name : "";
        if (name == "MyVColor" && vmap->type == xFourCC("RGB "))
            (vmap->perPolygon ? colourPerPolygon : colourPerPoint) = true;
        texture |= name == "Texture";
    }
    EXPECT_TRUE(colourPerPoint);
    EXPECT_TRUE(colourPerPolygon);
    EXPECT_TRUE(texture);
    EXPECT_EQ(loaded->envelopeCount, 1);
    EXPECT_EQ(loaded->clipCount, 1);
    EXPECT_EQ(loaded->surfaceCount, 3);
}

TEST_F(LightwaveCorpusObject, LightWave5SphereAndSceneCube) {
    {
        Loaded sphere(corpus("lwo/sphere_with_mat_gloss_10pc.lwo"));
        ASSERT_NE(sphere.object, nullptr);
        EXPECT_EQ(sphere->layerCount, 1);
        EXPECT_EQ(sphere.layer(0)->points.count, 266);
        EXPECT_EQ(sphere.layer(0)->polygons.count, 288);
        EXPECT_EQ(sphere->surfaceCount, 1);
    }
    Loaded cube(corpus("lws/simple_cube.lwo"));
    ASSERT_NE(cube.object, nullptr);
    EXPECT_EQ(cube.layer(0)->points.count, 8);
    ASSERT_EQ(cube.layer(0)->polygons.count, 6);
    for (int p = 0; p < 6; ++p)
        EXPECT_EQ(cube.layer(0)->polygons.polygons[p].vertexCount, 4);
}

}  // namespace
