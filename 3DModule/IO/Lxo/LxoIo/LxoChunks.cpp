// LxoChunks: the chunk, sub-chunk and item writers of the LXO codec.
#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

using kelvane::xFourCC;

// Callers pass plain numbers and the tables below turn them into the words stored in the file, so
// the position of an entry is its code: effect 8 gives "bump", blend 9 gives "multiply".
// Reordering or inserting an entry changes the meaning of codes already in use. The lookups go
// through NameOf, which takes the table size from the array type.
const char* const s_materialMapNames[20] = {
    "diffColor", "diffAmount", "specColor", "specAmount", "reflColor", "reflAmount", "tranColor",
    "tranAmount", "bump", "rough", "subsColor", "subsAmount", "lumiColor", "lumiAmount",
    "stencil", "envColor", "displace", "coatAmount", "anisoDir", "layerMask"};
const char* const s_blendNames[15] = {"normal", "add", "colorburn", "colordodge", "darken",
                                      "difference", "divide", "hardlight", "lighten", "multiply",
                                      "normalmult", "overlay", "screen", "softlight", "subtract"};
const char* const s_alphaModeNames[3] = {"ignore", "use", "only"};
const char* const s_projectionNames[8] = {"none", "uv", "spherical", "cylindrical",
                                          "cubic", "front", "planar", "lightprobe"};
const char* const s_tileModeNames[4] = {"repeat", "reset", "mirror", "edge"};
const char* const s_cameraTypeNames[3] = {"persp", "ortho", "spherical"};
// Entry 0 is empty because light types start at 1. Types 4, 5 and 6 share one item type;
// LxoLightItemChunk::Write still tells them apart by number when it picks their channels.
const char* const s_lightTypeNames[9] = {"", "spotLight", "pointLight", "areaLight", "sunLight",
                                         "sunLight", "sunLight", "domeLight", "cylinderLight"};
const char* const s_furTypeNames[2] = {"cylinders", "strips"};
const char* const s_furGuideNames[6] = {"none", "dirlen", "shape", "range", "normal", "clump"};
const char* const s_renderIrrGradNames[4] = {"none", "rotation", "translation", "both"};
const char* const s_renderAAFilterNames[3] = {"box", "triangle", "gaussian"};
const char* const s_renderCausticNames[4] = {"none", "reflection", "refraction", "both"};
const char* const s_renderSubSurfNames[4] = {"none", "giaffectsss", "sssaffectgi", "both"};
const char* const s_indirectTypeNames[3] = {"none", "mc", "ic"};

namespace {

// Turns luminous quantities into radiance values: an intensity of 1790 comes out as about 10.
// Materials and lights both scale by it, so their brightness stays in proportion.
constexpr float kLumensToRadiance = 0.005586592f;  // 1/179
constexpr uint32_t kMeshLayerColor = 0xC8C8C8FF;
constexpr uint32_t kMaxCurvePoints = 1023;  // the U2 count word keeps 10 bits for it

// A name of a table, or an empty text for an index the table lacks.
template <size_t N>
const char* NameOf(const char* const (&table)[N], uint32_t index) {
    // The unsigned index makes one comparison enough. An index past the end yields an empty text
    // in the file instead of a read beyond the table, and the write goes on without an error.
    return index < N ? table[index] : "";
}

// Channels take 0 or 1, not the masked value: word 0x28 with bit 0x20 gives 1, not 32.
int32_t Bit(uint32_t word, uint32_t bit) { return (word & bit) ? 1 : 0; }

}  // namespace

// ---- base ---------------------------------------------------------------------------------

LxoChunk::LxoChunk(LxoWriteData* writer, LXtID4 id) : LxoChunk(writer, id, false) {}

// One object stands for one open chunk. Opening it yields the first m_status, and each later step
// runs only while that is kLxoOk, so the first error sticks and a Write method can list its steps
// without testing them. The chunk must be brought to an end by Finish, which the Write methods
// call last.
LxoChunk::LxoChunk(LxoWriteData* writer, LXtID4 id, bool subChunk)
    : m_writer(writer), m_status(subChunk ? writer->BeginSubChunk(id) : writer->BeginChunk(id)) {}

// Chunks and sub-chunks are ended by different writer calls, matching the Begin call chosen in the
// constructor. Pairing them wrongly would close the other level.
LxResult LxoChunk::CloseChunk() { return m_writer->EndChunk(); }
LxResult LxoSubChunk::CloseChunk() { return m_writer->EndSubChunk(); }

// Closes the chunk only when all steps went well and keeps the result of closing as the final
// status. After a failure it returns the first error and does not call CloseChunk, so the caller
// has to treat a non-OK result as the end of a usable output.
LxResult LxoChunk::Finish() {
    if (m_status != kLxoOk)
        return m_status;
    return m_status = CloseChunk();
}

// Starts the body of an item. The item writers below call it first, since links and channels are
// sub-chunks that belong to the item named here.
void LxoChunk::Header(const char* type, const char* name) {
    if (m_status == kLxoOk)
        m_status = m_writer->WriteItemHeader(type, name, 0);
}

// The temporary opens, fills and closes a whole sub-chunk inside this one, and its result becomes
// the status of the item. A channel name that GetChannelIndex does not know therefore fails the
// item, and the steps after it write nothing. The closing 0 means that no envelope drives the
// value.
void LxoChunk::Int(const char* channel, int32_t value) {
    if (m_status == kLxoOk)
        m_status = LxoChannelValueSubChunk(m_writer).Write(m_writer->GetChannelIndex(channel), value, 0);
}

void LxoChunk::Float(const char* channel, float value) {
    if (m_status == kLxoOk)
        m_status = LxoChannelValueSubChunk(m_writer).Write(m_writer->GetChannelIndex(channel), value, 0);
}

void LxoChunk::Text(const char* channel, const char* value) {
    if (m_status == kLxoOk)
        m_status = LxoChannelValueSubChunk(m_writer).Write(m_writer->GetChannelIndex(channel), value, 0);
}

// Unlike Int, Float and Text, the vector, colour and name steps store the channel by its name and
// not by an index, so they need no entry in the file's channel list.
void LxoChunk::Xyz(const char* name, const float value[3]) {
    if (m_status == kLxoOk)
        m_status = LxoXyzChannelSubChunk(m_writer).Write(name, value);
}

void LxoChunk::Rgb(const char* name, const float value[3]) {
    if (m_status == kLxoOk)
        m_status = LxoRgbChannelSubChunk(m_writer).Write(name, value);
}

