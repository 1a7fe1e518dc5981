// The Hausdorff comparison: identical and shifted meshes, the early stop at
// a limit, refused meshes, sample counts of the samplers, seeded random
// sampling, progress and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "3DModule/3DPointList.h"
#include "3DModule/FaceGridMap.h"
#include "3DModule/GeomCompare.h"
#include "3DModule/GeomInfo.h"
#include "HostLocale.h"
#include "LogText.h"
#include "MeshFixtures.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XProgress.h"

namespace kelvane {
namespace {

using namespace mesh_testing;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr unsigned int kEngineFlags = 0x20007;  // vertices, edges, faces by subdivision

// Two objects released at the end of the test.
struct Pair {
    Pair(Mesh const& a, Mesh const& b) : first(MakeObject(a)), second(MakeObject(b)) {}
    ~Pair() {
        first->Delete();
        second->Delete();
    }
    C3DObject* first;
    C3DObject* second;
};

// Opens a fresh log for one test and gives its text back.
class LoggedTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("geomcompare-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log"))
                   .string();
        ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    }
    void TearDown() override {
        CloseLogFile();
        std::filesystem::remove(path);
    }
    int Count(std::string const& text) {
        std::string const log = logText(path);
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    std::string path;
};

using GeomCompareTest = LoggedTest;

TEST_F(GeomCompareTest, IdenticalCopyIsAtZeroBelowTheLimitBothWays) {
    for (Mesh const& mesh : {Cube(), Square(12, 9)}) {
        Pair pair(mesh, mesh);
        EXPECT_LE(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, 0.01, kEngineFlags), 1e-12);
    }
    EXPECT_EQ(Count("Full computation - below limit"), 4);
    EXPECT_EQ(Count("Process canceled - above limit"), 0);
    EXPECT_EQ(Count("GeomCompare\n"), 2);
    EXPECT_EQ(Count("Hausdorff measure 12 "), 2);
    EXPECT_EQ(Count("Hausdorff measure 21 "), 2);
    // The first direction's heading comes before both blocks.
    std::string const log = logText(path);
    EXPECT_LT(log.find("Geom1 12 faces - Geom2 12 faces\n"), log.find("Hausdorff measure 12 "));
    EXPECT_LT(log.find("Hausdorff measure 12 "), log.find("Hausdorff measure 21 "));
    EXPECT_NE(log.find("Max distance  "), std::string::npos);
}

TEST_F(GeomCompareTest, ShiftedCubeIsATenthOverTheUnionDiagonal) {
    Pair pair(Cube(), Cube(0.1f));
    for (unsigned int flags : {kEngineFlags, 0x7u, 0x17u, 0x40007u, 0x1u}) {
        double const expected = 0.1 / std::sqrt(3.21);
        EXPECT_NEAR(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, flags, 5), expected, 1e-6)
            << std::hex << flags;
    }
    for (bool forward : {true, false}) {
        CHausdorff h(forward ? pair.first : pair.second, forward ? pair.second : pair.first, kEngineFlags, kInf);
        ASSERT_TRUE(h.Compute());
        EXPECT_NEAR(h.GetLargest(), 0.1, 1e-6) << forward;
        EXPECT_NEAR(h.GetNormalization(), std::sqrt(3.21), 1e-6);
        EXPECT_EQ(h.GetTarget(), 72u);
        EXPECT_EQ(h.GetTotalSamples(), h.GetVertexSamples() + h.GetEdgeSamples() + h.GetFaceSamples());
        EXPECT_FALSE(h.IsStopped());
        EXPECT_NEAR(h.GetArea(), 6.0, 1e-6);
    }
    // The smallest side (1) times sqrt(3) as length.
    EXPECT_NEAR(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags | 0x80),
                0.1 / std::sqrt(3.0), 1e-6);
}

// The log's distance lines ("... distance %f") of each comparison, sorted:
// the two directions write their blocks in either order.
std::vector<std::vector<std::string> > distanceLinesPerCompare(std::string const& log) {
    std::vector<std::vector<std::string> > compares;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string const line = log.substr(at, end - at);
        if (line.find(" distance ") == std::string::npos)
            continue;
        lines.push_back(line);
        if (lines.size() == 8) {
            std::sort(lines.begin(), lines.end());
            compares.push_back(lines);
            lines.clear();
        }
    }
    return compares;
}

