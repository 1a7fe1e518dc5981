// Scene base object, object creator, polygon-mesh object and geometry
// context: identity and ID counter, update state, archive form of the base
// part, copies and instance sharing, Init, and the context's ownership.
#include "3DModule/3DBaseObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DPointList.h"
#include "3DModule/UVWChannel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "ArchiveTestTools.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace {

using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// A scene object of any kind, as the scene model's other classes will be.
class KindObject : public C3DBaseObject {
public:
    explicit KindObject(_OBJECT_KINDOF kind) { m_kind = kind; }
};

// Scene pointers are only stored and compared here.
C3DScene* FakeScene(uintptr_t value) { return reinterpret_cast<C3DScene*>(value); }

Bytes U32(uint32_t value) {
    return Bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

TEST(BaseObjectTest, NewObjectsTakeIncreasingIDs) {
    KindObject a(kObjectCamera);
    KindObject b(kObjectCamera);
    EXPECT_EQ(b.GetObjectID(), a.GetObjectID() + 1);
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), b.GetObjectID() + 1);
    EXPECT_EQ(a.GetUpdateFlags(), unsigned(kUpdateNew));
    EXPECT_EQ(a.GetInstanceCount(), 1);
    EXPECT_FALSE(a.IsInstanciated());
    EXPECT_EQ(a.GetScene(), nullptr);
    EXPECT_EQ(a.GetFlags(), 0u);
    EXPECT_FALSE(a.IsGeomObject());

    struct Row {
        _OBJECT_KINDOF kind;
        bool geometric;
    } const rows[] = {{kObjectPolygon, true}, {kObjectCurve, true}, {kObjectPatch, true}, {kObjectGroup, false},
                      {kObjectDummy, false},  {kObjectCamera, false}, {kObjectLight, false}};
    for (Row const& row : rows) EXPECT_EQ(KindObject(row.kind).IsGeomObject(), row.geometric) << row.kind;
}

TEST(BaseObjectTest, PropertyBitsAllMustBeSet) {
    KindObject object(kObjectGroup);
    object.SetFlag(0x10 | 0x4, true);
    EXPECT_TRUE(object.IsFlagSet(0x10));
    EXPECT_TRUE(object.IsFlagSet(0x14));
    EXPECT_FALSE(object.IsFlagSet(0x11));
    object.SetFlag(0x4, false);
    EXPECT_EQ(object.GetFlags(), 0x10u);
}

TEST(BaseObjectTest, UpdateFlagsAndInvalidation) {
    struct Op {
        bool invalidate;  // Invalidate, else SetUpdateFlags
        unsigned int flags;
        bool on;
    };
    struct Row {
        char const* what;
        std::vector<Op> ops;  // applied to a new object (state 0x10000)
        unsigned int after;
    } const rows[] = {
        {"requests set, low half ignored", {{false, 0x40003, true}}, 0x50000},
        {"requests cleared", {{false, 0x10003, false}}, 0x0},
        {"invalidate marks channels", {{true, 0x2, true}}, 0x10800},
        {"invalidate without mark clears", {{true, 0x2, true}, {true, 0x802, false}}, 0x10000},
        {"invalidate of high bits alone clears them", {{true, 0x10000, true}}, 0x0},
    };
    for (Row const& row : rows) {
        KindObject object(kObjectPolygon);
        for (Op const& op : row.ops) {
            if (op.invalidate)
                object.Invalidate(op.flags, op.on);
            else
                object.SetUpdateFlags(op.flags, op.on);
        }
        EXPECT_EQ(object.GetUpdateFlags(), row.after) << row.what;
    }

    // Clearing a timed request records when it was served.
    KindObject object(kObjectPolygon);
    EXPECT_EQ(object.GetUpdateTick(kUpdateUVW), 0u);
    object.SetUpdateFlags(kUpdateUVW, true);
    EXPECT_EQ(object.GetUpdateTick(kUpdateUVW), 0u);
    EXPECT_FALSE(object.Update(nullptr, kUpdateUVW));
    EXPECT_EQ(object.GetUpdateFlags() & kUpdateUVW, 0u);
    EXPECT_GT(object.GetUpdateTick(kUpdateUVW), 0u);
    EXPECT_EQ(object.GetUpdateTick(kUpdateRequest2), 0u);
    EXPECT_FALSE(object.InvalidateChannels(0xFFFF));
    EXPECT_TRUE(object.IsFinalObject());
    EXPECT_EQ(object.GetFinalObject(true), &object);
}

