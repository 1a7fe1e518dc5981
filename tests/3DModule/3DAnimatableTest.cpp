#include "3DModule/3DAnimatable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "3DModule/3DKeyCurve.h"
#include "ArchiveTestTools.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "ToolsModule/ExitCallbacks.h"

namespace kelvane {
namespace {

using testing_archive::ArchiveCauseOf;
using testing_archive::Bytes;
using testing_archive::LoadBytes;
using testing_archive::StoreBytes;

constexpr uint64_t kFactor = kKeyDiffuseFactor;
constexpr uint64_t kOtherFactor = kKeySpecularFactor;
constexpr uint64_t kThirdFactor = kKeyBumpFactor;

C3DFloatKey* FloatKey(uint64_t keyID, float value) {
    C3DFloatKey* key = new C3DFloatKey(keyID);
    key->value = value;
    return key;
}

float ValueOf(C3DKeyframe const* key) {
    C3DFloatKey const* floatKey = dynamic_cast<C3DFloatKey const*>(key);
    return floatKey ? floatKey->value : NAN;
}

// A keyframable that counts the change notices it gets.
class Counted : public C3DKeyframable {
public:
    void OnKeyframesChanged(uint64_t keyID) const override {
        ++notices;
        lastNotice = keyID;
    }
    mutable int notices = 0;
    mutable uint64_t lastNotice = ~0ull;
};

// The list in order, as (time, key ID) pairs.
std::vector<std::pair<int, uint64_t>> Listing(C3DKeyframable const& object) {
    std::vector<std::pair<int, uint64_t>> listing;
    for (uint32_t i = 0; i < object.GetKeyNbr(); ++i) {
        int time = 0;
        C3DKeyframe const* key = object.GetConstKeyByIndex(i, &time, 0);
        listing.emplace_back(time, key->GetClassID());
    }
    return listing;
}

// ---- adding keys --------------------------------------------------------------------

TEST(KeyframableTest, SameTimeAndIDReplacesInPlace) {
    Counted object;
    EXPECT_EQ(object.AddKey(0, FloatKey(kFactor, 1)), 0);
    EXPECT_EQ(object.AddKey(10, FloatKey(kFactor, 2)), 1);
    EXPECT_EQ(object.AddKey(20, FloatKey(kFactor, 3)), 2);
    object.notices = 0;
    EXPECT_EQ(object.AddKey(10, FloatKey(kFactor, 5)), 1);
    EXPECT_EQ(object.GetKeyNbr(), 3u);
    EXPECT_EQ(ValueOf(object.GetKey(10, kKeyExact, kFactor)), 5.0f);
    EXPECT_EQ(object.notices, 1);
    EXPECT_EQ(object.lastNotice, kFactor);
    // Another ID at the same time goes after the keys of that time.
    EXPECT_EQ(object.AddKey(10, FloatKey(kOtherFactor, 6)), 2);
    EXPECT_EQ(object.AddKey(-1, nullptr), -1);
    EXPECT_EQ(object.GetKeyNbr(), 4u);
}

TEST(KeyframableTest, NewKeyFollowsEveryKeyOfItsTime) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 0));
    object.AddKey(10, FloatKey(kFactor, 1));
    object.AddKey(10, FloatKey(kOtherFactor, 1));
    object.AddKey(20, FloatKey(kFactor, 2));
    EXPECT_EQ(object.AddKey(10, FloatKey(kThirdFactor, 1)), 3);
    std::vector<std::pair<int, uint64_t>> const expected = {
        {0, kFactor}, {10, kFactor}, {10, kOtherFactor}, {10, kThirdFactor}, {20, kFactor}};
    EXPECT_EQ(Listing(object), expected);
}

// The plain insertion walk, written out: the list AddKey must reproduce.
TEST(KeyframableTest, AddKeyMatchesThePlainInsertionWalkOnRandomKeys) {
    std::mt19937 rng(7);
    uint64_t const ids[] = {kFactor, kOtherFactor, kThirdFactor};
    for (int round = 0; round < 20; ++round) {
        C3DKeyframable object;
        std::vector<std::pair<int, uint64_t>> reference;
        std::vector<std::pair<int, uint64_t>> added;
        int time = 0;
        for (int n = 0; n < 200; ++n) {
            // Mostly sorted input with repeats and some keys going back.
            int const step = int(rng() % 4) - (rng() % 8 == 0 ? 10 : 0);
            time += step;
            uint64_t const id = ids[rng() % 3];
            size_t i = 0;
            bool replaced = false;
            for (; i < reference.size(); ++i) {
                if (reference[i].first == time && reference[i].second == id) {
                    replaced = true;
                    break;
                }
                if (reference[i].first > time)
                    break;
            }
            if (!replaced)
                reference.insert(reference.begin() + long(i), {time, id});
            ASSERT_EQ(object.AddKey(time, FloatKey(id, float(n))), int(i));
        }
        ASSERT_EQ(Listing(object), reference) << "round " << round;
    }
}

