// Test helpers: sweeps of a refusal of memory over a user's save, one
// save per block asked of the allocator, refusing that one block.
// ExpectRefusedSavesLeaveAllAsItWas saves through the I/O manager, the
// export preparation included: the whole file in place, or a failure with
// the file that was there (or none) left as it was, no temporary file
// beside it, the scene as it was and no block kept.
// ExpectEachRefusedSaveFailsWhole refuses the writer's own blocks on a copy
// prepared as the manager prepares it, for formats that write several
// files, and checks besides that the same parser then writes the whole
// files again.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/ChannelFixtures.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/MeshFixtures.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/SceneCompare.h"
#include "3DModule/UVWChannel.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "ScratchFolder.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/XException.h"
#include "3DModule/NodePlacement.h"

namespace kelvane {
namespace refusal_testing {

// A small scene of what writers handle: a group holding a box on two
// materials and a floor of quads whose UVs show a textured material, and a
// triangle at the root moved by two keys.
inline format_testing::ScenePtr SweptScene() {
    format_testing::ScenePtr scene(C3DScene::Create());
    C3DSceneNode* const group = format_testing::AddObject(*scene, nullptr, "Group", new C3DGroup);
    C3DSceneNode* const box = format_testing::AddMesh(*scene, group, "Box", mesh_testing::Cube());
    mesh_testing::Mesh quads;
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 4; ++k)
            quads.points.emplace_back(float(i + (k == 1 || k == 2)), float(k >= 2), 0.0f);
        quads.faces.push_back({4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3});
    }
    C3DSceneNode* const floor = format_testing::AddMesh(*scene, group, "Floor", quads);
    C3DSceneNode* const tri = format_testing::AddMesh(*scene, nullptr, "Tri", mesh_testing::Triangle());
    C3DMaterial* const wood = format_testing::AddMaterial(*scene, "Wood", CRGBColor(120, 80, 40));
    wood->AddMaterialMap("wood.png", kNewChannelID, kMapDiffuse, kMapUVW);
    C3DMaterial* const stone = format_testing::AddMaterial(*scene, "Stone", CRGBColor(90, 90, 90));
    auto const object = format_testing::objectOf<C3DGeomObject>;
    format_testing::UseMaterial(object(box), wood->GetMaterialID(), 0, 6);
    format_testing::UseMaterial(object(box), stone->GetMaterialID(), 6, 12);
    format_testing::UseMaterial(object(floor), wood->GetMaterialID());
    format_testing::UseMaterial(object(tri), stone->GetMaterialID());
    CUVWChannel* const uvs = format_testing::AddPointUVs(
        object(floor), [](int i) { return CUVWPoint(i / 8.0f, 1.0f - i / 16.0f, 0.0f); });
    object(floor)->SetGlobalUVWChannel(uvs->GetChannelID());
    for (int time : {0, 20}) {
        C4x4TMatrix<float> moved;
        moved.SetTranslation(5.0f, float(time) / 10.0f, 0.0f);
        static_cast<C3DMatrixKey*>(tri->CreateKey(time, kKeyMatrix, 0))->SetMatrix(moved);
    }
    return scene;
}

// The scene saved to path through the I/O manager with the flag word (the
// format's defaults beside it); the manager's code in error.
inline bool SaveThroughManager(C3DScene& scene, std::string const& path, uint32_t flags, int32_t& error) {
    CSceneExportOptions options(flags);
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    bool const saved = io.Save(&scene, &options);
    error = io.GetIoError();
    return saved;
}

