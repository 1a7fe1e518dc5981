// The archive stream: golden bytes of counts, strings, class records and
// object references, the reader's refusals of bad data, and buffering over
// memory and disk files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ArchiveTestTools.h"
#include "ExpectInvalidArg.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {
namespace {

using namespace testing_archive;

// A serialisable object with a value and a reference to another object.
class CArchiveItem : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CArchiveItem)
    int32_t value = 0;
    CXObject* link = nullptr;  // not owned
    // Both directions must keep the same order: four bytes of value, then the link's tag. With a
    // null link the body is therefore 6 bytes, a size the offset sums further down rely on.
    void Serialize(CXArchive& archive) override {
        if (archive.IsStoring()) {
            archive << value;
            archive.WriteObject(link);
        } else {
            archive >> value;
            // A null argument accepts an object of whatever class the tag names. The call
            // re-enters the reader, so a chain of links nests one ReadObject inside another.
            link = archive.ReadObject(nullptr);
        }
    }
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CArchiveItem, CXObject, 1)

// A second class, derived from the first.
class CArchiveOther : public CArchiveItem {
    // Serialize is inherited, so the body has the same layout as the base class's and the stored
    // bytes differ in the class record alone.
    KELVANE_DECLARE_RUNTIME_CREATE(CArchiveOther)
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CArchiveOther, CArchiveItem, 1)

// A class that may read any stored schema.
class CArchiveVersioned : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CArchiveVersioned)
    unsigned int schemaSeen = 0;
    // Nothing is written or consumed here, so a stored object of this class is its tag and, the
    // first time, its class record. The schema is asked for during the load, while this object is
    // the one being read.
    void Serialize(CXArchive& archive) override {
        if (archive.IsLoading())
            schemaSeen = archive.GetObjectSchema();
    }
};
// The flag is combined with the class's own version 2; the stored record carries the plain 2, as
// the class tag test shows.
KELVANE_IMPLEMENT_RUNTIME_CREATE(CArchiveVersioned, CXObject, kSchemaVersionable | 2)

// A creatable class that must never be made from archived data.
class CArchiveLocal : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CArchiveLocal)
};
// The class can be created at run time, yet the flag makes both writing an object of it and
// reading its class record end in kArchiveGeneric.
KELVANE_IMPLEMENT_RUNTIME_CREATE(CArchiveLocal, CXObject, kSchemaNotSerializable | 1)

// Objects a reader created, each freed once.
struct ReadObjects {
    std::vector<std::unique_ptr<CXObject>> owned;
    std::set<CXObject*> seen;
    // A back-reference returns a pointer that was handed out before. The set lets the first
    // sighting alone become an owner, which prevents a double delete; null passes through unowned.
    CXObject* Take(CXObject* object) {
        if (object && seen.insert(object).second)
            owned.emplace_back(object);
        return object;
    }
};

// Low byte first, whatever the host's own order: 0xFFFE becomes FE FF.
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le64(uint64_t v) { return Concat({Le32(uint32_t(v)), Le32(uint32_t(v >> 32))}); }
// Class record of a name: schema, name length, name.
Bytes ClassRecord(uint16_t schema, const char* name) {
    // The length leaves out the terminating NUL. For "CArchiveItem" the record is 2 + 2 + 12 = 16
    // bytes.
    return Concat({Le16(schema), Le16(uint16_t(std::strlen(name))), Text(name)});
}

TEST(XArchiveTest, CountsTakeTwoSixOrFourteenBytes) {
    // The largest value of a width is the escape to the next one, so it can't stand for itself.
    // 0xFFFE still fits two bytes, 0xFFFF needs 2 + 4 = 6, and 0xFFFFFFFF, being the 32-bit
    // escape, needs 2 + 4 + 8 = 14.
    struct {
        uint64_t count;
        Bytes bytes;
    } const cases[] = {
        {0, {0x00, 0x00}},
        {0xFFFE, {0xFE, 0xFF}},
        {0xFFFF, Concat({Le16(0xFFFF), Le32(0xFFFF)})},
        {0xFFFFFFFE, Concat({Le16(0xFFFF), Le32(0xFFFFFFFE)})},
        {0xFFFFFFFF, Concat({Le16(0xFFFF), Le32(0xFFFFFFFF), Le64(0xFFFFFFFF)})},
        {0x123456789ABCull, Concat({Le16(0xFFFF), Le32(0xFFFFFFFF), Le64(0x123456789ABCull)})},
    };
    for (const auto& c : cases) {
        const Bytes bytes = StoreBytes([&](CXArchive& a) { a.WriteCount(c.count); });
        EXPECT_EQ(bytes, c.bytes) << "count " << c.count;
        LoadBytes(bytes, [&](CXArchive& a) { EXPECT_EQ(a.ReadCount(), c.count); });
    }
}

