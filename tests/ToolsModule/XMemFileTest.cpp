// Memory files: growth in steps and in proportion, seeks, reads, attach and
// detach, and the windows they lend to archives.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ExpectInvalidArg.h"
#include "ToolsModule/ScratchBlock.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XMemFile.h"

using namespace kelvane;

namespace {

// Expects a CXFileException of cause 9 (bad seek).
void ExpectBadSeek(CXMemFile& file, int64_t offset, CXFile::SeekPosition origin) {
    // Keeps this value if the seek does not throw, so a missing exception fails the comparison
    // below.
    FileExceptionType cause = kFileNone;
    try {
        file.Seek(offset, origin);
    } catch (CXFileException* exception) {
        cause = exception->GetCause();
    }
    // The cause has been taken by now; the object belongs to the thread's registry and is freed
    // there.
    XDeleteThreadException();
    EXPECT_EQ(cause, kFileBadSeek) << "offset " << offset << " origin " << origin;
}

TEST(XMemFileTest, GrowsInWholeSteps) {
    std::vector<unsigned char> data(3000, 7);
    CXMemFile small(2048);
    small.Write(data.data(), 10);
    EXPECT_EQ(small.GetCapacity(), 2048u);
    EXPECT_EQ(small.GetLength(), 10);

    CXMemFile large(2048);
    large.Write(data.data(), 3000);
    // 3000 bytes do not fit one step of 2048, so the capacity becomes two steps, while the length
    // counts only the bytes written.
    EXPECT_EQ(large.GetCapacity(), 4096u);
    EXPECT_EQ(large.GetLength(), 3000);
    EXPECT_EQ(large.GetPosition(), 3000);
}

// The new capacity is the largest of one more step, 1.6 times the old capacity rounded down, and
// the size needed. From 1024, a step gives 2048 against 1638; from 2048, the factor gives 3276
// against 3072; from 3276 it gives 5241. For 100000 the factor reaches only 8385, so the needed
// size is taken as it is.
TEST(XMemFileTest, ProportionalGrowthFollowsCapacityTimesOnePointSix) {
    CCustomMemFile file(kMemGrowProportional, 1024);
    struct {
        uint64_t needed;
        uint64_t capacity;
    } const steps[] = {{100, 1024}, {1100, 2048}, {2100, 3276}, {3277, 5241}, {100000, 100000}};
    for (const auto& step : steps) {
        ASSERT_TRUE(file.GrowBuffer(step.needed));
        EXPECT_EQ(file.GetCapacity(), step.capacity) << "needed " << step.needed;
    }
    // Without the mode bit the step stays fixed.
    CCustomMemFile fixed(0, 1024);
    fixed.GrowBuffer(1100);
    EXPECT_EQ(fixed.GetCapacity(), 2048u);
}

// Files of a megabyte and more take their blocks from the thread's scratch
// cache: the bytes survive each growth, the capacity follows the same steps,
// and the block goes back to the cache for the next large file.
TEST(XMemFileTest, LargeFileKeepsItsBytesAndHandsItsBlockToTheNextOne) {
    // Empties the cache first, so blocks parked by earlier tests cannot affect the addresses and
    // sizes compared below.
    ScratchCache::Trim();
    std::vector<unsigned char> chunk(300000);
    // The second term shifts the pattern, which would otherwise repeat every 256 bytes, so bytes
    // copied to a wrong offset are noticed.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<unsigned char>(i * 7 + i / 251);
    uint64_t capacity = 0;
    {
        CCustomMemFile same(kMemGrowProportional, 1024);
        // Asks for the same sizes as the twenty writes below, 300000 up to 6000000, to learn the
        // capacity they should end with.
        for (int k = 0; k < 20; ++k) same.GrowBuffer(uint64_t(k + 1) * chunk.size());
        capacity = same.GetCapacity();
    }
    // The trial file may have parked its block; without this the next file could start from it.
    ScratchCache::Trim();
    unsigned char const* first = nullptr;
    {
        CCustomMemFile file(kMemGrowProportional, 1024);
        for (int k = 0; k < 20; ++k) file.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
        ASSERT_EQ(file.GetLength(), int64_t(20 * chunk.size()));
        for (int k = 0; k < 20; ++k)
            ASSERT_EQ(std::memcmp(file.GetBuffer() + k * chunk.size(), chunk.data(), chunk.size()), 0) << k;
        EXPECT_EQ(file.GetCapacity(), capacity);
        // Kept only to compare addresses: the file gives up the block at the end of this scope.
        first = file.GetBuffer();
    }
    EXPECT_GE(ScratchCache::ParkedBytes(), 20 * chunk.size());
    CXMemFile again;
    // One chunk is below a megabyte, so the file starts in a smaller block. The growth that
    // follows must move these bytes into the parked one, which the comparison of contents checks.
    again.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
    again.GrowBuffer(capacity);  // only the first file's last block is that large
    EXPECT_EQ(again.GetBuffer(), first);
    EXPECT_EQ(std::memcmp(again.GetBuffer(), chunk.data(), chunk.size()), 0);
    // Detaching makes the caller the owner, so this block is freed by hand and does not go back to
    // the cache.
    unsigned char* block = again.Detach();  // a cached block is freed with xfree too
    EXPECT_EQ(again.GetCapacity(), 0u);
    xfree(block);
    ScratchCache::Trim();
}

TEST(XMemFileTest, AnArchiveWrittenAgainGrowsInsideTheLastOnesBlock) {
    ScratchCache::Trim();
    std::vector<unsigned char> chunk(300000, 0x5A);
    // The file ends with the lambda, which lets its block be parked for the next run. The address
    // handed out is therefore for comparison only.
    auto writeTwenty = [&](unsigned char const** lastBlock, int* blocksSeen) {
        CCustomMemFile file(kMemGrowProportional, 1024);
        unsigned char const* previous = nullptr;
        *blocksSeen = 0;
        for (int k = 0; k < 20; ++k) {
            file.Write(chunk.data(), static_cast<uint32_t>(chunk.size()));
            // Blocks below the cached size are not counted. Above it, each change of address
            // counts as another block.
            if (file.GetLength() >= int64_t(CXMemFile::kCachedBlockFrom) && file.GetBuffer() != previous) {
                previous = file.GetBuffer();
                ++*blocksSeen;
            }
        }
        *lastBlock = file.GetBuffer();
    };
    unsigned char const* first = nullptr;
    int firstBlocks = 0;
    writeTwenty(&first, &firstBlocks);
    EXPECT_GE(firstBlocks, 1);  // the first one grows its own block (moved or not)
    unsigned char const* second = nullptr;
    int secondBlocks = 0;
    writeTwenty(&second, &secondBlocks);
    // The second run finds the first one's final block parked. It is already large enough for all
    // twenty chunks, so the address never changes once the file reaches the cached size.
    EXPECT_EQ(secondBlocks, 1);
    EXPECT_EQ(second, first);
    ScratchCache::Trim();
}

TEST(XMemFileTest, SeeksFromEachOriginAndRefusesBadTargets) {
    CXMemFile file;
    const char text[] = "0123456789";
    file.Write(text, 10);
    EXPECT_EQ(file.Seek(0, CXFile::end), 10);
    EXPECT_EQ(file.Seek(-4, CXFile::current), 6);
    EXPECT_EQ(file.Seek(2, CXFile::begin), 2);
    // One past the end is refused from this origin, although a seek from the beginning may go past
    // the end, as the next test shows.
    ExpectBadSeek(file, 1, CXFile::end);
    ExpectBadSeek(file, -1, CXFile::begin);
    // The position is 2, so this would lead to -1.
    ExpectBadSeek(file, -3, CXFile::current);
    // A refused seek leaves the position where the last good one put it.
    EXPECT_EQ(file.GetPosition(), 2);
}

TEST(XMemFileTest, SeekPastTheEndGrowsCapacityNotLengthAndLeavesZerosBehindAWrite) {
    CXMemFile file;
    // The seek itself reserves the memory, but the length stays 0 until something is written.
    EXPECT_EQ(file.Seek(5000, CXFile::begin), 5000);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.GetPosition(), 5000);
    EXPECT_GE(file.GetCapacity(), 5000u);
    const unsigned char one = 0xAB;
    // Written at offset 5000, so the length becomes 5001 and the skipped bytes become part of the
    // file. They must read as zeros, not as leftovers from the heap.
    file.Write(&one, 1);
    EXPECT_EQ(file.GetLength(), 5001);
    const unsigned char* block = file.GetBuffer();
    for (int i = 0; i < 5000; ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
    EXPECT_EQ(block[5000], 0xAB);
}

TEST(XMemFileTest, ReadReturnsWhatRemains) {
    CXMemFile file;
    std::vector<unsigned char> data(100, 1);
    file.Write(data.data(), 100);
    file.Seek(60, CXFile::begin);
    std::vector<unsigned char> out(100);
    // From 60 of 100 bytes only 40 remain. Reading at the end then returns 0 instead of throwing.
    EXPECT_EQ(file.Read(out.data(), 100), 40u);
    EXPECT_EQ(file.Read(out.data(), 100), 0u);
    EXPECT_EQ(file.Read(out.data(), 0), 0u);
    EXPECT_INVALID_ARG(file.Read(nullptr, 4));
}

TEST(XMemFileTest, SetLengthMovesThePositionBackAndZeroesNewBytes) {
    CXMemFile file;
    file.Write("abcdef", 6);
    // The position was 6, past the new end, so it is pulled back to 3.
    EXPECT_TRUE(file.SetLength(3));
    EXPECT_EQ(file.GetPosition(), 3);
    EXPECT_TRUE(file.SetLength(10));
    EXPECT_EQ(file.GetLength(), 10);
    // Compares raw memory, as a string comparison would stop at the first of the seven zeros.
    EXPECT_EQ(std::memcmp(file.GetBuffer(), "abc\0\0\0\0\0\0\0", 10), 0);
}

TEST(XMemFileTest, DetachHandsOverTheBlockAndEmptiesTheFile) {
    CXMemFile file;
    file.Write("data", 4);
    unsigned char* block = file.Detach();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, "data", 4), 0);
    EXPECT_EQ(file.GetLength(), 0);
    EXPECT_EQ(file.GetCapacity(), 0u);
    EXPECT_EQ(file.GetBuffer(), nullptr);
    // After Detach the file no longer frees the block; the caller must.
    xfree(block);
}

