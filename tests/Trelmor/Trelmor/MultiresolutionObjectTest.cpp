// Level-of-detail replay of a recorded reduction.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/CustomData.h"
#include "Trelmor/Trelmor/3DExtObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/MultiresolutionObject2.h"
#include "Trelmor/Trelmor/TrackInfo.h"
#include "tests/Trelmor/Trelmor/ExtObjectFixtures.h"
#include "tests/Trelmor/Trelmor/SceneFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/PartHolder.h"

namespace kelvane {
namespace {

using mesh_testing::Mesh;

// CachedDataRebuildsTheSameLevels spells this value out byte by byte in its header check, lowest
// byte first (A0 0D C1 01), so a change here needs the same change there. Bit 0x400 is the one
// that asks for texture coordinates; OnlyTheChannelsTheModeCarriesStay clears it to leave them
// out.
constexpr uint64_t kUVAndNormalMode = 0x1C10DA0;  // seams of texture coordinates and normals kept

// A unit sphere (rings x segments) with a texture seam at longitude 0 and one
// normal per point.
C3DObject* UVNormalSphere(int rings, int segments) {
    // With 6 rings and 8 segments the result has 42 points, 63 texture coordinates, 42 normals and
    // 80 triangles, 2 * 8 * (6 - 1). Sizes expected further down rest on these formulas.
    double const pi = 3.14159265358979323846;
    Mesh mesh;
    std::vector<CUVWPoint> uvs;
    std::vector<std::array<int, 3> > uvFaces;
    // Maps a ring and segment to a point index. Both poles are single points whatever the segment,
    // and the modulo closes each ring on itself. With 6 rings and 8 segments, point(1, 8) gives 1,
    // the same as point(1, 0), and the south pole is 1 + 5 * 8 = 41.
    auto point = [&](int i, int s) -> int {
        if (i == 0)
            return 0;
        if (i == rings)
            return 1 + (rings - 1) * segments;
        return 1 + (i - 1) * segments + s % segments;
    };
    // The order of these additions must match the indexes point() computes: north pole, inner
    // rings from top to bottom, south pole.
    mesh.points.emplace_back(0.0f, 0.0f, 1.0f);
    for (int i = 1; i < rings; ++i)
        for (int s = 0; s < segments; ++s) {
            double const theta = pi * i / rings, phi = 2 * pi * s / segments;
            mesh.points.emplace_back(float(std::sin(theta) * std::cos(phi)), float(std::sin(theta) * std::sin(phi)),
                                     float(std::cos(theta)));
        }
    mesh.points.emplace_back(0.0f, 0.0f, -1.0f);
    // The texture grid runs through s == segments, so u = 0 and u = 1 are separate values at the
    // same point, which makes the seam. The poles get a value per column too. Two values end up on
    // no face: the last column at the north pole and the first column at the south pole.
    for (int i = 0; i <= rings; ++i)
        for (int s = 0; s <= segments; ++s)
            uvs.emplace_back(float(s) / segments, float(i) / rings, 0.0f);
    // Has no modulo, unlike point(): the last column keeps its own index, and a face that reaches
    // it stays on the u = 1 side of the seam.
    auto uv = [&](int i, int s) { return i * (segments + 1) + s; };
    // Takes three (ring, segment) corners and adds one face to both lists together, so face f of
    // the mesh and face f of the texture channel describe the same corners in the same order.
    auto add = [&](std::array<std::array<int, 2>, 3> const& c) {
        mesh.faces.push_back({point(c[0][0], c[0][1]), point(c[1][0], c[1][1]), point(c[2][0], c[2][1])});
        uvFaces.push_back({uv(c[0][0], c[0][1]), uv(c[1][0], c[1][1]), uv(c[2][0], c[2][1])});
    };
    // Cuts each grid cell into two triangles. In the bottom band the first triangle would have two
    // corners at the south pole, and in the top band the second would have two at the north pole,
    // so those are skipped and no face names a point twice.
    for (int i = 0; i < rings; ++i)
        for (int s = 0; s < segments; ++s) {
            if (i != rings - 1)
                add({{{i, s}, {i + 1, s}, {i + 1, s + 1}}});
            if (i != 0)
                add({{{i, s}, {i + 1, s + 1}, {i, s + 1}}});
        }
    C3DObject* object = mesh_testing::MakeObject(mesh);
    // The channel's two lists are sized before they are filled. Its face list gets as many faces
    // as the mesh, since readers such as Snapshot look up channel corners by mesh face number.
    auto* channel = new CUVWChannel(77);
    CUVWFaceList& faces = *channel->GetUVWFaceList();
    faces.SetSize(int(uvFaces.size()), kSetSizeDefault, 3);
    for (size_t f = 0; f < uvFaces.size(); ++f)
        faces.SetFaceIndexes(unsigned(f), uvFaces[f].data(), 3);
    CUVWPointList& values = *channel->GetUVWPointList();
    values.SetSize(int(uvs.size()), false, -1);
    for (size_t i = 0; i < uvs.size(); ++i)
        values[int(i)] = uvs[i];
    object->GetChannels()->AddChannel(channel);
    auto* normals = new CSpecNormalChannel(78);
    // On a unit sphere the outward normal equals the position, so the coordinates are copied
    // unchanged. CornersOffTheirPoint compares the two exactly and relies on this copy.
    C3DVectorList& vectors = *static_cast<C3DVectorList*>(normals->GetPointList());
    vectors.SetSize(int(mesh.points.size()), false, -1);
    for (size_t i = 0; i < mesh.points.size(); ++i)
        vectors[int(i)] = C3DTVector<float>(mesh.points[i].x, mesh.points[i].y, mesh.points[i].z);
    // There is one normal per point with the same index, so the mesh's own corner indexes serve as
    // the normal corners.
    CFaceList& normalFaces = *normals->GetFaceList();
    normalFaces.SetSize(int(mesh.faces.size()), kSetSizeDefault, 3);
    for (size_t f = 0; f < mesh.faces.size(); ++f)
        normalFaces.SetFaceIndexes(unsigned(f), mesh.faces[f].data(), 3);
    object->GetChannels()->AddChannel(normals);
    return object;
}

// A reduction object on the sphere, keeping texture and normal seams.
C3DExtObject* SphereReduction(int rings, int segments) {
    // The returned object belongs to the caller, who releases it with DeleteMe. The mode has to be
    // set before the reduction starts, so that the collapses treat the seams accordingly.
    C3DExtObject* ext = mesh_testing::MakeExtObject(UVNormalSphere(rings, segments));
    ext->SetOptimizeMode(kUVAndNormalMode, true);
    return ext;
}

// How many cells of each kind the record holds.
std::array<int, 16> CountKinds(CTrackContractions* track) {
    // The kind of a cell is used directly as an index, so the kinds have to stay below 16. The
    // walk goes through the contractions in record order and follows the cells of each until
    // GetNextCell gives null.
    std::array<int, 16> kinds{};
    for (unsigned int c = 0; c < track->GetContractionsNbr(); ++c)
        for (CTrackInfo* cell = track->GetFirstCell(track->GetEdgeContraction(c)); cell; cell = track->GetNextCell(cell))
            ++kinds[cell->GetKind()];
    return kinds;
}

// Everything a level shows: positions, and for the visible faces their
// corners, texture-coordinate corners and values, normal corners and values.
struct Level {
    std::vector<float> positions;
    // Four entries per visible triangle: the face number, then its three corners. Hence size() / 4
    // is the visible face count, while uvFaces and normalFaces hold three entries per triangle and
    // no face number.
    std::vector<int> faces;
    std::vector<float> uvs;
    std::vector<int> uvFaces;
    std::vector<float> normals;
    std::vector<int> normalFaces;
    // Floats are compared exactly, with no tolerance: a replayed level must bring back the stored
    // values, not recompute values close to them.
    bool operator==(Level const& o) const {
        return positions == o.positions && faces == o.faces && uvs == o.uvs && uvFaces == o.uvFaces &&
               normals == o.normals && normalFaces == o.normalFaces;
    }
};

// Takes the positions and channel values of whole lists, including those no visible face uses, but
// the corners of visible faces alone. The channels must hold a texture-coordinate channel and a
// normal channel, because both are read without a null test.
Level Snapshot(C3DPointList const& points, C3DFaceList const& faces, CDependentChannels const& channels) {
    Level out;
    for (int i = 0; i < points.GetCount(); ++i)
        out.positions.insert(out.positions.end(), {points[i].x, points[i].y, points[i].z});
    CFaceList* uvFaces = nullptr;
    CPointList* uvPoints = nullptr;
    channels.GetChannelByIndex(0, uvFaces, uvPoints, kChannelUVW);
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    channels.GetSpecNormalChannel(normalFaces, normals);
    // The first argument true restricts the visit to active faces. Hidden faces leave a gap in the
    // face numbers, which is why the number is stored along with the corners.
    faces.ForEachFace(true, [&](unsigned int face, int* indexes, unsigned int count) {
        out.faces.push_back(int(face));
        out.faces.insert(out.faces.end(), indexes, indexes + count);
        // n receives the corner count of whichever list was asked last, so the texture corners
        // have to be copied out before the normal corners are fetched.
        int n = 0;
        int const* uv = uvFaces->GetFaceIndexes(face, n);
        out.uvFaces.insert(out.uvFaces.end(), uv, uv + n);
        int const* nv = normalFaces->GetFaceIndexes(face, n);
        out.normalFaces.insert(out.normalFaces.end(), nv, nv + n);
    });
    auto const& uvList = *static_cast<CUVWPointList*>(uvPoints);
    for (int i = 0; i < uvList.GetCount(); ++i)
        out.uvs.insert(out.uvs.end(), {uvList[i].u, uvList[i].v, uvList[i].w});
    for (int i = 0; i < normals->GetCount(); ++i)
        out.normals.insert(out.normals.end(), {(*normals)[i].x, (*normals)[i].y, (*normals)[i].z});
    return out;
}

// Counts by visiting, because GetSize() also includes the hidden faces. Replay uses both:
// GetSize() for the largest level and this count for the smallest.
int ActiveFaces(C3DFaceList const& faces) {
    int n = 0;
    faces.ForEachFace(true, [&](unsigned int, int*, unsigned int) { ++n; });
    return n;
}

// A replaying object holding the lists (one more reference each) and the
// record (the caller's reference).
CMultiresolutionObject1* ReplayingObject(C3DPointList& points, C3DFaceList& faces, CDependentChannels& channels,
                                         CTrackContractions* track) {
    auto* object = new CMultiresolutionObject1(nullptr, nullptr, nullptr);
    // The lists are still owned by whoever passed them in, so each gets a further reference before
    // the object takes it. The record gets none: a caller that wants to keep using its record, as
    // Replay does, adds the reference itself.
    points.AddRef();
    faces.AddRef();
    channels.AddRef();
    object->SetPointList(&points, true);
    object->SetFaceList(&faces, true);
    object->SetChannels(&channels, true);
    object->SetTrackInfo(track);
    return object;
}

// A sphere reduced with its collapses recorded, then handed to a replaying
// object built on the reduced working set.
struct Replay {
    // The order of the steps matters. InitOptimization makes the working lists, which are copied
    // into full before Optimize changes them in place; reduced is copied afterwards. The two
    // snapshots are the reference for both ends of the replay.
    explicit Replay(double ratio) {
        ext = SphereReduction(80, 128);
        ext->SetRecordContractions(true);
        EXPECT_TRUE(ext->InitOptimization(false));
        full = Snapshot(*ext->GetWorkingPointList(), *ext->GetWorkingFaceList(), *ext->GetWorkingChannels());
        bool cancelled = false;
        ext->Optimize(ratio, cancelled, kOptimizeByRatio);
        collapses = int(ext->GetTrackContractions()->GetContractionsNbr());
        reduced = Snapshot(*ext->GetWorkingPointList(), *ext->GetWorkingFaceList(), *ext->GetWorkingChannels());

        CTrackContractions* track = ext->GetTrackContractions();
        // ReplayingObject passes the caller's reference on to the new object, while the reduction
        // object goes on holding the record, so one more is needed here.
        track->AddRef();
        object = ReplayingObject(*ext->GetWorkingPointList(), *ext->GetWorkingFaceList(), *ext->GetWorkingChannels(),
                                 track);
        // Removed points and hidden faces are still in the lists after the reduction, so the list
        // sizes give the full level. The smallest level has the faces still active and one point
        // fewer for each recorded collapse.
        int const points = ext->GetWorkingPointList()->GetCount();
        object->SetMaxSize(ext->GetWorkingFaceList()->GetSize(), points);
        object->SetMinSize(ActiveFaces(*ext->GetWorkingFaceList()), points - collapses);
    }
    // The two objects share the working lists and the record, each through references of its own,
    // so both have to be released.
    ~Replay() {
        DeleteMe(object);
        DeleteMe(ext);
    }
    // A copy would hold the same two pointers and release both objects a second time in its
    // destructor.
    Replay(Replay const&) = delete;
    Replay& operator=(Replay const&) = delete;
    // Reads the lists through the replaying object, so it shows whichever level that object was
    // last set to.
    Level Now() const { return Snapshot(*object->GetPointList(), *object->GetFaceList(), *object->GetChannels()); }
    int Faces() const {
        int f = 0, p = 0;
        object->GetCurrentSize(f, p);
        return f;
    }
    int Points() const {
        int f = 0, p = 0;
        object->GetCurrentSize(f, p);
        return p;
    }

