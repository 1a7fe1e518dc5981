#include "ToolsModule/FileIo.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ScratchFolder.h"
#include "TestPlugins.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/XApp.h"

namespace kelvane {
namespace {

constexpr uint32_t kClassA = xFourCC("TSTA");
constexpr uint32_t kClassB = xFourCC("TSTB");
constexpr uint32_t kLoad = kFileParserLoading;

class TestOptions : public CIoOptions {
public:
    using CIoOptions::CIoOptions;
    void InitFromSavedPrefs(CCustomData& bag) override {
        bag.GetUInt(xFourCC("FLAG"), m_flags, 0);
        bag.GetDouble(xFourCC("SCAL"), scale, 0.0);
        bag.GetString(xFourCC("NAME"), name, "");
    }
    void SaveToSavedPrefs(CCustomData& bag) override {
        bag.SetUInt(xFourCC("FLAG"), m_flags);
        bag.SetDouble(xFourCC("SCAL"), scale);
        bag.SetString(xFourCC("NAME"), name);
    }
    double scale = 1.0;
    CXTString<char> name;
};

void registerRow(const char* extensions, uint32_t fileClass, uint32_t properties) {
    CFileExt row;
    row.description = "test";
    row.extensions = extensions;
    row.fileClass = fileClass;
    row.properties = properties;
    row.loader = row.saver = kParserBuiltIn;
    fileRegisterFile(row);
}

class FileIoTest : public ::testing::Test {
protected:
    void TearDown() override { fileUnregisterFiles(); }
};

// The good test module is loaded for these.
class FileIoPluginTest : public FileIoTest {
protected:
    void SetUp() override {
        installTestPlugin(folder, "good", "good.qvix");
        RegisterIOPlugins(kFileKind3D, (folder.path() + "/").c_str());
    }
    void TearDown() override {
        RunModuleExitCallbacks();
        FreeIOPlugins(kFileKind3D);
        ReleasePlugins();
        FileIoTest::TearDown();
    }
    ScratchFolder folder;
};

TEST_F(FileIoPluginTest, PluginRowMakesTheParser) {
    CFileIo io(CFileNameSpec("/data/model.tsta"), kLoad);
    CFileParser* parser = io.InitParser();
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(io.GetCurrentParser(), parser);
    EXPECT_EQ(&parser->GetFileIo(), &io);
    EXPECT_EQ(io.GetIoError(), kIoSuccess);
    EXPECT_EQ(io.GetParser(), kParserPlugin);
}

TEST_F(FileIoPluginTest, NoParserGivesMinusTwo) {
    const char* names[] = {
        "/data/model.tnone",  // the entry agrees but makes no parser
        "/data/model.nobody",  // nobody claims the extension
    };
    for (const char* name : names) {
        CFileIo io(CFileNameSpec(name), kLoad);
        io.SetIoError("earlier");
        EXPECT_EQ(io.InitParser(), nullptr) << name;
        EXPECT_EQ(io.GetIoError(), kIoNotSupported) << name;
        EXPECT_TRUE(io.GetIoErrorTxt().IsEmpty()) << name;
    }
}

TEST_F(FileIoPluginTest, FailedReadMovesOnToTheNextClaimant) {
    CFileIo io(CFileNameSpec("/data/model.tshared"), kLoad);
    EXPECT_EQ(io.GetFileInfo().GetClass(), kClassA);
    ASSERT_NE(io.InitParser(), nullptr);
    io.SetIoError(kIoBadData);  // the parser's read failed
    ASSERT_TRUE(io.TryNextParser());
    EXPECT_EQ(io.GetFileInfo().GetClass(), kClassB);
    EXPECT_NE(io.InitParser(), nullptr);
    EXPECT_FALSE(io.TryNextParser());
}

TEST_F(FileIoPluginTest, ClassConstructorTakesThatClassesRow) {
    CFileIo io(kClassB, kLoad);
    EXPECT_EQ(io.GetCurrentShortFileName(), CXTString<char>(".tshared"));
    EXPECT_EQ(io.GetFileInfo().GetClass(), kClassB);
    EXPECT_FALSE(io.TryNextParser());
    EXPECT_NE(io.InitParser(), nullptr);
}

TEST_F(FileIoTest, BuiltInFormatLeavesTheParserToTheDerivedClass) {
    CFileIo io(CFileNameSpec("/data/model.obj"), kLoad);
    EXPECT_EQ(io.GetParser(), kParserBuiltIn);
    EXPECT_EQ(io.InitParser(), nullptr);
    EXPECT_EQ(io.GetIoError(), kIoSuccess);
}

TEST_F(FileIoTest, LoadingStartsWithTheFirstClaimantThatCanRead) {
    registerRow(".shx", xFourCC("WONL"), 0x4002);
    registerRow(".shx", xFourCC("RDBL"), 0x4001);
    EXPECT_EQ(CFileIo(CFileNameSpec("/a/b.shx"), kLoad).GetFileInfo().GetClass(), xFourCC("RDBL"));
    EXPECT_EQ(CFileIo(CFileNameSpec("/a/b.shx"), 0).GetFileInfo().GetClass(), xFourCC("WONL"));
    // A class given by the caller is kept.
    EXPECT_EQ(CFileIo(CFileNameSpec("/a/b.shx", xFourCC("WONL")), kLoad).GetFileInfo().GetClass(), xFourCC("WONL"));
}

TEST_F(FileIoTest, TextErrorGivesMinusTwelveUntilACodeReplacesIt) {
    TestOptions options(true);
    CFileIo io(CFileNameSpec("/data/model.obj"), kLoad);
    io.SetIoError("bad header in line 3", &options, IoLogInfo::warning);
    EXPECT_EQ(io.GetIoError(), kIoErrorText);
    EXPECT_EQ(io.GetIoErrorTxt(), CXTString<char>("bad header in line 3"));
    io.SetIoError(kIoCancelled, &options);
    EXPECT_EQ(io.GetIoError(), kIoCancelled);
    EXPECT_TRUE(io.GetIoErrorTxt().IsEmpty());  // no string table on this platform
    ASSERT_EQ(options.GetLogInfoCount(), 2);
    EXPECT_EQ(options.GetLogInfo(0).level, uint32_t(IoLogInfo::warning));
    EXPECT_EQ(options.GetLogInfo(0).text, CXTString<char>("bad header in line 3"));
    EXPECT_EQ(options.GetLogInfo(1).level, uint32_t(IoLogInfo::error));
    EXPECT_TRUE(options.GetLogInfo(1).text.IsEmpty());
}

// A long log (a reader logs one entry per bad element) keeps every entry in
// order across the blocks it grows through.
TEST_F(FileIoTest, LongLogKeepsEveryEntryInOrder) {
    TestOptions options(true);
    int const count = 5000;
    for (int i = 0; i < count; ++i)
        options.AddLogInfo(i % 2 ? IoLogInfo::warning : IoLogInfo::error, std::to_string(i).c_str());
    ASSERT_EQ(options.GetLogInfoCount(), count);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(options.GetLogInfo(i).text, CXTString<char>(std::to_string(i).c_str())) << i;
        ASSERT_EQ(options.GetLogInfo(i).level, uint32_t(i % 2 ? IoLogInfo::warning : IoLogInfo::error)) << i;
    }
}

TEST_F(FileIoTest, DialogKindFollowsTheRowsProperties) {
    const struct {
        uint32_t properties;
        int loading, saving;
    } rows[] = {
        {0x4001, 0, 0}, {0x4021, 1, 0}, {0x4061, 2, 0}, {0x4042, 2, 1},  // 3D writable rows get 0x80
        {0x4102, 0, 2}, {0x1082, 0, 1},
    };
    uint32_t fileClass = xFourCC("DLG0");
    for (const auto& row : rows) {
        registerRow(".dlg", ++fileClass, row.properties);
        EXPECT_EQ(CFileIo::HasDialog(fileClass, true), row.loading) << std::hex << row.properties;
        EXPECT_EQ(CFileIo::HasDialog(fileClass, false), row.saving) << std::hex << row.properties;
        CFileIo io(CFileNameSpec("x.dlg", fileClass), kLoad);
        CFileParser parser(io);
        EXPECT_EQ(parser.MustShowDialog(), row.loading == 2 ? 2 : 0);
    }
    EXPECT_EQ(CFileIo::HasDialog(xFourCC("NONE"), true), 0);
}

TEST_F(FileIoTest, ParserSeesItsOwnersFlagsAndNoParentWindow) {
    EXPECT_EQ(XGetMainWnd(), nullptr);
    CFileIo io(CFileNameSpec("/data/model.obj"), kLoad | kFileParserSilent);
    EXPECT_EQ(io.GetParentWnd(), nullptr);
    CFileParser parser(io);
    EXPECT_TRUE(parser.IsSilentMode());
    EXPECT_TRUE(parser.IsFlagSet(kLoad | kFileParserSilent));
    io.SetFlag(kFileParserSilent, false);
    EXPECT_FALSE(parser.IsSilentMode());
}

TEST_F(FileIoTest, OptionsFlagsAndGlobalBits) {
    {
        TestOptions options(true);
        EXPECT_EQ(options.GetFlags(), uint32_t(kIoOptionsImport));
        options.SetFlag(0x30000 | kIoOptionsGlobal, true);
        EXPECT_TRUE(options.IsFlagSet(0x10000 | 0x8));  // any of the bits
        EXPECT_FALSE(options.IsFlagSet(0x8));
    }
    // The options above took part in the global options: their upper bits stay.
    EXPECT_EQ(GetGlobalIOOptions(), 0x30000u);
    TestOptions later(false);
    EXPECT_EQ(later.GetFlags(), 0u);
    later.SetFlag(kIoOptionsGlobal, true);
    EXPECT_EQ(later.GetFlags(), 0x30000u | kIoOptionsGlobal);
    later.SetFlag(0x30000 | kIoOptionsGlobal, false);
}

TEST_F(FileIoTest, NoIoPreferencesWhileSavingIsOff) {
    EnablePreferencesSaving(false);
    ScratchFolder folder;
    SetUserPreferencesPath(folder.path().c_str());
    EXPECT_EQ(CFileIo::GetPreferencesFilePath(), CXTString<char>((folder.path() + "/").c_str()) +
                                                     GetInternalProductName() + "io.prefs");
    CFileIo io(CFileNameSpec("/data/model.obj"), kLoad);
    CCustomData bag;
    EXPECT_FALSE(io.SaveIoParameters(true, bag, kFileClassWavefront));
    EXPECT_FALSE(io.LoadIoParameters(true, bag, kFileClassWavefront));
    EXPECT_FALSE(fileExists(CFileIo::GetPreferencesFilePath()));
    SetUserPreferencesPath(GetApplicationPath(true));
}

// Where the loading half of the round trip finds the preference folder.
const char kIoPrefsFolderVariable[] = "TRELMOR_TEST_IO_PREFS_FOLDER";
constexpr uint32_t kGlobalBits = 0x50000;

void fillOptions(TestOptions& options) {
    options.SetFlag(0x20 | 0x100, true);
    options.scale = 2.54;
    options.name = "centimetres";
}

std::string runningTestProgram() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::string(path, length > 0 ? size_t(length) : 0);
}

