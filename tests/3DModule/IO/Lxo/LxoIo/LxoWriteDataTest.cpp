/*
 * Checks the bytes that LxoWriteData leaves on disk, mostly by writing inside an inner block and
 * comparing the file once the writer has been destroyed. Many tests start with an LxoFileChunk and
 * drop its 12-byte header with substr(12), so that the expected bytes cover just the calls under
 * test. Numbers, strings and sizes are compared as literal bytes, while channel and tag tables are
 * checked both by index lookup and in their written form. The rest covers refused values, a path
 * that cannot be opened, and the defaults set by the record constructors.
 */
#include "3DModule/IO/Lxo/LxoIo/LxoWriteData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteTestTools.h"
#include "3DModule/IO/Lxo/LxoTestFile.h"
#include "ScratchFolder.h"

namespace {

using kelvane::xFourCC;
using lxowrite::ReadAll;
using std::string;

// Takes ints so that character literals and values such as 0xFF can share one list; the conversion
// keeps the low eight bits. Zeros in the middle stay in the result, which a plain string literal
// would lose.
string Bytes(std::initializer_list<int> values) {
    string out;
    for (int v : values)
        out += char(v);
    return out;
}

// The bytes that one call leaves in a fresh file.
string WrittenBy(const std::function<LxResult(LxoWriteData&)>& write, LxResult expected = kLxoOk) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    {
        // This block has to end before ReadAll: the destructor completes the file, so a read while
        // the writer lives could miss output.
        LxoWriteData writer(path.c_str(), nullptr, 0);
        // A FORM header takes the destructor's size patch.
        EXPECT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        // Checked here, not returned, so that a refusal can name its expected error and still have
        // its bytes compared.
        EXPECT_EQ(write(writer), expected);
    }
    // The 12 bytes are the FORM id, a four-byte size and the form type. At exactly 12 bytes substr
    // gives an empty string, which is what a refused write must leave; a shorter file makes it
    // throw.
    return ReadAll(path).substr(12);
}

// The first byte tells the two forms apart. 65279 is 0xFEFF, the last value whose high byte is not
// 0xFF, so two bytes do. 65280 is 0xFF00 and goes out as a marker 0xFF followed by the three bytes
// 00 FF 00.
TEST(LxoWriteData, IndexTakesTwoBytesBelow0xFF00AndFourFromThere) {
    struct {
        uint32_t index;
        string bytes;
    } cases[] = {
        {0, Bytes({0x00, 0x00})},
        {65279, Bytes({0xFE, 0xFF})},
        {65280, Bytes({0xFF, 0x00, 0xFF, 0x00})},
        {0xFFFFFF, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrittenBy([&](LxoWriteData& w) { return w.WriteIndex(c.index); }), c.bytes) << c.index;
    }
    // 2^24 has no VX form: refused rather than written with its top byte lost.
    EXPECT_EQ(WrittenBy([](LxoWriteData& w) { return w.WriteIndex(1u << 24); }, kLxoBadValueType), "");
}

