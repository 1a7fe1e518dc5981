// Scene slicer: SliceScene cuts every mesh of a scene whose point count is
// above a limit into pieces of at most that many points, by recursive
// bisection of its points along the longest side of their box; each piece
// becomes a new node beside the sliced node, and the sliced node (with the
// nodes sharing its object) goes. Settings come in a property bag:
//   'MODE'  0 slice; 1 colour every mesh by the cells of a grid (a new
//           vertex-colour channel); other values do nothing
//   'VERT'  largest point count left unsplit, 65535 by default
//   'X   ', 'Y   ', 'Z   '  grid cells of mode 1, 10 each by default
#pragma once

#include "3DModule/3DSceneNode.h"
#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class C3DGeomObject;
class C3DScene;

constexpr uint32_t kSlicerModeKey = xFourCC("MODE");
constexpr uint32_t kSlicerVertexKey = xFourCC("VERT");
constexpr uint32_t kSlicerCellsXKey = xFourCC("X   ");
constexpr uint32_t kSlicerCellsYKey = xFourCC("Y   ");
constexpr uint32_t kSlicerCellsZKey = xFourCC("Z   ");
constexpr unsigned int kSlicerDefaultVertexLimit = 0xFFFF;

// The state of one mesh being sliced.
struct KELVANE_API SlicerInfo {
    KELVANE_DECLARE_XALLOC

    SlicerInfo() { counts.InitHashTable(23); }

    CHashMap<unsigned int, unsigned int, unsigned int> counts;  // slice -> corners, per face
    CXArray<C3DSceneNode*, C3DSceneNode*> removed;                // nodes to remove
    CXArray<C3DSceneNode*, C3DSceneNode*> pieces;                 // piece nodes of this mesh
    CXArray<unsigned int, unsigned int> sliceOfPoint;             // slice ID of every point
    C3DSceneNode* node = nullptr;
    C3DGeomObject* object = nullptr;
    C3DScene* scene = nullptr;
    unsigned int vertexLimit = kSlicerDefaultVertexLimit;
    CHashTable<unsigned int, CHashMethods<unsigned int> > handled;  // object IDs done
};

// Mode 0: false when no mesh is above the limit (the scene untouched);
// mode 1: true (false for a grid of more than 2^24 cells); others: false.
KELVANE_API bool SliceScene(CCustomData const& settings, C3DScene* scene);
// The slice a face goes to; split tells whether its corners lie in as many
// slices as it has corners.
KELVANE_API unsigned int GetSliceID(SlicerInfo* info, unsigned int face, bool& split);
// The number of distinct points the faces use.
KELVANE_API unsigned int GetSliceCount(SlicerInfo* info, int const* faces, unsigned int count);
// A node holding the sub-object of the faces, named "<sliced node>-<piece>",
// placed first under the sliced node's parent; null when no face is usable.
KELVANE_API C3DSceneNode* CreateSliceNode(SlicerInfo* info, int const* faces, unsigned int count,
                                          unsigned int piece);
// The sliced node and every node sharing its object are marked for removal;
// each sharing node gets its own nodes sharing the pieces' objects.
KELVANE_API void ReplaceNodeByNewSliceNodes(SlicerInfo* info);

}  // namespace kelvane
