// Preference files: entries saved and replaced in order, loads by key pair,
// damaged files, saves that fail without touching the old file or leaving a
// temporary behind, two processes saving at once, and the default file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ArchiveTestTools.h"
#include "ScratchFolder.h"
#include "WaitUntil.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using namespace testing_archive;
using KeyPairs = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint32_t kA = xFourCC("AAAA");
constexpr uint32_t kB = xFourCC("BBBB");
constexpr uint32_t kC = xFourCC("CCCC");
constexpr uint32_t kValue = xFourCC("VALU");

CCustomData Bag(int value) {
    CCustomData bag;
    bag.SetInt(kValue, value);
    return bag;
}

// The key pairs of a preference file in file order.
KeyPairs Entries(const std::string& path) {
    const std::string text = readBytes(path);
    const Bytes bytes(text.begin(), text.end());
    KeyPairs pairs;
    LoadBytes(bytes, [&](CXArchive& archive) {
        // The file begins with the entry count; each entry is its two keys followed by an archived
        // bag.
        uint32_t count = 0;
        archive >> count;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t first = 0, second = 0;
            archive >> first >> second;
            CCustomData bag;
            // The bag is read although only the keys are returned, because reading it moves the
            // archive on to the next entry.
            bag.Serialize(archive);
            pairs.emplace_back(first, second);
        }
    });
    return pairs;
}

// Looks at the extension of direct entries alone, so a folder ending in .tmp counts as well.
bool NoTemporaryIn(const ScratchFolder& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().extension() == ".tmp")
            return false;
    return true;
}

TEST(CustomDataPrefsTest, EntriesAreReplacedAndTheLastSavedComesLast) {
    ScratchFolder folder;
    const CXTString<char> path((folder / "host.prefs").c_str());
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    EXPECT_EQ(Entries(path.GetString()), (KeyPairs{{kA, kB}}));
    ASSERT_TRUE(Bag(2).SaveToPrefs(path, kA, kC));
    EXPECT_EQ(Entries(path.GetString()), (KeyPairs{{kA, kB}, {kA, kC}}));
    // A replaced entry does not keep its place: the old kA, kB entry goes and the new one is
    // appended, which leaves kA, kC first.
    ASSERT_TRUE(Bag(3).SaveToPrefs(path, kA, kB));
    EXPECT_EQ(Entries(path.GetString()), (KeyPairs{{kA, kC}, {kA, kB}}));
    EXPECT_TRUE(NoTemporaryIn(folder));

    CCustomData loaded;
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kB));
    EXPECT_TRUE(loaded.IsEqual(Bag(3)));
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kC));
    EXPECT_TRUE(loaded.IsEqual(Bag(2)));
    // The order of the keys matters: kB, kA does not find kA, kB. The failed load also empties the
    // bag, which still held the value 2.
    EXPECT_FALSE(loaded.LoadFromPrefs(path, kB, kA));
    EXPECT_FALSE(loaded.HasData());
    EXPECT_FALSE(loaded.LoadFromPrefs(CXTString<char>((folder / "missing.prefs").c_str()), kA, kB));
}

TEST(CustomDataPrefsTest, DamageBehindAnEntryDeletesTheFileOnlyWhenReached) {
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    ASSERT_TRUE(Bag(2).SaveToPrefs(path, kA, kC));
    const std::string whole = readBytes(file);
    writeBytes(file, whole.substr(0, whole.size() - 3));  // the second entry is cut

    CCustomData loaded;
    // The wanted entry comes first, so this load ends before it reaches the damage and the file
    // survives. The next load has to read the cut entry, and only that deletes the file.
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kB));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(loaded.LoadFromPrefs(path, kA, kC));
    EXPECT_FALSE(loaded.HasData());
    EXPECT_FALSE(std::filesystem::exists(file));

    // A save over a damaged file fails, deletes it, and the next one starts anew.
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    ASSERT_TRUE(Bag(2).SaveToPrefs(path, kA, kC));
    const std::string again = readBytes(file);
    writeBytes(file, again.substr(0, again.size() - 3));
    // A save carries the other entries over and so meets the cut one, although its own key pair is
    // new.
    EXPECT_FALSE(Bag(3).SaveToPrefs(path, kB, kB));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(Bag(3).SaveToPrefs(path, kB, kB));
    EXPECT_EQ(Entries(file), (KeyPairs{{kB, kB}}));
    EXPECT_TRUE(NoTemporaryIn(folder));
}

