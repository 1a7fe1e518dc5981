// Channel set: the archive form (recomputable channels left out, only
// channel classes accepted), lookups by position, ID and type, copying and
// sharing, removal, cleaning and the forwarding of changes.
#include "3DModule/DependentChannels.h"

#include <gtest/gtest.h>

#include <vector>

#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ArchiveTestTools.h"
#include "ChannelFixtures.h"
#include "LiveBlockCount.h"

namespace kelvane {
namespace {

using channel_testing::Mesh;
using channel_testing::SquareFaces;
using channel_testing::SquarePoints;
using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// A set that releases itself.
struct Set {
    Set() : channels(CDependentChannels::Create()) {}
    ~Set() { DeleteMe(channels); }
    // The set takes the channel over: no test deletes a channel it has added. The pointer is
    // handed back so that a test can later compare lookups with it.
    CChannel* Add(CChannel* channel) {
        channels->AddChannel(channel);
        return channel;
    }
    CDependentChannels* operator->() { return channels; }
    CDependentChannels& operator*() { return *channels; }
    CDependentChannels* channels;
};

// The kinds of a set, in order.
std::vector<unsigned int> Types(CDependentChannels const& set) {
    // Asking for the type at each position lets one comparison check the number of channels, their
    // kinds and their order together.
    std::vector<unsigned int> types;
    for (int i = 0; i < set.GetSize(); ++i) types.push_back(set.GetChannelType(i));
    return types;
}

// The archive writes class names as plain text, so searching its bytes shows whether a channel of
// a class was stored, without loading anything.
bool Contains(Bytes const& bytes, char const* text) {
    std::string const all(bytes.begin(), bytes.end());
    return all.find(text) != std::string::npos;
}

TEST(DependentChannelsTest, ArchiveLeavesOutChannelsThatAreRecomputed) {
    Set set;
    CChannel* uvw = set.Add(new CUVWChannel(20));
    set.Add(new CPointNormalChannel);
    CChannel* normals = set.Add(new CSpecNormalChannel(30));
    // Three channels are in the set and two are expected in the archive: the point normals are
    // left out, and the count must already allow for that. A count of 3 with two records behind it
    // would make the load read past the last one.
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { set->Serialize(archive); });
    EXPECT_EQ(bytes[0], 2) << "count 2, in the u16 count form";
    EXPECT_EQ(bytes[1], 0);
    EXPECT_TRUE(Contains(bytes, "CUVWChannel"));
    EXPECT_TRUE(Contains(bytes, "CSpecNormalChannel"));
    EXPECT_FALSE(Contains(bytes, "CPointNormalChannel"));

    Set loaded;
    // This channel is of a kind the archive does not hold. If loading added to the set instead of
    // replacing its contents, the type list below would begin with it.
    loaded.Add(new CVCChannel);
    LoadBytes(bytes, [&](CXArchive& archive) { loaded->Serialize(archive); });
    EXPECT_EQ(Types(*loaded), (std::vector<unsigned int>{kChannelUVW, kChannelSpecNormal}));
    EXPECT_EQ(loaded->GetChannelByIndex(0, 0, false)->GetChannelID(), uvw->GetChannelID());
    EXPECT_EQ(loaded->GetChannelByIndex(1, 0, false)->GetChannelID(), normals->GetChannelID());

    // An empty set still writes its count, so the archive is the two zero bytes of a u16 and not
    // an empty buffer.
    Bytes const none = StoreBytes([&](CXArchive& archive) { CDependentChannels().Serialize(archive); });
    EXPECT_EQ(none, (Bytes{0, 0}));
}

TEST(DependentChannelsTest, LoadAcceptsOnlyChannelClasses) {
    C3DVectorList notAChannel;
    // The record is complete, with a class the archive can write and that class's own data, so the
    // class is the reason for the refusal and not missing bytes.
    Bytes const forged = StoreBytes([&](CXArchive& archive) {
        archive.WriteCount(1);
        archive.WriteClass(notAChannel.GetRuntimeClassDescriptor());
        notAChannel.Serialize(archive);
    });
    // The base class is refused as well, although it is a channel class by name: a loaded record
    // has to be of a derived kind. The five zeros give the record a body, so that the load does
    // not simply run out of bytes.
    Bytes const base = StoreBytes([&](CXArchive& archive) {
        archive.WriteCount(1);
        archive.WriteClass(CChannel::GetThisRuntimeClassDescriptor());
        for (int i = 0; i < 5; ++i) archive << uint32_t(0);
    });
    // Nothing follows this count. The load has to fail when it looks for the first record, with
    // the end-of-file cause, and not by trying to make room for that many channels.
    Bytes const huge = StoreBytes([&](CXArchive& archive) { archive.WriteCount(0xFFFFFFF0u); });
    for (Bytes const* bytes : {&forged, &base}) {
        Set loaded;
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(*bytes, [&](CXArchive& a) { loaded->Serialize(a); }); }),
                  kArchiveBadClass);
    }
    Set loaded;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(huge, [&](CXArchive& a) { loaded->Serialize(a); }); }),
              kArchiveEndOfFile);
}

