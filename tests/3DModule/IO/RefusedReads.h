// Test helper: sweeps a refusal of memory over every block a reader's read
// asks for, one read per block, and checks how each read ends: with the
// whole scene or with the out-of-memory code, never with part of the file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "CountedMemoryRefusal.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/Tree.h"
#include "ToolsModule/XException.h"

namespace kelvane {
namespace refusal_testing {

// What a read made, in brief: each node's name with its object's point and
// face counts, depth first, then each material's name and diffuse colour in
// name order (the table's own order follows its growth).
inline void OutlineNodes(CTreeNode* parent, std::string& text) {
    for (CTreeNode* child = CTree::GetChild(parent); child; child = CTree::GetRight(child)) {
        C3DSceneNode* const node = static_cast<C3DSceneNode*>(child);
        text += std::string(node->GetName()) + ":";
        if (C3DGeomObject* const object = dynamic_cast<C3DGeomObject*>(node->GetBaseObject()))
            text += std::to_string(object->GetPointNbr()) + "/" + std::to_string(object->GetFaceNbr());
        text += " ";
        OutlineNodes(child, text);
    }
}

inline std::string Outline(C3DScene& scene) {
    std::string text;
    OutlineNodes(scene.GetRoot(), text);
    std::vector<std::string> materials;
    for (unsigned int position = scene.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const material = scene.GetNextMaterial(position);
        CRGBColor const diffuse = material->GetDiffuseColor(0, false);
        materials.push_back(std::string("material ") + material->GetName().GetString() + ":" +
                            std::to_string(diffuse.red) + "," + std::to_string(diffuse.green) + "," +
                            std::to_string(diffuse.blue) + " ");
    }
    std::sort(materials.begin(), materials.end());
    for (std::string const& material : materials)
        text += material;
    return text;
}

struct SceneRelease {
    void operator()(C3DScene* scene) const { DeleteMe(static_cast<CInstanciatedObject*>(scene)); }
};

// Reads path with a new PARSER once for every block the whole read asks of
// the allocator (every step-th block for a large file), refusing that one
// block: each read must give the whole scene (the outline of a read with
// nothing refused) or fail with the out-of-memory code; none may give part
// of the file, report another code or let the exception out.
template <class PARSER>
void ExpectEachRefusalFailsWhole(std::string const& path, uint64_t step = 1) {
    CXTString<char> const fileName = path.c_str();
    std::string whole;
    uint64_t blocks = 0;
    {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        PARSER parser(io);
        CSceneImportOptions options(0);
        std::unique_ptr<C3DScene, SceneRelease> scene;
        RefusalRun const unrefused = CountedMemoryRefusal::Run(0, [&] { scene.reset(parser.Read(fileName, options)); });
        ASSERT_FALSE(unrefused.threw) << path;
        ASSERT_NE(scene, nullptr) << path;
        blocks = unrefused.blocks;
        whole = Outline(*scene);
    }
    std::vector<std::string> faults;
    RefuseEachBlock(
        [&](uint64_t refused) {
            C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
            PARSER parser(io);
            CSceneImportOptions options(0);
            std::unique_ptr<C3DScene, SceneRelease> scene;
            RefusalRun const run =
                CountedMemoryRefusal::Run(refused, [&] { scene.reset(parser.Read(fileName, options)); });
            std::string const got = run.threw ? "an exception"
                                    : scene   ? Outline(*scene)
                                              : "code " + std::to_string(io.GetIoError());
            if (got != whole && got != "code " + std::to_string(kIoOutOfMemory))
                faults.push_back("block " + std::to_string(refused) + " of " + std::to_string(blocks) + ": " + got);
            },
        step);
    EXPECT_TRUE(faults.empty()) << faults.size() << " refusals, the first: " << faults.front() << "\nwhole: " << whole;
}

}  // namespace refusal_testing
}  // namespace kelvane
