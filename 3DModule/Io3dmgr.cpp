// The scene I/O manager: the parser interface's base behaviour, the I/O
// object's parser creation and release, and the read and write around the
// parser (options completed, checkout or export preparation, timing lines,
// result codes, retry with the next parser of the extension).
#include "3DModule/Io3dmgr.h"

#include <strings.h>

#include <optional>

#include "3DModule/3DScene.h"
#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/IO/Wavefront/WavefrontIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XApp.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemoryMacros.h"
#include "ToolsModule/XProgress.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource texts of the base parser's option descriptions.
constexpr unsigned int kLoadParametersText = 382;
constexpr unsigned int kSaveParametersText = 375;
constexpr unsigned int kSaveDefaultParametersText = 376;  // the format's own bits

// Second argument of ReportIoError: the error form, and the success form.
constexpr uint32_t kReportError = 6;
constexpr uint32_t kReportSuccess = 255;

// Object kinds that make a read scene worth keeping: mesh, curve, patch.
constexpr unsigned int kGeometricKinds = 7;

bool isFileURL(char const* name) { return strncasecmp(name, "file:", 5) == 0; }

int elapsedMilliseconds(uint64_t start) { return static_cast<int>(timeGetTick() - start); }

// A read or save that ran out of memory.
void reportOutOfMemory(CFileIo& io, CIoOptions* options) {
    SetIoResult(io, kIoOutOfMemory, options, IoLogInfo::error);
    io.ReportIoError(options, kReportError);
}

// The system's exception being handled, or null for any other. Call inside
// a catch block only.
CXException* handledException() {
    try {
        throw;
    } catch (CXException* thrown) {
        return thrown;
    } catch (...) {
        return nullptr;
    }
}

// Inside a catch block: logs the exception passing out of a read or save.
// The entry fails only for want of memory, and the memory exception then
// registers itself over the one passing on, which the caller would never see
// nor free. The entry is dropped instead and the one passing on put back in
// its place (the thread's registry entry is there: nothing to allocate).
void reportPassedOn(CFileIo& io, CIoOptions* options) {
    CXException* const passing = handledException();
    try {
        io.SetIoError(kIoException, options, IoLogInfo::error);
    } catch (...) {
        CXException* const refusal = handledException();
        if (passing) {
            XSetThreadException(passing);
            if (refusal)
                refusal->Delete();
        } else {
            XDeleteThreadException();
        }
        io.SetIoError(kIoException);
    }
    io.ReportIoError(options, kReportError);
}

}  // namespace

bool C3DParser::MustShowDialog() const { return CFileParser::MustShowDialog() != 0; }

void C3DParser::LoadDefaultOptions(CSceneImportOptions&) {}

CXTString<char> C3DParser::GetLoadParametersInfo(CSceneImportOptions const&) {
    return LoadResourceString(kLoadParametersText);
}

C3DScene* C3DParser::Read(CXTString<char> const&, CSceneImportOptions&) { return nullptr; }

void C3DParser::SaveDefaultOptions(CSceneExportOptions&) {}

// Both texts are empty on this platform; the choice between them stays.
CXTString<char> C3DParser::GetSaveParametersInfo(CSceneExportOptions const& options) {
    const bool formatBits = options.sceneFlags == (options.forcedFlags | options.defaultFlags);
    return LoadResourceString(formatBits ? kSaveDefaultParametersText : kSaveParametersText);
}

bool C3DParser::Save(CXTString<char> const&, C3DScene*, CSceneExportOptions&) {
    m_owner.SetIoError(kIoNotSupported, nullptr, IoLogInfo::error);
    return false;
}

bool C3DParser::CanUpdate(void*) { return false; }

bool C3DParser::Update(CXTString<char> const&, C3DScene*, void*, CSceneExportOptions&) {
    m_owner.SetIoError(kIoNotSupported, nullptr, IoLogInfo::error);
    return false;
}

bool C3DParser::ReleaseParser(bool, void*) { return false; }

