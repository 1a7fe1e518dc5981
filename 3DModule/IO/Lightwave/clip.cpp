// LightWave clips (layout in clip.h).
#include "3DModule/IO/Lightwave/clip.h"

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

// Adjustments of one F4 value and its envelope (VX).
struct Adjustment {
    unsigned int id;
    float st_lwClip::*value;
    int st_lwClip::*envelope;
};
// One loop serves five ids through member pointers, so another F4-plus-VX adjustment needs a row
// here and no new case. The table is searched before the switch in readClipField, so an id listed
// here never reaches that switch.
constexpr Adjustment kAdjustments[] = {
    {xFourCC("CONT"), &st_lwClip::contrast, &st_lwClip::contrastEnvelope},
    {xFourCC("BRIT"), &st_lwClip::brightness, &st_lwClip::brightnessEnvelope},
    {xFourCC("SATR"), &st_lwClip::saturation, &st_lwClip::saturationEnvelope},
    {xFourCC("HUE "), &st_lwClip::hue, &st_lwClip::hueEnvelope},
    {xFourCC("GAMM"), &st_lwClip::gamma, &st_lwClip::gammaEnvelope},
};


// The fields of a source sub-chunk or form; size bounds the raw data of ANIM.
void readSource(FILE* fp, st_lwClip* clip, unsigned int type, int size, bool lwo3) {
    // Set before the switch, so a type with no case is still recorded although none of its fields
    // are read.
    clip->type = type;
    switch (type) {
        case xFourCC("STIL"): lwReplace(clip->name, getS0(fp)); break;
        case xFourCC("ISEQ"):
            clip->digits = getU1(fp);
            clip->flags = getU1(fp);
            clip->offset = getI2(fp);
            if (lwo3)
                getU2(fp);  // LWO3 carries a 16-bit field here that nothing uses
            clip->start = getI2(fp);
            clip->end = getI2(fp);
            lwReplace(clip->prefix, getS0(fp));
            lwReplace(clip->suffix, getS0(fp));
            break;
        case xFourCC("ANIM"):
            lwReplace(clip->name, getS0(fp));
            lwReplace(clip->server, getS0(fp));
            // What the two strings leave of the chunk is the raw data: with size 20 and 12 bytes
            // read, 8 remain. A negative count or one beyond size would make that length
            // meaningless, so data is then left alone.
            if (get_flen() >= 0 && get_flen() <= size)
                lwReplace(clip->data, getbytes(fp, size - get_flen()));
            break;
        case xFourCC("XREF"):
            clip->refIndex = getI4(fp);
            lwReplace(clip->name, getS0(fp));
            break;
        case xFourCC("STCC"):
            clip->colorStart = getI2(fp);
            clip->colorEnd = getI2(fp);
            lwReplace(clip->name, getS0(fp));
            break;
        default: break;
    }
}

// Keep this in step with the cases of readSource: a type absent here goes to readClipField in an
// LWO3 form, where it is passed over.
bool isSource(unsigned int id) {
    return id == xFourCC("STIL") || id == xFourCC("ISEQ") || id == xFourCC("ANIM") || id == xFourCC("XREF") ||
           id == xFourCC("STCC");
}

// The fields of a clip sub-chunk other than the source; false when a filter
// cannot be read.
bool readClipField(FILE* fp, st_lwClip* clip, unsigned int id, int size, bool lwo3) {
    for (Adjustment const& entry : kAdjustments)
        if (entry.id == id) {
            clip->*entry.value = getF4(fp);
            clip->*entry.envelope = getVX(fp);
            return true;
        }
    switch (id) {
        case xFourCC("TIME"):
            clip->startTime = getF4(fp);
            clip->duration = getF4(fp);
            clip->frameRate = getF4(fp);
            break;
        case xFourCC("NEGA"): clip->negative = getU2(fp); break;
        case xFourCC("AMOD"):
            // In LWO3 the value is left unread and alphaMode keeps what it had.
            if (!lwo3)
                clip->alphaMode = getU2(fp);
            break;
        case xFourCC("IFLT"):
        case xFourCC("PFLT"): {
            st_lwPlugin* const filter = lwGetFilterPlugin(fp, size);
            if (!filter)
                return false;
            // One flag picks both the list and its counter, so the two stay in step.
            bool const image = id == xFourCC("IFLT");
            lwListAdd(reinterpret_cast<void**>(image ? &clip->imageFilters : &clip->pixelFilters), filter);
            ++(image ? clip->imageFilterCount : clip->pixelFilterCount);
            break;
        }
        default: break;
    }
    return true;
}

}  // namespace

