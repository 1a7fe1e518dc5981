// Channel base: the ID counter (also across threads), the archive form and
// its refusals, copies, cleaning in step with the geometry, the connection
// graph and the value weld; and the face-list operations that keep the
// channels of a mesh in step.
#include "3DModule/Channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ArchiveTestTools.h"
#include "ChannelFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/FourCC.h"

namespace kelvane {
namespace {

using channel_testing::Mesh;
using channel_testing::NewChannel;
using channel_testing::SquareFaces;
using channel_testing::SquarePoints;
using channel_testing::ValueOf;
using facelist_testing::AllFaces;
using facelist_testing::FaceOf;
using facelist_testing::Faces;
using facelist_testing::Fill;
using facelist_testing::Flags;
using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::Concat;
using testing_archive::LoadBytes;
using testing_archive::Patched;
using testing_archive::StoreBytes;

// Bytes come low end first: U32(20000) gives 20 4E 00 00 in hex, since 20000 is 0x4E20. Tests
// compare these with the raw start of an archive.
Bytes U32(uint32_t value) {
    return Bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// With channels from NumberedUVW, where u equals the index a value was made with, the result shows
// which of the original values are left and in what order. The records are read as CUVWPoint
// without a check, so the channel must be of the UVW kind.
std::vector<float> Us(CChannel const& channel) {
    std::vector<float> us;
    for (int i = 0; i < channel.GetPointList()->GetCount(); ++i) us.push_back(ValueOf<CUVWPoint>(channel, i).u);
    return us;
}

// A UVW channel whose value i has u = i.
CUVWChannel* NumberedUVW(int values, Faces const& faces, unsigned int id = kNewChannelID) {
    // The caller gets a new channel and has to release it with DeleteMe or hand it to a channel
    // set.
    std::vector<CUVWPoint> points;
    for (int i = 0; i < values; ++i) points.emplace_back(float(i), 0.0f, 0.0f);
    return NewChannel<CUVWChannel>(points, faces, id);
}

// ---- IDs ---------------------------------------------------------------------------------------

TEST(ChannelTest, IdsCountFrom10000AndRestartWhenAllAreGone) {
    // The counter goes back to 10000 only when no channel lives, so a channel left over from
    // elsewhere in the process would shift every number below. The assert stops the test at that
    // point.
    ASSERT_EQ(CChannel::GetLiveChannelCount(), 0u);
    CChannel* a = new CUVWChannel;
    CChannel* b = new CVCChannel;
    EXPECT_EQ(a->GetChannelID(), 10000u);
    EXPECT_EQ(b->GetChannelID(), 10001u);
    {
        // A given ID takes nothing from the counter; CreateID does.
        CUVWChannel given(500);
        EXPECT_EQ(given.GetChannelID(), 500u);
        // CreateID uses up 10002 without making a channel, which is why c below gets 10003. It
        // also shows that the constructor with ID 500 took no number.
        EXPECT_EQ(CChannel::CreateID(), 10002u);
        DeleteMe(a);
        DeleteMe(b);
        // With a and b deleted, the channel with ID 500 is the last one alive. That alone is
        // enough to keep the counter from starting again.
        CUVWChannel c;
        EXPECT_EQ(c.GetChannelID(), 10003u) << "a live channel keeps the counter going";
    }
    // The end of the block destroyed c and the channel with ID 500. The number drawn by CreateID
    // belongs to no channel, so it does not hold the count up and the next channel starts at
    // 10000.
    EXPECT_EQ(CChannel::GetLiveChannelCount(), 0u);
    CUVWChannel again;
    EXPECT_EQ(again.GetChannelID(), 10000u);
}

// Eight threads keep 400 channels each and delete another 400 on the way. Early on the deleted one
// may be the only live channel, so a restart of the counter can fall next to another thread's
// creation; if the two were not kept apart, an ID would be given twice.
TEST(ChannelTest, IdsStayUniqueWhenThreadsMakeChannelsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    std::vector<std::vector<CChannel*> > made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Some channels come and go meanwhile, as in parallel loops.
                DeleteMe(new CVCChannel);
                // No lock is needed here: the outer vector has its full size before the threads
                // start, and thread t appends only to its own list.
                made[t].push_back(new CUVWChannel);
            }
        });
    // The lists may be read only after the join, when no thread appends any more.
    for (std::thread& thread : threads) thread.join();
    std::set<unsigned int> ids;
    for (auto const& list : made)
        for (CChannel* channel : list) ids.insert(channel->GetChannelID());
    // The set drops repeated IDs, so it reaches 8 * 400 = 3200 only if no two channels share one.
    EXPECT_EQ(ids.size(), size_t(kThreads * kPerThread));
    // The live count must come out at exactly 3200, so each temporary channel has to be counted
    // off again even when threads count at the same time.
    EXPECT_EQ(CChannel::GetLiveChannelCount(), unsigned(kThreads * kPerThread));
    for (auto const& list : made)
        for (CChannel* channel : list) DeleteMe(channel);
    // The count went up and down from many threads; only if it came back to exactly zero does the
    // counter restart at 10000.
    CUVWChannel next;
    EXPECT_EQ(next.GetChannelID(), 10000u);
}

// The rows tie each type value to its runtime class, its display name and whether it has a face
// list. A new kind needs a row here.
TEST(ChannelTest, CreateMakesTheKindOfEachTypeAndNamesIt) {
    struct Row {
        _Channel3DType type;
        char const* className;
        char const* name;
        // False for kinds whose values are not picked by face corners; for those GetFaceList
        // returns null, and callers have to check before using it.
        bool faceList;
    } const rows[] = {
        {kChannelUVW, "CUVWChannel", "UV", true},
        {kChannelVC, "CVCChannel", "VC", true},
        {kChannelWeight, "CWeightChannel", "Weight", false},
        {kChannelPointNormal, "CPointNormalChannel", "Points", true},
        {kChannelFaceNormal, "CFaceNormalChannel", "Faces", false},
        {kChannelSpecNormal, "CSpecNormalChannel", "Normals", true},
    };
    for (Row const& row : rows) {
        CChannel* channel = CChannel::Create(row.type, 42);
        ASSERT_NE(channel, nullptr) << row.name;
        EXPECT_STREQ(channel->GetRuntimeClassDescriptor()->className, row.className);
        EXPECT_EQ(channel->GetType(), row.type);
        EXPECT_EQ(channel->GetChannelID(), 42u);
        EXPECT_STREQ(channel->GetTypeString().GetString(), row.name);
        EXPECT_EQ(channel->GetFaceList() != nullptr, row.faceList) << row.name;
        EXPECT_NE(channel->GetPointList(), nullptr);
        DeleteMe(channel);
    }
    // The value 2 belongs to no kind that Create knows, and the answer is null rather than some
    // default kind.
    EXPECT_EQ(CChannel::Create(static_cast<_Channel3DType>(2), 42), nullptr);
}

