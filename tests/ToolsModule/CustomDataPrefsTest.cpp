// Preference files: entries saved and replaced in order, loads by key pair,
// damaged files, and saves that fail without touching the old file or leaving
// a temporary behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveTestTools.h"
#include "ScratchFolder.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XArchive.h"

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
        uint32_t count = 0;
        archive >> count;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t first = 0, second = 0;
            archive >> first >> second;
            CCustomData bag;
            bag.Serialize(archive);
            pairs.emplace_back(first, second);
        }
    });
    return pairs;
}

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
    ASSERT_TRUE(Bag(3).SaveToPrefs(path, kA, kB));
    EXPECT_EQ(Entries(path.GetString()), (KeyPairs{{kA, kC}, {kA, kB}}));
    EXPECT_TRUE(NoTemporaryIn(folder));

    CCustomData loaded;
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kB));
    EXPECT_TRUE(loaded.IsEqual(Bag(3)));
    EXPECT_TRUE(loaded.LoadFromPrefs(path, kA, kC));
    EXPECT_TRUE(loaded.IsEqual(Bag(2)));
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

    // The temporary cannot be created: a folder stands in its place.
    ASSERT_EQ(::mkdir((file + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(Bag(2).SaveToPrefs(path, kA, kC));
    EXPECT_EQ(readBytes(file), before);
    ASSERT_EQ(::rmdir((file + ".tmp").c_str()), 0);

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

    // No default preferences file is known yet.
    EXPECT_FALSE(Bag(2).SaveToPrefs(CXTString<char>(), kA, kB));
}

TEST(CustomDataPrefsTest, SaveIntoReadOnlyFolderFailsAndKeepsTheOldFile) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root; the other failed saves cover the path";
    ScratchFolder folder;
    const std::string file = folder / "host.prefs";
    const CXTString<char> path(file.c_str());
    ASSERT_TRUE(Bag(1).SaveToPrefs(path, kA, kB));
    const std::string before = readBytes(file);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_FALSE(Bag(2).SaveToPrefs(path, kA, kC));
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_EQ(readBytes(file), before);
    EXPECT_TRUE(NoTemporaryIn(folder));
}

}  // namespace
}  // namespace kelvane
