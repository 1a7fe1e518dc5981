// Keyframable objects: the sorted key list, its lookups, evaluation through
// the per-object cache, key creation, copies, comparison and the archive form.
#include "3DModule/3DAnimatable.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

#include "CommonClass/HashMap.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"

namespace kelvane {

CXCriticalSection C3DKeyframable::threadLock;

namespace {

using KeyIndexMap = CHashMap<uint64_t, uint64_t, uint32_t>;

// Key ID to dense cache index, handed out in first-use order and shared by
// every object; guarded by threadLock.
KeyIndexMap* classIDToIndex = nullptr;
// Counts the creations of the map, so that caches filled under an earlier
// numbering are recognised.
uint32_t classIDToIndexGeneration = 0;

// The smallest record a key of the list can have: i32 time, u64 key ID, then
// the key's own record: u64 key ID, an empty bag (u32 tag, u32 size 0), u32
// curve class 0 and a 4-byte value (the smallest any key class stores).
constexpr uint64_t kMinListedKeyBytes = 4 + 8 + 8 + 4 + 4 + 4 + 4;

// The entry of a time-sorted sequence of size entries that the lookup mode
// picks, or -1: later is the first entry after the time, atOrAfter the
// first at or after it, and exact tells whether the entry before later is
// at the time.
int PickByMode(uint32_t mode, int later, int size, bool exact, int atOrAfter) {
    if (mode & kKeyNext)  // the first after the time, else the last at it
        return later < size ? later : ((mode & kKeyExact) && exact ? later - 1 : -1);
    if ((mode & kKeyExact) && exact)  // the last at the time
        return later - 1;
    if (mode & kKeyPrevious)  // the last before the time
        return atOrAfter - 1;
    return -1;
}

bool indexOfKeyID(uint64_t keyID, uint32_t& index) {
    return classIDToIndex && classIDToIndex->Find(keyID, index);
}

}  // namespace

void ReleaseCache() {
    delete classIDToIndex;
    classIDToIndex = nullptr;
}

// ---- C3DAnimatable ----------------------------------------------------------------

int C3DAnimatable::GetKeyTime(int time, uint32_t mode, uint64_t keyID) const {
    int found = -1;
    return GetConstKey(time, mode, keyID, &found) ? found : time;
}

// ---- construction -----------------------------------------------------------------

C3DKeyframable::C3DKeyframable() {
    // The list doubles as it grows: a track of many keys added one by one
    // would otherwise be copied again every thousand keys.
    m_keys.SetSize(0, -2);
    InitCache();
}

C3DKeyframable::C3DKeyframable(C3DKeyframable const& other) : C3DKeyframable() { *this = other; }

C3DKeyframable::~C3DKeyframable() { DeleteAllKeys(); }

void C3DKeyframable::InitCache() {
    CXSingleLock lock(&threadLock, true);
    if (classIDToIndex)
        return;
    // Registered first: an index kept with its registration refused would
    // outlive the exit, and no later call would register it.
    AddApplicationExitCallback(ReleaseCache, 0);
    classIDToIndex = new KeyIndexMap;
    ++classIDToIndexGeneration;
}

void C3DKeyframable::OnKeyframesChanged(uint64_t keyID) const { (void)keyID; }

// ---- the key list -----------------------------------------------------------------

int C3DKeyframable::AddKey(int time, C3DKeyframe* key) {
    if (!key)
        return -1;
    uint64_t const keyID = key->GetClassID();
    _KeyframeInfo* records = m_keys.GetData();
    int const count = m_keys.GetSize();
    // The new key goes after every key of its time, unless one of its ID is
    // there to be replaced; the keys of that time are found by halving, so
    // that tracks read one after the other (a reader's translations, then
    // its rotations) do not walk the list from the front for every key.
    auto const after = [](int t, _KeyframeInfo const& record) { return t < record.time; };
    int const end = int(std::upper_bound(records, records + count, time, after) - records);
    int index = -1;
    for (int i = end - 1; i >= 0 && records[i].time == time; --i) {
        if (records[i].key->GetClassID() == keyID) {
            if (records[i].key != key)
                delete records[i].key;
            records[i].key = key;
            index = i;
            break;
        }
    }
    if (index < 0) {
        index = end;
        _KeyframeInfo record;
        record.time = time;
        record.key = key;
        // The key is handed over whatever happens: a list or time index
        // refused its memory drops the key rather than leaving it to no one.
        bool inserted = false;
        try {
            m_keys.InsertAt(index, record);
            inserted = true;
            std::vector<int>* times = nullptr;
            for (_KeyIDTimes& own : m_timesByKeyID)
                if (own.keyID == keyID)
                    times = &own.times;
            if (!times) {
                m_timesByKeyID.push_back(_KeyIDTimes{keyID, {}});
                times = &m_timesByKeyID.back().times;
            }
            times->insert(std::upper_bound(times->begin(), times->end(), time), time);
        } catch (...) {
            if (inserted)
                m_keys.RemoveAt(index);
            delete key;
            throw;
        }
    }
    InvalidateCache(keyID);
    OnKeyframesChanged(keyID);
    return index;
}

int C3DKeyframable::AddKey(int time, C3DKeyframe const& key) { return AddKey(time, key.Copy()); }

void C3DKeyframable::TakeKeys(C3DKeyframable& source) {
    if (&source == this || source.m_keys.GetSize() == 0)
        return;
    _KeyframeInfo const* const own = m_keys.GetData();
    _KeyframeInfo const* const taken = source.m_keys.GetData();
    int const ownCount = m_keys.GetSize();
    int const takenCount = source.m_keys.GetSize();
    // Both lists are sorted by time. Each time's keys are this list's, then
    // the source's in order, each replacing a key of its ID at that time in
    // its place or else following every key of the time, as AddKey does.
    // Everything that takes memory is made before either list changes: a
    // refusal leaves both as they were, each key owned by one list.
    std::vector<_KeyframeInfo> merged;
    merged.reserve(size_t(ownCount) + size_t(takenCount));
    std::vector<uint64_t> takenIDs;
    // Keys a taken key replaces, freed once the merged list is in place.
    std::vector<C3DKeyframe*> replaced;
    int i = 0, j = 0;
    while (i < ownCount || j < takenCount) {
        int const time = j == takenCount || (i < ownCount && own[i].time < taken[j].time) ? own[i].time : taken[j].time;
        size_t const group = merged.size();
        for (; i < ownCount && own[i].time == time; ++i)
            merged.push_back(own[i]);
        for (; j < takenCount && taken[j].time == time; ++j) {
            C3DKeyframe* const key = taken[j].key;
            uint64_t const keyID = key->GetClassID();
            if (std::find(takenIDs.begin(), takenIDs.end(), keyID) == takenIDs.end())
                takenIDs.push_back(keyID);
            size_t k = group;
            while (k < merged.size() && merged[k].key->GetClassID() != keyID)
                ++k;
            if (k == merged.size()) {
                merged.push_back(taken[j]);
            } else {
                if (merged[k].key != key)
                    replaced.push_back(merged[k].key);
                merged[k].key = key;
            }
        }
    }
    // The key times of each ID again, from the merged list.
    std::vector<_KeyIDTimes> times;
    size_t last = 0;
    for (_KeyframeInfo const& record : merged) {
        uint64_t const keyID = record.key->GetClassID();
        if (last >= times.size() || times[last].keyID != keyID) {
            last = 0;
            while (last < times.size() && times[last].keyID != keyID)
                ++last;
            if (last == times.size())
                times.push_back(_KeyIDTimes{keyID, {}});
        }
        times[last].times.push_back(record.time);
    }
    // The list only grows: a refused block keeps it as it was.
    m_keys.SetSize(int(merged.size()));

    std::copy(merged.begin(), merged.end(), m_keys.GetData());
    m_timesByKeyID.swap(times);
    for (C3DKeyframe* key : replaced)
        delete key;
    source.m_keys.RemoveAll(false);
    std::vector<_KeyIDTimes>().swap(source.m_timesByKeyID);
    source.InvalidateCache(0);
    source.OnKeyframesChanged(0);
    for (uint64_t keyID : takenIDs) {
        InvalidateCache(keyID);
        OnKeyframesChanged(keyID);
    }
}

C3DKeyframe* C3DKeyframable::CreateKey(int time, uint64_t keyID, uint32_t flags) {
    if (!(flags & kCreateKeyAlways)) {
        if (C3DKeyframe* existing = GetKey(time, kKeyExact, keyID)) {
            InvalidateCache(keyID);
            OnKeyframesChanged(keyID);
            return existing;
        }
    }
    std::unique_ptr<C3DKeyframe> key(C3DKeyframe::CreateKey(keyID, 0));
    if (!key)
        return nullptr;
    if (!(flags & kCreateKeyNoEvaluate))
        Evaluate(time, *key);
    C3DKeyframe* const added = key.release();
    AddKey(time, added);
    return added;
}

std::vector<int> const* C3DKeyframable::timesOf(uint64_t keyID) const {
    for (_KeyIDTimes const& own : m_timesByKeyID)
        if (own.keyID == keyID)
            return &own.times;
    return nullptr;
}

int C3DKeyframable::recordOf(int time, uint64_t keyID) const {
    _KeyframeInfo const* records = m_keys.GetData();
    int const count = m_keys.GetSize();
    auto const before = [](_KeyframeInfo const& record, int t) { return record.time < t; };
    int i = int(std::lower_bound(records, records + count, time, before) - records);
    while (records[i].key->GetClassID() != keyID)
        ++i;
    return i;
}

C3DKeyframe* C3DKeyframable::GetKey(int time, uint32_t mode, uint64_t keyID, int* timeOut) const {
    _KeyframeInfo const* records = m_keys.GetData();
    int const count = m_keys.GetSize();
    int candidate = -1;
    if (keyID != 0) {
        // The key times of the ID alone, one key per time: a track with few
        // keys among many of other IDs (a node's one rotation beside a long
        // translation, or no scale at all) is answered without walking the
        // others.
        if (std::vector<int> const* const times = timesOf(keyID)) {
            int const later = int(std::upper_bound(times->begin(), times->end(), time) - times->begin());
            bool const exact = later > 0 && (*times)[size_t(later - 1)] == time;
            int const found = PickByMode(mode, later, int(times->size()), exact, exact ? later - 1 : later);
            if (found >= 0)
                candidate = recordOf((*times)[size_t(found)], keyID);
        }
    } else {
        // Any key: the records are sorted by time.
        auto const before = [](_KeyframeInfo const& record, int t) { return record.time < t; };
        auto const after = [](int t, _KeyframeInfo const& record) { return t < record.time; };
        int const later = int(std::upper_bound(records, records + count, time, after) - records);
        bool const exact = later > 0 && records[later - 1].time == time;
        int const atOrAfter = int(std::lower_bound(records, records + later, time, before) - records);
        candidate = PickByMode(mode, later, count, exact, atOrAfter);
    }
    if (candidate < 0) {
        if (timeOut)
            *timeOut = -1;
        return nullptr;
    }
    if (timeOut)
        *timeOut = records[candidate].time;
    return records[candidate].key;
}

C3DKeyframe const* C3DKeyframable::GetConstKey(int time, uint32_t mode, uint64_t keyID, int* timeOut) const {
    return GetKey(time, mode, keyID, timeOut);
}

uint32_t C3DKeyframable::GetKeyNbr(uint64_t keyID) const {
    if (keyID == 0)
        return uint32_t(m_keys.GetSize());
    std::vector<int> const* const times = timesOf(keyID);
    return times ? uint32_t(times->size()) : 0u;
}

C3DKeyframe* C3DKeyframable::GetConstKeyByIndex(uint32_t index, int* timeOut, uint64_t keyID) const {
    if (keyID == 0) {
        // An index past INT_MAX turns negative and is refused like any other.
        _KeyframeInfo const& record = m_keys[int(index)];
        if (timeOut)
            *timeOut = record.time;
        return record.key;
    }
    std::vector<int> const* const times = timesOf(keyID);
    if (!times || index >= times->size())
        return nullptr;
    _KeyframeInfo const& record = m_keys[recordOf((*times)[index], keyID)];
    if (timeOut)
        *timeOut = record.time;
    return record.key;
}

C3DKeyframe* C3DKeyframable::GetKeyByIndex(uint32_t index, int* timeOut, uint64_t keyID) {
    C3DKeyframe* key = GetConstKeyByIndex(index, timeOut, keyID);
    if (key)
        KeyframesChanged(keyID);
    return key;
}

CTimeRange C3DKeyframable::GetTimeRange(uint64_t keyID) const {
    int const count = m_keys.GetSize();
    if (count == 0)
        return CTimeRange();
    if (keyID == 0)
        return CTimeRange(m_keys[0].time, m_keys[count - 1].time);
    std::vector<int> const* const times = timesOf(keyID);
    if (!times || times->empty())
        return CTimeRange();
    return CTimeRange(times->front(), times->back());
}

void C3DKeyframable::DeleteAllKeys() {
    for (int i = 0; i < m_keys.GetSize(); ++i)
        delete m_keys[i].key;
    m_keys.RemoveAll(false);
    std::vector<_KeyIDTimes>().swap(m_timesByKeyID);
    InvalidateCache(0);
    OnKeyframesChanged(0);
}

bool C3DKeyframable::DeleteKey(int time) {
    // Kept as the interface has it: nothing is removed.
    (void)time;
    return false;
}

void C3DKeyframable::KeyframesChanged(uint64_t keyID) const {
    InvalidateCache(keyID);
    OnKeyframesChanged(keyID);
}

// ---- evaluation and the cache -----------------------------------------------------

C3DKeyframe const* C3DKeyframable::Evaluate(int time, uint64_t keyID) const {
    if (m_keys.GetSize() == 0)
        return nullptr;
    // The whole evaluation holds the lock: two threads asking one object never
    // interpolate into its cached key at once.
    CXSingleLock lock(&threadLock, true);
    return evaluateLocked(time, keyID);
}

bool C3DKeyframable::Evaluate(int time, C3DKeyframe& key) const {
    if (m_keys.GetSize() == 0)
        return false;
    CXSingleLock lock(&threadLock, true);
    C3DKeyframe const* value = evaluateLocked(time, key.GetClassID());
    if (!value)
        return false;
    key = *value;
    return true;
}

C3DKeyframe const* C3DKeyframable::evaluateLocked(int time, uint64_t keyID) const {
    C3DKeyframe* cached = nullptr;
    if (findCacheLocked(time, keyID, cached))
        return cached;
    int previousTime = -1, nextTime = -1;
    C3DKeyframe const* previous = GetConstKey(time, kKeyAtOrBefore, keyID, &previousTime);
    C3DKeyframe const* next = GetConstKey(time, kKeyNext, keyID, &nextTime);
    if (previous && next) {
        C3DKeyframe* value = createCacheKeyLocked(time, keyID, previous);
        if (value && value->Evaluate(*previous, *next, time, CTimeRange(previousTime, nextTime)))
            return value;
        invalidateCacheLocked(keyID);
        OnKeyframesChanged(keyID);
        return nullptr;
    }
    // Constant before the first key and after the last; null records that
    // there is no value at this time.
    return createCacheKeyLocked(time, keyID, previous ? previous : next);
}

void C3DKeyframable::InvalidateCache(uint64_t keyID) const {
    CXSingleLock lock(&threadLock, true);
    invalidateCacheLocked(keyID);
}

C3DKeyframe* C3DKeyframable::CreateCacheKey(int time, uint64_t keyID, C3DKeyframe const* source) const {
    CXSingleLock lock(&threadLock, true);
    return createCacheKeyLocked(time, keyID, source);
}

bool C3DKeyframable::FindCache(int time, uint64_t keyID, C3DKeyframe*& out) const {
    CXSingleLock lock(&threadLock, true);
    return findCacheLocked(time, keyID, out);
}

void C3DKeyframable::dropCacheOfOldIndex() const {
    if (m_cacheGeneration == classIDToIndexGeneration)
        return;
    for (int i = 0; i < m_cache.GetSize(); ++i)
        delete m_cache[i].key;
    m_cache.RemoveAll(false);
    m_cacheGeneration = classIDToIndexGeneration;
}

void C3DKeyframable::invalidateCacheLocked(uint64_t keyID) const {
    dropCacheOfOldIndex();
    if (keyID == 0) {
        for (int i = 0; i < m_cache.GetSize(); ++i)
            delete m_cache[i].key;
        m_cache.RemoveAll(false);
        return;
    }
    uint32_t index = 0;
    if (indexOfKeyID(keyID, index) && index < uint32_t(m_cache.GetSize())) {
        // The key object stays, to be assigned into next time.
        _KeyCache& entry = m_cache[int(index)];
        entry.time = -1;
        entry.valid = false;
    }
}

bool C3DKeyframable::findCacheLocked(int time, uint64_t keyID, C3DKeyframe*& out) const {
    out = nullptr;
    if (m_cacheGeneration != classIDToIndexGeneration)
        return false;
    uint32_t index = 0;
    if (!indexOfKeyID(keyID, index) || index >= uint32_t(m_cache.GetSize()))
        return false;
    _KeyCache const& entry = m_cache.GetData()[index];
    if (!entry.valid || entry.time != time)
        return false;
    out = entry.key;
    return true;
}

C3DKeyframe* C3DKeyframable::createCacheKeyLocked(int time, uint64_t keyID, C3DKeyframe const* source) const {
    dropCacheOfOldIndex();
    uint32_t index = 0;
    bool const indexed = indexOfKeyID(keyID, index);
    if (indexed && index < uint32_t(m_cache.GetSize())) {
        _KeyCache& entry = m_cache[int(index)];
        entry.time = time;
        entry.valid = true;
        if (!source) {
            // No value at this time: a key kept from an earlier time must not
            // answer for it.
            delete entry.key;
            entry.key = nullptr;
        } else if (entry.key && entry.key->GetClassID() == source->GetClassID() &&
                   typeid(*entry.key) == typeid(*source)) {
            *entry.key = *source;
        } else {
            delete entry.key;
            entry.key = source->Copy();
        }
        return entry.key;
    }
    // Freed if the key-ID index or the cache cannot grow for it.
    std::unique_ptr<C3DKeyframe> key(source ? source->Copy() : nullptr);
    if (!indexed) {
        if (!classIDToIndex)
            InitCache();
        index = classIDToIndex->GetCount();
        classIDToIndex->Insert(keyID, index);
    }
    if (index >= uint32_t(m_cache.GetSize()))
        m_cache.SetSize(int(index) + 1);
    _KeyCache& entry = m_cache[int(index)];
    delete entry.key;  // null unless the numbering changed under the entry
    entry.time = time;
    entry.key = key.release();
    entry.valid = true;
    return entry.key;
}

// ---- copies and comparison --------------------------------------------------------

C3DKeyframable& C3DKeyframable::operator=(C3DKeyframable const& other) {
    if (&other == this)
        return *this;
    DeleteAllKeys();
    for (int i = 0; i < other.m_keys.GetSize(); ++i)
        AddKey(other.m_keys[i].time, other.m_keys[i].key->Copy());
    return *this;
}

bool C3DKeyframable::operator==(C3DKeyframable const& other) const {
    if (m_keys.GetSize() != other.m_keys.GetSize())
        return false;
    for (int i = 0; i < m_keys.GetSize(); ++i) {
        _KeyframeInfo const& record = m_keys[i];
        C3DKeyframe const* match = other.GetConstKey(record.time, kKeyExact, record.key->GetClassID());
        if (!match || !(*record.key == *match))
            return false;
    }
    return true;
}

// ---- archive ----------------------------------------------------------------------

void C3DKeyframable::Serialize(CXArchive& archive) {
    if (archive.IsStoring()) {
        archive << uint32_t(m_keys.GetSize());
        for (int i = 0; i < m_keys.GetSize(); ++i) {
            archive << int32_t(m_keys[i].time) << m_keys[i].key->GetClassID();
            m_keys[i].key->Serialize(archive);
        }
        return;
    }
    DeleteAllKeys();
    uint32_t count = 0;
    archive >> count;
    archive.CheckRemaining(count, kMinListedKeyBytes);
    // The records are gathered and joined to the list in one pass: a list
    // stored out of time order, added key by key, would move every key after
    // each one inserted before them. On an error the keys read so far stay.
    std::vector<_KeyframeInfo> read;
    read.reserve(count);
    // Sorted by time with the order of each time's keys kept, the records
    // merge into the list as AddKey of each in turn would leave it: a later
    // record of a time and ID replaces the earlier one in its place.
    auto const join = [this, &read] {
        std::stable_sort(read.begin(), read.end(),
                         [](_KeyframeInfo const& a, _KeyframeInfo const& b) { return a.time < b.time; });
        C3DKeyframable sorted;
        try {
            sorted.m_keys.SetSize(int(read.size()));
        } catch (...) {
            // Refused the list: the keys read so far are owned by no one yet.
            for (_KeyframeInfo const& record : read)
                delete record.key;
            read.clear();
            throw;
        }
        std::copy(read.begin(), read.end(), sorted.m_keys.GetData());
        read.clear();
        TakeKeys(sorted);
    };
    try {
        for (uint32_t n = 0; n < count; ++n) {
            int32_t time = 0;
            uint64_t keyID = 0;
            archive >> time >> keyID;
            C3DKeyframe* key = C3DKeyframe::CreateKey(keyID, 0);
            if (!key)
                XThrow<CXArchiveException>(kArchiveBadIndex, "");
            try {
                key->Serialize(archive);
            } catch (...) {
                delete key;
                throw;
            }
            _KeyframeInfo record;
            record.time = time;
            record.key = key;
            read.push_back(record);
        }
    } catch (...) {
        join();
        throw;
    }
    join();
}

}  // namespace kelvane
