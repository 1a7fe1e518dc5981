// Open-addressing hash set CHashTable, the slot scheme it shares with CHashMap
// and CHashAssocMap, the per-key-type policies CHashMethods and NextPrime.
// Slots are probed quadratically (steps 1, 3, 5, ...) in a prime-sized table
// that is rebuilt when half of it is used, so a probe always meets an empty
// slot. Iteration runs in slot order; callers rely on that order, so the
// hashes, sizes and growth points below are fixed behaviour, not tuning.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "BitmapModule/Color.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

// Smallest prime at or above n for n >= 3 (0, 1, 2 give 1, 2, 3). Above the
// largest 32-bit prime the result saturates at that prime.
KELVANE_API unsigned int NextPrime(unsigned int p_n);

// ---- integer mixes shared by the key policies --------------------------------

// Wang's 64-bit-to-32-bit integer hash.
inline uint32_t HashW64(uint64_t k) {
    k = ~k + (k << 18);
    k = k ^ (k >> 31);
    k = k * 21;
    k = k ^ (k >> 11);
    k = k * 65;
    return static_cast<uint32_t>((k >> 22) ^ k);
}

// Wang's 32-bit integer hash with logical right shifts (unsigned form).
inline uint32_t HashW32u(uint32_t x) {
    x = x + ~(x << 15);
    x = x ^ (x >> 10);
    x = x + (x << 3);
    x = x ^ (x >> 6);
    x = x + ~(x << 11);
    x = x ^ (x >> 16);
    return x;
}

namespace hash_detail {
// Arithmetic right shift of a 32-bit pattern (the sign bit is copied in).
inline uint32_t sar(uint32_t x, unsigned n) {
    return static_cast<uint32_t>(static_cast<int32_t>(x) >> n);
}
}  // namespace hash_detail

// Wang's 32-bit integer hash on a signed value: right shifts copy the sign bit,
// so the result differs from HashW32u for many inputs.
inline uint32_t HashW32s(int32_t value) {
    uint32_t x = static_cast<uint32_t>(value);
    x = x + ~(x << 15);
    x = x ^ hash_detail::sar(x, 10);
    x = x + (x << 3);
    x = x ^ hash_detail::sar(x, 6);
    x = x + ~(x << 11);
    x = x ^ hash_detail::sar(x, 16);
    return x;
}

// The steps of HashW64 carried out in signed 32-bit arithmetic (arithmetic
// right shifts, products modulo 2^32); used for int values inside compound keys.
inline uint32_t HashW64Steps32s(int32_t value) {
    uint32_t k = static_cast<uint32_t>(value);
    k = ~k + (k << 18);
    k = k ^ hash_detail::sar(k, 31);
    k = k * 21u;
    k = k ^ hash_detail::sar(k, 11);
    k = k * 65u;
    return hash_detail::sar(k, 22) ^ k;
}

// 32-bit FNV-1a over the characters from the last to the first, each character
// sign-extended before the xor. The reversed order and the sign extension are
// part of the stored iteration orders; keep them.
KELVANE_API uint32_t HashTextReversed(char const* p_text, size_t p_length,
                                      uint32_t p_basis = 0x811C9DC5u);

// ---- key policies ---------------------------------------------------------------

// HashValue(key) and IsEqual(a, b) for one key type. The primary template covers
// enumerations (key x 16) and every pointer type (the address through HashW64);
// other key types have their own specialisation.
template <class KEY>
class CHashMethods {
    static_assert(std::is_enum<KEY>::value || std::is_pointer<KEY>::value,
                  "no hash policy for this key type");

public:
    static uint32_t HashValue(KEY const& p_key) {
        if constexpr (std::is_enum<KEY>::value)
            return static_cast<uint32_t>(p_key) << 4;
        else
            return HashW64(reinterpret_cast<uintptr_t>(p_key));
    }
    static bool IsEqual(KEY const& p_a, KEY const& p_b) { return p_a == p_b; }
};

// Small integers hash with a single shift.
template <class KEY>
class CHashMethodsShift4 {
public:
    static uint32_t HashValue(KEY const& p_key) { return static_cast<uint32_t>(p_key) << 4; }
    static bool IsEqual(KEY const& p_a, KEY const& p_b) { return p_a == p_b; }
};
template <> class CHashMethods<int> : public CHashMethodsShift4<int> {};
template <> class CHashMethods<unsigned int> : public CHashMethodsShift4<unsigned int> {};