TEST(DependentChannelsTest, LookupsByIndexFollowTheMaskAndSkipUnusableChannels) {
    Set set;
    CChannel* a = set.Add(new CUVWChannel);
    CChannel* b = set.Add(new CVCChannel);
    CChannel* c = set.Add(new CUVWChannel);
    // The unusable channel stands first, so skipping it shifts what every later lookup by kind
    // counts.
    a->SetFlag(kChannelUnusable, true);
    // With a mask, n counts the matching channels: UVW number 0 is c when a is skipped and a when
    // it is not. With mask 0, n is the plain position in the set: 1 gives b even though a is
    // skipped, where counting usable channels would give c. A number past the end gives null.
    struct Row {
        int n;
        unsigned int mask;
        bool skip;
        CChannel* expected;
    } const rows[] = {
        {0, kChannelUVW, true, c},  {1, kChannelUVW, true, nullptr}, {0, kChannelUVW, false, a},
        {1, kChannelUVW, false, c}, {1, 0, true, b},                 {3, 0, false, nullptr},
        {0, kChannelAllTypes, true, b},
    };
    for (Row const& row : rows)
        EXPECT_EQ(set->GetChannelByIndex(row.n, row.mask, row.skip), row.expected)
            << row.n << " " << row.mask << " " << row.skip;

    CUVWFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    EXPECT_EQ(set->GetUVWChannelByIndex(0, faces, points), c);
    EXPECT_EQ(faces, c->GetFaceList());
    EXPECT_EQ(points, c->GetPointList());
    // The two pointers still hold the lists of c from the call before. A failed lookup must reset
    // them, or a caller would go on with the lists of another channel.
    EXPECT_EQ(set->GetUVWChannelByIndex(1, faces, points), nullptr);
    EXPECT_EQ(faces, nullptr);
    EXPECT_EQ(points, nullptr);

    EXPECT_EQ(set->GetChannelsNumber(kChannelUVW, false), 2);
    EXPECT_EQ(set->GetChannelsNumber(kChannelUVW, true), 1);
    // What is collected are positions in the whole set, not numbers among the matches: a at 0 is
    // skipped, so b and c are reported as 1 and 2.
    CIndexMap positions;
    EXPECT_EQ(set->GetChannels(kChannelUVW | kChannelVC, positions, true), 2);
    EXPECT_EQ(positions[0], 1u);
    EXPECT_EQ(positions[1], 2u);
    EXPECT_EQ(set->GetChannelType(1), unsigned(kChannelVC));
    // A position past the end is answered with type 0 and is not an error.
    EXPECT_EQ(set->GetChannelType(3), 0u);
}

TEST(DependentChannelsTest, LookupsByIdMatchTheExactType) {
    Set set;
    set.Add(new CUVWChannel(5));
    // Two channels share the ID 5 and differ in type, so an ID alone does not name one channel.
    // With type 0 the first one that has the ID is returned, here the UVW channel.
    CChannel* colours = set.Add(new CVCChannel(5));
    CChannel* second = set.Add(new CUVWChannel(6));
    EXPECT_EQ(set->GetChannelByID(5, kChannelVC), colours);
    EXPECT_EQ(set->GetChannelByID(5, 0)->GetType(), kChannelUVW);
    EXPECT_EQ(set->GetChannelByID(5, kChannelUVW | kChannelVC), nullptr) << "a type, not a mask";
    CVCFaceList* faces = nullptr;
    CVCPointList* points = nullptr;
    EXPECT_EQ(set->GetVCChannelByID(5, faces, points), colours);
    EXPECT_EQ(points, colours->GetPointList());

    // The index counts channels of the asked type: ID 6 is the second UVW channel, hence 1, though
    // it stands at position 2 of the set.
    EXPECT_EQ(set->GetChannelIndex(6, kChannelUVW, true), 1);
    EXPECT_EQ(set->GetChannelIndex(5, kChannelVC, true), 0);
    // With type 0 the ID is found but the answer is 0, not the set position 2, so this result
    // cannot be used as a position in the set.
    EXPECT_EQ(set->GetChannelIndex(6, 0, true), 0);
    EXPECT_EQ(set->GetChannelIndex(7, kChannelUVW, true), -1);
    // Once the first UVW channel is unusable, ID 6 moves up to number 0 for callers that skip such
    // channels and stays 1 for the others. The two numberings must not be mixed.
    set->GetChannelByID(5, kChannelUVW)->SetFlag(kChannelUnusable, true);
    EXPECT_EQ(set->GetChannelIndex(6, kChannelUVW, true), 0);
    EXPECT_EQ(set->GetChannelIndex(6, kChannelUVW, false), 1);
    second->SetFlag(kChannelUnusable, true);
    EXPECT_EQ(set->GetChannelIndex(6, kChannelUVW, true), -1);
}

