// Normal unification of face lists, and the geometry object's face flip and
// unification that keep the channel faces in step.
#include "3DModule/UnifyNormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ChannelFixtures.h"
#include "CorpusMeshes.h"
#include "ToolsModule/BitArray.h"

namespace kelvane {
namespace {

using NodePtr = std::unique_ptr<C3DSceneNode>;
constexpr unsigned int kNewID = 0xFFFFFFFF;

NodePtr Cube(bool withUVW) { return NodePtr(CreateCube(C3DTPoint<float>(0, 0, 0), 2, 2, 2, withUVW, 0, kNewID)); }

C3DTVector<float> NormalOf(C3DGeomObject& object, int face) {
    CGeomInfo context(&object);
    C3DFace view;
    C3DTVector<float> normal;
    object.GetFaceList()->GetFace(static_cast<unsigned int>(face), view);
    view.GetNormal(&context, normal, true);
    return normal;
}

// Every face of a mesh centred on the origin faces away from the origin.
void ExpectOutwards(C3DGeomObject& object) {
    CGeomInfo context(&object);
    for (int f = 0; f < object.GetFaceNbr(); ++f) {
        C3DFace view;
        object.GetFaceList()->GetFace(static_cast<unsigned int>(f), view);
        C3DTPoint<float> centre;
        view.GetCenter(&context, centre);
        EXPECT_GT(NormalOf(object, f).Dot(centre), 0.0) << "face " << f;
    }
}

std::vector<int> FaceIndexes(CFaceList const& faces, int face) {
    int n = 0;
    int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(face), n);
    return std::vector<int>(indexes, indexes + n);
}

void FlipFace(C3DGeomObject& object, int face) {
    CFace view;
    object.GetFaceList()->GetFace(static_cast<unsigned int>(face), view);
    view.Flip();
}

TEST(UnifyNormalsTest, CubeTurnsBackWrongFacesOnly) {
    struct Row {
        char const* name;
        std::vector<int> turned;  // faces reversed before unifying
    } const rows[] = {
        {"one face inwards", {3}},
        {"every face inwards", {0, 1, 2, 3, 4, 5}},
        {"two faces inwards", {0, 5}},
    };
    for (Row const& row : rows) {
        NodePtr node = Cube(false);
        C3DGeomObject& cube = *node->GetGeomObject();
        ExpectOutwards(cube);
        for (int f : row.turned) FlipFace(cube, f);
        CGeomInfo context(&cube);
        CBitArray flipped;
        EXPECT_TRUE(cube.GetFaceList()->UnifyNormals(&context, flipped));
        ASSERT_EQ(flipped.GetSize(), 6u);
        for (int f = 0; f < 6; ++f) {
            bool const expected = std::find(row.turned.begin(), row.turned.end(), f) != row.turned.end();
            EXPECT_EQ(flipped.IsBitSet(static_cast<unsigned int>(f)), expected) << row.name << " face " << f;
        }
        ExpectOutwards(cube);
    }
}

TEST(UnifyNormalsTest, FacesMeetingAtOnePointAlongOneLineTurnAlike) {
    // Triangle 1 touches triangle 0 only at point 1, where both have an edge
    // along the X axis (an edge split without its middle point); it faces -z
    // while triangle 0 faces +z.
    channel_testing::Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(0, 1, 0),
                                C3DTPoint<float>(2, 0, 0), C3DTPoint<float>(1, -1, 0)},
                               {{0, 1, 2}, {1, 3, 4}});
    ASSERT_LT(NormalOf(mesh.object, 0).Dot(NormalOf(mesh.object, 1)), 0.0);
    CBitArray flipped;
    mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
    EXPECT_GT(NormalOf(mesh.object, 0).Dot(NormalOf(mesh.object, 1)), 0.99);
    // Exactly one of the two ends up reversed from how it came.
    EXPECT_NE(flipped.IsBitSet(0), flipped.IsBitSet(1));
}

