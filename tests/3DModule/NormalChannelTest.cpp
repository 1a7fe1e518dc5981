// Normal channels: flags and lists of each kind, the specified-normal weld
// comparison, face normals, cleaning of the recomputed kinds and the vector
// forwarding of axis swaps and transforms.
#include "3DModule/NormalChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DPointList.h"
#include "3DModule/4x4Matrix.h"
#include "3DModule/DependentChannels.h"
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

// A component read as infinity (1e39 in a float) or NaN gives no direction:
// such a normal is cleared and counts as null, instead of coming out as NaN.
TEST(NormalChannelTest, NormalizeTreatsNonFiniteNormalsAsNull) {
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<C3DTVector<float> > const normals = {
        C3DTVector<float>(inf, 0, 0), C3DTVector<float>(0, -inf, inf), C3DTVector<float>(nan, 0, 1),
        C3DTVector<float>(3, 0, 4), C3DTVector<float>(0, 0, 0)};
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(normals, {{0, 1, 3}, {0, 1, 2}, {2, 4, 0}});
    EXPECT_TRUE(channel->Normalize());
    C3DVectorList const& vectors = *channel->GetNormalVectorList();
    for (int i : {0, 1, 2, 4}) {
        EXPECT_EQ(vectors[i].m_flags, unsigned(kNormalNull)) << i;
        EXPECT_EQ(vectors[i].x, 0.0f) << i;
        EXPECT_EQ(vectors[i].y, 0.0f) << i;
        EXPECT_EQ(vectors[i].z, 0.0f) << i;
    }
    EXPECT_EQ(vectors[3].m_flags, 0u);
    EXPECT_FLOAT_EQ(vectors[3].x, 0.6f);
    EXPECT_FLOAT_EQ(vectors[3].z, 0.8f);
    EXPECT_EQ(AllFaces(*channel->GetFaceList()), (Faces{{0, 1, 3}, {}, {}}));

    CSpecNormalChannel* allInfinite = NewChannel<CSpecNormalChannel>(normals, {{0, 1, 2}});
    EXPECT_FALSE(allInfinite->Normalize()) << "no usable normal left";
    EXPECT_TRUE(allInfinite->IsFlagSet(kChannelUnusable));
    DeleteMe(channel);
    DeleteMe(allInfinite);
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

TEST(NormalChannelTest, FaceNormalsKeepTheirDirectionFarFromTheOrigin) {
    // A tilted triangle and a tilted L-shaped hexagon of unit size moved far
    // out, as surveyed or georeferenced models are. The expected normal is
    // the cross product of the stored (float) corners, taken in double
    // relative to the first corner. Summed over the absolute coordinates in
    // float, a unit triangle at 1e6 came out 8 degrees off.
    std::vector<C3DTPoint<double> > const shapes[] = {
        {{0, 0, 0}, {1, 0.3, 0.1}, {0.2, 1, 0.7}},
        {{0, 0, 0}, {2, 0, 0.5}, {2, 1, 0.8}, {1, 1, 0.55}, {1, 2, 0.85}, {0, 2, 0.6}},
    };
    for (double const offset : {0.0, 1e4, 1e5, 1e6, -3e6}) {
        for (std::vector<C3DTPoint<double> > const& shape : shapes) {
            std::vector<C3DTPoint<float> > points;
            std::vector<int> corners;
            for (C3DTPoint<double> const& p : shape) {
                corners.push_back(static_cast<int>(points.size()));
                points.emplace_back(float(p.x + offset), float(p.y + offset * 0.7), float(p.z - offset * 0.4));
            }
            double expected[3] = {0.0, 0.0, 0.0};
            C3DTPoint<float> const& o = points[0];
            for (size_t i = 1; i + 1 < points.size(); ++i) {
                double const ux = double(points[i].x) - o.x, uy = double(points[i].y) - o.y,
                             uz = double(points[i].z) - o.z;
                double const vx = double(points[i + 1].x) - o.x, vy = double(points[i + 1].y) - o.y,
                             vz = double(points[i + 1].z) - o.z;
                expected[0] += uy * vz - uz * vy;
                expected[1] += uz * vx - ux * vz;
                expected[2] += ux * vy - uy * vx;
            }
            Mesh mesh(points, {corners});
            CFaceNormalChannel channel;
            channel.InitNormals(&mesh.context);
            C3DTVector<float> const fromChannel = (*channel.GetNormalVectorList())[0];
            C3DFace face;
            ASSERT_TRUE(mesh.object.GetFaceList()->GetFace(0, face));
            C3DTVector<float> fromFace;
            ASSERT_TRUE(face.GetNormal(&mesh.context, fromFace, true));
            for (C3DTVector<float> const& normal : {fromChannel, fromFace}) {
                // The angle from the cross product: its sine, well defined near 0.
                double const cx = normal.y * expected[2] - normal.z * expected[1];
                double const cy = normal.z * expected[0] - normal.x * expected[2];
                double const cz = normal.x * expected[1] - normal.y * expected[0];
                double const along = normal.x * expected[0] + normal.y * expected[1] + normal.z * expected[2];
                double const degrees = std::atan2(std::sqrt(cx * cx + cy * cy + cz * cz), along) / kDegree;
                EXPECT_LT(degrees, 0.001) << shape.size() << " corners at " << offset;
            }
        }
    }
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

TEST(NormalChannelTest, SpecifiedNormalsStayPerpendicularToTransformedFaces) {
    // Flat normals of three triangles, turned with the faces' points: each
    // must come out as the unit normal of the moved triangle, on the side the
    // matrix takes it to (the other side under a mirror, whose faces the
    // geometry then turns around).
    C3DTPoint<float> const triangles[3][3] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
        {{0, 0, 0}, {0, 1, 0}, {1, 0, 1}},
        {{1, 2, 3}, {2, 2, 4}, {1, 3, 3.5f}},
    };
    auto tiltedScale = [](double sx, double sy, double sz, double angle, double ax, double ay, double az) {
        C4x4TMatrix<float> matrix;
        matrix.InitRotation(angle, ax, ay, az);
        matrix.PreScale(sx, sy, sz);
        matrix.SetTranslation(5, -1, 2);
        return matrix;
    };
    struct {
        char const* what;
        C4x4TMatrix<float> matrix;
    } const cases[] = {
        {"turn and one scale", tiltedScale(2, 2, 2, 1.2, 0, 0, 1)},
        {"mirror", tiltedScale(-1, 1, 1, 0.4, 1, 1, 0)},
        {"scale along one axis", tiltedScale(1, 3, 1, 0, 0, 0, 1)},
        {"turn under a scale along one axis", tiltedScale(1, 3, 1, 0.785, 0, 0, 1)},
        {"mirror with two scales", tiltedScale(-1, 2, 0.5, 0.5, 1, 0, 0)},
    };
    auto faceNormal = [](C3DTPoint<float> const& a, C3DTPoint<float> const& b, C3DTPoint<float> const& c) {
        C3DTVector<float> const ab(b.x - a.x, b.y - a.y, b.z - a.z);
        C3DTVector<float> normal = ab.Cross(C3DTVector<float>(c.x - a.x, c.y - a.y, c.z - a.z));
        normal.Normalize();
        return normal;
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CSpecNormalChannel channel;
        C3DVectorList& normals = *channel.GetNormalVectorList();
        normals.SetSize(3, false, -1);
        for (int t = 0; t < 3; ++t)
            normals[t] = faceNormal(triangles[t][0], triangles[t][1], triangles[t][2]);
        ASSERT_TRUE(channel.MatrixTransform(c.matrix, static_cast<_POINT_PROPERTIES>(0), true, 0, -1));
        float const side = c.matrix.GetDeterminant() < 0.0 ? -1.0f : 1.0f;
        for (int t = 0; t < 3; ++t) {
            C3DTPoint<float> moved[3];
            for (int k = 0; k < 3; ++k) {
                moved[k] = triangles[t][k];
                moved[k] *= c.matrix;
            }
            C3DTVector<float> const expected = faceNormal(moved[0], moved[1], moved[2]);
            EXPECT_NEAR(normals[t].x, side * expected.x, 1e-5) << "triangle " << t;
            EXPECT_NEAR(normals[t].y, side * expected.y, 1e-5) << "triangle " << t;
            EXPECT_NEAR(normals[t].z, side * expected.z, 1e-5) << "triangle " << t;
        }
    }
}

// Two triangles along the edge (0, 1) on the Y axis: face 0 in the z = 0
// plane facing +z, face 1 in the x = 0 plane facing +x (90 degrees apart).
// The first face is twice the size of the second.
Mesh HingeMesh() {
    return Mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(2, 0, 0),
                 C3DTPoint<float>(0, 0, 1)},
                {{0, 2, 1}, {0, 1, 3}});
}

