// The launcher's install list, which any program of the user may write: the
// input is the list. The scan must end without a crash; whatever it finds
// is the host's name in an install folder.
#include <cstring>

#include "FuzzTools.h"
#include "Pallisk/MacUtility.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzing::ScratchFile::Write(data, size))
        return 0;
    CXTString<char> path;
    const bool found = GetBvPathFromLauncherSetupData(CXTString<char>(fuzzing::ScratchFile::Path().c_str()), path);
    const size_t length = std::strlen(path.GetString());
    const size_t name = std::strlen(CMacUtility::kBundleName);
    if (found != (length > name && std::strcmp(path.GetString() + length - name, CMacUtility::kBundleName) == 0))
        __builtin_trap();
    return 0;
}
