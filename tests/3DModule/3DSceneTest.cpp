// Scene, scene node and material table as the mesh geometry uses them:
// smoothing settings with the preference fallback, material lookup, node
// object ownership and the node transform through the tree.
#include "3DModule/3DScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "../ScratchFolder.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DSceneNode.h"
#include "ToolsModule/Tree.h"
#include "MeshFixtures.h"
#include "RefusedBlockObjects.h"
#include "ScratchFolder.h"

namespace kelvane {
namespace {

// The first checks need preferences nobody has changed, so a test that sets them must release them
// again before it ends.
TEST(SceneTest, SmoothingSettingsFallBackOnPreferences) {
    // 0.54105204 radians are 31 degrees. With a null scene there is no custom data to ask, so the
    // preference decides.
    EXPECT_FLOAT_EQ(C3DScene::SmoothAngleOf(nullptr), 0.54105204f);
    EXPECT_EQ(C3DScene::SmoothModeOf(nullptr), kNormalSmoothArea);

    C3DScene scene;
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), kDefaultSmoothAngle);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothArea);
    scene.GetCustomData().SetFloat(xFourCC("SMAN"), 1.25f);
    scene.GetCustomData().SetUInt(xFourCC("SMMO"), kNormalSmoothAngle);
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), 1.25f);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothAngle);
    // A record of another kind under the key is not the setting.
    scene.GetCustomData().SetDouble(xFourCC("SMAN"), 2.0);
    // The double took the place of the 1.25 float under the key. The getter wants a float record,
    // so it gives neither 1.25 nor 2.0 but the preference.
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), kDefaultSmoothAngle);
    EXPECT_EQ(scene.GetCurrentTime(), 0);
}

TEST(SceneTest, SmoothingFallsBackOnTheCurrentPreferences) {
    // Preferences are shared by the whole process. Releasing them first makes the test independent
    // of what ran before it.
    Release3DPrefs();
    C3DPreferences::Get3DPreferences()->SetSmoothAngle(1.5f);
    C3DPreferences::Get3DPreferences()->SetSmoothMode(kNormalSmoothUnweighted);
    C3DScene scene;
    EXPECT_EQ(scene.GetSmoothAngle(), 1.5f);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothUnweighted);
    EXPECT_EQ(C3DScene::SmoothAngleOf(nullptr), 1.5f);
    // The scene's own record goes before the preference: 0.25 is returned although the preference
    // still says 1.5.
    scene.GetCustomData().SetFloat(kSceneSmoothAngleKey, 0.25f);
    EXPECT_EQ(scene.GetSmoothAngle(), 0.25f);
    // The changed preferences are dropped, so later tests start from the defaults again.
    Release3DPrefs();
}

TEST(SceneTest, FilepathAndTextureFolders) {
    ScratchFolder folder;
    C3DScene scene;
    EXPECT_TRUE(scene.GetFilepath().IsEmpty());
    scene.GetCustomData().SetString(kSceneFileNameKey, CXTString<char>("/proj/scene/a.3dif"));
    // The path is the stored file name cut behind its last '/', so "a.3dif" goes and the slash
    // stays. Before a name was set it was empty.
    EXPECT_STREQ(scene.GetFilepath().GetString(), "/proj/scene/");

    std::string const textures = folder / "textures";
    // The folder has to exist, because a name without a trailing '/' is accepted only if the disk
    // shows a folder there.
    std::filesystem::create_directories(textures);
    // Once with and once without the trailing '/': listed once.
    EXPECT_TRUE(scene.AddTexturePath(CXTString<char>(textures.c_str())));
    EXPECT_FALSE(scene.AddTexturePath(CXTString<char>((textures + "/").c_str())));
    EXPECT_FALSE(scene.AddTexturePath(CXTString<char>((folder / "missing").c_str())));
    // A name ending with '/' counts as a folder without a look at the disk.
    EXPECT_TRUE(scene.AddTexturePath(CXTString<char>("/nowhere/")));

    // Set to something first, so that the failed call below can be seen to empty it.
    CXTString<char> path("x");
    EXPECT_TRUE(scene.GetTexturePath(0, path));
    // Folders are kept with a trailing '/', whichever way they were given. That is what makes the
    // two spellings above one entry.
    EXPECT_EQ(std::string(path.GetString()), textures + "/");
    // Two folders are listed, at 0 and 1, so 2 is the first index past the end. A negative index
    // fails as well.
    EXPECT_FALSE(scene.GetTexturePath(2, path));
    EXPECT_TRUE(path.IsEmpty());
    EXPECT_FALSE(scene.GetTexturePath(-1, path));

    CXStringArray paths;
    paths.Add(CXTString<char>("kept/"));
    // With false the folders are appended and the result is the array's new size: "kept/" and two
    // folders make 3. With true the array is cleared first, which leaves 2.
    EXPECT_EQ(scene.GetTexturePaths(paths, false), 3);
    EXPECT_STREQ(paths[2].GetString(), "/nowhere/");
    EXPECT_EQ(scene.GetTexturePaths(paths, true), 2);
}

TEST(SceneTest, MaterialsAreFoundByID) {
    C3DScene scene;
    CMaterials& table = scene.GetMaterials();
    C3DMaterial* const first = table.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    C3DMaterial* const second = table.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    // The IDs come from a counter that the whole process shares, so the test can rely on the
    // distance between two of them but not on their values.
    EXPECT_EQ(second->GetMaterialID(), first->GetMaterialID() + 1);
    EXPECT_EQ(scene.GetMaterialByID(first->GetMaterialID()), first);
    EXPECT_EQ(scene.GetMaterialByID(second->GetMaterialID()), second);
    EXPECT_EQ(scene.GetMaterialByID(second->GetMaterialID() + 1000), nullptr);
    EXPECT_EQ(table.GetCount(), 2u);

    // A material made under a later ID moves the counter past it.
    unsigned int const later = C3DMaterial::GetNextMaterialID() + 50;
    // The gap of 50 makes sure the asked ID is still free, so the material gets exactly that one.
    C3DMaterial* const third = table.CreateNewMaterial(later);
    EXPECT_EQ(third->GetMaterialID(), later);
    EXPECT_EQ(C3DMaterial::GetNextMaterialID(), later + 1);
    // The same ID again: the new material takes a fresh one.
    C3DMaterial* const fourth = table.CreateNewMaterial(later);
    // The counter stood at later + 1 after the third material, and that is what the fourth gets.
    // The third keeps its ID and is still the one found under it.
    EXPECT_EQ(fourth->GetMaterialID(), later + 1);
    EXPECT_EQ(scene.GetMaterialByID(later), third);
    EXPECT_EQ(table.GetCount(), 4u);
}

TEST(SceneNodeTest, NodeHoldsAndReleasesItsObject) {
    C3DObject* const mesh = new C3DObject;
    // Any value but null will do here, as nothing follows the pointer. The node has no scene, so
    // taking the mesh must set the mesh's scene to null.
    mesh->SetScene(reinterpret_cast<C3DScene*>(uintptr_t(0x10)));
    C3DSceneNode node(mesh);
    EXPECT_EQ(mesh->GetScene(), nullptr);
    EXPECT_EQ(node.GetBaseObject(), mesh);
    EXPECT_EQ(node.GetGeomObject(), mesh);
    node.SetName("Mesh");
    EXPECT_STREQ(node.GetName().GetString(), "Mesh");

    // A shared object keeps living after the node lets it go.
    mesh->AddRef();
    C3DScene scene;
    node.SetScene(&scene);
    C3DObject* const other = new C3DObject;
    node.SetObject(other, true);
    // The node gave up its reference when it took the other object, which leaves the one added
    // above. The mesh is then the test's to delete.
    EXPECT_EQ(mesh->GetRefCount(), 1);
    // An object set into a node takes over the node's scene, as it did with the null scene at the
    // start.
    EXPECT_EQ(other->GetScene(), &scene);
    DeleteMe(mesh);
}

