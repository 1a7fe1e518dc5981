// Scene nodes: object ownership, names and the node transform.
#include "3DModule/3DSceneNode.h"

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DPointList.h"

namespace kelvane {

C3DSceneNode::C3DSceneNode(C3DBaseObject* object) : m_object(object) {
    if (m_object)
        m_object->SetScene(nullptr);
}

C3DSceneNode::~C3DSceneNode() {
    if (m_object)
        m_object->DeleteFromNode();
}

void C3DSceneNode::SetObject(C3DBaseObject* object, bool notify) {
    if (notify && m_object && m_object != object)
        m_object->DeleteFromNode();
    m_object = object;
    if (m_object && m_scene)
        m_object->SetScene(m_scene);
}

void C3DSceneNode::SetScene(C3DScene* scene) {
    m_scene = scene;
    if (m_object && scene)
        m_object->SetScene(scene);
}

void C3DSceneNode::Inherit(C3DSceneNode const& source, int) {
    SetFlag(0xFFFFFFFF, false);
    SetFlag(source.GetFlags(), true);
    m_name = source.m_name;
    GetCustomData() = source.GetCustomData();
    m_nodeMatrix = source.m_nodeMatrix;
    m_pivot = source.m_pivot;
}

C3DGeomObject* C3DSceneNode::GetGeomObject(int) const {
    return m_object && m_object->IsGeomObject() ? static_cast<C3DGeomObject*>(m_object) : nullptr;
}

void C3DSceneNode::GetNodeTM(int, C4x4TMatrix<float>& matrix, bool throughRoot) const {
    C4x4TMatrix<float> pivot;
    pivot.SetTranslation(m_pivot.x, m_pivot.y, m_pivot.z);
    matrix = m_nodeMatrix * pivot;
    for (CTreeNode const* node = CTree::GetConstParent(this); node; node = CTree::GetConstParent(node)) {
        if (!throughRoot && !CTree::GetConstParent(node))
            break;  // the root
        if (C3DSceneNode const* sceneNode = dynamic_cast<C3DSceneNode const*>(node))
            matrix = sceneNode->m_nodeMatrix * matrix;
    }
}

void C3DSceneNode::CenterPivotOnCG(C3DTVector<float> const& fraction, C3DTVector<float> const& offset) {
    C3DGeomObject* const object = GetGeomObject();
    C3DPointList* const points = object ? object->GetPointList() : nullptr;
    if (!points)
        return;
    C3DTBBox<float> box;
    points->GetBoundingBox(box, 0, false);
    C3DTVector<float> const origin(box.minimum.x + fraction.x * (box.maximum.x - box.minimum.x) + offset.x,
                                   box.minimum.y + fraction.y * (box.maximum.y - box.minimum.y) + offset.y,
                                   box.minimum.z + fraction.z * (box.maximum.z - box.minimum.z) + offset.z);
    for (int i = 0; i < points->GetCount(); ++i) {
        C3DTPoint<float>& p = (*points)[i];
        p.x -= origin.x;
        p.y -= origin.y;
        p.z -= origin.z;
    }
    object->Invalidate(kUpdatePoints, true);
    m_pivot = origin;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DSceneNode, CTreeNode, 1)

}  // namespace kelvane
