#include "3DModule/IO/Lxo/LxoIo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "3DModule/3DGeomObject.h"
#include "3DModule/3DGroup.h"
#include "3DModule/3DKeyframe.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/MaterialMap.h"
#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/DependentChannels.h"
#include "3DModule/FaceList.h"
#include "3DModule/IO/FormatTestTools.h"
#include "3DModule/IO/Lxo/LxoLoader.h"
#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "3DModule/UVWChannel.h"
#include "3DModule/IO/RefusedReads.h"
#include "LiveBlockCount.h"
#include "ScratchFolder.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {
namespace {

using namespace lxotest;
using format_testing::allNodes;
using format_testing::findNode;
using format_testing::LoadedFormatModule;
using format_testing::ReadResult;
using format_testing::ReadScene;
using format_testing::ReadThroughManager;

std::string visible(const char* value) { return sub("CHAN", vx(0) + u16(3) + s0(value)); }
std::string vector(const char* name, float x, float y, float z) {
    return sub("CHNV", s0(name) + u16(2) + u16(3) + s0("X") + f32(x) + s0("Y") + f32(y) + s0("Z") + f32(z));
}

// A square of four points as one quad and one two-corner polygon, a UV map
// that misses point 3 and gives point 0 its own value in the quad, and a
// mesh item with three instances.
std::string meshFile() {
    std::string points;
    for (int i = 0; i < 4; ++i)
        points += f32(float(i & 1)) + f32(float(i >> 1)) + f32(1);
    std::string uv = id("TXUV") + u16(2) + s0("Texture");
    for (int i = 0; i < 3; ++i)
        uv += vx(uint32_t(i)) + f32(0.5f) + f32(0.25f);
    return chunk("CHNM", u32(1) + s0("visible")) + layer(0x10) + chunk("PNTS", points) +
           chunk("POLS", id("FACE") + u16(4) + vx(0) + vx(1) + vx(3) + vx(2) + u16(2) + vx(0) + vx(7)) +
           chunk("VMAP", uv) + chunk("VMAD", id("TXUV") + u16(2) + s0("Texture") + vx(0) + vx(0) + f32(0.9f) + f32(0.1f)) +
           item("mesh", "Square", 0x10, link("meshInst", 0x11) + link("meshInst", 0x12) + link("meshInst", 0x13)) +
           item("meshInst", "A", 0x11) + item("meshInst", "B", 0x12) + item("meshInst", "C", 0x13);
}

class LxoIoTest : public ::testing::Test {
protected:
    ReadResult read(const std::string& bytes, uint32_t flags = 0) {
        const std::string path = folder / "file.lxo";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return ReadScene<CLxoIo>(path, flags);
    }
    ScratchFolder folder;
};

TEST_F(LxoIoTest, InstancesShareTheLayerAfterTheFirstCopy) {
    ReadResult r = read(lxo(meshFile()));
    ASSERT_NE(r.scene, nullptr);
    EXPECT_EQ(r.scene->GetUnit(), 5u);
    EXPECT_EQ(r.scene->GetScaleFactor(), 100.0);
    C3DSceneNode* nodes[4] = {findNode(*r.scene, "Square"), findNode(*r.scene, "A"), findNode(*r.scene, "B"),
                              findNode(*r.scene, "C")};
    for (C3DSceneNode* node : nodes)
        ASSERT_NE(node, nullptr);
    C3DBaseObject* objects[4];
    for (int i = 0; i < 4; ++i)
        objects[i] = nodes[i]->GetBaseObject();
    void* geometry = objects[0]->GetCustomData().GetPtr(kLxoGeometryProperty);
    EXPECT_NE(geometry, nullptr);
    for (C3DBaseObject* object : objects)
        EXPECT_EQ(object->GetCustomData().GetPtr(kLxoGeometryProperty), geometry);
    // The mesh and the first instance hold their own copies; the others share the first instance's.
    EXPECT_NE(objects[0], objects[1]);
    EXPECT_EQ(objects[2], objects[1]);
    EXPECT_EQ(objects[3], objects[1]);

    auto* mesh = dynamic_cast<C3DObject*>(objects[0]);
    ASSERT_NE(mesh, nullptr);
    C3DFaceList& faces = *mesh->GetFaceList();
    ASSERT_EQ(faces.GetSize(), 2);
    EXPECT_EQ(faces.GetFaceFlags(0) & kFaceDegenerate, 0u);
    // Two corners, and a corner past the points: flagged, never handed on.
    EXPECT_NE(faces.GetFaceFlags(1) & kFaceDegenerate, 0u);
    int count = 0;
    const int* corners = faces.GetFaceIndexes(1, count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(corners[1], 0);
    ASSERT_NE(mesh->GetChannels(), nullptr);
    ASSERT_EQ(mesh->GetChannels()->GetChannelsNumber(kChannelUVW, false), 1);
    auto* uv = dynamic_cast<CUVWChannel*>((*mesh->GetChannels())[0]);
    ASSERT_NE(uv, nullptr);
    CXTString<char> name;
    EXPECT_TRUE(uv->GetCustomData().GetString(kLxoMapNameProperty, name, ""));
    EXPECT_STREQ(name.GetString(), "Texture");
    // No texture names the map: usable UVW channels (none yet) + 50.
    EXPECT_EQ(uv->GetChannelID(), 50u);
    // The quad's corner at point 0 takes the polygon's own value; point 3 has none.
    CUVWPointList& values = *uv->GetUVWPointList();
    ASSERT_GE(values.GetCount(), 3);
    EXPECT_FLOAT_EQ(values[0].u, 0.9f);
    EXPECT_FLOAT_EQ(values[0].v, -0.1f);
    EXPECT_FLOAT_EQ(values[1].u, 0.5f);
    EXPECT_NE(uv->GetFaceList()->GetFaceFlags(0) & 0x2, 0u);
    EXPECT_NE(uv->GetFaceList()->GetFaceFlags(1) & kFaceDegenerate, 0u);
}

TEST_F(LxoIoTest, ItemsWithoutGeometryBecomeGroups) {
    const std::string file = lxo(chunk("CHNM", u32(1) + s0("visible")) +
                                 item("groupLocator", "Top", 0x1, visible("allOff")) +
                                 item("locator", "Child", 0x2, link("parent", 0x1)) +
                                 item("locator", "Off", 0x3, visible("off")) +
                                 item("locator", "Below", 0x4, link("parent", 0x3)) +
                                 item("translation", "T", 0x5, link("xfrmcore", 0x2) + vector("pos", 1, 2, 3)));
    ReadResult r = read(file);
    ASSERT_NE(r.scene, nullptr);
    const std::vector<C3DSceneNode*> nodes = allNodes(*r.scene);
    ASSERT_EQ(nodes.size(), 4u);
    for (C3DSceneNode* node : nodes) {
        EXPECT_NE(dynamic_cast<C3DGroup*>(node->GetBaseObject()), nullptr);
        EXPECT_EQ(node->GetBaseObject()->GetCustomData().GetPtr(kLxoGeometryProperty), nullptr);
    }
    // "allOff" hides the subtree, "off" only the item.
    EXPECT_TRUE(findNode(*r.scene, "Top")->IsFlagSet(kNodeHidden));
    EXPECT_TRUE(findNode(*r.scene, "Child")->IsFlagSet(kNodeHidden));
    EXPECT_TRUE(findNode(*r.scene, "Off")->IsFlagSet(kNodeHidden));
    EXPECT_FALSE(findNode(*r.scene, "Below")->IsFlagSet(kNodeHidden));
    EXPECT_EQ(CTree::GetParent(findNode(*r.scene, "Child")), findNode(*r.scene, "Top"));
    EXPECT_EQ(findNode(*r.scene, "Child")->GetKeyNbr(kKeyMatrix), 1u);
    EXPECT_EQ(findNode(*r.scene, "Top")->GetKeyNbr(kKeyMatrix), 0u);
}

// An item name longer than the reader keeps is cut before the character
// the cut would split, so the node's name stays UTF-8.
TEST_F(LxoIoTest, LongItemNameIsCutBetweenCharacters) {
    std::string emoji;
    for (int i = 0; i < 500; ++i)
        emoji += "\xF0\x9F\x98\x80";  // four bytes each: 1,023 kept bytes split the 256th
    ReadResult r = read(lxo(item("locator", emoji.c_str(), 0x1)));
    ASSERT_NE(r.scene, nullptr);
    const std::vector<C3DSceneNode*> nodes = allNodes(*r.scene);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(std::string(nodes[0]->GetName().GetString()), emoji.substr(0, 255 * 4));
}

TEST_F(LxoIoTest, LoopedParentsAreCut) {
    const std::string file = lxo(chunk("CHNM", u32(1) + s0("visible")) +
                                 item("locator", "A", 0x1, link("parent", 0x2) + visible("allOff")) +
                                 item("locator", "B", 0x2, link("parent", 0x1)));
    ReadResult r = read(file);
    ASSERT_NE(r.scene, nullptr);
    C3DSceneNode* a = findNode(*r.scene, "A");
    C3DSceneNode* b = findNode(*r.scene, "B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(allNodes(*r.scene).size(), 2u);
    EXPECT_TRUE(CTree::GetParent(a) == b || CTree::GetParent(b) == a);
}

// Pins the parent links and the hiding by "allOff" ancestors through loops,
// tails into loops and chains, whatever order the items are linked in.
TEST_F(LxoIoTest, ParentLinksAndAllOffThroughLoopsAndChains) {
    const struct {
        const char* name;
        uint32_t parent;  // 0: none
        const char* visibility;
        bool hidden;
    } items[] = {
        // A loop with an "allOff" member hides the whole loop and what hangs below it.
        {"A", 0x3, "default", true}, {"B", 0x1, "default", true}, {"C", 0x2, "allOff", true},
        {"D", 0x1, "default", true}, {"E", 0x4, "default", true},
        // A loop without one hides nothing; "off" hides only its item.
        {"F", 0x7, "off", true}, {"G", 0x6, "default", false}, {"H", 0x6, "default", false},
        // A chain below an "allOff" item; a parent that is no item; a parent that is the item itself.
        {"I", 0, "allOff", true}, {"J", 0x9, "default", true}, {"K", 0xA, "default", true},
        {"L", 0x99, "default", false}, {"M", 0xD, "default", false},
    };
    std::string body = chunk("CHNM", u32(1) + s0("visible"));
    // Listed from the last item to the first, so children often come before their parents.
    for (uint32_t i = uint32_t(std::size(items)); i-- > 0;)
        body += item("locator", items[i].name, i + 1,
                     (items[i].parent ? link("parent", items[i].parent) : std::string()) +
                         visible(items[i].visibility));
    ReadResult r = read(lxo(body));
    ASSERT_NE(r.scene, nullptr);
    ASSERT_EQ(allNodes(*r.scene).size(), std::size(items));
    size_t cut = 0;
    for (const auto& it : items) {
        C3DSceneNode* node = findNode(*r.scene, it.name);
        ASSERT_NE(node, nullptr) << it.name;
        EXPECT_EQ(node->IsFlagSet(kNodeHidden), it.hidden) << it.name;
        CTreeNode* parent = CTree::GetParent(node);
        C3DSceneNode* wanted = it.parent && it.parent <= std::size(items) ? findNode(*r.scene, items[it.parent - 1].name)
                                                                           : nullptr;
        if (parent == r.scene->GetRoot())
            cut += wanted != nullptr;
        else
            EXPECT_EQ(parent, wanted) << it.name;
        // Every node hangs from the root.
        size_t depth = 0;
        for (CTreeNode* up = node; up && up != r.scene->GetRoot(); up = CTree::GetParent(up))
            ASSERT_LT(++depth, std::size(items)) << it.name;
    }
    // One link per loop is cut: A-B-C, F-G and M itself.
    EXPECT_EQ(cut, 3u);
}

// Random parent links (to none, to a missing item, to the item itself,
// round loops) and visibilities. A node is hidden when its item is "off" or
// "allOff" or an item above it in the file (round a loop too) is "allOff";
// it hangs from its item's parent unless that parent's chain comes back to
// it, and then one node of each loop goes under the root.
TEST_F(LxoIoTest, RandomParentLinksAndVisibilities) {
    std::mt19937 random(11);
    const char* const kVisibility[] = {"on", "off", "allOff"};
    for (int round = 0; round < 300; ++round) {
        const int count = 1 + int(random() % 12);
        std::vector<int> parent(size_t(count), -1);
        std::vector<int> visibility(size_t(count), 0);
        std::string items = chunk("CHNM", u32(1) + s0("visible"));
        for (int i = 0; i < count; ++i) {
            parent[size_t(i)] = int(random() % uint32_t(count + 2)) - 1;  // -1: none, count: missing
            visibility[size_t(i)] = int(random() % 3);
            std::string subs = visible(kVisibility[visibility[size_t(i)]]);
            if (parent[size_t(i)] >= 0)
                subs += link("parent", 0x100 + uint32_t(parent[size_t(i)]));
            items += item("locator", ("N" + std::to_string(i)).c_str(), 0x100 + uint32_t(i), subs);
        }
        ReadResult r = read(lxo(items));
        ASSERT_NE(r.scene, nullptr);
        auto const up = [&](int i) { return parent[size_t(i)] < count ? parent[size_t(i)] : -1; };
        std::set<int> loops;  // each loop by its smallest item
        int cut = 0;
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", item " + std::to_string(i));
            bool hidden = visibility[size_t(i)] > 0;
            bool onLoop = false;
            int smallest = i;
            int at = up(i);
            for (int step = 0; step < count && at >= 0; ++step, at = up(at)) {
                hidden = hidden || visibility[size_t(at)] == 2;
                onLoop = onLoop || at == i;
                smallest = std::min(smallest, at);
            }
            C3DSceneNode* node = findNode(*r.scene, ("N" + std::to_string(i)).c_str());
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->IsFlagSet(kNodeHidden), hidden);
            CTreeNode* const above = CTree::GetParent(node);
            CTreeNode* const expected =
                up(i) < 0 ? r.scene->GetRoot() : findNode(*r.scene, ("N" + std::to_string(up(i))).c_str());
            if (onLoop) {
                loops.insert(smallest);
                cut += above == r.scene->GetRoot() ? 1 : 0;
                EXPECT_TRUE(above == expected || above == r.scene->GetRoot());
            } else {
                EXPECT_EQ(above, expected);
            }
        }
        EXPECT_EQ(cut, int(loops.size())) << "round " << round;
    }
}

