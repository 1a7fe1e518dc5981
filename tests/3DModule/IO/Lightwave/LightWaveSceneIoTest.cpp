#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"
#include "3DModule/SceneSlicer.h"
#include "LightwaveBytes.h"
#include "LightwaveScenes.h"
#include "ScratchFolder.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace {

using namespace lwtest;

std::vector<C3DSceneNode*> meshNodes(C3DScene* scene) {
    std::vector<C3DSceneNode*> list;
    walk(scene->GetRoot(), [&](C3DSceneNode* node) {
        if (dynamic_cast<C3DGeomObject*>(node->GetBaseObject()))
            list.push_back(node);
    });
    return list;
}

struct Key {
    int frame;
    float value[3];
    bool tcb;
    float tension;
};
std::vector<Key> keys(C3DSceneNode* node, uint64_t keyID) {
    std::vector<Key> list;
    for (uint32_t i = 0; i < node->GetKeyNbr(keyID); ++i) {
        int time = -1;
        C3DKeyframe* key = node->GetConstKeyByIndex(i, &time, keyID);
        auto* vector = dynamic_cast<C3DVectorKey*>(key);
        if (!vector)
            continue;
        C3DTVector<float> const v = vector->GetVector();
        auto* curve = dynamic_cast<C3DTCBCurve*>(key->GetKeyCurve());
        list.push_back({time, {v.x, v.y, v.z}, curve != nullptr, curve ? curve->tension : 0.0f});
    }
    return list;
}

// A node's whole key list, one line per key in its order: frame, track and
// value, and with curves the tension of a key's TCB curve.
std::vector<std::string> keyLines(C3DSceneNode* node, bool curves) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < node->GetKeyNbr(0); ++i) {
        int frame = -1;
        C3DKeyframe* key = node->GetConstKeyByIndex(i, &frame, 0);
        char line[120];
        if (auto* rotate = dynamic_cast<C3DRotateKey*>(key)) {
            CQuaternion const q = rotate->GetQuaternion();
            std::snprintf(line, sizeof line, "%d R %.4f %.4f %.4f %.4f", frame, q.x, q.y, q.z, q.w);
        } else if (auto* vector = dynamic_cast<C3DVectorKey*>(key)) {
            C3DTVector<float> const v = vector->GetVector();
            std::snprintf(line, sizeof line, "%d %s %g %g %g", frame, key->GetClassID() == kKeyScale ? "S" : "T", v.x,
                          v.y, v.z);
        } else {
            continue;
        }
        auto* curve = dynamic_cast<C3DTCBCurve*>(key->GetKeyCurve());
        out.push_back(curves && curve ? std::string(line) + " tcb " + std::to_string(curve->tension) : line);
    }
    return out;
}

// The scene reader with the module registered, so that object files it names
// load through the I/O manager.
class LightwaveScene : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        if (std::filesystem::exists(corpus("lws/simple_cube.lwo")))
            std::filesystem::copy_file(corpus("lws/simple_cube.lwo"), m_folder / "simple_cube.lwo");
    }
    bool haveCorpus() const { return std::filesystem::exists(corpus("lws/move_x.lws")); }
    // Straight through the parser.
    Scene read(std::string const& text, std::string const& name = "scene.lws") {
        std::string const path = m_folder / name;
        writeBytes(path, text);
        Scene result;
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
        CLightwaveSceneIo parser(io);
        CSceneImportOptions options;
        result.scene.reset(parser.Read(path.c_str(), options));
        result.error = io.GetIoError();
        return result;
    }
    // The translate keys of the one mesh a scene loads (none unless it loads
    // exactly one).
    std::vector<Key> meshMoves(std::string const& text) {
        Scene const scene = read(text);
        std::vector<C3DSceneNode*> nodes;
        if (scene.scene)
            nodes = meshNodes(scene.scene.get());
        EXPECT_EQ(nodes.size(), 1u);
        return nodes.size() == 1 ? keys(nodes[0], kKeyTranslate) : std::vector<Key>();
    }
};

std::string const kHeader = "LWSC\n5\n\nFramesPerSecond 30\n\n";
std::string object(std::string const& id, std::string const& path = "simple_cube.lwo") {
    return "LoadObjectLayer 1 " + id + " " + path + "\nShowObject 7 -1\n";
}

TEST_F(LightwaveScene, MoveXLoadsTheCubeWithItsKeys) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::filesystem::copy_file(corpus("lws/move_x.lws"), m_folder / "move_x.lws");
    for (bool throughIo : {false, true}) {
        SCOPED_TRACE(throughIo);
        Scene scene = throughIo ? readIo(m_folder / "move_x.lws") : read(readAll(corpus("lws/move_x.lws")));
        ASSERT_NE(scene.scene, nullptr) << scene.error;
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        // The object parser ran in scene-load mode: its unnamed layer is named after the file.
        EXPECT_EQ(std::string(nodes[0]->GetName()), "simple_cube");
        auto* mesh = static_cast<C3DGeomObject*>(nodes[0]->GetBaseObject());
        EXPECT_EQ(mesh->GetPointList()->GetCount(), 8);
        EXPECT_EQ(mesh->GetFaceList()->GetSize(), 6);
        auto moves = keys(nodes[0], kKeyTranslate);
        ASSERT_EQ(moves.size(), 3u);
        int const frames[] = {0, 20, 40};
        float const x[] = {0.0f, 2.0691125f, -2.3748658f};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(moves[size_t(i)].frame, frames[i]);
            EXPECT_NEAR(moves[size_t(i)].value[0], x[i], 1e-5);
            EXPECT_TRUE(moves[size_t(i)].tcb);
        }
        // The light's nine channels went nowhere: one scale key only.
        EXPECT_EQ(keys(nodes[0], kKeyScale).size(), 1u);
    }
}

