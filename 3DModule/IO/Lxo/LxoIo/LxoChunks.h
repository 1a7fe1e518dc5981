// LxoChunks: one small writer per LXO chunk, sub-chunk and item kind. An
// object begins its chunk when it is created; one Write then puts the fields
// in order through the LxoWriteData and closes the chunk, or returns the first
// failing result and leaves the chunk open. Item writers fix the item's type,
// name, links and channels (CHAN values go by the writer's channel index).
#pragma once

#include <cstdint>

#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

// Name tables that the U4 choices of the writer records index.
extern const char* const s_materialMapNames[20];
// A namespace-scope const array has internal linkage unless it is declared extern, so the extern
// here is what lets several source files share one definition. The bound is part of the type: the
// defining file must use the same size, and a choice is valid from 0 up to the bound minus one,
// here 0 to 14.
extern const char* const s_blendNames[15];
extern const char* const s_alphaModeNames[3];
extern const char* const s_projectionNames[8];
extern const char* const s_tileModeNames[4];
extern const char* const s_cameraTypeNames[3];
extern const char* const s_lightTypeNames[9];
extern const char* const s_furTypeNames[2];
extern const char* const s_furGuideNames[6];
extern const char* const s_renderIrrGradNames[4];
extern const char* const s_renderAAFilterNames[3];
extern const char* const s_renderCausticNames[4];
extern const char* const s_renderSubSurfNames[4];
extern const char* const s_indirectTypeNames[3];

// Base of the chunk writers. Callers such as LxoCopy create a temporary, call Write on it and drop
// it within one expression, which begins, fills and closes the chunk. No destructor closes a chunk
// that Write left open after a failure, so the returned result has to be checked before anything
// else is written.
class LxoChunk {
public:
    // Begins a top-level chunk. The id is the four-character code that LxoReader later switches
    // on.
    LxoChunk(LxoWriteData* writer, LXtID4 id);
    // Virtual because a chunk and a sub-chunk are ended differently: LxoSubChunk overrides this,
    // so code in the base class can close either kind through the same call.
    virtual LxResult CloseChunk();
    // Lets a caller see whether a step has failed without closing the chunk.
    LxResult Status() const { return m_status; }

protected:
    // The kind of chunk comes in as a flag because a virtual call made while the base is being
    // constructed would not yet reach LxoSubChunk.
    LxoChunk(LxoWriteData* writer, LXtID4 id, bool subChunk);
    // The status when a step failed, else the result of closing the chunk.
    LxResult Finish();

    // Item helpers: each writes one sub-chunk unless a step already failed.
    void Header(const char* type, const char* name);
    // These helpers return nothing, so a sequence of them can be written without a test after each
    // call; the outcome is collected at the end through Finish.
    void Int(const char* channel, int32_t value);
    void Float(const char* channel, float value);
    void Text(const char* channel, const char* value);
    // The array parameter is really a pointer, so the compiler does not check its length; the
    // caller must supply at least three floats. The same holds for Rgb and for the other float[3]
    // parameters in this header.
    void Xyz(const char* name, const float value[3]);
    void Rgb(const char* name, const float value[3]);
    void Names(const char* name, const char* value);
    void Link(const char* name, uint32_t item, uint32_t index);
    void Layer(uint32_t a, uint32_t b, uint32_t c);
    void Unique(const char* text);

    // Borrowed: the class declares no destructor that would release it, so the writer has to
    // outlive the chunk object.
    LxoWriteData* m_writer;
    // Result that Status reports and that decides whether Finish still closes the chunk.
    LxResult m_status;
};

// Writers for the pieces inside an item or another chunk. LxoReader::ReadSubHeader takes a
// sub-chunk size from two bytes, so the contents cannot exceed 65,535 bytes, whereas a top-level
// chunk has a four-byte size.
class LxoSubChunk : public LxoChunk {
public:
    LxoSubChunk(LxoWriteData* writer, LXtID4 id) : LxoChunk(writer, id, true) {}
    // Ends the sub-chunk only; the chunk around it stays open for the next one.
    LxResult CloseChunk() override;
};

