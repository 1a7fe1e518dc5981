// The plug-in loader.
//
// The loader runs during start-up and shut-down on the host's thread and
// takes no lock. Modules are opened with lazy binding and local symbols, so
// that two modules never see each other's symbols.
#include "ToolsModule/PluginLoader.h"

#include <dlfcn.h>

#include <algorithm>
#include <vector>

#include "CommonClass/Hash.h"
#include "CommonClass/HashMap.h"
#include "ToolsModule/AppPaths.h"
#include "ToolsModule/ExitCallbacks.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"

namespace kelvane {

const char* const kPluginVersionEntry = "KelvaneGetPluginVersion";
const char* const kPlugin3DEntry = "Init3DParser";
const char* const kPluginBitmapEntry = "InitBitmapParser";

namespace {

// An open (module, entry) pair: how often it was opened and from where.
struct LockPluginInfo {
    uint32_t useCount = 0;
    CXTString<char> path;
    void* entry = nullptr;  // the rows it registered carry it as init callback
};

typedef CHashTable<uint32_t> EnabledClasses;
typedef CHashTable<BadPluginInfo> BadPlugins;
typedef CHashMap<ProcNameInfo, ProcNameInfo const&, LockPluginInfo> UsedPlugins;

CXTString<char>* pluginsPath = nullptr;
EnabledClasses* enabledClass = nullptr;
BadPlugins* badDLL = nullptr;
UsedPlugins* usedProcInDLL = nullptr;
bool pluginServiceInit = false;

typedef uint32_t (*PluginVersionEntry)();

void registerReleaseOnce() {
    if (pluginServiceInit)
        return;
    pluginServiceInit = true;
    AddApplicationExitCallback(ReleasePlugins, 0);
}

BadPlugins& badPlugins() {
    if (!badDLL) {
        badDLL = new BadPlugins;
        registerReleaseOnce();
    }
    return *badDLL;
}

void markBad(const char* path, const char* entryName) {
    badPlugins().Insert(BadPluginInfo{CXTString<char>(path), CXTString<char>(entryName)});
}

bool classEnabled(uint32_t fileClass) {
    if (!enabledClass || enabledClass->GetCount() == 0)
        return true;
    return enabledClass->IsEntryAt(enabledClass->FindPos(fileClass));
}

// Takes out of the registry every row whose init callback is the entry of a
// module that is being closed: such a row could only call into unmapped code.
void unregisterRowsOf(void* entry) {
    if (!registeredFiles || !entry)
        return;
    std::vector<uint32_t> classes;
    for (unsigned int pos = registeredFiles->GetFirstPos(); pos != kHashNoPosition;) {
        uint32_t fileClass;
        CFileExt row;
        registeredFiles->GetNext(pos, fileClass, row);
        if (reinterpret_cast<void*>(row.initIoCallback) == entry)
            classes.push_back(fileClass);
    }
    for (uint32_t fileClass : classes)
        fileUnregisterFile(fileClass, 3);
}

// The base address of the module that holds the code at the address, or null.
void* moduleBaseOf(const void* address) {
    Dl_info info;
    return address && ::dladdr(address, &info) ? info.dli_fbase : nullptr;
}

bool callbackLivesIn(const ExitCallbackInfo& entry, void* moduleBase) {
    return moduleBaseOf(reinterpret_cast<const void*>(entry.callback)) == moduleBase;
}

// A module that is about to be unloaded may have registered exit callbacks of
// its own. Those meant to run before the modules are freed run now; any other
// would be called after its code is gone, so it is dropped.
void runCallbacksOfModule(void* entry) {
    void* base = moduleBaseOf(entry);
    if (!base)
        return;
    CXArray<ExitCallbackInfo> taken;
    TakeApplicationExitCallbacks(callbackLivesIn, base, taken);
    for (int i = 0; i < taken.GetSize(); ++i)
        if (taken[i].order == kExitBeforeModulesFreed)
            taken[i].callback();
}

// The module files a search finds, sorted by name so that the order in which
// formats claim an extension does not depend on the order of the folder.
std::vector<CXTString<char> > findModules(const char* where, const char* pattern) {
    std::vector<CXTString<char> > found;
    IoFile search;
    if (search.FindFileOpen(where, pattern)) {
        CXTString<char> path;
        bool matches = false;
        while (search.FindFileNext(path, matches, false))
            if (matches && !fileIsSlashTerminated(path))
                found.push_back(path);
    }
    search.FindFileClose();
    std::stable_sort(found.begin(), found.end(),
                     [](const CXTString<char>& a, const CXTString<char>& b) { return a.Compare(b) < 0; });
    return found;
}

}  // namespace

void SetPluginsDirectory(const char* folder, bool addSubfolder) {
    if (!folder || !*folder)
        return;
    CXTString<char> path(folder);
    fileConvertSlash(path);
    if (fileIsPathRelative(path))
        path = fileMakeAbsolutePath(GetApplicationPath(true), path);
    if (!pluginsPath) {
        pluginsPath = new CXTString<char>;
        registerReleaseOnce();
    }
    *pluginsPath = fileStripName(path);
    if (addSubfolder && pluginsPath->Find("Plugins/") < 0)
        *pluginsPath += "Plugins/";
}

CXTString<char> GetPluginsDirectory() {
    return pluginsPath ? *pluginsPath : GetApplicationPath(true);
}

uint32_t FilterPlugins(uint32_t fileClass) {
    if (!enabledClass) {
        enabledClass = new EnabledClasses;
        registerReleaseOnce();
    }
    enabledClass->Insert(fileClass);
    return enabledClass->GetCount();
}

void* xLoadPlugin(const char* path, const char* entryName, void** entry) {
    if (entry)
        *entry = nullptr;
    if (!path || !entryName)
        return nullptr;
    void* module = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!module)
        return nullptr;
    auto version = reinterpret_cast<PluginVersionEntry>(::dlsym(module, kPluginVersionEntry));
    void* address = ::dlsym(module, entryName);
    if (!version || !address || version() != kKelvanePluginVersion) {
        ::dlclose(module);
        return nullptr;
    }
    if (entry)
        *entry = address;
    return module;
}

