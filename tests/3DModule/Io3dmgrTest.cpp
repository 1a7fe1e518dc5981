// The scene I/O manager: parser creation, the kept document of a scene, and
// the read and write around a parser. Test rows of the file-type registry
// make parsers that count the documents they are asked to free, or follow a
// script (options they set, what their read gives, whether they can update)
// and record what the I/O object handed them.
#include "3DModule/Io3dmgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "3DModule/3DScene.h"
#include "3DModule/3DSceneNode.h"
#include "3DModule/3DMaterial.h"
#include "3DModule/3DTools.h"
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "CountedMemoryRefusal.h"
#include "LiveBlockCount.h"
#include "ParallelMemoryRefusal.h"
#include "RefusedBlockObjects.h"
#include "SceneCompare.h"
#include "ScratchFolder.h"
#include "ToolsModule/FourCC.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XProgress.h"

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

// Releasing a kept document makes a parser of its class, which asks for
// memory. Refused, it threw out of the scene's destructor, which ended the
// process, and out of a share, which had taken its reference to the other
// scene's document and lost it: that document was never released. Each
// refusal now leaves only the document it could not release unreleased.
TEST_F(KeptDocumentTest, RefusedReleaseNeitherThrowsNorLosesTheOtherDocument) {
    int shared = 0;
    struct Row {
        bool share;
        char const* what;
    } const rows[] = {{true, "sharing another's document"}, {false, "freed"}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        RefuseEachBlock([&](uint64_t refused) {
            releasedCount = 0;
            C3DScene* const scene = C3DScene::Create();
            scene->SetParserData(true, kKeepingClass, &document);
            C3DScene* const other = C3DScene::Create();
            other->SetParserData(true, kKeepingClass, &shared);
            RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] {
                if (row.share)
                    scene->ShareParserInfo(*other);
                else
                    scene->Delete();
            });
            EXPECT_FALSE(run.threw);
            EXPECT_EQ(releasedCount, run.blocks >= refused ? 0 : 1);
            releasedCount = 0;
            if (row.share) {
                uint32_t fileClass = 0;
                EXPECT_EQ(scene->GetParserData(fileClass, false), &shared);
                scene->Delete();
            }
            other->Delete();
            EXPECT_EQ(releasedCount, 1);
            EXPECT_EQ(releasedDocument, &shared);
        });
    }
}

