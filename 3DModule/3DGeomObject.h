// Geometry objects: C3DGeomObject, the mesh a scene node holds (a 3D point
// list, a 3D face list and the set of per-corner channels, one reference
// held on each), and C3DObject, the scene model's polygon-mesh object built
// on it. This is the first cut: the lists, their lifetime and Init; the
// settings, boxes, mesh operations and the geometry archive come with the
// geometry object's own work.
#pragma once

#include "3DModule/3DBaseObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DFaceList;
class C3DPointList;
class CDependentChannels;

class KELVANE_API C3DGeomObject : public C3DBaseObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DGeomObject)
public:
    // No lists, a new empty channel set.
    C3DGeomObject();
    // Adopts the given lists and set without taking further references; a
    // null set is replaced by a new empty one.
    C3DGeomObject(C3DPointList* points, C3DFaceList* faces, CDependentChannels* channels);
    // Releases the point list, the face list and the channel set.
    ~C3DGeomObject() override;

    C3DFaceList* GetFaceList() const { return m_faceList; }
    C3DPointList* GetPointList() const { return m_pointList; }
    CDependentChannels* GetChannels() const { return m_channels; }
    // 0 without the list.
    int GetFaceNbr() const;
    int GetPointNbr() const;

protected:
    C3DFaceList* m_faceList = nullptr;
    C3DPointList* m_pointList = nullptr;
    CDependentChannels* m_channels = nullptr;
};

// The polygon-mesh object of the scene model (kind kObjectPolygon).
class KELVANE_API C3DObject : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DObject)
public:
    // An empty polygon mesh: no lists, a new empty channel set.
    C3DObject();

    // New lists: faces faces with room for cornersPerFace corners each, and
    // points points; then invalidates the object with points, faces and
    // copied-into. Lists held before are not released (the caller may still
    // hold them through earlier pointers).
    void Init(int points, int faces, int cornersPerFace, bool withUVW, int uvwPoints, unsigned int uvwChannelID);
};

}  // namespace kelvane
