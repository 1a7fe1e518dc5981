// Scene objects: identity and ID counter, update state and stamps, kinds and
// their display texts, the archive form of the base part, copies and
// sharing, and the default object creator.
#include "3DModule/3DBaseObject.h"

#include <cstdarg>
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
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// newBaseObjectID: objects are built on parallel loops and every one must
// still get its own ID, so the counter is atomic.
std::atomic<uint32_t> newBaseObjectID{1};

// Moves on with every change of which objects scenes hold under which IDs
// (see SceneObjectsGeneration). Bumped from parallel loops too, so atomic;
// it starts at 1 so that 0 never names a current state.
std::atomic<uint64_t> sceneObjectsGeneration{1};

// The update requests whose time SetUpdateFlags records.
constexpr unsigned int kStampedUpdateBits[] = {kUpdateNew, kUpdateRequest2, kUpdateUVW};

// Kind -> display text: resource ID and default text.
struct KindText {
    _OBJECT_KINDOF kind;
    unsigned int resourceID;
    char const* text;
};
// GetTypeString compares the first column for equality, so each row must hold one kind's exact
// value. A kind without a row shows as an empty text.
constexpr KindText kKindTexts[] = {
    {kObjectPolygon, 378, "Polymesh"}, {kObjectCurve, 353, "Curve"},  {kObjectPatch, 377, "Patch"},
    {kObjectGroup, 364, "Group"},      {kObjectDummy, 356, "Dummy"},  {kObjectCamera, 343, "Camera"},
    {kObjectLight, 368, "Light"},
};

// 64-to-32-bit mix of a record's ID and kind in the bag checksum.
uint32_t MixRecordKey(uint32_t id, uint32_t kind) {
    // The ID fills the upper half and the kind the lower, so ID 1 with kind 2 (0x0000000100000002)
    // and ID 2 with kind 1 (0x0000000200000001) start out different. The steps below wrap at 64
    // bits, and the low 32 bits are the result.
    uint64_t v = (uint64_t(id) << 32) | kind;
    v = ~v + (v << 18);
    v ^= v >> 31;
    v *= 21;
    v ^= v >> 11;
    v += v << 6;
    v ^= v >> 22;
    return uint32_t(v);
}

// Tests the kind by mask, so kinds may name several kinds at once. The static_cast makes no check
// of its own: an object must report a kind that fits its real class. The object must not be null.
template <class T>
T* IfKind(C3DBaseObject* object, unsigned int kinds) {
    return (object->GetKindOf() & kinds) ? static_cast<T*>(object) : nullptr;
}

// A creator's new geometry takes its lists; a refused list takes the new
// object with it rather than leaving it to nobody.
template <class OBJECT, class GIVE_LISTS>
C3DBaseObject* withLists(OBJECT* object, GIVE_LISTS giveLists) {
    try {
        giveLists(*object);
    } catch (...) {
        DeleteMe(object);
        throw;
    }
    return object;
}

}  // namespace

// Lifts the counter to one past id and never lowers it. With the counter at 5, id 9 makes it 10,
// while id 3 wants 4 and changes nothing. An id at or above the ceiling leaves the counter alone.
void RaiseIDCounter(std::atomic<uint32_t>& counter, uint32_t id) {
    if (id >= kIDCounterCeiling)
        return;
    uint32_t const wanted = id + 1;
    uint32_t current = counter.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends either when this thread has stored its
    // value or when another has already raised the counter far enough.
    while (current < wanted && !counter.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
    }
}

// fetch_add hands back the value before the addition, so the first object gets ID 1. Relaxed order
// is enough, since only the uniqueness of the number matters and no other data is published
// through it.
C3DBaseObject::C3DBaseObject() : m_objectID(newBaseObjectID.fetch_add(1, std::memory_order_relaxed)) {}

C3DBaseObject::~C3DBaseObject() = default;

// Only a look at the counter: nothing is reserved, and another thread may take this ID before the
// caller creates an object.
unsigned int C3DBaseObject::GetNextObjectID() { return newBaseObjectID.load(std::memory_order_relaxed); }

