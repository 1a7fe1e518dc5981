/*
 * Tests the string class CXString, its wide form and the character array beneath them, mostly
 * through tables of arguments and expected results. The array keeps a length, a capacity and a
 * closing zero; the string adds searching, cutting, formatting and tokenizing on top. Many cases
 * fix what happens at the edges: negative counts, starts past the end, and null or empty patterns.
 * The last test refuses memory during a copy and checks that nothing stays allocated.
 */
#include "ToolsModule/XString.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "../CountedMemoryRefusal.h"

#include "LiveBlockCount.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

// Even an empty string has a real buffer, so its text can be read without a check for null.
TEST(XStringTest, NewStringOwnsSixteenCharacters) {
    CXString s;
    EXPECT_EQ(s.GetLength(), 0);
    ASSERT_NE(s.GetString(), nullptr);
    EXPECT_EQ(s.GetString()[0], '\0');
    EXPECT_EQ(s.GetData().capacity(), 16);
}

TEST(XStringTest, CapacityFollowsGrowthRule) {
    struct Step {
        int64_t length;
        int64_t capacity;
    };
    // From a fresh string each time: 10 fits, 20/30 go to 64, 40 gives 2n+1.
    const Step fresh[] = {{10, 16}, {15, 16}, {16, 64}, {20, 64}, {30, 64}, {31, 64}, {40, 81}, {100, 201}};
    for (const auto& step : fresh) {
        CXTCharArray<char> a;
        a.setlength(step.length);
        EXPECT_EQ(a.capacity(), step.capacity) << "length " << step.length;
        a.setlength(3);  // shrinking keeps the capacity
        EXPECT_EQ(a.capacity(), step.capacity);
        EXPECT_EQ(a.buffer()[3], '\0');
    }
    // Capacity counts characters and not bytes, so the wide array gives the same 81.
    CXTCharArray<wchar_t> wide;
    wide.setlength(40);
    EXPECT_EQ(wide.capacity(), 81);
}

