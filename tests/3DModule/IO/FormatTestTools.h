// Helpers of the format tests: little-endian field builders, scenes that
// release themselves, meshes added
// to a scene by code, a write through a parser the way the I/O manager
// does it (the format's export options, the preparation on a copy, Save) or
// of the scene as it is, the format module loaded for the I/O manager, reads
// through a parser or the manager, and walks over the nodes, objects and
// faces a reader made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/FaceList.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/UVWChannel.h"
#include "ScratchFolder.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace format_testing {

// Fields of little-endian files, whatever the host's order.
namespace little_endian {
inline std::string u8(uint8_t v) { return std::string(1, char(v)); }
inline std::string u16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
inline std::string u32(uint32_t v) { return u16(uint16_t(v)) + u16(uint16_t(v >> 16)); }
inline std::string i32(int32_t v) { return u32(uint32_t(v)); }
inline std::string f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
}
}  // namespace little_endian

// The text n times over: names of many-byte characters for the length limits.
inline std::string Repeated(std::string const& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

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

// A new UVW channel on the object: one value per point, value(i) for point
// i, and the first faces (all for -1) with the corners of the object's.
inline CUVWChannel* AddPointUVs(C3DGeomObject* object, std::function<CUVWPoint(int)> const& value, int faces = -1) {
    CUVWChannel* const channel = new CUVWChannel;
    int const points = object->GetPointNbr();
    channel->GetUVWPointList()->SetSize(points, false, -1);
    for (int i = 0; i < points; ++i)
        (*channel->GetUVWPointList())[i] = value(i);
    int const count = faces < 0 ? object->GetFaceNbr() : faces;
    channel->GetFaceList()->SetSize(count, kSetSizeDefault, 3);
    for (int f = 0; f < count; ++f) {
        int corners = 0;
        int const* const indexes = object->GetFaceList()->GetFaceIndexes(unsigned(f), corners);
        channel->GetFaceList()->SetFaceIndexes(unsigned(f), indexes, unsigned(corners));
    }
    object->AddChannel(channel);
    return channel;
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
// reads and writes through the format table. Only the format tests are told
// where the module is built.
#ifdef TRELMOR_IO_MODULE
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
#endif

struct ReadResult {
    ScenePtr scene;
    int32_t error = 0;
    // The texts the read logged as warnings, in order.
    std::vector<std::string> warnings;
    C3DScene* operator->() const { return scene.get(); }
};

// The texts a read logged in options as warnings, in order.
inline std::vector<std::string> WarningsOf(CSceneImportOptions const& options) {
    std::vector<std::string> warnings;
    for (int i = 0; i < options.GetLogInfoCount(); ++i)
        if (options.GetLogInfo(i).level == IoLogInfo::warning)
            warnings.push_back(options.GetLogInfo(i).text.GetString());
    return warnings;
}

// The file read by a new PARSER alone (no import checkout), with the
// caller's import flags.
template <class PARSER>
ReadResult ReadScene(std::string const& path, uint32_t importFlags = 0) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    PARSER parser(io);
    CSceneImportOptions options(importFlags);
    ReadResult result;
    result.scene.reset(parser.Read(path.c_str(), options));
    result.error = io.GetIoError();
    result.warnings = WarningsOf(options);
    return result;
}

// One PARSER reading path three times, as an I/O object that keeps its
// parser does: twice keeping the first scene, then once more after deleting
// it. Every scene must describe as expected, the first one too after the
// second read.
template <class PARSER>
void ExpectReadingAgainStartsAfresh(std::string const& path, std::string const& expected,
                                    std::function<std::string(C3DScene&)> const& describe) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    PARSER parser(io);
    CSceneImportOptions options(0);
    ScenePtr kept(parser.Read(path.c_str(), options));
    ASSERT_NE(kept, nullptr);
    ScenePtr const second(parser.Read(path.c_str(), options));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(describe(*second), expected);
    EXPECT_EQ(describe(*kept), expected);
    kept.reset();
    ScenePtr const third(parser.Read(path.c_str(), options));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(describe(*third), expected);
}

