// CXFile and CXStdioFile.
#include "ToolsModule/XFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CLASS(CXFile, CXObject, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXStdioFile, CXFile, kSchemaNotSerializable)

namespace {

constexpr uint32_t kLowFlagBits = 0x7FFF;  // the binary flag and all higher bits are dropped
constexpr uint64_t kFirstLineChars = 256;

// fgets / fgetws behind one name for the line reader.
template <class T>
struct LineIo;

template <>
struct LineIo<char> {
    static bool gets(char* buffer, int size, FILE* stream) { return std::fgets(buffer, size, stream) != nullptr; }
    static size_t length(const char* text) { return std::strlen(text); }
};

template <>
struct LineIo<wchar_t> {
    static bool gets(wchar_t* buffer, int size, FILE* stream) {
        return std::fgetws(buffer, size, stream) != nullptr;
    }
    static size_t length(const wchar_t* text) { return std::wcslen(text); }
};

// Destructors close without letting a failure escape. Whatever the close
// throws is dropped: the stream is gone either way, and an error that could
// not even be built (every block refused) comes as a plain std::bad_alloc,
// which out of a destructor would end the process.
template <class Close>
void closeSwallowingErrors(Close close) {
    try {
        close();
    } catch (CXException*) {
        XDeleteThreadException();
    } catch (...) {
    }
}

// A failed close's exception, with the path the file lets go of.
[[noreturn]] void throwCloseError(CXTString<char>& path, FileExceptionType cause) {
    const CXTString<char> copy = path;
    path.Empty();
    XThrow<CXFileException>(cause, copy.GetString());
}

}  // namespace

// ---------------------------------------------------------------- CXFile

CXFile::CXFile(FILE* stream) : m_stream(stream) {}

CXFile::CXFile(const char* path, uint32_t flags) {
    OpenOrThrow(path, flags);
}

CXFile::~CXFile() {
    if (m_stream && m_closeOnDelete)
        closeSwallowingErrors([this] { CXFile::Close(); });
}

void CXFile::OpenOrThrow(const char* path, uint32_t flags) {
    CXFileException error;
    if (!Open(path, flags, &error))
        XThrow<CXFileException>(error.GetCause(), error.GetFileName().GetString());
}

int64_t CXFile::GetPosition() const {
    return xFileGetPosition(m_stream);
}

CXTString<char> CXFile::GetFileName() const {
    return xPathGetPart(m_path, kXPathPartName);
}

CXTString<char> CXFile::GetFilePath() const {
    return m_path;
}

void CXFile::SetFilePath(const char* path) {
    if (!path)
        XThrow<CXInvalidArgException>();
    m_path = path;
}

bool CXFile::Open(const char* path, uint32_t flags, CXFileException* error) {
    // A stream this object opened would otherwise stay open and locked.
    CXFile::Abort();
    if (!path || !*path) {
        if (error) {
            error->SetCause(kFileBadPath);
            error->SetFileName(path ? path : "");
        }
        return false;
    }
    FILE* stream = xFileOpen(path, flags & kLowFlagBits);
    if (!stream) {
        if (error) {
            error->SetCause(static_cast<FileExceptionType>(xFileGetLastErrorException()));
            error->SetFileName(path);
        }
        return false;
    }
    m_stream = stream;
    m_closeOnDelete = true;
    // The path copy can be refused for want of memory: the stream, open and
    // locked, would then belong to no one, and every later open of the file,
    // in this process too, would wait for its lock for ever.
    try {
        m_path = path;
    } catch (...) {
        CXFile::Abort();
        throw;
    }
    return true;
}

int64_t CXFile::Seek(int64_t offset, SeekPosition origin) {
    return xFileSeek(m_stream, offset, origin);
}

bool CXFile::SetLength(uint64_t size) {
    if (size > static_cast<uint64_t>(INT64_MAX) || !xFileSetSize(m_stream, static_cast<int64_t>(size)))
        XThrow<CXFileException>(kFileDiskFull, m_path.GetString());
    return true;
}

int64_t CXFile::GetLength() const {
    const int64_t size = xFileGetSize(m_stream);
    if (size == -1)
        XThrow<CXFileException>(kFileAccessDenied, m_path.GetString());
    return size;
}

uint32_t CXFile::Read(void* buffer, uint32_t size) {
    const int64_t read = xFileRead(m_stream, buffer, size);
    if (read == -1)
        XThrow<CXFileException>(kFileGeneric, m_path.GetString());
    return static_cast<uint32_t>(read);
}