// Outside a scene a new ID changes no scene's contents, so the generation moves only when m_scene
// is set.
void C3DBaseObject::TakeNewObjectID() {
    m_objectID = newBaseObjectID.fetch_add(1, std::memory_order_relaxed);
    if (m_scene)
        SceneObjectsChanged();
}

uint64_t SceneObjectsGeneration() { return sceneObjectsGeneration.load(std::memory_order_relaxed); }

void SceneObjectsChanged() { sceneObjectsGeneration.fetch_add(1, std::memory_order_relaxed); }

// Takes one exact kind; a combination of kinds falls to the default and gives null. No face or
// point lists are set here, unlike in the GetNew methods of C3DObjectCreator.
C3DBaseObject* C3DBaseObject::Create(unsigned int kind) {
    switch (kind) {
        case kObjectPolygon: return new C3DObject;
        case kObjectCurve: return new C3DCurve;
        case kObjectPatch: return new C3DPatch;
        case kObjectGroup: return new C3DGroup;
        case kObjectDummy: return new C3DDummy;
        case kObjectCamera: return new C3DCamera;
        case kObjectLight: return new C3DLight;
        default: return nullptr;
    }
}

// ---- archive ----------------------------------------------------------------------

void C3DBaseObject::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(m_properties) << static_cast<uint32_t>(m_objectID);
        m_customData.Serialize(archive);
        return;
    }
    // Read into locals first, so that a refused ID leaves the object's properties and ID as they
    // were.
    uint32_t properties = 0, id = 0;
    archive >> properties >> id;
    // 0xFFFFFFFF names no object, and 0xFFFFFFFE is refused with it.
    if (id >= 0xFFFFFFFEu)
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    m_properties = properties;
    m_objectID = id;
    if (m_scene)
        SceneObjectsChanged();
    // Keeps later objects from being given a loaded ID: after loading ID 41 the next new object
    // gets at least 42.
    RaiseIDCounter(newBaseObjectID, id);
    m_customData.SerializeInObject(archive);
}

void C3DBaseObject::PreSerialize(CXArchive& archive, bool first) {
    (void)archive;
    (void)first;
}

void C3DBaseObject::PostSerialize(CXArchive& archive, bool last) {
    (void)archive;
    (void)last;
    // With mark true this sets kUpdateChannels instead of clearing the mask's bits, so a loaded
    // object does not pass for up to date.
    Invalidate(kUpdateChangeMask, true);
}

// ---- update state -----------------------------------------------------------------

bool C3DBaseObject::NeedUpdate() const { return (m_updateState & kUpdateTimedMask & ~kUpdateNew) != 0; }

unsigned int C3DBaseObject::GetChecksum(unsigned int flags) const {
    (void)flags;
    // Only the kind counts here, so two objects of one kind give the same value whatever they
    // contain.
    return unsigned(m_kind) * 16;
}

bool C3DBaseObject::Update(C3DScene* scene, unsigned int flags) {
    (void)scene;
    // The base part has nothing to compute: the requests are simply cleared, which also records
    // their stamps.
    SetUpdateFlags(flags, false);
    return false;
}

void C3DBaseObject::SetUpdateFlags(unsigned int flags, bool set) {
    // Stamps are taken when requests are cleared, not when they are set, so a stamp tells when a
    // request was last answered.
    if (!set && (flags & kUpdateTimedMask)) {
        for (unsigned int bit : kStampedUpdateBits)
            if (flags & bit)
                m_updateStamps[StampToIndex(bit)] = timeGetTick();
    }
    // Bits of kUpdateChangeMask are taken out first, so this method neither sets nor clears them;
    // Invalidate can clear them.
    unsigned int const requests = flags & ~static_cast<unsigned int>(kUpdateChangeMask);
    m_updateState = set ? (m_updateState | requests) : (m_updateState & ~requests);
}

uint64_t C3DBaseObject::GetUpdateStamp(unsigned int bit) const {
    // Request bits from 0x400000 up index past the stamps.
    unsigned int const index = StampToIndex(bit);
    return index < unsigned(kStampCount) ? m_updateStamps[index] : 0;
}

void C3DBaseObject::Invalidate(unsigned int flags, bool mark) {
    // Marking sets kUpdateChannels alone, whichever change bits were passed. In every other case,
    // including mark true without a change bit, exactly the given flags are cleared.
    if ((flags & kUpdateChangeMask) && mark)
        m_updateState |= kUpdateChannels;
    else
        m_updateState &= ~flags;
}

