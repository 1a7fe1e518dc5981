// Keyframable objects: C3DAnimatable, the small interface of anything that
// answers for keys (the scene), and C3DKeyframable, the time-sorted key list
// of nodes, materials and texture maps with evaluation at any time. Each
// object caches its last evaluated value per key ID; the cache is a small
// dense array indexed through one process-wide map of key IDs to indexes,
// and one process-wide lock guards the map and every object's cache.
//
// Archive form of a key list (little-endian, no padding):
//   u32 key count N
//   N times: i32 time, u64 key ID, the key's own record (which repeats the ID)
// The cache is never written.
#pragma once

#include <cstdint>
#include <vector>

#include "3DModule/3DKeyframe.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

class CXArchive;

// Lookup modes of GetKey / GetConstKey; combinations are allowed.
enum _KEY_LOOKUP_MODE : uint32_t {
    kKeyPrevious = 0x1,  // the last matching key before the time
    kKeyNext = 0x2,      // the first matching key after the time (wins over kKeyPrevious)
    kKeyExact = 0x4,     // the last matching key at the time
    kKeyAtOrBefore = kKeyPrevious | kKeyExact,
};

// Flags of C3DKeyframable::CreateKey.
enum _CREATE_KEY_FLAGS : uint32_t {
    kCreateKeyAlways = 0x1,      // add a new key even when one exists at the time
    kCreateKeyNoEvaluate = 0x2,  // leave a new key at its creation value
};

class KELVANE_API C3DAnimatable {
public:
    virtual ~C3DAnimatable() = default;

    // The times the keys of the key ID span (all keys for 0).
    virtual CTimeRange GetTimeRange(uint64_t keyID) const = 0;
    // The key the lookup mode finds for the time and key ID (0: any), with
    // its time through timeOut; null (time -1) when there is none.
    virtual C3DKeyframe const* GetConstKey(int time, uint32_t mode, uint64_t keyID, int* timeOut = nullptr) const = 0;

    // The time of the key GetConstKey finds, or the given time without one.
    int GetKeyTime(int time, uint32_t mode, uint64_t keyID) const;
};

// One key of the list.
struct _KeyframeInfo {
    int time = 0;
    C3DKeyframe* key = nullptr;  // owned
};

// One cache entry: the value of one key ID at one time, or stale (time -1).
// Staleness has its own flag, since -1 is also a time keys may be asked at.
struct _KeyCache {
    int time = -1;
    C3DKeyframe* key = nullptr;  // owned, kept for reuse while stale
    bool valid = false;
};

class KELVANE_API C3DKeyframable : public C3DAnimatable {
public:
    // No keys.
    C3DKeyframable();
    // A copy of the other's keys (operator=).
    C3DKeyframable(C3DKeyframable const& other);
    ~C3DKeyframable() override;

    CTimeRange GetTimeRange(uint64_t keyID) const override;
    // GetKey.
    C3DKeyframe const* GetConstKey(int time, uint32_t mode, uint64_t keyID, int* timeOut = nullptr) const override;
    // The key list (see the top of this file). Loading first deletes every
    // key; a list that fails on bad data keeps the keys read before the
    // error, one refused its memory keeps none.
    virtual void Serialize(CXArchive& archive);
    // Called after every change of the keys of the key ID (0: of any); empty
    // here, derived classes drop what they derived from the keys.
    virtual void OnKeyframesChanged(uint64_t keyID) const;

    // Creates the process-wide key-ID index once.
    static void InitCache();

