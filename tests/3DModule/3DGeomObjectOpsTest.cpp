// Face order, triangle test, triangulation and coplanar merge of whole
// geometry objects: adoption of the results, channels in step, seams,
// cancellation and the log lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XProgress.h"

namespace kelvane {
namespace {

using facelist_testing::AllFaces;
using facelist_testing::Faces;
using facelist_testing::Fill;

// A polygon mesh over the given points and faces, all of material 0.
struct MeshObject {
    // Init has to come first: it gives the object its point and face lists at the right size, and
    // the points are then written by index into the list it made.
    MeshObject(std::vector<C3DTPoint<float> > const& corners, Faces const& faces) {
        object->Init(static_cast<int>(corners.size()), static_cast<int>(faces.size()), 4, false, 0, 0xFFFFFFFF);
        for (size_t i = 0; i < corners.size(); ++i) (*object->GetPointList())[static_cast<int>(i)] = corners[i];
        Fill(*object->GetFaceList(), faces);
    }
    // The fixture gives up its object through DeleteMe. Copying is ruled out below because two
    // fixtures holding the same pointer would both release it.
    ~MeshObject() { DeleteMe(object); }
    MeshObject(MeshObject const&) = delete;

    // A UVW channel whose face i is the given table, over the given values.
    CUVWChannel* AddUVW(Faces const& faces, std::vector<CUVWPoint> const& values) {
        // The channel is filled before it is handed to the object's channel set, and the fixture
        // never deletes it itself. The returned pointer is for the test's use up to the next
        // operation that may put another channel in its place; after that, look the channel up by
        // its ID.
        CUVWChannel* channel = new CUVWChannel;
        Fill(*channel->GetUVWFaceList(), faces);
        channel->GetUVWPointList()->SetSize(static_cast<int>(values.size()), false, -1);
        for (size_t i = 0; i < values.size(); ++i) (*channel->GetUVWPointList())[static_cast<int>(i)] = values[i];
        object->GetChannels()->AddChannel(channel);
        return channel;
    }
    // Works as AddUVW does, for vertex colours: face i holds indexes into the colour values, and
    // each colour is wrapped in a CVCPoint.
    CVCChannel* AddVC(Faces const& faces, std::vector<CRGBColor> const& values) {
        CVCChannel* channel = new CVCChannel;
        Fill(*channel->GetVCFaceList(), faces);
        channel->GetVCPointList()->SetSize(static_cast<int>(values.size()), false, -1);
        for (size_t i = 0; i < values.size(); ++i)
            (*channel->GetVCPointList())[static_cast<int>(i)] = CVCPoint(values[i]);
        object->GetChannels()->AddChannel(channel);
        return channel;
    }

