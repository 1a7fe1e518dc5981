#include "ToolsModule/FileTools.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {
namespace {

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// Points TMPDIR at a folder for the life of the object.
class TemporaryFolderOverride {
public:
    explicit TemporaryFolderOverride(const std::string& folder) {
        const char* old = std::getenv("TMPDIR");
        had_ = old != nullptr;
        old_ = old ? old : "";
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderOverride() {
        if (had_)
            ::setenv("TMPDIR", old_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    bool had_;
    std::string old_;
};

TEST(FileToolsTest, NamePartsTable) {
    struct Case {
        const char* path;
        const char* folder;     // fileStripName
        const char* name;       // fileStripPath
        const char* bare;       // fileStripPathAndExtension
        const char* extension;  // fileGetExtension
    };
    const Case cases[] = {
        {"/a/b/c.obj", "/a/b/", "c.obj", "c", ".obj"},
        {"/a/b/", "/a/b/", "", "", ""},
        {"/tmp", "/tmp/", "", "", ""},  // an existing folder
        {"c.obj", "", "c.obj", "c", ".obj"},
        {"/a.d/file", "/a.d/", "file", "file", ""},
        {"http://h/x.obj?q=1.5", "http://h/", "x.obj?q=1.5", "x.obj?q=1", ".obj"},
        {"http://h.com/page", "http://h.com/", "page", "page", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(fileStripName(c.path), c.folder);
        EXPECT_STREQ(fileStripPath(c.path), c.name);
        EXPECT_STREQ(fileStripPathAndExtension(c.path), c.bare);
        EXPECT_STREQ(fileGetExtension(c.path), c.extension);
    }
    EXPECT_STREQ(fileRemoveExtension("/a.d/f.tar.gz"), "/a.d/f.tar");
    EXPECT_STREQ(fileGetRoot("/vol/x/y"), "/vol/");
    EXPECT_STREQ(fileTopDirectory("/a/b/c/"), "c");
    EXPECT_STREQ(fileTopDirectory("/a/b/file.txt"), "b");
}

TEST(FileToolsTest, SlashesAndParents) {
    CXString path("a\\b\\c");
    EXPECT_TRUE(fileConvertSlash(path));
    EXPECT_STREQ(path, "a/b/c");
    EXPECT_FALSE(fileConvertSlash(path));
    fileSlashTerminate(path);
    EXPECT_TRUE(fileIsSlashTerminated(path));
    fileSlashTerminate(path);
    EXPECT_STREQ(path, "a/b/c/");
    fileRemoveSlashTermination(path);
    EXPECT_STREQ(path, "a/b/c");

    CXString folder("/x/y/z/");
    EXPECT_TRUE(fileGetParentDirectory(folder));
    EXPECT_STREQ(folder, "/x/y/");
    CXString root("/");
    EXPECT_FALSE(fileGetParentDirectory(root));
    EXPECT_STREQ(root, "/");

    EXPECT_FALSE(fileIsDirectory(""));
    EXPECT_TRUE(fileIsDirectory("/not/there/"));
    EXPECT_FALSE(fileIsDirectory("/not/there/", true));
    EXPECT_TRUE(fileIsDirectory("/", true));
    EXPECT_TRUE(fileIsPathRelative("a/b"));
    EXPECT_FALSE(fileIsPathRelative("/a"));
    EXPECT_FALSE(fileIsPathRelative(""));
    EXPECT_FALSE(fileIsUNCPath("//server/share"));
}

TEST(FileToolsTest, RelativePathsTable) {
    struct Case {
        const char* base;
        const char* path;
        bool bare;
        int type;
        const char* expected;
    };
    const Case cases[] = {
        {"/a/b/", "/a/b/c/d.txt", false, 0, "./c/d.txt"},
        {"/a/b/", "/a/b/c/d.txt", true, 0, "c/d.txt"},
        {"/a/b/", "/A/B/c/d.txt", true, 0, "/A/B/c/d.txt"},  // other folders: letter case counts
        {"/a/B/c/", "/a/b/x.txt", false, 0, "/a/b/x.txt"},
        {"/a/b/", "/a/b/d.txt", false, 1, "d.txt"},
        {"/a/b", "/a/b/d.txt", false, 0, "./d.txt"},
        {"/a/b/c/", "/a/x.txt", false, 0, "../../x.txt"},
        {"/a/b/", "/q/r.txt", false, 0, "/q/r.txt"},
        {"", "/q/r.txt", false, 0, "/q/r.txt"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(fileMakeRelativePath(c.base, c.path, c.bare, c.type), c.expected) << c.base << " " << c.path;
}

TEST(FileToolsTest, CompareCompactCutAndValidate) {
    EXPECT_EQ(fileCompareDirectory("/A/b", "/a/B/"), 1);
    EXPECT_EQ(fileCompareDirectory("/a/b/c/", "/a/b/"), 2);
    EXPECT_EQ(fileCompareDirectory("/a/", "/a/b/"), 3);
    EXPECT_EQ(fileCompareDirectory("a/", "/a/b/"), 0);
    EXPECT_EQ(fileCompareDirectory("/x/", "/y/"), 0);

    const std::string longPath = "/root/" + std::string(36, 'm') + "/end.txt";  // 50 characters
    ASSERT_EQ(longPath.size(), 50u);
    EXPECT_STREQ(fileCompactPath(longPath.c_str(), 20), ("/root/..." + longPath.substr(33)).c_str());
    EXPECT_STREQ(fileCompactPath(longPath.c_str(), 5), ("/root/..." + longPath.substr(43)).c_str());
    EXPECT_STREQ(fileCompactPath("/short", 20), "/short");

    EXPECT_STREQ(fileCutName("/d/averyveryverylongname.obj", -1), "/d/averyveryverylongname.obj");
    EXPECT_STREQ(fileCutName("/d/averyveryverylongname.obj", 10), "/d/averyver.obj");
    EXPECT_STREQ(fileCutName("/d/averyveryverylongname.obj", 16), "/d/averyveryver.obj");
    // "a b 日本.png" to 12: the 8 bytes of the name would end inside 本.
    EXPECT_STREQ(fileCutName("/d/a b \xE6\x97\xA5\xE6\x9C\xAC.png", 12), "/d/a b \xE6\x97\xA5.png");

    struct Case {
        const char* name;
        uint32_t flags;
        bool valid;
    };
    const Case names[] = {
        {"a:b", kFileNameBare, false},   {"a/b", kFileNameBare, false},   {"plain.obj", kFileNameBare, true},
        {"", 0, false},                  {"", kFileNameEmptyAllowed, true}, {"any*thing", 0, true},
        {"/tmp/x?.obj", kFileNamePath, false}, {"/tmp/x.obj", kFileNamePath, true},
        {"/nonexistent-root/x", kFileNamePath, false}, {"/x.obj", kFileNamePath, true},
        {"rel/x", kFileNamePath, false}, {"rel/x", kFileNamePath | kFileNameRelativeAllowed, true},
    };
    for (const Case& c : names)
        EXPECT_EQ(fileIsValidFileName(c.name, c.flags), c.valid) << c.name << " " << c.flags;
}

TEST(FileToolsTest, WildcardsAndExtensionLists) {
    EXPECT_TRUE(fileMatchWilcards("Model.OBJ", "*.obj"));
    EXPECT_FALSE(fileMatchWilcards("Model.OBJ", "*.obj", true));
    EXPECT_TRUE(fileMatchWilcards("a", "*"));
    EXPECT_TRUE(fileMatchWilcards("", "*"));
    EXPECT_TRUE(fileMatchWilcards("abcbcd", "a*bcd"));
    EXPECT_TRUE(fileMatchWilcards("x1.y", "x?.y"));
    EXPECT_FALSE(fileMatchWilcards("x12.y", "x?.y"));
    EXPECT_FALSE(fileMatchWilcards("ab", "abc"));

    EXPECT_STREQ(fileCleanExtensionList(".OBJ, 3ds;.obj", true, nullptr), "*.obj *.3ds");
    EXPECT_STREQ(fileCleanExtensionList("tree \"my file\" a?c tree*", false, nullptr), "*tree* my file a?c");

    CExtensionSet set;
    CXString list(" .Dae;dae  x.y ");
    EXPECT_EQ(fileGetHashFromExtensionList(list, set, true), 2u);
    EXPECT_STREQ(list, "*.dae x.y");
    EXPECT_TRUE(fileMatchWilcards("Scene.DAE", set));
    EXPECT_TRUE(fileMatchWilcards("x.y", set));
    EXPECT_FALSE(fileMatchWilcards("scene.obj", set));
}

TEST(FileToolsTest, CreateDirectoryBuildsParentsAndRollsBack) {
    ScratchFolder folder;
    EXPECT_TRUE(fileCreateDirectory((folder / "x/y/z").c_str(), true));
    EXPECT_TRUE(fileDirectoryExists((folder / "x/y/z").c_str()));
    EXPECT_TRUE(fileCreateDirectory((folder / "x/y/z/").c_str(), false));  // already there

    // The last level cannot be made (its name is too long): what this call
    // made before it is removed again, what existed stays.
    const std::string tooLong(300, 'n');
    EXPECT_FALSE(fileCreateDirectory((folder / "x/p/q/" + tooLong + "/").c_str(), true));
    EXPECT_FALSE(exists(folder / "x/p"));
    EXPECT_TRUE(exists(folder / "x/y"));

    // A file in the way of a level fails the same way.
    writeBytes(folder / "file", "");
    EXPECT_FALSE(fileCreateDirectory((folder / "file/sub").c_str(), true));
    EXPECT_FALSE(fileCreateDirectory("", true));
    EXPECT_FALSE(fileCreateDirectory((folder / "a/b").c_str(), false));  // no parents without the flag
}

TEST(FileToolsTest, UniqueAndTemporaryNames) {
    ScratchFolder folder;
    const std::string model = folder / "model.obj";
    EXPECT_STREQ(fileCreateUniqueName(model.c_str()), model.c_str());
    writeBytes(model, "");
    EXPECT_STREQ(fileCreateUniqueName(model.c_str(), true), (folder / "model (1).obj").c_str());
    writeBytes(folder / "model (1).obj", "");
    EXPECT_STREQ(fileCreateUniqueName(model.c_str(), true), (folder / "model (2).obj").c_str());
    EXPECT_STREQ(fileCreateUniqueName(model.c_str(), false), (folder / "model1.obj").c_str());

    // TMPDIR without a trailing '/' still names the folder the files go in.
    TemporaryFolderOverride tmp(folder.path());
    const CXString first = fileCreateTmpName("/elsewhere/job.tmp");
    EXPECT_STREQ(first, (folder / "job.tmp").c_str());
    EXPECT_TRUE(exists(first.GetString()));  // created, so no one else gets it
    const CXString second = fileCreateTmpName("job.tmp");
    EXPECT_STREQ(second, (folder / "job1.tmp").c_str());
    EXPECT_TRUE(exists(second.GetString()));

    const CXString work = fileCreateTmpFolder("work", true);
    EXPECT_STREQ(work, (folder / "work/").c_str());
    EXPECT_TRUE(fileDirectoryExists(work));
    EXPECT_STREQ(fileCreateTmpFolder("work/", true), (folder / "work1/").c_str());
    EXPECT_STREQ(fileCreateTmpFolder("work", false), (folder / "work2/").c_str());
    EXPECT_FALSE(exists(folder / "work2"));
    EXPECT_STREQ(fileCreateTmpFolder("deep/er", true), (folder / "deep/er/").c_str());
}

TEST(FileToolsTest, RemoveDirectoryNeverFollowsLinks) {
    ScratchFolder folder;
    ScratchFolder outside;
    writeBytes(outside / "precious.txt", "keep");
    const std::string tree = folder / "tree";
    ASSERT_TRUE(fileCreateDirectory((tree + "/sub/deeper").c_str(), true));
    writeBytes(tree + "/a.obj", "");
    writeBytes(tree + "/b.KEEP", "");
    writeBytes(tree + "/sub/c.txt", "");
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/sub/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "precious.txt").c_str(), (tree + "/file-link").c_str()), 0);
    EXPECT_EQ(fileGetFileCount(tree.c_str(), false), 4u);
    EXPECT_EQ(fileGetFileCount(tree.c_str(), true), 7u);  // the link to a folder is not entered

    CExtensionSet keep;
    keep.Insert(".keep");
    EXPECT_FALSE(fileRemoveDirectory(tree.c_str(), true, true, &keep));  // b.KEEP stays, so the folder does
    EXPECT_TRUE(exists(tree + "/b.KEEP"));
    EXPECT_FALSE(exists(tree + "/sub"));
    EXPECT_FALSE(exists(tree + "/file-link"));
    EXPECT_EQ(readBytes(outside / "precious.txt"), "keep");
    EXPECT_TRUE(fileRemoveDirectory(tree.c_str(), true, true, nullptr));
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readBytes(outside / "precious.txt"), "keep");

    // A link given as the folder is removed itself.
    const std::string link = folder / "link";
    ASSERT_EQ(::symlink(outside.path().c_str(), link.c_str()), 0);
    EXPECT_TRUE(fileRemoveDirectory((link + "/").c_str(), true, true, nullptr));
    EXPECT_FALSE(exists(link));
    EXPECT_EQ(readBytes(outside / "precious.txt"), "keep");

    ::mkdir((folder / "full").c_str(), 0700);
    writeBytes(folder / "full/x", "");
    EXPECT_FALSE(fileRemoveDirectory((folder / "full").c_str(), false, false, nullptr));
    EXPECT_FALSE(fileRemoveDirectory((folder / "missing").c_str(), true, true, nullptr));
}

TEST(FileToolsTest, UnreadableOrMissingFoldersGiveFalse) {
    ScratchFolder folder;
    writeBytes(folder / "plain", "x");
    EXPECT_EQ(fileGetFileCount((folder / "plain").c_str(), true), 0u);
    EXPECT_EQ(fileGetFileCount((folder / "missing").c_str(), true), 0u);
    EXPECT_FALSE(fileRemoveDirectory((folder / "plain").c_str(), true, true, nullptr));
    EXPECT_EQ(fileGetSize((folder / "missing").c_str()), ~uint64_t(0));
    EXPECT_EQ(fileGetSize((folder / "plain").c_str()), 1u);
    EXPECT_FALSE(fileExists(""));
    EXPECT_FALSE(fileCopy((folder / "missing").c_str(), (folder / "copy").c_str()));
    EXPECT_FALSE(exists(folder / "copy"));
    if (::geteuid() != 0) {  // permissions do not stop root
        ::mkdir((folder / "closed").c_str(), 0700);
        writeBytes(folder / "closed/x", "");
        ::chmod((folder / "closed").c_str(), 0);
        EXPECT_EQ(fileGetFileCount((folder / "closed").c_str(), true), 0u);
        EXPECT_FALSE(fileRemoveDirectory((folder / "closed").c_str(), true, true, nullptr));
        ::chmod((folder / "closed").c_str(), 0700);
    }
}

TEST(FileToolsTest, DatesSizesAndCopies) {
    ScratchFolder folder;
    const std::string path = folder / "dated";
    writeBytes(path, "abc");
    EXPECT_TRUE(fileSetLastWriteDate(path.c_str(), 2000000));
    CXTime written;
    EXPECT_TRUE(fileGetLastWriteDate(path.c_str(), written));
    EXPECT_EQ(written.GetTime(), 2000000);
    CXTime created;
    EXPECT_TRUE(fileGetCreationDate(path.c_str(), created));
    EXPECT_FALSE(fileSetCreationDate(path.c_str(), 5));
    EXPECT_TRUE(fileCopy(path.c_str(), (folder / "copy").c_str()));
    EXPECT_EQ(readBytes(folder / "copy"), "abc");
    EXPECT_TRUE(fileDelete((folder / "copy").c_str()));
    EXPECT_FALSE(fileDelete((folder / "copy").c_str()));
}

// A copy that fails part way (here at the file-size limit) leaves the file
// that was at the target as it was, with nothing beside it: a texture copied
// beside an exported scene lost the earlier copy's bytes past the limit.
TEST(FileToolsTest, FailedCopyKeepsTheFileThatWasThere) {
    ScratchFolder folder;
    writeBytes(folder / "source", std::string(10000, 'q'));
    writeBytes(folder / "target", "keep me");
    ::chmod((folder / "target").c_str(), 0640);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit const before = limit;
    auto const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool const copied = fileCopy((folder / "source").c_str(), (folder / "target").c_str());
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(copied);
    EXPECT_EQ(readBytes(folder / "target"), "keep me");
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"source", "target"}));