TEST(XArchiveTest, StringLengthsTakeOneThreeOrSevenBytesAfterTheMarker) {
    const Bytes marker = {0xFF, 0xFD, 0xFF};
    // A single byte holds lengths up to 254, since 255 is the escape. The 16-bit step ends at
    // 0xFFFB: 0xFFFC to 0xFFFE in that place mark encodings and 0xFFFF is the next escape. A
    // length of 0xFFFC thus already takes 1 + 2 + 4 = 7 bytes.
    struct {
        uint64_t length;
        Bytes lengthBytes;
    } const cases[] = {
        {0, {0x00}},
        {254, {0xFE}},
        {255, Concat({{0xFF}, Le16(255)})},
        {0xFFFB, Concat({{0xFF}, Le16(0xFFFB)})},
        {0xFFFC, Concat({{0xFF}, Le16(0xFFFF), Le32(0xFFFC)})},
        {70000, Concat({{0xFF}, Le16(0xFFFF), Le32(70000)})},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'q');
        const Bytes bytes = StoreBytes([&](CXArchive& a) { a << CXTString<char>(text.c_str()); });
        EXPECT_EQ(bytes, Concat({marker, c.lengthBytes, Text(text.c_str())})) << "length " << c.length;
        LoadBytes(bytes, [&](CXArchive& a) {
            CXTString<char> back;
            a >> back;
            EXPECT_EQ(std::string(back.GetString()), text);
        });
    }
    // Lengths beyond 32 bits take the last escape (the characters are not written here).
    const Bytes huge = StoreBytes([](CXArchive& a) { a.WriteStringLength(0x100000000ull, kEncodingNarrow); });
    // WriteStringLength with the narrow encoding puts out no marker, unlike the stream operator.
    // The result is 1 + 2 + 4 + 8 = 15 bytes, with the true length in the last eight.
    EXPECT_EQ(huge, Concat({{0xFF}, Le16(0xFFFF), Le32(0xFFFFFFFF), Le64(0x100000000ull)}));
}

TEST(XArchiveTest, EmptyStringIsMarkerAndZeroAndReadsBackEmpty) {
    const Bytes bytes = StoreBytes([](CXArchive& a) { a << CXTString<char>(""); });
    EXPECT_EQ(bytes, (Bytes{0xFF, 0xFD, 0xFF, 0x00}));
    LoadBytes(bytes, [](CXArchive& a) {
        // The starting text shows that reading an empty string clears the target instead of
        // leaving it alone.
        CXTString<char> back("not empty");
        a >> back;
        EXPECT_TRUE(back.IsEmpty());
    });
}

TEST(XArchiveTest, StringWithNulReadsBackCutButConsumesAllBytes) {
    // The length 5 counts "ab", the NUL and "cd". If the reader stopped at the NUL, the integer
    // after the string would start two bytes early and come out wrong.
    const Bytes bytes = Concat({{0xFF, 0xFD, 0xFF, 5}, Text("ab"), {0}, Text("cd"), Le32(0xDEADBEEF)});
    LoadBytes(bytes, [](CXArchive& a) {
        CXTString<char> text;
        uint32_t after = 0;
        a >> text >> after;
        EXPECT_STREQ(text.GetString(), "ab");
        EXPECT_EQ(after, 0xDEADBEEFu);
    });
}

TEST(XArchiveTest, WideAndMarkedStringsConvertBothWays) {
    // "é€" in UTF-16 and UTF-32 units, and as unmarked narrow bytes.
    const Bytes utf16 = Concat({{0xFF}, Le16(0xFFFE), {2}, Le16(0x00E9), Le16(0x20AC)});
    // The length counts code units, not bytes: 2 stands for four bytes of characters in UTF-16 and
    // for eight in UTF-32.
    const Bytes utf32 = Concat({{0xFF}, Le16(0xFFFC), {2}, Le32(0x00E9), Le32(0x20AC)});
    // Without a marker the length counts bytes, two for the first character and three for the
    // second, and the bytes are taken as UTF-8.
    const Bytes narrow = Concat({{5}, Text("\xC3\xA9\xE2\x82\xAC")});
    for (const Bytes& bytes : {utf16, utf32, narrow}) {
        LoadBytes(bytes, [](CXArchive& a) {
            CXTString<char> text;
            a >> text;
            EXPECT_STREQ(text.GetString(), "\xC3\xA9\xE2\x82\xAC");
        });
        // The same three inputs go into a wide string, so the conversion depends on the stored
        // encoding and on the target's type, not on one of them alone.
        LoadBytes(bytes, [](CXArchive& a) {
            CXTString<wchar_t> text;
            a >> text;
            EXPECT_EQ(std::wstring(text.GetString()), L"\u00E9\u20AC");
        });
    }
    // The wide writer: UTF-32 by default, UTF-16 when asked.
    EXPECT_EQ(StoreBytes([](CXArchive& a) { a << CXTString<wchar_t>(L"\u00E9\u20AC"); }), utf32);
    EXPECT_EQ(StoreBytes([](CXArchive& a) { a.WriteString(L"\u00E9\u20AC", kEncodingWide); }), utf16);
    // Starting from none shows that the call itself reports the encoding it met. It consumes the
    // marker and the length but leaves the characters unread.
    xStringEncoding encoding = kEncodingNone;
    LoadBytes(utf16, [&](CXArchive& a) { EXPECT_EQ(a.ReadStringLength(encoding), 2u); });
    EXPECT_EQ(encoding, kEncodingWide);
}

