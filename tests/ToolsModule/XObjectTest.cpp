/*
 * Tests the run-time class records of CXObject and the reference count of CInstanciatedObject on a
 * small family of test classes. The macros after the first unnamed namespace define and register a
 * record for each of these classes, with its base, schema and, for some, a create function. The
 * tests then walk the base chain, look records up by name, create objects from them and replace
 * entries in the registry. Registry and destruction counters are shared by the whole process, so a
 * test resets the counter it reads and removes the records it adds.
 */
#include "ToolsModule/XObject.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

// Tells whether a release really ran the destructor, which can't be asked of the object once it is
// gone.
int destroyedMeshes = 0;

class CTestShape : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestShape)
};

// CInstanciatedObject comes second among the bases and so lies at another address than the object
// itself; the release test depends on this order.
class CTestMesh : public CTestShape, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestMesh)
    ~CTestMesh() override { ++destroyedMeshes; }
    // The value 7 shows that creation by name ran the constructor and didn't just reserve memory.
    int payload = 7;
};

// A sibling of CTestMesh: both share CTestShape, but neither is on the other's base chain.
class CTestPatch : public CTestShape {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestPatch)
};

// Has a record but no create function.
class CTestAbstract : public CXObject {
    KELVANE_DECLARE_RUNTIME_CLASS(CTestAbstract)
};

// Counts how often the thrown exception is destroyed, to catch both a leak and a second deletion.
int destroyedFailures = 0;
class CCountedFailure : public CXInvalidArgException {
public:
    ~CCountedFailure() override { ++destroyedFailures; }
};

// Its construction fails the way the system's code fails: by a registered throw.
class CTestFailing : public CXObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CTestFailing)
    CTestFailing() { XThrow<CCountedFailure>(); }
};

}  // namespace

// The third argument becomes the schema of the record. The CREATE form also supplies a create
// function, while the CLASS form leaves the class without one, so CreateObject gives null for it.
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestShape, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestMesh, CTestShape, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestPatch, CTestShape, 1)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CTestAbstract, CXObject, kSchemaNotSerializable)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CTestFailing, CXObject, 1)

namespace {

TEST(RuntimeClassTest, IsKindOfWalksTheBaseChain) {
    CTestMesh mesh;
    EXPECT_TRUE(mesh.IsKindOf(CTestMesh::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(mesh.IsKindOf(CTestShape::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(mesh.IsKindOf(CXObject::GetThisRuntimeClassDescriptor()));
    EXPECT_FALSE(mesh.IsKindOf(CTestPatch::GetThisRuntimeClassDescriptor()));
    // A null record matches nothing and must not be followed.
    EXPECT_FALSE(mesh.IsKindOf(nullptr));

    // The dynamic class decides, whatever the static type of the pointer.
    const CXObject& asObject = mesh;
    EXPECT_EQ(asObject.GetRuntimeClassDescriptor(), CTestMesh::GetThisRuntimeClassDescriptor());
    // A class counts as derived from itself, but the relation doesn't run from base to derived
    // class.
    EXPECT_TRUE(CTestShape::GetThisRuntimeClassDescriptor()->IsDerivedFrom(CTestShape::GetThisRuntimeClassDescriptor()));
    EXPECT_FALSE(CTestShape::GetThisRuntimeClassDescriptor()->IsDerivedFrom(CTestMesh::GetThisRuntimeClassDescriptor()));
}

TEST(RuntimeClassTest, RecordDescribesItsClass) {
    const CXRuntimeClass* record = CTestMesh::GetThisRuntimeClassDescriptor();
    EXPECT_STREQ(record->className, "CTestMesh");
    EXPECT_EQ(record->objectSize, sizeof(CTestMesh));
    EXPECT_EQ(record->baseClass, CTestShape::GetThisRuntimeClassDescriptor());
    EXPECT_TRUE(record->IsSerializable());
    EXPECT_FALSE(CTestAbstract::GetThisRuntimeClassDescriptor()->IsSerializable());

    // The root ends each base chain with a null baseClass, which is where a walk has to stop.
    const CXRuntimeClass* root = CXObject::GetThisRuntimeClassDescriptor();
    EXPECT_STREQ(root->className, "CXObject");
    EXPECT_EQ(root->schema, 1u);
    EXPECT_EQ(root->baseClass, nullptr);
    EXPECT_EQ(root->createFunction, nullptr);
    EXPECT_TRUE(CTestMesh::classDeclaredCTestMesh);
}

TEST(RuntimeClassTest, CreatesObjectsByClassName) {
    const CXRuntimeClass* record = CXRuntimeClass::FindRuntimeClass("CTestMesh");
    ASSERT_EQ(record, CTestMesh::GetThisRuntimeClassDescriptor());
    // The caller owns the new object, which comes back as a CXObject pointer; the static_cast
    // below is valid only after the IsKindOf check.
    CXObject* object = record->CreateObject();
    ASSERT_NE(object, nullptr);
    ASSERT_TRUE(object->IsKindOf(CTestMesh::GetThisRuntimeClassDescriptor()));
    auto* mesh = static_cast<CTestMesh*>(object);
    EXPECT_EQ(mesh->payload, 7);
    EXPECT_EQ(mesh->GetRefCount(), 1);
    // Destroys the object directly through the virtual destructor, without going through the
    // reference count, which is still 1.
    delete object;

    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("CXObject"), CXObject::GetThisRuntimeClassDescriptor());
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("NoSuchClass"), nullptr);
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass(nullptr), nullptr);
    // Two ways to get null from CreateObject: a registered class without a create function, and
    // the root class itself.
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("CTestAbstract")->CreateObject(), nullptr);
    EXPECT_EQ(CXObject::GetThisRuntimeClassDescriptor()->CreateObject(), nullptr);
}

TEST(RuntimeClassTest, FailingCreationGivesNullAndFreesTheException) {
    destroyedFailures = 0;
    EXPECT_EQ(CTestFailing::GetThisRuntimeClassDescriptor()->CreateObject(), nullptr);
    // CreateObject has already destroyed the exception when it returns. The count staying at 1
    // after XDeleteThreadException shows that the thread keeps no pointer to it that would be
    // deleted again.
    EXPECT_EQ(destroyedFailures, 1);
    XDeleteThreadException();
    EXPECT_EQ(destroyedFailures, 1);
}

TEST(RuntimeClassTest, LaterDeclarationOfANameWinsAndUndeclareRemovesOnlyItsOwn) {
    // The registry hands back the very address it was given, so the records are static and outlast
    // their registration.
    static const CXRuntimeClass first = {"CTestTwice", 8, 1, &CXObject::classCreatorCXObject, nullptr};
    static const CXRuntimeClass second = {"CTestTwice", 16, 1, &CXObject::classCreatorCXObject, nullptr};
    ASSERT_TRUE(CXRuntimeClass::DeclareRuntimeClass(&first));
    ASSERT_TRUE(CXRuntimeClass::DeclareRuntimeClass(&second));
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("CTestTwice"), &second);

