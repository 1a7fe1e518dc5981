// LxoReader: the callback-driven reader of LXO scene files. It walks the file
// chunk by chunk, decodes every chunk and sub-chunk it knows into plain values
// and hands them to one virtual callback per kind of record; the defaults do
// nothing, subclasses override what they keep.
//
// Layout (big-endian throughout):
//   file       'FORM' U4 size 'LXOB', then chunks to the end of the file
//   chunk      ID4 id, U4 size, size bytes (no padding between chunks)
//   sub-chunk  ID4 id, U2 size, size bytes; inside ITEM, ENVL, ACTN, AANI and
//              REFS after their leading fields, up to the end of the chunk
//   VX         U2 when the first byte is not 0xFF, else U4 with the top byte
//              dropped (24-bit index)
//   S0         bytes up to and including a zero, plus a pad byte when that
//              count is odd
// The codec lives outside the kelvane namespace, reads through stdio and
// answers unsigned result codes; every read is bounded by what remains of
// its chunk and sub-chunk, and by what the file still holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ToolsModule/FourCC.h"

typedef uint32_t LXtID4;  // kelvane::xFourCC("LAYR") and so on
typedef uint32_t LxResult;

// Result codes of the codec (0 is success).
enum : LxResult {
    kLxoOk = 0,
    kLxoEndOfFile = 2,  // only between the reader's own operations
    kLxoOutOfMemory = 0x80000002,
    kLxoBadValueType = 0x80000003,
    kLxoCancelled = 0x80000007,
    kLxoNoFile = 0x80000009,
    kLxoReadError = 0x80000015,
};

// Answers of ChunkUsage and ItemSubChunkUsage.
enum LXChunkUsage : uint32_t {
    kLxoUsageProcess = 0,
    kLxoUsageSkip = 1,
    kLxoUsageCopy = 2,  // handled by the copying subclasses; skip here
};

typedef std::vector<std::string> LxoStringList;

struct LxoBulkBuffer;  // a decoding buffer, automatic when small

// The 'LAYR' payload; zero-filled first, so fields a short chunk lacks read 0.
struct LXtLayerChunk {
    uint16_t index;
    uint16_t flags;
    float pivot[3];
    char name[256];
    uint16_t parent;
    float values[5];
    uint32_t extra[6];         // first optional group
    uint32_t itemReferenceId;  // second optional group: the owning mesh item
    uint16_t tail[4];          // third optional group

    LXtLayerChunk() = default;
    // The writer's defaults for a new mesh layer (see LxoWriteData.cpp).
    LXtLayerChunk(uint16_t layerIndex, uint32_t itemId);
};

struct LXtSufaceInfo {
    uint32_t values[5];
};

struct LXtGroupInfo {
    uint32_t values[3];  // the second is an item reference id
};

struct LXtVertIndex {
    uint32_t index[3];
};

struct LXtPolyTag {
    uint32_t polygon;
    uint16_t tag;
};

// Usage rule of the preset readers: only 'ENVL', 'ITEM' and 'VRSN' are read.
uint32_t LxpReaderChunkUsage(LXtID4 id);

class LxoReader {
public:
    explicit LxoReader(const char* path);

    bool IsLxoValid() const { return m_file != nullptr; }
    LxResult ReadFile();

    LxResult ReadHeader();
    LxResult ReadSubHeader();
    LxResult ReadChunk();
    LxResult ReadItemSubChunk();
    LxResult ReadItemChunkData();
    LxResult ReadEnvelopeChunk();
    LxResult ReadActionChunk();
    LxResult ReadAudioChunk();

    LxResult ReadBytes(void* buffer, uint32_t n);
    LxResult ReadShort(uint16_t* buffer, uint32_t count);
    LxResult ReadLong(uint32_t* buffer, uint32_t count);
    LxResult ReadFloat(float* buffer, uint32_t count);
    LxResult ReadInt(int32_t* buffer, uint32_t count);
    LxResult ReadIndex(uint32_t* out);
    LxResult ReadIndex(uint32_t* out, uint32_t count);
    LxResult ReadString(char* buffer, uint32_t size);
    LxResult ReadValue(uint32_t type, int32_t* integer, float* real, char* string, uint32_t size);

    // Both fail with kLxoReadError when the file ends before the skipped bytes.
    LxResult SkipRestOfChunk();
    // skipped (optional) receives the number of bytes stepped over.
    LxResult SkipRestOfSubChunk(uint32_t* skipped = nullptr);

