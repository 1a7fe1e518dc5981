// Scene nodes: C3DSceneNode, a node of the scene tree carrying one object
// (shared between nodes through its reference count), a name and the node's
// transform. This first cut holds the object, the name, a single node
// matrix and a pivot; keyframed transforms come with the scene model.
#pragma once

#include "3DModule/3DPoint.h"
#include "3DModule/4x4Matrix.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DBaseObject;
class C3DGeomObject;
class C3DScene;

class KELVANE_API C3DSceneNode : public CTreeNode {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DSceneNode)
public:
    // Without scene or parent, identity transform, holding the object (the
    // caller's reference passes to the node); the object's scene is cleared.
    explicit C3DSceneNode(C3DBaseObject* object = nullptr);
    // Lets go of its object (DeleteFromNode): one instance and one reference.
    ~C3DSceneNode() override;

    // With notify, the previous object is let go of first (DeleteFromNode).
    // The node holds the new object (no further reference taken), which
    // takes the node's scene when the node has one.
    void SetObject(C3DBaseObject* object, bool notify);
    // The object when it is a polygon mesh, curve or patch, else null.
    C3DGeomObject* GetGeomObject(int unused = 0) const;
    C3DBaseObject* GetBaseObject(int unused = 0) const { return m_object; }

    CXTString<char> GetName() const { return m_name; }
    void SetName(CXTString<char> const& name) { m_name = name; }

    C3DScene* GetScene() const { return m_scene; }
    // The node and its object take the scene.
    void SetScene(C3DScene* scene);

    // Copies the source's node flags, name, property bag and transform
    // (matrix and pivot); not its object. Nodes have no ID of their own
    // yet, so the copy flags change nothing.
    void Inherit(C3DSceneNode const& source, int copyFlags);

    // The node's own transform, relative to its parent.
    C4x4TMatrix<float> const& GetNodeMatrix() const { return m_nodeMatrix; }
    void SetNodeMatrix(C4x4TMatrix<float> const& matrix) { m_nodeMatrix = matrix; }
    // The node's global transform: its own matrix after its ancestors'
    // (parent * node, column vectors), then the pivot's translation. Without
    // throughRoot the root's own matrix is left out. The time is kept for
    // keyframed transforms.
    void GetNodeTM(int time, C4x4TMatrix<float>& matrix, bool throughRoot) const;

    // The point of the object's space the node's transform applies around.
    C3DTVector<float> const& GetPivot() const { return m_pivot; }
    // Moves the origin of the node's geometric object to the point that is,
    // per axis, that fraction of its point box plus the offset: the points
    // are shifted by minus that point, which becomes the pivot.
    void CenterPivotOnCG(C3DTVector<float> const& fraction, C3DTVector<float> const& offset);

private:
    C3DBaseObject* m_object = nullptr;
    C3DScene* m_scene = nullptr;
    CXTString<char> m_name;
    C4x4TMatrix<float> m_nodeMatrix;
    C3DTVector<float> m_pivot;
};

}  // namespace kelvane