C3DParser* C3DIo::InitParser() {
    if (CFileParser* const made = CFileIo::InitParser()) {
        // A module's parser of a scene class must be a scene parser.
        if (C3DParser* const parser = dynamic_cast<C3DParser*>(made))
            return parser;
        CloseParser();
        SetIoError(kIoNotSupported, nullptr, IoLogInfo::error);
        return nullptr;
    }
    const uint32_t parserCode = CFileIo::GetParser();
    // The module's parser could not be made for want of memory: that code stays.
    if (parserCode == kParserPlugin && GetIoError() == kIoOutOfMemory)
        return nullptr;
    if (parserCode == kParserBuiltIn) {
        C3DParser* parser = nullptr;
        try {
            if (GetFileInfo().GetClass() == kFileClass3DIF)
                parser = new C3DIFIo(*this);
            else if (GetFileInfo().GetClass() == kFileClassWavefront)
                parser = new CWavefrontIo(*this);
        } catch (...) {
            // Making a parser throws only for want of memory.
            XDeleteThreadException();
            SetIoError(kIoOutOfMemory, nullptr, IoLogInfo::error);
            return nullptr;
        }
        if (parser) {
            AdoptParser(parser);
            return parser;
        }
    }
    SetIoError(kIoNotSupported, nullptr, IoLogInfo::error);
    return nullptr;
}

void C3DIo::CloseParser() {
    m_prepared = false;
    CFileIo::CloseParser();
}

bool C3DIo::PrepareReading() {
    if (m_prepared)
        return true;
    CFileInfo const& file = GetFileInfo();
    const bool exists = file.IsURL() ? isFileURL(file.GetCompleteName()) : fileExists(file.GetCompleteName());
    if (!exists) {
        SetIoError(kIoCannotOpen, nullptr, IoLogInfo::error);
        ReportIoError(nullptr, kReportError);
        return false;
    }
    if (!InitParser())
        return false;
    m_prepared = true;
    return true;
}

bool C3DIo::PrepareSaving() {
    if (m_prepared)
        return true;
    if (!InitParser())
        return false;
    m_prepared = true;
    return true;
}

