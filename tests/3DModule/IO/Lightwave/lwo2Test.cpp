#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "AllocationWatch.h"
#include "HostWithoutReallocation.h"
#include "LightwaveBytes.h"
#include "LightwaveScenes.h"
#include "ScratchFolder.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XThread.h"

namespace {

using namespace lwtest;
using kelvane::xFourCC;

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

// ---- hand-built files ------------------------------------------------------------------------

std::string const kSquare = points({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});

class LightwaveObject : public ::testing::Test {
protected:
    ScratchFolder m_folder;
    int m_files = 0;
    // Writes the bytes to a new file and loads it.
    std::string write(std::string const& bytes) {
        std::string const path = m_folder / ("object" + std::to_string(m_files++) + ".lwo");
        writeBytes(path, bytes);
        return path;
    }
};

TEST_F(LightwaveObject, HeaderFailuresAndTheirPositions) {
    struct Case {
        std::string bytes;
        unsigned int failureId;
        int failurePosition;
    } const cases[] = {
        {id("FORM") + u4(4), 0xDEADBEEF, -7},              // shorter than a header: untouched
        {id("FOR4") + u4(4) + id("LWO2"), 0xDEADBEEF, 12},  // not a form
        {id("FORM") + u4(4) + id("LWO9"), 0xDEADBEEF, 12},  // not an object form
    };
    for (Case const& c : cases) {
        Loaded loaded(write(c.bytes));
        EXPECT_EQ(loaded.object, nullptr);
        EXPECT_EQ(loaded.failureId, c.failureId);
        EXPECT_EQ(loaded.failurePosition, c.failurePosition);
    }
    Loaded missing(m_folder / "absent.lwo");
    EXPECT_EQ(missing.object, nullptr);
    EXPECT_EQ(missing.failurePosition, -7);
}

TEST_F(LightwaveObject, LayersPointsAndPolygons) {
    // No LAYR: one layer 0 with no parent. An odd-sized TAGS chunk is
    // followed by its pad byte. Count word 0x8003: 3 corners, flags 0x8000.
    {
        std::string const oddTags = id("TAGS") + u4(3) + "ab" + std::string(2, '\0');
        Loaded loaded(write(file("LWO2", oddTags + kSquare + faces({{0, 1, 2}}, 0x8000))));
        ASSERT_NE(loaded.object, nullptr);
        EXPECT_EQ(loaded->layerCount, 1);
        st_lwLayer* layer = loaded.layer(0);
        EXPECT_EQ(layer->number, 0);
        EXPECT_EQ(layer->parentNumber, -1);
        ASSERT_EQ(layer->polygons.count, 1);
        EXPECT_EQ(layer->polygons.polygons[0].vertexCount, 3);
        EXPECT_EQ(layer->polygons.polygons[0].flags, 0x8000);
        EXPECT_EQ(layer->polygons.polygons[0].type, xFourCC("FACE"));
        EXPECT_STREQ(loaded->tags.tags[0], "ab");
        EXPECT_FLOAT_EQ(layer->polygons.polygons[0].normal[2], 1.0f);
    }
    // LAYR ending after its name keeps parent -1; a second PNTS appends and
    // the POLS after it indexes from the latest points.
    {
        Loaded loaded(write(file("LWO2", layr(5, "first") + kSquare + layr(6, "second", 5) + kSquare +
                                             points({{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}) + faces({{0, 1, 2}}))));
        ASSERT_NE(loaded.object, nullptr);
        EXPECT_EQ(loaded->layerCount, 2);
        EXPECT_EQ(loaded.layer(0)->parentNumber, -1);
        EXPECT_STREQ(loaded.layer(0)->name, "first");
        st_lwLayer* second = loaded.layer(1);
        EXPECT_EQ(second->number, 6);
        EXPECT_EQ(second->parentNumber, 5);
        EXPECT_EQ(second->points.count, 7);
        ASSERT_EQ(second->polygons.count, 1);
        EXPECT_EQ(second->polygons.polygons[0].vertices[2].index, 6);
        // The box of the points: no BBOX chunk.
        EXPECT_EQ(std::vector<float>(second->bbox, second->bbox + 6), (std::vector<float>{0, 0, 0, 6, 6, 5}));
        // Each point knows its polygons.
        EXPECT_EQ(second->points.points[4].polygonCount, 1);
        EXPECT_EQ(second->points.points[0].polygonCount, 0);
    }
}

// What a load gives, as text: layers, points, polygons with their corners
// and surface names, and tags.
std::string Digest(st_lwObject const* object) {
    std::string out;
    for (st_lwLayer const* layer = object->layers; layer; layer = layer->next) {
        out += "layer " + std::to_string(layer->number) + "\n";
        for (int i = 0; i < layer->points.count; ++i)
            for (float const c : layer->points.points[i].pos)
                out += std::to_string(c) + " ";
        for (int i = 0; i < layer->polygons.count; ++i) {
            st_lwPolygon const& polygon = layer->polygons.polygons[i];
            out += "\nface " + std::to_string(polygon.type) + ":";
            for (int j = 0; j < polygon.vertexCount; ++j)
                out += " " + std::to_string(polygon.vertices[j].index);
            if (polygon.surface && polygon.surface->name)
                out += std::string(" ") + polygon.surface->name;
        }
        out += "\n";
    }
    for (int i = 0; i < object->tags.count; ++i)
        out += std::string(object->tags.tags[i]) + "\n";
    return out;
}

// Under a host allocator without a reallocation (blocks the C library's
// realloc would reject) the lists that grow chunk by chunk (points,
// polygons, corners, tags) and the texts of a LightWave 5 object are copied
// into the host's blocks and load as with the C library.
TEST_F(LightwaveObject, HostWithoutReallocationLoadsAlike) {
    std::string const tags = id("TAGS") + u4(8) + std::string("one\0two\0", 8);
    std::vector<std::string> const paths = {
        write(file("LWO2", tags + layr(5, "first") + kSquare + faces({{0, 1, 2}, {0, 2, 3}}) + layr(6, "second", 5) +
                               kSquare + points({{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}) + faces({{0, 1, 2}}) +
                               faces({{4, 5, 6}, {1, 2, 3}}))),
        corpus("lwo/sphere_with_mat_gloss_10pc.lwo"),  // LightWave 5
        corpus("lwo/hierarchy.lwo"),
    };
    for (std::string const& path : paths) {
        SCOPED_TRACE(path);
        if (!std::filesystem::exists(path))
            continue;
        std::string expected;
        {
            Loaded plain(path);
            ASSERT_NE(plain.object, nullptr);
            expected = Digest(plain.object);
        }
        kelvane::HostWithoutReallocation host;
        Loaded hosted(path);
        ASSERT_NE(hosted.object, nullptr);
        EXPECT_EQ(Digest(hosted.object), expected);
    }
}

TEST_F(LightwaveObject, BoundingBoxRules) {
    std::string const zeros = chunk("BBOX", std::string(24, '\0'));
    std::string const stored = chunk("BBOX", f4(-1) + f4(-2) + f4(-3) + f4(1) + f4(2) + f4(3));
    struct Case {
        std::string box;
        std::vector<float> expected;
    } const cases[] = {
        {"", {0, 0, 0, 1, 1, 0}},
        {zeros, {0, 0, 0, 1, 1, 0}},
        {stored, {-1, -2, -3, 1, 2, 3}},
    };
    for (Case const& c : cases) {
        Loaded loaded(write(file("LWO2", kSquare + c.box)));
        ASSERT_NE(loaded.object, nullptr);
        float const* box = loaded.layer(0)->bbox;
        EXPECT_EQ(std::vector<float>(box, box + 6), c.expected);
    }
}

TEST_F(LightwaveObject, TagsGiveSurfacesAndDefaultSurfaces) {
    // Tags Skin, Wood; only Wood has a SURF. Polygon 0 names Wood, polygon 1
    // nothing (tag 0: Skin), polygon 9 does not exist.
    std::string const body = tags({"Skin", "Wood"}) + surfChunk("Wood", sub("DIFF", f4(0.25f) + vx(0))) +
                             surfChunk("Wood", sub("DIFF", f4(0.75f) + vx(0))) + layr(0, "a") + kSquare +
                             faces({{0, 1, 2}, {0, 2, 3}}) + ptag("SURF", {{0, 1}, {9, 1}}) + layr(1, "b", 0) +
                             kSquare + faces({{0, 1, 2}});
    Loaded loaded(write(file("LWO2", body)));
    ASSERT_NE(loaded.object, nullptr);
    st_lwPolygon* a = loaded.layer(0)->polygons.polygons;
    st_lwPolygon* b = loaded.layer(1)->polygons.polygons;
    ASSERT_NE(a[0].surface, nullptr);
    EXPECT_STREQ(a[0].surface->name, "Wood");
    EXPECT_EQ(a[0].surface->diffuse, 0.75f);  // the later of two equal names
    ASSERT_NE(a[1].surface, nullptr);
    EXPECT_STREQ(a[1].surface->name, "Skin");
    EXPECT_EQ(a[1].surface, b[0].surface);  // one default surface for the tag, shared
    EXPECT_EQ(loaded->surfaceCount, 3);
    EXPECT_EQ(listLength(loaded->surfaces), 3);

    Loaded untagged(write(file("LWO2", kSquare + faces({{0, 1, 2}}))));
    ASSERT_NE(untagged.object, nullptr);
    EXPECT_EQ(untagged.layer(0)->polygons.polygons[0].surface, nullptr);
    EXPECT_EQ(untagged->surfaceCount, 0);
}

// A PTAG value or a LightWave 5 surface number naming no tag leaves its
// polygon without a surface, as in a file without tags; the rest of the
// object loads.
TEST_F(LightwaveObject, TagIndexesPastTheTagsLeaveTheirPolygonsWithoutASurface) {
    std::string const lwo2 = tags({"Wood"}) + surfChunk("Wood") + kSquare + faces({{0, 1, 2}, {0, 2, 3}, {0, 1, 3}}) +
                             ptag("SURF", {{1, 1}, {2, 70000}});
    std::string const pols = chunk("POLS", u2(3) + u2(0) + u2(1) + u2(2) + u2(1) +  // surface 1
                                               u2(3) + u2(0) + u2(2) + u2(3) + u2(4));  // surface 4 of 1
    std::string const lwob = kSquare + chunk("SRFS", s0("Wood")) + pols;
    for (std::string const& bytes : {file("LWO2", lwo2), file("LWOB", lwob)}) {
        Loaded loaded(write(bytes));
        ASSERT_NE(loaded.object, nullptr) << std::hex << loaded.failureId;
        st_lwPolygonList const& list = loaded.layer(0)->polygons;
        ASSERT_GE(list.count, 2);
        ASSERT_NE(list.polygons[0].surface, nullptr);
        EXPECT_STREQ(list.polygons[0].surface->name, "Wood");
        for (int p = 1; p < list.count; ++p)
            EXPECT_EQ(list.polygons[p].surface, nullptr) << p;
        EXPECT_EQ(loaded->surfaceCount, 1);
    }
}

TEST_F(LightwaveObject, EqualTagNamesWithoutASurfaceGetOneDefaultSurfaceEach) {
    // Tags 1 and 2 both read "A" and no SURF names it. In the first layer
    // each gets its own default surface (both looked up before either was
    // made); the second layer finds one of them by name for both tags.
    std::string const body = tags({"Wood", "A", "A"}) + surfChunk("Wood") + layr(0, "a") + kSquare +
                             faces({{0, 1, 2}, {0, 2, 3}, {0, 1, 3}}) + ptag("SURF", {{0, 1}, {1, 2}, {2, 0}}) +
                             layr(1, "b", 0) + kSquare + faces({{0, 1, 2}, {0, 2, 3}}) +
                             ptag("SURF", {{0, 2}, {1, 1}});
    Loaded loaded(write(file("LWO2", body)));
    ASSERT_NE(loaded.object, nullptr);
    st_lwPolygon* a = loaded.layer(0)->polygons.polygons;
    st_lwPolygon* b = loaded.layer(1)->polygons.polygons;
    ASSERT_TRUE(a[0].surface && a[1].surface && a[2].surface && b[0].surface);
    EXPECT_STREQ(a[0].surface->name, "A");
    EXPECT_STREQ(a[1].surface->name, "A");
    EXPECT_NE(a[0].surface, a[1].surface);
    EXPECT_STREQ(a[2].surface->name, "Wood");
    EXPECT_EQ(b[0].surface, b[1].surface);
    EXPECT_TRUE(b[0].surface == a[0].surface || b[0].surface == a[1].surface);
    EXPECT_EQ(loaded->surfaceCount, 3);
}

TEST_F(LightwaveObject, VertexMapsLinkPointsAndCorners) {
    std::string const uv = chunk("VMAP", id("TXUV") + u2(2) + s0("uv") + vx(0) + f4(0.5f) + f4(0.25f) + vx(9) +
                                             f4(1) + f4(1));  // point 9 does not exist
    std::string const seam = chunk("VMAD", id("TXUV") + u2(2) + s0("uv") + vx(2) + vx(0) + f4(0.75f) + f4(0) +
                                               vx(3) + vx(0) + f4(1) + f4(1));  // point 3 is no corner of 0
    std::string const empty = chunk("VMAP", id("RGB ") + u2(3) + s0("nothing"));
    Loaded loaded(write(file("LWO2", kSquare + faces({{0, 1, 2}}) + uv + seam + empty)));
    ASSERT_NE(loaded.object, nullptr);
    st_lwLayer* layer = loaded.layer(0);
    EXPECT_EQ(layer->vmapCount, 2);
    st_lwPoint const& p0 = layer->points.points[0];
    ASSERT_EQ(p0.vmapCount, 1);
    EXPECT_EQ(p0.vmapRefs[0].vmap->values[p0.vmapRefs[0].index][1], 0.25f);
    st_lwPolVert const* corners = layer->polygons.polygons[0].vertices;
    EXPECT_EQ(corners[0].vmapCount, 0);
    ASSERT_EQ(corners[2].vmapCount, 1);
    EXPECT_TRUE(corners[2].vmapRefs[0].vmap->perPolygon);
    EXPECT_EQ(corners[2].vmapRefs[0].vmap->values[corners[2].vmapRefs[0].index][0], 0.75f);
}

// Many POLS chunks, each with polygons of its own sizes, and many VMAP
// chunks over two layers: every polygon keeps its own corners (the corner
// array is shared and grows chunk by chunk) and the maps keep file order in
// the layer that holds them.
TEST_F(LightwaveObject, ManyChunksKeepTheirOrderAndCorners) {
    std::string chunks;
    std::vector<std::vector<unsigned>> expected;
    for (unsigned layer = 0; layer < 2; ++layer) {
        chunks += layr(layer, "") + kSquare;
        for (unsigned c = 0; c < 150; ++c) {
            std::vector<std::vector<unsigned>> polygons;
            for (unsigned p = 0; p < 1 + c % 3; ++p) {
                std::vector<unsigned> corners;
                for (unsigned k = 0; k < 3 + (c + p) % 2; ++k)
                    corners.push_back((c + p + k) % 4);
                polygons.push_back(corners);
            }
            if (layer == 1)
                expected.insert(expected.end(), polygons.begin(), polygons.end());
            chunks += faces(polygons) +
                      chunk("VMAP", id("TXUV") + u2(2) + s0("uv" + std::to_string(layer * 1000 + c)) + vx(c % 4) +
                                        f4(float(c)) + f4(0));
        }
    }
    Loaded loaded(write(file("LWO2", chunks)));
    ASSERT_NE(loaded.object, nullptr);
    for (unsigned layer = 0; layer < 2; ++layer) {
        st_lwLayer const* const l = loaded.layer(int(layer));
        ASSERT_EQ(l->vmapCount, 150);
        unsigned c = 0;
        for (st_lwVMap const* vmap = l->vmaps; vmap; vmap = vmap->next, ++c) {
            EXPECT_STREQ(vmap->name, ("uv" + std::to_string(layer * 1000 + c)).c_str());
            EXPECT_EQ(vmap->prev == nullptr, c == 0);
        }
        EXPECT_EQ(c, 150u);
    }
    st_lwPolygonList const& polygons = loaded.layer(1)->polygons;
    ASSERT_EQ(polygons.count, int(expected.size()));
    for (int i = 0; i < polygons.count; ++i) {
        std::vector<unsigned> corners;
        for (int k = 0; k < polygons.polygons[i].vertexCount; ++k)
            corners.push_back(unsigned(polygons.polygons[i].vertices[k].index));
        EXPECT_EQ(corners, expected[size_t(i)]) << "polygon " << i;
    }
}

// One-polygon POLS chunks: the bytes the loader asks for grow with the
// chunks, not with their square (the polygon and corner arrays were
// reallocated to the exact new size for every chunk).
TEST_F(LightwaveObject, ManyPolygonChunksAllocateInProportion) {
    auto bytesAsked = [&](int count) {
        std::string chunks = kSquare;
        for (int i = 0; i < count; ++i)
            chunks += faces({{0, 1, 2}});
        std::string const path = write(file("LWO2", chunks));
        kelvane::AllocationWatch watch;
        Loaded loaded(path);
        EXPECT_NE(loaded.object, nullptr);
        return kelvane::AllocationWatch::total;
    };
    uint64_t const some = bytesAsked(500);
    uint64_t const twice = bytesAsked(1000);
    EXPECT_LT(twice, 3 * some) << some << " " << twice;
}

// One layer per tag, each using its own tag: the bytes asked grow with the
// layers, not with their square (every layer looked up every tag of the
// object).
TEST_F(LightwaveObject, ManyLayersAndTagsAllocateInProportion) {
    auto bytesAsked = [&](unsigned count) {
        std::vector<std::string> names;
        for (unsigned i = 0; i < count; ++i)
            names.push_back("surface_" + std::to_string(i));
        std::string body = tags(names);
        for (unsigned i = 0; i < count; ++i)
            body += layr(i, "l") + kSquare + faces({{0, 1, 2}}) + ptag("SURF", {{0, i}});
        std::string const path = write(file("LWO2", body));
        kelvane::AllocationWatch watch;
        Loaded loaded(path);
        EXPECT_NE(loaded.object, nullptr);
        if (loaded.object) {
            EXPECT_STREQ(loaded.layer(int(count) - 1)->polygons.polygons[0].surface->name,
                         names.back().c_str());
        }
        return kelvane::AllocationWatch::total;
    };
    uint64_t const some = bytesAsked(1000);
    uint64_t const twice = bytesAsked(2000);
    EXPECT_LT(twice, 3 * some) << some << " " << twice;
}

TEST_F(LightwaveObject, EntriesCutByTheirChunkFailTheLoad) {
    std::string const cases[] = {
        file("LWO2", kSquare + chunk("POLS", id("FACE") + u2(3) + vx(0) + vx(1))),
        file("LWO2", kSquare + chunk("VMAP", id("TXUV") + u2(2) + s0("uv") + vx(0) + f4(1))),
        file("LWO2", kSquare + chunk("VMAD", id("TXUV") + u2(1) + s0("uv") + vx(0))),
        file("LWO2", chunk("TAGS", s0("ok") + "cutx")),  // no NUL before the end
        file("LWO2", kSquare + chunk("POLS", id("FACE") + u2(3) + vx(0) + vx(1) + u2(0xFF00))),
        file("LWO2", kSquare + faces({{0, 1, 2}}) + chunk("PTAG", id("SURF") + vx(0))),
    };
    for (std::string const& bytes : cases) {
        Loaded loaded(write(bytes));
        EXPECT_EQ(loaded.object, nullptr) << &bytes - cases;
    }
}

TEST_F(LightwaveObject, HugeSizesAndCountsAllocateOnlyWhatTheFileHolds) {
    std::string const cases[] = {
        id("FORM") + u4(0xFFFFFFF0) + id("LWO2") + kSquare,                    // form beyond the file
        file("LWO2", id("PNTS") + u4(0x7FFFFFF0) + f4(1) + f4(2) + f4(3)),     // chunk beyond the form
        file("LWO2", kSquare + chunk("POLS", id("FACE") + u2(1023) + vx(0))),  // corner count beyond the bytes
        file("LWO2", kSquare + chunk("VMAP", id("TXUV") + u2(0xFFFF) + s0("uv") + vx(0) + f4(1))),
        file("LWO2", kSquare + chunk("PTAG", id("SURF") + vx(0xFFFFFF) + vx(0xFFFFFF))),
    };
    for (std::string const& bytes : cases) {
        kelvane::AllocationWatch watch;
        Loaded loaded(write(bytes));
        if (loaded.object) {
            // Only the PTAG case loads: its pair names no polygon.
            EXPECT_EQ(loaded.layer(0)->polygons.count, 0);
        }
        EXPECT_LE(watch.largest, 4096u + 8 * bytes.size());
    }
}

TEST_F(LightwaveObject, CancelFailsWithTheChunkBeingRead) {
    uint64_t const self = kelvane::CXThread::GetCurrentThreadID();
    SetCancelThread(true, self);
    Loaded loaded(write(file("LWO2", kSquare)));
    SetCancelThread(false, self);
    EXPECT_EQ(loaded.object, nullptr);
    EXPECT_EQ(loaded.failureId, xFourCC("PNTS"));
    EXPECT_EQ(loaded.failurePosition, 20);
}

// ---- LightWave 5 -------------------------------------------------------------------------------

TEST_F(LightwaveObject, LightWave5SurfacesAndPolygons) {
    // Polygons with surface numbers 2, 0 and -3 (one detail polygon follows).
    std::string const pols = chunk("POLS", u2(3) + u2(0) + u2(1) + u2(2) + u2(2) +    //
                                               u2(3) + u2(0) + u2(2) + u2(3) + u2(0) +  //
                                               u2(3) + u2(1) + u2(2) + u2(3) + u2(0xFFFD) + u2(1) +
                                               u2(3) + u2(0) + u2(1) + u2(3) + u2(1));
    std::string const surf =
        chunk("SURF", s0("Red") + sub("COLR", u1(255) + u1(0) + u1(51) + u1(0)) + sub("DIFF", u2(128)) +
                          sub("GLOS", u2(1024)) + sub("FLAG", u2(0x104)) + sub("TSIZ", f4(9) + f4(9) + f4(9)) +
                          sub("CTEX", std::string("Cylindrical Image Map")) + sub("TIMG", s0("wood.png")) +
                          sub("TFLG", u2(0x2 | 0x10)) + sub("TCTR", f4(0) + f4(0) + f4(0)) +
                          sub("TVEL", f4(1) + f4(0) + f4(0)) + sub("DTEX", std::string("Fractal Noise")) +
                          sub("TVAL", u2(64)) + sub("TIMG", s0("frames (sequence)")));
    Loaded loaded(write(file("LWOB", kSquare + chunk("SRFS", s0("Red") + s0("Green") + s0("Blue")) + pols + surf)));
    ASSERT_NE(loaded.object, nullptr);
    st_lwLayer* layer = loaded.layer(0);
    EXPECT_EQ(layer->parentNumber, 0);
    ASSERT_EQ(layer->polygons.count, 4);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i)
        names.push_back(layer->polygons.polygons[i].surface->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Green", "Red", "Blue", "Red"}));
    st_lwSurface* red = layer->polygons.polygons[1].surface;
    EXPECT_FLOAT_EQ(red->color[2], 0.2f);
    EXPECT_FLOAT_EQ(red->diffuse, 0.5f);
    EXPECT_NEAR(red->glossiness, 0.3333f, 1e-4);
    EXPECT_EQ(red->sideFlags, 3);
    EXPECT_FLOAT_EQ(red->smoothingAngle, 1.56207f);
    st_lwTexture* image = red->colorTextures;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, xFourCC("IMAP"));
    EXPECT_EQ(image->projection, 1);
    EXPECT_EQ(image->imageIndex, 1);
    EXPECT_EQ(image->mapAxis, 1);
    EXPECT_EQ(image->negative, 1);
    EXPECT_EQ(image->mapping.size[0], 1.0f);  // TSIZ before any texture: ignored
    st_lwTexture* noise = red->diffuseTextures;
    ASSERT_NE(noise, nullptr);
    EXPECT_EQ(noise->type, xFourCC("PROC"));
    EXPECT_STREQ(noise->procName, "Fractal Noise");
    EXPECT_EQ(noise->procValue[0], 0.25f);
    EXPECT_EQ(noise->imageIndex, 2);
    EXPECT_EQ(loaded->clipCount, 2);
    st_lwClip* sequence = lwFindClip(loaded->clips, 2);
    ASSERT_NE(sequence, nullptr);
    EXPECT_EQ(sequence->type, xFourCC("ISEQ"));
    EXPECT_STREQ(sequence->prefix, "frames");
    EXPECT_EQ(sequence->digits, 3);
    // TVEL (1, 0, 0): three linear envelopes; X gives 30 at 1 and 60 at 2.
    EXPECT_EQ(loaded->envelopeCount, 3);
    EXPECT_EQ(image->mapping.centerEnvelope, 1);
    st_lwEnvelope* x = lwFindEnvelope(loaded->envelopes, 1);
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->name, "Position.X");
    EXPECT_STREQ(lwFindEnvelope(loaded->envelopes, 3)->name, "Position.Z");
    EXPECT_FLOAT_EQ(lwEvalEnvelope(x, 1), 30.0f);
    EXPECT_FLOAT_EQ(lwEvalEnvelope(x, 2), 60.0f);
}

// Many LightWave 5 surfaces, each making two clips and three envelopes, and
// tags that name no surface; a surface with many textures of two channels
// taking turns and many shaders: every list keeps file order with its prev
// links, and the indices the surfaces hold find their own records (the lists
// are appended to through their ends, not walked per record).
TEST_F(LightwaveObject, LightWave5ListsKeepFileOrder) {
    int const surfaces = 300;
    int const unnamed = 200;
    std::string names;
    std::string pols;
    std::string surfs;
    for (int i = 0; i < surfaces + unnamed; ++i) {
        names += s0("S" + std::to_string(i));
        pols += u2(3) + u2(0) + u2(1) + u2(2) + u2(unsigned(i + 1));
    }
    int const layers = 100;
    std::string many;
    for (int i = 0; i < layers; ++i)
        many += sub(i % 2 ? "BTEX" : "CTEX", "P" + std::to_string(i)) + sub("SHDR", "h" + std::to_string(i)) +
                sub("SDAT", "d" + std::to_string(i));
    for (int i = 0; i < surfaces; ++i)
        surfs += chunk("SURF", s0("S" + std::to_string(i)) + (i == 1 ? many : "") +
                                   sub("RIMG", s0("r" + std::to_string(i) + ".png")) +
                                   sub("CTEX", std::string("Planar Image Map")) +
                                   sub("TIMG", s0("t" + std::to_string(i) + ".png")) +
                                   sub("TVEL", f4(float(i)) + f4(0) + f4(0)));
    Loaded loaded(write(file("LWOB", kSquare + chunk("SRFS", names) + chunk("POLS", pols) + surfs)));
    ASSERT_NE(loaded.object, nullptr);
    auto checkLinks = [](auto* list) {
        for (auto* record = list; record; record = record->next)
            if (record->next && record->next->prev != record)
                return false;
        return !list || !list->prev;
    };
    EXPECT_TRUE(checkLinks(loaded->surfaces));
    EXPECT_TRUE(checkLinks(loaded->clips));
    EXPECT_TRUE(checkLinks(loaded->envelopes));
    ASSERT_EQ(loaded->surfaceCount, surfaces + unnamed);
    ASSERT_EQ(listLength(loaded->surfaces), surfaces + unnamed);
    ASSERT_EQ(listLength(loaded->clips), 2 * surfaces);
    ASSERT_EQ(listLength(loaded->envelopes), 3 * surfaces);
    int i = 0;
    for (st_lwSurface* surface = loaded->surfaces; surface; surface = surface->next, ++i)
        EXPECT_EQ(surface->name, "S" + std::to_string(i));
    i = 0;
    for (st_lwClip* clip = loaded->clips; clip; clip = clip->next, ++i) {
        EXPECT_EQ(clip->index, i + 1);
        EXPECT_EQ(clip->name, (i % 2 ? "t" : "r") + std::to_string(i / 2) + ".png");
    }
    i = 0;
    for (st_lwEnvelope* envelope = loaded->envelopes; envelope; envelope = envelope->next, ++i)
        EXPECT_EQ(envelope->index, i + 1);
    st_lwSurface* const layered = loaded->surfaces->next;
    EXPECT_TRUE(checkLinks(layered->colorTextures));
    EXPECT_TRUE(checkLinks(layered->bumpTextures));
    EXPECT_TRUE(checkLinks(layered->shaders));
    std::vector<std::string> colour, bump, shaders;
    for (st_lwTexture* texture = layered->colorTextures; texture; texture = texture->next)
        colour.push_back(texture->procName ? texture->procName : "");
    for (st_lwTexture* texture = layered->bumpTextures; texture; texture = texture->next)
        bump.push_back(texture->procName ? texture->procName : "");
    for (st_lwPlugin* shader = layered->shaders; shader; shader = shader->next)
        shaders.push_back(std::string(shader->name ? shader->name : "") + ":" +
                          static_cast<char const*>(shader->data ? shader->data : ""));
    std::vector<std::string> expectedColour, expectedBump, expectedShaders;
    for (int k = 0; k < layers; ++k) {
        (k % 2 ? expectedBump : expectedColour).push_back("P" + std::to_string(k));
        expectedShaders.push_back("h" + std::to_string(k) + ":d" + std::to_string(k));
    }
    expectedColour.push_back("");  // the surface's own image map comes after them
    EXPECT_EQ(colour, expectedColour);
    EXPECT_EQ(bump, expectedBump);
    EXPECT_EQ(shaders, expectedShaders);
    EXPECT_EQ(layered->shaderCount, layers);

    st_lwSurface* last = loaded.layer(0)->polygons.polygons[surfaces - 1].surface;
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->reflectionImage, 2 * surfaces - 1);
    ASSERT_NE(last->colorTextures, nullptr);
    EXPECT_EQ(last->colorTextures->imageIndex, 2 * surfaces);
    st_lwEnvelope* x = lwFindEnvelope(loaded->envelopes, last->colorTextures->mapping.centerEnvelope);
    ASSERT_NE(x, nullptr);
    EXPECT_FLOAT_EQ(lwEvalEnvelope(x, 1), 30.0f * float(surfaces - 1));
    EXPECT_STREQ(loaded.layer(0)->polygons.polygons[surfaces + unnamed - 1].surface->name,
                 ("S" + std::to_string(surfaces + unnamed - 1)).c_str());
}

