// UVW, vertex-colour and weight channels: value comparisons, UV and colour
// seam tests and seam flags, weight limits, normalisation and per-point
// conversion, and per-corner weights through copies and the archive.
#include "3DModule/UVWChannel.h"

#include <gtest/gtest.h>

#include <vector>

#include "ArchiveTestTools.h"
#include "ChannelFixtures.h"

namespace kelvane {
namespace {

using channel_testing::Mesh;
using channel_testing::NewChannel;
using channel_testing::SquareFaces;
using channel_testing::SquarePoints;
using facelist_testing::AllFaces;
using facelist_testing::Faces;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

C3DEdge const kDiagonal(0, 2);  // the edge the two square triangles share

// Overwrites the face's whole property word in the channel's own face list, so flags set earlier
// on that face are lost. The frontier tests below use it to take one side of an edge, then both,
// out of play.
void Retire(CChannel& channel, unsigned int face) {
    *channel.GetFaceList()->GetFaceProperties(face) = kFaceDegenerate | kFaceLostGeometry;
}

// ---- UV seams ---------------------------------------------------------------------------------------

TEST(UVWChannelTest, UVFrontierComparesTheValuesAtBothEndsWithinTheTolerance) {
    // One mesh serves both channels, because the frontier test reads the edge and faces from the
    // context and the values from the channel it is called on.
    Mesh mesh(SquarePoints(), SquareFaces());
    // Face 1 uses its own records: (0.5, 0, 0) at point 0, an equal copy at point 2.
    std::vector<CUVWPoint> const values = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0.5f, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    CUVWChannel* own = NewChannel<CUVWChannel>(values, {{0, 1, 2}, {3, 4, 5}});
    CUVWChannel* shared = NewChannel<CUVWChannel>(values, {{0, 1, 2}, {0, 2, 5}});
    // At point 0 face 0 holds U 0 and face 1 holds U 0.5, while the two records at point 2 are
    // equal. The gap of 0.5 is a seam at tolerances 0 and 0.4 and none at 0.6, so one differing
    // end is enough.
    struct Row {
        float tolerance;
        bool seam;
    } const rows[] = {{0.0f, true}, {0.6f, false}, {0.4f, true}};
    for (Row const& row : rows) {
        EXPECT_EQ(own->IsUVFrontier(&mesh.context, row.tolerance, kDiagonal, 0, 1), row.seam) << row.tolerance;
        // Both faces use records 0 and 2 along the diagonal, so there is no gap even at tolerance
        // 0.
        EXPECT_FALSE(shared->IsUVFrontier(&mesh.context, row.tolerance, kDiagonal, 0, 1)) << row.tolerance;
    }
    EXPECT_TRUE(shared->IsUVFrontier(&mesh.context, 0.0f, C3DEdge(1, 2), 0, 1)) << "face 1 lacks point 1";

    // The values alone gave no seam for this channel at 0.6 in the loop above, so the changed
    // answer comes from the retired face. The order matters: one face is retired, then the second
    // on top of it.
    Retire(*shared, 1);
    EXPECT_TRUE(shared->IsUVFrontier(&mesh.context, 0.6f, kDiagonal, 0, 1)) << "one face lost its geometry";
    Retire(*shared, 0);
    EXPECT_FALSE(shared->IsUVFrontier(&mesh.context, 0.0f, kDiagonal, 0, 1)) << "both did";
    DeleteMe(own);
    DeleteMe(shared);
}

TEST(UVWChannelTest, ShareUVFlagCountsTheUVGroupsAroundEachPoint) {
    // A closed fan of three triangles around point 0; the outer points share
    // one value each, the centre's values come from the row.
    Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(0, 1, 0),
               C3DTPoint<float>(-1, -1, 0)},
              {{0, 1, 2}, {0, 2, 3}, {0, 3, 1}});
    // Three different centre values make three groups and set both flags. With 0, 1, 1 the last
    // two faces use separate but equal records, which count as one group, so two groups set just
    // the seam flag. In the last row all faces share record 0 and nothing is set.
    struct Row {
        float centreU[3];
        Faces faces;
        unsigned int centreFlags;
    } const rows[] = {
        {{0, 1, 2}, {{0, 3, 4}, {1, 4, 5}, {2, 5, 3}}, kPointUVSeam | kPointSeveralUVGroups},
        {{0, 1, 1}, {{0, 3, 4}, {1, 4, 5}, {2, 5, 3}}, kPointUVSeam},
        {{0, 0, 0}, {{0, 3, 4}, {0, 4, 5}, {0, 5, 3}}, 0},
    };
    for (Row const& row : rows) {
        std::vector<CUVWPoint> values = {{row.centreU[0], 0, 0}, {row.centreU[1], 0, 0}, {row.centreU[2], 0, 0},
                                         {5, 5, 0}, {6, 6, 0}, {7, 7, 0}};
        CUVWChannel* channel = NewChannel<CUVWChannel>(values, row.faces);
        // Puts a stale flag on every point first. The exact comparisons below then hold only if
        // InitShareUVFlag clears old flags as well as setting new ones, which also matters because
        // the mesh is reused from row to row.
        mesh.object.GetPointList()->SetPointsFlags(kPointSeveralUVGroups, true);
        channel->InitShareUVFlag(&mesh.context, 0.0f, true);
        EXPECT_EQ(mesh.object.GetPointList()->GetPt(0).m_flags, row.centreFlags) << row.centreU[2];
        // Each outer point has the same record in both of its faces, for example record 3 at point
        // 1 in the first and last face, so it must end with no flags.
        for (int p = 1; p < 4; ++p) EXPECT_EQ(mesh.object.GetPointList()->GetPt(p).m_flags, 0u);
        bool const seam = row.centreFlags != 0;
        // The seam is marked on the channel's own records too: record 0 belongs to the centre,
        // record 3 to an outer point. The mask leaves the other bits of these records unchecked.
        EXPECT_EQ((channel->GetPointList()->GetPt(0).m_flags & kPointUVSeam) != 0, seam);
        EXPECT_EQ(channel->GetPointList()->GetPt(3).m_flags & kPointUVSeam, 0u);
        // The call must leave no use of the channel's graph outstanding when it returns.
        EXPECT_EQ(channel->GetGraphUses(), 0u);
        DeleteMe(channel);
    }
}

