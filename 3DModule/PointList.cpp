// Point lists: sizing that keeps the chunks at the point count, copies,
// cleaning, border marks, checksums and the archive form.
#include "3DModule/PointList.h"

#include <cstring>

#include "3DModule/DataChunk.h"
#include "3DModule/3DEdge.h"
#include "3DModule/FaceList.h"
#include "3DModule/SimpleCollection.h"
#include "CommonClass/Hash.h"
#include "ToolsModule/BitArray.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

constexpr unsigned int kOriginalPointIndexChunk = xFourCC("POOI");

// Whether the flags select a point: all the bits (with) or not all of them.
bool HasAllBits(uint32_t flags, unsigned int bits, bool with) { return ((flags & bits) == bits) == with; }

// Whether the flags select a point: any of the bits (with) or none of them.
bool HasAnyBit(uint32_t flags, unsigned int bits, bool with) { return ((flags & bits) != 0) == with; }

// Marks kPointNoFace on the points no active face uses and returns how many
// points are left without it: a clean needs that count, and counting here
// saves another pass over every point.
int MarkPointsWithoutFace(CPointList& points, CFaceList& faces) {
    int const count = points.GetCount();
    CBitArray unused;
    unused.SetSize(static_cast<unsigned int>(count), true);
    int const faceCount = faces.GetSize();
    for (int f = 0; f < faceCount; ++f) {
        if (!faces.IsFaceActive(static_cast<unsigned int>(f)))
            continue;
        int corners = 0;
        int const* indexes = faces.GetFaceIndexes(static_cast<unsigned int>(f), corners);
        // ClearBit ignores indexes past the bit count (and negative ones, as
        // huge unsigned values).
        for (int c = 0; c < corners; ++c)
            unused.ClearBit(static_cast<unsigned int>(indexes[c]));
    }
    int survivors = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t& flags = points.GetPt(i).m_flags;
        if (unused.IsBitSet(static_cast<unsigned int>(i)))
            flags |= kPointNoFace;
        survivors += (flags & kPointNoFace) == 0;
    }
    return survivors;
}

}  // namespace

// ---- construction -------------------------------------------------------------

CPointList::CPointList(CPointList* model) : CPointList(nullptr, model) {}

CPointList::CPointList(CElementMethods* methods, CPointList* model) : CElementArray(methods) {
    if (model)
        m_chunks.InitDataChunks(model->m_chunks, CDataChunk::kNoChunk);
}

CPointList::~CPointList() = default;

void CPointList::MarkChanged() {
    m_listFlags |= kPointListChanged;
    ++m_changeStamp;
}

// ---- chunks -------------------------------------------------------------------

unsigned int CPointList::AddDataChunk(unsigned int id, CElementMethods* methods) {
    return m_chunks.AddDataChunk(id, methods, kChunkTravels | kChunkReplace);
}

bool CPointList::RemoveDataChunk(unsigned int id) { return m_chunks.RemoveDataChunk(id); }

void CPointList::AppendDataChunks(CPointList* other, bool emptyOnly) {
    if (other)
        m_chunks.AppendDataChunks(other->m_chunks, emptyOnly);
}

// ---- size ---------------------------------------------------------------------

void CPointList::SetSize(int count, bool keepMemory, int growFactor) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    if (count != m_count)
        MarkChanged();
    m_chunks.SetDataSize(static_cast<unsigned int>(count), keepMemory, growFactor);
    CElementArray::SetSize(count, keepMemory, growFactor);
}

void CPointList::RemoveAll() {
    ++m_changeStamp;
    m_listFlags = 0;
    m_chunks.RemoveAll();
    CElementArray::SetSize(0, false, kGrowKeep);
}

void CPointList::PreAllocate(int count, bool constructed) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    RemoveAll();
    m_chunks.PreAllocate(count, constructed);
    CElementArray::PreAllocate(count);
    if (constructed)
        ConstructMode(true);
}

void CPointList::FreeExtra() {
    m_chunks.FreeExtra();
    CElementArray::FreeExtra();
}

int CPointList::SetGrowFactor(int growFactor) {
    m_chunks.SetGrowFactor(growFactor);
    return CElementArray::SetGrowFactor(growFactor);
}

// ---- flags and queries ----------------------------------------------------------

void CPointList::SetFlag(_POINTLIST_PROPERTIES bits, bool on) {
    if (!on) {
        m_listFlags &= ~static_cast<unsigned int>(bits);
        return;
    }
    m_listFlags |= bits;
    if (bits & kPointListChanged)
        ++m_changeStamp;
}

bool CPointList::UpdateList(CGeomInfo const* info) {
    (void)info;
    if (!(m_listFlags & kPointListChanged))
        return false;
    m_listFlags &= ~static_cast<unsigned int>(kPointListChanged);
    return true;
}

