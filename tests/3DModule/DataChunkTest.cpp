// Data chunk sets: chunk layout copies, main chunk tracking, sizing, record
// copies between related types and the archive form with its checks.
#include "3DModule/DataChunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AllocationWatch.h"
#include "ArchiveTestTools.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// A creatable class that is no element array; counts its constructions.
int probesMade = 0;
// Registered by name below, so an archive that names this class could have one made through the
// runtime class table. The forged archive test sets the counter to 0 first, and any construction
// during the load then shows up as a non-zero count.
class CChunkProbe : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CChunkProbe)
    CChunkProbe() { ++probesMade; }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CChunkProbe, CXObject, 1)

constexpr unsigned int kFaceOriginal = xFourCC("FAOI");
// A chunk ID and the type of its records are separate codes. This ID and the next happen to equal
// the types that CBackFaceMaterialMethods and CMaxFaceMethods report, while the "FAOI" chunk holds
// records of type "ORIN".
constexpr unsigned int kBackMaterial = xFourCC("BKMT");
constexpr unsigned int kScratch = xFourCC("MXDT");

// Views the first four bytes of record i as a number, so for an 8-byte record it reaches only the
// first half. The set must hold the chunk: GetData returns null for an ID it lacks.
int32_t& Record(CDataChunk const& set, unsigned int id, int i) {
    return *reinterpret_cast<int32_t*>(set.GetData(id)->GetElement(i));
}

// Takes the length from the chunk's own array, not from the set's data size, so comparing the
// result with a literal vector checks the record count as well as the values.
std::vector<int32_t> Records(CDataChunk const& set, unsigned int id) {
    std::vector<int32_t> values;
    for (int i = 0; i < set.GetData(id)->GetCount(); ++i) values.push_back(Record(set, id, i));
    return values;
}

// Original indexes (travelling, main), back materials (travelling) and a
// scratch chunk that stays with its set; data size 3, records numbered.
void FillThreeChunks(CDataChunk& set) {
    // The chunks go in while the set is still empty; the one SetDataSize call after them then
    // brings all three arrays to 3 records. The value ranges 10, 20 and 30 differ per chunk, so a
    // record copied into the wrong chunk is noticed.
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkTravels | kChunkMain | kChunkReplace);
    set.AddDataChunk(kBackMaterial, new CBackFaceMaterialMethods, kChunkTravels | kChunkReplace);
    set.AddDataChunk(kScratch, new CMaxFaceMethods, kChunkReplace);
    set.SetDataSize(3, false, -1);
    for (int i = 0; i < 3; ++i) {
        Record(set, kFaceOriginal, i) = 10 + i;
        Record(set, kBackMaterial, i) = 20 + i;
        Record(set, kScratch, i) = 30 + i;
    }
}