TEST(XMemFileTest, ForeignBlockIsReadButNeverReallocated) {
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // False leaves the block with the caller. The grow step is then 0, so the file can never
    // outgrow these 8 bytes.
    CXMemFile file(block, sizeof(block), false);
    EXPECT_EQ(file.GetGrowStep(), 0u);
    unsigned char out[8] = {};
    EXPECT_EQ(file.Read(out, 8), 8u);
    EXPECT_EQ(out[7], 8);
    file.Seek(4, CXFile::begin);
    // Ends at offset 6 of 8. The next write would end at 12, and it is refused without moving the
    // file to another block.
    file.Write("ab", 2);  // inside the block: fine
    EXPECT_EQ(block[4], 'a');
    EXPECT_INVALID_ARG(file.Write("abcdef", 6));  // past its end
    EXPECT_EQ(file.GetBuffer(), block);
    EXPECT_FALSE(file.SetLength(20));
    file.Close();
    EXPECT_EQ(block[0], 1);  // the caller's block survives the file
    EXPECT_INVALID_ARG(file.Attach(nullptr, 4, false));
}

TEST(XMemFileTest, LendsReadAndWriteWindows) {
    CXMemFile file;
    // Command 3 asks whether the file can lend its memory directly, and 1 means yes.
    EXPECT_EQ(file.BufferCommand(3, 0, nullptr, nullptr), 1u);
    unsigned char* start = nullptr;
    unsigned char* end = nullptr;
    // Command 1 lends room for up to 100 bytes. Command 2 then commits the 60 really filled, and
    // only that moves the position and the length.
    EXPECT_EQ(file.BufferCommand(1, 100, &start, &end), 100u);
    EXPECT_EQ(file.GetPosition(), 0);  // a write window does not move
    std::memset(start, 'x', 60);
    file.BufferCommand(2, 60, nullptr, nullptr);
    EXPECT_EQ(file.GetLength(), 60);
    EXPECT_EQ(file.GetPosition(), 60);

    file.Seek(10, CXFile::begin);
    // Command 0 lends bytes to read: 60 less the position 10 leaves 50. Unlike the write window,
    // it moves the position at once, so a second call finds nothing.
    EXPECT_EQ(file.BufferCommand(0, 1000, &start, &end), 50u);
    EXPECT_EQ(file.GetPosition(), 60);
    EXPECT_EQ(file.BufferCommand(0, 1000, &start, &end), 0u);
    EXPECT_EQ(file.BufferCommand(0, 10, nullptr, nullptr), 0u);
    // A commit past the block would claim bytes nobody wrote.
    EXPECT_INVALID_ARG(file.BufferCommand(2, 1u << 20, nullptr, nullptr));
}