void CPointList::SetPointsFlags(unsigned int bits, bool on) {
    for (int i = 0; i < m_count; ++i) {
        uint32_t& flags = GetPt(i).m_flags;
        flags = on ? (flags | bits) : (flags & ~bits);
    }
}

int CPointList::GetNumberOfPoints(_POINT_PROPERTIES bits, bool with) const {
    int number = 0;
    for (int i = 0; i < m_count; ++i)
        number += HasAllBits(GetPt(i).m_flags, bits, with);
    return number;
}

int CPointList::GetNumberOfPoints(unsigned int bits, bool with) const {
    int number = 0;
    for (int i = 0; i < m_count; ++i)
        number += HasAnyBit(GetPt(i).m_flags, bits, with);
    return number;
}

// ---- copying ------------------------------------------------------------------

bool CPointList::CopyPoint(int destination, int source) {
    if (destination == source)
        return true;
    if (destination < 0 || source < 0 || destination >= m_count || source >= m_count)
        return false;
    CopyRecord(GetElement(destination), GetElement(source));
    m_chunks.CopyData(static_cast<unsigned int>(destination), static_cast<unsigned int>(source), m_chunks);
    return true;
}

bool CPointList::CopyPoint(int destination, int source, CPointList const& other) {
    if (&other == this)
        return CopyPoint(destination, source);
    if (destination < 0 || source < 0 || destination >= m_count || source >= other.m_count)
        return false;
    if (!CElementArray::Copy(destination, source, other))
        return false;
    m_chunks.CopyData(static_cast<unsigned int>(destination), static_cast<unsigned int>(source), other.m_chunks);
    return true;
}

void CPointList::Inherit(CPointList const& other) {
    if (&other == this)
        return;
    m_listFlags = other.m_listFlags;
    // The new chunks start at this list's point count, not empty: every
    // chunk keeps one record per point.
    m_chunks.InitDataChunks(other.m_chunks, static_cast<unsigned int>(m_count));
}

CPointList& CPointList::operator=(CPointList const& other) {
    // Self-assignment would re-initialise the chunks it copies from.
    if (&other == this)
        return *this;
    // Records of another kind cannot be copied: refused before anything
    // changes, so that chunks and points keep one count.
    if (GetTypeOfElement() != other.GetTypeOfElement() && !CanCopyElement(other.GetMethods()))
        XThrow<CXInvalidArgException>();
    Inherit(other);
    m_chunks.CopyData(other.m_chunks);
    CElementArray::Copy(other, false);
    MarkChanged();
    return *this;
}

bool CPointList::Reorder(unsigned int const* table, unsigned int tableSize, bool inverse) {
    if (tableSize != static_cast<unsigned int>(m_count))
        return false;
    m_chunks.Reorder(table, tableSize, inverse);
    return CElementArray::Reorder(table, tableSize, inverse);
}

// ---- maintenance ----------------------------------------------------------------

bool CPointList::Clean(CFaceList* faces, CXArray<unsigned int, unsigned int>* map) {
    int const oldCount = m_count;
    int const survivors = faces ? MarkPointsWithoutFace(*this, *faces) : GetNumberOfPoints(kPointNoFace, false);
    if (survivors == oldCount) {
        if (map)
            map->RemoveAll();
        return false;
    }
    if (map) {
        map->SetSize(oldCount);
        for (int i = 0; i < oldCount; ++i)
            (*map)[i] = 0xFFFFFFFFu;
    }
    MarkChanged();
    if (survivors == 0) {
        RemoveAll();
        return true;
    }
    int next = 0;
    for (int old = 0; old < oldCount; ++old) {
        if (GetPt(old).m_flags & kPointNoFace)
            continue;
        if (map)
            (*map)[old] = static_cast<unsigned int>(next);
        if (next != old)
            CopyPoint(next, old);
        ++next;
    }
    SetSize(survivors, false, kGrowKeep);
    FreeExtra();
    return true;
}

void CPointList::SetInvalidPoints(CFaceList& faces, bool keep) {
    if (!keep)
        SetPointsFlags(kPointNoFace, false);
    MarkPointsWithoutFace(*this, faces);
}