// Pins which faces the attachment passes reach, and when. Four faces in the
// plane z = 0 sharing no edge: A touches C, E and B at one point each, but
// only B has an edge along one of A's there; B touches C and E along a line.
// The group comes in the order A, C, E, B. After the walk from A, the pass
// attaches B to A; C and E come before B in that pass and wait. C is the
// next start face and keeps its way; the pass after it attaches E to B.
TEST(UnifyNormalsTest, FacesAttachInGroupOrderPassByPass) {
    channel_testing::Mesh mesh({C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(1, 0, 0),
                                C3DTPoint<float>(2, 0, 0), C3DTPoint<float>(2, 2, 0), C3DTPoint<float>(-0.2f, 2, 0),
                                C3DTPoint<float>(-0.8f, 3, 0), C3DTPoint<float>(2, 1, 0)},
                               {{1, 0, 2}, {1, 6, 5}, {0, 4, 7}, {2, 3, 4, 5}});
    // A, B face +z; C, E face -z.
    EXPECT_GT(NormalOf(mesh.object, 0).z, 0.99f);
    EXPECT_LT(NormalOf(mesh.object, 1).z, -0.99f);
    EXPECT_LT(NormalOf(mesh.object, 2).z, -0.99f);
    EXPECT_GT(NormalOf(mesh.object, 3).z, 0.99f);
    CBitArray flipped;
    mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
    // E turned to B's way; C kept its own. Then A, the first face on the
    // box's -z side, faces into the box, so the whole group turns.
    EXPECT_TRUE(flipped.IsBitSet(0));
    EXPECT_TRUE(flipped.IsBitSet(1));
    EXPECT_FALSE(flipped.IsBitSet(2));
    EXPECT_TRUE(flipped.IsBitSet(3));
    EXPECT_LT(NormalOf(mesh.object, 0).z, -0.99f);
    EXPECT_GT(NormalOf(mesh.object, 1).z, 0.99f);
    EXPECT_LT(NormalOf(mesh.object, 2).z, -0.99f);
    EXPECT_LT(NormalOf(mesh.object, 3).z, -0.99f);
}

