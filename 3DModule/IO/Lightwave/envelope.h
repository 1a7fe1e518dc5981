// LightWave envelopes: a value animated over time by keys, the shape of the
// span that ends at each key, and the behaviour before the first and after
// the last key; read from an LWO2 ENVL chunk or an LWO3 'ENVL' form and
// evaluated at a time.
//
// ENVL chunk: index VX, then sub-chunks (id U4, size U2, data padded even):
//   TYPE U2   PRE  U2   POST U2   NAME S0
//   KEY  F4 time, F4 value: a new key, kept in time order
//   SPAN U4 shape, then up to four F4 parameters of the latest key
//   CHAN name S0, flags U2, data (rest): a channel filter plug-in
#pragma once

#include <cstddef>
#include <cstdio>

#include "3DModule/IO/Lightwave/surface.h"

struct st_lwKey {
    st_lwKey* next;
    st_lwKey* prev;
    float value;
    float time;
    unsigned int shape;  // of the span that ends at this key
    float tension;
    float continuity;
    float bias;
    float params[4];
};

// Behaviour before the first key and after the last.
enum LwBehavior {
    kLwBehaviorReset = 0,         // the value 0
    kLwBehaviorConstant = 1,      // the end key's value
    kLwBehaviorRepeat = 2,
    kLwBehaviorOscillate = 3,
    kLwBehaviorOffsetRepeat = 4,  // repeat, shifted by the end values' difference per cycle
    kLwBehaviorLinear = 5,        // the end span's tangent extended
};

struct st_lwEnvelope {
    st_lwEnvelope* next;
    st_lwEnvelope* prev;
    int index;
    int type;
    char* name;
    st_lwKey* keys;
    int keyCount;
    int preBehavior;
    int postBehavior;
    st_lwPlugin* channelFilters;
    int channelFilterCount;
    // Kept by the reader from its first key on (null before, or for keys
    // inserted otherwise): the key at the list's end, and the latest time
    // of the keys (NaN times aside), so that a key no other key comes after
    // goes to the end without a walk.
    st_lwKey* readTail;
    float readLatest;
};

st_lwEnvelope* lwAllocEnvelope();
void lwFreeEnvelope(st_lwEnvelope* envelope);
// Reads an ENVL chunk of size bytes at the current position; null on failure.
st_lwEnvelope* lwGetEnvelope2(FILE* fp, int size);
// Fills envelope from an LWO3 form (the stream just after the form type);
// the envelope, or null on failure (the caller frees the envelope).
st_lwEnvelope* lwGetEnvelope3(st_lwEnvelope* envelope, FILE* fp, unsigned int formType, int formSize, int depth);
st_lwEnvelope* lwFindEnvelope(st_lwEnvelope* list, int index);

int compare_keys(void* a, void* b);
float lwEvalEnvelope(st_lwEnvelope* envelope, float time);
// lwEvalEnvelope of count keys held in one array, in time order and linked
// in that order, with the envelope's behaviours (its own keys are not used):
// the last key and a time's span are found without walking the keys.
float lwEvalEnvelopeKeys(st_lwEnvelope const* envelope, st_lwKey* keys, size_t count, float time);
// Tangents of the span from key to next.
float outgoing(st_lwKey* key, st_lwKey* next);
float incoming(st_lwKey* key, st_lwKey* next);