    C3DExtObject* ext = nullptr;
    CMultiresolutionObject1* object = nullptr;
    Level full, reduced;
    // The number of recorded edge contractions, which is also the number of points removed, since
    // each contraction removes one.
    int collapses = 0;
};

// Starts from the reduced mesh, lets PrepareGeometry undo the whole record, then moves between
// levels in both directions. Comparing complete snapshots catches a value that is restored to the
// wrong place as well as one that is not restored.
TEST(MultiresolutionObjectTest, ReplayRestoresEveryLevelBitForBit) {
    Replay replay(0.1);
    // These checks keep the test from passing on a trivial record. The sphere has 2 * 128 * 79 =
    // 20224 faces, just above the 20000 asked for, so fewer rings or segments in Replay would fail
    // here.
    ASSERT_GT(replay.collapses, 1000);
    ASSERT_GT(replay.full.faces.size() / 4, 20000u);
    EXPECT_FALSE(replay.full == replay.reduced);
    // The record moves texture-coordinate and normal corners, not only points.
    auto const kinds = CountKinds(replay.object->GetTrackInfo());
    EXPECT_GT(kinds[kTrackChannelFace], 0);
    EXPECT_GT(kinds[kTrackNormalFace] + kinds[kTrackNormalContraction], 0);
    // The object was built on reduced lists; after this call it stands at full detail. Ratios are
    // requested only after it in this test.
    ASSERT_TRUE(replay.object->PrepareGeometry(false));
    EXPECT_TRUE(replay.object->IsMultiResFlagSet(kMRGeometryPrepared | kMRComplete));
    EXPECT_TRUE(replay.Now() == replay.full);
    int minFaces = 0, minPoints = 0, maxFaces = 0, maxPoints = 0;
    replay.object->GetMinSize(minFaces, minPoints);
    replay.object->GetMaxSize(maxFaces, maxPoints);
    EXPECT_EQ(replay.Faces(), maxFaces);
    EXPECT_EQ(replay.Points(), maxPoints);

    // SetObjectRatio returns the count in the unit of its mode, here faces. Ratio 0 means the
    // smallest level rather than no faces at all.
    EXPECT_EQ(replay.object->SetObjectRatio(0.0, 0, kMRModeFacesByRatio), minFaces);
    EXPECT_TRUE(replay.Now() == replay.reduced);
    EXPECT_EQ(replay.object->SetObjectRatio(1.0, 0, kMRModeFacesByRatio), maxFaces);
    EXPECT_TRUE(replay.Now() == replay.full);

    replay.object->SetObjectRatio(0.3, 0, kMRModeFacesByRatio);
    Level const first = replay.Now();
    int const firstFaces = replay.Faces();
    // The ratio spans the range between the smallest and the largest level. With 2000 and 20000
    // faces, 0.3 aims at 2000 + 0.3 * 18000 = 7400. The tolerance of 2 is there because one
    // collapse can take two faces at once, so not every count is a level.
    EXPECT_NEAR(firstFaces, minFaces + 0.3 * (maxFaces - minFaces), 2);
    // The position in the record is compared as well as the face count: two neighbouring positions
    // could show the same number of faces, and the request must not move between them.
    int const position = replay.object->GetTrackInfo()->GetCurrentContraction();
    // Asking for the present count changes nothing.
    EXPECT_EQ(replay.object->SetObjectRatio(0.0, firstFaces, kMRModeFacesByCount), firstFaces);
    EXPECT_EQ(replay.object->GetTrackInfo()->GetCurrentContraction(), position);
    // Going up to 0.7 and back makes the object undo and then redo the same collapses. Both visits
    // to 0.3 arrive from above, so they must stop at the same collapse and match exactly.
    replay.object->SetObjectRatio(0.7, 0, kMRModeFacesByRatio);
    EXPECT_GT(replay.Faces(), firstFaces);
    replay.object->SetObjectRatio(0.3, 0, kMRModeFacesByRatio);
    EXPECT_EQ(replay.Faces(), firstFaces);
    EXPECT_TRUE(replay.Now() == first);
    // Inverse of the formula above: (7400 - 2000) / 18000 = 0.3. Missing the target by two faces
    // in 18000 shifts the ratio by about 0.0001, well inside the tolerance.
    EXPECT_NEAR(replay.object->GetCurrentRatio(), 0.3, 1e-3);
}

// The values one collapse moves twice: when the removed point sits on a
// texture seam, both removed faces interpolate into the kept point's texture
// coordinate (and normal), so the record holds two value cells for it. Going
// down and back up must give back each level's values.
TEST(MultiresolutionObjectTest, ValueMovedTwiceByOneCollapseComesBack) {
    // The three things of the kept point that the collapse changes, taken at one moment.
    struct Values {
        C3DTPoint<float> position;
        CUVWPoint uv;
        C3DTVector<float> normal;
    };
    // Going down, the kept point passes from full through between to coarse, as the two removed
    // faces each move its values once. All three differ in texture coordinate and normal, so
    // stopping one step early or late is visible.
    Values const full{{0, 0, 0}, {0.1f, 0.2f, 0}, {0, 0, 1}};
    Values const between{{0, 0, 0}, {0.3f, 0.4f, 0}, {0, 0.6f, 0.8f}};
    Values const coarse{{-0.5f, 0, 0}, {0.5f, 0.6f, 0}, {0.6f, 0, 0.8f}};

    // Point 3 collapsed into point 0, which moved; face 1 went with it.
    Mesh mesh;
    // The mesh is built in its reduced state, as a replaying object expects it: point 0 is already
    // at the coarse position, and point 3 and face 1 are still in the lists.
    mesh.points = {coarse.position, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    C3DObject* plain = mesh_testing::MakeObject(mesh);
    *plain->GetFaceList()->GetFaceProperties(1) |= 0x1;  // hidden
    auto* uvs = new CUVWChannel(1);
    auto* normals = new CSpecNormalChannel(2);
    // Both channels take the corners of the mesh itself, so value 0 in either channel belongs to
    // point 0.
    for (CChannel* channel : {static_cast<CChannel*>(uvs), static_cast<CChannel*>(normals)}) {
        channel->GetFaceList()->SetSize(2, kSetSizeDefault, 3);
        for (unsigned int f = 0; f < 2; ++f)
            channel->GetFaceList()->SetFaceIndexes(f, mesh.faces[f].data(), 3);
    }
    CUVWPointList& uvValues = *uvs->GetUVWPointList();
    // Four values make room for every corner index from 0 to 3. Value 0 is the one the record
    // moves and the checks read.
    uvValues.SetSize(4, false, -1);
    uvValues[0] = coarse.uv;
    C3DVectorList& vectors = *normals->GetNormalVectorList();
    vectors.SetSize(4, false, -1);
    vectors[0] = coarse.normal;
    plain->GetChannels()->AddChannel(uvs);
    plain->GetChannels()->AddChannel(normals);

    // The record as the reducer writes it: each value cell holds the value
    // before its move.
    auto* track = new CTrackContractions;
    // The cells requested further down are not told which contraction they belong to; they belong
    // to this one by being added after it.
    CTrackEdgeContraction* edge = track->GetNewEdgeContraction();
    edge->m_removedPoint = 3;
    edge->m_keptPoint = 0;
    // Holds the position from before the collapse. The position after it is the one already in the
    // point list.
    edge->m_x = full.position.x;
    edge->m_y = full.position.y;
    edge->m_z = full.position.z;
    // Face 1 is the face this collapse takes away: hidden at the coarse level and shown again at
    // full detail.
    track->GetNewTrackInvalidFace()->m_index = 1;
    // The cells are written in the order of the moves, so going up must undo them backwards:
    // between first, then full. Undone forwards, the texture coordinate would end at (0.3, 0.4)
    // instead of (0.1, 0.2). The coarse values are not in the record at first, so replay has to
    // keep them on the way up.
    for (Values const* before : {&full, &between}) {
        CTrackUVContraction* uv = track->GetNewUVContraction();
        uv->m_uvPoint = 0;
        uv->m_u = before->uv.u;
        uv->m_v = before->uv.v;
        uv->m_w = before->uv.w;
        CTrackNormalContraction* normal = track->GetNewNormalContraction();
        normal->m_normal = 0;
        normal->m_x = before->normal.x;
        normal->m_y = before->normal.y;
        normal->m_z = before->normal.z;
    }

    CMultiresolutionObject1* object =
        ReplayingObject(*plain->GetPointList(), *plain->GetFaceList(), *plain->GetChannels(), track);
    // The plain mesh can go at once, because the replaying object holds references to its lists.
    // The references uvValues and vectors stay valid for the same reason, up to the release of the
    // object at the end.
    DeleteMe(plain);
    // Two faces and four points at full detail; one face and three points once face 1 is hidden
    // and point 3 is gone.
    object->SetMaxSize(2, 4);
    object->SetMinSize(1, 3);
    // Puts the nine numbers into one vector, so that a failure prints the whole state of the
    // point. The channel values are read through the references taken earlier, which works because
    // the object replays on those lists and not on copies.
    auto expectShown = [&](Values const& expected, char const* level) {
        C3DTPoint<float> const& p = (*object->GetPointList())[0];
        CUVWPoint const& uv = uvValues[0];
        C3DTVector<float> const& n = vectors[0];
        EXPECT_EQ(std::vector<float>({p.x, p.y, p.z, uv.u, uv.v, uv.w, n.x, n.y, n.z}),
                  std::vector<float>({expected.position.x, expected.position.y, expected.position.z,
                                      expected.uv.u, expected.uv.v, expected.uv.w, expected.normal.x,
                                      expected.normal.y, expected.normal.z}))
            << level;
    };
    ASSERT_TRUE(object->PrepareGeometry(false));
    expectShown(full, "full detail, replayed up from the coarsest level");
    // The second round starts from whatever the first left in the record. A value lost or stored
    // in the wrong cell on one trip would thus show on the next, even if the first descent looked
    // right.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(object->SetObjectRatio(0.0, 0, kMRModeFacesByRatio), 1);
        expectShown(coarse, "coarsest level");
        EXPECT_EQ(object->SetObjectRatio(1.0, 0, kMRModeFacesByRatio), 2);
        expectShown(full, "full detail");
    }
    DeleteMe(object);
}

TEST(MultiresolutionObjectTest, CountTargetsLockAndFreeze) {
    Replay replay(0.2);
    ASSERT_TRUE(replay.object->PrepareGeometry(false));
    replay.object->SetObjectRatio(0.0, 0, kMRModePointsByRatio);
    int const low = replay.Points();
    // Adding detail to a count between two levels ends at the lower one...
    int const target = low + 101;
    // In the count modes the second argument is the target, and the ratio of 0.0 does not decide
    // the level. One collapse removes one point, so a point count may be met exactly; the checks
    // here therefore allow equality.
    int const lower = replay.object->SetObjectRatio(0.0, target, kMRModePointsByCount);
    EXPECT_LE(lower, target);
    EXPECT_EQ(lower, replay.Points());
    // ... or at the higher one when asked to keep the overshoot.
    replay.object->SetObjectRatio(0.0, low, kMRModePointsByCount);
    // Starts again from the smallest level, so this request also approaches the target from below
    // and differs from the one above in the overshoot flag alone.
    int const higher = replay.object->SetObjectRatio(0.0, target, kMRModePointsByCount | kMRKeepOvershoot);
    EXPECT_GE(higher, target);
    EXPECT_GE(higher, lower);

    replay.object->LockRatio(true);
    EXPECT_TRUE(replay.object->IsRatioLocked());
    // A locked object ignores the request and returns the count it already shows, so the caller
    // still gets a valid count.
    EXPECT_EQ(replay.object->SetObjectRatio(1.0, 0, kMRModePointsByRatio), higher);
    EXPECT_EQ(replay.Points(), higher);
    int maxFaces = 0, maxPoints = 0;
    replay.object->GetMaxSize(maxFaces, maxPoints);
    // The extra flag lets a single request through without unlocking the object, which is why the
    // lock still has to be lifted before the next part.
    EXPECT_EQ(replay.object->SetObjectRatio(1.0, 0, kMRModePointsByRatio | kMRIgnoreLock), maxPoints);
    replay.object->LockRatio(false);

    replay.object->SetObjectRatio(0.5, 0, kMRModeFacesByRatio);
    int const faces = replay.Faces();
    // Freezing makes the present level the only one: the record is released, the hidden faces are
    // removed, and smallest, current and largest size become equal. An intermediate level is
    // chosen first, so the result differs from both ends of the range.
    replay.object->FreezeObject();
    EXPECT_EQ(replay.object->GetTrackInfo(), nullptr);
    // Index 0 is the smallest size, 1 the current and 2 the largest.
    int f[3] = {}, p[3] = {};
    replay.object->GetMinSize(f[0], p[0]);
    replay.object->GetCurrentSize(f[1], p[1]);
    replay.object->GetMaxSize(f[2], p[2]);
    EXPECT_EQ(f[0], faces);
    EXPECT_EQ(f[1], faces);
    EXPECT_EQ(f[2], faces);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_EQ(replay.object->GetFaceList()->GetSize(), faces);  // hidden faces gone for good
    EXPECT_EQ(replay.object->SetObjectRatio(0.0, 0, kMRModeFacesByRatio), faces);
    // With the smallest and largest size equal, the usual formula would divide zero by zero; a
    // single level counts as full detail.
    EXPECT_DOUBLE_EQ(replay.object->GetCurrentRatio(), 1.0);
}

// Levels of a converted object use leading elements only: faces 0 to the
// current count are shown, the rest hidden, and shown corners name leading points.
void ExpectLeadingElements(CMultiresolutionObject1 const& object) {
    // Taking 5 of 8 faces as the current count, faces 0 to 4 must be active and 5 to 7 hidden, and
    // no corner of the first five may reach the current point count. The visit includes hidden
    // faces, as otherwise one hidden among the leading faces would go unseen.
    int faces = 0, points = 0;
    object.GetCurrentSize(faces, points);
    C3DFaceList const& list = *object.GetFaceList();
    int shown = 0, outside = 0;
    list.ForEachFace(false, [&](unsigned int f, int* corners, unsigned int n) {
        bool const visible = list.IsFaceActive(f);
        EXPECT_EQ(visible, int(f) < faces) << f;
        if (!visible)
            return;
        ++shown;
        for (unsigned int j = 0; j < n; ++j)
            outside += corners[j] >= points;
    });
    // The check inside the visit cannot see faces missing from the list: if the reported count
    // were larger than the list, each face would still pass. Comparing the totals covers that.
    EXPECT_EQ(shown, faces);
    EXPECT_EQ(outside, 0);
}

// Both kinds are known by name under the multiresolution base, so a test of
// kind tells them from plain meshes; neither is made from a name.
TEST(MultiresolutionObjectTest, KindsAreKnownByNameAndTellApartFromMeshes) {
    struct Row {
        const char* name;
        const char* base;
    };
    // The rows chain C3DObject, CMultiresolutionObject and its two kinds. Looking the records up
    // by name also shows that these classes are registered, and the null checks come before their
    // members are read.
    for (Row const row : {Row{"CMultiresolutionObject", "C3DObject"},
                          Row{"CMultiresolutionObject1", "CMultiresolutionObject"},
                          Row{"CMultiresolutionObject2", "CMultiresolutionObject"}}) {
        CXRuntimeClass const* const record = CXRuntimeClass::FindRuntimeClass(row.name);
        ASSERT_NE(record, nullptr) << row.name;
        ASSERT_NE(record->baseClass, nullptr) << row.name;
        EXPECT_STREQ(record->baseClass->className, row.base) << row.name;
        EXPECT_EQ(record->CreateObject(), nullptr) << row.name;
    }

    C3DExtObject* ext = SphereReduction(8, 12);
    ext->SetOptimizeExtMode(0x1, true);
    ext->SetRecordContractions(true);
    ASSERT_TRUE(ext->InitOptimization(false));
    bool cancelled = false;
    ext->Optimize(0.5, cancelled, kOptimizeByRatio);
    CMultiresolutionObject1* first = ext->GetMultiresolutionObject(cancelled);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->IsKindOf(CMultiresolutionObject1::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(first->IsKindOf(C3DObject::GetThisRuntimeClassDescriptor()));
    // Built directly, since a record lookup cannot create one. Being of the common base but not of
    // the first kind shows that the two kinds are siblings.
    CMultiresolutionObject2 second;
    EXPECT_TRUE(second.IsKindOf(CMultiresolutionObject::GetThisRuntimeClassDescriptor()));
    EXPECT_FALSE(second.IsKindOf(CMultiresolutionObject1::GetThisRuntimeClassDescriptor()));
    C3DObject plain;
    EXPECT_FALSE(plain.IsKindOf(CMultiresolutionObject::GetThisRuntimeClassDescriptor()));
    DeleteMe(first);
    DeleteMe(ext);
}

TEST(MultiresolutionObjectTest, ConversionPutsLevelsInProgressiveOrder) {
    C3DExtObject* ext = SphereReduction(80, 128);
    ext->SetOptimizeExtMode(0x1, true);
    bool cancelled = false;
    // Without recorded contractions there are no levels to build, so the conversion returns null
    // and the reduction object can still be used for the rest of the test.
    EXPECT_EQ(ext->GetMultiresolutionObject(cancelled), nullptr);  // nothing recorded
    ext->SetRecordContractions(true);
    ASSERT_TRUE(ext->InitOptimization(false));
    // Taken after the working lists exist and before the first collapse, so it has the numbering
    // that the two stored orders translate from.
    Level const full = Snapshot(*ext->GetWorkingPointList(), *ext->GetWorkingFaceList(), *ext->GetWorkingChannels());
    ext->Optimize(0.1, cancelled, kOptimizeByRatio);
    // Read before the conversion, which renumbers the record and takes it over; the removed point
    // looked up here must still carry its old number.
    CTrackContractions* track = ext->GetTrackContractions();
    ASSERT_NE(track, nullptr);
    // The removed point of the last collapse comes right after the reduced mesh.
    unsigned int const lastRemoved = track->GetEdgeContraction(track->GetContractionsNbr() - 1)->m_removedPoint;
    CMultiresolutionObject1* object = ext->GetMultiresolutionObject(cancelled);
    ASSERT_NE(object, nullptr);
    EXPECT_FALSE(cancelled);
    // Entry i of an order holds the new index of old element i. The sizes come from the snapshot:
    // three floats per point and four integers per face.
    std::vector<unsigned int> pointOrder(full.positions.size() / 3), faceOrder(full.faces.size() / 4);
    ASSERT_TRUE(ext->GetCustomData().GetBinary(0x504F5244, pointOrder.data(), unsigned(pointOrder.size() * 4)));
    ASSERT_TRUE(ext->GetCustomData().GetBinary(0x464F5244, faceOrder.data(), unsigned(faceOrder.size() * 4)));
    int minFaces = 0, minPoints = 0;
    object->GetMinSize(minFaces, minPoints);
    // The reduced mesh takes the new indexes 0 to minPoints - 1. Undoing the last collapse is the
    // first step up and adds one point, which must therefore be at index minPoints for the shown
    // points to stay a leading block.
    EXPECT_EQ(pointOrder[lastRemoved], unsigned(minPoints));

    // Full detail is the source renumbered through the two orders.
    Level const now = Snapshot(*object->GetPointList(), *object->GetFaceList(), *object->GetChannels());
    ASSERT_EQ(now.positions.size(), full.positions.size());
    // If pointOrder[7] is 3, the position of old point 7 must be found at 3 * 3 = 9 and the two
    // entries after it.
    for (size_t i = 0; i < pointOrder.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(now.positions[3 * pointOrder[i] + k], full.positions[3 * i + k]) << i;
    // Conversion reorders points and faces but leaves the channel values where they were, so these
    // lists are compared without any order.
    EXPECT_EQ(now.uvs, full.uvs);
    EXPECT_EQ(now.normals, full.normals);
    ASSERT_EQ(now.faces.size(), full.faces.size());
    // Indexing the snapshot by face number works because every face is visible at full detail, so
    // row f is face f. Corners go through both orders, while channel corners move with their face
    // and keep their value index.
    for (size_t f = 0; f < faceOrder.size(); ++f) {
        size_t const to = faceOrder[f];
        for (int j = 0; j < 3; ++j) {
            ASSERT_EQ(unsigned(now.faces[4 * to + 1 + j]), pointOrder[full.faces[4 * f + 1 + j]]) << f;
            ASSERT_EQ(now.uvFaces[3 * to + j], full.uvFaces[3 * f + j]) << f;
            ASSERT_EQ(now.normalFaces[3 * to + j], full.normalFaces[3 * f + j]) << f;
        }
    }
    // Goes up from the smallest level to the largest, with two levels between; the
    // leading-elements rule has to hold at each stop and not just at the ends.
    for (double ratio : {0.0, 0.3, 0.7, 1.0}) {
        object->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        ExpectLeadingElements(*object);
    }
    object->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
    int faces = 0, points = 0;
    object->GetCurrentSize(faces, points);
    EXPECT_EQ(faces, minFaces);
    EXPECT_EQ(points, minPoints);
    DeleteMe(object);
    DeleteMe(ext);
}

// A sphere reduced with recording (and, with ext mode 0x1, the orders kept).
// The reduction object reduced to the ratio, recorded for export.
C3DExtObject* RecordedReduction(C3DExtObject* ext, double ratio) {
    // Both settings must come before Optimize, since a record cannot be made afterwards. The
    // object passed in is the one returned, so ownership stays with the caller.
    ext->SetOptimizeExtMode(0x1, true);
    ext->SetRecordContractions(true);
    bool cancelled = false;
    ext->Optimize(ratio, cancelled, kOptimizeByRatio);
    return ext;
}

C3DExtObject* RecordedSphere(int rings, int segments, double ratio) {
    return RecordedReduction(SphereReduction(rings, segments), ratio);
}

// Copies the exported block into a vector, so that the block and the reduction object can both be
// released here. A failed export leaves null and size 0 and thus gives an empty vector, which
// callers check before they go on.
std::vector<unsigned char> CachedData(int rings, int segments, double ratio) {
    C3DExtObject* ext = RecordedSphere(rings, segments, ratio);
    void* data = nullptr;
    unsigned long size = 0;
    EXPECT_TRUE(ext->GetMultiresolutionData(data, size));
    std::vector<unsigned char> out(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
    C3DExtObject::FreeMultiresolutionData(data);
    DeleteMe(ext);
    return out;
}

TEST(MultiresolutionDataTest, CachedDataRebuildsTheSameLevels) {
    std::vector<unsigned char> const blob = CachedData(40, 64, 0.1);
    ASSERT_FALSE(blob.empty());
    CCustomData bag;
    ASSERT_TRUE(bag.SetData(blob.data(), uint32_t(blob.size())));
    uint32_t size = 0;
    // The data is a bag of tagged entries, and this tag leads to the header. Its size is checked
    // first because the 24 bytes are read without further tests.
    auto const* head = static_cast<unsigned char const*>(bag.GetCustomPtr(0x48454144, size));
    ASSERT_EQ(size, 24u);

    // The same reduction converted directly, to compare with.
    C3DExtObject* ext = RecordedSphere(40, 64, 0.1);
    bool cancelled = false;
    CMultiresolutionObject1* direct = ext->GetMultiresolutionObject(cancelled);
    ASSERT_NE(direct, nullptr);
    int minFaces = 0, minPoints = 0;
    direct->GetMinSize(minFaces, minPoints);
    // Numbers are stored lowest byte first: a minimum of 500 faces, 0x1F4, becomes F4 01 00 00.
    // The reduction mode takes eight bytes, the other four fields take four each.
    unsigned char const expected[24] = {
        0x01, 0x00, 0x00, 0x00,  // version 1
        0x00, 0x00, 0x00, 0x00,  // reserved
        0xA0, 0x0D, 0xC1, 0x01, 0x00, 0x00, 0x00, 0x00,  // reduction mode 0x1C10DA0
        uint8_t(minFaces), uint8_t(minFaces >> 8), uint8_t(minFaces >> 16), uint8_t(minFaces >> 24),  // minimum faces
        uint8_t(minPoints), uint8_t(minPoints >> 8), uint8_t(minPoints >> 16), uint8_t(minPoints >> 24),  // minimum points
    };
    EXPECT_EQ(std::vector<unsigned char>(head, head + 24), std::vector<unsigned char>(expected, expected + 24));
    // The tags of the record, the point order and the face order, which the rebuilding needs
    // besides the header.
    EXPECT_TRUE(bag.HasData(0x5452434B));
    EXPECT_TRUE(bag.HasData(0x504F5244));
    EXPECT_TRUE(bag.HasData(0x464F5244));

    // The data holds no mesh of its own, so it is applied to a newly built sphere of the same
    // size. The mask of 0 leaves the choice of channels to the stored mode.
    C3DObject* fresh = UVNormalSphere(40, 64);
    CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), blob.size(), 0);
    ASSERT_NE(rebuilt, nullptr);
    // The ratios go down and up in turn, so both objects redo and undo collapses. They make the
    // same moves, so a difference comes from the data and not from the path taken.
    for (double ratio : {1.0, 0.0, 0.4, 1.0, 0.25}) {
        direct->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        rebuilt->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        Level const a = Snapshot(*direct->GetPointList(), *direct->GetFaceList(), *direct->GetChannels());
        Level const b = Snapshot(*rebuilt->GetPointList(), *rebuilt->GetFaceList(), *rebuilt->GetChannels());
        EXPECT_TRUE(a.positions == b.positions && a.faces == b.faces) << ratio;
        EXPECT_TRUE(a.uvFaces == b.uvFaces && a.normalFaces == b.normalFaces && a.uvs == b.uvs) << ratio;
    }
    DeleteMe(rebuilt);
    DeleteMe(fresh);
    DeleteMe(direct);
    DeleteMe(ext);
}

// Faces the reduction drops before it records anything (no quadric can be
// built on them) are dropped again when cached data is applied, so that the
// orders and the record fit: meshes of other programs often hold such faces.
TEST(MultiresolutionDataTest, CachedDataFitsMeshesWithFacesTheReductionDrops) {
    struct Case {
        char const* name;
        std::vector<C3DTPoint<float> > points;  // added after the sphere's
        std::vector<int> face;                  // indexes from the first added point
    };
    // Both extra triangles have zero area: two edges from the first corner are parallel, so their
    // cross product is zero and they define no plane. They lie at z = 3, away from the unit
    // sphere, and share no point with it.
    Case const cases[] = {
        {"last two corners at one place", {{0, 0, 3}, {1, 0, 3}, {1, 0, 3}}, {0, 1, 2}},
        {"corners on one line", {{0, 0, 3}, {1, 0, 3}, {2, 0, 3}}, {0, 1, 2}},
    };
    for (Case const& c : cases) {
        Mesh mesh = mesh_testing::ClosedSphere(12, 16);
        // The count before the extra points are added; the face's indexes from 0 to 2 are shifted
        // by it to reach them.
        int const first = int(mesh.points.size());
        mesh.points.insert(mesh.points.end(), c.points.begin(), c.points.end());
        mesh.faces.push_back({first + c.face[0], first + c.face[1], first + c.face[2]});
        // Called once for the export and once for the direct conversion, because converting takes
        // the geometry out of the reduction object.
        auto reduction = [&]() {
            return RecordedReduction(mesh_testing::MakeExtObject(mesh_testing::MakeObject(mesh)), 0.2);
        };
        C3DExtObject* exporter = reduction();
        void* data = nullptr;
        unsigned long size = 0;
        ASSERT_TRUE(exporter->GetMultiresolutionData(data, size)) << c.name;
        C3DExtObject* ext = reduction();
        bool cancelled = false;
        CMultiresolutionObject1* direct = ext->GetMultiresolutionObject(cancelled);
        ASSERT_NE(direct, nullptr) << c.name;
        C3DObject* fresh = mesh_testing::MakeObject(mesh);
        CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, data, size, 0);
        EXPECT_NE(rebuilt, nullptr) << c.name;
        for (double ratio : {1.0, 0.0, 0.5}) {
            if (!rebuilt)
                break;
            // The shown faces' corner positions.
            auto shown = [ratio](CMultiresolutionObject1& object) {
                // Sets the level and lists the corner positions of the visible faces in face
                // order. Comparing positions and not indexes asks whether the same triangles are
                // shown, wherever their points are stored.
                object.SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
                std::vector<float> out;
                C3DPointList const& points = *object.GetPointList();
                object.GetFaceList()->ForEachFace(true, [&](unsigned int, int* indexes, unsigned int count) {
                    for (unsigned int j = 0; j < count; ++j)
                        out.insert(out.end(), {points[indexes[j]].x, points[indexes[j]].y, points[indexes[j]].z});
                });
                return out;
            };
            EXPECT_EQ(shown(*direct), shown(*rebuilt)) << c.name << " at " << ratio;
        }
        C3DExtObject::FreeMultiresolutionData(data);
        DeleteMe(rebuilt);
        DeleteMe(fresh);
        DeleteMe(direct);
        DeleteMe(ext);
        DeleteMe(exporter);
    }
}

// How many corners of the sphere's faces have a texture coordinate or a
// normal that is not at the corner's point: on UVNormalSphere each value
// follows from the position it was made for.
int CornersOffTheirPoint(C3DObject& object) {
    // Turns each texture coordinate back into the position it was made for: v gives the angle from
    // the north pole and u the longitude. For (0.25, 0.5) both angles are a quarter turn, which
    // gives (0, 1, 0). At the poles the sine is practically zero, so the differing u values there
    // all fit.
    double const pi = 3.14159265358979323846;
    CChannel* const uvChannel = object.GetChannels()->GetChannelByIndex(0, kChannelUVW, false);
    CChannel* const normalChannel = object.GetChannels()->GetSpecNormalChannel();
    auto const& uvs = *static_cast<CUVWPointList*>(uvChannel->GetPointList());
    auto const& normals = *static_cast<C3DVectorList*>(normalChannel->GetPointList());
    C3DPointList const& points = *object.GetPointList();
    int off = 0;
    object.GetFaceList()->ForEachFace(false, [&](unsigned int face, int* corners, unsigned int count) {
        int nu = 0, nn = 0;
        int const* uv = uvChannel->GetFaceList()->GetFaceIndexes(face, nu);
        int const* nv = normalChannel->GetFaceList()->GetFaceIndexes(face, nn);
        // A channel face with another corner count counts as wholly off, and the return keeps the
        // loop from reading past its corners.
        if (nu != int(count) || nn != int(count)) {
            off += int(count);
            return;
        }
        for (unsigned int j = 0; j < count; ++j) {
            auto const& at = points[corners[j]];
            double const theta = pi * uvs[uv[j]].v, phi = 2 * pi * uvs[uv[j]].u;
            double const x = std::sin(theta) * std::cos(phi), y = std::sin(theta) * std::sin(phi), z = std::cos(theta);
            auto const& normal = normals[nv[j]];
            // The position passes through float division and trigonometry, so it gets a tolerance.
            // The normal was copied from the position and must match exactly.
            bool const uvOn = std::fabs(x - at.x) < 1e-4 && std::fabs(y - at.y) < 1e-4 && std::fabs(z - at.z) < 1e-4;
            off += !uvOn || normal.x != at.x || normal.y != at.y || normal.z != at.z;
        }
    });
    return off;
}

// The small sphere cleaned beforehand, so that the cleaning on reading the
// data back finds nothing to change.
C3DObject* CleanSmallSphere() {
    C3DObject* sphere = UVNormalSphere(6, 8);
    sphere->Clean();
    return sphere;
}

// Memory refused anywhere in reading the data back leaves every texture and
// normal corner of the caller's mesh on its face, and keeps no block.
TEST(MultiresolutionDataTest, RefusedReadingBackKeepsChannelCornersOnTheirFaces) {
    std::vector<unsigned char> const blob = CachedData(6, 8, 0.3);
    ASSERT_FALSE(blob.empty());
    {
        // Confirms that the sphere starts with no corner off its point; otherwise the zeros
        // expected below would say nothing about the refusals.
        C3DObject* fresh = CleanSmallSphere();
        ASSERT_EQ(CornersOffTheirPoint(*fresh), 0);
        DeleteMe(fresh);
    }
    // Runs the body repeatedly, refusing a different block each time. The sphere is built before
    // the counted run, so the refusal falls on the reading back and not on the preparation.
    RefuseEachBlock([&](uint64_t refused) {
        C3DObject* fresh = CleanSmallSphere();
        CMultiresolutionObject1* rebuilt = nullptr;
        RefusalRun const run = CountedMemoryRefusal::Run(
            refused, [&] { rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), blob.size(), 0); });
        EXPECT_FALSE(run.foreign);
        // Fewer blocks were requested than the number of the one to refuse, so nothing was refused
        // and the rebuild has to succeed. In the other runs null is allowed, but the corners must
        // still be in place.
        if (run.blocks < refused) {
            EXPECT_NE(rebuilt, nullptr);
        }
        EXPECT_EQ(CornersOffTheirPoint(*fresh), 0) << "refusal " << refused;
        DeleteMe(rebuilt);
        DeleteMe(fresh);
    });
    // Blocks that are made once and stay for the life of the process must exist before the
    // counting, or the first run would report them as kept.
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([&] {
        PartHolder<C3DObject> fresh;
        // Building the source is exempt from refusal, while the holders release both objects at
        // the end of the body, so that what remains is what the reading back itself kept.
        CountedMemoryRefusal::Unrefused([&] { fresh.reset(CleanSmallSphere()); });
        PartHolder<CMultiresolutionObject1> const rebuilt(
            C3DExtObject::SetMultiresolutionData(fresh.get(), blob.data(), blob.size(), 0));
        return rebuilt != nullptr;
    });
}