// A scene is in LightWave's metres like its objects: written to a format in
// centimetres, the cube it loads comes out at the size the cube's own file
// gives (the scene had no unit and came out a hundred times smaller).
TEST_F(LightwaveScene, ObjectsKeepTheirSizeInCentimetreFormats) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    writeBytes(m_folder / "still.lws", kHeader + object("10000000"));
    auto pointLines = [&](std::string const& source, std::string const& target) {
        Scene scene = readIo(m_folder / source);
        EXPECT_NE(scene.scene, nullptr) << source;
        if (!scene.scene)
            return std::string();
        EXPECT_EQ(scene->GetUnit(), unsigned(kUnitMetre)) << source;
        EXPECT_EQ(scene->GetScaleFactor(), 100.0) << source;
        C3DIo io(CFileNameSpec((m_folder / target).c_str()), kFileParserSilent);
        EXPECT_TRUE(io.Save(scene.scene.get(), nullptr)) << io.GetIoError();
        std::string const text = readAll(m_folder / target);
        size_t const from = text.find(".vt[");
        size_t const to = text.find(".ed\"");
        return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
    };
    std::string const fromScene = pointLines("still.lws", "scene.ma");
    std::string const fromObject = pointLines("simple_cube.lwo", "object.ma");
    EXPECT_NE(fromObject.find("\t\t-145.000000 -120.000008 0.000000 \n"), std::string::npos) << fromObject;
    EXPECT_EQ(fromScene, fromObject);
}

// An object in a folder of its own names its image from there: read through
// a scene kept elsewhere, every map still finds the image beside the object
// (it pointed into the scene's folder, where there is none).
TEST_F(LightwaveScene, ImagesAreFoundBesideTheirObjects) {
    if (!std::filesystem::exists(corpus("lwo/uvtest.lwo")))
        GTEST_SKIP() << "no corpus";
    std::filesystem::create_directories(m_folder / "Content/Scenes");
    std::filesystem::create_directories(m_folder / "Content/Objects");
    std::filesystem::copy_file(corpus("lwo/uvtest.lwo"), m_folder / "Content/Objects/uvtest.lwo");
    std::string const image = m_folder / "Content/Objects/uvtest.png";
    writeBytes(image, "an image");  // found by its name alone
    writeBytes(m_folder / "Content/Scenes/s.lws", kHeader + object("10000000", "Objects/uvtest.lwo"));
    Scene scene = readIo(m_folder / "Content/Scenes/s.lws");
    ASSERT_NE(scene.scene, nullptr) << scene.error;
    int maps = 0;
    for (unsigned int position = scene->GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* const material = scene->GetNextMaterial(position);
        for (int at = material ? material->GetFirstMap() : -1; at >= 0;) {
            MapType type;
            CMaterialMap* const map = material->GetNextMap(at, type);
            EXPECT_EQ(std::string(map->GetBitmapPath(scene.scene.get(), false, true)), image) << material->GetName();
            ++maps;
        }
    }
    EXPECT_GT(maps, 0);
}

TEST_F(LightwaveScene, BezierSpansGetNoCurve) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    Scene scene = read(readAll(corpus("lws/move_xz_bezier.lws")));
    ASSERT_NE(scene.scene, nullptr);
    auto nodes = meshNodes(scene.scene.get());
    ASSERT_EQ(nodes.size(), 1u);
    for (Key const& key : keys(nodes[0], kKeyTranslate))
        if (key.frame != 0) {
            EXPECT_FALSE(key.tcb) << key.frame;
        }
}

TEST_F(LightwaveScene, KeyValuesTimesAndCurves) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    struct Row {
        char const* fps;
        char const* time;
        int frame;
    } const rows[] = {
        {"FramesPerSecond 30\n", "0.5", 15},
        {"", "0.5", 30},  // 60 frames a second without the line
        {"", "1e300", 2147483647},
        {"", "-1e300", -2147483647 - 1},
    };
    for (Row const& row : rows) {
        std::string const text = std::string("LWSC\n3\n") + row.fps + object("") +
                                 "Channel 1\n{ Envelope\n 1\n Key 2.5 " + row.time + " 0 0.3 0 0 0 0 0\n}\n";
        Scene scene = read(text);
        ASSERT_NE(scene.scene, nullptr) << row.time;
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        auto moves = keys(nodes[0], kKeyTranslate);
        ASSERT_EQ(moves.size(), 1u);
        EXPECT_EQ(moves[0].frame, row.frame) << row.time;
        EXPECT_EQ(moves[0].value[1], 2.5f);
        EXPECT_TRUE(moves[0].tcb);
        EXPECT_FLOAT_EQ(moves[0].tension, 0.3f);
    }
}

// Each channel keys its own frames; a key that one channel puts on a track
// holds the other channels' values at that frame, not zero: the corpus cube
// stays at Y -0.04 (its only Y key) at X's keys on frames 20 and 40.
TEST_F(LightwaveScene, KeysTakeTheOtherChannelsValuesAtTheirFrame) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    Scene corpusScene = read(readAll(corpus("lws/move_x.lws")));
    ASSERT_NE(corpusScene.scene, nullptr);
    auto cube = meshNodes(corpusScene.scene.get());
    ASSERT_EQ(cube.size(), 1u);
    auto moves = keys(cube[0], kKeyTranslate);
    ASSERT_EQ(moves.size(), 3u);
    for (Key const& key : moves)
        EXPECT_NEAR(key.value[1], -0.04f, 1e-6) << key.frame;

    // X keys on frames 0 and 30, Y one key, Z linear over 2 s with its own
    // key on frame 60 (after X's last: X holds, behaviour 1); heading keys
    // on frames 0 and 30, pitch one key.
    std::string const text = kHeader + object("") +
                             "Channel 0\n{ Envelope\n 2\n Key 1 0 0 0 0 0 0 0 0\n Key 3 1 0 0 0 0 0 0 0\n"
                             " Behaviors 1 1\n}\n"
                             "Channel 1\n{ Envelope\n 1\n Key -1 0 0 0 0 0 0 0 0\n Behaviors 1 1\n}\n"
                             "Channel 2\n{ Envelope\n 2\n Key 0 0 3 0 0 0 0 0 0\n Key 4 2 3 0 0 0 0 0 0\n"
                             " Behaviors 1 1\n}\n"
                             "Channel 3\n{ Envelope\n 2\n Key 0 0 3 0 0 0 0 0 0\n Key 0.25 1 3 0 0 0 0 0 0\n"
                             " Behaviors 1 1\n}\n"
                             "Channel 4\n{ Envelope\n 1\n Key 0.5 0 0 0 0 0 0 0 0\n Behaviors 1 1\n}\n";
    Scene scene = read(text);
    ASSERT_NE(scene.scene, nullptr);
    auto nodes = meshNodes(scene.scene.get());
    ASSERT_EQ(nodes.size(), 1u);
    auto crafted = keys(nodes[0], kKeyTranslate);
    ASSERT_EQ(crafted.size(), 3u);
    struct Row {
        int frame;
        float x, y, z;
    } const rows[] = {{0, 1, -1, 0}, {30, 3, -1, 2}, {60, 3, -1, 4}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].frame);
        EXPECT_EQ(crafted[i].frame, rows[i].frame);
        EXPECT_NEAR(crafted[i].value[0], rows[i].x, 1e-5);
        EXPECT_NEAR(crafted[i].value[1], rows[i].y, 1e-5);
        EXPECT_NEAR(crafted[i].value[2], rows[i].z, 1e-5);
    }
    ASSERT_EQ(nodes[0]->GetKeyNbr(kKeyRotate), 2u);
    int frame = -1;
    auto* turn = dynamic_cast<C3DRotateKey*>(nodes[0]->GetKeyByIndex(1, &frame, kKeyRotate));
    ASSERT_NE(turn, nullptr);
    EXPECT_EQ(frame, 30);
    // The same rotation up to the quaternion's sign.
    CQuaternion const got = turn->GetQuaternion(), want(-0.25, -0.5, 0.0);
    EXPECT_NEAR(std::fabs(got.x * want.x + got.y * want.y + got.z * want.z + got.w * want.w), 1.0, 1e-5);
}

