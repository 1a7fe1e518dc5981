// Geometry concatenation: points brought into one frame by the node
// transforms, faces re-indexed (and reversed under a mirror), channels
// merged by ID, the filter's face choice, and a target among its sources.
#include "3DModule/Concatenate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"

namespace kelvane {
namespace {

// The cubes share this channel ID, and channels are merged by ID, so the UVW channels of several
// sources end in one target channel that a test can look up by the same number.
constexpr unsigned int kUVID = 77;

// Copies the corner indexes out of the list, so a caller can shift or reverse the result without
// touching the mesh, and EXPECT_EQ compares by value. It serves geometry face lists and the face
// lists of UVW channels alike.
std::vector<int> FaceOf(CFaceList const& list, int face) {
    int count = 0;
    int const* const indexes = list.GetFaceIndexes(static_cast<unsigned int>(face), count);
    return std::vector<int>(indexes, indexes + count);
}

// A scene holding cubes at the given x offsets (x scale -1 mirrors).
struct CubeScene {
    // The cube is always built around the same local position and only its node key carries the
    // offset and scale. The points stored in the object therefore stay local, and any displacement
    // seen in a target comes from the merge. The node goes into both the scene and the nodes
    // array, since Concatenate takes the two separately.
    C3DSceneNode* Add(float offsetX, float scaleX, bool withUVW, unsigned int material) {
        C3DSceneNode* const node = CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, withUVW, material, kUVID);
        C4x4TMatrix<float> matrix;
        matrix.SetTranslation(offsetX, 0, 0);
        // No expectation depends on whether the scale acts before or after the offset: the tests
        // that mirror either use offset 0 or read the world matrix back from the node.
        matrix.PostScale(scaleX, 1, 1);
        node->AddKey(0, new C3DMatrixKey(matrix));
        scene.AddNode(nullptr, node, true);
        nodes.Add(node);
        return node;
    }
    C3DScene scene;
    // The order here is the order of the merge: the first node's points and faces fill the start
    // of the target's lists, and the next node's follow.
    CXArray<C3DSceneNode*, C3DSceneNode*> nodes;
};

// Each cube brings 8 points, 6 faces and 4 UVW values. The merged lists should be two blocks, with
// the second block's indexes shifted by the size of the first.
TEST(ConcatenateTest, TwoTransformedCubesGiveOneMeshIndexedFromTheSecondCubesBase) {
    CubeScene cubes;
    C3DSceneNode* const first = cubes.Add(0, 1, true, 1);
    cubes.Add(10, 1, true, 1);
    // Both cubes are built with the same arguments, so the first one's local geometry is the
    // reference for both halves of the result.
    C3DGeomObject const& source = *first->GetGeomObject();

    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    ASSERT_EQ(target.GetPointNbr(), 16);
    ASSERT_EQ(target.GetFaceNbr(), 12);
    for (int f = 0; f < 6; ++f) {
        std::vector<int> expected = FaceOf(*source.GetFaceList(), f);
        EXPECT_EQ(FaceOf(*target.GetFaceList(), f), expected);
        // The first cube's 8 points come before the second's, so corner index 3 of the second cube
        // must read 11 in the target.
        for (int& i : expected) i += 8;
        EXPECT_EQ(FaceOf(*target.GetFaceList(), f + 6), expected);
    }
    // The second block holds the same local points moved by the second node's matrix, hence 10
    // more in x and nothing in y or z.
    for (int i = 0; i < 8; ++i) {
        C3DTPoint<float> const& p = (*source.GetPointList())[i];
        C3DTPoint<float> const& q = (*target.GetPointList())[i + 8];
        EXPECT_FLOAT_EQ(q.x, p.x + 10);
        EXPECT_FLOAT_EQ(q.y, p.y);
        EXPECT_FLOAT_EQ(q.z, p.z);
    }
    // The channel keeps one face per geometry face, 12 in all, but has a value list of its own: 4
    // values from each cube give 8.
    CChannel* const uv = target.GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(uv->GetPointList()->GetCount(), 8);
    ASSERT_EQ(uv->GetFaceList()->GetSize(), 12);
    CChannel const* const sourceUV = source.GetChannelByID(kUVID, kChannelUVW);
    for (int f = 0; f < 6; ++f) {
        std::vector<int> expected = FaceOf(*sourceUV->GetFaceList(), f);
        // The shift is 4 here and not 8, because UVW corners index the channel's values and not
        // the points. Using the point base would send the second cube's corners past the end of
        // the 8 values.
        for (int& i : expected) i += 4;
        EXPECT_EQ(FaceOf(*uv->GetFaceList(), f + 6), expected);
    }
    // The sources are untouched.
    EXPECT_EQ(source.GetPointNbr(), 8);
    EXPECT_EQ(source.GetChannels()->GetSize(), 1);
}

// A scale of -1 on one axis turns the winding of a face over, so the merge has to reverse the
// corners to keep the face pointing the same way. The UVW corners must be reversed with them,
// since corner k of a channel face belongs to corner k of the geometry face: {0,1,2,3} becomes
// {3,2,1,0} in both lists.
TEST(ConcatenateTest, MirroringNodeReversesCornersInEveryChannel) {
    CubeScene cubes;
    C3DSceneNode* const mirrored = cubes.Add(0, -1, true, 1);
    C3DGeomObject const& source = *mirrored->GetGeomObject();
    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    CChannel const* const sourceUV = source.GetChannelByID(kUVID, kChannelUVW);
    CChannel const* const uv = target.GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    for (int f = 0; f < 6; ++f) {
        std::vector<int> faces = FaceOf(*source.GetFaceList(), f);
        std::vector<int> values = FaceOf(*sourceUV->GetFaceList(), f);
        EXPECT_EQ(FaceOf(*target.GetFaceList(), f), std::vector<int>(faces.rbegin(), faces.rend()));
        EXPECT_EQ(FaceOf(*uv->GetFaceList(), f), std::vector<int>(values.rbegin(), values.rend()));
    }
    // Only the order of corners changes, not the order of points: point 0 of the target is still
    // point 0 of the source, with x negated by the node's scale.
    EXPECT_FLOAT_EQ((*target.GetPointList())[0].x, -(*source.GetPointList())[0].x);
}

TEST(ConcatenateTest, ChannelOfOneSourceLeavesTheOtherSourcesFacesEmpty) {
    CubeScene cubes;
    // The cube without UVW comes first on purpose: the target's channel then needs 6 empty faces
    // ahead of the first mapped one, or the second cube's mapping would land on the first cube's
    // faces.
    cubes.Add(0, 1, false, 1);
    cubes.Add(5, 1, true, 1);
    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    CChannel const* const uv = target.GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    ASSERT_EQ(uv->GetFaceList()->GetSize(), 12);
    for (int f = 0; f < 6; ++f) {
        // Written with 0x1 and 0x2; the channel clean that ends the merge
        // keeps 0x2 (geometry lost) on such faces.
        EXPECT_TRUE(uv->GetFaceList()->GetFaceFlags(f) & kFaceLostGeometry) << f;
        // Faces 0 to 5 come from the cube without the channel and stay inactive, while 6 to 11
        // come from the mapped cube and are active.
        EXPECT_FALSE(uv->GetFaceList()->IsFaceActive(f)) << f;
        EXPECT_TRUE(uv->GetFaceList()->IsFaceActive(f + 6)) << f;
    }
    // The global UVW channel comes from the first source that has one.
    EXPECT_EQ(target.GetGlobalUVWChannel(), cubes.nodes[1]->GetGeomObject()->GetGlobalUVWChannel());
}

// Objects made apart number their UVW channels apart: each source's global
// channel goes into the target's, so that every face keeps its mapping
// where the materials read it.
TEST(ConcatenateTest, GlobalUVWChannelsOfOtherIDsGoIntoTheTargetsGlobalChannel) {
    CubeScene cubes;
    // The IDs are 77, 78 and 79. The first source gives the target its global channel, so the
    // values stored under 78 and 79 have to end under 77.
    const unsigned int ids[] = {kUVID, kUVID + 1, kUVID + 2};
    for (int i = 0; i < 3; ++i) {
        C3DSceneNode* const node = CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, true, 1, ids[i]);
        node->GetGeomObject()->SetGlobalUVWChannel(ids[i]);
        cubes.scene.AddNode(nullptr, node, true);
        cubes.nodes.Add(node);
    }
    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    ASSERT_EQ(target.GetGlobalUVWChannel(), kUVID);
    CChannel const* const uv = target.GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    // A count of 1 shows that 78 and 79 were folded into channel 77 and not also kept as channels
    // of their own.
    EXPECT_EQ(target.GetChannels()->GetSize(), 1);
    ASSERT_EQ(uv->GetFaceList()->GetSize(), 18);
    EXPECT_EQ(uv->GetPointList()->GetCount(),
              3 * cubes.nodes[0]->GetGeomObject()->GetChannelByID(ids[0], kChannelUVW)->GetPointList()->GetCount());
    for (int i = 0; i < 3; ++i) {
        C3DGeomObject const& source = *cubes.nodes[i]->GetGeomObject();
        CChannel const* const sourceUV = source.GetChannelByID(ids[i], kChannelUVW);
        // The cubes have value lists of equal length, so source i starts at i times that length.
        // With 4 values per cube, value 2 of the third cube becomes 2 * 4 + 2 = 10.
        const int valueBase = i * sourceUV->GetPointList()->GetCount();
        for (int f = 0; f < 6; ++f) {
            ASSERT_TRUE(uv->GetFaceList()->IsFaceActive(6 * i + f)) << i << " " << f;
            std::vector<int> expected = FaceOf(*sourceUV->GetFaceList(), f);
            std::vector<int> const merged = FaceOf(*uv->GetFaceList(), 6 * i + f);
            // The sizes are asserted first because the loop below indexes merged by the corner
            // count of expected.
            ASSERT_EQ(merged.size(), expected.size());
            for (size_t c = 0; c < expected.size(); ++c)
                EXPECT_EQ(merged[c], expected[c] + valueBase) << i << " " << f;
        }
    }
}