TEST_F(KeptDocumentTest, DocumentWithoutAParserIsLeftAlone) {
    struct Row {
        uint32_t fileClass;
        char const* what;
    } const rows[] = {
        {xFourCC("NONE"), "no row"},
        {kPlainClass, "a parser of the base, which frees nothing"},
        {xFourCC("3DIF"), "the native parser, which keeps no document"},
        {xFourCC("WAVF"), "the OBJ parser, which keeps no document"},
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

    C3DIo unknown(xFourCC("NONE"), 0);
    EXPECT_EQ(unknown.InitParser(), nullptr);
    EXPECT_EQ(unknown.GetIoError(), kIoNotSupported);

    // The built-in classes: their parser, with the result code left alone.
    for (uint32_t flags : {0u, uint32_t(kFileParserLoading)}) {
        C3DIo native(xFourCC("3DIF"), flags);
        C3DParser* const nativeParser = native.InitParser();
        EXPECT_NE(dynamic_cast<C3DIFIo*>(nativeParser), nullptr) << flags;
        EXPECT_EQ(native.GetParser(), nativeParser);
        C3DIo wavefront(xFourCC("WAVF"), flags);
        C3DParser* const wavefrontParser = wavefront.InitParser();
        EXPECT_NE(dynamic_cast<CWavefrontIo*>(wavefrontParser), nullptr) << flags;
        EXPECT_EQ(wavefront.GetIoError(), kIoSuccess);
    }
}

constexpr uint32_t kThrowingClass = xFourCC("THRO");
bool throwForMemory = true;

// A module row whose callback throws while making its parser.
bool makeNoParser(uint32_t command, void*) {
    if (command != kPluginCreateParser)
        return false;
    if (throwForMemory)
        xThrowMemoryException();
    XThrow<CXFileException>(kFileGeneric);
}

// A parser that cannot be made for want of memory, a module's or a built-in
// one, fails with the out-of-memory code: a module's gave -2, as if no parser
// read the class, and a built-in one passed the exception on with code 1.
// Anything else a module throws is still no parser.
TEST_F(KeptDocumentTest, ParserOutOfMemoryGivesItsCode) {
    registerRow(".thro", kThrowingClass, makeNoParser);
    struct Row {
        uint32_t fileClass;
        bool memory;      // the module throws its memory exception
        uint64_t refused; // block refused while the parser is made (0: none)
        int32_t code;
    } const rows[] = {
        {kThrowingClass, true, 0, kIoOutOfMemory},
        {kThrowingClass, false, 0, kIoNotSupported},
        {xFourCC("3DIF"), false, 1, kIoOutOfMemory},
        {xFourCC("WAVF"), false, 1, kIoOutOfMemory},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(scene_testing::FourCCText(row.fileClass) + (row.memory ? " memory" : ""));
        throwForMemory = row.memory;
        for (uint32_t flags : {0u, uint32_t(kFileParserLoading)}) {
            C3DIo io(row.fileClass, flags);
            C3DParser* parser = nullptr;
            {
                CountedMemoryRefusal const refusal(row.refused);
                EXPECT_NO_THROW(parser = io.InitParser());
            }
            XDeleteThreadException();
            EXPECT_EQ(parser, nullptr);
            EXPECT_EQ(io.GetIoError(), row.code);
        }
    }
}

// ---- read and write around a scripted parser ----------------------------------------------

constexpr uint32_t kFirstClass = xFourCC("FAK1");
constexpr uint32_t kSecondClass = xFourCC("FAK2");
constexpr uint32_t kUpdatingClass = xFourCC("UPDT");

// What a scripted parser does, per class.
struct Script {
    // kRunsOut: the read runs out of memory inside ReadWithinMemory.
    enum Outcome { kNothing, kGeometry, kNodesWithoutObjects, kThrow, kRunsOut };
    uint32_t defaultFlags = 0;
    uint32_t forcedFlags = 0;
    Outcome read = kNothing;
    bool canUpdate = false;
    bool writes = true;
    bool throwsOnSave = false;
    bool throwsOnSaveDefaults = false;
    int cubes = 1;  // geometric nodes of a kGeometry read
    // The block a CountedMemoryRefusal refuses, counted from the end of the
    // read on: only what the I/O object does with the scene (0: none).
    uint64_t refusedAfterRead = 0;
    // The same from the end of the writer's save on, written or not.
    uint64_t refusedAfterSave = 0;
    // The same from the parser's exception on (made, not yet thrown), or
    // from the start of a read that runs out.
    uint64_t refusedAfterThrow = 0;
};

// What the scripted parsers saw, in call order.
struct Call {
    uint32_t fileClass;
    char const* operation;  // "read", "save", "update"
    uint32_t sceneFlags;
};

Script scripts[3];
std::vector<Call> calls;
int keptDocument = 0;

Script& scriptOf(uint32_t fileClass) {
    return scripts[fileClass == kFirstClass ? 0 : fileClass == kSecondClass ? 1 : 2];
}

C3DSceneNode* cubeNode() { return CreateCube(C3DTPoint<float>(0, 0, 0), 1, 1, 1, false, 0, 0); }

// Starts the count of a CountedMemoryRefusal with that block refused (0: leaves it).
void refuseFromHere(uint64_t refused) {
    if (refused == 0)
        return;
    CountedMemoryRefusal::count = 0;
    CountedMemoryRefusal::refused = refused;
}

// Throws as XThrow does, with the count started between making the
// exception and throwing it: what is refused is the I/O object's handling.
template <class EXCEPTION, class... ARGS>
[[noreturn]] void throwScripted(uint32_t fileClass, ARGS... args) {
    EXCEPTION* const exception = new EXCEPTION(args...);
    XSetThreadException(exception);
    refuseFromHere(scriptOf(fileClass).refusedAfterThrow);
    throw exception;
}

class ScriptedParser : public C3DParser {
public:
    ScriptedParser(CFileIo& owner, uint32_t fileClass) : C3DParser(owner), m_class(fileClass) {}

    void LoadDefaultOptions(CSceneImportOptions& options) override {
        options.defaultFlags = scriptOf(m_class).defaultFlags;
        options.forcedFlags = scriptOf(m_class).forcedFlags;
    }
    void SaveDefaultOptions(CSceneExportOptions& options) override {
        if (scriptOf(m_class).throwsOnSaveDefaults)
            throwScripted<CXFileException>(m_class, kFileAccessDenied);
        options.defaultFlags = scriptOf(m_class).defaultFlags;
        options.forcedFlags = scriptOf(m_class).forcedFlags;
    }
    CXTString<char> GetLoadParametersInfo(CSceneImportOptions const& options) override {
        return describe("import", options.sceneFlags);
    }
    CXTString<char> GetSaveParametersInfo(CSceneExportOptions const& options) override {
        return describe("export", options.sceneFlags);
    }

    C3DScene* Read(CXTString<char> const&, CSceneImportOptions& options) override {
        calls.push_back({m_class, "read", options.sceneFlags});
        switch (scriptOf(m_class).read) {
        case Script::kNothing:
            return nullptr;
        case Script::kThrow:
            throwScripted<CXArchiveException>(m_class, kArchiveEndOfFile);
        case Script::kRunsOut:
            return ReadWithinMemory(
                m_owner, options,
                [&]() -> C3DScene* {
                    refuseFromHere(scriptOf(m_class).refusedAfterThrow);
                    xThrowMemoryException();
                },
                [] {});
        case Script::kGeometry:
        case Script::kNodesWithoutObjects:
            break;
        }
        C3DScene* const scene = C3DScene::Create();
        // The kept document tells when the scene is freed.
        scene->SetParserData(true, kKeepingClass, &keptDocument);
        if (scriptOf(m_class).read == Script::kGeometry) {
            for (int i = 0; i < scriptOf(m_class).cubes; ++i)
                scene->AddNode(nullptr, cubeNode(), true);
        } else {
            C3DSceneNode* const parent = new C3DSceneNode();
            scene->AddNode(nullptr, parent, true);
            scene->AddNode(parent, new C3DSceneNode(), true);
        }
        if (scriptOf(m_class).refusedAfterRead) {
            // The cubes' material is there: the checkout makes none.
            scene->CreateNewMaterial(0);
            CountedMemoryRefusal::count = 0;
            CountedMemoryRefusal::refused = scriptOf(m_class).refusedAfterRead;
        }
        return scene;
    }
    bool Save(CXTString<char> const&, C3DScene* scene, CSceneExportOptions& options) override {
        calls.push_back({m_class, "save", options.sceneFlags});
        EXPECT_EQ(scene, options.exportCopy);
        if (scriptOf(m_class).throwsOnSave)
            throwScripted<CXFileException>(m_class, kFileDiskFull);
        if (scriptOf(m_class).refusedAfterSave) {
            CountedMemoryRefusal::count = 0;
            CountedMemoryRefusal::refused = scriptOf(m_class).refusedAfterSave;
        }
        return scriptOf(m_class).writes;
    }
    bool CanUpdate(void* document) override {
        return scriptOf(m_class).canUpdate && (!document || document == &keptDocument);
    }
    bool Update(CXTString<char> const&, C3DScene*, void* document, CSceneExportOptions& options) override {
        EXPECT_EQ(document, &keptDocument);
        calls.push_back({m_class, "update", options.sceneFlags});
        return true;
    }
    bool ReleaseParser(bool, void*) override { return true; }

private:
    static CXTString<char> describe(char const* direction, uint32_t flags) {
        CXTString<char> text;
        text.Format("%s 0x%x", direction, flags);
        return text;
    }
    uint32_t m_class;
};

bool makeScriptedParser(uint32_t command, void* argument) {
    if (command != kPluginCreateParser)
        return false;
    InitParserInfo* const request = static_cast<InitParserInfo*>(argument);
    request->parser = new ScriptedParser(*request->owner, request->fileClass);
    return true;
}

class SceneIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fileRegisterFiles();
        registerRow(".kdoc", kKeepingClass, makeCountingParser);
        // Two claimants of one extension, and one that can update.
        registerRow(".fake", kFirstClass, makeScriptedParser);
        registerRow(".fake", kSecondClass, makeScriptedParser);
        registerRow(".updt", kUpdatingClass, makeScriptedParser);
        for (Script& script : scripts)
            script = Script();
        calls.clear();
        releasedCount = 0;
        std::ofstream(path("model.fake")) << "any";
        std::ofstream(path("model.updt")) << "any";
    }
    void TearDown() override { fileUnregisterFiles(); }

    std::string path(char const* name) const { return folder / name; }

    // Log entries of the options as (level, count) is enough here: the texts
    // are resource texts, empty on this platform.
    static std::vector<uint32_t> levels(CIoOptions const& options) {
        std::vector<uint32_t> result;
        for (int i = 0; i < options.GetLogInfoCount(); ++i)
            result.push_back(options.GetLogInfo(i).level);
        return result;
    }

    ScratchFolder folder;
};

