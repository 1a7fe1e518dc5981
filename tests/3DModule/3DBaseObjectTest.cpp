// Scene base object, object creator, polygon-mesh object and geometry
// context: identity and ID counter, update state, archive form of the base
// part, copies and instance sharing, Init, and the context's ownership.
#include "3DModule/3DBaseObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DDummy.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DPointList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/UVWChannel.h"
#include "ArchiveTestTools.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTime.h"

namespace kelvane {
namespace {

using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

// A scene object of any kind, as the scene model's other classes will be.
class KindObject : public C3DBaseObject {
public:
    // Only the base part is built and the kind is then set from outside. This lets a test feed the
    // base class and the creator any kind value, including ones that have no class, such as 0x80
    // or 0.
    explicit KindObject(_OBJECT_KINDOF kind) { m_kind = kind; }
};

// Scene pointers are only stored and compared here.
C3DScene* FakeScene(uintptr_t value) { return reinterpret_cast<C3DScene*>(value); }

// Lays the value out low byte first, whatever the host's byte order, so it can stand for a 32-bit
// archive field. For example, 0x01020304 becomes 04 03 02 01.
Bytes U32(uint32_t value) {
    return Bytes{uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

TEST(BaseObjectTest, NewObjectsTakeIncreasingIDs) {
    KindObject a(kObjectCamera);
    KindObject b(kObjectCamera);
    // The two checks on consecutive IDs hold only while no other object is built in between,
    // because each construction takes the next value of one counter shared by the class.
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
    // The state is now 0x14. IsFlagSet asks for the whole mask: 0x14 & 0x11 is 0x10, which is not
    // 0x11, so the mixed query below fails although one of its bits is set.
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
    // Worked through from 0x10000: 0x40003 loses its low 3 and adds 0x40000, giving 0x50000.
    // Invalidate with 0x2 does not store the 2 but sets the 0x800 mark, giving 0x10800; 0x802
    // without marking takes 0x800 away again. A mask with no low bits, such as 0x10000, clears
    // those request bits even though the last argument is true.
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
    // A stamp of 0 means the request has not been served yet. Raising the request must leave the
    // stamp at 0, since only clearing the bit records a time.
    EXPECT_EQ(object.GetUpdateStamp(kUpdateUVW), 0u);
    object.SetUpdateFlags(kUpdateUVW, true);
    EXPECT_EQ(object.GetUpdateStamp(kUpdateUVW), 0u);
    // The base Update reports false but still clears the requests passed to it, and that clearing
    // writes the stamp checked below. Callers cannot take false to mean that the update state was
    // left alone.
    EXPECT_FALSE(object.Update(nullptr, kUpdateUVW));
    EXPECT_EQ(object.GetUpdateFlags() & kUpdateUVW, 0u);
    EXPECT_GT(object.GetUpdateStamp(kUpdateUVW), 0u);
    // Stamps are kept per request, so serving the UVW request must not touch the stamp of another
    // one.
    EXPECT_EQ(object.GetUpdateStamp(kUpdateRequest2), 0u);
    EXPECT_FALSE(object.InvalidateChannels(0xFFFF));
    EXPECT_TRUE(object.IsFinalObject());
    // A plain object is the end of its own chain: it hands back its own pointer, not a copy that
    // the caller would have to release.
    EXPECT_EQ(object.GetFinalObject(true), &object);
}

TEST(BaseObjectTest, ArchiveFormAndIDCounter) {
    KindObject object(kObjectPolygon);
    object.SetFlag(0x10, true);
    // The bytes of an empty property bag come from the bag class itself, so the expectations below
    // fix the order of the base fields without depending on how the bag is laid out.
    Bytes const empty = StoreBytes([](CXArchive& archive) { CCustomData().Serialize(archive); });
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { object.Serialize(archive); });
    EXPECT_EQ(bytes, testing_archive::Concat({U32(0x10),                      // property bits
                                              U32(object.GetObjectID()),      // object ID
                                              empty}));                       // property bag

    // Reading an ID above the counter raises it; a lower one leaves it.
    uint32_t const high = C3DBaseObject::GetNextObjectID() + 1000;
    // With the counter at N, the ID read is N + 1000 and the counter must end at N + 1001.
    // Otherwise an object built later could be given the ID of the loaded one.
    Bytes const forged = testing_archive::Concat({U32(0x4), U32(high), empty});
    KindObject loaded(kObjectPolygon);
    LoadBytes(forged, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetObjectID(), high);
    EXPECT_EQ(loaded.GetFlags(), 0x4u);
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), high + 1);
    // The object takes the low ID 5 as read while the counter stays where it was; lowering it
    // would hand out IDs already in use. The 5 is also the value the refused loads below must
    // leave in place.
    LoadBytes(testing_archive::Concat({U32(0), U32(5), empty}),
              [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(C3DBaseObject::GetNextObjectID(), high + 1);
    // The two top IDs would wrap the counter back to 0: refused, with the
    // object and the counter untouched.
    for (uint32_t top : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        // For 0xFFFFFFFF the counter would have to become 0xFFFFFFFF + 1, which is 0 in 32 bits.
        // The range check therefore has to throw before the ID or the counter is stored.
        EXPECT_EQ(testing_archive::ArchiveCauseOf([&] {
                      LoadBytes(testing_archive::Concat({U32(0), U32(top), empty}),
                                [&](CXArchive& archive) { loaded.Serialize(archive); });
                  }),
                  kArchiveBadIndex)
            << top;
        EXPECT_EQ(loaded.GetObjectID(), 5u);
        EXPECT_EQ(C3DBaseObject::GetNextObjectID(), high + 1);
    }
}

// A read ID just below the refused ones used to carry the counter round:
// the next objects took 0xFFFFFFFE, "no object" and then the IDs of live
// objects. IDs in the upper half keep their value and leave the counter.
TEST(BaseObjectTest, IDNearTheTopDoesNotWrapTheCounter) {
    Bytes const empty = StoreBytes([](CXArchive& archive) { CCustomData().Serialize(archive); });
    KindObject live(kObjectPolygon);
    KindObject loaded(kObjectPolygon);
    // Taken after both objects are built, so nothing but the loads below could move the counter
    // before it is compared.
    uint32_t const next = C3DBaseObject::GetNextObjectID();
    // 0xFFFFFFFD is the highest ID still accepted. The ceiling itself is in the list to fix the
    // bound as inclusive: an ID equal to it already leaves the counter alone.
    for (uint32_t high : {0xFFFFFFFDu, 0xFFFFFFF0u, kIDCounterCeiling}) {
        LoadBytes(testing_archive::Concat({U32(0), U32(high), empty}),
                  [&](CXArchive& archive) { loaded.Serialize(archive); });
        EXPECT_EQ(loaded.GetObjectID(), high);
        EXPECT_EQ(C3DBaseObject::GetNextObjectID(), next) << high;
    }
    // Starts with the IDs in use: the one the live object got when built, and the ceiling, which
    // was the last ID loaded. insert reports false in second for a value already present, which
    // exposes a repeated ID.
    std::set<unsigned int> ids{live.GetObjectID(), loaded.GetObjectID()};
    for (int i = 0; i < 4; ++i) {
        // The object dies at the end of each pass, so this also shows that the ID of a destroyed
        // object is not given out again.
        KindObject made(kObjectPolygon);
        EXPECT_NE(made.GetObjectID(), kNoObjectID);
        EXPECT_TRUE(ids.insert(made.GetObjectID()).second) << "ID " << made.GetObjectID() << " given twice";
    }
}

TEST(BaseObjectTest, MalformedPropertyBagInsideAnObjectIsBadArchiveData) {
    C3DGroup group;
    CTreeNode node;
    CUVWChannel channel;
    // Three classes that each carry a property bag, so the error has to come out the same
    // whichever class is reading it.
    CXObject* const objects[] = {&group, &node, &channel};
    for (CXObject* object : objects) {
        char const* name = object->GetRuntimeClassDescriptor()->className;
        Bytes bytes = StoreBytes([&](CXArchive& archive) { archive.WriteObject(object); });
        // Each form ends with its empty bag, 'CUS5' and a size of 0: name
        // another form instead.
        ASSERT_GE(bytes.size(), 8u) << name;
        // Only the four tag bytes at size - 8 change; the size field and the total length stay
        // valid, so the tag alone causes the failure. The length check above also keeps the
        // unsigned subtraction from wrapping.
        bytes = testing_archive::Patched(bytes, bytes.size() - 8, {'X', 'X', 'X', 'X'});
        // The delete runs only if the read succeeds. In the expected case ReadObject throws first,
        // and the cause of that exception is what gets compared.
        EXPECT_EQ(testing_archive::ArchiveCauseOf(
                      [&] { LoadBytes(bytes, [](CXArchive& archive) { delete archive.ReadObject(nullptr); }); }),
                  kArchiveBadIndex)
            << name;
    }
}

TEST(BaseObjectTest, InternalCopySharesOrCopies) {
    // Allocated on the heap because its lifetime is counted: sharing adds a reference, and the
    // object goes away when the last one is released at the end of the test.
    C3DObject* source = new C3DObject;
    source->SetScene(FakeScene(0x1000));
    source->SetFlag(0x4, true);
    source->GetCustomData().SetCustom(xFourCC("TEST"), "abc", 3, xFourCC("STR "));

    // Shared instance.
    C3DBaseObject* shared = nullptr;
    // The instance flag makes no new object. The output pointer is set to the source and its
    // reference count goes from 1 to 2, so the caller owes one release for the shared pointer too.
    EXPECT_TRUE(source->InternalCopy(shared, kCopyInstance, nullptr));
    EXPECT_EQ(shared, source);
    EXPECT_TRUE(source->IsInstanciated());
    EXPECT_EQ(source->GetRefCount(), 2);
    DeleteMe(shared);

    // A new polygon mesh from the default creator.
    C3DBaseObject* copy = nullptr;
    // With no flags and no creator passed, a separate object is built. It takes over the scene,
    // property bits and bag, but keeps the fresh ID it got on construction, so two objects in one
    // scene do not share an ID.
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
    // The opposite bargain to the plain copy: since the ID is now held by two objects, the copy is
    // left outside the scene.
    EXPECT_TRUE(source->InternalCopy(copy, kCopyIdentity, nullptr));
    EXPECT_EQ(copy->GetObjectID(), source->GetObjectID());
    EXPECT_EQ(copy->GetScene(), nullptr);
    DeleteMe(copy);

    // A kind the creator cannot make.
    KindObject unknown(_OBJECT_KINDOF(0x80));
    // Cleared first so that the null check after the call shows that a failed copy hands nothing
    // to the caller.
    copy = nullptr;
    EXPECT_FALSE(unknown.InternalCopy(copy, 0, nullptr));
    EXPECT_EQ(copy, nullptr);
    DeleteMe(source);
}

TEST(BaseObjectTest, CreatorMakesObjectsByKind) {
    C3DObjectCreator creator;
    // Starts as false so that a true afterwards can only come from the creator.
    bool ok = false;
    C3DObject polygon;
    std::unique_ptr<C3DBaseObject> made(creator.GetNewObjectFrom(&polygon, ok));
    EXPECT_TRUE(ok);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetKindOf(), kObjectPolygon);
    ok = false;
    KindObject light(kObjectLight);
    std::unique_ptr<C3DBaseObject> madeLight(creator.GetNewObjectFrom(&light, ok));
    EXPECT_TRUE(ok);
    ASSERT_NE(madeLight, nullptr);
    EXPECT_EQ(madeLight->GetKindOf(), kObjectLight);
}

// Releases one reference of an object at the end of a scope.
struct Released {
    // Drops a reference instead of deleting outright, so an object that is still shared survives
    // the end of the scope. unique_ptr calls this only for a non-null pointer.
    void operator()(C3DBaseObject* object) const { DeleteMe(object); }
};
using ObjectRef = std::unique_ptr<C3DBaseObject, Released>;

TEST(BaseObjectTest, CreateMakesEachSingleKindAndNothingElse) {
    // The kind is matched as a whole value, not tested bit by bit. A combination such as group and
    // dummy therefore yields no object rather than the first kind that fits.
    struct Row {
        unsigned int kind;
        char const* className;  // null: no object
        char const* typeText;
    } const rows[] = {
        {kObjectPolygon, "C3DObject", "Polymesh"},
        {kObjectCurve, "C3DCurve", "Curve"},
        {kObjectPatch, "C3DPatch", "Patch"},
        {kObjectGroup, "C3DGroup", "Group"},
        {kObjectDummy, "C3DDummy", "Dummy"},
        {kObjectCamera, "C3DCamera", "Camera"},
        {kObjectLight, "C3DLight", "Light"},
        {0, nullptr, nullptr},
        {3, nullptr, nullptr},  // two kinds at once
        {0x80, nullptr, nullptr},
        {kObjectGroup | kObjectDummy, nullptr, nullptr},
    };
    for (Row const& row : rows) {
        // Create passes a reference to the caller, and the holder releases it at the end of each
        // pass, also when a check below fails.
        ObjectRef object(C3DBaseObject::Create(row.kind));
        if (!row.className) {
            EXPECT_EQ(object, nullptr) << row.kind;
            continue;
        }
        ASSERT_NE(object, nullptr) << row.kind;
        EXPECT_EQ(object->GetKindOf(), row.kind);
        EXPECT_STREQ(object->GetRuntimeClassDescriptor()->className, row.className);
        EXPECT_EQ(object->IsGeomObject(), (row.kind & kObjectGeometric) != 0) << row.kind;
        EXPECT_STREQ(object->GetTypeString().GetString(), row.typeText);
        // Other kinds than meshes checksum their kind (a dummy its type too;
        // a camera checksums its parameters instead).
        if (!object->IsGeomObject() && row.kind != kObjectCamera) {
            // Starting from 0, the checksum is the kind moved up four bits. For a dummy its type
            // is added, which is still kDummyVoid on a new object.
            EXPECT_EQ(object->GetChecksum(0), row.kind * 16 + (row.kind == kObjectDummy ? kDummyVoid : 0u));
        }
        // Each conversion answers only for its own kind; the geometric one
        // for the three geometric kinds.
        EXPECT_EQ(ObjectCast<C3DObject>(object.get()) != nullptr, row.kind == kObjectPolygon);
        EXPECT_EQ(ObjectCast<C3DCurve>(object.get()) != nullptr, row.kind == kObjectCurve);
        EXPECT_EQ(ObjectCast<C3DPatch>(object.get()) != nullptr, row.kind == kObjectPatch);
        EXPECT_EQ(ObjectCast<C3DGroup>(object.get()) != nullptr, row.kind == kObjectGroup);
        EXPECT_EQ(ObjectCast<C3DDummy>(object.get()) != nullptr, row.kind == kObjectDummy);
        EXPECT_EQ(ObjectCast<C3DCamera>(object.get()) != nullptr, row.kind == kObjectCamera);
        EXPECT_EQ(ObjectCast<C3DLight>(object.get()) != nullptr, row.kind == kObjectLight);
        EXPECT_EQ(ObjectCast<C3DGeomObject>(object.get()) != nullptr, object->IsGeomObject());
        // The archive reader makes the same class by name.
        CXRuntimeClass const* runtime = CXRuntimeClass::FindRuntimeClass(row.className);
        ASSERT_NE(runtime, nullptr);
        // CreateObject returns the general base type. The static_cast relies on every class named
        // in the table deriving from C3DBaseObject, so a new row has to keep to that.
        ObjectRef byName(static_cast<C3DBaseObject*>(runtime->CreateObject()));
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName->GetKindOf(), row.kind);
    }
    // Casting null gives null, so callers can chain the cast onto a call that may return no
    // object.
    EXPECT_EQ(ObjectCast<C3DGroup>(nullptr), nullptr);
    // A kind without a name must give an empty string and not a null pointer; EXPECT_STREQ tells
    // the two apart.
    EXPECT_STREQ(KindObject(_OBJECT_KINDOF(0)).GetTypeString().GetString(), "");
}

TEST(BaseObjectTest, ObjectsBuiltOnEightThreadsGetDistinctIDs) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12500;
    // The outer vector gets its full size before any thread starts and each thread fills only its
    // own entry. The lists therefore need no lock, and the ID counter is what the threads contend
    // for.
    std::vector<std::vector<unsigned int>> ids(kThreads);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run; ids is
    // captured by reference so that the results outlive them.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            ids[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) {
                C3DGroup group;
                ids[t].push_back(group.GetObjectID());
            }
        });
    // All threads must have finished before their lists are read.
    for (std::thread& thread : threads) thread.join();
    std::vector<unsigned int> all;
    for (auto const& some : ids) all.insert(all.end(), some.begin(), some.end());
    // Sorting brings equal IDs next to each other, so one pass over neighbours finds a duplicate
    // among the 8 * 12500 = 100000 values.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
}

