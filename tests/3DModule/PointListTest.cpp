// Point lists: stamp and flags on sizing, checksum rules of every kind,
// cleaning with per-point data, axis swaps, transforms, boxes, normals and
// the archive form with its record-type check.
#include "3DModule/3DPointList.h"
#include "3DModule/PointList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "3DModule/3DEdge.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/SimpleCollection.h"
#include "ArchiveTestTools.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// Tag of the chunk that SavePointsIndex adds: one int32 per point, holding the index the point had
// at the time of the call. The tests read it back after a clean, a reorder, a copy or a load to
// learn which old point a record belongs to.
constexpr unsigned int kPointOriginal = xFourCC("POOI");

// The chunk must exist, since the result of GetData is used without a check: call this only on a
// list that went through SavePointsIndex or took the chunk from another list. The value is copied
// out with memcpy, so the record's address needs no int32 alignment. A record made after the
// indexes were saved reads -1.
int32_t OriginalIndex(CPointList const& list, int i) {
    int32_t value;
    std::memcpy(&value, list.GetDataChunks().GetData(kPointOriginal)->GetElement(i), sizeof value);
    return value;
}

// Points (i, 10 i, 100 i) for i = 0 .. count-1.
void FillNumbered(C3DPointList& list, int count) {
    // The index can be read back from x, and from z divided by 100, so a point that moved still
    // tells where it came from: point 3 is (3, 30, 300) wherever it lands.
    list.SetSize(count, false, -1);
    for (int i = 0; i < count; ++i) list[i].Set(float(i), float(10 * i), float(100 * i));
}

// A new list has stamp 0 and no change flag. Sizing it from 0 to 4 raises the stamp to 1 and sets
// the flag. UpdateList reports a pending change and clears the flag in the same call, so the
// second call returns false.
TEST(PointListTest, SetSizeMarksChangeOnlyWhenTheCountChanges) {
    C3DPointList list;
    EXPECT_EQ(list.GetChangedStamp(), 0u);
    EXPECT_FALSE(list.IsFlagSet(kPointListChanged));
    list.SetSize(4, false, -1);
    unsigned int const stamp = list.GetChangedStamp();
    EXPECT_EQ(stamp, 1u);
    EXPECT_TRUE(list.IsFlagSet(kPointListChanged));
    EXPECT_TRUE(list.UpdateList(nullptr));
    EXPECT_FALSE(list.UpdateList(nullptr));

    // The count is already 4, so neither the stamp nor the flag moves, although the first flag
    // argument differs from the earlier call. Code that writes to points through such a call can't
    // count on the stamp to announce it.
    list.SetSize(4, true, -1);
    EXPECT_EQ(list.GetChangedStamp(), stamp);
    EXPECT_FALSE(list.IsFlagSet(kPointListChanged));

    // Chunks follow the point count.
    list.SavePointsIndex();
    // Growing from 4 to 6 points adds two chunk records with the default -1. The new point 5
    // doesn't get 5, because the chunk records indexes only when SavePointsIndex runs.
    list.SetSize(6, false, -1);
    EXPECT_EQ(list.GetDataChunks().GetData(kPointOriginal)->GetCount(), 6);
    EXPECT_EQ(OriginalIndex(list, 5), -1);
}

// Two lists of one kind that differ in one way, and whether a selector sees it.
TEST(PointListTest, ChecksumRules) {
    using Make = std::function<CPointList*(bool variant)>;
    // Point 0 is the same in each list and point 1 carries the difference under test. The list
    // comes back as a bare pointer that the caller owns; the loop over the rows puts it in a
    // unique_ptr.
    auto make3D = [](float x, uint32_t flags) {
        auto* list = new C3DPointList;
        list->SetSize(2, false, -1);
        (*list)[0] = C3DTPoint<float>(1.0f, 2.0f, 3.0f, 0);
        (*list)[1] = C3DTPoint<float>(x, 5.0f, 6.0f, flags);
        return list;
    };
    auto makeUVW = [](float u, uint32_t flags) {
        auto* list = new CUVWPointList;
        list->SetSize(2, false, -1);
        list->GetAt(1) = CUVWPoint(u, 0.5f, 0.0f, flags);
        return list;
    };
    auto makeWeight = [](float w, uint32_t flags) {
        auto* list = new CWeightPointList;
        list->SetSize(2, false, -1);
        list->GetAt(1) = CWeightPoint(w, flags);
        return list;
    };
    auto makeVC = [](unsigned char red, uint32_t flags) {
        auto* list = new CVCPointList;
        list->SetSize(2, false, -1);
        list->GetAt(1) = CVCPoint(CRGBColor::FromChannels(red, 20, 30, 255), flags);
        return list;
    };
    auto makeVector = [](float x, uint32_t flags) {
        auto* list = new C3DVectorList;
        list->SetSize(2, false, -1);
        list->GetAt(1) = C3DTVector<float>(x, 0.0f, 1.0f, flags);
        return list;
    };
    auto make2D = [](float x, uint32_t flags) {
        auto* list = new C2DPointList;
        list->SetSize(2, false, -1);
        list->GetAt(1) = C2DTPoint<float>(x, 1.0f, flags);
        return list;
    };
    // A row builds one list with v false and one with v true, then states whether their checksums
    // agree for the selector. For 3D points bit 0x1 takes in the values and bit 0x2 the flags.
    // Vectors hash their values for either bit and leave flags out, while 2D points hash flags
    // only. The row with flags 0x2 shows a point marked as having no face dropping out, so x may
    // be 7 or 4.
    struct Row {
        char const* what;
        Make make;
        unsigned int selector;
        bool equal;
    } const rows[] = {
        {"3D: +0.0 and -0.0 agree", [&](bool v) { return make3D(v ? -0.0f : 0.0f, 0); }, 0x1, true},
        {"3D: +0.0 and -0.0 agree with flags", [&](bool v) { return make3D(v ? -0.0f : 0.0f, 0); }, 0x3, true},
        {"3D: values count", [&](bool v) { return make3D(v ? 7.0f : 4.0f, 0); }, 0x1, false},
        {"3D: flags ignored for values", [&](bool v) { return make3D(4.0f, v ? 0x10 : 0); }, 0x1, true},
        {"3D: flags counted when asked", [&](bool v) { return make3D(4.0f, v ? 0x10 : 0); }, 0x3, false},
        {"3D: flags alone", [&](bool v) { return make3D(4.0f, v ? 0x10 : 0); }, 0x2, false},
        {"3D: values ignored for flags", [&](bool v) { return make3D(v ? 7.0f : 4.0f, 0); }, 0x2, true},
        {"3D: points without faces skipped", [&](bool v) { return make3D(v ? 7.0f : 4.0f, 0x2); }, 0x3, true},
        {"UVW: +0.0 and -0.0 agree", [&](bool v) { return makeUVW(v ? -0.0f : 0.0f, 0); }, 0x1, true},
        {"UVW: flags counted when asked", [&](bool v) { return makeUVW(0.25f, v ? 0x1000 : 0); }, 0x3, false},
        {"UVW: flags ignored for values", [&](bool v) { return makeUVW(0.25f, v ? 0x1000 : 0); }, 0x1, true},
        {"weight: +0.0 and -0.0 agree", [&](bool v) { return makeWeight(v ? -0.0f : 0.0f, 0); }, 0x1, true},
        {"weight: values count", [&](bool v) { return makeWeight(v ? 0.5f : 0.25f, 0); }, 0x1, false},
        {"weight: flags counted when asked", [&](bool v) { return makeWeight(0.5f, v ? 0x10 : 0); }, 0x3, false},
        {"colour: channels count", [&](bool v) { return makeVC(v ? 11 : 10, 0); }, 0x1, false},
        {"colour: flags ignored for values", [&](bool v) { return makeVC(10, v ? 0x10 : 0); }, 0x1, true},
        {"colour: flags counted when asked", [&](bool v) { return makeVC(10, v ? 0x10 : 0); }, 0x3, false},
        {"vector: flags never count", [&](bool v) { return makeVector(1.0f, v ? 0x10 : 0); }, 0x3, true},
        {"vector: +0.0 and -0.0 agree", [&](bool v) { return makeVector(v ? -0.0f : 0.0f, 0); }, 0x3, true},
        {"vector: values count for the flags selector", [&](bool v) { return makeVector(v ? 2.0f : 1.0f, 0); }, 0x2,
         false},
        {"2D: values never count", [&](bool v) { return make2D(v ? 2.0f : 1.0f, 0); }, 0x3, true},
        {"2D: flags counted when asked", [&](bool v) { return make2D(1.0f, v ? 0x10 : 0); }, 0x2, false},
        {"2D: flags not counted unasked", [&](bool v) { return make2D(1.0f, v ? 0x10 : 0); }, 0x1, true},
    };
    for (Row const& row : rows) {
        // GetChecksum is called through the base class, so the override of the list's own kind has
        // to be reached. The test compares equality with the expected equality, which leaves the
        // hash values themselves to the next test.
        std::unique_ptr<CPointList> a(row.make(false)), b(row.make(true));
        EXPECT_EQ(a->GetChecksum(row.selector) == b->GetChecksum(row.selector), row.equal) << row.what;
    }
}

