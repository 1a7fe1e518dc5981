// Concatenation filter: C3DConcatenateFilter is the node filter through which
// callers steer C3DScene::Concatenate and C3DGeomObject::Concatenate. It says
// which nodes and faces take part (optionally only those of one front
// material or one front/back material pair, kept or left out), may supply
// the node that receives the result, and is told about every node, object
// and face that goes into it, so that a subclass can follow them.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DScene.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class C3DBaseObject;
class C3DFace;
class C3DGeomObject;
class C3DSceneNode;

class KELVANE_API C3DConcatenateFilter : public C3DFilter {
public:
    KELVANE_DECLARE_XALLOC

    // What the material restriction compares.
    enum MaterialFilterMode : uint8_t {
        kNoMaterialFilter = 0,
        kFilterFrontMaterial = 1,       // the face's material against the pair's front ID
        kFilterFrontBackMaterials = 2,  // the face's front and back materials against the pair
    };

    // No node filter flags, no restriction, pair (-1, -1), match true.
    C3DConcatenateFilter();
    ~C3DConcatenateFilter() override = default;

    // The node filter, then, with a restriction, the node's material set
    // (single IDs or front/back pairs) holding the restriction (match) or
    // not holding it; a node without geometry or faces is left out.
    bool ProcessNode(C3DSceneNode const* node) const override;
    // With a restriction: whether the face's material (pair) equals the
    // restriction's, compared with the match flag. A face's back material is
    // its front one when it has none.
    bool ProcessFace(C3DBaseObject const* object, C3DFace const& face) const override;
    using C3DFilter::ProcessNode;

    // The node that receives the result: by default a new node holding a new
    // empty polymesh. Never null.
    virtual C3DSceneNode* OnConcatenateBegin();
    // Once at the end: success false when nothing was merged (the node is
    // then deleted right after).
    virtual void OnConcatenateEnd(C3DSceneNode* result, bool success);
    // Every visited node not hidden, before its object is looked at.
    virtual void OnConcatenate(C3DSceneNode* result, C3DSceneNode const* source);
    // Every such node's object.
    virtual void OnConcatenate(C3DGeomObject* result, C3DBaseObject const* source);
    // Every face copied, after the copy.
    virtual void OnConcatenate(C3DFaceList* result, unsigned int resultFace, C3DFaceList const* source,
                               unsigned int sourceFace);

    // Restricts to one front material: pair (id, -1).
    void SetMaterial(unsigned int materialID, bool match);
    // Restricts to one front/back pair.
    void SetFBMaterial(FBMaterialID const& pair, bool match);
    bool PerformMaterialFiltering() const { return m_materialFilterMode != kNoMaterialFilter; }
    FBMaterialID GetFBMaterialID() const { return m_fbMaterial; }
    bool GetMatch() const { return m_match; }
    MaterialFilterMode GetMaterialFilterMode() const { return m_materialFilterMode; }

private:
    FBMaterialID m_fbMaterial;
    bool m_match = true;
    MaterialFilterMode m_materialFilterMode = kNoMaterialFilter;
};

// The key of a front/back pair in maps: front in the low word.
inline uint64_t FBMaterialKey(FBMaterialID const& pair) { return uint64_t(pair.front) | uint64_t(pair.back) << 32; }

// A mesh's faces by front/back pair (FBMaterialKey), each list in face order.
using FacesByFBMaterial = std::unordered_map<uint64_t, std::vector<unsigned int> >;

// Sorts the object's faces by the pair a pair restriction (SetFBMaterial with
// match) takes them for, in one pass: a merge per pair then reads only its
// own faces instead of asking the filter about every face of the mesh.
void GroupFacesByFBMaterial(C3DGeomObject& object, FacesByFBMaterial& groups);

class C3DObject;

// A polygon mesh with empty point and face lists: what a concatenation
// gathers into when its result has no mesh of its own.
C3DObject* NewEmptyPolymesh();

}  // namespace kelvane
