// The trueSpace reader: the input is the .cob file, read into a scene.
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CTruespaceIo>(data, size);
}
