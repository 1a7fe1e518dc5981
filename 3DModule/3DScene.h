// The scene: C3DScene is a tree of nodes under a root node named "Scene"
// (which holds a group and is never visited by a walk), a material table,
// a property bag with the scene settings, a current time and an optional
// kept document of the format the scene was read from. C3DNodePos is the
// depth-first walk cursor every scene tool uses, C3DFilter the node filter
// a walk may take.
//
// Settings live in the property bag under fixed keys, so they travel with
// copies and archives; absent keys fall back as each getter says (the
// smoothing settings on the 3D preferences, also for a null scene).
#pragma once

#include <cstdint>
#include <unordered_set>

#include "3DModule/3DAnimatable.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/NormalChannel.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

// A geometry object's smoothing mode that means: the scene's.
constexpr _NormalSmoothMode kNormalSmoothScene = _NormalSmoothMode(0);

// Scene property-bag keys of the settings.
constexpr uint32_t kSceneFileNameKey = xFourCC("SNFL");      // string, full path
constexpr uint32_t kSceneFileClassKey = xFourCC("SNFC");     // u32 class code of that file
constexpr uint32_t kSceneUnitKey = xFourCC("SCUT");          // u32 _UNIT_MODE
constexpr uint32_t kSceneScaleKey = xFourCC("SCLF");         // double; present: the unit is defined
constexpr uint32_t kSceneSmoothAngleKey = xFourCC("SMAN");   // float radians
constexpr uint32_t kSceneSmoothModeKey = xFourCC("SMMO");    // u32 _NormalSmoothMode
constexpr uint32_t kScenePatchLevelKey = xFourCC("PALV");    // u32 patch subdivision level
constexpr uint32_t kSceneTexturePathsKey = xFourCC("TXPH");  // strings, each ending with '/'

// Length units of 'SCUT'.
enum _UNIT_MODE : unsigned int {
    kUnitUndefined = 0,
    kUnitNanometre = 1,
    kUnitMicrometre = 2,
    kUnitMillimetre = 3,
    kUnitCentimetre = 4,
    kUnitMetre = 5,
    kUnitKilometre = 6,
    kUnitInch = 7,
    kUnitFoot = 8,
    kUnitYard = 9,
    kUnitMile = 10,
};

// Walk flags of GetFirstNode.
enum _NODE_WALK_FLAGS : unsigned int {
    kWalkSharedOnce = 0x1,       // a shared object is returned with its first node only
    kWalkFromStart = 0x2,        // the start node itself is the first candidate
    kWalkInsideStart = 0x4,      // the walk stays inside the start node's subtree
    kWalkNodesWithoutObject = 0x8,  // nodes without object match any kind mask
};

// Flags of C3DFilter (a node passes when none of its rules rejects it).
enum _NODE_FILTER_FLAGS : unsigned int {
    kFilterNeedsObject = 0x1,    // a non-empty object
    kFilterSkipHidden = 0x2,
    kFilterNeedsSelected = 0x4,
};

// Flags of Select (node, flags).
enum _NODE_SELECT_FLAGS : unsigned int {
    kSelectKeep = 0x1,           // earlier selections stay
    kSelectInstances = 0x2,      // every node sharing a selected object too
    kSelectSubtree = 0x4,        // the node's subtree too
};

// Flags of GetConstKey over the scene.
enum _SCENE_CONST_KEY_FLAGS : unsigned int {
    kSceneKeyLatest = 0x1,       // a later key time wins
    kSceneKeyEarliest = 0x2,     // an earlier key time wins
    kSceneKeyExact = 0x4,        // a key at the time itself wins and ends the search
};

// Scene copy flags (Copy, CopyNode, CopyChilds, CopySingleNode, AddScene,
// Inherit). A node without object is never left out by the kind bits.
enum _SCENE_COPY_FLAGS : unsigned int {
    kSceneCopySkipHidden = 0x1,
    kSceneCopySkipCurves = 0x2,
    kSceneCopySkipPatches = 0x4,
    kSceneCopySkipMeshes = 0x8,
    kSceneCopySkipGroups = 0x10,     // their children are still visited
    kSceneCopySelection = 0x20,      // when any node is selected, only selected nodes
    kSceneCopySourceID = 0x100,      // each copy records its source node's ID under 'RFNO'
    kSceneCopyChildrenOnly = 0x200,  // direct children, not their descendants
    kSceneCopyFlatten = 0x800,       // descendants beside their top node; groups below it left out
    kSceneCopyNested = 0x10000,      // set by the recursion: materials are copied at the top
    kSceneCopyKeepBag = 0x20000,     // set by the recursion too; Inherit keeps the target's bag
    kSceneCopyRecursion = kSceneCopyNested | kSceneCopyKeepBag,
};

