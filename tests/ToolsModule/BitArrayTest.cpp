/*
 * Checks a bit array at the border between its bit count and the 32-bit words behind it: queries
 * and single-bit changes stop at the count, while fills work on whole words. Buffers are also
 * handed in with SetBuffer and taken back with DetachBuffer, which moves their ownership.
 */
#include "ToolsModule/BitArray.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// The words come from xmalloc because the array that adopts them frees them; after DetachBuffer
// the caller does so with xfree.
unsigned int* wordsOf(unsigned int count, unsigned int value) {
    auto* words = static_cast<unsigned int*>(xmalloc(count * sizeof(unsigned int)));
    for (unsigned int i = 0; i < count; ++i)
        words[i] = value;
    return words;
}

TEST(BitArrayTest, FillsWholeWordsButAsksOnlyCountedBits) {
    CBitArray bits;
    bits.SetSize(33, true);
    unsigned int count = 0;
    unsigned int const* words = bits.GetBuffer(count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0xFFFFFFFFu);  // bits past 33 take part in the fill
    EXPECT_FALSE(bits.IsOneSet(false));
    bits.ClearBit(32);
    EXPECT_TRUE(bits.IsOneSet(false));
    EXPECT_FALSE(bits.IsBitSet(32));
    EXPECT_TRUE(bits.IsBitSet(31));
    EXPECT_FALSE(bits.IsBitSet(33));  // past the count: clear, whatever the word holds
    bits.SetBit(40);                  // past the count: ignored
    // Bit 32 is the lowest bit of the second word, so clearing it leaves 0xFFFFFFFE; setting bit
    // 40 changed nothing.
    EXPECT_EQ(words[1], 0xFFFFFFFEu);
}

TEST(BitArrayTest, EmptyArrayHasNoWordsAndNoSetBits) {
    CBitArray bits;
    EXPECT_FALSE(bits.IsOneSet(true));
    EXPECT_FALSE(bits.IsOneSet(false));
    bits.SetSize(0, true);
    unsigned int count = 7;
    EXPECT_EQ(bits.GetBuffer(count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(bits.IsOneSet(true));
}

TEST(BitArrayTest, SetSizeWithTheSameSizeRefillsInPlace) {
    CBitArray bits;
    bits.SetSize(70, false);
    unsigned int count = 0;
    unsigned int const* before = bits.GetBuffer(count);
    bits.SetBit(69);
    EXPECT_TRUE(bits.IsOneSet(true));
    bits.SetSize(70, false);
    EXPECT_EQ(bits.GetBuffer(count), before);
    EXPECT_FALSE(bits.IsOneSet(true));
    // 70 bits take three words of 32.
    EXPECT_EQ(bits.GetBufferSize(), 3u);
}

TEST(BitArrayTest, SetBufferReportsWhetherEveryBitIsHeld) {
    struct Case {
        unsigned int bits, words;
        // False when the words fall short: 65 bits need three words, and two hold only 64. A spare
        // third word for 64 bits does no harm.
        bool holdsAll;
    } const cases[] = {{64, 2, true}, {65, 2, false}, {64, 3, true}};
    for (auto const& c : cases) {
        CBitArray bits;
        unsigned int* words = wordsOf(c.words, 0);
        EXPECT_EQ(bits.SetBuffer(words, c.bits, c.words), c.holdsAll) << c.bits << "/" << c.words;
        unsigned int count = 0;
        EXPECT_EQ(bits.DetachBuffer(count), words);
        EXPECT_EQ(count, c.words);
        EXPECT_EQ(bits.GetSize(), 0u);
        xfree(words);
    }
}

TEST(BitArrayTest, ShortAdoptedBufferIsNeverReadPastItsEnd) {
    CBitArray bits;
    bits.SetBuffer(wordsOf(1, 0), 100, 1);  // claims 100 bits, holds 32
    bits.SetBit(80);
    EXPECT_FALSE(bits.IsBitSet(80));
    EXPECT_FALSE(bits.IsOneSet(true));
    bits.SetBit(3);
    EXPECT_TRUE(bits.IsBitSet(3));
    EXPECT_TRUE(bits.IsOneSet(true));
}  // the adopted buffer is released with the array

TEST(BitArrayTest, SetBufferWithItsOwnWordsKeepsThem) {
    CBitArray bits;
    bits.SetSize(64, true);
    unsigned int count = 0;
    unsigned int* words = bits.GetBuffer(count);
    // The buffer passed in is the one the array already owns, so it must not be freed before it is
    // adopted.
    EXPECT_TRUE(bits.SetBuffer(words, 40, count));
    EXPECT_TRUE(bits.IsBitSet(39));
}

}  // namespace
}  // namespace kelvane
