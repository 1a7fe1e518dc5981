// Streamed multiresolution objects, fed by streams the producer writes from
// recorded reductions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "3DModule/3DFaceList.h"
#include "3DModule/3DPointList.h"
#include "3DModule/Channel.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/XMemoryMacros.h"
#include "Trelmor/Trelmor/MultiresolutionObject2.h"
#include "Trelmor/Trelmor/TrackInfo.h"
#include "tests/AllocationWatch.h"
#include "tests/Trelmor/Trelmor/MRStreamFixtures.h"

namespace kelvane {
namespace {

using mesh_testing::RecordedMesh;
using mesh_testing::StreamBytes;

// What a level shows: the first `points` positions, the first `faces` faces
// with their corners and, per corner, the texture coordinates it uses.
struct Level {
    // Equality is exact on floats and on order. Corner indexes are compared as numbers, so points
    // and faces must be numbered alike in both objects, while texture coordinates are compared by
    // value, so their numbering may differ.
    std::vector<float> positions;
    std::vector<int> corners;
    std::vector<float> uvs;
    bool operator==(Level const& o) const { return positions == o.positions && corners == o.corners && uvs == o.uvs; }
};

// Copies the level out of the live object, so a later change of level cannot alter it. Only the
// given counts are read, because the lists may hold more than the current level shows.
Level Snapshot(C3DGeomObject& object, int faces, int points) {
    Level out;
    C3DPointList& list = *object.GetPointList();
    for (int i = 0; i < points; ++i)
        out.positions.insert(out.positions.end(), {list[i].x, list[i].y, list[i].z});
    CFaceList* uvFaces = nullptr;
    CPointList* uvPoints = nullptr;
    // Both pointers stay null when the object has no such channel, and the texture part of the
    // result is then left empty.
    object.GetChannels()->GetChannelByIndex(0, uvFaces, uvPoints, kChannelUVW);
    for (int f = 0; f < faces; ++f) {
        int n = 0, m = 0;
        int const* corners = object.GetFaceList()->GetFaceIndexes(unsigned(f), n);
        int const* uv = uvFaces ? uvFaces->GetFaceIndexes(unsigned(f), m) : nullptr;
        for (int j = 0; j < n; ++j) {
            out.corners.push_back(corners[j]);
            // The second test covers a texture face with fewer corners than the mesh face; such
            // corners add nothing to the list.
            if (uv && j < m) {
                CUVWPoint const& value = (*static_cast<CUVWPointList*>(uvPoints))[uv[j]];
                out.uvs.insert(out.uvs.end(), {value.u, value.v});
            }
        }
    }
    return out;
}

// Moves the source object to a level and leaves it there, which matters because tests share it.
// The count must be met exactly: a source that stopped at a neighbouring level would make the
// comparison with the stream meaningless.
Level SourceLevel(CMultiresolutionObject1& source, int points) {
    source.SetObjectRatio(0.0, points, kMRModePointsByCount | kMRKeepOvershoot | kMRIgnoreLock);
    int faces = 0, count = 0;
    source.GetCurrentSize(faces, count);
    EXPECT_EQ(count, points);
    return Snapshot(source, faces, count);
}

// Reads the level the object is at now, so SetObjectRatio has to be called first.
Level StreamLevel(CMultiresolutionObject2& object) {
    int faces = 0, points = 0;
    object.GetCurrentSize(faces, points);
    return Snapshot(object, faces, points);
}

// A 20,160-face textured sphere reduced to 3 %, and its stream.
struct SphereStream {
    RecordedMesh mesh;
    StreamBytes bytes;
    int maxFaces = 0, maxPoints = 0;
    std::vector<int> keyLevels;  // point count after each key atom
};

// Reduces a sphere, writes its stream and records what the tests need to judge it. A negative
// aggregate leaves the stream as written, 0 calls Aggregate(false) and 1 calls Aggregate(true). It
// returns nothing so that it can use fatal checks; a failed one ends only this function, and
// callers notice it by the empty data.
void MakeStream(SphereStream& out, int rings, int segments, unsigned int keyEvery, int aggregate, double ratio = 0.1) {
    mesh_testing::RecordMesh(mesh_testing::Sphere(rings, segments, 0.05, 3), ratio, out.mesh);
    ASSERT_NE(out.mesh.object, nullptr);
    CMRContractionsCreator writer;
    ASSERT_TRUE(WriteMultiresolutionStream(*out.mesh.object, keyEvery, writer));
    // Aggregating must come before the bytes are taken and before the key levels are collected,
    // since it can change which atoms are keys.
    if (aggregate >= 0)
        writer.Aggregate(aggregate == 1);
    ASSERT_TRUE(mesh_testing::TakeStream(writer, out.bytes));
    out.mesh.object->GetMaxSize(out.maxFaces, out.maxPoints);
    _ParsingInfo info;
    ASSERT_TRUE(writer.GetParsingInfo(info));
    int points = 0;
    // Counts points by adding up the add-point cells atom by atom. The running total at a key atom
    // is the size of the level that the atom completes, so the list rises from the coarsest level
    // to the full one.
    for (uint32_t a = 0; a < writer.GetAtomCount(); ++a) {
        CMRTrackAtom* atom = writer.GetAtom(a);
        // With true as its second argument GetNextCell ends at the last cell of the atom, so no
        // check for the next atom is needed here.
        for (CMRTrackInfo* cell = writer.GetFirstCell(atom); cell; cell = writer.GetNextCell(cell, true))
            points += cell->GetKind() == kMRCellAddPoint;
        if (atom->IsKey())
            out.keyLevels.push_back(points);
    }
}

// The reduction is built on the first call and reused by the later tests. The bytes must not be
// changed by a test, and the source object in it keeps whatever level the last comparison left it
// at.
SphereStream& SharedStream() {
    static SphereStream stream;
    if (stream.bytes.data.empty())
        MakeStream(stream, 70, 144, 16, -1, 0.03);
    return stream;
}

// Results are ignored here because a short chunk that is only stored is no failure; the tests
// judge the state of the object afterwards.
void Feed(CMRBaseObject& object, StreamBytes const& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.data.size(); at += chunk)
        object.AddMRData(bytes.data.data() + at, std::min(chunk, bytes.data.size() - at));
}

TEST(MultiresolutionObject2Test, StreamRebuildsTheSourceAtEveryChunkSize) {
    SphereStream& stream = SharedStream();
    ASSERT_FALSE(stream.bytes.data.empty());
    EXPECT_GE(stream.maxFaces, 20000);
    Level const full = SourceLevel(*stream.mesh.object, stream.maxPoints);
    // The three sizes take different routes: everything at once, chunks just large enough to be
    // indexed on arrival, and chunks so small that the whole work falls to the last one.
    for (size_t chunk : {stream.bytes.data.size(), size_t(4096), size_t(100)}) {
        CMultiresolutionObject2 object;
        ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
        if (chunk == 100) {
            // Chunks below 4096 bytes only append: nothing is valid before the last one.
            size_t at = 0;
            // The strict comparison leaves between 1 and 100 bytes for the call after the loop,
            // which completes the stream.
            for (; at + chunk < stream.bytes.data.size(); at += chunk) {
                object.AddMRData(stream.bytes.data.data() + at, chunk);
                ASSERT_EQ(object.GetStream()->GetValidAtomCount(), 0u);
            }
            EXPECT_TRUE(object.AddMRData(stream.bytes.data.data() + at, stream.bytes.data.size() - at));
        } else {
            Feed(object, stream.bytes, chunk);
        }
        EXPECT_TRUE(object.IsComplete());
        // Mode 0x1 goes by the ratio, so 1.0 asks for the full mesh whatever the count argument
        // says. The result is the number of points reached.
        EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), stream.maxPoints) << chunk;
        EXPECT_TRUE(StreamLevel(object) == full) << chunk;
        EXPECT_TRUE(object.IsMultiResFlagSet(0x2000000)) << chunk;  // adjusted
        EXPECT_EQ(object.GetFaceList()->GetSize(), stream.maxFaces);
    }
}

