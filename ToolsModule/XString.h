// The string type of the whole system: CXTString<char> holds UTF-8 text as it
// comes from files and the C library, CXTString<wchar_t> holds 32-bit
// characters. Storage is CXTCharArray, a growable buffer that always carries a
// terminating zero; strings own their characters (no sharing).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// Text encodings named across the system. The file classes read 3 as wide
// text found by its byte-order mark and 4 as wide text the caller declared;
// archives store 3 for UTF-16 and 4 for UTF-32 strings.
enum xStringEncoding : int {
    kEncodingNone = -1,
    kEncodingNarrow = 1,
    kEncodingUTF8 = 2,
    kEncodingWide = 3,
    kEncodingWideSet = 4,
    kEncodingCodePageUTF8 = 65001,  // another name for UTF-8
};


// Character helpers shared by the two widths.
template <class T>
struct XCharTraits;

template <>
struct XCharTraits<char> {
    static int64_t length(const char* text) { return static_cast<int64_t>(std::strlen(text)); }
};

template <>
struct XCharTraits<wchar_t> {
    static int64_t length(const wchar_t* text) { return static_cast<int64_t>(std::wcslen(text)); }
};

// Growable, always-terminated character buffer. Invariants: the buffer is never
// null, buffer[length] == 0, length < capacity, and the capacity never shrinks.
template <class T>
class CXTCharArray {
public:
    static constexpr int64_t kInitialCapacity = 16;

    CXTCharArray() { allocateEmpty(); }
    CXTCharArray(const CXTCharArray& other) {
        allocateEmpty();
        // A copy refused its room is never destroyed: its first block goes here.
        try {
            assign(other.m_buffer, other.m_length);
        } catch (...) {
            xfree(m_buffer);
            throw;
        }
    }
    CXTCharArray& operator=(const CXTCharArray& other) {
        if (this != &other)
            assign(other.m_buffer, other.m_length);
        return *this;
    }
    ~CXTCharArray() { xfree(m_buffer); }

    const T* buffer() const { return m_buffer; }
    T* buffer() { return m_buffer; }
    int64_t length() const { return m_length; }
    int64_t capacity() const { return m_capacity; }

    // Releases the buffer and starts again with an empty one.
    void init() {
        xfree(m_buffer);
        allocateEmpty();
    }

    // Makes the length n; growing leaves the new characters undefined.
    T* setlength(int64_t n) {
        reserveFor(n);
        m_length = n;
        m_buffer[n] = 0;
        return m_buffer;
    }

    // n == -1: up to the text's terminator. A null text empties the array.
    void assign(const T* text, int64_t n = -1) {
        if (!text) {
            setlength(0);
            return;
        }
        if (n == -1)
            n = XCharTraits<T>::length(text);
        if (text >= m_buffer && text < m_buffer + m_capacity) {
            // Assigning a piece of ourselves: move within the buffer.
            std::memmove(m_buffer, text, static_cast<size_t>(n) * sizeof(T));
            setlength(n);
            return;
        }
        reserveFor(n);
        std::memcpy(m_buffer, text, static_cast<size_t>(n) * sizeof(T));
        setlength(n);
    }

    // Any negative n: to the end of the other array.
    void assign(const CXTCharArray& other, int64_t pos, int64_t n) {
        if (n == 0 || pos > other.m_length || pos < 0) {
            setlength(0);
            return;
        }
        if (n < 0 || pos + n > other.m_length)
            n = other.m_length - pos;
        assign(other.m_buffer + pos, n);
    }

    void append(const T* text, int64_t n = -1) {
        if (!text)
            return;
        if (n == -1)
            n = XCharTraits<T>::length(text);
        if (n <= 0)
            return;
        // The text may live in our own buffer, which growing would move.
        const bool inside = text >= m_buffer && text < m_buffer + m_capacity;
        const int64_t offset = inside ? text - m_buffer : 0;
        const int64_t old = m_length;
        reserveFor(old + n);
        const T* source = inside ? m_buffer + offset : text;
        std::memmove(m_buffer + old, source, static_cast<size_t>(n) * sizeof(T));
        setlength(old + n);
    }

