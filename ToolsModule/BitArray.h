// CBitArray: one flag per face, point or node, packed 32 to a word. Bit i is
// bit (i mod 32), from the least significant, of word i / 32; bits of the
// last word beyond the bit count take part in fills but never in queries.
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

class KELVANE_API CBitArray {
public:
    KELVANE_DECLARE_XALLOC

    CBitArray() = default;
    CBitArray(CBitArray const&) = delete;
    CBitArray& operator=(CBitArray const&) = delete;
    virtual ~CBitArray();

    void RemoveAll();
    unsigned int GetSize() const { return m_bitCount; }
    // n bits, every one set to the value; the words are reused when n is the
    // current size.
    void SetSize(unsigned int p_bitCount, bool p_value);

    unsigned int GetBufferSize() const { return WordsFor(m_bitCount); }
    // The words and their number (that of an adopted buffer may differ from
    // GetBufferSize).
    unsigned int* GetBuffer(unsigned int& p_wordCount) {
        p_wordCount = m_wordCount;
        return m_words;
    }
    unsigned int const* GetBuffer(unsigned int& p_wordCount) const {
        p_wordCount = m_wordCount;
        return m_words;
    }
    // Hands the words (released with xfree) to the caller and empties the array.
    unsigned int* DetachBuffer(unsigned int& p_wordCount);
    // Adopts the words for n bits; false when they are too few to hold n bits
    // (the buffer is adopted anyway and must then be detached unread).
    bool SetBuffer(unsigned int* p_words, unsigned int p_bitCount, unsigned int p_wordCount);

    // Whether one of the bits equals the value.
    bool IsOneSet(bool p_value) const;

    // Single bits; indexes at or past the bit count read as clear and are not written.
    bool IsBitSet(unsigned int p_index) const {
        return IsHeld(p_index) && (m_words[p_index >> 5] >> (p_index & 31)) & 1u;
    }
    void SetBit(unsigned int p_index) {
        if (IsHeld(p_index))
            m_words[p_index >> 5] |= 1u << (p_index & 31);
    }
    void ClearBit(unsigned int p_index) {
        if (IsHeld(p_index))
            m_words[p_index >> 5] &= ~(1u << (p_index & 31));
    }

    static unsigned int WordsFor(unsigned int p_bitCount) {
        return p_bitCount / 32 + (p_bitCount % 32 != 0);
    }

private:
    // A bit is only touched when it is counted and its word exists: an adopted
    // buffer can be shorter than its bit count.
    bool IsHeld(unsigned int p_index) const {
        return p_index < m_bitCount && (p_index >> 5) < m_wordCount;
    }

    unsigned int m_bitCount = 0;
    unsigned int* m_words = nullptr;
    unsigned int m_wordCount = 0;  // words in the buffer
};

}  // namespace kelvane