// A filter restricted by the mode to the front material (mode 1) or to the
// front/back pair (mode 2), keeping what matches or what does not.
void Restrict(C3DConcatenateFilter& filter, C3DConcatenateFilter::MaterialFilterMode mode, unsigned int front,
              unsigned int back, bool match) {
    // Any other mode leaves the filter as constructed, with no material restriction. The back
    // material is used only in the front/back mode, so callers of the front mode may pass any
    // value for it.
    if (mode == C3DConcatenateFilter::kFilterFrontMaterial)
        filter.SetMaterial(front, match);
    else if (mode == C3DConcatenateFilter::kFilterFrontBackMaterials)
        filter.SetFBMaterial(FBMaterialID{front, back}, match);
}

// The first cube has only faces of material 1, so a filter for material 2 rejects all of them. Its
// 8 points must then be missing too, and the second cube starts at index 0 of every list.
TEST(ConcatenateTest, FilterRejectingEveryFaceDropsTheNodeWithItsPoints) {
    CubeScene cubes;
    cubes.Add(0, 1, true, 1);
    cubes.Add(5, 1, true, 2);
    // Keep the faces of material 2 only.
    struct Counting : C3DConcatenateFilter {
        using C3DConcatenateFilter::OnConcatenate;
        // Called for each face that is copied, with its index in the target and its index in the
        // source list. Recording the pairs shows both how often the merge reports and which face
        // went where.
        void OnConcatenate(C3DFaceList*, unsigned int target, C3DFaceList const*, unsigned int source) override {
            told.push_back({target, source});
        }
        std::vector<std::pair<unsigned int, unsigned int> > told;
    } counting;
    counting.SetMaterial(2, true);
    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, &counting));
    EXPECT_EQ(target.GetPointNbr(), 8);
    EXPECT_EQ(target.GetFaceNbr(), 6);
    // One report for each of the 6 kept faces; the rejected faces of the first cube are not
    // reported.
    ASSERT_EQ(counting.told.size(), 6u);
    // Target and source indexes agree because the dropped cube left no faces in front. Had its
    // faces been kept, the last pair would be 11 and 5.
    EXPECT_EQ(counting.told[5], std::make_pair(5u, 5u));
    // Point 0 of the target is the second cube's point 0 moved by that node's offset of 5, which
    // confirms that no point of the first cube precedes it.
    EXPECT_FLOAT_EQ((*target.GetPointList())[0].x, (*cubes.nodes[1]->GetGeomObject()->GetPointList())[0].x + 5);

    // Leaving material 2 out keeps the first cube; nothing at all is false.
    C3DConcatenateFilter exclude;
    exclude.SetMaterial(2, false);
    C3DObject other;
    ASSERT_TRUE(other.Concatenate(&cubes.scene, cubes.nodes, &exclude));
    EXPECT_EQ(other.GetFaceNbr(), 6);
    C3DConcatenateFilter none;
    // No face carries material 9, so nothing takes part and the merge reports failure.
    none.SetMaterial(9, true);
    C3DObject empty;
    EXPECT_FALSE(empty.Concatenate(&cubes.scene, cubes.nodes, &none));
}