TEST(SceneNodeTest, NodeTransformComposesAncestorsAndPivot) {
    C3DScene scene;
    C3DSceneNode* const root = scene.GetRoot();
    C3DSceneNode* const parent = new C3DSceneNode;
    C3DSceneNode* const child = new C3DSceneNode;
    scene.AddNode(root, parent, true);
    scene.AddNode(parent, child, true);
    C4x4TMatrix<float> rootMatrix;
    rootMatrix.SetTranslation(100, 0, 0);
    root->AddKey(0, new C3DMatrixKey(rootMatrix));
    C4x4TMatrix<float> parentMatrix;
    parentMatrix.SetTranslation(1, 2, 3);
    parent->AddKey(0, new C3DMatrixKey(parentMatrix));
    C4x4TMatrix<float> childMatrix;
    childMatrix.SetTranslation(10, 20, 30);
    child->AddKey(0, new C3DMatrixKey(childMatrix));

    C4x4TMatrix<float> global;
    // With false the root's key stays out: parent (1, 2, 3) plus child (10, 20, 30) gives (11, 22,
    // 33).
    child->GetNodeTM(0, global, false);
    C3DTVector<float> t = global.GetTranslation();
    EXPECT_FLOAT_EQ(t.x, 11);
    EXPECT_FLOAT_EQ(t.y, 22);
    EXPECT_FLOAT_EQ(t.z, 33);
    // With true the root's move by 100 along x comes on top, so x is 111.
    child->GetNodeTM(0, global, true);
    EXPECT_FLOAT_EQ(global.GetTranslation().x, 111);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// A named node holding a new polygon mesh, a group or nothing.
C3DSceneNode* NamedNode(char const* name, _OBJECT_KINDOF kind) {
    // The objects belong to the nodes made from them and not to the creator, which is gone when
    // the function returns.
    C3DObjectCreator creator;
    C3DBaseObject* object = kind == kObjectPolygon ? creator.GetNewPolygonalObject()
                            : kind == kObjectGroup ? creator.GetNewGroupObject()
                                                   : nullptr;
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    return node;
}

// Declared here because Walk needs it; the definition stands further down. Both are in the unnamed
// namespace of this file, which is one namespace however often it is reopened.
std::string Names(C3DScene const& scene, C3DNodePos& cursor);

// Gives the names in the order visited, run together, so an expected walk can be written as a word
// such as "ABCD".
std::string Walk(C3DScene const& scene, unsigned int mask, C3DSceneNode* start, C3DSceneNode* stop) {
    // A start bounds the walk to its subtree, itself included.
    unsigned int const flags = start ? kWalkFromStart | kWalkInsideStart : 0u;
    C3DNodePos position = scene.GetFirstNode(mask, flags, start, stop);
    return Names(scene, position);
}

// root: A (mesh) { B (group) { C (mesh) }, D (mesh) }, E (empty node)
struct SceneTree {
    // D is added before B, but B goes in with false, which means first among the children. So A's
    // children are B, D although they were linked the other way round.
    SceneTree() {
        scene.AddNode(nullptr, a = NamedNode("A", kObjectPolygon), true);
        scene.AddNode(a, d = NamedNode("D", kObjectPolygon), true);
        scene.AddNode(a, b = NamedNode("B", kObjectGroup), false);
        scene.AddNode(b, c = NamedNode("C", kObjectPolygon), true);
        scene.AddNode(nullptr, e = NamedNode("E", kObjectKindNone), true);
    }
    // Kind 0 is neither of the two kinds NamedNode makes an object for, so E stays empty.
    static constexpr _OBJECT_KINDOF kObjectKindNone = _OBJECT_KINDOF(0);
    C3DScene scene;
    C3DSceneNode *a, *b, *c, *d, *e;
};

TEST(SceneTreeTest, CursorWalksDepthFirstOverTheKindsAsked) {
    SceneTree tree;
    // E is missing although every kind is asked for: without kWalkNodesWithoutObject a walk passes
    // over nodes that hold no object.
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "ABCD");
    EXPECT_EQ(Walk(tree.scene, kObjectGeometric, nullptr, nullptr), "ACD");
    EXPECT_EQ(Walk(tree.scene, kObjectGroup, nullptr, nullptr), "B");
    // A start bounds the walk to its subtree; a stop node ends it.
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, tree.b, nullptr), "BC");
    // The stop node itself isn't returned: D would come after C, and the walk ends before it.
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, tree.d), "ABC");
    // Every node took the scene, and so did its object.
    EXPECT_EQ(tree.c->GetScene(), &tree.scene);
    EXPECT_EQ(tree.c->GetBaseObject()->GetScene(), &tree.scene);
    EXPECT_EQ(C3DScene::GetParent(tree.c), tree.b);
    EXPECT_EQ(C3DScene::GetParent(nullptr), nullptr);
    tree.scene.AddNode(nullptr, nullptr, true);  // nothing
}

TEST(SceneTreeTest, RemovingUnlinksOrDeletesASubtree) {
    SceneTree tree;
    // The result is the former left sibling, else the parent.
    EXPECT_EQ(tree.scene.RemoveNode(tree.b, false), tree.a);
    // Unlinking takes the scene from the node but doesn't free it. Until it is added again the
    // test owns B, with C below it.
    EXPECT_EQ(tree.b->GetScene(), nullptr);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "AD");
    // B now hangs under D, so the order becomes A, D, B, C and deleting D takes B and C along. D
    // is then A's first child, which makes A the result of that removal.
    tree.scene.AddNode(tree.d, tree.b, true);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "ADBC");
    EXPECT_EQ(tree.scene.RemoveNode(tree.d, true), tree.a);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "A");
    // A null node stands for everything below the root. The root itself stays, and a scene has one
    // at any time.
    tree.scene.RemoveNode(nullptr, true);
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "");
    EXPECT_NE(tree.scene.GetRoot(), nullptr);
}

TEST(SceneTreeTest, InstancesAreFoundByObjectID) {
    SceneTree tree;
    C3DSceneNodeArray nodes;
    // A null start searches the whole scene. C's object is its own, so C is the only node found.
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 1);
    EXPECT_EQ(nodes[0], tree.c);

    // No copy is made: the same pointer comes back with a higher count, and the node built from it
    // below takes that share.
    C3DBaseObject* const shared = C3DScene::CreateObjectInstance(tree.c->GetBaseObject());
    EXPECT_EQ(shared, tree.c->GetBaseObject());
    EXPECT_TRUE(shared->IsInstanciated());
    EXPECT_EQ(C3DScene::CreateObjectInstance(nullptr), nullptr);
    C3DSceneNode* const twin = new C3DSceneNode(shared);
    twin->SetName("T");
    tree.scene.AddNode(nullptr, twin, true);
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 2);
    EXPECT_EQ(nodes[0], tree.c);
    EXPECT_EQ(nodes[1], twin);
    // Inside a subtree only; without clear the array grows.
    tree.scene.GetInstancesByID(tree.a, twin, nodes, false);
    // The array held C and T from the call before. The search for T's object inside A's subtree
    // finds C and appends it; T lies outside and isn't found again.
    ASSERT_EQ(nodes.GetSize(), 3);
    EXPECT_EQ(nodes[2], tree.c);
}

TEST(SceneTreeTest, DeletingASharingNodeLowersTheInstanceCount) {
    SceneTree tree;
    C3DBaseObject* const object = tree.c->GetBaseObject();
    C3DSceneNode* const twin = new C3DSceneNode(C3DScene::CreateObjectInstance(object));
    C3DSceneNode* const third = new C3DSceneNode(C3DScene::CreateObjectInstance(object));
    tree.scene.AddNode(nullptr, twin, true);
    tree.scene.AddNode(nullptr, third, true);
    // C, twin and third each hold the object. The test makes two instances and two nodes, so each
    // share has a node that gives it back.
    ASSERT_EQ(object->GetInstanceCount(), 3);

    tree.scene.RemoveNode(twin, true);
    EXPECT_EQ(object->GetInstanceCount(), 2);
    EXPECT_EQ(object->GetRefCount(), 2);
    EXPECT_TRUE(object->IsInstanciated());

    // A node that takes another object lets go of the shared one too.
    third->SetObject(new C3DObject, true);
    // C is the last holder, so the object is no longer shared, and an edit at C needs no copy of
    // its own.
    EXPECT_EQ(object->GetInstanceCount(), 1);
    EXPECT_FALSE(object->IsInstanciated());
    C3DSceneNodeArray nodes;
    tree.scene.GetInstancesByID(nullptr, tree.c, nodes, true);
    ASSERT_EQ(nodes.GetSize(), 1);
    EXPECT_EQ(nodes[0], tree.c);
}

