// Coplanar face merge on hand-built face lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "FaceListFixtures.h"
#include "ToolsModule/XProgress.h"

namespace kelvane {
namespace {

using facelist_testing::AllFaces;
using facelist_testing::Faces;
using facelist_testing::Fill;

struct MergeCase {
    explicit MergeCase(std::vector<C3DTPoint<float> > const& corners, Faces const& faces,
                       std::vector<unsigned int> const& materials = {}) {
        points.SetSize(static_cast<int>(corners.size()), false, -1);
        for (size_t i = 0; i < corners.size(); ++i) points[static_cast<int>(i)] = corners[i];
        Fill(source, faces);
        for (size_t i = 0; i < materials.size(); ++i) source.GetFaceProperties(static_cast<unsigned int>(i))[1] = materials[i];
        context.SetFaceList(&source, &destination, 0);
    }
    int Merge(double angle) { return source.MergeCoplanarFaces(&context, angle); }
    C3DPointList points;
    C3DFaceList source;
    C3DFaceList destination;
    CGeomInfo context{&source, &points};
};

// The corners of a face as points, starting from the smallest index.
std::vector<std::vector<float> > Corners(MergeCase& mc, unsigned int face) {
    std::vector<int> indexes = facelist_testing::FaceOf(mc.destination, face);
    std::rotate(indexes.begin(), std::min_element(indexes.begin(), indexes.end()), indexes.end());
    std::vector<std::vector<float> > corners;
    for (int i : indexes) corners.push_back({mc.points[i].x, mc.points[i].y, mc.points[i].z});
    return corners;
}

C3DTVector<float> NormalOf(C3DFaceList& list, CGeomInfo& context, unsigned int face) {
    C3DFace view;
    list.GetFace(face, view);
    C3DTVector<float> normal;
    view.GetNormal(&context, normal, true);
    return normal;
}

TEST(CoplanarMergeTest, TwoCoplanarTrianglesBecomeOneQuadOrientedLikeTheSeed) {
    MergeCase mc({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}, {4, 4});
    EXPECT_EQ(mc.Merge(0.0), 1);
    ASSERT_EQ(mc.destination.GetSize(), 1);
    std::vector<int> corners = facelist_testing::FaceOf(mc.destination, 0);
    std::rotate(corners.begin(), std::min_element(corners.begin(), corners.end()), corners.end());
    EXPECT_EQ(corners, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(mc.destination.GetFrontMaterial(0), 4u);
    EXPECT_GT(NormalOf(mc.destination, mc.context, 0).z, 0.99f);

    // The same square facing down keeps facing down.
    MergeCase down({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{2, 1, 0}, {3, 2, 0}});
    EXPECT_EQ(down.Merge(0.0), 1);
    EXPECT_LT(NormalOf(down.destination, down.context, 0).z, -0.99f);
}

TEST(CoplanarMergeTest, MaterialsAndAnglesKeepFacesApart) {
    // Two triangles folded along the diagonal by about 30 degrees.
    float const lift = std::tan(30.0f * float(M_PI) / 180.0f) * std::sqrt(0.5f);
    std::vector<C3DTPoint<float> > const folded{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, lift}};
    std::vector<C3DTPoint<float> > const flat{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    struct Row {
        char const* what;
        std::vector<C3DTPoint<float> > corners;
        std::vector<unsigned int> materials;
        double angle;
        int faces;
    } const rows[] = {
        {"different materials", flat, {1, 2}, 0.0, 2},
        {"folded, angle 0", folded, {}, 0.0, 2},
        {"folded, angle 20 degrees", folded, {}, 20.0 * M_PI / 180.0, 2},
        {"folded, angle 40 degrees", folded, {}, 40.0 * M_PI / 180.0, 1},
    };
    for (Row const& row : rows) {
        MergeCase mc(row.corners, {{0, 1, 2}, {0, 2, 3}}, row.materials);
        EXPECT_EQ(mc.Merge(row.angle), row.faces) << row.what;
    }
}

// A flat n x n grid of unit squares, each cut into two triangles.
MergeCase TriangulatedGrid(int n) {
    std::vector<C3DTPoint<float> > points;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x) points.emplace_back(float(x), float(y), 0.0f);
    Faces faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            int const a = y * (n + 1) + x, b = a + 1, c = a + n + 2, d = a + n + 1;
            faces.push_back({a, b, c});
            faces.push_back({a, c, d});
        }
    return MergeCase(points, faces);
}

TEST(CoplanarMergeTest, TriangulatedFlatGridBecomesOneFaceOfItsFourCorners) {
    MergeCase mc = TriangulatedGrid(6);
    EXPECT_EQ(mc.Merge(0.0), 1);
    // The points inside and along the sides went with the faces that used them.
    EXPECT_EQ(mc.points.GetCount(), 4);
    EXPECT_EQ(Corners(mc, 0), (std::vector<std::vector<float> >{{0, 0, 0}, {6, 0, 0}, {6, 6, 0}, {0, 6, 0}}));
}

TEST(CoplanarMergeTest, RingAroundAHoleIsCopiedFaceByFace) {
    // Eight quads around the middle square of a 3 x 3 grid: two border loops.
    std::vector<C3DTPoint<float> > points;
    for (int y = 0; y <= 3; ++y)
        for (int x = 0; x <= 3; ++x) points.emplace_back(float(x), float(y), 0.0f);
    Faces faces;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            if (x == 1 && y == 1)
                continue;
            int const a = y * 4 + x;
            faces.push_back({a, a + 1, a + 5, a + 4});
        }
    MergeCase mc(points, faces);
    EXPECT_EQ(mc.Merge(0.0), 8);
    Faces merged = AllFaces(mc.destination), original = faces;
    std::sort(merged.begin(), merged.end());
    std::sort(original.begin(), original.end());
    EXPECT_EQ(merged, original);
    EXPECT_EQ(mc.points.GetCount(), 16);
}

