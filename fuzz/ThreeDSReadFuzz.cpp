// The 3D Studio reader: the input is the .3ds file, read into a scene.
#include "3DModule/IO/3DS/3DStudioIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::C3DStudioIo>(data, size);
}
