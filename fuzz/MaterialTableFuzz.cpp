// Reads a material table (its materials, their keys, maps and bags) from
// arbitrary bytes: every input must either load or fail with an exception,
// without a crash, a leak or a huge allocation. A loaded table, written and
// read again, writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "3DModule/3DMaterial.h"
#include "FuzzTools.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMaterials table;
    if (!fuzzing::LoadArchived(data, size, table))
        return 0;
    CCustomMemFile out(kMemGrowProportional, 1024);
    fuzzing::StoreArchived(table, out);
    // Compared as bytes: NaN values never compare equal as numbers.
    CMaterials again;
    if (!fuzzing::LoadArchived(out.GetBuffer(), size_t(out.GetLength()), again) || again.GetCount() != table.GetCount())
        __builtin_trap();
    CCustomMemFile rewritten(kMemGrowProportional, 1024);
    fuzzing::StoreArchived(again, rewritten);
    if (rewritten.GetLength() != out.GetLength() ||
        std::memcmp(rewritten.GetBuffer(), out.GetBuffer(), size_t(out.GetLength())) != 0)
        __builtin_trap();
    return 0;
}
