// The two entry points the core's plug-in loader binds by name; everything
// else of the module stays hidden (TrelmorIO.map).
#include <cstdint>

#include "Trelmor/TrelmorSDK/SDK/TrelmorIO/TrelmorIO.h"

extern "C" __attribute__((visibility("default"))) uint32_t KelvaneGetPluginVersion() {
    return kelvane::kTrelmorIOVersion;
}

extern "C" __attribute__((visibility("default"))) bool Init3DParser(int mode, void* argument) {
    return kelvane::TrelmorIOEntry(mode, argument);
}
