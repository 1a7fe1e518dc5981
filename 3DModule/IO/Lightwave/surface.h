// LightWave surfaces: the surface record (base values of the ten channels
// with their envelopes and texture layers, shading options, line and
// vertex-colour settings, shader plug-ins), its texture, mapping and plug-in
// records, and the reader of the LWO2 SURF chunk.
//
// SURF chunk: name S0, source name S0, then sub-chunks (id U4, size U2, data
// padded to even) to the end of the chunk:
//   COLR 3 x F4, VX          color, colorEnvelope
//   LUMI DIFF SPEC GLOS REFL TRAN TRNL RIND BUMP    F4, VX   channel value, envelope
//   SHRP CLRH CLRF ADTR GVAL F4, VX   sharpness, highlights, filter, additive, glow
//   SIDE U2   SMAN F4   RFOP U2   RIMG VX   RSAN F4   TROP U2   TIMG VX
//   ALPH U2 mode, F4 value    AVAL F4 value
//   LINE U2 flags (size >= 2), F4 size (>= 6), VX envelope (> 7)
//   VCOL F4 intensity, VX envelope, U4 map type, S0 map name
//   BLOK U4 block type: IMAP, PROC, GRAD a texture, SHDR a shader, others skipped
// A texture block: header size U2, header = ordinal S0 and sub-chunks CHAN U4,
// ENAB U2, NEGA U2, OPAC U2 F4 VX, AXIS U2; then body sub-chunks by type (see
// surface.cpp). TMAP holds mapping sub-chunks CNTR SIZE ROTA (3 x F4, VX),
// FALL (U2, 3 x F4, VX), OREF S0, CSYS U2.
#pragma once

#include <cstdint>
#include <cstdio>

struct st_lwSurfaceNode;
struct st_lwConnection;

// Texture placement.
struct st_lwTMap {
    float size[3];
    int sizeEnvelope;
    float center[3];
    int centerEnvelope;
    float rotation[3];
    int rotationEnvelope;
    float falloff[3];
    int falloffEnvelope;
    int falloffType;
    char* referenceObject;
    int coordinateSystem;
};

// One key of a gradient.
struct st_lwGradKey {
    float value;
    float rgba[4];
};

// One texture layer of a surface channel.
struct st_lwTexture {
    st_lwTexture* next;
    st_lwTexture* prev;
    char* ordinal;
    unsigned int type;
    unsigned int channel;
    float opacity;
    int opacityEnvelope;
    short opacityType;
    short enabled;
    short negative;
    short axis;
    // Image map.
    int imageIndex;
    int projection;
    char* imageName;
    char* vmapName;
    int mapAxis;
    int wrapWidthType;
    int wrapHeightType;
    float wrapWidth;
    int wrapWidthEnvelope;
    float wrapHeight;
    int wrapHeightEnvelope;
    float antialiasStrength;
    int antialiasFlags;
    int pixelBlending;
    float sticky;
    int stickyEnvelope;
    float amplitude;
    int amplitudeEnvelope;
    // Procedural.
    int procAxis;
    float procValue[3];
    char* procName;
    void* procData;
    // Gradient.
    char* paramName;
    char* itemName;
    float gradStart;
    float gradEnd;
    int gradRepeat;
    st_lwGradKey* gradKeys;
    int gradKeyCount;
    short* gradIKeys;
    int gradIKeyCount;
    st_lwTMap mapping;
};

// A plug-in block: surface shaders, clip filters and envelope channel filters.
struct st_lwPlugin {
    st_lwPlugin* next;
    st_lwPlugin* prev;
    char* ordinal;
    char* name;
    int flags;
    void* data;
};

struct st_lwSurface {
    st_lwSurface* next;
    st_lwSurface* prev;
    char* name;
    char* sourceName;
    float color[3];
    int colorEnvelope;
    st_lwTexture* colorTextures;
    float luminosity;
    int luminosityEnvelope;
    st_lwTexture* luminosityTextures;
    float diffuse;
    int diffuseEnvelope;
    st_lwTexture* diffuseTextures;
    float specularity;
    int specularityEnvelope;
    st_lwTexture* specularityTextures;
    float glossiness;
    int glossinessEnvelope;
    st_lwTexture* glossinessTextures;
    float reflection;
    int reflectionEnvelope;
    st_lwTexture* reflectionTextures;
    int reflectionOptions;
    int reflectionImage;
    float reflectionSeamAngle;
    float transparency;
    int transparencyEnvelope;
    st_lwTexture* transparencyTextures;
    int transparencyOptions;
    int transparencyImage;
    float refractiveIndex;
    int refractiveIndexEnvelope;
    st_lwTexture* refractiveIndexTextures;
    float translucency;
    int translucencyEnvelope;
    st_lwTexture* translucencyTextures;
    float bump;
    int bumpEnvelope;
    st_lwTexture* bumpTextures;
    st_lwTexture* clipMapTextures;
    float smoothingAngle;
    int sideFlags;
    float alpha;
    int alphaMode;
    float colorHighlights;
    int colorHighlightsEnvelope;
    float colorFilter;
    int colorFilterEnvelope;
    float additiveTransparency;
    int additiveTransparencyEnvelope;
    float diffuseSharpness;
    int diffuseSharpnessEnvelope;
    float glow;
    int glowEnvelope;
    short lineEnabled;
    short lineFlags;
    float lineSize;
    int lineSizeEnvelope;
    st_lwPlugin* shaders;
    int shaderCount;
    float vertexColorBackground[3];
    int vertexColorBackgroundEnvelope;
    int vertexColorMode;
    float vertexColorIntensity;
    int vertexColorIntensityEnvelope;
    unsigned int vertexColorMapType;
    char* vertexColorMapName;
    st_lwTexture* currentTexture;
    st_lwConnection* currentConnection;
    st_lwSurfaceNode* currentNode;
    st_lwSurfaceNode* nodes;
    st_lwConnection* connections;
};

