// IoFile: what a format parser opens its one file with. It reads a whole file
// into memory first (up to kMaxInMemoryRead bytes; longer files are read from
// disk), or collects a written file in memory and writes it out at close;
// offers exact reads, line reads, byte-reversed reads and writes for the
// big-endian formats, and a folder search with an extension filter.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class CXWaitCursor;

class CCustomMemFile;
class CStdioFileEx;
class CXFile;
class CXFileFind;

// Flags of IoFile.
enum IoFileFlags : uint32_t {
    kIoFileNoWaitCursor = 0x1,
    kIoFileInMemory = 0x2,     // whole file in memory (reading), or collected until close (writing)
    kIoFileThrowErrors = 0x4,  // short reads and the end of the file throw CXFileException
    kIoFileText = 0x8,         // text mode, else binary
    kIoFileReading = 0x10,     // set while the file is open for reading
};

// Cause of the file exceptions thrown at the end of the data (kIoFileThrowErrors).
constexpr FileExceptionType kFileEndOfFile = static_cast<FileExceptionType>(14);

class KELVANE_API IoFile {
public:
    KELVANE_DECLARE_XALLOC

    // Longest file read whole into memory.
    static constexpr uint64_t kMaxInMemoryRead = 102400000;

    // Reverses the order of the bytes in place; nothing below 2 bytes.
    static void ReverseBuffer(void* buffer, uint64_t length);

    IoFile() : m_flags(kIoFileNoWaitCursor) {}
    IoFile(bool noWaitCursor, uint32_t flags) : m_flags(flags | (noWaitCursor ? uint32_t(kIoFileNoWaitCursor) : 0u)) {}
    explicit IoFile(uint32_t flags) : m_flags(flags) {}
    virtual ~IoFile();
    IoFile(const IoFile&) = delete;
    IoFile& operator=(const IoFile&) = delete;

    // Sets the flags and forgets every object, freeing nothing: for a fresh
    // helper only.
    void Init(uint32_t flags);

    // Reading: an existing file, shared with other readers. Writing: creates
    // (or empties) the file, locked against other writers. False when the
    // file cannot be opened; the cause goes to error when given.
    bool OpenFile(const char* path, bool read, CXFileException* error = nullptr);
    // Writes a file collected in memory, flushes unless noFlush, closes and
    // frees the file objects; false when any of that failed.
    bool CloseFile(bool noFlush);
    // CloseFile, then deletes the file at the path.
    bool CloseAndDeleteFile(bool unused = false);
    // Frees the file objects and the folder search without writing anything.
    void DeleteFiles();

    // The object the parser reads or writes (the memory file when there is
    // one), or null when nothing is open.
    CXFile* GetFile() const { return m_stream; }
    FILE* GetFileStream() const;
    uint32_t GetFlags() const { return m_flags; }
    const CXTString<char>& GetPath() const { return m_path; }
    // The folder of the path (ending in '/') and the file name with extension.
    CXTString<char> GetFilePath() const;
    CXTString<char> GetName() const;
    void ReportError(CXException*) {}

    // Exactly n bytes; false on a short read (thrown with kIoFileThrowErrors).
    bool FileRead(void* buffer, uint64_t n);
    // n bytes with their order reversed (a big-endian value).
    bool FileReverseRead(void* buffer, uint64_t n);
    // All n bytes; false when the write failed (thrown with kIoFileThrowErrors).
    bool FileWrite(const void* data, uint64_t n);
    // A value of n bytes written with its bytes reversed.
    bool FileReverseWrite(const void* value, uint64_t n);
    // A run of count values of size bytes, each reversed, written at once.
    bool FileReverseWrite(const void* values, uint64_t size, uint64_t count);
    // The next line without its line end; false at the end of the file. Want
    // of memory throws (the memory exception), as it is no end of the file.
    bool ReadString(CXTString<char>& line);
    // Writes the text as it is.
    bool WriteString(const char* text);

    // Starts a search of the folder (or name) with the pattern ("*.*" when
    // empty); whether anything was found.
    bool FindFileOpen(const char* name, const char* pattern);
    // The next entry other than "." and ".." (a folder ends in '/'; with
    // nameOnly just its name); matches tells whether its extension is the
    // filter's. False when the search has no more entries.
    bool FindFileNext(CXTString<char>& path, bool& matches, bool nameOnly);
    void FindFileClose();

private:
    // Reads the open disk file into a new memory file; false leaves the disk
    // file as the stream.
    bool BufferWholeFile();
    bool Fail(FileExceptionType cause);
    bool ReadMemoryLine(CXTString<char>& line);

    uint32_t m_flags;
    CStdioFileEx* m_file = nullptr;
    CCustomMemFile* m_memFile = nullptr;
    CXFile* m_stream = nullptr;
    CXTString<char> m_path;
    CXFileFind* m_finder = nullptr;
    int32_t m_findState = 0;
    CXTString<char> m_extensionFilter;
    CXWaitCursor* m_waitCursor = nullptr;  // shown while a file is open
};

}  // namespace kelvane
