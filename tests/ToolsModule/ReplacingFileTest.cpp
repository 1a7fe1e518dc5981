// ReplacingFile: the temporary file beside the target and its rename over it.
#include "ToolsModule/ReplacingFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ScratchFolder.h"

namespace kelvane {
namespace {

// A target whose name is as long as a file name may be is replaced like any
// other: the temporary name beside it is cut to fit, never refused.
TEST(ReplacingFileTest, NamesAtTheFileNameLimitAreReplaced) {
    std::string japanese;
    for (int i = 0; i < 85; ++i)
        japanese += "\xE6\x97\xA5";  // 255 bytes of 3-byte characters
    struct Row {
        char const* what;
        std::string name;
    } const rows[] = {
        {"ascii", std::string(251, 'a') + ".stl"},
        {"utf-8", japanese},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.name.size(), 255u);
        ScratchFolder folder;
        std::string const target = folder / row.name;
        writeBytes(target, "old");
        ReplacingFile file(target.c_str(), true, 0);
        ASSERT_TRUE(file.Open());
        ASSERT_TRUE(file.File().FileWrite("new", 3));
        ASSERT_TRUE(file.Commit());
        EXPECT_EQ(readBytes(target), "new");
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{row.name});
    }
}

}  // namespace
}  // namespace kelvane
