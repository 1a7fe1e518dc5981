/*
 * Checks how a batch turns its modes, file lists and folder texts into a source folder, a
 * destination folder and the answers on recursion. The queries combine what several setters
 * stored, so a test sets the modes before it asks. Table rows pair inputs with the expected
 * folder, and queries that can refuse are checked by their flags too. One test replaces a list
 * again and again, with another allocation refused each time.
 */
#include "ToolsModule/BatchInfo.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "CountedMemoryRefusal.h"
#include "ExpectInvalidArg.h"
#include "ScratchFolder.h"
#include "ToolsModule/FileTools.h"

namespace kelvane {
namespace {

CXArray<CXTString<char> > files(std::initializer_list<const char*> names) {
    CXArray<CXTString<char> > list(false);
    for (const char* name : names)
        list.Add(CXTString<char>(name));
    return list;
}

TEST(BatchInfoTest, NewRulesRecurseAndRecreateTheTree) {
    BatchInfo batch;
    EXPECT_TRUE(batch.CanRecurseFolder());
    EXPECT_TRUE(batch.CanRecreateFolderTree());
    batch.SetAlbumMode(true);
    EXPECT_FALSE(batch.CanRecurseFolder(1));  // album files are no folder
    EXPECT_FALSE(batch.CanRecreateFolderTree(1));
    batch.SetAlbumMode(false);
    batch.SetRecurse(false);
    EXPECT_FALSE(batch.CanRecurseFolder());
    // With 1 the recurse switch plays no part: the answer stays true after SetRecurse(false),
    // while album mode above turned it to false.
    EXPECT_TRUE(batch.CanRecurseFolder(1));
}

TEST(BatchInfoTest, SameFolderOfTheSelection) {
    const struct {
        std::initializer_list<const char*> names;
        bool same;
    } rows[] = {
        {{"/a/x.obj", "/a/y.obj"}, true},
        {{"/a/x.obj", "/A/y.obj"}, true},  // folders compare without case
        {{"/a/x.obj", "/b/y.obj"}, false},
    };
    for (const auto& row : rows) {
        BatchInfo batch;
        batch.SetSourceMode(BatchInfo::kSourceSelection);
        batch.SetSelFiles(files(row.names), true);
        // Starts as the opposite of the expected answer, so a query that leaves the reference
        // unwritten fails the row.
        bool same = !row.same;
        // The folder comes from the first name: the rows with /A/ and /b/ as second folder still
        // answer /a/.
        EXPECT_EQ(batch.GetSrcFolder(same), CXTString<char>("/a/"));
        EXPECT_EQ(same, row.same);
        EXPECT_TRUE(batch.GetSelectionFlag());
    }
    BatchInfo batch;
    batch.SetSourceMode(BatchInfo::kSourceSelection);
    batch.SetSelFiles(files({}), true);
    // Passing true is not enough for the flag: without files it stays false, and there is no first
    // file for GetSrcFolder to take a folder from.
    EXPECT_FALSE(batch.GetSelectionFlag());
    bool same = true;
    EXPECT_INVALID_ARG(batch.GetSrcFolder(same));
}

// A new selection or album list refused its memory part way was kept half
// copied, under the flags of the list before it: the source folder came
// from the new list and the one-folder answer from the old. Each refusal
// now leaves the old list and its flags.
TEST(BatchInfoTest, RefusedListLeavesTheOldOne) {
    struct Row {
        bool album;
        char const* folderBefore;
        char const* folderAfter;
    } const rows[] = {{false, "/selected/", "/b/"}, {true, "/album/", "/b/"}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.album ? "album" : "selection");
        auto const fill = [&](BatchInfo& batch, CXArray<CXTString<char> > const& list) {
            if (row.album) {
                batch.SetAlbumFiles(list);
            } else {
                batch.SetSelFiles(list, true);
            }
        };
        // The source folder and whether the list keeps to it, as the batch answers them.
        auto const state = [&](BatchInfo& batch) {
            // Both modes have to match the list that was filled, since they choose the list the
            // folder is read from.
            batch.SetSourceMode(row.album ? BatchInfo::kSourceFolderOrAlbum : BatchInfo::kSourceSelection);
            batch.SetAlbumMode(row.album);
            bool same = false;
            std::string const folder = batch.GetSrcFolder(same).GetString();
            return folder + (same ? " one folder" : " apart") + (batch.GetSelectionFlag() ? " flagged" : "");
        };
        std::string const first = std::string(row.folderBefore) + "first file name.obj";
        std::string const second = std::string(row.folderBefore) + "second file name.obj";
        CXArray<CXTString<char> > const old = files({first.c_str(), second.c_str()});
        // The old names share a folder and these three do not, so the one-folder answer flips
        // together with the folder and a mixture of both lists shows in the state text.
        CXArray<CXTString<char> > const next =
            files({"/b/one longer file name.obj", "/c/two longer file name.obj", "/d/three longer file name.obj"});
        uint64_t refusals = 0;
        RefuseEachBlock([&](uint64_t refused) {
            BatchInfo batch;
            fill(batch, old);
            std::string const before = state(batch);
            ASSERT_EQ(before, std::string(row.folderBefore) + " one folder" + (row.album ? "" : " flagged"));
            // Only the replacement runs under the refusal; filling and reading the batch have
            // their memory.
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { fill(batch, next); });
            if (run.threw) {
                ++refusals;
                EXPECT_EQ(state(batch), before);
            } else {
                EXPECT_EQ(state(batch), std::string(row.folderAfter) + " apart" + (row.album ? "" : " flagged"));
            }
        });
        // More than one refusal shows that the replacement was stopped at different points, past
        // its first block as well.
        EXPECT_GT(refusals, 1u);
    }
}

