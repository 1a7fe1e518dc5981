// The scene archive: node records on their own and whole scenes written and
// read back, objects shared between nodes stored once, and the classes a
// reader accepts at node and object positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DCamera.h"
#include "3DModule/3DCurve.h"
#include "3DModule/3DDummy.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DLight.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "ArchiveTestTools.h"
#include "RoundTripScene.h"
#include "SceneCompare.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

constexpr uint32_t kTestKey = xFourCC("TSTK");

}  // namespace

// A mesh kind of another module: it adds a field of its own to the record.
class CArchiveTaggedMesh : public C3DObject {
    KELVANE_DECLARE_RUNTIME_CREATE(CArchiveTaggedMesh)
public:
    void Serialize(CXArchive& archive) override {
        C3DObject::Serialize(archive);
        if (archive.IsStoring())
            archive << tag;
        else
            archive >> tag;
    }
    uint32_t tag = 0x5A5A5A5A;
};
KELVANE_IMPLEMENT_RUNTIME_CREATE(CArchiveTaggedMesh, C3DObject, 1)

namespace {

C3DKeyframe* Translation(float x, float y, float z) {
    C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
    key->SetVector(C3DTVector<float>(x, y, z));
    return key;
}

// A cube node with a key, both node flags, a name and a bag value.
std::unique_ptr<C3DSceneNode> MakeCubeNode(const char* name) {
    std::unique_ptr<C3DSceneNode> node(CreateCube(C3DTPoint<float>(1, 2, 3), 2, 2, 2, true, 0, 1));
    node->SetName(name);
    node->SetFlags(kNodeHidden | kNodeSelected, true);
    node->AddKey(0, Translation(4, 5, 6));
    node->GetCustomData().SetInt(kTestKey, 42);
    return node;
}

void ExpectSameNodeState(C3DSceneNode const& read, C3DSceneNode const& written) {
    EXPECT_STREQ(read.GetName().GetString(), written.GetName().GetString());
    EXPECT_EQ(read.GetFlags(), written.GetFlags());
    EXPECT_TRUE(static_cast<C3DKeyframable const&>(read) == static_cast<C3DKeyframable const&>(written));
    int value = 0;
    EXPECT_TRUE(read.GetCustomData().GetInt(kTestKey, value, 0));
    EXPECT_EQ(value, 42);
}

TEST(SceneNodeArchive, NodeRecordRoundTripsStateAndObject) {
    std::unique_ptr<C3DSceneNode> node = MakeCubeNode("cube");
    const Bytes bytes = StoreBytes([&](CXArchive& archive) { node->Serialize(archive); });

    C3DSceneNode read;
    LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); });
    ExpectSameNodeState(read, *node);
    ASSERT_NE(read.GetGeomObject(), nullptr);
    EXPECT_TRUE(read.GetBaseObject()->IsKindOf(C3DObject::GetThisRuntimeClassDescriptor()));
    EXPECT_EQ(read.GetObjectID(), node->GetObjectID());
    EXPECT_EQ(read.GetGeomObject()->GetChecksum(0xFFFFFFFF), node->GetGeomObject()->GetChecksum(0xFFFFFFFF));

    // Written again, the node gives the same bytes.
    EXPECT_EQ(StoreBytes([&](CXArchive& archive) { read.Serialize(archive); }), bytes);
}

TEST(SceneNodeArchive, NodeWithoutObjectEndsAfterTheFlag) {
    C3DSceneNode node;
    node.SetName("empty");
    const Bytes bytes = StoreBytes([&](CXArchive& archive) { node.Serialize(archive); });
    // The record ends with u32 0 (no object).
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
    C3DSceneNode read;
    LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); });
    EXPECT_EQ(read.GetBaseObject(), nullptr);
    EXPECT_STREQ(read.GetName().GetString(), "empty");
}