TEST_F(SceneIoTest, ReadOfAMissingFileMakesNoParser) {
    C3DIo io(CFileNameSpec(path("absent.fake").c_str()), kFileParserLoading);
    CSceneImportOptions options(0);
    EXPECT_EQ(io.Read(&options), nullptr);
    EXPECT_EQ(io.GetIoError(), kIoCannotOpen);
    EXPECT_EQ(io.GetParser(), nullptr);
    EXPECT_FALSE(io.IsPrepared());
    EXPECT_TRUE(calls.empty());
}

TEST_F(SceneIoTest, FailedReadGoesOnWithTheNextParserAndTheCallersOptions) {
    scripts[0] = {0x3, 0, Script::kNothing};
    scripts[1] = {0, 0x100, Script::kGeometry};
    struct Row {
        bool withOptions;
        uint32_t secondSees;  // the first parser's defaults stay in the caller's options
    } const rows[] = {{false, 0x100}, {true, 0x103}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.withOptions);
        calls.clear();
        C3DIo io(CFileNameSpec(path("model.fake").c_str()), kFileParserLoading);
        CSceneImportOptions options(0);
        C3DScene* const scene = io.Read(row.withOptions ? &options : nullptr);
        ASSERT_NE(scene, nullptr);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].fileClass, kFirstClass);
        EXPECT_EQ(calls[0].sceneFlags, 0x3u);
        EXPECT_EQ(calls[1].fileClass, kSecondClass);
        EXPECT_EQ(calls[1].sceneFlags, row.secondSees);
        EXPECT_EQ(io.GetIoError(), kIoSuccess);
        EXPECT_EQ(io.GetFileInfo().GetClass(), kSecondClass);
        // A read scene without a file name takes the file's.
        EXPECT_EQ(scene->GetFilename().GetFileName(), CXTString<char>(path("model.fake").c_str()));
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
}

TEST_F(SceneIoTest, OnlyParserFailingGivesNull) {
    scripts[2] = {0, 0, Script::kNothing};
    C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    CSceneImportOptions options(0);
    EXPECT_EQ(io.Read(&options), nullptr);
    EXPECT_EQ(calls.size(), 1u);
    // The parser set no code: the read still does not end in success.
    EXPECT_EQ(io.GetIoError(), kIoFailed);
    ASSERT_EQ(options.GetLogInfoCount(), 1);
    EXPECT_EQ(options.GetLogInfo(0).level, IoLogInfo::error);
}

