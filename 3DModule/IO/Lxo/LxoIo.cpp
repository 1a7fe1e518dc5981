// CLxoIo: options and the read path (see LxoIo.h). The loader's tables are
// walked in their slot order, which fixes material IDs and sibling order.
#include "3DModule/IO/Lxo/LxoIo.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/IO/Lxo/LxoLoader.h"
#include "3DModule/IO/Lxo/LxoSaver.h"
#include "3DModule/IO/Lxo/LxoUpdater.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/Quaternion.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/LinkedTops.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// A channel face with a corner that has no value (kFaceDegenerate, 0x1, marks
// fewer than 3 corners or a corner outside the points).
constexpr uint32_t kFaceNoValue = 0x2;
constexpr uint32_t kObjectWithoutFaces = 16;
constexpr uint32_t kImportRemoveEmptyGroups = 0x80;
// What an unnamed material is written as.
constexpr char kUnnamedMaterialName[] = "Material";

// The three rotations of each order, first to last, each by the negated angle.
// Row 0 is "no order given"; rows 1 to 6 are the orders "xyz" to "zyx".
constexpr char kRotationSequence[7][4] = {"XYZ", "ZYX", "YZX", "ZXY", "XZY", "YXZ", "XYZ"};

using MaterialsByTag = CHashMap<uint32_t, uint32_t, C3DMaterial*>;
using NamedNumbers = CHashMap<CXTString<char>, CXTString<char> const&, uint32_t>;


// Visits every entry of a loader table in slot order.
template <class Table, class Visit>
void ForEach(const Table& table, Visit visit) {
    for (unsigned int pos = table.GetFirstPos(); pos != kHashNoPosition;) {
        typename Table::HashEntry entry;
        table.GetNext(pos, entry.key, entry.value);
        if (!visit(entry.key, entry.value))
            return;
    }
}

CRGBColor Color(const float* rgba, bool withAlpha) {
    return CRGBColor(rgba[0] * 255.0f, rgba[1] * 255.0f, rgba[2] * 255.0f, withAlpha ? rgba[3] * 255.0f : 255.0f,
                     1.0f);
}

uint32_t NumberFor(NamedNumbers& table, const CXTString<char>& name) {
    uint32_t number = 0;
    if (!table.Find(name, number)) {
        number = table.GetCount();
        table.Insert(name, number);
    }
    return number;
}

// "asset:" becomes "./"; a volume name and a colon get a slash after the
// colon; backslashes become slashes. A colon a separator already follows
// (a drive, "C:/maps" or "C:\maps") gets no second one, or each save and
// read of the file would add one.
CXTString<char> TexturePath(const CXTString<char>& stored) {
    CXTString<char> path = stored;
    path.Replace("asset:", "./");
    std::string text;
    for (const char* c = path.GetString(); *c; ++c) {
        text += *c == '\\' ? '/' : *c;
        if (*c == ':' && c[1] != '/' && c[1] != '\\')
            text += '/';
    }
    return CXTString<char>(text.c_str());
}

// The inverse of a texture scale component; a zero scale scales nothing.
float InverseScale(float scale) { return scale != 0.0f ? 1.0f / scale : 1.0f; }

C4x4TMatrix<float> Translation(float x, float y, float z) {
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(x, y, z);
    return matrix;
}

// The node matrix T(pivot) T(position) Rot S(scale) T(-pivot).
C4x4TMatrix<float> NodeMatrix(const LXtObjectData& record, bool group) {
    const float* pivot = record.pivot;
    const float none[3] = {0, 0, 0};
    if (group)
        pivot = none;
    C4x4TMatrix<float> rotation;
    const float* angle = record.rotation;
    const bool turned = std::fabs(angle[0]) >= 1e-15 || std::fabs(angle[1]) >= 1e-15 || std::fabs(angle[2]) >= 1e-15;
    if (turned && record.rotationOrder >= -1 && record.rotationOrder <= 5) {
        for (const char* axis = kRotationSequence[record.rotationOrder + 1]; *axis; ++axis) {
            const int i = *axis - 'X';
            C4x4TMatrix<float> step;
            step.InitRotation(-angle[i], i == 0, i == 1, i == 2);
            rotation *= step;
        }
    }
    C4x4TMatrix<float> scale;
    scale.PostScale(record.scale[0], record.scale[1], record.scale[2]);
    return Translation(pivot[0], pivot[1], pivot[2]) *
           Translation(record.position[0], record.position[1], record.position[2]) * rotation * scale *
           Translation(-pivot[0], -pivot[1], -pivot[2]);
}

// Fills a channel's face list from the object's and collects one value per
// corner: corner indexes count the values found so far; a corner without a
// value flags its face 0x2 and leaves the face's other corners as they are.
template <int N, class PolygonHook>
std::vector<const VectData_t<N>*> CollectCorners(CChannel& channel, const C3DFaceList& faces,
                                                 const LXtGeomData& geometry, const LXtLayerData_t<N>& layer,
                                                 PolygonHook onPolygon) {
    CFaceList& channelFaces = *channel.GetFaceList();
    channelFaces.SetSize(faces, -1);
    channelFaces.SetFacesFlags(kFaceNoValue, false);
    std::vector<const VectData_t<N>*> values;
    for (uint32_t k = 0; k < geometry.polygonCount; ++k) {
        onPolygon(k);
        // The channel face starts as a copy of the object's face.
        int count = 0;
        const int* objectCorners = faces.GetFaceIndexes(k, count);
        channelFaces.SetFaceIndexes(k, objectCorners, unsigned(count));
        channelFaces.SetFacesFlags(k, k + 1, kFaceDegenerate, (faces.GetFaceFlags(k) & kFaceDegenerate) != 0);
        int* corners = channelFaces.GetFaceIndexes(k, count);
        const LXtPolyData& polygon = geometry.polygons[k];
        for (int c = 0; corners && c < count && c < polygon.count; ++c) {
            const VectData_t<N>* value = layer.getVectData(k, polygon.indices[c]);
            if (!value) {
                channelFaces.SetFacesFlags(k, k + 1, kFaceNoValue, true);
                break;
            }
            corners[c] = int(values.size());
            values.push_back(value);
        }
    }
    return values;
}

// Whether any ancestor of an object record (its parent record, the parent's
// parent record and so on, through the loader's objects table) is "allOff".
// Answers are kept per record, so every record is walked past once. The
// records of a loop all have the whole loop above them.
class HiddenAbove {
public:
    explicit HiddenAbove(const LxoLoader::IdTable<LXtObjectData>& objects) : m_objects(objects) {}