// What a filtered merge must hold, built the plain way: per node, the faces
// taking part in order, the points (and UVW values) they use in list order,
// the points moved by the node's world matrix and corners reversed under a
// mirror.
struct PlainMerge {
    std::vector<C3DTPoint<float> > points;
    std::vector<std::vector<int> > faces;
    std::vector<CUVWPoint> uvs;
    // Runs parallel to faces: entry i holds the UVW corners of face i, as indexes into uvs, where
    // faces[i] holds indexes into points.
    std::vector<std::vector<int> > uvFaces;
};

// Numbers the records the kept faces of the list use, in list order.
std::vector<int> UsedInOrder(CFaceList const& faces, std::vector<bool> const& kept, int records) {
    // -1 stands for a record that no kept face uses, and callers skip such records when they copy.
    std::vector<int> remap(size_t(records), -1);
    for (int f = 0; f < faces.GetSize(); ++f)
        if (kept[size_t(f)])
            for (int i : FaceOf(faces, f)) remap[size_t(i)] = 0;
    // The loop above only marks used records with 0; numbers are given here in a second pass, so
    // they follow list order and not the order in which faces mention them. With 5 records and one
    // kept face {4, 1, 2}, the result is {-1, 0, 1, -1, 2}.
    int next = 0;
    for (int& r : remap)
        if (r == 0) r = next++;
    return remap;
}