void LxoChunk::Names(const char* name, const char* value) {
    if (m_status == kLxoOk)
        m_status = LxoNameStringSubChunk(m_writer).Write(name, value);
}

// Refers to another item by its number. The index sets the place of this link among those to the
// same target, so callers with several children hand in a running value.
void LxoChunk::Link(const char* name, uint32_t item, uint32_t index) {
    if (m_status == kLxoOk)
        m_status = LxoLinkSubChunk(m_writer).Write(name, item, index);
}

void LxoChunk::Layer(uint32_t a, uint32_t b, uint32_t c) {
    if (m_status == kLxoOk)
        m_status = LxoLayerSubChunk(m_writer).Write(a, b, c);
}

void LxoChunk::Unique(const char* text) {
    if (m_status == kLxoOk)
        m_status = LxoUniqueSubChunk(m_writer).Write(text);
}

// Runs one step of a Write unless an earlier one failed.
#define LXO_STEP(expr)              \
    do {                            \
        if (m_status == kLxoOk)     \
            m_status = (expr);      \
    } while (0)

// ---- sub-chunks ---------------------------------------------------------------------------

LxResult LxoChannelValueSubChunk::Begin(uint32_t channel, uint16_t type, uint32_t envelope) {
    // Index 0 is "unknown": the channel is missing from the file's list.
    LXO_STEP(channel == 0 ? LxResult(kLxoBadValueType) : LxResult(kLxoOk));
    // The low bits carry the value type: 1 for an integer, 2 for a float, 3 for a string. Bit 0x10
    // announces that an envelope index stands between this word and the value, so a float with an
    // envelope has the word 0x12. The flag and the optional index written below must agree, or a
    // reader would take the index for the value.
    const uint16_t word = uint16_t(type | (envelope != 0 ? 0x10 : 0));
    LXO_STEP(m_writer->WriteIndex(channel));
    LXO_STEP(m_writer->WriteShorts(&word, 1));
    if (envelope != 0)
        LXO_STEP(m_writer->WriteIndex(envelope));
    return m_status;
}

// The result of Begin can be dropped because it also stays in m_status: after a failed lead the
// value step is skipped and Finish returns the error. The three overloads differ in the type code
// and in the writer call for the value, and the two must match.
LxResult LxoChannelValueSubChunk::Write(uint32_t channel, int32_t value, uint32_t envelope) {
    Begin(channel, 1, envelope);
    LXO_STEP(m_writer->WriteInts(&value, 1));
    return Finish();
}

LxResult LxoChannelValueSubChunk::Write(uint32_t channel, float value, uint32_t envelope) {
    Begin(channel, 2, envelope);
    LXO_STEP(m_writer->WriteFloats(&value, 1));
    return Finish();
}

LxResult LxoChannelValueSubChunk::Write(uint32_t channel, const char* value, uint32_t envelope) {
    Begin(channel, 3, envelope);
    LXO_STEP(m_writer->WriteString(value));
    return Finish();
}

// Writes the name, the type and count words, then three pairs of component name and float. For a
// position of 1, 2, 3 the body runs "X" 1, "Y" 2, "Z" 3. Colours use the same layout with other
// component names.
LxResult LxoXyzChannelSubChunk::WriteComponents(const char* name, const float value[3],
                                                const char* const components[3]) {
    const uint16_t lead[2] = {2, 3};  // float values, three of them
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteShorts(lead, 2));
    for (int i = 0; i < 3; ++i) {
        LXO_STEP(m_writer->WriteString(components[i]));
        LXO_STEP(m_writer->WriteFloats(&value[i], 1));
    }
    return Finish();
}

LxResult LxoXyzChannelSubChunk::Write(const char* name, const float value[3]) {
    static const char* const kAxes[3] = {"X", "Y", "Z"};
    return WriteComponents(name, value, kAxes);
}

LxResult LxoRgbChannelSubChunk::Write(const char* name, const float value[3]) {
    static const char* const kColors[3] = {"R", "G", "B"};
    return WriteComponents(name, value, kColors);
}

LxResult LxoNameStringSubChunk::Write(const char* name, const char* value) {
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteString(value));
    return Finish();
}

LxResult LxoLinkSubChunk::Write(const char* name, uint32_t item, uint32_t index) {
    const uint32_t values[2] = {item, index};
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteLongs(values, 2));
    return Finish();
}

LxResult LxoLayerSubChunk::Write(uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t values[3] = {a, b, c};
    LXO_STEP(m_writer->WriteLongs(values, 3));
    return Finish();
}

LxResult LxoUniqueSubChunk::Write(const char* text) {
    LXO_STEP(m_writer->WriteString(text));
    return Finish();
}

LxResult LxoGradientSubChunk::Write(const char* name, uint32_t envelope, uint32_t value, const char* first,
                                    const char* second) {
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteIndex(envelope));
    LXO_STEP(m_writer->WriteLongs(&value, 1));
    // The two strings are written as a pair or left out as a pair. One of them having text is
    // enough for both to be written, so their places stay fixed. The pointers are tested before
    // they are read.
    if ((first && *first) || (second && *second)) {
        LXO_STEP(m_writer->WriteString(first));
        LXO_STEP(m_writer->WriteString(second));
    }
    return Finish();
}

LxResult LxoXRefSubChunk::Write(uint32_t value, const char* first, const char* second) {
    LXO_STEP(m_writer->WriteLongs(&value, 1));
    LXO_STEP(m_writer->WriteString(first));
    LXO_STEP(m_writer->WriteString(second));
    return Finish();
}

// The length goes ahead of the bytes so that a reader knows where the block ends; it must be the
// exact size of the buffer.
LxResult LxoPackageChunk::Write(const char* name, const uint8_t* bytes, uint32_t length) {
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteLongs(&length, 1));
    LXO_STEP(m_writer->WriteBytes(bytes, length));
    return Finish();
}

// Shared start of the four overloads: the name, then a type code of 1 for an integer, 2 for a
// float, 3 for a string or 4 for a byte block. Each overload must pass the code that fits the
// value it writes next.
void LxoScalarChannelSubChunk::Lead(const char* name, uint16_t type) {
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteShorts(&type, 1));
}

LxResult LxoScalarChannelSubChunk::Write(const char* name, int32_t value) {
    Lead(name, 1);
    LXO_STEP(m_writer->WriteInts(&value, 1));
    return Finish();
}

LxResult LxoScalarChannelSubChunk::Write(const char* name, float value) {
    Lead(name, 2);
    LXO_STEP(m_writer->WriteFloats(&value, 1));
    return Finish();
}

