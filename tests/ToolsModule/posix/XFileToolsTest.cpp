/*
 * Exercises the POSIX file layer on real files: opening by numeric mode flags, locking between
 * processes, splitting and editing paths, folder searches, copying, file times and the process's
 * folders. Most tests build their files in a ScratchFolder, act through the x-prefixed functions
 * and then compare the bytes or names left behind. Locks are observed from forked children, since
 * a lock can only be judged from a separate open of the file. Some tests change state of the whole
 * process, such as TMPDIR or the working folder, and put it back before they end.
 */
#include "ToolsModule/posix/XFileTools.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "LiveBlockCount.h"
#include "OpenDescriptors.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

// Whether another process can take an exclusive lock on the file right now.
bool otherProcessCanLock(const std::string& path) {
    // A flock lock belongs to an open file description, so the child opens the path anew instead
    // of using a descriptor it inherited. LOCK_NB turns a held lock into a failure at once instead
    // of a wait. The child leaves through _exit so that it runs none of the parent's exit handlers
    // and flushes no copied stream buffers; its exit also drops the lock it took.
    const pid_t child = ::fork();
    if (child == 0) {
        const int descriptor = ::open(path.c_str(), O_RDONLY);
        const bool locked = descriptor >= 0 && ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
        ::_exit(locked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that was ended by a signal counts as unable to lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Every mode is judged by three results: whether it creates a missing file, whether it can read,
// and where its write lands. The write's own result is not checked, because in the read-only row
// it has to fail; the final bytes show that.
TEST(XFileToolsTest, OpenFlagsFollowTheModeTable) {
    // Each row opens a file holding "abc" (or a missing one), reads one byte
    // from the start, then seeks to 0, writes "X" and closes.
    struct Case {
        uint32_t flags;
        bool createsMissing;
        int firstByte;  // -1: nothing could be read
        const char* after;
    };
    const Case cases[] = {
        {0x8000, false, 'a', "abc"},     // "rb": writes fail
        {0x4002, false, 'a', "Xbc"},     // "r+t"
        {0x8001, true, -1, "abcX"},      // "ab": writes go to the end
        {0x9001, true, -1, "X"},         // "wb"
        {0xB001, true, -1, "abcX"},      // "ab" with create and no truncate
        {0x9000, true, -1, "X"},         // "w+b": truncated, so nothing to read
        {0x9002, true, -1, "X"},         // "w+b"
        {0xB000, true, 'a', "abcX"},     // "a+b"
        {0xB002, true, 'a', "abcX"},     // "a+b"
    };
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        // An earlier row may have created this file, so it is removed before each row tries.
        const std::string missing = folder / "missing";
        ::unlink(missing.c_str());
        FILE* created = xFileOpen(missing.c_str(), c.flags);
        EXPECT_EQ(created != nullptr, c.createsMissing);
        // In rows that create nothing this closes a null stream, which xFileClose accepts.
        xFileClose(created);

        const std::string path = folder / "file";
        writeBytes(path, "abc");
        FILE* stream = xFileOpen(path.c_str(), c.flags);
        ASSERT_NE(stream, nullptr);
        char byte = 0;
        const int64_t read = xFileRead(stream, &byte, 1);
        EXPECT_EQ(read == 1 ? byte : -1, c.firstByte);
        // A C stream open for both reading and writing needs a repositioning call between a read
        // and a write. The seek also separates the modes: "r+" then overwrites the 'a' and gives
        // "Xbc", while an append mode ignores the position and gives "abcX".
        xFileSeek(stream, 0, 0);
        xFileWrite(stream, "X", 1);
        EXPECT_TRUE(xFileClose(stream));
        EXPECT_EQ(readBytes(path), c.after);
    }
}

TEST(XFileToolsTest, ExclusiveLockKeepsOtherProcessesOutUntilClosed) {
    ScratchFolder folder;
    const std::string path = folder / "locked";
    writeBytes(path, "data");

    FILE* locked = xFileOpen(path.c_str(), 0x8000);
    ASSERT_NE(locked, nullptr);
    // Even a file opened just for reading is locked exclusively here; the 0x40 bit in the second
    // half of the test turns that off.
    EXPECT_FALSE(otherProcessCanLock(path));
    xFileClose(locked);
    EXPECT_TRUE(otherProcessCanLock(path));

    FILE* shared = xFileOpen(path.c_str(), 0x8040);
    ASSERT_NE(shared, nullptr);
    // An exclusive lock conflicts with shared ones too, so success here means the stream holds no
    // flock lock of either kind.
    EXPECT_TRUE(otherProcessCanLock(path));
    xFileClose(shared);
}

// A program this process starts (the sync host, which runs for days) was
// handed every stream open at that moment: it kept the file open, and an
// exclusive lock with it, after this process had closed the file, so that
// the next locked open here waited until that program ended. Every mode,
// locked or shared, now opens close-on-exec.
TEST(XFileToolsTest, StreamsAreNotHandedToStartedPrograms) {
    const uint32_t flags[] = {
        0x8000,  // "rb", locked
        0x8040,  // "rb", shared
        0x4002,  // "r+t"
        0x8001,  // "ab"
        0x9001,  // "wb", locked: emptied once the lock is held
        0x9041,  // "wb", shared
        0x9002,  // "w+b"
        0xB000,  // "a+b"
    };
    ScratchFolder folder;
    const std::string path = folder / "file";
    for (const uint32_t flag : flags) {
        SCOPED_TRACE(testing::Message() << std::hex << flag);
        // Written anew for each mode, because some of them empty the file.
        writeBytes(path, "abc");
        FILE* stream = xFileOpen(path.c_str(), flag);
        ASSERT_NE(stream, nullptr);
        // Finding exactly one descriptor shows that the lookup sees the open stream. Without this
        // the zero below could also mean that nothing was found.
        EXPECT_EQ(descriptor_testing::descriptorsOn(path).size(), 1u);
        EXPECT_EQ(descriptor_testing::inheritedOn(path), 0);
        xFileClose(stream);
    }
}

// The child takes the lock, reports it with "L", sleeps 200 ms and only then reads the file. The
// parent's open has to wait until the child exits, and may empty the file only after that. Had the
// open itself truncated the file, the child would read 0 bytes and the parent would not get
// "data". If the parent starts late the test still passes, so the sleep cannot cause a false
// failure.
TEST(XFileToolsTest, CreatingOverALockedFileWaitsBeforeEmptyingIt) {
    ScratchFolder folder;
    const std::string path = folder / "shared";
    writeBytes(path, "data");
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Holds the lock, lets the parent start its open, then reads the file.
        const int descriptor = ::open(path.c_str(), O_RDONLY);
        ::flock(descriptor, LOCK_EX);
        (void)!::write(pipeEnds[1], "L", 1);
        ::usleep(200000);
        char seen[8] = {};
        const ssize_t n = ::pread(descriptor, seen, sizeof seen - 1, 0);
        (void)!::write(pipeEnds[1], seen, n > 0 ? static_cast<size_t>(n) : 0);
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    char signal = 0;
    // Reading the "L" guarantees that the child already holds the lock before the open below
    // begins. The parent closed its own write end first, so a child that died early would give end
    // of file here and not a hang.
    ASSERT_EQ(::read(pipeEnds[0], &signal, 1), 1);
    FILE* stream = xFileOpen(path.c_str(), 0x9001);  // "wb": waits for the child's lock
    ASSERT_NE(stream, nullptr);
    char seen[8] = {};
    // The array starts zeroed and one byte is held back, so the received text is always terminated
    // for the comparison.
    EXPECT_EQ(::read(pipeEnds[0], seen, sizeof seen - 1), 4);
    EXPECT_STREQ(seen, "data");  // the child still saw its bytes
    xFileWrite(stream, "new", 3);
    xFileClose(stream);
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(readBytes(path), "new");
}

TEST(XFileToolsTest, FailuresReportWithoutCrashing) {
    EXPECT_EQ(xFileOpen("", 0x8000), nullptr);
    EXPECT_EQ(xFileOpen(nullptr, 0x8000), nullptr);
    char buffer[16];
    // Closing null counts as success, unlike the other calls on a null stream, which return -1 or
    // false.
    EXPECT_TRUE(xFileClose(nullptr));
    EXPECT_EQ(xFileRead(nullptr, buffer, 4), -1);
    EXPECT_EQ(xFileWrite(nullptr, "x", 1), -1);
    EXPECT_EQ(xFileSeek(nullptr, 0, 0), -1);
    EXPECT_EQ(xFileGetPosition(nullptr), -1);
    EXPECT_EQ(xFileGetSize(nullptr), -1);
    EXPECT_FALSE(xFileSetSize(nullptr, 0));
    EXPECT_FALSE(xFileFlush(nullptr));
    EXPECT_FALSE(xFileIsValid(nullptr));
    EXPECT_FALSE(xFileFindClose(nullptr));

    ScratchFolder folder;
    const std::string path = folder / "five";
    writeBytes(path, "12345");
    FILE* stream = xFileOpen(path.c_str(), 0x8000);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(xFileIsValid(stream));
    // Asking for no bytes gives 0, so callers can tell it from end of file, which gives -1. A
    // request larger than the rest is cut short: 10 asked, 5 returned.
    EXPECT_EQ(xFileRead(stream, buffer, 0), 0);
    EXPECT_EQ(xFileRead(stream, buffer, 10), 5);
    EXPECT_EQ(xFileRead(stream, buffer, 10), -1);  // end of file
    EXPECT_EQ(xFileGetSize(stream), 5);
    EXPECT_EQ(xFileGetPosition(stream), 5);
    // The seek returns the new position, 5 - 2 = 3, and works although the stream has already
    // reached its end.
    EXPECT_EQ(xFileSeek(stream, -2, 2), 3);
    xFileClose(stream);

    // This mode opens for writing without emptying the file, so shrinking it to 2 keeps the first
    // two bytes.
    FILE* writer = xFileOpen(path.c_str(), 0x8002);
    EXPECT_TRUE(xFileSetSize(writer, 2));
    xFileClose(writer);
    EXPECT_EQ(readBytes(path), "12");
}

// The root is the first folder with both its slashes; with no second slash, as in "/top", the
// whole text comes back but the flag is false. The folder part has no closing slash. The extension
// starts at the last dot of the file name, so the dot in "dir.d" does not count, and ".hidden" is
// all extension, which leaves "/d/" without it.
TEST(XFileToolsTest, PathPartsTable) {
    struct Case {
        const char* path;
        const char* root;
        bool rootOk;
        const char* folder;
        const char* file;
        const char* extension;
        const char* withoutExtension;
    };
    const Case cases[] = {
        {"/vol/dir/a.b.txt", "/vol/", true, "/vol/dir", "a.b.txt", ".txt", "/vol/dir/a.b"},
        {"/vol/dir.d/file", "/vol/", true, "/vol/dir.d", "file", "", "/vol/dir.d/file"},
        {"/top", "/top", false, "", "top", "", "/top"},
        {"file.obj", "", false, "", "file.obj", ".obj", "file"},
        {"rel/dir/", "", false, "rel/dir", "", "", "rel/dir/"},
        {"/a/b/", "/a/", true, "/a/b", "", "", "/a/b/"},
        {"http://host/x.obj", "", false, "http://host", "x.obj", ".obj", "http://host/x"},
        // The OS layer knows only '/': backslashes are ordinary characters.
        {"C:\\m\\car.OBJ", "", false, "", "C:\\m\\car.OBJ", ".OBJ", "C:\\m\\car"},
        {"/d/.hidden", "/d/", true, "/d", ".hidden", ".hidden", "/d/"},
        {"/seq/frame007.png", "/seq/", true, "/seq", "frame007.png", ".png", "/seq/frame007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool ok = false;
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartRoot, &ok), c.root);
        EXPECT_EQ(ok, c.rootOk);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartFolder), c.folder);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartDirectory), c.folder);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartFileName), c.file);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartName), c.file);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartExtension), c.extension);
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartWithoutExtension), c.withoutExtension);
        // Set to true beforehand so that the check proves the call itself writes false.
        ok = true;
        EXPECT_STREQ(xPathGetPart(c.path, kXPathPartNone, &ok), "");
        EXPECT_FALSE(ok);
    }
}

