// The native scene file reader: the input is the .3dif file, read from disk
// through the reader's archive buffer (refills past 4,096 bytes) into a scene.
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::C3DIFIo>(data, size);
}
