// LightWave surfaces: defaults, release and the LWO2 SURF reader with its
// texture and shader blocks (layout in surface.h). Texture bodies:
//   image map   IMAG VX, PROJ U2, AXIS U2, VMAP S0, WRAP U2 U2, WRPW/WRPH F4 VX,
//               AAST U2 F4, PIXB U2, STCK F4 VX, TAMP F4 VX, TMAP mapping
//   procedural  AXIS U2, VALU 1..3 x F4 (by size), FUNC S0 + raw data, TMAP
//   gradient    PNAM S0, INAM S0, GRST F4, GREN F4, GRPT U2,
//               FKEY 20 bytes per key (F4 value, 4 x F4 colour), IKEY U2 each, TMAP
// A shader block: header size U2, ordinal S0, header sub-chunks (ENAB U2 sets
// flags), then body sub-chunks (FUNC S0 name + raw data).
#include "3DModule/IO/Lightwave/surface.h"

#include <cstring>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

// Channels that keep a texture list, with the list of each.
struct ChannelList {
    // The id read from a texture's CHAN header field; add_texture compares it with the texture's
    // channel to pick the list.
    unsigned int channel;
    st_lwTexture* st_lwSurface::*list;
};
// This table drives both add_texture and lwFreeSurface, so a list that gets a row here is filled
// and released without further code. A texture list kept outside it would have to be freed
// separately.
constexpr ChannelList kChannelLists[] = {
    {xFourCC("COLR"), &st_lwSurface::colorTextures},
    {xFourCC("LUMI"), &st_lwSurface::luminosityTextures},
    {xFourCC("DIFF"), &st_lwSurface::diffuseTextures},
    {xFourCC("SPEC"), &st_lwSurface::specularityTextures},
    {xFourCC("GLOS"), &st_lwSurface::glossinessTextures},
    {xFourCC("REFL"), &st_lwSurface::reflectionTextures},
    {xFourCC("TRAN"), &st_lwSurface::transparencyTextures},
    {xFourCC("RIND"), &st_lwSurface::refractiveIndexTextures},
    {xFourCC("TRNL"), &st_lwSurface::translucencyTextures},
    {xFourCC("BUMP"), &st_lwSurface::bumpTextures},
    {xFourCC("CMAP"), &st_lwSurface::clipMapTextures},  // LWO3 clip maps
};

// SURF sub-chunks of one F4 value and its envelope (VX).
struct ValueEnvelope {
    unsigned int id;
    float st_lwSurface::*value;
    int st_lwSurface::*envelope;
};
// readSurfaceSubChunk searches this table before its switch, so an id with a row here never
// reaches a case of the same name. A further sub-chunk laid out as F4 then VX needs just a row.
constexpr ValueEnvelope kValueSubChunks[] = {
    {xFourCC("LUMI"), &st_lwSurface::luminosity, &st_lwSurface::luminosityEnvelope},
    {xFourCC("DIFF"), &st_lwSurface::diffuse, &st_lwSurface::diffuseEnvelope},
    {xFourCC("SPEC"), &st_lwSurface::specularity, &st_lwSurface::specularityEnvelope},
    {xFourCC("GLOS"), &st_lwSurface::glossiness, &st_lwSurface::glossinessEnvelope},
    {xFourCC("REFL"), &st_lwSurface::reflection, &st_lwSurface::reflectionEnvelope},
    {xFourCC("TRAN"), &st_lwSurface::transparency, &st_lwSurface::transparencyEnvelope},
    {xFourCC("TRNL"), &st_lwSurface::translucency, &st_lwSurface::translucencyEnvelope},
    {xFourCC("RIND"), &st_lwSurface::refractiveIndex, &st_lwSurface::refractiveIndexEnvelope},
    {xFourCC("BUMP"), &st_lwSurface::bump, &st_lwSurface::bumpEnvelope},
    {xFourCC("SHRP"), &st_lwSurface::diffuseSharpness, &st_lwSurface::diffuseSharpnessEnvelope},
    {xFourCC("CLRH"), &st_lwSurface::colorHighlights, &st_lwSurface::colorHighlightsEnvelope},
    {xFourCC("CLRF"), &st_lwSurface::colorFilter, &st_lwSurface::colorFilterEnvelope},
    {xFourCC("ADTR"), &st_lwSurface::additiveTransparency, &st_lwSurface::additiveTransparencyEnvelope},
    {xFourCC("GVAL"), &st_lwSurface::glow, &st_lwSurface::glowEnvelope},
};

