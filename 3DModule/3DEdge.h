// Mesh edges: C3DEdge, a pair of point indexes kept smaller first, the key of
// the edge-to-face graph of every face list and of the border and seam maps
// built over it; with its hash policies.
#pragma once

#include <cstdint>

#include "3DModule/SimpleCollection.h"
#include "CommonClass/Hash.h"

namespace kelvane {

class C3DEdge {
public:
    C3DEdge() = default;
    // The two ends in either order; the edge keeps the smaller first.
    C3DEdge(int32_t a, int32_t b) : first(a < b ? a : b), second(a < b ? b : a) {}

    void Set(int32_t a, int32_t b) { *this = C3DEdge(a, b); }
    bool operator==(C3DEdge const& other) const { return first == other.first && second == other.second; }
    bool operator!=(C3DEdge const& other) const { return !(*this == other); }

    int32_t first = 0;
    int32_t second = 0;
};

template <>
class CHashMethods<C3DEdge> {
public:
    static uint32_t HashValue(C3DEdge const& key) {
        return HashW32s(key.first) + static_cast<uint32_t>(key.second);
    }
    static bool IsEqual(C3DEdge const& a, C3DEdge const& b) { return a == b; }
};

// (edge, face) pairs of the edge graph's collector.
template <>
class CHashMethods<SingleCollectorEntry<C3DEdge, int> > {
public:
    static uint32_t HashValue(SingleCollectorEntry<C3DEdge, int> const& entry) {
        return HashW32s(entry.key.first) + static_cast<uint32_t>(entry.key.second) + HashW64Steps32s(entry.value);
    }
    static bool IsEqual(SingleCollectorEntry<C3DEdge, int> const& a, SingleCollectorEntry<C3DEdge, int> const& b) {
        return a.key == b.key && a.value == b.value;
    }
};

}  // namespace kelvane
