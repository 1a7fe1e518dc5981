// Copying texture files next to an export: the maps follow the copies, the
// name rules and the free-name flag shape the names, and anything that is
// not a regular file stays where it is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "../ScratchFolder.h"
#include "3DModule/3DFace.h"
#include "3DModule/3DGeomObject.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "ToolsModule/FileTools.h"
#include "MeshFixtures.h"

namespace kelvane {
namespace {

// A scene read from <scratch>/src/scene.obj whose one material has a
// diffuse map of wood.png (and alpha.png) beside it; the export goes to
// <scratch>/out/export.obj.
struct TextureScene {
    TextureScene() {
        std::filesystem::create_directories(folder / "src");
        std::filesystem::create_directories(folder / "out");
        writeBytes(folder / "src/wood.png", "wood");
        writeBytes(folder / "src/alpha.png", "alpha");
        scene.SetFilename(CFileNameSpec(CXTString<char>((folder / "src/scene.obj").c_str())));
        C3DMaterial* const material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
        map = material->AddMaterialMap(CXTString<char>("wood.png"), 1, kMapDiffuse, kMapUVW);
        map->SetAlphaFileName(CXTString<char>("alpha.png"));
        options.textureFolder = "./Textures/";
    }
    std::string MapFile() const {
        CXTString<char> name;
        map->GetFileName(name);
        return name.GetString();
    }
    bool Move() { return scene.MoveTextures(Target(), options.textureFolder, &options); }
    CXTString<char> Target() const { return CXTString<char>((folder / "out/export.obj").c_str()); }

    ScratchFolder folder;
    C3DScene scene;
    CMaterialMap* map = nullptr;
    CSceneExportOptions options;
};

TEST(SceneTexturesTest, TexturesAreCopiedAndTheMapsPointThereRelatively) {
    TextureScene fixture;
    ASSERT_TRUE(fixture.Move());
    EXPECT_EQ(readBytes(fixture.folder / "out/Textures/wood.png"), "wood");
    EXPECT_EQ(readBytes(fixture.folder / "out/Textures/alpha.png"), "alpha");
    // Relative to the export folder.
    EXPECT_EQ(fixture.MapFile(), "./Textures/wood.png");
    CXTString<char> alpha;
    fixture.map->GetAlphaFileName(alpha);
    EXPECT_STREQ(alpha.GetString(), "./Textures/alpha.png");
    ASSERT_EQ(fixture.options.GetLogInfoCount(), 2);
    EXPECT_EQ(fixture.options.GetLogInfo(0).level, uint32_t(IoLogInfo::information));
}

TEST(SceneTexturesTest, TexturesBesideTheFileGoToTheExportFolder) {
    TextureScene fixture;
    fixture.options.texturesBesideFile = true;
    ASSERT_TRUE(fixture.Move());
    EXPECT_EQ(readBytes(fixture.folder / "out/wood.png"), "wood");
    EXPECT_EQ(fixture.MapFile(), "./wood.png");
}

TEST(SceneTexturesTest, BesideARelativeTargetNoFolderIsNested) {
    TextureScene fixture;
    fixture.options.texturesBesideFile = true;
    std::string const previous = std::filesystem::current_path();
    std::filesystem::current_path(fixture.folder.path());
    bool const moved = fixture.scene.MoveTextures("./out/export.3ds", fixture.options.textureFolder, &fixture.options);
    std::filesystem::current_path(previous);
    ASSERT_TRUE(moved);
    EXPECT_EQ(readBytes(fixture.folder / "out/wood.png"), "wood");
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "out/out"));
}