C3DTVector<float> const& SmoothNormalAt(CPointNormalChannel const& channel, int face, int corner) {
    int n = 0;
    int const* values = channel.GetNormalFaceList()->GetFaceIndexes(static_cast<unsigned int>(face), n);
    return (*channel.GetNormalVectorList())[values[corner]];
}

void ExpectVector(C3DTVector<float> const& actual, double x, double y, double z, char const* what) {
    double const length = std::sqrt(x * x + y * y + z * z);
    EXPECT_NEAR(actual.x, x / length, 1e-6) << what;
    EXPECT_NEAR(actual.y, y / length, 1e-6) << what;
    EXPECT_NEAR(actual.z, z / length, 1e-6) << what;
}

TEST(NormalChannelTest, SmoothingAngleSplitsOrJoinsTheNormalsAtAHinge) {
    struct Row {
        double degrees;
        int distinct;      // normals in the vector list
        bool shared;       // one normal at the hinge points
        unsigned int flag; // smoothing-break flag on the hinge points
    } const rows[] = {
        {60, 2, false, kPointSmoothingBreak},
        {100, 3, true, 0},
    };
    for (Row const& row : rows) {
        Mesh mesh = HingeMesh();
        mesh.object.SetSmoothMode(kNormalSmoothUnweighted);
        CPointNormalChannel channel;
        channel.InitNormals(&mesh.context, float(row.degrees * kDegree));
        EXPECT_EQ(channel.GetNormalVectorList()->GetCount(), row.distinct) << row.degrees;
        C3DPointList const& points = *mesh.object.GetPointList();
        for (int corner = 0; corner < 2; ++corner) {
            // Hinge point 0 is corner 0 of both faces, point 1 corner 2 of
            // face 0 and corner 1 of face 1.
            C3DTVector<float> const& a = SmoothNormalAt(channel, 0, corner == 0 ? 0 : 2);
            C3DTVector<float> const& b = SmoothNormalAt(channel, 1, corner == 0 ? 0 : 1);
            EXPECT_EQ(&a == &b, row.shared) << row.degrees;
            if (row.shared) {
                ExpectVector(a, 1, 0, 1, "averaged");
            } else {
                ExpectVector(a, 0, 0, 1, "face 0's own");
                ExpectVector(b, 1, 0, 0, "face 1's own");
            }
            EXPECT_EQ(points[corner].m_flags & kPointSmoothingBreak, row.flag) << row.degrees;
        }
        EXPECT_EQ(points[2].m_flags & kPointSmoothingBreak, 0u);
        // Point 2 lies on face 0 alone: at 60 degrees its normal is the one
        // face 0 has at the hinge, and equal vectors share one index.
        EXPECT_EQ(&SmoothNormalAt(channel, 0, 1) == &SmoothNormalAt(channel, 0, 0), !row.shared);
    }
}

