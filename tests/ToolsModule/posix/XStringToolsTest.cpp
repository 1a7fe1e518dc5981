/*
 * Pins the results of the string helpers: search and cleaning, resource texts, conversion between
 * UTF-8, UTF-16, UTF-32 and wide text, the per-thread locale switch, and arrays and sets of
 * strings. Expected values are mainly literals, but the round trip feeds one converter's output to
 * the next, and the hints test checks one name search against another. makeArray and toVector
 * carry texts into and out of CXStringArray so that whole arrays compare as vectors. Where a test
 * reuses a string, array or set, later expectations rest on what earlier calls left in it, so the
 * order of those lines matters.
 */
#include "ToolsModule/posix/XStringTools.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "HostLocale.h"

namespace kelvane {
namespace {

// The last flag does not mean the same in each helper. In StringFindNoCase it ties the match to
// the start: "LL" sits at 2 in "Hello", so true gives -1, while "he" gives 0. In StringFind and
// StringCompare true makes case count.
TEST(StringToolsTest, CaseInsensitiveSearchAndRemove) {
    EXPECT_EQ(StringFindNoCase("Hello", "LL", false), 2);
    EXPECT_EQ(StringFindNoCase("Hello", "LL", true), -1);
    EXPECT_EQ(StringFindNoCase("Hello", "he", true), 0);
    EXPECT_EQ(StringFind("Hello", "LL", true), -1);
    EXPECT_EQ(StringFind("Hello", "LL", false), 2);
    CXString name("Copy of Box");
    // The string is changed in place. The removed text ends in a space, so "Copy of Box" leaves
    // "Box" with no blank before it.
    EXPECT_TRUE(StringRemoveNoCase(name, "COPY OF ", true));
    EXPECT_STREQ(name, "Box");
    EXPECT_FALSE(StringRemoveNoCase(name, "copy", false));
    EXPECT_NE(StringCompare("a", "A", true), 0);
    EXPECT_EQ(StringCompare("a", "A", false), 0);
}

TEST(StringToolsTest, TextCleaning) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Only a closed pair of brackets counts as a tag: "x<y" stays whole, and the last case loses
    // both its tags but keeps the open bracket at its end.
    const Case enhanced[] = {{"a<b>c", "ac"}, {"x<y", "x<y"}, {"plain", "plain"}, {"<i>a</i>b<", "ab<"}};
    for (const auto& c : enhanced)
        EXPECT_STREQ(CleanEnhancedText(c.text), c.expected) << c.text;
    // Both ampersands of "&&" go as well, which leaves the blanks on either side of them next to
    // each other.
    EXPECT_STREQ(CleanText("&File && Edit"), "File  Edit");
    // Control characters turn into underscores one for one, so "\r\t" gives two, and DEL counts as
    // one of them. Bytes from 0x80 up must stay, or the two bytes of é would be broken. The blank
    // after \x7F also ends the escape, which would otherwise take in the hex digit d.
    EXPECT_STREQ(OneLineText("a\nb\r\tc\x7F d\xC3\xA9"), "a_b__c_ d\xC3\xA9");
    CXString cap("hELLO");
    CapitalizeText(cap);
    EXPECT_STREQ(cap, "Hello");
    // Empty text has no first character to raise and must come back empty.
    CXString empty;
    CapitalizeText(empty);
    EXPECT_TRUE(empty.IsEmpty());
    // The key is lowered both when built and when assigned, so neither way can bring in capitals.
    CExLCString key("MixedCase");
    EXPECT_STREQ(key, "mixedcase");
    key = CXString("ABC");
    EXPECT_STREQ(key, "abc");
}

TEST(StringToolsTest, ResourceTextsFallBackToDefaults) {
    EXPECT_STREQ(YesNoString(true), "Yes");
    EXPECT_STREQ(YesNoString(false), "No");
    // With no text found for the id, the answer still gets its colon, and the last flag adds a
    // blank and a line break.
    EXPECT_STREQ(YesNoString(1234u, true, false), ":Yes");
    EXPECT_STREQ(YesNoString(1234u, false, true), ":No \n");
    EXPECT_STREQ(LoadResourceString(5, "dflt"), "dflt");
    EXPECT_STREQ(LoadResourceString(5), "");
    EXPECT_STREQ(GetFileSizeString(512), "512 ");
    EXPECT_STREQ(GetFileSizeString(1024), "1024 ");
    EXPECT_STREQ(GetUnitText(3, true), "");
    EXPECT_STREQ(ExtractString(10u, 0u, true), "\n");
    EXPECT_STREQ(FormatString("%s-%d", "a", 3), "a-3");
    // The result starts with one blank: "v=%d" gains it, while " w" already has it and gets no
    // second. A null format gives empty text, even when the flag asks for a line break.
    EXPECT_STREQ(FormatStringEx(7u, "v=%d", false, 4), " v=4");
    EXPECT_STREQ(FormatStringEx(7u, " w", true), " w\n");
    EXPECT_STREQ(FormatStringEx(7u, nullptr, true), "");
}

TEST(StringToolsTest, Utf8ToUtf16) {
    const unsigned char accent[] = {0xC3, 0xA9, 0};
    unsigned short out[8] = {};
    // The count includes the terminator, so é is one unit plus the zero. A null output only
    // measures and returns the same count, which lets a caller size its buffer first.
    EXPECT_EQ(xUTF8ToUTF16(accent, out), 2u);
    EXPECT_EQ(out[0], 0x00E9);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(xUTF8ToUTF16(accent, nullptr), 2u);

    // Outside the BMP: a surrogate pair.
    const unsigned char emoji[] = {0xF0, 0x9F, 0x98, 0x80, 0};
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give 0xD83D, and
    // its lower ten, 0x200, added to 0xDC00 give 0xDE00. With the terminator that makes three
    // units.
    EXPECT_EQ(xUTF8ToUTF16(emoji, out), 3u);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);

