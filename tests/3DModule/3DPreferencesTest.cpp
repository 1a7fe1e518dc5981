// 3D preferences: defaults, setter rules, the SketchUp path rules, saving to
// and loading from the preferences folder, and the single instance.
#include "3DModule/3DPreferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "../ScratchFolder.h"
#include "3DModule/MaterialMap.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/FileTools.h"

namespace kelvane {
namespace {

// Each test starts without an instance, with its own preferences folder;
// the instance and the settings go again afterwards.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The instance outlives a single test, so one left from before would answer with old
        // values. It has to go before the path changes, so that the next Get3DPreferences builds a
        // new one for this folder.
        Release3DPrefs();
        SetUserPreferencesPath(m_folder.path().c_str());
    }
    void TearDown() override {
        Release3DPrefs();
        EnablePreferencesSaving(false);
        // m_folder is destroyed only after TearDown, so the path is moved back to the
        // application's folder while the scratch folder still exists.
        SetUserPreferencesPath(GetApplicationPath(true));
    }
    std::string PrefsFile() const { return m_folder / "3dprefs.prefs"; }

    ScratchFolder m_folder;
};

TEST_F(PreferencesTest, FreshProcessAnswersTheDefaults) {
    // With saving on, the defaults below come from the folder holding no file, not from loading
    // being switched off.
    EnablePreferencesSaving(true);
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    // The angle is in radians: 0.54105204 is about 31 degrees.
    EXPECT_EQ(prefs->GetSmoothAngle(), 0.54105204f);
    EXPECT_EQ(prefs->GetSmoothMode(), kNormalSmoothArea);
    EXPECT_EQ(prefs->GetPatchLevel(), 1u);
    EXPECT_EQ(prefs->GetViewAngle(), 0.5235988f);
    EXPECT_EQ(prefs->GetTexturePaths().GetSize(), 0);
    EXPECT_EQ(prefs->GetLWPaths().GetSize(), 0);
    EXPECT_STREQ(prefs->GetPreferencesFile().GetString(), PrefsFile().c_str());
    EXPECT_EQ(C3DPreferences::Get3DPreferences(), prefs);
}

TEST_F(PreferencesTest, SmoothingSettersIgnoreValuesOutOfRange) {
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    // The rows run in order on one instance, so an ignored value leaves the angle of the row
    // before: 3.15 is refused and 3.1416 stays. NaN equals nothing, itself included, so a stored
    // NaN would fail the comparison too.
    struct {
        float given;
        float expected;  // the angle afterwards
    } const angles[] = {
        {3.1416f, 3.1416f},  // 180.0004 degrees: kept
        {3.15f, 3.1416f},    // 180.48 degrees: ignored
        {-0.01f, 3.1416f},   // below 0: ignored
        {std::nanf(""), 3.1416f},  // no angle: ignored
        {0.0f, 0.0f},
        {1.0f, 1.0f},
    };
    for (auto const& row : angles) {
        prefs->SetSmoothAngle(row.given);
        EXPECT_EQ(prefs->GetSmoothAngle(), row.expected) << row.given;
    }
    // This mode differs from the default kNormalSmoothArea, so the check shows that the refused 0
    // neither replaced the mode nor reset it.
    prefs->SetSmoothMode(kNormalSmoothAngle);
    prefs->SetSmoothMode(_NormalSmoothMode(0));
    EXPECT_EQ(prefs->GetSmoothMode(), kNormalSmoothAngle);
}

TEST_F(PreferencesTest, SketchupPathMustExist) {
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    EXPECT_STREQ(prefs->GetSketchupPath().GetString(), GetApplicationPath().GetString());
    std::string const missing = m_folder / "missing/SketchUp";
    prefs->SetSketchupPath(CXTString<char>(missing.c_str()));
    EXPECT_STREQ(prefs->GetSketchupPath().GetString(), GetApplicationPath().GetString());

    std::string const installed = m_folder / "SketchUp";
    // The file has to exist before the setter runs; a plain one-byte file is enough to be
    // accepted.
    writeBytes(installed, "x");
    prefs->SetSketchupPath(CXTString<char>(installed.c_str()));
    EXPECT_STREQ(prefs->GetSketchupPath().GetString(), installed.c_str());
    // A stored path that went away answers the application path again.
    std::remove(installed.c_str());
    // No setter ran since the file was removed, so the getter itself checks that the path exists.
    EXPECT_STREQ(prefs->GetSketchupPath().GetString(), GetApplicationPath().GetString());
}