// The same records in the same order, the same values, and for each ID the
// same count and the same key and value found at each time up to `end`.
void ExpectSameKeys(C3DKeyframable const& actual, C3DKeyframable const& expected, uint64_t const (&ids)[3], int end) {
    ASSERT_EQ(Listing(actual), Listing(expected));
    for (uint32_t i = 0; i < expected.GetKeyNbr(); ++i)
        ASSERT_EQ(ValueOf(actual.GetConstKeyByIndex(i, nullptr, 0)), ValueOf(expected.GetConstKeyByIndex(i, nullptr, 0)));
    for (uint64_t id : ids) {
        ASSERT_EQ(actual.GetKeyNbr(id), expected.GetKeyNbr(id));
        for (int time = -6; time < end; ++time) {
            ASSERT_EQ(actual.GetKeyTime(time, kKeyAtOrBefore, id), expected.GetKeyTime(time, kKeyAtOrBefore, id));
            ASSERT_EQ(ValueOf(actual.Evaluate(time, id)), ValueOf(expected.Evaluate(time, id))) << time;
        }
    }
}

// TakeKeys must leave the list AddKey of each taken key in turn leaves: the
// same order, the same replacements, the same lookups of each ID.
TEST(KeyframableTest, TakeKeysMatchesAddingEachKeyInTurn) {
    std::mt19937 rng(11);
    uint64_t const ids[] = {kFactor, kOtherFactor, kThirdFactor};
    for (int round = 0; round < 30; ++round) {
        C3DKeyframable expected, merged, taken;
        // Keys already there, then a batch with repeats, times going back,
        // IDs the list has and IDs it lacks.
        for (int n = 0; n < 40; ++n) {
            int const time = int(rng() % 30);
            uint64_t const id = ids[rng() % 2];
            expected.AddKey(time, FloatKey(id, float(n)));
            merged.AddKey(time, FloatKey(id, float(n)));
        }
        for (int n = 0; n < 60; ++n) {
            int const time = int(rng() % 40) - 5;
            uint64_t const id = ids[rng() % 3];
            expected.AddKey(time, FloatKey(id, float(100 + n)));
            taken.AddKey(time, FloatKey(id, float(100 + n)));
        }
        merged.TakeKeys(taken);
        EXPECT_EQ(taken.GetKeyNbr(), 0u);
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ExpectSameKeys(merged, expected, ids, 42);
        if (HasFailure())
            return;
    }
}

// ---- lookups ------------------------------------------------------------------------

TEST(KeyframableTest, LookupModesOnOneList) {
    C3DKeyframable object;
    // time:  0      5      5       10     20
    // id:    F      F      O       O      F
    object.AddKey(0, FloatKey(kFactor, 0));
    object.AddKey(5, FloatKey(kFactor, 5));
    object.AddKey(5, FloatKey(kOtherFactor, 50));
    object.AddKey(10, FloatKey(kOtherFactor, 100));
    object.AddKey(20, FloatKey(kFactor, 20));
    struct Row {
        int time;
        uint32_t mode;
        uint64_t id;
        int foundTime;  // -1: none
        float value;
    };
    Row const rows[] = {
        {5, 5, kFactor, 5, 5},        // at or before: the exact key wins
        {7, 5, kFactor, 5, 5},        // the last one before
        {-1, 5, kFactor, -1, 0},      // nothing at or before
        {5, 5, 0, 5, 50},             // any ID: the last exact one
        {5, 2, kFactor, 20, 20},      // next: the first after
        {5, 2, kOtherFactor, 10, 100},
        {20, 2, kFactor, -1, 0},      // nothing after the last
        {5, 4, kOtherFactor, 5, 50},  // exact
        {6, 4, kFactor, -1, 0},       // nothing at that time
        {5, 3, kFactor, 20, 20},      // 3 behaves as 2
        {0, 3, kFactor, 5, 5},
        {5, 6, kFactor, 20, 20},      // 6: the next one first
        {20, 6, kFactor, 20, 20},     // ... and the exact one without a next
        {5, 1, kFactor, 0, 0},        // previous alone skips the exact time
    };
    for (Row const& row : rows) {
        int time = 12345;
        C3DKeyframe const* key = object.GetConstKey(row.time, row.mode, row.id, &time);
        SCOPED_TRACE(::testing::Message() << "time " << row.time << " mode " << row.mode);
        EXPECT_EQ(time, row.foundTime);
        if (row.foundTime < 0) {
            EXPECT_EQ(key, nullptr);
        } else {
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(ValueOf(key), row.value);
        }
        EXPECT_EQ(object.GetKeyTime(row.time, row.mode, row.id), row.foundTime < 0 ? row.time : row.foundTime);
    }
}

