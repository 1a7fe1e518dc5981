// The pair heap: order rules, slot back-references, removal from any slot and a
// long random run against a sorted reference, each over both slot layouts
// (records named by their place in one array, or by address); the placement
// of a pair.
#include "Trelmor/Trelmor/CustomHeap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "3DModule/3DPointList.h"

namespace kelvane {
namespace {

CContractionCost MakePair(unsigned int orderClass, float cost, unsigned int generation, unsigned int placement) {
    CContractionCost record{};
    record.m_cost = cost;
    record.SetFlags(orderClass, placement, generation);
    return record;
}

CContractionCost Sentinel() { return MakePair(kPairSentinel, -FLT_MAX, 0, 0); }

using Key = std::tuple<unsigned int, float, unsigned int, unsigned int>;

Key KeyOf(CContractionCost const* r) {
    return Key(r->GetOrderClass(), r->m_cost, r->GetGeneration(), r->GetPlacement());
}


struct Heap {
    // With reuse, the heap resizes that block (from xmalloc) into its slots.
    explicit Heap(unsigned int capacity, void* reuse = nullptr) { Init(capacity, reuse); }
    // For the records of that array, one word per slot when packed.
    Heap(std::vector<CContractionCost>& records, bool packed, void* reuse = nullptr) {
        if (packed)
            heap.UseRecords(records.data(), records.size());
        Init(static_cast<unsigned int>(records.size()), reuse);
        EXPECT_EQ(heap.HasPackedSlots(), packed);
    }
    void Init(unsigned int capacity, void* reuse) {
        CContractionCost const sentinel = Sentinel();
        heap.MakeEmpty();
        heap.InitHeap(&sentinel, capacity, nullptr, reuse);
    }
    void Insert(CContractionCost* r) { r->m_heapSlot = heap.Insert(r); }
    CContractionCost* Pop() {
        CContractionCost* out = nullptr;
        heap.DeleteMin(out);
        return out;
    }
    // Slot fields must name the very slot that holds each record.
    void ExpectSlotsValid() const {
        for (unsigned int i = 1; i <= heap.GetSize(); ++i) {
            CContractionCost* const record = heap.GetAt(i);
            ASSERT_EQ(record->m_heapSlot, i) << "slot " << i;
            if (i > 1) {
                ASSERT_FALSE(CostHeap::IsBefore(record, heap.GetAt(i / 2))) << "slot " << i;
            }
        }
    }
    CostHeap heap;
};

TEST(CostHeapTest, OrderComparesClassThenCostThenGenerationThenPlacement) {
    struct Row {
        CContractionCost first;   // expected to come out first
        CContractionCost second;
        char const* why;
    } const rows[] = {
        {MakePair(1, 5.0f, 7, 4), MakePair(2, 0.0f, 0, 1), "class 1 before class 2 whatever the cost"},
        {MakePair(2, 9.0f, 0, 1), MakePair(3, -1.0f, 0, 1), "class 2 before class 3"},
        {MakePair(1, 1.0f, 7, 4), MakePair(1, 2.0f, 0, 1), "smaller cost first"},
        {MakePair(1, 1.0f, 2, 4), MakePair(1, 1.0f, 3, 1), "equal cost: smaller generation"},
        {MakePair(1, 1.0f, 3, 2), MakePair(1, 1.0f, 3, 3), "equal generation: smaller placement kind"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_TRUE(CostHeap::IsBefore(&row.first, &row.second));
        EXPECT_FALSE(CostHeap::IsBefore(&row.second, &row.first));
        // Both insertion orders give the same output order.
        for (bool firstIn : {true, false}) {
            CContractionCost a = row.first;
            CContractionCost b = row.second;
            Heap h(2);
            h.Insert(firstIn ? &a : &b);
            h.Insert(firstIn ? &b : &a);
            EXPECT_EQ(h.Pop(), &a);
            EXPECT_EQ(h.Pop(), &b);
            EXPECT_TRUE(h.heap.IsEmpty());
        }
    }
    CContractionCost const same = MakePair(1, 1.0f, 1, 1);
    EXPECT_FALSE(CostHeap::IsBefore(&same, &same));
    CContractionCost const sentinel = Sentinel();
    CContractionCost const cheapest = MakePair(1, -FLT_MAX, 0, 0);
    EXPECT_TRUE(CostHeap::IsBefore(&sentinel, &cheapest));
}

// The layout-dependent cases run once with record addresses in the slots and
// once with records named by their place in one array.
class CostHeapLayoutTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, CostHeapLayoutTest, ::testing::Values(false, true),
                         [](::testing::TestParamInfo<bool> const& info) { return info.param ? "Packed" : "Wide"; });

// A random run over one array of records: its seed, the number of records
// and the number of distinct costs they draw from.
struct RandomRun {
    unsigned int seed;
    int records;
    int distinctCosts;
};

// The generator, the records, which of them are in the heap, and the heap.
struct RandomHeap {
    RandomHeap(RandomRun const& run, bool packed)
        : random(run.seed), records(static_cast<size_t>(run.records)), inHeap(records.size(), false),
          heap(records, packed) {}
    std::mt19937 random;
    std::vector<CContractionCost> records;
    std::vector<bool> inHeap;
    Heap heap;
};

TEST_P(CostHeapLayoutTest, RemoveAtLastSlotKeepsTheOthersInPlace) {
    bool const packed = GetParam();
    std::vector<CContractionCost> records;
    for (int i = 0; i < 7; ++i)
        records.push_back(MakePair(1, float(i), 0, 1));
    Heap h(records, packed);
    for (CContractionCost& r : records)
        h.Insert(&r);
    std::vector<CContractionCost*> before;
    for (unsigned int i = 1; i <= 7; ++i)
        before.push_back(h.heap.GetAt(i));
    h.heap.RemoveAt(records[6].m_heapSlot);
    ASSERT_EQ(h.heap.GetSize(), 6u);
    for (unsigned int i = 1; i <= 6; ++i)
        EXPECT_EQ(h.heap.GetAt(i), before[i - 1]);
    h.ExpectSlotsValid();
}

// One word per slot while the records' places fit beside the key; record
// addresses past that, and without a record array.
TEST(CostHeapTest, SlotLayoutFollowsTheRecordArray) {
    std::vector<CContractionCost> records(4);
    struct Row {
        CContractionCost* records;
        size_t count;
        bool packed;
        size_t slotBytes;
    } const rows[] = {
        {nullptr, 0, false, 16},
        {records.data(), records.size(), true, 8},
        {records.data(), CostHeap::kPackedRecords, true, 8},
        {records.data(), CostHeap::kPackedRecords + 1, false, 16},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.count);
        CostHeap heap;
        CContractionCost const sentinel = Sentinel();
        heap.UseRecords(row.records, row.count);
        heap.InitHeap(&sentinel, 4, nullptr);
        EXPECT_EQ(heap.HasPackedSlots(), row.packed);
        EXPECT_EQ(static_cast<char const*>(heap.GetSlotAddress(2)) - static_cast<char const*>(heap.GetSlotAddress(1)),
                  static_cast<ptrdiff_t>(row.slotBytes));
        EXPECT_EQ(heap.GetAt(0)->GetOrderClass(), unsigned(kPairSentinel));
    }
}

// Inserts, pops, removals from any slot and re-insertions with a new cost, checked
// against a sorted list of the keys after every step.
TEST_P(CostHeapLayoutTest, RandomOperationsMatchASortedReference) {
    bool const packed = GetParam();
    constexpr int kRecords = 512;
    std::mt19937 random(28);
    std::vector<CContractionCost> records(kRecords);
    std::vector<bool> inHeap(kRecords, false);
    std::vector<Key> reference;
    Heap h(records, packed);
    auto randomize = [&](CContractionCost& r) {
        // Few distinct costs so the later keys decide often.
        r = MakePair(1 + random() % 3, float(int(random() % 8) - 2), random() % 8, 1 + random() % 4);
    };
    auto dropKey = [&](Key const& key) {
        auto it = std::find(reference.begin(), reference.end(), key);
        ASSERT_NE(it, reference.end());
        reference.erase(it);
    };
    for (int step = 0; step < 10000; ++step) {
        int const which = static_cast<int>(random() % kRecords);
        unsigned int const op = random() % 4;
        if (op == 0 && h.heap.GetSize() > 0) {
            CContractionCost* const out = h.Pop();
            std::sort(reference.begin(), reference.end());
            ASSERT_EQ(KeyOf(out), reference.front()) << "step " << step;
            reference.erase(reference.begin());
            inHeap[out - records.data()] = false;
        } else if (!inHeap[which]) {
            randomize(records[which]);
            h.Insert(&records[which]);
            reference.push_back(KeyOf(&records[which]));
            inHeap[which] = true;
        } else {
            h.heap.RemoveAt(records[which].m_heapSlot);
            dropKey(KeyOf(&records[which]));
            inHeap[which] = false;
            if (op == 3) {
                randomize(records[which]);
                h.Insert(&records[which]);
                reference.push_back(KeyOf(&records[which]));
                inHeap[which] = true;
            }
        }
        ASSERT_EQ(h.heap.GetSize(), reference.size());
        ASSERT_NO_FATAL_FAILURE(h.ExpectSlotsValid()) << "step " << step;
    }
    std::sort(reference.begin(), reference.end());
    for (Key const& key : reference)
        ASSERT_EQ(KeyOf(h.Pop()), key);
}

// The textbook sifts, one level at a time: every record must rest in the
// slot where these put it, ties included.
struct PlainHeap {
    std::vector<CContractionCost*> slots{nullptr};
    static uint64_t KeyAt(CContractionCost const* r) { return CostHeap::OrderKey(r); }
    unsigned int Up(unsigned int hole, CContractionCost* r) {
        while (hole > 1 && KeyAt(r) < KeyAt(slots[hole / 2])) {
            slots[hole] = slots[hole / 2];
            hole /= 2;
        }
        slots[hole] = r;
        return hole;
    }
    void Down(unsigned int hole) {
        CContractionCost* const r = slots[hole];
        size_t const size = slots.size() - 1;
        for (unsigned int child = 2 * hole; child <= size; child = 2 * hole) {
            if (child != size && KeyAt(slots[child + 1]) < KeyAt(slots[child]))
                ++child;
            if (!(KeyAt(slots[child]) < KeyAt(r)))
                break;
            slots[hole] = slots[child];
            hole = child;
        }
        slots[hole] = r;
    }
    void Insert(CContractionCost* r) {
        slots.push_back(r);
        Up(static_cast<unsigned int>(slots.size() - 1), r);
    }
    void RemoveAt(unsigned int hole) {
        CContractionCost* const last = slots.back();
        slots.pop_back();
        if (hole == slots.size())
            return;
        Down(Up(hole, last));
    }
};

// Long runs of inserts, pops and removals from any slot over keys that are
// mostly equal: after every step each slot holds what the plain sifts give.
TEST_P(CostHeapLayoutTest, SlotsMatchThePlainSiftsAfterEveryStep) {
    RandomRun const rows[] = {
        {1, 9, 1},     // every key equal
        {2, 64, 2},    // two keys, a few levels
        {3, 700, 3},   // ten levels, ties everywhere
        {4, 3000, 50}, // deeper, some ties
    };
    for (RandomRun const& row : rows) {
        SCOPED_TRACE(row.seed);
        RandomHeap run(row, GetParam());
        auto& [random, records, inHeap, h] = run;
        PlainHeap plain;
        for (int step = 0; step < 20000; ++step) {
            size_t const which = random() % records.size();
            unsigned int const op = random() % 3;
            if (op == 0 && h.heap.GetSize() > 0) {
                CContractionCost* const out = h.Pop();
                ASSERT_EQ(out, plain.slots[1]);
                plain.RemoveAt(1);
                inHeap[static_cast<size_t>(out - records.data())] = false;
            } else if (!inHeap[which]) {
                records[which] = MakePair(1, float(random() % row.distinctCosts), 0, 1);
                h.Insert(&records[which]);
                plain.Insert(&records[which]);
                inHeap[which] = true;
            } else {
                unsigned int hole = 1;
                while (plain.slots[hole] != &records[which])
                    ++hole;
                h.heap.RemoveAt(records[which].m_heapSlot);
                plain.RemoveAt(hole);
                inHeap[which] = false;
            }
            ASSERT_EQ(h.heap.GetSize() + 1, plain.slots.size());
            for (unsigned int i = 1; i <= h.heap.GetSize(); ++i)
                ASSERT_EQ(h.heap.GetAt(i), plain.slots[i]) << "step " << step << " slot " << i;
            ASSERT_NO_FATAL_FAILURE(h.ExpectSlotsValid()) << "step " << step;
        }
    }
}

// The collapse loop skips the rest of a round when taking the first record
// out and putting it back would leave the slots as they are: the answer must
// be exactly that, over heaps of every shape, with ties and without.
TEST_P(CostHeapLayoutTest, TakingTheFirstBackAnswersWhetherTheSlotsStay) {
    RandomRun const rows[] = {
        {1, 5, 1},      // every key equal
        {2, 40, 3},     // ties everywhere
        {3, 300, 1000}, // nearly no ties
        {4, 2000, 40},
    };
    for (RandomRun const& row : rows) {
        SCOPED_TRACE(row.seed);
        RandomHeap run(row, GetParam());
        auto& [random, records, inHeap, h] = run;
        int stays = 0, moves = 0;
        for (int step = 0; step < 6000; ++step) {
            size_t const which = random() % records.size();
            if (!inHeap[which]) {
                records[which] = MakePair(1 + random() % 3, float(random() % row.distinctCosts), 0, 1);
                h.Insert(&records[which]);
                inHeap[which] = true;
            } else if (random() % 4 == 0) {
                h.heap.RemoveAt(records[which].m_heapSlot);
                inHeap[which] = false;
            }
            if (h.heap.GetSize() < 1)
                continue;
            std::vector<CContractionCost*> before;
            for (unsigned int i = 1; i <= h.heap.GetSize(); ++i)
                before.push_back(h.heap.GetAt(i));
            bool const answer = h.heap.TakingTheFirstBackLeavesTheSlots();
            h.Insert(h.Pop());
            std::vector<CContractionCost*> after;
            for (unsigned int i = 1; i <= h.heap.GetSize(); ++i)
                after.push_back(h.heap.GetAt(i));
            ASSERT_EQ(answer, before == after) << "step " << step << ", " << before.size() << " records";
            ASSERT_NO_FATAL_FAILURE(h.ExpectSlotsValid()) << "step " << step;
            ++(answer ? stays : moves);
        }
        // Both answers were put to the test.
        EXPECT_GT(stays, 0);
        EXPECT_GT(moves, 0);
    }
}

// The collapse loop skips whole cycles of a round once the slots come back
// to a state they held: the watch must answer exactly whether every slot
// holds the same record with the same key as at the reference, over takes
// and put-backs (with the class changed or not), removals and inserts, and
// references moved along the way.
TEST_P(CostHeapLayoutTest, WatchAnswersWhetherTheSlotsAreAsAtTheReference) {
    RandomRun const rows[] = {
        {11, 6, 1},    // every key equal: put-backs rotate two records
        {12, 60, 3},   // ties everywhere
        {13, 400, 50},
    };
    using State = std::vector<std::pair<CContractionCost*, Key>>;
    for (RandomRun const& row : rows) {
        SCOPED_TRACE(row.seed);
        RandomHeap run(row, GetParam());
        auto& [random, records, inHeap, h] = run;
        auto const state = [&h = h] {
            State slots;
            for (unsigned int i = 1; i <= h.heap.GetSize(); ++i)
                slots.emplace_back(h.heap.GetAt(i), KeyOf(h.heap.GetAt(i)));
            return slots;
        };
        for (size_t i = 0; i < records.size(); ++i) {
            records[i] = MakePair(1 + random() % 2, float(random() % row.distinctCosts), random() % 2, 1);
            h.Insert(&records[i]);
            inHeap[i] = true;
        }
        h.heap.WatchFromHere();
        State reference = state();
        int same = 0, different = 0;
        for (int step = 0; step < 20000; ++step) {
            unsigned int const action = random() % 100;
            size_t const which = random() % records.size();
            if (action < 85) {
                // A take and put-back; now and then the verdict changes the
                // class, and the generation goes as the loop clears it.
                CContractionCost* const r = h.Pop();
                unsigned int const orderClass = action < 3 ? 2 + random() % 2 : r->GetOrderClass();
                unsigned int const generation = action < 6 ? 0 : r->GetGeneration();
                r->SetFlags(orderClass, r->GetPlacement(), generation);
                h.Insert(r);
            } else if (action < 90 && inHeap[which] && h.heap.GetSize() > 1) {
                h.heap.RemoveAt(records[which].m_heapSlot);
                inHeap[which] = false;
            } else if (action < 95 && !inHeap[which]) {
                h.Insert(&records[which]);
                inHeap[which] = true;
            } else if (action < 97) {
                h.heap.WatchFromHere();
                reference = state();
            }
            bool const answer = h.heap.IsAsWatched();
            ASSERT_EQ(answer, state() == reference) << "step " << step;
            ++(answer ? same : different);
        }
        ASSERT_NO_FATAL_FAILURE(h.ExpectSlotsValid());
        // Both answers were put to the test.
        EXPECT_GT(same, 0);
        EXPECT_GT(different, 0);
        h.heap.StopWatching();
        EXPECT_FALSE(h.heap.IsAsWatched());
    }
}

// A block handed over full of stale bytes, smaller or larger than the
// slots, orders as fresh memory does.
TEST_P(CostHeapLayoutTest, ReusedBlockOrdersAsFreshMemory) {
    bool const packed = GetParam();
    constexpr unsigned int kRecords = 300;
    for (size_t const bytes : {size_t(64), size_t(kRecords) * 64}) {
        void* const block = xmalloc(bytes);
        std::memset(block, 0xA5, bytes);
        std::vector<CContractionCost> records(kRecords);
        Heap h(records, packed, block);
        std::mt19937 random(5);
        std::vector<Key> reference;
        for (CContractionCost& r : records) {
            r = MakePair(1 + random() % 3, float(int(random() % 16) - 4), random() % 8, 1 + random() % 4);
            h.Insert(&r);
            reference.push_back(KeyOf(&r));
        }
        h.ExpectSlotsValid();
        std::sort(reference.begin(), reference.end());
        for (Key const& key : reference)
            ASSERT_EQ(KeyOf(h.Pop()), key) << bytes << " bytes";
    }
}

// A heap that shrinks gives back the pages past its records, and orders as
// one that keeps them: after it grows back into those pages, every record
// sits in the same slot and the same records leave first. The pages past
// the records (up to the slot array's end, as the heap gives it) are no
// longer resident after the release, and still are without it.
TEST_P(CostHeapLayoutTest, ReleasedTailChangesNoOrder) {
    bool const packed = GetParam();
    constexpr unsigned int kRecords = 1200000;  // slots over several huge pages, either layout
    constexpr unsigned int kKept = 1000;
    constexpr unsigned int kPopped = 5000;
    std::vector<std::vector<size_t>> order(2);
    for (bool const release : {false, true}) {
        SCOPED_TRACE(release);
        std::vector<CContractionCost> records(kRecords);
        Heap h(records, packed);
        std::mt19937 random(11);
        for (CContractionCost& r : records) {
            r = MakePair(1 + random() % 3, float(int(random() % 64) - 8), random() % 8, 1 + random() % 4);
            h.Insert(&r);
        }
        uintptr_t const arrayEnd = reinterpret_cast<uintptr_t>(h.heap.GetSlotAddress(kRecords + 1));
        // The last record leaves in one step: the heap shrinks at no cost.
        std::vector<CContractionCost*> out;
        while (h.heap.GetSize() > kKept) {
            out.push_back(h.heap.GetAt(h.heap.GetSize()));
            h.heap.RemoveAt(out.back()->m_heapSlot);
            if (release)
                h.heap.ReleaseUnusedTail();
        }
#if defined(__linux__)
        // The last whole huge page of the slots.
        constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
        uintptr_t const lastPage = (arrayEnd & ~(kHugePage - 1)) - kHugePage;
        unsigned char resident = 0;
        ASSERT_EQ(mincore(reinterpret_cast<void*>(lastPage), 4096, &resident), 0);
        EXPECT_EQ(resident & 1, release ? 0 : 1);
#endif
        for (CContractionCost* r : out) {
            h.Insert(r);
            if (release)
                h.heap.ReleaseUnusedTail();
        }
        h.ExpectSlotsValid();
        for (unsigned int i = 1; i <= h.heap.GetSize(); ++i)
            order[release].push_back(static_cast<size_t>(h.heap.GetAt(i) - records.data()));
        for (unsigned int i = 0; i < kPopped; ++i)
            order[release].push_back(static_cast<size_t>(h.Pop() - records.data()));
    }
    ASSERT_EQ(order[0].size(), size_t(kRecords + kPopped));
    EXPECT_TRUE(order[0] == order[1]);
}

TEST(CostHeapTest, GetPosFollowsThePlacementKind) {
    C3DPointList points;
    points.SetSize(2, false, -1);
    points[0] = C3DTPoint<float>(1.0f, 2.0f, 3.0f);
    points[1] = C3DTPoint<float>(0.1f, -4.0f, 7.0f);
    auto placed = [&](unsigned int kind, double t) {
        CContractionCost r = MakePair(1, 0.0f, 0, kind);
        r.m_first = 0;
        r.m_second = 1;
        if (kind == kPlaceOptimal)
            r.SetPosition(9.0f, 8.0f, 7.0f);
        else
            r.SetParameter(t);
        C3DTPoint<float> out;
        r.GetPos(&out, &points);
        return out;
    };
    struct Row {
        unsigned int kind;
        double t;
        float x, y, z;
    } const rows[] = {
        {kPlaceOptimal, 0.0, 9.0f, 8.0f, 7.0f},
        {kPlaceOnEdge, 0.5, float(0.1f + 0.5 * (1.0f - 0.1f)), float(-4.0f + 0.5 * (2.0f - -4.0f)),
         float(7.0f + 0.5 * (3.0f - 7.0f))},
        {kPlaceFirst, 1.0, 1.0f, 2.0f, 3.0f},
        {kPlaceSecond, 0.0, 0.1f, -4.0f, 7.0f},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.kind);
        C3DTPoint<float> const out = placed(row.kind, row.t);
        EXPECT_EQ(out.x, row.x);
        EXPECT_EQ(out.y, row.y);
        EXPECT_EQ(out.z, row.z);
    }
}

}  // namespace
}  // namespace kelvane
