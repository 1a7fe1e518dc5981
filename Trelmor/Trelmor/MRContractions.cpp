// Reading side of the multiresolution stream (layout in MRContractions.h):
// the header, the chunked data intake and the atom index.
//
// A stream comes from a host, maybe through a download thread, so nothing in
// it is trusted: 'SIZE' is capped before the buffer is made, the declared
// counts must fit in the declared bytes, a chunk may not pass 'SIZE', and the
// atom walk cuts the stream at the first cell that could not be applied
// soundly (unknown kind, channel or material slot out of range, an index past
// the declared counts, a key atom whose faces name points not yet added), so
// the engine never sees such a cell.
#include "Trelmor/Trelmor/MRContractions.h"

#include <algorithm>

#include "ToolsModule/FourCC.h"

namespace kelvane {

namespace {

// Header keys.
constexpr uint32_t kKeySize = xFourCC("SIZE");
constexpr uint32_t kKeyAtom = xFourCC("ATOM");
constexpr uint32_t kKeyKeys = xFourCC("KEYF");
constexpr uint32_t kKeyForm = xFourCC("FORM");
constexpr uint32_t kKeyCoarsePoints = xFourCC("LWPT");
constexpr uint32_t kKeyCoarseFaces = xFourCC("LWFA");
constexpr uint32_t kKeyPoints = xFourCC("PNTS");
constexpr uint32_t kKeyFaces = xFourCC("FACE");
constexpr uint32_t kKeyMaterials = xFourCC("MTCT");
constexpr uint32_t kKeyUVChannels = xFourCC("CHUV");
constexpr uint32_t kKeyVCChannels = xFourCC("CHVC");
constexpr uint32_t kKeyNRChannels = xFourCC("CHNR");
constexpr uint32_t kKeyUVInfo = xFourCC("UVIN");
constexpr uint32_t kKeyVCInfo = xFourCC("VCIN");
constexpr uint32_t kKeyNRInfo = xFourCC("NRIN");
constexpr uint32_t kKeyObjectData = xFourCC("ODAT");
constexpr uint32_t kKeyUserData = xFourCC("UDAT");

// Smallest cells that bring a point, a face or a UV point, for bounding the
// declared counts by the declared bytes.
constexpr uint64_t kAddPointBytes = 13;
constexpr uint64_t kAddFaceBytes = 7;
constexpr uint64_t kAddUVPointBytes = 9;

unsigned int WidthOfForm(uint32_t form) {
    switch (form & kMRFormWidthMask) {
    case 1:
        return 2;
    case 2:
        return 3;
    default:
        return 4;
    }
}

// Reads one channel-info array; a count that differs from the channel count drops the channel.
void ReadChannelInfo(const CCustomData& bag, uint32_t key, uint8_t& count, std::vector<_ChannelInfo>& out) {
    out.clear();
    if (count == 0)
        return;
    CXSingleLock lock;
    uint32_t n = 0;
    auto const* items = static_cast<const _ChannelInfo*>(bag.GetArray(key, n, sizeof(_ChannelInfo), &lock));
    if (!items || n != count) {
        count = 0;
        return;
    }
    out.assign(items, items + n);
}

enum class AtomWalk { kComplete, kIncomplete, kBad };

}  // namespace

// ---- cell layout -------------------------------------------------------------------

uint32_t MRReadIndex(const uint8_t* at, unsigned int width) {
    uint32_t value = 0;
    for (unsigned int i = 0; i < width; ++i)
        value |= uint32_t(at[i]) << (8 * i);
    return value;
}

void MRWriteIndex(uint8_t* at, uint32_t value, unsigned int width) {
    for (unsigned int i = 0; i < width; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

unsigned int MRCellSize(unsigned int kind, unsigned int w, unsigned int u, bool channelByte) {
    unsigned int const c = channelByte ? 1 : 0;
    // Indexed by kind; sizes of the layout table at the top of MRContractions.h.
    unsigned int const sizes[kMRCellKindCount] = {
        w + 1,              // atom
        3,                  // material
        3 * w + 1,          // add face
        w + 1,              // change face index
        13,                 // add point
        13,                 // move point
        w + 1,              // move duplicated point
        3 * w + 1 + c,      // add UV face
        w + 1 + c,          // change UV face index
        4 * u + 1 + c,      // add UV point
        4 * u + 1 + c + w,  // move UV point
    };
    return kind < kMRCellKindCount ? sizes[kind] : 0;
}

void MRDecodeCell(const uint8_t* cell, unsigned int w, unsigned int u, bool channelByte, MRCell& out) {
    out.m_byte0 = cell[0];
    out.m_channel = 0;
    const uint8_t* p = cell + 1;
    switch (out.Kind()) {
    case kMRCellAtom:
    case kMRCellChangeFaceIndex:
    case kMRCellMoveDuplicatedPoint:
        out.m_index[0] = MRReadIndex(p, w);
        break;
    case kMRCellMaterial:
        out.m_material = uint16_t(p[0] | (p[1] << 8));
        break;
    case kMRCellAddFace:
    case kMRCellAddUVFace:
        for (unsigned int j = 0; j < 3; ++j)
            out.m_index[j] = MRReadIndex(p + j * w, w);
        if (out.Kind() == kMRCellAddUVFace && channelByte)
            out.m_channel = p[3 * w];
        break;
    case kMRCellAddPoint:
    case kMRCellMovePoint:
        std::memcpy(out.m_value, p, 12);
        break;
    case kMRCellChangeUVFaceIndex:
        out.m_index[0] = MRReadIndex(p, w);
        if (channelByte)
            out.m_channel = p[w];
        break;
    case kMRCellAddUVPoint:
    case kMRCellMoveUVPoint:
        out.m_value[2] = 0.0f;
        std::memcpy(out.m_value, p, 4 * u);
        if (channelByte)
            out.m_channel = p[4 * u];
        if (out.Kind() == kMRCellMoveUVPoint)
            out.m_index[0] = MRReadIndex(p + 4 * u + (channelByte ? 1 : 0), w);
        break;
    default:
        break;
    }
}

void MREncodeCell(const MRCell& in, unsigned int w, unsigned int u, bool channelByte, uint8_t* cell) {
    cell[0] = in.m_byte0;
    uint8_t* p = cell + 1;
    switch (in.Kind()) {
    case kMRCellAtom:
    case kMRCellChangeFaceIndex:
    case kMRCellMoveDuplicatedPoint:
        MRWriteIndex(p, in.m_index[0], w);
        break;
    case kMRCellMaterial:
        p[0] = uint8_t(in.m_material);
        p[1] = uint8_t(in.m_material >> 8);
        break;
    case kMRCellAddFace:
    case kMRCellAddUVFace:
        for (unsigned int j = 0; j < 3; ++j)
            MRWriteIndex(p + j * w, in.m_index[j], w);
        if (in.Kind() == kMRCellAddUVFace && channelByte)
            p[3 * w] = in.m_channel;
        break;
    case kMRCellAddPoint:
    case kMRCellMovePoint:
        std::memcpy(p, in.m_value, 12);
        break;
    case kMRCellChangeUVFaceIndex:
        MRWriteIndex(p, in.m_index[0], w);
        if (channelByte)
            p[w] = in.m_channel;
        break;
    case kMRCellAddUVPoint:
    case kMRCellMoveUVPoint:
        std::memcpy(p, in.m_value, 4 * u);
        if (channelByte)
            p[4 * u] = in.m_channel;
        if (in.Kind() == kMRCellMoveUVPoint)
            MRWriteIndex(p + 4 * u + (channelByte ? 1 : 0), in.m_index[0], w);
        break;
    default:
        break;
    }
}

void CMRTrackAddFace::GetPointIndexes(const _ParsingInfo& info, uint32_t* indexes) const {
    const uint8_t* p = &m_kind + 1;
    for (unsigned int j = 0; j < 3; ++j)
        indexes[j] = MRReadIndex(p + j * info.m_indexWidth, info.m_indexWidth);
}

// ---- header information --------------------------------------------------------------

MRInternalContractionsInfo::MRInternalContractionsInfo() { m_data.m_materials = 1; }

MRInternalContractionsInfo::~MRInternalContractionsInfo() = default;

void MRInternalContractionsInfo::SyncChannelPointers() {
    m_data.m_uvInfo = m_uvInfo.empty() ? nullptr : m_uvInfo.data();
    m_data.m_vcInfo = m_vcInfo.empty() ? nullptr : m_vcInfo.data();
    m_data.m_nrInfo = m_nrInfo.empty() ? nullptr : m_nrInfo.data();
}

// ---- the stream ---------------------------------------------------------------------------

CMRContractions::CMRContractions() { Free(); }

CMRContractions::~CMRContractions() { Free(); }

void CMRContractions::Free() {
    xfree(m_buffer);
    m_buffer = nullptr;
    m_capacity = m_allocated = m_used = 0;
    m_info.reset(new MRInternalContractionsInfo);
}

void CMRContractions::Block(bool lock) {
    if (lock)
        m_lock.Lock();
    else
        m_lock.Unlock();
}

bool CMRContractions::CheckSize(uint64_t n, bool exact) {
    if (exact) {
        if (m_capacity == n && m_allocated == n)
            return true;
        auto* block = static_cast<uint8_t*>(xmalloc(n ? n : 1));
        if (!block)
            return false;
        if (m_buffer)
            std::memcpy(block, m_buffer, std::min(m_allocated, n));
        xfree(m_buffer);
        m_buffer = block;
        m_capacity = m_allocated = n;
        m_used = std::min(m_used, n);
        return true;
    }
    if (m_used + n <= m_capacity)
        return true;
    double factor = 0.4;
    for (int attempt = 0; attempt < 3; ++attempt, factor /= 2) {
        uint64_t const grow = std::max<uint64_t>(n, uint64_t(double(m_capacity) * factor));
        uint64_t const capacity = std::max(m_capacity + grow, m_used + n);
        auto* block = static_cast<uint8_t*>(xmalloc(capacity));
        if (!block)
            continue;
        if (m_buffer)
            std::memcpy(block, m_buffer, m_allocated);
        xfree(m_buffer);
        m_buffer = block;
        m_capacity = m_allocated = capacity;
        return true;
    }
    return false;
}

bool CMRContractions::ReserveReceived(uint64_t n) {
    if (n <= m_allocated)
        return true;
    // Doubling keeps the copies linear in the bytes received; the first
    // block is small, so a header alone holds next to nothing.
    constexpr uint64_t kFirstBlock = 64 * 1024;
    uint64_t const grown = std::min(m_capacity, std::max({n, 2 * m_allocated, kFirstBlock}));
    auto* block = static_cast<uint8_t*>(xresize(m_buffer, grown, m_used));
    uint64_t size = grown;
    if (!block && grown > n)
        block = static_cast<uint8_t*>(xresize(m_buffer, size = n, m_used));
    if (!block)
        return false;
    m_buffer = block;
    m_allocated = size;
    return true;
}

void CMRContractions::FreeExtra() {
    if (m_used && m_used < m_capacity)
        CheckSize(m_used, true);
}

void CMRContractions::InitParsingInfo() {
    MRInternalContractionsInfo& info = *m_info;
    info.m_indexWidth = uint8_t(WidthOfForm(info.m_form));
    info.m_uvCoords = (info.m_form & kMRFormThreeUV) ? 3 : 2;
    info.m_perVertex = (info.m_form & kMRFormPerVertex) != 0;
    bool const channelByte = info.m_data.m_uvChannels > 1;
    std::fill(std::begin(info.m_cellSizes), std::end(info.m_cellSizes), 0u);
    for (unsigned int kind = 0; kind < kMRCellKindCount; ++kind)
        info.m_cellSizes[kind] = MRCellSize(kind, info.m_indexWidth, info.m_uvCoords, channelByte);
}

uint64_t CMRContractions::GetMRTargetSize(const void* block, uint64_t size) {
    CCustomData bag;
    if (!block || size == 0 || !CCustomData::SerializeFromData(bag, block, size))
        return 0;
    unsigned long long value = 0;
    bag.GetULongInt(kKeySize, value, 0);
    return value;
}

bool CMRContractions::SetHeaderData(const void* block, uint64_t size) {
    CXSingleLock lock(&m_lock, true);
    Free();
    CCustomData bag;
    if (!block || size == 0 || !CCustomData::SerializeFromData(bag, block, size))
        return false;
    MRInternalContractionsInfo& info = *m_info;
    _DataInfo& data = info.m_data;
    unsigned long long declared = 0;
    unsigned int form = 0, materials = 1;
    bag.GetULongInt(kKeySize, declared, 0);
    bag.GetUInt(kKeyAtom, info.m_atomCount, 0);
    bag.GetUInt(kKeyKeys, info.m_keyCount, 0);
    bag.GetUInt(kKeyForm, form, 0);
    bag.GetUInt(kKeyCoarsePoints, data.m_coarsePoints, 0);
    bag.GetUInt(kKeyCoarseFaces, data.m_coarseFaces, 0);
    bag.GetUInt(kKeyPoints, data.m_points, 0);
    bag.GetUInt(kKeyFaces, data.m_faces, 0);
    bag.GetUInt(kKeyMaterials, materials, 1);
    data.m_materials = uint16_t(materials);
    bag.GetUChar(kKeyUVChannels, data.m_uvChannels, 0);
    bag.GetUChar(kKeyVCChannels, data.m_vcChannels, 0);
    bag.GetUChar(kKeyNRChannels, data.m_nrChannels, 0);
    ReadChannelInfo(bag, kKeyUVInfo, data.m_uvChannels, info.m_uvInfo);
    ReadChannelInfo(bag, kKeyVCInfo, data.m_vcChannels, info.m_vcInfo);
    ReadChannelInfo(bag, kKeyNRInfo, data.m_nrChannels, info.m_nrInfo);
    info.SyncChannelPointers();
    bag.GetCustomData(kKeyObjectData, info.m_objectData);
    bag.GetCustomData(kKeyUserData, info.m_userData);
    info.m_form = form & kMRFormWritten;

    // The sink sizes its lists from these counts: they must fit in the bytes.
    if (declared == 0 || declared > kMRMaxDataSize)
        return false;
    if (data.m_points * kAddPointBytes > declared || data.m_faces * kAddFaceBytes > declared ||
        data.m_coarsePoints > data.m_points || data.m_coarseFaces > data.m_faces || data.m_materials == 0)
        return false;
    for (uint8_t c = 0; c < data.m_uvChannels; ++c)
        if (uint64_t(info.m_uvInfo[c].m_points) * kAddUVPointBytes > declared || info.m_uvInfo[c].m_faces > data.m_faces)
            return false;
    for (std::vector<_ChannelInfo>* other : {&info.m_vcInfo, &info.m_nrInfo})
        for (_ChannelInfo const& channel : *other)
            if (channel.m_points > data.m_points || channel.m_faces > data.m_faces)
                return false;
    // The buffer grows as the data arrives (AddMRData): a header alone must
    // not hold the whole declared size.
    m_capacity = declared;
    m_used = 0;
    InitParsingInfo();
    info.m_form |= kMRFormValid;
    InitAtomTable(false, nullptr);
    return true;
}

bool CMRContractions::AddMRData(const void* chunk, uint64_t size) {
    CXSingleLock lock(&m_lock, true);
    if (!chunk || size == 0 || !(m_info->m_form & kMRFormValid) || size >= (uint64_t(1) << 32) || IsComplete())
        return false;
    // The buffer never grows past 'SIZE': a longer stream could never complete.
    if (size > m_capacity - m_used || !ReserveReceived(m_used + size))
        return false;
    std::memcpy(m_buffer + m_used, chunk, size);
    m_used += size;
    if (size < 4096 && m_used < m_capacity)
        return false;
    bool newValid = false;
    InitAtomTable(true, &newValid);
    return newValid;
}

const uint8_t* CMRContractions::GetMRData(uint64_t& size) const {
    if (!m_buffer || m_used == 0 || m_info->m_atoms.GetSize() == 0) {
        size = 0;
        return nullptr;
    }
    size = m_used;
    return m_buffer;
}

bool CMRContractions::GetParsingInfo(_ParsingInfo& out) const {
    MRInternalContractionsInfo const& info = *m_info;
    if (!(info.m_form & kMRFormValid))
        return false;
    static_cast<_DataInfo&>(out) = info.m_data;
    out.m_perVertex = info.m_perVertex;
    out.m_indexWidth = info.m_indexWidth;
    out.m_uvCoords = info.m_uvCoords;
    return true;
}

CMRTrackAtom* CMRContractions::GetAtom(uint32_t i) const {
    if (i >= m_info->m_atoms.GetSize())
        return nullptr;
    return reinterpret_cast<CMRTrackAtom*>(m_buffer + m_info->m_atoms.GetAt(i));
}

CMRTrackAtom* CMRContractions::GetFirstAtom() const {
    if (!m_buffer || m_used == 0 || (m_buffer[0] & kMRKindMask) != kMRCellAtom)
        return nullptr;
    return reinterpret_cast<CMRTrackAtom*>(m_buffer);
}

CMRTrackInfo* CMRContractions::GetNextCell(CMRTrackInfo* cell, bool stopAtAtom) const {
    if (!cell)
        return nullptr;
    unsigned int const size = GetCellSize(cell);
    auto const* at = reinterpret_cast<uint8_t*>(cell);
    uint64_t const next = uint64_t(at - m_buffer) + size;
    if (size == 0 || next >= m_used)
        return nullptr;
    auto* result = reinterpret_cast<CMRTrackInfo*>(m_buffer + next);
    if (stopAtAtom && result->GetKind() == kMRCellAtom)
        return nullptr;
    return result;
}

CMRTrackInfo* CMRContractions::GetFirstCell(CMRTrackAtom* atom) const { return GetNextCell(atom, true); }

CMRTrackAtom* CMRContractions::GetNextAtom(CMRTrackAtom* atom) const {
    CMRTrackInfo* cell = atom;
    while ((cell = GetNextCell(cell, false)) != nullptr)
        if (cell->GetKind() == kMRCellAtom)
            return static_cast<CMRTrackAtom*>(cell);
    return nullptr;
}

namespace {

// Walks one atom from offset over the received bytes, checking every cell
// against the declared counts and what the atoms before it added. end is
// the next atom's offset (or the data end); the counters advance only for a
// complete, sound atom. An atom not received in full keeps how far its walk
// got (the info's partial atom), and the next walk goes on from there.
struct AtomChecker {
    const uint8_t* data;
    uint64_t used;
    bool dataComplete;
    MRInternalContractionsInfo& info;

    AtomWalk Walk(uint64_t offset, uint64_t& end, uint32_t& addedPoints, bool& key) {
        MRInternalContractionsInfo::PartialAtom& p = info.m_partial;
        if (!p.started || p.start != offset) {
            p.started = true;
            p.start = p.at = offset;
            p.points = info.m_downloadedPoints;
            p.faces = info.m_walkFaces;
            p.cornerEnd = info.m_walkCornerEnd;
            p.uvPoints.assign(info.m_walkUVPoints.begin(), info.m_walkUVPoints.end());
            p.uvPoints.resize(info.m_data.m_uvChannels, 0);
            p.key = false;
        }
        AtomWalk const result = Continue(p);
        if (result == AtomWalk::kIncomplete)
            return result;
        p.started = false;
        if (result == AtomWalk::kBad)
            return result;
        end = p.at;
        key = p.key;
        addedPoints = p.points - info.m_downloadedPoints;
        info.m_walkCornerEnd = p.key ? 0 : p.cornerEnd;
        info.m_walkFaces = p.faces;
        info.m_walkUVPoints.assign(p.uvPoints.begin(), p.uvPoints.end());
        return AtomWalk::kComplete;
    }

    // Checks the cells of the partial atom from where its walk stopped.
    AtomWalk Continue(MRInternalContractionsInfo::PartialAtom& p) {
        unsigned int const w = info.m_indexWidth;
        bool const channelByte = info.m_data.m_uvChannels > 1;
        newPoint = info.m_downloadedPoints;
        MRCell cell;
        for (;;) {
            if (p.at >= used) {
                if (!dataComplete)
                    return AtomWalk::kIncomplete;
                break;
            }
            bool const first = p.at == p.start;
            uint8_t const kind = data[p.at] & kMRKindMask;
            if (!first && kind == kMRCellAtom)
                break;
            if (first && kind != kMRCellAtom)
                return AtomWalk::kBad;
            unsigned int const size = kind < kMRCellKindCount ? info.m_cellSizes[kind] : 0;
            if (size == 0)
                return AtomWalk::kBad;
            if (p.at + size > used)
                return dataComplete ? AtomWalk::kBad : AtomWalk::kIncomplete;
            MRDecodeCell(data + p.at, w, info.m_uvCoords, channelByte, cell);
            if (!CellFits(cell, p))
                return AtomWalk::kBad;
            if (first)
                p.key = (cell.m_byte0 & kMRKeyAtom) != 0;
            p.at += size;
        }
        // A key atom ends a level: a corner naming a point not yet added
        // would leave a face past the point list.
        if (p.key && p.cornerEnd > p.points)
            return AtomWalk::kBad;
        return AtomWalk::kComplete;
    }

    // Whether a cell only names what exists or is declared, and keeps the
    // added elements within the declared counts.
    bool CellFits(MRCell const& cell, MRInternalContractionsInfo::PartialAtom& p) {
        _DataInfo const& d = info.m_data;
        uint32_t& points = p.points;
        uint32_t& faces = p.faces;
        uint32_t& cornerEnd = p.cornerEnd;
        std::vector<uint32_t>& uvPoints = p.uvPoints;
        uint8_t const kind = cell.Kind();
        if (kind >= kMRCellAddUVFace && cell.m_channel >= d.m_uvChannels)
            return false;
        auto uvLimit = [&](uint8_t channel) {
            return info.m_perVertex ? d.m_points : info.m_uvInfo[channel].m_points;
        };
        switch (kind) {
        case kMRCellAtom:
        case kMRCellMoveDuplicatedPoint:
            return cell.m_index[0] < d.m_points;
        case kMRCellMaterial:
            return cell.m_material < d.m_materials;
        case kMRCellAddFace:
            if (faces >= d.m_faces)
                return false;
            ++faces;
            cornerEnd = std::max({cornerEnd, cell.m_index[0] + 1, cell.m_index[1] + 1, cell.m_index[2] + 1});
            return cell.m_index[0] < d.m_points && cell.m_index[1] < d.m_points && cell.m_index[2] < d.m_points;
        case kMRCellChangeFaceIndex:
            // A corner becomes the atom's new point.
            if (cell.Corner() > 0)
                cornerEnd = std::max(cornerEnd, newPoint + 1);
            return cell.m_index[0] < d.m_faces && cell.Corner() <= 3;
        case kMRCellAddPoint:
            if (points >= d.m_points)
                return false;
            ++points;
            return true;
        case kMRCellMovePoint:
            return true;
        case kMRCellAddUVFace:
            if (cell.m_byte0 & kMRNoUV)
                return true;
            return cell.m_index[0] < uvLimit(cell.m_channel) && cell.m_index[1] < uvLimit(cell.m_channel) &&
                   cell.m_index[2] < uvLimit(cell.m_channel);
        case kMRCellChangeUVFaceIndex:
            return cell.Corner() >= 1 && cell.Corner() <= 3 && cell.m_index[0] < uvLimit(cell.m_channel);
        case kMRCellAddUVPoint:
            if (uvPoints[cell.m_channel] >= info.m_uvInfo[cell.m_channel].m_points)
                return false;
            ++uvPoints[cell.m_channel];
            return true;
        case kMRCellMoveUVPoint:
            return cell.m_index[0] < uvLimit(cell.m_channel);
        default:
            return false;
        }
    }

    uint32_t newPoint = 0;
};

}  // namespace

void CMRContractions::CutAt(uint64_t offset) {
    m_info->m_walkNext = offset;
    m_info->m_partial.started = false;
    m_used = offset;
    CheckSize(offset, true);
    // A failed shrink keeps the larger buffer: the stream must still count as complete.
    m_capacity = m_used;
}

uint32_t CMRContractions::InitAtomTable(bool incremental, bool* newValid) {
    if (newValid)
        *newValid = false;
    MRInternalContractionsInfo& info = *m_info;
    if (!m_buffer || m_used == 0)
        return info.m_atoms.GetSize();
    uint32_t indexed = info.m_atoms.GetSize();
    uint64_t at = 0;
    if (incremental && (indexed > 0 || info.m_partial.started)) {
        // Continue after the last indexed atom (and within the atom that
        // follows it, as far as an earlier walk got).
        at = info.m_walkNext;
        if (at >= m_used)
            return indexed;
    } else {
        info.m_atoms.RemoveAll();
        info.m_atoms.PreAllocate(int(std::min<uint64_t>(info.m_atomCount, m_used / (info.m_indexWidth + 1u))), 0);
        info.m_downloadedPoints = 0;
        info.m_walkFaces = 0;
        info.m_walkUVPoints.clear();
        info.m_walkCornerEnd = 0;
        info.m_walkNext = 0;
        info.m_partial.started = false;
        indexed = 0;
    }
    uint32_t candidate = 0;
    AtomChecker checker{m_buffer, m_used, !incremental || IsComplete(), info, 0};
    while (at < m_used) {
        if (incremental && info.m_atomCount && indexed >= info.m_atomCount)
            break;
        uint64_t end = 0;
        uint32_t added = 0;
        bool key = false;
        AtomWalk const result = checker.Walk(at, end, added, key);
        if (result == AtomWalk::kIncomplete)
            break;
        if (result == AtomWalk::kBad) {
            CutAt(at);
            info.m_atomCount = indexed;
            break;
        }
        info.m_downloadedPoints += added;
        info.m_atoms.SetSize(indexed + 1, 0);
        info.m_atoms.SetAt(indexed, at);
        info.m_walkNext = end;
        ++indexed;
        if (key || !incremental)
            candidate = indexed;
        if (key && newValid && !incremental)
            *newValid = true;
        at = end;
    }
    if (!incremental) {
        info.m_validAtoms = indexed;
        return indexed;
    }
    if (candidate > info.m_validAtoms) {
        info.m_validAtoms = candidate;
        if (newValid)
            *newValid = true;
    }
    return indexed;
}

void CMRContractions::SetComplete(uint32_t n) {
    CXSingleLock lock(&m_lock, true);
    MRInternalContractionsInfo& info = *m_info;
    if (n - 1 >= info.m_validAtoms)  // n = 0 wraps: all valid atoms
        n = info.m_validAtoms;
    if (n >= info.m_atoms.GetSize())
        return;
    CutAt(info.m_atoms.GetAt(n));
    info.m_validAtoms = n;
    info.m_atomCount = n;
    info.m_atoms.SetSize(n, 0);
    info.m_atoms.FreeExtra();
}

}  // namespace kelvane
