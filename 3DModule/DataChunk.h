// Per-element data of point and face lists: CDataChunk keeps one element
// array per 32-bit chunk ID ('FCPR' face flags, 'BKMT' back-face materials,
// 'FAOI'/'POOI' original indexes, 'FGCH' face grid cache ...), all at one
// common element count, so that record i of every chunk belongs to element i
// of the owning list. Also the methods classes of the plain records kept in
// chunks.
//
// Archive form (all values raw u32):
//   count        number of chunks
//   data size    the common element count
//   grow factor  the set's grow factor (i32)
//   per chunk, in the chunk map's slot order:
//     ID, flags (low 8 bits), has-class marker (1: a class record of the
//     array's own class follows, for arrays derived from CElementArray; 0:
//     a plain CElementArray), then the array's own archive form.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "CommonClass/HashMap.h"
#include "ToolsModule/ElementArray.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class CXArchive;

// Chunk flags.
enum _DATA_CHUNK_FLAGS : unsigned int {
    kChunkTravels = 0x1,    // copies, model layouts and appends create it in the target
    kChunkMain = 0x2,       // remembered for direct access (the face flags chunk)
    kChunkReplace = 0x100,  // AddDataChunk option, never stored: always a new array
};

class KELVANE_API CDataChunk {
public:
    KELVANE_DECLARE_XALLOC

    struct DataChunkInfo {
        CElementArray* array = nullptr;  // owned
        unsigned int flags = 0;
    };

    static constexpr unsigned int kNoChunk = 0xFFFFFFFF;

    CDataChunk();
    virtual ~CDataChunk();
    CDataChunk(CDataChunk const&) = delete;
    CDataChunk& operator=(CDataChunk const&) = delete;

    // Takes over the caller's reference to the methods object. Returns the
    // number of chunks.
    unsigned int AddDataChunk(unsigned int id, CElementMethods* methods, unsigned int flags);
    bool RemoveDataChunk(unsigned int id);

    bool HasDataChunk(unsigned int id) const { return m_chunks.IsFound(id); }
    CElementArray* GetData(unsigned int id) const;
    uint64_t GetSizeOfDataChunk(unsigned int id) const;
    // The stored flags of the chunk, 0 when absent.
    unsigned int GetChunkFlags(unsigned int id) const;
    unsigned int GetChunksNbr() const { return m_chunks.GetCount(); }
    unsigned int GetDataSize() const { return m_dataSize; }
    int GetGrowFactor() const { return m_growFactor; }
    unsigned int GetMainChunkID() const { return m_mainChunkId; }
    CElementArray* GetMainChunk() const { return m_mainChunk; }

    // Iteration in the chunk map's slot order: kNoChunk when there is none.
    unsigned int GetFirstChunk() const { return m_chunks.GetFirstPos(); }
    // Yields the chunk at the position and advances it.
    void GetNextChunk(unsigned int& position, unsigned int& id) const;

    void UpdateMainChunk();

    // Size of every chunk; without keepMemory the pre-allocation is dropped.
    void SetDataSize(unsigned int size, bool keepMemory, int growFactor);
    void ExpandDataSize(unsigned int added);
    // Empties the chunks; each reserves count records on its next resize.
    void PreAllocate(int count, bool constructed);
    // Sets the grow factor of every chunk (negative ones are ignored by the
    // arrays); the previous factor of the last chunk visited, 0 without chunks.
    int SetGrowFactor(int growFactor);
    void FreeExtra();
    // Empties every chunk; the chunks remain.
    void RemoveAll();
    // Deletes every chunk.
    void DeleteAll();

    // The model's travelling chunks, empty, at the given size (kNoChunk: this
    // set's own size, which is 0 after the reset).
    void InitDataChunks(CDataChunk const& model, unsigned int size);
    // Adds the other set's travelling chunks missing here, with its records
    // unless emptyOnly, brought to this set's size.
    void AppendDataChunks(CDataChunk const& other, bool emptyOnly);
    // Makes this set a copy of the other; returns the number of chunks copied.
    unsigned int CopyData(CDataChunk const& other);
    // InitDataChunks (other, size) then CopyData (other), all or nothing: the
    // copy is built apart and exchanged with this set, so that memory refused
    // part way leaves the set as it was. The other is another set.
    void AssignData(CDataChunk const& other, unsigned int size);
    // Copies record j of every chunk of the other set into record i of the
    // chunk of the same ID here; 0 when an index is out of range.
    unsigned int CopyData(unsigned int index, unsigned int otherIndex, CDataChunk const& other);
    // Record j of every chunk becomes a copy of its record sources[j], for
    // j = 0 to n - 1 with sources strictly increasing and below the data
    // size: what CopyData (j, sources[j], *this) for each j in turn does, in
    // one pass per chunk. The size stays.
    void KeepData(unsigned int const* sources, unsigned int n);
    // True when every chunk accepted the table; memory refused moves no chunk.
    bool Reorder(unsigned int const* table, unsigned int size, bool inverse);
    // Prepares every chunk that accepts the reorder's table (see
    // CRecordReorder); true when every chunk did.
    bool PrepareReorder(CRecordReorder& reorder);

