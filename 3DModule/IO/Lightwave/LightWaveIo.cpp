// CLightwaveIo: options and the read path (see LightWaveIo.h). The loaded
// object is walked layer by layer; each run of polygons of one type becomes an
// object placed under its layer's group node.
#include "3DModule/IO/Lightwave/LightWaveIo.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <cmath>
#include <vector>

#include "3DModule/3DCurve.h"
#include "3DModule/3DFaceList.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPatch.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/Quaternion.h"
#include "3DModule/UVWChannel.h"
#include "BitmapModule/Color.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/LinkedTops.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr unsigned int kTypeCurve = xFourCC("CURV");
constexpr unsigned int kTypeFace = xFourCC("FACE");
constexpr unsigned int kTypeImageMap = xFourCC("IMAP");
constexpr unsigned int kTypeStill = xFourCC("STIL");
constexpr unsigned int kMapUV = xFourCC("TXUV");
constexpr unsigned int kMapRGB = xFourCC("RGB ");
constexpr unsigned int kMapRGBA = xFourCC("RGBA");
constexpr unsigned int kMaterialFlagImported = 0x2;
constexpr unsigned int kMapFlagAlpha = 4;
constexpr int kMaxMaterialName = 100;

// LightWave projection code -> map projection and whether the UV channel is used.
struct ProjectionRow {
    MapProjection projection;
    bool uv;
};
constexpr ProjectionRow kProjections[6] = {
    {kMapPlanar, false},       // 0 planar
    {kMapCylindrical, false},  // 1 cylindrical
    {kMapSpherical, false},    // 2 spherical
    {kMapBox, false},          // 3 cubic
    {kMapProjectionNone, false},  // 4 front
    {kMapUVW, true},           // 5 UV
};

MapAxis MappedAxis(int axis) { return axis == 1 ? kMapAxisY : axis == 2 ? kMapAxisZ : kMapAxisX; }

// Volume notation "Images:wood.jpg" becomes "Images:/wood.jpg"; a path
// without a volume is taken relative to the object ("./").
CXTString<char> LightwavePath(const char* stored) {
    CXTString<char> path = stored ? stored : "";
    if (path.Find(':') >= 0)
        path.Replace(":", ":\\");
    else
        path = CXTString<char>(".\\") + path;
    path.Replace("\\", "/");
    return path;
}

// The number of a polygon's vertices that index a point of the layer.
int ValidCount(const st_lwPolygon& polygon, int pointCount) {
    int count = 0;
    for (int k = 0; k < polygon.vertexCount; ++k)
        if (polygon.vertices[k].index >= 0 && polygon.vertices[k].index < pointCount)
            ++count;
    return count;
}

bool IsValid(const st_lwPolVert& vertex, int pointCount) { return vertex.index >= 0 && vertex.index < pointCount; }

// Colour component times 255, clamped to a byte.
unsigned char ColorByte(float value) {
    const double scaled = double(value) * 255.0;
    if (!(scaled > 0.0))
        return 0;
    return scaled >= 255.0 ? 255 : static_cast<unsigned char>(scaled);
}

// The first reference, per-polygon first, of a selected map with the name.
const st_lwVMapRef* FindRef(const st_lwPolVert& vertex, const st_lwPoint& point,
                            const std::vector<const st_lwVMap*>& selected, const char* name) {
    auto match = [&](const st_lwVMapRef& ref) {
        return ref.vmap && std::find(selected.begin(), selected.end(), ref.vmap) != selected.end() && ref.vmap->name &&
               strcmp(ref.vmap->name, name) == 0 && ref.index >= 0 && ref.index < ref.vmap->count;
    };
    for (int i = 0; i < vertex.vmapCount; ++i)
        if (match(vertex.vmapRefs[i]))
            return &vertex.vmapRefs[i];
    for (int i = 0; i < point.vmapCount; ++i)
        if (match(point.vmapRefs[i]))
            return &point.vmapRefs[i];
    return nullptr;
}

