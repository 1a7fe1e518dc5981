// The face list of a polygon mesh: the packed faces of CFaceList with an
// 8-byte property record per face (flags, material ID), optional back-face
// materials ('BKMT'), and two caches built on demand: the map of
// (front, back) material pairs with their face counts, and the face grid of
// the closest-face search with its per-face cache chunk 'FGCH'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DPointList.h"
#include "3DModule/FaceList.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XExport.h"

namespace kelvane {

class CBitArray;
class C3DFaceGridMap;
enum MapType : unsigned int;

// 8-byte face records ('3DFA', of the 'FACE' family): flags, material ID.
class KELVANE_API C3DFacePropertyMethods : public CFacePropertyMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DFacePropertyMethods)
public:
    unsigned int GetSizeof() const override { return 8; }
    void ConstructElement(void* element) override;
    unsigned int GetType() const override;
};

// 280-byte per-triangle records of the face grid ('GFCH'). They hold
// pointers, so they are never archived: the class has no runtime record, and
// face lists leave their 'FGCH' chunk out of the archive.
class KELVANE_API CGridFaceCacheMethods : public CElementMethods {
public:
    KELVANE_DECLARE_XALLOC
    static constexpr unsigned int kRecordSize = 280;

    unsigned int GetSizeof() const override { return kRecordSize; }
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
    // The plane (0, 0, 0, 1), every point and vector zero.
    void ConstructElement(void* element) override;
};

// A (front, back) material pair as one 64-bit key.
struct FBMaterialID {
    uint32_t front = 0;
    uint32_t back = 0;
};

template <>
class CHashMethods<FBMaterialID> {
public:
    static uint32_t HashValue(FBMaterialID const& key) { return (key.front + key.back) << 4; }
    static bool IsEqual(FBMaterialID const& a, FBMaterialID const& b) {
        return a.front == b.front && a.back == b.back;
    }
};

// Face orders of C3DFaceList::Sort: the low byte picks the comparison.
enum _FACE_SORT_MODE : unsigned int {
    kSortByMaterial = 0,
    kSortByMaterialToo = 1,       // the same comparison as 0
    kSortForRendering = 2,        // by material, then larger (flags AND 0x74) first
    kSortModeMask = 0xFF,         // other values: no sorting
    kSortBackMaterial = 0x100,    // by back-face material
    kSortBothSides = 0x200,       // every face twice: front (i) and back (~i)
    kSortBothSidesAnyway = 0x400, // 0x200 even without back-face materials
};

class C3DFaceList;

// Comparison context of the sort procedures.
struct _SortFaceInfo {
    C3DFaceList const* faces;
    unsigned int mode;
};

// Sort-entry comparisons (i: front of face i, ~i: its back): -1, 0 or 1.
KELVANE_API int SortByMaterialProc(_SortFaceInfo const* info, int a, int b);
KELVANE_API int SortForRenderingProc(_SortFaceInfo const* info, int a, int b);

// Material ID to face count.
using CMaterialCountMap = CHashMap<unsigned int, unsigned int, unsigned int>;

// Face counts per (front, back) material pair.
class KELVANE_API CFBMaterialHashMap : public CHashMap<FBMaterialID, FBMaterialID, unsigned int> {
public:
    KELVANE_DECLARE_XALLOC
    static constexpr unsigned int kNoMaterial = 0xFFFFFFFF;

    CFBMaterialHashMap() { InitHashTable(23); }

    unsigned int GetFrontHash(CMaterialCountMap& output, bool clear, bool dropNone) const;
    unsigned int GetBackHash(CMaterialCountMap& output, bool clear, bool dropNone);
    unsigned int GetFrontBackHash(CMaterialCountMap& output, bool clear, bool dropNone);
    unsigned int ReplaceFrontMaterial(unsigned int oldID, unsigned int newID);
    unsigned int ReplaceBackMaterial(unsigned int oldID, unsigned int newID);
    // Adds a face count to a pair.
    void AddCount(FBMaterialID const& key, unsigned int count);
    // Empties the map; the back-materials flag stays.
    void Clear() { MarkAllEmpty(); }

    bool m_backMaterials = true;

private:
    unsigned int Rekey(unsigned int oldID, unsigned int newID, bool back);
};