// Cleaning the uncleaned sphere renumbers the corners of each channel after
// it has moved the channel's values; a refusal in between (the smaller block
// the values were to move into) left 224 of the 240 corners off their
// point. Every refusal now leaves each corner on its point.
TEST(MultiresolutionObjectTest, RefusedCleanKeepsChannelCornersOnTheirPoints) {
    // Uses the sphere as built, without the cleaning CleanSmallSphere does, so there is work to
    // do: 2 of its 63 texture coordinates are on no face. The 240 corners are those of its 80
    // triangles.
    RefuseEachBlock([&](uint64_t refused) {
        PartHolder<C3DObject> sphere(UVNormalSphere(6, 8));
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { sphere->Clean(); });
        EXPECT_FALSE(run.foreign);
        EXPECT_EQ(CornersOffTheirPoint(*sphere), 0);
    });
}

// Memory refused anywhere in building the levels object keeps no block.
TEST(MultiresolutionObjectTest, RefusedConversionKeepsNothing) {
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([] {
        PartHolder<C3DExtObject> ext;
        // The recorded reduction is prepared without refusals, so the refused block is one the
        // conversion asks for.
        CountedMemoryRefusal::Unrefused([&] { ext.reset(RecordedSphere(6, 8, 0.3)); });
        bool cancelled = false;
        PartHolder<CMultiresolutionObject1> const object(ext->GetMultiresolutionObject(cancelled));
        return object != nullptr;
    });
}