// ---- archive -------------------------------------------------------------------------------------

TEST(ChannelTest, ArchiveKeepsEverythingAndRaisesTheIdCounter) {
    // The ID 20000 lies well above what the counter has reached, so the raise seen at the end of
    // the test can only come from reading it.
    CUVWChannel* stored = NumberedUVW(3, {{0, 1, 2}, {2, 1, 0}}, 20000);
    stored->SetFlag(kChannelGenerated, true);
    stored->GetCustomData().SetInt(xFourCC("ABCD"), 7);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { stored->Serialize(archive); });
    // type, flags, ID, face list present
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 16), Concat({U32(1), U32(8), U32(20000), U32(1)}));

    // The channel starts with an ID from the counter. Checking that it differs from 20000 first
    // makes sure that the later match comes from the archive.
    CUVWChannel loaded;
    EXPECT_NE(loaded.GetChannelID(), 20000u);
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetChannelID(), 20000u);
    EXPECT_EQ(loaded.GetFlags(), unsigned(kChannelGenerated));
    EXPECT_EQ(Us(loaded), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(AllFaces(*loaded.GetFaceList()), (Faces{{0, 1, 2}, {2, 1, 0}}));
    // The variable and the fallback passed to GetInt are both 0, so a 7 can only have been read
    // from the stored custom data.
    int value = 0;
    EXPECT_TRUE(loaded.GetCustomData().GetInt(xFourCC("ABCD"), value, 0));
    EXPECT_EQ(value, 7);
    DeleteMe(stored);

    CUVWChannel next;
    // The loaded channel still lives, so the counter does not restart. It continues one above the
    // highest ID read, 20000 + 1.
    EXPECT_EQ(next.GetChannelID(), 20001u);
}

// A read ID just below "new ID" used to carry the counter onto it: the next
// channels took 0xFFFFFFFE and then 0xFFFFFFFF, the ID that names none.
TEST(ChannelTest, IDNearTheTopDoesNotWrapTheCounter) {
    // 0xFFFFFFFD is given outright and so leaves the counter alone; the read below is what could
    // push it up.
    CUVWChannel* stored = NumberedUVW(3, {{0, 1, 2}}, 0xFFFFFFFD);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { stored->Serialize(archive); });
    CUVWChannel loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetChannelID(), 0xFFFFFFFDu);
    // Both channels carry the same ID, so the set starts with one element. It then collects each
    // drawn ID to catch a repeat.
    std::set<unsigned int> ids{loaded.GetChannelID(), stored->GetChannelID()};
    // Three draws are made because a counter that followed the read ID would give 0xFFFFFFFE and
    // 0xFFFFFFFF in the first two. The insert also catches a counter that stands still below the
    // ceiling.
    for (int i = 0; i < 3; ++i) {
        unsigned int const id = CChannel::CreateID();
        EXPECT_NE(id, kNewChannelID);
        EXPECT_LT(id, kIDCounterCeiling);
        EXPECT_TRUE(ids.insert(id).second) << "ID " << id << " given twice";
    }
    DeleteMe(stored);
}

// The stale mark is cleared on the stored channel before writing and on the target before reading.
// If it is set afterwards, the load itself has set it, whatever the archive says.
TEST(ChannelTest, ReadingARecomputableChannelMarksItStale) {
    CSpecNormalChannel stored;
    stored.SetFlag(kChannelStale, false);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { stored.Serialize(archive); });
    CSpecNormalChannel loaded;
    loaded.SetFlag(kChannelStale, false);
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_TRUE(loaded.IsFlagSet(kChannelStale | kChannelRecomputable));
}

// Each case starts from the bytes of a good channel and spoils one thing, so the expected cause
// belongs to that one change. The head is four 32-bit words: type at byte 0, flags at 4, ID at 8
// and the face list's presence at 12.
TEST(ChannelTest, LoadRefusesChannelsThatDoNotFitTheirKind) {
    CUVWChannel* good = NumberedUVW(3, {{0, 1, 2}});
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { good->Serialize(archive); });
    // Three values have the indexes 0 to 2, so the corner naming 3 is the first index past the
    // end. Storing it is accepted; the refusal comes on loading.
    CUVWChannel* beyond = NumberedUVW(3, {{0, 1, 3}});
    Bytes const beyondBytes = StoreBytes([&](CXArchive& archive) { beyond->Serialize(archive); });
    DeleteMe(good);
    DeleteMe(beyond);
    testing_archive::ExpectEachRefused(
        {
            {"type word of another kind", Patched(bytes, 0, {4}), kArchiveBadClass},
            {"presence word that is neither 0 nor 1", Patched(bytes, 12, {2}), kArchiveGeneric},
            {"no face list for a per-corner kind", Patched(bytes, 12, {0}), kArchiveGeneric},
            {"a corner naming no value", beyondBytes, kArchiveBadIndex},
            {"cut short", Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2), kArchiveEndOfFile},
        },
        [](CXArchive& archive) {
            // Every archive is read into a channel of its own, so what a refused read leaves
            // behind cannot affect the next case.
            CUVWChannel loaded;
            loaded.Serialize(archive);
        });
}

// ---- copies ---------------------------------------------------------------------------------------

