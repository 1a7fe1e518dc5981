// The OS file layer: every file-system access of the system goes through these
// free functions (stdio streams, POSIX calls, realpath) and the Path* helpers.
// Paths are UTF-8 with '/' as separator. Nothing here throws: results are
// bool, -1 or null, and errno stays as the C library left it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

// Open flags; the file classes use the same values.
enum XFileOpenFlags : uint32_t {
    kXFileRead = 0x0,
    kXFileWrite = 0x1,
    kXFileReadWrite = 0x2,
    kXFileShare = 0x40,       // take no lock; without it the file is locked exclusively
    kXFileCreate = 0x1000,
    kXFileNoTruncate = 0x2000,  // with create: keep an existing file's bytes
    kXFileText = 0x4000,
    kXFileBinary = 0x8000,
};

// Attribute bits of xFileInfo.
enum XFileAttributes : uint32_t {
    kXFileAttrReadable = 0x1,   // the owner may read
    kXFileAttrReadOnly = 0x2,   // the owner may not write
    kXFileAttrDirectory = 0x8,
};

// Which time of a file xFileGetTime / xFileSetTime work on.
enum XFileTimeType : int {
    kXFileTimeCreation = 1,  // the status-change time stands for it
    kXFileTimeModification = 2,
    kXFileTimeAccess = 3,
};

struct xFileInfo {
    uint32_t attributes = 0;
    uint64_t size = 0;
};

struct xFileFindInfo {
    CXTString<char> name;  // the entry's name without folder
    xFileInfo info;
};

struct XDIR;  // search handle of xFileFindInit

enum XPATH_QUALIFY : int {
    kXPathNotEmpty = 1,
    kXPathRelative = 2,
    kXPathRoot = 3,
    kXPathDirectory = 4,
    kXPathURL = 5,
};

enum XPATH_GETPART : int {
    kXPathPartRoot = 0,
    kXPathPartFolder = 1,
    kXPathPartFileName = 2,
    kXPathPartName = 3,       // same as the file name
    kXPathPartDirectory = 4,  // same as the folder
    kXPathPartExtension = 5,
    kXPathPartWithoutExtension = 6,
    kXPathPartCanonical = 7,
    kXPathPartNone = 8,
};

// Files. A handle is the stdio stream; a null stream fails harmlessly.
KELVANE_API FILE* xFileOpen(const char* path, uint32_t flags);
KELVANE_API bool xFileClose(FILE* stream);
KELVANE_API int64_t xFileRead(FILE* stream, void* buffer, uint64_t size);
KELVANE_API int64_t xFileWrite(FILE* stream, const void* data, uint64_t size);
KELVANE_API bool xFileFlush(FILE* stream);
KELVANE_API bool xFileIsValid(FILE* stream);
// origin 0 begin, 2 end, anything else current; the new position or -1.
KELVANE_API int64_t xFileSeek(FILE* stream, int64_t offset, int origin);
KELVANE_API int64_t xFileGetPosition(FILE* stream);
KELVANE_API int64_t xFileGetSize(FILE* stream);
KELVANE_API bool xFileSetSize(FILE* stream, int64_t size);
inline FILE* xFileGetHandleFromStream(FILE* stream) { return stream; }
inline FILE* xFileGetStreamFromHandle(FILE* handle) { return handle; }
// Copies the bytes of source into destination (created or truncated). The
// source is opened first: a missing source leaves the destination untouched.
// The flag has no effect. True only when every byte arrived.
KELVANE_API bool xFileCopy(const char* source, const char* destination, bool flag);
KELVANE_API bool xFileDelete(const char* path);
KELVANE_API bool xFileGetInfo(const char* path, xFileInfo& info);
// File times in whole seconds since 1970 (XFileTimeType).
KELVANE_API bool xFileGetTime(time_t& time, const char* path, int type);
KELVANE_API bool xFileSetTime(time_t time, const char* path, int type);
// The value of TMPDIR as it stands, or "/tmp/" when it is not set; always true.
KELVANE_API bool xFileGetTmpFolder(CXTString<char>& folder);
KELVANE_API bool xFileSetCurrentDirectory(const char* path);
// The working folder ending in '/'; false and empty when it cannot be read.
KELVANE_API bool xFileGetCurrentDirectory(CXTString<char>& folder);
// The running program's full path; its file name is lower-cased (the product
// name comes from it), its folder keeps its case so that it still exists.
KELVANE_API CXTString<char> xFileGetRunningApplicationName();
// No OS error is translated into a file-exception cause here: always 0.
KELVANE_API int xFileGetLastErrorException();
// No OS error text on this platform: false, the string unchanged.
KELVANE_API bool xGetLastOSErrorString(CXTString<char>& text);

// Directories and search.
KELVANE_API bool xDirectoryCreate(const char* path);
KELVANE_API bool xDirectoryRemove(const char* path);
KELVANE_API XDIR* xFileFindInit(const char* pattern, xFileFindInfo& info);
KELVANE_API bool xFileFindNext(XDIR* search, xFileFindInfo& info);
KELVANE_API bool xFileFindClose(XDIR* search);

// Paths. The char* forms work in place.
KELVANE_API bool PathIsURL(const char* path);
KELVANE_API bool PathIsRelative(const char* path);
KELVANE_API bool PathIsRoot(const char* path);
KELVANE_API bool PathIsValidDirectory(const char* path);
inline bool PathIsUNC(const char*) { return false; }
inline bool PathIsNetworkPath(const char*) { return false; }
KELVANE_API bool PathStripToRoot(char* path);
KELVANE_API bool PathStripPath(char* path);
KELVANE_API bool PathRemoveExtension(char* path);
KELVANE_API bool PathRemoveFileSpec(char* path);
KELVANE_API CXTString<char> PathFindFileName(const char* path);
KELVANE_API CXTString<char> PathFindExtension(const char* path);
// out += realpath of path, or path itself when it cannot be resolved; always true.
KELVANE_API bool PathCanonicalize(CXTString<char>& out, const char* path);
KELVANE_API bool xPathQualify(const char* path, int quality);
KELVANE_API int xPathQualifyURL(const char* path);
KELVANE_API CXTString<char> xPathGetPart(const char* path, int part, bool* ok = nullptr);
KELVANE_API CXTString<char> xPathConvertToAbsolutePath(const char* base, const char* path);
KELVANE_API void xPathSlashTerminate(CXTString<char>& path);

// Rectangle helpers kept for interface compatibility: each does nothing and
// returns false on this platform.
struct XRECT {
    int32_t left, top, right, bottom;
};
struct XPOINT {
    int32_t x, y;
};
inline bool xIsRectEmpty(const XRECT*) { return false; }
inline bool xSetRectEmpty(XRECT*) { return false; }
inline bool xSetRect(XRECT*, int, int, int, int) { return false; }
inline bool xPtInRect(const XRECT*, XPOINT) { return false; }
inline bool xCopyRect(XRECT*, const XRECT*) { return false; }
inline bool xEqualRect(const XRECT*, const XRECT*) { return false; }
inline bool xIntersectRect(XRECT*, const XRECT*, const XRECT*) { return false; }
inline bool xSubtractRect(XRECT*, const XRECT*, const XRECT*) { return false; }
inline bool xUnionRect(XRECT*, const XRECT*, const XRECT*) { return false; }
inline bool xInflateRect(XRECT*, int, int) { return false; }
inline bool xOffsetRect(XRECT*, int, int) { return false; }

}  // namespace kelvane