st_lwClip* lwAllocClip() {
    st_lwClip* const clip = static_cast<st_lwClip*>(lwcalloc(1, sizeof(st_lwClip)));
    if (!clip)
        return nullptr;
    // These four read as 1 when the file has no sub-chunk for them; hue is not set here.
    clip->contrast = 1.0f;
    clip->brightness = 1.0f;
    clip->saturation = 1.0f;
    clip->gamma = 1.0f;
    return clip;
}

// Frees one clip with the strings, data and filters it owns; next is not followed, so a list has
// to be walked by the caller.
void lwFreeClip(st_lwClip* clip) {
    if (!clip)
        return;
    // Every source field is freed whatever the type: a repeated source
    // sub-chunk may have stored strings of another type.
    xfree(clip->name);
    xfree(clip->prefix);
    xfree(clip->suffix);
    xfree(clip->server);
    xfree(clip->data);
    lwFreePluginList(clip->imageFilters);
    lwFreePluginList(clip->pixelFilters);
    xfree(clip);
}

st_lwClip* lwGetClip2(FILE* fp, int size) {
    st_lwClip* const clip = lwAllocClip();
    if (!clip)
        return nullptr;
    // Taken before the index is read because size counts it: with start 1000 and size 100,
    // sub-chunks run from 1004 to 1100.
    int64_t const start = ftello(fp);
    // Zeroed so that a count of exactly 4 below proves the index was read whole.
    set_flen(0);
    clip->index = getI4(fp);
    bool first = true;
    bool const ok = start >= 0 && get_flen() == 4 && get_flen() <= size &&
                    lwReadSubChunks(fp, start + size, [&](unsigned int id, int subSize) {
                        // Position decides, not id: the first sub-chunk is taken as the source,
                        // and a source id met later falls through readClipField unread.
                        if (first) {
                            first = false;
                            readSource(fp, clip, id, subSize, false);
                            return 1;
                        }
                        return int(readClipField(fp, clip, id, subSize, false));
                    });
    if (!ok) {
        lwFreeClip(clip);
        return nullptr;
    }
    return clip;
}

st_lwClip* lwGetClip3(st_lwClip* clip, FILE* fp, unsigned int formType, int formSize, int depth) {
    // formSize includes the four bytes of the form type already consumed. At position 104 with
    // formSize 60, the form spans 100 to 160.
    int64_t const formStart = int64_t(ftello(fp)) - 4;
    if (!clip || formStart < 0 || formSize < 4)
        return nullptr;
    int const ok = lwReadFormChunks(fp, formStart + formSize, [&](unsigned int id, int size, bool first) {
        if (first) {
            // The first chunk of a form is read by the form's type, whatever
            // its own id.
            if (formType == xFourCC("CLIP"))
                clip->index = getI4(fp);
            else if (isSource(formType))
                readSource(fp, clip, formType, size, true);
            else if (!readClipField(fp, clip, formType, size, true))
                return 0;
            // A failed read or one past the chunk's size fails the whole form.
            return int(get_flen() >= 0 && get_flen() <= size);
        }
        // Other chunks, and forms nested too deep, count as success without being read, so they
        // don't fail the clip.
        if (id != xFourCC("FORM") || depth >= kLwMaxFormDepth)
            return 1;
        unsigned int const nestedType = getU4(fp);
        if (get_flen() != 4)
            return 0;
        // The type has just been consumed, which is where the recursive call expects the stream.
        // It fills the same clip, and a failure inside passes up through each level.
        return int(lwGetClip3(clip, fp, nestedType, size, depth + 1) != nullptr);
    });
    return ok ? clip : nullptr;
}

// With duplicate indices the first in the list wins.
st_lwClip* lwFindClip(st_lwClip* list, int index) {
    for (st_lwClip* clip = list; clip; clip = clip->next)
        if (clip->index == index)
            return clip;
    return nullptr;
}
