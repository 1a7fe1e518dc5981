// C3DIFIo: the built-in parser of the native ".3dif" scene file, the scene
// archive (3DSceneArchive.cpp) written to or read from one file.
#pragma once

#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class KELVANE_API C3DIFIo : public C3DParser {
public:
    explicit C3DIFIo(CFileIo& owner) : C3DParser(owner) {}
    ~C3DIFIo() override = default;

    // ReadFile and SaveFile; the options only receive the error log line.
    C3DScene* Read(CXTString<char> const& fileName, CSceneImportOptions& options) override;
    bool Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) override;

    // A new scene read from the file, or null with result -1 (logged into
    // the options when given) when the file cannot be opened. Archive errors
    // propagate as exceptions; the scene being filled is released first.
    C3DScene* ReadFile(CXTString<char> const& fileName, CIoOptions* options = nullptr);
    // Clears the scene's file name (so 'SNFL' and 'SNFC' are never stored),
    // then writes it; false with result -1 (logged into the options when
    // given) when the file cannot be opened.
    bool SaveFile(CXTString<char> const& fileName, C3DScene* scene, CIoOptions* options = nullptr);

private:
    // The scene being read; the caller owns it once returned.
    C3DScene* m_scene = nullptr;
};

}  // namespace kelvane
