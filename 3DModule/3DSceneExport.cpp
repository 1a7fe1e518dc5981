// Export preparation: before a scene is written, InitExport reshapes it (or
// a copy held by the export options) to what the target format and the
// options allow: unit, object kinds, channels, patches, hierarchy,
// triangulation, axes, limits, materials, texture files and names. Every
// change is reported as a log entry in the options.
#include <cmath>
#include <unordered_set>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DScene.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Bits of the export options' flag word.
enum ExportFlags : uint32_t {
    kExportFlatten = 0x1,               // RemoveGroups
    kExportDropCurves = 0x2,
    kExportDropPatches = 0x4,
    kExportDropMeshes = 0x8,
    kExportDropUVW = 0x10,
    kExportDropVertexColours = 0x20,
    kExportDropSpecNormals = 0x40,
    kExportKeepHidden = 0x100,          // nodes with node flag 1 stay
    kExportCleanGroups = 0x200,         // also set whenever a node is removed
    kExportTriangulate = 0x400,
    kExportTriangulatePolygons = 0x800, // only faces of more than four corners
    kExportDisconnectBorders = 0x1000,
    kExportConcatenate = 0x2000,
    kExportPatchFinal = 0x4000,         // patches become their subdivided mesh
    kExportPatchSource = 0x8000,        // patches become their control mesh; wins
    kExportUniqueNames = 0x10000,
    kExportGenerateUVW = 0x20000,
    kExportGlobalUVW = 0x40000,
    kExportGlobalCoordinates = 0x80000,
    kExportGroupsAndTextures = 0x100000,  // groups for children and texture copies
    kExportKeepUnusedMaterials = 0x400000,
    kExportKeepBackMaterials = 0x800000,
    kExportInPlace = 0x40000000,
};

// Object kinds removed by the drop flags.
struct KindDrop {
    uint32_t flag;
    unsigned int kind;
};
constexpr KindDrop kKindDrops[] = {
    {kExportDropMeshes, kObjectPolygon},
    {kExportDropCurves, kObjectCurve},
    {kExportDropPatches, kObjectPatch},
};

// Channel types removed by the channel flags, with the text of their entry.
struct ChannelDrop {
    uint32_t flag;
    unsigned int type;
    unsigned int text;
};
constexpr ChannelDrop kChannelDrops[] = {
    {kExportDropUVW, kChannelUVW, 316},
    {kExportDropVertexColours, kChannelVC, 317},
    {kExportDropSpecNormals, kChannelSpecNormal, 315},
};

// Resource texts and formats of the log entries.
enum ExportText : unsigned int {
    kTextPatchConverted = 301,     // node name
    kTextBordersDisconnected = 302,  // node name
    kTextGlobalCoordinates = 303,  // applied to kTextGlobalWhat
    kTextUVWGenerated = 304,
    kTextGlobalUVW = 305,          // node name
    kTextMaterialRenamed = 308,    // old, new name
    kTextNodeRenamed = 309,        // old, new name
    kTextNothingToExport = 312,
    kTextOriented = 313,
    kTextNodeRemoved = 314,        // node name
    kTextConcatenated = 318,
    kTextSwapped = 319,
    kTextFaceLimit = 320,          // node name, limit
    kTextPointLimit = 321,         // node name, limit
    kTextTriangulated = 322,       // node name
    kTextGlobalWhat = 332,
    kTextMaterial = 369,
};

// Face flag marking the faces the polygon-only triangulation splits.
constexpr unsigned int kFaceToSplit = 0x8000;
// Relative tolerance of the unit conversion ratio.
constexpr double kUnitTolerance = 0.005;

void Log(CSceneExportOptions& options, uint32_t level, CXTString<char> const& text) {
    options.AddLogInfo(level, text);
}

void LogName(CSceneExportOptions& options, unsigned int format, C3DSceneNode const* node) {
    Log(options, IoLogInfo::information, FormatString(format, node->GetName().GetString()));
}

// What the export leaves out of a node: nothing, the node with its subtree
// (an empty object, a hidden node), or its object alone (a kind the format
// cannot carry, which says nothing of the nodes below it).
enum class Removal { none, subtree, object };

Removal RemovalOf(C3DSceneNode const* node, C3DBaseObject const* object, uint32_t flags) {
    if (object->IsFlagSet(kObjectEmpty))
        return Removal::subtree;
    for (KindDrop const& row : kKindDrops)
        if ((flags & row.flag) && object->GetKindOf() == row.kind)
            return Removal::object;
    return !(flags & kExportKeepHidden) && node->IsFlagSet(kNodeHidden) ? Removal::subtree : Removal::none;
}

