// The 3D face list: property records, the material-pair map and material
// edits, back-face materials, bounding boxes, the face grid cache chunk in
// copies and archives, and the full clean with the point list.
#include "3DModule/3DFaceList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "3DModule/ChannelFaceList.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "ToolsModule/RegisteredFile.h"
#include "FaceListFixtures.h"

namespace kelvane {
namespace {

using facelist_testing::AllFaces;
using facelist_testing::Faces;
using facelist_testing::Fill;
using facelist_testing::SetPoints;
using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// Gives face i the material materials[i]. GetFace ties the C3DFace to the list's own record, so
// SetMaterialID writes through to the list and nothing has to be put back. The list must already
// hold at least as many faces as there are materials; a failed ASSERT here leaves only this
// helper, and the calling test goes on.
void SetMaterials(C3DFaceList& list, std::vector<unsigned int> const& materials) {
    for (size_t i = 0; i < materials.size(); ++i) {
        C3DFace face;
        ASSERT_TRUE(list.GetFace(static_cast<unsigned int>(i), face));
        face.SetMaterialID(materials[i]);
    }
}

// Returns 0 for a pair the map does not hold, so a test can expect 0 to show that a key is gone.
unsigned int PairCount(CFBMaterialHashMap const& map, unsigned int front, unsigned int back) {
    FBMaterialID key;
    key.front = front;
    key.back = back;
    unsigned int count = 0;
    return map.Find(key, count) ? count : 0;
}

// Six identical triangles, so that the tests built on them differ only in materials and flags.
// Hands back the list it was given.
C3DFaceList& SixFaces(C3DFaceList& list) {
    Fill(list, {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}, {0, 1, 2}});
    return list;
}

TEST(C3DFaceListTest, RecordsHoldFlagsAndMaterial) {
    C3DFaceList list;
    CElementArray const* main = list.GetDataChunks().GetMainChunk();
    ASSERT_NE(main, nullptr);
    // The eight bytes are two 32-bit words, with the material in the second one; the refusal test
    // below writes it there directly through GetFaceProperties.
    EXPECT_EQ(main->GetSizeOfElement(), 8u);
    EXPECT_EQ(main->GetTypeOfElement(), xFourCC("3DFA"));
    EXPECT_EQ(main->GetBaseTypeOfElement(), xFourCC("FACE"));
    Fill(list, {{0, 1, 2}});
    C3DFace face;
    list.GetFace(0, face);
    face.SetMaterialID(12);
    EXPECT_EQ(list.GetFrontMaterial(0), 12u);
    // A degenerate face is not active, so it answers kNoMaterial instead of the 12 stored just
    // before.
    list.SetFacesFlags(kFaceDegenerate, true);
    EXPECT_EQ(list.GetFrontMaterial(0), C3DFaceList::kNoMaterial);
}

TEST(C3DFaceListTest, ModelOfFourByteRecordsStillGetsMaterials) {
    CUVWFaceList channel;
    // The channel list serves as the model here, and its records are four bytes without room for a
    // material. Neither construction from it nor the later assignment may take over that size;
    // only the faces come across.
    C3DFaceList list(&channel);
    EXPECT_EQ(list.GetDataChunks().GetMainChunk()->GetSizeOfElement(), 8u);
    Fill(channel, {{0, 1, 2}});
    list = channel;
    EXPECT_EQ(list.GetDataChunks().GetMainChunk()->GetSizeOfElement(), 8u);
    EXPECT_EQ(AllFaces(list), (Faces{{0, 1, 2}}));
}

TEST(C3DFaceListTest, PairMapCountsRunsAndSkipsInactiveFaces) {
    C3DFaceList list;
    SixFaces(list);
    SetMaterials(list, {1, 1, 2, 1, 3, 3});
    list.SetBackFaceMaterial(4, 7);
    // Face flags are set over a half-open range, so this touches face 5 only. What remains active
    // is 1, 1, 2, 1 and 3 with back 7, giving the pairs (1,1) three times, (2,2) once and (3,7)
    // once. A face without a back value is keyed with its front material on both sides.
    list.SetFacesFlags(5, 6, kFaceLostGeometry, true);
    CFBMaterialHashMap* map = list.GetFBMaterialsHashMap(nullptr);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetCount(), 3u);
    EXPECT_EQ(PairCount(*map, 1, 1), 3u);  // two runs of the same pair add up
    EXPECT_EQ(PairCount(*map, 2, 2), 1u);
    EXPECT_EQ(PairCount(*map, 3, 7), 1u);

