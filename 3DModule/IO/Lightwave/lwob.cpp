// LightWave 5 objects ('LWOB'): one layer, polygons with U2 indices and a
// surface number, and the older SURF chunk of scaled integers whose texture
// layers are named by a kind text. They are read into the same records as
// LWO2, image names becoming clips and texture velocities envelopes.
//
// Chunks: PNTS 3 x F4 per point; POLS per polygon count U2, count x U2
// indices, surface I2 (negative: a U2 count of detail polygons follows);
// SRFS surface names S0 (surface n is tag n - 1); SURF name S0 and
// sub-chunks (id, U2 size):
//   COLR 3 x U1 (/255)   FLAG U2   LUMI DIFF SPEC REFL TRAN I2 (/256)
//   VLUM VDIF VSPC VRFL VTRN F4   GLOS U2 (ln / 20.7944)   RFLT U2
//   RIMG S0 (clip)   RSAN F4   RIND F4   SMAN F4   SHDR bytes   SDAT bytes
//   CTEX DTEX STEX RTEX TTEX LTEX BTEX kind text: a new current texture
//   TFLG U2   TSIZ TCTR TFAL 3 x F4   TVEL 3 x F4   TCLR 3 x U1   TVAL I2
//   TAMP F4   TFP0 TFP1 F4   TIMG S0 (clip)   TAAS F4   TOPC F4   TREF bytes
#include <cmath>
#include <cstring>
#include <iterator>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/lwo2.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xfree;
using kelvane::xFourCC;

