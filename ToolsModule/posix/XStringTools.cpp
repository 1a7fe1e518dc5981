// String utilities, resource-text fallbacks and text conversion.
#include "ToolsModule/posix/XStringTools.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <string>
#include <strings.h>

#include "ToolsModule/FileInfo.h"

namespace kelvane {

namespace {

// macOS locale category numbers (the ones callers pass) to glibc masks.
struct LocaleCategoryRow {
    int category;
    int mask;
};
// The numbers are written out because glibc counts its categories differently: its own 0 is
// LC_CTYPE, while callers of this code pass 0 for all categories.
constexpr LocaleCategoryRow kLocaleCategories[] = {
    {0, LC_ALL_MASK},       // all categories
    {1, LC_COLLATE_MASK},   // collation
    {2, LC_CTYPE_MASK},     // character classes
    {3, LC_MONETARY_MASK},  // money
    {4, LC_NUMERIC_MASK},   // decimal separator
    {5, LC_TIME_MASK},      // dates
    {6, LC_MESSAGES_MASK},  // messages
};

int localeMaskFor(int category) {
    for (const auto& row : kLocaleCategories)
        if (row.category == category)
            return row.mask;
    // A number outside the table selects all categories, so newlocale still gets a usable mask.
    return LC_ALL_MASK;
}

// Leaves out the surrogate range 0xD800 to 0xDFFF, which only has meaning as UTF-16 halves. Both
// directions use it: decodeUtf8 on what it has read, XCW2A on what it is about to write.
bool isScalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Smallest code point of a sequence of 1 to 4 bytes: a longer (overlong)
// form of a smaller one could pass for another text ("\xC0\xAF" for '/').
constexpr uint32_t kSmallestOfLength[5] = {0, 0, 0x80, 0x800, 0x10000};

// Decodes one UTF-8 sequence at text[0..]. Lead bytes 0xxxxxxx, 110xxxxx,
// 1110xxxx and 11110xxx; every continuation byte must be 10xxxxxx, so the
// terminating zero always stops a truncated sequence. Returns the byte count,
// 0 when the sequence is invalid: overlong, or no Unicode scalar value
// (above 0x10FFFF, or an encoded surrogate).
int decodeUtf8(const unsigned char* text, uint32_t& codePoint) {
    const unsigned char lead = text[0];
    int count;
    // A terminating zero also counts as a valid one-byte sequence here, so loops over a text must
    // test for the end before they call.
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        codePoint = lead & 0x1F;
        count = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        codePoint = lead & 0x0F;
        count = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        codePoint = lead & 0x07;
        count = 4;
    } else {
        // A stray continuation byte (10xxxxxx) or a lead byte from 0xF8 up starts no sequence.
        return 0;
    }
    for (int i = 1; i < count; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits. For E2 82 AC the lead leaves 0x2, then 0x82, then
        // 0x20AC. When a later byte fails, codePoint keeps a partial value, so it counts only if
        // the returned length is not 0.
        codePoint = (codePoint << 6) | (text[i] & 0x3F);
    }
    // The range test has to wait until all bits are joined: C0 AF gives 0x2F, which is below the
    // 0x80 that two bytes must reach.
    if (codePoint < kSmallestOfLength[count] || !isScalarValue(codePoint))
        return 0;
    return count;
}

// Writes 1 to 4 bytes without a terminator and returns how many. It does not check c, so the
// caller must pass a scalar value and leave room for four bytes. Example: 0xE9 becomes 0xC0 | 3 =
// C3 and 0x80 | 0x29 = A9.
int encodeUtf8(uint32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

const CXTString<char>& asString(const void* p) { return *static_cast<const CXTString<char>*>(p); }

}  // namespace

// ---- locale ------------------------------------------------------------------

CSwitchLocale::CSwitchLocale(int category, const char* name)
    : m_switched(nullptr), m_previous(nullptr) {
    const char* localeName = (!name || std::strcmp(name, "English") == 0) ? "C" : name;
    // With no base locale given, the categories outside the mask come from "C". The object
    // installed below is a complete locale, so those categories change for the thread as well.
    m_switched = newlocale(localeMaskFor(category), localeName, nullptr);
    if (!m_switched)
        m_switched = newlocale(localeMaskFor(category), "C", nullptr);
    // If even the "C" locale could not be made, the thread keeps its locale and the destructor has
    // nothing to undo.
    if (m_switched)
        m_previous = uselocale(m_switched);
}

CSwitchLocale::~CSwitchLocale() {
    if (!m_switched)
        return;
    // The previous locale goes back first, because a locale must not be freed while a thread still
    // uses it. uselocale acts on the calling thread, so the object has to end on the thread that
    // created it, and nested ones in reverse order.
    uselocale(m_previous);
    freelocale(m_switched);
}

// The text is copied first and lowered in the object's own storage, so the source keeps its case.
// Both assignments repeat the step, or a new value would break the lower-case rule.
CExLCString::CExLCString(const CXTString<char>& text) : CXTString<char>(text) { MakeLower(); }
CExLCString::CExLCString(const char* text) : CXTString<char>(text) { MakeLower(); }

CExLCString& CExLCString::operator=(const CXTString<char>& text) {
    CXTString<char>::operator=(text);
    MakeLower();
    return *this;
}

CExLCString& CExLCString::operator=(const char* text) {
    CXTString<char>::operator=(text);
    MakeLower();
    return *this;
}

// ---- strings -------------------------------------------------------------------

CXTString<char> LowerCaseString(const char* text) {
    CXTString<char> result(text);
    result.MakeLower();
    return result;
}

void CapitalizeText(CXTString<char>& text) {
    // Everything is lowered before the first byte is raised, so "hELLO wORLD" becomes "Hello
    // world".
    text.MakeLower();
    if (!text.IsEmpty())
        text.SetAt(0, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
}

CXTString<char> CleanText(const char* text) {
    CXTString<char> result(text);
    result.Remove('&');
    return result;
}

// Drops each '<' up to the next '>' and joins what lies between. In "a<b>c</b>d" the pieces "a"
// (pos 0), "c" (pos 4) and "d" (pos 9) give "acd".
CXTString<char> CleanEnhancedText(const char* text) {
    CXTString<char> source(text);
    CXTString<char> result;
    int pos = 0;
    for (;;) {
        const int open = source.Find("<", pos);
        if (open < 0)
            break;
        const int close = source.Find(">", open + 1);
        if (close < 0)
            break;  // an unclosed '<' keeps the rest of the text
        result += source.Mid(pos, open - pos);
        pos = close + 1;
    }
    // pos moves only past a complete tag, so after an unclosed '<' this also takes the text in
    // front of it.
    result += source.Mid(pos);
    return result;
}

CXTString<char> OneLineText(const char* text) {
    CXTString<char> result(text);
    for (int i = 0; i < result.GetLength(); ++i) {
        // Without the unsigned type, UTF-8 bytes from 0x80 up could be negative, pass the test
        // below 0x20 and be replaced.
        unsigned char const c = static_cast<unsigned char>(result[i]);
        if (c < 0x20 || c == 0x7F)
            result.SetAt(i, '_');
    }
    return result;
}

// The result is negative, zero or positive as with strcmp; only its sign counts. Neither text may
// be null.
int StringCompare(const char* a, const char* b, bool caseSensitive) {
    return caseSensitive ? std::strcmp(a, b) : strcasecmp(a, b);
}

int StringFind(const char* text, const char* pattern, bool caseSensitive) {
    if (caseSensitive)
        return CXTString<char>(text).Find(pattern, 0);
    return LowerCaseString(text).Find(LowerCaseString(pattern), 0);
}

int StringFindNoCase(const char* text, const char* pattern, bool atStartOnly) {
    const int found = LowerCaseString(text).Find(LowerCaseString(pattern), 0);
    // Find returns the first match, so a pattern that stands at the start is always found at 0,
    // and any other position means it does not start the text.
    if (atStartOnly && found != 0)
        return -1;
    return found;
}

bool StringRemoveNoCase(CXTString<char>& text, const char* pattern, bool atStartOnly) {
    const int found = StringFindNoCase(text, pattern, atStartOnly);
    if (found < 0)
        return false;
    // The position was found in a lowered copy but is applied to the original, which relies on
    // lowering keeping the byte count. Only the first match goes: "bar" in "FooBar" is found at 3
    // and leaves "Foo".
    text.Delete(found, static_cast<int>(std::strlen(pattern)));
    return true;
}

// ---- string arrays and sets ---------------------------------------------------------

int FindInStringArray(const CXStringArray& array, const char* text, bool caseSensitive) {
    // The wanted text is lowered once, the elements one by one as copies, so the array itself is
    // not changed. The first match wins.
    const CXTString<char> wanted = caseSensitive ? CXTString<char>(text) : LowerCaseString(text);
    for (int i = 0; i < array.GetSize(); ++i) {
        const CXTString<char>& element = array[i];
        if ((caseSensitive ? element : LowerCaseString(element)) == wanted)
            return i;
    }
    return -1;
}

void CopyStringArray(CXStringArray& destination, const CXStringArray& source, bool clear, bool lowerCase) {
    // Copying an array onto itself would lose its content when clear is set, and otherwise never
    // end, since each Add would raise the size the loop runs to.
    if (&destination == &source)
        return;
    if (clear)
        destination.RemoveAll();
    for (int i = 0; i < source.GetSize(); ++i)
        destination.Add(lowerCase ? LowerCaseString(source[i]) : source[i]);
}

unsigned int StringToHash(const CXStringArray& array, CXStringHashSet& set, bool lowerCase, bool keep) {
    if (!keep)
        set.Free();
    set.InitHashTable(static_cast<unsigned int>(array.GetSize()));
    for (int i = 0; i < array.GetSize(); ++i)
        set.Insert(lowerCase ? LowerCaseString(array[i]) : array[i]);
    return set.GetCount();
}

void SortStringArray(CXStringArray& array, int mode) {
    int (*compare)(const void*, const void*) = nullptr;
    switch (mode) {
        case kCompareNoCase: compare = CompareProcCompareNoCase; break;
        case kCompareCase: compare = CompareProcCompare; break;
        case kCompareCollateNoCase: compare = CompareProcCollateNoCase; break;
        case kCompareCollate: compare = CompareProcCollate; break;
        case kCompareDigits: compare = CompareProcDigitCompare; break;
        default: return;  // other modes leave the array as it is
    }
    if (array.GetSize() < 2)
        return;
    CXTString<char>* begin = array.GetData();
    // The stable sort keeps elements that compare equal in their old order, for instance "A" and
    // "a" in the mode without case.
    std::stable_sort(begin, begin + array.GetSize(),
                     [compare](const CXTString<char>& a, const CXTString<char>& b) { return compare(&a, &b) < 0; });
}

unsigned int ExtractString(const char* text, CXStringArray& array) {
    array.RemoveAll();
    const CXTString<char> source(text);
    int start = 0;
    // The loop ends once start reaches the length, which is why a closing '|' adds no empty piece:
    // "a||b|" gives "a", "" and "b", and start is then 5. An empty text gives no pieces.
    while (start < source.GetLength()) {
        const int bar = source.Find("|", start);
        if (bar < 0) {
            array.Add(source.Mid(start));
            break;
        }
        array.Add(source.Mid(start, bar - start));
        start = bar + 1;
    }
    return static_cast<unsigned int>(array.GetSize());
}

CXTString<char> GetUniqueName(CXStringHashSet& set, const char* base, int maxLength, bool plainNumber,
                              CUniqueNameHints* hints) {
    const CXTString<char> baseText(base);
    const CXTString<char> plain = maxLength > 0 ? xUTF8Left(baseText, maxLength) : baseText;
    // An empty base is never used as a name by itself; it goes straight on to the numbered forms.
    if (!plain.IsEmpty() && !set.IsEntryAt(set.FindPos(plain))) {
        set.Insert(plain);
        return plain;
    }
    // Numbers of one digit count share a suffix length, so their names share
    // the base cut for it: one hint per cut base and digit count serves every
    // base cut alike (bases that differ only past the cut, many layers named
    // alike but for their last digits, would each try again every number the
    // others took).
    for (int64_t first = 0, end = 10;; first = end, end *= 10) {
        // The base is cut further as the numbers grow. With maxLength 8, "Background" is tried as
        // "Backgrou", then from "Backgr-0" to "Backgr-9", then from "Backg-10" on.
        const int suffixLength = static_cast<int>(std::to_string(first).size()) + (plainNumber ? 0 : 1);
        const CXTString<char> cut =
            maxLength > 0 ? xUTF8Left(baseText, maxLength - suffixLength) : baseText;
        int64_t* hint = nullptr;
        if (hints) {
            // The zero byte keeps the cut base apart from the length, so a base that ends in
            // digits cannot run into it. The last letter is needed because "-5" and "15" have the
            // same suffix length but belong to different numberings.
            std::string key(cut.GetString(), static_cast<size_t>(cut.GetLength()));
            key += '\0';
            key += std::to_string(suffixLength);
            key += plainNumber ? 'n' : '-';
            // try_emplace leaves a stored hint as it is and starts a new one at the first number
            // of this digit count. The pointer stays valid, as nothing is added to the map while
            // it is used.
            hint = &hints->try_emplace(std::move(key), first).first->second;
        }
        // Names taken from elsewhere may still lie at or after the hint, so each candidate is
        // looked up in the set.
        for (int64_t number = hint ? std::max(*hint, first) : first; number < end; ++number) {
            CXTString<char> suffix;
            suffix.Format(plainNumber ? "%lld" : "-%lld", static_cast<long long>(number));
            const CXTString<char> candidate = cut + suffix;
            if (!set.IsEntryAt(set.FindPos(candidate))) {
                set.Insert(candidate);
                if (hint)
                    *hint = number + 1;
                return candidate;
            }
        }
        // All numbers of this digit count are taken for this cut, so the next call skips the inner
        // loop and goes on to longer numbers.
        if (hint)
            *hint = end;
    }
}

// ---- resource texts ----------------------------------------------------------------

CXTString<char> xLoadString(unsigned int id) {
    (void)id;  // no string table on this platform
    return CXTString<char>();
}

// An empty text counts as not found. Without a default the result stays empty.
CXTString<char> LoadResourceString(unsigned int id, const char* defaultText) {
    CXTString<char> text = xLoadString(id);
    if (text.IsEmpty() && defaultText)
        text = defaultText;
    return text;
}

CXTString<char> ExtractString(unsigned int id, unsigned int index, bool newline) {
    const CXTString<char> text = xLoadString(id);
    CXTString<char> piece;
    int start = 0;
    unsigned int current = 0;
    if (!text.IsEmpty()) {
        for (;;) {
            const int bar = text.Find("|", start);
            // The index is tested before the missing bar, or the last piece could not be reached.
            // For "a|b" and index 1, start moves to 2, no bar follows, and Mid(2) gives "b". An
            // index past the last piece gives an empty text.
            if (current == index) {
                piece = bar < 0 ? text.Mid(start) : text.Mid(start, bar - start);
                break;
            }
            if (bar < 0)
                break;
            start = bar + 1;
            ++current;
        }
    }
    if (newline)
        piece += "\n";
    return piece;
}

CXTString<char> ExtractString(unsigned int formatId, unsigned int textId, unsigned int index, bool newline) {
    const CXTString<char> format = xLoadString(formatId);
    CXTString<char> result;
    // The temporary string from ExtractString lives until the end of this statement, so its
    // pointer is valid throughout Format.
    if (!format.IsEmpty())
        result.Format(format.GetString(), ExtractString(textId, index, false).GetString());
    if (newline)
        result += "\n";
    return result;
}

CXTString<char> FormatString(unsigned int id, ...) {
    CXTString<char> result;
    const CXTString<char> format = xLoadString(id);
    // Returning before va_start leaves no argument list to end.
    if (format.IsEmpty())
        return result;
    va_list args;
    va_start(args, id);
    result.FormatV(format, args);
    va_end(args);
    return result;
}

CXTString<char> FormatString(const char* format, ...) {
    CXTString<char> result;
    va_list args;
    va_start(args, format);
    result.FormatV(format, args);
    va_end(args);
    return result;
}

CXTString<char> FormatStringEx(unsigned int id, const char* text, bool newline, ...) {
    CXTString<char> result;
    if (!text)
        return result;
    // The text is itself a format that takes the arguments.
    CXTString<char> format = xLoadString(id);
    // One blank separates the two texts unless the second brings its own. It is added even when
    // the resource text is empty, so "abc" then becomes " abc".
    if (text[0] != ' ')
        format += " ";
    format += text;
    va_list args;
    // The bool before the arguments is the interface's; both compilers we
    // build with start the list after it correctly, so clang's warning about
    // its promotion is silenced here alone.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(args, newline);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    result.FormatV(format, args);
    va_end(args);
    if (newline)
        result += "\n";
    return result;
}

CXTString<char> YesNoString(bool value) {
    return value ? LoadResourceString(411, "Yes") : LoadResourceString(372, "No");
}

CXTString<char> YesNoString(unsigned int id, bool value, bool newline) {
    CXTString<char> format = xLoadString(id);
    // A text without a place for the answer gets one. An empty text thus becomes ":%s" and shows
    // ":Yes", or ":Yes \n" with newline. A text with its own %s is used as it is, and newline has
    // no effect on it.
    if (format.Find("%s", 0) < 0) {
        format += LoadResourceString(355, ":");
        format += newline ? "%s \n" : "%s";
    }
    CXTString<char> result;
    result.Format(format.GetString(), YesNoString(value).GetString());
    return result;
}

CXTString<char> GetUnitText(int mode, bool second) {
    struct UnitRow {
        int mode;
        unsigned int id;
    };
    static constexpr UnitRow kUnits[] = {
        {0, 392}, {2, 388}, {3, 390}, {5, 387}, {6, 386}, {7, 385}, {8, 384}, {9, 393}, {10, 389}, {11, 391},
    };
    unsigned int id = 383;  // any other mode
    for (const auto& row : kUnits)
        if (row.mode == mode)
            id = row.id;
    // The unit text holds two forms separated by '|', and second picks the latter.
    return ExtractString(id, second ? 1 : 0, false);
}

CXTString<char> GetFileSizeString(uint64_t bytes) {
    constexpr uint64_t kGiga = 1ull << 30;
    constexpr uint64_t kMega = 1ull << 20;
    // The limits are exclusive: exactly 1 << 30 bytes is still given in the next smaller unit, as
    // 1024, and 1024 bytes are still given as bytes. 1536 bytes become 1.5.
    if (bytes > kGiga)
        return FormatString(363u, static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kGiga)));
    if (bytes > kMega)
        return FormatString(370u, static_cast<double>(static_cast<float>(bytes) / static_cast<float>(kMega)));
    if (bytes > 1024)
        return FormatString(367u, static_cast<double>(static_cast<float>(bytes) / 1024.0f));
    CXTString<char> result;
    result.Format("%llu ", static_cast<unsigned long long>(bytes));
    result += xLoadString(342);
    return result;
}

