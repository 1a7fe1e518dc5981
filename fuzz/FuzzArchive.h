// Helpers of the fuzz targets: an object read from the fuzzer's bytes through
// an archive, and an object written into memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"

namespace kelvane {

// Whether the object's Serialize read the bytes without an exception.
template <class T>
bool LoadArchived(const uint8_t* data, size_t size, T& object) {
    bool loaded = true;
    try {
        CXMemFile file(data, size, false);
        CXArchive archive(&file, CXArchive::load);
        object.Serialize(archive);
        archive.Close();
    } catch (CXException*) {
        loaded = false;
    }
    XDeleteThreadException();
    return loaded;
}

// The object's Serialize into the memory file.
template <class T>
void StoreArchived(T& object, CCustomMemFile& out) {
    CXArchive archive(&out, CXArchive::store);
    object.Serialize(archive);
    archive.Close();
}

}  // namespace kelvane
