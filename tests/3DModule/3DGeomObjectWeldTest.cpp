// Geometry object operations: weld (seams kept, cancellation, filters,
// point-only objects), channel cleaning, mirroring transforms, sub-objects,
// isolated parts and the merged global UVW channel.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <random>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/PointGridMap.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XProgress.h"
#include "CorpusMeshes.h"
#include "FaceListFixtures.h"
#include "GridCells.h"
#include "LiveBlockCount.h"

namespace kelvane {
namespace {

using P = C3DTPoint<float>;
constexpr unsigned int kAll = 0xFFFFFFFF;

template <class T>
using Ref = std::unique_ptr<T, bool (*)(CInstanciatedObject*)>;
template <class T>
Ref<T> Hold(T* object) {
    return Ref<T>(object, DeleteMe);
}

Ref<C3DObject> Cube(P const& centre = P(0, 0, 0)) {
    std::unique_ptr<C3DSceneNode> node(CreateCube(centre, 2, 2, 2, true, 7, kNewChannelID));
    auto* mesh = static_cast<C3DObject*>(node->GetBaseObject());
    node->SetObject(nullptr, false);
    return Hold(mesh);
}

CUVWChannel* Uv(C3DGeomObject& object) {
    return static_cast<CUVWChannel*>(object.GetChannelByIndex(0, kChannelUVW, true));
}

// Per face, per corner: the position and the UV value used there.
struct Corner {
    P p;
    float u, v;
    bool operator==(Corner const& o) const {
        return p.x == o.p.x && p.y == o.p.y && p.z == o.p.z && u == o.u && v == o.v;
    }
};
std::vector<std::vector<Corner> > Corners(C3DGeomObject& object) {
    std::vector<std::vector<Corner> > out;
    CUVWChannel* uv = Uv(object);
    for (int f = 0; f < object.GetFaceNbr(); ++f) {
        int n = 0, m = 0;
        int const* idx = object.GetFaceList()->GetFaceIndexes(unsigned(f), n);
        int const* uvIdx = uv->GetFaceList()->GetFaceIndexes(unsigned(f), m);
        EXPECT_EQ(n, m);
        std::vector<Corner> face;
        for (int k = 0; k < n; ++k) {
            CUVWPoint const& t = (*uv->GetUVWPointList())[uvIdx[k]];
            face.push_back(Corner{(*object.GetPointList())[idx[k]], t.u, t.v});
        }
        out.push_back(face);
    }
    return out;
}

// The cube as 6 separate quads: 24 points, the UV channel untouched.
Ref<C3DObject> SoupCube() {
    Ref<C3DObject> cube = Cube();
    C3DPointList& points = *cube->GetPointList();
    std::vector<P> original;
    for (int i = 0; i < points.GetCount(); ++i) original.push_back(points[i]);
    points.SetSize(24, false, -1);
    for (unsigned int f = 0; f < 6; ++f) {
        int n = 0;
        int const* idx = cube->GetFaceList()->GetFaceIndexes(f, n);
        std::vector<int> fresh;
        for (int k = 0; k < n; ++k) {
            points[int(4 * f) + k] = original[size_t(idx[k])];
            fresh.push_back(int(4 * f) + k);
        }
        cube->GetFaceList()->SetFaceIndexes(f, fresh.data(), unsigned(n));
    }
    cube->Invalidate(kUpdatePoints | kUpdateFaces, true);
    return cube;
}

TEST(GeomObjectOps, WeldKeepsUvSeam) {
    Ref<C3DObject> cube = SoupCube();
    auto const before = Corners(*cube);
    EXPECT_TRUE(cube->Weld3DPoints(1e-4, false, kChannelUVW, 0));
    EXPECT_EQ(cube->GetPointNbr(), 8);
    EXPECT_EQ(cube->GetFaceNbr(), 6);
    EXPECT_EQ(Corners(*cube), before);  // every corner keeps its UV value

    // Some corner point shows different UVs on different faces: a seam the
    // seam flags find.
    CGeomInfo context(cube.get());
    ASSERT_TRUE(cube->GetChannels()->InitBreakFlags(&context, kChannelUVW, 0.0f, 0, 0.0f));
    int seams = cube->GetPointList()->GetNumberOfPoints(kPointUVSeam, true);
    EXPECT_GT(seams, 0);
}

TEST(GeomObjectOps, WeldWritesItsTimingLineWhenLogging) {
    char folder[] = "/tmp/weldlogXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string const path = std::string(folder) + "/weld.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    Ref<C3DObject> cube = SoupCube();
    cube->Weld3DPoints(1e-4, false, kChannelUVW, 0);
    CloseLogFile();
    // The log is UTF-32LE: keep the low byte of every code unit.
    std::ifstream in(path, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) text += bytes[i];
    EXPECT_NE(text.find("C3DGeomObject::Weld3DPoints time "), std::string::npos);
    std::remove(path.c_str());
    std::remove(folder);
}

bool CancelAfter50(uint32_t flags, ProcessProgressInfo const& info, void* user) {
    if (flags == kProgressPosition)
        static_cast<std::vector<uint32_t>*>(user)->push_back(info.position);
    return (flags & kProgressCancelQuery) && info.position >= 150;
}

TEST(GeomObjectOps, CancelledWeldLeavesObjectUnchanged) {
    // 300 points in coincident pairs, no faces.
    Ref<C3DObject> cloud = Hold(new C3DObject);
    cloud->Init(300, 0, 3, false, 0, kNewChannelID);
    for (int i = 0; i < 300; ++i) (*cloud->GetPointList())[i] = P(float(i / 2), 0, 0);
    unsigned int const checksum = cloud->GetChecksum(kChecksumValues | kChecksumFlags);
    std::vector<uint32_t> positions;
    progressPushCallback(CancelAfter50, &positions);
    EXPECT_FALSE(cloud->Weld3DPoints(0.1, true, kAll, 0));
    progressPopCallback();
    EXPECT_EQ(cloud->GetPointNbr(), 300);
    EXPECT_EQ(cloud->GetChecksum(kChecksumValues | kChecksumFlags), checksum);
    ASSERT_EQ(positions.size(), 149u);  // 1..99, 101..150: no report at 0 and 100
    EXPECT_EQ(positions[0], 1u);
    EXPECT_EQ(positions[98], 99u);
    EXPECT_EQ(positions[99], 101u);

    // Uncancelled, the pairs merge and the unused points go.
    EXPECT_FALSE(cloud->Weld3DPoints(0.1, true, kAll, 0));  // no faces changed, no channel welded
    EXPECT_EQ(cloud->GetPointNbr(), 150);
}

TEST(GeomObjectOps, WeldLeavesNanPointsAlone) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    Ref<C3DObject> tri = Hold(new C3DObject);
    tri->Init(6, 2, 3, false, 0, kNewChannelID);
    P const pts[] = {P(0, 0, 0), P(1, 0, 0), P(nan, 0, 0), P(0, 0, 0), P(1, 0, 0), P(0, 1, 0)};
    for (int i = 0; i < 6; ++i) (*tri->GetPointList())[i] = pts[i];
    int const a[] = {0, 1, 2}, b[] = {3, 4, 5};
    tri->GetFaceList()->SetFaceIndexes(0, a, 3);
    tri->GetFaceList()->SetFaceIndexes(1, b, 3);
    EXPECT_TRUE(tri->Weld3DPoints(0.01, true, kAll, 0));
    EXPECT_EQ(tri->GetPointNbr(), 4);  // 0/3 and 1/4 merged; the NaN point kept
    int n = 0;
    int const* idx = tri->GetFaceList()->GetFaceIndexes(0, n);
    EXPECT_TRUE(std::isnan((*tri->GetPointList())[idx[2]].x));
}

TEST(GeomObjectOps, WeldSeedFilterKeepsFlaggedPointsApart) {
    Ref<C3DObject> cloud = Hold(new C3DObject);
    cloud->Init(4, 0, 3, false, 0, kNewChannelID);
    P const pts[] = {P(0, 0, 0, 0x10), P(0, 0, 0), P(5, 0, 0), P(5, 0, 0)};
    for (int i = 0; i < 4; ++i) (*cloud->GetPointList())[i] = pts[i];
    // Seeds with flag 0x10 gather nothing, and flagged candidates are skipped.
    cloud->Weld3DPoints(0.1, true, kAll, 2, 0x10, 0x4, 0x10, 0x1);
    EXPECT_EQ(cloud->GetPointNbr(), 3);
    // Distance 0 ignores the filters.
    Ref<C3DObject> again = Hold(new C3DObject);
    again->Init(2, 0, 3, false, 0, kNewChannelID);
    (*again->GetPointList())[0] = P(0, 0, 0, 0x10);
    again->Weld3DPoints(0.0, true, kAll, 1, 0x10, 0x4);
    EXPECT_EQ(again->GetPointNbr(), 1);
}

TEST(GeomObjectOps, CleanChannelsDropsChannelsOutOfStep) {
    Ref<C3DObject> cube = Cube();
    auto* stray = new CUVWChannel;
    stray->GetUVWPointList()->SetSize(1, false, -1);
    stray->GetUVWFaceList()->SetSize(3);
    cube->AddChannel(stray);
    cube->CleanChannels(kAll, true);
    EXPECT_EQ(cube->GetChannels()->GetSize(), 1);
    EXPECT_EQ(Uv(*cube)->GetFaceList()->GetSize(), 6);
    cube->CleanChannels(kChannelVC, true);  // keep only colours: the UV channel goes
    EXPECT_EQ(cube->GetChannels()->GetSize(), 0);
}

TEST(GeomObjectOps, MirrorTransformFlipsFacesAndChannels) {
    Ref<C3DObject> cube = Cube();
    C3DTBBox<float> box;
    cube->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr);
    auto const before = Corners(*cube);
    C4x4TMatrix<float> mirror;
    mirror.m[0][0] = -1.0f;
    mirror.m[0][3] = 10.0f;
    EXPECT_TRUE(cube->MatrixTransform(mirror));
    auto const after = Corners(*cube);
    for (size_t f = 0; f < before.size(); ++f) {
        size_t const n = before[f].size();
        for (size_t k = 0; k < n; ++k) {
            Corner const& was = before[f][n - 1 - k];
            Corner const& now = after[f][k];
            EXPECT_EQ(now.p.x, 10.0f - was.p.x);
            EXPECT_EQ(now.u, was.u);  // the UV corner travels with its point
            EXPECT_EQ(now.v, was.v);
        }
    }
    cube->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr);
    EXPECT_EQ(box.minimum.x, 9.0f);  // the cached box was dropped
    EXPECT_FALSE(cube->MatrixTransform(C4x4TMatrix<float>()));
}

