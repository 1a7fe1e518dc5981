// Path and name parsing: the input is an option byte, then text up to the
// first NUL. A newline splits the text into a path and a second path (base
// folder, pattern or other name) for the functions that relate two.
//   option % 6   the name-type hint of CFileInfo::Init
// Nothing here creates, changes or removes anything on disk.
#include <cstring>
#include <string>

#include "FuzzTools.h"
#include "ToolsModule/FileInfo.h"
#include "ToolsModule/FileTools.h"
#include "ToolsModule/posix/XFileTools.h"

using namespace kelvane;

namespace {

constexpr int kNameTypes = 6;

void ParseFileInfo(const char* path, int type) {
    CFileNameSpec spec(path);
    CFileInfo info;
    info.Init(spec, type);
    info.GetPathWithoutRoot();
    info.GetQuery(true);
    info.GetTopDirectory();
    info.GetParentDirectory();
    info.IsUNCPath();
    CXTString<char> pattern, digits;
    info.GetDigitInfo(pattern, digits, true);
    info.GetDigitInfo(pattern, digits, false);
    while (info.TryNextParser()) {
    }
}

void TakeApart(const char* path, int number) {
    fileGetRoot(path);
    fileStripName(path);
    fileStripPath(path, true);
    fileStripPathAndExtension(path);
    fileRemoveExtension(path);
    fileGetExtension(path);
    fileCompactPath(path, number);
    fileCutName(path, number);
    fileTopDirectory(path);
    CXTString<char> text(path);
    fileGetParentDirectory(text);
    text = path;
    fileConvertSlash(text);
    fileMakePathShortest(text);
    fileIsSlashTerminated(path);
    fileIsPathRelative(path);
    fileIsValidFileName(path, kFileNameBare);
    fileIsValidFileName(path, kFileNamePath | kFileNameRelativeAllowed);
    CExtensionSet set;
    fileCleanExtensionList(path, true, &set);
    fileCleanExtensionList(path, false, &set);
    CXTString<char> list(path);
    fileGetHashFromExtensionList(list, set, false);
    for (int part = kXPathPartRoot; part <= kXPathPartNone; ++part)
        xPathGetPart(path, part);
    for (int quality = kXPathNotEmpty; quality <= kXPathURL; ++quality)
        xPathQualify(path, quality);
    xPathQualifyURL(path);
    PathIsURL(path);
    PathIsRelative(path);
    PathIsRoot(path);
    PathFindFileName(path);
    PathFindExtension(path);
    // The in-place forms each get a copy of their own.
    bool (*const inPlace[])(char*) = {PathStripToRoot, PathStripPath, PathRemoveExtension, PathRemoveFileSpec};
    for (bool (*const edit)(char*) : inPlace) {
        std::string copy(path);
        edit(&copy[0]);
    }
}

void Relate(const char* a, const char* b) {
    fileMakeAbsolutePath(a, b, true);
    fileMakeRelativePath(a, b, false, 0);
    fileMakeRelativePath(a, b, true, 1);
    fileCompareDirectory(a, b);
    fileMatchWilcards(a, b, false);
    fileMatchWilcards(a, b, true);
    xPathConvertToAbsolutePath(a, b);
    CFileNameSpec(a).IsSameFile(CFileNameSpec(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t option = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    const size_t split = text.find('\n');
    const std::string first = text.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : text.substr(split + 1);
    fuzzing::Guarded([&] {
        ParseFileInfo(first.c_str(), option % kNameTypes);
        TakeApart(first.c_str(), option);
        Relate(first.c_str(), second.c_str());
    });
    return 0;
}