TEST_F(SceneIoTest, EffectiveFlagsAreTheWordOrItsDefaultsWithTheForcedBits) {
    scripts[2] = {0x3, 0x100, Script::kGeometry};
    struct Row {
        uint32_t flags;
        uint32_t effective;
    } const rows[] = {{0, 0x103}, {0x8, 0x108}};
    for (Row const& row : rows) {
        calls.clear();
        C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
        CSceneImportOptions options(row.flags);
        C3DScene* const scene = io.Read(&options);
        ASSERT_NE(scene, nullptr);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].sceneFlags, row.effective) << row.flags;
        EXPECT_EQ(options.sceneFlags, row.effective) << row.flags;
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
}

TEST_F(SceneIoTest, SceneWithoutGeometricNodesIsReleasedWithAWarning) {
    scripts[2].read = Script::kNodesWithoutObjects;
    C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    CSceneImportOptions options(0);
    EXPECT_EQ(io.Read(&options), nullptr);
    EXPECT_EQ(io.GetIoError(), kIoNoGeometry);
    EXPECT_EQ(levels(options), std::vector<uint32_t>{IoLogInfo::warning});
    EXPECT_EQ(releasedCount, 1);  // the scene went, with its kept document
}

// A cancel answered during the clean-up of a read scene stops the weld, which
// leaves its object as it was: the scene then differs from the file's. It was
// handed back as a success; the read is cancelled instead, and the next read
// welds in full.
TEST_F(SceneIoTest, CancelDuringTheCleanUpCancelsTheRead) {
    scripts[2] = {0x2, 0, Script::kGeometry};  // weld coincident points
    struct Answer {
        bool cancel;
        static bool Callback(uint32_t flags, ProcessProgressInfo const&, void* user) {
            return (flags & kProgressCancelQuery) && static_cast<Answer*>(user)->cancel;
        }
    } answer{true};
    progressPushCallback(&Answer::Callback, &answer);
    {
        C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
        CSceneImportOptions options(0);
        EXPECT_EQ(io.Read(&options), nullptr);
        EXPECT_EQ(io.GetIoError(), kIoCancelled);
        EXPECT_EQ(levels(options), std::vector<uint32_t>{IoLogInfo::warning});
        EXPECT_EQ(releasedCount, 1);
    }
    answer.cancel = false;
    C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    C3DScene* const scene = io.Read(nullptr);
    progressPopCallback();
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(io.GetIoError(), kIoSuccess);
    EXPECT_EQ(scene->GetPointNbr(), 8);
    DeleteMe(static_cast<CInstanciatedObject*>(scene));
}

// Memory refused inside the checkout's parallel loop over the objects: an
// exception may not leave such a loop, and the process ended. The read now
// fails with the out-of-memory code, and the read scene goes.
TEST_F(SceneIoTest, CheckoutOutOfMemoryFailsTheReadWithItsCode) {
    scripts[2] = {0x2, 0, Script::kGeometry};  // weld coincident points
    scripts[2].cubes = 2;
    int32_t const threads = OMPGetMaxThreadCount();
    OMPSetMaxThreadCount(2);
    C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    CSceneImportOptions options(0);
    C3DScene* scene = nullptr;
    {
        ParallelMemoryRefusal const refusal;
        scene = io.Read(&options);
    }
    OMPSetMaxThreadCount(uint32_t(threads));
    EXPECT_EQ(scene, nullptr);
    EXPECT_EQ(io.GetIoError(), kIoOutOfMemory);
    EXPECT_EQ(levels(options), std::vector<uint32_t>{IoLogInfo::error});
    EXPECT_EQ(releasedCount, 1);
}

// Memory refused while the read scene is named after its file (its maps'
// paths made relative to it) or checked out: a refusal in the naming passed
// the exception on with the success code and the scene lost to no one, or
// left the scene without its name. Every refusal now either gives the whole
// scene, named, or fails with the out-of-memory code, the scene freed.
TEST_F(SceneIoTest, OutOfMemoryAfterTheParserFailsTheReadAndFreesTheScene) {
    scripts[2].read = Script::kGeometry;
    std::string const name = path("model.updt");
    uint64_t refusals = 0;
    RefuseEachBlock([&](uint64_t refused) {
        refusals = refused;
        releasedCount = 0;
        scripts[2].refusedAfterRead = refused;
        C3DIo io(CFileNameSpec(name.c_str()), kFileParserLoading | kFileParserSilent);
        C3DScene* scene = nullptr;
        // The parser starts the count and the refusal once it has read.
        EXPECT_FALSE(CountedMemoryRefusal::Run(0, [&] { scene = io.Read(nullptr); }).threw);
        if (scene) {
            EXPECT_EQ(io.GetIoError(), kIoSuccess);
            EXPECT_EQ(std::string(scene->GetFilename().GetFileName()), path("model.updt"));
            DeleteMe(static_cast<CInstanciatedObject*>(scene));
        } else {
            EXPECT_EQ(io.GetIoError(), kIoOutOfMemory);
            EXPECT_EQ(releasedCount, 1);
        }
    });
    EXPECT_GT(refusals, 10u);
}