// 64-bit integers (thread ids, sizes) go through the 64-bit mix.
template <class KEY>
class CHashMethodsW64 {
public:
    static uint32_t HashValue(KEY const& p_key) { return HashW64(static_cast<uint64_t>(p_key)); }
    static bool IsEqual(KEY const& p_a, KEY const& p_b) { return p_a == p_b; }
};
template <> class CHashMethods<unsigned long long> : public CHashMethodsW64<unsigned long long> {};
template <> class CHashMethods<long long> : public CHashMethodsW64<long long> {};
template <> class CHashMethods<unsigned long> : public CHashMethodsW64<unsigned long> {};
template <> class CHashMethods<long> : public CHashMethodsW64<long> {};

template <>
class CHashMethods<CXTString<char> > {
public:
    static uint32_t HashValue(CXTString<char> const& p_key) {
        // The text as IsEqual sees it: a string holding a NUL hashes like its
        // part before it, so that keys equal by strcmp share a home slot.
        char const* const text = p_key.GetString();
        return HashTextReversed(text, std::strlen(text));
    }
    static bool IsEqual(CXTString<char> const& p_a, CXTString<char> const& p_b) {
        return std::strcmp(p_a.GetString(), p_b.GetString()) == 0;
    }
};

// Colours hash as their packed value (red in the low byte, alpha in the high byte).
template <>
class CHashMethods<CRGBColor> {
public:
    static uint32_t HashValue(CRGBColor const& p_key) { return p_key.GetRGBA(); }
    static bool IsEqual(CRGBColor const& p_a, CRGBColor const& p_b) { return p_a == p_b; }
};

// ---- key records of the application registries ------------------------------

// Exit callbacks are keyed by the callback alone; the order rides along.
template <>
class CHashMethods<ExitCallbackInfo> {
public:
    static uint32_t HashValue(ExitCallbackInfo const& p_key) {
        return HashW64(reinterpret_cast<uintptr_t>(p_key.callback));
    }
    static bool IsEqual(ExitCallbackInfo const& p_a, ExitCallbackInfo const& p_b) {
        return p_a.callback == p_b.callback;
    }
};

// A plug-in module and entry point that failed to load.
struct BadPluginInfo {
    CXTString<char> path;
    CXTString<char> entryName;
};

// The hash is case-sensitive while the comparison ignores letter case: texts
// that differ only in case land in different chains and both stay findable
// by their own spelling.
template <>
class CHashMethods<BadPluginInfo> {
public:
    static uint32_t HashValue(BadPluginInfo const& p_key) {
        // The hash of the text path + entry name: reversed, the name comes first.
        uint32_t const name = HashTextReversed(p_key.entryName.GetString(),
                                               static_cast<size_t>(p_key.entryName.GetLength()));
        return HashTextReversed(p_key.path.GetString(),
                                static_cast<size_t>(p_key.path.GetLength()), name);
    }
    static bool IsEqual(BadPluginInfo const& p_a, BadPluginInfo const& p_b) {
        return strcasecmp(p_a.path.GetString(), p_b.path.GetString()) == 0 &&
               strcasecmp(p_a.entryName.GetString(), p_b.entryName.GetString()) == 0;
    }
};

// An open entry point of a loaded module.
struct ProcNameInfo {
    void* module;
    CXTString<char> entryName;
};

template <>
class CHashMethods<ProcNameInfo> {
public:
    static uint32_t HashValue(ProcNameInfo const& p_key) {
        uint32_t const handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p_key.module));
        return (handle + static_cast<uint32_t>(p_key.entryName.GetLength())) << 4;
    }
    static bool IsEqual(ProcNameInfo const& p_a, ProcNameInfo const& p_b) {
        return p_a.module == p_b.module &&
               strcasecmp(p_a.entryName.GetString(), p_b.entryName.GetString()) == 0;
    }
};

// ---- the slot scheme ----------------------------------------------------------

// Slot states.
enum HashSlotState : uint8_t {
    kHashSlotEntry = 0,    // holds an entry
    kHashSlotEmpty = 1,    // never used since the slot array was made or cleared
    kHashSlotDeleted = 2,  // held an entry; reused by insertions, purged by rebuilds
};

constexpr unsigned int kHashNoPosition = 0xFFFFFFFFu;
constexpr unsigned int kHashInitialSlots = 23;

