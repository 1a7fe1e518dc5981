// Memory entry points: the host hook record, or the C library when a slot is
// empty. Each call reads its slot afresh; nothing here keeps state or locks.
#include "ToolsModule/XMemoryMacros.h"

#include <cstdlib>

namespace kelvane {

MemoryCallbacks memoryCallbackNotify = {nullptr, nullptr, nullptr};

void* xmalloc(size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate)
        return allocate(size, kMemMalloc);
    return std::malloc(size);
}

void* xcalloc(size_t count, size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate) {
        // The C library refuses an overflowing product; the hook path must too,
        // or the host would hand back a block far smaller than asked for.
        size_t bytes = 0;
        if (__builtin_mul_overflow(count, size, &bytes))
            return nullptr;
        return allocate(bytes, kMemCalloc);
    }
    return std::calloc(count, size);
}

void* xrealloc(void* pointer, size_t size) {
    if (auto reallocate = memoryCallbackNotify.reallocate)
        return reallocate(pointer, size);
    return std::realloc(pointer, size);
}

void xfree(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemFree);
        return;
    }
    std::free(pointer);
}

void* xnew(size_t size) {
    if (auto allocate = memoryCallbackNotify.allocate)
        return allocate(size, kMemNew);
    return std::malloc(size);
}

void xdelete(void* pointer) {
    if (auto release = memoryCallbackNotify.release) {
        release(pointer, kMemDelete);
        return;
    }
    std::free(pointer);
}

}  // namespace kelvane
