// Multiresolution streams: a progressive mesh as a header block (a property
// bag) and a data block of small cells grouped into atoms. Read in order from
// an empty mesh, the atoms rebuild it step by step up to full detail, so a
// reader shows a usable mesh long before the whole block has arrived.
// CMRContractions holds one stream and takes its data in chunks;
// CMRContractionsCreator (MRContractionsCreator.cpp) writes one.
//
// Header block (CCustomData archive form), keys in the order written:
//   'SIZE' u64 data size        'ATOM' u32 atoms       'KEYF' u32 key atoms
//   'FORM' u32 format (bits 0-19; bit 31 is in memory only)
//   'LWPT'/'LWFA' u32 coarsest point/face count
//   'PNTS'/'FACE' u32 full point/face count
//   'MTCT' u32 material slots (1 when absent)
//   'CHUV'/'CHVC'/'CHNR' u8 texture-coordinate/colour/normal channel counts
//   'UVIN'/'VCIN'/'NRIN' array of {u32 faces, u32 points}, one per channel
//   'ODAT' bag ('MATS' u32 material id per slot, 'UVBD' u32 id per channel)
//   'UDAT' bag carried unchanged
// FORM: bits 0-1 index width code (1 = 2 bytes, 2 = 3 bytes, 3 or 0 = 4),
// 0x10 per vertex (UV faces share the geometry's indexes), 0x20 three
// texture coordinates per point, bits 8-15 the writer caller's byte (bit 8 =
// one texture coordinate per vertex).
//
// Data block, little-endian, cells packed with no gap. Byte 0 = kind (bits
// 0-4) and flags or corner number (bits 5-7); w = index width, u = 2 or 3
// coordinates, c = 1 when there are two or more UV channels (channel byte):
//    0 atom                  w+1       atom point; 0x20 = key atom
//    1 material              3         u16 material slot
//    2 add face              3w+1      three point indexes
//    3 change face index     w+1       face; corner k (1-3) := the atom's new point
//    4 add point             13        f32 x, y, z
//    5 move point            13        f32 x, y, z of the atom point
//    6 move duplicated point w+1       point (no effect on a reader)
//    7 add UV face           3w+1+c    three UV indexes, channel; 0x20 = no UV
//    8 change UV face index  w+1+c     UV index, channel; corner k - 1 of the current face
//    9 add UV point          4u+1+c    coordinates, channel
//   10 move UV point         4u+1+c+w  coordinates, channel, UV index
// Kinds 11-31 never occur. An atom is a kind-0 cell and the cells up to the
// next one; the atom's new point is the point count before it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/OffsetArray.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

enum MRCellKind : uint8_t {
    kMRCellAtom = 0,
    kMRCellMaterial = 1,
    kMRCellAddFace = 2,
    kMRCellChangeFaceIndex = 3,
    kMRCellAddPoint = 4,
    kMRCellMovePoint = 5,
    kMRCellMoveDuplicatedPoint = 6,
    kMRCellAddUVFace = 7,
    kMRCellChangeUVFaceIndex = 8,
    kMRCellAddUVPoint = 9,
    kMRCellMoveUVPoint = 10,
    kMRCellKindCount = 11,
};

constexpr uint8_t kMRKindMask = 0x1F;
constexpr uint8_t kMRKeyAtom = 0x20;  // on an atom cell
constexpr uint8_t kMRNoUV = 0x20;     // on an add UV face cell

enum MRFormBits : uint32_t {
    kMRFormWidthMask = 0x3,
    kMRFormPerVertex = 0x10,
    kMRFormThreeUV = 0x20,
    kMRFormOneUVPerVertex = 0x100,
    kMRFormWritten = 0xFFFFF,
    kMRFormValid = 0x80000000u,
};

// Largest data block a header may announce (the framing's cap).
constexpr uint64_t kMRMaxDataSize = uint64_t(1) << 30;

struct _ChannelInfo {
    uint32_t m_faces;
    uint32_t m_points;
};

struct _DataInfo {
    uint32_t m_coarseFaces;
    uint32_t m_coarsePoints;
    uint32_t m_faces;
    uint32_t m_points;
    uint16_t m_materials;
    uint8_t m_uvChannels;
    uint8_t m_vcChannels;
    uint8_t m_nrChannels;
    _ChannelInfo* m_uvInfo;
    _ChannelInfo* m_vcInfo;
    _ChannelInfo* m_nrInfo;
};