// The plain walk over the whole list, written out: every mode and ID must
// find what it finds, however the lookup reaches it.
TEST(KeyframableTest, LookupsMatchThePlainWalkOnRandomLists) {
    std::mt19937 rng(11);
    uint64_t const ids[] = {kFactor, kOtherFactor, kThirdFactor};
    for (int round = 0; round < 20; ++round) {
        C3DKeyframable object;
        int time = 0;
        for (int n = 0; n < 60; ++n) {
            // Now and then a key goes in before the last ones.
            time += int(rng() % 3);
            int const at = rng() % 6 == 0 ? int(rng() % unsigned(time + 1)) : time;
            object.AddKey(at, FloatKey(ids[rng() % 3], float(n)));
        }
        std::vector<std::pair<int, uint64_t>> const list = Listing(object);
        // The keys of each ID in list order: counts, indexes and ranges.
        for (uint64_t const id : {kFactor, kOtherFactor, kThirdFactor}) {
            std::vector<size_t> own;
            for (size_t i = 0; i < list.size(); ++i)
                if (list[i].second == id)
                    own.push_back(i);
            SCOPED_TRACE(::testing::Message() << "round " << round << " id " << id);
            ASSERT_EQ(object.GetKeyNbr(id), own.size());
            for (size_t k = 0; k < own.size(); ++k) {
                int found = 12345;
                EXPECT_EQ(object.GetConstKeyByIndex(uint32_t(k), &found, id),
                          object.GetConstKeyByIndex(uint32_t(own[k]), nullptr, 0));
                EXPECT_EQ(found, list[own[k]].first);
            }
            EXPECT_EQ(object.GetConstKeyByIndex(uint32_t(own.size()), nullptr, id), nullptr);
            CTimeRange const range = object.GetTimeRange(id);
            EXPECT_EQ(range.start, own.empty() ? 0 : list[own.front()].first);
            EXPECT_EQ(range.end, own.empty() ? 0 : list[own.back()].first);
        }
        for (int at = -2; at <= time + 2; ++at) {
            for (uint32_t mode = 0; mode < 8; ++mode) {
                for (uint64_t const id : {uint64_t(0), kFactor, kOtherFactor, kThirdFactor}) {
                    int expected = -1;
                    for (size_t i = 0; i < list.size(); ++i) {
                        bool const matches = id == 0 || list[i].second == id;
                        if (mode & kKeyExact) {
                            if (matches && list[i].first == at)
                                expected = int(i);
                            if (mode == kKeyExact && list[i].first > at)
                                break;
                        }
                        if (mode & kKeyNext) {
                            if (matches && list[i].first > at) {
                                expected = int(i);
                                break;
                            }
                        } else if (mode & kKeyPrevious) {
                            if (list[i].first > at)
                                break;
                            if (matches && list[i].first < at)
                                expected = int(i);
                        }
                    }
                    int found = 12345;
                    C3DKeyframe const* const key = object.GetConstKey(at, mode, id, &found);
                    SCOPED_TRACE(::testing::Message() << "round " << round << " time " << at << " mode " << mode);
                    if (expected < 0) {
                        EXPECT_EQ(key, nullptr);
                        EXPECT_EQ(found, -1);
                    } else {
                        EXPECT_EQ(key, object.GetConstKeyByIndex(uint32_t(expected), nullptr, 0));
                        EXPECT_EQ(found, list[size_t(expected)].first);
                    }
                }
            }
        }
    }
}