TEST(XArchiveTest, ObjectWrittenTwiceIsStoredOnceThenReferenced) {
    CArchiveItem first;
    first.value = 0x11223344;
    CArchiveItem second;
    second.value = 5;
    second.link = &first;  // a back-reference to an object already written
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        a.WriteObject(&first);
        a.WriteObject(&first);
        a.WriteObject(&second);
        a.WriteObject(nullptr);
    });
    // Classes and objects draw their indexes from one sequence, which is why the first object is 2
    // and not 1. A tag with the top bit set names a class, so 0x8001 announces another object of
    // class 1, while a plain 2 refers back to object 2.
    const Bytes expected = Concat({
        Le16(0xFFFF), ClassRecord(1, "CArchiveItem"),  // new class, index 1
        Le32(0x11223344), Le16(0),                      // first (index 2): value, null link
        Le16(2),                                        // first again
        Le16(0x8001),                                   // known class 1
        Le32(5), Le16(2),                               // second (index 3): value, link to first
        Le16(0),                                        // null
    });
    EXPECT_EQ(bytes, expected);

    ReadObjects objects;
    LoadBytes(bytes, [&](CXArchive& a) {
        CXObject* one = objects.Take(a.ReadObject(CArchiveItem::GetThisRuntimeClassDescriptor()));
        CXObject* again = objects.Take(a.ReadObject(nullptr));
        auto* two = static_cast<CArchiveItem*>(objects.Take(a.ReadObject(nullptr)));
        EXPECT_EQ(a.ReadObject(nullptr), nullptr);
        // Identity matters here, not equal values: a second tag for index 2 must yield the very
        // same object.
        EXPECT_EQ(one, again);
        EXPECT_EQ(static_cast<CArchiveItem*>(one)->value, 0x11223344);
        EXPECT_EQ(two->link, one);
    });
}

TEST(XArchiveTest, ForgottenObjectReadsBackAsNull) {
    CArchiveItem first;
    CArchiveItem second;
    second.link = &first;
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        a.WriteObject(&first);
        a.WriteObject(&second);
        a.WriteObject(&first);
    });
    ReadObjects objects;
    LoadBytes(bytes, [&](CXArchive& a) {
        // The reader drops the first object: references to it must not dangle.
        CXObject* const dropped = a.ReadObject(nullptr);
        // The entry for index 2 becomes null but stays in the table. The link inside the second
        // object still carries tag 2, which then resolves to null and not to freed memory.
        a.ForgetObject(dropped);
        delete dropped;
        auto* const two = static_cast<CArchiveItem*>(objects.Take(a.ReadObject(nullptr)));
        EXPECT_EQ(two->link, nullptr);
        // Null is accepted even though a class was asked for.
        EXPECT_EQ(a.ReadObject(CArchiveItem::GetThisRuntimeClassDescriptor()), nullptr);
    });
}

// Forgetting objects read before and after an earlier forget: only their own
// entries come to read as null.
TEST(XArchiveTest, EachForgottenObjectAloneReadsBackAsNull) {
    std::vector<CArchiveItem> items(4);
    for (size_t i = 0; i < items.size(); ++i)
        items[i].value = int32_t(i + 1);
    // The first pass stores the four objects under indexes 2 to 5; the second finds them known and
    // stores just the tags 2, 3, 4 and 5.
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        for (int pass = 0; pass < 2; ++pass)
            for (CArchiveItem& item : items)
                a.WriteObject(&item);
    });
    ReadObjects objects;
    LoadBytes(bytes, [&](CXArchive& a) {
        // The first and third objects go to the owner. The second and fourth are deleted by hand
        // below, so they must not be handed to Take, which would free them again.
        CXObject* const first = objects.Take(a.ReadObject(nullptr));
        CXObject* const second = a.ReadObject(nullptr);
        CXObject* const third = objects.Take(a.ReadObject(nullptr));
        a.ForgetObject(second);
        delete second;
        // This object is read after an entry was forgotten and must still get index 5. Had the
        // table closed the gap, the tags of the second pass would point at the wrong entries.
        CXObject* const fourth = a.ReadObject(nullptr);
        a.ForgetObject(fourth);
        delete fourth;
        EXPECT_EQ(a.ReadObject(nullptr), first);
        EXPECT_EQ(a.ReadObject(nullptr), nullptr);
        EXPECT_EQ(a.ReadObject(nullptr), third);
        EXPECT_EQ(a.ReadObject(nullptr), nullptr);
        EXPECT_EQ(static_cast<CArchiveItem*>(third)->value, 3);
    });
}

TEST(XArchiveTest, NullObjectReadBeforeAnyClassIsNull) {
    // The tag 0 needs no class record before it, so an empty table is enough to answer it.
    LoadBytes(Le16(0), [](CXArchive& a) { EXPECT_EQ(a.ReadObject(nullptr), nullptr); });
}

