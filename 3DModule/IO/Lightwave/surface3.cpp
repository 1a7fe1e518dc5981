// LWO3 surfaces: a 'FORM' 'SURF' whose material values live in a shading
// node graph. A first pass collects the name, a few plain settings, the nodes
// ('NSRV' type, 'NNME' name, data in 'FORM' 'NTAG') and the connections
// ('INME' target node, 'IINM' input, 'IINN' source node, 'IONM' output);
// then the data of the nodes that feed the Surface node's "material" input
// (and of image nodes feeding a "Color" input of such a node) is read into
// the LWO2 surface model: channel values, colour image textures, clip maps
// and vertex colouring. The rest of the graph is read over.
//
// Inside a form every chunk is id U4, size U4, data padded to even; 'FORM'
// chunks nest. Values also include D8 (64-bit float).
#include <cfloat>
#include <cmath>
#include <cstring>
#include <strings.h>

#include <cctype>
#include <string>

#include "3DModule/IO/Lightwave/list.h"
#include "3DModule/IO/Lightwave/lwio.h"
#include "3DModule/IO/Lightwave/surface.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"

using kelvane::CXTString;
using kelvane::xfree;
using kelvane::xFourCC;

// The types of the forms being read, innermost on top; deeper forms than
// kLwMaxFormDepth are passed over.
struct LwFormStack {
    // Readers refuse a form once depth reaches kLwMaxFormDepth, so the highest index written is
    // kLwMaxFormDepth - 1 and one slot stays spare.
    unsigned int types[kLwMaxFormDepth + 1];
    int depth;
    // Searches the open forms at all depths, the current one included, so a reader can ask which
    // enclosing form gives a generic value its meaning. An empty stack gives false.
    bool Inside(unsigned int type) const {
        for (int i = 0; i < depth; ++i)
            if (types[i] == type)
                return true;
        return false;
    }
};

