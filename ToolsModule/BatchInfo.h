// Rules of a batch conversion as a host's batch dialog sets them: where the
// source files come from (a selection, an album of files, or a folder with or
// without its subfolders) and where each converted file goes (next to its
// source, into a folder relative to each source, or into one destination
// folder, optionally recreating the source folder tree).
#pragma once

#include <cstdint>

#include "ToolsModule/XExport.h"
#include "ToolsModule/XString.h"
#include "ToolsModule/XTemplate.h"

namespace kelvane {

class KELVANE_API BatchInfo {
public:
    KELVANE_DECLARE_XALLOC

    // Where the sources come from.
    enum SourceMode : uint32_t {
        kSourceSelection = 0,
        kSourceFolderOrAlbum = 1,  // the album files in album mode, else the source folder
        kSourceFolder = 2,
    };
    // Where each converted file goes.
    enum DestinationMode : uint32_t {
        kDestinationBesideSource = 0,
        kDestinationRelativeToSource = 1,  // the destination text against each source's folder
        kDestinationOneFolder = 2,         // relative to the source folder when relative
    };
    enum ModeFlags : uint32_t {
        kAlbumMode = 0x1,
        kSelectionInOneFolder = 0x2,
        kAlbumInOneFolder = 0x4,
        kSelectionChanged = 0x10,
        kAlbumChanged = 0x20,
    };

    BatchInfo();
    virtual ~BatchInfo() = default;

    void SetSelFiles(const CXArray<CXTString<char> >& files, bool flag);
    void SetAlbumFiles(const CXArray<CXTString<char> >& files);
    uint32_t SetAlbumMode(bool album);

    void SetSourceMode(uint32_t mode) { m_sourceMode = mode; }
    void SetDestinationMode(uint32_t mode) { m_destinationMode = mode; }
    void SetSourceFolder(const char* folder) { m_sourceFolder = folder ? folder : ""; }
    void SetDestination(const char* destination) { m_destination = destination ? destination : ""; }
    void SetRecreateTree(bool recreate) { m_recreateTree = recreate ? 1 : 0; }
    void SetRecurse(bool recurse) { m_recurse = recurse ? 1 : 0; }
    uint32_t GetSourceMode() const { return m_sourceMode; }
    uint32_t GetDestinationMode() const { return m_destinationMode; }
    const CXTString<char>& GetSourceFolder() const { return m_sourceFolder; }
    const CXTString<char>& GetDestination() const { return m_destination; }
    bool GetSelectionFlag() const { return m_selectionFlag; }
    uint32_t GetModeFlags() const { return m_modeFlags; }

    // The folder of the file (or of the list's first entry); sameFolder tells
    // whether the whole list lies in one folder. An empty list without a file
    // is a bad index (CXInvalidArgException).
    CXTString<char> GetSrcFolder(bool& sameFolder, const char* file = nullptr);
    bool CanRecurseFolder(uint32_t force = 0) const;
    bool CanRecreateFolderTree(uint32_t force = 0) const;
    bool CheckDstFolder() const;
    // The destination folder of the file, ending in '/'. Empty when there is
    // none: no source folder, or a destination that fails CheckDstFolder
    // while the default text is empty (an empty text, a path whose root is
    // missing), so that such a batch is refused rather than sent to "/".
    CXTString<char> GetDstFolder(const char* file = nullptr);
    bool CreateDstFolder(const char* file = nullptr);
    // One-line summary for the dialog.
    CXTString<char> GetInformation();

private:
    bool SourceIsFolder() const;
    // The destination text, or its replacement when it is not usable.
    CXTString<char> UsableDestination() const;

    uint32_t m_sourceMode = kSourceFolderOrAlbum;
    uint32_t m_destinationMode = kDestinationOneFolder;
    CXTString<char> m_sourceFolder;
    CXTString<char> m_destination;
    uint32_t m_recreateTree = 1;
    uint32_t m_recurse = 1;
    bool m_selectionFlag = false;
    CXArray<CXTString<char> > m_selectedFiles;
    CXArray<CXTString<char> > m_albumFiles;
    uint32_t m_modeFlags = 0;
};

}  // namespace kelvane
