#include "ToolsModule/XFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ExpectInvalidArg.h"
#include "ScratchFolder.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/XFileFind.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

TEST(XFileTest, ReadAtEndThrowsGenericCause) {
    ScratchFolder folder;
    const std::string path = folder / "four";
    writeBytes(path, "1234");
    CXFile file(path.c_str(), CXFile::modeRead | CXFile::typeBinary);
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, 8), 4u);
    int cause;
    FILE_EXCEPTION_CAUSE(file.Read(buffer, 8), cause);
    EXPECT_EQ(cause, kFileGeneric);
    EXPECT_EQ(file.GetLength(), 4);
    EXPECT_STREQ(file.GetFileName(), "four");
    EXPECT_STREQ(file.GetFilePath(), path.c_str());
}

TEST(XFileTest, OpenReportsCausesWithoutThrowing) {
    CXFile file;
    CXFileException error;
    EXPECT_FALSE(file.Open("", CXFile::modeRead, &error));
    EXPECT_EQ(error.GetCause(), kFileBadPath);
    EXPECT_FALSE(file.Open(nullptr, CXFile::modeRead, nullptr));

    ScratchFolder folder;
    const std::string missing = folder / "missing";
    CXFileException missingError(kFileGeneric);
    EXPECT_FALSE(file.Open(missing.c_str(), CXFile::modeRead, &missingError));
    EXPECT_EQ(missingError.GetCause(), kFileNone);  // no OS cause on this platform
    EXPECT_STREQ(missingError.GetFileName(), missing.c_str());

    int cause;
    FILE_EXCEPTION_CAUSE(CXFile thrown(missing.c_str(), CXFile::modeRead), cause);
    EXPECT_EQ(cause, kFileNone);
    FILE_EXCEPTION_CAUSE(CXFile thrown("", CXFile::modeRead), cause);
    EXPECT_EQ(cause, kFileBadPath);
}

TEST(XFileTest, WriteSeekTruncateAndClose) {
    ScratchFolder folder;
    const std::string path = folder / "written";
    {
        CXFile file(path.c_str(), CXFile::modeCreate | CXFile::modeReadWrite | CXFile::typeBinary);
        file.Write("hello world", 11);
        EXPECT_EQ(file.SeekToBegin(), 0);
        EXPECT_EQ(file.Seek(-5, CXFile::end), 6);
        EXPECT_EQ(file.GetPosition(), 6);
        EXPECT_TRUE(file.SetLength(5));
        file.Flush();
        EXPECT_EQ(file.GetLength(), 5);
        EXPECT_EQ(file.BufferCommand(3, 0, nullptr, nullptr), 0u);
        file.Close();
        EXPECT_EQ(file.GetStream(), nullptr);
        EXPECT_STREQ(file.GetFilePath(), "");
        file.Close();  // closing twice is harmless
    }
    EXPECT_EQ(readBytes(path), "hello");
    EXPECT_INVALID_ARG(CXFile().SetFilePath(nullptr));
}

TEST(XFileTest, WrappedStreamIsNotClosedByTheWrapper) {
    ScratchFolder folder;
    const std::string path = folder / "wrapped";
    FILE* stream = std::fopen(path.c_str(), "w");
    { CXFile wrapper(stream); }
    EXPECT_GE(std::fputs("still open", stream), 0);
    EXPECT_EQ(std::fclose(stream), 0);
}

TEST(XFileTest, ReopeningReleasesTheFirstFile) {
    ScratchFolder folder;
    writeBytes(folder / "one", "1");
    writeBytes(folder / "two", "2");
    CXFile file((folder / "one").c_str(), CXFile::modeRead);
    ASSERT_TRUE(file.Open((folder / "two").c_str(), CXFile::modeRead));
    // The lock on the first file went with its stream.
    CXFile again((folder / "one").c_str(), CXFile::modeRead);
    char byte = 0;
    again.Read(&byte, 1);
    EXPECT_EQ(byte, '1');
}

// A stdio file whose stream can be looked at.
struct OpenStdioFile : CXStdioFile {
    using CXStdioFile::CXStdioFile;
    FILE* Stream() const { return m_pStream; }
};

