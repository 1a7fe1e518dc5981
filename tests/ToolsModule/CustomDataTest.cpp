// The property bag: golden archive bytes, round trips of every record kind,
// the older stored forms, malformed and random input, text in its several
// encodings, nested bags, arrays, time across zones and two-bag locking.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AllocationWatch.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "HostLocale.h"
#include "LiveBlockCount.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {
namespace {

using namespace testing_archive;

constexpr uint32_t kA = xFourCC("AAAA");
constexpr uint32_t kB = xFourCC("BBBB");
constexpr uint32_t kC = xFourCC("CCCC");

// Little-endian byte builder for hand-made stored forms.
struct ByteWriter {
    Bytes bytes;
    // The lowest byte goes first, so the tag 0x43555335 starts with 0x35, the character '5'.
    // OlderNestedFormsRead relies on this when it turns the first byte into '4'.
    ByteWriter& u32(uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
        return *this;
    }
    ByteWriter& u16(uint16_t value) {
        bytes.push_back(static_cast<unsigned char>(value));
        bytes.push_back(static_cast<unsigned char>(value >> 8));
        return *this;
    }
    ByteWriter& raw(const void* data, size_t size) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }
    ByteWriter& raw(const Bytes& more) { return raw(more.data(), more.size()); }
    ByteWriter& fill(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    // A typed record.
    ByteWriter& record(uint32_t id, uint32_t kind, const Bytes& data) {
        // The size field follows from the data, so a row that needs a wrong size writes the twelve
        // bytes of the record head itself with u32.
        return u32(id).u32(static_cast<uint32_t>(data.size())).u32(kind).raw(data);
    }
    // A 'CUS5' head over the given record bytes.
    ByteWriter& cus5(const Bytes& records, uint32_t count, uint32_t stringMode = 0) {
        // 20 is the length of the head behind the size field: two 16-bit and four 32-bit values.
        // The data byte count is left at 0, which the reader accepts; an archive written by a bag
        // carries the real number there, as the golden tests show.
        return u32(CCustomData::kTag)
            .u32(static_cast<uint32_t>(20 + records.size()))
            .u16(1)
            .u16(0)
            .u32(count)
            .u32(0)
            .u32(stringMode)
            .u32(0)
            .raw(records);
    }
};

Bytes le32(uint32_t value) { return ByteWriter().u32(value).bytes; }

Bytes Archived(const CCustomData& bag) {
    // Serialize serves storing and loading alike, so it is called on a non-const bag; the cast is
    // for the storing direction only.
    return StoreBytes([&](CXArchive& archive) { const_cast<CCustomData&>(bag).Serialize(archive); });
}

// Replaces what the bag held. On false the bag is left empty, as
// MalformedFormsGiveFalseAndAnEmptyBag checks.
bool Load(CCustomData& bag, const Bytes& bytes) {
    return CCustomData::SerializeFromData(bag, bytes.data(), bytes.size());
}

CCustomData BagWithInt(uint32_t id, int value) {
    CCustomData bag;
    bag.SetInt(id, value);
    return bag;
}

// One record of every kind a setter writes.
CCustomData RichBag() {
    // The values sit where a wrong width or sign would show: 4000000000 does not fit an int, 1 <<
    // 63 does not fit a signed 64-bit value, and 250 would turn negative as a signed char.
    CCustomData bag;
    bag.SetInt(xFourCC("INT "), -7);
    bag.SetUInt(xFourCC("UINT"), 4000000000u);
    bag.SetLong(xFourCC("LONG"), -5);
    bag.SetULong(xFourCC("ULON"), 6);
    bag.SetLongInt(xFourCC("LLON"), -(1LL << 40));
    bag.SetULongInt(xFourCC("ULLO"), 1ULL << 63);
    bag.SetSizet(xFourCC("SIZE"), 12345);
    bag.SetChar(xFourCC("CHAR"), -3);
    bag.SetUChar(xFourCC("UCHR"), 250);
    bag.SetBool(xFourCC("BOOL"), 1);
    bag.SetFloat(xFourCC("FLOA"), 1.5f);
    bag.SetDouble(xFourCC("DOUB"), -2.25);
    // Null on purpose: pointers are stored as zero, so another value would make the bag differ
    // from its copy read back.
    bag.SetPtr(xFourCC("PTR6"), nullptr);
    const unsigned char binary[] = {0, 1, 0x80, 0xFF};
    bag.SetBinary(xFourCC("BIN "), binary, sizeof binary);
    bag.SetString(xFourCC("UTF8"), "h\xC3\xA9llo");
    bag.SetStringW(xFourCC("UNIC"), L"w\u00E9de");
    CXStringArray strings;
    strings.Add("one");
    // An empty string in the middle shows that two zeros in a row do not end the list.
    strings.Add("");
    strings.Add("three");
    bag.SetStringArray(xFourCC("U8TR"), strings);
    bag.SetTime(xFourCC("TIME"), CXTime(1700000000L));
    const int elements[] = {3, 1, 4, 1, 5};
    bag.SetArray(xFourCC("ARRA"), elements, 5, sizeof(int));
    CCustomData inner = BagWithInt(kA, 99);
    inner.SetString(kB, "inner");
    bag.SetCustomData(xFourCC("CDA2"), inner);
    return bag;
}

// ---- golden bytes ----

TEST(CustomDataTest, OneIntRecordArchivesAsHeadAndRecord) {
    // Written out field by field rather than with cus5, as the data byte count is 4 here. The size
    // 36 is 20 for the rest of the head plus a record of 12 bytes of head and 4 of data.
    const Bytes expected = ByteWriter()
                               .u32(0x43555335)  // 'CUS5'
                               .u32(36)          // 20 + one 16-byte record
                               .u16(1)           // version
                               .u16(0)           // filler
                               .u32(1)           // record count
                               .u32(4)           // data bytes
                               .u32(0)           // string mode
                               .u32(0)
                               .u32(kA)          // id
                               .u32(4)           // data size
                               .u32(0x20494E54)  // ' INT'
                               .u32(0xFFFFFFF9)  // -7
                               .bytes;
    EXPECT_EQ(Archived(BagWithInt(kA, -7)), expected);
    CCustomData bag;
    ASSERT_TRUE(Load(bag, expected));
    EXPECT_TRUE(bag.IsEqual(BagWithInt(kA, -7)));
}

TEST(CustomDataTest, EmptyBagArchivesAsTagAndZeroSize) {
    // A bag without records stores no head after its size, so the form is eight bytes long.
    const Bytes expected = ByteWriter().u32(0x43555335).u32(0).bytes;
    EXPECT_EQ(Archived(CCustomData()), expected);
    // Starts with a record, so that reading the empty form has to remove it.
    CCustomData bag = BagWithInt(kA, 1);
    LoadBytes(expected, [&](CXArchive& archive) { bag.Serialize(archive); });
    EXPECT_FALSE(bag.HasData());
}

TEST(CustomDataTest, NestedBagArchivesItsRecordsInsideOneRecord) {
    CCustomData outer;
    outer.SetCustomData(kB, BagWithInt(kA, 5));
    // The nested bag goes in as bare records without a tag or head of its own. Its one record
    // takes 12 + 4 = 16 bytes, which makes the outer size 20 + 12 + 16 = 48.
    const Bytes inner = ByteWriter().record(kA, kCustomInt, le32(5)).bytes;
    const Bytes expected = ByteWriter()
                               .u32(0x43555335)
                               .u32(20 + 12 + 16)
                               .u16(1)
                               .u16(0)
                               .u32(1)
                               .u32(16)  // the nested record's data: one inner record
                               .u32(0)
                               .u32(0)
                               .record(kB, 0x43444132, inner)  // 'CDA2'
                               .bytes;
    EXPECT_EQ(Archived(outer), expected);
    CCustomData nested;
    ASSERT_TRUE(outer.GetCustomData(kB, nested));
    int value = 0;
    EXPECT_TRUE(nested.GetInt(kA, value, 0));
    EXPECT_EQ(value, 5);
}

// ---- round trips ----

TEST(CustomDataTest, EveryKindSurvivesSerialiseAndRead) {
    const CCustomData rich = RichBag();
    unsigned long long size = 0;
    // The block belongs to the caller and goes back through CCustomData::Free; it can be freed
    // right after the read, as the new bag keeps its own records.
    void* data = rich.SerializeToData(size);
    ASSERT_NE(data, nullptr);
    CCustomData back;
    EXPECT_TRUE(back.SerializeFromData(data, size));
    CCustomData::Free(data);
    EXPECT_TRUE(back.IsEqual(rich));
    EXPECT_EQ(back.GetIDCount(), rich.GetIDCount());

    int i = 0;
    EXPECT_TRUE(back.GetInt(xFourCC("INT "), i, 0));
    EXPECT_EQ(i, -7);
    long l = 0;
    EXPECT_TRUE(back.GetLong(xFourCC("LONG"), l, 0));
    EXPECT_EQ(l, -5);
    unsigned long long ull = 0;
    EXPECT_TRUE(back.GetULongInt(xFourCC("ULLO"), ull, 0));
    EXPECT_EQ(ull, 1ULL << 63);
    CXTString<wchar_t> wide;
    EXPECT_TRUE(back.GetStringW(xFourCC("UNIC"), wide, L""));
    EXPECT_TRUE(wide == L"w\u00E9de");
    CXStringArray strings;
    EXPECT_EQ(back.GetStringArray(xFourCC("U8TR"), strings), 3u);
    EXPECT_TRUE(strings[2] == "three");
    CXTime time;
    EXPECT_TRUE(back.GetTime(xFourCC("TIME"), time, CXTime(0L)));
    EXPECT_EQ(time.GetTime(), 1700000000L);
    CCustomData nested;
    ASSERT_TRUE(back.GetCustomData(xFourCC("CDA2"), nested));
    CXTString<char> text;
    EXPECT_TRUE(nested.GetString(kB, text, ""));
    EXPECT_TRUE(text == "inner");
}

TEST(CustomDataTest, PointersAreStoredAsZero) {
    CCustomData bag;
    int target = 0;
    bag.SetPtr(kA, &target);
    EXPECT_EQ(bag.GetPtr(kA), &target) << "in-process the pointer is kept";
    // A pointer inside a nested bag must be cleared as well, so storing has to go down into nested
    // records.
    CCustomData nested;
    nested.SetPtr(kB, &target);
    bag.SetCustomData(kC, nested);
    bag.SetTime(xFourCC("TIME"), CXTime(86400L));

    CCustomData back;
    ASSERT_TRUE(Load(back, Archived(bag)));
    // Starts as a real address, so a getter that wrote nothing would be noticed.
    void* pointer = &target;
    EXPECT_TRUE(back.GetPtr(kA, pointer));
    EXPECT_EQ(pointer, nullptr);
    CCustomData backNested;
    ASSERT_TRUE(back.GetCustomData(kC, backNested));
    EXPECT_EQ(backNested.GetPtr(kB), nullptr);
    uint32_t size = 0;
    const unsigned char* time = static_cast<const unsigned char*>(back.GetCustomPtr(xFourCC("TIME"), size));
    // 56 bytes is the size of a struct tm on 64-bit Linux, whose last eight bytes point to the
    // zone name. Stored as it stands, that address would mean nothing to another process.
    ASSERT_EQ(size, 56u);
    EXPECT_EQ(Bytes(time + 48, time + 56), Bytes(8, 0)) << "zone pointer";
}

TEST(CustomDataTest, TimeReadsBackAsTheSameInstantInAnyZone) {
    const char* saved = std::getenv("TZ");
    // Copied at once, since setenv may invalidate the text getenv returned. The pointer saved is
    // used afterwards only to tell an unset variable from a set one.
    const std::string previous = saved ? saved : "";
    CCustomData bag;
    setenv("TZ", "AAA-9", 1);  // nine hours east of UTC
    // The C library takes up the changed variable here; the bag is then written in one zone and
    // read in another.
    tzset();
    bag.SetTime(kA, CXTime(1700000000L));
    const Bytes stored = Archived(bag);
    setenv("TZ", "BBB+5", 1);  // five hours west
    tzset();
    CCustomData back;
    ASSERT_TRUE(Load(back, stored));
    CXTime time;
    EXPECT_TRUE(back.GetTime(kA, time, CXTime(0L)));
    EXPECT_EQ(time.GetTime(), 1700000000L);
    // The fields are UTC: 2023-11-14 22:13:20.
    uint32_t size = 0;
    const unsigned char* fields = static_cast<const unsigned char*>(back.GetCustomPtr(kA, size));
    int32_t hour = 0;
    // Offset 8 is the third int, the hour after seconds and minutes. In the writing zone, nine
    // hours ahead, it would have been 7 instead of 22.
    std::memcpy(&hour, fields + 8, 4);
    EXPECT_EQ(hour, 22);
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    CCustomData negative;
    // -1, the usual mark of a failed time conversion, leaves no record at all.
    negative.SetTime(kA, CXTime(-1L));
    EXPECT_FALSE(negative.HasData(kA));
}

// ---- older forms ----

TEST(CustomDataTest, OlderUntypedFormsReadWithTheirStringMode) {
    // 'CUST': narrow strings; each record id, n, continuation, data, 3 filler.
    const Bytes narrowRecords = ByteWriter()
                                    .u32(kA).u32(4).u32(1).raw("abc", 4).fill(3)
                                    .u32(kB).u32(4).u32(0).u32(7).fill(3)
                                    .u32(kC).u32(4).u32(0).u32(8).fill(3)  // after the last: ignored
                                    .bytes;
    // Each old record takes 12 + 4 + 3 = 19 bytes. The continuation is 1 in the first record and 0
    // in the second, so reading ends there and the third is not counted, although the size field
    // covers it.
    CCustomData narrow;
    ASSERT_TRUE(Load(narrow, ByteWriter().u32(xFourCC("CUST")).u32(uint32_t(narrowRecords.size())).raw(narrowRecords).bytes));
    EXPECT_EQ(narrow.GetStringMode(), uint32_t(kCustomStringsNarrow));
    EXPECT_EQ(narrow.GetIDCount(), 2u);
    EXPECT_EQ(narrow.GetDataKindOf(kA), uint32_t(kCustomUntyped));
    CXTString<char> text;
    EXPECT_TRUE(narrow.GetString(kA, text, ""));
    EXPECT_TRUE(text == "abc");
    int value = 0;
    EXPECT_TRUE(narrow.GetInt(kB, value, 0)) << "an untyped bag answers any kind of the right size";
    EXPECT_EQ(value, 7);

    // 'CUSU': UTF-16 strings.
    const unsigned char utf16[] = {'h', 0, 0xE9, 0, 0, 0};
    // The six bytes are two UTF-16 units and a zero unit, low byte first; GetString gives them
    // back as UTF-8, where the second character takes the two bytes C3 A9.
    const Bytes wideRecords = ByteWriter().u32(kA).u32(6).u32(0).raw(utf16, 6).fill(3).bytes;
    CCustomData wide;
    ASSERT_TRUE(Load(wide, ByteWriter().u32(xFourCC("CUSU")).u32(uint32_t(wideRecords.size())).raw(wideRecords).bytes));
    EXPECT_EQ(wide.GetStringMode(), uint32_t(kCustomStringsUTF16));
    EXPECT_TRUE(wide.GetString(kA, text, ""));
    EXPECT_TRUE(text == "h\xC3\xA9");

    // A record cut short ends the conversion before it.
    const Bytes cut = ByteWriter().u32(kA).u32(4).u32(1).raw("abc", 4).fill(3).u32(kB).u32(40).u32(0).u32(1).bytes;
    // The second record claims 40 bytes but has 4. Unlike the typed form, where such a record
    // makes the whole load fail, the old form keeps the records read so far and reports success.
    CCustomData partial;
    ASSERT_TRUE(Load(partial, ByteWriter().u32(xFourCC("CUST")).u32(uint32_t(cut.size())).raw(cut).bytes));
    EXPECT_EQ(partial.GetIDCount(), 1u);
}

TEST(CustomDataTest, OlderNestedFormsRead) {
    const Bytes inner = ByteWriter().record(kA, kCustomInt, le32(42)).bytes;
    // 'CUS4' reads as 'CUS5'; its 'CDAT' record carries the archive head first.
    const Bytes cdat = ByteWriter().u16(1).u16(0).u32(1).u32(4).u32(0).u32(0).raw(inner).bytes;
    CCustomData bag;
    Bytes stored = ByteWriter().cus5(ByteWriter().record(kB, kCustomOldNested, cdat).bytes, 1).bytes;
    stored[0] = '4';  // 'CUS4'
    ASSERT_TRUE(Load(bag, stored));
    CCustomData nested;
    ASSERT_TRUE(bag.GetCustomData(kB, nested));
    int value = 0;
    EXPECT_TRUE(nested.GetInt(kA, value, 0));
    EXPECT_EQ(value, 42);

    // A 'CDAT' whose head names an untyped bag is refused.
    Bytes untypedHead = cdat;
    // Offset 12 is the string mode, behind version, filler, record count and data byte count (2 +
    // 2 + 4 + 4). The outer load still succeeds; the refusal comes only when the nested bag is
    // asked for.
    untypedHead[12] = 2;
    ASSERT_TRUE(Load(bag, ByteWriter().cus5(ByteWriter().record(kB, kCustomOldNested, untypedHead).bytes, 1).bytes));
    EXPECT_FALSE(bag.GetCustomData(kB, nested));

    // Inside an untyped bag a nested bag is itself in the untyped form.
    const Bytes oldInner = ByteWriter().u32(kA).u32(4).u32(0).raw("xyz", 4).fill(3).bytes;
    const Bytes outer = ByteWriter().u32(kB).u32(uint32_t(oldInner.size())).u32(0).raw(oldInner).fill(3).bytes;
    ASSERT_TRUE(Load(bag, ByteWriter().u32(xFourCC("CUST")).u32(uint32_t(outer.size())).raw(outer).bytes));
    // The record data is itself a run of old records without a tag, so the string mode of the
    // nested bag can only come from the outer one.
    ASSERT_TRUE(bag.GetCustomData(kB, nested));
    EXPECT_EQ(nested.GetStringMode(), uint32_t(kCustomStringsNarrow));
    CXTString<char> text;
    EXPECT_TRUE(nested.GetString(kA, text, ""));
    EXPECT_TRUE(text == "xyz");
}

// A nested bag is read into a block of its own, which the bag it goes to
// took only after making its lock and its record index: either refused
// its memory lost the block. Each refusal now throws with the block freed
// and the bag handed in left empty; each read that ends finds the record.
TEST(CustomDataTest, NestedReadRefusedItsMemoryLosesNothing) {
    CCustomData typed;
    typed.SetCustomData(kB, BagWithInt(kA, 5));
    const Bytes oldInner = ByteWriter().u32(kA).u32(4).u32(0).u32(5).fill(3).bytes;
    const Bytes outer = ByteWriter().u32(kB).u32(uint32_t(oldInner.size())).u32(0).raw(oldInner).fill(3).bytes;
    CCustomData untyped;
    ASSERT_TRUE(Load(untyped, ByteWriter().u32(xFourCC("CUST")).u32(uint32_t(outer.size())).raw(outer).bytes));
    // Both bags answer the same value by different ways: the nested records of the untyped one are
    // in the old form and have to be converted first.
    for (const CCustomData* bag : {&typed, &untyped}) {
        SCOPED_TRACE(bag == &typed ? "typed" : "untyped");
        // Refusal number 0 refuses nothing; the run only counts the blocks, so that the loop below
        // is known to have several points to fail at.
        const RefusalRun unrefused = CountedMemoryRefusal::Run(0, [&] {
            CCustomData nested;
            bag->GetCustomData(kB, nested);
        });
        ASSERT_FALSE(unrefused.threw);
        ASSERT_GT(unrefused.blocks, 1u);
        RefuseEachBlock([&](uint64_t refused) {
            CCustomData nested;
            bool found = false;
            const bool threw = CountedMemoryRefusal::Run(refused, [&] { found = bag->GetCustomData(kB, nested); }).threw;
            int value = 0;
            // The record may be there only if the read did not throw; after a refusal the bag must
            // not answer for it.
            EXPECT_EQ(nested.GetInt(kA, value, 0), !threw);
            if (!threw) {
                EXPECT_TRUE(found);
                EXPECT_EQ(value, 5);
            }
        });
    }
}

// ---- malformed input ----

TEST(CustomDataTest, MalformedFormsGiveFalseAndAnEmptyBag) {
    const Bytes good = ByteWriter().record(kA, kCustomInt, le32(1)).bytes;
    // Tag and size fill the bytes 0 to 7, so b[4] changes the size and b[8] the version. The rows
    // range from a size of 10, less than the 20-byte head, to a record that claims 100 bytes and
    // has 4.
    struct Row {
        const char* name;
        Bytes bytes;
    } rows[] = {
        {"size below the head", ByteWriter().u32(CCustomData::kTag).u32(10).fill(30).bytes},
        {"head cut short", ByteWriter().u32(CCustomData::kTag).u32(36).u16(1).bytes},
        {"wrong version", [&] { Bytes b = ByteWriter().cus5(good, 1).bytes; b[8] = 2; return b; }()},
        {"record past its buffer", ByteWriter().cus5(ByteWriter().u32(kA).u32(100).u32(kCustomInt).u32(1).bytes, 1).bytes},
        {"record head cut", ByteWriter().cus5(ByteWriter().raw(good).u32(kB).u32(0).bytes, 2).bytes},
        {"count beyond the bytes", ByteWriter().cus5(good, 1000).bytes},
        {"size beyond the data", [&] { Bytes b = ByteWriter().cus5(good, 1).bytes; b[4] = 200; return b; }()},
        {"text without its zero", ByteWriter().cus5(ByteWriter().record(kA, kCustomUTF8, Bytes{'a', 'b', 'c'}).bytes, 1).bytes},
        {"string mode unknown", ByteWriter().cus5(good, 1, 9).bytes},
        {"unknown tag", ByteWriter().u32(xFourCC("XXXX")).u32(0).bytes},
        {"untyped size beyond the data", ByteWriter().u32(xFourCC("CUST")).u32(1000).u32(1).bytes},
        {"garbage", Text("not a bag at all")},
        {"three bytes", Bytes{0x35, 0x53, 0x55}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Holds a record beforehand, since a refused load must also clear what was there.
        CCustomData bag = BagWithInt(kC, 3);
        EXPECT_FALSE(Load(bag, row.bytes));
        EXPECT_FALSE(bag.HasData());
        EXPECT_EQ(bag.GetIDCount(), 0u);
    }
}

TEST(CustomDataTest, ArchiveReadOfAMalformedFormThrowsFileCauseOne) {
    const Bytes bytes = ByteWriter().u32(xFourCC("XXXX")).u32(0).bytes;
    CCustomData bag = BagWithInt(kA, 1);
    int cause = -1;
    try {
        LoadBytes(bytes, [&](CXArchive& archive) { bag.Serialize(archive); });
    } catch (CXFileException* exception) {
        // The cause is read inside the handler because XDeleteThreadException disposes of the
        // exception afterwards.
        cause = exception->GetCause();
    }
    XDeleteThreadException();
    EXPECT_EQ(cause, kFileGeneric);
    EXPECT_FALSE(bag.HasData());
}

TEST(CustomDataTest, LaterRecordOfAnIdWinsWhenRead) {
    const Bytes records = ByteWriter()
                              .record(kA, kCustomInt, le32(1))
                              .record(kB, kCustomInt, le32(2))
                              .record(kA, kCustomInt, le32(3))
                              .bytes;
    CCustomData bag;
    ASSERT_TRUE(Load(bag, ByteWriter().cus5(records, 3).bytes));
    EXPECT_EQ(bag.GetIDCount(), 2u);
    uint32_t size = 0;
    bag.GetData(size);
    EXPECT_EQ(size, 32u) << "the earlier record is dropped";
    int value = 0;
    EXPECT_TRUE(bag.GetInt(kA, value, 0));
    EXPECT_EQ(value, 3);
    // Removing kB closes the gap in the buffer, after which kA must still be found with its later
    // value.
    EXPECT_TRUE(bag.RemoveCustom(kB));
    EXPECT_TRUE(bag.GetInt(kA, value, 0));
    EXPECT_EQ(value, 3);
}

TEST(CustomDataTest, RandomAndTruncatedBytesNeverFault) {
    // A fixed seed makes a failing input come back on the next run.
    std::mt19937 random(20261212);
    const Bytes rich = Archived(RichBag());
    auto exercise = [](const Bytes& bytes) {
        CCustomData bag;
        Load(bag, bytes);
        // Whatever was accepted must answer every query safely.
        bag.DumpCustomData(true, 0);
        for (uint32_t i = 0, kind = 0; i < bag.GetIDCount(); ++i) {
            const uint32_t id = bag.GetIDByIndex(i, kind);
            CCustomData nested;
            bag.GetCustomData(id, nested);
            CXTString<char> text;
            CXTString<wchar_t> wide;
            bag.GetString(id, text, "");
            bag.GetStringA(id, text, "");
            bag.GetStringW(id, wide, L"");
            CXStringArray strings;
            bag.GetStringArray(id, strings);
            CXTime time;
            bag.GetTime(id, time, CXTime(0L));
            CXSingleLock lock;
            uint32_t count = 0;
            bag.GetArray(id, count, 4, &lock);
        }
        unsigned long long size = 0;
        void* again = bag.SerializeToData(size);
        CCustomData copy;
        // An empty bag serialises to null and size 0, which reads back as false; so the answer has
        // to equal HasData.
        EXPECT_EQ(copy.SerializeFromData(again, size), bag.HasData());
        CCustomData::Free(again);
    };
    for (size_t length = 0; length < rich.size(); ++length)
        exercise(Bytes(rich.begin(), rich.begin() + length));
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes = rich;
        // Overwrites one to eight bytes at random places; the rest of the archive stays plausible,
        // so the damage reaches deep into the reading.
        for (int flips = 1 + round % 8; flips > 0; --flips)
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        exercise(bytes);
    }
    const uint32_t tags[] = {CCustomData::kTag, xFourCC("CUS4"), xFourCC("CUST"), xFourCC("CUSU"), 0};
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes(random() % 200);
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(random() % 4 == 0 ? 0 : random());
        // Most wholly random input would fail at the tag. With a known tag and a size one below,
        // equal to or one above the true remainder, reading can go on into the records. For
        // exactly eight bytes the low case wraps to 0xFFFFFFFF.
        if (bytes.size() >= 8) {
            const uint32_t tag = tags[round % 5];
            std::memcpy(bytes.data(), &tag, 4);
            const uint32_t size = static_cast<uint32_t>(bytes.size() - 8 + (round % 3) - 1);
            std::memcpy(bytes.data() + 4, &size, 4);
        }
        exercise(bytes);
    }
}