int CompareProcCompareNoCase(const void* a, const void* b) {
    return strcasecmp(asString(a), asString(b));
}

int CompareProcCompare(const void* a, const void* b) { return std::strcmp(asString(a), asString(b)); }

int CompareProcCollateNoCase(const void* a, const void* b) { return std::strcoll(asString(a), asString(b)); }

// strcoll follows the thread's collation locale, so the order can change inside the scope of a
// CSwitchLocale; under "C" it is that of strcmp.
int CompareProcCollate(const void* a, const void* b) { return std::strcoll(asString(a), asString(b)); }

int CompareProcDigitCompare(const void* a, const void* b) {
    // The text is read as a file name to get its number; the pattern and digits that come with it
    // are not used here.
    auto digitValue = [](const CXTString<char>& text) {
        CFileInfo info;
        info.Init(CFileNameSpec(text));
        CXTString<char> pattern, digits;
        return info.GetDigitInfo(pattern, digits, false);
    };
    const uint32_t first = digitValue(asString(a));
    const uint32_t second = digitValue(asString(b));
    // 0xFFFFFFFF is treated as no number. Numbers decide only when both names have one and they
    // differ; otherwise the names are compared, which also orders names of equal number.
    if (first != 0xFFFFFFFFu && second != 0xFFFFFFFFu && first != second)
        return static_cast<int32_t>(first) < static_cast<int32_t>(second) ? -1 : 1;
    return strcasecmp(asString(a), asString(b));
}