std::string stringChannel(const char* name, const char* value) { return sub("CHNS", s0(name) + s0(value)); }

// Two textured materials on two polygons, one bare tag, and a mesh whose UV
// maps are the texture's and another one.
TEST_F(LxoIoTest, MaterialsTexturesAndUVChannels) {
    std::string points;
    for (int i = 0; i < 4; ++i)
        points += f32(float(i & 1)) + f32(float(i >> 1)) + f32(0);
    auto uvMap = [](const char* name) {
        std::string body = id("TXUV") + u16(2) + s0(name);
        for (int i = 0; i < 4; ++i)
            body += vx(uint32_t(i)) + f32(0.5f) + f32(0.5f);
        return chunk("VMAP", body);
    };
    auto material = [](uint32_t id, const char* tag, const char* file) {
        return item("mask", tag, id, stringChannel("ptag", tag)) +
               item("videoStill", "Still", id + 1, stringChannel("filename", file)) +
               item("txtrLocator", "Locator", id + 2, stringChannel("uvMap", "Texture")) +
               item("imageMap", "Map", id + 3, link("parent", id) + link("shadeLoc", id + 1) +
                                                   link("shadeLoc", id + 2) + stringChannel("effect", "diffColor"));
    };
    const std::string file =
        lxo(chunk("TAGS", s0("Red") + s0("Green") + s0("Blue")) + layer(0x10) + chunk("PNTS", points) +
            chunk("POLS", id("FACE") + u16(3) + vx(0) + vx(1) + vx(2) + u16(3) + vx(1) + vx(3) + vx(2)) +
            chunk("PTAG", id("MATR") + vx(0) + u16(0) + vx(1) + u16(1)) +
            chunk("TTGS", u32(xFourCC("MATR")) + s0("Blue")) + uvMap("Texture") + uvMap("Other") +
            material(0x20, "Red", "asset:maps\\wood.png") + material(0x30, "Green", "Disk:maps\\stone.png") +
            item("mesh", "Plane", 0x10));
    ReadResult r = read(file);
    ASSERT_NE(r.scene, nullptr);
    std::vector<std::string> names;
    std::vector<std::string> textures;
    for (unsigned int pos = r.scene->GetFirstMaterial(); pos != kHashNoPosition;) {
        C3DMaterial* material = r.scene->GetNextMaterial(pos);
        names.push_back(material->GetName().GetString());
        if (CMaterialMap* map = material->GetDiffuseMaps()) {
            CXTString<char> texture;
            map->GetFileName(texture);
            textures.push_back(texture.GetString());
            // Each UV channel claims the maps of its polygons' materials: the last one, "Other", wins.
            EXPECT_EQ(map->GetChannelID(true), 51u);
        }
    }
    std::sort(names.begin(), names.end());
    std::sort(textures.begin(), textures.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Blue", "Green", "Red"}));
    EXPECT_EQ(textures, (std::vector<std::string>{"./maps/wood.png", "Disk:/maps/stone.png"}));
    auto* mesh = dynamic_cast<C3DObject*>(findNode(*r.scene, "Plane")->GetBaseObject());
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->GetChannels()->GetChannelsNumber(kChannelUVW, false), 2);
    // The texture's map keeps its number; the other takes usable UVW channels + 50.
    EXPECT_EQ((*mesh->GetChannels())[0]->GetChannelID(), 0u);
    EXPECT_EQ((*mesh->GetChannels())[1]->GetChannelID(), 51u);
}