TEST(UVWChannelTest, ChannelsCompareEqualOnlyWithTheSameValuesAndFaces) {
    std::vector<CUVWPoint> const values = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    CUVWChannel* a = NewChannel<CUVWChannel>(values, {{0, 1, 2}});
    CUVWChannel* b = NewChannel<CUVWChannel>(values, {{0, 1, 2}});
    CVCChannel colours;
    EXPECT_TRUE(a->Compare(static_cast<CChannel const*>(b)));
    // The argument is seen as a plain CChannel, so the mismatch in kind has to be found at run
    // time and answered with false, as does the null pointer below.
    EXPECT_FALSE(a->Compare(static_cast<CChannel const*>(&colours)));
    EXPECT_FALSE(a->Compare(static_cast<CChannel const*>(nullptr)));
    *b->GetFaceList()->GetFaceProperties(0) = kFaceBorder;
    // Values and indices still match here, so a difference in face properties alone makes the
    // channels unequal. The property is set back to 0 afterwards so that the next check depends on
    // the changed w alone.
    EXPECT_FALSE(a->Compare(static_cast<CChannel const*>(b)));
    *b->GetFaceList()->GetFaceProperties(0) = 0;
    (*b->GetUVWPointList())[2].w = 1.0f;
    EXPECT_FALSE(a->Compare(static_cast<CChannel const*>(b)));
    DeleteMe(a);
    DeleteMe(b);
}

TEST(UVWChannelTest, ValueComparisonOfTexturePoints) {
    CUVWChannel channel;
    CUVWPoint const a(0, 0, 0);
    CUVWPoint const b(0.3f, 0.4f, 0);  // distance 0.5
    EXPECT_FALSE(channel.Compare(&a, &b, 0.0));
    EXPECT_TRUE(channel.Compare(&a, &a, 0.0));
    // The two tolerances sit just either side of 0.5 instead of on it, as 0.3f and 0.4f are not
    // exact. Since 0.4999 is larger than both component differences and still fails, the test
    // measures straight-line distance, not each component by itself.
    EXPECT_TRUE(channel.Compare(&a, &b, 0.5001));
    EXPECT_FALSE(channel.Compare(&a, &b, 0.4999));
}