TEST_F(PreferencesTest, SavedValuesAreFoundByTheNextInstance) {
    EnablePreferencesSaving(true);
    C3DPreferences* prefs = C3DPreferences::Get3DPreferences();
    // Each value here differs from its default, for example patch level 3 against 1, so a load
    // that did nothing would show.
    prefs->SetSmoothAngle(1.25f);
    prefs->SetSmoothMode(kNormalSmoothEdge);
    prefs->SetPatchLevel(3);
    prefs->SetViewAngle(0.75f);
    CXStringArray folders;
    folders.Add(CXTString<char>("/textures/"));
    folders.Add(CXTString<char>("/more/"));
    prefs->SetTexturePaths(folders);
    CXStringArray lightWave;
    lightWave.Add(CXTString<char>("/content/"));
    prefs->SetLWPaths(lightWave);
    unsigned char const bytes[] = {1, 2, 3, 4, 5};
    prefs->SetBinaryData(xFourCC("MINE"), bytes, sizeof bytes);
    // Setters leave the file alone; Save writes it.
    EXPECT_FALSE(fileExists(PrefsFile().c_str()));
    ASSERT_TRUE(prefs->Save());

    // Without the release, Get3DPreferences would answer the same object and the checks would only
    // see values still in memory.
    Release3DPrefs();
    prefs = C3DPreferences::Get3DPreferences();
    EXPECT_EQ(prefs->GetSmoothAngle(), 1.25f);
    EXPECT_EQ(prefs->GetSmoothMode(), kNormalSmoothEdge);
    EXPECT_EQ(prefs->GetPatchLevel(), 3u);
    EXPECT_EQ(prefs->GetViewAngle(), 0.75f);
    ASSERT_EQ(prefs->GetTexturePaths().GetSize(), 2);
    EXPECT_STREQ(prefs->GetTexturePaths()[1].GetString(), "/more/");
    ASSERT_EQ(prefs->GetLWPaths().GetSize(), 1);
    EXPECT_STREQ(prefs->GetLWPaths()[0].GetString(), "/content/");
    unsigned char read[5] = {};
    EXPECT_TRUE(prefs->GetBinaryData(xFourCC("MINE"), read, sizeof read));
    EXPECT_EQ(read[4], 5);
    // The size asked for must match the stored one exactly: 4 of the 5 bytes are refused, not cut
    // short.
    EXPECT_FALSE(prefs->GetBinaryData(xFourCC("MINE"), read, 4));  // another size
}

TEST_F(PreferencesTest, WithSavingDisabledTheFileIsNeverTouched) {
    // A file saved earlier is neither read nor replaced.
    EnablePreferencesSaving(true);
    // 7 is not the default, so the 1 expected further down proves that the file was not read.
    C3DPreferences::Get3DPreferences()->SetPatchLevel(7);
    ASSERT_TRUE(C3DPreferences::Get3DPreferences()->Save());
    std::string const before = readBytes(PrefsFile());
    Release3DPrefs();

    // Saving is switched off before the next instance is made, because the file is read when the
    // instance is created.
    EnablePreferencesSaving(false);
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    EXPECT_EQ(prefs->GetPatchLevel(), 1u);
    // 9 differs from both the stored 7 and the default 1, so a write would change the bytes
    // compared below.
    prefs->SetPatchLevel(9);
    EXPECT_FALSE(prefs->Save());
    EXPECT_EQ(readBytes(PrefsFile()), before);
}

