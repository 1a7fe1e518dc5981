/*
 * Checks who owns a thrown exception: the throw passes a heap pointer, the throwing thread's
 * registry keeps it, and XDeleteThreadException frees it once the handler is done.
 * CCountedException makes each free visible in a counter outside the object. The file-exception
 * tests run through catchFileException, which takes what it needs from the object before freeing
 * it. The out-of-memory tests replace the global memoryCallbackNotify hooks and steer them with
 * refuseAbove. A registered object outlasts its handler, so a test has to free it before its own
 * locals go away.
 */
#include "ToolsModule/XException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ToolsModule/ExitCallbacks.h"

namespace kelvane {
namespace {

// Counts its destructions, so tests see who freed it and how often.
class CCountedException : public CXInvalidArgException {
public:
    explicit CCountedException(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~CCountedException() override { ++*destroyed_; }

private:
    // Borrowed: the destructor writes through this pointer, so the counter must outlive the
    // object. An object left registered past the end of its test would later write to a dead
    // local.
    std::atomic<int>* destroyed_;
};

TEST(ExceptionRegistryTest, GuardedBlockFreesTheThrownExceptionOnce) {
    std::atomic<int> destroyed{0};
    bool caught = false;
    try {
        // The arguments after the type go to the constructor. The handler names a base class and
        // still matches, because a pointer to a derived class converts to a pointer to its public
        // base.
        XThrow<CCountedException>(&destroyed);
    } catch (CXInvalidArgException* exception) {
        caught = exception->IsKindOf(CXInvalidArgException::GetThisRuntimeClassDescriptor());
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(destroyed, 0);  // the handler does not own it
    // The first call frees the object and clears the entry. The second finds nothing, so the count
    // stays at 1 instead of a double delete.
    XDeleteThreadException();
    EXPECT_EQ(destroyed, 1);
    XDeleteThreadException();
    EXPECT_EQ(destroyed, 1);
}

TEST(ExceptionRegistryTest, CatchAllHandlerFreesAndNothingThrownChangesNothing) {
    std::atomic<int> destroyed{0};
    XDeleteThreadException();  // this thread has nothing registered
    try {
        XThrow<CCountedException>(&destroyed);
    } catch (...) {
        // A catch-all handler has no pointer to the object; the registry is what lets it free the
        // exception all the same.
        XDeleteThreadException();
    }
    EXPECT_EQ(destroyed, 1);
    XDeleteThreadException();
    EXPECT_EQ(destroyed, 1);
}

TEST(ExceptionRegistryTest, SecondRegistrationReplacesWithoutFreeingTheFirst) {
    std::atomic<int> destroyed{0};
    auto* first = new CCountedException(&destroyed);
    auto* second = new CCountedException(&destroyed);
    // The registry holds one pointer per thread and overwrites it on the next registration, so
    // after both calls the first object is reachable only through the local variable.
    XSetThreadException(first);
    XSetThreadException(second);
    XSetThreadException(nullptr);  // ignored: the entry stays
    XDeleteThreadException();
    EXPECT_EQ(destroyed, 1);  // the second one
    first->Delete();          // left to whoever holds it
    EXPECT_EQ(destroyed, 2);
}

TEST(ExceptionRegistryTest, EachThreadFreesOnlyItsOwnException) {
    std::atomic<int> destroyedMain{0};
    std::atomic<int> destroyedA{0};
    std::atomic<int> destroyedB{0};
    std::atomic<int> registered{0};
    XSetThreadException(new CCountedException(&destroyedMain));

    auto worker = [&registered](std::atomic<int>* destroyed) {
        XSetThreadException(new CCountedException(destroyed));
        ++registered;
        // Without this wait one worker could finish before the other registers, and an entry
        // shared by both threads could go unnoticed.
        while (registered < 2)  // both entries exist before either is freed
            std::this_thread::yield();
        XDeleteThreadException();
    };
    std::thread a(worker, &destroyedA);
    std::thread b(worker, &destroyedB);
    a.join();
    b.join();
    EXPECT_EQ(destroyedA, 1);
    EXPECT_EQ(destroyedB, 1);
    EXPECT_EQ(destroyedMain, 0);
    // The main thread's entry has outlived both workers, and only a call made on this thread frees
    // it.
    XDeleteThreadException();
    EXPECT_EQ(destroyedMain, 1);
}

TEST(ExceptionRegistryTest, ReleaseKeepsObjectsAndFirstUseRegistersTheRelease) {
    std::atomic<int> destroyed{0};
    auto* stranded = new CCountedException(&destroyed);
    XSetThreadException(stranded);
    // Drops the registry but not the objects it points to. The stranded object is still valid
    // afterwards and has to be deleted by hand, which brings the count to 1.
    ReleaseExceptions();
    XDeleteThreadException();  // no registry: nothing to free
    EXPECT_EQ(destroyed, 0);
    stranded->Delete();

    // The next registration creates a registry and registers its release.
    RemoveApplicationExitCallback(ReleaseExceptions);
    XSetThreadException(new CCountedException(&destroyed));
    // A true answer means the callback was there to remove. As it was taken out just before the
    // registration, only that registration can have added it. The check removes it again, so the
    // next line puts it back for the real exit.
    EXPECT_TRUE(RemoveApplicationExitCallback(ReleaseExceptions));
    AddApplicationExitCallback(ReleaseExceptions, 0);
    XDeleteThreadException();
    EXPECT_EQ(destroyed, 2);
}

TEST(ExceptionTest, KindsCarryTheirData) {
    CXFileException file(kFileBadSeek, "a/b.txt", "seek failed");
    EXPECT_EQ(file.GetCause(), kFileBadSeek);
    EXPECT_STREQ(file.GetFileName(), "a/b.txt");
    EXPECT_STREQ(file.GetErrorMessage(), "seek failed");
    CXArchiveException archive(kArchiveBadSchema, "scene.3dif");
    EXPECT_EQ(archive.GetCause(), kArchiveBadSchema);
    EXPECT_STREQ(archive.GetFileName(), "scene.3dif");
    EXPECT_TRUE(archive.GetErrorMessage().IsEmpty());

    CXMemoryException memory;
    // Calls through the base must still reach the derived class: the descriptor read from this
    // reference below is the file exception's own.
    CXException& asBase = file;
    for (CXException* exception : {&asBase, static_cast<CXException*>(&archive), static_cast<CXException*>(&memory)})
        EXPECT_EQ(exception->ReportError(0), 0);
    EXPECT_EQ(asBase.GetRuntimeClassDescriptor(), CXFileException::GetThisRuntimeClassDescriptor());
}

// ESRCH shows that an error number without a cause of its own becomes kFileGeneric. Zero maps to
// the same cause here, although ThrowErrno does not use the mapping for zero.
TEST(ExceptionTest, ErrnoMapsToFileCauses) {
    const struct {
        int errorNumber;
        FileExceptionType cause;
    } rows[] = {
        {EPERM, kFileAccessDenied}, {EACCES, kFileAccessDenied}, {ENOENT, kFileNotFound},
        {ENFILE, kFileNotFound},    {EIO, kFileHardIO},          {EINVAL, kFileHardIO},
        {EBADF, kFileInvalid},      {EMFILE, kFileTooManyOpen},  {ENOSPC, kFileDiskFull},
        {ESRCH, kFileGeneric},      {0, kFileGeneric},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CXFileException::ErrnoToException(row.errorNumber), row.cause) << "errno " << row.errorNumber;
}

// What ThrowErrno throws, or null; the thrown object is freed by the guard.
struct ThrowResult {
    bool thrown = false;
    // Stays kFileNone when nothing is thrown, so a row that expects no exception can be told by
    // this value as well as by the flag.
    FileExceptionType cause = kFileNone;
    // Held by value, because it is read after the exception has been freed.
    CXTString<char> fileName;
};

// Handles only CXFileException pointers. Any other exception leaves this function and skips the
// free below.
template <class Call>
ThrowResult catchFileException(Call call) {
    ThrowResult result;
    try {
        call();
    } catch (CXFileException* exception) {
        result.thrown = true;
        result.cause = exception->GetCause();
        result.fileName = exception->GetFileName();
    }
    // Runs on both paths: after a throw it frees the object whose data has just been taken, and
    // without one it does nothing.
    XDeleteThreadException();
    return result;
}

// A nonzero error number decides the cause, a zero one leaves the given cause in force, and
// kFileNone with zero is no error at all. For example, kFileBadSeek with EBADF gives kFileInvalid,
// but with 0 it stays kFileBadSeek.
TEST(ExceptionTest, ThrowErrnoThrowsOrFillsTheGivenException) {
    const struct {
        FileExceptionType cause;
        int errorNumber;
        bool thrown;
        FileExceptionType expected;
    } rows[] = {
        {kFileNone, ENOSPC, true, kFileDiskFull},
        {kFileBadSeek, 0, true, kFileBadSeek},
        {kFileBadSeek, EBADF, true, kFileInvalid},  // the error number decides
        {kFileNone, 0, false, kFileNone},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.errorNumber);
        ThrowResult thrown = catchFileException([&] { CXFileException::ThrowErrno(row.cause, row.errorNumber, "f.bin"); });
        EXPECT_EQ(thrown.thrown, row.thrown);
        if (row.thrown) {
            EXPECT_EQ(thrown.cause, row.expected);
            EXPECT_STREQ(thrown.fileName, "f.bin");
        }

        // Starts with another cause and name, so a field left unwritten shows. In the last row the
        // call must even reset the cause to kFileNone.
        CXFileException output(kFileGeneric, "old");
        ThrowResult filled = catchFileException([&] { CXFileException::ThrowErrno(row.cause, row.errorNumber, "g.bin", &output); });
        EXPECT_FALSE(filled.thrown);
        EXPECT_EQ(output.GetCause(), row.expected);
        EXPECT_STREQ(output.GetFileName(), "g.bin");
    }
}

TEST(ExceptionTest, ThrowOsErrorKeepsTheGivenCause) {
    ThrowResult thrown = catchFileException([] { CXFileException::ThrowOsError(kFileAccessDenied, "locked"); });
    EXPECT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.cause, kFileAccessDenied);
    EXPECT_STREQ(thrown.fileName, "locked");
}

// Allocation hooks that refuse blocks larger than a limit.
size_t refuseAbove = 0;
// A request equal to the limit still passes; with a limit of 0 every request for at least one byte
// is refused.
void* limitedAllocate(uint64_t size, uint64_t) { return size > refuseAbove ? nullptr : std::malloc(size); }
// A refusal leaves the old block untouched and still owned by the caller, as a failed realloc
// does.
void* limitedReallocate(void* pointer, uint64_t size) {
    return size > refuseAbove ? nullptr : std::realloc(pointer, size);
}
void releaseBlock(void* pointer, uint64_t) { std::free(pointer); }

// Installs the hooks for one test at a time. The limit is not reset between tests, so each test
// sets its own before it allocates.
class OutOfMemoryTest : public ::testing::Test {
protected:
    void SetUp() override { memoryCallbackNotify = MemoryCallbacks{limitedAllocate, limitedReallocate, releaseBlock}; }
    // Runs even after a failed assertion, so the limited hooks do not reach later tests.
    void TearDown() override { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
};

TEST_F(OutOfMemoryTest, RefusedObjectMemoryRaisesARegisteredMemoryException) {
    // Lies between the two sizes that matter: the request of 1048576 bytes is refused, while the
    // small exception object describing the failure still fits.
    refuseAbove = 4096;
    bool caught = false;
    try {
        xnewOrThrow(1 << 20);
    } catch (CXMemoryException* exception) {
        caught = exception->IsKindOf(CXMemoryException::GetThisRuntimeClassDescriptor());
    }
    EXPECT_TRUE(caught);
    XDeleteThreadException();  // frees it through the hook; the leak check sees the rest
}

// With no memory for a CXMemoryException, std::bad_alloc is thrown by value instead. It is not a
// registered object, so nothing has to be freed here.
TEST_F(OutOfMemoryTest, NoMemoryEvenForTheExceptionFallsBackToBadAlloc) {
    refuseAbove = 0;
    EXPECT_THROW(xnewOrThrow(64), std::bad_alloc);
    EXPECT_THROW(xreallocOrThrow(nullptr, 64), std::bad_alloc);
    EXPECT_THROW(new CXMemoryException, std::bad_alloc);
}

TEST_F(OutOfMemoryTest, ExceptionWhoseMessageCannotBeAllocatedFreesItsObject) {
    // The object fits, its message buffer does not: building the exception
    // fails inside the memory-exception path itself.
    memoryCallbackNotify.reallocate = [](void*, uint64_t) -> void* { return nullptr; };
    refuseAbove = 4096;
    EXPECT_THROW(xnewOrThrow(1 << 20), std::bad_alloc);
    // And the path works again afterwards.
    memoryCallbackNotify.reallocate = limitedReallocate;
    // The same request now raises the pointer again, which shows that the earlier failure left no
    // lasting state behind. This one is registered and needs the free that follows.
    EXPECT_THROW(xnewOrThrow(1 << 20), CXMemoryException*);
    XDeleteThreadException();
}

}  // namespace
}  // namespace kelvane
