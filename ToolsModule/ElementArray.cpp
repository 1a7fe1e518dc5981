// Element arrays: one block of capacity records of the methods object's size.
// Records are relocatable: growth moves them as raw bytes, never through the
// methods object's copy or destruct operations.
#include "ToolsModule/ElementArray.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <memory>

#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

namespace {

constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5;
constexpr uint32_t kFnvPrime = 0x01000193;
constexpr unsigned int kKeepPosition = 0xFFFFFFFF;  // Reorder: the record stays

uint64_t recordBytes(int64_t count, uint64_t elementSize) {
    // A zero-size request still gets a block: null means "nothing allocated".
    return std::max<uint64_t>(1, static_cast<uint64_t>(count) * elementSize);
}

// Large blocks come from the thread's cache of list blocks and go back there.
unsigned char* allocateRecords(int64_t count, uint64_t elementSize) {
    void* block = ScratchCache::TakeList(recordBytes(count, elementSize));
    if (!block)
        xThrowMemoryException();
    return static_cast<unsigned char*>(block);
}

void releaseRecords(unsigned char* data, int64_t capacity, uint64_t elementSize) {
    ScratchCache::GiveList(data, recordBytes(capacity, elementSize));
}

// The automatic growth step for an array of count records.
int64_t autoGrowStep(int64_t count) {
    if (count < 32)
        return 4;
    return count <= 8199 ? count / 8 : 1024;
}

}  // namespace

KELVANE_IMPLEMENT_RUNTIME_CLASS(CElementMethods, CXObject, 1)
KELVANE_IMPLEMENT_RUNTIME_CLASS(CElementArray, CXObject, 1)

CElementArray::CElementArray(CElementMethods* methods)
    : m_methods(methods), m_elementSize(methods ? methods->GetSizeof() : 0) {}

CElementArray::~CElementArray() {
    if (m_data) {
        DestructElements(m_data, m_constructedMode ? m_capacity : m_count);
        releaseRecords(m_data, m_capacity, m_elementSize);
    }
    DeleteMe(m_methods);
}

void CElementArray::InitElement(unsigned long elementSize) {
    m_data = nullptr;
    m_elementSize = elementSize;
    m_count = m_capacity = m_growFactor = 0;
    m_constructedMode = false;
}

void CElementArray::SetMethods(CElementMethods* methods) {
    if (m_data)
        RemoveAll();
    DeleteMe(m_methods);
    m_methods = methods;
    InitElement(methods ? methods->GetSizeof() : 0);
}

unsigned int CElementArray::GetTypeOfElement() const { return m_methods ? m_methods->GetType() : 0; }

unsigned int CElementArray::GetBaseTypeOfElement() const { return m_methods ? m_methods->GetBaseType() : 0; }

bool CElementArray::CanCopyElement(const CElementMethods* methods) const {
    if (!m_methods || !methods)
        return false;
    return m_methods->IsKindOf(methods) || methods->IsKindOf(m_methods);
}

void CElementArray::ConstructElements(unsigned char* elements, int count) {
    if (count <= 0)
        return;
    if (!m_methods) {
        // Records of an unknown type start as zeros.
        std::memset(elements, 0, static_cast<uint64_t>(count) * m_elementSize);
        return;
    }
    if (m_methods->IsObject() || m_elementSize == 0) {
        for (int i = 0; i < count; ++i)
            m_methods->ConstructElement(elements + static_cast<uint64_t>(i) * m_elementSize);
        return;
    }
    // Plain records are bytes the array copies raw: the first is constructed
    // and the others copied from it (a call per record cost as much as all
    // else a large list does when it is reset).
    m_methods->ConstructElement(elements);
    uint64_t const total = static_cast<uint64_t>(count) * m_elementSize;
    if (std::all_of(elements, elements + m_elementSize, [](unsigned char byte) { return byte == 0; })) {
        std::memset(elements + m_elementSize, 0, total - m_elementSize);
        return;
    }
    for (uint64_t done = m_elementSize; done < total;) {
        uint64_t const step = std::min(done, total - done);
        std::memcpy(elements + done, elements, step);
        done += step;
    }
}