    CXRuntimeClass::UndeclareRuntimeClass(&first);  // replaced already: no effect
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("CTestTwice"), &second);
    // Removing the second record doesn't bring the first one back: the name is unknown afterwards,
    // as it was before the test.
    CXRuntimeClass::UndeclareRuntimeClass(&second);
    EXPECT_EQ(CXRuntimeClass::FindRuntimeClass("CTestTwice"), nullptr);

    EXPECT_FALSE(CXRuntimeClass::DeclareRuntimeClass(nullptr));
}

TEST(RuntimeClassTest, ExceptionClassesAreRegisteredNotSerializableAndNotCreatable) {
    const struct {
        const char* name;
        const char* base;
    } rows[] = {
        {"CXException", "CXObject"},          {"CXFileException", "CXException"},
        {"CXArchiveException", "CXException"}, {"CXUserException", "CXException"},
        {"CXMemoryException", "CXException"}, {"CXInvalidArgException", "CXException"},
        {"CXInternetException", "CXException"},
    };
    // Each row is looked up by name alone, so the class must be in the registry although this test
    // never uses its type.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CXRuntimeClass* record = CXRuntimeClass::FindRuntimeClass(row.name);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->baseClass->className, row.base);
        EXPECT_EQ(record->schema, 0x10000000u);
        EXPECT_FALSE(record->IsSerializable());
        EXPECT_EQ(record->createFunction, nullptr);
    }
}

TEST(ReferenceCountTest, LastReleaseDestroysTheObject) {
    destroyedMeshes = 0;
    // Must come from new, since the last release deletes it.
    auto* mesh = new CTestMesh;
    EXPECT_EQ(mesh->GetRefCount(), 1);
    EXPECT_EQ(mesh->AddRef(), 2);
    EXPECT_EQ(mesh->AddRef(), 3);
    // Released through the secondary base, whose address is not the object's.
    CInstanciatedObject* shared = mesh;
    EXPECT_NE(static_cast<void*>(shared), static_cast<void*>(mesh));
    // The count goes from 3 to 2 here and to 1 with the next call; false means that the object is
    // still alive. Delete and DeleteMe take from the same count.
    EXPECT_FALSE(shared->Delete());
    EXPECT_FALSE(DeleteMe(shared));
    EXPECT_EQ(destroyedMeshes, 0);
    EXPECT_EQ(shared->GetRefCount(), 1);
    // The last reference goes, so shared and mesh both dangle from here on and only the counter
    // may be looked at.
    EXPECT_TRUE(DeleteMe(shared));
    EXPECT_EQ(destroyedMeshes, 1);
    EXPECT_TRUE(DeleteMe(nullptr));
}

// The count belongs to the object and not to its value: copying an object with 2 references gives
// a copy with 1, and assignment changes the count on neither side.
TEST(ReferenceCountTest, CopyStartsWithItsOwnSingleReference) {
    CTestMesh original;
    original.AddRef();
    CTestMesh copy(original);
    EXPECT_EQ(copy.GetRefCount(), 1);
    copy = original;
    EXPECT_EQ(copy.GetRefCount(), 1);
    EXPECT_EQ(original.GetRefCount(), 2);
}

}  // namespace
}  // namespace kelvane
