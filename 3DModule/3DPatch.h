// Patch objects: C3DPatch, the geometric object of kind kObjectPatch: a
// polygon control mesh shown and exported as a smooth surface. Its own lists
// hold the control mesh; its final object is a polygon mesh cached in the
// patch, made by a number of subdivision passes (the level): Loop passes on
// the triangles, Catmull-Clark passes on the quadrangles, larger faces kept
// as they are. And C3DMeshObjectCreator, the creator that turns any object
// into a plain polygon mesh.
//
// Archive form: the geometry record (C3DGeomObject::Serialize) alone; the
// level and the cached mesh are not stored.
#pragma once

#include "3DModule/3DGeomObject.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

// Makes a polygon mesh whatever the source's kind.
class KELVANE_API C3DMeshObjectCreator : public C3DObjectCreator {
public:
    C3DMeshObjectCreator() = default;
    ~C3DMeshObjectCreator() override = default;
    // Sets copyLists to true; GetNewPolygonalObject.
    C3DBaseObject* GetNewObjectFrom(C3DBaseObject const* source, bool& copyLists) override;
};

class KELVANE_API C3DPatch : public C3DGeomObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DPatch)
public:
    // The deepest level SetLevel accepts.
    static constexpr int kMaxLevel = 8;
    // The default of the face budget.
    static constexpr unsigned int kDefaultFaceBudget = 4000000;

    // An empty patch: no lists, a new empty channel set, level -1, no
    // cached mesh.
    C3DPatch();
    // Releases the cached mesh.
    ~C3DPatch() override;

    // Passes of the cached mesh; -1 when none is chosen (the preferences'
    // level then applies).
    int GetLevel() const { return m_level; }
    // n capped at kMaxLevel, then at the deepest level whose subdivision
    // stays within the face budget (logged). Nothing when that level is
    // already built (or is 0 with no mesh); a negative n is refused. Else
    // the cached mesh is released and, for a level above 0, rebuilt.
    void SetLevel(int n);
    // Releases the cached mesh; the level becomes -1. False when there was
    // none.
    bool ReleasePatch();
    // n = 0: the cached mesh becomes GetSourceObject (also returned).
    // Otherwise builds the cached mesh with the level member's passes and
    // returns null.
    C3DObject* Subdivide(int n);
    // The level member's passes on an object holding only triangles, or
    // only quadrangles: its lists and channels are replaced by the results.
    // Nothing below level 1 or for null.
    void Subdivide3(C3DObject* triangles);
    void Subdivide4(C3DObject* quads);
    // A new polygon mesh copied from the patch's own geometry; the caller
    // owns it.
    C3DObject* GetSourceObject() const;
    // Builds the mesh at the level (or the preferences' level when none is
    // chosen) when missing. With a cached mesh: the mesh, which takes the
    // patch's scene (with detach the caller takes it over). Without one:
    // the patch itself, or with detach a polygon copy of it.
    C3DBaseObject* GetFinalObject(bool detach) override;
    bool IsFinalObject() const override { return false; }
    // A change of points, faces, materials or a copy into the patch marks
    // the subdivision out of date (update request kUpdateRequest2).
    void Invalidate(unsigned int flags, bool mark) override;
    // With kUpdateRequest2 asked and pending, the cached mesh is released.
    // True when the geometry update says so or a mesh was released.
    bool Update(C3DScene* scene, unsigned int flags) override;
    // Forwarded to the cached mesh; false without one.
    bool InvalidateChannels(unsigned int typeMask) override;
    // The geometry copy; a patch target also takes the level and a copy of
    // the cached mesh.
    bool InternalCopy(C3DBaseObject*& target, int copyFlags, C3DObjectCreator* creator) const override;

    // The face count after n passes: 0 without a face list, the face count
    // for n = 0, else 4^n for every usable triangle or quadrangle (other
    // faces add nothing). Held at 0xFFFFFFFF rather than wrapping.
    static unsigned int EstimateLevel(C3DGeomObject const* object, unsigned int n);

    // A level stored as a u32 ('PALV', 'PHLV') as the signed level SetLevel
    // takes: a word past INT_MAX reads as negative, which SetLevel refuses.
    static int LevelOf(unsigned int stored);

    // The largest face count a subdivision may make (process-wide; 0 means
    // kDefaultFaceBudget).
    static void SetFaceBudget(unsigned int faces);
    static unsigned int GetFaceBudget();

    // The cached mesh, or null (not a new reference).
    C3DObject* GetSubdividedObject() const { return m_subdivided; }

private:
    // The deepest level from 0 to n whose estimate stays within the budget.
    int LevelWithinBudget(int n) const;
    // One pass over the object's lists (triangles when corners is 3,
    // quadrangles when 4).
    static void SubdivideOnce(C3DGeomObject& object, int corners);

    int m_level = -1;
    C3DObject* m_subdivided = nullptr;
};

}  // namespace kelvane
