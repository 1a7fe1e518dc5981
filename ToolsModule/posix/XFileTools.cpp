// OS file layer over stdio streams and POSIX calls.
#include "ToolsModule/posix/XFileTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

// Opens, locks, copies and describes files, walks folders and splits path text. Streams from
// xFileOpen carry an exclusive flock unless kXFileShare is given, and closing the stream releases
// it. Searches run from xFileFindInit, which already delivers the first match, through
// xFileFindNext to xFileFindClose, with this struct holding the open folder and the pattern in
// between. Most path helpers rest on lastSlash, extensionDot and rootLength, which only look at
// the text, while statPath and PathCanonicalize ask the file system.
struct XDIR {
    KELVANE_DECLARE_XALLOC
    CXTString<char> folder;
    DIR* stream = nullptr;
    CXTString<char> wildcard;  // empty: every entry
};

namespace {

constexpr uint32_t kAccessBits = kXFileWrite | kXFileReadWrite;
constexpr uint64_t kCopyChunk = 2048;

// The first character (and '+') of the fopen mode for the open flags; the
// text/binary letter follows.
const char* fopenModeFor(uint32_t flags) {
    // Write-only means that of the two access bits only kXFileWrite is set; with both set (0x3)
    // the file counts as read-write.
    const bool writeOnly = (flags & kAccessBits) == kXFileWrite;
    const bool readWrite = (flags & kXFileReadWrite) != 0;
    const bool keep = (flags & kXFileNoTruncate) != 0;
    if (!(flags & kXFileCreate)) {
        if (writeOnly)
            return "a";  // writes go to the end; a missing file is created
        return readWrite ? "r+" : "r";
    }
    if (writeOnly)
        return keep ? "a" : "w";
    // kXFileRead is 0, so kXFileCreate alone lands here and empties an existing file ("w+") unless
    // kXFileNoTruncate is set.
    return keep ? "a+" : "w+";  // create with read (or read-write)
}

int lastSlash(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? static_cast<int>(slash - path) : -1;
}

// Index of the extension's dot: the last '.' after the last '/', else -1.
int extensionDot(const char* path) {
    const char* dot = std::strrchr(path, '.');
    if (!dot)
        return -1;
    const int index = static_cast<int>(dot - path);
    // A dot in a folder name is no extension: in "/a.b/c" the dot is at 2 and the slash at 4,
    // giving -1. A name that starts with its only dot, such as "/a/.rc", is all extension.
    return index > lastSlash(path) ? index : -1;
}

// Length of the root part of a path starting with '/': up to and including
// its second '/'; -1 when there is no second '/'.
int rootLength(const char* path) {
    if (path[0] != '/')
        return -1;
    // The search starts behind the leading '/': "/usr/lib" has its second slash at 4 and gives 5,
    // the length of "/usr/", while "/" and "/usr" give -1.
    const char* second = std::strchr(path + 1, '/');
    return second ? static_cast<int>(second - path) + 1 : -1;
}

// Follows symbolic links, so info describes the target, and a dangling link fails like a missing
// file. Null and empty paths are refused here, which lets callers pass theirs unchecked.
bool statPath(const char* path, struct stat& info) {
    return path && *path && ::stat(path, &info) == 0;
}

// Advances the folder stream to the next entry that fits and fills info. The end of the folder and
// a read error both give false.
bool fetchMatch(XDIR* search, xFileFindInfo& info) {
    while (dirent* entry = ::readdir(search->stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // With flags 0 a leading dot is nothing special to fnmatch, so "*" also finds hidden
        // entries.
        if (!search->wildcard.IsEmpty() && ::fnmatch(search->wildcard, name, 0) != 0)
            continue;
        info.name = name;
        // The result is ignored on purpose of the search: an entry whose stat fails, such as a
        // dangling link, is still reported, with zero attributes and size.
        xFileGetInfo(search->folder + "/" + name, info.info);
        return true;
    }
    return false;
}

// Waits for the exclusive lock; false when it cannot be had.
bool lockExclusive(int descriptor) {
    // flock blocks without a time limit and is retried when a signal interrupts it. The lock
    // belongs to the open file, not to the process: a thread that opens the same file twice
    // without kXFileShare waits for itself.
    int result;
    do
        result = ::flock(descriptor, LOCK_EX);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// The "w" modes: fopen would empty the file before the lock is granted, under
// the feet of the process holding it. Here the file is emptied once it is ours.
FILE* openTruncatedWhenLocked(const char* path, const char* mode) {
    const int access = std::strchr(mode, '+') ? O_RDWR : O_WRONLY;
    // No O_TRUNC here, since the bytes must survive until the lock is held. Mode 0666 is reduced
    // by the umask, as with fopen.
    const int descriptor = ::open(path, access | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return nullptr;
    FILE* stream = nullptr;
    // fdopen does not truncate even for a "w" mode, hence the explicit ftruncate. On success the
    // stream owns the descriptor, and fclose closes both.
    if (lockExclusive(descriptor) && ::ftruncate(descriptor, 0) == 0)
        stream = ::fdopen(descriptor, mode);
    if (!stream) {
        // close may overwrite errno, and the caller should see why the open failed.
        const int error = errno;
        ::close(descriptor);
        errno = error;
    }
    return stream;
}

}  // namespace

FILE* xFileOpen(const char* path, uint32_t flags) {
    if (!path || !*path)
        return nullptr;
    // Room for the longest mode, such as "a+be": four characters and the terminator. Another mode
    // letter needs a larger array.
    char mode[5] = {};
    std::strcpy(mode, fopenModeFor(flags));
    std::strcat(mode, (flags & kXFileBinary) ? "b" : "t");
    const bool locked = !(flags & kXFileShare);
    // Every stream opens close-on-exec (O_CLOEXEC, fopen's 'e'): a program
    // this one starts (the sync host, which runs for days) would otherwise
    // keep the file open, and its lock held, long after it was closed here.
    if (locked && mode[0] == 'w')
        return openTruncatedWhenLocked(path, mode);
    std::strcat(mode, "e");
    FILE* stream = std::fopen(path, mode);
    // The other modes leave existing bytes alone on opening, so they can be locked after fopen.
    // Only a shared "w" open empties the file without waiting for a lock holder.
    if (stream && locked && !lockExclusive(::fileno(stream))) {
        const int error = errno;
        std::fclose(stream);
        errno = error;
        return nullptr;
    }
    return stream;
}

bool xFileClose(FILE* stream) {
    // fclose writes out buffered bytes, so false can mean that earlier writes were lost. The
    // stream is gone either way and must not be used again.
    return !stream || std::fclose(stream) == 0;
}

int64_t xFileRead(FILE* stream, void* buffer, uint64_t size) {
    if (!stream || !buffer)
        return -1;
    if (size == 0)
        return 0;
    const size_t read = std::fread(buffer, 1, size, stream);
    // End of file and a read error both give -1; 0 is returned only for a request of 0 bytes. A
    // short count is a normal result near the end.
    return read == 0 ? -1 : static_cast<int64_t>(read);
}

int64_t xFileWrite(FILE* stream, const void* data, uint64_t size) {
    if (!stream || !data)
        return -1;
    if (size == 0)
        return 0;
    // Fewer bytes than asked for means an error. A full count only says that stdio took them; a
    // later flush or close can still fail.
    return static_cast<int64_t>(std::fwrite(data, 1, size, stream));
}

bool xFileFlush(FILE* stream) {
    return stream && std::fflush(stream) == 0;
}

bool xFileIsValid(FILE* stream) {
    if (!stream)
        return false;
    const int descriptor = ::fileno(stream);
    return descriptor >= 0 && ::fcntl(descriptor, F_GETFD) != -1;
}

int64_t xFileSeek(FILE* stream, int64_t offset, int origin) {
    if (!stream)
        return -1;
    const int whence = origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR;
    if (::fseeko(stream, offset, whence) != 0)
        return -1;
    return ::ftello(stream);
}

int64_t xFileGetPosition(FILE* stream) {
    return stream ? ::ftello(stream) : -1;
}

int64_t xFileGetSize(FILE* stream) {
    if (!stream)
        return -1;
    std::fflush(stream);
    // The size is found by moving to the end and back, so the caller's position is kept. A stream
    // that cannot seek, such as a pipe, gives -1.
    const off_t old = ::ftello(stream);
    if (old < 0 || ::fseeko(stream, 0, SEEK_END) != 0)
        return -1;
    const off_t size = ::ftello(stream);
    ::fseeko(stream, old, SEEK_SET);
    return size;
}

bool xFileSetSize(FILE* stream, int64_t size) {
    if (!stream || size < 0)
        return false;
    // The seek also writes out buffered output before the file is cut; flushed later, it could
    // lengthen the file again. The position is left at the new end, and a file that grows is
    // filled with zero bytes.
    if (::fseeko(stream, size, SEEK_SET) != 0)
        return false;
    return ::ftruncate(::fileno(stream), size) == 0;
}

bool xFileCopy(const char* source, const char* destination, bool flag) {
    (void)flag;
    // The source first: a missing source must not cost the destination its bytes.
    FILE* in = xFileOpen(source, kXFileRead | kXFileBinary | kXFileShare);
    if (!in)
        return false;
    // Copying a file onto itself would truncate it before reading it.
    struct stat sourceInfo, targetInfo;
    // Device and inode together identify a file, so another spelling, a hard link or a symbolic
    // link to the source is recognised too. The check must come before the destination is opened,
    // which empties it.
    if (::fstat(::fileno(in), &sourceInfo) == 0 && statPath(destination, targetInfo) &&
        sourceInfo.st_dev == targetInfo.st_dev && sourceInfo.st_ino == targetInfo.st_ino) {
        xFileClose(in);
        return true;
    }
    FILE* out = xFileOpen(destination, kXFileWrite | kXFileCreate | kXFileBinary);
    if (!out) {
        xFileClose(in);
        return false;
    }
    bool ok = true;
    char buffer[kCopyChunk];
    for (;;) {
        // A file of 5000 bytes is read as 2048, 2048 and 904 bytes, then 0 ends the loop.
        const size_t read = std::fread(buffer, 1, sizeof buffer, in);
        if (read == 0)
            break;
        if (std::fwrite(buffer, 1, read, out) != read) {
            ok = false;
            break;
        }
    }
    // A read of 0 bytes is also what an error gives, so only ferror tells a complete copy from a
    // broken one.
    if (std::ferror(in))
        ok = false;
    xFileClose(in);
    // The last bytes may leave the buffer only now, so a full disk can show up first in this
    // close.
    if (!xFileClose(out))
        ok = false;
    return ok;
}

bool xFileDelete(const char* path) {
    return path && ::unlink(path) == 0;
}

bool xFileGetInfo(const char* path, xFileInfo& info) {
    // Reset before the check, so a failed call leaves zeros and not the values of an earlier file.
    info = xFileInfo();
    struct stat status;
    if (!statPath(path, status))
        return false;
    // These are the owner's permission bits, not what this process may do. Mode 0444 gives 0x1 |
    // 0x2 = 0x3, a folder with 0755 gives 0x1 | 0x8 = 0x9.
    if (status.st_mode & S_IRUSR)
        info.attributes |= kXFileAttrReadable;
    if (!(status.st_mode & S_IWUSR))
        info.attributes |= kXFileAttrReadOnly;
    if (S_ISDIR(status.st_mode))
        info.attributes |= kXFileAttrDirectory;
    info.size = static_cast<uint64_t>(status.st_size);
    return true;
}

bool xFileGetTime(CXTime& time, const char* path, int type) {
    struct stat status;
    // An unknown type or a path that cannot be read leaves time as it was.
    if (type < kXFileTimeCreation || type > kXFileTimeAccess || !statPath(path, status))
        return false;
    time = static_cast<long>(type == kXFileTimeCreation       ? status.st_ctime
                             : type == kXFileTimeModification ? status.st_mtime
                                                              : status.st_atime);
    return true;
}

bool xFileSetTime(const CXTime& time, const char* path, int type) {
    if (type != kXFileTimeModification && type != kXFileTimeAccess)
        return false;
    // utimes sets both times at once, so the other one is read first and written back, in whole
    // seconds. Reading it also rejects a null or missing path before utimes sees it.
    CXTime kept;
    const int keptType = type == kXFileTimeModification ? kXFileTimeAccess : kXFileTimeModification;
    if (!xFileGetTime(kept, path, keptType))
        return false;
    struct timeval times[2] = {};  // access, modification
    // For kXFileTimeAccess the new value goes to index 0 and the kept one to index 1; for
    // modification the other way round.
    times[type == kXFileTimeAccess ? 0 : 1].tv_sec = time.GetTime();
    times[type == kXFileTimeAccess ? 1 : 0].tv_sec = kept.GetTime();
    return ::utimes(path, times) == 0;
}

bool xFileGetTmpFolder(CXTString<char>& folder) {
    const char* value = std::getenv("TMPDIR");
    folder = value ? value : "/tmp/";
    return true;
}

bool xFileSetCurrentDirectory(const char* path) {
    return path && ::chdir(path) == 0;
}

bool xFileGetCurrentDirectory(CXTString<char>& folder) {
    // Doubles the buffer (1024, 2048, 4096 and so on) while getcwd reports ERANGE; any other error
    // ends the loop, and the folder is emptied.
    for (size_t size = 1024;; size *= 2) {
        // Refused memory is no answer: an empty folder would turn every
        // relative name made absolute with it into a relative one.
        char* buffer = static_cast<char*>(xmalloc(size));
        if (!buffer)
            xThrowMemoryException();
        if (::getcwd(buffer, size)) {
            try {
                folder = buffer;
            } catch (...) {
                // The assignment may throw, and the buffer has no other owner.
                xfree(buffer);
                throw;
            }
            xfree(buffer);
            xPathSlashTerminate(folder);
            return true;
        }
        // Saved before xfree, which may change errno; the loop's decision depends on it.
        const int error = errno;
        xfree(buffer);
        if (error != ERANGE)
            break;
    }
    folder.Empty();
    return false;
}

CXTString<char> xFileGetRunningApplicationName() {
    char buffer[4096];
    // readlink writes no terminator, so one byte is held back for it. A path beyond 4095 bytes is
    // cut.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0) {
        const int error = errno;
        std::fprintf(stderr, "PID %d: proc_pidpath ();\n", static_cast<int>(::getpid()));
        std::fprintf(stderr, "    %s\n", std::strerror(error));
        return CXTString<char>();
    }
    buffer[length] = 0;
    std::printf("proc %d: %s\n", static_cast<int>(::getpid()), buffer);
    // Only the file name is lowered: the folder must still name a folder on a
    // case-sensitive file system.
    char* name = std::strrchr(buffer, '/');
    name = name ? name + 1 : buffer;
    // The size passed includes the terminator. "/opt/Foo/Bar" becomes "/opt/Foo/bar".
    strlwr_s(name, std::strlen(name) + 1);
    return CXTString<char>(buffer);
}

int xFileGetLastErrorException() {
    return 0;
}

bool xDirectoryCreate(const char* path) {
    // A folder that already exists counts as success. Otherwise only the last component is made,
    // open to the owner alone; a missing parent makes the call fail.
    if (PathIsValidDirectory(path))
        return true;
    return path && *path && ::mkdir(path, 0700) == 0;
}

bool xDirectoryRemove(const char* path) {
    // rmdir takes only an empty folder; one with entries stays and gives false.
    return path && ::rmdir(path) == 0;
}

XDIR* xFileFindInit(const char* pattern, xFileFindInfo& info) {
    if (!pattern)
        return nullptr;
    CXTString<char> folder = xPathGetPart(pattern, kXPathPartFolder);
    if (folder.IsEmpty() && pattern[0] == '/')
        folder = "/";  // a pattern right under the root
    DIR* stream = folder.IsEmpty() ? nullptr : ::opendir(folder);
    if (!stream)
        return nullptr;
    XDIR* search = new XDIR;
    search->folder = folder;
    search->stream = stream;
    search->wildcard = xPathGetPart(pattern, kXPathPartName);
    // The first match is already in info when the handle is returned, so callers use it before
    // calling xFileFindNext. Without a match the handle is closed here, and null leaves nothing to
    // close.
    if (!fetchMatch(search, info)) {
        xFileFindClose(search);
        return nullptr;
    }
    return search;
}

bool xFileFindNext(XDIR* search, xFileFindInfo& info) {
    return search && search->stream && fetchMatch(search, info);
}

bool xFileFindClose(XDIR* search) {
    if (!search)
        return false;
    if (search->stream)
        ::closedir(search->stream);
    delete search;
    return true;
}

bool PathIsURL(const char* path) {
    // Case-sensitive, and the colon is part of the match, so a name like "httpdocs" is no URL.
    return path && (std::strncmp(path, "http:", 5) == 0 || std::strncmp(path, "ftp:", 4) == 0);
}

bool PathIsRelative(const char* path) {
    // An empty path is neither relative nor absolute. A URL counts as relative, since it does not
    // start with '/'.
    return path && *path && *path != '/';
}

bool PathIsRoot(const char* path) {
    return path && std::strcmp(path, "/") == 0;
}

bool PathIsValidDirectory(const char* path) {
    struct stat status;
    return statPath(path, status) && S_ISDIR(status.st_mode);
}

bool PathStripToRoot(char* path) {
    if (!path)
        return false;
    if (path[0] != '/') {
        // A path that does not start with '/' is emptied, whereas one without a second '/', such
        // as "/usr", also gives false but stays unchanged.
        path[0] = 0;
        return false;
    }
    const int length = rootLength(path);
    if (length < 0)
        return false;
    path[length] = 0;
    return true;
}

bool PathStripPath(char* path) {
    if (!path)
        return false;
    const int slash = lastSlash(path);
    // Source and target overlap, which memmove allows and strcpy does not; the + 1 moves the
    // terminator along.
    if (slash >= 0)
        std::memmove(path, path + slash + 1, std::strlen(path + slash + 1) + 1);
    return true;
}

bool PathRemoveExtension(char* path) {
    if (!path)
        return false;
    const int dot = extensionDot(path);
    if (dot >= 0)
        path[dot] = 0;
    return true;
}

bool PathRemoveFileSpec(char* path) {
    if (!path)
        return false;
    const int slash = lastSlash(path);
    // Cuts at the slash itself: "/tmp/a" becomes "/tmp", while "/a" and "a" both become empty.
    path[slash >= 0 ? slash : 0] = 0;
    return true;
}

CXTString<char> PathFindFileName(const char* path) {
    return xPathGetPart(path, kXPathPartFileName);
}

CXTString<char> PathFindExtension(const char* path) {
    return xPathGetPart(path, kXPathPartExtension);
}

bool PathCanonicalize(CXTString<char>& out, const char* path) {
    if (!path)
        return true;
    // realpath resolves links, "." and ".." but needs the path to exist. For a file still to be
    // created it fails, and the text is used unresolved.
    if (char* resolved = ::realpath(path, nullptr)) {
        // The C library's block goes whether or not the copy gets memory.
        const std::unique_ptr<char, decltype(&std::free)> held(resolved, &std::free);
        out = resolved;
        return true;
    }
    out += path;
    return true;
}

bool xPathQualify(const char* path, int quality) {
    switch (quality) {
    case kXPathNotEmpty:
        return path && *path;
    case kXPathRelative:
        return PathIsRelative(path);
    case kXPathRoot:
        return PathIsRoot(path);
    case kXPathDirectory:
        return PathIsValidDirectory(path);
    case kXPathURL:
        return PathIsURL(path);
    default:
        return false;
    }
}

int xPathQualifyURL(const char* path) {
    return PathIsURL(path) ? 2 : 0;
}

// Cuts by text alone, except for the canonical part. "/a/b.txt" gives the folder "/a", the name
// "b.txt", the extension ".txt" and "/a/b" without extension. A missing folder or extension is an
// empty string with ok still true; ok turns false only for a path without a root part and for an
// unknown part.
CXTString<char> xPathGetPart(const char* path, int part, bool* ok) {
    if (ok)
        *ok = true;
    if (!path)
        path = "";
    const CXTString<char> text(path);
    switch (part) {
    case kXPathPartRoot: {
        if (path[0] != '/') {
            if (ok)
                *ok = false;
            return CXTString<char>();
        }
        const int length = rootLength(path);
        if (ok)
            *ok = length >= 0;
        // "/usr" has no second '/', so the whole text comes back although ok is false.
        return length >= 0 ? text.Left(length) : text;
    }
    case kXPathPartFolder:
    case kXPathPartDirectory: {
        const int slash = lastSlash(path);
        // The slash is left out, so the folder of "/b" is empty; xFileFindInit puts the "/" back
        // for that case.
        return slash >= 0 ? text.Left(slash) : CXTString<char>();
    }
    case kXPathPartFileName:
    case kXPathPartName:
        // Without a slash lastSlash gives -1, so the text is taken from 0, the whole of it.
        return text.Mid(lastSlash(path) + 1);
    case kXPathPartExtension: {
        const int dot = extensionDot(path);
        return dot >= 0 ? text.Mid(dot) : CXTString<char>();
    }
    case kXPathPartWithoutExtension: {
        const int dot = extensionDot(path);
        return dot >= 0 ? text.Left(dot) : text;
    }
    case kXPathPartCanonical: {
        CXTString<char> canonical;
        PathCanonicalize(canonical, path);
        return canonical;
    }
    default:
        if (ok)
            *ok = false;
        return CXTString<char>();
    }
}

CXTString<char> xPathConvertToAbsolutePath(const char* base, const char* path) {
    // An absolute path comes back as it stands, its links and ".." unresolved.
    if (!path || !*path || *path == '/')
        return CXTString<char>(path);
    CXTString<char> absolute;
    // The two are joined without a separator, so base must end in '/', as xFileGetCurrentDirectory
    // delivers it: "/tmp" and "a" would give "/tmpa".
    PathCanonicalize(absolute, CXTString<char>(base) + path);
    return absolute;
}

void xPathSlashTerminate(CXTString<char>& path) {
    // An empty path becomes "/", the root folder, so callers for whom empty means no folder must
    // check first. Testing for empty first also keeps the index from being -1.
    if (path.IsEmpty() || path[path.GetLength() - 1] != '/')
        path += '/';
}

}  // namespace kelvane
