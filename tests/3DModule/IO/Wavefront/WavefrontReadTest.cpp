// The OBJ/MTL reader: small fixtures written by the tests (corner forms,
// line ends, groups, materials, bad indexes), the files of other programs
// in the corpus (cross-checked with tinyobjloader), a table of bad input
// that must give an error or a flagged face and never crash (run it in the
// sanitizer build), and cancelling on the reading thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiny_obj_loader.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/IO/Wavefront/WavefrontTextReader.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "AllocationWatch.h"
#include "HostWithoutReallocation.h"
#include "ScratchFolder.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {
namespace {

// Frees the scene by calling Delete through its CInstanciatedObject base, where a plain unique_ptr
// would use a delete expression. unique_ptr skips the deleter for a null pointer, so the outcome
// of a failed read needs no special care.
struct SceneDeleter {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

// Binary mode keeps "\r\n", lone "\r" and zero bytes as the test spelt them, and the length comes
// from the string, so a UTF-16 text is not cut at its first zero byte. The stream closes on
// return, before a reader opens the file.
void WriteFile(std::string const& path, std::string const& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// What one read left behind. The scene is null when the read gave none, and result then tells why.
// The unique_ptr makes the struct move-only, so it has a single owner of the scene at a time.
struct ReadOutcome {
    ScenePtr scene;
    int result = 0;
    int warnings = 0;  // level-2 log entries
};

// Runs the Wavefront parser directly, without C3DIo::Read and the import checkout that comes with
// it, so tests see nodes in the order the parser made them. The error code is kept in the C3DIo
// object, the log in the options; both are read out here because they end with this function while
// the scene lives on.
ReadOutcome ReadObj(std::string const& path) {
    ReadOutcome outcome;
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
    CWavefrontIo parser(io);
    CSceneImportOptions options;
    outcome.scene.reset(parser.Read(path.c_str(), options));
    outcome.result = io.GetIoError();
    for (int i = 0; i < options.GetLogInfoCount(); ++i)
        outcome.warnings += options.GetLogInfo(i).level == IoLogInfo::warning ? 1 : 0;
    return outcome;
}

// Collects the top level alone: the root's first child, then its right-hand siblings in order.
// Children of those nodes are not visited, so the sizes and positions the tests check are those of
// the groups directly under the root.
std::vector<C3DSceneNode*> Nodes(C3DScene const& scene) {
    std::vector<C3DSceneNode*> nodes;
    for (CTreeNode* n = CTree::GetChild(scene.GetRoot()); n; n = CTree::GetRight(n))
        nodes.push_back(static_cast<C3DSceneNode*>(n));
    return nodes;
}

// Dereferences without a check, so the node must carry a geometry object.
C3DGeomObject& ObjectOf(C3DSceneNode* node) { return *node->GetGeomObject(); }

// A face's corners as positions; the channel's values when given.
struct Corner {
    // For UVs the same three fields hold u, v and w, which lets one comparison serve positions,
    // UVs and normals.
    float x, y, z;
};
// Looks up a face's indexes in the given face list and turns each into a value through the
// callback. The list and the values behind the callback must belong together: a UV face list
// indexes the UV points, not the object's points. A face with no corners gives an empty vector.
std::vector<Corner> FaceCorners(CFaceList const& faces, int face, std::function<Corner(int)> const& value) {
    int count = 0;
    int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(face), count);
    std::vector<Corner> corners;
    for (int i = 0; i < count; ++i)
        corners.push_back(value(indexes[i]));
    return corners;
}

// The indexes are local to the object, not the numbers in the OBJ file, so comparing values
// instead of indexes keeps the tests independent of how a group's points are renumbered.
std::vector<Corner> Positions(C3DGeomObject& object, int face) {
    C3DPointList& points = *object.GetPointList();
    return FaceCorners(*object.GetFaceList(), face, [&](int i) {
        C3DTPoint<float> const& p = points[i];
        return Corner{p.x, p.y, p.z};
    });
}

// Gives null for an object without UVs, and the tests use that to check that a group has none.
// Callers that go on to read values must rule out null first.
CUVWChannel* UVChannel(C3DGeomObject& object) {
    return static_cast<CUVWChannel*>(object.GetChannelByID(1, kChannelUVW));
}
// Null for an object whose faces name no normals, as with the UV channel above.
CSpecNormalChannel* NormalChannel(C3DGeomObject& object) {
    return static_cast<CSpecNormalChannel*>(object.GetChannelByIndex(0, kChannelSpecNormal, false));
}

// Goes through the channel's own face list, since a corner may pair any vt with any v. The channel
// must exist.
std::vector<Corner> UVs(C3DGeomObject& object, int face) {
    CUVWChannel* channel = UVChannel(object);
    CUVWPointList& values = *channel->GetUVWPointList();
    return FaceCorners(*channel->GetFaceList(), face, [&](int i) {
        CUVWPoint const& p = values[i];
        return Corner{p.u, p.v, p.w};
    });
}

// Like UVs, with the normal channel's own face list and vectors; the channel must exist here too.
std::vector<Corner> Normals(C3DGeomObject& object, int face) {
    CSpecNormalChannel* channel = NormalChannel(object);
    C3DVectorList& values = *channel->GetNormalVectorList();
    return FaceCorners(*channel->GetFaceList(), face, [&](int i) {
        C3DTVector<float> const& p = values[i];
        return Corner{p.x, p.y, p.z};
    });
}

// The size check must come first and be an ASSERT: it leaves this helper before the loop could
// index past the shorter vector. It ends the helper alone, so the calling test goes on to its next
// check.
void ExpectCorners(std::vector<Corner> const& actual, std::vector<Corner> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_FLOAT_EQ(actual[i].x, expected[i].x) << "corner " << i;
        EXPECT_FLOAT_EQ(actual[i].y, expected[i].y) << "corner " << i;
        EXPECT_FLOAT_EQ(actual[i].z, expected[i].z) << "corner " << i;
    }
}

// The vertices most fixtures start with. They take the numbers 1 to 3, so a vertex appended after
// them is number 4, and a relative index of -3 written after them means the first.
std::string const kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
// The corners "f 1 2 3" must give after kTriangle, in that order.
std::vector<Corner> const kTriangleCorners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};

// gtest builds a new fixture object for every test, so the files of one test are not seen by
// another through m_folder.
class WavefrontRead : public ::testing::Test {
protected:
    // Each call overwrites the same model.obj, so a test may loop over many texts. Material
    // libraries are looked up beside that file, so a test writes them into m_folder before it
    // calls this.
    ReadOutcome Read(std::string const& obj) {
        std::string const path = m_folder / "model.obj";
        WriteFile(path, obj);
        return ReadObj(path);
    }
    ScratchFolder m_folder;
};

// ---- corner forms and line rules ---------------------------------------------------------