// ---- sub-chunks ---------------------------------------------------------------------------

class LxoChannelValueSubChunk : public LxoSubChunk {
public:
    // The reader expects a variable-length channel index, a two-byte type, an envelope index only
    // if type bit 0x10 is set, and then the value.
    explicit LxoChannelValueSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("CHAN")) {}
    // The argument type picks the overload and with it the kind of value stored. A double or a
    // uint32_t does not compile, because its conversions to int32_t and to float rank equally;
    // pass 1.0f or cast to int32_t.
    LxResult Write(uint32_t channel, int32_t value, uint32_t envelope);
    LxResult Write(uint32_t channel, float value, uint32_t envelope);
    LxResult Write(uint32_t channel, const char* value, uint32_t envelope);

private:
    // Common start of the three Write overloads, which differ in the type and in the value that
    // follows.
    LxResult Begin(uint32_t channel, uint16_t type, uint32_t envelope);
};

// A vector channel is stored as its name, one value type, a component count and then a name and
// value for each component; LxoReader reports the count first and the components one by one.
class LxoXyzChannelSubChunk : public LxoSubChunk {
public:
    explicit LxoXyzChannelSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("CHNV")) {}
    LxResult Write(const char* name, const float value[3]);

protected:
    // Takes the component names as a parameter so that the same layout serves both the xyz and the
    // rgb writer.
    LxResult WriteComponents(const char* name, const float value[3], const char* const components[3]);
};

// Same 'CHNV' id and layout as its base. Write is not virtual and only hides the base version, so
// a call through an LxoXyzChannelSubChunk reference would still run the xyz one.
class LxoRgbChannelSubChunk : public LxoXyzChannelSubChunk {
public:
    explicit LxoRgbChannelSubChunk(LxoWriteData* w) : LxoXyzChannelSubChunk(w) {}
    LxResult Write(const char* name, const float value[3]);
};

// Two strings, channel name and value. LxpImport writes its replaced "uvMap", "ptag" and "ptyp"
// texts through this class.
class LxoNameStringSubChunk : public LxoSubChunk {
public:
    explicit LxoNameStringSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("CHNS")) {}
    LxResult Write(const char* name, const char* value);
};

// Name, target item id and link index. The id must be one valid in the output; LxpImport therefore
// remaps a preset's ids before it calls Write.
class LxoLinkSubChunk : public LxoSubChunk {
public:
    explicit LxoLinkSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("LINK")) {}
    LxResult Write(const char* name, uint32_t item, uint32_t index);
};

// Shares the id 'LAYR' with LxoLayerChunk but not the layout: inside an item the reader takes
// three U4 values, at top level a whole layer record.
class LxoLayerSubChunk : public LxoSubChunk {
public:
    explicit LxoLayerSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("LAYR")) {}
    LxResult Write(uint32_t a, uint32_t b, uint32_t c);
};

class LxoUniqueSubChunk : public LxoSubChunk {
public:
    explicit LxoUniqueSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("UNIQ")) {}
    LxResult Write(const char* text);
};

// The reader treats the value and both strings as optional trailing fields and reports an absent
// string as null. LxpImport hands those pointers straight to Write, so first and second can be
// null here.
class LxoGradientSubChunk : public LxoSubChunk {
public:
    explicit LxoGradientSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("GRAD")) {}
    // Envelope 0 means that the gradient has no envelope, which is why LxpImport leaves 0 alone
    // while renumbering.
    LxResult Write(const char* name, uint32_t envelope, uint32_t value, const char* first, const char* second);
};

class LxoXRefSubChunk : public LxoSubChunk {
public:
    explicit LxoXRefSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("XREF")) {}
    LxResult Write(uint32_t value, const char* first, const char* second);
};