// Node property-bag key of a copy's source node ID (u64).
constexpr uint32_t kNodeSourceIDKey = xFourCC("RFNO");

class C3DBaseObject;
class C3DConcatenateFilter;
class C3DFace;
class C3DGeomObject;
class C3DScene;
class CFBMaterialHashMap;
class CSceneImportOptions;
enum _UP_AXIS_MODE : int;
class CSceneExportOptions;

using C3DSceneNodeArray = CXArray<C3DSceneNode*, C3DSceneNode*>;

// A node filter: the walks ask ProcessNode of each candidate; the object
// tools ask ProcessFace / ProcessPoint. The base accepts every face and point.
class KELVANE_API C3DFilter {
public:
    KELVANE_DECLARE_XALLOC

    explicit C3DFilter(unsigned int flags = 0) : m_filterFlags(flags) {}
    virtual ~C3DFilter() = default;

    // The static rule with this filter's flags.
    virtual bool ProcessNode(C3DSceneNode const* node) const;
    virtual bool ProcessFace(C3DBaseObject const* object, C3DFace const& face) const;
    virtual bool ProcessPoint(C3DBaseObject const* object, C3DTPoint<float> const& point) const;

    // False when the flags reject the node (_NODE_FILTER_FLAGS); 0 passes all.
    static bool ProcessNode(unsigned int flags, C3DSceneNode const* node);

    unsigned int GetFilterFlags() const { return m_filterFlags; }
    void SetFilterFlags(unsigned int flags) { m_filterFlags = flags; }

protected:
    unsigned int m_filterFlags;
};

// The set of shared object IDs a walk with kWalkSharedOnce has met; shared by
// copies of the cursor and destroyed with the last one.
class KELVANE_API C3DInstanceID : public CHashTable<unsigned int>, public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC
};

// Cursor of a depth-first walk over a scene's nodes (C3DScene::GetFirstNode,
// GetNextNode): the node the next GetNextNode returns (null: the walk is
// over), the kinds it stops at, an optional filter, the limit node whose
// subtree bounds it and the set of shared objects met.
class KELVANE_API C3DNodePos {
public:
    KELVANE_DECLARE_XALLOC

    // Mode bits.
    enum : unsigned int {
        kModeSingleNode = 0x1,       // only the current node remains
        kModeNodesWithoutObject = 0x2,  // nodes without object match any kind mask
    };

    C3DNodePos() = default;
    // Copies share the visited set.
    C3DNodePos(C3DNodePos const& other);
    C3DNodePos& operator=(C3DNodePos const& other);
    ~C3DNodePos();

    bool IsInProgress() const { return m_node != nullptr; }
    C3DSceneNode* GetNode() const { return m_node; }
    C3DSceneNode* GetLimitNode() const { return m_limit; }
    unsigned int GetKindMask() const { return m_kindMask; }
    C3DFilter* GetFilter() const { return m_filter; }

    // Stores the filter; a current node it rejects is skipped (not
    // re-tested against the kind mask).
    void SetFilter(C3DFilter* filter);
    // Whether the visited set holds the ID.
    bool CheckObjectID(unsigned int id) const;
    // Puts the ID in the visited set; when the current node holds that
    // object the cursor moves on, so the rest of its sharers are skipped.
    void AddObjectID(unsigned int id);

private:
    friend class C3DScene;

    // Kind test: a node without object matches only in mode 2.
    bool MatchesKind(C3DSceneNode const* node) const;
    // Kind, filter and visited-set test of a candidate (records its object).
    bool Accepts(C3DSceneNode* node);
    // Moves to the first accepted node after the given one in walk order.
    void AdvanceFrom(C3DSceneNode* from);
    void End() { m_node = nullptr; }

    C3DScene const* m_scene = nullptr;
    C3DFilter* m_filter = nullptr;
    unsigned int m_kindMask = 0;
    unsigned int m_mode = 0;
    C3DSceneNode* m_node = nullptr;
    C3DSceneNode* m_limit = nullptr;
    C3DInstanceID* m_visited = nullptr;
};

