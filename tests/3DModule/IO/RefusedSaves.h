// Test helper: sweeps a refusal of memory over every block a user's save
// asks for (through the I/O manager, the export preparation included), one
// save per block, and checks how each ends: the whole file in place, or a
// failure with the file that was there (or none) left as it was, no
// temporary file beside it, the scene as it was and no block kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/RefusedReads.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/UVWChannel.h"
#include "LiveBlockCount.h"
#include "ScratchFolder.h"
#include "ToolsModule/FileInfo.h"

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
// format's defaults beside it); the manager's code in error. Under a sweep
// whose refusal is still to come, the options and room in their log for the
// save's entries are made first, their blocks neither refused nor counted:
// a log that grows while its entry is refused loses its new block (a fault
// of the array, mended there on its own).
inline bool SaveThroughManager(C3DScene& scene, std::string const& path, uint32_t flags, int32_t& error) {
    uint64_t const refused = CountedMemoryRefusal::refused;
    bool const room = refused != 0 && CountedMemoryRefusal::count < refused;
    if (room)
        CountedMemoryRefusal::refused = 0;
    CSceneExportOptions options(flags);
    if (room) {
        for (int entry = 0; entry < 33; ++entry)
            options.AddLogInfo(IoLogInfo::information, "room");
        CountedMemoryRefusal::count = 0;
        CountedMemoryRefusal::refused = refused;
    }
    C3DIo io(CFileNameSpec(path.c_str()), kFileParserSilent);
    bool const saved = io.Save(&scene, &options);
    error = io.GetIoError();
    return saved;
}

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
        // A parser the format module was refused the memory for is no parser (-2).
        if (!saved && code != kIoOutOfMemory && code != kIoNotSupported)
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

}  // namespace refusal_testing
}  // namespace kelvane