TEST(DataChunkTest, RecordMethodsClassesDescribeTheirRecords) {
    struct Row {
        char const* className;
        uint32_t type, base;
        unsigned int size;
        std::vector<unsigned char> fresh;  // bytes of a new record
    } const rows[] = {
        {"CFaceTagIDMethods", xFourCC("TGID"), xFourCC("TGID"), 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"CMaxFaceMethods", xFourCC("MXDT"), xFourCC("MXDT"), 4, {0, 0, 0, 0}},
        {"CMaxFaceMethods2", xFourCC("MXD2"), xFourCC("MXDT"), 8, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"COriginalIndexMethods", xFourCC("ORIN"), xFourCC("ORIN"), 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"CBackFaceMaterialMethods", xFourCC("BKMT"), xFourCC("BKMT"), 4, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    // Each class is looked up by name and created through its runtime class, the way a loader that
    // knows only the name would get it. CMaxFaceMethods2 reports the base type of CMaxFaceMethods,
    // which puts the two in one family whose records can be copied into each other.
    for (Row const& row : rows) {
        CXRuntimeClass const* record = CXRuntimeClass::FindRuntimeClass(row.className);
        ASSERT_NE(record, nullptr) << row.className;
        EXPECT_EQ(record->schema, 1u);
        auto* methods = dynamic_cast<CElementMethods*>(record->CreateObject());
        ASSERT_NE(methods, nullptr) << row.className;
        EXPECT_EQ(methods->GetType(), row.type) << row.className;
        EXPECT_EQ(methods->GetBaseType(), row.base) << row.className;
        EXPECT_EQ(methods->GetSizeof(), row.size) << row.className;
        EXPECT_FALSE(methods->IsObject());
        // The buffer starts as 0x5A because some fresh records are all zero: with a zeroed buffer,
        // a ConstructElement that wrote nothing would pass for them.
        std::vector<unsigned char> bytes(row.size, 0x5A);
        methods->ConstructElement(bytes.data());
        EXPECT_EQ(bytes, row.fresh) << row.className;
        DeleteMe(methods);
    }
    EXPECT_TRUE(CXRuntimeClass::FindRuntimeClass("CMaxFaceMethods2")
                    ->IsDerivedFrom(CXRuntimeClass::FindRuntimeClass("CMaxFaceMethods")));
}

TEST(DataChunkTest, NewChunkTakesTheDataSizeWithDefaultRecords) {
    CDataChunk set;
    EXPECT_EQ(set.GetDataSize(), 0u);
    EXPECT_EQ(set.GetMainChunk(), nullptr);
    EXPECT_EQ(set.GetFirstChunk(), CDataChunk::kNoChunk);
    // The size is set while the set has no chunk, and the set remembers it: both chunks added
    // below start with 2 records. AddDataChunk returns 1 and then 2, the number of chunks after
    // each add.
    set.SetDataSize(2, false, -1);
    EXPECT_EQ(set.AddDataChunk(kBackMaterial, new CBackFaceMaterialMethods, kChunkTravels | kChunkReplace), 1u);
    EXPECT_EQ(set.AddDataChunk(kScratch, new CMaxFaceMethods2, kChunkReplace), 2u);
    EXPECT_EQ(Records(set, kBackMaterial), (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(set.GetSizeOfDataChunk(kScratch), 8u);
    EXPECT_EQ(set.GetSizeOfDataChunk(xFourCC("NONE")), 0u);
    EXPECT_EQ(set.GetData(xFourCC("NONE")), nullptr);
    // Expands by a number of records, not to a total: 2 + 3 gives 5. Index 4 is therefore the last
    // record, and it must hold the default -1.
    set.ExpandDataSize(3);
    EXPECT_EQ(set.GetDataSize(), 5u);
    EXPECT_EQ(set.GetData(kScratch)->GetCount(), 5);
    EXPECT_EQ(Record(set, kBackMaterial, 4), -1);

    // Iteration meets every chunk once.
    std::vector<unsigned int> ids;
    // GetNextChunk moves pos on to the following chunk and sets it to kNoChunk after the last one,
    // so the loop needs no step of its own.
    for (unsigned int pos = set.GetFirstChunk(); pos != CDataChunk::kNoChunk;) {
        unsigned int id = 0;
        set.GetNextChunk(pos, id);
        ids.push_back(id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST(DataChunkTest, MainChunkFollowsAddAndRemove) {
    CDataChunk set;
    // Without kChunkMain the set has chunks but no main chunk. Adding the same ID again with the
    // flag makes it main, and removing it clears both the main ID and the main array. A second
    // removal finds nothing and returns false.
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkTravels | kChunkReplace);
    EXPECT_EQ(set.GetMainChunkID(), CDataChunk::kNoChunk);
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkTravels | kChunkMain | kChunkReplace);
    EXPECT_EQ(set.GetMainChunkID(), kFaceOriginal);
    EXPECT_EQ(set.GetMainChunk(), set.GetData(kFaceOriginal));
    EXPECT_EQ(set.GetChunkFlags(kFaceOriginal), kChunkTravels | kChunkMain);  // 0x100 is never stored
    EXPECT_TRUE(set.RemoveDataChunk(kFaceOriginal));
    EXPECT_EQ(set.GetMainChunkID(), CDataChunk::kNoChunk);
    EXPECT_EQ(set.GetMainChunk(), nullptr);
    EXPECT_FALSE(set.RemoveDataChunk(kFaceOriginal));
}

TEST(DataChunkTest, AddWithoutReplaceKeepsAnArrayOfTheSameType) {
    CDataChunk set;
    set.SetDataSize(2, false, -1);
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkReplace);
    CElementArray* const before = set.GetData(kFaceOriginal);
    // Marks record 0 with a value that is not the default, so the later comparison with -1 can
    // tell an emptied array from one that merely kept its records.
    Record(set, kFaceOriginal, 0) = 7;
    // Neither kChunkReplace nor a different type is given, so the array object stays and the
    // pointer taken before remains valid. The flags are replaced, not combined.
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkTravels);
    EXPECT_EQ(set.GetData(kFaceOriginal), before);
    EXPECT_EQ(set.GetChunkFlags(kFaceOriginal), kChunkTravels);
    // The new methods empty the array; it comes back at the data size, fresh.
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{-1, -1}));
    // Another type always gets a new array.
    set.AddDataChunk(kFaceOriginal, new CMaxFaceMethods, kChunkTravels);
    EXPECT_EQ(set.GetData(kFaceOriginal)->GetTypeOfElement(), xFourCC("MXDT"));
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{0, 0}));
}

