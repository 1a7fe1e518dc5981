// LxoCopy, LxpImport, LxpTest and the preset merge of LxoWriteData.
#include "3DModule/IO/Lxo/LxoIo/LxoCopy.h"

#include <cstring>

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriter.h"

using kelvane::xFourCC;

namespace {

// Copies go through a buffer of at most 65,536 bytes, so memory use does not grow with the size of
// a chunk.
constexpr uint32_t kCopySlice = 1u << 16;
// Target value of a link that points at no item; LxpImport drops such links.
constexpr uint32_t kNoItem = 0xFFFFFFFF;

// Null and the empty string compare equal, so callbacks can pass their text on without testing for
// null.
bool Equal(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

}  // namespace

// ---- LxoCopy ------------------------------------------------------------------------------

LxoCopy::LxoCopy(const char* path, LxoWriteData* writer) : LxoReader(path), m_writer(writer) {}

// If the output cannot be opened, the writer is deleted here and m_writer stays null. Construction
// still completes; the failure shows up later as kLxoWriteError from the methods that need the
// writer.
LxoCopy::LxoCopy(const char* path, const char* outputPath) : LxoReader(path) {
    auto* writer = new LxoWriter(outputPath, nullptr, 0);
    if (!writer->IsOpen()) {
        delete writer;
        return;
    }
    m_writer = writer;
    m_ownsWriter = true;
    // The header is written here because ReadFile consumes the input's own 'FORM' without passing
    // it to ProcessChunk, so it would never be copied.
    m_status = LxoFileChunk(m_writer).Write();
}

// Only the writer created by the second constructor is deleted; one passed in belongs to the
// caller.
LxoCopy::~LxoCopy() {
    if (m_ownsWriter)
        delete m_writer;
}

// A skipped chunk returns kLxoOk unread, and ReadFile then seeks past what is left of it.
LxResult LxoCopy::ProcessChunk(uint32_t usage) {
    if (usage == kLxoUsageCopy)
        return CopyChunk();
    return usage == kLxoUsageProcess ? ReadChunk() : kLxoOk;
}

LxResult LxoCopy::ProcessItemSubChunk(uint32_t usage) {
    if (usage == kLxoUsageCopy)
        return CopySubChunk();
    return usage == kLxoUsageProcess ? ReadItemChunkData() : kLxoOk;
}

// Leaves the new 'ITEM' chunk open on purpose: the sub-chunks handled next are written into it,
// and ProcessItemEnd closes it.
LxResult LxoCopy::ProcessItem(const char* type, const char* name, uint32_t id) {
    if (!m_writer)
        return m_status = kLxoWriteError;
    m_status = m_writer->BeginChunk(xFourCC("ITEM"));
    if (m_status == kLxoOk)
        m_status = m_writer->WriteItemHeader(type, name, id);
    return m_status;
}

LxResult LxoCopy::ProcessItemEnd() {
    return m_status = m_writer ? m_writer->EndChunk() : kLxoWriteError;
}

LxResult LxoCopy::ProcessChannelNames(uint32_t count, const LxoStringList& names) {
    if (!m_writer)
        return m_status = kLxoWriteError;
    return m_status = LxoChannelNamesChunk(m_writer).Write(names, count);
}

// Each slice goes through ReadBytes, so the reader's counters fall as the data moves. For n =
// 150,000 the slices are 65,536, 65,536 and 18,928 bytes. A failure ends the copy with the output
// chunk still open.
LxResult LxoCopy::CopyBytes(uint32_t n) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[n < kCopySlice ? (n ? n : 1) : kCopySlice]);
    while (n > 0) {
        const uint32_t part = n < kCopySlice ? n : kCopySlice;
        LxResult r = ReadBytes(buffer.get(), part);
        if (r == kLxoOk)
            r = m_writer->WriteBytes(buffer.get(), part);
        if (r != kLxoOk)
            return r;
        n -= part;
    }
    return kLxoOk;
}

// Measures the file by seeking to its end and back. The position must be restored before the read,
// or the data would come from the wrong place.
LxResult LxoCopy::ReadRaw(uint32_t n, std::unique_ptr<uint8_t[]>& out) {
    // The declared size is only trusted as far as the file reaches.
    const long here = std::ftell(m_file);
    if (here < 0 || std::fseek(m_file, 0, SEEK_END) != 0)
        return kLxoReadError;
    const long end = std::ftell(m_file);
    if (std::fseek(m_file, here, SEEK_SET) != 0 || end < here || uint64_t(end - here) < n)
        return kLxoReadError;
    out.reset(new uint8_t[n ? n : 1]);
    return ReadBytes(out.get(), n);
}

// Copying takes m_chunkRemaining down to 0, so the skip that ReadFile does afterwards has nothing
// left to pass over.
LxResult LxoCopy::CopyChunk() {
    if (m_chunkId == xFourCC("CHNM"))
        return m_status = ReadChunk();
    if (!m_writer)
        return m_status = kLxoWriteError;
    m_status = m_writer->BeginChunk(m_chunkId);
    if (m_status == kLxoOk)
        m_status = CopyBytes(m_chunkRemaining);
    if (m_status == kLxoOk)
        m_status = m_writer->EndChunk();
    return m_status;
}