// The record's bytes as the reduction holds it.
std::vector<unsigned char> RecordBytes(C3DExtObject const& ext) {
    // Copies the bytes, so that they can be compared after the object holding the record has
    // changed or is gone.
    unsigned long bytes = 0;
    unsigned char const* data = ext.GetTrackContractions()->GetData(bytes);
    return std::vector<unsigned char>(data, data + bytes);
}

// A conversion that gives the reduction's geometry away renumbered the
// record in place before it let go of it: memory refused after that left
// the reduction holding a record renumbered for levels it never got.
TEST(MultiresolutionObjectTest, RefusedGivingAwayKeepsTheRecordAsItWas) {
    MakeOncePerProcessBlocks();
    std::vector<unsigned char> before;
    {
        // The reference comes from a separate reduction with the same input, so this test depends
        // on equal input giving an equal record, byte for byte.
        PartHolder<C3DExtObject> const ext(RecordedSphere(6, 8, 0.3));
        before = RecordBytes(*ext);
    }
    // Builds a new reduction for each refusal, because a conversion that succeeds takes the
    // geometry and the record away from it.
    RefuseEachBlock([&](uint64_t refused) {
        PartHolder<C3DExtObject> ext;
        CountedMemoryRefusal::Unrefused([&] { ext.reset(RecordedSphere(6, 8, 0.3)); });
        PartHolder<CMultiresolutionObject1> object;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] {
            bool cancelled = false;
            object.reset(ext->GetMultiresolutionObject(cancelled));
        });
        // After an exception the reduction must still hold its record, in the old numbering.
        // Without one, the conversion has to have delivered an object.
        if (run.threw) {
            ASSERT_NE(ext->GetTrackContractions(), nullptr);
            EXPECT_EQ(RecordBytes(*ext), before);
        } else {
            EXPECT_NE(object.get(), nullptr);
        }
    });
}