// These functions write into the caller's buffer, hence the char arrays instead of literals.
// Stripping to the root empties a relative path and returns false, but removing an extension or a
// folder that is not there still counts as success.
TEST(XFileToolsTest, InPlacePathEditsMatchTheParts) {
    char root[] = "/vol/dir/a.txt";
    EXPECT_TRUE(PathStripToRoot(root));
    EXPECT_STREQ(root, "/vol/");
    char relative[] = "dir/a.txt";
    EXPECT_FALSE(PathStripToRoot(relative));
    EXPECT_STREQ(relative, "");
    char name[] = "/vol/dir/a.txt";
    EXPECT_TRUE(PathStripPath(name));
    EXPECT_STREQ(name, "a.txt");
    char noExtension[] = "/v.d/file";
    EXPECT_TRUE(PathRemoveExtension(noExtension));
    EXPECT_STREQ(noExtension, "/v.d/file");
    char folder[] = "/vol/dir/a.txt";
    EXPECT_TRUE(PathRemoveFileSpec(folder));
    EXPECT_STREQ(folder, "/vol/dir");
    char bare[] = "a.txt";
    EXPECT_TRUE(PathRemoveFileSpec(bare));
    EXPECT_STREQ(bare, "");
    EXPECT_FALSE(PathStripPath(nullptr));
}