bool xFreePlugin(void* module) { return module && ::dlclose(module) == 0; }

bool LoadPlugin(const char* path, const char* entryName, _PluginInfo& info) {
    info = _PluginInfo();
    BadPlugins& bad = badPlugins();
    if (!path || !entryName)
        return false;
    const BadPluginInfo key{CXTString<char>(path), CXTString<char>(entryName)};
    if (bad.IsEntryAt(bad.FindPos(key)))
        return false;
    void* entry = nullptr;
    void* module = xLoadPlugin(path, entryName, &entry);
    if (!module) {
        bad.Insert(key);
        return false;
    }
    info.module = module;
    info.entry = entry;
    if (!usedProcInDLL)
        usedProcInDLL = new UsedPlugins;
    const ProcNameInfo pair{module, CXTString<char>(entryName)};
    LockPluginInfo use;
    usedProcInDLL->Find(pair, use);
    use.path = path;
    use.entry = entry;
    ++use.useCount;
    usedProcInDLL->Insert(pair, use);
    return true;
}

void FreePlugin(void* module, const char* entryName, bool markBadPair) {
    if (!module || !entryName || !usedProcInDLL)
        return;
    const ProcNameInfo pair{module, CXTString<char>(entryName)};
    LockPluginInfo use;
    if (!usedProcInDLL->Find(pair, use))
        return;
    if (use.useCount <= 1) {
        usedProcInDLL->Remove(pair);
        unregisterRowsOf(use.entry);
        runCallbacksOfModule(use.entry);
    } else {
        --use.useCount;
        usedProcInDLL->Insert(pair, use);
    }
    xFreePlugin(module);
    if (markBadPair)
        markBad(use.path, entryName);
}

void FreePlugins(const char* entryName) {
    if (!usedProcInDLL || !entryName)
        return;
    // Collected first: FreePlugin changes the map being walked.
    std::vector<void*> modules;
    for (unsigned int pos = usedProcInDLL->GetFirstPos(); pos != kHashNoPosition;) {
        ProcNameInfo pair;
        LockPluginInfo use;
        usedProcInDLL->GetNext(pos, pair, use);
        if (pair.entryName.CompareNoCase(entryName) == 0)
            modules.push_back(pair.module);
    }
    for (void* module : modules)
        FreePlugin(module, entryName, false);
}

void RegisterIOPlugins(uint32_t kind, const char* folder) {
    if (kind == kFileKind3D)
        RegisterIOPlugins(kPlugin3DEntry, kind, folder);
    else if (kind == kFileKindBitmap)
        RegisterIOPlugins(kPluginBitmapEntry, kind, folder);
}

void RegisterIOPlugins(const char* entryName, uint32_t kind, const char* folder) {
    if (!entryName)
        return;
    const bool searchPluginsFolder = !folder || !*folder;
    const std::vector<CXTString<char> > modules =
        searchPluginsFolder ? findModules(GetPluginsDirectory(), "*.qvix") : findModules(folder, "");
    for (const CXTString<char>& path : modules) {
        _PluginInfo info;
        if (!LoadPlugin(path, entryName, info))
            continue;
        const auto entry = reinterpret_cast<InitIoCallback>(info.entry);
        uint32_t registered = 0;
        try {
            CFileExtArray rows;
            if (entry(kPluginGetRows, &rows)) {
                for (int i = 0; i < rows.GetSize(); ++i) {
                    CFileExt row = rows[i];
                    if ((row.properties & kind & kFileKindMask) == 0 || !classEnabled(row.fileClass))
                        continue;
                    row.initIoCallback = entry;
                    fileRegisterFile(row);
                    ++registered;
                }
            }
        } catch (...) {
            // A module that throws while listing its rows is treated like one
            // that lists none.
        }
        XDeleteThreadException();
        if (registered == 0)
            FreePlugin(info.module, entryName, true);
    }
}

void FreeIOPlugins(uint32_t kind) {
    if (kind == kFileKind3D)
        FreePlugins(kPlugin3DEntry);
    else if (kind == kFileKindBitmap)
        FreePlugins(kPluginBitmapEntry);
}

void FreeIOPlugins(const char* entryName) { FreePlugins(entryName); }

void ReleasePlugins() {
    delete usedProcInDLL;
    usedProcInDLL = nullptr;
    delete badDLL;
    badDLL = nullptr;
    delete enabledClass;
    enabledClass = nullptr;
    delete pluginsPath;
    pluginsPath = nullptr;
    pluginServiceInit = false;
}

}  // namespace kelvane
