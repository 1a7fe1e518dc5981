// Reads a whole scene archive (the native scene file: tree, node records,
// shared objects, materials, settings) from arbitrary bytes: every input
// must either load or fail with an exception, without a crash, a leak or a
// huge allocation. A loaded scene, written again, must load again.
#include <cstddef>
#include <cstdint>

#include "3DModule/3DScene.h"
#include "FuzzTools.h"

using namespace kelvane;
using namespace kelvane::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    C3DScene scene;
    if (!LoadArchived(data, size, scene))
        return 0;
    CCustomMemFile out(kMemGrowProportional, 1024);
    StoreArchived(scene, out);
    // Bytes may differ from the input (objects sharing an ID resolve to the
    // first one read), but what we write must always read back.
    C3DScene again;
    if (!LoadArchived(out.GetBuffer(), size_t(out.GetLength()), again))
        __builtin_trap();
    return 0;
}