// A record naming a class that is not an object at the object position.
TEST(SceneNodeArchive, ObjectPositionRefusesOtherClasses) {
    C3DSceneNode node;
    Bytes bytes = StoreBytes([&](CXArchive& archive) {
        node.Serialize(archive);
        // Pretend the node had an unshared object of the node's own class.
        archive << uint32_t(0);
        archive.WriteClass(C3DSceneNode::GetThisRuntimeClassDescriptor());
    });
    // Turn the "no object" word into "has object".
    const size_t flagAt = bytes.size() - 4 - 4 - 2 - 2 - 2 - 12;
    ASSERT_EQ(bytes[flagAt], 0);
    bytes[flagAt] = 1;
    C3DSceneNode read;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); }); }),
              kArchiveBadClass);
    EXPECT_EQ(read.GetBaseObject(), nullptr);
}

// Without a scene archive around it, a reference to an earlier object has
// nothing to resolve against: the node is read without object.
TEST(SceneNodeArchive, SharedReferenceWithoutSceneLeavesNoObject) {
    C3DSceneNode node;
    Bytes bytes = StoreBytes([&](CXArchive& archive) { node.Serialize(archive); });
    bytes.resize(bytes.size() - 4);
    for (unsigned char byte : Bytes{1, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0})
        bytes.push_back(byte);
    C3DSceneNode read;
    LoadBytes(bytes, [&](CXArchive& archive) { read.Serialize(archive); });
    EXPECT_EQ(read.GetBaseObject(), nullptr);
}


// ---- whole scenes ----

Bytes StoreScene(C3DScene& scene) {
    return StoreBytes([&](CXArchive& archive) { scene.Serialize(archive); });
}

std::unique_ptr<C3DScene> LoadScene(Bytes const& bytes) {
    std::unique_ptr<C3DScene> scene(new C3DScene);
    LoadBytes(bytes, [&](CXArchive& archive) { scene->Serialize(archive); });
    return scene;
}

// root
// +- group "group" (hidden)
// |  +- "mesh"   cube, keys, bag
// |  +- "copy"   sharing the cube
// +- "camera"
// +- "light" (selected)
// with material 5 "red" and a unit setting.
std::unique_ptr<C3DScene> MakeSmallScene() {
    std::unique_ptr<C3DScene> scene(new C3DScene);
    C3DObjectCreator creator;
    C3DSceneNode* const group = new C3DSceneNode(creator.GetNewGroupObject());
    group->SetName("group");
    group->SetFlags(kNodeHidden, true);
    scene->AddNode(nullptr, group, true);
    C3DSceneNode* const mesh = MakeCubeNode("mesh").release();
    scene->AddNode(group, mesh, true);
    C3DSceneNode* const copy = C3DScene::CreateInstance(mesh);
    copy->SetName("copy");
    scene->AddNode(group, copy, true);
    C3DSceneNode* const camera = new C3DSceneNode(creator.GetNewCamera());
    camera->SetName("camera");
    static_cast<C3DCamera*>(camera->GetBaseObject())->SetProjection(1);
    scene->AddNode(nullptr, camera, true);
    C3DSceneNode* const light = new C3DSceneNode(creator.GetNewLight());
    light->SetName("light");
    light->SetFlags(kNodeSelected, true);
    static_cast<C3DLight*>(light->GetBaseObject())->SetLightKind(2);
    scene->AddNode(nullptr, light, true);
    scene->CreateNewMaterial(5)->SetName("red");
    scene->SetUnit(kUnitMile);
    return scene;
}

C3DSceneNode* FindNode(C3DScene const& scene, const char* name) {
    C3DNodePos cursor = scene.GetFirstNode(nullptr, 0, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor))
        if (node->GetName() == CXTString<char>(name))
            return node;
    return nullptr;
}