// The loading half of the round trip, in the new process.
void loadAndCompareIoOptions(const char* folder) {
    EnablePreferencesSaving(true);
    SetUserPreferencesPath(folder);
    TestOptions expected(true);
    fillOptions(expected);
    TestOptions loaded(true);
    EXPECT_EQ(GetGlobalIOOptions(), kGlobalBits);
    CCustomData bag;
    CFileIo io(CFileNameSpec("/data/model.obj"), kLoad);
    ASSERT_TRUE(io.LoadIoParameters(true, bag, kFileClassWavefront));
    uint32_t fileClass = 0;
    EXPECT_TRUE(bag.GetUInt(xFourCC("IOCL"), fileClass, 0));
    EXPECT_EQ(fileClass, kFileClassWavefront);
    loaded.InitFromSavedPrefs(bag);
    EXPECT_EQ(loaded.GetFlags(), expected.GetFlags());
    EXPECT_EQ(loaded.scale, expected.scale);
    EXPECT_EQ(loaded.name, expected.name);
    EXPECT_FALSE(io.LoadIoParameters(false, bag, kFileClassWavefront));  // the other direction was never saved
    io.SetFlag(kFileParserNoIoPrefs, true);
    EXPECT_FALSE(io.LoadIoParameters(true, bag, kFileClassWavefront));
}