// Mapping sub-chunks of three F4 and an envelope (VX).
struct MappingVector {
    unsigned int id;
    // Points to the whole three-float array member, so that mapping->*vector decays to the float
    // pointer getVector takes.
    float (st_lwTMap::*vector)[3];
    int st_lwTMap::*envelope;
};
constexpr MappingVector kMappingVectors[] = {
    {xFourCC("CNTR"), &st_lwTMap::center, &st_lwTMap::centerEnvelope},
    {xFourCC("SIZE"), &st_lwTMap::size, &st_lwTMap::sizeEnvelope},
    {xFourCC("ROTA"), &st_lwTMap::rotation, &st_lwTMap::rotationEnvelope},
};

void getVector(FILE* fp, float v[3]) {
    for (int i = 0; i < 3; ++i)
        v[i] = getF4(fp);
}

// Position of the stream, or -1.
int64_t position(FILE* fp) { return int64_t(ftello(fp)); }

// The list functions hand over untyped nodes; these adapters restore the type so that each node's
// own strings are released with it.
void freeTextureVoid(void* texture) { lwFreeTexture(static_cast<st_lwTexture*>(texture)); }
void freeNodeVoid(void* node) { lwFreeSurfaceNode(static_cast<st_lwSurfaceNode*>(node)); }
void freeConnectionVoid(void* connection) { lwFreeConnection(static_cast<st_lwConnection*>(connection)); }

// Plain byte order, so "\x80" sorts before "\x90". A missing ordinal on either side compares as
// equal, which keeps strcmp away from null.
int compareOrdinals(const char* a, const char* b) { return a && b ? std::strcmp(a, b) : 0; }

// The sub-chunks shared by every texture body type.
bool readMappingSubChunk(FILE* fp, unsigned int id, int size, st_lwTexture* texture) {
    // Returning true for a foreign id means "not handled, carry on"; false is kept for a mapping
    // that failed to read and ends the whole texture.
    if (id != xFourCC("TMAP"))
        return true;
    if (!lwGetTMap(fp, size, &texture->mapping))
        return false;
    // The nested reader moved the byte counter through sub-chunks of its own; it is put back to
    // the full TMAP size so the enclosing reader sees the sub-chunk as consumed.
    set_flen(size);
    return true;
}

// Reads a texture body: the given per-type handler for every sub-chunk, then
// the counter set to the body size for the caller's check.
template <class ReadFields>
int readTextureBody(FILE* fp, int size, ReadFields&& readFields) {
    // The end of the body is an absolute stream position, start + size, so the start must be taken
    // before the first sub-chunk is read. A failed position query would give a meaningless end and
    // therefore fails the body.
    int64_t const start = position(fp);
    if (start < 0 || !lwReadSubChunks(fp, start + size, readFields))
        return 0;
    set_flen(size);
    return 1;
}

// Replaces the key array with count keys, each read by readKey: none for a
// count of 0 or less, false (and none) when they cannot be allocated.
template <class Key, class ReadKey>
bool readKeys(Key*& keys, int& keyCount, int count, ReadKey&& readKey) {
    // The old keys go first and pointer and count are cleared together, so a repeated key chunk
    // replaces the earlier one, and a failed allocation leaves an empty array that lwFreeTexture
    // can still handle.
    xfree(keys);
    keys = nullptr;
    keyCount = 0;
    if (count <= 0)
        return true;
    keys = static_cast<Key*>(lwcalloc(size_t(count), sizeof(Key)));
    if (!keys)
        return false;
    // The block is zero-filled, so the count may be set before the keys are read.
    keyCount = count;
    for (int i = 0; i < count; ++i)
        readKey(keys[i]);
    return true;
}

}  // namespace

