// Runtime class records, their registry, and the reference count base.
#include "ToolsModule/XObject.h"

#include <cstdlib>
#include <string>
#include <unordered_map>

#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

namespace {

// Class name -> record. Lookups only; nothing iterates it.
struct RuntimeRegistry {
    KELVANE_DECLARE_XALLOC
    std::unordered_map<std::string, const CXRuntimeClass*> classes;
};

// Both are created by the first declaration, which runs in static
// initialisers: plain pointers, zero before any initialiser runs.
RuntimeRegistry* runtimeRegistry = nullptr;
CXCriticalSection* runtimeLock = nullptr;

// Called by the first declaration, itself from a static initialiser, so the
// release is in place however the initialisers of the library are ordered.
void ensureRuntimeRegistry() {
    static const bool releaseAtExit = std::atexit(ReleaseXRuntimeObject) == 0;
    (void)releaseAtExit;
    if (!runtimeLock)
        runtimeLock = new CXCriticalSection;
    if (!runtimeRegistry)
        runtimeRegistry = new RuntimeRegistry;
}

}  // namespace

const CXRuntimeClass CXObject::classCreatorCXObject = {"CXObject", sizeof(CXObject), 1, nullptr, nullptr};
const bool CXObject::classDeclaredCXObject = CXRuntimeClass::DeclareRuntimeClass(&CXObject::classCreatorCXObject);

CXObject* CXRuntimeClass::CreateObject() const {
    if (!createFunction)
        return nullptr;
    CXObject* object = nullptr;
    try {
        object = createFunction();
    } catch (...) {
        object = nullptr;
    }
    XDeleteThreadException();
    return object;
}

bool CXRuntimeClass::IsDerivedFrom(const CXRuntimeClass* base) const {
    for (const CXRuntimeClass* record = this; record; record = record->baseClass)
        if (record == base)
            return true;
    return false;
}

bool CXRuntimeClass::DeclareRuntimeClass(const CXRuntimeClass* record) {
    if (!record || !record->className)
        return false;
    ensureRuntimeRegistry();
    CXSingleLock lock(runtimeLock, true);
    runtimeRegistry->classes[record->className] = record;
    return true;
}

void CXRuntimeClass::UndeclareRuntimeClass(const CXRuntimeClass* record) {
    if (!record || !record->className || !runtimeLock)
        return;
    CXSingleLock lock(runtimeLock, true);
    if (!runtimeRegistry)
        return;
    auto found = runtimeRegistry->classes.find(record->className);
    if (found != runtimeRegistry->classes.end() && found->second == record)
        runtimeRegistry->classes.erase(found);
}

const CXRuntimeClass* CXRuntimeClass::FindRuntimeClass(const char* className) {
    if (!className || !runtimeLock)
        return nullptr;
    CXSingleLock lock(runtimeLock, true);
    if (!runtimeRegistry)
        return nullptr;
    auto found = runtimeRegistry->classes.find(className);
    return found == runtimeRegistry->classes.end() ? nullptr : found->second;
}

void ReleaseXRuntimeObject() {
    if (!runtimeLock)
        return;
    delete runtimeRegistry;
    runtimeRegistry = nullptr;
    delete runtimeLock;
    runtimeLock = nullptr;
}

void CXObject::Serialize(CXArchive&) {}

bool CXObject::IsKindOf(const CXRuntimeClass* record) const {
    if (!record)
        return false;
    return GetRuntimeClassDescriptor()->IsDerivedFrom(record);
}

bool CInstanciatedObject::Delete() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return false;
    delete this;
    return true;
}

bool DeleteMe(CInstanciatedObject* object) { return object ? object->Delete() : true; }

}  // namespace kelvane