// The terminating zero counts towards the length: "ab" makes 3 bytes and takes a second zero,
// while "abc" makes 4 and needs none. An empty string still takes two bytes.
TEST(LxoWriteData, StringsArePaddedToAnEvenLength) {
    struct {
        const char* text;
        string bytes;
    } cases[] = {
        {"", Bytes({0, 0})},
        {"a", Bytes({'a', 0})},
        {"ab", Bytes({'a', 'b', 0, 0})},
        {"abc", Bytes({'a', 'b', 'c', 0})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WrittenBy([&](LxoWriteData& w) { return w.WriteString(c.text); }), c.bytes) << c.text;
}

TEST(LxoWriteData, WordsAreBigEndianWhateverTheMachine) {
    const uint16_t shorts[] = {0x0102};
    const uint32_t longs[] = {0x01020304};
    const int32_t ints[] = {-2};
    const float floats[] = {1.0f};
    EXPECT_EQ(WrittenBy([&](LxoWriteData& w) {
                  // The chain relies on kLxoOk being zero: a non-zero result is kept and the later
                  // writes are skipped, so the first failure is the one reported.
                  LxResult r = w.WriteShorts(shorts, 1);
                  r = r ? r : w.WriteLongs(longs, 1);
                  r = r ? r : w.WriteInts(ints, 1);
                  return r ? r : w.WriteFloats(floats, 1);
              }),
              Bytes({0x01, 0x02,                  // U2
                     0x01, 0x02, 0x03, 0x04,      // U4
                     0xFF, 0xFF, 0xFF, 0xFE,      // I4 -2
                     0x3F, 0x80, 0x00, 0x00}));  // F4 1.0
}

// A chunk header is 8 bytes with a four-byte size, a sub-chunk header 6 bytes with a two-byte
// size. The size counts what follows the size field, so ITEM holds 6 + 2 = 8. The file is 12 + 8 +
// 8 + 6 + 2 = 36 bytes.
TEST(LxoWriteData, SizesArePatchedAndTheFormCoversTheWholeFile) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    {
        LxoWriteData writer(path.c_str(), nullptr, 0);
        ASSERT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        ASSERT_EQ(writer.BeginChunk(xFourCC("EMPT")), kLxoOk);
        ASSERT_EQ(writer.EndChunk(), kLxoOk);
        ASSERT_EQ(writer.BeginChunk(xFourCC("ITEM")), kLxoOk);
        ASSERT_EQ(writer.BeginSubChunk(xFourCC("SUBC")), kLxoOk);
        ASSERT_EQ(writer.WriteString("x"), kLxoOk);
        ASSERT_EQ(writer.EndSubChunk(), kLxoOk);
        ASSERT_EQ(writer.EndChunk(), kLxoOk);
    }
    EXPECT_EQ(ReadAll(path), Bytes({'F', 'O', 'R', 'M', 0, 0, 0, 28,  // FORM, file length 36 - 8
                                    'L', 'X', 'O', 'B',               // form type
                                    'E', 'M', 'P', 'T', 0, 0, 0, 0,   // empty chunk, size 0
                                    'I', 'T', 'E', 'M', 0, 0, 0, 8,   // chunk size: the sub-chunk
                                    'S', 'U', 'B', 'C', 0, 2,         // sub-chunk size without its header
                                    'x', 0}));
}

// Chunks and sub-chunks whose headers have gone out to the file before they
// end (megabytes of them) still get their sizes; every chunk is followed
// to the end of the file, the FORM size included.
TEST(LxoWriteData, SizesArePatchedAfterTheirHeadersHaveGoneOut) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    const std::vector<float> floats(750001, 0.5f);  // a chunk of 3,000,004 bytes
    const std::vector<uint8_t> payload(1000, 7);
    // One item takes 8 + 6 + 1000 = 1014 bytes, so 3000 of them add 3,042,000 bytes and bring the
    // file to 6,042,024.
    constexpr int kItems = 3000;
    {
        LxoWriteData writer(path.c_str(), nullptr, 0);
        ASSERT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        ASSERT_EQ(writer.BeginChunk(xFourCC("PNTS")), kLxoOk);
        ASSERT_EQ(writer.WriteFloats(floats.data(), floats.size()), kLxoOk);
        ASSERT_EQ(writer.EndChunk(), kLxoOk);
        for (int i = 0; i < kItems; ++i) {
            ASSERT_EQ(writer.BeginChunk(xFourCC("ITEM")), kLxoOk);
            ASSERT_EQ(writer.BeginSubChunk(xFourCC("SUBC")), kLxoOk);
            // In pieces, so that the output goes out in the middle of some.
            for (int piece = 0; piece < 10; ++piece)
                ASSERT_EQ(writer.WriteBytes(payload.data(), payload.size() / 10), kLxoOk);
            ASSERT_EQ(writer.EndSubChunk(), kLxoOk);
            ASSERT_EQ(writer.EndChunk(), kLxoOk);
        }
        // Close returns a result, which the destructor cannot do, so a failure in finishing the
        // file shows up here. The destructor then runs on a writer that is already closed.
        ASSERT_EQ(writer.Close(), kLxoOk);
    }
    const string bytes = ReadAll(path);
    // Reads a big-endian U4. The detour through uint8_t matters where char is signed: a byte such
    // as 0xEE would otherwise be sign-extended and overwrite the higher bytes.
    auto u4 = [&](size_t at) {
        return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
               uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
    };
    // Fatal on purpose of the reads below: their offsets assume this exact length and would run
    // past the end of a shorter file.
    ASSERT_EQ(bytes.size(), 12 + 8 + floats.size() * 4 + size_t(kItems) * (8 + 6 + payload.size()));
    EXPECT_EQ(u4(4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(12, 4), "PNTS");
    EXPECT_EQ(u4(16), floats.size() * 4);
    EXPECT_EQ(u4(20), 0x3F000000u);  // 0.5
    // The first ITEM starts at 20 + 3,000,004 = 3,000,024. Steps of 1014 land on the next header
    // as long as the items before it have their exact length.
    size_t at = 20 + floats.size() * 4;
    for (int i = 0; i < kItems; ++i, at += 8 + 6 + payload.size()) {
        // The chunk size includes the sub-chunk's six-byte header, 6 + 1000 = 0x03EE, while the
        // sub-chunk size is the payload alone, 0x03E8.
        ASSERT_EQ(bytes.substr(at, 8), string("ITEM") + Bytes({0, 0, 0x03, 0xEE})) << i;  // 1006
        ASSERT_EQ(bytes.substr(at + 8, 6), string("SUBC") + Bytes({0x03, 0xE8})) << i;  // 1000
        ASSERT_EQ(bytes.substr(at + 14, payload.size()), string(payload.size(), char(7))) << i;
    }
}