// Calls f(node, object) for every geometric object of the scene, once each.
template <class F>
void ForEachGeometry(C3DScene& scene, F f) {
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor))
        f(node, object);
}

// With a patch flag, a patch gives way to its control mesh or its subdivided
// mesh at every node sharing it; the object to go on with, or null when the
// patch gives no mesh.
C3DGeomObject* ConvertPatch(C3DScene& scene, CSceneExportOptions& options, C3DSceneNode* node,
                            C3DGeomObject* object, C3DNodePos& cursor) {
    if (!options.IsSceneFlagSet(kExportPatchFinal | kExportPatchSource) || object->GetKindOf() != kObjectPatch)
        return object;
    LogName(options, kTextPatchConverted, node);
    C3DPatch* const patch = static_cast<C3DPatch*>(object);
    C3DBaseObject* const replacement = options.IsSceneFlagSet(kExportPatchSource)
                                           ? static_cast<C3DBaseObject*>(patch->GetSourceObject())
                                           : patch->GetFinalObject(true);
    if (!replacement || replacement == patch)
        return nullptr;
    // Ours until this node holds it: the sharers' list and their references
    // may be refused their memory.
    PartHolder<C3DBaseObject> held(replacement);
    if (!replacement->IsGeomObject())
        return nullptr;
    C3DSceneNodeArray sharers;
    scene.GetInstancesByID(nullptr, patch->GetObjectID(), sharers, true);
    // The other sharers take a shared reference; this node takes the
    // replacement's own, and the patch goes with its last node.
    for (int i = 0; i < sharers.GetSize(); ++i)
        if (sharers[i] != node)
            sharers[i]->SetObject(replacement->Copy(kCopyInstance, nullptr), true);
    node->SetObject(held.release(), true);
    cursor.AddObjectID(replacement->GetObjectID());
    return static_cast<C3DGeomObject*>(replacement);
}

// Splits only the faces of more than four corners.
bool TriangulatePolygons(C3DGeomObject& object) {
    C3DFaceList* const faces = object.GetFaceList();
    if (!faces)
        return false;
    faces->SetFacesFlags(kFaceToSplit, false);
    unsigned int const count = static_cast<unsigned int>(faces->GetSize());
    for (unsigned int face = 0; face < count; ++face) {
        int corners = 0;
        faces->GetFaceIndexes(face, corners);
        if (corners > 4)
            faces->SetFacesFlags(face, face + 1, kFaceToSplit, true);
    }
    return object.Triangulate(kChannelAllTypes, _FACE_PROPERTIES(kFaceToSplit), true);
}

void RemoveOverLimits(C3DScene& scene, CSceneExportOptions& options) {
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        CXTString<char> text;
        CXTString<char> const nodeName = node->GetName();
        char const* const name = nodeName.GetString();
        // Without a resource table the text would be empty, and the host
        // could not say which mesh its file lacks.
        if (options.pointLimit != -1 && object->GetPointList() && object->GetPointNbr() > options.pointLimit) {
            text = FormatString(kTextPointLimit, name, options.pointLimit);
            if (text.IsEmpty())
                text = FormatString("%s has more than %d points and is left out", name, options.pointLimit);
        } else if (options.faceLimit != -1 && object->GetFaceList() && object->GetFaceNbr() > options.faceLimit) {
            text = FormatString(kTextFaceLimit, name, options.faceLimit);
            if (text.IsEmpty())
                text = FormatString("%s has more than %d faces and is left out", name, options.faceLimit);
        } else {
            continue;
        }
        Log(options, IoLogInfo::warning, text);
        // The nodes below have their own objects, which may fit: a group
        // with the node's transform keeps them in place.
        if (CTree::GetChild(node))
            node->SetObject(new C3DGroup, true);
        else
            scene.RemoveNode(node, cursor, true);
    }
}

