#include "ToolsModule/FileInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../CountedMemoryRefusal.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {
namespace {

class FileInfoTest : public testing::Test {
protected:
    void SetUp() override { fileUnregisterFiles(); }
    void TearDown() override { fileUnregisterFiles(); }
};

TEST_F(FileInfoTest, ParsesNamesIntoParts) {
    const std::string cwd = fileGetCurrentDirectory().GetString();
    struct Case {
        const char* name;
        int type;
        std::string complete;
        std::string path;
        const char* bare;
        const char* extension;
        const char* root;
        uint32_t fileClass;
        bool folder;
        bool url;
    };
    const Case cases[] = {
        {"C:\\models\\car.OBJ", 0, "C:/models/car.OBJ", cwd + "C:/models/", "car", ".OBJ", "", kFileClassWavefront,
         false, false},
        {"/a/b/", 0, "/a/b/", "/a/b/", "", "", "/a/", kFileClassFolder, true, false},
        {"/tmp", 0, "/tmp/", "/tmp/", "", "", "/tmp", kFileClassFolder, true, false},
        {"/no-such-folder-here", 0, "/no-such-folder-here", "/", "no-such-folder-here", "", "/no-such-folder-here",
         0, false, false},
        {"car.obj", 0, "car.obj", "", "car", ".obj", "", kFileClassWavefront, false, false},
        {"models/car.obj", 0, "models/car.obj", cwd + "models/", "car", ".obj", "", kFileClassWavefront, false,
         false},
        {"models/car.obj", 4, "models/car.obj", "models/", "car", ".obj", "", kFileClassWavefront, false, false},
        {"models/car.obj", 1, "models/car.obj", "", "car", ".obj", "", kFileClassWavefront, false, false},
        {"/a.b/file", 0, "/a.b/file", "/a.b/", "file", "", "/a.b/", 0, false, false},
        {"/v/archive.tar.gz", 0, "/v/archive.tar.gz", "/v/", "archive.tar", ".gz", "/v/", 0, false, false},
        {"http://host/dir/model.obj?v=2.1", 0, "http://host/dir/model.obj?v=2.1", "http://host/dir/", "model",
         ".obj", "", kFileClassWavefront, false, true},
        {"/seq/frame007.3DIF", 0, "/seq/frame007.3DIF", "/seq/", "frame007", ".3DIF", "/seq/", kFileClass3DIF,
         false, false},
        {"", 0, "", "", "", "", "", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " type " << c.type);
        CFileInfo info;
        info.Init(CFileNameSpec(c.name), c.type);
        EXPECT_STREQ(info.GetCompleteName(), c.complete.c_str());
        EXPECT_STREQ(info.GetPath(), c.path.c_str());
        EXPECT_STREQ(info.GetNameWithoutExt(), c.bare);
        EXPECT_STREQ(info.GetExtension(), c.extension);
        EXPECT_STREQ(info.GetName(), (std::string(c.bare) + c.extension).c_str());
        EXPECT_STREQ(info.GetRoot(), c.root);
        EXPECT_EQ(info.GetClass(), c.fileClass);
        EXPECT_EQ(info.IsDirectory(), c.folder);
        EXPECT_EQ(info.IsFile(), !c.folder);
        EXPECT_EQ(info.IsURL(), c.url);
        EXPECT_FALSE(info.IsUNCPath());
    }
}

TEST_F(FileInfoTest, RowQueryAndPathPieces) {
    CFileInfo info;
    info.Init(CFileNameSpec("http://host/m.obj?x=1"));
    EXPECT_STREQ(info.GetQuery(false), "x=1");
    EXPECT_STREQ(info.GetQuery(true), "?x=1");
    EXPECT_EQ(info.GetLoader(), kParserBuiltIn);
    EXPECT_EQ(info.GetSaver(), kParserBuiltIn);
    EXPECT_EQ(info.GetKindOf(), kFileKind3D);

    info.Init(CFileNameSpec("/vol/dir/a.txt"));
    EXPECT_STREQ(info.GetQuery(true), "");
    EXPECT_STREQ(info.GetPathWithoutRoot(), "dir/");
    EXPECT_EQ(info.GetLoader(), kParserNone);
    EXPECT_EQ(info.GetProperties(), 0u);
    EXPECT_TRUE(info.IsSameFile("/VOL/dir/A.TXT"));
    EXPECT_FALSE(info.IsSameFile("/vol/dir/b.txt"));
    EXPECT_TRUE(info.IsSameDir("/vol/DIR/other"));

    struct Case {
        const char* folder;
        const char* top;
        const char* parent;
    };
    const Case folders[] = {{"/a/b/c/", "c", "/a/b/"}, {"/a/", "a", "/"}, {"/", "", ""}};
    for (const Case& c : folders) {
        info.Init(CFileNameSpec(c.folder));
        EXPECT_STREQ(info.GetTopDirectory(), c.top) << c.folder;
        EXPECT_STREQ(info.GetParentDirectory(), c.parent) << c.folder;
    }
}

TEST_F(FileInfoTest, QueryBeforeTheLastSlashTakesTheWholeName) {
    struct Case {
        const char* name;
        int type;
        const char* query;
    };
    const Case cases[] = {
        {"?/m", kFileNameURL, "/m"},
        {"http://h/a.b?q/m.obj", 0, "q/m.obj"},
        {"http:?/m7", 0, "/m7"},
    };
    for (const Case& c : cases) {
        CFileInfo info;
        info.Init(CFileNameSpec(c.name), c.type);
        EXPECT_STREQ(info.GetNameWithoutExt(), "") << c.name;
        EXPECT_STREQ(info.GetExtension(), "") << c.name;
        EXPECT_STREQ(info.GetQuery(false), c.query) << c.name;
    }
    // Name sorts parse such names too.
    const CXTString<char> seven("http:?/m7"), eight("http:?/m8");
    EXPECT_LT(CompareProcDigitCompare(&seven, &eight), 0);
}

TEST_F(FileInfoTest, DigitInfoFindsTheLastRunOfDigits) {
    struct Case {
        const char* name;
        bool star;
        const char* pattern;
        const char* digits;
        uint32_t value;
    };
    const Case cases[] = {
        {"/seq/frame007.png", true, "frame*", "007", 7},
        {"scan24b.tif", true, "scan*b", "24", 24},
        {"scan24b.tif", false, "scanb", "24", 24},
        {"/v2.d/7up", true, "*up", "7", 7},
        {"a1b22c.obj", true, "a1b*c", "22", 22},
        {"shot12.0042.exr", true, "shot12.*", "0042", 42},
        {"nodigits.obj", true, "nodigits", "", 0xFFFFFFFF},
        {"f99999999999", true, "f*", "99999999999", 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileInfo info;
        info.Init(CFileNameSpec(c.name));
        CXString pattern, digits;
        EXPECT_EQ(info.GetDigitInfo(pattern, digits, c.star), c.value);
        EXPECT_STREQ(pattern, c.pattern);
        EXPECT_STREQ(digits, c.digits);
    }
}

TEST_F(FileInfoTest, NextParserOnlyForClassesTakenFromTheExtension) {
    CFileExt first;
    first.description = "First";
    first.extensions = ".dxf";
    first.fileClass = xFourCC("DXF1");
    first.properties = kFileReadable | kFileKind3D;
    first.loader = kParserPlugin;
    fileRegisterFile(first);
    CFileExt second = CFileExt();
    second.description = "Second";
    second.extensions = ".dxf";
    second.fileClass = xFourCC("DXF2");
    second.properties = kFileReadable | kFileKind3D;
    fileRegisterFile(second);

    CFileInfo info;
    info.Init(CFileNameSpec("/m/plan.DXF"));
    EXPECT_EQ(info.GetParserNbr(), 2u);
    EXPECT_TRUE(info.GetFlags() & kFileInfoManyClaimants);
    EXPECT_TRUE(info.CanTryAnotherParser());
    EXPECT_EQ(info.GetClass(), xFourCC("DXF1"));
    EXPECT_EQ(info.GetLoader(), kParserPlugin);
    EXPECT_TRUE(info.TryNextParser());
    EXPECT_EQ(info.GetClass(), xFourCC("DXF2"));
    EXPECT_EQ(info.GetParserIndex(), 1u);
    EXPECT_EQ(info.GetLoader(), kParserNone);
    EXPECT_FALSE(info.CanTryAnotherParser());
    EXPECT_FALSE(info.TryNextParser());

    info.Init(CFileNameSpec("/m/plan.dxf", xFourCC("DXF2")));
    EXPECT_EQ(info.GetClass(), xFourCC("DXF2"));
    EXPECT_TRUE(info.GetFlags() & kFileInfoManyClaimants);
    EXPECT_FALSE(info.CanTryAnotherParser());
}

TEST_F(FileInfoTest, NameSpecsCompareByClassAndNameWithoutCase) {
    CFileNameSpec spec("C:\\Models\\Car.obj");
    EXPECT_STREQ(spec.GetFileName(), "C:/Models/Car.obj");
    EXPECT_EQ(spec.GetClass(), kFileClassWavefront);
    EXPECT_TRUE(spec.IsClassFromExtension());
    EXPECT_TRUE(spec.IsSameFile(CFileNameSpec("c:/models/CAR.OBJ")));
    EXPECT_FALSE(spec.IsSameFile(CFileNameSpec("c:/models/car.obj", kFileClass3DIF)));

    spec.SetClass(kFileClass3DIF);
    EXPECT_FALSE(spec.IsClassFromExtension());
    spec = "scene.3dif";
    EXPECT_EQ(spec.GetClass(), kFileClass3DIF);
    EXPECT_TRUE(spec.IsClassFromExtension());

    CFileNameSpec empty(static_cast<const char*>(nullptr));
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(empty.GetClass(), 0u);
    EXPECT_TRUE(empty.IsSameFile(CFileNameSpec()));
}

// Parsing a name copies it and its pieces; a copy refused the room for a
// piece longer than 15 characters lost the block it started with. Each
// refusal now throws with nothing lost, and every parse that ends gives
// the parts an unrefused one gives.
TEST_F(FileInfoTest, PartsRefusedTheirMemoryLoseNothing) {
    struct Case {
        const char* name;
        std::function<std::string(CFileInfo&)> parse;
    };
    const Case cases[] = {
        {"relative name", [](CFileInfo& info) {
             info.Init(CFileNameSpec("some folder/a rather long model name.obj"));
             return std::string(info.GetPath()) + "|" + info.GetNameWithoutExt().GetString() + "|" +
                    info.GetExtension().GetString();
         }},
        {"url with query", [](CFileInfo& info) {
             info.Init(CFileNameSpec("http://a.long.host.name/folder/model.obj?version=12345"));
             return std::string(info.GetCompleteName()) + "|" + info.GetQuery(true).GetString();
         }},
        {"parent folder", [](CFileInfo& info) {
             info.Init(CFileNameSpec("/a/long/folder/name/below/the/root/"));
             return std::string(info.GetParentDirectory());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileInfo info;  // registers the file types outside the count
        const std::string expected = c.parse(info);
        const RefusalRun unrefused = CountedMemoryRefusal::Run(0, [&] { c.parse(info); });
        ASSERT_FALSE(unrefused.threw);
        ASSERT_GT(unrefused.blocks, 1u);
        RefuseEachBlock([&](uint64_t refused) {
            std::string parts;
            if (!CountedMemoryRefusal::Run(refused, [&] { parts = c.parse(info); }).threw) {
                EXPECT_EQ(parts, expected);
            }
        });
    }
}

}  // namespace
}  // namespace kelvane