// A sub-chunk in spite of its name: name, four-byte length, raw bytes. Although length has 32
// bits, the reader refuses a package longer than what is left of the sub-chunk, whose own size has
// only 16 bits.
class LxoPackageChunk : public LxoSubChunk {
public:
    explicit LxoPackageChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("PAKG")) {}
    LxResult Write(const char* name, const uint8_t* bytes, uint32_t length);
};

// A channel named by text: U2 1 integer, 2 float, 3 text, 4 raw bytes.
class LxoScalarChannelSubChunk : public LxoSubChunk {
public:
    // Carries the channel name itself, so unlike 'CHAN' it can be read without the name table of a
    // 'CHNM' chunk.
    explicit LxoScalarChannelSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("CHNL")) {}
    LxResult Write(const char* name, int32_t value);
    LxResult Write(const char* name, float value);
    LxResult Write(const char* name, const char* value);
    // The length is stored as a two-byte field after type 4, hence the uint16_t parameter.
    LxResult Write(const char* name, const uint8_t* bytes, uint16_t length);

private:
    // Writes what the four overloads have in common, the name and the type word, before the value.
    void Lead(const char* name, uint16_t type);
};

class LxoItemTagSubChunk : public LxoSubChunk {
public:
    explicit LxoItemTagSubChunk(LxoWriteData* w) : LxoSubChunk(w, kelvane::xFourCC("ITAG")) {}
    LxResult Write(uint32_t type, const char* text);
};

// ---- chunks -------------------------------------------------------------------------------

class LxoFileChunk : public LxoChunk {
public:
    // Has to come before everything else in the output, as in the LxoCopy constructor that creates
    // its own file. The reader takes four type bytes after this header and then continues with the
    // chunks inside.
    explicit LxoFileChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("FORM")) {}
    LxResult Write();
};

// Belongs ahead of any envelope: the reader remembers major, and only from 2 on does it expect a
// type field in 'ENVL' chunks.
class LxoVersionChunk : public LxoChunk {
public:
    explicit LxoVersionChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("VRSN")) {}
    LxResult Write(uint32_t major, uint32_t minor, const char* text);
};

// Defines the table that 'CHAN' values index, by position and starting at 0.
class LxoChannelNamesChunk : public LxoChunk {
public:
    explicit LxoChannelNamesChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("CHNM")) {}
    // count is separate from names.size() and may be larger: while copying,
    // LxoReader::ReadChannelNames passes on the declared count together with just the names it
    // managed to read.
    LxResult Write(const LxoStringList& names, uint32_t count);
};

class LxoLayerChunk : public LxoChunk {
public:
    explicit LxoLayerChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("LAYR")) {}
    LxResult Write(const LXtLayerChunk& layer);
};

// Three U4 values, which the reader passes on uninterpreted as an LXtGroupInfo.
class Lxo3dGroupChunk : public LxoChunk {
public:
    explicit Lxo3dGroupChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("3GRP")) {}
    LxResult Write(uint32_t a, uint32_t b, uint32_t c);
};

// Five U4 values, which the reader passes on uninterpreted as an LXtSufaceInfo.
class Lxo3dSurfaceChunk : public LxoChunk {
public:
    explicit Lxo3dSurfaceChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("3SRF")) {}
    LxResult Write(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
};

class LxoPointsChunk : public LxoChunk {
public:
    explicit LxoPointsChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("PNTS")) {}
    // z changes sign: the file's z axis points the other way.
    LxResult Write(const float (*points)[3], uint32_t count);
    // For a single point; points take three floats, 12 bytes, each.
    LxResult Write(const float point[3]);
};

// The reader decodes this id exactly like 'PNTS', as consecutive float triples, and reports both
// through ProcessPoints.
class LxoVertexChunk : public LxoChunk {
public:
    explicit LxoVertexChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("VRTS")) {}
    LxResult Write(const float (*points)[3], uint32_t count);
};