TEST(GeomObjectOps, SubObjectKeepsChannelsInStep) {
    Ref<C3DObject> cube = Cube();
    EXPECT_EQ(cube->SubObject(4, kSubObjectMoreCorners), nullptr);
    EXPECT_EQ(cube->SubObject(3, kSubObjectCorners), nullptr);
    // Quads have more than 3 corners: mode 3 with n = 3 takes all of them.
    Ref<C3DObject> wider = Hold(cube->SubObject(3, kSubObjectMoreCorners));
    ASSERT_TRUE(wider);
    EXPECT_EQ(wider->GetFaceNbr(), 6);
    Ref<C3DObject> all = Hold(cube->SubObject(4, kSubObjectCorners));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->GetFaceNbr(), 6);
    EXPECT_EQ(all->GetPointNbr(), 8);
    int n = 0;
    int const* first = all->GetFaceList()->GetFaceIndexes(0, n);
    EXPECT_EQ(std::vector<int>(first, first + n), (std::vector<int>{0, 1, 2, 3}));

    int const picked[] = {5, 2};
    Ref<C3DObject> two = Hold(cube->SubObject(picked, 2));
    ASSERT_TRUE(two);
    EXPECT_EQ(two->GetFaceNbr(), 2);
    auto const whole = Corners(*cube);
    auto const part = Corners(*two);
    EXPECT_EQ(part[0], whole[5]);
    EXPECT_EQ(part[1], whole[2]);
    EXPECT_EQ(Uv(*two)->GetChannelID(), Uv(*cube)->GetChannelID());
    EXPECT_EQ(cube->SubObject(picked, 0), nullptr);
}

// A piece refused memory while it numbered its points left a point claimed
// in the thread's number map, with a number no face of it kept: the next
// piece taken on the thread gave its faces that number, past its own points
// (a heap overflow when the patch subdivision read them); and the refused
// piece lost the lists, channels and object it had made. Every piece taken
// after a refusal now matches one taken with nothing refused, and a refused
// one keeps nothing.
TEST(GeomObjectOps, SubObjectAfterARefusalNumbersItsPointsAfresh) {
    Ref<C3DObject> cube = Cube();
    int const picked[] = {5, 2, 0};
    // The piece's point count, then its faces' indexes.
    auto const piece = [&] {
        Ref<C3DObject> part = Hold(cube->SubObject(picked, 3));
        std::vector<int> out{part ? part->GetPointNbr() : -1};
        for (unsigned int f = 0; part && f < unsigned(part->GetFaceNbr()); ++f) {
            int n = 0;
            int const* corners = part->GetFaceList()->GetFaceIndexes(f, n);
            out.insert(out.end(), corners, corners + n);
        }
        return out;
    };
    std::vector<int> const whole = piece();
    ASSERT_EQ(whole.size(), 1u + 3 * 4);
    MakeThreadExceptionRegistry();
    RefuseEachBlock([&](uint64_t refused) {
        CountedMemoryRefusal::Run(refused, [&] { piece(); });
        // Nor does a refused piece keep any of its parts.
        EXPECT_EQ(CountedMemoryRefusal::live, 0);
        EXPECT_EQ(piece(), whole);
    });
}

TEST(GeomObjectOps, ExplodeSplitsDisjointParts) {
    Ref<C3DObject> cube = Cube();
    CXArray<C3DGeomObject*, C3DGeomObject*> parts;
    EXPECT_EQ(cube->ExplodeIntoIsolatedParts(parts), 0u);  // one piece

    // Two cubes in one object: the second's faces shifted past the first's points.
    Ref<C3DObject> pair = Hold(new C3DObject);
    pair->Init(16, 12, 4, false, 0, kNewChannelID);
    for (int i = 0; i < 8; ++i) {
        (*pair->GetPointList())[i] = (*cube->GetPointList())[i];
        P p = (*cube->GetPointList())[i];
        p.x += 10;
        (*pair->GetPointList())[i + 8] = p;
    }
    for (unsigned int f = 0; f < 12; ++f) {
        int n = 0;
        int const* idx = cube->GetFaceList()->GetFaceIndexes(f % 6, n);
        std::vector<int> shifted(idx, idx + n);
        for (int& k : shifted) k += f < 6 ? 0 : 8;
        pair->GetFaceList()->SetFaceIndexes(f, shifted.data(), unsigned(n));
    }
    ASSERT_EQ(pair->ExplodeIntoIsolatedParts(parts), 2u);
    std::set<float> lows;
    for (int k = 0; k < parts.GetSize(); ++k) {
        EXPECT_EQ(parts[k]->GetFaceNbr(), 6);
        EXPECT_EQ(parts[k]->GetPointNbr(), 8);
        C3DTBBox<float> box;
        parts[k]->GetBoundingBox(box, kBoxFromPoints, 0, false, nullptr);
        lows.insert(box.minimum.x);
        DeleteMe(parts[k]);
    }
    EXPECT_EQ(lows, (std::set<float>{-1.0f, 9.0f}));
}

// Gives faces 3 to 5 of the cube the material `second` and a second UV
// channel (values shifted by 5 in u) that only those faces are meant to
// use; faces 0 to 2 keep material `first` and the cube's own UV channel.
CUVWChannel* AddSecondMaterialChannel(C3DGeomObject& cube, unsigned int first, unsigned int second) {
    cube.ReplaceMaterial(7, first);
    auto* channel = static_cast<CUVWChannel*>(Uv(cube)->Copy(0));
    for (int i = 0; i < channel->GetUVWPointList()->GetCount(); ++i) (*channel->GetUVWPointList())[i].u += 5;
    cube.AddChannel(channel);
    for (unsigned int f = 3; f < 6; ++f) cube.GetFaceList()->GetFaceProperties(f)[1] = second;
    return channel;
}

// The merged channel: 4 values from each source channel, faces 3 to 5
// using the shifted ones.
void ExpectMergedPerMaterial(CChannel const& merged) {
    EXPECT_EQ(merged.GetPointList()->GetCount(), 8);
    auto* values = static_cast<CUVWPointList*>(merged.GetPointList());
    for (unsigned int f = 0; f < 6; ++f) {
        int n = 0;
        int const* idx = merged.GetFaceList()->GetFaceIndexes(f, n);
        ASSERT_EQ(n, 4);
        EXPECT_EQ((*values)[idx[0]].u >= 5, f >= 3) << f;
    }
}

TEST(GeomObjectOps, MakeGlobalChannelMergesPerMaterialChannels) {
    Ref<C3DObject> cube = Cube();
    CUVWChannel* first = Uv(*cube);
    CUVWChannel* second = AddSecondMaterialChannel(*cube, 7, 9);

    auto* table = new CMapChannelTable;
    table->Insert(CMapChannelID{first->GetChannelID(), 7});
    table->Insert(CMapChannelID{second->GetChannelID(), 9});
    table->Insert(CMapChannelID{12345, 3});  // no such channel: dropped
    Ref<CChannel> merged = Hold(cube->MakeGlobalChannel(table, kChannelUVW));
    ASSERT_TRUE(merged);
    EXPECT_EQ(table->GetCount(), 2u);
    ExpectMergedPerMaterial(*merged);
    delete table;
    CMapChannelTable* none = nullptr;
    EXPECT_EQ(cube->MakeGlobalChannel(none, kChannelUVW), nullptr);
    EXPECT_EQ(cube->GlobalizeChannels(nullptr, false), kNewChannelID);
}