// Removes the materials that neither a face nor a curve uses (unless kept)
// and creates those faces use that the table lacks.
void SettleMaterials(C3DScene& scene, uint32_t flags) {
    CMaterialUseMap used;
    scene.GetMaterials(nullptr, used, true);
    CMaterials& table = scene.GetMaterials();
    if (!(flags & kExportKeepUnusedMaterials)) {
        CMaterialUseMap curves;
        scene.GetCurveMaterials(nullptr, curves);
        CXArray<unsigned int, unsigned int> unused;
        for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;) {
            C3DMaterial* const material = table.GetNextMaterial(position);
            if (material && !used.IsFound(material->GetMaterialID()) && !curves.IsFound(material->GetMaterialID()))
                unused.Add(material->GetMaterialID());
        }
        for (int i = 0; i < unused.GetSize(); ++i)
            table.RemoveMaterial(unused[i]);
    }
    for (unsigned int position = used.GetFirstPos(); position != kHashNoPosition;) {
        unsigned int id = 0;
        unsigned int nodes = 0;
        used.GetNext(position, id, nodes);
        if (!table.FindByID(id))
            table.CreateNewMaterial(id);
    }
}

// Node names, then material names, through the name rules.
void ApplyNameRules(C3DScene& scene, CSceneExportOptions& options) {
    CXStringHashSet taken;
    taken.InitHashTable(23);
    // Scenes of many nodes or materials of one name (or none) make many
    // names of one base.
    CUniqueNameHints hints;
    unsigned int const nodeLength = options.nodeNameRule & kNameRuleLengthMask;
    unsigned int const nodeFlags = options.nodeNameRule >> kNameRuleFlagsShift;
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        if (!object)
            continue;
        CXTString<char> const old = node->GetName();
        CXTString<char> const name = CheckNames(old, taken, nodeLength, nodeFlags, object->GetTypeString(), &hints);
        if (name == old)
            continue;
        Log(options, IoLogInfo::information, FormatString(kTextNodeRenamed, old.GetString(), name.GetString()));
        node->SetName(name);
    }

    taken.Clear();
    hints.clear();
    unsigned int const materialLength = options.materialNameRule & kNameRuleLengthMask;
    unsigned int const materialFlags = options.materialNameRule >> kNameRuleFlagsShift;
    CXTString<char> const defaultName = LoadResourceString(kTextMaterial, "Material");
    // A renamed material leaves and re-enters the table, possibly in a slot
    // ahead of the walk: the walk goes over a list taken first.
    CMaterials& table = scene.GetMaterials();
    std::vector<C3DMaterial*> materials;
    materials.reserve(table.GetCount());
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;)
        if (C3DMaterial* const material = table.GetNextMaterial(position))
            materials.push_back(material);
    for (C3DMaterial* const material : materials) {
        CXTString<char> const old = material->GetName();
        CXTString<char> const name = CheckNames(old, taken, materialLength, materialFlags, defaultName, &hints);
        if (name == old)
            continue;
        Log(options, IoLogInfo::information, FormatString(kTextMaterialRenamed, old.GetString(), name.GetString()));
        material->SetName(name);
    }
}

}  // namespace

C3DScene* C3DScene::InitExport(CSceneExportOptions& options) {
    // A copy left from an earlier export on these options is not leaked.
    if (options.exportCopy != this)
        ReleaseExport(options);
    C3DScene* prepared = this;
    options.textureSourceFolder = GetFilepath();
    if (options.IsSceneFlagSet(kExportInPlace)) {
        options.exportCopy = nullptr;
    } else {
        prepared = Copy(nullptr, 0, nullptr);
        if (!prepared)
            return nullptr;
        options.exportCopy = prepared;
    }
    // A preparation refused memory leaves a half-prepared copy: it goes
    // with the exception, as it goes with a failure.
    bool ready = false;
    try {
        CXTString<char> const name = options.finalFileName.IsEmpty() ? options.targetFileName : options.finalFileName;
        prepared->SetFilename(CFileNameSpec(name, 0));
        // The scene's property bag drops a value it has no memory for, and
        // says nothing: a scene without its name would be written otherwise.
        if (!name.IsEmpty() && prepared->GetFilename().GetFileName().IsEmpty())
            xThrowMemoryException();
        ready = InitExport(options, prepared);
    } catch (...) {
        ReleaseExport(options);
        throw;
    }
    if (ready)
        return prepared;
    ReleaseExport(options);
    return nullptr;
}

void C3DScene::ReleaseExport(CSceneExportOptions& options) {
    if (!options.exportCopy)
        return;
    DeleteMe(options.exportCopy);
    options.exportCopy = nullptr;
}

