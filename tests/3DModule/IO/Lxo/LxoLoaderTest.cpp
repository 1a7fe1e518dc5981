/*
 * Checks what the LXO loader holds in memory after reading a file. Except for one real sphere
 * file, the inputs are strings of chunks joined from the lxotest helpers and the channel helpers
 * below, written to a scratch file and read with ReadFile. The tests then look records up by item
 * id in the loader's geometry, object, material and tag tables. The order of chunks in a string is
 * part of each case: geometry chunks belong to the layer before them, and items may link to ids
 * that come later.
 */
#include "3DModule/IO/Lxo/LxoLoader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

using namespace lxotest;

// The channel number is a position in the test's own CHNM name list, so its meaning changes with
// that list: after visible, order, type, pos, channel 1 is order. Value type 3 goes with a
// zero-ended text.
std::string stringChannel(uint16_t channel, const char* value) { return sub("CHAN", vx(channel) + u16(3) + s0(value)); }
// Value type 2 goes with a four-byte float. The materials test writes type 1, a whole number, by
// hand.
std::string floatChannel(uint16_t channel, float value) { return sub("CHAN", vx(channel) + u16(2) + f32(value)); }
// This kind of channel carries its own name and needs no CHNM entry. Each value follows its
// component's name, so {1, 2, 3} becomes the count 3, then X 1, Y 2, Z 3. Pass at most four
// values, one for each entry of components.
std::string vectorChannel(const char* name, std::vector<float> values) {
    std::string body = s0(name) + u16(2) + u16(uint16_t(values.size()));
    const char* components[] = {"X", "Y", "Z", "W"};
    for (size_t i = 0; i < values.size(); ++i)
        body += s0(components[i]) + f32(values[i]);
    return sub("CHNV", body);
}
// Both texts are padded to an even length: "ptag" takes 4 letters, a zero and a pad byte, 6 in
// all, while "A" takes 2 and no pad.
std::string stringsChannel(const char* name, const char* value) { return sub("CHNS", s0(name) + s0(value)); }

class LxoLoaderTest : public ::testing::Test {
protected:
    // Returns the loader even when the result is not the expected one, so a test can go on to
    // report what the tables hold. Each call writes the same file again, which is why the old
    // content is truncated.
    std::unique_ptr<LxoLoader> load(const std::string& body, LxResult expected = kLxoOk) {
        const std::string path = folder / "test.lxo";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the loader reads it. Binary mode keeps bytes equal to a newline from
        // being translated.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
        auto loader = std::make_unique<LxoLoader>(path.c_str());
        EXPECT_EQ(loader->ReadFile(), expected);
        return loader;
    }
    template <class T>
    static T* find(const LxoLoader::IdTable<T>& table, uint32_t id) {
        // Starts as null so that an id missing from the table comes back as null, which the tests
        // assert on before using a record.
        T* found = nullptr;
        table.Find(id, found);
        return found;
    }
    // Outlives the loaders the tests hold, since those are locals of a test body and this is a
    // member of the fixture.
    ScratchFolder folder;
};

// Records the polygon array's room after every polygon.
class GrowthLoader : public LxoLoader {
public:
    using LxoLoader::LxoLoader;
    // Holds a capacity only when it differs from the last one noted, so 2500 polygons leave a
    // short list of growth steps instead of 2500 entries.
    std::vector<uint32_t> rooms;
    LxResult ProcessPolygon(LXtID4 type, uint16_t count, const uint32_t* indices, uint32_t flags) override {
        // The base class stores the polygon first, so the capacity read below already includes any
        // growth that this polygon caused.
        const LxResult result = LxoLoader::ProcessPolygon(type, count, indices, flags);
        LXtGeomData* geometry = nullptr;
        // The id is fixed and the result is not checked for null: this class serves only files
        // whose polygons belong to layer 7.
        m_geometries.Find(7, geometry);
        if (rooms.empty() || rooms.back() != geometry->polygonCapacity)
            rooms.push_back(geometry->polygonCapacity);
        return result;
    }
};