// ---- records --------------------------------------------------------------------------

st_lwSurface* lwAllocSurface() {
    // Zero-filling matters beyond the defaults below: strings and lists start as null, so
    // lwFreeSurface can release a surface that was only partly read. The smoothing angle also
    // starts at 0, and lwGetVertNormals then gives each corner its polygon's own normal unless a
    // SMAN sub-chunk sets an angle.
    st_lwSurface* const surface = static_cast<st_lwSurface*>(lwcalloc(1, sizeof(st_lwSurface)));
    if (!surface)
        return nullptr;
    surface->color[0] = surface->color[1] = surface->color[2] = 0.78431f;
    surface->diffuse = 1.0f;
    surface->glossiness = 0.4f;
    surface->refractiveIndex = 1.0f;
    surface->bump = 1.0f;
    surface->sideFlags = 1;
    return surface;
}

// The surface comes back without a name; lwResolvePolySurfaces gives it the tag's text and links
// it into the surface list.
st_lwSurface* lwDefaultSurface() { return lwAllocSurface(); }

// Gives a texture the values that hold when the file leaves a field out. The channel stays 0 until
// CHAN is read, and 0 matches no entry of kChannelLists, so add_texture turns down a texture
// without a CHAN.
st_lwTexture* lwAllocTexture(unsigned int type) {
    st_lwTexture* const texture = static_cast<st_lwTexture*>(lwcalloc(1, sizeof(st_lwTexture)));
    if (!texture)
        return nullptr;
    texture->type = type;
    texture->opacity = 1.0f;
    texture->enabled = 1;
    // A mapping without a SIZE sub-chunk keeps a scale of one on each axis instead of the zero
    // left by lwcalloc.
    texture->mapping.size[0] = texture->mapping.size[1] = texture->mapping.size[2] = 1.0f;
    return texture;
}

// Releases the texture and what it owns but does not unlink it, so it must not be in a list that
// is still in use. The mapping is embedded in the record; its reference object name is a separate
// block.
void lwFreeTexture(st_lwTexture* texture) {
    if (!texture)
        return;
    // The strings of every type are freed: LWO3 reading may change a
    // texture's type after strings of another type were stored.
    xfree(texture->ordinal);
    xfree(texture->mapping.referenceObject);
    xfree(texture->imageName);
    xfree(texture->vmapName);
    xfree(texture->procName);
    xfree(texture->procData);
    xfree(texture->paramName);
    xfree(texture->itemName);
    xfree(texture->gradKeys);
    xfree(texture->gradIKeys);
    xfree(texture);
}

// Serves shaders and filter plugins alike, since both are st_lwPlugin records; a filter plugin's
// ordinal is simply null.
void lwFreePlugin(st_lwPlugin* plugin) {
    if (!plugin)
        return;
    xfree(plugin->ordinal);
    xfree(plugin->name);
    xfree(plugin->data);
    xfree(plugin);
}

void lwFreePluginList(st_lwPlugin* list) {
    lwListFree(list, [](void* plugin) { lwFreePlugin(static_cast<st_lwPlugin*>(plugin)); });
}

void lwFreeSurfaceNode(st_lwSurfaceNode* node) {
    if (!node)
        return;
    xfree(node->typeName);
    xfree(node->name);
    xfree(node);
}

// A connection owns copies of the node and socket names it joins, so connections and nodes can be
// released in either order.
void lwFreeConnection(st_lwConnection* connection) {
    if (!connection)
        return;
    xfree(connection->sourceNode);
    xfree(connection->sourceOutput);
    xfree(connection->targetNode);
    xfree(connection->targetInput);
    xfree(connection);
}

