// The scene: smoothing settings with the preference fallback, the file and
// texture-folder settings, and the node tree with its walks and edits.
#include "3DModule/3DScene.h"

#include <omp.h>

#include "3DModule/3DGeomObject.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/ThreadRegistry.h"

namespace kelvane {

float C3DScene::SmoothAngleOf(C3DScene const* scene) {
    float const preference = C3DPreferences::Get3DPreferences()->GetSmoothAngle();
    float angle = preference;
    if (scene)
        scene->m_customData.GetFloat(kSceneSmoothAngleKey, angle, preference);
    return angle;
}

_NormalSmoothMode C3DScene::SmoothModeOf(C3DScene const* scene) {
    unsigned int const preference = C3DPreferences::Get3DPreferences()->GetSmoothMode();
    unsigned int mode = preference;
    if (scene)
        scene->m_customData.GetUInt(kSceneSmoothModeKey, mode, preference);
    return _NormalSmoothMode(mode);
}

CXTString<char> C3DScene::GetFilepath() const {
    CXTString<char> name;
    if (!m_customData.GetString(kSceneFileNameKey, name, CXTString<char>()) || name.IsEmpty())
        return CXTString<char>();
    CFileInfo info;
    info.Init(CFileNameSpec(name));
    return info.GetPath();
}

bool C3DScene::AddTexturePath(CXTString<char> const& path) {
    if (!fileIsDirectory(path))
        return false;
    CXTString<char> folder = path;
    fileSlashTerminate(folder);
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    for (int i = 0; i < folders.GetSize(); ++i)
        if (fileCompareDirectory(folders[i], folder) == 1)
            return false;
    folders.Add(folder);
    m_customData.SetStringArray(kSceneTexturePathsKey, folders);
    return true;
}

bool C3DScene::GetTexturePath(int index, CXTString<char>& path) const {
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    if (index < 0 || index >= folders.GetSize()) {
        path = CXTString<char>();
        return false;
    }
    path = folders[index];
    return true;
}

int C3DScene::GetTexturePaths(CXStringArray& paths, bool clear) const {
    CXStringArray folders;
    m_customData.GetStringArray(kSceneTexturePathsKey, folders);
    CopyStringArray(paths, folders, clear, false);
    return paths.GetSize();
}

C3DScene::C3DScene() {
    C3DSceneNode* const root = new C3DSceneNode(nullptr);
    root->SetScene(this);
    m_tree.SetRoot(root);
}

// The tree deletes its nodes (the root last) when it goes.
C3DScene::~C3DScene() = default;

// ---- node tree ----------------------------------------------------------------------

bool C3DScene::KindMatches(C3DSceneNode const* node, unsigned int kindMask) {
    C3DBaseObject const* const object = node->GetBaseObject();
    return object && (object->GetKindOf() & kindMask) != 0;
}

C3DNodePos C3DScene::GetFirstNode(unsigned int kindMask, unsigned int flags, C3DSceneNode* start,
                                  C3DSceneNode* stop) const {
    C3DNodePos position;
    position.m_kindMask = kindMask;
    position.m_flags = flags;
    position.m_top = start ? start : GetRoot();
    position.m_stop = stop;
    C3DSceneNode* const first = position.m_top;
    if (first && first != stop && KindMatches(first, kindMask))
        position.m_node = first;
    else
        Advance(position, first);
    return position;
}

void C3DScene::Advance(C3DNodePos& position, C3DSceneNode* from) const {
    C3DSceneNode* node = from;
    for (;;) {
        node = node ? static_cast<C3DSceneNode*>(m_tree.GetNextNode(node, position.m_top)) : nullptr;
        if (!node || node == position.m_stop) {
            position.m_node = nullptr;
            return;
        }
        if (KindMatches(node, position.m_kindMask)) {
            position.m_node = node;
            return;
        }
    }
}

C3DSceneNode* C3DScene::GetNextNode(C3DBaseObject*& object, C3DNodePos& position) const {
    C3DSceneNode* const node = position.m_node;
    object = node ? node->GetBaseObject() : nullptr;
    if (node)
        Advance(position, node);
    return node;
}

C3DSceneNode* C3DScene::GetNextNode(C3DGeomObject*& object, C3DNodePos& position) const {
    C3DSceneNode* const node = position.m_node;
    object = node ? node->GetGeomObject() : nullptr;
    if (node)
        Advance(position, node);
    return node;
}

void C3DScene::CollectNodes(C3DSceneNode* start, unsigned int kindMask, C3DSceneNodeArray& nodes) const {
    C3DNodePos position = GetFirstNode(kindMask, 0, start, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = GetNextNode(object, position))
        nodes.Add(node);
}

void C3DScene::AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool last) {
    if (!node)
        return;
    m_tree.AddChild(parent ? parent : GetRoot(), node, last);
    // The subtree's global matrices now go through other parents.
    node->SetScene(this);
    node->OnParentingChanged();
    for (CTreeNode* below = m_tree.GetNextNode(node, node); below; below = m_tree.GetNextNode(below, node)) {
        static_cast<C3DSceneNode*>(below)->SetScene(this);
        static_cast<C3DSceneNode*>(below)->OnParentingChanged();
    }
}

