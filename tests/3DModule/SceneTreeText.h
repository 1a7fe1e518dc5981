// Scene trees as text for comparisons in tests: the names below a node as
// "A(B,C),D", children in sibling order.
#pragma once

#include <string>

#include "3DModule/3DScene.h"

namespace kelvane {
namespace scene_testing {

inline std::string Tree(C3DSceneNode* parent) {
    std::string out;
    for (CTreeNode* child = CTree::GetChild(parent); child; child = CTree::GetRight(child)) {
        C3DSceneNode* const node = static_cast<C3DSceneNode*>(child);
        if (!out.empty())
            out += ",";
        out += node->GetName().GetString();
        if (CTree::GetChild(node))
            out += "(" + Tree(node) + ")";
    }
    return out;
}

inline std::string Tree(C3DScene const* scene) { return scene ? Tree(scene->GetRoot()) : "null"; }

}  // namespace scene_testing
}  // namespace kelvane