    CMaterialCountMap materials;
    // Fronts alone give 1, 2 and 3. Including the backs adds 7, the only back material that is not
    // also a front, for a total of 4.
    EXPECT_EQ(list.GetMaterialsHashMap(nullptr, materials, false, true), 3u);
    EXPECT_EQ(list.GetMaterialsHashMap(nullptr, materials, true, true), 4u);
    unsigned int count = 0;
    EXPECT_TRUE(materials.Find(7, count));
    EXPECT_EQ(count, 1u);

    C3DFaceList empty;
    // The output map still holds entries from the calls above, so the 0 must come from the empty
    // list and not from what the map contains.
    EXPECT_EQ(empty.GetMaterialsHashMap(nullptr, materials, true, true), 0u);
}

TEST(C3DFaceListTest, BackHashStopsOnceNoBackMaterialWasFound) {
    CFBMaterialHashMap map;
    FBMaterialID none;
    none.front = 3;
    none.back = CFBMaterialHashMap::kNoMaterial;
    map.AddCount(none, 2);
    CMaterialCountMap output;
    // The first query meets only a pair without a back material and clears m_backMaterials. The
    // next query then answers 0 even though a pair with back 4 has been added in between.
    EXPECT_EQ(map.GetBackHash(output, true, true), 0u);
    EXPECT_FALSE(map.m_backMaterials);
    FBMaterialID real;
    real.front = 3;
    real.back = 4;
    map.AddCount(real, 1);
    EXPECT_EQ(map.GetBackHash(output, true, false), 0u);
}

TEST(C3DFaceListTest, ReplaceMaterialEditsFacesAndRekeysThePairMap) {
    C3DFaceList list;
    SixFaces(list);
    SetMaterials(list, {5, 5, 6, 6, 6, 6});
    list.SetBackFaceMaterial(2, 9);
    CFBMaterialHashMap* map = list.GetFBMaterialsHashMap(nullptr);
    // Taken before the edits and compared at the end: replacing a material leaves the changed
    // stamp alone. The map pointer is also kept throughout, because the edits must rekey that same
    // map in place.
    unsigned int const stamp = list.GetChangedStamp();
    EXPECT_FALSE(list.ReplaceMaterial(5, 5));
    // 9 is only a back material: only 'BKMT' and the high halves change.
    EXPECT_TRUE(list.ReplaceMaterial(9, 8));
    EXPECT_EQ(list.GetBackMaterial(2), 8u);
    EXPECT_EQ(list.GetFrontMaterial(2), 6u);
    EXPECT_EQ(PairCount(*map, 6, 8), 1u);
    EXPECT_EQ(PairCount(*map, 6, 9), 0u);
    // Before this call the map holds (5,5) twice, (6,6) three times and (6,8) once. Rekeying (5,5)
    // runs into the existing (6,6), so the counts have to be merged into 5, not overwritten.
    EXPECT_TRUE(list.ReplaceMaterial(5, 6));
    EXPECT_EQ(PairCount(*map, 6, 6), 5u);
    EXPECT_EQ(map, list.GetFBMaterialsHashMap(nullptr));
    EXPECT_EQ(list.GetChangedStamp(), stamp);
}

using Pairs = std::map<std::pair<unsigned int, unsigned int>, unsigned int>;

// The (front, back) pairs of the active faces, counted face by face.
Pairs PairsOfFaces(C3DFaceList const& list) {
    // Works without the map, so it can serve as the reference for it. It follows the map's own
    // rules: inactive faces are skipped, and a missing back material is replaced by the front one.
    Pairs pairs;
    for (unsigned int f = 0; f < unsigned(list.GetSize()); ++f) {
        if (!list.IsFaceActive(f))
            continue;
        unsigned int const front = list.GetFrontMaterial(f), back = list.GetBackMaterial(f);
        ++pairs[{front, back != C3DFaceList::kNoMaterial ? back : front}];
    }
    return pairs;
}

Pairs PairsOfMap(C3DFaceList& list) {
    Pairs pairs;
    CFBMaterialHashMap const* const map = list.GetFBMaterialsHashMap(nullptr);
    // GetNext moves pos on by itself and leaves kHashNoPosition after the last entry, which is why
    // the loop has no step expression.
    for (unsigned int pos = map->GetFirstPos(); pos != kHashNoPosition;) {
        FBMaterialID key;
        unsigned int count = 0;
        map->GetNext(pos, key, count);
        pairs[{key.front, key.back}] += count;
    }
    return pairs;
}

