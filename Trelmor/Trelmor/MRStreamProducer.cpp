// Streams are written from what the reader holds: a mirror of the positions,
// corners and texture coordinates already sent is compared with the object
// after each collapse undone, and only the differences of the elements that
// collapse touched (its record cells name them) become cells. Texture points
// are numbered in the order they are first used.
#include "Trelmor/Trelmor/MRStreamProducer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/FourCC.h"
#include "Trelmor/Trelmor/MRContractions.h"
#include "Trelmor/Trelmor/MultiresolutionObject.h"
#include "Trelmor/Trelmor/TrackInfo.h"

namespace kelvane {

namespace {

// Stands for a texture point of the object that has no stream number yet, and is also what
// StreamUV returns for an index outside the object's list.
constexpr uint32_t kUnmapped = 0xFFFFFFFFu;

// Two numberings meet here: faces and points use the object's, values and corners use the
// stream's, and streamOf leads from the first to the second. The next free stream number is
// values.size() / 3.
struct UVChannelState {
    CFaceList* faces = nullptr;
    CUVWPointList* points = nullptr;
    std::vector<uint32_t> streamOf;    // object UV index -> stream number
    std::vector<float> values;         // per stream number: u, v, w as sent
    std::vector<uint32_t> corners;     // per face: the three stream numbers as sent
};

// Good for a single run. The mirrors have to match what a reader holds after the last cell, so a
// cell that adds or changes an element goes together with an update of its mirror. If one is left
// out, later comparisons start from a wrong base and changes are lost or sent twice.
class StreamProducer {
public:
    StreamProducer(CMultiresolutionObject1& object, CMRContractionsCreator& writer)
        : m_object(object), m_writer(writer), m_points(*object.GetPointList()), m_faces(*object.GetFaceList()) {}

    bool Run(unsigned int keyEvery);

private:
    // A cell the writer could not take ends the stream: m_ok stays false, and
    // the callers of the face emitters keep it so.
    bool Emit(MRCell const& cell) { return m_ok = m_ok && m_writer.AppendCell(cell); }
    bool EmitAtom(uint32_t point, bool key);
    void EmitAddPoints(uint32_t from, uint32_t to);
    bool EmitAddFace(uint32_t face, uint32_t pointCount);
    bool EmitExistingFace(uint32_t face, uint32_t newPoint);
    uint32_t StreamUV(size_t channel, int objectIndex);
    const float* Position(uint32_t point) const { return &m_points[int(point)].x; }
    uint16_t SlotOf(uint32_t face);