LxResult LxoScalarChannelSubChunk::Write(const char* name, const char* value) {
    Lead(name, 3);
    LXO_STEP(m_writer->WriteString(value));
    return Finish();
}

// The length is stored in 16 bits, so one block holds at most 65535 bytes. A longer length would
// already be cut when it is converted to the parameter type, so callers have to check it before.
LxResult LxoScalarChannelSubChunk::Write(const char* name, const uint8_t* bytes, uint16_t length) {
    Lead(name, 4);
    LXO_STEP(m_writer->WriteShorts(&length, 1));
    LXO_STEP(m_writer->WriteBytes(bytes, length));
    return Finish();
}

LxResult LxoItemTagSubChunk::Write(uint32_t type, const char* text) {
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    LXO_STEP(m_writer->WriteString(text));
    return Finish();
}

// ---- chunks -------------------------------------------------------------------------------

LxResult LxoFileChunk::Write() {
    const LXtID4 type = xFourCC("LXOB");
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    return Finish();
}

LxResult LxoVersionChunk::Write(uint32_t major, uint32_t minor, const char* text) {
    const uint32_t values[2] = {major, minor};
    LXO_STEP(m_writer->WriteLongs(values, 2));
    LXO_STEP(m_writer->WriteString(text));
    return Finish();
}

LxResult LxoChannelNamesChunk::Write(const LxoStringList& names, uint32_t count) {
    LXO_STEP(m_writer->WriteChannels(names, count));
    return Finish();
}

// The order of the steps is the layout of the record, in which the fields carry no names. Moving,
// adding or dropping a step shifts whatever follows it for a reader.
LxResult LxoLayerChunk::Write(const LXtLayerChunk& layer) {
    LXO_STEP(m_writer->WriteShorts(&layer.index, 1));
    LXO_STEP(m_writer->WriteShorts(&layer.flags, 1));
    LXO_STEP(m_writer->WriteFloats(layer.pivot, 3));
    // The name is copied so that its last byte can be set to zero without changing the caller's
    // record. A name that fills the whole array loses its last character but cannot run on into
    // the fields behind it.
    char name[sizeof layer.name];
    std::memcpy(name, layer.name, sizeof name);
    name[sizeof name - 1] = 0;
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteShorts(&layer.parent, 1));
    LXO_STEP(m_writer->WriteFloats(layer.values, 5));
    LXO_STEP(m_writer->WriteLongs(layer.extra, 6));
    LXO_STEP(m_writer->WriteLongs(&layer.itemReferenceId, 1));
    LXO_STEP(m_writer->WriteShorts(layer.tail, 4));
    return Finish();
}

LxResult Lxo3dGroupChunk::Write(uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t values[3] = {a, b, c};
    LXO_STEP(m_writer->WriteLongs(values, 3));
    return Finish();
}

LxResult Lxo3dSurfaceChunk::Write(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    const uint32_t values[5] = {a, b, c, d, e};
    LXO_STEP(m_writer->WriteLongs(values, 5));
    return Finish();
}

// Negates z on the way out: (1, 2, 3) is stored as (1, 2, -3). The work is done in a copy, so the
// caller's points stay as they are. Mirroring one axis also turns polygon winding round, and
// LxoPolygonsChunk writes corners in the order it is given, so a caller that wants to keep the
// facing must reverse them itself.
LxResult LxoPointsChunk::Write(const float (*points)[3], uint32_t count) {
    std::vector<float> flipped(size_t(count) * 3);
    for (uint32_t i = 0; i < count; ++i) {
        flipped[i * 3] = points[i][0];
        flipped[i * 3 + 1] = points[i][1];
        flipped[i * 3 + 2] = -points[i][2];
    }
    LXO_STEP(m_writer->WriteFloats(flipped.data(), flipped.size()));
    return Finish();
}

// Single-point form with the same z negation and no heap buffer.
LxResult LxoPointsChunk::Write(const float point[3]) {
    const float flipped[3] = {point[0], point[1], -point[2]};
    LXO_STEP(m_writer->WriteFloats(flipped, 3));
    return Finish();
}

// Coordinates go out as given, without the z negation of LxoPointsChunk, so they must already be
// in the file's space. A null array is passed on as null instead of being indexed. The count is
// widened before the multiplication: 1431655766 points times 3 would wrap to 2 in 32 bits.
LxResult LxoVertexChunk::Write(const float (*points)[3], uint32_t count) {
    LXO_STEP(m_writer->WriteFloats(points ? points[0] : nullptr, size_t(count) * 3));
    return Finish();
}

LxResult LxoPolygonsChunk::Write(uint32_t count) {
    // The count shares its 16-bit word with other bits. 1023 fills the ten bits, and 1024 would
    // set the next bit up, so a larger count is refused before anything of the body is written.
    LXO_STEP(count > kMaxCurvePoints ? LxResult(kLxoBadValueType) : LxResult(kLxoOk));
    const LXtID4 type = xFourCC("CURV");
    // Writes one curve that runs through points 0 to count - 1 in order. The points must therefore
    // be stored in curve order, with no others in front of them.
    const uint16_t word = uint16_t(count);
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    LXO_STEP(m_writer->WriteShorts(&word, 1));
    for (uint32_t i = 0; i < count; ++i)
        LXO_STEP(m_writer->WriteIndex(i));
    return Finish();
}

// All faces of one call have the same number of corners, and their indices lie packed in one
// array. With size 4, face 2 takes entries 8 to 11. The corner count is still repeated before each
// face, as the layout expects. The limit of 1023 applies to the corners of a face, not to the
// number of faces.
LxResult LxoPolygonsChunk::Write(const uint32_t* indices, uint32_t count, uint32_t size) {
    LXO_STEP(size > kMaxCurvePoints ? LxResult(kLxoBadValueType) : LxResult(kLxoOk));
    const LXtID4 type = xFourCC("FACE");
    const uint16_t word = uint16_t(size);
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    // Testing the status in the loop condition ends a long list at the first failure instead of
    // spinning through the rest.
    for (uint32_t i = 0; i < count && m_status == kLxoOk; ++i) {
        LXO_STEP(m_writer->WriteShorts(&word, 1));
        LXO_STEP(m_writer->WriteIndexes(indices + size_t(i) * size, size));
    }
    return Finish();
}

// For tagging many polygons in one chunk, call this once, then the two-argument Write for each
// polygon, then Finish. Neither of these two closes the chunk, which is what lets the pairs follow
// each other.
LxResult LxoPolyTagChunk::WriteType(LXtID4 type) {
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    return m_status;
}

