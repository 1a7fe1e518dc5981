// CMacUtility and the install-list scan: where the host is, whether it runs,
// and its start.
#include "Pallisk/MacUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ToolsModule/FileTools.h"
#include "ToolsModule/XFile.h"

// Finds the host's executable, tells whether it is running and starts it. The path comes either
// from a desktop entry in the XDG applications folders or from an install list that is scanned
// line by line. A path from either source counts only if resolveExecutable accepts it, and the
// running check and the start resolve their argument again, so a symbolic link to the file works
// too. No state is kept between calls.
extern char** environ;

namespace kelvane {

namespace {

constexpr const char* kInstallListBelowData = "/Corvast/SkelvarEngineLauncher/LauncherInstalled.dat";
// Lower case because it is searched for in a lower-cased copy of the line. The colon must follow
// the closing quote directly for the key to match.
constexpr const char* kInstallLocationKey = "\"installlocation\":";
constexpr const char* kHostCodeName = "tarnip";
// The one release of the host this sender speaks to.
constexpr int kAcceptedHostYear = 2020;

// The user's data folder: ${XDG_DATA_HOME:-~/.local/share}.
std::string dataHome() {
    // A relative value is ignored, as the XDG rules ask; an unset one falls through to the home
    // folder.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        const passwd* entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    return home && home[0] == '/' ? std::string(home) + "/.local/share" : std::string();
}

// The install list is user-writable: a candidate counts only when it
// resolves to a regular file we may execute. The resolved path, or empty.
std::string resolveExecutable(const char* candidate) {
    char resolved[PATH_MAX];
    struct stat info {};
    // The order matters: stat and access look at the resolved path, which is filled only once
    // realpath has succeeded. The regular-file test is needed because folders usually carry the
    // execute bit too.
    if (!candidate || !realpath(candidate, resolved) || stat(resolved, &info) != 0 || !S_ISREG(info.st_mode) ||
        access(resolved, X_OK) != 0)
        return std::string();
    return resolved;
}

// The program of a desktop entry's 'Exec=' line (its first word), or empty.
std::string desktopEntryProgram(const std::string& file) {
    CXStdioFile entry;
    if (!entry.Open(file.c_str(), CXFile::modeRead | CXFile::typeText))
        return std::string();
    CXTString<char> line;
    std::string program;
    bool inMainGroup = false;
    // Stops at the first non-empty program. Only the main group counts, since action groups may
    // carry Exec lines of their own. For "Exec=/opt/brivenna %U" the first space from position 5
    // is at 18, so 13 characters are taken: "/opt/brivenna".
    while (program.empty() && entry.ReadString(line)) {
        line.Trim();
        const std::string text = line.GetString();
        if (!text.empty() && text[0] == '[')
            inMainGroup = text == "[Desktop Entry]";
        else if (inMainGroup && text.compare(0, 5, "Exec=") == 0)
            program = text.substr(5, text.find(' ', 5) == std::string::npos ? std::string::npos : text.find(' ', 5) - 5);
    }
    entry.Close();
    return program;
}

// The XDG applications folders, the user's first.
std::vector<std::string> applicationFolders() {
    std::vector<std::string> folders;
    const std::string home = dataHome();
    if (!home.empty())
        folders.push_back(home + "/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && dirs[0] ? dirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= list.size()) {
        // The last folder has no colon after it: find gives npos, which min turns into the list's
        // size. With "/a:/b" the ends are 2 and 5, then start becomes 6, past the size of 5, and
        // the loop stops.
        const size_t end = std::min(list.find(':', start), list.size());
        const std::string folder = list.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/')
            folders.push_back(folder + "/applications");
        start = end + 1;
    }
    return folders;
}

// Removes every ',', '"' and tab, then trims.
void cleanInstallFolder(CXTString<char>& folder) {
    // What follows the key is still raw list text: ' "/opt/host",' becomes '/opt/host'.
    folder.Remove(',');
    folder.Remove('"');
    folder.Remove('\t');
    folder.Trim();
}

}  // namespace

CXTString<char> CMacUtility::GetCorvastLauncherFolder() {
    const std::string home = dataHome();
    // Without a data folder the result stays empty, so that the suffix alone is not taken for a
    // path from the root.
    return home.empty() ? CXTString<char>() : CXTString<char>((home + kInstallListBelowData).c_str());
}

bool CMacUtility::GetBvDir(CXTString<char>& path) {
    path.Empty();
    const std::string entryName = std::string("/") + kBundleIdentifier + ".desktop";
    for (const std::string& folder : applicationFolders()) {
        const std::string program = desktopEntryProgram(folder + entryName);
        if (program.empty())
            continue;
        // Only an absolute path: a bare name would be looked up in PATH.
        const std::string resolved = program[0] == '/' ? resolveExecutable(program.c_str()) : std::string();
        // The first entry that names a program decides. If that program is unusable the search
        // ends here, and entries in later folders are not tried.
        if (resolved.empty())
            return false;
        path = resolved.c_str();
        return true;
    }
    return false;
}

bool CMacUtility::IsBvLaunched(const CXTString<char>& path) {
    // The exe links in /proc show resolved paths, so the target must be resolved before the two
    // can be compared as text.
    const std::string target = resolveExecutable(path.GetString());
    if (target.empty())
        return false;
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (dirent* entry = readdir(proc)) {
        // Only the folders named by a process number describe processes.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string link = std::string("/proc/") + entry->d_name + "/exe";
        char exe[PATH_MAX];
        // readlink writes no terminator, so one byte is held back for it. Processes whose link
        // cannot be read are skipped.
        const ssize_t length = readlink(link.c_str(), exe, sizeof exe - 1);
        if (length <= 0)
            continue;
        exe[length] = '\0';
        if (target == exe) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

bool CMacUtility::RunBv(const CXTString<char>& path, unsigned short port) {
    const std::string program = resolveExecutable(path.GetString());
    if (program.empty())
        return false;
    const std::string portText = std::to_string(port);
    // The pointers reach into program and portText, which must stay alive and unchanged until
    // posix_spawn returns.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"),
                          const_cast<char*>("--port"), const_cast<char*>(portText.c_str()), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attributes);
    // Detached: its own session, no terminal streams, default signals.
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&files, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    // A blocked mask and ignored signals would pass through the spawn into the host, so the mask
    // is emptied and these three signals get their default action back.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these flags the mask and default set stored above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int result = posix_spawn(&child, program.c_str(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself instead of setting errno.
    if (result != 0)
        return false;
    // The host outlives this call; whoever waits for it, no zombie stays.
    std::thread([child] {
        // Only an interrupted wait is repeated; any other error, such as a child already reaped
        // elsewhere, ends the thread.
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool CMacUtility::ChooseFolder(CXTString<char>& path) {
    path.Empty();
    return false;
}

// Within an entry the install location must come before the app name, because the candidate path
// is built when the name is met. The version may stand before or after the name: the match is
// tested after either line.
bool GetBvPathFromLauncherSetupData(const CXTString<char>& listPath, CXTString<char>& bundlePath) {
    CXStdioFile list;
    if (listPath.IsEmpty() || !list.Open(listPath.GetString(), CXFile::modeRead | CXFile::typeText)) {
        bundlePath.Empty();
        return false;
    }
    CXTString<char> installFolder;
    bool found = false;
    int version = 0;
    CXTString<char> line;
    while (list.ReadString(line)) {
        CXTString<char> lower = line;
        lower.MakeLower();
        if (lower.Find('}') >= 0) {
            // Found and version belong to one entry.
            installFolder.Empty();
            found = false;
            version = 0;
            continue;
        }
        const int key = lower.Find(kInstallLocationKey);
        if (key >= 0) {
            // The position comes from the lower-cased copy but the text from the original line,
            // because file names are case-sensitive here.
            installFolder = line.Mid(key + int(std::strlen(kInstallLocationKey)));
            cleanInstallFolder(installFolder);
            continue;
        }
        if (lower.Find("appname") >= 0 && lower.Find(kHostCodeName) >= 0) {
            CXTString<char> candidate = installFolder;
            fileSlashTerminate(candidate);
            candidate += CMacUtility::kBundleName;
            if (!resolveExecutable(candidate.GetString()).empty()) {
                bundlePath = candidate;
                found = true;
            }
        } else if (lower.Find("appversion") >= 0) {
            // The year stands between the last underscore and the next dot: "x_2020.1" gives 2020.
            // With no underscore both positions are -1, the test below fails and version keeps its
            // value.
            const int underscore = lower.ReverseFind('_');
            const int dot = underscore >= 0 ? lower.Find('.', underscore + 1) : -1;
            int year = 0;
            if (dot > underscore && std::sscanf(lower.Mid(underscore + 1, dot - underscore - 1).GetString(), "%d", &year) == 1)
                version = year;
        }
        if (found && version == kAcceptedHostYear) {
            list.Close();
            return true;
        }
    }
    list.Close();
    // An entry with the right name but another version may have left its path here.
    bundlePath.Empty();
    return false;
}

}  // namespace kelvane