// Refuses the next `refusals` blocks larger than `above` bytes asked of the core's allocator.
struct GrowthRefusedOnce {
    // The state is static because the allocator takes plain function pointers, which cannot carry
    // an object. A test sets the threshold and the count before it installs the functions.
    static inline uint64_t above = 0;
    static inline int refusals = 0;
    static void* Allocate(uint64_t size, uint64_t kind) {
        // Only malloc requests above the threshold use up a refusal. Smaller blocks, calloc and
        // realloc go through, so the failure hits the one buffer the test is after.
        if (kind == kMemMalloc && size > above && refusals > 0) {
            --refusals;
            return nullptr;
        }
        return kind == kMemCalloc ? std::calloc(1, size) : std::malloc(size);
    }
    static void* Reallocate(void* pointer, uint64_t size) { return std::realloc(pointer, size); }
    static void Release(void* pointer, uint64_t) { std::free(pointer); }
};

// The writer's buffer cannot grow once (its three tries refused): the cell
// it could not take is lost, so the stream must not be reported as written.
// The first growth falls on a face cell of this mesh.
TEST(MultiresolutionObject2Test, ProducerReportsACellTheWriterCouldNotTake) {
    RecordedMesh mesh;
    mesh_testing::RecordMesh(mesh_testing::Sphere(70, 140, 0.05, 3), 0.03, mesh);
    ASSERT_NE(mesh.object, nullptr);
    int faces = 0, points = 0;
    mesh.object->GetMaxSize(faces, points);
    CMRContractionsCreator writer;
    // Larger than the writer's first buffer: 2 bytes per face and point and 100 KB.
    GrowthRefusedOnce::above = 2ull * faces + 2ull * points + 102400;
    GrowthRefusedOnce::refusals = 3;
    // The callbacks are global, so they are in place just for the write itself. The reduction
    // before it must not meet a refusal, and they are removed before the results are checked.
    memoryCallbackNotify = MemoryCallbacks{GrowthRefusedOnce::Allocate, GrowthRefusedOnce::Reallocate,
                                           GrowthRefusedOnce::Release};
    bool const written = WriteMultiresolutionStream(*mesh.object, 16, writer);
    memoryCallbackNotify = MemoryCallbacks{nullptr, nullptr, nullptr};
    // Shows that the growth was really attempted and refused three times. Without it, a false
    // result could have some other cause.
    EXPECT_EQ(GrowthRefusedOnce::refusals, 0);
    EXPECT_FALSE(written);
}

