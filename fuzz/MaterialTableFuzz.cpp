// Reads a material table (its materials, their keys, maps and bags) from
// arbitrary bytes: every input must either load or fail with an exception,
// without a crash, a leak or a huge allocation. A loaded table, written and
// read again, gives back every material under its ID with the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "3DModule/3DMaterial.h"
#include "FuzzTools.h"

using namespace kelvane;

namespace {

// The bytes of one material's record.
std::string RecordOf(C3DMaterial& material) {
    CCustomMemFile out(kMemGrowProportional, 1024);
    fuzzing::StoreArchived(material, out);
    return std::string(reinterpret_cast<const char*>(out.GetBuffer()), size_t(out.GetLength()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMaterials table;
    if (!fuzzing::LoadArchived(data, size, table))
        return 0;
    CCustomMemFile out(kMemGrowProportional, 1024);
    fuzzing::StoreArchived(table, out);
    CMaterials again;
    if (!fuzzing::LoadArchived(out.GetBuffer(), size_t(out.GetLength()), again) || again.GetCount() != table.GetCount())
        __builtin_trap();
    // A store writes each material's transient marks as they were and then
    // clears them: the second table is stored once too, so that both hold
    // their materials as they were written.
    CCustomMemFile rewritten(kMemGrowProportional, 1024);
    fuzzing::StoreArchived(again, rewritten);
    if (rewritten.GetLength() != out.GetLength())
        __builtin_trap();
    // The table is written in its ID map's slot order, and where two IDs
    // probed into each other's slots that order follows the order they were
    // added in: the table read back may list its materials in another order.
    // So each material is looked up by ID, and the records are compared as
    // bytes (NaN values never compare equal as numbers).
    for (unsigned int position = table.GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* const material = table.GetNextMaterial(position);
        C3DMaterial* const read = again.FindByID(material->GetMaterialID());
        if (!read || RecordOf(*read) != RecordOf(*material))
            __builtin_trap();
    }
    return 0;
}