// The expected numbers are fixed, so a change of the hash itself fails here even when it treats
// equal and unequal lists correctly. Code that keeps checksums and compares them later depends on
// that.
TEST(PointListTest, ChecksumValuesByHand) {
    // (1, 2, 3) flags 0x10; (0, -0, 4) without faces; (-1, 0.5, 0) flags 0x20.
    C3DPointList list;
    list.SetSize(3, false, -1);
    list[0] = C3DTPoint<float>(1.0f, 2.0f, 3.0f, 0x10);
    list[1] = C3DTPoint<float>(0.0f, -0.0f, 4.0f, kPointNoFace);
    list[2] = C3DTPoint<float>(-1.0f, 0.5f, 0.0f, 0x20);
    // With no bit selected nothing is hashed and the result is 0, not some starting value.
    EXPECT_EQ(list.GetChecksum(0x0), 0u);
    EXPECT_EQ(list.GetChecksum(0x1), 0x15BB333Au);
    // The full checksum is the sum of its two parts: 0x15BB333A for the values plus 0x1C1D02B0 for
    // the flags gives 0x31D835EA.
    EXPECT_EQ(list.GetChecksum(0x3), 0x31D835EAu);
    // The flags part alone, as the base list computes it.
    EXPECT_EQ(list.CPointList::GetChecksum(0x2), 0x1C1D02B0u);
    // The qualified call skips the override. The base list knows nothing of coordinates, so the
    // values bit alone gives 0 there.
    EXPECT_EQ(list.CPointList::GetChecksum(0x1), 0u);

    C3DVectorList vectors;
    vectors.SetSize(1, false, -1);
    vectors[0] = C3DTVector<float>(0.0f, 1.0f, 0.0f, 0x10);
    // One number comes out for selectors 0x1, 0x2 and 0x3, though the vector carries flag 0x10.
    // Asking for both bits must not add the value hash twice.
    EXPECT_EQ(vectors.GetChecksum(0x1), vectors.GetChecksum(0x2));
    EXPECT_EQ(vectors.GetChecksum(0x1), vectors.GetChecksum(0x3));
    EXPECT_EQ(vectors.GetChecksum(0x0), 0u);
}

