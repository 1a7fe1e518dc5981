// The file-type registry: one CFileExt row per file format (description,
// extensions, class code, property flags, how its reader and writer are made)
// and, for every extension, the ordered list of classes that claim it, so that
// a file name leads to a class and, when that parser fails, to the next one.
#pragma once

#include <cstdint>

#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

// How a row's reader or writer is created.
constexpr uint32_t kParserBuiltIn = xFourCC("DEIP");  // the I/O class makes it itself
constexpr uint32_t kParserPlugin = xFourCC("PLGP");   // the row's init callback makes it
constexpr uint32_t kParserNone = xFourCC("UNKN");

constexpr uint32_t kFileClassWavefront = xFourCC("WAVF");
constexpr uint32_t kFileClass3DIF = xFourCC("3DIF");
constexpr uint32_t kFileClassFolder = 0x100000;  // CFileInfo's class of a folder; no row bears it

// Property flags of a row.
enum FileExtProperties : uint32_t {
    kFileReadable = 0x1,
    kFileWritable = 0x2,
    kFileCountsReadable = 0x4,  // counts as readable where a reader is looked for
    kFileCountsWritable = 0x8,
    kFileListed = 0x10,  // set on built-in and plug-in rows; never tested
    kFileReaderDialog = 0x20,
    kFileReaderDialogMandatory = 0x40,
    kFileWriterDialog = 0x80,
    kFileWriterDialogMandatory = 0x100,
    kFileFirstClaimant = 0x800,  // goes to the front of its extensions' lists
    kFileKindMask = 0xFF000,
    kFileKindBitmap = 0x1000,
    kFileKind3D = 0x4000,
};

typedef bool (*InitIoCallback)(uint32_t command, void* argument);

// One format row, copied by value.
struct KELVANE_API CFileExt {
    CXTString<char> description;  // Insert puts "EXT - " in front
    CXTString<char> extensions;   // ".a|.b", lower case, the first is the main one
    uint32_t fileClass = 0;
    uint32_t properties = 0;
    uint32_t loader = kParserNone;
    uint32_t saver = kParserNone;
    InitIoCallback initIoCallback = nullptr;
};

// Row of the built-in table.
struct RegisteredExtension {
    const char* description;
    const char* extension;  // null ends the table
    uint32_t fileClass;
    uint32_t properties;
};

typedef CXArray<uint32_t> CFileClassList;

class KELVANE_API CRegisteredFile : public CHashMap<uint32_t, uint32_t, CFileExt> {
public:
    KELVANE_DECLARE_XALLOC

    CRegisteredFile() = default;
    ~CRegisteredFile() override;
    CRegisteredFile(const CRegisteredFile&) = delete;
    CRegisteredFile& operator=(const CRegisteredFile&) = delete;

    // Adds or replaces the row of a class; the row's texts are rewritten in
    // place. True when the class was new.
    bool Insert(uint32_t fileClass, CFileExt& row);
    void Remove(uint32_t fileClass);
    // The index-th claimant of the extension (compared in lower case).
    bool GetFileInfo(const char* extension, CFileExt& row, uint32_t index = 0);
    uint32_t GetParserNbr(const char* extension);
    bool IsRecognized(const char* extension);
    // The stored row of a class, changed in place (fileUnregisterFile).
    bool UpdateRow(uint32_t fileClass, const CFileExt& row);

    CHashMap<CXTString<char>, CXTString<char> const&, CFileClassList*> extensionIndex;
    CXCriticalSection lock;
};

// The one registry; null until first use.
extern KELVANE_API CRegisteredFile* registeredFiles;

KELVANE_API const RegisteredExtension* fileGetRegisteredExtensions();
KELVANE_API void fileRegisterFiles();
KELVANE_API void fileUnregisterFiles();
KELVANE_API bool fileRegisterFile(CFileExt& row);
// what: 1 drop the reader, 2 drop the writer, 3 remove the class.
KELVANE_API void fileUnregisterFile(uint32_t fileClass, uint32_t what);
KELVANE_API uint32_t fileGetClass(const char* fileName);
KELVANE_API bool fileGetFileExt(const char* extension, CFileExt& row);
KELVANE_API bool fileGetExtensionInfo(uint32_t fileClass, CFileExt& row);
KELVANE_API uint32_t fileGetProperties(const char* fileName);
KELVANE_API uint32_t fileGetProperties(uint32_t fileClass);
KELVANE_API uint32_t fileGetKindOf(const char* fileName);
KELVANE_API uint32_t fileGetKindOf(uint32_t fileClass);
KELVANE_API uint32_t fileGetLoader(const char* fileName);
KELVANE_API uint32_t fileGetSaver(const char* fileName);
KELVANE_API CXTString<char> fileGetMainExtension(uint32_t fileClass);
KELVANE_API CXTString<char> fileGetMainExtension(const char* fileName);
KELVANE_API uint32_t FileClassExtensionToArray(const char* extensions, CXArray<CXTString<char> >& array,
                                               bool wildcard);
KELVANE_API uint32_t fileGetExtensionArray(uint32_t fileClass, CXArray<CXTString<char> >& array, bool wildcard);
KELVANE_API uint32_t fileGetExtensionArrayByProperty(uint32_t mask, CXArray<CXTString<char> >& array,
                                                     bool wildcard, bool mainOnly);
// A new array of copies of the matching rows sorted by description, freed with
// fileFreeRegisteredFiles; null and count 0 when none match.
KELVANE_API CFileExt* fileGetRegisteredFiles(uint32_t& count, uint32_t mask);
KELVANE_API void fileFreeRegisteredFiles(CFileExt* rows, uint32_t count);
KELVANE_API int CompareDescription(const CFileExt* a, const CFileExt* b);
KELVANE_API uint32_t fileFindParser(const char* fileName, uint32_t mask);

}  // namespace kelvane