TEST(BaseObjectTest, CopySharesOrDuplicatesAGroup) {
    C3DGroup* const group = new C3DGroup;
    group->SetScene(FakeScene(0x4000));
    group->SetFlag(0x4, true);
    group->GetCustomData().SetUInt(xFourCC("TEST"), 9);

    // Shared: the same object, one more reference and instance.
    C3DBaseObject* const shared = group->Copy(kCopyInstance, nullptr);
    EXPECT_EQ(shared, group);
    EXPECT_TRUE(group->IsInstanciated());
    EXPECT_EQ(group->GetInstanceCount(), 2);
    // Gives up one instance and one reference, taking both counts from 2 to 1. False tells the
    // caller that the object still exists, and it must, because group is used again below.
    EXPECT_FALSE(shared->DeleteFromNode());  // the object lives on
    EXPECT_EQ(group->GetInstanceCount(), 1);
    EXPECT_FALSE(group->IsInstanciated());
    EXPECT_EQ(group->GetRefCount(), 1);

    // A plain copy gets its own ID and stays in the scene; a copy that keeps the identity has the
    // same ID and no scene. Property bits and bag come along in both cases.
    struct Row {
        int flags;
        bool sameID;
        C3DScene* scene;
    } const rows[] = {{0, false, FakeScene(0x4000)}, {kCopyIdentity, true, nullptr}};
    for (Row const& row : rows) {
        ObjectRef copy(group->Copy(row.flags, nullptr));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), group);
        EXPECT_EQ(copy->GetKindOf(), kObjectGroup);
        EXPECT_EQ(copy->GetObjectID() == group->GetObjectID(), row.sameID) << row.flags;
        EXPECT_EQ(copy->GetScene(), row.scene) << row.flags;
        EXPECT_EQ(copy->GetFlags(), 0x4u);
        unsigned int value = 0;
        EXPECT_TRUE(copy->GetCustomData().GetUInt(xFourCC("TEST"), value, 0));
        EXPECT_EQ(value, 9u);
    }
    // The last holder's DeleteFromNode destroys the object.
    EXPECT_TRUE(group->DeleteFromNode());
}