// Builds the expected result without calling Concatenate or the filter, so the test compares two
// separate computations. It needs every node with a kept face to have the UVW channel kUVID, which
// it reads without a null check.
PlainMerge MergePlainly(CXArray<C3DSceneNode*, C3DSceneNode*> const& nodes, unsigned int material, bool match) {
    PlainMerge out;
    for (int n = 0; n < nodes.GetSize(); ++n) {
        C3DGeomObject const& object = *nodes[n]->GetGeomObject();
        CFaceList const& faces = *object.GetFaceList();
        std::vector<bool> kept;
        // Comparing the equality with match covers both directions: with match true a face is kept
        // when its material is the given one, with match false when it is another one.
        for (int f = 0; f < faces.GetSize(); ++f)
            kept.push_back((faces.GetFaceProperties(unsigned(f))[1] == material) == match);
        // A node without a kept face adds nothing, neither points nor UVW values, so the bases of
        // the following nodes do not move.
        if (std::find(kept.begin(), kept.end(), true) == kept.end())
            continue;
        C4x4TMatrix<float> world;
        nodes[n]->GetNodeTM(0, world, true);
        // A negative determinant means that the matrix mirrors: scale (-1, 1, 1) gives -1, while a
        // rotation with a uniform scale of 2 gives 8 and keeps the corner order.
        bool const mirror = world.GetDeterminant() < 0.0;
        // Shared by the geometry faces and the UVW faces, so both skip the same faces and reverse
        // their corners under the same condition. Only the remap, the base and the output differ.
        auto append = [&](CFaceList const& list, std::vector<int> const& remap, int base,
                          std::vector<std::vector<int> >& into) {
            for (int f = 0; f < list.GetSize(); ++f) {
                if (!kept[size_t(f)])
                    continue;
                std::vector<int> corners = FaceOf(list, f);
                if (mirror)
                    std::reverse(corners.begin(), corners.end());
                // The remap was built from the same kept faces, so no corner met here maps to -1.
                // The base then moves the index past the records of earlier nodes.
                for (int& i : corners) i = remap[size_t(i)] + base;
                into.push_back(corners);
            }
        };
        C3DPointList const& points = *object.GetPointList();
        std::vector<int> const remap = UsedInOrder(faces, kept, points.GetCount());
        // Taken before this node's points are pushed, so it is the number of points that earlier
        // nodes contributed.
        int const base = int(out.points.size());
        append(faces, remap, base, out.faces);
        // Points are pushed in the order in which UsedInOrder numbered them, so source point i
        // lands exactly at remap[i] + base, the index already written into the faces.
        for (int i = 0; i < points.GetCount(); ++i) {
            if (remap[size_t(i)] < 0)
                continue;
            // A copy is transformed, so the source object keeps its local coordinates for the next
            // row of the test and for the real merge.
            C3DTPoint<float> p = points[i];
            p *= world;
            out.points.push_back(p);
        }
        CUVWChannel const* const uv = static_cast<CUVWChannel const*>(object.GetChannelByID(kUVID, kChannelUVW));
        CUVWPointList const& values = *uv->GetUVWPointList();
        // UVW values are numbered apart from the points: a value can be unused while the point
        // with the same index is used, and the other way round.
        std::vector<int> const uvRemap = UsedInOrder(*uv->GetFaceList(), kept, values.GetCount());
        // The size of uvs is read before the loop below adds this node's values, so it serves as
        // the base in the same way as for the points.
        append(*uv->GetFaceList(), uvRemap, int(out.uvs.size()), out.uvFaces);
        for (int i = 0; i < values.GetCount(); ++i)
            if (uvRemap[size_t(i)] >= 0)
                out.uvs.push_back(values[i]);
    }
    return out;
}