// Holds a new object, list or channel until a node, an object or a list of
// channels takes it: a read that throws for want of memory on the way then
// leaves nothing behind.
struct Releaser {
    void operator()(CInstanciatedObject* object) const { DeleteMe(object); }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;

template <class Visit>
void ForEachLayer(st_lwObject* object, Visit visit) {
    for (st_lwLayer* layer = object ? object->layers : nullptr; layer; layer = layer->next)
        visit(layer);
}

}  // namespace

bool layerCompareProc(const st_lwLayer* a, const st_lwLayer* b) { return a->parentNumber < b->parentNumber; }

st_lwClip* GetStillClip(st_lwObject* object, st_lwTexture* texture) {
    if (!object || !texture || texture->type != kTypeImageMap)
        return nullptr;
    for (st_lwClip* clip = object->clips; clip; clip = clip->next)
        if (clip->index == texture->imageIndex)
            return clip->type == kTypeStill ? clip : nullptr;
    return nullptr;
}

MapProjection GetProjectionType(int projection, int& channel) {
    if (projection < 0 || projection > 5) {
        channel = -1;
        return kMapProjectionNone;
    }
    channel = kProjections[projection].uv ? 1 : -1;
    return kProjections[projection].projection;
}

CLightwaveIo::CLightwaveIo(CFileIo& owner) : C3DParser(owner) {}

CLightwaveIo::~CLightwaveIo() {
    if (m_object)
        lwFreeObject(m_object);
}

void CLightwaveIo::LoadDefaultOptions(CSceneImportOptions& options) { options.swapAxis = m_sceneLoad ? 0 : 4; }

void CLightwaveIo::SaveDefaultOptions(CSceneExportOptions& options) {
    options.exportUnit = _UNIT_MODE(5);
    options.swapAxis = m_sceneLoad ? 0 : 4;
    options.forcedFlags = 0x80000;
}

// ---- nodes ----------------------------------------------------------------------------------

CXTString<char> CLightwaveIo::LayerNodeName(const st_lwLayer* layer) const {
    CXTString<char> name;
    const bool named = layer->name && layer->name[0];
    if (named && m_sceneLoad)
        name.Format("%s (%s)", layer->name, m_baseName.GetString());
    else if (named)
        name = layer->name;
    else if (m_sceneLoad)
        name = m_baseName;
    else
        name.Format("Layer %d", layer->number);
    return name;
}

C3DSceneNode* CLightwaveIo::CreateNode(C3DScene* scene, C3DBaseObject* object, st_lwLayer* layer) {
    // The object is taken here: released if the node cannot be made.
    Held<C3DBaseObject> held(object);
    const CXTString<char> name = LayerNodeName(layer);
    const bool hidden = (layer->flags & 0x1) != 0;
    CCustomData bag;
    bag.SetUInt(kLightwaveLayerKey, unsigned(layer->number) + 1);
    C3DSceneNode* layerNode = nullptr;
    if (!m_layerNodes.Find(layer->number, layerNode)) {
        std::unique_ptr<C3DSceneNode> made(C3DSceneNode::Create());
        layerNode = made.get();
        layerNode->SetScene(scene);
        layerNode->SetObject(new C3DGroup, true);
        layerNode->GetCustomData().AddToCustomData(kLightwaveNodeBag, bag, 0);
        layerNode->SetName(name);
        if (hidden)
            layerNode->SetFlag(kNodeHidden, true);
        // Under the root for now: the parent layer may come later in the
        // sorted order, so LinkLayerNodes moves it once all layer nodes exist.
        scene->AddNode(nullptr, made.release(), false);
        m_layerNodes.Insert(layer->number, layerNode);
        m_layerParents.emplace_back(layerNode, layer->parentNumber);
    }
    std::unique_ptr<C3DSceneNode> node(C3DSceneNode::Create());
    node->SetScene(scene);
    node->SetObject(held.release(), true);
    node->SetName(name);
    if (hidden)
        node->SetFlag(kNodeHidden, true);
    node->GetCustomData().AddToCustomData(kLightwaveNodeBag, bag, 0);
    C3DSceneNode* const added = node.release();
    scene->AddNode(layerNode, added, false);
    return added;
}

