// LxoWriteData: big-endian fields, back-patched chunk sizes and the channel,
// tag and counter tables of an LXO file being written; also the defaults of
// the writer records.
#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxIndex = 0xFFFFFF;       // VX keeps the top byte for its 0xFF marker
constexpr uint32_t kShortIndexLimit = 0xFF00;  // from here on a VX takes 4 bytes
constexpr size_t kSliceWords = 16384;          // words converted between flushes

// Writes the low width bytes of value, highest first, so 0x1234 with width 2 becomes 12 34. Higher
// bits are dropped silently, so callers check the range beforehand.
void PutBigEndian(uint8_t* out, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i)
        out[i] = uint8_t(value >> (8 * (width - 1 - i)));
}

// Cuts text to size - 1 characters and still ends it with a zero; null text gives an empty string.
void CopyText(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

void SetColor(float* out, float r, float g, float b) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
}

}  // namespace

// ---- records ----------------------------------------------------------------------------

LXtLayerChunk::LXtLayerChunk(uint16_t layerIndex, uint32_t itemId) {
    // Clearing the whole record comes first, so name, pivot, extra and the other fields not set
    // below hold zeros.
    std::memset(this, 0, sizeof *this);
    index = layerIndex;
    flags = 5;
    parent = 0xFFFF;
    values[0] = 2.0f;
    values[1] = 0.08726646f;  // 5 degrees
    itemReferenceId = itemId;
    tail[0] = 16;
}

// Sets just these six fields and clears nothing, so an enclosing record has to be zeroed before
// this call, not after it.
void st_LXpShadeFlags::Init() {
    shadingRate = directMultiplier = indirectMultiplier = indirectSaturation = 1.0f;
    indirectType = 2;  // "ic"
    visibility = 0xF30;
}

void LXtRenderSettings::Init() {
    std::memset(this, 0, sizeof *this);
    flags = 0x3FC;
    // Has to follow the memset above, which would otherwise wipe the shading defaults again.
    shading.Init();
    environment = 0x78;
    SetColor(ambientColor, 1.0f, 1.0f, 1.0f);
    ambientRadiance = 8.95f;
    resolution[0] = resolution[1] = 400;
    bucketSize = 40;
    reflectionDepth = refractionDepth = 8;
    globalRays = 64;
    globalLimit = 1;
    irradianceRays = 256;
    irradianceValues = 1;
    irradianceGradients = 3;  // "both"
    aaFilter = 2;             // "gaussian"
    aaSamples = 8;
    caustics = 2;  // "refraction"
    causticTotal = 100000;
    causticLocal = 32;
    gamma = 1.6f;
    rayThreshold = 0.1f;
    fineRate = 0.25f;
    fineThreshold = 0.1f;
    displacementRate = 1.0f;
    displacementRatio = 4.0f;
    edgeMinimum = 0.0001f;
    irradianceRate = 2.5f;
    irradianceRatio = 6.0f;
    bloomThreshold = 1.0f;
    bloomRadius = 0.02f;
    depthMaximum = 10.0f;
    occlusionRays = 64;
}

// Leaves effect, projection, tile modes, colour and image path alone, which is why Init can call
// it after storing its arguments.
void LXtMaterialLayer::SetDefaults() {
    projectionAxis = 2;
    wrapU = wrapV = 1.0f;
    SetColor(position, 0, 0, 0);
    SetColor(rotation, 0, 0, 0);
    SetColor(scale, 1, 1, 1);
    videoStillItem = 0;
    blend = 0;
    alpha = 0;
    invert = invertColors = 0;
    opacity = 1.0f;
    minimum = 0.0f;
    maximum = 1.0f;
}

void LXtMaterialLayer::Init(uint32_t effectIndex, uint32_t projectionIndex, uint32_t tileModeU, uint32_t tileModeV) {
    std::memset(this, 0, sizeof *this);
    effect = effectIndex;
    projection = projectionIndex;
    tileU = tileModeU;
    tileV = tileModeV;
    SetDefaults();
}

LXtMaterialLayer::LXtMaterialLayer(uint32_t effectIndex, const char* path, uint32_t projectionIndex,
                                   uint32_t tileModeU, uint32_t tileModeV) {
    Init(effectIndex, projectionIndex, tileModeU, tileModeV);
    // Copied after Init, because Init zeroes the whole record including the path.
    CopyText(imagePath, sizeof imagePath, path);
}

