// The parsers' file helper: opening with or without a memory buffer, exact
// and byte-reversed reads and writes, line reads and the folder search.
#include "ToolsModule/IoFile.h"

#include <algorithm>
#include <cstring>

#include "ToolsModule/FileTools.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/XApp.h"
#include "ToolsModule/XFileFind.h"
#include "ToolsModule/XMemFile.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

namespace {

// Reads and writes go to m_stream, which points at either the disk file m_file or the memory file
// m_memFile. OpenFile makes that choice: a file being read may be copied into memory by
// BufferWholeFile, while binary output may be collected in memory until CloseFile copies it to
// disk. Output collected in memory therefore has to end with CloseFile, because DeleteFiles and
// the destructor drop it. Exceptions from the file classes are caught by the quietly helpers,
// after which Fail either returns false or throws, depending on the flags.
constexpr unsigned int kMemoryGrowStep = 1024;
// The file classes move at most 32-bit sizes at a time.
constexpr uint64_t kMaxChunk = 0x40000000;

// Open flags of the disk file: reading shares the file with other readers;
// writing creates it and holds it against other writers.
uint32_t openFlagsFor(bool read, bool text) {
    const uint32_t type = text ? CXFile::typeText : CXFile::typeBinary;
    if (read)
        return CXFile::modeRead | CXFile::shareDenyNone | type;
    return CXFile::modeCreate | CXFile::modeReadWrite | type;
}

// Runs a file operation; a thrown exception becomes false and is discarded.
// Only then: a close while another exception unwinds (a writer's file
// discarded by its destructor) must leave that one to whoever catches it.
template <class Operation>
bool quietly(Operation operation) {
    bool ok = true;
    try {
        operation();
    } catch (...) {
        ok = false;
        XDeleteThreadException();
    }
    return ok;
}

// As quietly, but want of memory passes on: a line that could not be held
// is not the end of the file, and a reader that took it for one would end
// its read early and report the file whole.
template <class Operation>
bool quietlyUnlessOutOfMemory(Operation operation) {
    try {
        operation();
    } catch (...) {
        if (HandlingOutOfMemory())
            throw;
        // Reached only for exceptions that are swallowed; the bare throw above passes the original
        // one on.
        XDeleteThreadException();
        return false;
    }
    return true;
}

}  // namespace

void IoFile::ReverseBuffer(void* buffer, uint64_t length) {
    if (!buffer || length < 2)
        return;
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // The bytes 01 02 03 04 become 04 03 02 01.
    std::reverse(bytes, bytes + length);
}

IoFile::~IoFile() { DeleteFiles(); }

void IoFile::Init(uint32_t flags) {
    m_flags = flags;
    m_file = nullptr;
    m_memFile = nullptr;
    m_stream = nullptr;
    m_finder = nullptr;
    m_findState = 0;
    m_waitCursor = nullptr;
}

bool IoFile::OpenFile(const char* path, bool read, CXFileException* error) {
    // Also ends a folder search in progress and drops collected output that was not closed.
    DeleteFiles();
    m_file = new CStdioFileEx;
    m_stream = m_file;
    m_path = path ? path : "";
    CXFileException local;
    const bool text = (m_flags & kIoFileText) != 0;
    // CloseFile later uses this flag to decide whether memory has to be written back, so it must
    // match the direction of the current open.
    if (read)
        m_flags |= kIoFileReading;
    else
        m_flags &= ~static_cast<uint32_t>(kIoFileReading);
    if (!m_file->Open(m_path, openFlagsFor(read, text), error ? error : &local)) {
        DeleteFiles();
        return false;
    }
    if (read) {
        // When buffering fails the open still succeeds and reads come from disk. The cleared flag
        // stays cleared, so a later OpenFile on this object does not try memory again.
        if ((m_flags & kIoFileInMemory) && !BufferWholeFile())
            m_flags &= ~static_cast<uint32_t>(kIoFileInMemory);
    } else if ((m_flags & kIoFileInMemory) && !text) {
        // Text output never gets here; it goes straight to the disk file.
        m_memFile = new CCustomMemFile(0, kMemoryGrowStep);
        m_stream = m_memFile;
    }
    if (!(m_flags & kIoFileNoWaitCursor)) {
        m_waitCursor = new CXWaitCursor;
        m_waitCursor->ShowWaitCursor(true);
    }
    return true;
}

