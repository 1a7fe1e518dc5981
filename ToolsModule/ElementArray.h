// Element arrays: CElementArray is a growable array of fixed-size records
// whose type is known only at run time, through a reference-counted methods
// object derived from CElementMethods (record size, four-character type and
// family codes, construct, destruct, copy, convert and archive one record).
// The methods object is a runtime class, so an archived array names its
// record type by class name and reads back without the reader knowing it.
//
// Archive form: count (CXArchive count form), i32 grow factor, class tag of
// the methods object's runtime class, then the records: through
// SerializeElement one by one when they are objects, else count x element
// size raw bytes.
#pragma once

#include <cstdint>

#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class KELVANE_API CElementMethods : public CXObject, public CInstanciatedObject {
public:
    using CXObject::IsKindOf;

    // The base record of every methods class, so that a reader can check a
    // class named in an archive before creating it. It creates nothing.
    static const CXRuntimeClass classCreatorCElementMethods;
    static const bool classDeclaredCElementMethods;
    static const CXRuntimeClass* GetThisRuntimeClassDescriptor() { return &classCreatorCElementMethods; }

    // No runtime class: only concrete methods classes have one.
    const CXRuntimeClass* GetRuntimeClassDescriptor() const override { return nullptr; }
    // True when records need construct, copy and archive calls; false when
    // they are plain bytes the array copies and archives raw.
    virtual bool IsObject() const { return false; }
    // Whether this record type belongs to the family of the other's type.
    virtual bool IsKindOf(const CElementMethods* other) const {
        return other && GetBaseType() == other->GetType();
    }
    virtual unsigned int GetSizeof() const = 0;
    virtual unsigned int GetType() const = 0;
    virtual unsigned int GetBaseType() const = 0;
    virtual void ConstructElement(void* element) = 0;
    virtual void DestructElement(void* element) { (void)element; }
    // False when DestructElement does nothing for this type, so that arrays
    // skip a call per record when they free their records.
    virtual bool NeedsDestruct() const { return IsObject(); }
    virtual void CopyElement(void* destination, const void* source) {
        (void)destination;
        (void)source;
    }
    // Converting copy between related record types.
    virtual void CopyElement(void* destination, const CElementMethods* destinationMethods, const void* source,
                             const CElementMethods* sourceMethods) {
        (void)destination;
        (void)destinationMethods;
        (void)source;
        (void)sourceMethods;
    }
    virtual void SerializeElement(CXArchive& archive, void* element) {
        (void)archive;
        (void)element;
    }
    // Archives `count` records from `data` (`stride` bytes apart) in one go,
    // the same bytes SerializeElement writes or reads one by one; false when
    // the type has no such form (the records then go one by one).
    virtual bool SerializeElements(CXArchive& archive, void* data, int count, unsigned int stride) {
        (void)archive, (void)data, (void)count, (void)stride;
        return false;
    }
    // Loading only: constructs `count` records in raw memory at `data` and
    // reads them, in one pass; false (nothing done) when the type has no such
    // form. When it throws, no record is left constructed.
    virtual bool LoadElements(CXArchive& archive, void* data, int count, unsigned int stride) {
        (void)archive, (void)data, (void)count, (void)stride;
        return false;
    }
};

class KELVANE_API CElementArray : public CXObject {
public:
    // Grow factor values.
    static constexpr int kGrowAutomatic = 0;
    static constexpr int kGrowKeep = -1;  // as an argument: keep the stored one
    static constexpr int kGrowDouble = -2;

    // The base record of the runtime classes of derived arrays (the point
    // lists), so that a reader can check a class named in an archive before
    // creating it. It creates nothing; a plain array still reports the
    // record of CXObject as its own.
    static const CXRuntimeClass classCreatorCElementArray;
    static const bool classDeclaredCElementArray;
    static const CXRuntimeClass* GetThisRuntimeClassDescriptor() { return &classCreatorCElementArray; }

    // Takes over the caller's reference to the methods object.
    explicit CElementArray(CElementMethods* methods = nullptr);
    ~CElementArray() override;
    CElementArray(const CElementArray&) = delete;
    CElementArray& operator=(const CElementArray&) = delete;

    void Serialize(CXArchive& archive) override;
    // New count, keep-memory flag, grow factor (-1 keeps the stored one).
    virtual void SetSize(int count, bool keepMemory, int growFactor);
    virtual void RemoveAll();
    // A plain array on the same methods object, holding a copy of the records
    // when copyData is set.
    virtual CElementArray* Duplicate(bool copyData) const;

