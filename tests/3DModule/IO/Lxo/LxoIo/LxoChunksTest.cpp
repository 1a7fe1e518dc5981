/*
 * Checks the item, sub-chunk and geometry writers in two ways: by reading a written file back as
 * lines of text, and by comparing its raw bytes with hand-built ones. Each writer wraps an
 * LxoWriteData, and its Write returns a code that is zero on success, so calls are chained as r ?
 * r : next and the first failure skips the rest. Where a whole log is compared, order counts:
 * moving a channel in a writer breaks the test even when its value is the same. Two reader
 * subclasses log the sub-chunks and geometry that the item tests do not reach.
 */
#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoWriteTestTools.h"
#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "ScratchFolder.h"

namespace {

using kelvane::xFourCC;
using lxowrite::ItemLog;
using lxowrite::ReadAll;
using lxowrite::WriteLxo;
using std::string;
using Lines = std::vector<string>;
using namespace lxotest;

// Writes items through body, then reads them back as a log.
Lines ItemsWrittenBy(const std::function<LxResult(LxoWriteData&)>& body, std::vector<uint32_t>* ids = nullptr) {
    ScratchFolder folder;
    const string path = folder / "items.lxo";
    // EXPECT is used since ASSERT needs a void function. After a failed write the read still runs,
    // so one fault can show up as several failures.
    EXPECT_EQ(WriteLxo(path, body), kLxoOk);
    ItemLog reader(path.c_str());
    EXPECT_EQ(reader.ReadFile(), kLxoOk);
    if (ids)
        *ids = reader.ids;
    return reader.log;
}

// The payload of the first chunk after the FORM header and the channel list.
string FirstChunkBody(const std::function<LxResult(LxoWriteData&)>& body, LxResult expected = kLxoOk) {
    ScratchFolder folder;
    const string path = folder / "chunk.lxo";
    EXPECT_EQ(WriteLxo(path, body), expected);
    const string file = ReadAll(path);
    // Bytes 0 to 11 hold the FORM id, size and type, 12 to 15 the channel list's id and 16 to 19
    // its big-endian size. The casts to uint8_t stop bytes of 0x80 and up from being
    // sign-extended. With a list of 10 bytes the next chunk starts at 30 and its payload at 38.
    const size_t chnmSize = (uint8_t(file[16]) << 24) | (uint8_t(file[17]) << 16) | (uint8_t(file[18]) << 8) |
                            uint8_t(file[19]);
    // The result runs to the end of the file. substr throws if the start lies past the end, so an
    // empty string for a refused chunk still means its eight-byte header is in the file.
    return file.substr(20 + chnmSize + 8);
}

// The sub-chunks that write puts into an item, after the ITEM header: S0 "", S0 "", U4 id.
string ItemSubChunkBytes(const std::function<LxResult(LxoWriteData&)>& write, LxResult expected = kLxoOk) {
    // Both empty strings take two bytes, a terminator and a pad byte, and the id four, which makes
    // the 8 bytes cut off below. What is left to compare is what write adds.
    return FirstChunkBody(
               [&](LxoWriteData& w) {
                   LxResult r = w.BeginChunk(xFourCC("ITEM"));
                   r = r ? r : w.WriteItemHeader("", "", 1);
                   r = r ? r : write(w);
                   return r ? r : w.EndChunk();
               },
               expected)
        .substr(8);
}

TEST(LxoChunks, TransformItemsLinkTheirTargetAndSetTheirChannelsInOrder) {
    const float v[3] = {1, 2, 3};
    std::vector<uint32_t> ids;
    const Lines log = ItemsWrittenBy(
        [&](LxoWriteData& w) {
            // The first two arguments are the linked item and the link index: 7 and 0 give
            // "xfrmCore 7 0". The name is a prefix, so "Cube" becomes "CubeTranslation".
            LxResult r = LxoTranslationItemChunk(&w).Write(7, 0, v, "Cube");
            // A null name and an empty one both give plain "Rotation". A null order falls back to
            // yzx, while "zxy" is passed through unchanged.
            r = r ? r : LxoRotationItemChunk(&w).Write(7, 1, v, nullptr, nullptr);
            r = r ? r : LxoRotationItemChunk(&w).Write(7, 1, v, "", "zxy");
            return r ? r : LxoScaleItemChunk(&w).Write(7, 2, v, "Cube");
        },
        &ids);
    EXPECT_EQ(log, (Lines{"ITEM translation 'CubeTranslation'", "LINK xfrmCore 7 0", "type=S core",
                          "CHNV pos 1 2 3", "blend=F 1",
                          "ITEM rotation 'Rotation'", "LINK xfrmCore 7 1", "blend=F 1", "type=S core",
                          "CHNV rot 1 2 3", "order=S yzx",
                          "ITEM rotation 'Rotation'", "LINK xfrmCore 7 1", "blend=F 1", "type=S core",
                          "CHNV rot 1 2 3", "order=S zxy",
                          "ITEM scale 'CubeScale'", "LINK xfrmCore 7 2", "type=S core", "CHNV scl 1 2 3",
                          "blend=F 1"}));
    // No item id is passed in: the writer numbers the items from 1 in the order they are written.
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(LxoChunks, MeshLikeItemsCarryTheirLayer) {
    const Lines log = ItemsWrittenBy([](LxoWriteData& w) {
        LxResult r = LxoMeshItemChunk(&w).Write(1, "Mesh", 2.5f);
        // The type of the third argument picks the overload: a float is a radius and adds curves
        // and radius, a uint32_t is a source item and adds the parent and particle links. A plain
        // int 1 would convert to either and be ambiguous, hence the cast.
        r = r ? r : LxoMeshItemChunk(&w).Write(2, "Child", uint32_t(1));
        // A parent of 0 means none, so this surface gets no link; the next one links to item 2 at
        // index 6. The name is built from the layer number.
        r = r ? r : LxoSurfaceItemChunk(&w).Write(3, 0, 0);
        r = r ? r : LxoSurfaceItemChunk(&w).Write(4, 2, 6);
        return r ? r : LxoReplicatorItemChunk(&w).Write(2, "Rep");
    });
    EXPECT_EQ(log, (Lines{"ITEM mesh 'Mesh'", "LAYR 1 5 3368601855", "curves=I 1", "radius=F 2.5",
                          "ITEM mesh 'Child'", "LAYR 2 5 3368601855", "LINK parent 1 0", "LINK particle 1 0",
                          "ITEM triSurf 'StaticMesh 3'", "LAYR 3 5 3368601855",
                          "ITEM triSurf 'StaticMesh 4'", "LAYR 4 5 3368601855", "LINK parent 2 6",
                          "ITEM replicator 'Rep'", "LINK particle 2 0"}));
}

TEST(LxoChunks, PolyRenderWritesTheDefaultRenderSettings) {
    LXtRenderSettings settings;
    settings.Init();
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        return LxoPolyRenderItemChunk(&w).Write(settings, 5, 0, false);
    });
    EXPECT_EQ(log, (Lines{"ITEM polyRender ''", "LINK shadeLoc 5 0", "resX=I 400", "resY=I 400",
                          "UNIQ polyRender001", "globEnable=I 1", "CHNV ambColor 1 1 1", "ambRad=F 8.95",
                          "fineRate=F 0.25", "fineThresh=F 0.1", "bucketX=I 40", "bucketY=I 40",
                          "rayThresh=F 0.1", "rayShadow=I 1", "reflDepth=I 8", "refrDepth=I 8", "globSuper=I 1",
                          "globRange=F 0", "globRays=I 64", "globLimit=I 1", "irrRays=I 256", "irrVals=I 1",
                          "irrCache=I 1", "irrRate=F 2.5", "irrRatio=F 6", "irrGrads=S both",
                          "aaFilter=S gaussian", "globCaus=S refraction", "globSubs=S none", "aa=S s8",
                          "dispEnable=I 1", "dispRate=F 1", "dispRatio=F 4", "edgeMin=F 0.0001",
                          "dispSmooth=I 1"}));
}