TEST(ConcatenateTest, FilteredMergeHoldsOnlyWhatTheKeptFacesUse) {
    // A merge per material copies only the points and UVW values its faces
    // use: it must end as the plain merge of those faces, whatever the
    // node's placement (moved, mirrored) or how the materials interleave,
    // and whether the faces use a large share of the lists or a few points
    // of a large mesh (material 4: two faces of the plane).
    CubeScene cubes;
    cubes.Add(0, 1, true, 1);
    cubes.Add(10, -1, true, 1);
    C3DSceneNode* const plane =
        CreatePlane(C3DTPoint<float>(0, 0, 0), C3DTVector<float>(0, 0, 1), 4, 4, 12, 10, true, 1, kUVID);
    C4x4TMatrix<float> turned, placed;
    // The plane is turned, doubled in size and moved, so its points show errors that a plain
    // offset would hide. The transform does not mirror, in contrast to the second cube's.
    turned.InitRotation(0.7, 0, 0, 1);
    turned.PreScale(2, 2, 2);
    placed.SetTranslation(0, 3, 1);
    plane->AddKey(0, new C3DMatrixKey(placed * turned));
    cubes.scene.AddNode(nullptr, plane, true);
    cubes.nodes.Add(plane);
    // Materials 1 to 3 in an order that leaves every point list with
    // unused points between used ones; the second cube has no material 3.
    for (int n = 0; n < cubes.nodes.GetSize(); ++n) {
        C3DFaceList& faces = *cubes.nodes[n]->GetGeomObject()->GetFaceList();
        // The first cube's faces get materials 1, 2, 3, 1, 2, 3, the second cube's 2, 1, 2, 1, 2,
        // 1, and the plane's start with 3, 1, 2. Neighbouring faces thus differ, and the kept
        // faces are never one solid run.
        for (int f = 0; f < faces.GetSize(); ++f)
            faces.GetFaceProperties(unsigned(f))[1] = unsigned(1 + (f * 7 + n) % (n == 1 ? 2 : 3));
        cubes.nodes[n]->GetGeomObject()->Invalidate(kUpdateMaterials, true);
    }
    // Done after the loop, which would otherwise overwrite it: faces 17 and 61 had received
    // materials 2 and 1. They lie far apart, so the few points they use are scattered over the
    // plane's list.
    for (unsigned int f : {61u, 17u})
        plane->GetGeomObject()->GetFaceList()->GetFaceProperties(f)[1] = 4;
    // Keeping 3 drops the second cube altogether, and leaving 3 out keeps it whole. Keeping 4 uses
    // the plane alone, and leaving 4 out takes everything but two of its faces.
    struct {
        unsigned int material;
        bool match;
    } const rows[] = {{1, true}, {2, true}, {3, true}, {3, false}, {4, true}, {4, false}};
    for (auto const& row : rows) {
        SCOPED_TRACE(std::to_string(row.material) + (row.match ? " kept" : " left out"));
        PlainMerge const expected = MergePlainly(cubes.nodes, row.material, row.match);
        C3DConcatenateFilter filter;
        filter.SetMaterial(row.material, row.match);
        C3DObject target;
        ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, &filter));
        ASSERT_EQ(target.GetPointNbr(), int(expected.points.size()));
        for (int i = 0; i < target.GetPointNbr(); ++i) {
            C3DTPoint<float> const& p = (*target.GetPointList())[i];
            C3DTPoint<float> const& e = expected.points[size_t(i)];
            // Positions are compared with a tolerance because the two merges may round their
            // matrix arithmetic differently. The UVW values further down are only copied, so they
            // must match exactly.
            EXPECT_NEAR(p.x, e.x, 1e-5) << i;
            EXPECT_NEAR(p.y, e.y, 1e-5) << i;
            EXPECT_NEAR(p.z, e.z, 1e-5) << i;
        }
        ASSERT_EQ(target.GetFaceNbr(), int(expected.faces.size()));
        CUVWChannel const* const uv = static_cast<CUVWChannel const*>(target.GetChannelByID(kUVID, kChannelUVW));
        ASSERT_NE(uv, nullptr);
        ASSERT_EQ(uv->GetUVWPointList()->GetCount(), int(expected.uvs.size()));
        for (int i = 0; i < uv->GetUVWPointList()->GetCount(); ++i) {
            CUVWPoint const& value = (*uv->GetUVWPointList())[i];
            EXPECT_TRUE(value.u == expected.uvs[size_t(i)].u && value.v == expected.uvs[size_t(i)].v) << i;
        }
        for (int f = 0; f < target.GetFaceNbr(); ++f) {
            EXPECT_EQ(FaceOf(*target.GetFaceList(), f), expected.faces[size_t(f)]) << f;
            EXPECT_EQ(FaceOf(*uv->GetFaceList(), f), expected.uvFaces[size_t(f)]) << f;
        }
    }
}