TEST(SceneArchive, SmallSceneRoundTrips) {
    std::unique_ptr<C3DScene> scene = MakeSmallScene();
    const Bytes bytes = StoreScene(*scene);
    std::unique_ptr<C3DScene> read = LoadScene(bytes);

    EXPECT_TRUE(scene_testing::SameScene(*read, *scene));
    ExpectSameNodeState(*FindNode(*read, "mesh"), *FindNode(*scene, "mesh"));
    // The shared mesh is one object again, held by both nodes.
    EXPECT_EQ(FindNode(*read, "mesh")->GetBaseObject(), FindNode(*read, "copy")->GetBaseObject());
    EXPECT_EQ(FindNode(*read, "mesh")->GetBaseObject()->GetInstanceCount(), 2);
    EXPECT_EQ(FindNode(*read, "mesh")->GetGeomObject()->GetChecksum(0xFFFFFFFF),
              FindNode(*scene, "mesh")->GetGeomObject()->GetChecksum(0xFFFFFFFF));
    EXPECT_EQ(static_cast<C3DCamera*>(FindNode(*read, "camera")->GetBaseObject())->GetProjection(), 1);
    EXPECT_EQ(static_cast<C3DLight*>(FindNode(*read, "light")->GetBaseObject())->GetLightKind(), 2);
    ASSERT_NE(read->GetMaterialByID(5), nullptr);
    EXPECT_STREQ(read->GetMaterialByID(5)->GetName().GetString(), "red");
    EXPECT_EQ(read->GetUnit(), unsigned(kUnitMile));
    // The root is not stored: the loaded scene keeps its own.
    EXPECT_STREQ(read->GetRoot()->GetName().GetString(), "Scene");

    // Read back and written again, the scene gives the same bytes.
    EXPECT_EQ(StoreScene(*read), bytes);
}

// Three nodes on one cube: one full record, then two references.
std::unique_ptr<C3DScene> MakeSharingScene() {
    std::unique_ptr<C3DScene> scene(new C3DScene);
    C3DSceneNode* const first = MakeCubeNode("first").release();
    scene->AddNode(nullptr, first, true);
    for (int i = 0; i < 2; ++i)
        scene->AddNode(nullptr, C3DScene::CreateInstance(first), true);
    return scene;
}

// A node without object is read into the scene like any other, so its
// global matrix takes its parents in and a node moved under it keeps its
// place.
TEST(SceneArchive, NodeWithoutObjectIsReadIntoTheScene) {
    std::unique_ptr<C3DScene> scene = MakeSmallScene();
    C4x4TMatrix<float> moved;
    moved.SetTranslation(5, 0, 0);
    FindNode(*scene, "group")->AddKey(0, new C3DMatrixKey(moved));
    C3DSceneNode* const bare = C3DSceneNode::Create();
    bare->SetName("bare");
    scene->AddNode(FindNode(*scene, "group"), bare, true);
    scene->AddNode(bare, MakeCubeNode("inside").release(), true);
    std::unique_ptr<C3DScene> read = LoadScene(StoreScene(*scene));

    C3DSceneNode* const readInside = FindNode(*read, "inside");
    ASSERT_NE(readInside, nullptr);
    C3DSceneNode* const readBare = C3DScene::GetParent(readInside);
    EXPECT_EQ(readBare->GetScene(), read.get());
    C4x4TMatrix<float> expected, actual;
    bare->GetNodeTM(0, expected, true);
    readBare->GetNodeTM(0, actual, true);
    EXPECT_EQ(actual.m[0][3], 5.0f);
    EXPECT_EQ(expected.m[0][3], actual.m[0][3]);

    C3DSceneNode* const camera = FindNode(*read, "camera");
    camera->GetNodeTM(0, expected, true);
    ASSERT_TRUE(read->ChangeNodeParent(readBare, camera));
    camera->GetNodeTM(0, actual, true);
    EXPECT_EQ(actual.m[0][3], expected.m[0][3]);
}

TEST(SceneArchive, SharedObjectIsWrittenOnceThenByID) {
    std::unique_ptr<C3DScene> scene = MakeSharingScene();
    C3DSceneNode* const first = scene->GetChildNode(nullptr);
    const Bytes bytes = StoreScene(*scene);

    // Each node after the first ends: has object 1, shared 1, the ID.
    const unsigned int id = first->GetObjectID();
    const Bytes reference{1, 0, 0, 0, 1, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    size_t found = 0;
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), reference.begin(), reference.end())) != bytes.end(); ++at)
        ++found;
    EXPECT_EQ(found, 2u);

    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    C3DNodePos cursor = read->GetFirstNode(nullptr, 0, nullptr);
    C3DSceneNode* const a = read->GetNextNode(cursor);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetBaseObject()->GetInstanceCount(), 3);
    while (C3DSceneNode* const other = read->GetNextNode(cursor))
        EXPECT_EQ(other->GetBaseObject(), a->GetBaseObject());
}

