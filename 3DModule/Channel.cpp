// Channel base: the ID counter, lists and flags, the archive form, copying,
// the connection graph from geometry points to channel values, cleaning in
// step with the geometry and the value weld.
#include "3DModule/Channel.h"

#include <atomic>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Face.h"
#include "3DModule/FaceList.h"
#include "3DModule/GeomInfo.h"
#include "3DModule/NormalChannel.h"
#include "3DModule/UVWChannel.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

constexpr unsigned int kNoIndex = 0xFFFFFFFF;

// The ID counter and the live-channel count in one word (count in the high
// half, next ID in the low half), so that channels made and dropped inside
// parallel loops never see one half moved without the other: the restart at
// the first ID when the last channel goes must not race a new channel.
std::atomic<uint64_t> channelCounter{kFirstChannelID};

uint32_t liveOf(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint32_t nextOf(uint64_t state) { return static_cast<uint32_t>(state); }
uint64_t packCounter(uint32_t live, uint32_t next) { return (uint64_t(live) << 32) | next; }

// Applies the change atomically; returns the state it replaced.
template <class CHANGE>
uint64_t updateCounter(CHANGE change) {
    uint64_t old = channelCounter.load(std::memory_order_relaxed);
    while (!channelCounter.compare_exchange_weak(old, change(old), std::memory_order_acq_rel)) {
    }
    return old;
}

// Resource ids and default texts of the type names.
struct TypeName {
    _Channel3DType type;
    unsigned int resource;
    char const* text;
};
constexpr TypeName kTypeNames[] = {
    {kChannelUVW, 349, "UV"},
    {kChannelVC, 350, "VC"},
    {kChannelWeight, 351, "Weight"},
    {kChannelPointNormal, 347, "Points"},
    {kChannelFaceNormal, 346, "Faces"},
    {kChannelSpecNormal, 348, "Normals"},
};

[[noreturn]] void throwMalformed(ArchiveExceptionType cause) { XThrow<CXArchiveException>(cause, ""); }

// The u32 presence word of a list: 0 or 1, nothing else.
bool readPresence(CXArchive& archive) {
    uint32_t word = 0;
    archive >> word;
    if (word > 1)
        throwMalformed(kArchiveGeneric);
    return word == 1;
}

}  // namespace

KELVANE_IMPLEMENT_RUNTIME_CLASS(CChannel, CXObject, 1)

// ---- lifetime and IDs ---------------------------------------------------------------------

CChannel::CChannel(unsigned int id) {
    if (id == kNewChannelID) {
        uint64_t const old = updateCounter([](uint64_t s) { return packCounter(liveOf(s) + 1, nextOf(s) + 1); });
        m_channelID = nextOf(old);
    } else {
        updateCounter([](uint64_t s) { return packCounter(liveOf(s) + 1, nextOf(s)); });
        m_channelID = id;
    }
}

CChannel::~CChannel() {
    updateCounter([](uint64_t s) {
        uint32_t const live = liveOf(s) - 1;
        return packCounter(live, live == 0 ? kFirstChannelID : nextOf(s));
    });
    DeleteMe(m_pointList);
    DeleteMe(m_faceList);
    delete m_graph;
}

unsigned int CChannel::CreateID() {
    return nextOf(updateCounter([](uint64_t s) { return packCounter(liveOf(s), nextOf(s) + 1); }));
}

void CChannel::RaiseChannelID(unsigned int id) {
    // The counter never reaches the ID that asks for a new one.
    if (id >= kNewChannelID - 1)
        return;
    updateCounter([id](uint64_t s) { return packCounter(liveOf(s), nextOf(s) > id ? nextOf(s) : id + 1); });
}

unsigned int CChannel::GetLiveChannelCount() { return liveOf(channelCounter.load(std::memory_order_acquire)); }

CChannel* CChannel::Create(_Channel3DType type, unsigned int id) {
    switch (type) {
        case kChannelUVW:
            return new CUVWChannel(id);
        case kChannelVC:
            return new CVCChannel(id);
        case kChannelWeight:
            return new CWeightChannel(id, true);
        case kChannelPointNormal:
            return new CPointNormalChannel(id);
        case kChannelFaceNormal:
            return new CFaceNormalChannel(id);
        case kChannelSpecNormal:
            return new CSpecNormalChannel(id);
        default:
            return nullptr;
    }
}

