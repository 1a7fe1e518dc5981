#include "CommonClass/QueueAr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ExpectInvalidArg.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XString.h"

namespace kelvane {
namespace {

std::vector<int> drain(CQueue<int>& queue) {
    std::vector<int> items;
    while (!queue.IsEmpty()) {
        items.push_back(queue.GetFront());
        queue.Dequeue();
    }
    return items;
}

TEST(QueueTest, WrappedRingUnwrapsWhenItDoubles) {
    CQueue<int> queue;
    for (int i = 1; i <= 3; ++i)
        queue.Enqueue(i);
    queue.Dequeue();
    queue.Dequeue();
    queue.Enqueue(4);
    queue.Enqueue(5);  // wraps to index 1
    EXPECT_EQ(queue.GetCapacity(), 3);
    queue.Enqueue(6);  // full: doubles, oldest item moves to index 0
    EXPECT_EQ(queue.GetCapacity(), 6);
    EXPECT_EQ(queue.GetFrontIndex(), 0);
    EXPECT_EQ(queue.GetBackIndex(), 3);
    EXPECT_FALSE(queue.IsFull());
    EXPECT_EQ(drain(queue), (std::vector<int>{3, 4, 5, 6}));
}

TEST(QueueTest, CapacityDoubles) {
    CQueue<int> queue;
    std::vector<int> capacities;
    for (int i = 0; i < 13; ++i) {
        queue.Enqueue(i);
        if (capacities.empty() || capacities.back() != queue.GetCapacity())
            capacities.push_back(queue.GetCapacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{3, 6, 12, 24}));
    EXPECT_EQ(drain(queue).size(), 13u);
}

TEST(QueueTest, MakeEmptyRestartsAtIndexZero) {
    CQueue<int> queue;
    queue.Enqueue(1);
    queue.Enqueue(2);
    queue.Dequeue();
    queue.MakeEmpty();
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.GetFrontIndex(), 0);
    EXPECT_EQ(queue.GetBackIndex(), -1);
    queue.Enqueue(9);
    EXPECT_EQ(queue.GetBackIndex(), 0);
    EXPECT_EQ(queue.GetFront(), 9);
}

TEST(QueueTest, ReadingAnEmptyQueueThrowsAndChangesNothing) {
    CQueue<int> queue;
    EXPECT_INVALID_ARG(queue.Dequeue());
    EXPECT_INVALID_ARG(queue.GetFront());
    EXPECT_TRUE(queue.IsEmpty());
    queue.Enqueue(5);
    EXPECT_EQ(drain(queue), (std::vector<int>{5}));
}

TEST(QueueTest, EnqueueOfItsOwnFrontSurvivesGrowth) {
    CQueue<CXTString<char> > queue;
    queue.Enqueue(CXTString<char>("a"));
    queue.Enqueue(CXTString<char>("b"));
    queue.Enqueue(CXTString<char>("c"));
    queue.Enqueue(queue.GetFront());  // doubles while the item lives in the old ring
    queue.Dequeue();
    queue.Dequeue();
    queue.Dequeue();
    EXPECT_STREQ(queue.GetFront().GetString(), "a");
}

// A queue of strings grown while an item copy was refused memory lost the
// new ring and the items made in it. Each refusal now keeps nothing.
TEST(QueueTest, RefusedItemMemoryKeepsNothing) {
    ExpectEachRefusalKeepsNothing([] {
        CQueue<CXTString<char> > queue;
        for (int i = 0; i < 12; ++i)
            queue.Enqueue(CXTString<char>(std::string(40, char('a' + i)).c_str()));
        bool inOrder = true;
        for (int i = 0; i < 12; ++i) {
            inOrder = inOrder && queue.GetFront() == CXTString<char>(std::string(40, char('a' + i)).c_str());
            queue.Dequeue();
        }
        return inOrder;
    });
}

// An item refused its memory on its way in moved the back of the queue all
// the same: the next item then took the front's slot and the front came out
// last. A refused item now leaves the queue as it was.
TEST(QueueTest, ItemRefusedItsMemoryLeavesTheQueueAsItWas) {
    auto const text = [](char letter) { return std::string(40, letter); };
    RefuseEachBlock([&](uint64_t refused) {
        CQueue<CXTString<char> > queue;
        queue.Enqueue(CXTString<char>(text('a').c_str()));
        queue.Enqueue(CXTString<char>(text('b').c_str()));
        bool const threw =
            CountedMemoryRefusal::Run(refused, [&] { queue.Enqueue(CXTString<char>(text('c').c_str())); }).threw;
        queue.Enqueue(CXTString<char>(text('z').c_str()));
        std::vector<std::string> items;
        for (; !queue.IsEmpty(); queue.Dequeue())
            items.emplace_back(queue.GetFront().GetString());
        std::vector<std::string> expected{text('a'), text('b')};
        if (!threw)
            expected.push_back(text('c'));
        expected.push_back(text('z'));
        EXPECT_EQ(items, expected);
    });
}

}  // namespace
}  // namespace kelvane