// The orientation of a group as the walk and the attachment passes are
// written down, looking at every unvisited face of the group in every pass,
// each attached face leading a walk of its own: the plain reference for the
// passes that look only at faces that may attach.
class PlainUnifyTagger : public CUnifyTagger {
public:
    explicit PlainUnifyTagger(CBitArray* flipped) : CUnifyTagger(flipped) {}
    void ProcessGroup(int const* faces, unsigned int count) override {
        CFaceList& list = *m_faceList;
        C3DPointList const& points = *m_context->GetSrc3DPointList();
        std::vector<bool> visited(static_cast<size_t>(list.GetSize()), false);
        C3DFace f, g, h;
        auto directions = [&](C3DFace const& face, int k, C3DTVector<float>& previous, C3DTVector<float>& next) {
            int const n = face.m_count;
            previous = points[face.m_indexes[(k + n - 1) % n]] - points[face.m_indexes[k]];
            next = points[face.m_indexes[(k + 1) % n]] - points[face.m_indexes[k]];
            return previous.Normalize() && next.Normalize();
        };
        auto walk = [&](int start) {
            std::vector<int> queue{start};
            for (size_t next = 0; next < queue.size(); ++next) {
                list.GetFace(static_cast<unsigned int>(queue[next]), f);
                for (int j = 0; j < f.m_count; ++j) {
                    int const a = f.m_indexes[j], b = f.m_indexes[(j + 1) % f.m_count];
                    int n = 0;
                    int const* atA = list.GetFacesConnectedToPoint(a, n);
                    std::vector<int> onEdge;
                    for (int e = 0; e < n && a != b; ++e) {
                        list.GetFace(static_cast<unsigned int>(atA[e]), g);
                        if (g.IsFaceEdge(a, b, false) >= 0)
                            onEdge.push_back(atA[e]);
                    }
                    if (onEdge.size() != 2)
                        continue;
                    for (int other : onEdge) {
                        if (visited[static_cast<size_t>(other)])
                            continue;
                        list.GetFace(static_cast<unsigned int>(other), g);
                        if ((g.IsFaceEdge(a, b, true) == -1) == (f.IsFaceEdge(a, b, true) == -1)) {
                            g.Flip();
                            m_flipped->SetBit(static_cast<unsigned int>(other));
                        }
                        visited[static_cast<size_t>(other)] = true;
                        queue.push_back(other);
                    }
                }
            }
        };
        for (unsigned int s = 0; s < count; ++s) {
            if (visited[static_cast<size_t>(faces[s])])
                continue;
            visited[static_cast<size_t>(faces[s])] = true;
            walk(faces[s]);
            for (unsigned int i = 0; i < count; ++i) {
                unsigned int const hi = static_cast<unsigned int>(faces[i]);
                if (visited[hi])
                    continue;
                list.GetFace(hi, h);
                C3DTVector<float> nh;
                h.GetNormal(m_context, nh, true);
                bool attached = false;
                for (int k = 0; k < h.m_count && !attached; ++k) {
                    C3DTVector<float> u, v;
                    if (!directions(h, k, u, v))
                        continue;
                    int n = 0;
                    int const* around = list.GetFacesConnectedToPoint(h.m_indexes[k], n);
                    for (int e = 0; e < n && !attached; ++e) {
                        if (!visited[static_cast<size_t>(around[e])])
                            continue;
                        list.GetFace(static_cast<unsigned int>(around[e]), g);
                        C3DTVector<float> ng;
                        g.GetNormal(m_context, ng, true);
                        double const alignment = nh.Dot(ng);
                        C3DTVector<float> p, q;
                        if (!(std::fabs(alignment) >= double(0.9f)) ||
                            !directions(g, g.IsFacePoint(h.m_indexes[k]), p, q))
                            continue;
                        if (std::fabs(u.Dot(p)) > 0.995 || std::fabs(u.Dot(q)) > 0.995 ||
                            std::fabs(v.Dot(p)) > 0.995 || std::fabs(v.Dot(q)) > 0.995) {
                            visited[hi] = true;
                            if (alignment < 0.0) {
                                h.Flip();
                                m_flipped->SetBit(hi);
                            }
                            attached = true;
                            walk(static_cast<int>(hi));
                        }
                    }
                }
            }
        }
        DefineGroupOrientation(faces, count);
    }
};

// count x count patches of 2 x 2 quads over random corner heights, as a
// mesh tessellated patch by patch: inner points belong to one patch, corner
// points to up to four, so patches meet at single points. Every third quad
// comes the other way round.
channel_testing::Mesh Patches(int count, unsigned int seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> height(0.0f, 3.0f);
    std::vector<C3DTPoint<float> > points;
    for (int j = 0; j <= count; ++j)
        for (int i = 0; i <= count; ++i) points.emplace_back(float(i), float(j), height(random));
    auto corner = [&](int i, int j) { return points[static_cast<size_t>(j * (count + 1) + i)].z; };
    facelist_testing::Faces faces;
    for (int pj = 0; pj < count; ++pj)
        for (int pi = 0; pi < count; ++pi) {
            int grid[3][3];
            for (int b = 0; b <= 2; ++b)
                for (int a = 0; a <= 2; ++a) {
                    if (a != 1 && b != 1) {
                        grid[b][a] = (pj + b / 2) * (count + 1) + pi + a / 2;
                        continue;
                    }
                    // Bilinear between the corners, so that border edges lie
                    // on the line between two corners.
                    float const s = a * 0.5f, t = b * 0.5f;
                    float const z = (1 - s) * (1 - t) * corner(pi, pj) + s * (1 - t) * corner(pi + 1, pj) +
                                    (1 - s) * t * corner(pi, pj + 1) + s * t * corner(pi + 1, pj + 1);
                    points.emplace_back(float(pi) + s, float(pj) + t, z);
                    grid[b][a] = static_cast<int>(points.size()) - 1;
                }
            for (int b = 0; b < 2; ++b)
                for (int a = 0; a < 2; ++a) {
                    std::vector<int> quad{grid[b][a], grid[b][a + 1], grid[b + 1][a + 1], grid[b + 1][a]};
                    if (faces.size() % 3 == 1)
                        std::reverse(quad.begin(), quad.end());
                    faces.push_back(quad);
                }
        }
    return channel_testing::Mesh(points, faces);
}

