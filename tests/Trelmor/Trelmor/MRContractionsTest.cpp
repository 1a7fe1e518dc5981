// The multiresolution stream: writer, header, chunked intake and the checks
// that cut a damaged stream.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ToolsModule/FourCC.h"
#include "Trelmor/Trelmor/MRContractions.h"
#include "tests/AllocationWatch.h"
#include "tests/Trelmor/Trelmor/MRStreamFixtures.h"

namespace kelvane {
namespace {

// Builds a cell for the kinds that store indexes and leaves the coordinates untouched. The first
// byte holds the kind in its low bits, and callers combine further bits with it: the key flag for
// an atom, or a corner number shifted left by 5 for a change, so kMRCellChangeFaceIndex | (2 << 5)
// names corner 2.
MRCell Cell(uint8_t byte0, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint8_t channel = 0) {
    MRCell cell;
    cell.m_byte0 = byte0;
    cell.m_index[0] = a;
    cell.m_index[1] = b;
    cell.m_index[2] = c;
    cell.m_channel = channel;
    return cell;
}

// Takes the channel before the index, the reverse of the order in Cell, so a swapped pair of
// arguments still compiles. The index matters for a moved UV point, the one sample cell that
// carries both an index and coordinates.
MRCell Coordinates(uint8_t kind, float x, float y, float z, uint8_t channel = 0, uint32_t index = 0) {
    MRCell cell = Cell(kind, index, 0, 0, channel);
    cell.m_value[0] = x;
    cell.m_value[1] = y;
    cell.m_value[2] = z;
    return cell;
}

// The slot goes into m_material and not into m_index, which is why ExpectSameCells has a branch of
// its own for this kind.
MRCell Material(uint16_t slot) {
    MRCell cell = Cell(kMRCellMaterial);
    cell.m_material = slot;
    return cell;
}

// Every texture channel starts with the face and point counts of the mesh itself. The returned
// struct points into the caller's vector, so uvInfo must outlive it and must not be resized while
// it is in use; in return, a count edited in the vector afterwards is seen by the next BeginBuild.
// Two materials are declared because the sample cells use slot 1.
_BuildInfo Build(uint32_t faces, uint32_t points, uint8_t uvChannels, std::vector<_ChannelInfo>& uvInfo) {
    _BuildInfo build{};
    build.m_faces = faces;
    build.m_points = points;
    build.m_materials = 2;
    build.m_uvChannels = uvChannels;
    uvInfo.assign(uvChannels, _ChannelInfo{faces, points});
    build.m_uvInfo = uvInfo.empty() ? nullptr : uvInfo.data();
    return build;
}

// Two atoms over a triangle: every cell kind, in both UV channels when asked.
std::vector<MRCell> SampleCells(bool twoChannels) {
    // With one channel the cells meant for the second fall into channel 0. The sequence of kinds
    // is therefore the same in both forms, and only the channel numbers differ.
    uint8_t const second = twoChannels ? 1 : 0;
    // With 2-byte indexes and one channel the first atom takes 3 + 3 * 13 + 3 + 7 + 2 * 9 + 2 * 7
    // = 84 bytes and the second 3 + 13 + 13 + 3 + 3 + 9 + 3 + 11 = 58. Several tests compute byte
    // offsets from this layout, so inserting or reordering a cell here means updating their sums.
    return {
        Cell(kMRCellAtom | kMRKeyAtom, 0),
        Coordinates(kMRCellAddPoint, 0, 0, 0),
        Coordinates(kMRCellAddPoint, 1, 0, 0),
        Coordinates(kMRCellAddPoint, 0, 1, 0),
        Material(1),
        Cell(kMRCellAddFace, 0, 1, 2),
        Coordinates(kMRCellAddUVPoint, 0.5f, 0.25f, 0, 0),
        Coordinates(kMRCellAddUVPoint, 0.75f, 0.5f, 0, second),
        Cell(kMRCellAddUVFace, 0, 0, 0, 0),
        Cell(kMRCellAddUVFace, 0, 0, 0, second),
        Cell(kMRCellAtom | kMRKeyAtom, 1),
        Coordinates(kMRCellAddPoint, 1, 1, 0),
        Coordinates(kMRCellMovePoint, 2, 0, 0),
        Cell(kMRCellChangeFaceIndex | (2 << 5), 0),
        Cell(kMRCellMoveDuplicatedPoint, 2),
        Coordinates(kMRCellAddUVPoint, 0.125f, 0.5f, 0, second),
        Cell(kMRCellChangeUVFaceIndex | (3 << 5), 1, 0, 0, second),
        Coordinates(kMRCellMoveUVPoint, 0.25f, 0.75f, 0, 0, 0),
    };
}

// Decodes a stream back into cells, atoms included, in stream order. The index width and channel
// layout come from the stream's own parsing info, so the same walk serves a writer after its
// indexes were narrowed and a reader fed from bytes.
std::vector<MRCell> ReadCells(CMRContractions const& stream) {
    _ParsingInfo info;
    EXPECT_TRUE(stream.GetParsingInfo(info));
    std::vector<MRCell> cells;
    for (CMRTrackAtom* atom = stream.GetFirstAtom(); atom; atom = stream.GetNextAtom(atom))
        for (CMRTrackInfo* cell = atom; cell; cell = stream.GetNextCell(cell, false)) {
            // With false as its second argument GetNextCell may step into the following atom, so
            // the walk has to stop there itself. Without this test the cells of later atoms would
            // be collected once for each atom before them.
            if (cell != atom && cell->GetKind() == kMRCellAtom)
                break;
            cells.emplace_back();
            MRDecodeCell(&cell->m_kind, info.m_indexWidth, info.m_uvCoords, info.m_uvChannels > 1, cells.back());
        }
    return cells;
}

// Compares just the fields that a kind stores, since the others need not survive encoding. The
// size check is fatal and leaves the function, which keeps the loop from reading past the end of
// the shorter list.
void ExpectSameCells(std::vector<MRCell> const& a, std::vector<MRCell> const& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // The whole first byte is compared, so a lost key flag or a changed corner number is
        // reported as well as a wrong kind.
        EXPECT_EQ(a[i].m_byte0, b[i].m_byte0) << i;
        EXPECT_EQ(a[i].m_channel, b[i].m_channel) << i;
        uint8_t const kind = a[i].Kind();
        if (kind == kMRCellMaterial) {
            EXPECT_EQ(a[i].m_material, b[i].m_material) << i;
        }
        // Faces list three corners, while the other kinds that hold an index hold a single one.
        int const indexes = kind == kMRCellAddFace || kind == kMRCellAddUVFace ? 3 : 1;
        // The four kinds excluded here store no index; a moved point, for example, is the one
        // named by its atom. A moved UV point stays in, as it has an index besides its
        // coordinates.
        if (kind != kMRCellMaterial && kind != kMRCellAddPoint && kind != kMRCellMovePoint && kind != kMRCellAddUVPoint) {
            for (int j = 0; j < indexes; ++j) {
                EXPECT_EQ(a[i].m_index[j], b[i].m_index[j]) << i;
            }
        }
        if (kind == kMRCellAddPoint || kind == kMRCellMovePoint || kind == kMRCellAddUVPoint ||
            kind == kMRCellMoveUVPoint) {
            // The values must match bit for bit, without a tolerance. Texture kinds compare two
            // floats (8 bytes) and point kinds three (12 bytes), and the test relies on the UV
            // kinds being numbered from kMRCellAddUVPoint upward, above the two point kinds.
            EXPECT_EQ(0, std::memcmp(a[i].m_value, b[i].m_value, kind >= kMRCellAddUVPoint ? 8 : 12)) << i;
        }
    }
}

// A written stream: header block and data block.
struct Written {
    std::vector<uint8_t> header, data;
};

// Copies both blocks out, so the result no longer depends on the writer. The header block is
// handed over and must be released with FreeHeaderData, while the data pointer is only borrowed
// from the writer and is not freed. The same size variable serves both calls, so the header has to
// be copied before the second call overwrites it.
Written Write(CMRContractionsCreator& writer) {
    Written out;
    uint64_t size = 0;
    void* header = writer.GetHeaderData(size);
    out.header.assign(static_cast<uint8_t*>(header), static_cast<uint8_t*>(header) + size);
    CMRContractionsCreator::FreeHeaderData(header);
    const uint8_t* data = writer.GetMRData(size);
    out.data.assign(data, data + size);
    return out;
}

// Writes the sample cells as a finished stream, 142 bytes of data with one channel and 149 with
// two. Its checks are the non-fatal kind because the fatal ones cannot be used in a function that
// returns a value.
Written SampleStream(bool twoChannels) {
    std::vector<_ChannelInfo> uvInfo;
    CMRContractionsCreator writer;
    EXPECT_NE(writer.BeginBuild(Build(1, 4, twoChannels ? 2 : 1, uvInfo)), nullptr);
    for (MRCell const& cell : SampleCells(twoChannels))
        EXPECT_TRUE(writer.AppendCell(cell));
    _ParsingInfo final{};
    final.m_faces = 1;
    final.m_points = 4;
    final.m_uvChannels = uint8_t(uvInfo.size());
    final.m_uvInfo = uvInfo.data();
    _IndexMapper identity;
    // The result is the number of atoms, two for the sample cells.
    EXPECT_EQ(writer.EndBuild(final, identity, nullptr), 2u);
    return Write(writer);
}

TEST(MRContractionsTest, IndexWidthFollowsTheLargestCount) {
    // The count decides, not the highest index: 65536 points have indexes up to 65535, which would
    // fit two bytes, yet the width is already 3. The same step occurs between 16777215 and
    // 16777216.
    struct {
        uint32_t points;
        unsigned int width;
    } const rows[] = {{65535, 2}, {65536, 3}, {16777215, 3}, {16777216, 4}};
    for (auto const& row : rows) {
        std::vector<_ChannelInfo> none;
        CMRContractionsCreator writer;
        ASSERT_NE(writer.BeginBuild(Build(10, row.points, 0, none)), nullptr);
        EXPECT_EQ(writer.GetIndexFormat(), row.width) << row.points;
        // An add-face cell is the kind byte and three indexes, so it grows from 7 to 10 to 13
        // bytes with the width.
        EXPECT_EQ(writer.GetCellSize(kMRCellAddFace), 3 * row.width + 1) << row.points;
    }
    // A texture channel's counts count too, unless the stream is per vertex.
    std::vector<_ChannelInfo> uvInfo;
    _BuildInfo build = Build(10, 10, 1, uvInfo);
    // The build struct points into uvInfo, so this edit reaches BeginBuild without touching the
    // struct. The mesh counts are only 10, which leaves the 70000 texture points as the sole
    // reason for a width of 3.
    uvInfo[0].m_points = 70000;
    CMRContractionsCreator writer;
    writer.BeginBuild(build);
    EXPECT_EQ(writer.GetIndexFormat(), 3u);
    build.m_perVertex = true;
    // Starting another build on the same writer works the width out afresh. With per-vertex
    // texture coordinates the 70000 no longer counts, and the mesh's 10 points need just two
    // bytes.
    writer.BeginBuild(build);
    EXPECT_EQ(writer.GetIndexFormat(), 2u);
}

TEST(MRContractionsTest, CompressKeepsEveryCellsMeaning) {
    for (bool twoChannels : {false, true}) {
        std::vector<_ChannelInfo> uvInfo;
        CMRContractionsCreator writer;
        // Declaring 70000 faces and points makes the cells go in with 3-byte indexes. The final
        // counts below are tiny, so EndBuild has to rewrite the whole stream with 2-byte indexes,
        // and the cells read back must still mean the same.
        ASSERT_NE(writer.BeginBuild(Build(70000, 70000, twoChannels ? 2 : 1, uvInfo)), nullptr);
        EXPECT_EQ(writer.GetIndexFormat(), 3u);
        std::vector<MRCell> const cells = SampleCells(twoChannels);
        for (MRCell const& cell : cells)
            ASSERT_TRUE(writer.AppendCell(cell));
        _ParsingInfo final{};
        final.m_faces = 1;
        final.m_points = 4;
        std::vector<_ChannelInfo> counts(uvInfo.size(), _ChannelInfo{1, 3});
        final.m_uvChannels = uint8_t(counts.size());
        final.m_uvInfo = counts.data();
        _IndexMapper identity;
        EXPECT_EQ(writer.EndBuild(final, identity, nullptr), 2u);
        EXPECT_EQ(writer.GetIndexFormat(), 2u);
        // One channel: no channel byte; two: one in every UV cell.
        unsigned int const c = twoChannels ? 1 : 0;
        // In order these are 1 + 3 * 2, 1 + 2, 1 + 2 * 4 and 1 + 2 + 2 * 4 bytes, each with one
        // byte more when the stream has two channels.
        EXPECT_EQ(writer.GetCellSize(kMRCellAddUVFace), 7 + c);
        EXPECT_EQ(writer.GetCellSize(kMRCellChangeUVFaceIndex), 3 + c);
        EXPECT_EQ(writer.GetCellSize(kMRCellAddUVPoint), 9 + c);
        EXPECT_EQ(writer.GetCellSize(kMRCellMoveUVPoint), 11 + c);
        ExpectSameCells(ReadCells(writer), cells);
        uint64_t size = 0;
        ASSERT_NE(writer.GetMRData(size), nullptr);
        EXPECT_EQ(size, twoChannels ? 149u : 142u);  // 84 + 58 bytes, plus 7 channel bytes
    }
}

TEST(MRContractionsTest, UpdateIndexRenumbersThroughTheMaps) {
    std::vector<_ChannelInfo> uvInfo;
    CMRContractionsCreator writer;
    writer.BeginBuild(Build(1, 4, 1, uvInfo));
    for (MRCell const& cell : SampleCells(false))
        writer.AppendCell(cell);
    _ParsingInfo final{};
    final.m_faces = 1;
    final.m_points = 4;
    _ChannelInfo counts[1] = {{1, 3}};
    final.m_uvChannels = 1;
    final.m_uvInfo = counts;
    _IndexMapper mapper;
    // Each map is read as old index to new index: entry 0 holding 2 means that the former point 0
    // is now point 2. A face with corners 0, 1, 2 therefore becomes 2, 0, 1, with the order of its
    // corners kept.
    mapper.m_pointMap = {2, 0, 1, 3};
    // There is one map for each texture channel, and it is separate from the point map, because UV
    // points have a numbering of their own.
    mapper.m_uvMaps = {{1, 0}};
    writer.EndBuild(final, mapper, nullptr);
    std::vector<MRCell> cells = ReadCells(writer);
    ASSERT_EQ(cells.size(), 18u);
    EXPECT_EQ(cells[5].m_index[0], 2u);  // add face 0 1 2 -> 2 0 1
    EXPECT_EQ(cells[5].m_index[1], 0u);
    EXPECT_EQ(cells[10].m_index[0], 0u);  // atom point 1 -> 0
    EXPECT_EQ(cells[8].m_index[0], 1u);   // UV face corner 0 -> 1
    EXPECT_EQ(cells[17].m_index[0], 1u);  // moved UV point 0 -> 1
}

TEST(MRContractionsTest, HeaderRoundTrip) {
    std::vector<_ChannelInfo> uvInfo;
    CMRContractionsCreator writer;
    // The header takes its numbers from two places. The coarse counts, the two materials, the user
    // byte and the third texture coordinate come from this struct, and the final UV counts from
    // EndBuild: the 2 and 3 points checked below replace the 4 declared here for each channel.
    _BuildInfo build = Build(1, 4, 2, uvInfo);
    build.m_coarseFaces = 1;
    build.m_coarsePoints = 3;
    build.m_userByte = 0x01;
    build.m_threeUV = true;
    writer.BeginBuild(build);
    writer.GetObjectCustomData().SetUInt(xFourCC("TEST"), 42);
    writer.GetUserCustomData().SetUInt(xFourCC("USER"), 7);
    for (MRCell const& cell : SampleCells(true))
        writer.AppendCell(cell);
    _ParsingInfo final{};
    final.m_faces = 1;
    final.m_points = 4;
    std::vector<_ChannelInfo> counts = {{1, 2}, {1, 3}};
    final.m_uvChannels = 2;
    final.m_uvInfo = counts.data();
    _IndexMapper identity;
    writer.EndBuild(final, identity, nullptr);
    Written const written = Write(writer);

    CMRContractions reader;
    ASSERT_TRUE(reader.SetHeaderData(written.header.data(), written.header.size()));
    EXPECT_EQ(reader.GetMRTargetSize(), written.data.size());
    EXPECT_EQ(CMRContractions::GetMRTargetSize(written.header.data(), written.header.size()), written.data.size());
    // The valid bit is masked out of both sides, as it describes the state of an object and the
    // reader has received no data yet.
    EXPECT_EQ(reader.GetForm() & ~uint32_t(kMRFormValid), writer.GetForm() & ~uint32_t(kMRFormValid));
    // The user byte 0x01 appears in the form shifted up by 8 bits, as 0x100. The mask keeps that
    // range and the flag for three texture coordinates and drops the other low bits.
    EXPECT_EQ(reader.GetForm() & 0xFFF30, uint32_t(0x100 | kMRFormThreeUV));
    EXPECT_TRUE(reader.OneUVPerVertex());
    EXPECT_EQ(reader.GetDeclaredAtomCount(), 2u);
    EXPECT_EQ(reader.GetDeclaredKeyCount(), 2u);
    _ParsingInfo info;
    ASSERT_TRUE(reader.GetParsingInfo(info));
    EXPECT_EQ(info.m_coarseFaces, 1u);
    EXPECT_EQ(info.m_coarsePoints, 3u);
    EXPECT_EQ(info.m_faces, 1u);
    EXPECT_EQ(info.m_points, 4u);
    EXPECT_EQ(info.m_materials, 2u);
    EXPECT_EQ(info.m_uvCoords, 3u);
    ASSERT_EQ(info.m_uvChannels, 2u);
    EXPECT_EQ(info.m_uvInfo[0].m_points, 2u);
    EXPECT_EQ(info.m_uvInfo[1].m_points, 3u);
    unsigned int value = 0;
    EXPECT_TRUE(reader.GetObjectCustomData().GetUInt(xFourCC("TEST"), value, 0));
    EXPECT_EQ(value, 42u);
    EXPECT_TRUE(reader.GetUserCustomData().GetUInt(xFourCC("USER"), value, 0));
    EXPECT_EQ(value, 7u);
    // The data arrives whole: both atoms valid, same cells.
    EXPECT_TRUE(reader.AddMRData(written.data.data(), written.data.size()));
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_EQ(reader.GetValidAtomCount(), 2u);
    // Three points come from the first atom and one from the second. The count follows the
    // add-point cells actually indexed, not the number announced in the header.
    EXPECT_EQ(reader.GetDownloadedPointCount(), 4u);
    ExpectSameCells(ReadCells(reader), ReadCells(writer));
    // A second header discards the data and the atom index.
    ASSERT_TRUE(reader.SetHeaderData(written.header.data(), written.header.size()));
    EXPECT_EQ(reader.GetAtomCount(), 0u);
    EXPECT_EQ(reader.GetMRDataSize(), 0u);
}

// Serializes a bag into bytes that the vector owns. The block must go back through
// CCustomData::Free, and only after it has been copied.
std::vector<uint8_t> HeaderBytes(CCustomData const& bag) {
    unsigned long long size = 0;
    void* block = bag.SerializeToData(size);
    std::vector<uint8_t> out(static_cast<uint8_t*>(block), static_cast<uint8_t*>(block) + size);
    CCustomData::Free(block);
    return out;
}

TEST(MRContractionsTest, HeaderDefaultsAndRefusals) {
    CCustomData bag;
    // A header needs few entries to be accepted. With 'SIZE' at 100, three points take at least 3
    // * 13 = 39 bytes and so can be real.
    bag.SetULongInt(xFourCC("SIZE"), 100);
    bag.SetUInt(xFourCC("PNTS"), 3);
    bag.SetUInt(xFourCC("FACE"), 1);
    bag.SetUChar(xFourCC("CHUV"), 2);
    _ChannelInfo const one[1] = {{1, 3}};
    bag.SetArray(xFourCC("UVIN"), one, 1, sizeof(_ChannelInfo));  // one entry for two channels
    CMRContractions reader;
    ASSERT_TRUE(reader.SetHeaderData(HeaderBytes(bag).data(), HeaderBytes(bag).size()));
    _ParsingInfo info;
    ASSERT_TRUE(reader.GetParsingInfo(info));
    EXPECT_EQ(info.m_materials, 1u);   // no 'MTCT'
    EXPECT_EQ(info.m_uvChannels, 0u);  // the channel array did not match
    EXPECT_EQ(info.m_indexWidth, 4u);  // width code 0

    struct {
        const char* what;
        uint64_t size;
        uint32_t points;
    } const refused[] = {
        {"size 0", 0, 3},
        {"size 2^60", uint64_t(1) << 60, 3},
        {"size past the cap", kMRMaxDataSize + 1, 3},
        {"more points than the bytes hold", 100, 8},
    };
    // Both fields are set again in each round because the bag is reused, and a value left from the
    // previous row would hide which rule refused the header. In the last row eight points need 8 *
    // 13 = 104 bytes, more than the 100 announced.
    for (auto const& row : refused) {
        bag.SetULongInt(xFourCC("SIZE"), row.size);
        bag.SetUInt(xFourCC("PNTS"), row.points);
        std::vector<uint8_t> const bytes = HeaderBytes(bag);
        EXPECT_FALSE(reader.SetHeaderData(bytes.data(), bytes.size())) << row.what;
        // The reader held an accepted header before this loop. A refusal must not leave that one
        // in force, so the target size falls to 0 and data is turned away too.
        EXPECT_EQ(reader.GetMRTargetSize(), 0u) << row.what;
        EXPECT_FALSE(reader.AddMRData(bytes.data(), bytes.size())) << row.what;
    }
    uint8_t const junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(reader.SetHeaderData(junk, sizeof junk));
    EXPECT_FALSE(reader.SetHeaderData(nullptr, 10));
}

TEST(MRContractionsTest, ChunkedIntakeValidatesAtKeyAtoms) {
    Written const written = SampleStream(false);
    CMRContractions reader;
    ASSERT_TRUE(reader.SetHeaderData(written.header.data(), written.header.size()));
    // Small chunks only append; the last one indexes everything.
    size_t at = 0;
    // The stream has 142 bytes, so this loop sends fourteen chunks of 10 and stops at 140. The
    // strict comparison guarantees that something is left for the final call, here 2 bytes, and
    // that call completes the data.
    for (; at + 10 < written.data.size(); at += 10) {
        EXPECT_FALSE(reader.AddMRData(written.data.data() + at, 10));
        EXPECT_EQ(reader.GetValidAtomCount(), 0u);
    }
    EXPECT_TRUE(reader.AddMRData(written.data.data() + at, written.data.size() - at));
    EXPECT_EQ(reader.GetValidAtomCount(), 2u);
    EXPECT_TRUE(reader.IsComplete());
    // Chunks after completion and chunks past 'SIZE' are refused.
    EXPECT_FALSE(reader.AddMRData(written.data.data(), 1));
    CMRContractions other;
    ASSERT_TRUE(other.SetHeaderData(written.header.data(), written.header.size()));
    std::vector<uint8_t> longer = written.data;
    longer.push_back(0);
    // One byte too many refuses the chunk as a whole: nothing of it is stored, and the announced
    // size stays as it was, so the reader is not marked by the attempt.
    EXPECT_FALSE(other.AddMRData(longer.data(), longer.size()));
    EXPECT_EQ(other.GetMRDataSize(), 0u);
    EXPECT_EQ(other.GetMRTargetSize(), written.data.size());
}

// Feeds the data in chunks of the given size.
void FeedInChunks(CMRContractions& reader, std::vector<uint8_t> const& data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk)
        reader.AddMRData(data.data() + at, std::min(chunk, data.size() - at));
}