TEST(DataChunkTest, InitFromModelTakesTravellingChunksEmpty) {
    CDataChunk model;
    FillThreeChunks(model);
    CDataChunk set;
    set.AddDataChunk(xFourCC("OLD "), new CMaxFaceMethods, kChunkTravels | kChunkReplace);
    // With kNoChunk as the size the chunks arrive without records, although the model has 3. A
    // real size, such as the 4 used further down, gives that many default records; the model's
    // values are not copied in either case.
    set.InitDataChunks(model, CDataChunk::kNoChunk);
    EXPECT_EQ(set.GetChunksNbr(), 2u);
    EXPECT_FALSE(set.HasDataChunk(kScratch));
    EXPECT_FALSE(set.HasDataChunk(xFourCC("OLD ")));
    EXPECT_EQ(set.GetDataSize(), 0u);
    EXPECT_EQ(set.GetData(kBackMaterial)->GetCount(), 0);
    EXPECT_EQ(set.GetChunkFlags(kFaceOriginal), kChunkTravels | kChunkMain);
    EXPECT_EQ(set.GetMainChunk(), set.GetData(kFaceOriginal));
    // The methods object is shared with the model.
    EXPECT_EQ(set.GetData(kBackMaterial)->GetMethods(), model.GetData(kBackMaterial)->GetMethods());

    set.InitDataChunks(model, 4);
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{-1, -1, -1, -1}));
}

TEST(DataChunkTest, CopyMirrorsTheOtherSetsChunks) {
    CDataChunk other;
    FillThreeChunks(other);
    CDataChunk set;
    set.AddDataChunk(xFourCC("MINE"), new CMaxFaceMethods, kChunkTravels | kChunkReplace);
    // This chunk lacks the travelling flag but exists on both sides, so the copy fills it and
    // counts it: 3 chunks in all. The bare set further down has no such chunk and gets only the 2
    // travelling ones.
    set.AddDataChunk(kScratch, new CMaxFaceMethods, kChunkReplace);
    EXPECT_EQ(set.CopyData(other), 3u);
    EXPECT_FALSE(set.HasDataChunk(xFourCC("MINE")));  // the other set lacks it
    EXPECT_EQ(set.GetDataSize(), 3u);
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{10, 11, 12}));
    EXPECT_EQ(Records(set, kScratch), (std::vector<int32_t>{30, 31, 32}));
    EXPECT_EQ(set.GetMainChunk(), set.GetData(kFaceOriginal));

    // A chunk without flag 0x1 is not created by a copy.
    CDataChunk bare;
    EXPECT_EQ(bare.CopyData(other), 2u);
    EXPECT_FALSE(bare.HasDataChunk(kScratch));
    EXPECT_EQ(Records(bare, kBackMaterial), (std::vector<int32_t>{20, 21, 22}));
}

