// Face views: in-place edits of one face through the pool, index queries and
// the point-flag queries over the context's points.
#include "3DModule/Face.h"

#include <gtest/gtest.h>

#include <vector>

#include "3DModule/ChannelFaceList.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::FaceOf;
using facelist_testing::Fill;
using facelist_testing::SetPoints;

// Copies the corners through the view's own pointer and count, so comparing the result with
// FaceOf, which reads the list, shows whether the view still points at the live pool entry.
std::vector<int> Corners(CFace const& face) { return std::vector<int>(face.m_indexes, face.m_indexes + face.m_count); }

TEST(FaceTest, EditsFollowThePool) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2, 3}, {0, 1, 2}, {5, 1, 5, 2}});
    CFace face;
    ASSERT_TRUE(list.GetFace(0, face));
    EXPECT_FALSE(list.GetFace(3, face));
    face.Flip();
    EXPECT_EQ(FaceOf(list, 0), (std::vector<int>{3, 2, 1, 0}));
    list.GetFace(1, face);
    face.Flip();
    EXPECT_EQ(FaceOf(list, 1), (std::vector<int>{2, 1, 0}));

    list.GetFace(2, face);
    // Only one of the two corners 5 goes, and it is the later one: {5, 1, 5, 2} becomes {5, 1, 2},
    // not {1, 5, 2}.
    EXPECT_TRUE(face.RemoveIndex(5));
    EXPECT_EQ(Corners(face), (std::vector<int>{5, 1, 2}));
    EXPECT_EQ(face.GetFlags() & kFaceDegenerate, 0u);
    EXPECT_TRUE(face.RemoveIndex(1));  // a triangle loses a corner
    EXPECT_EQ(face.GetFlags() & kFaceDegenerate, kFaceDegenerate);
    EXPECT_FALSE(face.RemoveIndex(9));

    // The face has two corners and the degenerate flag at this point, so this also checks that
    // setting a full shape clears the flag.
    face.SetQuadrangle(4, 5, 6, 7);
    EXPECT_EQ(FaceOf(list, 2), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(face.GetFlags(), 0u);
    face.SetTriangle(1, 2, 3);
    EXPECT_TRUE(face.IsTriangular());
    // Growing past the entry's room moves it; the view follows.
    for (int v = 10; v < 20; ++v) face.AddIndex(v);
    // The triangle's 3 corners plus the 10 added.
    EXPECT_EQ(face.m_count, 13);
    EXPECT_EQ(Corners(face), FaceOf(list, 2));
    EXPECT_EQ(FaceOf(list, 0), (std::vector<int>{3, 2, 1, 0}));
}

// AddIndex and RemoveIndex judge two corners differently: growing to two clears the degenerate
// flag here, while shrinking a triangle to two sets it in EditsFollowThePool.
TEST(FaceTest, AddIndexCountsTwoCornersAsUsable) {
    CUVWFaceList list;
    list.SetSize(1, kSetSizeDefault, 0);
    CFace face;
    list.GetFace(0, face);
    face.AddIndex(4);
    EXPECT_EQ(face.GetFlags(), static_cast<unsigned int>(kFaceDegenerate));
    face.AddIndex(5);
    EXPECT_EQ(face.GetFlags(), 0u);
}

TEST(FaceTest, IndexQueries) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {1, 2, 1}, {1, 2, 3}, {3, 1, 2}, {3, 2, 1}, {}});
    CFace f[6];
    for (unsigned int i = 0; i < 6; ++i) list.GetFace(i, f[i]);

    // The answer is the position of the edge's first corner: 2 to 0 is the closing edge and starts
    // at position 2. With the last argument false the direction no longer matters, so 0 to 2 finds
    // the same edge.
    EXPECT_EQ(f[0].IsFaceEdge(2, 0, true), 2);
    EXPECT_EQ(f[0].IsFaceEdge(0, 2, true), -1);
    EXPECT_EQ(f[0].IsFaceEdge(0, 2, false), 2);
    EXPECT_EQ(f[0].IsFacePoint(2), 2);
    EXPECT_EQ(f[0].IsFacePoint(7), -1);

    struct Row {
        int a, b;
        bool cyclic, equal;
    } const rows[] = {{2, 3, true, true},  {2, 4, true, false}, {2, 3, false, false},
                      {2, 2, false, true}, {5, 5, true, true},  {2, 0, true, false}};
    for (Row const& row : rows)
        EXPECT_EQ(f[row.a].CompareIndexes(f[row.b], row.cyclic), row.equal) << row.a << " vs " << row.b;

    // The result is neither a count nor a mask of positions: replacing positions 0 and 2 of {1, 2,
    // 1} gives 5, while replacing only position 1 of {7, 2, 7} gives 1. An absent index gives 0.
    EXPECT_EQ(f[1].ReplaceIndex(4, 4), 0);
    EXPECT_EQ(f[1].ReplaceIndex(4, 9), 0);
    EXPECT_EQ(f[1].ReplaceIndex(1, 7), 5);
    EXPECT_EQ(Corners(f[1]), (std::vector<int>{7, 2, 7}));
    EXPECT_EQ(f[1].ReplaceIndex(2, 8), 1);
}

TEST(FaceTest, PointFlagQueriesAndCenter) {
    C3DPointList points;
    SetPoints(points, {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {5, 5, 5}});
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {1, 2, 3}});
    CGeomInfo context(&list, &points);
    CFace face;
    list.GetFace(0, face);

    C4DPoint center;
    face.GetCenter(&context, center);
    ASSERT_EQ(center.GetCount(), 3);
    EXPECT_NEAR(center[0], 2.0 / 3.0, 1e-12);
    EXPECT_NEAR(center[1], 2.0 / 3.0, 1e-12);
    EXPECT_EQ(center[2], 0.0);

    points[1].m_flags = 0x10;
    EXPECT_TRUE(face.IsOnePointFlagSet(&context, 0x10, true));
    // The answer has three states and is not a count: 0 for no point, 1 for some, 2 for all. Two
    // of the three points lack the flag, yet asking for false still gives 1.
    EXPECT_EQ(face.IsPointFlagSet(&context, 0x10, true), 1);
    EXPECT_EQ(face.IsPointFlagSet(&context, 0x10, false), 1);
    face.SetPointFlag(&context, 0x10, true);
    EXPECT_EQ(face.IsPointFlagSet(&context, 0x10, true), 2);
    EXPECT_EQ(points[3].m_flags, 0u);
    // The points keep their flags, but a face marked as having lost its geometry no longer answers
    // for them.
    face.SetFlags(kFaceLostGeometry, true);
    EXPECT_FALSE(face.IsOnePointFlagSet(&context, 0x10, true));
    EXPECT_EQ(face.IsPointFlagSet(&context, 0x10, true), 0);
}

}  // namespace
}  // namespace kelvane
