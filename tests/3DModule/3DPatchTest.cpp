// Patches: the level and its cached mesh, the Loop and Catmull-Clark passes
// checked against positions worked out by hand, the channels, copies, the
// update cycle, the face budget and the scene-wide level.
#include "3DModule/3DPatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "ArchiveTestTools.h"

namespace kelvane {
namespace {

// Deleter for both smart pointer aliases, so an object the test owns ends through DeleteMe instead
// of a plain delete. unique_ptr calls it just for a non-null pointer. Wrap nothing in it that is
// merely borrowed, such as the result of GetFinalObject(false), or the object would be released
// twice.
struct Released {
    void operator()(C3DBaseObject* object) const { DeleteMe(object); }
};
using PatchRef = std::unique_ptr<C3DPatch, Released>;
using ObjectRef = std::unique_ptr<C3DBaseObject, Released>;

using Point = C3DTPoint<float>;
using Faces = std::vector<std::vector<int> >;

// A patch holding the points and faces (any corner counts).
PatchRef MakePatch(std::vector<Point> const& points, Faces const& faces) {
    // The cast is unchecked and relies on the creator returning a patch. Ownership starts here, so
    // a later failure still releases the object.
    PatchRef patch(static_cast<C3DPatch*>(C3DObjectCreator().GetNewPatchObject()));
    C3DPointList& list = *patch->GetPointList();
    // The list has to reach its full size first, as the loop after it writes the points in place
    // by index.
    list.SetSize(static_cast<int>(points.size()), false, -1);
    for (size_t i = 0; i < points.size(); ++i) list[static_cast<int>(i)] = points[i];
    C3DFaceList& faceList = *patch->GetFaceList();
    faceList.SetSize(static_cast<int>(faces.size()), 4, kSetSizeDefault, -1);
    // Each face passes its own corner count, which is how triangles, quadrangles and pentagons can
    // share one list.
    for (size_t f = 0; f < faces.size(); ++f)
        faceList.SetFaceIndexes(static_cast<unsigned int>(f), faces[f].data(),
                                static_cast<unsigned int>(faces[f].size()));
    return patch;
}

// The square (0, 0)-(2, 2) as one quadrangle.
PatchRef Quad() { return MakePatch({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {{0, 1, 2, 3}}); }

// Looks a corner up in two steps: the face's index list gives the point number, and the point list
// gives the position, returned by value. Neither the face nor k is checked against the count, so
// callers must stay in range.
Point Corner(C3DGeomObject const& object, int face, int k) {
    int count = 0;
    int const* indexes = object.GetFaceList()->GetFaceIndexes(static_cast<unsigned int>(face), count);
    return (*object.GetPointList())[indexes[k]];
}

// Compares axis by axis with a strict bound, in double. A NaN coordinate makes its comparison
// false and so never matches, which turns a broken position into a failed expectation.
bool Near(Point const& a, double x, double y, double z, double tolerance = 1e-5) {
    return std::fabs(a.x - x) < tolerance && std::fabs(a.y - y) < tolerance && std::fabs(a.z - z) < tolerance;
}

// How many points of the object lie at the position.
int PointsAt(C3DGeomObject const& object, double x, double y, double z) {
    int found = 0;
    // Near's bool adds 0 or 1, so separate points at the same position are counted one by one. The
    // seam test depends on that to see 2, and the closed meshes on seeing exactly 1.
    for (int i = 0; i < object.GetPointNbr(); ++i) found += Near((*object.GetPointList())[i], x, y, z);
    return found;
}

// Restores the preferences' level and the face budget after a test.
struct SettingsGuard {
    // Declare the guard before the first change to the settings, since it remembers the level it
    // finds at that moment. The destructor also runs when a failed ASSERT leaves the test early.
    // The budget isn't remembered but set to 0, which selects the default.
    SettingsGuard() : level(C3DPreferences::Get3DPreferences()->GetPatchLevel()) {}
    ~SettingsGuard() {
        C3DPreferences::Get3DPreferences()->SetPatchLevel(level);
        C3DPatch::SetFaceBudget(0);
    }
    unsigned int level;
};

// Walks one patch through the level states: -1 means no level has been chosen, 0 a chosen level
// without a mesh, and 1 to 8 a level with a cached mesh. Each step starts from the state the
// previous one left, so the order matters.
TEST(PatchTest, SetLevelCapsAtEightAndKeepsTheBuiltMesh) {
    PatchRef patch = Quad();
    EXPECT_EQ(patch->GetLevel(), -1);
    EXPECT_EQ(patch->GetSubdividedObject(), nullptr);
    EXPECT_FALSE(patch->IsFinalObject());

    patch->SetLevel(12);
    EXPECT_EQ(patch->GetLevel(), 8);
    ASSERT_NE(patch->GetSubdividedObject(), nullptr);
    // The one quadrangle becomes four at each pass, so the capped level gives 4^8 = 65536 faces;
    // an uncapped 12 would ask for 4^12, over 16 million.
    EXPECT_EQ(patch->GetSubdividedObject()->GetFaceNbr(), 65536);
    // A fresh subdivision is current.
    EXPECT_FALSE(patch->IsInvalidate(kUpdateRequest2));

    // The address is kept to tell a retained mesh from an equal one built anew: asking for the
    // current level again must not rebuild it.
    C3DObject const* const built = patch->GetSubdividedObject();
    patch->SetLevel(8);
    EXPECT_EQ(patch->GetSubdividedObject(), built);

    // Refused: nothing changes.
    patch->SetLevel(-3);
    EXPECT_EQ(patch->GetLevel(), 8);
    EXPECT_EQ(patch->GetSubdividedObject(), built);

    // Zero is accepted, unlike -3: the level is stored and the cached mesh goes.
    patch->SetLevel(0);
    EXPECT_EQ(patch->GetLevel(), 0);
    EXPECT_EQ(patch->GetSubdividedObject(), nullptr);
    // With no mesh left to drop the call reports false, yet it still takes the level from 0 back
    // to -1.
    EXPECT_FALSE(patch->ReleasePatch());
    EXPECT_EQ(patch->GetLevel(), -1);
}

// Covers the cases where no subdivided mesh is involved. The argument of GetFinalObject decides
// ownership: false lends an object, true gives the caller one to release.
TEST(PatchTest, FinalObjectWithoutMeshIsThePatchOrAPolygonCopy) {
    PatchRef patch = Quad();
    patch->SetLevel(0);
    // At level 0 the patch itself is the answer, so this pointer must not go into an ObjectRef.
    EXPECT_EQ(patch->GetFinalObject(false), patch.get());
    ObjectRef copy(patch->GetFinalObject(true));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy.get(), patch.get());
    EXPECT_EQ(copy->GetKindOf(), kObjectPolygon);
    // Equal checksums show that the polygon copy carries the same geometry although its kind
    // differs.
    EXPECT_EQ(static_cast<C3DGeomObject*>(copy.get())->GetChecksum(0), patch->GetChecksum(0));
    EXPECT_EQ(patch->GetSubdividedObject(), nullptr);

    // An empty patch gives an empty mesh.
    C3DPatch empty;
    // This patch is still at level -1, not 0, so the call yields a mesh object instead of the
    // patch, here one without faces.
    C3DGeomObject* const emptyMesh = ObjectCast<C3DGeomObject>(empty.GetFinalObject(false));
    ASSERT_NE(emptyMesh, nullptr);
    EXPECT_EQ(emptyMesh->GetFaceNbr(), 0);

    // The source object comes to the caller as a polygon object of its own, hence the ObjectRef,
    // and matches the control mesh by checksum.
    ObjectRef source(patch->GetSourceObject());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->GetKindOf(), kObjectPolygon);
    EXPECT_EQ(static_cast<C3DGeomObject*>(source.get())->GetChecksum(0), patch->GetChecksum(0));
}

// Follows the cached mesh as it is lent, handed over and rebuilt. Handing it over empties the
// cache but keeps the level, and that level is what the rebuild works from.
TEST(PatchTest, FinalObjectHandsOverTheMeshAndRebuildsIt) {
    // Declared ahead of the patch, so it is destroyed after it: the patch and its mesh both refer
    // to the scene.
    C3DScene scene;
    PatchRef patch = Quad();
    patch->SetScene(&scene);
    patch->SetLevel(2);
    C3DObject* const cached = patch->GetSubdividedObject();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(patch->GetFinalObject(false), cached);
    EXPECT_EQ(cached->GetScene(), &scene);

    // From here on the test owns the very object that was cached. The patch must have let go of
    // it, or both would release it.
    ObjectRef taken(patch->GetFinalObject(true));
    EXPECT_EQ(taken.get(), cached);
    EXPECT_EQ(patch->GetSubdividedObject(), nullptr);
    EXPECT_EQ(patch->GetLevel(), 2);

    C3DBaseObject* const rebuilt = patch->GetFinalObject(false);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt, patch->GetSubdividedObject());
    // The old pointer is still valid because taken keeps that mesh alive, which allows the rebuilt
    // mesh to be compared with it.
    EXPECT_EQ(static_cast<C3DObject*>(rebuilt)->GetChecksum(0), cached->GetChecksum(0));
}

