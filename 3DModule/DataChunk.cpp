// Data chunk sets: sizing, copies between sets, reordering and the archive
// form, and the methods classes of the plain per-element records. Every loop
// over the chunks runs in the chunk map's slot order, which fixes the order
// of the archived chunks.
#include "3DModule/DataChunk.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <tuple>
#include <typeinfo>

#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

namespace {

// Only the low 8 bits of a chunk's flags are kept.
constexpr unsigned int kStoredFlagsMask = 0xFF;

// Calls f(id, info) for every chunk in slot order. The position moves on
// before f runs, so f may remove the chunk it is given.
template <class MAP, class F>
void forEachChunk(MAP const& map, F f) {
    unsigned int position = map.GetFirstPos();
    while (position != kHashNoPosition) {
        unsigned int id = 0;
        // The chunk's fields are copied out, so f can't change the map's entry through info. Once
        // f has removed the chunk, info.array points to a deleted array.
        CDataChunk::DataChunkInfo info;
        map.GetNext(position, id, info);
        f(id, info);
    }
}

[[noreturn]] void throwForgedChunks(ArchiveExceptionType cause) { XThrow<CXArchiveException>(cause, ""); }

}  // namespace

CDataChunk::CDataChunk() = default;

// The set owns its arrays, and DeleteAll frees them.
CDataChunk::~CDataChunk() { DeleteAll(); }

// Sizes one array. The limit is tested before the cast, because the array counts in int:
// 0x80000000 would otherwise arrive as a negative size.
void CDataChunk::ResizeArray(CElementArray& array, unsigned int size, bool keepMemory, int growFactor) {
    if (size > static_cast<unsigned int>(INT_MAX))
        XThrow<CXInvalidArgException>();
    array.SetSize(static_cast<int>(size), keepMemory, growFactor);
}

// Carries out the reservation that PreAllocate(int, bool) only recorded. It has to run before
// ResizeArray, since an array that already holds records is passed over. The cast fits because
// m_preAllocation was set from a positive int.
void CDataChunk::PrepareForResize(CElementArray& array) {
    if (m_preAllocation == 0 || array.GetCount() != 0)
        return;
    array.PreAllocate(static_cast<int>(m_preAllocation));
    if (m_constructed)
        array.ConstructMode(true);
}

// Takes ownership of array and frees it itself if the insertion fails, so callers must not delete
// it after a throw. They make sure beforehand that id is not in the map yet. With markMain false
// the main chunk is left alone, and the caller sets it.
void CDataChunk::StoreChunk(unsigned int id, CElementArray* array, unsigned int flags, bool markMain) {
    DataChunkInfo info;
    info.array = array;
    info.flags = flags & kStoredFlagsMask;
    try {
        m_chunks.Insert(id, info);
    } catch (...) {
        delete array;
        throw;
    }
    // The test reads the flags as passed in, before the mask is applied.
    if (markMain && (flags & kChunkMain)) {
        m_mainChunkId = id;
        m_mainChunk = array;
    }
}

// Adds a chunk of m_dataSize records, or renews the one already under id, and returns the number
// of chunks. An existing array is kept only if record type and size both match and kChunkReplace
// is not set; otherwise it is deleted and a new one built.
unsigned int CDataChunk::AddDataChunk(unsigned int id, CElementMethods* methods, unsigned int flags) {
    if (!methods)
        XThrow<CXInvalidArgException>();
    if (DataChunkInfo* old = m_chunks.Lookup(id)) {
        // This matters for the branch that keeps the array, where UpdateMainChunk then finds the
        // pointer. On the other branch RemoveDataChunk clears the id again and StoreChunk sets it
        // anew.
        if (flags & kChunkMain)
            m_mainChunkId = id;
        CElementArray& array = *old->array;
        if (!(flags & kChunkReplace) && array.GetTypeOfElement() == methods->GetType() &&
            array.GetSizeOfElement() == methods->GetSizeof()) {
            // Same record type: the array stays and takes the new methods,
            // which empties it; it is brought back to the common size.
            array.SetMethods(methods);
            // The new flags replace the old ones; they are not merged.
            old->flags = flags & kStoredFlagsMask;
            UpdateMainChunk();
            // SetMethods has emptied the array, so a pending reservation applies to it again.
            PrepareForResize(array);
            ResizeArray(array, m_dataSize, true, m_growFactor);
            return GetChunksNbr();
        }
        // From here on the old records are gone: if a later step throws, the set no longer has a
        // chunk under id.
        RemoveDataChunk(id);
    }
    CElementArray* array = nullptr;
    try {
        array = new CElementArray(methods);
    } catch (...) {
        // The caller's reference is ours even when no array came of it.
        DeleteMe(methods);
        throw;
    }
    // Until StoreChunk takes the array over, this method must free it on failure.
    try {
        if (m_preAllocation)
            array->PreAllocate(static_cast<int>(m_preAllocation));
        ResizeArray(*array, m_dataSize, true, m_growFactor);
    } catch (...) {
        delete array;
        throw;
    }
    // Kept outside the try block because StoreChunk deletes the array itself when it fails;
    // inside, the array would be deleted twice.
    StoreChunk(id, array, flags);
    return GetChunksNbr();
}