TEST(CustomDataTest, DeeplyNestedBagsListAndArchiveWithinBounds) {
    CCustomData bag = BagWithInt(kA, 0);
    for (int depth = 0; depth < 300; ++depth) {
        // Each round wraps the bag in one more record and adds 12 bytes, so 300 levels come to 16
        // + 3600 record bytes.
        CCustomData outer;
        outer.SetCustomData(kB, bag);
        bag = outer;
    }
    const CXTString<char> listing = bag.DumpCustomData(true, 0);
    EXPECT_GT(listing.GetLength(), 0);
    CCustomData back;
    ASSERT_TRUE(Load(back, Archived(bag)));
    EXPECT_TRUE(back.IsEqual(bag));
}

// ---- records ----

TEST(CustomDataTest, ReplacingWithAnotherSizeMovesTheRecordToTheEnd) {
    CCustomData bag;
    bag.SetInt(kA, 1);
    uint32_t size = 0;
    bag.GetData(size);
    EXPECT_EQ(size, 16u);
    bag.SetInt(kB, 2);
    // The double needs 8 bytes instead of 4, so the record cannot be overwritten in place and goes
    // behind kB. Asked for as an int, it gives false and the default.
    bag.SetDouble(kA, 2.5);
    int value = 0;
    EXPECT_FALSE(bag.GetInt(kA, value, -1));
    EXPECT_EQ(value, -1);
    uint32_t kind = 0;
    EXPECT_EQ(bag.GetIDByIndex(0, kind), kB);
    EXPECT_EQ(bag.GetIDByIndex(1, kind), kA);
    EXPECT_EQ(kind, uint32_t(kCustomDouble));
    EXPECT_EQ(bag.GetIDByIndex(2, kind), 0xFFFFFFFFu);
    EXPECT_EQ(kind, 0u);
    bag.GetData(size);
    EXPECT_EQ(size, 16u + 20u);
}