void CElementArray::DestructElements(unsigned char* elements, int count) {
    if (count <= 0 || !m_methods || !m_methods->NeedsDestruct())
        return;
    for (int i = 0; i < count; ++i)
        m_methods->DestructElement(elements + static_cast<uint64_t>(i) * m_elementSize);
}

void CElementArray::SetSize(int count, bool keepMemory, int growFactor) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    if (growFactor != kGrowKeep)
        m_growFactor = growFactor;
    if (count == 0) {
        if (!m_data)
            return;
        if (keepMemory) {
            // Records leaving the count are destructed, so that a later
            // growth can construct them again without leaking.
            if (!m_constructedMode)
                DestructElements(m_data, m_count);
            m_count = 0;
            return;
        }
        DestructElements(m_data, m_constructedMode ? m_capacity : m_count);
        releaseRecords(m_data, m_capacity, m_elementSize);
        m_data = nullptr;
        m_count = m_capacity = 0;
        return;
    }
    if (!m_data) {
        const int capacity = std::max(m_growFactor, count);
        m_data = allocateRecords(capacity, m_elementSize);
        m_capacity = capacity;
        m_count = count;
        ConstructElements(m_data, m_constructedMode ? capacity : count);
        return;
    }
    if (count <= m_capacity) {
        if (!m_constructedMode) {
            if (count > m_count)
                ConstructElements(GetElement(m_count), count - m_count);
            else
                DestructElements(GetElement(count), m_count - count);
        }
        m_count = count;
        return;
    }
    int64_t capacity;
    switch (m_growFactor) {
    case kGrowAutomatic:
        capacity = int64_t(m_capacity) + autoGrowStep(m_count);
        break;
    case kGrowDouble:
        capacity = int64_t(m_capacity) * 2;
        break;
    default:
        capacity = int64_t(m_capacity) + m_growFactor;
        break;
    }
    capacity = std::max<int64_t>(capacity, count);
    if (capacity > INT_MAX)
        XThrow<CXInvalidArgException>();
    unsigned char* data = allocateRecords(capacity, m_elementSize);
    const int moved = m_constructedMode ? m_capacity : m_count;
    std::memcpy(data, m_data, static_cast<uint64_t>(moved) * m_elementSize);
    releaseRecords(m_data, m_capacity, m_elementSize);
    m_data = data;
    if (m_constructedMode)
        ConstructElements(GetElement(m_capacity), static_cast<int>(capacity) - m_capacity);
    else
        ConstructElements(GetElement(m_count), count - m_count);
    m_count = count;
    m_capacity = static_cast<int>(capacity);
}

void CElementArray::RemoveAll() { SetSize(0, false, kGrowKeep); }

int CElementArray::SetGrowFactor(int growFactor) {
    const int previous = m_growFactor;
    if (growFactor >= 0)
        m_growFactor = growFactor;
    return previous;
}

void CElementArray::PreAllocate(int count) {
    if (count < 0)
        XThrow<CXInvalidArgException>();
    if (m_capacity == count && m_count == 0 && m_data)
        return;
    RemoveAll();
    // The slots are raw: constructed mode must be switched on afresh.
    m_constructedMode = false;
    if (count == 0)
        return;
    m_data = allocateRecords(count, m_elementSize);
    m_capacity = count;
    m_count = 0;
}

void CElementArray::ConstructMode(bool on) {
    if (on == m_constructedMode)
        return;
    m_constructedMode = on;
    if (!m_data)
        return;
    if (on)
        ConstructElements(GetElement(m_count), m_capacity - m_count);
    else
        DestructElements(GetElement(m_count), m_capacity - m_count);
}