// A mesh of a class derived from the mesh is stored as the plain mesh, so
// that any reader loads it.
TEST(SceneArchive, DerivedMeshIsWrittenAsPlainMesh) {
    std::unique_ptr<C3DSceneNode> cube(CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, true, 0, 1));
    CArchiveTaggedMesh* const mesh = new CArchiveTaggedMesh;
    C3DBaseObject* target = mesh;
    ASSERT_TRUE(cube->GetGeomObject()->InternalCopy(target, 0, nullptr));
    ASSERT_EQ(target, mesh);
    ASSERT_EQ(mesh->GetFaceNbr(), 6);
    C3DScene scene;
    C3DSceneNode* const node = new C3DSceneNode(mesh);
    scene.AddNode(nullptr, node, true);
    const Bytes bytes = StoreScene(scene);
    const std::string plain = "C3DObject", derived = "CArchiveTaggedMesh";
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), plain.begin(), plain.end()), bytes.end());
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), derived.begin(), derived.end()), bytes.end());
    const Bytes tag{0x5A, 0x5A, 0x5A, 0x5A};
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end()), bytes.end());

    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    C3DBaseObject* const object = read->GetChildNode(nullptr)->GetBaseObject();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetRuntimeClassDescriptor(), C3DObject::GetThisRuntimeClassDescriptor());
    EXPECT_EQ(object->GetObjectID(), mesh->GetObjectID());
    EXPECT_TRUE(scene_testing::SameGeometry(*static_cast<C3DGeomObject*>(object), *mesh));
}

void PutU32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}

// ---- golden bytes, written by hand from the layouts ----

// The empty scene.
const Bytes kEmptyScene{
    0x01, 0x00, 0x00, 0x00,                          // u32 version 1
    0x00, 0x00, 0x00, 0x00,                          // u32 no kept document
    '5', 'S', 'U', 'C', 0x00, 0x00, 0x00, 0x00,      // scene bag: u32 'CUS5', u32 size 0 (empty)
    0x00, 0x00,                                      // material table: count 0
    0xFF, 0xFF, 0x02, 0x00, 0x05, 0x00,              // new class (index 1): schema 2, name length 5
    'C', 'T', 'r', 'e', 'e',                         //   "CTree"
    0x04, 0x00, 0x00, 0x00,                          // the root (nothing of it stored)
    0x02, 0x00, 0x00, 0x00,                          // root without children
    0x00, 0x00, 0x00, 0x00,                          // end of the root's chain
};

TEST(SceneArchive, EmptySceneBytes) {
    C3DScene scene;
    EXPECT_EQ(StoreScene(scene), kEmptyScene);
    std::unique_ptr<C3DScene> read = LoadScene(kEmptyScene);
    EXPECT_EQ(read->GetDirectChildCount(nullptr), 0u);
    EXPECT_EQ(read->GetMaterialNumber(), 0u);
    EXPECT_TRUE(scene_testing::SameScene(*read, scene));
}

