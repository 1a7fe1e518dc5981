/*
 * Loads small prebuilt modules from scratch folders and checks which ones stay loaded, which file
 * type rows they leave behind and when they are closed. RegisterIOPlugins searches a folder, opens
 * the modules and adds their rows to the file registry; FreeIOPlugins takes back one such load.
 * Exit callbacks registered by a module lie in its code, so they have to run before the module is
 * closed. The plugins folder, the registry and the loaded modules are shared by the whole process,
 * and the fixture resets them.
 */
#include "ToolsModule/PluginLoader.h"

#include <gtest/gtest.h>

#include "LogText.h"
#include "ScratchFolder.h"
#include "TestPlugins.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

constexpr uint32_t kClassA = xFourCC("TSTA");
constexpr uint32_t kClassBitmap = xFourCC("TBMP");

bool isRegistered(uint32_t fileClass) {
    CFileExt row;
    return fileGetExtensionInfo(fileClass, row);
}

class PluginLoaderTest : public ::testing::Test {
protected:
    // With false the folder is used as given; true would have "Plugins/" added to it.
    void SetUp() override { SetPluginsDirectory(folder.path().c_str(), false); }
    void TearDown() override {
        // As a close does: the modules' own callbacks first, then the modules.
        RunModuleExitCallbacks();
        // Some tests register the plugins twice, and each registration needs its own free. A free
        // with nothing left to close does no harm.
        FreeIOPlugins(kFileKind3D);
        FreeIOPlugins(kFileKind3D);
        ReleasePlugins();
        fileUnregisterFiles();
    }
    ScratchFolder folder;
};

TEST_F(PluginLoaderTest, GoodModuleRegistersItsThreeDRowsAndClosesOnce) {
    const std::string path = installTestPlugin(folder, "good", "good.qvix");
    RegisterIOPlugins(kFileKind3D, "");
    ASSERT_TRUE(isModuleLoaded(path));
    CFileExt row;
    ASSERT_TRUE(fileGetExtensionInfo(kClassA, row));
    EXPECT_EQ(row.loader, kParserPlugin);
    // This pointer leads into the module's code, which is why the row must disappear together with
    // the module.
    EXPECT_NE(row.initIoCallback, nullptr);
    EXPECT_EQ(fileGetClass("model.TSTA"), kClassA);
    EXPECT_FALSE(isRegistered(kClassBitmap));  // a bitmap row of a 3D load

    // The callback the module registered must run now; after the free its code is no longer
    // mapped.
    RunModuleExitCallbacks();
    FreeIOPlugins(kFileKind3D);
    EXPECT_FALSE(isModuleLoaded(path));
    // Rows of a closed module must not lead into unmapped code.
    EXPECT_FALSE(isRegistered(kClassA));
    FreeIOPlugins(kFileKind3D);  // nothing left to close
}

// The cases fail at different stages: a file that is no library, a wrong version, a lacking entry
// function, or no usable 3D rows. All must leave the module closed and no row registered.
TEST_F(PluginLoaderTest, FailingModulesAreClosedAndNeverTriedAgain) {
    const struct {
        const char* built;  // null: a file that is not a library
        const char* fileName;
    } rows[] = {
        {"badversion", "badversion.qvix"},
        {"noentry", "noentry.qvix"},
        {"bitmaponly", "bitmaponly.qvix"},
        {"empty", "empty.qvix"},
        {nullptr, "text.qvix"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fileName);
        // Each case gets its own folder, so a path remembered as failed in one case cannot
        // influence the next.
        ScratchFolder modules;
        SetPluginsDirectory(modules.path().c_str(), false);
        std::string path = modules / row.fileName;
        if (row.built)
            installTestPlugin(modules, row.built, row.fileName);
        else
            writeBytes(path, "not a library");
        RegisterIOPlugins(kFileKind3D, "");
        EXPECT_FALSE(isModuleLoaded(path));
        EXPECT_FALSE(isRegistered(kClassA));
        EXPECT_FALSE(isRegistered(kClassBitmap));
        // The same path now holds a good module: it is still not tried.
        installTestPlugin(modules, "good", row.fileName);
        // The loader remembers the path of a failed module, so a second search skips it even
        // though the file behind it has been replaced.
        RegisterIOPlugins(kFileKind3D, "");
        EXPECT_FALSE(isModuleLoaded(path));
        EXPECT_FALSE(isRegistered(kClassA));
    }
}