LXtMaterialLayer::LXtMaterialLayer(uint32_t effectIndex, const float colour[3]) {
    // A constant-colour layer has no image path; it gets projection 1 and tile mode 0 in both
    // directions.
    Init(effectIndex, 1, 0, 0);
    SetColor(color, colour[0], colour[1], colour[2]);
}

void st_LXpFurParms::Init() {
    std::memset(this, 0, sizeof *this);
    spacing = 0.005f;
    length = 0.05f;
    width = 0.5f;
    flex = 0.5f;
    density = 1.0f;
    display = 0.1f;
    bumpAmplitude = 0.5f;
    clumpSize = 0.05f;
    taper = 0.9f;
    rate = 4.0f;
    angle = 0.7853982f;
    positionJitter = 0.5f;
    scaleJitter = 0.5f;
    normalJitter = 0.25f;
    growthJitter = 0.25f;
    maxSegments = 8;
    seed = 1234;
    guideRange = 0.1f;
    guideLength = 1.0f;
}

void LXtMaterial::Init(const char* materialName, float red, float green, float blue) {
    // Only the LXtMaterialFixed base is cleared bytewise. Using sizeof fixed instead of sizeof
    // *this keeps the memset off members that LXtMaterial adds itself.
    LXtMaterialFixed& fixed = *this;
    std::memset(&fixed, 0, sizeof fixed);
    CopyText(name, sizeof name, materialName);
    SetColor(diffuseColor, red, green, blue);
    SetColor(specularColor, 1, 1, 1);
    SetColor(reflectionColor, 1, 1, 1);
    SetColor(transparencyColor, 1, 1, 1);
    SetColor(subsurfaceColor, 0.8f, 0.8f, 0.8f);
    SetColor(luminousColor, 1, 1, 1);
    diffuseAmount = 0.8f;
    specularAmount = 0.2f;
    bump = 1.0f;
    roughness = 0.4f;
    refractiveIndex = 1.0f;
    subsurfaceDistance = 0.005f;
    subsurfacePhase = 0.5f;
    reflectionRays = transparencyRays = subsurfaceSamples = 64;
    shading.Init();
    doubleSided = 1;
    fur.Init();
}

// A preset material carries just its name and the preset path. The other fixed fields stay zero
// and get none of the defaults of the other Init.
void LXtMaterial::Init(const char* materialName, const char* preset) {
    LXtMaterialFixed& fixed = *this;
    std::memset(&fixed, 0, sizeof fixed);
    CopyText(name, sizeof name, materialName);
    CopyText(presetPath, sizeof presetPath, preset);
}

LXtMaterial::LXtMaterial(const char* materialName, uint32_t color) : LXtMaterialFixed() {
    // The colour is packed with red in the top byte, then green, then blue; the low byte is
    // ignored. 0xFF800000 gives red 1.0, green 128/255 (about 0.502) and blue 0.
    Init(materialName, float(color >> 24) / 255.0f, float((color >> 16) & 0xFF) / 255.0f,
         float((color >> 8) & 0xFF) / 255.0f);
}

// ---- the writer -------------------------------------------------------------------------

uint16_t GetStringIndex(const LxoIndexMap& map, const char* text) {
    const auto found = map.find(text ? text : "");
    // An absent name and an entry still numbered 0 give the same answer; a caller that must tell
    // them apart has to search the map itself, as GetTagIndex does.
    return found == map.end() ? 0 : uint16_t(found->second);
}

LxoWriteData::LxoWriteData(const char* path, const char* const* channelNames, uint32_t count) {
    // Close-on-exec ("e"): a program started during the save is not handed the file.
    m_file = path ? std::fopen(path, "wbe") : nullptr;
    // A failed open is only printed here. m_file stays null, IsOpen answers false and the write
    // methods return kLxoWriteError.
    if (!m_file)
        std::fprintf(stderr, "Error creating LXO file <%s>\n", path ? path : "");
    else
        m_pending.Reserve(kFlushBytes);
    for (uint32_t i = 0; channelNames && i < count; ++i)
        m_channels.emplace(channelNames[i] ? channelNames[i] : "", 0u);
    // Numbering waits until all names are in, because the map sorts them and drops duplicates.
    // "size", "pos", "size" become pos = 1 and size = 2. Index 0 is left for the "unknown" entry
    // that WriteChannels() puts first.
    uint32_t index = 0;
    for (auto& entry : m_channels)
        entry.second = ++index;
}