    bool operator()(uint32_t id, const LXtObjectData& record) {
        auto known = m_state.find(id);
        if (known != m_state.end())
            return known->second == kAllOffAbove;
        // Up from the record until an ancestor with an answer, a parent
        // without a record, or a record met before on this walk.
        std::vector<std::pair<uint32_t, const LXtObjectData*>> path;
        bool above = false;  // the answer of the last record of the path
        for (std::pair<uint32_t, const LXtObjectData*> at{id, &record};;) {
            m_state[at.first] = kOnPath + int64_t(path.size());
            path.push_back(at);
            const int64_t parentId = at.second->parentId;
            const LXtObjectData* parent = LxoLookup(m_objects, parentId);
            if (!parent)
                break;
            const auto seen = m_state.find(uint32_t(parentId));
            const int64_t state = seen != m_state.end() ? seen->second : kUnknown;
            if (state == kAllOffAbove || state == kNoneAbove) {
                above = parent->visibility == 2 || state == kAllOffAbove;
                break;
            }
            if (state >= kOnPath) {
                const size_t first = size_t(state - kOnPath);
                bool loop = false;
                for (size_t i = first; i < path.size(); ++i)
                    loop = loop || path[i].second->visibility == 2;
                for (size_t i = first; i < path.size(); ++i)
                    m_state[path[i].first] = loop ? kAllOffAbove : kNoneAbove;
                path.resize(first);
                above = parent->visibility == 2 || loop;
                break;
            }
            at = {uint32_t(parentId), parent};
        }
        // Down the path again: each record's parent is the record after it.
        for (size_t i = path.size(); i-- > 0;) {
            m_state[path[i].first] = above ? kAllOffAbove : kNoneAbove;
            above = above || path[i].second->visibility == 2;
        }
        return m_state[id] == kAllOffAbove;
    }

private:
    static constexpr int64_t kUnknown = -1;
    static constexpr int64_t kNoneAbove = 0;
    static constexpr int64_t kAllOffAbove = 1;
    static constexpr int64_t kOnPath = 2;  // plus the record's place on the walk under way
    const LxoLoader::IdTable<LXtObjectData>& m_objects;
    std::unordered_map<uint32_t, int64_t> m_state;
};

}  // namespace

// State of one read: the scene and the local tables that live for the call.
struct CLxoIo::Build {
    C3DScene& scene;
    MaterialsByTag materials;  // by the loader's tag index
    NamedNumbers uvNames;      // UV map name -> channel number of textures
};

CLxoIo::CLxoIo(CFileIo& owner) : C3DParser(owner) {}

CLxoIo::~CLxoIo() = default;

void CLxoIo::LoadDefaultOptions(CSceneImportOptions& options) {
    options.swapAxis = 0;
    options.upAxis = kUpAxisY;
    options.forcedFlags = kImportRemoveEmptyGroups;
    options.defaultFlags = 0;
}

void CLxoIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.swapAxis = 0;
    options.upAxis = kUpAxisY;
    options.forcedFlags = 0;
    options.defaultFlags = 0;
    options.exportUnit = _UNIT_MODE(5);
}

bool CLxoIo::ReleaseParser(bool, void* document) {
    if (!document)
        return false;
    // Through the virtual destructor: every layer geometry goes with the loader.
    delete static_cast<LxoLoader*>(document);
    m_nodeItems.Free();
    m_materialItems.clear();
    m_addedTags.clear();
    return true;
}

// ---- objects -----------------------------------------------------------------------------

C3DBaseObject* CLxoIo::BuildObject(const LXtGeomData& geometry, Build& build) {
    if ((geometry.kind != 1 && geometry.kind != 2) || geometry.pointCount > uint32_t(INT_MAX) ||
        geometry.polygonCount > uint32_t(INT_MAX))
        return nullptr;
    // Each part is held until the next one owns it: any allocation may throw.
    PartHolder<C3DPointList> points(new C3DPointList);
    points->SetSize(int(geometry.pointCount), false, -1);
    for (uint32_t i = 0; i < geometry.pointCount; ++i) {
        const float* p = geometry.points[i];
        (*points)[int(i)] = C3DTPoint<float>(p[0], p[1], -p[2]);
    }
    if (geometry.kind == 2) {
        PartHolder<C3DCurve> curve(new C3DCurve);
        curve->SetPointList(points.release(), true);
        return curve.release();
    }
    PartHolder<C3DObject> mesh(new C3DObject);
    mesh->SetPointList(points.release(), true);
    if (geometry.polygonCount == 0) {
        mesh->SetFlag(kObjectWithoutFaces, true);
        return mesh.release();
    }
    PartHolder<C3DFaceList> faceList(new C3DFaceList);
    C3DFaceList* const faces = faceList.get();
    faces->SetSize(int(geometry.polygonCount), kSetSizeDefault, 0);
    std::vector<int> corners;
    for (uint32_t k = 0; k < geometry.polygonCount; ++k) {
        const LXtPolyData& polygon = geometry.polygons[k];
        bool degenerate = polygon.count < 3;
        corners.assign(polygon.indices, polygon.indices + polygon.count);
        // A corner outside the points is never handed on: it becomes 0 and flags its face.
        for (int& corner : corners) {
            if (uint32_t(corner) >= geometry.pointCount) {
                corner = 0;
                degenerate = true;
            }
        }
        faces->SetFaceIndexes(k, corners.data(), polygon.count);
        faces->SetFacesFlags(k, k + 1, kFaceDegenerate, degenerate);
        const int32_t tag = polygon.tag != -2 ? polygon.tag : geometry.materialTag;
        C3DMaterial* material = tag != -2 ? LxoLookup(build.materials, tag) : nullptr;
        if (unsigned int* record = faces->GetFaceProperties(k); record && material)
            record[1] = material->GetMaterialID();
    }
    mesh->SetFaceList(faceList.release(), true);

    unsigned int lastUV = 0;
    for (int i = 0; i < geometry.uvLayers.GetSize(); ++i) {
        const LXtLayerData_t<2>& layer = *geometry.uvLayers[i];
        uint32_t id = 0;
        if (!build.uvNames.Find(layer.name, id)) {
            CDependentChannels* channels = mesh->GetChannels();
            id = uint32_t((channels ? channels->GetChannelsNumber(kChannelUVW, true) : 0) + 50);
        }
        PartHolder<CUVWChannel> channel(new CUVWChannel(id));
        channel->SetChannelID(id);
        channel->GetCustomData().SetString(kLxoMapNameProperty, layer.name);
        auto values = CollectCorners(*channel, *faces, geometry, layer, [&](uint32_t k) {
            const int32_t tag = geometry.polygons[k].tag;
            if (C3DMaterial* material = tag != -2 ? LxoLookup(build.materials, tag) : nullptr)
                if (CMaterialMap* map = material->GetDiffuseMaps())
                    map->SetChannelID(id, true);
        });
        CUVWPointList& list = *channel->GetUVWPointList();
        list.SetSize(int(values.size()), false, -1);
        for (size_t j = 0; j < values.size(); ++j)
            list[int(j)] = CUVWPoint(values[j]->value[0], -values[j]->value[1], 0.0f);
        mesh->AddChannel(channel.get());
        channel.release();
        lastUV = id;
    }
    unsigned int colorID = lastUV;
    for (int i = 0; i < geometry.colorLayers.GetSize(); ++i) {
        PartHolder<CVCChannel> channel(new CVCChannel(colorID));
        auto values = CollectCorners(*channel, *faces, geometry, *geometry.colorLayers[i], [](uint32_t) {});
        CVCPointList& list = *channel->GetVCPointList();
        list.SetSize(int(values.size()), false, -1);
        for (size_t j = 0; j < values.size(); ++j)
            list[int(j)] = CVCPoint(Color(values[j]->value, true));
        mesh->AddChannel(channel.get());
        channel.release();
        // The last colour map becomes the object's vertex colours.
        mesh->SetGlobalVCChannel(colorID, 1.0f);
        ++colorID;
    }
    if (geometry.normalLayers.GetSize() > 0) {
        PartHolder<CSpecNormalChannel> channel(new CSpecNormalChannel(0xFFFFFFFF));
        auto values = CollectCorners(*channel, *faces, geometry, *geometry.normalLayers[0], [](uint32_t) {});
        C3DVectorList& list = *channel->GetNormalVectorList();
        list.SetSize(int(values.size()), false, -1);
        for (size_t j = 0; j < values.size(); ++j)
            list[int(j)] = C3DTVector<float>(values[j]->value[0], values[j]->value[1], values[j]->value[2]);
        mesh->AddChannel(channel.get());
        channel.release();
    }
    mesh->FlipNormals(_FACE_PROPERTIES(0), true);
    return mesh.release();
}

