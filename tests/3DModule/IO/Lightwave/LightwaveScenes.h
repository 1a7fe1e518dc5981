// Test helper for the LightWave parsers: corpus paths, a scene that frees
// itself, walks over the nodes, and a fixture that registers the format
// module so that files read through C3DIo (and the objects a scene names)
// reach their parsers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ScratchFolder.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/Tree.h"

namespace lwtest {

inline std::string corpus(char const* name) { return std::string(TRELMOR_CORPUS_DIR) + "/" + name; }

inline std::string readAll(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scene read or built by a test, with the read's result code.
struct Scene {
    kelvane::C3DScene* scene = nullptr;
    int error = 0;
    Scene() = default;
    explicit Scene(kelvane::C3DScene* s) : scene(s) {}
    Scene(Scene&& other) noexcept : scene(other.scene), error(other.error) { other.scene = nullptr; }
    Scene& operator=(Scene&&) = delete;
    ~Scene() { kelvane::DeleteMe(scene); }
    kelvane::C3DScene* operator->() const { return scene; }
};

inline std::vector<kelvane::C3DSceneNode*> children(kelvane::C3DSceneNode* node) {
    std::vector<kelvane::C3DSceneNode*> list;
    for (kelvane::CTreeNode* child = kelvane::CTree::GetChild(node); child; child = kelvane::CTree::GetRight(child))
        list.push_back(static_cast<kelvane::C3DSceneNode*>(child));
    return list;
}

// Every node below the node, parents before children.
inline void walk(kelvane::C3DSceneNode* node, std::function<void(kelvane::C3DSceneNode*)> const& visit) {
    for (kelvane::C3DSceneNode* child : children(node)) {
        visit(child);
        walk(child, visit);
    }
}

inline std::vector<kelvane::C3DGeomObject*> objects(kelvane::C3DScene* scene) {
    std::vector<kelvane::C3DGeomObject*> list;
    walk(scene->GetRoot(), [&](kelvane::C3DSceneNode* node) {
        if (auto* object = dynamic_cast<kelvane::C3DGeomObject*>(node->GetBaseObject()))
            list.push_back(object);
    });
    return list;
}

// The format module registered from a scratch folder for each test.
class ModuleTest : public ::testing::Test {
protected:
    ScratchFolder m_folder;
    void SetUp() override {
        std::filesystem::copy_file(TRELMOR_IO_MODULE, m_folder / "libTrelmorIO.qvix");
        kelvane::SetPluginsDirectory((m_folder.path() + "/").c_str(), false);
        kelvane::RegisterIOPlugins(kelvane::kFileKind3D, "");
    }
    void TearDown() override {
        kelvane::RunModuleExitCallbacks();
        kelvane::FreeIOPlugins(kelvane::kFileKind3D);
        kelvane::ReleasePlugins();
        kelvane::fileUnregisterFiles();
    }
    // Through the I/O manager, as a host reads a file.
    Scene readIo(std::string const& path) {
        Scene result;
        kelvane::C3DIo io(kelvane::CFileNameSpec(path.c_str()), kelvane::kFileParserLoading);
        kelvane::CSceneImportOptions options;
        result.scene = io.Read(&options);
        result.error = io.GetIoError();
        return result;
    }
};

}  // namespace lwtest