TEST(BaseObjectTest, ArchiveFormAndIDCounter) {
    KindObject object(kObjectPolygon);
    object.SetFlag(0x10, true);
    Bytes const empty = StoreBytes([](CXArchive& archive) { CCustomData().Serialize(archive); });
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { object.Serialize(archive); });
    EXPECT_EQ(bytes, testing_archive::Concat({U32(0x10),                      // property bits
                                              U32(object.GetObjectID()),      // object ID
                                              empty}));                       // property bag

    // Reading an ID above the counter raises it; a lower one leaves it.
    uint32_t const high = C3DBaseObject::GetNextObjectID() + 1000;
    Bytes const forged = testing_archive::Concat({U32(0x4), U32(high), empty});
    KindObject loaded(kObjectPolygon);
    LoadBytes(forged, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetObjectID(), high);
    EXPECT_EQ(loaded.GetFlags(), 0x4u);
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), high + 1);
    LoadBytes(testing_archive::Concat({U32(0), U32(5), empty}),
              [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), high + 1);
    // The top ID does not wrap the counter back to 0.
    LoadBytes(testing_archive::Concat({U32(0), U32(0xFFFFFFFFu), empty}),
              [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), 0xFFFFFFFFu);
}

TEST(BaseObjectTest, MalformedPropertyBagInsideAnObjectIsBadArchiveData) {
    C3DGroup group;
    CTreeNode node;
    CUVWChannel channel;
    CXObject* const objects[] = {&group, &node, &channel};
    for (CXObject* object : objects) {
        char const* name = object->GetRuntimeClassDescriptor()->className;
        Bytes bytes = StoreBytes([&](CXArchive& archive) { archive.WriteObject(object); });
        // Each form ends with its empty bag, 'CUS5' and a size of 0: name
        // another form instead.
        ASSERT_GE(bytes.size(), 8u) << name;
        bytes = testing_archive::Patched(bytes, bytes.size() - 8, {'X', 'X', 'X', 'X'});
        EXPECT_EQ(testing_archive::ArchiveCauseOf(
                      [&] { LoadBytes(bytes, [](CXArchive& archive) { delete archive.ReadObject(nullptr); }); }),
                  kArchiveBadIndex)
            << name;
    }
}

TEST(BaseObjectTest, InternalCopySharesOrCopies) {
    C3DObject* source = new C3DObject;
    source->SetScene(FakeScene(0x1000));
    source->SetFlag(0x4, true);
    source->GetCustomData().SetCustom(xFourCC("TEST"), "abc", 3, xFourCC("STR "));

    // Shared instance.
    C3DBaseObject* shared = nullptr;
    EXPECT_TRUE(source->InternalCopy(shared, kCopyInstance, nullptr));
    EXPECT_EQ(shared, source);
    EXPECT_TRUE(source->IsInstanciated());
    EXPECT_EQ(source->GetRefCount(), 2);
    DeleteMe(shared);

    // A new polygon mesh from the default creator.
    C3DBaseObject* copy = nullptr;
    EXPECT_TRUE(source->InternalCopy(copy, 0, nullptr));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(dynamic_cast<C3DObject*>(copy), nullptr);
    EXPECT_EQ(copy->GetScene(), source->GetScene());
    EXPECT_EQ(copy->GetFlags(), 0x4u);
    EXPECT_TRUE(copy->GetCustomData().HasData(xFourCC("TEST")));
    EXPECT_NE(copy->GetObjectID(), source->GetObjectID());
    DeleteMe(copy);

    // Keeping the identity: the ID comes along, the scene does not.
    copy = nullptr;
    EXPECT_TRUE(source->InternalCopy(copy, kCopyIdentity, nullptr));
    EXPECT_EQ(copy->GetObjectID(), source->GetObjectID());
    EXPECT_EQ(copy->GetScene(), nullptr);
    DeleteMe(copy);

    // A kind the creator cannot make yet.
    KindObject camera(kObjectCamera);
    copy = nullptr;
    EXPECT_FALSE(camera.InternalCopy(copy, 0, nullptr));
    EXPECT_EQ(copy, nullptr);
    DeleteMe(source);
}

TEST(BaseObjectTest, CreatorMakesObjectsByKind) {
    C3DObjectCreator creator;
    bool ok = false;
    C3DObject polygon;
    std::unique_ptr<C3DBaseObject> made(creator.GetNewObjectFrom(&polygon, ok));
    EXPECT_TRUE(ok);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetKindOf(), kObjectPolygon);
    ok = false;
    KindObject light(kObjectLight);
    EXPECT_EQ(creator.GetNewObjectFrom(&light, ok), nullptr);
    EXPECT_TRUE(ok);
}