TEST(CustomDataTest, RemovingRecordsKeepsTheOthersReachable) {
    CCustomData bag;
    for (int i = 0; i < 40; ++i)
        bag.SetInt(0x1000 + i, i);
    // Removes 14 of the 40 records, the ids 0x1000, 0x1003 and so on to 0x1027; the others must be
    // found though records before them are gone.
    for (int i = 0; i < 40; i += 3)
        EXPECT_TRUE(bag.RemoveCustom(0x1000 + i));
    EXPECT_FALSE(bag.RemoveCustom(0x1000));
    for (int i = 0; i < 40; ++i) {
        int value = -1;
        EXPECT_EQ(bag.GetInt(0x1000 + i, value, -1), i % 3 != 0) << i;
        if (i % 3 != 0) {
            EXPECT_EQ(value, i);
        }
    }
}

TEST(CustomDataTest, RemovingTheOnlyRecordEmptiesTheBag) {
    const Bytes wide = ByteWriter().u32(kA).u32(4).u32(0).u32(5).fill(3).bytes;
    CCustomData bag;
    ASSERT_TRUE(Load(bag, ByteWriter().u32(xFourCC("CUSU")).u32(uint32_t(wide.size())).raw(wide).bytes));
    EXPECT_TRUE(bag.RemoveCustom(kA));
    EXPECT_FALSE(bag.HasData());
    // The string mode goes with the last record; an emptied bag no longer counts as one with
    // UTF-16 strings.
    EXPECT_EQ(bag.GetStringMode(), 0u);
    uint32_t size = 1;
    EXPECT_EQ(bag.GetData(size), nullptr);
    EXPECT_EQ(size, 0u);
}