C3DSceneNode* C3DScene::GetParent(C3DSceneNode* node) {
    return static_cast<C3DSceneNode*>(CTree::GetParent(node));
}

C3DSceneNode* C3DScene::RemoveNode(C3DSceneNode* node, bool remove) {
    if (remove) {
        if (!node || node == GetRoot())
            m_tree.DeleteAll();
        else
            m_tree.DeleteNode(node);
        return nullptr;
    }
    if (!node)
        return GetRoot();
    if (node != GetRoot())
        m_tree.RemoveNode(node);
    return node;
}

void C3DScene::GetInstancesByID(C3DSceneNode* start, C3DSceneNode* node, C3DSceneNodeArray& nodes,
                                bool clear) const {
    if (clear)
        nodes.RemoveAll();
    if (!node)
        return;
    C3DBaseObject const* const object = node->GetBaseObject();
    if (!object || !object->IsInstanciated()) {
        nodes.Add(node);
        return;
    }
    unsigned int const id = object->GetObjectID();
    C3DNodePos position = GetFirstNode(0xFFFFFFFF, 0, start, nullptr);
    C3DBaseObject* other = nullptr;
    while (C3DSceneNode* candidate = GetNextNode(other, position))
        if (other->GetObjectID() == id)
            nodes.Add(candidate);
}

C3DBaseObject* C3DScene::CreateObjectInstance(C3DBaseObject* object) {
    if (object)
        object->AddInstance();
    return object;
}

bool C3DScene::MakeGroupForChilds(C3DSceneNode* start) {
    // The nodes are gathered first: the moves below edit the tree the walk
    // would run over. A moved child stays a node of the subtree, so its own
    // children are handled from the same list.
    C3DSceneNodeArray nodes;
    CollectNodes(start, kObjectGeometric, nodes);
    C3DObjectCreator creator;
    bool made = false;
    for (int i = 0; i < nodes.GetSize(); ++i) {
        C3DSceneNode* const geometric = nodes[i];
        while (CTreeNode* child = CTree::GetChild(geometric)) {
            C3DSceneNode* const group = new C3DSceneNode(creator.GetNewGroupObject());
            group->Inherit(*geometric, 0);
            group->SetName(static_cast<C3DSceneNode*>(child)->GetName());
            AddNode(GetParent(geometric), group, false);
            m_tree.MoveNode(child, group);
            made = true;
        }
    }
    return made;
}

bool C3DScene::DisconnectBorderFaces(unsigned int channelMask, unsigned int pointBits, unsigned int faceBits) {
    C3DSceneNodeArray nodes;
    {
        C3DSceneNodeArray all;
        CollectNodes(nullptr, kObjectGeometric, all);
        CHashTable<C3DBaseObject*, CHashMethods<C3DBaseObject*> > seen;
        for (int i = 0; i < all.GetSize(); ++i)
            if (seen.Insert(all[i]->GetBaseObject()))
                nodes.Add(all[i]);
    }
    int const count = nodes.GetSize();
    int any = 0;
#pragma omp parallel for num_threads(OMPGetMaxThreadCount()) schedule(dynamic, 1) reduction(| : any)
    for (int i = 0; i < count; ++i) {
        C3DGeomObject* const object = nodes[i]->GetGeomObject();
        if (object->IsFlagSet(kObjectEmpty))
            continue;
        if (object->DisconnectBorderFaces(channelMask, pointBits, faceBits, nullptr, false, nullptr))
            any = 1;
    }
    return any != 0;
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C3DScene, CXObject, 1)

}  // namespace kelvane