TEST(KeyframableTest, CountsIndexesAndTimeRanges) {
    C3DKeyframable object;
    EXPECT_EQ(object.GetTimeRange(0), CTimeRange(0, 0));
    object.AddKey(3, FloatKey(kFactor, 0));
    object.AddKey(7, FloatKey(kOtherFactor, 1));
    object.AddKey(9, FloatKey(kFactor, 2));
    EXPECT_EQ(object.GetTimeRange(0), CTimeRange(3, 9));
    EXPECT_EQ(object.GetTimeRange(kFactor), CTimeRange(3, 9));
    EXPECT_EQ(object.GetTimeRange(kOtherFactor), CTimeRange(7, 7));
    EXPECT_EQ(object.GetTimeRange(kThirdFactor), CTimeRange(0, 0));
    EXPECT_EQ(object.GetKeyNbr(), 3u);
    EXPECT_EQ(object.GetKeyNbr(kFactor), 2u);
    EXPECT_EQ(object.GetKeyNbr(kThirdFactor), 0u);

    int time = -5;
    EXPECT_EQ(ValueOf(object.GetConstKeyByIndex(1, &time, kFactor)), 2.0f);
    EXPECT_EQ(time, 9);
    time = -5;
    EXPECT_EQ(object.GetConstKeyByIndex(2, &time, kFactor), nullptr);
    EXPECT_EQ(time, -5);
    EXPECT_EQ(ValueOf(object.GetConstKeyByIndex(1, &time, 0)), 1.0f);
    EXPECT_EQ(time, 7);
    for (uint32_t bad : {3u, 0x80000000u}) {
        bool refused = false;
        try {
            object.GetConstKeyByIndex(bad, nullptr, 0);
        } catch (CXInvalidArgException*) {
            refused = true;
        }
        XDeleteThreadException();
        EXPECT_TRUE(refused) << bad;
    }
    EXPECT_FALSE(object.DeleteKey(3));
    EXPECT_EQ(object.GetKeyNbr(), 3u);
}

// ---- creating keys ------------------------------------------------------------------

TEST(KeyframableTest, CreateKeyEvaluatesOrReusesTheKeyAtTheTime) {
    Counted object;
    object.AddKey(0, FloatKey(kFactor, 0));
    object.AddKey(10, FloatKey(kFactor, 10));
    C3DKeyframe* created = object.CreateKey(4, kFactor, 0);
    ASSERT_NE(created, nullptr);
    EXPECT_FLOAT_EQ(ValueOf(created), 4.0f);
    EXPECT_EQ(object.GetKeyNbr(), 3u);
    object.notices = 0;
    EXPECT_EQ(object.CreateKey(4, kFactor, 0), created);
    EXPECT_EQ(object.GetKeyNbr(), 3u);
    EXPECT_EQ(object.notices, 1);

    C3DKeyframe* plain = object.CreateKey(6, kFactor, kCreateKeyNoEvaluate);
    EXPECT_EQ(ValueOf(plain), 0.0f);
    // Flag 1 always adds, replacing the key of that time and ID.
    C3DKeyframe* fresh = object.CreateKey(4, kFactor, kCreateKeyAlways | kCreateKeyNoEvaluate);
    EXPECT_NE(fresh, nullptr);
    EXPECT_EQ(object.GetKey(4, kKeyExact, kFactor), fresh);
    EXPECT_EQ(object.GetKeyNbr(), 4u);
    EXPECT_EQ(object.CreateKey(4, xKeyID(xFourCC("XXXX"), 0), 0), nullptr);
    EXPECT_EQ(object.GetKeyNbr(), 4u);
}

// ---- evaluation ---------------------------------------------------------------------

TEST(KeyframableTest, EvaluationAroundTheKeys) {
    C3DKeyframable object;
    EXPECT_EQ(object.Evaluate(5, kFactor), nullptr);
    object.AddKey(10, FloatKey(kFactor, 1));
    // One key: its value everywhere.
    for (int time : {-100, 10, 1000})
        EXPECT_EQ(ValueOf(object.Evaluate(time, kFactor)), 1.0f) << time;
    object.AddKey(20, FloatKey(kFactor, 3));
    struct Row {
        int time;
        float value;
    };
    Row const rows[] = {{0, 1}, {10, 1}, {15, 2}, {20, 3}, {25, 3}, {-1, 1}};
    for (Row const& row : rows) {
        EXPECT_FLOAT_EQ(ValueOf(object.Evaluate(row.time, kFactor)), row.value) << row.time;
        // The same question again is answered by the cache.
        C3DKeyframe* cached = nullptr;
        EXPECT_TRUE(object.FindCache(row.time, kFactor, cached));
        EXPECT_EQ(cached, object.Evaluate(row.time, kFactor));
    }
    C3DFloatKey into(kFactor);
    EXPECT_TRUE(object.Evaluate(12, into));
    EXPECT_FLOAT_EQ(into.value, 1.4f);
    C3DFloatKey missing(kOtherFactor);
    missing.value = 8;
    EXPECT_FALSE(object.Evaluate(12, missing));
    EXPECT_EQ(missing.value, 8.0f);
}