TEST(DependentChannelsTest, NormalChannelsAreFoundOrAdded) {
    Set set;
    // Specified normals are not made on demand, so a missing channel is reported as null. The
    // point and face getters below add the channel they do not find.
    EXPECT_EQ(set->GetSpecNormalChannel(), nullptr);
    CPointNormalChannel* smooth = set->GetPointNormalChannel();
    ASSERT_NE(smooth, nullptr);
    EXPECT_EQ(set->GetSize(), 1);
    EXPECT_EQ(set->GetPointNormalChannel(), smooth);
    EXPECT_NE(set->GetFaceNormalChannel(), nullptr);
    EXPECT_EQ(set->GetSize(), 2);
    // An unusable channel does not satisfy the getter. It stays in the set and a new one is added
    // beside it, which is why the size grows to 3.
    smooth->SetFlag(kChannelUnusable, true);
    EXPECT_NE(set->GetPointNormalChannel(), smooth);
    EXPECT_EQ(set->GetSize(), 3);

    CSpecNormalChannel* normals = static_cast<CSpecNormalChannel*>(set.Add(new CSpecNormalChannel));
    CNormalFaceList* faces = nullptr;
    C3DVectorList* vectors = nullptr;
    EXPECT_EQ(set->GetSpecNormalChannel(faces, vectors), normals);
    EXPECT_EQ(vectors, normals->GetNormalVectorList());
}

// A normal channel made for a set that could not grow for it was lost (an
// LXO update that made the face normals again kept 3 blocks).
TEST(DependentChannelsTest, NormalChannelAddedRefusedMemoryKeepsNothing) {
    // A channel that never got into the set is not released with it, so the count of live channels
    // is compared as well as the memory.
    unsigned int const live = CChannel::GetLiveChannelCount();
    ExpectEachRefusalKeepsNothing([&] {
        // The set lives inside the callback, so whatever it owns is gone when the callback returns
        // and anything left over was lost on the way.
        Set set;
        return set->GetFaceNormalChannel() && set->GetPointNormalChannel() && set->GetSize() == 2;
    });
    EXPECT_EQ(CChannel::GetLiveChannelCount(), live);
}

TEST(DependentChannelsTest, RemovalByIdIndexTypeAndFlag) {
    Set set;
    CChannel* a = set.Add(new CUVWChannel(1));
    set.Add(new CVCChannel(2));
    set.Add(new CUVWChannel(3));
    set.Add(new CPointNormalChannel(4));
    // Type 0 matches any type in GetChannelByID, but a mask of 0 matches nothing here, so the
    // value cannot be carried over from a lookup to a removal.
    EXPECT_FALSE(set->RemoveChannelByID(1, 0)) << "mask 0 removes nothing";
    EXPECT_FALSE(set->RemoveChannelsByFlag(0, kChannelAllTypes, true));
    // No flag was set by hand: a point normal channel carries kChannelGenerated from its
    // construction, so it is the one that goes.
    EXPECT_TRUE(set->RemoveChannelsByFlag(kChannelGenerated, kChannelAllTypes, true));
    EXPECT_EQ(Types(*set), (std::vector<unsigned int>{kChannelUVW, kChannelVC, kChannelUVW}));
    a->SetFlag(kChannelUnusable, true);
    EXPECT_TRUE(set->RemoveChannelsByFlag(kChannelUnusable, kChannelAllTypes, true));
    EXPECT_EQ(set->GetChannelByIndex(0, 0, false)->GetChannelID(), 2u);
    // The index counts within the mask. UVW number 0 is the channel with ID 3 at set position 1,
    // and the colour channel at position 0 stays.
    EXPECT_TRUE(set->RemoveChannelByIndex(0, kChannelUVW));
    EXPECT_EQ(Types(*set), (std::vector<unsigned int>{kChannelVC}));
    EXPECT_FALSE(set->RemoveChannelByIndex(1, 0));
    EXPECT_TRUE(set->RemoveChannelByID(2, kChannelVC));
    EXPECT_EQ(set->GetSize(), 0);

    CChannel* b = set.Add(new CVCChannel);
    set.Add(new CWeightChannel);
    EXPECT_TRUE(set->RemoveChannel(b));
    EXPECT_FALSE(set->RemoveChannel(b));
    // One matching kind is enough for true; that the set holds no UVW channel does not matter. The
    // second call finds nothing left to remove and answers false.
    EXPECT_TRUE(set->RemoveChannelsByType(kChannelWeight | kChannelUVW));
    EXPECT_FALSE(set->RemoveChannelsByType(kChannelWeight));
}