// Points 1 and 3 go, and 0, 2 and 4 close up to 0, 1 and 2. Coordinates, flags and chunk records
// have to make the same moves; the border flag of old point 4 shows up at index 2.
TEST(PointListTest, CleanCarriesEachPointsDataWithIt) {
    C3DPointList list;
    FillNumbered(list, 5);
    list.SavePointsIndex();
    list[1].m_flags |= kPointNoFace;
    list[3].m_flags |= kPointNoFace;
    list[4].m_flags |= kPointBorder;
    unsigned int const stamp = list.GetChangedStamp();

    CXArray<unsigned int, unsigned int> map;
    EXPECT_TRUE(list.Clean(nullptr, &map));
    ASSERT_EQ(list.GetCount(), 3);
    // Only a rise of the stamp is required, not by how much, so Clean may resize or mark the list
    // more than once.
    EXPECT_GT(list.GetChangedStamp(), stamp);
    int const survivors[] = {0, 2, 4};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(list[j].x, float(survivors[j]));
        EXPECT_EQ(list[j].z, float(100 * survivors[j]));
        EXPECT_EQ(OriginalIndex(list, j), survivors[j]) << j;
    }
    EXPECT_EQ(list[2].m_flags, unsigned(kPointBorder));
    EXPECT_EQ(list.GetDataChunks().GetData(kPointOriginal)->GetCount(), 3);
    // The map is indexed by old point and gives the new index, with 0xFFFFFFFF for a point that
    // went: old 2 becomes 1 and old 4 becomes 2.
    std::vector<unsigned int> const expected = {0, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 2};
    ASSERT_EQ(map.GetSize(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(map[i], expected[size_t(i)]) << i;
}

TEST(PointListTest, CleanOfAllOrNoPoints) {
    C3DPointList list;
    FillNumbered(list, 3);
    CXArray<unsigned int, unsigned int> map;
    // Starting with seven stale entries shows that Clean empties the map even when it removes
    // nothing. An empty map therefore means that the indexes are unchanged, and callers must look
    // at the return value before they use it.
    map.SetSize(7);
    EXPECT_FALSE(list.Clean(nullptr, &map));
    EXPECT_EQ(map.GetSize(), 0);
    EXPECT_EQ(list.GetCount(), 3);

    // With each point marked the list ends up empty, yet the map keeps one entry per old point, so
    // faces that still name those points can be renumbered.
    list.SetPointsFlags(kPointNoFace, true);
    EXPECT_TRUE(list.Clean(nullptr, &map));
    EXPECT_EQ(list.GetCount(), 0);
    ASSERT_EQ(map.GetSize(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(map[i], 0xFFFFFFFFu);
}

// Only face 0 is active with plain indexes, and it uses 0, 1 and 2. Face 2 adds 1 and 6, while its
// 99 and -3 are passed over. Points 3 and 4 belong to the degenerate face alone and 5 to none, so
// those three are unused. Point 2 stays, because face 0 shares it with the degenerate face.
TEST(PointListTest, PointsOfInactiveFacesOnlyAreMarkedAndCleaned) {
    C3DPointList points;
    FillNumbered(points, 7);
    points.SavePointsIndex();
    C3DFaceList faces;
    // Face 1 is degenerate; face 2 holds indexes that are no points.
    facelist_testing::Fill(faces, {{0, 1, 2}, {2, 3, 4}, {1, 99, -3, 6}});
    *faces.GetFaceProperties(1) |= kFaceDegenerate;

    points[0].m_flags = kPointNoFace;  // an earlier mark
    // With true, marks already on the points stay, so point 0 keeps its mark although face 0 uses
    // it. With false, the marks are worked out afresh and point 0 loses it.
    points.SetInvalidPoints(faces, true);
    EXPECT_TRUE(points[0].m_flags & kPointNoFace);
    points.SetInvalidPoints(faces, false);
    std::vector<bool> const unused = {false, false, false, true, true, true, false};
    for (int i = 0; i < 7; ++i) EXPECT_EQ((points[i].m_flags & kPointNoFace) != 0, unused[size_t(i)]) << i;

    // The marks are taken off first, so Clean has to find the unused points from the faces by
    // itself.
    points.SetPointsFlags(kPointNoFace, false);
    CXArray<unsigned int, unsigned int> map;
    EXPECT_TRUE(points.Clean(&faces, &map));
    ASSERT_EQ(points.GetCount(), 4);
    int const kept[] = {0, 1, 2, 6};
    for (int j = 0; j < 4; ++j) EXPECT_EQ(OriginalIndex(points, j), kept[j]);
    // The kept points are 0, 1, 2 and 6, so old 6 becomes the fourth point, index 3.
    EXPECT_EQ(map[6], 3u);
    EXPECT_EQ(map[4], 0xFFFFFFFFu);
}

// Random lists against the rule: a point stays when it carries no
// kPointNoFace and, with faces, an active face uses it; the survivors keep
// their order, values, flags and chunk records, and the map gives their new
// indexes. Sparse and dense rounds give long runs of removed and of kept
// points; faces hold stray indexes (negative, past the points).
TEST(PointListTest, CleanMatchesTheRuleOnRandomLists) {
    // The seed is fixed, so a failing round number leads back to the same lists on the next run.
    // Adding or removing a draw shifts all the draws after it.
    std::mt19937 random(3);
    for (int round = 0; round < 60; ++round) {
        int const count = 1 + static_cast<int>(random() % 200);
        C3DPointList points;
        FillNumbered(points, count);
        bool const withChunks = round % 5 != 4;
        if (withChunks)
            points.SavePointsIndex();
        // In rounds 9, 19 and so on, the divisor is 1 and each point is marked, which empties the
        // list. Other rounds mark one point in 2 to 8 on average.
        unsigned int const markOneIn = round % 10 == 9 ? 1 : 2 + round % 7;  // 1: every point
        for (int i = 0; i < count; ++i) {
            if (random() % markOneIn == 0)
                points[i].m_flags |= kPointNoFace;
            if (random() % 4 == 0)
                points[i].m_flags |= kPointBorder;
        }
        bool const withFaces = round % 4 != 0;
        C3DFaceList faces;
        // Without faces each point counts as used from the start, so the marks alone decide. With
        // faces each point starts unused and has to be reached by an active face.
        std::vector<bool> used(size_t(count), !withFaces);
        if (withFaces) {
            // One round in three has at most 3 faces, which leaves long runs of unused points. The
            // count is at least 1, so the modulus is never zero; a table with no faces can still
            // come up, and then each point goes.
            facelist_testing::Faces table(random() % (round % 3 == 0 ? 4u : unsigned(count)));
            for (auto& face : table) {
                face.resize(random() % 5);
                // The range is -2 to count + 1: with 10 points, -2 to 11, of which 0 to 9 are
                // real. The stray ones must neither mark a point as used nor reach past the list.
                for (int& index : face) index = static_cast<int>(random() % (count + 4)) - 2;
            }
            facelist_testing::Fill(faces, table);
            for (size_t f = 0; f < table.size(); ++f) {
                // The inactive bit has to be set before IsFaceActive is asked just below,
                // otherwise the expected use would count a face that Clean ignores.
                if (random() % 5 == 0)
                    *faces.GetFaceProperties(unsigned(f)) |= random() % 2 ? kFaceDegenerate : kFaceLostGeometry;
                if (faces.IsFaceActive(unsigned(f)))
                    for (int index : table[f])
                        if (index >= 0 && index < count)
                            used[size_t(index)] = true;
            }
        }
        // The expected survivors and map are built before Clean runs, because it moves points and
        // flags within the list.
        std::vector<int> survivors;
        std::vector<unsigned int> expectedMap;
        for (int i = 0; i < count; ++i) {
            bool const stays = used[size_t(i)] && !(points[i].m_flags & kPointNoFace);
            // A survivor's new index is the number of survivors before it. If points 0 and 3 stay
            // out of four, the map is 0, 0xFFFFFFFF, 0xFFFFFFFF, 1.
            expectedMap.push_back(stays ? unsigned(survivors.size()) : 0xFFFFFFFFu);
            if (stays)
                survivors.push_back(i);
        }
        // A copy of the flags by old index, taken while the points are still in place; it is
        // compared below both when points go and when none do.
        std::vector<uint32_t> flags;
        for (int i = 0; i < count; ++i) flags.push_back(points[i].m_flags);

        CXArray<unsigned int, unsigned int> map;
        bool const removed = int(survivors.size()) != count;
        // Clean returns true exactly when at least one point went, even if a face list was given
        // and searched.
        ASSERT_EQ(points.Clean(withFaces ? &faces : nullptr, &map), removed) << round;
        if (!removed) {
            EXPECT_EQ(map.GetSize(), 0) << round;
            EXPECT_EQ(points.GetCount(), count) << round;
            for (int i = 0; i < count; ++i) EXPECT_EQ(points[i].m_flags, flags[size_t(i)]) << round;
            continue;
        }
        EXPECT_EQ(std::vector<unsigned int>(map.GetData(), map.GetData() + map.GetSize()), expectedMap) << round;
        ASSERT_EQ(points.GetCount(), int(survivors.size())) << round;
        // A clean that removes points also gives back the spare room, so pointers into the old
        // points must not be kept across it.
        EXPECT_EQ(points.GetCapacity(), points.GetCount()) << round;
        // Emptied through RemoveAll, which clears the list flags.
        EXPECT_EQ(points.IsFlagSet(kPointListChanged), !survivors.empty());
        for (size_t j = 0; j < survivors.size(); ++j) {
            int const old = survivors[j];
            int const at = int(j);
            EXPECT_EQ(points[at].x, float(old)) << round;
            EXPECT_EQ(points[at].z, float(100 * old)) << round;
            EXPECT_EQ(points[at].m_flags, flags[size_t(old)]) << round;
            if (withChunks) {
                EXPECT_EQ(OriginalIndex(points, at), old) << round;
            }
        }
        if (withChunks) {
            EXPECT_EQ(points.GetDataChunks().GetData(kPointOriginal)->GetCount(), points.GetCount());
        }
    }
}

// The clean that renumbers the faces itself against Clean followed by
// UpdateIndex with its map: random lists with marked points, chunks, faces
// of every size with indexes out of range on both sides, inactive faces, runs
// of points in order and scattered ones.
TEST(PointListTest, CleanAndRenumberMatchesCleanThenUpdateIndex) {
    std::mt19937 random(11);
    for (int round = 0; round < 80; ++round) {
        // Round 0 covers a list with no points at all. Later rounds have 1 to 300.
        int const count = round == 0 ? 0 : 1 + static_cast<int>(random() % 300);
        bool const withChunks = round % 3 != 2;
        unsigned int const markOneIn = round % 8 == 7 ? 1 : 2 + round % 11;
        bool const inOrder = round % 2 == 0 || round % 8 == 3;
        // The modulus is 3 or count + 2, so it is never zero. Rounds with remainder 3 by 8 always
        // get count + 2 faces, enough to reach the points of the list in the single-mark case
        // below.
        facelist_testing::Faces table(round % 8 == 3 ? unsigned(count + 2)
                                                     : random() % (round % 5 == 0 ? 3u : unsigned(count + 2)));
        // The counter runs on from face to face, so in-order rounds visit the points in one rising
        // run that wraps. With 5 points the indexes go -1, 0, 1 up to 6, then -1 again, which
        // brings in strays on both sides.
        int next = 0;
        for (auto& face : table) {
            face.resize(random() % 6);
            for (int& index : face)
                index = inOrder ? (next++ % (count + 3)) - 1 : static_cast<int>(random() % (count + 4)) - 2;
        }
        // Inactive bits and point marks are drawn once and kept outside the lists, so both ways of
        // cleaning start from the same input.
        std::vector<unsigned int> inactive(table.size());
        for (auto& bits : inactive)
            bits = random() % 6 == 0 ? (random() % 2 ? kFaceDegenerate : kFaceLostGeometry) : 0u;
        std::vector<uint32_t> marks(size_t(count), 0u);
        for (auto& m : marks)
            m = (random() % markOneIn == 0 ? kPointNoFace : 0u) | (random() % 4 == 0 ? kPointBorder : 0u);
        if (round % 8 == 3 && count > 0) {
            // Every point used and a single mark, anywhere: the search for
            // the first point that goes passes whole words before it.
            for (auto& m : marks) m &= ~static_cast<uint32_t>(kPointNoFace);
            marks[random() % size_t(count)] |= kPointNoFace;
        }

        // Called twice to build two equal pairs of points and faces, one for the two-step clean
        // and one for the combined one. The property bits are added after Fill, once the faces
        // exist.
        auto make = [&](C3DPointList& points, C3DFaceList& faces) {
            FillNumbered(points, count);
            if (withChunks)
                points.SavePointsIndex();
            for (int i = 0; i < count; ++i) points[i].m_flags |= marks[size_t(i)];
            facelist_testing::Fill(faces, table);
            for (size_t f = 0; f < table.size(); ++f) *faces.GetFaceProperties(unsigned(f)) |= inactive[f];
        };
        C3DPointList expectedPoints;
        C3DFaceList expectedFaces;
        make(expectedPoints, expectedFaces);
        CXArray<unsigned int, unsigned int> map;
        // The two-step path is the reference. UpdateIndex runs only when a point went, since Clean
        // otherwise leaves an empty map that has no entry for any face index.
        bool const removed = expectedPoints.Clean(&expectedFaces, &map);
        if (removed)
            expectedFaces.UpdateIndex(&map, true);

        C3DPointList points;
        C3DFaceList faces;
        make(points, faces);
        ASSERT_EQ(points.CleanAndRenumber(faces), removed) << round;
        ASSERT_EQ(points.GetCount(), expectedPoints.GetCount()) << round;
        EXPECT_EQ(points.GetCapacity(), expectedPoints.GetCapacity()) << round;
        // The list flags are compared as well, so the combined clean must leave the same change
        // state, also when the list ends up empty.
        EXPECT_EQ(points.GetListFlags(), expectedPoints.GetListFlags()) << round;
        for (int i = 0; i < points.GetCount(); ++i) {
            EXPECT_EQ(points[i].x, expectedPoints[i].x) << round;
            EXPECT_EQ(points[i].m_flags, expectedPoints[i].m_flags) << round;
            if (withChunks) {
                EXPECT_EQ(OriginalIndex(points, i), OriginalIndex(expectedPoints, i)) << round;
            }
        }
        // Faces are compared even in rounds where nothing is removed, so the combined clean must
        // treat stray indexes and inactive faces as the two steps do.
        EXPECT_EQ(facelist_testing::AllFaces(faces), facelist_testing::AllFaces(expectedFaces)) << round;
    }
}

// The rim edges 0-1, 1-2, 2-3 and 3-0 have one face each, and the spokes to 4 have two. A corner
// ends both kinds of edge and gets both marks; the centre ends spokes only.
TEST(PointListTest, BorderStatusFromTheEdgeGraph) {
    // A square of four corners (0..3) around a centre (4), as a fan of four
    // triangles; point 5 belongs to no face.
    C3DPointList points;
    FillNumbered(points, 6);
    C3DFaceList faces;
    facelist_testing::Fill(faces, {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}});
    CGeomInfo context(&faces, &points);
    faces.InitEdgeToFaceGraph(&context);
    ASSERT_NE(faces.GetEdgeGraph(), nullptr);
    // Point 5 is on no edge, so the edge walk never reaches it. Its marks go only because the call
    // clears the border marks of the points before it sets new ones.
    points[5].m_flags = kPointBorder | kPointNearBorder;  // stale marks go

    points.SetBorderPointsStatus(*faces.GetEdgeGraph(), false);
    unsigned int const corner = kPointBorder | kPointInnerEdge;  // on the rim and on a spoke
    EXPECT_EQ(points[0].m_flags, corner);
    EXPECT_EQ(points[3].m_flags, corner);
    EXPECT_EQ(points[4].m_flags, unsigned(kPointInnerEdge));
    EXPECT_EQ(points[5].m_flags, 0u);

    // With true, a point joined by an edge to a border point is marked as near the border too. The
    // centre qualifies; the corners, being border points themselves, keep their marks unchanged.
    points.SetBorderPointsStatus(*faces.GetEdgeGraph(), true);
    EXPECT_EQ(points[4].m_flags, unsigned(kPointInnerEdge | kPointNearBorder));
    EXPECT_EQ(points[1].m_flags, corner);

    // An edge whose end is no point of the list is passed over.
    CAssociationMap<C3DEdge, int, unsigned short> edges;
    // Index 60 is past the six points, so the whole edge is dropped and its valid end 4 gets no
    // mark either; what it had from the previous call is cleared. Edge 2-5 has a single face, so
    // point 5 becomes a border point.
    edges.AddAssociation(C3DEdge(4, 60), 0);
    edges.AddAssociation(C3DEdge(2, 5), 0);
    points.SetBorderPointsStatus(edges, true);
    EXPECT_EQ(points[4].m_flags, 0u);
    EXPECT_EQ(points[5].m_flags, unsigned(kPointBorder));
}

TEST(PointListTest, PointCountsBySelection) {
    C3DPointList list;
    FillNumbered(list, 4);
    list[0].m_flags = 0x10;
    list[1].m_flags = 0x30;
    list[2].m_flags = 0x20;
    // The type of the argument chooses the rule. A _POINT_PROPERTIES value wants all its bits, so
    // only point 1 with 0x30 matches, while a plain unsigned wants any of them, so points 0, 1 and
    // 2 match. Dropping the cast changes the answer from 1 to 3. Passing false counts the rest.
    EXPECT_EQ(list.GetNumberOfPoints(_POINT_PROPERTIES(0x30), true), 1);   // all bits
    EXPECT_EQ(list.GetNumberOfPoints(_POINT_PROPERTIES(0x30), false), 3);
    EXPECT_EQ(list.GetNumberOfPoints(0x30u, true), 3);                     // any bit
    EXPECT_EQ(list.GetNumberOfPoints(0x30u, false), 1);
}

// The first argument is the point written and the second the one read, from the list itself or
// from the list given third. The source index is checked against that list: 2 is valid in a but
// not in b, which has two points.
TEST(PointListTest, CopyPointRefusesIndexesOutOfRange) {
    C3DPointList a, b;
    FillNumbered(a, 3);
    FillNumbered(b, 2);
    EXPECT_TRUE(a.CopyPoint(1, 1));
    EXPECT_FALSE(a.CopyPoint(3, 0));
    EXPECT_FALSE(a.CopyPoint(0, -1));
    EXPECT_FALSE(a.CopyPoint(0, 2, b));
    EXPECT_TRUE(a.CopyPoint(2, 1, b));
    // a[2].y was 20 and is now the 10 of b[1], which shows that the copy came from the other list.
    EXPECT_EQ(a[2].y, 10.0f);
}

TEST(PointListTest, AssignmentCopiesPointsAndChunksAndMarksChange) {
    C3DPointList source;
    FillNumbered(source, 3);
    source.SavePointsIndex();
    C3DPointList target;
    FillNumbered(target, 7);
    // Takes away the change flag left by sizing, so that the flag seen after the assignment must
    // come from the assignment.
    target.UpdateList(nullptr);
    target = source;
    ASSERT_EQ(target.GetCount(), 3);
    EXPECT_EQ(target[2].z, 200.0f);
    EXPECT_EQ(OriginalIndex(target, 2), 2);
    EXPECT_TRUE(target.IsFlagSet(kPointListChanged));
    target = target;  // unchanged by itself
    EXPECT_EQ(OriginalIndex(target, 1), 1);

    // Another kind of points is refused, and nothing changes.
    CUVWPointList uvw;
    uvw.SetSize(5, false, -1);
    // The cast reaches the base list's assignment, which accepts any kind of list at compile time
    // and has to check the kind at run time. The exception is thrown as a pointer that
    // EXPECT_THROW does not free, hence the call that follows.
    EXPECT_THROW(static_cast<CPointList&>(target) = uvw, CXInvalidArgException*);
    XDeleteThreadException();
    EXPECT_EQ(target.GetCount(), 3);
    EXPECT_EQ(target.GetDataChunks().GetDataSize(), 3u);

    // Inheriting a layout gives every point a new record.
    C3DPointList plain;
    FillNumbered(plain, 4);
    // Only the layout of the chunks comes over, not their contents or the point count. Point 3
    // reads -1 because its record is new, not a copy.
    plain.Inherit(source);
    ASSERT_EQ(plain.GetDataChunkNbr(), 1u);
    EXPECT_EQ(plain.GetDataChunks().GetData(kPointOriginal)->GetCount(), 4);
    EXPECT_EQ(OriginalIndex(plain, 3), -1);
    EXPECT_EQ(plain.GetCount(), 4);

    // A list made on a model takes its travelling chunks, empty.
    C3DPointList* onModel = C3DPointList::Create(&source);
    EXPECT_EQ(onModel->GetDataChunkNbr(), 1u);
    EXPECT_EQ(onModel->GetCount(), 0);
    // Create hands over a heap object that the test owns, and it has to be given back here.
    DeleteMe(onModel);
}

TEST(PointListTest, ReorderMovesChunksWithPoints) {
    C3DPointList list;
    FillNumbered(list, 3);
    list.SavePointsIndex();
    // The table gives for each new place the old index: place 0 takes old point 2, so x there is
    // 2, and the chunk record follows it.
    unsigned int const table[] = {2, 0, 1};
    EXPECT_TRUE(list.Reorder(table, 3, false));
    EXPECT_EQ(list[0].x, 2.0f);
    EXPECT_EQ(OriginalIndex(list, 0), 2);
    // The table must have one entry for each of the 3 points; a length of 2 is refused.
    EXPECT_FALSE(list.Reorder(table, 2, false));
}

// A reorder refused memory once the chunks had moved left every chunk record
// beside another point. Each refusal now leaves points and chunks as they
// were, and keeps no block.
TEST(PointListTest, RefusedReorderLeavesPointsAndChunksTogether) {
    MakeOncePerProcessBlocks();
    unsigned int const table[] = {3, 0, 5, 1, 4, 2};
    // The helper gets three steps: build the list, do the reorder, and take a picture of the list
    // to compare. The steps share nothing but the list they are given, so they can be run again
    // for each refusal.
    ExpectEachRefusalLeavesItSoundAndKeepsNothing<C3DPointList>(
        [](C3DPointList& list) {
            FillNumbered(list, 6);
            list.SavePointsIndex();
        },
        [&](C3DPointList& list) { list.Reorder(table, 6, false); },
        [](C3DPointList const& list) {
            // Each pair holds the x of a point and the index in its chunk record. Both start as
            // the same number, so a pair such as (3, 0) would show a record left beside another
            // point.
            std::vector<std::pair<float, int32_t>> points;
            for (int i = 0; i < list.GetCount(); ++i) points.emplace_back(list[i].x, OriginalIndex(list, i));
            return points;
        },
        true);
}

TEST(PointListTest, SwapCoordinatesExchangesAndNegates) {
    C3DPointList points;
    points.SetSize(1, false, -1);
    points[0].Set(1.0f, 2.0f, 3.0f);
    // For this code the new y is the old z negated and the new z is the old y, so (1, 2, 3)
    // becomes (1, -3, 2). Old y has to be kept aside while the two are exchanged.
    EXPECT_TRUE(points.SwapCoordinates(0x24));
    EXPECT_EQ(points[0], C3DTPoint<float>(1.0f, -3.0f, 2.0f));
    // Codes that describe no usable swap return false.
    EXPECT_FALSE(points.SwapCoordinates(0));
    EXPECT_FALSE(points.SwapCoordinates(0x3));

    C3DVectorList vectors;
    vectors.SetSize(1, false, -1);
    vectors[0].Set(1.0f, 2.0f, 3.0f);
    EXPECT_TRUE(vectors.SwapCoordinates(0x24));
    EXPECT_EQ(vectors[0], C3DTPoint<float>(1.0f, -3.0f, 2.0f));
}

// A false result means that no point was moved, be it for an identity matrix or a start index
// outside 0 to 3. The start is checked, not clamped, whereas a count that is too large is cut.
TEST(PointListTest, MatrixTransformSelectsPointsAndRefusesIdentity) {
    C3DPointList list;
    FillNumbered(list, 4);
    list[2].m_flags = kPointBorder;
    C4x4TMatrix<float> identity;
    EXPECT_FALSE(list.MatrixTransform(identity, _POINT_PROPERTIES(0), true, 0, -1));

    C4x4TMatrix<float> move;
    move.SetTranslation(5.0f, 0.0f, 0.0f);
    EXPECT_FALSE(list.MatrixTransform(move, _POINT_PROPERTIES(0), true, 4, -1));
    EXPECT_FALSE(list.MatrixTransform(move, _POINT_PROPERTIES(0), true, -1, -1));
    // From point 1, at most 10 points (cut to the 3 that exist), not border ones.
    EXPECT_TRUE(list.MatrixTransform(move, kPointBorder, false, 1, 10));
    // Point 0 lies before the start and point 2 is a border point, so both keep their x. Points 1
    // and 3 move by 5, to 6 and 8.
    float const xs[] = {0.0f, 6.0f, 2.0f, 8.0f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i].x, xs[i]) << i;

    // Vectors ignore translation and scale.
    C3DVectorList vectors;
    vectors.SetSize(1, false, -1);
    vectors[0].Set(1.0f, 0.0f, 0.0f);
    // Without its translation this matrix is the identity, so for vectors there is nothing to do
    // and the call returns false.
    EXPECT_FALSE(vectors.MatrixTransform(move, _POINT_PROPERTIES(0), true, 0, -1));
    C4x4TMatrix<float> turn;
    turn.InitRotation(3.14159265358979 / 2, 0.0, 0.0, 1.0);
    // The scale of 2 must be gone from the result: the vector ends as (0, -1, 0), not (0, -2, 0).
    // The comparison is approximate, as the cosine of a rounded quarter turn is not exactly 0.
    turn.PostScale(2.0, 2.0, 2.0);
    EXPECT_TRUE(vectors.MatrixTransform(turn, _POINT_PROPERTIES(0), true, 0, -1));
    EXPECT_NEAR(vectors[0].x, 0.0f, 1e-6);
    EXPECT_NEAR(vectors[0].y, -1.0f, 1e-6);  // a positive turn about Z sends X to -Y
}

// A scale close to 1 is taken out of the turn too: scales within 0.25% were
// left in, and normals came out as much too long (1.002 for a scale of 1.002).
TEST(PointListTest, VectorTransformTakesOutSmallScales) {
    // Scales on both sides of 1 are tried. If 1.002 stayed in, the length would be off by 0.002,
    // two thousand times the tolerance; even 1.0001 would miss it a hundredfold.
    for (double scale : {1.002, 0.998, 1.0001}) {
        C3DVectorList vectors;
        vectors.SetSize(1, false, -1);
        vectors[0].Set(1.0f, 0.0f, 0.0f);
        C4x4TMatrix<float> turn;
        turn.InitRotation(0.2, 0.0, 0.0, 1.0);
        turn.PostScale(scale, scale, scale);
        EXPECT_TRUE(vectors.MatrixTransform(turn, _POINT_PROPERTIES(0), true, 0, -1));
        EXPECT_NEAR(std::hypot(vectors[0].x, vectors[0].y, vectors[0].z), 1.0, 1e-6) << scale;
    }
}

TEST(PointListTest, BoundingBoxOfSelectedPoints) {
    C3DPointList list;
    C3DTBBox<float> box;
    // The return value says whether the box has extent, and the valid field is no substitute for
    // it: after the call on an empty list valid still reads true.
    EXPECT_FALSE(list.GetBoundingBox(box, 0, false));
    EXPECT_TRUE(box.valid);

    list.SetSize(1, false, -1);
    list[0].Set(1.0f, 2.0f, 3.0f);
    // A single point gives false as well, but here the box is filled, with both corners on the
    // point. A false result therefore does not mean that the corners are useless.
    EXPECT_FALSE(list.GetBoundingBox(box, 0, false));
    EXPECT_TRUE(box.valid);
    EXPECT_EQ(box.minimum, box.maximum);

    FillNumbered(list, 4);
    list[3].m_flags = kPointNoFace;
    C3DTPoint<float> minimum, maximum;
    // Points without the flag are selected, which leaves out point 3 and makes point 2 at (2, 20,
    // 200) the upper corner.
    EXPECT_TRUE(list.GetBoundingBox(minimum, maximum, kPointNoFace, false));
    EXPECT_EQ(maximum, C3DTPoint<float>(2.0f, 20.0f, 200.0f));
    EXPECT_EQ(minimum, C3DTPoint<float>(0.0f, 0.0f, 0.0f));
    // Only the flagged point: a single point.
    EXPECT_FALSE(list.GetBoundingBox(box, kPointNoFace, true));
    EXPECT_EQ(box.minimum.x, 3.0f);

    C4x4TMatrix<float> move;
    move.SetTranslation(0.0f, 0.0f, -1.0f);
    // Selector 0 with false takes in all four points, the flagged one too. The matrix moves the
    // points for the box only: the lowest z becomes -1, while the centre taken next still gives z
    // = (0 + 300) / 2 = 150.
    EXPECT_TRUE(list.GetBoundingBox(box, 0, false, &move));
    EXPECT_EQ(box.minimum.z, -1.0f);
    EXPECT_EQ(list.GetCenterOfBoundingBox(), C3DTPoint<float>(1.5f, 15.0f, 150.0f));
}

// The box of every point is taken in a pass of its own; it must be the box
// the selecting loop gives when every point is selected, bit for bit: the
// first point sets both corners (a NaN there stays), later NaNs change
// nothing, and of equal coordinates (0 and -0) the first one found stays.
TEST(PointListTest, BoundingBoxOfEveryPointMatchesTheSelectingLoop) {
    float const nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 random(3);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int run = 0; run < 40; ++run) {
        C3DPointList list;
        int const n = 1 + run % 13;
        list.SetSize(n, false, -1);
        for (int i = 0; i < n; ++i) {
            float v[3];
            for (float& c : v) {
                int const r = pick(random);
                // One coordinate in ten is NaN, one is 0 and one is -0. With so few points per
                // list, a NaN as the first value and ties between the two zeros come up often.
                c = r == 0 ? nan : r == 1 ? 0.0f : r == 2 ? -0.0f : unit(random);
            }
            // Bit 0x80 on each point lets the second call select them all through the selecting
            // loop. The low bits hold the index, at most 12, so the flags tell which point a
            // corner was copied from.
            list[i] = C3DTPoint<float>(v[0], v[1], v[2], 0x80u | unsigned(i));
        }
        C3DTBBox<float> every, selected;
        bool const a = list.GetBoundingBox(every, 0, false);
        bool const b = list.GetBoundingBox(selected, 0x80, true);
        ASSERT_EQ(a, b) << run;
        ASSERT_EQ(every.valid, selected.valid) << run;
        // Bytes are compared because == would call 0 and -0 equal and a NaN different from itself.
        // This relies on x, y and z lying next to each other in the point.
        ASSERT_EQ(std::memcmp(&every.minimum.x, &selected.minimum.x, 3 * sizeof(float)), 0) << run;
        ASSERT_EQ(std::memcmp(&every.maximum.x, &selected.maximum.x, 3 * sizeof(float)), 0) << run;
        // The lower corner carries point flags too, so both passes have to take them from the same
        // point.
        ASSERT_EQ(every.minimum.m_flags, selected.minimum.m_flags) << run;
    }
}

