// Geometry context: CGeomInfo is what every mesh algorithm receives instead
// of the geometry object itself: where the data comes from (source point
// list, face list and channel set), where results go (destination lists and
// set), and the object, its node and its scene. An ownership bit per list
// says which references the context releases when it goes; a detaching
// getter hands a list over to the caller.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class C3DScene;
class C3DSceneNode;
class C3DBaseObject;
class C3DGeomObject;
class CPointList;
class C3DPointList;
class C3DVectorList;
class CUVWPointList;
class CVCPointList;
class CWeightPointList;
class CFaceList;
class C3DFaceList;
class CUVWFaceList;
class CVCFaceList;
class CWeightFaceList;
class CNormalFaceList;
class CDependentChannels;

// Ownership bits: the context releases the reference when it is destroyed.
enum _GEOMINFO_OWNERSHIP : unsigned int {
    kOwnSrcPoints = 0x1,
    kOwnDstPoints = 0x2,
    kOwnSrcFaces = 0x4,
    kOwnDstFaces = 0x8,
    kOwnSrcChannels = 0x10,
    kOwnDstChannels = 0x20,
};

// Ownership argument of the setters: source, destination.
enum : unsigned int {
    kOwnSource = 0x1,
    kOwnDestination = 0x2,
};

class KELVANE_API CGeomInfo {
public:
    KELVANE_DECLARE_XALLOC

    CGeomInfo() = default;
    CGeomInfo(C3DSceneNode* node, C3DBaseObject* object) { Init(node, object); }
    explicit CGeomInfo(C3DBaseObject* object) { Init(nullptr, object); }
    // Source lists only, nothing owned.
    CGeomInfo(CFaceList* faces, CPointList* points) : m_srcPoints(points), m_srcFaces(faces) {}
    virtual ~CGeomInfo();
    CGeomInfo(CGeomInfo const&) = delete;
    CGeomInfo& operator=(CGeomInfo const&) = delete;

    // Nothing owned; node and object stored; the scene is the object's; a
    // geometric object's own lists and channel set become the sources.
    void Init(C3DSceneNode* node, C3DBaseObject* object);

    // Each stores both pointers and only adds ownership (kOwnSource,
    // kOwnDestination); none releases what it replaces.
    void SetPointList(CPointList* source, CPointList* destination, unsigned int ownership);
    void SetFaceList(CFaceList* source, CFaceList* destination, unsigned int ownership);
    void SetChannels(CDependentChannels* source, CDependentChannels* destination, unsigned int ownership);
    void SetScene(C3DScene* scene) { m_scene = scene; }

    // With detach, the context forgets the pointer (so it will not release
    // it); the ownership bit stays.
    CPointList* GetSrcPointList(bool detach = false) const { return Take(m_srcPoints, detach); }
    C3DPointList* GetSrc3DPointList(bool detach = false) const;
    CVCPointList* GetSrcVCPointList(bool detach = false) const;
    CUVWPointList* GetSrcUVWPointList(bool detach = false) const;
    CWeightPointList* GetSrcWeightPointList(bool detach = false) const;
    C3DVectorList* GetSrcNormalPointList(bool detach = false) const;
    CFaceList* GetSrcFaceList(bool detach = false) const { return Take(m_srcFaces, detach); }
    C3DFaceList* GetSrc3DFaceList(bool detach = false) const;
    CVCFaceList* GetSrcVCFaceList(bool detach = false) const;
    CUVWFaceList* GetSrcUVWFaceList(bool detach = false) const;
    CWeightFaceList* GetSrcWeightFaceList(bool detach = false) const;
    CNormalFaceList* GetSrcNormalFaceList(bool detach = false) const;
    C3DPointList* GetDst3DPointList(bool detach = false) const;
    C3DFaceList* GetDst3DFaceList(bool detach = false) const;
    CDependentChannels* GetSrcChannels(bool detach = false) const { return Take(m_srcChannels, detach); }
    CDependentChannels* GetDstChannels(bool detach = false) const { return Take(m_dstChannels, detach); }

    C3DScene* GetScene() const { return m_scene; }
    C3DSceneNode* GetNode() const { return m_node; }
    C3DBaseObject* GetObject() const { return m_object; }
    // The object when it is geometric, else null.
    C3DGeomObject* GetGeomObject() const;
    unsigned int GetOwnership() const { return m_ownership; }

    // Number of channels of the source set, 0 without one.
    int GetChannelSize() const;
    // The lists of the channel at that position in the source set and in
    // the destination set; null for a set that lacks it.
    void GetChannelFaceList(int index, CFaceList*& source, CFaceList*& destination) const;
    void GetChannelPointList(int index, CPointList*& source, CPointList*& destination) const;

private:
    template <class T>
    static T* Take(T*& pointer, bool detach) {
        T* const held = pointer;
        if (detach)
            pointer = nullptr;
        return held;
    }

    unsigned int m_ownership = 0;
    C3DScene* m_scene = nullptr;
    C3DSceneNode* m_node = nullptr;
    C3DBaseObject* m_object = nullptr;
    // Mutable: a detaching getter is const but forgets the pointer.
    mutable CPointList* m_srcPoints = nullptr;
    mutable CPointList* m_dstPoints = nullptr;
    mutable CFaceList* m_srcFaces = nullptr;
    mutable CFaceList* m_dstFaces = nullptr;
    mutable CDependentChannels* m_srcChannels = nullptr;
    mutable CDependentChannels* m_dstChannels = nullptr;
};

}  // namespace kelvane