TEST(BaseObjectTest, NeedUpdateAndStamps) {
    C3DGroup object;
    EXPECT_EQ(object.GetUpdateFlags(), unsigned(kUpdateNew));
    EXPECT_FALSE(object.NeedUpdate());  // the new-object request does not count
    object.SetUpdateFlags(kUpdateRequest2, true);
    EXPECT_TRUE(object.NeedUpdate());
    EXPECT_TRUE(object.IsInvalidate(kUpdateNew | kUpdateRequest2));
    EXPECT_EQ(object.GetUpdateStamp(kUpdateRequest2), 0u);
    // The stamp is bracketed by two readings of the tick clock. The bounds include equality
    // because the clock may not advance between two calls.
    uint64_t const before = timeGetTick();
    EXPECT_FALSE(object.Update(nullptr, kUpdateRequest2));
    EXPECT_FALSE(object.NeedUpdate());
    EXPECT_GE(object.GetUpdateStamp(kUpdateRequest2), before);
    EXPECT_LE(object.GetUpdateStamp(kUpdateRequest2), timeGetTick());
    // Only the first three requests are stamped; bits past the stamps read 0.
    object.SetUpdateFlags(0x80000 | 0x8000000, true);
    // These requests count as pending work although no time is kept for them. 0x80000 is the
    // fourth bit of the high half, the first one past the stamps, and 0x8000000 lies well beyond,
    // so clearing them must not write outside the stamps.
    EXPECT_TRUE(object.NeedUpdate());
    object.SetUpdateFlags(0x80000 | 0x8000000, false);
    EXPECT_EQ(object.GetUpdateStamp(0x80000), 0u);
    EXPECT_EQ(object.GetUpdateStamp(0x8000000), 0u);

    // Each row is a start state, one Invalidate call and the result. For the third, 0x50000
    // without 0x40000 is 0x10000: the set argument has no effect when the mask holds request bits
    // alone. An empty mask changes nothing.
    struct Row {
        unsigned int start;
        unsigned int flags;
        bool set;
        unsigned int after;
    } const rows[] = {
        {0x10000, 0x3, true, 0x10800},        // a change marks the object
        {0x10800, 0x800, false, 0x10000},     // cleared again
        {0x50000, 0x40000, true, 0x10000},    // request bits alone are cleared, even with set
        {0x10800, 0x0, true, 0x10800},
    };
    for (Row const& row : rows) {
        KindObject probe(kObjectGroup);
        probe.SetUpdateFlags(row.start, true);
        // SetUpdateFlags drops the low half of its mask, so it cannot produce a start state with
        // 0x800. Invalidating a channel bit is used to get there, and it leaves the request bits
        // as they are.
        if (row.start & 0x800)
            probe.Invalidate(0x1, true);
        probe.Invalidate(row.flags, row.set);
        EXPECT_EQ(probe.GetUpdateFlags(), row.after) << std::hex << row.flags;
    }
}