TEST(MultiresolutionObject2Test, KeyAtomsShowTheSourceLevelsAndGoingDownRebuilds) {
    SphereStream& stream = SharedStream();
    ASSERT_GT(stream.keyLevels.size(), 10u);
    CMultiresolutionObject2 object;
    ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
    Feed(object, stream.bytes, 4096);
    int minFaces = 0, minPoints = 0;
    object.GetMinSize(minFaces, minPoints);
    EXPECT_EQ(stream.keyLevels.front(), minPoints);
    // The size was checked to be above 10, so the step is at least 1 and the loop advances. With
    // 70 key levels, for example, it would visit every tenth.
    size_t const step = stream.keyLevels.size() / 7;
    for (size_t k = 0; k < stream.keyLevels.size(); k += step) {
        int const points = stream.keyLevels[k];
        // Mode 0x2 goes by the count and ignores the ratio of 0.0. The counts rise from round to
        // round, so this loop only ever moves to finer levels.
        EXPECT_EQ(object.SetObjectRatio(0.0, points, 0x2), points);
        EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, points)) << points;
    }
    object.SetObjectRatio(1.0, 0, 0x1);
    uint32_t const all = object.GetAppliedAtomCount();
    // Down: rebuilt from the first atom up to the key atom that reaches the target.
    int const middle = stream.keyLevels[stream.keyLevels.size() / 2];
    EXPECT_EQ(object.SetObjectRatio(0.0, middle, 0x2), middle);
    EXPECT_LT(object.GetAppliedAtomCount(), all);
    EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, middle));
    EXPECT_EQ(object.SetObjectRatio(0.0, 0, 0x1), minPoints);
    // The first atom alone holds the coarsest mesh, so ratio 0.0 applies that atom and no other.
    EXPECT_EQ(object.GetAppliedAtomCount(), 1u);
}