TEST(XFileToolsTest, QualitiesAndUrls) {
    EXPECT_TRUE(xPathQualify("/", kXPathRoot));
    EXPECT_FALSE(xPathQualify("/a", kXPathRoot));
    // An empty path is not relative, although it has no leading slash either.
    EXPECT_FALSE(xPathQualify("", kXPathRelative));
    EXPECT_TRUE(xPathQualify("a/b", kXPathRelative));
    EXPECT_FALSE(xPathQualify("", kXPathNotEmpty));
    EXPECT_TRUE(xPathQualify("/tmp", kXPathDirectory));
    // An unknown quality number is answered with false.
    EXPECT_FALSE(xPathQualify("/tmp", 99));
    struct Case {
        const char* path;
        bool url;
    };
    // The test is a case-sensitive match of the start of the text with its colon: "ftp:x" passes
    // without slashes, while "https:" is not "http:" and fails.
    const Case urls[] = {{"http://a/b", true}, {"ftp:x", true}, {"HTTP://a", false}, {"https://a", false},
                         {"/http:", false}, {"", false}};
    for (const Case& c : urls) {
        EXPECT_EQ(PathIsURL(c.path), c.url) << c.path;
        EXPECT_EQ(xPathQualify(c.path, kXPathURL), c.url) << c.path;
        EXPECT_EQ(xPathQualifyURL(c.path), c.url ? 2 : 0) << c.path;
    }
}