// Checks the layout of one pass over a lone quadrangle. All its edges are borders, so the corners
// stay where they are and edge points are plain midpoints.
TEST(PatchTest, QuadrangleSplitsIntoFourAroundItsCentre) {
    PatchRef patch = Quad();
    // Material 5.
    patch->GetFaceList()->GetFaceProperties(0)[1] = 5;
    // The mesh is built in this call, so the material has to be in place already for the four new
    // faces to inherit it.
    patch->SetLevel(1);
    C3DObject const& mesh = *patch->GetSubdividedObject();
    ASSERT_EQ(mesh.GetFaceNbr(), 4);
    // Nine points: 4 corners, 4 edge midpoints and 1 centre, each shared by the faces that meet
    // there.
    ASSERT_EQ(mesh.GetPointNbr(), 9);
    for (unsigned int q = 0; q < 4; ++q) {
        EXPECT_EQ(mesh.GetFaceList()->GetFrontMaterial(q), 5u) << q;
        EXPECT_TRUE(mesh.GetFaceList()->IsFaceActive(q)) << q;
    }
    // Face q: corner q, the midpoint of the edge after it, the centre, the
    // midpoint of the edge before it.
    Point const corners[4] = {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}};
    for (int q = 0; q < 4; ++q) {
        Point const& c = corners[q];
        Point const& next = corners[(q + 1) % 4];
        // Adding 3 steps back by one without going negative: for q = 0 it gives corner 3, where q
        // - 1 would give -1.
        Point const& previous = corners[(q + 3) % 4];
        int count = 0;
        mesh.GetFaceList()->GetFaceIndexes(static_cast<unsigned int>(q), count);
        EXPECT_EQ(count, 4);
        EXPECT_TRUE(Near(Corner(mesh, q, 0), c.x, c.y, c.z)) << q;
        // For q = 1 the corner is (2, 0) and the next one (2, 2), so index 1 is at (2, 1); index 3
        // lies towards (0, 0), at (1, 0).
        EXPECT_TRUE(Near(Corner(mesh, q, 1), (c.x + next.x) / 2, (c.y + next.y) / 2, 0)) << q;
        EXPECT_TRUE(Near(Corner(mesh, q, 2), 1, 1, 0)) << q;
        EXPECT_TRUE(Near(Corner(mesh, q, 3), (c.x + previous.x) / 2, (c.y + previous.y) / 2, 0)) << q;
    }
}