TEST(SceneTreeTest, GroupsTakeTheChildrenOfMeshNodes) {
    SceneTree tree;
    // A key and a custom data entry on A, so that both can be looked for on the groups made below.
    C4x4TMatrix<float> matrix;
    matrix.SetTranslation(1, 2, 3);
    tree.a->AddKey(0, new C3DMatrixKey(matrix));
    tree.a->GetCustomData().SetUInt(xFourCC("TEST"), 7);
    EXPECT_TRUE(tree.scene.MakeGroupForChilds(nullptr));
    // A gave up B and D, each under a group named after it placed first
    // under A's parent, carrying A's transform and bag.
    EXPECT_EQ(CTree::GetChild(tree.a), nullptr);
    // B and D were A's children. Each must now have a parent that is a group, bears its name and
    // hangs under the root. C keeps its place, since its parent B is no mesh node.
    for (C3DSceneNode* child : {tree.b, tree.d}) {
        C3DSceneNode* const group = C3DScene::GetParent(child);
        ASSERT_NE(group, tree.a);
        EXPECT_EQ(group->GetBaseObject()->GetKindOf(), kObjectGroup);
        EXPECT_STREQ(group->GetName().GetString(), child->GetName().GetString());
        EXPECT_EQ(C3DScene::GetParent(group), tree.scene.GetRoot());
        C4x4TMatrix<float> own;
        group->GetObjectLocalTM(0, own);
        // Translations are in the last column, so m[1][3] is the y of A's move (1, 2, 3).
        EXPECT_FLOAT_EQ(own.m[1][3], 2.0f);
        unsigned int value = 0;
        EXPECT_TRUE(group->GetCustomData().GetUInt(xFourCC("TEST"), value, 0));
        EXPECT_EQ(value, 7u);
    }
    // Each new group goes first under the root. B's group comes first, then D's in front of it:
    // group D with D, group B with B and C, then A with no child left.
    EXPECT_EQ(Walk(tree.scene, 0xFFFFFFFF, nullptr, nullptr), "DDBBCA");
    // No mesh node has children any more, so a second call finds nothing to do and says so.
    EXPECT_FALSE(tree.scene.MakeGroupForChilds(nullptr));
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

using mesh_testing::Cube;
using mesh_testing::MakeObject;

// A cube mesh whose faces all use the material.
C3DObject* CubeOfMaterial(unsigned int material) {
    // The material the fixture cube comes with isn't known here. The map of used materials tells
    // it: its first entry is read and then replaced. That covers all faces only because the cube
    // uses a single material.
    C3DObject* const object = MakeObject(Cube());
    CMaterialCountMap used;
    object->GetMaterialsHashMap(used, false, true);
    unsigned int pos = used.GetFirstPos();
    unsigned int current = 0;
    unsigned int faces = 0;
    used.GetNext(pos, current, faces);
    object->ReplaceMaterial(current, material);
    return object;
}

// Takes an object already made, or null for a node without one. The node is the caller's until it
// is added to a scene.
C3DSceneNode* Named(char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    node->SetName(name);
    return node;
}

// root
//  ├ A  mesh M (shared by A, B, F), material 1
//  │  ├ B  M, hidden
//  │  └ C  group
//  │     └ D  own mesh, material 2, selected
//  ├ E  no object
//  │  └ F  M
//  └ G  own mesh, material 1
struct Fixture {
    static constexpr unsigned int kMaterial1 = 0x7000001;
    static constexpr unsigned int kMaterial2 = 0x7000002;
    // Parents are linked before their children. The mesh reaches B and F through
    // CreateObjectInstance, so each of its three nodes holds a counted share; passing the bare
    // pointer would leave the count too low.
    Fixture() {
        C3DObjectCreator creator;
        mesh = CubeOfMaterial(kMaterial1);
        scene.AddNode(nullptr, a = Named("A", mesh), true);
        scene.AddNode(a, b = Named("B", C3DScene::CreateObjectInstance(mesh)), true);
        scene.AddNode(a, c = Named("C", creator.GetNewGroupObject()), true);
        scene.AddNode(c, d = Named("D", CubeOfMaterial(kMaterial2)), true);
        scene.AddNode(nullptr, e = Named("E", nullptr), true);
        scene.AddNode(e, f = Named("F", C3DScene::CreateObjectInstance(mesh)), true);
        scene.AddNode(nullptr, g = Named("G", CubeOfMaterial(kMaterial1)), true);
        b->SetFlag(kNodeHidden, true);
        d->SetFlag(kNodeSelected, true);
    }
    // 'R' gives the root, 0 gives null, and 'A' to 'G' index the array, as in 'C' - 'A' = 2. Any
    // other letter would read outside it.
    C3DSceneNode* ByName(char name) const {
        C3DSceneNode* const nodes[] = {a, b, c, d, e, f, g};
        return name == 'R' ? scene.GetRoot() : name ? nodes[name - 'A'] : nullptr;
    }
    C3DScene scene;
    C3DObject* mesh;
    C3DSceneNode *a, *b, *c, *d, *e, *f, *g;
};

// Walks the cursor to its end, so a caller that wants a second walk needs a new cursor or a copy
// made before.
std::string Names(C3DScene const& scene, C3DNodePos& cursor) {
    std::string names;
    C3DBaseObject* object = nullptr;
    while (C3DSceneNode* node = scene.GetNextNode(object, cursor)) {
        // The object handed out beside each node must be the node's own. When the walk is over,
        // node and object are both null.
        EXPECT_EQ(object, node->GetBaseObject());
        names += node->GetName().GetString();
    }
    EXPECT_EQ(object, nullptr);
    return names;
}

// A null entry shows as "-", so its place in a sorted array can be checked too.
std::string Names(C3DSceneNodeArray const& nodes) {
    std::string names;
    for (int i = 0; i < nodes.GetSize(); ++i) names += nodes[i] ? nodes[i]->GetName().GetString() : "-";
    return names;
}

TEST(SceneWalkTest, VisitsFollowTheFlagsKindsAndStart) {
    // In the row texts 2 is kWalkFromStart and 4 is kWalkInsideStart; 1 and 8 are the other pair.
    // For example, from C with 2 alone the walk gives C and D, passes E, which has no object, and
    // goes on to F and G: "CDFG".
    struct Row {
        char const* what;
        unsigned int kinds;
        unsigned int flags;
        char start;  // 0: none, 'R': the root
        char const* expected;
    } const rows[] = {
        {"every kind, no flags", 0xFFFFFFFF, 0, 0, "ABCDFG"},
        {"meshes only", kObjectPolygon, 0, 0, "ABDFG"},
        {"groups only", kObjectGroup, 0, 0, "C"},
        {"shared object once", 0xFFFFFFFF, kWalkSharedOnce, 0, "ACDG"},
        {"nodes without object, kinds 7", kObjectGeometric, kWalkNodesWithoutObject, 0, "ABDEFG"},
        {"flags 1 and 8: a node without object is unshared", 0xFFFFFFFF, kWalkSharedOnce | kWalkNodesWithoutObject, 0,
         "ACDEG"},
        {"2|4 on a leaf", 0xFFFFFFFF, kWalkFromStart | kWalkInsideStart, 'G', "G"},
        {"2|4 on a node with two children", 0xFFFFFFFF, kWalkFromStart | kWalkInsideStart, 'A', "ABCD"},
        {"4 alone: the children only", 0xFFFFFFFF, kWalkInsideStart, 'A', "BCD"},
        {"2 alone goes on past the subtree", 0xFFFFFFFF, kWalkFromStart, 'C', "CDFG"},
        {"2 on the root as without it", 0xFFFFFFFF, kWalkFromStart, 'R', "ABCDFG"},
        {"2|4 on a start that does not match", kObjectPolygon, kWalkFromStart | kWalkInsideStart, 'C', "D"},
        {"2|4 on a node without object", 0xFFFFFFFF, kWalkFromStart | kWalkInsideStart, 'E', "F"},
    };
    // One fixture serves all rows, since a walk changes nothing in the scene.
    Fixture fixture;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        C3DNodePos cursor = fixture.scene.GetFirstNode(row.kinds, row.flags, fixture.ByName(row.start), nullptr);
        EXPECT_EQ(Names(fixture.scene, cursor), row.expected);
    }
    // A copy of a cursor walks on its own but shares the visited objects.
    C3DNodePos cursor = fixture.scene.GetFirstNode(0xFFFFFFFF, kWalkSharedOnce, nullptr, nullptr);
    C3DNodePos copy = cursor;
    // The first walk has put the mesh into the set that both cursors share. The copy still returns
    // A, because it stood on A already; it skips B and F, whose object is in the set.
    EXPECT_EQ(Names(fixture.scene, cursor), "ACDG");
    EXPECT_EQ(Names(fixture.scene, copy), "ACDG");
    EXPECT_TRUE(copy.CheckObjectID(fixture.mesh->GetObjectID()));
}

TEST(SceneWalkTest, NewSceneHasOnlyTheRoot) {
    C3DScene scene;
    ASSERT_NE(scene.GetRoot(), nullptr);
    EXPECT_STREQ(scene.GetRoot()->GetName().GetString(), "Scene");
    ASSERT_NE(scene.GetRoot()->GetBaseObject(), nullptr);
    EXPECT_EQ(scene.GetRoot()->GetBaseObject()->GetKindOf(), kObjectGroup);
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
    // The only node is the root, which a walk doesn't return, so the cursor is at its end from the
    // beginning.
    EXPECT_FALSE(cursor.IsInProgress());
    EXPECT_EQ(scene.GetNextNode(cursor), nullptr);
    EXPECT_EQ(scene.GetChildCount(nullptr, 0xFFFFFFFF), 0u);
    // The lookup leaves the root out as the walks do, even for the root's own ID.
    EXPECT_EQ(scene.GetNodeByID(scene.GetRoot()->GetNodeID()), nullptr);
}

// A new scene makes its root group, then the root node, then names it:
// memory refused for the node or its name left the group (and the node)
// behind. Each refusal now leaves neither, and a scene made is whole.
TEST(SceneWalkTest, RefusedMemoryLeavesNoHalfMadeScene) {
    // One pass for each of the two kinds of object that could be left behind. They are told apart
    // by the size of their blocks.
    for (uint64_t const size : {sizeof(C3DGroup), sizeof(C3DSceneNode)}) {
        int made = 0;
        int thrown = 0;
        C3DScene* scene = nullptr;
        RefusedBlockObjects const watch(size);
        RefuseEachBlock([&](uint64_t n) {
            // When Create throws, scene keeps its null from before, so the branch below runs only
            // for a scene that was made in full.
            thrown += CountedMemoryRefusal::Run(n, [&] { scene = C3DScene::Create(); }).threw ? 1 : 0;
            if (scene) {
                ++made;
                EXPECT_EQ(std::string(scene->GetRoot()->GetName()), "Scene") << "block " << n;
                static_cast<CInstanciatedObject*>(scene)->Delete();
                scene = nullptr;
            }
            EXPECT_TRUE(RefusedBlockObjects::alive.empty()) << size << " bytes, block " << n;
        });
        // Guards the test itself: without a single throw, nothing would have been refused and the
        // checks above would prove nothing.
        EXPECT_GT(thrown, 0);
        // The refusals stop after the first run that gets all its memory, so exactly one scene is
        // made.
        EXPECT_EQ(made, 1);
    }
}

