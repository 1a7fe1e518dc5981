// The I/O context shared by every file read and write: CFileIo parses the
// file name, finds the registered format and how its parser is made, owns the
// parser while it works, keeps the result code and error text, and reads and
// writes the format's remembered options in the I/O preference file
// (preferences folder + product name + "io.prefs"). Parsers derive from
// CFileParser, option objects from CIoOptions, which carries a flag word and
// the list of messages parsers add while they work.
#pragma once

#include <cstdint>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"
#include "ToolsModule/posix/XSync.h"

namespace kelvane {

class CFileParser;
class CXWnd;

// Result of a read or a write.
enum IO_FILE_RESULT : int32_t {
    kIoSuccess = 1,
    kIoFailed = 0,
    kIoCannotOpen = -1,
    kIoNotSupported = -2,  // no parser
    kIoBadData = -3,
    kIoOutOfMemory = -4,
    kIoException = -5,
    kIoParserError6 = -6,
    kIoInvalidExportFile = -7,
    kIoNothingToExport = -8,
    kIoParserError9 = -9,
    kIoNoGeometry = -10,
    kIoCancelled = -11,
    kIoErrorText = -12,  // the error text says what failed
};

// Flags of CFileIo; other bits belong to derived classes and parsers.
enum FILE_PARSER_FLAGS : uint32_t {
    kFileParserLoading = 0x1,  // clear: saving
    kFileParserSilent = 0x2,
    kFileParserNoIoPrefs = 0x8,  // do not read or write the I/O parameters
};

// Flags of CIoOptions.
enum IoOptionsFlags : uint32_t {
    kIoOptionsImport = 0x1,
    kIoOptionsGlobal = 0x4,       // takes part in the global options
    kIoOptionsGlobalMask = 0xFFFF0000,  // the global option bits
};

struct KELVANE_API IoLogInfo {
    enum loglevel : uint32_t { information = 1, warning = 2, error = 4 };
    uint32_t level = information;
    CXTString<char> text;
};

// Request of a module's entry with command 1: create the parser of the class.
struct InitParserInfo {
    class CFileIo* owner;
    uint32_t fileClass;
    CFileParser* parser;  // out; null on entry
};

class KELVANE_API CFileIo {
public:
    KELVANE_DECLARE_XALLOC

    // The class comes from the name's extension unless the name spec gives one;
    // a name whose first claimant cannot read (or write) starts with the next
    // claimant that can.
    CFileIo(const CFileNameSpec& name, uint32_t flags, CXWnd* parent = nullptr);
    // The class's main extension as file name and the class's own row, even
    // when another class claims the extension first.
    CFileIo(uint32_t fileClass, uint32_t flags, CXWnd* parent = nullptr);
    virtual ~CFileIo();
    CFileIo(const CFileIo&) = delete;
    CFileIo& operator=(const CFileIo&) = delete;

    // The plug-in parser of the file's class, or null: for a built-in format
    // ('DEIP') with the result unchanged, the derived class makes that parser;
    // otherwise with result -2.
    virtual CFileParser* InitParser();
    virtual void CloseParser();

    CFileParser* GetCurrentParser() const { return m_parser; }
    // The loader code when loading, else the saver code.
    uint32_t GetParser() const;
    CFileInfo& GetFileInfo() { return m_fileInfo; }
    const CFileInfo& GetFileInfo() const { return m_fileInfo; }
    // Moves to the next claimant of the file's extension after a failure.
    bool TryNextParser() { return m_fileInfo.TryNextParser(); }

    // Stores the code (clearing the error text); with options, adds a log
    // entry of the level with the code's text.
    void SetIoError(int32_t code, class CIoOptions* options = nullptr, uint32_t level = IoLogInfo::error);
    // Stores the text with result -12; with options, adds the text itself.
    void SetIoError(const char* text, class CIoOptions* options = nullptr, uint32_t level = IoLogInfo::error);
    int32_t GetIoError() const { return m_result; }
    CXTString<char> GetIoErrorTxt() const;
    static CXTString<char> GetIoErrorTxtFromCode(bool loading, int32_t code, const char* fileName);
    // An interactive build would show the error here; nothing is shown.
    bool ReportIoError(class CIoOptions* options, uint32_t unused);
    bool ReportIoError(const char* text);