// The document a format kept with a scene for a later update: shared by
// reference between the scenes copied from it, handed back to a parser of
// its class to be freed when the last scene lets go.
class KELVANE_API CParserSceneInfo : public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC

    CParserSceneInfo(void* document, uint32_t fileClass, bool flag)
        : m_flag(flag), m_document(document), m_fileClass(fileClass) {}

    // The document and class are forgotten (the caller took them over).
    void DetachData() {
        m_document = nullptr;
        m_fileClass = 0;
    }
    // s64 handle, u32 file class, u8 flag. The handle is written as 0;
    // reading keeps only the class (no document, flag false).
    void Serialize(CXArchive& archive);
    void* GetParser(uint32_t& fileClass, bool& flag) const {
        fileClass = m_fileClass;
        flag = m_flag;
        return m_document;
    }

private:
    bool m_flag;
    void* m_document;
    uint32_t m_fileClass;
};

// Material ID to number of nodes using it (GetMaterials).
using CMaterialUseMap = CHashMap<unsigned int, unsigned int, unsigned int>;

class KELVANE_API C3DScene : public CTree, public C3DAnimatable, public CInstanciatedObject {
public:
    using CTree::IsKindOf;

    // An empty tree under the root "Scene" holding a group; time 0.
    C3DScene();
    // Releases the kept document, then the table, the bag and every node.
    ~C3DScene() override;
    C3DScene(C3DScene const&) = delete;
    C3DScene& operator=(C3DScene const&) = delete;

    static C3DScene* Create();

    // The scene archive (layout in 3DSceneArchive.cpp). Reading fills a
    // scene whose root has no children; a version other than 1 reads nothing.
    void Serialize(CXArchive& archive) override;
    static constexpr uint32_t kArchiveVersion = 1;

    // ---- node tree ----------------------------------------------------------------------
    C3DSceneNode* GetRoot() const { return static_cast<C3DSceneNode*>(CTree::GetRoot()); }
    // The scene is its own tree.
    CTree& GetTree() { return *this; }
    bool IsSceneRoot(C3DSceneNode const* node) const { return node && node == GetRoot(); }
    static C3DSceneNode* GetParent(C3DSceneNode* node);
    // The first child of the node (null: the root).
    C3DSceneNode* GetChildNode(C3DSceneNode* node) const;
    static C3DSceneNode* GetRightNode(C3DSceneNode* node);
    // Direct children of the node (null: the root).
    unsigned int GetDirectChildCount(C3DSceneNode* node, unsigned int unused = 0) const;
    // Nodes below the node (null: the root) whose object kind is in the
    // mask; nodes without object never count.
    unsigned int GetChildCount(C3DSceneNode* node, unsigned int kindMask) const;
    // Ancestors minus one: 0 for a child of the root, -1 for the root or null.
    static int GetChildDepth(C3DSceneNode const* node);
    // Whether the candidate lies below the node (null: the root).
    bool IsChildNode(C3DSceneNode* node, C3DSceneNode const* candidate);
    bool IsNodeInScene(C3DSceneNode const* candidate) { return IsChildNode(nullptr, candidate); }

