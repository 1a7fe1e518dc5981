// The Amapi reader: the input is the .a3d file, read into a scene.
#include "3DModule/IO/Amapi/AmapiIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CAmapiIo>(data, size);
}
