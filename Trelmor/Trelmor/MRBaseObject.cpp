/*
 * Builds a mesh progressively from a stream of atoms by replaying their cells into the virtual
 * geometry sink. SetMRHeader opens the stream and resets the counters, AddMRData feeds it chunks,
 * and Update or SetObjectRatio applies atoms in order until a key atom brings enough points. Atoms
 * cannot be undone, so a lower level of detail is reached by resetting the counters and replaying
 * from atom 0. The stream's lock covers data intake and replay, while m_properties carries the
 * state bits between the two. SortByMaterials later groups the faces using the per-slot counts
 * gathered during replay.
 */
#include "Trelmor/Trelmor/MRBaseObject.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ToolsModule/FourCC.h"

namespace kelvane {

namespace {

// Bits of m_properties. The inline accessors in the header spell the same values as literals
// (0x100, 0x200, 0x400, 0x800, 0x1000), and kMRAutoUpdateBits is kAutoUpdate | kNewData, so a
// change here must be made there too.
constexpr unsigned int kPrepared = 0x1000000;
constexpr unsigned int kAdjusted = 0x2000000;
constexpr unsigned int kNewData = 0x200;
constexpr unsigned int kAutoUpdate = 0x100;
constexpr unsigned int kComplete = 0x400;
constexpr unsigned int kLimitReached = 0x800;
constexpr unsigned int kLocked = 0x1000;

// SetObjectRatio flags of the streamed engine.
constexpr unsigned int kRatioOfLimit = 0x1;    // ratio between the minimum and the limit (or maximum)
constexpr unsigned int kCountTarget = 0x2;     // count is the target point count
constexpr unsigned int kAnswerPoints = 0x20;   // a locked object answers with points
// Shares its value with kComplete but belongs to the flags argument, not to m_properties; the two
// sets must not be mixed.
constexpr unsigned int kIgnoreLock = 0x400;

// Ids of a header array when its count matches, else 0, 1, ...
void ReadIds(const CCustomData& bag, uint32_t key, uint32_t count, CMRArray<uint32_t>& out) {
    // A stored array is used whole or not at all: with count 3 and an array of 2 ids the result is
    // 0, 1, 2.
    out.SetSize(0);
    out.SetSize(count);
    // Handed to GetArray and kept in scope until the loop has finished reading the returned
    // pointer.
    CXSingleLock lock;
    uint32_t n = 0;
    auto const* ids = static_cast<const uint32_t*>(bag.GetArray(key, n, sizeof(uint32_t), &lock));
    for (uint32_t i = 0; i < count; ++i)
        out[i] = ids && n == count ? ids[i] : i;
}

}  // namespace

// Groups follow the layout SortByMaterials builds: m_first is an offset into m_faces and count
// tells how many entries belong to the group. On a null result material and count are left
// untouched.
const uint32_t* CMatSortHelper::GetSortIndex(uint16_t group, uint32_t& material, uint32_t& count) const {
    if (group >= m_groups.GetSize())
        return nullptr;
    MRMaterialGroup const& g = m_groups[group];
    material = g.m_material;
    count = g.m_count;
    // A start at or past the end yields the end pointer, which must not be read through.
    if (g.m_first >= m_faces.GetSize())
        return m_faces.GetData() + m_faces.GetSize();
    return m_faces.GetData() + g.m_first;
}

// Virtual dispatch in a constructor stops at this class anyway; the qualified call makes that
// plain.
CMRBaseObject::CMRBaseObject() { CMRBaseObject::Init(); }

CMRBaseObject::~CMRBaseObject() {
    DeleteMe(m_reader);
    DeleteMe(m_stream);
}

// Precondition: no reader or stream is held, since both pointers are overwritten without being
// released.
void CMRBaseObject::Init() {
    m_reader = nullptr;
    m_stream = nullptr;
    m_progressiveThreshold = 1.0;
    m_properties = 0;
    m_id = 0;
    m_detailLimit = m_limitKeyCount = 0;
    m_maxFaces = m_minFaces = m_currentFaces = m_maxPoints = m_minPoints = 0;
    m_currentPoints = 0;
    m_safePoints = 0;
    m_limitAtomCount = 0;
    m_changesOpen = false;
    m_lastSeenValid = m_appliedAtoms = 0;
    m_appliedKeys = 0;
    m_currentSlot = 0;
}

// A null reader leaves both the held reader and the id as they were.
void CMRBaseObject::SetMRID(CMRReader* reader, uint32_t id) {
    if (!reader)
        return;
    // Taken before the old reference is given up, so passing the reader already held cannot drop
    // its last reference.
    reader->AddRef();
    DeleteMe(m_reader);
    m_reader = reader;
    m_id = id;
}

// The old stream data is freed before the block is checked, so a null or empty block empties an
// existing stream and returns false. The stream object itself is reused.
bool CMRBaseObject::SetMRHeader(const void* block, uint64_t size) {
    if (m_stream) {
        CXSingleLock lock(&m_stream->GetLock(), true);
        m_stream->Free();
    }
    if (!block || size == 0)
        return false;
    if (!m_stream)
        m_stream = new CMRContractions;
    CXSingleLock lock(&m_stream->GetLock(), true);
    bool const ok = m_stream->SetHeaderData(block, size);
    // A new stream starts from nothing: what was applied belongs to the old one.
    m_appliedAtoms = m_lastSeenValid = 0;
    m_appliedKeys = m_limitKeyCount = 0;
    m_currentFaces = 0;
    m_currentPoints = m_safePoints = 0;
    m_limitAtomCount = 0;
    m_properties &= ~(kNewData | kComplete | kLimitReached);
    _ParsingInfo info;
    // The size limits and material ids are replaced only after a good header; on failure they keep
    // their former values.
    if (ok && m_stream->GetParsingInfo(info)) {
        CCustomData const& objectData = m_stream->GetObjectCustomData();
        ReadIds(objectData, xFourCC("MATS"), info.m_materials, m_materialIds);
        m_facesPerSlot.SetSize(0);
        m_facesPerSlot.SetSize(info.m_materials);
        ReadIds(objectData, xFourCC("UVBD"), info.m_uvChannels, m_uvChannelIds);
        m_minFaces = info.m_coarseFaces;
        m_minPoints = info.m_coarsePoints;
        m_maxFaces = info.m_faces;
        m_maxPoints = info.m_points;
    }
    return ok;
}

// True means the chunk needs no further handling, not that it brought a new level: it is also
// returned when the limit was already reached, or when the stream reports no new valid atoms.
bool CMRBaseObject::AddMRData(const void* chunk, uint64_t size) {
    if (m_properties & kLimitReached)
        return true;
    if (size == 0 || !m_stream)
        return false;
    CXSingleLock lock(&m_stream->GetLock(), true);
    if (m_stream->AddMRData(chunk, size)) {
        if (m_detailLimit > 0) {
            uint32_t const downloaded = m_stream->GetDownloadedPointCount();
            if (downloaded < uint32_t(m_detailLimit)) {
                // Remembers the last valid atom count seen while still below the limit, as the
                // place to cut if a later chunk overshoots.
                m_limitAtomCount = m_stream->GetValidAtomCount();
            } else {
                // With a limit of 1000, 40 valid atoms at 700 points and then a chunk reaching
                // 1300, the stream is cut back to 40 atoms. Exactly 1000 passes 0, which
                // SetComplete reads as all valid atoms. The same happens if the first valid data
                // already overshoots, as m_limitAtomCount is still 0.
                m_stream->SetComplete(downloaded > uint32_t(m_detailLimit) ? m_limitAtomCount : 0);
                m_properties |= kLimitReached;
            }
        }
        m_properties |= kNewData;
        SetMultiResFlag(kComplete, m_stream->IsComplete());
    }
    return true;
}

bool CMRBaseObject::Update() {
    // Both bits are required, as IsMultiResFlagSet tests for the whole mask.
    if (!IsMultiResFlagSet(kAutoUpdate | kNewData) || !m_stream)
        return false;
    CXSingleLock lock(&m_stream->GetLock(), true);
    uint32_t const valid = m_stream->GetValidAtomCount();
    // Replay can only use valid atoms, so an unchanged count means there is nothing to apply.
    if (valid == m_lastSeenValid || (m_properties & kLimitReached))
        return false;
    m_lastSeenValid = valid;
    SetObjectRatio(1.0, 0, kRatioOfLimit);
    // A complete stream takes no more data, so polling can end.
    if (m_stream->IsComplete())
        m_properties &= ~kAutoUpdate;
    return true;
}

bool CMRBaseObject::PrepareGeometry() {
    if (!m_stream)
        return false;
    // Runs its setup once; the bit is set only on success, so SetObjectRatio tries again while no
    // valid header is there.
    if (m_properties & kPrepared)
        return true;
    CXSingleLock lock(&m_stream->GetLock(), true);
    _ParsingInfo info;
    if (!m_stream->GetParsingInfo(info))
        return false;
    m_addedUV.SetSize(0);
    m_addedUV.SetSize(info.m_uvChannels);
    m_addedVC.SetSize(0);
    m_addedVC.SetSize(info.m_vcChannels);
    m_addedNR.SetSize(0);
    m_addedNR.SetSize(info.m_nrChannels);
    m_properties |= kPrepared;
    return true;
}

// SetObjectRatio calls this once all valid atoms are applied and the stream is complete.
bool CMRBaseObject::AdjustGeometry() {
    if (!m_stream)
        return false;
    m_properties |= kAdjusted;
    return true;
}

// Opens a change and sets the state the replay starts from, so an override still has to run this
// version. m_changesOpen makes a nested SetObjectRatio return 0 until ReleaseChanges.
void CMRBaseObject::PrepareChanges(_ParsingInfo& info, uint32_t target, bool restart) {
    (void)info;
    (void)target;
    m_changesOpen = true;
    if (!restart) {
        // When going up, the present level becomes the one to fall back to if the next key atom
        // overshoots.
        m_safePoints = m_currentPoints;
        return;
    }
    m_appliedAtoms = 0;
    m_appliedKeys = 0;
    m_currentFaces = 0;
    m_currentPoints = 0;
    m_currentSlot = 0;
    m_safePoints = 0;
    // The counters are zeroed but keep their sizes, because the replay counts the same channels
    // and slots again.
    for (CMRArray<uint32_t>* counters : {&m_addedUV, &m_addedVC, &m_addedNR, &m_facesPerSlot})
        if (counters->GetSize())
            std::fill(counters->GetData(), counters->GetData() + counters->GetSize(), 0u);
}

void CMRBaseObject::ReleaseChanges(_ParsingInfo& info) {
    (void)info;
    m_changesOpen = false;
}

// Replays one atom's cells in stream order. Order matters: faces take the latest material slot,
// which carries over from earlier atoms, and UV corner changes refer to the face named by the
// latest face change.
void CMRBaseObject::ApplyAtom(const _ParsingInfo& info, uint32_t atomNumber) {
    CMRTrackAtom* atom = m_stream->GetAtom(atomNumber);
    if (!atom)
        return;
    unsigned int const w = info.m_indexWidth, u = info.m_uvCoords;
    bool const channelByte = info.m_uvChannels > 1;
    // Fixed before any cell runs: corner changes refer to the point this atom adds, even when they
    // come before the cell that adds it. The stream's atom check uses the same number.
    uint32_t const newPoint = uint32_t(m_currentPoints);
    uint32_t const atomPoint = MRReadIndex(&atom->m_kind + 1, w);
    // No face chosen yet; the sink answers null for an index out of range, so a UV change arriving
    // first has no effect.
    uint32_t currentFace = 0xFFFFFFFFu;
    MRCell cell;
    for (CMRTrackInfo* at = m_stream->GetFirstCell(atom); at; at = m_stream->GetNextCell(at, true)) {
        MRDecodeCell(&at->m_kind, w, u, channelByte, cell);
        switch (cell.Kind()) {
        case kMRCellMaterial:
            m_currentSlot = cell.m_material;
            break;
        case kMRCellAddFace: {
            // The atom walk refused slots past the count, so the sink cannot throw here.
            SetFaceMaterial(m_currentFaces, m_currentSlot);
            if (m_currentSlot < m_facesPerSlot.GetSize())
                ++m_facesPerSlot[m_currentSlot];
            if (uint32_t* corners = AddFace(m_currentFaces))
                std::copy(cell.m_index, cell.m_index + 3, corners);
            // With per-vertex UVs the UV corners use the point numbers, so each channel gets the
            // same three indexes as the face.
            if (info.m_perVertex)
                for (uint8_t c = 0; c < info.m_uvChannels; ++c)
                    if (uint32_t* corners = AddUVFace(c, m_currentFaces, false))
                        std::copy(cell.m_index, cell.m_index + 3, corners);
            ++m_currentFaces;
            break;
        }
        case kMRCellChangeFaceIndex: {
            // Recorded even when the corner is 0, since UV changes that follow may need the face
            // although no point corner changes.
            currentFace = cell.m_index[0];
            unsigned int const k = cell.Corner();
            if (k == 0 || k > 3)
                break;
            if (uint32_t* corners = GetFaceIndexes(currentFace))
                corners[k - 1] = newPoint;
            if (info.m_perVertex)
                for (uint8_t c = 0; c < info.m_uvChannels; ++c)
                    if (uint32_t* corners = GetUVIndexes(c, currentFace))
                        corners[k - 1] = newPoint;
            break;
        }
        case kMRCellAddPoint:
            if (float* xyz = AddPoint(uint32_t(m_currentPoints)))
                std::copy(cell.m_value, cell.m_value + 3, xyz);
            ++m_currentPoints;
            break;
        case kMRCellMovePoint:
            if (float* xyz = GetPoint(atomPoint))
                std::copy(cell.m_value, cell.m_value + 3, xyz);
            break;
        case kMRCellAddUVFace:
            // A UV face belongs to the face added last, hence the count minus one.
            if (m_currentFaces > 0)
                if (uint32_t* corners = AddUVFace(cell.m_channel, m_currentFaces - 1, (cell.m_byte0 & kMRNoUV) != 0))
                    std::copy(cell.m_index, cell.m_index + 3, corners);
            break;
        case kMRCellChangeUVFaceIndex: {
            unsigned int const k = cell.Corner();
            if (k >= 1 && k <= 3)
                if (uint32_t* corners = GetUVIndexes(cell.m_channel, currentFace))
                    corners[k - 1] = cell.m_index[0];
            break;
        }
        case kMRCellAddUVPoint:
            if (cell.m_channel < m_addedUV.GetSize()) {
                uint32_t& added = m_addedUV[cell.m_channel];
                if (float* uv = AddUVPoint(cell.m_channel, added))
                    std::copy(cell.m_value, cell.m_value + u, uv);
                // Counts on even if the sink returned null, so later UV points keep their stream
                // numbers.
                ++added;
            }
            break;
        case kMRCellMoveUVPoint:
            if (float* uv = GetUVPoint(cell.m_channel, cell.m_index[0]))
                std::copy(cell.m_value, cell.m_value + u, uv);
            break;
        default:
            break;
        }
    }
}

// Moves the object to a level and returns the point count, or the face count for a locked object
// without kAnswerPoints. Replay stops only at a key atom or when valid atoms run out, so the
// result can exceed the target. With neither target flag, restart stays false and a count of 0
// advances to the next key atom.
int CMRBaseObject::SetObjectRatio(double ratio, int count, unsigned int flags) {
    if (!m_stream || m_changesOpen)
        return 0;
    if (!(flags & kIgnoreLock) && (m_properties & kLocked))
        return (flags & kAnswerPoints) ? m_currentPoints : int(m_currentFaces);
    if (!(m_properties & kPrepared) && !PrepareGeometry())
        return 0;
    int target = count;
    bool restart = false;
    if (flags & kRatioOfLimit) {
        int const limit = m_detailLimit > 0 ? m_detailLimit : int(m_maxPoints);
        // With a minimum of 200, a limit of 1000 and ratio 0.5, span is 400 and the target 600.
        // NaN counts as 0, giving the minimum.
        double const span = std::ceil(double(limit - int(m_minPoints)) * (std::isnan(ratio) ? 0.0 : ratio));
        // Clamped before the cast, because converting a double outside the int range is undefined.
        target = std::min(limit, int(m_minPoints) + static_cast<int>(std::max(-1e9, std::min(1e9, span))));
        restart = target < m_currentPoints;
    } else if (flags & kCountTarget) {
        target = std::min(count, int(m_maxPoints));
        restart = target < m_currentPoints;
    }
    // Already at the last key atom the limit allows, so going up would change nothing.
    if (m_detailLimit > 0 && !restart && m_limitKeyCount != 0 && m_limitKeyCount == m_appliedKeys)
        return m_currentPoints;
    // The target lies inside the last step taken. With key atoms at 100, 180 and 260 points, now
    // at 260 with 180 safe, a request for 200 is lowered to 180; replaying for 200 would stop at
    // 260 again.
    if (target > m_safePoints && target <= m_currentPoints) {
        if (!restart)
            return m_currentPoints;
        target = m_safePoints;
    }
    {
        CXSingleLock lock(&m_stream->GetLock(), true);
        _ParsingInfo info;
        if (!m_stream->GetParsingInfo(info))
            return 0;
        // Cleared under the lock, before the valid count is read, so a chunk added afterwards sets
        // it anew.
        m_properties &= ~kNewData;
        PrepareChanges(info, uint32_t(std::max(target, 0)), restart);
        uint32_t const valid = m_stream->GetValidAtomCount();
        while (m_appliedAtoms < valid) {
            CMRTrackAtom const* atom = m_stream->GetAtom(m_appliedAtoms);
            bool const key = atom && atom->IsKey();
            ApplyAtom(info, m_appliedAtoms);
            ++m_appliedAtoms;
            if (key) {
                ++m_appliedKeys;
                // A limit found by an earlier replay caps this one at the same key atom.
                if (m_limitKeyCount != 0 && m_appliedKeys >= m_limitKeyCount)
                    break;
                if (m_currentPoints >= target) {
                    if (m_detailLimit > 0 && m_currentPoints >= m_detailLimit) {
                        m_properties |= kLimitReached;
                        // If this key atom overshoots the limit, the one before is the last
                        // allowed: a limit of 200 with key atoms at 100, 180 and 260 points gives
                        // 3 - 1 = 2.
                        m_limitKeyCount = m_appliedKeys - (m_currentPoints > m_detailLimit ? 1 : 0);
                    }
                    break;
                }
                // Reached only when replay goes on, so after a stop at the target it still holds
                // the previous key atom's point count.
                m_safePoints = m_currentPoints;
            }
        }
        ReleaseChanges(info);
        if (m_appliedAtoms >= valid && (m_properties & kComplete))
            AdjustGeometry();
    }
    // Once: a limit below the coarsest level cannot be met, and the rebuild must not call itself again.
    if (m_detailLimit > 0 && m_detailLimit < m_currentPoints && m_safePoints < m_currentPoints && !m_limitRebuild) {
        m_limitRebuild = true;
        // Replays down to the last key atom before the overshoot, in the example from 260 to 180
        // points.
        SetObjectRatio(0.0, m_safePoints, kCountTarget | kAnswerPoints);
        m_limitRebuild = false;
    }
    return m_currentPoints;
}

// Makes the current level the only one and releases the stream, after which SetObjectRatio returns
// 0. The material ids and per-slot face counts stay, so SortByMaterials still works.
void CMRBaseObject::FreezeObject() {
    m_minFaces = m_maxFaces = m_currentFaces;
    m_minPoints = m_maxPoints = uint32_t(std::max(m_currentPoints, 0));
    m_detailLimit = m_limitKeyCount = 0;
    m_safePoints = 0;
    DeleteMe(m_stream);
    m_stream = nullptr;
    m_addedUV.SetSize(0);
    m_addedVC.SetSize(0);
    m_addedNR.SetSize(0);
    m_lastSeenValid = m_appliedAtoms = 0;
    m_appliedKeys = 0;
}

void CMRBaseObject::SetMinSize(int faces, int points) {
    m_minFaces = uint32_t(faces);
    m_minPoints = uint32_t(points);
}

void CMRBaseObject::SetMaxSize(int faces, int points) {
    m_maxFaces = uint32_t(faces);
    m_maxPoints = uint32_t(points);
}

void CMRBaseObject::GetMinSize(int& faces, int& points) const {
    faces = int(m_minFaces);
    points = int(m_minPoints);
}

void CMRBaseObject::GetMaxSize(int& faces, int& points) const {
    faces = int(m_maxFaces);
    points = int(m_maxPoints);
}

void CMRBaseObject::GetCurrentSize(int& faces, int& points) const {
    faces = int(m_currentFaces);
    points = m_currentPoints;
}

// Measured in faces, whereas SetObjectRatio interpolates points, so the two ratios need not agree.
// With 100 to 500 faces and 200 present it gives 0.25.
double CMRBaseObject::GetCurrentRatio() const {
    if (m_maxFaces == m_minFaces)
        return 1.0;
    // Converted before subtracting, so a current count below the minimum gives a negative ratio
    // instead of wrapping around.
    return (double(m_currentFaces) - double(m_minFaces)) / (double(m_maxFaces) - double(m_minFaces));
}

void CMRBaseObject::SetMultiResFlag(unsigned int bits, bool on) {
    if (on)
        m_properties |= bits;
    else
        m_properties &= ~bits;
}

void CMRBaseObject::SetProgressiveThreshold(double threshold) {
    // Zero is replaced by a small positive value; it is a float widened to double, so it does not
    // compare equal to 0.0001.
    if (threshold == 0.0)
        threshold = static_cast<double>(0.0001f);
    else if (threshold > 1.0)
        threshold = 1.0;
    m_progressiveThreshold = threshold;
}

// Only records the limit; the level changes at the next SetObjectRatio. The key count found for
// the old limit is dropped, and 0 means no limit.
void CMRBaseObject::SetDetailLimit(int limit) {
    if (limit == m_detailLimit)
        return;
    m_properties &= ~kLimitReached;
    m_limitKeyCount = 0;
    m_detailLimit = limit;
}

uint64_t CMRBaseObject::GetDataAmount() const {
    if (!m_stream || m_appliedAtoms == 0 || m_appliedAtoms > m_stream->GetAtomCount())
        return 0;
    // Measures up to the start of the last applied atom, leaving out that atom's own bytes:
    // offsets 0, 40 and 100 give 100, and a single atom gives 0.
    return m_stream->GetAtomOffset(m_appliedAtoms - 1) - m_stream->GetAtomOffset(0);
}

// The pointer leads into the member array, so it should not be kept across a new SetMRHeader.
const uint32_t* CMRBaseObject::GetMaterials(uint32_t& count) const {
    count = m_materialIds.GetSize();
    return m_materialIds.GetData();
}

bool CMRBaseObject::HasMaterial(uint32_t id) const {
    uint32_t const* ids = m_materialIds.GetData();
    return std::find(ids, ids + m_materialIds.GetSize(), id) != ids + m_materialIds.GetSize();
}

// A counting sort: the per-slot counts fix each group's range, then faces are placed in ascending
// order. Counts 4, 0, 2 give ranges starting at 0 and 4. Filled groups sit at the front, while the
// result counts all slots, as GetMaterialNbr does.
uint16_t CMRBaseObject::SortByMaterials(CMatSortHelper& helper) {
    helper.Free();
    if (!(m_properties & kPrepared))
        return 0;
    uint32_t const slots = m_facesPerSlot.GetSize();
    helper.m_groups.SetSize(slots);
    std::unordered_map<uint32_t, uint32_t> groupOfMaterial;
    uint32_t groups = 0, total = 0;
    for (uint32_t slot = 0; slot < slots; ++slot) {
        uint32_t const faces = m_facesPerSlot[slot];
        if (faces == 0)
            continue;
        // A slot without an id stands for itself as the material.
        uint32_t const material = slot < m_materialIds.GetSize() ? m_materialIds[slot] : slot;
        helper.m_groups[groups] = MRMaterialGroup{uint16_t(slot), material, total, faces};
        groupOfMaterial.emplace(material, groups);
        ++groups;
        total += faces;
    }
    helper.m_faces.SetSize(total);
    std::vector<uint32_t> stored(groups, 0);
    for (uint32_t face = 0; face < total; ++face) {
        auto const found = groupOfMaterial.find(uint32_t(GetFaceMaterial(face)));
        // A face of no group (no material, or one outside the slots) is left out.
        if (found == groupOfMaterial.end())
            continue;
        MRMaterialGroup const& group = helper.m_groups[found->second];
        // A full group takes no more faces, which keeps the write below inside the group's range.
        if (stored[found->second] >= group.m_count)
            continue;
        helper.m_faces[group.m_first + stored[found->second]++] = face;
    }
    return uint16_t(slots);
}

}  // namespace kelvane