TEST_F(LxoLoaderTest, PolygonArrayGrowsByHalfAndKeepsFileOrder) {
    const std::string path = folder / "grow.lxo";
    // Triangle i uses points i to i + 2, so the last one, 2499, needs point 2501 and the layer
    // needs 2502 points.
    std::ofstream(path, std::ios::binary) << lxo(layer(7) + points(2502) + faces(2500));
    GrowthLoader loader(path.c_str());
    ASSERT_EQ(loader.ReadFile(), kLxoOk);
    // Each step adds half of the current room: 1000 + 500 = 1500, + 750 = 2250, + 1125 = 3375, the
    // first that holds all 2500.
    EXPECT_EQ(loader.rooms, (std::vector<uint32_t>{1000, 1500, 2250, 3375}));
    LXtGeomData* geometry = find(loader.m_geometries, 7);
    ASSERT_NE(geometry, nullptr);
    ASSERT_EQ(geometry->polygonCount, 2500u);
    EXPECT_EQ(geometry->kind, 1u);
    for (uint32_t i = 0; i < 2500; ++i) {
        ASSERT_EQ(geometry->polygons[i].count, 3) << i;
        EXPECT_EQ(geometry->polygons[i].indices[0], i);
        // The file has no PTAG chunk, so every polygon keeps -2, the value for no tag.
        EXPECT_EQ(geometry->polygons[i].tag, -2);
    }
}

// A polygon array made for a chunk never has room for more polygons than
// the chunk can hold, and always grows by at least one entry: a first array
// of 1000 entries per layer took 1.6 GB for a file of 100,000 one-triangle
// meshes, and an array of one triangle grew to one entry and was written past.
TEST_F(LxoLoaderTest, PolygonArraysOfFewPolygons) {
    // The first corner tells the polygons apart. The TRIS triangle is written 2, 1, 0 and so
    // starts at 2, while the triangles from faces start at 0 and 1, which shows that growing the
    // array kept the earlier entries in place.
    const struct {
        const char* what;
        std::string geometry;
        std::vector<uint32_t> firstCorners;  // of every polygon, in order
    } cases[] = {
        {"one face", faces(1), {0}},
        {"two chunks of one face", faces(1) + faces(1), {0, 0}},
        {"a triangle, then faces", chunk("TRIS", u32(2) + u32(1) + u32(0)) + faces(2), {2, 0, 1}},
    };
    for (const auto& c : cases) {
        auto loader = load(lxo(layer(7) + points(4) + c.geometry));
        LXtGeomData* geometry = find(loader->m_geometries, 7);
        ASSERT_NE(geometry, nullptr) << c.what;
        const uint32_t count = uint32_t(c.firstCorners.size());
        ASSERT_EQ(geometry->polygonCount, count) << c.what;
        // The room must match exactly, also after the second chunk has made the array grow: one
        // polygon and then two more end at room for 3.
        EXPECT_EQ(geometry->polygonCapacity, count) << c.what;
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(geometry->polygons[i].count, 3) << c.what << " " << i;
            EXPECT_EQ(geometry->polygons[i].indices[0], c.firstCorners[i]) << c.what << " " << i;
        }
    }
}