void CXFile::Write(const void* data, uint32_t size) {
    const int64_t written = xFileWrite(m_stream, data, size);
    if (written == -1)
        XThrow<CXFileException>(kFileGeneric, m_path.GetString());
    if (written < static_cast<int64_t>(size))
        XThrow<CXFileException>(kFileDiskFull, m_path.GetString());
}

void CXFile::Abort() {
    if (m_stream && m_closeOnDelete)
        xFileClose(m_stream);
    ForgetStream();
}

void CXFile::ForgetStream() {
    m_stream = nullptr;
    m_closeOnDelete = false;
    m_path.Empty();
}

void CXFile::Flush() {
    if (!xFileFlush(m_stream))
        XThrow<CXFileException>(kFileGeneric, m_path.GetString());
}

void CXFile::Close() {
    // The stream is forgotten as soon as it is closed, before anything that
    // may be refused memory: a close asks for none, so a complete file is
    // never failed for want of it, and nothing is left to close twice. The
    // path is copied for the error only when the close failed.
    FILE* const stream = m_stream;
    m_stream = nullptr;
    m_closeOnDelete = false;
    if (stream && !xFileClose(stream))
        throwCloseError(m_path, kFileGeneric);
    ForgetStream();
}

uint64_t CXFile::BufferCommand(uint32_t, uint64_t, unsigned char**, unsigned char**) {
    return 0;
}

// ---------------------------------------------------------------- CXStdioFile

CXStdioFile::CXStdioFile(FILE* stream) : CXFile(stream) {
    if (!stream)
        XThrow<CXInvalidArgException>();
    m_pStream = stream;
}

CXStdioFile::CXStdioFile(const char* path, uint32_t flags) {
    if (!path)
        XThrow<CXInvalidArgException>();
    OpenOrThrow(path, flags);
}

CXStdioFile::~CXStdioFile() {
    if (m_pStream && m_closeOnDelete)
        closeSwallowingErrors([this] { CXStdioFile::Close(); });
    xfree(m_lineBuffer);
}

bool CXStdioFile::Open(const char* path, uint32_t flags, CXFileException* error) {
    if (!path)
        return false;
    m_pStream = nullptr;
    if (!CXFile::Open(path, flags & ~static_cast<uint32_t>(typeText), error))
        return false;
    m_pStream = xFileGetStreamFromHandle(m_stream);
    return true;
}

void CXStdioFile::RequireStream() const {
    if (!m_pStream)
        XThrow<CXInvalidArgException>();
}

// Without the stream's error flag: a file exception with the given cause, or
// the one errno names. With it (cleared first): errno 0 gives the same file
// exception, ENOMEM a memory exception, any other errno an argument exception.
void CXStdioFile::ThrowStreamError(FileExceptionType cause) const {
    const int error = errno;
    if (!m_pStream || !std::ferror(m_pStream))
        XThrow<CXFileException>(error ? CXFileException::ErrnoToException(error) : cause, m_path.GetString());
    std::clearerr(m_pStream);
    if (error == 0)
        XThrow<CXFileException>(cause, m_path.GetString());
    if (error == ENOMEM)
        XThrow<CXMemoryException>();
    XThrow<CXInvalidArgException>();
}

uint32_t CXStdioFile::Read(void* buffer, uint32_t size) {
    if (size == 0)
        return 0;
    if (!buffer)
        XThrow<CXInvalidArgException>();
    RequireStream();
    errno = 0;
    const size_t read = std::fread(buffer, 1, size, m_pStream);
    if (std::ferror(m_pStream) || (read == 0 && !std::feof(m_pStream)))
        ThrowStreamError(kFileGeneric);
    return static_cast<uint32_t>(read);
}

void CXStdioFile::Write(const void* data, uint32_t size) {
    if (!data)
        XThrow<CXInvalidArgException>();
    RequireStream();
    errno = 0;
    if (std::fwrite(data, 1, size, m_pStream) != size)
        ThrowStreamError(kFileGeneric);
}

void CXStdioFile::WriteString(const char* text) {
    if (!text)
        XThrow<CXInvalidArgException>();
    RequireStream();
    errno = 0;
    if (std::fputs(text, m_pStream) < 0)
        ThrowStreamError(kFileDiskFull);
}

