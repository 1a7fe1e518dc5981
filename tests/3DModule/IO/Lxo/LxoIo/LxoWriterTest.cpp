/*
 * Checks what LxoWriter produces by writing a small scene, reading it back through a logging
 * LxoReader and comparing lines of text. WriteFile drives most tests: one callback registers tags
 * before the file header, a second writes the content, and the log is read after the writer is
 * gone. Channel values are filtered out, so the expectations concern the order of items, their
 * links, layers, tags and curve pieces. Refused layers and a path that cannot be opened are
 * covered as well.
 */
#include "3DModule/IO/Lxo/LxoIo/LxoWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoWriteTestTools.h"
#include "ScratchFolder.h"

namespace {

using lxowrite::AllChannels;
using lxowrite::ItemLog;
using std::string;
using Lines = std::vector<string>;

// Items, layers, curves and polygon tags of a file.
class FileLog : public ItemLog {
public:
    using ItemLog::ItemLog;
    Lines tags;
    // Point count of each polygon record in reading order. The point indices are not kept, so
    // curves are checked by their lengths alone.
    std::vector<uint32_t> curvePoints;
    LxResult ProcessTags(const LxoStringList& list) override {
        tags = list;
        return kLxoOk;
    }
    LxResult ProcessLayer(const LXtLayerChunk& layer) override {
        // Goes into the inherited log, so that layers keep their place among the items read around
        // them.
        log.push_back("LAYER " + std::to_string(layer.index) + " '" + layer.name + "'");
        return kLxoOk;
    }
    LxResult ProcessPolygon(LXtID4, uint16_t count, const uint32_t*, uint32_t) override {
        curvePoints.push_back(count);
        return kLxoOk;
    }
    LxResult ProcessPolyTags(LXtID4, uint32_t count, const LXtPolyTag* entries) override {
        // An entry pairs a polygon with an index into the tag list: "PTAG 0 1" gives polygon 0 the
        // tag after "default".
        for (uint32_t i = 0; i < count; ++i)
            log.push_back("PTAG " + std::to_string(entries[i].polygon) + " " + std::to_string(entries[i].tag));
        return kLxoOk;
    }
};

struct Written {
    Lines log;  // items, layers and tags; channel values left out
    Lines tags;
    std::vector<uint32_t> curvePoints;
    LxResult result;
};

// Tags have to be added in beforeHeader, because one that is still unknown by then is missing from
// the file's list. body runs only if the header succeeded. The file is read back in either case,
// after the writer's block has ended, and the reading has to succeed even when body returned an
// error.
Written WriteFile(const std::function<void(LxoWriter&)>& beforeHeader,
                  const std::function<LxResult(LxoWriter&)>& body) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    Written out{};
    {
        const std::vector<string> names = AllChannels();
        std::vector<const char*> pointers;
        for (const string& n : names)
            pointers.push_back(n.c_str());
        LxoWriter writer(path.c_str(), pointers.data(), uint32_t(pointers.size()));
        beforeHeader(writer);
        out.result = writer.WriteFileHeader("# test");
        if (out.result == kLxoOk)
            out.result = body(writer);
    }
    FileLog reader(path.c_str());
    EXPECT_EQ(reader.ReadFile(), kLxoOk);
    // Drops general channel lines, known by their '=', and vector lines, known by their prefix;
    // rfind with position 0 tests just the start. Any other line containing '=' would vanish too,
    // so names used in these tests should not contain one.
    for (const string& line : reader.log)
        if (line.find('=') == string::npos && line.rfind("CHNV", 0) != 0)
            out.log.push_back(line);
    out.tags = reader.tags;
    out.curvePoints = reader.curvePoints;
    return out;
}

Lines ItemsOnly(const Lines& log) {
    Lines out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out),
                 [](const string& l) { return l.rfind("ITEM", 0) == 0; });
    return out;
}