// Memory refused before the parser ran (the options completed, the file's
// name taken) threw out of the read with the success code still set: a
// caller that caught it (brivenna) said "failed (code 1)". Every refusal
// now fails the read with the out-of-memory code, with the caller's options
// or without. (The parser here reads nothing and asks for no block.)
TEST_F(SceneIoTest, RefusedMemoryFailsTheReadWithItsCode) {
    scripts[2].read = Script::kNothing;
    for (bool const withOptions : {true, false}) {
        SCOPED_TRACE(withOptions);
        uint64_t refusals = 0;
        RefuseEachBlock([&](uint64_t refused) {
            calls.clear();
            C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading | kFileParserSilent);
            CSceneImportOptions options(0);
            C3DScene* scene = nullptr;
            RefusalRun const run = CountedMemoryRefusal::Run(
                refused, [&] { scene = io.Read(withOptions ? &options : nullptr); });
            EXPECT_EQ(scene, nullptr);
            ASSERT_FALSE(run.threw) << "code " << io.GetIoError();
            // Once the parser has run, what is refused is the failure's own
            // log entry, dropped (or nothing, past the last block): the
            // parser's failure.
            EXPECT_EQ(io.GetIoError(), calls.empty() ? kIoOutOfMemory : kIoFailed);
            refusals = refused;
        });
        EXPECT_GT(refusals, 2u);
    }
}

// A read or save that failed logged its code in the options, and that
// entry refused its memory threw out of the call, its result lost. The
// entry is dropped now: each refusal from the end of the parser's read or
// the writer's save on gives null or false with the failure's own code (or
// the out-of-memory code of a refused checkout), as does each refusal of a
// save with nothing to export.
TEST_F(SceneIoTest, RefusedFailureEntryKeepsTheFailuresCode) {
    auto const failed = [](C3DIo const& io, RefusalRun const& run, bool succeeded, int32_t code) {
        ASSERT_FALSE(run.threw) << "code " << io.GetIoError();
        EXPECT_FALSE(succeeded);
        if (io.GetIoError() != code) {
            EXPECT_EQ(io.GetIoError(), kIoOutOfMemory);
        }
    };
    scripts[2].read = Script::kNodesWithoutObjects;
    RefusedBlockObjects const scenes(sizeof(C3DScene));
    RefuseEachBlock([&](uint64_t refused) {
        scripts[2].refusedAfterRead = refused;
        C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading | kFileParserSilent);
        CSceneImportOptions options(0);
        C3DScene* scene = nullptr;
        // The parser starts the count and the refusal once it has read.
        RefusalRun const run = CountedMemoryRefusal::Run(0, [&] { scene = io.Read(&options); });
        failed(io, run, scene != nullptr, kIoNoGeometry);
        EXPECT_TRUE(RefusedBlockObjects::alive.empty()) << "the read scene was kept";
    });
    // A writer that fails, refused from its end on; then a scene with
    // nothing to export, refused all through.
    scripts[2].writes = false;
    struct Row {
        C3DSceneNode* (*node)();
        bool writerRefuses;
        int32_t code;
    } const rows[] = {{cubeNode, true, kIoFailed}, {[] { return new C3DSceneNode(); }, false, kIoNothingToExport}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.code);
        RefuseEachBlock([&](uint64_t refused) {
            scripts[2].refusedAfterSave = row.writerRefuses ? refused : 0;
            C3DScene scene;
            scene.AddNode(nullptr, row.node(), true);
            C3DIo io(CFileNameSpec(path("out.updt").c_str()), kFileParserSilent);
            CSceneExportOptions options(0);
            bool saved = true;
            RefusalRun const run = CountedMemoryRefusal::Run(row.writerRefuses ? 0 : refused,
                                                             [&] { saved = io.Save(&scene, &options); });
            failed(io, run, saved, row.code);
            EXPECT_EQ(options.exportCopy, nullptr);
        });
    }
}

