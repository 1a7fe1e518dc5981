// Preference files: several property bags in one file, each under a pair of
// 32-bit keys, so that the clients of one file save and load their own bag
// without disturbing the others. The whole file is one archive:
//   u32 entry count n
//   n entries: u32 first key, u32 second key, the bag's archive form ('CUS5')
// Each key pair occurs once; the entry saved last comes last.
//
// Several processes may save into one file at once. A save holds an advisory
// lock on the file from reading the old entries until the new file, written
// to a temporary of its own in the same folder, is renamed over it; a failed
// save keeps the old file. A load holds a shared lock. An old file that cannot
// be read is damaged beyond use and is deleted (by a save or a load that meets
// the damage); the next save starts afresh. Running out of memory is no damage.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "ToolsModule/AppPaths.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

namespace {

constexpr uint32_t kPrefsFileFlags = kIoFileNoWaitCursor | kIoFileInMemory;
constexpr unsigned int kPrefsArchiveBuffer = 4096;

// The path given, or the default preferences file for an empty one.
CXTString<char> resolvePrefsPath(const CXTString<char>& path) {
    return path.IsEmpty() ? CCustomData::GetDefaultPrefsFile() : path;
}

// An advisory lock on the preference file itself. A waiter that is granted
// the lock after a save renamed a new file over the old one holds the old
// file: it sees that the path names another file now and locks that one.
class PrefsFileLock {
public:
    PrefsFileLock() = default;
    ~PrefsFileLock() {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    PrefsFileLock(const PrefsFileLock&) = delete;
    PrefsFileLock& operator=(const PrefsFileLock&) = delete;

    // Locks the file at the path (exclusive for a save, shared for a load);
    // with create, a missing file is created empty first. False when the path
    // cannot be opened or locked.
    bool Acquire(const char* path, bool exclusive, bool create) {
        for (;;) {
            // Non-blocking open: a pipe at the path must not stall the caller.
            int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            bool created = false;
            if (descriptor < 0 && errno == ENOENT && create) {
                descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
                // Someone else created it meanwhile, unless the path is a
                // symbolic link to nothing: that one neither opens nor can
                // be created, however often we try.
                if (descriptor < 0 && errno == EEXIST && !isLinkToNothing(path))
                    continue;
                created = descriptor >= 0;
            }
            if (descriptor < 0)
                return false;
            if (!lock(descriptor, exclusive) || ::fstat(descriptor, &m_held) != 0) {
                ::close(descriptor);
                return false;
            }
            if (pathNamesHeldFile(path)) {
                m_descriptor = descriptor;
                m_created = created;
                return true;
            }
            ::close(descriptor);  // replaced or removed while we waited
        }
    }

    // Deletes the locked file, unless a save replaced it meanwhile (possible
    // while the lock was shared: it is made exclusive first).
    void DeleteHeldFile(const char* path) {
        if (m_descriptor >= 0 && lock(m_descriptor, true) && pathNamesHeldFile(path))
            xFileDelete(path);
    }

    bool IsRegularFile() const { return S_ISREG(m_held.st_mode); }
    // An empty file holds no entries: one just created here, or a save that
    // never finished.
    bool IsEmpty() const { return m_held.st_size == 0; }
    bool Created() const { return m_created; }
    mode_t Permissions() const { return m_held.st_mode & 0777; }

private:
    static bool lock(int descriptor, bool exclusive) {
        int locked;
        do
            locked = ::flock(descriptor, exclusive ? LOCK_EX : LOCK_SH);
        while (locked != 0 && errno == EINTR);
        return locked == 0;
    }

    static bool isLinkToNothing(const char* path) {
        struct stat link, target;
        return ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path, &target) != 0 && errno == ENOENT;
    }

    bool pathNamesHeldFile(const char* path) const {
        struct stat named;
        return ::stat(path, &named) == 0 && named.st_dev == m_held.st_dev && named.st_ino == m_held.st_ino;
    }