namespace {

// Node kinds, from the lower-cased type name.
enum NodeKind {
    // Must stay 0: nodes come zeroed from lwcalloc, so a type name missing from kKindNames leaves
    // this kind, and the second pass skips such nodes.
    kNodeOther = 0,
    kNodeSurface = 1,
    kNodeStandard = 2,
    kNodeVertexColor = 12,
    kNodeClipMap = 13,  // made by the reader for a 'CMAP' block
    kNodeImage = 14,
};
struct KindName {
    char const* name;
    int kind;
};
// Kinds without an enumerator still matter: any value above kNodeOther lets the second pass read
// the node's data. Two type names share 14, so both are read as images. No row gives 13, which
// keeps clip-map nodes apart from the nodes a file names.
constexpr KindName kKindNames[] = {
    {"surface", 1},   {"standard", 2},         {"carpaint", 3}, {"conductor", 4},    {"delta", 5},
    {"dielectric", 6}, {"hair", 7},            {"principled bsdf", 8}, {"sigma", 9}, {"sigma2", 10},
    {"skin", 11},     {"vertex color", 12},    {"image", 14},   {"color layer", 14},
};

// Channel names of 'NAME' chunks and the surface value each sets from 'VALU'.
struct ChannelName {
    char const* name;
    unsigned int channel;
    float st_lwSurface::*value;  // null for colour
};
// A 'NAME' text only puts the channel id on the current texture; the 'VALU' reader later finds the
// row again by that id. Each id must therefore appear once, or one 'VALU' would be read twice.
constexpr ChannelName kChannelNames[] = {
    {"color", xFourCC("COLR"), nullptr},
    {"luminosity", xFourCC("LUMI"), &st_lwSurface::luminosity},
    {"diffuse", xFourCC("DIFF"), &st_lwSurface::diffuse},
    {"specular", xFourCC("SPEC"), &st_lwSurface::specularity},
    {"glossiness", xFourCC("GLOS"), &st_lwSurface::glossiness},
    {"reflection", xFourCC("REFL"), &st_lwSurface::reflection},
    {"transparency", xFourCC("TRAN"), &st_lwSurface::transparency},
    {"refraction", xFourCC("RIND"), &st_lwSurface::refractiveIndex},
    {"translucency", xFourCC("TRNL"), &st_lwSurface::translucency},
    {"bump", xFourCC("BUMP"), &st_lwSurface::bump},
};

// 'IMAP' projection codes of image nodes and the LWO2 projection of each.
constexpr int kImageProjections[] = {0, 2, 1, 4, 3, 5, 6};

using NodeMap = kelvane::CHashMap<CXTString<char>, CXTString<char> const&, st_lwSurfaceNode*>;
using NameSet = kelvane::CHashMap<CXTString<char>, CXTString<char> const&, int>;

// Makes the keys of the node map, so lookups by node name ignore case. Null is accepted because a
// node or connection may have come without its name chunk.
CXTString<char> lowered(char const* text) {
    std::string out = text ? text : "";
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return CXTString<char>(out.c_str());
}

// Null text matches nothing, so absent names need no check at the call sites; word must not be
// null.
bool equalsIgnoringCase(char const* text, char const* word) { return text && strcasecmp(text, word) == 0; }

// A double from the file as a float; values beyond the float range are
// clamped (the conversion is undefined for them).
float toFloat(double value) {
    // An infinity passes through as an infinity, while a finite value that is too large is
    // clamped: 1e39 becomes FLT_MAX.
    if (value > FLT_MAX)
        return value == INFINITY ? INFINITY : FLT_MAX;
    if (value < -FLT_MAX)
        return value == -INFINITY ? -INFINITY : -FLT_MAX;
    // NaN fails both comparisons above and arrives here, staying NaN.
    return float(value);
}

// The copy includes the terminator and belongs to the caller; null means the allocation failed.
// The text itself must not be null.
char* copyText(char const* text) {
    size_t const length = std::strlen(text) + 1;
    char* const copy = static_cast<char*>(lwmalloc(length));
    if (copy)
        std::memcpy(copy, text, length);
    return copy;
}

// Walks one form with the stack pushed; nested forms deeper than the cap are
// passed over by the caller.
template <class ReadChunk>
int readForm(FILE* fp, unsigned int formType, int formSize, LwFormStack& stack, ReadChunk&& readChunk) {
    // The stream stands just after the form type, but formSize counts the type's four bytes, so
    // the form is measured from the type. With the stream at 104 and a size of 60, the form starts
    // at 100 and ends at 160. The 64-bit sum cannot overflow, and a failed ftello (-1) gives a
    // negative start, rejected below.
    int64_t const formStart = int64_t(ftello(fp)) - 4;
    // Exceeding the depth counts as a failure here, which would abort the whole surface. Callers
    // that want a deep form passed over have to test the depth before calling.
    if (formStart < 0 || formSize < 4 || stack.depth >= kLwMaxFormDepth)
        return 0;
    stack.types[stack.depth++] = formType;
    int const ok = lwReadFormChunks(fp, formStart + formSize, readChunk);
    // Popped whether or not the chunks were read, so the caller's view of the enclosing forms is
    // unchanged after a failure.
    --stack.depth;
    return ok;
}

// The texture is linked into the surface's clip-map list at once, so the returned pointer is only
// borrowed. Null means it could not be allocated.
st_lwTexture* newClipMapTexture(st_lwSurface* surface) {
    st_lwTexture* const texture = lwAllocTexture(xFourCC("CMAP"));
    if (texture)
        lwListInsert(reinterpret_cast<void**>(&surface->clipMapTextures), texture, compare_textures);
    return texture;
}

// ---- first pass ---------------------------------------------------------------------------

bool readConnectionChunk(st_lwSurface* surface, FILE* fp, unsigned int id) {
    // The connection chunks fill the record that the latest 'INME' opened. Without an open record
    // their data is left unread and the chunk is ignored.
    st_lwConnection* const connection = surface->currentConnection;
    switch (id) {
        case xFourCC("SIDE"): surface->sideFlags = getU2(fp); break;
        case xFourCC("SMAN"): surface->smoothingAngle = getF4(fp); break;
        case xFourCC("NSRV"): {
            st_lwSurfaceNode* const node = static_cast<st_lwSurfaceNode*>(lwcalloc(1, sizeof(st_lwSurfaceNode)));
            if (!node)
                return false;
            // The kind is settled here, once, from the type name; the second pass decides by the
            // number which fields apply to the node.
            node->typeName = getS0(fp);
            // Compared in place: a lowered copy may throw for want of
            // memory while the node is in no list yet.
            for (KindName const& entry : kKindNames)
                if (equalsIgnoringCase(node->typeName, entry.name))
                    node->kind = entry.kind;
            lwListAdd(reinterpret_cast<void**>(&surface->nodes), node);
            // Later 'NNME' chunks and 'NTAG' forms apply to this node until another 'NSRV'
            // replaces it or an 'NDTA' form inside 'NNDS' clears it.
            surface->currentNode = node;
            break;
        }
        case xFourCC("NNME"):
            if (surface->currentNode)
                lwReplace(surface->currentNode->name, getS0(fp));
            break;
        case xFourCC("INME"): {
            st_lwConnection* const added = static_cast<st_lwConnection*>(lwcalloc(1, sizeof(st_lwConnection)));
            if (!added)
                return false;
            added->targetNode = getS0(fp);
            // Listed before its other names are known, so a connection cut short stays reachable
            // from the surface with null fields; the second pass has to accept nulls.
            lwListAdd(reinterpret_cast<void**>(&surface->connections), added);
            surface->currentConnection = added;
            break;
        }
        case xFourCC("IINM"):
            if (connection)
                lwReplace(connection->targetInput, getS0(fp));
            break;
        case xFourCC("IINN"):
            if (connection)
                lwReplace(connection->sourceNode, getS0(fp));
            break;
        case xFourCC("IONM"):
            if (connection)
                lwReplace(connection->sourceOutput, getS0(fp));
            // This chunk closes the record: further 'IINM', 'IINN' or 'IONM' chunks are ignored
            // until the next 'INME'.
            surface->currentConnection = nullptr;
            break;
        case xFourCC("CMAP"):
            // Remembered as the current texture so that the 'BLOK' form coming next is recognised
            // as this clip map's data.
            surface->currentTexture = newClipMapTexture(surface);
            if (!surface->currentTexture)
                return false;
            break;
        default: break;
    }
    return true;
}

// A clip-map node reading the 'BLOK' form that follows a 'CMAP' chunk, fed
// into the Surface node's material input.
bool addClipMapNode(st_lwSurface* surface, int dataOffset, int dataSize) {
    // Both records are allocated first and each is linked as soon as it is filled, even if the
    // other or one of the copied names is missing. The surface thus holds whatever was made when
    // false is returned, and nothing is left for this function to free.
    st_lwSurfaceNode* const node = static_cast<st_lwSurfaceNode*>(lwcalloc(1, sizeof(st_lwSurfaceNode)));
    st_lwConnection* const connection = static_cast<st_lwConnection*>(lwcalloc(1, sizeof(st_lwConnection)));
    if (node) {
        node->kind = kNodeClipMap;
        node->typeName = copyText("clipmap");
        node->name = copyText("clipmap");
        node->dataOffset = dataOffset;
        node->dataSize = dataSize;
        lwListAdd(reinterpret_cast<void**>(&surface->nodes), node);
    }
    if (connection) {
        connection->sourceNode = copyText("clipmap");
        // The second pass looks this name up without regard to case, and also requires the node
        // found to have the type "surface". The clip map is read only if such a node bears this
        // name.
        connection->targetNode = copyText("surface");
        connection->targetInput = copyText("material");
        lwListAdd(reinterpret_cast<void**>(&surface->connections), connection);
    }
    return node && connection && node->typeName && node->name && connection->sourceNode && connection->targetNode &&
           connection->targetInput;
}

}  // namespace