    void SetFlag(uint32_t bits, bool set);
    bool IsFlagSet(uint32_t bits) const { return (m_flags & bits) == bits; }
    uint32_t GetFlags() const { return m_flags; }
    void SetAlternativeClass(uint32_t fileClass) { m_alternativeClass = fileClass; }
    uint32_t GetAlternativeClass() const { return m_alternativeClass; }
    CXWnd* GetParentWnd() const { return m_parentWnd; }

    // 2 mandatory, 1 optional, 0 no options dialog for the class and direction.
    static int HasDialog(uint32_t fileClass, bool loading);
    CXTString<char> GetCurrentShortFileName() const { return m_fileInfo.GetName(); }
    CXTString<char> GetCurrentCompleteFileName() const { return m_fileInfo.GetCompleteName(); }
    CXTString<char> GetCurrentFilePath() const { return m_fileInfo.GetPath(); }

    // The I/O preference file.
    static CXTString<char> GetPreferencesFilePath();
    // Store / load the bag as entry (class, direction) of the I/O preference
    // file; false while preference saving is off or with flag 0x8.
    bool SaveIoParameters(bool direction, CCustomData& bag, uint32_t fileClass);
    bool LoadIoParameters(bool direction, CCustomData& bag, uint32_t fileClass);

    CCustomData& GetParameters() { return m_parameters; }

protected:
    // Derived I/O objects hand over the built-in parser they made (owned).
    void AdoptParser(CFileParser* parser) { m_parser = parser; }

private:
    bool MayUseIoPrefs() const;

    CFileInfo m_fileInfo;
    uint32_t m_flags = 0;
    uint32_t m_alternativeClass = 0;
    CCustomData m_parameters;
    int32_t m_result = kIoSuccess;
    CXTString<char> m_errorText;
    CFileParser* m_parser = nullptr;
    CXWnd* m_parentWnd = nullptr;
};

class KELVANE_API CFileParser {
public:
    KELVANE_DECLARE_XALLOC

    explicit CFileParser(CFileIo& owner);
    virtual ~CFileParser() = default;
    CFileParser(const CFileParser&) = delete;
    CFileParser& operator=(const CFileParser&) = delete;

    // 2 when the format's options dialog is mandatory in this direction, else 0.
    int MustShowDialog() const;
    bool IsSilentMode() const { return m_owner.IsFlagSet(kFileParserSilent); }
    bool IsFlagSet(uint32_t bits) const { return m_owner.IsFlagSet(bits); }
    CFileIo& GetFileIo() const { return m_owner; }
    CXWnd* GetParentWnd() const { return m_parentWnd; }

protected:
    CFileIo& m_owner;
    CXWnd* m_parentWnd;
};

class KELVANE_API CIoOptions {
public:
    KELVANE_DECLARE_XALLOC

    explicit CIoOptions(bool import);
    // With flag 0x4 the flags' upper 16 bits become the global options.
    virtual ~CIoOptions();
    CIoOptions(const CIoOptions&) = delete;
    CIoOptions& operator=(const CIoOptions&) = delete;

    virtual void InitFromSavedPrefs(CCustomData& bag) = 0;
    virtual void SaveToSavedPrefs(CCustomData& bag) = 0;

    // Setting exactly 0x4 also ORs in the global options.
    void SetFlag(uint32_t bits, bool set);
    // Any of the bits.
    bool IsFlagSet(uint32_t bits) const { return (m_flags & bits) != 0; }
    uint32_t GetFlags() const { return m_flags; }

    void AddLogInfo(uint32_t level, const char* text);
    void AddLogInfo(uint32_t level, int32_t code, const char* fileName);
    int GetLogInfoCount() const;
    IoLogInfo GetLogInfo(int index) const;

    CCustomData& GetParameters() { return m_parameters; }

protected:
    uint32_t m_flags = 0;

private:
    CXArray<IoLogInfo> m_log;
    mutable CXCriticalSection m_logLock;
    CCustomData m_parameters;
};

// Readers that leave part of an element out say so in one wording:
// "<what> left out of <name> for <reason>: <count>." as a warning. Nothing is
// said without options.
KELVANE_API void AddLeftOutWarning(CIoOptions* options, const char* what, const char* name, unsigned long long count,
                                   const char* reason = "naming points it does not hold");

// The global option bits (upper 16 bits of the flags) and whether they were
// loaded from the I/O preference file.
KELVANE_API uint32_t GetGlobalIOOptions();
// Exit callback: writes the global options back.
KELVANE_API void SaveGlobalIOOptions();

}  // namespace kelvane
