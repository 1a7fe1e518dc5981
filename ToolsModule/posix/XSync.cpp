// Recursive mutex and its scoped lock over POSIX threads.
#include "ToolsModule/posix/XSync.h"

#include <cassert>

namespace kelvane {

CXCriticalSection::~CXCriticalSection() { pthread_mutex_destroy(&mutex_); }

bool CXCriticalSection::Lock() {
    if (pthread_mutex_lock(&mutex_) != 0)
        return false;
    depth_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool CXCriticalSection::Unlock() {
    depth_.fetch_sub(1, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&mutex_) == 0)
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
        if (!locked_)
            Lock();
        return;
    }
    Unlock();
    section_ = section;
    Lock();
}

}  // namespace kelvane
