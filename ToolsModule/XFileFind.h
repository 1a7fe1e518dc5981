// CXFileFind: enumerates the entries of a folder that match a wildcard
// (fnmatch rules without flags, so "*.*" matches only names with a '.').
// The search always holds the next entry ahead of the current one.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

class KELVANE_API CXFileFind : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXFileFind)

    CXFileFind() = default;
    ~CXFileFind() override;
    CXFileFind(const CXFileFind&) = delete;
    CXFileFind& operator=(const CXFileFind&) = delete;

    // A null pattern means "*.*"; false when nothing matches.
    bool FindFile(const char* pattern = nullptr);
    // Moves to the next entry; false once the last entry has become current.
    bool FindNextFile();
    CXTString<char> GetFileName() const;
    CXTString<char> GetFilePath() const;
    uint64_t GetFileLength() const;
    bool AreFileAttributesSet(uint32_t mask, bool all) const;
    bool IsDirectory() const { return AreFileAttributesSet(kXFileAttrDirectory, true); }
    bool IsDots() const;
    void Close();

private:
    xFileFindInfo m_current;
    xFileFindInfo m_next;
    CXTString<char> m_root;  // ends with '/'
    XDIR* m_search = nullptr;
    bool m_hasNext = false;
};

}  // namespace kelvane
