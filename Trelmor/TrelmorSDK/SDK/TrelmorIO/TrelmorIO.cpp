/*
 * Lists the 3D file formats on offer and builds the parser for a chosen one. TrelmorIOEntry splits
 * the work by mode: one mode copies kRows into the caller's array, another takes a request,
 * matches its fileClass and puts the new parser into it. The four-character class codes tie the
 * two halves together, so a row's code must have a branch in createParser. Parsers are built in
 * memory from xnew and bound to the CFileIo that asked. The two Check functions look for outside
 * libraries, first or only in the plug-ins folder.
 */
#include "Trelmor/TrelmorSDK/SDK/TrelmorIO/TrelmorIO.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <new>

#include "3DModule/IO/3DS/3DStudioIo.h"
#include "3DModule/IO/Amapi/AmapiIo.h"
#include "3DModule/IO/C4D/C4DIo.h"
#include "3DModule/IO/Collada/colladaIo.h"
#include "3DModule/IO/DXF/DxfIo.h"
#include "3DModule/IO/FBX/FBXIo.h"
#include "3DModule/IO/Lightwave/LightWaveIo.h"
#include "3DModule/IO/Lightwave/LightWaveSceneIo.h"
#include "3DModule/IO/Lxo/LxoIo.h"
#include "3DModule/IO/Maya/MayaAsciiIo.h"
#include "3DModule/IO/PLY/PlyIo.h"
#include "3DModule/IO/STL/StlIo.h"
#include "3DModule/IO/Sketchup/Skp.h"
#include "3DModule/IO/Truespace/TruespaceIo.h"
#include "ToolsModule/FileIo.h"
#include "ToolsModule/PluginLoader.h"
#include "ToolsModule/XMemoryMacros.h"

