// Table sizing and the text hash of the hash containers.
#include "CommonClass/Hash.h"

namespace kelvane {

namespace {
constexpr unsigned int kLargestPrime32 = 4294967291u;

bool hasOddDivisor(unsigned int p_candidate) {
    for (uint64_t divisor = 3; divisor * divisor <= p_candidate; divisor += 2)
        if (p_candidate % divisor == 0)
            return true;
    return false;
}
}  // namespace

unsigned int NextPrime(unsigned int p_n) {
    if (p_n <= 2)
        return p_n + 1;
    if (p_n > kLargestPrime32)
        return kLargestPrime32;
    unsigned int candidate = p_n | 1u;
    if (candidate < 9)
        return candidate;
    while (hasOddDivisor(candidate))
        candidate += 2;
    return candidate;
}

uint32_t HashTextReversed(char const* p_text, size_t p_length, uint32_t p_basis) {
    uint32_t hash = p_basis;
    while (p_length) {
        // Sign extension is deliberate: bytes 0x80-0xFF xor in as 0xFFFFFF80-0xFFFFFFFF.
        int32_t const character = static_cast<signed char>(p_text[--p_length]);
        hash = (hash ^ static_cast<uint32_t>(character)) * 0x01000193u;
    }
    return hash;
}

}  // namespace kelvane
