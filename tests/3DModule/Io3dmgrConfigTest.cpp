// The import and export options: the effective flag word, the saved form and
// its masks, the texture folder's separators, and options made and freed by
// the library.
#include "3DModule/Io3dmgrConfig.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// Checks the import and export option objects directly, with no parser or scene involved. The flag
// rows set the forced and default words after construction and then apply them, which overwrites
// sceneFlags, so every row builds new objects. The saved-form tests carry a CCustomData bag from
// SaveToSavedPrefs to InitFromSavedPrefs, or fill one by hand, so that the mask used on saving and
// the one used on loading can be seen apart. The key declared here marks an entry unrelated to the
// options, to show that it survives the trip.
constexpr uint32_t kOtherKey = xFourCC("OTHR");

TEST(SceneOptionsTest, EffectiveFlagWordFallsBackToDefaultsThenAddsForcedBits) {
    struct Row {
        uint32_t flags, forced, defaults, expected;
    } const rows[] = {
        {0x0, 0x0, 0x0, 0x0},
        {0x0, 0x0, 0x30, 0x30},           // no flag word: the default bits
        {0x4, 0x0, 0x30, 0x4},            // a flag word hides the defaults
        {0x4, 0x100, 0x30, 0x104},        // forced bits always join
        {0x0, 0x100, 0x30, 0x130},
        {0x0, 0x100, 0x0, 0x100},
        {0x80000000, 0x1, 0x2, 0x80000001},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.flags << ' ' << row.forced << ' ' << row.defaults);
        CSceneImportOptions import(row.flags);
        import.forcedFlags = row.forced;
        import.defaultFlags = row.defaults;
        // The return value and the stored word must agree. In the last row 0x80000000 is non-zero,
        // so the default 0x2 is ignored and the forced 0x1 joins, giving 0x80000001.
        EXPECT_EQ(import.ApplyEffectiveFlags(), row.expected);
        EXPECT_EQ(import.sceneFlags, row.expected);

        CSceneExportOptions exportOptions(row.flags);
        exportOptions.forcedFlags = row.forced;
        exportOptions.defaultFlags = row.defaults;
        EXPECT_EQ(exportOptions.ApplyEffectiveFlags(), row.expected);
        EXPECT_EQ(exportOptions.sceneFlags, row.expected);
    }
}

TEST(SceneOptionsTest, ConstructionDefaults) {
    CSceneImportOptions import(0x40);
    EXPECT_EQ(import.sceneFlags, 0x40u);
    EXPECT_EQ(import.swapAxis, 0);
    EXPECT_EQ(import.upAxis, kUpAxisKeep);
    // The two words are or-ed, so the result is zero just when both are zero.
    EXPECT_EQ(import.forcedFlags | import.defaultFlags, 0u);
    // Construction alone marks the direction: import options carry this flag, the export options
    // below do not.
    EXPECT_TRUE(import.IsFlagSet(kIoOptionsImport));

    CSceneExportOptions exportOptions(0x80);
    EXPECT_EQ(exportOptions.sceneFlags, 0x80u);
    EXPECT_FALSE(exportOptions.IsFlagSet(kIoOptionsImport));
    EXPECT_EQ(exportOptions.usedTextureNames.GetCount(), 0u);
    EXPECT_EQ(exportOptions.exportUnit, kUnitUndefined);
    EXPECT_EQ(exportOptions.pointLimit, -1);
    EXPECT_EQ(exportOptions.faceLimit, -1);
    EXPECT_TRUE(exportOptions.reservedFlag);
    EXPECT_TRUE(exportOptions.textureFolder.IsEmpty());
    EXPECT_FALSE(exportOptions.texturesBesideFile);
    EXPECT_EQ(exportOptions.textEncoding, kEncodingNone);
    // The scene I/O object fills this during a save, when the writer receives the same pointer as
    // its scene, and it is null again once the save ends.
    EXPECT_EQ(exportOptions.exportCopy, nullptr);
}