    // Created by the member initialiser, so it already exists when the constructor's body calls
    // Init on it.
    C3DObject* object = new C3DObject;
};

// Corners run counter-clockwise about +z. The merge tests split this square along the diagonal 0-2
// into {0, 1, 2} and {0, 2, 3}, so a successful merge gives back one quad.
std::vector<C3DTPoint<float> > const kSquare{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};

// The log's text, read back from its UTF-32 form (ASCII here).
std::string LogText(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    // Each character takes four bytes, lowest byte first, so 'A' is 41 00 00 00 and its first byte
    // is kept. A unit with a nonzero second byte, such as the byte order mark FF FE 00 00, is
    // dropped, and so is an incomplete unit at the end.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        if (bytes[i] != 0 && bytes[i + 1] == 0) text += bytes[i];
    return text;
}

// Gives each test a fresh log file in a folder named after the process ID, so test processes
// running at the same time do not share one. Tests within one process do reuse the folder name,
// which is why TearDown removes it.
class LoggedTest : public testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("trelmor-ops-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        path = (folder / "ops.log").string();
        // If the log cannot be opened, the fatal assertion in SetUp keeps the test body from
        // running; TearDown still runs and removes the folder.
        ASSERT_TRUE(SetLogFile(CXTString<char>(path.c_str()), kLogFileCreate, kLogAllLevels));
    }
    void TearDown() override {
        // Tests that read the log have already closed it, so this can be a second call in a row.
        // It comes before the folder is removed, so the file is not deleted while the log is open.
        CloseLogFile();
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    std::string path;
};

TEST_F(LoggedTest, TriangulateSplitsQuadsCarriesUVsAndLogsItsTime) {
    // Two unit squares side by side, sharing the edge between points 1 and 2.
    MeshObject mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}}, {{0, 1, 2, 3}, {1, 4, 5, 2}});
    // UV value of a corner: 10 + its point index.
    std::vector<CUVWPoint> values;
    // Sixteen values make the indexes 10 to 15 valid. The offset of 10 keeps UV indexes distinct
    // from point indexes, so a channel that merely copied the geometry's faces would fail the
    // comparison below.
    for (int i = 0; i < 16; ++i) values.emplace_back(float(i), 0.0f, 0.0f);
    CUVWChannel* uv = mesh.AddUVW({{10, 11, 12, 13}, {11, 14, 15, 12}}, values);
    // The ID is noted now because the channel is looked up by it after the split; the uv pointer
    // is not used again.
    unsigned int const id = uv->GetChannelID();
    CPointList* uvValues = uv->GetPointList();
    // Kept only as an address to compare with; the old list is not read after the split.
    C3DFaceList* before = mesh.object->GetFaceList();

    EXPECT_TRUE(mesh.object->Triangulate(0xFFFF, static_cast<_FACE_PROPERTIES>(0), true));
    C3DFaceList* faces = mesh.object->GetFaceList();
    EXPECT_NE(faces, before);
    // Each quad gives two triangles, so 2 quads become 4 faces, and the channel must have 4 as
    // well.
    ASSERT_EQ(faces->GetSize(), 4);
    CChannel* after = mesh.object->GetChannels()->GetChannelByID(id, kChannelUVW);
    ASSERT_NE(after, nullptr);
    // The values are not copied: the channel found after the split must hold the very list it held
    // before, with only its faces changed.
    EXPECT_EQ(after->GetPointList(), uvValues);
    ASSERT_EQ(after->GetFaceList()->GetSize(), 4);
    // Compares corner by corner without fixing which diagonal was cut. Geometry and channel only
    // have to agree: a triangle 0, 1, 2 needs the UV corners 10, 11, 12 in that order.
    for (unsigned int t = 0; t < 4; ++t) {
        std::vector<int> const geometry = facelist_testing::FaceOf(*faces, t);
        std::vector<int> const corners = facelist_testing::FaceOf(*after->GetFaceList(), t);
        ASSERT_EQ(corners.size(), 3u);
        for (int j = 0; j < 3; ++j) EXPECT_EQ(corners[j], 10 + geometry[j]);
    }
    // All triangles now: nothing to do, the same list stays.
    EXPECT_FALSE(mesh.object->Triangulate(0xFFFF, static_cast<_FACE_PROPERTIES>(0), true));
    EXPECT_EQ(mesh.object->GetFaceList(), faces);
    // The log is closed before it is read back, so the check does not depend on text that has yet
    // to reach the file.
    CloseLogFile();
    EXPECT_NE(LogText(path).find("C3DGeomObject::Triangulate time "), std::string::npos);
}