TEST(MultiresolutionDataTest, MismatchedOrDamagedDataGivesNull) {
    std::vector<unsigned char> const blob = CachedData(12, 16, 0.3);
    ASSERT_FALSE(blob.empty());
    // A point order for another point count.
    {
        CCustomData bag;
        ASSERT_TRUE(bag.SetData(blob.data(), uint32_t(blob.size())));
        // Five entries of four bytes make the 20 bytes stored, while this sphere has 2 + 11 * 16 =
        // 178 points. The rest of the data is left as exported, so the order's size is what causes
        // the null.
        std::vector<uint32_t> order(5, 0);
        bag.SetBinary(0x504F5244, order.data(), 20);
        uint32_t size = 0;
        void const* bytes = bag.GetData(size);
        C3DObject* fresh = UVNormalSphere(12, 16);
        EXPECT_EQ(C3DExtObject::SetMultiresolutionData(fresh, bytes, size, 0), nullptr);
        DeleteMe(fresh);
    }
    // Without the texture-coordinate channel, its cells are dropped and the rest kept.
    {
        // Removes the channel from the source mesh while the data still has cells for it. The
        // checks then ask that the face and normal cells survive and that the remaining record can
        // still be replayed.
        C3DObject* fresh = UVNormalSphere(12, 16);
        CFaceList* faces = nullptr;
        CPointList* points = nullptr;
        CChannel* uv = fresh->GetChannels()->GetChannelByIndex(0, faces, points, kChannelUVW);
        ASSERT_NE(uv, nullptr);
        fresh->GetChannels()->RemoveChannel(uv);
        CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), blob.size(), 0);
        ASSERT_NE(rebuilt, nullptr);
        auto const kinds = CountKinds(rebuilt->GetTrackInfo());
        EXPECT_EQ(kinds[kTrackChannelFace] + kinds[kTrackUVContraction], 0);
        EXPECT_GT(kinds[kTrackInvalidFace], 0);
        EXPECT_GT(kinds[kTrackNormalFace] + kinds[kTrackNormalContraction], 0);
        rebuilt->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
        ExpectLeadingElements(*rebuilt);
        DeleteMe(rebuilt);
        DeleteMe(fresh);
    }
    // Every prefix: null or a working object, never a crash.
    for (size_t n = 0; n < blob.size(); ++n) {
        // Each prefix gets a new mesh, since the previous attempt may have used the old one. An
        // object that does come back is taken to both ends, so its complete record is run through
        // and not merely accepted.
        C3DObject* fresh = UVNormalSphere(12, 16);
        if (CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), n, 0)) {
            rebuilt->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
            rebuilt->SetObjectRatio(1.0, 0, kMRModeFacesByRatio);
            DeleteMe(rebuilt);
        }
        DeleteMe(fresh);
    }
}