TEST(DependentChannelsTest, CopyChannelsSharesCopiesOrAppendsAsAsked) {
    Set source;
    CChannel* uvw = source.Add(new CUVWChannel);
    CChannel* generated = source.Add(new CPointNormalChannel);
    CChannel* unusable = source.Add(new CVCChannel);
    unusable->SetFlag(kChannelUnusable, true);

    Set shared;
    CIndexMap positions;
    // Sharing puts the same channel objects into both sets and takes a reference for each, so uvw
    // goes from one reference to two.
    EXPECT_EQ(shared->CopyChannels(*source, kChannelAllTypes, kChannelCopyShare, &positions), 3);
    EXPECT_EQ(uvw->GetRefCount(), 2);
    EXPECT_EQ(shared->GetChannelByIndex(0, 0, false), uvw);
    EXPECT_EQ(positions.GetSize(), 3);

    Set copies;
    // This channel has to disappear: the next copy is made without kChannelCopyAppend, which
    // empties the target first.
    copies.Add(new CWeightChannel);
    // The map is emptied so that its first entry is sure to come from the next call. Of the three
    // source channels that call skips the generated and the unusable one and copies the one at
    // source position 0.
    positions.RemoveAll();
    EXPECT_EQ(copies->CopyChannels(*source, kChannelAllTypes,
                                   kChannelCopyKeepID | kChannelCopySkipGenerated | kChannelCopySkipUnusable,
                                   &positions),
              1);
    EXPECT_EQ(Types(*copies), (std::vector<unsigned int>{kChannelUVW}));
    EXPECT_NE(copies->GetChannelByIndex(0, 0, false), uvw);
    EXPECT_EQ(copies->GetChannelByIndex(0, 0, false)->GetChannelID(), uvw->GetChannelID());
    EXPECT_EQ(positions[0], 0u);

    EXPECT_EQ(copies->CopyChannels(*source, kChannelPointNormal, kChannelCopyAppend, nullptr), 1);
    EXPECT_EQ(Types(*copies), (std::vector<unsigned int>{kChannelUVW, kChannelPointNormal}));
    // Without kChannelCopyKeepID the copy gets an ID of its own.
    EXPECT_NE(copies->GetChannelByIndex(1, 0, false)->GetChannelID(), generated->GetChannelID());
    EXPECT_EQ(copies->CopyChannels(*source, 0, 0, nullptr), 0);
    EXPECT_EQ(copies->GetSize(), 0) << "without append the set is emptied first";

    Set assigned;
    *assigned = *source;
    // Assignment takes over every channel with its ID, the generated and the unusable one
    // included, unlike the copy with skip flags above.
    EXPECT_EQ(Types(*assigned), Types(*source));
    EXPECT_EQ(assigned->GetChannelByIndex(2, 0, false)->GetChannelID(), unusable->GetChannelID());
}

// A set that could not grow for a channel lost the copy made for it (a
// node copied while memory ran out kept its UV channel's copy), or kept the
// reference taken on a shared one.
TEST(DependentChannelsTest, CopyChannelsRefusedMemoryKeepsNothing) {
    Set source;
    CChannel* const uvw = source.Add(new CUVWChannel);
    source.Add(new CVCChannel);
    // Flags 0 makes copies, which could be lost; kChannelCopyShare takes references, which could
    // be left behind. The reference count below must be back at the source's own one after either.
    for (unsigned int const flags : {0u, unsigned(kChannelCopyShare)}) {
        SCOPED_TRACE(flags);
        ExpectEachRefusalKeepsNothing([&] {
            Set copies;
            return copies->CopyChannels(*source, kChannelAllTypes, flags, nullptr) == 2;
        });
        EXPECT_EQ(uvw->GetRefCount(), 1);
    }
}