TEST(LxoChunks, PolyRenderShortFormRayThresholdAndCaustics) {
    LXtRenderSettings settings;
    settings.Init();
    // Zero is not written as it stands: the log shows 0.001 for the ray threshold. A bucket size
    // of 0 drops both bucket channels instead.
    settings.rayThreshold = 0.0f;
    settings.bucketSize = 0;
    // Assigning replaces the flags that Init set, so the depth bits are gone and reflDepth is 0.
    settings.flags = kLxRenderCaustics;
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        LxResult r = LxoPolyRenderItemChunk(&w).Write(settings, 5, 0, true);
        return r ? r : LxoPolyRenderItemChunk(&w).Write(settings, 5, 0, false);
    });
    ASSERT_EQ(log.size(), 6u + 36u);
    EXPECT_EQ(log[5], "globEnable=I 0");
    EXPECT_EQ(log[6], "ITEM polyRender ''");
    EXPECT_EQ(log[16], "rayThresh=F 0.001");  // no bucket channels before it
    EXPECT_EQ(log[18], "reflDepth=I 0");      // depth bits clear
    EXPECT_EQ(Lines(log.end() - 3, log.end()), (Lines{"causEnable=I 1", "causTotal=I 100000", "causLocal=I 32"}));
}

TEST(LxoChunks, RenderOutputsHangUnderTheShaderTreeRoot) {
    LXtRenderSettings depth;
    depth.Init();
    depth.outputKind = kLxOutputDepth;
    LXtRenderSettings occlusion = depth;
    occlusion.outputKind = kLxOutputOcclusion;
    // This output gets a white channel where the depth output, without the flag, gets toneAmt.
    // 0.00558659 is 1 / 179.
    occlusion.flags |= kLxRenderToneByWhite;
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        // The root must be set before the outputs are written, as its id becomes their parent.
        // Each output takes the next link index below the root, hence 9 0 and 9 1.
        w.SetShaderTreeRoot(9);
        LxResult r = LxoRenderOutputItemChunk(&w).Write(depth, "Depth", "depth");
        return r ? r : LxoRenderOutputItemChunk(&w).Write(occlusion, "AO", "occl");
    });
    EXPECT_EQ(log, (Lines{"ITEM renderOutput 'Depth'", "LINK parent 9 0", "enable=I 1", "gamma=F 1.6", "clamp=I 0",
                          "CHNS effect depth", "depthMax=F 10", "toneAmt=F 1",
                          "ITEM renderOutput 'AO'", "LINK parent 9 1", "enable=I 1", "gamma=F 1.6", "clamp=I 0",
                          "CHNS effect occl", "occlRays=I 64", "occlRange=F 0", "white=F 0.00558659"}));
}