// An atom is indexed once the first byte of the next one has arrived (or the
// data is complete), however the chunks cut it; the walk of a long atom goes
// on from where the previous chunk left it.
TEST(MRContractionsTest, ChunkedIntakeIndexesTheAtomsReceivedInFull) {
    mesh_testing::StreamBytes stream;
    // The first atom takes 3 + 3600 * 13 + 6962 * 7 = 95537 bytes and each small one 3 + 13 + 7 =
    // 23, so the stream has 104737 bytes. Even the 65536-byte chunks split the first atom.
    ASSERT_TRUE(mesh_testing::GridStream(60, 400, stream));  // first atom ~95 KB
    CMRContractions whole;
    ASSERT_TRUE(whole.SetHeaderData(stream.header.data(), stream.header.size()));
    EXPECT_TRUE(whole.AddMRData(stream.data.data(), stream.data.size()));
    uint32_t const atoms = whole.GetAtomCount();
    ASSERT_EQ(atoms, 401u);
    std::vector<uint64_t> offsets;
    std::vector<bool> keys;
    for (uint32_t i = 0; i < atoms; ++i) {
        offsets.push_back(whole.GetAtomOffset(i));
        keys.push_back(whole.GetAtom(i)->IsKey());
    }
    size_t const size = stream.data.size();
    // The sizes start at 4096 because shorter chunks are stored without being indexed. Those that
    // are not multiples of a cell's size cut cells and atoms at shifting places.
    for (size_t chunk : {size_t(4096), size_t(4097), size_t(5003), size_t(65536)}) {
        CMRContractions reader;
        ASSERT_TRUE(reader.SetHeaderData(stream.header.data(), stream.header.size()));
        for (size_t at = 0; at < size; at += chunk) {
            reader.AddMRData(stream.data.data() + at, std::min(chunk, size - at));
            size_t const received = std::min(at + chunk, size);
            uint32_t indexed = 0, valid = 0;
            // Works out the expected counts from the offsets alone. After 98304 bytes atom 121 has
            // begun, since 95537 + 120 * 23 = 98297, so atoms 0 to 120 are indexed. The last atom
            // has no successor and waits for the full size.
            while (indexed < atoms && (indexed + 1 < atoms ? offsets[indexed + 1] < received : received == size))
                if (keys[indexed++])
                    valid = indexed;
            ASSERT_EQ(reader.GetAtomCount(), indexed) << chunk << " " << received;
            ASSERT_EQ(reader.GetValidAtomCount(), valid) << chunk << " " << received;
            // The grid brings 3600 points with the first atom, and every later atom adds one.
            ASSERT_EQ(reader.GetDownloadedPointCount(), indexed ? 3600 + indexed - 1 : 0) << chunk << " " << received;
        }
        EXPECT_TRUE(reader.IsComplete());
        EXPECT_EQ(reader.GetDownloadedFaceCount(), whole.GetDownloadedFaceCount());
    }

    // A damaged cell far into an atom cuts the stream where a whole read cuts it.
    size_t const deepInGrid = 3 + 13 * 2000;  // an add-point cell of the first atom
    size_t const smallAtom = size_t(offsets[200]) + 3;
    for (size_t offset : {deepInGrid, smallAtom}) {
        std::vector<uint8_t> data = stream.data;
        // Both offsets fall on the first byte of an add-point cell, so the value is read as an
        // unknown kind and not as a coordinate.
        data[offset] = 11;
        CMRContractions reference;
        ASSERT_TRUE(reference.SetHeaderData(stream.header.data(), stream.header.size()));
        reference.AddMRData(data.data(), data.size());
        // The cut falls at the start of the damaged atom, never inside it. Atom 199 is not a key
        // atom, yet its bytes stay, because it was indexed without an error.
        EXPECT_EQ(reference.GetMRDataSize(), offset == deepInGrid ? 0u : offsets[200]);
        for (size_t chunk : {size_t(4096), size_t(5003)}) {
            CMRContractions reader;
            ASSERT_TRUE(reader.SetHeaderData(stream.header.data(), stream.header.size()));
            FeedInChunks(reader, data, chunk);
            EXPECT_TRUE(reader.IsComplete()) << offset << " " << chunk;
            EXPECT_EQ(reader.GetMRDataSize(), reference.GetMRDataSize()) << offset << " " << chunk;
            EXPECT_EQ(reader.GetAtomCount(), reference.GetAtomCount()) << offset << " " << chunk;
            EXPECT_EQ(reader.GetValidAtomCount(), reference.GetValidAtomCount()) << offset << " " << chunk;
        }
    }
}