TEST(SceneWalkTest, AddNodeFirstOrLastAndRemoveWithoutDelete) {
    Fixture fixture;
    C3DScene& scene = fixture.scene;
    C3DObjectCreator creator;
    C3DSceneNode* const first = Named("X", creator.GetNewGroupObject());
    C3DSceneNode* const last = Named("Y", creator.GetNewGroupObject());
    scene.AddNode(fixture.a, first, false);
    scene.AddNode(fixture.a, last, true);
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkInsideStart, fixture.a, nullptr);
    // X went in first and Y last. D stands between them as C's child, so the walk shows five nodes
    // while the direct children are only four.
    EXPECT_EQ(Names(scene, cursor), "XBCDY");
    EXPECT_EQ(scene.GetDirectChildCount(fixture.a), 4u);
    EXPECT_EQ(last->GetScene(), &scene);

    // Unlinked without delete: the subtree lives on without a scene; the
    // result is the left sibling, or the parent for a first child.
    EXPECT_EQ(scene.RemoveNode(fixture.c, false), fixture.b);
    // Unlinking C has to reach the whole branch: C, the node D below it and the object D holds.
    // Any of them left with the old scene would point to it after it is gone.
    EXPECT_EQ(fixture.c->GetScene(), nullptr);
    EXPECT_EQ(fixture.d->GetScene(), nullptr);
    EXPECT_EQ(fixture.d->GetBaseObject()->GetScene(), nullptr);
    EXPECT_EQ(scene.RemoveNode(first, false), fixture.a);
    // The cursor used before has run to its end, so a new one is needed. X and C are out, C having
    // taken D along, which leaves B and Y.
    cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkInsideStart, fixture.a, nullptr);
    EXPECT_EQ(Names(scene, cursor), "BY");
    EXPECT_FALSE(scene.IsNodeInScene(fixture.d));
    // Handed back to the scene, which frees them.
    scene.AddNode(nullptr, fixture.c, true);
    scene.AddNode(nullptr, first, true);
    EXPECT_EQ(fixture.d->GetScene(), &scene);
    EXPECT_TRUE(scene.IsNodeInScene(fixture.d));
    EXPECT_TRUE(scene.IsChildNode(fixture.c, fixture.d));
    EXPECT_FALSE(scene.IsChildNode(fixture.e, fixture.d));
}

TEST(SceneWalkTest, WalksThatRemoveWhatTheyReturnGoOnAfterTheSubtree) {
    // In the first row A is returned and removed with B, C and D. The walk goes on behind them,
    // passes E for want of an object, and takes F and G. So "AFG" is returned and only E is left.
    struct Row {
        char const* what;
        unsigned int flags;
        char const* removed;  // names removed when returned; null: all
        char const* returned;
        char const* remaining;
    } const rows[] = {
        {"remove everything returned", 0, nullptr, "AFG", "E"},
        {"with nodes without object: the whole tree", kWalkNodesWithoutObject, nullptr, "AEG", ""},
        {"E whose left sibling A has children", kWalkNodesWithoutObject, "E", "ABCDEG", "ABCDG"},
        {"a first child", 0, "B", "ABCDFG", "ACDEFG"},
        {"a last child inside a subtree", 0, "D", "ABCDFG", "ABCEFG"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row deletes nodes, so each needs a tree of its own.
        Fixture fixture;
        C3DScene& scene = fixture.scene;
        std::string returned;
        C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, row.flags, nullptr, nullptr);
        while (C3DSceneNode* node = scene.GetNextNode(cursor)) {
            // Copied now, because the node may be deleted a few lines below.
            std::string const name = node->GetName().GetString();
            returned += name;
            // The names are single letters, so searching the text tells whether the name is on the
            // list. The removal gets the cursor too: with A gone the next node due, B, is gone as
            // well, and the cursor has to be moved on.
            if (!row.removed || std::string(row.removed).find(name) != std::string::npos) {
                EXPECT_TRUE(scene.RemoveNode(node, cursor, true));
            }
        }
        EXPECT_EQ(returned, row.returned);
        C3DNodePos rest = scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
        EXPECT_EQ(Names(scene, rest), row.remaining);
    }
}

TEST(SceneWalkTest, RemovingInsideALimitEndsWhenTheLimitIsEmpty) {
    Fixture fixture;
    C3DScene& scene = fixture.scene;
    // kWalkInsideStart alone bounds the walk to what lies below C, and D is all there is.
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkInsideStart, fixture.c, nullptr);
    EXPECT_EQ(scene.GetNextNode(cursor), fixture.d);
    scene.RemoveNode(fixture.d, cursor, true);
    // With D deleted nothing is left inside the limit. The cursor must end there and not run on to
    // E, F or G.
    EXPECT_FALSE(cursor.IsInProgress());
    EXPECT_EQ(scene.GetDirectChildCount(fixture.c), 0u);
}

TEST(SceneWalkTest, FilterAndObjectIDsSkipNodes) {
    Fixture fixture;
    C3DScene& scene = fixture.scene;
    // The current node A is not selected: the filter skips it at once.
    C3DFilter selected(kFilterNeedsSelected);
    C3DNodePos cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    cursor.SetFilter(&selected);
    // Setting a filter also moves a cursor whose current node fails it. Otherwise A would still be
    // returned first.
    EXPECT_EQ(Names(scene, cursor), "D");
    C3DFilter visible(kFilterSkipHidden);
    cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    cursor.SetFilter(&visible);
    EXPECT_EQ(Names(scene, cursor), "ACDFG");

    // A caller that replaces the shared mesh at A skips its other sharers.
    cursor = scene.GetFirstNode(0xFFFFFFFF, kWalkSharedOnce, nullptr, nullptr);
    unsigned int const shared = fixture.mesh->GetObjectID();
    unsigned int const own = fixture.g->GetObjectID();
    // The cursor stands on A, so A's mesh is in the set before any node has been returned. G's
    // mesh is not, as the walk hasn't got there.
    EXPECT_TRUE(cursor.CheckObjectID(shared));
    EXPECT_FALSE(cursor.CheckObjectID(own));
    cursor.AddObjectID(shared);
    // Adding the object of the current node moves the cursor on at once: past A, then past B,
    // which shares the mesh, to C.
    EXPECT_EQ(cursor.GetNode(), fixture.c);
    // An unshared object is returned whatever the set holds.
    cursor.AddObjectID(own);
    EXPECT_TRUE(cursor.CheckObjectID(own));
    EXPECT_EQ(Names(scene, cursor), "CDG");
    // Without a visited set there is nothing to add to.
    cursor = scene.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    cursor.AddObjectID(shared);
    // The cursor was made without kWalkSharedOnce and has no set, so the ID is dropped and the
    // cursor stays on A.
    EXPECT_FALSE(cursor.CheckObjectID(shared));
    EXPECT_EQ(cursor.GetNode(), fixture.a);
}

TEST(SceneWalkTest, FilterRules) {
    Fixture fixture;
    C3DObject* const empty = new C3DObject;
    // H does hold an object, but one flagged as empty. kFilterNeedsObject has to turn it away just
    // as it does E, which holds none.
    empty->SetFlag(kObjectEmpty, true);
    C3DSceneNode* const hollow = Named("H", empty);
    fixture.scene.AddNode(nullptr, hollow, true);
    struct Row {
        unsigned int flags;
        C3DSceneNode* node;
        bool passes;
    } const rows[] = {
        {0, fixture.e, true},
        {kFilterNeedsObject, fixture.e, false},
        {kFilterNeedsObject, hollow, false},
        {kFilterNeedsObject, fixture.a, true},
        {kFilterSkipHidden, fixture.b, false},
        {kFilterSkipHidden, fixture.a, true},
        {kFilterNeedsSelected, fixture.a, false},
        {kFilterNeedsSelected, fixture.d, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.node->GetName().GetString());
        // The static form and the filter object must give the same answer for the same flags and
        // node.
        EXPECT_EQ(C3DFilter::ProcessNode(row.flags, row.node), row.passes);
        EXPECT_EQ(C3DFilter(row.flags).ProcessNode(row.node), row.passes);
    }
}

TEST(SceneWalkTest, DeleteNodesDeletesExactlyWhatTheFilterAccepts) {
    // E outlives the rows that start at the root because the deleting walk doesn't return nodes
    // without an object. F is deleted from under it. A start node is part of what is deleted: from
    // C both C and D go, which leaves "ABEFG".
    struct Row {
        unsigned int filterFlags;
        bool withFilter;
        char start;
        char const* remaining;
    } const rows[] = {
        // Flag 2 rejects hidden nodes, so the visible ones go; B is hidden
        // but goes with its parent A.
        {kFilterSkipHidden, true, 0, "E"},
        {kFilterNeedsSelected, true, 0, "ABCEFG"},
        {0, false, 0, "E"},
        {0, false, 'C', "ABEFG"},
        {kFilterSkipHidden, true, 'A', "EFG"},
        {kFilterNeedsSelected, true, 'A', "ABCEFG"},
    };
    for (Row const& row : rows) {
        Fixture fixture;
        C3DFilter filter(row.filterFlags);
        EXPECT_TRUE(fixture.scene.DeleteNodes(fixture.ByName(row.start), row.withFilter ? &filter : nullptr));
        // Nodes without an object have to be listed here, or E would never show among those that
        // remain.
        C3DNodePos rest = fixture.scene.GetFirstNode(0xFFFFFFFF, kWalkNodesWithoutObject, nullptr, nullptr);
        EXPECT_EQ(Names(fixture.scene, rest), row.remaining) << row.filterFlags << " from " << row.start;
    }
    // Only the hidden node of a flat list stays with flag 2.
    C3DScene flat;
    C3DSceneNode* const hidden = Named("Q", MakeObject(Cube()));
    hidden->SetFlag(kNodeHidden, true);
    flat.AddNode(nullptr, Named("P", MakeObject(Cube())), true);
    flat.AddNode(nullptr, hidden, true);
    flat.AddNode(nullptr, Named("R", MakeObject(Cube())), true);
    C3DFilter visible(kFilterSkipHidden);
    flat.DeleteNodes(nullptr, &visible);
    C3DNodePos rest = flat.GetFirstNode(0xFFFFFFFF, 0, nullptr, nullptr);
    EXPECT_EQ(Names(flat, rest), "Q");
}