// A material listed with two channels takes the one its entries meet first
// in the table's slot order, whichever order they were inserted in.
TEST(GeomObjectOps, MakeGlobalChannelTakesAMaterialsFirstEntryInSlotOrder) {
    for (bool secondFirst : {false, true}) {
        SCOPED_TRACE(secondFirst);
        Ref<C3DObject> cube = Cube();
        CUVWChannel* first = Uv(*cube);
        CUVWChannel* second = AddSecondMaterialChannel(*cube, 7, 9);
        CMapChannelTable* table = new CMapChannelTable;
        CMapChannelID const a{first->GetChannelID(), 7}, b{second->GetChannelID(), 7};
        table->Insert(secondFirst ? b : a);
        table->Insert(secondFirst ? a : b);
        unsigned int pos = table->GetFirstPos();
        CMapChannelID met;
        table->GetNext(pos, met);
        bool const shifted = met.channelID == second->GetChannelID();
        Ref<CChannel> merged = Hold(cube->MakeGlobalChannel(table, kChannelUVW));
        delete table;
        ASSERT_TRUE(merged);
        auto* values = static_cast<CUVWPointList*>(merged->GetPointList());
        for (unsigned int f = 0; f < 6; ++f) {
            int n = 0;
            int const* idx = merged->GetFaceList()->GetFaceIndexes(f, n);
            if (f < 3) {
                ASSERT_EQ(n, 4);
                EXPECT_EQ((*values)[idx[0]].u >= 5, shifted) << f;
            } else {
                EXPECT_FALSE(merged->GetFaceList()->IsFaceActive(f)) << f;  // material 9 is not listed
            }
        }
    }
}

TEST(GeomObjectOps, GlobalizeChannelsMergesTheDiffuseMapChannels) {
    C3DScene scene;
    C3DMaterial* const a = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    C3DMaterial* const b = scene.GetMaterials().CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    Ref<C3DObject> cube = Cube();
    unsigned int const firstID = Uv(*cube)->GetChannelID();
    unsigned int const secondID =
        AddSecondMaterialChannel(*cube, a->GetMaterialID(), b->GetMaterialID())->GetChannelID();
    EXPECT_EQ(cube->GlobalizeChannels(&scene, false), kNewChannelID);  // no maps yet

    a->AddMaterialMap(CXTString<char>("a.png"), firstID, kMapDiffuse, kMapUVW);
    b->AddMaterialMap(CXTString<char>("b.png"), secondID, kMapDiffuse, kMapUVW);
    b->AddMaterialMap(CXTString<char>("bump.png"), firstID, kMapBump, kMapUVW);  // only diffuse maps count
    unsigned int const global = cube->GlobalizeChannels(&scene, false);
    ASSERT_NE(global, kNewChannelID);
    EXPECT_NE(global, firstID);
    EXPECT_NE(global, secondID);
    EXPECT_EQ(cube->GetGlobalUVWChannel(), global);
    EXPECT_EQ(cube->GetChannels()->GetSize(), 3);
    CChannel* merged = cube->GetChannels()->GetChannelByID(global, kChannelUVW);
    ASSERT_TRUE(merged);
    ExpectMergedPerMaterial(*merged);

    // While the global channel stands, it is answered at once.
    EXPECT_EQ(cube->GlobalizeChannels(&scene, false), global);
    EXPECT_EQ(cube->GetChannels()->GetSize(), 3);
}

