// Batch folder rules.
//
// Destination folders often do not exist yet (they are created for the
// converted files), so relative destinations are resolved by text, not by
// asking the file system.
#include "ToolsModule/BatchInfo.h"

#include <vector>

#include "ToolsModule/FileTools.h"

namespace kelvane {

namespace {

// String-table ids.
constexpr unsigned int kTextDefaultDestination = 341;
constexpr unsigned int kTextIntoFolder = 334;          // with the destination folder
constexpr unsigned int kTextBesideSources = 335;
constexpr unsigned int kTextBesideSourceTree = 336;    // with the source folder
constexpr unsigned int kTextRelativeOneFolder = 337;   // destination text, source folder
constexpr unsigned int kTextRelativeTree = 338;        // destination text, source folder
constexpr unsigned int kTextRelative = 339;            // destination text
constexpr unsigned int kTextRecreateTree = 340;
// Shortens paths for the summary text only; the folders used for output keep their full length.
constexpr int kSummaryPathLength = 35;

// Checked by CheckDstFolder: a path ('/'-rooted or relative) free of the
// characters no file name may hold.
constexpr uint32_t kDestinationCheck = 0x16;

CXTString<char> resourceText(unsigned int id) {
    CXTString<char> text;
    text.LoadString(id);
    return text;
}

// Resolves "." and ".." of an absolute path by text; false when ".." would
// climb above the root or the path is not absolute.
bool resolveDots(CXTString<char>& path) {
    if (path.IsEmpty() || path[0] != '/')
        return false;
    std::vector<CXTString<char> > parts;
    // Tokenize moves pos forward and makes it negative when the text is used up, which ends the
    // loop. Empty pieces are skipped, so doubled slashes collapse. For "/a/b/../c" the parts grow
    // to a, b, lose b, then gain c, giving "/a/c/".
    for (int pos = 0; pos >= 0;) {
        const CXTString<char> part = path.Tokenize("/", pos);
        if (part.IsEmpty() || part == ".")
            continue;
        if (part == "..") {
            // Nothing is left to remove, as in "/a/../../b". The caller's path is still unchanged
            // here, because it is assigned only after the whole text has been resolved.
            if (parts.empty())
                return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    // Each part brings its own slash, so the result always ends in '/', and a path with no parts
    // left becomes "/".
    CXTString<char> result("/");
    for (const CXTString<char>& part : parts)
        result += part + "/";
    path = result;
    return true;
}

// Compares each file's folder with that of the first file. An empty list counts as not sharing a
// folder, and only a comparison result of 1 counts as equal.
bool sameFolders(const CXArray<CXTString<char> >& files) {
    if (files.GetSize() == 0)
        return false;
    const CXTString<char> first = fileStripName(files[0]);
    for (int i = 1; i < files.GetSize(); ++i)
        if (fileCompareDirectory(fileStripName(files[i]), first) != 1)
            return false;
    return true;
}

CXTString<char> compact(const char* path) { return fileCompactPath(path, kSummaryPathLength); }

// The list becomes a copy of the files, made aside first: a copy refused its
// memory part way leaves the old list, which its flags describe.
void replaceList(CXArray<CXTString<char> >& list, const CXArray<CXTString<char> >& files) {
    CXArray<CXTString<char> > copy(files);
    list.Swap(copy);
}

}  // namespace

BatchInfo::BatchInfo() : m_destination(resourceText(kTextDefaultDestination)), m_selectedFiles(false), m_albumFiles(false) {}

void BatchInfo::SetSelFiles(const CXArray<CXTString<char> >& files, bool flag) {
    replaceList(m_selectedFiles, files);
    // The flag describes the selection, so an empty selection always clears it, whatever the
    // caller passed.
    m_selectionFlag = files.GetSize() > 0 ? flag : false;
    // Only marks the list as changed; the folder comparison waits until GetSrcFolder needs its
    // answer. The list and this bit must change together, or an old answer would be reused.
    m_modeFlags |= kSelectionChanged;
}

void BatchInfo::SetAlbumFiles(const CXArray<CXTString<char> >& files) {
    replaceList(m_albumFiles, files);
    m_modeFlags |= kAlbumChanged;
}

uint32_t BatchInfo::SetAlbumMode(bool album) {
    if (album)
        m_modeFlags |= kAlbumMode;
    else
        m_modeFlags &= ~static_cast<uint32_t>(kAlbumMode);
    return m_modeFlags;
}

// The folder-or-album source counts as a folder only while the album bit is clear, so SetAlbumMode
// also affects recursion and tree building.
bool BatchInfo::SourceIsFolder() const {
    return m_sourceMode == kSourceFolder || (m_sourceMode == kSourceFolderOrAlbum && !(m_modeFlags & kAlbumMode));
}

CXTString<char> BatchInfo::GetSrcFolder(bool& sameFolder, const char* file) {
    const CXArray<CXTString<char> >* files;
    uint32_t changed, same;
    if (m_sourceMode == kSourceSelection) {
        files = &m_selectedFiles;
        changed = kSelectionChanged;
        same = kSelectionInOneFolder;
    } else if (m_sourceMode == kSourceFolderOrAlbum && (m_modeFlags & kAlbumMode)) {
        files = &m_albumFiles;
        changed = kAlbumChanged;
        same = kAlbumInOneFolder;
    } else {
        sameFolder = true;
        return m_sourceFolder;
    }
    // The comparison walks the whole list, so its answer is kept in the mode flags and worked out
    // again only after the list was replaced. This update is why the method cannot be const.
    if (m_modeFlags & changed) {
        m_modeFlags &= ~changed;
        if (sameFolders(*files))
            m_modeFlags |= same;
        else
            m_modeFlags &= ~same;
    }
    sameFolder = (m_modeFlags & same) != 0;
    // A given file decides the folder by itself, while sameFolder still describes the whole list.
    return fileStripName(file && *file ? CXTString<char>(file) : (*files)[0]);
}

// A non-zero force stands in for the recurse setting only; the source must still be a folder.
bool BatchInfo::CanRecurseFolder(uint32_t force) const {
    if (!force && !m_recurse)
        return false;
    return SourceIsFolder();
}

// Here force replaces only the recreate-tree setting. Recursion, a folder source and the
// single-folder destination are still required.
bool BatchInfo::CanRecreateFolderTree(uint32_t force) const {
    return (force || m_recreateTree) && m_recurse && SourceIsFolder() &&
           m_destinationMode == kDestinationOneFolder;
}

bool BatchInfo::CheckDstFolder() const {
    switch (m_destinationMode) {
    case kDestinationOneFolder:
        return fileIsPathRelative(m_destination) || fileIsValidFileName(m_destination, kDestinationCheck);
    case kDestinationRelativeToSource:
        return fileIsValidFileName(m_destination, kDestinationCheck) && fileIsPathRelative(m_destination);
    default:
        return fileDirectoryExists(m_sourceFolder);
    }
}

CXTString<char> BatchInfo::UsableDestination() const {
    return CheckDstFolder() ? m_destination : resourceText(kTextDefaultDestination);
}

CXTString<char> BatchInfo::GetDstFolder(const char* file) {
    const bool hasFile = file && *file;
    CXTString<char> result;
    switch (m_destinationMode) {
    case kDestinationOneFolder: {
        bool sameFolder = false;
        // The source is needed even when the destination is absolute, because an empty source
        // folder ends the call with an empty result.
        const CXTString<char> source = GetSrcFolder(sameFolder, file);
        if (source.IsEmpty())
            return source;
        const CXTString<char> destination = UsableDestination();
        if (destination.IsEmpty())
            return destination;  // nothing usable: never the root folder
        if (fileIsPathRelative(destination)) {
            CXTString<char> folder = source;
            fileSlashTerminate(folder);
            result = folder + destination;
            // With source "/in/" and destination "../out" the result is "/out/". With "../../out"
            // the path would climb above the root, so the default folder name under "/in/" is used
            // instead.
            if (!resolveDots(result))
                result = folder + resourceText(kTextDefaultDestination);
        } else {
            result = destination;
        }
        if (CanRecreateFolderTree() && hasFile) {
            CXTString<char> root = m_sourceFolder;
            // The closing slash keeps a root of "/in" from matching a file under "/input/".
            fileSlashTerminate(root);
            const CXTString<char> fileFolder = fileStripName(file);
            // The lowered copies serve only the comparison, which thereby ignores case; the part
            // appended below keeps the spelling of the file's own path.
            CXTString<char> lowerFolder = fileFolder, lowerRoot = root;
            lowerFolder.MakeLower();
            lowerRoot.MakeLower();
            if (!m_sourceFolder.IsEmpty() && lowerFolder.Find(lowerRoot) == 0) {
                fileSlashTerminate(result);
                // With root "/in/", file "/in/a/b/x.png" and result "/out/", the four root
                // characters are dropped from "/in/a/b/" and "a/b/" is appended, giving
                // "/out/a/b/".
                result += fileFolder.Mid(root.GetLength());
            }
        }
        break;
    }
    case kDestinationRelativeToSource: {
        const CXTString<char> destination = UsableDestination();
        if (destination.IsEmpty())
            return destination;
        // The destination hangs on the folder of the file itself, so files from different folders
        // get different results, unlike the single-folder mode.
        CXTString<char> folder = fileStripName(hasFile ? file : "");
        result = folder + destination;
        if (!resolveDots(result))
            result = folder + resourceText(kTextDefaultDestination);
        break;
    }
    default:
        if (hasFile) {
            result = fileStripName(file);
        } else {
            bool sameFolder = false;
            result = GetSrcFolder(sameFolder, nullptr);
        }
        // An empty result must leave before the slash is added below, since a lone "/" would name
        // the root folder.
        if (result.IsEmpty())
            return result;
        break;
    }
    fileSlashTerminate(result);
    return result;
}

// Creates the folder GetDstFolder gives for the same file and current settings, so a caller that
// changes the settings in between would be writing to a different folder.
bool BatchInfo::CreateDstFolder(const char* file) {
    return fileCreateDirectory(GetDstFolder(file), true);
}

CXTString<char> BatchInfo::GetInformation() {
    CXTString<char> text;
    bool sameFolder = false;
    switch (m_destinationMode) {
    case kDestinationOneFolder:
        // Called without a file, GetDstFolder adds no subfolder, so the summary shows the common
        // base and the tree is mentioned separately. The temporary string behind GetString lives
        // until Format returns.
        text.Format(kTextIntoFolder, compact(GetDstFolder()).GetString());
        if (m_sourceMode != kSourceSelection && CanRecreateFolderTree())
            text += CXTString<char>(" ") + resourceText(kTextRecreateTree);
        break;
    case kDestinationRelativeToSource: {
        // GetSrcFolder also fills sameFolder, so it has to run before the tests below. Recursion
        // is tested first because a folder source always reports sameFolder as true.
        const CXTString<char> source = compact(GetSrcFolder(sameFolder));
        if (m_recurse && SourceIsFolder())
            text.Format(kTextRelativeTree, m_destination.GetString(), source.GetString());
        else if (sameFolder)
            text.Format(kTextRelativeOneFolder, m_destination.GetString(), source.GetString());
        else
            text.Format(kTextRelative, m_destination.GetString());
        break;
    }
    default: {
        const CXTString<char> source = compact(GetSrcFolder(sameFolder));
        if (m_recurse && SourceIsFolder())
            text.Format(kTextBesideSourceTree, source.GetString());
        else if (sameFolder)
            text.Format(kTextIntoFolder, source.GetString());
        else
            text = resourceText(kTextBesideSources);
        break;
    }
    }
    return text;
}

}  // namespace kelvane