// The bytes written to path, then read by a new PARSER as ReadScene does.
template <class PARSER>
ReadResult ReadBytes(std::string const& path, std::string const& bytes) {
    writeBytes(path, bytes);
    return ReadScene<PARSER>(path);
}

// The file read through the I/O manager as a host reads it (the format
// table's parser, the import checkout), with the caller's import flags.
inline ReadResult ReadThroughManager(std::string const& path, uint32_t importFlags = 0) {
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading);
    CSceneImportOptions options(importFlags);
    ReadResult result;
    result.scene.reset(io.Read(&options));
    result.error = io.GetIoError();
    return result;
}

// The child nodes of a node, first to last.
inline std::vector<C3DSceneNode*> children(C3DSceneNode* node) {
    std::vector<C3DSceneNode*> list;
    for (CTreeNode* child = CTree::GetChild(node); child; child = CTree::GetRight(child))
        list.push_back(static_cast<C3DSceneNode*>(child));
    return list;
}

// Every node below the root, each before its children.
inline std::vector<C3DSceneNode*> allNodes(C3DScene& scene) {
    std::vector<C3DSceneNode*> nodes;
    std::function<void(C3DSceneNode*)> walk = [&](C3DSceneNode* node) {
        for (C3DSceneNode* child : children(node)) {
            nodes.push_back(child);
            walk(child);
        }
    };
    walk(scene.GetRoot());
    return nodes;
}

// The first node of that name in that order, or null.
inline C3DSceneNode* findNode(C3DScene& scene, std::string const& name) {
    for (C3DSceneNode* node : allNodes(scene))
        if (std::string(node->GetName()) == name)
            return node;
    return nullptr;
}

// The node's object as a T, or null (also for a null node).
template <class T>
T* objectOf(C3DSceneNode* node) {
    return node ? dynamic_cast<T*>(node->GetBaseObject()) : nullptr;
}

// The corner indices of every face.
inline std::vector<std::vector<int>> facesOf(CFaceList const& list) {
    std::vector<std::vector<int>> faces;
    for (int i = 0; i < list.GetSize(); ++i) {
        int n = 0;
        int const* const indexes = list.GetFaceIndexes(unsigned(i), n);
        faces.emplace_back(indexes, indexes + n);
    }
    return faces;
}

// The material id of the face, 0 when it has no property record.
inline unsigned int faceMaterial(CFaceList const& list, int face) {
    unsigned int const* const record = list.GetFaceProperties(unsigned(face));
    return record ? record[1] : 0u;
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

// What the I/O manager reads back (through the import checkout and its
// weld) of a 5 x 5 plane of 36 points and 50 triangles with point 14 lifted
// to z = far, written to path in the format its extension names.
struct LiftedPlane {
    int points = -1, faces = -1;
    float highest = 0.0f;  // the largest z read
};
inline LiftedPlane RoundTripOfALiftedPlane(std::string const& path, float far) {
    mesh_testing::Mesh plane = mesh_testing::Square(5, 5);
    plane.points[14].z = far;
    C3DScene scene;
    AddMesh(scene, nullptr, "plane", plane);
    LiftedPlane back;
    if (!C3DIo(CFileNameSpec(path.c_str()), kFileParserSilent).Save(&scene, nullptr))
        return back;
    ReadResult const read = ReadThroughManager(path, 0);
    C3DGeomObject* const mesh = read.scene ? FirstMesh(*read.scene) : nullptr;
    if (!mesh)
        return back;
    back.points = mesh->GetPointNbr();
    back.faces = mesh->GetFaceNbr();
    for (int i = 0; i < back.points; ++i)
        back.highest = std::max(back.highest, (*mesh->GetPointList())[i].z);
    return back;
}

}  // namespace format_testing
}  // namespace kelvane