// A whole assignment archives as InitDataChunks and CopyData in place leave
// the set, also where the set's chunk map had grown past its first table
// (the chunks then take other slots, and another archive order, than in a
// new set).
TEST(DataChunkTest, AssignmentArchivesAsTheCopyInPlace) {
    CDataChunk other;
    FillThreeChunks(other);
    // Two more travelling chunks join the three from FillThreeChunks, which gives the archive
    // order more ways to differ. They are added after the set was sized, so they start with 3
    // default records.
    for (unsigned int id : {xFourCC("FCPR"), xFourCC("TGID")})
        other.AddDataChunk(id, new CMaxFaceMethods, kChunkTravels | kChunkReplace);
    struct Row {
        char const* name;
        unsigned int ownChunks;
    } const rows[] = {{"new set", 0}, {"grown map", 14}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        CDataChunk assigned;
        CDataChunk inPlace;
        // Both sets get the same history, since the chunk map's earlier growth affects the order
        // of chunks in the archive. Adding k to "G000" changes the last character, which gives 14
        // distinct IDs.
        for (CDataChunk* set : {&assigned, &inPlace})
            for (unsigned int k = 0; k < row.ownChunks; ++k)
                set->AddDataChunk(xFourCC("G000") + k, new CMaxFaceMethods, kChunkTravels | kChunkReplace);
        assigned.AssignData(other, 3);
        // InitDataChunks must come first: it sets up the layout with default records, and CopyData
        // then fills in the values.
        inPlace.InitDataChunks(other, 3);
        inPlace.CopyData(other);
        // Comparing archive bytes also catches a difference in chunk order, which comparing the
        // records chunk by chunk would miss.
        EXPECT_EQ(StoreBytes([&](CXArchive& archive) { assigned.Serialize(archive); }),
                  StoreBytes([&](CXArchive& archive) { inPlace.Serialize(archive); }));
        EXPECT_EQ(Records(assigned, kBackMaterial), (std::vector<int32_t>{20, 21, 22}));
        EXPECT_EQ(assigned.GetMainChunk(), assigned.GetData(kFaceOriginal));
    }
}

TEST(DataChunkTest, CopyOfOneRecordChecksBothIndexes) {
    CDataChunk other;
    FillThreeChunks(other);
    CDataChunk set;
    set.InitDataChunks(other, 2);
    // The destination index comes first, then the source: record 2 of the other set (12 and 22)
    // lands in record 1 here, and record 0 keeps its default. The result counts the chunks copied,
    // so the scratch chunk that did not travel is not in it.
    EXPECT_EQ(set.CopyData(1, 2, other), 2u);
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{-1, 12}));
    EXPECT_EQ(Records(set, kBackMaterial), (std::vector<int32_t>{-1, 22}));
    // The set has 2 records, so destination 2 is one past the end; the other set has 3, so source
    // 3 is too. Either one makes the call return 0, even though the other index is valid.
    EXPECT_EQ(set.CopyData(2, 0, other), 0u);
    EXPECT_EQ(set.CopyData(0, 3, other), 0u);
}

TEST(DataChunkTest, WiderRecordKeepsItsUpperBytesWhenCopiedFromNarrowFamily) {
    CDataChunk narrow;
    narrow.AddDataChunk(kScratch, new CMaxFaceMethods, kChunkTravels | kChunkReplace);
    narrow.SetDataSize(2, false, -1);
    Record(narrow, kScratch, 0) = -5;
    Record(narrow, kScratch, 1) = 6;
    CDataChunk wide;
    wide.AddDataChunk(kScratch, new CMaxFaceMethods2, kChunkTravels | kChunkReplace);
    EXPECT_EQ(wide.CopyData(narrow), 1u);
    CElementArray const* records = wide.GetData(kScratch);
    ASSERT_EQ(records->GetCount(), 2);
    // Read as 8 bytes to see both halves. The copy does not extend the sign: -5 arrives as
    // 0xFFFFFFFB under a zero upper half, which reads as 4294967291.
    int64_t first = 0, second = 0;
    std::memcpy(&first, records->GetElement(0), 8);
    std::memcpy(&second, records->GetElement(1), 8);
    EXPECT_EQ(first, int64_t(0xFFFFFFFBu));  // low word copied, high word as constructed
    EXPECT_EQ(second, 6);
}

