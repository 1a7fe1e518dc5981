// WFTextReader: block reading of OBJ and MTL text with CStdioFileEx's line
// rules; see the header.
#include "3DModule/IO/Wavefront/WavefrontTextReader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>

#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"

namespace kelvane {

namespace {

unsigned char const kUtf8Mark[3] = {0xEF, 0xBB, 0xBF};

void trimBlanks(char const*& text, size_t& length) {
    while (length && IsTextBlank(text[0])) {
        ++text;
        --length;
    }
    while (length && IsTextBlank(text[length - 1]))
        --length;
}

char lastVisibleOf(char const* text, size_t length) {
    while (length && IsTextBlank(text[length - 1]))
        --length;
    return length ? text[length - 1] : '\0';
}

}  // namespace

WFTextReader::WFTextReader(FILE* stream, CStdioFileEx* wideFile, size_t blockSize)
    : m_stream(stream), m_wideFile(wideFile), m_blockSize(std::max<size_t>(blockSize, 16)) {}

WFTextReader::~WFTextReader() { xfree(m_buffer); }

bool WFTextReader::Rewind() {
    m_begin = m_end = 0;
    m_carriageReturnKnown = false;
    m_lineFeedKnown = false;
    m_eof = false;
    m_error = false;
    m_atStart = true;
    if (m_wideFile) {
        try {
            m_wideFile->Seek(0, CXFile::begin);
        } catch (CXException* error) {
            XDeleteThreadException();
            (void)error;
            return false;
        }
        return true;
    }
    return m_stream && ::fseeko(m_stream, 0, SEEK_SET) == 0;
}

bool WFTextReader::Fill() {
    if (m_eof || !m_stream)
        return false;
    if (m_begin > 0) {
        std::memmove(m_buffer, m_buffer + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    // Look again: the bytes moved and more come.
    m_carriageReturnKnown = false;
    m_lineFeedKnown = false;
    if (m_capacity - m_end < m_blockSize / 2) {
        // Room for at least half a block: the buffer grows only while a line
        // is longer than what it holds, and never far past the line cap. (A
        // full block of room would double the buffer of a short file whose
        // last line has no line end, on the read that finds the end.)
        size_t const wanted = std::max(m_capacity * 2, m_end + m_blockSize);
        m_buffer = static_cast<char*>(xresizeOrThrow(m_buffer, wanted, m_end));
        m_capacity = wanted;
    }
    size_t const got = std::fread(m_buffer + m_end, 1, m_capacity - m_end, m_stream);
    if (got == 0) {
        m_eof = true;
        m_error = std::ferror(m_stream) != 0;
        return false;
    }
    m_end += got;
    return true;
}

void WFTextReader::SkipRestOfLine(char& lastVisible) {
    lastVisible = lastVisibleOf(m_buffer + m_begin, m_end - m_begin);
    m_begin = m_end;
    for (;;) {
        if (m_begin == m_end && !Fill())
            return;
        char* const start = m_buffer + m_begin;
        size_t const available = m_end - m_begin;
        char* stop = nullptr;
        for (size_t i = 0; i < available; ++i)
            if (start[i] == '\n' || start[i] == '\r') {
                stop = start + i;
                break;
            }
        if (!stop) {
            char const visible = lastVisibleOf(start, available);
            if (visible)
                lastVisible = visible;
            m_begin = m_end;
            continue;
        }
        char const visible = lastVisibleOf(start, static_cast<size_t>(stop - start));
        if (visible)
            lastVisible = visible;
        m_begin += static_cast<size_t>(stop - start) + 1;
        // "\r\n" is one line end; the '\n' may begin the next block.
        if (*stop == '\r') {
            if (m_begin == m_end)
                Fill();
            if (m_begin < m_end && m_buffer[m_begin] == '\n')
                ++m_begin;
        }
        return;
    }
}

WFTextReader::Result WFTextReader::ReadPhysicalLine(char const*& text, size_t& length, char& lastVisible) {
    lastVisible = '\0';
    if (m_wideFile) {
        CXTString<char> line;
        try {
            if (!m_wideFile->ReadString(line))
                return kEnd;
        } catch (CXException* error) {
            // A line refused its memory is no end of the file.
            if (HandlingOutOfMemory())
                throw;
            XDeleteThreadException();
            (void)error;
            m_error = true;
            return kEnd;
        }
        if (static_cast<size_t>(line.GetLength()) > kMaxLineLength) {
            lastVisible = lastVisibleOf(line.GetString(), static_cast<size_t>(line.GetLength()));
            return kTooLong;
        }
        m_wideLine.assign(line.GetString(), static_cast<size_t>(line.GetLength()));
        text = m_wideLine.data();
        length = m_wideLine.size();
        return kLine;
    }
    if (m_atStart) {
        while (m_end - m_begin < sizeof kUtf8Mark && Fill()) {
        }
        if (m_end - m_begin >= sizeof kUtf8Mark && std::memcmp(m_buffer + m_begin, kUtf8Mark, sizeof kUtf8Mark) == 0)
            m_begin += sizeof kUtf8Mark;
        m_atStart = false;
    }
    for (;;) {
        char* const start = m_buffer + m_begin;
        size_t const available = m_end - m_begin;
        if (available) {
            // The next '\n' and the next '\r' are each looked for once, not
            // on every line: most files have none of one kind, and a search
            // for it would run to the end of the buffer on every line.
            if (!m_lineFeedKnown || m_nextLineFeed < m_begin) {
                char const* const found = static_cast<char const*>(std::memchr(start, '\n', available));
                m_nextLineFeed = found ? m_begin + static_cast<size_t>(found - start) : SIZE_MAX;
                m_lineFeedKnown = true;
            }
            char const* const newline = m_nextLineFeed != SIZE_MAX ? m_buffer + m_nextLineFeed : nullptr;
            size_t const scanned = newline ? static_cast<size_t>(newline - start) : available;
            if (!m_carriageReturnKnown || m_nextCarriageReturn < m_begin) {
                char const* const found = static_cast<char const*>(std::memchr(start, '\r', available));
                m_nextCarriageReturn = found ? m_begin + static_cast<size_t>(found - start) : SIZE_MAX;
                m_carriageReturnKnown = true;
            }
            char const* const cr = m_nextCarriageReturn - m_begin < scanned ? m_buffer + m_nextCarriageReturn : nullptr;
            size_t lineLength = 0, consumed = 0;
            if (cr) {
                lineLength = static_cast<size_t>(cr - start);
                if (lineLength + 1 < available || m_eof)
                    consumed = lineLength + ((lineLength + 1 < available && cr[1] == '\n') ? 2 : 1);
            } else if (newline) {
                lineLength = scanned;
                consumed = scanned + 1;
            } else if (m_eof) {
                lineLength = consumed = available;
            }
            if (consumed) {
                m_begin += consumed;
                if (lineLength > kMaxLineLength) {
                    lastVisible = lastVisibleOf(start, lineLength);
                    return kTooLong;
                }
                text = start;
                length = lineLength;
                return kLine;
            }
            if (available > kMaxLineLength) {
                SkipRestOfLine(lastVisible);
                return kTooLong;
            }
        } else if (m_eof) {
            return kEnd;
        }
        if (!Fill() && m_begin == m_end)
            return kEnd;
    }
}

WFTextReader::Result WFTextReader::ReadLogicalLine(char const*& text, size_t& length, bool joinContinued) {
    char lastVisible = '\0';
    char const* segment = nullptr;
    size_t segmentLength = 0;
    Result result = ReadPhysicalLine(segment, segmentLength, lastVisible);
    if (result == kEnd)
        return kEnd;
    bool tooLong = result == kTooLong;
    if (!tooLong) {
        trimBlanks(segment, segmentLength);
        lastVisible = segmentLength ? segment[segmentLength - 1] : '\0';
    }
    if (!joinContinued || lastVisible != '\\') {
        if (tooLong)
            return kTooLong;
        text = segment;
        length = segmentLength;
        return kLine;
    }
    // The segment lives in the block buffer, which the next read may move.
    m_joined.clear();
    if (!tooLong) {
        m_joined.assign(segment, segmentLength - 1);
        m_joined += ' ';
    }
    for (;;) {
        result = ReadPhysicalLine(segment, segmentLength, lastVisible);
        if (result == kEnd)
            break;
        if (result == kTooLong) {
            tooLong = true;
            m_joined.clear();
        } else {
            trimBlanks(segment, segmentLength);
            lastVisible = segmentLength ? segment[segmentLength - 1] : '\0';
            if (!tooLong && m_joined.size() + segmentLength > kMaxLineLength) {
                tooLong = true;
                m_joined.clear();
            }
            if (!tooLong) {
                bool const continued = lastVisible == '\\';
                m_joined.append(segment, continued ? segmentLength - 1 : segmentLength);
                if (continued)
                    m_joined += ' ';
            }
        }
        if (lastVisible != '\\')
            break;
    }
    if (tooLong) {
        m_joined.clear();
        return kTooLong;
    }
    text = m_joined.data();
    length = m_joined.size();
    return kLine;
}

}  // namespace kelvane
