// File classes over the OS file layer: CXFile, a binary file that throws
// CXFileException on failure, and CXStdioFile, which works through the stdio
// stream and adds line-oriented text reading and writing. Memory files derive
// from CXFile and replace its storage.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

class KELVANE_API CXFile : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXFile)

    // Origin of Seek.
    enum SeekPosition { begin = 0, current = 1, end = 2 };

    // Open flags: those of the OS layer (kXFileRead ...).
    enum OpenFlags : uint32_t {
        modeRead = kXFileRead,
        modeWrite = kXFileWrite,
        modeReadWrite = kXFileReadWrite,
        shareDenyNone = kXFileShare,
        modeCreate = kXFileCreate,
        modeNoTruncate = kXFileNoTruncate,
        typeText = kXFileText,
        typeBinary = kXFileBinary,
    };

    CXFile() = default;
    // Wraps an open stream without owning it.
    explicit CXFile(FILE* stream);
    // Opens or throws CXFileException with the cause Open recorded.
    CXFile(const char* path, uint32_t flags);
    ~CXFile() override;
    CXFile(const CXFile&) = delete;
    CXFile& operator=(const CXFile&) = delete;

    virtual int64_t GetPosition() const;
    virtual CXTString<char> GetFileName() const;
    virtual CXTString<char> GetFilePath() const;
    virtual void SetFilePath(const char* path);
    // Failures are reported through error (when given), never thrown.
    virtual bool Open(const char* path, uint32_t flags, CXFileException* error = nullptr);
    virtual int64_t Seek(int64_t offset, SeekPosition origin);
    virtual bool SetLength(uint64_t size);
    virtual int64_t GetLength() const;
    virtual uint32_t Read(void* buffer, uint32_t size);
    virtual void Write(const void* data, uint32_t size);
    virtual void Abort();
    virtual void Flush();
    virtual void Close();
    // Direct buffer access: a disk file lends none.
    virtual uint64_t BufferCommand(uint32_t command, uint64_t count, unsigned char** start,
                                   unsigned char** finish);

    int64_t SeekToBegin() { return Seek(0, begin); }
    int64_t SeekToEnd() { return Seek(0, end); }
    FILE* GetStream() const { return m_stream; }

protected:
    FILE* m_stream = nullptr;
    bool m_closeOnDelete = false;  // the object opened the stream itself
    CXTString<char> m_path;
};

class KELVANE_API CXStdioFile : public CXFile {
    KELVANE_DECLARE_RUNTIME_CLASS(CXStdioFile)

    CXStdioFile() = default;
    // Wraps a stream it does not own; null throws CXInvalidArgException.
    explicit CXStdioFile(FILE* stream);
    CXStdioFile(const char* path, uint32_t flags);
    ~CXStdioFile() override;

    bool Open(const char* path, uint32_t flags, CXFileException* error = nullptr) override;
    // Returns 0 at the end of the file.
    uint32_t Read(void* buffer, uint32_t size) override;
    void Write(const void* data, uint32_t size) override;
    int64_t Seek(int64_t offset, SeekPosition origin) override;
    int64_t GetPosition() const override;
    int64_t GetLength() const override;
    void Flush() override;
    void Close() override;
    void Abort() override;

    virtual void WriteString(const char* text);
    // fgets into the caller's buffer; null at the end of the file.
    virtual char* ReadString(char* buffer, uint32_t size);
    virtual bool ReadString(CXTString<char>& line);

    // One line without its trailing line feed; false at the end of the file
    // with nothing read.
    bool ReadStringA(CXTString<char>& line);
    bool ReadStringW(CXTString<wchar_t>& line);

protected:
    // Throws the exception the stream's state calls for (see the source).
    [[noreturn]] void ThrowStreamError(FileExceptionType cause) const;
    void RequireStream() const;

    FILE* m_pStream = nullptr;     // the stream read and written through
    void* m_lineBuffer = nullptr;  // grows with the longest line read
    uint64_t m_lineBufferBytes = 0;  // narrow and wide lines share it

private:
    template <class T>
    bool ReadLine(CXTString<T>& line);
};

}  // namespace kelvane