// A header may announce up to the cap while little or nothing follows: the
// buffer grows with the data received instead of being made at the
// declared size when the header is read.
TEST(MRContractionsTest, HeaderDoesNotAllocateAheadOfItsData) {
    mesh_testing::StreamBytes stream;
    ASSERT_TRUE(mesh_testing::GridStream(60, 400, stream));
    CCustomData bag;
    ASSERT_TRUE(CCustomData::SerializeFromData(bag, stream.header.data(), stream.header.size()));
    bag.SetULongInt(xFourCC("SIZE"), kMRMaxDataSize);
    std::vector<uint8_t> const header = HeaderBytes(bag);
    AllocationWatch watch;
    CMRContractions reader;
    ASSERT_TRUE(reader.SetHeaderData(header.data(), header.size()));
    EXPECT_LT(AllocationWatch::largest, uint64_t(1) << 20);
    FeedInChunks(reader, stream.data, 4096);
    // The bound lets a growing buffer reach twice the bytes received plus a fixed reserve, here 2
    // * 104737 + 65536 = 275010 bytes, far below what the header announces.
    EXPECT_LE(AllocationWatch::largest, 2 * stream.data.size() + 65536);
    EXPECT_EQ(reader.GetMRTargetSize(), kMRMaxDataSize);
    EXPECT_EQ(reader.GetMRDataSize(), stream.data.size());
    EXPECT_FALSE(reader.IsComplete());
    // The atoms received in full are usable; the last one never completes.
    EXPECT_GT(reader.GetValidAtomCount(), 1u);
    // The final atom is followed by no further byte and the announced size is never reached, so it
    // cannot be known to have ended.
    EXPECT_LT(reader.GetAtomCount(), 401u);
}

