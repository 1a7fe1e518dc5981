#include "ToolsModule/ReplacingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ToolsModule/posix/XFileTools.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// What the temporary name adds to the target's name.
constexpr char kTemporarySuffix[] = ".XXXXXX.tmp";
constexpr int kTemporarySuffixLength = sizeof kTemporarySuffix - 1;

// The part of a path up to and including its last '/', empty for a bare name.
std::string folderPrefix(std::string const& path) {
    std::string::size_type const slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The target's name with the temporary suffix, in the target's folder; a
// name near the file-name limit is cut (at a character) to leave room for
// the suffix, so that every target that can be written can be replaced.
std::string temporaryPattern(CXTString<char> const& target) {
    std::string const path = target.GetString();
    std::string const folder = folderPrefix(path);
    CXTString<char> const name = xUTF8Left(path.substr(folder.size()).c_str(), NAME_MAX - kTemporarySuffixLength);
    return folder + name.GetString() + kTemporarySuffix;
}

// Links followed before giving up on a path that loops (the system's own limit).
constexpr int kMaxLinkHops = 40;

// The umask without changing it (umask(2) would, for every thread).
mode_t processUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    return 022;
}

// Waits until what was written to the file or folder at the path is on the
// disk. A file system that keeps nothing to sync (it refuses fsync) passes.
// A file its owner may write but not read (mode 0200) is opened to write:
// any descriptor of it syncs it.
bool syncPath(std::string const& path, int flags) {
    int descriptor = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 && errno == EACCES && (flags & O_DIRECTORY) == 0)
        descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int result = 0;
    while ((result = ::fsync(descriptor)) != 0 && errno == EINTR) {
    }
    bool const synced = result == 0 || errno == EINVAL || errno == ENOTSUP || errno == ENOSYS;
    ::close(descriptor);
    return synced;
}

// Gives the file at the path the owner and group of the regular file it is
// to replace, as far as this process may: only root gives a file to another
// user, any member of a group gives it that group. A save that can give
// neither still goes on, as one made in place would.
void keepOwner(char const* path, char const* replaced) {
    struct stat existing;
    if (::stat(replaced, &existing) != 0 || !S_ISREG(existing.st_mode))
        return;
    if (::chown(path, existing.st_uid, existing.st_gid) != 0 && ::chown(path, uid_t(-1), existing.st_gid) != 0) {
    }
}

mode_t targetPermissions(char const* target) {
    struct stat existing;
    if (::stat(target, &existing) == 0)
        return existing.st_mode & 0777;
    return 0666 & ~processUmask();
}

}  // namespace

std::string FolderOf(std::string const& path) {
    std::string const prefix = folderPrefix(path);
    if (prefix.empty())
        return ".";
    return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
}

std::string FollowLinks(std::string path) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat entry;
        if (::lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode))
            return path;
        char link[PATH_MAX];
        ssize_t const length = ::readlink(path.c_str(), link, sizeof link);
        if (length <= 0 || size_t(length) >= sizeof link)
            return path;
        std::string next(link, size_t(length));
        // A relative link names a path from the link's own folder.
        if (next[0] != '/')
            next = folderPrefix(path) + next;
        path = next;
    }
    return path;
}

bool ReplaceByRename(char const* written, char const* target) {
    // Given only now: the file stays the writer's own while it is written.
    keepOwner(written, target);
    if (!syncPath(written, 0) || std::rename(written, target) != 0)
        return false;
    // The file is in place and readable whatever comes of this: only its
    // surviving a power cut is at stake.
    syncPath(FolderOf(target), O_DIRECTORY);
    return true;
}

ReplacingFile::ReplacingFile(CXTString<char> const& target, bool silent, uint32_t flags)
    : m_target(FollowLinks(target.GetString()).c_str()), m_file(silent, flags) {}

ReplacingFile::~ReplacingFile() { Discard(); }

bool ReplacingFile::Open() { return Reserve() && m_file.OpenFile(m_temporary.c_str(), false); }

bool ReplacingFile::Reserve() {
    struct stat existing;
    if (::stat(m_target.GetString(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return false;
    std::string pattern = temporaryPattern(m_target);
    int const descriptor = ::mkstemps(pattern.data(), 4);
    if (descriptor < 0)
        return false;
    m_temporary = pattern;
    bool const ready = ::fchmod(descriptor, targetPermissions(m_target.GetString())) == 0;
    ::close(descriptor);
    return ready;
}

bool ReplacingFile::Commit() {
    bool const closed = !m_file.GetFile() || m_file.CloseFile(false);
    if (!closed || !ReplaceByRename(m_temporary.c_str(), m_target.GetString())) {
        Discard();
        return false;
    }
    m_temporary.clear();
    return true;
}

int32_t ReplacingFile::CommitBytes(void const* data, uint64_t size) {
    if (!m_file.FileWrite(data, size))
        return kIoOutOfMemory;
    return Commit() ? kIoSuccess : kIoFailed;
}

void ReplacingFile::Discard() {
    if (m_file.GetFile())
        m_file.CloseFile(true);
    if (!m_temporary.empty())
        xFileDelete(m_temporary.c_str());
    m_temporary.clear();
}

}  // namespace kelvane