TEST(BaseObjectTest, CustomDataChecksumLeavesOutTheListedRecords) {
    C3DGroup object;
    uint32_t const ysnc = xFourCC("YSNC"), yrts = xFourCC("YRTS"), name = xFourCC("NAME");
    // An empty bag adds nothing, so the 0 passed in comes back unchanged.
    EXPECT_EQ(object.GetCustomDataChecksum(0), 0u);
    object.GetCustomData().SetUInt(name, 1);
    // One record: its data checksum plus the mix of ('NAME' << 32) | 'UINT',
    // computed apart from the code from the mixing steps.
    EXPECT_EQ(object.GetCustomDataChecksum(0), object.GetCustomData().GetChecksum(name) + 0xC46CC13Cu);
    object.GetCustomData().SetUInt(ysnc, 2);
    object.GetCustomData().SetString(yrts, "a");
    unsigned int const all = object.GetCustomDataChecksum(0);
    // This overload skips the records under the two tags given. The same bag is summed both ways,
    // so the difference is what those records contribute.
    unsigned int const without = object.GetCustomDataChecksum(ysnc, yrts, 0);
    EXPECT_NE(all, without);

    // Changing just the skipped records must leave the filtered checksum equal while the full one
    // moves. The change to NAME further down is the counter-check that the filter does not skip
    // too much.
    object.GetCustomData().SetUInt(ysnc, 3);
    object.GetCustomData().SetString(yrts, "b");
    EXPECT_EQ(object.GetCustomDataChecksum(ysnc, yrts, 0), without);
    EXPECT_NE(object.GetCustomDataChecksum(0), all);
    object.GetCustomData().SetUInt(name, 4);
    EXPECT_NE(object.GetCustomDataChecksum(ysnc, yrts, 0), without);
    // The record's kind takes part: the same bytes under another kind differ.
    unsigned int const asUInt = object.GetCustomDataChecksum(ysnc, yrts, 0);
    // Writes the value 4 again, this time as a signed record, so that the record's kind is all
    // that differs from the checksum just taken.
    object.GetCustomData().SetInt(name, 4);
    EXPECT_NE(object.GetCustomDataChecksum(ysnc, yrts, 0), asUInt);
}