TEST_F(LxoLoaderTest, TagsAndMapsCountFromTheLastPolygonChunk) {
    const std::string tags = chunk("TAGS", s0("Red") + s0("Blue"));
    // Polygon numbers here count from the start of the second POLS chunk, which follows 10
    // polygons: 2 means polygon 12 and 3 means 13. Tag 9 is past the two names in the list, and
    // the last entry names polygon 12 a second time.
    const std::string ptag = chunk("PTAG", id("MATR") + vx(2) + u16(1) + vx(3) + u16(9) + vx(2) + u16(0));
    // Each entry gives the vertex, then the polygon, then the values. Vertex 4 of polygon 2 is a
    // real corner, since that triangle holds vertices 2, 3 and 4.
    const std::string vmad = chunk("VMAD", id("TXUV") + u16(2) + s0("uv") + vx(4) + vx(2) + f32(0.5f) + f32(0.25f));
    const std::string ttgs = chunk("TTGS", u32(xFourCC("MATR")) + s0("Green") + u32(xFourCC("MATR")) + s0("Blue"));
    auto loader = load(lxo(tags + layer(1) + points(20) + faces(10) + faces(5) + ptag + vmad + ttgs));
    LXtGeomData* geometry = find(loader->m_geometries, 1);
    ASSERT_NE(geometry, nullptr);
    ASSERT_EQ(geometry->polygonCount, 15u);
    // Tag numbers are the loader's own: Blue 0, "***Undefined***" 1, Red 2, Green 3.
    EXPECT_EQ(geometry->polygons[12].tag, 0);  // the first tag stays
    EXPECT_EQ(geometry->polygons[13].tag, 1);
    // Polygon 2 of the whole layer stays untagged, which proves that PTAG's 2 was not counted from
    // the layer's first polygon.
    EXPECT_EQ(geometry->polygons[2].tag, -2);
    uint32_t number = 0;
    EXPECT_TRUE(loader->m_tagTable.Find(CXTString<char>("***Undefined***"), number));
    EXPECT_EQ(number, 1u);
    // 'TTGS' replaces the layer's tag each time: Green, then Blue.
    EXPECT_EQ(geometry->materialTag, 0);
    ASSERT_EQ(geometry->uvLayers.GetSize(), 1);
    const auto& vmadValues = geometry->uvLayers[0]->discontinuous;
    // Values for single corners are found by polygon and then by vertex, and the polygon key is
    // shifted too: 10 + 2 = 12.
    ASSERT_EQ(vmadValues.count(12), 1u);
    EXPECT_EQ(vmadValues.at(12).at(4).value[1], 0.25f);
}

TEST_F(LxoLoaderTest, VertexMapValuesByKind) {
    // A VMAP gives its kind, the number of values per vertex, a name, and then a vertex with its
    // values, repeated to the end of the chunk. The uv map lists vertex 1 twice on purpose.
    const std::string maps =
        chunk("VMAP", id("RGB ") + u16(3) + s0("rgb") + vx(0) + f32(0.1f) + f32(0.2f) + f32(0.3f)) +
        chunk("VMAP", id("RGBA") + u16(4) + s0("rgba") + vx(0) + f32(0.1f) + f32(0.2f) + f32(0.3f) + f32(0.4f)) +
        chunk("VMAP", id("NORM") + u16(1) + s0("short") + vx(1) + f32(0.5f)) +     // too few values: rest 0
        chunk("VMAP", id("TXUV") + u16(2) + s0("uv") + vx(1) + f32(1) + f32(2) + vx(1) + f32(3) + f32(4)) +
        chunk("VMAP", id("WGHT") + u16(1) + s0("weight") + vx(1) + f32(1)) +       // ignored
        chunk("VVEC", id("NORM") + u32(3) + s0("vectors") + f32(1) + f32(0) + f32(0));
    auto loader = load(lxo(layer(1) + points(2) + maps + chunk("3GRP", u32(0) + u32(0) + u32(0)) + points(5)));
    LXtGeomData* geometry = find(loader->m_geometries, 1);
    ASSERT_NE(geometry, nullptr);
    // Points after '3GRP' are dropped until the next 'LAYR'.
    EXPECT_EQ(geometry->pointCount, 2u);
    ASSERT_EQ(geometry->colorLayers.GetSize(), 2);
    // A three-value RGB map gets 1 as its fourth component, while the RGBA map below keeps the 0.4
    // from the file.
    EXPECT_EQ(geometry->colorLayers[0]->continuous.at(0).value[3], 1.0f);
    EXPECT_EQ(geometry->colorLayers[1]->continuous.at(0).value[3], 0.4f);
    ASSERT_EQ(geometry->normalLayers.GetSize(), 2);
    const float* normal = geometry->normalLayers[0]->continuous.at(1).value;
    EXPECT_EQ(normal[0], 0.5f);
    EXPECT_EQ(normal[1], 0.0f);
    EXPECT_EQ(normal[2], 0.0f);
    EXPECT_STREQ(geometry->normalLayers[1]->name.GetString(), "vectors");
    // The VVEC chunk makes a normal layer with its name, but its vector is not stored as a value
    // of any vertex.
    EXPECT_TRUE(geometry->normalLayers[1]->continuous.empty());
    // A vertex keeps its first continuous value.
    EXPECT_EQ(geometry->uvLayers[0]->continuous.at(1).value[0], 1.0f);
}