TEST(MultiresolutionObject2Test, AggregateKeepsFullDetail) {
    for (int merge : {0, 1}) {
        SphereStream stream;
        MakeStream(stream, 30, 48, 4, merge);
        ASSERT_FALSE(stream.bytes.data.empty());
        CMRContractions reader;
        ASSERT_TRUE(reader.SetHeaderData(stream.bytes.header.data(), stream.bytes.header.size()));
        reader.AddMRData(stream.bytes.data.data(), stream.bytes.data.size());
        // Every atom has to be valid before the walk below, which also shows that aggregating left
        // no atom the reader refuses.
        ASSERT_EQ(reader.GetValidAtomCount(), reader.GetAtomCount()) << merge;
        // No move repeats the position its point already has.
        _ParsingInfo info;
        reader.GetParsingInfo(info);
        // Holds the latest position of each point, three floats apiece, as the walk replays the
        // stream.
        std::vector<float> known(size_t(info.m_points) * 3);
        uint32_t points = 0, groups = 0;
        for (uint32_t a = 0; a < reader.GetAtomCount(); ++a) {
            CMRTrackAtom* atom = reader.GetAtom(a);
            groups += atom->IsKey();
            MRCell cell;
            // The mesh has one texture channel with two coordinates, hence 2 and no channel byte.
            // The atom's point is saved at once because the same cell variable is used for the
            // cells that follow.
            MRDecodeCell(&atom->m_kind, info.m_indexWidth, 2, false, cell);
            uint32_t const atomPoint = cell.m_index[0];
            for (CMRTrackInfo* c = reader.GetFirstCell(atom); c; c = reader.GetNextCell(c, true)) {
                MRDecodeCell(&c->m_kind, info.m_indexWidth, 2, false, cell);
                if (cell.Kind() == kMRCellAddPoint)
                    std::memcpy(&known[3 * points++], cell.m_value, 12);
                if (cell.Kind() == kMRCellMovePoint) {
                    EXPECT_NE(0, std::memcmp(&known[3 * atomPoint], cell.m_value, 12)) << a;
                    // The new position replaces the old one, so the next move of this point is
                    // compared with where it is now and not with where it was added.
                    std::memcpy(&known[3 * atomPoint], cell.m_value, 12);
                }
            }
        }
        // Atoms become valid up to a key atom, so a stream that ended on any other atom would lose
        // its finest detail.
        EXPECT_TRUE(reader.GetAtom(reader.GetAtomCount() - 1)->IsKey());
        if (merge) {
            // With 100 atoms the bound is 27, which means at most 26 key atoms, or nearly four
            // atoms to a group.
            EXPECT_LT(groups, reader.GetAtomCount() / 4 + 2);  // groups of several atoms
        }
        CMultiresolutionObject2 object;
        ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
        Feed(object, stream.bytes, 4096);
        EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), stream.maxPoints);
        EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, stream.maxPoints)) << merge;
        // Every group ends on a key atom, whose level is the source's.
        for (int points : {stream.keyLevels[stream.keyLevels.size() / 3], stream.keyLevels[stream.keyLevels.size() / 2]}) {
            EXPECT_EQ(object.SetObjectRatio(0.0, points, 0x2), points);
            EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, points)) << merge << " " << points;
        }
    }
}

TEST(MultiresolutionObject2Test, DetailLimitCutsTheDownload) {
    SphereStream& stream = SharedStream();
    CMultiresolutionObject2 object;
    ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
    object.SetDetailLimit(1000);
    size_t at = 0;
    // The limit is tested before each chunk, so feeding stops right after the chunk that reached
    // it. Every chunk sent until then must be accepted.
    for (; at < stream.bytes.data.size() && !object.IsLimitReached(); at += 4096)
        EXPECT_TRUE(object.AddMRData(stream.bytes.data.data() + at, std::min<size_t>(4096, stream.bytes.data.size() - at)));
    ASSERT_TRUE(object.IsLimitReached());
    // A stream cut at the limit counts as complete, although bytes from the source are still
    // outstanding.
    EXPECT_TRUE(object.GetStream()->IsComplete());
    uint64_t const kept = object.GetMRDataSize();
    EXPECT_LT(kept, stream.bytes.data.size());
    EXPECT_TRUE(object.AddMRData(stream.bytes.data.data() + at, 4096));  // ignored
    EXPECT_EQ(object.GetMRDataSize(), kept);
    int const points = object.SetObjectRatio(1.0, 0, 0x1);
    // The limit counts points and is an upper bound: the level stops at or below 1000. The lower
    // bound of 500 makes sure that the cut did not throw away far more than needed.
    EXPECT_LE(points, 1000);
    EXPECT_GT(points, 500);
    EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, points));
}

