// LxoReader: decoding of LXO chunks and sub-chunks into callbacks. The layout
// is described in LxoReader.h; the tables of what each chunk holds are the
// switch statements below, one case per id.
#include "3DModule/IO/Lxo/LxoIo/LxoReader.h"

#include <sys/types.h>

#include <cstring>

#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XMemoryMacros.h"

using kelvane::xFourCC;

namespace {

// Bulk buffers up to this size live in automatic storage.
constexpr uint64_t kLocalBulkBytes = 100000;
// Sizes include the terminating zero, so up to 1,023 bytes of a string are kept; ReadString cuts
// longer ones.
constexpr uint32_t kStringSize = 1024;
constexpr uint32_t kShortStringSize = 512;

// The container header, which ReadFile treats apart from the other chunks.
constexpr LXtID4 kFormId = xFourCC("FORM");

// LXO stores the high byte first. Building the value from single bytes works on any host byte
// order and alignment: 12 34 gives 0x1234.
uint16_t BigEndian16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t BigEndian32(const uint8_t* p) {
    // The casts come before the shifts because a byte is promoted to signed int, and shifting 0x80
    // or more by 24 would not fit one.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The polygon types whose count word carries flags in its top 6 bits, and
// those followed by a U4 flags value.
bool PackedCurveType(LXtID4 type) { return type == xFourCC("CURV") || type == xFourCC("BEZR"); }
// For these types the count word holds the count alone, and the flags follow it as a separate U4.
bool FlaggedCurveType(LXtID4 type) { return type == xFourCC("BCRV") || type == xFourCC("HCRV"); }

}  // namespace

// Decoding storage: the automatic block when the data fits, else the core's heap.
struct LxoBulkBuffer {
    // Aligned because it is used as an array of floats, indices or LXtPolyTag records, not just as
    // bytes. Every instance takes 100,000 bytes of stack, which counts for code running on small
    // thread stacks.
    alignas(8) unsigned char local[kLocalBulkBytes];
    // Stays null while the local block is in use; set only by TakeBulk.
    void* heap = nullptr;
    // Where the decoded data goes: either local or heap. It is valid only as long as this object.
    void* data = nullptr;
    LxoBulkBuffer() = default;
    // Not copyable: data may point into the object's own local block, and two copies would free
    // the same heap block.
    LxoBulkBuffer(const LxoBulkBuffer&) = delete;
    LxoBulkBuffer& operator=(const LxoBulkBuffer&) = delete;
    // Releases the block on every way out, including the early error returns of the read methods.
    ~LxoBulkBuffer() { kelvane::xfree(heap); }
};

// The usage rule for material presets: envelopes and items are decoded, everything else is
// skipped. 'VRSN' is needed as well because the layout of 'ENVL' depends on the version it sets.
uint32_t LxpReaderChunkUsage(LXtID4 id) {
    static constexpr LXtID4 kRead[] = {xFourCC("ENVL"), xFourCC("ITEM"), xFourCC("VRSN")};
    for (LXtID4 read : kRead)
        if (id == read)
            return kLxoUsageProcess;
    return kLxoUsageSkip;
}

// A file that does not open leaves m_file null. The constructor cannot report that, so ReadFile
// returns kLxoNoFile later.
LxoReader::LxoReader(const char* path) {
    // Close-on-exec: a program started meanwhile must not keep the file open.
    m_file = path ? std::fopen(path, "rbe") : nullptr;
    if (!m_file) {
        std::printf("Error reading LXO file <%s>\n", path ? path : "");
        return;
    }
    // The size is taken once, so that declared lengths can be compared with what the file really
    // holds. If it cannot be found it becomes 0, and then bulk reads and skips of any length are
    // refused.
    if (fseeko(m_file, 0, SEEK_END) == 0)
        m_fileSize = ftello(m_file);
    if (m_fileSize < 0 || fseeko(m_file, 0, SEEK_SET) != 0)
        m_fileSize = 0;
}

LxoReader::~LxoReader() {
    if (m_file)
        std::fclose(m_file);
}

// ---- bounds ------------------------------------------------------------------------------

bool LxoReader::CanTake(uint64_t n) const {
    // Bytes inside an open sub-chunk also belong to the chunk around it, so both limits apply.
    // Without an open sub-chunk m_subRemaining may be stale and is not looked at.
    return n <= m_chunkRemaining && (!m_subOpen || n <= m_subRemaining);
}

// Books n consumed bytes. Callers must have asked CanTake first, since the unsigned counters would
// wrap. With 100 bytes left in the chunk and 20 in the sub-chunk, taking 4 leaves 96 and 16.
void LxoReader::Take(uint32_t n) {
    m_chunkRemaining -= n;
    if (m_subOpen)
        m_subRemaining = uint16_t(m_subRemaining - n);
}

// Returns 0 when the position is unknown or past the end, so the comparisons that use it fail
// instead of passing.
int64_t LxoReader::BytesLeftInFile() const {
    const int64_t at = ftello(m_file);
    return at < 0 || at > m_fileSize ? 0 : m_fileSize - at;
}

// Only prepares storage and consumes nothing. size is what the decoded data needs in memory,
// backing the bytes it will be read from. Checking backing against the chunk and the file first
// means that a chunk claiming gigabytes in a short file fails before any memory is requested.
LxResult LxoReader::TakeBulk(uint64_t size, uint64_t backing, LxoBulkBuffer& buffer) {
    if (!m_file || !CanTake(backing) || int64_t(backing) > BytesLeftInFile())
        return kLxoReadError;
    // Small data uses the block inside buffer and needs no allocation; m_bulkOnHeap records which
    // way was taken.
    if (size <= kLocalBulkBytes) {
        m_bulkOnHeap = false;
        buffer.data = buffer.local;
        return kLxoOk;
    }
    buffer.heap = kelvane::xmalloc(size_t(size));
    if (!buffer.heap)
        return kLxoOutOfMemory;
    m_bulkOnHeap = true;
    buffer.data = buffer.heap;
    return kLxoOk;
}

// Reads n bytes that need no conversion. With n = 0 it succeeds and leaves *bytes null, so
// callbacks must accept a null pointer with length 0. The pointer dies with buffer, so a callback
// that wants the data later has to copy it.
LxResult LxoReader::ReadRawBlock(uint64_t n, LxoBulkBuffer& buffer, const uint8_t** bytes) {
    *bytes = nullptr;
    if (n == 0)
        return kLxoOk;
    LxResult result = TakeBulk(n, n, buffer);
    if (result == kLxoOk)
        result = ReadBytes(buffer.data, uint32_t(n));
    if (result == kLxoOk)
        *bytes = static_cast<const uint8_t*>(buffer.data);
    return result;
}

// ---- primitive reads ---------------------------------------------------------------------

LxResult LxoReader::ReadBytes(void* buffer, uint32_t n) {
    // Nearly all chunk data passes through here or ReadString, which is what keeps the counters in
    // step with the file position.
    if (!m_file || !CanTake(n))
        return kLxoReadError;
    if (n == 0)
        return kLxoOk;
    // A short read returns before Take, so afterwards the counters no longer match the position.
    // The error therefore has to end the read.
    if (std::fread(buffer, 1, n, m_file) != n)
        return kLxoReadError;
    Take(n);
    return kLxoOk;
}

LxResult LxoReader::ReadWords(void* buffer, uint32_t count, uint32_t width) {
    // Multiplied in 64 bits: 0x40000000 words of 4 bytes would come to 0 in 32 bits and pass the
    // check.
    if (!CanTake(uint64_t(count) * width))
        return kLxoReadError;
    // The product now fits 32 bits, because it was just compared with the 32-bit chunk counter.
    const LxResult result = ReadBytes(buffer, count * width);
    if (result != kLxoOk)
        return result;
    // Each word is rebuilt from its own bytes, so converting in place is safe.
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        if (width == 2)
            static_cast<uint16_t*>(buffer)[i] = BigEndian16(bytes + 2 * i);
        else
            static_cast<uint32_t*>(buffer)[i] = BigEndian32(bytes + 4 * i);
    }
    return kLxoOk;
}