TEST(PointListTest, NormalOfATriangle) {
    C3DPointList list;
    list.SetSize(4, false, -1);
    list[0].Set(0.0f, 0.0f, 0.0f);
    list[1].Set(2.0f, 0.0f, 0.0f);
    list[2].Set(0.0f, 3.0f, 0.0f);
    list[3].Set(4.0f, 0.0f, 0.0f);
    C3DTVector<float> normal;
    // The edges (2, 0, 0) and (0, 3, 0) have the cross product (0, 0, 6), which is scaled to
    // length 1. Points in counterclockwise order give a normal towards the viewer.
    int const triangle[] = {0, 1, 2};
    EXPECT_TRUE(list.GetNormal(triangle, normal));
    EXPECT_EQ(normal, C3DTPoint<float>(0.0f, 0.0f, 1.0f));
    int const collinear[] = {0, 1, 3};
    // The three points lie on one line and the cross product is zero, yet the call returns true
    // with a unit vector. Callers can't tell a flat triangle from the return value.
    EXPECT_TRUE(list.GetNormal(collinear, normal));
    EXPECT_EQ(normal, C3DTPoint<float>(1.0f, 0.0f, 0.0f));
    // A null index array is answered with false for the normal and with 0.0 for the compactness,
    // so neither call may read the indexes first.
    EXPECT_FALSE(list.GetNormal(nullptr, normal));
    EXPECT_EQ(list.GetCompacityFactor(nullptr), 0.0);
}