TEST_F(LxoLoaderTest, ItemsBecomeObjectRecords) {
    const std::string names = chunk("CHNM", u32(4) + s0("visible") + s0("order") + s0("type") + s0("pos"));
    // The parent link names item 0x30 before that item is read. The last link points the mesh at
    // itself and must not turn it into its own instance.
    const std::string mesh = item("mesh", "Body", 0x10, link("parent", 0x30) + link("meshInst", 0x11) +
                                                            link("meshInst", 0x10) + stringChannel(0, "OFF"));
    const std::string instance = item("meshInst", "", 0x11, link("source", 0x10) + stringChannel(0, "allOff"));
    // No mesh links to 0x12, so this instance must leave no record.
    const std::string stray = item("meshInst", "Stray", 0x12);
    const std::string group = item("groupLocator", "Group", 0x30);
    const std::string camera = item("camera", "Cam", 0x40, stringChannel(0, "off"));
    // This link name is spelled with a capital C and the ones below without, yet both must reach
    // their object.
    const std::string move = item("translation", "T", 0x50, link("xfrmCore", 0x10) + vectorChannel("pos", {1, 2, 3}));
    // The type channel, number 2 in the name list, holds "piv" and sends these values to the pivot
    // instead of the position. Here it comes before the link, so the loader cannot count on having
    // the target first.
    const std::string pivot = item("translation", "P", 0x51, stringChannel(2, "piv") + link("xfrmcore", 0x10) +
                                                              vectorChannel("pos", {4, 5, 6}));
    const std::string turn = item("rotation", "R", 0x52, link("xfrmcore", 0x11) + stringChannel(1, "XZY") +
                                                         vectorChannel("rot", {0.5f, 0, 0}));
    const std::string shrink = item("scale", "S", 0x53, link("xfrmcore", 0x30) + vectorChannel("scl", {2, 2, 2}));
    // The text is no rotation order, so the group must end with kLxoOrderNone.
    const std::string badOrder = item("rotation", "R2", 0x54, link("xfrmcore", 0x30) + stringChannel(1, "abc"));
    auto loader = load(lxo(names + layer(0x10, 1.5f) + points(3) + faces(1) + mesh + instance + stray + group +
                           camera + move + pivot + turn + shrink + badOrder));
    LXtObjectData* body = find(loader->m_objects, 0x10);
    LXtObjectData* copy = find(loader->m_objects, 0x11);
    LXtObjectData* parent = find(loader->m_objects, 0x30);
    ASSERT_TRUE(body && copy && parent);
    EXPECT_EQ(loader->m_objects.GetCount(), 3u);  // no stray instance, no camera
    EXPECT_EQ(body->geometryId, 0x10);
    EXPECT_EQ(body->parentId, 0x30);
    EXPECT_EQ(body->visibility, 1u);
    // -2 marks an object that is no instance, so the mesh's link to itself had no effect.
    EXPECT_EQ(body->sourceItemId, -2);
    EXPECT_EQ(copy->sourceItemId, 0x10);
    EXPECT_EQ(copy->geometryId, 0x10);
    // The instance has no name of its own in the file and shows the name of its source mesh, along
    // with the mesh's geometry id.
    EXPECT_STREQ(copy->name.GetString(), "Body");
    // "allOff" gives 2, where the mesh's "OFF" gave 1.
    EXPECT_EQ(copy->visibility, 2u);
    EXPECT_EQ(parent->geometryId, -2);
    EXPECT_STREQ(parent->name.GetString(), "Group");
    EXPECT_EQ(body->position[2], 3.0f);
    EXPECT_EQ(body->pivot[0], 4.0f);
    EXPECT_EQ(copy->rotationOrder, kLxoXZY);
    EXPECT_EQ(copy->rotation[0], 0.5f);
    EXPECT_EQ(parent->scale[1], 2.0f);
    EXPECT_EQ(parent->rotationOrder, kLxoOrderNone);
    LXtGeomData* geometry = find(loader->m_geometries, 0x10);
    ASSERT_NE(geometry, nullptr);
    // The layer's own pivot, from its LAYR chunk, is kept apart from the object's pivot of 4,
    // which came from a translation item.
    EXPECT_EQ(geometry->pivot[0], 1.5f);
}