// Patches meeting at single points start a walk each, and the attachment
// passes between the starts must reverse the faces the plain passes do.
TEST(UnifyNormalsTest, PatchesMeetingAtCornersTurnAsThePlainPassesTurnThem) {
    for (unsigned int seed = 1; seed <= 6; ++seed) {
        channel_testing::Mesh fast = Patches(2 + static_cast<int>(seed), seed);
        channel_testing::Mesh plain = Patches(2 + static_cast<int>(seed), seed);
        CBitArray turned;
        fast.object.GetFaceList()->UnifyNormals(&fast.context, turned);
        CBitArray expected;
        expected.SetSize(static_cast<unsigned int>(plain.object.GetFaceNbr()), false);
        PlainUnifyTagger reference(&expected);
        plain.object.GetFaceList()->TagFaces(&plain.context, reference, false);
        ASSERT_EQ(turned.GetSize(), expected.GetSize());
        for (unsigned int f = 0; f < turned.GetSize(); ++f)
            EXPECT_EQ(turned.IsBitSet(f), expected.IsBitSet(f)) << "seed " << seed << " face " << f;
        // The quads of a patch share edges: they end up turned one way, each
        // shared edge run one way by one quad and back by the other, also in
        // a patch whose first quad was reached through a corner.
        CFaceList& faces = *fast.object.GetFaceList();
        for (int f = 0; f < faces.GetSize(); ++f) {
            std::vector<int> const corners = FaceIndexes(faces, f);
            for (int g = f - f % 4; g < f - f % 4 + 4; ++g) {
                CFace other;
                faces.GetFace(static_cast<unsigned int>(g), other);
                for (size_t k = 0; k < corners.size() && g != f; ++k) {
                    int const a = corners[k], b = corners[(k + 1) % corners.size()];
                    if (other.IsFaceEdge(a, b, false) >= 0) {
                        EXPECT_EQ(other.IsFaceEdge(a, b, true), -1) << "seed " << seed << " faces " << f << ", " << g;
                    }
                }
            }
        }
    }
}

TEST(UnifyNormalsTest, GroupLeaningAwayFromEveryAxisKeepsItsOrientation) {
    // One triangle whose normal is (1, 1, 1) / sqrt(3): never within 25.8
    // degrees of an axis, so nothing tells outside from inside.
    for (bool turned : {false, true}) {
        channel_testing::Mesh mesh({C3DTPoint<float>(1, 0, 0), C3DTPoint<float>(0, 1, 0), C3DTPoint<float>(0, 0, 1)},
                                   {turned ? std::vector<int>{0, 2, 1} : std::vector<int>{0, 1, 2}});
        std::vector<int> const before = FaceIndexes(*mesh.object.GetFaceList(), 0);
        CBitArray flipped;
        mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
        EXPECT_FALSE(flipped.IsOneSet(true));
        EXPECT_EQ(FaceIndexes(*mesh.object.GetFaceList(), 0), before);
    }
}