void CElementArray::FreeExtra() {
    ConstructMode(false);
    if (m_count == m_capacity)
        return;
    if (m_count == 0) {
        releaseRecords(m_data, m_capacity, m_elementSize);
        m_data = nullptr;
    } else {
        // Only room is given back, so a smaller block refused keeps the
        // records where they are: cleans free the extra room after they have
        // moved the records and before they renumber what points at them.
        // Records are relocatable: where blocks can be resized the block
        // shrinks in place, without a second block and a copy.
        uint64_t const bytes = static_cast<uint64_t>(m_count) * m_elementSize;
        unsigned char* data = nullptr;
        if (xBlocksCanBeResized()) {
            data = static_cast<unsigned char*>(xrealloc(m_data, bytes));
        } else if ((data = static_cast<unsigned char*>(ScratchCache::TakeList(recordBytes(m_count, m_elementSize))))) {
            std::memcpy(data, m_data, bytes);
            releaseRecords(m_data, m_capacity, m_elementSize);
        }
        if (!data)
            return;
        m_data = data;
    }
    m_capacity = m_count;
}

void CElementArray::CopyRecord(unsigned char* destination, const unsigned char* source) {
    if (m_methods && m_methods->IsObject())
        m_methods->CopyElement(destination, source);
    else
        std::memcpy(destination, source, m_elementSize);
}

bool CElementArray::Copy(const CElementArray& source, bool keepMemory) {
    if (&source == this)
        return true;
    if (!m_methods || !source.m_methods)
        return false;
    const bool sameType = GetTypeOfElement() == source.GetTypeOfElement() && m_elementSize == source.m_elementSize;
    if (!sameType && !CanCopyElement(source.m_methods))
        return false;
    SetSize(source.m_count, keepMemory, source.m_growFactor);
    if (!sameType)
        return CopyElements(0, 0, source.m_count, source);
    if (m_methods->IsObject()) {
        for (int i = 0; i < source.m_count; ++i)
            m_methods->CopyElement(GetElement(i), source.GetElement(i));
    } else if (source.m_count) {
        std::memcpy(m_data, source.m_data, static_cast<uint64_t>(source.m_count) * m_elementSize);
    }
    return true;
}

bool CElementArray::Copy(int index, int sourceIndex, const CElementArray& source) {
    if (!m_methods || !source.m_methods)
        return false;
    if (GetTypeOfElement() == source.GetTypeOfElement() && m_elementSize == source.m_elementSize) {
        assert(index >= 0 && index < m_count && sourceIndex >= 0 && sourceIndex < source.m_count);
        CopyRecord(GetElement(index), source.GetElement(sourceIndex));
        return true;
    }
    return CopyElements(index, sourceIndex, 1, source);
}

bool CElementArray::CopyElements(int index, int sourceIndex, int count, const CElementArray& source) {
    if (count == 0)
        return true;
    if (!CanCopyElement(source.m_methods))
        return false;
    assert(index >= 0 && index + count <= m_count && sourceIndex >= 0 && sourceIndex + count <= source.m_count);
    const uint64_t sourceStep = source.m_methods->GetSizeof();
    const unsigned char* from = source.m_data + static_cast<uint64_t>(sourceIndex) * sourceStep;
    unsigned char* to = GetElement(index);
    if (!m_methods->IsObject()) {
        // A related type of another size shares its common leading bytes.
        const uint64_t common = std::min(m_elementSize, sourceStep);
        for (int i = 0; i < count; ++i, from += sourceStep, to += m_elementSize)
            std::memcpy(to, from, common);
        return true;
    }
    CElementMethods* converter = m_methods->IsKindOf(source.m_methods) ? m_methods : source.m_methods;
    for (int i = 0; i < count; ++i, from += sourceStep, to += m_elementSize)
        converter->CopyElement(to, m_methods, from, source.m_methods);
    return true;
}

