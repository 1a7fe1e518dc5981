// LxoCopy: readers of the LXO codec that write while they read. LxoCopy copies
// a file chunk by chunk into an LxoWriteData (only 'CHNM' is decoded and
// written again, so the writer's channel table matches the copied CHAN
// indexes). LxpImport merges a material preset file into the file being
// written with fresh item and envelope ids, hanging its mask under the
// written file's render item; LxpTest probes a preset for a UV projection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

class LxoCopy : public LxoReader {
public:
    // Copies into writer, which the copier does not own.
    LxoCopy(const char* path, LxoWriteData* writer);
    // Copies into a new file at outputPath, headed by 'FORM' 'LXOB'.
    LxoCopy(const char* path, const char* outputPath);
    ~LxoCopy() override;

    LxResult ProcessChunk(uint32_t usage) override;
    LxResult ProcessItemSubChunk(uint32_t usage) override;
    uint32_t ChunkUsage() override { return kLxoUsageCopy; }
    // Sub-chunks of a decoded item travel unchanged unless a subclass decodes them.
    uint32_t ItemSubChunkUsage() override { return kLxoUsageCopy; }
    LxResult ProcessItem(const char* type, const char* name, uint32_t id) override;
    LxResult ProcessItemEnd() override;
    LxResult ProcessChannelNames(uint32_t count, const LxoStringList& names) override;

    virtual LxResult CopyChunk();
    virtual LxResult CopySubChunk();

    LxoWriteData* Writer() const { return m_writer; }

protected:
    // Reads the next n bytes of the open chunk (and sub-chunk) into out; fails
    // before allocating when the file holds fewer.
    LxResult ReadRaw(uint32_t n, std::unique_ptr<uint8_t[]>& out);

    bool m_ownsWriter = false;
    LxResult m_status = kLxoOk;
    LxoWriteData* m_writer = nullptr;

private:
    // Copies the next n bytes of the input to the output in slices.
    LxResult CopyBytes(uint32_t n);
};

class LxpImport : public LxoCopy {
public:
    LxpImport(const char* path, LxoWriteData* writer, const char* materialName, int uvIndex, bool perUv);

    uint32_t ChunkUsage() override { return LxpReaderChunkUsage(m_chunkId); }
    uint32_t ItemSubChunkUsage() override;
    LxResult ProcessItem(const char* type, const char* name, uint32_t id) override;
    LxResult ProcessItemEnd() override;
    LxResult ProcessItemLink(const char* name, uint32_t target, uint32_t index) override;
    LxResult ProcessItemGradient(const char* name, uint32_t envelope, uint32_t value, const char* first,
                                 const char* second) override;
    LxResult ProcessItemChannelString(const char* name, const char* value) override;
    LxResult ProcessEnvelope(uint32_t index, uint32_t type) override;

    uint32_t GetRemappedItemId(uint32_t presetId);
    uint32_t GetRemappedEnvelopeId(uint32_t presetIndex);

    bool HasShader() const { return m_hasShader; }
    uint32_t MaskLinkIndex() const { return m_maskLinkIndex; }

private:
    std::string MaskTag() const;

    LxResult m_subStatus = kLxoOk;
    const char* m_materialName;
    bool m_ptagWritten = false;
    uint32_t m_maskId = 0;
    int m_uvIndex;
    std::map<uint32_t, uint32_t> m_itemIds;
    std::map<uint32_t, uint32_t> m_envelopeIds;
    uint32_t m_maskLinkIndex = 0;
    bool m_hasShader = false;
    bool m_perUv;
    bool m_inMask = false;  // the mask item is being copied
};

class LxpTest : public LxoReader {
public:
    explicit LxpTest(const char* path) : LxoReader(path) {}

    // The preset rule, plus 'CHNM' so that CHAN values can be named.
    uint32_t ChunkUsage() override;
    LxResult ProcessItemChannelScalar(const char* name, uint16_t type, int32_t integer, float real,
                                      const char* text, const uint8_t* bytes, uint16_t length) override;
    LxResult ProcessItemChannelGeneral(uint32_t channel, uint16_t type, uint32_t envelope, int32_t integer,
                                       float real, const char* text) override;
    bool AreUvMapsNeeded();

private:
    LxResult Check(const char* name, uint16_t type, const char* text);

    bool m_found = false;
};