    // Inserts the key after every key of its time (replacing a key of the same
    // time and ID in its place) and returns its index; the object owns it.
    // A null key gives -1.
    int AddKey(int time, C3DKeyframe* key);
    // AddKey of a copy.
    int AddKey(int time, C3DKeyframe const& key);
    // Moves every key of the source here, leaving the source empty: the list
    // becomes what AddKey of each of the source's keys in its order would
    // make, built in one pass instead of one insert per key (a reader that
    // gathers a track apart adds it beside the node's other tracks so).
    void TakeKeys(C3DKeyframable& source);
    // The key of the ID at exactly the time, made when needed (see
    // _CREATE_KEY_FLAGS); null for a key ID without a key class.
    C3DKeyframe* CreateKey(int time, uint64_t keyID, uint32_t flags = 0);
    // The lookup of _KEY_LOOKUP_MODE; null (time -1) when nothing matches.
    C3DKeyframe* GetKey(int time, uint32_t mode, uint64_t keyID, int* timeOut = nullptr) const;
    // The number of keys of the key ID, or of all keys for 0.
    uint32_t GetKeyNbr(uint64_t keyID = 0) const;
    // With key ID 0 the key at that index (CXInvalidArgException outside the
    // list); otherwise the index-th key of the ID, or null.
    C3DKeyframe* GetConstKeyByIndex(uint32_t index, int* timeOut, uint64_t keyID) const;
    // The same, for a caller that may change the key: the cache of the key
    // ID is dropped and OnKeyframesChanged called first.
    C3DKeyframe* GetKeyByIndex(uint32_t index, int* timeOut, uint64_t keyID);

    // The value of the key ID at the time: a key owned by the cache (valid
    // until the next evaluation of that key ID on this object), or null when
    // the object has no value there.
    C3DKeyframe const* Evaluate(int time, uint64_t keyID) const;
    // Evaluates the key's ID at the time into the key; false (the key
    // unchanged) when there is no value.
    bool Evaluate(int time, C3DKeyframe& key) const;

    void DeleteAllKeys();
    // Removes nothing: false.
    bool DeleteKey(int time);
    // For callers that changed keys in place.
    void KeyframesChanged(uint64_t keyID) const;

    // Cache primitives. A key ID of 0 deletes the whole cache; another makes
    // its entry stale, keeping the key object for reuse.
    void InvalidateCache(uint64_t keyID) const;
    // The entry of the key ID becomes (time, a copy of source); null source:
    // no value at that time.
    C3DKeyframe* CreateCacheKey(int time, uint64_t keyID, C3DKeyframe const* source) const;
    // Whether the entry of the key ID was made for the time; its key in out.
    bool FindCache(int time, uint64_t keyID, C3DKeyframe*& out) const;

    // DeleteAllKeys, then a copy of each of the other's keys in order.
    C3DKeyframable& operator=(C3DKeyframable const& other);
    // Same number of keys, and for each key one of the other at its time
    // with its ID that compares equal.
    bool operator==(C3DKeyframable const& other) const;
    bool operator!=(C3DKeyframable const& other) const { return !(*this == other); }

    // Guards the key-ID index and every object's cache.
    static CXCriticalSection threadLock;

protected:
    CXArray<_KeyframeInfo> m_keys;
    mutable CXArray<_KeyCache> m_cache;
    // The key-ID index the cache was filled under (a new index after an
    // application restart numbers the key IDs anew).
    mutable uint32_t m_cacheGeneration = 0;

private:
    // The times of the keys of one key ID, ascending (one key per time and
    // ID): lookups, counts and ranges of one key ID go straight to its own
    // keys instead of walking the keys of every other ID.
    struct _KeyIDTimes {
        uint64_t keyID;
        std::vector<int> times;
    };
    std::vector<_KeyIDTimes> m_timesByKeyID;

    // The key times of the key ID, or null when it has none.
    std::vector<int> const* timesOf(uint64_t keyID) const;
    // The index in m_keys of the key of the ID at the time (which exists).
    int recordOf(int time, uint64_t keyID) const;

    // The cache primitives; the caller holds threadLock.
    void dropCacheOfOldIndex() const;
    C3DKeyframe* createCacheKeyLocked(int time, uint64_t keyID, C3DKeyframe const* source) const;
    bool findCacheLocked(int time, uint64_t keyID, C3DKeyframe*& out) const;
    void invalidateCacheLocked(uint64_t keyID) const;
    C3DKeyframe const* evaluateLocked(int time, uint64_t keyID) const;
};

// Frees the key-ID index (application exit).
KELVANE_API void ReleaseCache();

}  // namespace kelvane
