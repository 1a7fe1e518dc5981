// The LXO chunk reader: the input is the .lxo file, walked through every
// chunk and sub-chunk with the reader's default callbacks.
#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"
#include "FuzzTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kelvane::fuzzing::ScratchFile::Write(data, size))
        return 0;
    LxoReader reader(kelvane::fuzzing::ScratchFile::Path().c_str());
    reader.ReadFile();
    return 0;
}