// First pass: walks the forms recursively, filling the surface's node and connection lists. Node
// data is not interpreted, only its offset and size are recorded, because which nodes matter is
// known only when all connections have been seen. Null means failure; the surface then keeps what
// was read so far and still belongs to the caller.
st_lwSurface* lwGetSurface3Connections(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize,
                                       LwFormStack* stack) {
    // Taken before readForm pushes the form, so only the outermost call sees depth 0; a nested
    // 'SURF' does not overwrite the names.
    bool const surfaceForm = stack->depth == 0 && formType == xFourCC("SURF");
    int const ok = readForm(fp, formType, formSize, *stack, [&](unsigned int id, int size, bool first) {
        // The names are read where the first chunk's data begins and count towards that chunk's
        // size. If that chunk is a 'FORM', the counter is no longer 4 after its type, and the
        // check further down keeps it from being descended into.
        if (first && surfaceForm) {
            lwReplace(surface->name, getS0(fp));
            lwReplace(surface->sourceName, getS0(fp));
        }
        if (id != xFourCC("FORM")) {
            if (!readConnectionChunk(surface, fp, id))
                return 0;
            // A negative counter marks a failed read, and one above size means the fields ran past
            // the chunk; either ends the pass.
            return int(get_flen() >= 0 && get_flen() <= size);
        }
        // Node data offsets point just after the form type, the position readForm expects. They
        // are stored as int, hence the INT32_MAX check below.
        int64_t const afterType = int64_t(ftello(fp)) + 4;
        unsigned int const type = getU4(fp);
        if (get_flen() < 0 || get_flen() > size || afterType > INT32_MAX)
            return 0;
        // Bytes from the type to the end of the chunk, the type included. With size 50 and 10
        // bytes read before the type, the counter is 14 and the result 40; normally it equals
        // size.
        int const nestedSize = size - (get_flen() - 4);
        switch (type) {
            case xFourCC("BLOK"):
                // Only the first 'BLOK' after a 'CMAP' becomes a clip-map node, since the current
                // texture is cleared with it. Other blocks are passed over.
                if (surface->currentTexture && surface->currentTexture->type == xFourCC("CMAP")) {
                    surface->currentTexture = nullptr;
                    return int(addClipMapNode(surface, int(afterType), nestedSize));
                }
                return 1;
            case xFourCC("NDTA"):
                if (formType == xFourCC("NNDS"))
                    surface->currentNode = nullptr;
                return 1;
            case xFourCC("SSHA"): return 1;
            case xFourCC("NTAG"):
                // The form is both recorded for the second pass and descended into now, as it
                // leaves the switch by break.
                if (surface->currentNode) {
                    surface->currentNode->dataOffset = int(afterType);
                    surface->currentNode->dataSize = nestedSize;
                }
                break;
            default: break;
        }
        if (stack->depth >= kLwMaxFormDepth || get_flen() != 4)
            return 1;  // too deep (or not at the form's start): passed over
        if (!lwGetSurface3Connections(surface, fp, type, nestedSize, stack))
            return 0;
        // Ends the reach of a 'CMAP' found inside the 'NAME' form, so a later 'BLOK' outside it is
        // not taken for its data.
        if (type == xFourCC("NAME"))
            surface->currentTexture = nullptr;
        return 1;
    });
    return ok ? surface : nullptr;
}