TEST_F(LxoLoaderTest, MaterialsCollectTheirTexture) {
    const std::string names = chunk("CHNM", u32(4) + s0("rough") + s0("projType") + s0("wrapU") + s0("projAxis"));
    const std::string mask = item("mask", "Shiny", 0x60, stringsChannel("ptag", ""));
    const std::string advanced = item("advancedMaterial", "M", 0x61, link("parent", 0x60) + floatChannel(0, 0.3f) +
                                                                         vectorChannel("diffCol", {0.1f, 0.2f, 0.3f}));
    // The link names mask 0x70 before that mask is read, so the material record is made by the
    // link.
    const std::string orphan = item("advancedMaterial", "M2", 0x62, link("parent", 0x70));
    const std::string emptyTag = item("mask", "", 0x70, stringsChannel("ptag", ""));
    const std::string still = item("videoStill", "Img", 0x63, stringsChannel("filename", "/maps/wood.png"));
    const std::string locator = item("txtrLocator", "Loc", 0x64,
                                     stringChannel(1, "planar") + floatChannel(2, 2.0f) +
                                         sub("CHAN", vx(3) + u16(1) + u32(2)) + stringsChannel("uvMap", "Texture"));
    // This item joins the others: its parent link names the material, and its two shadeLoc links
    // name the image and the locator. Both were read earlier, so the loader has to hold their
    // values until this point.
    const std::string image = item("imageMap", "Map", 0x65, link("parent", 0x60) + link("shadeLoc", 0x63) +
                                                                link("shadeLoc", 0x64) +
                                                                stringsChannel("effect", "diffColor"));
    // The target is the locator, not the material, and the item comes after the image map has tied
    // the two together.
    const std::string move = item("scale", "S", 0x66, link("xfrmcore", 0x64) + vectorChannel("scl", {3, 3, 3}));
    auto loader = load(lxo(names + mask + advanced + orphan + emptyTag + still + locator + image + move));
    LXtMaterialData* shiny = find(loader->m_materials, 0x60);
    ASSERT_NE(shiny, nullptr);
    EXPECT_STREQ(shiny->name.GetString(), "Shiny");
    EXPECT_EQ(shiny->tagIndex, 0);
    // Both tables lead to the same record, so a change made through one is seen through the other.
    EXPECT_EQ(find(loader->m_materialsByTag, 0), shiny);
    EXPECT_EQ(shiny->roughness, 0.3f);
    EXPECT_EQ(shiny->diffuse[2], 0.3f);
    // The diffuse colour has three values in the file and the fourth is filled with 1.
    EXPECT_EQ(shiny->diffuse[3], 1.0f);
    EXPECT_STREQ(shiny->imageFileName.GetString(), "/maps/wood.png");
    EXPECT_EQ(shiny->projectionType, 2);
    EXPECT_EQ(shiny->projectionAxis, 2);
    EXPECT_EQ(shiny->wrapU, 2.0f);
    EXPECT_STREQ(shiny->uvMapName.GetString(), "Texture");
    // The locator's transform reaches the material it now serves.
    EXPECT_EQ(shiny->textureScale[0], 3.0f);
    // A record made by a "parent" link has no name, and an empty "ptag" registers nothing.
    LXtMaterialData* orphanMaterial = find(loader->m_materials, 0x70);
    ASSERT_NE(orphanMaterial, nullptr);
    EXPECT_EQ(orphanMaterial->tagIndex, -2);
    EXPECT_EQ(loader->m_materialsByTag.GetCount(), 1u);
}

