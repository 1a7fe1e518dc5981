// Point grids: cell truncation, cell sizes from boxes, weld neighbours,
// the slicer grid, mirror maps, material graphs and classification flags.
#include "3DModule/PointGridMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace {

using P = C3DTPoint<float>;

std::unique_ptr<C3DPointList> Points(std::vector<P> const& values) {
    auto list = std::make_unique<C3DPointList>();
    list->SetSize(static_cast<int>(values.size()), false, -1);
    for (size_t i = 0; i < values.size(); ++i) (*list)[static_cast<int>(i)] = values[i];
    return list;
}

std::set<int> Neighbours(C3DPointList const& list, WeldProximityMap* map, int point) {
    int count = -1;
    int const* items = list.Get3DProximityPoints(point, map, count);
    EXPECT_EQ(items == nullptr, count == 0);
    return std::set<int>(items, items + count);
}

TEST(PointGridMap, CellsTruncateTowardZero) {
    C3DPointGridMap const grid(P(0, 0, 0), 2.0, 0.0, 0.0);
    EXPECT_EQ(grid.GetCellSize(0), 1.0);
    EXPECT_EQ(grid.GetCellSize(2), 1.0);  // y and z take the x cell
    struct {
        float x;
        int cell;
    } const rows[] = {{0.9f, 0}, {-0.9f, 0}, {1.1f, 1}, {-1.1f, -1}, {2.5f, 2}};
    for (auto const& row : rows) {
        C3DTPoint<int> cell;
        ASSERT_TRUE(grid.GetCell(P(row.x, 0, 0), cell)) << row.x;
        EXPECT_EQ(cell.x, row.cell) << row.x;
    }
    C3DTPoint<int> cell;
    EXPECT_FALSE(grid.GetCell(P(std::numeric_limits<float>::quiet_NaN(), 0, 0), cell));
    EXPECT_FALSE(grid.GetCell(P(1e30f, 0, 0), cell));  // beyond the int range
    EXPECT_EQ(C3DPointGridMap().GetCellSize(1), 1.0);
}

TEST(PointGridMap, AbsoluteDistanceTakesSmallestExtent) {
    struct {
        P maximum;
        double expected;
    } const rows[] = {{P(0, 5, 3), 1e-6}, {P(4, 5, 3), 3.0}, {P(4, 0, 3), 3.0}};
    for (auto const& row : rows) {
        C3DTBBox<float> box;
        box.valid = true;
        box.maximum = row.maximum;
        EXPECT_DOUBLE_EQ(C3DPointGridMap::GetAbsoluteDistance(1.0, box), row.expected);
        EXPECT_DOUBLE_EQ(C3DPointGridMap::GetMaxDistance(1.0, box), row.expected * 2 * std::sqrt(3.0));
    }
}

TEST(PointGridMap, ZeroDistanceSizesCellsFromDiagonal) {
    float const d = float(2147483647.0 / 1.5);
    auto list = Points({P(0, 0, 0), P(d, 0, 0)});
    std::unique_ptr<C3DPointGridMap> grid(list->GetGridCoordMap(0.0, false, false));
    ASSERT_TRUE(grid);
    EXPECT_NEAR(grid->GetCellSize(0), 0.5, 1e-6);
    EXPECT_EQ(grid->GetOrigin().x, d * 0.5f);
    EXPECT_EQ(C3DPointList().GetGridCoordMap(1.0, true, false), nullptr);
}