    int m_descriptor = -1;
    bool m_created = false;
    struct stat m_held = {};
};

// A new file of its own beside the path ("<path>.XXXXXX.tmp"), with the given
// permissions; empty when none could be created.
CXTString<char> createTemporaryBeside(const CXTString<char>& path, mode_t permissions) {
    static constexpr char kSuffix[] = ".tmp";
    CXTString<char> pattern = path + ".XXXXXX" + kSuffix;
    CXTCharArray<char> name;
    name.assign(pattern.GetString(), pattern.GetLength());
    const int descriptor = ::mkstemps(name.buffer(), sizeof kSuffix - 1);
    if (descriptor < 0)
        return CXTString<char>();
    const bool ready = ::fchmod(descriptor, permissions) == 0;
    ::close(descriptor);
    if (!ready) {
        xFileDelete(name.buffer());
        return CXTString<char>();
    }
    return CXTString<char>(name.buffer());
}

// Called from a handler: whether the exception being handled says the old
// file is damaged (an archive or file error), not that memory ran out.
bool handledExceptionMeansDamage() {
    try {
        throw;
    } catch (CXArchiveException*) {
        return true;
    } catch (CXFileException*) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

CXTString<char> CCustomData::GetDefaultPrefsFile() { return GetPreferencesFile(); }

bool CCustomData::SaveToPrefs(const CXTString<char>& givenPath, uint32_t key1, uint32_t key2) const {
    // A file kept elsewhere behind a link (a dotfiles folder) stays there.
    const CXTString<char> path(FollowLinks(resolvePrefsPath(givenPath).GetString()).c_str());
    if (path.IsEmpty())
        return false;
    PrefsFileLock fileLock;
    if (!fileLock.Acquire(path, true, true))
        return false;
    // A folder (or anything else) at the path is never replaced.
    if (!fileLock.IsRegularFile())
        return false;
    bool saved = false;
    bool oldDamaged = false;
    const CXTString<char> temporary = createTemporaryBeside(path, fileLock.Permissions());
    IoFile output(kPrefsFileFlags);
    if (!temporary.IsEmpty() && output.OpenFile(temporary, false)) {
        CXSingleLock lock(&Section(), true);
        IoFile input(kPrefsFileFlags);
        const bool hasOld = !fileLock.IsEmpty() && input.OpenFile(path, true);
        // A file that is there but cannot be read is not replaced by a file
        // without its entries.
        if (hasOld || fileLock.IsEmpty()) {
            CXArchive store(output.GetFile(), CXArchive::store | CXArchive::bNoFlushOnDelete, kPrefsArchiveBuffer);
            CXArchive* load = nullptr;
            try {
                uint32_t count = 0;
                if (hasOld) {
                    load = new CXArchive(input.GetFile(), CXArchive::load, kPrefsArchiveBuffer);
                    uint32_t oldCount = 0;
                    *load >> oldCount;
                    store << uint32_t(0);  // the count is written once known
                    CCustomData entry;
                    for (uint32_t i = 0; i < oldCount; ++i) {
                        uint32_t first = 0, second = 0;
                        *load >> first >> second;
                        entry.Serialize(*load);
                        if (first == key1 && second == key2)
                            continue;
                        store << first << second;
                        entry.WriteArchiveForm(store);
                        ++count;
                    }
                } else {
                    store << uint32_t(1);
                }
                store << key1 << key2;
                WriteArchiveForm(store);
                store.Close();
                if (load)
                    load->Close();
                if (hasOld) {
                    ++count;
                    output.GetFile()->Seek(0, CXFile::begin);
                    output.GetFile()->Write(&count, sizeof count);
                }
                saved = true;
            } catch (...) {
                store.Abort();
                // Writes go to memory: damage can only come from the old file.
                oldDamaged = hasOld && handledExceptionMeansDamage();
            }
            if (load)
                load->Abort();
            delete load;
        }
        XDeleteThreadException();
        input.CloseFile(true);
    }
    // The new content reaches the disk here; a failure keeps the old file.
    if (!output.CloseFile(false))
        saved = false;
    if (saved && !ReplaceByRename(temporary, path))
        saved = false;
    if (!saved && !temporary.IsEmpty())
        xFileDelete(temporary);
    if (oldDamaged || (!saved && fileLock.Created()))
        fileLock.DeleteHeldFile(path);
    return saved;
}

bool CCustomData::LoadFromPrefs(CXTString<char> givenPath, uint32_t key1, uint32_t key2) {
    RemoveAll();
    const CXTString<char> path = resolvePrefsPath(givenPath);
    if (path.IsEmpty())
        return false;
    PrefsFileLock fileLock;
    if (!fileLock.Acquire(path, false, false))
        return false;
    // Opening a pipe for reading would wait for a writer, and a device or a
    // folder holds no entries: neither is read nor taken for damage.
    if (!fileLock.IsRegularFile())
        return false;
    IoFile input(kPrefsFileFlags);
    if (!input.OpenFile(path, true))
        return false;
    bool found = false;
    bool damaged = false;
    {
        CXArchive load(input.GetFile(), CXArchive::load, kPrefsArchiveBuffer);
        try {
            uint32_t count = 0;
            load >> count;
            CCustomData entry;
            for (uint32_t i = 0; i < count && !found; ++i) {
                uint32_t first = 0, second = 0;
                load >> first >> second;
                entry.Serialize(load);
                if (first == key1 && second == key2) {
                    *this = entry;
                    found = true;
                }
            }
            load.Close();
        } catch (...) {
            load.Abort();
            RemoveAll();
            found = false;
            damaged = handledExceptionMeansDamage();
        }
    }
    XDeleteThreadException();
    input.CloseFile(true);
    if (damaged)
        fileLock.DeleteHeldFile(path);
    return found;
}

}  // namespace kelvane