TEST(SceneWalkTest, SortByDepthAndLookups) {
    Fixture fixture;
    C3DScene& scene = fixture.scene;
    C3DSceneNodeArray nodes;
    nodes.Add(fixture.d);
    nodes.Add(fixture.a);
    nodes.Add(nullptr);
    nodes.Add(fixture.f);
    nodes.Add(fixture.g);
    C3DScene::SortNodesByDepth(nodes);
    // The depths are -1 for null, 0 for A and G, 1 for F and 2 for D. A was added before G and
    // stays in front of it.
    EXPECT_EQ(Names(nodes), "-AGFD");
    EXPECT_EQ(C3DScene::GetChildDepth(fixture.d), 2);
    EXPECT_EQ(C3DScene::GetChildDepth(scene.GetRoot()), -1);
    EXPECT_EQ(C3DScene::GetChildDepth(nullptr), -1);

    EXPECT_EQ(scene.GetNodeByID(fixture.d->GetNodeID()), fixture.d);
    // E holds no object, so the lookup doesn't find it, although it is in the scene.
    EXPECT_EQ(scene.GetNodeByID(fixture.e->GetNodeID()), nullptr);
    EXPECT_EQ(scene.GetNodeByID(kNoObjectID), nullptr);
    EXPECT_EQ(scene.GetObjectByID(fixture.mesh->GetObjectID()), fixture.mesh);
    EXPECT_EQ(scene.GetObjectByID(fixture.g->GetObjectID()), fixture.g->GetBaseObject());
    EXPECT_EQ(scene.GetObjectByID(kNoObjectID), nullptr);

    unsigned int const shared = fixture.mesh->GetObjectID();
    // The result is the number of nodes found, and the array lists them in the order of the tree.
    EXPECT_EQ(scene.GetInstancesByID(nullptr, shared, nodes, true), 3);
    EXPECT_EQ(Names(nodes), "ABF");
    EXPECT_EQ(scene.GetInstancesByID(fixture.a, shared, nodes, true), 1);  // A itself left out
    EXPECT_EQ(Names(nodes), "B");
    EXPECT_EQ(scene.GetInstancesByID(nullptr, kNoObjectID, nodes, true), 0);
    // Found through a node this time. The call before cleared the array and added nothing, so
    // leaving out the clearing still gives just the three.
    EXPECT_EQ(scene.GetInstancesByID(nullptr, fixture.f, nodes, false), 3);
    EXPECT_EQ(Names(nodes), "ABF");
    EXPECT_EQ(scene.GetInstancesByID(nullptr, fixture.d, nodes, true), 1);
    EXPECT_EQ(Names(nodes), "D");
    // The cast chooses the overload that takes a node; a bare nullptr wouldn't say whether a node
    // or an ID is meant.
    EXPECT_EQ(scene.GetInstancesByID(nullptr, static_cast<C3DSceneNode*>(nullptr), nodes, true), 0);

    // Here the start node counts too, unlike in GetInstancesByID: A is in the result along with B
    // and D.
    EXPECT_EQ(scene.GetNodesByType(fixture.a, kObjectPolygon, nodes, false, true), 3);
    EXPECT_EQ(Names(nodes), "ABD");
    // With the first flag true a shared object is reported once, at the first node that holds it:
    // A stands for B and F.
    EXPECT_EQ(scene.GetNodesByType(nullptr, kObjectPolygon, nodes, true, true), 3);
    EXPECT_EQ(Names(nodes), "ADG");
    // Nothing is cleared, so C is appended to the three meshes, and the result is the size of the
    // whole array.
    EXPECT_EQ(scene.GetNodesByType(nullptr, kObjectGroup, nodes, false, false), 4);
    EXPECT_EQ(Names(nodes), "ADGC");

    EXPECT_EQ(scene.GetNodesByMaterial(nullptr, Fixture::kMaterial1, nodes, true), 4);
    EXPECT_EQ(Names(nodes), "ABFG");
    EXPECT_EQ(scene.GetNodesByMaterial(fixture.a, Fixture::kMaterial2, nodes, true), 1);
    EXPECT_EQ(Names(nodes), "D");
    EXPECT_EQ(scene.GetNodesByMaterial(nullptr, kNoObjectID, nodes, true), 0);

    CMaterialUseMap uses;
    // The result is the number of different materials, and the map gives for each the number of
    // nodes that use it.
    EXPECT_EQ(scene.GetMaterials(nullptr, uses, true), 2);
    unsigned int count = 0;
    EXPECT_TRUE(uses.Find(Fixture::kMaterial1, count));
    EXPECT_EQ(count, 4u);  // every sharing node counts
    EXPECT_TRUE(uses.Find(Fixture::kMaterial2, count));
    EXPECT_EQ(count, 1u);
    // Cleared and taken again from C down: only D's material is left, with one user.
    EXPECT_EQ(scene.GetMaterials(fixture.c, uses, true), 1);
    EXPECT_TRUE(uses.Find(Fixture::kMaterial2, count));
    EXPECT_EQ(count, 1u);

    // Six nodes hold an object: all but E. Five of these are meshes, as C is a group. For a start
    // node only what lies below it counts, so A has 3.
    EXPECT_EQ(scene.GetChildCount(nullptr, 0xFFFFFFFF), 6u);
    EXPECT_EQ(scene.GetChildCount(nullptr, kObjectGeometric), 5u);
    EXPECT_EQ(scene.GetChildCount(fixture.a, 0xFFFFFFFF), 3u);
    // Direct children are counted whether or not they hold an object: A, E and G.
    EXPECT_EQ(scene.GetDirectChildCount(nullptr), 3u);
    EXPECT_EQ(scene.GetChildNode(nullptr), fixture.a);
    EXPECT_EQ(C3DScene::GetRightNode(fixture.a), fixture.e);
}

// The order a depth sort keeps: shallower first, entries of one depth in
// their given order, repeats and entries whose ancestors came before
// included, the root and null at -1, a node outside the scene counted from
// the top of its own branch. (It pins the order the sort had before its
// depths were taken once per node.)
TEST(SceneWalkTest, SortByDepthKeepsTheGivenOrderWithinADepth) {
    Fixture fixture;
    C3DSceneNodeArray nodes;
    // The '\0' added at the end makes ByName return null, so the array ends with a null entry
    // after the root.
    for (char name : std::string("DCADBGR") + '\0')
        nodes.Add(fixture.ByName(name));
    C3DScene::SortNodesByDepth(nodes);
    // Root and null share depth -1 and keep their order, then come A and G at 0, C and B at 1, and
    // both entries of D at 2. C stays before B because it was given first.
    EXPECT_EQ(Names(nodes), "Scene-AGCBDD");

    // Taken out, E is the top of its own branch and counts as -1, as the root does. F below it is
    // at 0, level with A.
    fixture.scene.RemoveNode(fixture.e, false);
    nodes.RemoveAll();
    for (C3DSceneNode* node : {fixture.f, fixture.e, fixture.a})
        nodes.Add(node);
    C3DScene::SortNodesByDepth(nodes);
    EXPECT_EQ(Names(nodes), "EFA");
    // E goes back to the scene, which then frees it together with F.
    fixture.scene.AddNode(nullptr, fixture.e, true);
}

TEST(SceneWalkTest, SelectVariants) {
    // D is selected to begin with, so its letter shows whether the old selection was dropped: it
    // stays in the row with kSelectKeep. In the row for A with both flags, the subtree gives A to
    // D, and A's mesh adds F from outside it.
    struct Row {
        char node;
        unsigned int flags;
        char const* selected;
    } const rows[] = {
        {'A', kSelectInstances, "ABF"},
        {'G', kSelectKeep | kSelectInstances, "DG"},
        {'A', kSelectSubtree, "ABCD"},
        {'C', kSelectSubtree | kSelectInstances, "CD"},
        {'A', kSelectSubtree | kSelectInstances, "ABCDF"},
        {'E', 0, ""},  // E has no object, so no walk returns it
        {0, 0, "D"},   // a null node changes nothing
    };
    for (Row const& row : rows) {
        // A new fixture brings back the first selection, D alone, for every row.
        Fixture fixture;
        fixture.scene.Select(fixture.ByName(row.node), row.flags);
        C3DSceneNodeArray nodes;
        fixture.scene.GetSelectedNodes(nodes, 0xFFFFFFFF);
        EXPECT_EQ(Names(nodes), row.selected) << row.node << " " << row.flags;
    }
    Fixture fixture;
    C3DSceneNodeArray nodes;
    // D is selected, but it is a mesh, so asking for groups finds nothing until C is selected.
    EXPECT_FALSE(fixture.scene.IsNodeSelected(kObjectGroup));
    fixture.scene.SelectAll();
    EXPECT_EQ(fixture.scene.GetSelectedNodes(nodes, kObjectGroup), 1);
    EXPECT_TRUE(fixture.scene.IsNodeSelected(kObjectGroup));
    C3DScene::Unselect(fixture.c);
    EXPECT_FALSE(fixture.scene.IsNodeSelected(kObjectGroup));
    fixture.scene.SelectNone();
    EXPECT_FALSE(fixture.scene.IsNodeSelected(0xFFFFFFFF));
}

TEST(SceneWalkTest, CountsAddEverySharingNode) {
    Fixture fixture;
    // Five mesh nodes of a cube (8 points, 12 triangles), three sharing one.
    EXPECT_EQ(fixture.scene.GetPointNbr(), 40);
    EXPECT_EQ(fixture.scene.GetFaceNbr(), 60);
    // The result is the number of nodes that got a mesh of their own. Only B lies below A and
    // shares, so the mesh goes from three holders to two.
    EXPECT_EQ(fixture.scene.DeleteInstanciation(fixture.a), 1);  // B; A left out
    EXPECT_EQ(fixture.mesh->GetInstanceCount(), 2);
    EXPECT_EQ(fixture.scene.DeleteInstanciation(nullptr), 1);  // A; F then holds it alone
    EXPECT_EQ(fixture.mesh->GetInstanceCount(), 1);
    // The totals were counted per node all along, so giving nodes their own copies doesn't change
    // them.
    EXPECT_EQ(fixture.scene.GetPointNbr(), 40);
}