LxResult LxoPolyTagChunk::Write(uint32_t polygon, uint16_t tagIndex) {
    LXO_STEP(m_writer->WriteIndex(polygon));
    LXO_STEP(m_writer->WriteShorts(&tagIndex, 1));
    return m_status;
}

// Tags a single polygon and closes the chunk. The tag is stored by its index, which the writer
// looks up from the text.
LxResult LxoPolyTagChunk::Write(LXtID4 type, uint32_t polygon, const char* tag) {
    WriteType(type);
    Write(polygon, m_writer->GetTagIndex(tag));
    return Finish();
}

LxResult LxoTextTagChunk::Write(uint32_t type, const char* text) {
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    LXO_STEP(m_writer->WriteString(text));
    return Finish();
}

// Three indices for each triangle, written as one flat run without counts. The first row is taken
// only when the array is not null.
LxResult LxoTrianglesChunk::Write(const uint32_t (*triangles)[3], uint32_t count) {
    LXO_STEP(m_writer->WriteLongs(triangles ? triangles[0] : nullptr, size_t(count) * 3));
    return Finish();
}

// Values follow without vertex indices, so the tuples must be in vertex order: with dimension 3,
// vertex 2 owns values 6 to 8. Here the dimension is a 32-bit number; the vertex map chunks below
// store it in 16 bits.
LxResult LxoVectorChunk::Write(LXtID4 type, const char* name, const float* values, uint32_t dimension,
                               uint32_t count) {
    const uint32_t lead[2] = {type, dimension};
    LXO_STEP(m_writer->WriteLongs(lead, 2));
    LXO_STEP(m_writer->WriteString(name));
    LXO_STEP(m_writer->WriteFloats(values, size_t(dimension) * count));
    return Finish();
}

// Puts the vertex index before each tuple and covers vertices 0 to count - 1 without gaps. With
// dimension 2, vertex 3 is written as index 3 followed by values[6] and values[7]. The array must
// hold count times dimension floats.
LxResult LxoVertexMapChunk::Write(const float* values, uint32_t count, uint16_t dimension, LXtID4 type,
                                  const char* name) {
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    LXO_STEP(m_writer->WriteShorts(&dimension, 1));
    LXO_STEP(m_writer->WriteString(name));
    for (uint32_t i = 0; i < count && m_status == kLxoOk; ++i) {
        LXO_STEP(m_writer->WriteIndex(i));
        LXO_STEP(m_writer->WriteFloats(values + size_t(i) * dimension, dimension));
    }
    return Finish();
}

// Same chunk with the arguments in another order; the first argument's type selects the overload.
LxResult LxoVertexMapChunk::Write(LXtID4 type, const char* name, const float* values, uint32_t count,
                                  uint16_t dimension) {
    return Write(values, count, dimension, type, name);
}

// Fixes the type and the map name; the dimension still comes from the caller and must match the
// spacing of the values. The qualified call is needed because this class has a Write of its own
// that hides the inherited ones.
LxResult LxoColorMapChunk::Write(const float* values, uint32_t count, uint16_t dimension) {
    return LxoVertexMapChunk::Write(values, count, dimension, xFourCC("RGBA"), "Color");
}

// Stores values that belong to a vertex within one polygon, so that a vertex on a seam can have a
// different value on each side. The three arrays run in parallel: entry i pairs vertices[i] and
// polygons[i] with the tuple at i times dimension. Polygon numbers refer to the order in which the
// polygons were written.
LxResult LxoVertexMapDiscChunk::Write(LXtID4 type, uint16_t dimension, const char* name, const uint32_t* vertices,
                                      const uint32_t* polygons, const float* values, uint32_t count) {
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    LXO_STEP(m_writer->WriteShorts(&dimension, 1));
    LXO_STEP(m_writer->WriteString(name));
    for (uint32_t i = 0; i < count && m_status == kLxoOk; ++i) {
        LXO_STEP(m_writer->WriteIndex(vertices[i]));
        LXO_STEP(m_writer->WriteIndex(polygons[i]));
        LXO_STEP(m_writer->WriteFloats(values + size_t(i) * dimension, dimension));
    }
    return Finish();
}

// An index of 0 asks the writer for the next free number; any other is used as given. Zero cannot
// name an envelope because the channel value sub-chunk reads it as "no envelope".
LxResult LxoEnvelopeChunk::WriteLead(uint32_t type, uint32_t index) {
    const uint32_t envelope = index != 0 ? index : m_writer->NextEnvelopeIndex();
    LXO_STEP(m_writer->WriteIndex(envelope));
    LXO_STEP(m_writer->WriteLongs(&type, 1));
    return m_status;
}

// The body comes from WriteData, called between the lead and the close. The other overload takes
// the body as ready-made bytes instead.
LxResult LxoEnvelopeChunk::Write(uint32_t type, uint32_t index) {
    WriteLead(type, index);
    LXO_STEP(WriteData());
    return Finish();
}

LxResult LxoEnvelopeChunk::Write(uint32_t type, uint32_t index, const uint8_t* bytes, uint32_t length) {
    WriteLead(type, index);
    LXO_STEP(m_writer->WriteBytes(bytes, length));
    return Finish();
}

// ---- transform and mesh items -----------------------------------------------------------------

namespace {

// A null or empty prefix leaves the suffix alone: "Arm" and "Scale" give "ArmScale", null gives
// "Scale". Callers pass c_str() of the temporary, which lives until the Header call it is used in
// returns.
std::string Prefixed(const char* prefix, const char* suffix) {
    return prefix && *prefix ? std::string(prefix) + suffix : std::string(suffix);
}

}  // namespace

// A transform is an item of its own that links to the item it moves through "xfrmCore". The target
// must therefore have its number before this is written, and linkIndex orders several transforms
// on one target. The vector goes out unchanged, so any change of axes is up to the caller.
LxResult LxoTranslationItemChunk::Write(uint32_t target, uint32_t linkIndex, const float position[3],
                                        const char* prefix) {
    Header("translation", Prefixed(prefix, "Translation").c_str());
    Link("xfrmCore", target, linkIndex);
    Text("type", "core");
    Xyz("pos", position);
    Float("blend", 1.0f);
    return Finish();
}

// The angles are written as given, and the axis order travels with them as text. Only a null order
// falls back to "yzx"; the order has to match how the caller split the rotation into angles.
LxResult LxoRotationItemChunk::Write(uint32_t target, uint32_t linkIndex, const float rotation[3],
                                     const char* prefix, const char* order) {
    Header("rotation", Prefixed(prefix, "Rotation").c_str());
    Link("xfrmCore", target, linkIndex);
    Float("blend", 1.0f);
    Text("type", "core");
    Xyz("rot", rotation);
    Text("order", order ? order : "yzx");
    return Finish();
}