TEST(MRContractionsTest, SetCompleteCutsBeforeTheFirstAtomNotValid) {
    Written const written = SampleStream(false);
    std::vector<uint8_t> data = written.data;
    CMRContractions reader;
    ASSERT_TRUE(reader.SetHeaderData(written.header.data(), written.header.size()));
    // The second atom loses its key bit: indexed, but not valid.
    size_t const second = 1 + 2 + 3 * 13 + 3 + 7 + 2 * 9 + 2 * 7;
    ASSERT_EQ(data[second] & kMRKindMask, kMRCellAtom);
    data[second] &= uint8_t(~kMRKeyAtom);
    EXPECT_TRUE(reader.AddMRData(data.data(), data.size()));
    EXPECT_EQ(reader.GetAtomCount(), 2u);
    EXPECT_EQ(reader.GetValidAtomCount(), 1u);
    // The bytes of the second atom are dropped together with its index entry, which keeps the data
    // size and the atom count in step.
    reader.SetComplete(0);
    EXPECT_TRUE(reader.IsComplete());
    EXPECT_EQ(reader.GetMRDataSize(), second);
    EXPECT_EQ(reader.GetAtomCount(), 1u);
    reader.SetComplete(0);  // all indexed atoms valid: nothing changes
    EXPECT_EQ(reader.GetMRDataSize(), second);
}