// The names in the folder, sorted.
inline std::vector<std::string> FolderEntries(std::string const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Saves the scene to target (in its own folder) once for every block the
// whole save asks of the allocator, refusing that one block. Before each
// save the target holds `old`, or is missing for nullopt. A save that ends
// well writes the file of an unrefused save; one that fails either throws
// the system's exception or returns false with the out-of-memory code, and
// leaves the target as it was. Either way the folder holds nothing more, no
// block stays, and the scene outlines and saves (to another name) as before;
// each fault is told with the block refused.
inline void ExpectEachRefusedSaveLeavesAllAsItWas(C3DScene& scene, std::string const& target,
                                                  std::optional<std::string> const& old, uint32_t flags = 0) {
    std::string const folder = target.substr(0, target.rfind('/'));
    std::string const extension = target.substr(target.rfind('.'));
    std::string const again = folder + "/again" + extension;
    auto const restore = [&] {
        if (old)
            writeBytes(target, *old);
        else
            std::filesystem::remove(target);
    };
    // What an unrefused save writes to the target and to another name.
    int32_t error = 0;
    restore();
    ASSERT_TRUE(SaveThroughManager(scene, target, flags, error)) << error;
    std::string const whole = readBytes(target);
    ASSERT_TRUE(SaveThroughManager(scene, again, flags, error)) << error;
    std::string const wholeAgain = readBytes(again);
    std::filesystem::remove(again);
    std::string const outline = Outline(scene);
    restore();
    std::vector<std::string> const entries = FolderEntries(folder);
    std::vector<std::string> savedEntries = entries;
    std::string const targetName = target.substr(folder.size() + 1);
    if (!old)
        savedEntries.insert(std::lower_bound(savedEntries.begin(), savedEntries.end(), targetName), targetName);

    std::vector<std::string> faults;
    uint64_t refusedNow = 0;
    auto const fault = [&](std::string const& what) {
        faults.push_back("block " + std::to_string(refusedNow) + ": " + what);
    };
    auto const save = [&] {
        int32_t code = 0;
        bool saved = false;
        try {
            saved = SaveThroughManager(scene, target, flags, code);
        } catch (...) {
            // The state after a throw is checked as after a failure.
            std::string const now = std::filesystem::exists(target) ? readBytes(target) : "(none)";
            if (now != old.value_or("(none)"))
                fault("thrown, target changed");
            if (FolderEntries(folder) != entries)
                fault("thrown, folder changed");
            if (Outline(scene) != outline)
                fault("thrown, scene outline changed");
            throw;
        }
        std::string const now = std::filesystem::exists(target) ? readBytes(target) : "(none)";
        if (saved ? now != whole : now != old.value_or("(none)"))
            fault(std::string(saved ? "saved" : "failed") + ", target not as expected");
        if (!saved && code != kIoOutOfMemory)
            fault("failed with code " + std::to_string(code));
        if (FolderEntries(folder) != (saved ? savedEntries : entries))
            fault("folder holds other files");
        restore();
        // Once the refused block is past, nothing more is refused: the scene
        // is looked at and saved again here, its blocks counted with the rest.
        if (CountedMemoryRefusal::count >= CountedMemoryRefusal::refused) {
            if (Outline(scene) != outline)
                fault("scene outline changed");
            if (!SaveThroughManager(scene, again, flags, code) || readBytes(again) != wholeAgain)
                fault("scene saves otherwise");
            std::filesystem::remove(again);
        }
        return saved;
    };
    RefuseEachBlock([&](uint64_t refused) {
        refusedNow = refused;
        MakeThreadExceptionRegistry();
        bool saved = false;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { saved = save(); });
        if (run.foreign)
            fault("an exception not of the system");
        if (run.blocks < refused && !saved)
            fault("failed with nothing refused");
        if (CountedMemoryRefusal::live != 0)
            fault("kept " + std::to_string(CountedMemoryRefusal::live) + " blocks");
    });
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_EQ(Outline(scene), outline);
    ASSERT_TRUE(SaveThroughManager(scene, again, flags, error)) << error;
    EXPECT_EQ(readBytes(again), wholeAgain);
    std::filesystem::remove(again);
}

// The swept scene saved under the file name, to a new target and over an
// existing file.
inline void ExpectRefusedSavesLeaveAllAsItWas(std::string const& fileName) {
    struct Case {
        char const* what;
        std::optional<std::string> old;
    };
    for (Case const& row : {Case{"new target", std::nullopt}, Case{"existing target", "the old file"}}) {
        SCOPED_TRACE(row.what);
        ScratchFolder folder;
        format_testing::ScenePtr const scene = SweptScene();
        ExpectEachRefusedSaveLeavesAllAsItWas(*scene, folder / fileName, row.old);
    }
}