// The limit of 1,023 points for curves comes from the count word: for 'CURV' the reader uses its
// low 10 bits as the count (0x3FF is 1,023) and the 6 bits above as flags.
class LxoPolygonsChunk : public LxoChunk {
public:
    explicit LxoPolygonsChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("POLS")) {}
    // One 'CURV' through points 0 .. count - 1; 1,024 points or more have no
    // count word and are refused.
    LxResult Write(uint32_t count);
    // 'FACE': count polygons of size corners each, indices holding count * size
    // points; 1,024 corners or more are refused like long curves.
    LxResult Write(const uint32_t* indices, uint32_t count, uint32_t size);
};

class LxoPolyTagChunk : public LxoChunk {
public:
    explicit LxoPolyTagChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("PTAG")) {}
    // Tags one polygon and completes the chunk in a single call.
    LxResult Write(LXtID4 type, uint32_t polygon, const char* tag);
    // Leaves the chunk open: the tag type, then entries, then CloseChunk.
    LxResult WriteType(LXtID4 type);
    // One entry of a chunk started with WriteType. An entry takes 4 bytes while the polygon index
    // fits the two-byte form, below 0xFF00, and 6 bytes from there on.
    LxResult Write(uint32_t polygon, uint16_t tagIndex);
};

class LxoTextTagChunk : public LxoChunk {
public:
    explicit LxoTextTagChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("TTGS")) {}
    LxResult Write(uint32_t type, const char* text);
};

class LxoTrianglesChunk : public LxoChunk {
public:
    explicit LxoTrianglesChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("TRIS")) {}
    // Each triangle is three U4 vertex indices, so 100 triangles fill 1,200 bytes.
    LxResult Write(const uint32_t (*triangles)[3], uint32_t count);
};

class LxoVectorChunk : public LxoChunk {
public:
    explicit LxoVectorChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("VVEC")) {}
    // values holds dimension times count floats, one vector after the other: 4 vectors of
    // dimension 3 need 12 floats.
    LxResult Write(LXtID4 type, const char* name, const float* values, uint32_t dimension, uint32_t count);
};

class LxoVertexMapChunk : public LxoChunk {
public:
    explicit LxoVertexMapChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("VMAP")) {}
    // Both overloads take the same fields in a different order. In the file, type, dimension and
    // name come first, then for every entry a vertex index and its floats.
    LxResult Write(const float* values, uint32_t count, uint16_t dimension, LXtID4 type, const char* name);
    LxResult Write(LXtID4 type, const char* name, const float* values, uint32_t count, uint16_t dimension);
};

// An 'RGBA' map named "Color".
class LxoColorMapChunk : public LxoVertexMapChunk {
public:
    using LxoVertexMapChunk::LxoVertexMapChunk;
    // Declaring this overload hides both Write versions of the base class, so a caller cannot pass
    // another type or name by accident.
    LxResult Write(const float* values, uint32_t count, uint16_t dimension);
};

// Differs from 'VMAP' in that an entry also names a polygon, so one vertex can carry different
// values in different polygons.
class LxoVertexMapDiscChunk : public LxoChunk {
public:
    explicit LxoVertexMapDiscChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("VMAD")) {}
    // Per entry: VX vertex, VX polygon, dimension floats.
    LxResult Write(LXtID4 type, uint16_t dimension, const char* name, const uint32_t* vertices,
                   const uint32_t* polygons, const float* values, uint32_t count);
};

class LxoEnvelopeChunk : public LxoChunk {
public:
    explicit LxoEnvelopeChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("ENVL")) {}
    // index 0 takes the writer's next envelope index.
    LxResult Write(uint32_t type, uint32_t index);
    // bytes holds already encoded envelope sub-chunks. LxpImport uses this to move a preset's
    // envelope under a new index without decoding its keys.
    LxResult Write(uint32_t type, uint32_t index, const uint8_t* bytes, uint32_t length);
    // Hook for subclasses that have contents to add; the base version adds nothing and succeeds.
    virtual LxResult WriteData() { return kLxoOk; }

private:
    // Common start of both Write overloads, the index and the type.
    LxResult WriteLead(uint32_t type, uint32_t index);
};

// ---- items --------------------------------------------------------------------------------

