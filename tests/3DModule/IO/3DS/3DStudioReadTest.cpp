/*
 * Builds small 3DS files as byte strings, reads them with C3DStudioIo and checks the scene, error
 * code and warnings that come back. The builder functions nest from the inside out: a chunk's body
 * is finished first and then handed to the chunk around it, so lengths come out right without
 * patching. ThreeDSReadTest writes such bytes into its own scratch folder and runs the parser on
 * them directly. ThreeDSCorpusTest instead loads the format module and reads files of the corpus
 * folder through the I/O manager, and is skipped where that folder is absent. Damaged, cancelled
 * and memory-starved reads must give no scene at all, with an error code that says why.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/FaceList.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/IO/3DS/3DStudioTestFile.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "AllocationWatch.h"
#include "BitmapModule/Color.h"
#include "BytesRead.h"
#include "OutsideReader.h"
#include "ScratchFolder.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {
namespace {

using namespace format_testing::little_endian;
using format_testing::allNodes;
using format_testing::findNode;
using format_testing::LoadedFormatModule;
using format_testing::objectOf;
using format_testing::ReadBytes;
using format_testing::ReadResult;
using format_testing::ReadScene;
using format_testing::ReadThroughManager;
using three_ds_testing::chunk;
using three_ds_testing::str;

// ---- building chunk files -------------------------------------------------------------

std::string points(std::vector<std::array<float, 3>> const& list) {
    // The count is stored in 16 bits, so a list of 65536 points would be written as 0. The longest
    // list used here has 1000 points, a body of 2 + 1000 * 12 = 12002 bytes.
    std::string body = u16(uint16_t(list.size()));
    for (auto const& p : list)
        body += f32(p[0]) + f32(p[1]) + f32(p[2]);
    return chunk(0x4110, body);
}
// A face takes 8 bytes: three corner indices and a fourth word left 0. The children, such as
// material groups, go inside the face chunk behind the records and count in its length, so the
// reader has to get from the last face to the first child by the face count alone.
std::string faces(std::vector<std::array<uint16_t, 3>> const& list, std::string const& children = "") {
    std::string body = u16(uint16_t(list.size()));
    for (auto const& f : list)
        body += u16(f[0]) + u16(f[1]) + u16(f[2]) + u16(0);
    return chunk(0x4120, body + children);
}
// The count is given apart from the points so that a test can make the two disagree. Each entry
// gets the same u and v, which is enough because the tests look at the first one only.
std::string uvs(size_t count, float u = 0.5f, float v = 0.25f) {
    std::string body = u16(uint16_t(count));
    for (size_t i = 0; i < count; ++i)
        body += f32(u) + f32(v);
    return chunk(0x4140, body);
}
// Twelve floats in file order: the x, y and z axes as three rows of three, then the origin. So
// {-1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0} is a mirror in x placed at (10, 0, 0).
std::string matrix(std::array<float, 12> const& values) {
    std::string body;
    for (float v : values)
        body += f32(v);
    return chunk(0x4160, body);
}
// The name stands before the mesh chunk in the object's body. An empty mesh string still writes
// the mesh chunk, just without children, which MeshKinds relies on to get a group.
std::string object(std::string const& name, std::string const& mesh) {
    return chunk(0x4000, str(name) + chunk(0x4100, mesh));
}
// The least that reads as a mesh: three points and one face that uses them all. Points alone would
// read as a curve.
std::string triangle() { return points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}) + faces({{{0, 1, 2}}}); }
// The editor's content is wrapped here, but the keyframer must come as a finished 0xB000 chunk.
// Left empty it adds nothing, and the file then has no keyframer at all.
std::string mainFile(std::string const& editor, std::string const& keyframer = "") {
    return chunk(0x4D4D, chunk(0x3D3D, editor) + keyframer);
}
// The parent is the id of another node, given or counted. 0xFFFF is what the tests pass for a node
// that has no parent.
std::string nodeHeader(std::string const& name, uint16_t parent) {
    return chunk(0xB010, str(name) + u16(0) + u16(0) + u16(parent));
}
// The id chunk comes before the header, and whatever is passed as more, pivots and tracks, comes
// after it. The id is an int16_t, so ids from 32768 on do not fit; EveryNodeIdCanBeAParent writes
// its id chunks by hand.
std::string objectNode(int16_t id, std::string const& name, uint16_t parent, std::string const& more = "") {
    return chunk(0xB002, chunk(0xB030, u16(uint16_t(id))) + nodeHeader(name, parent) + more);
}
// A track with a single key: ten zero bytes, a 32-bit key count of 1, then the frame, a zero
// 16-bit word and the value. With three floats the body is 2 + 8 + 4 + 4 + 2 + 12 = 32 bytes. The
// value's length is the caller's to get right: three floats for a position, four for a rotation.
std::string track(uint16_t id, uint32_t frame, std::vector<float> const& value) {
    std::string body = u16(0) + std::string(8, '\0') + u32(1) + u32(frame) + u16(0);
    for (float v : value)
        body += f32(v);
    return chunk(id, body);
}
// A rotation track of several keys: frame, angle, axis x, y, z.
std::string rotations(std::vector<std::array<float, 5>> const& keys) {
    std::string body = u16(0) + std::string(8, '\0') + u32(uint32_t(keys.size()));
    // The frame travels as a float so that a key fits in one array; small whole frames survive the
    // cast back exactly. The angle is written ahead of the axis.
    for (auto const& key : keys)
        body += u32(uint32_t(key[0])) + u16(0) + f32(key[1]) + f32(key[2]) + f32(key[3]) + f32(key[4]);
    return chunk(0xB021, body);
}

// A track of several keys of one kind: frame, then the value.
std::string keyTrack(uint16_t id, std::vector<std::pair<uint32_t, std::vector<float>>> const& keys) {
    // Keys are written just as given, neither sorted nor freed of repeated frames, so a test can
    // store frames 5, 0, 5 and see what the reader makes of them.
    std::string body = u16(0) + std::string(8, '\0') + u32(uint32_t(keys.size()));
    for (auto const& [frame, value] : keys) {
        body += u32(frame) + u16(0);
        for (float v : value)
            body += f32(v);
    }
    return chunk(id, body);
}

// ---- reading ----------------------------------------------------------------------------

class ThreeDSReadTest : public ::testing::Test {
protected:
    // Reads within one test share the same path, so each replaces the file of the one before. A
    // test that must have two files at once, or read one without rewriting it, names its own and
    // uses another way in.
    ReadResult read(std::string const& bytes) {
        return ReadBytes<C3DStudioIo>(folder / "file.3ds", bytes);
    }
    // Static so that it can be passed as a plain function to ExpectRefusedFromFirstBytes. It
    // writes nothing, which also makes it the one to use for an absent file.
    static ReadResult readPath(std::string const& path) { return ReadScene<C3DStudioIo>(path); }
    // googletest makes a new fixture object for each test, so each test starts with a folder of
    // its own.
    ScratchFolder folder;
};

// One entry per node that holds a mesh. Curves and groups are passed over because objectOf gives
// null for them, and copies made for further keyframer nodes count as well.
std::vector<C3DObject*> meshes(C3DScene& scene) {
    std::vector<C3DObject*> list;
    for (C3DSceneNode* node : allNodes(scene))
        if (C3DObject* mesh = objectOf<C3DObject>(node))
            list.push_back(mesh);
    return list;
}

std::vector<std::string> materialNames(C3DScene& scene) {
    std::vector<std::string> names;
    // GetNextMaterial moves position on to the next entry, which is why the loop has no step of
    // its own. An empty table gives kHashNoPosition at once and so an empty list.
    for (unsigned int position = scene.GetFirstMaterial(); position != kHashNoPosition;)
        names.push_back(std::string(scene.GetNextMaterial(position)->GetName()));
    return names;
}

// ---- hand-built files -------------------------------------------------------------------

TEST_F(ThreeDSReadTest, EditorFirstIsReadLikeAFullFile) {
    // The bytes begin with the 0x3D3D chunk itself, without the 0x4D4D chunk that mainFile puts
    // around it.
    ReadResult const r = read(chunk(0x3D3D, object("Tri", triangle())));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "Tri"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetPointList()->GetCount(), 3);
    EXPECT_EQ(mesh->GetFaceList()->GetSize(), 1);
}

// What a mesh chunk holds decides the kind of object: two points without faces become a curve,
// nothing at all becomes a group, and points with faces become a mesh. Other tests lean on this,
// since their findNode and objectOf calls expect the kind to follow.
TEST_F(ThreeDSReadTest, MeshKinds) {
    ReadResult const r = read(mainFile(object("Curve", points({{{1, 2, 3}}, {{4, 5, 6}}})) +
                                       object("Empty", "") + object("Tri", triangle())));
    ASSERT_NE(r.scene, nullptr);
    C3DCurve* const curve = objectOf<C3DCurve>(findNode(*r.scene, "Curve"));
    ASSERT_NE(curve, nullptr);
    EXPECT_EQ(curve->GetPointList()->GetCount(), 2);
    EXPECT_NE(objectOf<C3DGroup>(findNode(*r.scene, "Empty")), nullptr);
    EXPECT_NE(objectOf<C3DObject>(findNode(*r.scene, "Tri")), nullptr);
}

TEST_F(ThreeDSReadTest, UVsNeedOnePerPoint) {
    std::vector<std::array<float, 3>> many(1000, {{0, 0, 0}});
    // One UV short of the 1000 points. The read as a whole still succeeds and the mesh is kept; it
    // just has no UV channel, as there is no telling which point went without.
    ReadResult const bad = read(mainFile(object("Many", points(many) + faces({{{0, 1, 2}}}) + uvs(999))));
    ASSERT_NE(bad.scene, nullptr);
    C3DObject* const without = objectOf<C3DObject>(findNode(*bad.scene, "Many"));
    ASSERT_NE(without, nullptr);
    EXPECT_EQ(without->GetChannelByIndex(0, kChannelUVW, false), nullptr);

    // Three UVs for three points are accepted. The huge u shows that one unusable value is
    // replaced on its own and does not cost the mesh its channel.
    ReadResult const good = read(mainFile(object("Tri", triangle() + uvs(3, 3e10f, 0.25f))));
    ASSERT_NE(good.scene, nullptr);
    C3DObject* const with = objectOf<C3DObject>(findNode(*good.scene, "Tri"));
    ASSERT_NE(with, nullptr);
    auto* const channel = dynamic_cast<CUVWChannel*>(with->GetChannelByIndex(0, kChannelUVW, false));
    ASSERT_NE(channel, nullptr);
    CUVWPoint const& uv = (*channel->GetUVWPointList())[0];
    EXPECT_EQ(uv.u, 0.0f);  // out of range reads as 0
    // The sign of v is turned on reading: 0.25 in the file is -0.25 in the scene.
    EXPECT_EQ(uv.v, -0.25f);
    // The channel has a face list of its own, which must match the mesh's single face.
    EXPECT_EQ(channel->GetFaceList()->GetSize(), 1);
}

// Points are stored with the mesh matrix already applied, so the reader has to take it out again.
// For the first point that is 11 - 10 = 1, turned to -1 by the mirrored x axis. Without the extra
// flip for a mirrored matrix, one whose determinant is negative as here, the mesh would stay at
// -1.
TEST_F(ThreeDSReadTest, MeshMatrixIsUndoneAndMirrorFlipsX) {
    // Origin (10, 0, 0), mirrored in x.
    ReadResult const r = read(mainFile(object("M", points({{{11, 0, 0}}, {{10, 1, 0}}, {{10, 0, 1}}}) +
                                                       faces({{{0, 1, 2}}}) +
                                                       matrix({-1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0}))));
    ASSERT_NE(r.scene, nullptr);
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "M"));
    ASSERT_NE(mesh, nullptr);
    C3DTPoint<float> const& p = (*mesh->GetPointList())[0];
    EXPECT_NEAR(p.x, 1.0f, 1e-5);  // inverse gives -1, the mirror flips it back
    EXPECT_NEAR(p.y, 0.0f, 1e-5);
}

// All three axes are zero, so the matrix has no inverse. The whole of it is set aside, origin
// included: were the (5, 5, 5) still taken off, the second point's x would be 1 - 5 = -4 and not
// 1.
TEST_F(ThreeDSReadTest, SingularMatrixCountsAsIdentity) {
    ReadResult const r =
        read(mainFile(object("S", triangle() + matrix({0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 5, 5}))));
    ASSERT_NE(r.scene, nullptr);
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "S"));
    ASSERT_NE(mesh, nullptr);
    C3DTPoint<float> const& p = (*mesh->GetPointList())[1];
    EXPECT_EQ(p.x, 1.0f);
    // Dividing by the zero determinant would leave non-numbers behind, and these would not show in
    // a plain look at the point count.
    EXPECT_FALSE(std::isnan(p.y));
}

// With three points the valid corners are 0 to 2, so 3 is the first index that is too high. The
// face naming it goes and the one after it stays.
TEST_F(ThreeDSReadTest, FaceWithACornerPastThePointsIsDropped) {
    ReadResult const r = read(mainFile(object("F", points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}) +
                                                       faces({{{0, 1, 3}}, {{0, 1, 2}}}))));
    ASSERT_NE(r.scene, nullptr);
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "F"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetFaceList()->GetSize(), 1);

    // Checked once the mesh is complete: faces may come before their points,
    // and a kept face keeps its material.
    std::string const material = chunk(0xAFFF, chunk(0xA000, str("Red")));
    // The material group names face 1, the good one. Once face 0 is dropped the good face moves up
    // to index 0, so its material has to move with it; matched by index after the removal, the
    // group would point past the list.
    ReadResult const late = read(mainFile(
        material + object("L", faces({{{0, 1, 5}}, {{0, 1, 2}}}, chunk(0x4130, str("Red") + u16(1) + u16(1))) +
                                   points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}))));
    ASSERT_NE(late.scene, nullptr);
    C3DObject* const lateMesh = objectOf<C3DObject>(findNode(*late.scene, "L"));
    ASSERT_NE(lateMesh, nullptr);
    ASSERT_EQ(lateMesh->GetFaceList()->GetSize(), 1);
    // Entry 1 of a face's properties is its material ID, compared here with the ID the scene gave
    // to Red.
    EXPECT_EQ(lateMesh->GetFaceList()->GetFaceProperties(0)[1], late.scene->GetMaterialID("Red"));
}

// The faces dropped above went without a word, so the mesh passed for
// whole: a warning says how many of which mesh were lost, once per mesh; a
// mesh whose faces are all good says nothing.
TEST_F(ThreeDSReadTest, FacesPastThePointsAreSaid) {
    // Two of the three faces are bad, one with its last corner just past the points and one with
    // its first corner far past them. The warning must count 2 and come once, not once per face.
    std::string const corners = points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}});
    ReadResult const bad = read(mainFile(object("Tri", corners + faces({{{0, 1, 2}}, {{0, 1, 3}}, {{9, 1, 2}}}))));
    ASSERT_NE(bad.scene, nullptr);
    EXPECT_EQ(bad.warnings, std::vector<std::string>{"Faces left out of Tri for naming points it does not hold: 2."});
    ReadResult const whole = read(mainFile(object("Tri", corners + faces({{{0, 1, 2}}}))));
    ASSERT_NE(whole.scene, nullptr);
    EXPECT_EQ(whole.warnings, std::vector<std::string>{});
}

TEST_F(ThreeDSReadTest, MasterScaleRows) {
    struct Case {
        float scale;
        unsigned int unit;
        double factor;
    };
    // A scale that is no number, as 0, counts as 1: it would make every
    // size of the scene one.
    float const infinity = std::numeric_limits<float>::infinity();
    // 39.37 and 0.3937 each get a unit of their own with a round factor; the remaining rows stay
    // at unit 7 with the scale times 2.54, so 2 gives 5.08. The round factor matters: 39.37 * 2.54
    // is 99.9998, which misses 100 by more than the tolerance of 1e-5.
    for (Case const c : {Case{39.37f, 5, 100.0}, Case{0.3937f, 4, 1.0}, Case{1.0f, 7, 2.54}, Case{0.0f, 7, 2.54},
                         Case{2.0f, 7, 5.08}, Case{std::numeric_limits<float>::quiet_NaN(), 7, 2.54},
                         Case{infinity, 7, 2.54}, Case{-infinity, 7, 2.54}}) {
        SCOPED_TRACE(c.scale);
        // The editor chunk holds the scale and no object, so this also shows that a scene without
        // nodes is a valid result and not a failure.
        ReadResult const r = read(mainFile(chunk(0x0100, f32(c.scale))));
        ASSERT_NE(r.scene, nullptr);
        EXPECT_EQ(r.scene->GetUnit(), c.unit);
        EXPECT_NEAR(r.scene->GetScaleFactor(), c.factor, 1e-5);
    }
}

TEST_F(ThreeDSReadTest, ClosedPolylineRepeatsItsFirstPoint) {
    std::string vertices = u16(3);
    // A vertex record is 38 bytes with x and y as floats at the start. The three points are (1,
    // 1), (2, 3) and (3, 5); the bytes between the floats and the flag at 36 stay zero.
    for (int i = 0; i < 3; ++i) {
        std::string v(38, '\0');
        float const xy[2] = {float(i + 1), float(i * 2 + 1)};
        // Copies the floats as the machine holds them, so it agrees with the little-endian bytes
        // of f32 only on a little-endian machine.
        std::memcpy(&v[0], xy, sizeof xy);
        // A 1 at byte 36 of the last record is what closes the line. The other two records keep 0,
        // so the three points belong to one polyline.
        v[36] = i == 2 ? 1 : 0;
        vertices += v;
    }
    // The 0x5020 chunk puts the origin at (1, 1), and it comes before the vertices. It is taken
    // off each point, which leaves (0, 0), (1, 2) and (2, 4).
    ReadResult const r =
        read(chunk(0xC23D, chunk(0x2D2D, chunk(0x5020, f32(1) + f32(1)) + chunk(0x5000, vertices))));
    ASSERT_NE(r.scene, nullptr) << r.error;
    std::vector<C3DSceneNode*> const nodes = allNodes(*r.scene);
    ASSERT_EQ(nodes.size(), 1u);
    C3DCurve* const curve = objectOf<C3DCurve>(nodes[0]);
    ASSERT_NE(curve, nullptr);
    // Three stored points and the first one again at the end. So index 3 has x = 1 - 1 = 0, and
    // index 2 has y = 5 - 1 = 4.
    ASSERT_EQ(curve->GetPointList()->GetCount(), 4);
    EXPECT_EQ((*curve->GetPointList())[3].x, 0.0f);
    EXPECT_EQ((*curve->GetPointList())[2].y, 4.0f);
}

TEST_F(ThreeDSReadTest, KeyframerBuildsTheHierarchy) {
    // The editor has one object named Child but the keyframer has two nodes of that name, so the
    // second node needs a copy. DUMMY matches no object and has to become a group.
    std::string const editor = object("Parent", triangle()) + object("Child", triangle());
    std::string const keys = chunk(
        0xB000, objectNode(1, "Parent", 0xFFFF,
                               chunk(0xB013, f32(1) + f32(2) + f32(3)) + track(0xB020, 0, {1, 2, 3}) +
                                   track(0xB021, 0, {0, 0, 0, 1}) + track(0xB021, 5, {0.5f, 0, 0, 1})) +
                    objectNode(2, "Child", 1, chunk(0xB013, f32(0) + f32(0) + f32(0))) +
                    objectNode(3, "Child", 1) + objectNode(4, "DUMMY", 2));
    ReadResult const r = read(mainFile(editor, keys));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const parent = findNode(*r.scene, "Parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetKeyNbr(xKeyID(xFourCC("TRAN"), xFourCC("TRAN"))), 1u);
    // The two rotation tracks have one key each, and the first never turns, so it adds nothing. A
    // still first key counts only when a turn follows in the same track, as the still start in
    // RotationKeysTurnOnFromTheKeyBefore shows.
    EXPECT_EQ(parent->GetKeyNbr(xKeyID(xFourCC("ROTA"), 0)), 1u);  // angle 0 makes no key
    EXPECT_EQ(parent->GetKeyNbr(xKeyID(xFourCC("VECT"), xFourCC("PIVO"))), 1u);
    // Both Child nodes must be found under Parent, the original and the copy. findNode gives a
    // single node and would not show a missing second one.
    int children = 0;
    for (C3DSceneNode* node : allNodes(*r.scene))
        if (std::string(node->GetName()) == "Child") {
            ++children;
            EXPECT_EQ(CTree::GetParent(node), parent);
            EXPECT_EQ(node->GetKeyNbr(0), 0u);  // no pivot key for (0, 0, 0)
        }
    EXPECT_EQ(children, 2);
    C3DSceneNode* const dummy = findNode(*r.scene, "DUMMY");
    ASSERT_NE(dummy, nullptr);
    EXPECT_NE(objectOf<C3DGroup>(dummy), nullptr);
    // DUMMY names node 2 as its parent, so a group can hang below a mesh node just as a mesh node
    // can.
    EXPECT_EQ(std::string(static_cast<C3DSceneNode*>(CTree::GetParent(dummy))->GetName()), "Child");
}

// The node's key list is the one adding each key of each track in file
// order gives: keys of one time in the order their tracks came, a repeated
// frame replacing its key in place, and a second track of a kind already
// read joining the first.
TEST_F(ThreeDSReadTest, TracksMakeTheKeyListOfTheirFileOrder) {
    uint64_t const rota = xKeyID(xFourCC("ROTA"), 0), tran = xKeyID(xFourCC("TRAN"), xFourCC("TRAN")),
                   scal = xKeyID(xFourCC("SCAL"), 0);
    // At frame 0 the rotation comes first, then the position, then the scale, in the order of
    // their tracks. The last track's key at frame 0 replaces the position with x = 2 where it
    // stands, so it stays ahead of the scale key and is not added behind it.
    std::string const tracks = rotations({{10, 0.5f, 1, 0, 0}, {0, 0.5f, 0, 1, 0}}) +
                               keyTrack(0xB020, {{5, {1, 0, 0}}, {0, {2, 0, 0}}, {5, {3, 0, 0}}}) +
                               keyTrack(0xB022, {{0, {1, 1, 1}}}) +
                               keyTrack(0xB020, {{10, {4, 0, 0}}, {0, {5, 0, 0}}});
    ReadResult const r = read(mainFile(object("Tri", triangle()), chunk(0xB000, objectNode(0, "Tri", 0xFFFF, tracks))));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const node = findNode(*r.scene, "Tri");
    ASSERT_NE(node, nullptr);
    std::vector<std::pair<int, uint64_t>> listing;
    std::vector<float> xs;
    for (uint32_t i = 0; i < node->GetKeyNbr(); ++i) {
        int time = 0;
        C3DKeyframe const* key = node->GetConstKeyByIndex(i, &time, 0);
        listing.emplace_back(time, key->GetClassID());
        // The class ID is checked as well as the type, so that only position keys are collected,
        // whatever other kinds of key may be vector keys too.
        if (auto const* vector = dynamic_cast<C3DVectorKey const*>(key); vector && key->GetClassID() == tran)
            xs.push_back(vector->GetVector().x);
    }
    std::vector<std::pair<int, uint64_t>> const expected = {{0, rota}, {0, tran}, {0, scal},
                                                            {5, tran}, {10, rota}, {10, tran}};
    EXPECT_EQ(listing, expected);
    // In time order: at frame 0 the 2 was replaced by 5, at frame 5 the 1 by 3 within the same
    // track, and at frame 10 there is only the 4.
    EXPECT_EQ(xs, (std::vector<float>{5, 3, 4}));
}

// Each rotation key turns on from the key before, in the node's own frame; a
// key without a turn (angle 0, or axis 0) holds the node where it was, and a
// first such key keeps the start still once a turn follows.
TEST_F(ThreeDSReadTest, RotationKeysTurnOnFromTheKeyBefore) {
    float const quarter = float(M_PI / 2);
    // The expected matrices come from InitRotation in double angles, apart from the reader's own
    // adding up of turns.
    auto const turn = [](double angle, double x, double y, double z) {
        C4x4TMatrix<float> m;
        m.InitRotation(angle, x, y, z);
        return m;
    };
    // A default-made matrix stands for no turn, so the cases that use it count on it being the
    // identity.
    C4x4TMatrix<float> const none, aboutX = turn(M_PI / 2, 1, 0, 0);
    struct Case {
        char const* what;
        std::vector<std::array<float, 5>> keys;
        std::vector<std::pair<int, C4x4TMatrix<float>>> expected;
    };
    // In a product the earlier turn stands on the left. X and Y turns do not commute, so the first
    // case fails if the order is swapped. The two X turns add up to a half turn, and in the last
    // case the turn of -quarter must bring the node back to the identity and not to a turn of
    // -quarter.
    Case const cases[] = {
        {"X then Y", {{0, quarter, 1, 0, 0}, {10, quarter, 0, 1, 0}},
         {{0, aboutX}, {10, aboutX * turn(M_PI / 2, 0, 1, 0)}}},
        {"X twice", {{0, quarter, 1, 0, 0}, {10, quarter, 1, 0, 0}}, {{0, aboutX}, {10, turn(M_PI, 1, 0, 0)}}},
        {"a rest between", {{0, quarter, 1, 0, 0}, {10, 0, 0, 0, 0}, {20, quarter, 1, 0, 0}},
         {{0, aboutX}, {10, aboutX}, {20, turn(M_PI, 1, 0, 0)}}},
        {"a still start", {{0, 0, 0, 0, 0}, {5, 0, 1, 0, 0}, {10, quarter, 1, 0, 0}},
         {{0, none}, {5, none}, {10, aboutX}}},
        {"there and back", {{0, 0, 1, 0, 0}, {10, quarter, 1, 0, 0}, {20, -quarter, 1, 0, 0}},
         {{0, none}, {10, aboutX}, {20, none}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const keys = chunk(0xB000, objectNode(0, "Tri", 0xFFFF, rotations(c.keys)));
        ReadResult const r = read(mainFile(object("Tri", triangle()), keys));
        ASSERT_NE(r.scene, nullptr) << r.error;
        C3DSceneNode* const node = findNode(*r.scene, "Tri");
        ASSERT_NE(node, nullptr);
        // No key may be dropped, not even one without a turn: in a rest between two turns it is
        // what stops the node from moving through the pause.
        EXPECT_EQ(node->GetKeyNbr(xKeyID(xFourCC("ROTA"), 0)), c.keys.size());
        // The matrices are taken exactly at key times, so the result does not hang on how the
        // orientation runs between two keys.
        for (auto const& [time, expected] : c.expected) {
            C4x4TMatrix<float> local;
            node->GetObjectLocalTM(time, local);
            for (int i = 0; i < 16; ++i)
                EXPECT_NEAR(local[i], expected[i], 1e-5f) << "time " << time << " element " << i;
        }
    }
}

// Other programs write the groups of their hierarchy as keyframer nodes under
// the group's own name, without node ids: such a node is a dummy.
TEST_F(ThreeDSReadTest, KeyframerNodeNamingNoObjectIsAGroup) {
    // Nodes without an id chunk are numbered from 0 in file order: scene is 0, Grp is 1 and Tri is
    // 2. That is why Grp names 0 as its parent and Tri names 1.
    std::string const keys =
        chunk(0xB000, chunk(0xB002, nodeHeader("scene", 0xFFFF)) +
                          chunk(0xB002, nodeHeader("Grp", 0) + track(0xB020, 0, {4, 5, 6})) +
                          chunk(0xB002, nodeHeader("Tri", 1)));
    ReadResult const r = read(mainFile(object("Tri", triangle()), keys));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const root = findNode(*r.scene, "scene");
    C3DSceneNode* const group = findNode(*r.scene, "Grp");
    C3DSceneNode* const tri = findNode(*r.scene, "Tri");
    ASSERT_TRUE(root && group && tri);
    EXPECT_NE(objectOf<C3DGroup>(root), nullptr);
    EXPECT_NE(objectOf<C3DGroup>(group), nullptr);
    EXPECT_EQ(CTree::GetParent(tri), group);
    EXPECT_EQ(CTree::GetParent(group), root);
    EXPECT_EQ(group->GetKeyNbr(xKeyID(xFourCC("TRAN"), xFourCC("TRAN"))), 1u);
    // Only Tri holds a mesh. A second one would mean that its object was placed twice, or that a
    // group was given a mesh it does not have.
    EXPECT_EQ(meshes(*r.scene).size(), 1u);
}

// Two objects of one name (assimp writes every copy of a mesh under the same
// name): each keyframer node of that name takes its own object, in file
// order, and only a node past them copies one.
TEST_F(ThreeDSReadTest, ObjectsSharingANameGoToTheirOwnNodes) {
    // The shift in x is what tells the objects apart, since they share name, point count and
    // faces.
    auto const triangleAt = [](float x) {
        return points({{{x, 0, 0}}, {{x + 1, 0, 0}}, {{x, 1, 0}}}) + faces({{{0, 1, 2}}});
    };
    std::string const editor = object("Tea", triangleAt(0)) + object("Tea", triangleAt(10));
    // The nodes count as 0 to 5, so the three Tea nodes name 0, 2 and 4: First, Second and Third.
    std::string const keys = chunk(0xB000, chunk(0xB002, nodeHeader("First", 0xFFFF)) +
                                               chunk(0xB002, nodeHeader("Tea", 0)) +
                                               chunk(0xB002, nodeHeader("Second", 0xFFFF)) +
                                               chunk(0xB002, nodeHeader("Tea", 2)) +
                                               chunk(0xB002, nodeHeader("Third", 0xFFFF)) +
                                               chunk(0xB002, nodeHeader("Tea", 4)));
    ReadResult const r = read(mainFile(editor, keys));
    ASSERT_NE(r.scene, nullptr) << r.error;
    // Two objects from the editor and one copy for the third node.
    EXPECT_EQ(meshes(*r.scene).size(), 3u);
    struct Row {
        char const* parent;
        float x;  // the first point's x
    };
    // Second must hold the object at 10; if each node took the first object of the name, it would
    // show 0. Third comes after both objects are used up and gets a copy of the first, so 0 again.
    for (Row const row : {Row{"First", 0}, Row{"Second", 10}, Row{"Third", 0}}) {
        std::vector<C3DSceneNode*> held;
        for (C3DSceneNode* node : allNodes(*r.scene))
            if (std::string(node->GetName()) == "Tea" &&
                std::string(static_cast<C3DSceneNode*>(CTree::GetParent(node))->GetName()) == row.parent)
                held.push_back(node);
        // Exactly one Tea under each parent: none would mean a node was lost, two that an object
        // was hung in the wrong place.
        ASSERT_EQ(held.size(), 1u) << row.parent;
        C3DObject* const mesh = objectOf<C3DObject>(held[0]);
        ASSERT_NE(mesh, nullptr) << row.parent;
        EXPECT_EQ((*mesh->GetPointList())[0].x, row.x) << row.parent;
    }
}

// Node ids are unsigned like the parent ids that name them: a file of more
// than 32768 keyframer nodes gives ids from 32768 on.
TEST_F(ThreeDSReadTest, EveryNodeIdCanBeAParent) {
    std::string const editor = object("Parent", triangle()) + object("Child", triangle());
    // 32767 and 32768 lie on either side of the change of sign. Kept as a signed number, the id
    // 32768 would be -32768 and no longer match the parent id 32768. 65534 is the highest id left,
    // as 0xFFFF means no parent. The child's id 7 is not in the list, so it never names itself.
    for (uint16_t const id : {0, 1, 32767, 32768, 0x8300, 40000, 65534}) {
        SCOPED_TRACE(id);
        std::string const keys = chunk(0xB000, chunk(0xB002, chunk(0xB030, u16(id)) + nodeHeader("Parent", 0xFFFF)) +
                                                   chunk(0xB002, chunk(0xB030, u16(7)) + nodeHeader("Child", id)));
        ReadResult const r = read(mainFile(editor, keys));
        ASSERT_NE(r.scene, nullptr) << r.error;
        C3DSceneNode* const parent = findNode(*r.scene, "Parent");
        C3DSceneNode* const child = findNode(*r.scene, "Child");
        ASSERT_TRUE(parent && child);
        EXPECT_EQ(CTree::GetParent(child), parent);
    }
}

TEST_F(ThreeDSReadTest, ParentCycleEndsUnderTheRoot) {
    // Node 1 names 2 as parent before 2 exists; then 2 names 1, and 1 is
    // entered again naming 2: no entry ever becomes placeable on its own.
    std::string const editor = object("A", triangle()) + object("B", triangle());
    // Node 1 first names itself as parent, node 2 names 1, and the second entry for 1 names 2.
    // Waiting for a parent to be placed first would never end here.
    std::string const keys =
        chunk(0xB000, objectNode(1, "A", 1) + objectNode(2, "B", 1) + objectNode(1, "A", 2));
    ReadResult const r = read(mainFile(editor, keys));
    ASSERT_NE(r.scene, nullptr) << r.error;
    // No particular tree is asked for, only that the read ends and that A and B are not lost along
    // the way.
    EXPECT_GE(allNodes(*r.scene).size(), 2u);
}

// An I/O object keeps its parser, so one parser may read again: nodes
// without an id chunk are numbered from the keyframer's first node, and a
// shape block without an origin is placed at none, in every read.
TEST_F(ThreeDSReadTest, AParserReadingAgainStartsAfresh) {
    std::string const editor = object("Parent", triangle()) + object("Child", triangle());
    // Parent counts as 0 and Child as 1 in each read. If the count ran on, a second read would
    // number them 2 and 3, and the parent id 0 would no longer name the node meant.
    std::string const unnumbered = chunk(0xB000, chunk(0xB002, nodeHeader("Parent", 0xFFFF)) +
                                                     chunk(0xB002, nodeHeader("Child", 0)));
    std::string const path = folder / "again.3ds";
    writeBytes(path, mainFile(editor, unnumbered));
    format_testing::ExpectReadingAgainStartsAfresh<C3DStudioIo>(path, "Child<Parent", [](C3DScene& scene) {
        C3DSceneNode* const child = findNode(scene, "Child");
        auto* const parent = child ? static_cast<C3DSceneNode*>(CTree::GetParent(child)) : nullptr;
        return std::string("Child<") + (parent ? parent->GetName().GetString() : "none");
    });

    // One point at (3, 4): the first file's shapes are placed at (1, 1).
    std::string const vertex = u16(1) + f32(3) + f32(4) + std::string(30, '\0');
    std::string const shifted = folder / "shifted.3ds";
    std::string const plain = folder / "plain.3ds";
    writeBytes(shifted, chunk(0xC23D, chunk(0x2D2D, chunk(0x5020, f32(1) + f32(1)) + chunk(0x5000, vertex))));
    writeBytes(plain, chunk(0xC23D, chunk(0x2D2D, chunk(0x5000, vertex))));
    C3DIo io(CFileNameSpec(plain.c_str()), kFileParserLoading | kFileParserSilent);
    // One parser for both files on purpose: a new one per file could not show a value left over
    // from the read before.
    C3DStudioIo parser(io);
    CSceneImportOptions options(0);
    // The order matters. The file with an origin comes first, so an origin that was kept would
    // turn the plain file's (3, 4) into (2, 3).
    for (std::string const& file : {shifted, plain}) {
        SCOPED_TRACE(file);
        format_testing::ScenePtr const scene(parser.Read(file.c_str(), options));
        ASSERT_NE(scene, nullptr);
        std::vector<C3DSceneNode*> const nodes = allNodes(*scene);
        ASSERT_EQ(nodes.size(), 1u);
        C3DCurve* const curve = objectOf<C3DCurve>(nodes[0]);
        ASSERT_NE(curve, nullptr);
        float const origin = file == shifted ? 1.0f : 0.0f;
        EXPECT_EQ((*curve->GetPointList())[0].x, 3.0f - origin);
        EXPECT_EQ((*curve->GetPointList())[0].y, 4.0f - origin);
    }
}

TEST_F(ThreeDSReadTest, MaterialsAndGroups) {
    std::string const map = chunk(0xA200, chunk(0xA300, str("TEX.JPG")) + chunk(0xA354, f32(2)));
    // The specular strength is stored as a percentage, so 40 must read as 0.4. No ambient strength
    // is written, and the 0.2 expected below is what a material has without one.
    std::string const material =
        chunk(0xAFFF, chunk(0xA000, str("Red")) + chunk(0xA020, chunk(0x0011, std::string("\xFF\x00\x00", 3))) +
                          chunk(0xA040, chunk(0x0030, u16(40))) + map);
    // The group claims two faces, 0 and 7, but the mesh has only two in all. Index 7 has to be
    // passed over without harm to the read or to face 0.
    std::string const group = chunk(0x4130, str("Red") + u16(2) + u16(0) + u16(7));
    // Blue is not among the file's materials. Face 1 must then keep the property value 0 and not
    // take Red's ID.
    std::string const missing = chunk(0x4130, str("Blue") + u16(1) + u16(1));
    ReadResult const r = read(mainFile(
        material + object("Tri", points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}) +
                                     faces({{{0, 1, 2}}, {{0, 2, 1}}}, group + missing))));
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DMaterial* const red = r.scene->GetMaterialByName("Red");
    ASSERT_NE(red, nullptr);
    EXPECT_NEAR(red->GetSpecularFactor(0), 0.4f, 1e-6);
    EXPECT_NEAR(red->GetAmbientFactor(0), 0.2f, 1e-6);
    CMaterialMap* const diffuse = red->GetDiffuseMaps();
    ASSERT_NE(diffuse, nullptr);
    CXTString<char> file;
    diffuse->GetFileName(file);
    EXPECT_STREQ(file, "TEX.JPG");
    C3DTVector<float> scale;
    diffuse->GetScale(0, scale);
    EXPECT_NEAR(scale.x, 2.0f, 1e-6);
    C3DObject* const mesh = objectOf<C3DObject>(findNode(*r.scene, "Tri"));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetFaceList()->GetFaceProperties(0)[1], r.scene->GetMaterialID("Red"));
    EXPECT_EQ(mesh->GetFaceList()->GetFaceProperties(1)[1], 0u);
}

// A colour property's children: the linear colour (0x0012) is taken as it
// is wherever it stands; without one, the last gamma-corrected colour (bytes
// 0x0011 or floats 0x0010) is taken with the gamma undone.
TEST_F(ThreeDSReadTest, LinearColourWinsOverTheGammaCorrectedOne) {
    std::string const bytes = chunk(0x0011, std::string("\x80\x40\x20", 3));
    std::string const linear = chunk(0x0012, std::string("\x10\x20\x30", 3));
    std::string const floats = chunk(0x0010, f32(1.0f) + f32(0.5f) + f32(0.0f));
    CGammaColor const gamma(1.3f);
    // The expected colours are worked out with the same gamma class, so the rows test which colour
    // is picked and that the gamma is undone, not the curve itself.
    CRGBColor const fromBytes = gamma.GetDegammaColor(CRGBColor(0x80, 0x40, 0x20));
    // The half in the float colour is 0.5 * 255 = 127.5 and is cut to 127, not rounded to 128.
    CRGBColor const fromFloats = gamma.GetDegammaColor(CRGBColor(255, 127, 0));
    CRGBColor const asIs(0x10, 0x20, 0x30);
    struct Row {
        char const* what;
        std::string children;
        CRGBColor expected;
    };
    // Linear stands both before and after the bytes. A reader that just kept the last colour would
    // pass one of these rows and fail the other.
    Row const rows[] = {
        {"bytes alone", bytes, fromBytes},
        {"floats alone", floats, fromFloats},
        {"linear alone", linear, asIs},
        {"bytes, then linear", bytes + linear, asIs},
        {"linear, then bytes", linear + bytes, asIs},
        {"floats, then linear", floats + linear, asIs},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        std::string const material = chunk(0xAFFF, chunk(0xA000, str("M")) + chunk(0xA020, row.children));
        ReadResult const r = read(mainFile(material + object("Tri", triangle())));
        ASSERT_NE(r.scene, nullptr) << r.error;
        C3DMaterial const* const m = r.scene->GetMaterialByName("M");
        ASSERT_NE(m, nullptr);
        CRGBColor const diffuse = m->GetDiffuseColor(0, false);
        // Compared as lists of int, so that a failure prints all three channels as numbers.
        EXPECT_EQ(std::vector<int>({diffuse.red, diffuse.green, diffuse.blue}),
                  std::vector<int>({row.expected.red, row.expected.green, row.expected.blue}));
    }
}

TEST_F(ThreeDSReadTest, Failures) {
    std::string const good = mainFile(object("Tri", triangle()));
    // 64 letters and one more below, with no zero byte to end the name, so the search for its end
    // has to stop somewhere.
    std::string longName(64, 'n');
    std::string nested = chunk(0x3D3D, "");
    // Wraps the chunk again and again from the inside out, 6 header bytes a time, to 60006 bytes
    // and 10001 levels. The lengths are all valid, so only a limit on depth can refuse it; a
    // reader that went down without one could run out of stack.
    for (int i = 0; i < 10000; ++i)
        nested = u16(0x3D3D) + u32(uint32_t(nested.size() + 6)) + nested;
    // Each row is one flaw in otherwise plausible bytes. A single byte is too short for a chunk
    // header and counts as a file that cannot be opened, while a header that can be read but makes
    // no sense is bad data. In the row with the too long child, the child claims 100 bytes and its
    // parent holds just the 6 of its header.
    struct Case {
        const char* what;
        std::string bytes;
        int32_t error;
    } const cases[] = {
        {"wrong first chunk", chunk(0x1234, ""), kIoBadData},
        {"one byte", std::string(1, 'M'), kIoCannotOpen},
        {"child longer than its parent", chunk(0x4D4D, u16(0x3D3D) + u32(100)), kIoBadData},
        {"children that do not add up", chunk(0x4D4D, chunk(0x3D3D, "") + "xx"), kIoBadData},
        {"point count past the chunk", mainFile(object("P", chunk(0x4110, u16(60000) + f32(1)))), kIoBadData},
        {"face count past the chunk", mainFile(object("P", chunk(0x4120, u16(60000)))), kIoBadData},
        {"name without an end", mainFile(chunk(0x4000, longName + "x")), kIoBadData},
        {"containers nested too deep", nested, kIoBadData},
        // Fixed data that runs past its chunk would be read from the chunk after it.
        {"node id chunk without its id",
         mainFile(object("Tri", triangle()), chunk(0xB000, chunk(0xB002, chunk(0xB030, "") + nodeHeader("Tri", 0xFFFF)))),
         kIoBadData},
        {"node header without its parent id",
         mainFile(object("Tri", triangle()),
                  chunk(0xB000, chunk(0xB002, chunk(0xB010, str("Tri") + u16(0) + u16(0)) +
                                                  chunk(0xB013, f32(0) + f32(0) + f32(0))))),
         kIoBadData},
        {"track key whose spline floats run past the track",
         mainFile(object("Tri", triangle()),
                  chunk(0xB000, objectNode(0, "Tri", 0xFFFF,
                                           chunk(0xB020, u16(0) + std::string(8, '\0') + u32(1) + u32(0) + u16(0x1F) +
                                                             f32(1) + f32(2) + f32(3)) +
                                               rotations({{{0, 0, 1, 0, 0}}})))),
         kIoBadData},
        // A count must lie in its own chunk: read past an empty one, it is
        // the next chunk's id (here 0xFFFF) and sizes nothing.
        {"point count past an empty point chunk", mainFile(object("P", chunk(0x4110, "") + chunk(0xFFFF, ""))),
         kIoBadData},
        {"face count past an empty face chunk", mainFile(object("P", chunk(0x4120, "") + chunk(0xFFFF, ""))),
         kIoBadData},
        {"UV count past an empty UV chunk", mainFile(object("P", chunk(0x4140, "") + chunk(0xFFFF, ""))), kIoBadData},
        {"colour of floats holding three bytes",
         mainFile(chunk(0xAFFF, chunk(0xA000, str("M")) + chunk(0xA020, chunk(0x0010, "abc")) +
                                    chunk(0xA030, chunk(0x0011, "abc"))) +
                  object("Tri", triangle())),
         kIoBadData},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Set up before the read so that the read's blocks are seen. A count of 60000 points taken
        // on trust would need 60000 * 12 = 720000 bytes, far over the limit of 65536 or the file's
        // own size.
        AllocationWatch watch;
        ReadResult const r = read(c.bytes);
        EXPECT_EQ(r.scene, nullptr);
        EXPECT_EQ(r.error, c.error);
        // Counts are checked against the chunk before anything is sized by them.
        EXPECT_LT(AllocationWatch::largest, std::max<uint64_t>(c.bytes.size(), 65536));
    }
    // Goes through readPath because read would create the file first.
    ReadResult const missing = readPath(folder / "absent.3ds");
    EXPECT_EQ(missing.scene, nullptr);
    EXPECT_EQ(missing.error, kIoCannotOpen);
}

// A large file that is not ours is refused from its first chunk's header,
// before the rest of it is read.
TEST_F(ThreeDSReadTest, ForeignLargeFileIsRefusedFromItsFirstBytes) {
    // The three headers are wrong in different ways: no known id, a length of almost 2 GB, and a
    // length of 5, less than the 6 bytes the header itself takes. A reader that trusted the last
    // would step backwards.
    ExpectRefusedFromFirstBytes(folder / "large.3ds",
                                {{"zeros", std::string(6, '\0')},
                                 {"first chunk longer than the file", u16(0x4D4D) + u32(0x7FFFFFFF)},
                                 {"first chunk shorter than its header", u16(0x4D4D) + u32(5)}},
                                readPath);
}

// The scene is the first chunk: what follows it is neither read nor looked at.
TEST_F(ThreeDSReadTest, BytesAfterTheFirstChunkAreNotRead) {
    std::string const path = folder / "trailing.3ds";
    std::string const scene = mainFile(object("Tri", triangle()));
    // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
    // must be complete before its size is changed on the next line.
    std::ofstream(path, std::ios::binary).write(scene.data(), std::streamsize(scene.size()));
    // Grows the file to 64 MiB with zeros behind the scene's own chunk.
    std::filesystem::resize_file(path, uint64_t(64) << 20);
    std::optional<uint64_t> const before = BytesReadSoFar();
    if (!before)
        GTEST_SKIP() << "the system does not count bytes read";
    // Nothing else may read between the two counts, as they may take in more than this one file.
    // That is also why the path is read as it is and not written anew.
    ReadResult const r = readPath(path);
    // Less than 1 MiB of the 64 may be read. The limit leaves room for buffering but not for
    // taking in the whole file.
    EXPECT_LT(*BytesReadSoFar() - *before, uint64_t(1) << 20);
    ASSERT_NE(r.scene, nullptr);
    EXPECT_EQ(meshes(*r.scene).size(), 1u);
}

TEST_F(ThreeDSReadTest, CancelGivesMinusEleven) {
    // Cancels before the read starts, so the reader has to notice it by itself and give up.
    SetCancelThread(true, 0);
    ReadResult const r = read(mainFile(object("Tri", triangle())));
    // Taken back before any check: left on, it would cancel later reads of the same thread and
    // make other tests fail.
    SetCancelThread(false, 0);
    EXPECT_EQ(r.scene, nullptr);
    EXPECT_EQ(r.error, kIoCancelled);
}

TEST_F(ThreeDSReadTest, EveryCutOfAValidFileFailsCleanly) {
    std::string const editor = chunk(0xAFFF, chunk(0xA000, str("M"))) + object("Tri", triangle() + uvs(3));
    std::string const full = mainFile(editor, chunk(0xB000, objectNode(1, "Tri", 0xFFFF, track(0xB020, 0, {1, 2, 3}))));
    // The uncut file must read, or else the loop would pass for the wrong reason.
    ASSERT_NE(read(full).scene, nullptr);
    // Tries each shorter length, from the empty file up to one byte missing. The outermost chunk
    // then always claims more than the file has, so no cut can pass for a smaller valid scene.
    for (size_t length = 0; length < full.size(); ++length) {
        AllocationWatch watch;
        ReadResult const r = read(full.substr(0, length));
        EXPECT_LT(AllocationWatch::largest, 65536u) << length;
        EXPECT_EQ(r.scene, nullptr) << length;
        EXPECT_TRUE(r.error == kIoCannotOpen || r.error == kIoBadData) << length << " " << r.error;
    }
}

// A refusal of memory while a mesh, a curve or a keyframer node was made
// threw through the reader, leaving the scene and the parts made so far
// behind (364 blocks for one refusal in RotatingCube.3DS), and the I/O
// manager reported -5. Each refusal now fails the read with the
// out-of-memory code and frees it all.
TEST_F(ThreeDSReadTest, RefusedMemoryNeverGivesAShortScene) {
    std::string const map = chunk(0xA200, chunk(0xA300, str("TEX.JPG")) + chunk(0xA354, f32(2)));
    std::string const material =
        chunk(0xAFFF, chunk(0xA000, str("Red")) + chunk(0xA020, chunk(0x0011, std::string("\xFF\x00\x00", 3))) + map);
    std::string const group = chunk(0x4130, str("Red") + u16(1) + u16(0));
    // The second face names a point past the list: the faces are made anew without it.
    std::string const mesh = points({{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}}) +
                             faces({{{0, 1, 2}}, {{0, 1, 9}}}, group) + uvs(3);
    // Mesh, curve and group are all present, and the mesh brings a material, a map and UVs, so
    // that refusals reach each of these steps.
    std::string const editor = material + object("Tri", mesh) + object("Line", points({{{0, 0, 0}}, {{1, 1, 1}}})) +
                               object("Empty", "");
    // Node 3 is the second one named Tri and forces a copy of the mesh; node 4 forces a group.
    // Refused memory must also leave nothing behind in the middle of these.
    std::string const keys =
        chunk(0xB000, objectNode(1, "Tri", 0xFFFF,
                                 chunk(0xB013, f32(1) + f32(2) + f32(3)) + track(0xB020, 0, {1, 2, 3}) +
                                     rotations({{0, 0, 0, 0, 1}, {5, 0.5f, 0, 0, 1}})) +
                          objectNode(2, "Line", 1) + objectNode(3, "Tri", 2) + objectNode(4, "DUMMY", 1));
    writeBytes(folder / "scene.3ds", mainFile(editor, keys));
    // All points are at (0, 0) as only the closing flag matters: it makes the reader add the first
    // point again, one more place where memory is asked for.
    std::string vertices = u16(3);
    for (int i = 0; i < 3; ++i) {
        std::string v(38, '\0');
        v[36] = i == 2 ? 1 : 0;
        vertices += v;
    }
    writeBytes(folder / "shapes.3ds", chunk(0xC23D, chunk(0x2D2D, chunk(0x5000, vertices))));
    for (char const* name : {"scene.3ds", "shapes.3ds"})
        refusal_testing::ExpectEachRefusalFailsWhole<C3DStudioIo>(folder / name);
    // The files built above have been swept by now, so a missing corpus skips only the rest.
    for (char const* name : {"RotatingCube.3DS", "test1.3ds", "fels.3ds"}) {
        std::string const bytes = readBytes(std::string(TRELMOR_CORPUS_DIR) + "/3ds/" + name);
        if (bytes.empty())
            GTEST_SKIP() << "no corpus";
        writeBytes(folder / name, bytes);  // a copy: the sweep reads it many times
        refusal_testing::ExpectEachRefusalFailsWhole<C3DStudioIo>(folder / name);
    }
}

// ---- corpus files through the loaded module ------------------------------------------------

class ThreeDSCorpusTest : public ::testing::Test {
protected:
    // Skipping here returns before the module is loaded and keeps the test body from running.
    void SetUp() override {
        if (!std::filesystem::exists(std::string(TRELMOR_CORPUS_DIR) + "/3ds"))
            GTEST_SKIP() << "no corpus";
        module.emplace();
    }
    // Static, yet it counts on the module that SetUp has loaded, since the manager has to find the
    // format's parser there.
    static ReadResult read(const char* name) {
        return ReadThroughManager(std::string(TRELMOR_CORPUS_DIR) + "/3ds/" + name);
    }
    // Optional so that it stays empty when the test is skipped. As a member of the fixture it
    // outlives the test body's variables, so the scenes read are gone before the module is.
    std::optional<LoadedFormatModule> module;
};

struct Totals {
    int meshes = 0, points = 0, faces = 0;
};
// Sums over nodes, so a mesh copied for a second node is counted again with its points and faces.
Totals totals(C3DScene& scene) {
    Totals t;
    for (C3DObject* mesh : meshes(scene)) {
        ++t.meshes;
        t.points += mesh->GetPointList()->GetCount();
        t.faces += mesh->GetFaceList()->GetSize();
    }
    return t;
}

TEST_F(ThreeDSCorpusTest, RotatingCube) {
    ReadResult const r = read("RotatingCube.3DS");
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const box = findNode(*r.scene, "Box01");
    C3DObject* const mesh = objectOf<C3DObject>(box);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(meshes(*r.scene).size(), 1u);
    EXPECT_EQ(mesh->GetPointList()->GetCount(), 26);
    EXPECT_EQ(mesh->GetFaceList()->GetSize(), 12);
    auto* const channel = dynamic_cast<CUVWChannel*>(mesh->GetChannelByIndex(0, kChannelUVW, false));
    ASSERT_NE(channel, nullptr);
    // The same number as the points, as the reader takes UVs only when there is one per point.
    EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 26);
    EXPECT_GT(box->GetKeyNbr(0), 0u);
}

// The cube's rotation track: a first key of 0.1425 rad about +X, then turns
// about -X easing in and out, then about -Y and +Z, and a last key without a
// turn. Each key turns on from the one before; the orientations at sample
// times are those assimp reports for the file, as (w, x, y, z) of the usual
// quaternion of a rotation applied to column vectors.
TEST_F(ThreeDSCorpusTest, RotatingCubeTurnsThroughItsKeys) {
    ReadResult const r = read("RotatingCube.3DS");
    ASSERT_NE(r.scene, nullptr) << r.error;
    C3DSceneNode* const box = findNode(*r.scene, "Box01");
    ASSERT_NE(box, nullptr);
    // All keys are kept, the turning ones and the last one that holds still.
    EXPECT_EQ(box->GetKeyNbr(xKeyID(xFourCC("ROTA"), 0)), 182u);  // the last key too
    struct Sample {
        int time;
        double w, x, y, z;
    };
    // At time 0 only the first key counts: half of 0.1425 rad has a cosine of about 0.9975 and a
    // sine of about 0.0712, the w and the size of x. The x is negative although the key turns
    // about +X, which comes from the convention these quaternions are given in.
    Sample const samples[] = {
        {0, 0.997463, -0.071183, 0, 0},
        {30, 0.985411, 0.170192, 0, 0},
        {60, 0.915804, 0.401625, 0, 0},
        {90, 0.852769, 0.373981, 0.33389, 0.146427},
        {120, 0.683968, 0.299307, 0.609537, 0.266586},
        {146, 0.731098, -0.00368374, 0.679048, -0.0661454},
        {181, 0.539906, -0.416135, 0.536611, -0.497374},
    };
    for (Sample const& q : samples) {
        SCOPED_TRACE(q.time);
        // The usual matrix of a unit quaternion. At time 0 the entry in row 1, column 2 is 2 *
        // 0.071183 * 0.997463 = 0.1420, the sine of 0.1425 rad, which gives a quick check of the
        // sign convention.
        double const expected[3][3] = {
            {1 - 2 * (q.y * q.y + q.z * q.z), 2 * (q.x * q.y - q.z * q.w), 2 * (q.x * q.z + q.y * q.w)},
            {2 * (q.x * q.y + q.z * q.w), 1 - 2 * (q.x * q.x + q.z * q.z), 2 * (q.y * q.z - q.x * q.w)},
            {2 * (q.x * q.z - q.y * q.w), 2 * (q.y * q.z + q.x * q.w), 1 - 2 * (q.x * q.x + q.y * q.y)},
        };
        C4x4TMatrix<float> local;
        box->GetObjectLocalTM(q.time, local);
        // Compares only the 3 by 3 turning part; the position row is left out, as the samples say
        // nothing about it.
        for (int row = 0; row < 3; ++row)
            for (int column = 0; column < 3; ++column)
                EXPECT_NEAR(local.m[row][column], expected[row][column], 2e-4) << row << " " << column;
    }
}

TEST_F(ThreeDSCorpusTest, Fels) {
    ReadResult const r = read("fels.3ds");
    ASSERT_NE(r.scene, nullptr) << r.error;
    Totals const t = totals(*r.scene);
    EXPECT_EQ(t.meshes, 1);
    EXPECT_EQ(t.points, 386);
    EXPECT_EQ(t.faces, 768);
    // Exactly one material: a second would mean that the reader made one up or took one twice.
    EXPECT_EQ(materialNames(*r.scene).size(), 1u);
}

TEST_F(ThreeDSCorpusTest, Test1) {
    ReadResult const r = read("test1.3ds");
    ASSERT_NE(r.scene, nullptr) << r.error;
    Totals const t = totals(*r.scene);
    EXPECT_EQ(t.meshes, 9);
    EXPECT_EQ(t.points, 288);
    EXPECT_EQ(t.faces, 108);
    std::vector<std::string> maps;
    for (unsigned int position = r.scene->GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* const material = r.scene->GetNextMaterial(position);
        // A material without a diffuse map adds nothing to the list. Three names for three
        // materials therefore means that each has one.
        if (CMaterialMap* map = material->GetDiffuseMaps()) {
            CXTString<char> file;
            map->GetFileName(file);
            // Keeps only the file name, so the check holds whatever folder the map's path carries.
            maps.push_back(std::filesystem::path(std::string(file)).filename().string());
        }
    }
    EXPECT_EQ(materialNames(*r.scene).size(), 3u);
    // Sorted first, because the order in which the material table is walked is not part of what is
    // tested.
    std::sort(maps.begin(), maps.end());
    EXPECT_EQ(maps, (std::vector<std::string>{"CWALL02.JPG", "IMAGE1.JPG", "IMAGE2.JPG"}));
    // Unit 7 with a factor of 2.54 is the same pair that a master scale of 1 gives in
    // MasterScaleRows.
    EXPECT_EQ(r.scene->GetUnit(), 7u);
    EXPECT_NEAR(r.scene->GetScaleFactor(), 2.54, 1e-6);
}

// A file another program wrote: assimp names its hierarchy's group nodes in
// the keyframer and gives no node ids. Every mesh and face it wrote is read.
TEST_F(ThreeDSCorpusTest, WrittenByAssimp) {
    ScratchFolder folder;
    std::string const path = folder / "hierarchy.3ds";
    // Converts a corpus scene of another format, so both the hierarchy and the bytes come from a
    // program that shares no code with this reader.
    outside::ProgramRun const run = outside::RunProgram(
        "/usr/bin/assimp", {"export", std::string(TRELMOR_CORPUS_DIR) + "/lwo/hierarchy.lwo", path});
    // Checked before the exit code, which says nothing when the program could not be started.
    if (!run.installed)
        GTEST_SKIP() << "assimp is not installed";
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // assimp reads its own output back, and its counts serve as the reference for the same file.
    outside::AssimpReport const assimp = outside::AssimpInfo(path);
    ASSERT_TRUE(assimp.read) << assimp.output;
    ReadResult const r = ReadThroughManager(path);
    ASSERT_NE(r.scene, nullptr) << r.error;
    Totals const t = totals(*r.scene);
    EXPECT_EQ(size_t(t.meshes), assimp.meshes);
    EXPECT_EQ(size_t(t.faces), assimp.faces);
    // A fixed number next to the comparison: if assimp wrote fewer faces and both readers agreed
    // on them, only this line would notice.
    EXPECT_EQ(t.faces, 564);
    EXPECT_GT(allNodes(*r.scene).size(), size_t(t.meshes));  // the groups came too
}

}  // namespace
}  // namespace kelvane