    // Links the node under the parent (null: the root), after its children
    // with last, else first; the node's subtree takes this scene.
    void AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool last);
    // Every node of the subtree (the node too unless it is this scene's
    // root) takes the scene and hears that its parenting changed.
    void UpdateParenting(C3DScene* scene, C3DSceneNode* node);
    // With remove: deletes the node and its subtree (null or the root:
    // every node below the root) and returns null. Without: unlinks the node
    // (null: the root) and clears its subtree's scene. The result is the
    // node's former left sibling, else its parent when it was a first child.
    C3DSceneNode* RemoveNode(C3DSceneNode* node, bool remove);
    // The same for a node the cursor just returned; the cursor goes on with
    // the first accepted node after the removed subtree. True.
    bool RemoveNode(C3DSceneNode* node, C3DNodePos& cursor, bool remove);
    // The new node takes the old one's place and children; the old node is
    // deleted with remove, else unlinked with no scene.
    bool ReplaceNode(C3DSceneNode* newNode, C3DSceneNode* oldNode, bool remove);
    // Moves the node to be the first child of the parent (null: the root)
    // keeping its placement: its matrix keys absorb the change. False, with
    // nothing changed, for a null node, the root, or a parent that is the
    // node itself or lies below it.
    bool ChangeNodeParent(C3DSceneNode* parent, C3DSceneNode* node);
    // Matrix keys on the node at the parent's key times and on the parent at
    // the node's; the node's new keys take the parent's own keys in front
    // (the matrix it gives its children), so that the node keeps its place
    // when it then goes under the parent's parent.
    bool MergeMatrixKeyframes(C3DSceneNode* parent, C3DSceneNode* node);
    // Every node below the root.
    void RemoveAllNodes();
    // RemoveAllNodes, then the material table, the bag and the kept document.
    void RemoveAll();
    // Deletes the nodes of the subtree (the node too unless the root) that
    // have an object and that the filter accepts (all without a filter).
    bool DeleteNodes(C3DSceneNode* node, C3DFilter* filter);

    // ---- traversal ----------------------------------------------------------------------
    // A cursor on the first node of the walk (_NODE_WALK_FLAGS) from the
    // start (null: the root) whose object kind is in the mask, bounded by
    // the limit node's subtree (null: the whole tree).
    C3DNodePos GetFirstNode(unsigned int kindMask, unsigned int flags, C3DSceneNode* start,
                            C3DSceneNode* limit) const;
    C3DNodePos GetFirstNode(C3DSceneNode* start, unsigned int flags, C3DSceneNode* limit) const {
        return GetFirstNode(0xFFFFFFFF, flags, start, limit);
    }
    // The cursor's node (null once over) with its object, then the cursor
    // moves to the next accepted node.
    C3DSceneNode* GetNextNode(C3DBaseObject*& object, C3DNodePos& cursor) const;
    C3DSceneNode* GetNextNode(C3DGeomObject*& object, C3DNodePos& cursor) const;
    C3DSceneNode* GetNextNode(C3DNodePos& cursor) const;

    // ---- lookups ------------------------------------------------------------------------
    // First object or node of a whole-scene walk with that ID; null for
    // kNoObjectID. The root and nodes without object are never found.
    C3DBaseObject* GetObjectByID(unsigned int id) const;
    C3DSceneNode* GetNodeByID(unsigned int id) const;
    // Whether an object of a whole-scene walk holds the ID. The IDs are
    // indexed on the first call and the index is kept while nodes come in
    // through AddNode; any other change of the objects held (see
    // SceneObjectsGeneration) makes the next call index them again. The
    // index is written by this const query: one thread at a time.
    bool HoldsObjectID(unsigned int id) const;
    // Nodes below the node (null: the whole scene) holding the object of
    // that ID, appended; the array's count.
    int GetInstancesByID(C3DSceneNode* start, unsigned int objectID, C3DSceneNodeArray& nodes, bool clear) const;
    // The nodes sharing N's object, or N alone when its object is not shared.
    int GetInstancesByID(C3DSceneNode* start, C3DSceneNode* node, C3DSceneNodeArray& nodes, bool clear) const;
    // The nodes of the subtree (the node too unless the root) whose object
    // kind is in the mask, with each shared object once when asked.
    int GetNodesByType(C3DSceneNode* node, unsigned int kindMask, C3DSceneNodeArray& nodes, bool sharedOnce,
                       bool clear) const;
    // The geometric nodes below the node whose faces use the material,
    // front or back.
    int GetNodesByMaterial(C3DSceneNode* node, unsigned int materialID, C3DSceneNodeArray& nodes,
                           bool clear) const;
    // Material ID -> number of geometric nodes of the subtree (the node too
    // unless the root) using it; the number of entries.
    int GetMaterials(C3DSceneNode* node, CMaterialUseMap& uses, bool clear) const;
    // Adds the materials the curves of the subtree (the node too unless the
    // root) name, which no face counts, with a use each; the number of entries.
    int GetCurveMaterials(C3DSceneNode* node, CMaterialUseMap& uses) const;
    // Shallower first, null entries as depth -1.
    static void SortNodesByDepth(C3DSceneNodeArray& nodes);

    // ---- selection ----------------------------------------------------------------------
    void Select(bool select);
    void SelectAll() { Select(true); }
    void SelectNone() { Select(false); }
    // Selects the node (_NODE_SELECT_FLAGS).
    void Select(C3DSceneNode* node, unsigned int flags);
    static void Unselect(C3DSceneNode* node);
    // Empties the array, then the selected nodes whose kind is in the mask.
    int GetSelectedNodes(C3DSceneNodeArray& nodes, unsigned int kindMask) const;
    bool IsNodeSelected(unsigned int kindMask) const;

    // ---- counts and instances -----------------------------------------------------------
    // Over every node (shared objects counted at each node).
    int GetPointNbr() const;
    int GetFaceNbr() const;
    // Shared objects below the node (null: the scene) become each node's
    // own copy; how many did.
    int DeleteInstanciation(C3DSceneNode* node);
    // The object itself with one more reference and instance; null for null.
    static C3DBaseObject* CreateObjectInstance(C3DBaseObject* object);
    // Moves the children of every geometric node at or below the start
    // (null: the whole scene) one by one under new group nodes placed first
    // under the geometric node's parent; whether a group was made.
    bool MakeGroupForChilds(C3DSceneNode* start);
    // C3DGeomObject::DisconnectBorderFaces on every geometric object of the
    // scene once (objects with kObjectEmpty passed over), in a parallel
    // loop; whether any call returned true.
    bool DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits);

    // ---- copies, merge and conversion ------------------------------------------------------
    // A new scene holding copies of the node's (null: the root's) children
    // and their subtrees (_SCENE_COPY_FLAGS), made through the creator (a
    // default one when null); null when no copied node has an object.
    C3DScene* Copy(C3DSceneNode* node, unsigned int flags, C3DObjectCreator* creator) const;
    // Copies the node and its subtree under the target parent (null: the
    // target's root); the node's copy or null.
    C3DSceneNode* CopyNode(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* node, unsigned int flags,
                           C3DObjectCreator* creator) const;
    // Copies the source parent's (null: the root's) children and their
    // subtrees under the target parent; each copy goes first, so siblings
    // come out in reverse order.
    void CopyChilds(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* sourceParent, unsigned int flags,
                    C3DObjectCreator* creator) const;
    // Copies one node without its children; null when it is left out.
    C3DSceneNode* CopySingleNode(C3DScene* target, C3DSceneNode* targetParent, C3DSceneNode* node,
                                 unsigned int flags, C3DObjectCreator* creator) const;
    // Unless the flags say materials are handled above: copies into the
    // target's table the materials the subtree's geometric nodes use.
    void InheritNode(C3DScene* target, C3DSceneNode* node, unsigned int flags) const;
    // Copies every node of the other scene under the root, then Inherit;
    // false only for a null scene.
    bool AddScene(C3DScene const* other, unsigned int flags, C3DObjectCreator* creator);
    // The other's property bag (unless kSceneCopyKeepBag) and its kept
    // document, shared.
    void Inherit(C3DScene const* other, unsigned int flags);
    // Moves the other scene's nodes under the parent (null: the root), its
    // materials mapped onto equal ones of this table (new ones made), and
    // releases the other scene; false for a null scene.
    bool Merge(C3DScene* other, C3DSceneNode* parent);
    // The creator's conversion applied to the objects of the node's (null:
    // the whole scene's) subtree, every sharer of an object getting its
    // conversion; the number of nodes given a new object (0 without creator).
    int ConvertToType(C3DSceneNode* node, C3DObjectCreator* creator);
    // CMaterials::CopyMaterials of this table from the other's.
    void CopyMaterials(C3DScene const* other, unsigned int flags, CMaterialIDSet const* ids);
    // A copy of the node's branch sharing every object, the top copy without
    // keys and in no scene; null for null.
    static C3DSceneNode* CreateInstance(C3DSceneNode* node);

    // ---- property bag, file ------------------------------------------------------------
    CCustomData& GetCustomData() { return m_customData; }
    CCustomData const& GetCustomData() const { return m_customData; }
    // 'SNFL' (empty when absent) with 'SNFC' (0 when absent).
    CFileNameSpec GetFilename() const;
    // The folder of the scene's file ('SNFL'), ending with '/'; empty without one.
    CXTString<char> GetFilepath() const;
    // Stores the file unless it is the same file; an empty name removes
    // both keys. The materials' map paths are rebased on the new folder.
    void SetFilename(CFileNameSpec const& name);
    // The material table rebases its maps' paths on the folder of the path.
    void AdjustPaths(CXTString<char> const& path, bool relative);

    // ---- units --------------------------------------------------------------------------
    bool IsUnitDefined() const;
    unsigned int GetUnit() const;
    void SetUnit(unsigned int unit);
    double GetScaleFactor() const;
    // 0 is ignored.
    void SetScaleFactor(double factor);
    // Centimetres per unit; 1 for an unknown unit.
    static double GetUnitFactor(unsigned int unit);
    // x × scale factor ÷ factor of the scene's unit.
    double ConvertToUnit(double x) const;
    CXTString<char> GetUnitText(bool second) const;

    // ---- texture folders ------------------------------------------------------------------
    // Appends the folder, slash-terminated, to 'TXPH' unless it is listed
    // already; false when the path is not a folder or was listed.
    bool AddTexturePath(CXTString<char> const& path);
    // The folder at the index; false and empty past the end.
    bool GetTexturePath(int index, CXTString<char>& path) const;
    // Copies the folders into the array (emptied first when asked); the
    // array's count.
    int GetTexturePaths(CXStringArray& paths, bool clear) const;

    // ---- smoothing and patches ------------------------------------------------------------
    // 'SMAN' when present, else the preference smoothing angle (radians).
    float GetSmoothAngle() const { return SmoothAngleOf(this); }
    // 'SMMO' when present, else the preference smoothing mode.
    _NormalSmoothMode GetSmoothMode() const { return SmoothModeOf(this); }
    // The same, also for a null scene (which answers the preference values).
    static float SmoothAngleOf(C3DScene const* scene);
    static _NormalSmoothMode SmoothModeOf(C3DScene const* scene);
    // -1 stands for the preference angle; angles outside 0..180.01 degrees
    // are ignored. Objects smoothing by the scene's angle lose their normals.
    void SetSmoothAngle(float angle, bool toPreferences);
    // 0 stands for the preference mode.
    void SetSmoothMode(_NormalSmoothMode mode, bool toPreferences);
    // Stores 'PALV', then sets the level on every patch of the scene
    // (C3DPatch::LevelOf, SetLevel).
    void SetPatchLevel(unsigned int level);

    // ---- time ---------------------------------------------------------------------------
    int GetCurrentTime() const { return m_currentTime; }
    // The time clamped into the scene's key range; whether it changed.
    bool SetCurrentTime(int time);
    // Union of the nodes' ranges of the key ID (0: every key).
    CTimeRange GetTimeRange(uint64_t keyID) const override;
    // The nodes' answers combined by the flags (_SCENE_CONST_KEY_FLAGS).
    C3DKeyframe const* GetConstKey(int time, uint32_t flags, uint64_t keyID, int* timeOut = nullptr) const override;
    // The keys of the root and of every node.
    void DeleteAllKeys();

    // ---- kept document ------------------------------------------------------------------
    // Replaces the kept document; a null document is ignored.
    void SetParserData(bool flag, uint32_t fileClass, void* document);
    // The kept document and its class (null and 0 without); with detach the
    // caller takes it over and the scene forgets it.
    void* GetParserData(uint32_t& fileClass, bool detach);
    // Drops this scene's share; the last share hands the document to a
    // parser of its class to be freed.
    void ReleaseParserInfo();
    // Scenes made from this one share its kept document.
    void ShareParserInfo(C3DScene const& source);

    // ---- materials ----------------------------------------------------------------------
    // CMaterials::FindByID: the material of that ID, or null; asking for ID
    // 0 makes the default material when the table has none.
    C3DMaterial* GetMaterialByID(unsigned int id) const { return m_materials.FindByID(id); }
    CMaterials& GetMaterials() { return m_materials; }
    CMaterials const& GetMaterials() const { return m_materials; }
    unsigned int GetMaterialNumber() const { return m_materials.GetCount(); }
    // Iteration in table order: kHashNoPosition when empty / after the last.
    unsigned int GetFirstMaterial() const { return m_materials.GetFirstMaterial(); }
    C3DMaterial* GetNextMaterial(unsigned int& position) const { return m_materials.GetNextMaterial(position); }
    C3DMaterial* FindMaterial(C3DMaterial const& material, bool byName) const {
        return m_materials.Find(material, byName);
    }
    // kNoObjectID when the table has no such material.
    unsigned int FindMaterialID(C3DMaterial const& material, bool byName) const;
    C3DMaterial* CreateNewMaterial(unsigned int id) { return m_materials.CreateNewMaterial(id); }
    C3DMaterial* GetMaterialByName(CXTString<char> const& name) const { return m_materials.FindByName(name); }
    // kNoObjectID when the table has no material of the name.
    unsigned int GetMaterialID(CXTString<char> const& name) const;
    bool RemoveMaterial(unsigned int id) { return m_materials.RemoveMaterial(id); }
    // The bitmap and alpha files of every diffuse map, resolved and made
    // absolute, in table order; the array's count.
    int GetLinkedFiles(CXStringArray& files, bool unused) const;

    // ---- scene-wide geometry (3DSceneOps.cpp) ----------------------------------------------
    // Placement changes edit the time-0 matrix key of the root's children.
    // Turns the file's up axis (_UP_AXIS_MODE) into Z on import, back on
    // export; false for mode 0.
    bool OrientScene(_UP_AXIS_MODE mode, bool import);
    // Swaps and mirrors the axes (see SwapMatrix for the code) of every
    // object, transform and material map; false for code 0.
    bool SwapCoordinates(int code);
    // Bakes each node's global transform into its own copy of its object
    // (below the start, null: the root), then drops the transform keys.
    void ConvertToGlobalCoordinates(C3DSceneNode* start);
    // Scales the whole scene about the origin.
    void Scale(C3DTVector<float> const& factors);
    // Specified (0x10), point (0x4) or face (0x8) normals of every geometric
    // object below the start (null: the scene), in a parallel loop. True.
    bool GenerateNormals(C3DSceneNode* start, unsigned int flags, _NormalSmoothMode mode);
    // UVW channels of the projected diffuse maps; those maps then map
    // through the channel. Whether any channel was made.
    bool GenerateUVW();
    // C3DGeomObject::Clean on every geometric object once (empty ones passed
    // over), in a parallel loop.
    void Clean();
    // Deletes group leaves until none is left; without keepSingleChildren a
    // lone geometric leaf also replaces its parent group.
    void CleanGroups(bool keepSingleChildren);

    // ---- concatenation (3DSceneConcatenate.cpp) ---------------------------------------------
    // Merges the geometry below the start (null: the root) into one new
    // polymesh node (_SCENE_CONCATENATE_FLAGS), steered by the filter; null
    // when nothing was merged.
    C3DSceneNode* Concatenate(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter);
    // Concatenate (no flags) over the given nodes in their order instead of
    // a walk below a start: each is offered to the filter as a walked node
    // is. A caller that has sorted the nodes out once merges a part of a
    // large tree without walking all of it.
    C3DSceneNode* ConcatenateNodes(C3DSceneNodeArray const& candidates, C3DConcatenateFilter* filter);
    // One Concatenate per front/back material pair of the subtree; the new
    // nodes go into the array (emptied first) when given; how many were made.
    int ConcatenateByMaterials(C3DSceneNode* start, unsigned int flags, C3DConcatenateFilter* filter,
                               C3DSceneNodeArray* nodes = nullptr);
    // Expresses the node's world-space object in the parent's space (null or
    // the root: the root's), so that it keeps its place once linked there.
    void IntoParentSpace(C3DSceneNode const* parent, C3DSceneNode* node) const;
    // Counts the front/back pairs of the geometric nodes of the subtree into
    // the map (emptied first with clear); the number of distinct pairs.
    int GetFBMaterials(C3DSceneNode* start, CFBMaterialHashMap& map, bool clear) const;

    // ---- import checkout (3DSceneCheckout.cpp) ----------------------------------------------
    // Validation, default names, sibling order and the post-processing the
    // options' flag word asks for, on a scene a reader just made.
    void CheckoutImport(CSceneImportOptions& options);
    // Default names, per-object validation in parallel, missing materials,
    // sibling order.
    void CheckoutNode(CSceneImportOptions& options);
    // ---- export preparation and texture files (3DSceneExport.cpp, 3DSceneTextures.cpp) --
    // The scene to write for the options: this scene itself (in-place flag
    // 0x40000000) or a copy the options hold, prepared for the format with
    // every change logged in the options; null (the copy released) when
    // nothing exportable is left.
    C3DScene* InitExport(CSceneExportOptions& options);
    // Prepares the scene in place; false for null or when no geometry is left.
    static bool InitExport(CSceneExportOptions& options, C3DScene* scene);
    // Frees the copy the options hold, if any.
    void ReleaseExport(CSceneExportOptions& options);
    // Moves every node that has an object directly below the root and
    // deletes the groups; transforms are not compensated. A node without an
    // object keeps its children.
    void RemoveGroups();
    // Copies the texture files of every map into the texture folder (the
    // export folder with the options' textures-beside-the-file) and points
    // the maps at the copies, relative to the export folder; false when the
    // folder cannot be created.
    bool MoveTextures(CXTString<char> const& targetFile, CXTString<char> const& textureFolder,
                      CSceneExportOptions* options);
    // Copies one texture file into the folder under the options' texture
    // name rules; the copy's path in newPath. False when nothing was copied.
    bool MoveTextureFile(CXTString<char> const& source, CXTString<char> const& folder, CXTString<char>& newPath,
                         CSceneExportOptions* options);
    // The same with the scene's folder (GetFilepath, which the log names the
    // source against) taken once for many files.
    bool MoveTextureFile(CXTString<char> const& source, CXTString<char> const& folder, CXTString<char>& newPath,
                         CSceneExportOptions* options, CXTString<char> const& sceneFolder);