C3DScene* C3DIo::Read(CSceneImportOptions* callerOptions) {
    // A read starts from success: the code an earlier read of this object
    // left (a cancel, no geometry) would stand for this one otherwise.
    SetIoError(kIoSuccess);
    for (;;) {
        if (!PrepareReading())
            return nullptr;
        C3DParser* const parser = GetParser();
        std::optional<CSceneImportOptions> defaults;
        CSceneImportOptions* completed = callerOptions;
        std::optional<CXWaitCursor> wait;
        // Even an empty text takes a block: it is made inside the guard.
        std::optional<CXTString<char> > source;
        // A cancel answered while the scene is made or cleaned up (the weld and
        // the coplanar merge stop and leave their object as it was) means the
        // scene is not what the file holds.
        uint64_t pushSerial = 0;
        uint64_t cancelAnswers = 0;
        // Completing the options and naming the file throw only for want of
        // memory: the read then fails with that code, as when the parser runs
        // out. It threw out of the read with the success code still set.
        const bool unprepared = RanOutOfMemory(
            [&] {
                if (!completed)
                    completed = &defaults.emplace(0);
                parser->LoadDefaultOptions(*completed);
                completed->ApplyEffectiveFlags();
                if (!IsFlagSet(kFileParserSilent))
                    wait.emplace();
                source.emplace(GetCurrentCompleteFileName());
                cancelAnswers = progressCancelAnswers(&pushSerial);
            },
            [&] { wait.reset(); });
        if (unprepared) {
            reportOutOfMemory(*this, completed);
            return nullptr;
        }
        CSceneImportOptions& options = *completed;
        CXTString<char> const& fullName = *source;
        C3DScene* scene = nullptr;
        const uint64_t start = timeGetTick();
        try {
            scene = parser->Read(fullName, options);
        } catch (...) {
            wait.reset();
            reportPassedOn(*this, &options);
            throw;
        }
        XDeleteThreadException();
        // A log line refused its memory is dropped: it must not take the
        // scene read with it.
        if (IsLogFileEnabled())
            RanOutOfMemory(
                [&] {
                    if (scene)
                        WriteToLogFile("Read scene file %s in %d ms\n", fullName.GetString(),
                                       elapsedMilliseconds(start));
                    else
                        WriteToLogFile("Fails to read scene file %s\n", fullName.GetString());
                },
                [] {});
        wait.reset();

        if (scene) {
            // Naming the scene and the checkout throw only for want of
            // memory: the read then fails with that code, and the scene,
            // named or half-checked, goes.
            bool checkedOut = false;
            try {
                if (scene->GetFilename().GetFileName().IsEmpty()) {
                    // A relative name is taken from the current folder: a bare
                    // name has no folder, and the scene's texture maps are
                    // looked for in the scene's folder.
                    CXTString<char> name = fullName;
                    if (fileIsPathRelative(name) && !GetFileInfo().IsURL())
                        name = fileMakeAbsolutePath(fileGetCurrentDirectory(), name);
                    scene->SetFilename(CFileNameSpec(name, 0));
                    // The scene's property bag drops a value it has no
                    // memory for, and says nothing.
                    if (scene->GetFilename().GetFileName().IsEmpty())
                        xThrowMemoryException();
                }
                scene->CheckoutImport(options);
                checkedOut = true;
            } catch (...) {
                DeleteMe(scene);
            }
            XDeleteThreadException();
            if (!checkedOut) {
                reportOutOfMemory(*this, &options);
                return nullptr;
            }
            uint64_t pushSerialAfter = 0;
            if (progressCancelAnswers(&pushSerialAfter) != cancelAnswers && pushSerialAfter == pushSerial) {
                SetIoResult(*this, kIoCancelled, &options, IoLogInfo::warning);
                DeleteMe(scene);
                ReportIoError(&options, kReportError);
                return nullptr;
            }
            if (scene->GetChildCount(nullptr, kGeometricKinds) == 0) {
                SetIoResult(*this, kIoNoGeometry, &options, IoLogInfo::warning);
                DeleteMe(scene);
                ReportIoError(&options, kReportError);
                return nullptr;
            }
            return scene;
        }
        if (GetFileInfo().CanTryAnotherParser()) {
            // The next parser starts from the caller's options, as the first
            // did, and keeps the code the one before it left.
            CloseParser();
            TryNextParser();
            continue;
        }
        // A parser that gave up without a code (a form of its format it does
        // not read) must not leave the success code behind.
        if (GetIoError() == kIoSuccess)
            SetIoResult(*this, kIoFailed, &options, IoLogInfo::error);
        ReportIoError(&options, kReportError);
        return nullptr;
    }
}