TEST(XFileToolsTest, AbsolutePathsResolveOnlyWhatExists) {
    ScratchFolder folder;
    const std::string base = folder.path() + "/";
    // Neither x nor y exists yet, so the joined path comes back with its ".." still in it. Once
    // both are created below, the same call gives the resolved form.
    EXPECT_STREQ(xPathConvertToAbsolutePath(base.c_str(), "x/../y"), (base + "x/../y").c_str());
    ::mkdir((folder / "x").c_str(), 0700);
    writeBytes(folder / "y", "");
    CXString canonical;
    // The scratch folder's own path may run through a symbolic link, so the expected text is built
    // from its canonical form.
    PathCanonicalize(canonical, folder.path().c_str());
    EXPECT_STREQ(xPathConvertToAbsolutePath(base.c_str(), "x/../y"), (std::string(canonical) + "/y").c_str());
    EXPECT_STREQ(xPathConvertToAbsolutePath(base.c_str(), "/abs"), "/abs");
    EXPECT_STREQ(xPathConvertToAbsolutePath(base.c_str(), ""), "");

    // An empty path becomes "/", and a slash that is already there is not doubled.
    CXString slash;
    xPathSlashTerminate(slash);
    EXPECT_STREQ(slash, "/");
    CXString terminated("/a/");
    xPathSlashTerminate(terminated);
    EXPECT_STREQ(terminated, "/a/");
}

