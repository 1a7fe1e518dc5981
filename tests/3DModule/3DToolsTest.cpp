// Primitive generators: point and face counts for a table of parameters,
// valid UVW channels, hand-checked positions, refused parameters, the
// mesh-from-arrays builder and the per-point view of a UVW channel.
#include "3DModule/3DTools.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/DependentChannels.h"
#include "ArchiveTestTools.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using NodePtr = std::unique_ptr<C3DSceneNode>;

// Shared by the tests as the position argument, so that expected coordinates are plain half sizes.
// The tests that check where the position itself goes pass a point of their own.
C3DTPoint<float> const kOrigin(0, 0, 0);
constexpr unsigned int kNewID = 0xFFFFFFFF;

// Borrowed from the node: the pointer must not be deleted and is good only while the NodePtr
// lives. A null node gives null, which the table test asserts against before it uses the mesh.
C3DGeomObject* Mesh(NodePtr const& node) { return node ? node->GetGeomObject() : nullptr; }

// Every index of every face names one of the count values.
bool IndexesBelow(CFaceList const& faces, int count) {
    // An empty list passes, since there is no face to fail on; the callers therefore compare the
    // face count separately.
    for (int f = 0; f < faces.GetSize(); ++f) {
        int corners = 0;
        int const* indexes = faces.GetFaceIndexes(unsigned(f), corners);
        // A face needs at least three corners. Without this a face with no corners would skip the
        // loop below and count as valid.
        if (corners < 3)
            return false;
        for (int i = 0; i < corners; ++i)
            if (indexes[i] < 0 || indexes[i] >= count)
                return false;
    }
    return true;
}

// One row of the generator table. The same rows serve the count test and the refused-memory test,
// so a primitive added here gets both.
struct PrimitiveCase {
    char const* what;
    // Hands over a new node that the caller must own; both tests wrap it in a NodePtr at once. It
    // is a callable, not a ready node, because the refused-memory test has to build the same
    // primitive repeatedly.
    std::function<C3DSceneNode*()> make;
    int points;
    int faces;
    int uvwPoints;  // 0: no UVW channel
    char const* name;
};

// The expected counts can be worked out from the parameters. Sphere 2x4 has (2 + 1)(4 + 1) = 15
// points, the seam column being stored twice. Cylinder 6x2 has 3 * 7 = 21 wall points, and its
// caps add 2 * 8 for 37. Plane 3x2 has 4 * 3 = 12 points and 3 * 2 quads. Capsule 8x3x1 has 8 * (2
// * 3 + 1 - 1) + 2 = 50 points and 8 * (2 * 3 + 1) = 56 faces. The 3 passed to each generator is
// the material ID checked later.
std::vector<PrimitiveCase> PrimitiveCases() {
    return {
        {"cube", [] { return CreateCube(kOrigin, 1, 1, 1, true, 3, kNewID); }, 8, 6, 4, "Cube"},
        {"cube without UVW", [] { return CreateCube(kOrigin, 1, 1, 1, false, 3, kNewID); }, 8, 6, 0, "Cube"},
        {"sphere 2x4", [] { return CreateSphere(kOrigin, 1, 2, 4, true, 3, kNewID); }, 15, 20, 15, "Sphere"},
        {"sphere 8x16", [] { return CreateSphere(kOrigin, 2, 8, 16, true, 3, kNewID); }, 153, 272, 153, "Sphere"},
        {"cone 4x1", [] { return CreateCone(kOrigin, 1, 2, 4, 1, true, 3, kNewID); }, 16, 12, 16, "Cone"},
        {"cone 12x3", [] { return CreateCone(kOrigin, 1, 2, 12, 3, true, 3, kNewID); }, 66, 84, 66, "Cone"},
        {"cylinder 6x1 open", [] { return CreateCylinder(kOrigin, 1, 2, 6, 1, false, true, 3, kNewID); }, 14, 14,
         14, "Cylinder"},
        {"cylinder 6x2 caps", [] { return CreateCylinder(kOrigin, 1, 2, 6, 2, true, true, 3, kNewID); }, 37, 40,
         37, "Cylinder"},
        {"plane 3x2", [] { return CreatePlane(kOrigin, C3DTVector<float>(0, 1, 0), 3, 2, 3, 2, true, 3, kNewID); },
         12, 6, 12, "Plane"},
        {"plane 1x1", [] { return CreatePlane(kOrigin, C3DTVector<float>(0, 0, 1), 1, 1, 1, 1, true, 3, kNewID); },
         4, 1, 4, "Plane"},
        {"capsule 8x3x1", [] { return CreateCapsule(kOrigin, 1, 4, 8, 3, 1, kAxisY, 0, 3, 0); }, 50, 56, 0,
         "Capsule"},
        {"capsule 6x2x4", [] { return CreateCapsule(kOrigin, 1, 5, 6, 2, 4, kAxisZ, 0, 3, 0); }, 44, 48, 0,
         "Capsule"},
    };
}