// Frees the surface with its shaders, textures, connections and nodes. Polygons hold bare pointers
// to surfaces and lwFreePolygons leaves those alone, so a polygon's surface must not be followed
// after this call. Null is accepted, which lwResolvePolySurfaces relies on when an allocation
// fails.
void lwFreeSurface(st_lwSurface* surface) {
    if (!surface)
        return;
    xfree(surface->name);
    xfree(surface->sourceName);
    lwFreePluginList(surface->shaders);
    for (ChannelList const& channel : kChannelLists)
        lwListFree(surface->*channel.list, freeTextureVoid);
    lwListFree(surface->connections, freeConnectionVoid);
    lwListFree(surface->nodes, freeNodeVoid);
    xfree(surface->vertexColorMapName);
    xfree(surface);
}

// ---- ordering -------------------------------------------------------------------------

int compare_textures(void* a, void* b) {
    // The ordinal has to be in place before the texture is inserted; lwGetTexture2 reads it with
    // the header, ahead of add_texture.
    return compareOrdinals(static_cast<st_lwTexture*>(a)->ordinal, static_cast<st_lwTexture*>(b)->ordinal);
}

int compare_shaders(void* a, void* b) {
    return compareOrdinals(static_cast<st_lwPlugin*>(a)->ordinal, static_cast<st_lwPlugin*>(b)->ordinal);
}

// Returns 1 when the surface has taken ownership of the texture. On 0 nothing was linked and the
// texture still belongs to the caller, who must free or keep it.
int add_texture(st_lwSurface* surface, st_lwTexture* texture, unsigned int channel) {
    for (ChannelList const& entry : kChannelLists)
        if (entry.channel == channel) {
            lwListInsert(reinterpret_cast<void**>(&(surface->*entry.list)), texture, compare_textures);
            return 1;
        }
    return 0;
}

// ---- fields shared with the LWO3 reader --------------------------------------------------

void lwReadTHeaderField(FILE* fp, unsigned int id, st_lwTexture* texture) {
    // Each case reads its fields in file order, and an unknown id reads nothing. Failures are not
    // reported here; they show in the byte counter.
    switch (id) {
        case xFourCC("CHAN"): texture->channel = getU4(fp); break;
        case xFourCC("ENAB"): texture->enabled = short(getU2(fp)); break;
        case xFourCC("NEGA"): texture->negative = short(getU2(fp)); break;
        case xFourCC("OPAC"):
            texture->opacityType = short(getU2(fp));
            texture->opacity = getF4(fp);
            texture->opacityEnvelope = getVX(fp);
            break;
        // This AXIS belongs to the header. The AXIS of a body is a different field, stored in
        // mapAxis by lwGetImageMap2 and in procAxis by lwGetProcedural2.
        case xFourCC("AXIS"): texture->axis = short(getU2(fp)); break;
        default: break;
    }
}

void lwReadTMapField(FILE* fp, unsigned int id, st_lwTMap* mapping) {
    // CNTR, SIZE and ROTA share one layout and are settled by the table; FALL differs because a
    // type word comes before its vector, so it needs its own case.
    for (MappingVector const& entry : kMappingVectors)
        if (entry.id == id) {
            getVector(fp, mapping->*entry.vector);
            mapping->*entry.envelope = getVX(fp);
            return;
        }
    switch (id) {
        case xFourCC("FALL"):
            mapping->falloffType = getU2(fp);
            getVector(fp, mapping->falloff);
            mapping->falloffEnvelope = getVX(fp);
            break;
        case xFourCC("OREF"): lwReplace(mapping->referenceObject, getS0(fp)); break;
        case xFourCC("CSYS"): mapping->coordinateSystem = getU2(fp); break;
        default: break;
    }
}

