#include "ToolsModule/XTemplate.h"

#include <gtest/gtest.h>

#include "CountedMemoryRefusal.h"
#include "ExpectInvalidArg.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XString.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvane {
namespace {

using IntArray = CXArray<int, int>;

// Capacities an array passes through when grown one element at a time.
std::vector<int> capacitiesWhileGrowing(int growFactor, int count) {
    IntArray array(true);
    array.SetSize(0, growFactor);
    std::vector<int> seen;
    for (int i = 0; i < count; ++i) {
        array.Add(i, -1);
        if (seen.empty() || seen.back() != array.GetCapacity())
            seen.push_back(array.GetCapacity());
    }
    return seen;
}

TEST(XArrayTest, CapacitiesFollowTheGrowFactor) {
    struct Case {
        int growFactor;
        int count;
        std::vector<int> capacities;
    } const cases[] = {
        // automatic: +4 below 32 elements, then size / 8
        {0, 47, {1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51}},
        {-2, 17, {1, 2, 4, 8, 16, 32}},         // doubling
        {100, 250, {100, 200, 300}},            // fixed step, first block max(100, n)
        {-5, 4, {1, 2, 3, 4}},                  // negative step: just what is asked
        {3, 7, {3, 6, 9}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(capacitiesWhileGrowing(c.growFactor, c.count), c.capacities) << "grow factor " << c.growFactor;
}

TEST(XArrayTest, AutomaticStepIsCappedAt1024) {
    IntArray array(true);
    array.SetSize(10000, 0);
    array.Add(1, -1);
    EXPECT_EQ(array.GetCapacity(), 10000 + 1024);
    array.SetSize(8191, -1);
    array.FreeExtra();
    array.Add(1, -1);
    EXPECT_EQ(array.GetCapacity(), 8191 + 1023);
}

TEST(XArrayTest, SetSizeZeroKeepsOrFreesTheBlock) {
    IntArray array(true);
    array.SetSize(10, 7);
    array.SetSize(0, -1);
    EXPECT_EQ(array.GetSize(), 0);
    EXPECT_EQ(array.GetCapacity(), 10);
    EXPECT_NE(array.GetData(), nullptr);
    array.SetSize(0, 0);
    EXPECT_EQ(array.GetCapacity(), 0);
    EXPECT_EQ(array.GetData(), nullptr);
    EXPECT_EQ(array.GetGrowFactor(), 0);
}

TEST(XArrayTest, RemoveAllKeepsTheGrowFactor) {
    for (bool keep : {true, false}) {
        IntArray array(true);
        array.SetSize(10, 7);
        array.RemoveAll(keep);
        EXPECT_EQ(array.GetSize(), 0);
        EXPECT_EQ(array.GetCapacity(), keep ? 10 : 0);
        EXPECT_EQ(array.GetData() != nullptr, keep);
        EXPECT_EQ(array.GetGrowFactor(), 7);
    }
}

TEST(XArrayTest, GrowingWithinCapacityGivesZeroedElements) {
    IntArray array(true);
    for (int i = 0; i < 8; ++i)
        array.Add(i + 100, -1);
    array.SetSize(2, -1);
    array.SetSize(8, -1);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(array[i], 0) << i;
}

TEST(XArrayTest, PreAllocateRebuildsUnlessEmptyAtThatCapacity) {
    IntArray array(true);
    array.PreAllocate(10, -1);
    EXPECT_EQ(array.GetSize(), 10);
    EXPECT_EQ(array.GetCapacity(), 10);
    array[3] = 5;
    array.PreAllocate(10, -1);  // not empty: rebuilt
    EXPECT_EQ(array[3], 0);
    array.SetSize(0, -1);
    int const* block = array.GetData();
    array.PreAllocate(10, -1);  // empty with capacity 10: untouched
    EXPECT_EQ(array.GetData(), block);
    EXPECT_EQ(array.GetSize(), 0);
}

TEST(XArrayTest, IndexAtSizeThrowsButSetAtGrowExtends) {
    IntArray array(true);
    array.SetSize(3, -1);
    EXPECT_INVALID_ARG(array[3]);
    EXPECT_INVALID_ARG(array[-1]);
    array.SetAtGrow(3, 9, -1);
    EXPECT_EQ(array.GetSize(), 4);
    EXPECT_EQ(array[3], 9);
}

TEST(XArrayTest, InsertAtPastTheEndPadsWithDefaults) {
    IntArray array(true);
    for (int v : {1, 2, 3})
        array.Add(v, -1);
    array.InsertAt(5, 7, 2);
    std::vector<int> const expected = {1, 2, 3, 0, 0, 7, 7};
    ASSERT_EQ(array.GetSize(), 7);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(array[i], expected[i]) << i;
}

TEST(XArrayTest, InsertAtMovesTheTailUp) {
    for (bool plain : {true, false}) {
        IntArray array(plain);
        for (int v : {1, 2, 3, 4})
            array.Add(v, -1);
        array.InsertAt(1, 9, 3);
        std::vector<int> got(array.GetData(), array.GetData() + array.GetSize());
        EXPECT_EQ(got, (std::vector<int>{1, 9, 9, 9, 2, 3, 4})) << "plain " << plain;
    }
}

TEST(XArrayTest, InsertOfAnOwnElementSurvivesReallocation) {
    IntArray array(true);
    array.Add(42, -1);
    array.InsertAt(0, array[0], 1);  // the block moves while the value is in use
    EXPECT_EQ(array[0], 42);
    EXPECT_EQ(array[1], 42);
}

TEST(XArrayTest, RemoveAtClosesTheGap) {
    for (bool plain : {true, false}) {
        IntArray array(plain);
        for (int v : {1, 2, 3, 4, 5})
            array.Add(v, -1);
        int const capacity = array.GetCapacity();
        array.RemoveAt(1, 2);
        std::vector<int> got(array.GetData(), array.GetData() + array.GetSize());
        EXPECT_EQ(got, (std::vector<int>{1, 4, 5})) << "plain " << plain;
        EXPECT_EQ(array.GetCapacity(), capacity);
    }
}

// Every check that fails at the start of an operation leaves the array as it was.
TEST(XArrayTest, BadArgumentsThrowAndChangeNothing) {
    IntArray array(true);
    for (int v : {1, 2, 3})
        array.Add(v, -1);
    int const capacity = array.GetCapacity();
    auto unchanged = [&] {
        ASSERT_EQ(array.GetSize(), 3);
        EXPECT_EQ(array.GetCapacity(), capacity);
        EXPECT_EQ(array[0] + array[1] * 10 + array[2] * 100, 321);
    };
    struct Case {
        char const* what;
        void (*call)(IntArray&);
    } const cases[] = {
        {"RemoveAt past the end", [](IntArray& a) { a.RemoveAt(2, 2); }},
        {"RemoveAt negative index", [](IntArray& a) { a.RemoveAt(-1, 1); }},
        {"RemoveAt negative count", [](IntArray& a) { a.RemoveAt(0, -1); }},
        {"InsertAt count 0", [](IntArray& a) { a.InsertAt(1, 5, 0); }},
        {"InsertAt negative index", [](IntArray& a) { a.InsertAt(-1, 5, 1); }},
        {"InsertAt past int range", [](IntArray& a) { a.InsertAt(0x7FFFFFFF, 5, 1); }},
        {"SetSize negative", [](IntArray& a) { a.SetSize(-1, -1); }},
        {"SetAtGrow negative", [](IntArray& a) { a.SetAtGrow(-1, 5, -1); }},
        {"SetAtGrow at int max", [](IntArray& a) { a.SetAtGrow(0x7FFFFFFF, 5, -1); }},
        {"PreAllocate negative", [](IntArray& a) { a.PreAllocate(-1, -1); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_INVALID_ARG(c.call(array));
        unchanged();
    }
    array.RemoveAt(1, 0);
    unchanged();
}

TEST(XArrayTest, CapacityOverflowThrows) {
    IntArray array(true);
    array.Add(5, 0);
    EXPECT_INVALID_ARG(array.SetSize(2, 0x7FFFFFFF));  // 1 + step passes INT_MAX
    ASSERT_EQ(array.GetSize(), 1);
    EXPECT_EQ(array.GetCapacity(), 1);
    EXPECT_EQ(array[0], 5);
}

TEST(XArrayTest, FreeExtraOnAnEmptiedArrayFreesTheBlock) {
    IntArray array(true);
    array.SetSize(5, -1);
    array.SetSize(0, -1);
    array.FreeExtra();
    EXPECT_EQ(array.GetData(), nullptr);
    EXPECT_EQ(array.GetCapacity(), 0);
    array.SetSize(3, -1);
    array.SetSize(2, -1);
    array[1] = 8;
    array.FreeExtra();
    EXPECT_EQ(array.GetCapacity(), 2);
    EXPECT_EQ(array[1], 8);
}

TEST(XArrayTest, SetSizeForOverwriteSizesTheBlockExactly) {
    struct Case {
        int before;  // elements set (by SetSize) first
        int size;
        bool sameBlock;  // the block is kept
    } const cases[] = {
        {0, 1000, false},   // fresh block
        {1000, 1000, true}, // same capacity: kept, contents left
        {1000, 10, false},  // smaller: a block of just that size
        {10, 1000, false},  // larger
        {10, 0, false},     // emptied: no block
    };
    for (auto const& c : cases) {
        IntArray array;
        array.SetSize(c.before);
        for (int i = 0; i < c.before; ++i)
            array[i] = i + 1;
        int const* const block = array.GetData();
        array.SetSizeForOverwrite(c.size);
        EXPECT_EQ(array.GetSize(), c.size);
        EXPECT_EQ(array.GetCapacity(), c.size);
        EXPECT_EQ(array.GetData() == block && block, c.sameBlock) << c.before << " -> " << c.size;
        EXPECT_EQ(array.GetData() == nullptr, c.size == 0);
        if (c.sameBlock) {
            EXPECT_EQ(array[c.size - 1], c.size);
        }
        for (int i = 0; i < c.size; ++i)
            array[i] = -i;
        array.Add(7);  // the array grows on as usual
        EXPECT_EQ(array[c.size], 7);
        if (c.size) {
            EXPECT_EQ(array[c.size - 1], 1 - c.size);
        }
    }
    IntArray array;
    EXPECT_INVALID_ARG(array.SetSizeForOverwrite(-1));
    EXPECT_EQ(array.GetSize(), 0);
}

TEST(XArrayTest, CopyTakesSizeElementsAndPlainFlag) {
    IntArray source(false);
    for (int v : {4, 5, 6})
        source.Add(v, -1);
    IntArray copy(true);
    copy.Copy(source);
    EXPECT_FALSE(copy.IsPlainCopy());
    ASSERT_EQ(copy.GetSize(), 3);
    EXPECT_EQ(copy[2], 6);
    copy.Copy(copy);
    EXPECT_EQ(copy.GetSize(), 3);
    IntArray assigned(true);
    assigned = source;  // assignment copies nothing
    EXPECT_EQ(assigned.GetSize(), 0);
}

// Elements with a life of their own: construction and destruction must pair up.
struct Counted {
    static int live;
    int value = 0;
    Counted() { ++live; }
    Counted(Counted const& other) : value(other.value) { ++live; }
    Counted& operator=(Counted const&) = default;
    ~Counted() { --live; }
};
int Counted::live = 0;

TEST(XArrayTest, ElementsAreConstructedAndDestroyedOnce) {
    for (bool plain : {true, false}) {
        Counted::live = 0;
        {
            CXArray<Counted, Counted const&> array(plain);
            Counted item;
            for (int i = 0; i < 40; ++i) {
                item.value = i;
                array.Add(item, -1);
            }
            array.InsertAt(3, item, 4);
            array.RemoveAt(10, 5);
            array.SetSize(20, -1);
            array.FreeExtra();
            EXPECT_EQ(Counted::live, 1 + array.GetSize());
            array.RemoveAll(true);
            EXPECT_EQ(Counted::live, 1);
        }
        EXPECT_EQ(Counted::live, 0) << "plain " << plain;
    }
}

TEST(XArrayTest, ElementFunctionsRunInOrderAndCheckTheirArguments) {
    int values[3] = {7, 8, 9};
    int copy[3] = {};
    XArrayCopy(copy, values, 3);
    EXPECT_EQ(copy[2], 9);
    XArrayCopy<int>(nullptr, nullptr, 0);
    EXPECT_INVALID_ARG(XArrayCopy<int>(nullptr, values, 2));
    xTDestroyArray<int>(nullptr, 0);
    EXPECT_DEATH(xTConstructArray<int>(nullptr, 2), "!p_count \\|\\| p_pointer.*xTConstructArray");
}

// A host allocator without a reallocation entry: blocks are moved, never
// handed to the C library's realloc.
int g_hostBlocks = 0;
void* hostAllocate(uint64_t size, uint64_t) {
    ++g_hostBlocks;
    return std::malloc(size ? size : 1);
}
void hostRelease(void* pointer, uint64_t) {
    if (pointer)
        --g_hostBlocks;
    std::free(pointer);
}

TEST(XArrayTest, GrowsUnderAHostAllocatorWithoutReallocation) {
    memoryCallbackNotify = MemoryCallbacks{hostAllocate, nullptr, hostRelease};
    {
        IntArray array(true);
        for (int i = 0; i < 100; ++i)
            array.Add(i, -1);
        EXPECT_EQ(array[99], 99);
        EXPECT_EQ(array[0], 0);
        EXPECT_EQ(g_hostBlocks, 1);
    }
    memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
    EXPECT_EQ(g_hostBlocks, 0);
}

// ---- arrays whose elements ask for memory: strings, each of which holds a
// block of its own from its construction on

// A text long enough that a copy of it asks for a larger block.
std::string longText(int p_index) {
    return std::string(40, char('a' + p_index % 26));
}

template <bool PLAIN>
struct Strings : CXArray<CXString> {
    Strings() : CXArray<CXString>(PLAIN) {}
};

std::vector<std::string> textsOf(CXArray<CXString> const& p_array) {
    std::vector<std::string> texts;
    for (int i = 0; i < p_array.GetSize(); ++i)
        texts.emplace_back(p_array[i].GetString());
    return texts;
}

void addTexts(CXArray<CXString>& p_array, int p_count) {
    for (int i = 0; i < p_count; ++i)
        p_array.Add(CXString(longText(i).c_str()), -1);
}

// Each operation starts on `filled` texts added one by one (6 leave a
// capacity of 9, 9 a full block). `kept`: an operation refused its memory
// leaves the array as it was, with raw moves (plain) and with element
// copies; where it is false the array is left sound and keeps nothing, but
// partly done.
struct StringArrayOperation {
    const char* name;
    int filled;
    void (*run)(CXArray<CXString>&);
    bool keptPlain;
    bool keptByCopy;
};

StringArrayOperation const kStringArrayOperations[] = {
    {"grow within the capacity", 6, [](CXArray<CXString>& a) { a.SetSize(9, -1); }, true, true},
    {"grow past the capacity", 6, [](CXArray<CXString>& a) { a.SetSize(30, -1); }, true, true},
    {"grow an empty array", 0, [](CXArray<CXString>& a) { a.SetSize(5, -1); }, true, true},
    {"add past the capacity", 9, [](CXArray<CXString>& a) { a.Add(CXString(longText(20).c_str()), -1); }, true,
     true},
    {"shrink the block to the size", 6, [](CXArray<CXString>& a) { a.FreeExtra(); }, true, true},
    {"insert within the elements", 9,
     [](CXArray<CXString>& a) { a.InsertAt(2, CXString(longText(20).c_str()), 3); }, true, false},
    {"insert past the end", 6, [](CXArray<CXString>& a) { a.InsertAt(8, CXString(longText(20).c_str()), 2); },
     true, true},
    {"copy a longer array", 6,
     [](CXArray<CXString>& a) {
         CXArray<CXString> source;
         addTexts(source, 12);
         a.Copy(source);
     },
     false, false},
};

template <bool PLAIN>
void expectEachRefusalLeavesTheStringsSound() {
    for (StringArrayOperation const& operation : kStringArrayOperations) {
        SCOPED_TRACE(operation.name);
        ExpectEachRefusalLeavesItSound<Strings<PLAIN> >(
            [&](CXArray<CXString>& a) { addTexts(a, operation.filled); }, operation.run,
            [](CXArray<CXString> const& a) { return textsOf(a); },
            PLAIN ? operation.keptPlain : operation.keptByCopy);
    }
}

// A refused element construction or copy in a grown block lost the block and
// the elements already made in it, and a refused value copy left an added or
// inserted element behind, empty. A refused operation now takes back what it
// made and, where marked, leaves the array as it was.
TEST(XArrayTest, RefusedElementMemoryLeavesTheArrayAsItWas) {
    expectEachRefusalLeavesTheStringsSound<true>();
    expectEachRefusalLeavesTheStringsSound<false>();
}

TEST(XArrayTest, RefusedElementMemoryKeepsNothing) {
    for (bool const plain : {true, false}) {
        for (StringArrayOperation const& operation : kStringArrayOperations) {
            SCOPED_TRACE(std::string(operation.name) + (plain ? ", raw moves" : ", element copies"));
            ExpectEachRefusalKeepsNothing([&] {
                CXArray<CXString> array(plain);
                addTexts(array, operation.filled);
                operation.run(array);
                return array.GetSize() > 0;
            });
        }
    }
    // A copy whose element copy throws runs no destructor.
    ExpectEachRefusalKeepsNothing([] {
        CXArray<CXString> source;
        addTexts(source, 10);
        CXArray<CXString> const copy(source);
        return textsOf(copy) == textsOf(source);
    });
}

// Add and SetAtGrow take the value by reference: one that is an element of
// the array itself was read after the growth had moved the block and freed
// the old one. A value is now copied before a growth that moves the block.
TEST(XArrayTest, AddOfAnOwnElementSurvivesReallocation) {
    for (bool const plain : {true, false}) {
        SCOPED_TRACE(plain ? "raw moves" : "element copies");
        CXArray<CXString> array(plain);
        array.Add(CXString(longText(0).c_str()), -1);
        for (int i = 0; i < 40; ++i)
            array.Add(array[i], -1);
        array.SetAtGrow(60, array[0], -1);
        std::vector<std::string> expected(61, longText(0));
        std::fill(expected.begin() + 41, expected.begin() + 60, std::string());
        EXPECT_EQ(textsOf(array), expected);
    }
}

}  // namespace
}  // namespace kelvane