namespace {

// Record j <- record sources[j] as raw bytes of a fixed size, for the common
// record sizes a plain copy loop can inline.
template <uint64_t SIZE>
void keepFixedSize(unsigned char* data, const unsigned int* sources, int n) {
    for (int j = 0; j < n; ++j)
        if (sources[j] != static_cast<unsigned int>(j))
            std::memcpy(data + uint64_t(j) * SIZE, data + uint64_t(sources[j]) * SIZE, SIZE);
}

}  // namespace

bool CElementArray::KeepRecords(const unsigned int* sources, int n) {
    if (!m_methods)
        return false;
    // Only sources inside the array take part; they increase, so the first
    // one outside ends the run.
    int run = n > 0 && sources[n - 1] < static_cast<unsigned int>(m_count) ? n : 0;
    while (run < n && sources[run] < static_cast<unsigned int>(m_count))
        ++run;
    if (m_methods->IsObject()) {
        for (int j = 0; j < run; ++j)
            if (sources[j] != static_cast<unsigned int>(j))
                m_methods->CopyElement(GetElement(j), GetElement(static_cast<int>(sources[j])));
        return true;
    }
    switch (m_elementSize) {
    case 4:
        keepFixedSize<4>(m_data, sources, run);
        break;
    case 8:
        keepFixedSize<8>(m_data, sources, run);
        break;
    case 16:
        keepFixedSize<16>(m_data, sources, run);
        break;
    default:
        for (int j = 0; j < run; ++j)
            if (sources[j] != static_cast<unsigned int>(j))
                std::memcpy(GetElement(j), GetElement(static_cast<int>(sources[j])), m_elementSize);
        break;
    }
    return true;
}

int CElementArray::Append(const CElementArray& source, bool keepMemory) {
    if (!m_methods || !source.m_methods)
        return -1;
    if (GetTypeOfElement() != source.GetTypeOfElement() && !CanCopyElement(source.m_methods))
        return -1;
    const int first = m_count;
    const int added = source.m_count;
    if (added == 0)
        return first;
    if (int64_t(first) + added > INT_MAX)
        XThrow<CXInvalidArgException>();
    SetSize(first + added, keepMemory, kGrowKeep);
    // Read the source after the resize: it may be this very array.
    const uint64_t sourceStep = source.m_elementSize;
    if (!m_methods->IsObject() && sourceStep == m_elementSize) {
        std::memcpy(GetElement(first), source.m_data, static_cast<uint64_t>(added) * m_elementSize);
        return first;
    }
    const uint64_t common = std::min(m_elementSize, sourceStep);
    for (int i = 0; i < added; ++i) {
        const unsigned char* from = source.m_data + static_cast<uint64_t>(i) * sourceStep;
        if (m_methods->IsObject())
            m_methods->CopyElement(GetElement(first + i), from);
        else
            std::memcpy(GetElement(first + i), from, common);
    }
    return first;
}

CElementArray* CElementArray::Duplicate(bool copyData) const {
    // The reference is taken once the copy exists to hold it.
    CElementArray* copy = new CElementArray(m_methods);
    if (m_methods)
        m_methods->AddRef();
    if (copyData) {
        try {
            copy->Copy(*this, false);
        } catch (...) {
            delete copy;
            throw;
        }
    }
    return copy;
}

void CElementArray::InsertAt(int index, const void* record, int count) {
    if (count <= 0 || index < 0)
        return;
    const int oldCount = m_count;
    if (index < oldCount) {
        if (int64_t(oldCount) + count > INT_MAX)
            XThrow<CXInvalidArgException>();
        SetSize(oldCount + count, false, kGrowKeep);
        // The records just made at the end are about to be overwritten by
        // the move: finish them first, then rebuild the opened slots.
        DestructElements(GetElement(oldCount), count);
        std::memmove(GetElement(index + count), GetElement(index),
                     static_cast<uint64_t>(oldCount - index) * m_elementSize);
        ConstructElements(GetElement(index), count);
    } else {
        if (int64_t(index) + count > INT_MAX)
            XThrow<CXInvalidArgException>();
        SetSize(index + count, false, kGrowKeep);
    }
    if (record)
        for (int i = 0; i < count; ++i)
            CopyRecord(GetElement(index + i), static_cast<const unsigned char*>(record));
}