// The result code of an I/O object used again describes the new call, not a
// cancelled or failed read before it: it stayed -10 over a scene handed back,
// and over a parser or writer that gave up without a code.
TEST_F(SceneIoTest, UsedAgainReportsItsOwnResult) {
    struct Row {
        Script::Outcome second;
        int32_t code;
    } const rows[] = {{Script::kGeometry, kIoSuccess}, {Script::kNothing, kIoFailed}};
    for (Row const& row : rows) {
        SCOPED_TRACE(row.second);
        C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
        scripts[2].read = Script::kNodesWithoutObjects;
        EXPECT_EQ(io.Read(nullptr), nullptr);
        ASSERT_EQ(io.GetIoError(), kIoNoGeometry);
        scripts[2].read = row.second;
        C3DScene* const scene = io.Read(nullptr);
        EXPECT_EQ(scene != nullptr, row.second == Script::kGeometry);
        EXPECT_EQ(io.GetIoError(), row.code);
        if (scene)
            DeleteMe(static_cast<CInstanciatedObject*>(scene));
    }
    // A save through the object after such a read, whose writer fails without a code.
    C3DIo io(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    scripts[2].read = Script::kNodesWithoutObjects;
    EXPECT_EQ(io.Read(nullptr), nullptr);
    scripts[2].writes = false;
    C3DScene scene;
    scene.AddNode(nullptr, cubeNode(), true);
    EXPECT_FALSE(io.Save(&scene, nullptr));
    EXPECT_EQ(io.GetIoError(), kIoFailed);
}

TEST_F(SceneIoTest, ThrowingParserIsLoggedAndPassedOn) {
    scripts[2].read = Script::kThrow;
    scripts[2].throwsOnSave = true;
    C3DIo reading(CFileNameSpec(path("model.updt").c_str()), kFileParserLoading);
    CSceneImportOptions importOptions(0);
    EXPECT_THROW(reading.Read(&importOptions), CXArchiveException*);
    XDeleteThreadException();
    EXPECT_EQ(reading.GetIoError(), kIoException);
    EXPECT_EQ(levels(importOptions), std::vector<uint32_t>{IoLogInfo::error});

    C3DScene scene;
    scene.AddNode(nullptr, cubeNode(), true);
    C3DIo saving(CFileNameSpec(path("out.updt").c_str()), 0);
    CSceneExportOptions exportOptions(0);
    EXPECT_THROW(saving.Save(&scene, &exportOptions), CXFileException*);
    XDeleteThreadException();
    EXPECT_EQ(saving.GetIoError(), kIoException);
    EXPECT_EQ(levels(exportOptions), std::vector<uint32_t>{IoLogInfo::error});
    EXPECT_EQ(exportOptions.exportCopy, nullptr);  // released before passing it on
}

// The log entry of an exception passing out of the parser (its read, its
// save, its save defaults) refused its memory threw the memory exception in
// the parser's place: the caller lost the parser's exception, which was
// never freed. A reader that ran out inside ReadWithinMemory and was refused
// its entry threw too, where it gives null with the out-of-memory code. A
// refused entry is dropped now: each refusal from the parser's exception on
// ends as an unrefused run does, and keeps no block.
TEST_F(SceneIoTest, RefusedEntryKeepsWhatTheParserEndedWith) {
    struct Row {
        char const* where;
        bool read;
        Script script;
        bool passesOn;  // the parser's exception, else null or false
        int32_t code;
    };
    Script throwing;
    throwing.read = Script::kThrow;
    Script runningOut;
    runningOut.read = Script::kRunsOut;
    Script throwingOnSave;
    throwingOnSave.throwsOnSave = true;
    Script throwingOnDefaults;
    throwingOnDefaults.throwsOnSaveDefaults = true;
    Row const rows[] = {
        {"read throws", true, throwing, true, kIoException},
        {"read runs out", true, runningOut, false, kIoOutOfMemory},
        {"save throws", false, throwingOnSave, true, kIoException},
        {"save defaults throw", false, throwingOnDefaults, true, kIoException},
    };
    MakeOncePerProcessBlocks();
    for (Row const& row : rows) {
        SCOPED_TRACE(row.where);
        uint64_t refusals = 0;
        RefuseEachBlock([&](uint64_t refused) {
            scripts[2] = row.script;
            scripts[2].refusedAfterThrow = refused;
            bool done = false;
            bool memoryException = false;
            int32_t code = kIoSuccess;
            RefusalRun const run = CountedMemoryRefusal::Run(0, [&] {
                C3DIo io(CFileNameSpec(path(row.read ? "model.updt" : "out.updt").c_str()),
                         (row.read ? kFileParserLoading : 0u) | kFileParserSilent);
                try {
                    if (row.read) {
                        CSceneImportOptions options(0);
                        done = io.Read(&options) != nullptr;
                    } else {
                        C3DScene scene;
                        scene.AddNode(nullptr, cubeNode(), true);
                        CSceneExportOptions options(0);
                        done = io.Save(&scene, &options);
                    }
                } catch (CXException* thrown) {
                    memoryException = dynamic_cast<CXMemoryException*>(thrown) != nullptr;
                    code = io.GetIoError();
                    throw;
                }
                code = io.GetIoError();
            });
            EXPECT_EQ(run.threw, row.passesOn);
            EXPECT_FALSE(memoryException && row.passesOn) << "the parser's exception was replaced";
            EXPECT_FALSE(done);
            EXPECT_EQ(code, row.code);
            EXPECT_EQ(CountedMemoryRefusal::live, 0);
            refusals = refused;
        });
        EXPECT_GT(refusals, 2u);
    }
}

TEST_F(SceneIoTest, SaveResultCodes) {
    struct Row {
        bool writes;
        bool result;
        int32_t code;
        uint32_t level;
    } const rows[] = {
        {true, true, kIoSuccess, IoLogInfo::information},
        {false, false, kIoFailed, IoLogInfo::error},  // failed without a code of its own
    };
    for (Row const& row : rows) {
        scripts[2].writes = row.writes;
        C3DScene scene;
        scene.AddNode(nullptr, cubeNode(), true);
        C3DIo io(CFileNameSpec(path("out.updt").c_str()), 0);
        CSceneExportOptions options(0);
        EXPECT_EQ(io.Save(&scene, &options), row.result);
        EXPECT_EQ(io.GetIoError(), row.code);
        EXPECT_EQ(levels(options), std::vector<uint32_t>{row.level});
        EXPECT_EQ(options.targetFileName, CXTString<char>(path("out.updt").c_str()));
        EXPECT_EQ(options.exportCopy, nullptr);
    }
    EXPECT_FALSE(C3DIo(CFileNameSpec(path("out.updt").c_str()), 0).Save(nullptr, nullptr));
}

// A save whose file was in place then logged its success (in the options'
// log and the log file), and a log entry refused its memory threw out of the
// save: the caller saw a failed save over a replaced file. Each block asked
// for after the file is written may be refused now: the save succeeds, with
// the success code.
TEST_F(SceneIoTest, RefusedMemoryAfterTheFileIsWrittenNeverFailsTheSave) {
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "log file" : "no log file");
        if (logged) {
            ASSERT_TRUE(SetLogFile(path("io.log").c_str(), kLogFileCreate, kLogAllLevels));
        }
        for (uint64_t refused = 1;; ++refused) {
            SCOPED_TRACE(refused);
            scripts[2].refusedAfterSave = refused;
            C3DScene scene;
            scene.AddNode(nullptr, cubeNode(), true);
            C3DIo io(CFileNameSpec(path("out.updt").c_str()), kFileParserSilent);
            CSceneExportOptions options(0);
            bool saved = false;
            {
                CountedMemoryRefusal const refusal(0);
                EXPECT_NO_THROW(saved = io.Save(&scene, &options));
            }
            XDeleteThreadException();
            EXPECT_TRUE(saved);
            EXPECT_EQ(io.GetIoError(), kIoSuccess);
            if (CountedMemoryRefusal::count < refused)
                break;
        }
        CloseLogFile();
    }
}