TEST_F(LoggedTest, MergeJoinsCoplanarTrianglesWithTheirUVsAndLogsItsTime) {
    MeshObject mesh(kSquare, {{0, 1, 2}, {0, 2, 3}});
    std::vector<CUVWPoint> values;
    for (int i = 0; i < 4; ++i) values.emplace_back(float(i), 1.0f, 0.0f);
    // UV indexes equal point indexes here, so the merged UV face can be compared with the merged
    // geometry face as a whole, whichever corner the merge starts from.
    CUVWChannel* uv = mesh.AddUVW({{0, 1, 2}, {0, 2, 3}}, values);
    unsigned int const id = uv->GetChannelID();
    EXPECT_TRUE(mesh.object->MergeCoplanarFaces(0.0, kChannelUVW));
    C3DFaceList* faces = mesh.object->GetFaceList();
    ASSERT_EQ(faces->GetSize(), 1);
    CChannel* after = mesh.object->GetChannels()->GetChannelByID(id, kChannelUVW);
    ASSERT_NE(after, nullptr);
    std::vector<int> const geometry = facelist_testing::FaceOf(*faces, 0);
    std::vector<int> const corners = facelist_testing::FaceOf(*after->GetFaceList(), 0);
    EXPECT_EQ(corners, geometry);
    // The surviving face must be usable in the channel too, not just in the geometry, so its
    // inactive flag has to be clear.
    EXPECT_EQ(after->GetFaceList()->GetFaceFlags(0) & kFaceInactive, 0u);
    CloseLogFile();
    EXPECT_NE(LogText(path).find("C3DGeomObject::MergeCoplanarFaces time "), std::string::npos);
}

TEST(GeomObjectOpsTest, SeamsKeepCoplanarFacesApart) {
    // The diagonal 0-2 is shared; the second face uses its own values there.
    struct Row {
        char const* what;
        bool uvSeam;
        bool colourSeam;
        int faces;
    } const rows[] = {
        {"no seam", false, false, 1},
        {"UV seam", true, false, 2},
        {"colour seam", false, true, 2},
    };
    for (Row const& row : rows) {
        MeshObject mesh(kSquare, {{0, 1, 2}, {0, 2, 3}});
        std::vector<CUVWPoint> uvs{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5f, 0, 0}};
        // With the seam, the second face uses value 4 (0.5, 0) at point 0 where the first uses
        // value 0 (0, 0). Both agree at point 2, so a difference at one end of the shared edge is
        // enough to stop the merge.
        mesh.AddUVW({{0, 1, 2}, {row.uvSeam ? 4 : 0, 2, 3}}, uvs);
        // One colour over the square (a colour change along an edge is a seam
        // too), another at the seam.
        CRGBColor const grey(10, 10, 10);
        std::vector<CRGBColor> colours{grey, grey, grey, grey, CRGBColor(200, 0, 0)};
        // The colour seam sits at the other end of the diagonal: point 2 is grey in the first face
        // and red in the second.
        mesh.AddVC({{0, 1, 2}, {0, row.colourSeam ? 4 : 2, 3}}, colours);
        // The result is not checked because it depends on the row; the face count tells whether
        // the merge took place. Both channels must remain in either case.
        mesh.object->MergeCoplanarFaces(0.0, kChannelUVW | kChannelVC);
        EXPECT_EQ(mesh.object->GetFaceList()->GetSize(), row.faces) << row.what;
        EXPECT_EQ(mesh.object->GetChannels()->GetSize(), 2) << row.what;
    }
}

