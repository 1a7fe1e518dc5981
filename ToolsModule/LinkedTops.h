// The tops of the parts of a forest whose nodes are linked one at a time,
// each under a parent while it is still a top itself, as readers link parent
// records that may loop: a link closes a loop exactly when the parent's top
// is the node being linked. Tops are found through links that are shortened
// as they are followed, so a deep chain costs about a step per node where a
// walk up from each node cost its depth.
#pragma once

#include <cstddef>
#include <vector>

namespace kelvane {

class CLinkedTops {
public:
    // Nodes 0 to count - 1, each a top of its own.
    explicit CLinkedTops(size_t count = 0) : m_up(count) {
        for (size_t i = 0; i < count; ++i)
            m_up[i] = i;
    }

    // A new node, a top of its own; returns its number.
    size_t Add() {
        m_up.push_back(m_up.size());
        return m_up.size() - 1;
    }

    size_t TopOf(size_t node) {
        size_t top = node;
        while (m_up[top] != top)
            top = m_up[top];
        while (m_up[node] != top) {
            size_t const next = m_up[node];
            m_up[node] = top;
            node = next;
        }
        return top;
    }

    // Links a top under a node of another part.
    void Link(size_t top, size_t parent) { m_up[top] = parent; }

private:
    std::vector<size_t> m_up;  // towards the top; a top holds itself
};

}  // namespace kelvane
