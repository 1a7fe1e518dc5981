// Point grids: cell truncation, cell sizes from boxes, weld neighbours,
// the slicer grid, mirror maps, material graphs and classification flags.
#include "3DModule/PointGridMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/GeomInfo.h"
#include "FaceListFixtures.h"
#include "GridCells.h"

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
    } const rows[] = {
        {P(0, 5, 3), 3.0},     // flat in x: x is no candidate, like y and z
        {P(4, 5, 3), 3.0},
        {P(4, 0, 3), 3.0},
        {P(0, 0, 0), 1e-6},    // no extent at all: the floor
        {P(5e-7f, 0, 0), 1e-6},
    };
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

// Every point's neighbours as the 27 cells around it list them, x slowest
// and z fastest, each cell in increasing index, found through the map's own
// grid one cell at a time.
class ReferenceNeighbours {
public:
    ReferenceNeighbours(C3DPointList const& list, C3DPointGridMap const& grid) : m_list(list), m_grid(grid) {
        grid_testing::Cell64 cell;
        for (int i = 0; i < list.GetCount(); ++i)
            if (grid_testing::ReferenceCell(grid, list[i], cell))
                m_cells[std::make_tuple(cell[0], cell[1], cell[2])].push_back(i);
    }
    std::vector<int> Of(int point) const {
        std::vector<int> out;
        grid_testing::Cell64 cell;
        if (!grid_testing::ReferenceCell(m_grid, m_list[point], cell))
            return out;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto found = m_cells.find(std::make_tuple(cell[0] + dx, cell[1] + dy, cell[2] + dz));
                    if (found == m_cells.end())
                        continue;
                    for (int q : found->second)
                        if (q != point)
                            out.push_back(q);
                }
        return out;
    }

private:
    C3DPointList const& m_list;
    C3DPointGridMap const& m_grid;
    std::map<std::tuple<int64_t, int64_t, int64_t>, std::vector<int> > m_cells;
};

struct ProximityRow {
    char const* label;
    std::vector<P> values;
    double distance;
    bool absolute;
};

// Point sets for the weld grid: clusters, points on cell borders, repeated
// points, points that are not numbers, cells too wide to pack, a far point.
std::vector<ProximityRow> ProximityRows() {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Clusters of points around centres spread over `spread`, each point
    // within `radius` of its centre; some repeat the previous point exactly.
    auto clusters = [&](int count, float spread, float radius) {
        std::vector<P> values;
        P centre;
        for (int i = 0; i < count; ++i) {
            if (i % 40 == 0)
                centre = P(unit(random) * spread, unit(random) * spread, unit(random) * spread);
            if (i % 7 == 3)
                values.push_back(values.back());
            else
                values.push_back(P(centre.x + unit(random) * radius, centre.y + unit(random) * radius,
                                   centre.z + unit(random) * radius));
        }
        return values;
    };
    std::vector<P> borders;  // on the borders of cells of 0.25 around the centre 0
    for (int i = 0; i < 300; ++i)
        borders.push_back(P(0.25f * float(int(unit(random) * 6)), 0.25f * float(int(unit(random) * 6)),
                            0.125f * float(int(unit(random) * 12))));
    borders.push_back(P(-1.5f, -1.5f, -1.5f));
    borders.push_back(P(1.5f, 1.5f, 1.5f));
    // A grid of points row by row (x fastest), each repeated, and a column
    // along z: cells first met in an order close to the sorted one.
    std::vector<P> gridRows, column;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            for (int k = 0; k < 2; ++k) gridRows.push_back(P(0.1f * float(x), 0.1f * float(y), 0.01f * float(x * y % 7)));
    for (int z = 0; z < 200; ++z) column.push_back(P(0.0f, 0.0f, 0.05f * float(z % 100 < 90 ? z : 300 - z)));
    std::vector<P> withNan = clusters(400, 2.0f, 0.3f);
    withNan[17].y = nan;
    withNan[200].z = nan;
    std::vector<P> nanFirst = withNan;
    nanFirst[0].x = nan;  // an unordered box: origin 0
    std::vector<P> farLast = clusters(400, 1.0f, 0.01f);
    farLast.back().x = 1e6f;  // the origin half way out: cells past the int range
    return {
        {"dense", clusters(600, 1.0f, 0.5f), 0.1, true},
        {"sparse", clusters(400, 50.0f, 0.2f), 0.5, true},
        // Cells of 0.25 over +-524288: 2^22 cells an axis, too wide to pack
        // three axes in 64 bits.
        {"wide", clusters(400, 524288.0f, 0.4f), 0.5, true},
        {"borders", borders, 0.5, true},
        {"relative", clusters(400, 3.0f, 0.4f), 0.05, false},
        {"nan", withNan, 0.2, true},
        {"nan first", nanFirst, 0.2, true},
        {"zero distance", clusters(200, 1.0f, 0.01f), 0.0, true},
        {"rows", gridRows, 0.15, true},
        {"column", column, 0.06, true},
        {"far point", farLast, 1e-5, true},
    };
}