bool IoFile::BufferWholeFile() {
    unsigned char* block = nullptr;
    uint64_t length = 0;
    const bool buffered = quietly([&] {
        const int64_t size = m_file->GetLength();
        // Throwing inside quietly only makes this method return false: a file of 102400001 bytes
        // is read from disk instead.
        if (size < 0 || uint64_t(size) > kMaxInMemoryRead)
            XThrow<CXFileException>(kFileGeneric, m_path.GetString());
        // At least one byte, so that an empty file has a block too.
        block = static_cast<unsigned char*>(xmalloc(size ? size_t(size) : 1));
        if (!block)
            xThrowMemoryException();
        m_file->SeekToBegin();
        // A read may deliver less than was asked for, so the loop goes on until the measured size
        // is reached or nothing more comes.
        while (length < uint64_t(size)) {
            const uint32_t read =
                m_file->Read(block + length, static_cast<uint32_t>(std::min(kMaxChunk, uint64_t(size) - length)));
            if (read == 0)
                break;  // the file became shorter: what was read is the content
            length += read;
        }
        m_memFile = new CCustomMemFile(0, kMemoryGrowStep);
        m_memFile->Attach(block, length, true);
        // The memory file holds the block from here on. Clearing the pointer keeps the xfree below
        // from freeing it a second time; if an earlier step threw, the pointer is still set and
        // the block is freed there.
        block = nullptr;
    });
    xfree(block);
    if (!buffered) {
        delete m_memFile;
        m_memFile = nullptr;
        // The failed attempt may have moved the position, and the parser must start at the first
        // byte.
        quietly([&] { m_file->SeekToBegin(); });
        return false;
    }
    m_stream = m_memFile;
    return true;
}

bool IoFile::CloseFile(bool noFlush) {
    const bool ok = quietly([&] {
        // Only a written file is copied out; the memory of a file being read merely repeats what
        // is on disk.
        if (m_file && m_memFile && !(m_flags & kIoFileReading)) {
            const unsigned char* data = m_memFile->GetBuffer();
            const uint64_t length = static_cast<uint64_t>(m_memFile->GetLength());
            for (uint64_t done = 0; done < length;) {
                const uint32_t piece = static_cast<uint32_t>(std::min(kMaxChunk, length - done));
                m_file->Write(data + done, piece);
                done += piece;
            }
        }
        if (m_file && !noFlush)
            m_file->Flush();
        // Closing reports what the last buffered write could not store.
        if (m_file)
            m_file->Close();
    });
    // Runs after a failure too, so the object can be opened again whatever the result. m_path is
    // kept.
    DeleteFiles();
    return ok;
}

bool IoFile::CloseAndDeleteFile(bool) {
    const bool closed = CloseFile(false);
    // Kept as a separate statement so that the deletion is tried even when closing failed.
    const bool deleted = xFileDelete(m_path);
    return closed && deleted;
}

void IoFile::DeleteFiles() {
    delete m_memFile;
    m_memFile = nullptr;
    delete m_file;
    m_file = nullptr;
    delete m_finder;
    m_finder = nullptr;
    m_findState = 0;
    // m_stream is only a second pointer to one of the objects deleted above, so it is cleared and
    // not deleted.
    m_stream = nullptr;
    delete m_waitCursor;  // hides it
    m_waitCursor = nullptr;
}