TEST(PrimitivesTest, CountsNamesAndChannelsMatchParameters) {
    for (PrimitiveCase const& row : PrimitiveCases()) {
        SCOPED_TRACE(row.what);
        NodePtr node(row.make());
        ASSERT_TRUE(node);
        C3DGeomObject* const mesh = Mesh(node);
        ASSERT_TRUE(mesh);
        EXPECT_STREQ(node->GetName().GetString(), row.name);
        EXPECT_EQ(mesh->GetPointNbr(), row.points);
        EXPECT_EQ(mesh->GetFaceNbr(), row.faces);
        // The bound is the expected point count, already compared with the real one above, so an
        // index past the point list fails here.
        EXPECT_TRUE(IndexesBelow(*mesh->GetFaceList(), row.points));
        for (int f = 0; f < row.faces; ++f)
            ASSERT_EQ(mesh->GetFaceList()->GetFrontMaterial(unsigned(f)), 3u) << f;

        CUVWFaceList* uvwFaces = nullptr;
        CUVWPointList* uvwPoints = nullptr;
        // Fills both list pointers along with the returned channel. They start as null so that the
        // assertion below also catches a channel that comes without its lists.
        CChannel* const uvw = mesh->GetChannels()->GetUVWChannelByIndex(0, uvwFaces, uvwPoints);
        if (row.uvwPoints == 0) {
            EXPECT_EQ(uvw, nullptr);
            // Rows without a channel end here, as the checks below would go through null lists.
            continue;
        }
        ASSERT_TRUE(uvw && uvwFaces && uvwPoints);
        EXPECT_EQ(uvwPoints->GetCount(), row.uvwPoints);
        // UVW faces run parallel to the mesh faces, one for one, while their indexes point into
        // the UVW list. For the cube that means 6 faces in both but only 4 UVW points against 8
        // mesh points, hence the separate bound in the next check.
        EXPECT_EQ(uvwFaces->GetSize(), row.faces);
        EXPECT_TRUE(IndexesBelow(*uvwFaces, row.uvwPoints));
    }
}

TEST(PrimitivesTest, CubeCornersFollowTheSizes) {
    // Three different sizes, so that swapped axes show. Each corner lies half a size from the
    // origin: 2, 4, 6 put point 0 at (1, 2, 3) and point 6, the opposite corner, at (-1, -2, -3).
    NodePtr node(CreateCube(kOrigin, 2, 4, 6, false, 0, kNewID));
    C3DPointList const& points = *Mesh(node)->GetPointList();
    EXPECT_EQ(points[0].x, 1);
    EXPECT_EQ(points[0].y, 2);
    EXPECT_EQ(points[0].z, 3);
    EXPECT_EQ(points[6].x, -1);
    EXPECT_EQ(points[6].y, -2);
    EXPECT_EQ(points[6].z, -3);
    int count = 0;
    int const* first = Mesh(node)->GetFaceList()->GetFaceIndexes(0, count);
    ASSERT_EQ(count, 4);
    // Compares the order as well as the set of corners: the order fixes which way the face looks,
    // and the starting corner decides which UVW each corner is paired with.
    EXPECT_EQ(std::vector<int>(first, first + 4), (std::vector<int>{1, 2, 3, 0}));
}