    void remove(int64_t pos, int64_t n) {
        if (pos < 0 || n == 0 || pos >= m_length)
            return;
        if (n == -1 || n < 0 || pos + n >= m_length) {
            setlength(pos);
            return;
        }
        std::memmove(m_buffer + pos, m_buffer + pos + n,
                     static_cast<size_t>(m_length - pos - n) * sizeof(T));
        setlength(m_length - n);
    }

    // Inserts before pos; returns the number of characters inserted.
    int64_t insert(int64_t pos, const T* text, int64_t n = -1) {
        if (pos < 0 || pos > m_length || !text || n == 0)
            return 0;
        if (n == -1)
            n = XCharTraits<T>::length(text);
        if (n <= 0)
            return 0;
        const bool inside = text >= m_buffer && text < m_buffer + m_capacity;
        if (inside) {
            // Copy first: the move below would shift the text under us.
            CXTCharArray copy;
            copy.assign(text, n);
            return insert(pos, copy.m_buffer, n);
        }
        const int64_t old = m_length;
        reserveFor(old + n);
        std::memmove(m_buffer + pos + n, m_buffer + pos, static_cast<size_t>(old - pos) * sizeof(T));
        std::memcpy(m_buffer + pos, text, static_cast<size_t>(n) * sizeof(T));
        setlength(old + n);
        return n;
    }

    // True when the character at pos is one of the first n characters of set.
    bool belongto(int64_t pos, const T* set, int64_t n = -1) const {
        if (pos < 0 || pos >= m_length || !set)
            return false;
        if (n == -1)
            n = XCharTraits<T>::length(set);
        const T c = m_buffer[pos];
        for (int64_t i = 0; i < n; ++i)
            if (set[i] == c)
                return true;
        return false;
    }

private:
    void allocateEmpty() {
        m_buffer = static_cast<T*>(xresizeOrThrow(nullptr, kInitialCapacity * sizeof(T), 0));
        m_capacity = kInitialCapacity;
        m_length = 0;
        m_buffer[0] = 0;
    }

    // Growth rule: 2n + 1, raised to 16, else to 64 when below it.
    void reserveFor(int64_t n) {
        if (m_capacity >= n + 1)
            return;
        int64_t capacity = 2 * n + 1;
        if (capacity < 16)
            capacity = 16;
        else if (capacity < 64)
            capacity = 64;
        // The characters and their terminator are kept.
        size_t const kept = static_cast<size_t>(m_length + 1) * sizeof(T);
        m_buffer = static_cast<T*>(xresizeOrThrow(m_buffer, static_cast<size_t>(capacity) * sizeof(T), kept));
        m_capacity = capacity;
    }

    T* m_buffer;
    int64_t m_length;
    int64_t m_capacity;
};

template <class T>
class CXTString;

// Narrow <-> wide conversions used by the string constructors; defined with the
// text utilities.
KELVANE_API void xAssignWideAsUtf8(CXTCharArray<char>& target, const wchar_t* text);

template <class T>
class CXTString {
public:
    CXTString() = default;
    CXTString(const CXTString&) = default;
    CXTString& operator=(const CXTString&) = default;
    CXTString(const T* text) { m_data.assign(text, -1); }
    CXTString(const T* text, int n) {
        if (text)
            m_data.assign(text, n);
    }
    CXTString(T c, int n) {
        if (n > 0) {
            T* p = m_data.setlength(n);
            for (int i = 0; i < n; ++i)
                p[i] = c;
        }
    }
    // Wide text converted to UTF-8 (narrow strings only).
    template <class U = T, class = typename std::enable_if<std::is_same<U, char>::value>::type>
    explicit CXTString(const wchar_t* text) {
        xAssignWideAsUtf8(m_data, text);
    }

    CXTString& operator=(const T* text) {
        m_data.assign(text, -1);
        return *this;
    }
    CXTString& operator+=(const CXTString& other) {
        m_data.append(other.m_data.buffer(), other.m_data.length());
        return *this;
    }
    CXTString& operator+=(const T* text) {
        m_data.append(text, -1);
        return *this;
    }
    CXTString& operator+=(T c) {
        m_data.append(&c, 1);
        return *this;
    }
    friend CXTString operator+(const CXTString& a, const CXTString& b) {
        CXTString r(a);
        r += b;
        return r;
    }
    friend CXTString operator+(const CXTString& a, const T* b) {
        CXTString r(a);
        r += b;
        return r;
    }
    friend CXTString operator+(const T* a, const CXTString& b) {
        CXTString r(a);
        r += b;
        return r;
    }
    friend CXTString operator+(const CXTString& a, T c) {
        CXTString r(a);
        r += c;
        return r;
    }