TEST(XFileToolsTest, FolderSearchMatchesWildcardAndSkipsDots) {
    ScratchFolder folder;
    writeBytes(folder / "a.txt", "abc");
    writeBytes(folder / "b", "");
    ::mkdir((folder / "c.d").c_str(), 0700);
    xFileFindInfo info;
    // Starting the search also delivers the first match in info, so the loop below must use it
    // before asking for the next.
    XDIR* search = xFileFindInit((folder.path() + "/*.*").c_str(), info);
    ASSERT_NE(search, nullptr);
    std::string names;
    uint32_t folderAttributes = 0;
    do {
        names += std::string(info.name) + ";";
        if (info.name == "c.d")
            folderAttributes = info.info.attributes;
        if (info.name == "a.txt") {
            EXPECT_EQ(info.info.size, 3u);
        }
    } while (xFileFindNext(search, info));
    EXPECT_TRUE(xFileFindClose(search));
    // Folder entries come in no fixed order, so the test compares the total length and looks for
    // each name. Length 10 leaves no room for "b;": the pattern "*.*" needs a real dot in the
    // name. The "." and ".." entries are left out as well.
    EXPECT_EQ(names.size(), std::string("a.txt;c.d;").size());
    EXPECT_NE(names.find("a.txt;"), std::string::npos);
    EXPECT_NE(names.find("c.d;"), std::string::npos);
    EXPECT_TRUE(folderAttributes & kXFileAttrDirectory);

    // No match, a folder that does not exist and a pattern without a folder all give null, so
    // there is no search to close.
    EXPECT_EQ(xFileFindInit((folder.path() + "/*.none").c_str(), info), nullptr);
    EXPECT_EQ(xFileFindInit((folder / "missing/*").c_str(), info), nullptr);
    EXPECT_EQ(xFileFindInit("*.*", info), nullptr);  // no folder part
}

TEST(XFileToolsTest, CopyOpensSourceFirstAndReportsItsResult) {
    ScratchFolder folder;
    const std::string target = folder / "target";
    writeBytes(target, "keep me");
    // Opening the target for writing would empty it, so a missing source has to be noticed before
    // that.
    EXPECT_FALSE(xFileCopy((folder / "missing").c_str(), target.c_str(), false));
    EXPECT_EQ(readBytes(target), "keep me");

    std::string big(5000, 'q');
    // A different last byte shows that the copy reaches the very end of the file.
    big[4999] = 'z';
    writeBytes(folder / "source", big);
    EXPECT_TRUE(xFileCopy((folder / "source").c_str(), target.c_str(), false));
    EXPECT_EQ(readBytes(target), big);

    EXPECT_TRUE(xFileCopy(target.c_str(), target.c_str(), false));
    EXPECT_EQ(readBytes(target), big);  // a copy onto itself loses nothing
}

TEST(XFileToolsTest, InfoTimesAndFolders) {
    ScratchFolder folder;
    const std::string path = folder / "info";
    writeBytes(path, "1234");
    xFileInfo info;
    ASSERT_TRUE(xFileGetInfo(path.c_str(), info));
    EXPECT_EQ(info.size, 4u);
    EXPECT_EQ(info.attributes, kXFileAttrReadable);
    ::chmod(path.c_str(), 0400);
    xFileGetInfo(path.c_str(), info);
    EXPECT_EQ(info.attributes, kXFileAttrReadable | kXFileAttrReadOnly);
    // The record still holds the values of the earlier call; a failed query must clear them and
    // not leave stale ones.
    EXPECT_FALSE(xFileGetInfo((folder / "none").c_str(), info));
    EXPECT_EQ(info.attributes, 0u);
    EXPECT_EQ(info.size, 0u);
    EXPECT_FALSE(xFileGetInfo("", info));

    CXTime accessed;
    ASSERT_TRUE(xFileGetTime(accessed, path.c_str(), kXFileTimeAccess));
    EXPECT_TRUE(xFileSetTime(1000000, path.c_str(), kXFileTimeModification));
    CXTime modified;
    EXPECT_TRUE(xFileGetTime(modified, path.c_str(), kXFileTimeModification));
    EXPECT_EQ(modified.GetTime(), 1000000);
    CXTime keptAccess;
    // Files keep access and modification time together, so changing one must write the other back
    // as it was.
    xFileGetTime(keptAccess, path.c_str(), kXFileTimeAccess);
    EXPECT_EQ(keptAccess, accessed);
    // Creation time cannot be set, and an unknown kind of time is refused on reading.
    EXPECT_FALSE(xFileSetTime(5, path.c_str(), kXFileTimeCreation));
    EXPECT_FALSE(xFileGetTime(modified, path.c_str(), 7));

    const std::string sub = folder / "sub";
    EXPECT_TRUE(xDirectoryCreate(sub.c_str()));
    EXPECT_TRUE(xDirectoryCreate(sub.c_str()));  // already there
    // Only the last folder of a path is created; missing parents make the call fail.
    EXPECT_FALSE(xDirectoryCreate((folder / "no/parents").c_str()));
    struct stat status;
    ::stat(sub.c_str(), &status);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_TRUE(xDirectoryRemove(sub.c_str()));
    EXPECT_FALSE(xDirectoryRemove(sub.c_str()));
}

