// LxoWriteData: the output side of the LXO codec. It owns the file being
// written, puts big-endian U2/U4/I4/F4, VX and S0 fields into it, frames them
// as chunks (ID4, U4 size) and sub-chunks (ID4, U2 size) whose sizes are
// patched when they end, and keeps the tables every writer needs: channel
// names (indexed by CHAN), tags (indexed by PTAG), the item, envelope and
// layer counters, the video stills already written and the materials to write.
// The 'FORM' size is written last by the destructor as file length - 8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteRecords.h"
#include "ToolsModule/ByteOutput.h"

constexpr LxResult kLxoWriteError = 0x84000001;

typedef std::map<std::string, uint32_t> LxoIndexMap;  // byte-wise name order

// The index of text in map, 0 when absent.
uint16_t GetStringIndex(const LxoIndexMap& map, const char* text);

class LxoWriteData {
public:
    LxoWriteData(const char* path, const char* const* channelNames, uint32_t count);
    virtual ~LxoWriteData();

    bool IsOpen() const { return m_file != nullptr; }
    // Completes the 'FORM' size and closes the file (the destructor does it
    // too); kLxoWriteError when either failed or nothing was open.
    LxResult Close();

    uint16_t GetChannelIndex(const char* name) const;
    uint16_t GetTagIndex(const char* tag) const;
    static char* GetUvMapName(char* buffer, size_t size, const char* name, int index);

    LxResult WriteBytes(const void* bytes, size_t n);
    LxResult WriteShorts(const uint16_t* values, size_t count);
    LxResult WriteLongs(const uint32_t* values, size_t count);
    LxResult WriteInts(const int32_t* values, size_t count);
    LxResult WriteFloats(const float* values, size_t count);
    // Indexes of 2^24 or more have no VX form and are refused.
    LxResult WriteIndex(uint32_t index);
    LxResult WriteIndexes(const uint32_t* indexes, size_t count);
    LxResult WriteString(const char* text);

    LxResult BeginChunk(LXtID4 id);
    LxResult EndChunk();
    LxResult BeginSubChunk(LXtID4 id);
    // A payload of more than 65,535 bytes cannot be framed and is refused.
    LxResult EndSubChunk();

    LxResult WriteChannels();
    LxResult WriteChannels(const LxoStringList& names, uint32_t count);
    LxResult WriteTags();

    LxResult WriteItemHeader(const char* type, const char* name, uint32_t id);

    // The videoStill item of an image path, written once per path; 0 on failure.
    uint32_t WriteVideoStill(const char* path);
    LxResult WriteEnvironment(const LXtRenderSettings& settings);
    LxResult WriteMaterial(const LXtMaterial& material);
    // Every material of the table, in name order.
    LxResult WriteMaterials();

    // Merges the material's preset file into the output (once per UV map when
    // the preset projects by UV).
    LxResult WriteMaterialPreset(const LXtMaterial& material);

    // Enters a tag (index 0 until WriteTags numbers the table).
    void AddTag(const char* tag) { m_tags.emplace(tag ? tag : "", 0u); }
    const LxoIndexMap& Channels() const { return m_channels; }
    const LxoIndexMap& Tags() const { return m_tags; }
    std::map<std::string, uint32_t>& VideoStills() { return m_videoStills; }
    std::map<std::string, LXtMaterial>& Materials() { return m_materials; }

    uint32_t ItemCounter() const { return m_itemCounter; }
    uint32_t NextItemId() { return ++m_itemCounter; }
    uint32_t NextEnvelopeIndex() { return ++m_envelopeCounter; }
    uint32_t ShaderTreeRoot() const { return m_shaderRoot; }
    void SetShaderTreeRoot(uint32_t item) {
        m_shaderRoot = item;
        m_shaderLink = 0;
    }
    uint32_t TakeShaderLinkIndex() { return m_shaderLink++; }
    uint32_t& LayerCounter() { return m_layerCounter; }
    // Moves the layer counter on to the next mesh layer's index. A 'LAYR'
    // chunk holds the index in a U2 while the mesh item names it in a U4, so
    // past 0xFFFF the two would disagree: such a layer is refused
    // (kLxoBadValueType) and the counter stays.
    LxResult NextLayerIndex(uint32_t& index);
    LxResult Status() const { return m_status; }

    LxoWriteData(const LxoWriteData&) = delete;
    LxoWriteData& operator=(const LxoWriteData&) = delete;

protected:
    FILE* m_file = nullptr;
    long m_chunkSizePos = 0;
    long m_subSizePos = 0;
    LxResult m_status = kLxoOk;
    LxoIndexMap m_channels;
    std::map<std::string, uint32_t> m_videoStills;
    LxoIndexMap m_tags;
    std::map<std::string, LXtMaterial> m_materials;
    float m_brightestLight = 0.0f;
    float m_overcast = 0.0f;
    float m_sunDiscSize = 0.0f;
    uint32_t m_sunItem = 0;
    uint32_t m_itemCounter = 0;
    uint32_t m_shaderRoot = 0;
    uint32_t m_shaderLink = 0;
    uint32_t m_envelopeCounter = 0;
    uint32_t m_layerCounter = 0;

private:
    template <size_t Width>
    LxResult WriteWords(const void* values, size_t count);
    LxResult PatchSize(long position, uint64_t size, size_t width);
    // Output goes through a buffer of our own: chunk sizes are patched in it
    // while it still holds them, so the file sees few large writes instead of
    // a seek and a write for every size and every field.
    LxResult Put(const void* bytes, size_t n);
    // Out to the file once the buffer holds enough.
    LxResult Flushed() { return m_pending.Size() >= kFlushBytes ? Flush() : kLxoOk; }
    LxResult Flush();
    long Tell() const { return m_flushed + long(m_pending.Size()); }

    static constexpr size_t kFlushBytes = size_t(1) << 20;  // buffered output written out at a time
    kelvane::ByteOutput m_pending;  // the bytes after the first m_flushed of the file
    long m_flushed = 0;
};
