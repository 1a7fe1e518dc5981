// C3DIFIo: the native ".3dif" file is exactly one scene archive, written and
// read through a 4096-byte archive buffer; its layout is described with the
// scene archive in 3DSceneArchive.cpp.
#include "3DModule/IO/3DIF/3DIFIo.h"

#include "3DModule/3DScene.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/XArchive.h"

namespace kelvane {

namespace {

constexpr unsigned int kArchiveBufferSize = 4096;

}  // namespace

C3DScene* C3DIFIo::Read(CXTString<char> const& fileName, CSceneImportOptions& options) {
    return ReadFile(fileName, &options);
}

bool C3DIFIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    return SaveFile(fileName, scene, &options);
}

C3DScene* C3DIFIo::ReadFile(CXTString<char> const& fileName, CIoOptions* options) {
    IoFile file(IsSilentMode(), 0);
    if (!file.OpenFile(fileName.GetString(), true)) {
        SetIoResult(m_owner, kIoCannotOpen, options, IoLogInfo::error);
        return nullptr;
    }
    m_scene = C3DScene::Create();
    try {
        CXArchive archive(file.GetFile(), CXArchive::load, kArchiveBufferSize);
        m_scene->Serialize(archive);
        archive.Close();
        // Save stores no file name, so one here was put in by hand: it would
        // make another folder the scene's, where its textures are looked for
        // and an export copies them from. The I/O manager names the scene
        // after the file read instead.
        m_scene->GetCustomData().RemoveCustom(kSceneFileNameKey);
        m_scene->GetCustomData().RemoveCustom(kSceneFileClassKey);
    } catch (...) {
        // The half-filled scene reaches no caller: it goes here.
        static_cast<CInstanciatedObject*>(m_scene)->Delete();
        m_scene = nullptr;
        file.CloseFile(true);
        throw;
    }
    file.CloseFile(true);
    C3DScene* const scene = m_scene;
    m_scene = nullptr;
    return scene;
}

bool C3DIFIo::SaveFile(CXTString<char> const& fileName, C3DScene* scene, CIoOptions* options) {
    if (!scene)
        return false;
    // Written beside the target and renamed over it once complete: a write
    // that fails (or throws) leaves the file that was there.
    ReplacingFile output(fileName, IsSilentMode(), 0);
    if (!output.Open()) {
        SetIoResult(m_owner, kIoCannotOpen, options, IoLogInfo::error);
        return false;
    }
    scene->SetFilename(CFileNameSpec());
    {
        CXArchive archive(output.File().GetFile(), CXArchive::store, kArchiveBufferSize);
        scene->Serialize(archive);
        archive.Close();
    }
    return output.Commit();
}

}  // namespace kelvane