protected:
    // Only scene nodes are read into a scene.
    const CXRuntimeClass* GetStoredNodeClass() const override;

private:
    // Sum of a count over the final geometric object of every node.
    int SumOverGeometry(int (C3DGeomObject::*count)() const) const;

    CParserSceneInfo* m_parserInfo = nullptr;
    CCustomData m_customData;
    CMaterials m_materials;
    int m_currentTime = 0;
    // HoldsObjectID's index and the SceneObjectsGeneration it is current
    // at (0: none made yet).
    mutable std::unordered_set<unsigned int> m_heldObjectIDs;
    mutable uint64_t m_heldObjectIDsGeneration = 0;
};

// Flags of C3DScene::Concatenate and ConcatenateByMaterials.
enum _SCENE_CONCATENATE_FLAGS : unsigned int {
    kConcatenateWithStart = 0x1,       // the start node itself takes part
    kConcatenateUnderRoot = 0x10,      // the start's subtree goes, the result under the root
    kConcatenateUnderStart = 0x20,     // the start's children go, the result under the start
    kConcatenateReplaceStart = 0x40,   // the start's subtree goes, the result under its parent
    kConcatenatePlacement = 0x70,
    kConcatenateSortFaces = 0x1000,    // the result's faces sorted by material
};

// The rotation of the 3x3 part of the matrix.
KELVANE_API CQuaternion QuaternionFromMatrix33(C4x4TMatrix<float> const& m);
// qsort order of the checkout's sibling sort on two C3DSceneNode* elements:
// shallower first, siblings grouped by parent, then by name ignoring case.
KELVANE_API int nodeCompareProc(void const* a, void const* b);