TEST(BatchInfoTest, DestinationFolders) {
    // In mode 2 a relative text joins the source folder and the file's path below that folder
    // follows: /src/ with out and sub/f.obj gives /src/out/sub/. In mode 1 the text starts from
    // the file's own folder, so ../conv from /data/in/ gives /data/conv/. Mode 0 answers the
    // file's own folder.
    const struct {
        uint32_t destinationMode;
        const char* destination;
        const char* source;
        const char* file;
        const char* expected;
    } rows[] = {
        {2, "out", "/src/", nullptr, "/src/out/"},
        {2, "out", "/src/", "/src/sub/f.obj", "/src/out/sub/"},  // the tree is recreated
        {2, "/tmp/dst", "/src/", "/src/sub/f.obj", "/tmp/dst/sub/"},
        {2, "../up", "/src/in/", nullptr, "/src/up/"},
        {1, "../conv", "", "/data/in/f.obj", "/data/conv/"},
        // No usable destination (it fails the check and the default text is
        // empty): refused, never the root folder.
        {2, "/nosuchroot/dst", "/src/", nullptr, ""},
        {2, "/nosuchroot/dst", "/src/", "/src/sub/f.obj", ""},
        {2, "", "/src/", nullptr, ""},  // an empty text is neither relative nor a path
        {2, "", "/src/", "/src/sub/f.obj", ""},
        {1, "", "", nullptr, ""},
        {1, "", "", "/data/in/f.obj", ""},
        {1, "/nosuchroot/dst", "", "/data/in/f.obj", ""},
        {0, "", "", nullptr, ""},
        {0, "", "", "/data/in/f.obj", "/data/in/"},
    };
    for (const auto& row : rows) {
        BatchInfo batch;
        batch.SetSourceMode(BatchInfo::kSourceFolder);
        batch.SetDestinationMode(row.destinationMode);
        batch.SetDestination(row.destination);
        batch.SetSourceFolder(row.source);
        EXPECT_EQ(batch.GetDstFolder(row.file), CXTString<char>(row.expected))
            << row.destinationMode << " " << row.destination << " " << (row.file ? row.file : "-");
        if (*row.expected == 0 && row.destinationMode != BatchInfo::kDestinationBesideSource) {
            EXPECT_FALSE(batch.CheckDstFolder()) << row.destination;
            EXPECT_FALSE(batch.CreateDstFolder(row.file)) << row.destination;
        }
    }
}

TEST(BatchInfoTest, DestinationChecksAndCreation) {
    ScratchFolder folder;
    BatchInfo batch;
    batch.SetSourceFolder((folder.path() + "/").c_str());
    // The destination mode keeps its default, under which a relative text joins the source folder;
    // one creation call makes both out and deep.
    batch.SetDestination("out/deep");
    EXPECT_TRUE(batch.CheckDstFolder());
    EXPECT_TRUE(batch.CreateDstFolder());
    EXPECT_TRUE(fileDirectoryExists((folder / "out/deep").c_str()));
    batch.SetDestination("bad|name");
    EXPECT_TRUE(batch.CheckDstFolder());  // relative: accepted as it stands
    // This mode is stricter: it refuses the bar in the name that was accepted just before, and an
    // absolute path too.
    batch.SetDestinationMode(BatchInfo::kDestinationRelativeToSource);
    EXPECT_FALSE(batch.CheckDstFolder());
    batch.SetDestination("/absolute");
    EXPECT_FALSE(batch.CheckDstFolder());
    batch.SetDestinationMode(BatchInfo::kDestinationBesideSource);
    // The text /absolute, refused a moment ago, no longer matters here; the answer now follows the
    // source folder and turns false once that is missing.
    EXPECT_TRUE(batch.CheckDstFolder());
    batch.SetSourceFolder((folder / "missing").c_str());
    EXPECT_FALSE(batch.CheckDstFolder());
    EXPECT_TRUE(batch.GetInformation().IsEmpty());  // texts come from the string table
}

}  // namespace
}  // namespace kelvane