// A channel repeating after its last key repeats from its first key, also
// when that key is not at time 0: X runs 1 to 3 over seconds 1 to 3, so at
// the Y key on 3.5 s it is where it was at 1.5 s.
TEST_F(LightwaveScene, RepeatAfterTheLastKeyStartsFromTheFirstKey) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::string const text = kHeader + object("") +
                             "Channel 0\n{ Envelope\n 2\n Key 1 1 3 0 0 0 0 0 0\n Key 3 3 3 0 0 0 0 0 0\n"
                             " Behaviors 1 2\n}\n"
                             "Channel 1\n{ Envelope\n 1\n Key 0 3.5 3 0 0 0 0 0 0\n Behaviors 1 1\n}\n";
    std::vector<Key> const moves = meshMoves(text);
    ASSERT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves[2].frame, 105);
    EXPECT_NEAR(moves[2].value[0], 1.5f, 1e-5);
}

// Key times are seconds printed with 17 digits, as LightWave writes them;
// some frames' products come out a hair below the frame (245 / 30 s times
// 30 is 244.99999999999997). Each key keeps its frame and its value, and a
// time between two frames still goes to the earlier one.
TEST_F(LightwaveScene, KeysOnConsecutiveFramesKeepTheirFrames) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    struct Row {
        int fps;
        int firstFrame;
    } const rows[] = {{30, 243}, {25, 27}, {30, 121}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.fps);
        std::string text = "LWSC\n3\nFramesPerSecond " + std::to_string(row.fps) + "\n" + object("") +
                           "Channel 0\n{ Envelope\n 6\n";
        for (int i = 0; i < 5; ++i) {
            char time[40];
            std::snprintf(time, sizeof time, "%.17g", double(row.firstFrame + i) / row.fps);
            text += " Key " + std::to_string(i + 1) + " " + time + " 0 0 0 0 0 0 0\n";
        }
        // Half a frame past the last: truncated to the frame before.
        char time[40];
        std::snprintf(time, sizeof time, "%.17g", (row.firstFrame + 5.5) / row.fps);
        text += std::string(" Key 6 ") + time + " 0 0 0 0 0 0 0\n}\n";
        Scene scene = read(text);
        ASSERT_NE(scene.scene, nullptr);
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        auto moves = keys(nodes[0], kKeyTranslate);
        ASSERT_EQ(moves.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(moves[size_t(i)].frame, row.firstFrame + i);
            EXPECT_EQ(moves[size_t(i)].value[0], float(i + 1));
        }
    }
}

// A node's whole key list, in its order: frame, track and value. Tracks
// come in any order, a track can come again, and its channels key frames
// of their own in any order; the list is the one the keys of each channel
// added one after the other make.
TEST_F(LightwaveScene, TracksInAnyOrderKeepTheKeyList) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    auto channel = [](int number, std::vector<std::pair<double, int>> const& keys) {
        std::string text = "Channel " + std::to_string(number) + "\n{ Envelope\n " + std::to_string(keys.size()) + "\n";
        for (auto const& [value, frame] : keys) {
            char line[80];
            std::snprintf(line, sizeof line, " Key %g %.17g 3 0 0 0 0 0 0\n", value, frame / 30.0);
            text += line;
        }
        return text + " Behaviors 1 1\n}\n";
    };
    std::string const text = kHeader + object("10000000") + channel(6, {{2, 10}, {3, 0}}) +
                             channel(0, {{1, 0}, {2, 20}, {3, 10}, {4, 20}}) + channel(3, {{0.5, 5}, {1, 20}}) +
                             channel(1, {{5, 5}, {6, 30}}) + channel(7, {{4, 10}, {5, 40}}) +
                             channel(4, {{0.25, 20}, {0.75, 0}}) + object("10000001") + "ParentItem 10000000\n" +
                             channel(5, {{1, 0}, {-1, 10}}) + channel(2, {{7, 10}, {8, 0}, {9, 10}}) +
                             channel(8, {{2, 5}});
    Scene scene = read(text);
    ASSERT_NE(scene.scene, nullptr);
    auto nodes = meshNodes(scene.scene.get());
    ASSERT_EQ(nodes.size(), 2u);
    auto list = [](C3DSceneNode* node) { return keyLines(node, false); };
    // Rotation keys hold heading, pitch and bank turned into a quaternion.
    EXPECT_EQ(list(nodes[0]), (std::vector<std::string>{
                                  "0 S 3 4 1", "0 T 1 5 0", "0 R -0.3549 -0.2302 0.0906 0.9016",
                                  "5 R -0.2979 -0.2354 0.0761 0.9220", "5 T 2 5 0", "10 S 2 4 1", "10 T 3 5.2 0",
                                  "20 T 4 5.6 0", "20 R -0.1094 -0.4757 0.0598 0.8707", "30 T 4 6 0", "40 S 2 5 1"}));
    EXPECT_EQ(list(nodes[1]), (std::vector<std::string>{"0 R 0.0000 0.0000 -0.4794 0.8776", "0 T 0 0 8", "5 S 1 1 2",
                                                        "10 R 0.0000 0.0000 0.4794 0.8776", "10 T 0 0 9"}));
}