// Slot array, sizes and probing shared by the set and the map. ENTRY holds
// `key`, `state` and whatever payload its Take(other) copies along.
// A table without a slot array (m_slots null) is a table of m_tableSize empty
// slots: construction, InitHashTable, Free and the copy of an empty table
// only choose the size, and the first insertion makes the array. Most tables
// of small objects never hold an entry, and 23 slots cost up to 850 bytes.
// Sizes, probing and growth are those of a table made whole, so slot order
// does not change. Invariant: no slot array means used slots and count 0.
template <class ENTRY, class KEY, class METHODS>
class CHashSlotArray {
public:
    KELVANE_DECLARE_XALLOC

    CHashSlotArray() { Reset(kHashInitialSlots); }
    CHashSlotArray(CHashSlotArray const& p_other) : CHashSlotArray() { *this = p_other; }
    virtual ~CHashSlotArray() { ReleaseSlots(m_slots, m_tableSize); }

    CHashSlotArray& operator=(CHashSlotArray const& p_other) {
        if (&p_other == this)
            return *this;
        if (p_other.m_usedSlots == 0) {
            // Every slot of the other is empty (it may have no array): an
            // array of the same size is kept and emptied, any other let go.
            if (m_tableSize == p_other.m_tableSize) {
                MarkAllEmpty();
            } else {
                ReleaseSlots(m_slots, m_tableSize);
                m_slots = nullptr;
                m_tableSize = p_other.m_tableSize;
            }
        } else {
            // Filled apart and put in place whole: a key or payload refused
            // its copy part-way leaves this table as it was.
            ENTRY* const slots = AllocateSlots(p_other.m_tableSize);
            try {
                for (unsigned int i = 0; i < p_other.m_tableSize; ++i) {
                    slots[i].state = p_other.m_slots[i].state;
                    if (p_other.m_slots[i].state == kHashSlotEntry)
                        slots[i].Take(p_other.m_slots[i]);
                }
            } catch (...) {
                ReleaseSlots(slots, p_other.m_tableSize);
                throw;
            }
            ReleaseSlots(m_slots, m_tableSize);
            m_slots = slots;
            m_tableSize = p_other.m_tableSize;
        }
        m_initialSize = p_other.m_initialSize;
        m_usedSlots = p_other.m_usedSlots;
        m_count = p_other.m_count;
        return *this;
    }

    // Resizes for about n entries and empties the table; nothing happens when
    // the size for n equals the size last chosen this way.
    void InitHashTable(unsigned int p_n) {
        uint64_t wanted = 2 * uint64_t(p_n) + 2;
        if (wanted > 0xFFFFFFFFu)
            wanted = 0xFFFFFFFFu;
        unsigned int size = NextPrime(static_cast<unsigned int>(wanted));
        if (size < 5)
            size = 5;
        if (size == m_initialSize)
            return;
        Reset(size);
    }

    // Slot of the key, or the slot an insertion of it would take.
    unsigned int FindPos(KEY const& p_key) const {
        uint64_t const size = m_tableSize;
        uint64_t index = METHODS::HashValue(p_key) % m_tableSize;  // 32-bit division
        if (!m_slots)
            return static_cast<unsigned int>(index);
        uint64_t step = 1;
        unsigned int firstDeleted = kHashNoPosition;
        for (;;) {
            ENTRY const& slot = m_slots[index];
            if (slot.state == kHashSlotEmpty)
                return firstDeleted != kHashNoPosition ? firstDeleted : static_cast<unsigned int>(index);
            if (slot.state == kHashSlotEntry) {
                if (METHODS::IsEqual(slot.key, p_key))
                    return static_cast<unsigned int>(index);
            } else if (firstDeleted == kHashNoPosition) {
                firstDeleted = static_cast<unsigned int>(index);
            }
            // Fewer than half of a prime-sized table is used, so the first
            // (size + 1) / 2 quadratic probes, all distinct, meet an empty slot.
            assert(step <= size);
            index += step;
            if (index >= size)
                index -= size;
            step += 2;
        }
    }

    bool Remove(KEY const& p_key, bool p_rehash = false) {
        unsigned int const pos = FindPos(p_key);
        if (!IsEntryAt(pos))
            return false;
        m_slots[pos].state = kHashSlotDeleted;
        --m_count;
        if (p_rehash && m_count >= 24)
            ReHash(false);
        return true;
    }

