// CXFileFind over the OS layer's folder search.
#include "ToolsModule/XFileFind.h"

#include <cstring>

#include "ToolsModule/FileTools.h"

namespace kelvane {

// Runs a folder search with one entry of lookahead: FindFile fetches the first match into m_next,
// and FindNextFile shifts it into m_current before fetching another. The getters read m_current,
// so they describe a real entry only after FindFile and then FindNextFile.
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXFileFind, CXObject, kSchemaNotSerializable)

CXFileFind::~CXFileFind() {
    Close();
}

bool CXFileFind::FindFile(const char* pattern) {
    Close();
    if (!pattern)
        pattern = "*.*";
    m_current = xFileFindInfo();
    m_next = xFileFindInfo();
    m_search = xFileFindInit(pattern, m_next);
    if (!m_search)
        return false;
    m_hasNext = true;
    // Made absolute once, so later changes of the current directory don't alter GetFilePath.
    m_root = fileStripName(fileMakeAbsolutePath(fileGetCurrentDirectory(), pattern));
    return true;
}

bool CXFileFind::FindNextFile() {
    if (!m_search || !m_hasNext)
        return false;
    m_current = m_next;
    // With a single match the first call already returns false, yet m_current is valid: callers
    // must handle the entry before stopping.
    m_hasNext = xFileFindNext(m_search, m_next);
    return m_hasNext;
}

CXTString<char> CXFileFind::GetFileName() const {
    return m_search ? m_current.name : CXTString<char>();
}

CXTString<char> CXFileFind::GetFilePath() const {
    return m_search ? m_root + m_current.name : CXTString<char>();
}

uint64_t CXFileFind::GetFileLength() const {
    return m_search ? m_current.info.size : 0;
}

bool CXFileFind::AreFileAttributesSet(uint32_t mask, bool all) const {
    if (!m_search)
        return false;
    const uint32_t present = m_current.info.attributes & mask;
    // Attributes 0x3 with mask 0x6 leave 0x2: false for all, true for any.
    return all ? present == mask : present != 0;
}

bool CXFileFind::IsDots() const {
    const char* name = m_current.name;
    return AreFileAttributesSet(kXFileAttrDirectory, true) &&
           (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0);
}

void CXFileFind::Close() {
    m_root.Empty();
    if (m_search)
        xFileFindClose(m_search);
    // Nulling the handle lets Close run again without releasing it twice.
    m_search = nullptr;
    m_hasNext = false;
}

}  // namespace kelvane