TEST(GeomObjectOps, CleanRemovesDegenerateFacesAndUnusedPoints) {
    Ref<C3DObject> tri = Hold(new C3DObject);
    tri->Init(5, 2, 3, false, 0, kNewChannelID);
    int const a[] = {0, 1, 2}, b[] = {3, 3};
    for (int i = 0; i < 5; ++i) (*tri->GetPointList())[i] = P(float(i), float(i * i), 0);
    tri->GetFaceList()->SetFaceIndexes(0, a, 3);
    tri->GetFaceList()->SetFaceIndexes(1, b, 2);
    tri->GetFaceList()->SetFacesFlags(1, 2, kFaceDegenerate, true);
    tri->Clean();
    EXPECT_EQ(tri->GetFaceNbr(), 1);
    EXPECT_EQ(tri->GetPointNbr(), 3);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// An unwelded soup of a curved grid in shuffled triangle order: every corner
// its own point and its own UV value (x, y, z, u, v per corner).
std::vector<float> ShuffledGridSoup(int grid, unsigned seed) {
    std::vector<std::array<float, 15>> triangles;
    float const step = 1.0f / float(grid - 1);
    auto corner = [&](int i, int j, float* out) {
        float const u = float(i) * step, v = float(j) * step;
        float const values[5] = {u * 10.0f, v * 10.0f, 0.5f * u * v, u, v};
        std::copy(values, values + 5, out);
    };
    for (int j = 0; j + 1 < grid; ++j)
        for (int i = 0; i + 1 < grid; ++i) {
            std::array<float, 15> a{}, b{};
            corner(i, j, &a[0]), corner(i + 1, j, &a[5]), corner(i + 1, j + 1, &a[10]);
            corner(i, j, &b[0]), corner(i + 1, j + 1, &b[5]), corner(i, j + 1, &b[10]);
            triangles.push_back(a), triangles.push_back(b);
        }
    std::mt19937 random(seed);
    std::shuffle(triangles.begin(), triangles.end(), random);
    std::vector<float> soup;
    for (auto const& t : triangles)
        soup.insert(soup.end(), t.begin(), t.end());
    return soup;
}

// A triangulated OBJ mesh of another program as a soup (every corner its own
// point and UV value) welds back to its distinct positions, one UV value per
// distinct (position, UV) pair, and every corner keeps its position and UV.
// Faces with two corners at one position are left out of the soup: the weld
// would rightly remove them.
TEST(GeomObjectOps, WeldOfCorpusMeshSoupsRecoversTheirVerticesAndUvSeams) {
    for (char const* name : {"obj/spot.obj", "obj/spider.obj", "obj/WusonOBJ.obj"}) {
        SCOPED_TRACE(name);
        std::ifstream in(std::string(TRELMOR_CORPUS_DIR) + "/" + name);
        if (!in)
            GTEST_SKIP() << "corpus file not present";
        std::vector<P> positions;
        std::vector<std::array<float, 2> > uvValues;
        std::vector<std::array<Corner, 3> > triangles;
        std::string line;
        while (std::getline(in, line)) {
            char tag[3] = {};
            if (std::sscanf(line.c_str(), "%2s", tag) != 1)
                continue;
            char const* rest = line.c_str() + line.find(tag) + std::strlen(tag);
            if (std::strcmp(tag, "v") == 0) {
                float x = 0, y = 0, z = 0;
                ASSERT_EQ(std::sscanf(rest, "%f %f %f", &x, &y, &z), 3);
                positions.push_back(P(x, y, z));
            } else if (std::strcmp(tag, "vt") == 0) {
                float u = 0, v = 0;
                ASSERT_GE(std::sscanf(rest, "%f %f", &u, &v), 1);
                uvValues.push_back({u, v});
            } else if (std::strcmp(tag, "f") == 0) {
                std::array<Corner, 3> t{};
                int vi = 0, ti = 0, used = 0;
                char const* at = rest;
                for (Corner& c : t) {
                    ASSERT_EQ(std::sscanf(at, " %d/%d%n", &vi, &ti, &used), 2) << line;
                    at += used;
                    while (*at && *at != ' ' && *at != '\t') ++at;  // skip "/vn"
                    c = Corner{positions.at(size_t(vi - 1)), uvValues.at(size_t(ti - 1))[0],
                               uvValues.at(size_t(ti - 1))[1]};
                }
                auto same = [](P const& a, P const& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
                if (!same(t[0].p, t[1].p) && !same(t[1].p, t[2].p) && !same(t[0].p, t[2].p))
                    triangles.push_back(t);
            }
        }
        ASSERT_FALSE(triangles.empty());
        std::set<std::array<float, 3> > distinctPositions;
        std::set<std::array<float, 5> > distinctCorners;
        for (auto const& t : triangles)
            for (Corner const& c : t) {
                distinctPositions.insert({c.p.x, c.p.y, c.p.z});
                distinctCorners.insert({c.p.x, c.p.y, c.p.z, c.u, c.v});
            }

        int const count = int(triangles.size()), corners = 3 * count;
        Ref<C3DObject> object = Hold(new C3DObject);
        object->Init(corners, count, 3, true, corners, kNewChannelID);
        CUVWChannel* uv = Uv(*object);
        for (int t = 0; t < count; ++t) {
            int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
            for (int k = 0; k < 3; ++k) {
                Corner const& c = triangles[size_t(t)][size_t(k)];
                (*object->GetPointList())[idx[k]] = c.p;
                (*uv->GetUVWPointList())[idx[k]] = CUVWPoint(c.u, c.v, 0.0f);
            }
            object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
            uv->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        }
        object->Invalidate(kUpdatePoints | kUpdateFaces, true);

        ASSERT_TRUE(object->Weld3DPoints(1e-6, true, kChannelUVW, 0));
        EXPECT_EQ(object->GetPointNbr(), int(distinctPositions.size()));
        EXPECT_EQ(Uv(*object)->GetUVWPointList()->GetCount(), int(distinctCorners.size()));
        std::vector<std::vector<Corner> > const welded = Corners(*object);
        ASSERT_EQ(welded.size(), triangles.size());
        for (size_t t = 0; t < welded.size(); ++t)
            ASSERT_TRUE(std::equal(welded[t].begin(), welded[t].end(), triangles[t].begin())) << "face " << t;
    }
}

TEST(GeomObjectOps, WeldOfALargeShuffledSoupFindsEveryGridPoint) {
    constexpr int kGrid = 90;  // 8,100 grid points, 15,842 triangles
    std::vector<float> const soup = ShuffledGridSoup(kGrid, 7u);
    int const corners = int(soup.size() / 5), triangles = corners / 3;
    Ref<C3DObject> object = Hold(new C3DObject);
    object->Init(corners, triangles, 3, true, corners, kNewChannelID);
    C3DPointList& points = *object->GetPointList();
    auto* uv = static_cast<CUVWChannel*>(object->GetChannelByIndex(0, kChannelUVW, true));
    CUVWPointList& uvs = *uv->GetUVWPointList();
    for (int c = 0; c < corners; ++c) {
        points[c] = C3DTPoint<float>(soup[5 * c], soup[5 * c + 1], soup[5 * c + 2]);
        uvs[c] = CUVWPoint(soup[5 * c + 3], soup[5 * c + 4], 0.0f);
    }
    for (int t = 0; t < triangles; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        uv->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    object->Invalidate(kUpdatePoints | kUpdateFaces, true);

    ASSERT_TRUE(object->Weld3DPoints(1e-4, true, kChannelUVW, 0));
    EXPECT_EQ(object->GetPointNbr(), kGrid * kGrid);
    ASSERT_EQ(object->GetFaceNbr(), triangles);
    // Every corner still stands where it stood, with the UV value it had.
    C3DPointList const& welded = *object->GetPointList();
    auto* weldedUv = static_cast<CUVWChannel*>(object->GetChannelByIndex(0, kChannelUVW, true));
    for (int t = 0; t < triangles; ++t) {
        int count = 0, uvCount = 0;
        int const* idx = object->GetFaceList()->GetFaceIndexes(unsigned(t), count);
        int const* uvIdx = weldedUv->GetFaceList()->GetFaceIndexes(unsigned(t), uvCount);
        ASSERT_EQ(count, 3);
        ASSERT_EQ(uvCount, 3);
        for (int k = 0; k < 3; ++k) {
            float const* original = &soup[size_t(3 * t + k) * 5];
            C3DTPoint<float> const& p = welded[idx[k]];
            CUVWPoint const& w = (*weldedUv->GetUVWPointList())[uvIdx[k]];
            ASSERT_NEAR(p.x, original[0], 1e-5f);
            ASSERT_NEAR(p.y, original[1], 1e-5f);
            ASSERT_NEAR(p.z, original[2], 1e-5f);
            ASSERT_NEAR(w.u, original[3], 1e-6f);
            ASSERT_NEAR(w.v, original[4], 1e-6f);
        }
    }
}

// A shuffled grid soup whose UV values are stored in a shuffled order (so
// that the channel's values are not met in increasing order), with a UV seam
// along every fifth row of triangles and values repeated exactly elsewhere:
// ties among a point's values and distinct values at one point.
Ref<C3DObject> SoupWithShuffledUvs(int grid, unsigned seed) {
    std::vector<float> const soup = ShuffledGridSoup(grid, seed);
    int const corners = int(soup.size() / 5), triangles = corners / 3;
    std::vector<int> slot(size_t(corners), 0);
    for (int c = 0; c < corners; ++c) slot[size_t(c)] = c;
    std::shuffle(slot.begin(), slot.end(), std::mt19937(seed + 1));
    Ref<C3DObject> object = Hold(new C3DObject);
    object->Init(corners, triangles, 3, true, corners, kNewChannelID);
    C3DPointList& points = *object->GetPointList();
    CUVWChannel* uv = Uv(*object);
    CUVWPointList& uvs = *uv->GetUVWPointList();
    for (int c = 0; c < corners; ++c) {
        float const* v = &soup[size_t(c) * 5];
        points[c] = P(v[0], v[1], v[2]);
        float const seam = (c / 3) % 10 < 2 ? 0.5f : 0.0f;
        uvs[slot[size_t(c)]] = CUVWPoint(v[3] + seam, v[4], 0.0f);
    }
    for (int t = 0; t < triangles; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        int const uvIdx[3] = {slot[size_t(idx[0])], slot[size_t(idx[1])], slot[size_t(idx[2])]};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
        uv->GetFaceList()->SetFaceIndexes(unsigned(t), uvIdx, 3);
    }
    object->Invalidate(kUpdatePoints | kUpdateFaces, true);
    return object;
}

// Everything a weld leaves: points, faces, UV values and UV faces, as read
// back index by index.
struct WeldOutcome {
    std::vector<float> points, uvs;
    std::vector<int> faces, uvFaces;
    bool operator==(WeldOutcome const& o) const {
        return points == o.points && uvs == o.uvs && faces == o.faces && uvFaces == o.uvFaces;
    }
};

WeldOutcome OutcomeOf(C3DGeomObject& object) {
    WeldOutcome out;
    for (int i = 0; i < object.GetPointNbr(); ++i) {
        P const& p = (*object.GetPointList())[i];
        out.points.insert(out.points.end(), {p.x, p.y, p.z});
    }
    CUVWChannel* uv = Uv(object);
    for (int i = 0; i < uv->GetUVWPointList()->GetCount(); ++i) {
        CUVWPoint const& t = (*uv->GetUVWPointList())[i];
        out.uvs.insert(out.uvs.end(), {t.u, t.v, t.w});
    }
    for (int f = 0; f < object.GetFaceNbr(); ++f) {
        int n = 0, m = 0;
        int const* idx = object.GetFaceList()->GetFaceIndexes(unsigned(f), n);
        int const* uvIdx = uv->GetFaceList()->GetFaceIndexes(unsigned(f), m);
        out.faces.insert(out.faces.end(), idx, idx + n);
        out.uvFaces.insert(out.uvFaces.end(), uvIdx, uvIdx + m);
    }
    return out;
}

// The channel merge that first groups corners by point ranges gives what the
// plain walk in face order gives.
TEST(GeomObjectOps, WeldOfShuffledUvValuesIsTheSameGroupedOrNot) {
    int const saved = CChannel::WeldGroupingFrom();
    WeldOutcome outcome[2];
    for (int grouped = 0; grouped < 2; ++grouped) {
        CChannel::WeldGroupingFrom() = grouped ? 0 : std::numeric_limits<int>::max();
        Ref<C3DObject> object = SoupWithShuffledUvs(90, 11u);  // 8,100 points: two groups
        ASSERT_TRUE(object->Weld3DPoints(1e-4, true, kChannelUVW, 0));
        EXPECT_EQ(object->GetPointNbr(), 90 * 90);
        outcome[grouped] = OutcomeOf(*object);
    }
    CChannel::WeldGroupingFrom() = saved;
    EXPECT_GT(outcome[0].uvs.size() / 3, size_t(90 * 90));  // the seams kept values apart
    EXPECT_TRUE(outcome[0] == outcome[1]);
}

// The same on a soup large enough that the grouped merge goes through its
// corners in several windows and sorts their values out by several ranges
// (some 315,000 corners and UV values, 52,900 points in 13 groups).
TEST(GeomObjectOps, WeldOfALargeShuffledSoupIsTheSameGroupedOrNot) {
    int const saved = CChannel::WeldGroupingFrom();
    int const side = 230;
    WeldOutcome outcome[2];
    for (int grouped = 0; grouped < 2; ++grouped) {
        CChannel::WeldGroupingFrom() = grouped ? 0 : std::numeric_limits<int>::max();
        Ref<C3DObject> object = SoupWithShuffledUvs(side, 7u);
        ASSERT_GT(Uv(*object)->GetUVWPointList()->GetCount(), 4 * 65536);
        ASSERT_TRUE(object->Weld3DPoints(1e-4, true, kChannelUVW, 0));
        EXPECT_EQ(object->GetPointNbr(), side * side);
        outcome[grouped] = OutcomeOf(*object);
    }
    CChannel::WeldGroupingFrom() = saved;
    EXPECT_GT(outcome[0].uvs.size() / 3, size_t(side * side));
    EXPECT_TRUE(outcome[0] == outcome[1]);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// The seed loop of the weld written out plainly: the grid from the box of
// GetBoundingBox, every candidate found by comparing cells of all points.
// A zero distance sizes its cells on the bulk of the points: when some lie
// beyond fences 64 widest interquartile ranges out of each axis' quartiles,
// on the box of the others. Points that are numbers but get no cell then
// merge with the first point at their very same place only.
struct WeldFilter {
    unsigned int mask;
    int mode;
};

C3DTBBox<float> ReferenceBulkBox(C3DPointList const& points, C3DTBBox<float> const& whole) {
    std::vector<float> axis[3];
    for (int i = 0; i < points.GetCount(); ++i) {
        P const& p = points[i];
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z))
            continue;
        axis[0].push_back(p.x), axis[1].push_back(p.y), axis[2].push_back(p.z);
    }
    size_t const m = axis[0].size();
    if (m < 4)
        return whole;
    double low[3], high[3], spread = 0.0;
    for (int k = 0; k < 3; ++k) {
        std::sort(axis[k].begin(), axis[k].end());
        low[k] = axis[k][(m - 1) / 4];
        high[k] = axis[k][3 * (m - 1) / 4];
        spread = std::max(spread, high[k] - low[k]);
    }
    if (!(spread > 0.0) || !std::isfinite(spread))
        return whole;
    auto inside = [&](P const& p) {
        float const c[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k)
            if (!(c[k] >= low[k] - 64.0 * spread && c[k] <= high[k] + 64.0 * spread))
                return false;
        return true;
    };
    if (inside(whole.minimum) && inside(whole.maximum))
        return whole;
    C3DTBBox<float> bulk;
    for (int i = 0; i < points.GetCount(); ++i)
        if (inside(points[i]))
            bulk.Extend(points[i]);
    return bulk.valid && !bulk.IsPoint() ? bulk : whole;
}

std::vector<unsigned int> ReferenceWeldTargets(C3DPointList const& points, double distance, bool absolute,
                                               std::vector<WeldFilter> const& filters) {
    int const n = points.GetCount();
    C3DTBBox<float> box;
    points.GetBoundingBox(box, 0, false);
    bool const ordered = box.minimum.x <= box.maximum.x && box.minimum.y <= box.maximum.y &&
                         box.minimum.z <= box.maximum.z;
    if (!ordered)
        box.Reset();
    // A zero distance without an ordered box (a first point that is not a
    // number) sizes its cells on the points that are numbers.
    bool sized = ordered;
    if (!ordered && distance == 0.0) {
        for (int i = 0; i < n; ++i)
            if (!std::isnan(points[i].x) && !std::isnan(points[i].y) && !std::isnan(points[i].z))
                box.Extend(points[i]);
        sized = box.valid;
    }
    double size = distance;
    if (distance != 0.0) {
        if (!absolute)
            size = C3DPointGridMap::GetAbsoluteDistance(distance, box);
    } else if (sized) {
        C3DTBBox<float> const bulk = ReferenceBulkBox(points, box);
        double const dx = bulk.maximum.x - bulk.minimum.x, dy = bulk.maximum.y - bulk.minimum.y,
                     dz = bulk.maximum.z - bulk.minimum.z;
        size = std::sqrt(dx * dx + dy * dy + dz * dz) * 1.5 / 2147483647.0;
        box = bulk;
    }
    C3DPointGridMap const grid(sized ? box.GetCenter() : P(), size, 0.0, 0.0);
    std::vector<grid_testing::Cell64> cell(static_cast<size_t>(n));
    std::vector<bool> hasCell(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) hasCell[size_t(i)] = grid_testing::ReferenceCell(grid, points[i], cell[size_t(i)]);

    bool seedFilter = false, neighbourFilter = false;
    if (distance != 0.0)
        for (WeldFilter const& f : filters)
            if (f.mask && f.mode) {
                seedFilter |= (f.mode & 0xC) != 0;
                neighbourFilter |= (f.mode & 0x3) != 0;
            }
    auto rejects = [&](unsigned int flags, int with, int without) {
        for (WeldFilter const& f : filters) {
            bool const shares = (flags & f.mask) != 0;
            if (((f.mode & with) && shares) || ((f.mode & without) && !shares))
                return true;
        }
        return false;
    };
    auto squared = [](P const& a, P const& b) {
        double const dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
        return dx * dx + dy * dy + dz * dz;
    };
    auto isNumber = [](P const& p) { return !std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z); };
    std::vector<unsigned int> target(static_cast<size_t>(n), kAll);
    for (int i = 0; i < n; ++i) {
        if (target[size_t(i)] != kAll)
            continue;
        target[size_t(i)] = unsigned(i);
        if (distance == 0.0 && !hasCell[size_t(i)] && isNumber(points[i]))
            for (int f = 0; f < i; ++f)
                if (!hasCell[size_t(f)] && points[f].x == points[i].x && points[f].y == points[i].y &&
                    points[f].z == points[i].z) {
                    target[size_t(i)] = target[size_t(f)];
                    break;
                }
        if (seedFilter && rejects(points[i].m_flags, 0x4, 0x8))
            continue;
        if (!hasCell[size_t(i)])
            continue;
        grid_testing::Cell64 const& c = cell[size_t(i)];
        for (int f = 0; f < n; ++f) {
            grid_testing::Cell64 const& d = cell[size_t(f)];
            if (f == i || !hasCell[size_t(f)] || std::abs(d[0] - c[0]) > 1 || std::abs(d[1] - c[1]) > 1 ||
                std::abs(d[2] - c[2]) > 1)
                continue;
            if (neighbourFilter && rejects(points[f].m_flags, 0x1, 0x2))
                continue;
            unsigned int const g = target[size_t(f)];
            if (g == kAll || squared(points[f], points[i]) < squared(points[int(g)], points[i]))
                target[size_t(f)] = unsigned(i);
        }
    }
    return target;
}

// A triangle soup around a small jittered lattice: corners repeat lattice
// points (bit for bit, or moved a little), some lie exactly on cell borders
// of a grid of quarter cells, some are not numbers; flags 0x10 and 0x20 are
// spread at random for the filters.
std::vector<P> RandomSoup(std::mt19937& random, int triangles, float spread, float jitter, bool nanFirst,
                          float farLast) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 99);
    std::vector<P> lattice;
    for (int k = 0; k < triangles; ++k) {
        if (pick(random) < 30)  // on a border of the quarter grid (the box stays centred near 0)
            lattice.push_back(P(0.25f * float(int(unit(random) * 8.0f)), 0.25f * float(int(unit(random) * 8.0f)),
                                0.25f * float(int(unit(random) * 8.0f))));
        else
            lattice.push_back(P(unit(random) * spread, unit(random) * spread, unit(random) * spread));
    }
    std::uniform_int_distribution<size_t> corner(0, lattice.size() - 1);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<P> soup;
    for (int k = 0; k < 3 * triangles; ++k) {
        P p = lattice[corner(random)];
        int const r = pick(random);
        if (r < 40) {
            p.x += unit(random) * jitter;
            p.y += unit(random) * jitter;
            p.z += unit(random) * jitter;
        } else if (r < 43) {
            p.y = nan;
        }
        p.m_flags = (pick(random) < 20 ? 0x10u : 0u) | (pick(random) < 20 ? 0x20u : 0u);
        soup.push_back(p);
    }
    if (nanFirst)
        soup[0].x = nan;  // the box then is not ordered: origin 0
    if (farLast != 0.0f) {
        // The box centre moves half way out; a zero distance sizes its cells
        // on the others. Far enough, the point and its twins get no cell.
        soup.back().x = farLast;
        soup[soup.size() / 2] = soup.back();
        soup[soup.size() / 3] = soup.back();
        soup[soup.size() / 3].z = 1.0f;
    }
    return soup;
}

