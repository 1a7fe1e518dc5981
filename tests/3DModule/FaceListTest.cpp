// Face lists: sizing modes, copies, flags, index cleaning with channels kept in
// step, face removal, reordering, checksums and the archive form with its
// checks against forged data.
#include "3DModule/FaceList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/ChannelFaceList.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "ExpectInvalidArg.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

using facelist_testing::AllFaces;
using facelist_testing::FaceOf;
using facelist_testing::Faces;
using facelist_testing::Fill;
using facelist_testing::Flags;
using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::ForgedCase;
using testing_archive::LoadBytes;
using testing_archive::Patched;
using testing_archive::StoreBytes;

Bytes StoredList(CFaceList& list) {
    return StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
}

Faces TenFaces() {
    Faces faces;
    for (int i = 0; i < 10; ++i) faces.push_back({i, i + 1, i + 2});
    return faces;
}

TEST(FaceListTest, NewListHasFlagRecordsAndNoFaces) {
    CUVWFaceList list;
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(list.GetDataChunkNbr(), 1u);
    ASSERT_NE(list.GetDataChunks().GetMainChunk(), nullptr);
    EXPECT_EQ(list.GetDataChunks().GetMainChunkID(), kChunkFaceProperties);
    EXPECT_EQ(list.GetDataChunks().GetMainChunk()->GetSizeOfElement(), 4u);
    EXPECT_EQ(list.GetChangedStamp(), 0u);
}

TEST(FaceListTest, ShrinkInKeepModeThenGrowGivesOldIndexesBack) {
    struct Row {
        SetSizeMode shrinkMode;
        bool indexesBack;
    } const rows[] = {{kSetSizeKeep, true}, {kSetSizeDefault, false}, {kSetSizeTight, false}};
    for (Row const& row : rows) {
        CUVWFaceList list;
        Fill(list, TenFaces());
        list.SetFacesFlags(0x80, true);
        unsigned int const stamp = list.GetChangedStamp();
        list.SetSize(6, row.shrinkMode, 0);
        EXPECT_EQ(list.GetSize(), 6);
        EXPECT_GT(list.GetChangedStamp(), stamp);
        list.SetSize(10, kSetSizeDefault, 0);
        for (unsigned int i = 6; i < 10; ++i) {
            std::vector<int> const expected =
                row.indexesBack ? std::vector<int>{int(i), int(i) + 1, int(i) + 2} : std::vector<int>{};
            EXPECT_EQ(FaceOf(list, i), expected) << "mode " << row.shrinkMode << " face " << i;
            EXPECT_EQ(list.GetFaceFlags(i), 0u);
        }
        EXPECT_EQ(FaceOf(list, 5), (std::vector<int>{5, 6, 7}));
    }
}

TEST(FaceListTest, AppendAfterKeepShrinkFollowsTheLastFace) {
    CUVWFaceList list;
    Fill(list, TenFaces());
    list.SetSize(6, kSetSizeKeep, 0);
    CUVWFaceList two;
    Fill(two, {{0, 1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(list.ExpandSize(two), 2);
    EXPECT_EQ(list.GetSize(), 8);
    EXPECT_EQ(FaceOf(list, 6), std::vector<int>{});
    EXPECT_EQ(list.GetIndexPool().GetEntryCount(), 8u);
    EXPECT_EQ(list.GetIndexPool().GetEntryCapacity(6), 4u);
}

TEST(FaceListTest, SizeFromOtherGivesEmptyFacesAssignmentCopiesIndexes) {
    CUVWFaceList source;
    Fill(source, {{0, 1, 2}, {3, 4, 5, 6}});
    source.SetFacesFlags(0x10, true);

    CUVWFaceList sized;
    EXPECT_EQ(sized.SetSize(source, -1), 2);
    EXPECT_EQ(AllFaces(sized), (Faces{{}, {}}));
    EXPECT_EQ(sized.GetIndexPool().GetEntryCapacity(1), 4u);
    EXPECT_TRUE(sized.IsFlagSet(kFaceListFacesChanged));

    CUVWFaceList copy;
    copy = source;
    EXPECT_EQ(AllFaces(copy), AllFaces(source));
    EXPECT_EQ(Flags(copy), Flags(source));
    EXPECT_EQ(copy.GetChecksum(0xC), source.GetChecksum(0xC));
}

// A list assigned onto another of another size: the source holds a quad, a
// triangle, a pentagon and a triangle with flags, a material and a back
// material; the target two faces, a flag, its original indexes and the kept
// list bit.
struct AssignedLists {
    C3DFaceList source;
    C3DFaceList target;
};

void FillAssignedLists(AssignedLists& lists) {
    Fill(lists.source, {{0, 1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, 11}, {1, 2, 3}});
    lists.source.SetFacesFlags(1, 3, 0x40, true);
    lists.source.GetFaceProperties(2)[1] = 9;
    lists.source.SetBackFaceMaterial(3, 4);
    Fill(lists.target, {{5, 6, 7}, {8, 9, 10, 11}});
    lists.target.SetFacesFlags(0, 1, 0x80, true);
    lists.target.SaveFacesIndex();
    lists.target.SetFlag(kFaceListKept, true);
}

// Every chunk's ID and record bytes, in the set's order.
std::vector<std::pair<unsigned int, std::vector<unsigned char> > > ChunkRecords(CFaceList const& list) {
    std::vector<std::pair<unsigned int, std::vector<unsigned char> > > records;
    CDataChunk const& chunks = list.GetDataChunks();
    for (unsigned int pos = chunks.GetFirstChunk(); pos != CDataChunk::kNoChunk;) {
        unsigned int id = 0;
        chunks.GetNextChunk(pos, id);
        CElementArray const* array = chunks.GetData(id);
        unsigned char const* bytes = array->GetData();
        records.emplace_back(id, std::vector<unsigned char>(bytes, bytes + array->GetCount() * array->GetSizeOfElement()));
    }
    return records;
}

// A refused block leaves the target whole as it was (its face count, list
// flags, faces and every record), never a face count over another list's
// records or the old pool under the new records.
TEST(FaceListTest, RefusedAssignmentLeavesTheTargetAsItWas) {
    MakeOncePerProcessBlocks();
    ExpectEachRefusalLeavesItSoundAndKeepsNothing<AssignedLists>(
        FillAssignedLists, [](AssignedLists& lists) { lists.target = lists.source; },
        [](AssignedLists const& lists) {
            return std::make_tuple(lists.target.GetSize(), lists.target.GetFlags(), AllFaces(lists.target),
                                   ChunkRecords(lists.target));
        },
        true);
    // Done, the target archives as its source does.
    AssignedLists lists;
    FillAssignedLists(lists);
    lists.target = lists.source;
    EXPECT_EQ(StoredList(lists.target), StoredList(lists.source));
}

TEST(FaceListTest, SingleFaceCopiesCarryIndexesAndRecords) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {3, 4, 5, 6}});
    list.SetFacesFlags(1, 2, 0x40, true);
    CSingleFace single(list);
    list.CopyTo(1, single);
    list.CopyFrom(0, single);
    EXPECT_EQ(FaceOf(list, 0), (std::vector<int>{3, 4, 5, 6}));
    EXPECT_EQ(list.GetFaceFlags(0), 0x40u);
    list.CopyTo(7, single);  // out of range: emptied
    EXPECT_EQ(single.m_chunks.GetDataSize(), 0u);
}

