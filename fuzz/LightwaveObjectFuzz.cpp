// The LightWave object loader: the input is an LWO2, LWO3 or LWOB file read
// whole by lwGetFile; a loaded object's envelopes are evaluated once before
// it is freed.
#include <cstdint>

#include "3DModule/IO/Lightwave/lwo2.h"
#include "FuzzTools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!kelvane::fuzzing::ScratchFile::Write(data, size))
        return 0;
    unsigned int failureId = 0;
    int failurePosition = 0;
    st_lwObject* object = lwGetFile(kelvane::fuzzing::ScratchFile::Path().c_str(), &failureId, &failurePosition);
    if (object)
        for (st_lwEnvelope* envelope = object->envelopes; envelope; envelope = envelope->next)
            lwEvalEnvelope(envelope, 2.5f);
    lwFreeObject(object);
    return 0;
}