// ---- colours ----------------------------------------------------------------------------------------

CVCPoint Colour(int red, int green = 0, int blue = 0, int alpha = 255) {
    // The casts wrap values outside 0 to 255, so 256 would become 0; callers must stay within the
    // byte range.
    return CVCPoint(CRGBColor(uint8_t(red), uint8_t(green), uint8_t(blue), uint8_t(alpha)));
}

TEST(VCChannelTest, ValueComparisonTruncatesTheToleranceToColourSteps) {
    CVCChannel channel;
    // On a 0 to 255 scale 0.01 is 2.55, cut to 2 steps: red 12 matches 10 and 13 does not. 0.003
    // is about 0.77, cut to 0, which demands equal colours, and then alpha counts too: 254 against
    // 255 fails. Rounding instead of cutting would let 13 and 11 pass.
    struct Row {
        double tolerance;
        CVCPoint b;
        bool equal;
    } const rows[] = {
        {0.01, Colour(12), true},         {0.01, Colour(13), false},
        {0.01, Colour(10, 0, 0, 0), true},  // alpha ignored
        {0.003, Colour(10), true},        {0.003, Colour(11), false},
        {0.003, Colour(10, 0, 0, 254), false},
    };
    CVCPoint const a = Colour(10);
    for (Row const& row : rows)
        EXPECT_EQ(channel.Compare(&a, &row.b, row.tolerance), row.equal)
            << row.tolerance << " " << int(row.b.color.red) << " " << int(row.b.color.alpha);
}

TEST(VCChannelTest, ColourFrontierLooksAlongTheEdgeAndItsNeighbours) {
    Mesh mesh(SquarePoints(), SquareFaces());
    // Unlike a UV seam, a colour seam can appear where both faces share every record. The
    // tolerance here is a whole number of colour steps: a change of 30 is a seam at 20 and not at
    // 40. In the last row both ends of the diagonal are 0 and the 30 sits at point 1, the far
    // corner of face 0.
    struct Row {
        std::vector<CVCPoint> values;
        int tolerance;
        bool seam;
    } const rows[] = {
        {{Colour(0), Colour(0), Colour(0), Colour(0)}, 0, false},
        {{Colour(0), Colour(0), Colour(30), Colour(0)}, 20, true},  // changes along the edge
        {{Colour(0), Colour(0), Colour(30), Colour(0)}, 40, false},
        {{Colour(0), Colour(30), Colour(0), Colour(0)}, 20, true},  // changes next to it
    };
    for (Row const& row : rows) {
        // Both faces share every record.
        CVCChannel* channel = NewChannel<CVCChannel>(row.values, {{0, 1, 2}, {0, 2, 3}});
        EXPECT_EQ(channel->IsVCFrontier(&mesh.context, row.tolerance, kDiagonal, 0, 1), row.seam) << row.tolerance;
        DeleteMe(channel);
    }
    // The point type is named because a braced list gives the compiler nothing to deduce it from.
    // Face 1 has red 30 at point 0 where face 0 has 0.
    CVCChannel* split = NewChannel<CVCChannel, CVCPoint>({Colour(0), Colour(0), Colour(0), Colour(30), Colour(0), Colour(0)},
                                               {{0, 1, 2}, {3, 4, 5}});
    EXPECT_TRUE(split->IsVCFrontier(&mesh.context, 20, kDiagonal, 0, 1));
    Retire(*split, 0);
    // No colours here differ by more than 30, so at tolerance 100 the seam can come only from the
    // retired face. With both faces retired the answer is false even at tolerance 0.
    EXPECT_TRUE(split->IsVCFrontier(&mesh.context, 100, kDiagonal, 0, 1));
    Retire(*split, 1);
    EXPECT_FALSE(split->IsVCFrontier(&mesh.context, 0, kDiagonal, 0, 1));
    DeleteMe(split);
}