// A node of an LWO3 surface's shading graph.
struct st_lwSurfaceNode {
    st_lwSurfaceNode* next;
    st_lwSurfaceNode* prev;
    char* typeName;
    char* name;
    int dataOffset;
    int dataSize;
    int kind;
};

// A connection of an LWO3 surface's shading graph.
struct st_lwConnection {
    st_lwConnection* next;
    st_lwConnection* prev;
    char* sourceNode;
    char* sourceOutput;
    char* targetNode;
    char* targetInput;
};

st_lwSurface* lwAllocSurface();
st_lwSurface* lwDefaultSurface();
void lwFreeSurface(st_lwSurface* surface);
void lwFreeTexture(st_lwTexture* texture);
void lwFreePlugin(st_lwPlugin* plugin);
// Frees every plug-in of a list.
void lwFreePluginList(st_lwPlugin* list);
void lwFreeSurfaceNode(st_lwSurfaceNode* node);
void lwFreeConnection(st_lwConnection* connection);

// A texture with its defaults (opacity 1, enabled, mapping size 1) and type,
// or null.
st_lwTexture* lwAllocTexture(unsigned int type);

// Reads a SURF chunk of size bytes at the current position; null on failure.
st_lwSurface* lwGetSurface2(FILE* fp, int size);

// Inserts the texture into the list of the channel: 1, or 0 for a channel
// without a list.
int add_texture(st_lwSurface* surface, st_lwTexture* texture, unsigned int channel);
int compare_textures(void* a, void* b);
int compare_shaders(void* a, void* b);

// Fillers shared by the LWO2 sub-chunk readers and the LWO3 node-data
// reader: each reads the value of one field id at the current position into
// its record, as the LWO2 layout above gives it, and reads nothing for other
// ids. The callers decide which ids reach them.
// Texture header: CHAN, ENAB, NEGA, OPAC, AXIS.
void lwReadTHeaderField(FILE* fp, unsigned int id, st_lwTexture* texture);
// Mapping: CNTR, SIZE, ROTA, FALL, OREF, CSYS.
void lwReadTMapField(FILE* fp, unsigned int id, st_lwTMap* mapping);
// Image map: IMAG, PROJ, WRAP, WRPW, WRPH, AAST, PIXB, STCK, TAMP.
void lwReadImageMapField(FILE* fp, unsigned int id, st_lwTexture* texture);
// Procedural VALU: one to three F4 as size bytes allow.
void lwReadProceduralValues(FILE* fp, int size, st_lwTexture* texture);
// Gradient: PNAM, INAM, GRST, GREN, GRPT, FKEY, IKEY (size bytes of keys);
// false when the keys cannot be allocated (the list is then left empty).
bool lwReadGradientField(FILE* fp, unsigned int id, int size, st_lwTexture* texture);
// FUNC of a procedural or a shader: name S0, then the rest of the size bytes
// as data; the counter runs from the start of the size bytes.
void lwReadFunction(FILE* fp, int size, char*& name, void*& data);

// Texture readers: 1 or 0.
int lwGetTHeader(FILE* fp, int headerSize, st_lwTexture* texture);
int lwGetTMap(FILE* fp, int size, st_lwTMap* mapping);
int lwGetImageMap2(FILE* fp, int size, st_lwTexture* texture);
int lwGetProcedural2(FILE* fp, int size, st_lwTexture* texture);
int lwGetGradient2(FILE* fp, int size, st_lwTexture* texture);
st_lwTexture* lwGetTexture2(FILE* fp, int size, unsigned int type);
st_lwPlugin* lwGetShader(FILE* fp, int size);

// LWO3 surfaces (surface3.cpp). The stack holds the types of the forms being
// read, innermost on top.
struct LwFormStack;
// Reads a 'FORM' 'SURF' (the stream just after the form type) into surface:
// the surface, or null on failure (the caller frees it).
st_lwSurface* lwGetSurface3(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize);
st_lwSurface* lwGetSurface3Connections(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize,
                                       LwFormStack* stack);
st_lwSurface* lwGetSurface3NodesContent(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize,
                                        LwFormStack* stack);
int lwGetTexture3(FILE* fp, int size, unsigned int type, st_lwTexture* texture);
int lwGetImap3(FILE* fp, unsigned int formType, int size, st_lwTexture* texture, int depth);
// A filter plug-in of clips and envelopes: name S0, flags U2, then the rest
// of the size bytes as data; the counter runs from the start of the size
// bytes. Null when the read fails.
st_lwPlugin* lwGetFilterPlugin(FILE* fp, int size);