TEST(XArchiveTest, IndexesAbove0x7FFEUseTheEscape) {
    // One class and 0x7FFD objects take indexes 1 to 0x7FFE; the next class
    // gets 0x7FFF and its object 0x8000.
    std::vector<CArchiveItem> items(0x7FFD);
    CArchiveOther late;
    late.value = 77;
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        for (auto& item : items)
            a.WriteObject(&item);
        a.WriteObject(&late);
        CArchiveOther another;
        a.WriteObject(&another);  // class 0x7FFF again
        a.WriteObject(&late);     // object 0x8000 again
    });
    // The first item takes 2 bytes of tag, 4 of schema and name length, 12 of name and 6 of body,
    // 24 in all. The other 0x7FFC items take 8 each, a two-byte tag and the body, so the tail
    // starts at 24 + 262,112 = 262,136.
    const size_t lateRecord = 2 + 4 + 12 + 6 + (0x7FFD - 1) * 8;
    const Bytes tail(bytes.begin() + lateRecord, bytes.end());
    // A new class is announced by 0xFFFF whatever its index. The short tag 0x7FFF is the escape,
    // so naming class 0x7FFF again takes a 32-bit tag with the class bit at the top, 0x80007FFF.
    // Object 0x8000 follows the escape without that bit; in the short form it would look like a
    // class tag.
    const Bytes expectedTail = Concat({
        Le16(0xFFFF), ClassRecord(1, "CArchiveOther"), Le32(77), Le16(0),
        Le16(0x7FFF), Le32(0x80007FFF), Le32(0), Le16(0),
        Le16(0x7FFF), Le32(0x8000),
    });
    EXPECT_EQ(tail, expectedTail);

    ReadObjects objects;
    LoadBytes(bytes, [&](CXArchive& a) {
        for (size_t i = 0; i < items.size(); ++i)
            objects.Take(a.ReadObject(nullptr));
        CXObject* lateBack = objects.Take(a.ReadObject(nullptr));
        // Asking for the derived class makes the read fail if the long tag led to another class
        // entry.
        CXObject* anotherBack = objects.Take(a.ReadObject(CArchiveOther::GetThisRuntimeClassDescriptor()));
        EXPECT_TRUE(anotherBack->IsKindOf(CArchiveOther::GetThisRuntimeClassDescriptor()));
        EXPECT_EQ(a.ReadObject(nullptr), lateBack);
        EXPECT_EQ(static_cast<CArchiveItem*>(lateBack)->value, 77);
    });
}

// An object whose load-table entry was refused its room was lost: it was
// made, then its entry, the first past the table's first block of 128,
// could not grow the table. The object now goes with the memory exception.
TEST(XArchiveTest, ObjectRefusedItsEntryIsFreed) {
    constexpr size_t kObjects = 130;  // the class entry and 127 objects fill the first block
    CArchiveItem items[kObjects];
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        for (CArchiveItem& item : items)
            a.WriteObject(&item);
    });
    // Everything the body allocates belongs to its locals, so an exception part way frees the
    // objects already taken as the stack unwinds. It returns true once all 130 objects are held.
    ExpectEachRefusalKeepsNothing([&] {
        ReadObjects objects;
        LoadBytes(bytes, [&](CXArchive& a) {
            for (size_t n = 0; n < kObjects; ++n)
                objects.Take(a.ReadObject(nullptr));
        });
        return objects.owned.size() == kObjects;
    });
}

TEST(XArchiveTest, ClassRecordsAreCheckedAgainstTheRegistry) {
    // Declared outside the table loop so that an object from a case that unexpectedly succeeds
    // still has an owner.
    ReadObjects objects;
    // The inputs go just far enough to reach the check they name. The name with a NUL has length
    // 13, the 12 letters and a zero, so comparing it as a C string would wrongly match. The object
    // index case reads class 1 and then the value of object 2, whose link is tag 1: a valid index,
    // but of a class. The mismatched class comes with a complete body, so running out of data
    // can't be the cause.
    const struct {
        const char* what;
        Bytes bytes;
        // Handed to ReadObject as the class the caller asks for; null means no demand.
        const CXRuntimeClass* required;
        ArchiveExceptionType cause;
    } cases[] = {
        {"unregistered name", Concat({Le16(0xFFFF), ClassRecord(1, "CNoSuchClass")}), nullptr, kArchiveBadClass},
        {"name with a NUL", Concat({Le16(0xFFFF), Le16(1), Le16(13), Text("CArchiveItem"), {0}}), nullptr,
         kArchiveBadClass},
        {"other schema", Concat({Le16(0xFFFF), ClassRecord(3, "CArchiveItem")}), nullptr, kArchiveBadSchema},
        {"not the class asked for", Concat({Le16(0xFFFF), ClassRecord(1, "CArchiveItem"), Le32(1), Le16(0)}),
         CArchiveOther::GetThisRuntimeClassDescriptor(), kArchiveBadClass},
        {"not serialisable", Concat({Le16(0xFFFF), ClassRecord(1, "CArchiveLocal")}), nullptr, kArchiveGeneric},
        {"known class never read", Le16(0x8005), nullptr, kArchiveBadIndex},
        {"class index 0", Le16(0x8000), nullptr, kArchiveBadIndex},
        {"object never read", Le16(3), nullptr, kArchiveBadIndex},
        {"object index names a class",
         Concat({Le16(0xFFFF), ClassRecord(1, "CArchiveItem"), Le32(1), Le16(1)}), nullptr, kArchiveBadIndex},
        {"name too long", Concat({Le16(0xFFFF), Le16(1), Le16(1024), Bytes(1024, 'A')}), nullptr, kArchiveBadClass},
    };
    for (const auto& c : cases) {
        const ArchiveExceptionType cause = ArchiveCauseOf(
            [&] { LoadBytes(c.bytes, [&](CXArchive& a) { objects.Take(a.ReadObject(c.required)); }); });
        EXPECT_EQ(cause, c.cause) << c.what;
    }
}