bool C3DBaseObject::InvalidateChannels(unsigned int typeMask) {
    (void)typeMask;
    return false;
}

bool C3DBaseObject::MatrixTransform(C4x4TMatrix<float> const& matrix) {
    (void)matrix;
    return false;
}

// ---- kinds ------------------------------------------------------------------------

CXTString<char> C3DBaseObject::GetTypeString() const {
    for (KindText const& row : kKindTexts)
        if (row.kind == m_kind)
            return LoadResourceString(row.resourceID, row.text);
    return CXTString<char>();
}

// Each conversion gives null when the kind does not fit, so it doubles as a kind test and its
// result must be checked before use.
C3DBaseObject::operator C3DGeomObject*() { return IfKind<C3DGeomObject>(this, kObjectGeometric); }
C3DBaseObject::operator C3DObject*() { return IfKind<C3DObject>(this, kObjectPolygon); }
C3DBaseObject::operator C3DCurve*() { return IfKind<C3DCurve>(this, kObjectCurve); }
C3DBaseObject::operator C3DPatch*() { return IfKind<C3DPatch>(this, kObjectPatch); }
C3DBaseObject::operator C3DGroup*() { return IfKind<C3DGroup>(this, kObjectGroup); }
C3DBaseObject::operator C3DDummy*() { return IfKind<C3DDummy>(this, kObjectDummy); }
C3DBaseObject::operator C3DCamera*() { return IfKind<C3DCamera>(this, kObjectCamera); }
C3DBaseObject::operator C3DLight*() { return IfKind<C3DLight>(this, kObjectLight); }

// ---- property bag -----------------------------------------------------------------

unsigned int C3DBaseObject::GetCustomDataChecksum(unsigned int firstID, ...) const {
    std::vector<uint32_t> excluded;
    va_list ids;
    va_start(ids, firstID);
    // The list of excluded IDs ends at the first 0: (5, 9, 0) leaves out records 5 and 9, and a
    // lone 0 leaves out none. A call without the closing 0 would read past its arguments, which is
    // undefined.
    for (unsigned int id = firstID; id != 0; id = va_arg(ids, unsigned int))
        excluded.push_back(id);
    va_end(ids);

    // A plain sum that wraps at 32 bits, so the order of the records in the bag does not affect
    // it.
    uint32_t sum = 0;
    uint32_t const count = m_customData.GetIDCount();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        uint32_t const id = m_customData.GetIDByIndex(i, kind);
        bool skip = false;
        for (uint32_t other : excluded)
            skip = skip || other == id;
        // The mixed ID and kind are added to the content's checksum so that the same content under
        // another ID normally changes the sum.
        if (!skip)
            sum += m_customData.GetChecksum(id) + MixRecordKey(id, kind);
    }
    return sum;
}

// ---- copies -----------------------------------------------------------------------

void C3DBaseObject::InheritFlags(C3DBaseObject const& source, int copyFlags) {
    if (&source == this)
        return;
    m_properties = source.m_properties;
    m_customData = source.m_customData;
    // Without kCopyIdentity the target keeps the ID it already has, so a copy and its source stay
    // distinct. The generation moves only when the ID of an object in a scene really changes.
    if ((copyFlags & kCopyIdentity) && m_objectID != source.m_objectID) {
        m_objectID = source.m_objectID;
        if (m_scene)
            SceneObjectsChanged();
    }
}

void C3DBaseObject::AddInstance() const {
    // Each share takes a reference as well as an instance count; DeleteFromNode gives both back.
    AddRef();
    ++m_instanceCount;
}

bool C3DBaseObject::DeleteFromNode() {
    // The count stops at 1 here: from 3, successive calls leave 2, 1 and 1. It is changed before
    // Delete because the object may be gone afterwards.
    if (m_instanceCount > 1)
        --m_instanceCount;
    return Delete();
}

