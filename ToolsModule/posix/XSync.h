// Recursive locks of the whole system: CXCriticalSection, a recursive mutex
// that every registry, property bag and option object locks with, and
// CXSingleLock, the scoped holder through which code takes it.
#pragma once

#include <pthread.h>

#include <atomic>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

// OS layer of the locks: a POSIX mutex with the recursive attribute. Each
// returns whether the POSIX calls succeeded.
KELVANE_API bool xInitCriticalSection(pthread_mutex_t& mutex);
KELVANE_API bool xDeleteCriticalSection(pthread_mutex_t& mutex);
KELVANE_API bool xLockCriticalSection(pthread_mutex_t& mutex);
KELVANE_API bool xUnlockCriticalSection(pthread_mutex_t& mutex);

class KELVANE_API CXCriticalSection {
public:
    KELVANE_DECLARE_XALLOC

    // The mutex is statically initialised as recursive, so construction cannot
    // fail and process-wide sections are ready before any static initialiser
    // of another file locks them.
    constexpr CXCriticalSection() noexcept : mutex_(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP), depth_(0) {}
    virtual ~CXCriticalSection();

    CXCriticalSection(const CXCriticalSection&) = delete;
    CXCriticalSection& operator=(const CXCriticalSection&) = delete;

    // Locks (the owner may lock again) and counts the depth; false when the
    // mutex refused.
    bool Lock();
    // Drops one level of depth and unlocks; false when the mutex refused.
    bool Unlock();
    // Whether some thread holds the section; read without locking, so it does
    // not tell whether the caller is that thread.
    bool IsLocked() const;

private:
    pthread_mutex_t mutex_;
    std::atomic<int> depth_;  // written under the mutex, peeked without it
};

class KELVANE_API CXSingleLock {
public:
    KELVANE_DECLARE_XALLOC

    CXSingleLock() noexcept = default;
    CXSingleLock(CXCriticalSection* section, bool lockNow);
    virtual ~CXSingleLock();

    CXSingleLock(const CXSingleLock&) = delete;
    CXSingleLock& operator=(const CXSingleLock&) = delete;

    // Locks the attached section, which must be set (without one, nothing is
    // locked).
    void Lock();
    // True when nothing was held or the unlock succeeded.
    bool Unlock();
    // Ends holding the given section, locked: releases another section held
    // before. A null section or the section already held changes nothing.
    void Attach(CXCriticalSection* section);

    bool IsLocked() const { return locked_; }

private:
    CXCriticalSection* section_ = nullptr;
    bool locked_ = false;
};

}  // namespace kelvane
