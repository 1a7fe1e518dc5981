// Finding the host: the launcher's install list (a table of lists, each in a
// scratch folder with a real executable where the host should be) and the
// desktop entry, with the user-writable inputs held to a regular executable
// file.
#include "Pallisk/MacUtility.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Pallisk/SenderCallbacks.h"
#include "ScratchFolder.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/XFile.h"
#include "WaitUntil.h"

namespace kelvane {
namespace {

// Sets an environment variable for the test's time.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old, m_had = true;
        setenv(name, value.c_str(), 1);
    }
    ~EnvironmentValue() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

void writeExecutable(const std::string& path, bool executable) {
    writeBytes(path, "#!/bin/true\n");
    chmod(path.c_str(), executable ? 0755 : 0644);
}

struct ListCase {
    const char* what;
    // "@" stands for the install folder (without trailing '/').
    const char* list;
    bool hostExecutable;
    bool found;
};

const ListCase kListCases[] = {
    {"folder without trailing separator",
     "[\n{\n\t\"installlocation\": \"@\",\n\t\"appname\": \"tarnip\",\n\t\"appversion\": \"tarnip_2020.1.3\"\n}\n]\n",
     true, true},
    {"folder with trailing separator, version first",
     "[\n{\n\"appversion\": \"TARNIP_2020.4\",\n\"installlocation\": \"@/\",\n\"AppName\": \"Tarnip\"\n}\n]\n", true,
     true},
    {"release 2019", "{\n\"installlocation\": \"@\",\n\"appname\": \"tarnip\",\n\"appversion\": \"x_2019.2\"\n}\n",
     true, false},
    {"one line with both keys is only a folder",
     "{\n\"installlocation\": \"@\", \"appname\": \"tarnip\",\n\"appversion\": \"x_2020.2\"\n}\n", true, false},
    {"host entry's program is not executable",
     "{\n\"installlocation\": \"@\",\n\"appname\": \"tarnip\",\n\"appversion\": \"x_2020.2\"\n}\n", false, false},
    {"host in one entry, version 2020 in the next",
     "{\n\"installlocation\": \"@\",\n\"appname\": \"tarnip\",\n\"appversion\": \"x_2019.2\"\n},\n"
     "{\n\"installlocation\": \"/elsewhere\",\n\"appname\": \"other\",\n\"appversion\": \"x_2020.2\"\n}\n",
     true, false},
    {"other application first",
     "{\n\"installlocation\": \"/nowhere\",\n\"appname\": \"other\",\n\"appversion\": \"o_2020.1\"\n},\n"
     "{\n\"installlocation\": \"@\",\n\"appname\": \"tarnip\",\n\"appversion\": \"t_2020.9\"\n}\n",
     true, true},
};

TEST(MacUtility, InstallListCases) {
    for (const ListCase& row : kListCases) {
        SCOPED_TRACE(row.what);
        ScratchFolder scratch;
        const std::string folder = scratch / "Install Folder";
        std::filesystem::create_directory(folder);
        writeExecutable(folder + "/" + CMacUtility::kBundleName, row.hostExecutable);
        std::string list = row.list;
        for (size_t at = list.find('@'); at != std::string::npos; at = list.find('@'))
            list.replace(at, 1, folder);
        writeBytes(scratch / "list.dat", list);

        CXTString<char> path("stale");
        EXPECT_EQ(GetBvPathFromLauncherSetupData(CXTString<char>((scratch / "list.dat").c_str()), path), row.found);
        EXPECT_STREQ(path.GetString(), row.found ? (folder + "/brivenna").c_str() : "");
    }
}

TEST(MacUtility, MissingListGivesAnEmptyPath) {
    ScratchFolder scratch;
    CXTString<char> path("stale");
    EXPECT_FALSE(GetBvPathFromLauncherSetupData(CXTString<char>((scratch / "none.dat").c_str()), path));
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_FALSE(GetBvPathFromLauncherSetupData(CXTString<char>(), path));
}

TEST(MacUtility, ListAndDesktopEntryLiveInTheDataFolder) {
    ScratchFolder scratch;
    EnvironmentValue dataHome("XDG_DATA_HOME", scratch.path());
    EnvironmentValue dataDirs("XDG_DATA_DIRS", scratch / "system");
    EXPECT_STREQ(CMacUtility::GetCorvastLauncherFolder().GetString(),
                 (scratch.path() + "/Corvast/SkelvarEngineLauncher/LauncherInstalled.dat").c_str());

    CXTString<char> path("stale");
    EXPECT_FALSE(CMacUtility::GetBvDir(path));
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_FALSE(SenderCallbacks::IsReceiverSetup(path));

    // A desktop entry counts only with an absolute path to an executable.
    std::filesystem::create_directories(scratch / "applications");
    const std::string program = scratch / "host";
    writeExecutable(program, true);
    const std::string entry = scratch / "applications/brivenna.desktop";
    for (const char* exec : {"Exec=host serve", "Exec=/no/such/host"}) {
        writeBytes(entry, std::string("[Desktop Entry]\nName=Brivenna\n") + exec + "\n");
        EXPECT_FALSE(CMacUtility::GetBvDir(path)) << exec;
    }
    writeBytes(entry, "[Desktop Entry]\nName=Brivenna\nExec=" + program + " %F\n[Desktop Action x]\nExec=/bin/x\n");
    EXPECT_TRUE(CMacUtility::GetBvDir(path));
    EXPECT_STREQ(path.GetString(), program.c_str());
    EXPECT_TRUE(SenderCallbacks::IsReceiverSetup(path));

    EXPECT_FALSE(CMacUtility::ChooseFolder(path));
    EXPECT_TRUE(path.IsEmpty());
}

TEST(MacUtility, RunningHostIsFoundByItsExecutable) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_TRUE(CMacUtility::IsBvLaunched(CXTString<char>(self)));
    EXPECT_TRUE(SenderCallbacks::IsReceiverRunning(CXTString<char>(self)));
    EXPECT_FALSE(CMacUtility::IsBvLaunched(CXTString<char>("/no/such/program")));
    EXPECT_FALSE(CMacUtility::RunBv(CXTString<char>("/no/such/program"), 4768));
}