void CElementArray::InsertAt(int index, const CElementArray* source) {
    if (!source || source->m_count == 0)
        return;
    if (source == this) {
        // Inserting an array into itself: copy it out first.
        CElementArray* copy = Duplicate(true);
        InsertAt(index, copy);
        delete copy;
        return;
    }
    InsertAt(index, nullptr, source->m_count);
    const uint64_t common = std::min(m_elementSize, source->m_elementSize);
    for (int i = 0; i < source->m_count && index + i < m_count; ++i) {
        const unsigned char* from = source->m_data + static_cast<uint64_t>(i) * source->m_elementSize;
        if (m_methods && m_methods->IsObject())
            m_methods->CopyElement(GetElement(index + i), from);
        else
            std::memcpy(GetElement(index + i), from, common);
    }
}

void CElementArray::RemoveAt(int index, int count) {
    if (count <= 0)
        return;
    assert(index >= 0 && int64_t(index) + count <= m_count);
    DestructElements(GetElement(index), count);
    std::memmove(GetElement(index), GetElement(index + count),
                 static_cast<uint64_t>(m_count - index - count) * m_elementSize);
    m_count -= count;
    // Spare slots must hold records of their own, not copies of moved ones.
    if (m_constructedMode)
        ConstructElements(GetElement(m_count), count);
}

bool CElementArray::Reorder(const unsigned int* table, unsigned int tableSize, bool inverse) {
    CRecordReorder reorder(table, tableSize, inverse);
    if (!reorder.Prepare(*this))
        return false;
    reorder.Apply();
    return true;
}

unsigned int CElementArray::GetChecksum() const {
    uint32_t hash = kFnvOffsetBasis;
    const uint64_t bytes = static_cast<uint64_t>(m_count) * m_elementSize;
    // Last byte first, each byte sign-extended: the stored checksums say so.
    for (uint64_t i = bytes; i-- > 0;) {
        hash ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(m_data[i])));
        hash *= kFnvPrime;
    }
    return hash;
}

void CElementArray::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive.WriteCount(static_cast<uint64_t>(m_count));
        archive << CXArchive::GrowFactorToStore(m_growFactor);
        archive.WriteClass(m_methods ? m_methods->GetRuntimeClassDescriptor() : nullptr);
        if (m_methods->IsObject()) {
            if (!m_methods->SerializeElements(archive, m_data, m_count, m_elementSize))
                for (int i = 0; i < m_count; ++i)
                    m_methods->SerializeElement(archive, GetElement(i));
        } else {
            archive.Write(m_data, static_cast<uint64_t>(m_count) * m_elementSize);
        }
        return;
    }
    const uint64_t count = archive.ReadCount();
    int32_t growFactor = 0;
    archive >> growFactor;
    archive.CheckGrowFactor(growFactor, true);
    // Only a methods class can tell the records' size and form; no other
    // class named by the data is ever created.
    const CXRuntimeClass* methodsClass = archive.ReadClass(CElementMethods::GetThisRuntimeClassDescriptor());
    CXObject* created = methodsClass->CreateObject();
    CElementMethods* methods = dynamic_cast<CElementMethods*>(created);
    if (!methods) {
        delete created;
        XThrow<CXArchiveException>(kArchiveBadClass, "");
    }
    SetMethods(methods);
    m_growFactor = growFactor;
    // Object records take at least one byte each, plain ones their size.
    archive.CheckRemaining(count, methods->IsObject() ? 1 : m_elementSize);
    if (count > static_cast<uint64_t>(INT_MAX))
        XThrow<CXArchiveException>(kArchiveBadIndex, "");
    if (count == 0) {
        SetSize(0, false, kGrowKeep);
        return;
    }
    // One block of the final size, the records constructed as they arrive;
    // plain records are read over raw memory (every byte of them is read).
    // The room is what SetSize would give: the grow step when larger.
    const int records = static_cast<int>(count);
    m_capacity = std::max(m_growFactor, records);
    m_data = allocateRecords(m_capacity, m_elementSize);
    try {
        if (!methods->IsObject()) {
            archive.EnsureRead(m_data, count * m_elementSize);
        } else if (!methods->LoadElements(archive, m_data, records, m_elementSize)) {
            ConstructElements(m_data, records);
            m_count = records;
            for (int i = 0; i < m_count; ++i)
                methods->SerializeElement(archive, GetElement(i));
        }
    } catch (...) {
        // Records cut short leave an empty array, not a part of one.
        RemoveAll();
        throw;
    }
    // Derived lists keep their own state in step with the count through
    // SetSize (a point list its chunks and change stamp): it sees a growth
    // from empty, during which the slots count as constructed, so that the
    // records read stay as they are.
    m_count = 0;
    m_constructedMode = true;
    try {
        SetSize(records, false, kGrowKeep);
    } catch (...) {
        m_constructedMode = false;
        m_count = records;
        throw;
    }
    m_constructedMode = false;
}

