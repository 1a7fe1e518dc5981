// The test scene comparison: two copies of one scene compare equal, and each
// kind of change the comparison promises to see makes them differ.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "3DModule/3DDummy.h"
#include "3DModule/3DKeyCurve.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DTools.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/PointList.h"
#include "ArchiveTestTools.h"
#include "SceneCompare.h"

namespace kelvane {
namespace {

using testing_archive::Bytes;

// root
// +- "cube" (UVs, a key with a curve, a bag value)
// |  +- "mark" (a dummy)
// +- "copy" (sharing the cube)
// with material 3 "wood" and a unit.
Bytes StoredScene() {
    C3DScene scene;
    // The later change cases depend on these values: one replaces channel ID 20000 with 20001, and
    // two others look up the material or the point list of this cube.
    C3DSceneNode* const cube = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, true, 3, 20000);
    cube->SetName("cube");
    C3DTranslateKey* const key = new C3DTranslateKey(kKeyTranslate);
    key->SetVector(C3DTVector<float>(1, 2, 3));
    // Tension gets a value here and bias keeps the one it was created with, so the "key curve"
    // case can alter bias alone.
    static_cast<C3DTCBCurve*>(key->CreateCurve(kKeyCurveTCB))->tension = 0.5f;
    cube->AddKey(0, key);
    cube->GetCustomData().SetInt(xFourCC("TSTK"), 1);
    scene.AddNode(nullptr, cube, true);
    C3DDummy* const dummy = new C3DDummy;
    dummy->SetType(DummyType(xFourCC("LOOK")));
    C3DSceneNode* const mark = new C3DSceneNode(dummy);
    mark->SetName("mark");
    scene.AddNode(cube, mark, true);
    C3DSceneNode* const copy = C3DScene::CreateInstance(cube);
    copy->SetName("copy");
    // The cube must stay the first child of the root and this node its right neighbour, because
    // Cube() and the cases built on GetRightNode() find them by position, not by name.
    scene.AddNode(nullptr, copy, true);
    scene.CreateNewMaterial(3)->SetName("wood");
    scene.SetUnit(kUnitMetre);
    // Only the bytes leave this function. Each test loads its own scenes from them, so a change
    // made to one never reaches another.
    return testing_archive::StoreBytes([&](CXArchive& archive) { scene.Serialize(archive); });
}

// Runs the same Serialize call as the storing side, this time on a reading archive, and hands the
// new scene to the caller.
std::unique_ptr<C3DScene> Load(Bytes const& bytes) {
    std::unique_ptr<C3DScene> scene(new C3DScene);
    testing_archive::LoadBytes(bytes, [&](CXArchive& archive) { scene->Serialize(archive); });
    return scene;
}

// A null parent stands for the root, so this gives the root's first child.
C3DSceneNode* Cube(C3DScene& scene) { return scene.GetChildNode(nullptr); }

// The baseline for the change cases: without it, a comparison that returned false for everything
// would pass them. The two scenes are loaded separately, so equality has to come from their
// contents, not from shared pointers.
TEST(SceneCompare, EqualCopiesCompareEqual) {
    const Bytes bytes = StoredScene();
    EXPECT_TRUE(scene_testing::SameScene(*Load(bytes), *Load(bytes)));
}

TEST(SceneCompare, EachChangeIsSeen) {
    // The label is printed on failure and also picks out the one case that needs cleaning up.
    struct Case {
        const char* what;
        std::function<void(C3DScene&)> change;
    };
    const Case cases[] = {
        {"node name", [](C3DScene& s) { Cube(s)->SetName("box"); }},
        {"node flag", [](C3DScene& s) { Cube(s)->SetFlags(kNodeHidden, true); }},
        {"node key", [](C3DScene& s) { Cube(s)->AddKey(5, new C3DTranslateKey(kKeyTranslate)); }},
        {"key curve",
         [](C3DScene& s) {
             // The cast holds because the stored key at index 0 was given a TCB curve, which the
             // load has to bring back as the same type.
             static_cast<C3DTCBCurve*>(Cube(s)->GetKeyByIndex(0, nullptr, 0)->GetKeyCurve())->bias = 1;
         }},
        {"key bag", [](C3DScene& s) { Cube(s)->GetKeyByIndex(0, nullptr, 0)->GetCustomData().SetInt(1, 1); }},
        {"node bag", [](C3DScene& s) { Cube(s)->GetCustomData().SetInt(xFourCC("TSTK"), 2); }},
        {"tree shape", [](C3DScene& s) { s.ChangeNodeParent(nullptr, s.GetChildNode(Cube(s))); }},
        {"node removed", [](C3DScene& s) { s.RemoveNode(C3DScene::GetRightNode(Cube(s)), true); }},
        {"object bag",
         [](C3DScene& s) { static_cast<C3DDummy*>(s.GetChildNode(Cube(s))->GetBaseObject())->SetType(kDummyVoid); }},
        {"instance count", [](C3DScene& s) { C3DScene::GetRightNode(Cube(s))->DeleteObjectInstanciation(); }},
        {"point", [](C3DScene& s) { (*Cube(s)->GetGeomObject()->GetPointList())[0].x += 1; }},
        {"channel ID", [](C3DScene& s) { (*Cube(s)->GetGeomObject()->GetChannels())[0]->SetChannelID(20001); }},
        {"channel value",
         [](C3DScene& s) {
             // Both pointers are filled in by the call. Only the points are changed; the face list
             // is there because the signature asks for it.
             CUVWFaceList* faces = nullptr;
             CUVWPointList* points = nullptr;
             Cube(s)->GetGeomObject()->GetChannels()->GetUVWChannelByIndex(0, faces, points);
             (*points)[1].u += 0.5f;
         }},
        {"material name", [](C3DScene& s) { s.GetMaterialByID(3)->SetName("oak"); }},
        {"material added", [](C3DScene& s) { s.CreateNewMaterial(4); }},
        {"setting", [](C3DScene& s) { s.SetUnit(kUnitFoot); }},
        {"kept document", [](C3DScene& s) { s.SetParserData(false, xFourCC("OBJ "), &s); }},
    };
    const Bytes bytes = StoredScene();
    std::unique_ptr<C3DScene> reference = Load(bytes);
    for (Case const& test : cases) {
        // A fresh load for each case keeps changes from piling up, so a difference can only come
        // from the case being tested.
        std::unique_ptr<C3DScene> changed = Load(bytes);
        test.change(*changed);
        // Building a std::string makes this compare the text; two plain char pointers would be
        // compared by address.
        if (test.what == std::string("kept document")) {
            // The scene would hand the fake document to a parser: take it back.
            const bool differs = !scene_testing::SameScene(*changed, *reference);
            uint32_t fileClass = 0;
            // The comparison ran before this call because taking the document back also removes
            // the difference it has to see.
            changed->GetParserData(fileClass, true);
            EXPECT_TRUE(differs) << test.what;
            continue;
        }
        EXPECT_FALSE(scene_testing::SameScene(*changed, *reference)) << test.what;
        // The swapped order catches a one-sided walk, such as one that goes through the first
        // scene's materials and misses an extra one in the second.
        EXPECT_FALSE(scene_testing::SameScene(*reference, *changed)) << test.what;
    }
}

// The switches leave out what they name, and only that.
TEST(SceneCompare, OptionsLeaveOutWhatTheyName) {
    const Bytes bytes = StoredScene();
    std::unique_ptr<C3DScene> reference = Load(bytes);
    std::unique_ptr<C3DScene> changed = Load(bytes);
    changed->SetUnit(kUnitFoot);
    scene_testing::SceneCompareOptions options;
    options.settings = false;
    // The unit is the only difference so far, so leaving out the settings must make the scenes
    // equal.
    EXPECT_TRUE(scene_testing::SameScene(*changed, *reference, options));
    // The same options stay in force, so this shows that names are still compared while settings
    // are skipped.
    Cube(*changed)->SetName("box");
    EXPECT_FALSE(scene_testing::SameScene(*changed, *reference, options));
}

}  // namespace
}  // namespace kelvane