TEST(LxoChunks, EnvironmentItems) {
    LXtRenderSettings settings;
    settings.Init();
    settings.environmentRadiance = 2.0f;
    // 0x28 is 0x20 + 0x08, two bits, and two of the four vis channels come out as 1. The other two
    // are still written, as 0, not left out.
    settings.environment = 0x28;  // camera and reflection only
    const float a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        LxResult r = LxoEnvironmentItemChunk(&w).Write(settings);
        r = r ? r : LxoSkyEnvironmentItemChunk(&w).Write(1, 0, 4, 0.5f, "Sky", 0.0f, 1.0f);
        return r ? r : LxoGradientEnvironmentItemChunk(&w).Write(1, 1, a, b, b, a, 2.0f, 3.0f);
    });
    EXPECT_EQ(log, (Lines{"ITEM environment ''", "radiance=F 2", "visCam=I 1", "visInd=I 0", "visRefl=I 1",
                          "visRefr=I 0",
                          "ITEM envMaterial 'Sky'", "LINK parent 1 0", "CHNS effect envColor", "LINK shadeLoc 4 0",
                          "opacity=F 1", "normalize=I 0", "disc=F 0.5", "type=S physical",
                          "ITEM envMaterial 'Gradient'", "LINK parent 1 1", "CHNS effect envColor",
                          "CHNV zenColor 1 0 0", "CHNV nadColor 0 1 0", "type=S grad4", "CHNV skyColor 0 1 0",
                          "skyExp=F 2", "CHNV gndColor 1 0 0", "gndExp=F 3"}));
}