TEST(MultiresolutionObject2Test, FeedingFromAnotherThreadWhileChangingLevels) {
    SphereStream& stream = SharedStream();
    CMultiresolutionObject2 object;
    ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
    object.SetAutoUpdate(true);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        Feed(object, stream.bytes, 4096);
        done = true;
    });
    double const ratios[] = {0.2, 1.0, 0.5, 0.05, 0.8};
    // Runs until the feeder has finished and at least five times, so each ratio is used even when
    // the feeding ends first. The levels in between depend on timing and are not checked.
    for (int i = 0; !done || i < 5; ++i) {
        object.SetObjectRatio(ratios[i % 5], 0, 0x1);
        // The qualified name picks the base class version of Update.
        object.CMRBaseObject::Update();
    }
    // The comparison has to wait for the join, since only then is all data known to have arrived.
    feeder.join();
    EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), stream.maxPoints);
    EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, stream.maxPoints));
}

// A sink that asks for another level from inside the atom walk.
class ReentrantObject : public CMultiresolutionObject2 {
public:
    // Called for the points added during the walk. The nested request is for a far coarser level,
    // which would rebuild the mesh while it is being filled. Passing the call on to the base class
    // keeps the outer walk intact.
    float* AddPoint(uint32_t point) override {
        inner = SetObjectRatio(0.0, 1, 0x2);
        return CMultiresolutionObject2::AddPoint(point);
    }
    // Starts at -1 so that the 0 expected later proves both that the sink was called and that the
    // nested call was turned down.
    int inner = -1;
};

TEST(MultiresolutionObject2Test, SetObjectRatioFromInsideTheSinkDoesNothing) {
    SphereStream& stream = SharedStream();
    ReentrantObject object;
    ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
    object.AddMRData(stream.bytes.data.data(), stream.bytes.data.size());
    EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), stream.maxPoints);
    EXPECT_EQ(object.inner, 0);
    EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, stream.maxPoints));
}

TEST(MultiresolutionObject2Test, EveryPrefixGivesAValidLevel) {
    SphereStream stream;
    // The mesh is small because the loops below make a new object for every prefix, so the bytes
    // handled grow with the square of the stream's length.
    MakeStream(stream, 8, 12, 2, -1);
    ASSERT_FALSE(stream.bytes.data.empty());
    for (size_t size = 1; size < stream.bytes.header.size(); ++size) {
        CMultiresolutionObject2 object;
        // A header short by even one byte must be refused, as no part of it can be used alone.
        EXPECT_FALSE(object.SetMRHeader(stream.bytes.header.data(), size)) << size;
    }
    for (size_t size = 1; size <= stream.bytes.data.size(); ++size) {
        CMultiresolutionObject2 object;
        ASSERT_TRUE(object.SetMRHeader(stream.bytes.header.data(), stream.bytes.header.size()));
        // A prefix as one last chunk: indexed in full when it reaches the end.
        object.AddMRData(stream.bytes.data.data(), size);
        int const points = object.SetObjectRatio(1.0, 0, 0x1);
        uint32_t const valid = object.GetStream()->GetValidAtomCount();
        if (size == stream.bytes.data.size()) {
            EXPECT_EQ(points, stream.maxPoints);
        } else if (valid > 0) {
            // A shorter prefix may hold no valid atom, and then there is no level to compare.
            // Otherwise the object must stand at a level that the source can reproduce exactly.
            EXPECT_TRUE(StreamLevel(object) == SourceLevel(*stream.mesh.object, points)) << size;
        }
    }
}

