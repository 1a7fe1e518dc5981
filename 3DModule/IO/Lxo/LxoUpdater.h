// LxoUpdater: writes a new LXO file as a copy of a source file in which the
// geometry of chosen layers is replaced. The copy runs chunk by chunk while the
// source is read; a 'LAYR' (or a '3GRP' group header) whose mesh item has a
// geometry filed here is written again followed by that geometry, and the
// source's own geometry chunks of that layer are skipped. Everything else —
// items, materials, render settings, chunks this system does not know —
// travels byte for byte (only 'CHNM', and 'TAGS' when names are added, are
// decoded and written again, with the same bytes when nothing is added).
#pragma once

#include <cstdint>
#include <set>

#include "3DModule/IO/Lxo/LxoGeomData.h"
#include "3DModule/IO/Lxo/LxoIo/LxoCopy.h"
#include "CommonClass/HashMap.h"

namespace kelvane {

class LxoSaver;

class LxoUpdater : public LxoCopy {
public:
    // Opens the output (through a saver the updater owns), then the source,
    // and writes the output's 'FORM' 'LXOB' header. The two paths must name
    // different files: the output is truncated before the source is read.
    LxoUpdater(const char* sourcePath, const char* outputPath);
    ~LxoUpdater() override;

    // Files the geometry (not owned) under its item reference id.
    void AddGeomData(LXtGeomData* geometry);
    // Names the written polygons tag beyond the source's list: their tags
    // count on from sourceTagCount, so the names are appended to the copied
    // 'TAGS' list once it holds that many.
    void AddTags(uint32_t sourceTagCount, const LxoStringList& names);
    // Reads the source; the copy happens during the read. A filed geometry
    // whose layer the source no longer holds fails the update (read error):
    // the file changed since the scene was read from it.
    LxResult UpdateFile();
    // The geometry chunks of one layer (no 'LAYR', no items).
    LxResult WriteGeomData(const LXtGeomData& geometry);
    // Completes the output's size and closes it; the first failure.
    LxResult Close();

    uint32_t ChunkUsage() override;
    uint32_t ItemSubChunkUsage() override { return kLxoUsageCopy; }
    LxResult ProcessLayer(const LXtLayerChunk& layer) override;
    LxResult ProcessGroupInfo(const LXtGroupInfo& info) override;
    LxResult ProcessTags(const LxoStringList& tags) override;

private:
    static constexpr int64_t kNoLayer = -2;

    // Before the first rewritten layer: added names that no copied 'TAGS'
    // took yet go into a 'TAGS' chunk of their own, once the source's own
    // names are all written (a list after the layer takes them otherwise).
    LxResult WritePendingTags();
    LxResult WriteAddedTags();

    LxoSaver* m_saver;
    int64_t m_replacedLayer = kNoLayer;  // item reference id of the layer being replaced
    int64_t m_layerCounter = kNoLayer;   // index of the last layer written
    CHashMap<uint32_t, uint32_t, LXtGeomData*> m_geometries;
    std::set<uint32_t> m_unwritten;  // filed geometries no layer of the source took yet
    LxoStringList m_addedTags;
    uint32_t m_sourceTagCount = 0;
    size_t m_tagsCopied = 0;  // source tag names written so far
    bool m_addedTagsWritten = false;
};

}  // namespace kelvane