CRecordReorder::CRecordReorder(const unsigned int* table, unsigned int tableSize, bool inverse)
    : m_table(table), m_tableSize(tableSize), m_inverse(inverse) {}

CRecordReorder::~CRecordReorder() {
    for (int k = 0; k < m_arrays.GetSize(); ++k) {
        PreparedArray const& prepared = m_arrays[k];
        if (!prepared.spare)
            continue;
        prepared.array->DestructElements(prepared.spare, 1);
        releaseRecords(prepared.spare, 1, prepared.array->m_elementSize);
    }
}

bool CRecordReorder::Prepare(CElementArray& array) {
    if (m_tableSize == 0 || m_tableSize != static_cast<unsigned int>(array.m_count) || !m_table)
        return false;
    if (!m_map.get())
        m_map.Allocate(m_tableSize);
    // Listed before its spare is taken, so that the destructor finds the
    // spare once it is constructed, and only then.
    m_arrays.Add(PreparedArray{&array, nullptr});
    unsigned char* const spare = allocateRecords(1, array.m_elementSize);
    try {
        array.ConstructElements(spare, 1);
    } catch (...) {
        releaseRecords(spare, 1, array.m_elementSize);
        throw;
    }
    m_arrays[m_arrays.GetSize() - 1].spare = spare;
    return true;
}

unsigned int* CRecordReorder::Gather() {
    unsigned int* const map = m_map.get();
    if (m_inverse) {
        std::fill(map, map + m_tableSize, kKeepPosition);
        for (unsigned int i = 0; i < m_tableSize; ++i)
            if (m_table[i] < m_tableSize)
                map[m_table[i]] = i;
    } else {
        for (unsigned int i = 0; i < m_tableSize; ++i)
            map[i] = m_table[i] < m_tableSize ? m_table[i] : kKeepPosition;
    }
    return map;
}

void CRecordReorder::Apply() {
    for (int k = 0; k < m_arrays.GetSize(); ++k) {
        CElementArray& array = *m_arrays[k].array;
        unsigned char* const spare = m_arrays[k].spare;
        if (!spare)
            continue;
        unsigned int* const map = Gather();
        for (unsigned int i = 0; i < m_tableSize; ++i) {
            if (map[i] == kKeepPosition || map[i] == i)
                continue;
            array.CopyRecord(spare, array.GetElement(static_cast<int>(i)));
            unsigned int position = i;
            for (;;) {
                const unsigned int from = map[position];
                map[position] = kKeepPosition;
                // A table that is no permutation ends its cycle early.
                if (from == i || from == kKeepPosition)
                    break;
                array.CopyRecord(array.GetElement(static_cast<int>(position)), array.GetElement(static_cast<int>(from)));
                position = from;
            }
            array.CopyRecord(array.GetElement(static_cast<int>(position)), spare);
        }
    }
}

}  // namespace kelvane