TEST(CoplanarMergeTest, RandomCellRegionsKeepTheirAreaAndFacing) {
    // Random sets of unit cells of a grid, each cell two triangles facing +z.
    // Regions with holes, and holes meeting a notch or another hole at one
    // corner (where the border passes a point twice), come out often. Merged
    // or copied, the faces must cover the cells exactly: the signed areas
    // about +z add up to the number of cells and none is negative.
    std::mt19937 random(2024);
    for (int round = 0; round < 600; ++round) {
        int const w = 2 + static_cast<int>(random() % 6), h = 2 + static_cast<int>(random() % 6);
        std::vector<C3DTPoint<float> > points;
        for (int y = 0; y <= h; ++y)
            for (int x = 0; x <= w; ++x) points.emplace_back(float(x), float(y), 0.0f);
        Faces faces;
        int cells = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (random() % 3 == 0)
                    continue;
                int const a = y * (w + 1) + x, b = a + 1, c = a + w + 2, d = a + w + 1;
                ++cells;
                if (random() % 2) {
                    faces.push_back({a, b, c});
                    faces.push_back({a, c, d});
                } else {
                    faces.push_back({a, b, d});
                    faces.push_back({b, c, d});
                }
            }
        if (faces.empty())
            continue;
        MergeCase mc(points, faces);
        ASSERT_GT(mc.Merge(0.0), 0);
        double total = 0.0;
        for (int f = 0; f < mc.destination.GetSize(); ++f) {
            std::vector<int> const corners = facelist_testing::FaceOf(mc.destination, static_cast<unsigned int>(f));
            double area = 0.0;
            for (size_t k = 0; k < corners.size(); ++k) {
                C3DTPoint<float> const& p = mc.points[corners[k]];
                C3DTPoint<float> const& q = mc.points[corners[(k + 1) % corners.size()]];
                area += 0.5 * (double(p.x) * q.y - double(q.x) * p.y);
            }
            EXPECT_GT(area, 0.0) << "round " << round << ", face " << f;
            total += area;
        }
        EXPECT_EQ(total, double(cells)) << "round " << round << ", " << w << " x " << h;
    }
}

TEST(CoplanarMergeTest, GroupWithoutBorderIsCopied) {
    // A triangle and its duplicate share all three edges: no border loop.
    MergeCase mc({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {1, 2, 0}});
    EXPECT_EQ(mc.Merge(0.0), 2);
    EXPECT_EQ(AllFaces(mc.destination), (Faces{{0, 1, 2}, {1, 2, 0}}));
}

TEST(CoplanarMergeTest, UnmergedListLeavesThePointsAlone) {
    // Point 4 is used by no face; nothing merges, so the caller keeps its own
    // faces and the point list must still fit them.
    MergeCase mc({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {9, 9, 9}}, {{0, 1, 2}, {0, 2, 3}}, {1, 2});
    EXPECT_EQ(mc.Merge(0.0), 2);
    EXPECT_EQ(mc.points.GetCount(), 5);
}

TEST(CoplanarMergeTest, DegenerateSeedDisappears) {
    MergeCase mc({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {5, 5, 0}}, {{0, 1, 2}, {4, 4}, {0, 2, 3}});
    *mc.source.GetFaceProperties(1) |= kFaceDegenerate;
    EXPECT_EQ(mc.Merge(0.0), 1);
    EXPECT_EQ(facelist_testing::FaceOf(mc.destination, 0).size(), 4u);
}

bool CancelEverything(uint32_t flags, ProcessProgressInfo const&, void* user) {
    ++*static_cast<int*>(user);
    return (flags & kProgressCancelQuery) != 0;
}

TEST(CoplanarMergeTest, CancelReturnsMinusOneAndEmptiesTheDestination) {
    MergeCase mc = TriangulatedGrid(2);
    int calls = 0;
    progressPushCallback(CancelEverything, &calls);
    EXPECT_EQ(mc.Merge(0.0), -1);
    progressPopCallback();
    EXPECT_EQ(mc.destination.GetSize(), 0);
    EXPECT_GE(calls, 2);
    EXPECT_EQ(mc.source.GetSize(), 8);
    EXPECT_EQ(mc.points.GetCount(), 9);
}

}  // namespace
}  // namespace kelvane