LxResult LxoReader::ReadShort(uint16_t* buffer, uint32_t count) { return ReadWords(buffer, count, 2); }

LxResult LxoReader::ReadLong(uint32_t* buffer, uint32_t count) { return ReadWords(buffer, count, 4); }

// Only the byte order is changed; the bit pattern is kept and is not converted from an integer
// value.
LxResult LxoReader::ReadFloat(float* buffer, uint32_t count) {
    static_assert(sizeof(float) == sizeof(uint32_t), "F4 is read as a U4");
    return ReadLong(reinterpret_cast<uint32_t*>(buffer), count);
}

LxResult LxoReader::ReadInt(int32_t* buffer, uint32_t count) {
    return ReadLong(reinterpret_cast<uint32_t*>(buffer), count);
}

// Reads an index of variable length. Two bytes are enough up to 0xFEFF (65,279); a first byte of
// 0xFF announces a four-byte form whose other three bytes are the value. So 12 34 is 0x1234, and
// FF 01 00 00 is 65,536.
LxResult LxoReader::ReadIndex(uint32_t* out) {
    uint8_t bytes[4];
    LxResult result = ReadBytes(bytes, 2);
    if (result != kLxoOk)
        return result;
    if (bytes[0] != 0xFF) {
        *out = BigEndian16(bytes);
        return kLxoOk;
    }
    // Reads the rest of the long form behind the two bytes already held.
    result = ReadBytes(bytes + 2, 2);
    if (result != kLxoOk)
        return result;
    *out = (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    return kLxoOk;
}

// Stops at the first index that cannot be read; the entries before it are already filled in.
LxResult LxoReader::ReadIndex(uint32_t* out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (ReadIndex(out + i) != kLxoOk)
            return kLxoReadError;
    return kLxoOk;
}

// Reads up to the terminating zero even when the buffer is full, so that the next field starts at
// the right place. Strings occupy an even number of bytes: with size 4, "abcdef" is stored as
// "abc", 7 bytes are consumed and then one pad byte.
LxResult LxoReader::ReadString(char* buffer, uint32_t size) {
    if (!m_file || size == 0)
        return kLxoReadError;
    // Set in advance so that a cut string is terminated; at most size - 1 bytes are stored below
    // this one.
    buffer[size - 1] = 0;
    uint32_t stored = 0;
    // Counts the zero and the bytes left out too, because the padding depends on the length in the
    // file and not on what was kept.
    uint32_t consumed = 0;
    int firstLeftOut = -1;  // the first byte the buffer had no room for
    for (;;) {
        // A string never runs past its chunk or sub-chunk.
        if (!CanTake(1))
            return kLxoReadError;
        const int c = std::fgetc(m_file);
        if (c == EOF)
            return kLxoReadError;
        Take(1);
        ++consumed;
        if (stored < size - 1)
            buffer[stored++] = char(c);
        else if (firstLeftOut < 0)
            firstLeftOut = c;
        if (c == 0)
            break;
    }
    // A string cut inside a character ends before it, so that a long name
    // stays UTF-8: a continuation byte at the cut means the character began
    // at the last lead byte kept. Bytes that are no UTF-8 are kept as read.
    if (firstLeftOut > 0 && (firstLeftOut & 0xC0) == 0x80) {
        // Steps back over continuation bytes to the start of the character that was cut. With size
        // 5 and "ab" followed by E2 82 AC, the buffer holds a, b, E2, 82 and AC is left out; end
        // goes from 4 to 3, the lead byte E2 is replaced by zero, and "ab" remains.
        uint32_t end = stored;
        while (end > 0 && (static_cast<unsigned char>(buffer[end - 1]) & 0xC0) == 0x80)
            --end;
        if (end > 0 && static_cast<unsigned char>(buffer[end - 1]) >= 0xC0)
            buffer[end - 1] = 0;
    }
    // A pad byte that the chunk no longer holds is taken as missing, not as an error.
    if ((consumed & 1) && CanTake(1)) {
        if (std::fgetc(m_file) == EOF)
            return kLxoReadError;
        Take(1);
    }
    return kLxoOk;
}

// Reads one value and sets only the output that matches the type; callers preset the others and
// pass all of them to their callback. Bit 0x20 is ignored, so 0x21 reads as 1. Types 17, 18 and 19
// are 1, 2 and 3 with the envelope bit 0x10.
LxResult LxoReader::ReadValue(uint32_t type, int32_t* integer, float* real, char* string, uint32_t size) {
    switch (type & ~0x20u) {
    case 1:
    case 17:
        return ReadInt(integer, 1);
    case 2:
    case 18:
    case 0x4E56:
        return ReadFloat(real, 1);
    case 3:
    case 19:
        return ReadString(string, size);
    default:
        // Nothing is consumed here, and the error travels up and ends the whole read.
        return kLxoBadValueType;
    }
}

// Moves to the end of the chunk however much of it was used, so callers need not consume it
// completely. A second call finds 0 bytes left and does nothing.
LxResult LxoReader::SkipRestOfChunk() {
    if (!m_file)
        return kLxoReadError;
    const uint32_t n = m_chunkRemaining;
    // Cleared before the seek, so the chunk counts as finished even if the seek fails.
    m_chunkRemaining = 0;
    m_subOpen = false;
    if (n == 0)
        return kLxoOk;
    // Seeking past the end succeeds silently; a cut file must not.
    if (int64_t(n) > BytesLeftInFile() || fseeko(m_file, off_t(n), SEEK_CUR) != 0)
        return kLxoReadError;
    return kLxoOk;
}

// Closes the sub-chunk and reports through skipped, when given, how many bytes had not been read.
LxResult LxoReader::SkipRestOfSubChunk(uint32_t* skipped) {
    const uint32_t n = m_subRemaining;
    if (skipped)
        *skipped = n;
    // From here on reads are limited by the chunk alone, as the next sub-chunk header requires.
    m_subOpen = false;
    m_subRemaining = 0;
    if (!m_file || n > m_chunkRemaining)
        return kLxoReadError;
    // Unread bytes of the sub-chunk are unread bytes of the chunk too; without this the loops over
    // m_chunkRemaining would run past the real end.
    m_chunkRemaining -= n;
    if (n && (int64_t(n) > BytesLeftInFile() || fseeko(m_file, off_t(n), SEEK_CUR) != 0))
        return kLxoReadError;
    return kLxoOk;
}

// The table is filled by 'CHNM', so before that chunk, or for an index beyond it, the result is an
// empty string and not null.
const char* LxoReader::GetChannelName(uint32_t index) const {
    return index < m_channelNames.size() ? m_channelNames[index].c_str() : "";
}

// ---- headers and the file loop -----------------------------------------------------------

LxResult LxoReader::ReadHeader() {
    if (!m_file)
        return kLxoReadError;
    // No sub-chunk outlives its chunk; a leftover flag would limit the reads of the next one.
    m_subOpen = false;
    m_chunkStart = ftello(m_file);
    uint8_t header[8];
    // Read with fread directly, because the remaining-byte counters still describe the previous
    // chunk.
    const size_t idBytes = std::fread(header, 1, 4, m_file);
    // Nothing at all is the end of the file; part of an id is a cut file.
    if (idBytes == 0)
        return kLxoEndOfFile;
    if (idBytes != 4 || std::fread(header + 4, 1, 4, m_file) != 4)
        return kLxoReadError;
    m_chunkId = BigEndian32(header);
    // m_chunkSize keeps the declared size, while m_chunkRemaining is counted down by every read.
    m_chunkSize = m_chunkRemaining = BigEndian32(header + 4);
    // The callback sees the id and size before any content; a result other than kLxoOk ends the
    // read.
    return ProcessHeader();
}

LxResult LxoReader::ReadSubHeader() {
    // Closed first, so that the six header bytes count against the chunk alone.
    m_subOpen = false;
    uint8_t header[6];
    // Inside a chunk a sub-chunk header that is not there whole is a cut chunk.
    if (ReadBytes(header, 6) != kLxoOk)
        return kLxoReadError;
    m_subId = BigEndian32(header);
    m_subSize = m_subRemaining = BigEndian16(header + 4);
    // Compared after the header was taken: with 50 bytes left before it, a size of 44 still fits
    // and 45 is refused.
    if (m_subSize > m_chunkRemaining)
        return kLxoReadError;
    // Opened only once the size has been checked, so reads are never limited by an invalid size.
    m_subOpen = true;
    return kLxoOk;
}

// Drives the whole read: header, ChunkUsage, ProcessChunk, skip to the next chunk. Any result
// other than kLxoOk from a callback stops it and is returned, which is how LxpTest ends early.
// Running out of chunks is the normal end and becomes kLxoOk.
LxResult LxoReader::ReadFile() {
    if (!m_file)
        return kLxoNoFile;
    LxResult result;
    for (;;) {
        result = ReadHeader();
        if (result != kLxoOk)
            break;
        // Only the type is consumed, so the chunks inside the container follow in this same loop.
        if (m_chunkId == kFormId) {
            // The form type is not checked and the form size is ignored.
            uint8_t formType[4];
            if (std::fread(formType, 1, 4, m_file) != 4) {
                result = kLxoReadError;
                break;
            }
            continue;
        }
        // ChunkUsage is asked after the header was read, so an override can decide by m_chunkId.
        result = ProcessChunk(ChunkUsage());
        if (result == kLxoOk)
            result = SkipRestOfChunk();
        if (result != kLxoOk)
            break;
    }
    return result == kLxoEndOfFile ? kLxoOk : result;
}

// The base class only decodes or skips. A request to copy is handled by LxoCopy, which overrides
// this.
LxResult LxoReader::ProcessChunk(uint32_t usage) { return usage == kLxoUsageProcess ? ReadChunk() : kLxoOk; }

LxResult LxoReader::ProcessItemSubChunk(uint32_t usage) {
    return usage == kLxoUsageProcess ? ReadItemChunkData() : kLxoOk;
}

// ---- top-level chunks --------------------------------------------------------------------

LxResult LxoReader::ReadChunk() {
    // Asked once per decoded chunk, so a very large chunk is finished before a cancellation takes
    // effect.
    if (ShouldCancelThread(0))
        return kLxoCancelled;
    // Strings reach the callbacks as pointers into these local buffers; a callback that keeps one
    // must copy it.
    char first[kStringSize];
    char second[kStringSize];
    uint32_t u[5] = {};
    float f[6] = {};
    LxResult r = kLxoOk;
    switch (m_chunkId) {
    case xFourCC("VRSN"):
        if ((r = ReadLong(u, 2)) == kLxoOk && (r = ReadString(first, kStringSize)) == kLxoOk) {
            // Stored before the callback because ReadEnvelope depends on it. An envelope that
            // comes before 'VRSN' is read with the initial value.
            m_version = u[0];
            r = ProcessVersion(u[0], u[1], first);
        }
        break;
    case xFourCC("APPV"):
        if ((r = ReadLong(u, 4)) == kLxoOk && (r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessAppVersion(u[0], u[1], u[2], u[3], first);
        break;
    case xFourCC("ENCO"):
        if ((r = ReadLong(u, 1)) == kLxoOk)
            r = ProcessEncoding(u[0]);
        break;
    case xFourCC("PRNT"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessParent(first);
        break;
    case xFourCC("STAG"):
        if ((r = ReadLong(u, 1)) == kLxoOk && (r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessSceneTag(u[0], first);
        break;
    case xFourCC("DESC"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadString(second, kStringSize)) == kLxoOk)
            r = ProcessDescription(first, second);
        break;
    case xFourCC("CHNM"):
        r = ReadChannelNames();
        break;
    case xFourCC("TAGS"):
        r = ReadTags();
        break;
    case xFourCC("BBOX"):
        // Two corners of three floats each, passed as two pointers into the same array.
        if ((r = ReadFloat(f, 6)) == kLxoOk)
            r = ProcessBoundingBox(f, f + 3);
        break;
    case xFourCC("LAYR"):
        r = ReadLayer();
        break;
    case xFourCC("3SRF"):
        if ((r = ReadLong(u, 5)) == kLxoOk) {
            LXtSufaceInfo info;
            std::memcpy(info.values, u, sizeof info.values);
            r = ProcessSurfaceInfo(info);
        }
        break;
    case xFourCC("3GRP"):
        if ((r = ReadLong(u, 3)) == kLxoOk) {
            LXtGroupInfo info;
            std::memcpy(info.values, u, sizeof info.values);
            r = ProcessGroupInfo(info);
        }
        break;
    // Both kinds arrive at ProcessPoints; a callback that needs to tell them apart can look at
    // m_chunkId.
    case xFourCC("PNTS"):
    case xFourCC("VRTS"):
        r = ReadPointsOrTriangles(true);
        break;
    case xFourCC("TRIS"):
        r = ReadPointsOrTriangles(false);
        break;
    case xFourCC("POLS"):
        r = ReadPolygons();
        break;
    case xFourCC("PTAG"):
        r = ReadPolyTags();
        break;
    case xFourCC("TTGS"):
        r = ReadTextTags();
        break;
    case xFourCC("VMAP"):
        r = ReadVertexMap(0);
        break;
    case xFourCC("VMAD"):
        r = ReadVertexMap(1);
        break;
    case xFourCC("VMED"):
        r = ReadVertexMap(2);
        break;
    case xFourCC("VMPA"):
        if ((r = ReadLong(u, 2)) == kLxoOk)
            r = ProcessVertexMapFlags(u);
        break;
    case xFourCC("VVEC"):
        r = ReadVectors();
        break;
    case xFourCC("PRVW"):
        r = ReadImage(false);
        break;
    case xFourCC("THUM"):
        r = ReadImage(true);
        break;
    case xFourCC("BAKE"):
        if ((r = ReadLong(u, 2)) == kLxoOk && (r = ReadFloat(f, 2)) == kLxoOk)
            r = ProcessBake(u[0], u[1], f[0], f[1]);
        break;
    case xFourCC("REFS"):
        r = ReadRefs();
        break;
    case xFourCC("ITEM"):
        r = ReadItem();
        break;
    case xFourCC("ENVL"):
        r = ReadEnvelope();
        break;
    case xFourCC("ACTN"):
        r = ReadAction();
        break;
    case xFourCC("AANI"):
        r = ReadAudio();
        break;
    default:
        // Unknown ids are no error: the callback may look at the data, and the rest is skipped
        // below.
        r = ProcessUnknown();
        break;
    }
    // Also covers callbacks and layouts that leave bytes at the end. After an error the position
    // is uncertain, so nothing is skipped.
    return r == kLxoOk ? SkipRestOfChunk() : r;
}

// Points and triangles both have 12 bytes per element, so one routine reads them as U4 words and
// only the callback type differs. Coordinates are passed as stored; the z sign that LxoPointsChunk
// changes is not changed back here.
LxResult LxoReader::ReadPointsOrTriangles(bool points) {
    const uint32_t n = m_chunkRemaining;
    if (n == 0)
        return kLxoOk;
    // Bytes that do not make up a whole element are left to the final skip: 100 bytes give 8
    // elements, and 4 bytes remain.
    const uint32_t count = n / 12;
    LxoBulkBuffer buffer;
    LxResult r = TakeBulk(uint64_t(count) * 12, n, buffer);
    if (r == kLxoOk)
        r = ReadLong(static_cast<uint32_t*>(buffer.data), count * 3);
    if (r != kLxoOk)
        return r;
    if (points)
        return ProcessPoints(count, static_cast<const float(*)[3]>(buffer.data));
    return ProcessTriangles(count, static_cast<const LXtVertIndex*>(buffer.data));
}

LxResult LxoReader::ReadPolygons() {
    LXtID4 type;
    LxResult r = ReadLong(&type, 1);
    if (r != kLxoOk || m_chunkRemaining == 0)
        return r;
    // Every VX takes at least 2 bytes and becomes a 4-byte index.
    LxoBulkBuffer buffer;
    // The buffer is sized once for the worst case and used again for each polygon. For 1,000 bytes
    // left, at most 500 two-byte indices can follow, which need 2,000 bytes in memory.
    if ((r = TakeBulk(uint64_t(m_chunkRemaining) * 2, m_chunkRemaining, buffer)) != kLxoOk)
        return r;
    uint32_t* indices = static_cast<uint32_t*>(buffer.data);
    while (m_chunkRemaining > 0) {
        uint32_t flags = 0;
        uint16_t word;
        if ((r = ReadShort(&word, 1)) != kLxoOk)
            return r;
        uint16_t count = word;
        if (PackedCurveType(type)) {
            // For example, 0x0C05 splits into flags 3 and count 5.
            flags = word >> 10;
            count = word & 0x3FF;
        } else if (FlaggedCurveType(type) && (r = ReadLong(&flags, 1)) != kLxoOk) {
            return r;
        }
        // A count larger than the data behind it fails in ReadIndex when the chunk runs out,
        // before the buffer could overflow, since each index stored has used at least 2 of the
        // bytes the buffer was sized for.
        if (ReadIndex(indices, count) != kLxoOk)
            return kLxoReadError;
        // The next polygon overwrites indices, so the callback must copy what it wants to keep.
        if ((r = ProcessPolygon(type, count, indices, flags)) != kLxoOk)
            return r;
    }
    return kLxoOk;
}

LxResult LxoReader::ReadPolyTags() {
    LXtID4 type;
    LxResult r = ReadLong(&type, 1);
    if (r != kLxoOk || m_chunkRemaining == 0)
        return r;
    // Each entry takes at least 4 bytes of the chunk and 8 of the buffer.
    LxoBulkBuffer buffer;
    if ((r = TakeBulk(uint64_t(m_chunkRemaining) * 2, m_chunkRemaining, buffer)) != kLxoOk)
        return r;
    LXtPolyTag* tags = static_cast<LXtPolyTag*>(buffer.data);
    // Counts complete entries only; it is raised after both fields of a record have been stored.
    uint32_t count = 0;
    while (m_chunkRemaining > 0) {
        uint32_t polygon;
        uint16_t tag;
        // A partial last entry ends the list; the callback gets the whole ones.
        if (ReadIndex(&polygon) != kLxoOk || ReadShort(&tag, 1) != kLxoOk)
            break;
        tags[count].polygon = polygon;
        tags[count].tag = tag;
        ++count;
    }
    // The list is passed in one call, unlike polygons, and lives only for the duration of that
    // call.
    return ProcessPolyTags(type, count, tags);
}

// Value and text pairs up to the end of the chunk, one callback for each pair.
LxResult LxoReader::ReadTextTags() {
    char text[kStringSize];
    while (m_chunkRemaining > 0) {
        uint32_t value;
        LxResult r = ReadLong(&value, 1);
        if (r == kLxoOk)
            r = ReadString(text, kStringSize);
        if (r == kLxoOk)
            r = ProcessTextTag(value, text);
        if (r != kLxoOk)
            return r;
    }
    return kLxoOk;
}

// kind: 0 'VMAP' (one index), 1 'VMAD', 2 'VMED' (two indices).
LxResult LxoReader::ReadVertexMap(int kind) {
    LXtID4 type;
    uint16_t dimension;
    char name[kStringSize];
    LxResult r = ReadLong(&type, 1);
    if (r == kLxoOk)
        r = ReadShort(&dimension, 1);
    if (r == kLxoOk)
        r = ReadString(name, kStringSize);
    if (r != kLxoOk)
        return r;
    // Smallest size of an entry, with two-byte indices. The division below therefore gives an
    // upper bound for the number of entries: with dimension 2 a 'VMAP' entry takes 10 bytes, so
    // 100 bytes hold at most 10, and fewer if some indices use the long form.
    const uint32_t entrySize = 4u * dimension + (kind == 0 ? 2u : 4u);
    const uint32_t estimate = m_chunkRemaining / entrySize;
    // Announces the map before its entries, even when there are none. The estimate suits reserving
    // space but not as an exact count.
    r = kind == 2 ? ProcessEdgeMap(type, name, estimate, dimension)
                  : ProcessVertexMap(type, name, estimate, dimension);
    if (r != kLxoOk || m_chunkRemaining == 0)
        return r;
    LxoBulkBuffer buffer;
    // Holds the floats of a single entry and is used again for each one, so memory depends on the
    // dimension and not on the size of the map.
    if ((r = TakeBulk(uint64_t(dimension) * 4, uint64_t(dimension) * 4, buffer)) != kLxoOk)
        return r;
    float* values = static_cast<float*>(buffer.data);
    while (m_chunkRemaining > 0) {
        uint32_t first;
        uint32_t second = 0;
        // The second index exists only in the two-index kinds; for 'VMAP' it stays 0 and is not
        // passed on.
        if ((r = ReadIndex(&first)) != kLxoOk || (kind != 0 && (r = ReadIndex(&second)) != kLxoOk) ||
            (r = ReadFloat(values, dimension)) != kLxoOk)
            return r;
        if (kind == 0)
            r = ProcessVertexMapEntry(dimension, first, values);
        else if (kind == 1)
            r = ProcessVertexDMapEntry(dimension, first, second, values);
        else
            r = ProcessEdgeDMapEntry(dimension, first, second, values);
        if (r != kLxoOk)
            return r;
    }
    return kLxoOk;
}

LxResult LxoReader::ReadVectors() {
    LXtID4 type;
    uint32_t dimension;
    char name[kStringSize];
    LxResult r = ReadLong(&type, 1);
    if (r == kLxoOk)
        r = ReadLong(&dimension, 1);
    if (r == kLxoOk)
        r = ReadString(name, kStringSize);
    if (r != kLxoOk || m_chunkRemaining == 0)
        return r;
    // The number of floats comes from the bytes present, as the chunk declares only the dimension.
    const uint32_t floats = m_chunkRemaining / 4;
    LxoBulkBuffer buffer;
    if ((r = TakeBulk(uint64_t(floats) * 4, m_chunkRemaining, buffer)) != kLxoOk ||
        (r = ReadFloat(static_cast<float*>(buffer.data), floats)) != kLxoOk)
        return r;
    // Dimension 0 declares no vectors: none are passed.
    const uint32_t vectors = dimension ? floats / dimension : 0;
    // An incomplete last vector is not counted: 10 floats with dimension 3 are passed as 3
    // vectors.
    return ProcessVectors(type, name, vectors, dimension, static_cast<const float*>(buffer.data));
}

// Shared by preview and thumbnail. Both start with two U2 values; the preview goes on with two U4,
// the thumbnail with two single bytes, and the rest of the chunk is the image. An image without
// data produces no callback.
LxResult LxoReader::ReadImage(bool thumbnail) {
    uint16_t size[2];
    uint32_t values[2] = {};
    uint8_t small[2] = {};
    LxResult r = ReadShort(size, 2);
    if (r == kLxoOk)
        r = thumbnail ? ReadBytes(small, 2) : ReadLong(values, 2);
    if (r != kLxoOk || m_chunkRemaining == 0)
        return r;
    LxoBulkBuffer buffer;
    // Saved first, because ReadRawBlock counts m_chunkRemaining down and the callback needs the
    // original length.
    const uint32_t n = m_chunkRemaining;
    const uint8_t* bytes;
    if ((r = ReadRawBlock(n, buffer, &bytes)) != kLxoOk)
        return r;
    if (thumbnail)
        return ProcessThumbnail(size[0], size[1], small[0], small[1], n, bytes);
    return ProcessPreview(size[0], size[1], values[0], values[1], n, bytes);
}

LxResult LxoReader::ReadLayer() {
    LXtLayerChunk layer;
    // Zeroes the record so that optional groups absent from the chunk arrive as 0 instead of stale
    // memory.
    std::memset(&layer, 0, sizeof layer);
    LxResult r = ReadShort(&layer.index, 1);
    if (r == kLxoOk)
        r = ReadShort(&layer.flags, 1);
    if (r == kLxoOk)
        r = ReadFloat(layer.pivot, 3);
    if (r == kLxoOk)
        r = ReadString(layer.name, sizeof layer.name);
    if (r == kLxoOk)
        r = ReadShort(&layer.parent, 1);
    if (r == kLxoOk)
        r = ReadFloat(layer.values, 5);
    // The three trailing groups are optional, each read only while bytes remain.
    if (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadLong(layer.extra, 6);
    if (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadLong(&layer.itemReferenceId, 1);
    if (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadShort(layer.tail, 4);
    return r == kLxoOk ? ProcessLayer(layer) : r;
}

// Channel indexes are positions in m_channelNames. Names are appended, so a second 'CHNM' would
// extend the table and not replace it.
LxResult LxoReader::ReadChannelNames() {
    uint32_t count;
    LxResult r = ReadLong(&count, 1);
    if (r != kLxoOk)
        return r;
    char name[kStringSize];
    // The declared count bounds the loop only; the names read fill the list.
    for (uint32_t i = 0; i < count; ++i) {
        // A list that ends early is accepted: if 500 names are declared and 20 are present, 20 are
        // kept. The callback still gets 500 as count, so it must go by the size of the list.
        if (ReadString(name, kStringSize) != kLxoOk)
            break;
        m_channelNames.push_back(name);
    }
    return ProcessChannelNames(count, m_channelNames);
}

// Has no count; strings are read until the chunk is used up. Unlike the channel names, a string
// that is cut short is an error here.
LxResult LxoReader::ReadTags() {
    char tag[kStringSize];
    while (m_chunkRemaining > 0) {
        const LxResult r = ReadString(tag, kStringSize);
        if (r != kLxoOk)
            return r;
        m_tags.push_back(tag);
    }
    return ProcessTags(m_tags);
}

LxResult LxoReader::ReadRefs() {
    uint32_t count;
    LxResult r = ReadLong(&count, 1);
    if (r != kLxoOk)
        return r;
    char text[kStringSize];
    LxoStringList list;
    for (uint32_t i = 0; i < count; ++i) {
        if (ReadString(text, kStringSize) != kLxoOk)
            break;
        list.push_back(text);
    }
    // The list of references is reported before the sub-chunks that refer to its entries by index.
    if ((r = ProcessRefs(count, list)) != kLxoOk)
        return r;
    while (m_chunkRemaining > 0) {
        uint32_t index;
        if ((r = ReadSubHeader()) != kLxoOk || (r = ReadLong(&index, 1)) != kLxoOk)
            return r;
        // A sub-chunk with an index outside the declared count, or with an unknown id, is passed
        // over without an error.
        if (index < count && m_subId == xFourCC("LOPT")) {
            if ((r = ReadString(text, kStringSize)) != kLxoOk || (r = ProcessRefOpt(index, text)) != kLxoOk)
                return r;
        } else if (index < count && m_subId == xFourCC("IDEL")) {
            // This kind can hold several strings; each one is reported on its own with the same
            // index.
            while (m_subRemaining > 0)
                if ((r = ReadString(text, kStringSize)) != kLxoOk || (r = ProcessRefDel(index, text)) != kLxoOk)
                    return r;
        }
        if ((r = SkipRestOfSubChunk()) != kLxoOk)
            return r;
    }
    return kLxoOk;
}

// ---- items -------------------------------------------------------------------------------

LxResult LxoReader::ReadItem() {
    char type[kShortStringSize];
    char name[kStringSize];
    uint32_t id;
    LxResult r = ReadString(type, kShortStringSize);
    if (r == kLxoOk)
        r = ReadString(name, kStringSize);
    if (r == kLxoOk)
        r = ReadLong(&id, 1);
    // Comes before the sub-chunks, so a subclass can open its output item or set its state, as
    // LxoCopy and LxpImport do.
    if (r == kLxoOk)
        r = ProcessItem(type, name, id);
    while (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadItemSubChunk();
    // The end callback runs only if the whole item was read without an error; a subclass cannot
    // rely on it for clean-up.
    return r == kLxoOk ? ProcessItemEnd() : r;
}

LxResult LxoReader::ReadItemSubChunk() {
    LxResult r = ReadSubHeader();
    // Usage is decided for each sub-chunk, after its header, so ItemSubChunkUsage can test
    // m_subId.
    if (r == kLxoOk)
        r = ProcessItemSubChunk(ItemSubChunkUsage());
    // Whatever a callback or a skipped sub-chunk left unread is passed over here, so the next
    // header is found in the right place.
    return r == kLxoOk ? SkipRestOfSubChunk() : r;
}

LxResult LxoReader::ReadCustomChannel() {
    char first[kStringSize];
    char second[kStringSize];
    LxResult r = ReadString(first, kStringSize);
    if (r == kLxoOk)
        r = ReadString(second, kStringSize);
    if (r != kLxoOk || m_subRemaining == 0)
        return r;
    uint32_t n = m_subRemaining;
    // The raw data is padded to an even count past the declared size; the
    // size grows to cover the pad, unless that would wrap its 16 bits.
    if ((n & 1) && m_subSize < 0xFFFF) {
        // Both sub-chunk counters grow together: for 5 declared bytes, 6 are read and 6 are
        // reported. If the chunk has no such extra byte, ReadRawBlock fails on the chunk limit.
        ++m_subSize;
        ++m_subRemaining;
        ++n;
    }
    LxoBulkBuffer buffer;
    const uint8_t* bytes;
    if ((r = ReadRawBlock(n, buffer, &bytes)) != kLxoOk)
        return r;
    return ProcessCustomChannel(first, second, n, bytes);
}

LxResult LxoReader::ReadItemChunkData() {
    char first[kStringSize];
    char second[kStringSize];
    char value[kStringSize];
    uint32_t u[3] = {};
    float f[6] = {};
    uint16_t s[2] = {};
    int32_t integer = 0;
    float real = 0.0f;
    // Integer and float values are reported along with this text, so it must be a valid empty
    // string when no text is read.
    value[0] = 0;
    LxResult r = kLxoOk;
    switch (m_subId) {
    case xFourCC("BBOX"):
        if ((r = ReadFloat(f, 6)) == kLxoOk)
            r = ProcessItemBoundingBox(f, f + 3);
        break;
    // For example, 00 05 00 11 00 02 00 00 00 07 is channel 5, type 0x11, envelope 2 and integer
    // 7. Without bit 0x10 the envelope is reported as 0.
    case xFourCC("CHAN"):
        // Bit 0x10 of the type announces an envelope index before the value.
        if ((r = ReadIndex(&u[0])) == kLxoOk && (r = ReadShort(s, 1)) == kLxoOk &&
            (!(s[0] & 0x10) || (r = ReadIndex(&u[1])) == kLxoOk) &&
            (r = ReadValue(s[0], &integer, &real, value, kStringSize)) == kLxoOk)
            r = ProcessItemChannelGeneral(u[0], s[0], u[1], integer, real, value);
        break;
    case xFourCC("CHNL"):
        if ((r = ReadString(first, kStringSize)) != kLxoOk || (r = ReadShort(s, 1)) != kLxoOk)
            break;
        // Raw bytes have a length word of their own and do not go through ReadValue, which does
        // not know this type.
        if (s[0] == 4) {
            LxoBulkBuffer buffer;
            const uint8_t* bytes;
            if ((r = ReadShort(s + 1, 1)) == kLxoOk && (r = ReadRawBlock(s[1], buffer, &bytes)) == kLxoOk)
                r = ProcessItemChannelScalar(first, s[0], 0, 0.0f, value, bytes, s[1]);
        } else if ((r = ReadValue(s[0], &integer, &real, value, kStringSize)) == kLxoOk) {
            r = ProcessItemChannelScalar(first, s[0], integer, real, value, nullptr, 0);
        }
        break;
    case xFourCC("CHNS"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadString(second, kStringSize)) == kLxoOk)
            r = ProcessItemChannelString(first, second);
        break;
    case xFourCC("CHNV"):
        if ((r = ReadString(first, kStringSize)) != kLxoOk || (r = ReadShort(s, 2)) != kLxoOk ||
            (r = ProcessItemChannelVector(first, s[0], s[1])) != kLxoOk)
            break;
        // The value type is given once for all components. The outputs are cleared each time so
        // that no component shows the value of the one before.
        for (uint16_t i = 0; i < s[1] && r == kLxoOk; ++i) {
            integer = 0;
            real = 0.0f;
            value[0] = 0;
            if ((r = ReadString(second, kStringSize)) == kLxoOk &&
                (r = ReadValue(s[0], &integer, &real, value, kStringSize)) == kLxoOk)
                r = ProcessItemChannelVectorValue(second, s[0], integer, real, value);
        }
        break;
    case xFourCC("CHNC"):
        r = ReadCustomChannel();
        break;
    case xFourCC("UCHN"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadString(second, kStringSize)) == kLxoOk)
            r = ProcessUserChannel(first, second);
        break;
    case xFourCC("CLNK"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadString(second, kStringSize)) == kLxoOk &&
            (r = ReadLong(&u[0], 1)) == kLxoOk && (r = ReadString(value, kStringSize)) == kLxoOk &&
            (r = ReadLong(&u[1], 2)) == kLxoOk)
            r = ProcessChannelLink(first, second, u[0], value, u[1], u[2]);
        break;
    case xFourCC("GRAD"): {
        if ((r = ReadString(first, kStringSize)) != kLxoOk || (r = ReadIndex(&u[0])) != kLxoOk)
            break;
        // The trailing fields are optional, each read only while bytes remain.
        const char* optional[2] = {nullptr, nullptr};
        char* buffers[2] = {second, value};
        if (m_subRemaining > 0)
            r = ReadLong(&u[1], 1);
        // The strings are filled in order, so the second can be present only if the first is.
        for (int i = 0; i < 2 && r == kLxoOk && m_subRemaining > 0; ++i)
            if ((r = ReadString(buffers[i], kStringSize)) == kLxoOk)
                optional[i] = buffers[i];
        if (r == kLxoOk)
            r = ProcessItemGradient(first, u[0], u[1], optional[0], optional[1]);
        break;
    }
    case xFourCC("ITAG"):
        if ((r = ReadLong(u, 1)) == kLxoOk && (r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessItemTag(u[0], first);
        break;
    case xFourCC("LAYR"):
        if ((r = ReadLong(u, 3)) == kLxoOk)
            r = ProcessItemLayer(u[0], u[1], u[2]);
        break;
    case xFourCC("LINK"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadLong(u, 2)) == kLxoOk)
            r = ProcessItemLink(first, u[0], u[1]);
        break;
    case xFourCC("PAKG"): {
        LxoBulkBuffer buffer;
        const uint8_t* bytes;
        // The declared package length is checked against the sub-chunk by ReadRawBlock, so a
        // length that is too large is an error and is not shortened.
        if ((r = ReadString(first, kStringSize)) == kLxoOk && (r = ReadLong(u, 1)) == kLxoOk &&
            (r = ReadRawBlock(u[0], buffer, &bytes)) == kLxoOk)
            r = ProcessItemPackage(first, u[0], bytes);
        break;
    }
    case xFourCC("PRVW"): {
        if ((r = ReadShort(s, 2)) != kLxoOk || (r = ReadLong(u, 2)) != kLxoOk || m_subRemaining == 0)
            break;
        LxoBulkBuffer buffer;
        const uint8_t* bytes;
        // Whatever follows the four size fields is image data; the length is saved before the read
        // uses it up.
        const uint32_t n = m_subRemaining;
        if ((r = ReadRawBlock(n, buffer, &bytes)) == kLxoOk)
            r = ProcessItemPreview(s[0], s[1], u[0], u[1], n, bytes);
        break;
    }
    case xFourCC("UIDX"):
        if ((r = ReadLong(u, 1)) == kLxoOk)
            r = ProcessItemIndex(u[0]);
        break;
    case xFourCC("UNIQ"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessItemId(first);
        break;
    case xFourCC("VNAM"):
        if ((r = ReadString(first, kStringSize)) == kLxoOk)
            r = ProcessItemName(first);
        break;
    case xFourCC("XREF"):
        if ((r = ReadLong(u, 1)) == kLxoOk && (r = ReadString(first, kStringSize)) == kLxoOk &&
            (r = ReadString(second, kStringSize)) == kLxoOk)
            r = ProcessItemXref(u[0], first, second);
        break;
    default:
        // An unknown sub-chunk can still be examined by a subclass, and ReadItemSubChunk skips the
        // remainder.
        r = ProcessItemUnknown();
        break;
    }
    return r;
}

// ---- envelopes, actions, audio -----------------------------------------------------------

LxResult LxoReader::ReadEnvelope() {
    uint32_t index;
    // Older files have no type field, and their envelopes are reported with type 0.
    uint32_t type = 0;
    LxResult r = ReadIndex(&index);
    // The type field exists from file version 2 on.
    if (r == kLxoOk && m_version >= 2)
        r = ReadLong(&type, 1);
    // A subclass may read the rest of the chunk itself in this callback, as LxpImport does; the
    // loop below then finds nothing left.
    if (r == kLxoOk)
        r = ProcessEnvelope(index, type);
    while (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadEnvelopeChunk();
    return r == kLxoOk ? ProcessEnvelopeEnd() : r;
}

LxResult LxoReader::ReadEnvelopeChunk() {
    LxResult r = ReadSubHeader();
    if (r != kLxoOk)
        return r;
    uint32_t u = 0;
    uint16_t s[2] = {};
    float f[3] = {};
    switch (m_subId) {
    case xFourCC("FLAG"):
        if ((r = ReadLong(&u, 1)) == kLxoOk)
            r = ProcessEnvelopeFlag(u);
        break;
    // Ids have four characters, so shorter ones are filled with a blank, which must be part of the
    // comparison.
    case xFourCC("KEY "):
        if ((r = ReadFloat(f, 2)) == kLxoOk)
            r = ProcessEnvelopeKey(f[0], f[1]);
        break;
    // Same callback name as 'KEY ', but the value is an integer and selects the uint32_t overload.
    case xFourCC("IKEY"):
        if ((r = ReadFloat(f, 1)) == kLxoOk && (r = ReadLong(&u, 1)) == kLxoOk)
            r = ProcessEnvelopeKey(f[0], u);
        break;
    // Both sides use one callback, which has to consult m_subId to learn which of them it is
    // given.
    case xFourCC("PRE "):
    case xFourCC("POST"):
        if ((r = ReadShort(s, 1)) == kLxoOk)
            r = ProcessEnvelopeBehavior(s[0]);
        break;
    case xFourCC("TANI"):
        if ((r = ReadShort(s, 2)) == kLxoOk && (r = ReadFloat(f, 3)) == kLxoOk)
            r = ProcessEnvelopeTanIn(s[0], s[1], f[0], f[1], f[2]);
        break;
    // Unlike 'TANI', this one starts with a U4 ahead of the two U2 values.
    case xFourCC("TANO"):
        if ((r = ReadLong(&u, 1)) == kLxoOk && (r = ReadShort(s, 2)) == kLxoOk && (r = ReadFloat(f, 3)) == kLxoOk)
            r = ProcessEnvelopeTanOut(u, s[0], s[1], f[0], f[1], f[2]);
        break;
    default:
        r = ProcessEnvelopeUnknown();
        break;
    }
    return r == kLxoOk ? SkipRestOfSubChunk() : r;
}

LxResult LxoReader::ReadAction() {
    char first[kStringSize];
    char second[kShortStringSize];
    uint32_t value;
    LxResult r = ReadString(first, kStringSize);
    if (r == kLxoOk)
        r = ReadString(second, kShortStringSize);
    if (r == kLxoOk)
        r = ReadLong(&value, 1);
    // The callback takes the two strings the other way round.
    if (r == kLxoOk)
        r = ProcessAction(second, first, value);
    // The action is announced first, then its sub-chunks follow; no callback marks its end.
    while (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadActionChunk();
    return r;
}

// In actions the low two bits of the type select the value; the callback
// still gets the whole type word.
LxResult LxoReader::ReadActionValue(uint16_t type, int32_t* integer, float* real, char* string, uint32_t size) {
    // With both low bits clear there is no value type to choose. Otherwise 0x13 is read as type 3,
    // a string, and the higher bits do not affect the reading.
    if ((type & 3) == 0)
        return kLxoBadValueType;
    return ReadValue(type & 3u, integer, real, string, size);
}

LxResult LxoReader::ReadActionChunk() {
    LxResult r = ReadSubHeader();
    if (r != kLxoOk)
        return r;
    char name[kStringSize];
    char value[kStringSize];
    // Starts out empty so that numeric values, and a gradient without text, are reported with an
    // empty string.
    value[0] = 0;
    uint32_t u[3] = {};
    uint16_t type = 0;
    int32_t integer = 0;
    float real = 0.0f;
    switch (m_subId) {
    case xFourCC("CHAN"):
        // Same field order as 'CHAN' in an item, but the value type comes from the low two bits
        // only.
        if ((r = ReadIndex(&u[0])) == kLxoOk && (r = ReadShort(&type, 1)) == kLxoOk &&
            (!(type & 0x10) || (r = ReadIndex(&u[1])) == kLxoOk) &&
            (r = ReadActionValue(type, &integer, &real, value, kStringSize)) == kLxoOk)
            r = ProcessActionChannelGeneral(u[0], type, u[1], integer, real, value);
        break;
    case xFourCC("CHNN"):
        // Like 'CHAN', with the channel given by name in place of an index.
        if ((r = ReadString(name, kStringSize)) == kLxoOk && (r = ReadShort(&type, 1)) == kLxoOk &&
            (!(type & 0x10) || (r = ReadIndex(&u[1])) == kLxoOk) &&
            (r = ReadActionValue(type, &integer, &real, value, kStringSize)) == kLxoOk)
            r = ProcessActionChannelName(name, type, u[1], integer, real, value);
        break;
    case xFourCC("CHNS"):
        // Name and index are both present in the file; a non-empty name takes precedence and the
        // index is then ignored.
        if ((r = ReadString(name, kStringSize)) != kLxoOk || (r = ReadIndex(&u[0])) != kLxoOk ||
            (r = ReadString(value, kStringSize)) != kLxoOk)
            break;
        // Without a name the channel is given by its index.
        r = name[0] ? ProcessActionChannelString(name, value)
                    : ProcessActionChannelGeneral(u[0], 3, 0, 0, 0.0f, value);
        break;
    case xFourCC("GRAD"):
        if ((r = ReadIndex(&u[0])) != kLxoOk || (r = ReadIndex(&u[1])) != kLxoOk || (r = ReadLong(&u[2], 1)) != kLxoOk)
            break;
        // The text is optional; without it the callback gets an empty string and not null, unlike
        // the gradient of an item.
        if (m_subRemaining > 0 && (r = ReadString(value, kStringSize)) != kLxoOk)
            break;
        r = ProcessActionGradient(u[0], value, u[1], u[2]);
        break;
    case xFourCC("ITEM"):
        if ((r = ReadLong(u, 1)) == kLxoOk)
            r = ProcessActionItem(u[0]);
        break;
    case xFourCC("PRNT"):
        if ((r = ReadLong(u, 1)) == kLxoOk)
            r = ProcessActionParent(u[0]);
        break;
    default:
        r = ProcessActionUnknown();
        break;
    }
    return r == kLxoOk ? SkipRestOfSubChunk() : r;
}

LxResult LxoReader::ReadAudio() {
    // Called before any sub-chunk, and also when the chunk is empty.
    LxResult r = ProcessAudio();
    while (r == kLxoOk && m_chunkRemaining > 0)
        r = ReadAudioChunk();
    return r;
}

LxResult LxoReader::ReadAudioChunk() {
    LxResult r = ReadSubHeader();
    if (r != kLxoOk)
        return r;
    uint32_t u = 0;
    uint16_t s[3] = {};
    float f = 0.0f;
    switch (m_subId) {
    case xFourCC("AAIT"):
        if ((r = ReadLong(&u, 1)) == kLxoOk)
            r = ProcessAudioItem(u);
        break;
    case xFourCC("AASE"):
        // Three U2 values and one float, in that order.
        if ((r = ReadShort(s, 3)) == kLxoOk && (r = ReadFloat(&f, 1)) == kLxoOk)
            r = ProcessAudioSettings(s[0], s[1], s[2], f);
        break;
    default:
        r = ProcessActionUnknown();
        break;
    }
    // Moves to the end of the sub-chunk, so trailing fields that are not decoded here do not
    // disturb the next header.
    return r == kLxoOk ? SkipRestOfSubChunk() : r;
}
