// The LightWave object loader: reads an LWO2, LWO3 or LWOB file into an
// st_lwObject (layers with points, polygons and vertex maps; tags; surfaces,
// clips and envelopes), then fills in per layer what the file leaves
// implicit: bounding box, polygon normals, the polygons of each point, the
// surface of each polygon, smoothed corner normals and vertex-map links.
//
// File: 'FORM', form size U4 (bytes after this field), form type 'LWO2',
// 'LWO3' or 'LWOB'; then chunks (id, size U4, data padded to even) to the end
// of the form:
//   LAYR number U2, flags U2, pivot 3 x F4, name S0, [parent U2]
//   PNTS 3 x F4 per point            BBOX 6 x F4 (min xyz, max xyz)
//   POLS type, per polygon: count word U2 (low 10 bits corners, high 6 flags),
//        that many point indices VX
//   PTAG type, pairs of polygon index VX and tag VX (SURF, PART, SMGP)
//   TAGS strings S0                  OTAG type, S0 (discarded)
//   VMAP/VMAD type, dimension U2, name S0, entries: point VX, [polygon VX],
//        dimension x F4
//   ENVL, CLIP, SURF: envelope.h, clip.h, surface.h
//   FORM (LWO3) type: 'CLIP', 'ENVL', 'SURF' read whole; other types entered,
//        their chunks read as if they stood at the top level.
// Every chunk must lie inside the form; entries cut by their chunk's end fail
// the load.
#pragma once

#include <cstdio>
#include <memory>

#include "3DModule/IO/Lightwave/clip.h"
#include "3DModule/IO/Lightwave/envelope.h"
#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/surface.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/XString.h"

struct st_lwVMap;

struct st_lwVMapRef {
    st_lwVMap* vmap;
    int index;
};

struct st_lwPoint {
    float pos[3];
    int polygonCount;
    int* polygonIndices;
    int vmapCount;
    st_lwVMapRef* vmapRefs;
};

struct st_lwPolVert {
    int index;
    float normal[3];
    int vmapCount;
    st_lwVMapRef* vmapRefs;
};

struct st_lwPolygon {
    st_lwSurface* surface;
    // The surface tag index while the file is read (kept apart from the
    // pointer); lwResolvePolySurfaces turns it into surface.
    int surfaceTag;
    int part;
    int smoothingGroup;
    int flags;
    unsigned int type;
    float normal[3];
    int vertexCount;
    st_lwPolVert* vertices;
};

struct st_lwPointList {
    int count;
    int offset;
    st_lwPoint* points;
};

struct st_lwPolygonList {
    int count;
    int offset;
    int vertexCount;
    int vertexOffset;
    st_lwPolygon* polygons;
    // Records allocated for polygons and for the corner array, zero-filled
    // beyond count and vertexCount.
    int capacity;
    int vertexCapacity;
};

struct st_lwVMap {
    st_lwVMap* next;
    st_lwVMap* prev;
    char* name;
    unsigned int type;
    int dimension;
    int count;
    int perPolygon;
    int* pointIndices;
    int* polygonIndices;
    float** values;
};

struct st_lwTagList {
    int count;
    int offset;
    char** tags;
};

struct st_lwLayer {
    st_lwLayer* next;
    st_lwLayer* prev;
    char* name;
    int number;
    int parentNumber;
    int flags;
    float pivot[3];
    float bbox[6];
    st_lwPointList points;
    st_lwPolygonList polygons;
    int vmapCount;
    st_lwVMap* vmaps;
};

struct st_lwObject {
    st_lwLayer* layers;
    st_lwEnvelope* envelopes;
    st_lwClip* clips;
    st_lwSurface* surfaces;
    st_lwTagList tags;
    int layerCount;
    int envelopeCount;
    int clipCount;
    int surfaceCount;
};

// The ends of the object's lists that a load appends to: a file may hold
// tens of thousands of records of one kind.
struct LwObjectTails {
    LwListTail layers;
    LwListTail vmaps;  // of the current layer
    LwListTail envelopes;
    LwListTail clips;
    LwListTail surfaces;
};