TEST(FaceListTest, FaceFlagCountsAndTriangularTest) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {0, 1, 2, 3}, {4, 5, 6}, {7, 8}});
    list.SetFacesFlags(1, 2, 0x20, true);
    list.SetFacesFlags(3, 4, kFaceDegenerate, true);
    EXPECT_EQ(list.GetNumberOfFaces(kFaceDegenerate, true), 1);
    EXPECT_EQ(list.GetNumberOfFaces(0x21u, true), 2);
    EXPECT_EQ(list.GetNumberOfFaces(0x21u, false), 2);
    EXPECT_FALSE(list.IsTriangular(static_cast<_FACE_PROPERTIES>(0x20), true));
    EXPECT_TRUE(list.IsTriangular(static_cast<_FACE_PROPERTIES>(0x20), false));

    CUVWFaceList other;
    Fill(other, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}});
    other.SetFacesFlags(0x4, true);
    EXPECT_TRUE(other.InheritFlags(list, static_cast<_FACE_PROPERTIES>(0x20), static_cast<_FACE_PROPERTIES>(0x4), false));
    EXPECT_EQ(Flags(other), (std::vector<unsigned int>{0, 0x4, 0, 0}));
    CUVWFaceList shorter;
    Fill(shorter, {{0, 1, 2}});
    EXPECT_FALSE(shorter.InheritFlags(list, kFaceDegenerate, kFaceDegenerate, false));
}

TEST(FaceListTest, CleanPointsIndexDropsRepeatedCornersAndKeepsChannelsInStep) {
    int const a = 1, b = 2, c = 3;
    CUVWFaceList geometry;
    Fill(geometry, {{a, a, b, c}, {a, b, b}, {a, b}, {a, b, a, c}, {a, b, c}});
    CUVWFaceList channel;
    Fill(channel, {{10, 11, 12, 13}, {20, 21, 22}, {30, 31}, {40, 41, 42, 43}, {50, 51, 52}});
    CFaceList* channels[] = {&channel};
    geometry.CleanPointsIndex(channels, 1);

    EXPECT_EQ(AllFaces(geometry), (Faces{{a, b, c}, {a, b, b}, {a, b}, {b, a, c}, {a, b, c}}));
    EXPECT_EQ(Flags(geometry), (std::vector<unsigned int>{0, 1, 1, 0, 0}));
    EXPECT_EQ(AllFaces(channel), (Faces{{11, 12, 13}, {20, 21, 22}, {30, 31}, {41, 42, 43}, {50, 51, 52}}));
    EXPECT_EQ(Flags(channel), (std::vector<unsigned int>{0, 3, 3, 0, 0}));
}

