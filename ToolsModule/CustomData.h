// CCustomData: the property bag every scene, node, object, material, option
// object and exchange message carries. Records keyed by 32-bit ids hold typed
// values; all records live in one contiguous buffer (so a bag copies, compares,
// nests and archives as one block) and a hash map leads from an id to its
// record. The map is made with the first record and dropped with the last:
// most bags (every key's, every node's) never hold one, and an empty map
// costs as much as a dozen records. Each bag has its own recursive lock,
// taken by every operation. The lock too is made on first use: a bag whose
// lock was never made was never written, so reads of it answer "empty"
// without one, and the many bags nothing touches (keys, tree nodes) stay
// small.
//
// Record (in the buffer and in every stored form), packed, little-endian:
//   u32 id, u32 data size n, u32 kind, n data bytes
//
// Archive form ('CUS5'):
//   u32 'CUS5'  u32 size: 0 for an empty bag, else 20 + record bytes
//   head (size > 0): u16 version 1, u16 0, u32 record count,
//                    u32 sum of data sizes, u32 string mode, u32 0
//   the records
// 'CUS4' reads like 'CUS5'. The older untyped forms 'CUST' (narrow strings)
// and 'CUSU' (UTF-16 strings): u32 size, then size bytes of records
//   {u32 id, u32 n, u32 continuation (0 on the last), n data bytes, 3 filler}
// which are read as records of kind "    ".
// Pointer values ('PTR6' records and the zone pointer inside 'TIME' records)
// mean nothing outside the process: stored forms always carry 0 there.
#pragma once

#include <cstddef>
#include <cstdint>

#include <atomic>

#include "CommonClass/HashMap.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

class CXArchive;
class CCustomData;

// Value kinds of the records.
enum CustomDataKind : uint32_t {
    kCustomInt = xFourCC(" INT"),
    kCustomUInt = xFourCC("UINT"),
    kCustomLong = xFourCC("LONG"),        // low 32 bits of a long
    kCustomULong = xFourCC("ULON"),       // low 32 bits of an unsigned long
    kCustomLongInt = xFourCC("LLON"),
    kCustomULongInt = xFourCC("ULLO"),
    kCustomChar = xFourCC("CHAR"),
    kCustomUChar = xFourCC("UCHR"),
    kCustomBool = xFourCC("BOOL"),        // u32, non-zero is true
    kCustomFloat = xFourCC("FLOA"),
    kCustomDouble = xFourCC("DOUB"),
    kCustomPtr = xFourCC("PTR6"),         // 8-byte pointer, this process only
    kCustomOldPtr = xFourCC("PTR "),      // older pointer kind; nothing writes it
    kCustomBinary = xFourCC(" BIN"),
    kCustomUTF8 = xFourCC("UTF8"),        // UTF-8 text and its NUL
    kCustomAnsi = xFourCC("ANSI"),        // narrow text and its NUL (read only)
    kCustomUnicode = xFourCC("UNIC"),     // 32-bit characters and a 32-bit NUL
    kCustomUTF8Strings = xFourCC("U8TR"), // UTF-8 strings, each with its NUL
    kCustomUTF16Strings = xFourCC("USTR"),// UTF-16 strings, each with a 16-bit NUL (read only)
    kCustomAnsiStrings = xFourCC("ASTR"), // narrow strings, each with its NUL (read only)
    kCustomTime = xFourCC("TIME"),        // 56-byte broken-down UTC time
    kCustomArray = xFourCC("ARRA"),       // u32 count, then the elements
    kCustomNested = xFourCC("CDA2"),      // a nested bag's records
    kCustomOldNested = xFourCC("CDAT"),   // 20-byte head, then records (read only)
    kCustomUntyped = xFourCC("    "),     // record of an older untyped bag
};

// String modes of a bag: how records of kind "    " hold their text.
enum CustomDataStringMode : uint32_t {
    kCustomStringsTyped = 0,  // every record carries its kind
    kCustomStringsUTF16 = 1,  // read from 'CUSU'
    kCustomStringsNarrow = 2, // read from 'CUST'
};