// A recorded reduction that removed nothing has no cached data to give, and
// the refusal leaves the object whole: its mesh is still shown and still
// converts to a multiresolution object of one level.
TEST(MultiresolutionDataTest, ReductionThatRemovedNothingKeepsItsMesh) {
    Mesh tetrahedron;
    tetrahedron.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    tetrahedron.faces = {{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}};
    // value is a ratio when flags holds kOptimizeByRatio and otherwise a number of faces to keep.
    // make builds a new reduction object, which the loop releases.
    struct Case {
        char const* name;
        std::function<C3DExtObject*()> make;
        double value;
        unsigned int flags;
    };
    // The inner function captures its mesh by copy. The sphere passed below is a temporary that is
    // gone before make is called, so a reference to it would dangle.
    auto plain = [](Mesh const& mesh) { return [mesh] { return mesh_testing::MakeExtObject(mesh_testing::MakeObject(mesh)); }; };
    // The seamed sphere has 2 * 16 * 11 = 352 faces, so a target of 10000 is met from the start
    // and no collapse is made.
    Case const cases[] = {
        {"tetrahedron at ratio 0", plain(tetrahedron), 0.0, kOptimizeByRatio},
        {"sphere with a target above its faces", plain(mesh_testing::ClosedSphere(12, 16)), 10000.0, 0},
        {"seamed sphere with a target above its faces", [] { return SphereReduction(12, 16); }, 10000.0, 0},
    };
    for (Case const& c : cases) {
        C3DExtObject* ext = c.make();
        ext->SetOptimizeExtMode(0x1, true);
        ext->SetRecordContractions(true);
        bool cancelled = false;
        ext->Optimize(c.value, cancelled, c.flags);
        // The cases are useful only if nothing was removed, so this stops the test before the
        // export is tried.
        ASSERT_EQ(ext->GetRemovedFacesNumber(), 0) << c.name;
        int const faces = ext->GetFaceList() ? ext->GetFaceList()->GetSize() : -1;
        ASSERT_GT(faces, 0) << c.name;
        // Both outputs start with values other than null and 0, so the checks show that the
        // refused export resets them. The address is just a pointer at hand and is not read
        // through.
        void* data = &cancelled;
        unsigned long size = 1;
        EXPECT_FALSE(ext->GetMultiresolutionData(data, size)) << c.name;
        EXPECT_EQ(data, nullptr) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
        EXPECT_EQ(ext->GetFaceList() ? ext->GetFaceList()->GetSize() : -1, faces) << c.name;
        CMultiresolutionObject1* object = ext->GetMultiresolutionObject(cancelled);
        EXPECT_NE(object, nullptr) << c.name;
        if (object) {
            int minFaces = 0, minPoints = 0, maxFaces = 0, maxPoints = 0;
            object->GetMinSize(minFaces, minPoints);
            object->GetMaxSize(maxFaces, maxPoints);
            // With no collapse to replay, the smallest and largest level are the same mesh, with
            // the face count it had before the refused export.
            EXPECT_EQ(minFaces, faces) << c.name;
            EXPECT_EQ(maxFaces, faces) << c.name;
            DeleteMe(object);
        }
        DeleteMe(ext);
    }
}