TEST(FaceListTest, CleanPointsIndexLeavesInactiveChannelFacesAlone) {
    CUVWFaceList geometry;
    Fill(geometry, {{1, 1, 2, 3}});
    CUVWFaceList channel;
    Fill(channel, {{10, 11, 12, 13}});
    channel.SetFacesFlags(kFaceDegenerate, true);
    CFaceList* channels[] = {&channel, nullptr};
    geometry.CleanPointsIndex(channels, 2);
    EXPECT_EQ(FaceOf(channel, 0), (std::vector<int>{10, 11, 12, 13}));
}

TEST(FaceListTest, CleanRemovesDegenerateFacesAndMapsTheRest) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {3, 3, 4}, {5, 6, 7}, {8, 9}});
    CXArray<unsigned int, unsigned int> map;
    EXPECT_TRUE(list.Clean(nullptr, true, &map));
    EXPECT_EQ(AllFaces(list), (Faces{{0, 1, 2}, {5, 6, 7}}));
    std::vector<unsigned int> const expected{0, 0xFFFFFFFF, 1, 0xFFFFFFFF};
    EXPECT_EQ(std::vector<unsigned int>(map.GetData(), map.GetData() + map.GetSize()), expected);

    // Nothing to remove: false, the map emptied, the list unchanged.
    unsigned int const stamp = list.GetChangedStamp();
    EXPECT_FALSE(list.Clean(nullptr, false, &map));
    EXPECT_EQ(map.GetSize(), 0);
    EXPECT_EQ(list.GetChangedStamp(), stamp);

    // Every face degenerate: the list empties, every entry of the map is none.
    list.SetFacesSize(2);
    EXPECT_EQ(list.GetNumberOfFaces(kFaceDegenerate, true), 2);
    EXPECT_TRUE(list.Clean(nullptr, false, &map));
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(std::vector<unsigned int>(map.GetData(), map.GetData() + map.GetSize()),
              (std::vector<unsigned int>{0xFFFFFFFF, 0xFFFFFFFF}));
}

TEST(FaceListTest, UpdateIndexFollowsTheMapAndSkipsInactiveFaces) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {2, 3, 4}});
    list.SetFacesFlags(1, 2, kFaceLostGeometry, true);
    unsigned int const map[] = {5, 0xFFFFFFFF, 2, 7};
    EXPECT_TRUE(list.UpdateIndex(map, 4, true));
    EXPECT_EQ(AllFaces(list), (Faces{{5, 1, 2}, {2, 3, 4}}));
    EXPECT_FALSE(list.UpdateIndex(nullptr, 4, false));
    EXPECT_TRUE(list.UpdateIndex(map, 4, false));
    EXPECT_EQ(FaceOf(list, 1), (std::vector<int>{2, 7, 4}));
}

// A random list: faces of 0 to 6 corners (repeated corners, short faces),
// some marked degenerate or lost, with a back-material chunk and a 64-bit
// chunk of numbered records; some rounds shrink in keep mode, so that the
// pool holds entries past the last face.
void FillRandomly(CFaceList& list, std::mt19937& random, int round) {
    int const faces = 1 + static_cast<int>(random() % 60);
    Faces table;
    for (int i = 0; i < faces; ++i) {
        std::vector<int> face(random() % 7);
        for (int& index : face) index = static_cast<int>(random() % 9);
        table.push_back(face);
    }
    Fill(list, table);
    list.AddDataChunk(kChunkBackMaterial, new CBackFaceMaterialMethods);
    list.AddDataChunk(xFourCC("MXD2"), new CMaxFaceMethods2);
    CDataChunk& chunks = list.GetDataChunks();
    for (int i = 0; i < faces; ++i) {
        int32_t const material = 100 + i;
        uint64_t const wide = 0x100000000ull * (200 + i) + i;
        std::memcpy(chunks.GetData(kChunkBackMaterial)->GetElement(i), &material, sizeof material);
        std::memcpy(chunks.GetData(xFourCC("MXD2"))->GetElement(i), &wide, sizeof wide);
        unsigned int const roll = random() % 8;
        if (roll == 0)
            *list.GetFaceProperties(unsigned(i)) |= kFaceDegenerate;
        else if (roll == 1)
            *list.GetFaceProperties(unsigned(i)) |= kFaceLostGeometry;
        else if (roll == 2)
            *list.GetFaceProperties(unsigned(i)) |= 0x100u << (random() % 8);  // a caller's bit
    }
    if (round % 3 == 2 && faces > 2)
        list.SetSize(faces - 2, kSetSizeKeep);
}

// Face removal written out face by face with public calls: each kept face is
// copied down through a detached single face.
bool CleanFaceByFace(CFaceList& list, std::vector<unsigned int>& map) {
    list.CleanPointsIndex(static_cast<CGeomInfo const*>(nullptr));
    int const n = list.GetSize();
    int const kept = list.GetNumberOfFaces(kFaceDegenerate, false);
    map.clear();
    if (kept == n)
        return false;
    map.assign(size_t(n), 0xFFFFFFFFu);
    if (kept == 0) {
        list.RemoveAll();
        return true;
    }
    CSingleFace single(list);
    int w = 0;
    for (int i = 0; i < n; ++i) {
        if (list.GetFaceFlags(unsigned(i)) & kFaceDegenerate)
            continue;
        map[size_t(i)] = unsigned(w);
        if (i != w) {
            list.CopyTo(i, single);
            list.CopyFrom(w, single);
        }
        ++w;
    }
    list.SetSize(kept, kSetSizeDefault, 4);
    list.FreeExtra();
    return true;
}