// ---- the scene ---------------------------------------------------------------------------

void CLxoIo::BuildScene(LxoLoader& loader, Build& build) {
    C3DScene& scene = build.scene;
    // Materials with a record, with their texture.
    ForEach(loader.m_materialsByTag, [&](uint32_t, LXtMaterialData* record) {
        if (ShouldCancelThread(0))
            return false;
        C3DMaterial* material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        if (!material)
            return true;
        material->SetName(record->name);
        material->SetAmbientColor(0, Color(record->luminous, false));
        material->SetDiffuseColor(0, Color(record->diffuse, false));
        material->SetSpecularColor(0, Color(record->specular, false));
        material->SetAmbientFactor(0, record->transparencyAmount);
        material->SetDiffuseFactor(0, record->diffuseAmount);
        material->SetSpecularFactor(0, record->specularAmount);
        if (!record->imageFileName.IsEmpty()) {
            const uint32_t channel = NumberFor(build.uvNames, record->uvMapName);
            // The UV maps of the material's parts, one per mesh, map with the same texture.
            for (int i = 0; i < record->partUvMapNames.GetSize(); ++i)
                if (!build.uvNames.IsFound(record->partUvMapNames[i]))
                    build.uvNames.Insert(record->partUvMapNames[i], channel);
            CMaterialMap* map = material->AddMaterialMap(TexturePath(record->imageFileName), channel, kMapDiffuse,
                                                         MapProjection(record->projectionType));
            if (map) {
                map->SetTile(0, C3DTVector<float>(record->wrapU, record->wrapV, 0.0f));
                map->SetAxis(record->projectionAxis == 1   ? kMapAxisY
                             : record->projectionAxis == 2 ? kMapAxisZ
                                                           : kMapAxisX);
                const float* s = record->textureScale;
                map->SetScale(0, C3DTVector<float>(InverseScale(s[0]), InverseScale(s[1]), -InverseScale(s[2])));
                const float* t = record->textureTranslation;
                map->SetTranslation(0, C3DTVector<float>(-t[0], -t[1], -t[2]));
                CQuaternion rotation;
                if (record->textureRotationOrder == -1) {
                    const float* r = record->textureRotation;
                    rotation *= CQuaternion(C3DTVector<float>(0, 0, 1), -r[2]);
                    rotation *= CQuaternion(C3DTVector<float>(0, 1, 0), -r[1]);
                    rotation *= CQuaternion(C3DTVector<float>(1, 0, 0), -r[0]);
                }
                map->SetRotation(0, rotation);
            }
        }
        build.materials.Insert(uint32_t(record->tagIndex), material);
        return true;
    });
    // Tags that no material record names get a plain material of that name.
    ForEach(loader.m_tagTable, [&](const CXTString<char>& name, uint32_t index) {
        if (ShouldCancelThread(0))
            return false;
        if (!loader.m_materialsByTag.IsFound(index) && !build.materials.IsFound(index)) {
            if (C3DMaterial* material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID)) {
                material->SetName(name);
                build.materials.Insert(index, material);
            }
        }
        return true;
    });

    // Objects and nodes. The first instance of a layer gets its own copy of
    // the geometry; later instances share the most recent one.
    CHashMap<uint32_t, uint32_t, C3DBaseObject*> objectsByGeometry;
    CHashMap<uint32_t, uint32_t, C3DSceneNode*> nodes;
    // The table holds each node until it is linked into the scene. A build
    // that fails on the way hands the nodes not linked yet (with those
    // linked under them) to the scene, which its caller frees.
    struct UnlinkedNodes {
        C3DScene& scene;
        CHashMap<uint32_t, uint32_t, C3DSceneNode*>& table;
        ~UnlinkedNodes() {
            ForEach(table, [this](uint32_t, C3DSceneNode* node) {
                if (!CTree::GetParent(node))
                    scene.CTree::AddChild(nullptr, node, false);
                return true;
            });
        }
    } const unlinked{scene, nodes};
    ForEach(loader.m_objects, [&](uint32_t id, LXtObjectData* record) {
        if (ShouldCancelThread(0))
            return false;
        const int64_t geometryId = record->geometryId;
        LXtGeomData* geometry = LxoLookup(loader.m_geometries, geometryId);
        PartHolder<C3DBaseObject> object;
        C3DBaseObject* shared = nullptr;
        if (!geometry)
            object.reset(new C3DGroup);
        else if (id != geometryId && objectsByGeometry.Find(uint32_t(geometryId), shared))
            object.reset(C3DScene::CreateObjectInstance(shared));
        else
            object.reset(BuildObject(*geometry, build));
        if (!object)
            return true;
        if (geometry && id != geometryId)
            objectsByGeometry.Insert(uint32_t(geometryId), object.get());
        object->GetCustomData().SetPtr(kLxoGeometryProperty, geometry);
        PartHolder<C3DSceneNode> node(C3DSceneNode::Create());
        node->SetScene(&scene);
        node->SetObject(object.release(), true);
        if (record->visibility > 0)
            node->SetFlag(kNodeHidden, true);
        node->SetName(record->name);
        const C4x4TMatrix<float> matrix = NodeMatrix(*record, geometry == nullptr);
        if (!matrix.IsIdentity())
            if (auto* key = dynamic_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0)))
                key->SetMatrix(matrix);
        nodes.Insert(id, node.get());
        node.release();
        return true;
    });

    // Parent links, then "allOff" from any ancestor. A parent chain that loops
    // is cut: the node that would close the loop goes under the root. Nodes
    // are linked in table order, not from the top down, so each node is
    // still the top of the part of the tree linked under it when its turn
    // comes; the top of the parent's part tells whether the link would close
    // a loop. Tops are found through links that are shortened as they are
    // followed, and the ancestors' "allOff" answers are kept: a walk up
    // per node made a deep chain cost its depth squared.
    CLinkedTops tops;
    std::unordered_map<const C3DSceneNode*, size_t> numberOf;
    const auto numberOfNode = [&tops, &numberOf](const C3DSceneNode* node) {
        const auto [at, added] = numberOf.emplace(node, 0);
        if (added)
            at->second = tops.Add();
        return at->second;
    };
    HiddenAbove hiddenAbove(loader.m_objects);
    ForEach(loader.m_objects, [&](uint32_t id, LXtObjectData* record) {
        C3DSceneNode* node = nullptr;
        if (!nodes.Find(id, node))
            return true;
        C3DSceneNode* parent = LxoLookup(nodes, record->parentId);
        const size_t number = numberOfNode(node);
        if (parent && tops.TopOf(numberOfNode(parent)) == number)
            parent = nullptr;
        scene.AddNode(parent, node, false);
        // A node left under the root stays a top: a later link reaching it
        // closes no loop, as when it reached the root.
        if (parent)
            tops.Link(number, numberOfNode(parent));
        if (hiddenAbove(id, *record))
            node->SetFlag(kNodeHidden, true);
        return true;
    });
}