// A record whose channel-face or normal-face cells name values past their
// channel's list: the rebuilt object leaves that channel's cells out, so no
// level shows a corner beyond the values it indexes.
TEST(MultiresolutionDataTest, ChannelCornersPastTheirValuesAreLeftOut) {
    std::vector<unsigned char> const blob = CachedData(12, 16, 0.3);
    ASSERT_FALSE(blob.empty());
    for (unsigned int kind : {unsigned(kTrackChannelFace), unsigned(kTrackNormalFace)}) {
        CCustomData bag;
        ASSERT_TRUE(bag.SetData(blob.data(), uint32_t(blob.size())));
        uint32_t size = 0;
        // The record is decoded into a track of its own, changed there and written back under the
        // same tag. The bag otherwise stays as exported, so header and orders still fit the mesh.
        void const* stored = bag.GetCustomPtr(0x5452434B, size);
        CTrackContractions track;
        ASSERT_TRUE(track.InitFromData(stored, size));
        int damaged = 0;
        for (unsigned int c = 0; c < track.GetContractionsNbr(); ++c)
            for (CTrackInfo* cell = track.GetFirstCell(track.GetEdgeContraction(c)); cell; cell = track.GetNextCell(cell))
                if (cell->GetKind() == kind) {
                    // The index is far beyond a sphere's value lists yet still positive as a
                    // signed int, so testing for negative numbers would not catch it; it has to be
                    // compared with the list's count.
                    ++damaged;
                    if (kind == kTrackChannelFace)
                        static_cast<CTrackChannelFace*>(cell)->m_uvIndex = 0x7FFFFFF0;
                    else
                        static_cast<CTrackNormalFace*>(cell)->m_normalIndex = 0x7FFFFFF0;
                }
        ASSERT_GT(damaged, 0) << kind;
        unsigned long bytes = 0;
        unsigned char const* data = track.GetData(bytes);
        bag.SetBinary(0x5452434B, data, uint32_t(bytes));
        void const* changed = bag.GetData(size);

        C3DObject* fresh = UVNormalSphere(12, 16);
        CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, changed, size, 0);
        ASSERT_NE(rebuilt, nullptr) << kind;
        auto const kinds = CountKinds(rebuilt->GetTrackInfo());
        // The cells of the damaged kind must be gone, while the face cells stay, so the object
        // still changes its level of detail.
        EXPECT_EQ(kinds[kind], 0) << kind;
        EXPECT_GT(kinds[kTrackInvalidFace], 0) << kind;
        CFaceList* uvFaces = nullptr;
        CPointList* uvPoints = nullptr;
        rebuilt->GetChannels()->GetChannelByIndex(0, uvFaces, uvPoints, kChannelUVW);
        CNormalFaceList* normalFaces = nullptr;
        C3DVectorList* normals = nullptr;
        rebuilt->GetChannels()->GetSpecNormalChannel(normalFaces, normals);
        ASSERT_TRUE(uvFaces && uvPoints && normalFaces && normals);
        for (double ratio : {0.0, 0.5, 1.0}) {
            rebuilt->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
            // Counts visible corners outside their value list on either side. Both channels are
            // checked for both kinds of damage, so leaving one out must not disturb the other.
            int beyond = 0;
            rebuilt->GetFaceList()->ForEachFace(true, [&](unsigned int face, int*, unsigned int) {
                int n = 0;
                int const* uv = uvFaces->GetFaceIndexes(face, n);
                for (int j = 0; j < n; ++j)
                    beyond += uv[j] < 0 || uv[j] >= uvPoints->GetCount();
                int const* nv = normalFaces->GetFaceIndexes(face, n);
                for (int j = 0; j < n; ++j)
                    beyond += nv[j] < 0 || nv[j] >= normals->GetCount();
            });
            EXPECT_EQ(beyond, 0) << kind << " at " << ratio;
        }
        DeleteMe(rebuilt);
        DeleteMe(fresh);
    }
}

TEST(MultiresolutionDataTest, OnlyTheChannelsTheModeCarriesStay) {
    std::vector<unsigned char> const blob = CachedData(12, 16, 0.3);
    ASSERT_FALSE(blob.empty());
    struct Case {
        unsigned int mask;       // mode mask handed to SetMultiresolutionData
        bool generatedNormals;   // the normal channel is flagged as generated (0x8)
        bool uv, normals;        // channels the rebuilt object keeps
    };
    // The second mask is the stored mode with bit 0x400 cleared, so texture coordinates go and
    // normals stay. The third case keeps the mode but flags the source's normals as generated,
    // which is enough to drop them.
    Case const cases[] = {
        {0, false, true, true},                        // the stored mode asks for both
        {unsigned(kUVAndNormalMode & ~0x400u), false, false, true},  // mask leaves texture coordinates out
        {0, true, true, false},                        // generated channels never stay
    };
    for (Case const& c : cases) {
        C3DObject* fresh = UVNormalSphere(12, 16);
        // A third channel the mode does not ask for; its absence is checked in all cases, whatever
        // the mask.
        fresh->GetChannels()->AddChannel(new CVCChannel(79));  // never asked for by the mode
        if (c.generatedNormals)
            fresh->GetChannels()->GetSpecNormalChannel()->SetFlag(kChannelGenerated, true);
        CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), blob.size(), c.mask);
        ASSERT_NE(rebuilt, nullptr) << c.mask;
        CDependentChannels const& channels = *rebuilt->GetChannels();
        EXPECT_EQ(channels.GetChannelByIndex(0, kChannelUVW, false) != nullptr, c.uv) << c.mask;
        EXPECT_EQ(channels.GetSpecNormalChannel() != nullptr, c.normals) << c.mask;
        EXPECT_EQ(channels.GetChannelByIndex(0, kChannelVC, false), nullptr);
        rebuilt->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
        ExpectLeadingElements(*rebuilt);
        DeleteMe(rebuilt);
        DeleteMe(fresh);
    }
}

TEST(MultiresolutionObjectTest, ConversionInheritsFlagsAndRestoresChannelValues) {
    C3DExtObject* ext = SphereReduction(20, 32);
    ext->SetRecordContractions(true);
    ext->SetFlag(0x40, true);
    // Stores four bytes without the string's closing zero. The flag and this entry are set on the
    // reduction object and looked for on the converted one.
    ext->GetCustomData().SetBinary(0x54455354, "kept", 4);  // 'TEST'
    bool cancelled = false;
    ext->Optimize(0.2, cancelled, kOptimizeByRatio);
    CMultiresolutionObject1* object = ext->GetMultiresolutionObject(cancelled);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->IsFlagSet(0x40));
    EXPECT_TRUE(object->GetCustomData().HasData(0x54455354));
    CFaceList* faces = nullptr;
    CPointList* uvs = nullptr;
    ASSERT_NE(object->GetChannels()->GetChannelByIndex(0, faces, uvs, kChannelUVW), nullptr);
    EXPECT_EQ(uvs->GetNumberOfPoints(0x2u, true), 0);
    CNormalFaceList* normalFaces = nullptr;
    C3DVectorList* normals = nullptr;
    ASSERT_NE(object->GetChannels()->GetSpecNormalChannel(normalFaces, normals), nullptr);
    EXPECT_EQ(normals->GetNumberOfPoints(0x2u, true), 0);
    DeleteMe(object);
    DeleteMe(ext);
}