// A sub-chunk size is a U2, so 65535 is the largest payload it can state.
TEST(LxoWriteData, SubChunkPayloadOver65535BytesIsRefused) {
    ScratchFolder folder;
    LxoWriteData writer((folder / "out.lxo").c_str(), nullptr, 0);
    ASSERT_EQ(writer.BeginChunk(xFourCC("ITEM")), kLxoOk);
    ASSERT_EQ(writer.BeginSubChunk(xFourCC("CHNS")), kLxoOk);
    const std::vector<uint8_t> payload(65535);
    ASSERT_EQ(writer.WriteBytes(payload.data(), payload.size()), kLxoOk);
    // No EndSubChunk comes before this call: beginning a sub-chunk while one is open has to
    // succeed, even with exactly 65535 bytes in the open one.
    ASSERT_EQ(writer.BeginSubChunk(xFourCC("CHNS")), kLxoOk);  // reopens; the first one was full
    ASSERT_EQ(writer.WriteBytes(payload.data(), payload.size()), kLxoOk);
    // The 65536th byte is still accepted. The size is judged when the sub-chunk ends, so a caller
    // has to check the result of EndSubChunk and not rely on WriteBytes.
    ASSERT_EQ(writer.WriteBytes(payload.data(), 1), kLxoOk);
    EXPECT_EQ(writer.EndSubChunk(), kLxoBadValueType);
}

