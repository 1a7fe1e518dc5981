// The LightWave object loader's entry and its LWO2/LWO3 chunk loop (layout
// in lwo2.h).
#include "3DModule/IO/Lightwave/lwo2.h"

#include <cstring>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

// lwListFree hands its callback an untyped pointer, so each of these adapters restores the record
// type before calling the matching free function.
void freeLayerVoid(void* layer) { lwFreeLayer(static_cast<st_lwLayer*>(layer)); }
void freeEnvelopeVoid(void* envelope) { lwFreeEnvelope(static_cast<st_lwEnvelope*>(envelope)); }
void freeClipVoid(void* clip) { lwFreeClip(static_cast<st_lwClip*>(clip)); }
void freeSurfaceVoid(void* surface) { lwFreeSurface(static_cast<st_lwSurface*>(surface)); }
void freeVMapVoid(void* vmap) { lwFreeVMap(static_cast<st_lwVMap*>(vmap)); }

st_lwLayer* allocLayer() {
    st_lwLayer* const layer = static_cast<st_lwLayer*>(lwcalloc(1, sizeof(st_lwLayer)));
    // A U2 read from the file lies between 0 and 65535, so -1 cannot be mistaken for a parent
    // number, not even for parent 0.
    if (layer)
        layer->parentNumber = -1;
    return layer;
}

// LAYR: fills layer; false when the fields overrun the chunk.
bool readLayer(FILE* fp, int size, st_lwLayer* layer) {
    // The getters count the bytes they consume from here; a negative count marks a failed read.
    set_flen(0);
    layer->number = getU2(fp);
    layer->flags = getU2(fp);
    for (float& v : layer->pivot)
        v = getF4(fp);
    lwReplace(layer->name, getS0(fp));
    // The parent is optional. Number, flags and pivot take 16 bytes; with a name taking 2, a chunk
    // of 18 bytes has nothing left and keeps -1, while one of 20 has the 2 bytes for a parent.
    if (get_flen() >= 0 && size - get_flen() >= 2)
        layer->parentNumber = getU2(fp);
    return get_flen() >= 0 && get_flen() <= size;
}

// Appends a record read from the file to its list; false for a record that
// could not be read.
template <class Record>
bool append(Record* record, Record** list, int* count, LwListTail* tail) {
    if (!record)
        return false;
    // The kept tail spares a walk of the list. From here the list owns the record, and the count
    // must grow with it.
    lwListAdd(reinterpret_cast<void**>(list), record, tail);
    ++*count;
    return true;
}

// Reads a nested LWO3 form into a new record and appends it; the record is
// freed when the read fails or throws.
template <class Record, class Read, class Free>
bool appendForm(Record* record, Record** list, int* count, LwListTail* tail, Read&& read, Free&& release) {
    bool read_ = true;
    try {
        // A null record, from a failed allocation, skips the read and counts as read, so that
        // append below turns it into the failure.
        read_ = !record || read(record);
    } catch (...) {
        // The record is not in any list yet, so freeing the object would not reach it.
        release(record);
        throw;
    }
    if (!read_) {
        release(record);
        return false;
    }
    return append(record, list, count, tail);
}