TEST(XArchiveTest, VersionableClassAcceptsAnySchemaAndShowsIt) {
    ReadObjects objects;
    // Schema 9 differs from the registered 2. For CArchiveItem such a difference is refused, but
    // the versionable flag lets it through and leaves the object to deal with it.
    LoadBytes(Concat({Le16(0xFFFF), ClassRecord(9, "CArchiveVersioned")}), [&](CXArchive& a) {
        auto* object = static_cast<CArchiveVersioned*>(objects.Take(a.ReadObject(nullptr)));
        EXPECT_EQ(object->schemaSeen, 9u);
        // The schema can still be asked for after ReadObject has returned.
        EXPECT_EQ(a.GetObjectSchema(), 9u);
    });
}

TEST(XArchiveTest, ClassTagsAloneNameTheClassAndItsSchema) {
    const Bytes bytes = StoreBytes([](CXArchive& a) {
        a.SerializeClass(CArchiveVersioned::GetThisRuntimeClassDescriptor());
        a.SerializeClass(CArchiveVersioned::GetThisRuntimeClassDescriptor());
    });
    // The record holds 2 without the versionable flag. The second call finds the class known and
    // writes the two-byte tag for index 1.
    EXPECT_EQ(bytes, Concat({Le16(0xFFFF), ClassRecord(2, "CArchiveVersioned"), Le16(0x8001)}));
    LoadBytes(bytes, [](CXArchive& a) {
        unsigned int schema = 0;
        EXPECT_EQ(a.ReadClass(nullptr, &schema), CArchiveVersioned::GetThisRuntimeClassDescriptor());
        EXPECT_EQ(schema, 2u);
        unsigned int tag = 0;
        EXPECT_EQ(a.ReadClass(nullptr, nullptr, &tag), CArchiveVersioned::GetThisRuntimeClassDescriptor());
        // The caller gets the tag in its 32-bit form: the stored 0x8001 has its class bit moved to
        // the top, giving 0x80000001.
        EXPECT_EQ(tag, 0x80000001u);
    });
    // An object tag where a class is expected.
    EXPECT_EQ(ArchiveCauseOf([] { LoadBytes(Le16(0), [](CXArchive& a) { a.ReadClass(); }); }), kArchiveBadIndex);
}

TEST(XArchiveTest, WrongDirectionAndBadClassesAreRefused) {
    CArchiveLocal local;
    const struct {
        const char* what;
        // A std::function lets lambdas with and without captures share the table; the one for the
        // local object captures it by reference.
        std::function<void(CXArchive&)> store;
        ArchiveExceptionType cause;
    } storing[] = {
        {"read on a storing archive", [](CXArchive& a) { uint32_t v; a >> v; }, kArchiveReadOnStore},
        {"ReadObject on a storing archive", [](CXArchive& a) { a.ReadObject(nullptr); }, kArchiveReadOnStore},
        {"null class", [](CXArchive& a) { a.WriteClass(nullptr); }, kArchiveBadClass},
        {"class not serialisable", [&](CXArchive& a) { a.WriteObject(&local); }, kArchiveGeneric},
    };
    for (const auto& c : storing)
        EXPECT_EQ(ArchiveCauseOf([&] { StoreBytes(c.store); }), c.cause) << c.what;
    EXPECT_EQ(ArchiveCauseOf([] { LoadBytes(Le32(0), [](CXArchive& a) { a << uint32_t(1); }); }),
              kArchiveWriteOnLoad);
    // Even a null object is refused, so the direction is checked although the object has no class
    // to write.
    EXPECT_EQ(ArchiveCauseOf([] { LoadBytes(Le32(0), [](CXArchive& a) { a.WriteObject(nullptr); }); }),
              kArchiveWriteOnLoad);
    EXPECT_INVALID_ARG(CXArchive(nullptr, CXArchive::store));
}

TEST(XArchiveTest, ReadingPastTheEndIsCauseThreeButReadReturnsShort) {
    // Three bytes are one fewer than the four both failing reads need.
    const Bytes bytes = {1, 2, 3};
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [](CXArchive& a) { uint32_t v; a >> v; }); }), kArchiveEndOfFile);
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [](CXArchive& a) { char b[4]; a.EnsureRead(b, 4); }); }),
              kArchiveEndOfFile);
    // Read reports a shortfall by its count and does not throw: asked for 8 bytes with 3
    // available, it delivers 3.
    LoadBytes(bytes, [](CXArchive& a) {
        char b[8];
        EXPECT_EQ(a.Read(b, 8), 3u);
        EXPECT_EQ(a.Read(nullptr, 8), 0u);
    });
}