TEST(KeyframableTest, CachedValueFollowsNewKeys) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 0));
    object.AddKey(10, FloatKey(kFactor, 10));
    C3DKeyframe const* first = object.Evaluate(5, kFactor);
    EXPECT_FLOAT_EQ(ValueOf(first), 5.0f);
    object.AddKey(5, FloatKey(kFactor, 50));
    C3DKeyframe const* second = object.Evaluate(5, kFactor);
    EXPECT_FLOAT_EQ(ValueOf(second), 50.0f);
    // The cached key object is reused, not made again.
    EXPECT_EQ(first, second);

    // A time of -1 is a time like any other, not the mark of a stale entry.
    EXPECT_FLOAT_EQ(ValueOf(object.Evaluate(-1, kFactor)), 0.0f);
    object.AddKey(-5, FloatKey(kFactor, -5));
    EXPECT_FLOAT_EQ(ValueOf(object.Evaluate(-1, kFactor)), -1.0f);

    // A key changed in place shows once the change is reported.
    int time = 0;
    dynamic_cast<C3DFloatKey*>(object.GetKeyByIndex(0, &time, kFactor))->value = -15;
    EXPECT_FLOAT_EQ(ValueOf(object.Evaluate(-1, kFactor)), -3.0f);
}

TEST(KeyframableTest, IDWithoutKeysIsNullAndCachedAsSuch) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 0));
    C3DKeyframe* cached = reinterpret_cast<C3DKeyframe*>(1);
    EXPECT_FALSE(object.FindCache(3, kThirdFactor, cached));
    EXPECT_EQ(cached, nullptr);
    EXPECT_EQ(object.Evaluate(3, kThirdFactor), nullptr);
    cached = reinterpret_cast<C3DKeyframe*>(1);
    EXPECT_TRUE(object.FindCache(3, kThirdFactor, cached));
    EXPECT_EQ(cached, nullptr);
    EXPECT_EQ(object.Evaluate(3, kThirdFactor), nullptr);
}

TEST(KeyframableTest, CacheEntryMadeWithoutSourceHoldsNoValue) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 3));
    ASSERT_NE(object.Evaluate(5, kFactor), nullptr);
    object.InvalidateCache(kFactor);
    EXPECT_EQ(object.CreateCacheKey(7, kFactor, nullptr), nullptr);
    C3DKeyframe* cached = reinterpret_cast<C3DKeyframe*>(1);
    EXPECT_TRUE(object.FindCache(7, kFactor, cached));
    EXPECT_EQ(cached, nullptr);
    // With a source again, the entry gets a key of its own.
    C3DFloatKey source(kFactor);
    source.value = 9;
    C3DKeyframe* made = object.CreateCacheKey(8, kFactor, &source);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(made, &source);
    EXPECT_EQ(ValueOf(made), 9.0f);
}

TEST(KeyframableTest, RefusedInterpolationIsNullAndStale) {
    // A key made directly with an ID of another class: the vector class
    // refuses to interpolate with it.
    Counted object;
    object.AddKey(0, new C3DVectorKey(kKeyPivot));
    object.AddKey(10, FloatKey(kKeyPivot, 1));
    object.notices = 0;
    EXPECT_EQ(object.Evaluate(5, kKeyPivot), nullptr);
    EXPECT_EQ(object.notices, 1);
    C3DKeyframe* cached = nullptr;
    EXPECT_FALSE(object.FindCache(5, kKeyPivot, cached));
}

// The index of key classes that every keyframable shares is freed at exit
// by a callback registered when the index is made. That registration
// refused its memory left the index made and unregistered, and no later
// keyframable registered it: the index outlived the exit. After each
// refusal, a keyframable made later leaves the index to be freed at exit.
TEST(KeyframableTest, RefusedIndexRegistrationStillFreesTheIndexAtExit) {
    RefuseEachBlock([&](uint64_t refused) {
        // As at exit: the index goes, and then the table of callbacks, so
        // that the next registration asks for a block.
        RunApplicationExitCallbacks();
        FreeApplicationExitCallbacks();
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [] { C3DKeyframable made; });
        { C3DKeyframable const unrefused; }
        RunApplicationExitCallbacks();
        // The index went: the next keyframable makes another.
        EXPECT_GT(CountedMemoryRefusal::Run(0, [] { C3DKeyframable made; }).blocks, 0u);
        CountedMemoryRefusal::last = run;
    });
}