// Handles one chunk whose data starts at the current position. The failure
// id becomes the type of a nested form that fails. Sets entered when a
// nested form was entered (its chunks follow in the loop).
bool readChunk(st_lwObject* object, st_lwLayer*& layer, LwObjectTails& tails, FILE* fp, unsigned int id, int size,
               unsigned int& failureId, bool& entered) {
    entered = false;
    switch (id) {
        case xFourCC("LAYR"):
            // The object starts with one layer but a layerCount of 0, so the first LAYR fills that
            // layer and only later ones allocate. After two LAYR chunks the list and the count
            // both stand at 2.
            if (object->layerCount > 0) {
                st_lwLayer* const added = allocLayer();
                if (!added)
                    return false;
                // The layer is linked before its fields are read, so if readLayer fails it is
                // freed with the object.
                lwListAdd(reinterpret_cast<void**>(&object->layers), added, &tails.layers);
                // layer refers to the caller's variable: the PNTS, POLS and VMAP chunks that
                // follow now go to the new layer.
                layer = added;
            }
            ++object->layerCount;
            return readLayer(fp, size, layer);
        case xFourCC("PNTS"): return lwGetPoints(fp, size, &layer->points) != 0;
        case xFourCC("BBOX"):
            set_flen(0);
            for (float& v : layer->bbox)
                v = getF4(fp);
            return get_flen() >= 0 && get_flen() <= size;
        // The point offset comes from the current layer, so the result depends on the PNTS chunks
        // read before this one.
        case xFourCC("POLS"): return lwGetPolygons(fp, size, &layer->polygons, layer->points.offset) != 0;
        case xFourCC("PTAG"): return lwGetPolygonTags(fp, size, &object->tags, &layer->polygons) != 0;
        case xFourCC("TAGS"): return lwGetTags(fp, size, &object->tags) != 0;
        case xFourCC("VMAP"):
        case xFourCC("VMAD"): {
            int error = 0;
            st_lwVMap* const vmap = lwGetVMap(fp, size, layer->points.offset, layer->polygons.offset,
                                              id == xFourCC("VMAD"), &error);
            if (error)
                return false;
            // Null without an error means there is nothing to keep. This case cannot go through
            // append, which treats null as a failure.
            if (vmap) {
                lwListAdd(reinterpret_cast<void**>(&layer->vmaps), vmap, &tails.vmaps);
                ++layer->vmapCount;
            }
            return true;
        }
        case xFourCC("ENVL"): return append(lwGetEnvelope2(fp, size), &object->envelopes, &object->envelopeCount, &tails.envelopes);
        case xFourCC("CLIP"): return append(lwGetClip2(fp, size), &object->clips, &object->clipCount, &tails.clips);
        case xFourCC("SURF"): return append(lwGetSurface2(fp, size), &object->surfaces, &object->surfaceCount, &tails.surfaces);
        case xFourCC("FORM"): {
            set_flen(0);
            unsigned int const type = getU4(fp);
            // The type belongs to the chunk's data, so a form smaller than 4 bytes has no room for
            // it.
            if (get_flen() != 4 || size < 4)
                return false;
            switch (type) {
                case xFourCC("CLIP"):
                    // Set before the read, so that a failure is reported as the nested type and
                    // not as FORM.
                    failureId = type;
                    return appendForm(
                        lwAllocClip(), &object->clips, &object->clipCount, &tails.clips,
                        [&](st_lwClip* clip) { return lwGetClip3(clip, fp, type, size, 0) != nullptr; }, lwFreeClip);
                case xFourCC("ENVL"):
                    failureId = type;
                    return appendForm(
                        lwAllocEnvelope(), &object->envelopes, &object->envelopeCount, &tails.envelopes,
                        [&](st_lwEnvelope* envelope) { return lwGetEnvelope3(envelope, fp, type, size, 0) != nullptr; },
                        lwFreeEnvelope);
                case xFourCC("SURF"):
                    failureId = type;
                    return appendForm(
                        lwAllocSurface(), &object->surfaces, &object->surfaceCount, &tails.surfaces,
                        [&](st_lwSurface* surface) { return lwGetSurface3(surface, fp, type, size) != nullptr; },
                        lwFreeSurface);
                default:
                    // Any other form is entered: its chunks follow as if
                    // they stood at the top level.
                    entered = true;
                    return true;
            }
        }
        default: return true;  // OTAG and unknown chunks: passed over
    }
}

}  // namespace

void lwFreeLayer(st_lwLayer* layer) {
    if (!layer)
        return;
    xfree(layer->name);
    lwFreePoints(&layer->points);
    lwFreePolygons(&layer->polygons);
    lwListFree(layer->vmaps, freeVMapVoid);
    xfree(layer);
}

void lwFreeObject(st_lwObject* object) {
    if (!object)
        return;
    lwListFree(object->layers, freeLayerVoid);
    lwListFree(object->envelopes, freeEnvelopeVoid);
    lwListFree(object->clips, freeClipVoid);
    lwListFree(object->surfaces, freeSurfaceVoid);
    // The tag list is embedded in the object, so only its contents are freed here; the record goes
    // with the object.
    lwFreeTags(&object->tags);
    xfree(object);
}

bool lwFinishLayers(st_lwObject* object, bool withVMaps) {
    LwListTail surfaceTail;
    // One name map and one list tail serve all layers. The map holds pointers to the surfaces,
    // which stay owned by the object's list.
    LwSurfaceMap names;
    names.InitHashTable(unsigned(object->surfaceCount));
    // A surface without a name is entered under the empty text, because the key cannot be built
    // from a null pointer.
    for (st_lwSurface* surface = object->surfaces; surface; surface = surface->next)
        names.Insert(kelvane::CXTString<char>(surface->name ? surface->name : ""), surface);
    for (st_lwLayer* layer = object->layers; layer; layer = layer->next) {
        if (withVMaps && lwCancelRequested())
            return false;
        lwGetBoundingBox(&layer->points, layer->bbox);
        lwGetPolyNormals(&layer->points, &layer->polygons);
        if (!lwGetPointPolygons(&layer->points, &layer->polygons) ||
            !lwResolvePolySurfaces(&layer->polygons, &object->tags, &object->surfaces, &object->surfaceCount,
                                   &names, &surfaceTail))
            return false;
        // This pass receives only points and polygons, so the polygon normals, the polygons of
        // each point and the surfaces must already be stored in them.
        lwGetVertNormals(&layer->points, &layer->polygons);
        if (withVMaps &&
            (!lwGetPointVMaps(&layer->points, layer->vmaps) || !lwGetPolyVMaps(&layer->polygons, layer->vmaps)))
            return false;
    }
    return true;
}