namespace {

// FLAG bits and what each sets on the surface.
struct FlagValue {
    int bit;
    float st_lwSurface::*field;
    float value;
};
constexpr FlagValue kFlagValues[] = {
    {0x4, &st_lwSurface::smoothingAngle, 1.56207f},  // 89.5 degrees
    {0x8, &st_lwSurface::colorHighlights, 1.0f},
    {0x10, &st_lwSurface::colorFilter, 1.0f},
    {0x80, &st_lwSurface::diffuseSharpness, 0.5f},
    {0x200, &st_lwSurface::additiveTransparency, 1.0f},
};
constexpr int kFlagDoubleSided = 0x100;

// Scaled integer values (I2 / 256) and their float forms.
struct ScaledValue {
    unsigned int scaledId;
    unsigned int floatId;
    float st_lwSurface::*field;
};
constexpr ScaledValue kScaledValues[] = {
    {xFourCC("LUMI"), xFourCC("VLUM"), &st_lwSurface::luminosity},
    {xFourCC("DIFF"), xFourCC("VDIF"), &st_lwSurface::diffuse},
    {xFourCC("SPEC"), xFourCC("VSPC"), &st_lwSurface::specularity},
    {xFourCC("REFL"), xFourCC("VRFL"), &st_lwSurface::reflection},
    {xFourCC("TRAN"), xFourCC("VTRN"), &st_lwSurface::transparency},
};

// Texture sub-chunks and the list each appends to.
struct TextureList {
    unsigned int id;
    st_lwTexture* st_lwSurface::*list;
};
constexpr TextureList kTextureLists[] = {
    {xFourCC("CTEX"), &st_lwSurface::colorTextures},     {xFourCC("DTEX"), &st_lwSurface::diffuseTextures},
    {xFourCC("STEX"), &st_lwSurface::specularityTextures}, {xFourCC("RTEX"), &st_lwSurface::reflectionTextures},
    {xFourCC("TTEX"), &st_lwSurface::transparencyTextures}, {xFourCC("LTEX"), &st_lwSurface::luminosityTextures},
    {xFourCC("BTEX"), &st_lwSurface::bumpTextures},
};

// The ends of one surface's texture lists (in the order of kTextureLists) and
// of its shader list: a surface may hold thousands of texture sub-chunks.
struct SurfaceTails {
    LwListTail textures[std::size(kTextureLists)];
    LwListTail shaders;
};

// Image-map projections named in the kind text, first match wins.
struct Projection {
    char const* word;
    int projection;
};
constexpr Projection kProjections[] = {
    {"Planar", 0}, {"Cylindrical", 1}, {"Spherical", 2}, {"Cubic", 3}, {"Front", 4},
};

// Sub-chunk bytes as a NUL-terminated string; null when empty or unreadable.
char* getText(FILE* fp, int size) {
    if (size <= 0)
        return nullptr;
    char* const bytes = static_cast<char*>(getbytes(fp, size));
    if (!bytes)
        return nullptr;
    char* const text = static_cast<char*>(lwresize(bytes, size_t(size) + 1, size_t(size)));
    if (!text) {
        xfree(bytes);
        return nullptr;
    }
    text[size] = 0;
    return text;
}

// TVEL: three linear envelopes moving the texture's centre, one per axis.
void addVelocityEnvelopes(st_lwObject* object, st_lwTexture* texture, float const velocity[3], LwListTail* tail) {
    texture->mapping.centerEnvelope = 0;
    int const first = object->envelopeCount + 1;
    for (int axis = 0; axis < 3; ++axis) {
        st_lwEnvelope* const envelope = lwAllocEnvelope();
        st_lwKey* const start = static_cast<st_lwKey*>(lwcalloc(1, sizeof(st_lwKey)));
        st_lwKey* const end = static_cast<st_lwKey*>(lwcalloc(1, sizeof(st_lwKey)));
        char* const name = static_cast<char*>(lwmalloc(11));
        if (!envelope || !start || !end || !name) {
            lwFreeEnvelope(envelope);
            xfree(start);
            xfree(end);
            xfree(name);
            texture->mapping.centerEnvelope = 0;
            return;
        }
        std::memcpy(name, "Position.X", 11);
        name[9] = char('X' + axis);
        envelope->name = name;
        envelope->index = first + axis;
        envelope->type = 0x301 + axis;
        envelope->preBehavior = envelope->postBehavior = kLwBehaviorLinear;
        start->shape = end->shape = xFourCC("LINE");
        start->value = texture->mapping.center[axis];
        end->time = 1.0f;
        end->value = texture->mapping.center[axis] + 30.0f * velocity[axis];
        lwListAdd(reinterpret_cast<void**>(&envelope->keys), start);
        lwListAdd(reinterpret_cast<void**>(&envelope->keys), end);
        envelope->keyCount = 2;
        lwListAdd(reinterpret_cast<void**>(&object->envelopes), envelope, tail);
        texture->mapping.centerEnvelope = first;
    }
    object->envelopeCount += 3;
}

// TFLG bits on the current texture.
void applyTextureFlags(st_lwTexture* texture, int flags) {
    int axis = texture->axis;
    for (int bit = 0; bit < 3; ++bit)
        if (flags & (1 << bit))
            axis = bit;  // the highest set axis bit wins; none keeps the axis
    texture->axis = short(axis);
    if (texture->type == xFourCC("IMAP"))
        texture->mapAxis = axis;
    else
        texture->procAxis = axis;
    if (flags & 0x8)
        texture->mapping.coordinateSystem = 1;
    if (flags & 0x10)
        texture->negative = 1;
    if (flags & 0x20)
        texture->pixelBlending = 1;
    if (flags & 0x40) {
        texture->antialiasStrength = 1.0f;
        texture->antialiasFlags = 1;
    }
}

// The fields of one LWOB SURF sub-chunk; false when a record cannot be made.
bool readSurface5SubChunk(FILE* fp, unsigned int id, int size, st_lwSurface* surface, st_lwObject* object,
                          LwObjectTails& tails, SurfaceTails& surfaceTails, st_lwTexture*& texture,
                          st_lwPlugin*& shader) {
    for (ScaledValue const& entry : kScaledValues) {
        if (id == entry.scaledId) {
            surface->*entry.field = float(getI2(fp)) / 256.0f;
            return true;
        }
        if (id == entry.floatId) {
            surface->*entry.field = getF4(fp);
            return true;
        }
    }
    for (size_t list = 0; list < std::size(kTextureLists); ++list)
        if (TextureList const& entry = kTextureLists[list]; id == entry.id) {
            texture = nullptr;
            char* const text = getText(fp, size);
            if (!text)
                return true;  // a texture whose text cannot be read is not made
            texture = get_texture(text);
            if (!texture)
                return false;
            lwListAdd(reinterpret_cast<void**>(&(surface->*entry.list)), texture, &surfaceTails.textures[list]);
            return true;
        }
    bool const image = texture && texture->type == xFourCC("IMAP");
    switch (id) {
        case xFourCC("COLR"):
            for (float& c : surface->color)
                c = float(getU1(fp)) / 255.0f;
            break;
        case xFourCC("FLAG"): {
            int const flags = getU2(fp);
            for (FlagValue const& entry : kFlagValues)
                if (flags & entry.bit)
                    surface->*entry.field = entry.value;
            if (flags & kFlagDoubleSided)
                surface->sideFlags = 3;
            break;
        }
        case xFourCC("GLOS"): {
            int const value = getU2(fp);
            // ln(0) is -inf: a stored 0 gives no gloss.
            surface->glossiness = value > 0 ? float(std::log(double(value)) / 20.7944) : 0.0f;
            break;
        }
        case xFourCC("RFLT"): surface->reflectionOptions = getU2(fp); break;
        case xFourCC("RIMG"): {
            char* const name = getS0(fp);
            if (name) {
                surface->reflectionImage = add_clip(name, &object->clips, &object->clipCount, &tails.clips);
                surface->reflectionOptions = 3;
            }
            break;
        }
        case xFourCC("RSAN"): surface->reflectionSeamAngle = getF4(fp); break;
        case xFourCC("RIND"): surface->refractiveIndex = getF4(fp); break;
        case xFourCC("SMAN"): surface->smoothingAngle = getF4(fp); break;
        case xFourCC("SHDR"): {
            shader = static_cast<st_lwPlugin*>(lwcalloc(1, sizeof(st_lwPlugin)));
            if (!shader)
                return false;
            shader->name = getText(fp, size);
            lwListAdd(reinterpret_cast<void**>(&surface->shaders), shader, &surfaceTails.shaders);
            ++surface->shaderCount;
            break;
        }
        case xFourCC("SDAT"):
            if (shader)
                lwReplace(shader->data, static_cast<void*>(getText(fp, size)));
            break;
        default: break;
    }
    if (!texture)
        return true;  // the texture sub-chunks below need a current texture
    switch (id) {
        case xFourCC("TFLG"): applyTextureFlags(texture, getU2(fp)); break;
        case xFourCC("TSIZ"):
            for (float& v : texture->mapping.size)
                v = getF4(fp);
            break;
        case xFourCC("TCTR"):
            for (float& v : texture->mapping.center)
                v = getF4(fp);
            break;
        case xFourCC("TFAL"):
            for (float& v : texture->mapping.falloff)
                v = getF4(fp);
            break;
        case xFourCC("TVEL"): {
            float velocity[3];
            for (float& v : velocity)
                v = getF4(fp);
            if (get_flen() >= 0)
                addVelocityEnvelopes(object, texture, velocity, &tails.envelopes);
            break;
        }
        case xFourCC("TCLR"):
            if (texture->type == xFourCC("PROC"))
                for (float& v : texture->procValue)
                    v = float(getU1(fp)) / 255.0f;
            break;
        case xFourCC("TVAL"):
            if (texture->type == xFourCC("PROC"))
                texture->procValue[0] = float(getI2(fp)) / 256.0f;
            break;
        case xFourCC("TAMP"):
            if (image)
                texture->amplitude = getF4(fp);
            break;
        case xFourCC("TFP0"):
            if (image)
                texture->wrapWidth = getF4(fp);
            break;
        case xFourCC("TFP1"):
            if (image)
                texture->wrapHeight = getF4(fp);
            break;
        case xFourCC("TIMG"): {
            char* const name = getS0(fp);
            if (name)
                texture->imageIndex = add_clip(name, &object->clips, &object->clipCount, &tails.clips);
            break;
        }
        case xFourCC("TAAS"):
            texture->antialiasStrength = getF4(fp);
            texture->antialiasFlags = 1;
            break;
        case xFourCC("TOPC"): texture->opacity = getF4(fp); break;
        case xFourCC("TREF"): lwReplace(texture->mapping.referenceObject, getText(fp, size)); break;
        default: break;
    }
    return true;
}

}  // namespace