// An octahedron turned outwards, with a zero-area sliver lying along its
// edge from -x to +y (point 6 the edge's middle): the sliver is the face
// nearest a side of the box, but it has no direction, so it neither decides
// that the mesh is inside out nor turns the faces it touches. Whether a face
// turned is checked against its own outward side here, in double.
TEST(UnifyNormalsTest, ZeroAreaSliverTurnsNoFace) {
    std::vector<C3DTPoint<float> > const points = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},      {0, -1, 0},
                                                   {0, 0, 1},  {0, 0, -1}, {-0.5f, 0.5f, 0}};
    facelist_testing::Faces faces;
    for (int sx : {0, 1})
        for (int sy : {2, 3})
            for (int sz : {4, 5}) {
                // Outwards when (x, y, z) turn counter-clockwise seen from outside.
                bool const even = (sx == 0) == (sy == 2) ? sz == 4 : sz == 5;
                faces.push_back(even ? std::vector<int>{sx, sy, sz} : std::vector<int>{sx, sz, sy});
            }
    for (std::vector<int> sliver : {std::vector<int>{1, 6, 2}, std::vector<int>{2, 6, 1}}) {
        facelist_testing::Faces all = faces;
        all.push_back(sliver);
        channel_testing::Mesh mesh(points, all);
        CBitArray flipped;
        mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
        for (int f = 0; f < 8; ++f) {
            std::vector<int> const face = FaceIndexes(*mesh.object.GetFaceList(), f);
            C3DTPoint<float> const& a = points[size_t(face[0])];
            C3DTPoint<float> const& b = points[size_t(face[1])];
            C3DTPoint<float> const& c = points[size_t(face[2])];
            double const ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
            double const vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
            double const outwards = (uy * vz - uz * vy) * (a.x + b.x + c.x) + (uz * vx - ux * vz) * (a.y + b.y + c.y) +
                                    (ux * vy - uy * vx) * (a.z + b.z + c.z);
            EXPECT_GT(outwards, 0.0) << "face " << f;
            EXPECT_FALSE(flipped.IsBitSet(unsigned(f))) << "face " << f;
        }
    }
}

// Point attachment past a zero-area sliver, in the plane x = 0, where both
// real faces face -x: the sliver's fallback (1, 0, 0) lies along the plane's
// normal and would count as facing +x. Faces 0 and 2 must end up alike.
// Sliver first: reached from face 0 across their edge, it touched face 2 at
// (0, 2, 0) only, along the y axis, and turned it. Sliver attached: it
// touched face 0 at (0, 1, 0) only, took a turn from its fallback, and its
// walk turned face 2, which shares its edge.
TEST(UnifyNormalsTest, ZeroAreaSliverAttachesNoFaceByAPoint) {
    std::vector<C3DTPoint<float> > const points = {{0, 0, 0}, {0, 1, 0}, {0, 0, 1},    {0, 2, 0},
                                                   {0, 3, 0}, {0, 2.5f, -1}, {0, 1.5f, 0}, {0, 1.75f, -1}};
    struct Row {
        char const* name;
        facelist_testing::Faces faces;  // real, sliver, real
    } const rows[] = {
        {"sliver first", {{0, 2, 1}, {0, 1, 3}, {3, 4, 5}}},
        {"sliver attached", {{0, 2, 1}, {1, 3, 6}, {6, 3, 7}}},
    };
    for (Row const& row : rows) {
        channel_testing::Mesh mesh(points, row.faces);
        ASSERT_LT(NormalOf(mesh.object, 0).x, -0.99f) << row.name;
        ASSERT_LT(NormalOf(mesh.object, 2).x, -0.99f) << row.name;
        CBitArray flipped;
        mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
        EXPECT_GT(NormalOf(mesh.object, 0).Dot(NormalOf(mesh.object, 2)), 0.99) << row.name;
    }
}

TEST(UnifyNormalsTest, ObjectUnifyReversesTheChannelFacesAlike) {
    NodePtr node = Cube(true);
    C3DGeomObject& cube = *node->GetGeomObject();
    EXPECT_FALSE(cube.UnifyNormals()) << "a consistent cube needs nothing";
    CChannel* uvw = cube.GetChannelByIndex(0, kChannelUVW, true);
    ASSERT_TRUE(uvw);
    std::vector<int> uvBefore = FaceIndexes(*uvw->GetFaceList(), 2);
    FlipFace(cube, 2);
    EXPECT_TRUE(cube.UnifyNormals());
    ExpectOutwards(cube);
    std::vector<int> const uvAfter = FaceIndexes(*uvw->GetFaceList(), 2);
    std::reverse(uvBefore.begin(), uvBefore.end());
    EXPECT_EQ(uvAfter, uvBefore);
    EXPECT_TRUE(cube.GetFaceList()->IsFlagSet(kFaceListFacesChanged));
}