LxResult LxoScaleItemChunk::Write(uint32_t target, uint32_t linkIndex, const float scale[3], const char* prefix) {
    Header("scale", Prefixed(prefix, "Scale").c_str());
    Link("xfrmCore", target, linkIndex);
    Text("type", "core");
    Xyz("scl", scale);
    Float("blend", 1.0f);
    return Finish();
}

// The type of the last argument alone selects between the two mesh overloads: 0.5f is a curve
// radius, 3u is a parent item. A plain 0 or a double fits both equally well and does not compile.
LxResult LxoMeshItemChunk::Write(uint32_t layerIndex, const char* name, float radius) {
    Header("mesh", name);
    Layer(layerIndex, 5, kMeshLayerColor);
    Int("curves", 1);
    Float("radius", radius);
    return Finish();
}

// Links the mesh twice to the same item, once as its parent and once as its particle source.
LxResult LxoMeshItemChunk::Write(uint32_t layerIndex, const char* name, uint32_t parentItem) {
    Header("mesh", name);
    Layer(layerIndex, 5, kMeshLayerColor);
    Link("parent", parentItem, 0);
    Link("particle", parentItem, 0);
    return Finish();
}

LxResult LxoSurfaceItemChunk::Write(uint32_t layerIndex, uint32_t parentItem, uint32_t linkIndex) {
    char name[32];
    // Read before Header, the counter plus one is the number this item is about to get: with 4
    // items written the name is "StaticMesh 5". The buffer has room for the largest 32-bit number.
    std::snprintf(name, sizeof name, "StaticMesh %u", m_writer->ItemCounter() + 1);
    Header("triSurf", name);
    Layer(layerIndex, 5, kMeshLayerColor);
    if (parentItem != 0)
        Link("parent", parentItem, linkIndex);
    return Finish();
}

LxResult LxoReplicatorItemChunk::Write(uint32_t particleItem, const char* name) {
    Header("replicator", name);
    Link("particle", particleItem, 0);
    return Finish();
}

// The values are constants: time starts at 0, the scene ends at 5 and the rate is 24 frames.
// Nothing is taken from the scene being saved.
LxResult LxoSceneItemChunk::Write() {
    Header("scene", "");
    Float("time", 0.0f);
    Float("sceneS", 0.0f);
    Float("sceneE", 5.0f);
    Float("currentS", 0.0f);
    Float("currentE", 0.0f);
    Int("timeSys", 0);
    Float("fps", 24.0f);
    Float("drawSize", 1.0f);
    return Finish();
}

// ---- render items -------------------------------------------------------------------------

LxResult LxoPolyRenderItemChunk::Write(const LXtRenderSettings& s, uint32_t shadingItem, uint32_t linkIndex,
                                       bool shortForm) {
    Header("polyRender", "");
    Link("shadeLoc", shadingItem, linkIndex);
    Int("resX", int32_t(s.resolution[0]));
    Int("resY", int32_t(s.resolution[1]));
    Unique("polyRender001");
    Int("globEnable", Bit(s.flags, kLxRenderGlobalIllumination));
    if (shortForm)
        return Finish();
    Rgb("ambColor", s.ambientColor);
    Float("ambRad", s.ambientRadiance);
    Float("fineRate", s.fineRate);
    Float("fineThresh", s.fineThreshold);
    // One size serves both directions, and 0 leaves both channels out of the item.
    if (s.bucketSize != 0) {
        Int("bucketX", int32_t(s.bucketSize));
        Int("bucketY", int32_t(s.bucketSize));
    }
    // Keeps the threshold at 0.001 or more: 0 is raised to 0.001, while 0.01 passes unchanged.
    Float("rayThresh", s.rayThreshold > 0.001f ? s.rayThreshold : 0.001f);
    Int("rayShadow", Bit(s.flags, kLxRenderRayShadow));
    // A switched-off effect is expressed as depth 0, whatever depth the record still holds.
    Int("reflDepth", (s.flags & kLxRenderReflectionDepth) ? int32_t(s.reflectionDepth) : 0);
    Int("refrDepth", (s.flags & kLxRenderRefractionDepth) ? int32_t(s.refractionDepth) : 0);
    Int("globSuper", Bit(s.flags, kLxRenderGlobalSuper));
    Float("globRange", s.globalRange);
    Int("globRays", int32_t(s.globalRays));
    Int("globLimit", int32_t(s.globalLimit));
    Int("irrRays", int32_t(s.irradianceRays));
    Int("irrVals", int32_t(s.irradianceValues));
    Int("irrCache", Bit(s.flags, kLxRenderIrradianceCache));
    Float("irrRate", s.irradianceRate);
    Float("irrRatio", s.irradianceRatio);
    Text("irrGrads", NameOf(s_renderIrrGradNames, s.irradianceGradients));
    Text("aaFilter", NameOf(s_renderAAFilterNames, s.aaFilter));
    Text("globCaus", NameOf(s_renderCausticNames, s.caustics));
    Text("globSubs", NameOf(s_renderSubSurfNames, s.subsurface));
    // The sample count is stored as a word with a leading "s": 16 becomes "s16". Sixteen bytes
    // hold any 32-bit count.
    char samples[16];
    std::snprintf(samples, sizeof samples, "s%u", s.aaSamples);
    Text("aa", samples);
    Int("dispEnable", Bit(s.flags, kLxRenderDisplacement));
    Float("dispRate", s.displacementRate);
    Float("dispRatio", s.displacementRatio);
    Float("edgeMin", s.edgeMinimum);
    Int("dispSmooth", Bit(s.flags, kLxRenderDisplacementSmooth));
    if (s.flags & kLxRenderCaustics) {
        Int("causEnable", 1);
        Int("causTotal", int32_t(s.causticTotal));
        Int("causLocal", int32_t(s.causticLocal));
    }
    return Finish();
}