// A heading, pitch or bank keyed through a half turn or more between two
// keys turns that way, by as many turns, at every frame in between: a full
// turn read as no turn at all, 270 degrees as a quarter turn backwards.
TEST_F(LightwaveScene, AnglesTurnTheirWholeWayBetweenKeys) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    struct Row {
        int channel;  // 3 heading, 4 pitch, 5 bank
        double turn;  // radians, from 0 at frame 0
        int frames;
    } const rows[] = {
        {3, 1.5 * M_PI, 30}, {3, 2 * M_PI, 30}, {4, -2.5 * M_PI, 60}, {5, 4 * M_PI, 40}, {3, M_PI, 3},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::to_string(row.channel) + " turned " + std::to_string(row.turn));
        char keys[160];
        std::snprintf(keys, sizeof keys, " Key 0 0 3 0 0 0 0 0 0\n Key %.17g %.17g 3 0 0 0 0 0 0\n", row.turn,
                      row.frames / 30.0);
        std::string const text = kHeader + object("10000000") + "Channel " + std::to_string(row.channel) +
                                 "\n{ Envelope\n 2\n" + keys + " Behaviors 1 1\n}\n";
        Scene scene = read(text);
        ASSERT_NE(scene.scene, nullptr);
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        for (int frame = 0; frame <= row.frames; ++frame) {
            double angles[3] = {0, 0, 0};
            angles[row.channel - 3] = -row.turn * frame / row.frames;
            C3DRotateKey expected(kKeyRotate);
            expected.SetQuaternion(CQuaternion(angles[0], angles[1], angles[2]));
            C4x4TMatrix<float> local;
            nodes[0]->GetObjectLocalTM(frame, local);
            for (int i = 0; i < 16; ++i)
                EXPECT_NEAR(local[i], expected.ToMatrix()[i], 1e-5f) << "frame " << frame << " element " << i;
        }
    }
}

// Channels whose frames fall between each other's, unsorted, twice on one
// frame, with every span type: a key one channel makes between keys of its
// track holds the curve of the key before it and, in the components of
// channels without keys, the track's value there; the list keeps every key's
// frame, value and curve however the keys are gathered.
TEST_F(LightwaveScene, InterleavedChannelsKeepEveryKeyAndCurve) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    auto channel = [](int number, std::vector<std::array<double, 4>> const& keys) {
        std::string text = "Channel " + std::to_string(number) + "\n{ Envelope\n " + std::to_string(keys.size()) + "\n";
        for (auto const& [value, frame, span, tension] : keys) {
            char line[120];
            std::snprintf(line, sizeof line, " Key %g %.17g %g %g 0.1 0.2 0.3 0.4 0\n", value, frame / 30.0, span,
                          tension);
            text += line;
        }
        return text + " Behaviors 1 1\n}\n";
    };
    std::string const text = kHeader + object("10000000") +
                             channel(0, {{1, 0, 0, 0.5}, {3, 30, 2, 0}, {2, 10, 0, -0.5}}) +
                             channel(1, {{4, 5, 3, 0}, {5, 20, 1, 0}, {6, 5, 0, 0.25}, {7, 45, 4, 0}}) +
                             channel(3, {{0.5, 25, 5, 0}, {0.25, 12, 0, 0.75}}) +
                             channel(2, {{8, 40, 4, 0}, {9, -10, 5, 0}, {10, 21, 2, 0}}) +
                             channel(6, {{2, 15, 0, 0.125}, {3, 33, 1, 0}}) + channel(7, {{4, 16, 3, 0}});
    Scene scene = read(text);
    ASSERT_NE(scene.scene, nullptr);
    auto nodes = meshNodes(scene.scene.get());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(keyLines(nodes[0], true),
              (std::vector<std::string>{"-10 T 1 4 9 tcb 0.500000", "0 T 1 4 9.46138 tcb 0.500000",
                                        "5 T 1.4225 6 9.65313 tcb 0.250000", "10 T 2 5.94574 9.81006 tcb -0.500000",
                                        "12 R 0.0000 -0.1247 0.0000 0.9922 tcb 0.750000", "15 S 2 4 1 tcb 0.125000",
                                        "16 S 2.03926 4 1 tcb 0.125000", "20 T 2.7175 5 9.99289 tcb -0.500000",
                                        "21 T 2.76112 5 10 tcb -0.500000", "25 R 0.0000 -0.2474 0.0000 0.9689",
                                        "30 T 3 5 10 tcb 0.500000", "33 S 3 4 1 tcb 0.125000",
                                        "40 T 3 5 8 tcb 0.500000", "45 T 3 7 8 tcb 0.500000"}));
}

// A key whose value or span parameter is no finite float is left out, and
// the node keeps a finite place; the channel's later keys still count,
// whether the number is too large for a float or written "nan" or "inf".
TEST_F(LightwaveScene, KeysBeyondTheFloatRangeAreLeftOut) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    struct Row {
        char const* key;
        size_t kept;
    } const rows[] = {
        {"Key nan 0 0 0 0 0 0 0 0", 0},
        {"Key -inf 0 0 0 0 0 0 0 0", 0},
        {"Key 1e39 0 0 0 0 0 0 0 0", 0},
        {"Key 2.5 0 0 1e300 0 0 0 0 0", 0},
        {"Key 2.5 0 0 0 0 0 0 0 0\n Key 1e39 1 0 0 0 0 0 0 0\n Key 3.5 2 0 0 0 0 0 0 0", 2},
        {"Key 2.5 0 0 0 0 0 0 0 0\n Key nan 1 0 0 0 0 0 0 0\n Key 3.5 2 0 0 0 0 0 0 0", 2},
        {"Key 2.5 0 0 0 0 0 0 0 0\n Key 1 INF 0 0 0 0 0 0 0\n Key 3.5 2 0 0 0 0 0 0 0", 2},
        {"Key 2.5 0 0 0 0 0 0 0 0\n Key 1 1 0 0 0 0 0 0 -NaN\n Key 3.5 2 0 0 0 0 0 0 0", 2},
        {"Key 2.5 0 0 0 0 0 0 0 0\n Key 1 1 0 0 1e400 0 0 0 0\n Key 3.5 2 0 0 0 0 0 0 0", 2},
    };
    for (Row const& row : rows) {
        Scene scene = read(kHeader + object("") + "Channel 1\n{ Envelope\n 1\n " + row.key + "\n}\n");
        ASSERT_NE(scene.scene, nullptr) << row.key;
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(keys(nodes[0], kKeyTranslate).size(), row.kept) << row.key;
        C4x4TMatrix<float> matrix;
        nodes[0]->GetNodeTM(0, matrix, true);
        for (int r = 0; r < 3; ++r)
            EXPECT_TRUE(std::isfinite(matrix.m[r][3])) << row.key;
    }
}

