// Placeholder of the OBJ writer until it lands in WavefrontWrite.cpp: the
// format cannot be written yet.
#include "3DModule/IO/Wavefront/WavefrontIo.h"

namespace kelvane {

void CWavefrontIo::SaveDefaultOptions(CSceneExportOptions& options) { C3DParser::SaveDefaultOptions(options); }

bool CWavefrontIo::Save(CXTString<char> const& fileName, C3DScene* scene, CSceneExportOptions& options) {
    return C3DParser::Save(fileName, scene, options);
}

bool CWavefrontIo::IsValidNode(C3DSceneNode* node, C3DBaseObject* object) {
    (void)node;
    return object != nullptr;
}

}  // namespace kelvane