TEST(XArchiveTest, FillBufferBeyondTheBufferIsCauseEight) {
    // The data is far longer than the 129 bytes asked for, so the cause must be the 128-byte
    // buffer and not the end of the data.
    const Bytes bytes(1000, 0);
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [](CXArchive& a) { a.FillBuffer(129); }, 128); }),
              kArchiveBufferTooSmall);
}

TEST(XArchiveTest, NestingDeeperThanTheCapIsRefused) {
    // Each item links to a new item: a chain deeper than any scene needs.
    Bytes bytes = Concat({Le16(0xFFFF), ClassRecord(1, "CArchiveItem")});
    // A round adds the value of the current item and the tag that opens the next one as its link.
    // The chain runs past the cap, because data that ended sooner would give the end-of-file cause
    // instead of the one expected.
    for (unsigned int i = 0; i <= CXArchive::kMaxObjectNesting + 1; ++i)
        bytes = Concat({bytes, Le32(i), Le16(0x8001)});
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [](CXArchive& a) { delete a.ReadObject(nullptr); }); }),
              kArchiveGeneric);
}

TEST(XArchiveTest, ReferenceToAnObjectWhoseReadFailedIsBadData) {
    // Object 2 links to the unknown object 0x55, so its read fails and the
    // object is freed; a caller that goes on then meets a reference to it.
    const Bytes bytes = Concat({
        Le16(0xFFFF), ClassRecord(1, "CArchiveItem"),  // class 1
        Le32(7), Le16(0x55),                            // object 2: value, bad link
        Le16(2),                                        // reference to object 2
        Le16(0x8001), Le32(8), Le16(2),                 // object 3 linking to object 2
    });
    // The three reads share one archive and go on where the failed one stopped. The first consumes
    // the value 7 and tag 0x55, so the second meets tag 2 and the third the known class tag.
    ArchiveExceptionType causes[3] = {};
    LoadBytes(bytes, [&](CXArchive& a) {
        for (ArchiveExceptionType& cause : causes)
            cause = ArchiveCauseOf([&] { delete a.ReadObject(CArchiveItem::GetThisRuntimeClassDescriptor()); });
    });
    EXPECT_EQ(causes[0], kArchiveBadIndex);
    EXPECT_EQ(causes[1], kArchiveBadIndex);
    // Class 1 is still usable after the failure: object 3 is started and its value read before its
    // link to 2 fails. An index whose read failed raises an error, whereas a forgotten object's
    // index reads as null.
    EXPECT_EQ(causes[2], kArchiveBadIndex);
}

TEST(XArchiveTest, BufferedReadsAndWritesCrossTheirWindows) {
    // Runs of every size around the buffer size, through copying buffers of
    // 128 bytes and lent windows alike.
    std::vector<unsigned char> data(5000);
    // Multiplying by 7, which is odd, makes the byte pattern repeat every 256 bytes, so a run
    // displaced by less than that shows up as a mismatch.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    // The sizes lie just below, at and just above 128 and 4096, where a run ends before, on or
    // after a window's edge.
    const uint64_t sizes[] = {1, 127, 128, 129, 300, 4095, 4096, 4097};
    const Bytes bytes = StoreBytes([&](CXArchive& a) {
        for (uint64_t size : sizes) {
            // The mark byte moves later runs off round offsets and, when read back, catches a
            // position that has slipped before the data is compared.
            a << uint8_t(0xEE);
            a.Write(data.data(), size);
        }
    });
    // The bytes are stored once and read under both settings, so the buffer size must not
    // influence what comes back.
    for (unsigned int bufferSize : {0u, 128u}) {
        LoadBytes(bytes, [&](CXArchive& a) {
            for (uint64_t size : sizes) {
                uint8_t mark = 0;
                a >> mark;
                ASSERT_EQ(mark, 0xEE);
                std::vector<unsigned char> back(size);
                a.EnsureRead(back.data(), size);
                ASSERT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "size " << size;
            }
        }, bufferSize);
    }
}

