// ReplacingFile: the temporary file beside the target and its rename over
// it, synced to the disk before the rename and the folder after.
#include "ToolsModule/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"

// The order in which saves sync and rename, seen from here: these stand in
// for the system's calls (the library's calls bind to the program's own
// definitions first) and pass each on, noting it while a test listens.
namespace {
std::mutex g_callsLock;
bool g_listening = false;
std::vector<std::string> g_calls;

void noteCall(std::string const& call) {
    std::lock_guard<std::mutex> lock(g_callsLock);
    if (g_listening)
        g_calls.push_back(call);
}

std::string pathOfDescriptor(int descriptor) {
    char path[PATH_MAX] = {};
    ssize_t const length =
        readlink(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}
}  // namespace

extern "C" int fsync(int descriptor) {
    noteCall("sync " + pathOfDescriptor(descriptor));
    return int(syscall(SYS_fsync, descriptor));
}

extern "C" int rename(char const* from, char const* to) noexcept {
    noteCall(std::string("rename ") + from + " " + to);
    return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace kelvane {
namespace {

// The calls noted while it stands.
class CallListener {
public:
    CallListener() { setListening(true); }
    ~CallListener() { setListening(false); }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(g_callsLock);
        return g_calls;
    }

private:
    static void setListening(bool on) {
        std::lock_guard<std::mutex> lock(g_callsLock);
        g_listening = on;
        g_calls.clear();
    }
};

// The ways a file is replaced: a writer's save, a copy (the textures an
// export copies) and a preference file; each makes or replaces the target.
struct Saver {
    char const* what;
    char const* name;
    bool (*save)(std::string const& target, std::string const& source);
};
Saver const kSavers[] = {
    {"writer", "scene.stl",
     [](std::string const& target, std::string const&) {
         ReplacingFile file(target.c_str(), true, 0);
         return file.Open() && file.File().FileWrite("new", 3) && file.Commit();
     }},
    {"file copy", "copy.png",
     [](std::string const& target, std::string const& source) {
         return fileCopy(source.c_str(), target.c_str(), true);
     }},
    {"preference file", "io.prefs",
     [](std::string const& target, std::string const&) {
         CCustomData bag;
         bag.SetInt(0x56414C55, 1);
         return bag.SaveToPrefs(CXTString<char>(target.c_str()), 0x41414141, 0x42424242);
     }},
};

// Saves each way twice to a target in a new folder: between the first save,
// which makes the file, and the second, which replaces it, calls
// before(target); after the second, after(target, folder).
template <class Before, class After>
void replaceEachWay(Before before, After after) {
    ScratchFolder folder;
    std::string const source = folder / "source.png";
    writeBytes(source, "texture");
    for (Saver const& saver : kSavers) {
        SCOPED_TRACE(saver.what);
        std::string const target = folder / saver.name;
        ASSERT_TRUE(saver.save(target, source));
        before(target);
        ASSERT_TRUE(saver.save(target, source));
        after(target, folder.path());
    }
}

// Every way a file is replaced syncs the complete temporary file before it
// is renamed over the target, and the folder after, so that a power cut
// right after the save finds the old file or the new one: without the
// syncs, the rename may reach the disk before the bytes it names, leaving
// an empty file where the user's was.
TEST(ReplacingFileTest, ReplacementsReachTheDiskBeforeAndAfterTheRename) {
    std::optional<CallListener> listener;
    replaceEachWay([&](std::string const&) { listener.emplace(); },
                   [&](std::string const& target, std::string const& folder) {
                       std::vector<std::string> const calls = listener->Calls();
                       listener.reset();
                       auto const renamed = std::find_if(calls.begin(), calls.end(), [&](std::string const& call) {
                           return call.rfind("rename ", 0) == 0 && call.size() > target.size() &&
                                  call.compare(call.size() - target.size() - 1, std::string::npos, " " + target) == 0;
                       });
                       ASSERT_NE(renamed, calls.end()) << ::testing::PrintToString(calls);
                       std::string const temporary = renamed->substr(7, renamed->size() - 7 - target.size() - 1);
                       EXPECT_NE(std::find(calls.begin(), renamed, "sync " + temporary), renamed)
                           << ::testing::PrintToString(calls);
                       EXPECT_NE(std::find(renamed, calls.end(), "sync " + folder), calls.end())
                           << ::testing::PrintToString(calls);
                   });
}

// Every byte written, the commit failed when memory ran short: the file's
// close copied its path before closing, and a refused copy failed the close,
// so the save was reported failed (code 0) and the complete file thrown
// away. Putting a written file in place needs no memory now.
TEST(ReplacingFileTest, WrittenFileIsPutInPlaceWithEveryBlockRefused) {
    ScratchFolder folder;
    std::string const target = folder / "scene.stl";
    writeBytes(target, "old");
    ReplacingFile file(target.c_str(), true, 0);
    ASSERT_TRUE(file.Open());
    ASSERT_TRUE(file.File().FileWrite("new", 3));
    memoryCallbackNotify = MemoryCallbacks{[](uint64_t, uint64_t) -> void* { return nullptr; },
                                           [](void*, uint64_t) -> void* { return nullptr; },
                                           [](void* block, uint64_t) { std::free(block); }};
    bool committed = false;
    try {
        committed = file.Commit();
    } catch (...) {
    }
    memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
    XDeleteThreadException();
    EXPECT_TRUE(committed);
    EXPECT_EQ(readBytes(target), "new");
}

// A target whose name is as long as a file name may be is replaced like any
// other: the temporary name beside it is cut to fit, never refused.
TEST(ReplacingFileTest, NamesAtTheFileNameLimitAreReplaced) {
    std::string japanese;
    for (int i = 0; i < 85; ++i)
        japanese += "\xE6\x97\xA5";  // 255 bytes of 3-byte characters
    struct Row {
        char const* what;
        std::string name;
    } const rows[] = {
        {"ascii", std::string(251, 'a') + ".stl"},
        {"utf-8", japanese},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.name.size(), 255u);
        ScratchFolder folder;
        std::string const target = folder / row.name;
        writeBytes(target, "old");
        ReplacingFile file(target.c_str(), true, 0);
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.File().FileWrite("new", 3));
        ASSERT_TRUE(file.Commit());
        EXPECT_EQ(readBytes(target), "new");
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{row.name});
    }
}