// The pool's layout as well as its content: every entry's room and place.
std::vector<uint64_t> PoolLayout(CFaceList const& list) {
    CFaceIndexPool const& pool = list.GetIndexPool();
    std::vector<uint64_t> layout{pool.GetEntryCount(), pool.GetUsedBytes(), pool.GetBufferSize(),
                                 pool.GetDefaultCapacity()};
    for (unsigned int i = 0; i < pool.GetEntryCount(); ++i) {
        layout.push_back(pool.GetEntryCapacity(i));
        layout.push_back(pool.GetOffsets().GetAt(i));
    }
    return layout;
}

// Clean moves the kept faces' records and indexes in one pass per chunk and
// one over the pool: the result must be what moving them face by face gives,
// down to the pool's layout and the archived bytes.
TEST(FaceListTest, CleanMatchesFaceByFaceRemovalOnRandomLists) {
    std::mt19937 random(11);
    for (int round = 0; round < 60; ++round) {
        std::unique_ptr<CFaceList> cleaned(round % 2 ? static_cast<CFaceList*>(new C3DFaceList)
                                                     : static_cast<CFaceList*>(new CUVWFaceList));
        std::unique_ptr<CFaceList> reference(round % 2 ? static_cast<CFaceList*>(new C3DFaceList)
                                                       : static_cast<CFaceList*>(new CUVWFaceList));
        std::mt19937 same = random;
        FillRandomly(*cleaned, random, round);
        FillRandomly(*reference, same, round);

        CXArray<unsigned int, unsigned int> map;
        std::vector<unsigned int> expectedMap;
        bool const expected = CleanFaceByFace(*reference, expectedMap);
        ASSERT_EQ(cleaned->Clean(nullptr, true, &map), expected) << round;
        EXPECT_EQ(std::vector<unsigned int>(map.GetData(), map.GetData() + map.GetSize()), expectedMap) << round;
        EXPECT_EQ(AllFaces(*cleaned), AllFaces(*reference)) << round;
        EXPECT_EQ(Flags(*cleaned), Flags(*reference)) << round;
        EXPECT_EQ(PoolLayout(*cleaned), PoolLayout(*reference)) << round;
        EXPECT_EQ(StoreBytes([&](CXArchive& a) { cleaned->Serialize(a); }),
                  StoreBytes([&](CXArchive& a) { reference->Serialize(a); }))
            << round;
    }
}

// The full clean finds the points no face uses on its walk over the faces;
// it must leave what the steps one by one leave: face removal, point
// removal against the cleaned faces, renumbering.
TEST(FaceListTest, FullCleanMatchesItsStepsOnRandomLists) {
    std::mt19937 random(13);
    for (int round = 0; round < 40; ++round) {
        C3DFaceList cleaned;
        C3DFaceList reference;
        std::mt19937 same = random;
        FillRandomly(cleaned, random, round);
        FillRandomly(reference, same, round);
        C3DPointList cleanedPoints;
        C3DPointList referencePoints;
        for (C3DPointList* points : {&cleanedPoints, &referencePoints}) {
            facelist_testing::SetPointCount(*points, 8);  // index 8 is no point
            for (int i = 0; i < 8; ++i) (*points)[i].Set(float(i), 0.0f, 0.0f);
            (*points)[round % 8].m_flags |= kPointNoFace;
        }

        CGeomInfo context(&cleaned, &cleanedPoints);
        bool const changed = cleaned.Clean(&context);

        CXArray<unsigned int, unsigned int> faceMap;
        CXArray<unsigned int, unsigned int> pointMap;
        bool expected = reference.Clean(nullptr, true, &faceMap);
        bool const pointsRemoved = referencePoints.Clean(&reference, &pointMap);
        if (pointsRemoved)
            expected = reference.UpdateIndex(&pointMap, true);
        EXPECT_EQ(changed, expected || pointsRemoved) << round;
        EXPECT_EQ(AllFaces(cleaned), AllFaces(reference)) << round;
        EXPECT_EQ(Flags(cleaned), Flags(reference)) << round;
        ASSERT_EQ(cleanedPoints.GetCount(), referencePoints.GetCount()) << round;
        for (int i = 0; i < cleanedPoints.GetCount(); ++i)
            EXPECT_EQ(cleanedPoints[i].x, referencePoints[i].x) << round;
    }
}

