// CLxoIo: the parser of Modo LXO files. A read runs LxoLoader over the file
// and turns its tables into a scene: materials with their diffuse texture,
// mesh, curve and group nodes with their transforms and visibility, meshes
// with UV, colour and specified-normal channels, and mesh instances. With
// import flag 0x1000000 the loader stays with the scene for a later update.
#pragma once

#include <cstdint>

#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CommonClass/IntMap.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class C3DBaseObject;
class LXtGeomData;
class LxoLoader;

// Object property: the address of the LXtGeomData in the kept loader that an
// object was built from (null for groups). Valid inside this process only.
constexpr uint32_t kLxoGeometryProperty = xFourCC("PLXO");
// UV channel property: the name of the vertex map the channel came from.
constexpr uint32_t kLxoMapNameProperty = xFourCC("ORNM");

class CLxoIo : public C3DParser {
public:
    explicit CLxoIo(CFileIo& owner);
    ~CLxoIo() override;

    // Swap 0, up-axis mode 1, forced flags 0x80, default flags 0.
    void LoadDefaultOptions(CSceneImportOptions& options) override;
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    // Swap 0, up-axis mode 1, no forced or default flags, metres.
    void SaveDefaultOptions(CSceneExportOptions& options) override;
    // Frees a loader kept with a scene; false without one.
    bool ReleaseParser(bool flag, void* document) override;

private:
    struct Build;
    void BuildScene(LxoLoader& loader, Build& build);
    C3DBaseObject* BuildObject(const LXtGeomData& geometry, Build& build);

    C3DScene* m_scene = nullptr;
    CIntMap m_nodeItems;  // node ID -> index of the item written for it
};

}  // namespace kelvane
