/*
 * Covers LxoCopy, a reader that passes the chunks it reads on to a writer, and the merge of a
 * material preset into a file being written. The copy tests compare files byte by byte, try an
 * unwritable target and a truncated source, and check that open files are not inherited by child
 * processes. The merge tests build a small preset with WritePreset, run it through
 * WriteMaterialPreset in MergedLog and read the result back as text. The merge gives items and
 * envelopes new ids, so the expected links use the new numbers and not those in the preset.
 */
#include "3DModule/IO/Lxo/LxoIo/LxoCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "3DModule/IO/Lxo/LxoIo/LxoChunks.h"
#include "3DModule/IO/Lxo/LxoIo/LxoWriteTestTools.h"
#include "OpenDescriptors.h"
#include "ScratchFolder.h"

namespace {

using kelvane::xFourCC;
using lxowrite::ItemLog;
using lxowrite::ReadAll;
using lxowrite::WriteLxo;
using std::string;
using Lines = std::vector<string>;

TEST(LxoCopy, CopiesEveryChunkAfterTheHeaderByteForByte) {
    const string source = string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
    if (!std::filesystem::exists(source))
        GTEST_SKIP() << "corpus file missing";
    ScratchFolder folder;
    const string path = folder / "copy.lxo";
    {
        // This form of the copy uses a writer made by the caller, who writes the FORM header
        // first. The scope ends the writer before the file is read back below.
        LxoWriteData writer(path.c_str(), nullptr, 0);
        ASSERT_EQ(LxoFileChunk(&writer).Write(), kLxoOk);
        LxoCopy copy(source.c_str(), &writer);
        ASSERT_EQ(copy.ReadFile(), kLxoOk);
        EXPECT_GT(writer.Channels().size(), 0u);
    }
    const string in = ReadAll(source);
    const string out = ReadAll(path);
    ASSERT_GT(in.size(), 12u);
    EXPECT_EQ(out.size(), in.size());
    EXPECT_TRUE(out.substr(12) == in.substr(12));
    EXPECT_EQ(out.substr(0, 12), in.substr(0, 12));  // FORM size recomputed to the same value
}

TEST(LxoCopy, OwnWriterAndFailures) {
    const string source = string(TRELMOR_CORPUS_DIR) + "/lxo/sphereWithVertMap.lxo";
    if (!std::filesystem::exists(source))
        GTEST_SKIP() << "corpus file missing";
    ScratchFolder folder;
    {
        // Given a path, the copy makes its own writer and the header needs no separate call, so
        // the whole file can be compared.
        LxoCopy copy(source.c_str(), (folder / "own.lxo").c_str());
        ASSERT_EQ(copy.ReadFile(), kLxoOk);
    }
    EXPECT_EQ(ReadAll(folder / "own.lxo"), ReadAll(source));
    // The folder "missing" does not exist, so the output cannot be opened; a constructor returns
    // no code, and the error comes from ReadFile. The captured text has to be fetched to end the
    // capture, and is dropped.
    testing::internal::CaptureStderr();
    LxoCopy unwritable(source.c_str(), (folder / "missing/out.lxo").c_str());
    EXPECT_EQ(unwritable.ReadFile(), kLxoWriteError);
    testing::internal::GetCapturedStderr();
}

// An update holds its source and its output open from start to end: a
// program started meanwhile (the sync host) must not be handed either.
TEST(LxoCopy, SourceAndOutputAreNotHandedToStartedPrograms) {
    ScratchFolder folder;
    const string source = folder / "source.lxo";
    ASSERT_EQ(WriteLxo(source, [](LxoWriteData&) { return kLxoOk; }), kLxoOk);
    const string output = folder / "out.lxo";
    LxoCopy copy(source.c_str(), output.c_str());
    // Both files are open as soon as the copy is constructed, before ReadFile. The asserts come
    // first because an inherited count of 0 would also hold for a file that is not open at all.
    ASSERT_EQ(descriptor_testing::descriptorsOn(source).size(), 1u);
    ASSERT_EQ(descriptor_testing::descriptorsOn(output).size(), 1u);
    EXPECT_EQ(descriptor_testing::inheritedOn(source), 0);
    EXPECT_EQ(descriptor_testing::inheritedOn(output), 0);
}

TEST(LxoCopy, TruncatedChunkFailsWithoutAllocatingItsDeclaredSize) {
    ScratchFolder folder;
    const string source = folder / "short.lxo";
    {
        // The length 22 is passed because the size bytes contain zeros, at which a plain C string
        // would end. The inner scope closes the stream, so all bytes are written before the copy
        // reads them.
        std::ofstream out(source, std::ios::binary);
        // FORM, then a 'DATA' chunk claiming 4 GB of which 2 bytes exist.
        out << string("FORM\0\0\0\x10LXOBDATA\xFF\xFF\xFF\xF0xy", 22);
    }
    LxoWriteData writer((folder / "out.lxo").c_str(), nullptr, 0);
    LxoCopy copy(source.c_str(), &writer);
    EXPECT_EQ(copy.ReadFile(), kLxoReadError);
}

// ---- presets ------------------------------------------------------------------------------

// One item with an explicit id, its sub-chunks written by body.
LxResult Item(LxoWriteData& w, const char* type, const char* name, uint32_t id,
              const std::function<LxResult()>& body) {
    // body gets no writer argument, so it has to capture the same w that this function opens the
    // item on.
    LxResult r = w.BeginChunk(xFourCC("ITEM"));
    r = r ? r : w.WriteItemHeader(type, name, id);
    r = r ? r : body();
    return r ? r : w.EndChunk();
}

// A preset: mask 100 (with or without ptag), material and locator under it,
// an image map linked to the mask and to nothing (0xFFFFFFFF), an envelope.
void WritePreset(const string& path, bool maskTags, bool shader) {
    ASSERT_EQ(WriteLxo(path,
                       [&](LxoWriteData& w) {
                           LxResult r = LxoVersionChunk(&w).Write(2, 0, "test");
                           r = r ? r : Item(w, "mask", "PresetMask", 100, [&] {
                               // Item 50 is not in the preset; the merge puts the shader tree root
                               // in its place.
                               LxResult s = LxoLinkSubChunk(&w).Write("parent", 50, 0);
                               if (maskTags) {
                                   s = s ? s : LxoNameStringSubChunk(&w).Write("ptag", "old");
                                   s = s ? s : LxoNameStringSubChunk(&w).Write("ptyp", "Part");
                               }
                               return s;
                           });
                           r = r ? r : Item(w, "advancedMaterial", "M", 101, [&] {
                               LxResult s = LxoLinkSubChunk(&w).Write("parent", 100, 0);
                               return s ? s
                                        : LxoChannelValueSubChunk(&w).Write(w.GetChannelIndex("diffAmt"), 0.5f, 0);
                           });
                           r = r ? r : Item(w, "txtrLocator", "", 102, [&] {
                               LxResult s = LxoChannelValueSubChunk(&w).Write(w.GetChannelIndex("projType"), "uv", 0);
                               return s ? s : LxoNameStringSubChunk(&w).Write("uvMap", "Texture");
                           });
                           r = r ? r : Item(w, "imageMap", "", 103, [&] {
                               LxResult s = LxoLinkSubChunk(&w).Write("parent", 100, 4);
                               // 0xFFFFFFFF names no item, and the merge drops this link while it
                               // renumbers the next one from 102.
                               s = s ? s : LxoLinkSubChunk(&w).Write("shadeLoc", 0xFFFFFFFF, 0);
                               s = s ? s : LxoLinkSubChunk(&w).Write("shadeLoc", 102, 0);
                               // Envelope 9 is used here before its chunk is written at the end,
                               // so the merge must give both the same new number: 9 becomes 1 in
                               // GRAD and in ENVL.
                               return s ? s : LxoGradientSubChunk(&w).Write("opacity", 9, 1, nullptr, nullptr);
                           });
                           if (shader)
                               r = r ? r : Item(w, "defaultShader", "S", 104, [&] {
                                   return LxoLinkSubChunk(&w).Write("parent", 100, 5);
                               });
                           static const uint8_t keys[] = {'F', 'L', 'A', 'G', 0, 4, 0, 0, 0, 1};
                           return r ? r : LxoEnvelopeChunk(&w).Write(0, 9, keys, sizeof keys);
                       }),
              kLxoOk);
}

Lines MergedLog(const string& preset, uint32_t uvMaps, std::vector<uint32_t>* ids = nullptr) {
    ScratchFolder folder;
    const string path = folder / "merged.lxo";
    LXtMaterial material;
    material.Init("Mat", 1, 1, 1);
    std::snprintf(material.presetPath, sizeof material.presetPath, "%s", preset.c_str());
    material.uvMapCount = uvMaps;
    EXPECT_EQ(WriteLxo(path,
                       [&](LxoWriteData& w) {
                           // The envelope's type word is read from version 2 on.
                           LxResult r = LxoVersionChunk(&w).Write(2, 0, "test");
                           r = r ? r : LxoSceneItemChunk(&w).Write();  // id 1, the render root
                           w.SetShaderTreeRoot(1);
                           // Uses up link index 0, so the preset's mask comes in at index 1.
                           w.TakeShaderLinkIndex();  // a mask is already there
                           return r ? r : w.WriteMaterialPreset(material);
                       }),
              kLxoOk);
    ItemLog reader(path.c_str());
    EXPECT_EQ(reader.ReadFile(), kLxoOk);
    if (ids)
        *ids = reader.ids;
    Lines log;
    // Leave out the scene item and the CHAN values; keep items and what the merge rewrites.
    for (const string& line : reader.log)
        if (line.rfind("ITEM", 0) == 0 || line.rfind("LINK", 0) == 0 || line.rfind("CHNS", 0) == 0 ||
            line.rfind("GRAD", 0) == 0 || line.rfind("ENVL", 0) == 0)
            log.push_back(line);
    log.erase(log.begin());  // ITEM scene
    return log;
}

TEST(LxpImport, SingleUvMergeRewritesTheMaskTagsAndAddsAShader) {
    ScratchFolder folder;
    const string preset = folder / "p.lxp";
    WritePreset(preset, true, false);
    std::vector<uint32_t> ids;
    // Items 100 to 103 become 2 to 5, after the scene's 1, and links follow: parent 100 turns into
    // 2 and shadeLoc 102 into 4. With a single UV map the mask keeps its name and takes the
    // material's name as ptag. The preset has no shader, so LxpShader is added as item 6, after
    // the envelope.
    EXPECT_EQ(MergedLog(preset, 1, &ids),
              (Lines{"ITEM mask 'PresetMask'", "LINK parent 1 1", "CHNS ptag Mat", "CHNS ptyp Material",
                     "ITEM advancedMaterial 'M'", "LINK parent 2 0",
                     "ITEM txtrLocator ''", "CHNS uvMap Mat_uv1",
                     "ITEM imageMap ''", "LINK parent 2 4", "LINK shadeLoc 4 0", "GRAD opacity 1 1 '-' '-'",
                     "ENVL 1 0",
                     "ITEM defaultShader 'LxpShader'", "LINK parent 2 5"}));
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(LxpImport, MaskWithoutTagsGetsThemAtItsEnd) {
    ScratchFolder folder;
    const string preset = folder / "p.lxp";
    WritePreset(preset, false, true);
    const Lines log = MergedLog(preset, 1);
    EXPECT_EQ(Lines(log.begin(), log.begin() + 4),
              (Lines{"ITEM mask 'PresetMask'", "LINK parent 1 1", "CHNS ptag Mat", "CHNS ptyp Material"}));
    EXPECT_EQ(std::count(log.begin(), log.end(), "ITEM defaultShader 'LxpShader'"), 0);
    EXPECT_EQ(log.back(), "ENVL 1 0");
}

TEST(LxpImport, ThreeUvMapsWithAUvProjectionMergeThreeTimes) {
    ScratchFolder folder;
    const string preset = folder / "p.lxp";
    WritePreset(preset, true, false);
    // The preset's locator has a projType of uv. With a map count of 3 the merge below then makes
    // one pass per map.
    EXPECT_TRUE(LxpTest(preset.c_str()).AreUvMapsNeeded());
    std::vector<uint32_t> ids;
    const Lines log = MergedLog(preset, 3, &ids);
    Lines masks;
    // Each mask is taken with the three lines after it: its parent link, ptag and ptyp. Here the
    // tags are of type Part, and the link index goes up by one per pass.
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].rfind("ITEM mask", 0) == 0)
            masks.insert(masks.end(), log.begin() + long(i), log.begin() + long(i) + 4);
    EXPECT_EQ(masks, (Lines{"ITEM mask 'Mat_uv1'", "LINK parent 1 1", "CHNS ptag Mat_uv1", "CHNS ptyp Part",
                            "ITEM mask 'Mat_uv2'", "LINK parent 1 2", "CHNS ptag Mat_uv2", "CHNS ptyp Part",
                            "ITEM mask 'Mat_uv3'", "LINK parent 1 3", "CHNS ptag Mat_uv3", "CHNS ptyp Part"}));
    EXPECT_NE(std::find(log.begin(), log.end(), "CHNS uvMap Mat_uv3"), log.end());
    EXPECT_EQ(std::count(log.begin(), log.end(), "ENVL 3 0"), 1);  // each pass a fresh envelope
    // The scene plus three passes of four preset items and one added shader: 1 + 3 * 5 = 16.
    EXPECT_EQ(ids.size(), 1u + 3u * 5u);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // In a sorted list equal ids would be neighbours, so this shows that no id is used twice.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(std::count(log.begin(), log.end(), "LINK shadeLoc 4294967295 0"), 0);
}

TEST(LxpImport, MissingPresetFailsTheMerge) {
    ScratchFolder folder;
    LxoWriteData writer((folder / "out.lxo").c_str(), nullptr, 0);
    LXtMaterial material;
    material.Init("Mat", (folder / "none.lxp").c_str());
    EXPECT_EQ(writer.WriteMaterialPreset(material), kLxoNoFile);
}

}  // namespace