bool CDataChunk::RemoveDataChunk(unsigned int id) {
    DataChunkInfo* info = m_chunks.Lookup(id);
    if (!info)
        return false;
    // info points into the map, so the array is deleted before Remove takes the entry away.
    delete info->array;
    m_chunks.Remove(id, false);
    if (id == m_mainChunkId) {
        m_mainChunkId = kNoChunk;
        m_mainChunk = nullptr;
    }
    return true;
}

CElementArray* CDataChunk::GetData(unsigned int id) const {
    DataChunkInfo const* info = m_chunks.Lookup(id);
    return info ? info->array : nullptr;
}

// Gives the size of one record, not of the whole chunk, and 0 if there is no such chunk.
uint64_t CDataChunk::GetSizeOfDataChunk(unsigned int id) const {
    DataChunkInfo const* info = m_chunks.Lookup(id);
    return info ? info->array->GetSizeOfElement() : 0;
}

// A result of 0 can mean either a missing chunk or one without flags; HasDataChunk tells them
// apart.
unsigned int CDataChunk::GetChunkFlags(unsigned int id) const {
    DataChunkInfo const* info = m_chunks.Lookup(id);
    return info ? info->flags : 0;
}

// Returns the id at position and moves position on. As in forEachChunk, position must not be
// kHashNoPosition on entry.
void CDataChunk::GetNextChunk(unsigned int& position, unsigned int& id) const {
    DataChunkInfo info;
    m_chunks.GetNext(position, id, info);
}

// m_mainChunk is a cached lookup of m_mainChunkId and must be renewed when the id or the array
// behind it changes. The id may name a chunk this set lacks; the pointer is then null.
void CDataChunk::UpdateMainChunk() {
    DataChunkInfo const* info = m_mainChunkId == kNoChunk ? nullptr : m_chunks.Lookup(m_mainChunkId);
    m_mainChunk = info ? info->array : nullptr;
}

// Brings every chunk to size records. With keepMemory false a pending reservation is dropped
// first: after PreAllocate(500), a call with (100, true) reserves 500 in each empty array and then
// sizes it to 100, while (100, false) forgets the 500.
void CDataChunk::SetDataSize(unsigned int size, bool keepMemory, int growFactor) {
    if (!keepMemory) {
        m_constructed = false;
        m_preAllocation = 0;
    }
    m_dataSize = size;
    m_growFactor = growFactor;
    forEachChunk(m_chunks, [&](unsigned int, DataChunkInfo const& info) {
        PrepareForResize(*info.array);
        ResizeArray(*info.array, size, keepMemory, growFactor);
    });
}

void CDataChunk::ExpandDataSize(unsigned int added) {
    // The sum is taken in 64 bits so that it can't wrap: 10 + 4294967295 would be 9 in 32 bits,
    // but here exceeds INT_MAX and throws before anything has changed.
    uint64_t const size = uint64_t(m_dataSize) + added;
    if (size > static_cast<uint64_t>(INT_MAX))
        XThrow<CXInvalidArgException>();
    m_dataSize = static_cast<unsigned int>(size);
    forEachChunk(m_chunks, [&](unsigned int, DataChunkInfo const& info) {
        PrepareForResize(*info.array);
        ResizeArray(*info.array, m_dataSize, true, m_growFactor);
    });
}

// Empties the chunks and notes the request; memory is reserved at the next resize, by
// PrepareForResize. RemoveAll must come first, as it resets both fields. A negative count is taken
// as 0.
void CDataChunk::PreAllocate(int count, bool constructed) {
    RemoveAll();
    m_preAllocation = count > 0 ? static_cast<unsigned int>(count) : 0;
    m_constructed = constructed;
}

