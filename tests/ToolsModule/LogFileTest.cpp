/*
 * Writes logs into scratch folders and reads them back, either as raw bytes or as decoded text, to
 * check naming modes, encoding, indentation and the level limit. There is a single log per
 * process, opened by SetLogFile and ended by CloseLogFile, and the tests read its content after
 * the close. Each thread has a tab count that both indents its lines and, compared with the level,
 * decides whether it may write.
 */
#include "ToolsModule/LogFile.h"

#include <gtest/gtest.h>

#include <thread>

#include "LogText.h"
#include "ScratchFolder.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/KelvaneApplication.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {
namespace {

// Each opening writes this banner, also when appending, so the last one in a file marks where the
// latest session starts.
const std::string kBannerStart = "\n\n*************************\nLogging information for ";

class LogFileTest : public ::testing::Test {
protected:
    // The log and mainThreadID outlast a test. A log left open would make the next SetLogFile
    // fail, and an old thread id could lend its tabs to other lines.
    void SetUp() override {
        CloseLogFile();
        mainThreadID.store(0);
    }
    // The preferences path goes back to the application folder because one test points it at its
    // own scratch folder.
    void TearDown() override {
        CloseLogFile();
        mainThreadID.store(0);
        SetUserPreferencesPath(GetApplicationPath(true));
    }
    ScratchFolder folder;
};

TEST_F(LogFileTest, CreateAndUniqueModesBeginWithMarkAndBanner) {
    const std::string taken = folder / "trace.log";
    // This file occupies the name the unique mode asks for. The log then goes to "trace (1).log"
    // and the old content must survive.
    writeBytes(taken, "keep");
    const struct {
        int mode;
        const char* name;     // passed to SetLogFile
        const char* written;  // where the log lands
    } rows[] = {
        {kLogFileCreate, "new.log", "new.log"},
        {kLogFileUnique, "trace.log", "trace (1).log"},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(SetLogFile((folder / row.name).c_str(), row.mode, kLogAllLevels)) << row.name;
        WriteToLogFile("ab\n");
        CloseLogFile();
        const std::string bytes = readBytes(folder / row.written);
        EXPECT_EQ(bytes.substr(0, 4), kUtf32Mark) << row.written;
        EXPECT_EQ(logText(folder / row.written).substr(0, kBannerStart.size()), kBannerStart);
        // Three characters at four bytes each, low byte first, make 12 bytes. They must end the
        // file, so the close adds nothing. The explicit length keeps the zero bytes in the string.
        EXPECT_EQ(bytes.substr(bytes.size() - 12), std::string("a\0\0\0b\0\0\0\n\0\0\0", 12));
    }
    EXPECT_EQ(readBytes(taken), "keep");
}

TEST_F(LogFileTest, AppendAddsAtTheEndWithoutSecondMark) {
    const std::string path = folder / "trace.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    WriteToLogFile("first\n");
    CloseLogFile();
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileAppend, kLogAllLevels));
    WriteToLogFile("second\n");
    CloseLogFile();
    // The mark belongs at the start of the file; appending must not put another one in the middle.
    EXPECT_EQ(countMarks(path), 1);
    const std::string text = logText(path);
    // rfind returns the banner of the second session. Were there just one banner, it would stand
    // before "first" and the check would fail.
    EXPECT_LT(text.find("first\n"), text.rfind(kBannerStart));
    EXPECT_EQ(text.substr(text.size() - 7), "second\n");
}

