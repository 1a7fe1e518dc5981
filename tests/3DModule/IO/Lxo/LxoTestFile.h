// Test helper: builds LXO files field by field (big-endian), so that tests
// can state the bytes of every chunk they feed to the LXO reader and loader.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace lxotest {

inline std::string u8(uint8_t v) { return std::string(1, char(v)); }
inline std::string u16(uint16_t v) { return u8(uint8_t(v >> 8)) + u8(uint8_t(v)); }
inline std::string u32(uint32_t v) { return u16(uint16_t(v >> 16)) + u16(uint16_t(v)); }
inline std::string f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
}
inline std::string id(const char* code) { return std::string(code, 4); }
// S0: the text, its zero, and a pad byte when that count is odd.
inline std::string s0(const std::string& text) {
    std::string out = text + '\0';
    if (out.size() & 1)
        out += '\0';
    return out;
}
// VX: two bytes below 0xFF00, else four with the top byte 0xFF.
inline std::string vx(uint32_t index) { return index < 0xFF00 ? u16(uint16_t(index)) : u32(0xFF000000u | index); }
inline std::string chunk(const char* code, const std::string& body) {
    return id(code) + u32(uint32_t(body.size())) + body;
}
inline std::string sub(const char* code, const std::string& body) {
    return id(code) + u16(uint16_t(body.size())) + body;
}
inline std::string lxo(const std::string& chunks) {
    return id("FORM") + u32(uint32_t(chunks.size() + 4)) + id("LXOB") + chunks;
}

}  // namespace lxotest
