// Merging, adding and copying a scene's nodes into another, each refused its
// memory block by block: a refused merge leaves both scenes as they were
// (the caller still holds the other one) and a refused addition or copy
// leaves the target as it was; a run refused nothing gives what an
// unrefused run gives.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>

#include "3DModule/3DCurve.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "CountedMemoryRefusal.h"
#include "MeshFixtures.h"
#include "SceneTreeText.h"

namespace kelvane {
namespace {

using mesh_testing::Cube;
using mesh_testing::MakeCurve;
using mesh_testing::MakeObject;
using scene_testing::Tree;

constexpr unsigned int kOak = 0x7500001;
constexpr unsigned int kPine = 0x7500002;
constexpr unsigned int kAsh = 0x7500003;
constexpr unsigned int kElm = 0x7500004;
constexpr unsigned int kYew = 0x7500005;

void AddMaterial(C3DScene& scene, unsigned int id, char const* name, int red) {
    C3DMaterial* const material = scene.GetMaterials().CreateNewMaterial(id);
    material->SetName(CXTString<char>(name));
    material->SetDiffuseColor(0, CRGBColor(red, 10, 10, 255));
}

C3DSceneNode* Add(C3DScene& scene, C3DSceneNode* parent, char const* name, C3DBaseObject* object) {
    C3DSceneNode* const node = new C3DSceneNode(object);
    scene.AddNode(parent, node, true);
    node->SetName(name);
    return node;
}

// A cube whose faces take the materials in turn; with back materials, each
// face's back takes the next one.
C3DObject* CubeOf(std::initializer_list<unsigned int> materials, bool withBack) {
    C3DObject* const cube = MakeObject(Cube());
    C3DFaceList& faces = *cube->GetFaceList();
    std::vector<unsigned int> const ids(materials);
    for (unsigned int f = 0; f < unsigned(faces.GetSize()); ++f) {
        faces.GetFaceProperties(f)[1] = ids[f % ids.size()];
        if (withBack)
            faces.SetBackFaceMaterial(f, ids[(f + 1) % ids.size()]);
    }
    return cube;
}

// Oak and pine; one cube of both; a unit and scale of its own.
void FillTarget(C3DScene& scene) {
    scene.SetUnit(3);
    scene.SetScaleFactor(2.5);
    AddMaterial(scene, kOak, "oak", 100);
    AddMaterial(scene, kPine, "pine", 120);
    Add(scene, nullptr, "T", CubeOf({kOak, kPine}, false));
}

// Oak equal to the target's under the same ID; ash equal to the target's
// pine; pine, elm and yew new to it. G(A(B sharing A's mesh)), C with back
// materials, a curve D. Another unit and scale.
void FillOther(C3DScene& scene) {
    scene.SetUnit(5);
    scene.SetScaleFactor(0.5);
    AddMaterial(scene, kOak, "oak", 100);
    AddMaterial(scene, kPine, "red pine", 140);
    AddMaterial(scene, kAsh, "pine", 120);
    AddMaterial(scene, kElm, "elm", 160);
    AddMaterial(scene, kYew, "yew", 180);
    C3DSceneNode* const group = Add(scene, nullptr, "G", C3DObjectCreator().GetNewGroupObject());
    C3DObject* const shared = CubeOf({kPine, kAsh, kOak}, false);
    C3DSceneNode* const a = Add(scene, group, "A", shared);
    Add(scene, a, "B", C3DScene::CreateObjectInstance(shared));
    Add(scene, nullptr, "C", CubeOf({kElm, kYew, kPine}, true));
    C3DCurve* const curve = MakeCurve({{0, 0, 0}, {1, 0, 0}});
    curve->SetMaterialID(kYew);
    Add(scene, nullptr, "D", curve);
}

// The tree; for each object met once, its faces' front/back materials, its
// pair index and a curve's material; the table; the unit and scale of the
// scene's property bag. Raw IDs when they stay from run to run, else the
// materials' names.
std::string State(C3DScene& scene, bool rawIDs) {
    std::map<unsigned int, std::string> names;
    CMaterials const& table = scene.GetMaterials();
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial const* const material = table.GetNextMaterial(position);
        names[material->GetMaterialID()] = material->GetName().GetString();
    }
    auto material = [&](unsigned int id) {
        if (rawIDs || id == C3DFaceList::kNoMaterial)
            return std::to_string(id);
        auto const found = names.find(id);
        return found != names.end() ? found->second : "missing " + std::to_string(id);
    };
    std::string out = Tree(&scene);
    C3DNodePos cursor = scene.GetFirstNode(kObjectGeometric, kWalkSharedOnce, nullptr, nullptr);
    C3DGeomObject* object = nullptr;
    while (C3DSceneNode* const node = scene.GetNextNode(object, cursor)) {
        out += std::string(" ") + node->GetName().GetString() + ":";
        if (node->GetScene() != &scene)
            out += " stray";
        if (object->GetKindOf() == kObjectCurve)
            out += " curve " + material(static_cast<C3DCurve*>(object)->GetMaterialID());
        C3DFaceList const* const faces = object->GetFaceList();
        for (unsigned int f = 0; faces && f < unsigned(faces->GetSize()); ++f)
            out += " " + material(faces->GetFrontMaterial(f)) + "/" + material(faces->GetBackMaterial(f));
        CMaterialCountMap used;
        object->GetMaterialsHashMap(used, true, true);
        std::set<std::string> counts;
        for (unsigned int pos = used.GetFirstPos(); pos != kHashNoPosition;) {
            unsigned int id = 0, count = 0;
            used.GetNext(pos, id, count);
            counts.insert(material(id) + "x" + std::to_string(count));
        }
        for (std::string const& count : counts)
            out += " [" + count + "]";
    }
    std::multiset<std::string> listed;
    for (auto const& [id, name] : names)
        listed.insert(rawIDs ? std::to_string(id) + "=" + name : name);
    for (std::string const& entry : listed)
        out += " m:" + entry;
    return out + " unit " + std::to_string(scene.GetUnit()) + " scale " + std::to_string(scene.GetScaleFactor());
}

// The target, and the other scene until the merge takes it.
struct Scenes {
    Scenes() {
        FillTarget(target);
        FillOther(*other);
    }
    ~Scenes() { DeleteMe(other); }
    void Merge() {
        target.Merge(other, nullptr);
        other = nullptr;
    }
    C3DScene target;
    C3DScene* other = C3DScene::Create();
};

TEST(SceneMergeRefusalTest, RefusedMergeLeavesBothScenesAsTheyWere) {
    std::string merged, targetBefore, otherBefore;
    {
        Scenes scenes;
        targetBefore = State(scenes.target, false);
        otherBefore = State(*scenes.other, true);
        ASSERT_FALSE(CountedMemoryRefusal::Run(0, [&] { scenes.Merge(); }).threw);
        merged = State(scenes.target, false);
    }
    RefuseEachBlock([&](uint64_t refused) {
        Scenes scenes;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { scenes.Merge(); });
        if (!run.threw) {
            EXPECT_EQ(State(scenes.target, false), merged);
            return;
        }
        ASSERT_NE(scenes.other, nullptr);
        EXPECT_EQ(State(scenes.target, false), targetBefore);
        EXPECT_EQ(State(*scenes.other, true), otherBefore);
    });
}