TEST(LxoWriter, RenderItemsWithDefaults) {
    struct {
        uint32_t outputKind;
        Lines items;
    } cases[] = {
        {kLxOutputFinalColor,
         {"ITEM polyRender ''", "ITEM renderOutput 'renderOutFinal'", "ITEM renderOutput 'renderOutAlpha'",
          "ITEM scene ''", "ITEM environment ''", "ITEM constant ''", "ITEM defaultShader 'DefaultShader'"}},
        {kLxOutputDepth,
         {"ITEM polyRender ''", "ITEM renderOutput 'renderOutDepth'", "ITEM scene ''", "ITEM environment ''",
          "ITEM constant ''", "ITEM defaultShader 'DefaultShader'"}},
    };
    for (const auto& c : cases) {
        LXtRenderSettings settings;
        // Init sets the defaults, so the output kind under test has to be assigned after it.
        settings.Init();
        settings.outputKind = c.outputKind;
        const Written w = WriteFile([](LxoWriter&) {},
                                    [&](LxoWriter& writer) { return writer.WriteRenderItems(settings, 0xFFFFFFFF, true); });
        ASSERT_EQ(w.result, kLxoOk);
        EXPECT_EQ(ItemsOnly(w.log), c.items) << c.outputKind;
        // Without a sun the sky is a black constant colour under the environment (item 4 or 5).
        const auto constant = std::find(w.log.begin(), w.log.end(), "ITEM constant ''");
        // Fatal because the next check dereferences an iterator counted from this one; the offset
        // of 2 steps over the line between the item and its effect.
        ASSERT_NE(constant, w.log.end());
        EXPECT_EQ(*(constant + 2), "CHNS effect envColor");
        // The last item is the shader, and its link to the first item, polyRender, is the line
        // before its effect. The link's index follows the render outputs: two of them take 0 and 1
        // and leave 2, while the single depth output leaves 1.
        EXPECT_EQ(w.log[w.log.size() - 2], "LINK parent 1 " + string(c.outputKind == kLxOutputDepth ? "1" : "2"));
    }
}

// With two UV maps the image layer is repeated under a mask for each map, but the videoStill is
// written once. Two layers that name the same image also share one videoStill, while each gets its
// own locator and image map.
TEST(LxoWriter, MaterialsWithUvMapsAndSharedVideoStills) {
    static const float kGrey[3] = {0.5f, 0.5f, 0.5f};
    struct {
        const char* name;
        uint32_t uvMaps;
        std::vector<LXtMaterialLayer> layers;
        Lines items;
        // The index counts the children of the material's mask before the shader. In the first
        // case these are the advancedMaterial and two UV masks, giving 3; in the second the
        // advancedMaterial, two image maps and a constant, giving 4.
        string shaderLink;
    } cases[] = {
        {"two UV maps, one UV layer",
         2,
         {LXtMaterialLayer(0, "wood.png", 1, 0, 0)},
         {"ITEM mask 'Mat'", "ITEM advancedMaterial 'Mat'", "ITEM videoStill ''", "ITEM mask 'Mat_uv1'",
          "ITEM txtrLocator ''", "ITEM imageMap ''", "ITEM translation 'Translation'", "ITEM rotation 'Rotation'",
          "ITEM scale 'Scale'", "ITEM mask 'Mat_uv2'", "ITEM txtrLocator ''", "ITEM imageMap ''",
          "ITEM translation 'Translation'", "ITEM rotation 'Rotation'", "ITEM scale 'Scale'",
          "ITEM defaultShader 'MatShader'"},
         "LINK parent 1 3"},
        {"one image twice and a colour",
         1,
         {LXtMaterialLayer(0, "wood.png", 1, 0, 0), LXtMaterialLayer(8, "wood.png", 6, 0, 0),
          LXtMaterialLayer(1, kGrey)},
         {"ITEM mask 'Mat'", "ITEM advancedMaterial 'Mat'", "ITEM videoStill ''", "ITEM txtrLocator ''",
          "ITEM imageMap ''", "ITEM translation 'Translation'", "ITEM rotation 'Rotation'", "ITEM scale 'Scale'",
          "ITEM txtrLocator ''", "ITEM imageMap ''", "ITEM translation 'Translation'", "ITEM rotation 'Rotation'",
          "ITEM scale 'Scale'", "ITEM constant ''", "ITEM defaultShader 'MatShader'"},
         "LINK parent 1 4"},
    };
    for (auto& c : cases) {
        LXtMaterial material;
        // Init comes first, then the UV map count and the layers that belong to the case.
        material.Init("Mat", 0.5f, 0.5f, 0.5f);
        material.uvMapCount = c.uvMaps;
        material.layers = c.layers;
        const Written w = WriteFile([](LxoWriter&) {}, [&](LxoWriter& writer) { return writer.WriteMaterial(material); });
        ASSERT_EQ(w.result, kLxoOk) << c.name;
        EXPECT_EQ(ItemsOnly(w.log), c.items) << c.name;
        EXPECT_EQ(w.log[w.log.size() - 2], c.shaderLink) << c.name;  // then "effect fullShade"
    }
}

