// The 3D Studio reader: the input is the .3ds file, read into a scene.
#include "3DModule/3DScene.h"
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "FuzzTools.h"
#include "ToolsModule/FileInfo.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzing::ScratchFile::Write(data, size))
        return 0;
    const char* path = fuzzing::ScratchFile::Path().c_str();
    fuzzing::Guarded([&] {
        C3DIo io(CFileNameSpec(path), kFileParserLoading);
        C3DStudioIo parser(io);
        CSceneImportOptions options;
        if (C3DScene* scene = parser.Read(path, options))
            static_cast<CInstanciatedObject*>(scene)->Delete();
    });
    return 0;
}