TEST(GeomObjectOpsTest, SharpSpecifiedNormalsKeepCoplanarFacesApart) {
    struct Row {
        char const* what;
        float tilt;  // degrees of the second face's normals away from +z
        int faces;
    } const rows[] = {
        {"same normals", 0.0f, 1},
        {"5 degrees", 5.0f, 1},
        {"30 degrees", 30.0f, 2},
    };
    for (Row const& row : rows) {
        MeshObject mesh(kSquare, {{0, 1, 2}, {0, 2, 3}});
        CSpecNormalChannel* normals = new CSpecNormalChannel;
        // Each face uses a single normal at all three corners: vector 0 for the first face, vector
        // 1 for the second.
        Fill(*normals->GetNormalFaceList(), {{0, 0, 0}, {1, 1, 1}});
        C3DVectorList* vectors = normals->GetNormalVectorList();
        vectors->SetSize(2, false, -1);
        // The second normal is turned from +z towards +x and keeps unit length: 30 degrees gives
        // about (0.5, 0, 0.866). The rows place the limit somewhere between 5 and 30 degrees
        // without pinning it down.
        float const radians = row.tilt * float(M_PI) / 180.0f;
        (*vectors)[0] = C3DTVector<float>(0.0f, 0.0f, 1.0f);
        (*vectors)[1] = C3DTVector<float>(std::sin(radians), 0.0f, std::cos(radians));
        mesh.object->GetChannels()->AddChannel(normals);
        mesh.object->MergeCoplanarFaces(0.0, kChannelSpecNormal);
        EXPECT_EQ(mesh.object->GetFaceList()->GetSize(), row.faces) << row.what;
    }
}

TEST(GeomObjectOpsTest, MergeWithoutChannelMaskDropsTheChannels) {
    MeshObject mesh(kSquare, {{0, 1, 2}, {0, 2, 3}});
    mesh.AddUVW({{0, 1, 2}, {0, 2, 3}}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    // A zero mask does not prevent the merge. The UVW channel is simply not carried over to the
    // new faces.
    EXPECT_TRUE(mesh.object->MergeCoplanarFaces(0.0, 0));
    EXPECT_EQ(mesh.object->GetChannels()->GetSize(), 0);
}

// The faces of the object, then, for each channel, its type, its ID less
// the given one and its faces.
std::string MeshState(C3DGeomObject& object, unsigned int firstID) {
    // Covers face indexes only; a change in point positions, materials or channel values does not
    // show in this text. Subtracting firstID lets meshes built one after another, whose channels
    // have different IDs, be compared as equal.
    std::string out = ::testing::PrintToString(AllFaces(*object.GetFaceList())) + " |";
    CDependentChannels const& channels = *object.GetChannels();
    for (int i = 0; i < channels.GetSize(); ++i)
        out += " " + std::to_string(channels.GetChannelType(i)) + "#" + std::to_string(channels[i]->GetChannelID() - firstID) +
               ":" + ::testing::PrintToString(AllFaces(*channels[i]->GetFaceList()));
    return out;
}

// A merge refused its memory lost its working lists and channel sets (4 to
// 55 blocks), and one refused while the object took in the merged channels
// left the merged faces without any channel; one refused inside the face
// list's assignment left the faces half assigned (blocks 111 to 114). Now
// no block is kept, and a refused merge leaves the object's faces and
// channels as they were.
TEST(GeomObjectOpsTest, RefusedMergeKeepsNothingAndKeepsTheChannels) {
    unsigned int const mask = kChannelUVW | kChannelVC;
    // The mesh, and the ID of its first channel.
    unsigned int firstID = 0;
    // Every call overwrites firstID, so MeshState must be given the mesh that was made last.
    auto const make = [&firstID] {
        auto mesh = std::make_unique<MeshObject>(kSquare, Faces{{0, 1, 2}, {0, 2, 3}});
        firstID = mesh->AddUVW({{0, 1, 2}, {0, 2, 3}}, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}})->GetChannelID();
        mesh->AddVC({{0, 1, 2}, {0, 2, 3}}, std::vector<CRGBColor>(4, CRGBColor(10, 10, 10)));
        return mesh;
    };
    MakeOncePerProcessBlocks();
    ExpectEachRefusalKeepsNothing([&] {
        std::unique_ptr<MeshObject> mesh;
        // Building the mesh is exempt from refusal, so the refused blocks are those of the merge.
        // The mesh is local to the lambda and is destroyed on return or on a throw, before
        // anything it holds could count as kept.
        CountedMemoryRefusal::Unrefused([&] { mesh = make(); });
        return mesh->object->MergeCoplanarFaces(0.0, mask);
    });
    std::string merged;
    {
        // The result of an undisturbed merge is the reference for the runs below that succeed.
        auto const mesh = make();
        ASSERT_TRUE(mesh->object->MergeCoplanarFaces(0.0, mask));
        merged = MeshState(*mesh->object, firstID);
    }
    // Each run gets a fresh mesh, built outside Run, since an earlier run may have merged its own.
    RefuseEachBlock([&](uint64_t refused) {
        auto const mesh = make();
        std::string const before = MeshState(*mesh->object, firstID);
        // Stays false when the merge throws, because the assignment is then never reached.
        bool done = false;
        RefusalRun const run =
            CountedMemoryRefusal::Run(refused, [&] { done = mesh->object->MergeCoplanarFaces(0.0, mask); });
        std::string const after = MeshState(*mesh->object, firstID);
        // There are just two accepted outcomes: the full merge, or an exception with the object as
        // before. A merge that returned false without throwing would fail the check on run.threw.
        if (done) {
            EXPECT_EQ(after, merged);
        } else {
            EXPECT_TRUE(run.threw);
            EXPECT_EQ(after, before);
        }
    });
}