// AXIS, VMAP and TMAP are not handled here but in lwGetImageMap2, which passes the remaining ids
// on to this function.
void lwReadImageMapField(FILE* fp, unsigned int id, st_lwTexture* texture) {
    switch (id) {
        case xFourCC("IMAG"): texture->imageIndex = getVX(fp); break;
        case xFourCC("PROJ"): texture->projection = getU2(fp); break;
        case xFourCC("WRAP"):
            texture->wrapWidthType = getU2(fp);
            texture->wrapHeightType = getU2(fp);
            break;
        case xFourCC("WRPW"):
            texture->wrapWidth = getF4(fp);
            texture->wrapWidthEnvelope = getVX(fp);
            break;
        case xFourCC("WRPH"):
            texture->wrapHeight = getF4(fp);
            texture->wrapHeightEnvelope = getVX(fp);
            break;
        case xFourCC("AAST"):
            texture->antialiasFlags = getU2(fp);
            texture->antialiasStrength = getF4(fp);
            break;
        case xFourCC("PIXB"): texture->pixelBlending = getU2(fp); break;
        case xFourCC("STCK"):
            texture->sticky = getF4(fp);
            texture->stickyEnvelope = getVX(fp);
            break;
        case xFourCC("TAMP"):
            texture->amplitude = getF4(fp);
            texture->amplitudeEnvelope = getVX(fp);
            break;
        default: break;
    }
}

// The number of values follows from the sub-chunk size: 4 bytes give one, 8 give two and 12 give
// three. Values the chunk does not hold keep what they had, zero in a new texture.
void lwReadProceduralValues(FILE* fp, int size, st_lwTexture* texture) {
    texture->procValue[0] = getF4(fp);
    if (size >= 8)
        texture->procValue[1] = getF4(fp);
    if (size >= 12)
        texture->procValue[2] = getF4(fp);
}

// False comes from a key array that could not be allocated; unknown ids read nothing and return
// true.
bool lwReadGradientField(FILE* fp, unsigned int id, int size, st_lwTexture* texture) {
    switch (id) {
        case xFourCC("PNAM"): lwReplace(texture->paramName, getS0(fp)); break;
        case xFourCC("INAM"): lwReplace(texture->itemName, getS0(fp)); break;
        case xFourCC("GRST"): texture->gradStart = getF4(fp); break;
        case xFourCC("GREN"): texture->gradEnd = getF4(fp); break;
        case xFourCC("GRPT"): texture->gradRepeat = getU2(fp); break;
        case xFourCC("FKEY"):
            // A key is five floats of 4 bytes, so the division gives the whole keys present: a
            // size of 65 makes 3 keys and leaves 5 bytes unread.
            return readKeys(texture->gradKeys, texture->gradKeyCount, size / 20, [&](st_lwGradKey& key) {
                key.value = getF4(fp);
                for (float& component : key.rgba)
                    component = getF4(fp);
            });
        case xFourCC("IKEY"):
            // One 2-byte word per key, so a size of 6 makes 3 keys.
            return readKeys(texture->gradIKeys, texture->gradIKeyCount, size / 2,
                            [&](short& key) { key = short(getU2(fp)); });
        default: break;
    }
    return true;
}

// Expects the byte counter at 0 on the first byte of FUNC, because what follows the name is
// measured as size minus the counter. With a size of 40 and the name "Wave", which takes 6 bytes
// with its terminator and padding, 34 bytes of data remain. The length of the data is not stored
// with it.
void lwReadFunction(FILE* fp, int size, char*& name, void*& data) {
    lwReplace(name, getS0(fp));
    // A failed read or a name longer than the sub-chunk would make the remaining length wrong, so
    // the data is read only when the counter lies within 0..size.
    if (get_flen() >= 0 && get_flen() <= size)
        lwReplace(data, getbytes(fp, size - get_flen()));
}

// ---- texture blocks -------------------------------------------------------------------

int lwGetTHeader(FILE* fp, int headerSize, st_lwTexture* texture) {
    // headerSize counts the ordinal and the header sub-chunks but not the 2-byte size word, which
    // lwGetTexture2 has already read. The start is therefore taken at the ordinal.
    int64_t const start = position(fp);
    if (start < 0)
        return 0;
    set_flen(0);
    lwReplace(texture->ordinal, getS0(fp));
    int const ordinalSize = get_flen();
    // An ordinal reaching past the header would put the stream beyond the end position given to
    // lwReadSubChunks, so it fails first.
    if (ordinalSize < 0 || ordinalSize > headerSize)
        return 0;
    int const ok = lwReadSubChunks(fp, start + headerSize, [&](unsigned int id, int) {
        lwReadTHeaderField(fp, id, texture);
        return 1;
    });
    if (!ok)
        return 0;
    set_flen(headerSize);
    return 1;
}