TEST(MRContractionsTest, DamagedCellsCutTheStream) {
    Written const written = SampleStream(true);
    // Two channels add one byte to each of the four UV cells of the first atom, so the second atom
    // starts at 88 and not at 84.
    size_t const second = 1 + 2 + 3 * 13 + 3 + 7 + 2 * 10 + 2 * 8;
    ASSERT_EQ(written.data[second], kMRCellAtom | kMRKeyAtom);
    struct {
        const char* what;
        size_t offset;
        uint8_t value;
    } const damages[] = {
        {"kind 11", second + 3, 11},
        {"kind 31", second + 3, 31},
        {"atom point past the count", second + 1, 9},
        {"face index past the count", second + 3 + 13 + 13 + 1, 5},
        {"channel byte at 'CHUV'", second + 3 + 13 + 13 + 3 + 3 + 9, 2},
        {"material slot past the count", 1 + 2 + 3 * 13 + 1, 2},
        {"corner 4 of a change", second + 3 + 13 + 13, kMRCellChangeFaceIndex | (4 << 5)},
        // An add point made a move: the key atom ends with a face corner on
        // a point that was never added.
        {"face on a point not added", 1 + 2 + 2 * 13, kMRCellMovePoint},
        {"corner changed to a point not added", second + 3, kMRCellMovePoint},
    };
    for (auto const& row : damages) {
        std::vector<uint8_t> data = written.data;
        // One byte changes and the length stays the same. Turning an add point into a move also
        // keeps the cell at 13 bytes, so the cells after it are still read at their proper places
        // and only the missing point can cause the cut.
        data[row.offset] = row.value;
        CMRContractions reader;
        ASSERT_TRUE(reader.SetHeaderData(written.header.data(), written.header.size()));
        reader.AddMRData(data.data(), data.size());
        EXPECT_TRUE(reader.IsComplete()) << row.what;
        // Damage before the second atom leaves nothing to keep, while damage inside it leaves the
        // first atom, which is a key atom and therefore still valid.
        bool const firstAtomDamaged = row.offset < second;
        EXPECT_EQ(reader.GetValidAtomCount(), firstAtomDamaged ? 0u : 1u) << row.what;
        EXPECT_EQ(reader.GetMRDataSize(), firstAtomDamaged ? 0u : second) << row.what;
        EXPECT_FALSE(reader.AddMRData(data.data(), 1)) << row.what;
    }
}

