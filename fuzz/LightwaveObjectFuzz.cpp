// The LightWave loader: the input is an object file; its SURF, CLIP and
// ENVL chunks and its nested LWO3 'CLIP' and 'ENVL' forms are read by the
// chunk readers, every other chunk is stepped over.
#include <cstdint>
#include <cstdio>

#include "3DModule/IO/Lightwave/clip.h"
#include "3DModule/IO/Lightwave/envelope.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/surface.h"
#include "ToolsModule/FourCC.h"

using kelvane::xFourCC;

namespace {

void readChunk(FILE* fp, unsigned int id, int size) {
    switch (id) {
        case xFourCC("SURF"): lwFreeSurface(lwGetSurface2(fp, size)); break;
        case xFourCC("CLIP"): lwFreeClip(lwGetClip2(fp, size)); break;
        case xFourCC("ENVL"): {
            st_lwEnvelope* envelope = lwGetEnvelope2(fp, size);
            if (envelope)
                lwEvalEnvelope(envelope, 0.5f);
            lwFreeEnvelope(envelope);
            break;
        }
        case xFourCC("FORM"): {
            unsigned int const type = getU4(fp);
            if (type == xFourCC("CLIP")) {
                st_lwClip* clip = lwAllocClip();
                lwGetClip3(clip, fp, type, size, 0);
                lwFreeClip(clip);
            } else if (type == xFourCC("ENVL")) {
                st_lwEnvelope* envelope = lwAllocEnvelope();
                if (lwGetEnvelope3(envelope, fp, type, size, 0))
                    lwEvalEnvelope(envelope, 2.5f);
                lwFreeEnvelope(envelope);
            }
            break;
        }
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12)
        return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!fp)
        return 0;
    CLWClean guard;
    for (long position = 12; position + 8 <= long(size);) {
        std::fseek(fp, position, SEEK_SET);
        set_flen(0);
        unsigned int const id = getU4(fp);
        int64_t chunkSize = getU4(fp);
        chunkSize += chunkSize & 1;
        if (get_flen() != 8 || chunkSize > int64_t(size) - position - 8)
            break;
        readChunk(fp, id, int(chunkSize));
        position += 8 + long(chunkSize);
    }
    std::fclose(fp);
    return 0;
}
