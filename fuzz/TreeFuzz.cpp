// The tree reader: the input is an option byte (bit 0: read through a
// 128-byte buffer instead of in place), then archive bytes holding a tree.
// An accepted tree is walked, counted and stored again.
#include "FuzzTools.h"
#include "ToolsModule/Tree.h"

using namespace kelvane;

namespace {

class CountingWalk : public TreeTraversalCallback {
public:
    bool NodeInformation(CTreeNode* node, TreeTraversalInfo) override {
        m_depth += CTree::GetDepth(node);
        return true;
    }

private:
    unsigned int m_depth = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    CTree tree;
    tree.SetRoot(new CTreeNode);
    fuzzing::LoadingArchive archive(data + 1, size - 1, (data[0] & 1) != 0);
    const bool read = fuzzing::Guarded([&] { tree.Serialize(*archive); });
    archive->Abort();
    if (!read)
        return 0;
    tree.GetChildNbr(nullptr, false);
    CountingWalk walk;
    tree.DoTraversal(nullptr, kTreeNodeAndDescendants, walk);
    for (CTreeNode* node = tree.GetFirstNode(nullptr); node; node = tree.GetNextNode(node, nullptr))
        node->GetDisplayName();
    fuzzing::Guarded([&] { fuzzing::StoreAgain(tree); });
    return 0;
}