// The tolerance is absolute, 1e-5 per entry, as the matrices compared have gone through products
// and inverses in float. The message names the row and column that differ.
void ExpectNear(C4x4TMatrix<float> const& a, C4x4TMatrix<float> const& b) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(a.m[r][c], b.m[r][c], 1e-5f) << r << "," << c;
}

TEST(SceneParentingTest, ChangeNodeParentKeepsThePlacementAndOnlyRewritesMatrixKeys) {
    C3DScene scene;
    C3DObjectCreator creator;
    C3DSceneNode* const from = Named("from", creator.GetNewGroupObject());
    C3DSceneNode* const to = Named("to", creator.GetNewGroupObject());
    C3DSceneNode* const node = Named("node", MakeObject(Cube()));
    scene.AddNode(nullptr, from, true);
    scene.AddNode(nullptr, to, true);
    scene.AddNode(from, node, true);
    C4x4TMatrix<float> fromMatrix;
    fromMatrix.SetTranslation(1, 0, 0);
    from->AddKey(0, new C3DMatrixKey(fromMatrix));
    // A quarter turn about z and a move.
    C4x4TMatrix<float> toMatrix;
    // The upper entries turn x onto y and y onto -x, and the last column moves by (3, 0, -2). With
    // a turn in it, the new parent can't be made up for by adding translations.
    toMatrix.m[0][0] = 0, toMatrix.m[0][1] = -1, toMatrix.m[1][0] = 1, toMatrix.m[1][1] = 0;
    toMatrix.m[0][3] = 3, toMatrix.m[2][3] = -2;
    to->AddKey(0, new C3DMatrixKey(toMatrix));
    C4x4TMatrix<float> own;
    own.SetTranslation(0, 0, 2);
    node->AddKey(0, new C3DMatrixKey(own));
    // The node gets a translation key beside its matrix key, to see which of the two the change of
    // parent rewrites.
    C3DVectorKey* const translation = static_cast<C3DVectorKey*>(node->CreateKey(0, kKeyTranslate, 0));
    ASSERT_NE(translation, nullptr);
    translation->SetVector(C3DTVector<float>(0, 5, 0));

    C4x4TMatrix<float> before;
    node->GetNodeTM(0, before, true);
    // To stay in place the node must take in the old parent's matrix and the inverse of the new
    // one. That goes into its matrix key; the translation key keeps its y of 5.
    EXPECT_TRUE(scene.ChangeNodeParent(to, node));
    EXPECT_EQ(C3DScene::GetParent(node), to);
    C4x4TMatrix<float> after;
    node->GetNodeTM(0, after, true);
    ExpectNear(before, after);
    C3DVectorKey const* const kept = static_cast<C3DVectorKey const*>(node->GetKey(0, kKeyExact, kKeyTranslate));
    ASSERT_NE(kept, nullptr);
    EXPECT_FLOAT_EQ(kept->GetVector().y, 5.0f);
    // The key at time 0 was rewritten and no second one added.
    EXPECT_EQ(node->GetKeyNbr(kKeyMatrix), 1u);
    EXPECT_FALSE(scene.ChangeNodeParent(to, nullptr));

    // Without matrix keys one is made; to the root.
    C3DSceneNode* const bare = Named("bare", MakeObject(Cube()));
    scene.AddNode(to, bare, true);
    bare->GetNodeTM(0, before, true);
    EXPECT_TRUE(scene.ChangeNodeParent(nullptr, bare));
    EXPECT_EQ(C3DScene::GetParent(bare), scene.GetRoot());
    // bare had no keys at all, but losing its turned parent would move it. The one key made here
    // carries what that parent did.
    EXPECT_EQ(bare->GetKeyNbr(kKeyMatrix), 1u);
    bare->GetNodeTM(0, after, true);
    ExpectNear(before, after);
}

// far (turned, scaled by farScale, moved by farX along x) > keyed (moving
// and turning) > node, or far > node, beside other (turned and moved); the
// node's world placement at times 0 and 10 must survive a move.
struct ParentingTree {
    // The members are built in this order: the creator has to exist before the nodes, whose
    // objects it makes. The nodes belong to nobody until the constructor links them into the
    // scene.
    C3DScene scene;
    C3DObjectCreator creator;
    C3DSceneNode* const far = Named("far", creator.GetNewGroupObject());
    C3DSceneNode* const keyed = Named("keyed", creator.GetNewGroupObject());
    C3DSceneNode* const other = Named("other", creator.GetNewGroupObject());
    C3DSceneNode* const node = Named("node", MakeObject(Cube()));

    ParentingTree(float farScale, float farX, bool underFar) {
        scene.AddNode(nullptr, far, true);
        scene.AddNode(far, keyed, true);
        // underFar puts the node right below far, so that its parent is a top node and its
        // grandparent is the scene's root.
        scene.AddNode(underFar ? far : keyed, node, true);
        scene.AddNode(nullptr, other, true);
        C4x4TMatrix<float> matrix;
        matrix.InitRotation(0.7, 1, 0, 0);
        matrix.PostScale(farScale, farScale, farScale);
        // Written after the turn and the scale, so the move is exactly farX.
        matrix.m[0][3] = farX;
        far->AddKey(0, new C3DMatrixKey(matrix));
        for (int time : {0, 10}) {
            auto* const move = static_cast<C3DVectorKey*>(keyed->CreateKey(time, kKeyTranslate, 0));
            // At time 0 keyed is at (0, 2, 0) and not turned. At time 10 it is at (10, 2, 0) and
            // turned by 1 radian about z. A single matrix key on the moved node couldn't match
            // both times.
            move->SetVector(C3DTVector<float>(float(time), 2, 0));
            keyed->AddKey(time, new C3DRotateKey(float(time) * 0.1f, C3DTVector<float>(0, 0, 1)));
        }
        matrix.InitRotation(-1.1, 0, 1, 0);
        matrix.m[2][3] = 7;
        other->AddKey(0, new C3DMatrixKey(matrix));
        // The node itself has only this translation and no matrix key, so a move has to make the
        // matrix keys it needs.
        auto* const own = static_cast<C3DVectorKey*>(node->CreateKey(0, kKeyTranslate, 0));
        own->SetVector(C3DTVector<float>(0, 0, 3));
    }

    // Takes the node's world matrix at both key times, runs the move and compares. The root's keys
    // are included, so a move that counts them in by mistake shows.
    template <class Move>
    void ExpectKeptBy(std::string const& what, Move move) {
        C4x4TMatrix<float> before[2], after[2];
        node->GetNodeTM(0, before[0], true);
        node->GetNodeTM(10, before[1], true);
        move();
        node->GetNodeTM(0, after[0], true);
        node->GetNodeTM(10, after[1], true);
        SCOPED_TRACE(what);
        ExpectNear(before[0], after[0]);
        ExpectNear(before[1], after[1]);
    }
};

TEST(SceneParentingTest, ChangeNodeParentKeepsThePlacementOfEveryOldAncestor) {
    // far (moved by 100 and turned) > keyed (moving and turning) > node; the
    // node goes to the root and to a turned node beside far.
    for (bool toRoot : {true, false}) {
        // Scale 1 leaves a turn and a move only. The tree is built anew for each target, as the
        // first move has already changed the node's keys.
        ParentingTree tree(1, 100, false);
        tree.ExpectKeptBy(toRoot ? "to the root" : "to a turned node", [&] {
            EXPECT_TRUE(tree.scene.ChangeNodeParent(toRoot ? nullptr : tree.other, tree.node));
        });
    }
}

// Pivots only move their node's own geometry, and the root's matrix stays
// above the whole scene: neither may shift a node that changes parent, nor
// one lifted to its grandparent with its parent's keys merged in.
TEST(SceneParentingTest, ChangingParentKeepsThePlacementWithPivotsAndRootKeys) {
    // The bits of pivoted follow the order of the pivotable array below: bit 0 is far, bit 3 the
    // node, and 15 gives a pivot to all four.
    struct Row {
        char const* what;
        bool rootKeys;
        unsigned pivoted;  // nodes given a pivot: 1 far, 2 keyed, 4 other, 8 node
        bool underFar;     // the node's parent is far, not keyed
    };
    Row const rows[] = {
        {"no pivot", false, 0, false},
        {"old parent pivot", false, 2, false},
        {"old grandparent pivot", false, 1, false},
        {"new parent pivot", false, 4, false},
        {"node pivot", false, 8, false},
        {"root keys", true, 0, false},
        {"everything", true, 15, false},
        {"root keys, parent at the top", true, 0, true},
        {"parent at the top with a pivot", false, 1, true},
        {"everything, parent at the top", true, 15, true},
    };
    // Two moves through ChangeNodeParent and one by hand: a lift merges the parent's keys into the
    // node and hangs it under its grandparent.
    enum Move { kToRoot, kToOther, kLift };
    for (Row const& row : rows) {
        for (Move move : {kToRoot, kToOther, kLift}) {
            ParentingTree tree(2, 10, row.underFar);
            if (row.rootKeys) {
                auto* const root = static_cast<C3DVectorKey*>(tree.scene.GetRoot()->CreateKey(0, kKeyTranslate, 0));
                root->SetVector(C3DTVector<float>(100, 0, 5));
            }
            C3DSceneNode* const pivotable[] = {tree.far, tree.keyed, tree.other, tree.node};
            for (unsigned i = 0; i < 4; ++i) {
                if (!(row.pivoted & (1u << i)))
                    continue;
                auto* const pivot = static_cast<C3DVectorKey*>(pivotable[i]->CreateKey(0, kKeyPivot, 0));
                // Each pivot is different, (1, 2, 3) for far up to (4, 2, 12) for the node, so
                // that using the wrong node's pivot can't come out right by chance.
                pivot->SetVector(C3DTVector<float>(float(i + 1), 2, float(3 * i + 3)));
            }

            char const* const how = move == kToRoot ? ", to the root" : move == kToOther ? ", to other" : ", lifted";
            tree.ExpectKeptBy(std::string(row.what) + how, [&] {
                if (move != kLift) {
                    EXPECT_TRUE(tree.scene.ChangeNodeParent(move == kToRoot ? nullptr : tree.other, tree.node));
                    return;
                }
                // Both are read before the node is unlinked, since afterwards it has no parent to
                // ask for.
                C3DSceneNode* const parent = C3DScene::GetParent(tree.node);
                C3DSceneNode* const grandparent = C3DScene::GetParent(parent);
                // The merge has to come before the removal: it puts the parent's matrices into the
                // node's keys, and only then can the node do without that parent.
                EXPECT_TRUE(tree.scene.MergeMatrixKeyframes(parent, tree.node));
                // Unlinked without delete, because the same node is added again right below.
                tree.scene.RemoveNode(tree.node, false);
                tree.scene.AddNode(tree.scene.IsSceneRoot(grandparent) ? nullptr : grandparent, tree.node, false);
            });
        }
    }
}