// Fields absent from the chunk keep their values, such as the unit size set by lwAllocTexture. The
// counter ends at size on success, whatever the individual fields consumed.
int lwGetTMap(FILE* fp, int size, st_lwTMap* mapping) {
    int64_t const start = position(fp);
    if (start < 0)
        return 0;
    int const ok = lwReadSubChunks(fp, start + size, [&](unsigned int id, int) {
        lwReadTMapField(fp, id, mapping);
        return 1;
    });
    if (!ok)
        return 0;
    set_flen(size);
    return 1;
}

int lwGetImageMap2(FILE* fp, int size, st_lwTexture* texture) {
    // The handler's result decides whether reading goes on: 1 for fields read or ignored, 0 when
    // the mapping fails, which makes lwGetTexture2 discard the texture.
    return readTextureBody(fp, size, [&](unsigned int id, int subSize) {
        switch (id) {
            case xFourCC("AXIS"): texture->mapAxis = getU2(fp); break;
            case xFourCC("VMAP"): lwReplace(texture->vmapName, getS0(fp)); break;
            case xFourCC("TMAP"): return int(readMappingSubChunk(fp, id, subSize, texture));
            default: lwReadImageMapField(fp, id, texture); break;
        }
        return 1;
    });
}

int lwGetProcedural2(FILE* fp, int size, st_lwTexture* texture) {
    return readTextureBody(fp, size, [&](unsigned int id, int subSize) {
        switch (id) {
            case xFourCC("AXIS"): texture->procAxis = getU2(fp); break;
            case xFourCC("VALU"): lwReadProceduralValues(fp, subSize, texture); break;
            case xFourCC("FUNC"): lwReadFunction(fp, subSize, texture->procName, texture->procData); break;
            // TMAP and unknown ids both end here; readMappingSubChunk tells them apart and accepts
            // the unknown ones without reading.
            default: return int(readMappingSubChunk(fp, id, subSize, texture));
        }
        return 1;
    });
}

int lwGetGradient2(FILE* fp, int size, st_lwTexture* texture) {
    return readTextureBody(fp, size, [&](unsigned int id, int subSize) {
        // TMAP is taken out first because lwReadGradientField would treat it as an unknown id and
        // drop the mapping.
        if (id == xFourCC("TMAP"))
            return int(readMappingSubChunk(fp, id, subSize, texture));
        return int(lwReadGradientField(fp, id, subSize, texture));
    });
}

// Reads a texture block after its type word; size excludes that word. The caller owns the result,
// and null means that allocation or reading failed, with everything read so far released.
st_lwTexture* lwGetTexture2(FILE* fp, int size, unsigned int type) {
    st_lwTexture* const texture = lwAllocTexture(type);
    if (!texture)
        return nullptr;
    set_flen(0);
    int const headerSize = getU2(fp);
    // The block is a 2-byte header size, the header and the body. A size of 60 with a header of 24
    // leaves a body of 34. A header larger than the block gives a negative body size, which the
    // next line refuses before any of the header is read.
    int const bodySize = size - 2 - headerSize;
    bool ok = get_flen() == 2 && bodySize >= 0 && lwGetTHeader(fp, headerSize, texture);
    if (ok) {
        switch (type) {
            case xFourCC("IMAP"): ok = lwGetImageMap2(fp, bodySize, texture); break;
            case xFourCC("PROC"): ok = lwGetProcedural2(fp, bodySize, texture); break;
            case xFourCC("GRAD"): ok = lwGetGradient2(fp, bodySize, texture); break;
            default: skipbytes(fp, bodySize); ok = get_flen() >= 0; break;
        }
    }
    if (!ok) {
        lwFreeTexture(texture);
        return nullptr;
    }
    // The parts each set the counter to their own length, so it is set here to the whole block for
    // readBlock to build on.
    set_flen(size);
    return texture;
}