TEST(ChannelTest, CopyKeepsOrRenewsTheIdAndCopiesValuesUnlessAsked) {
    // The source gets values, faces, custom data and a flag, so that a copy which forgets one of
    // them shows up.
    CUVWChannel* source = NumberedUVW(3, {{0, 1, 2}});
    source->GetCustomData().SetInt(xFourCC("ABCD"), 7);
    source->SetFlag(kChannelGenerated, true);

    // Two live channels now share one ID, which is what kChannelCopyKeepID asks for. Uniqueness
    // holds for IDs from the counter, not for IDs that are given or kept.
    CChannel* same = source->Copy(kChannelCopyKeepID);
    EXPECT_EQ(same->GetChannelID(), source->GetChannelID());
    EXPECT_STREQ(same->GetRuntimeClassDescriptor()->className, "CUVWChannel");
    EXPECT_EQ(same->GetFlags(), source->GetFlags());
    EXPECT_EQ(Us(*same), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(AllFaces(*same->GetFaceList()), (Faces{{0, 1, 2}}));
    int value = 0;
    EXPECT_TRUE(same->GetCustomData().GetInt(xFourCC("ABCD"), value, 0));

    // Without flags the copy draws a new ID but still takes the values.
    CChannel* fresh = source->Copy(0);
    EXPECT_NE(fresh->GetChannelID(), source->GetChannelID());
    EXPECT_EQ(fresh->GetPointList()->GetCount(), 3);

    // Leaving the values out empties the face list as well, so no corner is left naming a value
    // that is not there.
    CChannel* empty = source->Copy(kChannelCopyNoValues);
    EXPECT_EQ(empty->GetPointList()->GetCount(), 0);
    EXPECT_EQ(empty->GetFaceList()->GetSize(), 0);
    EXPECT_FALSE(empty->IsFlagSet(kChannelStale)) << "not recomputable";

    // The stale mark is cleared and two values are put in first, so both the empty list and the
    // stale mark of the copy must be the work of Copy. A recomputable kind without its values has
    // to be computed again; the UVW copy above has nothing to be computed from and stays unmarked.
    CSpecNormalChannel normals;
    normals.SetFlag(kChannelStale, false);
    normals.GetPointList()->SetSize(2, false, -1);
    CChannel* emptyNormals = normals.Copy(kChannelCopyNoValues);
    EXPECT_EQ(emptyNormals->GetPointList()->GetCount(), 0);
    EXPECT_TRUE(emptyNormals->IsFlagSet(kChannelStale));

    // An unusable source gives an empty copy even though its values were not declined. This step
    // comes last because it changes the source that the copies above depend on.
    source->SetFlag(kChannelUnusable, true);
    CChannel* ofUnusable = source->Copy(0);
    EXPECT_EQ(ofUnusable->GetPointList()->GetCount(), 0);

    // The cast gives the braced list a single element type; with a CUVWChannel* among CChannel*
    // the loop would not compile. The normals channel lives on the stack and must stay out of this
    // list.
    for (CChannel* channel : {static_cast<CChannel*>(source), same, fresh, empty, emptyNormals, ofUnusable})
        DeleteMe(channel);
}

// ---- cleaning --------------------------------------------------------------------------------------

// A channel of 5 faces, face i using value i at its three corners.
CUVWChannel* FiveFaceChannel() {
    // Since no value is shared between faces, the values left after a clean tell directly which
    // faces still count.
    return NumberedUVW(5, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}});
}