TEST(CustomDataPrefsTest, FailedSavesKeepTheOldFile) {
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    const std::string before = readBytes(file);

    // The temporary cannot be created: its name would be too long for the
    // file system, while the file's own name is not.
    const std::string longFile = folder / (std::string(245, 'p') + ".prefs");
    // 245 letters and the six characters of .prefs make 251 bytes, within the usual limit of 255
    // for one name; only four are left, too few for the addition a temporary needs.
    const CXTString<char> longPath(longFile.c_str());
    writeBytes(longFile, before);
    EXPECT_FALSE(Bag(2).SaveToPrefs(longPath, kA, kC));
    EXPECT_EQ(readBytes(longFile), before);
    // Nor is a file created for a save that fails.
    const std::string longMissing = folder / (std::string(245, 'q') + ".prefs");
    EXPECT_FALSE(Bag(2).SaveToPrefs(CXTString<char>(longMissing.c_str()), kA, kC));
    EXPECT_FALSE(std::filesystem::exists(longMissing));

    // Each save has a temporary of its own: a stale entry under a fixed name
    // neither blocks it nor is touched.
    ASSERT_EQ(::mkdir((file + ".tmp").c_str(), 0755), 0);
    EXPECT_TRUE(Bag(2).SaveToPrefs(path, kA, kC));
    EXPECT_TRUE(std::filesystem::is_directory(file + ".tmp"));
    ASSERT_EQ(::rmdir((file + ".tmp").c_str()), 0);
    // The save above succeeded and changed the file, so the old bytes go back for the comparison
    // with before at the end.
    writeBytes(file, before);

    // A folder at the path itself is never replaced.
    const std::string folderPath = folder / "taken.prefs";
    ASSERT_EQ(::mkdir(folderPath.c_str(), 0755), 0);
    EXPECT_FALSE(Bag(2).SaveToPrefs(CXTString<char>(folderPath.c_str()), kA, kC));
    EXPECT_TRUE(std::filesystem::is_directory(folderPath));

    // A path whose folder is a file.
    const std::string underFile = file + "/inner.prefs";
    EXPECT_FALSE(Bag(2).SaveToPrefs(CXTString<char>(underFile.c_str()), kA, kC));
    EXPECT_EQ(readBytes(file), before);
    EXPECT_TRUE(NoTemporaryIn(folder));
}

TEST(CustomDataPrefsTest, EmptyPathStandsForTheApplicationPreferencesFile) {
    ScratchFolder folder;
    // A thread of its own, so that its preferences folder is set for it alone.
    std::thread([&folder] {
        SetUserPreferencesPath(folder.path().c_str());
        const CXTString<char> expected = GetPreferencesFile();
        EXPECT_EQ(CCustomData::GetDefaultPrefsFile(), expected);
        EXPECT_EQ(fileStripName(expected), CXTString<char>((folder.path() + "/").c_str()));
        // The empty path must lead to the file GetPreferencesFile names, so the entry is looked
        // for there by its explicit path.
        ASSERT_TRUE(Bag(4).SaveToPrefs(CXTString<char>(), kA, kB));
        EXPECT_EQ(Entries(expected.GetString()), (KeyPairs{{kA, kB}}));
        CCustomData loaded;
        EXPECT_TRUE(loaded.LoadFromPrefs(CXTString<char>(), kA, kB));
        EXPECT_TRUE(loaded.IsEqual(Bag(4)));
    }).join();
}

TEST(CustomDataPrefsTest, TwoProcessesSavingAtOnceKeepEveryEntry) {
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    constexpr uint32_t kSaves = 60;
    // Both writers wait on one pipe, so that their saves overlap.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    pid_t writers[2];
    for (uint32_t w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        // The child leaves through _exit, so none of the parent's destructors, such as that of the
        // scratch folder, run a second time.
        if (writers[w] == 0) {
            ::close(start[1]);
            char go;
            // read answers 0 only at end of file, which comes once every copy of the write end is
            // closed; that is why the child closes its own first. Exit code 3 means the wait
            // failed, 1 that a save did.
            int code = ::read(start[0], &go, 1) == 0 ? 0 : 3;
            for (uint32_t i = 0; i < kSaves && code == 0; ++i)
                if (!Bag(static_cast<int>(i)).SaveToPrefs(path, kA + w, i))
                    code = 1;
            ::_exit(code);
        }
    }
    ::close(start[0]);
    ::close(start[1]);  // end of file: both writers go
    for (pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save reported failure";
    }
    KeyPairs entries = Entries(file);
    // The two writers interleave in no fixed order, so only the sorted entries can be compared.
    std::sort(entries.begin(), entries.end());
    KeyPairs expected;
    for (uint32_t w = 0; w < 2; ++w)
        for (uint32_t i = 0; i < kSaves; ++i)
            expected.emplace_back(kA + w, i);
    // A save that worked from a stale reading of the file would drop the other writer's entry; all
    // 120 pairs, 60 for kA and 60 for kA + 1, must be present.
    EXPECT_EQ(entries, expected);
    EXPECT_TRUE(NoTemporaryIn(folder));
}