// A closed triangle mesh has no border, so the smoothing weights apply at every point and edge.
// The expected positions are computed from the control points alone, independently of the mesh's
// point order.
TEST(PatchTest, TetrahedronOncePassWeightsAndSixteenFaces) {
    std::vector<Point> const p = {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
    PatchRef patch = MakePatch(p, {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}});
    patch->SetLevel(1);
    C3DObject const& mesh = *patch->GetSubdividedObject();
    // Four triangles give 4 * 4 = 16 faces, and 4 old points plus one for each of the 6 edges give
    // 10 points.
    EXPECT_EQ(mesh.GetFaceNbr(), 16);
    EXPECT_EQ(mesh.GetPointNbr(), 10);
    // Every old point: 7/16 of itself and 3/16 of each of its three neighbours.
    for (int i = 0; i < 4; ++i) {
        // The weights add up to 7/16 + 3 * 3/16 = 1. Vertex 1 at (4, 0, 0) moves to x = 7/16 * 4 =
        // 1.75, with y = z = 3/16 * 4 = 0.75.
        double x = 7.0 / 16 * p[i].x, y = 7.0 / 16 * p[i].y, z = 7.0 / 16 * p[i].z;
        for (int j = 0; j < 4; ++j)
            if (j != i) {
                x += 3.0 / 16 * p[j].x;
                y += 3.0 / 16 * p[j].y;
                z += 3.0 / 16 * p[j].z;
            }
        EXPECT_EQ(PointsAt(mesh, x, y, z), 1) << "vertex " << i;
    }
    // Every edge: 3/8 of its ends and 1/8 of the two opposite points.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) {
            double x = 0, y = 0, z = 0;
            for (int k = 0; k < 4; ++k) {
                // In a tetrahedron the two points that aren't ends of an edge are exactly the
                // opposite ones. For edge 0-1 this gives x = 3/8 * 4 = 1.5 and y = z = 1/8 * 4 =
                // 0.5.
                double const w = (k == a || k == b) ? 3.0 / 8 : 1.0 / 8;
                x += w * p[k].x;
                y += w * p[k].y;
                z += w * p[k].z;
            }
            EXPECT_EQ(PointsAt(mesh, x, y, z), 1) << "edge " << a << b;
        }
}