TEST(PointListTest, ArchiveRoundTripKeepsPointsAndChunks) {
    C3DPointList list;
    FillNumbered(list, 3);
    list[1].m_flags = kPointBorder;
    list.SavePointsIndex();
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });

    C3DPointList loaded;
    // Nine points are there before loading, so a load that added to the list or kept the old size
    // would fail the count below.
    FillNumbered(loaded, 9);
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ASSERT_EQ(loaded.GetCount(), 3);
    EXPECT_EQ(loaded[2], list[2]);
    EXPECT_EQ(loaded[1].m_flags, unsigned(kPointBorder));
    EXPECT_EQ(OriginalIndex(loaded, 2), 2);
    EXPECT_EQ(loaded.GetChecksum(0x3), list.GetChecksum(0x3));

    // Created by class name, as the geometry archive does.
    CXRuntimeClass const* runtime = CXRuntimeClass::FindRuntimeClass("C3DPointList");
    ASSERT_NE(runtime, nullptr);
    // CreateObject returns a new object as the base CXObject, owned here by the unique_ptr; byName
    // only borrows it.
    std::unique_ptr<CXObject> created(runtime->CreateObject());
    auto* byName = dynamic_cast<C3DPointList*>(created.get());
    ASSERT_NE(byName, nullptr);
    // The record type is set by construction, before anything is loaded, because loading compares
    // the type in the archive with it.
    EXPECT_EQ(byName->GetTypeOfElement(), xFourCC("3DPT"));
}