// ---- second pass ------------------------------------------------------------------------------

namespace {

// The first chunk of a form read by the form's type.
void readByFormType(st_lwSurface* surface, FILE* fp, unsigned int formType, int size, LwFormStack const& stack) {
    // The texture says which channel or layer a value belongs to, the node kind which meaning a
    // form has. Either may be absent: kind -1 matches no node kind, and without a texture only
    // vertex-colour values can be stored.
    st_lwTexture* const texture = surface->currentTexture;
    int const kind = surface->currentNode ? surface->currentNode->kind : -1;
    auto const vector = [&](float v[3], int& envelope) {
        for (int i = 0; i < 3; ++i)
            v[i] = getF4(fp);
        envelope = getVX(fp);
    };
    auto const scalar = [&](float& v, int& envelope) {
        v = getF4(fp);
        envelope = getVX(fp);
    };
    // The value form is the same for many settings, so the enclosing form decides the target. The
    // tests run in order, and the first enclosing type found wins.
    if (formType == xFourCC("VPVL")) {
        if (kind == kNodeImage && texture) {
            st_lwTMap& m = texture->mapping;
            // The image node's value forms hold the LWO2 fields named beside them.
            if (stack.Inside(xFourCC("IOPC")))
                scalar(texture->opacity, texture->opacityEnvelope);
            else if (stack.Inside(xFourCC("IPOS")))
                lwReadTMapField(fp, xFourCC("CNTR"), &m);
            else if (stack.Inside(xFourCC("IROT")))
                lwReadTMapField(fp, xFourCC("ROTA"), &m);
            else if (stack.Inside(xFourCC("ISCL")))
                lwReadTMapField(fp, xFourCC("SIZE"), &m);
            else if (stack.Inside(xFourCC("IFAF")))
                lwReadTMapField(fp, xFourCC("FALL"), &m);
            else if (stack.Inside(xFourCC("IUTD")))
                lwReadImageMapField(fp, xFourCC("WRPW"), texture);
            else if (stack.Inside(xFourCC("IVTD")))
                lwReadImageMapField(fp, xFourCC("WRPH"), texture);
        } else if (kind == kNodeVertexColor) {
            if (stack.Inside(xFourCC("VMBG")))
                vector(surface->vertexColorBackground, surface->vertexColorBackgroundEnvelope);
            else if (stack.Inside(xFourCC("VMOP")))
                scalar(surface->vertexColorIntensity, surface->vertexColorIntensityEnvelope);
        }
        return;
    }
    if (!texture)
        return;
    switch (formType) {
        case xFourCC("SIZE"):
        case xFourCC("CNTR"):
        case xFourCC("ROTA"):
        case xFourCC("FALL"): lwReadTMapField(fp, formType, &texture->mapping); break;
        case xFourCC("FUNC"): lwReadFunction(fp, size, texture->procName, texture->procData); break;
        case xFourCC("WRPW"):
        case xFourCC("WRPH"): lwReadImageMapField(fp, formType, texture); break;
        case xFourCC("STIL"):
            if (kind == kNodeImage && stack.Inside(xFourCC("CLIP"))) {
                texture->type = xFourCC("IMAP");
                lwReplace(texture->imageName, getS0(fp));
            }
            break;
        case xFourCC("VALU"):
            if (texture->channel == xFourCC("COLR")) {
                // The three doubles go through a local array, so a read that fails midway leaves
                // the surface's colour as it was. Another count leaves it untouched too.
                if (getI4(fp) == 3) {
                    float color[3];
                    for (float& c : color)
                        c = toFloat(getD8(fp));
                    if (get_flen() >= 0)
                        std::memcpy(surface->color, color, sizeof color);
                }
                break;
            }
            // A single value takes 12 bytes, a U4 that is read over and one D8. Other sizes are
            // ignored.
            if (size != 12)
                break;
            // Colour has no member pointer and is handled above; a channel that is not in the
            // table reads nothing.
            for (ChannelName const& entry : kChannelNames)
                if (entry.value && entry.channel == texture->channel) {
                    getU4(fp);
                    float const value = toFloat(getD8(fp));
                    if (get_flen() >= 0)
                        surface->*entry.value = value;
                }
            break;
        default: break;
    }
}

// One chunk of node data by its id; false when a record cannot be made.
bool readNodeChunk(st_lwSurface* surface, FILE* fp, unsigned int id, int size, LwFormStack const& stack) {
    // Fetched once per chunk; the cases that replace the current texture return at once, so this
    // pointer is not used after it has gone stale.
    st_lwTexture* const texture = surface->currentTexture;
    int const kind = surface->currentNode ? surface->currentNode->kind : -1;
    bool const image = kind == kNodeImage && texture;
    switch (id) {
        case xFourCC("NAME"): {
            // Covers both no current node (-1) and an unrecognised one (0); the name is then left
            // unread.
            if (kind <= kNodeOther)
                return true;
            char* const name = getS0(fp);
            st_lwTexture* const added = lwAllocTexture(0);
            if (!added) {
                xfree(name);
                return false;
            }
            // In place, as the node types: no copy to throw while both are held here.
            for (ChannelName const& entry : kChannelNames)
                if (equalsIgnoringCase(name, entry.name))
                    added->channel = entry.channel;
            xfree(name);
            // From here to the end of the enclosing 'NAME' form this texture carries the channel,
            // which is how a later 'VALU' form finds the surface value to set.
            surface->currentTexture = added;
            // A name whose channel has no texture list is no error: the texture is freed, the
            // current one cleared, and the values that follow are ignored.
            if (!add_texture(surface, added, added->channel)) {
                lwFreeTexture(added);
                surface->currentTexture = nullptr;
            }
            return true;
        }
        case xFourCC("CMAP"):
            surface->currentTexture = newClipMapTexture(surface);
            return surface->currentTexture != nullptr;
        case xFourCC("VMMD"): surface->vertexColorMode = int(getU4(fp)); return true;
        case xFourCC("VTYP"): surface->vertexColorMapType = getU4(fp); return true;
        case xFourCC("VMAP"):
            // The same chunk names the surface's vertex-colour map in a vertex-colour node, but
            // the current texture's map in other nodes.
            if (kind == kNodeVertexColor)
                lwReplace(surface->vertexColorMapName, getS0(fp));
            else if (texture)
                lwReplace(texture->vmapName, getS0(fp));
            return true;
        default: break;
    }
    // The chunks below all fill the current texture; without one they are passed over and the walk
    // goes on.
    if (!texture)
        return true;
    switch (id) {
        case xFourCC("IMAG"):
        case xFourCC("PROJ"):
        case xFourCC("WRAP"):
        case xFourCC("PIXB"):
        case xFourCC("AAST"):
        case xFourCC("STCK"):
        case xFourCC("TAMP"): lwReadImageMapField(fp, id, texture); break;
        case xFourCC("IMAP"):
            if (image) {
                unsigned int const code = getU4(fp);
                // Translates through the table: code 1 becomes 2 and code 3 becomes 4. Codes of 7
                // and above fall back to 0 instead of indexing past its end.
                texture->projection = code < 7 ? kImageProjections[code] : 0;
            }
            break;
        case xFourCC("AXIS"):
            // The field depends on the type the texture has received by now, so an axis that comes
            // before the type is set is dropped.
            if (texture->type == xFourCC("PROC"))
                texture->procAxis = getU2(fp);
            else if (texture->type == xFourCC("IMAP"))
                texture->mapAxis = getU2(fp);
            break;
        case xFourCC("IAXS"):
            if (image)
                texture->mapAxis = int(getU4(fp));
            break;
        case xFourCC("IUTL"):
            if (image)
                texture->wrapWidthType = int(getU4(fp));
            break;
        case xFourCC("IVTL"):
            if (image)
                texture->wrapHeightType = int(getU4(fp));
            break;
        case xFourCC("IPIX"):
            if (image)
                texture->pixelBlending = int(getU4(fp));
            break;
        case xFourCC("IUVI"):
            if (image)
                lwReplace(texture->vmapName, getS0(fp));
            break;
        case xFourCC("OREF"):
        case xFourCC("CSYS"): lwReadTMapField(fp, id, &texture->mapping); break;
        case xFourCC("IREF"):
            if (image)
                lwReplace(texture->mapping.referenceObject, getS0(fp));
            break;
        case xFourCC("IWRL"):
            if (image)
                texture->mapping.coordinateSystem = int(getU4(fp));
            break;
        case xFourCC("IFOT"):
            if (image)
                texture->mapping.falloffType = int(getU4(fp));
            break;
        case xFourCC("IMOD"):
            if (image)
                texture->opacityType = short(getU4(fp) & 0xFFFF);
            break;
        case xFourCC("INCR"):
            if (image)
                texture->negative = short(getU4(fp) & 0xFFFF);
            break;
        case xFourCC("VALU"):
            if (stack.Inside(xFourCC("PROC")))
                lwReadProceduralValues(fp, size, texture);
            break;
        case xFourCC("PNAM"):
        case xFourCC("INAM"):
        case xFourCC("GRST"):
        case xFourCC("GREN"):
        case xFourCC("GRPT"):
        case xFourCC("FKEY"):
        case xFourCC("IKEY"):
            // Keys that cannot be allocated leave the list empty.
            if (stack.Inside(xFourCC("GRAD")))
                lwReadGradientField(fp, id, size, texture);
            break;
        default: break;
    }
    return true;
}

}  // namespace