// The first cube's object is a source and the target at once. Its 8 points and 6 faces must be
// read as they were before the merge; reading the lists while they are being filled would give
// wrong counts or indexes.
TEST(ConcatenateTest, TargetAmongItsSourcesReadsASnapshot) {
    CubeScene cubes;
    C3DSceneNode* const first = cubes.Add(0, 1, true, 1);
    cubes.Add(3, 1, true, 1);
    C3DGeomObject* const target = first->GetGeomObject();
    ASSERT_TRUE(target->Concatenate(&cubes.scene, cubes.nodes, nullptr));
    EXPECT_EQ(target->GetPointNbr(), 16);
    EXPECT_EQ(target->GetFaceNbr(), 12);
    // Both cubes have the same local points and the first node has no offset, so point 8 is point
    // 0 moved by the second node's 3.
    EXPECT_FLOAT_EQ((*target->GetPointList())[8].x, (*target->GetPointList())[0].x + 3);
    CChannel const* const uv = target->GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(uv, nullptr);
    EXPECT_EQ(uv->GetPointList()->GetCount(), 8);
}

// Given objects instead of nodes, the merge has no transforms to apply, so the node's offset of 4
// must not show up in the target.
TEST(ConcatenateTest, BareObjectsKeepTheirCoordinatesAndLoseTheirScene) {
    CubeScene cubes;
    cubes.Add(4, 1, true, 1);
    C3DGeomObject* const object = cubes.nodes[0]->GetGeomObject();
    CXArray<C3DGeomObject*, C3DGeomObject*> objects;
    objects.Add(object);
    // The same object is listed twice, and each entry counts: 8 points taken twice give the 16
    // expected below.
    objects.Add(object);
    C3DObject target;
    // An empty list of sources is reported as false, and the same target can still be used for the
    // real merge that follows.
    EXPECT_FALSE(target.Concatenate(&cubes.scene, CXArray<C3DGeomObject*, C3DGeomObject*>(), nullptr));
    ASSERT_TRUE(target.Concatenate(&cubes.scene, objects, nullptr));
    EXPECT_EQ(target.GetPointNbr(), 16);
    // Point 8 opens the second copy. It equals the object's own point 0, without the 4 that the
    // node would add.
    EXPECT_FLOAT_EQ((*target.GetPointList())[8].x, (*object->GetPointList())[0].x);
    // The merge leaves the source object without a scene pointer, yet the node still holds the
    // object, as the next check shows.
    EXPECT_EQ(object->GetScene(), nullptr);
    EXPECT_EQ(cubes.nodes[0]->GetBaseObject(), object);
}

