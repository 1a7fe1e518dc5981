// Members of the string class that are not inline: search, replace, trim,
// case, comparison, formatting and tokenizing, for both character widths.
#include "ToolsModule/XString.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <strings.h>

#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Per-width C library calls.
bool isTrimSpace(char c) {
    // Where char is signed, byte 0xC3 is -61 and would pass the test below 0x80; the cast makes it
    // 195.
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes of UTF-8 sequences are never white space.
    return u < 0x80 && std::isspace(u);
}
bool isTrimSpace(wchar_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// The C call accepts only unsigned char values and EOF, so a negative char must be converted
// first.
char toLowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char toUpperChar(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
wchar_t toLowerChar(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }
wchar_t toUpperChar(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

int compareText(const char* a, const char* b) { return std::strcmp(a, b); }
int compareText(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
int compareTextNoCase(const char* a, const char* b) { return strcasecmp(a, b); }
int compareTextNoCase(const wchar_t* a, const wchar_t* b) { return wcscasecmp(a, b); }

// Measures, then formats into the string's own buffer.
void formatInto(CXTCharArray<char>& data, const char* format, va_list args) {
    va_list measure;
    // The measuring pass uses up its argument list; the copy leaves args intact for the pass that
    // writes.
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A negative result is a formatting error: the old text is dropped and the string ends up
    // empty.
    if (needed < 0) {
        data.init();
        return;
    }
    // For "abc" needed is 3: setlength makes room for 4 characters, and the size passed below
    // counts the terminator too.
    char* buffer = data.setlength(needed);
    std::vsnprintf(buffer, static_cast<size_t>(needed) + 1, format, args);
}

void formatInto(CXTCharArray<wchar_t>& data, const wchar_t* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int needed = vscnwprintf(format, measure);
    va_end(measure);
    if (needed < 0) {
        data.init();
        return;
    }
    wchar_t* buffer = data.setlength(needed);
    vsnwprintf(buffer, static_cast<size_t>(needed) + 1, format, args);
    // vswprintf stops early on characters it cannot convert; keep what it wrote.
    data.setlength(static_cast<int64_t>(std::wcslen(buffer)));
}

int scanInto(const char* text, const char* format, va_list args) { return std::vsscanf(text, format, args); }
int scanInto(const wchar_t* text, const wchar_t* format, va_list args) { return std::vswscanf(text, format, args); }

}  // namespace

template <class T>
int CXTString<T>::Find(const T* pattern, int start) const {
    // An empty pattern matches nowhere, and a start equal to the length is already out of range;
    // both give -1.
    const int64_t length = m_data.length();
    if (!pattern || !pattern[0] || start >= length || start < 0)
        return -1;
    const T* text = m_data.buffer();
    const int64_t patternLength = XCharTraits<T>::length(pattern);
    // A candidate that cannot hold the whole pattern ends the search; after a
    // failed partial match the scan goes on at the next character, so
    // occurrences that begin inside the partial match are found too.
    for (int64_t i = start; i < length; ++i) {
        if (text[i] != pattern[0])
            continue;
        if (i + patternLength > length)
            return -1;
        // The first character is known to match. Searching "aaab" for "aab" fails at i = 0 on the
        // third character, then succeeds at i = 1.
        int64_t j = 1;
        while (j < patternLength && text[i + j] == pattern[j])
            ++j;
        if (j == patternLength)
            return static_cast<int>(i);
    }
    return -1;
}

template <class T>
int CXTString<T>::FindOneOf(const T* set) const {
    if (!set)
        return -1;
    // The set's characters are tried in their order: the first one that occurs
    // at all decides, not the earliest position in the text.
    for (const T* c = set; *c; ++c) {
        // Find needs a terminated pattern, hence the added zero. With the set "ca" and the text
        // "abc" the result is 2, since 'c' is tried before 'a'.
        const T single[2] = {*c, 0};
        const int found = Find(single, 0);
        if (found >= 0)
            return found;
    }
    return -1;
}

template <class T>
int CXTString<T>::Remove(T c) {
    T* text = m_data.buffer();
    const int64_t length = m_data.length();
    // Compacts in place: kept never passes i, so no character is overwritten before it is read.
    // Removing 'a' from "banana" leaves "bnn" and returns 3.
    int64_t kept = 0;
    for (int64_t i = 0; i < length; ++i)
        if (text[i] != c)
            text[kept++] = text[i];
    m_data.setlength(kept);
    return static_cast<int>(length - kept);
}

template <class T>
int CXTString<T>::Replace(const T* oldText, const T* newText) {
    if (!oldText || !newText || !oldText[0])
        return 0;
    const int oldLength = static_cast<int>(XCharTraits<T>::length(oldText));
    const int newLength = static_cast<int>(XCharTraits<T>::length(newText));
    int count = 0;
    int pos = Find(oldText, 0);
    // Replacing "aa" by "a" in "aaaa" matches at 0, goes on at 1 in "aaa", matches again, and ends
    // with "aa" and a count of 2.
    while (pos >= 0) {
        m_data.remove(pos, oldLength);
        // When the match was at the end of the text, pos now equals the length, which insert
        // accepts as an append.
        m_data.insert(pos, newText, newLength);
        ++count;
        // Inserted text is never searched again.
        pos = Find(oldText, pos + newLength);
    }
    return count;
}

template <class T>
CXTString<T>& CXTString<T>::TrimLeft() {
    const T* text = m_data.buffer();
    int64_t skip = 0;
    while (skip < m_data.length() && isTrimSpace(text[skip]))
        ++skip;
    // If everything is white space, skip equals the length and remove empties the string.
    m_data.remove(0, skip);
    return *this;
}

template <class T>
CXTString<T>& CXTString<T>::TrimRight() {
    const T* text = m_data.buffer();
    int64_t end = m_data.length();
    while (end > 0 && isTrimSpace(text[end - 1]))
        --end;
    // The length only shrinks here, so the buffer stays where it is and just gets a new
    // terminator.
    m_data.setlength(end);
    return *this;
}

template <class T>
CXTString<T>& CXTString<T>::MakeLower() {
    T* text = m_data.buffer();
    // Each character is replaced by exactly one, so length and terminator stay valid. Narrow text
    // is mapped byte by byte, not by whole UTF-8 sequences.
    for (int64_t i = 0; i < m_data.length(); ++i)
        text[i] = toLowerChar(text[i]);
    return *this;
}

template <class T>
CXTString<T>& CXTString<T>::MakeUpper() {
    T* text = m_data.buffer();
    for (int64_t i = 0; i < m_data.length(); ++i)
        text[i] = toUpperChar(text[i]);
    return *this;
}

template <class T>
int CXTString<T>::Compare(const T* other) const {
    // Null compares like an empty text: equal to an empty string, less than any other. The
    // comparison stops at the first zero character, even if the stored length goes further.
    const T empty[1] = {0};
    return compareText(m_data.buffer(), other ? other : empty);
}

template <class T>
int CXTString<T>::CompareNoCase(const T* other) const {
    const T empty[1] = {0};
    return compareTextNoCase(m_data.buffer(), other ? other : empty);
}

template <class T>
void CXTString<T>::Format(const T* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

template <class T>
void CXTString<T>::FormatV(const T* format, va_list args) {
    // A null format leaves the old text in place, unlike a formatting error, which empties it.
    if (!format)
        return;
    formatInto(m_data, format, args);
}

template <class T>
void CXTString<T>::Format(unsigned int id, ...) {
    CXTString<T> format;
    // LoadString returns false for every id, so the call ends here and this string keeps its text.
    if (!format.LoadString(id))
        return;
    va_list args;
    va_start(args, id);
    FormatV(format, args);
    va_end(args);
}

template <class T>
bool CXTString<T>::LoadString(unsigned int id) {
    // This platform carries no string table: every resource text is empty.
    (void)id;
    // The previous text is lost although the result is false.
    m_data.setlength(0);
    return false;
}

template <class T>
CXTString<T> CXTString<T>::Tokenize(const T* delimiters, int& pos) const {
    const int length = GetLength();
    // A pos of -1 from an earlier call lands here, so calling again after the end is harmless and
    // keeps giving an empty string.
    if (pos < 0 || pos >= length || !delimiters || !delimiters[0]) {
        pos = -1;
        return CXTString<T>();
    }
    // Leading delimiters are skipped, so a run of them counts as one and a returned token is never
    // empty. With "," the text "a,,b" gives "a" with pos 2, then "b" with pos -1.
    int begin = pos;
    while (begin < length && m_data.belongto(begin, delimiters))
        ++begin;
    if (begin >= length) {
        pos = -1;
        return CXTString<T>();
    }
    int end = begin;
    while (end < length && !m_data.belongto(end, delimiters))
        ++end;
    // Steps over the delimiter that ended the token. The last token may already set pos to -1, so
    // a loop must use the token before testing pos; after "a," pos is 2 and one more call returns
    // the empty string.
    pos = end < length ? end + 1 : -1;
    return Mid(begin, end - begin);
}

template <class T>
int CXTString<T>::ScanS(const T* format, ...) const {
    // Empty text gives 0 here, where the C scan functions would report EOF for a format with
    // conversions.
    if (!format || IsEmpty())
        return 0;
    va_list args;
    va_start(args, format);
    const int result = scanInto(m_data.buffer(), format, args);
    va_end(args);
    return result;
}

// The member templates above are defined only in this source file, so both widths are instantiated
// here for the extern template declarations in the header. Another character type would need its
// own line here, its own XCharTraits and its own overloads of the helpers above.
template class CXTCharArray<char>;
template class CXTCharArray<wchar_t>;
template class CXTString<char>;
template class CXTString<wchar_t>;

}  // namespace kelvane
