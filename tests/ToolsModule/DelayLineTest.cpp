// The delay line: items handed on in arrival order, a fixed number later,
// the rest on draining, and a refusal stopping the hand-over.
#include "ToolsModule/DelayLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

TEST(DelayLine, HandsItemsOnInOrderAfterTheDelay) {
    struct {
        int items;
        std::vector<int> handedWhilePushing;  // the items handed on by the pushes
    } const rows[] = {
        {0, {}},
        {2, {}},
        {4, {}},
        {7, {0, 1, 2}},
    };
    for (auto const& row : rows) {
        CDelayLine<int, 4> line;
        std::vector<int> handed;
        auto handle = [&](int item) {
            handed.push_back(item);
            return true;
        };
        for (int i = 0; i < row.items; ++i) EXPECT_TRUE(line.Push(i, handle));
        EXPECT_EQ(handed, row.handedWhilePushing) << row.items;
        if (row.items > 1) {
            EXPECT_EQ(*line.Back(1), row.items - 2);
        }
        EXPECT_EQ(line.Back(4), nullptr);
        EXPECT_TRUE(line.Drain(handle));
        std::vector<int> all;
        for (int i = 0; i < row.items; ++i) all.push_back(i);
        EXPECT_EQ(handed, all) << row.items;
        EXPECT_EQ(line.Back(0), nullptr);
    }
}

TEST(DelayLine, RefusalStopsTheHandOver) {
    CDelayLine<int, 3> line;
    std::vector<int> handed;
    auto handle = [&](int item) {
        handed.push_back(item);
        return item != 1;
    };
    EXPECT_TRUE(line.Push(0, handle));
    EXPECT_TRUE(line.Push(1, handle));
    EXPECT_TRUE(line.Push(2, handle));
    EXPECT_TRUE(line.Push(3, handle));   // hands 0 on
    EXPECT_FALSE(line.Push(4, handle));  // hands 1 on, refused
    EXPECT_EQ(handed, (std::vector<int>{0, 1}));

    CDelayLine<int, 3> draining;
    handed.clear();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(draining.Push(i, handle));
    EXPECT_FALSE(draining.Drain(handle));
    EXPECT_EQ(handed, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace kelvane
