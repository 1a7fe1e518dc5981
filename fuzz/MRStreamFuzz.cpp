// Feeds arbitrary multiresolution streams to a streamed object: every input
// must give a refused header, a cut stream or a working object, without a
// crash, a read past the bytes or a large allocation.
//
// Input: u16 header length (little-endian), u8 chunk size selector (chunks
// of selector x 61 + 1 bytes), the header block, then the data block.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Trelmor/Trelmor/MRContractions.h"
#include "Trelmor/Trelmor/MultiresolutionObject2.h"

using namespace kelvane;

// Streams announcing more are valid up to the framing's cap, but would only
// make each run slow: their header alone is still read.
constexpr uint64_t kLargestFuzzedData = 1 << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    size_t const headerSize = std::min<size_t>(size - 3, size_t(data[0] | (data[1] << 8)));
    size_t const chunk = size_t(data[2]) * 61 + 1;
    const uint8_t* header = data + 3;
    const uint8_t* body = header + headerSize;
    size_t const bodySize = size - 3 - headerSize;
    if (CMRContractions::GetMRTargetSize(header, headerSize) > kLargestFuzzedData)
        return 0;
    auto* object = new CMultiresolutionObject2;
    if (object->SetMRHeader(header, headerSize)) {
        object->SetDetailLimit(data[2] & 1 ? 40 : 0);
        for (size_t at = 0; at < bodySize; at += chunk) {
            object->AddMRData(body + at, std::min(chunk, bodySize - at));
            object->SetObjectRatio(0.5, 0, 0x1);
        }
        object->SetObjectRatio(1.0, 0, 0x1);
        object->SetObjectRatio(0.0, 3, 0x2);
        CMatSortHelper helper;
        object->SortByMaterials(helper);
        object->FreezeObject();
    }
    DeleteMe(object);
    return 0;
}