// Welds a soup (with triangle faces, or points alone) and checks the result
// against the reference targets: the faces whose corners go to three
// different targets survive, in order, on the targets they use, which keep
// their order; without faces the points that stay their own target survive.
void ExpectWeldAsReference(std::vector<P> const& soup, bool withFaces, double distance, bool absolute,
                           std::vector<WeldFilter> const& filters, std::string const& label) {
    int const n = int(soup.size()), triangles = withFaces ? n / 3 : 0;
    Ref<C3DObject> object = Hold(new C3DObject);
    object->Init(n, triangles, 3, false, 0, kNewChannelID);
    C3DPointList& points = *object->GetPointList();
    for (int i = 0; i < n; ++i) points[i] = soup[size_t(i)];
    for (int t = 0; t < triangles; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    object->Invalidate(kUpdatePoints | kUpdateFaces, true);
    std::vector<unsigned int> const target = ReferenceWeldTargets(points, distance, absolute, filters);

    unsigned int const count = unsigned(filters.size());
    WeldFilter const f0 = count > 0 ? filters[0] : WeldFilter{0, 0}, f1 = count > 1 ? filters[1] : WeldFilter{0, 0};
    object->Weld3DPoints(distance, absolute, kAll, count, int(f0.mask), f0.mode, int(f1.mask), f1.mode);

    C3DPointList const& welded = *object->GetPointList();
    auto samePoint = [](P const& a, P const& b) {
        return std::memcmp(&a.x, &b.x, 3 * sizeof(float)) == 0;  // NaN coordinates included
    };
    std::vector<unsigned int> kept;  // the surviving targets, in the order of the welded points
    if (!withFaces) {
        for (int i = 0; i < n; ++i)
            if (target[size_t(i)] == unsigned(i))
                kept.push_back(unsigned(i));
        ASSERT_EQ(welded.GetCount(), int(kept.size())) << label;
        for (size_t j = 0; j < kept.size(); ++j)
            ASSERT_TRUE(samePoint(welded[int(j)], soup[kept[j]])) << label << " point " << j;
        return;
    }
    std::vector<std::array<unsigned int, 3> > faces;
    for (int t = 0; t < triangles; ++t) {
        std::array<unsigned int, 3> const f = {target[size_t(3 * t)], target[size_t(3 * t + 1)],
                                               target[size_t(3 * t + 2)]};
        if (f[0] != f[1] && f[1] != f[2] && f[0] != f[2])
            faces.push_back(f);
    }
    for (auto const& f : faces) kept.insert(kept.end(), f.begin(), f.end());
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    ASSERT_EQ(object->GetFaceNbr(), int(faces.size())) << label;
    ASSERT_EQ(welded.GetCount(), int(kept.size())) << label;
    for (size_t j = 0; j < kept.size(); ++j)
        ASSERT_TRUE(samePoint(welded[int(j)], soup[kept[j]])) << label << " point " << j;
    for (size_t t = 0; t < faces.size(); ++t) {
        int corners = 0;
        int const* idx = object->GetFaceList()->GetFaceIndexes(unsigned(t), corners);
        ASSERT_EQ(corners, 3) << label;
        for (int k = 0; k < 3; ++k) {
            size_t const expected = size_t(std::lower_bound(kept.begin(), kept.end(), faces[t][size_t(k)]) - kept.begin());
            ASSERT_EQ(idx[k], int(expected)) << label << " face " << t << " corner " << k;
        }
    }
}

TEST(GeomObjectOps, WeldMatchesThePlainSeedLoopOnRandomSoups) {
    struct {
        double distance;
        bool absolute;
        std::vector<WeldFilter> filters;
    } const settings[] = {
        {0.5, true, {}},                              // quarter cells: borders hit exactly
        {0.05, false, {}},                            // a ratio of the smallest extent
        {0.0, true, {{0x10, 0x4}}},                   // cells from the bulk's diagonal; filters ignored
        {0.3, true, {{0x10, 0x4}, {0x20, 0x1}}},      // seeds and candidates with a flag left out
        {0.3, true, {{0x10, 0x8}, {0x20, 0x2}}},      // ... those without it
        {0.3, true, {{0x30, 0x0}, {0x0, 0x5}}},       // pairs that do not count
        {2.0, true, {}},                              // many points per cell
        {1e-6, false, {}},                            // with a far point, cells beyond the int range
    };
    struct {
        float spread, jitter;
        bool nanFirst;
        float farLast;
    } const soups[] = {
        {2.0f, 0.05f, false, 0.0f}, {1.0f, 0.3f, false, 0.0f}, {3.0f, 0.01f, true, 0.0f}, {2.0f, 0.05f, false, 1e6f},
        {2.0f, 0.05f, false, 1e10f}, {2.0f, 0.05f, false, 1e20f},
        {2.0f, 0.05f, false, std::numeric_limits<float>::infinity()},
    };
    std::mt19937 random(11);
    int run = 0;
    for (auto const& soupKind : soups)
        for (auto const& s : settings)
            for (bool withFaces : {true, false}) {
                std::vector<P> const soup =
                    RandomSoup(random, 150, soupKind.spread, soupKind.jitter, soupKind.nanFirst, soupKind.farLast);
                ExpectWeldAsReference(soup, withFaces, s.distance, s.absolute, s.filters,
                                      "run " + std::to_string(run++));
                if (HasFatalFailure())
                    return;
            }
}

// A mesh on a lattice for the weld's ranked renumbering: point i at lattice
// place at[i] (one unit apart, so that every cell welds on its own; -1: a
// point that is not a number), faces of any corner count, some faces made
// inactive and some points marked kPointNoFace beforehand, and a UV channel
// whose faces and values follow the points.
struct LatticeMesh {
    std::vector<int> at;
    std::vector<std::vector<int> > faces;
    std::vector<unsigned int> inactive;  // faces marked 0x2 beforehand: inactive, kept by the clean
    std::vector<int> noFace;             // points marked kPointNoFace
};

// An object whose Clean leaves everything as it is.
class CUncleanedObject : public C3DObject {
public:
    void Clean() override {}
};

Ref<C3DObject> LatticeObject(LatticeMesh const& mesh, bool uncleaned) {
    int const n = int(mesh.at.size()), faces = int(mesh.faces.size());
    Ref<C3DObject> object = Hold(uncleaned ? new CUncleanedObject : new C3DObject);
    object->Init(n, faces, 4, true, n, kNewChannelID);
    CUVWChannel* uv = Uv(*object);
    for (int i = 0; i < n; ++i) {
        int const a = mesh.at[size_t(i)];
        float const x = a < 0 ? std::numeric_limits<float>::quiet_NaN() : float(a % 16);
        (*object->GetPointList())[i] = P(x, float(a / 16), 0.5f);
        (*uv->GetUVWPointList())[i] = CUVWPoint(0.25f * float(i % 5), float(a), 0.0f);
    }
    for (int p : mesh.noFace) (*object->GetPointList())[p].m_flags |= kPointNoFace;
    for (int f = 0; f < faces; ++f) {
        std::vector<int> const& idx = mesh.faces[size_t(f)];
        object->GetFaceList()->SetFaceIndexes(unsigned(f), idx.data(), unsigned(idx.size()));
        uv->GetFaceList()->SetFaceIndexes(unsigned(f), idx.data(), unsigned(idx.size()));
    }
    for (unsigned int f : mesh.inactive) {
        object->GetFaceList()->SetFacesFlags(f, f + 1, kFaceLostGeometry, true);
        uv->GetFaceList()->SetFacesFlags(f, f + 1, kFaceLostGeometry, true);
    }
    object->Invalidate(kUpdatePoints | kUpdateFaces, true);
    return object;
}

// Everything a weld leaves, records and flags bit for bit, with the change
// stamps of the lists.
struct RankedWeldOutcome {
    bool changed = false;
    std::vector<uint32_t> points;
    std::vector<float> uvs;
    std::vector<int> faces, uvFaces;
    std::vector<unsigned int> faceFlags, uvFaceFlags;
    unsigned int faceStamp = 0, pointStamp = 0;
    bool operator==(RankedWeldOutcome const& o) const {
        return changed == o.changed && points == o.points && uvs == o.uvs && faces == o.faces &&
               uvFaces == o.uvFaces && faceFlags == o.faceFlags && uvFaceFlags == o.uvFaceFlags &&
               faceStamp == o.faceStamp && pointStamp == o.pointStamp;
    }
};

RankedWeldOutcome RankedWeldOutcomeOf(C3DGeomObject& object, bool changed) {
    RankedWeldOutcome out;
    out.changed = changed;
    C3DPointList const& points = *object.GetPointList();
    for (int i = 0; i < points.GetCount(); ++i) {
        uint32_t words[4];
        std::memcpy(words, &points[i].x, 3 * sizeof(float));
        words[3] = points[i].m_flags;
        out.points.insert(out.points.end(), words, words + 4);
    }
    CUVWChannel* uv = Uv(object);
    for (int i = 0; i < uv->GetUVWPointList()->GetCount(); ++i) {
        CUVWPoint const& t = (*uv->GetUVWPointList())[i];
        out.uvs.insert(out.uvs.end(), {t.u, t.v, t.w});
    }
    auto facesOf = [](CFaceList& list, std::vector<int>& indexes, std::vector<unsigned int>& flags) {
        for (int f = 0; f < list.GetSize(); ++f) {
            int n = 0;
            int const* idx = list.GetFaceIndexes(unsigned(f), n);
            indexes.push_back(n);
            indexes.insert(indexes.end(), idx, idx + n);
            flags.push_back(list.GetFaceFlags(unsigned(f)));
        }
    };
    facesOf(*object.GetFaceList(), out.faces, out.faceFlags);
    facesOf(*uv->GetFaceList(), out.uvFaces, out.uvFaceFlags);
    out.faceStamp = object.GetFaceList()->GetChangedStamp();
    out.pointStamp = points.GetChangedStamp();
    return out;
}

// When every cell welds on its own, the weld renumbers the faces straight to
// the seeds' ranks and its clean keeps them there when it keeps every seed.
// Each row leaves the same object as the weld through the seeds: that way is
// taken here through a seed filter that no point meets (a filter turns the
// ranking off and changes nothing else).
TEST(GeomObjectOps, WeldStraightToSeedRanksMatchesTheWeldThroughTheSeeds) {
    // A shuffled grid soup of 9 x 9 lattice places, two triangles a square.
    LatticeMesh grid;
    {
        std::vector<int> corners;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int const a = y * 16 + x, b = a + 1, c = a + 17, d = a + 16;
                corners.insert(corners.end(), {a, b, c, a, c, d});
            }
        std::vector<int> slot(corners.size());
        for (size_t c = 0; c < slot.size(); ++c) slot[c] = int(c);
        std::shuffle(slot.begin(), slot.end(), std::mt19937(5));
        grid.at.resize(corners.size());
        for (size_t c = 0; c < corners.size(); ++c) grid.at[size_t(slot[c])] = corners[c];
        for (size_t t = 0; t < corners.size() / 3; ++t)
            grid.faces.push_back({slot[3 * t], slot[3 * t + 1], slot[3 * t + 2]});
    }
    struct {
        char const* label;
        LatticeMesh mesh;
        bool uncleaned;
    } const rows[] = {
        {"shuffled grid soup", grid, false},
        {"repeats only at the end: no kept point moves", {{0, 1, 2, 3, 4, 5, 0, 1, 2}, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, {}, {}}, false},
        {"a seed no face uses goes", {{0, 1, 2, 9, 0, 1, 3}, {{0, 1, 2}, {4, 5, 6}}, {}, {}}, false},
        {"a used seed marked without face goes, its corners stay",
         {{0, 1, 2, 3, 0, 1, 3}, {{0, 1, 2}, {2, 3, 1}, {4, 5, 6}}, {}, {3}}, false},
        {"a marked point that is no seed",
         {{0, 1, 2, 3, 0, 1, 3}, {{0, 1, 2}, {2, 3, 1}, {4, 5, 6}}, {}, {6}}, false},
        {"inactive faces and indexes past the points",
         {{0, 1, 2, 3, 0, 1, 2, 4}, {{0, 1, 2}, {4, 5, 7}, {4, 5, 6}, {0, 1, 8}, {3, 7, 100}, {6, 5, 100}}, {2, 5}, {}},
         false},
        {"a seed only an inactive face uses", {{0, 1, 2, 3, 0, 1, 2}, {{0, 1, 2}, {4, 5, 6}, {6, 3, 5}}, {2}, {}}, false},
        {"quads losing corners, one down to two",
         {{0, 1, 2, 3, 4, 5, 6, 4, 7, 8, 7, 8}, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {3, 2, 5}}, {}, {}},
         false},
        {"seeds that only a face made degenerate uses go",
         {{0, 1, 2, 0, 1, 2, 5, 5, 6}, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {4, 3, 3}}, {3}, {}}, false},
        {"points that are not numbers are seeds of their own",
         {{0, 1, 2, -1, 0, 1, -1}, {{0, 1, 3}, {4, 5, 6}}, {}, {}}, false},
        {"only an inactive face uses the repeat: the faces stay",
         {{0, 0, 1, 2}, {{0, 2, 3}, {1, 2, 3}}, {1}, {}}, false},
        {"a Clean that does nothing", grid, true},
        {"a Clean that does nothing, repeats at the end",
         {{0, 1, 2, 3, 4, 5, 0, 1, 2}, {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}}, {}, {}}, true},
    };
    for (auto const& row : rows) {
        RankedWeldOutcome outcome[2];
        for (int ranked = 0; ranked < 2; ++ranked) {
            Ref<C3DObject> object = LatticeObject(row.mesh, row.uncleaned);
            bool const changed = ranked ? object->Weld3DPoints(1e-3, true, kChannelUVW, 0)
                                        : object->Weld3DPoints(1e-3, true, kChannelUVW, 1, 0x40000000, 0x4);
            outcome[ranked] = RankedWeldOutcomeOf(*object, changed);
        }
        EXPECT_TRUE(outcome[0] == outcome[1]) << row.label;
    }
}