// Returns the previous factor of the last array in slot order, or 0 if the set has no chunks.
int CDataChunk::SetGrowFactor(int growFactor) {
    int previous = 0;
    forEachChunk(m_chunks,
                 [&](unsigned int, DataChunkInfo const& info) { previous = info.array->SetGrowFactor(growFactor); });
    return previous;
}

void CDataChunk::FreeExtra() {
    // The pending reservation goes too, or the next resize of an empty array would claim the
    // memory again.
    m_preAllocation = 0;
    m_constructed = false;
    forEachChunk(m_chunks, [](unsigned int, DataChunkInfo const& info) { info.array->FreeExtra(); });
}

// Drops the records but keeps the chunks, their flags, the main chunk and the grow factor;
// DeleteAll drops those as well.
void CDataChunk::RemoveAll() {
    forEachChunk(m_chunks, [](unsigned int, DataChunkInfo const& info) { info.array->RemoveAll(); });
    m_dataSize = 0;
    m_preAllocation = 0;
    m_constructed = false;
}

void CDataChunk::DeleteAll() {
    RemoveAll();
    // After this loop the map holds dangling pointers until Clear, so nothing may look up a chunk
    // in between.
    forEachChunk(m_chunks, [](unsigned int, DataChunkInfo const& info) { delete info.array; });
    m_chunks.Clear();
    m_mainChunkId = kNoChunk;
    m_mainChunk = nullptr;
    m_dataSize = 0;
    m_growFactor = -1;
}

// Takes over the model's layout without its records: only chunks flagged kChunkTravels are made. A
// size of kNoChunk stands for "none given" and leads to 0. The set itself as model needs its own
// branch, because DeleteAll would destroy the model.
void CDataChunk::InitDataChunks(CDataChunk const& model, unsigned int size) {
    if (&model == this) {
        // The own layout: only the travelling chunks stay, emptied.
        forEachChunk(m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
            if (!(info.flags & kChunkTravels))
                RemoveDataChunk(id);
        });
        RemoveAll();
        SetDataSize(size == kNoChunk ? 0 : size, false, -1);
        return;
    }
    DeleteAll();
    forEachChunk(model.m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
        if (info.flags & kChunkTravels)
            StoreChunk(id, info.array->Duplicate(false), info.flags, false);
    });
    // StoreChunk was told not to mark a main chunk, so the id comes from the model. If that chunk
    // did not travel, UpdateMainChunk leaves the pointer null.
    m_mainChunkId = model.m_mainChunkId;
    UpdateMainChunk();
    SetDataSize(size == kNoChunk ? m_dataSize : size, false, -1);
}

// Adds the travelling chunks this set lacks; chunks already here keep their array and records.
void CDataChunk::AppendDataChunks(CDataChunk const& other, bool emptyOnly) {
    if (&other == this)
        return;
    bool added = false;
    forEachChunk(other.m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
        if (!(info.flags & kChunkTravels) || HasDataChunk(id))
            return;
        StoreChunk(id, info.array->Duplicate(!emptyOnly), info.flags);
        added = true;
    });
    // The duplicates come with the other set's length, or empty, and are brought to this set's
    // size: with 5 elements here, a chunk of 8 records is cut to 5 and one of 3 is extended to 5.
    if (added)
        SetDataSize(m_dataSize, true, -1);
}

// Makes this set match the other in three steps: common size, records, then removal of the chunks
// the other lacks. Returns how many chunks were copied; an array whose Copy refuses is not counted
// but stays in the set.
unsigned int CDataChunk::CopyData(CDataChunk const& other) {
    if (&other == this)
        return GetChunksNbr();
    SetDataSize(other.m_dataSize, false, -1);
    unsigned int copied = 0;
    forEachChunk(other.m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
        if (DataChunkInfo* here = m_chunks.Lookup(id)) {
            if (here->array->Copy(*info.array, false))
                ++copied;
        } else if (info.flags & kChunkTravels) {
            // Inserting is possible during the walk because the walk runs over the other set's
            // map, not this one.
            StoreChunk(id, info.array->Duplicate(true), info.flags, false);
            ++copied;
        }
    });
    forEachChunk(m_chunks, [&](unsigned int id, DataChunkInfo const&) {
        if (!other.HasDataChunk(id))
            RemoveDataChunk(id);
    });
    m_mainChunkId = other.m_mainChunkId;
    UpdateMainChunk();
    return copied;
}