// Faces of many corners find their corners at a point through a sorted list
// of them: every corner of a cap, a point met twice in it included, takes
// the cap's own normal, and the sides keep theirs, at 60 degrees.
TEST(NormalChannelTest, LongFacesTakeTheirNormalAtEveryCorner) {
    for (int n : {40, 600}) {
        SCOPED_TRACE(testing::Message() << n << " sides");
        Mesh mesh = channel_testing::Cylinder(n, false);
        // The top cap (the last face) meets point 7 a second time halfway.
        C3DFaceList& faces = *mesh.object.GetFaceList();
        std::vector<int> top = facelist_testing::FaceOf(faces, unsigned(n + 1));
        top.insert(top.begin() + n / 2, top[3]);
        faces.SetFaceIndexes(unsigned(n + 1), top.data(), unsigned(top.size()));
        CPointNormalChannel channel;
        channel.InitNormals(&mesh.context, float(60 * kDegree));
        C3DVectorList const& normals = *channel.GetNormalVectorList();
        for (int f = 0; f < faces.GetSize(); ++f) {
            int count = 0;
            int const* values = channel.GetNormalFaceList()->GetFaceIndexes(unsigned(f), count);
            ASSERT_EQ(size_t(count), facelist_testing::FaceOf(faces, unsigned(f)).size()) << "face " << f;
            for (int k = 0; k < count; ++k) {
                ASSERT_TRUE(values[k] >= 0 && values[k] < normals.GetCount()) << "face " << f << " corner " << k;
                double const z = normals[values[k]].z;
                EXPECT_NEAR(z, f < n ? 0.0 : f == n ? -1.0 : 1.0, 1e-6) << "face " << f << " corner " << k;
            }
        }
    }
}

TEST(NormalChannelTest, SmoothingLeavesDegenerateFacesEmpty) {
    Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(2, 0, 0),
               C3DTPoint<float>(0, 0, 1)},
              {{0, 2, 1}, {0, 1}, {0, 1, 3}});
    *mesh.object.GetFaceList()->GetFaceProperties(1) |= kFaceDegenerate;
    CPointNormalChannel channel;
    channel.InitNormals(&mesh.context, float(60 * kDegree));
    CFaceList const& faces = *channel.GetNormalFaceList();
    ASSERT_EQ(faces.GetSize(), 3);
    EXPECT_EQ(faces.GetFaceFlags(1) & kFaceInactive, unsigned(kFaceInactive));
    int n = -1;
    faces.GetFaceIndexes(1, n);
    EXPECT_EQ(n, 0);
    ExpectVector(SmoothNormalAt(channel, 0, 0), 0, 0, 1, "face 0");
    ExpectVector(SmoothNormalAt(channel, 2, 0), 1, 0, 0, "face 2");
}

TEST(NormalChannelTest, SmoothingModeWeighsTheFaces) {
    struct Row {
        _NormalSmoothMode mode;
        double x, z;  // expected direction at the hinge point 0
    } const rows[] = {
        {kNormalSmoothUnweighted, 1, 1},
        {kNormalSmoothArea, 1, 2},      // face 0 has twice the area
        {kNormalSmoothEdge, 1, 0.5},    // face 0's edges at the point: 1 and 2 long
        {kNormalSmoothAngle, 1, 1},     // both corners are right angles
        {static_cast<_NormalSmoothMode>(7), 1, 2},  // unknown modes weigh by area
    };
    for (Row const& row : rows) {
        Mesh mesh = HingeMesh();
        mesh.object.SetSmoothMode(row.mode);
        CPointNormalChannel channel;
        channel.InitNormals(&mesh.context, float(100 * kDegree));
        ExpectVector(SmoothNormalAt(channel, 0, 0), row.x, 0, row.z, "hinge");
    }
}

TEST(NormalChannelTest, SmoothedNormalsAreComputedOncePerAngle) {
    Mesh mesh = HingeMesh();
    CPointNormalChannel* channel = mesh.object.GetPointNormalChannel();
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->IsFlagSet(kChannelStale));
    float const angle = channel->GetSmoothAngle();
    C3DVectorList& normals = *channel->GetNormalVectorList();
    normals[0].x = 42.0f;  // a recomputation would overwrite it
    channel->InitNormals(&mesh.context, angle);
    EXPECT_EQ(normals[0].x, 42.0f);
    mesh.object.InvalidateChannels(kChannelPointNormal);
    EXPECT_EQ(mesh.object.GetPointNormalChannel(), channel);
    EXPECT_NE((*channel->GetNormalVectorList())[0].x, 42.0f);
    // A new smoothing angle recomputes as well.
    mesh.object.SetSmoothAngle(float(60 * kDegree));
    mesh.object.GetPointNormalChannel();
    EXPECT_EQ(channel->GetSmoothAngle(), float(60 * kDegree));
    EXPECT_EQ(channel->GetNormalVectorList()->GetCount(), 2);
}