// A file saved through a symbolic link is written where the link leads, and
// its textures go there too: they went beside the link, where the file in
// the other folder does not find them.
TEST(SceneTexturesTest, ThroughALinkTexturesGoWhereTheFileIs) {
    for (bool const beside : {true, false}) {
        SCOPED_TRACE(beside ? "beside the file" : "in a texture folder");
        TextureScene fixture;
        fixture.options.texturesBesideFile = beside;
        std::filesystem::create_directories(fixture.folder / "real");
        std::filesystem::create_symlink(fixture.folder / "real/export.obj", fixture.folder / "out/export.obj");
        ASSERT_TRUE(fixture.Move());
        EXPECT_EQ(readBytes(fixture.folder / (beside ? "real/wood.png" : "real/Textures/wood.png")), "wood");
        EXPECT_EQ(fixture.MapFile(), beside ? "./wood.png" : "./Textures/wood.png");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.folder / "out"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

TEST(SceneTexturesTest, ATextureAlreadyThereIsNotCopied) {
    TextureScene fixture;
    fixture.options.texturesBesideFile = true;
    std::string const placed = fixture.folder / "out/wood.png";
    writeBytes(placed, "placed");
    fixture.map->SetFileName(CXTString<char>(placed.c_str()));
    fixture.map->SetAlphaFileName(CXTString<char>());
    ASSERT_TRUE(fixture.Move());
    EXPECT_EQ(readBytes(placed), "placed");
    EXPECT_EQ(fixture.MapFile(), placed);
    EXPECT_EQ(fixture.options.GetLogInfoCount(), 0);
}

// A folder whose name differs from the texture's only in letter case is
// another folder: the texture is copied there, not taken as already there.
TEST(SceneTexturesTest, AFolderDifferingInCaseGetsItsCopy) {
    TextureScene fixture;
    fixture.options.texturesBesideFile = true;
    fixture.map->SetAlphaFileName(CXTString<char>());
    std::filesystem::create_directories(fixture.folder / "SRC");
    ASSERT_TRUE(fixture.scene.MoveTextures(CXTString<char>((fixture.folder / "SRC/export.3ds").c_str()),
                                           fixture.options.textureFolder, &fixture.options));
    EXPECT_EQ(readBytes(fixture.folder / "SRC/wood.png"), "wood");
    EXPECT_EQ(fixture.MapFile(), "./wood.png");
}

TEST(SceneTexturesTest, FreeNameFlagNeverOverwrites) {
    TextureScene fixture;
    std::filesystem::create_directories(fixture.folder / "out/Textures");
    writeBytes(fixture.folder / "out/Textures/wood.png", "older");
    fixture.options.sceneFlags |= 0x200000;
    ASSERT_TRUE(fixture.Move());
    EXPECT_EQ(readBytes(fixture.folder / "out/Textures/wood.png"), "older");
    EXPECT_EQ(readBytes(fixture.folder / "out/Textures/wood1.png"), "wood");
    EXPECT_EQ(fixture.MapFile(), "./Textures/wood1.png");
}

TEST(SceneTexturesTest, TheNameRuleShortensTheCopy) {
    TextureScene fixture;
    writeBytes(fixture.folder / "src/averyverylongname.png", "long");
    fixture.map->SetFileName(CXTString<char>("averyverylongname.png"));
    fixture.options.textureNameRule = 12;
    ASSERT_TRUE(fixture.Move());
    EXPECT_EQ(readBytes(fixture.folder / "out/Textures/averyver.png"), "long");
    EXPECT_EQ(fixture.MapFile(), "./Textures/averyver.png");
}

TEST(SceneTexturesTest, TexturesWhoseNamesCutAlikeKeepCopiesOfTheirOwn) {
    TextureScene fixture;
    writeBytes(fixture.folder / "src/texture_red.png", "red");
    writeBytes(fixture.folder / "src/texture_blue.png", "blue");
    fixture.map->SetFileName(CXTString<char>("texture_red.png"));
    C3DMaterial* const blue = fixture.scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    CMaterialMap* const blueMap = blue->AddMaterialMap(CXTString<char>("texture_blue.png"), 1, kMapDiffuse, kMapUVW);
    // A third material on the red texture shares its copy.
    C3DMaterial* const again = fixture.scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    CMaterialMap* const againMap = again->AddMaterialMap(CXTString<char>("texture_red.png"), 1, kMapDiffuse, kMapUVW);
    fixture.options.textureNameRule = 12;
    ASSERT_TRUE(fixture.Move());

    CXTString<char> red, blueName, againName;
    fixture.map->GetFileName(red);
    blueMap->GetFileName(blueName);
    againMap->GetFileName(againName);
    EXPECT_NE(std::string(red.GetString()), std::string(blueName.GetString()));
    EXPECT_EQ(std::string(againName.GetString()), std::string(red.GetString()));
    std::string const out = fixture.folder / "out/";
    EXPECT_EQ(readBytes(out + red.GetString()), "red") << red.GetString();
    EXPECT_EQ(readBytes(out + blueName.GetString()), "blue") << blueName.GetString();
    for (CXTString<char> const& name : {red, blueName})
        EXPECT_LE(std::filesystem::path(name.GetString()).filename().string().size(), 12u) << name.GetString();
}

// A texture of the scene that already lies beside the file, under the name
// another texture is cut to, is not overwritten by that other one: the two
// materials swap textures, so that each comes first in the table once.
TEST(SceneTexturesTest, ATextureBesideTheFileIsNotOverwrittenByOneCutToItsName) {
    for (bool const placedFirst : {false, true}) {
        SCOPED_TRACE(placedFirst);
        TextureScene fixture;
        fixture.options.texturesBesideFile = true;
        fixture.options.textureNameRule = 12;
        std::string const out = fixture.folder / "out/";
        std::string const placed = out + "longtext.png";
        writeBytes(placed, "placed");
        writeBytes(fixture.folder / "src/longtexturename1.png", "other");
        CMaterialMap* const first =
            fixture.scene.CreateNewMaterial(1000000)->AddMaterialMap(CXTString<char>("x.png"), 1, kMapDiffuse, kMapUVW);
        CMaterialMap* const second =
            fixture.scene.CreateNewMaterial(1000001)->AddMaterialMap(CXTString<char>("x.png"), 1, kMapDiffuse, kMapUVW);
        CMaterialMap* const placedMap = placedFirst ? first : second;
        CMaterialMap* const otherMap = placedFirst ? second : first;
        placedMap->SetFileName(CXTString<char>(placed.c_str()));
        otherMap->SetFileName(CXTString<char>("longtexturename1.png"));
        ASSERT_TRUE(fixture.Move());
        EXPECT_EQ(readBytes(placed), "placed");
        for (auto const& [map, bytes] : {std::pair<CMaterialMap*, char const*>{placedMap, "placed"}, {otherMap, "other"}}) {
            CXTString<char> name;
            map->GetFileName(name);
            std::string const path = name.GetString();
            EXPECT_EQ(readBytes(path[0] == '/' ? path : out + path), bytes) << path;
        }
    }
}

TEST(SceneTexturesTest, TexturesOfOneNameFromTwoFoldersKeepCopiesOfTheirOwn) {
    TextureScene fixture;
    std::filesystem::create_directories(fixture.folder / "src/other");
    writeBytes(fixture.folder / "src/other/wood.png", "other wood");
    C3DMaterial* const second = fixture.scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    CMaterialMap* const secondMap = second->AddMaterialMap(CXTString<char>("other/wood.png"), 1, kMapDiffuse, kMapUVW);
    ASSERT_TRUE(fixture.Move());
    CXTString<char> secondName;
    secondMap->GetFileName(secondName);
    std::string const first = fixture.MapFile();
    EXPECT_NE(first, std::string(secondName.GetString()));
    std::string const out = fixture.folder / "out/";
    EXPECT_EQ(readBytes(out + first), "wood") << first;
    EXPECT_EQ(readBytes(out + secondName.GetString()), "other wood") << secondName.GetString();
}

// A texture that is missing stays missing: exported beside the read file,
// another texture of its file name is copied where the missing one's name
// would be looked for alone, and that copy is not taken for it.
TEST(SceneTexturesTest, AMissingTextureIsNotTakenForAnothersCopy) {
    TextureScene fixture;
    std::filesystem::create_directories(fixture.folder / "src/sub");
    writeBytes(fixture.folder / "src/sub/bark.png", "bark");
    fixture.map->SetFileName(CXTString<char>("gone/bark.png"));
    fixture.map->SetAlphaFileName(CXTString<char>());
    CMaterialMap* const missing = fixture.map;
    // The newer material comes first in the table: its texture is copied
    // before the missing one is seen.
    C3DMaterial* const second = fixture.scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
    fixture.map = second->AddMaterialMap(CXTString<char>("sub/bark.png"), 1, kMapDiffuse, kMapUVW);
    fixture.options.texturesBesideFile = true;
    ASSERT_TRUE(fixture.scene.MoveTextures(CXTString<char>((fixture.folder / "src/export.3ds").c_str()),
                                           fixture.options.textureFolder, &fixture.options));
    EXPECT_EQ(readBytes(fixture.folder / "src/bark.png"), "bark");
    EXPECT_EQ(fixture.MapFile(), "./bark.png");
    CXTString<char> missingName;
    missing->GetFileName(missingName);
    EXPECT_STREQ(missingName.GetString(), "gone/bark.png");
    EXPECT_FALSE(std::filesystem::exists(fixture.folder / "src/bark0.png"));
}

// Textures of one file name take the numbers in turn: a number already
// taken by a texture whose own name it is is passed over, a texture copied
// before takes its copy again, and options used for a second folder number
// that folder's copies apart while the first keeps its numbers.
TEST(SceneTexturesTest, TexturesOfOneNameTakeTheNextFreeNumber) {
    TextureScene fixture;
    for (std::string const name : {"a/wood.png", "b/wood.png", "c/wood.png", "wood1.png"}) {
        std::string const path = fixture.folder / ("src/" + name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeBytes(path, name);
    }
    std::string const first = fixture.folder / "out/one/", second = fixture.folder / "out/two/";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    CSceneExportOptions options;
    auto const copy = [&](char const* source, std::string const& folder) {
        CXTString<char> copied;
        std::string const path = fixture.folder / (std::string("src/") + source);
        EXPECT_TRUE(fixture.scene.MoveTextureFile(CXTString<char>(path.c_str()),
                                                  CXTString<char>(folder.c_str()), copied, &options))
            << source;
        return std::filesystem::path(copied.GetString()).filename().string();
    };
    struct Step {
        char const* source;
        bool secondFolder;
        char const* copy;
    };
    Step const steps[] = {
        {"wood.png", false, "wood.png"},   {"a/wood.png", false, "wood0.png"}, {"wood1.png", false, "wood1.png"},
        {"b/wood.png", false, "wood2.png"}, {"a/wood.png", false, "wood0.png"}, {"c/wood.png", false, "wood3.png"},
        {"a/wood.png", true, "wood.png"},   {"b/wood.png", true, "wood0.png"},  {"a/wood.png", false, "wood0.png"},
        {"b/wood.png", false, "wood2.png"}, {"wood.png", true, "wood1.png"},    {"c/wood.png", false, "wood3.png"},
    };
    for (Step const& step : steps)
        EXPECT_EQ(copy(step.source, step.secondFolder ? second : first), step.copy)
            << step.source << (step.secondFolder ? " (second folder)" : "");
    EXPECT_EQ(readBytes(first + "wood2.png"), "b/wood.png");
    EXPECT_EQ(readBytes(first + "wood1.png"), "wood1.png");
}

TEST(SceneTexturesTest, AFolderThatCannotBeMadeLeavesTheMaps) {
    TextureScene fixture;
    // A regular file stands where a parent folder would have to be.
    writeBytes(fixture.folder / "out/blocked", "");
    fixture.options.textureFolder = (fixture.folder / "out/blocked/Textures/").c_str();
    EXPECT_FALSE(fixture.Move());
    EXPECT_EQ(fixture.MapFile(), "wood.png");
    EXPECT_EQ(fixture.options.GetLogInfoCount(), 0);
}

TEST(SceneTexturesTest, OnlyRegularFilesAreCopied) {
    TextureScene fixture;
    std::string const destination = fixture.folder / "out/Textures/";
    std::filesystem::create_directories(destination);
    std::filesystem::create_directories(fixture.folder / "src/folder.png");
    ASSERT_EQ(::mkfifo((fixture.folder / "src/pipe.png").c_str(), 0600), 0);
    struct Row {
        const char* source;
        int entries;  // level-1 entries logged
    };
    const Row rows[] = {
        {"src/folder.png", 1},
        {"src/pipe.png", 1},
        {"src/missing.png", 0},
    };
    for (Row const& row : rows) {
        CSceneExportOptions options;
        CXTString<char> copied("unchanged");
        EXPECT_FALSE(fixture.scene.MoveTextureFile(CXTString<char>((fixture.folder / row.source).c_str()),
                                                   CXTString<char>(destination.c_str()), copied, &options))
            << row.source;
        EXPECT_STREQ(copied.GetString(), "unchanged");
        ASSERT_EQ(options.GetLogInfoCount(), row.entries) << row.source;
        if (row.entries) {
            EXPECT_EQ(options.GetLogInfo(0).level, uint32_t(IoLogInfo::information));
        }
    }
    EXPECT_EQ(fileGetFileCount(destination.c_str(), true), 0u);

    // Through the maps: the export goes on and the map keeps its name.
    fixture.map->SetFileName(CXTString<char>("pipe.png"));
    fixture.map->SetAlphaFileName(CXTString<char>());
    EXPECT_TRUE(fixture.Move());
    EXPECT_EQ(fixture.MapFile(), "pipe.png");
}

// The export of a scene read from a file copies textures from that file's
// folder, the host's texture folders, and elsewhere only bitmaps: a map path
// in the file that leads to any other file, however it is written, is not
// followed, so converting a file never copies a system or key file next to
// the output.
// A scene made in memory has every named file copied.
TEST(SceneTexturesTest, AnExportCopiesOutsideTheReadFilesFolderOnlyBitmaps) {
    ScratchFolder folder;
    for (const char* made : {"src/sub", "outside", "hostmaps", "content/Images", "out"})
        std::filesystem::create_directories(folder / made);
    for (const char* file : {"src/wood.png", "src/sub/inner.png", "outside/secret.png", "outside/secret2.png",
                             "outside/secret3.png", "hostmaps/host.png", "content/Images/lw.png"})
        writeBytes(folder / file, file);
    // Bitmaps outside the folder: a PNG, and a TGA (no signature, a header);
    // a text under a .tga name is no bitmap.
    writeBytes(folder / "outside/brick.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeBytes(folder / "outside/stone.tga", std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x04\0\x18\0", 18));
    writeBytes(folder / "outside/fake.tga", "outside/fake.tga: not a bitmap");
    // Looking into a FIFO for a signature would wait for a writer.
    ASSERT_EQ(::mkfifo((folder / "outside/pipe.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(folder / "outside/secret3.png", folder / "src/link.png");
    C3DPreferences* const preferences = C3DPreferences::Get3DPreferences();
    CXStringArray const savedTextureFolders = preferences->GetTexturePaths();
    CXStringArray const savedContentFolders = preferences->GetLWPaths();
    CXStringArray hostFolders;
    hostFolders.Add(CXTString<char>((folder / "hostmaps/").c_str()));
    preferences->SetTexturePaths(hostFolders);
    CXStringArray contentFolders;
    contentFolders.Add(CXTString<char>((folder / "content/").c_str()));
    preferences->SetLWPaths(contentFolders);

    struct Row {
        std::string map;     // as the file names it
        const char* copy;    // the copy's name in out/Textures/
        bool copied;
    };
    const Row rows[] = {
        {"wood.png", "wood.png", true},
        {"sub/inner.png", "inner.png", true},
        {folder / "hostmaps/host.png", "host.png", true},
        {folder / "content/Images/lw.png", "lw.png", true},
        {folder / "outside/secret.png", "secret.png", false},
        {"../outside/secret2.png", "secret2.png", false},
        // The map names the file the link leads to.
        {"link.png", "secret3.png", false},
        {"../outside/brick.png", "brick.png", true},
        {folder / "outside/stone.tga", "stone.tga", true},
        {"../outside/fake.tga", "fake.tga", false},
        {"../outside/pipe.png", "pipe.png", false},
    };
    for (bool const readFromFile : {true, false}) {
        std::filesystem::remove_all(folder / "out/Textures");
        C3DScene scene;
        if (readFromFile)
            scene.SetFilename(CFileNameSpec(CXTString<char>((folder / "src/scene.obj").c_str())));
        // A cube whose faces have a material each, one per row.
        C3DObject* const cube = mesh_testing::MakeObject(mesh_testing::Cube());
        scene.AddNode(nullptr, new C3DSceneNode(cube), true);
        C3DFace face;
        for (unsigned int i = 0; i < std::size(rows); ++i) {
            // A scene made in memory names its files itself, absolutely.
            std::string const& map = rows[i].map;
            std::string const name = readFromFile || map[0] == '/' ? map : folder / ("src/" + map);
            C3DMaterial* const material = scene.CreateNewMaterial(C3DMaterial::kAnyMaterialID);
            material->AddMaterialMap(CXTString<char>(name.c_str()), 1, kMapDiffuse, kMapUVW);
            cube->GetFaceList()->GetFace(i, face);
            face.SetMaterialID(material->GetMaterialID());
        }
        CSceneExportOptions options(0x100000);  // texture copies
        options.targetFileName = (folder / "out/export.3ds").c_str();
        options.textureFolder = "./Textures/";
        scene.InitExport(options);
        scene.ReleaseExport(options);
        std::string const copies = folder / "out/Textures/";
        if (!readFromFile) {
            // Every file but the FIFO, which no export copies.
            EXPECT_EQ(fileGetFileCount(copies.c_str(), false), std::size(rows) - 1);
            continue;
        }
        for (Row const& row : rows)
            EXPECT_EQ(std::filesystem::exists(copies + row.copy), row.copied) << row.map;
    }
    preferences->SetTexturePaths(savedTextureFolders);
    preferences->SetLWPaths(savedContentFolders);
}

}  // namespace
}  // namespace kelvane