// Memory refused while the save completed the options or prepared the scene
// for the writer threw out of the save with the success code still set: a
// caller that caught it (brivenna) read "failed (code 1)". Each such refusal
// now fails the save with the out-of-memory code, before the writer runs and
// with no export copy left (logged once there are options to log in).
TEST_F(SceneIoTest, RefusedPreparationFailsTheSaveWithItsCode) {
    uint64_t failures = 0;
    RefuseEachBlock([&](uint64_t refused) {
        calls.clear();
        C3DScene scene;
        scene.AddNode(nullptr, cubeNode(), true);
        C3DIo io(CFileNameSpec(path("out.updt").c_str()), kFileParserSilent);
        CSceneExportOptions options(0);
        bool saved = false;
        RefusalRun const run = CountedMemoryRefusal::Run(refused, [&] { saved = io.Save(&scene, &options); });
        ASSERT_FALSE(run.threw) << "code " << io.GetIoError();
        EXPECT_EQ(options.exportCopy, nullptr);
        if (saved) {
            EXPECT_EQ(io.GetIoError(), kIoSuccess);
            return;
        }
        ++failures;
        EXPECT_EQ(io.GetIoError(), kIoOutOfMemory);
        EXPECT_TRUE(calls.empty());
        // The parser itself refused is no parser yet, and logs nothing.
        if (io.GetParser()) {
            ASSERT_GE(options.GetLogInfoCount(), 1);
            EXPECT_EQ(options.GetLogInfo(options.GetLogInfoCount() - 1).level, uint32_t(IoLogInfo::error));
        }
    });
    EXPECT_GT(failures, 10u);
}

TEST_F(SceneIoTest, UpdateNeedsAnUpdatingFormatAndADocumentOfTheFilesClass) {
    struct Row {
        bool canUpdate;
        uint32_t documentClass;  // 0: no document
        char const* operation;
        uint32_t flags;
    } const rows[] = {
        {true, kUpdatingClass, "update", 0x80000000},
        {true, kSecondClass, "save", 0},
        {true, 0, "save", 0},
        {false, kUpdatingClass, "save", 0},
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.documentClass);
        scripts[2].canUpdate = row.canUpdate;
        calls.clear();
        C3DScene scene;
        scene.AddNode(nullptr, cubeNode(), true);
        if (row.documentClass)
            scene.SetParserData(false, row.documentClass, &keptDocument);
        C3DIo io(CFileNameSpec(path("out.updt").c_str()), 0);
        CSceneExportOptions options(kExportUpdateDocument);
        EXPECT_TRUE(io.Save(&scene, &options));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_STREQ(calls[0].operation, row.operation);
        EXPECT_EQ(calls[0].sceneFlags, row.flags);
        EXPECT_EQ(C3DIo::CanUpdate(kUpdatingClass, &scene), row.canUpdate && row.documentClass == kUpdatingClass);
        uint32_t fileClass = 0;
        scene.GetParserData(fileClass, true);  // taken back: nothing to free
    }
}

TEST_F(SceneIoTest, ExportWithNothingLeftFails) {
    C3DScene scene;
    scene.AddNode(nullptr, new C3DSceneNode(), true);
    C3DIo io(CFileNameSpec(path("out.updt").c_str()), 0);
    CSceneExportOptions options(0);
    EXPECT_FALSE(io.Save(&scene, &options));
    EXPECT_EQ(io.GetIoError(), kIoNothingToExport);
    ASSERT_GE(options.GetLogInfoCount(), 1);
    EXPECT_EQ(options.GetLogInfo(options.GetLogInfoCount() - 1).level, uint32_t(IoLogInfo::error));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(options.exportCopy, nullptr);
}

TEST_F(SceneIoTest, CanUpdateAsksTheClasssParser) {
    scripts[2].canUpdate = true;
    EXPECT_FALSE(C3DIo::CanUpdate(kFileClass3DIF, nullptr));
    EXPECT_FALSE(C3DIo::CanUpdate(xFourCC("NONE"), nullptr));
    EXPECT_TRUE(C3DIo::CanUpdate(kUpdatingClass, nullptr));
    C3DScene scene;
    EXPECT_FALSE(C3DIo::CanUpdate(kUpdatingClass, &scene));  // no document
}

