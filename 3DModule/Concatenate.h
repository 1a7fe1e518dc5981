// Concatenation filter: C3DConcatenateFilter tells C3DGeomObject::Concatenate
// which faces of its sources take part (optionally only those of one front
// material or one front/back material pair, kept or left out) and is told
// about every face copied, so that callers can follow faces into the result.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class C3DFace;
class C3DFaceList;
class C3DGeomObject;

class KELVANE_API C3DConcatenateFilter {
public:
    KELVANE_DECLARE_XALLOC

    // What the material filter compares.
    enum MaterialFilterMode : int {
        kNoMaterialFilter = 0,
        kFilterFrontMaterial = 1,      // the face's material against the pair's front ID
        kFilterFrontBackMaterials = 2, // the face's front and back materials against the pair
    };

    C3DConcatenateFilter() = default;
    // The pair holds the front ID in its low half and the back ID in its
    // high half; include keeps the matching faces, else the others.
    C3DConcatenateFilter(MaterialFilterMode mode, uint64_t frontBackPair, bool include)
        : m_mode(mode), m_frontBack(frontBackPair), m_include(include) {}
    virtual ~C3DConcatenateFilter() = default;

    bool PerformMaterialFiltering() const { return m_mode != kNoMaterialFilter; }
    uint64_t GetFBMaterialID() const { return m_frontBack; }
    unsigned int GetFrontMaterialID() const { return static_cast<unsigned int>(m_frontBack); }
    unsigned int GetBackMaterialID() const { return static_cast<unsigned int>(m_frontBack >> 32); }

    // Whether the face of the object takes part.
    virtual bool ProcessFace(C3DGeomObject const* object, C3DFace const& face);
    // Told before source face sourceFace is written as target face targetFace.
    virtual void OnConcatenate(C3DFaceList* target, unsigned int targetFace, C3DFaceList* source,
                               unsigned int sourceFace);

    MaterialFilterMode m_mode = kNoMaterialFilter;
    uint64_t m_frontBack = 0;
    bool m_include = true;
};

}  // namespace kelvane