// KeepData leaves every chunk as copying record sources[j] into record j,
// one j after the other, does.
TEST(DataChunkTest, KeepDataMatchesOneCopyPerKeptRecord) {
    CDataChunk kept;
    CDataChunk reference;
    for (CDataChunk* set : {&kept, &reference}) {
        FillThreeChunks(*set);
        set->AddDataChunk(xFourCC("MXD2"), new CMaxFaceMethods2, kChunkTravels | kChunkReplace);
        set->SetDataSize(7, true, -1);
        for (int i = 0; i < 7; ++i) {
            Record(*set, kFaceOriginal, i) = 10 + i;
            Record(*set, kBackMaterial, i) = 20 + i;
            Record(*set, kScratch, i) = 30 + i;
            // Upper and lower halves differ and both depend on i, so a move that carries only half
            // of an 8-byte record is noticed. Record 1, for example, holds 41 above and 1 below.
            uint64_t const wide = 0x100000000ull * (40 + i) + i;
            std::memcpy(set->GetData(xFourCC("MXD2"))->GetElement(i), &wide, sizeof wide);
        }
    }
    unsigned int const sources[] = {1, 2, 4, 6, 9};  // 9 is past the data size
    kept.KeepData(sources, 5);
    // Copying within one set works here because each source lies above its target (1 into 0, 2
    // into 1, 4 into 2, 6 into 3), so no record is overwritten before it is read. The loop stops
    // at 4 because the fifth source is out of range.
    for (unsigned int j = 0; j < 4; ++j)
        reference.CopyData(j, sources[j], reference);
    EXPECT_EQ(kept.GetDataSize(), 7u);
    for (unsigned int id : {kFaceOriginal, kBackMaterial, kScratch})
        EXPECT_EQ(Records(kept, id), Records(reference, id)) << id;
    // KeepData does not shrink the set. Records 0 to 3 take 11, 12, 14 and 16, while records 4 to
    // 6 keep their old values 14, 15 and 16; cutting off that tail is left to the caller.
    EXPECT_EQ(Records(kept, kFaceOriginal), (std::vector<int32_t>{11, 12, 14, 16, 14, 15, 16}));
    EXPECT_EQ(std::memcmp(kept.GetData(xFourCC("MXD2"))->GetData(), reference.GetData(xFourCC("MXD2"))->GetData(), 56),
              0);
}