TEST(BaseObjectTest, DummyTypeDefaultsToVoid) {
    C3DDummy dummy;
    EXPECT_EQ(dummy.GetType(), kDummyVoid);
    unsigned int const before = dummy.GetChecksum(0);
    // SetType leaves its value as a record in the property bag. The bag belongs to the base
    // archive form and to copies, so the type travels with the object without a field of its own.
    dummy.SetType(DummyType(xFourCC("LOOK")));
    EXPECT_EQ(dummy.GetType(), DummyType(xFourCC("LOOK")));
    EXPECT_TRUE(dummy.GetCustomData().HasData(xFourCC("DYTY")));
    EXPECT_NE(dummy.GetChecksum(0), before);  // a change of type shows
}

// Counts the slots the base dispatch calls.
class CountingCreator : public C3DObjectCreator {
public:
    // Counts the call and then leaves the work to the base creator, so the product is an ordinary
    // group and only the route to it is observed.
    C3DBaseObject* GetNewGroupObject() override {
        ++groups;
        return C3DObjectCreator::GetNewGroupObject();
    }
    int groups = 0;
};

TEST(BaseObjectTest, CreatorSlotsMakeObjectsWithTheirLists) {
    struct Row {
        _OBJECT_KINDOF kind;
        bool faces;
        bool points;
    } const rows[] = {
        {kObjectPolygon, true, true}, {kObjectCurve, false, true}, {kObjectPatch, true, true},
        {kObjectGroup, false, false}, {kObjectDummy, false, false}, {kObjectCamera, false, false},
        {kObjectLight, false, false},
    };
    C3DObjectCreator creator;
    for (Row const& row : rows) {
        KindObject source(row.kind);
        // Starts as false because the creator reports through it; the pointer and this flag are
        // two separate results.
        bool copyLists = false;
        ObjectRef made(creator.GetNewObjectFrom(&source, copyLists));
        EXPECT_TRUE(copyLists);
        ASSERT_NE(made, nullptr) << row.kind;
        EXPECT_EQ(made->GetKindOf(), row.kind);
        C3DGeomObject* const geom = ObjectCast<C3DGeomObject>(made.get());
        // The expression is false both for an object that is not geometric and for a geometric one
        // without the list. A curve has points but no faces. Unlike a default-built C3DObject,
        // which holds no lists, the creator's meshes come with theirs.
        EXPECT_EQ(geom && geom->GetFaceList(), row.faces) << row.kind;
        EXPECT_EQ(geom && geom->GetPointList(), row.points) << row.kind;
        EXPECT_TRUE(creator.CanProcess(nullptr, made.get()));
        // An object that already suits the creator comes back as the same pointer, so there is no
        // second object to release.
        EXPECT_EQ(creator.ConvertToType(nullptr, made.get()), made.get());
    }
    for (_OBJECT_KINDOF kind : {_OBJECT_KINDOF(0x80), _OBJECT_KINDOF(0)}) {
        KindObject source(kind);
        bool copyLists = false;
        // The flag is set to true even when no object is made, so a caller has to test the pointer
        // and cannot read success from the flag.
        EXPECT_EQ(creator.GetNewObjectFrom(&source, copyLists), nullptr);
        EXPECT_TRUE(copyLists);
    }
    // The dispatch goes through the virtual slots, so a derived creator's
    // class comes out of every copy.
    CountingCreator counting;
    C3DGroup group;
    // The creator passed to Copy must be used in place of the default one, and its group slot must
    // be called exactly once for the one copy.
    ObjectRef copy(group.Copy(0, &counting));
    EXPECT_EQ(counting.groups, 1);
}

