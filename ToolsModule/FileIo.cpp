// The I/O context, the parser base and the I/O options.
//
// Nothing here throws: every failure is a result code plus, when options are
// given, a log entry. Texts of the codes come from the string table, which
// this platform does not supply, so entries made from a code carry their level
// and an empty text.
#include "ToolsModule/FileIo.h"

#include <atomic>

#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/XApp.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Holds only bits of kIoOptionsGlobalMask, since both places that store it apply the mask. Atomic,
// because option objects on several threads may read and replace it.
std::atomic<uint32_t> globalOptions{0};
// 1 once an options object has taken on the loading; SaveGlobalIOOptions sets it back to 0.
std::atomic<int32_t> globalOptionsLoaded{0};

// Keys of the global options in the I/O preference file.
constexpr uint32_t kGlobalOptionsKey1 = xFourCC("IOSE");
constexpr uint32_t kGlobalOptionsKey2 = xFourCC("GBPR");
constexpr uint32_t kGlobalOptionsBits = xFourCC("PREF");
constexpr uint32_t kIoParametersClass = xFourCC("IOCL");

// String-table ids of the result texts.
struct ResultText {
    int32_t code;
    unsigned int id;
};
// Success and kIoCannotOpen are handled before this table is searched. A code without a row, such
// as kIoErrorText, gets kTextOther.
constexpr ResultText kResultTexts[] = {
    {kIoFailed, 408},          {kIoNotSupported, 409},      {kIoBadData, 401},
    {kIoOutOfMemory, 406},     {kIoException, 408},         {kIoParserError6, 403},
    {kIoInvalidExportFile, 400}, {kIoNothingToExport, 407}, {kIoParserError9, 402},
    {kIoNoGeometry, 405},      {kIoCancelled, 410},
};
constexpr unsigned int kTextSuccessLoading = 361;
constexpr unsigned int kTextSuccessSaving = 362;
constexpr unsigned int kTextCannotOpen = 345;  // formatted with the file name
constexpr unsigned int kTextOther = 408;

uint32_t neededProperty(uint32_t flags) {
    return (flags & kFileParserLoading) ? kFileReadable : kFileWritable;
}

void loadGlobalOptions() {
    CCustomData bag;
    uint32_t bits = 0;
    if (bag.LoadFromPrefs(CFileIo::GetPreferencesFilePath(), kGlobalOptionsKey1, kGlobalOptionsKey2))
        bag.GetUInt(kGlobalOptionsBits, bits, 0);
    // Without a readable entry, bits is still 0 and all global options start cleared.
    globalOptions.store(bits & kIoOptionsGlobalMask);
}

void saveGlobalOptions() {
    CCustomData bag;
    bag.SetUInt(kGlobalOptionsBits, globalOptions.load() & kIoOptionsGlobalMask);
    bag.SaveToPrefs(CFileIo::GetPreferencesFilePath(), kGlobalOptionsKey1, kGlobalOptionsKey2);
}

}  // namespace

// ---------------------------------------------------------------- CFileIo

CFileIo::CFileIo(const CFileNameSpec& name, uint32_t flags, CXWnd* parent)
    : m_flags(flags), m_parentWnd(parent ? parent : XGetMainWnd()) {
    m_fileInfo.Init(name, kFileNameAuto);
    // Ends because TryNextParser clears the try-next flag at the last claimant. If none has the
    // wanted property, the last one reached stays selected.
    if (name.IsClassFromExtension())
        while (!(m_fileInfo.GetProperties() & neededProperty(flags)) && m_fileInfo.CanTryAnotherParser())
            m_fileInfo.TryNextParser();
}

CFileIo::CFileIo(uint32_t fileClass, uint32_t flags, CXWnd* parent)
    : m_flags(flags), m_parentWnd(parent ? parent : XGetMainWnd()) {
    // The class is handed on explicitly, so unless it is 0 the spec does not count as classified
    // by extension, and TryNextParser will not move away from it.
    m_fileInfo.Init(CFileNameSpec(fileGetMainExtension(fileClass), fileClass), kFileNameAuto);
}

CFileIo::~CFileIo() {
    // The parser holds a reference to this object, so it is deleted here, while the members it may
    // still use in its destructor exist.
    delete m_parser;
    m_parser = nullptr;
}