// A polygon mesh of separate triangles (every corner its own point).
Ref<C3DObject> TriangleSoup(std::vector<std::array<P, 3> > const& triangles) {
    int const count = int(triangles.size());
    Ref<C3DObject> object = Hold(new C3DObject);
    object->Init(3 * count, count, 3, false, 0, kNewChannelID);
    for (int t = 0; t < count; ++t) {
        int const idx[3] = {3 * t, 3 * t + 1, 3 * t + 2};
        for (int k = 0; k < 3; ++k) (*object->GetPointList())[idx[k]] = triangles[size_t(t)][size_t(k)];
        object->GetFaceList()->SetFaceIndexes(unsigned(t), idx, 3);
    }
    object->Invalidate(kUpdatePoints | kUpdateFaces, true);
    return object;
}

// One triangle far from the rest moves the grid's origin (the box centre)
// half way out: the weld still merges the corpus mesh's corners, by an
// absolute distance and by a ratio of the smallest extent, as the plain
// seed loop does. (Offsets from that origin are taken in float, about 0.03
// apart out there, so a few vertices close in x merge too.)
TEST(GeomObjectOps, WeldOfASoupWithOneFarTriangleStillWelds) {
    mesh_testing::Mesh spot;
    TRELMOR_READ_CORPUS_MESH("obj/spot.obj", spot);
    std::vector<std::array<P, 3> > triangles;
    std::set<std::array<float, 3> > distinct;
    for (std::vector<int> const& f : spot.faces) {
        ASSERT_EQ(f.size(), 3u);
        triangles.push_back({spot.points[size_t(f[0])], spot.points[size_t(f[1])], spot.points[size_t(f[2])]});
        for (int p : f) distinct.insert({spot.points[size_t(p)].x, spot.points[size_t(p)].y, spot.points[size_t(p)].z});
    }
    triangles.push_back({P(1e6f, 0, 0), P(1e6f, 1, 0), P(1e6f, 0, 1)});
    std::vector<P> soup;
    for (auto const& t : triangles) soup.insert(soup.end(), t.begin(), t.end());
    for (bool absolute : {true, false}) {
        std::string const label = absolute ? "absolute" : "relative";
        ExpectWeldAsReference(soup, true, 1e-6, absolute, {}, label);
        Ref<C3DObject> object = TriangleSoup(triangles);
        ASSERT_TRUE(object->Weld3DPoints(1e-6, absolute, 0, 0));
        EXPECT_LE(object->GetPointNbr(), int(distinct.size()) + 3) << label;
        EXPECT_GE(object->GetPointNbr(), int(distinct.size()) * 99 / 100) << label;
    }
}

