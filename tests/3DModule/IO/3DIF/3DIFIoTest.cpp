// The native scene file: a scene saved and read back through the parser the
// I/O object makes for the class, an unopenable file, a damaged file whose
// half-read scene is released (the sanitizer build checks for leaks), and a
// scene too deep to read back, which is not saved.
#include "3DModule/IO/3DIF/3DIFIo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "3DModule/3DBaseObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DTools.h"
#include "3DModule/IO/RefusedSaves.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/RoundTripScene.h"
#include "3DModule/SceneCompare.h"
#include "ArchiveTestTools.h"
#include "ScratchFolder.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/Tree.h"

namespace kelvane {
namespace {

struct SceneDeleter {
    void operator()(C3DScene* scene) const { static_cast<CInstanciatedObject*>(scene)->Delete(); }
};
using ScenePtr = std::unique_ptr<C3DScene, SceneDeleter>;

C3DIFIo& NativeParser(C3DIo& io) {
    C3DIFIo* const parser = dynamic_cast<C3DIFIo*>(io.InitParser());
    EXPECT_NE(parser, nullptr);
    return *parser;
}

ScenePtr MakeScene() {
    ScenePtr scene(C3DScene::Create());
    C3DSceneNode* const cube = CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0);
    cube->SetName("cube");
    scene->AddNode(nullptr, cube, true);
    scene->AddNode(nullptr, C3DScene::CreateInstance(cube), true);
    return scene;
}

std::vector<char> FileBytes(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saves the scene through the parser; the bytes of the file written.
std::vector<char> SavedBytes(std::string const& path, C3DScene* scene) {
    C3DIo io(kFileClass3DIF, 0);
    EXPECT_TRUE(NativeParser(io).SaveFile(path.c_str(), scene));
    return FileBytes(path);
}

TEST(NativeSceneFile, SavedSceneReadsBack) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/scene.3dif";
    ScenePtr scene = MakeScene();
    scene->SetFilename(CFileNameSpec("/elsewhere/model.obj"));
    {
        C3DIo io(kFileClass3DIF, 0);
        EXPECT_TRUE(NativeParser(io).SaveFile(path.c_str(), scene.get()));
    }
    // The file name is cleared before writing, so it is not stored either.
    EXPECT_TRUE(scene->GetFilename().GetFileName().IsEmpty());

    C3DIo io(kFileClass3DIF, kFileParserLoading);
    ScenePtr read(NativeParser(io).ReadFile(path.c_str()));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetDirectChildCount(nullptr), 2u);
    C3DSceneNode* const first = read->GetChildNode(nullptr);
    EXPECT_STREQ(first->GetName().GetString(), "cube");
    EXPECT_EQ(first->GetBaseObject()->GetInstanceCount(), 2);
    EXPECT_TRUE(read->GetFilename().GetFileName().IsEmpty());
}

// The writer stores no file name, so one in a file was put there by hand: it
// would make another folder the scene's, where its textures are looked for
// and copied from. The scene read has none, and the I/O manager names it
// after the file read.
TEST(NativeSceneFile, AStoredFileNameIsNotTheScenes) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/crafted.3dif";
    ScenePtr scene = MakeScene();
    scene->GetCustomData().SetString(kSceneFileNameKey, CXTString<char>("/elsewhere/secret/model.obj"));
    scene->GetCustomData().SetUInt(kSceneFileClassKey, xFourCC("WAVF"));
    const testing_archive::Bytes bytes =
        testing_archive::StoreBytes([&](CXArchive& archive) { scene->Serialize(archive); });
    writeBytes(path, std::string(bytes.begin(), bytes.end()));

    C3DIo io(kFileClass3DIF, kFileParserLoading);
    ScenePtr read(NativeParser(io).ReadFile(path.c_str()));
    ASSERT_NE(read, nullptr);
    EXPECT_FALSE(read->GetCustomData().HasData(kSceneFileNameKey));
    EXPECT_FALSE(read->GetCustomData().HasData(kSceneFileClassKey));
    EXPECT_EQ(read->GetDirectChildCount(nullptr), 2u);
}