// Surface name -> surface, while polygon surfaces are resolved.
using LwSurfaceMap = kelvane::CHashMap<kelvane::CXTString<char>, kelvane::CXTString<char> const&, st_lwSurface*>;

// The object in the file, or null; failureId receives the id of the chunk
// being read and failurePosition the file position when the load fails
// (either may be null). Free the object with lwFreeObject.
st_lwObject* lwGetFile(const char* path, unsigned int* failureId, int* failurePosition);
// Reads the rest of the form after its type into object; closes the file.
bool lwGetObject(st_lwObject* object, FILE* fp, unsigned int formSize, unsigned int* failureId,
                 int* failurePosition);
void lwFreeObject(st_lwObject* object);
// Frees the object under construction when its holder goes: a load that
// throws for want of memory leaves nothing behind.
struct LwObjectFreer {
    void operator()(st_lwObject* object) const { lwFreeObject(object); }
};
using LwObjectHolder = std::unique_ptr<st_lwObject, LwObjectFreer>;
void lwFreeLayer(st_lwLayer* layer);
void lwFreePoints(st_lwPointList* points);
void lwFreePolygons(st_lwPolygonList* polygons);
void lwFreeTags(st_lwTagList* tags);
void lwFreeVMap(st_lwVMap* vmap);

// Chunk readers (size rounded to even): 1 or 0.
int lwGetPoints(FILE* fp, int size, st_lwPointList* points);
int lwGetPolygons(FILE* fp, int size, st_lwPolygonList* polygons, int pointOffset);
int lwGetTags(FILE* fp, int size, st_lwTagList* tags);
int lwGetPolygonTags(FILE* fp, int size, st_lwTagList* tags, st_lwPolygonList* polygons);
// A new map, or null; *error is 1 when the load must fail, 0 when the chunk
// simply holds nothing to keep.
st_lwVMap* lwGetVMap(FILE* fp, int size, int pointOffset, int polygonOffset, int perPolygon, int* error);
int lwAllocPolygons(st_lwPolygonList* polygons, int polygonCount, int cornerCount);

// Per-layer passes after reading.
void lwGetBoundingBox(st_lwPointList* points, float bbox[6]);
void lwGetPolyNormals(st_lwPointList* points, st_lwPolygonList* polygons);
int lwGetPointPolygons(st_lwPointList* points, st_lwPolygonList* polygons);
// Default surfaces are appended through surfaceTail when given.
int lwResolvePolySurfaces(st_lwPolygonList* polygons, st_lwTagList* tags, st_lwSurface** surfaces,
                          int* surfaceCount, LwSurfaceMap* names, LwListTail* surfaceTail = nullptr);
void lwGetVertNormals(st_lwPointList* points, st_lwPolygonList* polygons);
int lwGetPointVMaps(st_lwPointList* points, st_lwVMap* vmaps);
int lwGetPolyVMaps(st_lwPolygonList* polygons, st_lwVMap* vmaps);

// Fills the name map from the surface list (a later name replaces an earlier
// one) and runs the per-layer passes; withVMaps adds the vertex-map links and
// cancel checks of LWO2/LWO3. False on failure.
bool lwFinishLayers(st_lwObject* object, bool withVMaps);

// LightWave 5 objects (lwob.cpp).
st_lwObject* lwGetObject5(const char* path, unsigned int* failureId, int* failurePosition);
int lwGetPolygons5(FILE* fp, int size, st_lwPolygonList* polygons, int pointOffset);
// Clips and envelopes the surface makes are appended through tails when
// given, and the clip through tail.
st_lwSurface* lwGetSurface5(FILE* fp, int size, st_lwObject* object, LwObjectTails* tails = nullptr);
st_lwTexture* get_texture(char* text);
int add_clip(char* fileName, st_lwClip** clips, int* clipCount, LwListTail* tail = nullptr);
