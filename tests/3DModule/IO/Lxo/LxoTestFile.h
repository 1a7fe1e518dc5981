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
// A 'LAYR' of index 0 without the tail group, owned by the mesh item itemId.
inline std::string layer(uint32_t itemId, float pivotX = 0) {
    return chunk("LAYR", u16(0) + u16(0) + f32(pivotX) + f32(0) + f32(0) + s0("") + u16(0xFFFF) + f32(0) + f32(0) +
                             f32(0) + f32(0) + f32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(itemId));
}
// Points (i, 0, 0).
inline std::string points(int count) {
    std::string body;
    for (int i = 0; i < count; ++i)
        body += f32(float(i)) + f32(0) + f32(0);
    return chunk("PNTS", body);
}
// count triangles, polygon i holding vertices i, i+1, i+2.
inline std::string faces(int count, const char* type = "FACE") {
    std::string body = id(type);
    for (int i = 0; i < count; ++i)
        body += u16(3) + vx(uint32_t(i)) + vx(uint32_t(i + 1)) + vx(uint32_t(i + 2));
    return chunk("POLS", body);
}
inline std::string item(const char* type, const char* name, uint32_t id, const std::string& subs = "") {
    return chunk("ITEM", s0(type) + s0(name) + u32(id) + subs);
}
inline std::string link(const char* name, uint32_t id) { return sub("LINK", s0(name) + u32(id) + u32(0)); }

}  // namespace lxotest
