// Scene objects: C3DBaseObject, the base of every object a scene node holds
// (polygon meshes, curves, patches, groups, dummies, cameras, lights), with
// its kind, property bits, update-state word, property bag, process-wide
// object ID and instance count; and C3DObjectCreator, the factory that
// makes an empty object of a given kind. The mesh geometry derives from the
// base object; the scene model builds the rest of the scene on it.
//
// Archive form of the base part (the first item of the geometry archive):
//   u32 object property bits
//   u32 object ID
//   the property bag (CCustomData archive form)
#pragma once

#include <cstdint>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

class C3DScene;
class C3DObjectCreator;

// Object kinds; 1, 2 and 4 are the geometric ones.
enum _OBJECT_KINDOF : unsigned int {
    kObjectPolygon = 0x1,
    kObjectCurve = 0x2,
    kObjectPatch = 0x4,
    kObjectGroup = 0x8,
    kObjectDummy = 0x10,
    kObjectCamera = 0x20,
    kObjectLight = 0x40,
    kObjectGeometric = kObjectPolygon | kObjectCurve | kObjectPatch,
};

// Object property bits (archived).
enum _OBJECT_PROPERTIES : unsigned int {
    kObjectEmpty = 0x10,  // empty, or kept out of concatenation and export
};

// Update-state bits. The low half names what changed (Invalidate); the high
// half holds update requests (SetUpdateFlags).
enum _OBJECT_UPDATE_PROPERTIES : unsigned int {
    kUpdatePoints = 0x1,
    kUpdateFaces = 0x2,
    kUpdateMaterials = 0x8,
    kUpdateCopiedInto = 0x10,
    kUpdateChannels = 0x800,     // channels or settings changed
    kUpdateChangeMask = 0xFFFF,
    kUpdateNew = 0x10000,        // a new object: the state after construction
    kUpdateRequest2 = 0x20000,
    kUpdateUVW = 0x40000,        // regenerate the UVW channels
    kUpdateTimedMask = 0x0FFF0000,
};

// Copy flags of InternalCopy and InheritFlags.
enum : int {
    kCopyInstance = 0x10,  // share the object instead of copying it
    kCopyIdentity = 0x200,  // keep the object ID; the scene pointer is not copied
};

class KELVANE_API C3DBaseObject : public CXObject, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CLASS(C3DBaseObject)
public:
    using CXObject::IsKindOf;

    // Kind 0, property bits 0, update state kUpdateNew, a new object ID,
    // instance count 1, no scene.
    C3DBaseObject();
    ~C3DBaseObject() override;
    C3DBaseObject(C3DBaseObject const&) = delete;
    C3DBaseObject& operator=(C3DBaseObject const&) = delete;

    // Property bits, object ID, then the property bag. Reading raises the
    // process-wide ID counter past the ID read.
    void Serialize(CXArchive& archive) override;

    // SetUpdateFlags(flags, false); false.
    virtual bool Update(C3DScene* scene, unsigned int flags);
    // With bits of the low half and mark, sets kUpdateChannels; otherwise
    // clears the given bits.
    virtual void Invalidate(unsigned int flags, bool mark);
    // Nothing to invalidate in the base: false.
    virtual bool InvalidateChannels(unsigned int typeMask);
    virtual bool IsFinalObject() const { return true; }
    virtual C3DBaseObject* GetFinalObject(bool update) {
        (void)update;
        return this;
    }
    // Property bits and bag of the source; its ID too with kCopyIdentity.
    virtual void InheritFlags(C3DBaseObject const& source, int copyFlags);
    // With a null target and kCopyInstance, shares this object; with a null
    // target otherwise, makes one with the creator (a default one when
    // null). Then the target takes the scene (unless kCopyIdentity) and
    // inherits the flags. False when no target could be made.
    virtual bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator);

    // Without set, records the tick of each of kUpdateNew, kUpdateRequest2
    // and kUpdateUVW given (when any timed bit is given); then sets or
    // clears the bits of the high half.
    void SetUpdateFlags(unsigned int flags, bool set);
    unsigned int GetUpdateFlags() const { return m_updateState; }
    // The tick recorded for kUpdateNew, kUpdateRequest2 or kUpdateUVW; 0
    // for any other bit or before the first record.
    uint64_t GetUpdateTick(unsigned int bit) const;

    _OBJECT_KINDOF GetKindOf() const { return m_kind; }
    bool IsGeomObject() const { return (m_kind & kObjectGeometric) != 0; }
    C3DScene* GetScene() const { return m_scene; }
    void SetScene(C3DScene* scene) { m_scene = scene; }

    bool IsFlagSet(unsigned int bits) const { return (m_properties & bits) == bits; }
    void SetFlag(unsigned int bits, bool on) { m_properties = on ? (m_properties | bits) : (m_properties & ~bits); }
    unsigned int GetFlags() const { return m_properties; }

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

    unsigned int GetObjectID() const { return m_objectID; }
    // Held by several nodes.
    bool IsInstanciated() const { return m_instanceCount > 1; }
    int GetInstanceCount() const { return m_instanceCount; }
    // One more holder: a reference and an instance.
    void AddInstance();
    // A node lets go of the object: one instance and one reference less, so
    // that the nodes still sharing it see the right count. True when that
    // was the last reference and the object is gone.
    bool DeleteFromNode();

    // The ID the next new object takes.
    static unsigned int GetNextObjectID();

protected:
    _OBJECT_KINDOF m_kind = _OBJECT_KINDOF(0);
    unsigned int m_properties = 0;
    unsigned int m_updateState = kUpdateNew;
    CCustomData m_customData;
    unsigned int m_objectID = 0;
    int m_instanceCount = 1;
    C3DScene* m_scene = nullptr;
    uint64_t m_updateTicks[3] = {0, 0, 0};
};

// Makes empty objects by kind. A default creator makes the scene model's
// plain objects; kinds whose classes this library does not have yet give null.
class KELVANE_API C3DObjectCreator {
public:
    KELVANE_DECLARE_XALLOC

    C3DObjectCreator() = default;
    virtual ~C3DObjectCreator() = default;

    // A new empty object of the source's kind (ok set to true), or null for
    // a kind without operation.
    virtual C3DBaseObject* GetNewObjectFrom(C3DBaseObject const* source, bool& ok);

    virtual C3DBaseObject* GetNewPolygonalObject();
    virtual C3DBaseObject* GetNewCurveObject() { return nullptr; }
    virtual C3DBaseObject* GetNewPatchObject() { return nullptr; }
    virtual C3DBaseObject* GetNewGroupObject();
    virtual C3DBaseObject* GetNewDummy() { return nullptr; }
    virtual C3DBaseObject* GetNewCamera() { return nullptr; }
    virtual C3DBaseObject* GetNewLight() { return nullptr; }
};

}  // namespace kelvane