// ---- base behaviour of the kinds' operations ----------------------------------------------------

bool CChannel::SwapCoordinates(unsigned int code) {
    (void)code;
    return false;
}

bool CChannel::MatrixTransform(C4x4TMatrix<float> const& matrix, _POINT_PROPERTIES bits, bool with, int first,
                               int count) {
    (void)matrix, (void)bits, (void)with, (void)first, (void)count;
    return false;
}

bool CChannel::CleanRemoveDuplicateIndex() { return false; }

bool CChannel::Compare(CChannel const* other) const {
    (void)other;
    return false;
}

bool CChannel::Compare(CPt const* a, CPt const* b, double tolerance) const {
    (void)a, (void)b, (void)tolerance;
    return false;
}

bool CChannel::CanBeRecomputed() const { return false; }

// ---- accessors --------------------------------------------------------------------------------

void CChannel::SetPointList(_Channel3DType type, CPointList* list, bool release) {
    (void)type;
    if (list == m_pointList)
        return;
    if (release)
        DeleteMe(m_pointList);
    m_pointList = list;
}

void CChannel::SetFaceList(_Channel3DType type, CFaceList* list, bool release) {
    (void)type;
    if (list == m_faceList)
        return;
    if (release)
        DeleteMe(m_faceList);
    m_faceList = list;
}

void CChannel::SetFlag(unsigned int bits, bool on) {
    if (on)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

CXTString<char> CChannel::GetTypeString() const {
    for (TypeName const& name : kTypeNames)
        if (name.type == m_type)
            return LoadResourceString(name.resource, name.text);
    return CXTString<char>();
}

void CChannel::FreeExtra() {
    if (m_pointList)
        m_pointList->FreeExtra();
    if (m_faceList)
        m_faceList->FreeExtra();
}

void CChannel::Inherit(CChannel const& other) {
    m_flags = other.m_flags;
    if (m_faceList && other.m_faceList)
        m_faceList->Inherit(*other.m_faceList);
    if (m_pointList && other.m_pointList)
        m_pointList->Inherit(*other.m_pointList);
}

CChannel* CChannel::Copy(unsigned int copyFlags) const {
    CChannel* copy = Duplicate(true);
    if (!copy)
        return nullptr;
    copy->m_properties = m_properties;
    if (copyFlags & kChannelCopyKeepID)
        copy->m_channelID = m_channelID;
    if ((copyFlags & kChannelCopyNoValues) || (m_flags & kChannelUnusable)) {
        if (m_flags & kChannelRecomputable)
            copy->m_flags |= kChannelStale;
        return copy;
    }
    try {
        if (m_faceList && copy->m_faceList)
            *copy->m_faceList = *m_faceList;
        if (m_pointList && copy->m_pointList)
            *copy->m_pointList = *m_pointList;
    } catch (...) {
        DeleteMe(copy);
        throw;
    }
    return copy;
}

// ---- archive ------------------------------------------------------------------------------------

void CChannel::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(m_type) << static_cast<uint32_t>(m_flags)
                << static_cast<uint32_t>(m_channelID);
        archive << static_cast<uint32_t>(m_faceList ? 1 : 0);
        if (m_faceList)
            m_faceList->Serialize(archive);
        archive << static_cast<uint32_t>(m_pointList ? 1 : 0);
        if (m_pointList)
            m_pointList->Serialize(archive);
        m_properties.Serialize(archive);
        return;
    }
    uint32_t type = 0;
    uint32_t flags = 0;
    uint32_t id = 0;
    archive >> type >> flags >> id;
    // The class record fixed the kind; a type word of another kind would
    // make the set hand this channel out as that kind.
    if (type != static_cast<uint32_t>(m_type))
        throwMalformed(kArchiveBadClass);
    m_flags = flags;
    if (id != kNewChannelID) {
        m_channelID = id;
        RaiseChannelID(id);
    }
    // The lists about to be read replace what the graph was built on.
    delete m_graph;
    m_graph = nullptr;
    if (readPresence(archive)) {
        if (!m_faceList)
            m_faceList = CreateFaceListForLoad();
        if (!m_faceList)
            throwMalformed(kArchiveGeneric);
        m_faceList->Serialize(archive);
    } else if (m_faceList) {
        throwMalformed(kArchiveGeneric);
    }
    if (readPresence(archive)) {
        if (!m_pointList)
            throwMalformed(kArchiveGeneric);
        m_pointList->Serialize(archive);
    } else if (m_pointList) {
        throwMalformed(kArchiveGeneric);
    }
    m_properties.Serialize(archive);
    if (m_flags & kChannelRecomputable)
        m_flags |= kChannelStale;
    // Every active corner must name a value of the list.
    if (m_faceList) {
        int const values = m_pointList ? m_pointList->GetCount() : 0;
        for (int f = 0; f < m_faceList->GetSize(); ++f) {
            if (!m_faceList->IsFaceActive(static_cast<unsigned int>(f)))
                continue;
            int n = 0;
            int const* indexes = m_faceList->GetFaceIndexes(static_cast<unsigned int>(f), n);
            for (int k = 0; k < n; ++k)
                if (indexes[k] < 0 || indexes[k] >= values)
                    throwMalformed(kArchiveBadIndex);
        }
    }
}

