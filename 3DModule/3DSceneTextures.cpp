// Texture files of an export: the bitmaps the material maps name are copied
// into a folder next to the exported file (under the texture name rules of
// the export options) and the maps are pointed at the copies.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "3DModule/3DMaterial.h"
#include "3DModule/3DPreferences.h"
#include "3DModule/3DScene.h"
#include "3DModule/Io3dmgrConfig.h"
#include "3DModule/MaterialMap.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/ReplacingFile.h"
#include "ToolsModule/posix/XFileTools.h"
#include "ToolsModule/posix/XStringTools.h"

namespace kelvane {

namespace {

// Resource formats of the log entries.
constexpr unsigned int kCopyFailedText = 300;  // relative source path
constexpr unsigned int kCopiedText = 311;      // relative source path, destination

// Export flag: copied textures take a name that is free on disk.
constexpr uint32_t kExportFreeTextureName = 0x200000;

// Texture paths come from input files: a FIFO would block the export and a
// device would copy without end, so only regular files (links followed) are
// copied.
bool IsRegularFile(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// Whether two paths name one file on disk (links followed); their names
// alone would take folders that differ in letter case for one, and the
// texture would not be copied into the other.
bool IsSameFileOnDisk(const char* first, const char* second) {
    struct stat a, b;
    return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The destination with the number n at the end of its name, within the
// length of the name rule (-1: none).
CXTString<char> NumberedName(CXTString<char> const& destination, int maxLength, int n) {
    CXTString<char> const extension = xPathGetPart(destination, kXPathPartExtension);
    CXTString<char> const bare =
        xPathGetPart(xPathGetPart(destination, kXPathPartFileName), kXPathPartWithoutExtension);
    CXTString<char> number;
    number.Format("%d", n);
    int stem = bare.GetLength();
    if (maxLength != -1)
        stem = std::max(1, std::max(8, maxLength - extension.GetLength()) - number.GetLength());
    return destination.Left(destination.ReverseFind('/') + 1) + xUTF8Left(bare, stem) + number + extension;
}

// The numbered name the source takes when its own name is another source's:
// the first number whose name is free or already the source's. The numbers
// below the next one known for the name are all taken by other sources, and
// a source that took a number before takes it again.
CXTString<char> NumberedCopyName(CSceneExportOptions& options, CXTString<char> const& named,
                                 CXTString<char> const& source, int maxLength) {
    CSceneExportOptions::NumberedTextureCopy copy;
    bool const copiedBefore = options.numberedTextureCopies.Find(source, copy);
    if (copiedBefore && copy.named == named)
        return copy.destination;
    int next = 0;
    options.nextTextureNumbers.Find(named, next);
    // A source numbered under another name before (options used again for
    // another folder) may hold a number below the next one: it looks from 0.
    int n = copiedBefore ? 0 : next;
    CXTString<char> destination = NumberedName(named, maxLength, n);
    CXTString<char> earlier;
    while (options.copiedTextureSources.Find(destination, earlier) && earlier != source)
        destination = NumberedName(named, maxLength, ++n);
    options.nextTextureNumbers.Insert(named, std::max(next, n + 1));
    copy.named = named;
    copy.destination = destination;
    options.numberedTextureCopies.Insert(source, copy);
    return destination;
}

// The path with links and "." or ".." resolved, or empty when it does not
// resolve.
CXTString<char> resolvedPath(CXTString<char> const& path) {
    CXTString<char> resolved;
    if (char* const real = ::realpath(path.GetString(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    return resolved;
}

// Whether the file starts as a bitmap does: the signature of a common image
// format (for BMP with a known info header size), or a TGA header (which has
// no signature) under a .tga name. Only a regular file is looked into.
bool looksLikeImage(CXTString<char> const& path) {
    if (!IsRegularFile(path.GetString()))
        return false;
    unsigned char head[18] = {};
    std::ifstream in(path.GetString(), std::ios::binary);
    in.read(reinterpret_cast<char*>(head), sizeof head);
    std::streamsize const length = in.gcount();
    auto startsWith = [&](const char* signature, std::size_t size, std::size_t at = 0) {
        return std::streamsize(at + size) <= length && std::memcmp(head + at, signature, size) == 0;
    };
    if (startsWith("\x89PNG\r\n\x1a\n", 8) || startsWith("\xff\xd8\xff", 3) || startsWith("GIF8", 4) ||
        (startsWith("BM", 2) && length == 18 && head[15] == 0 && head[16] == 0 && head[17] == 0 &&
         (head[14] == 12 || head[14] == 40 || head[14] == 52 || head[14] == 56 || head[14] == 64 ||
          head[14] == 108 || head[14] == 124)) ||
        startsWith("II*\0", 4) || startsWith("MM\0*", 4) || startsWith("DDS ", 4) ||
        startsWith("8BPS", 4) || startsWith("#?", 2) || startsWith("\x76\x2f\x31\x01", 4) ||
        startsWith("\x01\xda", 2) || (startsWith("RIFF", 4) && startsWith("WEBP", 4, 8)) ||
        (startsWith("FORM", 4) && (startsWith("ILBM", 4, 8) || startsWith("PBM ", 4, 8))) ||
        startsWith("\0\0\0\x0cjP  ", 8) || (length >= 3 && head[0] == 0x0a && head[1] <= 5 && head[2] == 1))
        return true;
    // TGA: colour map type 0 or 1 and a known image type, then a header of
    // 18 bytes.
    CXTString<char> extension = fileGetExtension(path);
    extension.MakeLower();
    unsigned char const type = head[2];
    return extension == ".tga" && length == 18 && head[1] <= 1 &&
           (type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11);
}

// Which existing files an export may copy. A scene read from a file takes
// its textures from that file's folder (and below), from the texture and
// LightWave content folders the host set in the preferences, and from
// elsewhere only files that start as a bitmap does: a path in the file that
// names any other file (a system or key file) is not followed. A scene made
// in memory names its files itself. The folders are resolved (links
// followed) once per export; relative ones would depend on the current
// folder and count for none.
class CopySources {
public:
    explicit CopySources(CSceneExportOptions const& options) : m_any(options.textureSourceFolder.IsEmpty()) {
        if (m_any)
            return;
        AddFolder(options.textureSourceFolder);
        C3DPreferences const* const preferences = C3DPreferences::Get3DPreferences();
        for (CXStringArray const& folders : {preferences->GetTexturePaths(), preferences->GetLWPaths()})
            for (int i = 0; i < folders.GetSize(); ++i)
                if (!fileIsPathRelative(folders[i]))
                    AddFolder(folders[i]);
    }

    bool Allows(CXTString<char> const& source) const {
        if (m_any)
            return true;
        CXTString<char> const resolved = resolvedPath(source);
        if (resolved.IsEmpty())
            return false;
        for (CXTString<char> const& base : m_folders)
            if (resolved.GetLength() > base.GetLength() && resolved.Left(base.GetLength()) == base)
                return true;
        return looksLikeImage(resolved);
    }

private:
    void AddFolder(CXTString<char> const& folder) {
        CXTString<char> base = resolvedPath(folder);
        if (base.IsEmpty())
            return;
        fileSlashTerminate(base);
        m_folders.push_back(base);
    }

    bool m_any;
    std::vector<CXTString<char> > m_folders;  // resolved, '/'-terminated
};

// One of a map's two files, found once before anything is copied: a later
// lookup could find another texture's copy of the same name in the export
// folder in place of a file that is missing.
struct MapFile {
    CMaterialMap* map;
    bool alpha;
    CXTString<char> source;  // absolute; empty for a map without the name
};

// Copies one of the map's two files and points the map at the copy.
void MoveMapFile(C3DScene& scene, MapFile const& file, CopySources const& sources, CXTString<char> const& sceneFolder,
                 CXTString<char> const& folder, CXTString<char> const& exportFolder, CSceneExportOptions* options) {
    // An empty name would resolve to the scene's folder itself.
    if (file.source.IsEmpty())
        return;
    if (fileExists(file.source) && !sources.Allows(file.source)) {
        options->AddLogInfo(IoLogInfo::information,
                            FormatString(kCopyFailedText, fileMakeRelativePath(sceneFolder, file.source).GetString()));
        return;
    }
    CXTString<char> copied;
    if (!scene.MoveTextureFile(file.source, folder, copied, options, sceneFolder))
        return;
    if (file.alpha)
        file.map->SetAlphaFileName(copied, exportFolder);
    else
        file.map->SetFileName(copied, exportFolder);
}

}  // namespace

bool C3DScene::MoveTextures(CXTString<char> const& targetFile, CXTString<char> const& textureFolder,
                            CSceneExportOptions* options) {
    if (!options)
        return false;
    // A file saved through a link is written where the link leads: its
    // textures go beside it there.
    CXTString<char> exportFolder = fileStripName(CXTString<char>(FollowLinks(targetFile.GetString()).c_str()));
    // A bare file name is written to the current folder, never to "/".
    if (exportFolder.IsEmpty()) {
        exportFolder = fileGetCurrentDirectory();
        fileSlashTerminate(exportFolder);
    }
    CXTString<char> folder = options->texturesBesideFile ? exportFolder : textureFolder;
    if (!options->texturesBesideFile && folder.IsEmpty())
        folder = kDefaultTextureFolder;
    // Beside the file the folder is the export folder itself, already placed:
    // resolving it against itself would nest it in itself.
    if (!options->texturesBesideFile && (folder.IsEmpty() || fileIsPathRelative(folder))) {
        // "./Textures/" would otherwise leave "/./" in every copied path
        // (the folder may not exist yet, so it cannot be resolved on disk).
        while (folder.GetLength() >= 2 && folder[0] == '.' && folder[1] == '/')
            folder = folder.Mid(2);
        folder = fileMakeAbsolutePath(exportFolder, folder, true);
    }
    fileSlashTerminate(folder);
    if (!fileCreateDirectory(folder, true))
        return false;

    // A file written in a temporary folder has its companions moved beside
    // the final file afterwards: the folder the copies end up in.
    CXTString<char> placedFolder;
    if (!options->finalFileName.IsEmpty() && folder.Left(exportFolder.GetLength()) == exportFolder) {
        placedFolder = resolvedPath(fileStripName(options->finalFileName));
        if (!placedFolder.IsEmpty()) {
            fileSlashTerminate(placedFolder);
            placedFolder = resolvedPath(placedFolder + folder.Mid(exportFolder.GetLength()));
        }
    }
    // Every map's files, found once.
    CBitmapFolders const search(this);
    std::vector<MapFile> files;
    for (unsigned int position = GetFirstMaterial(); position != kHashNoPosition;) {
        C3DMaterial* const material = GetNextMaterial(position);
        for (int mapPosition = material ? material->GetFirstMap() : -1; mapPosition != -1;) {
            MapType type = kMapAnyType;
            if (CMaterialMap* const map = material->GetNextMap(mapPosition, type))
                for (bool const alpha : {false, true}) {
                    CXTString<char> name;
                    if (alpha)
                        map->GetAlphaFileName(name);
                    else
                        map->GetFileName(name);
                    files.push_back({map, alpha, name.IsEmpty() ? name : map->GetBitmapPath(search, alpha, true)});
                }
        }
    }
    // The scene's own texture files count as taken by themselves: another
    // texture whose name is cut to one of theirs, in the folder it lies in
    // (or, through a temporary folder, will be moved to), takes a numbered
    // name instead of overwriting it.
    for (MapFile const& file : files) {
        CXTString<char> const& source = file.source;
        if (source.IsEmpty() || !fileExists(source))
            continue;
        CXTString<char> earlier;
        if (!options->copiedTextureSources.Find(source, earlier))
            options->copiedTextureSources.Insert(source, source);
        if (placedFolder.IsEmpty() || resolvedPath(fileStripName(source)) != placedFolder)
            continue;
        CXTString<char> const copy = folder + xPathGetPart(source, kXPathPartFileName);
        if (!options->copiedTextureSources.Find(copy, earlier))
            options->copiedTextureSources.Insert(copy, source);
    }
    CopySources const sources(*options);
    for (MapFile const& file : files)
        MoveMapFile(*this, file, sources, search.folder, folder, exportFolder, options);
    return true;
}

bool C3DScene::MoveTextureFile(CXTString<char> const& source, CXTString<char> const& folder,
                               CXTString<char>& newPath, CSceneExportOptions* options) {
    return MoveTextureFile(source, folder, newPath, options, GetFilepath());
}

bool C3DScene::MoveTextureFile(CXTString<char> const& source, CXTString<char> const& folder,
                               CXTString<char>& newPath, CSceneExportOptions* options,
                               CXTString<char> const& sceneFolder) {
    if (source.IsEmpty() || !fileExists(source))
        return false;
    CXTString<char> const relativeSource = fileMakeRelativePath(sceneFolder, source);
    if (!IsRegularFile(source)) {
        options->AddLogInfo(IoLogInfo::information, FormatString(kCopyFailedText, relativeSource.GetString()));
        return false;
    }
    // A rule with only high bits gives 0, which fileCutName raises to its minimum.
    int const maxLength = options->textureNameRule != 0 ? int(options->textureNameRule & kNameRuleLengthMask) : -1;
    // Names stay UTF-8 whatever the options' text encoding: every name is
    // representable, so no "Texture" replacement name is ever needed here.
    CXTString<char> destination = folder;
    fileSlashTerminate(destination);
    destination += fileStripPath(source);
    if (options->IsSceneFlagSet(kExportFreeTextureName))
        destination = fileCreateUniqueName(destination, false, maxLength);
    else {
        CXTString<char> const named = maxLength != -1 ? fileCutName(destination, maxLength) : destination;
        destination = named;
        // Another texture of this export copied under the same name (its name
        // cut alike, or the same name in another folder) would be
        // overwritten: this one takes a numbered name.
        CXTString<char> earlier;
        if (options->copiedTextureSources.Find(destination, earlier) && earlier != source)
            destination = NumberedCopyName(*options, named, source, maxLength);
        options->copiedTextureSources.Insert(destination, source);
    }
    if (IsSameFileOnDisk(source, destination))
        return false;
    if (!fileCopy(source, destination, true)) {
        options->AddLogInfo(IoLogInfo::information, FormatString(kCopyFailedText, relativeSource.GetString()));
        return false;
    }
    newPath = destination;
    options->AddLogInfo(IoLogInfo::information,
                        FormatString(kCopiedText, relativeSource.GetString(), destination.GetString()));
    return true;
}

}  // namespace kelvane