// ---- LWO3 surface graphs ----------------------------------------------------------------------

std::string node(std::string const& type, std::string const& name, std::string const& data) {
    return chunk("NSRV", s0(type)) + chunk("NNME", s0(name)) + form("NTAG", data);
}
std::string connection(std::string const& target, std::string const& input, std::string const& source) {
    return chunk("INME", s0(target)) + chunk("IINM", s0(input)) + chunk("IINN", s0(source)) +
           chunk("IONM", s0("Out"));
}
std::string surfaceForm(std::string const& body) {
    return form("SURF", chunk("SNAM", s0("Mat") + s0("")) + chunk("SIDE", u2(3)) + chunk("SMAN", f4(0.5f)) + body);
}
std::string const kStandard = node("Standard", "Standard",
                                   chunk("NAME", s0("Diffuse")) + form("VALU", chunk("VALU", u4(0) + d8(0.5))) +
                                       chunk("NAME", s0("Color")));
std::string const kImage =
    node("Image", "Image1", form("CLIP", form("STIL", chunk("FNAM", s0("wood.png")))) + chunk("IMAP", u4(3)));
std::string const kSurfaceNode = node("Surface", "Surface", "");

TEST_F(LightwaveObject, Lwo3NodeGraphs) {
    struct Case {
        char const* what;
        std::string body;
        float diffuse;
        int colorTextures;
        char const* imageName;  // of the first colour texture; null when unread
    } const cases[] = {
        {"no nodes", "", 1.0f, 0, nullptr},
        {"material and image",
         kSurfaceNode + kStandard + kImage + connection("Surface", "Material", "Standard") +
             connection("Standard", "Color", "Image1"),
         0.5f, 1, "wood.png"},
        {"image read before the material makes its texture",
         kSurfaceNode + kStandard + kImage + connection("Standard", "Color", "Image1") +
             connection("Surface", "Material", "Standard"),
         0.5f, 1, nullptr},
        {"image feeding a node outside the material set",
         kSurfaceNode + kStandard + kImage + node("Standard", "Other", "") +
             connection("Surface", "Material", "Standard") + connection("Other", "Color", "Image1"),
         0.5f, 1, nullptr},
        {"material node without data",
         kSurfaceNode + chunk("NSRV", s0("Standard")) + chunk("NNME", s0("Bare")) +
             connection("Surface", "Material", "Bare"),
         1.0f, 0, nullptr},
        {"node names resolve ignoring case",
         kSurfaceNode + kStandard + connection("SURFACE", "material", "STANDARD"), 0.5f, 1, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded(write(file("LWO3", surfaceForm(c.body))));
        ASSERT_NE(loaded.object, nullptr);
        ASSERT_EQ(loaded->surfaceCount, 1);
        st_lwSurface* surface = loaded->surfaces;
        EXPECT_STREQ(surface->name, "Mat");
        EXPECT_EQ(surface->sideFlags, 3);
        EXPECT_EQ(surface->smoothingAngle, 0.5f);
        EXPECT_EQ(surface->diffuse, c.diffuse);
        EXPECT_EQ(listLength(surface->colorTextures), c.colorTextures);
        if (c.diffuse == 0.5f) {
            ASSERT_NE(surface->diffuseTextures, nullptr);
            EXPECT_EQ(surface->diffuseTextures->type, 0u);
        }
        if (c.imageName) {
            st_lwTexture* texture = surface->colorTextures;
            EXPECT_EQ(texture->type, xFourCC("IMAP"));
            EXPECT_STREQ(texture->imageName, c.imageName);
            EXPECT_EQ(texture->projection, 4);  // stored 3
        } else if (c.colorTextures) {
            EXPECT_EQ(surface->colorTextures->imageName, nullptr);
        }
    }
}

TEST_F(LightwaveObject, Lwo3ClipMapReadsItsBlock) {
    std::string const body = kSurfaceNode + chunk("CMAP", "") +
                             form("BLOK", form("SIZE", chunk("DATA", f4(2) + f4(3) + f4(4) + vx(0))) +
                                              form("OPAC", chunk("DATA", u2(1))));
    Loaded loaded(write(file("LWO3", surfaceForm(body))));
    ASSERT_NE(loaded.object, nullptr);
    st_lwSurface* surface = loaded->surfaces;
    ASSERT_NE(surface->clipMapTextures, nullptr);
    EXPECT_EQ(surface->clipMapTextures->type, xFourCC("CMAP"));
    EXPECT_EQ(std::vector<float>(surface->clipMapTextures->mapping.size, surface->clipMapTextures->mapping.size + 3),
              (std::vector<float>{2, 3, 4}));
}

// ---- every cut ---------------------------------------------------------------------------------------

TEST_F(LightwaveObject, EveryCutFailsWithoutLeaksOrOversizedAllocations) {
    std::vector<std::string> files = {
        file("LWO2", tags({"Skin"}) + layr(1, "a") + kSquare + faces({{0, 1, 2, 3}}) + ptag("SURF", {{0, 0}}) +
                         chunk("VMAP", id("TXUV") + u2(2) + s0("uv") + vx(0) + f4(0) + f4(1)) +
                         surfChunk("Skin", sub("COLR", f4(1) + f4(0) + f4(0) + vx(0)))),
        file("LWO3", surfaceForm(kSurfaceNode + kStandard + kImage + connection("Surface", "Material", "Standard") +
                                 connection("Standard", "Color", "Image1"))),
        file("LWOB", kSquare + chunk("SRFS", s0("A")) + chunk("POLS", u2(3) + u2(0) + u2(1) + u2(2) + u2(1)) +
                         chunk("SURF", s0("A") + sub("CTEX", std::string("Planar Image Map")) +
                                           sub("TIMG", s0("a.png")) + sub("TVEL", f4(1) + f4(1) + f4(1)))),
    };
    if (std::filesystem::exists(corpus("lws/simple_cube.lwo")))
        files.push_back(readBytes(corpus("lws/simple_cube.lwo")));
    for (std::string const& bytes : files) {
        {
            Loaded whole(write(bytes));
            ASSERT_NE(whole.object, nullptr);
        }
        std::string const path = m_folder / "cut.lwo";
        for (size_t length = 0; length < bytes.size(); ++length) {
            writeBytes(path, bytes.substr(0, length));
            kelvane::AllocationWatch watch;
            st_lwObject* object = lwGetFile(path.c_str(), nullptr, nullptr);
            EXPECT_EQ(object, nullptr) << length;
            lwFreeObject(object);
            EXPECT_LE(watch.largest, 4096u + 8 * length) << length;
        }
    }
}

}  // namespace
