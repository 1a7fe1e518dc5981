// Preference files: several property bags in one file, each under a pair of
// 32-bit keys, so that the clients of one file save and load their own bag
// without disturbing the others. The whole file is one archive:
//   u32 entry count n
//   n entries: u32 first key, u32 second key, the bag's archive form ('CUS5')
// Each key pair occurs once; the entry saved last comes last.
//
// A save writes the new file beside the old one (path + ".tmp") and renames it
// over the old one only once it is complete, so a failed save keeps the old
// file. An old file that cannot be read is damaged beyond use and is deleted
// (by a save or a load that meets the damage); the next save starts afresh.
#include <cstdio>

#include "ToolsModule/CustomData.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/XArchive.h"
#include "ToolsModule/XException.h"
#include "ToolsModule/XFile.h"
#include "ToolsModule/posix/XFileTools.h"

namespace kelvane {

namespace {

constexpr uint32_t kPrefsFileFlags = kIoFileNoWaitCursor | kIoFileInMemory;
constexpr unsigned int kPrefsArchiveBuffer = 4096;

// The path given, or the default preferences file for an empty one.
CXTString<char> resolvePrefsPath(const CXTString<char>& path) {
    return path.IsEmpty() ? CCustomData::GetDefaultPrefsFile() : path;
}

}  // namespace

CXTString<char> CCustomData::GetDefaultPrefsFile() {
    // The application's preference paths are not part of this library yet.
    return CXTString<char>();
}

bool CCustomData::SaveToPrefs(const CXTString<char>& givenPath, uint32_t key1, uint32_t key2) const {
    const CXTString<char> path = resolvePrefsPath(givenPath);
    if (path.IsEmpty())
        return false;
    const CXTString<char> temporary = path + ".tmp";
    xFileDelete(temporary);
    IoFile output(kPrefsFileFlags);
    if (!output.OpenFile(temporary, false))
        return false;

    CXSingleLock lock(&m_lock, true);
    IoFile input(kPrefsFileFlags);
    const bool hasOld = input.OpenFile(path, true);
    // A file that is there but cannot be read is not replaced by a file
    // without its entries.
    if (!hasOld && fileExists(path)) {
        output.CloseFile(true);
        xFileDelete(temporary);
        return false;
    }
    bool saved = false;
    bool oldDamaged = false;
    {
        CXArchive store(output.GetFile(), CXArchive::store | CXArchive::bNoFlushOnDelete, kPrefsArchiveBuffer);
        CXArchive* load = nullptr;
        try {
            uint32_t count = 0;
            if (hasOld) {
                load = new CXArchive(input.GetFile(), CXArchive::load, kPrefsArchiveBuffer);
                uint32_t oldCount = 0;
                *load >> oldCount;
                store << uint32_t(0);  // the count is written once known
                CCustomData entry;
                for (uint32_t i = 0; i < oldCount; ++i) {
                    uint32_t first = 0, second = 0;
                    *load >> first >> second;
                    entry.Serialize(*load);
                    if (first == key1 && second == key2)
                        continue;
                    store << first << second;
                    entry.WriteArchiveForm(store);
                    ++count;
                }
            } else {
                store << uint32_t(1);
            }
            store << key1 << key2;
            WriteArchiveForm(store);
            store.Close();
            if (load)
                load->Close();
            if (hasOld) {
                ++count;
                output.GetFile()->Seek(0, CXFile::begin);
                output.GetFile()->Write(&count, sizeof count);
            }
            saved = true;
        } catch (CXMemoryException*) {
            store.Abort();
        } catch (...) {
            // Writes go to memory: anything else comes from reading the old file.
            store.Abort();
            oldDamaged = hasOld;
        }
        if (load)
            load->Abort();
        delete load;
    }
    XDeleteThreadException();
    input.CloseFile(true);
    // The new content reaches the disk here; a failure keeps the old file.
    if (!output.CloseFile(false))
        saved = false;
    if (saved && std::rename(temporary, path) != 0)
        saved = false;
    if (!saved)
        xFileDelete(temporary);
    if (oldDamaged)
        xFileDelete(path);
    return saved;
}

bool CCustomData::LoadFromPrefs(CXTString<char> givenPath, uint32_t key1, uint32_t key2) {
    RemoveAll();
    const CXTString<char> path = resolvePrefsPath(givenPath);
    if (path.IsEmpty())
        return false;
    IoFile input(kPrefsFileFlags);
    if (!input.OpenFile(path, true))
        return false;
    bool found = false;
    bool damaged = false;
    {
        CXArchive load(input.GetFile(), CXArchive::load, kPrefsArchiveBuffer);
        try {
            uint32_t count = 0;
            load >> count;
            CCustomData entry;
            for (uint32_t i = 0; i < count && !found; ++i) {
                uint32_t first = 0, second = 0;
                load >> first >> second;
                entry.Serialize(load);
                if (first == key1 && second == key2) {
                    *this = entry;
                    found = true;
                }
            }
            load.Close();
        } catch (...) {
            load.Abort();
            RemoveAll();
            found = false;
            damaged = true;
        }
    }
    XDeleteThreadException();
    input.CloseFile(true);
    if (damaged)
        xFileDelete(path);
    return found;
}

}  // namespace kelvane
