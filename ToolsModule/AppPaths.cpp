// Application and preference paths.
//
// The application path and the product name are guarded by the application
// lock. The per-thread preferences folders have a lock of their own, since
// threads read and write the one table at once.
#include "ToolsModule/AppPaths.h"

#include <atomic>

#include "CommonClass/HashMap.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/posix/XFileTools.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

namespace {

CXTString<char>* applicationPath = nullptr;      // guarded by applicationThreadLock
CXTString<char>* internalProductName = nullptr;  // guarded by applicationThreadLock
std::atomic<bool> saveEnabled{false};

// Maps a thread ID to the preferences folder that thread chose. A thread without an entry falls
// back to the application folder in GetUserPreferencesPath.
typedef CHashMap<uint64_t, uint64_t, CXTString<char> > PreferencesFolders;

// Built on first use, so that it exists whatever the order of the library's
// static initialisers; kept until the process ends.
struct ThreadPreferences {
    CXCriticalSection lock;
    PreferencesFolders folders;
};

// The local static is initialised once even when several threads arrive together, so all of them
// get the same table and the same lock.
ThreadPreferences& threadUserPreferencesPath() {
    static ThreadPreferences* table = new ThreadPreferences;
    return *table;
}

}  // namespace

// Works on a local copy first and takes the lock only once the path has passed its checks, so a
// rejected path leaves the stored one as it was.
void SetApplicationPath(const char* path) {
    if (!path)
        return;
    CXTString<char> result(path);
    fileConvertSlash(result);
    if (fileIsPathRelative(result))
        result = fileMakeAbsolutePath(fileStripName(xFileGetRunningApplicationName()), result);
    if (!fileDirectoryExists(fileStripName(result)))
        return;
    CXSingleLock lock(&applicationThreadLock, true);
    if (!applicationPath)
        applicationPath = new CXTString<char>;
    *applicationPath = result;
    // These two tests work as a pair and their order matters. If "/opt/tool" is an existing folder
    // and the running program is "/usr/bin/host", the first makes it "/opt/tool/" and the second
    // "/opt/tool/host". A path that names no existing folder and has no final slash is kept as a
    // program path.
    if (!fileIsSlashTerminated(*applicationPath) && fileDirectoryExists(*applicationPath))
        *applicationPath += '/';
    if (fileIsSlashTerminated(*applicationPath))
        *applicationPath += fileStripPath(xFileGetRunningApplicationName());
}

CXTString<char> GetApplicationPath(bool folderOnly) {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!applicationPath)
        applicationPath = new CXTString<char>(xFileGetRunningApplicationName());
    // The result is a copy made while the lock is still held, so callers never hold a reference
    // into the shared string.
    return folderOnly ? fileStripName(*applicationPath) : *applicationPath;
}

CXTString<char> GetApplicationName(bool withoutExtension) {
    return fileStripPath(GetApplicationPath(false), withoutExtension);
}

CXTString<char> GetInternalProductName() {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!internalProductName)
        internalProductName = new CXTString<char>(GetApplicationName(true));
    return *internalProductName;
}

CXTString<char> GetPreferencesFile() {
    return GetUserPreferencesPath() + GetInternalProductName() + ".prefs";
}

void SetUserPreferencesPath(const char* folder) {
    CXTString<char> path(folder ? folder : "");
    fileSlashTerminate(path);
    ThreadPreferences& table = threadUserPreferencesPath();
    CXSingleLock lock(&table.lock, true);
    table.folders.Insert(CXThread::GetCurrentThreadID(), path);
}

// The inner block releases the table lock before GetApplicationPath takes the application lock, so
// this function never holds both at once.
CXTString<char> GetUserPreferencesPath(bool) {
    {
        ThreadPreferences& table = threadUserPreferencesPath();
        CXSingleLock lock(&table.lock, true);
        CXTString<char> folder;
        if (table.folders.Find(CXThread::GetCurrentThreadID(), folder))
            return folder;
    }
    return GetApplicationPath(true);
}

CXTString<char> GetCommonPreferencesPath(bool) { return GetUserPreferencesPath(); }
CXTString<char> GetUserApplicationDataPath(const char*) { return GetUserPreferencesPath(); }
CXTString<char> GetCommonApplicationDataPath(const char*) { return GetUserPreferencesPath(); }

// Relaxed order is enough because the flag stands alone: no other data is published through it.
void EnablePreferencesSaving(bool enable) { saveEnabled.store(enable, std::memory_order_relaxed); }
bool IsPreferencesSavingEnabled() { return saveEnabled.load(std::memory_order_relaxed); }

void ReleaseApplicationPaths() {
    CXSingleLock lock(&applicationThreadLock, true);
    delete applicationPath;
    // The getters test these pointers for null to decide whether to build the value, so each must
    // be cleared along with its delete.
    applicationPath = nullptr;
    delete internalProductName;
    internalProductName = nullptr;
}

}  // namespace kelvane
