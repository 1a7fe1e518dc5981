// The log file.
//
// Everything but the two fast tests of IsLogFileEnabled and WriteToLogFile is
// guarded by the application lock; the file pointer and the level are atomic
// so that those tests may run without it. The text file class converts each
// piece to UTF-32LE and writes the byte-order mark at the start of an empty
// file only.
#include "ToolsModule/LogFile.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "CommonClass/HashMap.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/KelvaneApplication.h"
#include "ToolsModule/StdioFileEx.h"
#include "ToolsModule/XTime.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

namespace {

typedef CHashMap<uint64_t, uint64_t, CXTString<char>*> LogTabs;

std::atomic<CStdioFileEx*> logFile{nullptr};
std::atomic<uint32_t> logLevel{kLogAllLevels};
std::atomic<int> logDescriptor{-1};  // for the signal handlers, which may not touch the stream
LogTabs* logTabs = nullptr;          // exists exactly while a log is open

// Open flags of the file class per mode: write, wide text, create, share.
constexpr uint32_t kLogOpenCreate = CStdioFileEx::modeWriteWide | CXFile::typeText | CXFile::modeCreate |
                                    CXFile::shareDenyNone | CXFile::modeWrite;  // 0x10005041
constexpr uint32_t kLogOpenAppend = kLogOpenCreate | CXFile::modeNoTruncate;    // 0x10007041

const char kBanner[] =
    "\n\n*************************\nLogging information for %s (%s)\nRelease Mode\n"
    "*************************\n";

// The thread's tab string, or null; under the lock.
CXTString<char>* tabsOf(uint64_t thread) {
    CXTString<char>* tabs = nullptr;
    if (logTabs)
        logTabs->Find(thread, tabs);
    return tabs;
}

uint32_t depthOf(const CXTString<char>* tabs) {
    return tabs ? static_cast<uint32_t>(tabs->GetLength()) : 0;
}

// Writes formatted text as WriteToLogFile describes; under the lock.
void writeText(const CXTString<char>& text) {
    CStdioFileEx* file = logFile.load();
    if (!file)
        return;
    try {
        const uint64_t main = mainThreadID.load();
        CXTString<char>* prefix = (main != 0) ? tabsOf(main) : nullptr;
        if (!prefix)
            prefix = tabsOf(CXThread::GetCurrentThreadID());
        if (prefix && !prefix->IsEmpty())
            file->WriteString(*prefix);
        file->WriteString(text);
        file->Flush();
    } catch (CXException*) {
        // A log that cannot be written is not worth failing the caller for.
    }
    XDeleteThreadException();
}

// Whether the calling thread is nested too deeply to write; under the lock.
bool threadTooDeep() {
    const uint32_t level = logLevel.load();
    if (depthOf(tabsOf(CXThread::GetCurrentThreadID())) > level)
        return true;
    const uint64_t main = mainThreadID.load();
    const CXTString<char>* mainTabs = main != 0 ? tabsOf(main) : nullptr;
    return mainTabs && depthOf(mainTabs) > level;
}

// UTF-8 text of a formatted piece: wide text is converted.
CXTString<char> asUtf8(const CXTString<char>& text) { return text; }
CXTString<char> asUtf8(const CXTString<wchar_t>& text) { return CXTString<char>(text.GetString()); }

// The body of both WriteToLogFile forms.
template <class T>
void formatAndWrite(const T* format, va_list args) {
    if (!format || !logFile.load(std::memory_order_relaxed))
        return;
    CXSingleLock lock(&applicationThreadLock, true);
    if (threadTooDeep())
        return;
    CXTString<T> text;
    text.FormatV(format, args);
    writeText(asUtf8(text));
}

}  // namespace