// The module itself is good; its .so extension alone keeps it from being opened.
TEST_F(PluginLoaderTest, FilesWithAnotherExtensionAreIgnored) {
    const std::string path = installTestPlugin(folder, "good", "good.so");
    RegisterIOPlugins(kFileKind3D, "");
    EXPECT_FALSE(isModuleLoaded(path));
    EXPECT_FALSE(isRegistered(kClassA));
}

TEST_F(PluginLoaderTest, ClassFilterLeavesOtherRowsOutAndClosesTheModule) {
    const std::string path = installTestPlugin(folder, "good", "good.qvix");
    const std::string log = folder / "run.log";
    // The log must be open before the plugins are registered, since the module's exit callback
    // writes its line during that call.
    ASSERT_TRUE(SetLogFile(log.c_str(), kLogFileCreate, kLogAllLevels));
    EXPECT_EQ(FilterPlugins(kFileClassWavefront), 1u);
    // The filter rejects the class of the module's 3D row. With no row accepted there is no reason
    // to keep the module, so it is closed again within this call.
    RegisterIOPlugins(kFileKind3D, "");
    CloseLogFile();
    EXPECT_FALSE(isModuleLoaded(path));
    EXPECT_FALSE(isRegistered(kClassA));
    // The Wavefront row passes the filter and does not depend on the module that was just closed.
    EXPECT_TRUE(isRegistered(kFileClassWavefront));
    // The exit callback the module registered while listing its rows ran
    // before the module went, and is no longer registered.
    EXPECT_NE(logText(log).find("good module exit callback\n"), std::string::npos);
}

// Two registrations open the module twice. After the first free it is still mapped and its rows
// still work; the second free removes both.
TEST_F(PluginLoaderTest, EveryOpenIsMatchedByOneClose) {
    const std::string path = installTestPlugin(folder, "good", "good.qvix");
    RegisterIOPlugins(kFileKind3D, "");
    RegisterIOPlugins(kFileKind3D, "");
    RunModuleExitCallbacks();
    FreeIOPlugins(kFileKind3D);
    EXPECT_TRUE(isModuleLoaded(path));
    EXPECT_TRUE(isRegistered(kClassA));
    FreeIOPlugins(kFileKind3D);
    EXPECT_FALSE(isModuleLoaded(path));
}

TEST_F(PluginLoaderTest, AGivenFolderOrFileIsSearchedInsteadOfThePluginsFolder) {
    ScratchFolder other;
    const std::string path = installTestPlugin(other, "good", "good.qvix");
    // The fixture's plugins folder is empty, so the module can be found only through the path
    // given here. The closing slash marks it as a folder.
    RegisterIOPlugins(kFileKind3D, (other.path() + "/").c_str());
    EXPECT_TRUE(isModuleLoaded(path));
    EXPECT_TRUE(isRegistered(kClassA));
}

TEST_F(PluginLoaderTest, PluginsFolderDefaultsToTheApplicationFolder) {
    // Releasing the plugins also forgets the folder set by the fixture, which brings back the
    // default.
    ReleasePlugins();
    EXPECT_EQ(GetPluginsDirectory(), GetApplicationPath(true));
    SetPluginsDirectory("", false);
    EXPECT_EQ(GetPluginsDirectory(), GetApplicationPath(true));
    // A relative folder is taken from the application folder, and "Plugins/" is added. The
    // absolute path below already ends in it and stays as it is.
    SetPluginsDirectory("mods/", true);
    EXPECT_EQ(GetPluginsDirectory(), GetApplicationPath(true) + "mods/Plugins/");
    SetPluginsDirectory("/opt/x/Plugins/", true);
    EXPECT_EQ(GetPluginsDirectory(), CXTString<char>("/opt/x/Plugins/"));
}

TEST_F(PluginLoaderTest, LowLevelLoadChecksVersionAndEntry) {
    // Starts as a non-null value, so the null check after the failed load shows that the loader
    // cleared it.
    void* entry = reinterpret_cast<void*>(1);
    EXPECT_EQ(xLoadPlugin(builtTestPlugin("badversion").c_str(), kPlugin3DEntry, &entry), nullptr);
    EXPECT_EQ(entry, nullptr);
    // The version is right here, but a module without the requested entry is refused too.
    EXPECT_EQ(xLoadPlugin(builtTestPlugin("good").c_str(), "NoSuchEntry", &entry), nullptr);
    void* module = xLoadPlugin(builtTestPlugin("good").c_str(), kPlugin3DEntry, &entry);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(entry, nullptr);
    // A successful load hands the module to the caller, who has to free it. Freeing null is
    // allowed and reports false.
    EXPECT_TRUE(xFreePlugin(module));
    EXPECT_FALSE(xFreePlugin(nullptr));
}

}  // namespace
}  // namespace kelvane