    // Rebuilds the slot array. Forced: to the smallest size that fits the
    // count. Otherwise only at half use: a table full of deletion marks is
    // rebuilt around its count, a table full of entries grows (x4, then x2).
    bool ReHash(bool p_force) {
        unsigned int size;
        if (p_force) {
            size = NextPrime(Max(2 * m_count + 2, 5u));
            if (size == m_tableSize)
                return false;
        } else {
            if (m_usedSlots < m_tableSize / 2)
                return false;
            float const ratio = float(m_count) / float(m_usedSlots);
            if (ratio <= 0.65f) {
                double const room = double(2 * uint64_t(m_count) + 2) / 0.65;
                size = NextPrime(Max(static_cast<unsigned int>(room), 23u));
            } else {
                uint64_t const grown = uint64_t(m_tableSize) * (m_tableSize < 251 ? 4 : 2);
                size = NextPrime(grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned int>(grown));
            }
        }
        ENTRY* const oldSlots = m_slots;
        unsigned int const oldSize = m_tableSize;
        if (m_count == 0) {
            // Nothing to move: the array of the new size waits for the first entry.
            ReleaseSlots(oldSlots, oldSize);
            m_slots = nullptr;
            m_tableSize = size;
            m_usedSlots = 0;
            return true;
        }
        unsigned int const oldUsed = m_usedSlots;
        unsigned int const oldCount = m_count;
        m_slots = AllocateSlots(size);
        m_tableSize = size;
        m_usedSlots = 0;
        m_count = 0;
        try {
            for (unsigned int i = 0; i < oldSize; ++i) {
                if (oldSlots[i].state != kHashSlotEntry)
                    continue;
                unsigned int const pos = FindPos(oldSlots[i].key);
                m_slots[pos].Take(oldSlots[i]);
                MarkEntry(pos);
            }
        } catch (...) {
            // A key or payload refused its copy: the new array goes and the
            // table keeps the old one, as it was.
            ReleaseSlots(m_slots, size);
            m_slots = oldSlots;
            m_tableSize = oldSize;
            m_usedSlots = oldUsed;
            m_count = oldCount;
            throw;
        }
        ReleaseSlots(oldSlots, oldSize);
        return true;
    }

    // Back to 23 empty slots (the slot array is released).
    void Free() { Reset(kHashInitialSlots); }

    unsigned int GetFirstPos() const { return NextEntryFrom(0); }
    unsigned int GetCount() const { return m_count; }
    unsigned int GetTableSize() const { return m_tableSize; }
    unsigned int GetUsedSlots() const { return m_usedSlots; }
    // Whether the slot at a position (from FindPos) holds an entry.
    bool IsEntryAt(unsigned int p_pos) const {
        return m_slots && p_pos < m_tableSize && m_slots[p_pos].state == kHashSlotEntry;
    }

protected:
    // The entry at a position given by the caller; a position that holds no
    // entry is a bad index.
    ENTRY const& EntryAt(unsigned int p_pos) const {
        if (!IsEntryAt(p_pos))
            XThrow<CXInvalidArgException>();
        return m_slots[p_pos];
    }
    unsigned int NextEntryFrom(uint64_t p_pos) const {
        if (!m_slots)
            return kHashNoPosition;
        for (; p_pos < m_tableSize; ++p_pos)
            if (m_slots[p_pos].state == kHashSlotEntry)
                return static_cast<unsigned int>(p_pos);
        return kHashNoPosition;
    }

    // Slot p (from FindPos, not holding an entry) for a new entry, the slot
    // array made first if need be. The caller stores key and payload there,
    // then calls ClaimSlot: a store refused its memory leaves the slot unused.
    ENTRY& SlotToFill(unsigned int p_pos) {
        if (!m_slots)
            m_slots = AllocateSlots(m_tableSize);
        return m_slots[p_pos];
    }
    // Makes the filled slot p an entry and grows the table at half use. A
    // refused growth gives the slot back: the table is as before the insertion.
    void ClaimSlot(unsigned int p_pos) {
        auto const state = m_slots[p_pos].state;
        MarkEntry(p_pos);
        if (m_usedSlots < m_tableSize / 2)
            return;
        try {
            ReHash(false);
        } catch (...) {
            m_slots[p_pos].state = state;
            --m_count;
            if (state == kHashSlotEmpty)
                --m_usedSlots;
            throw;
        }
    }

    // Marks every slot empty; keys and payloads stay constructed.
    void MarkAllEmpty() {
        for (unsigned int i = 0; m_slots && i < m_tableSize; ++i)
            m_slots[i].state = kHashSlotEmpty;
        m_usedSlots = 0;
        m_count = 0;
    }