    // Resets the array (no records, no block) for records of the given size.
    void InitElement(unsigned long elementSize);
    // Empties the array and takes over the caller's reference to the methods.
    void SetMethods(CElementMethods* methods);
    CElementMethods* GetMethods() const { return m_methods; }
    unsigned int GetTypeOfElement() const;
    unsigned int GetBaseTypeOfElement() const;
    uint64_t GetSizeOfElement() const { return m_elementSize; }
    bool CanCopyElement(const CElementMethods* methods) const;

    int GetCount() const { return m_count; }
    int GetCapacity() const { return m_capacity; }
    int GetGrowFactor() const { return m_growFactor; }
    bool IsConstructMode() const { return m_constructedMode; }
    unsigned char* GetData() const { return m_data; }
    unsigned char* GetElement(int index) const { return m_data + static_cast<uint64_t>(index) * m_elementSize; }

    // Stores a grow factor of 0 or more; returns the previous one.
    int SetGrowFactor(int growFactor);
    // An empty array with room for count records, none constructed.
    void PreAllocate(int count);
    // On: the spare slots between count and capacity also hold constructed records.
    void ConstructMode(bool on);
    void FreeExtra();
    void ConstructElements(unsigned char* elements, int count);
    void DestructElements(unsigned char* elements, int count);

    // All records of the source (equal or related types); false, untouched,
    // for unrelated types.
    bool Copy(const CElementArray& source, bool keepMemory);
    // Source record sourceIndex into record index.
    bool Copy(int index, int sourceIndex, const CElementArray& source);
    bool CopyElements(int index, int sourceIndex, int count, const CElementArray& source);
    // Record j becomes a copy of record sources[j] for j = 0 to n - 1, with
    // sources strictly increasing (so j <= sources[j]); sources at or past
    // the count end the run. The count stays. False without methods.
    bool KeepRecords(const unsigned int* sources, int n);
    // Appends the source's records; the index of the first one, or -1.
    int Append(const CElementArray& source, bool keepMemory);

    // Inserts count records at index, each a copy of record when given.
    void InsertAt(int index, const void* record, int count);
    void InsertAt(int index, const CElementArray* source);
    void RemoveAt(int index, int count);

    // Permutes the records: without inverse, table[x] is the old index of the
    // record that ends at x; with it, table[i] is the new index of record i.
    // False, unchanged, for a table of another size than the count.
    bool Reorder(const unsigned int* table, unsigned int tableSize, bool inverse);
    // 32-bit change detector over the records' bytes.
    unsigned int GetChecksum() const;

protected:
    // A record copy of the array's own type.
    void CopyRecord(unsigned char* destination, const unsigned char* source);

    CElementMethods* m_methods = nullptr;
    unsigned char* m_data = nullptr;
    uint64_t m_elementSize = 0;
    int m_count = 0;
    int m_capacity = 0;
    int m_growFactor = 0;
    bool m_constructedMode = false;

    friend class CRecordReorder;
};

// Reorder in two steps, for arrays that must stay record for record (a point
// list and its chunks): Prepare takes, array by array, every block the moves
// will ask for and moves nothing; Apply then moves the records of every
// prepared array and asks for none. Memory refused while preparing leaves
// every array as it was.
class KELVANE_API CRecordReorder {
public:
    // The table as Reorder takes it, held (not copied) until Apply.
    CRecordReorder(const unsigned int* table, unsigned int tableSize, bool inverse);
    ~CRecordReorder();
    CRecordReorder(const CRecordReorder&) = delete;
    CRecordReorder& operator=(const CRecordReorder&) = delete;

    // False, with the array left out, when Reorder would refuse the table
    // for it.
    bool Prepare(CElementArray& array);
    // Reorders every prepared array, once.
    void Apply();

private:
    struct PreparedArray {
        CElementArray* array;
        unsigned char* spare;  // owned, constructed: the record a cycle of moves starts from
    };

    // The move table afresh: entry i, the old index of the record that ends
    // at position i, or the mark of one that stays (each walk uses it up).
    unsigned int* Gather();

    const unsigned int* m_table;
    unsigned int m_tableSize;
    bool m_inverse;
    CScratchBlock<unsigned int> m_map;
    CXArray<PreparedArray, PreparedArray> m_arrays;
};

}  // namespace kelvane