TEST(MultiresolutionObject2Test, MaterialsAndChannelsFromTheHeader) {
    // Three slots, the middle one without faces; ids from 'MATS', channel id from 'UVBD'.
    _ChannelInfo uvInfo[1] = {{3, 3}};
    _BuildInfo build{};
    build.m_faces = 3;
    build.m_points = 5;
    build.m_materials = 3;
    build.m_uvChannels = 1;
    build.m_uvInfo = uvInfo;
    CMRContractionsCreator writer;
    ASSERT_NE(writer.BeginBuild(build), nullptr);
    uint32_t const ids[3] = {10, 20, 30};
    uint32_t const channelIds[1] = {9};
    writer.GetObjectCustomData().SetArray(xFourCC("MATS"), ids, 3, 4);
    writer.GetObjectCustomData().SetArray(xFourCC("UVBD"), channelIds, 1, 4);
    auto cell = [](uint8_t byte0, uint32_t a, uint32_t b, uint32_t c) {
        MRCell out;
        out.m_byte0 = byte0;
        out.m_index[0] = a;
        out.m_index[1] = b;
        out.m_index[2] = c;
        return out;
    };
    MRCell material;
    material.m_byte0 = kMRCellMaterial;
    writer.AppendCell(cell(kMRCellAtom | kMRKeyAtom, 0, 0, 0));
    for (int p = 0; p < 5; ++p) {
        MRCell point;
        point.m_byte0 = kMRCellAddPoint;
        point.m_value[0] = float(p);
        writer.AppendCell(point);
    }
    // No material cell has come yet, so this face falls into slot 0. A material cell stays in
    // force for the faces after it, which is why one cell covers the next two.
    writer.AppendCell(cell(kMRCellAddFace, 0, 1, 2));  // slot 0
    writer.AppendCell(cell(kMRCellAddUVFace | kMRNoUV, 0, 0, 0));
    material.m_material = 2;
    writer.AppendCell(material);
    writer.AppendCell(cell(kMRCellAddFace, 1, 2, 3));  // slot 2
    writer.AppendCell(cell(kMRCellAddFace, 2, 3, 4));  // slot 2
    _ParsingInfo final{};
    final.m_faces = 3;
    final.m_points = 5;
    final.m_uvChannels = 1;
    final.m_uvInfo = uvInfo;
    _IndexMapper identity;
    ASSERT_EQ(writer.EndBuild(final, identity, nullptr), 1u);
    StreamBytes bytes;
    ASSERT_TRUE(mesh_testing::TakeStream(writer, bytes));

    CMultiresolutionObject2 object;
    CMatSortHelper helper;
    EXPECT_EQ(object.SortByMaterials(helper), 0);  // not prepared
    ASSERT_TRUE(object.SetMRHeader(bytes.header.data(), bytes.header.size()));
    object.AddMRData(bytes.data.data(), bytes.data.size());
    EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), 5);
    uint32_t count = 0;
    uint32_t const* materials = object.GetMaterials(count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(materials[2], 30u);
    EXPECT_TRUE(object.HasMaterial(20));
    // The result is the id from 'MATS' and not the slot: face 1 is in slot 2, whose id is 30. Id
    // 20 is known too, although no face uses it.
    EXPECT_EQ(object.GetFaceMaterial(1), 30);
    CFaceList* uvFaces = nullptr;
    CPointList* uvPoints = nullptr;
    CChannel* channel = object.GetChannels()->GetChannelByIndex(0, uvFaces, uvPoints, kChannelUVW);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetChannelID(), 9u);
    EXPECT_TRUE(uvFaces->GetFaceFlags(0) & 0x2);  // no texture coordinates

    // Materials that have faces come first, 10 and then 30, and the unused one follows with a
    // count of 0. Index 3 lies past the three slots and gives null.
    ASSERT_EQ(object.SortByMaterials(helper), 3);
    uint32_t material_ = 0, faces = 0;
    const uint32_t* first = helper.GetSortIndex(0, material_, faces);
    EXPECT_EQ(material_, 10u);
    ASSERT_EQ(faces, 1u);
    EXPECT_EQ(first[0], 0u);
    first = helper.GetSortIndex(1, material_, faces);
    EXPECT_EQ(material_, 30u);
    ASSERT_EQ(faces, 2u);
    EXPECT_EQ(first[0], 1u);
    EXPECT_EQ(first[1], 2u);
    helper.GetSortIndex(2, material_, faces);
    EXPECT_EQ(faces, 0u);
    EXPECT_EQ(helper.GetSortIndex(3, material_, faces), nullptr);
}