class KELVANE_API C3DFaceList : public CFaceList {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DFaceList)
public:
    static constexpr unsigned int kNoMaterial = 0xFFFFFFFF;

    explicit C3DFaceList(CFaceList* model = nullptr);
    ~C3DFaceList() override;
    static C3DFaceList* Create(CFaceList* model);

    void RemoveAll() override;
    CFaceList& operator=(CFaceList const& other) override;
    C3DFaceList& operator=(C3DFaceList const& other);
    CFace* CreateFace() const override;
    bool UpdateList(CGeomInfo const* context) override;

    // ---- materials ------------------------------------------------------------------
    CFBMaterialHashMap* GetFBMaterialsHashMap(CGeomInfo const* context);
    unsigned int GetMaterialsHashMap(CGeomInfo const* context, CMaterialCountMap& output, bool withBack, bool clear);
    bool ReplaceMaterial(unsigned int oldID, unsigned int newID);
    bool HasBackFaceMaterials() const { return m_chunks.HasDataChunk(kChunkBackMaterial); }
    void SetBackFaceMaterial(unsigned int face, unsigned int material);
    bool RemoveBackFaceMaterials();
    // Whether every face's back material equals its front one and, with a
    // context that has a scene, every map of those materials uses the same
    // UVW channel on both sides. With removeIfSame the back materials then go.
    bool CompareBackAndFrontMaterials(bool removeIfSame, bool unused, CGeomInfo const* context);
    // Whether a material pair's back material uses another (existing) UVW
    // channel for the map type than its front material's front side.
    bool HasDifferentFrontAndBackUVChannel(CGeomInfo const* context, MapType type);
    void CreateFBMaterialsHashMap();
    void DeleteFBMaterialsHashMap();
    // The front material of a face: its record's second word; none for an
    // inactive face.
    unsigned int GetFrontMaterial(unsigned int face) const;
    // The stored back material of a face; none without a record for it.
    unsigned int GetBackMaterial(unsigned int face) const;
    // The material words of every face record, then every stored back
    // material, appended to the list; PutBackMaterials restores them from
    // that index after a change spanning several lists was refused part
    // way. It asks no memory (the face count must not have changed) and the
    // map of material pairs is made anew when next asked for.
    void SaveMaterials(std::vector<unsigned int>& saved) const;
    void PutBackMaterials(std::vector<unsigned int> const& saved, size_t from);

    // ---- geometry -------------------------------------------------------------------
    void Flip(CGeomInfo const* context, unsigned int face);
    // Turns the faces of every connected piece one consistent way, then
    // each piece outwards; the set bits of the output (one per face) are
    // the faces left reversed. Always true.
    bool UnifyNormals(CGeomInfo* context, CBitArray& flipped);
    bool GetBoundingBox(CGeomInfo const* context, C3DTBBox<float>& box, unsigned int mask, bool invert,
                        C4x4TMatrix<float> const* matrix = nullptr) const;
    bool GetBoundingBox(CGeomInfo const* context, C3DTPoint<float>& minimum, C3DTPoint<float>& maximum,
                        unsigned int mask, bool invert, C4x4TMatrix<float> const* matrix = nullptr) const;

    // ---- triangulation, merge, order (Triangulate.cpp, CoplanarMerge.cpp, FaceSort.cpp) ----
    // Splits the faces selected by the filter ((flags AND mask) == mask equals
    // state) into triangles, into the context's destination face list and
    // channels; with nothing to split, the destination is this list. Returns
    // the destination's face count.
    int Triangulate(CGeomInfo* context, unsigned int channelMask, _FACE_PROPERTIES mask, bool state);
    int DoTriangulation(CGeomInfo* context, int target, int info, _FACE_PROPERTIES mask, bool state);
    // Merges neighbouring faces of one material whose normals agree within
    // the angle (radians) into polygons, into the context's destination face
    // list and channels. Returns the destination's face count, or -1 when
    // cancelled through the progress callback (the destination emptied).
    int MergeCoplanarFaces(CGeomInfo* context, double angle);
    // The sort entries (xmalloc'd, for xfree; null for an empty list, or for
    // a back-material sort without back materials) and whether they differ
    // from the present order.
    int* Sort(unsigned int mode, unsigned int& count, bool& changed) const;
    // Reorders the faces and every source channel's faces; false when the
    // order stays (and always with kSortBothSides).
    bool Sort(CGeomInfo const* context, unsigned int mode);

    // ---- point-to-face distances (FaceDistance.cpp) --------------------------------------
    // Distance from a point to a triangle or quad face; +infinity for any
    // other face, an empty face or an index outside the list.
    double GetDistanceToFace(CGeomInfo const* context, unsigned int face, C3DTPoint<float> const& point) const;
    // Signed (or absolute) distance to the plane of the face's first three
    // corners; +infinity for fewer than 3 corners or an index outside the list.
    double GetDistanceToFacePlane(CGeomInfo const* context, unsigned int face, C3DTPoint<float> const& point,
                                  bool absolute) const;

    // ---- face grid cache (FaceGridMap.cpp) ------------------------------------------
    // The list's grid of the closest-face search, built on first use and
    // rebuilt when the list, its point list or their change stamps differ
    // from those it was built on; one more reference for the caller. Null
    // without a context, faces, point list, or for a list that is not all
    // triangles.
    C3DFaceGridMap* GetFaceGridMap(CGeomInfo const* context);
    // The face closest to the point and its distance (+infinity when none);
    // -1 when no face lies strictly closer than the limit. A caller that only
    // needs to know whether some face lies within a distance passes it as
    // enough: the search may then end on the first face it finds at that
    // distance or nearer, which is not always the closest.
    int GetClosestFace(CGeomInfo const* context, C3DFaceGridMap* grid, C3DTPoint<double> const& point,
                       double& distance, double limit, double enough = 0.0) const;
    // Releases the list's reference of the grid map; the last one also drops
    // the 'FGCH' chunk.
    void DeleteFaceGridMap();
    CInstanciatedObject* GetFaceGridMapObject() const { return m_faceGridMap; }

protected:
    unsigned int GetMinPropertySize() const override { return 8; }
    CElementMethods* CreatePropertyMethods() const override;

private:
    // Gives the list 8-byte property records when its layout has smaller ones.
    void EnsurePropertyRecords();

    CFBMaterialHashMap* m_fbMaterials = nullptr;
    // The grid of the closest-face search (reference counted; its class comes
    // with that search).
    CInstanciatedObject* m_faceGridMap = nullptr;
};

// Releases a grid map held elsewhere for the list: the last reference, or any
// with force, also drops the list's 'FGCH' chunk and clears the pointer.
KELVANE_API void InternalDeleteFaceGridMap(C3DFaceList* list, CInstanciatedObject*& map, bool force);

}  // namespace kelvane