namespace kelvane {

namespace {

// Constant form of a CFileExt row, which appendRow turns into the caller's type; reads and writes
// become the loader and saver kinds.
struct FormatRow {
    const char* description;
    const char* extensions;
    uint32_t fileClass;
    uint32_t flags;
    bool reads;
    bool writes;
};

// In each row the last digit of flags agrees with the two booleans: 0x4011 goes with reading only,
// 0x4012 with writing only and 0x4013 with both. Change them together.
constexpr FormatRow kRows[] = {
    {"3D Studio files", ".3ds", xFourCC("3DST"), 0x4013, true, true},
    {"Lightwave Object files", ".lwo|.lwb|.lw|.lwm", xFourCC("LIGT"), 0x4013, true, true},
    {"Lightwave Scene files", ".lws", xFourCC("LIGS"), 0x4011, true, false},
    {"Amapi files", ".a3d", xFourCC("AMAP"), 0x4011, true, false},
    {"Maya ASCII files", ".ma", xFourCC("MYAS"), 0x4012, false, true},
    {"Dxf 14 files", ".dxf", xFourCC("DXF4"), 0x4013, true, true},
    {"Truespace files", ".cob|.scn", xFourCC("TRUE"), 0x4013, true, true},
    {"STL files", ".stl", xFourCC("STL "), 0x4013, true, true},
    {"PLY files", ".ply", xFourCC("PLYY"), 0x4012, false, true},
    {"Luxology Modo files", ".lxo", xFourCC("LXOI"), 0x4013, true, true},
    {"collada files", ".dae", xFourCC("DAE "), 0x4013, true, true},
    {"Ridiri 4D files", ".c4d", xFourCC("CN4D"), 0x4013, true, true},
};

// The row is scratch space shared by all formats, so each field set here must be set every time,
// or the last format's value would carry over. Writing at index GetSize() appends, which keeps
// rows the caller already had.
void appendRow(CFileExtArray& rows, CFileExt& row, FormatRow const& format) {
    row.description = format.description;
    row.extensions = format.extensions;
    row.fileClass = format.fileClass;
    row.properties = format.flags;
    row.loader = format.reads ? kParserPlugin : kParserNone;
    row.saver = format.writes ? kParserPlugin : kParserNone;
    rows.SetAtGrow(rows.GetSize(), row);
}

// The parser lives in the core's allocator, which the owning CFileIo frees
// it through; a failed allocation constructs nothing, and tells the owner
// why (it took the missing parser for a class the module does not offer).
// A placement new does not give its block back when the constructor throws
// (a parser's tables refused their memory): the block goes here.
template <class PARSER>
CFileParser* makeParser(CFileIo& owner) {
    void* const memory = xnew(sizeof(PARSER));
    if (!memory) {
        owner.SetIoError(kIoOutOfMemory, nullptr, IoLogInfo::error);
        return nullptr;
    }
    try {
        return ::new (memory) PARSER(owner);
    } catch (...) {
        xdelete(memory);
        throw;
    }
}

// Null has two causes: an unknown class, which sets no error here, and a failed allocation, for
// which makeParser has set kIoOutOfMemory on the owner.
CFileParser* createParser(CFileIo& owner, uint32_t fileClass) {
    if (fileClass == xFourCC("3DST"))
        return makeParser<C3DStudioIo>(owner);
    if (fileClass == xFourCC("LIGT"))
        return makeParser<CLightwaveIo>(owner);
    if (fileClass == xFourCC("LIGS"))
        return makeParser<CLightwaveSceneIo>(owner);
    if (fileClass == xFourCC("AMAP"))
        return makeParser<CAmapiIo>(owner);
    if (fileClass == xFourCC("MYAS"))
        return makeParser<CMayaAsciiIo>(owner);
    if (fileClass == xFourCC("DXF4"))
        return makeParser<CDxfIo>(owner);
    if (fileClass == xFourCC("TRUE"))
        return makeParser<CTruespaceIo>(owner);
    if (fileClass == xFourCC("STL "))
        return makeParser<CStlIo>(owner);
    if (fileClass == xFourCC("PLYY"))
        return makeParser<CPlyIo>(owner);
    if (fileClass == xFourCC("LXOI"))
        return makeParser<CLxoIo>(owner);
    if (fileClass == xFourCC("DAE "))
        return makeParser<colladaIo>(owner);
    if (fileClass == xFourCC("CN4D"))
        return makeParser<C4DIo>(owner);
    // Two classes share this parser. Neither they nor SKET below have a row in kRows, yet a
    // request that names them directly is still served.
    if (fileClass == xFourCC("FBX ") || fileClass == xFourCC("DXFB"))
        return makeParser<CFBXIo>(owner);
    if (fileClass == xFourCC("SKET"))
        return makeParser<CSkp>(owner);
    return nullptr;
}

void appendTable(CFileExtArray& rows) {
    CFileExt row;
    for (FormatRow const& format : kRows)
        appendRow(rows, row, format);
    // The probes still run, but the FBX and SketchUp bridges work on stand-ins
    // here, so their rows are never offered: no stand-in may pass for a
    // real ".fbx" or ".skp" reader.
    bool const fbx = CheckLibrary("libfbxsdk.so");
    bool const sketchup = CheckFramework("SketchUpApi.framework") || CheckLibrary("libSketchUpAPI.so");
    (void)fbx;
    (void)sketchup;
}

}  // namespace

// The mode alone decides what argument is cast to, so a mode paired with the wrong kind of pointer
// is undefined behaviour.
bool TrelmorIOEntry(int mode, void* argument) {
    if (mode == kPluginGetRows && argument) {
        appendTable(*static_cast<CFileExtArray*>(argument));
    } else if (mode == kPluginCreateParser && argument) {
        InitParserInfo& request = *static_cast<InitParserInfo*>(argument);
        // The parser field is written only on success. After a failure the caller sees the value
        // it put there, so it must set null beforehand.
        if (request.owner)
            if (CFileParser* const parser = createParser(*request.owner, request.fileClass))
                request.parser = parser;
    }
    // True even when no parser was made: the caller has to look at the request, not at this
    // result.
    return true;
}

bool CheckLibrary(CXTString<char> const& name) {
    // The name is joined on with no separator, so the folder string has to end in one.
    CXTString<char> const path = GetPluginsDirectory() + name;
    // Opening runs the library's initialisers, and lazy binding leaves its functions unresolved
    // until called: true means that it loads, not that every function it needs exists.
    void* library = ::dlopen(path, RTLD_LAZY);
    if (!library)
        library = ::dlopen(name, RTLD_LAZY);
    if (!library)
        return false;
    ::dlclose(library);
    return true;
}

bool CheckFramework(CXTString<char> const& name) {
    CXTString<char> const path = GetPluginsDirectory() + name;
    struct stat info;
    // stat follows symbolic links, so a link to a folder counts, while a plain file of that name
    // does not.
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace kelvane