    ENTRY* m_slots = nullptr;
    unsigned int m_initialSize = 0;
    unsigned int m_tableSize = 0;
    unsigned int m_usedSlots = 0;
    unsigned int m_count = 0;

private:
    static unsigned int Max(unsigned int a, unsigned int b) { return a > b ? a : b; }

    void MarkEntry(unsigned int p_pos) {
        ENTRY& slot = m_slots[p_pos];
        if (slot.state == kHashSlotEmpty)
            ++m_usedSlots;
        ++m_count;
        slot.state = kHashSlotEntry;
    }

    static ENTRY* AllocateSlots(unsigned int p_count) {
        ENTRY* slots = static_cast<ENTRY*>(xnewOrThrow(size_t(p_count) * sizeof(ENTRY)));
        // An entry whose key makes a block of its own (a string) may be
        // refused it: the entries made so far and the array then go with the
        // memory exception, which a table holding neither yet would leak.
        unsigned int made = 0;
        try {
            for (; made < p_count; ++made)
                ::new (static_cast<void*>(slots + made)) ENTRY();
        } catch (...) {
            xTDestroyArray(slots, made);
            xdelete(slots);
            throw;
        }
        return slots;
    }
    static void ReleaseSlots(ENTRY* p_slots, unsigned int p_count) {
        if (!p_slots)
            return;
        xTDestroyArray(p_slots, p_count);
        xdelete(p_slots);
    }
    // Empty slots of the size in place of the current ones; the array is
    // made by the first insertion.
    void Reset(unsigned int p_size) {
        ReleaseSlots(m_slots, m_tableSize);
        m_slots = nullptr;
        m_initialSize = m_tableSize = p_size;
        m_usedSlots = m_count = 0;
    }
};

// Slot of a set: the key and a one-byte state.
template <class KEY>
struct CHashSetEntry {
    KEY key{};
    uint8_t state = kHashSlotEmpty;
    void Take(CHashSetEntry const& p_other) { key = p_other.key; }
};

// Set of keys. Membership is tested with FindPos and IsEntryAt.
template <class KEY, class METHODS = CHashMethods<KEY> >
class CHashTable : public CHashSlotArray<CHashSetEntry<KEY>, KEY, METHODS> {
    using Base = CHashSlotArray<CHashSetEntry<KEY>, KEY, METHODS>;

public:
    using HashEntry = CHashSetEntry<KEY>;

    // False, and nothing changes, when the key is present.
    bool Insert(KEY const& p_key) {
        unsigned int const pos = this->FindPos(p_key);
        if (this->IsEntryAt(pos))
            return false;
        this->SlotToFill(pos).key = p_key;
        this->ClaimSlot(pos);
        return true;
    }

    // Empties the table, keeping its size.
    void Clear() {
        if (this->m_usedSlots != 0)
            this->MarkAllEmpty();
    }

    // Copies the entry at the position and moves the position to the next
    // entry, or to kHashNoPosition after the last one.
    void GetNext(unsigned int& p_pos, KEY& p_key) const {
        p_key = this->EntryAt(p_pos).key;
        p_pos = this->NextEntryFrom(uint64_t(p_pos) + 1);
    }

    // The keys in slot order.
    template <class ARG_TYPE>
    void CopyTo(CXArray<KEY, ARG_TYPE>& p_array) const {
        p_array.SetSize(static_cast<int>(this->m_count), -1);
        int index = 0;
        for (unsigned int i = 0; this->m_slots && i < this->m_tableSize; ++i)
            if (this->m_slots[i].state == kHashSlotEntry)
                p_array[index++] = this->m_slots[i].key;
    }

    // The keys in slot order into p_out (room for GetCount() values), each
    // converted to OUT; returns the count. For small plain keys in hot loops:
    // every slot's key is written at the next place and kept only when the
    // slot holds an entry (no branch on the state), up to the last entry.
    template <class OUT>
    unsigned int CopyKeys(OUT* p_out) const {
        HashEntry const* const slots = this->m_slots;
        unsigned int const size = this->m_tableSize;
        unsigned int const count = this->m_count;
        unsigned int index = 0;
        for (unsigned int i = 0; i < size && index < count; ++i) {
            p_out[index] = static_cast<OUT>(slots[i].key);
            index += slots[i].state == kHashSlotEntry ? 1u : 0u;
        }
        return index;
    }
};

}  // namespace kelvane