// ---- connection graph --------------------------------------------------------------------------

unsigned int CChannel::InitGraph(CGeomInfo const* context) {
    C3DFaceList const* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    if (geometry && m_faceList && m_graph &&
        (geometry->GetChangedStamp() != m_geometryStamp || m_faceList->GetChangedStamp() != m_channelStamp)) {
        delete m_graph;
        m_graph = nullptr;
    }
    if (m_graphUses == 0 || !m_graph)
        CreateGraph(context);
    return ++m_graphUses;
}

unsigned int CChannel::DeleteGraph() {
    if (m_graphUses == 0)
        return 0;
    if (--m_graphUses == 0) {
        delete m_graph;
        m_graph = nullptr;
    }
    return m_graphUses;
}

void CChannel::CreateGraph(CGeomInfo const* context) {
    if (!m_graph)
        m_graph = new CChannelGraph(3);
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    CPointList* points = context ? context->GetSrcPointList() : nullptr;
    if (!geometry || !points || geometry->GetSize() == 0)
        return;
    int const pointCount = points->GetCount();
    int const faceCount = geometry->GetSize();
    // count[p]: the header plus every corner of an active geometry face at p.
    CXArray<unsigned int, unsigned int> counts;
    counts.SetSize(pointCount);
    for (int p = 0; p < pointCount; ++p) counts[p] = 1;
    for (int f = 0; f < faceCount; ++f) {
        if (geometry->GetFaceFlags(static_cast<unsigned int>(f)) & kFaceDegenerate)
            continue;
        int n = 0;
        int const* indexes = geometry->GetFaceIndexes(static_cast<unsigned int>(f), n);
        for (int k = 0; k < n; ++k)
            if (indexes[k] >= 0 && indexes[k] < pointCount)
                ++counts[indexes[k]];
    }
    m_graph->Free();
    m_graph->SetEntriesSize(static_cast<unsigned int>(pointCount), 0, CChannelGraph::kEntriesEmpty,
                            counts.GetData());
    int const channelFaces = m_faceList ? m_faceList->GetSize() : 0;
    bool const skipNull = (m_flags & kChannelSkipNullNormals) != 0;
    int const values = m_pointList ? m_pointList->GetCount() : 0;
    for (int f = 0; f < faceCount && f < channelFaces; ++f) {
        if ((geometry->GetFaceFlags(static_cast<unsigned int>(f)) & kFaceDegenerate) ||
            !m_faceList->IsFaceActive(static_cast<unsigned int>(f)))
            continue;
        int n = 0;
        int const* geometryIndexes = geometry->GetFaceIndexes(static_cast<unsigned int>(f), n);
        int nc = 0;
        int const* channelIndexes = m_faceList->GetFaceIndexes(static_cast<unsigned int>(f), nc);
        for (int k = 0; k < nc && k < n; ++k) {
            int const value = channelIndexes[k];
            if (skipNull && value >= 0 && value < values && (m_pointList->GetPt(value).m_flags & kNormalNull))
                continue;
            int const p = geometryIndexes[k];
            if (p < 0 || p >= pointCount)
                continue;
            int present = 0;
            m_graph->GetEntry(static_cast<unsigned int>(p), present);
            if (present == 0)
                m_graph->AddElementInEntry(static_cast<unsigned int>(p),
                                           _ChannelConnectionInfo{-1, static_cast<int32_t>(counts[p] - 1)}, 1, false);
            m_graph->AddElementInEntry(static_cast<unsigned int>(p), _ChannelConnectionInfo{value, f}, 1, false);
        }
    }
    m_graph->FreeExtra(false);
    m_geometryStamp = geometry->GetChangedStamp();
    m_channelStamp = m_faceList ? m_faceList->GetChangedStamp() : 0;
}