// Colours are packed with red in the top byte and alpha in the lowest. The material's name uses
// the upper 24 bits, so 0xFF0000FF becomes "_SolidColor 0xff0000".
TEST(LxoWriter, ColourCurvesShareOneMaterialAndTag) {
    const float points[3][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    testing::internal::CaptureStderr();
    const Written w = WriteFile([](LxoWriter& writer) { writer.AddMaterialTag(0xFF0000FFu); },
                                [&](LxoWriter& writer) {
                                    LxResult r = writer.WriteCurve(points, 3, 0.5f, 0xFF0000FFu);
                                    r = r ? r : writer.WriteCurve(points, 2, 0.5f, 0xFF0000FFu);
                                    // This colour was not added before the header. Its curve is
                                    // still written, but with tag index 0, "default", and a
                                    // message on stderr.
                                    r = r ? r : writer.WriteCurve(points, 2, 0.5f, 0x00FF0080u);
                                    const LXtMaterial& red = writer.Materials().at("_SolidColor 0xff0000");
                                    EXPECT_FLOAT_EQ(red.diffuseColor[0], 1.0f);
                                    EXPECT_FLOAT_EQ(red.diffuseColor[1], 0.0f);
                                    EXPECT_FLOAT_EQ(red.diffuseAmount, 1.0f);
                                    EXPECT_FLOAT_EQ(red.transparencyAmount, 0.0f);
                                    // Three curves in two colours: the second red curve reuses the
                                    // material of the first, and the green one is recorded even
                                    // though its tag is missing.
                                    EXPECT_EQ(writer.Materials().size(), 2u);
                                    return r;
                                });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: tag <_SolidColor 0x00ff00> not defined.\n");
    ASSERT_EQ(w.result, kLxoOk);
    EXPECT_EQ(w.tags, (Lines{"default", "_SolidColor 0xff0000"}));
    EXPECT_EQ(w.log, (Lines{"LAYER 1 'Curve 1'", "PTAG 0 1", "ITEM mesh 'Curve 1'", "LAYR 1 5 3368601855",
                            "LAYER 2 'Curve 2'", "PTAG 0 1", "ITEM mesh 'Curve 2'", "LAYR 2 5 3368601855",
                            "LAYER 3 'Curve 3'", "PTAG 0 0", "ITEM mesh 'Curve 3'", "LAYR 3 5 3368601855"}));
    EXPECT_EQ(w.curvePoints, (std::vector<uint32_t>{3, 2, 2}));
}

TEST(LxoWriter, LongCurveIsSplitIntoPiecesSharingEndPoints) {
    std::vector<float> coords(2500 * 3);
    // Sets x alone; y and z stay at the zero that the vector starts with.
    for (size_t i = 0; i < 2500; ++i)
        coords[i * 3] = float(i);
    // Views the flat array as points of three floats. The vector must not grow while this pointer
    // is in use, as that could move its storage.
    const auto* points = reinterpret_cast<const float(*)[3]>(coords.data());
    const Written w = WriteFile([](LxoWriter& writer) { writer.AddMaterialTag(0xFFFFFFFFu); },
                                [&](LxoWriter& writer) { return writer.WriteCurve(points, 2500, 1.0f, 0xFFFFFFFFu); });
    ASSERT_EQ(w.result, kLxoOk);
    // A piece starts at the last point of the one before it: points 0 to 1022, 1022 to 2044 and
    // 2044 to 2499. The counts add up to 2502 because two points are written twice.
    EXPECT_EQ(w.curvePoints, (std::vector<uint32_t>{1023, 1023, 456}));
}

TEST(LxoWriter, LineStringWritesOneCurvePerSegment) {
    const float points[3][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    LXtMaterial material;
    material.Init("Line", 1, 1, 1);
    // The tag is registered under the material's own name here, not under a colour.
    const Written w = WriteFile([](LxoWriter& writer) { writer.AddMaterialTag("Line"); },
                                [&](LxoWriter& writer) {
                                    LxResult r = writer.WriteLineString(points, 3, 0.1f, material);
                                    // A single point has no segment, so this call has to succeed
                                    // without adding a curve.
                                    return r ? r : writer.WriteLineString(points, 1, 0.1f, material);
                                });
    ASSERT_EQ(w.result, kLxoOk);
    EXPECT_EQ(w.curvePoints, (std::vector<uint32_t>{2, 2}));
}

// A 'LAYR' chunk keeps its index in a U2 and the mesh item in a U4: the
// curve or replicator mesh after layer 65535 is refused, where it took index
// 0 and its item named a layer 65536 that no chunk had.
TEST(LxoWriter, LayerPastIndex0xFFFFIsRefused) {
    const float points[2][3] = {{0, 0, 0}, {1, 0, 0}};
    const float matrices[2][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
    struct {
        const char* name;
        std::function<LxResult(LxoWriter&)> write;
    } const cases[] = {
        {"curve", [&](LxoWriter& writer) { return writer.WriteCurve(points, 2, 0.1f, 0xFFFFFFFFu); }},
        {"replicator", [&](LxoWriter& writer) { return writer.WriteReplicator(1, 2, points, matrices); }},
    };
    for (const auto& c : cases) {
        const Written w = WriteFile(
            [](LxoWriter& writer) {
                writer.AddMaterialTag(0xFFFFFFFFu);
                // LayerCounter returns a reference, which lets the test jump close to the limit
                // without writing 65534 layers. The next layer is 65535, the largest U2, and the
                // one after it would need 65536.
                writer.LayerCounter() = 0xFFFE;
            },
            [&](LxoWriter& writer) {
                const LxResult first = c.write(writer);
                // A refusal has to leave the counter where it was, at 0xFFFF.
                EXPECT_EQ(c.write(writer), kLxoBadValueType) << c.name;
                EXPECT_EQ(writer.LayerCounter(), 0xFFFFu) << c.name;
                // Returns the accepted write's result, so that the expected refusal does not count
                // as a failure of the file.
                return first;
            });
        ASSERT_EQ(w.result, kLxoOk) << c.name;
        Lines layers;
        std::copy_if(w.log.begin(), w.log.end(), std::back_inserter(layers),
                     [](const string& l) { return l.rfind("LAYER ", 0) == 0 || l.rfind("LAYR ", 0) == 0; });
        // One LAYER line and one LAYR line, both from the first call: the second has to be refused
        // before it writes either.
        EXPECT_EQ(layers.size(), 2u) << c.name;
        EXPECT_EQ(layers.front().rfind("LAYER 65535 ", 0), 0u) << c.name;
        EXPECT_EQ(layers.back(), "LAYR 65535 5 3368601855") << c.name;
    }
}

TEST(LxoWriter, SunLightLeavesASkyForTheEnvironment) {
    // Value-initialised, so that the fields not set below are zero.
    LXtLightInfo sun{};
    std::snprintf(sun.name, sizeof sun.name, "Sun");
    sun.type = 5;
    sun.overcast = 0.25f;
    sun.size = 2.0f;
    sun.samples = 1;
    sun.options = kLxLightHasRotation;
    LXtRenderSettings settings;
    settings.Init();
    const Written w = WriteFile([](LxoWriter&) {},
                                [&](LxoWriter& writer) {
                                    // The light has to come first: the environment depends on a
                                    // sun already written, and without one WriteRenderItems falls
                                    // back to a constant colour.
                                    LxResult r = writer.WriteLight(sun);
                                    return r ? r : writer.WriteRenderItems(settings, 0xFFFFFFFF, true);
                                });
    ASSERT_EQ(w.result, kLxoOk);
    const Lines items = ItemsOnly(w.log);
    EXPECT_EQ(Lines(items.begin(), items.begin() + 3),
              (Lines{"ITEM lightMaterial 'Mat-Sun'", "ITEM sunLight 'Sun'", "ITEM rotation 'SunRotation'"}));
    EXPECT_NE(std::find(items.begin(), items.end(), "ITEM envMaterial 'Overcast Environment'"), items.end());
    EXPECT_NE(std::find(items.begin(), items.end(), "ITEM envMaterial 'Clear Sky Environment'"), items.end());
    // Target 2 is the sunLight, the second item written after its material.
    EXPECT_NE(std::find(w.log.begin(), w.log.end(), "LINK shadeLoc 2 0"), w.log.end());
}

TEST(LxoWriter, UnwritablePathFailsTheHeader) {
    ScratchFolder folder;
    testing::internal::CaptureStderr();
    LxoWriter writer((folder / "missing/out.lxo").c_str(), nullptr, 0);
    // The message is captured to keep the test output quiet; its text is not compared here.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(writer.IsLxoValid());
    EXPECT_EQ(writer.WriteFileHeader("# test"), kLxoWriteError);
    LXtRenderSettings settings;
    settings.Init();
    // Called although the header failed: a caller that goes on regardless must get the write error
    // again.
    EXPECT_EQ(writer.WriteRenderItems(settings, 0, true), kLxoWriteError);
}

}  // namespace