// Reads the header settings (opacity, enabled, negative) of a texture form and of the forms nested
// in it, all into the same texture. The stream must stand just after the form type, and size
// includes those four bytes. Returns 1 or 0.
int lwGetImap3(FILE* fp, unsigned int formType, int size, st_lwTexture* texture, int depth) {
    int64_t const formStart = int64_t(ftello(fp)) - 4;
    if (!texture || formStart < 0 || size < 4)
        return 0;
    return lwReadFormChunks(fp, formStart + size, [&](unsigned int id, int chunkSize, bool first) {
        // The opacity fields sit in the data of the first chunk of an 'OPAC' form, so the form's
        // type, not the chunk's id, selects the reader.
        if (first && formType == xFourCC("OPAC")) {
            lwReadTHeaderField(fp, formType, texture);
            return int(get_flen() >= 0 && get_flen() <= chunkSize);
        }
        switch (id) {
            case xFourCC("NEGA"):
            case xFourCC("ENAB"): lwReadTHeaderField(fp, id, texture); break;
            case xFourCC("FORM"): {
                unsigned int const nestedType = getU4(fp);
                if (get_flen() != 4)
                    return 0;
                // This recursion does not push on the LwFormStack, so it carries its own depth
                // count. A form at the cap is passed over, not failed.
                if (depth >= kLwMaxFormDepth)
                    return 1;
                return lwGetImap3(fp, nestedType, chunkSize, texture, depth + 1);
            }
            default: break;
        }
        return int(get_flen() >= 0 && get_flen() <= chunkSize);
    });
}