TEST(BaseObjectTest, EveryObjectReadOrWrittenEndsInvalidated) {
    for (unsigned int kind : {kObjectPolygon, kObjectCurve, kObjectPatch, kObjectGroup, kObjectDummy}) {
        ObjectRef source(C3DBaseObject::Create(kind));
        source->SetUpdateFlags(0, false);
        Bytes const bytes = StoreBytes([&](CXArchive& archive) {
            archive.WriteObject(source.get());
            source->PostSerialize(archive, true);
        });
        // Writing marks the channels of the source too, not only those of the object read back.
        EXPECT_TRUE(source->IsInvalidate(kUpdateChannels)) << kind;
        ObjectRef loaded;
        LoadBytes(bytes, [&](CXArchive& archive) {
            // Reading against the base class descriptor accepts any class derived from it, which
            // is what lets one loop handle all the kinds; the cast relies on that same check.
            loaded.reset(static_cast<C3DBaseObject*>(archive.ReadObject(C3DBaseObject::GetThisRuntimeClassDescriptor())));
            // A failed ASSERT returns only from the lambda it stands in, so the pointer is checked
            // again after LoadBytes before it is used.
            ASSERT_NE(loaded, nullptr);
            loaded->PreSerialize(archive, true);
            loaded->PostSerialize(archive, true);
        });
        ASSERT_NE(loaded, nullptr) << kind;
        EXPECT_EQ(loaded->GetKindOf(), kind);
        // Loading replaces the ID taken on construction with the stored one, so here two live
        // objects carry the same ID.
        EXPECT_EQ(loaded->GetObjectID(), source->GetObjectID());
        EXPECT_TRUE(loaded->IsInvalidate(kUpdateChannels)) << kind;
    }
}

