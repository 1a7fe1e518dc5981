// Exception classes and the per-thread exception registry.
#include "ToolsModule/XException.h"

#include <cerrno>
#include <new>
#include <unordered_map>

#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

namespace {

// Thread id -> the thread's current exception. Each thread touches only its
// own entry; nothing iterates the map.
struct ExceptionRegistry {
    KELVANE_DECLARE_XALLOC
    std::unordered_map<uint64_t, CXException*> current;
};

ExceptionRegistry* exceptionRegistry = nullptr;  // guarded by exceptionLock

// C library error numbers and the file cause each stands for.
struct ErrnoCause {
    int errorNumber;
    FileExceptionType cause;
};
constexpr ErrnoCause errnoCauses[] = {
    {EPERM, kFileAccessDenied},
    {EACCES, kFileAccessDenied},
    {ENOENT, kFileNotFound},
    {ENFILE, kFileNotFound},  // the system-wide table is full: reported like a missing file
    {EIO, kFileHardIO},
    {EINVAL, kFileHardIO},
    {EBADF, kFileInvalid},
    {EMFILE, kFileTooManyOpen},
    {ENOSPC, kFileDiskFull},
};

}  // namespace

CXCriticalSection exceptionLock;

KELVANE_IMPLEMENT_RUNTIME_CLASS(CXException, CXObject, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXFileException, CXException, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXArchiveException, CXException, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXUserException, CXException, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXMemoryException, CXException, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXInvalidArgException, CXException, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CXInternetException, CXException, kSchemaNotSerializable)

int CXException::ReportError(unsigned int) { return 0; }

CXTString<char> CXException::GetErrorMessage() const { return message_; }

void CXException::Delete() { delete this; }

FileExceptionType CXFileException::ErrnoToException(int errorNumber) {
    for (const ErrnoCause& row : errnoCauses)
        if (row.errorNumber == errorNumber)
            return row.cause;
    return kFileGeneric;
}

void CXFileException::ThrowErrno(FileExceptionType cause, int errorNumber, const char* fileName,
                                 CXFileException* output) {
    if (errorNumber != 0)
        cause = ErrnoToException(errorNumber);
    if (output) {
        output->SetCause(cause);
        if (fileName)
            output->SetFileName(fileName);
        return;
    }
    if (cause == kFileNone)
        return;
    XThrow<CXFileException>(cause, fileName ? fileName : "", "");
}

void CXFileException::ThrowOsError(FileExceptionType cause, const char* fileName, CXFileException* output) {
    ThrowErrno(cause, 0, fileName, output);
}

void XSetThreadException(CXException* exception) {
    if (!exception)
        return;
    bool created = false;
    {
        CXSingleLock lock(&exceptionLock, true);
        if (!exceptionRegistry) {
            exceptionRegistry = new ExceptionRegistry;
            created = true;
        }
        exceptionRegistry->current[CXThread::GetCurrentThreadID()] = exception;
    }
    // Outside exceptionLock, so that it is never held while the application
    // lock is taken.
    if (created)
        AddApplicationExitCallback(ReleaseExceptions, 0);
}

void XDeleteThreadException() {
    CXSingleLock lock(&exceptionLock, true);
    if (!exceptionRegistry)
        return;
    auto found = exceptionRegistry->current.find(CXThread::GetCurrentThreadID());
    if (found == exceptionRegistry->current.end())
        return;
    CXException* exception = found->second;
    exceptionRegistry->current.erase(found);
    if (exception)
        exception->Delete();
}

void ReleaseExceptions() {
    CXSingleLock lock(&exceptionLock, true);
    delete exceptionRegistry;
    exceptionRegistry = nullptr;
}

void xThrowMemoryException() {
    // Building the exception allocates too (the object, its message). When
    // that fails as well, or comes back here, a plain std::bad_alloc is all
    // that is left; never recurse, never leak the object's memory.
    thread_local bool raising = false;
    if (raising)
        throw std::bad_alloc();
    void* raw = xnew(sizeof(CXMemoryException));
    if (!raw)
        throw std::bad_alloc();
    CXMemoryException* exception = nullptr;
    raising = true;
    try {
        exception = new (raw) CXMemoryException;
    } catch (...) {
        raising = false;
        xdelete(raw);
        throw;
    }
    raising = false;
    XSetThreadException(exception);
    throw exception;
}

void* xnewOrThrow(size_t size) {
    void* memory = xnew(size ? size : 1);
    if (!memory)
        xThrowMemoryException();
    return memory;
}

void* xreallocOrThrow(void* pointer, size_t size) {
    void* memory = xrealloc(pointer, size ? size : 1);
    if (!memory)
        xThrowMemoryException();
    return memory;
}

void* xresizeOrThrow(void* pointer, size_t size, size_t kept) {
    void* memory = xresize(pointer, size ? size : 1, kept);
    if (!memory)
        xThrowMemoryException();
    return memory;
}

}  // namespace kelvane