C3DScene* CLxoIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // Want of memory fails the read whole, with its code.
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); },
        [&] {
            DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
            m_scene = nullptr;
        });
}

C3DScene* CLxoIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    CSwitchLocale locale;
    m_scene = nullptr;
    std::unique_ptr<LxoLoader> loader(new LxoLoader(fileName.GetString()));
    LxResult const loaded = loader->ReadFile();
    if (loaded == kLxoOk) {
        m_scene = C3DScene::Create();
        m_scene->SetUnit(5);
        m_scene->SetScaleFactor(100.0);
        Build build{*m_scene, {}, {}};
        BuildScene(*loader, build);
    }
    // A cancelled read never returns part of a scene.
    if (ShouldCancelThread(0)) {
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        DeleteMe(static_cast<CInstanciatedObject*>(m_scene));
        m_scene = nullptr;
        return nullptr;
    }
    if (!m_scene) {
        SetIoResult(m_owner, loaded == kLxoOutOfMemory ? kIoOutOfMemory : kIoBadData, &options, IoLogInfo::error);
        return nullptr;
    }
    // The scene stays the parser's until it is complete.
    C3DScene* const scene = m_scene;
    // Every folder above the file's own folder, up to the root, is a texture path.
    CFileInfo info;
    info.Init(CFileNameSpec(fileName));
    for (CXTString<char> folder = info.GetParentDirectory(); !folder.IsEmpty();) {
        scene->AddTexturePath(folder);
        info.Init(CFileNameSpec(folder));
        const CXTString<char> next = info.GetParentDirectory();
        if (next.GetLength() >= folder.GetLength())
            break;
        folder = next;
    }
    if (options.IsSceneFlagSet(kImportKeepDocument)) {
        scene->SetParserData(true, m_owner.GetFileInfo().GetClass(), loader.get());
        loader.release();
    }
    m_scene = nullptr;
    return scene;
}

// ---- export ------------------------------------------------------------------------------

int xsprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return written;
}

