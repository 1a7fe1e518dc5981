/*
 * Builds small big-endian 3D files in memory, reads them with CAmapiIo and checks the scene,
 * warnings, error code and allocations that come back. The builders nest: sub-blocks are joined
 * into a shape payload, shape payloads are wrapped as blocks, and the file header goes in front,
 * with each length taken from the finished payload. Tests of damaged input therefore start from a
 * consistent file and then cut it or overwrite one field. The fixture writes the bytes into a
 * scratch folder and reads them from there. Expected node lists run from the last shape read to
 * the first, because the scene returns children in that order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/Amapi/AmapiIo.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "AllocationWatch.h"
#include "BitmapModule/Color.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {
namespace {

using format_testing::children;
using format_testing::faceMaterial;
using format_testing::facesOf;
using format_testing::objectOf;
using format_testing::ReadBytes;
using format_testing::ReadResult;

// ---- building files (big-endian) -----------------------------------------------------------

std::string be32(uint32_t v) {
    // The most significant byte goes first whatever the host's byte order: 3 becomes 00 00 00 03.
    // Negative words are cast to unsigned by the callers, so -1 becomes FF FF FF FF.
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
std::string bef(float f) {
    uint32_t v;
    // Copying the bits keeps the exact float pattern without an aliasing violation; 1.0f is
    // 3F800000 and is written as 3F 80 00 00.
    std::memcpy(&v, &f, 4);
    return be32(v);
}
// Exactly four characters are taken and no terminator is written, so the argument must hold at
// least four; this is why the end tag is spelled "eof " with a trailing space.
std::string tag(char const* text) { return std::string(text, 4); }
std::string block(char const* type, std::string const& payload) {
    // The length counts the payload alone, without the 12 bytes of tag, type and length before it.
    // Tests that patch a length rely on its standing at offset 8.
    return tag("BLOK") + tag(type) + be32(uint32_t(payload.size())) + payload;
}
// Same layout as block(), but the lower-case tag marks a part inside a shape.
std::string sub(char const* type, std::string const& payload) {
    return tag("blok") + tag(type) + be32(uint32_t(payload.size())) + payload;
}
// A bare tag with no type or length. It closes one object's run of sub-blocks, so every nested
// child needs one of its own besides the one that shape() adds.
std::string eof() { return tag("eof "); }
// Tag and number take 8 bytes, so the first block starts at offset 8; the truncation test computes
// its boundaries from this.
std::string file(std::string const& blocks) { return tag("AMAP") + be32(3) + blocks; }

// The name field is always 20 bytes: "Plate" is followed by 15 zeros, a longer name is cut, and a
// name of 20 characters or more leaves no zero at the end.
std::string nameBlock(std::string const& name) {
    std::string bytes = name.substr(0, 20);
    bytes.resize(20, '\0');
    return sub("name", bytes);
}
// Stored in reverse: blue, green, red.
std::string colorBlock(uint8_t red, uint8_t green, uint8_t blue) {
    // For 10, 20, 30 the payload is the bytes 30, 20, 10, so a reader that took them in order
    // would swap red and blue.
    return sub("colr", std::string{char(blue), char(green), char(red)});
}
// A 'geom' declaring faceCount faces whose face data are the given words,
// as they stand: corner counts and indexes alike.
std::string geomWords(std::vector<std::array<float, 3>> const& points, uint32_t faceCount,
                      std::vector<int32_t> const& words, uint8_t flags = 0, uint8_t curve = 0, uint8_t visible = 1,
                      uint32_t skipped = 0) {
    // The fixed part is 43 bytes: three single bytes, then the point count at offset 3, the
    // skipped count at 7, the face count at 11 and the word count at 15, then 24 zero bytes. The
    // face count is passed separately from the words so that a test can make the two disagree.
    std::string body = std::string{char(flags), char(curve), char(visible)} + be32(uint32_t(points.size())) +
                       be32(skipped) + be32(faceCount) + be32(uint32_t(words.size())) + std::string(16 + 8, '\0');
    // A point takes 16 bytes: three floats and four bytes of filling.
    for (auto const& p : points)
        body += bef(p[0]) + bef(p[1]) + bef(p[2]) + std::string(4, '\0');
    // Skipped records take 8 bytes each and lie between the points and the face words. They are
    // filled with 7s rather than zeros, so a reader that failed to step over them would take
    // 0x07070707 as its first corner count.
    body += std::string(size_t(skipped) * 8, '\x7');
    for (int32_t word : words)
        body += be32(uint32_t(word));
    return sub("geom", body);
}
std::string geomBlock(std::vector<std::array<float, 3>> const& points, std::vector<std::vector<int32_t>> const& faces,
                      uint8_t flags = 0, uint8_t curve = 0, uint8_t visible = 1, uint32_t skipped = 0) {
    // Each face is flattened to its corner count followed by its indexes: {0, 1, 2, 3} and {0, 2}
    // become 4 0 1 2 3 2 0 2, which is 2 faces in 8 words. The counts always agree here; use
    // geomWords for face data that must not add up.
    std::vector<int32_t> words;
    for (auto const& face : faces) {
        words.push_back(int32_t(face.size()));
        words.insert(words.end(), face.begin(), face.end());
    }
    return geomWords(points, uint32_t(faces.size()), words, flags, curve, visible, skipped);
}
// Four points, so indexes 0 to 3 are valid and 4 is the first one past the end. Several cases
// below depend on that.
std::vector<std::array<float, 3>> square() { return {{{0, 0, 0}}, {{1, 0, 0}}, {{1, 1, 0}}, {{0, 1, 0}}}; }
std::string shape(std::string const& subBlocks) { return block("SHAP", subBlocks + eof()); }

// ---- reading ----------------------------------------------------------------------------

std::vector<std::string> namesOf(std::vector<C3DSceneNode*> const& nodes) {
    std::vector<std::string> names;
    for (C3DSceneNode* node : nodes)
        names.push_back(std::string(node->GetName()));
    return names;
}

class AmapiReadTest : public ::testing::Test {
protected:
    // Every call writes to the same path, so a test that reads several files handles them one at a
    // time, each replacing the last.
    ReadResult read(std::string const& bytes) {
        return ReadBytes<CAmapiIo>(folder / "file.a3d", bytes);
    }
    ScratchFolder folder;
};

TEST_F(AmapiReadTest, MeshColourAndFaces) {
    // The last argument adds two skipped records, 16 bytes, between the points and the faces, so
    // correct face indexes below also show that they were stepped over.
    ReadResult const r = read(file(shape(nameBlock("Plate") + colorBlock(10, 20, 30) +
                                         geomBlock(square(), {{0, 1, 2, 3}, {0, 2}}, 0, 0, 1, 2))));
    ASSERT_NE(r.scene, nullptr);
    std::vector<C3DSceneNode*> const top = children(r.scene->GetRoot());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(std::string(top[0]->GetName()), "Plate");
    EXPECT_EQ(top[0]->GetFlags() & 0x1u, 0u);
    C3DObject* const mesh = objectOf<C3DObject>(top[0]);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetPointList()->GetCount(), 4);
    EXPECT_EQ((*mesh->GetPointList())[2], C3DTPoint<float>(1, 1, 0));
    C3DFaceList const& faces = *mesh->GetFaceList();
    EXPECT_EQ(facesOf(faces), (std::vector<std::vector<int>>{{0, 1, 2, 3}, {0, 2}}));
    EXPECT_EQ(faces.GetFaceFlags(0) & kFaceDegenerate, 0u);
    // A face with two corners stays in the list, keeping its place and material, and is only
    // marked degenerate.
    EXPECT_EQ(faces.GetFaceFlags(1) & kFaceDegenerate, unsigned(kFaceDegenerate));
    C3DMaterial* const material = r.scene->GetMaterialByID(faceMaterial(faces, 0));
    ASSERT_NE(material, nullptr);
    CRGBColor const color = material->GetDiffuseColor(0, false);
    EXPECT_EQ(color.red, 10);
    EXPECT_EQ(color.green, 20);
    EXPECT_EQ(color.blue, 30);
    // One colour block serves the whole shape, so both faces must carry the same material.
    EXPECT_EQ(faceMaterial(faces, 1), material->GetMaterialID());
}

TEST_F(AmapiReadTest, ShapeCases) {
    struct Case {
        char const* what;
        std::string blocks;
        std::vector<std::string> names;  // root children, first first
        int points;                      // of the first node's object, -1 none
        bool curve;
        bool hidden;
    };
    // A plain one-triangle mesh for the cases that are about names or block structure rather than
    // geometry.
    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}});
    // The curve byte turns faceless points into a curve, and without it they give no node at all.
    // Bit 1 of the flags leaves the curve open; otherwise the first point is added again, so four
    // points become five. A zero visible byte and flag bit 8 each hide the node. A sub-block of
    // length zero ends the object, so "Late" never replaces "E", yet the next shape is still read.
    Case const cases[] = {
        {"closed curve", shape(nameBlock("C") + geomBlock(square(), {}, 0, 1)), {"C"}, 5, true, false},
        {"open curve", shape(nameBlock("C") + geomBlock(square(), {}, 1, 1)), {"C"}, 4, true, false},
        {"points alone", shape(nameBlock("P") + geomBlock(square(), {})), {}, -1, false, false},
        {"default name", shape(nameBlock("") + tri) + shape(nameBlock("") + tri), {"Object 2", "Object 1"}, 3,
         false, false},
        {"invisible", shape(nameBlock("H") + geomBlock(square(), {{0, 1, 2}}, 0, 0, 0)), {"H"}, 4, false, true},
        {"hidden bit", shape(nameBlock("H") + geomBlock(square(), {{0, 1, 2}}, 8, 0, 1)), {"H"}, 4, false, true},
        {"other blocks skipped", block("INFO", "xyz") + shape(sub("misc", "12345") + nameBlock("M") + tri), {"M"}, 3,
         false, false},
        {"empty sub-block ends the object",
         shape(nameBlock("E") + tri + sub("misc", "") + nameBlock("Late")) + shape(nameBlock("Next") + tri),
         {"Next", "E"}, 3, false, false},
        {"faces past the points dropped", shape(nameBlock("F") + geomBlock(square(), {{0, 1, 9}, {0, 1, 2}})), {"F"},
         4, false, false},
    };
    for (Case const& c : cases) {
        ReadResult const r = read(file(c.blocks));
        ASSERT_NE(r.scene, nullptr) << c.what;
        std::vector<C3DSceneNode*> const top = children(r.scene->GetRoot());
        EXPECT_EQ(namesOf(top), c.names) << c.what;
        // "points alone" expects an empty scene, and top[0] does not exist there.
        if (top.empty())
            continue;
        // The first child is the shape read last, so where a case has two shapes, the expected
        // points and flags are those of the second.
        C3DGeomObject* const object = objectOf<C3DGeomObject>(top[0]);
        ASSERT_NE(object, nullptr) << c.what;
        EXPECT_EQ(object->GetPointList()->GetCount(), c.points) << c.what;
        EXPECT_EQ(objectOf<C3DCurve>(top[0]) != nullptr, c.curve) << c.what;
        EXPECT_EQ((top[0]->GetFlags() & 0x1u) != 0, c.hidden) << c.what;
        if (c.curve && c.points == 5) {  // the closed one repeats its first point
            C3DPointList const& points = *object->GetPointList();
            EXPECT_EQ(points[points.GetCount() - 1], points[0]) << c.what;
        }
        // The face naming point 9 must go and the one after it must stay. The other cases compare
        // only point counts, which a dropped face does not change.
        if (std::string(c.what) == "faces past the points dropped") {
            EXPECT_EQ(facesOf(*object->GetFaceList()), (std::vector<std::vector<int>>{{0, 1, 2}}));
        }
    }
}

// A later 'geom' may bring points without faces, or faces without points:
// the faces are kept or dropped by the point list the object ends with.
// Faces the read leaves out went without a word, so the mesh passed for
// whole: those naming a point the mesh does not hold (past its points or
// negative), and those the face data cannot hold (a corner count past the
// words or negative, or words run out before the declared count; the next
// face starts where the count says, so none after can be found). A warning
// per mesh and kind names the mesh and the count; whole meshes say nothing.
TEST_F(AmapiReadTest, FacesGoByTheLastPointListAndThoseLeftOutAreSaid) {
    struct Case {
        char const* what;
        std::string geometry;
        int points;
        std::vector<std::vector<int>> faces;
        std::vector<std::string> warnings;
    };
    std::vector<std::array<float, 3>> const triangle = {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}};
    std::string const past = "Faces left out of M for naming points it does not hold: ";
    std::string const unheld = "Faces left out of M for running past its face data: ";
    // In "fewer points later" the final list has 3 points, so face {0, 2, 3} is lost although it
    // was valid when read. In "count past the words" the second face claims 5 corners with 2 words
    // left, so it and the third declared face are both counted. In "words run out" the face naming
    // 9 is read whole and counted as past the points, while the two declared faces with no words
    // left are counted as past the data.
    Case const cases[] = {
        {"fewer points later", geomBlock(square(), {{0, 1, 2}, {0, 2, 3}}) + geomBlock(triangle, {}), 3, {{0, 1, 2}},
         {past + "1."}},
        {"faces later", geomBlock(square(), {}) + geomBlock({}, {{0, 1, 2, 3}}), 4, {{0, 1, 2, 3}}, {}},
        {"past and negative points", geomBlock(square(), {{0, 1, 9}, {0, -1, 2}, {0, 1, 2}, {4, 1, 2}}), 4,
         {{0, 1, 2}}, {past + "3."}},
        {"count past the words", geomWords(square(), 3, {3, 0, 1, 2, 5, 0, 1}), 4, {{0, 1, 2}}, {unheld + "2."}},
        {"negative count", geomWords(square(), 2, {3, 0, 1, 2, -1, 0, 1, 2}), 4, {{0, 1, 2}}, {unheld + "1."}},
        {"words run out", geomWords(square(), 4, {3, 0, 1, 2, 3, 0, 2, 9}), 4, {{0, 1, 2}},
         {past + "1.", unheld + "2."}},
    };
    for (Case const& c : cases) {
        ReadResult const r = read(file(shape(nameBlock("M") + c.geometry)));
        ASSERT_NE(r.scene, nullptr) << c.what;
        std::vector<C3DSceneNode*> const top = children(r.scene->GetRoot());
        ASSERT_EQ(top.size(), 1u) << c.what;
        C3DObject* const mesh = objectOf<C3DObject>(top[0]);
        ASSERT_NE(mesh, nullptr) << c.what;
        EXPECT_EQ(mesh->GetPointList()->GetCount(), c.points) << c.what;
        EXPECT_EQ(facesOf(*mesh->GetFaceList()), c.faces) << c.what;
        // The whole list is compared, so an unexpected extra warning fails as surely as a missing
        // one, and the order of the two kinds is fixed.
        EXPECT_EQ(r.warnings, c.warnings) << c.what;
    }
}

TEST_F(AmapiReadTest, EveryColourIsItsOwnMaterial) {
    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}});
    ReadResult const r = read(file(shape(nameBlock("A") + colorBlock(1, 2, 3) + tri) +
                                   shape(nameBlock("B") + colorBlock(1, 2, 3) + tri) + shape(nameBlock("C") + tri)));
    ASSERT_NE(r.scene, nullptr);
    std::vector<C3DSceneNode*> const top = children(r.scene->GetRoot());
    ASSERT_EQ(top.size(), 3u);
    // Children come last first, so A is top[2], B is top[1] and the colourless C is top[0].
    unsigned int const a = faceMaterial(*objectOf<C3DObject>(top[2])->GetFaceList(), 0);
    unsigned int const b = faceMaterial(*objectOf<C3DObject>(top[1])->GetFaceList(), 0);
    // A and B have the same colour, 1, 2, 3, yet must not share a material; merging equal colours
    // would break this.
    EXPECT_NE(a, b);
    EXPECT_NE(r.scene->GetMaterialByID(a), nullptr);
    EXPECT_EQ(faceMaterial(*objectOf<C3DObject>(top[0])->GetFaceList(), 0), 0u);  // no colour: the default
}

TEST_F(AmapiReadTest, GroupsAndControlObjects) {
    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}});
    // Children of a group are bare sub-block runs without a block header, each closed by its own
    // end tag, since nothing else separates one from the next.
    std::string const child1 = nameBlock("First") + tri + eof();
    std::string const child2 = nameBlock("Second") + tri + eof();
    std::string const grouped = shape(nameBlock("Team") + sub("grup", be32(2) + child1 + child2));
    // The object inside 'ctrl' replaces the shape around it, so "Outer" appears nowhere. The junk
    // after the inner end tag and after the 'ctrl' must be passed over by the enclosing lengths:
    // parsed as a sub-block header, "more junk" would yield a huge length and the file would be
    // refused.
    std::string const control =
        shape(nameBlock("Outer") + sub("ctrl", nameBlock("Inner") + tri + eof() + "junk") + "more junk" + eof());
    ReadResult const r = read(file(grouped + control));
    ASSERT_NE(r.scene, nullptr);
    std::vector<C3DSceneNode*> const top = children(r.scene->GetRoot());
    EXPECT_EQ(namesOf(top), (std::vector<std::string>{"Inner", "Team"}));
    // The name check above does not stop the test, so the size is tested again before top[1] is
    // used.
    C3DSceneNode* team = top.size() == 2 ? top[1] : nullptr;
    ASSERT_NE(objectOf<C3DGroup>(team), nullptr);
    EXPECT_EQ(namesOf(children(team)), (std::vector<std::string>{"Second", "First"}));
}

// A refusal of memory while a point list, a mesh, a group or a node was
// made threw through the reader, leaving the scene and the parts made so
// far behind. Each refusal now fails the read with the out-of-memory code
// and frees it all.
TEST_F(AmapiReadTest, RefusedMemoryNeverGivesAShortScene) {
    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}});
    std::string const child1 = nameBlock("First") + tri + eof();
    std::string const child2 = nameBlock("Second") + colorBlock(1, 2, 3) + tri + eof();
    std::string const grouped = shape(nameBlock("Team") + sub("grup", be32(2) + child1 + child2));
    std::string const control = shape(nameBlock("Outer") + sub("ctrl", nameBlock("Inner") + tri + eof()) + eof());
    // The four shapes lead the reader through its different allocations: a coloured mesh with a
    // degenerate face and one left out with a warning (index 7 of 4 points), an unnamed closed
    // curve, a group of two, and a control object.
    std::string const plate = shape(nameBlock("Plate") + colorBlock(10, 20, 30) +
                                    geomBlock(square(), {{0, 1, 2, 3}, {0, 2}, {0, 7, 1}}));
    std::string const line = shape(colorBlock(40, 50, 60) + geomBlock(square(), {}, 0, 1));
    writeBytes(folder / "scene.a3d", file(plate + line + grouped + control));
    refusal_testing::ExpectEachRefusalFailsWhole<CAmapiIo>(folder / "scene.a3d");
}

TEST_F(AmapiReadTest, NestingStopsAtAFixedDepth) {
    std::string inner = nameBlock("Leaf") + geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}}) + eof();
    // Each pass wraps the previous object as the only child of a new group, adding 20 bytes, so
    // 2000 levels stay a small file whose lengths are all correct. Only the return of a scene is
    // required; how deep the nodes go is left open.
    for (int depth = 0; depth < 2000; ++depth)
        inner = sub("grup", be32(1) + inner) + eof();
    ReadResult const r = read(file(block("SHAP", inner)));
    ASSERT_NE(r.scene, nullptr);
}

TEST_F(AmapiReadTest, ForeignCancelledAndCutFiles) {
    // A wrong leading tag means some other format, so there is no scene but also no error, unlike
    // damage found after the tag has matched.
    ReadResult const foreign = read("BLOK" + std::string(20, '\0'));
    EXPECT_EQ(foreign.scene, nullptr);
    EXPECT_EQ(foreign.error, kIoSuccess);

    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}, {2, 1, 0}});
    std::string const first = shape(nameBlock("A") + colorBlock(1, 2, 3) + tri);
    std::string const full = file(first + shape(nameBlock("G") + sub("grup", be32(1) + nameBlock("B") + tri + eof())));
    SetCancelThread(true, 0);
    ReadResult const cancelled = read(full);
    // The request is withdrawn straight after the read, before the many reads below, which are
    // expected to run to their own results.
    SetCancelThread(false, 0);
    EXPECT_EQ(cancelled.scene, nullptr);
    EXPECT_EQ(cancelled.error, kIoCancelled);

    // A file cut inside a block is refused, not read in part; one cut between
    // blocks holds the shapes before the cut (a part tag is no block).
    size_t const firstEnd = 8 + first.size();
    // Every proper prefix is tried, so each field of the format is cut at each of its bytes at
    // least once.
    for (size_t length = 0; length < full.size(); ++length) {
        AllocationWatch watch;
        ReadResult const r = read(full.substr(0, length));
        // A length or count must be checked against the bytes present before memory is taken for
        // it; no single request may reach 64 KB for a file this small.
        EXPECT_LT(AllocationWatch::largest, 65536u) << length;
        // Up to three bytes after a block boundary are too few for a block tag and count as the
        // end of the file; with the fourth byte a block has begun and must be complete. Hence 8 to
        // 11, and the same span after the first shape.
        bool const betweenBlocks = (length >= 8 && length < 12) || (length >= firstEnd && length < firstEnd + 4);
        EXPECT_EQ(r.scene != nullptr, betweenBlocks) << length;
        // Below 4 bytes the file tag itself is incomplete, so the file counts as foreign and not
        // as damaged. Lengths 4 to 7 have the tag but not the number after it, and are bad data.
        EXPECT_EQ(r.error, length < 4 || betweenBlocks ? kIoSuccess : kIoBadData) << length;
        if (r.scene) {
            EXPECT_EQ(children(r.scene->GetRoot()).size(), length < firstEnd ? 0u : 1u) << length;
        }
    }
}

// An I/O object keeps its parser, so one parser may read again: a good file
// read after a cut one is read, not refused, and unnamed shapes are numbered
// from 1 again.
TEST_F(AmapiReadTest, AParserReadingAgainStartsAfresh) {
    std::string const tri = geomBlock({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}, {{0, 1, 2}});
    std::string const good = file(shape(nameBlock("") + tri) + shape(nameBlock("") + tri));
    // Ten bytes off the end fall inside the second shape, so the first has already been read and
    // numbered when the read fails. Leftover state would show in the third read as wrong numbers
    // or extra nodes.
    std::string const cut = good.substr(0, good.size() - 10);
    std::string const goodPath = folder / "good.a3d";
    std::string const cutPath = folder / "cut.a3d";
    writeBytes(goodPath, good);
    writeBytes(cutPath, cut);
    C3DIo io(CFileNameSpec(goodPath.c_str()), kFileParserLoading | kFileParserSilent);
    CAmapiIo parser(io);
    CSceneImportOptions options(0);
    // The same parser object serves all three reads; a new one for each would prove nothing about
    // its state.
    for (std::string const& path : {goodPath, cutPath, goodPath}) {
        format_testing::ScenePtr const scene(parser.Read(path.c_str(), options));
        if (path == cutPath) {
            EXPECT_EQ(scene, nullptr);
            continue;
        }
        ASSERT_NE(scene, nullptr);
        EXPECT_EQ(namesOf(children(scene->GetRoot())), (std::vector<std::string>{"Object 2", "Object 1"}));
    }
}

TEST_F(AmapiReadTest, SizesPastTheirBlockAreRefused) {
    // Counts of points, skipped records and index words, at offsets 3, 7 and
    // 15 of the geometry payload (after the sub-block's 12-byte header).
    std::string const good = geomBlock(square(), {{0, 1, 2}});
    struct Case {
        char const* what;
        std::string blocks;
    };
    auto withCount = [&](size_t offset, uint32_t value) {
        std::string geometry = good;
        // Only the count changes while the sub-block keeps its true length, so the lie can be
        // found only by comparing count and payload.
        geometry.replace(12 + offset, 4, be32(value));
        return shape(nameBlock("Huge") + geometry);
    };
    std::string const cutShape = shape(nameBlock("A") + good);
    std::string longSub = sub("name", std::string(20, 'n'));
    // The length claims 4000 bytes where 20 follow, at offset 8 of the sub-block header.
    longSub.replace(8, 4, be32(4000));
    std::string longShape = cutShape;
    longShape.replace(8, 4, be32(0x7FFFFFF0));
    // The counts are chosen to defeat 32-bit arithmetic: 0x40000000 skipped records of 8 bytes
    // make 0x200000000, whose low 32 bits are 0 and would seem to fit. In the last case 28 payload
    // bytes remain of a geometry whose length says 123.
    Case const cases[] = {
        {"points", withCount(3, 0x7FFFFFFF)},
        {"skipped records", withCount(7, 0x40000000)},
        {"index words", withCount(15, 0xFFFFFFFF)},
        {"sub-block past its shape", shape(nameBlock("A") + good + longSub)},
        {"shape past the file", longShape},
        {"geometry shorter than its header", shape(sub("geom", std::string(20, '\0')))},
        {"group without its count", shape(nameBlock("G") + sub("grup", "ab"))},
        {"group child past the group", shape(sub("grup", be32(1) + nameBlock("B") + good.substr(0, 40)))},
    };
    for (Case const& c : cases) {
        AllocationWatch watch;
        // A sound shape comes first, so the null scene below shows that damage later in the file
        // discards what was already read.
        ReadResult const r = read(file(shape(nameBlock("Before") + good) + c.blocks));
        EXPECT_LT(AllocationWatch::largest, 65536u) << c.what;
        EXPECT_EQ(r.scene, nullptr) << c.what;
        EXPECT_EQ(r.error, kIoBadData) << c.what;
    }
}

}  // namespace
}  // namespace kelvane
