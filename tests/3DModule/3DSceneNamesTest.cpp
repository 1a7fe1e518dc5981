// Name rules for export (CheckNames) and the numbered default names of
// unnamed nodes (SetDefaultName).
#include <gtest/gtest.h>

#include <string>

#include "3DModule/3DGroup.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DScene.h"
#include "MeshFixtures.h"

namespace kelvane {
namespace {

using mesh_testing::Cube;
using mesh_testing::MakeObject;

TEST(SceneNamesTest, CheckNamesAppliesTheRule) {
    struct Row {
        const char* name;
        const char* taken;  // already in the set, or null
        unsigned int length;
        unsigned int flags;
        const char* expected;
    };
    const Row rows[] = {
        {"Box", nullptr, 0, 0, "Box"},
        {"Box", "Box", 0, 0, "Box0"},
        // Replaced first, then cut to the length.
        {"my node-1", nullptr, 8, kNameIdentifierOnly, "my_node_"},
        {"", nullptr, 0, kNameEmptyTakesDefault, "Material"},
        {"", "Material", 0, kNameEmptyTakesDefault, "Material0"},
        // Without the flag an empty name cannot be taken: the digits start.
        {"", nullptr, 0, 0, "0"},
        {"a b-c", nullptr, 0, kNameBlanksToUnderscore, "a_b-c"},
        // Both flags: only the identifier replacement happens.
        {"a b-c", nullptr, 0, kNameBlanksToUnderscore | kNameIdentifierOnly, "a_b_c"},
        // The number is kept inside the length.
        {"Cylinder", "Cylinder", 8, 0, "Cylinde0"},
    };
    for (Row const& row : rows) {
        CXStringHashSet taken;
        if (row.taken)
            taken.Insert(CXTString<char>(row.taken));
        CXTString<char> const result =
            CheckNames(CXTString<char>(row.name), taken, row.length, row.flags, CXTString<char>("Material"));
        EXPECT_STREQ(result.GetString(), row.expected) << "name '" << row.name << "'";
        EXPECT_TRUE(taken.IsEntryAt(taken.FindPos(result))) << "the result is reserved";
    }
}

TEST(SceneNamesTest, CheckNamesKeepsNamesUniqueAcrossCalls) {
    // With hints and without: the hints only skip names already taken.
    for (bool const hinted : {false, true}) {
        CXStringHashSet taken;
        CUniqueNameHints hints;
        std::string names;
        for (char const* name : {"Box", "Box", "", "Box", ""})
            names += std::string(CheckNames(CXTString<char>(name), taken, 0, kNameEmptyTakesDefault,
                                            CXTString<char>("Box"), hinted ? &hints : nullptr)
                                     .GetString()) +
                     " ";
        EXPECT_EQ(names, "Box Box0 Box1 Box2 Box3 ") << hinted;
    }
}

TEST(SceneNamesTest, UnnamedNodesAreNumberedPerKindInPreorder) {
    C3DScene scene;
    C3DSceneNode* const first = new C3DSceneNode(MakeObject(Cube()));
    C3DSceneNode* const named = new C3DSceneNode(MakeObject(Cube()));
    named->SetName(CXTString<char>("Chair"));
    C3DSceneNode* const second = new C3DSceneNode(MakeObject(Cube()));
    C3DSceneNode* const light = new C3DSceneNode(new C3DLight);
    C3DSceneNode* const bare = new C3DSceneNode;
    scene.AddNode(nullptr, first, true);
    scene.AddNode(first, named, true);
    scene.AddNode(nullptr, second, true);
    scene.AddNode(nullptr, light, true);
    scene.AddNode(nullptr, bare, true);

    SetDefaultName(&scene);
    EXPECT_STREQ(first->GetName().GetString(), "Polymesh 1");
    EXPECT_STREQ(named->GetName().GetString(), "Chair");
    EXPECT_STREQ(second->GetName().GetString(), "Polymesh 2");
    EXPECT_STREQ(light->GetName().GetString(), "Light 1");
    // A node without an object is not named.
    EXPECT_TRUE(bare->GetName().IsEmpty());
    SetDefaultName(nullptr);
}

}  // namespace
}  // namespace kelvane