namespace {

constexpr uint32_t kFaceSkipped = 0x1 | 0x2;  // degenerate or without a value
constexpr uint64_t kPivotKey = xKeyID(xFourCC("VECT"), xFourCC("PIVO"));
constexpr unsigned int kExportNormalsGeneration = 6;
constexpr uint16_t kNoTag = 0xFFFF;
constexpr size_t kMaxWrittenTags = 0xFFFF;  // names after "default" that a U2 tag index reaches

// The file's polygons turn the other way round from the scene's: the faces
// are flipped for the conversion and flipped back when it ends.
struct FacesTurnedForLxo {
    explicit FacesTurnedForLxo(C3DGeomObject& object) : object(object) {
        object.FlipNormals(_FACE_PROPERTIES(0), true);
    }
    ~FacesTurnedForLxo() { object.FlipNormals(_FACE_PROPERTIES(0), true); }
    FacesTurnedForLxo(const FacesTurnedForLxo&) = delete;
    FacesTurnedForLxo& operator=(const FacesTurnedForLxo&) = delete;
    C3DGeomObject& object;
};

uint32_t LayerProjection(unsigned int projection) {
    switch (projection) {
    case 1: return 1;
    case 2: return 6;
    case 3: return 3;
    case 4: return 2;
    case 5:
    case 6: return 4;
    case 7: return 5;
    default: return 0;
    }
}

// Which component of a projected point (a, b, c), and with which sign, a
// projection takes as each of its three inputs, per axis X, Y, Z: the
// reading of the UVW generation. A planar projection ignores its third.
struct ProjectionInput {
    int component;
    float sign;
};
using AxisInputs = ProjectionInput[3][3];
constexpr AxisInputs kPlanarInputs = {{{2, 1}, {1, -1}, {0, 1}},    // X: u from c, v from -b
                                      {{0, 1}, {2, -1}, {1, 1}},    // Y: u from a, v from -c
                                      {{0, 1}, {1, -1}, {2, 1}}};   // Z: u from a, v from -b
constexpr AxisInputs kCylindricalInputs = {{{2, 1}, {1, -1}, {0, 1}},   // X: (c, -b), height a
                                           {{0, -1}, {2, 1}, {1, 1}},   // Y: (-a, c), height b
                                           {{0, -1}, {1, -1}, {2, 1}}}; // Z: (-a, -b), height c
constexpr AxisInputs kSphericalInputs = {{{2, 1}, {0, 1}, {1, -1}},     // X: (c, a, -b)
                                         {{0, -1}, {1, 1}, {2, 1}},     // Y: (-a, b, c)
                                         {{0, -1}, {2, 1}, {1, -1}}};   // Z: (-a, c, -b)

// A texture locator has no axis swap, and its turn is not read back: a map
// carrying a swap (the LightWave reader exchanges y and z) is written as the
// axis, signed scale and offset that project every point to the same UVW.
// False, leaving the outputs alone, when the map has no swap, is turned, or
// no axis reads the swapped point with a scale alone.
bool FoldAxisSwap(const CMaterialMap& map, uint32_t& axis, C3DTVector<float>& scale, C3DTVector<float>& offset) {
    const C4x4TMatrix<float> identity;
    C4x4TMatrix<float> swap;
    map.GetSwapMatrix(0, swap);
    if (std::equal(&swap.m[0][0], &swap.m[0][0] + 16, &identity.m[0][0]))
        return false;
    const AxisInputs* inputs = map.GetProjection() == kMapPlanar        ? &kPlanarInputs
                               : map.GetProjection() == kMapCylindrical ? &kCylindricalInputs
                               : map.GetProjection() == kMapSpherical   ? &kSphericalInputs
                                                                        : nullptr;
    C3DTVector<float> turn;
    map.GetHPBRotation(0, turn);
    if (!inputs || turn.x != 0.0f || turn.y != 0.0f || turn.z != 0.0f)
        return false;
    // The projection reads R (P + T): R the placement's linear part (swap
    // included), T its offset.
    C4x4TMatrix<float> placement;
    map.GetMatrix(0, placement);
    // The generation reads any axis it does not know as X.
    const int current = map.GetAxis() <= kMapAxisZ ? int(map.GetAxis()) : 0;
    for (int candidate = 0; candidate < 3; ++candidate) {
        float diagonal[3] = {0.0f, 0.0f, 0.0f};
        bool fits = true;
        for (int k = 0; k < 3 && fits; ++k) {
            const ProjectionInput& was = (*inputs)[current][k];
            const ProjectionInput& now = (*inputs)[candidate][k];
            for (int j = 0; j < 3; ++j) {
                const float value = was.sign * placement.m[was.component][j];
                if (j == now.component)
                    diagonal[now.component] = value * now.sign;
                else if (value != 0.0f)
                    fits = false;
            }
        }
        if (fits) {
            axis = uint32_t(candidate);
            scale = C3DTVector<float>(diagonal[0], diagonal[1], diagonal[2]);
            offset = placement.GetTranslation();
            return true;
        }
    }
    return false;
}

void ColorToFloats(const CRGBColor& color, float out[3]) {
    out[0] = color.red / 255.0f;
    out[1] = color.green / 255.0f;
    out[2] = color.blue / 255.0f;
}

LXtMaterial ExportMaterial(const C3DMaterial& source, const std::string& name) {
    LXtMaterial material;
    const CRGBColor diffuse = source.GetDiffuseColor(0, false);
    material.Init(name.c_str(), diffuse.red / 255.0f, diffuse.green / 255.0f,
                  diffuse.blue / 255.0f);
    ColorToFloats(source.GetAmbientColor(0, false), material.luminousColor);
    ColorToFloats(source.GetSpecularColor(0), material.specularColor);
    material.transparencyAmount = source.GetTransparencyFactor(0);
    material.diffuseAmount = source.GetDiffuseFactor(0);
    material.luminousIntensity = source.GetAmbientFactor(0);
    material.specularAmount = source.GetSpecularFactor(0);
    if (const CMaterialMap* map = source.GetDiffuseMaps()) {
        CXTString<char> file;
        map->GetFileName(file);
        LXtMaterialLayer layer(0, file.GetString(), LayerProjection(map->GetProjection()), 0, 0);
        layer.projectionAxis = map->GetAxis();
        C3DTVector<float> v;
        map->GetTile(0, v);
        layer.wrapU = v.x;
        layer.wrapV = v.y;
        C3DTVector<float> offset;
        map->GetScale(0, v);
        map->GetTranslation(0, offset);
        FoldAxisSwap(*map, layer.projectionAxis, v, offset);
        // A zero scale (the 3DS and trueSpace readers give one in z) has no
        // texture size: written as size 1, as the reader takes a size of 0,
        // never as an infinite one.
        layer.scale[0] = InverseScale(v.x);
        layer.scale[1] = InverseScale(v.y);
        layer.scale[2] = -InverseScale(v.z);
        map->GetHPBRotation(0, v);
        layer.rotation[0] = -v.x;
        layer.rotation[1] = -v.y;
        layer.rotation[2] = -v.z;
        // The reader takes the locator's position as the negated offset on
        // every axis: written the same way, the texture comes back in place.
        v = offset;
        layer.position[0] = -v.x;
        layer.position[1] = -v.y;
        layer.position[2] = -v.z;
        material.layers.push_back(layer);
    }
    return material;
}

}  // namespace

bool CLxoIo::IsValidNode(const C3DSceneNode*, const C3DBaseObject* object) {
    return !object || !object->IsFlagSet(kObjectEmpty);
}

bool CLxoIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    m_scene = scene;
    if (!scene)
        return false;
    // Each material takes a tag of its own name. Polygon tags are U2 and 0 is
    // "default": a further tag would be written as another one, and its
    // polygons would show that tag's material.
    if (scene->GetMaterials().GetCount() > kMaxWrittenTags) {
        SetIoResult(m_owner, kIoInvalidExportFile, &options, IoLogInfo::error);
        return false;
    }
    // Written beside the output and renamed over it only when complete: a
    // failed save leaves the file that was there.
    ReplacingFile output(fileName, IsSilentMode());
    if (!output.Reserve()) {
        SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    LxoSaver saver(output.TemporaryPath().c_str());
    m_materialItems.clear();
    m_writtenNames.clear();
    CXStringHashSet written;
    // Many materials of one name (or none) make many names of one base.
    CUniqueNameHints hints;
    for (unsigned int position = scene->GetFirstMaterial(); position != kHashNoPosition;)
        if (C3DMaterial* material = scene->GetNextMaterial(position)) {
            // The material record keeps at most 255 bytes of a name, and the
            // polygons' tags must name that record exactly: a longer name is
            // cut on a character boundary before it is made unique.
            // An empty tag is read as no tag, which would leave the
            // material's polygons without it: an unnamed material gets a name.
            constexpr int kNameBytes = int(sizeof(LXtMaterialFixed::name)) - 1;
            const CXTString<char> base =
                material->GetName().IsEmpty() ? CXTString<char>(kUnnamedMaterialName) : material->GetName();
            CXTString<char> unique = xUTF8Left(base, kNameBytes);
            if (!written.Insert(unique))
                unique = GetUniqueName(written, base, kNameBytes, false, &hints);
            const std::string name = unique.GetString();
            m_writtenNames[material->GetMaterialID()] = name;
            m_materialItems[material->GetMaterialID()] = saver.AddMaterial(ExportMaterial(*material, name));
        }
    if (saver.WriteFileHeader("# Lxo file generated by Scenoria for 3D Users") != kLxoOk) {
        m_materialItems.clear();
        m_writtenNames.clear();
        return false;
    }
    m_nodeItems.Free();
    m_exportFailed = false;
    Export(scene, scene->GetRoot(), saver);
    m_nodeItems.Free();
    m_materialItems.clear();
    m_writtenNames.clear();
    // A failed item or layer write makes the file incomplete even when the end is written.
    const bool itemsWritten = !m_exportFailed && saver.Status() == kLxoOk;
    const bool ended = saver.EndFile() == kLxoOk;
    // The close writes the 'FORM' size and the last buffered bytes.
    const bool closed = saver.Close() == kLxoOk;
    return ended && closed && itemsWritten && output.Commit();
}