// The map has one entry for each old face: its new index, or 0xFFFFFFFF if it was removed. Here
// old face 2 is gone and faces 3 and 4 move to 2 and 3, which fits the four faces the geometry has
// now.
TEST(ChannelTest, CleanFollowsTheFacesTheGeometryRemoved) {
    C3DFaceList geometry;
    geometry.SetSize(4, kSetSizeDefault, 3);
    CGeomInfo context(&geometry, nullptr);
    CUVWChannel* channel = FiveFaceChannel();
    CIndexMap faceMap;
    for (unsigned int v : {0u, 1u, 0xFFFFFFFFu, 2u, 3u}) faceMap.Add(v);
    EXPECT_TRUE(channel->Clean(&context, &faceMap, nullptr));
    EXPECT_EQ(AllFaces(*channel->GetFaceList()), (Faces{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
    // Value 2 was used only by the removed face, so it is dropped and the corners that named 3 and
    // 4 now name 2 and 3. The u values still show the old numbers 3 and 4.
    EXPECT_EQ(Us(*channel), (std::vector<float>{0, 1, 3, 4})) << "the removed face's value goes";
    EXPECT_FALSE(channel->IsFlagSet(kChannelUnusable));
    DeleteMe(channel);
}

// A map counts only if it has an entry for every channel face. One entry for five faces is treated
// like no map at all, so both passes of the loop must end the same.
TEST(ChannelTest, CleanWithoutAFittingMapRemovesNoFaceAndRetiresDegenerateOnes) {
    C3DFaceList geometry;
    geometry.SetSize(5, kSetSizeDefault, 3);
    CGeomInfo context(&geometry, nullptr);
    CIndexMap wrongSize;
    wrongSize.Add(0);
    for (CIndexMap* map : {static_cast<CIndexMap*>(nullptr), &wrongSize}) {
        CUVWChannel* channel = FiveFaceChannel();
        *channel->GetFaceList()->GetFaceProperties(1) = kFaceDegenerate;
        EXPECT_TRUE(channel->Clean(&context, map, nullptr)) << "the retired face's value goes";
        // The retired face keeps its place, so that channel face i still stands for geometry face
        // i. Taking it out would shift faces 2 to 4 onto the wrong geometry.
        EXPECT_EQ(channel->GetFaceList()->GetSize(), 5);
        // The degenerate mark on face 1 is exchanged for kFaceLostGeometry. The face is then out
        // of use, and its value 1 is no longer needed.
        EXPECT_EQ(Flags(*channel->GetFaceList()), (std::vector<unsigned int>{0, kFaceLostGeometry, 0, 0, 0}));
        EXPECT_EQ(Us(*channel), (std::vector<float>{0, 2, 3, 4}));
        EXPECT_FALSE(channel->IsFlagSet(kChannelUnusable));
        // A clean that finds nothing to do says so.
        EXPECT_FALSE(channel->Clean(&context, map, nullptr));
        DeleteMe(channel);
    }
}

// Five channel faces stand against three geometry faces and no map says which ones went. The
// pairing cannot be restored, so the channel is marked unusable, and that mark counts as a change
// in the result.
TEST(ChannelTest, CleanMarksAChannelThatNoLongerFitsUnusable) {
    C3DFaceList geometry;
    geometry.SetSize(3, kSetSizeDefault, 3);
    CGeomInfo context(&geometry, nullptr);
    CUVWChannel* channel = FiveFaceChannel();
    EXPECT_TRUE(channel->Clean(&context, nullptr, nullptr));
    EXPECT_TRUE(channel->IsFlagSet(kChannelUnusable));
    DeleteMe(channel);

    // Per-point values follow the geometry's point map.
    CWeightChannel weights;
    // Weights pair with points by position, so the point map alone is enough: context and face map
    // may be null. The middle one of three points is gone, which leaves two weights.
    weights.GetPointList()->SetSize(3, false, -1);
    CIndexMap pointMap;
    for (unsigned int v : {0u, 0xFFFFFFFFu, 1u}) pointMap.Add(v);
    EXPECT_TRUE(weights.Clean(nullptr, nullptr, &pointMap));
    EXPECT_EQ(weights.GetPointList()->GetCount(), 2);
}

// ---- graph ----------------------------------------------------------------------------------------

TEST(ChannelTest, GraphListsTheValuesUsedAtEachPointInFaceOrder) {
    // Channel and geometry pair up by face and corner: corner k of channel face f lies at the
    // point that corner k of geometry face f names. Geometry face 1 is (0, 2, 3) and channel face
    // 1 is (3, 4, 5), so value 3 lies at point 0, value 4 at point 2 and value 5 at point 3.
    Mesh mesh(SquarePoints(), SquareFaces());
    CUVWChannel* channel = NumberedUVW(6, {{0, 1, 2}, {3, 4, 5}});
    // An odd start value, so that a write by the call without a graph would be seen.
    int count = -7;
    EXPECT_EQ(channel->GetChannelPointsConnectedToPoint(0, count), nullptr);
    EXPECT_EQ(count, -7) << "untouched without a graph";
    EXPECT_EQ(channel->GetChannelPointIndex(0, 0), nullptr);

    // InitGraph returns the number of current uses. Each call has to be matched by a DeleteGraph.
    EXPECT_EQ(channel->InitGraph(&mesh.context), 1u);
    struct Row {
        int point;
        std::vector<std::pair<int, int> > elements;  // {value, face}
        // Counts the geometry corners at the point, not the values listed; the two part ways once
        // a channel face drops out.
        int corners;
    } const rows[] = {
        {0, {{0, 0}, {3, 1}}, 2},
        {1, {{1, 0}}, 1},
        {2, {{2, 0}, {4, 1}}, 2},
        {3, {{5, 1}}, 1},
    };
    for (Row const& row : rows) {
        int corners = -1;
        _ChannelConnectionInfo const* elements = channel->GetChannelPointsConnectedToPoint(row.point, count, corners);
        ASSERT_NE(elements, nullptr);
        std::vector<std::pair<int, int> > got;
        for (int e = 0; e < count; ++e) got.emplace_back(elements[e].value, elements[e].face);
        EXPECT_EQ(got, row.elements) << "point " << row.point;
        EXPECT_EQ(corners, row.corners);
    }
    // The arguments are face and point. Face 1 has point 2 at its second corner, and the channel
    // names value 4 there; the result points into the channel's own value list.
    EXPECT_EQ(channel->GetChannelPointIndex(1, 2), &channel->GetPointList()->GetPt(4));
    EXPECT_EQ(channel->GetChannelPointIndex(1, 1), nullptr) << "face 1 does not use point 1";
    EXPECT_EQ(channel->GetChannelPointIndex(0, 9), nullptr);

    // A channel face that lost its geometry drops out, the corner count stays.
    *channel->GetFaceList()->GetFaceProperties(1) = kFaceDegenerate | kFaceLostGeometry;
    // The flag was written through a pointer into the list, so the list is told of the change. The
    // next InitGraph takes the change up although a graph is already there, and counts a second
    // use.
    channel->GetFaceList()->MarkChanged();
    EXPECT_EQ(channel->InitGraph(&mesh.context), 2u);
    int corners = 0;
    // Value 3 came from face 1 and is gone, so one element is left. Both geometry faces still
    // touch point 0, so the corner count stays 2; comparing the two numbers reveals a point that
    // is only partly covered.
    channel->GetChannelPointsConnectedToPoint(0, count, corners);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(corners, 2);
    // Only face 1 touched point 3. With a graph present the call returns null and sets the count
    // to 0, unlike the call without a graph, which leaves the count alone.
    EXPECT_EQ(channel->GetChannelPointsConnectedToPoint(3, count), nullptr);
    EXPECT_EQ(count, 0);

    // Two uses were taken, so the first DeleteGraph only counts down to 1 and the graph stays for
    // the other holder. The second frees it, and one more call stays at 0 rather than going below.
    EXPECT_EQ(channel->DeleteGraph(), 1u);
    EXPECT_NE(channel->GetGraph(), nullptr);
    EXPECT_EQ(channel->DeleteGraph(), 0u);
    EXPECT_EQ(channel->GetGraph(), nullptr);
    EXPECT_EQ(channel->DeleteGraph(), 0u);
    DeleteMe(channel);
}

// Value 3 is face 1's corner at point 0. As a null normal it gets no element there, so only face
// 0's value is listed, while the corner count still includes both faces.
TEST(ChannelTest, GraphOfSpecifiedNormalsLeavesNullNormalsOut) {
    Mesh mesh(SquarePoints(), SquareFaces());
    std::vector<C3DTVector<float> > normals(6, C3DTVector<float>(0, 0, 1));
    normals[3].m_flags = kNormalNull;
    CSpecNormalChannel* channel = NewChannel<CSpecNormalChannel>(normals, {{0, 1, 2}, {3, 4, 5}});
    channel->InitGraph(&mesh.context);
    int count = 0;
    int corners = 0;
    channel->GetChannelPointsConnectedToPoint(0, count, corners);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(corners, 2);
    channel->DeleteGraph();
    DeleteMe(channel);
}

// ---- weld -------------------------------------------------------------------------------------------

TEST(ChannelTest, WeldMergesEqualValuesOnlyAtTheSamePoint) {
    // Only values that meet at one geometry point are candidates. Value 5 equals value 1, but they
    // lie at points 3 and 1 and therefore stay apart at every tolerance.
    Mesh mesh(SquarePoints(), SquareFaces());
    // Face 1 repeats face 0's value at point 0, nearly repeats it at point 2,
    // and repeats point 1's value at point 3.
    std::vector<CUVWPoint> const values = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1.001f, 0}, {1, 0, 0}};
    // At tolerance 0 value 3 merges into 0 and leaves 0, 1, 2, 4, 5; closing the gap turns face 1
    // from (3, 4, 5) into (0, 3, 4). At 0.01 value 4 also merges into 2, since 1.001 is near 1,
    // which leaves four values and face 1 as (0, 2, 3).
    struct Row {
        double tolerance;
        Faces faces;
        int values;
    } const rows[] = {
        {0.0, {{0, 1, 2}, {0, 3, 4}}, 5},
        {1.5, {{0, 1, 2}, {0, 3, 4}}, 5},  // out of range: exact
        {0.01, {{0, 1, 2}, {0, 2, 3}}, 4},
    };
    for (Row const& row : rows) {
        // Weld edits the channel in place, so each tolerance needs a new one.
        CUVWChannel* channel = NewChannel<CUVWChannel>(values, {{0, 1, 2}, {3, 4, 5}});
        EXPECT_TRUE(channel->Weld(&mesh.context, row.tolerance));
        EXPECT_EQ(AllFaces(*channel->GetFaceList()), row.faces) << row.tolerance;
        EXPECT_EQ(channel->GetPointList()->GetCount(), row.values);
        // The weld needs the connections only while it runs and must leave no use counted behind.
        EXPECT_EQ(channel->GetGraphUses(), 0u);
        DeleteMe(channel);
    }
    // The values are the same mergeable ones as above, so the refusal comes from the generated
    // flag alone.
    CUVWChannel* generated = NewChannel<CUVWChannel>(values, {{0, 1, 2}, {3, 4, 5}});
    generated->SetFlag(kChannelGenerated, true);
    EXPECT_FALSE(generated->Weld(&mesh.context, 0.0));
    EXPECT_FALSE(generated->Weld(nullptr, 0.0));
    DeleteMe(generated);
    // One weight per geometry point: no corner names a value, nothing merges.
    CWeightChannel* weights = NewChannel<CWeightChannel>(std::vector<CWeightPoint>(4, CWeightPoint(0.5f)), {});
    EXPECT_FALSE(weights->Weld(&mesh.context, 0.0));
    EXPECT_EQ(weights->GetPointList()->GetCount(), 4);
    EXPECT_EQ(weights->GetGraph(), nullptr);
    DeleteMe(weights);
}

// ---- graph and weld against a plain reference on random channels ----------------------------------

// Elements of one point's graph entry: {-1, corners} then {value, face}.
using Entry = std::vector<std::pair<int, int> >;

// The graph as its algorithm states it, built the plain way.
std::vector<Entry> ReferenceGraph(CGeomInfo const& context, CChannel const& channel) {
    // The channel must have a face list, which is used here without a check. Each entry starts
    // with a pair holding the corner count, followed by one pair for each listed corner in face
    // order.
    CFaceList const& geometry = *context.GetSrc3DFaceList();
    // Without geometry faces the graph gets no entry at all.
    int const points = geometry.GetSize() > 0 ? context.GetSrcPointList()->GetCount() : 0;
    CFaceList const& faces = *channel.GetFaceList();
    CPointList const& values = *channel.GetPointList();
    // This first pass looks at the geometry alone. Faces that the channel lacks or has switched
    // off still count here, which is why the corner count can exceed the number of elements.
    std::vector<int> corners(points, 0);
    for (int f = 0; f < geometry.GetSize(); ++f) {
        if (geometry.GetFaceFlags(f) & kFaceDegenerate)
            continue;
        for (int p : FaceOf(geometry, f))
            if (p >= 0 && p < points)
                ++corners[p];
    }
    std::vector<Entry> graph(points);
    // Faces beyond the shorter of the two lists have no partner and give no element.
    for (int f = 0; f < geometry.GetSize() && f < faces.GetSize(); ++f) {
        if ((geometry.GetFaceFlags(f) & kFaceDegenerate) || (faces.GetFaceFlags(f) & kFaceInactive))
            continue;
        std::vector<int> const at = FaceOf(geometry, f);
        std::vector<int> const used = FaceOf(faces, f);
        // Face pairs may differ in length. Corners beyond the shorter one are left out: a channel
        // face of 4 corners over a triangle gives 3 elements at most.
        for (size_t k = 0; k < used.size() && k < at.size(); ++k) {
            int const value = used[k];
            // An index outside the values is still listed, as the graph has to show it. The check
            // only keeps the null-normal test from reading a record that does not exist.
            bool const valid = value >= 0 && value < values.GetCount();
            if (channel.IsFlagSet(kChannelSkipNullNormals) && valid && (values.GetPt(value).m_flags & kNormalNull))
                continue;
            int const p = at[k];
            if (p < 0 || p >= points)
                continue;
            // The leading pair is added with the first element, so a point at which nothing is
            // listed has an entirely empty entry, even if geometry corners lie there.
            if (graph[p].empty())
                graph[p].emplace_back(-1, corners[p]);
            graph[p].emplace_back(value, f);
        }
    }
    return graph;
}

// The weld's value map from the reference graph, with the channel's own test.
std::vector<unsigned int> ReferenceWeldMap(std::vector<Entry> const& graph, CChannel const& channel,
                                           double tolerance) {
    CPointList const& values = *channel.GetPointList();
    // 0xFFFFFFFF means that a value is kept; any other entry is the value it merges into. The map
    // is shared by all points, so a value merged at one point is not merged again at a later one.
    std::vector<unsigned int> map(values.GetCount(), 0xFFFFFFFF);
    for (Entry const& entry : graph) {
        std::vector<int> candidates;
        // Starts at 1 to step over the pair with the corner count.
        for (size_t e = 1; e < entry.size(); ++e) {
            int const value = entry[e].first;
            // The range check must come first, because the flags are read from the record itself.
            // Values without a face and null normals neither merge nor take others in.
            if (value < 0 || value >= values.GetCount() || (values.GetPt(value).m_flags & (kPointNoFace | kNormalNull)))
                continue;
            // Each value counts once per point, in the order the faces bring it up. That order
            // matters, as the earlier of two equal values is the one that stays.
            if (std::find(candidates.begin(), candidates.end(), value) == candidates.end())
                candidates.push_back(value);
        }
        for (size_t i = 0; i < candidates.size(); ++i) {
            if (map[candidates[i]] != 0xFFFFFFFF)
                continue;
            // Others are compared with the value that stays, not with those already merged into
            // it. By plain difference at tolerance 0.1, weights met as 0, 0.05, 0.12 leave 0.12
            // alone, since it is near 0.05 but not 0; met as 0.05, 0, 0.12 they all become 0.05.
            // Hence the order of candidates must match the weld's exactly.
            for (size_t j = i + 1; j < candidates.size(); ++j)
                if (map[candidates[j]] == 0xFFFFFFFF &&
                    channel.Compare(&values.GetPt(candidates[i]), &values.GetPt(candidates[j]), tolerance))
                    map[candidates[j]] = static_cast<unsigned int>(candidates[i]);
        }
    }
    return map;
}

// Everything a weld may change, values as raw record bytes (NaN compares),
// with the lists' change marks.
struct ChannelState {
    unsigned int flags;
    Faces faces;
    std::vector<unsigned int> faceFlags;
    std::vector<std::vector<unsigned char> > values;
    // The list flags and the two stamps make a weld fail that reaches the right data but marks its
    // lists differently from the reference.
    unsigned int valueListFlags;
    unsigned int valueStamp;
    unsigned int faceStamp;
    // A new field must be added here as well as in StateOf, or differences in it go unnoticed.
    bool operator==(ChannelState const& o) const {
        return flags == o.flags && faces == o.faces && faceFlags == o.faceFlags && values == o.values &&
               valueListFlags == o.valueListFlags && valueStamp == o.valueStamp && faceStamp == o.faceStamp;
    }
};

ChannelState StateOf(CChannel const& channel) {
    CPointList const& values = *channel.GetPointList();
    ChannelState state{channel.GetFlags(),
                       AllFaces(*channel.GetFaceList()),
                       Flags(*channel.GetFaceList()),
                       {},
                       values.GetListFlags(),
                       values.GetChangedStamp(),
                       channel.GetFaceList()->GetChangedStamp()};
    // Bytes are compared because floats would mislead both ways: NaN is unequal to itself, and -0
    // equals 0 although a weld that kept the wrong one of the two should be noticed.
    for (int i = 0; i < values.GetCount(); ++i) {
        unsigned char const* bytes = values.GetElement(i);
        state.values.emplace_back(bytes, bytes + values.GetSizeOfElement());
    }
    return state;
}

// A small random mesh and a channel of the kind over it: faces of 1 to 5
// corners, some degenerate, a few indexes outside the points; channel faces
// mostly as long as the geometry's (some shorter or longer), some inactive,
// values shared between corners and points or one per corner, a few
// indexes outside the values, values from a short alphabet (so that many
// are equal, -0 and NaN among them, and with a tolerance some are near two
// values that are not near each other), some flagged without face or null.
struct RandomWeldCase {
    // Up to maxFaces - 1 faces on at most 12 points.
    RandomWeldCase(std::mt19937& random, CChannel* made, std::function<void(CPt&, std::mt19937&)> const& value,
                   int maxFaces = 14)
        : mesh(RandomPoints(random), {}), channel(made) {
        // Gives 0 to n - 1. n must be above zero, as the remainder by zero is undefined.
        auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned int>(n)); };
        int const points = mesh.object.GetPointNbr();
        // Zero faces is among the outcomes and covers the case of a graph without entries.
        int const faceCount = pick(maxFaces);
        Faces geometry;
        Faces used;
        // Value indexes picked at random (shared), or every corner its own
        // value (unwelded), or that with some repeated, or every corner its
        // own value with some values skipped and none flagged without face
        // (an unwelded channel that the weld can clean as it goes).
        int const mode = pick(4);
        // Outside mode 0 the count has to cover the highest fresh index. A channel face has at
        // most 5 + 1 = 6 corners and a corner uses up at most 2 numbers, so 12 per face is enough
        // and no fresh index falls outside by accident.
        int const valueCount = mode == 0 ? 1 + pick(3 * faceCount + 2) : 12 * faceCount + 2;
        int fresh = 0;
        auto valueIndex = [&]() {
            // About one corner in thirty names no value: -1 lies below the range and valueCount is
            // the first index above it.
            if (pick(30) == 0)
                return pick(2) ? -1 : valueCount;
            // Mode 2 repeats one of the indexes already given out in about one corner of ten. The
            // test for fresh > 0 keeps pick from being called with zero.
            if (mode == 0 || (mode == 2 && fresh > 0 && pick(10) == 0))
                return pick(mode == 0 ? valueCount : fresh);
            // Skipping a number leaves a value that no corner names, which the clean has to
            // remove.
            if (mode == 3 && pick(4) == 0)
                ++fresh;
            return fresh++;
        };
        for (int f = 0; f < faceCount; ++f) {
            int const n = pick(5) == 0 ? 1 + pick(5) : 3;
            std::vector<int> face;
            for (int k = 0; k < n; ++k) face.push_back(pick(30) == 0 ? (pick(2) ? -1 : points + 1) : pick(points));
            geometry.push_back(face);
            // One face in six may get a corner more or fewer, or stay as it is when pick(3) gives
            // 1. A face of one corner can thus end up with none.
            int const nc = std::max(0, n + (pick(6) == 0 ? pick(3) - 1 : 0));
            std::vector<int> corners;
            for (int k = 0; k < nc; ++k)
                corners.push_back(valueIndex());
            used.push_back(corners);
        }
        // Sometimes the channel has one face more or fewer than the geometry. An empty list can
        // only grow, because taking one off a size of zero would wrap to a huge number.
        if (pick(8) == 0)
            used.resize(used.size() + (used.empty() || pick(2) ? 1 : -1));
        // The mesh was built without faces, since their number is drawn after the points. They are
        // put in here, and the context is initialised again below once the lists are filled.
        Fill(*mesh.object.GetFaceList(), geometry);
        for (int f = 0; f < faceCount; ++f)
            if (pick(8) == 0)
                *mesh.object.GetFaceList()->GetFaceProperties(f) |= kFaceDegenerate;
        mesh.context.Init(nullptr, &mesh.object);
        Fill(*channel->GetFaceList(), used);
        for (int f = 0; f < channel->GetFaceList()->GetSize(); ++f)
            if (pick(8) == 0)
                *channel->GetFaceList()->GetFaceProperties(f) |= pick(2) ? kFaceDegenerate : kFaceLostGeometry;
        CPointList& values = *channel->GetPointList();
        values.SetSize(valueCount, false, -1);
        for (int i = 0; i < valueCount; ++i) {
            value(values.GetPt(i), random);
            // One value in ten gets a flag, set after the record's components are filled in. In
            // mode 3 it is always the null flag, which keeps that mode free of values without a
            // face.
            if (pick(10) == 0)
                values.GetPt(i).m_flags |= pick(2) && mode != 3 ? unsigned(kPointNoFace) : unsigned(kNormalNull);
        }
    }
    // The case owns the channel passed to it, so the caller must not delete it.
    ~RandomWeldCase() { DeleteMe(channel); }

    // Static because it runs in the initialiser list, before the mesh exists. All 1 to 12 points
    // lie at the origin: graph and weld go by point index, so positions play no part.
    static std::vector<C3DTPoint<float> > RandomPoints(std::mt19937& random) {
        return std::vector<C3DTPoint<float> >(1 + random() % 12, C3DTPoint<float>(0, 0, 0));
    }

    Mesh mesh;
    CChannel* channel;
};

