// LightWave clips: the images that surfaces name by index, with their source
// (still, sequence, animation, reference, colour cycle), adjustments and
// filter plug-ins, read from an LWO2 CLIP chunk or an LWO3 'CLIP' form.
//
// CLIP chunk: index I4, then sub-chunks (id U4, size U2, data padded to even)
// to the end of the chunk; the first is the source, whose id is the type:
//   STIL name S0
//   ISEQ digits U1, flags U1, offset I2, start I2, end I2, prefix S0, suffix S0
//   ANIM name S0, server S0, data (rest)
//   XREF refIndex I4, name S0
//   STCC colorStart I2, colorEnd I2, name S0
//   TIME 3 x F4 start, duration, frame rate
//   CONT BRIT SATR HUE  GAMM   F4 value, VX envelope
//   NEGA U2   AMOD U2
//   IFLT PFLT  name S0, flags U2, data (rest): an image or pixel filter
// The LWO3 form reads the first chunk of each nested form by the form's type
// with the same fields (ISEQ there carries a dropped U2 after the offset).
#pragma once

#include <cstdio>

#include "3DModule/IO/Lightwave/surface.h"

struct st_lwClip {
    st_lwClip* next;
    st_lwClip* prev;
    int index;
    unsigned int type;
    // Source fields, by type: STIL name; ISEQ prefix, suffix, digits, flags,
    // offset, start, end; ANIM name, server, data; XREF name, refIndex;
    // STCC name, colorStart, colorEnd.
    char* name;
    char* prefix;
    char* suffix;
    int digits;
    int flags;
    int offset;
    int start;
    int end;
    char* server;
    void* data;
    int refIndex;
    int colorStart;
    int colorEnd;
    float startTime;
    float duration;
    float frameRate;
    float contrast;
    int contrastEnvelope;
    float brightness;
    int brightnessEnvelope;
    float saturation;
    int saturationEnvelope;
    float hue;
    int hueEnvelope;
    float gamma;
    int gammaEnvelope;
    int negative;
    int alphaMode;
    st_lwPlugin* imageFilters;
    int imageFilterCount;
    st_lwPlugin* pixelFilters;
    int pixelFilterCount;
};

st_lwClip* lwAllocClip();
void lwFreeClip(st_lwClip* clip);
// Reads a CLIP chunk of size bytes at the current position; null on failure.
st_lwClip* lwGetClip2(FILE* fp, int size);
// Fills clip from an LWO3 form (the stream just after the form type); the
// clip, or null on failure (the caller frees the clip).
st_lwClip* lwGetClip3(st_lwClip* clip, FILE* fp, unsigned int formType, int formSize, int depth);
st_lwClip* lwFindClip(st_lwClip* list, int index);
