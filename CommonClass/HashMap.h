// Open-addressing hash map CHashMap: keys to values in the slot scheme of
// CHashTable (23 initial slots, quadratic probing, rebuilt at half use,
// iteration in slot order).
#pragma once

#include "CommonClass/Hash.h"

namespace kelvane {

// Slot of a map: key, value and a 32-bit state. Removed entries keep their key
// and value until an insertion overwrites them.
template <class KEY, class VALUE>
struct CHashMapEntry {
    KEY key{};
    VALUE value{};
    uint32_t state = kHashSlotEmpty;
    void Take(CHashMapEntry const& p_other) {
        key = p_other.key;
        value = p_other.value;
    }
};

// Map of keys to values; ARG_KEY is how keys are passed in and changes nothing else.
template <class KEY, class ARG_KEY, class VALUE, class METHODS = CHashMethods<KEY> >
class CHashMap : public CHashSlotArray<CHashMapEntry<KEY, VALUE>, KEY, METHODS> {
public:
    using HashEntry = CHashMapEntry<KEY, VALUE>;

    // Replaces the value of a present key and returns false; otherwise stores
    // key and value and returns true.
    bool Insert(ARG_KEY p_key, VALUE const& p_value) {
        unsigned int const pos = this->FindPos(p_key);
        if (this->IsEntryAt(pos)) {
            this->m_slots[pos].value = p_value;
            return false;
        }
        HashEntry& slot = this->SlotToFill(pos);
        slot.key = p_key;
        slot.value = p_value;
        this->ClaimSlot(pos);
        return true;
    }

    // Copies the value of a present key; the output is untouched when absent.
    bool Find(ARG_KEY p_key, VALUE& p_value) const {
        unsigned int const pos = this->FindPos(p_key);
        if (!this->IsEntryAt(pos))
            return false;
        p_value = this->m_slots[pos].value;
        return true;
    }

    bool IsFound(ARG_KEY p_key) const { return this->IsEntryAt(this->FindPos(p_key)); }

    // Copies the entry at the position and moves the position to the next
    // entry, or to kHashNoPosition after the last one.
    void GetNext(unsigned int& p_pos, KEY& p_key, VALUE& p_value) const {
        HashEntry const& entry = this->EntryAt(p_pos);
        p_key = entry.key;
        p_value = entry.value;
        p_pos = this->NextEntryFrom(uint64_t(p_pos) + 1);
    }
};

}  // namespace kelvane
