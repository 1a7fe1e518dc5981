/*
 * Runs wildcard searches over real files in a scratch folder. FindFile only tells whether anything
 * matches; each FindNextFile then loads an entry, and its false answer still delivers the last
 * one. Close empties the current entry.
 */
#include "ToolsModule/XFileFind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ScratchFolder.h"

namespace kelvane {
namespace {

TEST(XFileFindTest, FindsMatchingEntriesAndEndsOnTheLast) {
    ScratchFolder folder;
    writeBytes(folder / "a.txt", "12345");
    writeBytes(folder / "b", "");
    writeBytes(folder / "c.obj", "");
    CXFileFind find;
    ASSERT_TRUE(find.FindFile((folder.path() + "/*.*").c_str()));
    std::string seen;
    int trueAnswers = 0;
    bool more = true;
    // The entry is read before the answer is tested, or the last match would be lost. Two files
    // match, so the answers are true, then false; "b" has no dot and is left out.
    while (more) {
        more = find.FindNextFile();
        trueAnswers += more ? 1 : 0;
        seen += std::string(find.GetFileName()) + ";";
        EXPECT_STREQ(find.GetFilePath(), (folder / std::string(find.GetFileName())).c_str());
        if (find.GetFileName() == "a.txt") {
            EXPECT_EQ(find.GetFileLength(), 5u);
        }
        EXPECT_FALSE(find.IsDots());
        EXPECT_FALSE(find.IsDirectory());
    }
    EXPECT_EQ(trueAnswers, 1);
    // Folder order is not fixed, so both orders are accepted.
    EXPECT_TRUE(seen == "a.txt;c.obj;" || seen == "c.obj;a.txt;") << seen;
    EXPECT_FALSE(find.FindNextFile());  // stays on the last entry

    find.Close();
    EXPECT_STREQ(find.GetFileName(), "");
    EXPECT_EQ(find.GetFileLength(), 0u);
    EXPECT_FALSE(find.AreFileAttributesSet(kXFileAttrReadable, false));
}

TEST(XFileFindTest, FolderAttributesAndMisses) {
    ScratchFolder folder;
    ::mkdir((folder / "sub").c_str(), 0700);
    CXFileFind find;
    ASSERT_TRUE(find.FindFile((folder.path() + "/s*").c_str()));
    // Its answer is false, because the only match is also the last.
    find.FindNextFile();
    EXPECT_STREQ(find.GetFileName(), "sub");
    // True as the second argument asks for all the given bits, false for at least one.
    EXPECT_TRUE(find.AreFileAttributesSet(kXFileAttrDirectory | kXFileAttrReadable, true));
    EXPECT_FALSE(find.AreFileAttributesSet(kXFileAttrDirectory | kXFileAttrReadOnly, true));
    EXPECT_TRUE(find.AreFileAttributesSet(kXFileAttrDirectory | kXFileAttrReadOnly, false));

    EXPECT_FALSE(find.FindFile());  // "*.*" has no folder part
    EXPECT_FALSE(find.FindFile((folder.path() + "/*.none").c_str()));
    EXPECT_FALSE(find.FindFile((folder / "missing/*").c_str()));
    // A file is no folder to search.
    writeBytes(folder / "file", "");
    EXPECT_FALSE(find.FindFile((folder / "file/*").c_str()));
}

}  // namespace
}  // namespace kelvane