TEST(GeomObjectTest, NewPolygonMeshHasAnEmptyChannelSetAndNoLists) {
    C3DObject object;
    EXPECT_EQ(object.GetKindOf(), kObjectPolygon);
    EXPECT_EQ(object.GetFaceList(), nullptr);
    EXPECT_EQ(object.GetPointList(), nullptr);
    ASSERT_NE(object.GetChannels(), nullptr);
    EXPECT_EQ(object.GetChannels()->GetSize(), 0);
    EXPECT_EQ(object.GetFaceNbr(), 0);
    EXPECT_EQ(object.GetPointNbr(), 0);
    CXRuntimeClass const* runtime = CXRuntimeClass::FindRuntimeClass("C3DObject");
    ASSERT_NE(runtime, nullptr);
    EXPECT_TRUE(runtime->IsDerivedFrom(C3DGeomObject::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(runtime->IsDerivedFrom(C3DBaseObject::GetThisRuntimeClassDescriptor()));
}

TEST(GeomObjectTest, InitMakesListsOfTheGivenSizes) {
    C3DObject object;
    object.Init(8, 6, 4, false, 0, 0xFFFFFFFFu);
    ASSERT_NE(object.GetPointList(), nullptr);
    ASSERT_NE(object.GetFaceList(), nullptr);
    EXPECT_EQ(object.GetPointNbr(), 8);
    EXPECT_EQ(object.GetFaceNbr(), 6);
    EXPECT_TRUE(object.GetUpdateFlags() & kUpdateChannels);

    EXPECT_THROW(object.Init(-1, 0, 3, false, 0, 0), CXInvalidArgException*);
    XDeleteThreadException();
    // Corner counts are 16-bit.
    EXPECT_THROW(object.Init(3, 1, 70000, false, 0, 0), CXInvalidArgException*);
    XDeleteThreadException();
    EXPECT_EQ(object.GetPointNbr(), 8);  // the lists held before stay
}

TEST(GeomInfoTest, ContextOnAnObject) {
    C3DObject object;
    object.Init(3, 1, 3, false, 0, 0);
    object.SetScene(FakeScene(0x2000));
    CGeomInfo info(&object);
    EXPECT_EQ(info.GetScene(), FakeScene(0x2000));
    EXPECT_EQ(info.GetGeomObject(), &object);
    EXPECT_EQ(info.GetSrc3DPointList(), object.GetPointList());
    EXPECT_EQ(info.GetSrc3DFaceList(), object.GetFaceList());
    EXPECT_EQ(info.GetSrcChannels(), object.GetChannels());
    EXPECT_EQ(info.GetChannelSize(), 0);
    EXPECT_EQ(info.GetOwnership(), 0u);

    // A camera: the scene and the object, no lists.
    KindObject camera(kObjectCamera);
    camera.SetScene(FakeScene(0x3000));
    CGeomInfo onCamera(nullptr, &camera);
    EXPECT_EQ(onCamera.GetScene(), FakeScene(0x3000));
    EXPECT_EQ(onCamera.GetObject(), &camera);
    EXPECT_EQ(onCamera.GetGeomObject(), nullptr);
    EXPECT_EQ(onCamera.GetSrcPointList(), nullptr);
    EXPECT_EQ(onCamera.GetSrcFaceList(), nullptr);
    EXPECT_EQ(onCamera.GetSrcChannels(), nullptr);
}

TEST(GeomInfoTest, OwnedListsAreReleasedUnlessDetached) {
    C3DFaceList* faces = new C3DFaceList;
    C3DPointList* points = new C3DPointList;
    faces->AddRef();   // the test's own reference
    points->AddRef();
    C3DFaceList* adopted = nullptr;
    {
        CGeomInfo info;
        info.SetFaceList(nullptr, faces, kOwnDestination);
        info.SetPointList(points, nullptr, kOwnSource);
        EXPECT_EQ(info.GetOwnership(), unsigned(kOwnDstFaces | kOwnSrcPoints));
        adopted = info.GetDst3DFaceList(true);
        EXPECT_EQ(adopted, faces);
        EXPECT_EQ(info.GetDst3DFaceList(), nullptr);
        EXPECT_EQ(info.GetOwnership(), unsigned(kOwnDstFaces | kOwnSrcPoints));
    }
    EXPECT_EQ(faces->GetRefCount(), 2);   // the context's reference went to the caller
    EXPECT_EQ(points->GetRefCount(), 1);  // released by the context
    DeleteMe(adopted);
    DeleteMe(faces);
    DeleteMe(points);
}

}  // namespace
}  // namespace kelvane
