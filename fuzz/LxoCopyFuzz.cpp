// The LXO readers that write while they read: the input is copied chunk by
// chunk into a new file, then merged as a material preset (probed for a UV
// projection first, as a material with two UV maps does).
#include <string>

#include "3DModule/IO/Lxo/LxoIo/LxoCopy.h"
#include "FuzzTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using kelvane::fuzzing::ScratchFile;
    if (!ScratchFile::Write(data, size))
        return 0;
    static const std::string output = ScratchFile::Path() + ".out";
    {
        LxoCopy copy(ScratchFile::Path().c_str(), output.c_str());
        copy.ReadFile();
    }
    {
        LxoWriteData writer(output.c_str(), nullptr, 0);
        LXtMaterial material;
        material.Init("Fuzz", ScratchFile::Path().c_str());
        material.uvMapCount = 2;
        writer.WriteMaterialPreset(material);
    }
    std::remove(output.c_str());
    return 0;
}