TEST(UnifyNormalsTest, ObjectFlipReversesGeometryAndChannels) {
    NodePtr node = Cube(true);
    C3DGeomObject& cube = *node->GetGeomObject();
    CChannel* uvw = cube.GetChannelByIndex(0, kChannelUVW, true);
    ASSERT_TRUE(uvw);
    std::vector<int> geometry = FaceIndexes(*cube.GetFaceList(), 0);
    std::vector<int> uv = FaceIndexes(*uvw->GetFaceList(), 0);
    EXPECT_TRUE(cube.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true));
    std::reverse(geometry.begin(), geometry.end());
    std::reverse(uv.begin(), uv.end());
    EXPECT_EQ(FaceIndexes(*cube.GetFaceList(), 0), geometry);
    EXPECT_EQ(FaceIndexes(*uvw->GetFaceList(), 0), uv);
    // Turned fully inwards, unification brings every face back.
    EXPECT_TRUE(cube.UnifyNormals());
    ExpectOutwards(cube);

    cube.SetFlag(kObjectEmpty, true);
    EXPECT_FALSE(cube.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true)) << "empty objects are left alone";
    C3DObject bare;
    EXPECT_FALSE(bare.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true));
    EXPECT_FALSE(bare.UnifyNormals());
}

// Edges used by exactly two faces whose faces run them the same way (one of
// the two is turned against the other).
int InconsistentManifoldEdges(CFaceList const& faces) {
    std::map<std::pair<int, int>, std::vector<int> > runs;  // sorted edge -> +1 / -1 per face
    for (int f = 0; f < faces.GetSize(); ++f) {
        std::vector<int> const idx = FaceIndexes(faces, f);
        for (size_t j = 0; j < idx.size(); ++j) {
            int const a = idx[j], b = idx[(j + 1) % idx.size()];
            runs[std::make_pair(std::min(a, b), std::max(a, b))].push_back(a < b ? 1 : -1);
        }
    }
    int inconsistent = 0;
    for (auto const& edge : runs)
        if (edge.second.size() == 2 && edge.second[0] == edge.second[1])
            ++inconsistent;
    return inconsistent;
}

// A unit cube (faces 2 to 13, outwards) with a fin of two triangles (faces
// 0 and 1) on its edge (1, 3), leaning away at 45 degrees: that edge has
// three faces. Walking from the fin across it would turn one of the two cube
// faces there against the other, and the cube would end half inside out.
TEST(UnifyNormalsTest, NonManifoldEdgeTurnsNoFaceAcrossIt) {
    mesh_testing::Mesh cube = mesh_testing::Cube();
    std::vector<C3DTPoint<float> > points = cube.points;
    points.emplace_back(2.0f, 0.0f, -1.0f);  // 8
    points.emplace_back(2.0f, 1.0f, -1.0f);  // 9
    facelist_testing::Faces faces = {{1, 3, 9}, {1, 9, 8}};
    faces.insert(faces.end(), cube.faces.begin(), cube.faces.end());
    channel_testing::Mesh mesh(points, faces);
    C3DFaceList& list = *mesh.object.GetFaceList();
    ASSERT_EQ(InconsistentManifoldEdges(list), 0);
    CBitArray flipped;
    list.UnifyNormals(&mesh.context, flipped);
    for (unsigned int f = 2; f < 14; ++f) EXPECT_FALSE(flipped.IsBitSet(f)) << "cube face " << f;
    EXPECT_EQ(flipped.IsBitSet(0), flipped.IsBitSet(1)) << "the fin turns as one";
    EXPECT_EQ(InconsistentManifoldEdges(list), 0);
}