TEST(VCChannelTest, FrontierFlagsMarkEveryCornerOfAQuadWhoseColoursChange) {
    Mesh mesh(SquarePoints(), {{0, 1, 2, 3}});
    // Neighbouring corners differ by 30, opposite corners 0 and 2 by 60. Tolerance 40 gives no
    // flags, so corners are compared along the quad's sides and not across it. The flagged row
    // comes first, so the second also shows that old flags are cleared from the mesh.
    struct Row {
        int tolerance;
        unsigned int flags;
    } const rows[] = {{20, kPointVCSeam}, {40, 0}};
    for (Row const& row : rows) {
        CVCChannel* channel =
            NewChannel<CVCChannel, CVCPoint>({Colour(0), Colour(30), Colour(60), Colour(30)}, {{0, 1, 2, 3}});
        channel->InitVCFrontierFlag(&mesh.context, row.tolerance, true);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(mesh.object.GetPointList()->GetPt(p).m_flags, row.flags) << p;
            EXPECT_EQ(channel->GetPointList()->GetPt(p).m_flags, row.flags) << p;
        }
        DeleteMe(channel);
    }
}

TEST(VCChannelTest, FrontierFlagsMarkPointsWhereFacesUseDifferentColours) {
    Mesh mesh(SquarePoints(), SquareFaces());
    // Point 0 takes red 0 in face 0 and red 50 in face 1; the rest is alike.
    CVCChannel* channel = NewChannel<CVCChannel, CVCPoint>({Colour(0), Colour(0), Colour(0), Colour(50)},
                                                 {{0, 1, 2}, {3, 2, 1}});
    channel->InitVCFrontierFlag(&mesh.context, 10, true);
    // Inside face 1, point 0 (red 50) also borders points 2 and 3 (red 0).
    std::vector<unsigned int> flags;
    for (int p = 0; p < 4; ++p) flags.push_back(mesh.object.GetPointList()->GetPt(p).m_flags);
    // Point 1 stays clear because it lies in face 0 alone, where all colours are 0. Its record 1
    // is also used by point 3, which is flagged, so mesh flags follow the point and not the
    // record.
    EXPECT_EQ(flags, (std::vector<unsigned int>{kPointVCSeam, 0, kPointVCSeam, kPointVCSeam}));
    // Record 0 has no colour change inside its own face; it is flagged because face 1 uses another
    // colour at the same point.
    EXPECT_EQ(channel->GetPointList()->GetPt(0).m_flags, unsigned(kPointVCSeam));
    DeleteMe(channel);
}

// ---- weights ------------------------------------------------------------------------------------------

std::vector<float> Weights(CWeightChannel const& channel) {
    std::vector<float> weights;
    for (int i = 0; i < channel.GetPointList()->GetCount(); ++i) weights.push_back((*channel.GetWeightPointList())[i].weight);
    return weights;
}

TEST(WeightChannelTest, NormalizeMapsTheWeightsOntoTheUnitRange) {
    // Each weight becomes its distance from the minimum divided by the range: 1 and 3 give 0 and
    // 1, and inverting swaps them. Equal weights have a range of 0, where the division would be
    // undefined, and must come out as 0. An empty list stays empty.
    struct Row {
        std::vector<CWeightPoint> weights;
        bool invert;
        std::vector<float> expected;
    } const rows[] = {
        {{CWeightPoint(2), CWeightPoint(2), CWeightPoint(2)}, false, {0, 0, 0}},
        {{CWeightPoint(1), CWeightPoint(3)}, false, {0, 1}},
        {{CWeightPoint(1), CWeightPoint(3)}, true, {1, 0}},
        {{}, false, {}},
    };
    for (Row const& row : rows) {
        CWeightChannel* channel = NewChannel<CWeightChannel>(row.weights, {});
        channel->Normalize(row.invert);
        EXPECT_EQ(Weights(*channel), row.expected);
        DeleteMe(channel);
    }
    CWeightChannel empty;
    // Both start at 5 so that the zeros below prove GetLimits writes its results even when there
    // are no weights.
    float minimum = 5;
    float maximum = 5;
    empty.GetLimits(minimum, maximum);
    EXPECT_EQ(minimum, 0.0f);
    EXPECT_EQ(maximum, 0.0f);
}