TEST(XStringTest, SubstringsClampTheirArguments) {
    const CXString s("abcdef");
    struct Case {
        CXString got;
        const char* expected;
    };
    // Mid(-3, 2) moves the start to 0 and still takes two characters, while Mid(4, 10) is cut at
    // the end of the text. Unlike in Mid, a negative count in Left or Right gives an empty string.
    const Case cases[] = {
        {s.Mid(2, -1), "cdef"}, {s.Mid(-3, 2), "ab"}, {s.Mid(10, 2), ""}, {s.Mid(4, 10), "ef"},
        {s.Mid(1, 0), ""},      {s.Left(-1), ""},     {s.Right(-1), ""},  {CXString("abc").Right(10), "abc"},
        {s.Left(2), "ab"},      {s.Right(2), "ef"},   {s.Left(10), "abcdef"},
        // Every negative count means "to the end".
        {s.Mid(2, -2), "cdef"}, {s.Mid(5, -100), "f"}, {s.Mid(0, INT_MIN), "abcdef"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.got, c.expected);
}

TEST(XStringTest, FindCases) {
    struct Case {
        const char* text;
        const char* pattern;
        int start;
        int expected;
    };
    // The result counts from the beginning of the text and not from start: "bc" searched from 2 in
    // "abcabc" gives 4. An empty or null pattern is never found.
    const Case cases[] = {
        {"abcdef", "cd", 0, 2},  {"abcdef", "x", 0, -1},  {"abcdef", "", 0, -1},    {"abcdef", "a", 6, -1},
        {"abcdef", nullptr, 0, -1}, {"abcabc", "bc", 2, 4}, {"abc", "bcd", 0, -1},
        // An occurrence that starts inside a failed partial match is still found.
        {"aaab", "aab", 0, 1},   {"ababac", "abac", 0, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CXString(c.text).Find(c.pattern, c.start), c.expected) << c.text << " / " << (c.pattern ? c.pattern : "null");
}

// The first character of the set that occurs anywhere wins, not the first position in the text:
// 'a' at 2 is reported although 'b' stands at 0.
TEST(XStringTest, FindOneOfTakesSetOrderFirst) {
    EXPECT_EQ(CXString("b-a").FindOneOf("ab"), 2);
    EXPECT_EQ(CXString("b-a").FindOneOf("xy"), -1);
    EXPECT_EQ(CXString("b-a").FindOneOf(""), -1);
}

TEST(XStringTest, ReplaceNeverSearchesInsertedText) {
    CXString s("aXa");
    // The search goes on behind the inserted "aa"; looking into it again would find a new 'a' each
    // time and never end.
    EXPECT_EQ(s.Replace("a", "aa"), 2);
    EXPECT_STREQ(s, "aaXaa");
    CXString t("one two one");
    EXPECT_EQ(t.Replace("one", ""), 2);
    EXPECT_STREQ(t, " two ");
    // An empty or null pattern replaces nothing and counts 0.
    EXPECT_EQ(t.Replace("", "x"), 0);
    EXPECT_EQ(t.Replace(nullptr, "x"), 0);
}

TEST(XStringTest, RemoveCountsRemovedCharacters) {
    CXString s("a,b,,c");
    EXPECT_EQ(s.Remove(','), 3);
    EXPECT_STREQ(s, "abc");
}

// The position carries the state between calls: it moves past the delimiter that ended a token and
// becomes -1 when the text is used up. In "a,,b" it goes to 2, the second comma, which the next
// call skips, so no empty token appears between the two.
TEST(XStringTest, TokenizeWalksDelimiters) {
    const CXString s("a,,b");
    int pos = 0;
    EXPECT_STREQ(s.Tokenize(",", pos), "a");
    EXPECT_EQ(pos, 2);
    EXPECT_STREQ(s.Tokenize(",", pos), "b");
    EXPECT_EQ(pos, -1);

    // A text ending with delimiters yields a final empty token.
    const CXString t("x;");
    pos = 0;
    EXPECT_STREQ(t.Tokenize(";", pos), "x");
    EXPECT_EQ(pos, 2);
    EXPECT_STREQ(t.Tokenize(";", pos), "");
    EXPECT_EQ(pos, -1);

    // With no delimiters the result is an empty token and the end, not the whole text.
    pos = 0;
    EXPECT_STREQ(s.Tokenize("", pos), "");
    EXPECT_EQ(pos, -1);
}

TEST(XStringTest, BufferAccess) {
    CXString s;
    char* buffer = s.GetBuffer(10);
    std::memcpy(buffer, "hi\0", 3);
    // Writing into the buffer doesn't update the length; -1 has it measured up to the first zero,
    // here 2.
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), 2);
    EXPECT_STREQ(s, "hi");

    CXString t("abcdef");
    t.ReleaseBuffer(3);
    EXPECT_STREQ(t, "abc");
    t.ReleaseBuffer(10);  // more than there is: one character less
    EXPECT_STREQ(t, "ab");
}

TEST(XStringTest, TrimUsesCWhiteSpaceOnly) {
    CXString left("\t x ");
    left.TrimLeft();
    EXPECT_STREQ(left, "x ");
    CXString right("\t x ");
    right.TrimRight();
    EXPECT_STREQ(right, "\t x");
    CXString both("\t x ");
    both.Trim();
    EXPECT_STREQ(both, "x");
    CXString utf8("\xC2\xA0x\xC2\xA0");  // no-break space bytes stay
    utf8.Trim();
    EXPECT_STREQ(utf8, "\xC2\xA0x\xC2\xA0");
}

