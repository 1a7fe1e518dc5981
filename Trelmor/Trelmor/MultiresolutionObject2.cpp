/*
 * Receives a streamed mesh into this object's own lists and ties that to the life of a
 * multiresolution object. PrepareGeometry makes empty lists and channels from the stream's header,
 * PrepareChanges grows them to what has been downloaded, the Add and Set methods write single
 * faces and points, and ReleaseChanges cuts the lists back to the current counts. AdjustGeometry
 * trims the storage once the valid atoms are applied. The accessors check their index against the
 * present list size and return null outside it, so room must be made before anything is written.
 */
#include "Trelmor/Trelmor/MultiresolutionObject2.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DPointList.h"
#include "3DModule/3DScene.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"

namespace kelvane {

KELVANE_IMPLEMENT_RUNTIME_CLASS(CMultiresolutionObject2, CMultiresolutionObject, 1)

namespace {

constexpr unsigned int kPrepared = 0x1000000;
constexpr unsigned int kAdjusted = 0x2000000;
constexpr unsigned int kUpdateWithStream = 0x20000;
constexpr unsigned int kMaterialChanged = 0x1000;
constexpr unsigned int kFaceNoUV = 0x2;

// A face's index array with three corners, made so when it has none yet.
uint32_t* ThreeCorners(CFaceList* faces, uint32_t face) {
    if (!faces || face >= uint32_t(faces->GetSize()))
        return nullptr;
    int count = 0;
    int* indexes = faces->GetFaceIndexes(face, count);
    // A face with another corner count is overwritten with three zeros, so its old indexes are
    // lost. The array is fetched again afterwards because the earlier pointer may be null or
    // describe the old corners.
    if (!indexes || count != 3) {
        int const zero[3] = {0, 0, 0};
        faces->SetFaceIndexes(face, zero, 3);
        indexes = faces->GetFaceIndexes(face, count);
    }
    return reinterpret_cast<uint32_t*>(indexes);
}

// Unlike ThreeCorners this changes nothing: a face without corners gives null, and a count other
// than three is accepted.
uint32_t* ExistingCorners(CFaceList* faces, uint32_t face) {
    if (!faces || face >= uint32_t(faces->GetSize()))
        return nullptr;
    int count = 0;
    int* indexes = faces->GetFaceIndexes(face, count);
    return indexes && count > 0 ? reinterpret_cast<uint32_t*>(indexes) : nullptr;
}

}  // namespace

CMultiresolutionObject2::CMultiresolutionObject2(CSceneOptimizer* optimizer) { m_optimizer = optimizer; }

CMultiresolutionObject2::~CMultiresolutionObject2() = default;

int CMultiresolutionObject2::GetTargetCount(double ratio, unsigned int flags, bool& full) const {
    (void)flags;
    (void)full;
    // Linear between the two point counts, rounded up: with a minimum of 100, a maximum of 1100
    // and a ratio of 0.25 the target is 100 + 250 = 350. Ratio 0 gives the minimum and ratio 1 the
    // maximum.
    return int(m_minPoints) + int(std::ceil(ratio * (double(m_maxPoints) - double(m_minPoints))));
}

bool CMultiresolutionObject2::NeedUpdate() const {
    return CMRBaseObject::NeedUpdate() || CMultiresolutionObject::NeedUpdate();
}

bool CMultiresolutionObject2::Update(C3DScene* scene, unsigned int flags) {
    bool const result = CMultiresolutionObject::Update(scene, flags);
    // The stream's part runs after the base update and only when the flag asks for it. Its true
    // wins; its false leaves the base result standing.
    if ((flags & kUpdateWithStream) && CMRBaseObject::Update())
        return true;
    return result;
}

// While a stream is attached the lists are the place its atoms are written to, so cleaning does
// nothing until m_stream is null.
void CMultiresolutionObject2::Clean() {
    if (!m_stream)
        CMultiresolutionObject::Clean();
}

void CMultiresolutionObject2::FreezeObject() {
    CMultiresolutionObject::FreezeObject();
    CMRBaseObject::FreezeObject();
    // Last, because Clean has an effect only if no stream is held at this point.
    Clean();
}

bool CMultiresolutionObject2::PrepareGeometry() {
    if (!m_stream)
        return false;
    if (CMRBaseObject::m_properties & kPrepared)
        return true;
    SetPointList(new C3DPointList, true);
    SetFaceList(new C3DFaceList, true);
    _ParsingInfo info;
    {
        // The lock covers just the copy of the header; what follows works on the local info.
        CXSingleLock lock(&m_stream->GetLock(), true);
        if (!m_stream->GetParsingInfo(info))
            return false;
    }
    // The lists grow with the atoms received (PrepareChanges), not to the
    // header's full counts here: a small header may announce far more than
    // ever arrives.
    m_uvFaceLists.clear();
    m_uvPointLists.clear();
    CDependentChannels* channels = GetChannels();
    // Without a channel container the two vectors stay empty, and the texture accessors then
    // answer null for every channel. The vectors borrow the lists of the channels, so they are
    // valid only as long as those channels live.
    for (uint8_t c = 0; channels && c < info.m_uvChannels; ++c) {
        // A channel past the known ids takes its own number: with the single id 5 and two
        // channels, the ids are 5 and 1.
        auto* channel = new CUVWChannel(c < m_uvChannelIds.GetSize() ? m_uvChannelIds[c] : c);
        channels->AddChannel(channel);
        CFaceList* faces = channel->GetUVWFaceList();
        m_uvFaceLists.push_back(faces);
        m_uvPointLists.push_back(channel->GetUVWPointList());
    }
    for (uint8_t c = 0; channels && c < info.m_vcChannels; ++c)
        channels->AddChannel(new CVCChannel);
    if (channels && info.m_nrChannels)
        channels->AddChannel(new CSpecNormalChannel);
    m_changesOpen = false;
    // The limit never exceeds what the header announces: a limit of 5000 on a mesh of 1200 points
    // becomes 1200.
    if (m_detailLimit > int(info.m_points))
        m_detailLimit = int(info.m_points);
    return CMRBaseObject::PrepareGeometry();
}

void CMultiresolutionObject2::PrepareChanges(_ParsingInfo& info, uint32_t target, bool restart) {
    CMRBaseObject::PrepareChanges(info, target, restart);
    // The lists grow only as far as the indexed atoms reach (never past the full
    // counts): a pass then costs what it adds, not a resize of the whole mesh.
    uint32_t const points = std::min(info.m_points, m_stream->GetDownloadedPointCount());
    uint32_t const faceCount = std::min(info.m_faces, m_stream->GetDownloadedFaceCount());
    C3DFaceList* faces = GetFaceList();
    // Read before the face list grows below, since a restart needs the old size to know which
    // texture faces count as new.
    int const before = faces ? faces->GetSize() : 0;
    // They double when they grow: they are not sized to the full counts
    // ahead (PrepareGeometry), and one copy per update would cost the whole
    // mesh again each time.
    if (C3DPointList* list = GetPointList())
        list->SetSize(int(points), true, CElementArray::kGrowDouble);
    if (faces)
        faces->SetSize(int(faceCount), 0, kSetSizeKeep, CElementArray::kGrowDouble);
    for (size_t c = 0; c < m_uvFaceLists.size() && c < info.m_uvChannels; ++c) {
        uint8_t const channel = uint8_t(c);
        // Per-vertex coordinates use one texture face per mesh face; otherwise the channel has its
        // own count. Either way the result stays within faceCount: 900 downloaded faces and 700 in
        // the channel give 700.
        uint32_t const count = std::min(faceCount, info.m_perVertex ? info.m_faces : info.m_uvInfo[c].m_faces);
        uint32_t const uvPoints = info.m_perVertex ? points
                                                   : std::min(info.m_uvInfo[c].m_points,
                                                              m_stream->GetDownloadedUVPointCount(channel));
        m_uvPointLists[c]->SetSize(int(uvPoints), true, CElementArray::kGrowDouble);
        // Faces that come into the list have no texture coordinates until a cell gives them some.
        unsigned int const grown = unsigned(std::min(m_uvFaceLists[c]->GetSize(), restart ? before : INT32_MAX));
        // The old size had to be taken into grown first. With 500 texture faces and 300 mesh faces
        // before growth, a restart flags from face 300 on, any other pass from 500 on.
        m_uvFaceLists[c]->SetSize(int(count), 0, kSetSizeKeep, CElementArray::kGrowDouble);
        m_uvFaceLists[c]->SetFacesFlags(grown, count, kFaceNoUV, true);
    }
}

void CMultiresolutionObject2::ReleaseChanges(_ParsingInfo& info) {
    // PrepareChanges sized the list for the downloaded points, which can be more than were
    // applied. A negative current count is taken as zero.
    if (C3DPointList* points = GetPointList())
        points->SetSize(std::max(m_currentPoints, 0), true, -1);
    if (C3DFaceList* faces = GetFaceList())
        faces->SetSize(int(m_currentFaces), kSetSizeKeep, 0);
    // Cut to the mesh's face count, not the channel's, so that a face number means the same face
    // in both lists.
    for (CFaceList* faces : m_uvFaceLists)
        faces->SetSize(int(m_currentFaces), kSetSizeKeep, 0);
    Invalidate(0x803, true);
    CMRBaseObject::ReleaseChanges(info);
}

bool CMultiresolutionObject2::AdjustGeometry() {
    if (CMRBaseObject::m_properties & kAdjusted)
        return true;
    // False here means not yet: the call can be repeated when more atoms have been applied.
    if (!(CMRBaseObject::m_properties & 0x400) || !m_stream || m_appliedAtoms < m_stream->GetValidAtomCount())
        return false;
    CXSingleLock lock(&m_stream->GetLock(), true);
    _ParsingInfo info;
    if (!m_stream->GetParsingInfo(info))
        return false;
    if (C3DPointList* points = GetPointList())
        points->FreeExtra();
    for (CPointList* points : m_uvPointLists)
        points->FreeExtra();
    if (C3DFaceList* faces = GetFaceList()) {
        // ReleaseChanges keeps the spare storage for the next pass; here no further pass is
        // expected, so the size is set tight and the rest freed.
        faces->SetSize(int(m_currentFaces), kSetSizeTight, 0);
        faces->FreeExtra();
    }
    for (CFaceList* faces : m_uvFaceLists) {
        faces->SetSize(int(m_currentFaces), kSetSizeTight, 0);
        faces->FreeExtra();
    }
    return CMRBaseObject::AdjustGeometry();
}

void CMultiresolutionObject2::MaterialChanged(uint32_t material) {
    C3DScene* scene = GetScene();
    if (!scene)
        return;
    if (C3DMaterial* found = scene->GetMaterialByID(material)) {
        found->SetFlag(kMaterialChanged, true);
        Invalidate(0x20, true);
    }
}

uint32_t* CMultiresolutionObject2::AddFace(uint32_t face) { return ThreeCorners(GetFaceList(), face); }

uint32_t* CMultiresolutionObject2::GetFaceIndexes(uint32_t face) { return ExistingCorners(GetFaceList(), face); }

void CMultiresolutionObject2::SetFaceMaterial(uint32_t face, uint16_t slot) {
    // The stream names materials by slot, while the face record stores the scene's material id.
    // The lookup comes before the face check, so a bad slot throws even for a face that does not
    // exist.
    uint32_t const material = m_materialIds[slot];  // throws for a slot past the ids
    C3DFaceList* faces = GetFaceList();
    if (unsigned int* record = faces && face < uint32_t(faces->GetSize()) ? faces->GetFaceProperties(face) : nullptr)
        record[1] = material;
}

int CMultiresolutionObject2::GetFaceMaterial(uint32_t face) {
    C3DFaceList* faces = GetFaceList();
    unsigned int* record = faces && face < uint32_t(faces->GetSize()) ? faces->GetFaceProperties(face) : nullptr;
    // A face with either of the two low property bits set reports -1, like a missing one.
    // Otherwise the result is the material id, not the slot given to SetFaceMaterial.
    if (!record || (record[0] & 0x3))
        return -1;
    return int(record[1]);
}

// Nothing is appended: PrepareChanges has already made the slot, and a point beyond it gives null.
float* CMultiresolutionObject2::AddPoint(uint32_t point) { return GetPoint(point); }

float* CMultiresolutionObject2::GetPoint(uint32_t point) {
    C3DPointList* points = GetPointList();
    if (!points || point >= uint32_t(points->GetCount()))
        return nullptr;
    return &(*points)[int(point)].x;
}

uint32_t* CMultiresolutionObject2::AddUVFace(uint8_t channel, uint32_t face, bool noUV) {
    if (channel >= m_uvFaceLists.size())
        return nullptr;
    CFaceList* faces = m_uvFaceLists[channel];
    uint32_t* corners = ThreeCorners(faces, face);
    // Clears or sets the mark PrepareChanges put on new faces; without this a face that received
    // coordinates would still count as having none.
    if (corners)
        faces->SetFacesFlags(face, face + 1, kFaceNoUV, noUV);
    return corners;
}

uint32_t* CMultiresolutionObject2::GetUVIndexes(uint8_t channel, uint32_t face) {
    return channel < m_uvFaceLists.size() ? ExistingCorners(m_uvFaceLists[channel], face) : nullptr;
}

float* CMultiresolutionObject2::AddUVPoint(uint8_t channel, uint32_t point) { return GetUVPoint(channel, point); }

float* CMultiresolutionObject2::GetUVPoint(uint8_t channel, uint32_t point) {
    if (channel >= m_uvPointLists.size())
        return nullptr;
    // The cast holds because PrepareGeometry fills this vector from GetUVWPointList alone.
    auto* points = static_cast<CUVWPointList*>(m_uvPointLists[channel]);
    if (point >= uint32_t(points->GetCount()))
        return nullptr;
    return &(*points)[int(point)].u;
}

}  // namespace kelvane
