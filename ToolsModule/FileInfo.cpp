// CFileNameSpec and CFileInfo.
#include "ToolsModule/FileInfo.h"

#include <algorithm>

#include "ToolsModule/FileTools.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

namespace {

// GetDigitInfo returns this when a name has no digit. Real values are capped one below it, so the
// two cannot be confused.
constexpr uint32_t kNoDigits = 0xFFFFFFFF;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// ---------------------------------------------------------------- CFileNameSpec

CFileNameSpec::CFileNameSpec(const CXTString<char>& name, uint32_t fileClass) {
    SetName(name);
    SetClass(fileClass);
}

CFileNameSpec::CFileNameSpec(const char* name, uint32_t fileClass) {
    SetName(name);
    SetClass(fileClass);
}

CFileNameSpec& CFileNameSpec::operator=(const CXTString<char>& name) {
    SetName(name);
    // The name has to be set first, since class 0 is looked up from m_name. An assignment also
    // drops a class given earlier by the caller.
    SetClass(0);
    return *this;
}

CFileNameSpec& CFileNameSpec::operator=(const char* name) {
    SetName(name);
    SetClass(0);
    return *this;
}

void CFileNameSpec::SetName(const char* name) {
    m_name = name ? name : "";
    fileConvertSlash(m_name);
}

void CFileNameSpec::SetClass(uint32_t fileClass) {
    // Records how the class was asked for, not what the lookup found: the flag is true even if the
    // extension yields no class.
    m_classFromExtension = fileClass == 0;
    m_class = fileClass ? fileClass : fileGetClass(m_name);
}

bool CFileNameSpec::IsSameFile(const CFileNameSpec& other) const {
    return m_class == other.m_class && m_name.CompareNoCase(other.m_name) == 0;
}

// ---------------------------------------------------------------- CFileInfo

CFileInfo::CFileInfo() {
    fileRegisterFiles();
}

// Leaves m_class alone. Init keeps the class of the spec, and TryNextParser sets the new one
// itself.
void CFileInfo::TakeRow(const CFileExt& row) {
    m_properties = row.properties;
    m_loader = row.loader;
    m_saver = row.saver;
    m_initIoCallback = row.initIoCallback;
}

void CFileInfo::Init(const CFileNameSpec& spec, int type) {
    // Every field is reset first, so one object can parse several names in turn.
    m_completeName = spec.GetFileName();
    fileConvertSlash(m_completeName);
    m_name.Empty();
    m_path.Empty();
    m_query.Empty();
    m_extension.Empty();
    m_root.Empty();
    m_flags = 0;
    m_properties = 0;
    m_class = spec.GetClass();
    m_loader = m_saver = kParserNone;
    m_initIoCallback = nullptr;
    m_parserIndex = 0;

    // An alias, not a copy: the folder branch below assigns m_completeName and returns at once,
    // because the positions no longer fit the name after that.
    const CXTString<char>& name = m_completeName;
    m_length = static_cast<uint32_t>(name.GetLength());
    m_queryPosition = name.ReverseFind('?');
    // The dot is searched before the '?', so a dot inside a query is not taken for the extension:
    // "a.b?x=1.5" gives position 1.
    m_dotPosition = (m_queryPosition >= 0 ? name.Left(m_queryPosition) : name).ReverseFind('.');
    m_slashPosition = name.ReverseFind('/');

    switch (type) {
    case kFileNameSettled:
        m_flags |= kFileInfoPathSettled;
        break;
    case kFileNameSettledFolder:
        m_flags |= kFileInfoPathSettled | kFileInfoFolder;
        break;
    case kFileNameURL:
        m_flags |= kFileInfoURL;
        break;
    case kFileNameKeepRelative:
        m_flags |= kFileInfoKeepRelative;
        [[fallthrough]];
    default:
        // The URL test comes first, so the directory test is not made for a URL. A name without
        // any '/' is not tested as a folder either.
        if (PathIsURL(name))
            m_flags |= kFileInfoURL;
        else if (m_slashPosition >= 0 &&
                 (m_slashPosition == static_cast<int32_t>(m_length) - 1 || PathIsValidDirectory(name)))
            m_flags |= kFileInfoFolder;
        break;
    }
    if (name.IsEmpty())
        return;

    // Taken from the name as written, before a relative folder is completed below.
    m_root = xPathGetPart(name, kXPathPartRoot);

    // For "sub/part.stp" the slash is at 3, so the folder is "sub/", and the current directory is
    // put before it if it counts as relative. The complete name of a file is not changed by this.
    // Settled names skip the block and keep an empty path.
    if (!(m_flags & kFileInfoPathSettled)) {
        if (IsDirectory())
            m_path = name;
        else if (m_slashPosition >= 0)
            m_path = name.Left(m_slashPosition + 1);
        // A URL's folder is no folder of this machine: it stays as written.
        if (PathIsRelative(m_path) && !IsURL() && !(m_flags & kFileInfoKeepRelative))
            m_path = fileGetCurrentDirectory() + m_path;
        if (!m_path.IsEmpty())
            fileSlashTerminate(m_path);
    }
    m_flags |= kFileInfoPathSettled;

    if (IsURL() && m_queryPosition >= 0)
        m_query = name.Mid(m_queryPosition + 1);

    // A folder gets the folder class whatever the spec said, and no registry row: its properties
    // stay 0 and its loader and saver kParserNone.
    if (IsDirectory()) {
        m_class = kFileClassFolder;
        if (!m_path.IsEmpty())
            m_completeName = m_path;
        return;
    }

    // Only a URL has a query; in a local name the '?' belongs to the name.
    const bool hasQuery = IsURL() && m_queryPosition >= 0;
    const int end = hasQuery ? m_queryPosition : static_cast<int>(m_length);
    // A dot in a folder is no extension: "v1.2/readme" has its dot at 2 and its slash at 4.
    const bool dotInName = m_dotPosition > m_slashPosition;
    const int nameStart = m_slashPosition + 1;
    // A query that starts before the last '/' takes the whole name with it.
    const int nameEnd = std::max(nameStart, dotInName ? m_dotPosition : end);
    // "/a/part.v2.stp" has its slash at 2 and its last dot at 10: the name is the 7 characters
    // from 3, "part.v2", and the extension is ".stp". The extension keeps its dot, so GetName can
    // simply join the two.
    m_name = name.Mid(nameStart, nameEnd - nameStart);
    if (dotInName)
        m_extension = name.Mid(m_dotPosition, end - m_dotPosition);

    CFileExt row;
    // The row of the class goes before the first claimant of the extension; otherwise a class
    // named by the caller could get the row of another format.
    bool found = m_class != 0 && fileGetExtensionInfo(m_class, row);
    if (!found && registeredFiles)
        found = registeredFiles->GetFileInfo(m_extension, row, 0);
    if (found) {
        TakeRow(row);
        if (GetParserNbr() > 1) {
            m_flags |= kFileInfoManyClaimants;
            // A class chosen by the caller is not exchanged for another claimant, so only a
            // looked-up class gets this flag.
            if (spec.IsClassFromExtension())
                m_flags |= kFileInfoMayTryNext;
        }
    }
}

CXTString<char> CFileInfo::GetPathWithoutRoot() const {
    if (m_root.IsEmpty())
        return m_path;
    // With root "C:/" and path "C:/a/b/" the result is "a/b/". A root that does not occur in the
    // path gives an empty string.
    const int at = m_path.Find(m_root);
    if (at < 0)
        return CXTString<char>();
    return m_path.Mid(at + m_root.GetLength());
}

CXTString<char> CFileInfo::GetQuery(bool withMark) const {
    if (!IsURL() || m_queryPosition < 0)
        return CXTString<char>();
    // With the mark, a URL that ends in '?' gives "?", while one without a query gives an empty
    // string.
    return withMark ? "?" + m_query : m_query;
}

uint32_t CFileInfo::GetParserNbr() const {
    fileRegisterFiles();
    // Counts the claimants of the extension, not of the class; 0 when there is no registry.
    return registeredFiles ? registeredFiles->GetParserNbr(m_extension) : 0;
}

bool CFileInfo::IsUNCPath() {
    if (!(m_flags & kFileInfoUNCTested)) {
        // Set before the test and for either outcome, so the path is tested once per name. Init
        // clears the flags, and with them the remembered answer.
        m_flags |= kFileInfoUNCTested;
        if (PathIsUNC(m_completeName))
            m_flags |= kFileInfoUNC;
    }
    return (m_flags & kFileInfoUNC) != 0;
}

CXTString<char> CFileInfo::GetTopDirectory() const {
    CXTString<char> folder = m_path;
    fileRemoveSlashTermination(folder);
    // "/a/b/" becomes "/a/b" and gives "b". Without a slash ReverseFind returns -1, and Mid(0)
    // takes the whole text.
    return folder.Mid(folder.ReverseFind('/') + 1);
}

CXTString<char> CFileInfo::GetParentDirectory() const {
    CXTString<char> folder = m_path;
    fileRemoveSlashTermination(folder);
    const int slash = folder.ReverseFind('/');
    // "/a/b/" gives "/a/", still terminated; a single folder such as "a/" has no parent and gives
    // an empty string.
    return slash < 0 ? CXTString<char>() : folder.Left(slash + 1);
}

uint32_t CFileInfo::GetDigitInfo(CXTString<char>& pattern, CXTString<char>& digits, bool star) const {
    // Searches backwards, so the last run counts. "part012_v" gives end 7 and start 4: digits
    // "012", value 12, pattern "part*_v" with star and "part_v" without.
    int end = m_name.GetLength();
    while (end > 0 && !isDigit(m_name[end - 1]))
        --end;
    // No digit was found: the pattern is the plain name, without a "*" even when star is set.
    if (end == 0) {
        pattern = m_name;
        digits.Empty();
        return kNoDigits;
    }
    int start = end;
    while (start > 0 && isDigit(m_name[start - 1]))
        --start;
    digits = m_name.Mid(start, end - start);
    // Saturates below the "no digits" value instead of wrapping.
    uint64_t value = 0;
    for (int i = 0; i < digits.GetLength(); ++i) {
        value = value * 10 + static_cast<uint64_t>(digits[i] - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the run is.
        // "4294967295" gives 4294967294, while digits keeps the full text.
        if (value >= kNoDigits) {
            value = kNoDigits - 1;
            break;
        }
    }
    pattern = m_name.Left(start);
    if (star)
        pattern += '*';
    pattern += m_name.Mid(end);
    return static_cast<uint32_t>(value);
}

bool CFileInfo::IsSameFile(const char* other) const {
    CFileInfo parsed;
    // Parsed the same way as a name given to Init, so slashes and folder endings are alike on both
    // sides. The class is not compared, and a relative file name does not match its absolute form.
    parsed.Init(CFileNameSpec(other));
    return m_completeName.CompareNoCase(parsed.m_completeName) == 0;
}

bool CFileInfo::IsSameDir(const char* other) const {
    CFileInfo parsed;
    parsed.Init(CFileNameSpec(other));
    // Compares the folder parts. A name without a final '/' that is no existing directory counts
    // as a file, so its parent folder is compared.
    return m_path.CompareNoCase(parsed.m_path) == 0;
}

bool CFileInfo::TryNextParser() {
    if (!CanTryAnotherParser())
        return false;
    ++m_parserIndex;
    CFileExt row;
    if (!registeredFiles || !registeredFiles->GetFileInfo(m_extension, row, m_parserIndex)) {
        // The current row and class stay in use, and clearing the flag makes later calls return
        // false at once.
        m_flags &= ~static_cast<uint32_t>(kFileInfoMayTryNext);
        return false;
    }
    m_class = row.fileClass;
    TakeRow(row);
    // With three claimants the flag goes at index 2. Loops that run while CanTryAnotherParser
    // holds depend on this to end.
    if (m_parserIndex + 1 >= GetParserNbr())
        m_flags &= ~static_cast<uint32_t>(kFileInfoMayTryNext);
    return true;
}

}  // namespace kelvane
