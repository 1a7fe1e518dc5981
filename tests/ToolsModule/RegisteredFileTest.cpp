/*
 * Checks the process-wide registry that ties file classes and extensions to loaders, savers and
 * properties. Rows go in through fileRegisterFile, and the lookups by path, extension, class or
 * kind are then compared with what was registered. The registry is built on first use with the
 * built-in rows and stays until fileUnregisterFiles drops it, so a row left by one test would be
 * seen by the next. The last test refuses memory while the registry is built and expects the
 * built-in rows to be complete afterwards.
 */
#include "ToolsModule/RegisteredFile.h"

#include <gtest/gtest.h>

#include "CountedMemoryRefusal.h"

#include <string>
#include <vector>

namespace kelvane {
namespace {

// Drops the shared registry on both sides of a test, so each one starts with the built-in rows
// alone and leaves nothing to other tests in the same process.
class RegisteredFileTest : public testing::Test {
protected:
    void SetUp() override { fileUnregisterFiles(); }
    void TearDown() override { fileUnregisterFiles(); }

    // The array reference accepts exactly four characters and the terminator, so a class code of
    // another length given as a literal does not compile.
    static CFileExt Row(const char* description, const char* extensions, const char (&code)[5], uint32_t properties,
                        uint32_t loader = kParserNone, uint32_t saver = kParserNone) {
        CFileExt row;
        row.description = description;
        row.extensions = extensions;
        row.fileClass = xFourCC(code);
        row.properties = properties;
        row.loader = loader;
        row.saver = saver;
        return row;
    }
    // Takes the row by value because fileRegisterFile rewrites the row it is given; the copy lets
    // tests pass a temporary and takes those changes with it.
    static void Register(CFileExt row) { fileRegisterFile(row); }
};

TEST_F(RegisteredFileTest, BuiltInRowsAnswerWithoutRegistration) {
    EXPECT_EQ(fileGetClass("/m/model.OBJ"), kFileClassWavefront);
    EXPECT_EQ(fileGetClass("scene.3dif"), kFileClass3DIF);
    EXPECT_EQ(fileGetClass("noextension"), 0u);
    CFileExt row;
    ASSERT_TRUE(fileGetExtensionInfo(kFileClassWavefront, row));
    EXPECT_STREQ(row.description, "OBJ - Wavefront files");
    EXPECT_EQ(row.loader, kParserBuiltIn);
    EXPECT_EQ(row.saver, kParserBuiltIn);
    EXPECT_EQ(fileGetKindOf("a.obj"), kFileKind3D);
    EXPECT_EQ(fileGetProperties(kFileClass3DIF), 0x4013u);
    EXPECT_STREQ(fileGetMainExtension(kFileClass3DIF), ".3dif");
    // A path with a known extension gives the registered, lower-case one; an unknown extension
    // gives the argument back, and an unknown class gives an empty string.
    EXPECT_STREQ(fileGetMainExtension("x.OBJ"), ".obj");
    EXPECT_STREQ(fileGetMainExtension("x.zzz"), "x.zzz");
    EXPECT_STREQ(fileGetMainExtension(xFourCC("NONE")), "");
    EXPECT_EQ(fileGetLoader("x.zzz"), kParserNone);
    EXPECT_EQ(fileGetSaver("x.zzz"), kParserNone);
    EXPECT_EQ(fileGetProperties("x.zzz"), 0u);
    // The pointer may be used directly here only because the calls above have already built the
    // registry; after fileUnregisterFiles it is null.
    EXPECT_TRUE(registeredFiles->IsRecognized(".OBJ"));
    EXPECT_FALSE(registeredFiles->IsRecognized(".zzz"));
    // The table ends with an entry whose extension is null, so index 2 being the end means two
    // built-in rows.
    EXPECT_EQ(fileGetRegisteredExtensions()[2].extension, nullptr);
}

TEST_F(RegisteredFileTest, FirstClaimantFlagPutsAClassInFront) {
    // DXFA comes first, DXFB goes ahead of it through kFileFirstClaimant, and DXFC without the
    // flag joins the end, giving B, A, C.
    Register(Row("Drawing", ".dxf", "DXFA", kFileReadable | kFileKind3D, kParserPlugin));
    Register(Row("Drawing SDK", ".DXF", "DXFB", kFileReadable | kFileKind3D | kFileFirstClaimant, kParserPlugin));
    Register(Row("Drawing old", ".dxf", "DXFC", kFileReadable | kFileKind3D, kParserPlugin));
    EXPECT_EQ(registeredFiles->GetParserNbr(".dxf"), 3u);
    std::vector<uint32_t> order;
    CFileExt row;
    // GetFileInfo returns false once the index passes the last claimant, which ends the loop.
    for (uint32_t i = 0; registeredFiles->GetFileInfo(".DXF", row, i); ++i)
        order.push_back(row.fileClass);
    EXPECT_EQ(order, (std::vector<uint32_t>{xFourCC("DXFB"), xFourCC("DXFA"), xFourCC("DXFC")}));
    EXPECT_EQ(fileGetClass("plan.dxf"), xFourCC("DXFB"));

    // Removing one class keeps the others in place; the last one takes the extension along.
    fileUnregisterFile(xFourCC("DXFB"), 3);
    EXPECT_EQ(fileGetClass("plan.dxf"), xFourCC("DXFA"));
    // The second argument selects what goes: 1 takes the reader, 2 the writer, and 3 both, which
    // removes the class itself.
    fileUnregisterFile(xFourCC("DXFA"), 3);
    fileUnregisterFile(xFourCC("DXFC"), 3);
    EXPECT_EQ(registeredFiles->GetParserNbr(".dxf"), 0u);
    EXPECT_FALSE(fileGetExtensionInfo(xFourCC("DXFA"), row));
}

// A second registration of the same class and extension fills in the missing saver and adds its
// properties; it neither clears the loader nor adds a second claimant.
TEST_F(RegisteredFileTest, ReaderAndWriterRowsOfOneClassMerge) {
    Register(Row("Format", ".abc", "ABCD", kFileReadable | kFileKind3D, kParserPlugin, kParserNone));
    Register(Row("Format", ".abc", "ABCD", kFileWritable | kFileKind3D, kParserNone, kParserPlugin));
    CFileExt row;
    ASSERT_TRUE(fileGetExtensionInfo(xFourCC("ABCD"), row));
    EXPECT_EQ(row.loader, kParserPlugin);
    EXPECT_EQ(row.saver, kParserPlugin);
    // 3D and writable rows get the optional writer dialog.
    EXPECT_EQ(row.properties, kFileReadable | kFileWritable | kFileKind3D | kFileWriterDialog);
    EXPECT_EQ(registeredFiles->GetParserNbr(".abc"), 1u);

    fileUnregisterFile(xFourCC("ABCD"), 2);
    ASSERT_TRUE(fileGetExtensionInfo(xFourCC("ABCD"), row));
    EXPECT_EQ(row.saver, kParserNone);
    EXPECT_EQ(row.loader, kParserPlugin);
    EXPECT_EQ(row.properties & (kFileWritable | kFileCountsWritable), 0u);
    fileUnregisterFile(xFourCC("ABCD"), 1);
    // The class can still be looked up after its reader and writer were removed one at a time: the
    // loader in the row changes to kParserNone while the description stays.
    fileGetExtensionInfo(xFourCC("ABCD"), row);
    EXPECT_EQ(row.loader, kParserNone);
    EXPECT_EQ(row.properties & kFileReadable, 0u);
    EXPECT_STREQ(row.description, "ABC - Format");
    fileUnregisterFile(0, 3);  // nothing
}

TEST_F(RegisteredFileTest, BitmapExtensionsMoveToTheFront) {
    // For this bitmap row .jpg moves ahead of .bmp and the list is lowered. The description's
    // prefix comes from the first extension after the move, hence JPG and not BMP.
    CFileExt row = Row("Pictures", ".BMP|.jpg|.tga", "PICT", kFileReadable | kFileKindBitmap);
    EXPECT_TRUE(fileRegisterFile(row));
    EXPECT_STREQ(row.extensions, ".jpg|.bmp|.tga");
    EXPECT_STREQ(row.description, "JPG - Pictures");
    CXArray<CXString> extensions;
    // An element put in beforehand shows that the call replaces the array's content: index 0 must
    // hold the first extension afterwards.
    extensions.Add("keep?");
    EXPECT_EQ(fileGetExtensionArray(xFourCC("PICT"), extensions, true), 3u);
    EXPECT_STREQ(extensions[0], "*.jpg");
    EXPECT_STREQ(extensions[2], "*.tga");
    EXPECT_EQ(fileGetExtensionArray(xFourCC("NONE"), extensions, true), 0u);
    // With false as the last argument the extensions come without the leading star.
    EXPECT_EQ(FileClassExtensionToArray(".a|.b", extensions, false), 2u);
    EXPECT_STREQ(extensions[1], ".b");
}

TEST_F(RegisteredFileTest, ListingByKindIsSortedByDescription) {
    Register(Row("zebra", ".zeb", "ZEBR", kFileReadable | kFileKind3D));
    // Has kFileCountsReadable in place of kFileReadable and must still pass a filter that asks for
    // readable rows.
    Register(Row("Apple", ".app", "APPL", kFileCountsReadable | kFileKind3D));
    Register(Row("writer only", ".wro", "WRON", kFileWritable | kFileKind3D));
    Register(Row("bitmap", ".bmp", "BMPF", kFileReadable | kFileKindBitmap));
    uint32_t count = 0;
    CFileExt* rows = fileGetRegisteredFiles(count, kFileKind3D | kFileReadable);
    ASSERT_NE(rows, nullptr);
    std::vector<std::string> descriptions;
    for (uint32_t i = 0; i < count; ++i)
        descriptions.push_back(rows[i].description.GetString());
    fileFreeRegisteredFiles(rows, count);
    // The order follows the description with its extension prefix, so 3DIF comes before APP. The
    // writer-only row fails the readable filter and the bitmap row the 3D one.
    EXPECT_EQ(descriptions, (std::vector<std::string>{"3DIF - Kelvane 3D Format files", "APP - Apple",
                                                      "OBJ - Wavefront files", "ZEB - zebra"}));

    rows = fileGetRegisteredFiles(count, 0);
    // A filter of 0 lets every row through: two built-in ones and the four registered above.
    EXPECT_EQ(count, 6u);
    fileFreeRegisteredFiles(rows, count);
    rows = fileGetRegisteredFiles(count, 0x80000);
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(count, 0u);

    CXArray<CXString> main;
    EXPECT_EQ(fileGetExtensionArrayByProperty(kFileKindBitmap | kFileReadable, main, true, true), 1u);
    EXPECT_STREQ(main[0], ".bmp");
    CXArray<CXString> writable;
    // The three are .wro and the two built-in extensions; the zebra and Apple rows are 3D but not
    // writable.
    EXPECT_EQ(fileGetExtensionArrayByProperty(kFileKind3D | kFileWritable, writable, true, false), 3u);
}

TEST_F(RegisteredFileTest, FindParserWalksClaimantsInOrder) {
    Register(Row("Reader", ".mix", "MIXR", kFileReadable | kFileKind3D, kParserPlugin));
    Register(Row("Writer", ".mix", "MIXW", kFileWritable | kFileKind3D, kParserNone, kParserPlugin));
    EXPECT_EQ(fileFindParser("a.MIX", kFileReadable), xFourCC("MIXR"));
    // MIXR was registered first but cannot write, so the search passes over it to the next
    // claimant of the extension.
    EXPECT_EQ(fileFindParser("a.mix", kFileWritable), xFourCC("MIXW"));
    // The row never named kFileWriterDialog; registration added it because the row is both 3D and
    // writable.
    EXPECT_EQ(fileFindParser("a.mix", kFileWritable | kFileWriterDialog), xFourCC("MIXW"));
    EXPECT_EQ(fileFindParser("a.mix", kFileKindBitmap), 0u);
    EXPECT_EQ(fileFindParser("a.none", 0), 0u);
    CFileExt row;
    EXPECT_TRUE(fileGetFileExt(".MIX", row));
    EXPECT_EQ(row.fileClass, xFourCC("MIXR"));
}

TEST_F(RegisteredFileTest, RegistryComesBackWithBuiltInsOnly) {
    Register(Row("Extra", ".ext", "EXTR", kFileReadable));
    EXPECT_EQ(fileGetClass("a.ext"), xFourCC("EXTR"));
    fileUnregisterFiles();
    EXPECT_EQ(registeredFiles, nullptr);
    // This lookup builds the registry anew, with the built-in rows but without the one registered
    // above.
    EXPECT_EQ(fileGetClass("a.ext"), 0u);
    EXPECT_EQ(fileGetClass("a.obj"), kFileClassWavefront);
}

// The built-in rows go in all together or not at all: a refusal while they
// were entered left a registry without them, kept for the process.
TEST_F(RegisteredFileTest, RefusedRegistrationLeavesNoHalfRegistry) {
    int builtIns = 0;
    for (const RegisteredExtension* entry = fileGetRegisteredExtensions(); entry->extension; ++entry) ++builtIns;
    RefuseEachBlock([&](uint64_t refused) {
        // Without this the registry from the round before would still stand, and fileRegisterFiles
        // would not have to build it under the refusal.
        fileUnregisterFiles();
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [] { fileRegisterFiles(); });
        EXPECT_FALSE(run.foreign);
        uint32_t count = 0;
        // Asked after the refused run is over, so a registry that was not built can be built now;
        // one kept half filled would show as too small a count.
        CFileExt* const rows = fileGetRegisteredFiles(count, 0);
        EXPECT_EQ(int(count), builtIns);
        EXPECT_EQ(fileGetClass("model.obj"), kFileClassWavefront);
        fileFreeRegisteredFiles(rows, count);
    });
}

}  // namespace
}  // namespace kelvane
