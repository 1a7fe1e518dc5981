// The scene I/O manager's parser creation and the kept document of a scene:
// a test row of the file-type registry makes a parser that counts the
// documents it is asked to free.
#include "3DModule/Io3dmgr.h"

#include <gtest/gtest.h>

#include "3DModule/3DScene.h"
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"

namespace kelvane {
namespace {

constexpr uint32_t kKeepingClass = xFourCC("KDOC");
constexpr uint32_t kPlainClass = xFourCC("PDOC");

int releasedCount = 0;
void* releasedDocument = nullptr;

// Frees nothing itself: counts what it is handed.
class CountingParser : public C3DParser {
public:
    explicit CountingParser(CFileIo& owner) : C3DParser(owner) {}
    bool ReleaseParser(bool, void* document) override {
        ++releasedCount;
        releasedDocument = document;
        return true;
    }
};

bool makeCountingParser(uint32_t command, void* argument) {
    if (command != kPluginCreateParser)
        return false;
    InitParserInfo* const request = static_cast<InitParserInfo*>(argument);
    request->parser = new CountingParser(*request->owner);
    return true;
}

// A module row whose callback makes a parser of the base only.
bool makeBaseParser(uint32_t command, void* argument) {
    if (command != kPluginCreateParser)
        return false;
    InitParserInfo* const request = static_cast<InitParserInfo*>(argument);
    request->parser = new C3DParser(*request->owner);
    return true;
}

void registerRow(char const* extension, uint32_t fileClass, InitIoCallback callback) {
    CFileExt row;
    row.description = "kept document test";
    row.extensions = extension;
    row.fileClass = fileClass;
    row.properties = kFileKind3D | 0x3;
    row.loader = row.saver = kParserPlugin;
    row.initIoCallback = callback;
    fileRegisterFile(row);
}

class KeptDocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerRow(".kdoc", kKeepingClass, makeCountingParser);
        registerRow(".pdoc", kPlainClass, makeBaseParser);
        releasedCount = 0;
        releasedDocument = nullptr;
    }
    void TearDown() override { fileUnregisterFiles(); }
    int document = 0;
};

TEST_F(KeptDocumentTest, SharedDocumentIsFreedOnceWithTheLastScene) {
    C3DScene* const first = C3DScene::Create();
    first->SetParserData(true, kKeepingClass, &document);
    C3DScene* const second = C3DScene::Create();
    C3DScene* const third = C3DScene::Create();
    second->ShareParserInfo(*first);
    third->ShareParserInfo(*second);
    uint32_t fileClass = 0;
    EXPECT_EQ(third->GetParserData(fileClass, false), &document);
    EXPECT_EQ(fileClass, kKeepingClass);

    EXPECT_TRUE(first->Delete());
    EXPECT_TRUE(third->Delete());
    EXPECT_EQ(releasedCount, 0);
    EXPECT_TRUE(second->Delete());
    EXPECT_EQ(releasedCount, 1);
    EXPECT_EQ(releasedDocument, &document);
}

TEST_F(KeptDocumentTest, DetachedDocumentBelongsToTheCaller) {
    C3DScene* const scene = C3DScene::Create();
    C3DScene* const copy = C3DScene::Create();
    scene->SetParserData(false, kKeepingClass, nullptr);  // ignored
    uint32_t fileClass = 7;
    EXPECT_EQ(scene->GetParserData(fileClass, false), nullptr);
    EXPECT_EQ(fileClass, 0u);
    scene->SetParserData(false, kKeepingClass, &document);
    copy->ShareParserInfo(*scene);
    EXPECT_EQ(scene->GetParserData(fileClass, true), &document);
    EXPECT_EQ(fileClass, kKeepingClass);
    EXPECT_EQ(scene->GetParserData(fileClass, false), nullptr);
    // The sharing copy still holds the record, now without a document.
    EXPECT_EQ(copy->GetParserData(fileClass, false), nullptr);
    EXPECT_EQ(fileClass, 0u);
    scene->Delete();
    copy->Delete();
    EXPECT_EQ(releasedCount, 0);
}

TEST_F(KeptDocumentTest, ReplacedAndRemovedDocumentsAreFreed) {
    C3DScene scene;
    int other = 0;
    scene.SetParserData(true, kKeepingClass, &document);
    scene.SetParserData(true, kKeepingClass, &other);
    EXPECT_EQ(releasedCount, 1);
    EXPECT_EQ(releasedDocument, &document);
    scene.RemoveAll();
    EXPECT_EQ(releasedCount, 2);
    EXPECT_EQ(releasedDocument, &other);
}

TEST_F(KeptDocumentTest, DocumentWithoutAParserIsLeftAlone) {
    struct Row {
        uint32_t fileClass;
        char const* what;
    } const rows[] = {
        {xFourCC("NONE"), "no row"},
        {kPlainClass, "a parser of the base, which frees nothing"},
        {xFourCC("3DIF"), "the native parser, which keeps no document"},
        {xFourCC("WAVF"), "a built-in class without its parser yet"},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        {
            C3DScene scene;
            scene.SetParserData(false, row.fileClass, &document);
        }
        EXPECT_EQ(releasedCount, 0);
        EXPECT_FALSE(C3DIo::ReleaseParser(false, row.fileClass, &document));
    }
    EXPECT_TRUE(C3DIo::ReleaseParser(true, kKeepingClass, &document));
    EXPECT_EQ(releasedCount, 1);
}

TEST_F(KeptDocumentTest, ParserCreationAndItsBase) {
    C3DIo io(kPlainClass, 0);
    EXPECT_EQ(io.GetParser(), nullptr);
    C3DParser* const parser = io.InitParser();
    ASSERT_NE(parser, nullptr);
    EXPECT_EQ(io.GetParser(), parser);
    EXPECT_FALSE(parser->CanUpdate(nullptr));
    EXPECT_FALSE(parser->ReleaseParser(false, &document));
    EXPECT_EQ(io.GetIoError(), kIoSuccess);

    // The base reads nothing and cannot write or update.
    CSceneImportOptions importOptions(0);
    EXPECT_EQ(parser->Read("any.pdoc", importOptions), nullptr);
    EXPECT_EQ(io.GetIoError(), kIoSuccess);
    C3DScene scene;
    CSceneExportOptions exportOptions(0);
    EXPECT_FALSE(parser->Save("any.pdoc", &scene, exportOptions));
    EXPECT_EQ(io.GetIoError(), kIoNotSupported);
    EXPECT_EQ(exportOptions.GetLogInfoCount(), 0);  // the code is not logged into the options
    io.SetIoError(kIoSuccess);
    EXPECT_FALSE(parser->Update("any.pdoc", &scene, &document, exportOptions));
    EXPECT_EQ(io.GetIoError(), kIoNotSupported);
    EXPECT_FALSE(parser->CanUpdate(&document));
    io.CloseParser();
    EXPECT_EQ(io.GetParser(), nullptr);

    C3DIo builtIn(xFourCC("WAVF"), 0);
    EXPECT_EQ(builtIn.InitParser(), nullptr);
    EXPECT_EQ(builtIn.GetIoError(), kIoNotSupported);

    for (uint32_t flags : {0u, uint32_t(kFileParserLoading)}) {
        C3DIo native(xFourCC("3DIF"), flags);
        C3DParser* const nativeParser = native.InitParser();
        EXPECT_NE(dynamic_cast<C3DIFIo*>(nativeParser), nullptr) << flags;
        EXPECT_EQ(native.GetParser(), nativeParser);
    }
}

}  // namespace
}  // namespace kelvane