// The other scene's node of that name.
C3DSceneNode* Named(C3DScene& scene, char const* name) {
    CTree const& tree = scene;
    for (CTreeNode* at = scene.GetRoot(); at; at = tree.GetNextNode(at, scene.GetRoot()))
        if (static_cast<C3DSceneNode*>(at)->GetName() == name)
            return static_cast<C3DSceneNode*>(at);
    return nullptr;
}

// Copies of the other scene's nodes into the target, which holds another
// pine under the pine's ID: the copies' pine faces take one of their own.
struct Copy {
    char const* name;
    std::function<void(Scenes&)> run;
};

Copy const kCopies[] = {
    {"add scene", [](Scenes& scenes) { scenes.target.AddScene(scenes.other, 0, nullptr); }},
    {"children",
     [](Scenes& scenes) { scenes.other->CopyChilds(&scenes.target, nullptr, nullptr, 0, nullptr); }},
    {"node with its subtree",
     [](Scenes& scenes) {
         scenes.other->CopyNode(&scenes.target, Named(scenes.target, "T"), Named(*scenes.other, "G"), 0, nullptr);
     }},
    // The group is not selected: the copy of A goes under the root, not
    // under T.
    {"selection",
     [](Scenes& scenes) {
         Named(*scenes.other, "A")->SetFlag(kNodeSelected, true);
         scenes.other->CopyChilds(&scenes.target, Named(scenes.target, "T"), nullptr, kSceneCopySelection, nullptr);
     }},
    {"node alone",
     [](Scenes& scenes) {
         scenes.other->CopySingleNode(&scenes.target, Named(scenes.target, "T"), Named(*scenes.other, "C"), 0,
                                      nullptr);
     }},
};

TEST(SceneMergeRefusalTest, RefusedCopyLeavesBothScenesAsTheyWere) {
    for (Copy const& copy : kCopies) {
        SCOPED_TRACE(copy.name);
        std::string copied, targetBefore, otherBefore;
        {
            Scenes scenes;
            targetBefore = State(scenes.target, false);
            otherBefore = State(*scenes.other, true);
            ASSERT_FALSE(CountedMemoryRefusal::Run(0, [&] { copy.run(scenes); }).threw);
            copied = State(scenes.target, false);
        }
        RefuseEachBlock([&](uint64_t refused) {
            Scenes scenes;
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { copy.run(scenes); });
            EXPECT_EQ(State(*scenes.other, true), otherBefore);
            EXPECT_EQ(State(scenes.target, false), run.threw ? targetBefore : copied);
        });
    }
}

}  // namespace
}  // namespace kelvane