// One of everything a scene holds, saved through the parser's Save with its
// options and read back through Read: the same scene.
TEST(NativeSceneFile, FullSceneRoundTrips) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/full.3dif";
    ScenePtr scene(scene_testing::MakeRoundTripScene());
    scene->SetFilename(CFileNameSpec("/elsewhere/model.obj", xFourCC("OBJ ")));
    {
        C3DIo io(kFileClass3DIF, 0);
        CSceneExportOptions options;
        EXPECT_TRUE(NativeParser(io).Save(path.c_str(), scene.get(), options));
        EXPECT_EQ(options.GetLogInfoCount(), 0);
    }
    // Neither the file name nor its class is stored.
    EXPECT_FALSE(scene->GetCustomData().HasData(kSceneFileNameKey));
    EXPECT_FALSE(scene->GetCustomData().HasData(kSceneFileClassKey));

    C3DIo io(kFileClass3DIF, kFileParserLoading);
    CSceneImportOptions options;
    ScenePtr read(NativeParser(io).Read(path.c_str(), options));
    ASSERT_NE(read, nullptr);
    EXPECT_TRUE(scene_testing::SameScene(*read, *scene));
    // The instance shares the mesh again.
    C3DSceneNode* const group = read->GetChildNode(nullptr);
    C3DSceneNode* const instance = C3DScene::GetRightNode(C3DScene::GetRightNode(
        C3DScene::GetRightNode(C3DScene::GetRightNode(group))));
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->GetBaseObject(), read->GetChildNode(group)->GetBaseObject());

    // Saved again, the file is the same.
    const std::string again = folder.path() + "/again.3dif";
    C3DIo saving(kFileClass3DIF, 0);
    ASSERT_TRUE(NativeParser(saving).SaveFile(again.c_str(), read.get()));
    EXPECT_EQ(FileBytes(again), FileBytes(path));
}

// Faces may use material 0xFFFFFFFE, the highest ID that is not "any": the
// read of a file whose table lacks it makes the material, and a save of that
// scene reads back with it, the ID counter left where it was.
TEST(NativeSceneFile, TopMaterialIDIsSavedAndReadBack) {
    const unsigned int top = C3DMaterial::kAnyMaterialID - 1;
    ScratchFolder folder;
    const std::string first = folder.path() + "/first.3dif";
    {
        ScenePtr scene(C3DScene::Create());
        scene->AddNode(nullptr, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, top, 0), true);
        SavedBytes(first, scene.get());
    }
    const std::string second = folder.path() + "/second.3dif";
    for (const std::string& path : {first, second}) {
        SCOPED_TRACE(path);
        const unsigned int next = C3DMaterial::GetNextMaterialID();
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        ScenePtr read;
        EXPECT_NO_THROW(read.reset(io.Read(nullptr)));
        ASSERT_NE(read, nullptr);
        C3DMaterial* const material = read->GetMaterials().FindByID(top);
        ASSERT_NE(material, nullptr);
        EXPECT_EQ(material->GetMaterialID(), top);
        EXPECT_GE(C3DMaterial::GetNextMaterialID(), next);
        EXPECT_LT(C3DMaterial::GetNextMaterialID(), top);
        if (path == first)
            SavedBytes(second, read.get());
    }
}