// Renumbers the channel's values by a random permutation: the records move
// (as bytes, as the lists move them) and every index naming one follows.
void ShuffleValues(CChannel& channel, std::mt19937& random) {
    // to[i] is the new place of value i. With to = {2, 0, 1}, record 0 moves to slot 2 and every
    // corner that named 0 names 2 afterwards, so each corner keeps its value and only the
    // numbering changes.
    CPointList& values = *channel.GetPointList();
    int const count = values.GetCount();
    std::vector<int> to(size_t(count), 0);
    for (int i = 0; i < count; ++i) to[size_t(i)] = i;
    std::shuffle(to.begin(), to.end(), random);
    size_t const size = values.GetSizeOfElement();
    std::vector<unsigned char> moved(size_t(count) * size);
    // Whole records are moved, so flags travel with their values. The detour through a second
    // buffer is needed because a direct move would overwrite records not yet moved.
    for (int i = 0; i < count; ++i) std::memcpy(&moved[size_t(to[size_t(i)]) * size], values.GetElement(i), size);
    for (int i = 0; i < count; ++i) std::memcpy(values.GetElement(i), &moved[size_t(i) * size], size);
    CFaceList& faces = *channel.GetFaceList();
    for (int f = 0; f < faces.GetSize(); ++f) {
        int n = 0;
        int* const indexes = faces.GetFaceIndexes(unsigned(f), n);
        // Indexes outside the values have no new place and stay as they are, which keeps those
        // cases in the shuffled run.
        for (int k = 0; k < n; ++k)
            if (indexes[k] >= 0 && indexes[k] < count)
                indexes[k] = to[size_t(indexes[k])];
    }
}