// The pair map is only a cache of the faces: whatever a refusal cut short,
// the map asked for afterwards counts what the faces hold.
TEST(C3DFaceListTest, PairMapMatchesTheFacesAfterARefusal) {
    // mapMadeBefore decides what the refusal can interrupt: the building of the map when it is
    // false, the rekeying of an existing map when it is true.
    struct Case {
        char const* name;
        bool mapMadeBefore;
        std::function<void(C3DFaceList&)> run;
    };
    Case const cases[] = {
        {"map made", false,
         [](C3DFaceList& list) {
             CMaterialCountMap used;
             list.GetMaterialsHashMap(nullptr, used, true, true);
         }},
        {"material replaced", true, [](C3DFaceList& list) { list.ReplaceMaterial(100, 7); }},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.name);
        // The list is built anew for each refused block, since an interrupted run may leave it
        // half edited. Setup stays outside CountedMemoryRefusal::Run, so only the operation under
        // test meets the refusal.
        RefuseEachBlock([&](uint64_t refused) {
            // 40 pairs: more than the map's first table holds.
            C3DFaceList list;
            Fill(list, Faces(40, {0, 1, 2}));
            for (unsigned int f = 0; f < 40; ++f) {
                // Fronts repeat after 20 faces while the back changes from 100 to 101, which makes
                // all 40 pairs distinct: face 5 is (5,100) and face 25 is (5,101). Replacing 100
                // by 7 therefore has to rekey 20 entries.
                list.GetFaceProperties(f)[1] = f % 20;
                list.SetBackFaceMaterial(f, f < 20 ? 100 : 101);
            }
            if (row.mapMadeBefore)
                list.GetFBMaterialsHashMap(nullptr);
            CountedMemoryRefusal::Run(refused, [&] { row.run(list); });
            // Compares with what the faces hold now, not with the result of a completed
            // replacement, because a refusal may have stopped the edit. Both sides are read after
            // the refusal has ended.
            EXPECT_EQ(PairsOfMap(list), PairsOfFaces(list));
        });
    }
}

TEST(C3DFaceListTest, BackMaterialsEqualToFrontCanBeDropped) {
    C3DFaceList list;
    Fill(list, {{0, 1, 2}, {0, 1, 2}});
    SetMaterials(list, {1, 2});
    EXPECT_TRUE(list.CompareBackAndFrontMaterials(true, false, nullptr));  // none stored
    // Setting one back material makes the list report back materials as a whole, and faces not yet
    // set answer kNoMaterial.
    list.SetBackFaceMaterial(0, 1);
    EXPECT_TRUE(list.HasBackFaceMaterials());
    EXPECT_EQ(list.GetBackMaterial(1), C3DFaceList::kNoMaterial);
    // Face 1 has no back value: that differs from its front 2.
    EXPECT_FALSE(list.CompareBackAndFrontMaterials(true, false, nullptr));
    list.SetBackFaceMaterial(1, 2);
    // Now that every back equals its front, the call also drops the stored back values, so
    // RemoveBackFaceMaterials finds nothing and returns false. The failed comparison above left
    // them in place, otherwise face 0 would no longer match here.
    EXPECT_TRUE(list.CompareBackAndFrontMaterials(true, false, nullptr));
    EXPECT_FALSE(list.HasBackFaceMaterials());
    EXPECT_FALSE(list.RemoveBackFaceMaterials());
}

TEST(C3DFaceListTest, BoundingBoxOfSelectedFaces) {
    C3DPointList points;
    SetPoints(points, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, 5}, {6, 5, 5}, {5, 6, 7}});
    C3DFaceList list;
    Fill(list, {{0, 1, 2}, {3, 4, 5}, {0, 4, 5}});
    list.SetFacesFlags(1, 2, 0x40, true);
    // Leaves face 2 out of every box. Without this the 0x40 row would reach (6, 6, 7) through
    // points 4 and 5 instead of stopping at face 0's (1, 1, 0).
    list.SetFacesFlags(2, 3, kFaceDegenerate, true);
    CGeomInfo context(&list, &points);
    // A mask skips the faces that carry the bit, and invert keeps only those. Mask 0x40 therefore
    // selects face 0, the inverted row selects face 1, and mask 0 takes both.
    struct Row {
        unsigned int mask;
        bool invert;
        C3DTPoint<float> minimum, maximum;
    } const rows[] = {
        {0, false, {0, 0, 0}, {6, 6, 7}},
        {0x40, false, {0, 0, 0}, {1, 1, 0}},
        {0x40, true, {5, 5, 5}, {6, 6, 7}},
    };
    for (Row const& row : rows) {
        C3DTBBox<float> box;
        EXPECT_TRUE(list.GetBoundingBox(&context, box, row.mask, row.invert));
        EXPECT_TRUE(box.IsValid());
        EXPECT_EQ(box.minimum, row.minimum) << row.mask << row.invert;
        EXPECT_EQ(box.maximum, row.maximum) << row.mask << row.invert;
    }
    C4x4TMatrix<float> shift;
    shift[3] = 10.0f;  // translation in x (row-major, last column)
    C3DTPoint<float> minimum, maximum;
    EXPECT_TRUE(list.GetBoundingBox(&context, minimum, maximum, 0x40, false, &shift));
    EXPECT_EQ(minimum.x, 10.0f);

    C3DFaceList empty;
    C3DTBBox<float> box;
    // An empty list reports failure but still leaves a valid box at the origin, so a caller that
    // ignores the result does not read an inverted box.
    EXPECT_FALSE(empty.GetBoundingBox(&context, box, 0, false));
    EXPECT_TRUE(box.IsValid());
    EXPECT_EQ(box.maximum, C3DTPoint<float>(0, 0, 0));
}

