// CLxoIo: the parser of Modo LXO files. A read runs LxoLoader over the file
// and turns its tables into a scene: materials with their diffuse texture,
// mesh, curve and group nodes with their transforms and visibility, meshes
// with UV, colour and specified-normal channels, and mesh instances. With
// import flag 0x1000000 the loader stays with the scene for a later update.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CommonClass/IntMap.h"
#include "ToolsModule/XString.h"

class LxoReader;
class LxoWriteData;
struct LXtMaterial;

namespace kelvane {

// Formatted printing into a buffer of the given size, cut at size - 1.
int xsprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

class C3DBaseObject;
class C3DGeomObject;
class C3DSceneNode;
class LXtGeomData;
class LxoLoader;
class LxoSaver;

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
    // Writes the scene as a new file; false when any part of it failed.
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;
    // Any kept loader can be updated.
    bool CanUpdate(void* document) override;
    // Writes a copy of the loader's source file in which the layers of the
    // scene's objects hold their edited geometry; false when nothing or only
    // part of it could be written (the output is then left as it was).
    bool Update(CXTString<char> const& fileName, C3DScene* scene, void* document,
                CSceneExportOptions& options) override;
    // Frees a loader kept with a scene; false without one.
    bool ReleaseParser(bool flag, void* document) override;

    // Writes the subtrees of the parent's children; false at the first
    // failing write of this sibling list.
    bool Export(C3DScene* scene, C3DSceneNode* parent, LxoSaver& saver);
    // Fills a layer record from a mesh. The writer names UV maps after
    // materials and numbers tags; without one the reader's tag list does.
    bool ConvertObjectToLxo(LXtGeomData& geometry, C3DGeomObject& object, LxoWriteData* writer, LxoReader* reader);
    // False for objects that stay out of an export (object flag 16).
    static bool IsValidNode(const C3DSceneNode* node, const C3DBaseObject* object);

private:
    // Read, once its want of memory is taken care of.
    C3DScene* ReadFile(CXTString<char> const& fileName, CSceneImportOptions& options);
    struct Build;
    void BuildScene(LxoLoader& loader, Build& build);
    C3DBaseObject* BuildObject(const LXtGeomData& geometry, Build& build);

    C3DScene* m_scene = nullptr;
    CIntMap m_nodeItems;  // node ID -> index of the item written for it
    std::map<unsigned int, LXtMaterial*> m_materialItems;  // material ID -> the writer's material
    // Save: material ID -> the name written for it. Tags name materials, so
    // two materials of one name get distinct names.
    std::map<unsigned int, std::string> m_writtenNames;
    // Update: material names missing from the source's tag list, in the order
    // their tags were given (after the source's own tags).
    std::vector<std::string> m_addedTags;
    bool m_exportFailed = false;
};

}  // namespace kelvane