// Node "first" holding a dummy of type 'LOOK' with one 'TRAN'|'TRAN' key at
// time 0 of (1, 2, 3), then node "second" sharing the dummy. The dummy's
// object ID is filled in at kDummyIDAt and kSharedIDAt.
constexpr size_t kDummyIDAt = 162;
constexpr size_t kSharedIDAt = 258;
const Bytes kDummyScene{
    0x01, 0x00, 0x00, 0x00,                          // u32 version 1
    0x00, 0x00, 0x00, 0x00,                          // u32 no kept document
    '5', 'S', 'U', 'C', 0x00, 0x00, 0x00, 0x00,      // scene bag: empty
    0x00, 0x00,                                      // material table: count 0
    0xFF, 0xFF, 0x02, 0x00, 0x05, 0x00,              // new class (index 1): schema 2, name length 5
    'C', 'T', 'r', 'e', 'e',                         //   "CTree"
    0x04, 0x00, 0x00, 0x00,                          // the root
    0x01, 0x00, 0x00, 0x00,                          // root has children:
    // -- node "first" (offset 37)
    0x03, 0x00, 0x00, 0x00,                          // a node follows
    0xFF, 0xFF, 0x02, 0x00, 0x0C, 0x00,              // new class (index 2): schema 2, name length 12
    'C', '3', 'D', 'S', 'c', 'e', 'n', 'e', 'N', 'o', 'd', 'e',  // "C3DSceneNode"
    0x01, 0x00, 0x00, 0x00,                          // key list: u32 1 key
    0x00, 0x00, 0x00, 0x00,                          //   i32 time 0
    'N', 'A', 'R', 'T', 'N', 'A', 'R', 'T',          //   u64 key ID 'TRAN'|'TRAN'
    'N', 'A', 'R', 'T', 'N', 'A', 'R', 'T',          //   key record: u64 key ID again
    '5', 'S', 'U', 'C', 0x00, 0x00, 0x00, 0x00,      //   key bag: empty
    0x00, 0x00, 0x00, 0x00,                          //   u32 curve class 0 (none)
    0x00, 0x00, 0x00, 0x00,                          //   vector: u32 flag word 0
    0x00, 0x00, 0x80, 0x3F,                          //   f32 x 1
    0x00, 0x00, 0x00, 0x40,                          //   f32 y 2
    0x00, 0x00, 0x40, 0x40,                          //   f32 z 3
    0x00, 0x00, 0x00, 0x00,                          // u32 node flags 0
    0x00, 0x00, 0x00, 0x00,                          // u32 update word 0
    0xFF, 0xFD, 0xFF, 0x05,                          // name: UTF-8 marker, length 5
    'f', 'i', 'r', 's', 't',                         //   "first"
    '5', 'S', 'U', 'C', 0x00, 0x00, 0x00, 0x00,      // node bag: empty
    0x01, 0x00, 0x00, 0x00,                          // u32 has object
    0x00, 0x00, 0x00, 0x00,                          // u32 not shared: the object follows
    0xFF, 0xFF, 0x01, 0x00, 0x08, 0x00,              // new class (index 3): schema 1, name length 8
    'C', '3', 'D', 'D', 'u', 'm', 'm', 'y',          //   "C3DDummy"
    0x00, 0x00, 0x00, 0x00,                          // u32 object property bits 0
    0x00, 0x00, 0x00, 0x00,                          // u32 object ID (offset 162, filled in)
    '5', 'S', 'U', 'C', 0x24, 0x00, 0x00, 0x00,      // object bag: u32 'CUS5', u32 size 36
    0x01, 0x00, 0x00, 0x00,                          //   u16 version 1, u16 0
    0x01, 0x00, 0x00, 0x00,                          //   u32 1 record
    0x04, 0x00, 0x00, 0x00,                          //   u32 4 data bytes in all
    0x00, 0x00, 0x00, 0x00,                          //   u32 string mode: typed
    0x00, 0x00, 0x00, 0x00,                          //   u32 0
    'Y', 'T', 'Y', 'D', 0x04, 0x00, 0x00, 0x00,      //   record 'DYTY', 4 bytes,
    'T', 'N', 'I', 'U', 'K', 'O', 'O', 'L',          //     kind 'UINT', value 'LOOK'
    0x02, 0x00, 0x00, 0x00,                          // "first" has no children
    // -- node "second" (offset 214)
    0x03, 0x00, 0x00, 0x00,                          // a node follows
    0x02, 0x80,                                      // known class 2: "C3DSceneNode"
    0x00, 0x00, 0x00, 0x00,                          // key list: no keys
    0x00, 0x00, 0x00, 0x00,                          // u32 node flags 0
    0x00, 0x00, 0x00, 0x00,                          // u32 update word 0
    0xFF, 0xFD, 0xFF, 0x06,                          // name: UTF-8 marker, length 6
    's', 'e', 'c', 'o', 'n', 'd',                    //   "second"
    '5', 'S', 'U', 'C', 0x00, 0x00, 0x00, 0x00,      // node bag: empty
    0x01, 0x00, 0x00, 0x00,                          // u32 has object
    0x01, 0x00, 0x00, 0x00,                          // u32 shared: written above
    0x00, 0x00, 0x00, 0x00,                          // u32 its object ID (offset 258, filled in)
    0x02, 0x00, 0x00, 0x00,                          // "second" has no children
    0x00, 0x00, 0x00, 0x00,                          // end of the root's children
    0x00, 0x00, 0x00, 0x00,                          // end of the root's chain
};