TEST(PatchTest, CubeOncePassMovesCornersEdgesAndFaces) {
    std::vector<Point> points;
    // Bits 0, 1 and 2 of i select the sign of x, y and z, so point 5 is (1, -1, 1). The face lists
    // and the corner check further down rely on this numbering.
    for (int i = 0; i < 8; ++i) points.push_back(Point(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1));
    PatchRef patch = MakePatch(points, {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2},
                                        {1, 3, 7, 5}});
    patch->SetLevel(1);
    C3DObject const& mesh = *patch->GetSubdividedObject();
    // Six quadrangles give 24 faces; the points are 8 corners, 12 edge points and 6 face centres,
    // 26 in all.
    EXPECT_EQ(mesh.GetFaceNbr(), 24);
    EXPECT_EQ(mesh.GetPointNbr(), 26);
    // Corners (three edge and three diagonal neighbours) at 5/9, edge
    // points at the mean of their ends and the two face centres, faces at
    // their centres.
    double const c = 5.0 / 9;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(PointsAt(mesh, i & 1 ? c : -c, i & 2 ? c : -c, i & 4 ? c : -c), 1) << i;
    // The edge from (1, 1, -1) to (1, 1, 1) averages its two ends with the face centres (1, 0, 0)
    // and (0, 1, 0): x = (1 + 1 + 1 + 0) / 4 = 0.75.
    EXPECT_EQ(PointsAt(mesh, 0.75, 0.75, 0), 1);
    EXPECT_EQ(PointsAt(mesh, -0.75, 0, 0.75), 1);
    EXPECT_EQ(PointsAt(mesh, 0, 0, 1), 1);
    EXPECT_EQ(PointsAt(mesh, -1, 0, 0), 1);
}

// The estimate is taken from the control faces without building a mesh. At level 0 all 16 faces
// count, the pentagon included; from level 1 on, just the 15 that can be split are multiplied by 4
// per level.
TEST(PatchTest, EstimateLevelCountsTrianglesAndQuadranglesOnly) {
    std::vector<Point> points(8);
    Faces faces;
    for (int i = 0; i < 10; ++i) faces.push_back({0, 1, 2});
    for (int i = 0; i < 5; ++i) faces.push_back({0, 1, 2, 3});
    faces.push_back({0, 1, 2, 3, 4});
    PatchRef patch = MakePatch(points, faces);
    struct Row {
        unsigned int level;
        // Expected totals: 15 * 4 = 60, then 15 * 16 = 240. At level 16 the product 15 * 2^32 no
        // longer fits 32 bits, and the result must stay at the largest value instead of wrapping
        // round to 0.
        unsigned int faces;
    } const rows[] = {{0, 16}, {1, 60}, {2, 240}, {8, 15 * 65536}, {16, 0xFFFFFFFFu}};
    for (Row const& row : rows) EXPECT_EQ(C3DPatch::EstimateLevel(patch.get(), row.level), row.faces) << row.level;

    // A removed face counts no more.
    patch->GetFaceList()->SetFacesFlags(0, 1, kFaceDegenerate, true);
    // One triangle less leaves 14 faces to split: 14 * 16 = 224.
    EXPECT_EQ(C3DPatch::EstimateLevel(patch.get(), 2), 224u);
    C3DPatch empty;
    EXPECT_EQ(C3DPatch::EstimateLevel(&empty, 2), 0u);
    // A null patch is a permitted argument and counts as one without faces.
    EXPECT_EQ(C3DPatch::EstimateLevel(nullptr, 2), 0u);
}