// A scene named by its bare file name, from its own folder, finds an object
// in a folder below it, as it does when named with a folder.
TEST_F(LightwaveScene, BareSceneNameFindsObjectsInSubfolders) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::filesystem::create_directory(m_folder / "Objects");
    std::filesystem::copy_file(m_folder / "simple_cube.lwo", m_folder / "Objects/Cube.lwo");
    writeBytes(m_folder / "sub.lws", kHeader + object("10000000", "Objects/Cube.lwo"));
    std::filesystem::path const before = std::filesystem::current_path();
    std::filesystem::current_path(m_folder.path());
    std::vector<size_t> counts;
    for (char const* name : {"sub.lws", "./sub.lws"}) {
        C3DIo io(CFileNameSpec(name), kFileParserLoading);
        CLightwaveSceneIo parser(io);
        CSceneImportOptions options;
        format_testing::ScenePtr scene(parser.Read(name, options));
        counts.push_back(scene ? meshNodes(scene.get()).size() : 0);
    }
    std::filesystem::current_path(before);
    EXPECT_EQ(counts, (std::vector<size_t>{1, 1}));
}

// A scene kept in a folder of the content folder names its objects from the
// content folder ("Objects/x.lwo"): they are found in a folder above the
// scene's, as they are for paths without folders.
TEST_F(LightwaveScene, ObjectPathsAreTakenFromEachFolderAboveTheScene) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::filesystem::create_directories(m_folder / "Content/Scenes/Deep");
    std::filesystem::create_directories(m_folder / "Content/Objects/Parts");
    std::filesystem::copy_file(m_folder / "simple_cube.lwo", m_folder / "Content/Objects/Parts/Cube.lwo");
    struct Row {
        char const* scene;
        char const* object;
    } const rows[] = {
        {"Content/Scenes/a.lws", "Objects/Parts/Cube.lwo"},
        {"Content/Scenes/Deep/b.lws", "Objects/Parts/Cube.lwo"},
        {"Content/Scenes/c.lws", "Objects\\Parts\\Cube.lwo"},
    };
    for (Row const& row : rows) {
        Scene scene = read(kHeader + object("10000000", row.object), row.scene);
        ASSERT_NE(scene.scene, nullptr) << row.scene;
        EXPECT_EQ(meshNodes(scene.scene.get()).size(), 1u) << row.scene;
    }
}

TEST_F(LightwaveScene, LineEndsReadAlike) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::string const lf = readAll(corpus("lws/move_x.lws"));
    std::string cr = lf, crlf;
    for (char& c : cr)
        c = c == '\n' ? '\r' : c;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (std::string const& text : {lf, cr, crlf}) {
        Scene scene = read(text);
        ASSERT_NE(scene.scene, nullptr);
        auto nodes = meshNodes(scene.scene.get());
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(keys(nodes[0], kKeyTranslate).size(), 3u);
    }
}

// Tokens are taken from anywhere on a line: a whole channel on one line, a
// name that ends at a carriage return inside a line-feed line with a
// channel after it, an object line whose id is missing.
TEST_F(LightwaveScene, TokensAcrossOneLine) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    std::string keysOnOneLine = "Channel 0 { Envelope 300";
    for (int second = 0; second < 300; ++second)
        keysOnOneLine += " Key " + std::to_string(second) + " " + std::to_string(second) + " 3 0 0 0 0 0 0";
    std::string const text = kHeader + "AddNullObject 10000000 Top Null \r Channel 1 { Envelope 1 Key 4 0 0 0 0 0 0 0 0 }\n" +
                             object("10000001") + "ParentItem 10000000\n" + keysOnOneLine + " }\n" +
                             "LoadObjectLayer 1 simple_cube.lwo\nParentItem 10000000\n";
    Scene scene = read(text);
    ASSERT_NE(scene.scene, nullptr);
    std::vector<std::string> lines;
    walk(scene->GetRoot(), [&](C3DSceneNode* node) {
        std::vector<Key> const moves = keys(node, kKeyTranslate);
        lines.push_back(std::string(node->GetName()) + " " + std::to_string(moves.size()) +
                        (moves.empty() ? "" : " " + std::to_string(moves.back().value[0]) + " " +
                                                  std::to_string(moves.front().value[1])));
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"top null 1 0.000000 4.000000", "simple_cube 300 299.000000 0.000000",
                                               "simple_cube 0"}));
}

TEST_F(LightwaveScene, OnlyLightwaveObjectsLoad) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    writeBytes(m_folder / "other.lws", kHeader + object("10000000"));
    writeBytes(m_folder / "cube.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    struct Row {
        char const* path;
    } const rows[] = {{"scene.lws"}, {"other.lws"}, {"missing.lwo"}, {"cube.obj"}, {""}};
    for (Row const& row : rows) {
        Scene scene = read(kHeader + object("10000000", row.path));
        EXPECT_EQ(scene.scene, nullptr) << row.path;
        EXPECT_EQ(scene.error, kIoNoGeometry) << row.path;
    }
    // Plug-in blocks are passed over whole.
    Scene plugin = read(kHeader + "Plugin X\n" + object("10000000") + "EndPlugin\n");
    EXPECT_EQ(plugin.scene, nullptr);
    EXPECT_EQ(plugin.error, kIoNoGeometry);
}