// A large list's clean renumbers its faces through the narrow form of the
// point map (a base per block of 32,768 points, a two-byte rank in it): both
// ways must leave what the steps one by one leave, whichever block the first
// point that goes lies in, with marked points that active faces still use
// (their indexes stay), indexes past the points and degenerate faces.
TEST(FaceListTest, FullCleanOfALargeListMatchesItsStepsBothWays) {
    struct Row {
        int points;
        int firstGone;  // every point before it is used and unmarked
        int markEvery;  // from firstGone on, every markEvery-th point is marked (0: none)
    } const rows[] = {
        {70001, 0, 101},      // three blocks, the last one short, points gone from the start
        {70001, 32768, 0},    // the first that goes starts a block
        {70001, 40000, 97},   // ... or lies inside one
        {65536 + 32, 65550, 7}, // only the last, one-word block loses points
    };
    int const saved = CFaceList::KeptRanksFrom();
    for (Row const& row : rows) {
        std::mt19937 random(static_cast<unsigned int>(row.firstGone + 17));
        Faces table;
        for (int i = 0; i < row.firstGone; i += 3) {
            int const corner = std::min(i, row.firstGone - 3);
            table.push_back({corner, corner + 1, corner + 2});
        }
        int const span = row.points - row.firstGone;
        for (int f = 0; f < span / 2; ++f) {
            std::vector<int> face(f % 40 == 0 ? 4 : 3);
            for (int& index : face)
                index = f % 97 == 0 ? row.points + f % 3 : row.firstGone + static_cast<int>(random() % span);
            if (f % 53 == 0)
                face[1] = face[0];  // degenerate: goes with the clean
            table.push_back(face);
        }
        for (int from : {0, std::numeric_limits<int>::max()}) {
            CFaceList::KeptRanksFrom() = from;
            C3DFaceList cleaned;
            C3DFaceList reference;
            Fill(cleaned, table);
            Fill(reference, table);
            C3DPointList cleanedPoints;
            C3DPointList referencePoints;
            for (C3DPointList* points : {&cleanedPoints, &referencePoints}) {
                facelist_testing::SetPointCount(*points, row.points);
                for (int i = 0; i < row.points; ++i) {
                    (*points)[i].Set(float(i), 0.0f, 0.0f);
                    if (row.markEvery && i >= row.firstGone && i % row.markEvery == row.markEvery - 1)
                        (*points)[i].m_flags |= kPointNoFace;
                }
            }

            CGeomInfo context(&cleaned, &cleanedPoints);
            bool const changed = cleaned.Clean(&context);

            CXArray<unsigned int, unsigned int> faceMap;
            CXArray<unsigned int, unsigned int> pointMap;
            reference.Clean(nullptr, true, &faceMap);
            ASSERT_TRUE(referencePoints.Clean(&reference, &pointMap)) << row.firstGone;
            reference.UpdateIndex(&pointMap, true);
            EXPECT_TRUE(changed) << row.firstGone << " from " << from;
            EXPECT_EQ(AllFaces(cleaned), AllFaces(reference)) << row.firstGone << " from " << from;
            EXPECT_EQ(Flags(cleaned), Flags(reference)) << row.firstGone << " from " << from;
            ASSERT_EQ(cleanedPoints.GetCount(), referencePoints.GetCount()) << row.firstGone << " from " << from;
            for (int i = 0; i < cleanedPoints.GetCount(); ++i)
                ASSERT_EQ(cleanedPoints[i].x, referencePoints[i].x) << row.firstGone << " from " << from;
        }
    }
    CFaceList::KeptRanksFrom() = saved;
}

// UpdateIndex against the rule, index by index: map[i] replaces i when i is
// inside the map and map[i] is not 0xFFFFFFFF; inactive faces stay when asked.
TEST(FaceListTest, UpdateIndexMatchesTheRuleOnRandomLists) {
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
        CUVWFaceList list;
        FillRandomly(list, random, round);
        std::vector<unsigned int> map(random() % 12);
        for (unsigned int& m : map) m = random() % 3 == 0 ? 0xFFFFFFFFu : random() % 20;
        bool const skipInactive = round % 2 == 0;
        Faces expected = AllFaces(list);
        bool changed = false;
        for (size_t f = 0; f < expected.size(); ++f) {
            if (skipInactive && !list.IsFaceActive(unsigned(f)))
                continue;
            for (int& index : expected[f]) {
                unsigned int const old = unsigned(index);
                if (old < map.size() && map[old] != 0xFFFFFFFFu && map[old] != old) {
                    index = int(map[old]);
                    changed = true;
                }
            }
        }
        EXPECT_EQ(list.UpdateIndex(map.empty() ? nullptr : map.data(), unsigned(map.size()), skipInactive),
                  changed && !map.empty())
            << round;
        EXPECT_EQ(AllFaces(list), expected) << round;
    }
}