// A zero distance merges the rounding noise other programs leave in their
// corners (z = -2.7e-16 against 0 at coordinates about 10; 5e-12 apart on a
// mesh 1e-2 wide), and still does beside a vertex far out, which keeps its
// own point: such a vertex once made the cells so large that whole meshes
// merged into a few points.
TEST(GeomObjectOps, ZeroDistanceWeldMergesRoundingNoiseEvenBesideAFarVertex) {
    struct {
        float size, noise;
    } const cases[] = {{10.0f, -2.7318e-16f}, {1e-2f, 5e-12f}};
    for (auto const& c : cases)
        for (float const far : {0.0f, 1e5f, 1e10f, 1e20f}) {
            SCOPED_TRACE(testing::Message() << c.size << " " << far);
            // A 4 x 4 grid of squares as a soup, every other corner with the noise.
            std::vector<std::array<P, 3> > triangles;
            int corner = 0;
            auto at = [&](int i, int j) {
                return P(c.size * float(i) / 4.0f, c.size * float(j) / 4.0f, corner++ % 2 ? c.noise : 0.0f);
            };
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
                    triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
                }
            if (far != 0.0f)
                triangles.push_back({P(far, 0, 0), P(c.size, 0, 0), P(0, c.size, 0)});
            Ref<C3DObject> object = TriangleSoup(triangles);
            object->Weld3DPoints(0.0, true, 0, 0);
            EXPECT_EQ(object->GetPointNbr(), far != 0.0f ? 26 : 25);
            EXPECT_EQ(object->GetFaceNbr(), int(triangles.size()));
        }
}

