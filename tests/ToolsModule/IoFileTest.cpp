// The parsers' file helper: whole-file buffering up to its limit (a sparse
// file just past it is read from disk), files collected in memory until
// close, exact, reversed and line reads, throwing mode, and the folder search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {
namespace {

using Bytes = std::vector<unsigned char>;

// The run-time type behind GetFile() tells the two modes apart. With no file open the pointer is
// null, dynamic_cast passes that on, and the answer is false.
bool InMemory(const IoFile& file) { return dynamic_cast<CXMemFile*>(file.GetFile()) != nullptr; }

// A file of the given length that takes no disk space, ending in byte 0x5A.
void MakeSparseFile(const std::string& path, off_t length) {
    const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // A failing ASSERT leaves just this helper, which must return void for it to compile; the
    // calling test carries on.
    ASSERT_GE(descriptor, 0);
    // The length must be at least 1. The file is first stretched to length - 1 bytes that read as
    // zero, then a single byte written at offset length - 1 brings it to exactly the wanted size.
    ASSERT_EQ(::ftruncate(descriptor, length - 1), 0);
    const char last = 0x5A;
    ASSERT_EQ(::pwrite(descriptor, &last, 1, length - 1), 1);
    ::close(descriptor);
}

TEST(IoFileTest, ReverseBufferReversesInPlace) {
    struct Row {
        Bytes in, out;
    } rows[] = {
        {{1, 2, 3, 4}, {4, 3, 2, 1}},
        {{1, 2, 3}, {3, 2, 1}},
        {{1}, {1}},
    };
    for (Row& row : rows) {
        // The size is given in bytes. With an odd length the middle byte stays where it is, as 2
        // does in 1 2 3.
        IoFile::ReverseBuffer(row.in.data(), row.in.size());
        EXPECT_EQ(row.in, row.out);
    }
}

TEST(IoFileTest, SmallFileIsReadWholeIntoMemory) {
    ScratchFolder folder;
    // The explicit length 8 is needed because the text starts with a zero byte; built from the
    // bare literal, the string would be empty.
    writeBytes(folder / "data.bin", std::string("\x00\x00\x01\x02rest", 8));
    IoFile file(kIoFileInMemory);
    ASSERT_TRUE(file.OpenFile((folder / "data.bin").c_str(), true));
    EXPECT_TRUE(InMemory(file));
    // Opening for reading adds kIoFileReading to the flags given at construction. The exact
    // comparison also shows that no other flag was set.
    EXPECT_EQ(file.GetFlags(), uint32_t(kIoFileInMemory | kIoFileReading));
    uint32_t value = 0;
    // The four bytes are reversed to 02 01 00 00, which a little-endian machine holds as 0x102.
    EXPECT_TRUE(file.FileReverseRead(&value, 4));
    EXPECT_EQ(value, 0x102u) << "big-endian 00 00 01 02";
    char rest[5] = {};
    EXPECT_FALSE(file.FileRead(rest, 5)) << "only 4 bytes remain";
    EXPECT_EQ(file.GetName(), CXTString<char>("data.bin"));
    EXPECT_EQ(file.GetFilePath(), CXTString<char>((folder.path() + "/").c_str()));
    // Closing drops the file object, and the same IoFile can then be opened again, as happens
    // below.
    EXPECT_TRUE(file.CloseFile(false));
    EXPECT_EQ(file.GetFile(), nullptr);

    // An empty file still opens and is still buffered in memory; it has length 0, so even a
    // one-byte read fails.
    writeBytes(folder / "empty", "");
    ASSERT_TRUE(file.OpenFile((folder / "empty").c_str(), true));
    EXPECT_TRUE(InMemory(file));
    EXPECT_EQ(file.GetFile()->GetLength(), 0);
    EXPECT_FALSE(file.FileRead(rest, 1));
}

// The limit is inclusive: a file of exactly kMaxInMemoryRead bytes is buffered, and one byte more
// sends it to disk.
TEST(IoFileTest, FilesPastTheLimitAreReadFromDisk) {
    ScratchFolder folder;
    struct Row {
        off_t length;
        bool inMemory;
    } rows[] = {
        {off_t(IoFile::kMaxInMemoryRead) + 1, false},
        {off_t(IoFile::kMaxInMemoryRead), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const std::string path = folder / "sparse.bin";
        MakeSparseFile(path, row.length);
        IoFile file(kIoFileInMemory);
        ASSERT_TRUE(file.OpenFile(path.c_str(), true));
        EXPECT_EQ(InMemory(file), row.inMemory);
        // The open clears the in-memory flag when it falls back to disk, so GetFlags tells what
        // was done, not what was asked for.
        EXPECT_EQ((file.GetFlags() & kIoFileInMemory) != 0, row.inMemory);
        EXPECT_EQ(file.GetFile()->GetLength(), int64_t(row.length));
        // One byte before the end is the 0x5A marker. All other bytes read as zero, so a wrong
        // position or a cut-off buffer would show.
        file.GetFile()->Seek(-1, CXFile::end);
        unsigned char last = 0;
        EXPECT_TRUE(file.FileRead(&last, 1));
        EXPECT_EQ(last, 0x5A);
        file.CloseFile(true);
    }
}

TEST(IoFileTest, FileCollectedInMemoryReachesTheDiskAtClose) {
    ScratchFolder folder;
    const std::string path = folder / "out.bin";
    IoFile file(true, kIoFileInMemory);
    ASSERT_TRUE(file.OpenFile(path.c_str(), false));
    EXPECT_TRUE(InMemory(file));
    const uint32_t value = 0x01020304;
    // In little-endian memory the value lies as 04 03 02 01; writing it reversed puts 01 02 03 04
    // in the file.
    EXPECT_TRUE(file.FileReverseWrite(&value, 4));
    const uint16_t run[] = {0x0A0B, 0x0C0D};
    // Two entries of two bytes are reversed one by one, giving 0A 0B 0C 0D. Reversing the run as a
    // whole would give 0C 0D 0A 0B.
    EXPECT_TRUE(file.FileReverseWrite(run, 2, 2));
    EXPECT_TRUE(file.WriteString("end"));
    EXPECT_EQ(readBytes(path), "") << "nothing on disk before the close";
    EXPECT_TRUE(file.CloseFile(false));
    // The literal is split before "end" because the e would otherwise be read as a further hex
    // digit of \x0D. The length is 4 + 4 + 3 = 11, so WriteString adds no terminating zero.
    EXPECT_EQ(readBytes(path), std::string("\x01\x02\x03\x04\x0A\x0B\x0C\x0D" "end", 11));
}

TEST(IoFileTest, LinesReadFromDiskAndFromMemory) {
    ScratchFolder folder;
    const std::string path = folder / "lines.txt";
    // The three lines cover the three endings: CR LF, a bare LF, and no line end at all.
    writeBytes(path, "first\r\nsecond\nlast");
    for (uint32_t flags : {uint32_t(kIoFileText), uint32_t(kIoFileInMemory)}) {
        SCOPED_TRACE(flags);
        IoFile file(flags);
        ASSERT_TRUE(file.OpenFile(path.c_str(), true));
        std::vector<std::string> lines;
        CXTString<char> line;
        // ReadString strips the line end and returns false once nothing is left. The unterminated
        // "last" must still be delivered before that.
        while (file.ReadString(line))
            lines.push_back(line.GetString());
        EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "last"}));
    }
}