char* CXStdioFile::ReadString(char* buffer, uint32_t size) {
    if (!buffer)
        XThrow<CXInvalidArgException>();
    RequireStream();
    errno = 0;
    char* line = std::fgets(buffer, static_cast<int>(size > INT_MAX ? INT_MAX : size), m_pStream);
    if (!line && std::ferror(m_pStream))
        ThrowStreamError(kFileGeneric);
    return line;
}

bool CXStdioFile::ReadString(CXTString<char>& line) {
    return ReadStringA(line);
}

bool CXStdioFile::ReadStringA(CXTString<char>& line) {
    return ReadLine(line);
}

bool CXStdioFile::ReadStringW(CXTString<wchar_t>& line) {
    return ReadLine(line);
}

// Reads into the free part of the line buffer and doubles the buffer while
// a piece fills it without a line feed.
template <class T>
bool CXStdioFile::ReadLine(CXTString<T>& line) {
    line.Empty();
    RequireStream();
    if (m_lineBufferBytes < kFirstLineChars * sizeof(T)) {
        void* grown = xresize(m_lineBuffer, kFirstLineChars * sizeof(T), 0);
        if (!grown)
            XThrow<CXMemoryException>();
        m_lineBuffer = grown;
        m_lineBufferBytes = kFirstLineChars * sizeof(T);
    }
    uint64_t capacity = m_lineBufferBytes / sizeof(T);
    uint64_t used = 0;
    bool readAny = false;
    errno = 0;
    for (;;) {
        T* buffer = static_cast<T*>(m_lineBuffer);
        const uint64_t room = capacity - used;
        if (!LineIo<T>::gets(buffer + used, static_cast<int>(room > INT_MAX ? INT_MAX : room), m_pStream)) {
            if (std::ferror(m_pStream))
                ThrowStreamError(kFileGeneric);
            break;
        }
        readAny = true;
        used += LineIo<T>::length(buffer + used);
        if (used > 0 && buffer[used - 1] == T('\n'))
            break;
        if (used + 1 < capacity)
            break;  // end of the file
        void* grown = xresize(m_lineBuffer, m_lineBufferBytes * 2, used * sizeof(T));
        if (!grown)
            XThrow<CXMemoryException>();
        m_lineBuffer = grown;
        m_lineBufferBytes *= 2;
        capacity = m_lineBufferBytes / sizeof(T);
    }
    if (!readAny)
        return false;
    const T* buffer = static_cast<const T*>(m_lineBuffer);
    if (used > 0 && buffer[used - 1] == T('\n'))
        --used;
    line = CXTString<T>(buffer, static_cast<int>(used));
    return true;
}

int64_t CXStdioFile::Seek(int64_t offset, SeekPosition origin) {
    RequireStream();
    const int whence = origin == begin ? SEEK_SET : origin == end ? SEEK_END : SEEK_CUR;
    errno = 0;
    if (::fseeko(m_pStream, offset, whence) != 0)
        ThrowStreamError(kFileBadSeek);
    return ::ftello(m_pStream);
}

int64_t CXStdioFile::GetPosition() const {
    RequireStream();
    errno = 0;
    const int64_t position = ::ftello(m_pStream);
    if (position == -1)
        ThrowStreamError(kFileInvalid);
    return position;
}

int64_t CXStdioFile::GetLength() const {
    RequireStream();
    errno = 0;
    const int64_t old = ::ftello(m_pStream);
    if (old == -1)
        ThrowStreamError(kFileInvalid);
    if (::fseeko(m_pStream, 0, SEEK_END) != 0)
        ThrowStreamError(kFileBadSeek);
    const int64_t length = ::ftello(m_pStream);
    if (length == -1)
        ThrowStreamError(kFileInvalid);
    if (::fseeko(m_pStream, old, SEEK_SET) != 0)
        ThrowStreamError(kFileBadSeek);
    return length;
}

void CXStdioFile::Flush() {
    RequireStream();  // fflush(nullptr) would flush every stream of the process
    errno = 0;
    if (std::fflush(m_pStream) != 0)
        ThrowStreamError(kFileDiskFull);
}

void CXStdioFile::Close() {
    // As CXFile::Close: the handle is the stream itself, forgotten once closed.
    FILE* const stream = m_pStream;
    m_pStream = nullptr;
    m_stream = nullptr;
    m_closeOnDelete = false;
    if (stream && std::fclose(stream) != 0)
        throwCloseError(m_path, kFileDiskFull);
    ForgetStream();
}

void CXStdioFile::Abort() {
    // The handle is the stream itself: the base closes it.
    m_pStream = nullptr;
    CXFile::Abort();
}

}  // namespace kelvane