int lwGetTexture3(FILE* fp, int size, unsigned int type, st_lwTexture* texture) {
    if (!texture)
        return 0;
    // Set before the body is read, so it stays changed even when 0 is returned.
    texture->type = type;
    if (type == xFourCC("IMAP") || type == xFourCC("PROC") || type == xFourCC("GRAD")) {
        if (!lwGetImap3(fp, type, size, texture, 0))
            return 0;
    } else {
        // The type's four bytes have already been read, so only the remainder of the form is
        // skipped.
        skipbytes(fp, size - 4);
        if (get_flen() < 0)
            return 0;
    }
    // The nested reads have moved the shared counter; it is set to the full form size so that the
    // form counts as wholly read.
    set_flen(size);
    return 1;
}

// Second pass: walks one node's data and stores it through the surface's currentNode and
// currentTexture, which the caller sets beforehand. Chunks and nested forms change these two as
// they go, so the order of the file decides where a value lands. Returns null on failure, with the
// values read so far kept.
st_lwSurface* lwGetSurface3NodesContent(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize,
                                        LwFormStack* stack) {
    int const ok = readForm(fp, formType, formSize, *stack, [&](unsigned int id, int size, bool first) {
        // The form's own value is read from the first chunk's data before that chunk is handled by
        // its id. The counter runs on, so bytes taken here count against the chunk's size.
        if (first)
            readByFormType(surface, fp, formType, size, *stack);
        if (id != xFourCC("FORM")) {
            if (!readNodeChunk(surface, fp, id, size, *stack))
                return 0;
            return int(get_flen() >= 0 && get_flen() <= size);
        }
        // Non-zero only if readByFormType has already consumed data of this first chunk; the form
        // can then no longer be walked from its start and is passed over below.
        int const before = get_flen();
        unsigned int const type = getU4(fp);
        if (get_flen() < 0 || get_flen() > size)
            return 0;
        int const nestedSize = size - before;
        if (before != 0 || stack->depth >= kLwMaxFormDepth)
            return 1;  // a form read into, or too deep: passed over
        switch (type) {
            case xFourCC("IMAP"):
            case xFourCC("PROC"):
            case xFourCC("GRAD"):
                // A texture form without a current texture is read over.
                if (surface->currentTexture)
                    return lwGetTexture3(fp, nestedSize, type, surface->currentTexture);
                return 1;
            case xFourCC("IIMG"): {
                st_lwTexture* const current = surface->currentTexture;
                // In a Standard node the image becomes a further layer on the channel of the
                // current texture, and the fields that follow go to the new layer. In other nodes
                // it fills the current texture itself.
                if (surface->currentNode && surface->currentNode->kind == kNodeStandard && current) {
                    st_lwTexture* const added = lwAllocTexture(current->channel);
                    if (!added)
                        return 0;
                    surface->currentTexture = added;
                    if (!add_texture(surface, added, current->channel)) {
                        lwFreeTexture(added);
                        surface->currentTexture = nullptr;
                    }
                }
                // Its chunks are read as if they stood in the enclosing form.
                unsigned int const enclosing = stack->types[stack->depth - 1];
                // The enclosing type is pushed a second time in place of 'IIMG'. The depth still
                // grows by one, so the cap also holds for nested images.
                return int(lwGetSurface3NodesContent(surface, fp, enclosing, nestedSize, stack) != nullptr);
            }
            default: break;
        }
        if (!lwGetSurface3NodesContent(surface, fp, type, nestedSize, stack))
            return 0;
        if (type == xFourCC("NDTA"))
            surface->currentNode = nullptr;
        // The channel chosen inside the 'NAME' form ends with it, so later values cannot be stored
        // under it.
        if (type == xFourCC("NAME"))
            surface->currentTexture = nullptr;
        return 1;
    });
    return ok ? surface : nullptr;
}

