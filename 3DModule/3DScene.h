// The scene: C3DScene holds the node tree, the material table, the current
// time and the scene's property bag. This first cut is what the mesh
// geometry asks of a scene: its smoothing settings (falling back on the 3D
// preferences' defaults), its materials, its time, and the node tree with
// the walks and edits the scene-level mesh tools make (depth-first cursor,
// adding, unlinking and deleting nodes, shared instances, groups in place
// of mesh nodes' children, border disconnection of every mesh); settings
// and kept documents come with the scene model.
//
// The smoothing settings are also asked of objects that belong to no scene:
// SmoothAngleOf / SmoothModeOf answer the preference values for null.
#pragma once

#include "3DModule/3DMaterial.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/NormalChannel.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// A geometry object's smoothing mode that means: the scene's.
constexpr _NormalSmoothMode kNormalSmoothScene = _NormalSmoothMode(0);

// Scene property-bag keys of the smoothing settings.
constexpr uint32_t kSceneSmoothAngleKey = xFourCC("SMAN");  // float radians
constexpr uint32_t kSceneSmoothModeKey = xFourCC("SMMO");   // u32 _NormalSmoothMode
// Scene property-bag keys of the scene's file and its texture folders.
constexpr uint32_t kSceneFileNameKey = xFourCC("SNFL");      // string, full path
constexpr uint32_t kSceneTexturePathsKey = xFourCC("TXPH");  // strings, each ending with '/'


class C3DBaseObject;
class C3DGeomObject;

using C3DSceneNodeArray = CXArray<C3DSceneNode*, C3DSceneNode*>;

// Cursor of a depth-first walk over a scene's nodes (C3DScene::GetFirstNode,
// GetNextNode): the node it stands on (null: exhausted), the kinds it stops
// at, its flags, and the subtree and stop node that bound the walk.
class KELVANE_API C3DNodePos {
public:
    KELVANE_DECLARE_XALLOC

    C3DSceneNode* GetNode() const { return m_node; }

private:
    friend class C3DScene;

    C3DSceneNode* m_node = nullptr;
    unsigned int m_kindMask = 0;
    unsigned int m_flags = 0;
    C3DSceneNode* m_top = nullptr;
    C3DSceneNode* m_stop = nullptr;
};

class KELVANE_API C3DScene : public CXObject, public CInstanciatedObject {
    KELVANE_DECLARE_RUNTIME_CREATE(C3DScene)
public:
    // An empty tree: a root node without object.
    C3DScene();
    // Deletes every node, then the root.
    ~C3DScene() override;
    C3DScene(C3DScene const&) = delete;
    C3DScene& operator=(C3DScene const&) = delete;

    // 'SMAN' when present, else the preference smoothing angle (radians).
    float GetSmoothAngle() const { return SmoothAngleOf(this); }
    // 'SMMO' when present, else the preference smoothing mode.
    _NormalSmoothMode GetSmoothMode() const { return SmoothModeOf(this); }
    // The same, also for a null scene (which answers the preference values).
    static float SmoothAngleOf(C3DScene const* scene);
    static _NormalSmoothMode SmoothModeOf(C3DScene const* scene);

    // The material of that ID, or null; no side effect.
    C3DMaterial* GetMaterialByID(unsigned int id) const { return m_materials.GetMaterialByID(id); }
    CMaterials& GetMaterials() { return m_materials; }
    CMaterials const& GetMaterials() const { return m_materials; }

    int GetCurrentTime() const { return m_currentTime; }

    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }

    // ---- file and texture folders ------------------------------------------------------
    // The folder of the scene's file ('SNFL'), ending with '/'; empty without one.
    CXTString<char> GetFilepath() const;
    // Appends the folder, slash-terminated, to 'TXPH' unless it is listed
    // already; false when the path is not a folder or was listed.
    bool AddTexturePath(CXTString<char> const& path);
    // The folder at the index; false and empty past the end.
    bool GetTexturePath(int index, CXTString<char>& path) const;
    // Copies the folders into the array (emptied first when asked); the
    // array's count.
    int GetTexturePaths(CXStringArray& paths, bool clear) const;

    // ---- node tree --------------------------------------------------------------------
    C3DSceneNode* GetRoot() const { return static_cast<C3DSceneNode*>(m_tree.GetRoot()); }
    CTree& GetTree() { return m_tree; }
    // A cursor on the first node, in depth-first order from the start (null:
    // the root) and inside its subtree, whose object kind is in the mask;
    // the stop node, when reached, ends the walk. The flags are kept for
    // the scene model (0 visits every matching node).
    C3DNodePos GetFirstNode(unsigned int kindMask, unsigned int flags, C3DSceneNode* start,
                            C3DSceneNode* stop) const;
    // The node under the cursor with its object, then the cursor moves to
    // the next matching node; null (and a null object) once exhausted.
    C3DSceneNode* GetNextNode(C3DBaseObject*& object, C3DNodePos& position) const;
    C3DSceneNode* GetNextNode(C3DGeomObject*& object, C3DNodePos& position) const;
    // Links the node under the parent (null: the root): after the last
    // child with last, else first; the node's subtree takes this scene.
    void AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool last);
    static C3DSceneNode* GetParent(C3DSceneNode* node);
    // With remove true, unlinks and deletes the node with its subtree (the
    // root or null: every node below the root) and returns null; with
    // false, unlinks the node (null: the root's children stay, the root is
    // returned as it is) and hands it to the caller.
    C3DSceneNode* RemoveNode(C3DSceneNode* node, bool remove);
    // The nodes in the start's subtree (null: the scene) holding the node's
    // object, or the node alone when its object is not shared; appended.
    void GetInstancesByID(C3DSceneNode* start, C3DSceneNode* node, C3DSceneNodeArray& nodes, bool clear) const;
    // The object itself with one more reference and instance; null for null.
    static C3DBaseObject* CreateObjectInstance(C3DBaseObject* object);
    // Moves the children of every geometric node at or below the start
    // (null: the root) one by one under new group nodes placed first under
    // the geometric node's parent; whether a group was made.
    bool MakeGroupForChilds(C3DSceneNode* start);
    // C3DGeomObject::DisconnectBorderFaces on every geometric object of the
    // scene once (objects with kObjectEmpty passed over), in a parallel
    // loop; whether any call returned true.
    bool DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits);

private:
    // Moves the cursor from its node to the next matching one.
    void Advance(C3DNodePos& position, C3DSceneNode* from) const;
    // The nodes below the start (null: the root) in depth-first order whose
    // object kind is in the mask.
    void CollectNodes(C3DSceneNode* start, unsigned int kindMask, C3DSceneNodeArray& nodes) const;
    static bool KindMatches(C3DSceneNode const* node, unsigned int kindMask);

    CCustomData m_customData;
    CMaterials m_materials;
    int m_currentTime = 0;
    CTree m_tree;
};

}  // namespace kelvane
