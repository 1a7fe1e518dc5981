// The import and export options: construction with the format's flag word,
// the effective flag word, and the saved form in the options' bag.
#include "3DModule/Io3dmgrConfig.h"

#include "ToolsModule/FileTools.h"

namespace kelvane {

namespace {

// The options' bag becomes a copy of the saved form.
void copySavedForm(CIoOptions& options, CCustomData const& bag) {
    if (&options.GetParameters() != &bag)
        options.GetParameters() = bag;
}

}  // namespace

// ---------------------------------------------------------------- import

CSceneImportOptions::CSceneImportOptions(uint32_t flags) : CIoOptions(true), sceneFlags(flags) {}

CSceneImportOptions::~CSceneImportOptions() = default;

void CSceneImportOptions::InitFromSavedPrefs(CCustomData& bag) {
    copySavedForm(*this, bag);
    if (bag.HasData(kSavedFlagsKey))
        bag.GetUInt(kSavedFlagsKey, sceneFlags, sceneFlags);
    sceneFlags &= ~uint32_t(kImportWeld);
}

void CSceneImportOptions::SaveToSavedPrefs(CCustomData& bag) {
    bag.SetUInt(kSavedFlagsKey, sceneFlags & ~uint32_t(kImportWeld));
}

uint32_t CSceneImportOptions::ApplyEffectiveFlags() {
    sceneFlags = EffectiveIoFlags(sceneFlags, forcedFlags, defaultFlags);
    return sceneFlags;
}

// ---------------------------------------------------------------- export

CSceneExportOptions::CSceneExportOptions(uint32_t flags) : CIoOptions(false), sceneFlags(flags) {}

CSceneExportOptions::~CSceneExportOptions() = default;

CSceneExportOptions* CSceneExportOptions::Create(uint32_t flags) { return new CSceneExportOptions(flags); }

bool CSceneExportOptions::Delete() {
    delete this;
    return true;
}

void CSceneExportOptions::InitFromSavedPrefs(CCustomData& bag) {
    copySavedForm(*this, bag);
    if (bag.HasData(kSavedFlagsKey))
        bag.GetUInt(kSavedFlagsKey, sceneFlags, sceneFlags);
    if (bag.HasData(kSavedTextureFolderKey)) {
        bag.GetString(kSavedTextureFolderKey, textureFolder, kDefaultTextureFolder);
        // Backslashes in file names become '/' throughout the system; folders
        // saved with the old default ".\Textures\" read the same way.
        fileConvertSlash(textureFolder);
    }
    sceneFlags &= kExportSavedFlagsMask;
}

void CSceneExportOptions::SaveToSavedPrefs(CCustomData& bag) {
    bag.SetUInt(kSavedFlagsKey, sceneFlags & kExportSavedFlagsMask);
    bag.SetString(kSavedTextureFolderKey, textureFolder);
}

uint32_t CSceneExportOptions::ApplyEffectiveFlags() {
    sceneFlags = EffectiveIoFlags(sceneFlags, forcedFlags, defaultFlags);
    return sceneFlags;
}

}  // namespace kelvane