TEST(NormalChannelTest, ComputedSpecifiedNormalsFollowTheFaces) {
    Mesh mesh = HingeMesh();
    mesh.object.SetSmoothMode(kNormalSmoothUnweighted);
    // Normal 0 is recomputed from the two faces at the hinge; normal 1 is
    // given and stays.
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(
        std::vector<C3DTVector<float> >{C3DTVector<float>(0, 1, 0, kNormalComputed), C3DTVector<float>(0, 1, 0)},
        {{0, 1, 0}, {0, 0, 1}});
    mesh.Channels().AddChannel(channel);
    channel->ComputeNormals(&mesh.context, kNormalSmoothArea);
    C3DVectorList const& normals = *channel->GetNormalVectorList();
    ExpectVector(normals[0], 1, 0, 1, "computed");
    ExpectVector(normals[1], 0, 1, 0, "given");
    EXPECT_FALSE(channel->IsFlagSet(kChannelStale));

    // The smoothing prefers the specified normals: computed ones are kind 5,
    // given ones kind 2, unknown ones fall back to the smoothed normal.
    (*channel->GetNormalVectorList())[1].m_flags |= kNormalNull;
    CPointNormalChannel smooth;
    smooth.InitNormals(&mesh.context, float(60 * kDegree));
    smooth.PrepareSmoothing(&mesh.context, channel);
    struct Row {
        int face, corner;
        unsigned int kind;
    } const rows[] = {{0, 0, 5}, {0, 1, 9}, {1, 2, 9}, {0, 7, 5} /* beyond the face: its first corner */};
    for (Row const& row : rows) {
        unsigned int kind = 99;
        EXPECT_TRUE(smooth.GetSmoothNormalByCorner(row.face, row.corner, &kind));
        EXPECT_EQ(kind, row.kind) << row.face << "/" << row.corner;
    }
    unsigned int kind = 99;
    EXPECT_EQ(smooth.GetSmoothNormalByIndex(1, 3, &kind), smooth.GetSmoothNormalByCorner(1, 2, nullptr));
    EXPECT_EQ(kind, 9u);
    EXPECT_EQ(smooth.GetSmoothNormalByIndex(1, 2, &kind), nullptr) << "face 1 does not use point 2";
    EXPECT_EQ(kind, 0u);
}

TEST(NormalChannelTest, GenerateNormalsFillsEmptiedFacesAndNullCorners) {
    struct Row {
        unsigned int flags;
        int expectedNormals;  // after filling and cleaning
        bool flat;
    } const rows[] = {
        // The given normal of face 1, one flat normal for face 0, one for the
        // null corner; the null normal itself is cleaned away.
        {kGenerateRefillFaces | kGenerateFlat, 3, true},
        // At 60 degrees the hinge points keep a normal per face: three for
        // face 0's corners.
        {kGenerateRefillFaces | kGenerateSmooth, 5, false},
    };
    for (Row const& row : rows) {
        Mesh mesh = HingeMesh();
        mesh.object.SetSmoothMode(kNormalSmoothUnweighted);
        // Face 0 was emptied; face 1 has a null normal at its corner 2.
        CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(
            std::vector<C3DTVector<float> >{C3DTVector<float>(1, 0, 0), C3DTVector<float>(0, 0, 0, kNormalNull)},
            {{0, 0, 0}, {0, 0, 1}});
        CFaceList& faces = *channel->GetFaceList();
        faces.GetIndexPool().InitElementsSize(0, 0, CFaceIndexPool::kSetCount);
        *faces.GetFaceProperties(0) |= kFaceDegenerate | kFaceLostGeometry;
        mesh.Channels().AddChannel(channel);
        channel->GenerateNormals(&mesh.context, row.flags, 60 * kDegree, kNormalSmoothArea);
        C3DVectorList const& normals = *channel->GetNormalVectorList();
        EXPECT_EQ(normals.GetCount(), row.expectedNormals) << row.flags;
        EXPECT_TRUE(faces.IsFaceActive(0));
        int n = 0;
        int const* values = faces.GetFaceIndexes(0, n);
        ASSERT_EQ(n, 3);
        for (int k = 0; k < 3; ++k) ExpectVector(normals[values[k]], 0, 0, 1, "face 0 refilled");
        if (row.flat) {
            EXPECT_TRUE(values[0] == values[1] && values[1] == values[2]) << "one flat normal for the face";
        }
        values = faces.GetFaceIndexes(1, n);
        ExpectVector(normals[values[2]], 1, 0, 0, "null corner of face 1");
        for (int i = 0; i < normals.GetCount(); ++i) EXPECT_FALSE(normals[i].m_flags & kNormalNull);
        EXPECT_FALSE(channel->IsFlagSet(kChannelUnusable));
    }
}

TEST(NormalChannelTest, GenerateNormalsWaitsForANullNormalWhenAsked) {
    Mesh mesh = HingeMesh();
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(
        std::vector<C3DTVector<float> >{C3DTVector<float>(0, 1, 0)}, {{0, 0, 0}, {0, 0, 0}});
    mesh.Channels().AddChannel(channel);
    channel->GenerateNormals(&mesh.context, kGenerateIfNull | kGenerateFlat, 1.0, kNormalSmoothArea);
    EXPECT_EQ(channel->GetNormalVectorList()->GetCount(), 1);
    EXPECT_EQ((*channel->GetNormalVectorList())[0].y, 1.0f);
}