// The scene the sweeps save: a quad box "Body" on two materials, "Wood"
// (diffuse map wood.png through its UV channel) and "Paint", with UVs and
// specified normals; under it, moved by a key, a triangle "Lid" on Paint.
inline void FillSavedScene(C3DScene& scene) {
    C3DMaterial* const wood = scene.CreateNewMaterial(3);
    wood->SetName("Wood");
    wood->SetDiffuseColor(0, CRGBColor(160, 110, 60));
    C3DMaterial* const paint = scene.CreateNewMaterial(4);
    paint->SetName("Paint");
    paint->SetDiffuseColor(0, CRGBColor(20, 40, 200));

    mesh_testing::Mesh box;
    for (int i = 0; i < 8; ++i)
        box.points.emplace_back(float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1));
    box.faces = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    C3DObject* const body = mesh_testing::MakeObject(box);
    for (int f = 0; f < 6; ++f)
        body->GetFaceList()->GetFaceProperties(unsigned(f))[1] = f < 3 ? 3 : 4;
    std::vector<CUVWPoint> uvs;
    for (int i = 0; i < 8; ++i)
        uvs.emplace_back(float(i & 1), float((i >> 1) & 1), 0.0f);
    CUVWChannel* const uv = channel_testing::NewChannel<CUVWChannel>(uvs, box.faces, 60);
    body->AddChannel(uv);
    body->SetGlobalUVWChannel(uv->GetChannelID());
    wood->AddMaterialMap("wood.png", uv->GetChannelID(), kMapDiffuse, kMapUVW);
    std::vector<C3DTVector<float> > const normals = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}};
    channel_testing::Faces normalFaces;
    for (int f = 0; f < 6; ++f)
        normalFaces.push_back({f, f, f, f});
    body->AddChannel(channel_testing::NewChannel<CSpecNormalChannel>(normals, normalFaces, 61));
    C3DSceneNode* const bodyNode = new C3DSceneNode(body);
    bodyNode->SetName("Body");
    scene.AddNode(nullptr, bodyNode, true);

    C3DObject* const lid = mesh_testing::MakeObject(mesh_testing::Triangle());
    lid->GetFaceList()->GetFaceProperties(0)[1] = 4;
    C3DSceneNode* const lidNode = new C3DSceneNode(lid);
    lidNode->SetName("Lid");
    scene.AddNode(bodyNode, lidNode, true);
    scene_testing::Translate(lidNode, 0, 0, 2);
}

// What a save may change in a scene, in brief: each node's name with its
// object's point and face counts, its point and face lists' checksum and
// its channel types, then the materials as Outline gives them.
inline std::string Described(C3DScene& scene) {
    std::string text;
    C3DNodePos cursor = scene.GetFirstNode(nullptr, 0, nullptr);
    while (C3DSceneNode* const node = scene.GetNextNode(cursor)) {
        text += std::string(node->GetName()) + ":";
        if (C3DGeomObject* const object = dynamic_cast<C3DGeomObject*>(node->GetBaseObject())) {
            text += std::to_string(object->GetPointNbr()) + "/" + std::to_string(object->GetFaceNbr()) + "/" +
                    std::to_string(object->GetChecksum(scene_testing::kFullChecksum & ~kChecksumWithChannels));
            for (int i = 0; object->GetChannels() && i < object->GetChannels()->GetSize(); ++i)
                if (CChannel const* const channel = (*object->GetChannels())[i])
                    text += "," + std::to_string(unsigned(channel->GetType()));
        }
        text += " ";
    }
    std::string const outline = Outline(scene);
    std::string::size_type const materials = outline.find("material ");
    return text + (materials == std::string::npos ? std::string() : outline.substr(materials));
}