TEST(PointGridMap, ProximityListsTheTwentySevenCellsInOrder) {
    for (auto const& row : ProximityRows()) {
        auto list = Points(row.values);
        WeldProximityMap* map = list->InitWeldMap(row.distance, row.absolute);
        ASSERT_TRUE(map) << row.label;
        bool anyNeighbour = false;
        ReferenceNeighbours const reference(*list, *map->grid);
        for (int i = 0; i < list->GetCount(); ++i) {
            std::vector<int> const expected = reference.Of(i);
            int count = 0;
            int const* items = list->Get3DProximityPoints(i, map, count);
            ASSERT_EQ(std::vector<int>(items, items + count), expected) << row.label << " point " << i;
            anyNeighbour |= count > 0;
        }
        EXPECT_TRUE(anyNeighbour) << row.label;
        list->DeleteWeldMap(map);
    }
}

// The box of the points that are numbers (a point outside the box given to
// the cell index sends it back to its hash table, which the test covers too).
C3DTBBox<float> BoxOfNumbers(std::vector<P> const& values) {
    C3DTBBox<float> box;
    bool first = true;
    for (P const& p : values) {
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
            continue;
        if (first)
            box.minimum = box.maximum = p;
        first = false;
        box.minimum = P(std::min(box.minimum.x, p.x), std::min(box.minimum.y, p.y), std::min(box.minimum.z, p.z));
        box.maximum = P(std::max(box.maximum.x, p.x), std::max(box.maximum.y, p.y), std::max(box.maximum.z, p.z));
    }
    return box;
}

// What a cell index says of a point: its cell, the points of that cell and
// the neighbour cells, each by its coordinates (cell numbers differ between
// the two ways of building).
struct PointView {
    bool hasCell = false;
    std::tuple<int64_t, int64_t, int64_t> cell;
    std::vector<int> inCell;
    std::vector<std::tuple<int64_t, int64_t, int64_t> > around;

    bool operator==(PointView const& o) const {
        return hasCell == o.hasCell && cell == o.cell && inCell == o.inCell && around == o.around;
    }
};

PointView ViewOf(WeldCellIndex const& index, int point) {
    PointView view;
    int const own = index.CellOf(point);
    if (own < 0)
        return view;
    auto coordinates = [&](int cell) {
        WeldCellIndex::Cell const c = index.GetCell(cell);
        return std::make_tuple(c.x, c.y, c.z);
    };
    view.hasCell = true;
    view.cell = coordinates(own);
    int count = 0;
    int const* items = index.GetPoints(own, count);
    view.inCell.assign(items, items + count);
    int const* cells = index.GetNeighbourCells(own, count);
    for (int k = 0; k < count; ++k) view.around.push_back(coordinates(cells[k]));
    return view;
}