// A host launched while the application had files open was handed them: it
// kept the log and a document being saved open for as long as it ran, and
// the document's exclusive lock with them, so that the next save of that
// document waited until the host ended. It now starts with none of them.
TEST(MacUtility, LaunchedHostHoldsNoFileOfTheApplication) {
    ScratchFolder folder;
    const std::string host = folder / "host";
    const std::string listing = folder / "descriptors.txt";
    // The stand-in host lists what it holds, then runs on a little.
    writeBytes(host, "#!/bin/sh\nls -l /proc/$$/fd > '" + listing + ".part'\nmv '" + listing + ".part' '" + listing +
                         "'\nsleep 3\n");
    chmod(host.c_str(), 0755);
    const std::string document = folder / "document.3dif";
    const std::string log = folder / "application.log";
    CXFile saving;
    ASSERT_TRUE(saving.Open(document.c_str(), CXFile::modeCreate | CXFile::modeWrite));
    ASSERT_TRUE(SetLogFile(log.c_str(), kLogFileCreate, kLogAllLevels));
    EXPECT_TRUE(CMacUtility::RunBv(CXTString<char>(host.c_str()), 4768));
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(listing); }));
    saving.Close();
    CloseLogFile();
    const std::string held = readBytes(listing);
    EXPECT_EQ(held.find(document), std::string::npos) << held;
    EXPECT_EQ(held.find(log), std::string::npos) << held;
    // Closed here, the document is free while the host still runs.
    const int again = ::open(document.c_str(), O_RDONLY);
    EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
    ::close(again);
}

}  // namespace
}  // namespace kelvane