TEST(PointGridMap, GridListsPointsInIndexOrderAndShifts) {
    auto list = Points({P(0.1f, 0, 0), P(5, 0, 0), P(0.2f, 0, 0), P(-5, 0, 0)});
    std::unique_ptr<C3DPointGridMap> grid(list->GetGridCoordMap(2.0, true, false));
    int count = 0;
    int const* items = grid->Lookup(P(0.15f, 0, 0), count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(items[0], 0);
    EXPECT_EQ(items[1], 2);
    std::unique_ptr<C3DPointGridMap> shifted(list->GetGridCoordMap(2.0, true, true));
    EXPECT_FLOAT_EQ(shifted->GetOrigin().x, 0.5f);
    EXPECT_EQ(shifted->Lookup(P(100, 100, 100), count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(PointGridMap, ProximityListsNeighbourCellsButNeverTheQueryPoint) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // Cells of 1 from the box centre (5, 0, 0): points 0, 1, 2 fall in cells
    // -5, -4 and -4 along x.
    auto list = Points({P(0, 0, 0), P(0.6f, 0, 0), P(0.1f, 0.1f, 0), P(10, 0, 0), P(nan, 0, 0)});
    WeldProximityMap* map = list->InitWeldMap(2.0, true);
    ASSERT_TRUE(map);
    EXPECT_EQ(Neighbours(*list, map, 0), (std::set<int>{1, 2}));
    EXPECT_EQ(Neighbours(*list, map, 3), std::set<int>{});
    EXPECT_EQ(Neighbours(*list, map, 4), std::set<int>{});  // a NaN point has no cell
    list->DeleteWeldMap(map);
    list->DeleteWeldMap(nullptr);
    int count = 5;
    EXPECT_EQ(list->Get3DProximityPoints(0, nullptr, count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(PointGridMap, ProximityArrayGrowsPast512) {
    std::vector<P> values(700, P(1, 1, 1));
    values.push_back(P(2, 2, 2));
    auto list = Points(values);
    WeldProximityMap* map = list->InitWeldMap(0.1, true);
    int count = 0;
    int const* items = list->Get3DProximityPoints(5, map, count);
    ASSERT_EQ(count, 699);
    EXPECT_EQ(items[0], 0);
    EXPECT_EQ(items[698], 699);
    list->DeleteWeldMap(map);
}

TEST(PointGridMap, SlicerGridStartsAtMinimumAndFillsSelectedPoints) {
    auto list = Points({P(0, 0, 0), P(10, 10, 10), P(5, 5, 5, 0x10)});
    std::unique_ptr<C3DPointGridMap> grid(list->InitSlicerMap(true, 10, 10, 10, 0, true));
    EXPECT_DOUBLE_EQ(grid->GetCellSize(0), 10.0 * 2.01 / 10 * 0.5);
    int count = 0;
    grid->Lookup(P(10, 10, 10), count);
    EXPECT_EQ(count, 1);
    std::unique_ptr<C3DPointGridMap> flagged(list->InitSlicerMap(true, 2, 2, 2, 0x10, true));
    EXPECT_EQ(flagged->GetKeyCount(), 1u);
    std::unique_ptr<C3DPointGridMap> empty(list->InitSlicerMap(false, 0, 2, 2, 0, true));
    EXPECT_EQ(empty->GetKeyCount(), 0u);
}

TEST(PointGridMap, SymmetryMapPairsMirroredPoints) {
    // Symmetric about x = 0; point 2 lies on the plane; point 5 has no mirror.
    auto list = Points({P(-2, 1, 0), P(-1, 3, 1), P(0, 2, 2), P(1, 3, 1), P(2, 1, 0), P(1.5f, -1, 0)});
    (*list)[5] = P(1.5f, -1, 0);
    auto* map = list->InitSymetryMap(kAxisX, 0.1);
    ASSERT_TRUE(map);
    struct {
        int point;
        int mirror;
    } const rows[] = {{0, 4}, {4, 0}, {1, 3}, {3, 1}, {2, 2}};
    for (auto const& row : rows) {
        int mirror = -1;
        ASSERT_TRUE(map->Find(row.point, mirror)) << row.point;
        EXPECT_EQ(mirror, row.mirror) << row.point;
    }
    EXPECT_FALSE(map->IsFound(5));
    map->Delete();

    auto flat = Points({P(1, 0, 0), P(1, 5, 0)});
    auto* none = flat->InitSymetryMap(kAxisX, 1.0);
    EXPECT_EQ(none->GetCount(), 0u);
    none->Delete();
}

// Two quads side by side in the plane z = 0 (materials 1 and 2) and a third
// folded up along x = 2.
struct Strip {
    Strip() {
        points = Points({P(0, 0, 0), P(1, 0, 0), P(1, 1, 0), P(0, 1, 0), P(2, 0, 0), P(2, 1, 0), P(2, 0, 1),
                         P(2, 1, 1)});
        facelist_testing::Fill(faces, {{0, 1, 2, 3}, {1, 4, 5, 2}, {4, 6, 7, 5}});
        unsigned int const materials[] = {1, 2, 2};
        for (unsigned int f = 0; f < 3; ++f) faces.GetFaceProperties(f)[1] = materials[f];
    }
    std::unique_ptr<C3DPointList> points;
    C3DFaceList faces;
};

TEST(PointGridMap, MaterialGraphHoldsPointsBetweenMaterials) {
    Strip strip;
    CGeomInfo context(&strip.faces, strip.points.get());
    EXPECT_EQ(strip.points->GetNumberOfMaterialsConnectedToPoint(1), 0);  // no graph yet
    EXPECT_EQ(strip.points->InitPointMaterialGraph(&context), 1);
    EXPECT_EQ(strip.points->GetNumberOfMaterialsConnectedToPoint(1), 2);
    EXPECT_EQ(strip.points->GetNumberOfMaterialsConnectedToPoint(0), 1);
    int count = 0;
    unsigned int const* materials = strip.points->GetMaterialsConnectedToPoint(2, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::set<unsigned int>(materials, materials + 2), (std::set<unsigned int>{1, 2}));
    EXPECT_TRUE(strip.points->InitShareSeveralMaterialsFlag());
    EXPECT_TRUE((*strip.points)[1].m_flags & kPointSeveralMaterials);
    EXPECT_FALSE((*strip.points)[4].m_flags & kPointSeveralMaterials);
    EXPECT_EQ(strip.points->InitPointMaterialGraph(&context), 2);
    strip.points->DeletePointMaterialGraph();
    strip.points->DeletePointMaterialGraph();
    EXPECT_EQ(strip.points->GetNumberOfMaterialsConnectedToPoint(1), 0);
}

TEST(PointGridMap, CoplanarAndCornerFlags) {
    Strip strip;
    CGeomInfo context(&strip.faces, strip.points.get());
    strip.points->InitShareCoplanarFacesFlag(&context, 0.1);
    EXPECT_FALSE((*strip.points)[0].m_flags & kPointCoplanarAround);  // one face only
    EXPECT_TRUE((*strip.points)[1].m_flags & kPointCoplanarAround);   // two flat faces
    EXPECT_FALSE((*strip.points)[4].m_flags & kPointCoplanarAround);  // on the fold
    EXPECT_EQ(strip.points->Set3DCornerPointsStatus(&strip.faces, 0.1), 2);
    EXPECT_TRUE((*strip.points)[4].m_flags & kPoint3DCorner);
    EXPECT_TRUE((*strip.points)[5].m_flags & kPoint3DCorner);

    // Border of the first quad alone: four right angles.
    C3DFaceList square;
    facelist_testing::Fill(square, {{0, 1, 2, 3}});
    CGeomInfo squareContext(&square, strip.points.get());
    square.InitEdgeToFaceGraph(&squareContext);
    EXPECT_EQ(strip.points->Set2DCornerPointsStatus(*square.GetEdgeGraph(), 1.5707963267948966), 4);
    EXPECT_EQ(strip.points->Set2DCornerPointsStatus(*square.GetEdgeGraph(), 0.5), 4);
    square.DeleteEdgeToFaceGraph();
}

}  // namespace
}  // namespace kelvane
