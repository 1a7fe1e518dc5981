// The plug-in loader: opens the format modules ("*.qvix" shared libraries)
// of the plug-ins folder, checks their contract version, asks each for its
// format rows and registers the rows of the wanted kind in the file-type
// registry with the module's creation entry as their init callback. Modules
// that contribute no row are closed; modules that fail in any way are
// remembered and never tried again in the process. Every open of a (module,
// entry) pair is counted so that each is matched by exactly one close.
//
// The module contract: an export KelvaneGetPluginVersion() returning
// kKelvanePluginVersion, and an entry Init3DParser (3D formats) or
// InitBitmapParser (bitmap formats) taking (command, argument):
//   command 0: argument is a CXArray<CFileExt> to append the rows to; the
//              result tells whether they are valid;
//   command 1: argument is an InitParserInfo; create the parser asked for;
//   other commands: return true and do nothing.
#pragma once

#include <cstdint>

#include "ToolsModule/RegisteredFile.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

constexpr uint32_t kKelvanePluginVersion = 0x50000;

// Commands of a module's entry.
enum PluginCommand : uint32_t {
    kPluginGetRows = 0,
    kPluginCreateParser = 1,
};

extern KELVANE_API const char* const kPluginVersionEntry;  // "KelvaneGetPluginVersion"
extern KELVANE_API const char* const kPlugin3DEntry;       // "Init3DParser"
extern KELVANE_API const char* const kPluginBitmapEntry;   // "InitBitmapParser"

typedef CXArray<CFileExt, CFileExt const&> CFileExtArray;

// A loaded module and its entry; both null when it did not load.
struct _PluginInfo {
    void* module = nullptr;
    void* entry = nullptr;
};

// Empty folder: nothing. Else a relative folder is taken against the
// application folder, and its folder part becomes the plug-ins folder; with
// addSubfolder "Plugins/" is appended unless already there.
KELVANE_API void SetPluginsDirectory(const char* folder, bool addSubfolder);
// The plug-ins folder, by default the application folder.
KELVANE_API CXTString<char> GetPluginsDirectory();
// Only rows of the enabled classes are registered (once any is enabled);
// returns the number of enabled classes.
KELVANE_API uint32_t FilterPlugins(uint32_t fileClass);

// dlopen with lazy binding; the module must export the version entry with the
// right version and the named entry, else it is closed again and null comes back.
KELVANE_API void* xLoadPlugin(const char* path, const char* entryName, void** entry);
KELVANE_API bool xFreePlugin(void* module);

// Loads a module's entry, counting the use; false, without touching the
// module, for a pair that failed before.
KELVANE_API bool LoadPlugin(const char* path, const char* entryName, _PluginInfo& info);
// Releases one use of a pair; with markBad the pair is never loaded again.
// When the last use goes, the rows the entry registered are unregistered.
KELVANE_API void FreePlugin(void* module, const char* entryName, bool markBad);
// FreePlugin for every open pair of that entry name.
KELVANE_API void FreePlugins(const char* entryName);

// kind 0x4000: Init3DParser modules; 0x1000: InitBitmapParser; else nothing.
// An empty folder searches the plug-ins folder for "*.qvix".
KELVANE_API void RegisterIOPlugins(uint32_t kind, const char* folder);
KELVANE_API void RegisterIOPlugins(const char* entryName, uint32_t kind, const char* folder);
KELVANE_API void FreeIOPlugins(uint32_t kind);
KELVANE_API void FreeIOPlugins(const char* entryName);

// Exit callback: forgets the loader's tables (modules still open stay open).
KELVANE_API void ReleasePlugins();

}  // namespace kelvane