// ---- conversion ----------------------------------------------------------------------

XCA2W::XCA2W(const char* text, int encoding) {
    (void)encoding;
    if (!text)
        return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // At most one character per byte.
    wchar_t* out = m_text.setlength(static_cast<int64_t>(std::strlen(text)));
    int64_t written = 0;
    while (*p) {
        uint32_t c = 0;
        const int used = decodeUtf8(p, c);
        // One invalid sequence discards what was converted so far, so a caller never sees half a
        // text.
        if (!used) {
            m_text.setlength(0);
            return;
        }
        // wchar_t has 32 bits here, so each character takes one element and no surrogate pairs
        // arise.
        out[written++] = static_cast<wchar_t>(c);
        p += used;
    }
    m_text.setlength(written);
    // An empty text leaves the flag false and the holder yields null, unlike XCW2A, where an empty
    // text counts as converted.
    m_converted = written > 0;
}

XCW2A::XCW2A(const wchar_t* text, int encoding) {
    (void)encoding;
    if (!text)
        return;
    const int64_t length = static_cast<int64_t>(std::wcslen(text));
    // Four bytes is the most encodeUtf8 writes for one character, so the loop needs no check for
    // space. The array is cut to the real length at the end: three ASCII characters reserve 12
    // bytes and keep 3.
    char* out = m_text.setlength(length * 4);
    int64_t written = 0;
    for (int64_t i = 0; i < length; ++i) {
        const uint32_t c = static_cast<uint32_t>(text[i]);
        if (!isScalarValue(c)) {
            m_text.setlength(0);
            return;
        }
        written += encodeUtf8(c, out + written);
    }
    m_text.setlength(written);
    m_converted = true;
}