TEST(C3DFaceListTest, FlipReversesOneActiveFace) {
    C3DFaceList list;
    Fill(list, {{0, 1, 2}, {3, 4, 5}});
    list.SetFacesFlags(1, 2, kFaceDegenerate, true);
    // Only the first call has an effect: face 1 is inactive and index 7 is past the end, and both
    // are passed over without a change.
    list.Flip(nullptr, 0);
    list.Flip(nullptr, 1);
    list.Flip(nullptr, 7);
    EXPECT_EQ(AllFaces(list), (Faces{{2, 1, 0}, {3, 4, 5}}));
}

TEST(C3DFaceListTest, GridCacheRecordsStayOutOfArchivesAndCopies) {
    C3DFaceList list;
    Fill(list, {{0, 1, 2}, {2, 1, 3}});
    SetMaterials(list, {4, 5});
    list.SetBackFaceMaterial(1, 6);
    // Taken before the cache chunk is added, so the comparison after loading covers the faces and
    // materials alone.
    unsigned int const checksum = list.GetChecksum(0xC);
    list.AddDataChunk(kChunkFaceGridCache, new CGridFaceCacheMethods);
    CElementArray const* cache = list.GetDataChunks().GetData(kChunkFaceGridCache);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->GetSizeOfElement(), 280u);
    float plane[4];
    // Adding the chunk to a filled list already gives each face a record. The bytes are copied out
    // because GetElement hands back raw storage, and the fourth float of face 1's record must be
    // 1.
    std::memcpy(plane, cache->GetElement(1), sizeof plane);
    EXPECT_EQ(plane[3], 1.0f);

    Bytes const bytes = StoreBytes([&](CXArchive& archive) { list.Serialize(archive); });
    EXPECT_TRUE(list.GetDataChunks().HasDataChunk(kChunkFaceGridCache));  // storing leaves the list alone
    C3DFaceList loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_FALSE(loaded.GetDataChunks().HasDataChunk(kChunkFaceGridCache));
    EXPECT_EQ(loaded.GetChecksum(0xC), checksum);
    EXPECT_EQ(loaded.GetFrontMaterial(1), 5u);
    EXPECT_EQ(loaded.GetBackMaterial(1), 6u);

    C3DFaceList copy;
    copy = list;
    EXPECT_FALSE(copy.GetDataChunks().HasDataChunk(kChunkFaceGridCache));
    list.RemoveAll();
    EXPECT_FALSE(list.GetDataChunks().HasDataChunk(kChunkFaceGridCache));
}

TEST(C3DFaceListTest, ArchiveOfFourByteRecordsIsRefusedAsA3DFaceList) {
    CUVWFaceList channel;
    Fill(channel, {{0, 1, 2}});
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { channel.Serialize(archive); });
    C3DFaceList loaded;
    // The channel's four-byte records do not fit the eight-byte layout, so loading must stop with
    // this cause. The check after it makes sure the refused archive has not changed the list's own
    // record size.
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
              kArchiveBadIndex);
    EXPECT_EQ(loaded.GetDataChunks().GetMainChunk()->GetSizeOfElement(), 8u);
}

TEST(C3DFaceListTest, FullCleanDropsDegenerateFacesAndUnusedPoints) {
    C3DPointList points;
    SetPoints(points, {{0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {0, 1, 0}, {2, 2, 2}});
    C3DFaceList list;
    // The second face uses point 4 twice and is therefore degenerate. Once it is dropped, points 1
    // and 4 have no user left and go too; the old points 0, 2 and 3 become 0, 1 and 2, and the
    // first face is renumbered to match.
    Fill(list, {{0, 2, 3}, {4, 4, 1}});
    CGeomInfo context(&list, &points);
    EXPECT_TRUE(list.Clean(&context));
    EXPECT_EQ(AllFaces(list), (Faces{{0, 1, 2}}));
    ASSERT_EQ(points.GetCount(), 3);
    EXPECT_EQ(points[1], C3DTPoint<float>(1, 0, 0));
    EXPECT_TRUE(points.IsFlagSet(kPointListChanged));
    // Clean returns true only when it removed something, so a second pass over the cleaned list
    // must answer false.
    EXPECT_FALSE(list.Clean(&context));
}

}  // namespace
}  // namespace kelvane