struct _BuildInfo : _DataInfo {
    bool m_threeUV;
    bool m_perVertex;
    uint8_t m_userByte;
};

struct _ParsingInfo : _DataInfo {
    bool m_perVertex;
    uint8_t m_indexWidth;
    uint8_t m_uvCoords;
};

// New number of every number used while building; an empty map keeps numbers.
struct _IndexMapper {
    std::vector<uint32_t> m_faceMap;
    std::vector<uint32_t> m_pointMap;
    std::vector<std::vector<uint32_t> > m_uvMaps;
};

// A cell of any kind, as its first byte.
struct CMRTrackInfo {
    uint8_t GetKind() const { return m_kind & kMRKindMask; }
    uint8_t GetFlags() const { return m_kind >> 5; }
    uint8_t m_kind;
};
struct CMRTrackAtom : CMRTrackInfo {
    bool IsKey() const { return (m_kind & kMRKeyAtom) != 0; }
};
// Kinds 2 and 7: three indexes after byte 0.
struct CMRTrackAddFace : CMRTrackInfo {
    void GetPointIndexes(const _ParsingInfo& info, uint32_t* indexes) const;
};

// One cell with its fields decoded, whatever the width.
struct MRCell {
    uint8_t m_byte0 = 0;
    uint32_t m_index[3] = {0, 0, 0};
    float m_value[3] = {0, 0, 0};
    uint8_t m_channel = 0;
    uint16_t m_material = 0;
    uint8_t Kind() const { return m_byte0 & kMRKindMask; }
    uint8_t Corner() const { return m_byte0 >> 5; }
};

// Layout helpers shared by the reader, the writer and the engine.
KELVANE_API uint32_t MRReadIndex(const uint8_t* at, unsigned int width);
KELVANE_API void MRWriteIndex(uint8_t* at, uint32_t value, unsigned int width);
// Decodes or encodes a cell of a stream with the given width, coordinates
// per UV point and channel byte presence.
KELVANE_API void MRDecodeCell(const uint8_t* cell, unsigned int width, unsigned int uvCoords, bool channelByte,
                              MRCell& out);
KELVANE_API void MREncodeCell(const MRCell& in, unsigned int width, unsigned int uvCoords, bool channelByte,
                              uint8_t* cell);
// Size of a cell kind (0 for kinds that do not occur).
KELVANE_API unsigned int MRCellSize(unsigned int kind, unsigned int width, unsigned int uvCoords, bool channelByte);

// The small array of the multiresolution code (plain elements only).
template <class T>
class CMRArray {
public:
    CMRArray() = default;
    ~CMRArray() { xfree(m_data); }
    CMRArray(CMRArray const&) = delete;
    CMRArray& operator=(CMRArray const&) = delete;

    // 0 frees; within the capacity new elements are zeroed (unless no-zero);
    // beyond it exactly n are allocated, the old copied and the rest zeroed.
    void SetSize(uint32_t n) {
        if (n == 0) {
            xfree(m_data);
            m_data = nullptr;
            m_count = m_capacity = 0;
            return;
        }
        if (n > m_capacity) {
            T* grown = static_cast<T*>(xresizeOrThrow(m_data, size_t(n) * sizeof(T), size_t(m_count) * sizeof(T)));
            m_data = grown;
            std::memset(static_cast<void*>(m_data + m_count), 0, size_t(n - m_count) * sizeof(T));
            m_capacity = n;
        } else if (n > m_count && !m_noZero) {
            std::memset(static_cast<void*>(m_data + m_count), 0, size_t(n - m_count) * sizeof(T));
        }
        m_count = n;
    }
    uint32_t GetSize() const { return m_count; }
    T* GetData() const { return m_data; }
    void SetNoZero(bool on) { m_noZero = on; }
    T& operator[](uint32_t i) const {
        if (i >= m_count)
            XThrow<CXInvalidArgException>();
        return m_data[i];
    }
    void SetAt(uint32_t i, T const& value) { (*this)[i] = value; }

private:
    T* m_data = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    bool m_noZero = false;
};