// Points without polygons give the mesh item no node; its children go to the root.
TEST_F(LxoIoTest, LayerWithoutPolygonsGivesNoNode) {
    const std::string file = lxo(layer(0x10) + chunk("PNTS", f32(0) + f32(0) + f32(0)) + item("mesh", "Dots", 0x10) +
                                 item("locator", "Child", 0x2, link("parent", 0x10)));
    ReadResult r = read(file);
    ASSERT_NE(r.scene, nullptr);
    EXPECT_EQ(findNode(*r.scene, "Dots"), nullptr);
    C3DSceneNode* child = findNode(*r.scene, "Child");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(CTree::GetParent(child), r.scene->GetRoot());
}

// Rotation about one axis (0 X, 1 Y, 2 Z) for column vectors, written out.
std::array<std::array<double, 3>, 3> AxisRotation(int axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    std::array<std::array<double, 3>, 3> m{};
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m[axis][axis] = 1;
    m[a][a] = c;
    m[a][b] = -s;
    m[b][a] = s;
    m[b][b] = c;
    return m;
}

TEST_F(LxoIoTest, EveryRotationOrder) {
    // Order name and the axes its three turns take, first to last.
    const struct {
        const char* name;
        int axes[3];
    } orders[] = {{"", {0, 1, 2}},    {"xyz", {2, 1, 0}}, {"xzy", {1, 2, 0}}, {"yxz", {2, 0, 1}},
                  {"yzx", {0, 2, 1}}, {"zxy", {1, 0, 2}}, {"zyx", {0, 1, 2}}};
    const double angles[3] = {0.3, 0.5, 0.7};
    std::string items = chunk("CHNM", u32(1) + s0("order"));
    for (uint32_t i = 0; i < 7; ++i) {
        const std::string name = "N" + std::to_string(i);
        items += item("locator", name.c_str(), 0x100 + i);
        std::string rotation = link("xfrmcore", 0x100 + i);
        if (*orders[i].name)
            rotation += sub("CHAN", vx(0) + u16(3) + s0(orders[i].name));
        items += item("rotation", "R", 0x200 + i,
                      rotation + vector("rot", float(angles[0]), float(angles[1]), float(angles[2])));
    }
    ReadResult r = read(lxo(items));
    ASSERT_NE(r.scene, nullptr);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        std::array<std::array<double, 3>, 3> expected{};
        for (int d = 0; d < 3; ++d)
            expected[d][d] = 1;
        for (int axis : orders[i].axes) {
            // The matrix class turns clockwise for a positive angle: its turn by the
            // negated angle is the counter-clockwise turn by the file's angle.
            const auto step = AxisRotation(axis, angles[axis]);
            std::array<std::array<double, 3>, 3> product{};
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    for (int k = 0; k < 3; ++k)
                        product[row][col] += expected[row][k] * step[k][col];
            expected = product;
        }
        C3DSceneNode* node = findNode(*r.scene, "N" + std::to_string(i));
        ASSERT_NE(node, nullptr);
        auto* key = dynamic_cast<C3DMatrixKey*>(node->CreateKey(0, kKeyMatrix, 0));
        ASSERT_NE(key, nullptr);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(key->ToMatrix().m[row][col], expected[row][col], 1e-5) << row << col;
    }
}