_ChannelConnectionInfo const* CChannel::GetChannelPointsConnectedToPoint(int point, int& count) const {
    int corners = 0;
    return GetChannelPointsConnectedToPoint(point, count, corners);
}

_ChannelConnectionInfo const* CChannel::GetChannelPointsConnectedToPoint(int point, int& count, int& corners) const {
    if (!m_graph)
        return nullptr;
    int n = 0;
    _ChannelConnectionInfo const* items =
        (point >= 0) ? m_graph->GetEntry(static_cast<unsigned int>(point), n) : nullptr;
    if (!items || n == 0) {
        count = 0;
        corners = 0;
        return nullptr;
    }
    count = n - 1;
    corners = items[0].face;
    return items + 1;
}

CPt* CChannel::GetChannelPointIndex(int face, int point) const {
    if (!m_graph || point < 0)
        return nullptr;
    int n = 0;
    _ChannelConnectionInfo const* items = m_graph->GetEntry(static_cast<unsigned int>(point), n);
    if (!items || n < 2)
        return nullptr;
    for (int e = 1; e < n; ++e) {
        if (items[e].face != face)
            continue;
        int const value = items[e].value;
        if (!m_pointList || value < 0 || value >= m_pointList->GetCount())
            return nullptr;
        return &m_pointList->GetPt(value);
    }
    return nullptr;
}

// ---- cleaning and welding -------------------------------------------------------------------------

bool CChannel::Clean(CGeomInfo const* context, CIndexMap* faceMap, CIndexMap* pointMap) {
    bool facesChanged = false;
    bool valuesChanged = false;
    if (m_faceList) {
        bool const useMap = faceMap && faceMap->GetSize() == m_faceList->GetSize();
        for (int f = 0; f < m_faceList->GetSize(); ++f) {
            unsigned int* flags = m_faceList->GetFaceProperties(static_cast<unsigned int>(f));
            if (!flags)
                continue;
            // A face that was degenerate stays out as "geometry lost"; the
            // degenerate mark now means "removed with the geometry face".
            if (*flags & kFaceDegenerate)
                *flags |= kFaceLostGeometry;
            if (useMap && (*faceMap)[f] == kNoIndex)
                *flags |= kFaceDegenerate;
            else
                *flags &= ~static_cast<unsigned int>(kFaceDegenerate);
        }
        facesChanged = m_faceList->Clean(context, CleanRemoveDuplicateIndex(), nullptr);
    }
    if (m_pointList && m_faceList) {
        CIndexMap local;
        if (m_pointList->Clean(m_faceList, &local)) {
            m_faceList->UpdateIndex(&local, true);
            valuesChanged = true;
        }
    } else if (m_pointList) {
        if (pointMap && pointMap->GetSize() > 0 && pointMap->GetSize() == m_pointList->GetCount())
            for (int i = 0; i < pointMap->GetSize(); ++i)
                if ((*pointMap)[i] == kNoIndex)
                    m_pointList->GetPt(i).m_flags |= kPointNoFace;
        valuesChanged = m_pointList->Clean(nullptr, nullptr);
    }
    C3DFaceList const* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    if ((geometry && m_faceList && m_faceList->GetSize() != geometry->GetSize()) || !m_pointList ||
        m_pointList->GetCount() == 0) {
        m_flags |= kChannelUnusable;
        return true;
    }
    if (facesChanged || valuesChanged) {
        if (m_flags & kChannelRecomputable)
            m_flags |= kChannelStale;
        return true;
    }
    return false;
}