TEST(FaceListTest, ReorderFacesGathersOrScattersAndRefusesNonPermutations) {
    struct Row {
        bool inverse;
        Faces expected;
    } const rows[] = {
        // Without inverse, table[i] is the old face that ends at i.
        {false, {{20, 21, 22}, {0, 1, 2}, {10, 11, 12}}},
        // With inverse, table[i] is where face i goes.
        {true, {{10, 11, 12}, {20, 21, 22}, {0, 1, 2}}},
    };
    unsigned int const order[] = {2, 0, 1};
    for (Row const& row : rows) {
        CUVWFaceList list;
        Fill(list, {{0, 1, 2}, {10, 11, 12}, {20, 21, 22}});
        list.SetFacesFlags(0, 1, 0x40, true);
        ASSERT_TRUE(list.ReorderFaces(order, 3, row.inverse));
        EXPECT_EQ(AllFaces(list), row.expected) << row.inverse;
        EXPECT_EQ(list.GetNumberOfFaces(0x40u, true), 1);
    }

    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {10, 11, 12}, {20, 21, 22}});
    unsigned int const stamp = list.GetChangedStamp();
    unsigned int const repeated[] = {0, 0, 1};
    unsigned int const outside[] = {0, 1, 3};
    EXPECT_FALSE(list.ReorderFaces(repeated, 3, false));
    EXPECT_FALSE(list.ReorderFaces(outside, 3, true));
    EXPECT_FALSE(list.ReorderFaces(order, 2, false));
    EXPECT_EQ(AllFaces(list), (Faces{{0, 1, 2}, {10, 11, 12}, {20, 21, 22}}));
    EXPECT_EQ(list.GetChangedStamp(), stamp);
}

// The reorder as moves one face at a time, each growing the pool as it
// needs: what ReorderFaces did before it took the room for its moves first.
void ReorderFaceByFace(CFaceList& list, std::vector<unsigned int> g) {
    CSingleFace saved(list);
    CSingleFace moved(list);
    unsigned int const done = 0xFFFFFFFF;
    for (unsigned int i = 0; i < g.size(); ++i) {
        if (g[i] == done || g[i] == i)
            continue;
        list.CopyTo(static_cast<int>(i), saved);
        unsigned int b = i;
        unsigned int c = g[i];
        for (;;) {
            g[b] = done;
            list.CopyTo(static_cast<int>(c), moved);
            list.CopyFrom(static_cast<int>(b), moved);
            if (g[c] == i)
                break;
            b = c;
            c = g[c];
        }
        list.CopyFrom(static_cast<int>(c), saved);
        g[c] = done;
    }
}

// Where every face's indexes lie in the pool, and how much room it has.
std::vector<uint64_t> PoolLayout(CFaceList& list) {
    CFaceIndexPool const& pool = list.GetIndexPool();
    std::vector<uint64_t> layout = {pool.GetUsedBytes(), pool.GetBufferSize()};
    for (unsigned int i = 0; i < pool.GetEntryCount(); ++i) {
        layout.push_back(pool.GetOffsets().GetAt(i));
        layout.push_back(pool.GetEntryCapacity(i));
    }
    return layout;
}

// Faces of 1 to 12 corners in random orders, in tight pools and in pools
// with spare room: the reorder takes its room up front, and leaves the
// faces, their flags and the pool's layout as moving them one by one does.
TEST(FaceListTest, ReorderFacesLeavesThePoolAsMovingFaceByFaceDoes) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        unsigned int const n = 1 + rng() % 60;
        Faces faces(n);
        for (unsigned int i = 0; i < n; ++i)
            for (unsigned int j = 0, k = 1 + rng() % 12; j < k; ++j) faces[i].push_back(static_cast<int>(100 * i + j));
        std::vector<unsigned int> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        bool const inverse = round % 2 != 0;
        std::vector<unsigned int> g(n);
        for (unsigned int i = 0; i < n; ++i) (inverse ? g[order[i]] : g[i]) = inverse ? i : order[i];
        CUVWFaceList list;
        CUVWFaceList reference;
        for (CUVWFaceList* const one : {&list, &reference}) {
            Fill(*one, faces);
            if (round % 4 < 2)
                one->FreeExtra();
            one->SetFacesFlags(0, n / 2, 0x40, true);
        }
        ASSERT_TRUE(list.ReorderFaces(order.data(), n, inverse));
        ReorderFaceByFace(reference, g);
        EXPECT_EQ(AllFaces(list), AllFaces(reference)) << round;
        EXPECT_EQ(Flags(list), Flags(reference)) << round;
        EXPECT_EQ(PoolLayout(list), PoolLayout(reference)) << round;
    }
}

TEST(FaceListTest, SavedFaceIndexesSurviveReordering) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {10, 11, 12}, {20, 21, 22}});
    list.SaveFacesIndex();
    unsigned int const order[] = {2, 0, 1};
    ASSERT_TRUE(list.ReorderFaces(order, 3, false));
    CElementArray const* saved = list.GetDataChunks().GetData(kChunkFaceOriginalIndex);
    ASSERT_NE(saved, nullptr);
    std::vector<int32_t> values;
    for (int i = 0; i < 3; ++i) values.push_back(*reinterpret_cast<int32_t const*>(saved->GetElement(i)));
    EXPECT_EQ(values, (std::vector<int32_t>{2, 0, 1}));
}