class LxoItemChunk : public LxoChunk {
public:
    // An item starts with type, name and id; everything after that is a run of sub-chunks, each
    // closed before the next begins.
    explicit LxoItemChunk(LxoWriteData* w) : LxoChunk(w, kelvane::xFourCC("ITEM")) {}
};

class LxoTranslationItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t target, uint32_t linkIndex, const float position[3], const char* prefix);
};

class LxoRotationItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t target, uint32_t linkIndex, const float rotation[3], const char* prefix,
                   const char* order);
};

class LxoScaleItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t target, uint32_t linkIndex, const float scale[3], const char* prefix);
};

class LxoMeshItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    // The third argument selects the overload: 5.0f is a radius, 5u a parent item. A plain 5 does
    // not compile, since int converts equally well to float and to uint32_t.
    LxResult Write(uint32_t layerIndex, const char* name, float radius);
    LxResult Write(uint32_t layerIndex, const char* name, uint32_t parentItem);
};

class LxoSurfaceItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t layerIndex, uint32_t parentItem, uint32_t linkIndex);
};

class LxoReplicatorItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t particleItem, const char* name);
};

class LxoSceneItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write();
};

class LxoPolyRenderItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtRenderSettings& settings, uint32_t shadingItem, uint32_t linkIndex, bool shortForm);
};

class LxoRenderOutputItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtRenderSettings& settings, const char* name, const char* effect);
};

class LxoEnvironmentItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtRenderSettings& settings);
};

class LxoSkyEnvironmentItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t environmentItem, uint32_t linkIndex, uint32_t sunItem, float disc, const char* name,
                   float overcast, float opacity);
};

class LxoGradientEnvironmentItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t environmentItem, uint32_t linkIndex, const float zenith[3], const float nadir[3]);
    LxResult Write(uint32_t environmentItem, uint32_t linkIndex, const float zenith[3], const float nadir[3],
                   const float sky[3], const float ground[3], float skyExponent, float groundExponent);

private:
    // Common part of the two Write overloads; the longer one goes on with the sky and ground
    // values.
    void Lead(uint32_t environmentItem, uint32_t linkIndex, const float zenith[3], const float nadir[3]);
};

class LxoConstantColorItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t parent, uint32_t linkIndex, const float color[3], uint32_t effect, uint32_t blend,
                   float opacity, uint32_t shadingItem);
};

class LxoMaskItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const char* name, uint32_t parent, uint32_t linkIndex, const char* polygonTagType);
};

class LxoMaterialItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtMaterial& material, uint32_t parent, uint32_t linkIndex);
};

class LxoFurMaterialItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const st_LXpFurParms& fur, const char* materialName, uint32_t parent, uint32_t linkIndex);
};

class LxoShaderItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    // shading may be null: the preset merge passes nullptr when it adds a shader of its own.
    LxResult Write(const char* name, uint32_t parent, uint32_t linkIndex, const st_LXpShadeFlags* shading);
};

class LxoVideostillItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const char* imagePath);
};

class LxoTextureLocatorItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(uint32_t tileU, uint32_t tileV, uint32_t projection, const char* uvMap);
    LxResult Write(uint32_t tileU, uint32_t tileV, uint32_t projection, uint32_t axis, float wrapU, float wrapV,
                   const char* uvMap);

private:
    // Common part of the two Write overloads, which differ in the axis and wrap values.
    void Lead(uint32_t tileU, uint32_t tileV, uint32_t projection);
};

class LxoImageMapItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtMaterialLayer& layer, uint32_t parent, uint32_t linkIndex, uint32_t locatorItem);
};

class LxoCameraItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtCamera& camera, const char* name);
};

class LxoLightMaterialItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const char* name, const LXtLightInfo& light);
};

class LxoLightItemChunk : public LxoItemChunk {
public:
    using LxoItemChunk::LxoItemChunk;
    LxResult Write(const LXtLightInfo& light);
};
