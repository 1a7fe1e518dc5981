// Normal channels: flags and lists of each kind, the specified-normal weld
// comparison, face normals, cleaning of the recomputed kinds and the vector
// forwarding of axis swaps and transforms.
#include "3DModule/NormalChannel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "3DModule/UVWChannel.h"
#include "ChannelFixtures.h"

namespace kelvane {
namespace {

using channel_testing::Mesh;
using channel_testing::NewChannel;
using facelist_testing::AllFaces;
using facelist_testing::Faces;
using facelist_testing::Flags;
using channel_testing::SquareFaces;
using channel_testing::SquarePoints;

constexpr double kDegree = 3.14159265358979323846 / 180.0;

C3DTVector<float> UnitAt(double degrees, unsigned int flags = 0) {
    return C3DTVector<float>(float(std::cos(degrees * kDegree)), float(std::sin(degrees * kDegree)), 0.0f, flags);
}

TEST(NormalChannelTest, EachKindStartsStaleWithItsLists) {
    CSpecNormalChannel spec;
    CPointNormalChannel smooth;
    CFaceNormalChannel flat;
    struct Row {
        CChannel const* channel;
        unsigned int flags;
        bool faceList;
        bool recomputed;
    } const rows[] = {
        {&spec, kChannelRecomputable | kChannelStale | kChannelSkipNullNormals, true, false},
        {&smooth, kChannelRecomputable | kChannelStale | kChannelGenerated, true, true},
        {&flat, kChannelRecomputable | kChannelStale | kChannelGenerated, false, true},
    };
    for (Row const& row : rows) {
        EXPECT_EQ(row.channel->GetFlags(), row.flags) << row.channel->GetTypeString().GetString();
        EXPECT_EQ(row.channel->GetFaceList() != nullptr, row.faceList);
        EXPECT_EQ(row.channel->CanBeRecomputed(), row.recomputed);
        EXPECT_STREQ(row.channel->GetPointList()->GetRuntimeClassDescriptor()->className, "C3DVectorList");
    }
    EXPECT_STREQ(spec.GetNormalFaceList()->GetRuntimeClassDescriptor()->className, "CNormalFaceList");
    EXPECT_EQ(smooth.GetSmoothAngle(), 1.0f);
}

TEST(NormalChannelTest, SpecifiedNormalsCompareByAngle) {
    CSpecNormalChannel channel;
    C3DTVector<float> const base = UnitAt(0);
    struct Row {
        C3DTVector<float> a;
        C3DTVector<float> b;
        double tolerance;
        bool equal;
    } const rows[] = {
        {base, UnitAt(17), 0.1, true},  // 0.1 x pi is 18 degrees
        {base, UnitAt(20), 0.1, false},
        {base, UnitAt(0), 0.0, true},
        {base, UnitAt(0.001), 0.0, false},
        {UnitAt(0, kNormalNull), UnitAt(90, kNormalNull), 0.1, true},  // both unknown
        {UnitAt(0, kNormalNull), UnitAt(0), 0.1, false},
    };
    for (Row const& row : rows) EXPECT_EQ(channel.Compare(&row.a, &row.b, row.tolerance), row.equal) << row.tolerance;
    EXPECT_TRUE(channel.Compare(&rows[5].a, &rows[5].a, 0.1)) << "the same record";
}

TEST(NormalChannelTest, NormalizeRetiresFacesThatHaveOnlyNullNormals) {
    std::vector<C3DTVector<float> > const normals = {C3DTVector<float>(0, 0, 2), C3DTVector<float>(0, 0, 0),
                                                     C3DTVector<float>(0, 0, 0)};
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(normals, {{0, 1, 2}, {1, 2, 1}});
    EXPECT_TRUE(channel->Normalize());
    C3DVectorList const& vectors = *channel->GetNormalVectorList();
    EXPECT_EQ(vectors[0].z, 1.0f);
    EXPECT_EQ(vectors[0].m_flags, 0u);
    EXPECT_EQ(vectors[1].m_flags, unsigned(kNormalNull));
    EXPECT_EQ(AllFaces(*channel->GetFaceList()), (Faces{{0, 1, 2}, {}}));
    EXPECT_EQ(Flags(*channel->GetFaceList()), (std::vector<unsigned int>{0, kFaceInactive}));
    EXPECT_FALSE(channel->IsFlagSet(kChannelUnusable));

    CSpecNormalChannel* allNull = NewChannel<CSpecNormalChannel>(normals, {{1, 2, 1}});
    EXPECT_FALSE(allNull->Normalize());
    EXPECT_TRUE(allNull->IsFlagSet(kChannelUnusable));
    DeleteMe(channel);
    DeleteMe(allNull);
}

TEST(NormalChannelTest, NormalFrontierComparesTheNormalsAcrossAndAlongTheEdge) {
    Mesh mesh(SquarePoints(), SquareFaces());
    C3DEdge const diagonal(0, 2);
    // Face 0 uses one normal at every corner; face 1 one tilted by 30 degrees.
    std::vector<C3DTVector<float> > const normals = {UnitAt(0), UnitAt(30)};
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(normals, {{0, 0, 0}, {1, 1, 1}});
    struct Row {
        double degrees;
        bool broken;
    } const rows[] = {{20, true}, {40, false}};
    for (Row const& row : rows)
        EXPECT_EQ(channel->IsNormalFrontier(&mesh.context, row.degrees * kDegree, diagonal, 0, 1), row.broken);
    EXPECT_TRUE(channel->IsNormalFrontier(&mesh.context, 1.0, C3DEdge(1, 2), 0, 1)) << "face 1 lacks point 1";

    // Along the edge inside face 0: the normal turns at point 2.
    CSpecNormalChannel* turning = NewChannel<CSpecNormalChannel>(normals, {{0, 0, 1}, {0, 1, 1}});
    EXPECT_TRUE(turning->IsNormalFrontier(&mesh.context, 20 * kDegree, diagonal, 0, 1));

    *channel->GetFaceList()->GetFaceProperties(1) = kFaceLostGeometry;
    EXPECT_TRUE(channel->IsNormalFrontier(&mesh.context, 40 * kDegree, diagonal, 0, 1));
    *channel->GetFaceList()->GetFaceProperties(1) = kFaceDegenerate;
    EXPECT_FALSE(channel->IsNormalFrontier(&mesh.context, 20 * kDegree, diagonal, 0, 1));
    DeleteMe(channel);
    DeleteMe(turning);
}

TEST(NormalChannelTest, FaceNormalsAreTheUnitNormalsOfTheActiveFaces) {
    Mesh mesh(SquarePoints(), {{0, 1, 2}, {0, 3, 2}, {0, 2, 2}});
    *mesh.object.GetFaceList()->GetFaceProperties(2) = kFaceDegenerate;
    CFaceNormalChannel channel;
    channel.InitNormals(&mesh.context);
    C3DVectorList const& normals = *channel.GetNormalVectorList();
    ASSERT_EQ(normals.GetCount(), 3);
    EXPECT_FLOAT_EQ(normals[0].z, 1.0f);
    EXPECT_FLOAT_EQ(normals[1].z, -1.0f);
    EXPECT_EQ(normals[2].z, 0.0f) << "inactive faces keep what they had";
    EXPECT_FALSE(channel.IsFlagSet(kChannelStale));

    // Up to date: nothing is recomputed until the channel goes stale.
    (*mesh.object.GetPointList())[1] = C3DTPoint<float>(1, 0, 5);
    channel.InitNormals(&mesh.context);
    EXPECT_FLOAT_EQ(normals[0].z, 1.0f);
    EXPECT_FALSE(channel.Clean(&mesh.context, nullptr, nullptr));
    EXPECT_TRUE(channel.IsFlagSet(kChannelStale));
    channel.InitNormals(&mesh.context);
    EXPECT_LT(normals[0].z, 1.0f);
}

TEST(NormalChannelTest, SmoothedNormalsAreOnlyMarkedStaleByCleaning) {
    CPointNormalChannel channel;
    channel.SetFlag(kChannelStale, false);
    CIndexMap faceMap;
    faceMap.Add(0xFFFFFFFFu);
    EXPECT_FALSE(channel.Clean(nullptr, &faceMap, nullptr));
    EXPECT_TRUE(channel.IsFlagSet(kChannelStale));
}

TEST(NormalChannelTest, SwapsAndTransformsReachTheVectors) {
    CSpecNormalChannel channel;
    C3DVectorList& vectors = *channel.GetNormalVectorList();
    vectors.SetSize(1, false, -1);
    vectors[0] = C3DTVector<float>(1, 0, 0);
    EXPECT_TRUE(channel.SwapCoordinates(2));  // x <-> z
    EXPECT_EQ(vectors[0].z, 1.0f);
    C4x4TMatrix<float> identity;
    EXPECT_FALSE(channel.MatrixTransform(identity, static_cast<_POINT_PROPERTIES>(0), true, 0, -1));
    CUVWChannel uvw;
    EXPECT_FALSE(static_cast<CChannel&>(uvw).SwapCoordinates(2)) << "texture coordinates have no axes to swap";
}

}  // namespace
}  // namespace kelvane