st_lwTexture* get_texture(char* text) {
    st_lwTexture* const texture = lwAllocTexture(0);
    if (!texture) {
        xfree(text);
        return nullptr;
    }
    if (std::strstr(text, "Image Map")) {
        texture->type = xFourCC("IMAP");
        for (Projection const& entry : kProjections)
            if (std::strstr(text, entry.word)) {
                texture->projection = entry.projection;
                break;
            }
        texture->antialiasStrength = 1.0f;
        texture->amplitude = 1.0f;
        xfree(text);
    } else {
        texture->type = xFourCC("PROC");
        texture->procName = text;
    }
    return texture;
}

int add_clip(char* fileName, st_lwClip** clips, int* clipCount, LwListTail* tail) {
    st_lwClip* const clip = lwAllocClip();
    if (!clip) {
        xfree(fileName);
        return 0;
    }
    if (char* const sequence = std::strstr(fileName, "(sequence)")) {
        // The name stops before the space in front of the word.
        if (sequence > fileName)
            sequence[-1] = 0;
        else
            sequence[0] = 0;
        clip->type = xFourCC("ISEQ");
        clip->prefix = fileName;
        clip->digits = 3;
    } else {
        clip->type = xFourCC("STIL");
        clip->name = fileName;
    }
    clip->index = ++*clipCount;
    LwListTail ownTail;
    lwListAdd(reinterpret_cast<void**>(clips), clip, tail ? tail : &ownTail);
    return clip->index;
}