int xDecodeUTF8(const unsigned char* text, uint32_t& codePoint) { return decodeUtf8(text, codePoint); }

int xUTF8LeftLength(const char* text, int length, int maxBytes) {
    if (maxBytes >= length)
        return length;
    // text[end] is the first byte left out, and it exists because maxBytes is below length here.
    // For 61 C3 A9 cut to 2, text[2] is a continuation byte, so end moves to 1, where the lead
    // byte C3 stops it, and only 61 is kept.
    int end = std::max(0, maxBytes);
    // A continuation byte at the cut means its character began before it.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return end;
}

CXTString<char> xUTF8Left(CXTString<char> const& text, int maxBytes) {
    if (maxBytes >= text.GetLength())
        return text;
    return text.Left(xUTF8LeftLength(text.GetString(), text.GetLength(), maxBytes));
}

void xAssignWideAsUtf8(CXTCharArray<char>& target, const wchar_t* text) {
    // A null or unconvertible text empties the target, so no old content remains.
    XCW2A converted(text);
    if (converted.IsConverted())
        target.assign(converted.GetArray().buffer(), converted.GetArray().length());
    else
        target.setlength(0);
}

uint64_t xUTF8ToUTF16(const unsigned char* text, unsigned short* out) {
    if (!text)
        return 0;
    const unsigned char* p = text;
    uint64_t units = 0;
    while (*p) {
        uint32_t c = 0;
        const int used = decodeUtf8(p, c);
        // Units already written stay in out without a terminator, so after a 0 the buffer must not
        // be read as a text.
        if (!used)
            return 0;
        if (out) {
            // Characters above 0xFFFF need two units. 0x1F600 less 0x10000 is 0xF600; its upper
            // ten bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
            if (c >= 0x10000) {
                c -= 0x10000;
                out[units++] = static_cast<unsigned short>(0xD800 | (c >> 10));
                out[units++] = static_cast<unsigned short>(0xDC00 | (c & 0x3FF));
            } else {
                out[units++] = static_cast<unsigned short>(c);
            }
        }
        p += used;
    }
    // The byte count is enough because four bytes make two units and shorter sequences make one.
    // An empty text also gives 0 here, the same as an invalid one, while with out it gives 1 for
    // the terminator.
    if (!out)
        return static_cast<uint64_t>(p - text);
    out[units] = 0;
    return units + 1;
}