// A host application may set a locale with a decimal comma, for the process
// or for the calling thread alone; the log reads the same either way.
TEST_F(GeomCompareTest, LogWritesDistancesWithADotUnderAHostLocale) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    Pair pair(Cube(), Cube(0.1f));
    GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    for (HostLocale::Kind kind : HostLocale::kKinds) {
        HostLocale const german(kind);
        GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    }
    std::vector<std::vector<std::string> > const compares = distanceLinesPerCompare(logText(path));
    ASSERT_EQ(compares.size(), 3u);
    EXPECT_EQ(Count("Max distance 0.100000\n"), 3);
    EXPECT_EQ(compares[1], compares[0]) << HostLocale::NameOf(HostLocale::kProcess);
    EXPECT_EQ(compares[2], compares[0]) << HostLocale::NameOf(HostLocale::kThread);
}

TEST_F(GeomCompareTest, LimitBelowTheDistanceStopsEachDirectionAboveIt) {
    Pair pair(Sphere(20, 24, 0.0, 1), Sphere(20, 24, 0.2, 2));
    double const full = GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    ASSERT_GT(full, 0.0);
    EXPECT_EQ(Count("Process canceled - above limit"), 0);
    double const limit = full / 4;
    double const stopped = GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, limit, kEngineFlags);
    EXPECT_GE(stopped, limit);
    EXPECT_LE(stopped, full + 1e-12);
    EXPECT_EQ(Count("Process canceled - above limit"), 2);

    CHausdorff h(pair.second, pair.first, kEngineFlags, limit);
    ASSERT_TRUE(h.Compute());
    EXPECT_TRUE(h.IsStopped());
    EXPECT_LT(h.GetTotalSamples(), h.GetTarget());
    EXPECT_GT(h.GetLargest(), h.GetLimit());
}

TEST_F(GeomCompareTest, QuadsEmptyOrMissingMeshesCannotBeCompared) {
    Mesh quads = Cube();
    quads.faces[0].push_back(7);
    Mesh inactive = Cube();
    Pair cube(Cube(), Cube());
    Pair withQuad(quads, Cube());
    Pair empty(Mesh{}, Cube());
    Pair allInactive(inactive, Cube());
    allInactive.first->GetFaceList()->SetFacesFlags(kFaceDegenerate, true);
    C3DObject noLists;
    struct Row {
        char const* name;
        C3DGeomObject* a;
        C3DGeomObject* b;
    } const rows[] = {
        {"a quad", withQuad.first, withQuad.second}, {"a quad, second", withQuad.second, withQuad.first},
        {"an empty mesh", empty.first, empty.second}, {"an empty mesh, second", empty.second, empty.first},
        {"only inactive faces", allInactive.first, allInactive.second}, {"no lists", &noLists, cube.first},
        {"a missing object", nullptr, cube.first},
    };
    for (Row const& row : rows)
        EXPECT_EQ(GeomCompare(row.a, row.b, kMeshCompareHausdorff, kInf, kEngineFlags), kInf) << row.name;
}

// A coordinate of +-infinity leaves no finite box to measure in: +infinity
// ("could not be computed") both ways, never 0 (identical) or NaN.
TEST_F(GeomCompareTest, InfiniteCoordinateCannotBeCompared) {
    float const inf = std::numeric_limits<float>::infinity();
    Mesh usedCorner = Cube();
    usedCorner.points[0].x = inf;
    Mesh farPoint = Cube();
    farPoint.points.emplace_back(0.0f, -inf, 0.0f);  // used by no face
    for (Mesh const* mesh : {&usedCorner, &farPoint}) {
        Pair pair(*mesh, Cube());
        for (unsigned int flags : {kEngineFlags, kEngineFlags | 0x80u}) {
            EXPECT_EQ(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, flags), kInf) << flags;
            EXPECT_EQ(GeomCompare(pair.second, pair.first, kMeshCompareHausdorff, kInf, flags), kInf) << flags;
        }
    }
}

