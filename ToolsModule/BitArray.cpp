// Bit array storage: ceil(n / 32) words from the core's allocator.
#include "ToolsModule/BitArray.h"

#include <cstring>
#include <new>

namespace kelvane {

// Manages the word buffer behind packed flags: sizing and filling it, handing it out, adopting one
// from a caller and asking whether a value occurs. The word count is kept apart from the bit count
// because an adopted buffer may be shorter or longer than its bits need. Buffers are freed with
// xfree, so an adopted one must come from the same allocator.
CBitArray::~CBitArray() { xfree(m_words); }

void CBitArray::RemoveAll() {
    xfree(m_words);
    m_words = nullptr;
    m_bitCount = 0;
    m_wordCount = 0;
}

void CBitArray::SetSize(unsigned int p_bitCount, bool p_value) {
    if (p_bitCount != m_bitCount || !m_words) {
        unsigned int* words = nullptr;
        unsigned int const wordCount = WordsFor(p_bitCount);
        if (wordCount) {
            // The new words are obtained before the old ones are freed, so a refused allocation
            // leaves the array unchanged.
            words = static_cast<unsigned int*>(xmalloc(size_t(wordCount) * sizeof(unsigned int)));
            if (!words)
                xThrowMemoryException();
        }
        xfree(m_words);
        m_words = words;
        m_bitCount = p_bitCount;
        m_wordCount = wordCount;
    }
    if (m_words)
        std::memset(m_words, p_value ? 0xFF : 0, size_t(m_wordCount) * sizeof(unsigned int));
}

unsigned int* CBitArray::DetachBuffer(unsigned int& p_wordCount) {
    p_wordCount = m_wordCount;
    unsigned int* const words = m_words;
    m_words = nullptr;
    m_bitCount = 0;
    m_wordCount = 0;
    return words;
}

bool CBitArray::SetBuffer(unsigned int* p_words, unsigned int p_bitCount, unsigned int p_wordCount) {
    if (p_words != m_words)
        xfree(m_words);
    m_words = p_words;
    m_bitCount = p_bitCount;
    m_wordCount = p_words ? p_wordCount : 0;
    return p_wordCount >= WordsFor(p_bitCount);
}

bool CBitArray::IsOneSet(bool p_value) const {
    if (m_bitCount == 0 || !m_words)
        return false;
    // Only bits that are both counted and held in the buffer are asked.
    uint64_t const bufferBits = uint64_t(m_wordCount) * 32;
    // 40 bits over a single adopted word give 32 held bits: one full word and no rest.
    uint64_t const heldBits = bufferBits < m_bitCount ? bufferBits : m_bitCount;
    uint64_t const fullWords = heldBits / 32;
    unsigned int const wanted = p_value ? 0u : 0xFFFFFFFFu;  // a word with no bit equal to the value
    for (uint64_t i = 0; i < fullWords; ++i)
        if (m_words[i] != wanted)
            return true;
    if (unsigned int const rest = static_cast<unsigned int>(heldBits % 32)) {
        // 40 bits over two words leave a rest of 8 and a mask of 0xFF, which hides the fill bits
        // past the count.
        unsigned int const mask = (1u << rest) - 1;
        if ((m_words[fullWords] & mask) != (wanted & mask))
            return true;
    }
    return false;
}

}  // namespace kelvane