// Long lists are archived through blocks of packed records: the bytes must
// be those of the records written one by one, across block boundaries.
TEST(PointListTest, ArchiveOfALongListHasTheRecordsBytesInOrder) {
    C3DPointList list;
    list.SetSize(2500, false, -1);
    for (int i = 0; i < list.GetCount(); ++i) {
        list[i].Set(float(i), -0.5f * float(i), 1.0f / float(i + 1));
        // The multiplier spreads the index over the 32 bits of the flags word, with unsigned
        // wraparound, so neighbouring records differ widely and a lost or swapped one shows.
        list[i].m_flags = unsigned(i) * 2654435761u;
    }
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
    // The reference bytes come from each point's own Serialize, one after the other, so they don't
    // pass through the list's block writing.
    Bytes const records = StoreBytes([&](CXArchive& archive) {
        for (int i = 0; i < list.GetCount(); ++i) list[i].Serialize(archive);
    });
    // A record is 16 bytes, three floats and a 32-bit flags word, so 2500 of them take 40000 bytes
    // and span several blocks.
    ASSERT_EQ(records.size(), 2500u * 16u);
    // The records are looked for as one unbroken run inside the archive, because the list writes
    // other data next to them.
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), records.begin(), records.end()), bytes.end());

    C3DPointList loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ASSERT_EQ(loaded.GetCount(), list.GetCount());
    for (int i = 0; i < list.GetCount(); ++i) {
        EXPECT_EQ(loaded[i], list[i]) << i;
        EXPECT_EQ(loaded[i].m_flags, list[i].m_flags) << i;
    }
}

