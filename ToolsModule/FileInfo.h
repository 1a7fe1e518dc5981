// File names between callers and the file-type registry. CFileNameSpec pairs a
// name with a class code and remembers whether the class came from the
// extension (only then may another parser of that extension be tried).
// CFileInfo parses a name once into root, folder, name, extension and URL
// query, classifies it and carries the registry row that reads or writes it.
#pragma once

#include <cstdint>

#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class KELVANE_API CFileNameSpec {
public:
    CFileNameSpec() = default;
    CFileNameSpec(const CXTString<char>& name, uint32_t fileClass = 0);
    CFileNameSpec(const char* name, uint32_t fileClass = 0);
    CFileNameSpec& operator=(const CXTString<char>& name);
    CFileNameSpec& operator=(const char* name);

    // 0 looks the class up from the name's extension.
    void SetClass(uint32_t fileClass);
    bool IsSameFile(const CFileNameSpec& other) const;
    const CXTString<char>& GetFileName() const { return m_name; }
    uint32_t GetClass() const { return m_class; }
    bool IsClassFromExtension() const { return m_classFromExtension; }
    operator const char*() const { return m_name; }
    operator CXTString<char>() const { return m_name; }

private:
    void SetName(const char* name);

    CXTString<char> m_name;  // '\' turned into '/'
    uint32_t m_class = 0;
    bool m_classFromExtension = true;
};

// Hint given to CFileInfo::Init.
enum _FILENAME_TYPE : int {
    kFileNameAuto = 0,            // the name decides
    kFileNameSettled = 1,         // no folder part is computed
    kFileNameSettledFolder = 2,   // a folder, path settled
    kFileNameAuto2 = 3,
    kFileNameKeepRelative = 4,    // a relative folder stays relative
    kFileNameURL = 5,
};

// Flags of CFileInfo.
enum FileInfoFlags : uint32_t {
    kFileInfoFolder = 0x1,
    kFileInfoUNC = 0x2,
    kFileInfoURL = 0x8,
    kFileInfoPathSettled = 0x1000,
    kFileInfoUNCTested = 0x2000,
    kFileInfoKeepRelative = 0x8000,
    kFileInfoMayTryNext = 0x10000,
    kFileInfoManyClaimants = 0x100000,
};

class KELVANE_API CFileInfo {
public:
    KELVANE_DECLARE_XALLOC

    CFileInfo();
    virtual ~CFileInfo() = default;

    void Init(const CFileNameSpec& spec, int type = kFileNameAuto);

    const CXTString<char>& GetCompleteName() const { return m_completeName; }
    const CXTString<char>& GetRoot() const { return m_root; }
    const CXTString<char>& GetPath() const { return m_path; }
    const CXTString<char>& GetNameWithoutExt() const { return m_name; }
    const CXTString<char>& GetExtension() const { return m_extension; }
    CXTString<char> GetName() const { return m_name + m_extension; }
    CXTString<char> GetPathWithoutRoot() const;
    CXTString<char> GetQuery(bool withMark = false) const;
    uint32_t GetClass() const { return m_class; }
    uint32_t GetProperties() const { return m_properties; }
    uint32_t GetKindOf() const { return m_properties & kFileKindMask; }
    uint32_t GetLoader() const { return m_loader; }
    uint32_t GetSaver() const { return m_saver; }
    InitIoCallback GetInitIoCallback() const { return m_initIoCallback; }
    uint32_t GetParserNbr() const;
    uint32_t GetParserIndex() const { return m_parserIndex; }
    uint32_t GetFlags() const { return m_flags; }

    bool IsDirectory() const { return (m_flags & kFileInfoFolder) != 0; }
    bool IsFile() const { return !IsDirectory(); }
    bool IsURL() const { return (m_flags & kFileInfoURL) != 0; }
    bool IsUNCPath();

    CXTString<char> GetTopDirectory() const;
    CXTString<char> GetParentDirectory() const;
    // The last run of digits of the name: its value (0xFFFFFFFF when none),
    // the digits, and the name with the run replaced by "*" (star) or removed.
    uint32_t GetDigitInfo(CXTString<char>& pattern, CXTString<char>& digits, bool star) const;
    bool IsSameFile(const char* other) const;
    bool IsSameDir(const char* other) const;

    bool CanTryAnotherParser() const { return (m_flags & kFileInfoMayTryNext) != 0; }
    bool TryNextParser();

private:
    void TakeRow(const CFileExt& row);

    CXTString<char> m_completeName;
    CXTString<char> m_name;
    CXTString<char> m_path;
    CXTString<char> m_query;
    CXTString<char> m_extension;
    CXTString<char> m_root;
    uint32_t m_loader = kParserNone;
    uint32_t m_saver = kParserNone;
    uint32_t m_class = 0;
    uint32_t m_properties = 0;
    InitIoCallback m_initIoCallback = nullptr;
    uint32_t m_parserIndex = 0;
    uint32_t m_flags = 0;
    int32_t m_dotPosition = -1;
    int32_t m_slashPosition = -1;
    int32_t m_queryPosition = -1;
    uint32_t m_length = 0;
};

}  // namespace kelvane
