/*
 * Checks reading and writing text through CStdioFileEx, where lines come out as UTF-8 whether the
 * file holds UTF-8, UTF-16LE or UTF-32LE, and whether its lines end in a line feed, a carriage
 * return or both. Most tests write exact bytes to a scratch file and compare the lines read, or
 * write through the class and compare the bytes left on disk. Opening already looks at the start
 * of the file for its mark and line ends, so reading, seeking, skipping and scanning all depend on
 * what was learned there. The last test refuses memory during that step.
 */
#include "ToolsModule/StdioFileEx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CountedMemoryRefusal.h"
#include "ExpectInvalidArg.h"
#include "ScratchFolder.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

// "é" and "€" as UTF-16LE and UTF-32LE units.
std::string utf16(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        // Low byte first, so U+20AC becomes AC 20. The loop goes by units, so a character above
        // U+FFFF gives its two surrogates, four bytes in all.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// Gives four bytes for each character, lowest first, and no mark; callers that want one put FF FE
// 00 00 in front.
std::string utf32(const std::u32string& text) {
    std::string bytes;
    for (char32_t c : text)
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((c >> (8 * i)) & 0xFF);
    return bytes;
}

std::vector<std::string> readLines(const std::string& path) {
    CStdioFileEx file(path.c_str(), CXFile::modeRead | CXFile::typeText);
    std::vector<std::string> lines;
    CXString line;
    // ReadString returns false at the end of the file, while an empty line still returns true and
    // is kept as an empty string.
    while (file.ReadString(line))
        lines.push_back(line.GetString());
    return lines;
}

TEST(StdioFileExTest, ReadsEveryEncodingAndLineEndLineByLine) {
    const std::vector<std::string> twoLines = {"caf\xC3\xA9", "1 \xE2\x82\xAC"};
    struct Case {
        const char* name;
        // A std::string and not a literal pointer, since wide text contains zero bytes that would
        // end a C string early.
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A last line without a line end still counts as a line, and an empty file has none. The lone
    // surrogate D800 is followed by an ordinary letter, so it alone turns into U+FFFD (EF BF BD)
    // and the letter stays. Literals are split after some escapes because a hex escape would
    // otherwise take in following letters such as c, a and f.
    const Case cases[] = {
        {"utf-8", "caf\xC3\xA9\n1 \xE2\x82\xAC\n", twoLines},
        {"utf-8 with mark", "\xEF\xBB\xBF" "caf\xC3\xA9\n1 \xE2\x82\xAC", twoLines},
        {"crlf", "caf\xC3\xA9\r\n1 \xE2\x82\xAC\r\n", twoLines},
        {"lone cr", "caf\xC3\xA9\r1 \xE2\x82\xAC\r", twoLines},
        {"lone cr, empty line", "a\r\rb\r", {"a", "", "b"}},
        {"utf-16le", "\xFF\xFE" + utf16(u"caf\u00E9\r\n1 \u20AC\r\n"), twoLines},
        {"utf-16le surrogate pair", "\xFF\xFE" + utf16(u"x\U0001F600y\n"), {"x\xF0\x9F\x98\x80y"}},
        {"utf-16le lone surrogate", "\xFF\xFE" + utf16(u"a") + std::string("\x00\xD8", 2) + utf16(u"b"),
         {"a\xEF\xBF\xBD" "b"}},
        {"utf-32le", std::string("\xFF\xFE\x00\x00", 4) + utf32(U"caf\u00E9\n1 \u20AC\n"), twoLines},
        {"utf-32le lone cr", std::string("\xFF\xFE\x00\x00", 4) + utf32(U"caf\u00E9\r1 \u20AC"), twoLines},
        {"empty", "", {}},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "text";
        writeBytes(path, c.bytes);
        EXPECT_EQ(readLines(path), c.lines);
    }
}

TEST(StdioFileExTest, DetectsMarksAndSkipsThemAgainAfterSeek) {
    ScratchFolder folder;
    struct Case {
        std::string bytes;
        int encoding;
        bool hasMark;
    };
    // The UTF-32 mark FF FE 00 00 begins with the UTF-16 mark FF FE, and both are reported as
    // kEncodingWide. Its row gives the length 4 because the zeros would otherwise cut the string
    // short.
    const Case cases[] = {
        {"\xEF\xBB\xBFx", kEncodingUTF8, true},
        {"\xFF\xFE" "x\0", kEncodingWide, true},
        {std::string("\xFF\xFE\0\0", 4), kEncodingWide, true},
        {"plain", kEncodingNone, false},
        {"", kEncodingNone, false},
    };
    for (const Case& c : cases) {
        writeBytes(folder / "marked", c.bytes);
        // Starts as the opposite of the expected answer, so the check passes only if the call
        // really sets it.
        bool hasMark = !c.hasMark;
        EXPECT_EQ(CStdioFileEx::GetFileEncoding((folder / "marked").c_str(), hasMark), c.encoding);
        EXPECT_EQ(hasMark, c.hasMark);
    }
    bool hasMark = true;
    // A missing file is answered like one without a mark, and the flag is still cleared.
    EXPECT_EQ(CStdioFileEx::GetFileEncoding((folder / "missing").c_str(), hasMark), kEncodingNone);
    EXPECT_FALSE(hasMark);

    writeBytes(folder / "bom", "\xEF\xBB\xBFone\ntwo\nthree\n");
    CStdioFileEx file((folder / "bom").c_str(), CXFile::modeRead | CXFile::typeText);
    CXString line;
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_STREQ(line, "one");
    // Going back to the start lands before the mark, which must be skipped again or it would
    // become part of the first line.
    file.Seek(0, CXFile::begin);
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_STREQ(line, "one");
    // With true the count goes on from the current position: "one" has been read, "two" is skipped
    // and "three" comes next.
    file.SkipLines(1, true);
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_STREQ(line, "three");
    // With false the count begins at the start of the file, so skipping two lines reaches "three"
    // again although it was read before.
    file.SkipLines(2, false);
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_STREQ(line, "three");
    file.SkipLines(5, true);  // stops at the end
    EXPECT_FALSE(file.ReadString(line));
}

TEST(StdioFileExTest, WideWritingPutsOneMarkAtTheStart) {
    ScratchFolder folder;
    const std::string path = folder / "wide.txt";
    const uint32_t flags = CStdioFileEx::modeWriteWide | CXFile::modeCreate | CXFile::modeWrite;
    {
        // The braces close the file before its bytes are compared, so nothing written can still be
        // waiting in a buffer.
        CStdioFileEx file(path.c_str(), flags);
        file.WriteString("ab");
        file.WriteString("\xE2\x82\xAC");
        // An empty string adds neither text nor another mark.
        file.WriteString("");
    }
    EXPECT_EQ(readBytes(path), std::string("\xFF\xFE\x00\x00", 4) + utf32(U"ab\u20AC"));
    {
        // Appending to a file that has its mark adds no second one.
        CStdioFileEx file(path.c_str(), flags | CXFile::modeNoTruncate);
        // With modeNoTruncate the text goes after the old content without a seek by the caller.
        file.WriteString("c");
    }
    EXPECT_EQ(readBytes(path), std::string("\xFF\xFE\x00\x00", 4) + utf32(U"ab\u20ACc"));
    {
        CStdioFileEx file(path.c_str(), CXFile::modeRead | CXFile::typeText);
        EXPECT_EQ(file.GetEncoding(), kEncodingWide);
        // The file has 20 bytes: 4 for the mark, which is not counted, and 4 for each of the 4
        // characters.
        EXPECT_EQ(file.GetCharCount(), 4u);
        CXString line;
        ASSERT_TRUE(file.ReadString(line));
        EXPECT_STREQ(line, "ab\xE2\x82\xAC" "c");
    }

    const std::string narrow = folder / "narrow.txt";
    {
        CStdioFileEx file(narrow.c_str(), CXFile::modeCreate | CXFile::modeWrite);
        file.WriteString("plain\n");
        // A null string is refused as an invalid argument and leaves the file as it was, which the
        // comparison below confirms.
        EXPECT_INVALID_ARG(file.WriteString(nullptr));
    }
    EXPECT_EQ(readBytes(narrow), "plain\n");
}

TEST(StdioFileExTest, WideWritingReplacesEachByteThatIsNoUtf8AndKeepsTheRest) {
    // Each byte that belongs to no valid sequence gets its own U+FFFD, and decoding resumes at the
    // next byte: E2 82 before z gives two of them and keeps the z. F4 90 80 80 would decode to
    // U+110000, past the last code point, so all four bytes are replaced.
    const struct {
        const char* name;
        std::string text;
        std::u32string written;
    } rows[] = {
        {"valid text", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E9\u20AC\U0001F600"},
        {"stray byte", "bad \xFF byte", U"bad \uFFFD byte"},
        {"lone continuation", "\x80x", U"\uFFFDx"},
        {"cut sequence", "\xE2\x82z", U"\uFFFD\uFFFDz"},
        {"cut at the end", "ok\xF0\x9F\x98", U"ok\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80!", U"\uFFFD\uFFFD\uFFFD\uFFFD!"},
    };
    ScratchFolder folder;
    const std::string path = folder / "wide.txt";
    for (const auto& row : rows) {
        {
            // Without modeNoTruncate the open empties the file, so the rows can share one path.
            CStdioFileEx file(path.c_str(), CStdioFileEx::modeWriteWide | CXFile::modeCreate | CXFile::modeWrite);
            file.WriteString(row.text.c_str());
        }
        EXPECT_EQ(readBytes(path), std::string("\xFF\xFE\x00\x00", 4) + utf32(row.written)) << row.name;
    }
}

TEST(StdioFileExTest, CharCountOfAWideFileCountsCharacters) {
    ScratchFolder folder;
    writeBytes(folder / "w", std::string("\xFF\xFE\x00\x00", 4) + utf32(U"xy"));  // 12 bytes
    CStdioFileEx file((folder / "w").c_str(), CXFile::modeRead | CXFile::typeText);
    EXPECT_EQ(file.GetCharCount(), 2u);
    CStdioFileEx closed;
    EXPECT_EQ(closed.GetCharCount(), 0u);
    // The encoding can be set with no file open.
    closed.SetCodePage(kEncodingCodePageUTF8);
    EXPECT_EQ(closed.GetEncoding(), kEncodingUTF8);
}

TEST(StdioFileExTest, ScanReadsFromPendingLoneCarriageReturnText) {
    ScratchFolder folder;
    // There is no line feed at all, so the line ends are found only by treating a lone carriage
    // return as one.
    writeBytes(folder / "numbers", "1 2\r3 4\r");
    CStdioFileEx file((folder / "numbers").c_str(), CXFile::modeRead | CXFile::typeText);
    CXString line;
    ASSERT_TRUE(file.ReadString(line));
    EXPECT_STREQ(line, "1 2");
    int a = 0, b = 0;
    // The scan must go on behind the line ReadString returned, at "3 4". The result counts the
    // converted values, not the nullptr that closes the argument list.
    EXPECT_EQ(file.FScanfS("%d %d", &a, &b, nullptr), 2);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);

    writeBytes(folder / "plain", "5 6\n");
    CStdioFileEx plain((folder / "plain").c_str(), CXFile::modeRead | CXFile::typeText);
    // Nothing was read before this scan, so it starts with the file's first bytes.
    EXPECT_EQ(plain.FScanfS("%d %d", &a, &b, nullptr), 2);
    EXPECT_EQ(a + b, 11);
}

TEST(StdioFileExTest, MissingFileFailsWithAFileException) {
    ScratchFolder folder;
    CStdioFileEx file;
    // Starts with a different cause, so kFileBadPath below can only come from the failed open.
    CXFileException error(kFileGeneric);
    EXPECT_FALSE(file.Open((folder / "missing").c_str(), CXFile::modeRead | CXFile::typeText, &error));
    EXPECT_FALSE(file.Open("", CXFile::modeRead, &error));
    EXPECT_EQ(error.GetCause(), kFileBadPath);
    int cause;
    // The constructor has no result to return, so it throws. The cause for a missing file is
    // kFileNone here, so the cause alone does not tell a caller that the open went well.
    FILE_EXCEPTION_CAUSE(CStdioFileEx thrown((folder / "missing").c_str(), CXFile::modeRead), cause);
    EXPECT_EQ(cause, kFileNone);
}

// An open reads the first line to learn how lines end. That line refused its
// memory left the file where the read stopped and the open said it was
// well: a binary reader met the bytes after the first line feed as the
// file's first, and lone-carriage-return text read as one line. Each refusal
// now fails the open with the memory exception and leaves the file closed;
// every open that succeeds reads from the start with its line ends known.
TEST(StdioFileExTest, FirstLineRefusedItsMemoryFailsTheOpen) {
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t flags;
        std::vector<std::string> lines;
    };
    // Long enough that the line buffer has to grow during the open, which gives the refusals a
    // further block to hit.
    const std::string longLine(600, 'x');  // past the first line buffer
    const Case cases[] = {
        {"binary", longLine + "\nsecond\n", CXFile::modeRead | CXFile::typeBinary, {longLine, "second"}},
        {"lone cr", longLine + "\rsecond\r", CXFile::modeRead | CXFile::typeText, {longLine, "second"}},
        {"utf-16le", "\xFF\xFE" + utf16(u"ab\rcd\r"), CXFile::modeRead | CXFile::typeText, {"ab", "cd"}},
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        writeBytes(path, c.bytes);
        {
            CStdioFileEx file;
            // The case must open with nothing refused first, so a failure in the rounds below is
            // owed to the refused block.
            CountedMemoryRefusal const none(0);
            ASSERT_TRUE(file.Open(path.c_str(), c.flags, nullptr));
        }
        RefuseEachBlock([&](uint64_t refused) {
            CStdioFileEx file;
            bool opened = false;
            // No exception object is passed to Open, so refused memory has to come out as a throw;
            // the return then ends this round only, not the test.
            if (CountedMemoryRefusal::Run(refused, [&] { opened = file.Open(path.c_str(), c.flags, nullptr); }).threw) {
                EXPECT_EQ(file.GetStream(), nullptr);
                return;
            }
            // An open that did not throw must have succeeded; returning false in silence would
            // hide the refusal from the caller.
            ASSERT_TRUE(opened);
            std::vector<std::string> lines;
            CXString line;
            // Reads the whole file after the refusal is over, so a start position or line end lost
            // during the open shows up as wrong lines.
            while (file.ReadString(line))
                lines.push_back(line.GetString());
            EXPECT_EQ(lines, c.lines);
        });
    }
}

}  // namespace
}  // namespace kelvane