// Counterpart of CopyChunk for one sub-chunk, written into the item that ProcessItem opened.
LxResult LxoCopy::CopySubChunk() {
    if (!m_writer)
        return m_status = kLxoWriteError;
    m_status = m_writer->BeginSubChunk(m_subId);
    if (m_status == kLxoOk)
        m_status = CopyBytes(m_subRemaining);
    if (m_status == kLxoOk)
        m_status = m_writer->EndSubChunk();
    return m_status;
}

// ---- LxpImport ----------------------------------------------------------------------------

LxpImport::LxpImport(const char* path, LxoWriteData* writer, const char* materialName, int uvIndex, bool perUv)
    : LxoCopy(path, writer), m_materialName(materialName ? materialName : ""), m_uvIndex(uvIndex), m_perUv(perUv) {}

// These sub-chunks hold what has to change on import: texts naming the material or UV map,
// envelope indexes and item ids. Other sub-chunks are copied byte for byte.
uint32_t LxpImport::ItemSubChunkUsage() {
    if (m_subId == xFourCC("CHNS") || m_subId == xFourCC("GRAD") || m_subId == xFourCC("LINK"))
        return kLxoUsageProcess;
    return kLxoUsageCopy;
}

// An id is assigned the first time the preset id is seen, whether in an item header or in a link.
// If a link names item 7 before item 7 is read and gets 41, the item itself is later written as 41
// too.
uint32_t LxpImport::GetRemappedItemId(uint32_t presetId) {
    const auto found = m_itemIds.find(presetId);
    if (found != m_itemIds.end())
        return found->second;
    const uint32_t id = m_writer->NextItemId();
    m_itemIds.emplace(presetId, id);
    return id;
}

// Kept in its own map because envelope indexes and item ids are counted separately and may share
// the same numbers.
uint32_t LxpImport::GetRemappedEnvelopeId(uint32_t presetIndex) {
    const auto found = m_envelopeIds.find(presetIndex);
    if (found != m_envelopeIds.end())
        return found->second;
    const uint32_t index = m_writer->NextEnvelopeIndex();
    m_envelopeIds.emplace(presetIndex, index);
    return index;
}

// Text that ties the mask to its polygons: the material name, or the name of one UV map when the
// preset is merged once per map.
std::string LxpImport::MaskTag() const {
    if (!m_perUv)
        return m_materialName;
    char name[300];
    return LxoWriteData::GetUvMapName(name, sizeof name, m_materialName, m_uvIndex);
}

LxResult LxpImport::ProcessItem(const char* type, const char* name, uint32_t id) {
    if (!m_writer)
        return m_status = kLxoWriteError;
    // Remembered so that WriteMaterialPreset adds a shader only to presets that bring none.
    if (Equal(type, "defaultShader"))
        m_hasShader = true;
    std::string itemName = name ? name : "";
    const uint32_t newId = GetRemappedItemId(id);
    // Only the first mask is treated specially. Once m_maskId is set, later masks are copied like
    // other items.
    m_inMask = false;
    if (Equal(type, "mask") && m_maskId == 0) {
        // The remapped id, not the next counter value: a link may have named the mask first.
        m_maskId = newId;
        m_inMask = true;
        if (m_perUv)
            itemName = MaskTag();
    }
    return LxoCopy::ProcessItem(type, itemName.c_str(), newId);
}

LxResult LxpImport::ProcessItemLink(const char* name, uint32_t target, uint32_t index) {
    if (target == kNoItem)
        return kLxoOk;
    // The mask hangs under the render item of the output, so both its target and its link index
    // are replaced rather than remapped.
    if (m_inMask)
        return m_subStatus =
                   LxoLinkSubChunk(m_writer).Write(name, m_writer->ShaderTreeRoot(), m_writer->TakeShaderLinkIndex());
    const uint32_t newTarget = GetRemappedItemId(target);
    // Tracks the highest index used among the mask's children: after links 0, 1 and 3 it is 3, and
    // the shader added by WriteMaterialPreset goes in at 4.
    if (newTarget == m_maskId && index > m_maskLinkIndex)
        m_maskLinkIndex = index;
    return m_subStatus = LxoLinkSubChunk(m_writer).Write(name, newTarget, index);
}

// Replaces the texts that depend on the target material and passes the others through. "uvMap" is
// replaced in any item, "ptyp" and "ptag" only inside the mask.
LxResult LxpImport::ProcessItemChannelString(const char* name, const char* value) {
    std::string text = value ? value : "";
    if (Equal(name, "uvMap")) {
        char uv[300];
        text = LxoWriteData::GetUvMapName(uv, sizeof uv, m_materialName, m_uvIndex);
    } else if (m_inMask && Equal(name, "ptyp")) {
        text = m_perUv ? "Part" : "Material";
    } else if (m_inMask && Equal(name, "ptag")) {
        text = MaskTag();
        m_ptagWritten = true;
    }
    return m_subStatus = LxoNameStringSubChunk(m_writer).Write(name, text.c_str());
}

