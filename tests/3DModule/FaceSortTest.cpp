// Face order by material, back material, both sides and for rendering.
#include <gtest/gtest.h>

#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/UVWChannel.h"
#include "FaceListFixtures.h"
#include "LiveBlockCount.h"
#include "ToolsModule/PartHolder.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using facelist_testing::Fill;

// Face i is the single point i, with the given material and flags.
void Build(C3DFaceList& list, std::vector<unsigned int> const& materials, std::vector<unsigned int> const& flags = {}) {
    facelist_testing::Faces faces;
    for (size_t i = 0; i < materials.size(); ++i) faces.push_back({static_cast<int>(i), 0, 0});
    Fill(list, faces);
    for (size_t i = 0; i < materials.size(); ++i) {
        unsigned int* properties = list.GetFaceProperties(static_cast<unsigned int>(i));
        properties[0] = i < flags.size() ? flags[i] : 0;
        properties[1] = materials[i];
    }
}

std::vector<int> Entries(C3DFaceList const& list, unsigned int mode, bool& changed) {
    unsigned int count = 0;
    int* entries = list.Sort(mode, count, changed);
    std::vector<int> out(entries, entries + count);
    xfree(entries);
    return out;
}

// The first index of every face: its position before the sort.
std::vector<int> Order(C3DFaceList const& list) {
    std::vector<int> order;
    for (int i = 0; i < list.GetSize(); ++i) order.push_back(facelist_testing::FaceOf(list, static_cast<unsigned int>(i))[0]);
    return order;
}

TEST(FaceSortTest, EntriesFollowTheModes) {
    struct Row {
        char const* what;
        std::vector<unsigned int> materials;
        std::vector<unsigned int> flags;
        std::vector<unsigned int> back;  // empty: no back-face materials
        unsigned int mode;
        std::vector<int> entries;
        bool changed;
    } const rows[] = {
        {"sorted already", {1, 1, 2, 5}, {}, {}, 0, {0, 1, 2, 3}, false},
        {"stable by material", {3, 1, 2, 1}, {}, {}, 0, {1, 3, 2, 0}, true},
        {"mode 1 sorts as 0", {3, 1, 2, 1}, {}, {}, 1, {1, 3, 2, 0}, true},
        {"other modes keep the order", {3, 1, 2, 1}, {}, {}, 7, {0, 1, 2, 3}, false},
        {"inactive faces last", {0, 9, 4}, {kFaceDegenerate, 0, kFaceDegenerate | kFaceLostGeometry}, {}, 0,
         {1, 0, 2}, true},
        {"rendering: larger flag bits first", {2, 2, 1, 2}, {0x4, 0x70, 0, 0x10}, {}, 2, {2, 1, 3, 0}, true},
        {"by back material", {1, 2, 3}, {}, {9, 0xFFFFFFFF, 5}, 0x100, {1, 2, 0}, true},
        {"back sort without back materials", {1, 2}, {}, {}, 0x100, {}, false},
        {"both sides need back materials", {2, 1}, {}, {}, 0x200, {1, 0}, true},
        {"both sides anyway", {2, 1}, {}, {}, 0x600, {1, ~1, 0, ~0}, true},
        {"both sides", {2, 1}, {}, {0, 0xFFFFFFFF}, 0x200, {~0, 1, ~1, 0}, true},
    };
    for (Row const& row : rows) {
        C3DFaceList list;
        Build(list, row.materials, row.flags);
        for (size_t i = 0; i < row.back.size(); ++i) list.SetBackFaceMaterial(static_cast<unsigned int>(i), row.back[i]);
        bool changed = !row.changed;
        EXPECT_EQ(Entries(list, row.mode, changed), row.entries) << row.what;
        EXPECT_EQ(changed, row.changed) << row.what;
    }
}

TEST(FaceSortTest, SortingInPlaceMovesFacesWithTheirRecords) {
    C3DFaceList list;
    Build(list, {3, 1, 2, 1});
    EXPECT_TRUE(list.Sort(nullptr, kSortByMaterial));
    EXPECT_EQ(Order(list), (std::vector<int>{1, 3, 2, 0}));
    EXPECT_EQ(list.GetFrontMaterial(0), 1u);
    EXPECT_EQ(list.GetFrontMaterial(3), 3u);
    // Sorted now: nothing to do.
    unsigned int const stamp = list.GetChangedStamp();
    EXPECT_FALSE(list.Sort(nullptr, kSortByMaterial));
    EXPECT_EQ(list.GetChangedStamp(), stamp);
    // Listing both sides never reorders in place.
    EXPECT_FALSE(list.Sort(nullptr, kSortBothSides | kSortBothSidesAnyway));
    C3DFaceList empty;
    EXPECT_FALSE(empty.Sort(nullptr, kSortByMaterial));
}

