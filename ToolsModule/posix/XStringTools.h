// Free functions around the string class: the scoped "C" locale that text
// readers and writers hold, case-insensitive helpers, texts built from
// resource ids (this platform has no string table, so callers' defaults are
// what shows), unique names, and the UTF-8 / UTF-16 / UTF-32 conversions.
#pragma once

#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <locale.h>
#include <string>
#include <unordered_map>

#include "ToolsModule/XExport.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// Switches the calling thread (and only it) to the "C" locale for the life of
// the object, so numbers are read and written with '.'. Category 0 means all
// categories; the name "English" stands for the "C" locale on this platform.
class KELVANE_API CSwitchLocale {
public:
    explicit CSwitchLocale(int category = 0, const char* name = "English");
    ~CSwitchLocale();
    CSwitchLocale(const CSwitchLocale&) = delete;
    CSwitchLocale& operator=(const CSwitchLocale&) = delete;

private:
    locale_t m_switched;  // the locale installed for this thread, or 0
    locale_t m_previous;  // what the thread used before
};

// A string that keeps its text in lower case (case-insensitive keys).
class KELVANE_API CExLCString : public CXTString<char> {
public:
    CExLCString() = default;
    CExLCString(const CXTString<char>& text);
    CExLCString(const char* text);
    CExLCString& operator=(const CXTString<char>& text);
    CExLCString& operator=(const char* text);
};

// Comparison modes of SortStringArray.
enum _CompareStringsEnum {
    kCompareNoCase = 1,
    kCompareCase = 2,
    kCompareCollateNoCase = 3,
    kCompareCollate = 4,
    kCompareDigits = 5,
};

KELVANE_API CXTString<char> LowerCaseString(const char* text);
KELVANE_API void CapitalizeText(CXTString<char>& text);
KELVANE_API CXTString<char> CleanText(const char* text);
KELVANE_API CXTString<char> CleanEnhancedText(const char* text);
// The text with every control character (below 0x20, and 0x7F) made '_',
// so that written as one line of a text file it can neither end that line
// nor start another.
KELVANE_API CXTString<char> OneLineText(const char* text);
KELVANE_API int StringCompare(const char* a, const char* b, bool caseSensitive);
KELVANE_API int StringFind(const char* text, const char* pattern, bool caseSensitive);
KELVANE_API int StringFindNoCase(const char* text, const char* pattern, bool atStartOnly);
KELVANE_API bool StringRemoveNoCase(CXTString<char>& text, const char* pattern, bool atStartOnly);

// String arrays and string sets.
typedef CXArray<CXTString<char>, CXTString<char> const&> CXStringArray;
typedef CHashTable<CXTString<char> > CXStringHashSet;

KELVANE_API int FindInStringArray(const CXStringArray& array, const char* text, bool caseSensitive);
KELVANE_API void CopyStringArray(CXStringArray& destination, const CXStringArray& source, bool clear, bool lowerCase);
// Returns the set's number of entries.
KELVANE_API unsigned int StringToHash(const CXStringArray& array, CXStringHashSet& set, bool lowerCase, bool keep);
KELVANE_API void SortStringArray(CXStringArray& array, int mode);
// Splits at every '|': empty pieces between separators count, a final empty
// piece does not. Returns the number of pieces.
KELVANE_API unsigned int ExtractString(const char* text, CXStringArray& array);
// Where GetUniqueName goes on from for each base as cut for a suffix length
// (with that length and the numbering): every number before it gave a name
// already taken. Valid only for a set nothing is taken out of; many names of
// one base then cost one try each instead of one per name before them.
typedef std::unordered_map<std::string, int64_t> CUniqueNameHints;
// A name not yet in the set (base, then base-0, base-1 ... or base0, base1 ...
// with plainNumber), kept within maxLength when it is above 0; it is inserted.
KELVANE_API CXTString<char> GetUniqueName(CXStringHashSet& set, const char* base, int maxLength, bool plainNumber,
                                          CUniqueNameHints* hints = nullptr);

// Resource texts and formatting.
KELVANE_API CXTString<char> xLoadString(unsigned int id);
KELVANE_API CXTString<char> LoadResourceString(unsigned int id, const char* defaultText = nullptr);
KELVANE_API CXTString<char> ExtractString(unsigned int id, unsigned int index, bool newline);
KELVANE_API CXTString<char> ExtractString(unsigned int formatId, unsigned int textId, unsigned int index,
                                          bool newline);