TEST(DataChunkTest, SizingAppendAndReorder) {
    CDataChunk set;
    FillThreeChunks(set);
    // A negative factor is ignored by every array; the last one's comes back.
    set.GetData(kScratch)->SetGrowFactor(9);
    // All three arrays get the same factor, so the 9 expected below does not depend on which array
    // the set visits last. A set without arrays has no factor to give back and returns 0.
    set.GetData(kFaceOriginal)->SetGrowFactor(9);
    set.GetData(kBackMaterial)->SetGrowFactor(9);
    EXPECT_EQ(set.SetGrowFactor(-2), 9);
    EXPECT_EQ(set.GetData(kScratch)->GetGrowFactor(), 9);
    EXPECT_EQ(CDataChunk().SetGrowFactor(5), 0);

    unsigned int const table[] = {2, 0, 1};
    // Entry i of the table names the old record that moves to place i: 2, 0, 1 turns 10, 11, 12
    // into 12, 10, 11. The table must have one entry per record, so a length of 2 for 3 records is
    // refused below.
    EXPECT_TRUE(set.Reorder(table, 3, false));
    EXPECT_EQ(Records(set, kFaceOriginal), (std::vector<int32_t>{12, 10, 11}));
    EXPECT_EQ(Records(set, kScratch), (std::vector<int32_t>{32, 30, 31}));
    EXPECT_FALSE(set.Reorder(table, 2, false));

    CDataChunk target;
    target.AddDataChunk(kBackMaterial, new CBackFaceMaterialMethods, kChunkTravels | kChunkReplace);
    target.SetDataSize(4, false, -1);
    // Only the layout is appended. The missing travelling chunk is created at the target's own
    // size of 4 with default records, not with the source's 3 values, and the scratch chunk stays
    // behind.
    target.AppendDataChunks(set, true);
    EXPECT_TRUE(target.HasDataChunk(kFaceOriginal));
    EXPECT_FALSE(target.HasDataChunk(kScratch));
    EXPECT_EQ(Records(target, kFaceOriginal), (std::vector<int32_t>{-1, -1, -1, -1}));
    EXPECT_EQ(Records(target, kBackMaterial), (std::vector<int32_t>{-1, -1, -1, -1}));  // left alone

    // Drops the records but keeps the chunks, and reserves room for 10. Sizing to 2 afterwards
    // stays within that room, so the capacity still reads 10 until FreeExtra cuts it to 2.
    set.PreAllocate(10, true);
    EXPECT_EQ(set.GetDataSize(), 0u);
    EXPECT_EQ(set.GetChunksNbr(), 3u);
    set.SetDataSize(2, true, -1);
    EXPECT_EQ(set.GetData(kScratch)->GetCapacity(), 10);
    EXPECT_TRUE(set.GetData(kScratch)->IsConstructMode());
    set.FreeExtra();
    EXPECT_EQ(set.GetData(kScratch)->GetCapacity(), 2);
    set.DeleteAll();
    EXPECT_EQ(set.GetChunksNbr(), 0u);
    EXPECT_EQ(set.GetMainChunk(), nullptr);
    EXPECT_EQ(set.GetGrowFactor(), -1);
}