    struct Bad {
        std::vector<unsigned char> bytes;
    };
    const Bad invalid[] = {
        {{0x80, 0}},              // continuation byte where a sequence starts
        {{0xC3, 0}},              // truncated two-byte sequence
        {{0xE2, 0x82, 0}},        // truncated three-byte sequence
        {{0xF0, 0x9F, 0x98, 0}},  // truncated four-byte sequence
        {{0xFF, 0}},              // never a lead byte
        {{0xF4, 0x90, 0x80, 0x80, 0}},  // beyond U+10FFFF
        {{'a', 0xC3, 'b', 0}},    // bad continuation
        {{'.', '.', 0xC0, 0xAF, 0}},    // overlong '/': would read as "../"
        {{0xC1, 0xBF, 0}},              // overlong U+007F
        {{0xE0, 0x80, 0xAF, 0}},        // three-byte overlong '/'
        {{0xE0, 0x9F, 0xBF, 0}},        // three-byte overlong U+07FF
        {{0xF0, 0x80, 0x80, 0xAF, 0}},  // four-byte overlong '/'
        {{0xF0, 0x8F, 0xBF, 0xBF, 0}},  // four-byte overlong U+FFFF
        {{0xED, 0xA0, 0x80, 0}},        // encoded high surrogate U+D800
        {{0xED, 0xBF, 0xBF, 0}},        // encoded low surrogate U+DFFF
    };
    // Measuring and writing must refuse the same input, or a caller could size a buffer for text
    // that then fails to convert. XCA2W has to report the failure too.
    for (const auto& bad : invalid) {
        EXPECT_EQ(xUTF8ToUTF16(bad.bytes.data(), nullptr), 0u);
        EXPECT_EQ(xUTF8ToUTF16(bad.bytes.data(), out), 0u);
        EXPECT_FALSE(XCA2W(reinterpret_cast<const char*>(bad.bytes.data())).IsConverted());
    }
    // The shortest forms at each length's lower edge and around the surrogates stay valid.
    const std::vector<unsigned char> edges[] = {
        {0xC2, 0x80, 0}, {0xE0, 0xA0, 0x80, 0}, {0xF0, 0x90, 0x80, 0x80, 0}, {0xED, 0x9F, 0xBF, 0}, {0xEE, 0x80, 0x80, 0},
    };
    for (const auto& edge : edges)
        EXPECT_EQ(xUTF8ToUTF16(edge.data(), nullptr), edge.size() - 1);
}