// An object file that cannot be read is left out of the scene, which loads
// the others: the read said nothing of it, so the scene passed for whole.
// Each object left out is now a warning naming its file.
TEST_F(LightwaveScene, ObjectsLeftOutAreWarnedOf) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    writeBytes(m_folder / "cube.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    writeBytes(m_folder / "broken.lwo", "FORM");
    struct Row {
        char const* path;
        bool warns;
    } const rows[] = {{"simple_cube.lwo", false}, {"missing.lwo", true}, {"cube.obj", true}, {"broken.lwo", true}};
    for (Row const& row : rows) {
        std::string const path = m_folder / "scene.lws";
        writeBytes(path, kHeader + object("10000000") + object("10000001", row.path));
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        CSceneImportOptions options;
        format_testing::ScenePtr const scene(io.Read(&options));
        ASSERT_NE(scene, nullptr) << row.path;
        EXPECT_EQ(meshNodes(scene.get()).size(), row.warns ? 1u : 2u) << row.path;
        std::vector<std::string> warnings;
        for (int i = 0; i < options.GetLogInfoCount(); ++i)
            if (options.GetLogInfo(i).level == IoLogInfo::warning)
                warnings.push_back(options.GetLogInfo(i).text.GetString());
        ASSERT_EQ(warnings.size(), row.warns ? 1u : 0u) << row.path;
        if (row.warns) {
            EXPECT_NE(warnings[0].find(row.path), std::string::npos) << warnings[0];
        }
    }
}

// What an object's read warns of (a face naming a point its layer lacks,
// left out) is said with the scene that loads it: the object was read with
// options of its own and the warning went unheard, so the scene passed for
// whole.
TEST_F(LightwaveScene, ObjectWarningsAreSaidWithTheScene) {
    writeBytes(m_folder / "lossy.lwo", file("LWO2", layr(0, "hull") + points({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}) +
                                                       faces({{0, 1, 2}, {0, 1, 9}})));
    std::string const path = m_folder / "scene.lws";
    writeBytes(path, kHeader + object("10000000", "lossy.lwo"));
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    CSceneImportOptions options;
    format_testing::ScenePtr const scene(io.Read(&options));
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(meshNodes(scene.get()).size(), 1u);
    std::vector<std::string> warnings;
    for (int i = 0; i < options.GetLogInfoCount(); ++i)
        if (options.GetLogInfo(i).level == IoLogInfo::warning)
            warnings.push_back(options.GetLogInfo(i).text.GetString());
    // The object's layers are named after their file in a scene.
    std::string const said = "Faces left out of hull (lossy) for naming points it does not hold: 1.";
    EXPECT_EQ(warnings, std::vector<std::string>{said});
}

// A scene loads each layer of an object on a line of its own and parents
// the items itself; a layer that is another layer's parent in the object
// brings its own nodes only, so no layer comes in twice.
TEST_F(LightwaveScene, LayerItemsLeaveTheirChildLayersOut) {
    {
        // "top" holds a mesh and a curve (a group of the file's name holding
        // the layer's copy), "leaf" is its child in the object and in the scene.
        std::string const curve = chunk("POLS", id("CURV") + u2(3) + vx(0) + vx(1) + vx(2));
        std::vector<std::array<float, 3>> const corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        writeBytes(m_folder / "tree.lwo", file("LWO2", layr(0, "top") + points(corners) + faces({{0, 1, 2}}) + curve +
                                                           layr(1, "leaf", 0) + points(corners) + faces({{0, 1, 2}})));
        Scene scene = read(kHeader + "LoadObjectLayer 1 10000000 tree.lwo\nLoadObjectLayer 2 10000001 tree.lwo\n" +
                           "ParentItem 10000000\n");
        ASSERT_NE(scene.scene, nullptr);
        std::multiset<std::string> names;
        for (C3DSceneNode* node : meshNodes(scene.scene.get()))
            names.insert(std::string(node->GetName()));
        EXPECT_EQ(names, (std::multiset<std::string>{"leaf (tree)", "top (tree)", "top (tree)"}));
    }
    if (!std::filesystem::exists(corpus("lwo/hierarchy.lwo")))
        GTEST_SKIP() << "no corpus";
    // The corpus object's layers 1 to 4 as scene layers 2 to 5, with the
    // object's parents as the scene's.
    std::filesystem::copy_file(corpus("lwo/hierarchy.lwo"), m_folder / "hierarchy.lwo");
    Scene scene = read(kHeader + "LoadObjectLayer 5 10000000 hierarchy.lwo\n" +
                       "LoadObjectLayer 4 10000001 hierarchy.lwo\nParentItem 10000000\n" +
                       "LoadObjectLayer 3 10000002 hierarchy.lwo\nParentItem 10000001\n" +
                       "LoadObjectLayer 2 10000003 hierarchy.lwo\nParentItem 10000000\n");
    ASSERT_NE(scene.scene, nullptr);
    std::map<std::string, int> depths;
    int faces = 0;
    for (C3DSceneNode* node : meshNodes(scene.scene.get())) {
        EXPECT_TRUE(depths.emplace(std::string(node->GetName()), C3DScene::GetChildDepth(node)).second)
            << node->GetName();
        faces += static_cast<C3DGeomObject*>(node->GetBaseObject())->GetFaceList()->GetSize();
    }
    EXPECT_EQ(depths, (std::map<std::string, int>{{"RootOfHierarchy (hierarchy)", 0},
                                                   {"ChildOfRoot0 (hierarchy)", 1},
                                                   {"GrandChildOfRoot0 (hierarchy)", 2},
                                                   {"ChildOfRoot1 (hierarchy)", 1}}));
    EXPECT_EQ(faces, 306);
}

// The layer is looked for through the whole object, whose layers may nest as
// deep as the file says: here each of 10,000 layers is the last one's child,
// and the scene takes the deepest, read on a thread of a quarter of a
// worker's stack (the search called itself per level and overflowed it).
TEST_F(LightwaveScene, LayerAtTheEndOfATenThousandLayerChain) {
    constexpr int kLayers = 10000;
    std::string layers;
    for (int layer = 0; layer < kLayers; ++layer)
        layers += layr(unsigned(layer), "L" + std::to_string(layer), layer - 1) +
                  points({{float(layer), 0, 0}, {float(layer) + 1, 0, 0}, {float(layer), 1, 0}}) + faces({{0, 1, 2}});
    writeBytes(m_folder / "deep.lwo", file("LWO2", layers));
    std::vector<std::string> names;
    float x = -1;
    onSmallStack(
        [&] {
            Scene scene = read(kHeader + "LoadObjectLayer " + std::to_string(kLayers) + " 10000000 deep.lwo\n");
            if (!scene.scene)
                return;
            for (C3DSceneNode* node : meshNodes(scene.scene.get())) {
                names.push_back(std::string(node->GetName()));
                x = (*static_cast<C3DGeomObject*>(node->GetBaseObject())->GetPointList())[0].x;
            }
        },
        size_t(256) << 10);
    EXPECT_EQ(names, std::vector<std::string>{"L9999 (deep)"});
    EXPECT_EQ(x, float(kLayers - 1));
}

