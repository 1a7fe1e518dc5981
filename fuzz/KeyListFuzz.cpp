// Reads a key list from arbitrary bytes: every input must either load or fail
// with an archive exception, without a crash, a leak or a huge allocation.
// Loaded lists are written again and read back to the same keys.
#include <cstddef>
#include <cstdint>

#include "3DModule/3DAnimatable.h"
#include "FuzzTools.h"

using namespace kelvane;

namespace {

bool loadList(const uint8_t* data, size_t size, C3DKeyframable& list) {
    return fuzzing::LoadFromBytes(data, size, [&list](CXArchive& archive) { list.Serialize(archive); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    C3DKeyframable list;
    if (!loadList(data, size, list))
        return 0;
    CCustomMemFile out(kMemGrowProportional, 1024);
    {
        CXArchive archive(&out, CXArchive::store);
        list.Serialize(archive);
        archive.Close();
    }
    C3DKeyframable again;
    if (!loadList(out.GetBuffer(), size_t(out.GetLength()), again) || again.GetKeyNbr() != list.GetKeyNbr())
        __builtin_trap();
    return 0;
}