bool lwGetObject(st_lwObject* object, FILE* fp, unsigned int formSize, unsigned int* failureId,
                 int* failurePosition) {
    // Takes over fp, so the file is closed on every return and also when a reader throws.
    LwFileHolder file(fp);
    st_lwLayer* layer = object->layers;
    LwObjectTails tails;
    // The form size does not count the 8 bytes of the form's id and size: a size of 100 ends the
    // form at position 108.
    int64_t const formEnd = int64_t(formSize) + 8;
    unsigned int id = 0;
    unsigned int failedId = 0;
    bool ok = false;
    // The form must lie inside the file.
    int64_t const fileLeft = lwBytesLeft(fp);
    // The form size includes the 4 type bytes already read. A size of 100 therefore needs 96 more
    // bytes in the file, and one below 4 could not hold the type.
    if (fileLeft >= 0 && formSize >= 4 && int64_t(formSize) - 4 <= fileLeft) {
        set_flen(0);
        id = getU4(fp);
        // Held in 64 bits so that rounding up the largest U4 cannot wrap to 0.
        int64_t size = getU4(fp);
        failedId = id;
        ok = get_flen() == 8;
        while (ok) {
            failedId = id;
            // Data is padded to even length: 5 becomes 6, while 6 stays.
            size += size & 1;
            int64_t const dataStart = ftello(fp);
            if (dataStart < 0 || size > formEnd - dataStart) {
                ok = false;
                break;
            }
            bool entered = false;
            // A chunk of size 0 runs no handler and looks for no cancel.
            if (size > 0) {
                if (lwCancelRequested() ||
                    !readChunk(object, layer, tails, fp, id, int(size), failedId, entered)) {
                    ok = false;
                    break;
                }
                // Seeking from dataStart skips whatever the reader left unread, including whole
                // unknown chunks. With form data at 100 and size 40, a handled chunk resumes at
                // 140, but an entered form stays at 104, just after its type, where its first
                // inner chunk begins.
                if (!entered && !lwSeekInside(fp, dataStart + size)) {
                    ok = false;
                    break;
                }
                failedId = id;
            }
            if (ftello(fp) - 8 >= int64_t(formSize))
                break;
            set_flen(0);
            id = getU4(fp);
            size = getU4(fp);
            if (get_flen() != 8) {
                failedId = id;  // 0 when not even the id could be read
                ok = false;
            }
        }
    } else {
        failedId = xFourCC("FORM");
    }
    if (!ok) {
        if (failureId)
            *failureId = failedId;
        if (failurePosition)
            *failurePosition = int(ftello(fp));
        return false;
    }
    // The remaining passes work on memory alone. With the file closed, a failure in them can
    // report a chunk id but no position.
    file.reset();
    // Without a LAYR chunk the data went into the initial layer, which has not been counted yet.
    if (object->layerCount == 0)
        object->layerCount = 1;
    if (!lwFinishLayers(object, true)) {
        if (failureId)
            *failureId = id;
        return false;
    }
    return true;
}

st_lwObject* lwGetFile(const char* path, unsigned int* failureId, int* failurePosition) {
    LwFileHolder file(std::fopen(path, "rb"));
    if (!file)
        return nullptr;
    FILE* const fp = file.get();
    CLWClean guard;
    set_flen(0);
    unsigned int const id = getU4(fp);
    unsigned int const formSize = getU4(fp);
    unsigned int const type = getU4(fp);
    if (get_flen() != 12)
        return nullptr;
    if (id != xFourCC("FORM")) {
        if (failurePosition)
            *failurePosition = 12;
        return nullptr;
    }
    if (type == xFourCC("LWO2") || type == xFourCC("LWO3")) {
        LwObjectHolder object(static_cast<st_lwObject*>(lwcalloc(1, sizeof(st_lwObject))));
        st_lwLayer* const layer = allocLayer();
        if (!object || !layer) {
            // The layer is not linked to the object yet, so it needs its own free; the holder
            // takes care of the object.
            xfree(layer);
            return nullptr;
        }
        object->layers = layer;
        // release gives up the file without closing it, since lwGetObject closes it; keeping it
        // here would close it twice.
        if (!lwGetObject(object.get(), file.release(), formSize, failureId, failurePosition))
            return nullptr;
        return object.release();
    }
    // lwGetObject5 opens the path again and reads the header itself.
    file.reset();
    if (type == xFourCC("LWOB"))
        return lwGetObject5(path, failureId, failurePosition);
    if (failurePosition)
        *failurePosition = 12;
    return nullptr;
}
