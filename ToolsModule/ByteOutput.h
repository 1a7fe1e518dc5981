// ByteOutput: the bytes of a binary file gathered in memory before one write,
// so that chunk sizes and counts can be filled in once their content is
// known. A value is stored with a copy of its own fixed size: writers put
// millions of two- and four-byte values, where an insertion into a vector
// per value costs a call and its bookkeeping each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace kelvane {

class ByteOutput {
public:
    ByteOutput() = default;
    ByteOutput(ByteOutput const&) = delete;
    ByteOutput& operator=(ByteOutput const&) = delete;
    ~ByteOutput() { std::free(m_bytes); }

    void Put(void const* data, size_t size) {
        if (size != 0)
            std::memcpy(Extend(size), data, size);
    }
    // The value's bytes as they are in memory (little-endian here).
    template <class T>
    void PutValue(T value) {
        static_assert(std::is_trivially_copyable<T>::value, "bytes of a plain value");
        std::memcpy(Extend(sizeof value), &value, sizeof value);
    }
    // Room for size more bytes at the end, to be filled by the caller.
    uint8_t* Extend(size_t size) {
        if (m_capacity - m_size < size)
            Grow(size);
        uint8_t* const at = m_bytes + m_size;
        m_size += size;
        return at;
    }
    // Sizes the store for the bytes a writer knows it will put.
    void Reserve(size_t size) {
        if (m_capacity < size)
            Resize(size);
    }

    // Fills in a size field of width bytes (2 or 4) at a position already
    // put. A size the field cannot hold is not written, and the answer is
    // false: a wrapped size would send every reader to the wrong place.
    bool PatchSize(size_t at, uint64_t size, size_t width, bool bigEndian) {
        if (width < 8 && size >> (8 * width) != 0)
            return false;
        for (size_t i = 0; i < width; ++i) {
            size_t const shift = 8 * (bigEndian ? width - 1 - i : i);
            m_bytes[at + i] = uint8_t(size >> shift);
        }
        return true;
    }

    size_t Size() const { return m_size; }
    uint8_t* Data() { return m_bytes; }
    uint8_t const* Data() const { return m_bytes; }
    // Empty, keeping the memory; Release gives it back.
    void Clear() { m_size = 0; }
    void Release() {
        std::free(m_bytes);
        m_bytes = nullptr;
        m_capacity = 0;
        m_size = 0;
    }

private:
    // Doubling through realloc: large blocks are moved by remapping their
    // pages, not copied, and no byte is cleared before it is written.
    void Grow(size_t size) {
        if (size > SIZE_MAX / 2 - m_size)
            throw std::bad_alloc();
        size_t const needed = m_size + size;
        size_t const grown = m_capacity < 4096 ? 4096 : 2 * m_capacity;
        Resize(grown < needed ? needed : grown);
    }
    void Resize(size_t capacity) {
        void* const bytes = std::realloc(m_bytes, capacity);
        if (!bytes)
            throw std::bad_alloc();
        m_bytes = static_cast<uint8_t*>(bytes);
        m_capacity = capacity;
    }

    uint8_t* m_bytes = nullptr;  // the store; the bytes put are its first m_size
    size_t m_capacity = 0;
    size_t m_size = 0;
};

}  // namespace kelvane
