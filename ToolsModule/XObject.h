// The object model of the system: CXObject with its runtime class records
// (kind tests, creation by class name, the names archives store) and
// CInstanciatedObject, the intrusive reference count of shared objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CXArchive;
class CXObject;

// Schema word flags of a runtime class record; the low 24 bits are the schema.
enum RuntimeSchemaFlags : uint32_t {
    kSchemaMask = 0x00FFFFFF,
    kSchemaNotSerializable = 0x10000000,
    kSchemaVersionable = 0x20000000,  // an archive may hold any schema of the class
};

// One record per class, defined once as a static constant and entered into
// the process-wide registry (keyed by class name) at library load.
struct KELVANE_API CXRuntimeClass {
    const char* className;            // bare name, no namespace: the registry key
    uint64_t objectSize;
    uint32_t schema;                  // see RuntimeSchemaFlags
    const CXRuntimeClass* baseClass;  // null only for CXObject
    CXObject* (*createFunction)();    // null for classes not creatable by name

    // A new default instance, or null when the class has no create function or
    // its creation threw. Clears the calling thread's registered exception.
    CXObject* CreateObject() const;
    // Whether the given record is this one or one of its bases.
    bool IsDerivedFrom(const CXRuntimeClass* base) const;
    bool IsSerializable() const { return (schema & kSchemaNotSerializable) == 0; }

    // The class record of archives: u16 schema (low 16 bits of the schema
    // word), u16 name length, the name's bytes. Load gives the stored schema
    // and the registered class of that name, or null for an unknown name; a
    // name longer than 1,023 bytes is refused (CXArchiveException cause 6).
    void Save(CXArchive& archive) const;
    static const CXRuntimeClass* Load(CXArchive& archive, unsigned int& schema);

    // Enters name -> record into the registry; a later record of the same name
    // replaces the earlier one. False for null.
    static bool DeclareRuntimeClass(const CXRuntimeClass* record);
    // Removes the record when its name still maps to it (a module that unloads
    // takes its classes with it).
    static void UndeclareRuntimeClass(const CXRuntimeClass* record);
    // The record registered under the name, or null.
    static const CXRuntimeClass* FindRuntimeClass(const char* className);
};

// Destroys the runtime class registry and its lock; later calls do nothing.
KELVANE_API void ReleaseXRuntimeObject();

// Members every class with a runtime record carries. Use inside the class body.
#define KELVANE_DECLARE_RUNTIME_CLASS(Class)                                       \
public:                                                                            \
    static const ::kelvane::CXRuntimeClass classCreator##Class;                   \
    static const bool classDeclared##Class;                                        \
    static const ::kelvane::CXRuntimeClass* GetThisRuntimeClassDescriptor() {      \
        return &classCreator##Class;                                               \
    }                                                                              \
    const ::kelvane::CXRuntimeClass* GetRuntimeClassDescriptor() const override {  \
        return &classCreator##Class;                                               \
    }

// As above, for a class that can be created by name from its default constructor.
#define KELVANE_DECLARE_RUNTIME_CREATE(Class)                                      \
    KELVANE_DECLARE_RUNTIME_CLASS(Class)                                           \
    static ::kelvane::CXObject* CreateObject() { return new Class; }

#define KELVANE_IMPLEMENT_RUNTIME_RECORD_(Class, Base, schemaWord, create)         \
    const ::kelvane::CXRuntimeClass Class::classCreator##Class = {                 \
        #Class, sizeof(Class), schemaWord, &Base::classCreator##Base, create};     \
    const bool Class::classDeclared##Class =                                       \
        ::kelvane::CXRuntimeClass::DeclareRuntimeClass(&Class::classCreator##Class);

// Defines the record of a class (in its source file, inside the namespace).
#define KELVANE_IMPLEMENT_RUNTIME_CLASS(Class, Base, schemaWord)                   \
    KELVANE_IMPLEMENT_RUNTIME_RECORD_(Class, Base, schemaWord, nullptr)
#define KELVANE_IMPLEMENT_RUNTIME_CREATE(Class, Base, schemaWord)                  \
    KELVANE_IMPLEMENT_RUNTIME_RECORD_(Class, Base, schemaWord, &Class::CreateObject)

// Root of every class that is archived, tested for its kind or created by name.
// Objects live in the core's allocator, whichever library creates or deletes them.
class KELVANE_API CXObject {
public:
    KELVANE_DECLARE_XALLOC

    static const CXRuntimeClass classCreatorCXObject;
    static const bool classDeclaredCXObject;
    static const CXRuntimeClass* GetThisRuntimeClassDescriptor() { return &classCreatorCXObject; }

    CXObject() = default;
    // Copying an object copies no identity: there is nothing to copy.
    CXObject(const CXObject&) = default;
    CXObject& operator=(const CXObject&) = default;
    virtual ~CXObject() = default;

    virtual const CXRuntimeClass* GetRuntimeClassDescriptor() const { return &classCreatorCXObject; }
    virtual void Serialize(CXArchive& archive);

    // False for a null record; otherwise whether the object's class is the
    // record's class or derives from it.
    bool IsKindOf(const CXRuntimeClass* record) const;
};

// Intrusive reference count of shared objects, used as a secondary base next
// to CXObject. A new object has one reference, owned by its creator; the
// holder whose release finds the last reference destroys the complete object.
// Allocation comes from the complete class (CXObject's, as a rule); a class
// that has this base alone adds KELVANE_DECLARE_XALLOC itself.
class KELVANE_API CInstanciatedObject {
public:
    CInstanciatedObject() = default;
    // A copy is a new object with its own single reference.
    CInstanciatedObject(const CInstanciatedObject&) {}
    CInstanciatedObject& operator=(const CInstanciatedObject&) { return *this; }
    virtual ~CInstanciatedObject() = default;

    // One more holder; returns the new count.
    int AddRef() const { return refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }
    // Releases one reference: destroys the object and returns true when it was
    // the last one, otherwise returns false.
    virtual bool Delete();

private:
    // Atomic: objects shared between parallel loops are released from them.
    mutable std::atomic<int32_t> refCount_{1};
};

// Releases one reference of a possibly null object; true for null.
KELVANE_API bool DeleteMe(CInstanciatedObject* object);

}  // namespace kelvane