class KELVANE_API MRInternalContractionsInfo {
public:
    MRInternalContractionsInfo();
    virtual ~MRInternalContractionsInfo();
    // Points the data info at the owned channel arrays.
    void SyncChannelPointers();

    _DataInfo m_data{};
    std::vector<_ChannelInfo> m_uvInfo, m_vcInfo, m_nrInfo;
    bool m_perVertex = false;
    uint8_t m_indexWidth = 4;
    uint8_t m_uvCoords = 2;
    uint32_t m_form = 0;
    uint32_t m_downloadedPoints = 0;
    uint32_t m_cellSizes[60] = {};
    COffsetArray m_atoms;
    CCustomData m_objectData;
    CCustomData m_userData;
    uint32_t m_atomCount = 0;
    uint32_t m_keyCount = 0;
    uint32_t m_validAtoms = 0;
    // What the atoms indexed so far add: faces and UV points per channel, so
    // the next atom's indexes are checked against what exists.
    uint32_t m_walkFaces = 0;
    std::vector<uint32_t> m_walkUVPoints;
    // One past the largest point a face corner names since the last key
    // atom: those points must exist when the key atom ends, as a level is
    // shown there.
    uint32_t m_walkCornerEnd = 0;
    // Offset of the first atom not indexed (the end of the last indexed one).
    uint64_t m_walkNext = 0;
    // How far the walk of that atom got over the data received so far, so
    // that the next chunk goes on from there instead of walking it again.
    struct PartialAtom {
        bool started = false;
        uint64_t start = 0;  // the atom cell
        uint64_t at = 0;     // the first cell not yet checked
        uint32_t points = 0, faces = 0, cornerEnd = 0;
        std::vector<uint32_t> uvPoints;
        bool key = false;
    } m_partial;
};

class KELVANE_API CMRContractions : public CInstanciatedObject {
public:
    KELVANE_DECLARE_XALLOC

    CMRContractions();
    ~CMRContractions() override;
    CMRContractions(CMRContractions const&) = delete;
    CMRContractions& operator=(CMRContractions const&) = delete;

    void Free();
    void Block(bool lock);
    CXCriticalSection& GetLock() const { return m_lock; }

    bool SetHeaderData(const void* block, uint64_t size);
    static uint64_t GetMRTargetSize(const void* block, uint64_t size);
    bool AddMRData(const void* chunk, uint64_t size);

    uint64_t GetMRTargetSize() const { return m_capacity; }
    uint64_t GetMRDataSize() const { return m_used; }
    const uint8_t* GetMRData(uint64_t& size) const;

    uint32_t GetAtomCount() const { return m_info->m_atoms.GetSize(); }
    uint32_t GetValidAtomCount() const { return m_info->m_validAtoms; }
    uint32_t GetDownloadedPointCount() const { return m_info->m_downloadedPoints; }
    // Faces and texture-coordinate points the indexed atoms add.
    uint32_t GetDownloadedFaceCount() const { return m_info->m_walkFaces; }
    uint32_t GetDownloadedUVPointCount(uint8_t channel) const {
        return channel < m_info->m_walkUVPoints.size() ? m_info->m_walkUVPoints[channel] : 0;
    }
    uint32_t GetDeclaredAtomCount() const { return m_info->m_atomCount; }
    uint32_t GetDeclaredKeyCount() const { return m_info->m_keyCount; }
    uint32_t GetForm() const { return m_info->m_form; }
    bool IsComplete() const { return (m_info->m_form & kMRFormValid) && m_used == m_capacity; }
    void SetComplete(uint32_t n);
    bool PerVertex() const { return (m_info->m_form & kMRFormPerVertex) != 0; }
    bool OneUVPerVertex() const { return (m_info->m_form & kMRFormOneUVPerVertex) != 0; }
    unsigned int GetIndexFormat() const { return (m_info->m_form & kMRFormWidthMask) + 1; }