uint64_t xUTF16ToUTF32(const unsigned short* text, uint64_t count, unsigned int* out) {
    uint64_t written = 0;
    // Only count ends the walk; a zero unit is copied like any other. out needs room for at most
    // count characters.
    for (uint64_t i = 0; i < count; ++i) {
        const unsigned int unit = text[i];
        if (unit < 0xD800 || unit > 0xDBFF) {
            out[written++] = unit;  // includes a lone low surrogate
            continue;
        }
        if (i + 1 >= count)
            break;  // a high surrogate as the last unit is dropped
        const unsigned int low = text[i + 1];
        // A high surrogate without its partner is dropped alone: the unit
        // after it is a character of its own.
        if (low >= 0xDC00 && low <= 0xDFFF) {
            // Puts the two ten-bit halves together: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600. The extra step of i then passes the low half.
            out[written++] = 0x10000 + ((unit & 0x3FF) << 10) + (low & 0x3FF);
            ++i;
        }
    }
    return written;
}

// ---- C library additions ------------------------------------------------------------

int vscnwprintf(const wchar_t* format, va_list args) {
    constexpr size_t kLargest = 524288;
    // vswprintf reports a buffer that is too small only by a negative value, not by the length
    // needed, so the size is doubled until the text fits. 200 characters fail at 128 and fit at
    // 256. The size includes the terminator.
    for (size_t size = 128; size <= kLargest; size *= 2) {
        wchar_t* scratch = static_cast<wchar_t*>(xmalloc(size * sizeof(wchar_t)));
        if (!scratch)
            return -1;
        // Each try uses up an argument list, so it works on a copy and args stays fresh for the
        // next size.
        va_list copy;
        va_copy(copy, args);
        const int produced = std::vswprintf(scratch, size, format, copy);
        va_end(copy);
        xfree(scratch);
        if (produced >= 0)
            return produced;
    }
    // Reached when the text does not fit the largest buffer or cannot be formatted at all; both
    // look the same to the caller.
    return -1;
}

