// Normal channels: the three forms in which normals reach a mesh.
//   CSpecNormalChannel (64): normals specified per corner, as read from a
//     file or generated for writing one; archived with the mesh.
//   CPointNormalChannel (16): normals smoothed from the faces with the
//     object's smoothing angle and weighting; per corner, recomputed on
//     demand, never archived.
//   CFaceNormalChannel (32): one unit normal per face; recomputed on demand,
//     never archived.
// CFaceNormalContributionInfo is the face weighting the smoothing and the
// recomputation of specified normals share.
#pragma once

#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/ChannelFaceList.h"
#include "3DModule/SimpleCollection.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class C3DFaceList;
class C3DPointList;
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
    // Recomputes the normals flagged kNormalComputed from the faces that use
    // them, when the channel is unusable or stale. The weighting follows the
    // geometry object's mode whatever mode is passed.
    void ComputeNormals(CGeomInfo const* context, _NormalSmoothMode mode = kNormalSmoothArea);
    // Fills missing normals (see _GENERATE_NORMALS_FLAGS): emptied faces,
    // corners using null normals, smoothed within the angle (radians) or
    // flat per face.
    void GenerateNormals(CGeomInfo const* context, unsigned int flags, double angle, _NormalSmoothMode mode);
    // Whether the edge between faces f1 and f2 is a normal break: the
    // normals differ by more than the angle (radians) across it or along
    // it, or exactly one of the two is unknown.
    bool IsNormalFrontier(CGeomInfo const* context, double angle, C3DEdge const& edge, int f1, int f2) const;
    // Marks kPointNormalBreak on the geometry points where the normals
    // around differ by more than the angle, and on the normals there.
    void InitNormalBreakFlag(CGeomInfo const* context, double angle, bool clearGeometry,
                             _NormalSmoothMode mode = kNormalSmoothArea);

    CSimpleCollection<int, unsigned short>& GetIndexCollection() { return m_indexes; }

private:
    // The filling part of GenerateNormals.
    void FillMissingNormals(CGeomInfo const* context, unsigned int flags, double angle);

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

    // Smoothed normals per corner: faces around each point that lie within
    // the angle (radians) of the first such face share one normal. Nothing
    // happens for the same angle unless the channel is unusable or stale.
    void InitNormals(CGeomInfo const* context, float angle);
    // Remembers the specified normals to prefer (none for null or an
    // unusable channel) and the geometry faces, and brings the specified
    // normals up to date.
    void PrepareSmoothing(CGeomInfo const* context, CSpecNormalChannel* specified);
    // The normal to use at a corner: the specified one when known (kind 5
    // when computed, 2 when given), else the smoothed one (kind 9); null
    // when there is none. kind may be null.
    C3DTVector<float>* GetSmoothNormalByCorner(int face, int corner, unsigned int* kind) const;
    // The same at the corner where the geometry face uses the point; null
    // and kind 0 when it does not.
    C3DTVector<float>* GetSmoothNormalByIndex(int face, int point, unsigned int* kind) const;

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

// Flags of CSpecNormalChannel::GenerateNormals.
enum _GENERATE_NORMALS_FLAGS : unsigned int {
    kGenerateRefillFaces = 0x1,  // refill channel faces that were emptied
    kGenerateIfNull = 0x2,       // act only when some normal is null
    kGenerateSmooth = 0x4,       // smooth across the faces around each point
    kGenerateFlat = 0x8,         // one flat normal per filled face
};

// What a normal receives from one face at one point, by the weighting mode:
// the context of one computation with its current face and point.
class KELVANE_API CFaceNormalContributionInfo {
public:
    KELVANE_DECLARE_XALLOC

    using WeightOperation = void (*)(CFaceNormalContributionInfo& info, C3DTVector<float>& sum);

    explicit CFaceNormalContributionInfo(CGeomInfo const* context);
    virtual ~CFaceNormalContributionInfo();
    CFaceNormalContributionInfo(CFaceNormalContributionInfo const&) = delete;
    CFaceNormalContributionInfo& operator=(CFaceNormalContributionInfo const&) = delete;

    // Picks the weighting of the mode.
    void InitNormalCallback();
    // The unnormalised face normals (area and edge weightings), and which
    // faces have no direction (no area): those weigh nothing in any mode.
    void InitUnormalizedNormal();

    // Makes the face current with its unit normal; false out of range.
    bool SetFace(int face, C3DTVector<float> const& unitNormal);
    void SetPoint(int point) { m_point = point; }
    // Adds the current face's contribution at the current point.
    void AddContribution(C3DTVector<float>& sum) { m_operation(*this, sum); }
    // Whether the current face has a direction (an area) to weigh with.
    bool HasDirection() const;
    // Whether a face has a direction; true out of range.
    bool HasDirection(int face) const;

    static void NormalUnweight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum);
    static void NormalAreaWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum);
    static void NormalEdgeWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum);
    static void NormalAngleWeight(CFaceNormalContributionInfo& info, C3DTVector<float>& sum);

    CGeomInfo const* m_context = nullptr;
    C3DFaceList* m_faces = nullptr;
    C3DPointList* m_points = nullptr;
    _NormalSmoothMode m_mode = kNormalSmoothArea;
    C3DVectorList* m_unnormalized = nullptr;  // owned; modes 2 and 3 (and unknown ones)
    std::vector<bool> m_directionless;        // per face, no Newell normal
    int m_face = -1;
    C3DFace m_view;
    C3DTVector<float> m_normal;
    int m_point = -1;
    int m_corner = -1;  // -1 after the unweighted and area weightings
    C3DTVector<float> m_toPrevious;
    C3DTVector<float> m_toNext;
    double m_edgeWeight = 0.0;
    WeightOperation m_operation = nullptr;

private:
    // Finds the current point in the current face and the two edges from it.
    bool FindCornerEdges();
};

}  // namespace kelvane