// Long lists are read and written in place in a memory file's memory, past
// the caches: the bytes and the records read back must be those of the
// copying path (an archive with its own buffer), whatever the alignment the
// records' bytes have in the archive.
template <class LIST>
void ExpectTheSameArchiveInPlaceAndThroughABuffer(LIST& list, const char* what) {
    // Zero to three leading bytes push the records to each possible offset from a 4-byte boundary.
    for (int shift = 0; shift < 4; ++shift) {
        auto write = [&](CXArchive& archive) {
            for (int k = 0; k < shift; ++k) archive << uint8_t(k);
            list.Serialize(archive);
        };
        Bytes const inPlace = StoreBytes(write);
        CXMemFile file;
        // The buffer is declared outside the inner block so that it outlives the archive that
        // writes through it.
        std::vector<unsigned char> buffer(4096);
        {
            CXArchive archive(&file, CXArchive::store, 4096, buffer.data());
            write(archive);
            // Close flushes what is still in the buffer; the file's bytes may only be taken after
            // that.
            archive.Close();
        }
        Bytes const copied(file.GetBuffer(), file.GetBuffer() + file.GetLength());
        ASSERT_EQ(inPlace, copied) << what << ", shift " << shift;
        // The same bytes are read back with both buffer settings, so each way of reading has to
        // accept what either way of writing produced.
        for (unsigned int bufferSize : {0u, 4096u}) {
            LIST loaded;
            LoadBytes(inPlace, [&](CXArchive& archive) {
                // The leading bytes have to be read off first, or the list would start reading in
                // the middle of them.
                for (int k = 0; k < shift; ++k) {
                    uint8_t mark = 0;
                    archive >> mark;
                }
                loaded.Serialize(archive);
            }, bufferSize);
            ASSERT_EQ(loaded.GetCount(), list.GetCount()) << what;
            EXPECT_EQ(loaded.GetChecksum(0x3), list.GetChecksum(0x3)) << what << ", buffer " << bufferSize;
            for (int i = 0; i < list.GetCount(); ++i) {
                // Through the value's own dispatch: the records are whole objects.
                C4DPoint back, original;
                loaded[i].To4DPoint(back);
                list[i].To4DPoint(original);
                bool same = back.GetCount() == original.GetCount() && loaded[i].m_flags == list[i].m_flags;
                // All kMaxCount components are compared, also those beyond the count in use, so
                // they have to match as well.
                for (int k = 0; k < C4DPoint::kMaxCount; ++k) same = same && back[k] == original[k];
                ASSERT_TRUE(same) << what << ", buffer " << bufferSize << ", record " << i;
            }
        }
    }
}