TEST(NormalChannelTest, NormalBreakFlagsMarkTheHingeAndItsNormals) {
    Mesh mesh = HingeMesh();
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(
        std::vector<C3DTVector<float> >{C3DTVector<float>(0, 0, 1), C3DTVector<float>(1, 0, 0)},
        {{0, 0, 0}, {1, 1, 1}});
    mesh.Channels().AddChannel(channel);
    C3DPointList& points = *mesh.object.GetPointList();
    points[3].m_flags |= kPointNormalBreak;  // cleared by the channel set first
    EXPECT_TRUE(mesh.Channels().InitBreakFlags(&mesh.context, kChannelSpecNormal, 0, 0, float(60 * kDegree)));
    unsigned int const expected[] = {kPointNormalBreak, kPointNormalBreak, 0, 0};
    for (int p = 0; p < 4; ++p) EXPECT_EQ(points[p].m_flags & kPointNormalBreak, expected[p]) << p;
    C3DVectorList const& normals = *channel->GetNormalVectorList();
    EXPECT_TRUE(normals[0].m_flags & kPointNormalBreak);
    EXPECT_TRUE(normals[1].m_flags & kPointNormalBreak);

    // Within a wider angle the two normals count as one: no break.
    EXPECT_TRUE(mesh.Channels().InitBreakFlags(&mesh.context, kChannelSpecNormal, 0, 0, float(100 * kDegree)));
    for (int p = 0; p < 4; ++p) EXPECT_EQ(points[p].m_flags & kPointNormalBreak, 0u) << p;
    EXPECT_FALSE(normals[0].m_flags & kPointNormalBreak);
}

// A 5 x 5 point grid on z = 0 whose middle point is not a number: the faces
// around it are degenerate, and the smoothed normals stay numbers, those
// of the faces away from it pointing up.
TEST(NormalChannelTest, SmoothingKeepsANonNumberPointToItsOwnFaces) {
    std::vector<C3DTPoint<float> > points;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) points.emplace_back(float(i), float(j), 0.0f);
    points[12].x = std::numeric_limits<float>::quiet_NaN();
    Faces faces;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            int const a = 5 * j + i;
            faces.push_back({a, a + 1, a + 6});
            faces.push_back({a, a + 6, a + 5});
        }
    for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea, kNormalSmoothEdge, kNormalSmoothAngle}) {
        Mesh mesh(points, faces);
        mesh.object.SetSmoothMode(mode);
        CPointNormalChannel channel;
        channel.InitNormals(&mesh.context, float(60 * kDegree));
        C3DVectorList const& normals = *channel.GetNormalVectorList();
        for (int v = 0; v < normals.GetCount(); ++v)
            EXPECT_TRUE(std::isfinite(normals[v].x) && std::isfinite(normals[v].y) && std::isfinite(normals[v].z))
                << "mode " << mode << " normal " << v;
        for (int f = 0; f < int(faces.size()); ++f) {
            if (std::find(faces[size_t(f)].begin(), faces[size_t(f)].end(), 12) != faces[size_t(f)].end())
                continue;
            for (int k = 0; k < 3; ++k) ExpectVector(SmoothNormalAt(channel, f, k), 0, 0, 1, "away from the middle");
        }
    }
}

// Smooths the mesh twice, reading the face normals from the face-normal
// channel and computing them per face (no channel set), and expects the
// same bits: the same vectors in the same order, the same index at every
// corner and the same smoothing breaks. Returns the normal count.
int ExpectSameSmoothingWithAndWithoutFaceNormals(std::vector<C3DTPoint<float> > const& points, Faces const& faces,
                                                 _NormalSmoothMode mode, double degrees, int inactive) {
    Mesh computed(points, faces);
    Mesh read(points, faces);
    for (Mesh* mesh : {&computed, &read}) {
        if (inactive >= 0)
            *mesh->object.GetFaceList()->GetFaceProperties(unsigned(inactive)) |= kFaceInactive;
        mesh->object.SetSmoothMode(mode);
    }
    computed.context.SetChannels(nullptr, nullptr, 0);  // no face-normal channel to read
    CPointNormalChannel a, b;
    a.InitNormals(&computed.context, float(degrees * kDegree));
    b.InitNormals(&read.context, float(degrees * kDegree));
    C3DVectorList const& na = *a.GetNormalVectorList();
    C3DVectorList const& nb = *b.GetNormalVectorList();
    EXPECT_EQ(na.GetCount(), nb.GetCount()) << mode << " " << degrees;
    if (na.GetCount() != nb.GetCount())
        return na.GetCount();
    for (int v = 0; v < na.GetCount(); ++v)
        EXPECT_TRUE(na[v].x == nb[v].x && na[v].y == nb[v].y && na[v].z == nb[v].z) << v;
    EXPECT_EQ(a.GetNormalFaceList()->GetSize(), b.GetNormalFaceList()->GetSize());
    for (unsigned int f = 0; f < unsigned(faces.size()) && f < unsigned(b.GetNormalFaceList()->GetSize()); ++f) {
        int ca = 0, cb = 0;
        int const* ia = a.GetNormalFaceList()->GetFaceIndexes(f, ca);
        int const* ib = b.GetNormalFaceList()->GetFaceIndexes(f, cb);
        EXPECT_EQ(ca, cb) << f;
        EXPECT_TRUE(ca == cb && std::equal(ia, ia + ca, ib)) << f;
        EXPECT_EQ(a.GetNormalFaceList()->GetFaceFlags(f), b.GetNormalFaceList()->GetFaceFlags(f)) << f;
    }
    for (int p = 0; p < int(points.size()); ++p)
        EXPECT_EQ((*computed.object.GetPointList())[p].m_flags & kPointSmoothingBreak,
                  (*read.object.GetPointList())[p].m_flags & kPointSmoothingBreak)
            << p;
    return na.GetCount();
}