TEST(PrimitivesTest, SphereTopRingIsThePole) {
    C3DTPoint<float> const centre(1, 2, 3);
    NodePtr node(CreateSphere(centre, 2, 2, 4, false, 0, kNewID));
    C3DPointList const& points = *Mesh(node)->GetPointList();
    // Four segments make a ring of five points, the last repeating the first. At the pole the ring
    // shrinks to one spot, centre y 2 + radius 2 = 4, but all five points are kept. Index 14 is
    // the last of the 3 * 5 points, at 2 - 2 = 0.
    for (int i = 0; i <= 4; ++i) {
        EXPECT_FLOAT_EQ(points[i].x, 1) << i;
        EXPECT_FLOAT_EQ(points[i].y, 4) << i;
        EXPECT_FLOAT_EQ(points[i].z, 3) << i;
    }
    // The bottom pole.
    EXPECT_NEAR(points[14].y, 0, 1e-6);
}

TEST(PrimitivesTest, PlaneAxesFollowTheNormal) {
    // Normal Y: U = (0, 0, -1), V = (-1, 0, 0); point i(m + 1) + j steps i
    // along U and j along V from the corner at +0.5 W, +0.5 L.
    NodePtr node(CreatePlane(kOrigin, C3DTVector<float>(0, 2, 0), 4, 2, 2, 1, false, 0, kNewID));
    // Width 4 runs along U in 2 steps and length 2 along V in 1 step, so m = 1 and a step of i
    // skips two points. Point 0 is at x = 1, z = 2; point 1 at x = 1 - 2 = -1; point 2 at z = 2 -
    // 4 / 2 = 0. The normal has length 2, which must not scale the result.
    C3DPointList const& points = *Mesh(node)->GetPointList();
    EXPECT_FLOAT_EQ(points[0].x, 1);
    EXPECT_FLOAT_EQ(points[0].z, 2);
    EXPECT_FLOAT_EQ(points[1].x, -1);  // j = 1: one step along V
    EXPECT_FLOAT_EQ(points[2].z, 0);   // i = 1: one step along U
    // Normal X: U = (0, 0, 1).
    NodePtr side(CreatePlane(kOrigin, C3DTVector<float>(1, 0, 0), 2, 2, 1, 1, false, 0, kNewID));
    // U now points along +Z, so the width of 2 starts at z = -1 and one step of i, again two
    // points on, reaches z = 1.
    C3DPointList const& sidePoints = *Mesh(side)->GetPointList();
    EXPECT_FLOAT_EQ(sidePoints[0].z, -1);
    EXPECT_FLOAT_EQ(sidePoints[2].z, 1);
}

TEST(PrimitivesTest, CapsuleSpansItsHeightAroundThePivot) {
    NodePtr node(CreateCapsule(C3DTPoint<float>(5, 0, 0), 1, 4, 8, 3, 2, kAxisX, 0, 0, 0));
    ASSERT_TRUE(node);
    C3DTBBox<float> box;
    Mesh(node)->GetPointList()->GetBoundingBox(box, 0, false);
    // The height of 4 is measured from end to end, with the rounded caps of radius 1 included.
    EXPECT_NEAR(box.maximum.x - box.minimum.x, 4, 1e-5);
    EXPECT_NEAR(box.maximum.x + box.minimum.x, 0, 1e-5);  // centred on the pivot
    // Unlike the sphere's centre, the capsule's position is not added to its points: they stay
    // centred on 0 and the 5 is found in the node's pivot key.
    C3DKeyframe const* const pivot = node->Evaluate(0, kKeyPivot);
    ASSERT_NE(pivot, nullptr);
    EXPECT_NEAR(static_cast<C3DVectorKey const*>(pivot)->GetVector().x, 5, 1e-5);
    // A negative height is taken as it stands.
    NodePtr negative(CreateCapsule(kOrigin, 1, -4, 8, 3, 2, kAxisY, 0, 0, 0));
    EXPECT_TRUE(negative);
}