LxResult LxoRenderOutputItemChunk::Write(const LXtRenderSettings& s, const char* name, const char* effect) {
    Header("renderOutput", name);
    // Arguments are evaluated before Link can look at the status, so the test stands out here:
    // after a failed header no shader link index is taken from the writer. The root of the shader
    // tree must have been written before.
    if (m_status == kLxoOk)
        Link("parent", m_writer->ShaderTreeRoot(), m_writer->TakeShaderLinkIndex());
    Int("enable", 1);
    Float("gamma", s.gamma);
    Int("clamp", 0);
    Names("effect", effect);
    if (s.outputKind == kLxOutputOcclusion) {
        Int("occlRays", int32_t(s.occlusionRays));
        Float("occlRange", s.occlusionRange);
    }
    if (s.outputKind == kLxOutputDepth)
        Float("depthMax", s.depthMaximum);
    // Exactly one of the two channels is written: with the flag a white level of 1/179, otherwise
    // a full tone amount.
    if (s.flags & kLxRenderToneByWhite)
        Float("white", kLumensToRadiance);
    else
        Float("toneAmt", 1.0f);
    // Bloom needs both the flag and the final colour output; on other kinds of output the flag is
    // ignored.
    if (s.outputKind == kLxOutputFinalColor && (s.flags & kLxRenderBloom)) {
        Int("bloom", 1);
        Float("bloomThr", s.bloomThreshold);
        Float("bloomRad", s.bloomRadius);
    }
    return Finish();
}

LxResult LxoEnvironmentItemChunk::Write(const LXtRenderSettings& s) {
    Header("environment", "");
    // Only a positive radiance is stored; at zero or below the channel is left out.
    if (s.environmentRadiance > 0.0f)
        Float("radiance", s.environmentRadiance);
    // Four neighbouring bits of the environment word become four switches. A word of 0x28 has bits
    // 3 and 5 set, so visCam and visRefl are 1 and the other two 0.
    Int("visCam", Bit(s.environment, 1u << 3));
    Int("visInd", Bit(s.environment, 1u << 4));
    Int("visRefl", Bit(s.environment, 1u << 5));
    Int("visRefr", Bit(s.environment, 1u << 6));
    return Finish();
}

LxResult LxoSkyEnvironmentItemChunk::Write(uint32_t environmentItem, uint32_t linkIndex, uint32_t sunItem,
                                           float disc, const char* name, float overcast, float opacity) {
    static const float kOvercastZenith[3] = {0.9096104f, 0.8997682f, 1.0f};
    static const float kOvercastNadir[3] = {0.3032035f, 0.2999227f, 0.33333334f};
    Header("envMaterial", name);
    Link("parent", environmentItem, linkIndex);
    Names("effect", "envColor");
    Link("shadeLoc", sunItem, 0);
    Float("opacity", opacity);
    Int("normalize", 0);
    Float("disc", disc);
    // Overcast works as a switch: any value but 0 selects the overcast type with the fixed colours
    // above, and its amount is not stored. The nadir is a third of the zenith. The physical type
    // gets no colours.
    if (overcast != 0.0f) {
        Rgb("zenColor", kOvercastZenith);
        Rgb("nadColor", kOvercastNadir);
        Text("type", "overcast");
    } else {
        Text("type", "physical");
    }
    return Finish();
}

// Common part of both gradients. It leaves the type open, so each Write has to add "grad2" or
// "grad4" after it.
void LxoGradientEnvironmentItemChunk::Lead(uint32_t environmentItem, uint32_t linkIndex, const float zenith[3],
                                           const float nadir[3]) {
    Header("envMaterial", "Gradient");
    Link("parent", environmentItem, linkIndex);
    Names("effect", "envColor");
    Rgb("zenColor", zenith);
    Rgb("nadColor", nadir);
}

LxResult LxoGradientEnvironmentItemChunk::Write(uint32_t environmentItem, uint32_t linkIndex,
                                                const float zenith[3], const float nadir[3]) {
    Lead(environmentItem, linkIndex, zenith, nadir);
    Text("type", "grad2");
    return Finish();
}

// The four-colour form keeps zenith and nadir from Lead and adds a sky and a ground colour, each
// with its own exponent.
LxResult LxoGradientEnvironmentItemChunk::Write(uint32_t environmentItem, uint32_t linkIndex,
                                                const float zenith[3], const float nadir[3], const float sky[3],
                                                const float ground[3], float skyExponent, float groundExponent) {
    Lead(environmentItem, linkIndex, zenith, nadir);
    Text("type", "grad4");
    Rgb("skyColor", sky);
    Float("skyExp", skyExponent);
    Rgb("gndColor", ground);
    Float("gndExp", groundExponent);
    return Finish();
}

// ---- shading items ------------------------------------------------------------------------

LxResult LxoConstantColorItemChunk::Write(uint32_t parent, uint32_t linkIndex, const float color[3],
                                          uint32_t effect, uint32_t blend, float opacity, uint32_t shadingItem) {
    Header("constant", "");
    Link("parent", parent, linkIndex);
    Rgb("color", color);
    Names("effect", NameOf(s_materialMapNames, effect));
    Text("blend", NameOf(s_blendNames, blend));
    Float("opacity", opacity);
    if (shadingItem != 0)
        Link("shadeLoc", shadingItem, 0);
    return Finish();
}

// The name serves as the item's name and as the polygon tag to match, so it must be the very text
// with which the polygons were tagged. Without a tag type the mask matches material tags. The
// empty effect is written out on purpose as a value, not skipped.
LxResult LxoMaskItemChunk::Write(const char* name, uint32_t parent, uint32_t linkIndex,
                                 const char* polygonTagType) {
    Header("mask", name);
    Link("parent", parent, linkIndex);
    Names("ptag", name);
    Names("ptyp", polygonTagType ? polygonTagType : "Material");
    Names("effect", "");
    return Finish();
}

