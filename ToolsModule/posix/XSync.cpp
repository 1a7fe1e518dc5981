// Recursive mutex and its scoped lock over POSIX threads.
#include "ToolsModule/posix/XSync.h"

#include <cassert>

namespace kelvane {

// Thin wrappers turn POSIX mutex results into booleans, and the section class adds a depth counter
// on top of them. The scoped lock forwards to a section it does not own and remembers in one flag
// whether it has a level to give back. That section must therefore outlive the holder, whose
// destructor unlocks through it.
bool xInitCriticalSection(pthread_mutex_t& mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0)
        return false;
    bool const made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                      pthread_mutex_init(&mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made;
}

bool xDeleteCriticalSection(pthread_mutex_t& mutex) { return pthread_mutex_destroy(&mutex) == 0; }
bool xLockCriticalSection(pthread_mutex_t& mutex) { return pthread_mutex_lock(&mutex) == 0; }
bool xUnlockCriticalSection(pthread_mutex_t& mutex) { return pthread_mutex_unlock(&mutex) == 0; }

CXCriticalSection::~CXCriticalSection() { xDeleteCriticalSection(mutex_); }

bool CXCriticalSection::Lock() {
    if (!xLockCriticalSection(mutex_))
        return false;
    depth_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CXCriticalSection::Unlock() {
    // Counted down while the mutex is still held; after the unlock another thread could already
    // have added its own level.
    depth_.fetch_sub(1, std::memory_order_relaxed);
    if (xUnlockCriticalSection(mutex_))
        return true;
    depth_.fetch_add(1, std::memory_order_relaxed);  // the caller did not own the mutex: its depth is not ours to drop
    return false;
}

bool CXCriticalSection::IsLocked() const {
    return depth_.load(std::memory_order_relaxed) > 0;
}

CXSingleLock::CXSingleLock(CXCriticalSection* section, bool lockNow) : section_(section) {
    if (lockNow && section_)
        Lock();
}

CXSingleLock::~CXSingleLock() { Unlock(); }

void CXSingleLock::Lock() {
    assert(section_ && "CXSingleLock::Lock without a section");
    locked_ = section_ && section_->Lock();
}

bool CXSingleLock::Unlock() {
    // Without a section the flag is false, so this yields true.
    if (!section_ || !locked_)
        return !locked_;
    if (!section_->Unlock())
        return false;
    locked_ = false;
    return true;
}

void CXSingleLock::Attach(CXCriticalSection* section) {
    if (!section)
        return;
    if (section == section_) {
        // The mutex counts but the flag does not: locking again would raise the depth from 1 to 2,
        // and the destructor's single unlock would leave it at 1.
        if (!locked_)
            Lock();
        return;
    }
    // Must precede the reassignment, because Unlock releases through the old pointer.
    Unlock();
    section_ = section;
    Lock();
}

}  // namespace kelvane