CFileParser* CFileIo::InitParser() {
    // A second call, for instance after TryNextParser, would otherwise lose the parser made
    // before.
    CloseParser();
    const uint32_t code = GetParser();
    // This null is no failure: m_result is untouched, and the derived class makes the parser and
    // hands it over through AdoptParser.
    if (code == kParserBuiltIn)
        return nullptr;
    InitIoCallback callback = m_fileInfo.GetInitIoCallback();
    if (code == kParserPlugin && callback) {
        InitParserInfo request{this, m_fileInfo.GetClass(), nullptr};
        bool made = false;
        // Want of memory while the module makes its parser is no format
        // it lacks: the result says which of the two it was. A module whose
        // parser's block was refused hands back none and sets that code on
        // this object, as its parsers report: the code starts clear for it.
        int32_t const before = m_result;
        m_result = kIoSuccess;
        int32_t failure = kIoNotSupported;
        try {
            // No exception of the module gets past this point; it becomes a result code,
            // kIoNotSupported unless memory ran out.
            made = callback(kPluginCreateParser, &request);
        } catch (...) {
            if (HandlingOutOfMemory())
                failure = kIoOutOfMemory;
        }
        XDeleteThreadException();
        if (made && request.parser) {
            m_parser = request.parser;
            // Success puts back the code that was there before the call, so making a parser does
            // not hide an earlier result.
            m_result = before;
            return m_parser;
        }
        if (m_result == kIoOutOfMemory)
            failure = kIoOutOfMemory;
        // A parser handed back with a failure is still ours to delete.
        delete request.parser;
        // GetIoErrorTxt prefers a stored text to the code, so text left by the module or an
        // earlier error would hide this failure.
        m_errorText.Empty();
        m_result = failure;
        return nullptr;
    }
    // Reached when the row names no plug-in parser for this direction, or names one but has no
    // callback to make it.
    m_errorText.Empty();
    m_result = kIoNotSupported;
    return nullptr;
}

void CFileIo::CloseParser() {
    delete m_parser;
    m_parser = nullptr;
}

uint32_t CFileIo::GetParser() const {
    return IsFlagSet(kFileParserLoading) ? m_fileInfo.GetLoader() : m_fileInfo.GetSaver();
}

void CFileIo::SetIoError(int32_t code, CIoOptions* options, uint32_t level) {
    // Cleared so that GetIoErrorTxt reports the new code and not the text of an earlier error.
    m_errorText.Empty();
    m_result = code;
    if (options)
        options->AddLogInfo(level, GetIoErrorTxtFromCode(IsFlagSet(kFileParserLoading), code, GetCurrentShortFileName()));
}

void CFileIo::SetIoError(const char* text, CIoOptions* options, uint32_t level) {
    m_errorText = text ? text : "";
    // With a null or empty text this code is all that is left, and GetIoErrorTxt falls back to the
    // general failure text.
    m_result = kIoErrorText;
    if (options)
        options->AddLogInfo(level, m_errorText);
}

CXTString<char> CFileIo::GetIoErrorTxt() const {
    if (!m_errorText.IsEmpty())
        return m_errorText;
    return GetIoErrorTxtFromCode(IsFlagSet(kFileParserLoading), m_result, GetCurrentShortFileName());
}

// The file name is used for kIoCannotOpen alone, and null counts as empty there. The direction
// matters only for success.
CXTString<char> CFileIo::GetIoErrorTxtFromCode(bool loading, int32_t code, const char* fileName) {
    CXTString<char> text;
    if (code == kIoSuccess) {
        text.LoadString(loading ? kTextSuccessLoading : kTextSuccessSaving);
        return text;
    }
    if (code == kIoCannotOpen) {
        text.Format(kTextCannotOpen, fileName ? fileName : "");
        return text;
    }
    unsigned int id = kTextOther;
    for (const ResultText& row : kResultTexts)
        if (row.code == code)
            id = row.id;
    text.LoadString(id);
    return text;
}

bool CFileIo::ReportIoError(CIoOptions*, uint32_t) { return true; }

bool CFileIo::ReportIoError(const char* text) {
    // Keeps the text for GetIoErrorTxt but, unlike SetIoError, changes no result code and logs
    // nothing.
    m_errorText = text ? text : "";
    return true;
}

void CFileIo::SetFlag(uint32_t bits, bool set) {
    if (set)
        m_flags |= bits;
    else
        m_flags &= ~bits;
}

int CFileIo::HasDialog(uint32_t fileClass, bool loading) {
    CFileExt row;
    if (!fileGetExtensionInfo(fileClass, row))
        return 0;
    const uint32_t mandatory = loading ? kFileReaderDialogMandatory : kFileWriterDialogMandatory;
    const uint32_t optional = loading ? kFileReaderDialog : kFileWriterDialog;
    // The mandatory bit is tested first, so a row with both bits gives 2. A class without a row
    // has already given 0.
    if (row.properties & mandatory)
        return 2;
    return (row.properties & optional) ? 1 : 0;
}

CXTString<char> CFileIo::GetPreferencesFilePath() {
    return GetUserPreferencesPath() + GetInternalProductName() + "io.prefs";
}

bool CFileIo::MayUseIoPrefs() const {
    return IsPreferencesSavingEnabled() && !(m_flags & kFileParserNoIoPrefs);
}