TEST(MultiresolutionObject2Test, HeaderWithoutIdsNumbersSlotsAndChannels) {
    CCustomData bag;
    bag.SetULongInt(xFourCC("SIZE"), 1000);
    bag.SetUInt(xFourCC("PNTS"), 10);
    bag.SetUInt(xFourCC("FACE"), 10);
    bag.SetUInt(xFourCC("MTCT"), 3);
    bag.SetUChar(xFourCC("CHUV"), 2);
    _ChannelInfo const info[2] = {{10, 10}, {10, 10}};
    bag.SetArray(xFourCC("UVIN"), info, 2, sizeof(_ChannelInfo));
    unsigned long long size = 0;
    void* block = bag.SerializeToData(size);
    CMultiresolutionObject2 object;
    EXPECT_TRUE(object.SetMRHeader(block, size));
    CCustomData::Free(block);
    uint32_t count = 0;
    uint32_t const* ids = object.GetMaterials(count);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(ids[0], 0u);
    EXPECT_EQ(ids[2], 2u);
    // No data has been added, so the channels and their ids are made from the header alone.
    EXPECT_TRUE(object.PrepareGeometry());
    for (int c = 0; c < 2; ++c) {
        CFaceList* faces = nullptr;
        CPointList* points = nullptr;
        CChannel* channel = object.GetChannels()->GetChannelByIndex(c, faces, points, kChannelUVW);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->GetChannelID(), unsigned(c));
    }
    bool full = false;
    object.SetMinSize(0, 10);
    object.SetMaxSize(0, 21);
    // The target lies between the smallest and the largest point count: 10 + 0.5 * (21 - 10) =
    // 15.5, which is rounded up to 16.
    EXPECT_EQ(object.GetTargetCount(0.5, 0, full), 16);
    object.SetProgressive(true);
    EXPECT_TRUE(object.CMRBaseObject::IsMultiResFlagSet(0x1));
}

// A header of a few bytes may announce all the points and faces the capped
// data size could hold: the object's lists grow with the atoms that arrive,
// so asking for a level before any has come holds next to nothing.
TEST(MultiresolutionObject2Test, HeaderCountsAreNotAllocatedAhead) {
    uint64_t const declared = kMRMaxDataSize;
    CCustomData bag;
    bag.SetULongInt(xFourCC("SIZE"), declared);
    // The divisors are the sizes in bytes of an add-point, an add-face and an add-UV-point cell
    // with 2-byte indexes. Each count is thus the largest that the announced size could hold by
    // itself, and the header is accepted.
    bag.SetUInt(xFourCC("PNTS"), uint32_t(declared / 13));
    bag.SetUInt(xFourCC("FACE"), uint32_t(declared / 7));
    bag.SetUChar(xFourCC("CHUV"), 1);
    _ChannelInfo const info[1] = {{uint32_t(declared / 7), uint32_t(declared / 9)}};
    bag.SetArray(xFourCC("UVIN"), info, 1, sizeof(_ChannelInfo));
    unsigned long long size = 0;
    void* block = bag.SerializeToData(size);
    AllocationWatch watch;
    CMultiresolutionObject2 object;
    EXPECT_TRUE(object.SetMRHeader(block, size));
    CCustomData::Free(block);
    // No atom has arrived, so the level has no points, yet the call still prepares the object, as
    // the flag below shows.
    EXPECT_EQ(object.SetObjectRatio(1.0, 0, 0x1), 0);
    EXPECT_TRUE(object.IsMultiResFlagSet(0x1000000));  // prepared
    EXPECT_LT(AllocationWatch::largest, uint64_t(1) << 20);
    EXPECT_LT(AllocationWatch::total, uint64_t(16) << 20);
}

}  // namespace
}  // namespace kelvane