TEST(FaceSortTest, ChannelFacesAreReorderedWithTheGeometry) {
    C3DFaceList list;
    Build(list, {3, 1, 2});
    // Channel face i holds 10 + i; an unusable channel stays as it is.
    CDependentChannels* channels = CDependentChannels::Create();
    CUVWChannel* uv = new CUVWChannel;
    Fill(*uv->GetUVWFaceList(), {{10, 10, 10}, {11, 11, 11}, {12, 12, 12}});
    channels->AddChannel(uv);
    CUVWChannel* unusable = new CUVWChannel;
    Fill(*unusable->GetUVWFaceList(), {{10, 10, 10}, {11, 11, 11}, {12, 12, 12}});
    unusable->SetFlag(kChannelUnusable, true);
    channels->AddChannel(unusable);
    CGeomInfo context(&list, nullptr);
    context.SetChannels(channels, nullptr, 0);
    EXPECT_TRUE(list.Sort(&context, kSortByMaterial));
    EXPECT_EQ(Order(list), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(facelist_testing::AllFaces(*uv->GetFaceList()),
              (facelist_testing::Faces{{11, 11, 11}, {12, 12, 12}, {10, 10, 10}}));
    EXPECT_EQ(facelist_testing::FaceOf(*unusable->GetFaceList(), 0)[0], 10);
    DeleteMe(channels);
}

// A sort refused memory while it moved the faces, or a channel's, lost its
// order table (an int a face; a concatenating export sorts its merged mesh).
// Every refusal now keeps nothing.
TEST(FaceSortTest, RefusedReorderKeepsNothing) {
    ExpectEachRefusalKeepsNothing([] {
        C3DFaceList list;
        PartHolder<CDependentChannels> channels;
        CountedMemoryRefusal::Unrefused([&] {
            Build(list, {3, 1, 2, 1});
            channels.reset(CDependentChannels::Create());
            CUVWChannel* const uv = new CUVWChannel;
            Fill(*uv->GetUVWFaceList(), {{10, 10, 10}, {11, 11, 11}, {12, 12, 12}, {13, 13, 13}});
            channels->AddChannel(uv);
        });
        CGeomInfo context(&list, nullptr);
        context.SetChannels(channels.get(), nullptr, 0);
        return list.Sort(&context, kSortByMaterial);
    });
}

// Faces of two materials and of 3 to 6 corners, with a UV and a colour
// channel whose face i has the corners of face i. The index pools are
// tight, so that a larger face moving into a smaller one's place asks for
// a block in the middle of the moves.
struct TwoMaterialMesh {
    C3DFaceList faces;
    PartHolder<CDependentChannels> channels;
};

void FillTwoMaterialMesh(TwoMaterialMesh& mesh) {
    std::vector<unsigned int> const materials = {2, 1, 2, 1, 2, 1, 2, 1};
    std::vector<unsigned int> const corners = {3, 5, 4, 6, 3, 4, 5, 6};
    facelist_testing::Faces table;
    for (size_t i = 0; i < corners.size(); ++i) {
        table.emplace_back();
        for (unsigned int j = 0; j < corners[i]; ++j) table.back().push_back(static_cast<int>(10 * i + j));
    }
    Fill(mesh.faces, table);
    mesh.faces.FreeExtra();
    for (size_t i = 0; i < materials.size(); ++i)
        mesh.faces.GetFaceProperties(static_cast<unsigned int>(i))[1] = materials[i];
    mesh.channels.reset(CDependentChannels::Create());
    CChannel* const channels[] = {new CUVWChannel, new CVCChannel};
    for (CChannel* const channel : channels) {
        mesh.channels->AddChannel(channel);
        Fill(*channel->GetFaceList(), table);
        channel->GetFaceList()->FreeExtra();
    }
}

bool SortTwoMaterialMesh(TwoMaterialMesh& mesh) {
    CGeomInfo context(&mesh.faces, nullptr);
    context.SetChannels(mesh.channels.get(), nullptr, 0);
    return mesh.faces.Sort(&context, kSortByMaterial);
}

// Faces, their materials, and each channel's faces, position by position.
std::vector<facelist_testing::Faces> MeshState(TwoMaterialMesh const& mesh) {
    std::vector<facelist_testing::Faces> state = {facelist_testing::AllFaces(mesh.faces), {}};
    for (int i = 0; i < mesh.faces.GetSize(); ++i)
        state[1].push_back({static_cast<int>(mesh.faces.GetFrontMaterial(static_cast<unsigned int>(i)))});
    for (int c = 0; c < mesh.channels->GetSize(); ++c)
        state.push_back(facelist_testing::AllFaces(*(*mesh.channels)[c]->GetFaceList()));
    return state;
}

// A channel's reorder refused memory after the faces had moved left the
// faces sorted and that channel's faces not: UVs and colours on other faces
// than their own. A refusal while a list's own faces moved (a larger face
// growing its pool entry) left a face with another's record, and the sort
// table refused made the sort answer that there was nothing to sort.
// Refused, the sort now throws having moved nothing; ended, it has moved
// every list.
TEST(FaceSortTest, RefusedSortMovesEveryListOrNone) {
    TwoMaterialMesh sorted;
    FillTwoMaterialMesh(sorted);
    ASSERT_TRUE(SortTwoMaterialMesh(sorted));
    EXPECT_EQ(Order(sorted.faces), (std::vector<int>{10, 30, 50, 70, 0, 20, 40, 60}));
    ExpectEachRefusalLeavesItSound<TwoMaterialMesh>(FillTwoMaterialMesh, SortTwoMaterialMesh, MeshState, true);
    ExpectEachRefusalKeepsNothing([] {
        TwoMaterialMesh mesh;
        CountedMemoryRefusal::Unrefused([&] { FillTwoMaterialMesh(mesh); });
        return SortTwoMaterialMesh(mesh);
    });
}

}  // namespace
}  // namespace kelvane