TEST(IoFileTest, ThrowingModeRaisesEndOfFile) {
    ScratchFolder folder;
    const std::string path = folder / "short.bin";
    writeBytes(path, "ab");
    IoFile file(kIoFileInMemory | kIoFileThrowErrors);
    ASSERT_TRUE(file.OpenFile(path.c_str(), true));
    char buffer[4];
    int cause = -1;
    // The macro stores the cause of the exception in its second argument. Four bytes are asked for
    // and the file has two.
    FILE_EXCEPTION_CAUSE(file.FileRead(buffer, 4), cause);
    EXPECT_EQ(cause, kFileEndOfFile);
    CXTString<char> line;
    // In this mode running out of lines throws as well, where ReadString otherwise just returns
    // false.
    FILE_EXCEPTION_CAUSE(file.ReadString(line), cause);
    EXPECT_EQ(cause, kFileEndOfFile);
}

TEST(IoFileTest, MissingFileDoesNotOpen) {
    ScratchFolder folder;
    IoFile file;
    CXFileException error;
    EXPECT_FALSE(file.OpenFile((folder / "missing").c_str(), true, &error));
    // The error object carries the full path that was asked for, not just the bare name.
    EXPECT_EQ(error.GetFileName(), CXTString<char>((folder / "missing").c_str()));
    EXPECT_EQ(file.GetFile(), nullptr);
    char byte = 0;
    // With no file open a read fails quietly instead of going through the null file pointer.
    EXPECT_FALSE(file.FileRead(&byte, 1));
    // Opening for writing does not create missing folders.
    EXPECT_FALSE(file.OpenFile((folder / "no-folder/out").c_str(), false));
}

TEST(IoFileTest, FolderSearchFiltersByExtension) {
    ScratchFolder folder;
    for (const char* name : {"a.qvix", "b.QVIX", "c.txt"})
        writeBytes(folder / name, "x");
    ASSERT_EQ(::mkdir((folder / "sub.d").c_str(), 0755), 0);
    // Each search gets its own IoFile, since the object itself holds the position in the search.
    // Results go into a set because a folder lists its entries in no fixed order.
    auto collect = [&](const char* pattern, bool nameOnly) {
        IoFile file;
        std::set<std::string> found;
        if (!file.FindFileOpen((folder.path() + "/").c_str(), pattern))
            return found;
        CXTString<char> path;
        bool matches = false;
        while (file.FindFileNext(path, matches, nameOnly))
            found.insert(std::string(path.GetString()) + (matches ? " +" : " -"));
        return found;
    };
    // The pattern is case-sensitive, and b.QVIX is left out altogether rather than returned with
    // matches set to false.
    EXPECT_EQ(collect("*.qvix", true), (std::set<std::string>{"a.qvix +"}));
    EXPECT_EQ(collect("", true), (std::set<std::string>{"a.qvix +", "b.QVIX +", "c.txt +", "sub.d +"}));
    const std::string root = folder.path() + "/";
    // Without nameOnly the full path comes back, and a folder gets a closing slash that the
    // name-only form lacks.
    EXPECT_EQ(collect("*.d", false), (std::set<std::string>{root + "sub.d/ +"}));

    // A name with its own extension: entries are not filtered further.
    IoFile file;
    ASSERT_TRUE(file.FindFileOpen((folder / "b.QVIX").c_str(), "*.txt"));
    CXTString<char> path;
    bool matches = false;
    ASSERT_TRUE(file.FindFileNext(path, matches, false));
    EXPECT_EQ(path, CXTString<char>((folder / "b.QVIX").c_str()));
    EXPECT_TRUE(matches);
    // A search for a single file yields one entry and then ends.
    EXPECT_FALSE(file.FindFileNext(path, matches, false));
}

}  // namespace
}  // namespace kelvane
