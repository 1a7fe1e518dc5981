// The contraction track record: the stored cell bytes, walks over a collapse,
// save and load, refusal of malformed bytes, renumbering, and growth when the
// allocator fails.
#include "Trelmor/Trelmor/TrackInfo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ExpectInvalidArg.h"
#include "HostWithoutReallocation.h"

namespace kelvane {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes BytesOf(CTrackContractions const& record) {
    unsigned long size = 0;
    unsigned char const* data = record.GetData(size);
    return data ? Bytes(data, data + size) : Bytes();
}

// One collapse with every kind of cell, in the order the reducer writes them.
void AppendEveryKind(CTrackContractions& record) {
    CTrackEdgeContraction* edge = record.GetNewEdgeContraction();
    ASSERT_NE(edge, nullptr);
    edge->m_x = 1.0f;
    edge->m_y = -2.0f;
    edge->m_z = 0.5f;
    edge->m_removedPoint = 0x01020304;
    edge->m_keptPoint = 7;
    record.GetNewTrackInvalidFace()->m_index = 9;
    CTrackFace* face = record.GetNewTrackFace();
    face->m_kindState |= 2;
    face->m_index = 10;
    CTrackChannelFace* channelFace = record.GetNewTrackChannelFace(0x60);
    channelFace->m_kindState |= 3;
    channelFace->m_uvIndex = 0x11;
    channelFace->m_channel = 1;
    CTrackNormalFace* normalFace = record.GetNewTrackNormalFace();
    normalFace->m_kindState |= 4;
    normalFace->m_normalIndex = 0x22;
    CTrackUVContraction* uv = record.GetNewUVContraction();
    uv->m_u = 1.0f;
    uv->m_v = 0.5f;
    uv->m_w = 0.0f;
    uv->m_uvPoint = 5;
    uv->m_channel = 2;
    CTrackNormalContraction* normal = record.GetNewNormalContraction();
    normal->m_z = 1.0f;
    normal->m_normal = 6;
    CTrackMoveDuplicatedPoint* duplicate = record.GetNewMoveDuplicatedPoint();
    duplicate->m_kindState |= 2;
    duplicate->m_index = 3;
}

TEST(TrackInfoTest, CellsHaveTheStoredLayout) {
    CTrackContractions record;
    ASSERT_TRUE(record.InitSize(3, 1));
    ASSERT_NO_FATAL_FAILURE(AppendEveryKind(record));
    Bytes const expected = {
        // edge contraction
        0x10, 0x00, 0x00, 0x00,  // kind 1, unused
        0x00, 0x00, 0x80, 0x3F,  // x 1.0
        0x00, 0x00, 0x00, 0xC0,  // y -2.0
        0x00, 0x00, 0x00, 0x3F,  // z 0.5
        0x04, 0x03, 0x02, 0x01,  // removed point 0x01020304
        0x07, 0x00, 0x00, 0x00,  // kept point 7
        // invalid face
        0x40, 0x00, 0x00, 0x00,  // kind 4, point count 0
        0x09, 0x00, 0x00, 0x00,  // face 9
        // face
        0x52, 0x00, 0x00, 0x00,  // kind 5, corner 0 held the removed point
        0x0A, 0x00, 0x00, 0x00,  // face 10
        // channel face
        0x63, 0x00, 0x00, 0x00,  // kind 6, corner 1
        0x11, 0x00, 0x00, 0x00,  // texture-coordinate index 0x11
        0x01, 0x00, 0x00, 0x00,  // channel 1, unused
        // normal face
        0x74, 0x00, 0x00, 0x00,  // kind 7, corner 2
        0x22, 0x00, 0x00, 0x00,  // normal index 0x22
        // UV contraction
        0x20, 0x00, 0x00, 0x00,  // kind 2
        0x00, 0x00, 0x80, 0x3F,  // u 1.0
        0x00, 0x00, 0x00, 0x3F,  // v 0.5
        0x00, 0x00, 0x00, 0x00,  // w 0.0
        0x05, 0x00, 0x00, 0x00,  // texture-coordinate point 5
        0x02, 0x00, 0x00, 0x00,  // channel 2, unused
        // normal contraction
        0x30, 0x00, 0x00, 0x00,  // kind 3
        0x00, 0x00, 0x00, 0x00,  // x 0.0
        0x00, 0x00, 0x00, 0x00,  // y 0.0
        0x00, 0x00, 0x80, 0x3F,  // z 1.0
        0x06, 0x00, 0x00, 0x00,  // normal 6
        // duplicated point
        0x82, 0x00, 0x00, 0x00,  // kind 8, duplicate of the removed point
        0x03, 0x00, 0x00, 0x00,  // point 3
    };
    EXPECT_EQ(BytesOf(record), expected);
    EXPECT_EQ(record.GetContractionsNbr(), 1u);
    EXPECT_EQ(record.GetNumberOfInvalidFaces(), 1u);
}

TEST(TrackInfoTest, EmptyRecord) {
    CTrackContractions record;
    unsigned long size = 99;
    EXPECT_EQ(record.GetData(size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(record.GetContractionsNbr(), 0u);
    EXPECT_EQ(record.GetNumberOfInvalidFaces(), 0u);
    EXPECT_EQ(record.GetStaticFaceNbr(), -1);
    record.InitStaticElements(12, 34);
    EXPECT_EQ(record.GetStaticFaceNbr(), 12);
    EXPECT_EQ(record.GetStaticPointNbr(), 34);
    EXPECT_TRUE(record.InitFromData(&size, 0));
    EXPECT_EQ(record.GetContractionsNbr(), 0u);
}

// Collapse 0: edge, invalid face 4, face 5; collapse 1: edge alone; collapse 2:
// edge, invalid faces 8 and 6, normal face.
struct ThreeCollapses {
    ThreeCollapses() {
        record.InitSize(0, 0);  // starts without room: every cell grows the buffer
        Edge(10, 1);
        record.GetNewTrackInvalidFace()->m_index = 4;
        record.GetNewTrackFace()->m_index = 5;
        Edge(11, 2);
        Edge(12, 3);
        record.GetNewTrackInvalidFace()->m_index = 8;
        record.GetNewTrackInvalidFace()->m_index = 6;
        record.GetNewTrackNormalFace()->m_normalIndex = 1;
    }
    void Edge(uint32_t removed, uint32_t kept) {
        CTrackEdgeContraction* edge = record.GetNewEdgeContraction();
        edge->m_removedPoint = removed;
        edge->m_keptPoint = kept;
    }
    std::vector<unsigned int> Kinds(unsigned int collapse, bool backward) {
        std::vector<unsigned int> kinds;
        CTrackEdgeContraction* edge = record.GetEdgeContraction(collapse);
        if (backward) {
            for (CTrackInfo* c = record.GetLastCell(edge); c; c = record.GetPrevCell(c))
                kinds.push_back(c->GetKind());
        } else {
            for (CTrackInfo* c = record.GetFirstCell(edge); c; c = record.GetNextCell(c))
                kinds.push_back(c->GetKind());
        }
        return kinds;
    }
    CTrackContractions record;
};

TEST(TrackInfoTest, WalksOneCollapseBothWays) {
    ThreeCollapses r;
    using K = std::vector<unsigned int>;
    EXPECT_EQ(r.record.GetContractionsNbr(), 3u);
    EXPECT_EQ(r.Kinds(0, false), (K{4, 5}));
    EXPECT_EQ(r.Kinds(0, true), (K{5, 4}));
    EXPECT_EQ(r.Kinds(1, false), K{});  // followed directly by the next edge cell
    EXPECT_EQ(r.Kinds(1, true), K{});
    EXPECT_EQ(r.Kinds(2, false), (K{4, 4, 7}));  // last collapse: ends at the used bytes
    EXPECT_EQ(r.Kinds(2, true), (K{7, 4, 4}));
    EXPECT_EQ(r.record.GetPrevCell(nullptr), nullptr);  // stays at the first cell
    EXPECT_EQ(r.record.GetEdgeContraction(3), r.record.GetEdgeContraction(0));
    EXPECT_EQ(r.record.GetEdgeContraction(1)->m_removedPoint, 11u);
    EXPECT_EQ(r.record.GetNumberOfInvalidFaces(), 3u);
    // GetNextTrackInfo crosses collapses; only the end stops it.
    int cells = 0;
    for (CTrackInfo* c = r.record.GetEdgeContraction(0); c; c = r.record.GetNextTrackInfo(c))
        ++cells;
    EXPECT_EQ(cells, 8);
}

TEST(TrackInfoTest, StaticCountsComeFromTheLastCollapse) {
    ThreeCollapses r;
    r.record.SetCurrentContraction(2);  // replayed to the last collapse
    r.record.InitStaticElements(100, 200);
    EXPECT_EQ(r.record.GetStaticPointNbr(), 3);  // its kept point
    EXPECT_EQ(r.record.GetStaticFaceNbr(), 6);   // the smallest face it removes
    r.record.SetCurrentContraction(1);
    r.record.InitStaticElements(100, 200);
    EXPECT_EQ(r.record.GetStaticPointNbr(), 12);  // its removed point
}

TEST(TrackInfoTest, UpdateIndexRenumbersFacesAndPoints) {
    ThreeCollapses r;
    CXArray<unsigned int> faces;
    CXArray<unsigned int> points;
    for (unsigned int i = 0; i < 9; ++i)
        faces.Add(100 + i);
    for (unsigned int i = 0; i < 13; ++i)
        points.Add(50 - i);
    r.record.UpdateIndex(faces, points);
    CTrackEdgeContraction* edge = r.record.GetEdgeContraction(0);
    EXPECT_EQ(edge->m_removedPoint, 40u);
    EXPECT_EQ(edge->m_keptPoint, 49u);
    CTrackInfo* cell = r.record.GetFirstCell(edge);
    EXPECT_EQ(static_cast<CTrackIndexCell*>(cell)->m_index, 104u);
    EXPECT_EQ(static_cast<CTrackIndexCell*>(r.record.GetNextCell(cell))->m_index, 105u);
    CTrackInfo* last = r.record.GetLastCell(r.record.GetEdgeContraction(2));
    EXPECT_EQ(static_cast<CTrackNormalFace*>(last)->m_normalIndex, 1u);  // normal indexes are not renumbered
    EXPECT_EQ(r.record.GetStaticFaceNbr(), 106);
    EXPECT_EQ(r.record.GetStaticPointNbr(), 38);  // removed point 12 of the last collapse

    CXArray<unsigned int> shortMap;
    shortMap.Add(0);
    EXPECT_INVALID_ARG(r.record.UpdateIndex(shortMap, points));
}

TEST(TrackInfoTest, SavedBytesLoadWithTheSameCollapsesAndOffsets) {
    std::mt19937 random(140);
    CTrackContractions record;
    ASSERT_TRUE(record.InitSize(30, 2));
    unsigned int const kindsAfterEdge[] = {2, 3, 4, 5, 7, 8};
    for (int collapse = 0; collapse < 300; ++collapse) {
        record.GetNewEdgeContraction()->m_keptPoint = static_cast<uint32_t>(collapse);
        for (unsigned int n = random() % 5; n > 0; --n) {
            CTrackIndexCell cell{};
            cell.m_kindState = static_cast<uint8_t>(kindsAfterEdge[random() % 6] << 4);
            cell.m_index = random();
            unsigned char raw[24] = {};
            std::memcpy(raw, &cell, sizeof(cell));
            ASSERT_TRUE(record.AddCell(reinterpret_cast<CTrackInfo*>(raw)));
        }
    }
    ASSERT_TRUE(record.AddCell(record.GetEdgeContraction(7)));  // a cell of its own buffer
    record.FreeExtra();
    Bytes const saved = BytesOf(record);
    EXPECT_EQ(saved.size(), record.GetDataSize());

    CTrackContractions loaded;
    ASSERT_TRUE(loaded.InitFromData(saved.data(), saved.size()));
    ASSERT_EQ(loaded.GetContractionsNbr(), 301u);
    EXPECT_EQ(BytesOf(loaded), saved);
    unsigned long size = 0;
    unsigned char* const savedBase = record.GetData(size);
    unsigned char* const loadedBase = loaded.GetData(size);
    for (unsigned int i = 0; i < 301; ++i) {
        EXPECT_EQ(reinterpret_cast<unsigned char*>(loaded.GetEdgeContraction(i)) - loadedBase,
                  reinterpret_cast<unsigned char*>(record.GetEdgeContraction(i)) - savedBase)
            << "collapse " << i;
    }
    EXPECT_EQ(loaded.GetEdgeContraction(300)->m_keptPoint, 7u);
    EXPECT_EQ(loaded.GetNumberOfInvalidFaces(), record.GetNumberOfInvalidFaces());

    CTrackContractions sized;
    sized.InitSizeFrom(nullptr);
    EXPECT_EQ(sized.GetDataSize(), 0u);
    sized.InitSizeFrom(&loaded);
    EXPECT_EQ(sized.GetContractionsNbr(), 0u);
}

TEST(TrackInfoTest, InitFromDataRefusesMalformedBytes) {
    Bytes valid(24 + 8, 0);
    valid[0] = 0x10;
    valid[24] = 0x45;
    struct Row {
        char const* what;
        Bytes bytes;
    } const rows[] = {
        {"starts with a face cell", Bytes{0x50, 0, 0, 0, 1, 0, 0, 0}},
        {"kind 0 after the edge", [&] { Bytes b = valid; b[24] = 0x00; return b; }()},
        {"kind 9 after the edge", [&] { Bytes b = valid; b[24] = 0x90; return b; }()},
        {"kind 15 first", Bytes(24, 0xF0)},
        {"edge cell cut short", Bytes(valid.begin(), valid.begin() + 23)},
        {"last cell cut short", Bytes(valid.begin(), valid.end() - 1)},
        {"one stray byte", Bytes{0x10}},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        CTrackContractions record;
        ASSERT_TRUE(record.InitFromData(valid.data(), valid.size()));
        EXPECT_EQ(record.GetContractionsNbr(), 1u);
        EXPECT_FALSE(record.InitFromData(row.bytes.data(), row.bytes.size()));
        EXPECT_EQ(record.GetContractionsNbr(), 0u);
        EXPECT_EQ(record.GetDataSize(), 0u);
    }
    CTrackContractions record;
    EXPECT_FALSE(record.InitFromData(nullptr, 8));
    EXPECT_EQ(record.GetDataSize(), 0u);
}

TEST(TrackInfoTest, AddCellRefusesKindsOutsideOneToEight) {
    ThreeCollapses r;
    Bytes const before = BytesOf(r.record);
    EXPECT_FALSE(r.record.AddCell(nullptr));
    for (unsigned int kind : {0u, 9u, 10u, 15u}) {
        unsigned char cell[24] = {static_cast<unsigned char>(kind << 4)};
        EXPECT_FALSE(r.record.AddCell(reinterpret_cast<CTrackInfo*>(cell))) << kind;
        EXPECT_EQ(r.record.GetNewTrackChannelFace(static_cast<uint8_t>(kind << 4)), nullptr) << kind;
    }
    EXPECT_EQ(BytesOf(r.record), before);
    EXPECT_EQ(r.record.GetContractionsNbr(), 3u);
}

// The core allocator's host hook: block allocations numbered in
// [failFrom, failUntil) fail; object memory (exceptions) always comes through.
struct FailingAllocator {
    static inline int calls = 0;
    static inline int failFrom = 0;
    static inline int failUntil = 0;
    static inline std::vector<uint64_t> mallocSizes;

    static bool NextFails() {
        int const call = calls++;
        return call >= failFrom && call < failUntil;
    }
    static void* Allocate(uint64_t size, uint64_t kind) {
        if (kind == kMemNew)
            return std::malloc(size);
        if (kind == kMemMalloc)
            mallocSizes.push_back(size);
        if (NextFails())
            return nullptr;
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* pointer, uint64_t size) { return NextFails() ? nullptr : std::realloc(pointer, size); }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }

    FailingAllocator(int from, int until) {
        calls = 0;
        failFrom = from;
        failUntil = until;
        mallocSizes.clear();
        memoryCallbackNotify = MemoryCallbacks{Allocate, Reallocate, Release};
    }
    ~FailingAllocator() { memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr}; }
};

TEST(TrackInfoTest, GrowthTriesFortyThenTwentyThenTenPercent) {
    for (int failedTries : {0, 1, 2, 3}) {
        SCOPED_TRACE(failedTries);
        CTrackContractions record;
        ASSERT_TRUE(record.InitSize(30, 0));  // 10 collapses: 560 bytes, index room for 15
        ASSERT_NE(record.GetNewEdgeContraction(), nullptr);
        ASSERT_NE(record.GetNewEdgeContraction(), nullptr);
        for (int i = 0; i < 42; ++i)
            ASSERT_NE(record.GetNewTrackChannelFace(0x60), nullptr);
        ASSERT_EQ(record.GetDataSize(), 552u);  // one more edge cell needs room
        Bytes const before = BytesOf(record);
        CTrackInfo* added = nullptr;
        {
            FailingAllocator failing(0, failedTries);
            added = record.AddCell(record.GetEdgeContraction(0)) ? record.GetEdgeContraction(2) : nullptr;
        }
        uint64_t const tries[] = {560 + 224, 560 + 112, 560 + 56};
        std::vector<uint64_t> const expected(tries, tries + (failedTries < 3 ? failedTries + 1 : 3));
        EXPECT_EQ(FailingAllocator::mallocSizes, expected);
        if (failedTries < 3) {
            EXPECT_NE(added, nullptr);
            EXPECT_EQ(record.GetContractionsNbr(), 3u);
        } else {
            // Three failed tries: nothing appended, the record as it was.
            EXPECT_EQ(added, nullptr);
            EXPECT_EQ(record.GetContractionsNbr(), 2u);
            EXPECT_EQ(BytesOf(record), before);
        }
    }
}

// Whichever allocation fails first (buffer or collapse index), appending stops
// with null and what was recorded so far stays a valid record.
TEST(TrackInfoTest, AllocationFailureAtAnyGrowthEndsCleanly) {
    bool completed = false;
    for (int failAt = 0; failAt < 400 && !completed; ++failAt) {
        SCOPED_TRACE(failAt);
        auto record = std::make_unique<CTrackContractions>();
        unsigned int edges = 0;
        bool stopped = false;
        {
            FailingAllocator failing(failAt, 1 << 30);
            record->InitSize(3, 0);
            for (int collapse = 0; collapse < 200 && !stopped; ++collapse) {
                CTrackEdgeContraction* edge = record->GetNewEdgeContraction();
                if (!edge) {
                    stopped = true;
                    break;
                }
                ++edges;
                edge->m_keptPoint = edges;
                stopped = !record->GetNewTrackInvalidFace() || !record->GetNewTrackChannelFace(0x62);
            }
        }
        completed = !stopped;
        EXPECT_EQ(record->GetContractionsNbr(), edges);
        Bytes const bytes = BytesOf(*record);
        if (edges) {
            CTrackContractions reloaded;
            ASSERT_TRUE(reloaded.InitFromData(bytes.data(), bytes.size()));
            EXPECT_EQ(reloaded.GetContractionsNbr(), edges);
        }
        for (unsigned int i = 0; i < edges; ++i)
            ASSERT_EQ(record->GetEdgeContraction(i)->m_keptPoint, i + 1);
        // The reducer releases a record that could not grow.
        DeleteMe(record.release());
    }
    EXPECT_TRUE(completed);
}

// Trimming to the bytes used keeps the record whole, whether the allocator
// lets the buffer shrink, refuses, or has no reallocation (the record then
// copies): the cells, the walks and later growth.
TEST(TrackInfoTest, TrimKeepsTheRecordWhetherTheResizeSucceedsOrFails) {
    enum class Host { kResizes, kRefuses, kWithoutReallocation };
    for (Host const host : {Host::kResizes, Host::kRefuses, Host::kWithoutReallocation}) {
        SCOPED_TRACE(int(host));
        std::unique_ptr<HostWithoutReallocation> hostBlocks(
            host == Host::kWithoutReallocation ? new HostWithoutReallocation : nullptr);
        CTrackContractions record;
        ASSERT_TRUE(record.InitSize(300, 0));  // room for 100 collapses, 12 used
        for (uint32_t collapse = 0; collapse < 12; ++collapse) {
            record.GetNewEdgeContraction()->m_keptPoint = collapse;
            record.GetNewTrackInvalidFace()->m_index = collapse + 100;
        }
        Bytes const before = BytesOf(record);
        if (host == Host::kWithoutReallocation) {
            record.FreeExtra();
        } else {
            FailingAllocator failing(0, host == Host::kRefuses ? 1 << 30 : 0);
            record.FreeExtra();
        }
        EXPECT_EQ(BytesOf(record), before);
        ASSERT_EQ(record.GetContractionsNbr(), 12u);
        for (uint32_t collapse = 0; collapse < 12; ++collapse)
            ASSERT_EQ(record.GetEdgeContraction(collapse)->m_keptPoint, collapse);
        CTrackEdgeContraction* added = record.GetNewEdgeContraction();
        ASSERT_NE(added, nullptr);
        added->m_keptPoint = 12;
        EXPECT_EQ(record.GetContractionsNbr(), 13u);
        EXPECT_EQ(record.GetDataSize(), before.size() + 24u);
        EXPECT_EQ(record.GetEdgeContraction(11)->m_keptPoint, 11u);
        EXPECT_EQ(record.GetEdgeContraction(12)->m_keptPoint, 12u);
    }
}

// Appending far past the first estimate gives the same record whoever holds
// the blocks: the C library (the buffer grows by a resize, large ones by
// remapping their pages), a host with a reallocation, or one without (each
// growth a new block and a copy). The collapses cross several growths, up to
// megabytes, past the size from which a block counts as large.
TEST(TrackInfoTest, GrowthKeepsTheRecordWhoeverHoldsTheBlocks) {
    enum class Host { kCLibrary, kWithReallocation, kWithoutReallocation };
    constexpr uint32_t kCollapses = 130000;
    Bytes reference;
    for (Host const host : {Host::kCLibrary, Host::kWithReallocation, Host::kWithoutReallocation}) {
        SCOPED_TRACE(int(host));
        std::unique_ptr<FailingAllocator> withReallocation(host == Host::kWithReallocation ? new FailingAllocator(0, 0)
                                                                                           : nullptr);
        std::unique_ptr<HostWithoutReallocation> withoutReallocation(
            host == Host::kWithoutReallocation ? new HostWithoutReallocation : nullptr);
        CTrackContractions record;
        ASSERT_TRUE(record.InitSize(30, 0));  // room for 10 collapses
        std::mt19937 random(7);
        for (uint32_t collapse = 0; collapse < kCollapses; ++collapse) {
            CTrackEdgeContraction* edge = record.GetNewEdgeContraction();
            ASSERT_NE(edge, nullptr);
            edge->m_keptPoint = collapse;
            edge->m_removedPoint = static_cast<uint32_t>(random());
            for (auto face = random() % 4; face > 0; --face)
                record.GetNewTrackInvalidFace()->m_index = static_cast<uint32_t>(random());
        }
        ASSERT_EQ(record.GetContractionsNbr(), kCollapses);
        for (uint32_t collapse = 0; collapse < kCollapses; collapse += 997)
            ASSERT_EQ(record.GetEdgeContraction(collapse)->m_keptPoint, collapse);
        Bytes const bytes = BytesOf(record);
        EXPECT_GT(bytes.size(), 4u << 20);
        if (host == Host::kCLibrary)
            reference = bytes;
        else
            EXPECT_EQ(bytes, reference);
    }
}

}  // namespace
}  // namespace kelvane