bool C3DBaseObject::InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const {
    // A target passed in is filled as it stands, and kCopyInstance then has no effect; only a null
    // target is shared or created.
    if (!target) {
        if (copyFlags & kCopyInstance) {
            AddInstance();
            // Sharing hands out this object itself; the caller owns the new reference.
            target = const_cast<C3DBaseObject*>(this);
            return true;
        }
        if (!creator) {
            // The default creator lives on the stack for the nested call alone. That call has a
            // creator, so it does not recurse again.
            C3DObjectCreator defaultCreator;
            return InternalCopy(target, copyFlags, &defaultCreator);
        }
        bool copyLists = false;
        target = creator->GetNewObjectFrom(this, copyLists);
        if (!target)
            return false;
    }
    // An identity copy keeps the target's own scene pointer, and InheritFlags consults that
    // pointer to decide whether a scene's IDs have changed.
    if (!(copyFlags & kCopyIdentity))
        target->m_scene = m_scene;
    target->InheritFlags(*this, copyFlags);
    return true;
}

C3DBaseObject* C3DBaseObject::Copy(int copyFlags, C3DObjectCreator* creator) const {
    if (!creator) {
        C3DObjectCreator defaultCreator;
        return Copy(copyFlags, &defaultCreator);
    }
    // InternalCopy fills this by reference, so an object it created is still reachable here when
    // it throws or returns false.
    C3DBaseObject* target = nullptr;
    bool copied = false;
    try {
        copied = InternalCopy(target, copyFlags, creator);
    } catch (...) {
        // A refusal while filling the new object: it goes with the refusal.
        DeleteMe(target);
        throw;
    }
    if (!copied) {
        DeleteMe(target);
        return nullptr;
    }
    return target;
}

// ---- C3DObjectCreator ------------------------------------------------------------

C3DBaseObject* C3DObjectCreator::ConvertToType(C3DSceneNode* node, C3DBaseObject* object) {
    (void)node;
    return object;
}

C3DBaseObject* C3DObjectCreator::GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists) {
    // Set before any check, so it is true even when null is returned. The source supplies only its
    // kind; none of its contents are copied here.
    copyLists = true;
    if (!source)
        return nullptr;
    switch (source->GetKindOf()) {
        case kObjectPolygon: return GetNewPolygonalObject();
        case kObjectCurve: return GetNewCurveObject();
        case kObjectPatch: return GetNewPatchObject();
        case kObjectGroup: return GetNewGroupObject();
        case kObjectDummy: return GetNewDummy();
        case kObjectCamera: return GetNewCamera();
        case kObjectLight: return GetNewLight();
        default: return nullptr;
    }
}

bool C3DObjectCreator::CanProcess(C3DSceneNode* node, C3DBaseObject* object) {
    (void)node;
    (void)object;
    return true;
}

C3DFaceList* C3DObjectCreator::GetNewFaceList() { return new C3DFaceList; }

C3DPointList* C3DObjectCreator::GetNewPointList() { return new C3DPointList; }

C3DBaseObject* C3DObjectCreator::GetNewPolygonalObject() {
    // The lists come from this creator's own methods and are made after the object. If making or
    // setting one throws, withLists deletes the object and passes the exception on.
    return withLists(new C3DObject, [this](C3DObject& object) {
        object.SetFaceList(GetNewFaceList(), true);
        object.SetPointList(GetNewPointList(), true);
    });
}

C3DBaseObject* C3DObjectCreator::GetNewCurveObject() {
    return withLists(new C3DCurve, [this](C3DCurve& curve) { curve.SetPointList(GetNewPointList(), true); });
}

C3DBaseObject* C3DObjectCreator::GetNewPatchObject() {
    return withLists(new C3DPatch, [this](C3DPatch& patch) {
        patch.SetFaceList(GetNewFaceList(), true);
        patch.SetPointList(GetNewPointList(), true);
    });
}

// Groups, like the dummies, cameras and lights below, get no lists and so need no withLists.
C3DBaseObject* C3DObjectCreator::GetNewGroupObject() { return new C3DGroup; }

C3DBaseObject* C3DObjectCreator::GetNewDummy() { return new C3DDummy; }

C3DBaseObject* C3DObjectCreator::GetNewCamera() { return new C3DCamera; }

C3DBaseObject* C3DObjectCreator::GetNewLight() { return new C3DLight; }

KELVANE_IMPLEMENT_RUNTIME_CLASS(C3DBaseObject, CXObject, 1)

}  // namespace kelvane