TEST(PrimitivesTest, ParametersThatCannotBuildGiveNull) {
    // Besides zero and negative counts, the rows aim at arithmetic that overflows. A 70000 by
    // 70000 sphere needs 70001 * 70001 = 4,900,140,001 points, past the int limit of
    // 2,147,483,647. A count of 0xFFFFFFFF becomes 0 when 1 is added in 32 bits, and 65535 + 1
    // does not fit a 16-bit counter.
    std::vector<std::pair<char const*, std::function<C3DSceneNode*()>>> const cases = {
        {"sphere without rings", [] { return CreateSphere(kOrigin, 1, 0, 4, true, 0, kNewID); }},
        {"sphere with negative segments", [] { return CreateSphere(kOrigin, 1, 4, -3, true, 0, kNewID); }},
        {"sphere past the int range", [] { return CreateSphere(kOrigin, 1, 70000, 70000, true, 0, kNewID); }},
        {"cone without segments", [] { return CreateCone(kOrigin, 1, 1, 0, 1, true, 0, kNewID); }},
        {"cone without rows", [] { return CreateCone(kOrigin, 1, 1, 4, 0, true, 0, kNewID); }},
        {"cone wrapping", [] { return CreateCone(kOrigin, 1, 1, 0xFFFFFFFF, 2, true, 0, kNewID); }},
        {"cylinder without segments", [] { return CreateCylinder(kOrigin, 1, 1, 0, 1, true, true, 0, kNewID); }},
        {"cylinder wrapping", [] { return CreateCylinder(kOrigin, 1, 1, 4, 0xFFFFFFFF, true, true, 0, kNewID); }},
        {"plane without segments",
         [] { return CreatePlane(kOrigin, C3DTVector<float>(0, 1, 0), 1, 1, 0, 1, true, 0, kNewID); }},
        {"plane with 16-bit counter overflow",
         [] { return CreatePlane(kOrigin, C3DTVector<float>(0, 1, 0), 1, 1, 65535, 1, true, 0, kNewID); }},
        {"plane with zero normal",
         [] { return CreatePlane(kOrigin, C3DTVector<float>(0, 0, 0), 1, 1, 1, 1, true, 0, kNewID); }},
        {"capsule of height 0", [] { return CreateCapsule(kOrigin, 1, 0, 8, 3, 1, kAxisY, 0, 0, 0); }},
        {"capsule without rings", [] { return CreateCapsule(kOrigin, 1, 4, 8, 0, 1, kAxisY, 0, 0, 0); }},
        {"capsule without bands", [] { return CreateCapsule(kOrigin, 1, 4, 8, 3, 0, kAxisY, 0, 0, 0); }},
        {"capsule without segments", [] { return CreateCapsule(kOrigin, 1, 4, 0, 3, 1, kAxisY, 0, 0, 0); }},
    };
    for (auto const& row : cases) {
        // Takes ownership even though null is expected, so a generator that wrongly succeeds fails
        // the check without leaking its node.
        NodePtr node(row.second());
        EXPECT_FALSE(node) << row.first;
    }
}