int lwGetPolygons5(FILE* fp, int size, st_lwPolygonList* polygons, int pointOffset) {
    if (size == 0)
        return 1;
    set_flen(0);
    unsigned char* const buffer = static_cast<unsigned char*>(getbytes(fp, size));
    if (!buffer) {
        lwFreePolygons(polygons);
        return 0;
    }
    const unsigned char* const end = buffer + size;
    auto const fail = [&] {
        xfree(buffer);
        lwFreePolygons(polygons);
        return 0;
    };
    // Counting pass; a polygon cut by the chunk's end fails it.
    int polygonTotal = 0;
    int64_t cornerTotal = 0;
    for (const unsigned char* cursor = buffer; cursor < end;) {
        int const corners = sgetU2(&cursor, end);
        if (get_flen() < 0 || end - cursor < 2 * int64_t(corners))
            return fail();
        cursor += 2 * corners;
        if (sgetI2(&cursor, end) < 0)
            sgetU2(&cursor, end);  // detail polygon count: the polygons follow
        if (get_flen() < 0)
            return fail();
        cornerTotal += corners;
        ++polygonTotal;
    }
    if (cornerTotal + polygons->vertexCount > INT32_MAX || !lwAllocPolygons(polygons, polygonTotal, int(cornerTotal)))
        return fail();
    st_lwPolVert* corner = polygons->polygons[0].vertices + polygons->vertexOffset;
    const unsigned char* cursor = buffer;
    for (int i = 0; i < polygonTotal; ++i) {
        st_lwPolygon& polygon = polygons->polygons[polygons->offset + i];
        polygon.vertexCount = sgetU2(&cursor, end);
        polygon.type = xFourCC("FACE");
        if (!polygon.vertices)
            polygon.vertices = corner;
        for (int j = 0; j < polygon.vertexCount; ++j)
            polygon.vertices[j].index = sgetU2(&cursor, end) + pointOffset;
        int surface = sgetI2(&cursor, end);
        if (surface < 0) {
            surface = -surface;
            sgetU2(&cursor, end);
        }
        polygon.surfaceTag = surface > 0 ? surface - 1 : 0;
        corner += polygon.vertexCount;
    }
    xfree(buffer);
    return 1;
}