TEST_F(PreferencesTest, CorruptFileGivesTheDefaults) {
    // The length 11 is 4 bytes plus the 7 letters. Without it the string would end at the first
    // zero byte and hold one byte only.
    writeBytes(PrefsFile(), std::string("\x05\x00\x00\x00garbage", 11));
    EnablePreferencesSaving(true);
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    EXPECT_EQ(prefs->GetSmoothAngle(), 0.54105204f);
    EXPECT_EQ(prefs->GetPatchLevel(), 1u);
    // And the next save writes a usable file again.
    prefs->SetPatchLevel(4);
    ASSERT_TRUE(prefs->Save());
    Release3DPrefs();
    EXPECT_EQ(C3DPreferences::Get3DPreferences()->GetPatchLevel(), 4u);
}

TEST_F(PreferencesTest, ThreadsAskingFirstShareOneInstance) {
    // The vector gets its full size up front and each thread writes only its own element, so the
    // threads need no lock.
    std::vector<C3DPreferences*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = C3DPreferences::Get3DPreferences(); });
    // Joining makes the threads' writes to seen visible here before they are compared.
    for (std::thread& thread : threads)
        thread.join();
    for (C3DPreferences* prefs : seen)
        EXPECT_EQ(prefs, seen[0]);
    EXPECT_EQ(C3DPreferences::Get3DPreferences(), seen[0]);
}

// The host changes the texture folders while a reader looks for a bitmap in
// them: every search sees one whole list, never one being replaced.
TEST_F(PreferencesTest, TextureFoldersChangeWhileAnotherThreadSearches) {
    ScratchFolder textures;
    writeBytes(textures / "wood.png", "x");
    std::string const folder = textures.path() + "/";
    C3DPreferences* const prefs = C3DPreferences::Get3DPreferences();
    CXStringArray first;
    first.Add(CXTString<char>(folder.c_str()));
    // Both lists hold the real folder before the host thread starts, so even the first search can
    // succeed.
    prefs->SetTexturePaths(first);
    prefs->SetLWPaths(first);
    std::atomic<bool> searching{true};
    std::thread host([&] {
        for (int round = 0; searching; ++round) {
            // Lists of alternating length, so that each change reallocates.
            CXStringArray folders;
            // Even rounds add 1 folder and odd rounds 40; with the real one the lists hold 2 or
            // 41. The real folder comes last, so a search that sees a list cut short misses the
            // bitmap.
            for (int i = 0; i < (round % 2 ? 40 : 1); ++i)
                folders.Add(CXTString<char>(("/nowhere/folder-" + std::to_string(i) + "/").c_str()));
            folders.Add(CXTString<char>(folder.c_str()));
            prefs->SetTexturePaths(folders);
            prefs->SetLWPaths(folders);
        }
    });
    CMaterialMap map;
    int misses = 0;
    for (int i = 0; i < 2000; ++i) {
        CXTString<char> found;
        if (!map.FindBitmap(nullptr, CXTString<char>("wood.png"), found, true) ||
            std::string(found.GetString()) != folder + "wood.png")
            ++misses;
        // No list set here is empty, so a size of 0 counts as one more miss.
        misses += prefs->GetLWPaths().GetSize() == 0;
    }
    // The host loops until this flag falls, so it must be cleared before the join, which would
    // otherwise never return.
    searching = false;
    host.join();
    EXPECT_EQ(misses, 0);
}

TEST_F(PreferencesTest, MayaPathIsKeptApartFromTheFile) {
    bool unused = false;
    C3DPreferences* prefs = C3DPreferences::Get3DPreferences();
    EXPECT_TRUE(prefs->GetMayaPath(unused, false).IsEmpty());
    prefs->SetMayaPath(CXTString<char>("/opt/maya"), false, false);
    EXPECT_STREQ(prefs->GetMayaPath(unused, false).GetString(), "/opt/maya");
    // The path lives in the instance only: once that is released, the next one answers an empty
    // path.
    Release3DPrefs();
    prefs = C3DPreferences::Get3DPreferences();
    EXPECT_TRUE(prefs->GetMayaPath(unused, false).IsEmpty());
}

}  // namespace
}  // namespace kelvane