TEST(SceneArchive, DummySceneBytes) {
    C3DScene scene;
    C3DDummy* const dummy = new C3DDummy;
    dummy->SetType(DummyType(xFourCC("LOOK")));
    C3DSceneNode* const first = new C3DSceneNode(dummy);
    first->SetName("first");
    first->AddKey(0, Translation(1, 2, 3));
    scene.AddNode(nullptr, first, true);
    C3DSceneNode* const second = new C3DSceneNode(C3DScene::CreateObjectInstance(dummy));
    second->SetName("second");
    scene.AddNode(nullptr, second, true);

    Bytes golden = kDummyScene;
    PutU32(golden, kDummyIDAt, dummy->GetObjectID());
    PutU32(golden, kSharedIDAt, dummy->GetObjectID());
    EXPECT_EQ(StoreScene(scene), golden);

    std::unique_ptr<C3DScene> read = LoadScene(golden);
    EXPECT_TRUE(scene_testing::SameScene(*read, scene));
    EXPECT_EQ(read->GetChildNode(nullptr)->GetBaseObject()->GetInstanceCount(), 2);
}

// The dummy scene with forged parts: each is refused with an archive error,
// and nothing read before the fault leaks (the sanitizer build checks).
Bytes Spliced(Bytes const& bytes, size_t at, size_t length, Bytes const& with) {
    Bytes out(bytes.begin(), bytes.begin() + at);
    out.insert(out.end(), with.begin(), with.end());
    out.insert(out.end(), bytes.begin() + at + length, bytes.end());
    return out;
}

// Nodes nested `depth` deep under the root, each without keys, name, bag
// or object.
Bytes NestedScene(size_t depth) {
    const Bytes head(kEmptyScene.begin(), kEmptyScene.begin() + 29);  // up to the root token
    const Bytes record{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFD, 0xFF, 0x00, '5', 'S', 'U', 'C', 0, 0, 0, 0,
                       0, 0, 0, 0};
    const Bytes newTag{0xFF, 0xFF, 0x02, 0x00, 0x0C, 0x00, 'C', '3', 'D', 'S', 'c', 'e', 'n', 'e', 'N', 'o', 'd', 'e'};
    Bytes bytes = head;
    bytes.insert(bytes.end(), {4, 0, 0, 0, 1, 0, 0, 0});
    for (size_t level = 0; level < depth; ++level) {
        bytes.insert(bytes.end(), {3, 0, 0, 0});
        if (level == 0)
            bytes.insert(bytes.end(), newTag.begin(), newTag.end());
        else
            bytes.insert(bytes.end(), {0x02, 0x80});
        bytes.insert(bytes.end(), record.begin(), record.end());
        bytes.insert(bytes.end(), {uint8_t(level + 1 < depth ? 1 : 2), 0, 0, 0});
    }
    for (size_t level = 0; level <= depth; ++level)
        bytes.insert(bytes.end(), {0, 0, 0, 0});
    return bytes;
}