// The hierarchy is flattened as if by the plain rule "walk the nodes that
// have an object in preorder; at the first one with a child, move that child
// (with its subtree) to the front of the root's children and start again;
// delete a childless group" (quadratic), in one pass: what such a restart
// would do next is always the subtree just moved to the front, so an explicit
// stack visits it at once. A node without an object is not a stop of the
// walk: its children stay with it and are visited in order.
void C3DScene::RemoveGroups() {
    struct Visit {
        C3DSceneNode* node;
        CTreeNode* next;  // the next child to visit, for a node without object
    };
    std::vector<Visit> stack;
    // The moved subtrees' matrix caches go once at the end, when every moved
    // node is a child of the root: going at each move walked the rest of a
    // chain again for each of its links. Nothing here reads the matrices.
    // Only looked up, never followed: a moved group may be deleted.
    std::unordered_set<C3DSceneNode const*> moved;
    std::vector<C3DSceneNode*> top;
    for (CTreeNode* child = CTree::GetChild(GetRoot()); child; child = CTree::GetRight(child))
        top.push_back(static_cast<C3DSceneNode*>(child));
    for (C3DSceneNode* const start : top) {
        stack.push_back({start, CTree::GetChild(start)});
        while (!stack.empty()) {
            Visit& visit = stack.back();
            C3DSceneNode* const node = visit.node;
            C3DBaseObject* const object = node->GetBaseObject();
            if (!object) {
                CTreeNode* const child = visit.next;
                if (!child) {
                    stack.pop_back();
                    continue;
                }
                visit.next = CTree::GetRight(child);
                C3DSceneNode* const childNode = static_cast<C3DSceneNode*>(child);
                stack.push_back({childNode, CTree::GetChild(childNode)});
                continue;
            }
            if (CTreeNode* const child = CTree::GetChild(node)) {
                C3DSceneNode* const childNode = static_cast<C3DSceneNode*>(child);
                MoveNode(childNode, GetRoot());
                moved.insert(childNode);
                stack.push_back({childNode, CTree::GetChild(childNode)});
                continue;
            }
            stack.pop_back();
            if (object->GetKindOf() == kObjectGroup)
                RemoveNode(node, true);
        }
    }
    for (CTreeNode* child = CTree::GetChild(GetRoot()); child; child = CTree::GetRight(child))
        if (moved.count(static_cast<C3DSceneNode*>(child)))
            UpdateParenting(this, static_cast<C3DSceneNode*>(child));
}