// A structure a caller keeps in a bag under one id (SetCustomClass and
// GetCustomClass). Deleting through this interface is not supported.
class KELVANE_API CCustomDataClass {
public:
    // Puts the structure back to its defaults.
    virtual void SetDefaults() = 0;
    // Writes the structure's values into the bag.
    virtual void SaveToCustomData(CCustomData& bag) const = 0;
    // Reads them back; false when the bag does not hold them.
    virtual bool LoadFromCustomData(const CCustomData& bag) = 0;

protected:
    ~CCustomDataClass() = default;
};

class KELVANE_API CCustomData {
public:
    KELVANE_DECLARE_XALLOC

    static constexpr uint32_t kTag = xFourCC("CUS5");
    static constexpr uint32_t kHeadSize = 20;
    static constexpr uint32_t kRecordHeadSize = 12;
    static constexpr uint32_t kTimeRecordSize = 56;

    CCustomData();
    CCustomData(const CCustomData& other);
    CCustomData& operator=(const CCustomData& other);

    // The archive form (see the top of this file). Reading trusts nothing: a
    // malformed form leaves the bag empty and throws CXFileException cause 1
    // (or CXArchiveException cause 3 when the archive ends early).
    virtual void Serialize(CXArchive& archive);
    // Serialize for a bag inside another object's archive form, where a
    // malformed bag is bad archive data like any other item: a
    // CXArchiveException of cause 5 in place of the CXFileException.
    void SerializeInObject(CXArchive& archive);
    // SerializeFromData(*this, data, size).
    virtual bool SerializeFromData(const void* data, unsigned long long size);
    // The archive form in a block the caller frees with Free; null and size 0
    // for an empty bag or when writing failed.
    virtual void* SerializeToData(unsigned long long& size) const;
    virtual ~CCustomData();

    // Empties the target, then reads the archive form from the bytes (not
    // copied); whether the target holds records afterwards. Never throws.
    static bool SerializeFromData(CCustomData& target, const void* data, unsigned long long size);

    // A new bag equal to this one (xnew), or null when this one is empty.
    CCustomData* Copy() const;

    // ---- record primitives ----
    // Stores a record (replacing any record of the id); size 0 only removes.
    // A null data pointer reserves the bytes without writing them.
    void SetCustom(uint32_t id, const void* data, uint32_t size, uint32_t kind);
    // Overwrites a record of exactly this size in place; false otherwise.
    bool ReplaceCustom(uint32_t id, const void* data, uint32_t size, uint32_t kind);
    // Copies a record of exactly this size whose kind matches (or the kind
    // asked is "    ", or the bag is untyped); the stored kind, or 0.
    uint32_t GetCustom(uint32_t id, void* data, uint32_t size, uint32_t kind) const;
    bool RemoveCustom(uint32_t id);
    void RemoveAll();
    bool HasData(uint32_t id) const;
    uint32_t GetDataKindOf(uint32_t id) const;
    uint32_t GetDataSize(uint32_t id) const;
    // The record's data without locking: the caller holds the bag's lock
    // (GetLock) while it uses the pointer. Null and 0 when absent.
    const void* GetCustomPtr(uint32_t id, uint32_t& size) const;
    uint32_t GetIDCount() const;
    // The id of the index-th record in buffer order; 0xFFFFFFFF (kind 0)
    // past the last one.
    uint32_t GetIDByIndex(uint32_t index, uint32_t& kind) const;
    // Moves a record to a new id (a record of the new id is dropped first).
    bool ChangeID(uint32_t oldId, uint32_t newId);
    // FNV-1a of the record's data, last byte first; the basis when absent.
    uint32_t GetChecksum(uint32_t id) const;