    // The index-th channel name, or an empty name outside the list.
    const char* GetChannelName(uint32_t index) const;

    // Callbacks, in this order (subclasses rely on it).
    virtual LxResult ProcessChunk(uint32_t usage);
    virtual LxResult ProcessItemSubChunk(uint32_t usage);
    virtual ~LxoReader();
    virtual uint32_t ChunkUsage() { return kLxoUsageProcess; }
    virtual uint32_t ItemSubChunkUsage() { return kLxoUsageProcess; }
    virtual LxResult ProcessHeader() { return kLxoOk; }
    virtual LxResult ProcessUnknown() { return kLxoOk; }
    virtual LxResult ProcessVersion(uint32_t, uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessAppVersion(uint32_t, uint32_t, uint32_t, uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessParent(const char*) { return kLxoOk; }
    virtual LxResult ProcessEncoding(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessSceneTag(uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessDescription(const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessChannelNames(uint32_t, const LxoStringList&) { return kLxoOk; }
    virtual LxResult ProcessBoundingBox(const float*, const float*) { return kLxoOk; }
    virtual LxResult ProcessPolyTags(LXtID4, uint32_t, const LXtPolyTag*) { return kLxoOk; }
    virtual LxResult ProcessTags(const LxoStringList&) { return kLxoOk; }
    virtual LxResult ProcessLayer(const LXtLayerChunk&) { return kLxoOk; }
    virtual LxResult ProcessSurfaceInfo(const LXtSufaceInfo&) { return kLxoOk; }
    virtual LxResult ProcessGroupInfo(const LXtGroupInfo&) { return kLxoOk; }
    virtual LxResult ProcessPoints(uint32_t, const float (*)[3]) { return kLxoOk; }
    virtual LxResult ProcessTriangles(uint32_t, const LXtVertIndex*) { return kLxoOk; }
    virtual LxResult ProcessTextTag(uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessPolygon(LXtID4, uint16_t, const uint32_t*, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessVectors(LXtID4, const char*, uint32_t, uint32_t, const float*) { return kLxoOk; }
    virtual LxResult ProcessVertexMap(LXtID4, const char*, uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessVertexMapFlags(const uint32_t*) { return kLxoOk; }
    virtual LxResult ProcessVertexMapEntry(uint32_t, uint32_t, const float*) { return kLxoOk; }
    virtual LxResult ProcessVertexDMapEntry(uint32_t, uint32_t, uint32_t, const float*) { return kLxoOk; }
    virtual LxResult ProcessEdgeMap(LXtID4, const char*, uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessEdgeDMapEntry(uint32_t, uint32_t, uint32_t, const float*) { return kLxoOk; }
    virtual LxResult ProcessPreview(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, const uint8_t*) { return kLxoOk; }
    virtual LxResult ProcessThumbnail(uint16_t, uint16_t, uint8_t, uint8_t, uint32_t, const uint8_t*) { return kLxoOk; }
    virtual LxResult ProcessBake(uint32_t, uint32_t, float, float) { return kLxoOk; }
    virtual LxResult ProcessRefs(uint32_t, const LxoStringList&) { return kLxoOk; }
    virtual LxResult ProcessRefDel(uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessRefOpt(uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessItem(const char*, const char*, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessItemEnd() { return kLxoOk; }
    virtual LxResult ProcessItemUnknown() { return kLxoOk; }
    virtual LxResult ProcessItemXref(uint32_t, const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessItemLayer(uint32_t, uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessItemId(const char*) { return kLxoOk; }
    virtual LxResult ProcessItemName(const char*) { return kLxoOk; }
    virtual LxResult ProcessItemIndex(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessItemLink(const char*, uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessItemBoundingBox(const float*, const float*) { return kLxoOk; }
    virtual LxResult ProcessChannelLink(const char*, const char*, uint32_t, const char*, uint32_t, uint32_t) {
        return kLxoOk;
    }
    virtual LxResult ProcessItemPackage(const char*, uint32_t, const uint8_t*) { return kLxoOk; }
    virtual LxResult ProcessItemGradient(const char*, uint32_t, uint32_t, const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessItemTag(uint32_t, const char*) { return kLxoOk; }
    virtual LxResult ProcessItemPreview(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t, const uint8_t*) {
        return kLxoOk;
    }
    virtual LxResult ProcessItemChannelScalar(const char*, uint16_t, int32_t, float, const char*, const uint8_t*,
                                              uint16_t) {
        return kLxoOk;
    }
    virtual LxResult ProcessItemChannelGeneral(uint32_t, uint16_t, uint32_t, int32_t, float, const char*) {
        return kLxoOk;
    }
    virtual LxResult ProcessItemChannelVector(const char*, uint16_t, uint16_t) { return kLxoOk; }
    virtual LxResult ProcessItemChannelVectorValue(const char*, uint16_t, int32_t, float, const char*) {
        return kLxoOk;
    }
    virtual LxResult ProcessItemChannelString(const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessCustomChannel(const char*, const char*, uint32_t, const uint8_t*) { return kLxoOk; }
    virtual LxResult ProcessUserChannel(const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessEnvelope(uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeUnknown() { return kLxoOk; }
    virtual LxResult ProcessEnvelopeEnd() { return kLxoOk; }
    virtual LxResult ProcessEnvelopeBehavior(uint16_t) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeTanIn(uint16_t, uint16_t, float, float, float) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeTanOut(uint32_t, uint16_t, uint16_t, float, float, float) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeKey(float, float) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeKey(float, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessEnvelopeFlag(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessAction(const char*, const char*, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessActionUnknown() { return kLxoOk; }
    virtual LxResult ProcessActionParent(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessActionItem(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessActionChannelGeneral(uint32_t, uint16_t, uint32_t, int32_t, float, const char*) {
        return kLxoOk;
    }
    virtual LxResult ProcessActionChannelName(const char*, uint16_t, uint32_t, int32_t, float, const char*) {
        return kLxoOk;
    }
    virtual LxResult ProcessActionChannelString(const char*, const char*) { return kLxoOk; }
    virtual LxResult ProcessActionGradient(uint32_t, const char*, uint32_t, uint32_t) { return kLxoOk; }
    virtual LxResult ProcessAudio() { return kLxoOk; }
    virtual LxResult ProcessAudioItem(uint32_t) { return kLxoOk; }
    virtual LxResult ProcessAudioSettings(uint16_t, uint16_t, uint16_t, float) { return kLxoOk; }

    // The 'TAGS' list read so far.
    const LxoStringList& TagList() const { return m_tags; }

    LxoReader(const LxoReader&) = delete;
    LxoReader& operator=(const LxoReader&) = delete;

protected:
    FILE* m_file = nullptr;
    LxoStringList m_channelNames;
    LxoStringList m_tags;
    uint32_t m_version = 0;  // first U4 of the last 'VRSN'

    LXtID4 m_chunkId = 0;
    uint32_t m_chunkSize = 0;
    uint32_t m_chunkRemaining = 0;
    int64_t m_chunkStart = 0;  // stream position before the chunk's header

    LXtID4 m_subId = 0;
    uint16_t m_subSize = 0;
    uint16_t m_subRemaining = 0;

    bool m_bulkOnHeap = false;

private:
    // Whether n bytes may be taken from the chunk (and the open sub-chunk).
    bool CanTake(uint64_t n) const;
    void Take(uint32_t n);
    int64_t BytesLeftInFile() const;
    // A read buffer of size bytes for data that takes backing bytes of the
    // chunk: fails before allocating when the chunk or the file holds less.
    LxResult TakeBulk(uint64_t size, uint64_t backing, LxoBulkBuffer& buffer);
    // n raw bytes of the chunk into a bulk buffer; *bytes is null when n is 0.
    LxResult ReadRawBlock(uint64_t n, LxoBulkBuffer& buffer, const uint8_t** bytes);
    // count big-endian words of width 2 or 4 bytes, turned into machine order.
    LxResult ReadWords(void* buffer, uint32_t count, uint32_t width);

    LxResult ReadPointsOrTriangles(bool points);
    LxResult ReadPolygons();
    LxResult ReadPolyTags();
    LxResult ReadVertexMap(int kind);
    LxResult ReadVectors();
    LxResult ReadImage(bool thumbnail);
    LxResult ReadLayer();
    LxResult ReadChannelNames();
    LxResult ReadTags();
    LxResult ReadRefs();
    LxResult ReadItem();
    LxResult ReadEnvelope();
    LxResult ReadAction();
    LxResult ReadAudio();
    LxResult ReadTextTags();
    LxResult ReadCustomChannel();
    LxResult ReadActionValue(uint16_t type, int32_t* integer, float* real, char* string, uint32_t size);

    int64_t m_fileSize = 0;
    bool m_subOpen = false;  // reads are also bounded by the sub-chunk
};