TEST(KeyframableTest, InvalidatingOneIDKeepsTheOthers) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 1));
    object.AddKey(0, FloatKey(kOtherFactor, 2));
    object.Evaluate(4, kFactor);
    object.Evaluate(4, kOtherFactor);
    object.InvalidateCache(kFactor);
    C3DKeyframe* cached = nullptr;
    EXPECT_FALSE(object.FindCache(4, kFactor, cached));
    EXPECT_TRUE(object.FindCache(4, kOtherFactor, cached));
    object.KeyframesChanged(0);
    EXPECT_FALSE(object.FindCache(4, kOtherFactor, cached));
}

// After the application layer shuts down and starts again in one process the
// key-ID index numbers the IDs anew; a cache filled under the old numbering
// must not answer for another ID.
TEST(KeyframableTest, CacheOfAnEarlierKeyIndexIsNotReused) {
    ReleaseCache();
    C3DKeyframable object;  // a fresh index: the factor gets 0, the other factor 1
    object.AddKey(0, FloatKey(kFactor, 1));
    object.AddKey(0, FloatKey(kOtherFactor, 2));
    EXPECT_EQ(ValueOf(object.Evaluate(5, kFactor)), 1.0f);
    EXPECT_EQ(ValueOf(object.Evaluate(5, kOtherFactor)), 2.0f);
    ReleaseCache();
    // Another object numbers the IDs the other way round.
    C3DKeyframable restarted;
    restarted.AddKey(0, FloatKey(kOtherFactor, 0));
    restarted.AddKey(0, FloatKey(kFactor, 0));
    restarted.Evaluate(5, kOtherFactor);
    restarted.Evaluate(5, kFactor);
    EXPECT_EQ(ValueOf(object.Evaluate(5, kFactor)), 1.0f);
    EXPECT_EQ(ValueOf(object.Evaluate(5, kOtherFactor)), 2.0f);
}

TEST(KeyframableTest, ThreadsEvaluatingOneObjectEachGetTheirOwnValue) {
    C3DKeyframable object;
    object.AddKey(0, FloatKey(kFactor, 0));
    object.AddKey(1000, FloatKey(kFactor, 1000));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            C3DFloatKey value(kFactor);
            for (int n = 0; n < 10000; ++n) {
                int const time = (n * 7 + t * 131) % 1000;
                if (!object.Evaluate(time, value) || std::fabs(value.value - float(time)) > 0.01f)
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- copies and comparison ----------------------------------------------------------

TEST(KeyframableTest, AssignmentCopiesKeysAndComparisonFollowsThem) {
    C3DKeyframable source;
    source.AddKey(0, FloatKey(kFactor, 1));
    source.AddKey(5, FloatKey(kOtherFactor, 2));
    C3DFloatKey* tagged = FloatKey(kFactor, 3);
    tagged->GetCustomData().SetUInt(1, 1);
    source.AddKey(9, tagged);

    C3DKeyframable copy;
    copy.AddKey(2, FloatKey(kThirdFactor, 0));
    copy = source;
    EXPECT_EQ(Listing(copy), Listing(source));
    EXPECT_TRUE(copy == source);
    EXPECT_FALSE(copy.GetKey(9, kKeyExact, kFactor)->GetCustomData().HasData());
    EXPECT_NE(copy.GetKey(9, kKeyExact, kFactor), tagged);
    C3DKeyframable constructed(source);
    EXPECT_TRUE(constructed == source);

    dynamic_cast<C3DFloatKey*>(copy.GetKey(5, kKeyExact, kOtherFactor))->value = 7;
    EXPECT_FALSE(copy == source);
    C3DKeyframable extra(source);
    extra.AddKey(20, FloatKey(kFactor, 3));
    EXPECT_FALSE(extra == source);
    EXPECT_FALSE(source == extra);
}

// ---- archive ------------------------------------------------------------------------

// A list of three keys: a float key, a matrix key carrying a TCB curve, and a
// colour key after it.
C3DKeyframable* MakeArchivedList() {
    C3DKeyframable* object = new C3DKeyframable;
    object->AddKey(-2, FloatKey(kFactor, 0.5f));
    C4x4TMatrix<float> m;
    m.InitRotation(0.25, 0, 1, 0);
    C3DMatrixKey* matrixKey = new C3DMatrixKey(m);
    C3DKeyCurve* curve = matrixKey->CreateCurve(kKeyCurveTCB);
    dynamic_cast<C3DTCBCurve*>(curve)->continuity = 0.75f;
    object->AddKey(4, matrixKey);
    C3DColorKey* colour = new C3DColorKey(kKeyDiffuseColor);
    colour->value = CRGBColor(10, 20, 30, 40);
    object->AddKey(4, colour);
    return object;
}

TEST(KeyframableTest, KeyListRoundTripsWithCurves) {
    std::unique_ptr<C3DKeyframable> source(MakeArchivedList());
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { source->Serialize(archive); });
    // u32 count, then i32 time and u64 ID before each key's own record.
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[4], 0xFE);  // time -2
    C3DKeyframable loaded;
    loaded.AddKey(1, FloatKey(kThirdFactor, 1));
    LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
    EXPECT_TRUE(loaded == *source);
    EXPECT_EQ(Listing(loaded), Listing(*source));
    C3DKeyframe const* matrixKey = loaded.GetKey(4, kKeyExact, kKeyMatrix);
    ASSERT_NE(matrixKey->GetKeyCurve(), nullptr);
    EXPECT_EQ(dynamic_cast<C3DTCBCurve const*>(matrixKey->GetKeyCurve())->continuity, 0.75f);
    EXPECT_EQ(dynamic_cast<C3DColorKey const*>(loaded.GetKey(4, kKeyExact, kKeyDiffuseColor))->value,
              CRGBColor(10, 20, 30, 40));
}

