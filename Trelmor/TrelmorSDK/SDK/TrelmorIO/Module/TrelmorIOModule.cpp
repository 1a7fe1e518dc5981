// The two entry points the core's plug-in loader binds by name; everything
// else of the module stays hidden (TrelmorIO.map).
#include <cstdint>

#include "Trelmor/TrelmorSDK/SDK/TrelmorIO/TrelmorIO.h"

extern "C" __attribute__((visibility("default"))) uint32_t KelvaneGetPluginVersion() {
    return kelvane::kTrelmorIOVersion;
}

// The mode comes as the loader's callback word: the loader calls this entry
// through its own callback type, and a call through a pointer of another
// function type is undefined.
extern "C" __attribute__((visibility("default"))) bool Init3DParser(uint32_t mode, void* argument) {
    return kelvane::TrelmorIOEntry(static_cast<int>(mode), argument);
}