// With a channel set the smoothing reads the face normals from its
// face-normal channel; without, it computes them per face. Both must give
// the same bits, on a bumpy grid with creases, flat stretches (equal normals
// at separate points), a quad, an inactive face and a face that repeats a
// point.
TEST(NormalChannelTest, SmoothingWithAndWithoutFaceNormalsGivesTheSameBits) {
    int const side = 9;
    std::vector<C3DTPoint<float> > points;
    unsigned int seed = 12345;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) {
            seed = seed * 1103515245u + 12345u;
            float const bump = (i < 3 && j < 3) ? 0.0f : float((seed >> 16) % 1000) / 700.0f;
            points.emplace_back(float(i), float(j), bump);
        }
    Faces faces;
    for (int j = 0; j + 1 < side; ++j)
        for (int i = 0; i + 1 < side; ++i) {
            int const a = side * j + i;
            if (i == 4 && j == 4) {
                faces.push_back({a, a + 1, a + side + 1, a + side});
                continue;
            }
            faces.push_back({a, a + 1, a + side + 1});
            faces.push_back({a, a + side + 1, a + side});
        }
    faces.push_back({0, 1, 1, side});
    int const inactive = 7;
    for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea})
        for (double degrees : {20.0, 60.0}) {
            int const count = ExpectSameSmoothingWithAndWithoutFaceNormals(points, faces, mode, degrees, inactive);
            EXPECT_LT(count, 3 * int(faces.size()));  // the flat corner shares
        }
}

// A zero-area sliver (its three points on one line) beside two faces that
// meet at the origin: at 120 degrees every face there is taken, and the
// sliver, which has no direction, must not pull the smoothed normal towards
// the (1, 0, 0) its face normal falls back to, in any weighting, at a unit
// or a millimetre scale (a power of two, so that the sliver stays exactly
// straight in float). The expected normals are summed here in double.
TEST(NormalChannelTest, SmoothingGivesZeroAreaFacesNoWeight) {
    using V = std::array<double, 3>;
    auto sub = [](V a, V b) { return V{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto dot = [](V a, V b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    auto cross = [](V a, V b) {
        return V{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    std::vector<V> const at = {{0, 0, 0}, {2, 0, 0.5}, {0, 2, 0.25}, {-2, 0, 0.5}, {1, 0, -0.25}};
    // Face 2 is the sliver, straight through the origin (a corner of 180 degrees there).
    Faces const faces = {{0, 1, 2}, {0, 2, 3}, {3, 0, 4}};
    // Face f's weight at its corner k, as the mode weighs it.
    auto weight = [&](_NormalSmoothMode mode, int f, int k) {
        std::vector<int> const& face = faces[size_t(f)];
        V const p = at[size_t(face[size_t(k)])];
        V const e1 = sub(at[size_t(face[size_t((k + 2) % 3)])], p);
        V const e2 = sub(at[size_t(face[size_t((k + 1) % 3)])], p);
        V const n = cross(sub(at[size_t(face[1])], at[size_t(face[0])]), sub(at[size_t(face[2])], at[size_t(face[0])]));
        double const length = std::sqrt(dot(n, n));
        double scale = 1.0;
        if (mode == kNormalSmoothUnweighted)
            scale = 1.0 / length;
        else if (mode == kNormalSmoothEdge)
            scale = 1.0 / (dot(e1, e1) * dot(e2, e2));
        else if (mode == kNormalSmoothAngle)
            scale = std::acos(dot(e1, e2) / std::sqrt(dot(e1, e1) * dot(e2, e2))) / length;
        return V{n[0] * scale, n[1] * scale, n[2] * scale};
    };
    for (double size : {1.0, 1.0 / 1024})
        for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea, kNormalSmoothEdge, kNormalSmoothAngle}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " size " << size);
            std::vector<C3DTPoint<float> > points;
            for (V const& p : at) points.emplace_back(float(p[0] * size), float(p[1] * size), float(p[2] * size));
            Mesh mesh(points, faces);
            mesh.object.SetSmoothMode(mode);
            CPointNormalChannel channel;
            channel.InitNormals(&mesh.context, float(120 * kDegree));
            // At the origin: faces 0 and 1, the sliver's corner 0 sharing their normal.
            V const w0 = weight(mode, 0, 0), w1 = weight(mode, 1, 0);
            V const sum{w0[0] + w1[0], w0[1] + w1[1], w0[2] + w1[2]};
            ExpectVector(SmoothNormalAt(channel, 0, 0), sum[0], sum[1], sum[2], "origin");
            ExpectVector(SmoothNormalAt(channel, 2, 1), sum[0], sum[1], sum[2], "the sliver at the origin");
            // At point 3: face 1's own normal.
            V const own = weight(mode, 1, 2);
            ExpectVector(SmoothNormalAt(channel, 1, 2), own[0], own[1], own[2], "point 3");
            // Point 4 lies on the sliver alone, which keeps its face normal.
            ExpectVector(SmoothNormalAt(channel, 2, 2), 1, 0, 0, "point 4");
        }
    // The two smoothing paths agree on it.
    std::vector<C3DTPoint<float> > points;
    for (V const& p : at) points.emplace_back(float(p[0]), float(p[1]), float(p[2]));
    for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea})
        for (double degrees : {60.0, 120.0}) ExpectSameSmoothingWithAndWithoutFaceNormals(points, faces, mode, degrees, -1);
    // Recomputed specified normals weigh the sliver nothing either; one that
    // only the sliver uses keeps the sliver's own (1, 0, 0), not a null vector.
    for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea}) {
        SCOPED_TRACE(testing::Message() << "specified, mode " << mode);
        Mesh mesh(points, faces);
        mesh.object.SetSmoothMode(mode);
        C3DTVector<float> const computed(0, 1, 0, kNormalComputed);
        CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(
            std::vector<C3DTVector<float> >{computed, computed}, {{0, 0, 0}, {0, 0, 0}, {1, 0, 1}});
        mesh.Channels().AddChannel(channel);
        channel->ComputeNormals(&mesh.context, mode);
        C3DVectorList const& normals = *channel->GetNormalVectorList();
        V const w0 = weight(mode, 0, 0), w1 = weight(mode, 1, 0);
        ExpectVector(normals[0], w0[0] + w1[0], w0[1] + w1[1], w0[2] + w1[2], "shared at the origin");
        ExpectVector(normals[1], 1, 0, 0, "the sliver's alone");
    }
}