TEST(XMemFileTest, ArchiveOverMemoryFileWritesInPlace) {
    CXMemFile file;
    {
        CXArchive archive(&file, CXArchive::store, 4096);
        for (int i = 0; i < 3000; ++i)
            archive << static_cast<uint32_t>(i);
        // Closing before the length is read makes sure that all 3000 values of 4 bytes, 12000 in
        // total, have reached the file.
        archive.Close();
    }
    EXPECT_EQ(file.GetLength(), 12000);
    // Borrows the first file's block without copying it, so that file must stay alive and
    // unchanged while this one is read.
    CXMemFile copy(file.GetBuffer(), file.GetLength(), false);
    CXArchive archive(&copy, CXArchive::load);
    for (uint32_t i = 0; i < 3000; ++i) {
        uint32_t value = 0;
        archive >> value;
        ASSERT_EQ(value, i);
    }
}

TEST(XMemFileTest, IsNotSerializable) {
    CXMemFile file;
    EXPECT_FALSE(file.GetRuntimeClassDescriptor()->IsSerializable());
    EXPECT_STREQ(file.GetRuntimeClassDescriptor()->className, "CXMemFile");
    CCustomMemFile custom(1, 1024);
    // CCustomMemFile has no descriptor of its own and reports its base's, so runtime class checks
    // cannot tell the two apart.
    EXPECT_EQ(custom.GetRuntimeClassDescriptor(), &CXMemFile::classCreatorCXMemFile);
}

}  // namespace