TEST_F(LxoLoaderTest, CorpusSphere) {
    // The folder is a macro set by the build. The test is skipped, not failed, where the file is
    // absent.
    const std::string path = std::string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no corpus";
    LxoLoader loader(path.c_str());
    ASSERT_EQ(loader.ReadFile(), kLxoOk);
    ASSERT_EQ(loader.m_geometries.GetCount(), 1u);
    unsigned int pos = loader.m_geometries.GetFirstPos();
    // Neither this nor geometry has a value until GetNext fills them, which is why the count of 1
    // is asserted first.
    uint32_t id;
    LXtGeomData* geometry;
    loader.m_geometries.GetNext(pos, id, geometry);
    EXPECT_EQ(geometry->pointCount, 266u);
    EXPECT_EQ(geometry->polygonCount, 288u);
    EXPECT_EQ(geometry->kind, 1u);
    ASSERT_EQ(geometry->normalLayers.GetSize(), 1);
    EXPECT_STREQ(geometry->normalLayers[0]->name.GetString(), "vert_normals");
    // One shared normal for each of the 266 points, with further values for single corners checked
    // on the next line.
    EXPECT_EQ(geometry->normalLayers[0]->continuous.size(), 266u);
    EXPECT_FALSE(geometry->normalLayers[0]->discontinuous.empty());
    LXtObjectData* mesh = nullptr;
    ASSERT_TRUE(loader.m_objects.Find(id, mesh));
    // The field is signed because -2 stands for no geometry, hence the cast of the unsigned id.
    EXPECT_EQ(mesh->geometryId, int32_t(id));
}

TEST_F(LxoLoaderTest, EveryCutLeavesASoundLoader) {
    const std::string names = chunk("CHNM", u32(1) + s0("visible"));
    // One small file with tags, a layer, links, an instance, a material and a transform, so that
    // cuts fall inside many kinds of chunk and item.
    const std::string full = lxo(names + chunk("TAGS", s0("A")) + layer(0x10) + points(4) + faces(2) +
                                 chunk("PTAG", id("MATR") + vx(0) + u16(0)) +
                                 item("mesh", "M", 0x10, link("meshInst", 0x11) + stringChannel(0, "off")) +
                                 item("meshInst", "", 0x11, link("source", 0x10)) +
                                 item("mask", "Mat", 0x20, stringsChannel("ptag", "A")) +
                                 item("translation", "T", 0x21, link("xfrmcore", 0x10) + vectorChannel("pos", {1, 2, 3})));
    const std::string path = folder / "cut.lxo";
    std::ofstream(path, std::ios::binary) << full;
    // Whatever a cut leaves, the tables stay sound and the loader frees them
    // (the sanitizer build checks both).
    for (size_t length = full.size() + 1; length-- > 0;) {
        // The lengths only go down, so the file is always an exact beginning of the full one and
        // need not be written again.
        std::filesystem::resize_file(path, length);
        LxoLoader loader(path.c_str());
        const LxResult result = loader.ReadFile();
        // A cut between two fields or chunks may still read as a whole file, so both results are
        // allowed, but no other code is.
        EXPECT_TRUE(result == kLxoOk || result == kLxoReadError) << length;
        LXtGeomData* geometry = nullptr;
        // The layer is missing when the cut comes too early. When it is there, every polygon it
        // counts must be filled in, even if the cut fell in the middle of the POLS chunk.
        if (loader.m_geometries.Find(0x10, geometry)) {
            for (uint32_t i = 0; i < geometry->polygonCount; ++i)
                EXPECT_LE(geometry->polygons[i].count, 3) << length;
        }
    }
}

}  // namespace
}  // namespace kelvane