// A target that is a symbolic link stays one, and the file it leads to is
// replaced (or made, when missing), as a text editor saves: the save
// replaced the link by a file of its own, so the file the user keeps
// elsewhere (a shared asset folder) silently kept its old content.
TEST(ReplacingFileTest, SavingThroughALinkReplacesTheFileItLeadsTo) {
    struct Row {
        char const* what;
        bool elsewhere;  // the file in another folder, named by an absolute link
        bool exists;     // the file is there before the save
        bool chained;    // a link to a link to the file
    } const rows[] = {
        {"relative link beside the file", false, true, false},
        {"absolute link to another folder", true, true, false},
        {"link to a link", true, true, true},
        {"link to a missing file", true, false, false},
    };
    for (Row const& row : rows) {
        for (Saver const& saver : kSavers) {
            SCOPED_TRACE(std::string(row.what) + ", " + saver.what);
            ScratchFolder folder, other;
            std::string const source = other / "source.png";
            writeBytes(source, "texture");
            std::string const real = (row.elsewhere ? other : folder) / (std::string("real-") + saver.name);
            std::string const link = folder / saver.name;
            std::string const leadsTo = row.elsewhere ? real : "real-" + std::string(saver.name);
            // A preference file that is there holds entries.
            bool const prefs = saver.name == std::string("io.prefs");
            if (row.exists && prefs)
                ASSERT_TRUE(saver.save(real, source));
            else if (row.exists)
                writeBytes(real, "old");
            std::filesystem::create_symlink(leadsTo, row.chained ? folder / "middle" : link);
            if (row.chained)
                std::filesystem::create_symlink(folder / "middle", link);
            ASSERT_TRUE(saver.save(link, source));
            EXPECT_TRUE(std::filesystem::is_symlink(link));
            EXPECT_EQ(std::filesystem::read_symlink(link), row.chained ? folder / "middle" : leadsTo);
            ASSERT_TRUE(std::filesystem::is_regular_file(real));
            EXPECT_NE(readBytes(real), "old");
            EXPECT_EQ(readBytes(link), readBytes(real));
            for (ScratchFolder const* where : {&folder, &other})
                for (auto const& entry : std::filesystem::directory_iterator(where->path()))
                    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        }
    }
}

// A read-only file is kept, as by any program that opens a file to write it:
// the temporary file takes the target's mode before it is opened, so it
// cannot be opened to write either. A rename alone would replace the file.
TEST(ReplacingFileTest, ReadOnlyTargetsAreKept) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    for (Saver const& saver : kSavers) {
        // A preference file is the program's own, kept current whatever its mode.
        if (saver.name == std::string("io.prefs"))
            continue;
        SCOPED_TRACE(saver.what);
        ScratchFolder folder;
        std::string const source = folder / "source.png", target = folder / saver.name;
        writeBytes(source, "texture");
        writeBytes(target, "old");
        std::filesystem::permissions(target, std::filesystem::perms(0444));
        EXPECT_FALSE(saver.save(target, source));
        EXPECT_EQ(readBytes(target), "old");
        EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0444));
        // The source and the target alone.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()),
                                std::filesystem::directory_iterator()),
                  2);
    }
}

// A file its owner may write but not read (mode 0200) is replaced by a copy
// and keeps its mode: the sync before the rename opened it to read, and the
// copy failed.
TEST(ReplacingFileTest, WriteOnlyTargetsAreReplacedByACopy) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    ScratchFolder folder;
    std::string const source = folder / "source.png", target = folder / "copy.png";
    writeBytes(source, "texture");
    writeBytes(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms(0200));
    EXPECT_TRUE(fileCopy(source.c_str(), target.c_str(), true));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0200));
    std::filesystem::permissions(target, std::filesystem::perms(0600));
    EXPECT_EQ(readBytes(target), "texture");
}

// A file saved by root (sudo, a service) or by another member of its group
// stays its owner's and its group's: the new file was the saver's, so the
// owner could no longer write the file the saver had replaced.
TEST(ReplacingFileTest, ReplacedFilesKeepTheirOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root gives a file to another user";
    uid_t const owner = 65534;
    gid_t const group = 65534;
    replaceEachWay([&](std::string const& target) { ASSERT_EQ(::chown(target.c_str(), owner, group), 0); },
                   [&](std::string const& target, std::string const&) {
                       struct stat after = {};
                       ASSERT_EQ(::stat(target.c_str(), &after), 0);
                       EXPECT_EQ(after.st_uid, owner);
                       EXPECT_EQ(after.st_gid, group);
                   });
}

}  // namespace
}  // namespace kelvane