// A zero-area sliver that comes first at the origin, where faces A and B
// meet: the angle test there must be A's against B, not the sliver's (1, 0, 0)
// against each. A and B are mirror images (unit right triangles on the z
// axis), so every weighting weighs them alike. At 45 degrees, A and B 80
// degrees apart stay sharp though each is within 40 of +x; at 60, A and B 50
// degrees apart join though B is 80 from +x. The sliver's corner takes the
// point's first group (A's).
TEST(NormalChannelTest, ZeroAreaFaceDoesNotSeedTheAngleTest) {
    struct Row {
        double a, b;  // the faces' normals, in degrees from +x about z
        double degrees;
        bool joined;
    } const rows[] = {{40, -40, 45, false}, {30, 80, 60, true}};
    for (Row const& row : rows) {
        auto around = [](double degrees) {
            double const r = degrees * kDegree;
            return C3DTPoint<float>(float(-std::sin(r)), float(std::cos(r)), 0);
        };
        std::vector<C3DTPoint<float> > const points = {C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(0, 0, 1),
                                                       around(row.a), around(row.b),
                                                       C3DTPoint<float>(0, 0, -1), C3DTPoint<float>(0, 0, -2)};
        Faces const faces = {{0, 4, 5}, {0, 2, 1}, {0, 3, 1}};
        // A face's unit normal from its float points, in double.
        auto normalOf = [&](int p) {
            double const x = points[size_t(p)].x, y = points[size_t(p)].y;
            return std::array<double, 3>{y, -x, 0.0};  // (x, y, 0) x (0, 0, 1)
        };
        std::array<double, 3> const na = normalOf(2), nb = normalOf(3);
        std::array<double, 3> const joined{na[0] + nb[0], na[1] + nb[1], 0.0};
        for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea, kNormalSmoothEdge, kNormalSmoothAngle}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " at " << row.degrees);
            Mesh mesh(points, faces);
            mesh.object.SetSmoothMode(mode);
            CPointNormalChannel channel;
            channel.InitNormals(&mesh.context, float(row.degrees * kDegree));
            std::array<double, 3> const a = row.joined ? joined : na, b = row.joined ? joined : nb;
            ExpectVector(SmoothNormalAt(channel, 1, 0), a[0], a[1], a[2], "A at the origin");
            ExpectVector(SmoothNormalAt(channel, 2, 0), b[0], b[1], b[2], "B at the origin");
            ExpectVector(SmoothNormalAt(channel, 0, 0), a[0], a[1], a[2], "the sliver at the origin");
            // Null specified normals filled smooth, the sliver's first.
            CSpecNormalChannel* spec = NewChannel<CSpecNormalChannel>(
                std::vector<C3DTVector<float> >{C3DTVector<float>(0, 0, 0, kNormalNull)},
                {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
            mesh.Channels().AddChannel(spec);
            spec->GenerateNormals(&mesh.context, kGenerateIfNull | kGenerateSmooth, row.degrees * kDegree, mode);
            auto filledAt = [&](int face) -> C3DTVector<float> const& {
                int n = 0;
                int const* values = spec->GetFaceList()->GetFaceIndexes(unsigned(face), n);
                return (*spec->GetNormalVectorList())[values[0]];
            };
            ExpectVector(filledAt(1), a[0], a[1], a[2], "A filled");
            ExpectVector(filledAt(2), b[0], b[1], b[2], "B filled");
            ExpectVector(filledAt(0), a[0], a[1], a[2], "the sliver filled");
        }
        for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea})
            ExpectSameSmoothingWithAndWithoutFaceNormals(points, faces, mode, row.degrees, -1);
    }
}