// Replacing a value by one of another size removed the old record before
// the buffer grew: a refused growth left the bag with neither value. Each
// refusal now leaves the bag as it was or as the replacement leaves it, and
// the bag takes the replacement afterwards as an untouched one does.
TEST(CustomDataTest, RefusedReplacementKeepsTheOldValue) {
    const std::string longText(200, 'n');
    const Bytes untypedRecord = ByteWriter().u32(kA).u32(4).u32(0).raw("abc", 4).fill(3).bytes;
    const int few[] = {1, 2, 3};
    const std::vector<int> many(100, 7);
    const struct {
        const char* what;
        // fill runs with all its memory and replace is what gets refused, so each failure falls
        // within the replacement.
        std::function<void(CCustomData&)> fill;
        std::function<void(CCustomData&)> replace;
    } rows[] = {
        // The first buffer is 128 bytes: a longer only record takes a new one.
        {"the only record", [](CCustomData& bag) { bag.SetString(kA, "old"); },
         [&](CCustomData& bag) { bag.SetString(kA, longText.c_str()); }},
        {"a record among others",
         [](CCustomData& bag) {
             bag.SetInt(kA, 1);
             bag.SetString(kB, "old");
             bag.SetInt(kC, 3);
         },
         [&](CCustomData& bag) { bag.SetString(kB, longText.c_str()); }},
        // The buffer shrinks behind a shorter record.
        {"a shorter record",
         [&](CCustomData& bag) {
             bag.SetString(kA, longText.c_str());
             bag.SetInt(kB, 2);
         },
         [](CCustomData& bag) { bag.SetString(kA, "new"); }},
        {"an array of another length",
         [&](CCustomData& bag) {
             bag.SetArray(kA, few, 3, sizeof(int));
             bag.SetInt(kB, 2);
         },
         [&](CCustomData& bag) { bag.SetArray(kA, many.data(), uint32_t(many.size()), sizeof(int)); }},
        // Replacing the only record empties the bag first, string mode and all.
        {"an older bag's only record",
         [&](CCustomData& bag) {
             Load(bag, ByteWriter().u32(xFourCC("CUST")).u32(uint32_t(untypedRecord.size())).raw(untypedRecord).bytes);
         },
         [&](CCustomData& bag) { bag.SetString(kA, longText.c_str()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CCustomData unrefused;
        row.fill(unrefused);
        const Bytes before = Archived(unrefused);
        row.replace(unrefused);
        const Bytes after = Archived(unrefused);
        // Equal bytes would make the check in the loop pass whatever happened.
        ASSERT_NE(before, after);
        RefuseEachBlock([&](uint64_t refused) {
            CCustomData bag;
            row.fill(bag);
            CountedMemoryRefusal::Run(refused, [&] { row.replace(bag); });
            const Bytes bytes = Archived(bag);
            // Whether the call threw is not asked: a replacement that can do without the refused
            // block may finish, but a state between the two is not allowed.
            EXPECT_TRUE(bytes == before || bytes == after)
                << before.size() << " bytes before, " << after.size() << " after, " << bytes.size() << " left";
            // A second try with memory shows that the refusal left the bag usable.
            row.replace(bag);
            EXPECT_EQ(Archived(bag), after);
        });
    }
}

// Every key, node, material and map carries bags that mostly never hold a
// record, and readers and copies empty them: a bag without records owns no
// memory, whether new, copied from an empty one or emptied, and an emptied bag still takes records afterwards.
TEST(CustomDataTest, BagsWithoutRecordsAllocateNothing) {
    // Filled before the watch starts, since records do need memory.
    CCustomData used;
    used.SetInt(kA, 1);
    CCustomData removed;
    removed.SetInt(kA, 1);
    {
        AllocationWatch watch;
        CCustomData bag;
        CCustomData const empty;
        CCustomData copy(empty);
        bag.RemoveAll();
        bag = empty;
        copy.RemoveAll();
        used.RemoveAll();
        EXPECT_TRUE(removed.RemoveCustom(kA));
        EXPECT_EQ(AllocationWatch::total, 0u);
    }
    for (CCustomData* bag : {&used, &removed}) {
        EXPECT_FALSE(bag->HasData(kA));
        // Forty records of 16 bytes need 640, so the buffer of 128 bytes a bag starts with has to
        // grow too.
        for (uint32_t id = 1; id <= 40; ++id)
            bag->SetInt(id, int(id));
        int value = 0;
        EXPECT_TRUE(bag->GetInt(33, value, 0));
        EXPECT_EQ(value, 33);
        EXPECT_EQ(bag->GetIDCount(), 40u);
    }
}

// A scene's save and its checksums pass every key's and node's bag: a bag
// nothing was ever written to is read and stored without making its lock,
// in the same stored form as an emptied one.
TEST(CustomDataTest, ReadingAndStoringAFreshBagAllocateNothing) {
    CCustomData emptied;
    emptied.SetInt(kA, 1);
    emptied.RemoveAll();
    CCustomData fresh;
    CCustomDataMemFile file(2048);
    CXArchive archive(&file, CXArchive::store, 4096);
    archive << uint32_t(0);  // the archive makes its buffer with the first value
    {
        AllocationWatch watch;
        // Starts at 1, as size does below, so that a call which leaves it unwritten fails the
        // check for 0.
        uint32_t kind = 1;
        EXPECT_EQ(fresh.GetIDByIndex(0, kind), 0xFFFFFFFFu);
        EXPECT_EQ(kind, 0u);
        EXPECT_EQ(fresh.GetChecksum(kA), emptied.GetChecksum(kA));
        unsigned long long size = 1;
        EXPECT_EQ(fresh.SerializeToData(size), nullptr);
        EXPECT_EQ(size, 0u);
        fresh.FreeExtra();
        // The archive's buffer of 4096 bytes has room for the eight bytes an empty bag writes, so
        // a block counted here comes from the bag.
        fresh.Serialize(archive);
        EXPECT_EQ(AllocationWatch::total, 0u);
    }
    CXStringArray strings;
    EXPECT_EQ(fresh.GetStrings(kA, &strings, true), 0u);
    EXPECT_EQ(fresh.DumpCustomData(false, 0), emptied.DumpCustomData(false, 0));
    EXPECT_EQ(Archived(fresh), Archived(emptied));
}

TEST(CustomDataTest, ChangeIdMovesTheRecord) {
    CCustomData bag;
    bag.SetInt(kA, 1);
    bag.SetInt(kB, 2);
    // The target id is taken: the record that held kB is dropped and kA's value 1 takes its id, so
    // one record is left.
    EXPECT_TRUE(bag.ChangeID(kA, kB));
    int value = 0;
    EXPECT_FALSE(bag.HasData(kA));
    EXPECT_TRUE(bag.GetInt(kB, value, 0));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(bag.GetIDCount(), 1u);
    EXPECT_FALSE(bag.ChangeID(kC, kA));
    EXPECT_TRUE(bag.ChangeID(kB, kB)) << "renaming to its own id keeps the record";
    EXPECT_TRUE(bag.HasData(kB));
}

TEST(CustomDataTest, ChecksumSignExtendsEachByte) {
    CCustomData bag;
    const unsigned char byte = 0x80;
    bag.SetBinary(kA, &byte, 1);
    // This is FNV-1a with one difference: the byte is widened as a signed char, so 0x80 enters the
    // XOR as 0xFFFFFF80. Treating it as unsigned would change the checksum of data with bytes from
    // 0x80 up. A missing record gives the start value.
    EXPECT_EQ(bag.GetChecksum(kA), (0x811C9DC5u ^ 0xFFFFFF80u) * 16777619u);
    EXPECT_EQ(bag.GetChecksum(kB), 0x811C9DC5u);
}

TEST(CustomDataTest, EqualityComparesIdsKindsAndBytes) {
    CCustomData ab, ac, ab2;
    ab.SetInt(kA, 1);
    ab.SetInt(kB, 2);
    ac.SetInt(kA, 1);
    ac.SetInt(kC, 2);
    ab2.SetInt(kB, 2);
    ab2.SetInt(kA, 1);
    EXPECT_FALSE(ab.IsEqual(ac));
    EXPECT_TRUE(ab.IsEqual(ab2)) << "order in the buffer does not matter";
    EXPECT_TRUE(CCustomData().IsEqual(CCustomData()));
    // Same size and bytes as the int 1, so only the kind can tell the two bags apart.
    ab2.SetUInt(kA, 1);
    EXPECT_FALSE(ab.IsEqual(ab2)) << "same bytes, other kind";
}

TEST(CustomDataTest, CopyAndCopyIdFollowTheirModes) {
    CCustomData source, target;
    source.SetInt(kA, 1);
    source.SetInt(kB, 2);
    target.SetInt(kA, 9);
    // Mode 3 keeps ids the target already has and adds the missing ones; mode 2 overwrites them.
    target.Copy(&source, 3);
    int value = 0;
    target.GetInt(kA, value, 0);
    EXPECT_EQ(value, 9) << "kept";
    EXPECT_TRUE(target.HasData(kB));
    target.Copy(&source, 2);
    target.GetInt(kA, value, 0);
    EXPECT_EQ(value, 1) << "replaced";
    CCustomData some;
    // The list of ids ends with a 0. kC is not in the source, so only kB is copied and counted.
    EXPECT_EQ(some.CopyID(&source, kB, kC, 0u), 1u);
    EXPECT_TRUE(some.HasData(kB));
    EXPECT_FALSE(some.HasData(kA));
    EXPECT_EQ(some.CopyID(nullptr, kA, 0u), 0u);
    // This form makes a new bag that the caller deletes; for an empty source it gives null
    // instead.
    CCustomData* copy = source.Copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->IsEqual(source));
    delete copy;
    EXPECT_EQ(CCustomData().Copy(), nullptr);
}

// A copy refused the lock it makes last lost the record blocks it had made
// (a constructor that throws runs no destructor), and an assignment refused
// its memory left its target emptied. Each refusal now keeps no block of a
// copy and leaves the target of an assignment as it was.
TEST(CustomDataTest, RefusedCopyKeepsNothingAndLeavesTheTarget) {
    CCustomData source = BagWithInt(kA, 7);
    source.SetInt(kB, 8);
    // The copy is made and destroyed within each run, so a block that remains after a refusal can
    // only be one the constructor lost.
    ExpectEachRefusalKeepsNothing([&] {
        const CCustomData copy(source);
        return copy.IsEqual(source);
    });
    // Assignment is all or nothing: after a throw the target archives to the bytes it had before,
    // otherwise to those of the source.
    RefuseEachBlock([&](uint64_t refused) {
        CCustomData target = BagWithInt(kC, 3);
        const Bytes before = Archived(target);
        const bool threw = CountedMemoryRefusal::Run(refused, [&] { target = source; }).threw;
        EXPECT_EQ(Archived(target), threw ? before : Archived(source));
    });
}

// ---- text ----

TEST(CustomDataTest, TextsReadInTheirEncodings) {
    CCustomData bag;
    bag.SetString(kA, "abc");
    EXPECT_EQ(bag.GetDataSize(kA), 4u);
    CXTString<char> text;
    EXPECT_FALSE(bag.GetString(kB, text, "default"));
    EXPECT_TRUE(text == "default");

    bag.SetStringW(kB, L"abc");
    CXTString<wchar_t> wide;
    EXPECT_TRUE(bag.GetStringW(kB, wide, L""));
    EXPECT_TRUE(wide == L"abc");
    // GetStringA reads the same record as wide characters and gives the whole text, unlike
    // GetString below.
    EXPECT_TRUE(bag.GetStringA(kB, text, ""));
    EXPECT_TRUE(text == "abc");
    // GetString reads 'UNIC' as UTF-16 units, as it reads the wide text of a
    // 'CUSU' bag: the 32-bit "abc" ends at its first zero unit.
    EXPECT_TRUE(bag.GetString(kB, text, ""));
    EXPECT_TRUE(text == "a");
    EXPECT_TRUE(bag.GetStringW(kA, wide, L""));
    EXPECT_TRUE(wide == L"abc");

    bag.SetInt(kC, 5);
    EXPECT_TRUE(bag.GetString(kC, text, "other")) << "a record exists";
    EXPECT_TRUE(text == "other");
}

TEST(CustomDataTest, WideTextReadsBackUnitByUnit) {
    const struct {
        const char* name;
        // The last two rows hold units that are no valid characters. They come back unchanged only
        // if nothing on the way checks or replaces them.
        std::wstring units;
    } rows[] = {
        {"characters", L"w\u00E9de \U0001F600"},
        {"lone surrogate", {L'a', wchar_t(0xD800), L'b'}},
        {"above U+10FFFF", {wchar_t(0x110000), L'z'}},
    };
    for (const auto& row : rows) {
        CCustomData bag;
        bag.SetStringW(kA, CXTString<wchar_t>(row.units.c_str()));
        CXTString<wchar_t> wide;
        EXPECT_TRUE(bag.GetStringW(kA, wide, L"default")) << row.name;
        EXPECT_EQ(std::wstring(wide.GetString(), wide.GetLength()), row.units) << row.name;
    }
}

TEST(CustomDataTest, StringListsSplitAtTheirTerminators) {
    CCustomData bag;
    CXStringArray strings;
    bag.SetStrings(kA, &strings, true);
    EXPECT_FALSE(bag.HasData(kA)) << "an empty list stores nothing";
    strings.Add("a");
    strings.Add("bc");
    bag.SetStrings(kA, &strings, true);
    // One letter, then two letters, with a zero after each string: 2 + 3 = 5 bytes.
    EXPECT_EQ(bag.GetDataSize(kA), 5u);
    CXStringArray back;
    // Must be gone after the read, which fills the array anew instead of appending.
    back.Add("stale");
    EXPECT_EQ(bag.GetStrings(kA, &back, false), 0u);
    EXPECT_EQ(bag.GetStrings(kA, &back, true), 2u);
    ASSERT_EQ(back.GetSize(), 2);
    EXPECT_TRUE(back[1] == "bc");

    // 'USTR': UTF-16 strings; trailing units without a terminator are dropped.
    const unsigned char utf16[] = {'x', 0, 0, 0, 'y', 0, 0xE9, 0, 0, 0, 'z', 0};
    bag.SetCustom(kB, utf16, sizeof utf16, kCustomUTF16Strings);
    EXPECT_EQ(bag.GetStringArray(kB, back), 2u);
    EXPECT_TRUE(back[1] == "y\xC3\xA9");
    // With false the record is removed, although the list has strings.
    bag.SetStrings(kA, &strings, false);
    EXPECT_FALSE(bag.HasData(kA));
}

// ---- arrays and nested bags ----

TEST(CustomDataTest, ArraysCheckTheirElementSizeAndHoldTheLock) {
    CCustomData bag;
    const int16_t values[] = {1, 2, 3};
    EXPECT_TRUE(bag.SetArray(kA, values, 3, sizeof(int16_t)));
    // The record holds 4 bytes besides the three values of 2.
    EXPECT_EQ(bag.GetDataSize(kA), 10u);
    uint32_t count = 9;
    // Without a lock to hold, no pointer is given out, even though the element size is right.
    EXPECT_EQ(bag.GetArray(kA, count, 2, nullptr), nullptr);
    {
        CXSingleLock lock;
        // The pointer is used while the caller's lock object holds the bag, which keeps other
        // threads from changing the records under it.
        const int16_t* found = static_cast<const int16_t*>(bag.GetArray(kA, count, 2, &lock));
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(count, 3u);
        EXPECT_EQ(found[2], 3);
        EXPECT_TRUE(lock.IsLocked());
    }
    CXSingleLock lock;
    // The stored element size is 2, so asking with 4 is refused and the count is set back to 0.
    EXPECT_EQ(bag.GetArray(kA, count, 4, &lock), nullptr);
    EXPECT_EQ(count, 0u);
    // Zero elements store nothing and also remove the array that was there.
    EXPECT_FALSE(bag.SetArray(kA, values, 0, 2));
    EXPECT_FALSE(bag.HasData(kA));
}

TEST(CustomDataTest, AddToCustomDataMergesWithOrWithoutKeeping) {
    CCustomData bag;
    CCustomData first;
    first.SetInt(kA, 1);
    bag.AddToCustomData(kC, first, 0);
    CCustomData second;
    second.SetInt(kA, 2);
    second.SetInt(kB, 3);
    // A last argument of 1 keeps values that are already there: kA stays 1 and only kB is added.
    // With 0, further down, kA becomes 2.
    bag.AddToCustomData(kC, second, 1);
    CCustomData nested;
    ASSERT_TRUE(bag.GetCustomData(kC, nested));
    int value = 0;
    nested.GetInt(kA, value, 0);
    EXPECT_EQ(value, 1) << "kept";
    EXPECT_TRUE(nested.GetInt(kB, value, 0));
    EXPECT_EQ(value, 3);
    bag.AddToCustomData(kC, second, 0);
    bag.GetCustomData(kC, nested);
    nested.GetInt(kA, value, 0);
    EXPECT_EQ(value, 2) << "replaced";
    EXPECT_FALSE(bag.GetCustomData(kA, nested));
    // The bag handed in still held kA and kB from the read before; a missing record has to clear
    // it.
    EXPECT_FALSE(nested.HasData());
}

TEST(CustomDataTest, CustomClassesWriteAndReadThemselves) {
    // The bag calls these three: SetCustomClass saves through SaveToCustomData, GetCustomClass
    // loads through LoadFromCustomData and falls back on SetDefaults when the id is missing.
    struct Settings : CCustomDataClass {
        int level = 0;
        bool defaulted = false;
        void SetDefaults() override { level = 5, defaulted = true; }
        void SaveToCustomData(CCustomData& bag) const override { bag.SetInt(kA, level); }
        bool LoadFromCustomData(const CCustomData& bag) override { return bag.GetInt(kA, level, 5); }
    };
    CCustomData bag;
    Settings out;
    out.level = 8;
    bag.SetCustomClass(kB, out);
    Settings in;
    EXPECT_TRUE(bag.GetCustomClass(kB, in));
    EXPECT_EQ(in.level, 8);
    EXPECT_FALSE(bag.GetCustomClass(kC, in));
    EXPECT_TRUE(in.defaulted);
}

TEST(CustomDataTest, RawBuffersAreCheckedWhenTaken) {
    CCustomData bag = RichBag();
    uint32_t size = 0;
    // Detach hands the buffer to the caller and empties the bag; Attach below takes it over again,
    // so nobody frees it here.
    void* buffer = bag.Detach(size);
    EXPECT_FALSE(bag.HasData());
    CCustomData other;
    EXPECT_TRUE(other.Attach(buffer, size));
    EXPECT_TRUE(other.IsEqual(RichBag()));
    // One record head with id 1, a claimed size of 50 and kind ' INT', followed by no data at all.
    const unsigned char broken[] = {1, 0, 0, 0, 50, 0, 0, 0, 'T', 'N', 'I', ' '};
    EXPECT_FALSE(other.SetData(broken, sizeof broken));
    EXPECT_FALSE(other.HasData());
    // Made with Alloc because Attach takes ownership even of a buffer it refuses, and frees it.
    void* copy = CCustomData::Alloc(sizeof broken);
    std::memcpy(copy, broken, sizeof broken);
    EXPECT_FALSE(other.Attach(copy, sizeof broken)) << "freed, not adopted";
    EXPECT_EQ(CCustomData::Alloc(0), nullptr);
}

TEST(CustomDataTest, DumpListsRecordsWithNestedIndent) {
    CCustomData bag;
    bag.SetInt(xFourCC("SIZE"), -4);
    bag.SetDouble(xFourCC("RATE"), 0.5);
    bag.SetBool(xFourCC("ON  "), 7);
    bag.SetUChar(xFourCC("BYTE"), 200);
    // Listed without a sign, where a signed reading would give a negative number.
    bag.SetULongInt(xFourCC("HUGE"), 1ULL << 63);
    bag.SetCustomData(xFourCC("SUB "), BagWithInt(xFourCC("DEEP"), 7));
    EXPECT_STREQ(bag.DumpCustomData(true, 0).GetString(),
                 "SIZE ( INT) : -4\r\n"
                 "RATE (DOUB) : 0.500000\r\n"
                 "ON   (BOOL) : 1\r\n"
                 "BYTE (UCHR) : 200\r\n"
                 "HUGE (ULLO) : 9223372036854775808\r\n"
                 "SUB  (CDA2) : Sub data\r\n"
                 "\tDEEP ( INT) : 7\r\n");
}

// A host may set a locale with a decimal comma for its process or for the
// calling thread: the listing stays the same.
TEST(CustomDataTest, DumpListsRealsWithADotUnderAHostLocale) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    CCustomData bag;
    bag.SetFloat(xFourCC("SIZE"), -1.25f);
    bag.SetDouble(xFourCC("RATE"), 0.5);
    char const* const expected =
        "SIZE (FLOA) : -1.250000\r\n"
        "RATE (DOUB) : 0.500000\r\n";
    for (HostLocale::Kind kind : HostLocale::kKinds) {
        // Sets the locale for this round only. A listing formatted by the C library would then
        // write 0,500000, as its decimal sign follows the locale.
        HostLocale const german(kind);
        EXPECT_STREQ(bag.DumpCustomData(false, 0).GetString(), expected) << HostLocale::NameOf(kind);
    }
}

// ---- locking ----

TEST(CustomDataTest, TwoBagOperationsInOppositeDirectionsDoNotDeadlock) {
    CCustomData a = RichBag();
    CCustomData b = BagWithInt(kA, 1);
    std::thread forward([&] {
        for (int i = 0; i < 3000; ++i) {
            // Here a is the target and b the source, in the other thread it is the reverse. If
            // each operation locked its own bag first, the two threads could wait for each other
            // for ever.
            a = b;
            a.IsEqual(b);
        }
    });
    std::thread backward([&] {
        for (int i = 0; i < 3000; ++i) {
            b.Copy(&a, 2);
            b.IsEqual(a);
        }
    });
    forward.join();
    backward.join();
    // The end state depends on timing, so little is asked of it; what counts is that both joins
    // return.
    EXPECT_TRUE(a.HasData() || b.HasData());
}

// A bag makes its lock on first use and answers reads without one while it
// has none: threads that meet a fresh bag together must end up on one lock,
// or records written through a lock another thread dropped get lost.
TEST(CustomDataTest, ThreadsMeetingFreshBagsShareOneLock) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 1000;
    // All bags are made beforehand and untouched, so each is still without a lock when the threads
    // reach it.
    std::vector<CCustomData> bags(kRounds);
    std::atomic<int> arrived{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // All threads reach each fresh bag together.
                arrived.fetch_add(1);
                // The counter never goes back: round 0 waits for 4 arrivals, round 1 for 8, so no
                // thread starts on a bag before the other three are there.
                while (arrived.load() < (round + 1) * kThreads)
                    std::this_thread::yield();
                // Each thread writes an id of its own, so a record lost between threads lowers the
                // count checked at the end.
                bags[round].SetInt(uint32_t(t + 1), t);
                CCustomData copy(bags[round]);
                int value = t;
                copy.GetInt(uint32_t(t + 1), value, t);
                EXPECT_EQ(value, t);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    int lacking = 0;
    // Read after the joins, so the counts are final: each bag must hold four records.
    for (const CCustomData& bag : bags)
        lacking += bag.GetIDCount() != uint32_t(kThreads);
    EXPECT_EQ(lacking, 0);
}

// Bags that take records without their own setters (copies, reads, nested
// bags, adopted buffers) are read, copied and compared like any other.
TEST(CustomDataTest, BagsFilledWithoutSettersReadAndCopyTheirRecords) {
    const CCustomData source = RichBag();
    const Bytes archived = Archived(source);
    CCustomData holder;
    holder.SetCustomData(kC, source);
    using Bag = std::unique_ptr<CCustomData>;
    struct Fill {
        const char* name;
        // Returns a bag that no setter was called on, so whatever the setters would have prepared
        // has to be in place without them.
        std::function<Bag()> make;
    };
    const Fill fills[] = {
        {"copy", [&] { return Bag(new CCustomData(source)); }},
        {"assign", [&] {
             Bag bag(new CCustomData);
             *bag = source;
             return bag;
         }},
        {"raw", [&] {
             Bag bag(new CCustomData);
             uint32_t size = 0;
             const void* data = source.GetData(size);
             EXPECT_TRUE(bag->SetData(data, size));
             return bag;
         }},
        {"attach", [&] {
             Bag bag(new CCustomData);
             // Detach empties the bag it is called on, so it works on a copy and leaves source for
             // the later comparisons.
             CCustomData copy(source);
             uint32_t size = 0;
             void* data = copy.Detach(size);
             EXPECT_TRUE(bag->Attach(data, size));
             return bag;
         }},
        {"data", [&] {
             Bag bag(new CCustomData);
             EXPECT_TRUE(Load(*bag, archived));
             return bag;
         }},
        {"archive", [&] {
             Bag bag(new CCustomData);
             LoadBytes(archived, [&](CXArchive& archive) { bag->Serialize(archive); });
             return bag;
         }},
        {"nested", [&] {
             Bag bag(new CCustomData);
             EXPECT_TRUE(holder.GetCustomData(kC, *bag));
             return bag;
         }},
    };
    for (const Fill& fill : fills) {
        SCOPED_TRACE(fill.name);
        const Bag bag = fill.make();
        EXPECT_TRUE(bag->IsEqual(source));
        EXPECT_TRUE(source.IsEqual(*bag));
        CCustomData copied(*bag);
        EXPECT_TRUE(copied.IsEqual(source));
        CCustomData merged;
        merged.Copy(bag.get(), 2);
        EXPECT_EQ(merged.GetIDCount(), source.GetIDCount());
        // RichBag has kA only inside its nested bag, not at its own level, so 1 is the count for
        // the INT record alone.
        EXPECT_EQ(merged.CopyID(bag.get(), kA, xFourCC("INT "), 0), 1u);
        const Bag made(bag->Copy());
        ASSERT_TRUE(made);
        EXPECT_TRUE(made->IsEqual(source));
    }
}

}  // namespace
}  // namespace kelvane