TEST(XArchiveTest, MemoryAndDiskFilesHoldTheSameBytes) {
    std::vector<double> values(3000);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = i * 0.25;
    // One lambda fills both files, so a difference in the bytes can come only from the file kind
    // and its buffering.
    auto write = [&](CXArchive& a) {
        // A round takes 2 bytes for the number, 3 + 1 + 4 = 8 for the string and 8 for the double.
        // That is 18,000 bytes of small items before the single 24,000-byte block.
        for (int i = 0; i < 1000; ++i)
            a << int16_t(i) << CXTString<char>("name") << values[i];
        a.Write(values.data(), values.size() * sizeof(double));
        a.WriteCount(0xFFFFFFFFull);
    };
    const Bytes memory = StoreBytes(write);

    const std::string path = ::testing::TempDir() + "archive_disk_test.bin";
    {
        CXFile file(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
        CXArchive archive(&file, CXArchive::store);
        write(archive);
        // The archive is closed before the file, since bytes it still buffers need an open file to
        // go to.
        archive.Close();
        file.Close();
    }
    Bytes disk;
    {
        // The C library reads the file back, so an error in CXFile's own reading can't hide one in
        // its writing.
        FILE* stream = std::fopen(path.c_str(), "rb");
        ASSERT_NE(stream, nullptr);
        int c;
        while ((c = std::fgetc(stream)) != EOF)
            disk.push_back(static_cast<unsigned char>(c));
        std::fclose(stream);
    }
    EXPECT_EQ(memory, disk);
    {
        CXFile file(path.c_str(), CXFile::modeRead);
        CXArchive archive(&file, CXArchive::load);
        for (int i = 0; i < 1000; ++i) {
            int16_t index;
            CXTString<char> name;
            double value;
            archive >> index >> name >> value;
            ASSERT_EQ(index, i);
            ASSERT_EQ(value, values[i]);
        }
        std::vector<double> back(values.size());
        // The block is taken in one call after many small reads, which leaves the archive at an
        // uneven position within its window.
        archive.EnsureRead(back.data(), back.size() * sizeof(double));
        EXPECT_EQ(back, values);
        EXPECT_EQ(archive.ReadCount(), 0xFFFFFFFFull);
    }
    std::remove(path.c_str());
}

// Bytes read or written in place are the archive's bytes at the position,
// and the position moves past them; where they are not all there (a copying
// buffer too small, the data ending first, a block that may not grow),
// nothing is read or written and the plain calls go on as before.
TEST(XArchiveTest, BytesInPlaceAreThoseAtThePositionOrNone) {
    Bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 1);
    // The test reads two bytes first, so 19,998 of the 20,000 remain: that size reaches the end
    // exactly and 19,999 is one too many. With the 1024-byte copying buffer, 9000 fails for want
    // of buffer and not of data.
    const struct {
        const char* what;
        unsigned int bufferSize;  // 0: the memory file's own windows
        uint64_t size;
        bool inPlace;
    } cases[] = {
        {"inside the first window", 0, 100, true},
        {"past the first window", 0, 9000, true},
        {"up to the end", 0, 19998, true},
        {"past the end", 0, 19999, false},
        {"inside a copying buffer", 1024, 100, true},
        {"past a copying buffer", 1024, 9000, false},
    };
    for (auto const& c : cases) {
        // An ASSERT inside this lambda leaves the lambda alone; the loop then goes on with the
        // next case.
        LoadBytes(data, [&](CXArchive& a) {
            uint16_t first = 0;
            a >> first;
            const unsigned char* bytes = a.ReadInPlace(c.size);
            ASSERT_EQ(bytes != nullptr, c.inPlace) << c.what;
            std::vector<unsigned char> copied(c.size);
            if (!bytes) {
                // Nothing was read: the plain read takes what there is.
                EXPECT_EQ(a.Read(copied.data(), c.size), std::min<uint64_t>(c.size, data.size() - 2)) << c.what;
                // From here both routes are compared by the same code, whether the bytes were lent
                // or copied.
                bytes = copied.data();
            }
            EXPECT_TRUE(std::equal(bytes, bytes + std::min<uint64_t>(c.size, data.size() - 2), data.begin() + 2))
                << c.what;
            // The byte after the run shows where the position ended: after 100 bytes in place it
            // must be data[102]. Sizes that reach or pass the end have no such byte.
            if (2 + c.size < data.size()) {
                uint8_t next = 0;
                a >> next;
                EXPECT_EQ(next, data[2 + c.size]) << c.what;
            }
        }, c.bufferSize);
    }

    // Stored in place: the same bytes as written, the rest after them.
    const Bytes written = StoreBytes([&](CXArchive& a) {
        a << uint16_t(0x0102);
        // The position moves when the room is handed out, not when it is filled, so the mark
        // written next lands behind all 9000 bytes. The room is filled before the archive is used
        // again.
        unsigned char* room = a.WriteInPlace(9000);
        ASSERT_NE(room, nullptr);
        std::copy(data.begin(), data.begin() + 9000, room);
        a << uint8_t(0xEE);
        room = a.WriteInPlace(3);
        ASSERT_NE(room, nullptr);
        std::copy(data.begin(), data.begin() + 3, room);
    });
    Bytes expected = {0x02, 0x01};
    expected.insert(expected.end(), data.begin(), data.begin() + 9000);
    expected.push_back(0xEE);
    expected.insert(expected.end(), data.begin(), data.begin() + 3);
    EXPECT_EQ(written, expected);

    // A copying buffer has room only for what fits it; a block lent for
    // good never grows.
    CXMemFile grown;
    std::vector<unsigned char> buffer(1024);
    // The caller lends the 1024-byte buffer, so it is declared before the archive that works in
    // it.
    CXArchive copying(&grown, CXArchive::store, 1024, buffer.data());
    EXPECT_NE(copying.WriteInPlace(1000), nullptr);
    // After 1000 bytes 24 are left, so 100 more are refused.
    EXPECT_EQ(copying.WriteInPlace(100), nullptr);
    // The bytes reserved above were never filled, so the archive is given up and not closed.
    copying.Abort();
    Bytes block(64);
    CXMemFile fixed(block.data(), block.size(), false);
    CXArchive lent(&fixed, CXArchive::store);
    // A refusal must not move the position: if it did, the full 64 bytes asked for next would no
    // longer fit.
    EXPECT_EQ(lent.WriteInPlace(65), nullptr);
    EXPECT_NE(lent.WriteInPlace(64), nullptr);
    lent.Close();
    EXPECT_EQ(fixed.GetPosition(), 64);
}