TEST(LxoChunks, ShadingItems) {
    st_LXpShadeFlags shading;
    shading.Init();
    // Clears one bit and keeps the others from Init, so visCam is 0 while visInd, visRefl and
    // visRefr stay 1.
    shading.visibility &= ~uint32_t(kLxShadeVisibleCamera);
    LXtMaterialLayer layer(3, "wood.png", 1, 0, 0);
    // Adds a second shadeLoc link, to item 8, after the one to item 6 that Write gets as its last
    // argument.
    layer.videoStillItem = 8;
    // Sets redInv, greenInv and blueInv; the layer's own invert channel stays 0.
    layer.invertColors = 1;
    const float red[3] = {1, 0, 0};
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        LxResult r = LxoMaskItemChunk(&w).Write("Wood", 2, 1, nullptr);
        r = r ? r : LxoShaderItemChunk(&w).Write("Plain", 1, 0, nullptr);
        r = r ? r : LxoShaderItemChunk(&w).Write("Full", 1, 0, &shading);
        r = r ? r : LxoConstantColorItemChunk(&w).Write(1, 2, red, 0, 9, 0.5f, 0);
        r = r ? r : LxoTextureLocatorItemChunk(&w).Write(0, 2, 1, 2, 1.0f, 3.0f, "uv1");
        return r ? r : LxoImageMapItemChunk(&w).Write(layer, 1, 3, 6);
    });
    EXPECT_EQ(log, (Lines{"ITEM mask 'Wood'", "LINK parent 2 1", "CHNS ptag Wood", "CHNS ptyp Material", "CHNS effect ",
                          "ITEM defaultShader 'Plain'", "LINK parent 1 0",
                          "ITEM defaultShader 'Full'", "LINK parent 1 0", "enable=I 1", "opacity=F 1",
                          "blend=S normal", "invert=I 0", "CHNS effect fullShade", "shadeRate=F 1", "dirMult=F 1",
                          "indMult=F 1", "indSat=F 1", "indType=S ic", "shadCast=I 1", "shadRecv=I 1",
                          "visInd=I 1", "visCam=I 0", "visRefl=I 1", "visRefr=I 1",
                          "ITEM constant ''", "LINK parent 1 2", "CHNV color 1 0 0", "CHNS effect diffColor",
                          "blend=S multiply", "opacity=F 0.5",
                          "ITEM txtrLocator ''", "projType=S uv", "tileU=S repeat", "tileV=S mirror",
                          "projAxis=I 2", "wrapU=F 1", "wrapV=F 3", "CHNS uvMap uv1",
                          "ITEM imageMap ''", "LINK parent 1 3", "LINK shadeLoc 6 0", "LINK shadeLoc 8 0",
                          "CHNS effect specAmount", "opacity=F 1", "invert=I 0", "blend=S normal", "min=F 0",
                          "max=F 1", "alpha=S ignore", "redInv=I 1", "greenInv=I 1", "blueInv=I 1"}));
}

TEST(LxoChunks, MaterialAndFurItems) {
    LXtMaterial material;
    material.Init("Paint", 0.5f, 0.25f, 1.0f);
    material.luminousIntensity = 179.0f;
    // Replaces the options from Init: one bit is left, so reflBlur is 1 and physical is not.
    material.options = kLxMaterialReflectionBlur;
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        LxResult r = LxoMaterialItemChunk(&w).Write(material, 3, 1);
        return r ? r : LxoFurMaterialItemChunk(&w).Write(material.fur, material.name, 3, 2);
    });
    const Lines head(log.begin(), log.begin() + 6);
    EXPECT_EQ(head, (Lines{"ITEM advancedMaterial 'Paint'", "LINK parent 3 1", "dblSided=I 1", "diffAmt=F 0.8",
                           "CHNV diffCol 0.5 0.25 1", "bump=F 1"}));
    EXPECT_NE(std::find(log.begin(), log.end(), "reflBlur=I 1"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "physical=I 1"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "radiance=F 1"), log.end());  // 179 lumens
    const auto fur = std::find(log.begin(), log.end(), "ITEM furMaterial 'Paint_Fur'");
    ASSERT_NE(fur, log.end());
    // One ITEM line, one link and 31 channels. Counting to the end of the log also proves that
    // nothing follows the fur item. Its name is the material's with _Fur added.
    EXPECT_EQ(log.end() - fur, 1 + 1 + 31);
    EXPECT_EQ(*(fur + 2), "dist=F 0.005");
    EXPECT_EQ(log.back(), "autoFade=I 0");
}

