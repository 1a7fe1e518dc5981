/*
 * Starts and closes the application layer with different flags and checks what is in place before,
 * during and after. Exit callbacks append to a shared event list, so a test can compare both how
 * often they ran and what they still found. Start-up, registries, paths and signal handlers are
 * process-wide, which is why the fixture clears the registries and paths around each test. Cases
 * that end the process or lose a registry for good run in a child process.
 */
#include "ToolsModule/KelvaneApplication.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "LogText.h"
#include "ScratchFolder.h"
#include "TestPlugins.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {
namespace {

constexpr uint32_t kClassA = xFourCC("TSTA");

// Exit callbacks take no arguments here, so they report through this list and learn the module's
// path from modulePath.
std::vector<std::string> events;
std::string modulePath;

bool isRegistered(uint32_t fileClass) {
    CFileExt row;
    return fileGetExtensionInfo(fileClass, row);
}

// Returns the function now installed for the signal. Passing no new action to sigaction reads the
// current one without changing it.
void (*currentHandler(int signal))(int) {
    struct sigaction action = {};
    ::sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

// What each shut-down phase finds in place.
void beforeModulesFreed() {
    // Each word is added only if that part is still up. In the ordered shut-down test the result
    // is "first:module rows log": the signal handler is already gone, the rest is not.
    events.push_back(std::string("first:") + (isModuleLoaded(modulePath) ? "module " : "") +
                     (isRegistered(kClassA) ? "rows " : "") +
                     (currentHandler(SIGSEGV) == KelvaneSignalHandler ? "handler " : "") +
                     (IsLogFileEnabled() ? "log" : ""));
}

void afterModulesFreed() {
    // By this phase the module and the table of file types should be gone while the log still
    // accepts text, hence "second:log".
    events.push_back(std::string("second:") + (isModuleLoaded(modulePath) ? "module " : "") +
                     (registeredFiles ? "types " : "") + (IsLogFileEnabled() ? "log" : ""));
}

void recordOnly() { events.push_back("ran"); }

class KelvaneApplicationTest : public ::testing::Test {
protected:
    // Callbacks, file rows and paths outlast a test, so leftovers from an earlier one would change
    // the event counts and lookups.
    void SetUp() override {
        events.clear();
        FreeApplicationExitCallbacks();
        fileUnregisterFiles();
        ReleaseApplicationPaths();
    }
    // The close comes first so that, if the application is still up, the remaining callbacks run
    // before the plugins and file types are released.
    void TearDown() override {
        CloseKelvaneApplication(0);
        ReleasePlugins();
        fileUnregisterFiles();
        ReleaseApplicationPaths();
        FreeApplicationExitCallbacks();
    }
    ScratchFolder folder;
};

TEST_F(KelvaneApplicationTest, SecondStartAndEarlyCloseDoNothing) {
    AddApplicationExitCallback(recordOnly, 0);
    // A close without a start must leave the callback registered: it runs at the first real close
    // further down.
    CloseKelvaneApplication(kAppAll);  // never started
    EXPECT_TRUE(events.empty());

    InitKelvaneApplication(nullptr, 0, (folder / "first.log").c_str());
    // All three arguments differ from the first start, so the checks below would notice if any of
    // them took effect: no second log, no file types, and the path still that of the running
    // program.
    InitKelvaneApplication(folder.path().c_str(), kAppAll, (folder / "second.log").c_str());
    EXPECT_FALSE(fileExists((folder / "second.log").c_str()));
    EXPECT_EQ(registeredFiles, nullptr);
    EXPECT_EQ(GetApplicationPath(), xFileGetRunningApplicationName());
    CloseKelvaneApplication(0);
    EXPECT_EQ(events, std::vector<std::string>{"ran"});
    // The second close must not run the callback again, so the count stays at 1.
    CloseKelvaneApplication(0);  // closed already
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(KelvaneApplicationTest, LogShowsStartUpOnlyWhenEnabled) {
    // Without a log name the start-up leaves logging off.
    InitKelvaneApplication(nullptr, 0, nullptr);
    EXPECT_FALSE(IsLogFileEnabled());
    CloseKelvaneApplication(0);

    const std::string path = folder / "run.log";
    InitKelvaneApplication(folder.path().c_str(), kAppPlugins, path.c_str());
    EXPECT_TRUE(IsLogFileEnabled());
    CloseKelvaneApplication(kAppPlugins);
    EXPECT_FALSE(IsLogFileEnabled());
    const std::string text = logText(path);
    // The folder is passed without a closing slash and logged with one.
    const std::string folderLine = folder.path() + "/ application path is defined\n";
    EXPECT_NE(text.find("\nInitKelvaneApplication\n"), std::string::npos);
    EXPECT_NE(text.find(" core will be used by default"), std::string::npos);
    EXPECT_NE(text.find(folderLine), std::string::npos);
    EXPECT_NE(text.find(folder.path() + "/ I/O path for qvix is used\n"), std::string::npos);
}

TEST_F(KelvaneApplicationTest, ShutDownUndoesStartUpInOrder) {
    // The module has to be in the folder before the start, because plugins are searched for during
    // InitKelvaneApplication.
    modulePath = installTestPlugin(folder, "good", "good.qvix");
    const std::string log = folder / "run.log";
    // Keeps the handler that was active before the start, to compare with after the close.
    struct sigaction before = {};
    ::sigaction(SIGSEGV, nullptr, &before);

    InitKelvaneApplication(folder.path().c_str(), kAppFileTypes | kAppSignals | kAppPlugins, log.c_str());
    EXPECT_EQ(GetApplicationPath(true), CXTString<char>((folder.path() + "/").c_str()));
    EXPECT_TRUE(isModuleLoaded(modulePath));
    EXPECT_TRUE(isRegistered(kClassA));
    EXPECT_EQ(currentHandler(SIGSEGV), KelvaneSignalHandler);
    // The two callbacks are added in the opposite order to the one they must run in, so
    // kExitBeforeModulesFreed decides the phase, not the order of registration.
    AddApplicationExitCallback(afterModulesFreed, 0);
    AddApplicationExitCallback(beforeModulesFreed, kExitBeforeModulesFreed);  // registered last

    CloseKelvaneApplication(kAppFileTypes | kAppSignals | kAppPlugins);
    // The strings give the order of the close: signal handlers are restored, first-phase callbacks
    // run, rows and module go, second-phase callbacks run, and the log closes last.
    EXPECT_EQ(events, (std::vector<std::string>{"first:module rows log", "second:log"}));
    EXPECT_FALSE(isModuleLoaded(modulePath));
    EXPECT_EQ(currentHandler(SIGSEGV), before.sa_handler);
    // The module's own callback ran while its code was still mapped.
    EXPECT_NE(logText(log).find("good module exit callback\n"), std::string::npos);
}

// The flags given to the close choose what is torn down. With 0 the module stays loaded and its
// rows stay registered, yet the exit callbacks still run once.
TEST_F(KelvaneApplicationTest, CloseWithoutFlagsKeepsRegistriesButRunsCallbacks) {
    modulePath = installTestPlugin(folder, "good", "good.qvix");
    InitKelvaneApplication(folder.path().c_str(), kAppFileTypes | kAppPlugins, nullptr);
    AddApplicationExitCallback(recordOnly, 3);
    CloseKelvaneApplication(0);
    EXPECT_EQ(events, std::vector<std::string>{"ran"});
    EXPECT_TRUE(isModuleLoaded(modulePath));
    EXPECT_TRUE(isRegistered(kClassA));
}

// Failed expectations in a child would not reach the parent, so the child gathers its checks in
// one bool and reports it as exit code 0 or 1. The second start and close shows that the release
// also dropped the callback: the event count stays at 1.
TEST_F(KelvaneApplicationTest, ReleaseFlagFreesTablesPathsAndRuntimeClasses) {
    // Runs in a child process: the runtime-class registry does not come back.
    EXPECT_EXIT(
        {
            InitKelvaneApplication(folder.path().c_str(), 0, nullptr);
            AddApplicationExitCallback(recordOnly, 1);
            CloseKelvaneApplication(kAppRelease);
            bool ok = events.size() == 1;
            ok = ok && GetApplicationPath() == xFileGetRunningApplicationName();
            ok = ok && CXRuntimeClass::FindRuntimeClass("CXObject") == nullptr;
            InitKelvaneApplication(nullptr, 0, nullptr);
            CloseKelvaneApplication(0);
            ok = ok && events.size() == 1;  // the callback was forgotten
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(KelvaneApplicationTest, FaultSignalIsLoggedAndEndsTheProcess) {
    const std::string log = folder / "fault.log";
    // The statement must not run to its end: if the handler logged the signal and returned, the
    // child would survive and the test would fail.
    EXPECT_DEATH(
        {
            InitKelvaneApplication(nullptr, kAppSignals, log.c_str());
            ::raise(SIGFPE);
        },
        "");
    // The child wrote the log and the parent reads it afterwards. The name must be the last 7
    // characters, so nothing may follow it, not even closing lines.
    const std::string text = logText(log);
    EXPECT_EQ(text.substr(text.size() - 7), "SIGFPE\n");
}

}  // namespace
}  // namespace kelvane
