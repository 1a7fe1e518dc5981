// CStdioFileEx: encoding detection, line reading and wide text writing.
//
// Byte-order marks recognised at the start of a file:
//   EF BB BF      UTF-8
//   FF FE 00 00   UTF-32LE (what WriteString writes)
//   FF FE         UTF-16LE (any other bytes after FF FE)
#include "ToolsModule/StdioFileEx.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "ToolsModule/OutOfMemoryGuard.h"

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CLASS(CStdioFileEx, CXStdioFile, kSchemaNotSerializable)

namespace {

constexpr unsigned char kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char kWideMark[] = {0xFF, 0xFE, 0x00, 0x00};
constexpr uint32_t kReplacement = 0xFFFD;
constexpr int kMaxScanPointers = 16;

struct DetectedEncoding {
    int encoding = kEncodingNone;
    bool hasMark = false;
    uint32_t wideUnit = 4;
};

DetectedEncoding detectEncoding(const char* path) {
    DetectedEncoding found;
    FILE* stream = xFileOpen(path, kXFileRead | kXFileBinary | kXFileShare);
    if (!stream)
        return found;
    unsigned char head[4] = {};
    const int64_t read = xFileRead(stream, head, sizeof head);
    xFileClose(stream);
    if (read >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        found.encoding = kEncodingWide;
        found.hasMark = true;
        found.wideUnit = (read == 4 && head[2] == 0 && head[3] == 0) ? 4 : 2;
    } else if (read >= 3 && std::memcmp(head, kUtf8Mark, 3) == 0) {
        found.encoding = kEncodingUTF8;
        found.hasMark = true;
    }
    return found;
}

// Reads one little-endian unit of the given size; false at the end of the file.
bool readUnit(FILE* stream, uint32_t size, uint32_t& unit) {
    unit = 0;
    for (uint32_t i = 0; i < size; ++i) {
        const int byte = std::getc(stream);
        if (byte == EOF)
            return false;
        unit |= static_cast<uint32_t>(byte) << (8 * i);
    }
    return true;
}

bool isSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

CStdioFileEx::CStdioFileEx(const char* path, uint32_t flags) {
    if (!path)
        XThrow<CXInvalidArgException>();
    // Open, not the base's: the encoding and line-end detection run here too.
    OpenOrThrow(path, flags);
}

void CStdioFileEx::ResetState() {
    m_atStart = true;
    m_hasMark = false;
    m_encoding = kEncodingNone;
    m_openFlags = 0;
    m_loneCarriageReturn = 0;
    m_readAheadPosition = -1;
    m_readAhead.Empty();
    m_wideUnit = 4;
}

bool CStdioFileEx::Open(const char* path, uint32_t flags, CXFileException* error) {
    ResetState();
    ProcessFlags(path, flags);
    if (!CXStdioFile::Open(path, flags, error))
        return false;
    if ((flags & (modeWrite | modeReadWrite)) != modeWrite)
        CheckCarriageReturn();
    return true;
}

int CStdioFileEx::GetFileEncoding(const char* path, bool& hasMark) {
    const DetectedEncoding found = detectEncoding(path);
    hasMark = found.hasMark;
    return found.encoding;
}

uint32_t CStdioFileEx::ProcessFlags(const char* path, uint32_t& flags) {
    m_openFlags = flags;
    if ((flags & (typeText | modeReadWrite | modeWrite)) == typeText) {
        const DetectedEncoding found = detectEncoding(path);
        m_encoding = found.encoding;
        m_hasMark = found.hasMark;
        m_wideUnit = found.wideUnit;
        if (IsWide())
            flags = (flags & ~static_cast<uint32_t>(typeText)) | typeBinary;
    }
    return flags;
}

void CStdioFileEx::SetCodePage(int encoding) {
    if (IsWide())
        return;
    m_encoding = encoding == kEncodingCodePageUTF8 ? kEncodingUTF8 : encoding;
}

void CStdioFileEx::SkipBoom() {
    if (!m_atStart)
        return;
    m_atStart = false;
    if (!m_hasMark || !m_pStream)
        return;
    const size_t markSize = m_encoding == kEncodingUTF8 ? sizeof kUtf8Mark : m_wideUnit;
    unsigned char mark[4];
    if (std::fread(mark, 1, markSize, m_pStream) != markSize && std::ferror(m_pStream))
        ThrowStreamError(kFileGeneric);
}

// Lone-carriage-return files arrive as one "line" holding several '\r'.
// A first line refused its memory fails the open: the file would otherwise
// be read from where that line stopped, and its line ends unknown. The
// stream, open and locked, is closed first, as a refused path copy closes it.
void CStdioFileEx::CheckCarriageReturn() {
    try {
        CXTString<char> first;
        if (IsWide() ? ReadWideLine(first) : ReadStringA(first)) {
            const int cr = first.Find('\r');
            m_loneCarriageReturn = (cr >= 0 && cr < first.GetLength() - 1) ? 1 : 0;
        }
        Seek(0, begin);
    } catch (...) {
        if (HandlingOutOfMemory()) {
            Abort();
            throw;
        }
        XDeleteThreadException();
        std::clearerr(m_pStream);
    }
}

bool CStdioFileEx::ReadWideLine(CXTString<char>& line) {
    line.Empty();
    RequireStream();
    CXTString<wchar_t> wide;
    bool readAny = false;
    uint32_t pendingHigh = 0;  // a UTF-16 high surrogate waiting for its partner
    uint32_t unit;
    errno = 0;
    while (readUnit(m_pStream, m_wideUnit, unit)) {
        readAny = true;
        uint32_t c = unit;
        if (m_wideUnit == 2) {
            if (pendingHigh) {
                const uint32_t high = pendingHigh;
                pendingHigh = 0;
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    wide += static_cast<wchar_t>(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                    continue;
                }
                wide += static_cast<wchar_t>(kReplacement);
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                pendingHigh = unit;
                continue;
            }
        }
        if (c == '\n')
            break;
        if (c == 0 || c > 0x10FFFF || isSurrogate(c))
            c = kReplacement;
        wide += static_cast<wchar_t>(c);
    }
    if (pendingHigh)
        wide += static_cast<wchar_t>(kReplacement);
    if (std::ferror(m_pStream))
        ThrowStreamError(kFileGeneric);
    if (!readAny)
        return false;
    line = XCW2A(wide).operator const char*();
    return true;
}

void CStdioFileEx::TakeReadAheadPiece(CXTString<char>& line) {
    const int length = m_readAhead.GetLength();
    const int start = m_readAheadPosition;
    if (m_readAhead[start] == '\r') {
        line.Empty();
        ++m_readAheadPosition;
    } else {
        int stop = m_readAhead.Find('\r', start);
        if (stop < 0)
            stop = length;
        line = m_readAhead.Mid(start, stop - start);
        m_readAheadPosition = stop < length ? stop + 1 : stop;
    }
    if (m_readAheadPosition >= length) {
        m_readAhead.Empty();
        m_readAheadPosition = -1;
    }
}

bool CStdioFileEx::ReadString(CXTString<char>& line) {
    try {
        SkipBoom();
        if (m_loneCarriageReturn && m_readAheadPosition >= 0) {
            TakeReadAheadPiece(line);
            return true;
        }
        if (!(IsWide() ? ReadWideLine(line) : ReadStringA(line)))
            return false;
        if (m_loneCarriageReturn && !line.IsEmpty()) {
            m_readAhead = line;
            m_readAheadPosition = 0;
            TakeReadAheadPiece(line);
            return true;
        }
        int length = line.GetLength();
        if (length >= 2 && line[length - 2] == '\n' && line[length - 1] == '\r')
            length -= 2;
        else if (length >= 1 && (line[length - 1] == '\r' || line[length - 1] == '\n'))
            length -= 1;
        if (length != line.GetLength())
            line = line.Left(length);
        return true;
    } catch (...) {
        line.Empty();
        throw;
    }
}

void CStdioFileEx::WriteString(const char* text) {
    if (!text)
        XThrow<CXInvalidArgException>();
    const bool wide = (m_openFlags & modeWriteWide) != 0;
    RequireStream();
    if (wide && (m_atStart || ::ftello(m_pStream) == 0)) {
        m_atStart = false;
        // Only an empty file gets the mark: appending to a file that holds
        // text must not put a second one in its middle.
        if (xFileGetSize(m_pStream) == 0)
            CXStdioFile::Write(kWideMark, sizeof kWideMark);
    }
    if (!wide) {
        CXStdioFile::Write(text, static_cast<uint32_t>(std::strlen(text)));
        return;
    }
    const size_t length = std::strlen(text);
    if (length == 0)
        return;
    // Byte by byte, so that one byte that is no UTF-8 costs one U+FFFD and not
    // the whole line; at most one character per byte.
    CXTCharArray<wchar_t> characters;
    wchar_t* out = characters.setlength(static_cast<int64_t>(length));
    int64_t count = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        uint32_t c = 0;
        int used = xDecodeUTF8(p, c);
        if (used == 0) {
            c = kReplacement;
            used = 1;
        }
        out[count++] = static_cast<wchar_t>(c);
        p += used;
    }
    // 4 bytes per character in the machine's (little-endian) order.
    static_assert(sizeof(wchar_t) == 4, "wide text is written as 32-bit units");
    CXStdioFile::Write(out, static_cast<uint32_t>(count * 4));
}