// A relative weld takes the smallest extent above 1e-6 on any axis: a grid
// flat in x (corners moved by up to 6e-5 from their grid point) welds with a
// ratio of its y and z extents, not with the 1e-6 floor its zero x extent
// would give.
TEST(GeomObjectOps, RelativeWeldOfAMeshFlatInXWelds) {
    constexpr int kGrid = 20;
    std::vector<float> const soup = ShuffledGridSoup(kGrid, 3u);
    std::vector<std::array<P, 3> > triangles(soup.size() / 15);
    for (size_t c = 0; c < soup.size() / 5; ++c) {
        float const shift = float(c % 7) * 1e-5f;
        triangles[c / 3][c % 3] = P(0.0f, soup[5 * c] + shift, soup[5 * c + 1] - shift);
    }
    Ref<C3DObject> object = TriangleSoup(triangles);
    ASSERT_TRUE(object->Weld3DPoints(1e-3, false, 0, 0));
    EXPECT_EQ(object->GetPointNbr(), kGrid * kGrid);
    EXPECT_EQ(object->GetFaceNbr(), int(triangles.size()));
}

// The corpus cow stretched to three times its height: the face normals and
// the smoothed normals asked for afterwards are those of the stretched mesh
// built afresh (a stretch turns normals otherwise than it turns vectors).
TEST(GeomObjectOps, TransformRecomputesFaceAndSmoothedNormals) {
    mesh_testing::Mesh spot;
    TRELMOR_READ_CORPUS_MESH("obj/spot.obj", spot);
    mesh_testing::Mesh stretched = spot;
    for (P& p : stretched.points) p.z *= 3.0f;
    Ref<C3DObject> object = Hold(mesh_testing::MakeObject(spot));
    Ref<C3DObject> fresh = Hold(mesh_testing::MakeObject(stretched));
    ASSERT_TRUE(object->GetFaceNormalChannel() && object->GetPointNormalChannel());
    C4x4TMatrix<float> stretch;
    stretch.m[2][2] = 3.0f;
    ASSERT_TRUE(object->MatrixTransform(stretch));

    double const cosTolerance = std::cos(1e-3);
    C3DVectorList const& faceNormals = *object->GetFaceNormalChannel()->GetNormalVectorList();
    C3DVectorList const& expectedFaces = *fresh->GetFaceNormalChannel()->GetNormalVectorList();
    ASSERT_EQ(faceNormals.GetCount(), expectedFaces.GetCount());
    for (int f = 0; f < faceNormals.GetCount(); ++f)
        ASSERT_GT(faceNormals[f].Dot(expectedFaces[f]), cosTolerance) << "face " << f;
    CPointNormalChannel const& smoothed = *object->GetPointNormalChannel();
    CPointNormalChannel const& expected = *fresh->GetPointNormalChannel();
    for (int f = 0; f < object->GetFaceNbr(); ++f) {
        int n = 0, m = 0;
        int const* values = smoothed.GetNormalFaceList()->GetFaceIndexes(unsigned(f), n);
        int const* expectedValues = expected.GetNormalFaceList()->GetFaceIndexes(unsigned(f), m);
        ASSERT_EQ(n, m);
        for (int k = 0; k < n; ++k) {
            C3DTVector<float> const& normal = (*smoothed.GetNormalVectorList())[values[k]];
            ASSERT_GT(normal.Dot((*expected.GetNormalVectorList())[expectedValues[k]]), cosTolerance)
                << "face " << f << " corner " << k;
        }
    }
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A sphere of 80 triangles with its UV channel and both normal channels
// made, and one degenerate face: face 5 names a point of its own twice and
// a UV value of its own twice, so that its clean drops a face, a point and
// a UV value. The face is marked degenerate already, as a weld leaves the
// faces it collapses: the marks of the index clean, made before the clean
// asks for any block, stay when it is refused.
struct DegenerateSphere {
    Ref<C3DObject> object{nullptr, DeleteMe};
};

void FillDegenerateSphere(DegenerateSphere& sphere) {
    std::unique_ptr<C3DSceneNode> node(CreateSphere(P(0, 0, 0), 1, 4, 9, true, 0, kNewChannelID));
    sphere.object = Hold(static_cast<C3DObject*>(node->GetBaseObject()));
    node->SetObject(nullptr, false);
    C3DObject& object = *sphere.object;
    ASSERT_EQ(object.GetFaceNbr(), 80);
    ASSERT_TRUE(object.GetFaceNormalChannel() && object.GetPointNormalChannel());
    C3DPointList& points = *object.GetPointList();
    int const extra = points.GetCount();
    points.SetSize(extra + 1, false, -1);
    points[extra] = P(5, 5, 5);
    int count = 0;
    int const* corners = object.GetFaceList()->GetFaceIndexes(5, count);
    int const degenerate[] = {extra, extra, corners[2]};
    object.GetFaceList()->SetFaceIndexes(5, degenerate, 3);
    object.GetFaceList()->SetFacesFlags(5, 6, kFaceDegenerate, true);
    CUVWChannel& uv = *Uv(object);
    CUVWPointList& values = *uv.GetUVWPointList();
    int const value = values.GetCount();
    values.SetSize(value + 1, false, -1);
    corners = uv.GetFaceList()->GetFaceIndexes(5, count);
    int const degenerateUv[] = {value, value, corners[2]};
    uv.GetFaceList()->SetFaceIndexes(5, degenerateUv, 3);
    // Face 0 of both lists grown and shrunk back: its entry moves past the
    // others, and the faces kept can no longer move in place.
    for (CFaceList* const list : {static_cast<CFaceList*>(object.GetFaceList()), uv.GetFaceList()}) {
        std::vector<int> const first = facelist_testing::FaceOf(*list, 0);
        int const grown[] = {first[0], first[1], first[2], first[2]};
        list->SetFaceIndexes(0, grown, 4);
        list->SetFaceIndexes(0, first.data(), 3);
    }
}

// A record list's records as 32-bit words, after its count.
std::vector<int> RecordWords(CElementArray const& records) {
    std::vector<int> words{records.GetCount()};
    size_t const size = static_cast<size_t>(records.GetSizeOfElement()) * static_cast<size_t>(records.GetCount());
    words.resize(1 + size / sizeof(int));
    std::memcpy(words.data() + 1, records.GetData(), words.size() * sizeof(int) - sizeof(int));
    return words;
}

// The object's faces with their flags, its points, and each channel's
// flags, faces and values, in channel order.
facelist_testing::Faces SphereState(DegenerateSphere const& sphere) {
    C3DObject const& object = *sphere.object;
    facelist_testing::Faces state = facelist_testing::AllFaces(*object.GetFaceList());
    std::vector<unsigned int> const flags = facelist_testing::Flags(*object.GetFaceList());
    state.emplace_back(flags.begin(), flags.end());
    state.push_back(RecordWords(*object.GetPointList()));
    CDependentChannels const& channels = *object.GetChannels();
    for (int c = 0; c < channels.GetSize(); ++c) {
        CChannel const& channel = *channels[c];
        state.push_back({static_cast<int>(channel.GetType()), static_cast<int>(channel.GetFlags())});
        if (CFaceList const* faces = channel.GetFaceList()) {
            facelist_testing::Faces const own = facelist_testing::AllFaces(*faces);
            state.insert(state.end(), own.begin(), own.end());
            std::vector<unsigned int> const faceFlags = facelist_testing::Flags(*faces);
            state.emplace_back(faceFlags.begin(), faceFlags.end());
        }
        if (CPointList const* values = channel.GetPointList())
            state.push_back(RecordWords(*values));
    }
    return state;
}

// A clean refused a block after the object's faces had gone left the
// channels' faces as they were (the UV channel at 80 faces beside 79), and
// the next clean of the channels dropped the UV channel as out of step.
// Refused, the clean now throws having changed nothing; ended, it has
// cleaned every list.
TEST(GeomObjectOps, RefusedCleanCleansEveryListOrNone) {
    DegenerateSphere cleaned;
    FillDegenerateSphere(cleaned);
    cleaned.object->Clean();
    EXPECT_EQ(cleaned.object->GetFaceNbr(), 79);
    EXPECT_EQ(cleaned.object->GetPointNbr(), 50);
    EXPECT_EQ(Uv(*cleaned.object)->GetFaceList()->GetSize(), 79);
    EXPECT_EQ(Uv(*cleaned.object)->GetPointList()->GetCount(), 50);
    auto const clean = [](DegenerateSphere& sphere) { sphere.object->Clean(); };
    MakeOncePerProcessBlocks();
    ExpectEachRefusalLeavesItSound<DegenerateSphere>(FillDegenerateSphere, clean, SphereState, true);
    ExpectEachRefusalKeepsNothing([&] {
        DegenerateSphere sphere;
        CountedMemoryRefusal::Unrefused([&] { FillDegenerateSphere(sphere); });
        clean(sphere);
        return true;
    });
}

}  // namespace
}  // namespace kelvane
