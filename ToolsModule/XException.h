// Exceptions of the system. They live on the heap and are thrown by pointer;
// the thrower registers the object as its thread's current exception, and the
// registry owns it from then on: a catch-all handler or the end of a guarded
// block frees it with XDeleteThreadException. Throw with XThrow<...>(...).
//
//     try { ... } catch (...) { /* undo own work */ }
//     XDeleteThreadException();   // thrown or not
#pragma once

#include <cstdint>
#include <utility>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

// Causes of file exceptions.
enum FileExceptionType : int32_t {
    kFileNone = 0,
    kFileGeneric = 1,
    kFileNotFound = 2,
    kFileBadPath = 3,
    kFileTooManyOpen = 4,
    kFileAccessDenied = 5,
    kFileInvalid = 6,       // invalid file or handle
    kFileBadSeek = 9,
    kFileHardIO = 10,       // hardware input/output error
    kFileDiskFull = 13,
};

// Causes of archive exceptions.
enum ArchiveExceptionType : int32_t {
    kArchiveNone = 0,
    kArchiveGeneric = 1,         // class record on the wrong kind of archive, or class not serialisable
    kArchiveWriteOnLoad = 2,     // write attempted on a loading archive
    kArchiveEndOfFile = 3,       // fewer bytes remain than a read needs
    kArchiveReadOnStore = 4,     // read attempted on a storing archive
    kArchiveBadIndex = 5,        // object or class tag naming no entry; tree under another schema
    kArchiveBadClass = 6,        // null, unregistered or unexpected class
    kArchiveBadSchema = 7,       // stored schema differs and the class is not versionable
    kArchiveBufferTooSmall = 8,  // one read needs more than the archive buffer holds
};

class KELVANE_API CXException : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CXException)

    explicit CXException(const char* message = "") : message_(message) {}

    // Always 0: nothing here reports to a user.
    virtual int ReportError(unsigned int type);
    // The exception's message. The fallback texts of an empty message come
    // from a string table this system does not carry, so they are empty.
    virtual CXTString<char> GetErrorMessage() const;

    // Destroys a registered-or-not exception object; null is ignored.
    void Delete();

protected:
    CXTString<char> message_;
};

class KELVANE_API CXFileException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXFileException)

    explicit CXFileException(FileExceptionType cause = kFileNone, const char* fileName = "",
                             const char* message = "")
        : CXException(message), cause_(cause), fileName_(fileName) {}

    FileExceptionType GetCause() const { return cause_; }
    void SetCause(FileExceptionType cause) { cause_ = cause; }
    const CXTString<char>& GetFileName() const { return fileName_; }
    void SetFileName(const char* fileName) { fileName_ = fileName; }

    // The cause of a C library error number.
    static FileExceptionType ErrnoToException(int errorNumber);
    // Reports a file failure. A non-zero error number decides the cause. With
    // an output exception, its cause and file name are set and nothing is
    // thrown; otherwise a registered CXFileException is thrown, unless both
    // cause and error number are 0.
    static void ThrowErrno(FileExceptionType cause, int errorNumber, const char* fileName,
                           CXFileException* output = nullptr);
    // The same with the operating system's last error, which on this platform
    // names no cause: the given cause stands.
    static void ThrowOsError(FileExceptionType cause, const char* fileName,
                             CXFileException* output = nullptr);

private:
    FileExceptionType cause_;
    CXTString<char> fileName_;
};

class KELVANE_API CXArchiveException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXArchiveException)

    explicit CXArchiveException(ArchiveExceptionType cause = kArchiveNone, const char* fileName = "")
        : cause_(cause), fileName_(fileName) {}

    ArchiveExceptionType GetCause() const { return cause_; }
    const CXTString<char>& GetFileName() const { return fileName_; }

private:
    ArchiveExceptionType cause_;
    CXTString<char> fileName_;
};

class KELVANE_API CXMemoryException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXMemoryException)
};

class KELVANE_API CXInvalidArgException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXInvalidArgException)
};

// Kinds that have a class record but are never raised by the system.
class KELVANE_API CXUserException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXUserException)
};

class KELVANE_API CXInternetException : public CXException {
    KELVANE_DECLARE_RUNTIME_CLASS(CXInternetException)
};

// Guards the per-thread exception registry; lives from library load to exit.
extern KELVANE_API CXCriticalSection exceptionLock;

// Makes the object the calling thread's current exception (null is ignored).
// An entry the thread had is overwritten; its object is not freed.
KELVANE_API void XSetThreadException(CXException* exception);
// Removes and destroys the calling thread's current exception, if any.
KELVANE_API void XDeleteThreadException();
// Destroys the registry itself, not the objects still in it (exit callback).
KELVANE_API void ReleaseExceptions();

// The one way to throw: create the exception in the core's allocator,
// register it, throw the pointer typed as the concrete class.
template <class Exception, class... Args>
[[noreturn]] void XThrow(Args&&... args) {
    Exception* exception = new Exception(std::forward<Args>(args)...);
    XSetThreadException(exception);
    throw exception;
}

}  // namespace kelvane