// Triangles and quadrangles are subdivided as separate regions and not welded afterwards. The
// result groups the faces by kind, so a face's number in the mesh doesn't follow its number in the
// patch: the quadrangle is control face 0 but its children start at 4.
TEST(PatchTest, MixedPatchKeepsSeparateSeamPoints) {
    // A quadrangle and a triangle sharing the edge (1, 2), and a pentagon
    // beside the quadrangle, which stays as it is.
    PatchRef patch = MakePatch({{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}, {4, 1, 0}, {-2, 0, 0}, {-2, 2, 0},
                                {-3, 1, 0}},
                               {{0, 1, 2, 3}, {1, 4, 2}, {5, 0, 3, 6, 7}});
    patch->SetLevel(1);
    C3DObject const& mesh = *patch->GetSubdividedObject();
    // 4 triangles, then 4 quadrangles, then the pentagon.
    ASSERT_EQ(mesh.GetFaceNbr(), 9);
    int count = 0;
    // Faces 0, 4 and 8 are the first of each group, so their corner counts show where the groups
    // begin.
    mesh.GetFaceList()->GetFaceIndexes(0, count);
    EXPECT_EQ(count, 3);
    mesh.GetFaceList()->GetFaceIndexes(4, count);
    EXPECT_EQ(count, 4);
    mesh.GetFaceList()->GetFaceIndexes(8, count);
    EXPECT_EQ(count, 5);
    // Triangle region 6 points, quadrangle region 9, pentagon 5.
    EXPECT_EQ(mesh.GetPointNbr(), 20);
    // The seam's ends and midpoint once in each region.
    EXPECT_EQ(PointsAt(mesh, 2, 0, 0), 2);
    EXPECT_EQ(PointsAt(mesh, 2, 2, 0), 2);
    EXPECT_EQ(PointsAt(mesh, 2, 1, 0), 2);
}