    // Without the limit the copy replaces it, keeping its permissions.
    ASSERT_TRUE(fileCopy((folder / "source").c_str(), (folder / "target").c_str()));
    EXPECT_EQ(readBytes(folder / "target"), std::string(10000, 'q'));
    EXPECT_EQ(std::filesystem::status(folder / "target").permissions(), std::filesystem::perms(0640));
    // Onto itself it loses nothing.
    EXPECT_TRUE(fileCopy((folder / "target").c_str(), (folder / "target").c_str()));
    EXPECT_EQ(readBytes(folder / "target"), std::string(10000, 'q'));
}

TEST(FileToolsTest, CurrentDirectoryStack) {
    EXPECT_FALSE(filePopCurrentDirectory());
    ScratchFolder folder;
    const CXString before = fileGetCurrentDirectory();
    ASSERT_TRUE(filePushCurrentDirectory(folder.path().c_str()));
    CXString inside = fileGetCurrentDirectory();
    CXString expected;
    PathCanonicalize(expected, folder.path().c_str());
    fileSlashTerminate(expected);
    EXPECT_STREQ(inside, expected);
    EXPECT_STREQ(fileMakeAbsolutePath(inside, "sub", true), (std::string(expected) + "sub/").c_str());
    EXPECT_TRUE(filePopCurrentDirectory());
    EXPECT_STREQ(fileGetCurrentDirectory(), before);
    EXPECT_FALSE(filePopCurrentDirectory());
    ReleasePathStack();
}

}  // namespace
}  // namespace kelvane