TEST(LxoChunks, VideoStillFormatIsTheUpperCaseExtension) {
    // The text after the dot becomes the format. A trailing dot gives an empty format, no dot
    // gives no format channel at all, and a long extension is cut to nine characters:
    // "extension12" becomes EXTENSION.
    struct {
        const char* path;
        Lines tail;
    } cases[] = {
        {"maps/wood.jpeg", {"CHNS format JPEG"}},
        {"maps/wood.", {"CHNS format "}},
        {"maps/wood", {}},
        {"a.extension12", {"CHNS format EXTENSION"}},
    };
    for (const auto& c : cases) {
        Lines expected{"ITEM videoStill ''", "CHNS filename " + string(c.path)};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(ItemsWrittenBy([&](LxoWriteData& w) { return LxoVideostillItemChunk(&w).Write(c.path); }), expected)
            << c.path;
    }
}

TEST(LxoChunks, LightsByType) {
    // Value-initialised, so type and options are 0: the item type comes out empty and shadType is
    // none.
    LXtLightInfo light{};
    std::snprintf(light.name, sizeof light.name, "Lamp");
    light.intensity = 179.0f;
    light.samples = 1;
    light.size = 0.25f;
    LXtLightInfo point = light;
    point.type = 2;
    // With shadows on no shadType line is written. cone is 2 * pi for this point light, and radius
    // is 0 although size is 0.25.
    point.options = kLxLightShadows;
    const Lines log = ItemsWrittenBy([&](LxoWriteData& w) {
        LxResult r = LxoLightItemChunk(&w).Write(light);
        return r ? r : LxoLightItemChunk(&w).Write(point);
    });
    EXPECT_EQ(log, (Lines{"ITEM  'Lamp'", "radiance=F 1", "shadType=S none",
                          "ITEM pointLight 'Lamp'", "radiance=F 1", "cone=F 6.28319", "edge=F 0", "radius=F 0",
                          "samples=I 1"}));
}

TEST(LxoChunks, SceneItem) {
    EXPECT_EQ(ItemsWrittenBy([](LxoWriteData& w) { return LxoSceneItemChunk(&w).Write(); }),
              (Lines{"ITEM scene ''", "time=F 0", "sceneS=F 0", "sceneE=F 5", "currentS=F 0", "currentE=F 0",
                     "timeSys=I 0", "fps=F 24", "drawSize=F 1"}));
}