// An assignment that could not grow the set for a channel's copy lost it.
TEST(DependentChannelsTest, AssignmentRefusedMemoryKeepsNothing) {
    Set source;
    source.Add(new CUVWChannel);
    source.Add(new CVCChannel);
    unsigned int const live = CChannel::GetLiveChannelCount();
    ExpectEachRefusalKeepsNothing([&] {
        Set assigned;
        // The old channel gives the assignment something to replace. It is added with refusals
        // suspended, so that they fall on the assignment and not on this preparation.
        CountedMemoryRefusal::Unrefused([&] { assigned.Add(new CWeightChannel); });
        *assigned = *source;
        return Types(*assigned) == Types(*source);
    });
    EXPECT_EQ(CChannel::GetLiveChannelCount(), live);
}

TEST(DependentChannelsTest, CleanChannelsDropsChannelsThatNoLongerFit) {
    Mesh mesh(SquarePoints(), SquareFaces());
    CChannel* fits = new CUVWChannel;
    // Both faces refer to value 0 for all their corners and the list holds one value, so every
    // index is in range and the channel is kept.
    facelist_testing::Fill(*fits->GetFaceList(), {{0, 0, 0}, {0, 0, 0}});
    fits->GetPointList()->SetSize(1, false, -1);
    mesh.Channels().AddChannel(fits);
    mesh.Channels().AddChannel(new CVCChannel);  // no values, no faces
    EXPECT_EQ(mesh.Channels().CleanChannels(&mesh.context, nullptr, nullptr), 1);
    EXPECT_EQ(Types(mesh.Channels()), (std::vector<unsigned int>{kChannelUVW}));
}

TEST(DependentChannelsTest, ForwardingReachesTheChannelsOfTheMask) {
    Set set;
    CChannel* normals = set.Add(new CSpecNormalChannel);
    CChannel* smooth = set.Add(new CPointNormalChannel);
    CChannel* uvw = set.Add(new CUVWChannel);
    // The flags are cleared first, so that a stale flag found afterwards can come from
    // InvalidateChannels alone.
    normals->SetFlag(kChannelStale, false);
    smooth->SetFlag(kChannelStale, false);
    EXPECT_TRUE(set->InvalidateChannels(kChannelPointNormal | kChannelUVW));
    EXPECT_FALSE(normals->IsFlagSet(kChannelStale));
    EXPECT_TRUE(smooth->IsFlagSet(kChannelStale));
    EXPECT_FALSE(set->InvalidateChannels(kChannelUVW)) << "not recomputable";

    C3DVectorList& vectors = *static_cast<CSpecNormalChannel*>(normals)->GetNormalVectorList();
    vectors.SetSize(1, false, -1);
    vectors[0] = C3DTVector<float>(1, 2, 3);
    EXPECT_FALSE(set->SwapCoordinates(0, kChannelAllTypes));
    // Mode 0 above changes nothing and returns false. Mode 1 exchanges x and y, which turns (1, 2,
    // 3) into (2, 1, 3).
    EXPECT_TRUE(set->SwapCoordinates(1, kChannelSpecNormal));
    EXPECT_EQ(vectors[0].x, 2.0f);
    EXPECT_EQ(vectors[0].y, 1.0f);
    C4x4TMatrix<float> identity;
    EXPECT_FALSE(set->MatrixTransform(identity, kChannelAllTypes, static_cast<_POINT_PROPERTIES>(0), true));

    set->SetFlag(kChannelUVW, kChannelGenerated, true);
    EXPECT_TRUE(uvw->IsFlagSet(kChannelGenerated));
    EXPECT_FALSE(normals->IsFlagSet(kChannelGenerated));
}

TEST(DependentChannelsTest, InitBreakFlagsNeedsAKindItKnows) {
    Mesh mesh(SquarePoints(), SquareFaces());
    mesh.Channels().AddChannel(new CUVWChannel);
    // The seam flag is set by hand to show which calls touch the points: a refused call leaves it,
    // while an accepted one computes the flags anew and clears it, as the empty UVW channel has no
    // seam.
    mesh.object.GetPointList()->GetPt(0).m_flags = kPointUVSeam;
    EXPECT_FALSE(mesh.Channels().InitBreakFlags(&mesh.context, 0x2, 0.0f, 0, 1.0f));
    EXPECT_EQ(mesh.object.GetPointList()->GetPt(0).m_flags, unsigned(kPointUVSeam));
    EXPECT_FALSE(mesh.Channels().InitBreakFlags(nullptr, kChannelUVW, 0.0f, 0, 1.0f));
    EXPECT_TRUE(mesh.Channels().InitBreakFlags(&mesh.context, kChannelUVW, 0.0f, 0, 1.0f));
    EXPECT_EQ(mesh.object.GetPointList()->GetPt(0).m_flags, 0u);
}

}  // namespace
}  // namespace kelvane
