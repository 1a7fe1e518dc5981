// The file-type registry and its built-in rows.
#include "ToolsModule/RegisteredFile.h"

#include <strings.h>

#include <algorithm>
#include <memory>
#include <new>

#include "ToolsModule/FileTools.h"

namespace kelvane {

// Keeps two linked tables in step: rows keyed by class in the inherited hash map, and an index
// from each lower-case extension to the classes that claim it. A lookup by file name goes from
// extension to class list to row, while a lookup by class goes straight to the row. The free
// functions mostly reach the object through registry(), which builds it with the built-in rows on
// first use. Changes to rows and lists run under the object's own lock, and creating or deleting
// the object runs under a separate one.
CRegisteredFile* registeredFiles = nullptr;

namespace {

// The complement of kFileKindMask (0xFF000), leaving the flags that describe abilities rather than
// kind.
constexpr uint32_t kNonKindMask = 0xFFF00FFF;

// The built-in formats; a row without extension ends the table.
const RegisteredExtension registeredExtension[] = {
    {"Wavefront files", ".obj", kFileClassWavefront, 0x4013},
    {"Kelvane 3D Format files", ".3dif", kFileClass3DIF, 0x4013},
    {nullptr, nullptr, 0, 0},
};

// Guards creation and deletion of the registry: file names are parsed (and the
// registry created on first use) from any thread.
CXCriticalSection registryLifeLock;

CXArray<CXTString<char> > splitExtensions(const char* extensions) {
    CXArray<CXTString<char> > parts;
    const CXTString<char> text(extensions ? extensions : "");
    int start = 0;
    // Runs one step past the last character so that the final part is added without a closing bar.
    // For ".a|.b", i = 2 adds ".a" and sets start to 3, then i = 5 adds ".b". Empty parts are
    // dropped, so a null or empty text gives an empty array.
    for (int i = 0; i <= text.GetLength(); ++i) {
        if (i == text.GetLength() || text[i] == '|') {
            if (i > start)
                parts.Add(text.Mid(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

CXTString<char> joinExtensions(const CXArray<CXTString<char> >& parts) {
    CXTString<char> text;
    for (int i = 0; i < parts.GetSize(); ++i) {
        if (i)
            text += '|';
        text += parts[i];
    }
    return text;
}

// Index keys are stored in lower case by Insert, so a lookup must lower its text the same way to
// find them.
CXTString<char> lowerText(const char* text) {
    CXTString<char> copy(text ? text : "");
    copy.MakeLower();
    return copy;
}

int indexOfClass(const CFileClassList& list, uint32_t fileClass) {
    for (int i = 0; i < list.GetSize(); ++i)
        if (list[i] == fileClass)
            return i;
    return -1;
}

CRegisteredFile* registry() {
    fileRegisterFiles();
    return registeredFiles;
}

// The row of the first claimant of a file name's extension.
bool firstClaimantOf(const char* fileName, CFileExt& row) {
    return registry()->GetFileInfo(fileGetExtension(fileName), row, 0);
}

bool kindMatches(uint32_t mask, uint32_t properties) {
    // A mask without kind bits accepts every row; otherwise one shared kind bit is enough. Mask
    // 0x5000 accepts properties 0x4013 because they share 0x4000.
    return !(mask & kFileKindMask) || (mask & properties & kFileKindMask);
}

}  // namespace

// ---------------------------------------------------------------- CRegisteredFile

CRegisteredFile::~CRegisteredFile() {
    CXTString<char> extension;
    CFileClassList* list = nullptr;
    // The index holds bare pointers to lists that the registry owns, so they are freed here.
    // GetNext moves pos on before the list is deleted.
    for (unsigned int pos = extensionIndex.GetFirstPos(); pos != kHashNoPosition;) {
        extensionIndex.GetNext(pos, extension, list);
        delete list;
    }
}

bool CRegisteredFile::Insert(uint32_t fileClass, CFileExt& row) {
    CXSingleLock guard(&lock, true);
    row.extensions.MakeLower();
    CXArray<CXTString<char> > parts = splitExtensions(row.extensions);
    // Bitmap formats show their common extension first.
    for (int i = 0; i < parts.GetSize(); ++i) {
        // Only the first match moves. ".jpeg|.jpg" becomes ".jpg|.jpeg", and the row's text is
        // rebuilt because fileGetMainExtension reads the main extension from its front.
        if (parts[i] == ".tga" || parts[i] == ".jpg") {
            // A copy, since RemoveAt takes the element out of the array before it is inserted
            // again.
            const CXTString<char> main = parts[i];
            parts.RemoveAt(i);
            parts.InsertAt(0, main);
            row.extensions = joinExtensions(parts);
            break;
        }
    }
    CXTString<char> label = parts.GetSize() ? parts[0] : CXTString<char>();
    label.Remove('.');
    label.MakeUpper();
    // With extension ".obj", "Wavefront files" becomes "OBJ - Wavefront files". The caller's row
    // is changed, not just the stored copy.
    row.description = label + " - " + row.description;

    // Must be settled before the next loop, which adds the class to every list and would make the
    // answer true each time.
    bool wasListed = false;
    for (int i = 0; i < parts.GetSize(); ++i) {
        CFileClassList* list = nullptr;
        if (extensionIndex.Find(parts[i], list) && indexOfClass(*list, fileClass) >= 0)
            wasListed = true;
    }
    for (int i = 0; i < parts.GetSize(); ++i) {
        CFileClassList* list = nullptr;
        if (!extensionIndex.Find(parts[i], list)) {
            // Held until the index takes it: a refused entry keeps no list.
            std::unique_ptr<CFileClassList> made(new CFileClassList);
            extensionIndex.Insert(parts[i], made.get());
            list = made.release();
        }
        // A class already in the list keeps its place, even with kFileFirstClaimant set, and a
        // repeated extension does not list it twice.
        if (indexOfClass(*list, fileClass) >= 0)
            continue;
        // Index 0 is the class a file name resolves to. If A holds an extension and B arrives with
        // this flag, the list becomes B, A; without it, A stays first and B is the fallback.
        if (row.properties & kFileFirstClaimant)
            list->InsertAt(0, fileClass);
        else
            list->Add(fileClass);
    }
    // A format registered once as reader and once as writer keeps both.
    CFileExt stored;
    if (wasListed && Find(fileClass, stored)) {
        // Only a missing side is filled from the stored row. Registering a reader and later a
        // writer for the same class yields a row with both and the union of their flags; a new row
        // that brings both sides replaces the old one outright.
        if (row.loader == kParserNone && stored.loader != kParserNone) {
            row.loader = stored.loader;
            row.properties |= stored.properties;
        }
        if (row.saver == kParserNone && stored.saver != kParserNone) {
            row.saver = stored.saver;
            row.properties |= stored.properties;
        }
    }
    // The base is named explicitly because this class's Insert hides it, and an unqualified call
    // would recurse.
    return CHashMap::Insert(fileClass, row);
}

void CRegisteredFile::Remove(uint32_t fileClass) {
    CXSingleLock guard(&lock, true);
    CFileExt row;
    if (!Find(fileClass, row))
        return;
    // The stored extensions tell which index lists may name the class, so they are read before the
    // row is removed.
    const CXArray<CXTString<char> > parts = splitExtensions(row.extensions);
    for (int i = 0; i < parts.GetSize(); ++i) {
        CFileClassList* list = nullptr;
        if (!extensionIndex.Find(parts[i], list))
            continue;
        const int at = indexOfClass(*list, fileClass);
        if (at >= 0)
            list->RemoveAt(at);
        // An extension that nobody claims leaves the index, and does so before its list is freed
        // so that the index never holds a dead pointer.
        if (list->GetSize() == 0) {
            extensionIndex.Remove(parts[i]);
            delete list;
        }
    }
    CHashMap::Remove(fileClass);
}

bool CRegisteredFile::GetFileInfo(const char* extension, CFileExt& row, uint32_t index) {
    CXSingleLock guard(&lock, true);
    CFileClassList* list = nullptr;
    // The size test runs only when Find has filled in the list. An index past the last claimant
    // returns false, which is what ends the loop in fileFindParser.
    if (!extensionIndex.Find(lowerText(extension), list) || index >= static_cast<uint32_t>(list->GetSize()))
        return false;
    return Find((*list)[static_cast<int>(index)], row);
}

uint32_t CRegisteredFile::GetParserNbr(const char* extension) {
    CXSingleLock guard(&lock, true);
    CFileClassList* list = nullptr;
    return extensionIndex.Find(lowerText(extension), list) ? static_cast<uint32_t>(list->GetSize()) : 0;
}

bool CRegisteredFile::IsRecognized(const char* extension) {
    return GetParserNbr(extension) > 0;
}

bool CRegisteredFile::UpdateRow(uint32_t fileClass, const CFileExt& row) {
    CXSingleLock guard(&lock, true);
    if (!IsFound(fileClass))
        return false;
    // Goes straight to the base map. This class's Insert would put a second label before the
    // description and would restore from the stored row the very loader or saver being dropped.
    CHashMap::Insert(fileClass, row);
    return true;
}

// ---------------------------------------------------------------- free functions

const RegisteredExtension* fileGetRegisteredExtensions() {
    return registeredExtension;
}

void fileRegisterFiles() {
    // Held for the whole build, so a second thread arriving meanwhile waits and then finds the
    // finished registry.
    CXSingleLock guard(&registryLifeLock, true);
    if (registeredFiles)
        return;
    // Published only once every built-in row is in: memory refused on the
    // way must not leave a registry without them for the rest of the process.
    std::unique_ptr<CRegisteredFile> made(new CRegisteredFile);
    for (const RegisteredExtension* entry = registeredExtension; entry->extension; ++entry) {
        CFileExt row;
        row.description = entry->description;
        row.extensions = entry->extension;
        row.fileClass = entry->fileClass;
        row.properties = entry->properties;
        // Either readable flag earns a loader, and the saver follows the same rule. Both built-in
        // rows carry 0x4013, which includes bits 0x1 and 0x2, so they get both.
        row.loader = (entry->properties & (kFileReadable | kFileCountsReadable)) ? kParserBuiltIn : kParserNone;
        row.saver = (entry->properties & (kFileWritable | kFileCountsWritable)) ? kParserBuiltIn : kParserNone;
        made->Insert(row.fileClass, row);
    }
    registeredFiles = made.release();
}

void fileUnregisterFiles() {
    CXSingleLock guard(&registryLifeLock, true);
    // Rows added since creation are lost with the object; the next call to registry() builds a new
    // one holding only the built-in rows.
    delete registeredFiles;
    registeredFiles = nullptr;
}

bool fileRegisterFile(CFileExt& row) {
    if ((row.properties & kFileKind3D) && (row.properties & kFileWritable))
        row.properties |= kFileWriterDialog;
    return registry()->Insert(row.fileClass, row);
}

void fileUnregisterFile(uint32_t fileClass, uint32_t what) {
    // Reads the pointer directly rather than through registry(), so unregistering does not create
    // a registry just to remove something from it.
    if (fileClass == 0 || !registeredFiles)
        return;
    if ((what & 3) == 3) {
        registeredFiles->Remove(fileClass);
        return;
    }
    CFileExt row;
    if (!registeredFiles->Find(fileClass, row))
        return;
    if (what & 2) {
        row.saver = kParserNone;
        // Clears both writer flags, so 0x4013 becomes 0x4011. The class stays listed under its
        // extensions and can still be found as a reader.
        row.properties &= ~static_cast<uint32_t>(kFileWritable | kFileCountsWritable);
    } else if (what & 1) {
        row.loader = kParserNone;
        row.properties &= ~static_cast<uint32_t>(kFileReadable | kFileCountsReadable);
    }
    registeredFiles->UpdateRow(fileClass, row);
}

uint32_t fileGetClass(const char* fileName) {
    CFileExt row;
    return firstClaimantOf(fileName, row) ? row.fileClass : 0;
}

bool fileGetFileExt(const char* extension, CFileExt& row) {
    return registry()->GetFileInfo(extension, row, 0);
}

bool fileGetExtensionInfo(uint32_t fileClass, CFileExt& row) {
    CRegisteredFile* files = registry();
    // Find comes from the base map and, unlike GetFileInfo, does not take this lock itself, so it
    // is held here while the row is copied out.
    CXSingleLock guard(&files->lock, true);
    return files->Find(fileClass, row);
}

uint32_t fileGetProperties(const char* fileName) {
    CFileExt row;
    return firstClaimantOf(fileName, row) ? row.properties : 0;
}

uint32_t fileGetProperties(uint32_t fileClass) {
    CFileExt row;
    return fileGetExtensionInfo(fileClass, row) ? row.properties : 0;
}

uint32_t fileGetKindOf(const char* fileName) {
    return fileGetProperties(fileName) & kFileKindMask;
}

uint32_t fileGetKindOf(uint32_t fileClass) {
    return fileGetProperties(fileClass) & kFileKindMask;
}

uint32_t fileGetLoader(const char* fileName) {
    CFileExt row;
    return firstClaimantOf(fileName, row) ? row.loader : kParserNone;
}

uint32_t fileGetSaver(const char* fileName) {
    CFileExt row;
    return firstClaimantOf(fileName, row) ? row.saver : kParserNone;
}

CXTString<char> fileGetMainExtension(uint32_t fileClass) {
    CFileExt row;
    if (!fileGetExtensionInfo(fileClass, row))
        return CXTString<char>();
    const int bar = row.extensions.Find('|');
    // ".jpg|.jpeg" has its bar at 4 and gives ".jpg"; a single extension is returned whole.
    return bar < 0 ? row.extensions : row.extensions.Left(bar);
}

CXTString<char> fileGetMainExtension(const char* fileName) {
    const uint32_t fileClass = fileGetClass(fileName);
    // A name that no class claims comes back unchanged rather than empty.
    return fileClass ? fileGetMainExtension(fileClass) : CXTString<char>(fileName);
}

uint32_t FileClassExtensionToArray(const char* extensions, CXArray<CXTString<char> >& array, bool wildcard) {
    const CXArray<CXTString<char> > parts = splitExtensions(extensions);
    for (int i = 0; i < parts.GetSize(); ++i)
        array.Add(wildcard ? "*" + parts[i] : parts[i]);
    // The parts are appended, so the count includes whatever the array held before the call.
    return static_cast<uint32_t>(array.GetSize());
}

uint32_t fileGetExtensionArray(uint32_t fileClass, CXArray<CXTString<char> >& array, bool wildcard) {
    array.RemoveAll(true);
    CFileExt row;
    if (fileGetExtensionInfo(fileClass, row))
        FileClassExtensionToArray(row.extensions, array, wildcard);
    return static_cast<uint32_t>(array.GetSize());
}

uint32_t fileGetExtensionArrayByProperty(uint32_t mask, CXArray<CXTString<char> >& array, bool wildcard,
                                         bool mainOnly) {
    CRegisteredFile* files = registry();
    const uint32_t required = mask & kNonKindMask;
    uint32_t fileClass = 0;
    CFileExt row;
    for (unsigned int pos = files->GetFirstPos(); pos != kHashNoPosition;) {
        files->GetNext(pos, fileClass, row);
        // The row needs every non-kind bit of the mask but only one of its kind bits. Mask 0x4001
        // accepts 0x4013; mask 0x4020 does not, as 0x20 is missing.
        if (!kindMatches(mask, row.properties) || (row.properties & required) != required)
            continue;
        if (mainOnly)
            array.Add(fileGetMainExtension(fileClass));
        else
            FileClassExtensionToArray(row.extensions, array, wildcard);
    }
    return static_cast<uint32_t>(array.GetSize());
}

int CompareDescription(const CFileExt* a, const CFileExt* b) {
    return ::strcasecmp(a->description, b->description);
}

CFileExt* fileGetRegisteredFiles(uint32_t& count, uint32_t mask) {
    CRegisteredFile* files = registry();
    auto matches = [mask](const CFileExt& row) {
        if (mask == 0)
            return true;
        if (!kindMatches(mask, row.properties))
            return false;
        // Looser than the test in fileGetExtensionArrayByProperty: a row that merely counts as
        // readable passes too, and mask bits other than kind, readable and writable are ignored.
        if ((mask & kFileReadable) && !(row.properties & (kFileReadable | kFileCountsReadable)))
            return false;
        if ((mask & kFileWritable) && !(row.properties & (kFileWritable | kFileCountsWritable)))
            return false;
        return true;
    };
    uint32_t fileClass = 0;
    CFileExt row;
    count = 0;
    for (unsigned int pos = files->GetFirstPos(); pos != kHashNoPosition;) {
        files->GetNext(pos, fileClass, row);
        if (matches(row))
            ++count;
    }
    if (count == 0)
        return nullptr;
    // Raw memory, so each row is built in place by the second pass, and fileFreeRegisteredFiles
    // must run the destructors before releasing the block.
    CFileExt* rows = static_cast<CFileExt*>(xmalloc(sizeof(CFileExt) * count));
    if (!rows) {
        count = 0;
        XThrow<CXMemoryException>();
    }
    uint32_t filled = 0;
    // The bound on filled keeps the copies inside the block, and count is then set to the rows
    // really built, so the sort and the later release touch no others.
    for (unsigned int pos = files->GetFirstPos(); pos != kHashNoPosition && filled < count;) {
        files->GetNext(pos, fileClass, row);
        if (matches(row))
            new (&rows[filled++]) CFileExt(row);
    }
    count = filled;
    // Stable, so rows whose descriptions differ only in case keep the order of the map walk.
    std::stable_sort(rows, rows + count,
                     [](const CFileExt& a, const CFileExt& b) { return CompareDescription(&a, &b) < 0; });
    return rows;
}

void fileFreeRegisteredFiles(CFileExt* rows, uint32_t count) {
    if (!rows)
        return;
    // The count must be the one fileGetRegisteredFiles returned, since exactly that many rows were
    // constructed.
    for (uint32_t i = 0; i < count; ++i)
        rows[i].~CFileExt();
    xfree(rows);
}

uint32_t fileFindParser(const char* fileName, uint32_t mask) {
    CRegisteredFile* files = registry();
    const CXTString<char> extension = fileGetExtension(fileName);
    CFileExt row;
    // Tries the claimants in list order and takes the first whose properties contain every bit of
    // the mask, kind bits included. A mask of 0 therefore gives the first claimant, and 0 is
    // returned when none fits.
    for (uint32_t i = 0; files->GetFileInfo(extension, row, i); ++i)
        if ((row.properties & mask) == mask)
            return row.fileClass;
    return 0;
}

}  // namespace kelvane