TEST(PointGridMap, SortedCellIndexMatchesTheHashedOne) {
    std::vector<ProximityRow> rows = ProximityRows();
    // Many points over wide ranges, where a cell key's low bits and a point
    // index no longer fit 64 bits beside 12 top bits: the cells over
    // +-131072 take 60 key bits (the sort spreads by 14 top bits), over
    // +-262144 they take 63 (the table serves).
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (float spread : {131072.0f, 262144.0f}) {
        std::vector<P> values;
        P centre;
        for (int i = 0; i < 140000; ++i) {
            if (i % 40 == 0)
                centre = P(unit(random) * spread, unit(random) * spread, unit(random) * spread);
            values.push_back(i % 7 == 3 ? values.back()
                                        : P(centre.x + unit(random) * 0.4f, centre.y + unit(random) * 0.4f,
                                            centre.z + unit(random) * 0.4f));
        }
        rows.push_back({spread < 2e5f ? "many points, 60 key bits" : "many points, 63 key bits", values, 0.5, true});
    }
    // A box that misses a point: the sorted build must hand over to the table.
    rows.push_back({"box misses a point", {P(0, 0, 0), P(0.3f, 0.1f, 0), P(0.31f, 0.1f, 0)}, 0.2, true});
    // The sorted build numbers the points one by one, or (large lists) by
    // runs of the sort: both on every row.
    int const saved = WeldCellIndex::NumberByRunsFrom();
    for (int const byRunsFrom : {std::numeric_limits<int>::max(), 0}) {
        WeldCellIndex::NumberByRunsFrom() = byRunsFrom;
        for (size_t r = 0; r < rows.size(); ++r) {
            ProximityRow const& row = rows[r];
            auto list = Points(row.values);
            WeldProximityMap* map = list->InitWeldMap(row.distance, row.absolute);
            ASSERT_TRUE(map) << row.label;
            C3DTBBox<float> box = BoxOfNumbers(row.values);
            if (r + 1 == rows.size())
                box.maximum.x = 0.1f;
            WeldCellIndex sorted, hashed;
            sorted.Build(*list, *map->grid, &box, WeldCellIndex::Numbering::kBySort);
            hashed.Build(*list, *map->grid, &box, WeldCellIndex::Numbering::kByHash);
            ASSERT_EQ(sorted.GetCellCount(), hashed.GetCellCount()) << row.label;
            ASSERT_EQ(sorted.GetPointCount(), hashed.GetPointCount()) << row.label;
            for (int i = 0; i < list->GetCount(); ++i)
                ASSERT_TRUE(ViewOf(sorted, i) == ViewOf(hashed, i))
                    << row.label << " point " << i << (byRunsFrom == 0 ? ", by runs" : "");
            list->DeleteWeldMap(map);
        }
    }
    WeldCellIndex::NumberByRunsFrom() = saved;
}

TEST(PointGridMap, WeldGridCentresOnTheBoundingBox) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        std::vector<P> values;
        P origin;
    } const rows[] = {
        {{P(1, 2, 3), P(-3, 4, 5), P(2, -6, 1)}, P(-0.5f, -1, 3)},
        {{P(1, 2, 3), P(nan, 0, 0), P(3, 4, 7)}, P(2, 2, 3.5f)},  // a later NaN is passed over
        {{P(nan, 2, 3), P(1, 0, 0), P(3, 4, 7)}, P(0, 0, 0)},   // a NaN first point leaves no box
    };
    for (auto const& row : rows) {
        auto list = Points(row.values);
        WeldProximityMap* map = list->InitWeldMap(1.0, true);
        EXPECT_EQ(map->grid->GetOrigin().x, row.origin.x);
        EXPECT_EQ(map->grid->GetOrigin().y, row.origin.y);
        EXPECT_EQ(map->grid->GetOrigin().z, row.origin.z);
        list->DeleteWeldMap(map);
    }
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

// Only active faces count, and one material on all of them marks no point.
TEST(PointGridMap, SeveralMaterialsFollowActiveFacesOnly) {
    struct Case {
        unsigned int materials[3];
        int inactive;  // -1: none
        std::set<int> several;
    };
    Case const cases[] = {
        {{2, 2, 2}, -1, {}},
        {{7, 2, 2}, 0, {}},
        {{2, 2, 7}, -1, {4, 5}},
        {{1, 2, 2}, 2, {1, 2}},
    };
    for (Case const& c : cases) {
        Strip strip;
        for (unsigned int f = 0; f < 3; ++f) strip.faces.GetFaceProperties(f)[1] = c.materials[f];
        if (c.inactive >= 0)
            strip.faces.GetFaceProperties(static_cast<unsigned int>(c.inactive))[0] |= kFaceDegenerate;
        CGeomInfo context(&strip.faces, strip.points.get());
        strip.points->InitPointMaterialGraph(&context);
        EXPECT_EQ(strip.points->InitShareSeveralMaterialsFlag(), !c.several.empty());
        std::set<int> several;
        for (int p = 0; p < strip.points->GetCount(); ++p)
            if ((*strip.points)[p].m_flags & kPointSeveralMaterials)
                several.insert(p);
        EXPECT_EQ(several, c.several) << "materials " << c.materials[0] << c.materials[1] << c.materials[2];
        strip.points->DeletePointMaterialGraph();
    }
}

