// Memory entry points of the whole system. Every block and every object that
// may cross a library boundary is allocated and released here, so that a host
// can take over all memory through the exported hook record.
#pragma once

#include <cstdint>
#include <cstddef>
#include <new>
#include <utility>

#include "ToolsModule/XExport.h"

namespace kelvane {

// Kind codes handed to the host hook.
enum MemoryKind : uint64_t {
    kMemMalloc = 1,   // block from xmalloc
    kMemCalloc = 2,   // zero-filled block from xcalloc
    kMemFree = 3,     // release of a block by xfree
    kMemNew = 4,      // object memory from xnew
    kMemDelete = 5,   // release of object memory by xdelete
};

// The host's hook record. Zero-initialised; only the host writes it, before its
// first call into the system. Each slot is consulted on its own.
struct MemoryCallbacks {
    void* (*allocate)(uint64_t size, uint64_t kind);
    void* (*reallocate)(void* pointer, uint64_t size);
    void (*release)(void* pointer, uint64_t kind);
};

extern "C" KELVANE_API MemoryCallbacks memoryCallbackNotify;

// Whether a block from xmalloc may be resized with xrealloc: not when a host
// supplies its own allocation without a reallocation, whose blocks the C
// library's realloc must never see. Resizing lets large blocks grow without
// copying, which the capped growth step of the arrays (at most 1024
// elements) depends on for big arrays.
inline bool xBlocksCanBeResized() {
    return memoryCallbackNotify.reallocate || !memoryCallbackNotify.allocate;
}

KELVANE_API void* xmalloc(size_t size);
// Returns null when count * size does not fit in 64 bits.
KELVANE_API void* xcalloc(size_t count, size_t size);
KELVANE_API void* xrealloc(void* pointer, size_t size);
// Gives a block from xmalloc (or null) size bytes, keeping its first `kept`
// (no more than either size): xrealloc where blocks can be resized, else a
// new block that the kept bytes are copied into, the old one released (a
// host's block must never reach the C library's realloc, which xrealloc
// calls when the host has no reallocation). Null when the memory is
// refused: the old block then stays, unchanged, with its owner.
KELVANE_API void* xresize(void* pointer, size_t size, size_t kept);
KELVANE_API void xfree(void* pointer);
// Bytes usable in a block from xmalloc or xrealloc that was asked for
// `asked` bytes: at least asked, what the C library really gave where it
// holds the block (a host's allocator tells no more than asked).
KELVANE_API size_t xUsableSize(void* block, size_t asked);
KELVANE_API void* xnew(size_t size);
KELVANE_API void xdelete(void* pointer);

// Raw object memory for placement construction: throws CXMemoryException when
// the allocator returns null, so no object is ever constructed on null.
KELVANE_API void* xnewOrThrow(size_t size);
// xrealloc for containers that cannot go on without the memory: on failure the
// old block is kept and CXMemoryException is thrown.
KELVANE_API void* xreallocOrThrow(void* pointer, size_t size);
// xresize that cannot fail, as xreallocOrThrow: the old block is kept and
// CXMemoryException is thrown when the memory is refused.
KELVANE_API void* xresizeOrThrow(void* pointer, size_t size, size_t kept);
// Raises the memory exception of the system: a registered CXMemoryException,
// or std::bad_alloc when not even that can be built.
[[noreturn]] KELVANE_API void xThrowMemoryException();

// Class-level allocation through the core's allocator. A class that carries
// this is created by xnew and, through its (virtual) destructor, released by
// xdelete on the start of the complete object, whichever library deletes it.
#define KELVANE_DECLARE_XALLOC                                                   \
    static void* operator new(size_t size) { return ::kelvane::xnewOrThrow(size); } \
    static void* operator new(size_t, void* where) noexcept { return where; }    \
    static void operator delete(void* pointer) noexcept { ::kelvane::xdelete(pointer); } \
    static void operator delete(void*, void*) noexcept {}

}  // namespace kelvane