TEST(FaceListTest, ChecksumRules) {
    struct Row {
        char const* what;
        std::function<void(CUVWFaceList&)> change;
        unsigned int flags;
        bool changes;
    } const rows[] = {
        {"nothing asked", [](CUVWFaceList& l) { l.SetFaceIndexes(0, std::vector<int>{7, 8, 9}.data(), 3); }, 0, false},
        {"index changed", [](CUVWFaceList& l) { l.SetFaceIndexes(0, std::vector<int>{7, 8, 9}.data(), 3); }, 0x4, true},
        {"empty face added", [](CUVWFaceList& l) { l.SetSize(3, kSetSizeDefault, 0); }, 0x4, false},
        {"inactive face edited",
         [](CUVWFaceList& l) {
             l.SetFacesFlags(1, 2, kFaceLostGeometry, true);
             l.SetFaceIndexes(1, std::vector<int>{9, 9, 9}.data(), 3);
         },
         0x4, true},
        {"flag changed, indexes only", [](CUVWFaceList& l) { l.SetFacesFlags(0x80, true); }, 0x4, false},
        {"flag changed, records asked", [](CUVWFaceList& l) { l.SetFacesFlags(0x80, true); }, 0x8, true},
    };
    for (Row const& row : rows) {
        CUVWFaceList list;
        Fill(list, {{0, 1, 2}, {2, 1, 3}});
        unsigned int const before = list.GetChecksum(row.flags);
        row.change(list);
        EXPECT_EQ(list.GetChecksum(row.flags) != before, row.changes) << row.what;
    }
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}});
    EXPECT_EQ(list.GetChecksum(0), 0u);
    EXPECT_NE(list.GetChecksum(0x4), 0u);
}

TEST(FaceListTest, InactiveFacesStayOutOfTheIndexChecksum) {
    CUVWFaceList one;
    Fill(one, {{0, 1, 2}});
    CUVWFaceList two;
    Fill(two, {{0, 1, 2}, {5, 6, 7}});
    two.SetFacesFlags(1, 2, kFaceDegenerate, true);
    EXPECT_EQ(one.GetChecksum(0x4), two.GetChecksum(0x4));
}

TEST(FaceListTest, FacesOverSixteenBitsAreRefused) {
    CUVWFaceList list;
    list.SetSize(1, kSetSizeDefault, 0);
    std::vector<int> corners(65536, 1);
    EXPECT_INVALID_ARG(list.SetFaceIndexes(0, corners.data(), 65536));
    list.SetFaceIndexes(0, corners.data(), 65535);
    EXPECT_EQ(FaceOf(list, 0).size(), 65535u);
}

TEST(FaceListTest, UpdateListClearsTheChangeFlagOnce) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}});
    EXPECT_TRUE(list.IsFlagSet(kFaceListFacesChanged));
    EXPECT_TRUE(list.UpdateList(nullptr));
    EXPECT_FALSE(list.UpdateList(nullptr));
    unsigned int const stamp = list.GetChangedStamp();
    list.SetFlag(kFaceListFacesChanged, true);
    EXPECT_EQ(list.GetChangedStamp(), stamp + 1);
}

TEST(FaceListTest, FlipNormalsReversesSelectedActiveFaces) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {3, 4, 5, 6}, {7, 8, 9}});
    list.SetFacesFlags(1, 2, 0x20, true);
    list.SetFacesFlags(2, 3, kFaceDegenerate | 0x20, true);
    list.FlipNormals(static_cast<_FACE_PROPERTIES>(0x20), true);
    EXPECT_EQ(AllFaces(list), (Faces{{0, 1, 2}, {6, 5, 4, 3}, {7, 8, 9}}));
    list.FlipNormals(static_cast<_FACE_PROPERTIES>(0), true);
    EXPECT_EQ(AllFaces(list), (Faces{{2, 1, 0}, {3, 4, 5, 6}, {7, 8, 9}}));
}

// ---- archive ----------------------------------------------------------------------------

TEST(FaceListTest, ArchiveReloadsToTheSameChecksum) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {2, 1, 3, 4}, {}});
    list.SetFacesFlags(0, 1, 0x80, true);
    list.SetFlag(kFaceListKept, true);
    list.SaveFacesIndex();
    Bytes const bytes = StoredList(list);

    CUVWFaceList loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetSize(), 3);
    EXPECT_EQ(AllFaces(loaded), AllFaces(list));
    EXPECT_EQ(loaded.GetChecksum(0xC), list.GetChecksum(0xC));
    // Only the kept bit travels.
    EXPECT_EQ(loaded.GetFlags(), static_cast<unsigned int>(kFaceListKept));
    // Head: face count, kept flags, pool entry count.
    uint32_t head[3];
    std::memcpy(head, bytes.data(), sizeof head);
    EXPECT_EQ(head[0], 3u);
    EXPECT_EQ(head[1], 0x100000u);
    EXPECT_EQ(head[2], 3u);
}

TEST(FaceListTest, ForgedArchivesAreRefused) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {2, 1, 3}});
    Bytes const bytes = StoredList(list);
    // Layout: u32 count @0, u32 flags @4, u32 entries @8, u64 used @12,
    // u64 size @20, buffer @28: u16 count, u16 capacity, 3 x i32 per face.
    std::vector<ForgedCase> const cases = {
        {"more faces than pool entries", Patched(bytes, 0, {3, 0, 0, 0}), kArchiveBadIndex},
        {"negative point index", Patched(bytes, 32, {0xFF, 0xFF, 0xFF, 0xFF}), kArchiveBadIndex},
        {"face count past 2^31", Patched(bytes, 0, {0, 0, 0, 0x80}), kArchiveBadIndex},
        {"entry count over its capacity", Patched(bytes, 28, {9, 0}), kArchiveBadIndex},
        {"cut short", Bytes(bytes.begin(), bytes.end() - 6), kArchiveEndOfFile},
    };
    for (ForgedCase const& forged : cases) {
        CUVWFaceList loaded;
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(forged.bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
                  forged.cause)
            << forged.what;
        // A refused archive leaves a usable, empty list.
        EXPECT_EQ(loaded.GetSize(), 0) << forged.what;
        EXPECT_NE(loaded.GetDataChunks().GetMainChunk(), nullptr) << forged.what;
    }
}