TEST(SceneArchive, BadInputIsRefused) {
    Bytes valid = kDummyScene;
    PutU32(valid, kDummyIDAt, 77);
    PutU32(valid, kSharedIDAt, 77);
    const size_t dummyTagAt = 144, secondTagAt = 218, materialCountAt = 16, keyCountAt = 59, firstNameAt = 120,
                 objectBagSizeAt = 170;
    const Bytes materialTag =
        StoreBytes([](CXArchive& archive) { archive.WriteClass(C3DMaterial::GetThisRuntimeClassDescriptor()); });
    Bytes reservedID = valid, allOnesID = valid;
    PutU32(reservedID, kDummyIDAt, 0xFFFFFFFE);
    PutU32(allOnesID, kDummyIDAt, 0xFFFFFFFF);
    const std::vector<testing_archive::ForgedCase> cases = {
        {"unknown class name", testing_archive::Patched(valid, dummyTagAt + 13, {'z'}), kArchiveBadClass},
        {"node class at an object position", Spliced(valid, dummyTagAt, 14, {0x02, 0x80}), kArchiveBadClass},
        {"material at an object position", Spliced(valid, dummyTagAt, 14, materialTag), kArchiveBadClass},
        {"dummy at a node position", testing_archive::Patched(valid, secondTagAt, {0x03, 0x80}), kArchiveBadClass},
        {"material count 2^32",
         Spliced(valid, materialCountAt, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0}),
         kArchiveEndOfFile},
        {"material count 2^64 - 1",
         Spliced(valid, materialCountAt, 2,
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         kArchiveEndOfFile},
        {"name length 2^32",
         Spliced(valid, firstNameAt, 4, {0xFF, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 0, 0, 0}),
         kArchiveEndOfFile},
        {"key count 2^32 - 1", testing_archive::Patched(valid, keyCountAt, {0xFF, 0xFF, 0xFF, 0xFF}), kArchiveEndOfFile},
        {"object bag size 2^32 - 1", testing_archive::Patched(valid, objectBagSizeAt, {0xFF, 0xFF, 0xFF, 0xFF}),
         kArchiveBadIndex},
        {"object ID 0xFFFFFFFE", reservedID, kArchiveBadIndex},
        {"object ID 0xFFFFFFFF", allOnesID, kArchiveBadIndex},
        {"nodes nested 100,000 deep", NestedScene(100000), kArchiveBadIndex},
    };
    // The unforged bytes read.
    EXPECT_EQ(testing_archive::ArchiveCauseOf([&] { LoadScene(valid); }), kArchiveNone);
    EXPECT_EQ(testing_archive::ArchiveCauseOf([&] { LoadScene(NestedScene(CTree::kMaxStoredDepth)); }),
              kArchiveNone);
    testing_archive::ExpectEachRefused(cases, [](CXArchive& archive) {
        C3DScene read;
        read.Serialize(archive);
    });
}

TEST(SceneArchive, OtherVersionReadsNothing) {
    std::unique_ptr<C3DScene> scene = MakeSmallScene();
    Bytes bytes = StoreScene(*scene);
    bytes[0] = 2;
    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    EXPECT_EQ(read->GetDirectChildCount(nullptr), 0u);
    EXPECT_EQ(read->GetMaterialNumber(), 0u);
}

TEST(SceneArchive, KeptDocumentKeepsOnlyItsClass) {
    std::unique_ptr<C3DScene> scene(new C3DScene);
    const Bytes plain = StoreScene(*scene);
    // has kept document 1, handle, class 'OBJ ', flag 1: then the rest.
    Bytes bytes(plain.begin(), plain.begin() + 4);
    for (unsigned char byte : Bytes{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, ' ', 'J', 'B', 'O', 1})
        bytes.push_back(byte);
    bytes.insert(bytes.end(), plain.begin() + 8, plain.end());
    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    uint32_t fileClass = 0;
    EXPECT_EQ(read->GetParserData(fileClass, false), nullptr);
    EXPECT_EQ(fileClass, xFourCC("OBJ "));
    // Written again, the handle is 0 and the flag false.
    const Bytes again = StoreScene(*read);
    EXPECT_EQ(Bytes(again.begin() + 4, again.begin() + 21),
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ' ', 'J', 'B', 'O', 0}));
}

// Every cut of a valid archive is refused with an archive error, and the
// scene read into is left whole (the sanitizer build checks for leaks).
TEST(SceneArchive, EveryPrefixIsRefused) {
    std::unique_ptr<C3DScene> scene(scene_testing::MakeRoundTripScene());
    const Bytes bytes = StoreScene(*scene);
    for (size_t size = 0; size < bytes.size(); ++size) {
        const Bytes prefix(bytes.begin(), bytes.begin() + size);
        C3DScene read;
        bool refused = false;
        try {
            LoadBytes(prefix, [&](CXArchive& archive) { read.Serialize(archive); });
        } catch (CXArchiveException*) {
            refused = true;
        } catch (CXException* e) {
            ADD_FAILURE() << "other exception " << e->GetRuntimeClassDescriptor()->className;
        }
        XDeleteThreadException();
        EXPECT_TRUE(refused) << size;
        if (!refused)
            break;
    }
}

