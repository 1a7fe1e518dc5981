// TextOutput: text for an open output file gathered in blocks of about 64 KB
// and handed to the file a block at a time, with numbers written as the C
// locale's printf writes them ("%f", "%d") but without a format string to
// parse per number. Writers of large text files (millions of numbers) spend
// most of their time in printf and in one small write per line otherwise.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>

#include "ToolsModule/IoFile.h"
#include "ToolsModule/XString.h"

namespace kelvane {

// Room for any double as "%f": DBL_MAX has 309 digits before the point.
constexpr size_t kFixedNumberRoom = 400;

// The value as the "C" locale's "%f" writes it, whatever locale the process
// or the calling thread has: six decimals rounded to nearest (ties to even,
// as glibc rounds), a dot, "inf", "nan" and the sign of -0 as printf has
// them. Returns the end of the text (not terminated).
inline char* FixedNumber(char (&digits)[kFixedNumberRoom], double value) {
    return std::to_chars(digits, digits + kFixedNumberRoom, value, std::chars_format::fixed, 6).ptr;
}

class TextOutput {
public:
    static constexpr size_t kBlock = size_t(1) << 16;

    explicit TextOutput(IoFile& file) : m_file(file) { m_text.reserve(kBlock + 256); }
    TextOutput(TextOutput const&) = delete;
    TextOutput& operator=(TextOutput const&) = delete;

    void Text(char const* text) { m_text += text; }
    void Text(std::string const& text) { m_text += text; }
    void Text(CXTString<char> const& text) { m_text.append(text.GetString(), size_t(text.GetLength())); }
    void Char(char c) { m_text += c; }
    void Chars(char c, int count) {
        if (count > 0)
            m_text.append(size_t(count), c);
    }
    // As "%f" (FixedNumber).
    void Number(double value) {
        char digits[kFixedNumberRoom];
        m_text.append(digits, FixedNumber(digits, value));
    }
    // As "%d" and "%lld".
    void Integer(long long value) {
        char digits[24];
        std::to_chars_result const done = std::to_chars(digits, digits + sizeof digits, value);
        m_text.append(digits, done.ptr);
    }
    // Hands the text to the file once a block is gathered.
    void FlushIfFull() {
        if (m_text.size() >= kBlock)
            Flush();
    }
    void Flush() {
        if (!m_text.empty() && !m_file.FileWrite(m_text.data(), m_text.size()))
            m_failed = true;
        m_text.clear();
    }
    // Whether any write so far failed.
    bool Failed() const { return m_failed; }

private:
    IoFile& m_file;
    std::string m_text;
    bool m_failed = false;
};

}  // namespace kelvane