// A generator's object was held by no one while its lists were made, and
// its node while it was named: a refusal there lost them. Each refusal now
// frees what was made.
TEST(PrimitivesTest, RefusedMemoryKeepsNothing) {
    MakeOncePerProcessBlocks();
    for (PrimitiveCase const& row : PrimitiveCases()) {
        SCOPED_TRACE(row.what);
        // The temporary NodePtr frees the node before the lambda returns, so a run in which
        // nothing is refused leaves nothing behind either.
        ExpectEachRefusalKeepsNothing([&] { return NodePtr(row.make()) != nullptr; });
    }
    float const xyz[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    int const triangles[] = {0, 1, 2};
    int const quads[] = {0, 1, 3, 2};
    ExpectEachRefusalKeepsNothing([&] {
        // This builder returns a bare object with no node to own it, so it is released through
        // DeleteMe. The sizes are in bytes: 48 for four points, 12 for one triangle and 16 for one
        // quad.
        std::unique_ptr<C3DObject, bool (*)(CInstanciatedObject*)> object(
            CreateObjectFromArrays(xyz, sizeof xyz, triangles, sizeof triangles, quads, sizeof quads), DeleteMe);
        return object != nullptr;
    });
}

TEST(PrimitivesTest, ObjectFromArraysTakesWholeRecordsOnly) {
    float const xyz[] = {1, 2, 3, 9};
    int const quad[] = {0, 0, 0, 0};
    // 12 bytes cover one point of three floats, so the trailing 9 is not read as part of another.
    // A null triangle array is accepted with size 0, and the quad may name point 0 four times.
    std::unique_ptr<C3DObject, bool (*)(CInstanciatedObject*)> object(
        CreateObjectFromArrays(xyz, 12, nullptr, 0, quad, 16), DeleteMe);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->GetPointNbr(), 1);
    EXPECT_EQ(object->GetFaceNbr(), 1);
    EXPECT_EQ((*object->GetPointList())[0].z, 3);

    float const triangleXYZ[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    int const triangles[] = {0, 1, 2, 2, 1, 0, 7};
    // Incomplete records at the end are dropped: 27 bytes hold two triangles of 12 with 3 bytes
    // over, and 15 bytes are one short of a quad. That leaves two faces.
    std::unique_ptr<C3DObject, bool (*)(CInstanciatedObject*)> mixed(
        CreateObjectFromArrays(triangleXYZ, 36, triangles, 27, quad, 15), DeleteMe);
    EXPECT_EQ(mixed->GetPointNbr(), 3);
    EXPECT_EQ(mixed->GetFaceNbr(), 2);
}

TEST(PrimitivesTest, UVVertexMapGivesEachPointItsValue) {
    NodePtr node(CreateCube(kOrigin, 1, 1, 1, true, 0, kNewID));
    C3DGeomObject* const mesh = Mesh(node);
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    CChannel* const uvw = mesh->GetChannels()->GetUVWChannelByIndex(0, faces, points);
    ASSERT_TRUE(uvw);
    // Starts at a value no result can have, so a call that leaves the count unset is noticed.
    int count = -1;
    unsigned int* map = GetUVVertexFromUVFace(mesh, uvw->GetChannelID(), count);
    ASSERT_TRUE(map);
    // One entry for each mesh point, not for each of the cube's 4 UVW points. Where faces sharing
    // a point disagree, the face written last decides its value.
    EXPECT_EQ(count, 8);
    // Face 5 (5, 4, 7, 6) with UVW (2, 1, 0, 3) is the last writer of those points.
    EXPECT_EQ(map[5], 2u);
    EXPECT_EQ(map[4], 1u);
    EXPECT_EQ(map[7], 0u);
    EXPECT_EQ(map[6], 3u);
    // The caller owns the returned array, which is released with xfree and not with delete.
    xfree(map);
    // Its array refused: the memory exception, never a write through null.
    ExpectEachRefusalKeepsNothing([&] {
        unsigned int* const refused = GetUVVertexFromUVFace(mesh, uvw->GetChannelID(), count);
        xfree(refused);
        return refused != nullptr;
    });

    // The lookup goes by channel ID, and this one belongs to no channel of the cube. The count
    // must drop from 8 to 0 with the null result, so that callers looping over it do nothing.
    EXPECT_EQ(GetUVVertexFromUVFace(mesh, uvw->GetChannelID() + 1, count), nullptr);
    EXPECT_EQ(count, 0);
    // With every face marked degenerate none is left to supply a value, and the result is the same
    // as for an unknown channel. This changes the mesh for good, so it has to stay the last step
    // of the test.
    mesh->GetFaceList()->SetFacesFlags(kFaceDegenerate, true);
    EXPECT_EQ(GetUVVertexFromUVFace(mesh, uvw->GetChannelID(), count), nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kelvane