// Moving a keyed child out gives its old parent matrix keys at the child's
// key times; a mirrored, turned parent must stay mirrored and turned at
// each of them, and so must what it still holds.
TEST(SceneParentingTest, ChangeNodeParentLeavesAMirroredParentInPlace) {
    C3DScene scene;
    C3DObjectCreator creator;
    C3DSceneNode* const mirror = Named("mirror", creator.GetNewGroupObject());
    C3DSceneNode* const stays = Named("stays", MakeObject(Cube()));
    C3DSceneNode* const leaves = Named("leaves", MakeObject(Cube()));
    scene.AddNode(nullptr, mirror, true);
    scene.AddNode(mirror, stays, true);
    scene.AddNode(mirror, leaves, true);
    C4x4TMatrix<float> matrix;
    matrix.InitRotation(0.7, 0, 0, 1);
    // A scale of -1 along x mirrors the parent. Such a matrix can't be expressed as a turn and a
    // move alone, so the new keys must keep the sign.
    matrix.PostScale(-1, 1, 1);
    matrix.m[0][3] = 5;
    mirror->AddKey(0, new C3DMatrixKey(matrix));
    // Keys at 0 and 10, while mirror has one at 0 only. The time 10 is what mirror gains from the
    // move.
    for (int time : {0, 10}) {
        auto* const move = static_cast<C3DVectorKey*>(leaves->CreateKey(time, kKeyTranslate, 0));
        move->SetVector(C3DTVector<float>(1, float(time), 0));
    }

    C4x4TMatrix<float> before[2], after[2];
    stays->GetNodeTM(0, before[0], true);
    // Time 5 lies between the keys of the child, so this compares a placement that is interpolated
    // both before and after.
    leaves->GetNodeTM(5, before[1], true);
    EXPECT_TRUE(scene.ChangeNodeParent(nullptr, leaves));
    // The key at 0 it had, and one at 10 for the child's second key.
    EXPECT_EQ(mirror->GetKeyNbr(kKeyMatrix), 2u);
    // stays has no keys of its own, so its placement shows whether mirror is still where it was.
    stays->GetNodeTM(0, after[0], true);
    leaves->GetNodeTM(5, after[1], true);
    ExpectNear(before[0], after[0]);
    ExpectNear(before[1], after[1]);
}

// The tree refuses such a move, so the keys must not take it either.
TEST(SceneParentingTest, ChangeNodeParentUnderItselfIsRefusedAndChangesNothing) {
    C3DScene scene;
    C3DObjectCreator creator;
    C3DSceneNode* const top = Named("top", creator.GetNewGroupObject());
    C3DSceneNode* const middle = Named("middle", creator.GetNewGroupObject());
    C3DSceneNode* const leaf = Named("leaf", MakeObject(Cube()));
    scene.AddNode(nullptr, top, true);
    scene.AddNode(top, middle, true);
    scene.AddNode(middle, leaf, true);
    C4x4TMatrix<float> matrix;
    matrix.InitRotation(0.5, 0, 0, 1);
    matrix.m[0][3] = 4;
    for (C3DSceneNode* node : {top, middle})
        node->AddKey(0, new C3DMatrixKey(matrix));
    // A second kind of key at another time, so that middle has more than one key that a refused
    // move could disturb.
    auto* const move = static_cast<C3DVectorKey*>(middle->CreateKey(10, kKeyTranslate, 0));
    move->SetVector(C3DTVector<float>(0, 3, 0));

    struct Row {
        const char* name;
        C3DSceneNode* parent;
        C3DSceneNode* node;
    } const rows[] = {
        {"under itself", middle, middle},
        {"under its child", leaf, middle},
        {"under its grandchild", leaf, top},
        {"the root to the root", nullptr, scene.GetRoot()},
    };
    // All rows use the same tree: each move is refused and must leave it as it was for the next.
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        C4x4TMatrix<float> before[2], after[2];
        // leaf lies below both top and middle, so a changed key on either of them would move it.
        leaf->GetNodeTM(0, before[0], true);
        leaf->GetNodeTM(10, before[1], true);
        unsigned int const keys = row.node->GetKeyNbr(0);
        EXPECT_FALSE(scene.ChangeNodeParent(row.parent, row.node));
        EXPECT_EQ(row.node->GetKeyNbr(0), keys);
        EXPECT_EQ(C3DScene::GetParent(middle), top);
        EXPECT_EQ(C3DScene::GetParent(leaf), middle);
        leaf->GetNodeTM(0, after[0], true);
        leaf->GetNodeTM(10, after[1], true);
        ExpectNear(before[0], after[0]);
        ExpectNear(before[1], after[1]);
    }
}

TEST(SceneParentingTest, MergeMatrixKeyframesMakesKeysAtBothNodesTimes) {
    C3DScene scene;
    C3DObjectCreator creator;
    C3DSceneNode* const parent = Named("parent", creator.GetNewGroupObject());
    C3DSceneNode* const node = Named("node", MakeObject(Cube()));
    scene.AddNode(nullptr, parent, true);
    scene.AddNode(parent, node, true);
    C4x4TMatrix<float> moved;
    moved.SetTranslation(0, 0, 0);
    // The parent goes from 0 to 10 along x between times 0 and 10, while the node's only key is at
    // 5. Neither has a key at all three times.
    parent->AddKey(0, new C3DMatrixKey(moved));
    moved.SetTranslation(10, 0, 0);
    parent->AddKey(10, new C3DMatrixKey(moved));
    moved.SetTranslation(0, 1, 0);
    node->AddKey(5, new C3DMatrixKey(moved));
    EXPECT_TRUE(scene.MergeMatrixKeyframes(parent, node));
    for (C3DSceneNode* who : {parent, node}) {
        // Both nodes end with keys at 0, 5 and 10, the times of the two put together: the parent
        // gains 5, the node gains 0 and 10.
        EXPECT_EQ(who->GetKeyNbr(kKeyMatrix), 3u);
        for (int time : {0, 5, 10}) {
            EXPECT_NE(who->GetKey(time, kKeyExact, kKeyMatrix), nullptr) << time;
        }
    }
    // The node's key at 10 took the parent's matrix in front.
    C3DMatrixKey const* const late = static_cast<C3DMatrixKey const*>(node->GetKey(10, kKeyExact, kKeyMatrix));
    // At time 10 the parent is at x = 10 and the node adds nothing along x, so the merged key
    // holds 10.
    EXPECT_FLOAT_EQ(late->ToMatrix().m[0][3], 10.0f);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(SceneSettingsTest, UnitsAndScale) {
    C3DScene scene;
    EXPECT_FALSE(scene.IsUnitDefined());
    EXPECT_EQ(scene.GetUnit(), 0u);
    EXPECT_EQ(scene.GetScaleFactor(), 1.0);
    EXPECT_EQ(scene.ConvertToUnit(5.0), 5.0);
    scene.SetScaleFactor(0.0);  // ignored
    EXPECT_FALSE(scene.IsUnitDefined());
    // 1.0 is the value already returned by default, but setting it counts as defining the unit.
    // Zero did not.
    scene.SetScaleFactor(1.0);
    EXPECT_TRUE(scene.IsUnitDefined());
    scene.SetUnit(kUnitMetre);
    scene.SetScaleFactor(2.0);
    // 250 centimetres are 2.5 metres, and the scale factor 2 makes that 5.
    EXPECT_DOUBLE_EQ(scene.ConvertToUnit(250.0), 5.0);
    scene.SetScaleFactor(0.0);
    // Zero is refused here too, so the factor set before stays.
    EXPECT_EQ(scene.GetScaleFactor(), 2.0);

    // The last two rows are codes that stand for no unit and count as centimetres, like an
    // undefined one. The factors are compared exactly, so they may not carry a rounding error.
    struct Row {
        unsigned int unit;
        double centimetres;
    } const rows[] = {{kUnitUndefined, 1}, {kUnitNanometre, 1e-7}, {kUnitMillimetre, 0.1}, {kUnitKilometre, 100000},
                      {kUnitInch, 2.54}, {kUnitFoot, 30.48}, {kUnitYard, 91.44}, {kUnitMile, 160934.4}, {11, 1},
                      {0xFFFFFFFF, 1}};
    for (Row const& row : rows) EXPECT_EQ(C3DScene::GetUnitFactor(row.unit), row.centimetres) << row.unit;
}

TEST(SceneSettingsTest, SmoothAngleAndMode) {
    float const preference = C3DPreferences::Get3DPreferences()->GetSmoothAngle();
    C3DScene scene;
    // 3.2 radians are about 183.3 degrees, so nothing is stored. The checks look at the custom
    // data, since the getter would give the preference either way.
    scene.SetSmoothAngle(3.2f, false);  // over 180.01 degrees
    EXPECT_FALSE(scene.GetCustomData().HasData(kSceneSmoothAngleKey));
    scene.SetSmoothAngle(-0.5f, false);
    EXPECT_FALSE(scene.GetCustomData().HasData(kSceneSmoothAngleKey));
    // A NaN fails every comparison, so a range check written the wrong way round would let it
    // through.
    scene.SetSmoothAngle(std::nanf(""), true);
    EXPECT_FALSE(scene.GetCustomData().HasData(kSceneSmoothAngleKey));
    // Half a turn is just inside the limit and is stored.
    scene.SetSmoothAngle(float(M_PI), false);
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), float(M_PI));
    // -1 is the one negative value taken, unlike -0.5 above. It is stored under the key, but the
    // getter reads it as "use the preference".
    scene.SetSmoothAngle(-1.0f, false);
    EXPECT_TRUE(scene.GetCustomData().HasData(kSceneSmoothAngleKey));
    EXPECT_FLOAT_EQ(scene.GetSmoothAngle(), preference);
    // Setting the angle on the scene with false leaves the preference itself alone.
    EXPECT_FLOAT_EQ(C3DPreferences::Get3DPreferences()->GetSmoothAngle(), preference);

    _NormalSmoothMode const modePreference = C3DScene::SmoothModeOf(nullptr);
    scene.SetSmoothMode(kNormalSmoothAngle, false);
    EXPECT_EQ(scene.GetSmoothMode(), kNormalSmoothAngle);
    // As with -1 for the angle, this mode stands for the preference, so the getter never returns
    // the value itself.
    scene.SetSmoothMode(kNormalSmoothScene, false);  // the preference mode
    EXPECT_EQ(scene.GetSmoothMode(), modePreference);

    scene.SetPatchLevel(3);
    unsigned int level = 0;
    EXPECT_TRUE(scene.GetCustomData().GetUInt(kScenePatchLevelKey, level, 0));
    EXPECT_EQ(level, 3u);
}

