// Scene objects: C3DBaseObject, the base of every object a scene node holds
// (polygon meshes, curves, patches, groups, dummies, cameras, lights), with
// its kind, property bits, update-state word and stamps, property bag,
// process-wide object ID and instance count; and C3DObjectCreator, the
// factory through which every object copy is made, so that other modules
// can substitute their own object classes.
//
// Archive form of the base part (the first item of the geometry archive):
//   u32 object property bits
//   u32 object ID (0xFFFFFFFE and 0xFFFFFFFF are refused when loading)
//   the property bag (CCustomData archive form)
// The kind, update state, stamps and instance count are not stored: they
// come from the constructor of the class the archive names.
#pragma once

#include <atomic>
#include <cstdint>

#include "3DModule/4x4Matrix.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DScene;
class C3DSceneNode;
class C3DObjectCreator;
class C3DGeomObject;
class C3DObject;
class C3DCurve;
class C3DPatch;
class C3DGroup;
class C3DDummy;
class C3DCamera;
class C3DLight;
class C3DFaceList;
class C3DPointList;

// Object kinds, one bit each; 1, 2 and 4 are the geometric ones.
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
    kObjectEmpty = 0x10,          // empty mesh: left out of clean-up, concatenation and export
    kObjectCameraOrLight = 0x20,  // set by the camera and light constructors
};

// Update-state bits. The low half names what changed (Invalidate; 0x800
// marks the object invalidated); the high half holds update requests
// (SetUpdateFlags), each with a time stamp at StampToIndex.
enum _OBJECT_UPDATE_PROPERTIES : unsigned int {
    kUpdatePoints = 0x1,
    kUpdateFaces = 0x2,
    kUpdateMaterials = 0x8,
    kUpdateCopiedInto = 0x10,
    kUpdateChannels = 0x800,     // the object is invalidated
    kUpdateChangeMask = 0xFFFF,
    kUpdateNew = 0x10000,        // a new object: the state after construction
    kUpdateRequest2 = 0x20000,
    kUpdateUVW = 0x40000,        // regenerate the UVW channels
    kUpdateTimedMask = 0x0FFF0000,
};

// Object and node copy flags (C3DBaseObject::Copy, C3DSceneNode::Copy).
enum : int {
    kCopyInstance = 0x10,    // share the object instead of copying it
    kCopyNoObject = 0x100,   // node copy without object
    kCopyIdentity = 0x200,   // keep the object (and node) ID; the scene is not copied
};

// The object ID that names no object.
constexpr unsigned int kNoObjectID = 0xFFFFFFFF;

// Index of an update-request bit's stamp: (bit >> 16) - 1.
constexpr unsigned int StampToIndex(unsigned int bit) { return (bit >> 16) - 1; }

// IDs from here up leave the counter where it is: one read near the top
// would carry it round to "no ID" and then onto the IDs of live objects. A
// counter below it still has over two billion IDs to give before it could
// meet such an ID.
constexpr uint32_t kIDCounterCeiling = 0x80000000;

// Raises an ID counter to id + 1 when it is below that (an atomic max), so
// that IDs read from a file are never handed out again; IDs from
// kIDCounterCeiling on leave it unchanged.
KELVANE_API void RaiseIDCounter(std::atomic<uint32_t>& counter, uint32_t id);

