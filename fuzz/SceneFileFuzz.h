// The body of the fuzz targets whose scene parser reads a file by path: the
// input becomes the scratch file, the parser reads it, and any scene made is
// released. Each target names its parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgr.h"
#include "3DModule/Io3dmgrConfig.h"
#include "FuzzTools.h"
#include "ToolsModule/FileInfo.h"

namespace kelvane {
namespace fuzzing {

template <class Parser>
int ReadSceneFile(const uint8_t* data, size_t size) {
    if (!ScratchFile::Write(data, size))
        return 0;
    const char* path = ScratchFile::Path().c_str();
    Guarded([&] {
        C3DIo io(CFileNameSpec(path), kFileParserLoading);
        Parser parser(io);
        CSceneImportOptions options;
        if (C3DScene* scene = parser.Read(path, options))
            static_cast<CInstanciatedObject*>(scene)->Delete();
    });
    return 0;
}

}  // namespace fuzzing
}  // namespace kelvane