bool C3DIo::Save(C3DScene* scene, CSceneExportOptions* callerOptions) {
    // As a read does: a writer that fails without a code must not report an earlier call's.
    SetIoError(kIoSuccess);
    if (!scene || !PrepareSaving())
        return false;
    C3DParser* const parser = GetParser();
    std::optional<CSceneExportOptions> defaults;
    CSceneExportOptions* completed = callerOptions;
    // Even an empty text takes a block: it is made inside the guard.
    std::optional<CXTString<char> > target;
    const uint32_t fileClass = GetFileInfo().GetClass();
    std::optional<CXWaitCursor> wait;
    C3DScene* exported = nullptr;
    // Completing the options and preparing the scene throw only for want of
    // memory: the save then fails with that code, nothing written, as a read
    // whose checkout ran out does. They threw out of the save with the
    // success code still set. (The preparation frees its copy on the way.)
    const bool unprepared = RanOutOfMemory(
        [&] {
            if (!completed)
                completed = &defaults.emplace(0);
            parser->SaveDefaultOptions(*completed);
            completed->ApplyEffectiveFlags();
            target.emplace(GetCurrentCompleteFileName());
            completed->targetFileName = *target;

            // An update needs a format that can update and a document of this file's class.
            if (completed->sceneFlags & kExportUpdateDocument) {
                uint32_t documentClass = 0;
                scene->GetParserData(documentClass, false);
                if (!parser->CanUpdate(nullptr) || documentClass != fileClass)
                    completed->sceneFlags &= ~uint32_t(kExportUpdateDocument);
            }

            if (!IsFlagSet(kFileParserSilent))
                wait.emplace();
            exported = scene->InitExport(*completed);
        },
        [&] {
            wait.reset();
            // Anything else passes on, as a writer's exception does.
            if (!HandlingOutOfMemory())
                reportPassedOn(*this, completed);
        });
    if (unprepared) {
        reportOutOfMemory(*this, completed);
        return false;
    }
    CSceneExportOptions& options = *completed;
    CXTString<char> const& fullName = *target;
    bool written = false;
    if (!exported || exported->GetChildNode(nullptr) == nullptr) {
        SetIoResult(*this, kIoNothingToExport, &options, IoLogInfo::error);
        scene->ReleaseExport(options);
    } else {
        const uint64_t start = timeGetTick();
        try {
            uint32_t documentClass = 0;
            void* const document = exported->GetParserData(documentClass, false);
            if ((options.sceneFlags & kExportUpdateDocument) && documentClass == fileClass &&
                parser->CanUpdate(document))
                written = parser->Update(fullName, exported, document, options);
            else
                written = parser->Save(fullName, exported, options);
        } catch (...) {
            wait.reset();
            reportPassedOn(*this, &options);
            // The export copy would outlive the call otherwise.
            scene->ReleaseExport(options);
            throw;
        }
        XDeleteThreadException();
        // A log line refused its memory is dropped: it must not fail a save
        // whose file is in place.
        if (IsLogFileEnabled())
            RanOutOfMemory(
                [&] {
                    if (written)
                        WriteToLogFile("Write scene %s in %d ms\n", fullName.GetString(), elapsedMilliseconds(start));
                    else
                        WriteToLogFile("Fails to write scene %s\n", fullName.GetString());
                },
                [] {});
        scene->ReleaseExport(options);
    }
    wait.reset();

    if (written) {
        // Nor may the success's log entry: without memory for it the save
        // still succeeds, with the success code.
        SetIoResult(*this, kIoSuccess, &options, IoLogInfo::information);
        ReportIoError(&options, kReportSuccess);
        return true;
    }
    if (GetIoError() == kIoSuccess)
        SetIoResult(*this, kIoFailed, &options, IoLogInfo::error);
    ReportIoError(&options, kReportError);
    return false;
}

bool C3DIo::CanUpdate(uint32_t fileClass, C3DScene* scene) {
    void* document = nullptr;
    if (scene) {
        uint32_t documentClass = 0;
        document = scene->GetParserData(documentClass, false);
        if (!document || documentClass != fileClass)
            return false;
    }
    C3DIo io(fileClass, 0);
    C3DParser* const parser = io.InitParser();
    return parser && parser->CanUpdate(document);
}

bool C3DIo::ReleaseParser(bool flag, uint32_t fileClass, void* document) {
    C3DIo io(fileClass, flag ? kFileParserLoading : 0u);
    C3DParser* const parser = io.InitParser();
    if (!parser)
        return false;
    return parser->ReleaseParser(flag, document);
}

CXTString<char> C3DIo::GetParametersInfo(CCustomData& savedOptions, uint32_t fileClass, bool import) {
    C3DIo io(fileClass, kFileParserNoIoPrefs | (import ? uint32_t(kFileParserLoading) : 0u));
    C3DParser* const parser = io.InitParser();
    if (!parser)
        return CXTString<char>();
    // The defaults stand in for a flag word only when nothing was saved.
    const bool nothingSaved = savedOptions.GetIDCount() == 0;
    if (import) {
        CSceneImportOptions options(0);
        options.InitFromSavedPrefs(savedOptions);
        parser->LoadDefaultOptions(options);
        if (nothingSaved)
            options.sceneFlags |= options.defaultFlags;
        options.sceneFlags |= options.forcedFlags;
        return parser->GetLoadParametersInfo(options);
    }
    CSceneExportOptions options(0);
    options.InitFromSavedPrefs(savedOptions);
    parser->SaveDefaultOptions(options);
    if (nothingSaved)
        options.sceneFlags |= options.defaultFlags;
    options.sceneFlags |= options.forcedFlags;
    return parser->GetSaveParametersInfo(options);
}

}  // namespace kelvane
