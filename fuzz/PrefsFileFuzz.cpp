// Preference files: the input is a key pair (two u32), then the bytes of the
// file, which is written to a scratch file and loaded under the pair.
#include <cstring>

#include "FuzzTools.h"
#include "ToolsModule/CustomData.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t keys[2];
    if (size < sizeof keys)
        return 0;
    std::memcpy(keys, data, sizeof keys);
    if (!fuzzing::ScratchFile::Write(data + sizeof keys, size - sizeof keys))
        return 0;
    CCustomData bag;
    fuzzing::Guarded([&] { bag.LoadFromPrefs(fuzzing::ScratchFile::Path().c_str(), keys[0], keys[1]); });
    bag.DumpCustomData(true, 0);
    return 0;
}