// Most values go straight from the record to a channel. The physical, reflection blur and
// same-surface switches appear only when their option bit is set, and the luminous intensity is
// converted to radiance: 358 becomes about 2.
LxResult LxoMaterialItemChunk::Write(const LXtMaterial& m, uint32_t parent, uint32_t linkIndex) {
    Header("advancedMaterial", m.name);
    Link("parent", parent, linkIndex);
    Int("dblSided", int32_t(m.doubleSided));
    if (m.options & kLxMaterialPhysical)
        Int("physical", 1);
    Float("diffAmt", m.diffuseAmount);
    Rgb("diffCol", m.diffuseColor);
    Float("bump", m.bump);
    Float("specAmt", m.specularAmount);
    Float("specFres", m.specularFresnel);
    Float("rough", m.roughness);
    Rgb("specCol", m.specularColor);
    Float("reflAmt", m.reflectionAmount);
    Float("reflFres", m.reflectionFresnel);
    Int("reflRays", int32_t(m.reflectionRays));
    Float("coatAmt", m.clearcoatAmount);
    Int("reflType", int32_t(m.reflectionType));
    Rgb("reflCol", m.reflectionColor);
    Float("aniso", m.anisotropy);
    if (m.options & kLxMaterialReflectionBlur)
        Int("reflBlur", 1);
    Float("tranAmt", m.transparencyAmount);
    Float("refIndex", m.refractiveIndex);
    Rgb("tranCol", m.transparencyColor);
    Int("tranRays", int32_t(m.transparencyRays));
    Float("tranRough", m.transparentRoughness);
    Float("tranDist", m.transparentDistance);
    Float("subsAmt", m.subsurfaceAmount);
    Float("subsDist", m.subsurfaceDistance);
    Float("disperse", m.dispersion);
    Rgb("subsCol", m.subsurfaceColor);
    Int("subsSmps", int32_t(m.subsurfaceSamples));
    Float("subsPhase", m.subsurfacePhase);
    if (m.options & kLxMaterialSameSurface)
        Int("sameSurf", 1);
    Float("radiance", m.luminousIntensity * kLumensToRadiance);
    Rgb("lumiCol", m.luminousColor);
    Rgb("exitCol", m.exitColor);
    Float("dissolve", m.dissolve);
    Float("displace", m.displacement);
    return Finish();
}

// The item is named after its material, "Grass" giving "Grass_Fur". Type and guides are table
// positions: guides 2 is written as "shape".
LxResult LxoFurMaterialItemChunk::Write(const st_LXpFurParms& f, const char* materialName, uint32_t parent,
                                        uint32_t linkIndex) {
    Header("furMaterial", Prefixed(materialName, "_Fur").c_str());
    Link("parent", parent, linkIndex);
    Float("dist", f.spacing);
    Float("length", f.length);
    Float("width", f.width);
    Float("flex", f.flex);
    Float("growthJitter", f.growthJitter);
    Float("posJitter", f.positionJitter);
    Float("sclJitter", f.scaleJitter);
    Float("nrmJitter", f.normalJitter);
    Int("maxSegment", int32_t(f.maxSegments));
    Float("bumpAmp", f.bumpAmplitude);
    Float("density", f.density);
    Float("display", f.display);
    Float("curls", f.curls);
    Float("clumps", f.clumps);
    Float("clumpSize", f.clumpSize);
    Float("taper", f.taper);
    Text("type", NameOf(s_furTypeNames, f.type));
    Int("adaptive", int32_t(f.adaptive));
    Int("furOnly", int32_t(f.furOnly));
    Text("guides", NameOf(s_furGuideNames, f.guides));
    Int("tanShade", int32_t(f.tangentShading));
    Float("guideRange", f.guideRange);
    Float("guideLength", f.guideLength);
    Float("rootBend", f.rootBend);
    Float("stripRot", f.stripRotation);
    Float("yOffset", f.yOffset);
    Float("rate", f.rate);
    Float("angle", f.angle);
    Float("guideBlend", f.guideBlend);
    Int("seed", int32_t(f.seed));
    Int("autoFade", int32_t(f.autoFade));
    return Finish();
}

// Without shading flags the item consists of its header and parent link only. Otherwise the
// visibility word is spread over six 0 or 1 channels, each tested by its own bit.
LxResult LxoShaderItemChunk::Write(const char* name, uint32_t parent, uint32_t linkIndex,
                                   const st_LXpShadeFlags* shading) {
    Header("defaultShader", name);
    Link("parent", parent, linkIndex);
    if (!shading)
        return Finish();
    Int("enable", 1);
    Float("opacity", 1.0f);
    Text("blend", "normal");
    Int("invert", 0);
    Names("effect", "fullShade");
    Float("shadeRate", shading->shadingRate);
    Float("dirMult", shading->directMultiplier);
    Float("indMult", shading->indirectMultiplier);
    Float("indSat", shading->indirectSaturation);
    Text("indType", NameOf(s_indirectTypeNames, shading->indirectType));
    Int("shadCast", Bit(shading->visibility, kLxShadeCastShadows));
    Int("shadRecv", Bit(shading->visibility, kLxShadeReceiveShadows));
    Int("visInd", Bit(shading->visibility, kLxShadeVisibleIndirect));
    Int("visCam", Bit(shading->visibility, kLxShadeVisibleCamera));
    Int("visRefl", Bit(shading->visibility, kLxShadeVisibleReflection));
    Int("visRefr", Bit(shading->visibility, kLxShadeVisibleRefraction));
    return Finish();
}

LxResult LxoVideostillItemChunk::Write(const char* imagePath) {
    const char* path = imagePath ? imagePath : "";
    Header("videoStill", "");
    Names("filename", path);
    // The format is the text behind the last dot in capitals, so "wood.jpeg" gives "JPEG". At most
    // nine characters are kept, leaving room for the closing zero. A path without a dot gets no
    // format entry. The cast matters because toupper is undefined for negative char values.
    if (const char* dot = std::strrchr(path, '.')) {
        char format[10];
        size_t n = 0;
        for (const char* c = dot + 1; *c && n < sizeof format - 1; ++c)
            format[n++] = char(std::toupper(static_cast<unsigned char>(*c)));
        format[n] = 0;
        Names("format", format);
    }
    return Finish();
}

void LxoTextureLocatorItemChunk::Lead(uint32_t tileU, uint32_t tileV, uint32_t projection) {
    Header("txtrLocator", "");
    Text("projType", NameOf(s_projectionNames, projection));
    Text("tileU", NameOf(s_tileModeNames, tileU));
    Text("tileV", NameOf(s_tileModeNames, tileV));
}

// A null map name leaves the entry out, while an empty one is still written.
LxResult LxoTextureLocatorItemChunk::Write(uint32_t tileU, uint32_t tileV, uint32_t projection, const char* uvMap) {
    Lead(tileU, tileV, projection);
    if (uvMap)
        Names("uvMap", uvMap);
    return Finish();
}

// Adds the projection axis and the wrap counts to the same lead; the rest is as in the shorter
// form.
LxResult LxoTextureLocatorItemChunk::Write(uint32_t tileU, uint32_t tileV, uint32_t projection, uint32_t axis,
                                           float wrapU, float wrapV, const char* uvMap) {
    Lead(tileU, tileV, projection);
    Int("projAxis", int32_t(axis));
    Float("wrapU", wrapU);
    Float("wrapV", wrapV);
    if (uvMap)
        Names("uvMap", uvMap);
    return Finish();
}