    // ---- typed values: a getter gives the default and false unless a record
    // of the id with the setter's kind and size exists ----
    void SetInt(uint32_t id, int value);
    bool GetInt(uint32_t id, int& value, int defaultValue) const;
    void SetUInt(uint32_t id, unsigned int value);
    bool GetUInt(uint32_t id, unsigned int& value, unsigned int defaultValue) const;
    void SetLong(uint32_t id, long value);
    bool GetLong(uint32_t id, long& value, long defaultValue) const;
    void SetULong(uint32_t id, unsigned long value);
    bool GetULong(uint32_t id, unsigned long& value, unsigned long defaultValue) const;
    void SetLongInt(uint32_t id, long long value);
    bool GetLongInt(uint32_t id, long long& value, long long defaultValue) const;
    void SetULongInt(uint32_t id, unsigned long long value);
    bool GetULongInt(uint32_t id, unsigned long long& value, unsigned long long defaultValue) const;
    void SetSizet(uint32_t id, size_t value);
    bool GetSizet(uint32_t id, size_t& value, size_t defaultValue) const;
    void SetChar(uint32_t id, signed char value);
    bool GetChar(uint32_t id, signed char& value, signed char defaultValue) const;
    void SetUChar(uint32_t id, unsigned char value);
    bool GetUChar(uint32_t id, unsigned char& value, unsigned char defaultValue) const;
    void SetBool(uint32_t id, unsigned int value);
    bool GetBool(uint32_t id, unsigned int& value, unsigned int defaultValue) const;
    bool GetBool(uint32_t id, bool& value, bool defaultValue) const;
    void SetFloat(uint32_t id, float value);
    bool GetFloat(uint32_t id, float& value, float defaultValue) const;
    void SetDouble(uint32_t id, double value);
    bool GetDouble(uint32_t id, double& value, double defaultValue) const;
    void SetPtr(uint32_t id, const void* pointer);
    bool GetPtr(uint32_t id, void*& pointer) const;
    void* GetPtr(uint32_t id) const;
    void SetBinary(uint32_t id, const void* data, uint32_t size);
    bool GetBinary(uint32_t id, void* data, uint32_t size) const;

    // ---- text ----
    void SetString(uint32_t id, const CXTString<char>& text);
    void SetStringA(uint32_t id, const CXTString<char>& text);
    void SetStringW(uint32_t id, const CXTString<wchar_t>& text);
    // True whenever a non-empty record of the id exists, even when its kind
    // holds no text (the default is given then).
    bool GetString(uint32_t id, CXTString<char>& text, const CXTString<char>& defaultText) const;
    bool GetStringA(uint32_t id, CXTString<char>& text, const CXTString<char>& defaultText) const;
    bool GetStringW(uint32_t id, CXTString<wchar_t>& text, const CXTString<wchar_t>& defaultText) const;
    // Narrow: 'U8TR' with every string; an empty array (or narrow false)
    // removes the id.
    void SetStrings(uint32_t id, const CXStringArray* strings, bool narrow);
    void SetStringArray(uint32_t id, const CXStringArray& strings);
    // Empties the array and fills it, one string per terminator; the count.
    unsigned int GetStrings(uint32_t id, CXStringArray* strings, bool narrow) const;
    unsigned int GetStringArray(uint32_t id, CXStringArray& strings) const;

    // ---- time: stored as UTC fields, so a time reads back as the same
    // instant in any time zone. Negative times are not stored. ----
    void SetTime(uint32_t id, const CXTime& time);
    bool GetTime(uint32_t id, CXTime& time, const CXTime& defaultTime) const;

    // ---- arrays ----
    // Count 0 removes the id and returns false.
    bool SetArray(uint32_t id, const void* elements, uint32_t count, uint32_t elementSize);
    // The first element and the count, with the bag left locked through the
    // caller's lock object; null without a lock object, and null with count 0
    // when the id is absent or its elements are not of elementSize bytes.
    const void* GetArray(uint32_t id, uint32_t& count, uint32_t elementSize, CXSingleLock* lock) const;

    // ---- nested bags ----
    void SetCustomData(uint32_t id, const CCustomData& bag);
    // Empties the output and reads the nested bag of the id into it ('CDA2',
    // the older 'CDAT', or an untyped older record); false when there is none
    // or it is malformed.
    bool GetCustomData(uint32_t id, CCustomData& bag) const;
    // Merges the bag into the nested bag of the id; keep: values already
    // there stay.
    void AddToCustomData(uint32_t id, const CCustomData& bag, unsigned int keep);
    void SetCustomClass(uint32_t id, const CCustomDataClass& object);
    bool GetCustomClass(uint32_t id, CCustomDataClass& object) const;

    // ---- copying and comparing ----
    // Mode bits: 0x1 skip ids this bag has, 0x2 copy; 0 copies nothing.
    void Copy(const CCustomData* source, unsigned int mode);
    // Copies the listed ids (the list ends with 0); how many were found.
    unsigned int CopyID(const CCustomData* source, ...);
    bool IsEqual(const CCustomData& other) const;