bool CLxoIo::CanUpdate(void*) { return true; }

namespace {

// Objects whose layers keep their source chunks: a curve, and a mesh without
// faces, would convert to an empty layer and blank what the file holds.
bool KeepsSourceLayer(const C3DBaseObject& object, const LXtGeomData& geometry) {
    if (object.GetKindOf() == kObjectCurve || geometry.kind == 2)
        return true;
    const C3DFaceList* faces = static_cast<const C3DGeomObject&>(object).GetFaceList();
    return !faces || faces->GetSize() <= 0;
}

// The tag list the source file holds now. The written polygon tags index the
// list that the copy carries over, which may have grown or changed since the
// scene was read (an earlier update in place, another program saving it).
class SourceTagList : public LxoReader {
public:
    explicit SourceTagList(const char* path) : LxoReader(path) {}
    uint32_t ChunkUsage() override { return m_chunkId == xFourCC("TAGS") ? kLxoUsageProcess : kLxoUsageSkip; }
};

}  // namespace

bool CLxoIo::Update(CXTString<char> const& fileName, C3DScene* scene, void* document, CSceneExportOptions& options) {
    if (!document || !scene)
        return false;
    LxoLoader& loader = *static_cast<LxoLoader*>(document);
    bool updated = false;
    bool ranOut = false;
    // Everything on the way, the output file's set-up and its renaming
    // included, fails the update rather than throwing out of it.
    try {
        // Written beside the output and renamed over it only when complete:
        // an update in place must not truncate the source it copies from.
        ReplacingFile output(fileName, IsSilentMode());
        if (!output.Reserve()) {
            SetIoResult(m_owner, kIoCannotOpen, &options, IoLogInfo::error);
            return false;
        }
        SourceTagList sourceTags(loader.GetPath().GetString());
        if (sourceTags.ReadFile() != kLxoOk)
            return false;
        LxoUpdater updater(loader.GetPath().GetString(), output.TemporaryPath().c_str());
        m_materialItems.clear();
        m_nodeItems.Free();
        m_addedTags.clear();
        m_scene = scene;
        // 'PLXO' is only an address: it is followed only when it names a layer of this loader.
        std::set<const LXtGeomData*> keptLayers;
        ForEach(loader.m_geometries, [&](uint32_t, LXtGeomData* geometry) {
            keptLayers.insert(geometry);
            return true;
        });
        C3DNodePos cursor = scene->GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
        C3DBaseObject* object = nullptr;
        while (scene->GetNextNode(object, cursor)) {
            if (!object || !object->IsGeomObject())
                continue;
            auto* geometry = static_cast<LXtGeomData*>(object->GetCustomData().GetPtr(kLxoGeometryProperty));
            if (!geometry || !keptLayers.count(geometry) || KeepsSourceLayer(*object, *geometry))
                continue;
            geometry->Release();
            ConvertObjectToLxo(*geometry, *static_cast<C3DGeomObject*>(object), nullptr, &sourceTags);
            updater.AddGeomData(geometry);
        }
        updater.AddTags(uint32_t(sourceTags.TagList().size()), m_addedTags);
        m_materialItems.clear();
        m_nodeItems.Free();
        const LxResult copied = updater.UpdateFile();
        updated = updater.Close() == kLxoOk && copied == kLxoOk && output.Commit();
    } catch (...) {
        ranOut = HandlingOutOfMemory();
        XDeleteThreadException();
        updated = false;
    }
    // The update fails whole either way; want of memory says so. Logged once
    // the exception is freed: an entry refused inside the handler would
    // register its own exception over it.
    if (ranOut)
        SetIoResult(m_owner, kIoOutOfMemory, &options, IoLogInfo::error);
    m_scene = nullptr;
    m_addedTags.clear();
    return updated;
}

