// Start-up and shut-down.
//
// The fault-signal dispositions are saved and restored with sigaction, so
// that a previous handler installed with SA_SIGINFO (a debugger's, a
// sanitizer's) gets back exactly what it had.
#include "ToolsModule/KelvaneApplication.h"

#include <omp.h>
#include <signal.h>

#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/LogFile.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/ThreadRegistry.h"
#include "ToolsModule/XApp.h"
#include "ToolsModule/XObject.h"
#include "ToolsModule/posix/XThread.h"

namespace kelvane {

std::atomic<uint64_t> mainThreadID{0};

namespace {

bool initApplicationDone = false;

// The signals turned into a log line, with the names written for them.
struct FaultSignal {
    int number;
    const char* name;
};
constexpr FaultSignal kFaultSignals[] = {
    {SIGSEGV, "SIGSEGV"},
    {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},
};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// The dispositions in force before the library's handler, per kFaultSignals row.
struct sigaction previousDispositions[kFaultSignalCount];
std::atomic<bool> dispositionsSaved{false};

}  // namespace

void SetSignalHandler(KelvaneSignalFunction handler) {
    if (handler) {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // Installing twice would save our own handler as the previous one.
        const bool saved = dispositionsSaved.load();
        for (int i = 0; i < kFaultSignalCount; ++i)
            ::sigaction(kFaultSignals[i].number, &action, saved ? nullptr : &previousDispositions[i]);
        dispositionsSaved.store(true);
        return;
    }
    if (!dispositionsSaved.exchange(false))
        return;
    for (int i = 0; i < kFaultSignalCount; ++i)
        ::sigaction(kFaultSignals[i].number, &previousDispositions[i], nullptr);
}

void KelvaneSignalHandler(int signal) {
    for (int i = 0; i < kFaultSignalCount; ++i) {
        if (kFaultSignals[i].number != signal)
            continue;
        WriteSignalToLogFile(kFaultSignals[i].name);
        // Only async-signal-safe calls from here: restore, then raise again
        // (the signal is blocked until this handler returns, so the previous
        // disposition receives it then).
        ::sigaction(signal, &previousDispositions[i], nullptr);
        ::raise(signal);
        return;
    }
}

void InitKelvaneApplication(const char* applicationPath, uint32_t flags, const char* logFile) {
    if (initApplicationDone)
        return;
    initApplicationDone = true;

    mainThreadID.store(CXThread::GetCurrentThreadID());
    ompMaxThreadCount.store(omp_get_max_threads());
    if (logFile)
        SetLogFile(CXTString<char>(logFile), kLogFileCreate, kLogAllLevels);
    if (IsLogFileEnabled())
        WriteToLogFile(
            "InitKelvaneApplication\n%d core will be used by default (use OMPSetMaxThreadCount, or define "
            "OMP_NUM_THREADS under linux, to change the behavior)\n",
            static_cast<int>(ompMaxThreadCount.load()));
    if (applicationPath)
        SetApplicationPath(applicationPath);
    if (flags & kAppFileTypes)
        fileRegisterFiles();
    if (flags & kAppSignals)
        SetSignalHandler(KelvaneSignalHandler);
    XGetApp();
    if (IsLogFileEnabled())
        WriteToLogFile("%s application path is defined\n", GetApplicationPath(true).GetString());
    if (flags & kAppPlugins) {
        SetPluginsDirectory(GetApplicationPath(true), false);
        RegisterIOPlugins(kFileKind3D, "");
        if (IsLogFileEnabled())
            WriteToLogFile("%s I/O path for qvix is used\n", GetPluginsDirectory().GetString());
    }
}

bool KelvaneApplicationStarted() {
    return initApplicationDone;
}

void CloseKelvaneApplication(uint32_t flags) {
    if (!initApplicationDone)
        return;
    initApplicationDone = false;

    if (flags & kAppSignals)
        SetSignalHandler(nullptr);
    RunModuleExitCallbacks();
    if (flags & kAppPlugins)
        FreeIOPlugins(kFileKind3D);
    if (flags & kAppFileTypes)
        fileUnregisterFiles();
    RunApplicationExitCallbacks();
    CloseLogFile();
    if (flags & kAppRelease) {
        FreeApplicationExitCallbacks();
        ReleaseThreadRegistry();
        ReleaseApplicationPaths();
        ReleaseXRuntimeObject();
    }
}

}  // namespace kelvane