// Close copied the path (for its error) before closing: a copy refused for
// want of memory left the file open and threw, so a save whose every byte
// was written failed at its close. Close now asks for memory only when the
// close itself failed (a disk full at the last flush): with every block
// refused, a good close closes and keeps the bytes, a failed one throws with
// the stream gone, and neither leaves anything to close a second time.
TEST(XFileTest, CloseWithEveryBlockRefusedStillCloses) {
    ScratchFolder folder;
    struct Row {
        bool stdio;
        bool full;  // written to /dev/full: the close reports the lost bytes
    } const rows[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.stdio ? "stdio" : "plain") + (row.full ? " full" : ""));
        const std::string path = folder / "a file name well past sixteen bytes";
        // /dev/full is taken as a stream: an open of its own would empty it,
        // which a device refuses.
        FILE* const full = row.full ? std::fopen("/dev/full", "w") : nullptr;
        if (row.full && !full)
            GTEST_SKIP() << "no /dev/full";
        std::unique_ptr<CXFile> file;
        if (row.stdio)
            file = full ? std::make_unique<OpenStdioFile>(full)
                        : std::make_unique<OpenStdioFile>(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
        else
            file = full ? std::make_unique<CXFile>(full)
                        : std::make_unique<CXFile>(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
        file->Write("s", 1);
        memoryCallbackNotify = MemoryCallbacks{[](uint64_t, uint64_t) -> void* { return nullptr; },
                                               [](void*, uint64_t) -> void* { return nullptr; },
                                               [](void* block, uint64_t) { std::free(block); }};
        bool threw = false;
        try {
            file->Close();
        } catch (...) {
            threw = true;
        }
        memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
        XDeleteThreadException();
        EXPECT_EQ(threw, row.full);
        EXPECT_EQ(file->GetStream(), nullptr);
        if (row.stdio) {
            EXPECT_EQ(static_cast<OpenStdioFile*>(file.get())->Stream(), nullptr);
        }
        EXPECT_NO_THROW(file->Close());
        file.reset();
        if (!row.full) {
            EXPECT_EQ(readBytes(path), "s");
        }
    }
}

// A file left to its destructor closes there. When that close fails (bytes
// still buffered for a device or a disk that is full) the error is built,
// and with every block refused it could not even be made: the plain
// std::bad_alloc that came instead left the destructor and ended the
// process. The destructor now swallows whatever its close throws.
TEST(XFileTest, DestroyingAFileWhoseCloseFailsWithEveryBlockRefusedEndsNothing) {
    for (bool const stdio : {false, true}) {
        SCOPED_TRACE(stdio ? "stdio" : "plain");
        // Opened by path, so that the object owns and closes the stream; the
        // shared, appending open takes a device without emptying it.
        std::unique_ptr<CXFile> file;
        CXFileException error;
        file = stdio ? std::make_unique<CXStdioFile>() : std::make_unique<CXFile>();
        if (!file->Open("/dev/full", CXFile::modeWrite | CXFile::shareDenyNone, &error))
            GTEST_SKIP() << "no /dev/full";
        file->Write("s", 1);  // buffered: it fails at the close
        memoryCallbackNotify = MemoryCallbacks{[](uint64_t, uint64_t) -> void* { return nullptr; },
                                               [](void*, uint64_t) -> void* { return nullptr; },
                                               [](void* block, uint64_t) { std::free(block); }};
        EXPECT_NO_THROW(file.reset());
        memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
        XDeleteThreadException();
    }
}

// Open copies the path once the file is open and locked: a copy refused for
// want of memory left the stream to no one, and every later open of the file
// (this process's too, as each open takes its own lock) waited for ever. The
// refused open now closes what it opened.
TEST(XFileTest, OpenThatRunsOutOfMemoryLeavesTheFileUnlocked) {
    ScratchFolder folder;
    CXFile plain;
    CXStdioFile stdio;
    for (CXFile* file : {&plain, static_cast<CXFile*>(&stdio)}) {
        // A file each, or a lock left by the first would hold up the second.
        const std::string path = folder / (file == &plain ? "plain" : "stdio");
        {
            CXFile writer(path.c_str(), CXFile::modeCreate | CXFile::modeWrite);
            writer.Write("x", 1);
        }
        memoryCallbackNotify = MemoryCallbacks{[](uint64_t, uint64_t) -> void* { return nullptr; },
                                               [](void*, uint64_t) -> void* { return nullptr; },
                                               [](void* block, uint64_t) { std::free(block); }};
        bool threw = false;
        try {
            file->Open(path.c_str(), CXFile::modeRead);
        } catch (...) {
            threw = true;
        }
        memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
        XDeleteThreadException();
        EXPECT_TRUE(threw);
        EXPECT_EQ(file->GetStream(), nullptr);
        const int descriptor = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(descriptor, 0);
        EXPECT_EQ(::flock(descriptor, LOCK_EX | LOCK_NB), 0) << "the refused open kept the file locked";
        ::close(descriptor);
    }
}