bool CFileIo::SaveIoParameters(bool direction, CCustomData& bag, uint32_t fileClass) {
    if (!MayUseIoPrefs())
        return false;
    // Adds the class to the caller's own bag, so the bag is changed by a save. When preferences
    // may not be used it stays as it was.
    bag.SetUInt(kIoParametersClass, fileClass);
    return bag.SaveToPrefs(GetPreferencesFilePath(), fileClass, direction ? 1 : 0);
}

bool CFileIo::LoadIoParameters(bool direction, CCustomData& bag, uint32_t fileClass) {
    if (!MayUseIoPrefs())
        return false;
    return bag.LoadFromPrefs(GetPreferencesFilePath(), fileClass, direction ? 1 : 0);
}

// ---------------------------------------------------------------- CFileParser

CFileParser::CFileParser(CFileIo& owner) : m_owner(owner), m_parentWnd(owner.GetParentWnd()) {}

int CFileParser::MustShowDialog() const {
    // Read from the row in use at the time of the call, so the answer can change after
    // TryNextParser.
    const uint32_t properties = m_owner.GetFileInfo().GetProperties();
    if (m_owner.IsFlagSet(kFileParserLoading))
        return (properties & kFileReaderDialogMandatory) ? 2 : 0;
    return (properties & kFileWriterDialogMandatory) ? 2 : 0;
}

// ---------------------------------------------------------------- CIoOptions

CIoOptions::CIoOptions(bool import) : m_log(false) {
    if (IsPreferencesSavingEnabled()) {
        int32_t expected = 0;
        // The exchange lets one thread through, so the file is read once even when several options
        // objects are created together. While preference saving is off the flag stays 0, and a
        // later object can still load.
        if (globalOptionsLoaded.compare_exchange_strong(expected, 1)) {
            loadGlobalOptions();
            // Order 0 puts the save at the front of the second shut-down phase. Registering it
            // again after a save and a new load does no harm, since a callback already in the
            // table is not added twice.
            AddApplicationExitCallback(SaveGlobalIOOptions, 0);
        }
    }
    m_flags = import ? uint32_t(kIoOptionsImport) : 0u;
}

CIoOptions::~CIoOptions() {
    // Replaces the global bits instead of merging them, so an option cleared here is cleared for
    // later objects too, and the object destroyed last wins. Flags 0x00030005 store 0x00030000.
    if (m_flags & kIoOptionsGlobal)
        globalOptions.store(m_flags & kIoOptionsGlobalMask);
}

void CIoOptions::SetFlag(uint32_t bits, bool set) {
    if (!set) {
        m_flags &= ~bits;
        return;
    }
    m_flags |= bits;
    // Takes over the current global bits; without this the destructor would overwrite them with
    // whatever few bits this object had set. The test is for equality, so a call that sets 0x4
    // together with other bits does not take them over.
    if (bits == kIoOptionsGlobal)
        m_flags |= globalOptions.load();
}

void CIoOptions::AddLogInfo(uint32_t level, const char* text) {
    // The entry is built before the lock is taken, so other threads wait only for the append.
    IoLogInfo entry;
    entry.level = level;
    entry.text = text ? text : "";
    CXSingleLock lock(&m_logLock, true);
    // Doubling: a reader may log an entry per bad element, and the automatic
    // step of at most 1,024 would copy the whole log that often.
    m_log.Add(entry, -2);
}

void CIoOptions::AddLogInfo(uint32_t level, int32_t code, const char* fileName) {
    AddLogInfo(level, CFileIo::GetIoErrorTxtFromCode((m_flags & kIoOptionsImport) != 0, code, fileName));
}

void AddLeftOutWarning(CIoOptions* options, const char* what, const char* name, unsigned long long count,
                       const char* reason) {
    // "Triangles", "Mesh 1", the default reason and 3 give "Triangles left out of Mesh 1 for
    // naming points it does not hold: 3."
    if (options)
        options->AddLogInfo(IoLogInfo::warning,
                            FormatString("%s left out of %s for %s: %llu.", what, name, reason, count));
}

int CIoOptions::GetLogInfoCount() const {
    CXSingleLock lock(&m_logLock, true);
    return m_log.GetSize();
}

IoLogInfo CIoOptions::GetLogInfo(int index) const {
    CXSingleLock lock(&m_logLock, true);
    // Returned by value, because an append on another thread may move the array once the lock is
    // released. Entries are not removed, so an index below an earlier GetLogInfoCount stays valid.
    return m_log[index];
}

// Gives 0 until an options object has loaded the bits or one with kIoOptionsGlobal has stored its
// own.
uint32_t GetGlobalIOOptions() { return globalOptions.load(); }

void SaveGlobalIOOptions() {
    // If nothing was loaded, saving would overwrite the bits in the file with ones that never came
    // from it.
    if (globalOptionsLoaded.load() == 0 || !IsPreferencesSavingEnabled())
        return;
    saveGlobalOptions();
    // A second call now does nothing, and the next options object loads the file again.
    globalOptionsLoaded.store(0);
}

}  // namespace kelvane