// The result of Close is lost here, so a caller that must know whether the file was completed
// calls Close itself. The second call then finds m_file null and does nothing.
LxoWriteData::~LxoWriteData() { Close(); }

LxResult LxoWriteData::Close() {
    if (!m_file)
        return kLxoWriteError;
    // The FORM size sits at offset 4 and leaves out the 8 bytes of id and size: a file of 100
    // bytes stores 92. A file shorter than 8 bytes has no complete size field to patch.
    const long length = Tell();
    // A file of 4 GiB and more cannot say its FORM size (refused by PatchSize).
    LxResult r = length >= 8 ? PatchSize(4, uint64_t(length) - 8, 4) : kLxoOk;
    if (Flush() != kLxoOk)
        r = kLxoWriteError;
    // Buffered bytes reach the disk only here, so a full disk shows at the close.
    if (std::fclose(m_file) != 0)
        r = kLxoWriteError;
    m_file = nullptr;
    m_pending.Release();
    return r;
}

LxResult LxoWriteData::Put(const void* bytes, size_t n) {
    m_pending.Put(bytes, n);
    return Flushed();
}

LxResult LxoWriteData::Flush() {
    if (m_pending.Size() == 0)
        return kLxoOk;
    const bool written = std::fwrite(m_pending.Data(), 1, m_pending.Size(), m_file) == m_pending.Size();
    // The count advances and the buffer is emptied even when fwrite fell short, so Tell keeps
    // counting from the same logical position while the error goes back to the caller.
    m_flushed += long(m_pending.Size());
    m_pending.Clear();
    return written ? kLxoOk : kLxoWriteError;
}

uint16_t LxoWriteData::GetChannelIndex(const char* name) const {
    const uint16_t index = GetStringIndex(m_channels, name);
    // The error is printed but 0 is still returned, so a caller that ignores the message ends up
    // naming entry 0 of the channel list.
    if (index == 0)
        std::fprintf(stderr, "Error: Channel <%s> not defined.\n", name ? name : "");
    return index;
}

uint16_t LxoWriteData::GetTagIndex(const char* tag) const {
    // Presence is tested separately from the number, since a tag entered by AddTag has index 0
    // until WriteTags runs. Such a tag gives 0 without an error message.
    if (m_tags.find(tag ? tag : "") == m_tags.end()) {
        std::fprintf(stderr, "Error: tag <%s> not defined.\n", tag ? tag : "");
        return 0;
    }
    return GetStringIndex(m_tags, tag);
}

char* LxoWriteData::GetUvMapName(char* buffer, size_t size, const char* name, int index) {
    // "Cloth" with index 2 gives "Cloth_uv2", cut to fit the buffer. A null buffer or a size of 0
    // writes nothing.
    if (buffer && size > 0)
        std::snprintf(buffer, size, "%s_uv%d", name ? name : "", index);
    return buffer;
}

LxResult LxoWriteData::WriteBytes(const void* bytes, size_t n) {
    if (!m_file)
        return kLxoWriteError;
    // An empty write succeeds before bytes is looked at, so bytes may be null when n is 0.
    if (n == 0)
        return kLxoOk;
    return Put(bytes, n);
}

// Converted straight into the output buffer, in slices so that a whole mesh
// is never held twice: a buffer of its own per call cost an allocation for
// every index and value of a mesh.
template <size_t Width>
LxResult LxoWriteData::WriteWords(const void* values, size_t count) {
    if (!m_file)
        return kLxoWriteError;
    const uint8_t* in = static_cast<const uint8_t*>(values);
    for (size_t done = 0; done < count;) {
        // 40000 words go out as slices of 16384, 16384 and 7232. The flush check after each slice
        // keeps the buffer from growing with the size of the mesh.
        const size_t n = count - done < kSliceWords ? count - done : kSliceWords;
        // The pointer is taken anew for each slice because Flushed may have emptied the buffer in
        // between.
        uint8_t* const out = m_pending.Extend(n * Width);
        for (size_t i = 0; i < n; ++i) {
            uint32_t word = 0;
            // memcpy moves the bit pattern without alignment or aliasing trouble, which lets
            // floats and signed integers share this code: 1.0f goes out as 3F 80 00 00.
            if constexpr (Width == 2) {
                uint16_t v;
                std::memcpy(&v, in + (done + i) * 2, 2);
                word = v;
            } else {
                std::memcpy(&word, in + (done + i) * 4, 4);
            }
            PutBigEndian(out + i * Width, word, Width);
        }
        if (Flushed() != kLxoOk)
            return kLxoWriteError;
        done += n;
    }
    return kLxoOk;
}

