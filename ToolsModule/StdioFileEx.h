// CStdioFileEx: a text file whose encoding is found when it is opened. It
// skips a UTF-8 or wide byte-order mark, reads UTF-8, UTF-16LE and UTF-32LE
// files line by line (wide text is decoded here, never through the process
// locale), splits files whose lines end in lone carriage returns, and writes
// UTF-32LE text with one byte-order mark when asked to (each byte that is no
// UTF-8 is written as U+FFFD, the rest of the text as it is).
#pragma once

#include <cstdint>

#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

class KELVANE_API CStdioFileEx : public CXStdioFile {
    KELVANE_DECLARE_RUNTIME_CLASS(CStdioFileEx)

    // Open flag: write wide text (32-bit characters after a byte-order mark).
    static constexpr uint32_t modeWriteWide = 0x10000000;

    CStdioFileEx() = default;
    CStdioFileEx(const char* path, uint32_t flags);

    bool Open(const char* path, uint32_t flags, CXFileException* error = nullptr) override;
    int64_t Seek(int64_t offset, SeekPosition origin) override;
    void WriteString(const char* text) override;
    // The next line as UTF-8 text, without its line end.
    bool ReadString(CXTString<char>& line) override;
    using CXStdioFile::ReadString;
    // Scans formatted values; the pointers must be followed by a null pointer.
    virtual int FScanfS(const char* format, ...);

    // FF FE gives kEncodingWide, EF BB BF kEncodingUTF8 (both with a mark);
    // anything else, or a file that cannot be read, kEncodingNone.
    static int GetFileEncoding(const char* path, bool& hasMark);
    uint32_t ProcessFlags(const char* path, uint32_t& flags);
    void SetCodePage(int encoding);
    int GetEncoding() const { return m_encoding; }
    void SkipBoom();
    void SkipLines(uint32_t count, bool fromCurrent);
    // Bytes, or characters for wide text.
    uint64_t GetCharCount();

private:
    void ResetState();
    void CheckCarriageReturn();
    bool IsWide() const { return m_encoding == kEncodingWide || m_encoding == kEncodingWideSet; }
    // One line of wide text (UTF-16LE or UTF-32LE units) as UTF-8.
    bool ReadWideLine(CXTString<char>& line);
    // The next piece of the pending lone-carriage-return text.
    void TakeReadAheadPiece(CXTString<char>& line);

    bool m_atStart = true;   // the next read starts at the beginning of the file
    bool m_hasMark = false;  // the file begins with a byte-order mark
    int m_encoding = kEncodingNone;
    uint32_t m_openFlags = 0;
    uint32_t m_loneCarriageReturn = 0;  // 1: lines end in '\r' alone
    int32_t m_readAheadPosition = -1;   // -1: no read-ahead text pending
    CXTString<char> m_readAhead;
    uint32_t m_wideUnit = 4;  // bytes per unit of wide text: 2 UTF-16LE, 4 UTF-32LE
};

}  // namespace kelvane
