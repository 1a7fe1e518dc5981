// The LightWave scene reader: the input is the .lws text. The objects it
// names are not beside the scratch file, so the run covers the tokens,
// keys, items and parent links.
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CLightwaveSceneIo>(data, size);
}