// Normals computed once (or a wrong-sized array, which is recomputed) give
// the marks the point list's own calls give.
TEST(PointGridMap, SharedFaceNormalsGiveTheSameMarks) {
    Strip own;
    CGeomInfo context(&own.faces, own.points.get());
    int const corners = own.points->Set3DCornerPointsStatus(&own.faces, 0.1);
    own.points->InitShareCoplanarFacesFlag(&context, 0.1);
    // An array, or a raw block of stale bytes filled in place; a count other
    // than the faces' has the normals recomputed.
    for (bool rawBlock : {false, true})
        for (bool wrongSize : {false, true}) {
            SCOPED_TRACE(testing::Message() << "raw " << rawBlock << ", wrong size " << wrongSize);
            Strip shared;
            CFaceNormalArray normals;
            ComputeFaceNormals(shared.faces, *shared.points, normals);
            ASSERT_EQ(normals.GetSize(), 3);
            std::vector<unsigned char> block(3 * sizeof(C3DTVector<float>), 0xA5);
            auto* const raw = reinterpret_cast<C3DTVector<float>*>(block.data());
            if (rawBlock) {
                ComputeFaceNormals(shared.faces, *shared.points, raw);
                for (int f = 0; f < 3; ++f)
                    EXPECT_EQ(std::memcmp(&raw[f], &normals[f], sizeof(C3DTVector<float>)), 0) << "face " << f;
            }
            int const count = wrongSize ? 1 : 3;
            if (wrongSize)
                normals.SetSize(1, -1);
            if (rawBlock) {
                EXPECT_EQ(Mark3DCornerPoints(*shared.points, shared.faces, 0.1, raw, count), corners);
                MarkCoplanarAroundPoints(*shared.points, shared.faces, 0.1, raw, count);
            } else {
                EXPECT_EQ(Mark3DCornerPoints(*shared.points, shared.faces, 0.1, normals), corners);
                MarkCoplanarAroundPoints(*shared.points, shared.faces, 0.1, normals);
            }
            for (int p = 0; p < own.points->GetCount(); ++p)
                EXPECT_EQ((*shared.points)[p].m_flags, (*own.points)[p].m_flags) << "point " << p;
            EXPECT_EQ(shared.faces.GetPointGraphUses(), 0u);
        }
}

// The normals of a whole list are, bit for bit, those of a face view over
// each face: polygons of 3 to 6 corners in random positions, a null face,
// fewer than 3 corners, an index out of range, a corner that is no number,
// an inactive face and one past the index pool.
TEST(PointGridMap, FaceNormalsAreThoseOfTheFaceView) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-3.0f, 3.0f);
    std::vector<C3DTPoint<float> > corners;
    for (int i = 0; i < 40; ++i)
        corners.push_back(P(coordinate(random), coordinate(random), coordinate(random)));
    corners.push_back(P(std::numeric_limits<float>::quiet_NaN(), 0, 0));  // point 40
    std::unique_ptr<C3DPointList> points = Points(corners);
    facelist_testing::Faces faces;
    std::uniform_int_distribution<int> index(0, 39), size(3, 6);
    for (int f = 0; f < 60; ++f) {
        std::vector<int> face(static_cast<size_t>(size(random)));
        for (int& corner : face)
            corner = index(random);
        faces.push_back(face);
    }
    faces.push_back({1, 1, 1});   // null sum
    faces.push_back({1, 2});      // two corners
    faces.push_back({1, 2, 41});  // out of range
    faces.push_back({1, 2, -1});
    faces.push_back({1, 2, 40});  // not a number
    faces.push_back({3, 4, 5});   // made inactive below
    C3DFaceList list;
    facelist_testing::Fill(list, faces);
    *list.GetFaceProperties(static_cast<unsigned int>(faces.size() - 1)) |= kFaceInactive;
    list.SetSize(static_cast<int>(faces.size()) + 1, kSetSizeDefault);  // a last face without indexes
    ASSERT_EQ(list.GetSize(), static_cast<int>(faces.size()) + 1);

    CFaceNormalArray normals;
    ComputeFaceNormals(list, *points, normals);
    ASSERT_EQ(normals.GetSize(), list.GetSize());
    CGeomInfo context(&list, points.get());
    C3DFace view;
    for (int f = 0; f < list.GetSize(); ++f) {
        C3DTVector<float> want(0.0f, 0.0f, 0.0f);
        if (list.GetFace(static_cast<unsigned int>(f), view))
            view.GetNormal(&context, want, true);
        EXPECT_EQ(std::memcmp(&normals[f], &want, sizeof want), 0) << "face " << f;
    }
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
