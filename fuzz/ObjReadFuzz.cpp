// The OBJ reader: the input is the OBJ file, read through both passes and
// turned into a scene (libraries it names are looked up beside it).
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CWavefrontIo>(data, size);
}