LxResult LxoWriteData::WriteShorts(const uint16_t* values, size_t count) { return WriteWords<2>(values, count); }
LxResult LxoWriteData::WriteLongs(const uint32_t* values, size_t count) { return WriteWords<4>(values, count); }
LxResult LxoWriteData::WriteInts(const int32_t* values, size_t count) { return WriteWords<4>(values, count); }
LxResult LxoWriteData::WriteFloats(const float* values, size_t count) { return WriteWords<4>(values, count); }

LxResult LxoWriteData::WriteIndex(uint32_t index) {
    if (index > kMaxIndex)
        return kLxoBadValueType;
    if (!m_file)
        return kLxoWriteError;
    // A two-byte form of 0xFF00 would begin with 0xFF, which readers take as the mark of the long
    // form. So 0xFEFF is written as FE FF, but 0xFF00 as FF 00 FF 00.
    if (index >= kShortIndexLimit)
        PutBigEndian(m_pending.Extend(4), index | 0xFF000000u, 4);
    else
        PutBigEndian(m_pending.Extend(2), index, 2);
    return Flushed() == kLxoOk ? kLxoOk : kLxoWriteError;
}

LxResult LxoWriteData::WriteIndexes(const uint32_t* indexes, size_t count) {
    // The result is also kept for Status(), and each call starts it afresh. The loop stops at the
    // first failure, with the indexes before it already written.
    m_status = kLxoOk;
    for (size_t i = 0; i < count && m_status == kLxoOk; ++i)
        m_status = WriteIndex(indexes[i]);
    return m_status;
}

LxResult LxoWriteData::WriteString(const char* text) {
    const char* s = text ? text : "";
    // The count includes the closing zero. "abc" takes 4 bytes and needs no pad, "ab" takes 3 plus
    // a pad byte, and an empty string takes 2 bytes.
    const size_t n = std::strlen(s) + 1;
    LxResult r = WriteBytes(s, n);
    if (r == kLxoOk && (n & 1)) {
        const uint8_t pad = 0;
        r = WriteBytes(&pad, 1);
    }
    return r;
}

LxResult LxoWriteData::NextLayerIndex(uint32_t& index) {
    // The first layer gets index 1 and the last possible one 0xFFFF; on refusal index is left
    // untouched.
    if (m_layerCounter >= 0xFFFF)
        return kLxoBadValueType;
    index = ++m_layerCounter;
    return kLxoOk;
}

LxResult LxoWriteData::PatchSize(long position, uint64_t size, size_t width) {
    if (!m_file)
        return kLxoWriteError;
    // A wrapped size would make every reader lose its place: a size the
    // field cannot hold is refused and nothing is patched.
    if (size >> (8 * width) != 0)
        return kLxoBadValueType;
    uint8_t bytes[4];
    PutBigEndian(bytes, uint32_t(size), width);
    // Position is an offset in the file, so m_flushed is subtracted to find it in the buffer: with
    // 1000 bytes flushed, position 1040 is buffer byte 40. A size field is added in one piece and
    // flushing happens only afterwards, so it is never split between file and buffer.
    if (position >= m_flushed) {
        std::memcpy(m_pending.Data() + (position - m_flushed), bytes, width);
        return kLxoOk;
    }
    // A size of a chunk that has partly gone out already: patched in the file.
    if (Flush() != kLxoOk || std::fseek(m_file, position, SEEK_SET) != 0)
        return kLxoWriteError;
    // These bytes overwrite the placeholder and add no length, so m_flushed stays as it is. The
    // seek back to the end is tried even after a failed write, because the next Flush writes
    // wherever the stream stands.
    const bool written = std::fwrite(bytes, 1, width, m_file) == width;
    if (std::fseek(m_file, 0, SEEK_END) != 0 || !written)
        return kLxoWriteError;
    return kLxoOk;
}