TEST(DataChunkTest, ArchiveRoundTripKeepsChunksFlagsAndMain) {
    CDataChunk set;
    set.AddDataChunk(kFaceOriginal, new COriginalIndexMethods, kChunkTravels | kChunkMain | kChunkReplace);
    set.SetDataSize(2, false, 5);
    Record(set, kFaceOriginal, 0) = 7;
    Bytes const bytes = StoreBytes([&](CXArchive& a) { set.Serialize(a); });
    // Numbers are stored low byte first, which is why the ID appears reversed. The main chunk has
    // no field of its own: flags 3 is travelling plus main, and loading finds the main chunk from
    // it. The factor 5 appears twice, once for the set and once for its array.
    Bytes const expected = testing_archive::Concat({
        {1, 0, 0, 0},              // chunk count
        {2, 0, 0, 0},              // data size
        {5, 0, 0, 0},              // grow factor
        {'I', 'O', 'A', 'F'},      // 'FAOI'
        {3, 0, 0, 0},              // flags
        {0, 0, 0, 0},              // plain element array
        {2, 0},                    // record count
        {5, 0, 0, 0},              // the array's grow factor
        {0xFF, 0xFF, 1, 0, 21, 0}, // new class, schema 1, name length
        testing_archive::Text("COriginalIndexMethods"),
        {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // the records
    });
    EXPECT_EQ(bytes, expected);

    CDataChunk back;
    back.AddDataChunk(kScratch, new CMaxFaceMethods, kChunkReplace);  // replaced by the load
    LoadBytes(bytes, [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_EQ(back.GetChunksNbr(), 1u);
    EXPECT_EQ(back.GetDataSize(), 2u);
    EXPECT_EQ(back.GetGrowFactor(), 5);
    EXPECT_EQ(back.GetChunkFlags(kFaceOriginal), kChunkTravels | kChunkMain);
    EXPECT_EQ(back.GetMainChunk(), back.GetData(kFaceOriginal));
    EXPECT_EQ(Records(back, kFaceOriginal), (std::vector<int32_t>{7, -1}));
}

TEST(DataChunkTest, ForgedArchivesAreRefused) {
    CDataChunk set;
    FillThreeChunks(set);
    Bytes const good = StoreBytes([&](CXArchive& a) { set.Serialize(a); });
    // Overwrites bytes at an offset in a copy of the good archive, leaving the rest intact, so
    // each row differs in one place. The set's count, data size and grow factor lie at 0, 4 and 8,
    // and the first chunk's ID, flags and class marker at 12, 16 and 20.
    auto patched = [&](size_t offset, std::initializer_list<unsigned char> bytes) {
        return testing_archive::Patched(good, offset, bytes);
    };
    // The first chunk's header starts at 12; its array's count at 24.
    testing_archive::ExpectEachRefused(
        {
            {"more chunks than the data holds", patched(0, {0xFF, 0xFF, 0, 0}), kArchiveEndOfFile},
            {"data size beyond any array", patched(4, {0, 0, 0, 0x80}), kArchiveBadIndex},
            {"records fewer than the data size", patched(4, {2}), kArchiveBadIndex},
            {"unknown class marker", patched(20, {2}), kArchiveBadClass},
            {"set stepping by 0x7FFFFFFF", patched(8, {0xFF, 0xFF, 0xFF, 0x7F}), kArchiveBadIndex},
            {"set growing by -3", patched(8, {0xFD, 0xFF, 0xFF, 0xFF}), kArchiveBadIndex},
            {"cut short", Bytes(good.begin(), good.end() - 1), kArchiveEndOfFile},
        },
        [](CXArchive& a) {
            // Each row loads into a new set, so nothing a refused load leaves behind can affect
            // the next row.
            CDataChunk back;
            back.Serialize(a);
        });

    // A class record naming a class that is no element array: refused
    // before anything is created.
    for (char const* name : {"CMaxFaceMethods", "CChunkProbe"}) {
        // Marker 1 announces a class record, where 0 means a plain element array. Both names
        // belong to registered classes that can be created, so being known is not enough: the
        // loader must also check that the class is an element array.
        Bytes const notAnArray = testing_archive::Concat({
            {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},  // one chunk, data size 0, grow factor -1
            {'T', 'X', 'D', 'M', 0, 0, 0, 0, 1, 0, 0, 0},      // ID, flags, class marker
            {0xFF, 0xFF, 1, 0, static_cast<unsigned char>(std::strlen(name)), 0},
            testing_archive::Text(name),
            {0, 0, 0, 0, 0, 0, 0, 0},
        });
        CDataChunk refused;
        probesMade = 0;
        EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(notAnArray, [&](CXArchive& a) { refused.Serialize(a); }); }),
                  kArchiveBadClass)
            << name;
        EXPECT_EQ(probesMade, 0) << name;
    }

    // The same ID twice.
    CDataChunk one;
    one.AddDataChunk(kScratch, new CMaxFaceMethods, kChunkReplace);
    Bytes const single = StoreBytes([&](CXArchive& a) { one.Serialize(a); });
    // Builds a set of two chunks from an archive of one: a count of 2, then everything after the
    // old count, then the bytes from 12 on again, which are the chunk alone without the set's
    // header.
    Bytes twice = testing_archive::Concat({{2, 0, 0, 0}, Bytes(single.begin() + 4, single.end()),
                                           Bytes(single.begin() + 12, single.end())});
    CDataChunk back;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(twice, [&](CXArchive& a) { back.Serialize(a); }); }),
              kArchiveBadIndex);
}

TEST(DataChunkTest, SetWithoutChunksReadsBackEmptyWhateverSizeItClaims) {
    // No chunk, a data size of 256 M records, the default grow factor.
    Bytes const claims = {0, 0, 0, 0, 0, 0, 0, 0x10, 0xFF, 0xFF, 0xFF, 0xFF};
    CDataChunk back;
    LoadBytes(claims, [&](CXArchive& a) { back.Serialize(a); });
    EXPECT_EQ(back.GetDataSize(), 0u);
    {
        // If the claimed size had survived the load, this add would ask for 256 M records of 4
        // bytes at once. The watch covers just this block, and its limit of 64 KB leaves room for
        // the small allocations of a normal add.
        AllocationWatch watch;
        back.AddDataChunk(kScratch, new CMaxFaceMethods, 0);
        EXPECT_LT(AllocationWatch::largest, 65536u);
    }
    EXPECT_EQ(back.GetData(kScratch)->GetCount(), 0);
}

}  // namespace
}  // namespace kelvane