bool CLxoIo::Export(C3DScene* scene, C3DSceneNode* parent, LxoSaver& saver) {
    if (!scene || !parent)
        return false;
    // One item; leave: its children are not written either.
    enum class Step { enter, leave, failed };
    auto const writeItem = [this, scene, &saver](C3DSceneNode* parent, C3DSceneNode* child) -> Step {
        C3DBaseObject* object = child->GetBaseObject(0);
        if (object && !IsValidNode(child, object))
            return Step::leave;
        int parentItem = -1;
        if (!m_nodeItems.Find(int(parent->GetNodeID()), parentItem))
            parentItem = -1;
        // A node without an object writes nothing; its children hang from no item.
        if (object) {
            // Items are placed relative to their parent item. A parent that
            // wrote none, or a curve item, which carries no transform, places
            // nothing: the child's transform then is its whole placement.
            C3DBaseObject const* const parentObject = parent->GetBaseObject(0);
            const bool placedByParent = parent == scene->GetRoot() ||
                                        (parentItem != -1 && parentObject && parentObject->GetKindOf() != kObjectCurve);
            C4x4TMatrix<float> local;
            if (placedByParent)
                child->GetNodeLocalTM(0, local);
            else
                child->GetNodeTM(0, local, true);
            const float position[3] = {local.m[0][3], local.m[1][3], local.m[2][3]};
            // Column lengths have no sign: a mirroring matrix is written as
            // a negative x scale, its angles taken with the x axis turned back.
            const bool mirrored = local.GetDeterminant() < 0.0;
            if (mirrored)
                for (int row = 0; row < 3; ++row)
                    local.m[row][0] = -local.m[row][0];
            double heading = 0, pitch = 0, bank = 0;
            local.GetHPBAngles(heading, pitch, bank);
            const float rotation[3] = {float(-pitch), float(-heading), float(-bank)};
            C3DTVector<float> scaleVector;
            local.GetScale(scaleVector);
            const float scale[3] = {mirrored ? -scaleVector.x : scaleVector.x, scaleVector.y, scaleVector.z};
            const CXTString<char> name = child->GetName();
            switch (object->GetKindOf()) {
            case kObjectGroup:
                saver.WriteGroup(name.GetString(), position, rotation, scale, uint32_t(parentItem));
                m_nodeItems.Insert(int(child->GetNodeID()), saver.LastItemId());
                break;
            case kObjectCurve: {
                C3DCurve* curve = static_cast<C3DCurve*>(object);
                const C3DPointList* points = curve->GetPointList();
                const int count = points ? points->GetCount() : 0;
                if (count <= 0)
                    return Step::leave;
                // A curve item carries no transform and hangs from no item,
                // so its points are written where the node places them, in
                // the frame of the mesh items' points and transforms.
                C4x4TMatrix<float> world;
                child->GetNodeTM(0, world, false);
                std::vector<float> xyz(size_t(count) * 3);
                for (int i = 0; i < count; ++i) {
                    C3DTPoint<float> p = (*points)[i];
                    p *= world;
                    xyz[size_t(i) * 3] = p.x;
                    xyz[size_t(i) * 3 + 1] = p.y;
                    xyz[size_t(i) * 3 + 2] = p.z;
                }
                const auto* array = reinterpret_cast<const float(*)[3]>(xyz.data());
                auto found = m_materialItems.find(curve->GetMaterialID());
                const LxResult result =
                    found != m_materialItems.end() && found->second
                        ? saver.WriteCurve(array, uint32_t(count), 0.35f, *found->second)
                        : saver.WriteCurve(array, uint32_t(count), 0.35f, 0xFFFFFFFFu);
                if (result != kLxoOk) {
                    m_exportFailed = true;
                    return Step::failed;
                }
                m_nodeItems.Insert(int(child->GetNodeID()), int(saver.ItemCounter()));
                break;
            }
            case kObjectPolygon:
            case kObjectPatch: {
                // Owned here: a conversion that runs out of memory throws past the release.
                std::unique_ptr<LXtGeomData> const geometry(new LXtGeomData(uint32_t(-2)));
                ConvertObjectToLxo(*geometry, *static_cast<C3DGeomObject*>(object), &saver, nullptr);
                if (auto* key = dynamic_cast<const C3DVectorKey*>(child->GetConstKeyByIndex(0, nullptr, kPivotKey))) {
                    const C3DTVector<float> pivot = key->GetVector();
                    geometry->pivot[0] = pivot.x;
                    geometry->pivot[1] = pivot.y;
                    geometry->pivot[2] = pivot.z;
                }
                const LxResult result =
                    saver.WriteGeomData(name.GetString(), *geometry, position, rotation, scale, uint32_t(parentItem));
                if (result != kLxoOk) {
                    m_exportFailed = true;
                    return Step::failed;
                }
                m_nodeItems.Insert(int(child->GetNodeID()), saver.LastItemId());
                break;
            }
            default:
                break;
            }
        }
        return Step::enter;
    };
    // Depth first, each item before its children, its children before its
    // next sibling, with the parents in a list of their own: a call per level
    // ran out of stack in a deep chain. A failed write leaves the rest of its
    // sibling list and goes on after their parent.
    std::vector<C3DSceneNode*> parents{parent};
    C3DSceneNode* child = scene->GetChildNode(parent);
    bool result = true;
    while (!parents.empty()) {
        if (!child) {
            C3DSceneNode* const done = parents.back();
            parents.pop_back();
            if (!parents.empty())
                child = C3DScene::GetRightNode(done);
            continue;
        }
        Step const step = writeItem(parents.back(), child);
        if (step == Step::failed) {
            result = parents.size() > 1 && result;
            child = nullptr;
        } else if (step == Step::enter) {
            parents.push_back(child);
            child = scene->GetChildNode(child);
        } else {
            child = C3DScene::GetRightNode(child);
        }
    }
    return result;
}

