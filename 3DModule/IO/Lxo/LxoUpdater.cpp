// LxoUpdater: the chunk rules of the update copy (see LxoUpdater.h).
#include "3DModule/IO/Lxo/LxoUpdater.h"

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoSaver.h"

namespace kelvane {

namespace {

// Chunks that belong to the layer before them: dropped while that layer is
// replaced, copied otherwise.
constexpr LXtID4 kLayerGeometryChunks[] = {
    xFourCC("3SRF"), xFourCC("PART"), xFourCC("PNTS"), xFourCC("POLS"), xFourCC("PTAG"),
    xFourCC("TAGS"), xFourCC("TRIS"), xFourCC("TTGS"), xFourCC("VMAD"), xFourCC("VMAP"),
    xFourCC("VMED"), xFourCC("VRTS"), xFourCC("VVEC"),
};

// The top bit of a '3GRP' item word is a flag, not part of the id.
constexpr uint32_t kGroupItemMask = 0x7FFFFFFF;

bool IsLayerGeometry(LXtID4 id) {
    for (LXtID4 geometry : kLayerGeometryChunks)
        if (id == geometry)
            return true;
    return false;
}

// The saver is made before the copy base, which takes it as its writer.
LxoSaver* NewSaver(const char* outputPath) { return new LxoSaver(outputPath); }

}  // namespace

LxoUpdater::LxoUpdater(const char* sourcePath, const char* outputPath)
    : LxoCopy(sourcePath, NewSaver(outputPath)), m_saver(static_cast<LxoSaver*>(Writer())) {
    m_status = LxoFileChunk(m_saver).Write();
}

LxoUpdater::~LxoUpdater() { delete m_saver; }

void LxoUpdater::AddGeomData(LXtGeomData* geometry) {
    if (!geometry)
        return;
    m_geometries.Insert(geometry->itemReferenceId, geometry);
    m_unwritten.insert(geometry->itemReferenceId);
}

void LxoUpdater::AddTags(uint32_t sourceTagCount, const LxoStringList& names) {
    m_sourceTagCount = sourceTagCount;
    m_addedTags = names;
    m_addedTagsWritten = names.empty();
}

LxResult LxoUpdater::UpdateFile() {
    if (m_status != kLxoOk)
        return m_status;
    const LxResult result = ReadFile();
    if (result != kLxoOk)
        return result;
    // A layer or tag names the source no longer holds: it changed since it was read.
    if (!m_unwritten.empty() || (!m_addedTagsWritten && m_tagsCopied < m_sourceTagCount))
        return m_status = kLxoReadError;
    // Names no 'TAGS' chunk took (a source without one) still go into the file.
    return WritePendingTags();
}

LxResult LxoUpdater::Close() { return m_saver->Close(); }

uint32_t LxoUpdater::ChunkUsage() {
    if (m_chunkId == xFourCC("LAYR") || m_chunkId == xFourCC("3GRP"))
        return kLxoUsageProcess;
    // The tag list is the file's, wherever it stands: every polygon tag
    // indexes it. One that must grow is decoded and written again.
    if (m_chunkId == xFourCC("TAGS"))
        return m_addedTagsWritten ? kLxoUsageCopy : kLxoUsageProcess;
    if (IsLayerGeometry(m_chunkId) && m_replacedLayer != kNoLayer)
        return kLxoUsageSkip;
    return kLxoUsageCopy;
}

LxResult LxoUpdater::ProcessLayer(const LXtLayerChunk& layer) {
    m_replacedLayer = kNoLayer;
    m_layerCounter = layer.index;
    LXtGeomData* geometry = nullptr;
    if (!m_geometries.Find(layer.itemReferenceId, geometry))
        return m_status = LxoLayerChunk(m_writer).Write(layer);
    m_replacedLayer = layer.itemReferenceId;
    m_unwritten.erase(layer.itemReferenceId);
    if ((m_status = WritePendingTags()) != kLxoOk)
        return m_status;
    if ((m_status = LxoLayerChunk(m_writer).Write(layer)) != kLxoOk)
        return m_status;
    return WriteGeomData(*geometry);
}

LxResult LxoUpdater::ProcessGroupInfo(const LXtGroupInfo& info) {
    m_replacedLayer = kNoLayer;
    const uint32_t id = info.values[1] & kGroupItemMask;
    LXtGeomData* geometry = nullptr;
    if (!m_geometries.Find(id, geometry))
        return m_status = Lxo3dGroupChunk(m_writer).Write(info.values[0], info.values[1], info.values[2]);
    m_replacedLayer = id;
    m_unwritten.erase(id);
    // Before any 'LAYR' the first layer gets index 0 (a counter of -1 has no U2
    // form); after a source layer of index 0xFFFF the next index has none either.
    if (m_layerCounter >= 0xFFFF)
        return m_status = kLxoBadValueType;
    m_layerCounter = m_layerCounter < 0 ? 0 : m_layerCounter + 1;
    if ((m_status = WritePendingTags()) != kLxoOk)
        return m_status;
    const LXtLayerChunk layer(uint16_t(m_layerCounter), id);
    if ((m_status = LxoLayerChunk(m_writer).Write(layer)) != kLxoOk)
        return m_status;
    return WriteGeomData(*geometry);
}

LxResult LxoUpdater::ProcessTags(const LxoStringList& tags) {
    // tags is the whole list read so far; this chunk holds the names after the last copy.
    if ((m_status = m_writer->BeginChunk(xFourCC("TAGS"))) != kLxoOk)
        return m_status;
    for (; m_tagsCopied < tags.size() && m_status == kLxoOk; ++m_tagsCopied)
        m_status = m_writer->WriteString(tags[m_tagsCopied].c_str());
    if (m_status == kLxoOk && !m_addedTagsWritten && tags.size() >= m_sourceTagCount)
        m_status = WriteAddedTags();
    if (m_status == kLxoOk)
        m_status = m_writer->EndChunk();
    return m_status;
}

LxResult LxoUpdater::WriteAddedTags() {
    LxResult r = kLxoOk;
    for (size_t i = 0; i < m_addedTags.size() && r == kLxoOk; ++i)
        r = m_writer->WriteString(m_addedTags[i].c_str());
    m_addedTagsWritten = true;
    return r;
}

LxResult LxoUpdater::WritePendingTags() {
    // Names added before the source's own list is complete would take its indexes.
    if (m_addedTagsWritten || m_tagsCopied < m_sourceTagCount)
        return kLxoOk;
    LxResult r = m_writer->BeginChunk(xFourCC("TAGS"));
    if (r == kLxoOk)
        r = WriteAddedTags();
    if (r == kLxoOk)
        r = m_writer->EndChunk();
    return m_status = r;
}

LxResult LxoUpdater::WriteGeomData(const LXtGeomData& geometry) {
    return m_status = m_saver->WriteLayerGeometry(geometry);
}

}  // namespace kelvane
