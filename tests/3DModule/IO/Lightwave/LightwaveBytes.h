// Test helper for the LightWave loader: big-endian field builders, LWO2
// sub-chunks and chunks, LWO3 forms, and a stdio stream over bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include <array>

namespace lwtest {

inline std::string be(uint64_t v, int n) {
    std::string out;
    for (int i = n - 1; i >= 0; --i)
        out += char((v >> (8 * i)) & 0xFF);
    return out;
}
inline std::string u1(unsigned v) { return be(v, 1); }
inline std::string u2(unsigned v) { return be(v, 2); }
inline std::string u4(uint32_t v) { return be(v, 4); }
inline std::string f4(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return be(bits, 4);
}
inline std::string d8(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return be(bits, 8);
}
// Variable-length index: two bytes below 0xFF00, else 0xFF and three bytes.
inline std::string vx(uint32_t v) { return v < 0xFF00 ? u2(v) : u4(0xFF000000u | v); }
// NUL-terminated, padded to even length.
inline std::string s0(std::string const& text) {
    std::string out = text + '\0';
    if (out.size() % 2)
        out += '\0';
    return out;
}
inline std::string id(char const (&code)[5]) { return std::string(code, 4); }
inline std::string pad(std::string const& body) { return body.size() % 2 ? body + '\0' : body; }
// LWO2 sub-chunk: id, U2 size, data padded to even.
inline std::string sub(char const (&code)[5], std::string const& body) {
    return id(code) + u2(unsigned(body.size())) + pad(body);
}
// Chunk with a 32-bit size (LWO2 top level and LWO3 chunks).
inline std::string chunk(char const (&code)[5], std::string const& body) {
    return id(code) + u4(uint32_t(body.size())) + pad(body);
}
// LWO3 nested form: 'FORM', size, type and chunks.
inline std::string form(char const (&type)[5], std::string const& chunks) {
    return chunk("FORM", id(type) + chunks);
}

// A read-only stdio stream holding the bytes, closed at the end of the scope.
class Stream {
public:
    explicit Stream(std::string const& bytes) : m_file(std::tmpfile()) {
        EXPECT_NE(m_file, nullptr);
        if (!bytes.empty()) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), m_file), bytes.size());
        }
        std::rewind(m_file);
    }
    ~Stream() {
        if (m_file)
            std::fclose(m_file);
    }
    Stream(Stream const&) = delete;
    Stream& operator=(Stream const&) = delete;
    FILE* get() const { return m_file; }
    operator FILE*() const { return m_file; }
    long tell() const { return std::ftell(m_file); }

private:
    FILE* m_file;
};

// ---- whole objects

// A whole file: 'FORM', size, type and chunks.
inline std::string file(char const (&type)[5], std::string const& chunks) {
    return id("FORM") + u4(uint32_t(chunks.size() + 4)) + id(type) + chunks;
}
inline std::string points(std::vector<std::array<float, 3>> const& list) {
    std::string body;
    for (auto const& p : list)
        body += f4(p[0]) + f4(p[1]) + f4(p[2]);
    return chunk("PNTS", body);
}
// POLS of faces, each a list of point indices.
inline std::string faces(std::vector<std::vector<unsigned>> const& list, unsigned flags = 0) {
    std::string body = id("FACE");
    for (auto const& f : list) {
        body += u2(unsigned(f.size()) | flags);
        for (unsigned i : f)
            body += vx(i);
    }
    return chunk("POLS", body);
}
inline std::string tags(std::vector<std::string> const& list) {
    std::string body;
    for (auto const& t : list)
        body += s0(t);
    return chunk("TAGS", body);
}
inline std::string ptag(char const (&type)[5], std::vector<std::pair<unsigned, unsigned>> const& pairs) {
    std::string body = id(type);
    for (auto const& p : pairs)
        body += vx(p.first) + vx(p.second);
    return chunk("PTAG", body);
}
inline std::string layr(unsigned number, std::string const& name, int parent = -1) {
    std::string body = u2(number) + u2(0) + f4(0) + f4(0) + f4(0) + s0(name);
    if (parent >= 0)
        body += u2(unsigned(parent));
    return chunk("LAYR", body);
}
inline std::string surfChunk(std::string const& name, std::string const& subs = "") {
    return chunk("SURF", s0(name) + s0("") + subs);
}
}  // namespace lwtest