TEST(XArchiveTest, FlushOnLoadGivesUnreadBytesBackToTheFile) {
    const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    CXMemFile file(bytes.data(), bytes.size(), false);
    {
        CXArchive archive(&file, CXArchive::load);
        uint16_t first = 0;
        archive >> first;
        archive.Close();
    }
    // The archive may look at more of the block than it hands out, but after Close the file stands
    // behind the two bytes actually read.
    EXPECT_EQ(file.GetPosition(), 2);
}

// An archive refused the block of its tables after its own buffer's threw
// out of its constructor, so it was never destroyed and its buffer (4,096
// bytes) leaked.
TEST(XArchiveTest, ArchiveRefusedItsMemoryKeepsNothing) {
    const std::string path = ::testing::TempDir() + "archive_refused_test.bin";
    // The file is opened for both directions and outlives the archives, so one file serves the
    // loading and the storing round.
    CXFile file(path.c_str(), CXFile::modeCreate | CXFile::modeReadWrite);
    for (unsigned int mode : {unsigned(CXArchive::load), unsigned(CXArchive::store)}) {
        SCOPED_TRACE(mode);
        ExpectEachRefusalKeepsNothing([&] {
            CXArchive archive(&file, mode | CXArchive::bNoFlushOnDelete);
            return true;
        });
    }
    file.Close();
    std::remove(path.c_str());
}

TEST(XArchiveTest, DestructorFlushesUnlessToldNotTo) {
    // The archives in this test are temporaries, destroyed at the end of their statement without a
    // Close, so the file's length shows what the destructor did.
    CXMemFile flushed;
    { CXArchive(&flushed, CXArchive::store) << uint32_t(7); }
    EXPECT_EQ(flushed.GetLength(), 4);
    CXMemFile kept;
    { CXArchive(&kept, CXArchive::store | CXArchive::bNoFlushOnDelete) << uint32_t(7); }
    EXPECT_EQ(kept.GetLength(), 0);
}

TEST(XArchiveTest, ClassRecordsRefuseTheWrongDirection) {
    const CXRuntimeClass* item = CArchiveItem::GetThisRuntimeClassDescriptor();
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(Le32(0), [&](CXArchive& a) { item->Save(a); }); }), kArchiveWriteOnLoad);
    EXPECT_EQ(ArchiveCauseOf([&] {
                  StoreBytes([](CXArchive& a) {
                      unsigned int schema;
                      CXRuntimeClass::Load(a, schema);
                  });
              }),
              kArchiveReadOnStore);
    // WriteClass on a loading archive reports the generic cause, unlike Save and WriteObject,
    // which report kArchiveWriteOnLoad.
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(Le32(0), [&](CXArchive& a) { a.WriteClass(item); }); }),
              kArchiveGeneric);
}

TEST(XArchiveTest, DiskArchiveCutShortEndsWithEndOfData) {
    const Bytes full = StoreBytes([](CXArchive& a) {
        a << uint64_t(1) << CXTString<char>("text") << uint16_t(2);
        a.WriteCount(70000);
    });
    const std::string path = ::testing::TempDir() + "archive_cut_test.bin";
    // The data is 8 + 8 + 2 + 6 = 24 bytes, and every shorter length is tried, so the cut falls
    // inside each item as well as between them. At 20 bytes, for example, the count's escape is
    // there but its 32-bit value is missing.
    for (size_t length = 0; length < full.size(); ++length) {
        FILE* stream = std::fopen(path.c_str(), "wb");
        ASSERT_NE(stream, nullptr);
        std::fwrite(full.data(), 1, length, stream);
        std::fclose(stream);
        const ArchiveExceptionType cause = ArchiveCauseOf([&] {
            CXStdioFile file(path.c_str(), CXFile::modeRead);
            CXArchive a(&file, CXArchive::load);
            uint64_t first;
            CXTString<char> text;
            uint16_t second;
            a >> first >> text >> second;
            // The count is read last because cuts from 18 bytes on leave the earlier items whole;
            // without it those files would load with no error.
            a.ReadCount();
        });
        EXPECT_EQ(cause, kArchiveEndOfFile) << "cut at " << length;
    }
    std::remove(path.c_str());
}

TEST(XArchiveTest, UserDataTravelsWithTheArchive) {
    int context = 0;
    StoreBytes([&](CXArchive& a) {
        EXPECT_EQ(a.GetData(), nullptr);
        a.SetData(&context);
        // The archive hands back the same pointer, so the caller's object has to live as long as
        // it is used through the archive.
        EXPECT_EQ(a.GetData(), &context);
    });
}

}  // namespace
}  // namespace kelvane