// Coordinates beyond the square root of the float range (1.8e19) are still
// finite: the comparison measures them as it does at unit size, not as
// "could not be computed".
TEST(HausdorffSamplingTest, FarOutMeshesMeasureAsAtUnitSize) {
    for (float const s : {1e20f, 1e30f, 1e36f}) {
        auto scaled = [s](Mesh mesh) {
            for (C3DTPoint<float>& p : mesh.points) p = C3DTPoint<float>(p.x * s, p.y * s, p.z * s);
            return mesh;
        };
        Pair same(scaled(Cube()), scaled(Cube()));
        EXPECT_EQ(GeomCompare(same.first, same.second, kMeshCompareHausdorff, 0.01, kEngineFlags), 0.0) << s;
        Pair shifted(scaled(Cube()), scaled(Cube(0.1f)));
        EXPECT_NEAR(GeomCompare(shifted.first, shifted.second, kMeshCompareHausdorff, kInf, kEngineFlags),
                    0.1 / std::sqrt(3.21), 1e-6)
            << s;
    }
}

TEST(HausdorffSamplingTest, TargetAndSamplerCounts) {
    Pair pair(Soup(1000, 0.1, 9), Cube());
    CHausdorff h(pair.first, pair.second, kEngineFlags, kInf);
    ASSERT_TRUE(h.Compute());
    EXPECT_EQ(h.GetTarget(), 6000u);
    // Vertex samples and edge samples leave the rest to the faces; halving
    // takes a power of two of what a face is owed, so some stays in the
    // carry at the end.
    EXPECT_EQ(h.GetVertexSamples(), 3000u);
    EXPECT_LE(h.GetTotalSamples(), 6000u);
    EXPECT_GT(h.GetTotalSamples(), 5000u);
    CHausdorff four(pair.first, pair.second, 0x10007, kInf);
    ASSERT_TRUE(four.Compute());
    EXPECT_EQ(four.GetTarget(), 4000u);

    struct Row {
        int what;  // 0 lattice of k, 1 subdivision at level k
        int k;
        unsigned int samples;
    } const rows[] = {{0, 5, 3}, {0, 3, 0}, {0, 2, 0}, {0, 6, 6}, {1, 3, 8}, {1, 0, 1}};
    for (Row const& row : rows) {
        CHausdorff s(pair.first, pair.second, kEngineFlags, kInf);
        ASSERT_TRUE(s.Compute());
        unsigned int const before = s.GetFaceSamples();
        C3DTPoint<double> const p0(0, 0, 0), p1(1, 0, 0), p2(0, 1, 0);
        if (row.what == 0)
            s.SimilarTriangles(p0, p1, p2, row.k);
        else
            s.FaceSubdiv(p0, p1, p2, row.k);
        EXPECT_EQ(s.GetFaceSamples() - before, row.samples) << row.what << " " << row.k;
    }
}

// The samples of A do not depend on B's face order, and each is measured
// exactly: every figure of the direction comes out bit for bit the same.
TEST(HausdorffSamplingTest, FaceOrderOfTheMeasuredMeshChangesNothing) {
    Mesh const a = Sphere(30, 36, 0.05, 11);
    Mesh const b = Sphere(14, 18, 0.08, 12);
    Mesh shuffled = b, reversed = b;
    std::shuffle(shuffled.faces.begin(), shuffled.faces.end(), std::mt19937(3));
    std::reverse(reversed.faces.begin(), reversed.faces.end());
    Pair plain(a, b), mixed(a, shuffled), backwards(a, reversed);
    for (unsigned int flags : {kEngineFlags, 0x7u, 0x15u, 0x40007u}) {
        CHausdorff reference(plain.first, plain.second, flags, kInf);
        reference.SetRandomSeed(9);
        ASSERT_TRUE(reference.Compute());
        for (C3DGeomObject* other : {mixed.second, backwards.second}) {
            CHausdorff h(mixed.first, other, flags, kInf);
            h.SetRandomSeed(9);
            ASSERT_TRUE(h.Compute());
            EXPECT_EQ(h.GetLargest(), reference.GetLargest()) << std::hex << flags;
            EXPECT_EQ(h.GetMean(), reference.GetMean()) << std::hex << flags;
            EXPECT_EQ(h.GetRms(), reference.GetRms()) << std::hex << flags;
            EXPECT_EQ(h.GetTotalSamples(), reference.GetTotalSamples());
        }
    }
}

