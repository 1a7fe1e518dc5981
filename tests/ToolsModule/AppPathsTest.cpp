/*
 * Checks the path of the running program, the names derived from it, and the preferences folder
 * that a thread sets for itself. A test sets a path and reads it back through the getters, which
 * build their folders and names from it. These settings outlive a single test, so the fixture's
 * teardown puts them back, and tests that need the untouched state release the paths first.
 */
#include "ToolsModule/AppPaths.h"

#include <gtest/gtest.h>

#include <thread>

#include "ScratchFolder.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {
namespace {

class AppPathsTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The release comes first: only then does GetApplicationPath(true) answer with the running
        // program's own folder instead of one the test has set.
        ReleaseApplicationPaths();
        SetUserPreferencesPath(GetApplicationPath(true));
    }
    const CXTString<char> running = xFileGetRunningApplicationName();
    ScratchFolder folder;
};

CXTString<char> text(const std::string& s) { return CXTString<char>(s.c_str()); }

TEST_F(AppPathsTest, RunningProgramServesUntilAPathIsSet) {
    ReleaseApplicationPaths();
    EXPECT_EQ(GetApplicationPath(), running);
    EXPECT_EQ(GetApplicationPath(true), fileStripName(running));
    EXPECT_EQ(GetApplicationName(), fileStripPath(running));
    EXPECT_EQ(GetInternalProductName(), CXTString<char>("toolsmoduletests"));
}

TEST_F(AppPathsTest, SetPathRules) {
    const CXTString<char> program = fileStripPath(running);
    const struct {
        std::string given;
        std::string expected;  // empty: the previous path stays
    } rows[] = {
        {folder.path(), folder.path() + "/" + program.GetString()},   // a folder stands for the program in it
        {folder.path() + "/", folder.path() + "/" + program.GetString()},
        {folder.path() + "\\Host.bin", folder.path() + "/Host.bin"},  // backslashes become slashes
        {folder.path() + "/missing/Host", ""},
        {"Host", std::string(fileStripName(running).GetString()) + "Host"},  // relative to the program
    };
    // The rows build on each other: the missing folder must keep the path of the row before it,
    // ending in /Host.bin, and the bare name Host must then resolve beside the running program,
    // not beside Host.bin.
    for (const auto& row : rows) {
        const CXTString<char> previous = GetApplicationPath();
        SetApplicationPath(row.given.c_str());
        EXPECT_EQ(GetApplicationPath(), row.expected.empty() ? previous : text(row.expected)) << row.given;
    }
}

TEST_F(AppPathsTest, ProductNameIsFixedAtFirstUse) {
    // Releasing also forgets a product name fixed by an earlier test in the same process, which
    // would otherwise be returned here instead of Host.
    ReleaseApplicationPaths();
    SetApplicationPath((folder.path() + "/Host.app").c_str());
    EXPECT_EQ(GetApplicationName(true), CXTString<char>("Host"));
    EXPECT_EQ(GetInternalProductName(), CXTString<char>("Host"));
    SetApplicationPath((folder.path() + "/Other").c_str());
    EXPECT_EQ(GetInternalProductName(), CXTString<char>("Host"));
    ScratchFolder preferences;
    SetUserPreferencesPath(preferences.path().c_str());
    EXPECT_EQ(GetPreferencesFile(), text(preferences.path() + "/Host.prefs"));
}

TEST_F(AppPathsTest, PreferencesFolderIsPerThread) {
    SetUserPreferencesPath(folder.path().c_str());
    EXPECT_EQ(GetUserPreferencesPath(), text(folder.path() + "/"));
    EXPECT_EQ(GetCommonPreferencesPath(), text(folder.path() + "/"));
    EXPECT_EQ(GetUserApplicationDataPath("x"), text(folder.path() + "/"));
    CXTString<char> other;
    // The new thread has set no folder, so it gets the program's folder; the join makes its result
    // readable without a race.
    std::thread([&other] { other = GetUserPreferencesPath(); }).join();
    EXPECT_EQ(other, GetApplicationPath(true));
}

TEST_F(AppPathsTest, PreferencesFoldersOfManyThreadsDoNotMix) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            CXTString<char> mine;
            mine.Format("/tmp/prefs-%d/", t);
            // One folder shared by the 8 threads would sooner or later return another thread's
            // number within these 1600 rounds.
            for (int i = 0; i < 200; ++i) {
                SetUserPreferencesPath(mine);
                if (GetUserPreferencesPath() != mine)
                    ++wrong;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(AppPathsTest, SavingSwitch) {
    EXPECT_FALSE(IsPreferencesSavingEnabled());
    EnablePreferencesSaving(true);
    EXPECT_TRUE(IsPreferencesSavingEnabled());
    // Restores the disabled state that this test expects at its start.
    EnablePreferencesSaving(false);
}

}  // namespace
}  // namespace kelvane