LxResult LxpImport::ProcessItemEnd() {
    // A mask without a tag gets one here. This must happen before the base method ends the item
    // chunk, because these sub-chunks belong inside it.
    if (m_inMask && !m_ptagWritten) {
        m_subStatus = LxoNameStringSubChunk(m_writer).Write("ptag", MaskTag().c_str());
        if (m_subStatus == kLxoOk)
            m_subStatus = LxoNameStringSubChunk(m_writer).Write("ptyp", m_perUv ? "Part" : "Material");
        if (m_subStatus != kLxoOk)
            return m_subStatus;
        m_ptagWritten = true;
    }
    m_inMask = false;
    return LxoCopy::ProcessItemEnd();
}

LxResult LxpImport::ProcessItemGradient(const char* name, uint32_t envelope, uint32_t value, const char* first,
                                        const char* second) {
    // Index 0 names no envelope and stays 0.
    const uint32_t newEnvelope = envelope != 0 ? GetRemappedEnvelopeId(envelope) : 0;
    return m_subStatus = LxoGradientSubChunk(m_writer).Write(name, newEnvelope, value, first, second);
}

LxResult LxpImport::ProcessEnvelope(uint32_t index, uint32_t type) {
    if (!m_writer)
        return m_status = kLxoWriteError;
    std::unique_ptr<uint8_t[]> bytes;
    // Taken before the read, which drains m_chunkRemaining to 0. That also keeps ReadEnvelope from
    // looking for sub-chunks afterwards, so the keys travel as raw bytes.
    const uint32_t n = m_chunkRemaining;
    LxResult r = ReadRaw(n, bytes);
    if (r != kLxoOk)
        return m_status = r;
    const uint32_t newIndex = GetRemappedEnvelopeId(index);
    return m_status = LxoEnvelopeChunk(m_writer).Write(type, newIndex, bytes.get(), n);
}

// ---- LxpTest ------------------------------------------------------------------------------

uint32_t LxpTest::ChunkUsage() {
    // The cast gives both branches the type uint32_t instead of mixing an enumerator with an
    // unsigned value.
    return m_chunkId == xFourCC("CHNM") ? uint32_t(kLxoUsageProcess) : LxpReaderChunkUsage(m_chunkId);
}

LxResult LxpTest::Check(const char* name, uint16_t type, const char* text) {
    // Clearing bit 0x10 accepts a text value with or without an envelope: 0x13 becomes 3.
    if ((type & ~0x10) == 3 && Equal(name, "projType") && Equal(text, "uv")) {
        m_found = true;
        return kLxoCancelled;  // stops the read: the answer is known
    }
    return kLxoOk;
}

LxResult LxpTest::ProcessItemChannelScalar(const char* name, uint16_t type, int32_t, float, const char* text,
                                           const uint8_t*, uint16_t) {
    return Check(name, type, text);
}

// Presets written by our own writers carry "projType" as a CHAN value.
LxResult LxpTest::ProcessItemChannelGeneral(uint32_t channel, uint16_t type, uint32_t, int32_t, float,
                                            const char* text) {
    // An index outside the name table yields an empty name, which does not match "projType".
    return Check(GetChannelName(channel), type, text);
}

// kLxoCancelled alone is not enough, since ReadChunk returns it for a cancelled thread as well;
// m_found tells the two apart.
bool LxpTest::AreUvMapsNeeded() { return ReadFile() == kLxoCancelled && m_found; }

// ---- preset merge -------------------------------------------------------------------------

LxResult LxoWriteData::WriteMaterialPreset(const LXtMaterial& material) {
    uint32_t passes = 1;
    bool perUv = false;
    // The preset is probed only when there are at least two UV maps. With three maps and a UV
    // projection it is merged three times, otherwise once.
    if (material.uvMapCount >= 2 && LxpTest(material.presetPath).AreUvMapsNeeded()) {
        passes = material.uvMapCount;
        perUv = true;
    }
    for (uint32_t k = 1; k <= passes; ++k) {
        const uint32_t first = m_itemCounter + 1;
        // A new importer for each pass starts with empty id maps, so every pass writes its own set
        // of items with new ids. k counts from 1 and serves as the UV map index.
        LxpImport merge(material.presetPath, this, material.name, int(k), perUv);
        LxResult r = merge.ReadFile();
        if (r != kLxoOk)
            return m_status = r;
        if (!merge.HasShader()) {
            r = LxoShaderItemChunk(this).Write("LxpShader", first, merge.MaskLinkIndex() + 1, nullptr);
            if (r != kLxoOk)
                return m_status = r;
        }
    }
    return m_status = kLxoOk;
}