struct FaceCase {
    // positions lists the corners that must survive, which for a bad face are fewer than the line
    // names. Flag and warning are separate fields because a face of mixed corner forms is flagged
    // without a warning, while a bad index gives both.
    char const* name;
    std::string obj;
    std::vector<Corner> positions;
    bool flagged;
    int warnings;
};

// A bad corner ends its face there: the corners before it stay, those after it are dropped even if
// good. "f 1 0 3" therefore keeps one corner, though 3 is a valid index, and "f 1 2 10" keeps two.
TEST_F(WavefrontRead, FaceLinesGiveTheirCorners) {
    // Relative indexes count back from the vertices read so far. With three of them, -3 is vertex
    // 1 and -1 is vertex 3, while -4 would be vertex 0, which does not exist. The twenty-digit
    // index is too large for a 64-bit integer and must be treated as out of range, not wrapped to
    // some valid number.
    FaceCase const cases[] = {
        {"absolute", kTriangle + "f 1 2 3\n", kTriangleCorners, false, 0},
        {"relative", kTriangle + "f -3 -2 -1\n", kTriangleCorners, false, 0},
        {"plus signs", kTriangle + "f +1 +2 +3\n", kTriangleCorners, false, 0},
        {"tab after v", "v\t0 0 0\nv\t1 0 0\nv\t0 1 0\nf 1 2 3\n", kTriangleCorners, false, 0},
        {"continuation", kTriangle + "f 1 2 \\\n  3\n", kTriangleCorners, false, 0},
        {"two continuations", kTriangle + "f 1 \\\n2 \\\n3\n", kTriangleCorners, false, 0},
        {"mixed forms keep the first corner", kTriangle + "vt 0 0\nf 1/1 2 3\n", {{0, 0, 0}}, true, 0},
        {"index beyond the vertices", kTriangle + "f 1 2 10\n", {{0, 0, 0}, {1, 0, 0}}, true, 1},
        {"index 0", kTriangle + "f 1 0 3\n", {{0, 0, 0}}, true, 1},
        {"relative index before the first", kTriangle + "f 1 2 -4\n", {{0, 0, 0}, {1, 0, 0}}, true, 1},
        {"huge index", kTriangle + "f 1 2 99999999999999999999\n", {{0, 0, 0}, {1, 0, 0}}, true, 1},
    };
    for (FaceCase const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome const r = Read(c.obj);
        ASSERT_TRUE(r.scene);
        std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
        ASSERT_EQ(nodes.size(), 1u);
        C3DGeomObject& object = ObjectOf(nodes[0]);
        // A bad face stays in the list with its flag; it is not removed, so face numbers still
        // match the order of the f lines.
        ASSERT_EQ(object.GetFaceNbr(), 1);
        ExpectCorners(Positions(object, 0), c.positions);
        EXPECT_EQ((object.GetFaceList()->GetFaceFlags(0) & kFaceDegenerate) != 0, c.flagged);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// Under a host allocator without a reallocation (blocks the C library's
// realloc would reject) the reader's buffers grow by copies and the model
// reads as with the C library: a line longer than the text buffer, and a
// face of more corners than the room counted for it (the index array grows,
// then gives back its spare room).
TEST_F(WavefrontRead, HostWithoutReallocationReadsAlike) {
    // 400 points in steps of 0.0157 radians go almost once round the circle (400 * 0.0157 = 6.28),
    // so the corners all differ and one lost or moved when the index array is copied shows up in
    // the comparison.
    std::string polygon;
    std::string corners = "f";
    for (int i = 0; i < 400; ++i) {
        polygon += "v " + std::to_string(std::cos(i * 0.0157)) + " " + std::to_string(std::sin(i * 0.0157)) + " 0\n";
        corners += " " + std::to_string(i + 1);
    }
    // Both cases put ordinary faces after the large item. They check that reading goes on
    // correctly once the text buffer has grown, or once the index array has given back its spare
    // room.
    struct {
        char const* name;
        std::string obj;
    } const cases[] = {
        {"long comment line", kTriangle + "# " + std::string(300000, 'x') + "\nf 1 2 3\n"},
        {"face of many corners", polygon + corners + "\nf 1 2 3\nf 3 4 5\n"},
    };
    // Each face's corners, face after face.
    auto const cornersOf = [](C3DScene& scene) {
        std::vector<std::vector<Corner> > faces;
        for (C3DSceneNode* node : Nodes(scene)) {
            C3DGeomObject& object = ObjectOf(node);
            for (int face = 0; face < object.GetFaceNbr(); ++face)
                faces.push_back(Positions(object, face));
        }
        return faces;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference read runs before the special host exists. Being declared earlier, plain is
        // also destroyed after host, so its memory is both taken and freed without that host.
        ReadOutcome const plain = Read(c.obj);
        ASSERT_TRUE(plain.scene);
        std::vector<std::vector<Corner> > const expected = cornersOf(*plain.scene);
        HostWithoutReallocation host;
        ReadOutcome hosted = Read(c.obj);
        ASSERT_TRUE(hosted.scene);
        std::vector<std::vector<Corner> > const read = cornersOf(*hosted.scene);
        ASSERT_EQ(read.size(), expected.size());
        for (size_t face = 0; face < read.size(); ++face) {
            SCOPED_TRACE(face);
            ExpectCorners(read[face], expected[face]);
        }
        EXPECT_EQ(hosted.warnings, plain.warnings);
        // Frees the scene while host still exists, as it was built under it.
        hosted.scene.reset();
    }
}

TEST_F(WavefrontRead, LineEndsAndByteOrderMarkReadAlike) {
    // One line of every kind that matters here, and a group name with a space, so that a stray
    // "\r" or a wrongly cut line would show in the name, the counts or the values.
    std::string const lf = "# comment\n" + kTriangle + "vt 0.25 0.75\nvn 0 0 1\ng part one\nf 1/1/1 2/1/1 3/1/1\n";
    auto replaced = [&](std::string const& end) {
        std::string text;
        for (char c : lf)
            text += c == '\n' ? end : std::string(1, c);
        return text;
    };
    // The loop runs over the literal's array, which has a closing zero byte after the two mark
    // bytes; the test on c leaves it out. With that byte kept, every following pair would be
    // shifted by one.
    std::string utf16;
    for (char c : "\xFF\xFE")
        if (c)
            utf16 += c;
    // Each character is ASCII, so its UTF-16LE form is the byte itself followed by a zero.
    for (char c : lf) {
        utf16 += c;
        utf16 += '\0';
    }
    // The case without a final line end drops the last "\n", so the end of the file has to finish
    // the face line. Without that the model would have no face at all.
    struct {
        char const* name;
        std::string text;
    } const cases[] = {{"LF", lf},
                       {"CRLF", replaced("\r\n")},
                       {"lone CR", replaced("\r")},
                       {"byte-order mark", "\xEF\xBB\xBF" + lf},
                       {"no line end at the end", lf.substr(0, lf.size() - 1)},
                       {"UTF-16LE", utf16}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome const r = Read(c.text);
        ASSERT_TRUE(r.scene);
        std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_STREQ(nodes[0]->GetName(), "part one");
        C3DGeomObject& object = ObjectOf(nodes[0]);
        ASSERT_EQ(object.GetFaceNbr(), 1);
        ExpectCorners(Positions(object, 0), kTriangleCorners);
        ASSERT_NE(UVChannel(object), nullptr);
        // The reader stores v negated: "vt 0.25 0.75" comes out as (0.25, -0.75). The other UV
        // expectations in these tests follow the same rule.
        ExpectCorners(UVs(object, 0), {{0.25f, -0.75f, 0}, {0.25f, -0.75f, 0}, {0.25f, -0.75f, 0}});
        ASSERT_NE(NormalChannel(object), nullptr);
        ExpectCorners(Normals(object, 0), {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    }
}

TEST_F(WavefrontRead, UVAndNormalFacesFollowTheirForms) {
    // Three groups, one for each corner form, share the same vertices. The indexes are counted
    // over the whole file, so the later groups refer to v, vt and vn lines that stand before the
    // first group.
    ReadOutcome const r = Read(kTriangle +
                               "vt 0.25 0.75\nvt 1 0\nvt 0 1\nvn 0 0 1\n"
                               "g uvn\nf 1/1/1 2/2/1 3/3/1\n"
                               "g vn\nf 1//1 2//1 3//1\n"
                               "g uv\nf 3/3 2/2 1/1\n");
    ASSERT_TRUE(r.scene);
    std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
    ASSERT_EQ(nodes.size(), 3u);
    C3DGeomObject& uvn = ObjectOf(nodes[0]);
    // The second corner uses "vt 1 0"; its v is negated to -0, which compares equal to 0.
    ExpectCorners(UVs(uvn, 0), {{0.25f, -0.75f, 0}, {1, 0, 0}, {0, -1, 0}});
    ExpectCorners(Normals(uvn, 0), {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    EXPECT_EQ(uvn.GetGlobalUVWChannel(), 1u);
    // v//vn: normals, no UVs; the UV faces of the third group still follow
    // on from the first group's one.
    EXPECT_EQ(UVChannel(ObjectOf(nodes[1])), nullptr);
    ASSERT_NE(NormalChannel(ObjectOf(nodes[1])), nullptr);
    C3DGeomObject& uv = ObjectOf(nodes[2]);
    // The face runs backwards, 3/3 2/2 1/1, so its first UV is the third vt, (0, 1) stored as (0,
    // -1). A group that wrongly began again at the first group's UV face would give the opposite
    // order.
    ExpectCorners(UVs(uv, 0), {{0, -1, 0}, {1, 0, 0}, {0.25f, -0.75f, 0}});
    EXPECT_EQ(NormalChannel(uv), nullptr);
    // Each group holds only the points its faces use.
    EXPECT_EQ(uv.GetPointNbr(), 3);
}

TEST_F(WavefrontRead, ReadStringGivesTrimmedLogicalLines) {
    std::string const path = m_folder / "lines.obj";
    // A backslash continues the line before "\r\n" and also when a space stands between it and the
    // line end. Of the two "\r" after the 3, the first ends the joined line and the second ends an
    // empty one. The last line has no line end but is still returned, trimmed.
    WriteFile(path, "\xEF\xBB\xBF  f 1 \\\r\n\t2 \\ \n 3\r\rlast  ");
    FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    {
        // The reader works on a file the test opened and closes itself, so it sits in an inner
        // block and is gone before fclose.
        WFTextReader reader(file, nullptr, 16);  // small blocks: lines straddle refills
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
        CWavefrontIo parser(io);
        CXTString<char> line;
        std::vector<std::string> lines;
        // An empty line still counts as a line read, so the loop stops at the end of the file and
        // not at the blank line in the middle.
        while (parser.ReadString(reader, line))
            lines.push_back(line.GetString());
        EXPECT_EQ(lines, (std::vector<std::string>{"f 1  2  3", "", "last"}));
    }
    std::fclose(file);
}

// "\n", "\r" and "\r\n" each end one line wherever they fall against the
// block edges: in long runs of one kind (where the other kind is far off or
// absent), in turns, and as empty lines.
TEST_F(WavefrontRead, EveryLineEndSplitsLinesAtAnyBlockSize) {
    char const* const ends[] = {"\n", "\r", "\r\n"};
    std::string text;
    std::vector<std::string> expected;
    // Builds the text and the expected lines together, so the two cannot drift apart when a run
    // below is changed.
    auto add = [&](std::string const& line, char const* end) {
        text += line + end;
        expected.push_back(line);
    };
    for (int kind = 0; kind < 3; ++kind)
        for (int i = 0; i < 40; ++i)
            add("v " + std::to_string(kind) + " " + std::to_string(i), ends[kind]);
    for (int i = 0; i < 60; ++i)
        add("f " + std::to_string(i), ends[i % 3]);
    // The line before this ended with "\r\n" (59 % 3 is 2), so the text splits as "\r", "\r\n",
    // "\n", "\r", then "last": four empty lines and one without a line end. Taking "\r\r\n" as one
    // end, or "\r\n" as two, would change the count.
    text += "\r\r\n\n\rlast";
    expected.insert(expected.end(), {"", "", "", "", "last"});
    std::string const path = m_folder / "ends.obj";
    WriteFile(path, text);
    // Sizes 16 and 17 move the block edges against the text, so a "\r\n" can be split between two
    // blocks. A block of 1 MB holds the whole file, so no line there crosses an edge.
    for (size_t blockSize : {size_t(16), size_t(17), size_t(100), size_t(1) << 20}) {
        SCOPED_TRACE(blockSize);
        FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::vector<std::string> lines;
        {
            WFTextReader reader(file, nullptr, blockSize);
            char const* line = nullptr;
            size_t length = 0;
            // The line is copied by its length and at once, before the next call can reuse the
            // reader's buffer.
            while (reader.ReadLogicalLine(line, length, false) == WFTextReader::kLine)
                lines.emplace_back(line, length);
        }
        std::fclose(file);
        EXPECT_EQ(lines, expected);
    }
}

// A file shorter than a block is read into one block: while its last line
// had no line end yet, the read that meets the end of the file found less
// than a block of room left and doubled the buffer first.
TEST_F(WavefrontRead, FileShorterThanABlockTakesOneBlock) {
    std::string const path = m_folder / "short.obj";
    // All three sizes are below the block of 64 and the texts have no line end: an empty file, and
    // two whose one line is ended by the end of the file.
    for (size_t const size : {size_t(0), size_t(5), size_t(20)}) {
        SCOPED_TRACE(size);
        WriteFile(path, std::string(size, 'v'));
        FILE* file = std::fopen(path.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        {
            AllocationWatch watch;
            WFTextReader reader(file, nullptr, 64);
            char const* line = nullptr;
            size_t length = 0;
            // An empty file has no line at all, not one empty line.
            EXPECT_EQ(reader.ReadLogicalLine(line, length), size ? WFTextReader::kLine : WFTextReader::kEnd);
            EXPECT_EQ(reader.ReadLogicalLine(line, length), WFTextReader::kEnd);
            // The largest single request is the block itself; a buffer doubled once would show as
            // 128.
            EXPECT_EQ(AllocationWatch::largest, 64u);
        }
        std::fclose(file);
    }
}

// ---- groups -------------------------------------------------------------------------------

TEST_F(WavefrontRead, GroupsBecomeNodesInTheOrderFirstMet) {
    // Faces before any group line go to "default", a bare "g" to an unnamed group. A g line takes
    // the whole trimmed rest as its name, an o line its first word, so "object name" becomes
    // "object". Naming "wing left" again adds to the first node, and "unused", which has no faces,
    // gives no node.
    ReadOutcome const r = Read(kTriangle + "v 1 1 0\n"
                                           "f 1 2 3\n"
                                           "g  wing left \nf 2 4 3\n"
                                           "g\nf 1 2 4\n"
                                           "g wing left\nf 1 3 4\n"
                                           "o object name\nf 3 2 1\n"
                                           "g unused\n");
    ASSERT_TRUE(r.scene);
    std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_STREQ(nodes[0]->GetName(), "default");
    EXPECT_STREQ(nodes[1]->GetName(), "wing left");
    EXPECT_STREQ(nodes[2]->GetName(), "");
    EXPECT_STREQ(nodes[3]->GetName(), "object");
    EXPECT_EQ(ObjectOf(nodes[1]).GetFaceNbr(), 2);
    // Its faces 2 4 3 and 1 3 4 use vertices 1 to 4 between them; the shared 3 and 4 are held
    // once.
    EXPECT_EQ(ObjectOf(nodes[1]).GetPointNbr(), 4);
    // The face added when the group was named again comes second, as "f 1 3 4".
    ExpectCorners(Positions(ObjectOf(nodes[1]), 1), {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}});
}

TEST_F(WavefrontRead, LoneObjectLineKeepsTheFacesAfterIt) {
    // "o " trims to a lone "o": the faces after it belong to the unnamed
    // group in both passes, not to the group before it.
    ReadOutcome const r = Read(kTriangle + "g A\nf 1 2 3\no \nf 1 3 2\nf 3 2 1\n");
    ASSERT_TRUE(r.scene);
    std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
    ASSERT_EQ(nodes.size(), 2u);
    // Faces counted for one group but stored in another would leave A with the wrong number: it
    // must have one, the unnamed group two.
    EXPECT_STREQ(nodes[0]->GetName(), "A");
    EXPECT_EQ(ObjectOf(nodes[0]).GetFaceNbr(), 1);
    EXPECT_STREQ(nodes[1]->GetName(), "");
    ASSERT_EQ(ObjectOf(nodes[1]).GetFaceNbr(), 2);
    ExpectCorners(Positions(ObjectOf(nodes[1]), 1), {{0, 1, 0}, {1, 0, 0}, {0, 0, 0}});
}

// An object name is cut to 1,023 bytes. The cut went through a two-byte
// character of a name of 'é's and kept its first byte, which is no UTF-8,
// and every file written from the scene then carried it.
TEST_F(WavefrontRead, LongObjectNamesAreCutBeforeACharacterTheyWouldSplit) {
    using format_testing::Repeated;
    // The UTF-8 form of é, two bytes long.
    std::string const e = "\xC3\xA9";
    struct Case {
        std::string name;
        std::string read;
    };
    // 600 of them are 1,200 bytes, over the limit either way. In the first name byte 1,023 is the
    // first half of the 512th character, so 511 are kept. The leading "a" of the second shifts
    // everything by one, and 1 + 511 * 2 is exactly 1,023.
    Case const cases[] = {
        {Repeated(e, 600), Repeated(e, 511)},              // 1,022 bytes: the split character goes
        {"a" + Repeated(e, 600), "a" + Repeated(e, 511)},  // 1,023 bytes: the cut falls between characters
    };
    for (Case const& c : cases) {
        ReadOutcome const r = Read(kTriangle + "o " + c.name + "\nf 1 2 3\n");
        ASSERT_TRUE(r.scene);
        std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ(std::string(nodes[0]->GetName()), c.read) << c.name.size();
    }
}

// ---- materials ----------------------------------------------------------------------------

C3DMaterial* MaterialOfFace(C3DScene& scene, C3DGeomObject& object, int face) {
    // Goes from the face's material number to the material by ID, not by position in the scene's
    // list. The tests below expect number 0 for a face left with the default material.
    return scene.GetMaterials().FindByID(static_cast<C3DFaceList*>(object.GetFaceList())->GetFrontMaterial(face));
}

TEST_F(WavefrontRead, MaterialLibrariesGiveTheirValues) {
    WriteFile(m_folder / "a.mtl",
              "newmtl red paint\nKd 1 0.5 0\nKa 0.1 0.2 0.3\nNs 500\nd 0.5\nTr 0.1\n"
              "map_Kd  -s 1 1 1 tex ture.png \n"
              "newmtl tr only\nTr 0.1\n");
    // The space in this file's name means the mtllib line cannot simply be split at spaces: "a.mtl
    // b lib.mtl a.mtl" has to come apart after each extension.
    WriteFile(m_folder / "b lib.mtl", "newmtl second\nKs 0.772549 0.5 1\nd 0.25\n");
    ReadOutcome const r = Read("mtllib a.mtl b lib.mtl a.mtl\n" + kTriangle +
                               "usemtl red paint\nf 1 2 3\n"
                               "usemtl tr only\nf 1 2 3\n"
                               "usemtl second\nf 1 2 3\n"
                               "usemtl nowhere\nf 1 2 3\n");
    ASSERT_TRUE(r.scene);
    C3DScene& scene = *r.scene;
    EXPECT_EQ(scene.GetMaterials().GetCount(), 3u);  // a.mtl is read once
    C3DGeomObject& object = ObjectOf(Nodes(scene)[0]);
    ASSERT_EQ(object.GetFaceNbr(), 4);

    C3DMaterial* red = MaterialOfFace(scene, object, 0);
    ASSERT_NE(red, nullptr);
    EXPECT_STREQ(red->GetName(), "red paint");
    // Colours are scaled by 255 and cut, not rounded: 0.5 * 255 is 127.5 and gives 127. The
    // ambient values below work the same way, 0.1 giving 25 and 0.3 giving 76.
    EXPECT_EQ(red->GetDiffuseColor(0, false), CRGBColor(255, 127, 0));
    EXPECT_EQ(red->GetAmbientColor(0, false), CRGBColor(25, 51, 76));
    // Ns is divided by 1000: 500 becomes 0.5.
    EXPECT_FLOAT_EQ(red->GetSpecularFactor(0), 0.5f);
    EXPECT_FLOAT_EQ(red->GetTransparencyFactor(0), 0.5f);  // d wins over a later Tr
    ASSERT_NE(red->GetDiffuseMaps(), nullptr);
    CXTString<char> map;
    red->GetDiffuseMaps()->GetFileName(map);
    // The options before a map's file name are not parsed; they stay part of the name. The spaces
    // at either end are trimmed, those inside are kept.
    EXPECT_STREQ(map, "-s 1 1 1 tex ture.png");

    C3DMaterial* trOnly = MaterialOfFace(scene, object, 1);
    ASSERT_NE(trOnly, nullptr);
    EXPECT_FLOAT_EQ(trOnly->GetTransparencyFactor(0), 0.9f);  // Tr is the dissolve, not inverted
    // The grey a material gets when its library has no Kd line for it.
    EXPECT_EQ(trOnly->GetDiffuseColor(0, false), CRGBColor(204, 204, 204));
    EXPECT_EQ(trOnly->GetDiffuseMaps(), nullptr);

    C3DMaterial* second = MaterialOfFace(scene, object, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->GetName(), "second");
    // 0.772549 * 255 is 196.999995, which a bare cut would turn into 196. The reader must allow
    // for such a shortfall without lifting 127.5 to 128, as the green value checks.
    EXPECT_EQ(second->GetSpecularColor(0), CRGBColor(197, 127, 255));
    EXPECT_FLOAT_EQ(second->GetTransparencyFactor(0), 0.75f);

    // An unknown usemtl keeps the face list's default material.
    EXPECT_EQ(static_cast<C3DFaceList*>(object.GetFaceList())->GetFrontMaterial(3), 0u);
}

// Each library's materials are added after the earlier ones without copying
// all of those again: a file naming thousands of libraries (one per object,
// as some programs write them) read in time growing with their square.
TEST_F(WavefrontRead, ManyLibrariesCostInProportionToTheirMaterials) {
    // The long name makes a copied material expensive, so repeated copying would stand out clearly
    // in the bytes counted.
    std::string const longName(200, 'm');
    auto bytesAsked = [&](int libraries) {
        std::string obj = kTriangle;
        for (int i = 0; i < libraries; ++i) {
            std::string const name = longName + std::to_string(i);
            WriteFile(m_folder / (std::to_string(i) + ".mtl"), "newmtl " + name + "\n");
            obj += "mtllib " + std::to_string(i) + ".mtl\nusemtl " + name + "\nf 1 2 3\n";
        }
        // Started once the libraries are written, so making those files is not counted. Read still
        // writes the OBJ text under the watch, but that cost grows in line with the number of
        // libraries.
        AllocationWatch watch;
        ReadOutcome const r = Read(obj);
        EXPECT_TRUE(r.scene);
        EXPECT_EQ(r.scene ? r.scene->GetMaterials().GetCount() : 0u, unsigned(libraries));
        return AllocationWatch::total;
    };
    uint64_t const first = bytesAsked(300);
    // The second call starts again with 600 libraries, so taking the first figure away leaves the
    // cost of the extra 300. Copying all earlier materials for each library would cost about n * n
    // / 2 copies: 45,000 for 300 and 180,000 for 600, so the difference would be three times the
    // first figure. The check allows a quarter more.
    uint64_t const second = bytesAsked(600) - first;
    // The second 300 libraries ask about what the first 300 did, not the
    // three times as much of a copy of every earlier material per library.
    EXPECT_LT(second, first + first / 4);
}

TEST_F(WavefrontRead, LibraryIsOpenedWithTheExtensionAsSpelt) {
    WriteFile(m_folder / "Mats.MTL", "newmtl red\nKd 1 0 0\n");
    WriteFile(m_folder / "more.Mtl", "newmtl blue\nKd 0 0 1\n");
    // A statement in capitals naming a file in small letters still finds it.
    WriteFile(m_folder / "small.mtl", "newmtl green\nKd 0 1 0\n");
    // Three names in one statement, each with its extension in another spelling; each must be
    // recognised as the end of a name. The faces then check one material from each library.
    ReadOutcome const r = Read("mtllib Mats.MTL more.Mtl small.MTL\n" + kTriangle +
                               "usemtl red\nf 1 2 3\nusemtl blue\nf 1 2 3\nusemtl green\nf 1 2 3\n");
    ASSERT_TRUE(r.scene);
    C3DGeomObject& object = ObjectOf(Nodes(*r.scene)[0]);
    ASSERT_EQ(object.GetFaceNbr(), 3);
    CRGBColor const expected[] = {CRGBColor(255, 0, 0), CRGBColor(0, 0, 255), CRGBColor(0, 255, 0)};
    for (int face = 0; face < 3; ++face) {
        C3DMaterial* const material = MaterialOfFace(*r.scene, object, face);
        ASSERT_NE(material, nullptr) << face;
        EXPECT_EQ(material->GetDiffuseColor(0, false), expected[face]) << face;
    }
}

// A library named by a path that is not where it says (written on another
// machine, or moved with the OBJ file) is the file of that name beside the
// OBJ file; a path that holds the library is taken as it stands, absolute too.
TEST_F(WavefrontRead, LibraryNotWhereItsPathSaysIsTakenFromBesideTheFile) {
    ::mkdir((m_folder / "sub").c_str(), 0700);
    ::mkdir((m_folder / "elsewhere").c_str(), 0700);
    // All three libraries define a material of the same name, so the face's colour tells which
    // file was opened.
    WriteFile(m_folder / "lib.mtl", "newmtl paint\nKd 1 0 0\n");
    WriteFile(m_folder / "sub/lib.mtl", "newmtl paint\nKd 0 1 0\n");
    WriteFile(m_folder / "elsewhere/far.mtl", "newmtl paint\nKd 0 0 1\n");
    // The case "sub/lib.mtl" settles the order: a lib.mtl lies both there and beside the OBJ file,
    // and the path as written must win.
    CRGBColor const beside(255, 0, 0), inSub(0, 255, 0), far(0, 0, 255);
    struct {
        std::string statement;
        CRGBColor diffuse;
    } const cases[] = {
        {"mtllib C:\\Users\\me\\Desktop\\lib.mtl", beside},
        {"mtllib /no/such/folder/lib.mtl", beside},
        {"mtllib materials/lib.mtl", beside},
        {"mtllib sub/lib.mtl", inSub},
        {"mtllib " + m_folder.path() + "/elsewhere/far.mtl", far},
    };
    for (auto const& c : cases) {
        ReadOutcome const r = Read(c.statement + "\n" + kTriangle + "usemtl paint\nf 1 2 3\n");
        ASSERT_TRUE(r.scene) << c.statement;
        C3DMaterial* const material = MaterialOfFace(*r.scene, ObjectOf(Nodes(*r.scene)[0]), 0);
        ASSERT_NE(material, nullptr) << c.statement;
        EXPECT_EQ(material->GetDiffuseColor(0, false), c.diffuse) << c.statement;
    }
}

TEST_F(WavefrontRead, EveryColourByteReadsBackFromItsWrittenValue) {
    std::string mtl;
    for (int b = 0; b < 256; ++b) {
        char line[96];
        // %f writes six decimals, so many values are a little below or above the exact fraction.
        // Byte 197 is written as 0.772549, which is just under 197 when scaled back and must not
        // fall to 196.
        std::snprintf(line, sizeof line, "newmtl m%d\nKd %f %f %f\n", b, b / 255.0, b / 255.0, b / 255.0);
        mtl += line;
    }
    WriteFile(m_folder / "bytes.mtl", mtl);
    ReadOutcome const r = Read("mtllib bytes.mtl\n" + kTriangle + "f 1 2 3\n");
    ASSERT_TRUE(r.scene);
    for (int b = 0; b < 256; ++b) {
        // No face uses these materials; the scene keeps those of a library whether they are used
        // or not.
        C3DMaterial* m = r.scene->GetMaterialByName(("m" + std::to_string(b)).c_str());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetDiffuseColor(0, false).red, b);
    }
}

TEST_F(WavefrontRead, MissingOrUnreadableLibraryLeavesTheDefaultMaterial) {
    // A folder, and a FIFO that would block the read if it were opened.
    ::mkdir((m_folder / "folder.mtl").c_str(), 0700);
    ::mkfifo((m_folder / "pipe.mtl").c_str(), 0600);
    // None of the three can be read as a library, and the read still succeeds, without a warning:
    // the geometry is complete and the face falls back to material number 0.
    ReadOutcome const r = Read("mtllib absent.mtl folder.mtl pipe.mtl\n" + kTriangle + "usemtl Skin\nf 1 2 3\n");
    ASSERT_TRUE(r.scene);
    EXPECT_EQ(r.scene->GetMaterials().GetCount(), 0u);
    EXPECT_EQ(r.warnings, 0);
    C3DGeomObject& object = ObjectOf(Nodes(*r.scene)[0]);
    EXPECT_EQ(static_cast<C3DFaceList*>(object.GetFaceList())->GetFrontMaterial(0), 0u);
}

// ---- errors -------------------------------------------------------------------------------

// A line of a UTF-16 file refused its memory read as the end of the file, so
// an OBJ or its material library came back short with success; and a
// refusal while the scene was built threw through the reader, leaving the
// node or channel being made behind. Each refusal now fails the read with
// the out-of-memory code and frees what was built: no short scene, no leak.
TEST_F(WavefrontRead, RefusedMemoryNeverGivesAShortScene) {
    // Here the mark is assigned to a std::string, which stops at the literal's closing zero, so
    // just the two mark bytes are taken.
    auto wide = [](std::string const& text) {
        std::string bytes = "\xFF\xFE";
        for (char c : text) {
            bytes += c;
            bytes += '\0';
        }
        return bytes;
    };
    std::string const library = "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\nmap_Kd blue.png\n";
    // Small, but it touches many of the steps that need memory: a library, two groups, material
    // changes, UVs, normals and a continued line. Every extra line would add refusals to try.
    auto model = [](char const* libraryName) {
        return "mtllib " + std::string(libraryName) + "\n" + kTriangle +
               "v 1 1 0\nvt 0.25 0.75\nvn 0 0 1\ng one\nusemtl red\nf 1/1/1 2/1/1 3/1/1\n"
               "g two\nusemtl blue\nf 2 4 \\\n 3\n";
    };
    WriteFile(m_folder / "narrow.mtl", library);
    WriteFile(m_folder / "narrow.obj", model("narrow.mtl"));
    WriteFile(m_folder / "wide.mtl", wide(library));
    WriteFile(m_folder / "wide.obj", wide(model("wide.mtl")));
    // A face past the points read: its warning entry is refused too.
    WriteFile(m_folder / "badindex.obj", model("narrow.mtl") + "f 1 2 9\n");
    // The 8-bit and the UTF-16 file hold the same model but reach the reader as different bytes;
    // the third adds the warning path.
    for (char const* name : {"narrow.obj", "wide.obj", "badindex.obj"}) {
        SCOPED_TRACE(name);
        refusal_testing::ExpectEachRefusalFailsWhole<CWavefrontIo>(m_folder / name);
    }
}

TEST_F(WavefrontRead, FilesThatAreNoGeometryFail) {
    // The third text has a valid triangle after its 1,100-character first line and is still
    // refused. The other three lack faces, vertices or both.
    struct {
        char const* name;
        std::string text;
        int result;
    } const cases[] = {
        {"no faces", kTriangle, kIoNoGeometry},
        {"no vertices", "f 1 2 3\n", kIoNoGeometry},
        {"overlong first line", std::string(1100, 'x') + "\n" + kTriangle + "f 1 2 3\n", kIoNoGeometry},
        {"empty", "", kIoNoGeometry},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome const r = Read(c.text);
        EXPECT_FALSE(r.scene);
        EXPECT_EQ(r.result, c.result);
    }
    // A file that cannot be opened has its own code, so a caller can tell it from one that was
    // read and held no geometry.
    ReadOutcome const missing = ReadObj(m_folder / "absent.obj");
    EXPECT_FALSE(missing.scene);
    EXPECT_EQ(missing.result, kIoCannotOpen);
}

TEST_F(WavefrontRead, CancelOnTheReadingThreadGivesNoScene) {
    // The mark is set before the read starts and is for this same thread, so even a tiny file must
    // be given up.
    SetCancelThread(true, 0);
    ReadOutcome const r = Read(kTriangle + "f 1 2 3\n");
    // This thread goes on to run other tests, whose reads would be cancelled too if the mark
    // stayed.
    SetCancelThread(false, 0);
    EXPECT_FALSE(r.scene);
    EXPECT_EQ(r.result, kIoCancelled);
}

// Cancelled while it reads (at whatever point the mark arrives): either the
// whole scene or none, with -11; a partial scene is released (the sanitizer
// build reports a leak otherwise).
TEST_F(WavefrontRead, CancelWhileReadingGivesAllOrNothing) {
    // Each group adds 500 vertices and then refers to them by relative index: i = 0 gives -500,
    // -499, -498 and i = 497 gives -3, -2, -1. Its faces thus stay within its own vertices. The 64
    // groups, with 31,872 faces in all, give the read enough work for a mark to arrive in the
    // middle.
    std::string obj;
    for (int g = 0; g < 64; ++g) {
        obj += "g part" + std::to_string(g) + "\n";
        for (int i = 0; i < 500; ++i)
            obj += "v " + std::to_string(i) + " " + std::to_string(g) + " 0\nvt 0.5 0.5\nvn 0 0 1\n";
        for (int i = 0; i < 498; ++i)
            obj += "f " + std::to_string(i - 500) + "/-1/-1 " + std::to_string(i - 499) + "/-1/-1 " +
                   std::to_string(i - 498) + "/-1/-1\n";
    }
    std::string const path = m_folder / "big.obj";
    WriteFile(path, obj);
    int cancelled = 0;
    // The delays spread the mark over the stages of the read. On a fast machine the later ones may
    // come after the end, and the whole scene is then the right outcome.
    for (int delayMs : {0, 1, 2, 5, 10, 20, 40}) {
        // Zero means the thread has not yet given its ID. It is atomic because both threads use it
        // while the reader runs; outcome needs no such care, as this thread looks at it after
        // join.
        std::atomic<uint64_t> readerId{0};
        ReadOutcome outcome;
        std::thread reader([&] {
            readerId = CXThread::GetCurrentThreadID();
            outcome = ReadObj(path);
        });
        while (readerId == 0)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        SetCancelThread(true, readerId);
        reader.join();
        // Cleared after join, when the reader can no longer be affected, so that a thread of a
        // later round does not start cancelled if it gets the same ID.
        SetCancelThread(false, readerId);
        if (outcome.scene) {
            // A scene that is returned must have all 64 groups and report success; a short scene
            // fails here.
            EXPECT_EQ(outcome.result, kIoSuccess);
            EXPECT_EQ(Nodes(*outcome.scene).size(), 64u);
        } else {
            EXPECT_EQ(outcome.result, kIoCancelled);
            ++cancelled;
        }
    }
    EXPECT_GT(cancelled, 0);  // at least the read cancelled at once
}

// Outside input that must give an error or flagged faces, never a crash or
// a hang; memory stays in proportion to the file.
TEST_F(WavefrontRead, BadInputIsRefusedOrFlagged) {
    // 70,000 corners are more than a 16-bit count can hold. They go round the same three vertices,
    // so all the indexes are valid and the corner count alone is unusual.
    std::string bigFace = kTriangle + "f";
    for (int i = 0; i < 70000; ++i)
        bigFace += " " + std::to_string(i % 3 + 1);
    bigFace += "\n";
    std::string longLine = kTriangle + "# " + std::string(17u << 20, 'y') + "\nf 1 2 3\n";
    // Each piece adds three corners in six bytes, so 10 MB come to about 5.2 million corners on
    // one line.
    std::string tenMegabyteFace = kTriangle + "f";
    while (tenMegabyteFace.size() < (10u << 20))
        tenMegabyteFace += " 1 2 3";
    tenMegabyteFace += "\n";
    // "ff" starts with the face keyword's letter but is another word, so these two million lines
    // must give no scene.
    std::string manyFF;
    for (int i = 0; i < 2000000; ++i)
        manyFF += "ff\n";
    // The unsigned product wraps and its top byte is kept. That gives bytes of all values, zeros
    // and line ends among them, and the same ones on every run, so a failure can be repeated.
    std::string binary;
    for (int i = 0; i < 65536; ++i)
        binary += static_cast<char>((i * 2654435761u) >> 24);
    // The zero byte comes first here. UTF-16 is read in little-endian order, and this one must end
    // without a scene instead of being read as broken text.
    std::string utf16be = "\xFE\xFF";
    for (char c : kTriangle + "f 1 2 3\n") {
        utf16be += '\0';
        utf16be += c;
    }
    std::string longWords = kTriangle + "o " + std::string(5000, 'w') + "\ng " + std::string(5000, 'g') +
                            "\nusemtl " + std::string(5000, 'u') + "\nf 1 2 3\n";
    // flaggedFaces counts over all nodes. In the row of huge and zero indexes the first three
    // faces have bad vertex numbers and are flagged; the fourth has good vertices with UV and
    // normal numbers that do not exist, and that alone does not flag it.
    struct {
        char const* name;
        std::string text;
        bool scene;
        int flaggedFaces;
    } const cases[] = {
        {"malformed numbers", "v 1e 2x -\nv . 1 1\nv 0x1 nan inf\nvt a b\nvn\nf 1 2 3\nf a b c\nf 1/ 2/ 3/\n", true, 1},
        {"lone keywords", "v\nvt\nvn\nf\ng\no\nusemtl\nmtllib\n" + kTriangle + "f 1 2 3\n", true, 0},
        {"huge and zero indexes", kTriangle + "f 2147483647 1 2\nf -2147483648 1 2\nf 0 0 0\nf 1/99/99 2/1/1 3/1/1\n", true, 3},
        {"words over 1024 characters", longWords, true, 0},
        {"a face of 70,000 corners", bigFace, true, 1},
        {"a 10 MB face line (millions of corners)", tenMegabyteFace, true, 1},
        {"a line over the cap (passed over with a warning)", longLine, true, 0},
        {"millions of ff lines", manyFF, false, 0},
        {"binary", binary, false, 0},
        {"UTF-16BE", utf16be, false, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome const r = Read(c.text);
        EXPECT_EQ(static_cast<bool>(r.scene), c.scene);
        // A text larger than the cap stands here for one with a line over the cap, so a new case
        // of many short lines must stay below that size or it will be expected to warn.
        if (c.text.size() > WFTextReader::kMaxLineLength) {
            EXPECT_EQ(r.warnings, 1);
        }
        if (!r.scene)
            continue;
        int flagged = 0;
        for (C3DSceneNode* node : Nodes(*r.scene)) {
            C3DGeomObject& object = ObjectOf(node);
            CFaceList& faces = *object.GetFaceList();
            for (int f = 0; f < object.GetFaceNbr(); ++f) {
                flagged += (faces.GetFaceFlags(f) & kFaceDegenerate) ? 1 : 0;
                int count = 0;
                int const* indexes = faces.GetFaceIndexes(f, count);
                // Flagged faces are checked as well: the corners they keep must still be points of
                // this object, because later code may follow the indexes without looking at the
                // flag.
                for (int k = 0; k < count; ++k)
                    ASSERT_LT(indexes[k], object.GetPointNbr());
            }
        }
        EXPECT_EQ(flagged, c.flaggedFaces);
    }
}

// ---- files of other programs --------------------------------------------------------------

struct Totals {
    size_t nodes = 0, faces = 0, points = 0, uvs = 0, normals = 0;
};

// Sums over the nodes, so a vertex used by two groups counts in both, and the point total of a
// file can be higher than its number of v lines. A node without a UV or normal channel adds
// nothing, which is how spot.obj comes to 0 normals.
Totals TotalsOf(C3DScene& scene) {
    Totals t;
    for (C3DSceneNode* node : Nodes(scene)) {
        C3DGeomObject& object = ObjectOf(node);
        ++t.nodes;
        t.faces += static_cast<size_t>(object.GetFaceNbr());
        t.points += static_cast<size_t>(object.GetPointNbr());
        if (CUVWChannel* uv = UVChannel(object))
            t.uvs += static_cast<size_t>(uv->GetPointList()->GetCount());
        if (CSpecNormalChannel* n = NormalChannel(object))
            t.normals += static_cast<size_t>(n->GetPointList()->GetCount());
    }
    return t;
}

// The folder is a string literal supplied by the build as a macro.
std::string CorpusFile(char const* name) { return std::string(TRELMOR_CORPUS_DIR) + "/obj/" + name; }

bool CorpusHas(std::string const& path) { return std::ifstream(path).good(); }

TEST(WavefrontCorpus, FilesOfOtherProgramsReadWithTheirCounts) {
    struct {
        char const* file;
        size_t nodes, faces, points, uvs, normals;
    } const cases[] = {
        {"spider.obj", 19, 1368, 762, 760, 750},
        {"WusonOBJ.obj", 1, 3732, 2117, 1, 2076},  // its one vt serves every corner,
        {"spot.obj", 1, 5856, 2930, 3225, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        std::string const path = CorpusFile(c.file);
        // A skip leaves the whole test, so one absent file also ends the cases after it.
        if (!CorpusHas(path))
            GTEST_SKIP() << "corpus absent";
        ReadOutcome const r = ReadObj(path);
        ASSERT_TRUE(r.scene);
        Totals const t = TotalsOf(*r.scene);
        EXPECT_EQ(t.nodes, c.nodes);
        EXPECT_EQ(t.faces, c.faces);
        EXPECT_EQ(t.points, c.points);
        EXPECT_EQ(t.uvs, c.uvs);
        EXPECT_EQ(t.normals, c.normals);
        EXPECT_EQ(r.warnings, 0);

        // tinyobjloader sees the same faces and materials.
        tinyobj::ObjReaderConfig config;
        // Polygons must stay whole: split into triangles, a four-sided face would count as two and
        // the totals would not match.
        config.triangulate = false;
        tinyobj::ObjReader reader;
        ASSERT_TRUE(reader.ParseFromFile(path, config)) << reader.Error();
        // num_face_vertices has one entry for each face, so its size is the face count of a shape.
        size_t faces = 0;
        for (tinyobj::shape_t const& shape : reader.GetShapes())
            faces += shape.mesh.num_face_vertices.size();
        EXPECT_EQ(faces, c.faces);
        EXPECT_EQ(reader.GetMaterials().size(), r.scene->GetMaterials().GetCount());
        for (tinyobj::material_t const& m : reader.GetMaterials()) {
            C3DMaterial* ours = r.scene->GetMaterialByName(m.name.c_str());
            ASSERT_NE(ours, nullptr) << m.name;
            CRGBColor const kd = ours->GetDiffuseColor(0, false);
            // The same conversion the reader's results follow: 0.772549 * 255 + 0.001 is just over
            // 197 and gives 197, while 0.5 still gives 127.
            EXPECT_EQ(kd.red, static_cast<int>(m.diffuse[0] * 255.0 + 0.001));
            EXPECT_EQ(kd.green, static_cast<int>(m.diffuse[1] * 255.0 + 0.001));
            EXPECT_EQ(kd.blue, static_cast<int>(m.diffuse[2] * 255.0 + 0.001));
        }
    }
}

TEST(WavefrontCorpus, SpiderKeepsGroupNamesAndMaterials) {
    std::string const path = CorpusFile("spider.obj");
    if (!CorpusHas(path))
        GTEST_SKIP() << "corpus absent";
    ReadOutcome const r = ReadObj(path);
    ASSERT_TRUE(r.scene);
    std::vector<C3DSceneNode*> const nodes = Nodes(*r.scene);
    ASSERT_EQ(nodes.size(), 19u);
    // The parser alone keeps the order of the file, so HLeib01 is first and Duplicate05 last; the
    // test below sees the same nodes sorted.
    EXPECT_STREQ(nodes.front()->GetName(), "HLeib01");
    EXPECT_STREQ(nodes.back()->GetName(), "Duplicate05");
    EXPECT_EQ(r.scene->GetMaterials().GetCount(), 5u);
    C3DMaterial* skin = r.scene->GetMaterialByName("Skin");
    ASSERT_NE(skin, nullptr);
    EXPECT_EQ(skin->GetDiffuseColor(0, false), CRGBColor(211, 202, 197));
    ASSERT_NE(skin->GetDiffuseMaps(), nullptr);
    CXTString<char> map;
    skin->GetDiffuseMaps()->GetFileName(map);
    // The map name is kept as the library spells it, with its leading "./".
    EXPECT_STREQ(map, "./wal67ar_small.jpg");
}

// Through the I/O object with its default flags (no weld): the read, then
// the import checkout, which puts siblings in case-insensitive name order.
TEST(WavefrontCorpus, IoObjectReadsTheFilesWithTheirCounts) {
    // The counts equal those of the direct read above, so the checkout must not drop, merge or add
    // points. A null firstNode leaves the name unchecked.
    struct {
        char const* file;
        size_t nodes, faces, points, uvs, normals;
        char const* firstNode;
    } const cases[] = {
        {"spider.obj", 19, 1368, 762, 760, 750, "Auge"},
        {"WusonOBJ.obj", 1, 3732, 2117, 1, 2076, "default"},
        {"spot.obj", 1, 5856, 2930, 3225, 0, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.file);
        std::string const path = CorpusFile(c.file);
        if (!CorpusHas(path))
            GTEST_SKIP() << "corpus absent";
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        // Read hands over a raw pointer, which ScenePtr takes at once so that a failing ASSERT
        // below still frees the scene.
        ScenePtr scene(io.Read(nullptr));
        ASSERT_TRUE(scene);
        EXPECT_EQ(io.GetIoError(), kIoSuccess);
        Totals const t = TotalsOf(*scene);
        EXPECT_EQ(t.nodes, c.nodes);
        EXPECT_EQ(t.faces, c.faces);
        EXPECT_EQ(t.points, c.points);
        EXPECT_EQ(t.uvs, c.uvs);
        EXPECT_EQ(t.normals, c.normals);
        if (c.firstNode) {
            EXPECT_STREQ(Nodes(*scene).front()->GetName(), c.firstNode);
        }
    }
    std::string const spider = CorpusFile("spider.obj");
    C3DIo io(CFileNameSpec(spider.c_str()), kFileParserLoading | kFileParserSilent);
    ScenePtr scene(io.Read(nullptr));
    ASSERT_TRUE(scene);
    std::vector<std::string> names;
    for (C3DSceneNode* node : Nodes(*scene))
        names.push_back(node->GetName().GetString());
    // "klZahn" stands before "Kopf" because case is ignored; by byte value the small k would put
    // both klZahn names after "Zahn2".
    std::vector<std::string> const expected = {"Auge",    "Bein1Li", "Bein1Re", "Bein2Li",     "Bein2Re",
                                               "Bein3Li", "Bein3Re", "Bein4Li", "Bein4Re",     "Brust",
                                               "Duplicate05", "HLeib01", "klZahn", "klZahn2", "Kopf",
                                               "Kopf2",   "OK",      "Zahn",    "Zahn2"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(scene->GetMaterials().GetCount(), 5u);
}

}  // namespace
}  // namespace kelvane
