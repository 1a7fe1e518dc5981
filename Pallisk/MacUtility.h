// Finding, detecting and starting the host application of the live sync
// bridge. On this platform the host is the `brivenna` executable in its
// install folder: the desktop entry "brivenna.desktop" in the XDG
// applications folders or the launcher's install list (below
// ${XDG_DATA_HOME:-~/.local/share}) say where it is, /proc tells whether it
// runs, and it is started as `brivenna serve --port P`.
#pragma once

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class KELVANE_API CMacUtility {
public:
    // The host's identifier: the desktop entry is "<identifier>.desktop".
    static constexpr const char* kBundleIdentifier = "brivenna";
    // What an install folder holds: the host's executable.
    static constexpr const char* kBundleName = "brivenna";

    // The full path of the launcher's install list; empty without a data folder.
    static CXTString<char> GetCorvastLauncherFolder();
    // The host's executable named by its desktop entry ('Exec=', only an
    // absolute path to a regular executable file); false with an empty path.
    static bool GetBvDir(CXTString<char>& path);
    // Whether a process of this user runs the executable at the path.
    static bool IsBvLaunched(const CXTString<char>& path);
    // Starts the executable as "serve --port P", detached in its own
    // session, without a shell and without waiting; false when it could not
    // be started. The child is reaped when it ends.
    static bool RunBv(const CXTString<char>& path, unsigned short port);
    // There is no folder panel here: empties path and returns false.
    static bool ChooseFolder(CXTString<char>& path);
};

// Scans the launcher's install list for the host's entry (appname "tarnip",
// version 2020) whose install folder holds the host; true with its path.
KELVANE_API bool GetBvPathFromLauncherSetupData(const CXTString<char>& listPath, CXTString<char>& bundlePath);

}  // namespace kelvane