bool C3DScene::InitExport(CSceneExportOptions& options, C3DScene* scene) {
    if (!scene)
        return false;

    // Unit.
    if (options.exportUnit != kUnitUndefined && scene->IsUnitDefined()) {
        double const factor = GetUnitFactor(options.exportUnit);
        double const ratio = scene->GetScaleFactor() / factor;
        // A scale factor that is no size (negative or infinite, as a damaged
        // or hand-edited scene file may hold) would mirror the scene or send
        // every point to infinity: the scene is written as it is.
        if (ratio > 0.0 && std::isfinite(ratio) && std::fabs(ratio - 1.0) > kUnitTolerance) {
            scene->Scale(C3DTVector<float>(float(ratio), float(ratio), float(ratio)));
            // The coordinates are in the export unit now: a writer that
            // declares the scene's unit must declare that one.
            scene->SetUnit(options.exportUnit);
            scene->SetScaleFactor(factor);
        }
    }

    // Nodes the format cannot carry.
    {
        C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (C3DSceneNode* const node = scene->GetNextNode(object, cursor)) {
            Removal const removal = RemovalOf(node, object, options.sceneFlags);
            if (removal == Removal::none)
                continue;
            LogName(options, kTextNodeRemoved, node);
            options.sceneFlags |= kExportCleanGroups;
            // A node that holds others gives way to a group with its
            // transform, so that they keep their place.
            if (removal == Removal::object && CTree::GetChild(node))
                node->SetObject(new C3DGroup, true);
            else
                scene->RemoveNode(node, cursor, true);
        }
    }

    // Objects: back-face materials, channels, patches, clean-up.
    {
        C3DNodePos cursor = scene->GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
        C3DGeomObject* object = nullptr;
        while (C3DSceneNode* const node = scene->GetNextNode(object, cursor)) {
            if (!options.IsSceneFlagSet(kExportKeepBackMaterials) && object->GetFaceList())
                object->GetFaceList()->RemoveBackFaceMaterials();
            for (ChannelDrop const& row : kChannelDrops)
                if (options.IsSceneFlagSet(row.flag) && object->GetChannels() &&
                    object->GetChannels()->RemoveChannelsByType(row.type))
                    LogName(options, row.text, node);
            object = ConvertPatch(*scene, options, node, object, cursor);
            // A patch that gives no mesh is left as it is.
            if (!object)
                continue;
            object->Clean();
            object->CleanChannels(0xFFFFFFFF, true);
        }
    }

    if (options.IsSceneFlagSet(kExportGlobalCoordinates)) {
        scene->ConvertToGlobalCoordinates(nullptr);
        Log(options, IoLogInfo::information,
            FormatString(kTextGlobalCoordinates, xLoadString(kTextGlobalWhat).GetString()));
    }
    if (options.IsSceneFlagSet(kExportGroupsAndTextures))
        scene->MakeGroupForChilds(nullptr);
    if (options.IsSceneFlagSet(kExportCleanGroups))
        scene->CleanGroups(true);
    if (options.IsSceneFlagSet(kExportFlatten))
        scene->RemoveGroups();
    if (options.IsSceneFlagSet(kExportGenerateUVW) && scene->GenerateUVW())
        Log(options, IoLogInfo::information, LoadResourceString(kTextUVWGenerated));

    if (options.IsSceneFlagSet(kExportTriangulate | kExportTriangulatePolygons)) {
        bool const everything = options.IsSceneFlagSet(kExportTriangulate);
        ForEachGeometry(*scene, [&](C3DSceneNode* node, C3DGeomObject* object) {
            bool const changed = everything ? object->Triangulate(kChannelAllTypes, _FACE_PROPERTIES(0), true)
                                            : TriangulatePolygons(*object);
            if (changed)
                LogName(options, kTextTriangulated, node);
        });
    }

    if (scene->OrientScene(options.upAxis, false)) {
        Log(options, IoLogInfo::information, LoadResourceString(kTextOriented));
        // The turn goes into the top nodes' keys; geometry made global
        // earlier is written as stored, keys left out, so the turn is baked
        // into it as well.
        if (options.IsSceneFlagSet(kExportGlobalCoordinates))
            scene->ConvertToGlobalCoordinates(nullptr);
    }
    if (scene->SwapCoordinates(options.swapAxis))
        Log(options, IoLogInfo::information, LoadResourceString(kTextSwapped));

    if (options.IsSceneFlagSet(kExportGlobalUVW)) {
        ForEachGeometry(*scene, [&](C3DSceneNode* node, C3DGeomObject* object) {
            if (object->GlobalizeChannels(scene, true) != kNewChannelID)
                LogName(options, kTextGlobalUVW, node);
        });
    }
    if (options.IsSceneFlagSet(kExportConcatenate)) {
        if (C3DSceneNode* const merged = scene->Concatenate(nullptr, kConcatenateUnderRoot | kConcatenateSortFaces, nullptr))
            merged->SetName(fileStripPath(options.targetFileName, false));
        Log(options, IoLogInfo::information, LoadResourceString(kTextConcatenated));
    }
    if (options.IsSceneFlagSet(kExportDisconnectBorders)) {
        ForEachGeometry(*scene, [&](C3DSceneNode* node, C3DGeomObject* object) {
            if (object->DisconnectBorderFaces(kChannelAllTypes, 0x90, 0x5000, nullptr, false, nullptr))
                LogName(options, kTextBordersDisconnected, node);
        });
    }
    if (options.pointLimit != -1 || options.faceLimit != -1)
        RemoveOverLimits(*scene, options);

    SettleMaterials(*scene, options.sceneFlags);
    if (options.IsSceneFlagSet(kExportGroupsAndTextures)) {
        CXTString<char> const folder = options.textureFolder.IsEmpty() ? CXTString<char>(kDefaultTextureFolder)
                                                                       : options.textureFolder;
        scene->MoveTextures(options.targetFileName, folder, &options);
    }
    SetDefaultName(scene);
    if (options.IsSceneFlagSet(kExportUniqueNames) || options.nodeNameRule != 0 || options.materialNameRule != 0)
        ApplyNameRules(*scene, options);

    if (scene->GetChildCount(nullptr, kObjectGeometric) == 0) {
        Log(options, IoLogInfo::error, LoadResourceString(kTextNothingToExport));
        return false;
    }
    return true;
}

}  // namespace kelvane