LxResult LxoWriteData::BeginChunk(LXtID4 id) {
    LxResult r = WriteLongs(&id, 1);
    if (r != kLxoOk)
        return r;
    // Taken between the id and the placeholder, so it points at the size field. There is one such
    // position, so a chunk must be ended before the next begins; a sub-chunk keeps its own and may
    // be open inside.
    m_chunkSizePos = Tell();
    const uint32_t placeholder = 0;
    return WriteLongs(&placeholder, 1);
}

LxResult LxoWriteData::EndChunk() {
    if (!m_file)
        return kLxoWriteError;
    const long end = Tell();
    // Fails when not even the size field follows the remembered position, which would make the
    // subtraction below go negative.
    if (end < m_chunkSizePos + 4)
        return kLxoWriteError;
    // The size counts only the payload: with the size field at 104 and the end at 128, it is 128 -
    // 104 - 4 = 20.
    return PatchSize(m_chunkSizePos, uint64_t(end - m_chunkSizePos - 4), 4);
}

LxResult LxoWriteData::BeginSubChunk(LXtID4 id) {
    LxResult r = WriteLongs(&id, 1);
    if (r != kLxoOk)
        return r;
    // Sub-chunks share this single position, so they cannot be nested in one another.
    m_subSizePos = Tell();
    const uint16_t placeholder = 0;
    return WriteShorts(&placeholder, 1);
}

LxResult LxoWriteData::EndSubChunk() {
    if (!m_file)
        return kLxoWriteError;
    const long end = Tell();
    if (end < m_subSizePos + 2)
        return kLxoWriteError;
    // When the payload is too long for two bytes, PatchSize refuses and the placeholder 0 stays in
    // the output; the caller has to act on the result.
    return PatchSize(m_subSizePos, uint64_t(end - m_subSizePos - 2), 2);
}

LxResult LxoWriteData::WriteChannels() {
    // One more than the table, for the "unknown" entry written first. It takes index 0, so the
    // sorted names that follow land on the numbers 1 and up given by the constructor.
    const uint32_t count = uint32_t(m_channels.size()) + 1;
    LxResult r = WriteLongs(&count, 1);
    if (r == kLxoOk)
        r = WriteString("unknown");
    for (auto it = m_channels.begin(); r == kLxoOk && it != m_channels.end(); ++it)
        r = WriteString(it->first.c_str());
    return r;
}

LxResult LxoWriteData::WriteChannels(const LxoStringList& names, uint32_t count) {
    // A truncated source list is written whole, with its own length.
    const uint32_t n = count < names.size() ? count : uint32_t(names.size());
    LxResult r = WriteLongs(&n, 1);
    for (uint32_t i = 0; r == kLxoOk && i < n; ++i) {
        // Names are entered at their place in the source list, counted from 0 with no "unknown" in
        // front, so indexes taken from that list still fit. A name already in the table keeps its
        // earlier number, though it is written again to keep the places of the later ones.
        m_channels.emplace(names[i], i);
        r = WriteString(names[i].c_str());
    }
    return r;
}

LxResult LxoWriteData::WriteTags() {
    // Tags are numbered only here, in sorted order after "default" at 0: "wood" and "metal" become
    // metal = 1 and wood = 2. A tag added later can shift the others, so enter every tag first and
    // ask GetTagIndex afterwards.
    uint32_t index = 0;
    for (auto& entry : m_tags)
        entry.second = ++index;
    LxResult r = WriteString("default");
    for (auto it = m_tags.begin(); r == kLxoOk && it != m_tags.end(); ++it)
        r = WriteString(it->first.c_str());
    return r;
}

LxResult LxoWriteData::WriteItemHeader(const char* type, const char* name, uint32_t id) {
    if (!m_file)
        return kLxoWriteError;
    // An id of 0 asks for the next free number. A given id does not move the item counter, so the
    // caller must keep it from clashing with numbers handed out by NextItemId.
    const uint32_t itemId = id != 0 ? id : NextItemId();
    LxResult r = WriteString(type);
    if (r == kLxoOk)
        r = WriteString(name);
    if (r == kLxoOk)
        r = WriteLongs(&itemId, 1);
    return r == kLxoOk ? kLxoOk : kLxoWriteError;
}