// Runs the first pass over the whole form, then rereads the data of selected nodes by seeking back
// to their recorded offsets. The input must therefore be seekable. On null the surface may be
// partly filled and still belongs to the caller.
st_lwSurface* lwGetSurface3(st_lwSurface* surface, FILE* fp, unsigned int formType, int formSize) {
    LwFormStack stack{};
    if (!surface || !lwGetSurface3Connections(surface, fp, formType, formSize, &stack))
        return nullptr;
    // Without a graph, the plain settings from the first pass are the whole result, and the stream
    // has not been moved back.
    if (!surface->nodes || !surface->connections)
        return surface;
    // The position after the first pass, restored at the end so the caller continues behind the
    // surface however many nodes were read.
    int64_t const resume = ftello(fp);
    NodeMap nodes;
    for (st_lwSurfaceNode* node = surface->nodes; node; node = node->next)
        nodes.Insert(lowered(node->name), node);
    NameSet materials;
    for (st_lwConnection* c = surface->connections; c; c = c->next) {
        st_lwSurfaceNode* target = nullptr;
        // Collects the source nodes wired into the "material" input of a Surface node. Lookups in
        // the node map ignore case, but this set keeps source names as spelled, so a later
        // connection must spell the name the same way to match.
        if (equalsIgnoringCase(c->targetInput, "material") && nodes.Find(lowered(c->targetNode), target) &&
            equalsIgnoringCase(target->typeName, "surface"))
            materials.Insert(CXTString<char>(c->sourceNode ? c->sourceNode : ""), 1);
    }
    bool ok = true;
    if (materials.GetCount() > 0) {
        for (st_lwConnection* c = surface->connections; c && ok; c = c->next) {
            bool const color = equalsIgnoringCase(c->targetInput, "color");
            // A connection is followed if its source is in the material set or if it feeds a
            // "color" input. The further test of the target below applies to images only; other
            // recognised nodes feeding "color" are read whatever their target.
            if (!materials.IsFound(CXTString<char>(c->sourceNode ? c->sourceNode : "")) && !color)
                continue;
            st_lwSurfaceNode* node = nullptr;
            if (!nodes.Find(lowered(c->sourceNode), node))
                continue;
            // Cleared for each node, so that its first values cannot land in the texture left over
            // from the node before.
            surface->currentTexture = nullptr;
            if (node->kind == kNodeOther)
                continue;
            if (node->kind == kNodeClipMap) {
                surface->currentTexture = surface->clipMapTextures;
            } else if (node->kind == kNodeImage && color) {
                // Only an image feeding a node of the material set is read.
                if (!materials.IsFound(CXTString<char>(c->targetNode ? c->targetNode : "")))
                    continue;
                // The image goes into the first colour texture, which is null until a node read
                // earlier has added one. The order of the connections thus matters: reordering
                // this loop can change which image fields are kept.
                surface->currentTexture = surface->colorTextures;
            }
            // A node without a data form has nothing to read.
            if (node->dataSize < 4)
                continue;
            surface->currentNode = node;
            // A fresh stack for each node, so Inside sees only forms within this node's data.
            LwFormStack nodeStack{};
            ok = lwSeekInside(fp, node->dataOffset) &&
                 lwGetSurface3NodesContent(surface, fp, xFourCC("NDDS"), node->dataSize, &nodeStack) != nullptr;
        }
    }
    // These pointers only serve the reading and point into the surface's own lists; they are
    // cleared even if the second pass failed.
    surface->currentTexture = nullptr;
    surface->currentNode = nullptr;
    surface->currentConnection = nullptr;
    if (!ok || !lwSeekInside(fp, resume))
        return nullptr;
    return surface;
}
