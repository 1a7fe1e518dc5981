// The contraction track record: every edge collapse of one object in the order
// it was done, each followed by the face, texture-coordinate and normal
// changes it caused, so a replay can walk the reduction both ways. One byte
// buffer of variable-size cells plus the byte offset of every collapse.
//
// Cell layout (stored as is: sizes and offsets are binding, little-endian,
// cells packed with no gap). Byte 0: kind in the high nibble, state in the
// low nibble; the size follows from the kind alone (cellKindOfSize). Values a
// cell stores are those from before the collapse.
//   kind 1 edge contraction, 24 bytes: 1-3 unused; 4, 8, 12 f32 x, y, z of
//          the kept point before it moved; 16 u32 removed point; 20 u32 kept point
//   kind 2 UV contraction, 24 bytes: 1-3 unused; 4, 8, 12 f32 u, v, w;
//          16 u32 texture-coordinate point; 20 u8 channel; 21-23 unused
//   kind 3 normal contraction, 20 bytes: 1-3 unused; 4, 8, 12 f32 x, y, z;
//          16 u32 normal index
//   kind 4 invalid face, 8 bytes: state = point count (0 as the reducer
//          writes it); 1-3 unused; 4 u32 face removed by the collapse
//   kind 5 face, 8 bytes: state = corner code (1 face holds the kept point,
//          2-4 corner 0-2 held the removed point); 1-3 unused; 4 u32 face
//   kind 6 channel face, 12 bytes: state = corner code 2-4; 1-3 unused;
//          4 u32 texture-coordinate index before; 8 u8 channel; 9-11 unused
//   kind 7 normal face, 8 bytes: state = corner code 2-4; 1-3 unused;
//          4 u32 normal index before
//   kind 8 duplicated point, 8 bytes: state 2 = duplicate of the removed
//          point; 1-3 unused; 4 u32 point
// A collapse is one kind-1 cell and the cells of kinds 2-8 up to the next
// kind-1 cell; a non-empty record starts with a kind-1 cell. Kinds 6 and 7
// apply to the face of the nearest preceding kind-4 or kind-5 cell.
#pragma once

#include <cstdint>

#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "track cells are stored in host order");

namespace kelvane {

// Cell kinds (the high nibble of byte 0).
enum TrackCellKind : uint8_t {
    kTrackEdgeContraction = 1,
    kTrackUVContraction = 2,
    kTrackNormalContraction = 3,
    kTrackInvalidFace = 4,
    kTrackFace = 5,
    kTrackChannelFace = 6,
    kTrackNormalFace = 7,
    kTrackDuplicatedPoint = 8,
};

// Size in bytes of a cell by kind; kinds 0 and 9-15 never occur.
extern KELVANE_API const unsigned int cellKindOfSize[9];

// Any cell: its first byte is the kind and state.
struct CTrackInfo {
    unsigned int GetKind() const { return m_kindState >> 4; }
    unsigned int GetState() const { return m_kindState & 0x0Fu; }
    uint8_t m_kindState;
};

struct CTrackEdgeContraction : CTrackInfo {
    uint8_t m_unused[3];
    float m_x, m_y, m_z;
    uint32_t m_removedPoint;
    uint32_t m_keptPoint;
};

struct CTrackUVContraction : CTrackInfo {
    uint8_t m_unused[3];
    float m_u, m_v, m_w;
    uint32_t m_uvPoint;
    uint8_t m_channel;
    uint8_t m_unused2[3];
};

struct CTrackNormalContraction : CTrackInfo {
    uint8_t m_unused[3];
    float m_x, m_y, m_z;
    uint32_t m_normal;
};

// Kinds 4, 5 and 8: one face or point index.
struct CTrackIndexCell : CTrackInfo {
    uint8_t m_unused[3];
    uint32_t m_index;
};
using CTrackInvalidFace = CTrackIndexCell;
using CTrackFace = CTrackIndexCell;
using CTrackMoveDuplicatedPoint = CTrackIndexCell;

struct CTrackChannelFace : CTrackInfo {
    uint8_t m_unused[3];
    uint32_t m_uvIndex;
    uint8_t m_channel;
    uint8_t m_unused2[3];
};

struct CTrackNormalFace : CTrackInfo {
    uint8_t m_unused[3];
    uint32_t m_normalIndex;
};

static_assert(sizeof(CTrackEdgeContraction) == 24 && sizeof(CTrackUVContraction) == 24 &&
                  sizeof(CTrackNormalContraction) == 20 && sizeof(CTrackIndexCell) == 8 &&
                  sizeof(CTrackChannelFace) == 12 && sizeof(CTrackNormalFace) == 8,
              "cell structs must match the stored sizes");

class KELVANE_API CTrackContractions : public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC

