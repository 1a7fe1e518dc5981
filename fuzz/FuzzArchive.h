// Shared by the fuzz targets: runs a reader on a loading archive over the
// input bytes and tells whether it finished without an exception (the
// registered exception is freed either way).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XMemFile.h"

template <class READ>
bool LoadFromBytes(const uint8_t* data, size_t size, READ read) {
    bool loaded = true;
    try {
        kelvane::CXMemFile file(data, size, false);
        kelvane::CXArchive archive(&file, kelvane::CXArchive::load);
        read(archive);
        archive.Close();
    } catch (kelvane::CXException*) {
        loaded = false;
    }
    kelvane::XDeleteThreadException();
    return loaded;
}