// Reads a shader block after its type word in two passes over consecutive ranges, header then
// body. The caller owns the result; null means failure with the partial record released.
st_lwPlugin* lwGetShader(FILE* fp, int size) {
    st_lwPlugin* const shader = static_cast<st_lwPlugin*>(lwcalloc(1, sizeof(st_lwPlugin)));
    if (!shader)
        return nullptr;
    int64_t const start = position(fp);
    set_flen(0);
    int const headerSize = getU2(fp);
    // The size word itself takes 2 of the block's bytes, so the header may fill at most size - 2.
    bool ok = start >= 0 && get_flen() == 2 && headerSize <= size - 2;
    if (ok) {
        shader->ordinal = getS0(fp);
        // The counter already includes the 2-byte size word, hence the limit of headerSize + 2. A
        // header of 10 allows the ordinal to end at count 12 at the latest.
        ok = get_flen() >= 0 && get_flen() <= headerSize + 2;
    }
    ok = ok && lwReadSubChunks(fp, start + 2 + headerSize, [&](unsigned int id, int) {
        if (id == xFourCC("ENAB"))
            shader->flags = getU2(fp);
        return 1;
    });
    // The body starts where the header pass ended and runs to the end of the block; start was
    // taken before the size word, so no 2 is added here.
    ok = ok && lwReadSubChunks(fp, start + size, [&](unsigned int id, int subSize) {
        if (id == xFourCC("FUNC"))
            lwReadFunction(fp, subSize, shader->name, shader->data);
        return 1;
    });
    if (!ok) {
        lwFreePlugin(shader);
        return nullptr;
    }
    set_flen(size);
    return shader;
}

// Unlike the block readers, this one does not reset the byte counter: the caller must have it at 0
// where the size bytes begin, or the length of the trailing data comes out wrong. The name and
// flags come first, and the rest of the chunk is kept as raw data.
st_lwPlugin* lwGetFilterPlugin(FILE* fp, int size) {
    st_lwPlugin* const plugin = static_cast<st_lwPlugin*>(lwcalloc(1, sizeof(st_lwPlugin)));
    if (!plugin)
        return nullptr;
    plugin->name = getS0(fp);
    plugin->flags = getU2(fp);
    int const consumed = get_flen();
    if (consumed >= 0 && consumed <= size)
        plugin->data = getbytes(fp, size - consumed);
    // Checked again after the data, since getbytes can fail as well; this also catches a name or
    // flags that ran past the chunk.
    if (get_flen() < 0 || get_flen() > size) {
        lwFreePlugin(plugin);
        return nullptr;
    }
    return plugin;
}

// ---- the SURF chunk -------------------------------------------------------------------