bool CLxoIo::ConvertObjectToLxo(LXtGeomData& geometry, C3DGeomObject& object, LxoWriteData* writer,
                                LxoReader* reader) {
    C3DFaceList* faces = object.GetFaceList();
    if (!faces)
        return true;
    // Turned back afterwards: an object shared by several nodes is converted once per node.
    const FacesTurnedForLxo turned(object);

    const C3DPointList* points = object.GetPointList();
    const int pointCount = points ? points->GetCount() : 0;
    if (pointCount > 0) {
        geometry.points = static_cast<float(*)[3]>(xmalloc(size_t(pointCount) * sizeof(float[3])));
        if (!geometry.points)
            xThrowMemoryException();
        for (int i = 0; i < pointCount; ++i) {
            const C3DTPoint<float>& p = (*points)[i];
            geometry.points[i][0] = p.x;
            geometry.points[i][1] = p.y;
            geometry.points[i][2] = p.z;
        }
    }
    geometry.pointCount = uint32_t(pointCount);
    const unsigned int faceCount = unsigned(faces->GetSize());

    CDependentChannels* channels = object.GetChannels();
    if (channels) {
        if (CSpecNormalChannel* normals = channels->GetSpecNormalChannel()) {
            CGeomInfo context(nullptr, &object);
            normals->GenerateNormals(&context, kExportNormalsGeneration, object.GetSmoothAngle(),
                                     object.GetSmoothMode());
            CNormalFaceList* normalFaces = nullptr;
            C3DVectorList* vectors = nullptr;
            channels->GetSpecNormalChannel(normalFaces, vectors);
            LXtLayerData_t<3>* layer = geometry.AddNewNormalLayer("Surface Normal");
            for (unsigned int i = 0; normalFaces && vectors && i < unsigned(normalFaces->GetSize()) && i < faceCount;
                 ++i) {
                if (normalFaces->GetFaceFlags(i) & kFaceSkipped)
                    continue;
                int count = 0, normalCount = 0;
                const int* corners = faces->GetFaceIndexes(i, count);
                const int* normalCorners = normalFaces->GetFaceIndexes(i, normalCount);
                for (int j = 0; corners && normalCorners && j < count && j < normalCount; ++j) {
                    if (normalCorners[j] < 0 || normalCorners[j] >= vectors->GetCount())
                        continue;
                    const C3DTVector<float>& n = (*vectors)[normalCorners[j]];
                    layer->AddVMAD(i, uint32_t(corners[j]), VectData_t<3>{{n.x, n.y, n.z}});
                }
            }
        }
        CVCFaceList* colorFaces = nullptr;
        CVCPointList* colors = nullptr;
        for (int k = 0; channels->GetVCChannelByIndex(k, colorFaces, colors); ++k) {
            char name[64];
            xsprintf(name, sizeof name, "Color_%d", k + 1);
            LXtLayerData_t<4>* layer = geometry.AddNewVCLayer(name);
            for (unsigned int i = 0; colorFaces && colors && i < unsigned(colorFaces->GetSize()) && i < faceCount;
                 ++i) {
                if (colorFaces->GetFaceFlags(i) & kFaceSkipped)
                    continue;
                int count = 0, colorCount = 0;
                const int* corners = faces->GetFaceIndexes(i, count);
                const int* colorCorners = colorFaces->GetFaceIndexes(i, colorCount);
                for (int j = 0; corners && colorCorners && j < count && j < colorCount; ++j) {
                    if (colorCorners[j] < 0 || colorCorners[j] >= colors->GetCount())
                        continue;
                    const CRGBColor& c = (*colors)[colorCorners[j]].color;
                    layer->AddVMAD(i, uint32_t(corners[j]),
                                   VectData_t<4>{{c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f, c.alpha / 255.0f}});
                }
            }
        }
        CUVWFaceList* uvFaces = nullptr;
        CUVWPointList* uvs = nullptr;
        for (int d = 0;; ++d) {
            CChannel* channel = channels->GetUVWChannelByIndex(d, uvFaces, uvs);
            if (!channel)
                break;
            CXTString<char> mapName;
            channel->GetCustomData().GetString(kLxoMapNameProperty, mapName, CXTString<char>(""));
            bool nameAfterMaterial = mapName.IsEmpty();
            char name[512];
            if (nameAfterMaterial) {
                if (d > 0)
                    xsprintf(name, sizeof name, "Texture_%d", d);
                else
                    xsprintf(name, sizeof name, "Texture");
            } else {
                // A kept name longer than the buffer is cut before a character
                // the cut would split, so that the written name stays UTF-8.
                xsprintf(name, sizeof name, "%s", xUTF8Left(mapName, int(sizeof name) - 1).GetString());
            }
            LXtLayerData_t<2>* layer = geometry.AddNewUVLayer(name);
            for (unsigned int i = 0; uvFaces && uvs && i < unsigned(uvFaces->GetSize()) && i < faceCount; ++i) {
                if (uvFaces->GetFaceFlags(i) & kFaceSkipped)
                    continue;
                if (nameAfterMaterial) {
                    auto found = m_materialItems.find(faces->GetFrontMaterial(i));
                    if (found != m_materialItems.end() && found->second) {
                        LXtMaterial& material = *found->second;
                        ++material.uvMapCount;
                        if (writer)
                            layer->name = LxoWriteData::GetUvMapName(name, sizeof name, material.name,
                                                                     int(material.uvMapCount));
                        else if (reader) {
                            xsprintf(name, sizeof name, "%s_uv%d", material.name, int(material.uvMapCount));
                            layer->name = name;
                        }
                        nameAfterMaterial = false;
                    }
                }
                int count = 0, uvCount = 0;
                const int* corners = faces->GetFaceIndexes(i, count);
                const int* uvCorners = uvFaces->GetFaceIndexes(i, uvCount);
                for (int j = 0; corners && uvCorners && j < count && j < uvCount; ++j) {
                    if (uvCorners[j] < 0 || uvCorners[j] >= uvs->GetCount())
                        continue;
                    const CUVWPoint& uv = (*uvs)[uvCorners[j]];
                    layer->AddVMAD(i, uint32_t(corners[j]), VectData_t<2>{{uv.u, -uv.v}});
                }
            }
        }
    }

    geometry.ReleasePolygons();
    geometry.polygons = static_cast<LXtPolyData*>(xmalloc(std::max<size_t>(faceCount, 1) * sizeof(LXtPolyData)));
    if (!geometry.polygons)
        xThrowMemoryException();
    for (unsigned int f = 0; f < faceCount; ++f)
        new (&geometry.polygons[f]) LXtPolyData();
    geometry.polygonCapacity = faceCount;
    geometry.polygonCount = faceCount;
    std::map<std::string, uint32_t> readerTags;
    // A material's tag is found once: its name and the tag table are looked
    // up for its first face only.
    std::unordered_map<const C3DMaterial*, uint16_t> tagOf;
    for (unsigned int f = 0; f < faceCount; ++f) {
        if (faces->GetFaceFlags(f) & 0x1)
            continue;
        int count = 0;
        const int* corners = faces->GetFaceIndexes(f, count);
        LXtPolyData& polygon = geometry.polygons[f];
        if (corners && count > 0) {
            polygon.indices = static_cast<uint32_t*>(xmalloc(size_t(count) * sizeof(uint32_t)));
            if (!polygon.indices)
                xThrowMemoryException();
            for (int j = 0; j < count; ++j)
                polygon.indices[j] = uint32_t(corners[j]);
            polygon.count = uint16_t(count);
        }
        const C3DMaterial* material = m_scene ? m_scene->GetMaterialByID(faces->GetFrontMaterial(f)) : nullptr;
        if (!material)
            continue;
        uint16_t tag = kNoTag;
        const auto cached = tagOf.find(material);
        if (cached != tagOf.end()) {
            tag = cached->second;
        } else {
            const std::string materialName = material->GetName().GetString();
            if (reader) {
                auto known = readerTags.find(materialName);
                if (known == readerTags.end()) {
                    const LxoStringList& tags = reader->TagList();
                    auto found = std::find(tags.begin(), tags.end(), materialName);
                    size_t index = size_t(found - tags.begin());
                    // A name the source's list lacks is appended to it: tag 0xFFFF would lose the material.
                    if (found == tags.end()) {
                        auto added = std::find(m_addedTags.begin(), m_addedTags.end(), materialName);
                        if (added == m_addedTags.end())
                            added = m_addedTags.insert(m_addedTags.end(), materialName);
                        index = tags.size() + size_t(added - m_addedTags.begin());
                    }
                    known = readerTags.emplace(materialName, uint32_t(std::min<size_t>(index, kNoTag))).first;
                }
                tag = uint16_t(known->second);
            } else if (writer) {
                const auto written = m_writtenNames.find(material->GetMaterialID());
                tag = writer->GetTagIndex(written == m_writtenNames.end() ? materialName.c_str()
                                                                          : written->second.c_str());
            }
            // A tag the writer lacks (0) is looked up, and reported, for each of its faces.
            if (reader || tag != 0)
                tagOf.emplace(material, tag);
        }
        polygon.tag = int32_t(tag);
        if (geometry.materialTag == -2)
            geometry.materialTag = polygon.tag;
    }
    return true;
}

}  // namespace kelvane
