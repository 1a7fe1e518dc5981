// Loads a contraction track record from arbitrary bytes: every input must
// either load or be refused, without a crash or a read past the bytes. A
// loaded record is walked both ways over every collapse, saved and loaded
// again to the same collapses and bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Trelmor/Trelmor/TrackInfo.h"

using namespace kelvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CTrackContractions record;
    if (!record.InitFromData(data, size))
        return 0;
    unsigned int const count = record.GetContractionsNbr();
    for (unsigned int i = 0; i < count; ++i) {
        CTrackEdgeContraction* const edge = record.GetEdgeContraction(i);
        if (edge->GetKind() != kTrackEdgeContraction)
            std::abort();
        unsigned int forward = 0;
        for (CTrackInfo* cell = record.GetFirstCell(edge); cell; cell = record.GetNextCell(cell))
            ++forward;
        unsigned int backward = 0;
        for (CTrackInfo* cell = record.GetLastCell(edge); cell; cell = record.GetPrevCell(cell))
            ++backward;
        if (forward != backward)
            std::abort();
    }
    record.GetNumberOfInvalidFaces();
    record.InitStaticElements(0, 0);

    unsigned long savedSize = 0;
    unsigned char const* saved = record.GetData(savedSize);
    if (savedSize != size || (size && std::memcmp(saved, data, size) != 0))
        std::abort();
    CTrackContractions reloaded;
    if (size && (!reloaded.InitFromData(saved, savedSize) || reloaded.GetContractionsNbr() != count))
        std::abort();
    return 0;
}