// An object file loaded on two lines comes in twice, and every object of
// the scene answers to an ID of its own: both copies of a mesh kept the
// loaded mesh's ID, so a look-up by the second's ID found the first, and a
// walk doing each ID once (here the colour grid) left the second out. A
// layer of one mesh, a layer of a mesh and a curve (a group), and the whole
// two-layer object.
TEST_F(LightwaveScene, AnObjectLoadedTwiceGivesEachCopyItsOwnIDs) {
    std::vector<std::array<float, 3>> const corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    std::string const curve = chunk("POLS", id("CURV") + u2(3) + vx(0) + vx(1) + vx(2));
    writeBytes(m_folder / "one.lwo", file("LWO2", layr(0, "one") + points(corners) + faces({{0, 1, 2}})));
    writeBytes(m_folder / "mixed.lwo",
               file("LWO2", layr(0, "mixed") + points(corners) + faces({{0, 1, 2}}) + curve));
    writeBytes(m_folder / "two.lwo", file("LWO2", layr(0, "a") + points(corners) + faces({{0, 1, 2}}) + layr(1, "b") +
                                                      points(corners) + faces({{0, 1, 2}})));
    struct Row {
        char const* line;
        size_t meshes;
    };
    Row const rows[] = {{"LoadObjectLayer 1 one.lwo", 2}, {"LoadObjectLayer 1 mixed.lwo", 2}, {"LoadObject two.lwo", 4}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.line);
        Scene scene = read(kHeader + row.line + "\nShowObject 7 -1\n" + row.line +
                           "\nShowObject 7 -1\n");
        ASSERT_NE(scene.scene, nullptr) << scene.error;
        std::set<C3DBaseObject*> distinct;
        std::set<unsigned int> ids;
        walk(scene.scene->GetRoot(), [&](C3DSceneNode* node) {
            if (C3DBaseObject* object = node->GetBaseObject(); object && distinct.insert(object).second) {
                EXPECT_TRUE(ids.insert(object->GetObjectID()).second) << node->GetName();
                EXPECT_EQ(scene.scene->GetObjectByID(object->GetObjectID()), object) << node->GetName();
            }
        });
        std::vector<C3DSceneNode*> const meshes = meshNodes(scene.scene.get());
        CCustomData grid;
        grid.SetUInt(kSlicerModeKey, 1);
        ASSERT_TRUE(SliceScene(grid, scene.scene.get()));
        size_t coloured = 0;
        for (C3DSceneNode* node : meshes) {
            float value = 0;
            auto* mesh = static_cast<C3DGeomObject*>(node->GetBaseObject());
            coloured += mesh->GetKindOf() == kObjectPolygon && mesh->GetGlobalVCChannel(value) != kNewChannelID;
        }
        EXPECT_EQ(coloured, row.meshes);
    }
}

TEST_F(LightwaveScene, ParentsNullsAndLoops) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    auto depthOfMeshes = [](C3DScene* scene) {
        std::vector<int> depths;
        for (C3DSceneNode* node : meshNodes(scene))
            depths.push_back(C3DScene::GetChildDepth(node));
        std::sort(depths.begin(), depths.end());
        return depths;
    };
    {
        // The second cube under the first; a light id as parent is ignored.
        Scene scene = read(kHeader + object("10000000") + object("10000001") + "ParentItem 10000000\n" +
                           object("10000002") + "ParentItem 20000000\n");
        ASSERT_NE(scene.scene, nullptr);
        EXPECT_EQ(depthOfMeshes(scene.scene.get()), (std::vector<int>{0, 0, 1}));
    }
    {
        // Two cubes parented to each other, and one to itself: all placed once.
        Scene scene = read(kHeader + object("10000000") + "ParentItem 10000001\n" + object("10000001") +
                           "ParentItem 10000000\n" + object("10000002") + "ParentItem 10000002\n");
        ASSERT_NE(scene.scene, nullptr);
        EXPECT_EQ(meshNodes(scene.scene.get()).size(), 3u);
    }
    {
        // A chain of nulls as deep as the file makes it, listed from the
        // deepest up, each parented to the next, and the cube at its end,
        // read on a thread whose stack is as small as a worker's may be (the
        // placing recursed once per link and overflowed the stack).
        int const depth = 10000;
        std::string text = kHeader;
        char id[16];
        for (int item = depth; item >= 1; --item) {
            std::snprintf(id, sizeof id, "%X", 0x10000000 + item);
            text += std::string("AddNullObject ") + id + " n\n";
            std::snprintf(id, sizeof id, "%X", 0x10000000 + item - 1);
            if (item > 1)
                text += std::string("ParentItem ") + id + "\n";
        }
        std::snprintf(id, sizeof id, "%X", 0x10000000 + depth);
        text += object("10000000") + "ParentItem " + id + "\n";
        int cubeDepth = -1;
        onSmallStack([&] {
            Scene scene = read(text);
            // Down the chain, first children only: a walk would recurse as deep.
            CTreeNode* node = scene.scene ? CTree::GetChild(scene->GetRoot()) : nullptr;
            for (int at = 0; node && cubeDepth < 0; ++at, node = CTree::GetChild(node))
                if (dynamic_cast<C3DGeomObject*>(static_cast<C3DSceneNode*>(node)->GetBaseObject()))
                    cubeDepth = at;
        });
        EXPECT_EQ(cubeDepth, depth);
    }
    {
        // A null without children goes; one with a child stays as its group.
        Scene scene = read(kHeader + "AddNullObject 10000000 Lonely\nAddNullObject 10000001 Holder\n" +
                           object("10000002") + "ParentItem 10000001\n");
        ASSERT_NE(scene.scene, nullptr);
        std::vector<std::string> groups;
        walk(scene->GetRoot(), [&](C3DSceneNode* node) {
            if (dynamic_cast<C3DGroup*>(node->GetBaseObject()))
                groups.push_back(std::string(node->GetName()));
        });
        EXPECT_EQ(groups, std::vector<std::string>{"holder"});
        EXPECT_EQ(depthOfMeshes(scene.scene.get()), std::vector<int>{1});
    }
}