// The memory hooks, refusing every block of one size; live counts the
// blocks given out less those released while they are installed.
struct RefusedBlockSize {
    static inline uint64_t refused = 0;
    static inline int64_t live = 0;
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (size == refused)
            return nullptr;
        void* const block = kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
        live += block ? 1 : 0;
        return block;
    }
    static void* Reallocate(void* block, uint64_t size) {
        if (size == refused)
            return nullptr;
        void* const moved = std::realloc(block, size);
        live += !block && moved ? 1 : 0;
        return moved;
    }
    static void Release(void* block, uint64_t) {
        live -= block ? 1 : 0;
        std::free(block);
    }
    explicit RefusedBlockSize(uint64_t size) {
        refused = size;
        live = 0;
        memoryCallbackNotify = {&Allocate, &Reallocate, &Release};
    }
    ~RefusedBlockSize() { memoryCallbackNotify = {nullptr, nullptr, nullptr}; }
};

// Memory refused to a layer's points failed the read as bad data (-3); it
// now fails with the out-of-memory code (-4).
TEST_F(LxoIoTest, RefusedMemoryGivesTheOutOfMemoryCode) {
    std::string points;
    for (int i = 0; i < 1001; ++i)
        points += f32(float(i)) + f32(float(i % 2)) + f32(0);
    const std::string file = lxo(layer(0x10) + chunk("PNTS", points) +
                                 chunk("POLS", id("FACE") + u16(3) + vx(0) + vx(1) + vx(2)) +
                                 item("mesh", "Strip", 0x10));
    ASSERT_NE(read(file).scene, nullptr);
    ReadResult r;
    {
        RefusedBlockSize const refusal(points.size());
        r = read(file);
    }
    EXPECT_EQ(r.scene, nullptr);
    EXPECT_EQ(r.error, kIoOutOfMemory);
}