// Builds the result in a local set and swaps it in at the end, so a throw on the way leaves this
// set as it was. The old chunks end up in copy and are freed with it.
void CDataChunk::AssignData(CDataChunk const& other, unsigned int size) {
    assert(&other != this);
    CDataChunk copy;
    // Its map as a reset leaves this one's.
    copy.m_chunks.SizeAs(m_chunks);
    copy.InitDataChunks(other, size);
    copy.CopyData(other);
    Swap(copy);
}

void CDataChunk::Swap(CDataChunk& other) noexcept {
    // The tuples hold references, so swapping them swaps the members themselves. One side needs a
    // name because tuple::swap can't bind to a temporary.
    auto theirs = std::tie(other.m_constructed, other.m_preAllocation, other.m_dataSize, other.m_growFactor,
                           other.m_mainChunkId, other.m_mainChunk);
    std::tie(m_constructed, m_preAllocation, m_dataSize, m_growFactor, m_mainChunkId, m_mainChunk).swap(theirs);
    // The arrays change owner but not address, so the main chunk pointers swapped above stay
    // valid.
    m_chunks.Swap(other.m_chunks);
}

// Copies one element's record in each chunk both sets have, and returns how many were copied. An
// index outside either set gives 0.
unsigned int CDataChunk::CopyData(unsigned int index, unsigned int otherIndex, CDataChunk const& other) {
    if (index >= m_dataSize || otherIndex >= other.m_dataSize)
        return 0;
    unsigned int copied = 0;
    forEachChunk(other.m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
        DataChunkInfo const* here = m_chunks.Lookup(id);
        // Each array's own length is tested as well as the set's size: index 4 skips a chunk that
        // holds only 3 records.
        if (!here || index >= static_cast<unsigned int>(here->array->GetCount()) ||
            otherIndex >= static_cast<unsigned int>(info.array->GetCount()))
            return;
        if (here->array->Copy(static_cast<int>(index), static_cast<int>(otherIndex), *info.array))
            ++copied;
    });
    return copied;
}

void CDataChunk::KeepData(unsigned int const* sources, unsigned int n) {
    // Sources increase: those at or past the data size end the run.
    unsigned int run = n > 0 && sources[n - 1] < m_dataSize ? n : 0;
    // Runs only if the last source is out of range. With sources 0, 2, 5, 9 and a data size of 6,
    // run climbs from 0 to 3, and records 0, 2 and 5 are kept.
    while (run < n && sources[run] < m_dataSize)
        ++run;
    if (run > static_cast<unsigned int>(INT_MAX))
        XThrow<CXInvalidArgException>();
    forEachChunk(m_chunks, [&](unsigned int, DataChunkInfo const& info) {
        info.array->KeepRecords(sources, static_cast<int>(run));
    });
}

// Prepares all arrays and then applies the order in one go. Apply runs even when an array was
// refused; the false result reports that.
bool CDataChunk::Reorder(unsigned int const* table, unsigned int size, bool inverse) {
    CRecordReorder reorder(table, size, inverse);
    bool const accepted = PrepareReorder(reorder);
    reorder.Apply();
    return accepted;
}

// Goes on after a refusal, so that every array is offered to reorder. Nothing moves until the
// caller calls Apply.
bool CDataChunk::PrepareReorder(CRecordReorder& reorder) {
    bool accepted = true;
    forEachChunk(m_chunks, [&](unsigned int, DataChunkInfo const& info) {
        if (!reorder.Prepare(*info.array))
            accepted = false;
    });
    return accepted;
}