// Right after a load the range check answers from the highest index read,
// and walks the faces where that is not below the count: an inactive face
// may index past the values where only active faces count.
TEST(FaceListTest, RangeCheckAfterALoadAgreesWithTheWalk) {
    CUVWFaceList list;
    Fill(list, {{0, 1, 2}, {2, 1, 9}, {3, 4, 5}});
    *list.GetFaceProperties(1) |= kFaceInactive;
    CUVWFaceList loaded;
    LoadBytes(StoredList(list), [&](CXArchive& archive) { loaded.Serialize(archive); });
    struct {
        int values;
        bool activeOnly;
        bool below;
    } const cases[] = {
        {10, false, true}, {10, true, true},  // above the highest index read
        {9, false, false}, {9, true, true},   // only the inactive face reaches 9
        {6, true, true},   {5, true, false}, {0, true, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(loaded.IndexesBelowAsLoaded(c.values, c.activeOnly), c.below) << c.values << " " << c.activeOnly;
        EXPECT_EQ(loaded.IndexesBelow(c.values, c.activeOnly), c.below) << c.values << " " << c.activeOnly;
    }
    // A change forgets the highest index read.
    int const past[] = {0, 1, 20};
    loaded.SetFaceIndexes(0, past, 3);
    EXPECT_FALSE(loaded.IndexesBelowAsLoaded(10, false));
}

TEST(FaceListTest, ChannelFaceListsAreCreatedByName) {
    for (char const* name : {"CUVWFaceList", "CVCFaceList", "CNormalFaceList", "CWeightFaceList"}) {
        struct {
            char const* name;
        } const row{name};
        CXRuntimeClass const* runtime = CXRuntimeClass::FindRuntimeClass(row.name);
        ASSERT_NE(runtime, nullptr) << row.name;
        CXObject* object = runtime->CreateObject();
        CFaceList* list = dynamic_cast<CFaceList*>(object);
        ASSERT_NE(list, nullptr) << row.name;
        EXPECT_TRUE(list->IsKindOf(CFaceList::GetThisRuntimeClassDescriptor()));
        CFace* face = list->CreateFace();
        ASSERT_NE(face, nullptr);
        EXPECT_EQ(face->m_list, nullptr);
        delete face;
        DeleteMe(list);
    }
}

// Every block a new list asks for is refused in turn: the list either throws,
// keeping nothing it made and taking no reference of its model's record
// methods, or comes out with its face flag records.
TEST(FaceListTest, RefusedMemoryDuringConstructionLeavesNothingBehind) {
    CUVWFaceList uvwModel;
    C3DFaceList model3d;
    struct Case {
        const char* name;
        CFaceList const* model;
        std::function<void(std::function<void(CFaceList&)> const&)> make;
        unsigned int recordSize;
    };
    const Case cases[] = {
        {"uvw", nullptr, [](auto const& use) { CUVWFaceList list; use(list); }, 4},
        {"uvw from model", &uvwModel, [&](auto const& use) { CUVWFaceList list(&uvwModel); use(list); }, 4},
        {"3d", nullptr, [](auto const& use) { C3DFaceList list; use(list); }, 8},
        // The model's 4-byte records leave no room for a material: new ones are made.
        {"3d from uvw model", &uvwModel, [&](auto const& use) { C3DFaceList list(&uvwModel); use(list); }, 8},
        {"3d from model", &model3d, [&](auto const& use) { C3DFaceList list(&model3d); use(list); }, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CElementMethods const* const modelMethods =
            c.model ? c.model->GetDataChunks().GetMainChunk()->GetMethods() : nullptr;
        int const modelReferences = modelMethods ? modelMethods->GetRefCount() : 0;
        RefusalRun const unrefused = CountedMemoryRefusal::Run(0, [&] { c.make([](CFaceList&) {}); });
        ASSERT_FALSE(unrefused.threw);
        ASSERT_GT(unrefused.blocks, 0u);
        RefuseEachBlock([&](uint64_t refused) {
            CountedMemoryRefusal::Run(refused, [&] {
                c.make([&](CFaceList& list) {
                    CDataChunk const& chunks = list.GetDataChunks();
                    EXPECT_EQ(chunks.GetMainChunkID(), kChunkFaceProperties);
                    ASSERT_NE(chunks.GetMainChunk(), nullptr);
                    EXPECT_GE(chunks.GetMainChunk()->GetSizeOfElement(), c.recordSize);
                });
            });
            if (modelMethods) {
                EXPECT_EQ(modelMethods->GetRefCount(), modelReferences);
            }
        });
    }
}

}  // namespace
}  // namespace kelvane
