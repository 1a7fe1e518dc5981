// Helpers of the format tests: scenes that release themselves, meshes added
// to a scene by code, a write through a parser the way the I/O manager
// does it (the format's export options, the preparation on a copy, Save) or
// of the scene as it is, and the format module loaded for the I/O manager.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MeshFixtures.h"
#include "ScratchFolder.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace format_testing {

struct SceneDeleter {
    void operator()(C3DScene* scene) const {
        if (scene)
            static_cast<CInstanciatedObject*>(scene)->Delete();
    }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

// A node holding the object (none for null), last under parent (the root
// for null).
inline C3DSceneNode* AddObject(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    scene.AddNode(parent, node, true);
    return node;
}

// A node holding a new mesh of the table, under parent (the root for null).
inline C3DSceneNode* AddMesh(C3DScene& scene, C3DSceneNode* parent, char const* name, mesh_testing::Mesh const& mesh) {
    return AddObject(scene, parent, name, mesh_testing::MakeObject(mesh));
}

inline C3DMaterial* AddMaterial(C3DScene& scene, char const* name, CRGBColor const& diffuse) {
    C3DMaterial* const material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    material->SetName(name);
    material->SetDiffuseColor(0, diffuse);
    return material;
}

// Faces first..last-1 of the object (all for last -1) on the material.
inline void UseMaterial(C3DGeomObject* object, unsigned int id, int first = 0, int last = -1) {
    C3DFace view;
    for (int i = first; i < (last < 0 ? object->GetFaceNbr() : last); ++i) {
        object->GetFaceList()->GetFace(unsigned(i), view);
        view.SetMaterialID(id);
    }
}

struct WriteResult {
    bool saved = false;
    int32_t error = 0;
};

// The scene written to path by a new PARSER, prepared as the I/O manager
// prepares it (the caller's flag word, or the format's defaults for 0).
template <class PARSER>
WriteResult WriteScene(C3DScene& scene, std::string const& path, uint32_t flags = 0) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    PARSER parser(io);
    CSceneExportOptions options(flags);
    parser.SaveDefaultOptions(options);
    options.ApplyEffectiveFlags();
    options.targetFileName = path.c_str();
    C3DScene* const prepared = scene.InitExport(options);
    WriteResult result;
    result.saved = prepared && parser.Save(path.c_str(), prepared, options);
    result.error = io.GetIoError();
    scene.ReleaseExport(options);
    return result;
}

// The scene written by a new PARSER as it is handed, without the export
// preparation: the writer's own text for any scene.
template <class PARSER>
WriteResult SaveAsIs(C3DScene& scene, std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    PARSER parser(io);
    CSceneExportOptions options(0);
    WriteResult result;
    result.saved = parser.Save(path.c_str(), &scene, options);
    result.error = io.GetIoError();
    return result;
}

// The built format module, loaded from a private plug-ins folder and
// registered for 3D files while the object lives, so that the I/O manager
// reads and writes through the format table.
class LoadedFormatModule {
public:
    LoadedFormatModule() {
        std::filesystem::copy_file(TRELMOR_IO_MODULE, m_plugins / "libTrelmorIO.qvix");
        SetPluginsDirectory((m_plugins.path() + "/").c_str(), false);
        RegisterIOPlugins(kFileKind3D, "");
    }
    ~LoadedFormatModule() {
        RunModuleExitCallbacks();
        FreeIOPlugins(kFileKind3D);
        ReleasePlugins();
        fileUnregisterFiles();
    }
    LoadedFormatModule(LoadedFormatModule const&) = delete;
    LoadedFormatModule& operator=(LoadedFormatModule const&) = delete;

private:
    ScratchFolder m_plugins;
};

struct ReadResult {
    ScenePtr scene;
    int32_t error = 0;
};

// The file read by a new PARSER alone (no import checkout).
template <class PARSER>
ReadResult ReadScene(std::string const& path) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    PARSER parser(io);
    CSceneImportOptions options;
    ReadResult result;
    result.scene.reset(parser.Read(path.c_str(), options));
    result.error = io.GetIoError();
    return result;
}

// The object of the first polygon mesh node, or null.
inline C3DGeomObject* FirstMesh(C3DScene& scene, C3DSceneNode** node = nullptr) {
    C3DNodePos cursor = scene.GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    C3DSceneNode* const found = scene.GetNextNode(object, cursor);
    if (node)
        *node = found;
    return object;
}

}  // namespace format_testing
}  // namespace kelvane