// Memory refused to a layer's polygon array fails the read with -4; the
// memory exception the refusal raised stayed registered with the thread, so
// each such read left its blocks behind (a second refusal on the thread
// dropped the first's unreleased). A read after a first one gives back every
// block it takes.
TEST_F(LxoIoTest, RefusedPolygonRoomLeavesNothingBehind) {
    std::string points;
    for (int i = 0; i < 3; ++i)
        points += f32(float(i)) + f32(float(i % 2)) + f32(0);
    std::string polygons = id("FACE");
    for (int i = 0; i < 1100; ++i)  // enough for the first array's full room
        polygons += u16(3) + vx(0) + vx(1) + vx(2);
    const std::string file = lxo(layer(0x10) + chunk("PNTS", points) + chunk("POLS", polygons) +
                                 item("mesh", "Strip", 0x10));
    ASSERT_NE(read(file).scene, nullptr);
    RefusedBlockSize const refusal(1000 * sizeof(LXtPolyData));
    ReadResult first = read(file);
    EXPECT_EQ(first.scene, nullptr);
    EXPECT_EQ(first.error, kIoOutOfMemory);
    RefusedBlockSize::live = 0;
    ReadResult again = read(file);
    EXPECT_EQ(again.scene, nullptr);
    EXPECT_EQ(again.error, kIoOutOfMemory);
    EXPECT_EQ(RefusedBlockSize::live, 0);
}

