// ReplacingFile: how a writer saves a user's document. The text is written
// under a temporary name beside the target and renamed over it only once it
// is complete, so a failed save never leaves a half-written file where the
// user's file was. The temporary file takes the target's permissions and, as
// far as it may, its owner and group, or those of a new file under the
// process umask. The file's bytes reach the disk before the rename and the
// folder's new entry after it, so that a power cut right after a save leaves
// the old file or the new one, never an empty one. A target that is a
// symbolic link stays one: the file it leads to is the one replaced (created
// when missing), as a text editor saves.
#pragma once

#include <cstdint>
#include <string>

#include "ToolsModule/FileIo.h"
#include "ToolsModule/IoFile.h"
#include "ToolsModule/OutOfMemoryGuard.h"
#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"

namespace kelvane {

class KELVANE_API ReplacingFile {
public:
    // The file is opened with the IoFile flags given: text mode (flag 8) by
    // default; binary writers pass theirs.
    ReplacingFile(CXTString<char> const& target, bool silent, uint32_t flags = kIoFileText);
    ~ReplacingFile();
    ReplacingFile(ReplacingFile const&) = delete;
    ReplacingFile& operator=(ReplacingFile const&) = delete;

    // False when the target cannot be a file (a folder is there) or no
    // temporary file can be made beside it.
    bool Open();
    // As Open, but the temporary file is only made, for a writer that opens
    // it by name (TemporaryPath) and closes it before Commit.
    bool Reserve();
    std::string const& TemporaryPath() const { return m_temporary; }
    IoFile& File() { return m_file; }
    // Closes the file and puts it in place; false when anything failed (the
    // temporary file is then removed and the target left as it was).
    bool Commit();
    // For a file opened held in memory (kIoFileInMemory) by a writer that
    // made its bytes whole first: writes them and commits. The result code:
    // kIoSuccess with the file in place; kIoOutOfMemory when the held file
    // could not take them (a write into memory fails only for want of it);
    // kIoFailed when the commit failed. The target is left as it was but
    // for success (the temporary file goes with this object).
    int32_t CommitBytes(void const* data, uint64_t size);
    // Closes and removes the temporary file; the target stays as it was.
    void Discard();

private:
    CXTString<char> m_target;
    IoFile m_file;
    std::string m_temporary;
};

// Renames a complete file over the target (both on one file system), syncing it
// to the disk first and the folder after; false, nothing renamed, when
// either the sync or the rename fails. The file first takes the owner and
// group of the file it replaces, as far as this process may give them (only
// root gives a file to another user; any member of a group, that group), so
// that a file saved by root or another member of its group stays its owner's.
KELVANE_API bool ReplaceByRename(char const* written, char const* target);

// The folder of a path: what comes before its last '/', "/" for a name in
// the root folder, "." for a bare name.
KELVANE_API std::string FolderOf(std::string const& path);

// The path with its last part followed through symbolic links until it names
// something else (or nothing); the path itself when it is no link, or the
// links loop.
KELVANE_API std::string FollowLinks(std::string path);

// A parser's whole save of one text file: write(IoFile&) puts the text and
// answers whether every write went through; the file then replaces the
// target. False with the owner's result -1 (level error) when the file
// cannot be made, 0 when a write or the close failed.
template <class WRITE>
bool WriteReplacingFile(CFileParser& parser, CXTString<char> const& target, CIoOptions& options, WRITE write) {
    ReplacingFile file(target, parser.IsSilentMode());
    if (!file.Open()) {
        SetIoResult(parser.GetFileIo(), kIoCannotOpen, &options, IoLogInfo::error);
        return false;
    }
    if (!write(file.File()) || !file.Commit()) {
        SetIoResult(parser.GetFileIo(), kIoFailed, &options, IoLogInfo::error);
        return false;
    }
    return true;
}

}  // namespace kelvane