    CTrackContractions() = default;
    CTrackContractions(CTrackContractions const&) = delete;
    CTrackContractions& operator=(CTrackContractions const&) = delete;
    ~CTrackContractions() override;

    // Releases buffer, cell list and index; counts 0, static counts -1.
    void Free();
    // Sized for p / 3 collapses of a mesh with u texture-coordinate channels.
    // False (and an empty record) when the memory is not there.
    bool InitSize(unsigned int pairCount, unsigned int uvChannelCount);
    // Room for n more bytes; false when the third try to grow fails as well,
    // with the record unchanged.
    bool CheckSize(unsigned long bytes);
    // Room for what the other record holds; no cell is copied. Null: nothing.
    void InitSizeFrom(CTrackContractions const* other);

    unsigned long GetDataSize() const { return m_used; }
    unsigned int GetContractionsNbr() const { return m_count; }
    unsigned char* GetData(unsigned long& size) const {
        size = m_used;
        return m_buffer;
    }
    // Loads stored bytes. Refused (false, empty record): null, bytes not
    // starting with an edge contraction, a kind outside 1-8, a cell cut by
    // the end, or no memory.
    bool InitFromData(void const* data, unsigned long size);
    // Trims the index and the buffer to what is used.
    void FreeExtra();

    void SetCurrentContraction(int current) { m_currentContraction = current; }
    int GetCurrentContraction() const { return m_currentContraction; }

    // Appenders: the new cell's first byte is written, the rest zeroed for the
    // caller to fill; null when the record cannot grow.
    CTrackEdgeContraction* GetNewEdgeContraction();
    CTrackUVContraction* GetNewUVContraction();
    CTrackNormalContraction* GetNewNormalContraction();
    CTrackInvalidFace* GetNewTrackInvalidFace();
    CTrackFace* GetNewTrackFace();
    CTrackChannelFace* GetNewTrackChannelFace(uint8_t newCellState);
    CTrackNormalFace* GetNewTrackNormalFace();
    CTrackMoveDuplicatedPoint* GetNewMoveDuplicatedPoint();
    // Appends a copy of a cell; false for null, a kind outside 1-8 or no memory.
    bool AddCell(CTrackInfo const* cell);

    // Collapse i; an index at or past the count gives the buffer's first cell.
    CTrackEdgeContraction* GetEdgeContraction(unsigned int index) const;
    CTrackInfo* GetFirstCell(CTrackEdgeContraction* edge) const;
    CTrackInfo* GetNextCell(CTrackInfo* cell) const;
    CTrackInfo* GetNextTrackInfo(CTrackInfo* cell) const;
    // Backward walk over one collapse: the last cell, then each GetPrevCell
    // gives the one before it, null after the first.
    CTrackInfo* GetLastCell(CTrackEdgeContraction* edge);
    CTrackInfo* GetPrevCell(CTrackInfo* unused);

    // Renumbers faces and points through the maps (new index of every old
    // one); a map index outside the map throws CXInvalidArgException.
    void UpdateIndex(CXArray<unsigned int> const& faceMap, CXArray<unsigned int> const& pointMap);
    void InitStaticElements(int faceCount, int pointCount);
    int GetStaticFaceNbr() const { return m_staticFaceCount; }
    int GetStaticPointNbr() const { return m_staticPointCount; }
    unsigned int GetNumberOfInvalidFaces() const;

private:
    // Appends a zeroed cell of that kind byte; null when the record cannot grow.
    CTrackInfo* AppendCell(uint8_t kindState);
    // Stores the offset of collapse m_count at the index's end, splitting the
    // index into 64-bit entries from the first offset past 4 GB.
    void StoreCollapseOffset(unsigned int entry, uint64_t offset);

    int m_walkCursor = 0;
    CXArray<CTrackInfo*> m_cells;
    COffsetArray m_index;
    unsigned char* m_buffer = nullptr;
    uint64_t m_capacity = 0;
    uint64_t m_used = 0;
    unsigned int m_count = 0;
    int m_staticPointCount = -1;
    int m_staticFaceCount = -1;
    int m_currentContraction = 0;
};

}  // namespace kelvane