    CMultiresolutionObject1& m_object;
    CMRContractionsCreator& m_writer;
    C3DPointList& m_points;
    C3DFaceList& m_faces;
    std::vector<UVChannelState> m_uv;
    std::vector<uint32_t> m_materials;  // material id per slot
    std::vector<float> m_positions;     // as sent
    std::vector<uint32_t> m_corners;    // as sent
    uint16_t m_slot = 0;
    bool m_ok = true;
};

// Run fills m_materials from the faces before any cell is written, so the search finds an entry
// and its position is the slot. Faces without a property record share the entry for kNoMaterial.
uint16_t StreamProducer::SlotOf(uint32_t face) {
    unsigned int const* record = m_faces.GetFaceProperties(face);
    uint32_t const material = record ? record[1] : C3DFaceList::kNoMaterial;
    auto const found = std::find(m_materials.begin(), m_materials.end(), material);
    return uint16_t(found - m_materials.begin());
}

bool StreamProducer::EmitAtom(uint32_t point, bool key) {
    MRCell cell;
    cell.m_byte0 = uint8_t(kMRCellAtom | (key ? kMRKeyAtom : 0));
    cell.m_index[0] = point;
    return Emit(cell);
}

// The cell holds no number, so points must go out in ascending order without gaps, or the numbers
// in later cells would mean other points.
void StreamProducer::EmitAddPoints(uint32_t from, uint32_t to) {
    MRCell cell;
    cell.m_byte0 = kMRCellAddPoint;
    for (uint32_t p = from; p < to; ++p) {
        std::memcpy(cell.m_value, Position(p), 12);
        std::memcpy(&m_positions[size_t(p) * 3], cell.m_value, 12);
        Emit(cell);
    }
}

uint32_t StreamProducer::StreamUV(size_t channel, int objectIndex) {
    UVChannelState& uv = m_uv[channel];
    if (objectIndex < 0 || objectIndex >= uv.points->GetCount())
        return kUnmapped;
    uint32_t& number = uv.streamOf[size_t(objectIndex)];
    if (number != kUnmapped)
        return number;
    // Numbers are given on first use: the third distinct point of a channel gets 6 / 3 = 2. The
    // adding cell goes out here, before the caller emits the cell that refers to the number.
    number = uint32_t(uv.values.size() / 3);
    CUVWPoint const& value = (*uv.points)[objectIndex];
    MRCell cell;
    cell.m_byte0 = kMRCellAddUVPoint;
    cell.m_channel = uint8_t(channel);
    cell.m_value[0] = value.u;
    cell.m_value[1] = value.v;
    cell.m_value[2] = value.w;
    uv.values.insert(uv.values.end(), cell.m_value, cell.m_value + 3);
    Emit(cell);
    return number;
}

bool StreamProducer::EmitAddFace(uint32_t face, uint32_t pointCount) {
    int n = 0;
    int const* corners = m_faces.GetFaceIndexes(face, n);
    if (!corners || n != 3)
        return false;
    uint16_t const slot = SlotOf(face);
    // A material cell stays in force for the faces after it, so one is written just when the slot
    // changes. Faces of slot 0 at the start of the stream need none.
    if (slot != m_slot) {
        MRCell material;
        material.m_byte0 = kMRCellMaterial;
        material.m_material = slot;
        Emit(material);
        m_slot = slot;
    }
    MRCell cell;
    cell.m_byte0 = kMRCellAddFace;
    for (int j = 0; j < 3; ++j) {
        // A corner may refer only to points the stream has by now; pointCount is their number.
        if (corners[j] < 0 || uint32_t(corners[j]) >= pointCount)
            return false;
        cell.m_index[j] = uint32_t(corners[j]);
        m_corners[size_t(face) * 3 + size_t(j)] = cell.m_index[j];
    }
    Emit(cell);
    for (size_t c = 0; c < m_uv.size(); ++c) {
        int count = 0;
        int const* uvCorners = m_uv[c].faces->GetFaceIndexes(face, count);
        MRCell uvFace;
        uvFace.m_byte0 = kMRCellAddUVFace;
        uvFace.m_channel = uint8_t(c);
        bool const none = !uvCorners || count != 3 || (m_uv[c].faces->GetFaceFlags(face) & kFaceInactive);
        for (int j = 0; j < 3 && !none; ++j)
            uvFace.m_index[j] = StreamUV(c, uvCorners[j]);
        // One unusable corner is enough to send the face as having no texture in this channel. The
        // cell still goes out, so that a new face has one texture face cell per channel.
        if (none || std::count(uvFace.m_index, uvFace.m_index + 3, kUnmapped)) {
            uvFace.m_byte0 |= kMRNoUV;
            std::fill(uvFace.m_index, uvFace.m_index + 3, 0u);
        }
        std::copy(uvFace.m_index, uvFace.m_index + 3, &m_uv[c].corners[size_t(face) * 3]);
        Emit(uvFace);
    }
    return true;
}

bool StreamProducer::EmitExistingFace(uint32_t face, uint32_t newPoint) {
    int n = 0;
    int const* corners = m_faces.GetFaceIndexes(face, n);
    if (!corners || n != 3)
        return false;
    bool current = false;  // whether a cell made this face the reader's current face
    MRCell cell;
    for (int j = 0; j < 3; ++j) {
        uint32_t& sent = m_corners[size_t(face) * 3 + size_t(j)];
        if (uint32_t(corners[j]) == sent)
            continue;
        if (uint32_t(corners[j]) != newPoint)
            return false;  // the stream can only move a corner to the new point
        // The corner is stored above the kind as 1 to 3, since 0 means that no corner changes: j =
        // 2 gives 3 << 5 = 0x60.
        cell.m_byte0 = uint8_t(kMRCellChangeFaceIndex | ((j + 1) << 5));
        cell.m_index[0] = face;
        Emit(cell);
        sent = newPoint;
        current = true;
    }
    for (size_t c = 0; c < m_uv.size(); ++c) {
        int count = 0;
        int const* uvCorners = m_uv[c].faces->GetFaceIndexes(face, count);
        if (!uvCorners || count != 3)
            continue;
        for (int j = 0; j < 3; ++j) {
            uint32_t const number = StreamUV(c, uvCorners[j]);
            uint32_t& sent = m_uv[c].corners[size_t(face) * 3 + size_t(j)];
            if (number == kUnmapped || number == sent)
                continue;
            // A texture change cell names no face and applies to the current one. When no point
            // corner changed, a cell with corner 0 selects the face first, once for all corners
            // and channels.
            if (!current) {
                cell.m_byte0 = kMRCellChangeFaceIndex;
                cell.m_index[0] = face;
                Emit(cell);
                current = true;
            }
            MRCell change;
            change.m_byte0 = uint8_t(kMRCellChangeUVFaceIndex | ((j + 1) << 5));
            change.m_index[0] = number;
            change.m_channel = uint8_t(c);
            Emit(change);
            sent = number;
        }
    }
    return true;
}

// The object is taken down to its coarsest state and brought up again step by step, so after
// success it stands at its finest. Its earlier detail is not restored, and after a failure it
// stays at the step reached.
bool StreamProducer::Run(unsigned int keyEvery) {
    CTrackContractions* track = m_object.GetTrackInfo();
    if (!track || keyEvery == 0)
        return false;
    unsigned int const down = kMRModeFacesByRatio | kMRObjectRatio | kMRIgnoreLock;
    m_object.SetObjectRatio(0.0, 0, down);
    int minFaces = 0, minPoints = 0, maxFaces = 0, maxPoints = 0, faces = 0, points = 0;
    m_object.GetMinSize(minFaces, minPoints);
    m_object.GetMaxSize(maxFaces, maxPoints);
    m_object.GetCurrentSize(faces, points);
    // The mirrors start from the coarsest mesh, so the object must really have reached it. The
    // lists must also hold the finest counts, because points and faces are read up to those
    // numbers.
    if (faces != minFaces || points != minPoints || maxPoints > m_points.GetCount() || maxFaces > m_faces.GetSize())
        return false;

    for (int f = 0; f < maxFaces; ++f) {
        unsigned int const* record = m_faces.GetFaceProperties(unsigned(f));
        uint32_t const material = record ? record[1] : C3DFaceList::kNoMaterial;
        // Slots follow the order of first appearance, so the material of face 0 gets slot 0, which
        // is also the slot m_slot starts with.
        if (std::find(m_materials.begin(), m_materials.end(), material) == m_materials.end())
            m_materials.push_back(material);
    }
    if (m_materials.empty())
        m_materials.push_back(0);
    std::vector<uint32_t> channelIds;
    if (CDependentChannels* channels = m_object.GetChannels())
        for (int c = 0; c < 255; ++c) {
            CFaceList* uvFaces = nullptr;
            CPointList* uvPoints = nullptr;
            CChannel* channel = channels->GetChannelByIndex(c, uvFaces, uvPoints, kChannelUVW);
            if (!channel)
                break;
            UVChannelState state;
            state.faces = uvFaces;
            state.points = static_cast<CUVWPointList*>(uvPoints);
            state.streamOf.assign(size_t(uvPoints->GetCount()), kUnmapped);
            state.corners.assign(size_t(maxFaces) * 3, 0);
            m_uv.push_back(std::move(state));
            channelIds.push_back(channel->GetChannelID());
        }

    std::vector<_ChannelInfo> uvInfo(m_uv.size());
    // These are upper bounds that help fix the index width: all texture points of the object are
    // counted, though some may go unused. EndBuild receives the numbers really sent.
    for (size_t c = 0; c < m_uv.size(); ++c)
        uvInfo[c] = _ChannelInfo{uint32_t(maxFaces), uint32_t(m_uv[c].points->GetCount())};
    _BuildInfo build{};
    build.m_coarseFaces = uint32_t(minFaces);
    build.m_coarsePoints = uint32_t(minPoints);
    build.m_faces = uint32_t(maxFaces);
    build.m_points = uint32_t(maxPoints);
    build.m_materials = uint16_t(m_materials.size());
    build.m_uvChannels = uint8_t(m_uv.size());
    build.m_uvInfo = uvInfo.empty() ? nullptr : uvInfo.data();
    build.m_threeUV = false;
    if (!m_writer.BeginBuild(build))
        return false;
    CCustomData& objectData = m_writer.GetObjectCustomData();
    // MATS gives the material id for each slot and, below, UVBD the object's channel id for each
    // stream channel. The cells themselves carry just positions in these arrays.
    objectData.SetArray(xFourCC("MATS"), m_materials.data(), uint32_t(m_materials.size()), 4);
    if (!channelIds.empty())
        objectData.SetArray(xFourCC("UVBD"), channelIds.data(), uint32_t(channelIds.size()), 4);

    m_positions.assign(size_t(maxPoints) * 3, 0.0f);
    m_corners.assign(size_t(maxFaces) * 3, 0);
    // Atom 0: the coarsest mesh.
    EmitAtom(0, true);
    EmitAddPoints(0, uint32_t(points));
    for (int f = 0; f < faces && m_ok; ++f)
        m_ok = EmitAddFace(uint32_t(f), uint32_t(points)) && m_ok;

    unsigned int const up = kMRModePointsByCount | kMRKeepOvershoot | kMRIgnoreLock;
    std::vector<uint32_t> touched, moved;
    for (unsigned int step = 1; m_ok && points < maxPoints; ++step) {
        int const oldFaces = faces, oldPoints = points;
        // Each step asks for one more point and may bring several. A step that brings none ends
        // the run with false, which also keeps the loop from going on forever.
        m_object.SetObjectRatio(0.0, points + 1, up);
        m_object.GetCurrentSize(faces, points);
        if (points <= oldPoints || points > maxPoints || faces > maxFaces)
            return false;
        int const b = track->GetCurrentContraction();
        CTrackEdgeContraction* edge = track->GetEdgeContraction(unsigned(b));
        if (!edge)
            return false;
        touched.clear();
        moved.clear();
        for (CTrackInfo* cell = track->GetFirstCell(edge); cell; cell = track->GetNextCell(cell)) {
            unsigned int const kind = cell->GetKind();
            if (kind == kTrackInvalidFace || kind == kTrackFace)
                touched.push_back(static_cast<CTrackIndexCell*>(cell)->m_index);
            else if (kind == kTrackDuplicatedPoint)
                moved.push_back(static_cast<CTrackIndexCell*>(cell)->m_index);
        }
        // Duplicates that moved with the kept point: an atom of their own, as only the atom point moves.
        for (uint32_t duplicate : moved) {
            // Points from oldPoints on are new and get their position from EmitAddPoints; a
            // duplicate that did not move needs no atom.
            if (duplicate >= uint32_t(oldPoints) || !std::memcmp(Position(duplicate), &m_positions[duplicate * 3], 12))
                continue;
            // Not a key atom: the mesh is still halfway through the step, which the atom below
            // completes.
            EmitAtom(duplicate, false);
            MRCell move;
            move.m_byte0 = kMRCellMovePoint;
            std::memcpy(move.m_value, Position(duplicate), 12);
            std::memcpy(&m_positions[duplicate * 3], move.m_value, 12);
            Emit(move);
        }
        uint32_t const kept = edge->m_keptPoint;
        // With keyEvery 4 the steps 4, 8, 12 and so on are marked, and the last step whatever its
        // number.
        bool const key = step % keyEvery == 0 || points >= maxPoints;
        // A kept point that the stream already has must be the atom point, or it could not be
        // moved below. If it is new itself, the atom names point 0 and no move follows.
        EmitAtom(kept < uint32_t(oldPoints) ? kept : 0, key);
        // Points go out before the faces, whose corners may already refer to them.
        EmitAddPoints(uint32_t(oldPoints), uint32_t(points));
        if (kept < uint32_t(oldPoints) && std::memcmp(Position(kept), &m_positions[size_t(kept) * 3], 12)) {
            MRCell move;
            move.m_byte0 = kMRCellMovePoint;
            std::memcpy(move.m_value, Position(kept), 12);
            std::memcpy(&m_positions[size_t(kept) * 3], move.m_value, 12);
            Emit(move);
        }
        for (int f = oldFaces; f < faces && m_ok; ++f)
            m_ok = EmitAddFace(uint32_t(f), uint32_t(points)) && m_ok;
        // Several record cells can name the same face; sorting and removing repeats leaves each
        // face once, in ascending order.
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        // Faces from oldFaces on have just been sent with their present corners. For the others
        // oldPoints, the first point this step adds, is the one point a corner may move to.
        for (uint32_t face : touched)
            if (m_ok && face < uint32_t(oldFaces))
                m_ok = EmitExistingFace(face, uint32_t(oldPoints)) && m_ok;
        // Texture values the collapse put back, for points already sent.
        for (CTrackInfo* cell = track->GetFirstCell(edge); cell && m_ok; cell = track->GetNextCell(cell)) {
            if (cell->GetKind() != kTrackUVContraction)
                continue;
            auto const* uvCell = static_cast<CTrackUVContraction*>(cell);
            if (uvCell->m_channel >= m_uv.size())
                continue;
            UVChannelState& uv = m_uv[uvCell->m_channel];
            // A texture point not sent yet needs no cell now, as StreamUV sends the value it has
            // at its first use.
            if (uvCell->m_uvPoint >= uv.streamOf.size() || uv.streamOf[uvCell->m_uvPoint] == kUnmapped)
                continue;
            uint32_t const number = uv.streamOf[uvCell->m_uvPoint];
            CUVWPoint const& value = (*uv.points)[int(uvCell->m_uvPoint)];
            float const now[3] = {value.u, value.v, value.w};
            // Eight bytes cover u and v. The stream is built with m_threeUV false, so a change of
            // w alone makes no cell.
            if (!std::memcmp(now, &uv.values[size_t(number) * 3], 8))
                continue;
            MRCell move;
            move.m_byte0 = kMRCellMoveUVPoint;
            move.m_channel = uvCell->m_channel;
            move.m_index[0] = number;
            std::copy(now, now + 3, move.m_value);
            std::copy(now, now + 3, &uv.values[size_t(number) * 3]);
            Emit(move);
        }
    }
    if (!m_ok)
        return false;
    for (size_t c = 0; c < m_uv.size(); ++c)
        uvInfo[c] = _ChannelInfo{uint32_t(faces), uint32_t(m_uv[c].values.size() / 3)};
    _ParsingInfo final{};
    final.m_faces = uint32_t(faces);
    final.m_points = uint32_t(points);
    final.m_uvChannels = uint8_t(m_uv.size());
    final.m_uvInfo = uvInfo.empty() ? nullptr : uvInfo.data();
    _IndexMapper identity;
    // The empty maps leave the indexes as they are, and the null atom keeps the whole stream.
    m_writer.EndBuild(final, identity, nullptr);
    return m_writer.GetAtomCount() > 0;
}

}  // namespace

// After false the writer may hold cells without final counts or an atom table, so its stream is to
// be used only after true.
bool WriteMultiresolutionStream(CMultiresolutionObject1& object, unsigned int keyEvery, CMRContractionsCreator& writer) {
    return StreamProducer(object, writer).Run(keyEvery);
}

}  // namespace kelvane