// An I/O object keeps its parser, so one parser may read again: each read
// gives the scene a new parser gives (the second file here has neither the
// first's frame rate nor its item ids) and leaves the scene of the read
// before as it was, whether its caller kept it or deleted it.
TEST_F(LightwaveScene, AParserReadingAgainStartsAfresh) {
    std::vector<std::array<float, 3>> const corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    writeBytes(m_folder / "tri.lwo", file("LWO2", layr(0, "tri") + points(corners) + faces({{0, 1, 2}})));
    std::string const key = "Channel 0\n{ Envelope\n 1\n Key 2.5 0.5 0 0 0 0 0 0 0\n}\n";
    std::string const first = kHeader + "AddNullObject 10000000 Holder\n" + object("10000001", "tri.lwo") +
                              "ParentItem 10000000\n" + key;
    std::string const second = "LWSC\n3\n" + object("", "tri.lwo") + key;
    writeBytes(m_folder / "first.lws", first);
    writeBytes(m_folder / "second.lws", second);
    // Each node with its depth, and the frame and value of its X keys.
    auto describe = [](C3DScene* scene) {
        std::string text;
        walk(scene->GetRoot(), [&](C3DSceneNode* node) {
            text += std::to_string(C3DScene::GetChildDepth(node)) + " " + std::string(node->GetName());
            for (Key const& k : keys(node, kKeyTranslate))
                text += " " + std::to_string(k.frame) + ":" + std::to_string(k.value[0]);
            text += "\n";
        });
        return text;
    };
    Scene const freshFirst = read(first, "first.lws");
    Scene const freshSecond = read(second, "second.lws");
    ASSERT_NE(freshFirst.scene, nullptr);
    ASSERT_NE(freshSecond.scene, nullptr);
    std::string const expectedFirst = describe(freshFirst.scene.get());
    std::string const expectedSecond = describe(freshSecond.scene.get());
    EXPECT_EQ(expectedFirst, "0 holder\n1 tri (tri) 15:2.500000\n");
    EXPECT_EQ(expectedSecond, "0 tri (tri) 30:2.500000\n");

    std::string const firstPath = m_folder / "first.lws";
    std::string const secondPath = m_folder / "second.lws";
    C3DIo io(CFileNameSpec(firstPath.c_str()), kFileParserLoading);
    CLightwaveSceneIo parser(io);
    CSceneImportOptions options;
    format_testing::ScenePtr kept(parser.Read(firstPath.c_str(), options));
    ASSERT_NE(kept, nullptr);
    format_testing::ScenePtr const again(parser.Read(secondPath.c_str(), options));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(describe(again.get()), expectedSecond);
    EXPECT_EQ(describe(kept.get()), expectedFirst);
    kept.reset();
    format_testing::ScenePtr const third(parser.Read(firstPath.c_str(), options));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(describe(third.get()), expectedFirst);
}

// Want of memory in a scene read (a line of the file, an item, a key, the
// read of an object it loads) went through the read and left the scene, its
// loose items, the objects it had loaded and its open file behind (the
// sanitizer build finds them). Every refusal now ends the read with its
// scene whole or with a failure code, never with the exception, and with the
// files closed: each read opens them again.
TEST_F(LightwaveScene, RefusedMemoryNeverGoesThroughTheRead) {
    std::vector<std::array<float, 3>> const corners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    writeBytes(m_folder / "tri.lwo", file("LWO2", layr(0, "tri") + points(corners) + faces({{0, 1, 2}})));
    std::vector<std::string> paths = {m_folder / "items.lws"};
    writeBytes(paths[0], kHeader + "AddNullObject 10000000 Holder\n" + object("10000001", "tri.lwo") +
                             "ParentItem 10000000\nChannel 0\n{ Envelope\n 2\n Key 2.5 0.5 0 0 0 0 0 0 0\n"
                             " Key 1 1 0 0 0 0 0 0 0\n}\nChannel 4\n{ Envelope\n 1\n Key 3 1 0 0 0 0 0 0 0\n}\n"
                             "AddBone\nBoneName Arm\n");
    if (haveCorpus()) {
        std::filesystem::copy_file(corpus("lws/move_x.lws"), m_folder / "move_x.lws");
        paths.push_back(m_folder / "move_x.lws");
    }
    for (std::string const& path : paths) {
        SCOPED_TRACE(path);
        uint64_t blocks = 0;
        Scene const whole = readRefusing<CLightwaveSceneIo>(path, 0, blocks);
        ASSERT_NE(whole.scene, nullptr);
        int outOfMemory = 0;
        RefuseEachBlock([&](uint64_t refused) {
            uint64_t ignored = 0;
            Scene const r = readRefusing<CLightwaveSceneIo>(path, refused, ignored);
            if (!r.scene) {
                EXPECT_NE(r.error, kIoSuccess);
            }
            outOfMemory += r.error == kIoOutOfMemory;
        });
        // Most refusals are told as what they are.
        EXPECT_GT(outOfMemory, int(blocks) / 2);
    }
}

TEST_F(LightwaveScene, LongTokensAndEveryCutNeverCrash) {
    if (!haveCorpus())
        GTEST_SKIP() << "no corpus";
    {
        Scene scene = read(kHeader + std::string(100000, 'x') + "\n" + object("10000000") + "ParentItem " +
                           std::string(5000, '1') + "\n");
        ASSERT_NE(scene.scene, nullptr);
    }
    std::string const text = readAll(corpus("lws/move_x.lws"));
    for (size_t cut = 0; cut < text.size(); cut += 7)
        Scene scene = read(text.substr(0, cut));
}

TEST(LightwaveSceneItems, ItemIdsDecode) {
    struct Row {
        char const* token;
        int64_t id;
        uint32_t type, item;
        int bone;
    } const rows[] = {
        {"10000000", 0x10000000, 1, 0, -1},
        {"4001000a", 0x4001000A, 4, 10, 1},
        {"2000000f", 0x2000000F, 2, 15, -1},
        {"12", 0x12, 0, 0x12, -1},
        {"123456789", 123456789, 0, 123456789, -1},
        {"xyz", -1, 0, 0, -1},
    };
    for (Row const& row : rows) {
        auto const info = CLightwaveSceneIo::DecodeItem(row.token);
        EXPECT_EQ(info.id, row.id) << row.token;
        if (row.id < 0)
            continue;
        EXPECT_EQ(info.type, row.type) << row.token;
        EXPECT_EQ(info.item, row.item) << row.token;
        EXPECT_EQ(info.bone, row.bone) << row.token;
    }
}

}  // namespace
}  // namespace kelvane