// Points 0 and 2 of a quad, and 0 and 20 of a flat 40-corner face (which
// answers from its set of edges), lie on the face's diagonal, not on an
// edge: the edge between them belongs to the two triangles only, which run
// it the same way until unification turns one of them.
TEST(UnifyNormalsTest, DiagonalOfAQuadIsNoEdgeOfIt) {
    std::vector<C3DTPoint<float> > const quad{C3DTPoint<float>(0, 0, 0), C3DTPoint<float>(1, 0, 0),
                                              C3DTPoint<float>(1, 1, 0), C3DTPoint<float>(0, 1, 0),
                                              C3DTPoint<float>(1, 0, 1), C3DTPoint<float>(0, 1, 1)};
    std::vector<C3DTPoint<float> > ring;
    for (int i = 0; i < 40; ++i)
        ring.emplace_back(float(std::cos(2.0 * M_PI * i / 40)), float(std::sin(2.0 * M_PI * i / 40)), 0.0f);
    ring.emplace_back(0.0f, 0.5f, 1.0f);
    ring.emplace_back(0.0f, -0.5f, 1.0f);
    for (std::vector<C3DTPoint<float> > const& points : {quad, ring}) {
        int const corners = static_cast<int>(points.size()) - 2;
        SCOPED_TRACE(testing::Message() << corners << " corners");
        std::vector<int> face;
        for (int i = 0; i < corners; ++i) face.push_back(i);
        channel_testing::Mesh mesh(points, {face, {0, corners / 2, corners}, {0, corners / 2, corners + 1}});
        C3DFaceList& list = *mesh.object.GetFaceList();
        ASSERT_EQ(InconsistentManifoldEdges(list), 1);
        CBitArray flipped;
        list.UnifyNormals(&mesh.context, flipped);
        EXPECT_EQ(InconsistentManifoldEdges(list), 0);
        EXPECT_NE(flipped.IsBitSet(1), flipped.IsBitSet(2));
    }
}

// Faces of many corners answer which edges they have from a set of them;
// the walk must turn the faces as scanning their corners did, across the
// edges of long caps and of a chord between two long halves.
TEST(UnifyNormalsTest, LongFacesTurnTheirNeighboursByTheirEdges) {
    for (int n : {40, 600}) {
        for (bool splitTop : {false, true}) {
            SCOPED_TRACE(testing::Message() << n << " sides" << (splitTop ? ", top cut in two" : ""));
            channel_testing::Mesh mesh = channel_testing::Cylinder(n, splitTop);
            std::mt19937 random(static_cast<unsigned int>(n));
            for (int f = 0; f < mesh.object.GetFaceNbr(); ++f)
                if (random() % 3 == 0)
                    FlipFace(mesh.object, f);
            mesh.object.UnifyNormals();
            ExpectOutwards(mesh.object);
            EXPECT_EQ(InconsistentManifoldEdges(*mesh.object.GetFaceList()), 0);
        }
    }
}

// The corpus bunny is consistently oriented as read, but for a few
// triangles stored twice, once each way round (no orientation makes such a
// pair agree), and it has edges of four faces there: unification reverses
// only faces of such pairs.
TEST(UnifyNormalsTest, ConsistentCorpusMeshKeepsItsOrientation) {
    mesh_testing::Mesh bunny;
    TRELMOR_READ_CORPUS_MESH("ply/bunny.ply", bunny);
    // Each triangle as its corners from the smallest on, in its own turn.
    std::map<std::vector<int>, int> windings;
    auto winding = [](std::vector<int> f) {
        std::rotate(f.begin(), std::min_element(f.begin(), f.end()), f.end());
        return f;
    };
    for (std::vector<int> const& f : bunny.faces) ++windings[winding(f)];
    auto twoSided = [&](std::vector<int> const& f) {
        std::vector<int> reversed(f.rbegin(), f.rend());
        return windings.count(winding(reversed)) != 0;
    };

    channel_testing::Mesh mesh(bunny.points, bunny.faces);
    CBitArray flipped;
    mesh.object.GetFaceList()->UnifyNormals(&mesh.context, flipped);
    unsigned int reversed = 0, pairs = 0;
    for (size_t f = 0; f < bunny.faces.size(); ++f) {
        bool const paired = twoSided(bunny.faces[f]);
        pairs += paired ? 1 : 0;
        if (!flipped.IsBitSet(unsigned(f)))
            continue;
        ++reversed;
        EXPECT_TRUE(paired) << "face " << f << " reversed";
    }
    EXPECT_GT(pairs, 0u);
    EXPECT_LE(reversed, pairs);
}

}  // namespace
}  // namespace kelvane
