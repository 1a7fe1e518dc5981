// Four-character codes: ids and kinds written as four letters, stored as one
// 32-bit value with the first letter in the most significant byte.
#pragma once

#include <cstdint>

namespace kelvane {

// A four-character code as a 32-bit value, first letter most significant.
constexpr uint32_t xFourCC(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

}  // namespace kelvane