// A stored list in any time order, with repeated times and a repeated time
// and ID, loads as AddKey of each record in turn leaves the list.
TEST(KeyframableTest, ListStoredOutOfOrderLoadsAsAddingEachKeyInTurn) {
    std::mt19937 rng(5);
    uint64_t const ids[] = {kFactor, kOtherFactor, kThirdFactor};
    for (int round = 0; round < 20; ++round) {
        C3DKeyframable expected;
        Bytes const bytes = StoreBytes([&](CXArchive& archive) {
            archive << uint32_t(80);
            for (int n = 0; n < 80; ++n) {
                int const time = int(rng() % 25) - 5;
                C3DFloatKey* const key = FloatKey(ids[rng() % 3], float(n));
                archive << int32_t(time) << key->GetClassID();
                key->Serialize(archive);
                expected.AddKey(time, key);
            }
        });
        C3DKeyframable loaded;
        loaded.AddKey(3, FloatKey(kThirdFactor, -1));
        loaded.Evaluate(3, kThirdFactor);
        LoadBytes(bytes, [&](CXArchive& archive) { loaded.Serialize(archive); });
        SCOPED_TRACE(::testing::Message() << "round " << round);
        ExpectSameKeys(loaded, expected, ids, 21);
        if (HasFailure())
            return;
    }
}

TEST(KeyframableTest, UnknownKeyClassFailsAndKeepsTheKeysBefore) {
    std::unique_ptr<C3DKeyframable> source(MakeArchivedList());
    Bytes bytes = StoreBytes([&](CXArchive& archive) { source->Serialize(archive); });
    // The colour key comes last: its ID (after its i32 time) becomes 'XXXX'|0.
    Bytes const colourTail = StoreBytes([&](CXArchive& archive) {
        archive << int32_t(4) << uint64_t(kKeyDiffuseColor);
    });
    size_t const at = bytes.size() - (colourTail.size() + 8 + 8 + 4 + 4);
    ASSERT_EQ(Bytes(bytes.begin() + long(at), bytes.begin() + long(at + colourTail.size())), colourTail);
    uint64_t const stray = xKeyID(xFourCC("XXXX"), 0);
    std::memcpy(bytes.data() + at + 4, &stray, 8);

    C3DKeyframable loaded;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
              kArchiveBadIndex);
    std::vector<std::pair<int, uint64_t>> const kept = {{-2, kFactor}, {4, kKeyMatrix}};
    EXPECT_EQ(Listing(loaded), kept);

    // The ID inside the record must repeat the listed one.
    Bytes swapped = StoreBytes([&](CXArchive& archive) { source->Serialize(archive); });
    uint64_t const matrixID = kKeyMatrix;
    std::memcpy(swapped.data() + 8, &matrixID, 8);  // listed ID of the float key
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(swapped, [&](CXArchive& a) { loaded.Serialize(a); }); }),
              kArchiveBadIndex);
    EXPECT_EQ(loaded.GetKeyNbr(), 0u);
}

TEST(KeyframableTest, ListCutAtEveryLengthFailsCleanly) {
    std::unique_ptr<C3DKeyframable> source(MakeArchivedList());
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { source->Serialize(archive); });
    for (size_t length = 0; length < bytes.size(); ++length) {
        Bytes const cut(bytes.begin(), bytes.begin() + long(length));
        C3DKeyframable loaded;
        bool refused = false;
        try {
            LoadBytes(cut, [&](CXArchive& a) { loaded.Serialize(a); });
        } catch (CXException*) {
            refused = true;
        }
        XDeleteThreadException();
        EXPECT_TRUE(refused) << length;
        EXPECT_LT(loaded.GetKeyNbr(), 3u) << length;
    }
}