void CLightwaveIo::LinkLayerNodes(C3DScene* scene) {
    // The links are decided in the order the layer nodes were made: a link
    // whose parent chain loops back to the node keeps the node where it is.
    // Each node is still under the root when its turn comes, the top of the
    // part of the tree linked below it, so the link closes a loop exactly
    // when the parent's top is the node. Tops are found through links that
    // are shortened as they are followed: a walk up the tree per node, or
    // the tree's own walk when linking a node with children, made a deep
    // chain of layers cost its depth squared.
    const size_t count = m_layerParents.size();
    constexpr size_t kNone = ~size_t(0);
    std::unordered_map<const C3DSceneNode*, size_t> indexOf;
    indexOf.reserve(count);
    for (size_t i = 0; i < count; ++i)
        indexOf.emplace(m_layerParents[i].first, i);
    CLinkedTops tops(count);
    std::vector<size_t> parentOf(count, kNone);
    std::vector<size_t> linked;
    for (size_t i = 0; i < count; ++i) {
        const auto& [node, parentNumber] = m_layerParents[i];
        C3DSceneNode* parent = nullptr;
        if (parentNumber < 0 || !m_layerNodes.Find(parentNumber, parent) || parent == node)
            continue;
        const size_t p = indexOf.at(parent);
        if (tops.TopOf(p) == i)
            continue;
        tops.Link(i, p);
        parentOf[i] = p;
        linked.push_back(i);
    }
    if (linked.empty())
        return;
    // Linked from the deepest up, so every parent is still under the root
    // when a child joins it and the tree's check is a step; children of one
    // parent keep their order, each going first, as when linked in turn.
    std::vector<size_t> depth(count, kNone);
    std::vector<size_t> path;
    for (size_t i = 0; i < count; ++i) {
        size_t at = i;
        while (depth[at] == kNone && parentOf[at] != kNone) {
            path.push_back(at);
            at = parentOf[at];
        }
        size_t known = depth[at] == kNone ? 0 : depth[at];
        depth[at] = known;
        while (!path.empty()) {
            depth[path.back()] = ++known;
            path.pop_back();
        }
    }
    std::stable_sort(linked.begin(), linked.end(), [&depth](size_t a, size_t b) { return depth[a] > depth[b]; });
    CTree& tree = scene->GetTree();
    for (size_t i : linked)
        tree.AddChild(m_layerParents[parentOf[i]].first, m_layerParents[i].first, false);
    // One pass over the tree for what each move would have told its subtree.
    scene->UpdateParenting(scene, scene->GetRoot());
}

// ---- materials ------------------------------------------------------------------------------

st_lwClip* CLightwaveIo::FindStillClip(int index) const {
    st_lwClip* clip = nullptr;
    m_clips.Find(index, clip);
    return clip && clip->type == kTypeStill ? clip : nullptr;
}