// While a memory file is in use, the position of this stream does not follow FileRead or
// FileWrite.
FILE* IoFile::GetFileStream() const { return m_file ? m_file->GetStream() : nullptr; }

CXTString<char> IoFile::GetFilePath() const { return fileStripName(m_path); }

CXTString<char> IoFile::GetName() const { return fileStripPath(m_path); }

// Returns false so that callers can write "ok || Fail(cause)". It is called outside the quietly
// helpers, which would otherwise swallow its exception.
bool IoFile::Fail(FileExceptionType cause) {
    if (m_flags & kIoFileThrowErrors)
        XThrow<CXFileException>(cause, m_path.GetString());
    return false;
}

bool IoFile::FileRead(void* buffer, uint64_t n) {
    if (!m_stream)
        return Fail(kFileInvalid);
    unsigned char* out = static_cast<unsigned char*>(buffer);
    uint64_t done = 0;
    const bool read = quietly([&] {
        while (done < n) {
            const uint32_t piece = m_stream->Read(out + done, static_cast<uint32_t>(std::min(kMaxChunk, n - done)));
            if (piece == 0)
                break;
            done += piece;
        }
    });
    if (!read)
        return Fail(kFileGeneric);
    // With 6 bytes left and n = 10, done ends at 6 and the read fails, yet those 6 bytes are in
    // the buffer and have been consumed.
    return done == n || Fail(kFileEndOfFile);
}

bool IoFile::FileReverseRead(void* buffer, uint64_t n) {
    // After a short read, the bytes that did arrive stay in file order.
    if (!FileRead(buffer, n))
        return false;
    ReverseBuffer(buffer, n);
    return true;
}

bool IoFile::FileWrite(const void* data, uint64_t n) {
    if (!m_stream)
        return Fail(kFileInvalid);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    const bool written = quietly([&] {
        for (uint64_t done = 0; done < n;) {
            const uint32_t piece = static_cast<uint32_t>(std::min(kMaxChunk, n - done));
            m_stream->Write(in + done, piece);
            done += piece;
        }
    });
    // For collected output, success means only that memory took the bytes; disk errors show up in
    // CloseFile. Pieces written before a failure are not taken back.
    return written || Fail(kFileDiskFull);
}

bool IoFile::FileReverseWrite(const void* value, uint64_t n) { return FileReverseWrite(value, n, 1); }

bool IoFile::FileReverseWrite(const void* values, uint64_t size, uint64_t count) {
    uint64_t total = 0;
    // A wrapped product would give a copy too small for the reversing loop below.
    if (__builtin_mul_overflow(size, count, &total))
        return Fail(kFileGeneric);
    unsigned char small[64];
    // Eight 8-byte values (64 bytes) fit on the stack; nine (72 bytes) are allocated.
    unsigned char* copy = total <= sizeof small ? small : static_cast<unsigned char*>(xmalloc(total));
    if (!copy)
        return Fail(kFileGeneric);
    std::memcpy(copy, values, total);
    // Each value is reversed on its own: with size 2 and count 3, 01 02 03 04 05 06 becomes 02 01
    // 04 03 06 05.
    for (uint64_t i = 0; i < count; ++i)
        ReverseBuffer(copy + i * size, size);
    bool written = false;
    // FileWrite can throw when kIoFileThrowErrors is set, and an allocated copy must be freed then
    // as well.
    try {
        written = FileWrite(copy, total);
    } catch (...) {
        if (copy != small)
            xfree(copy);
        throw;
    }
    if (copy != small)
        xfree(copy);
    return written;
}

