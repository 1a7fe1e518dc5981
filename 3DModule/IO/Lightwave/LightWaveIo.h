// CLightwaveIo: the parser of LightWave objects (".lwo", ".lwb", ".lw",
// ".lwm"). A read runs the loader (lwo2.h) and turns its object into a scene:
// one group node per layer, mesh, patch and curve objects under it, one
// material per surface with its diffuse map, and UV and vertex-colour
// channels from the vertex maps that surfaces name. A write produces LWO2
// (LightWaveWrite.cpp). The scene reader switches it to scene-load mode.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "3DModule/IO/Lightwave/lwo2.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

class C3DBaseObject;
class C3DGeomObject;
class C3DSceneNode;

// Node property sub-bag of an imported layer node and its layer number + 1.
constexpr uint32_t kLightwaveNodeBag = xFourCC("LWOB");
constexpr uint32_t kLightwaveLayerKey = xFourCC("LYRN");

// Layers first without a parent, then by ascending parent number.
bool layerCompareProc(const st_lwLayer* a, const st_lwLayer* b);
// The still clip of an image-map texture, or null.
st_lwClip* GetStillClip(st_lwObject* object, st_lwTexture* texture);
// LightWave projection code to the map projection; channel gets 1 for UV, else -1.
MapProjection GetProjectionType(int projection, int& channel);
// The ordinal byte of texture block index of count blocks.
CXTString<char> GetOrdinalString(int count, int index);

class CLightwaveIo : public C3DParser {
public:
    explicit CLightwaveIo(CFileIo& owner);
    ~CLightwaveIo() override;

    // Node names carry the object's name; no axis swap.
    void SceneLoad() { m_sceneLoad = true; }
    bool IsSceneLoad() const { return m_sceneLoad; }

    void LoadDefaultOptions(CSceneImportOptions& options) override;
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // A new scene, or null: -10 when the loader fails, -11 when cancelled.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    // False after -1 (cannot create or write) or -8 (nothing to write).
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    // A node of the scene under the layer's group node (made on first use),
    // holding the object, which it takes (also when it throws).
    C3DSceneNode* CreateNode(C3DScene* scene, C3DBaseObject* object, st_lwLayer* layer);
    unsigned int GetMaterial(C3DBaseObject* object, st_lwSurface* surface);
    bool CreateUVWChannel(C3DGeomObject* object, st_lwLayer* layer, int first, int end, int faceCount);
    bool CreateVCChannel(C3DGeomObject* object, st_lwLayer* layer, int first, int end, int faceCount);

    // The LWO2 bytes under construction (LightWaveWrite.cpp).
    struct Writer;

private:
    using NameSet = CHashTable<CXTString<char> >;
    template <class V>
    using PtrMap = CHashMap<const void*, const void*, V>;
    using StringMap = CHashMap<unsigned int, unsigned int, CXTString<char> >;

    // The read itself (Read turns want of memory into its code).
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    // Lets go of what a read that ran out of memory built.
    void ReleaseRead();
    CXTString<char> LayerNodeName(const st_lwLayer* layer) const;
    // The first clip of the index when it is a still image (as GetStillClip,
    // through the read's index map), else null.
    st_lwClip* FindStillClip(int index) const;
    void LinkLayerNodes(C3DScene* scene);

    // ---- writing (LightWaveWrite.cpp)
    bool PrepareScene(C3DScene* scene);
    bool SaveLightwave6(Writer& out, C3DScene* scene);
    void SaveMaterialsNames6(Writer& out, C3DScene* scene);
    void SaveClips6(Writer& out, C3DScene* scene);
    void SaveLayer6(Writer& out, C3DSceneNode* node, uint16_t parent);
    void SaveObjects6(Writer& out, C3DScene* scene);
    void SaveUV6(Writer& out, C3DGeomObject* object);
    void SaveVC6(Writer& out, C3DGeomObject* object);
    void SaveMaterials6(Writer& out, C3DScene* scene);

    bool m_sceneLoad = false;
    uint16_t m_nextLayer = 1;
    uint32_t m_uvMapCounter = 0;
    uint32_t m_vcMapCounter = 0;
    NameSet m_materialNames;
    // Where the numbering of each cut name goes on (emptied with the names):
    // surfaces alike in their first 100 bytes tried every number before.
    CUniqueNameHints m_materialNameHints;
    PtrMap<uint16_t> m_layerNumbers;
    CHashMap<unsigned int, unsigned int, uint16_t> m_materialTags;
    // Material id -> the surface name written for it: tags name surfaces,
    // so two materials of one name get distinct names.
    StringMap m_surfaceNames;
    CXTString<char> m_defaultSurfaceName;
    CHashMap<unsigned int, unsigned int, uint64_t> m_materialClips;
    StringMap m_materialUVNames;
    StringMap m_materialVCNames;
    StringMap m_channelMapNames;
    st_lwObject* m_object = nullptr;
    CXTString<char> m_baseName;
    PtrMap<CXTString<char> > m_surfaceUVNames;
    PtrMap<unsigned int> m_surfaceMaterials;
    // Clip index -> the first clip of that index in this read's object.
    CHashMap<int, int, st_lwClip*> m_clips;
    CHashMap<int, int, C3DSceneNode*> m_layerNodes;
    NameSet m_uvNames;
    C3DScene* m_scene = nullptr;
    C3DSceneNode* m_currentNode = nullptr;  // the node SaveLayer6 wrote last
    // Layer nodes with their parent layer numbers, in the order they were
    // made, linked once every layer node exists: that order, not the nodes'
    // addresses, places siblings, so a file reads the same every time.
    std::vector<std::pair<C3DSceneNode*, int> > m_layerParents;
};

}  // namespace kelvane