unsigned int CLightwaveIo::GetMaterial(C3DBaseObject*, st_lwSurface* surface) {
    unsigned int id = 0;
    if (m_surfaceMaterials.Find(surface, id))
        return id;
    if (!surface || !m_scene)
        return 0;
    C3DMaterial* material = m_scene->CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    if (!material)
        return 0;
    if (surface->sourceName && surface->sourceName[0]) {
        C3DMaterial* source = m_scene->GetMaterialByID(m_scene->GetMaterialID(surface->sourceName));
        if (source && source != material)
            *material = *source;
    }
    st_lwTexture* texture = surface->colorTextures ? surface->colorTextures : surface->diffuseTextures;
    st_lwTexture* placed = nullptr;
    CMaterialMap* map = nullptr;
    if (texture && texture->type == kTypeImageMap) {
        st_lwClip* const still = FindStillClip(texture->imageIndex);
        const char* image = texture->imageName ? texture->imageName : still ? still->name : "";
        if (texture->vmapName) {
            m_surfaceUVNames.Insert(surface, texture->vmapName);
            m_uvNames.Insert(texture->vmapName);
        }
        int channel = -1;
        const MapProjection projection = GetProjectionType(texture->projection, channel);
        map = material->AddMaterialMap(LightwavePath(image), unsigned(channel), kMapDiffuse, projection);
        if (map) {
            map->SetAxis(MappedAxis(texture->mapAxis));
            if (still)
                map->SetFlag(kMapFlagAlpha, still->alphaMode != 0);
            placed = texture;
        }
    }
    st_lwTexture* clipTexture = surface->clipMapTextures;
    if (clipTexture && clipTexture->type == kTypeImageMap) {
        const bool fits = !map || (clipTexture->mapAxis == texture->mapAxis &&
                                   clipTexture->projection == texture->projection &&
                                   (clipTexture->projection != 5 ||
                                    CXTString<char>(clipTexture->vmapName ? clipTexture->vmapName : "") ==
                                        CXTString<char>(texture->vmapName ? texture->vmapName : "")));
        st_lwClip* const clip = FindStillClip(clipTexture->imageIndex);
        if (fits && clip) {
            const CXTString<char> path = LightwavePath(clip->name);
            if (!map) {
                int channel = -1;
                const MapProjection projection = GetProjectionType(clipTexture->projection, channel);
                map = material->AddMaterialMap(path, unsigned(channel), kMapDiffuse, projection);
                placed = map ? clipTexture : nullptr;
            }
            if (map) {
                map->SetAlphaFileName(path, CXTString<char>());
                map->SetFlag(kMapFlagAlpha, false);
            }
        }
    }
    if (map && placed) {
        const st_lwTMap& m = placed->mapping;
        auto inverse = [](float v) { return v != 0.0f ? 1.0f / v : 1.0f; };
        map->SetScale(0, C3DTVector<float>(inverse(m.size[0]), inverse(m.size[1]), inverse(m.size[2])));
        map->SetTranslation(0, C3DTVector<float>(-m.center[0], -m.center[1], -m.center[2]));
        CQuaternion rotation;
        rotation *= CQuaternion(C3DTVector<float>(0, 0, 1), double(m.rotation[2]));
        rotation *= CQuaternion(C3DTVector<float>(0, 1, 0), -double(m.rotation[0]));
        rotation *= CQuaternion(C3DTVector<float>(1, 0, 0), double(m.rotation[1]));
        map->SetRotation(0, rotation);
        map->SetTile(0, C3DTVector<float>(placed->wrapWidth, placed->wrapHeight, 0.0f));
        map->SetAxis(MappedAxis(placed->mapAxis));
    }
    material->SetName(GetUniqueName(m_materialNames, surface->name ? surface->name : "", kMaxMaterialName, false,
                                    &m_materialNameHints));
    material->SetFlag(kMaterialFlagImported, true);
    const CRGBColor color(surface->color[0], surface->color[1], surface->color[2], 255.0f);
    material->SetDiffuseColor(0, color);
    material->SetAmbientColor(0, color);
    material->SetDiffuseFactor(0, surface->diffuse);
    material->SetAmbientFactor(0, surface->luminosity);
    const float white = surface->specularity;
    material->SetSpecularColor(0, CRGBColor(white, white, white, 255.0f));
    // Glossiness grows as highlights get smaller and sharper, as the specular
    // factor does (the shininess of OBJ and 3DS), and the writer puts the
    // factor in GLOS: one minus it turned 0.6 into 0.4 at each round trip.
    material->SetSpecularFactor(0, surface->glossiness);
    material->SetTransparencyFactor(0, surface->transparency);
    material->SetSmoothAngle(0, surface->smoothingAngle);
    id = material->GetMaterialID();
    m_surfaceMaterials.Insert(surface, id);
    return id;
}

