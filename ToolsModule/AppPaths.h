// Application and preference paths: where the library finds its own files.
// The application path is the host program's path (or the one the host
// declares); its folder holds the plug-in modules; its file name without
// extension is the product name that prefixes every preference file. Each
// thread may choose its own preferences folder, which defaults to the
// application folder.
#pragma once

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

// Sets the application path. A relative path is taken against the running
// program's folder; a path whose folder does not exist changes nothing; a
// folder stands for the running program inside that folder.
KELVANE_API void SetApplicationPath(const char* path);
// The application path (the running program's path until one is set), or
// with folderOnly its folder ending in '/'.
KELVANE_API CXTString<char> GetApplicationPath(bool folderOnly = false);
// The file-name part of the application path.
KELVANE_API CXTString<char> GetApplicationName(bool withoutExtension = false);
// GetApplicationName(true) as it was at the first call; never refreshed.
KELVANE_API CXTString<char> GetInternalProductName();
// Preferences folder + product name + ".prefs".
KELVANE_API CXTString<char> GetPreferencesFile();

// The calling thread's preferences folder ('/' appended when missing).
KELVANE_API void SetUserPreferencesPath(const char* folder);
// The calling thread's preferences folder, else the application folder. The
// argument is not used.
KELVANE_API CXTString<char> GetUserPreferencesPath(bool unused = false);
// All three give GetUserPreferencesPath; their arguments are not used.
KELVANE_API CXTString<char> GetCommonPreferencesPath(bool unused = false);
KELVANE_API CXTString<char> GetUserApplicationDataPath(const char* unused = nullptr);
KELVANE_API CXTString<char> GetCommonApplicationDataPath(const char* unused = nullptr);

// Whether preference files are read and written at all (off at load).
KELVANE_API void EnablePreferencesSaving(bool enable);
KELVANE_API bool IsPreferencesSavingEnabled();

// Forgets the cached application path and product name (shut-down with
// flag 0x10); the next use fills them again.
KELVANE_API void ReleaseApplicationPaths();

}  // namespace kelvane