st_lwSurface* lwGetSurface5(FILE* fp, int size, st_lwObject* object, LwObjectTails* tails) {
    st_lwSurface* const surface = lwAllocSurface();
    if (!surface)
        return nullptr;
    int64_t const start = ftello(fp);
    set_flen(0);
    surface->name = getS0(fp);
    st_lwTexture* texture = nullptr;
    st_lwPlugin* shader = nullptr;
    LwObjectTails ownTails;
    LwObjectTails& objectTails = tails ? *tails : ownTails;
    SurfaceTails surfaceTails;
    bool const ok = start >= 0 && get_flen() >= 0 && get_flen() <= size &&
                    lwReadSubChunks(fp, start + size, [&](unsigned int id, int subSize) {
                        return int(readSurface5SubChunk(fp, id, subSize, surface, object, objectTails, surfaceTails, texture, shader));
                    });
    if (!ok) {
        lwFreeSurface(surface);
        return nullptr;
    }
    return surface;
}

st_lwObject* lwGetObject5(const char* path, unsigned int* failureId, int* failurePosition) {
    LwFileHolder file(std::fopen(path, "rb"));
    if (!file)
        return nullptr;
    FILE* const fp = file.get();
    CLWClean guard;
    set_flen(0);
    unsigned int const formId = getU4(fp);
    unsigned int const formSize = getU4(fp);
    unsigned int const formType = getU4(fp);
    if (get_flen() != 12)
        return nullptr;
    if (formId != xFourCC("FORM") || formType != xFourCC("LWOB")) {
        if (failurePosition)
            *failurePosition = 12;
        return nullptr;
    }
    LwObjectHolder object(static_cast<st_lwObject*>(lwcalloc(1, sizeof(st_lwObject))));
    st_lwLayer* const layer = static_cast<st_lwLayer*>(lwcalloc(1, sizeof(st_lwLayer)));
    unsigned int id = xFourCC("FORM");
    // A file of thousands of surfaces, each with its clips and envelopes,
    // appends to these lists without walking them.
    LwObjectTails tails;
    bool ok = object && layer;
    if (ok) {
        object->layers = layer;
        object->layerCount = 1;
    } else {
        xfree(layer);
    }
    int64_t const formEnd = int64_t(formSize) + 8;
    int64_t const fileLeft = lwBytesLeft(fp);
    ok = ok && fileLeft >= 0 && formSize >= 4 && int64_t(formSize) - 4 <= fileLeft;
    if (ok) {
        set_flen(0);
        id = getU4(fp);
        int64_t size = getU4(fp);
        ok = get_flen() >= 0;
        while (ok) {
            size += size & 1;
            int64_t const dataStart = ftello(fp);
            if (lwCancelRequested() || dataStart < 0 || size > formEnd - dataStart) {
                ok = false;
                break;
            }
            int const chunkSize = int(size);
            switch (id) {
                case xFourCC("PNTS"): ok = lwGetPoints(fp, chunkSize, &layer->points); break;
                case xFourCC("POLS"): ok = lwGetPolygons5(fp, chunkSize, &layer->polygons, layer->points.offset); break;
                case xFourCC("SRFS"): ok = lwGetTags(fp, chunkSize, &object->tags); break;
                case xFourCC("SURF"): {
                    st_lwSurface* const surface = lwGetSurface5(fp, chunkSize, object.get(), &tails);
                    ok = surface != nullptr;
                    if (ok) {
                        lwListAdd(reinterpret_cast<void**>(&object->surfaces), surface, &tails.surfaces);
                        ++object->surfaceCount;
                    }
                    break;
                }
                default: break;
            }
            if (!ok || !lwSeekInside(fp, dataStart + size)) {
                ok = false;
                break;
            }
            if (ftello(fp) - 8 >= int64_t(formSize))
                break;
            set_flen(0);
            id = getU4(fp);
            size = getU4(fp);
            if (get_flen() != 8)
                ok = false;
        }
    }
    if (!ok) {
        if (failureId)
            *failureId = id;
        if (failurePosition)
            *failurePosition = int(ftello(fp));
        return nullptr;
    }
    file.reset();
    // One layer, no vertex maps and no cancel checks after the chunks.
    if (!lwFinishLayers(object.get(), false)) {
        if (failureId)
            *failureId = id;
        return nullptr;
    }
    return object.release();
}