LxResult LxoImageMapItemChunk::Write(const LXtMaterialLayer& layer, uint32_t parent, uint32_t linkIndex,
                                     uint32_t locatorItem) {
    Header("imageMap", "");
    Link("parent", parent, linkIndex);
    // Two links of the same name follow each other, the texture locator first and the image
    // second. Both items must already have their numbers when the layer is written.
    Link("shadeLoc", locatorItem, 0);
    Link("shadeLoc", layer.videoStillItem, 0);
    Names("effect", NameOf(s_materialMapNames, layer.effect));
    Float("opacity", layer.opacity);
    Int("invert", layer.invert);
    Text("blend", NameOf(s_blendNames, layer.blend));
    Float("min", layer.minimum);
    Float("max", layer.maximum);
    Text("alpha", NameOf(s_alphaModeNames, layer.alpha));
    // One flag for the whole image becomes three switches, one for each colour component.
    if (layer.invertColors) {
        Int("redInv", 1);
        Int("greenInv", 1);
        Int("blueInv", 1);
    }
    return Finish();
}

// ---- camera and lights --------------------------------------------------------------------

LxResult LxoCameraItemChunk::Write(const LXtCamera& c, const char* name) {
    Header("camera", name);
    Text("projType", NameOf(s_cameraTypeNames, c.projectionType));
    Float("focalLen", c.focalLength);
    Float("focusDist", c.focusDistance);
    Float("offsetX", c.offsetX);
    Float("offsetY", c.offsetY);
    Float("fStop", c.fStop);
    Float("apertureX", c.apertureX);
    Float("apertureY", c.apertureY);
    Float("distort", c.distortion);
    return Finish();
}

// The parent link points one number ahead, at an item that does not exist yet: material 7 links to
// item 8. The light has to be the very next item written; anything put between them would become
// the parent instead. The scattering values appear only for volumetric lights.
LxResult LxoLightMaterialItemChunk::Write(const char* name, const LXtLightInfo& light) {
    Header("lightMaterial", name);
    // The light itself is written right after its material.
    if (m_status == kLxoOk)
        Link("parent", m_writer->ItemCounter() + 1, 0);
    Names("effect", "");
    Rgb("lightCol", light.color);
    if (light.options & kLxLightVolumetrics) {
        Rgb("scatteringColor", light.scatteringColor);
        Float("scattering", light.scattering);
        Float("density", light.density);
        Float("attenuate", light.attenuation);
        Float("shift", light.shift);
    }
    return Finish();
}

// Writes the channels of the light's type first, then the file name and shadow settings shared by
// the types. Type 0 and unknown types get an empty item type and skip the first part, but still
// receive the shared one.
LxResult LxoLightItemChunk::Write(const LXtLightInfo& l) {
    constexpr float kFullCircle = 6.2831855f;
    constexpr float kOneDegree = 0.017453292f;
    const bool volumetric = (l.options & kLxLightVolumetrics) != 0;
    // A single sample means a light without extent, so its radius is 0 whatever size is stored.
    // Spot and point lights use this value; the cylinder light below takes its size directly.
    const float radius = l.samples == 1 ? 0.0f : l.size;
    Header(NameOf(s_lightTypeNames, l.type), l.name);
    Float("radiance", l.intensity * kLumensToRadiance);
    switch (l.type) {
    case 1:
    case 2:
        // A point light is written like a spot light that is open all round: the cone is a full
        // circle in radians and the edge is 0. Only type 1 uses its own angles.
        Float("cone", l.type == 1 ? l.coneAngle : kFullCircle);
        Float("edge", l.type == 1 ? l.edgeAngle : 0.0f);
        Float("radius", radius);
        if (volumetric) {
            Int("volumetrics", 1);
            Int("vsamples", int32_t(l.volumetricSamples));
            if (l.type == 1) {
                Float("base", l.base);
                Float("height", l.height);
            } else {
                Float("vrad", l.volumetricRadius);
            }
        }
        break;
    case 3:
        Float("cone", kFullCircle);
        Float("edge", 0.0f);
        // The area light takes its height from areaHeight; the field named height belongs to the
        // volumetric part of other types.
        Float("width", l.width);
        Float("height", l.areaHeight);
        Int("fast", 0);
        Int("render", 1);
        Int("visible", Bit(l.options, kLxLightVisible));
        break;
    case 4:
    case 5:
    case 6:
        // Type 4 is a plain directional light. Types 5 and 6 also carry place, time and haze, and
        // only type 6 ends with sunPos turned on.
        if (l.type != 4) {
            Int("sunPos", 0);
            Int("clamp", 0);
            Float("lon", l.longitude);
            Float("lat", l.latitude);
            Float("time", l.time);
            // Packs two numbers into one float: day[0] of 172 and day[1] of 2 give 2172. They can
            // be told apart only while day[0] stays below 1000.
            Float("day", float(l.day[1]) * 1000.0f + float(l.day[0]));
            Float("timeZone", l.timeZone);
            Float("north", l.north);
            Float("haze", l.haze);
            Int("sunPos", l.type == 6 ? 1 : 0);
        }
        // The spread does not depend on the size: one sample gives parallel light, and any other
        // count gives one degree, in radians.
        Float("spread", l.samples == 1 ? 0.0f : kOneDegree);
        if (volumetric) {
            Int("volumetrics", 1);
            Int("vsamples", int32_t(l.volumetricSamples));
            Float("radius", l.volumetricRadius);
            Float("height", l.height);
        }
        break;
    case 7:
        // Dome and cylinder lights write their sample count here, with or without shadows. The
        // shadow block at the end leaves out types 7 and 8 so that it is not written twice.
        Int("samples", int32_t(l.samples));
        break;
    case 8:
        Float("radius", l.size);
        Float("length", l.length);
        Int("fast", 0);
        Int("samples", int32_t(l.samples));
        break;
    default:
        break;
    }
    char fileName[sizeof l.fileName];
    // The copy guarantees a closing zero even when the name fills the array, and leaves the
    // caller's record untouched.
    std::memcpy(fileName, l.fileName, sizeof fileName);
    fileName[sizeof fileName - 1] = 0;
    if (fileName[0])
        Text("filename", fileName);
    if (!(l.options & kLxLightShadows)) {
        Text("shadType", "none");
    } else if (l.type != 7 && l.type != 8) {
        Int("samples", int32_t(l.samples));
        // A light with a file and at least two samples also gets a width and height of twice its
        // size, so a size of 0.5 gives 1 by 1. Area lights are left out because they have already
        // written their own width and height.
        if (l.samples >= 2 && fileName[0] && l.type != 3) {
            Float("width", l.size * 2.0f);
            Float("height", l.size * 2.0f);
        }
    }
    return Finish();
}