TEST(ConcatenateTest, FilterComparesFrontAndBackMaterials) {
    // This cube is never added to a scene, so the test owns the node and frees it through the
    // unique_ptr.
    std::unique_ptr<C3DSceneNode> node(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 5, kNewChannelID));
    C3DGeomObject* const cube = node->GetGeomObject();
    C3DFaceList& faces = *cube->GetFaceList();
    faces.SetBackFaceMaterial(0, 6);  // face 0: front 5, back 6; the others back = front
    struct Row {
        C3DConcatenateFilter::MaterialFilterMode mode;
        // In the front mode only the front half is compared, which is why the rows can pair 5 with
        // 9, a material that no face has.
        FBMaterialID pair;
        bool include;
        bool face0;
        bool face1;
    };
    // Face 0 is 5/6 and face 1 is 5/5. The pair {5, 6} therefore takes face 0 only and {5, 5} face
    // 1 only, and leaving {5, 5} out gives face 0 again. The front mode sees 5 on both faces and
    // cannot tell them apart.
    Row const rows[] = {
        {C3DConcatenateFilter::kNoMaterialFilter, {0, 0}, false, true, true},
        {C3DConcatenateFilter::kFilterFrontMaterial, {5, 9}, true, true, true},
        {C3DConcatenateFilter::kFilterFrontMaterial, {5, 9}, false, false, false},
        {C3DConcatenateFilter::kFilterFrontBackMaterials, {5, 6}, true, true, false},
        {C3DConcatenateFilter::kFilterFrontBackMaterials, {5, 5}, true, false, true},
        {C3DConcatenateFilter::kFilterFrontBackMaterials, {5, 5}, false, true, false},
    };
    C3DFace face;
    for (Row const& row : rows) {
        C3DConcatenateFilter filter;
        Restrict(filter, row.mode, row.pair.front, row.pair.back, row.include);
        // Only the row without a filter should report that no material filtering is needed.
        EXPECT_EQ(filter.PerformMaterialFiltering(), row.mode != C3DConcatenateFilter::kNoMaterialFilter);
        ASSERT_TRUE(faces.GetFace(0, face));
        EXPECT_EQ(filter.ProcessFace(cube, face), row.face0) << int(row.mode) << " " << row.pair.front << "/" << row.pair.back;
        ASSERT_TRUE(faces.GetFace(1, face));
        EXPECT_EQ(filter.ProcessFace(cube, face), row.face1) << int(row.mode) << " " << row.pair.front << "/" << row.pair.back;
    }
}

TEST(ConcatenateTest, BackFaceUVWChannelsOfTheMaterialsAreCarriedOver) {
    // A material whose diffuse map reads back faces through channel 78: the
    // sources only have the front channel, so the merged object gets a copy
    // of it under 78, while the sources keep no trace of the copy.
    constexpr unsigned int kBackUVID = 78;
    struct {
        C3DConcatenateFilter::MaterialFilterMode mode;
        unsigned int frontMaterial;  // 0: the cubes' material
        bool backChannel;
    } const cases[] = {
        {C3DConcatenateFilter::kNoMaterialFilter, 0, true},       // every material of the scene
        {C3DConcatenateFilter::kFilterFrontMaterial, 0, true},    // the filter's material
        {C3DConcatenateFilter::kFilterFrontMaterial, 999, false}, // a material the scene lacks
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frontMaterial);
        CubeScene cubes;
        // The list chooses the ID, so it is read back below and handed to the cubes; a fixed
        // number might not match the material created here.
        C3DMaterial* const material = cubes.scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        material->SetFlag(kMaterialBackUVWChannel, true);
        // The map is created on the front channel 77 and then given 78 for back faces. No source
        // has a channel 78, so the merge has to make it from 77.
        material->AddMaterialMap("wood.png", kUVID, kMapDiffuse, kMapProjectionNone)->SetChannelID(kBackUVID, false);
        unsigned int const id = material->GetMaterialID();
        C3DSceneNode* const first = cubes.Add(0, 1, true, id);
        cubes.Add(10, 1, true, id);
        // Include false: every face of material `id` takes part when the
        // filter names another one.
        unsigned int const named = c.frontMaterial ? c.frontMaterial : id;
        C3DConcatenateFilter filter;
        // In the last case the filter leaves out material 999, so both cubes still take part and
        // give 12 faces. No back channel is made all the same, because the named material is not
        // in the scene.
        Restrict(filter, c.mode, named, C3DFaceList::kNoMaterial, named == id);

        C3DObject target;
        ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, &filter));
        ASSERT_EQ(target.GetFaceNbr(), 12);
        CChannel* const back = target.GetChannelByID(kBackUVID, kChannelUVW);
        ASSERT_EQ(back != nullptr, c.backChannel);
        // The source must end with its single front channel, whether or not a back channel was
        // made for the merge.
        EXPECT_EQ(first->GetGeomObject()->GetChannels()->GetSize(), 1);
        if (!back)
            continue;
        EXPECT_FALSE(back->IsOneFlagSet(0x1000000));
        CChannel* const front = target.GetChannelByID(kUVID, kChannelUVW);
        // The back channel is a full copy: as many values as the front one and the same corner
        // indexes on all 12 faces.
        ASSERT_EQ(back->GetFaceList()->GetSize(), 12);
        EXPECT_EQ(back->GetPointList()->GetCount(), front->GetPointList()->GetCount());
        for (int f = 0; f < 12; ++f)
            EXPECT_EQ(FaceOf(*back->GetFaceList(), f), FaceOf(*front->GetFaceList(), f));
    }
}

