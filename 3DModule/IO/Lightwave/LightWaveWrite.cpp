// CLightwaveIo: the LWO2 writer.
#include "3DModule/IO/Lightwave/LightWaveIo.h"

namespace kelvane {

bool CLightwaveIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    (void)fileName;
    (void)scene;
    return C3DParser::Save(fileName, scene, options);
}

}  // namespace kelvane