namespace {

// One BLOK sub-chunk of size bytes: a texture or a shader into the surface,
// other block types skipped. False when the block fails to read.
bool readBlock(FILE* fp, int size, st_lwSurface* surface) {
    unsigned int const type = getU4(fp);
    // Holds only if the counter was 0 at the start of the sub-chunk and the type was read in full.
    if (get_flen() != 4)
        return false;
    switch (type) {
        case xFourCC("IMAP"):
        case xFourCC("PROC"):
        case xFourCC("GRAD"): {
            st_lwTexture* const texture = lwGetTexture2(fp, size - 4, type);
            if (!texture)
                return false;
            // A texture whose channel has no list is dropped, not an error.
            if (!add_texture(surface, texture, texture->channel))
                lwFreeTexture(texture);
            break;
        }
        case xFourCC("SHDR"): {
            st_lwPlugin* const shader = lwGetShader(fp, size - 4);
            if (!shader)
                return false;
            lwListInsert(reinterpret_cast<void**>(&surface->shaders), shader, compare_shaders);
            // Kept in step with the insertion, so it matches the length of the shader list.
            ++surface->shaderCount;
            break;
        }
        default: return true;  // the caller skips the rest of the block
    }
    // The texture and shader readers leave the counter at size - 4. Adding the type word makes it
    // size, which marks the whole BLOK as consumed.
    add_flen(4);
    return true;
}

// The fields of one SURF sub-chunk; false when a block fails.
bool readSurfaceSubChunk(FILE* fp, unsigned int id, int size, st_lwSurface* surface) {
    // The float must be read before the envelope index, as they lie in the file. Returning here
    // keeps table ids out of the switch.
    for (ValueEnvelope const& entry : kValueSubChunks)
        if (entry.id == id) {
            surface->*entry.value = getF4(fp);
            surface->*entry.envelope = getVX(fp);
            return true;
        }
    switch (id) {
        case xFourCC("COLR"):
            getVector(fp, surface->color);
            surface->colorEnvelope = getVX(fp);
            break;
        case xFourCC("SIDE"): surface->sideFlags = getU2(fp); break;
        // In radians: lwGetVertNormals compares it directly with the result of acos, and an angle
        // of 0 or less turns smoothing off.
        case xFourCC("SMAN"): surface->smoothingAngle = getF4(fp); break;
        case xFourCC("RFOP"): surface->reflectionOptions = getU2(fp); break;
        case xFourCC("RIMG"): surface->reflectionImage = getVX(fp); break;
        case xFourCC("RSAN"): surface->reflectionSeamAngle = getF4(fp); break;
        case xFourCC("TROP"): surface->transparencyOptions = getU2(fp); break;
        case xFourCC("TIMG"): surface->transparencyImage = getVX(fp); break;
        case xFourCC("ALPH"):
            surface->alphaMode = getU2(fp);
            surface->alpha = getF4(fp);
            break;
        // Writes the same field as ALPH but leaves the mode alone, so the later of the two in the
        // file decides the alpha value.
        case xFourCC("AVAL"): surface->alpha = getF4(fp); break;
        case xFourCC("LINE"):
            // The presence of the sub-chunk is enough to enable lines; its fields are optional and
            // read as far as the size allows. A size of 2 gives the flags, 6 adds the line size,
            // and 8 or more adds the envelope, whose VX takes at least 2 bytes.
            surface->lineEnabled = 1;
            if (size >= 2)
                surface->lineFlags = short(getU2(fp));
            if (size >= 6)
                surface->lineSize = getF4(fp);
            if (size > 7)
                surface->lineSizeEnvelope = getVX(fp);
            break;
        case xFourCC("VCOL"):
            surface->vertexColorIntensity = getF4(fp);
            surface->vertexColorIntensityEnvelope = getVX(fp);
            surface->vertexColorMapType = getU4(fp);
            lwReplace(surface->vertexColorMapName, getS0(fp));
            break;
        // The one sub-chunk whose failure ends the surface; the others report success even when
        // nothing was recognised.
        case xFourCC("BLOK"): return readBlock(fp, size, surface);
        default: break;
    }
    return true;
}

}  // namespace

// Reads a whole SURF chunk into a new surface owned by the caller. On failure null is returned and
// lwFreeSurface also releases the textures and shaders already attached.
st_lwSurface* lwGetSurface2(FILE* fp, int size) {
    st_lwSurface* const surface = lwAllocSurface();
    if (!surface)
        return nullptr;
    // size covers the two names as well, so the position is taken before them and start + size is
    // the end of the chunk.
    int64_t const start = position(fp);
    set_flen(0);
    surface->name = getS0(fp);
    surface->sourceName = getS0(fp);
    // Names that fail to read or overrun the chunk stop here, before sub-chunks are looked for at
    // a wrong position.
    bool ok = start >= 0 && get_flen() >= 0 && get_flen() <= size;
    ok = ok && lwReadSubChunks(fp, start + size, [&](unsigned int id, int subSize) {
        return int(readSurfaceSubChunk(fp, id, subSize, surface));
    });
    if (!ok) {
        lwFreeSurface(surface);
        return nullptr;
    }
    return surface;
}
