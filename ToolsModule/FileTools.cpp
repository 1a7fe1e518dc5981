// Path utilities.
#include "ToolsModule/FileTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XFileTools.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

namespace {

// Cap in bytes on an extension list. fileCleanExtensionList applies it after separators and case
// are settled, so the cut can fall inside the last token.
constexpr int kMaxExtensionListLength = 1023;
constexpr const char* kBareNameForbidden = "*?\"<>|:/\\";
// Unlike the bare name set, this one lets ':', '/' and '\' through, since a path may hold them.
constexpr const char* kPathForbidden = "*?\"<>|";

CXCriticalSection pathLock;
// Null until the first push and again after ReleasePathStack, so each user tests it under the lock
// before reading it.
CXArray<CXTString<char> >* pathStack = nullptr;  // guarded by pathLock

// Null gives an empty string, so fileCompareDirectory and the set form of fileMatchWilcards need
// no null test of their own.
CXTString<char> lower(const char* text) {
    CXTString<char> copy(text ? text : "");
    copy.MakeLower();
    return copy;
}

// Compares with case. An empty prefix matches every text, which is why fileMakeRelativePath rules
// out an empty base and an empty folder before asking.
bool startsWith(const CXTString<char>& text, const CXTString<char>& prefix) {
    return std::strncmp(text, prefix, static_cast<size_t>(prefix.GetLength())) == 0;
}

// Unlike std::isspace this does not depend on the locale and takes negative char values, so the
// bytes of a UTF-8 name are never taken for blanks.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The temporary folder, always ending in '/': names are appended to it.
CXTString<char> temporaryFolder() {
    CXTString<char> folder;
    xFileGetTmpFolder(folder);
    fileSlashTerminate(folder);
    return folder;
}

// Name with the counter n before its extension: "model (n).obj" or "modeln.obj".
CXTString<char> numberedName(const char* path, int n, bool spaced) {
    CXTString<char> suffix;
    suffix.Format(spaced ? " (%d)" : "%d", n);
    return xPathGetPart(path, kXPathPartWithoutExtension) + suffix + xPathGetPart(path, kXPathPartExtension);
}

// lstat looks at the entry itself, so a link to a folder gives false. fileGetFileCount relies on
// this to stay out of link cycles.
bool isRealDirectory(const char* path) {
    struct stat status;
    return ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// True for a link whatever it points to, even when the target is gone. The path must not end in
// '/', because lstat would then resolve the link.
bool isSymbolicLink(const char* path) {
    struct stat status;
    return ::lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

// Calls visit(full path, entry name) for every entry but "." and "..";
// false when the folder cannot be read.
template <class Visit>
bool forEachEntry(const CXTString<char>& folder, Visit visit) {
    DIR* stream = ::opendir(folder);
    if (!stream)
        return false;
    while (dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // A fresh copy per entry: the slash and name are added to it, while the caller's folder
        // string stays as it was for the next round.
        CXTString<char> full = folder;
        fileSlashTerminate(full);
        full += name;
        visit(full, name);
    }
    ::closedir(stream);
    return true;
}

// Deletes the entries of an open folder (links included, never followed)
// except files whose extension is kept, and with recurse its subfolders.
// Everything goes through descriptors relative to the folder, so an entry
// swapped for a link meanwhile is removed itself, never entered. Takes the
// descriptor; true when every deletion succeeded.
bool removeContentAt(int folder, bool recurse, const CExtensionSet* keep) {
    // On success the stream owns the descriptor and closedir closes it. On failure it is still
    // ours, so it is closed by hand. Either way the caller must not close it.
    DIR* stream = ::fdopendir(folder);
    if (!stream) {
        ::close(folder);
        return false;
    }
    // This descriptor belongs to the stream. It stays usable for the calls below until closedir,
    // and must not be closed separately.
    const int at = ::dirfd(stream);
    bool ok = true;
    while (dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        struct stat status;
        // With AT_SYMLINK_NOFOLLOW a link to a folder is reported as a link, so it skips the
        // folder branch and is unlinked like a file.
        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            // One failure does not stop the sweep: the remaining entries are still tried and only
            // the result remembers it.
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            // A subfolder left in place because recurse is off does not count as a failure.
            if (!recurse)
                continue;
            const int child = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call consumes child, so nothing is closed here. The folder must be
            // emptied before AT_REMOVEDIR can succeed. Therefore a subfolder that still holds a
            // kept file stays and turns the result false. ok comes last in the chain, so an
            // earlier failure cannot short-circuit the deletion.
            ok = child >= 0 && removeContentAt(child, true, keep) && ::unlinkat(at, name, AT_REMOVEDIR) == 0 && ok;
            continue;
        }
        // An exact lookup, not a wildcard match: keep has to hold plain extensions in lower case,
        // in the form xPathGetPart returns them.
        if (keep && keep->IsEntryAt(keep->FindPos(lower(xPathGetPart(name, kXPathPartExtension)))))
            continue;
        ok = ::unlinkat(at, name, 0) == 0 && ok;
    }
    ::closedir(stream);
    return ok;
}

// Glob match of '*' (any run) and '?' (one character), backtracking to the
// last star only.
bool matchWildcards(const char* name, const char* pattern, bool caseSensitive) {
    auto same = [caseSensitive](char a, char b) {
        if (caseSensitive)
            return a == b;
        // The casts matter: toupper is undefined for negative values, which plain char can hold
        // for bytes above 127. Folding works byte by byte.
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            // The star first stands for an empty run. star and resume record where to come back to
            // if the rest of the pattern fails.
            star = pattern++;
            resume = name;
        } else if (*pattern && (*pattern == '?' || same(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (star) {
            // Lets the last star swallow one more character and retries what follows it. With
            // "a.b.obj" against "*.obj", the first '.' matches but 'b' is not 'o', so the star
            // grows until it covers "a.b". Going back to an earlier star is never needed, as the
            // latest one can absorb whatever that would have.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest; anything else left over means the name was too
    // short.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

}  // namespace

// ---------------------------------------------------------------- name parts

bool fileIsDirectory(const char* name, bool onDiskOnly) {
    if (!name || !*name)
        return false;
    // Lets a folder that does not exist yet, such as "new/", be taken apart by fileStripName and
    // fileStripPath as a folder.
    if (!onDiskOnly && fileIsSlashTerminated(name))
        return true;
    return PathIsRoot(name) || PathIsValidDirectory(name);
}

CXTString<char> fileGetRoot(const char* path) {
    return xPathGetPart(path, kXPathPartRoot);
}

// The folder part with its closing '/'. "a/model.obj" gives "a/", and a name without any slash
// gives an empty string because ReverseFind returns -1. A path that is an existing folder comes
// back whole, so the result can depend on the disk.
CXTString<char> fileStripName(const char* path) {
    CXTString<char> text(path ? path : "");
    if (fileIsDirectory(path)) {
        fileSlashTerminate(text);
        return text;
    }
    return text.Left(text.ReverseFind('/') + 1);
}

// Counterpart of fileStripName: for a folder nothing remains, so the result is empty even when the
// path has a last component.
CXTString<char> fileStripPath(const char* path, bool withoutExtension) {
    if (fileIsDirectory(path))
        return CXTString<char>();
    const CXTString<char> name = xPathGetPart(path, kXPathPartFileName);
    return withoutExtension ? xPathGetPart(name, kXPathPartWithoutExtension) : name;
}

CXTString<char> fileStripPathAndExtension(const char* path) {
    return fileStripPath(path, true);
}

// Keeps the folder in front of the name, unlike fileStripPathAndExtension.
CXTString<char> fileRemoveExtension(const char* path) {
    return xPathGetPart(path, kXPathPartWithoutExtension);
}

CXTString<char> fileGetExtension(const char* name) {
    if (!PathIsURL(name))
        return xPathGetPart(name, kXPathPartExtension);
    // A URL's extension ends at its query.
    const CXTString<char> text(name);
    const int query = text.Find('?');
    const CXTString<char> address = query >= 0 ? text.Left(query) : text;
    const int dot = address.ReverseFind('.');
    // A dot before the last slash belongs to the host or a folder, not to the file name, so there
    // is no extension.
    if (dot <= 0 || dot < address.ReverseFind('/'))
        return CXTString<char>();
    return address.Mid(dot);
}

CXTString<char> fileCompactPath(const char* path, int maxLength) {
    const CXTString<char> text(path ? path : "");
    if (text.GetLength() <= maxLength)
        return text;
    const int kept = maxLength < 10 ? 7 : maxLength - 3;
    return fileGetRoot(text) + "..." + text.Right(kept);
}

// Shortens only the bare name; folder and extension survive and the folder is not counted. With
// maxLength 14, "a/longmodelname.obj" leaves 14 - 4 = 10 for the name and gives
// "a/longmodeln.obj". At least 8 are kept for the name, so a small limit can be exceeded. A
// maxLength of -1 means no limit.
CXTString<char> fileCutName(const char* name, int maxLength) {
    const CXTString<char> text(name ? name : "");
    if (maxLength == -1)
        return text;
    const CXTString<char> extension = xPathGetPart(text, kXPathPartExtension);
    const CXTString<char> bare = xPathGetPart(xPathGetPart(text, kXPathPartFileName), kXPathPartWithoutExtension);
    int keep = maxLength - extension.GetLength();
    if (keep < 8)
        keep = 8;
    return text.Left(text.ReverseFind('/') + 1) + xUTF8Left(bare, keep) + extension;
}

CXTString<char> fileTopDirectory(const char* path) {
    CFileInfo info;
    info.Init(CFileNameSpec(path));
    return info.GetTopDirectory();
}

bool fileGetParentDirectory(CXTString<char>& path) {
    CFileInfo info;
    info.Init(CFileNameSpec(path));
    const CXTString<char> parent = info.GetParentDirectory();
    // At the top there is no parent, or the parent is the path itself. path is then left untouched
    // and false ends a caller's climbing loop.
    if (parent.IsEmpty() || parent.CompareNoCase(info.GetPath()) == 0)
        return false;
    path = parent;
    return true;
}

bool fileConvertSlash(CXTString<char>& path) {
    return path.Replace("\\", "/") > 0;
}

bool fileIsSlashTerminated(const char* path) {
    const size_t length = path ? std::strlen(path) : 0;
    return length > 0 && path[length - 1] == '/';
}

// An empty string becomes "/", the file system root. Callers for whom empty means "no folder" have
// to test for it first, as fileMakeAbsolutePath and fileCreateDirectory do.
void fileSlashTerminate(CXTString<char>& path) {
    if (!fileIsSlashTerminated(path))
        path += '/';
}

// Removes one slash only, and turns "/" into an empty string. fileRemoveDirectory depends on the
// latter to refuse the root.
void fileRemoveSlashTermination(CXTString<char>& path) {
    if (fileIsSlashTerminated(path))
        path = path.Left(path.GetLength() - 1);
}

bool fileIsPathRelative(const char* path) {
    return PathIsRelative(path);
}

bool fileIsUNCPath(const char* path) {
    return PathIsUNC(path);
}

CXTString<char> fileMakeAbsolutePath(const char* base, const char* path, bool slash) {
    CXTString<char> folder(base ? base : "");
    if (!folder.IsEmpty())
        fileSlashTerminate(folder);
    CXTString<char> result = xPathConvertToAbsolutePath(folder, path);
    if (slash || PathIsValidDirectory(result))
        fileSlashTerminate(result);
    return result;
}

bool fileMakePathShortest(CXTString<char>& path) {
    CXTString<char> canonical;
    const bool ok = PathCanonicalize(canonical, path);
    path = canonical;
    return ok;
}

// Handles two cases: the target below base, or the target's folder above it. In every other case,
// and with an empty base, the target comes back unchanged. base should end in '/' so that the
// prefix test stops at a folder boundary.
CXTString<char> fileMakeRelativePath(const char* base, const char* path, bool bare, int type) {
    const CXTString<char> basePath(base ? base : "");
    const CXTString<char> target(path ? path : "");
    if (basePath.IsEmpty())
        return target;
    // Compared with their case: on this file system /a/B/ and /a/b/ are
    // two folders, and a path made relative across them names a file that
    // is not there.
    if (startsWith(target, basePath)) {
        const CXTString<char> rest = target.Mid(basePath.GetLength());
        if (bare || (type == kFileNameSettled && rest.Find('/') < 0))
            return rest;
        // If base came without its closing slash, rest starts with one and only "." is needed:
        // "/a/b" and "/a/b/c.obj" give "./c.obj", the same as with "/a/b/".
        return (rest.GetLength() > 0 && rest[0] == '/' ? "." : "./") + rest;
    }
    const CXTString<char> folder = fileStripName(target);
    if (!folder.IsEmpty() && startsWith(basePath, folder)) {
        const CXTString<char> remainder = basePath.Mid(folder.GetLength());
        CXTString<char> result;
        // Each '/' left in base is one level to climb. For base "/a/b/c/" and target "/a/x.obj"
        // the folder is "/a/", the remainder "b/c/" holds two slashes, and the result is
        // "../../x.obj".
        for (int i = 0; i < remainder.GetLength(); ++i)
            if (remainder[i] == '/')
                result += "../";
        return result + fileStripPath(target);
    }
    return target;
}

int fileCompareDirectory(const char* a, const char* b) {
    CXTString<char> first = lower(a);
    CXTString<char> second = lower(b);
    // The closing slash keeps "/a/b" from being found inside "/a/bc".
    fileSlashTerminate(first);
    fileSlashTerminate(second);
    if (first == second)
        return 1;
    if (PathIsRelative(first) || PathIsRelative(second))
        return 0;
    if (first.Find(second) >= 0)
        return 2;
    if (second.Find(first) >= 0)
        return 3;
    return 0;
}

bool fileIsSameFile(const char* a, const char* b) {
    CFileInfo info;
    info.Init(CFileNameSpec(a));
    return info.IsSameFile(b);
}

bool fileIsSameDir(const char* a, const char* b) {
    CFileInfo info;
    info.Init(CFileNameSpec(a));
    return info.IsSameDir(b);
}

// kFileNameBare wins over kFileNamePath when both are set. With neither, every non-empty name
// passes.
bool fileIsValidFileName(const char* name, uint32_t flags) {
    if (!name || !*name)
        return (flags & kFileNameEmptyAllowed) != 0;
    if (flags & kFileNameBare)
        return std::strpbrk(name, kBareNameForbidden) == nullptr;
    if (!(flags & kFileNamePath))
        return true;
    if (std::strpbrk(name, kPathForbidden))
        return false;
    if ((flags & kFileNameRelativeAllowed) && PathIsRelative(name))
        return true;
    bool hasRoot = false;
    CXTString<char> root = xPathGetPart(name, kXPathPartRoot, &hasRoot);
    if (!hasRoot && name[0] == '/')
        root = "/";  // a name right under the root
    return PathIsValidDirectory(root);
}

bool fileMatchWilcards(const char* name, const char* pattern, bool caseSensitive) {
    if (!name || !pattern)
        return false;
    return matchWildcards(name, pattern, caseSensitive);
}

bool fileMatchWilcards(const char* name, const CExtensionSet& patterns) {
    const CXTString<char> lowerName = lower(name);
    CXTString<char> pattern;
    // GetNext moves pos on itself, hence the empty step of the loop. An empty set matches nothing.
    for (unsigned int pos = patterns.GetFirstPos(); pos != kHashNoPosition;) {
        patterns.GetNext(pos, pattern);
        if (matchWildcards(lowerName, pattern, false))
            return true;
    }
    return false;
}

// Splits the list at blanks, commas and semicolons and turns tokens into lower-case patterns
// joined by single spaces. In extension mode "OBJ,.stl;*.ply" becomes "*.obj *.stl *.ply".
// Otherwise "wheel" becomes "*wheel*", while a quoted token or one with '?' is taken as written.
// Patterns are also added to set when one is given.
CXTString<char> fileCleanExtensionList(const char* list, bool extensionMode, CExtensionSet* set) {
    CExtensionSet local;
    CExtensionSet& seen = set ? *set : local;
    CXTString<char> text(list ? list : "");
    // Runs before quotes are looked at, so a comma or semicolon inside quotes becomes a space too.
    text.Replace(",", " ");
    text.Replace(";", " ");
    text.Trim();
    text.MakeLower();
    text = text.Left(kMaxExtensionListLength);

    CXTString<char> result;
    const int length = text.GetLength();
    for (int i = 0; i < length;) {
        if (isSpace(text[i])) {
            ++i;
            continue;
        }
        CXTString<char> token;
        bool quoted = false;
        if (!extensionMode && text[i] == '"') {
            int close = text.Find('"', i + 1);
            // A missing closing quote lets the token run to the end of the text; i then lands past
            // length and the loop ends.
            if (close < 0)
                close = length;
            token = text.Mid(i + 1, close - i - 1);
            i = close + 1;
            quoted = true;
        } else {
            const int start = i;
            while (i < length && !isSpace(text[i]))
                ++i;
            token = text.Mid(start, i - start);
        }
        if (extensionMode) {
            if (token[0] == '.')
                token = "*" + token;
            else if (token.Find('.') < 0)
                token = "*." + token;
        } else if (!quoted && token.Find('?') < 0) {
            if (token[0] != '*')
                token = "*" + token;
            if (token[token.GetLength() - 1] != '*')
                token += '*';
        }
        token.MakeLower();
        // Insert refuses a pattern already in the set, so duplicates appear once in the result.
        // Entries the caller's set held beforehand are left out of the result as well.
        if (token.IsEmpty() || !seen.Insert(token))
            continue;
        if (!result.IsEmpty())
            result += ' ';
        result += token;
    }
    return result;
}

uint32_t fileGetHashFromExtensionList(CXTString<char>& list, CExtensionSet& set, bool extensionMode) {
    // Has to come first: patterns left from an earlier list would count as seen and be missing
    // from the cleaned text.
    set.Clear();
    list = fileCleanExtensionList(list, extensionMode, &set);
    return set.GetCount();
}

// ---------------------------------------------------------------- disk access

bool fileExists(const char* path) {
    xFileInfo info;
    // Folders count as existing too; fileDirectoryExists tells them apart by the attribute.
    return xFileGetInfo(path, info);
}

bool fileDirectoryExists(const char* path) {
    xFileInfo info;
    return xFileGetInfo(path, info) && (info.attributes & kXFileAttrDirectory);
}

uint64_t fileGetSize(const char* path) {
    xFileInfo info;
    return xFileGetInfo(path, info) ? info.size : ~uint64_t(0);
}

bool fileGetCreationDate(const char* path, CXTime& time) {
    return xFileGetTime(time, path, kXFileTimeCreation);
}

bool fileGetLastWriteDate(const char* path, CXTime& time) {
    return xFileGetTime(time, path, kXFileTimeModification);
}

bool fileSetCreationDate(const char*, const CXTime&) {
    return false;
}

bool fileSetLastWriteDate(const char* path, const CXTime& time) {
    return xFileSetTime(time, path, kXFileTimeModification);
}

bool fileDelete(const char* path) {
    return xFileDelete(path);
}

bool fileCopy(const char* source, const char* target, bool flag) {
    if (!source || !target)
        return false;
    // One file under two names: the copy leaves it as it is.
    struct stat from, to;
    // Device and inode together identify a file, and stat follows links, so hard links and
    // symbolic links to the source are both recognised. When the target does not exist yet, stat
    // fails and the replacing copy below is used.
    if (::stat(source, &from) == 0 && ::stat(target, &to) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino)
        return xFileCopy(source, target, flag);
    // Copied beside the target and renamed over it once complete: a copy that
    // fails part way (a full disk) leaves the file that was there, not its
    // first bytes.
    ReplacingFile copy(CXTString<char>(target), true, 0);
    // The order carries the guarantee: Commit is reached only after a complete copy, so a failure
    // in either earlier step never touches the target.
    return copy.Reserve() && xFileCopy(source, copy.TemporaryPath().c_str(), flag) && copy.Commit();
}

// Only looks for a name and creates nothing, so another process can still take it before the
// caller does. Where that matters, fileCreateTmpName creates the file as it chooses.
CXTString<char> fileCreateUniqueName(const char* path, bool spaced, int) {
    if (!fileExists(path))
        return CXTString<char>(path);
    for (int n = 1;; ++n) {
        // Numbered from the original path each time, giving "model (1).obj", then "model (2).obj",
        // rather than piling up counters.
        CXTString<char> candidate = numberedName(path, n, spaced);
        if (!fileExists(candidate))
            return candidate;
    }
}

CXTString<char> fileCreateTmpName(const char* name) {
    const CXTString<char> first = temporaryFolder() + xPathGetPart(name, kXPathPartFileName);
    // Created with O_EXCL: a name someone else takes meanwhile is skipped,
    // never shared.
    CXTString<char> candidate = first;
    for (int n = 1;; ++n) {
        // Mode 0600 gives access to the owner only. The empty file stays on disk after the close
        // to hold the name; deleting it is up to the caller.
        const int descriptor = ::open(candidate, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (descriptor >= 0) {
            ::close(descriptor);
            return candidate;
        }
        // Only a taken name is worth another try. Any other error, such as a missing or read-only
        // folder, would recur for each number and the loop would never end.
        if (errno != EEXIST && errno != EISDIR)
            return CXTString<char>();
        candidate = numberedName(first, n, false);
    }
}

CXTString<char> fileCreateTmpFolder(const char* name, bool create) {
    CXTString<char> base = temporaryFolder() + (name ? name : "");
    fileRemoveSlashTermination(base);
    CXTString<char> candidate = base;
    if (create) {
        // name may contain folders of its own. They must exist before mkdir, which makes a single
        // level.
        if (!fileCreateDirectory(xPathGetPart(base, kXPathPartFolder) + "/", true))
            return CXTString<char>();
    }
    for (int n = 1;; ++n) {
        if (create) {
            // mkdir fails on any existing entry: the folder is ours alone.
            if (::mkdir(candidate, 0700) == 0)
                break;
            if (errno != EEXIST)
                return CXTString<char>();
        } else if (!fileExists(candidate)) {
            break;
        }
        // Built from base, not from the last candidate, with the number at the very end: "work",
        // "work1", "work2".
        candidate.Format("%s%d", base.GetString(), n);
    }
    fileSlashTerminate(candidate);
    return candidate;
}

bool fileCreateDirectory(const char* folder, bool withParents) {
    CXTString<char> target(folder ? folder : "");
    if (target.IsEmpty())
        return false;
    fileSlashTerminate(target);
    // A folder that is already there counts as success, with or without parents.
    if (fileDirectoryExists(target))
        return true;
    if (!withParents)
        return xDirectoryCreate(target);

    // The folder and its parents, deepest first.
    CXArray<CXTString<char> > chain;
    CFileInfo info;
    info.Init(CFileNameSpec(target));
    for (CXTString<char> level = info.GetPath(); !level.IsEmpty();) {
        chain.Add(level);
        CFileInfo parent;
        parent.Init(CFileNameSpec(level));
        level = parent.GetParentDirectory();
    }
    CXArray<CXTString<char> > created;
    // chain[0] is the folder itself, so walking from the back makes each parent before its child.
    for (int i = chain.GetSize() - 1; i >= 0; --i) {
        const CXTString<char>& level = chain[i];
        if (PathIsRoot(level) || fileDirectoryExists(level))
            continue;
        if (!xDirectoryCreate(level)) {
            // Undone in reverse, since a folder must be empty to be removed. If "/t" exists,
            // "/t/a" was made and "/t/a/b" fails, "/t/a" goes and "/t" stays, because only levels
            // made here are in created.
            for (int j = created.GetSize() - 1; j >= 0; --j)
                if (fileDirectoryExists(created[j]))
                    xDirectoryRemove(created[j]);
            return false;
        }
        created.Add(level);
    }
    return true;
}

bool fileRemoveDirectory(const char* folder, bool recurse, bool emptyFirst, const CExtensionSet* keep) {
    CXTString<char> target(folder ? folder : "");
    // Needed for the link test below: with a closing slash, lstat would report the folder behind
    // the link instead of the link.
    fileRemoveSlashTermination(target);
    if (target.IsEmpty())
        return false;
    // A link is removed itself: what it points to is outside this tree.
    if (isSymbolicLink(target))
        return xFileDelete(target);
    if (!fileDirectoryExists(target))
        return false;
    if (emptyFirst) {
        // O_NOFOLLOW makes the open fail if the folder was swapped for a link after the test
        // above. removeContentAt takes over the descriptor and closes it.
        const int descriptor = ::open(target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0 || !removeContentAt(descriptor, recurse, keep))
            return false;
    }
    return xDirectoryRemove(target);
}

uint32_t fileGetFileCount(const char* folder, bool recurse) {
    const CXTString<char> target(folder ? folder : "");
    if (!fileDirectoryExists(target))
        return 0;
    uint32_t count = 0;
    forEachEntry(target, [&](const CXTString<char>& full, const char*) {
        // Counts every entry, subfolders included: a folder with one file and a subfolder holding
        // another file gives 3 with recurse and 2 without.
        ++count;
        // Links to folders are counted, not entered: they may lead back up.
        if (recurse && isRealDirectory(full))
            count += fileGetFileCount(full, true);
    });
    return count;
}

CXTString<char> fileGetCurrentDirectory() {
    CXTString<char> folder;
    xFileGetCurrentDirectory(folder);
    return folder;
}

// Saved folders are dropped, not restored. A later push starts a new stack and registers this
// callback again.
void ReleasePathStack() {
    CXSingleLock lock(&pathLock, true);
    delete pathStack;
    pathStack = nullptr;
}

bool filePushCurrentDirectory(const char* folder) {
    bool created = false;
    bool ok;
    {
        // The current directory belongs to the whole process, so reading, saving and changing it
        // happen under one lock; otherwise two pushes could save each other's folder.
        CXSingleLock lock(&pathLock, true);
        if (!pathStack) {
            pathStack = new CXArray<CXTString<char> >;
            created = true;
        }
        // Saved before the change and kept even if the change fails, so each push needs its pop
        // whatever push returned.
        pathStack->Add(fileGetCurrentDirectory());
        ok = xFileSetCurrentDirectory(folder);
    }
    // Registered after the lock is released, so pathLock is not held while calling into the exit
    // callback code, whose callback takes the same lock.
    if (created)
        AddApplicationExitCallback(ReleasePathStack, 0);
    return ok;
}

bool filePopCurrentDirectory() {
    CXSingleLock lock(&pathLock, true);
    if (!pathStack || pathStack->GetSize() == 0)
        return false;
    const int top = pathStack->GetSize() - 1;
    const bool ok = xFileSetCurrentDirectory((*pathStack)[top]);
    // The entry goes even when its folder could not be entered, for instance because it was
    // deleted; the next pop then continues with the one below.
    pathStack->RemoveAt(top);
    return ok;
}

}  // namespace kelvane
