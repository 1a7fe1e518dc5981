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
#include "SceneCompare.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

constexpr uint32_t kTestKey = xFourCC("TSTK");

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

TEST(SceneArchive, EmptySceneBytes) {
    C3DScene scene;
    const Bytes bytes = StoreScene(scene);
    const Bytes head{
        1, 0, 0, 0,                  // version 1
        0, 0, 0, 0,                  // no kept document
        '5', 'S', 'U', 'C', 0, 0, 0, 0,  // empty scene bag: u32 'CUS5', u32 size 0
    };
    const Bytes tree{
        0xFF, 0xFF, 2, 0, 5, 0, 'C', 'T', 'r', 'e', 'e',  // new class "CTree", schema 2
        4, 0, 0, 0,                  // the root
        2, 0, 0, 0,                  // without children
        0, 0, 0, 0,                  // end of the root's chain
    };
    ASSERT_GT(bytes.size(), head.size() + tree.size());
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + head.size()), head);
    EXPECT_EQ(Bytes(bytes.end() - tree.size(), bytes.end()), tree);
    // The material table sits between them.
    const Bytes materials = StoreBytes([&](CXArchive& archive) { scene.GetMaterials().Serialize(archive); });
    EXPECT_EQ(bytes.size(), head.size() + materials.size() + tree.size());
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
    std::unique_ptr<C3DScene> scene = MakeSmallScene();
    const Bytes bytes = StoreScene(*scene);
    for (size_t size = 0; size < bytes.size(); ++size) {
        const Bytes prefix(bytes.begin(), bytes.begin() + size);
        C3DScene read;
        bool refused = false;
        try {
            LoadBytes(prefix, [&](CXArchive& archive) { read.Serialize(archive); });
        } catch (CXArchiveException*) {
            refused = true;
        } catch (CXException*) {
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

void PutU32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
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
