// PartHolder: a std::unique_ptr for a part of a scene being built (a
// reference-counted object, or a tree node). A reader holds each part so
// while the next allocation may throw, and lets go of it once something
// else owns it.
#pragma once

#include <memory>

#include "ToolsModule/Tree.h"
#include "ToolsModule/XObject.h"

namespace kelvane {

struct PartRelease {
    // Releases the holder's reference.
    void operator()(CInstanciatedObject* object) const { DeleteMe(object); }
    // A node has no count: it goes, with what it holds.
    void operator()(CTreeNode* node) const { node->DeleteNode(); }
};

template <class T>
using PartHolder = std::unique_ptr<T, PartRelease>;

}  // namespace kelvane