class KELVANE_API C3DBaseObject : public CXObject, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CLASS(C3DBaseObject)
public:
    using CXObject::IsKindOf;

    // Number of update stamps (indexes of StampToIndex).
    static constexpr int kStampCount = 32;

    // Kind 0, property bits 0, update state kUpdateNew, stamps 0, a new
    // object ID, instance count 1, no scene.
    C3DBaseObject();
    ~C3DBaseObject() override;
    C3DBaseObject(C3DBaseObject const&) = delete;
    C3DBaseObject& operator=(C3DBaseObject const&) = delete;

    // A new object of that single kind; null
    // for any other value, combinations of bits included.
    static C3DBaseObject* Create(unsigned int kind);

    // Property bits, object ID, then the property bag. Reading refuses the
    // IDs 0xFFFFFFFE and 0xFFFFFFFF (CXArchiveException cause 5) and raises
    // the process-wide ID counter past the ID (RaiseIDCounter).
    void Serialize(CXArchive& archive) override;
    // Nothing.
    virtual void PreSerialize(CXArchive& archive, bool first);
    // Invalidate(0xFFFF, true): an object read or written is invalidated.
    virtual void PostSerialize(CXArchive& archive, bool last);

    // A node lets go of the object: one instance less when it is shared,
    // then one reference less. True when the object is gone.
    virtual bool DeleteFromNode();

    // Whether an update request other than kUpdateNew is pending.
    virtual bool NeedUpdate() const;
    // kind * 16; mesh kinds checksum their lists.
    virtual unsigned int GetChecksum(unsigned int flags) const;
    // SetUpdateFlags(flags, false); false.
    virtual bool Update(C3DScene* scene, unsigned int flags);
    // With bits of the low half and mark, sets kUpdateChannels; otherwise
    // clears the given bits (all 32).
    virtual void Invalidate(unsigned int flags, bool mark);
    // Nothing to invalidate in the base: false.
    virtual bool InvalidateChannels(unsigned int typeMask);
    virtual bool IsFinalObject() const { return true; }
    virtual C3DBaseObject* GetFinalObject(bool detach) {
        (void)detach;
        return this;
    }
    // Property bits and bag of the source; its ID too with kCopyIdentity.
    virtual void InheritFlags(C3DBaseObject const& source, int copyFlags);
    // Nothing to transform in the base: false.
    virtual bool MatrixTransform(C4x4TMatrix<float> const& matrix);
    // With a null target and kCopyInstance, shares this object (one more
    // reference and instance); with a null target otherwise, the creator
    // (a default one when null) makes it. Then the target takes the scene
    // (unless kCopyIdentity) and inherits the flags. False when no target
    // could be made.
    virtual bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const;

    // A copy (or this object shared, with kCopyInstance) through the creator
    // (a default one when null); the caller owns one reference. Null when
    // the copy could not be made.
    C3DBaseObject* Copy(int copyFlags, C3DObjectCreator* creator) const;

    // Without set, records the tick as the stamp of each of kUpdateNew,
    // kUpdateRequest2 and kUpdateUVW given (when any request bit is given);
    // then sets or clears the bits of the high half.
    void SetUpdateFlags(unsigned int flags, bool set);
    unsigned int GetUpdateFlags() const { return m_updateState; }
    // The stamp at StampToIndex of the bit; 0 for a bit outside the stamps.
    uint64_t GetUpdateStamp(unsigned int bit) const;
    // All given bits set in the update-state word.
    bool IsInvalidate(unsigned int bits) const { return (m_updateState & bits) == bits; }

    _OBJECT_KINDOF GetKindOf() const { return m_kind; }
    bool IsGeomObject() const { return (m_kind & kObjectGeometric) != 0; }
    // The kind's display text ("Polymesh", "Curve", ...); empty for others.
    CXTString<char> GetTypeString() const;

    // The object itself when its kind matches (any geometric kind for
    // C3DGeomObject), else null. ObjectCast does the same on a pointer that
    // may be null.
    explicit operator C3DGeomObject*();
    explicit operator C3DObject*();
    explicit operator C3DCurve*();
    explicit operator C3DPatch*();
    explicit operator C3DGroup*();
    explicit operator C3DDummy*();
    explicit operator C3DCamera*();
    explicit operator C3DLight*();

    C3DScene* GetScene() const { return m_scene; }
    void SetScene(C3DScene* scene) { m_scene = scene; }

    bool IsFlagSet(unsigned int bits) const { return (m_properties & bits) == bits; }
    void SetFlag(unsigned int bits, bool on) { m_properties = on ? (m_properties | bits) : (m_properties & ~bits); }
    unsigned int GetFlags() const { return m_properties; }

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }
    // Checksum of the property bag over every record whose ID is not in the
    // list of record IDs ending with 0 (a first ID of 0 excludes nothing).
    unsigned int GetCustomDataChecksum(unsigned int firstID, ...) const;

    unsigned int GetObjectID() const { return m_objectID; }
    // Held by several nodes.
    bool IsInstanciated() const { return m_instanceCount > 1; }
    int GetInstanceCount() const { return m_instanceCount; }
    // One more holder: a reference and an instance.
    void AddInstance() const;

    // The ID the next new object takes.
    static unsigned int GetNextObjectID();
    // The object leaves its ID for the next one of the process-wide counter
    // (a scene taking in objects whose ID one of its own already holds).
    void TakeNewObjectID();

