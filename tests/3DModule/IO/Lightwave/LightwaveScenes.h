// Test helper for the LightWave parsers: corpus paths, walks over the nodes,
// and a fixture that registers the format module so that files read through
// C3DIo (and the objects a scene names) reach their parsers. The scene
// holder, the node lists and the module come from the format tests' tools.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/IO/FormatTestTools.h"
#include "CountedMemoryRefusal.h"
#include "ScratchFolder.h"

namespace lwtest {

inline std::string corpus(char const* name) { return std::string(TRELMOR_CORPUS_DIR) + "/" + name; }

inline std::string readAll(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The work on a thread of a small stack (1 MB, a small worker's size, unless
// asked for less), waited for.
inline void onSmallStack(std::function<void()> const& work, size_t stackBytes = size_t(1) << 20) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    auto run = [](void* data) -> void* {
        (*static_cast<std::function<void()> const*>(data))();
        return nullptr;
    };
    int const created = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(created, 0);
    pthread_join(thread, nullptr);
}

// A scene read by a test, with the read's result code.
using Scene = kelvane::format_testing::ReadResult;
using kelvane::format_testing::children;

// A read straight through a parser of the type with the core's allocator
// refusing the block of number refused (0: none): only the read is refused
// its blocks, not the making of its owner. blocks gets the number the read
// asked for. The read may not let an exception out.
template <class Parser>
Scene readRefusing(std::string const& path, uint64_t refused, uint64_t& blocks) {
    Scene result;
    kelvane::C3DIo io(kelvane::CFileNameSpec(path.c_str()), kelvane::kFileParserLoading);
    Parser parser(io);
    kelvane::CSceneImportOptions options;
    parser.LoadDefaultOptions(options);
    kelvane::CXTString<char> const name(path.c_str());
    kelvane::RefusalRun const run =
        kelvane::CountedMemoryRefusal::Run(refused, [&] { result.scene.reset(parser.Read(name, options)); });
    EXPECT_FALSE(run.threw) << "the read let an exception out";
    blocks = run.blocks;
    result.error = io.GetIoError();
    return result;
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

// The format module registered for each test, and a scratch folder for its
// files.
class ModuleTest : public ::testing::Test {
protected:
    ScratchFolder m_folder;
    kelvane::format_testing::LoadedFormatModule m_module;
    // Through the I/O manager, as a host reads a file.
    static Scene readIo(std::string const& path) { return kelvane::format_testing::ReadThroughManager(path); }
};

}  // namespace lwtest