// Allocation hook that refuses blocks of one size (the records of a bag).
size_t refusedSize = 0;
// refusedSize must be set before the hook is installed. Other sizes go on to malloc, so the load
// fails at the record block alone.
void* refuseOneSize(uint64_t size, uint64_t) { return size == refusedSize ? nullptr : std::malloc(size); }

TEST(CustomDataPrefsTest, LoadThatRunsOutOfMemoryKeepsTheFile) {
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    // The large blob gives the record block a size of its own for the hook to pick out.
    const std::vector<unsigned char> blob(100000, 0x5A);
    CCustomData big;
    big.SetBinary(kValue, blob.data(), static_cast<uint32_t>(blob.size()));
    ASSERT_TRUE(big.SaveToPrefs(path, kA, kB));
    const std::string before = readBytes(file);

    refusedSize = CCustomData::kRecordHeadSize + blob.size();  // the record block of the bag
    memoryCallbackNotify.allocate = refuseOneSize;
    CCustomData loaded;
    const bool found = loaded.LoadFromPrefs(path, kA, kB);
    // The hook comes off before the checks, which need memory themselves and load the same entry
    // once more.
    memoryCallbackNotify.allocate = nullptr;
    EXPECT_FALSE(found);
    EXPECT_FALSE(loaded.HasData());
    // Missing memory is no damage: unlike a cut entry, it must not delete the file.
    EXPECT_EQ(readBytes(file), before);
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kB));
    EXPECT_TRUE(loaded.IsEqual(big));
}

TEST(CustomDataPrefsTest, SaveIntoReadOnlyFolderFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root; the other failed saves cover the path";
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    const std::string before = readBytes(file);
    // Creating a file needs write permission on its folder, so the temporary cannot be made. The
    // mode is put back before the checks, while the scratch folder still exists.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_FALSE(Bag(2).SaveToPrefs(path, kA, kC));
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(readBytes(file), before);
    EXPECT_TRUE(NoTemporaryIn(folder));
}

TEST(CustomDataPrefsTest, WhatIsNoRegularFileIsNeitherWaitedOnNorReplaced) {
    struct Case {
        const char* name;
        // Makes the entry under test at path. It is a plain function pointer, so the lambdas in
        // the table capture nothing and get the folder as an argument.
        void (*make)(const std::string& path, const ScratchFolder& folder);
    };
    // Opening a pipe that nobody writes to blocks by default, so a load or save that simply opened
    // the path could wait for ever.
    const Case cases[] = {
        {"pipe", [](const std::string& path, const ScratchFolder&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"link to nothing",
         [](const std::string& path, const ScratchFolder& at) {
             ASSERT_EQ(::symlink((at / "missing/host.prefs").c_str(), path.c_str()), 0);
         }},
        {"link to a pipe",
         [](const std::string& path, const ScratchFolder& at) {
             ASSERT_EQ(::mkfifo((at / "pipe").c_str(), 0600), 0);
             ASSERT_EQ(::symlink((at / "pipe").c_str(), path.c_str()), 0);
         }},
        {"link to a device",
         [](const std::string& path, const ScratchFolder&) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder place;
        const std::string file = place / "host.prefs";
        c.make(file, place);
        struct stat before = {};
        // lstat describes a link itself, not its target, so the later comparison notices a link
        // that was replaced by a file.
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        // On a thread of its own: a load or save that waits for ever fails
        // the test instead of stopping the run.
        struct Outcome {
            // Set last by the thread, so once it reads true the two plain results are complete.
            std::atomic<bool> done{false};
            // Both results start as true, so that only calls that really answered false pass.
            bool loaded = true;
            bool saved = true;
        };
        // Shared with the detached thread, which may outlive this round when a call hangs.
        auto outcome = std::make_shared<Outcome>();
        std::thread([outcome, file] {
            const CXTString<char> path(file.c_str());
            CCustomData loaded;
            outcome->loaded = loaded.LoadFromPrefs(path, kA, kB);
            outcome->saved = Bag(1).SaveToPrefs(path, kA, kB);
            outcome->done = true;
        }).detach();
        if (!waitUntil([&] { return outcome->done.load(); })) {
            ADD_FAILURE() << "the load or the save did not return";
            // The thread may still write its results, so they are not read.
            continue;
        }
        EXPECT_FALSE(outcome->loaded);
        EXPECT_FALSE(outcome->saved);
        struct stat after = {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0) << "the entry was removed";
        // Same mode and inode: the very entry from before is still there, not a new one under its
        // name.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(NoTemporaryIn(place));
    }
}

}  // namespace
}  // namespace kelvane
