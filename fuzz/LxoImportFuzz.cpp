// The LXO import: the input is the .lxo file, loaded and turned into a scene.
#include "3DModule/IO/Lxo/LxoIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CLxoIo>(data, size);
}