// ---- export and default names (3DSceneNames.cpp) -----------------------------------

// A name rule: the low 24 bits are the maximum length (0: none), the high 8
// bits the name flags below.
constexpr uint32_t kNameRuleLengthMask = 0x00FFFFFF;
constexpr unsigned int kNameRuleFlagsShift = 24;

// Name flags of a name rule (already shifted down).
enum _NAME_RULE_FLAGS : unsigned int {
    kNameBlanksToUnderscore = 0x1,  // ignored with kNameIdentifierOnly
    kNameEmptyTakesDefault = 0x2,
    kNameIdentifierOnly = 0x4,      // every character but A-Z, a-z, 0-9 and '_' becomes '_'
};

// The name made to fit the length and flags, unique in the taken set (the
// name, then the name followed by 0, 1, 2 ...) and entered in it. Hints
// (see GetUniqueName) speed up many names of one base in a set that only grows.
KELVANE_API CXTString<char> CheckNames(CXTString<char> const& name, CXStringHashSet& taken, unsigned int maxLength,
                                       unsigned int flags, CXTString<char> const& defaultName,
                                       CUniqueNameHints* hints = nullptr);
// Names every node that has an object and no name after the object's type,
// numbered per kind in preorder: Polymesh 1, Polymesh 2, Light 1 ...
KELVANE_API void SetDefaultName(C3DScene* scene);

}  // namespace kelvane