// Subdivides a UVW channel along with the mesh and compares the two corner by corner, since the
// channel has its own points and its own face indexes.
TEST(PatchTest, ChannelsAreSubdividedAtMidpoints) {
    // The values are the positions halved, so every corner of the result
    // must carry its position halved.
    struct Row {
        char const* what;
        std::vector<Point> points;
        Faces faces;
        // One control face at level 2 gives 4^2 = 16 faces for either shape.
        int expectedFaces;
    } const rows[] = {
        {"quadrangle", {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {{0, 1, 2, 3}}, 16},
        {"triangle", {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {{0, 1, 2}}, 16},
    };
    for (Row const& row : rows) {
        PatchRef patch = MakePatch(row.points, row.faces);
        CUVWChannel* uv = new CUVWChannel(77);
        CPointList& values = *uv->GetPointList();
        values.SetSize(static_cast<int>(row.points.size()), false, -1);
        for (size_t i = 0; i < row.points.size(); ++i)
            static_cast<CUVWPointList&>(values)[static_cast<int>(i)] =
                CUVWPoint(row.points[i].x / 2, row.points[i].y / 2, 0);
        // Channel faces run parallel to the patch's faces: same number, same order, same corner
        // counts.
        CFaceList& uvFaces = *uv->GetFaceList();
        uvFaces.SetSize(static_cast<int>(row.faces.size()), 4, kSetSizeDefault, -1);
        for (size_t f = 0; f < row.faces.size(); ++f)
            uvFaces.SetFaceIndexes(static_cast<unsigned int>(f), row.faces[f].data(),
                                   static_cast<unsigned int>(row.faces[f].size()));
        patch->AddChannel(uv);

        // The channel must be attached by now, because this call builds the mesh together with its
        // channels.
        patch->SetLevel(2);
        C3DObject const& mesh = *patch->GetSubdividedObject();
        ASSERT_EQ(mesh.GetFaceNbr(), row.expectedFaces) << row.what;
        CChannel const* const result = mesh.GetChannelByID(77, kChannelUVW);
        ASSERT_NE(result, nullptr) << row.what;
        CFaceList const& resultFaces = *result->GetFaceList();
        auto const& resultValues = static_cast<CUVWPointList const&>(*result->GetPointList());
        ASSERT_EQ(resultFaces.GetSize(), mesh.GetFaceNbr());
        for (int f = 0; f < mesh.GetFaceNbr(); ++f) {
            int count = 0;
            int channelCount = 0;
            mesh.GetFaceList()->GetFaceIndexes(static_cast<unsigned int>(f), count);
            int const* uvIndexes = resultFaces.GetFaceIndexes(static_cast<unsigned int>(f), channelCount);
            ASSERT_EQ(channelCount, count);
            for (int k = 0; k < count; ++k) {
                Point const position = Corner(mesh, f, k);
                // The value is reached through the channel's own index, never the mesh's. A corner
                // at (0.5, 1.5, 0), for instance, has to carry u = 0.25 and v = 0.75.
                CUVWPoint const& value = resultValues[uvIndexes[k]];
                EXPECT_NEAR(value.u, position.x / 2, 1e-5) << row.what << " face " << f;
                EXPECT_NEAR(value.v, position.y / 2, 1e-5) << row.what << " face " << f;
            }
        }
    }
}

// An invalidated mesh isn't refreshed in place: the update drops it and resets the level, and the
// next request for the final object builds a new one.
TEST(PatchTest, UpdateReleasesAnInvalidatedPatchAndRebuildsAtThePreferenceLevel) {
    SettingsGuard guard;
    // Differs from the patch's own level 1 on purpose: 16 faces at the end prove that the
    // preference was used, where the old level would give 4.
    C3DPreferences::Get3DPreferences()->SetPatchLevel(2);
    PatchRef patch = Quad();
    patch->SetLevel(1);
    ASSERT_NE(patch->GetSubdividedObject(), nullptr);
    // Nothing pending: the mesh stays.
    EXPECT_FALSE(patch->Update(nullptr, kUpdateRequest2));
    EXPECT_NE(patch->GetSubdividedObject(), nullptr);

    (*patch->GetPointList())[2] = Point(3, 3, 0);
    // The point was written straight into the list, so the change is announced separately; the
    // pending state is checked right after this.
    patch->Invalidate(kUpdatePoints, true);
    EXPECT_TRUE(patch->IsInvalidate(kUpdateRequest2));
    // Another request leaves the mesh alone.
    patch->Update(nullptr, kUpdateUVW);
    EXPECT_NE(patch->GetSubdividedObject(), nullptr);
    EXPECT_TRUE(patch->Update(nullptr, kUpdateRequest2));
    EXPECT_EQ(patch->GetSubdividedObject(), nullptr);
    EXPECT_EQ(patch->GetLevel(), -1);

    // At level -1 the request itself triggers the build, and the patch takes over the preference's
    // level.
    C3DObject* const mesh = ObjectCast<C3DObject>(patch->GetFinalObject(false));
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(patch->GetLevel(), 2);
    EXPECT_EQ(mesh->GetFaceNbr(), 16);
    // A border corner keeps its position, so finding (3, 3, 0) shows that the new mesh was made
    // from the edited point.
    EXPECT_EQ(PointsAt(*mesh, 3, 3, 0), 1);
}

// The copy must own a mesh of its own, since each patch releases the one it holds; the test
// therefore wants different addresses but equal checksums, channels included.
TEST(PatchTest, InternalCopyTakesTheLevelAndACopyOfTheMesh) {
    PatchRef patch = Quad();
    patch->SetLevel(2);
    ObjectRef copy(patch->Copy(0, nullptr));
    C3DPatch* const copied = ObjectCast<C3DPatch>(copy.get());
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(copied->GetLevel(), 2);
    ASSERT_NE(copied->GetSubdividedObject(), nullptr);
    EXPECT_NE(copied->GetSubdividedObject(), patch->GetSubdividedObject());
    EXPECT_EQ(copied->GetSubdividedObject()->GetChecksum(kChecksumWithChannels),
              patch->GetSubdividedObject()->GetChecksum(kChecksumWithChannels));
    EXPECT_EQ(copied->GetChecksum(0), patch->GetChecksum(0));

    // Without a mesh the copy has none either.
    PatchRef bare = Quad();
    ObjectRef bareCopy(bare->Copy(0, nullptr));
    EXPECT_EQ(ObjectCast<C3DPatch>(bareCopy.get())->GetLevel(), -1);
    EXPECT_EQ(ObjectCast<C3DPatch>(bareCopy.get())->GetSubdividedObject(), nullptr);
}

// The budget lowers a requested level until the face count fits, instead of refusing the request.
TEST(PatchTest, FaceBudgetCapsTheLevel) {
    SettingsGuard guard;
    C3DPatch::SetFaceBudget(100);
    EXPECT_EQ(C3DPatch::GetFaceBudget(), 100u);
    PatchRef patch = Quad();
    patch->SetLevel(8);
    // 4^3 = 64 faces fit, 4^4 = 256 do not.
    EXPECT_EQ(patch->GetLevel(), 3);
    EXPECT_EQ(patch->GetSubdividedObject()->GetFaceNbr(), 64);

    // Not even the control mesh fits: the patch shows as it is.
    C3DPatch::SetFaceBudget(3);
    // A single pass already needs 4 faces, more than the budget of 3, so the requested 2 drops to
    // 0 and no mesh is built.
    patch->SetLevel(2);
    EXPECT_EQ(patch->GetLevel(), 0);
    EXPECT_EQ(patch->GetFinalObject(false), patch.get());

    // Zero isn't a budget of no faces but the way back to the default, which SettingsGuard uses
    // too.
    C3DPatch::SetFaceBudget(0);
    EXPECT_EQ(C3DPatch::GetFaceBudget(), C3DPatch::kDefaultFaceBudget);
}

// The level has to reach patches at any depth and pass over nodes that hold something else, so the
// scene mixes a top-level patch, a group, a nested patch and a polygon object.
TEST(PatchTest, SceneSetPatchLevelReachesEveryPatch) {
    C3DScene scene;
    // release() gives up the test's hold on the patch, leaving the node and scene to look after
    // it.
    C3DSceneNode* const first = new C3DSceneNode(Quad().release());
    C3DSceneNode* const group = new C3DSceneNode(C3DBaseObject::Create(kObjectGroup));
    C3DSceneNode* const second = new C3DSceneNode(
        MakePatch({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}).release());
    C3DSceneNode* const mesh = new C3DSceneNode(C3DBaseObject::Create(kObjectPolygon));
    scene.AddNode(nullptr, first, true);
    scene.AddNode(nullptr, group, true);
    // Nested under the group, this patch is found only if the scene goes down into child nodes.
    scene.AddNode(group, second, true);
    scene.AddNode(group, mesh, true);

    scene.SetPatchLevel(2);
    unsigned int stored = 0;
    // The scene records the level in its custom data as well as applying it to the patches.
    EXPECT_TRUE(scene.GetCustomData().GetUInt(kScenePatchLevelKey, stored, 0));
    EXPECT_EQ(stored, 2u);
    for (C3DSceneNode* node : {first, second}) {
        C3DPatch* const patch = ObjectCast<C3DPatch>(node->GetBaseObject());
        ASSERT_NE(patch, nullptr);
        EXPECT_EQ(patch->GetLevel(), 2);
        ASSERT_NE(patch->GetSubdividedObject(), nullptr);
        EXPECT_EQ(patch->GetSubdividedObject()->GetFaceNbr(), 16);
    }
    // A word that reads as a negative level is refused: the patches keep theirs.
    scene.SetPatchLevel(0xFFFFFFFFu);
    // As a signed number 0xFFFFFFFF is -1, which is refused like the -3 in the first test, so the
    // 2 remains.
    EXPECT_EQ(ObjectCast<C3DPatch>(first->GetBaseObject())->GetLevel(), 2);
    scene.SetPatchLevel(0);
    EXPECT_EQ(ObjectCast<C3DPatch>(second->GetBaseObject())->GetSubdividedObject(), nullptr);
}

// Stores a patch that has a level and a mesh, then loads it into a fresh one. Both are derived
// data and come back as -1 and null, while the control geometry and the object's ID survive.
TEST(PatchTest, ArchiveKeepsTheControlMeshOnly) {
    PatchRef patch = Quad();
    patch->SetLevel(2);
    testing_archive::Bytes const bytes =
        testing_archive::StoreBytes([&](CXArchive& archive) { patch->Serialize(archive); });
    C3DPatch loaded;
    testing_archive::LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetLevel(), -1);
    EXPECT_EQ(loaded.GetSubdividedObject(), nullptr);
    EXPECT_EQ(loaded.GetChecksum(0), patch->GetChecksum(0));
    EXPECT_EQ(loaded.GetObjectID(), patch->GetObjectID());
}

}  // namespace
}  // namespace kelvane