    operator const T*() const { return m_data.buffer(); }
    const T* GetString() const { return m_data.buffer(); }
    T operator[](int i) const { return m_data.buffer()[i]; }
    T GetAt(int i) const { return m_data.buffer()[i]; }
    void SetAt(int i, T c) { m_data.buffer()[i] = c; }
    int GetLength() const { return static_cast<int>(m_data.length()); }
    bool IsEmpty() const { return m_data.length() == 0; }
    void Empty() { m_data.setlength(0); }

    CXTCharArray<T>& GetData() { return m_data; }
    const CXTCharArray<T>& GetData() const { return m_data; }

    int Find(const T* pattern, int start = 0) const;
    int Find(T c, int start = 0) const {
        const T pattern[2] = {c, 0};
        return Find(pattern, start);
    }
    int ReverseFind(T c) const {
        for (int64_t i = m_data.length() - 1; i >= 0; --i)
            if (m_data.buffer()[i] == c)
                return static_cast<int>(i);
        return -1;
    }
    int FindOneOf(const T* set) const;
    int Remove(T c);
    int Replace(const T* oldText, const T* newText);
    int Insert(int pos, const T* text) { return static_cast<int>(m_data.insert(pos, text, -1)); }
    int Delete(int pos, int n = 1) {
        const int before = GetLength();
        m_data.remove(pos, n);
        return before - GetLength();
    }

    CXTString Left(int n) const { return Mid(0, n < 0 ? 0 : n); }
    CXTString Right(int n) const {
        if (n <= 0)
            return CXTString();
        const int length = GetLength();
        return n >= length ? *this : Mid(length - n, n);
    }
    // Any negative count: to the end.
    CXTString Mid(int start, int count = -1) const {
        CXTString r;
        if (start < 0)
            start = 0;
        if (count == 0 || start >= GetLength())
            return r;
        r.m_data.assign(m_data, start, count);
        return r;
    }

    CXTString& TrimLeft();
    CXTString& TrimRight();
    CXTString& Trim() { return TrimRight().TrimLeft(); }

    CXTString& MakeLower();
    CXTString& MakeUpper();

    int Compare(const T* other) const;
    int CompareNoCase(const T* other) const;

    void Format(const T* format, ...);
    void FormatV(const T* format, va_list args);
    void Format(unsigned int id, ...);
    bool LoadString(unsigned int id);

    CXTString Tokenize(const T* delimiters, int& pos) const;

    T* GetBuffer(int n) {
        if (n > GetLength())
            m_data.setlength(n);
        return m_data.buffer();
    }
    void ReleaseBuffer(int n = -1) {
        if (n == -1) {
            m_data.setlength(XCharTraits<T>::length(m_data.buffer()));
            return;
        }
        const int64_t length = m_data.length();
        // Asking for more than there is keeps one character less, never below 0.
        m_data.setlength(n <= length ? (n < 0 ? 0 : n) : (length > 0 ? length - 1 : 0));
    }

    int ScanS(const T* format, ...) const;

private:
    CXTCharArray<T> m_data;
};

typedef CXTString<char> CXString;
typedef CXTString<wchar_t> CXWString;

template <class T>
bool operator==(const CXTString<T>& a, const CXTString<T>& b) {
    return a.Compare(b) == 0;
}
template <class T>
bool operator==(const CXTString<T>& a, const T* b) {
    return a.Compare(b) == 0;
}
template <class T>
bool operator!=(const CXTString<T>& a, const CXTString<T>& b) {
    return a.Compare(b) != 0;
}
template <class T>
bool operator!=(const CXTString<T>& a, const T* b) {
    return a.Compare(b) != 0;
}
template <class T>
bool operator<(const CXTString<T>& a, const CXTString<T>& b) {
    return a.Compare(b) < 0;
}

extern template class KELVANE_API CXTCharArray<char>;
extern template class KELVANE_API CXTCharArray<wchar_t>;
extern template class KELVANE_API CXTString<char>;
extern template class KELVANE_API CXTString<wchar_t>;

}  // namespace kelvane