TEST(SceneArchive, ForgedTreesAreRefused) {
    C3DScene empty;
    const Bytes plain = StoreScene(empty);
    const size_t treeAt = plain.size() - 23;
    auto withTree = [&](Bytes const& tree) {
        Bytes bytes(plain.begin(), plain.begin() + treeAt);
        bytes.insert(bytes.end(), tree.begin(), tree.end());
        return bytes;
    };
    // A group's class record where a node belongs.
    Bytes groupAtNode = withTree(Bytes{0xFF, 0xFF, 2, 0, 5, 0, 'C', 'T', 'r', 'e', 'e', 4, 0, 0, 0, 1, 0, 0, 0,
                                       3, 0, 0, 0});
    const Bytes groupTag =
        StoreBytes([](CXArchive& archive) { archive.WriteClass(C3DGroup::GetThisRuntimeClassDescriptor()); });
    groupAtNode.insert(groupAtNode.end(), groupTag.begin(), groupTag.end());
    const std::vector<testing_archive::ForgedCase> cases = {
        {"tree schema 3", withTree(Bytes{0xFF, 0xFF, 3, 0, 5, 0, 'C', 'T', 'r', 'e', 'e', 4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}),
         kArchiveBadIndex},
        {"group at a node position", groupAtNode, kArchiveBadClass},
    };
    testing_archive::ExpectEachRefused(cases, [](CXArchive& archive) {
        C3DScene read;
        read.Serialize(archive);
    });
}

// A curve keeps its own class name (and its material) in the file.
TEST(SceneArchive, CurveIsWrittenUnderItsOwnClass) {
    C3DScene scene;
    C3DCurve* const curve = new C3DCurve;
    curve->SetMaterialID(9);
    C3DSceneNode* const node = new C3DSceneNode(curve);
    scene.AddNode(nullptr, node, true);
    const Bytes bytes = StoreScene(scene);
    const std::string name = "C3DCurve";
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()), bytes.end());

    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    C3DSceneNode* const first = read->GetChildNode(nullptr);
    ASSERT_NE(first, nullptr);
    C3DCurve* const readCurve = dynamic_cast<C3DCurve*>(first->GetBaseObject());
    ASSERT_NE(readCurve, nullptr);
    EXPECT_EQ(readCurve->GetMaterialID(), 9u);
}

TEST(SceneArchive, ReferenceToAnUnknownIDLeavesTheNodeWithoutObject) {
    std::unique_ptr<C3DScene> scene = MakeSharingScene();
    const unsigned int id = scene->GetChildNode(nullptr)->GetObjectID();
    Bytes bytes = StoreScene(*scene);
    const Bytes reference{1, 0, 0, 0, 1, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), reference.begin(), reference.end())) != bytes.end();
         ++at)
        PutU32(bytes, size_t(at - bytes.begin()) + 8, id + 1000);

    std::unique_ptr<C3DScene> read = LoadScene(bytes);
    C3DSceneNode* const first = read->GetChildNode(nullptr);
    ASSERT_NE(first->GetBaseObject(), nullptr);
    EXPECT_EQ(first->GetBaseObject()->GetInstanceCount(), 1);
    for (C3DSceneNode* other = C3DScene::GetRightNode(first); other; other = C3DScene::GetRightNode(other))
        EXPECT_EQ(other->GetBaseObject(), nullptr);
}

TEST(SceneArchive, ReservedObjectIDsAreRefused) {
    std::unique_ptr<C3DScene> scene = MakeSharingScene();
    const Bytes bytes = StoreScene(*scene);
    const std::string name = "C3DObject";
    const auto tag = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(tag, bytes.end());
    // Behind the class name: u32 property bits, u32 object ID.
    const size_t idAt = size_t(tag - bytes.begin()) + name.size() + 4;
    std::vector<testing_archive::ForgedCase> cases;
    for (uint32_t id : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
        Bytes forged = bytes;
        PutU32(forged, idAt, id);
        cases.push_back({"reserved ID", forged, kArchiveBadIndex});
    }
    testing_archive::ExpectEachRefused(cases, [](CXArchive& archive) {
        C3DScene read;
        read.Serialize(archive);
    });
}

}  // namespace
}  // namespace kelvane
