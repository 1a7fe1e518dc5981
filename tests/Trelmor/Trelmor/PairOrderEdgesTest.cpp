// The reducer's edge set: the same edges, table size and slot order as the
// hash set of edges it stands for, through every growth step.
#include "Trelmor/Trelmor/PairOrderEdges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

using EdgeList = std::vector<std::pair<int, int>>;

// Edges of an n x n grid of quads cut into triangles, face by face (each
// inner edge comes twice, from its two faces).
EdgeList GridEdges(int n) {
    EdgeList out;
    auto const at = [n](int i, int j) { return i * (n + 1) + j; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            int const t[2][3] = {{at(i, j), at(i + 1, j), at(i + 1, j + 1)}, {at(i, j), at(i + 1, j + 1), at(i, j + 1)}};
            for (auto const& f : t)
                for (int k = 0; k < 3; ++k)
                    out.emplace_back(f[k], f[(k + 1) % 3]);
        }
    return out;
}

// Random edges among `points` points, some of them repeated, some negative.
EdgeList RandomEdges(int count, int points, unsigned int seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(-3, points - 1);
    EdgeList out;
    while (static_cast<int>(out.size()) < count) {
        int const a = pick(random), b = pick(random);
        if (a != b)
            out.emplace_back(a, b);
    }
    return out;
}

TEST(PairOrderEdgesTest, SlotOrderIsThatOfTheEdgeHashSet) {
    struct Case {
        char const* name;
        unsigned int expected;  // the size hint (the reducer gives its face count)
        EdgeList edges;
    };
    Case const cases[] = {
        {"empty", 10, {}},
        {"hint of zero, grows x4 from 5 slots then x2", 0, RandomEdges(3000, 400, 1)},
        {"grid, one growth", 2 * 30 * 30, GridEdges(30)},
        {"grid, hint too small", 50, GridEdges(40)},
        {"many repeats", 100, RandomEdges(20000, 60, 2)},
        {"large, hint far too large", 200000, RandomEdges(50000, 1 << 20, 3)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CHashTable<C3DEdge> reference;
        reference.InitHashTable(c.expected);
        CPairOrderEdges edges(c.expected);
        for (auto const& e : c.edges) {
            reference.Insert(C3DEdge(e.first, e.second));
            edges.Add(e.first, e.second);
        }
        edges.Finish();
        EdgeList want, got;
        for (unsigned int pos = reference.GetFirstPos(); pos != kHashNoPosition;) {
            C3DEdge edge;
            reference.GetNext(pos, edge);
            want.emplace_back(edge.first, edge.second);
        }
        edges.ForEach([&](int first, int second) { got.emplace_back(first, second); });
        EXPECT_EQ(edges.GetCount(), reference.GetCount());
        EXPECT_EQ(edges.GetTableSize(), reference.GetTableSize());
        EXPECT_EQ(got, want);
        // A block of stale bytes given for the first table (the set clears
        // it) gives the same order, whether it is resized (too small) or
        // kept whole (larger than the table).
        unsigned int const firstSize = CPairOrderEdges(c.expected).GetTableSize();
        for (size_t const staleBytes : {size_t(64), 3 * size_t(firstSize) * sizeof(uint64_t)}) {
            void* const stale = xmalloc(staleBytes);
            std::memset(stale, 0xA5, staleBytes);
            CPairOrderEdges reused(c.expected, stale);
            for (auto const& e : c.edges)
                reused.Add(e.first, e.second);
            reused.Finish();
            EdgeList again;
            reused.ForEach([&](int first, int second) { again.emplace_back(first, second); });
            EXPECT_EQ(again, want) << staleBytes << " stale bytes";
            EXPECT_EQ(reused.GetTableSize(), edges.GetTableSize());
        }
        // The blocks handed over: the table, and the one outgrown when the
        // set grew; the set is left empty.
        bool const grew = firstSize != edges.GetTableSize();
        void* const table = edges.TakeTable();
        void* const retired = edges.TakeRetired();
        EXPECT_NE(table, nullptr);
        EXPECT_EQ(retired != nullptr, grew);
        EXPECT_EQ(edges.GetCount(), 0u);
        got.clear();
        edges.ForEach([&](int first, int second) { got.emplace_back(first, second); });
        EXPECT_TRUE(got.empty());
        xfree(table);
        xfree(retired);
    }
}

}  // namespace
}  // namespace kelvane
