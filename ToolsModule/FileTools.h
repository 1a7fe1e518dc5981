// Path utilities: the file* functions that take paths apart, build file and
// folder names, relate paths to each other, create and remove folders and
// normalise extension lists typed by a user. Paths use '/' and folders end in
// '/'; path comparisons ignore case. Functions that touch the disk go through
// the OS file layer.
#pragma once

#include <cstdint>
#include "CommonClass/Hash.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

// A set of lower-case patterns or extensions ("*.obj").
typedef CHashTable<CXTString<char> > CExtensionSet;

// Flags of fileIsValidFileName.
enum FileNameCheck : uint32_t {
    kFileNameBare = 0x1,             // a name without folder: none of * ? " < > | : / '\'
    kFileNamePath = 0x2,             // a path: none of * ? " < > | and an existing root
    kFileNameRelativeAllowed = 0x4,  // with 0x2: a relative path needs no root
    kFileNameEmptyAllowed = 0x8,
};

// Name parts (no disk access unless noted).
KELVANE_API CXTString<char> fileGetRoot(const char* path);
KELVANE_API CXTString<char> fileStripName(const char* path);
KELVANE_API CXTString<char> fileStripPath(const char* path, bool withoutExtension = false);
KELVANE_API CXTString<char> fileStripPathAndExtension(const char* path);
KELVANE_API CXTString<char> fileRemoveExtension(const char* path);
KELVANE_API CXTString<char> fileGetExtension(const char* name);
KELVANE_API CXTString<char> fileCompactPath(const char* path, int maxLength);
KELVANE_API CXTString<char> fileCutName(const char* name, int maxLength);
KELVANE_API CXTString<char> fileTopDirectory(const char* path);
KELVANE_API bool fileGetParentDirectory(CXTString<char>& path);
KELVANE_API bool fileConvertSlash(CXTString<char>& path);
KELVANE_API bool fileIsSlashTerminated(const char* path);
KELVANE_API void fileSlashTerminate(CXTString<char>& path);
KELVANE_API void fileRemoveSlashTermination(CXTString<char>& path);
KELVANE_API bool fileIsPathRelative(const char* path);
KELVANE_API bool fileIsUNCPath(const char* path);
// A name ending in '/' is a folder without a disk test unless onDiskOnly.
KELVANE_API bool fileIsDirectory(const char* name, bool onDiskOnly = false);
KELVANE_API CXTString<char> fileMakeAbsolutePath(const char* base, const char* path, bool slash = false);
KELVANE_API bool fileMakePathShortest(CXTString<char>& path);
KELVANE_API CXTString<char> fileMakeRelativePath(const char* base, const char* path, bool bare = false,
                                                 int type = 0);
KELVANE_API int fileCompareDirectory(const char* a, const char* b);
KELVANE_API bool fileIsSameFile(const char* a, const char* b);
KELVANE_API bool fileIsSameDir(const char* a, const char* b);
KELVANE_API bool fileIsValidFileName(const char* name, uint32_t flags);
KELVANE_API bool fileMatchWilcards(const char* name, const char* pattern, bool caseSensitive = false);
KELVANE_API bool fileMatchWilcards(const char* name, const CExtensionSet& patterns);
KELVANE_API CXTString<char> fileCleanExtensionList(const char* list, bool extensionMode, CExtensionSet* set);
KELVANE_API uint32_t fileGetHashFromExtensionList(CXTString<char>& list, CExtensionSet& set, bool extensionMode);

// Disk access.
KELVANE_API bool fileExists(const char* path);
KELVANE_API bool fileDirectoryExists(const char* path);
// All bits set when nothing exists at the path.
KELVANE_API uint64_t fileGetSize(const char* path);
KELVANE_API bool fileGetCreationDate(const char* path, CXTime& time);
KELVANE_API bool fileGetLastWriteDate(const char* path, CXTime& time);
// The creation time cannot be set here: always false.
KELVANE_API bool fileSetCreationDate(const char* path, const CXTime& time);
KELVANE_API bool fileSetLastWriteDate(const char* path, const CXTime& time);
KELVANE_API bool fileDelete(const char* path);
KELVANE_API bool fileCopy(const char* source, const char* target, bool flag = false);
// The path itself when nothing exists there, else the first free name with
// " (n)" (spaced) or "n" before the extension.
KELVANE_API CXTString<char> fileCreateUniqueName(const char* path, bool spaced = true, int unused = 0);
// A new empty file in the temporary folder, created exclusively so that no
// one else can take the name between the choice and the creation; empty when
// no file could be created.
KELVANE_API CXTString<char> fileCreateTmpName(const char* name);
// A free folder name in the temporary folder, ending in '/'; with create the
// folder is made exclusively (empty when that fails).
KELVANE_API CXTString<char> fileCreateTmpFolder(const char* name, bool create);
// With parents, what this call created is removed again when a level fails.
KELVANE_API bool fileCreateDirectory(const char* folder, bool withParents = true);
// Symbolic links met inside are removed themselves, never followed.
KELVANE_API bool fileRemoveDirectory(const char* folder, bool recurse = true, bool emptyFirst = true,
                                     const CExtensionSet* keep = nullptr);
KELVANE_API uint32_t fileGetFileCount(const char* folder, bool recurse);
KELVANE_API CXTString<char> fileGetCurrentDirectory();
KELVANE_API bool filePushCurrentDirectory(const char* folder);
KELVANE_API bool filePopCurrentDirectory();
// Exit callback: frees the stack of saved current directories.
KELVANE_API void ReleasePathStack();

}  // namespace kelvane