TEST(StringToolsTest, Utf16ToUtf32) {
    unsigned int out[4] = {};
    const unsigned short pair[] = {0xD83D, 0xDE00};
    // The length is passed in and no terminator is counted here, unlike in xUTF8ToUTF16: two units
    // give one character.
    EXPECT_EQ(xUTF16ToUTF32(pair, 2, out), 1u);
    EXPECT_EQ(out[0], 0x1F600u);
    // A low surrogate with no high one before it is copied as it stands, while the high one at the
    // end is dropped, so three units give two characters.
    const unsigned short lone[] = {0xDC00, 0x42, 0xD800};
    EXPECT_EQ(xUTF16ToUTF32(lone, 3, out), 2u);
    EXPECT_EQ(out[0], 0xDC00u);
    EXPECT_EQ(out[1], 0x42u);

    // A high surrogate without its partner goes alone; what follows it stays.
    const struct {
        // In the second row 0xD800 is dropped because another high surrogate follows, and that one
        // must still be read as the start of its own pair. Skipping both would lose U+1F600.
        std::vector<unsigned short> units;
        std::vector<unsigned int> characters;
    } unpaired[] = {
        {{0xD83D, 0x0041}, {0x41}},
        {{0xD800, 0xD83D, 0xDE00}, {0x1F600}},
        {{0x0041, 0xDBFF, 0xDC00, 0xD800}, {0x41, 0x10FC00}},
    };
    for (const auto& c : unpaired) {
        unsigned int got[4] = {};
        const uint64_t n = xUTF16ToUTF32(c.units.data(), c.units.size(), got);
        EXPECT_EQ(std::vector<unsigned int>(got, got + n), c.characters);
    }
}

TEST(StringToolsTest, TextSurvivesEveryWidth) {
    // Holds UTF-8 sequences of one, two, three and four bytes. The ten characters are "Caf", é,
    // the euro sign, two characters beyond the BMP and three blanks.
    const char* original = "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF0\x90\x8D\x88";
    unsigned short utf16[64];
    const uint64_t units = xUTF8ToUTF16(reinterpret_cast<const unsigned char*>(original), utf16);
    // A failed conversion returns 0, and units - 1 would then wrap to a huge length, so the test
    // has to stop here.
    ASSERT_GT(units, 1u);
    unsigned int utf32[64] = {};
    const uint64_t characters = xUTF16ToUTF32(utf16, units - 1, utf32);
    EXPECT_EQ(characters, 10u);
    // Copying one UTF-32 value into each wchar_t needs a 32-bit wchar_t, as on the usual POSIX
    // systems. A 16-bit one would cut off the characters beyond the BMP.
    std::vector<wchar_t> wide(utf32, utf32 + characters);
    wide.push_back(0);
    XCW2A back(wide.data());
    ASSERT_TRUE(back.IsConverted());
    EXPECT_STREQ(back, original);

    XCA2W direct(original);
    // Must stop on failure, since a failed conversion yields a null pointer and wcscmp below may
    // not be given one.
    ASSERT_TRUE(direct.IsConverted());
    EXPECT_EQ(std::wcscmp(direct, wide.data()), 0);
    EXPECT_STREQ(CXString(static_cast<const wchar_t*>(direct)), original);
}

