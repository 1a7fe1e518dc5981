// The scene I/O manager: the parser interface's base behaviour, and the
// I/O object's parser creation and release.
#include "3DModule/Io3dmgr.h"

#include "3DModule/IO/3DIF/3DIFIo.h"
#include "3DModule/Io3dmgrConfig.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource texts of the base parser's option descriptions.
constexpr unsigned int kLoadParametersText = 382;
constexpr unsigned int kSaveParametersText = 375;
constexpr unsigned int kSaveDefaultParametersText = 376;  // the format's own bits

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
    if (CFileIo::GetParser() == kParserBuiltIn && GetFileInfo().GetClass() == kFileClass3DIF) {
        C3DIFIo* const parser = new C3DIFIo(*this);
        AdoptParser(parser);
        return parser;
    }
    // The built-in class 'WAVF' has no parser of its own yet, so every other
    // class without a module's parser ends here.
    SetIoError(kIoNotSupported, nullptr, IoLogInfo::error);
    return nullptr;
}

void C3DIo::CloseParser() {
    m_prepared = false;
    CFileIo::CloseParser();
}

bool C3DIo::ReleaseParser(bool flag, uint32_t fileClass, void* document) {
    C3DIo io(fileClass, flag ? kFileParserLoading : 0u);
    C3DParser* const parser = io.InitParser();
    if (!parser)
        return false;
    return parser->ReleaseParser(flag, document);
}

}  // namespace kelvane