TEST(XStringTest, FormatAndResources) {
    CXString s("keep");
    s.Format("%d-%s", 7, "z");
    EXPECT_STREQ(s, "7-z");
    // The cast picks the overload that takes a text, as opposed to the one with a resource number;
    // a null format leaves the string alone.
    s.Format(static_cast<const char*>(nullptr));
    EXPECT_STREQ(s, "7-z");
    s.Format(100u, 1);  // empty resource text: unchanged
    EXPECT_STREQ(s, "7-z");
    // Unlike Format, a failed load doesn't keep the old text but empties the string.
    EXPECT_FALSE(s.LoadString(42));
    EXPECT_TRUE(s.IsEmpty());

    CXString longText;
    longText.Format("%0200d", 5);
    EXPECT_EQ(longText.GetLength(), 200);

    CXWString wide;
    wide.Format(L"%ls=%d", L"n\u00e9", 12);
    EXPECT_EQ(std::wcscmp(wide, L"n\u00e9=12"), 0);
}

TEST(XStringTest, ValueOperationsCopyAndCompare) {
    CXString a("abc");
    CXString b = a;
    b += "def";
    b += 'g';
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "abcdefg");
    EXPECT_STREQ(a + b, "abcabcdefg");
    EXPECT_TRUE(a == "abc");
    EXPECT_TRUE(a < b);
    EXPECT_EQ(CXString("ABC").CompareNoCase("abc"), 0);
    CXString self("xy");
    // Source and target are the same buffer, so the append must not search for the closing zero
    // once it has begun to overwrite it.
    self += self;
    EXPECT_STREQ(self, "xyxy");
    CXString repeated('-', 3);
    EXPECT_STREQ(repeated, "---");
    CXString lower("MiXeD");
    EXPECT_STREQ(lower.MakeLower(), "mixed");
}

// Lengths are passed explicitly, since a text measured by its closing zero would end at the first
// embedded one. For the same reason the results are compared with memcmp.
TEST(XStringTest, StorageKeepsEmbeddedZeros) {
    CXTCharArray<char> a;
    a.assign("a\0b", 3);
    EXPECT_EQ(a.length(), 3);
    a.append("\0c", 2);
    EXPECT_EQ(a.length(), 5);
    // -1 has the inserted text measured; the result is the number of characters inserted, and 0
    // for a position past the end, as with 99 below.
    EXPECT_EQ(a.insert(1, "XY", -1), 2);
    // Compares the seven characters and the closing zero behind them.
    EXPECT_EQ(std::memcmp(a.buffer(), "aXY\0b\0c", 8), 0);
    a.remove(1, 2);
    EXPECT_EQ(std::memcmp(a.buffer(), "a\0b\0c", 6), 0);
    EXPECT_EQ(a.insert(99, "x", -1), 0);
    EXPECT_TRUE(a.belongto(0, "xa"));
    EXPECT_FALSE(a.belongto(0, ""));
    EXPECT_FALSE(a.belongto(9, "a"));
}

TEST(XStringTest, ScanReadsFromText) {
    int a = 0, b = 0;
    EXPECT_EQ(CXString("3 4").ScanS("%d %d", &a, &b), 2);
    EXPECT_EQ(a + b, 7);
    // An empty text gives 0 converted fields, where sscanf itself would return EOF.
    EXPECT_EQ(CXString().ScanS("%d", &a), 0);
}

// A copy of a string longer than a new buffer takes two blocks; the second
// refused, the copy was never destroyed and its first block leaked.
TEST(XStringTest, RefusedCopyKeepsNothing) {
    // Its 37 characters don't fit the first 16. The source is built outside the lambda, so only
    // the copy and the comparison run inside it.
    CXTString<char> const narrow("a name longer than sixteen characters");
    ExpectEachRefusalKeepsNothing([&] { return CXTString<char>(narrow) == narrow; });
    CXTString<wchar_t> const wide(L"a name longer than sixteen characters");
    ExpectEachRefusalKeepsNothing([&] { return CXTString<wchar_t>(wide) == wide; });
}

}  // namespace
}  // namespace kelvane