TEST(StringToolsTest, ConversionFailuresHoldNoText) {
    EXPECT_FALSE(XCA2W("\xC3").IsConverted());
    EXPECT_EQ(static_cast<const wchar_t*>(XCA2W("\xC3")), nullptr);
    EXPECT_FALSE(XCA2W(nullptr).IsConverted());
    // A surrogate value is not a character and has no valid UTF-8 form. CXString shows the failure
    // as empty text, where XCW2A has IsConverted.
    const wchar_t surrogate[] = {0xD800, 0};
    EXPECT_FALSE(XCW2A(surrogate).IsConverted());
    EXPECT_TRUE(CXString(surrogate).IsEmpty());
    EXPECT_TRUE(CXString(static_cast<const wchar_t*>(nullptr)).IsEmpty());
}

TEST(StringToolsTest, WideFormattingMeasuresFirst) {
    // vscnwprintf takes a va_list, so this variadic lambda builds one. The result leaves out the
    // terminator: "42-ab" counts as 5.
    auto measure = [](const wchar_t* format, ...) {
        va_list args;
        va_start(args, format);
        const int n = vscnwprintf(format, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(measure(L"%d-%ls", 42, L"ab"), 5);
    EXPECT_EQ(measure(L"%0300d", 1), 300);  // beyond the first scratch buffer
    // Kept in an array because the text is changed in place, which a literal does not allow. The
    // size of 6 is five letters plus the terminator.
    wchar_t text[] = L"MiXeD";
    EXPECT_TRUE(wstrlwr_s(text, 6));
    EXPECT_EQ(std::wcscmp(text, L"mixed"), 0);
    char narrow[] = "MiXeD";
    EXPECT_TRUE(strupr_s(narrow, 6));
    EXPECT_STREQ(narrow, "MIXED");
}

// The switch belongs to the calling thread alone.
TEST(StringToolsTest, SwitchLocaleIsPerThreadAndRestores) {
    if (!HostLocale::IsInstalled())
        GTEST_SKIP() << HostLocale::kMissing;
    HostLocale const german(HostLocale::kProcess);
    auto print = [] {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        return std::string(text);
    };
    // The comma must be in force before the switch, otherwise a point inside the block would prove
    // nothing.
    ASSERT_EQ(print(), "1,5");
    {
        CSwitchLocale english(0, "English");
        EXPECT_EQ(print(), "1.5");
        std::string other;
        // The new thread prints while the switch is still in force on this one, so it must show
        // the comma. Joining before other is read keeps the two threads from touching it at once.
        std::thread([&] { other = print(); }).join();
        EXPECT_EQ(other, "1,5");
        {
            // When the inner switch ends, the outer one must be back in force, not the process
            // locale, so the point is still expected after this block.
            CSwitchLocale nested;
            EXPECT_EQ(print(), "1.5");
        }
        EXPECT_EQ(print(), "1.5");
    }
    EXPECT_EQ(print(), "1,5");
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

CXStringArray makeArray(std::initializer_list<const char*> texts) {
    CXStringArray array;
    for (const char* text : texts)
        array.Add(CXString(text));
    return array;
}

// Copies the texts, so a comparison checks content, order and duplicates at once, and a failure
// prints the pieces.
std::vector<std::string> toVector(const CXStringArray& array) {
    std::vector<std::string> out;
    for (int i = 0; i < array.GetSize(); ++i)
        out.emplace_back(array[i]);
    return out;
}

TEST(StringArrayTest, ExtractSplitsAtBars) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a||b", {"a", "", "b"}}, {"a|", {"a"}}, {"", {}}, {"|a", {"", "a"}}, {"obj|OBJ", {"obj", "OBJ"}},
    };
    for (const auto& c : cases) {
        // The old entry must vanish, which shows that the array is replaced rather than added to,
        // even when the text is empty and gives no pieces. A bar at the end adds no empty piece,
        // but one at the start or between two bars does.
        CXStringArray array = makeArray({"stale"});
        EXPECT_EQ(ExtractString(c.text, array), c.pieces.size()) << c.text;
        EXPECT_EQ(toVector(array), c.pieces) << c.text;
    }
}

// Each name given is also put in the set, so every call depends on the ones before it, and seven
// calls leave seven names.
TEST(StringArrayTest, UniqueNamesTakeTheFirstFreeSuffix) {
    CXStringHashSet set;
    EXPECT_STREQ(GetUniqueName(set, "Box", 0, false), "Box");
    EXPECT_STREQ(GetUniqueName(set, "Box", 0, false), "Box-0");
    EXPECT_STREQ(GetUniqueName(set, "Box", 0, false), "Box-1");
    EXPECT_STREQ(GetUniqueName(set, "Box", 0, true), "Box0");
    EXPECT_STREQ(GetUniqueName(set, "Box", 0, true), "Box1");
    // "Box" fits in 4 bytes but is taken. The suffix "-0" needs two of them, which leaves "Bo" for
    // the base.
    EXPECT_STREQ(GetUniqueName(set, "Box", 4, false), "Bo-0");  // the base is cut for the suffix
    EXPECT_STREQ(GetUniqueName(set, "", 0, false), "-0");      // an empty name is never given
    EXPECT_EQ(set.GetCount(), 7u);
}

// Names cut to a length limit end before a character the cut would split:
// a lead byte without its continuation bytes is no UTF-8.
TEST(StringArrayTest, CutNamesStayUTF8) {
    // The literals with a "b" after é are split in two because b is a hex digit and would be read
    // as part of the \xA9 escape.
    struct Row {
        const char* text;
        int maxBytes;
        const char* cut;
    } const rows[] = {
        {"a\xC3\xA9" "b", 1, "a"},                         // aéb: before é
        {"a\xC3\xA9" "b", 2, "a"},                         // inside é
        {"a\xC3\xA9" "b", 3, "a\xC3\xA9"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 5, "\xE6\x97\xA5"},  // inside the second of two 3-byte characters
        {"\xF0\x9F\x98\x80x", 3, ""},                      // inside a 4-byte character
        {"abc", 9, "abc"},
        {"abc", -1, ""},
    };
    for (Row const& row : rows)
        EXPECT_STREQ(xUTF8Left(row.text, row.maxBytes), row.cut) << row.text << " " << row.maxBytes;

    CXStringHashSet set;
    // "日本日本" (12 bytes) to 10: 10 bytes end inside the fourth character,
    // and 8 (room for "-0") inside the third.
    EXPECT_STREQ(GetUniqueName(set, "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC", 10, false),
                 "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5");
    // The nine-byte cut is now taken. A suffix of two bytes leaves 8 for the base, room for two
    // whole characters of 3 bytes, so the name ends up 8 bytes long.
    EXPECT_STREQ(GetUniqueName(set, "\xE6\x97\xA5\xE6\x9C\xAC\xE6\x97\xA5\xE6\x9C\xAC", 10, false),
                 "\xE6\x97\xA5\xE6\x9C\xAC-0");
}

// Hints only skip numbers already taken: the same calls give the same names
// with them and without, names put in the set directly included.
TEST(StringArrayTest, UniqueNameHintsGiveTheNamesOfAFullSearch) {
    struct Call {
        const char* base;  // null: insert the name directly
        int maxLength;
        bool plainNumber;
        const char* direct;
    };
    std::vector<Call> calls;
    // The bases take turns so that a hint for one is used after others have filled the set. Both
    // long names cut to "LongOb" and share their numbers: their 24 calls run past "Long-9", where
    // the base shrinks again to give "Lon-10".
    for (int i = 0; i < 12; ++i) {
        calls.push_back({"Box", 0, false, nullptr});
        calls.push_back({"Box", 0, true, nullptr});
        calls.push_back({"LongObjectName", 6, false, nullptr});
        calls.push_back({"LongObjectOther", 6, false, nullptr});  // alike up to the length
    }
    // Bases alike only up to the length cut for a suffix, past ten numbers
    // (the cut grows shorter with the suffix).
    for (int i = 0; i < 40; ++i) {
        // Different bases can arrive at the same name: "Layer1" with plain number 2 is "Layer12",
        // which is also a base here and the cut form of "Layer123".
        static const char* const kLayers[] = {"Layer1", "Layer2", "Layer12", "Layer123"};
        calls.push_back({kLayers[i % 4], 7, false, nullptr});
        calls.push_back({kLayers[i % 4], 7, true, nullptr});
    }
    // Lands after "Box" and "Box-0" are given but before the count reaches 3, so the search must
    // later step from "Box-2" to "Box-4". The next offset counts this new entry.
    calls.insert(calls.begin() + 5, {nullptr, 0, false, "Box-3"});
    calls.insert(calls.begin() + 9, {nullptr, 0, false, "LongOb-9"});
    calls.push_back({"", 0, false, nullptr});
    calls.push_back({"", 0, false, nullptr});

    CXStringHashSet plain, hinted;
    CUniqueNameHints hints;
    for (const Call& call : calls) {
        // The hints are not told of these names, so a hint can point at a number that is taken,
        // and the set must still be asked.
        if (!call.base) {
            plain.Insert(call.direct);
            hinted.Insert(call.direct);
            continue;
        }
        const CXTString<char> expected = GetUniqueName(plain, call.base, call.maxLength, call.plainNumber);
        EXPECT_STREQ(GetUniqueName(hinted, call.base, call.maxLength, call.plainNumber, &hints), expected)
            << call.base << " " << call.maxLength;
    }
    EXPECT_EQ(hinted.GetCount(), plain.GetCount());
}

TEST(StringArrayTest, FindCopyAndHash) {
    const CXStringArray source = makeArray({"Alpha", "beta", "ALPHA"});
    EXPECT_EQ(FindInStringArray(source, "ALPHA", true), 2);
    EXPECT_EQ(FindInStringArray(source, "alpha", false), 0);
    EXPECT_EQ(FindInStringArray(source, "gamma", false), -1);

    CXStringArray copy = makeArray({"x"});
    // The first flag picks between clearing and appending, the second lowers the copies. The next
    // copy brings back the capitals, so the source was left alone.
    CopyStringArray(copy, source, false, true);
    EXPECT_EQ(toVector(copy), (std::vector<std::string>{"x", "alpha", "beta", "alpha"}));
    CopyStringArray(copy, source, true, false);
    EXPECT_EQ(toVector(copy), (std::vector<std::string>{"Alpha", "beta", "ALPHA"}));

    CXStringHashSet set;
    set.Insert(CXString("old"));
    EXPECT_EQ(StringToHash(source, set, true, false), 2u);  // alpha, beta
    // The result is the size of the whole set, not the number added: "beta" is already there, and
    // only two names are new.
    EXPECT_EQ(StringToHash(source, set, false, true), 4u);  // + Alpha, ALPHA
}

TEST(StringArrayTest, SortModes) {
    struct Case {
        int mode;
        std::vector<std::string> expected;
    };
    // Without digit handling "img10" sorts before "img9", because 1 is less than 9. The digit mode
    // compares 9 with 10 as numbers and ignores case, while the case mode puts capitals first.
    const Case cases[] = {
        {kCompareNoCase, {"a", "B", "img10", "Img2", "img9"}},
        {kCompareCase, {"B", "Img2", "a", "img10", "img9"}},
        {kCompareDigits, {"a", "B", "Img2", "img9", "img10"}},
        {99, {"img10", "img9", "Img2", "B", "a"}},  // unknown mode: unsorted
    };
    for (const auto& c : cases) {
        // Built anew for each mode because sorting works in place, and the unknown mode must find
        // the starting order.
        CXStringArray array = makeArray({"img10", "img9", "Img2", "B", "a"});
        SortStringArray(array, c.mode);
        EXPECT_EQ(toVector(array), c.expected) << "mode " << c.mode;
    }
}

}  // namespace
}  // namespace kelvane