    // ---- raw buffer ----
    // The records and their byte count, without locking (see GetCustomPtr).
    const void* GetData(uint32_t& size) const;
    // Replaces the records by a copy of a record buffer; false (and an empty
    // bag) when the buffer is malformed.
    bool SetData(const void* data, uint32_t size);
    bool HasData() const;
    // Hands the buffer (shrunk to its records) to the caller; the bag is
    // empty afterwards.
    void* Detach(uint32_t& size);
    // Adopts a buffer from Alloc or Detach; a malformed one is freed and the
    // bag stays empty (false).
    bool Attach(void* data, uint32_t size);
    static void* Alloc(size_t size);
    static void Free(void* data);
    void FreeExtra();

    uint32_t GetStringMode() const { return m_stringMode; }
    // The bag's lock (made here when the bag has none yet).
    CXCriticalSection& GetLock() const { return Section(); }

    // A readable listing, one record a line; nested bags indented by depth
    // tabs when indent is set.
    CXTString<char> DumpCustomData(bool indent, int depth) const;

    // ---- preference files: several bags in one file, each under a pair of
    // keys. An empty path stands for the default preferences file. ----
    bool SaveToPrefs(const CXTString<char>& path, uint32_t key1, uint32_t key2) const;
    bool LoadFromPrefs(CXTString<char> path, uint32_t key1, uint32_t key2);
    // The file an empty path stands for: the application's preferences file
    // (GetPreferencesFile).
    static CXTString<char> GetDefaultPrefsFile();

private:
    using OffsetMap = CHashMap<uint32_t, uint32_t, uint32_t>;

    // The lock, made by the first thread to need it.
    CXCriticalSection& Section() const;
    // The lock when it was made, else null: the bag holds no records then.
    CXCriticalSection* ExistingSection() const { return m_section.load(std::memory_order_acquire); }

    // Start of the record of the id, or null.
    const unsigned char* FindRecord(uint32_t id) const;
    unsigned char* FindRecord(uint32_t id);
    // Takes a record buffer whose records were checked; builds the map.
    void AdoptChecked(unsigned char* buffer, uint32_t used, uint32_t capacity, uint32_t stringMode);
    // Checks, then adopts (or frees and empties); whether it was adopted.
    bool AdoptRecords(unsigned char* buffer, uint32_t used, uint32_t capacity, uint32_t stringMode);
    // Copies the other's records into this empty bag (both locked).
    void CopyRecordsFrom(const CCustomData& other);
    // Empties this bag and takes the other's content; the other is emptied.
    void TakeFrom(CCustomData& other);
    // Writes the archive form without touching the bag.
    void WriteArchiveForm(CXArchive& archive) const;
    void ReadArchiveForm(CXArchive& archive);
    // Moves the records behind the one at the offset down over it and
    // re-enters their offsets; the map entry of its id stays as it was.
    void CloseRecordGap(uint32_t offset);
    // Reallocates a larger buffer to the capacity; a refusal keeps it.
    void ShrinkTo(uint32_t capacity);
    // The offset map, made when the bag takes its first record.
    OffsetMap& Offsets();
    // Drops the offset map (the bag holds no records then).
    void DropOffsets();
    // Reads a nested bag's record into the result (unlocked bag, empty).
    bool ReadNested(uint32_t id, CCustomData& result) const;
    void DumpInto(CXTString<char>& out, bool indent, int depth) const;
    template <class T>
    void SetValue(uint32_t id, T value, uint32_t kind) {
        SetCustom(id, &value, sizeof value, kind);
    }
    template <class T>
    bool GetValue(uint32_t id, T& value, T defaultValue, uint32_t kind) const {
        T stored;
        if (GetCustom(id, &stored, sizeof stored, kind) == 0) {
            value = defaultValue;
            return false;
        }
        value = stored;
        return true;
    }

    // Null while the bag holds no records.
    OffsetMap* m_offsets = nullptr;
    uint32_t m_stringMode = kCustomStringsTyped;
    // Null until the first operation that needs the lock; freed with the bag.
    mutable std::atomic<CXCriticalSection*> m_section{nullptr};
    unsigned char* m_buffer = nullptr;
    uint32_t m_used = 0;
    uint32_t m_capacity = 0;
};

}  // namespace kelvane