TEST(NativeSceneFile, UnopenableFileGivesResultMinusOne) {
    ScratchFolder folder;
    const std::string missing = folder.path() + "/missing/scene.3dif";
    C3DIo reading(kFileClass3DIF, kFileParserLoading | kFileParserSilent);
    EXPECT_EQ(NativeParser(reading).ReadFile(missing.c_str()), nullptr);
    EXPECT_EQ(reading.GetIoError(), kIoCannotOpen);
    ScenePtr scene = MakeScene();
    C3DIo saving(kFileClass3DIF, kFileParserSilent);
    EXPECT_FALSE(NativeParser(saving).SaveFile(missing.c_str(), scene.get()));
    EXPECT_EQ(saving.GetIoError(), kIoCannotOpen);

    // Through Read and Save the error also goes to the options' log.
    CSceneImportOptions importOptions;
    EXPECT_EQ(NativeParser(reading).Read(missing.c_str(), importOptions), nullptr);
    EXPECT_EQ(importOptions.GetLogInfoCount(), 1);
    CSceneExportOptions exportOptions;
    EXPECT_FALSE(NativeParser(saving).Save(missing.c_str(), scene.get(), exportOptions));
    EXPECT_EQ(exportOptions.GetLogInfoCount(), 1);
}

TEST(NativeSceneFile, DamagedFileThrowsAndReleasesTheScene) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/scene.3dif";
    ScenePtr scene = MakeScene();
    const std::vector<char> bytes = SavedBytes(path, scene.get());
    ASSERT_GT(bytes.size(), 40u);
    const std::string cut = folder.path() + "/cut.3dif";
    {
        std::ofstream out(cut, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size() - 30));
    }
    C3DIo io(kFileClass3DIF, kFileParserLoading | kFileParserSilent);
    bool thrown = false;
    try {
        NativeParser(io).ReadFile(cut.c_str());
    } catch (CXArchiveException*) {
        thrown = true;
    }
    XDeleteThreadException();
    EXPECT_TRUE(thrown);
}

// A scene whose cube lies `depth` levels down, below a chain of empty nodes.
ScenePtr DeepScene(unsigned int depth) {
    ScenePtr scene(C3DScene::Create());
    C3DSceneNode* parent = nullptr;
    for (unsigned int level = 1; level < depth; ++level) {
        C3DSceneNode* const node = new C3DSceneNode(nullptr);
        scene->AddNode(parent, node, true);
        parent = node;
    }
    scene->AddNode(parent, CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0), true);
    return scene;
}

// A scene deeper than the reader takes is not saved: the save throws and
// the file that was there stays. It wrote a file that no read opened.
TEST(NativeSceneFile, SceneTooDeepToReadBackIsNotSaved) {
    ScratchFolder folder;
    const std::string path = folder.path() + "/deep.3dif";
    ScenePtr earlier = MakeScene();
    const std::vector<char> before = SavedBytes(path, earlier.get());
    ScenePtr tooDeep = DeepScene(CTree::kMaxStoredDepth + 1);
    {
        C3DIo io(kFileClass3DIF, kFileParserSilent);
        EXPECT_EQ(testing_archive::ArchiveCauseOf([&] { NativeParser(io).SaveFile(path.c_str(), tooDeep.get()); }),
                  kArchiveBadIndex);
    }
    EXPECT_EQ(FileBytes(path), before);

    // At the limit the scene is saved and reads back whole.
    ScenePtr atLimit = DeepScene(CTree::kMaxStoredDepth);
    SavedBytes(path, atLimit.get());
    C3DIo io(kFileClass3DIF, kFileParserLoading);
    ScenePtr read(NativeParser(io).ReadFile(path.c_str()));
    ASSERT_NE(read, nullptr);
    C3DNodePos cursor = read->GetFirstNode(kObjectPolygon, 0, nullptr, nullptr);
    C3DSceneNode* const cube = read->GetNextNode(cursor);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(CTree::GetDepth(cube), CTree::kMaxStoredDepth);
}

// A save refused memory at any block fails whole: the target as it was, no
// temporary file, the scene as it was and no block kept.
TEST(NativeSceneFile, RefusedMemoryLeavesTargetAndSceneAsTheyWere) {
    refusal_testing::ExpectRefusedSavesLeaveAllAsItWas("swept.3dif");
}

}  // namespace
}  // namespace kelvane