bool CChannel::Weld(CGeomInfo const* context, double tolerance) {
    CPointList const* geometryPoints = context ? context->GetSrcPointList() : nullptr;
    if (!geometryPoints || !m_pointList || (m_flags & (kChannelUnusable | kChannelGenerated)))
        return false;
    InitGraph(context);
    int const values = m_pointList->GetCount();
    bool changed = false;
    if (values > 0) {
        if (tolerance < 0.0 || tolerance > 1.0)
            tolerance = 0.0;
        CIndexMap map;
        map.SetSize(values);
        for (int i = 0; i < values; ++i) map[i] = kNoIndex;
        CXArray<int, int> candidates;
        for (int p = 0; p < geometryPoints->GetCount(); ++p) {
            int count = 0;
            _ChannelConnectionInfo const* elements = GetChannelPointsConnectedToPoint(p, count);
            if (!elements)
                continue;
            // The distinct usable values at p, in entry order.
            candidates.RemoveAll(true);
            for (int e = 0; e < count; ++e) {
                int const value = elements[e].value;
                if (value < 0 || value >= values)
                    continue;
                if (m_pointList->GetPt(value).m_flags & (kPointNoFace | kNormalNull))
                    continue;
                bool seen = false;
                for (int c = 0; c < candidates.GetSize() && !seen; ++c) seen = candidates[c] == value;
                if (!seen)
                    candidates.Add(value);
            }
            for (int i = 0; i < candidates.GetSize(); ++i) {
                int const a = candidates[i];
                if (map[a] != kNoIndex)
                    continue;
                for (int j = i + 1; j < candidates.GetSize(); ++j) {
                    int const b = candidates[j];
                    if (map[b] == kNoIndex && Compare(&m_pointList->GetPt(a), &m_pointList->GetPt(b), tolerance))
                        map[b] = static_cast<unsigned int>(a);
                }
            }
        }
        if (m_faceList && m_faceList->UpdateIndex(map.GetData(), static_cast<unsigned int>(values), true)) {
            Clean(context, nullptr, nullptr);
            changed = true;
        }
    }
    DeleteGraph();
    return changed;
}

// ---- seam helpers -----------------------------------------------------------------------------------

int CChannel::ValueIndexAt(CFaceList const& faces, unsigned int face, int position) {
    int n = 0;
    int const* indexes = faces.GetFaceIndexes(face, n);
    if (!indexes || n == 0)
        return -1;
    if (position < 0 || position >= n)
        position = 0;
    return indexes[position];
}

int CChannel::CornerCount(unsigned int face) const {
    int n = 0;
    if (m_faceList)
        m_faceList->GetFaceIndexes(face, n);
    return n;
}

CPt* CChannel::ValueAt(unsigned int face, int position) const {
    if (!m_faceList || !m_pointList)
        return nullptr;
    int const value = ValueIndexAt(*m_faceList, face, position);
    if (value < 0 || value >= m_pointList->GetCount())
        return nullptr;
    return &m_pointList->GetPt(value);
}

int CChannel::SeamFaceActivity(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                               int& pa2, int& pb2) const {
    auto affected = [this](int f) {
        return !m_faceList || f < 0 || f >= m_faceList->GetSize() ||
               !m_faceList->IsFaceActive(static_cast<unsigned int>(f));
    };
    bool const affected1 = affected(f1);
    bool const affected2 = affected(f2);
    if (affected1 || affected2)
        return affected1 != affected2 ? 1 : 0;
    return EdgePositions(context, edge, f1, f2, pa1, pb1, pa2, pb2) ? -1 : 1;
}

bool CChannel::EdgePositions(CGeomInfo const* context, C3DEdge const& edge, int f1, int f2, int& pa1, int& pb1,
                             int& pa2, int& pb2) {
    C3DFaceList* geometry = context ? context->GetSrc3DFaceList() : nullptr;
    CFace view1;
    CFace view2;
    if (!geometry || f1 < 0 || f2 < 0 || !geometry->GetFace(static_cast<unsigned int>(f1), view1) ||
        !geometry->GetFace(static_cast<unsigned int>(f2), view2))
        return false;
    pa1 = view1.IsFacePoint(edge.first);
    pb1 = view1.IsFacePoint(edge.second);
    pa2 = view2.IsFacePoint(edge.first);
    pb2 = view2.IsFacePoint(edge.second);
    return pa1 >= 0 && pb1 >= 0 && pa2 >= 0 && pb2 >= 0;
}

}  // namespace kelvane