TEST(BaseObjectTest, CurveArchiveEndsWithItsMaterial) {
    C3DCurve curve;
    curve.SetMaterialID(0x01020304);
    // The qualified call bypasses the virtual dispatch and writes the geometry part alone. The
    // curve's full form must be exactly those bytes followed by the four of the material, 04 03 02
    // 01.
    Bytes const geometry = StoreBytes([&](CXArchive& archive) { static_cast<C3DGeomObject&>(curve).C3DGeomObject::Serialize(archive); });
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { curve.Serialize(archive); });
    EXPECT_EQ(bytes, testing_archive::Concat({geometry, U32(0x01020304)}));  // geometry record, material ID
    C3DCurve loaded;
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_EQ(loaded.GetMaterialID(), 0x01020304u);
    EXPECT_EQ(loaded.GetObjectID(), curve.GetObjectID());
    // A copy keeps the material too.
    ObjectRef copy(curve.Copy(0, nullptr));
    ASSERT_NE(ObjectCast<C3DCurve>(copy.get()), nullptr);
    EXPECT_EQ(ObjectCast<C3DCurve>(copy.get())->GetMaterialID(), 0x01020304u);
}

TEST(GeomObjectTest, NewPolygonMeshHasAnEmptyChannelSetAndNoLists) {
    C3DObject object;
    EXPECT_EQ(object.GetKindOf(), kObjectPolygon);
    // The lists are absent, not empty, until Init or an owner supplies them, while the channel set
    // exists from the start. The count getters below must therefore cope with null lists and
    // return 0.
    EXPECT_EQ(object.GetFaceList(), nullptr);
    EXPECT_EQ(object.GetPointList(), nullptr);
    ASSERT_NE(object.GetChannels(), nullptr);
    EXPECT_EQ(object.GetChannels()->GetSize(), 0);
    EXPECT_EQ(object.GetFaceNbr(), 0);
    EXPECT_EQ(object.GetPointNbr(), 0);
    // Over given lists: held as given, a new channel set for none.
    C3DPointList* const points = new C3DPointList;
    C3DFaceList* const faces = new C3DFaceList;
    // The references made by new pass to the object along with the pointers, so the lists are not
    // released here.
    C3DObject adopted(points, faces, nullptr);
    EXPECT_EQ(adopted.GetKindOf(), kObjectPolygon);
    EXPECT_EQ(adopted.GetPointList(), points);
    EXPECT_EQ(adopted.GetFaceList(), faces);
    EXPECT_NE(adopted.GetChannels(), nullptr);
    CXRuntimeClass const* runtime = CXRuntimeClass::FindRuntimeClass("C3DObject");
    ASSERT_NE(runtime, nullptr);
    EXPECT_TRUE(runtime->IsDerivedFrom(C3DGeomObject::GetThisRuntimeClassDescriptor()));
    EXPECT_TRUE(runtime->IsDerivedFrom(C3DBaseObject::GetThisRuntimeClassDescriptor()));
}