int CStdioFileEx::FScanfS(const char* format, ...) {
    if (!format)
        XThrow<CXInvalidArgException>();
    RequireStream();
    SkipBoom();
    va_list args;
    va_start(args, format);
    if (m_readAheadPosition < 0) {
        const int converted = std::vfscanf(m_pStream, format, args);
        va_end(args);
        return converted;
    }
    // The caller's pointers end with a null one: the consumed count goes in
    // its place, matched by the "%n" added to the format.
    void* pointers[kMaxScanPointers + 1] = {};
    int count = 0;
    while (count < kMaxScanPointers) {
        void* pointer = va_arg(args, void*);
        if (!pointer)
            break;
        pointers[count++] = pointer;
    }
    va_end(args);
    if (m_readAheadPosition >= m_readAhead.GetLength())
        return 0;
    int consumed = -1;
    pointers[count] = &consumed;
    const CXTString<char> extended = CXTString<char>(format) + "%n";
    void** p = pointers;
    const int converted =
        std::sscanf(m_readAhead.GetString() + m_readAheadPosition, extended.GetString(), p[0], p[1], p[2], p[3],
                    p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16]);
    if (consumed > 0)
        m_readAheadPosition += consumed;
    if (m_readAheadPosition >= m_readAhead.GetLength()) {
        m_readAhead.Empty();
        m_readAheadPosition = -1;
    }
    return converted < 0 ? 0 : converted;
}

int64_t CStdioFileEx::Seek(int64_t offset, SeekPosition origin) {
    m_readAhead.Empty();
    m_readAheadPosition = -1;
    const int64_t position = CXStdioFile::Seek(offset, origin);
    m_atStart = position == 0 ? m_hasMark : false;
    return position;
}

void CStdioFileEx::SkipLines(uint32_t count, bool fromCurrent) {
    if (!fromCurrent)
        Seek(0, begin);
    CXTString<char> line;
    for (uint32_t i = 0; i < count; ++i)
        if (!ReadString(line))
            break;
}

uint64_t CStdioFileEx::GetCharCount() {
    if (!m_pStream)
        return 0;
    const int64_t length = GetLength();
    if (!IsWide())
        return static_cast<uint64_t>(length);
    const int64_t mark = m_hasMark ? m_wideUnit : 0;
    return length > mark ? static_cast<uint64_t>(length - mark) / m_wideUnit : 0;
}

}  // namespace kelvane