TEST(WeightChannelTest, PointOnlyListAveragesTheWeightsUsedAtEachPoint) {
    Mesh mesh(SquarePoints(), SquareFaces());
    // Passing false makes the channel hold weights per corner with a face list of its own, which
    // is filled below to tie the six records to the mesh's corners.
    CWeightChannel* perCorner = new CWeightChannel(kNewChannelID, false);
    std::vector<float> const corners = {0.2f, 1.0f, 0.5f, 0.6f, 0.5f, 0.3f};
    perCorner->GetPointList()->SetSize(6, false, -1);
    for (int i = 0; i < 6; ++i) (*perCorner->GetWeightPointList())[i].weight = corners[size_t(i)];
    facelist_testing::Fill(*perCorner->GetFaceList(), {{0, 1, 2}, {3, 4, 5}});
    CWeightPointList* points = perCorner->GetWeightPointOnlyList(&mesh.context);
    ASSERT_NE(points, nullptr);
    ASSERT_EQ(points->GetCount(), 4);
    // Point 0 uses records 0 and 3, so (0.2 + 0.6) / 2 = 0.4. Points 1 and 3 each have one corner
    // and keep its weight; the sum is divided by the uses of that point, not by the number of
    // faces.
    EXPECT_FLOAT_EQ((*points)[0].weight, 0.4f);
    EXPECT_FLOAT_EQ((*points)[1].weight, 1.0f);
    EXPECT_FLOAT_EQ((*points)[2].weight, 0.5f);
    EXPECT_FLOAT_EQ((*points)[3].weight, 0.3f);
    DeleteMe(points);

    CWeightChannel perPoint;
    // A channel that is already per point returns its own list with one more reference, not a new
    // list. The caller therefore releases the result in both cases, and here the channel keeps its
    // own reference.
    CWeightPointList* own = perPoint.GetWeightPointOnlyList(&mesh.context);
    EXPECT_EQ(own, perPoint.GetWeightPointList());
    EXPECT_EQ(own->GetRefCount(), 2);
    DeleteMe(own);
    DeleteMe(perCorner);
}

TEST(WeightChannelTest, PerCornerWeightsKeepTheirFacesThroughCopiesAndTheArchive) {
    CWeightChannel* perCorner = new CWeightChannel(kNewChannelID, false);
    perCorner->GetPointList()->SetSize(3, false, -1);
    facelist_testing::Fill(*perCorner->GetFaceList(), {{0, 1, 2}});
    CChannel* copy = perCorner->Copy(0);
    ASSERT_NE(copy->GetFaceList(), nullptr);
    EXPECT_EQ(AllFaces(*copy->GetFaceList()), (Faces{{0, 1, 2}}));

    Bytes const bytes = StoreBytes([&](CXArchive& archive) { perCorner->Serialize(archive); });
    // Loading has to turn this per-point channel into a per-corner one, creating the face list
    // from what the archive holds.
    CWeightChannel loaded;  // made per point, as the archive's factory makes it
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ASSERT_NE(loaded.GetFaceList(), nullptr);
    EXPECT_EQ(AllFaces(*loaded.GetFaceList()), (Faces{{0, 1, 2}}));
    // Checks the runtime class as well as the indices, since a general face list with the same
    // contents would pass the line above.
    EXPECT_STREQ(loaded.GetFaceList()->GetRuntimeClassDescriptor()->className, "CWeightFaceList");
    DeleteMe(copy);
    DeleteMe(perCorner);
}

TEST(WeightChannelTest, ValueComparisonWithinTheTolerance) {
    CWeightChannel channel;
    CWeightPoint const a(0.5f);
    CWeightPoint const b(0.75f);
    // 0.5, 0.75 and 0.25 are exact in binary, so this tests the limit itself: a difference equal
    // to the tolerance still counts as equal.
    EXPECT_TRUE(channel.Compare(&a, &b, 0.25));
    EXPECT_FALSE(channel.Compare(&a, &b, 0.2));
}

}  // namespace
}  // namespace kelvane