TEST(LxoChunks, GoldenBytesOfGeometryChunks) {
    const float point[1][3] = {{1, 2, 3}};
    // The two writers take the same data, but the points chunk stores 3 as -3 while the vertex
    // chunk leaves z alone. Swapping one for the other would mirror the geometry.
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoPointsChunk(&w).Write(point, 1); }),
              f32(1) + f32(2) + f32(-3));  // z changes sign
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoVertexChunk(&w).Write(point, 1); }),
              f32(1) + f32(2) + f32(3));
    // Given just a count, the writer emits one CURV polygon whose indices run from 0 to count - 1.
    EXPECT_EQ(FirstChunkBody([](LxoWriteData& w) { return LxoPolygonsChunk(&w).Write(3); }),
              id("CURV") + u16(3) + vx(0) + vx(1) + vx(2));
    // 1,024 points do not fit the count word's 10 bits.
    EXPECT_EQ(FirstChunkBody([](LxoWriteData& w) { return LxoPolygonsChunk(&w).Write(1024); }, kLxoBadValueType),
              "");
    const float uv[4] = {0.5f, 1, 0, 0.25f};
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) {
                  return LxoVertexMapChunk(&w).Write(uv, 2, 2, xFourCC("TXUV"), "Texture");
              }),
              id("TXUV") + u16(2) + s0("Texture") + vx(0) + f32(0.5f) + f32(1) + vx(1) + f32(0) + f32(0.25f));
    EXPECT_EQ(FirstChunkBody([](LxoWriteData& w) {
                  // The polygon tag stores a position in the tag list instead of the text: default
                  // is 0, so Wood is 1.
                  w.AddTag("Wood");
                  w.WriteTags();
                  return LxoPolyTagChunk(&w).Write(xFourCC("MATR"), 70000, "Wood");
              }).substr(s0("default").size() + s0("Wood").size()),  // the tag list went out first
              id("MATR") + vx(70000) + u16(1));
}

TEST(LxoChunks, GoldenBytesOfItemSubChunks) {
    auto sub = [](const std::function<LxResult(LxoWriteData&)>& write) { return ItemSubChunkBytes(write); };
    uint16_t blend = 0;
    const string chan = sub([&](LxoWriteData& w) {
        // The index depends on the channel list of this writer, so it is taken here and reused to
        // build the expected bytes. The size of 10 is 2 for the channel, 2 for the type, 2 for the
        // envelope and 4 for the value.
        blend = w.GetChannelIndex("blend");
        return LxoChannelValueSubChunk(&w).Write(blend, 0.5f, 5);
    });
    // VX channel, U2 type 2 (float) + 0x10 (envelope follows), VX envelope, F4 value
    EXPECT_EQ(chan, id("CHAN") + u16(10) + vx(blend) + u16(0x12) + vx(5) + f32(0.5f));
    EXPECT_NE(blend, 0);
    // Null and empty mean the same. If both strings are blank neither is written; if one has text
    // both are, the other as an empty string, so that position still tells first from second.
    struct {
        const char* first;
        const char* second;
        string tail;
    } gradients[] = {
        {nullptr, nullptr, ""},
        {"", "", ""},
        {"in", nullptr, s0("in") + s0("")},
        {nullptr, "out", s0("") + s0("out")},
    };
    for (const auto& g : gradients) {
        const string body = s0("g") + vx(3) + u32(7) + g.tail;
        EXPECT_EQ(sub([&](LxoWriteData& w) { return LxoGradientSubChunk(&w).Write("g", 3, 7, g.first, g.second); }),
                  id("GRAD") + u16(uint16_t(body.size())) + body);
    }
}

// Sub-chunks with no caller in the writers: bytes and what the reader makes of them.
class ScalarLog : public ItemLog {
public:
    using ItemLog::ItemLog;
    LxResult ProcessItemXref(uint32_t value, const char* a, const char* b) override {
        log.push_back("XREF " + std::to_string(value) + " " + a + " " + b);
        return kLxoOk;
    }
    LxResult ProcessItemPackage(const char* name, uint32_t length, const uint8_t* bytes) override {
        log.push_back("PAKG " + string(name) + " " + string(reinterpret_cast<const char*>(bytes), length));
        return kLxoOk;
    }
    // type selects which argument is valid: 1 the integer, 2 the float, 3 the text, and otherwise
    // the raw bytes with their length.
    LxResult ProcessItemChannelScalar(const char* name, uint16_t type, int32_t i, float f, const char* s,
                                      const uint8_t* bytes, uint16_t length) override {
        string value = type == 1 ? "I " + std::to_string(i)
                       : type == 2 ? "F " + lxowrite::Num(f)
                       : type == 3 ? "S " + string(s)
                                   : "B " + string(reinterpret_cast<const char*>(bytes), length);
        log.push_back("CHNL " + string(name) + "=" + value);
        return kLxoOk;
    }
    LxResult ProcessItemTag(uint32_t type, const char* text) override {
        log.push_back("ITAG " + std::to_string(type) + " " + text);
        return kLxoOk;
    }
};