// Saves here, then runs this test again in a new process, which finds the
// folder in its environment and loads.
TEST_F(FileIoTest, IoOptionsSavedAreLoadedEqualInANewProcess) {
    if (const char* folder = std::getenv(kIoPrefsFolderVariable)) {
        loadAndCompareIoOptions(folder);
        return;
    }
    ScratchFolder folder;
    EnablePreferencesSaving(true);
    SetUserPreferencesPath(folder.path().c_str());
    {
        TestOptions options(true);
        fillOptions(options);
        CCustomData bag;
        options.SaveToSavedPrefs(bag);
        CFileIo io(CFileNameSpec("/data/model.obj"), kLoad);
        ASSERT_TRUE(io.SaveIoParameters(true, bag, kFileClassWavefront));
        options.SetFlag(kGlobalBits | kIoOptionsGlobal, true);  // handed to the global options when it goes
    }
    SaveGlobalIOOptions();  // the exit callback of a close
    EXPECT_TRUE(fileExists(CFileIo::GetPreferencesFilePath()));

    ::setenv(kIoPrefsFolderVariable, folder.path().c_str(), 1);
    const std::string command = "'" + runningTestProgram() +
                                "' --gtest_filter=FileIoTest.IoOptionsSavedAreLoadedEqualInANewProcess"
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ::unsetenv(kIoPrefsFolderVariable);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    EnablePreferencesSaving(false);
    SetUserPreferencesPath(GetApplicationPath(true));
}

}  // namespace
}  // namespace kelvane