TEST(ConcatenateTest, BackFaceUVWChannelsReachEveryInstanceOfASharedObject) {
    // One cube object on two nodes: the temporary back channel made on the
    // shared object must still be there when its second node is copied.
    constexpr unsigned int kBackUVID = 78;
    CubeScene cubes;
    C3DMaterial* const material = cubes.scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->SetFlag(kMaterialBackUVWChannel, true);
    material->AddMaterialMap("wood.png", kUVID, kMapDiffuse, kMapProjectionNone)->SetChannelID(kBackUVID, false);
    C3DSceneNode* const first = cubes.Add(0, 1, true, material->GetMaterialID());
    // The second node gets an instance of the first node's object and not a new cube, so both
    // nodes lead to the same geometry and the same channels.
    C3DSceneNode* const second = new C3DSceneNode(C3DScene::CreateObjectInstance(first->GetBaseObject()));
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(10, 0, 0);
    second->AddKey(0, new C3DMatrixKey(matrix));
    cubes.scene.AddNode(nullptr, second, true);
    cubes.nodes.Add(second);

    C3DObject target;
    ASSERT_TRUE(target.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    ASSERT_EQ(target.GetFaceNbr(), 12);
    CChannel* const back = target.GetChannelByID(kBackUVID, kChannelUVW);
    CChannel* const front = target.GetChannelByID(kUVID, kChannelUVW);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->GetPointList()->GetCount(), front->GetPointList()->GetCount());
    for (int f = 0; f < 12; ++f) {
        // Faces 6 to 11 are the telling ones: if the temporary channel were removed after the
        // first node, the second node's faces would have no mapping and stay inactive.
        EXPECT_TRUE(back->GetFaceList()->IsFaceActive(unsigned(f))) << f;
        EXPECT_EQ(FaceOf(*back->GetFaceList(), f), FaceOf(*front->GetFaceList(), f)) << f;
    }
    // Once both nodes are copied, the shared object must be back to its front channel alone.
    EXPECT_EQ(first->GetGeomObject()->GetChannels()->GetSize(), 1);
}

// A mesh object posing as a curve.
class CurveLike : public C3DObject {
public:
    // Changing the kind is enough to make the object count as a curve in the merge; its points and
    // faces stay those of an ordinary mesh object.
    CurveLike() { m_kind = kObjectCurve; }
};

// The target's kind decides which sources take part: the mesh target takes the cube and skips the
// curve, the curve target does the opposite. Each source has 6 faces, so 12 would mean that the
// two were mixed.
TEST(ConcatenateTest, CurvesAndMeshesAreNotMixed) {
    CubeScene cubes;
    cubes.Add(0, 1, false, 1);
    // A spare cube that only lends its points and faces to the curve. It never enters the scene,
    // so the test frees it.
    std::unique_ptr<C3DSceneNode> mesh(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, false, 1, kNewChannelID));
    CurveLike* const curve = new CurveLike;
    curve->Init(8, 6, 4, false, 0, kNewChannelID);
    *curve->GetPointList() = *mesh->GetGeomObject()->GetPointList();
    *curve->GetFaceList() = *mesh->GetGeomObject()->GetFaceList();
    C3DSceneNode* const curveNode = new C3DSceneNode(curve);
    cubes.scene.AddNode(nullptr, curveNode, true);
    cubes.nodes.Add(curveNode);

    C3DObject meshTarget;
    ASSERT_TRUE(meshTarget.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    EXPECT_EQ(meshTarget.GetFaceNbr(), 6);
    CurveLike curveTarget;
    ASSERT_TRUE(curveTarget.Concatenate(&cubes.scene, cubes.nodes, nullptr));
    EXPECT_EQ(curveTarget.GetFaceNbr(), 6);
    EXPECT_EQ(curveTarget.GetPointNbr(), 8);
    // An object kept out of concatenation counts for nothing.
    curve->SetFlag(kObjectEmpty, true);
    // With the curve flagged as empty, the only source left is the cube, which a curve target does
    // not take, so nothing remains to merge.
    CurveLike nothing;
    EXPECT_FALSE(nothing.Concatenate(&cubes.scene, cubes.nodes, nullptr));
}

}  // namespace
}  // namespace kelvane
