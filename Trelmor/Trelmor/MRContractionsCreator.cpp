// Writing side of the multiresolution stream (layout in MRContractions.h):
// cells are appended in the width the declared counts need, renumbered and
// re-encoded to the narrowest width at the end, and may be folded together
// (Aggregate) so that changes a later atom overrides are written once.
#include "Trelmor/Trelmor/MRContractions.h"

#include <algorithm>
#include <unordered_map>

#include "ToolsModule/FourCC.h"

namespace kelvane {

namespace {

// The code is one less than the index width in bytes, and Compress turns it back with code + 1. A
// count of 65535 gives code 1 and two-byte indexes, 65536 gives code 2 and three bytes, and from
// 16777216 on indexes take four bytes.
uint32_t WidthCodeOf(uint32_t maxCount) {
    if (maxCount < 0x10000)
        return 1;
    if (maxCount < 0x1000000)
        return 2;
    return 3;
}

// A value past the end of the map comes back unchanged, so an empty or short map acts as the
// identity for whatever it does not cover. UpdateIndex relies on this for channels without a map.
uint32_t MapIndex(std::vector<uint32_t> const& map, uint32_t value) {
    return value < map.size() ? map[value] : value;
}

// A change that a later cell of the same group may override.
struct ChangeRecord {
    uint64_t m_offset;
    // Point count at the start of the atom that holds the cell, which is the number of the first
    // point that atom adds. A changed corner refers to this point, as its cell names just a face
    // and a corner.
    uint32_t m_newPoint;
    // Set once the change has been written into the cell that adds the point, face or texture
    // point, so that the change cell itself is dropped later.
    bool m_consumed;
};
using ChangeMap = std::unordered_map<uint64_t, ChangeRecord>;

// The parts cannot overlap: the face fills bits 0 to 31, the channel bits 32 to 39, and the corner
// starts at bit 40. Channel 1, corner 2 and face 5 give 0x020100000005.
uint64_t UVKey(uint8_t channel, unsigned int corner, uint32_t face) {
    return uint64_t(face) | (uint64_t(channel) << 32) | (uint64_t(corner) << 40);
}

// Whether the record of key names the cell at offset and is still to be written.
bool IsRecordedCell(ChangeMap const& records, uint64_t key, uint64_t offset) {
    auto const found = records.find(key);
    // Offsets are compared, not values: when a later cell made the same change again, the record
    // holds the later offset, so the earlier cell fails the test and can be dropped.
    return found != records.end() && found->second.m_offset == offset && !found->second.m_consumed;
}

}  // namespace

_DataInfo* CMRContractionsCreator::BeginBuild(const _BuildInfo& build) {
    Free();
    MRInternalContractionsInfo& info = *m_info;
    uint64_t const presize = 2 * uint64_t(build.m_faces) + 2 * uint64_t(build.m_points) + 102400;
    if (!CheckSize(presize, true))
        return nullptr;
    m_used = 0;
    info.m_form = uint32_t(build.m_userByte) << 8;
    if (build.m_threeUV)
        info.m_form |= kMRFormThreeUV;
    if (build.m_perVertex)
        info.m_form |= kMRFormPerVertex;
    // The width is taken from the declared counts, which therefore have to bound the indexes
    // appended later. It must be in m_form before InitParsingInfo runs. Compress chooses it again
    // once the real counts are known.
    info.m_form |= WidthCodeOf(GetMaxElementCount(build, build.m_perVertex));
    info.m_data = build;
    auto copyInfo = [](const _ChannelInfo* from, uint8_t count, std::vector<_ChannelInfo>& to) {
        to.assign(count, _ChannelInfo{0, 0});
        if (from)
            std::copy(from, from + count, to.begin());
    };
    copyInfo(build.m_uvInfo, build.m_uvChannels, info.m_uvInfo);
    copyInfo(build.m_vcInfo, build.m_vcChannels, info.m_vcInfo);
    copyInfo(build.m_nrInfo, build.m_nrChannels, info.m_nrInfo);
    info.SyncChannelPointers();
    InitParsingInfo();
    // The declared counts have done their work in the width, so the totals go back to zero until
    // EndBuild enters what was really built. The numbers of channels stay, because the cell layout
    // depends on them.
    info.m_data.m_faces = info.m_data.m_points = 0;
    for (std::vector<_ChannelInfo>* channels : {&info.m_uvInfo, &info.m_vcInfo, &info.m_nrInfo})
        std::fill(channels->begin(), channels->end(), _ChannelInfo{0, 0});
    return &info.m_data;
}

CMRTrackInfo* CMRContractionsCreator::AddTrackInfo(uint8_t kind) {
    unsigned int const size = GetCellSize(kind);
    // m_used moves forward after both checks have passed, so a refused kind or a failed growth
    // leaves the stream as it was. Of the reserved bytes just the kind is set here; the caller has
    // to fill in the rest.
    if (size == 0 || !CheckSize(size, false))
        return nullptr;
    auto* cell = reinterpret_cast<CMRTrackInfo*>(m_buffer + m_used);
    cell->m_kind = kind;
    m_used += size;
    return cell;
}

bool CMRContractionsCreator::AppendCell(const MRCell& cell) {
    CMRTrackInfo* at = AddTrackInfo(cell.Kind());
    if (!at)
        return false;
    MREncodeCell(cell, m_info->m_indexWidth, m_info->m_uvCoords, m_info->m_data.m_uvChannels > 1,
                 reinterpret_cast<uint8_t*>(at));
    return true;
}

// With 1000 faces, 600 points and a texture channel of 70000 points the result is 70000, which
// calls for three-byte indexes. Per vertex the channels are left out and the result is 1000. A
// null channel array is skipped.
uint32_t CMRContractionsCreator::GetMaxElementCount(const _DataInfo& info, bool perVertex) {
    uint32_t m = std::max(info.m_faces, info.m_points);
    if (!perVertex) {
        auto widen = [&m](const _ChannelInfo* channels, uint8_t count) {
            for (uint8_t c = 0; channels && c < count; ++c)
                m = std::max({m, channels[c].m_faces, channels[c].m_points});
        };
        widen(info.m_uvInfo, info.m_uvChannels);
        widen(info.m_vcInfo, info.m_vcChannels);
        widen(info.m_nrInfo, info.m_nrChannels);
    }
    return m;
}

uint32_t CMRContractionsCreator::EndBuild(const _ParsingInfo& parsed, _IndexMapper& mapper, CMRTrackAtom* atom) {
    MRInternalContractionsInfo& info = *m_info;
    // An atom pointer inside the written cells cuts the stream there: that atom and everything
    // after it are dropped. A null pointer, or one outside the written bytes, keeps all cells.
    if (atom) {
        auto const* at = reinterpret_cast<uint8_t*>(atom);
        if (at >= m_buffer && at < m_buffer + m_used)
            m_used = uint64_t(at - m_buffer);
    }
    info.m_data.m_faces = parsed.m_faces;
    info.m_data.m_points = parsed.m_points;
    // The vector was sized for the channel count given to BeginBuild, so the parsed counts are
    // copied just when both sides agree on that number. Otherwise the zeros from BeginBuild stay.
    if (parsed.m_uvInfo && parsed.m_uvChannels == info.m_data.m_uvChannels)
        std::copy(parsed.m_uvInfo, parsed.m_uvInfo + parsed.m_uvChannels, info.m_uvInfo.begin());
    if (info.m_perVertex)
        for (_ChannelInfo& channel : info.m_uvInfo)
            channel.m_faces = parsed.m_faces;
    // The order matters. Renumbering works in the old width, Compress then picks the width from
    // the counts entered above, and the header counts and atom table come last because a new width
    // moves the cells.
    UpdateIndex(mapper);
    Compress();
    FreeExtra();
    UpdateHeaderInfo();
    return InitAtomTable(false, nullptr);
}

void CMRContractionsCreator::UpdateIndex(_IndexMapper& mapper) {
    MRInternalContractionsInfo const& info = *m_info;
    unsigned int const w = info.m_indexWidth, u = info.m_uvCoords;
    bool const channelByte = info.m_data.m_uvChannels > 1;
    static std::vector<uint32_t> const identity;
    auto uvMap = [&](uint8_t channel) -> std::vector<uint32_t> const& {
        return channel < mapper.m_uvMaps.size() ? mapper.m_uvMaps[channel] : identity;
    };
    MRCell cell;
    // Cells are rewritten in place. Neither the kind nor the width changes, so a cell keeps its
    // size and the step can still be read from its first byte after encoding. A mapped number has
    // to fit the present width.
    for (uint64_t at = 0; at < m_used; at += info.m_cellSizes[m_buffer[at] & kMRKindMask]) {
        MRDecodeCell(m_buffer + at, w, u, channelByte, cell);
        switch (cell.Kind()) {
        case kMRCellAtom:
        case kMRCellMoveDuplicatedPoint:
            cell.m_index[0] = MapIndex(mapper.m_pointMap, cell.m_index[0]);
            break;
        case kMRCellAddFace:
            for (uint32_t& index : cell.m_index)
                index = MapIndex(mapper.m_pointMap, index);
            break;
        case kMRCellChangeFaceIndex:
            cell.m_index[0] = MapIndex(mapper.m_faceMap, cell.m_index[0]);
            break;
        case kMRCellAddUVFace:
            // A face flagged kMRNoUV has no texture corners; its indexes are filler and must not
            // go through the map.
            if (!(cell.m_byte0 & kMRNoUV))
                for (uint32_t& index : cell.m_index)
                    index = MapIndex(uvMap(cell.m_channel), index);
            break;
        case kMRCellChangeUVFaceIndex:
        case kMRCellMoveUVPoint:
            cell.m_index[0] = MapIndex(uvMap(cell.m_channel), cell.m_index[0]);
            break;
        default:
            continue;
        }
        MREncodeCell(cell, w, u, channelByte, m_buffer + at);
    }
}

void CMRContractionsCreator::Compress() {
    MRInternalContractionsInfo& info = *m_info;
    uint32_t const code = WidthCodeOf(GetMaxElementCount(info.m_data, info.m_perVertex));
    // Width bits of 0 are read as code 3. A stream declared for 70000 points has code 2; if 40000
    // were built and no other count is larger, the code becomes 1 and the cells are re-encoded
    // with two-byte indexes.
    uint32_t const oldCode = (info.m_form & kMRFormWidthMask) ? (info.m_form & kMRFormWidthMask) : 3;
    if (code == oldCode)
        return;
    unsigned int const oldWidth = info.m_indexWidth, u = info.m_uvCoords;
    unsigned int const newWidth = code + 1;
    bool const channelByte = info.m_data.m_uvChannels > 1;
    uint64_t total = 0;
    for (uint64_t at = 0; at < m_used; at += info.m_cellSizes[m_buffer[at] & kMRKindMask])
        total += MRCellSize(m_buffer[at] & kMRKindMask, newWidth, u, channelByte);
    // One byte is requested when there are no cells, so that a null result means a failed
    // allocation and not an empty stream.
    auto* block = static_cast<uint8_t*>(xmalloc(total ? total : 1));
    if (!block)
        return;  // the stream stays valid in its wider width
    MRCell cell;
    uint64_t out = 0;
    // m_cellSizes still describes the old width here, so at steps through the old buffer while out
    // advances by the new sizes. This is why m_form and InitParsingInfo have to wait until the
    // copy is done.
    for (uint64_t at = 0; at < m_used; at += info.m_cellSizes[m_buffer[at] & kMRKindMask]) {
        MRDecodeCell(m_buffer + at, oldWidth, u, channelByte, cell);
        MREncodeCell(cell, newWidth, u, channelByte, block + out);
        out += MRCellSize(cell.Kind(), newWidth, u, channelByte);
    }
    xfree(m_buffer);
    m_buffer = block;
    m_capacity = m_allocated = m_used = total;
    info.m_form = (info.m_form & ~uint32_t(kMRFormWidthMask)) | code;
    InitParsingInfo();
}

// Both counts are taken afresh from the cells, so this has to run again after a step that drops
// atoms or changes key marks.
void CMRContractionsCreator::UpdateHeaderInfo() {
    MRInternalContractionsInfo& info = *m_info;
    uint32_t atoms = 0, keys = 0;
    for (uint64_t at = 0; at < m_used; at += info.m_cellSizes[m_buffer[at] & kMRKindMask])
        if ((m_buffer[at] & kMRKindMask) == kMRCellAtom) {
            ++atoms;
            if (m_buffer[at] & kMRKeyAtom)
                ++keys;
        }
    info.m_atomCount = atoms;
    info.m_keyCount = keys;
    info.m_form |= kMRFormValid;
}

void CMRContractionsCreator::TrimBuffer() { FreeExtra(); }

void CMRContractionsCreator::CleanPointPos(bool trim) {
    MRInternalContractionsInfo const& info = *m_info;
    // Holds the positions a reader would have at this place in the stream. It is sized by
    // m_points, so the final count must be entered first; moves of points beyond it are kept
    // without a comparison.
    std::vector<float> known(size_t(info.m_data.m_points) * 3, 0.0f);
    uint32_t points = 0, atomPoint = 0;
    uint64_t out = 0;
    for (uint64_t at = 0; at < m_used;) {
        uint8_t* cell = m_buffer + at;
        unsigned int const size = info.m_cellSizes[cell[0] & kMRKindMask];
        bool keep = true;
        switch (cell[0] & kMRKindMask) {
        case kMRCellAtom:
            atomPoint = MRReadIndex(cell + 1, info.m_indexWidth);
            break;
        case kMRCellAddPoint:
            if (points < info.m_data.m_points)
                std::memcpy(&known[size_t(points) * 3], cell + 1, 12);
            ++points;
            break;
        case kMRCellMovePoint:
            // The cell carries a position but no point number: it moves the point named by the
            // latest atom. If that point already stands at (1, 2, 3), a move to (1, 2, 3) is
            // dropped, while the atom itself remains.
            if (atomPoint < info.m_data.m_points) {
                float* position = &known[size_t(atomPoint) * 3];
                keep = std::memcmp(position, cell + 1, 12) != 0;  // bit for bit
                std::memcpy(position, cell + 1, 12);
            }
            break;
        default:
            break;
        }
        if (keep) {
            // Kept cells slide toward the front, and out cannot pass at, so cells not yet read
            // stay intact. Source and target may overlap, hence memmove.
            std::memmove(m_buffer + out, cell, size);
            out += size;
        }
        at += size;
    }
    m_used = out;
    if (trim)
        FreeExtra();
}

void CMRContractionsCreator::CleanUVPos(bool trim) {
    MRInternalContractionsInfo const& info = *m_info;
    unsigned int const u = info.m_uvCoords, w = info.m_indexWidth;
    bool const channelByte = info.m_data.m_uvChannels > 1;
    std::vector<std::vector<float> > known(info.m_data.m_uvChannels);
    for (uint8_t c = 0; c < info.m_data.m_uvChannels; ++c)
        known[c].assign(size_t(info.m_uvInfo[c].m_points) * u, 0.0f);
    std::vector<uint32_t> counts(info.m_data.m_uvChannels, 0);
    MRCell cell;
    uint64_t out = 0;
    for (uint64_t at = 0; at < m_used;) {
        uint8_t* bytes = m_buffer + at;
        unsigned int const size = info.m_cellSizes[bytes[0] & kMRKindMask];
        bool keep = true;
        uint8_t const kind = bytes[0] & kMRKindMask;
        if (kind == kMRCellAddUVPoint || kind == kMRCellMoveUVPoint) {
            MRDecodeCell(bytes, w, u, channelByte, cell);
            if (cell.m_channel < known.size()) {
                std::vector<float>& values = known[cell.m_channel];
                // An adding cell has no number of its own: it follows from the order within the
                // channel, so the third point added to a channel is number 2. For the same reason
                // adding cells are kept even when their value is a repeat.
                uint32_t const index = kind == kMRCellAddUVPoint ? counts[cell.m_channel]++ : cell.m_index[0];
                if (size_t(index) * u < values.size()) {
                    float* stored = &values[size_t(index) * u];
                    if (kind == kMRCellMoveUVPoint)
                        keep = std::memcmp(stored, cell.m_value, 4 * u) != 0;
                    std::memcpy(stored, cell.m_value, 4 * u);
                }
            }
        }
        if (keep) {
            std::memmove(m_buffer + out, bytes, size);
            out += size;
        }
        at += size;
    }
    m_used = out;
    if (trim)
        FreeExtra();
}

// The stream carries no cells for these channels: only the buffer is trimmed.
void CMRContractionsCreator::CleanVCPos(bool trim) {
    if (trim)
        FreeExtra();
}

void CMRContractionsCreator::CleanNormalPos(bool trim) {
    if (trim)
        FreeExtra();
}

// Works on groups of consecutive atoms, each in two passes. The scan records the last cell that
// changes each thing; the copy writes that change into the cell adding the thing, if the group has
// one, or else keeps the last change cell alone. Without merge a group is a single atom. The
// cleaning steps need the final counts, so EndBuild comes first.
void CMRContractionsCreator::Aggregate(bool merge) {
    CleanPointPos(false);
    CleanUVPos(false);
    FreeExtra();
    MRInternalContractionsInfo& info = *m_info;
    UpdateHeaderInfo();
    unsigned int const w = info.m_indexWidth, u = info.m_uvCoords;
    bool const channelByte = info.m_data.m_uvChannels > 1;
    // With 250 atoms a group closes once 25 records have been replaced. Below 10 atoms the
    // threshold is 0, so even with merge each group is a single atom.
    uint32_t const threshold = info.m_atomCount / 10;
    auto sizeAt = [&](uint64_t at) { return info.m_cellSizes[m_buffer[at] & kMRKindMask]; };
    auto kindAt = [&](uint64_t at) { return uint8_t(m_buffer[at] & kMRKindMask); };

    std::vector<uint64_t> atoms;
    for (uint64_t at = 0; at < m_used; at += sizeAt(at))
        if (kindAt(at) == kMRCellAtom)
            atoms.push_back(at);
    // The end of the stream closes the last atom, so atom i spans atoms[i] up to atoms[i + 1].
    atoms.push_back(m_used);

    ChangeMap moves, corners, uvCorners, uvMoves;
    // Numbers of the elements added by the cells copied so far. They run on across groups, because
    // the adding cells carry no number themselves.
    uint32_t points = 0, faces = 0;
    std::vector<uint32_t> uvPoints(info.m_data.m_uvChannels, 0);
    uint64_t out = 0;
    MRCell cell, recorded;
    size_t const atomCount = atoms.size() - 1;
    for (size_t first = 0; first < atomCount;) {
        // Scan: the last cell changing each thing, counting the replaced records.
        uint32_t replaced = 0, scanPoints = points;
        size_t last = first;
        for (;; ++last) {
            uint32_t const newPoint = scanPoints;
            uint32_t atomPoint = 0, currentFace = 0xFFFFFFFFu;
            for (uint64_t at = atoms[last]; at < atoms[last + 1]; at += sizeAt(at)) {
                MRDecodeCell(m_buffer + at, w, u, channelByte, cell);
                auto record = [&](ChangeMap& map, uint64_t key) {
                    auto const inserted = map.insert({key, ChangeRecord{at, newPoint, false}});
                    // insert leaves an existing entry alone, so a repeated change is stored by
                    // hand: the last cell wins, and the one it replaces counts toward the
                    // threshold.
                    if (!inserted.second) {
                        inserted.first->second = ChangeRecord{at, newPoint, false};
                        ++replaced;
                    }
                };
                switch (cell.Kind()) {
                case kMRCellAtom:
                    atomPoint = cell.m_index[0];
                    break;
                case kMRCellAddPoint:
                    ++scanPoints;
                    break;
                case kMRCellMovePoint:
                    record(moves, atomPoint);
                    break;
                case kMRCellChangeFaceIndex:
                    currentFace = cell.m_index[0];
                    // Corners 1 to 3 are changes, while 0 just selects the current face. Face 7
                    // with corner 3 gives the key 7 * 4 + 2 = 30, the same key the copy pass
                    // builds for an added face from its number and j.
                    if (cell.Corner() > 0)
                        record(corners, (uint64_t(currentFace) << 2) | (cell.Corner() - 1u));
                    break;
                case kMRCellChangeUVFaceIndex:
                    record(uvCorners, UVKey(cell.m_channel, cell.Corner() - 1u, currentFace));
                    break;
                case kMRCellMoveUVPoint:
                    record(uvMoves, (uint64_t(cell.m_channel) << 32) | cell.m_index[0]);
                    break;
                default:
                    break;
                }
            }
            if (!(merge && replaced < threshold) || last + 1 >= atomCount)
                break;
        }

        // Copy: fold the recorded changes into the cells that add what they change.
        bool const unchanged = !merge && replaced == 0;
        for (size_t atom = first; atom <= last; ++atom) {
            uint32_t atomPoint = 0, currentFace = 0xFFFFFFFFu;
            // The step is the size read before the cell moves: a kept cell
            // copied fewer bytes toward the front than it is long covers its
            // own first byte.
            for (uint64_t at = atoms[atom], size = 0; at < atoms[atom + 1]; at += size) {
                size = sizeAt(at);
                MRDecodeCell(m_buffer + at, w, u, channelByte, cell);
                bool keep = true, rewrite = false;
                switch (cell.Kind()) {
                case kMRCellAtom:
                    atomPoint = cell.m_index[0];
                    // In a merged group a point may already have its later position, and a corner
                    // may name a point that a later atom adds. The atoms in between then no longer
                    // stand for a finished mesh, so the key mark goes to the last one alone.
                    if (merge) {
                        cell.m_byte0 = uint8_t(cell.m_byte0 & ~kMRKeyAtom);
                        if (atom == last)
                            cell.m_byte0 |= kMRKeyAtom;
                        rewrite = true;
                    }
                    break;
                case kMRCellAddPoint: {
                    // The count goes up before the early exit, so the numbering stays right for
                    // atoms that are copied unchanged.
                    auto const found = moves.find(points++);
                    if (unchanged || found == moves.end() || found->second.m_consumed)
                        break;
                    // A move follows the cell that adds its point, so the recorded cell lies
                    // further on. The output has not reached it yet, and its bytes can still be
                    // decoded.
                    MRDecodeCell(m_buffer + found->second.m_offset, w, u, channelByte, recorded);
                    std::memcpy(cell.m_value, recorded.m_value, sizeof cell.m_value);
                    found->second.m_consumed = rewrite = true;
                    break;
                }
                case kMRCellAddFace:
                    for (unsigned int j = 0; j < 3 && !unchanged; ++j) {
                        auto const found = corners.find((uint64_t(faces) << 2) | j);
                        if (found == corners.end() || found->second.m_consumed)
                            continue;
                        cell.m_index[j] = found->second.m_newPoint;
                        found->second.m_consumed = rewrite = true;
                    }
                    ++faces;
                    break;
                case kMRCellAddUVFace:
                    // A texture face belongs to the face added last, and faces has already gone up
                    // for it, hence faces - 1. With kMRNoUV nothing is folded in, so changes
                    // recorded for that face stay as cells.
                    for (unsigned int j = 0; j < 3 && !unchanged && !(cell.m_byte0 & kMRNoUV) && faces > 0; ++j) {
                        auto const found = uvCorners.find(UVKey(cell.m_channel, j, faces - 1));
                        if (found == uvCorners.end() || found->second.m_consumed)
                            continue;
                        MRDecodeCell(m_buffer + found->second.m_offset, w, u, channelByte, recorded);
                        cell.m_index[j] = recorded.m_index[0];
                        found->second.m_consumed = rewrite = true;
                    }
                    break;
                case kMRCellAddUVPoint: {
                    if (cell.m_channel >= uvPoints.size())
                        break;
                    auto const found = uvMoves.find((uint64_t(cell.m_channel) << 32) | uvPoints[cell.m_channel]++);
                    if (unchanged || found == uvMoves.end() || found->second.m_consumed)
                        break;
                    MRDecodeCell(m_buffer + found->second.m_offset, w, u, channelByte, recorded);
                    std::memcpy(cell.m_value, recorded.m_value, sizeof cell.m_value);
                    found->second.m_consumed = rewrite = true;
                    break;
                }
                case kMRCellMovePoint:
                    // Dropped when a later move in the group replaced it, or when its position was
                    // folded into the cell that adds the point.
                    keep = unchanged || IsRecordedCell(moves, atomPoint, at);
                    break;
                case kMRCellChangeFaceIndex: {
                    currentFace = cell.m_index[0];
                    if (unchanged || cell.Corner() == 0)
                        break;
                    uint64_t const key = (uint64_t(cell.m_index[0]) << 2) | (cell.Corner() - 1u);
                    if (IsRecordedCell(corners, key, at))
                        break;
                    // A UV change after it still needs its face as the current face.
                    keep = false;
                    // The search ends at the next ChangeFaceIndex cell, because texture changes
                    // after it refer to that face, and at the end of the atom.
                    for (uint64_t next = at + size; next < atoms[atom + 1]; next += sizeAt(next)) {
                        uint8_t const kind = kindAt(next);
                        if (kind == kMRCellChangeFaceIndex)
                            break;
                        if (kind != kMRCellChangeUVFaceIndex)
                            continue;
                        MRDecodeCell(m_buffer + next, w, u, channelByte, recorded);
                        if (IsRecordedCell(uvCorners, UVKey(recorded.m_channel, recorded.Corner() - 1u, cell.m_index[0]),
                                           next)) {
                            keep = rewrite = true;
                            // Without corner bits the cell is a bare selection: the overridden
                            // corner change is gone, but its face is still current for the texture
                            // change that follows. The size stays the same.
                            cell.m_byte0 = kMRCellChangeFaceIndex;
                            break;
                        }
                    }
                    break;
                }
                case kMRCellChangeUVFaceIndex:
                    keep = unchanged || IsRecordedCell(uvCorners, UVKey(cell.m_channel, cell.Corner() - 1u, currentFace), at);
                    break;
                case kMRCellMoveUVPoint:
                    keep = unchanged || IsRecordedCell(uvMoves, (uint64_t(cell.m_channel) << 32) | cell.m_index[0], at);
                    break;
                default:
                    break;
                }
                if (!keep)
                    continue;
                if (rewrite)
                    MREncodeCell(cell, w, u, channelByte, m_buffer + at);
                std::memmove(m_buffer + out, m_buffer + at, size);
                out += size;
            }
        }
        // Records are good for one group: their offsets point at bytes that the output of the next
        // groups may overwrite.
        moves.clear();
        corners.clear();
        uvCorners.clear();
        uvMoves.clear();
        first = last + 1;
    }
    m_used = out;
    FreeExtra();
    // Cells have moved and key marks may have changed, so the counts and then the atom table are
    // made again.
    UpdateHeaderInfo();
    InitAtomTable(false, nullptr);
}

// The block holds the header fields but not the cells, whose length in bytes goes in as SIZE. If
// serializing fails the result is null and size is 0; otherwise the caller gives the block back
// through FreeHeaderData.
void* CMRContractionsCreator::GetHeaderData(uint64_t& size) const {
    MRInternalContractionsInfo const& info = *m_info;
    _DataInfo const& d = info.m_data;
    CCustomData bag;
    bag.SetULongInt(xFourCC("SIZE"), m_used);
    bag.SetUInt(xFourCC("ATOM"), info.m_atomCount);
    bag.SetUInt(xFourCC("KEYF"), info.m_keyCount);
    bag.SetUInt(xFourCC("FORM"), info.m_form & kMRFormWritten);
    bag.SetUInt(xFourCC("LWPT"), d.m_coarsePoints);
    bag.SetUInt(xFourCC("LWFA"), d.m_coarseFaces);
    bag.SetUInt(xFourCC("PNTS"), d.m_points);
    bag.SetUInt(xFourCC("FACE"), d.m_faces);
    bag.SetUInt(xFourCC("MTCT"), d.m_materials);
    bag.SetUChar(xFourCC("CHUV"), d.m_uvChannels);
    bag.SetUChar(xFourCC("CHVC"), d.m_vcChannels);
    bag.SetUChar(xFourCC("CHNR"), d.m_nrChannels);
    if (d.m_uvChannels)
        bag.SetArray(xFourCC("UVIN"), info.m_uvInfo.data(), d.m_uvChannels, sizeof(_ChannelInfo));
    if (d.m_vcChannels)
        bag.SetArray(xFourCC("VCIN"), info.m_vcInfo.data(), d.m_vcChannels, sizeof(_ChannelInfo));
    if (d.m_nrChannels)
        bag.SetArray(xFourCC("NRIN"), info.m_nrInfo.data(), d.m_nrChannels, sizeof(_ChannelInfo));
    if (info.m_objectData.GetIDCount())
        bag.SetCustomData(xFourCC("ODAT"), info.m_objectData);
    if (info.m_userData.GetIDCount())
        bag.SetCustomData(xFourCC("UDAT"), info.m_userData);
    unsigned long long bytes = 0;
    void* block = bag.SerializeToData(bytes);
    size = block ? bytes : 0;
    return block;
}

void CMRContractionsCreator::FreeHeaderData(void* block) { CCustomData::Free(block); }

}  // namespace kelvane
