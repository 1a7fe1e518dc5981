// The DXF reader: the input is the .dxf text file, read into a scene.
#include "3DModule/IO/DXF/DxfIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CDxfIo>(data, size);
}