TEST(PointListTest, LongListsArchiveTheSameInPlaceAndThroughABuffer) {
    // Counts on both sides of the size from which records bypass the caches,
    // odd and even (records are written in pairs).
    for (int count : {65535, 65536, 70001}) {
        C3DPointList points;
        points.SetSize(count, false, -1);
        CUVWPointList uvs;
        uvs.SetSize(count, false, -1);
        for (int i = 0; i < count; ++i) {
            points[i].Set(float(i), -0.25f * float(i), 1.0f / float(i + 1));
            // Values and flags both depend on the index, so a record dropped, doubled or swapped
            // with its partner can't go unnoticed.
            points[i].m_flags = unsigned(i) * 2654435761u;
            uvs[i] = CUVWPoint(0.5f * float(i), float(count - i), -1.0f);
            uvs[i].m_flags = unsigned(i) ^ 0xA5A5A5A5u;
        }
        ExpectTheSameArchiveInPlaceAndThroughABuffer(points, "3D points");
        ExpectTheSameArchiveInPlaceAndThroughABuffer(uvs, "UVW points");
    }
}

TEST(PointListTest, RecordsCutShortOrCountedPastTheDataLeaveAnEmptyList) {
    // Long enough that the records arrive in several blocks and the list's
    // block comes from the thread's cache of large blocks.
    C3DPointList list;
    list.SetSize(70000, false, -1);
    for (int i = 0; i < list.GetCount(); ++i) list[i].Set(float(i), 1.0f, 2.0f);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
    // The record count: u16 FFFF, then u32 70000.
    Bytes const count = {0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00};
    auto const found = std::search(bytes.begin(), bytes.end(), count.begin(), count.end());
    ASSERT_NE(found, bytes.end());
    // Skips the two marker bytes FFFF, so the patch below replaces just the four bytes of the
    // count. They are 70 11 01 00, lowest byte first: 0x11170 is 70000.
    size_t const countAt = size_t(found - bytes.begin()) + 2;
    // Cutting 100 bytes removes six and a quarter records, so the data ends inside one. Cutting
    // 69000 * 16 leaves about 1000 records. The patched count is 0x7FFFFFFF; at 16 bytes each that
    // is far past the data and too large for a 32-bit byte size.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"cut in the last block", Bytes(bytes.begin(), bytes.end() - 100)},
        {"cut in the first block", Bytes(bytes.begin(), bytes.end() - 69000 * 16)},
        {"count past the data", testing_archive::Patched(bytes, countAt, {0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (auto const& c : cases) {
        C3DPointList loaded;
        // The three points put in first must be gone after the failed load: the list ends empty,
        // neither with its old contents nor with part of the new ones.
        FillNumbered(loaded, 3);
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(c.bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
                  kArchiveEndOfFile)
            << c.what;
        EXPECT_EQ(loaded.GetCount(), 0) << c.what;
        EXPECT_EQ(loaded.GetTypeOfElement(), xFourCC("3DPT")) << c.what;
    }
    // The full archive still reads back, into the block the failures gave back.
    C3DPointList loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    ASSERT_EQ(loaded.GetCount(), list.GetCount());
    // A step of 997 samples 71 records spread over the whole list, which reaches each of the
    // blocks without comparing all 70000.
    for (int i = 0; i < list.GetCount(); i += 997) EXPECT_EQ(loaded[i], list[i]) << i;
}

TEST(PointListTest, ArchiveOfAnotherRecordTypeIsRefused) {
    CWeightPointList weights;
    weights.SetSize(2, false, -1);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { weights.Serialize(archive); });

    C3DPointList list;
    FillNumbered(list, 2);
    // The weights are refused for their record type, so their bytes are never taken for 3D points.
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { list.Serialize(a); }); }),
              kArchiveBadClass);
    EXPECT_EQ(list.GetCount(), 0);
    // The type read from the archive must not replace the list's own. If it did, the list would
    // size its next points as weights.
    EXPECT_EQ(list.GetTypeOfElement(), xFourCC("3DPT"));
    list.SetSize(1, false, -1);  // still a 3D list
    list[0].Set(1.0f, 1.0f, 1.0f);
    EXPECT_EQ(list.GetSizeOfElement(), sizeof(C3DTPoint<float>));
}

TEST(PointListTest, ArchiveWithChunksOfAnotherCountIsRefused) {
    C3DPointList list;
    FillNumbered(list, 2);
    list.SavePointsIndex();
    Bytes bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
    // The chunk set's data size (second word) claims 1 point.
    bytes = testing_archive::Patched(bytes, 4, {1, 0, 0, 0});
    C3DPointList loaded;
    // Any cause is accepted as long as the load fails; what matters is that the list ends empty
    // instead of holding points and chunk records of different counts.
    EXPECT_NE(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
              kArchiveNone);
    EXPECT_EQ(loaded.GetCount(), 0);
}

TEST(PointListTest, ListWithoutChunksGivesItsCountToTheChunkAddedAfterLoading) {
    C3DPointList list;
    FillNumbered(list, 3);
    ASSERT_EQ(list.GetDataChunkNbr(), 0u);
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
    C3DPointList loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    // Even without a chunk the set has to know that there are 3 points, since a chunk added later
    // takes its record count from there. Otherwise the index chunk saved below would have no
    // record for point 2.
    EXPECT_EQ(loaded.GetDataChunks().GetDataSize(), 3u);
    // Storing the loaded list again gives the same bytes, so the count taken over does not turn
    // into extra data in the archive.
    EXPECT_EQ(StoreBytes([&](CXArchive& archive) { loaded.Serialize(archive); }), bytes);
    loaded.SavePointsIndex();
    EXPECT_EQ(OriginalIndex(loaded, 2), 2);
}

}  // namespace
}  // namespace kelvane