TEST_F(LogFileTest, LineWithAByteThatIsNoUtf8IsKept) {
    const std::string path = folder / "trace.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    // In UTF-8, 0xE9 opens a three-byte sequence, but the space after it cannot continue one.
    WriteToLogFile("caf\xE9 ok\n");  // a Latin-1 byte
    CloseLogFile();
    const std::string bytes = readBytes(path);
    // The bad byte becomes U+FFFD, stored as FD FF 00 00, and the space behind it is not
    // swallowed. Eight characters at four bytes make 32.
    const std::string tail("c\0\0\0a\0\0\0f\0\0\0\xFD\xFF\0\0 \0\0\0o\0\0\0k\0\0\0\n\0\0\0", 32);
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

// A log name without a folder is placed in the user preferences folder.
TEST_F(LogFileTest, BareNameLandsInPreferencesFolder) {
    SetUserPreferencesPath(folder.path().c_str());
    ASSERT_TRUE(SetLogFile("trace.log", kLogFileCreate, kLogAllLevels));
    CloseLogFile();
    EXPECT_TRUE(fileExists((folder / "trace.log").c_str()));
}

TEST_F(LogFileTest, SecondOpenFailsAndKeepsLevel) {
    ASSERT_TRUE(SetLogFile((folder / "a.log").c_str(), kLogFileCreate, 0));
    // While a log is open a second call is refused, and it neither creates the file nor replaces
    // the level of the open log.
    EXPECT_FALSE(SetLogFile((folder / "b.log").c_str(), kLogFileCreate, kLogAllLevels));
    EXPECT_FALSE(fileExists((folder / "b.log").c_str()));
    // One tab is deeper than level 0, so this thread is cut off until the tab is taken back.
    LogFileAddTab(true);
    EXPECT_FALSE(IsLogFileEnabled());  // level 0 still holds
    LogFileAddTab(false);
    EXPECT_TRUE(IsLogFileEnabled());
    EXPECT_FALSE(SetLogFile((folder / "c.log").c_str(), 7, kLogAllLevels));
}

TEST_F(LogFileTest, NothingHappensWhileOff) {
    EXPECT_FALSE(IsLogFileEnabled());
    WriteToLogFile("lost %d\n", 1);
    WriteToLogFile(L"lost\n");
    // While no log is open a tab is not counted, so the depth returned stays 0.
    EXPECT_EQ(LogFileAddTab(true), 0u);
    WriteSignalToLogFile("SIGSEGV");
}

// Text is written while the thread's tab count is at most the level. With level 1, "zero" at depth
// 0 and "one" at depth 1 get through, and "two" at depth 2 is dropped.
TEST_F(LogFileTest, LevelCutsOffDeeperThreads) {
    const std::string path = folder / "trace.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, 1));
    EXPECT_EQ(LogFileAddTab(true), 1u);
    EXPECT_TRUE(IsLogFileEnabled());
    WriteToLogFile("one\n");
    // The count goes on rising while output is cut off; otherwise the later removals would not
    // match the additions.
    EXPECT_EQ(LogFileAddTab(true), 2u);
    EXPECT_FALSE(IsLogFileEnabled());
    WriteToLogFile("two\n");
    EXPECT_EQ(LogFileAddTab(false), 1u);
    EXPECT_EQ(LogFileAddTab(false), 0u);
    EXPECT_EQ(LogFileAddTab(false), 0u);  // no entry: nothing changes
    WriteToLogFile("zero\n");
    CloseLogFile();
    const std::string text = logText(path);
    EXPECT_NE(text.find("\tone\n"), std::string::npos);
    EXPECT_EQ(text.find("two"), std::string::npos);
    EXPECT_NE(text.find("\nzero\n"), std::string::npos);
}

TEST_F(LogFileTest, TabsArePerThreadAndTheMainThreadsLead) {
    const std::string path = folder / "trace.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    // A worker's own tabs apply while the main thread has none.
    std::thread([] {
        // The tabs belong to the worker thread and are taken back before it ends, so the main
        // thread's next line has none.
        LogFileAddTab(true);
        LogFileAddTab(true);
        WriteToLogFile("worker deep\n");
        LogFileAddTab(false);
        LogFileAddTab(false);
    }).join();
    WriteToLogFile("main flat\n");
    // Once the main thread is indented, every thread's text carries its tabs.
    mainThreadID.store(CXThread::GetCurrentThreadID());
    LogFileAddTab(true);
    // The worker has no tabs of its own, so the one in its line comes from the main thread. The
    // join makes sure the line is written before that tab is removed.
    std::thread([] { WriteToLogFile(L"worker %ls\n", L"wide"); }).join();
    LogFileAddTab(false);
    CloseLogFile();
    const std::string text = logText(path);
    EXPECT_NE(text.find("\n\t\tworker deep\n"), std::string::npos);
    EXPECT_NE(text.find("\nmain flat\n"), std::string::npos);
    EXPECT_NE(text.find("\n\tworker wide\n"), std::string::npos);
}

TEST_F(LogFileTest, SignalNameIsWrittenPastTheStream) {
    const std::string path = folder / "trace.log";
    ASSERT_TRUE(SetLogFile(path.c_str(), kLogFileCreate, kLogAllLevels));
    WriteToLogFile("before\n");
    // The name bypasses the stream, so "before" must already have reached the file by then; text
    // still held in a buffer would land after the signal name.
    WriteSignalToLogFile("SIGFPE");
    CloseLogFile();
    const std::string text = logText(path);
    EXPECT_EQ(text.substr(text.size() - 14), "before\nSIGFPE\n");
}

}  // namespace
}  // namespace kelvane
