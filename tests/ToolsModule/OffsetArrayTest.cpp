/*
 * Tests an array of numbers that can be split into a 32-bit head and a tail of wider entries, both
 * reached through one index. SetSize provides room, SetAt fills it, and SplitArray moves entries
 * from a given position into the tail, which then takes all growth. Capacity refers to whichever
 * part is growing.
 */
#include "ToolsModule/OffsetArray.h"

#include <gtest/gtest.h>

#include <vector>

#include "ExpectInvalidArg.h"

namespace kelvane {
namespace {

// Grows the array entry by entry up to count entries, entry i = 1000 + i.
void fill(COffsetArray& array, unsigned int count) {
    // Starting at the current size lets a second call extend an array that is already filled or
    // split. The size must grow before SetAt, which rejects an index at or past it.
    for (unsigned int i = array.GetSize(); i < count; ++i) {
        array.SetSize(i + 1, -1);
        array.SetAt(i, 1000 + i);
    }
}

TEST(OffsetArrayTest, RoomGrowsLikeTheGrowableArray) {
    COffsetArray array;
    std::vector<unsigned int> rooms;
    for (unsigned int i = 1; i <= 60; ++i) {
        array.SetSize(i, -1);
        if (rooms.empty() || rooms.back() != array.GetCapacity())
            rooms.push_back(array.GetCapacity());
    }
    // The first room is exact. After that a full array grows by an eighth of its size, rounded
    // down, but at least 4: 37 becomes 41, 41 becomes 46, and 57 becomes 64.
    EXPECT_EQ(rooms, (std::vector<unsigned int>{1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 46, 51, 57, 64}));
}

TEST(OffsetArrayTest, SplitMovesTheTailToWideEntries) {
    COffsetArray array;
    fill(array, 10);
    // Ten entries have room for 13 by the growth steps above. Splitting at 5 leaves the tail with
    // 13 - 5 = 8.
    unsigned int const room = array.GetCapacity();
    EXPECT_EQ(array.SplitArray(5), 5u);
    EXPECT_EQ(array.GetHeadCount(), 5u);
    EXPECT_EQ(array.GetSize(), 10u);
    EXPECT_EQ(array.GetCapacity(), room - 5);
    for (unsigned int i = 0; i < 10; ++i)
        EXPECT_EQ(array.GetAt(i), 1000u + i) << i;
    // This value needs 33 bits, so it fits in the tail alone. Index 7 is tail entry 7 - 5 = 2.
    array.SetAt(7, 0x100000000ull);
    EXPECT_EQ(array.GetTail()[2], 0x100000000ull);

    // A second split keeps the old tail behind the moved entries.
    EXPECT_EQ(array.SplitArray(2), 2u);
    // Entries 2 to 4 now join the front of the tail, whose room becomes 13 - 2 = 11.
    EXPECT_EQ(array.GetCapacity(), room - 2);
    EXPECT_EQ(array.GetAt(4), 1004u);
    EXPECT_EQ(array.GetAt(7), 0x100000000ull);
}

TEST(OffsetArrayTest, SplitAtOrPastTheHeadChangesNothing) {
    COffsetArray array;
    fill(array, 6);
    // A split at the size itself would leave an empty tail, so none is made and the unchanged head
    // count is returned.
    EXPECT_EQ(array.SplitArray(6), 6u);
    EXPECT_EQ(array.SplitArray(100), 6u);
    EXPECT_EQ(array.GetTail(), nullptr);
}

TEST(OffsetArrayTest, TailGrowsAndShrinksBackIntoTheHead) {
    COffsetArray array;
    fill(array, 10);
    array.SplitArray(4);
    fill(array, 40);  // grows the tail
    EXPECT_EQ(array.GetHeadCount(), 4u);
    EXPECT_EQ(array.GetAt(39), 1039u);
    array.SetSize(20, -1);  // still past the head: the tail keeps its room
    EXPECT_NE(array.GetTail(), nullptr);
    array.SetSize(3, -1);   // within the head: the tail goes
    EXPECT_EQ(array.GetTail(), nullptr);
    EXPECT_EQ(array.GetHeadCount(), 3u);
    EXPECT_EQ(array.GetAt(2), 1002u);
}

TEST(OffsetArrayTest, FreeExtraTrimsTheGrowingArray) {
    COffsetArray array;
    fill(array, 10);
    array.FreeExtra();
    EXPECT_EQ(array.GetCapacity(), 10u);
    array.SplitArray(6);
    fill(array, 12);
    // The tail holds 12 - 6 = 6 entries and is trimmed to that; the capacity counts the tail
    // alone.
    array.FreeExtra();
    EXPECT_EQ(array.GetCapacity(), 6u);
    EXPECT_EQ(array.GetAt(11), 1011u);
}

TEST(OffsetArrayTest, PreAllocateGivesRoomWithNothingInUse) {
    COffsetArray array;
    array.PreAllocate(100, 0);
    EXPECT_EQ(array.GetSize(), 0u);
    EXPECT_EQ(array.GetCapacity(), 100u);
    array.SetSize(50, -1);
    EXPECT_EQ(array.GetCapacity(), 100u);
    // A negative count is refused before the existing room is touched.
    EXPECT_INVALID_ARG(array.PreAllocate(-1, 0));
    EXPECT_EQ(array.GetCapacity(), 100u);
}

TEST(OffsetArrayTest, BadIndexOrTooWideHeadValueThrows) {
    COffsetArray array;
    fill(array, 4);
    // The index equal to the size is the first one out of range.
    EXPECT_INVALID_ARG(array.GetAt(4));
    EXPECT_INVALID_ARG(array.SetAt(4, 1));
    EXPECT_INVALID_ARG(array.SetAt(1, 0x100000000ull));  // would be cut to 32 bits
    EXPECT_EQ(array.GetAt(1), 1001u);
    array.RemoveAll();
    EXPECT_EQ(array.GetSize(), 0u);
    EXPECT_INVALID_ARG(array.GetAt(0));
}

}  // namespace
}  // namespace kelvane