int vsnwprintf(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) {
    va_list copy;
    // Measuring works on a copy, because args is still needed for the real output below.
    va_copy(copy, args);
    const int needed = vscnwprintf(format, copy);
    va_end(copy);
    if (needed <= 0 || !buffer)
        return needed;
    // size counts wide characters, not bytes. A text that does not fit gives a negative result,
    // even though its length was measured.
    return std::vswprintf(buffer, size, format, args);
}

bool strlwr_s(char* text, size_t size) {
    (void)size;
    // The cast keeps bytes from 0x80 up from reaching tolower as negative values, which it does
    // not accept.
    for (; *text; ++text)
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    return true;
}

bool strupr_s(char* text, size_t size) {
    (void)size;
    for (; *text; ++text)
        *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
    return true;
}

bool wstrlwr_s(wchar_t* text, size_t size) {
    (void)size;
    for (; *text; ++text)
        *text = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(*text)));
    return true;
}

bool wstrupr_s(wchar_t* text, size_t size) {
    (void)size;
    for (; *text; ++text)
        *text = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(*text)));
    return true;
}

FILE* wfdopen(int descriptor, const wchar_t* mode) {
    const CXTString<char> narrowMode(mode);
    // fdopen takes a narrow mode and needs it only during the call, so the local string is enough.
    // If it returns null, the descriptor is still open and remains the caller's to close.
    return fdopen(descriptor, narrowMode);
}

}  // namespace kelvane
