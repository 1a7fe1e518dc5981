// Splitting polygons into triangles: the ear clipping of one face
// (C3DFace::Triangulate, driven by a CTriangulateFaceHelper work context) and
// the triangulation of a whole face list (C3DFaceList::Triangulate and
// DoTriangulation). Faces are cut in their own plane: the corners are
// projected into 2D work points joined in a ring, and the sharpest convex
// corner whose triangle holds no reflex corner is cut off again and again.
// Every channel face list of the context is carried along, so that channel
// face i keeps describing geometry face i.
#pragma once

#include <cstdint>

#include "3DModule/3DPoint.h"
#include "3DModule/FaceList.h"
#include "3DModule/PointList.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class CGeomInfo;

// One corner of the polygon being cut: its 2D projection, the turn at it and
// its neighbours in the ring of corners still uncut.
class C2DPointExt : public C2DTPoint<float> {
public:
    C2DPointExt() = default;
    C2DPointExt(C2DPointExt const&) = default;
    C2DPointExt& operator=(C2DPointExt const&) = default;
    CPt& operator=(CPt const& other) override {
        return *this = pointdetail::SameType(other, *this);
    }
    using C2DTPoint<float>::operator=;

    bool m_convex = false;
    double m_angle = 0.0;
    unsigned int m_pointIndex = 0;
    unsigned int m_corner = 0;
    C2DPointExt* m_previous = nullptr;
    C2DPointExt* m_next = nullptr;
};

// Records of the work list ('2DEX', of the point family).
class KELVANE_API C2DPointExtMethods : public CPointMethodsOf<C2DPointExt> {
public:
    KELVANE_DECLARE_XALLOC
    unsigned int GetType() const override;
};

class KELVANE_API C2DPointExtList : public C2DPointList {
public:
    C2DPointExtList();
    C2DPointExt& Ext(int index) { return *reinterpret_cast<C2DPointExt*>(GetElement(index)); }
    C2DPointExt const& Ext(int index) const { return *reinterpret_cast<C2DPointExt const*>(GetElement(index)); }
};

// A channel face list carried along by the triangulation: the source channel's
// faces and the destination channel's, face i of each paralleling geometry
// face i.
struct CTriangulateChannelLists {
    CFaceList* source = nullptr;
    CFaceList* destination = nullptr;
};

// The work context of the ear clipping. One context may serve many faces in
// turn; each face starts from clean work points.
class KELVANE_API CTriangulateFaceHelper {
public:
    KELVANE_DECLARE_XALLOC

    // Collects the context's channel face lists (see CollectChannels).
    explicit CTriangulateFaceHelper(CGeomInfo const* context);
    ~CTriangulateFaceHelper();
    CTriangulateFaceHelper(CTriangulateFaceHelper const&) = delete;
    CTriangulateFaceHelper& operator=(CTriangulateFaceHelper const&) = delete;

    // The pairs of channel face lists of the context: every destination
    // channel with a face list, matched to the source channel of the same ID
    // and type that has one.
    static void CollectChannels(CGeomInfo const* context, CXArray<CTriangulateChannelLists, CTriangulateChannelLists const&>& out);

    CGeomInfo const* m_context = nullptr;
    C2DPointExtList m_points;
    CXArray<CTriangulateChannelLists, CTriangulateChannelLists const&> m_channels;

    // Scratch of the corner search (the smallest convex angle over a range of
    // the ring) and of the reflex-corner test; kept between faces.
    struct Scratch;
    Scratch* m_scratch = nullptr;
};

// Computes a work point's turn from its ring neighbours: the signed angle
// from (next - P) to (previous - P), in (-pi, pi]; convex when not negative.
KELVANE_API void SetAngle(C2DPointExt& point);

// Summary of what a triangulation would split.
enum _TriangularInfo : int {
    kTriangularNone = 0,  // no face is to be split
    kTriangularSome = 1,  // some faces are to be split, others not
    kTriangularAll = 2,   // every face is to be split (also for an empty list)
};

// The number of faces a triangulation with this filter gives: n - 2 for every
// face of n > 3 corners for which ((flags AND mask) == mask) equals state, 1
// for every other face.
KELVANE_API int GetTargetTriangularCount(CFaceList const* faces, _TriangularInfo* info, _FACE_PROPERTIES mask,
                                         bool state);

}  // namespace kelvane