TEST_F(LxoIoTest, CutFilesAndCancel) {
    const std::string full = lxo(meshFile());
    for (size_t length = 0; length < full.size(); ++length) {
        ReadResult r = read(full.substr(0, length));
        EXPECT_TRUE(r.scene != nullptr || r.error == kIoBadData) << length;
    }
    SetCancelThread(true, 0);
    ReadResult r = read(full);
    SetCancelThread(false, 0);
    EXPECT_EQ(r.scene, nullptr);
    EXPECT_EQ(r.error, kIoCancelled);
}

// ---- the corpus file through the loaded module ----------------------------------------------

class LxoIoModuleTest : public ::testing::Test {
protected:
    static ReadResult read(const std::string& path, uint32_t flags = 0) { return ReadThroughManager(path, flags); }
    ScratchFolder files;
    LoadedFormatModule module;
};

// The scene holds the loader (and the module) until it goes; the sanitizer
// build shows that releasing the scene frees the loader.
TEST_F(LxoIoModuleTest, KeptLoaderLivesWithTheScene) {
    const std::string path = files / "kept.lxo";
    std::ofstream(path, std::ios::binary) << lxo(meshFile());
    ReadResult kept = read(path, kImportKeepDocument);
    ASSERT_NE(kept.scene, nullptr) << kept.error;
    uint32_t fileClass = 0;
    auto* loader = static_cast<LxoLoader*>(kept.scene->GetParserData(fileClass, false));
    ASSERT_NE(loader, nullptr);
    EXPECT_EQ(fileClass, xFourCC("LXOI"));
    for (C3DSceneNode* node : allNodes(*kept.scene)) {
        void* geometry = node->GetBaseObject()->GetCustomData().GetPtr(kLxoGeometryProperty);
        LXtGeomData* own = nullptr;
        ASSERT_TRUE(loader->m_geometries.Find(0x10, own));
        EXPECT_EQ(geometry, own);
    }
    ReadResult plain = read(path);
    ASSERT_NE(plain.scene, nullptr);
    EXPECT_EQ(plain.scene->GetParserData(fileClass, false), nullptr);
}