    void Serialize(CXArchive& archive);

private:
    // The chunk map, with in-place access to a chunk's record and a Clear
    // that keeps the slot table's size.
    class ChunkMap : public CHashMap<unsigned int, unsigned int, DataChunkInfo> {
    public:
        DataChunkInfo* Lookup(unsigned int id) const {
            unsigned int const pos = FindPos(id);
            return IsEntryAt(pos) ? &m_slots[pos].value : nullptr;
        }
        void Clear() { MarkAllEmpty(); }
        // An unfilled map takes the other's table size: the same chunks then
        // take the same slots, and so the same archive order, as there.
        void SizeAs(ChunkMap const& other) {
            assert(!m_slots);
            m_tableSize = other.m_tableSize;
            m_initialSize = other.m_initialSize;
        }
        void Swap(ChunkMap& other) noexcept {
            auto theirs =
                std::tie(other.m_slots, other.m_initialSize, other.m_tableSize, other.m_usedSlots, other.m_count);
            std::tie(m_slots, m_initialSize, m_tableSize, m_usedSlots, m_count).swap(theirs);
        }
    };

    // Exchanges the two sets whole; asks for no block.
    void Swap(CDataChunk& other) noexcept;

    // Gives an empty chunk its pre-allocation before a resize.
    void PrepareForResize(CElementArray& array);
    // Stores an array under the ID; with markMain and kChunkMain it becomes
    // the main chunk. The array is deleted when it cannot be stored.
    void StoreChunk(unsigned int id, CElementArray* array, unsigned int flags, bool markMain = true);
    static void ResizeArray(CElementArray& array, unsigned int size, bool keepMemory, int growFactor);

    bool m_constructed = false;
    unsigned int m_preAllocation = 0;
    unsigned int m_dataSize = 0;
    int m_growFactor = -1;
    ChunkMap m_chunks;
    unsigned int m_mainChunkId = kNoChunk;
    CElementArray* m_mainChunk = nullptr;
};

// ---- methods classes of plain per-element records ------------------------------

// A plain record of SIZE bytes whose new records hold DEFAULT in their first
// four bytes and zeros after them; records are copied and archived raw, so
// their sizes belong to the archive format.
template <unsigned int SIZE, uint32_t DEFAULT>
class CPlainRecordMethods : public CElementMethods {
    static_assert(SIZE >= sizeof(uint32_t), "records hold at least one 32-bit value");

public:
    unsigned int GetSizeof() const override { return SIZE; }
    void ConstructElement(void* element) override {
        std::memset(element, 0, SIZE);
        uint32_t const value = DEFAULT;
        std::memcpy(element, &value, sizeof value);
    }
};

// 32-bit face tag ID ('TGID'); new records hold -1, no tag.
class KELVANE_API CFaceTagIDMethods : public CPlainRecordMethods<4, 0xFFFFFFFF> {
    KELVANE_DECLARE_RUNTIME_CREATE(CFaceTagIDMethods)
public:
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
};

// 32-bit value ('MXDT'); new records hold 0.
class KELVANE_API CMaxFaceMethods : public CPlainRecordMethods<4, 0> {
    KELVANE_DECLARE_RUNTIME_CREATE(CMaxFaceMethods)
public:
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
};

// 64-bit value ('MXD2', of the 'MXDT' family: copies from 'MXDT' records
// fill the first four bytes).
class KELVANE_API CMaxFaceMethods2 : public CMaxFaceMethods {
    KELVANE_DECLARE_RUNTIME_CREATE(CMaxFaceMethods2)
public:
    unsigned int GetSizeof() const override { return 8; }
    void ConstructElement(void* element) override { std::memset(element, 0, 8); }
    unsigned int GetType() const override;
};

// 32-bit original index of a point or face before a reorder ('ORIN'); -1 none.
class KELVANE_API COriginalIndexMethods : public CPlainRecordMethods<4, 0xFFFFFFFF> {
    KELVANE_DECLARE_RUNTIME_CREATE(COriginalIndexMethods)
public:
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
};

// 32-bit back-face material ID ('BKMT'); -1 none.
class KELVANE_API CBackFaceMaterialMethods : public CPlainRecordMethods<4, 0xFFFFFFFF> {
    KELVANE_DECLARE_RUNTIME_CREATE(CBackFaceMaterialMethods)
public:
    unsigned int GetType() const override;
    unsigned int GetBaseType() const override;
};

}  // namespace kelvane