TEST(XStdioFileTest, ReadAtEndReturnsZero) {
    ScratchFolder folder;
    const std::string path = folder / "three";
    writeBytes(path, "abc");
    CXStdioFile file(path.c_str(), CXFile::modeRead | CXFile::typeText);
    char buffer[8];
    EXPECT_EQ(file.Read(buffer, 8), 3u);
    EXPECT_EQ(file.Read(buffer, 8), 0u);
    EXPECT_EQ(file.Read(buffer, 0), 0u);
    EXPECT_INVALID_ARG(file.Read(nullptr, 1));
    EXPECT_EQ(file.GetLength(), 3);
    EXPECT_EQ(file.Seek(1, CXFile::begin), 1);
    EXPECT_EQ(file.GetPosition(), 1);
}

TEST(XStdioFileTest, LinesOfAnyLengthLoseOnlyTheirLineFeed) {
    ScratchFolder folder;
    const std::string path = folder / "lines";
    const std::string longLine(1000, 'x');
    writeBytes(path, "first\r\n\n" + longLine + "\nlast");
    CXStdioFile file(path.c_str(), CXFile::modeRead);
    const char* expected[] = {"first\r", "", longLine.c_str(), "last"};
    CXString line;
    for (const char* text : expected) {
        ASSERT_TRUE(file.ReadString(line));
        EXPECT_STREQ(line, text);
    }
    EXPECT_FALSE(file.ReadString(line));
    EXPECT_TRUE(line.IsEmpty());

    file.SeekToBegin();
    char small[4];
    EXPECT_STREQ(file.ReadString(small, sizeof small), "fir");

    // A stream reads either bytes or wide characters: a fresh one for wide.
    file.Close();  // its exclusive lock would keep the second object waiting
    CXStdioFile wideFile(path.c_str(), CXFile::modeRead);
    CXWString wide;
    ASSERT_TRUE(wideFile.ReadStringW(wide));
    EXPECT_EQ(wide.GetLength(), 6);
}

TEST(XStdioFileTest, WritesTextAndRejectsNulls) {
    ScratchFolder folder;
    const std::string path = folder / "out.txt";
    {
        CXStdioFile file(path.c_str(), CXFile::modeCreate | CXFile::modeWrite | CXFile::typeText);
        file.WriteString("line 1\n");
        file.Write("raw", 3);
        file.Flush();
        EXPECT_INVALID_ARG(file.WriteString(nullptr));
        EXPECT_INVALID_ARG(file.Write(nullptr, 1));
    }
    EXPECT_EQ(readBytes(path), "line 1\nraw");
    EXPECT_INVALID_ARG(CXStdioFile(static_cast<FILE*>(nullptr)));
    EXPECT_INVALID_ARG(CXStdioFile(nullptr, 0));
    int cause;
    FILE_EXCEPTION_CAUSE(CXStdioFile((folder / "missing").c_str(), CXFile::modeRead), cause);
    EXPECT_EQ(cause, kFileNone);

    CXStdioFile closed;
    EXPECT_INVALID_ARG(closed.Flush());
    CXString line;
    EXPECT_INVALID_ARG(closed.ReadString(line));
}

TEST(XFileTest, FileClassesAreRuntimeClassesOfTheirOwnNames) {
    CStdioFileEx text;
    EXPECT_STREQ(text.GetRuntimeClassDescriptor()->className, "CStdioFileEx");
    EXPECT_TRUE(text.IsKindOf(CXStdioFile::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(text.IsKindOf(CXFile::GetThisRuntimeClassDescriptor()));
    CXFileFind find;
    EXPECT_FALSE(find.IsKindOf(CXFile::GetThisRuntimeClassDescriptor()));
    for (const char* name : {"CXFile", "CXStdioFile", "CStdioFileEx", "CXFileFind"})
        EXPECT_NE(CXRuntimeClass::FindRuntimeClass(name), nullptr) << name;
}

}  // namespace
}  // namespace kelvane