// ---- channels -------------------------------------------------------------------------------

namespace {

// The walk shared by the UV and colour channels: one channel face per object
// face, a point of its own per corner, faces without values flagged 0x1.
template <class Channel, class Value>
bool BuildCornerChannel(C3DGeomObject* object, st_lwLayer* layer, int first, int end, int faceCount,
                        const std::vector<const st_lwVMap*>& selected, unsigned int channelID,
                        const std::function<const char*(st_lwSurface*)>& mapName, Value value) {
    Held<Channel> channel;
    const int pointCount = layer->points.count;
    int face = 0;
    int next = 0;
    for (int p = first; p < end && face < faceCount; ++p) {
        const st_lwPolygon& polygon = layer->polygons.polygons[p];
        const int valid = ValidCount(polygon, pointCount);
        if (valid < 3)
            continue;
        const int f = face++;
        const char* name = mapName(polygon.surface);
        if (!name)
            continue;
        if (!channel) {
            channel.reset(new Channel(channelID));
            channel->SetChannelID(channelID);
            // Faces start as copies of the object's faces, all flagged until they get values.
            CFaceList& channelFaces = *channel->GetFaceList();
            const C3DFaceList& objectFaces = *object->GetFaceList();
            channelFaces.SetSizeAndFlags(objectFaces, kFaceDegenerate);
            for (int i = 0; i < objectFaces.GetSize(); ++i) {
                int count = 0;
                const int* indexes = objectFaces.GetFaceIndexes(unsigned(i), count);
                channelFaces.SetFaceIndexes(unsigned(i), indexes, unsigned(count));
                channelFaces.SetFacesFlags(unsigned(i), unsigned(i) + 1, kFaceDegenerate, true);
            }
            channel->GetPointList()->SetSize(std::max(pointCount, 1), false, -2);
        }
        CFaceList& faces = *channel->GetFaceList();
        std::vector<int> corners(size_t(valid), 0);
        bool complete = true;
        int k = 0;
        for (int v = 0; v < polygon.vertexCount; ++v) {
            const st_lwPolVert& vertex = polygon.vertices[v];
            if (!IsValid(vertex, pointCount))
                continue;
            const st_lwVMapRef* ref = FindRef(vertex, layer->points.points[vertex.index], selected, name);
            if (!ref) {
                complete = false;
                break;
            }
            corners[size_t(valid - 1 - k)] = next;
            value(*channel, next, *ref);
            ++next;
            ++k;
        }
        if (complete) {
            faces.SetFaceIndexes(unsigned(f), corners.data(), unsigned(valid));
            faces.SetFacesFlags(unsigned(f), unsigned(f) + 1, kFaceDegenerate, false);
        } else {
            faces.SetFaceIndexes(unsigned(f), nullptr, 0);
            faces.SetFacesFlags(unsigned(f), unsigned(f) + 1, kFaceDegenerate, true);
        }
    }
    if (channel && next > 0 && channel->GetFaceList()->GetNumberOfFaces(kFaceDegenerate, true) != faceCount) {
        channel->GetPointList()->SetSize(next, true, -2);
        if (object->AddChannel(channel.get()) >= 0)
            channel.release();
        return true;
    }
    return false;
}

}  // namespace