TEST(KeyframableTest, HugeCountIsRefusedBeforeAllocating) {
    Bytes const bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    C3DKeyframable loaded;
    EXPECT_EQ(ArchiveCauseOf([&] { LoadBytes(bytes, [&](CXArchive& a) { loaded.Serialize(a); }); }),
              kArchiveEndOfFile);
    EXPECT_EQ(loaded.GetKeyNbr(), 0u);
}

// A key made, copied or added while its list or its time index was refused
// memory was lost: CreateKey and AddKey held it unowned across the insert.
// Each refusal now throws with the key freed and the list as it was (a list
// copy keeps the keys copied before it); each run that ends lists the key.
TEST(KeyframableTest, KeysRefusedTheirMemoryAreFreed) {
    C3DFloatKey const proto(kFactor);
    C3DKeyframable source;
    source.AddKey(0, FloatKey(kOtherFactor, 1.0f));
    source.AddKey(3, FloatKey(kFactor, 2.0f));
    struct Case {
        const char* name;
        std::function<void(C3DKeyframable&)> run;
        bool listKeptOnThrow;
    };
    const Case cases[] = {
        {"create", [](C3DKeyframable& object) { object.CreateKey(5, kFactor, 0); }, true},
        {"create unevaluated", [](C3DKeyframable& object) { object.CreateKey(5, kFactor, kCreateKeyNoEvaluate); },
         true},
        {"add a copy", [&](C3DKeyframable& object) { object.AddKey(5, proto); }, true},
        {"copy a list", [&](C3DKeyframable& object) { object = source; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEachRefusalLeavesItSound<C3DKeyframable>(
            [](C3DKeyframable& object) { object.AddKey(1, FloatKey(kThirdFactor, 3.0f)); }, c.run, Listing,
            c.listKeptOnThrow);
    }
}


// Each key as (time, key ID, value, number of keys of its ID).
std::vector<std::tuple<int, uint64_t, float, uint32_t>> Contents(C3DKeyframable const& object) {
    std::vector<std::tuple<int, uint64_t, float, uint32_t>> contents;
    for (uint32_t i = 0; i < object.GetKeyNbr(); ++i) {
        int time = 0;
        C3DKeyframe const* key = object.GetConstKeyByIndex(i, &time, 0);
        contents.emplace_back(time, key->GetClassID(), ValueOf(key), object.GetKeyNbr(key->GetClassID()));
    }
    return contents;
}

// A list refused its room while taking keys or loading dropped the taken
// keys and kept the keys they replaced, already freed, in its list. A
// refused TakeKeys now leaves both lists as they were; a refused load keeps
// no key it read; neither leaves a block behind.
TEST(KeyframableTest, KeyListsRefusedTheirMemoryKeepEachKeyOnce) {
    auto const fill = [](C3DKeyframable& object) {
        object.AddKey(1, FloatKey(kThirdFactor, 3.0f));
        object.AddKey(4, FloatKey(kFactor, 4.0f));
    };
    // Replaces the key at 1 and adds one at 2: the list has to grow.
    auto const take = [](C3DKeyframable& object) {
        C3DKeyframable source;
        source.AddKey(1, FloatKey(kThirdFactor, 5.0f));
        source.AddKey(2, FloatKey(kFactor, 6.0f));
        object.TakeKeys(source);
    };
    C3DKeyframable stored;
    stored.AddKey(-2, FloatKey(kFactor, 0.5f));
    stored.AddKey(4, FloatKey(kOtherFactor, 1.5f));
    stored.AddKey(4, FloatKey(kFactor, 2.5f));
    Bytes const bytes = StoreBytes([&](CXArchive& archive) { stored.Serialize(archive); });
    auto const load = [&](C3DKeyframable& object) {
        LoadBytes(bytes, [&](CXArchive& archive) { object.Serialize(archive); });
    };
    struct Case {
        const char* name;
        std::function<void(C3DKeyframable&)> run;
        bool keptOnThrow;
    };
    const Case cases[] = {{"take keys", take, true}, {"load a list", load, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectEachRefusalLeavesItSoundAndKeepsNothing<C3DKeyframable>(fill, c.run, Contents, c.keptOnThrow);
    }
}
}  // namespace
}  // namespace kelvane