TEST(MRContractionsTest, AggregateKeepsTheCellsAfterADroppedOne) {
    // Coordinates given by their bits: bytes inside these cells read as other
    // kinds (10, 3, 9) when taken for a first byte, so a walk that stepped
    // off the cell boundaries would misread them instead of copying them.
    auto bits = [](uint32_t value) {
        float out = 0.0f;
        std::memcpy(&out, &value, sizeof out);
        return out;
    };
    // On a little-endian machine byte 3 of this cell is 0x0A. Once the cell has moved 3 bytes
    // forward, that byte lies where the cell's kind used to be, so a walk that reads the length
    // from the old place after the copy sees kind 10.
    MRCell const moved = Coordinates(kMRCellAddPoint, bits(0x400A0000), 0.0f, bits(0x40030000));
    MRCell const last = Coordinates(kMRCellAddPoint, bits(0x3F800009), 0.0f, bits(0x40000300));
    MRCell const change = Cell(kMRCellChangeFaceIndex | (1 << 5), 0);
    std::vector<MRCell> const head = {
        Cell(kMRCellAtom | kMRKeyAtom, 0),     Coordinates(kMRCellAddPoint, 0, 0, 0),
        Coordinates(kMRCellAddPoint, 1, 0, 0), Coordinates(kMRCellAddPoint, 0, 1, 0),
        Cell(kMRCellAddFace, 0, 1, 2),         Cell(kMRCellAtom | kMRKeyAtom, 0),
    };
    // The first change of the corner is overridden by the second and
    // dropped; the 13-byte cells after it move 3 bytes toward the front,
    // over their own first bytes.
    std::vector<MRCell> written = head, expected = head;
    // Both lists share the same head, so any difference in the result comes from the cells after
    // the second atom. Five points are declared, three from the first atom and two from the
    // second.
    written.insert(written.end(), {change, change, moved, last});
    expected.insert(expected.end(), {change, moved, last});
    std::vector<_ChannelInfo> none;
    CMRContractionsCreator writer;
    ASSERT_NE(writer.BeginBuild(Build(1, 5, 0, none)), nullptr);
    for (MRCell const& cell : written)
        ASSERT_TRUE(writer.AppendCell(cell));
    _ParsingInfo final{};
    final.m_faces = 1;
    final.m_points = 5;
    _IndexMapper identity;
    ASSERT_EQ(writer.EndBuild(final, identity, nullptr), 2u);
    writer.Aggregate(true);
    ExpectSameCells(ReadCells(writer), expected);
    uint64_t size = 0;
    ASSERT_NE(writer.GetMRData(size), nullptr);
    // Two atoms, five added points, one face and the single remaining change make 81 bytes, 3
    // fewer than were written.
    EXPECT_EQ(size, 2 * 3 + 5 * 13 + 7 + 3u);
}

}  // namespace
}  // namespace kelvane
