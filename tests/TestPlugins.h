// Test helper: the format modules built for the loader's tests (see
// tests/plugins/TestPlugin.cpp), copied into a temporary plug-ins folder, and
// a check whether a module is mapped in the process.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "ScratchFolder.h"

// The built module of a case: good, badversion, noentry, bitmaponly, empty.
inline std::string builtTestPlugin(const std::string& name) {
    return std::string(TRELMOR_TEST_PLUGIN_DIR) + "/" + name + ".qvix";
}

// Copies a built module into the folder under the given file name; returns the path.
inline std::string installTestPlugin(const ScratchFolder& folder, const std::string& name,
                                     const std::string& fileName) {
    const std::string target = folder / fileName;
    std::filesystem::copy_file(builtTestPlugin(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// Whether the module at the path is loaded (without loading it).
inline bool isModuleLoaded(const std::string& path) {
    void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!module)
        return false;
    ::dlclose(module);
    return true;
}
