#include "CommonClass/StackAr.h"

#include <gtest/gtest.h>

#include <string>

#include "ExpectInvalidArg.h"
#include "LiveBlockCount.h"
#include "ToolsModule/XString.h"

namespace kelvane {
namespace {

TEST(StackTest, DoublesAndPopsInReverseOrder) {
    CStack<int> stack;
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_EQ(stack.GetCapacity(), 5);
    for (int i = 1; i <= 6; ++i)
        stack.Push(i);
    EXPECT_EQ(stack.GetCapacity(), 10);
    EXPECT_EQ(stack.Top(), 6);
    EXPECT_FALSE(stack.IsFull());
    for (int expected = 6; expected >= 1; --expected) {
        int item = 0;
        stack.Pop(item);
        EXPECT_EQ(item, expected);
    }
    EXPECT_TRUE(stack.IsEmpty());
}

TEST(StackTest, InitSizeKeepsOrEmpties) {
    CStack<int> stack;
    stack.InitSize(2);
    EXPECT_EQ(stack.GetCapacity(), 5);
    stack.Push(7);
    stack.InitSize(5);  // same size: items stay
    EXPECT_EQ(stack.Top(), 7);
    stack.InitSize(8);
    EXPECT_EQ(stack.GetCapacity(), 8);
    EXPECT_TRUE(stack.IsEmpty());
}

TEST(StackTest, ReadingAnEmptyStackThrowsAndChangesNothing) {
    CStack<int> stack;
    int item = 3;
    EXPECT_INVALID_ARG(stack.Pop());
    EXPECT_INVALID_ARG(stack.Pop(item));
    EXPECT_INVALID_ARG(stack.Top());
    EXPECT_EQ(item, 3);
    EXPECT_TRUE(stack.IsEmpty());
    stack.Push(4);
    EXPECT_EQ(stack.Top(), 4);  // the stack still works from the bottom
    stack.MakeEmpty();
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_EQ(stack.GetCapacity(), 5);
}

TEST(StackTest, PushOfItsOwnTopSurvivesGrowth) {
    CStack<CXTString<char> > stack;
    stack.Push(CXTString<char>("deep"));
    for (int i = 0; i < 9; ++i)
        stack.Push(stack.Top());
    EXPECT_EQ(stack.GetCapacity(), 10);
    EXPECT_STREQ(stack.Top().GetString(), "deep");
}

// Items that need memory of their own (strings): one refused while the
// storage was made or grown lost the storage and the items made before it
// (the DXF reader's stack of polyline names, made with its parser, lost up
// to five). Each refusal now keeps nothing.
TEST(StackTest, RefusedItemMemoryKeepsNothing) {
    ExpectEachRefusalKeepsNothing([] {
        CStack<CXTString<char> > stack;
        for (int i = 0; i < 12; ++i)
            stack.Push(CXTString<char>(std::string(40, char('a' + i)).c_str()));
        bool inOrder = true;
        for (int i = 11; i >= 0; --i) {
            inOrder = inOrder && stack.Top() == CXTString<char>(std::string(40, char('a' + i)).c_str());
            stack.Pop();
        }
        return inOrder;
    });
}

}  // namespace
}  // namespace kelvane