// Measuring only for the largest distance lets a sample's search end on any
// face within the largest so far; the largest, the stop and every count must
// still come out bit for bit as the full measure gives them, with or without
// a limit, and a limit right at the distance too.
TEST(HausdorffSamplingTest, LargestOnlyMeasureMatchesTheFullOne) {
    Pair spheres(Sphere(30, 36, 0.05, 11), Sphere(14, 18, 0.08, 12));
    Pair soup(Soup(400, 0.2, 5), Sphere(16, 20, 0.02, 6));
    for (Pair const* pair : {&spheres, &soup}) {
        for (unsigned int flags : {kEngineFlags, 0x7u, 0x15u, 0x4000Fu, 0x20087u}) {
            for (int way = 0; way < 2; ++way) {
                C3DGeomObject* const a = way ? pair->second : pair->first;
                C3DGeomObject* const b = way ? pair->first : pair->second;
                CHausdorff unbounded(a, b, flags, kInf);
                unbounded.SetRandomSeed(4);
                ASSERT_TRUE(unbounded.Compute());
                double const ratio = unbounded.GetRatio();
                ASSERT_GT(ratio, 0.0);
                for (double limit : {kInf, ratio, ratio * 0.999, ratio * 0.5, ratio * 0.01}) {
                    CHausdorff full(a, b, flags, limit), largest(a, b, flags, limit);
                    full.SetRandomSeed(4);
                    largest.SetRandomSeed(4);
                    largest.SetLargestOnly(true);
                    ASSERT_TRUE(full.Compute());
                    ASSERT_TRUE(largest.Compute());
                    SCOPED_TRACE(testing::Message() << std::hex << flags << std::dec << " way " << way << " limit "
                                                    << limit);
                    EXPECT_EQ(largest.GetLargest(), full.GetLargest());
                    EXPECT_EQ(largest.GetRatio(), full.GetRatio());
                    EXPECT_EQ(largest.IsStopped(), full.IsStopped());
                    EXPECT_EQ(largest.GetTotalSamples(), full.GetTotalSamples());
                    EXPECT_EQ(largest.GetVertexSamples(), full.GetVertexSamples());
                    EXPECT_EQ(largest.GetEdgeSamples(), full.GetEdgeSamples());
                    EXPECT_EQ(largest.GetFaceSamples(), full.GetFaceSamples());
                }
            }
        }
    }
}

TEST(HausdorffSamplingTest, SeededRandomSamplingRepeats) {
    Pair pair(Sphere(12, 16, 0.1, 3), Sphere(12, 16, 0.0, 4));
    unsigned int const flags = 0x15;  // vertices and random face samples
    double const first = GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, flags, 77);
    EXPECT_EQ(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, flags, 77), first);
    CHausdorff a(pair.first, pair.second, flags, kInf), b(pair.first, pair.second, flags, kInf);
    a.SetRandomSeed(1);
    b.SetRandomSeed(1);
    ASSERT_TRUE(a.Compute());
    ASSERT_TRUE(b.Compute());
    EXPECT_EQ(a.GetMean(), b.GetMean());
    EXPECT_EQ(a.GetRms(), b.GetRms());
    EXPECT_GT(a.GetFaceSamples(), 0u);
}

std::vector<uint32_t> progressFlags;
std::vector<uint32_t> progressPositions;
bool recordProgress(uint32_t flags, ProcessProgressInfo const& info, void*) {
    progressFlags.push_back(flags);
    progressPositions.push_back(info.position);
    return true;  // a cancel answer changes nothing
}

TEST(HausdorffSamplingTest, ProgressComesFromOneDirectionEvery2500Samples) {
    Pair pair(Sphere(40, 50, 0.01, 5), Sphere(40, 50, 0.0, 6));
    progressFlags.clear();
    progressPositions.clear();
    progressPushCallback(&recordProgress, nullptr);
    double const result = GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    progressPopCallback();
    EXPECT_GT(result, 0.0);
    ASSERT_GE(progressFlags.size(), 3u);
    EXPECT_EQ(progressFlags.front(), uint32_t(kProgressRange));
    EXPECT_EQ(progressFlags.back(), uint32_t(kProgressEnd));
    // 4,000 faces, 24,000 samples in one direction: positions 2,500 to 22,500.
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < progressFlags.size(); ++i)
        if (progressFlags[i] == kProgressPosition)
            positions.push_back(progressPositions[i]);
    ASSERT_GE(positions.size(), 8u);
    for (size_t i = 0; i < positions.size(); ++i) EXPECT_EQ(positions[i], 2500u * (i + 1));
}