// For "ab" CR LF "cd", the first call finds the line feed at 3, drops the carriage return, returns
// "ab" and moves to 4. The second finds none, returns "cd" and moves to 6, the length; the third
// returns false. A final line feed adds no empty last line.
bool IoFile::ReadMemoryLine(CXTString<char>& line) {
    const unsigned char* data = m_memFile->GetBuffer();
    const uint64_t length = static_cast<uint64_t>(m_memFile->GetLength());
    const uint64_t start = static_cast<uint64_t>(m_memFile->GetPosition());
    if (start >= length)
        return false;
    const void* found = std::memchr(data + start, '\n', length - start);
    const uint64_t end = found ? static_cast<uint64_t>(static_cast<const unsigned char*>(found) - data) : length;
    uint64_t lineEnd = end;
    // The first test keeps an empty line from looking at the byte before its own start.
    if (lineEnd > start && data[lineEnd - 1] == '\r')
        --lineEnd;
    // Built before the seek, so if memory runs out here the position is still at the start of this
    // line.
    line = CXTString<char>(reinterpret_cast<const char*>(data + start), static_cast<int>(lineEnd - start));
    m_memFile->Seek(static_cast<int64_t>(found ? end + 1 : end), CXFile::begin);
    return true;
}

bool IoFile::ReadString(CXTString<char>& line) {
    line.Empty();
    if (!m_stream)
        return Fail(kFileInvalid);
    bool got = false;
    const bool read = quietlyUnlessOutOfMemory([&] {
        got = m_stream == m_memFile ? ReadMemoryLine(line) : m_file->ReadString(line);
    });
    if (!read)
        return Fail(kFileGeneric);
    return got || Fail(kFileEndOfFile);
}

bool IoFile::WriteString(const char* text) {
    if (!text)
        return false;
    // Also true when nothing is open, as both pointers are null; FileWrite then reports
    // kFileInvalid.
    if (m_stream == m_memFile)
        return FileWrite(text, std::strlen(text));
    if (!m_file)
        return Fail(kFileInvalid);
    return quietly([&] { m_file->WriteString(text); }) || Fail(kFileDiskFull);
}

bool IoFile::FindFileOpen(const char* name, const char* pattern) {
    FindFileClose();
    const CXTString<char> path = name ? name : "";
    const CXTString<char> wanted = pattern && *pattern ? pattern : "*.*";
    CXTString<char> search = fileStripName(path) + fileStripPath(path, true);
    if (search.IsEmpty() || search.Find('*') < 0)
        search += "*";
    const CXTString<char> extension = fileGetExtension(fileStripPath(path));
    if (!extension.IsEmpty()) {
        search += extension;
        // An extension in the name takes the place of the pattern's, and with an empty filter
        // FindFileNext reports every entry as matching.
        m_extensionFilter.Empty();
    } else {
        m_extensionFilter = fileGetExtension(wanted);
        search += m_extensionFilter;
    }
    m_finder = new CXFileFind;
    m_findState = m_finder->FindFile(search) ? 1 : 0;
    return m_findState != 0;
}

bool IoFile::FindFileNext(CXTString<char>& path, bool& matches, bool nameOnly) {
    for (;;) {
        if (!m_finder || !m_findState)
            return false;
        // The result is kept for the next call: the entry just loaded is still returned when this
        // is 0, and the call after it ends the search.
        m_findState = m_finder->FindNextFile() ? 1 : 0;
        if (m_finder->IsDots())
            continue;
        const bool folder = m_finder->IsDirectory();
        if (nameOnly) {
            path = m_finder->GetFileName();
        } else {
            path = m_finder->GetFilePath();
            if (folder)
                path += "/";
        }
        // Letter case is ignored, so ".STL" passes a ".stl" filter. Entries that do not match are
        // still returned, with matches false, leaving the choice to the caller.
        matches = m_extensionFilter.IsEmpty() || m_extensionFilter == ".*" ||
                  fileGetExtension(m_finder->GetFileName()).CompareNoCase(m_extensionFilter) == 0;
        return true;
    }
}

void IoFile::FindFileClose() {
    delete m_finder;
    m_finder = nullptr;
    m_findState = 0;
    // DeleteFiles ends a search too but leaves this filter as it was.
    m_extensionFilter.Empty();
}

}  // namespace kelvane