    CMRTrackAtom* GetAtom(uint32_t i) const;
    uint64_t GetAtomOffset(uint32_t i) const { return m_info->m_atoms.GetAt(i); }
    CMRTrackAtom* GetFirstAtom() const;
    CMRTrackAtom* GetNextAtom(CMRTrackAtom* atom) const;
    CMRTrackInfo* GetFirstCell(CMRTrackAtom* atom) const;
    CMRTrackInfo* GetNextCell(CMRTrackInfo* cell, bool stopAtAtom) const;
    unsigned int GetCellSize(const CMRTrackInfo* cell) const { return m_info->m_cellSizes[cell->GetKind()]; }
    unsigned int GetCellSize(unsigned int kind) const { return kind < 60 ? m_info->m_cellSizes[kind] : 0; }

    bool GetParsingInfo(_ParsingInfo& info) const;
    CCustomData& GetObjectCustomData() const { return m_info->m_objectData; }
    CCustomData& GetUserCustomData() const { return m_info->m_userData; }

    void InitParsingInfo();
    uint32_t InitAtomTable(bool incremental, bool* newValid);
    bool CheckSize(uint64_t n, bool exact);
    void FreeExtra();

protected:
    // Cuts the data just before the atom starting at offset (complete).
    void CutAt(uint64_t offset);
    // Room for n received bytes in all, within the declared size.
    bool ReserveReceived(uint64_t n);

    std::unique_ptr<MRInternalContractionsInfo> m_info;
    uint8_t* m_buffer = nullptr;
    // After a header, the declared data size; the buffer behind it
    // (m_allocated bytes) grows toward it as data arrives. A built stream
    // has both equal.
    uint64_t m_capacity = 0;
    uint64_t m_allocated = 0;
    uint64_t m_used = 0;
    mutable CXCriticalSection m_lock;
};

class KELVANE_API CMRContractionsCreator : public CMRContractions {
public:
    CMRContractionsCreator() = default;
    ~CMRContractionsCreator() override = default;

    _DataInfo* BeginBuild(const _BuildInfo& build);
    CMRTrackInfo* AddTrackInfo(uint8_t kind);
    CMRTrackAtom* GetNewTrackAtom() { return static_cast<CMRTrackAtom*>(AddTrackInfo(kMRCellAtom)); }
    CMRTrackInfo* GetNewTrackMaterial() { return AddTrackInfo(kMRCellMaterial); }
    CMRTrackAddFace* GetNewTrackAddFace() { return static_cast<CMRTrackAddFace*>(AddTrackInfo(kMRCellAddFace)); }
    CMRTrackInfo* GetNewTrackChangeFaceIndex() { return AddTrackInfo(kMRCellChangeFaceIndex); }
    CMRTrackInfo* GetNewTrackAddPoint() { return AddTrackInfo(kMRCellAddPoint); }
    CMRTrackInfo* GetNewTrackMovePoint() { return AddTrackInfo(kMRCellMovePoint); }
    CMRTrackInfo* GetNewTrackMoveDuplicatedPoint() { return AddTrackInfo(kMRCellMoveDuplicatedPoint); }
    CMRTrackAddFace* GetNewTrackAddUVFace() { return static_cast<CMRTrackAddFace*>(AddTrackInfo(kMRCellAddUVFace)); }
    CMRTrackInfo* GetNewTrackChangeUVFaceIndex() { return AddTrackInfo(kMRCellChangeUVFaceIndex); }
    CMRTrackInfo* GetNewTrackAddUVPoint() { return AddTrackInfo(kMRCellAddUVPoint); }
    CMRTrackInfo* GetNewTrackMoveUVPoint() { return AddTrackInfo(kMRCellMoveUVPoint); }
    // Appends a whole decoded cell in the stream's layout; false without room.
    bool AppendCell(const MRCell& cell);

    uint32_t EndBuild(const _ParsingInfo& info, _IndexMapper& mapper, CMRTrackAtom* atom);
    void UpdateIndex(_IndexMapper& mapper);
    void Compress();
    void UpdateHeaderInfo();
    static uint32_t GetMaxElementCount(const _DataInfo& info, bool perVertex);

    void Aggregate(bool merge);
    void CleanPointPos(bool trim);
    void CleanUVPos(bool trim);
    void CleanVCPos(bool trim);
    void CleanNormalPos(bool trim);

    void* GetHeaderData(uint64_t& size) const;
    static void FreeHeaderData(void* block);

private:
    void TrimBuffer();
};

}  // namespace kelvane