TEST(LxoWriteData, ChannelsAreNumberedInByteOrderAfterUnknown) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    // "pos" appears twice but gets one index, so five names make four entries behind "unknown".
    const char* names[] = {"pos", "blend", "type", "pos", "Zed"};
    {
        LxoWriteData writer(path.c_str(), names, 5);
        ASSERT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        // Upper case sorts before lower case, as strcmp orders them.
        EXPECT_EQ(writer.GetChannelIndex("Zed"), 1);
        EXPECT_EQ(writer.GetChannelIndex("blend"), 2);
        EXPECT_EQ(writer.GetChannelIndex("pos"), 3);
        EXPECT_EQ(writer.GetChannelIndex("type"), 4);
        testing::internal::CaptureStderr();
        // A missing channel gives index 0, the place of "unknown", and a message on stderr; the
        // lookup itself has no error result.
        EXPECT_EQ(writer.GetChannelIndex("missing"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Channel <missing> not defined.\n");
        ASSERT_EQ(writer.WriteChannels(), kLxoOk);
        // A CHAN for a channel missing from the table fails the item.
        ASSERT_EQ(writer.BeginChunk(xFourCC("ITEM")), kLxoOk);
        testing::internal::CaptureStderr();
        LxoChannelValueSubChunk chan(&writer);
        EXPECT_EQ(chan.Write(writer.GetChannelIndex("missing"), 1.0f, 0), kLxoBadValueType);
        testing::internal::GetCapturedStderr();
    }
    using namespace lxotest;
    // The table is exactly 32 bytes: 4 for the count, then 8 + 4 + 6 + 4 + 6 for the padded names.
    // The cut keeps the ITEM chunk that follows out of the comparison.
    EXPECT_EQ(ReadAll(path).substr(12, 32), u32(5) + s0("unknown") + s0("Zed") + s0("blend") + s0("pos") +
                                               s0("type"));
}

TEST(LxoWriteData, ChannelListCopiedFromAFileKeepsItsPositions) {
    ScratchFolder folder;
    const char* own[] = {"pos"};
    LxoWriteData writer((folder / "out.lxo").c_str(), own, 1);
    // A count above the list's length writes the list whole.
    ASSERT_EQ(writer.WriteChannels({"unknown", "rot", "pos"}, 7), kLxoOk);
    // "rot" takes its position in the copied list. "pos" stands at 2 there but already had 1 in
    // the writer's own table, so both names now give 1: indices need not be unique after such a
    // copy.
    EXPECT_EQ(writer.GetChannelIndex("rot"), 1);
    EXPECT_EQ(writer.GetChannelIndex("pos"), 1);  // already in the table: keeps its index
    EXPECT_EQ(writer.GetChannelIndex("unknown"), 0);
}

TEST(LxoWriteData, TagsAreNumberedWhenWrittenAfterDefault) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    {
        LxoWriteData writer(path.c_str(), nullptr, 0);
        ASSERT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        writer.AddTag("wood");
        writer.AddTag("Metal");
        writer.AddTag("wood");
        // Before WriteTags the lookup gives 0, which is also the index of "default", so real tag
        // indices can be asked for only after the list has been written.
        EXPECT_EQ(writer.GetTagIndex("wood"), 0);  // not numbered yet
        ASSERT_EQ(writer.WriteTags(), kLxoOk);
        EXPECT_EQ(writer.GetTagIndex("Metal"), 1);
        EXPECT_EQ(writer.GetTagIndex("wood"), 2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(writer.GetTagIndex("glass"), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: tag <glass> not defined.\n");
    }
    using namespace lxotest;
    // Unlike the channel table, the tag list starts without a count. The second "wood" adds no
    // entry.
    EXPECT_EQ(ReadAll(path).substr(12), s0("default") + s0("Metal") + s0("wood"));
}

TEST(LxoWriteData, ItemHeaderTakesTheNextIdOnlyWhenAskedFor) {
    ScratchFolder folder;
    const string path = folder / "out.lxo";
    {
        LxoWriteData writer(path.c_str(), nullptr, 0);
        ASSERT_EQ(writer.WriteItemHeader("mesh", "a", 0), kLxoOk);
        // A non-zero id is written as given and leaves the counter alone, so "c" still gets 2.
        ASSERT_EQ(writer.WriteItemHeader("mesh", "b", 77), kLxoOk);
        ASSERT_EQ(writer.WriteItemHeader("mesh", "c", 0), kLxoOk);
        EXPECT_EQ(writer.ItemCounter(), 2u);
    }
    using namespace lxotest;
    const string header = s0("mesh");
    // No FORM header is written in this test; the 12 bytes skipped are the first item's header, 6
    // for "mesh", 2 for "a" and 4 for its id.
    EXPECT_EQ(ReadAll(path).substr(12), header + s0("b") + u32(77) + header + s0("c") + u32(2));
}

TEST(LxoWriteData, UnwritablePathFailsEveryWriteAndLeavesNoFile) {
    ScratchFolder folder;
    // The parent folder does not exist, so the file cannot be created. A constructor has no result
    // to return, so the later calls have to report the failure.
    const string path = folder / "missing-folder/out.lxo";
    testing::internal::CaptureStderr();
    {
        LxoWriteData writer(path.c_str(), nullptr, 0);
        const uint32_t word = 1;
        EXPECT_EQ(writer.WriteBytes("x", 1), kLxoWriteError);
        EXPECT_EQ(writer.WriteLongs(&word, 1), kLxoWriteError);
        EXPECT_EQ(writer.WriteIndex(1), kLxoWriteError);
        EXPECT_EQ(writer.WriteString("x"), kLxoWriteError);
        EXPECT_EQ(writer.BeginChunk(xFourCC("ITEM")), kLxoWriteError);
        EXPECT_EQ(writer.EndChunk(), kLxoWriteError);
        EXPECT_EQ(writer.BeginSubChunk(xFourCC("CHNS")), kLxoWriteError);
        EXPECT_EQ(writer.EndSubChunk(), kLxoWriteError);
        EXPECT_EQ(writer.WriteItemHeader("mesh", "a", 0), kLxoWriteError);
        EXPECT_EQ(LxoFileChunk(&writer).Write(), kLxoWriteError);
        EXPECT_EQ(LxoSceneItemChunk(&writer).Write(), kLxoWriteError);
    }
    // The message is printed once, however many writes fail after it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error creating LXO file <" + path + ">\n");
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Eight bytes hold seven characters and the terminator. "Mat_uv2" just fits, while "Wood_uv12"
// loses both digits, so a caller needs a buffer long enough to keep the map number.
TEST(LxoWriteData, UvMapNamesAreCutToTheBuffer) {
    char name[8];
    EXPECT_STREQ(LxoWriteData::GetUvMapName(name, sizeof name, "Mat", 2), "Mat_uv2");
    EXPECT_STREQ(LxoWriteData::GetUvMapName(name, sizeof name, "Wood", 12), "Wood_uv");
}

TEST(LxoWriteRecords, InitialisersSetTheirDefaults) {
    // Red sits in the top byte, then green and blue: 0xFF gives 1, 0x80 gives 128 / 255 = 0.50196,
    // and 0x00 gives 0.
    const LXtMaterial material("m", 0xFF800000u);
    EXPECT_FLOAT_EQ(material.diffuseColor[0], 1.0f);
    EXPECT_NEAR(material.diffuseColor[1], 0.50196f, 1e-5);
    EXPECT_FLOAT_EQ(material.diffuseColor[2], 0.0f);
    EXPECT_FLOAT_EQ(material.subsurfaceColor[0], 0.8f);
    EXPECT_EQ(material.shading.visibility, 0xF30u);
    EXPECT_EQ(material.fur.seed, 1234u);
    EXPECT_EQ(material.fur.enabled, 0u);
    EXPECT_EQ(material.doubleSided, 1u);

    const LXtLayerChunk layer(3, 9);
    EXPECT_EQ(layer.index, 3);
    EXPECT_EQ(layer.flags, 5);
    EXPECT_EQ(layer.parent, 0xFFFF);
    EXPECT_FLOAT_EQ(layer.values[0], 2.0f);
    EXPECT_FLOAT_EQ(layer.values[1], 0.08726646f);
    EXPECT_EQ(layer.itemReferenceId, 9u);
    EXPECT_EQ(layer.tail[0], 16);
    EXPECT_EQ(layer.name[0], 0);

    // The last three arguments differ so that a swapped pair would show: 2 has to land in
    // projectionAxis and 3 in tileV.
    const LXtMaterialLayer image(0, "wood.png", 1, 2, 3);
    EXPECT_STREQ(image.imagePath, "wood.png");
    EXPECT_EQ(image.projectionAxis, 2u);
    EXPECT_FLOAT_EQ(image.scale[2], 1.0f);
    EXPECT_FLOAT_EQ(image.maximum, 1.0f);
    EXPECT_EQ(image.tileV, 3u);
}

}  // namespace