// Whether a grid was searched since its counts were last added to the
// process-wide ones: adding them now moves the counters.
bool searchedSinceFlush(C3DFaceGridMap& grid) {
    uint32_t const before = getClosestFaceCellInspected.load() + getClosestFaceDistanceCount.load();
    grid.FlushCounters();
    return getClosestFaceCellInspected.load() + getClosestFaceDistanceCount.load() != before;
}

// A caller comparing many meshes with one keeps that one's grid: the
// comparison searches it, rather than building a grid of its own, when it
// was built on the lists as they are and no other search holds it, and gives
// it back as it was. The result is the same every way.
TEST(HausdorffSamplingTest, HeldGridOfTheTargetIsSearchedWhenFree) {
    Mesh const a = Sphere(24, 30, 0.04, 3), b = Sphere(30, 36, 0.0, 4);
    Pair fresh(a, b);
    double const expected = GeomCompare(fresh.first, fresh.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    ASSERT_GT(expected, 0.0);
    double const itself = GeomCompare(fresh.second, fresh.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    ASSERT_LT(itself, 1e-6);
    struct Row {
        char const* name;
        int state;  // 0 free, 1 taken by another search, 2 its points changed since, 3 both sides
        bool searched;
    } const rows[] = {
        {"free", 0, true},
        {"taken", 1, false},
        {"stale", 2, false},
        {"both sides", 3, true},
    };
    for (Row const& row : rows) {
        Pair pair(a, b);
        C3DObject* const target = pair.second;
        CGeomInfo info(target);
        C3DFaceGridMap* const grid = target->GetFaceList()->GetFaceGridMap(&info);
        ASSERT_NE(grid, nullptr) << row.name;
        grid->FlushCounters();
        if (row.state == 1) {
            ASSERT_TRUE(grid->TakeForSearch());
        }
        if (row.state == 2) {
            // The same points, written again: the list has changed since.
            C3DPointList same;
            same = *target->GetPointList();
            *target->GetPointList() = same;
        }
        C3DGeomObject* const first = row.state == 3 ? target : pair.first;
        double const result = GeomCompare(first, target, kMeshCompareHausdorff, kInf, kEngineFlags);
        EXPECT_EQ(result, row.state == 3 ? itself : expected) << row.name;
        EXPECT_EQ(searchedSinceFlush(*grid), row.searched) << row.name;
        EXPECT_EQ(target->GetFaceList()->GetFaceGridMapObject(), grid) << row.name;
        EXPECT_EQ(grid->GetRefCount(), 1) << row.name;
        if (row.state == 1)
            grid->EndSearch();
        EXPECT_TRUE(grid->TakeForSearch()) << row.name;
        grid->EndSearch();
        target->GetFaceList()->DeleteFaceGridMap();
        EXPECT_EQ(target->GetFaceList()->GetFaceGridMapObject(), nullptr) << row.name;
    }
}

TEST(HausdorffSamplingTest, OneObjectOnBothSidesIsSafe) {
    Pair pair(Sphere(16, 20, 0.05, 8), Cube());
    EXPECT_LE(GeomCompare(pair.first, pair.first, kMeshCompareHausdorff, kInf, kEngineFlags | 0x8), 1e-6);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Refuses the large blocks: the records of a grid over the larger mesh.
void* refuseLargeBlocks(uint64_t size, uint64_t) { return size >= 100000 ? nullptr : std::malloc(size); }

TEST(HausdorffSamplingTest, FailingDirectionGivesInfinityAndTheProcessGoesOn) {
    Pair pair(Cube(), Sphere(30, 40, 0.0, 1));  // 2,340 faces: 655,200 bytes of records
    MemoryCallbacks const saved = memoryCallbackNotify;
    memoryCallbackNotify.allocate = &refuseLargeBlocks;
    double const result = GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags);
    memoryCallbackNotify = saved;
    EXPECT_EQ(result, kInf);
    // Nothing was left broken: the same pair compares again.
    EXPECT_LT(GeomCompare(pair.first, pair.second, kMeshCompareHausdorff, kInf, kEngineFlags), kInf);
}

}  // namespace
}  // namespace kelvane