TEST(SceneOptionsTest, ImportSavedFormForgetsTheWeldBit) {
    CSceneImportOptions saved(0x7);
    CCustomData bag;
    // Planted before saving, so finding it later also proves that saving adds to the bag and does
    // not clear it.
    bag.SetInt(kOtherKey, 12);
    saved.SaveToSavedPrefs(bag);
    unsigned int stored = 0;
    ASSERT_TRUE(bag.GetUInt(kSavedFlagsKey, stored, 0));
    // 0x7 is 0x4, 0x2 and 0x1; the weld bit 0x2 is masked out, leaving 0x5.
    EXPECT_EQ(stored, 0x5u);
    EXPECT_EQ(saved.sceneFlags, 0x7u);  // saving leaves the options alone

    // Starting from 0x100 shows that the stored word replaces the constructor's: a merge would
    // give 0x105.
    CSceneImportOptions loaded(0x100);
    loaded.InitFromSavedPrefs(bag);
    EXPECT_EQ(loaded.sceneFlags, 0x5u);
    // The options' bag is a copy of the saved form.
    int other = 0;
    EXPECT_TRUE(loaded.GetParameters().GetInt(kOtherKey, other, 0));
    EXPECT_EQ(other, 12);

    // Without 'FLAG' the constructor's word stays, less the weld bit.
    CCustomData empty;
    CSceneImportOptions kept(0x102);
    kept.InitFromSavedPrefs(empty);
    EXPECT_EQ(kept.sceneFlags, 0x100u);
    EXPECT_FALSE(kept.GetParameters().HasData(kOtherKey));
}

TEST(SceneOptionsTest, ExportSavedFormKeepsOnlyPersistentBits) {
    CSceneExportOptions saved(0x1000000 | 0x2000 | 0x1);
    saved.textureFolder = "maps/";
    CCustomData bag;
    saved.SaveToSavedPrefs(bag);
    unsigned int stored = 0;
    ASSERT_TRUE(bag.GetUInt(kSavedFlagsKey, stored, 0));
    // 0x2000 and 0x1 are chosen per export, so just 0x1000000 reaches the bag.
    EXPECT_EQ(stored, 0x1000000u);
    CXTString<char> folder;
    ASSERT_TRUE(bag.GetString(kSavedTextureFolderKey, folder, ""));
    EXPECT_STREQ(folder, "maps/");

    CSceneExportOptions loaded(0);
    loaded.InitFromSavedPrefs(bag);
    EXPECT_EQ(loaded.sceneFlags, 0x1000000u);
    EXPECT_STREQ(loaded.textureFolder, "maps/");

    // Each bit on its own: the ones chosen anew per export are dropped.
    struct Row {
        uint32_t bit;
        bool persists;
    } const rows[] = {
        {0x1, false},     {0x2, false},     {0x4, false},      {0x8, false},       {0x10, false},
        {0x20, false},    {0x40, false},    {0x200, false},    {0x2000, false},    {0x10000, false},
        {0x40000, false}, {0x800000, false}, {0x80, true},     {0x100, true},      {0x400, true},
        {0x1000, true},   {0x20000, true},  {0x1000000, true}, {0x80000000, true},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.bit);
        CCustomData one;
        // Written straight into the bag, past the mask of SaveToSavedPrefs, so this row tests the
        // mask on loading alone: 0x80 comes back as 0x80, 0x2000 as 0.
        one.SetUInt(kSavedFlagsKey, row.bit);
        CSceneExportOptions options(0);
        options.InitFromSavedPrefs(one);
        EXPECT_EQ(options.sceneFlags, row.persists ? row.bit : 0u);
    }
}

TEST(SceneOptionsTest, SavedTextureFolderUsesForwardSlashes) {
    struct Row {
        char const* saved;  // null: no 'TXPT'
        char const* folder;
    } const rows[] = {
        {nullptr, ""},  // stays empty until a saved form names one
        {".\\Textures\\", kDefaultTextureFolder},
        {"C:\\maps\\wood\\", "C:/maps/wood/"},
        {"./tex/", "./tex/"},
        {"", ""},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.saved ? row.saved : "(none)");
        CCustomData bag;
        // A null row leaves the key absent, while the "" row stores an empty string; both must end
        // with an empty folder.
        if (row.saved)
            bag.SetString(kSavedTextureFolderKey, row.saved);
        CSceneExportOptions options(0);
        options.InitFromSavedPrefs(bag);
        EXPECT_STREQ(options.textureFolder, row.folder);
    }
}

TEST(SceneOptionsTest, ExportOptionsMadeAndFreedByTheLibrary) {
    CSceneExportOptions* const options = CSceneExportOptions::Create(0x400);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->sceneFlags, 0x400u);
    // A name, a path and a log entry give the object contents to release, so Delete is tried on
    // more than a freshly made one.
    options->usedTextureNames.Insert("wood.png");
    options->targetFileName = "/tmp/out.obj";
    options->AddLogInfo(IoLogInfo::warning, "kept until freed");
    EXPECT_EQ(options->GetLogInfoCount(), 1);
    // The object came from Create, so it goes back through Delete, not a plain delete here; the
    // pointer must not be used afterwards.
    EXPECT_TRUE(options->Delete());
}

}  // namespace
}  // namespace kelvane
