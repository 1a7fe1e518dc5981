// CHashAssocMap: each key maps to an owned set of values (a CHashTable made on
// the key's first association and destroyed with its last value).
#pragma once

#include "CommonClass/HashMap.h"

namespace kelvane {

template <class KEY, class ARG_KEY, class VALUE>
class CHashAssocMap
    : private CHashMap<KEY, ARG_KEY, CHashTable<VALUE, CHashMethods<VALUE> >*, CHashMethods<KEY> > {
public:
    using ValueSet = CHashTable<VALUE, CHashMethods<VALUE> >;

private:
    using Base = CHashMap<KEY, ARG_KEY, ValueSet*, CHashMethods<KEY> >;

public:
    CHashAssocMap() = default;
    // The value sets are owned: a copy would release them twice.
    CHashAssocMap(CHashAssocMap const&) = delete;
    CHashAssocMap& operator=(CHashAssocMap const&) = delete;
    ~CHashAssocMap() override { Clear(); }

    using Base::FindPos;
    using Base::GetCount;
    using Base::GetFirstPos;
    using Base::GetNext;
    using Base::GetTableSize;
    using Base::GetUsedSlots;
    using Base::IsFound;
    using Base::operator new;
    using Base::operator delete;

    // Adds the value to the key's set (once), making the set on first use.
    void AddAssociation(ARG_KEY p_key, VALUE const& p_value) {
        ValueSet* set = nullptr;
        if (Base::Find(p_key, set)) {
            set->Insert(p_value);
            return;
        }
        // A new set joins the map holding its value: a refusal on the way
        // leaves no set to no one and no empty set under the key.
        set = new ValueSet;
        try {
            set->Insert(p_value);
            Base::Insert(p_key, set);
        } catch (...) {
            delete set;
            throw;
        }
    }

    // The key's value set, or null when the key is absent.
    ValueSet* GetAssociations(ARG_KEY p_key) const {
        ValueSet* set = nullptr;
        Base::Find(p_key, set);
        return set;
    }

    // The value in the first used slot of the key's set.
    bool GetFirstAssociationValue(ARG_KEY p_key, VALUE& p_value) {
        ValueSet* const set = GetAssociations(p_key);
        if (!set)
            return false;
        unsigned int pos = set->GetFirstPos();
        if (pos == kHashNoPosition)
            return false;
        set->GetNext(pos, p_value);
        return true;
    }

    // Removes the value from the key's set; an emptied set goes with its key.
    bool RemoveAssociation(ARG_KEY p_key, VALUE const& p_value, bool p_rehash = false) {
        ValueSet* const set = GetAssociations(p_key);
        if (!set)
            return false;
        bool const removed = set->Remove(p_value, p_rehash);
        if (set->GetCount() == 0) {
            delete set;
            Base::Remove(p_key, p_rehash);
        }
        return removed;
    }

    // Destroys every value set and empties the map, keeping its size.
    void Clear() {
        for (unsigned int i = 0; this->m_slots && i < this->m_tableSize; ++i) {
            if (this->m_slots[i].state == kHashSlotEntry) {
                delete this->m_slots[i].value;
                this->m_slots[i].value = nullptr;
            }
        }
        this->MarkAllEmpty();
    }
};

}  // namespace kelvane