bool CLightwaveIo::CreateUVWChannel(C3DGeomObject* object, st_lwLayer* layer, int first, int end, int faceCount) {
    if (!layer->vmaps)
        return false;
    std::vector<const st_lwVMap*> selected;
    for (const st_lwVMap* vmap = layer->vmaps; vmap; vmap = vmap->next)
        if (vmap->type == kMapUV && vmap->name && m_uvNames.IsEntryAt(m_uvNames.FindPos(vmap->name)))
            selected.push_back(vmap);
    if (selected.empty())
        return false;
    // The CXTString values live in the map; a copy per surface is kept here.
    std::vector<CXTString<char> > names;
    names.reserve(size_t(std::max(0, end - first)));
    auto mapName = [&](st_lwSurface* surface) -> const char* {
        CXTString<char> name;
        if (!surface || !m_surfaceUVNames.Find(surface, name))
            return nullptr;
        names.push_back(name);
        return names.back().GetString();
    };
    return BuildCornerChannel<CUVWChannel>(
        object, layer, first, end, faceCount, selected, 1, mapName,
        [](CUVWChannel& channel, int index, const st_lwVMapRef& ref) {
            CUVWPointList& list = *channel.GetUVWPointList();
            if (index >= list.GetCount())
                list.SetSize(index + 1, false, -2);
            // A map of no dimension holds no values: its entries read as zeros.
            const float* uv = ref.vmap->dimension > 0 ? ref.vmap->values[ref.index] : nullptr;
            const float v = ref.vmap->dimension > 1 ? uv[1] : 0.0f;
            list[index] = CUVWPoint(ref.vmap->dimension > 0 ? uv[0] : 0.0f, -v, 0.0f);
        });
}

bool CLightwaveIo::CreateVCChannel(C3DGeomObject* object, st_lwLayer* layer, int first, int end, int faceCount) {
    if (!layer->vmaps)
        return false;
    std::vector<const st_lwVMap*> selected;
    for (const st_lwVMap* vmap = layer->vmaps; vmap; vmap = vmap->next)
        if (vmap->type == kMapRGB || vmap->type == kMapRGBA)
            selected.push_back(vmap);
    if (selected.empty())
        return false;
    CHashMap<unsigned int, unsigned int, bool> materialsDone;
    auto mapName = [&](st_lwSurface* surface) -> const char* {
        if (!surface || !surface->vertexColorMapName)
            return nullptr;
        unsigned int id = 0;
        if (m_surfaceMaterials.Find(surface, id) && !materialsDone.IsFound(id)) {
            materialsDone.Insert(id, true);
            if (C3DMaterial* material = m_scene->GetMaterialByID(id))
                material->SetVertexColor(0, 2, surface->vertexColorIntensity);
        }
        return surface->vertexColorMapName;
    };
    return BuildCornerChannel<CVCChannel>(
        object, layer, first, end, faceCount, selected, 2, mapName,
        [](CVCChannel& channel, int index, const st_lwVMapRef& ref) {
            CVCPointList& list = *channel.GetVCPointList();
            if (index >= list.GetCount())
                list.SetSize(index + 1, false, -2);
            const int dimension = ref.vmap->dimension;
            const float* rgba = dimension > 0 ? ref.vmap->values[ref.index] : nullptr;
            auto component = [&](int i) { return i < dimension ? ColorByte(rgba[i]) : (unsigned char)0; };
            const bool withAlpha = ref.vmap->type == kMapRGBA && dimension > 3;
            list[index] = CVCPoint(CRGBColor(component(0), component(1), component(2),
                                             withAlpha ? component(3) : (unsigned char)255));
        });
}

// ---- reading --------------------------------------------------------------------------------

C3DScene* CLightwaveIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    // What the read built goes with want of memory: the loaded object and
    // the scene with its nodes (objects on their way to a node hold themselves).
    m_scene = nullptr;
    return ReadWithinMemory(
        m_owner, options, [&] { return ReadFile(fileName, options); }, [this] { ReleaseRead(); });
}

void CLightwaveIo::ReleaseRead() {
    DeleteMe(m_scene);
    m_scene = nullptr;
    lwFreeObject(m_object);
    m_object = nullptr;
}