template <class T>
T From(std::mt19937& random, std::initializer_list<T> choices) {
    // Listing a choice twice doubles its odds: {255, 255, 0} gives 255 in two draws out of three.
    // The list must not be empty.
    return *(choices.begin() + random() % choices.size());
}

TEST(ChannelTest, GraphAndWeldMatchAPlainReferenceOnRandomChannels) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Kind {
        char const* name;
        // Must give a channel that has a face list, because RandomWeldCase fills it without a
        // check. That is why the weight channel is made with false here.
        std::function<CChannel*()> make;
        std::function<void(CPt&, std::mt19937&)> value;
        // 1.5 and -1.0 lie outside 0 to 1 and must act like an exact weld.
        std::vector<double> tolerances;
    } const kinds[] = {
        {"uvw", [] { return new CUVWChannel; },
         [nan](CPt& pt, std::mt19937& random) {
             auto& uvw = static_cast<CUVWPoint&>(pt);
             uvw.u = From(random, {0.0f, -0.0f, 0.25f, 0.5f, nan});
             uvw.v = From(random, {0.0f, -0.0f, 0.25f});
             uvw.w = From(random, {0.0f, 0.0f, 1.0f});
         },
         {0.0, 0.3, 1.5, -1.0}},
        {"colour", [] { return new CVCChannel; },
         [](CPt& pt, std::mt19937& random) {
             CRGBColor& colour = static_cast<CVCPoint&>(pt).color;
             colour.red = From<unsigned char>(random, {0, 3, 6, 200});
             colour.green = From<unsigned char>(random, {0, 4});
             // Blue is the same throughout, so whether two colours match depends on red, green and
             // alpha.
             colour.blue = 9;
             colour.alpha = From<unsigned char>(random, {255, 255, 0});
         },
         {0.0, 0.02}},
        {"weight", [] { return new CWeightChannel(kNewChannelID, false); },
         [nan](CPt& pt, std::mt19937& random) {
             static_cast<CWeightPoint&>(pt).weight = From(random, {0.0f, -0.0f, 0.05f, 0.12f, 0.5f, nan});
         },
         {0.0, 0.1}},
        {"normal", [] { return new CSpecNormalChannel; },
         [](CPt& pt, std::mt19937& random) {
             auto& n = static_cast<C3DTVector<float>&>(pt);
             n.x = From(random, {0.0f, -0.0f, 1.0f});
             n.y = From(random, {0.0f, 1.0f});
             // With z fixed at 1 no vector has zero length; a normal counts as null here only
             // through its flag.
             n.z = 1.0f;
         },
         {0.0, 0.1}},
    };
    for (Kind const& kind : kinds) {
        // Each case twice: as made, then with its values renumbered at
        // random (an unwelded channel whose values are not met in order).
        // The last runs crowd hundreds of corners on each point, as at the
        // apex of a fan or under repeated facets.
        for (unsigned int run = 0; run < 400; ++run) {
            // Runs 7 and 157 both use seed 7, once as made and once shuffled. Runs from 300 on go
            // through seeds 0 to 99 with up to 399 faces, and the odd ones are shuffled.
            unsigned int const seed = run % 150;
            bool const crowded = run >= 300;
            bool const shuffled = crowded ? run % 2 == 1 : run >= 150;
            std::mt19937 random(seed);
            RandomWeldCase const test(random, kind.make(), kind.value, crowded ? 400 : 14);
            if (shuffled)
                ShuffleValues(*test.channel, random);
            CGeomInfo const* context = &test.mesh.context;
            // Built after the shuffle, as the reference has to see the same numbering as the
            // channel under test.
            std::vector<Entry> const graph = ReferenceGraph(*context, *test.channel);
            std::string const where = std::string(kind.name) + " seed " + std::to_string(seed) +
                                      (crowded ? " crowded" : "") + (shuffled ? " shuffled" : "");

            // The graph holds exactly the reference entries, packed: every
            // entry's room is its count.
            test.channel->InitGraph(context);
            CChannelGraph const& built = *test.channel->GetGraph();
            // An assert, because the loop below asks the graph for each of these entries by index.
            ASSERT_EQ(built.GetEntryCount(), graph.size()) << where;
            uint64_t bytes = 0;
            for (size_t p = 0; p < graph.size(); ++p) {
                int n = 0;
                // The items include the leading one with the corner count, so they compare
                // directly with a reference entry.
                _ChannelConnectionInfo const* items = built.GetEntry(static_cast<unsigned int>(p), n);
                Entry got;
                for (int e = 0; e < n; ++e) got.emplace_back(items[e].value, items[e].face);
                EXPECT_EQ(got, graph[p]) << where << " point " << p;
                EXPECT_EQ(built.GetEntryCapacity(static_cast<unsigned int>(p)), static_cast<unsigned int>(n));
                // Every point costs a header, even one with no items. The sum must match both the
                // bytes used and the buffer's size, so a graph with spare room fails.
                bytes += CChannelGraph::kHeaderSize + n * CChannelGraph::kItemSize;
            }
            if (!graph.empty()) {
                EXPECT_EQ(built.GetUsedBytes(), bytes) << where;
                EXPECT_EQ(built.GetBufferSize(), bytes) << where;
            }
            // Gives back the use taken above, so that the copies below are made from a channel
            // without a graph.
            test.channel->DeleteGraph();

            for (double tolerance : kind.tolerances) {
                // The reference gets the corrected tolerance while Weld gets the raw one, so Weld
                // has to apply the same rule itself.
                double const effective = tolerance < 0.0 || tolerance > 1.0 ? 0.0 : tolerance;
                std::vector<unsigned int> map = ReferenceWeldMap(graph, *test.channel, effective);
                CChannel* expected = test.channel->Copy(kChannelCopyKeepID);
                // The expected result takes two steps: the corners are redirected through the map,
                // then the clean drops the values no corner names any more. Without a redirected
                // corner no clean runs, and Weld must report no change either.
                bool const changed =
                    expected->GetFaceList()->UpdateIndex(map.data(), static_cast<unsigned int>(map.size()), true);
                if (changed)
                    expected->Clean(context, nullptr, nullptr);

                // Welded alone, alone with the corners grouped by point
                // ranges (as large channels are), and while someone holds
                // the graph.
                CChannel* alone = test.channel->Copy(kChannelCopyKeepID);
                CChannel* grouped = test.channel->Copy(kChannelCopyKeepID);
                CChannel* shared = test.channel->Copy(kChannelCopyKeepID);
                // Takes a use before the weld, which must neither end it nor work from a graph
                // that no longer fits.
                shared->InitGraph(context);
                EXPECT_EQ(alone->Weld(context, tolerance), changed) << where << " tolerance " << tolerance;
                // WeldGroupingFrom returns a reference to a setting shared by all channels. It is
                // set to 0 so that even these small channels take the grouped way, and put back at
                // once so that the next weld and later tests run as usual.
                int const groupingFrom = CChannel::WeldGroupingFrom();
                CChannel::WeldGroupingFrom() = 0;
                EXPECT_EQ(grouped->Weld(context, tolerance), changed) << where << " tolerance " << tolerance;
                CChannel::WeldGroupingFrom() = groupingFrom;
                EXPECT_EQ(shared->Weld(context, tolerance), changed) << where << " tolerance " << tolerance;
                EXPECT_TRUE(StateOf(*alone) == StateOf(*expected)) << where << " tolerance " << tolerance;
                EXPECT_TRUE(StateOf(*grouped) == StateOf(*expected)) << where << " tolerance " << tolerance;
                EXPECT_TRUE(StateOf(*shared) == StateOf(*expected)) << where << " tolerance " << tolerance;
                // A weld that built what it needed for itself leaves no graph behind, while the
                // holder's single use on the shared channel is still counted and ends with its own
                // DeleteGraph.
                EXPECT_EQ(alone->GetGraph(), nullptr);
                EXPECT_EQ(alone->GetGraphUses(), 0u);
                EXPECT_EQ(shared->GetGraphUses(), 1u);
                EXPECT_EQ(shared->DeleteGraph(), 0u);
                DeleteMe(alone);
                DeleteMe(grouped);
                DeleteMe(shared);
                DeleteMe(expected);
            }
        }
    }
}