KELVANE_API CXTString<char> FormatString(unsigned int id, ...);
KELVANE_API CXTString<char> FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
KELVANE_API CXTString<char> FormatStringEx(unsigned int id, const char* text, bool newline, ...);
KELVANE_API CXTString<char> YesNoString(bool value);
KELVANE_API CXTString<char> YesNoString(unsigned int id, bool value, bool newline);
KELVANE_API CXTString<char> GetUnitText(int mode, bool second);
KELVANE_API CXTString<char> GetFileSizeString(uint64_t bytes);

// qsort-style comparisons; each argument points to a CXTString<char>.
KELVANE_API int CompareProcCompareNoCase(const void* a, const void* b);
KELVANE_API int CompareProcCompare(const void* a, const void* b);
KELVANE_API int CompareProcCollateNoCase(const void* a, const void* b);
KELVANE_API int CompareProcCollate(const void* a, const void* b);
// Names with numbers in their last run of digits compare by that number
// ('frame9' before 'frame10'); otherwise case-insensitively.
KELVANE_API int CompareProcDigitCompare(const void* a, const void* b);

// Narrow (UTF-8) to wide (UTF-32). Invalid UTF-8 converts nothing; a holder
// that converted nothing yields a null text.
class KELVANE_API XCA2W {
public:
    explicit XCA2W(const char* text, int encoding = -1);
    operator const wchar_t*() const { return m_converted ? m_text.buffer() : nullptr; }
    bool IsConverted() const { return m_converted; }
    int64_t GetLength() const { return m_text.length(); }

private:
    CXTCharArray<wchar_t> m_text;
    bool m_converted = false;
};

// Wide (UTF-32) to narrow (UTF-8, the file system's form here). A character
// that is no Unicode scalar value converts nothing.
class KELVANE_API XCW2A {
public:
    explicit XCW2A(const wchar_t* text, int encoding = -1);
    operator const char*() const { return m_converted ? m_text.buffer() : nullptr; }
    bool IsConverted() const { return m_converted; }
    int64_t GetLength() const { return m_text.length(); }
    const CXTCharArray<char>& GetArray() const { return m_text; }

private:
    CXTCharArray<char> m_text;
    bool m_converted = false;
};

// Holders that pass the text through unchanged.
class XCA2A {
public:
    explicit XCA2A(const char* text, int encoding = -1) : m_text(text) { (void)encoding; }
    operator const char*() const { return m_text; }

private:
    const char* m_text;
};

class XCW2W {
public:
    explicit XCW2W(const wchar_t* text, int encoding = -1) : m_text(text) { (void)encoding; }
    operator const wchar_t*() const { return m_text; }

private:
    const wchar_t* m_text;
};

// Decodes the UTF-8 sequence at the start of a text that ends in a NUL: the
// bytes it takes, with its character in codePoint; 0 when they are no valid
// UTF-8 (for writers that replace such a byte and go on).
KELVANE_API int xDecodeUTF8(const unsigned char* text, uint32_t& codePoint);

// The start of a UTF-8 text cut to at most maxBytes bytes (none below 0),
// ending before any character the cut would split, so that a name cut to a
// length limit stays UTF-8.
KELVANE_API CXTString<char> xUTF8Left(CXTString<char> const& text, int maxBytes);

// The bytes xUTF8Left keeps of a text of length bytes, without making a
// copy: for a fixed-size field to take.
KELVANE_API int xUTF8LeftLength(const char* text, int length, int maxBytes);

// UTF-8 to UTF-16. With out null: the text's byte count when it is valid, else
// 0 (that many units plus one always suffice). With out: writes the units and a
// terminator and returns the units written plus one; 0 on invalid input.
KELVANE_API uint64_t xUTF8ToUTF16(const unsigned char* text, unsigned short* out);
// UTF-16 to UTF-32: walks count units, joins surrogate pairs, drops a high
// surrogate without its partner (the unit after it is kept); returns the
// characters written (no terminator).
KELVANE_API uint64_t xUTF16ToUTF32(const unsigned short* text, uint64_t count, unsigned int* out);

// Wide formatting and in-place case helpers the C library lacks.
KELVANE_API int vscnwprintf(const wchar_t* format, va_list args);
KELVANE_API int vsnwprintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args);
KELVANE_API bool strlwr_s(char* text, size_t size);
KELVANE_API bool strupr_s(char* text, size_t size);
KELVANE_API bool wstrlwr_s(wchar_t* text, size_t size);
KELVANE_API bool wstrupr_s(wchar_t* text, size_t size);
KELVANE_API FILE* wfdopen(int descriptor, const wchar_t* mode);

}  // namespace kelvane