TEST(GeomObjectTest, InitMakesListsOfTheGivenSizes) {
    C3DObject object;
    // Eight points and six faces of four corners. With the UVW switch off no channel is made, so
    // the channel ID given last has no effect.
    object.Init(8, 6, 4, false, 0, 0xFFFFFFFFu);
    ASSERT_NE(object.GetPointList(), nullptr);
    ASSERT_NE(object.GetFaceList(), nullptr);
    EXPECT_EQ(object.GetPointNbr(), 8);
    EXPECT_EQ(object.GetFaceNbr(), 6);
    EXPECT_TRUE(object.GetUpdateFlags() & kUpdateChannels);

    // The exception is thrown as a pointer, and catching it frees nothing by itself, hence the
    // XDeleteThreadException call after each one. The second bad call asks for 70000 corners,
    // which would be cut to 70000 - 65536 = 4464 in 16 bits if it were let through.
    EXPECT_THROW(object.Init(-1, 0, 3, false, 0, 0), CXInvalidArgException*);
    XDeleteThreadException();
    // Corner counts are 16-bit.
    EXPECT_THROW(object.Init(3, 1, 70000, false, 0, 0), CXInvalidArgException*);
    XDeleteThreadException();
    EXPECT_EQ(object.GetPointNbr(), 8);  // the lists held before stay
}

TEST(GeomObjectTest, InitWithAUVWChannel) {
    // A channel needs both the switch and at least one UVW point. If either is missing, Init still
    // succeeds and simply leaves the channel set empty.
    struct Row {
        unsigned int uvwSwitch;
        int uvwPoints;
        bool channel;
    } const rows[] = {{1, 14, true}, {0, 14, false}, {1, 0, false}};
    for (Row const& row : rows) {
        C3DObject object;
        EXPECT_TRUE(object.Init(8, 6, 4, row.uvwSwitch, row.uvwPoints, 2));
        EXPECT_EQ(object.GetPointNbr(), 8);
        ASSERT_EQ(object.GetFaceNbr(), 6);
        for (unsigned int f = 0; f < 6; ++f) EXPECT_EQ(object.GetFaceList()->GetIndexPool().GetEntryCapacity(f), 4u);
        ASSERT_EQ(object.GetChannels()->GetSize(), row.channel ? 1 : 0) << row.uvwSwitch << " " << row.uvwPoints;
        if (!row.channel)
            continue;
        // The lookup goes by ID and kind together, and asking for the UVW kind is what justifies
        // the static_cast.
        CUVWChannel* const channel = static_cast<CUVWChannel*>(object.GetChannelByID(2, kChannelUVW));
        ASSERT_NE(channel, nullptr);
        // The UVW points have a count of their own, 14 against 8 mesh points, while the UVW faces
        // match the mesh faces one for one.
        EXPECT_EQ(channel->GetUVWPointList()->GetCount(), 14);
        EXPECT_EQ(channel->GetUVWFaceList()->GetSize(), 6);
    }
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
    // The context only borrows the object's lists. With no ownership bits set its destructor
    // releases none of them, and the object must outlive it.
    EXPECT_EQ(info.GetOwnership(), 0u);

    // A camera: the scene and the object, no lists.
    KindObject camera(kObjectCamera);
    camera.SetScene(FakeScene(0x3000));
    // The scene is taken from the object although the first argument is null. For an object
    // without geometry the list getters return null, so code working on a context has to check
    // them.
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
        // Hands the context one of the two references to the list. The ownership argument applies
        // to the side it names, so this sets the destination bit for faces, and the next call the
        // source bit for points.
        info.SetFaceList(nullptr, faces, kOwnDestination);
        info.SetPointList(points, nullptr, kOwnSource);
        EXPECT_EQ(info.GetOwnership(), unsigned(kOwnDstFaces | kOwnSrcPoints));
        // Passing true detaches the list: its pointer goes to the caller and the slot becomes
        // null. The ownership bit stays set, so the destructor meets an owned but empty slot and
        // must release nothing for it.
        adopted = info.GetDst3DFaceList(true);
        EXPECT_EQ(adopted, faces);
        EXPECT_EQ(info.GetDst3DFaceList(), nullptr);
        EXPECT_EQ(info.GetOwnership(), unsigned(kOwnDstFaces | kOwnSrcPoints));
    }
    EXPECT_EQ(faces->GetRefCount(), 2);   // the context's reference went to the caller
    EXPECT_EQ(points->GetRefCount(), 1);  // released by the context
    // adopted and faces point to the same list, and each stands for one reference. The two calls
    // take its count from 2 to 0.
    DeleteMe(adopted);
    DeleteMe(faces);
    DeleteMe(points);
}

}  // namespace
}  // namespace kelvane