protected:
    _OBJECT_KINDOF m_kind = _OBJECT_KINDOF(0);
    unsigned int m_properties = 0;
    unsigned int m_updateState = kUpdateNew;
    uint64_t m_updateStamps[kStampCount] = {};
    CCustomData m_customData;
    unsigned int m_objectID = 0;
    // Sharing raises it on a const source, as the reference count.
    mutable int m_instanceCount = 1;
    C3DScene* m_scene = nullptr;
};

// A number that moves on whenever a scene may hold other objects, or its
// objects other IDs, than before: a node holding an object joins or leaves a
// scene or is deleted in one, a node of a scene takes another object, an
// object of a scene takes another ID. A scene's index of the object IDs it
// holds is current while this number has not moved.
KELVANE_API uint64_t SceneObjectsGeneration();
KELVANE_API void SceneObjectsChanged();

// The object when it is of the class's kind, else null; null for null.
template <class T>
T* ObjectCast(C3DBaseObject* object) {
    return object ? static_cast<T*>(*object) : nullptr;
}

// Object ID map of a copy: source object ID -> ID of its copy.
using CObjectIDMap = CHashMap<uint32_t, uint32_t, uint32_t>;

// Makes every new object of a copy or conversion. Derived creators override
// the slots to substitute their own classes.
class KELVANE_API C3DObjectCreator {
public:
    KELVANE_DECLARE_XALLOC

    // An empty bag and an ID map of 23 slots.
    C3DObjectCreator() = default;
    virtual ~C3DObjectCreator() = default;
    C3DObjectCreator(C3DObjectCreator const&) = delete;
    C3DObjectCreator& operator=(C3DObjectCreator const&) = delete;

    // The object unchanged: the base converts nothing.
    virtual C3DBaseObject* ConvertToType(C3DSceneNode* node, C3DBaseObject* object);
    // Sets copyLists to true (the mesh copy still copies the source's lists
    // into the new object), then the new object of the source's kind; null
    // for a kind without slot.
    virtual C3DBaseObject* GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists);
    // True: the base processes every node.
    virtual bool CanProcess(C3DSceneNode* node, C3DBaseObject* object);
    virtual C3DFaceList* GetNewFaceList();
    virtual C3DPointList* GetNewPointList();
    // A polygon mesh holding GetNewFaceList and GetNewPointList.
    virtual C3DBaseObject* GetNewPolygonalObject();
    // A curve holding GetNewPointList.
    virtual C3DBaseObject* GetNewCurveObject();
    // A patch holding GetNewFaceList and GetNewPointList.
    virtual C3DBaseObject* GetNewPatchObject();
    virtual C3DBaseObject* GetNewGroupObject();
    virtual C3DBaseObject* GetNewDummy();
    virtual C3DBaseObject* GetNewCamera();
    virtual C3DBaseObject* GetNewLight();

    CCustomData& GetCustomData() { return m_customData; }
    CObjectIDMap& GetIDMap() { return m_idMap; }

private:
    CCustomData m_customData;
    CObjectIDMap m_idMap;
};

}  // namespace kelvane