// Saves FillSavedScene's scene to folder/files[0] with the parser the I/O
// manager makes for it, once for every block the writer's save asks of the
// allocator (every step-th), refusing that one block. Each save is handed a
// copy prepared as the manager prepares it, whose blocks are never refused:
// the refusals fall on the writer. files are the names the save writes, the
// target first; with existing, each holds an old text before every save,
// else none is there. Every refused save must write all the files whole or
// fail (false with the out-of-memory code, or the system's exception),
// leaving the old texts (or no file) and nothing else in the folder; the
// copy it was handed must be as before the save or as a whole save leaves
// it; no block may be left once the copy is released; and the same parser
// must then write the whole files again.
inline void ExpectEachRefusedSaveFailsWholeIn(std::string const& folder, std::vector<std::string> const& files,
                                              bool existing, uint64_t step) {
    C3DScene* const scene = C3DScene::Create();
    FillSavedScene(*scene);
    std::string const target = folder + "/" + files[0];
    C3DIo io(CFileNameSpec(target.c_str()), kFileParserSilent);
    // The parser and the whole files, made before any count starts.
    ASSERT_TRUE(io.Save(scene, nullptr)) << io.GetIoError();
    C3DParser* const parser = io.GetParser();
    std::vector<std::string> whole;
    for (std::string const& file : files)
        whole.push_back(readBytes(folder + "/" + file));
    auto prepare = [&](CSceneExportOptions& options) {
        parser->SaveDefaultOptions(options);
        options.ApplyEffectiveFlags();
        options.targetFileName = target.c_str();
        return scene->InitExport(options);
    };
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    auto setUp = [&] {
        for (std::string const& file : files) {
            std::filesystem::remove(folder + "/" + file);
            if (existing)
                writeBytes(folder + "/" + file, "the old " + file);
        }
    };
    // How the files and the folder are: "whole", "old" (as before the
    // save) or what is wrong.
    auto filesState = [&]() -> std::string {
        std::vector<std::string> const names = FolderEntries(folder);
        bool allWhole = names == sorted;
        bool allOld = existing ? names == sorted : names.empty();
        for (size_t i = 0; i < files.size(); ++i) {
            std::string const bytes = readBytes(folder + "/" + files[i]);
            allWhole = allWhole && bytes == whole[i];
            allOld = allOld && (!existing || bytes == "the old " + files[i]);
        }
        if (allWhole)
            return "whole";
        if (allOld)
            return "old";
        std::string listed;
        for (std::string const& name : names)
            listed += " " + name;
        return "mixed files:" + listed;
    };
    // One save refused the block of that number (0: none) on a fresh copy,
    // ended with the copy checked and released inside the count, with
    // nothing more refused: the blocks it leaves, less those of the copy
    // made outside the count, are those lost. Answers what was wrong.
    std::string wholeDescribed;
    // The blocks a run asks before the writer's save starts (the copy's
    // preparation and its description): the refusals count from there.
    uint64_t offset = 0;
    // One save with the writer's block of that number refused (0: none), on
    // a copy prepared, checked and released inside the count (with nothing
    // more refused once the save ended), so that the blocks left are those
    // lost. Answers what was wrong.
    auto refusedSave = [&](uint64_t refused, bool& saved) -> std::string {
        setUp();
        MakeThreadExceptionRegistry();
        std::string fault;
        // As the manager does: a writer that fails without a code must not
        // report an earlier one.
        io.SetIoError(kIoSuccess);
        saved = false;
        uint64_t writerBlocks = 0;
        RefusalRun const run = CountedMemoryRefusal::Run(refused == 0 ? 0 : offset + refused, [&] {
            CSceneExportOptions options(0);
            C3DScene* const copy = prepare(options);
            std::string const before = Described(*copy);
            uint64_t const start = CountedMemoryRefusal::count;
            if (refused == 0)
                offset = start;
            else if (start != offset)
                fault += " preparing took " + std::to_string(start) + " blocks, not " + std::to_string(offset);
            auto checkAndRelease = [&] {
                writerBlocks = CountedMemoryRefusal::count - start;
                CountedMemoryRefusal::refused = 0;
                std::string const now = Described(*copy);
                if (refused == 0)
                    wholeDescribed = now;
                else if (now != before && now != wholeDescribed)
                    fault += " changed the scene: " + now;
                scene->ReleaseExport(options);
            };
            try {
                saved = parser->Save(target.c_str(), copy, options);
            } catch (...) {
                checkAndRelease();
                throw;
            }
            checkAndRelease();
        });
        CountedMemoryRefusal::last.blocks = writerBlocks;
        if (CountedMemoryRefusal::live != 0)
            fault += " kept " + std::to_string(CountedMemoryRefusal::live) + " blocks";
        std::string const state = filesState();
        if (run.foreign)
            fault += " threw an exception not of the system";
        else if (saved && (io.GetIoError() != kIoSuccess || state != "whole"))
            fault += " saved with code " + std::to_string(io.GetIoError()) + ", files " + state;
        else if (!saved && ((!run.threw && io.GetIoError() != kIoOutOfMemory) || state != "old"))
            fault += std::string(run.threw ? " threw" : " failed") + " with code " + std::to_string(io.GetIoError()) +
                     ", files " + state;
        return fault;
    };
    bool wholeSaved = false;
    std::string const wholeFault = refusedSave(0, wholeSaved);
    ASSERT_TRUE(wholeSaved && wholeFault.empty()) << wholeFault;

    std::vector<std::string> faults;
    RefuseEachBlock(
        [&](uint64_t refused) {
            bool saved = false;
            std::string fault = refusedSave(refused, saved);
            setUp();
            CSceneExportOptions againOptions(0);
            io.SetIoError(kIoSuccess);
            bool const again = parser->Save(target.c_str(), prepare(againOptions), againOptions);
            scene->ReleaseExport(againOptions);
            if (!again || filesState() != "whole")
                fault += " then saved with code " + std::to_string(io.GetIoError()) + ", files " + filesState();
            if (!fault.empty())
                faults.push_back("block " + std::to_string(refused) + ":" + fault);
        },
        step);
    DeleteMe(scene);
    EXPECT_TRUE(faults.empty()) << faults.size() << " refusals, the first: " << faults.front()
                                << (faults.size() > 1 ? "\nthe last: " + faults.back() : std::string());
}

// The sweep above in a folder of its own, for a new target and over old files.
inline void ExpectEachRefusedSaveFailsWhole(std::vector<std::string> const& files, uint64_t step = 1) {
    struct Case {
        char const* name;
        bool existing;
    };
    for (Case const& row : {Case{"new files", false}, Case{"over old files", true}}) {
        SCOPED_TRACE(row.name);
        ScratchFolder folder;
        ExpectEachRefusedSaveFailsWholeIn(folder.path(), files, row.existing, step);
    }
}

}  // namespace refusal_testing
}  // namespace kelvane