// ---- the mesh keeps its channels in step --------------------------------------------------------------

TEST(ChannelTest, FaceListCleanRemovesChannelCornersAndFacesWithTheGeometry) {
    // Face 0 names point 0 twice and shrinks to a triangle, face 1 has only two different points
    // and is removed, and face 2 stays. The channel must lose the same corners: value 0 from the
    // doubled corner and values 4, 5, 6 with face 1.
    Mesh mesh(SquarePoints(), {{0, 0, 1, 2}, {0, 2, 2}, {0, 2, 3}});
    CUVWChannel* uvw = NumberedUVW(10, {{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    CPointNormalChannel* smooth = new CPointNormalChannel;
    // The mesh's channel set takes the channels over, so the test does not delete them.
    mesh.Channels().AddChannel(uvw);
    mesh.Channels().AddChannel(smooth);
    // Cleared only after the channel was added, so that a stale mark found later comes from the
    // clean.
    smooth->SetFlag(kChannelStale, false);

    EXPECT_TRUE(mesh.object.GetFaceList()->Clean(&mesh.context));
    EXPECT_EQ(AllFaces(*mesh.object.GetFaceList()), (Faces{{0, 1, 2}, {0, 2, 3}}));
    EXPECT_EQ(AllFaces(*uvw->GetFaceList()), (Faces{{0, 1, 2}, {3, 4, 5}}));
    // Values 1, 2, 3 and 7, 8, 9 are left and numbered 0 to 5 without a gap, which is why the
    // faces above name small indexes.
    EXPECT_EQ(Us(*uvw), (std::vector<float>{1, 2, 3, 7, 8, 9}));
    EXPECT_TRUE(smooth->IsFlagSet(kChannelStale)) << "generated channels are recomputed, not edited";
    EXPECT_EQ(mesh.Channels().GetSize(), 2);
}

// The argument 1 flips that face alone. Geometry (0, 2, 3) and channel (3, 4, 5) are reversed in
// the same way, so value 3 is still at point 0 and value 5 at point 3; reversing only one of them
// would swap the two.
TEST(ChannelTest, FlipReversesTheChannelFacesToo) {
    Mesh mesh(SquarePoints(), SquareFaces());
    CUVWChannel* uvw = NumberedUVW(6, {{0, 1, 2}, {3, 4, 5}});
    mesh.Channels().AddChannel(uvw);
    mesh.object.GetFaceList()->Flip(&mesh.context, 1);
    EXPECT_EQ(AllFaces(*mesh.object.GetFaceList()), (Faces{{0, 1, 2}, {3, 2, 0}}));
    EXPECT_EQ(AllFaces(*uvw->GetFaceList()), (Faces{{0, 1, 2}, {5, 4, 3}}));
}

TEST(ChannelTest, ObjectInitAddsAUVWChannelOfTheGivenSizes) {
    C3DObject object;
    object.Init(4, 2, 3, true, 6, 777);
    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    CChannel* channel = object.GetChannels()->GetUVWChannelByIndex(0, faces, points);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetChannelID(), 777u);
    EXPECT_EQ(faces->GetSize(), 2);
    EXPECT_EQ(points->GetCount(), 6);

    C3DObject without;
    // UV values are asked for, but their number is zero, so no channel is made and the given ID
    // goes unused.
    without.Init(4, 2, 3, true, 0, 777);
    EXPECT_EQ(without.GetChannels()->GetSize(), 0);
}

TEST(ChannelTest, ContextHandsOutTheListsOfAChannelInBothSets) {
    CDependentChannels* source = CDependentChannels::Create();
    CDependentChannels* destination = CDependentChannels::Create();
    CChannel* a = new CVCChannel;
    CChannel* b = new CUVWChannel;
    source->AddChannel(a);
    destination->AddChannel(b);
    CGeomInfo context;
    // The two flags hand both sets to the context, and the channels belong to the sets, so nothing
    // is deleted by hand here.
    context.SetChannels(source, destination, kOwnSource | kOwnDestination);
    CFaceList* from = nullptr;
    CFaceList* to = nullptr;
    context.GetChannelFaceList(0, from, to);
    EXPECT_EQ(from, a->GetFaceList());
    EXPECT_EQ(to, b->GetFaceList());
    CPointList* fromPoints = nullptr;
    CPointList* toPoints = nullptr;
    context.GetChannelPointList(0, fromPoints, toPoints);
    EXPECT_EQ(fromPoints, a->GetPointList());
    EXPECT_EQ(toPoints, b->GetPointList());
    // Neither set has a second channel. Both pointers still hold the lists of the first call, so
    // null shows that the call resets them rather than leaving old lists in place.
    context.GetChannelFaceList(1, from, to);
    EXPECT_EQ(from, nullptr);
    EXPECT_EQ(to, nullptr);
}

// A copy whose properties were refused their memory lost the channel made
// for them (a scene read with its UV maps' properties leaked it on a save).
TEST(ChannelTest, CopyRefusedMemoryKeepsNothing) {
    // One face, one value and a string property give the copy several separate things to allocate,
    // so a refusal can strike at different stages.
    CChannel* const channel = new CUVWChannel;
    Fill(*channel->GetFaceList(), {{0, 0, 0}});
    channel->GetPointList()->SetSize(1, false, -1);
    channel->GetCustomData().SetString(xFourCC("NAME"), "UVMap");
    // Both ways of copying are tried, since leaving the values out skips part of the allocations.
    for (unsigned int const flags : {0u, unsigned(kChannelCopyNoValues)}) {
        SCOPED_TRACE(flags);
        ExpectEachRefusalKeepsNothing([&] {
            CChannel* const copy = channel->Copy(flags);
            // The result is noted before the copy is released. As the callback frees each copy it
            // gets, whatever is left over must come from a copy that failed.
            bool const made = copy != nullptr;
            DeleteMe(copy);
            return made;
        });
    }
    DeleteMe(channel);
}

}  // namespace
}  // namespace kelvane