TEST_F(LxoIoModuleTest, SphereWithVertexNormals) {
    const std::string path = std::string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "no corpus";
    ReadResult r = read(path);
    ASSERT_NE(r.scene, nullptr) << r.error;
    EXPECT_EQ(r.scene->GetUnit(), 5u);
    EXPECT_EQ(r.scene->GetScaleFactor(), 100.0);
    std::vector<C3DObject*> meshes;
    for (C3DSceneNode* node : allNodes(*r.scene))
        if (auto* mesh = dynamic_cast<C3DObject*>(node->GetBaseObject()))
            meshes.push_back(mesh);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0]->GetPointList()->GetCount(), 266);
    EXPECT_EQ(meshes[0]->GetFaceList()->GetSize(), 288);
    ASSERT_NE(meshes[0]->GetChannels(), nullptr);
    EXPECT_EQ(meshes[0]->GetChannels()->GetChannelsNumber(kChannelSpecNormal, false), 1);
    // Up-axis mode 1: the top-level node turns a quarter about X, so the file's Y becomes Z.
    C3DSceneNode* top = static_cast<C3DSceneNode*>(CTree::GetChild(r.scene->GetRoot()));
    ASSERT_NE(top, nullptr);
    // CreateKey hands back the key already at time 0.
    auto* key = dynamic_cast<C3DMatrixKey*>(top->CreateKey(0, kKeyMatrix, 0));
    ASSERT_NE(key, nullptr);
    EXPECT_NEAR(std::fabs(key->ToMatrix().m[2][1]), 1.0, 1e-6);
    EXPECT_NEAR(key->ToMatrix().m[1][1], 0.0, 1e-6);
}

// A read refused memory while the scene was built from the file's items let
// the exception out, leaving the loader, the scene and the object being made
// behind. Each refusal now fails the read with the out-of-memory code and
// keeps no block.
TEST_F(LxoIoTest, RefusedMemoryFailsTheReadWholeAndKeepsNothing) {
    const std::string path = folder / "file.lxo";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << lxo(meshFile());
    refusal_testing::ExpectEachRefusalFailsWhole<CLxoIo>(path);
    ExpectEachRefusalKeepsNothing([&] { return ReadScene<CLxoIo>(path).scene != nullptr; });
    const std::string corpusSphere = std::string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
    if (!std::filesystem::exists(corpusSphere))
        GTEST_SKIP() << "no corpus";
    const std::string sphere = folder / "sphere.lxo";  // a copy: the sweep reads it many times
    std::filesystem::copy_file(corpusSphere, sphere);
    refusal_testing::ExpectEachRefusalFailsWhole<CLxoIo>(sphere);
}

}  // namespace
}  // namespace kelvane
