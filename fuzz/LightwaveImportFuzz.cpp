// The LightWave object import: the input is the object file, loaded and
// turned into a scene by CLightwaveIo.
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CLightwaveIo>(data, size);
}