C3DScene* CLightwaveIo::ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options) {
    if (m_object)
        lwFreeObject(m_object);
    m_object = lwGetFile(fileName.GetString(), nullptr, nullptr);
    {
        CXTString<char> base = fileName;
        const int slash = base.ReverseFind('/');
        if (slash >= 0)
            base = base.Mid(slash + 1);
        const int dot = base.ReverseFind('.');
        if (dot > 0)
            base = base.Left(dot);
        m_baseName = base;
    }
    if (ShouldCancelThread(0)) {
        lwFreeObject(m_object);
        m_object = nullptr;
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        return nullptr;
    }
    // A load that had memory refused is short of what the file holds, or
    // gave up: either way the file is not read, for want of memory, not for
    // bad data.
    if (lwMemoryRefused()) {
        lwFreeObject(m_object);
        m_object = nullptr;
        SetIoResult(m_owner, kIoOutOfMemory, &options, IoLogInfo::error);
        return nullptr;
    }
    if (!m_object) {
        SetIoResult(m_owner, kIoNoGeometry, &options, IoLogInfo::error);
        return nullptr;
    }
    C3DScene* scene = C3DScene::Create();
    m_scene = scene;
    scene->SetUnit(5);
    scene->SetScaleFactor(100.0);
    {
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
    }
    std::vector<st_lwLayer*> layers;
    ForEachLayer(m_object, [&](st_lwLayer* layer) { layers.push_back(layer); });
    m_owner.GetParameters().SetUInt(kLightwaveLayerKey, unsigned(layers.size()));
    // Stable, so layers of one parent keep their file order.
    std::stable_sort(layers.begin(), layers.end(), layerCompareProc);
    // Keyed by records of this read's object: earlier keys would be stale addresses.
    m_surfaceMaterials = PtrMap<unsigned int>();
    m_surfaceUVNames = PtrMap<CXTString<char> >();
    m_layerParents.clear();
    m_layerNodes = CHashMap<int, int, C3DSceneNode*>();
    // Names of this read's materials and UV maps: a parser read again would
    // take the last read's material names as taken and rename its own.
    m_materialNames = NameSet();
    m_materialNameHints.clear();
    m_uvNames = NameSet();
    // Looked up once per surface: a file may hold a clip for each of
    // thousands of surfaces.
    m_clips = CHashMap<int, int, st_lwClip*>();
    for (st_lwClip* clip = m_object->clips; clip; clip = clip->next)
        if (!m_clips.IsFound(clip->index))
            m_clips.Insert(clip->index, clip);

    std::vector<int> remap;
    std::vector<int> used;
    std::vector<int> corners;
    for (st_lwLayer* layer : layers) {
        const int pointCount = layer->points.count;
        const int polygonCount = layer->polygons.count;
        if (pointCount <= 0 || polygonCount <= 0)
            continue;
        const st_lwPolygon* polygons = layer->polygons.polygons;
        // What the layer loses to indexes past its points, said once the
        // layer is done.
        int facesLeftOut = 0;
        int cornersLeftOut = 0;
        int p = 0;
        while (p < polygonCount) {
            if (ShouldCancelThread(0))
                break;
            while (p < polygonCount && polygons[p].vertexCount < 3)
                ++p;
            if (p >= polygonCount)
                break;
            const unsigned int type = polygons[p].type;
            if (type == kTypeCurve) {
                Held<C3DPointList> points(new C3DPointList);
                int count = 0;
                points->SetSize(polygons[p].vertexCount, false, -1);
                // Corners past the layer's points are left out of the curve.
                for (int v = 0; v < polygons[p].vertexCount; ++v) {
                    const int index = polygons[p].vertices[v].index;
                    if (index < 0 || index >= pointCount) {
                        ++cornersLeftOut;
                        continue;
                    }
                    const float* pos = layer->points.points[index].pos;
                    (*points)[count++] = C3DTPoint<float>(pos[0], pos[1], pos[2]);
                }
                points->SetSize(count, false, -1);
                Held<C3DCurve> curve(new C3DCurve);
                curve->SetPointList(points.release(), true);
                curve->SetMaterialID(GetMaterial(nullptr, polygons[p].surface));
                CreateNode(scene, curve.release(), layer);
                ++p;
                continue;
            }
            Held<C3DGeomObject> object(type == kTypeFace ? static_cast<C3DGeomObject*>(new C3DObject)
                                                             : static_cast<C3DGeomObject*>(new C3DPatch));
            // The face list holds the run, not the rest of the layer, and the
            // point map is cleared entry by entry: a layer of many short runs
            // (types taking turns) filled both anew per run, quadratic in the
            // layer's records and points.
            int runEnd = p;
            while (runEnd < polygonCount && polygons[runEnd].type == type)
                ++runEnd;
            Held<C3DFaceList> faces(new C3DFaceList);
            faces->SetSize(runEnd - p, kSetSizeDefault, 0);
            for (int index : used)
                remap[size_t(index)] = -1;
            used.clear();
            if (remap.size() != size_t(pointCount))
                remap.assign(size_t(pointCount), -1);
            const int first = p;
            int faceCount = 0;
            for (; p < runEnd; ++p) {
                const st_lwPolygon& polygon = polygons[p];
                const int valid = ValidCount(polygon, pointCount);
                if (valid < 3) {
                    if (valid < polygon.vertexCount && polygon.vertexCount >= 3)
                        ++facesLeftOut;
                    continue;
                }
                cornersLeftOut += polygon.vertexCount - valid;
                corners.assign(size_t(valid), 0);
                int k = 0;
                for (int v = 0; v < polygon.vertexCount; ++v) {
                    const int index = polygon.vertices[v].index;
                    if (index < 0 || index >= pointCount)
                        continue;
                    if (remap[size_t(index)] < 0) {
                        remap[size_t(index)] = int(used.size());
                        used.push_back(index);
                    }
                    // Corners run the other way round in the scene.
                    corners[size_t(valid - 1 - k)] = remap[size_t(index)];
                    ++k;
                }
                faces->SetFaceIndexes(unsigned(faceCount), corners.data(), unsigned(valid));
                faces->SetFacesFlags(unsigned(faceCount), unsigned(faceCount) + 1, kFaceDegenerate, false);
                if (unsigned int* record = faces->GetFaceProperties(unsigned(faceCount)))
                    record[1] = GetMaterial(nullptr, polygon.surface);
                ++faceCount;
            }
            if (faceCount > 0 && !used.empty()) {
                faces->SetSize(faceCount, kSetSizeDefault, 0);
                Held<C3DPointList> points(new C3DPointList);
                points->SetSize(int(used.size()), false, -1);
                for (size_t i = 0; i < used.size(); ++i) {
                    const float* pos = layer->points.points[used[i]].pos;
                    (*points)[int(i)] = C3DTPoint<float>(pos[0], pos[1], pos[2]);
                }
                object->SetPointList(points.release(), true);
                object->SetFaceList(faces.release(), true);
                CreateUVWChannel(object.get(), layer, first, p, faceCount);
                CreateVCChannel(object.get(), layer, first, p, faceCount);
                CreateNode(scene, object.release(), layer);
            }
        }
        // The layer comes in without them: the caller hears how many it lost.
        if (facesLeftOut > 0)
            AddLeftOutWarning(&options, "Faces", LayerNodeName(layer).GetString(), unsigned(facesLeftOut));
        if (cornersLeftOut > 0)
            AddLeftOutWarning(&options, "Corners", LayerNodeName(layer).GetString(), unsigned(cornersLeftOut));
    }
    LinkLayerNodes(scene);
    m_clips = CHashMap<int, int, st_lwClip*>();
    lwFreeObject(m_object);
    m_object = nullptr;
    m_scene = nullptr;
    if (ShouldCancelThread(0)) {
        DeleteMe(scene);
        SetIoResult(m_owner, kIoCancelled, &options, IoLogInfo::warning);
        return nullptr;
    }
    return scene;
}

}  // namespace kelvane