TEST(SceneSettingsTest, FileNameAndTextureFolders) {
    ScratchFolder folder;
    std::string const file = folder / "scene.obj";
    // The file has to exist for the last AddTexturePath below: it must be turned away because it
    // isn't a folder, not because nothing is there.
    writeBytes(file, "v 0 0 0\n");
    C3DScene scene;
    EXPECT_TRUE(scene.GetFilename().GetFileName().IsEmpty());
    scene.SetFilename(CFileNameSpec(file.c_str(), xFourCC("WAVF")));
    EXPECT_STREQ(scene.GetFilename().GetFileName().GetString(), file.c_str());
    EXPECT_EQ(scene.GetFilename().GetClass(), xFourCC("WAVF"));
    EXPECT_STREQ(scene.GetFilepath().GetString(), (folder.path() + "/").c_str());
    // The same file written differently (names compare without case)
    // changes nothing, not even the class.
    std::string const other = folder.path() + "/SCENE.OBJ";
    // The class differs as well, so a call that compared only the names but still stored the class
    // would show.
    scene.SetFilename(CFileNameSpec(other.c_str(), xFourCC("3DIF")));
    EXPECT_STREQ(scene.GetFilename().GetFileName().GetString(), file.c_str());
    EXPECT_EQ(scene.GetFilename().GetClass(), xFourCC("WAVF"));
    // An empty name removes both records, the file name and the class, and doesn't store empty
    // ones.
    scene.SetFilename(CFileNameSpec());
    EXPECT_FALSE(scene.GetCustomData().HasData(kSceneFileNameKey));
    EXPECT_FALSE(scene.GetCustomData().HasData(kSceneFileClassKey));

    EXPECT_TRUE(scene.AddTexturePath(folder.path().c_str()));
    EXPECT_FALSE(scene.AddTexturePath((folder.path() + "/").c_str()));
    EXPECT_FALSE(scene.AddTexturePath(file.c_str()));  // not a folder
    CXStringArray paths;
    // Of the three calls only the first added a folder, and it is listed with its trailing '/'.
    EXPECT_EQ(scene.GetTexturePaths(paths, true), 1);
    EXPECT_STREQ(paths[0].GetString(), (folder.path() + "/").c_str());
}

// Three nodes with matrix keys: N2 at 5, N1 at 0 and 10, N3 at 20.
struct KeyedScene {
    KeyedScene() {
        // -1 means no second key. The node with the key at 5 is linked first on purpose: a search
        // that stopped at the first node with a fitting key would give 5 where another node has a
        // better one.
        int const times[][2] = {{5, -1}, {0, 10}, {20, -1}};
        for (auto const& keys : times) {
            C3DSceneNode* const node = new C3DSceneNode(MakeObject(Cube()));
            for (int time : keys)
                if (time >= 0)
                    node->AddKey(time, new C3DMatrixKey(C4x4TMatrix<float>()));
            scene.AddNode(nullptr, node, true);
        }
    }
    C3DScene scene;
};

TEST(SceneSettingsTest, CurrentTimeIsClampedToTheKeys) {
    KeyedScene keyed;
    C3DScene& scene = keyed.scene;
    // The range spans the keys of all nodes: the earliest is 0 and the latest 20.
    EXPECT_EQ(scene.GetTimeRange(0), CTimeRange(0, 20));
    // The result tells whether the current time changed. 50 is cut to 20, a change from 0. Then
    // 20, and 21 cut to 20, change nothing, while -4 cut to 0 does.
    EXPECT_TRUE(scene.SetCurrentTime(50));
    EXPECT_EQ(scene.GetCurrentTime(), 20);
    EXPECT_FALSE(scene.SetCurrentTime(20));
    EXPECT_FALSE(scene.SetCurrentTime(21));
    EXPECT_TRUE(scene.SetCurrentTime(-4));
    EXPECT_EQ(scene.GetCurrentTime(), 0);
}

TEST(SceneSettingsTest, ConstKeyAcrossNodes) {
    KeyedScene keyed;
    // For time 3 with kSceneKeyEarliest the nodes offer 5, 10 and 20 as their first key from there
    // on, and 5 is the earliest. For 7 with kSceneKeyExact no node has a key, so nothing is found.
    struct Row {
        int time;
        uint32_t flags;
        int expected;  // -1: no key
    } const rows[] = {
        {12, kSceneKeyLatest, 10},                       // 5 from N2, then 10 from N1 is later
        {-1, kSceneKeyEarliest, 0},                      // 5 from N2, then 0 from N1 is earlier
        {3, kSceneKeyEarliest, 5},
        {10, kSceneKeyExact, 10},
        {10, kSceneKeyExact | kSceneKeyLatest, 10},      // 5 from N2 first, 10 exact stops the search
        {7, kSceneKeyExact, -1},
    };
    for (Row const& row : rows) {
        // Set to -1 before each search, so a row that expects no key also checks that the time is
        // left alone.
        int found = -1;
        C3DKeyframe const* const key = keyed.scene.GetConstKey(row.time, row.flags, kKeyMatrix, &found);
        EXPECT_EQ(key != nullptr, row.expected >= 0) << row.time << " " << row.flags;
        EXPECT_EQ(found, row.expected) << row.time << " " << row.flags;
    }
    // Time 10 had an exact key a moment ago; with all keys gone the same search finds none.
    keyed.scene.DeleteAllKeys();
    EXPECT_EQ(keyed.scene.GetConstKey(10, kSceneKeyExact, kKeyMatrix), nullptr);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

TEST(SceneSettingsTest, MaterialForwards) {
    C3DScene scene;
    // With no material in the table, the first position is already the end mark that stops a loop.
    EXPECT_EQ(scene.GetFirstMaterial(), kHashNoPosition);
    EXPECT_EQ(scene.GetMaterialNumber(), 0u);
    C3DMaterial* const made = scene.CreateNewMaterial(42);
    ASSERT_NE(made, nullptr);
    made->SetName("brass");
    // Compared with the ID the material really has and not with 42, since a table gives out a
    // fresh ID when the one asked for is taken.
    EXPECT_EQ(scene.GetMaterialID("brass"), made->GetMaterialID());
    EXPECT_EQ(scene.GetMaterialByName("brass"), made);
    // An unknown name gives kNoObjectID, so a caller has to test for it before using the ID.
    EXPECT_EQ(scene.GetMaterialID("steel"), kNoObjectID);
    EXPECT_EQ(scene.FindMaterialID(*made, true), made->GetMaterialID());
    unsigned int position = scene.GetFirstMaterial();
    // The call returns the material at the position and moves the position on. There is just one,
    // so the position is then at the end mark.
    EXPECT_EQ(scene.GetNextMaterial(position), made);
    EXPECT_EQ(position, kHashNoPosition);
    CXStringArray files;
    EXPECT_EQ(scene.GetLinkedFiles(files, false), 0);  // no diffuse map
    EXPECT_TRUE(scene.RemoveMaterial(made->GetMaterialID()));
    EXPECT_EQ(scene.GetMaterialNumber(), 0u);
}

}  // namespace
}  // namespace kelvane