// Says yes only to calls that carry the cancel query flag; for other progress calls it returns
// false.
bool AnswerCancel(uint32_t flags, ProcessProgressInfo const&, void*) { return (flags & kProgressCancelQuery) != 0; }

TEST(GeomObjectOpsTest, CancelledOrFruitlessMergeLeavesTheObjectUnchanged) {
    MeshObject mesh(kSquare, {{0, 1, 2}, {0, 2, 3}});
    C3DFaceList* faces = mesh.object->GetFaceList();
    progressPushCallback(AnswerCancel, nullptr);
    EXPECT_FALSE(mesh.object->MergeCoplanarFaces(0.0, 0xFFFF));
    // The callback has to go before the second merge, which would otherwise be cancelled too and
    // return false for the wrong reason. The check in between is an EXPECT, so a failure there
    // does not skip this line.
    progressPopCallback();
    EXPECT_EQ(mesh.object->GetFaceList(), faces);
    EXPECT_EQ(AllFaces(*faces), (Faces{{0, 1, 2}, {0, 2, 3}}));

    // Different materials: nothing merges.
    faces->GetFaceProperties(1)[1] = 7;
    EXPECT_FALSE(mesh.object->MergeCoplanarFaces(0.0, 0xFFFF));
    EXPECT_EQ(AllFaces(*faces), (Faces{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(mesh.object->GetPointList()->GetCount(), 4);
}

// Materials 3, 1, 2 on three triangles; a UVW channel whose face i holds
// value i follows the sort, and the face normals are those of the moved faces.
TEST(GeomObjectOpsTest, SortFacesOrdersTheFacesAndTheirChannelsByMaterial) {
    // The faces lie in three coordinate planes, so each normal identifies its face: +z for
    // material 3, +y for material 1 and +x for material 2. Sorting by material must therefore give
    // +y, +x, +z.
    MeshObject mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}, {0, 3, 1}, {0, 2, 3}});
    // This reference and the uv pointer are used again after the sort, so the test relies on
    // SortFaces reordering the lists in place, unlike Triangulate, which puts in a new face list.
    C3DFaceList& faces = *mesh.object->GetFaceList();
    unsigned int const materials[3] = {3, 1, 2};
    for (unsigned int f = 0; f < 3; ++f) faces.GetFaceProperties(f)[1] = materials[f];
    CUVWChannel* uv = mesh.AddUVW({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, {CUVWPoint(0, 0, 0), CUVWPoint(1, 0, 0), CUVWPoint(2, 0, 0)});
    // Asked for before the sort, so that normals in the old order exist and would show up below if
    // they did not follow the faces.
    ASSERT_TRUE(mesh.object->GetFaceNormalChannel());

    EXPECT_TRUE(mesh.object->SortFaces(kSortByMaterial));
    EXPECT_EQ(AllFaces(faces), (Faces{{0, 3, 1}, {0, 2, 3}, {0, 1, 2}}));
    EXPECT_EQ(AllFaces(*uv->GetFaceList()), (Faces{{1, 1, 1}, {2, 2, 2}, {0, 0, 0}}));
    C3DVectorList const& normals = *mesh.object->GetFaceNormalChannel()->GetNormalVectorList();
    float const expected[3][3] = {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
    for (int f = 0; f < 3; ++f) {
        EXPECT_FLOAT_EQ(normals[f].x, expected[f][0]) << "face " << f;
        EXPECT_FLOAT_EQ(normals[f].y, expected[f][1]) << "face " << f;
        EXPECT_FLOAT_EQ(normals[f].z, expected[f][2]) << "face " << f;
    }

    EXPECT_FALSE(mesh.object->SortFaces(kSortByMaterial)) << "already in order";
    // The materials become 9, 2, 3, out of order again, so the false result that follows comes
    // from the empty flag and not from faces already sorted.
    faces.GetFaceProperties(0)[1] = 9;
    mesh.object->SetFlag(kObjectEmpty, true);
    EXPECT_FALSE(mesh.object->SortFaces(kSortByMaterial)) << "an empty object";
    C3DObject bare;
    EXPECT_FALSE(bare.SortFaces(kSortByMaterial));
}

TEST(GeomObjectOpsTest, IsTriangularLooksAtTheSelectedUsableFaces) {
    struct Row {
        char const* what;
        Faces faces;
        unsigned int quadFlags;  // of face 1, the quad when there is one
        // Filter and state select faces together: kFaceBorder with true takes the faces that have
        // the flag, with false those that lack it. In the rows with filter 0 and true, the plain
        // quad counts.
        _FACE_PROPERTIES filter;
        bool state;
        bool triangular;
    } const rows[] = {
        {"triangles", {{0, 1, 2}, {0, 2, 3}}, 0, _FACE_PROPERTIES(0), true, true},
        {"a quad", {{0, 1, 2}, {0, 1, 2, 3}}, 0, _FACE_PROPERTIES(0), true, false},
        {"a degenerate quad", {{0, 1, 2}, {0, 1, 2, 3}}, kFaceDegenerate, _FACE_PROPERTIES(0), true, true},
        {"a quad the filter leaves out", {{0, 1, 2}, {0, 1, 2, 3}}, kFaceBorder, kFaceBorder, false, true},
        {"a quad the filter takes", {{0, 1, 2}, {0, 1, 2, 3}}, kFaceBorder, kFaceBorder, true, false},
    };
    std::vector<C3DTPoint<float> > const points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (Row const& row : rows) {
        MeshObject mesh(points, row.faces);
        *mesh.object->GetFaceList()->GetFaceProperties(1) |= row.quadFlags;
        EXPECT_EQ(mesh.object->IsTriangular(row.filter, row.state), row.triangular) << row.what;
        // An empty object is never triangular, even in the rows that just gave true, so a false
        // result does not prove that there is a quad.
        mesh.object->SetFlag(kObjectEmpty, true);
        EXPECT_FALSE(mesh.object->IsTriangular(row.filter, row.state)) << row.what << ", empty";
    }
    // Only polygon meshes and patches: a bare geometry object has no kind.
    C3DFaceList* faces = new C3DFaceList;
    Fill(*faces, {{0, 1, 2}});
    // The only face is a triangle, so a false answer here must come from the kind of object and
    // not from its faces.
    C3DGeomObject bare(new C3DPointList, faces, nullptr);
    EXPECT_FALSE(bare.IsTriangular(_FACE_PROPERTIES(0), true));
    EXPECT_FALSE(C3DObject().IsTriangular(_FACE_PROPERTIES(0), true)) << "no face list";
}

}  // namespace
}  // namespace kelvane