bool SetLogFile(const CXTString<char>& path, int mode, uint32_t level) {
    if (logFile.load())
        return false;
    logLevel.store(level);
    CXTString<char> where(path);
    if (fileStripName(where).IsEmpty())
        where = GetUserPreferencesPath() + where;

    CXSingleLock lock(&applicationThreadLock, true);
    if (logFile.load())
        return false;
    uint32_t flags;
    switch (mode) {
    case kLogFileCreate:
        flags = kLogOpenCreate;
        break;
    case kLogFileAppend:
        flags = kLogOpenAppend;
        break;
    case kLogFileUnique:
        flags = kLogOpenCreate;
        where = fileCreateUniqueName(where, true);
        break;
    default:
        return false;
    }
    CStdioFileEx* file = new CStdioFileEx;
    bool opened = file->Open(where, flags);
    if (opened && mode == kLogFileAppend) {
        try {
            file->SeekToEnd();
        } catch (CXException*) {
            opened = false;
        }
        XDeleteThreadException();
    }
    if (!opened) {
        delete file;
        return false;
    }
    logTabs = new LogTabs;
    logDescriptor.store(::fileno(file->GetStream()));
    logFile.store(file);
    if (IsLogFileEnabled())
        WriteToLogFile(kBanner, GetApplicationName(true).GetString(),
                       CXTime::GetCurrentTime().Format("%c").GetString());
    return true;
}

bool IsLogFileEnabled() {
    if (!logFile.load(std::memory_order_relaxed))
        return false;
    if (logLevel.load(std::memory_order_relaxed) == kLogAllLevels)
        return true;
    CXSingleLock lock(&applicationThreadLock, true);
    return depthOf(tabsOf(CXThread::GetCurrentThreadID())) <= logLevel.load();
}

void WriteToLogFile(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatAndWrite(format, args);
    va_end(args);
}

void WriteToLogFile(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    formatAndWrite(format, args);
    va_end(args);
}

uint32_t LogFileAddTab(bool add) {
    CXSingleLock lock(&applicationThreadLock, true);
    if (!logTabs)
        return 0;
    const uint64_t thread = CXThread::GetCurrentThreadID();
    CXTString<char>* tabs = tabsOf(thread);
    if (add) {
        if (!tabs) {
            tabs = new CXTString<char>;
            logTabs->Insert(thread, tabs);
        }
        *tabs += '\t';
        return depthOf(tabs);
    }
    if (!tabs)
        return 0;
    if (tabs->GetLength() >= 2) {
        tabs->Delete(tabs->GetLength() - 1);
        return depthOf(tabs);
    }
    delete tabs;
    logTabs->Remove(thread);
    return 0;
}

void LogLock(bool lock) {
    if (lock)
        applicationThreadLock.Lock();
    else
        applicationThreadLock.Unlock();
}

void CloseLogFile() {
    CXSingleLock lock(&applicationThreadLock, true);
    CStdioFileEx* file = logFile.exchange(nullptr);
    logDescriptor.store(-1);
    if (file) {
        try {
            file->Close();
        } catch (CXException*) {
        }
        XDeleteThreadException();
        delete file;
    }
    if (logTabs) {
        for (unsigned int pos = logTabs->GetFirstPos(); pos != kHashNoPosition;) {
            uint64_t thread;
            CXTString<char>* tabs;
            logTabs->GetNext(pos, thread, tabs);
            delete tabs;
        }
        delete logTabs;
        logTabs = nullptr;
    }
}

void WriteSignalToLogFile(const char* text) noexcept {
    const int descriptor = logDescriptor.load();
    if (descriptor < 0 || !text)
        return;
    // UTF-32LE by hand: no allocation, no conversion tables. The texts are ASCII.
    unsigned char buffer[4 * 64];
    size_t used = 0;
    for (const char* c = text; *c && used + 8 <= sizeof buffer; ++c, used += 4) {
        buffer[used] = static_cast<unsigned char>(*c);
        buffer[used + 1] = buffer[used + 2] = buffer[used + 3] = 0;
    }
    buffer[used] = '\n';
    buffer[used + 1] = buffer[used + 2] = buffer[used + 3] = 0;
    used += 4;
    ssize_t written = ::write(descriptor, buffer, used);
    (void)written;
}

}  // namespace kelvane