// Positions and shown face corners of a level.
std::vector<float> Geometry(C3DObject const& object) {
    // Needs no channels, unlike Snapshot, so it also serves meshes without texture coordinates or
    // normals. Face and point numbers are stored as floats, which hold whole numbers exactly up to
    // 16777216, far above the sizes used here.
    std::vector<float> out;
    C3DPointList const& points = *object.GetPointList();
    for (int i = 0; i < points.GetCount(); ++i)
        out.insert(out.end(), {points[i].x, points[i].y, points[i].z});
    object.GetFaceList()->ForEachFace(true, [&](unsigned int f, int* corners, unsigned int n) {
        out.push_back(float(f));
        for (unsigned int j = 0; j < n; ++j)
            out.push_back(float(corners[j]));
    });
    return out;
}

TEST(MultiresolutionDataTest, QuadFacesAreCutAgainOnTheSource) {
    // A grid of 13 x 13 points with 144 quads. The height term bends the quads out of their plane,
    // so the choice of the diagonal a quad is cut along changes the surface.
    auto quads = [] {
        Mesh mesh;
        int const n = 12;
        for (int j = 0; j <= n; ++j)
            for (int i = 0; i <= n; ++i)
                mesh.points.emplace_back(float(i) / n, float(j) / n, 0.1f * float(std::sin(i) * std::cos(j)));
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // a is the quad's first corner and n + 1 the points per row. For j = 1 and i = 2,
                // a is 15 and the corners are 15, 16, 29 and 28, going round the quad.
                int const a = j * (n + 1) + i;
                mesh.faces.push_back({a, a + 1, a + n + 2, a + n + 1});
            }
        return mesh_testing::MakeObject(mesh);
    };
    auto reduce = [&] { return RecordedReduction(mesh_testing::MakeExtObject(quads()), 0.3); };
    C3DExtObject* exported = reduce();
    void* data = nullptr;
    unsigned long size = 0;
    ASSERT_TRUE(exported->GetMultiresolutionData(data, size));
    CCustomData bag;
    ASSERT_TRUE(bag.SetData(data, uint32_t(size)));
    EXPECT_TRUE(bag.HasData(0x54524441));  // 'TRDA'
    C3DExtObject* ext = reduce();
    bool cancelled = false;
    CMultiresolutionObject1* direct = ext->GetMultiresolutionObject(cancelled);
    ASSERT_NE(direct, nullptr);
    C3DObject* fresh = quads();
    CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, data, size, 0);
    ASSERT_NE(rebuilt, nullptr);
    // The new source has quads, but the record and the orders count triangles. It must therefore
    // be cut exactly as the exported mesh was, which the comparison with the direct conversion
    // checks face by face.
    EXPECT_EQ(rebuilt->GetFaceList()->GetSize(), 2 * 144);  // every quad cut in two
    EXPECT_EQ(rebuilt->GetFaceList()->GetSize(), direct->GetFaceList()->GetSize());
    for (double ratio : {1.0, 0.0, 0.5}) {
        direct->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        rebuilt->SetObjectRatio(ratio, 0, kMRModeFacesByRatio);
        EXPECT_TRUE(Geometry(*direct) == Geometry(*rebuilt)) << ratio;
    }
    C3DExtObject::FreeMultiresolutionData(data);
    DeleteMe(rebuilt);
    DeleteMe(fresh);
    DeleteMe(direct);
    DeleteMe(ext);
    DeleteMe(exported);
}

// Cached data fits only the mesh it was made on. Another mesh of the same
// point and face counts passes every index check, and its replay tied faces
// to the wrong points: gone down and back up, the caller's mesh was left
// with faces that no longer matched it.
TEST(MultiresolutionDataTest, DataOfAnotherMeshOfTheSameSizeGivesNull) {
    std::vector<unsigned char> const blob = CachedData(12, 16, 0.3);
    ASSERT_FALSE(blob.empty());
    // edit changes the source before the data is applied. A plain function pointer is enough,
    // because the edits capture nothing.
    struct Row {
        char const* change;
        bool accepted;
        void (*edit)(C3DFaceList&);
    };
    Row const rows[] = {
        {"none", true, [](C3DFaceList&) {}},
        {"each face starts at its next corner", false,
         [](C3DFaceList& faces) {
             // Turns (a, b, c) into (b, c, a) in place, through the list's own storage. The
             // triangle and its orientation stay the same, so this row shows that the order of the
             // corners must match too.
             for (int f = 0; f < faces.GetSize(); ++f) {
                 int n = 0;
                 int* corners = faces.GetFaceIndexes(unsigned(f), n);
                 std::rotate(corners, corners + 1, corners + n);
             }
         }},
        {"faces in reverse order", false,
         [](C3DFaceList& faces) {
             // All faces are copied out before the first is written back; reversing while reading
             // would overwrite faces that are still needed.
             std::vector<std::vector<int> > all;
             for (int f = 0; f < faces.GetSize(); ++f) {
                 int n = 0;
                 int* corners = faces.GetFaceIndexes(unsigned(f), n);
                 all.emplace_back(corners, corners + n);
             }
             std::reverse(all.begin(), all.end());
             for (size_t f = 0; f < all.size(); ++f)
                 faces.SetFaceIndexes(unsigned(f), all[f].data(), unsigned(all[f].size()));
         }},
    };
    for (Row const& row : rows) {
        C3DObject* fresh = UVNormalSphere(12, 16);
        row.edit(*fresh->GetFaceList());
        CMultiresolutionObject1* rebuilt = C3DExtObject::SetMultiresolutionData(fresh, blob.data(), blob.size(), 0);
        EXPECT_EQ(rebuilt != nullptr, row.accepted) << row.change;
        if (rebuilt) {
            // For the accepted mesh, full detail is recorded first and must come back unchanged
            // after a trip to the smallest level.
            std::vector<float> const full = Geometry(*rebuilt);
            rebuilt->SetObjectRatio(0.0, 0, kMRModeFacesByRatio);
            rebuilt->SetObjectRatio(1.0, 0, kMRModeFacesByRatio);
            EXPECT_EQ(Geometry(*rebuilt), full) << row.change;
            DeleteMe(rebuilt);
        }
        DeleteMe(fresh);
    }
}

TEST(MultiresolutionObjectTest, SettersClampAndRemember) {
    // The object has no lists and no record, so the calls below exercise nothing but the stored
    // settings and the arithmetic on them.
    CMultiresolutionObject1 object(nullptr, nullptr, nullptr);
    // A threshold of 0 is raised to the lower limit. The limit is a float, so the expected value
    // is the float converted to double; the double 0.0001 would not compare equal. Values above 1
    // are lowered to 1.
    object.SetProgressiveThreshold(0.0);
    EXPECT_EQ(object.GetProgressiveThreshold(), double(0.0001f));
    object.SetProgressiveThreshold(2.5);
    EXPECT_EQ(object.GetProgressiveThreshold(), 1.0);
    object.SetProgressiveThreshold(0.25);
    EXPECT_EQ(object.GetProgressiveThreshold(), 0.25);
    EXPECT_DOUBLE_EQ(object.GetCurrentRatio(), 1.0);
    bool unknown = false;
    // Before a ratio has been requested the answer is 1.0, with the flag set to say that it is not
    // a remembered request.
    EXPECT_EQ(object.GetLastKnownRatio(unknown), 1.0);
    EXPECT_TRUE(unknown);
    object.SetObjectRatio(0.4, 0, kMRModePointsByRatio);  // a real ratio (bit 0x1)
    EXPECT_EQ(object.GetLastKnownRatio(unknown), 0.4);
    EXPECT_FALSE(unknown);
    // In a count mode the first argument is no ratio, so 1.7 is not remembered: the last real
    // ratio, 0.4, is still returned, now marked as unknown.
    object.SetObjectRatio(1.7, 0, kMRModeFacesByCount);
    EXPECT_TRUE(object.GetLastKnownRatio(unknown) == 0.4 && unknown);
    // Without an optimizer the target takes the ratio as it is.
    object.SetMinSize(0, 10);
    object.SetMaxSize(0, 110);
    object.SetProgressive(true);
    // Starts as true, so that the check at the end shows the calls cleared it. The targets follow
    // the range of 10 to 110 points: 10 + 0.1 * 100 = 20 and 10 + 0.5 * 100 = 60.
    bool full = true;
    EXPECT_EQ(object.GetTargetCount(0.1, 0x20, full), 20);
    EXPECT_EQ(object.GetTargetCount(0.5, 0x200, full), 60);
    EXPECT_FALSE(full);
}

}  // namespace
}  // namespace kelvane