// Stores chunk count, data size and grow factor, then for each chunk its id, flags, class mark,
// class if marked, and array. The reading branch must follow the same order.
void CDataChunk::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << static_cast<uint32_t>(GetChunksNbr()) << static_cast<uint32_t>(m_dataSize)
                << CXArchive::GrowFactorToStore(m_growFactor);
        forEachChunk(m_chunks, [&](unsigned int id, DataChunkInfo const& info) {
            CXRuntimeClass const* arrayClass = info.array->GetRuntimeClassDescriptor();
            // The class is named only for a derived array with a descriptor more specific than
            // CXObject's; others are read back as a plain CElementArray.
            bool const hasClass = typeid(*info.array) != typeid(CElementArray) &&
                                  arrayClass != CXObject::GetThisRuntimeClassDescriptor();
            archive << static_cast<uint32_t>(id) << static_cast<uint32_t>(info.flags)
                    << static_cast<uint32_t>(hasClass ? 1 : 0);
            if (hasClass)
                archive.WriteClass(arrayClass);
            info.array->Serialize(archive);
        });
        return;
    }
    // The old content goes before the first read. If reading throws midway, the chunks read so far
    // stay in the set, which owns them.
    DeleteAll();
    uint32_t count = 0;
    uint32_t dataSize = 0;
    int32_t growFactor = 0;
    archive >> count >> dataSize >> growFactor;
    // The set's factor is handed to every array it sizes: -1 keeps theirs.
    archive.CheckGrowFactor(growFactor, true, true);
    // Each chunk takes at least its three header words.
    archive.CheckRemaining(count, 12);
    if (dataSize > static_cast<uint32_t>(INT_MAX))
        throwForgedChunks(kArchiveBadIndex);
    // Only the chunks' own records vouch for the size: a set without chunks
    // reads back empty (its owner gives it its own count), so that the next
    // chunk added never allocates a size the data merely claims.
    m_dataSize = count ? dataSize : 0;
    m_growFactor = growFactor;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        uint32_t flags = 0;
        uint32_t hasClass = 0;
        archive >> id >> flags >> hasClass;
        if (hasClass > 1)
            throwForgedChunks(kArchiveBadClass);
        // A repeated id is refused, since the map has one entry for each id and StoreChunk expects
        // a free one.
        if (HasDataChunk(id))
            throwForgedChunks(kArchiveBadIndex);
        CElementArray* array = nullptr;
        if (hasClass) {
            // Only a class derived from the array is ever created.
            CXObject* created = archive.ReadClass(CElementArray::GetThisRuntimeClassDescriptor())->CreateObject();
            array = dynamic_cast<CElementArray*>(created);
            if (!array) {
                // created may be null here, which delete accepts.
                delete created;
                throwForgedChunks(kArchiveBadClass);
            }
        } else {
            array = new CElementArray;
        }
        // The array belongs to this loop until StoreChunk, which frees it on its own failure and
        // so stands after the try block.
        try {
            array->Serialize(archive);
            // Record i of every chunk belongs to element i: a chunk of
            // another length would let element indexes run past its end.
            if (static_cast<uint32_t>(array->GetCount()) != dataSize)
                throwForgedChunks(kArchiveBadIndex);
        } catch (...) {
            delete array;
            throw;
        }
        // The main chunk's id is not archived as such; after DeleteAll it can only come back
        // through the kChunkMain flag.
        StoreChunk(id, array, flags);
    }
}

// ---- methods classes of plain records ----------------------------------------------

unsigned int CFaceTagIDMethods::GetType() const { return xFourCC("TGID"); }
// AddDataChunk compares GetType, not the base type, when it decides whether an array can stay.
unsigned int CFaceTagIDMethods::GetBaseType() const { return xFourCC("TGID"); }
unsigned int CMaxFaceMethods::GetType() const { return xFourCC("MXDT"); }
unsigned int CMaxFaceMethods::GetBaseType() const { return xFourCC("MXDT"); }
// Derived from CMaxFaceMethods, whose base type is MXDT, but with a type of its own, so
// AddDataChunk doesn't take the two for the same record type.
unsigned int CMaxFaceMethods2::GetType() const { return xFourCC("MXD2"); }
unsigned int COriginalIndexMethods::GetType() const { return xFourCC("ORIN"); }
unsigned int COriginalIndexMethods::GetBaseType() const { return xFourCC("ORIN"); }
unsigned int CBackFaceMaterialMethods::GetType() const { return xFourCC("BKMT"); }
unsigned int CBackFaceMaterialMethods::GetBaseType() const { return xFourCC("BKMT"); }

KELVANE_IMPLEMENT_RUNTIME_CREATE(CFaceTagIDMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CMaxFaceMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CMaxFaceMethods2, CMaxFaceMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(COriginalIndexMethods, CElementMethods, 1)
KELVANE_IMPLEMENT_RUNTIME_CREATE(CBackFaceMaterialMethods, CElementMethods, 1)

}  // namespace kelvane
