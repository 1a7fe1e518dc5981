// Scene objects: identity, update state, archive form of the base part and
// the default object factory.
#include "3DModule/3DBaseObject.h"

#include <atomic>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XTime.h"

namespace kelvane {

namespace {

// Next object ID. Objects are made and loaded on parallel loops.
std::atomic<uint32_t> nextObjectID{1};

// Raises the counter to id + 1 when it is not above it already; an ID at the
// top of the range leaves the counter at the top rather than wrapping it.
void RaiseObjectIDCounter(uint32_t id) {
    uint32_t const wanted = id == 0xFFFFFFFFu ? id : id + 1;
    uint32_t current = nextObjectID.load(std::memory_order_relaxed);
    while (current < wanted && !nextObjectID.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
    }
}

// The update-request bits whose time SetUpdateFlags records, one slot each.
constexpr unsigned int kTimedUpdateBits[3] = {kUpdateNew, kUpdateRequest2, kUpdateUVW};

}  // namespace

C3DBaseObject::C3DBaseObject() : m_objectID(nextObjectID.fetch_add(1, std::memory_order_relaxed)) {}

C3DBaseObject::~C3DBaseObject() = default;

unsigned int C3DBaseObject::GetNextObjectID() { return nextObjectID.load(std::memory_order_relaxed); }

void C3DBaseObject::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(m_properties) << static_cast<uint32_t>(m_objectID);
        m_customData.Serialize(archive);
        return;
    }
    uint32_t properties = 0, id = 0;
    archive >> properties >> id;
    m_properties = properties;
    m_objectID = id;
    RaiseObjectIDCounter(id);
    m_customData.SerializeInObject(archive);
}

bool C3DBaseObject::Update(C3DScene* scene, unsigned int flags) {
    (void)scene;
    SetUpdateFlags(flags, false);
    return false;
}

void C3DBaseObject::SetUpdateFlags(unsigned int flags, bool set) {
    if (!set && (flags & kUpdateTimedMask)) {
        for (int i = 0; i < 3; ++i)
            if (flags & kTimedUpdateBits[i])
                m_updateTicks[i] = timeGetTick();
    }
    unsigned int const requests = flags & ~static_cast<unsigned int>(kUpdateChangeMask);
    m_updateState = set ? (m_updateState | requests) : (m_updateState & ~requests);
}

uint64_t C3DBaseObject::GetUpdateTick(unsigned int bit) const {
    for (int i = 0; i < 3; ++i)
        if (bit == kTimedUpdateBits[i])
            return m_updateTicks[i];
    return 0;
}

void C3DBaseObject::Invalidate(unsigned int flags, bool mark) {
    if ((flags & kUpdateChangeMask) && mark)
        m_updateState |= kUpdateChannels;
    else
        m_updateState &= ~flags;
}

bool C3DBaseObject::InvalidateChannels(unsigned int typeMask) {
    (void)typeMask;
    return false;
}

void C3DBaseObject::InheritFlags(C3DBaseObject const& source, int copyFlags) {
    if (&source == this)
        return;
    m_properties = source.m_properties;
    m_customData = source.m_customData;
    if (copyFlags & kCopyIdentity)
        m_objectID = source.m_objectID;
}

void C3DBaseObject::AddInstance() {
    AddRef();
    ++m_instanceCount;
}

bool C3DBaseObject::DeleteFromNode() {
    if (m_instanceCount > 1)
        --m_instanceCount;
    return Delete();
}

bool C3DBaseObject::InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) {
    if (!target) {
        if (copyFlags & kCopyInstance) {
            AddInstance();
            target = this;
            return true;
        }
        C3DObjectCreator defaultCreator;
        bool ok = false;
        target = (creator ? creator : &defaultCreator)->GetNewObjectFrom(this, ok);
        // A kind the creator cannot make: nothing to copy into.
        if (!target)
            return false;
    }
    if (!(copyFlags & kCopyIdentity))
        target->m_scene = m_scene;
    target->InheritFlags(*this, copyFlags);
    return true;
}

// ---- C3DObjectCreator ------------------------------------------------------------

C3DBaseObject* C3DObjectCreator::GetNewObjectFrom(C3DBaseObject const* source, bool& ok) {
    ok = true;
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

C3DBaseObject* C3DObjectCreator::GetNewPolygonalObject() { return new C3DObject; }

C3DBaseObject* C3DObjectCreator::GetNewGroupObject() { return new C3DGroup; }

KELVANE_IMPLEMENT_RUNTIME_CLASS(C3DBaseObject, CXObject, 1)

}  // namespace kelvane