void CPointList::SetBorderPointsStatus(CAssociationMap<C3DEdge, int, unsigned short>& edges, bool neighbours) {
    unsigned int const borderBits = kPointBorder | kPointInnerEdge | kPointNearBorder;
    SetPointsFlags(borderBits, false);
    // Edge ends come from the face list's graph, which skips indexes that
    // are no point of it; an edge with an end past this list is passed over
    // as well.
    auto forEachEdge = [this, &edges](auto visit) {
        auto const& keys = edges.GetKeys();
        unsigned int pos = keys.GetFirstPos();
        while (pos != kHashNoPosition) {
            C3DEdge edge;
            unsigned int entry = 0;
            keys.GetNext(pos, edge, entry);
            if (edge.first < 0 || edge.second < 0 || edge.first >= m_count || edge.second >= m_count)
                continue;
            int faceCount = 0;
            edges.GetValues().GetEntry(entry, faceCount);
            visit(faceCount, GetPt(edge.first), GetPt(edge.second));
        }
    };
    forEachEdge([](int faceCount, CPt& a, CPt& b) {
        unsigned int const bit = faceCount == 1 ? kPointBorder : kPointInnerEdge;
        a.m_flags |= bit;
        b.m_flags |= bit;
    });
    if (!neighbours)
        return;
    forEachEdge([](int, CPt& a, CPt& b) {
        bool const aBorder = (a.m_flags & kPointBorder) != 0;
        bool const bBorder = (b.m_flags & kPointBorder) != 0;
        if (bBorder && !aBorder)
            a.m_flags |= kPointNearBorder;
        else if (aBorder && !bBorder)
            b.m_flags |= kPointNearBorder;
    });
}

void CPointList::SavePointsIndex() {
    m_chunks.AddDataChunk(kOriginalPointIndexChunk, new COriginalIndexMethods, kChunkTravels);
    CElementArray* indexes = m_chunks.GetData(kOriginalPointIndexChunk);
    for (int i = 0; i < indexes->GetCount(); ++i) {
        int32_t const index = i;
        std::memcpy(indexes->GetElement(i), &index, sizeof index);
    }
}

// ---- checksums ------------------------------------------------------------------

unsigned int CPointList::GetFlagsChecksum(unsigned int selector) const {
    if (!(selector & kChecksumFlags))
        return 0;
    uint32_t c = 0;
    for (int i = 0; i < m_count; ++i) {
        uint32_t const flags = GetPt(i).m_flags;
        if (flags & kPointNoFace)
            continue;
        c = (flags << 4) + HashW32u(c + static_cast<uint32_t>(i));
    }
    return c;
}

unsigned int CPointList::GetChecksum(unsigned int selector) const { return GetFlagsChecksum(selector); }

// ---- archive ------------------------------------------------------------------

void CPointList::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        m_chunks.Serialize(archive);
        CElementArray::Serialize(archive);
        return;
    }
    RemoveAll();
    // A concrete list reads only its own record type: its typed accessors
    // rely on the record size.
    CElementMethods* const expected = m_methods;
    if (expected)
        expected->AddRef();
    try {
        m_chunks.Serialize(archive);
        unsigned int const chunkSize = m_chunks.GetDataSize();
        CElementArray::Serialize(archive);
        if (expected && GetTypeOfElement() != expected->GetType())
            XThrow<CXArchiveException>(kArchiveBadClass, "");
        if (m_chunks.GetChunksNbr() != 0 && chunkSize != static_cast<unsigned int>(m_count))
            XThrow<CXArchiveException>(kArchiveBadIndex, "");
    } catch (...) {
        m_chunks.DeleteAll();
        if (expected) {
            SetMethods(expected);  // takes over the reference taken above
        } else {
            CElementArray::SetSize(0, false, kGrowKeep);
        }
        throw;
    }
    DeleteMe(expected);
}

// ---- concrete lists -------------------------------------------------------------

uint32_t CPointList::GetChecksumBits(float value) {
    if (value == 0.0f)
        return 0;
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

C2DPointList::C2DPointList(CPointList* model) : CPointListOf(new C2DPointMethods, model) {}

CUVWPointList::CUVWPointList(CPointList* model) : CPointListOf(new CUVWPointMethods, model) {}

unsigned int CUVWPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CUVWPoint const& p) {
        return GetChecksumBits(p.u) + GetChecksumBits(p.v) + GetChecksumBits(p.w);
    });
}

CVCPointList::CVCPointList(CPointList* model) : CPointListOf(new CVCPointMethods, model) {}

unsigned int CVCPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CVCPoint const& p) {
        return (static_cast<uint32_t>(p.color.red) + p.color.green + p.color.blue + p.color.alpha) << 4;
    });
}

CWeightPointList::CWeightPointList(CPointList* model) : CPointListOf(new CWeightPointMethods, model) {}

unsigned int CWeightPointList::GetChecksum(unsigned int selector) const {
    return GetValueAndFlagsChecksum(selector, [](CWeightPoint const& p) { return GetChecksumBits(p.weight); });
}

KELVANE_IMPLEMENT_RUNTIME_CREATE(C2DPointList, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CUVWPointList, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CVCPointList, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CWeightPointList, CXObject, 1)

}  // namespace kelvane
