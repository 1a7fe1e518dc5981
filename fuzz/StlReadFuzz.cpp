// The STL reader: the input is the .stl file (binary or ASCII), read into a scene.
#include "3DModule/IO/STL/StlIo.h"
#include "SceneFileFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kelvane::fuzzing::ReadSceneFile<kelvane::CStlIo>(data, size);
}
