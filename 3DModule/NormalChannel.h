// Normal channels: the three forms in which normals reach a mesh.
//   CSpecNormalChannel (64): normals specified per corner, as read from a
//     file or generated for writing one; archived with the mesh.
//   CPointNormalChannel (16): normals smoothed from the faces with the
//     object's smoothing angle and weighting; per corner, recomputed on
//     demand, never archived.
//   CFaceNormalChannel (32): one unit normal per face; recomputed on demand,
//     never archived.
// The smoothing computations themselves come with the mesh weld work.
#pragma once

#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/SimpleCollection.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class CGeomInfo;

// Face weighting of smoothed normals; any other value weighs by area, and
// 0 on a geometry object means the scene's mode.
enum _NormalSmoothMode : unsigned int {
    kNormalSmoothUnweighted = 1,
    kNormalSmoothArea = 2,
    kNormalSmoothEdge = 3,
    kNormalSmoothAngle = 4,
};

// Flags of specified normal values (point flags of the vector list).
enum : unsigned int {
    kNormalUnused = 0x2,    // replaced; removed by the next clean
    kNormalNull = 0x4,      // unknown: ignored, later filled
    kNormalComputed = 0x8,  // recomputed from the faces that use it
};

// What the specified and smoothed normal channels share: a vector list and
// a per-corner normal face list; axis swaps and transforms go to the
// vectors.
class KELVANE_API CNormalChannelBase : public CChannel {
public:
    C3DVectorList* GetNormalVectorList() const { return static_cast<C3DVectorList*>(m_pointList); }

    bool SwapCoordinates(unsigned int code) override;
    bool MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                         int count) override;

protected:
    // A vector list, a normal face list when asked, the type and flags.
    CNormalChannelBase(unsigned int id, _Channel3DType type, unsigned int flags, bool withFaceList);
};

class KELVANE_API CSpecNormalChannel : public CNormalChannelBase {
    KELVANE_DECLARE_RUNTIME_CREATE(CSpecNormalChannel)
public:
    explicit CSpecNormalChannel(unsigned int id = kNewChannelID);

    CNormalFaceList* GetNormalFaceList() const { return static_cast<CNormalFaceList*>(m_faceList); }
    CChannel* Duplicate(bool inherit) const override;
    // Tolerance 0: x, y and z exactly equal. Otherwise the same record, or
    // both null normals, or (neither null) an angle of at most tolerance x pi.
    bool Compare(CPt const* a, CPt const* b, double tolerance) const override;
    using CChannel::Compare;

    // Normalises every normal; a null one gets kNormalNull, and a face whose
    // corners all use null normals is emptied and retired. False, with the
    // channel unusable, when no face is left.
    bool Normalize();
    // Whether the edge between faces f1 and f2 is a normal break: the
    // normals differ by more than the angle (radians) across it or along
    // it, or exactly one of the two is unknown.
    bool IsNormalFrontier(CGeomInfo const* context, double angle, C3DEdge const& edge, int f1, int f2) const;

    CSimpleCollection<int, unsigned short>& GetIndexCollection() { return m_indexes; }

private:
    CSimpleCollection<int, unsigned short> m_indexes{3};
};

class KELVANE_API CPointNormalChannel : public CNormalChannelBase {
    KELVANE_DECLARE_RUNTIME_CREATE(CPointNormalChannel)
public:
    explicit CPointNormalChannel(unsigned int id = kNewChannelID);

    CNormalFaceList* GetNormalFaceList() const { return static_cast<CNormalFaceList*>(m_faceList); }
    CChannel* Duplicate(bool inherit) const override;
    // Rebuilt from the geometry, never edited in step with it: cleaning
    // only marks it stale.
    bool Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) override;
    bool CanBeRecomputed() const override { return true; }

    // The smoothing angle of the last computation (radians).
    float GetSmoothAngle() const { return m_angle; }

protected:
    float m_angle = 1.0f;
    // Set by the smoothing preparation; not owned.
    CNormalFaceList* m_specFaces = nullptr;
    C3DVectorList* m_specVectors = nullptr;
    CFaceList* m_geometryFaces = nullptr;
};

class KELVANE_API CFaceNormalChannel : public CNormalChannelBase {
    KELVANE_DECLARE_RUNTIME_CREATE(CFaceNormalChannel)
public:
    explicit CFaceNormalChannel(unsigned int id = kNewChannelID);

    CChannel* Duplicate(bool inherit) const override;
    bool Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) override;
    bool CanBeRecomputed() const override { return true; }

    // When unusable or stale and the geometry has faces: clears the stale
    // mark, sizes the vectors to the face count and stores the unit normal
    // of every active face.
    void InitNormals(CGeomInfo const* context);
};

}  // namespace kelvane