TEST(XFileToolsTest, TemporaryAndCurrentFolders) {
    const char* saved = std::getenv("TMPDIR");
    // Later changes to the environment may invalidate the pointer from getenv, so the text is
    // copied at once. Afterwards the pointer serves only to tell an unset variable from a set one,
    // even an empty one.
    const std::string restore = saved ? saved : "";
    ::unsetenv("TMPDIR");
    CXString folder;
    EXPECT_TRUE(xFileGetTmpFolder(folder));
    // The fallback ends in a slash, but a value from TMPDIR is handed back exactly as it stands.
    EXPECT_STREQ(folder, "/tmp/");
    ::setenv("TMPDIR", "/var/tmp", 1);
    xFileGetTmpFolder(folder);
    EXPECT_STREQ(folder, "/var/tmp");
    if (saved)
        ::setenv("TMPDIR", restore.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    CXString current;
    ASSERT_TRUE(xFileGetCurrentDirectory(current));
    EXPECT_EQ(current[current.GetLength() - 1], '/');
    EXPECT_TRUE(PathIsValidDirectory(current));
}

// The canonical path's block comes from the C library: a copy of it refused
// memory lost it (LeakSanitizer reports it in the sanitizer build). Each
// refusal, for it and for the working folder's growing buffer (the folder is
// past the first 1,024 bytes), now keeps nothing; unrefused, the answers are
// the folder, with its slash for the working folder.
TEST(XFileToolsTest, RefusedPathAnswersKeepNothing) {
    ScratchFolder folder;
    std::string deep = folder.path();
    // Each level adds 101 characters. The depth is built from many short names because file
    // systems limit the length of a single name.
    while (deep.size() < 1200) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    }
    // With a null buffer the C library allocates the result itself, which is why it is freed at
    // the end.
    char* const saved = ::getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    // Worked out before any memory is refused, so that both rows have a sound text to compare
    // with.
    CXString canonicalDeep;
    PathCanonicalize(canonicalDeep, deep.c_str());
    struct Row {
        const char* what;
        bool (*answer)(CXString&);
        std::string expected;
    } const rows[] = {
        {"canonical path", [](CXString& out) { return PathCanonicalize(out, "."); }, std::string(canonicalDeep)},
        {"working folder", [](CXString& out) { return xFileGetCurrentDirectory(out); },
         std::string(canonicalDeep) + "/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectEachRefusalKeepsNothing([&] {
            // The answer lives inside the callback, so its memory is given back before the
            // callback returns and does not count as kept.
            CXString answer;
            return row.answer(answer) && std::string(answer) == row.expected;
        });
    }
    // The working folder belongs to the whole process, and it must be left before the scratch
    // folder goes away.
    EXPECT_EQ(::chdir(saved), 0);
    std::free(saved);
}

TEST(XFileToolsTest, RunningProgramKeepsFolderCaseAndLowersItsName) {
    const CXString path = xFileGetRunningApplicationName();
    ASSERT_FALSE(path.IsEmpty());
    const CXString folder = xPathGetPart(path, kXPathPartFolder);
    // On a case-sensitive file system a lowered folder might no longer exist, so finding it shows
    // that its spelling was kept.
    EXPECT_TRUE(PathIsValidDirectory(folder));
    const CXString name = xPathGetPart(path, kXPathPartFileName);
    CXString lowered = name;
    lowered.MakeLower();
    EXPECT_EQ(name, lowered);
}

}  // namespace
}  // namespace kelvane