TEST(LxoChunks, XrefPackageScalarChannelAndItemTagSubChunks) {
    const uint8_t raw[4] = {'a', 'b', 'c', 'd'};
    // bytes is the expected sub-chunk with its id and 16-bit size; line is what the log shows
    // after a round trip. The size leaves out the six bytes of id and size: for xref it is 4 + 10
    // + 6 = 20, with each string padded to an even length.
    struct Case {
        const char* what;
        std::function<LxResult(LxoWriteData&)> write;
        string bytes;
        string line;
    } cases[] = {
        {"xref", [](LxoWriteData& w) { return LxoXRefSubChunk(&w).Write(9, "scene.lxo", "Cube"); },
         id("XREF") + u16(20) + u32(9) + s0("scene.lxo") + s0("Cube"), "XREF 9 scene.lxo Cube"},
        {"package", [&](LxoWriteData& w) { return LxoPackageChunk(&w).Write("pk", raw, 4); },
         id("PAKG") + u16(12) + s0("pk") + u32(4) + "abcd", "PAKG pk abcd"},
        {"integer", [](LxoWriteData& w) { return LxoScalarChannelSubChunk(&w).Write("n", int32_t(-2)); },
         id("CHNL") + u16(8) + s0("n") + u16(1) + u32(0xFFFFFFFE), "CHNL n=I -2"},
        {"float", [](LxoWriteData& w) { return LxoScalarChannelSubChunk(&w).Write("f", 0.5f); },
         id("CHNL") + u16(8) + s0("f") + u16(2) + f32(0.5f), "CHNL f=F 0.5"},
        {"text", [](LxoWriteData& w) { return LxoScalarChannelSubChunk(&w).Write("s", "abc"); },
         id("CHNL") + u16(8) + s0("s") + u16(3) + s0("abc"), "CHNL s=S abc"},
        {"bytes", [&](LxoWriteData& w) { return LxoScalarChannelSubChunk(&w).Write("b", raw, uint16_t(4)); },
         id("CHNL") + u16(10) + s0("b") + u16(4) + u16(4) + "abcd", "CHNL b=B abcd"},
        {"item tag", [](LxoWriteData& w) { return LxoItemTagSubChunk(&w).Write(xFourCC("CMNT"), "hi"); },
         id("ITAG") + u16(8) + id("CMNT") + s0("hi"), "ITAG " + std::to_string(xFourCC("CMNT")) + " hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes are checked in an unnamed item, then the sub-chunk is written again into a
        // locator item that can be read back and logged.
        EXPECT_EQ(ItemSubChunkBytes(c.write), c.bytes);
        ScratchFolder folder;
        const string path = folder / "item.lxo";
        ASSERT_EQ(WriteLxo(path,
                           [&](LxoWriteData& w) {
                               LxResult r = w.BeginChunk(xFourCC("ITEM"));
                               r = r ? r : w.WriteItemHeader("locator", "L", 0);
                               r = r ? r : c.write(w);
                               return r ? r : w.EndChunk();
                           }),
                  kLxoOk);
        ScalarLog reader(path.c_str());
        EXPECT_EQ(reader.ReadFile(), kLxoOk);
        EXPECT_EQ(reader.log, (Lines{"ITEM locator 'L'", c.line}));
    }
    // A package past the 16-bit sub-chunk size is refused, never written with a wrapped size.
    const std::vector<uint8_t> big(70000, 1);
    // 70000 is above 65535, the largest size that fits. The check is the expected result code
    // inside the helper, so the returned string is not used.
    ItemSubChunkBytes([&](LxoWriteData& w) { return LxoPackageChunk(&w).Write("big", big.data(), 70000); },
                      kLxoBadValueType);
}

// Logs the geometry chunks that the writers without callers produce.
class GeometryLog : public LxoReader {
public:
    using LxoReader::LxoReader;
    Lines log;
    LxResult ProcessPoints(uint32_t count, const float (*p)[3]) override {
        for (uint32_t i = 0; i < count; ++i)
            log.push_back("P " + lxowrite::Num(p[i][0]) + " " + lxowrite::Num(p[i][1]) + " " + lxowrite::Num(p[i][2]));
        return kLxoOk;
    }
    // The type is logged as 1 for FACE and 0 for other types.
    LxResult ProcessPolygon(LXtID4 type, uint16_t count, const uint32_t* indices, uint32_t) override {
        string line = "POL " + std::to_string(type == xFourCC("FACE"));
        for (uint16_t i = 0; i < count; ++i)
            line += " " + std::to_string(indices[i]);
        log.push_back(line);
        return kLxoOk;
    }
    LxResult ProcessVertexMap(LXtID4 type, const char* name, uint32_t, uint32_t dimension) override {
        log.push_back("VMAP " + std::to_string(type == xFourCC("RGBA")) + " " + name + " " + std::to_string(dimension));
        return kLxoOk;
    }
    LxResult ProcessVertexMapEntry(uint32_t dimension, uint32_t index, const float* values) override {
        string line = "V " + std::to_string(index);
        for (uint32_t i = 0; i < dimension; ++i)
            line += " " + lxowrite::Num(values[i]);
        log.push_back(line);
        return kLxoOk;
    }
};

TEST(LxoChunks, FacePolygonsOnePointAndColorMaps) {
    const float point[3] = {1, 2, 3};
    const uint32_t faces[6] = {0, 1, 2, 2, 1, 70000};
    const float rgba[8] = {1, 0, 0, 1, 0, 0.5f, 1, 0.25f};
    const float uv[2] = {0.5f, 1};
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoPointsChunk(&w).Write(point); }),
              f32(1) + f32(2) + f32(-3));  // z changes sign
    // Per polygon: U2 corner count, then VX corners (70000 takes the four-byte form).
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoPolygonsChunk(&w).Write(faces, 2, 3); }),
              id("FACE") + u16(3) + vx(0) + vx(1) + vx(2) + u16(3) + vx(2) + vx(1) + vx(70000));
    // The 10-bit limit holds for corners per polygon too: 1,024 is one more than the largest
    // count, 1,023.
    const std::vector<uint32_t> corners(1024, 0);
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoPolygonsChunk(&w).Write(corners.data(), 1, 1024); },
                             kLxoBadValueType),
              "");
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoVertexMapChunk(&w).Write(xFourCC("TXUV"), "T", uv, 1, 2); }),
              id("TXUV") + u16(2) + s0("T") + vx(0) + f32(0.5f) + f32(1));
    // The colour writer is given no type or name: it writes RGBA and "Color" itself.
    EXPECT_EQ(FirstChunkBody([&](LxoWriteData& w) { return LxoColorMapChunk(&w).Write(rgba, 2, 4); }),
              id("RGBA") + u16(4) + s0("Color") + vx(0) + f32(1) + f32(0) + f32(0) + f32(1) + vx(1) + f32(0) +
                  f32(0.5f) + f32(1) + f32(0.25f));

    ScratchFolder folder;
    const string path = folder / "geometry.lxo";
    ASSERT_EQ(WriteLxo(path,
                       [&](LxoWriteData& w) {
                           LxResult r = LxoPointsChunk(&w).Write(point);
                           r = r ? r : LxoPolygonsChunk(&w).Write(faces, 2, 3);
                           return r ? r : LxoColorMapChunk(&w).Write(rgba, 2, 4);
                       }),
              kLxoOk);
    GeometryLog reader(path.c_str());
    EXPECT_EQ(reader.ReadFile(), kLxoOk);
    // The reader does not turn z back: the point goes in as 3 and comes out as -3. The indices are
    // logged as stored, so 70000 appears though the file holds a single point.
    EXPECT_EQ(reader.log, (Lines{"P 1 2 -3", "POL 1 0 1 2", "POL 1 2 1 70000", "VMAP 1 Color 4", "V 0 1 0 0 1",
                                 "V 1 0 0.5 1 0.25"}));
}

}  // namespace