TEST_F(SceneIoTest, ParametersInfoDescribesTheSavedOptions) {
    scripts[2] = {0x3, 0x100, Script::kNothing};
    CCustomData empty;
    CCustomData saved;
    saved.SetUInt(kSavedFlagsKey, 0x8);
    EXPECT_EQ(C3DIo::GetParametersInfo(empty, kUpdatingClass, true), CXTString<char>("import 0x103"));
    EXPECT_EQ(C3DIo::GetParametersInfo(saved, kUpdatingClass, true), CXTString<char>("import 0x108"));
    EXPECT_EQ(C3DIo::GetParametersInfo(empty, kUpdatingClass, false), CXTString<char>("export 0x103"));
    // 0x8 is chosen anew for every export, so the saved word is empty.
    EXPECT_EQ(C3DIo::GetParametersInfo(saved, kUpdatingClass, false), CXTString<char>("export 0x100"));
    EXPECT_TRUE(C3DIo::GetParametersInfo(empty, xFourCC("NONE"), true).IsEmpty());
}

TEST(SceneIoNativeFile, SceneWrittenAndReadThroughTheIoObjectIsEqual) {
    fileRegisterFiles();
    ScratchFolder folder;
    const std::string path = folder / "scene.3dif";
    C3DScene scene;
    C3DMaterial* const red = scene.CreateNewMaterial(1);
    red->SetName("Red");
    red->SetDiffuseColor(0, CRGBColor(200, 10, 10));
    // A parent with a child, and a sibling; siblings already in name order,
    // which the checkout of the read restores.
    struct {
        char const* name;
        int parent;
    } const nodes[] = {{"a parent", -1}, {"child", 0}, {"b sibling", -1}};
    C3DSceneNode* made[3] = {};
    for (int i = 0; i < 3; ++i) {
        made[i] = CreateCube(C3DTPoint<float>(3.0f * float(i), 0, 0), 1, 2, 3, true, 1, 1);
        made[i]->SetName(nodes[i].name);
        scene.AddNode(nodes[i].parent < 0 ? nullptr : made[nodes[i].parent], made[i], true);
    }
    C3DIo saving(CFileNameSpec(path.c_str()), kFileParserSilent);
    ASSERT_TRUE(saving.Save(&scene, nullptr));
    C3DIo reading(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
    C3DScene* const read = reading.Read(nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(reading.GetIoError(), kIoSuccess);
    // The file does not store its own name; the read gives the scene that name.
    scene.SetFilename(CFileNameSpec(path.c_str()));
    scene_testing::SceneCompareOptions options;
    options.objectIDs = false;  // the file holds the export copy's objects
    EXPECT_TRUE(scene_testing::SameScene(*read, scene, options));
    DeleteMe(static_cast<CInstanciatedObject*>(read));
}


// A read whose scene was made then wrote its line to the log file, and a
// line refused its memory threw out of the read and lost the scene. Each
// refusal now keeps nothing, with the log file written or not.
TEST(SceneIoRead, RefusedLogLineKeepsNothing) {
    fileRegisterFiles();
    ScratchFolder folder;
    std::string const path = folder / "tri.obj";
    writeBytes(path, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const auto read = [&] {
        C3DIo io(CFileNameSpec(path.c_str()), kFileParserLoading | kFileParserSilent);
        C3DScene* const scene = io.Read(nullptr);
        DeleteMe(static_cast<CInstanciatedObject*>(scene));
        return scene != nullptr;
    };
    MakeOncePerProcessBlocks();
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "log file" : "no log file");
        // The log keeps its thread's indent from the first line on: that
        // line is written before the count starts.
        if (logged) {
            ASSERT_TRUE(SetLogFile((folder / "io.log").c_str(), kLogFileCreate, kLogAllLevels));
            WriteToLogFile("reads follow\n");
        }
        ExpectEachRefusalKeepsNothing(read);
        CloseLogFile();
    }
}

// A scene read by a name relative to the current folder is named from that
// folder, so that a map whose folder is not on this machine finds its
// texture beside the scene: a bare name has no folder of its own.
TEST(SceneIoRelativeNames, MapsFindTheirTexturesBesideTheScene) {
    fileRegisterFiles();
    ScratchFolder folder;
    std::filesystem::create_directory(folder / "sub");
    writeBytes(folder / "sub/s.obj", "mtllib s.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl m\nf 1 2 3\n");
    writeBytes(folder / "sub/s.mtl", "newmtl m\nmap_Kd C:\\maps\\wa.png\n");
    writeBytes(folder / "sub/wa.png", "P");
    struct Row {
        char const* current;  // below the scratch folder
        char const* name;
    } const rows[] = {{"sub", "s.obj"}, {"sub", "./s.obj"}, {"", "sub/s.obj"}};
    std::filesystem::path const before = std::filesystem::current_path();
    for (Row const& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::current_path(folder / row.current);
        C3DIo io(CFileNameSpec(row.name), kFileParserLoading | kFileParserSilent);
        C3DScene* const read = io.Read(nullptr);
        std::filesystem::current_path(before);
        ASSERT_NE(read, nullptr);
        C3DMaterial const* const material = read->GetMaterialByName("m");
        ASSERT_NE(material, nullptr);
        ASSERT_NE(material->GetDiffuseMaps(), nullptr);
        EXPECT_EQ(std::string(material->GetDiffuseMaps()->GetBitmapPath(read, false, true)), folder / "sub/wa.png");
        DeleteMe(static_cast<CInstanciatedObject*>(read));
    }
}

}  // namespace
}  // namespace kelvane