// Faces around one edge (a book of pages), whose normals stand at the
// smoothing angle plus a small offset from the first page's: the angle test
// decides each page as the exact cosine does, whether the offset is far
// from the threshold, just outside the margin of its quick float test or
// inside it, at several angles and in both weightings.
TEST(NormalChannelTest, SmoothingDecidesAnglesNextToTheThresholdExactly) {
    // Degrees: far off, just outside the margin, inside it, and a sweep of
    // steps finer than the float rounding across the threshold.
    std::vector<double> offsets = {-0.5, 0.5, -1e-3, 1e-3, -3e-4, 3e-4, -1e-5, 1e-5};
    for (int step = -100; step <= 100; ++step) offsets.push_back(step * 2e-7);
    for (double degrees : {30.0, 60.0, 89.0}) {
        std::vector<C3DTPoint<float> > points = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.5f}};
        Faces faces = {{0, 1, 2}};
        for (double offset : offsets) {
            double const angle = (degrees + offset) * kDegree;
            points.emplace_back(float(std::cos(angle)), float(std::sin(angle)), 0.5f);
            faces.push_back({0, 1, int(points.size()) - 1});
        }
        for (_NormalSmoothMode mode : {kNormalSmoothUnweighted, kNormalSmoothArea}) {
            ExpectSameSmoothingWithAndWithoutFaceNormals(points, faces, mode, degrees, -1);
            // The pages clearly on either side: in the first page's group or not.
            Mesh mesh(points, faces);
            mesh.object.SetSmoothMode(mode);
            CPointNormalChannel channel;
            channel.InitNormals(&mesh.context, float(degrees * kDegree));
            auto atEdgeStart = [&](size_t face) {
                int n = 0;
                return channel.GetNormalFaceList()->GetFaceIndexes(unsigned(face), n)[0];
            };
            for (size_t page = 0; page < offsets.size(); ++page) {
                if (std::fabs(offsets[page]) < 3e-4)
                    continue;
                EXPECT_EQ(atEdgeStart(page + 1) == atEdgeStart(0), offsets[page] < 0) << degrees << " " << offsets[page];
            }
        }
    }
}

// A channel smoothed again keeps its face entries when their sizes still fit
// and rebuilds them otherwise: either way it must hold exactly what a new
// channel computes for the mesh it is given now, with nothing left of the
// mesh before (a face turned inactive, a quad turned into a triangle, faces
// added or removed).
TEST(NormalChannelTest, SmoothingAgainMatchesAFreshChannelAfterTheMeshChanged) {
    int const side = 6;
    std::vector<C3DTPoint<float> > points;
    for (int j = 0; j < side; ++j)
        for (int i = 0; i < side; ++i) points.emplace_back(float(i), float(j), float((i * 7 + j * 3) % 5) / 3.0f);
    auto grid = [&](int rows, bool quad) {
        Faces faces;
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i + 1 < side; ++i) {
                int const a = side * j + i;
                if (quad && i == 2 && j == 1) {
                    faces.push_back({a, a + 1, a + side + 1, a + side});
                    continue;
                }
                faces.push_back({a, a + 1, a + side + 1});
                faces.push_back({a, a + side + 1, a + side});
            }
        return faces;
    };
    struct Case {
        char const* change;
        Faces before, after;
        int inactiveAfter;  // -1: none
    } const cases[] = {
        {"nothing", grid(5, true), grid(5, true), -1},
        {"a face turned inactive", grid(5, true), grid(5, true), 9},
        {"a quad turned into two triangles", grid(5, true), grid(5, false), -1},
        {"faces added", grid(3, false), grid(5, false), -1},
        {"faces removed", grid(5, false), grid(3, false), -1},
    };
    for (Case const& c : cases) {
        Mesh before(points, c.before);
        Mesh after(points, c.after);
        Mesh fresh(points, c.after);
        if (c.inactiveAfter >= 0)
            for (Mesh* mesh : {&after, &fresh})
                *mesh->object.GetFaceList()->GetFaceProperties(unsigned(c.inactiveAfter)) |= kFaceInactive;
        CPointNormalChannel again, reference;
        again.InitNormals(&before.context, float(30 * kDegree));
        again.SetFlag(kChannelStale, true);
        again.InitNormals(&after.context, float(30 * kDegree));
        reference.InitNormals(&fresh.context, float(30 * kDegree));
        C3DVectorList const& na = *again.GetNormalVectorList();
        C3DVectorList const& nr = *reference.GetNormalVectorList();
        ASSERT_EQ(na.GetCount(), nr.GetCount()) << c.change;
        for (int v = 0; v < na.GetCount(); ++v)
            EXPECT_TRUE(na[v].x == nr[v].x && na[v].y == nr[v].y && na[v].z == nr[v].z) << c.change << " " << v;
        CFaceList const& fa = *again.GetNormalFaceList();
        CFaceList const& fr = *reference.GetNormalFaceList();
        ASSERT_EQ(fa.GetSize(), fr.GetSize()) << c.change;
        EXPECT_EQ(fa.GetIndexPool().GetUsedBytes(), fr.GetIndexPool().GetUsedBytes()) << c.change;
        EXPECT_EQ(fa.GetIndexPool().GetBufferSize(), fr.GetIndexPool().GetBufferSize()) << c.change;
        for (unsigned int f = 0; f < unsigned(fa.GetSize()); ++f) {
            int ca = 0, cr = 0;
            int const* ia = fa.GetFaceIndexes(f, ca);
            int const* ir = fr.GetFaceIndexes(f, cr);
            ASSERT_EQ(ca, cr) << c.change << " face " << f;
            EXPECT_TRUE(std::equal(ia, ia + ca, ir)) << c.change << " face " << f;
            EXPECT_EQ(fa.GetFaceFlags(f), fr.GetFaceFlags(f)) << c.change << " face " << f;
        }
    }
}

}  // namespace
}  // namespace kelvane
