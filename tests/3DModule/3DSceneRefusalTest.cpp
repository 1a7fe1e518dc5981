// Scene operations that build or re-link nodes, objects and materials, each
// refused its memory block by block: a refusal throws, keeps nothing it
// took and leaves a tree whose nodes know their scene; a run refused
// nothing gives what an unrefused run gives.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/UVWChannel.h"
#include "CountedMemoryRefusal.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "SceneTreeText.h"
#include "ToolsModule/PartHolder.h"

namespace kelvane {
namespace {

using scene_testing::Tree;

// Fixed IDs, so that an operation can name a material without looking it up, and so that two
// scenes filled by Fill hold materials under the same IDs. The merging and copying operations need
// that meeting of IDs.
constexpr unsigned int kOak = 0x7200001;
constexpr unsigned int kPine = 0x7200002;

// Linked first and named then: the scene owns the node whatever is refused
// after.
C3DSceneNode* Link(C3DScene& scene, C3DSceneNode* parent, C3DSceneNode* node, char const* name) {
    scene.AddNode(parent, node, true);
    node->SetName(name);
    return node;
}

// A cube node of that material with a UVW channel and a vertex colour
// channel over its corners.
C3DSceneNode* Cube(C3DScene& scene, C3DSceneNode* parent, char const* name, unsigned int material, float x) {
    // The node goes into the scene before its colour channel is built, so a refusal further down
    // leaves a cube without colours in the tree and not a node nobody owns.
    C3DSceneNode* const node =
        Link(scene, parent, CreateCube(C3DTPoint<float>(x, 0, 0), 1, 1, 1, true, material, 1), name);
    C3DGeomObject* const mesh = node->GetGeomObject();
    // The holder owns the channel until AddChannel has returned. Were release() called earlier, a
    // refusal inside AddChannel would lose the channel; were it left out, holder and mesh would
    // both own it.
    PartHolder<CVCChannel> colours(new CVCChannel);
    facelist_testing::Fill(*colours->GetVCFaceList(), facelist_testing::AllFaces(*mesh->GetFaceList()));
    int const corners = mesh->GetPointNbr();
    // The channel's faces are those of the mesh, so their corner indices need a colour for each
    // mesh point.
    colours->GetVCPointList()->SetSize(corners, false, -1);
    // Each point gets a red of its own: 0, 30, 60 and so on. The value stays within 255 up to
    // index 8, which gives 240.
    for (int i = 0; i < corners; ++i)
        (*colours->GetVCPointList())[i] = CVCPoint(CRGBColor(i * 30, 40, 50, 255));
    mesh->GetChannels()->AddChannel(colours.get());
    colours.release();
    return node;
}

C3DSceneNode* Group(C3DScene& scene, C3DSceneNode* parent, char const* name) {
    C3DObjectCreator creator;
    PartHolder<C3DBaseObject> group(creator.GetNewGroupObject());
    // The group is still held here: if the node's memory is refused, the holder frees the group.
    // Once the node exists it owns the group, and release() ends the holder's claim.
    C3DSceneNode* const node = new C3DSceneNode(group.get());
    group.release();
    return Link(scene, parent, node, name);
}

// The nodes that operations take as arguments. The pointers own nothing: the scene frees the
// nodes, and an operation may delete or replace one, so they hold only until it runs.
struct Nodes {
    C3DSceneNode *a, *c, *d, *e;
};

// G1(A(C), B sharing A's mesh), G2(D), E: two materials, one of them
// recoloured.
Nodes Fill(C3DScene& scene) {
    // Materials come first because the cubes below refer to them by ID.
    scene.GetMaterials().CreateNewMaterial(kOak)->SetName(CXTString<char>("oak"));
    C3DMaterial* const pine = scene.GetMaterials().CreateNewMaterial(kPine);
    pine->SetName(CXTString<char>("pine"));
    pine->SetDiffuseColor(0, CRGBColor(9, 9, 9, 255));
    Nodes nodes{};
    C3DSceneNode* const g1 = Group(scene, nullptr, "G1");
    nodes.a = Cube(scene, g1, "A", kOak, 0);
    // An instance is the same object with one more sharer. The holder gives that share back if the
    // node for B can't be made; after release() it belongs to B.
    PartHolder<C3DBaseObject> shared(C3DScene::CreateObjectInstance(nodes.a->GetBaseObject()));
    C3DSceneNode* const b = new C3DSceneNode(shared.get());
    shared.release();
    Link(scene, g1, b, "B");
    nodes.c = Cube(scene, nodes.a, "C", kPine, 2);
    nodes.d = Cube(scene, Group(scene, nullptr, "G2"), "D", kPine, 4);
    nodes.e = Cube(scene, nullptr, "E", kOak, 6);
    scene.GenerateNormals(nullptr, 0x10 | 0x4 | 0x8, _NormalSmoothMode(0));
    return nodes;
}

// The fixture's nodes, with a pine of another colour under the same ID:
// copies brought in take a pine of their own.
void FillClashing(C3DScene& scene) {
    Fill(scene);
    scene.GetMaterials().FindByID(kPine)->SetDiffuseColor(0, CRGBColor(200, 9, 9, 255));
}

// The order of the members matters: scene is built first, then Fill puts the nodes into it, then
// the short names are copied. If Fill throws, the finished scene is destroyed and takes along what
// was linked so far.
struct SceneFixture {
    C3DScene scene;
    Nodes const nodes = Fill(scene);
    C3DSceneNode *a = nodes.a, *c = nodes.c, *d = nodes.d, *e = nodes.e;
};

// The tree, each node checked to know its scene, each mesh's faces and
// corners, and the materials by name.
std::string State(C3DScene& scene) {
    // The text is compared whole between runs, so it may hold nothing that differs from run to
    // run, such as an address or an ID.
    std::string out = Tree(&scene);
    CTree const& tree = scene;
    for (CTreeNode* at = scene.GetRoot(); at; at = tree.GetNextNode(at, scene.GetRoot())) {
        C3DSceneNode* const node = static_cast<C3DSceneNode*>(at);
        // The sound-scene test searches the text for this word, so no node or material of the
        // fixture may have it in its name.
        if (node->GetScene() != &scene)
            out += " stray:" + std::string(node->GetName().GetString());
        // Points, faces and channels as "p/f/c". Groups have no mesh and add nothing.
        if (C3DGeomObject* const mesh = node->GetGeomObject())
            out += " " + std::to_string(mesh->GetPointNbr()) + "/" +
                   std::to_string(mesh->GetFaceNbr()) + "/" +
                   std::to_string(mesh->GetChannels()->GetSize());
    }
    // By name: the table's order follows IDs, which each run takes anew.
    std::multiset<std::string> names;
    // GetNextMaterial moves the position on and sets it to kHashNoPosition after the last
    // material. The multiset keeps equal names, so a second pine taken in by an operation shows as
    // a second entry.
    CMaterials const& table = scene.GetMaterials();
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;)
        names.insert(table.GetNextMaterial(position)->GetName().GetString());
    for (std::string const& name : names)
        out += " m:" + name;
    return out;
}

// One entry gets a fresh fixture for each run. It may throw at any block it takes, so whatever it
// makes needs an owner at each step until the scene has it.
struct Operation {
    char const* name;
    std::function<void(SceneFixture&)> run;
};

Operation const kOperations[] = {
    {"merge",
     [](SceneFixture& fixture) {
         // On the heap because Merge releases it. When Merge throws, the handler below deletes the
         // scene, which is right only as long as a throwing Merge hasn't released it yet.
         C3DScene* const other = new C3DScene;
         try {
             Fill(*other);
             // The other scene's oak now differs from the fixture's under the same ID, while the
             // pines are equal: Merge meets both a clash and a match.
             other->GetMaterials().FindByID(kOak)->SetBumpFactor(0, 0.5f);
             // Merge releases the other scene when done.
             fixture.scene.Merge(other, fixture.d);
         } catch (...) {
             DeleteMe(other);
             throw;
         }
     }},
    {"concatenate in place",
     [](SceneFixture& fixture) {
         fixture.scene.Concatenate(fixture.a, kConcatenateWithStart | kConcatenateReplaceStart, nullptr);
     }},
    {"concatenate apart",
     [](SceneFixture& fixture) {
         // Without the replace flag the merged node comes back outside the tree, so the entry has
         // to link it itself.
         C3DSceneNode* const merged = fixture.scene.Concatenate(nullptr, 0, nullptr);
         Link(fixture.scene, nullptr, merged, "merged");
     }},
    {"concatenate by materials",
     [](SceneFixture& fixture) {
         fixture.scene.ConcatenateByMaterials(fixture.a, kConcatenateWithStart | kConcatenateReplaceStart, nullptr);
     }},
    {"instance",
     [](SceneFixture& fixture) {
         // The new node belongs to no scene until AddNode puts it under E.
         C3DSceneNode* const instance = C3DScene::CreateInstance(fixture.a);
         fixture.scene.AddNode(fixture.e, instance, true);
     }},
    {"own copies of shared meshes", [](SceneFixture& fixture) { fixture.scene.DeleteInstanciation(nullptr); }},
    {"groups for children", [](SceneFixture& fixture) { fixture.scene.MakeGroupForChilds(nullptr); }},
    {"new parent", [](SceneFixture& fixture) { fixture.scene.ChangeNodeParent(fixture.e, fixture.c); }},
    {"remove groups", [](SceneFixture& fixture) { fixture.scene.RemoveGroups(); }},
    {"clean groups", [](SceneFixture& fixture) { fixture.scene.CleanGroups(false); }},
    {"global coordinates", [](SceneFixture& fixture) { fixture.scene.ConvertToGlobalCoordinates(nullptr); }},
    {"delete nodes", [](SceneFixture& fixture) { fixture.scene.DeleteNodes(fixture.a, nullptr); }},
    {"replace material",
     [](SceneFixture& fixture) { fixture.a->GetGeomObject()->ReplaceMaterial(kOak, kPine); }},
    {"duplicate mesh",
     [](SceneFixture& fixture) {
         PartHolder<C3DBaseObject> mesh(fixture.a->GetGeomObject()->Copy(0, nullptr));
         C3DSceneNode* const copy = new C3DSceneNode(mesh.get());
         mesh.release();
         Link(fixture.scene, nullptr, copy, "copy");
     }},
    {"copy within the scene",
     [](SceneFixture& fixture) { fixture.scene.CopyNode(&fixture.scene, fixture.e, fixture.a, 0, nullptr); }},
    {"add scene",
     [](SceneFixture& fixture) {
         // Unlike Merge, AddScene leaves its source to the caller, so this one can live on the
         // stack.
         C3DScene other;
         Fill(other);
         fixture.scene.AddScene(&other, 0, nullptr);
     }},
    {"copy into another scene",
     [](SceneFixture& fixture) {
         // This scene is gone before State is taken, so the second test sees only the source
         // scene. What a refused copy loses on this side shows in the first test, as memory kept.
         C3DScene other;
         FillClashing(other);
         fixture.scene.CopyNode(&other, nullptr, fixture.a, 0, nullptr);
     }},
    {"copy a node alone into another scene",
     [](SceneFixture& fixture) {
         C3DScene other;
         FillClashing(other);
         fixture.scene.CopySingleNode(&other, nullptr, fixture.c, 0, nullptr);
     }},
    {"copy children into another scene",
     [](SceneFixture& fixture) {
         C3DScene other;
         FillClashing(other);
         fixture.scene.CopyChilds(&other, nullptr, nullptr, 0, nullptr);
     }},
};

TEST(SceneRefusalTest, RefusedOperationsKeepNothing) {
    MakeOncePerProcessBlocks();
    for (Operation const& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        // The fixture is built inside the counted run, so the blocks Fill takes are refused in
        // turn as well, along with those of the operation.
        ExpectEachRefusalKeepsNothing([&] {
            SceneFixture fixture;
            operation.run(fixture);
            return true;
        });
    }
}

TEST(SceneRefusalTest, RefusedOperationsLeaveTheSceneSound) {
    for (Operation const& operation : kOperations) {
        SCOPED_TRACE(operation.name);
        std::string whole;
        {
            SceneFixture fixture;
            // Refusing block 0 means refusing none, so this run gives the text a completed
            // operation must leave.
            RefusalRun const unrefused = CountedMemoryRefusal::Run(0, [&] { operation.run(fixture); });
            ASSERT_FALSE(unrefused.threw);
            whole = State(fixture.scene);
        }
        // Here the fixture is built before the counting starts: only the operation's own blocks
        // are refused, and there is a scene left to look at afterwards.
        RefuseEachBlock([&](uint64_t refused) {
            SceneFixture fixture;
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { operation.run(fixture); });
            std::string const after = State(fixture.scene);
            EXPECT_EQ(after.find("stray"), std::string::npos) << after;
            // A run that threw may have stopped halfway, so its text may differ from the whole one
            // and only stray nodes count against it. A run that didn't throw has to match to the
            // letter.
            if (!run.threw) {
                EXPECT_EQ(after, whole);
            }
        });
    }
}

}  // namespace
}  // namespace kelvane
